// Dialogs from templates run to their end: by the process's dialog script,
// by their default answers, and by input from another thread; the dialog
// keyboard interface; message boxes and their answers.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/plat_dialog.h"
#include "platform/ui/tests/ui_fixtures.h"
#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_window.h"

namespace vorn::plat {
namespace {

// What the Add/Edit Service dialog procedure below saw and decided.
struct ServiceForm {
  HWND owner = nullptr;
  bool owner_disabled_inside = false;
  std::atomic<HWND> dialog{nullptr};
  std::string name;
  std::string provider;
  std::string command;
  bool listen = false;
  bool direct = false;
  bool local_only = false;
  UINT port = 0;
  int refusals = 0;
};
ServiceForm* g_form = nullptr;

void connection_controls(HWND dlg) {
  bool listen = plat_is_dlg_button_checked(dlg, 1009) == BST_CHECKED;
  plat_enable_window(plat_get_dlg_item(dlg, 1010), listen);
  plat_enable_window(plat_get_dlg_item(dlg, 1011), listen);
  plat_enable_window(plat_get_dlg_item(dlg, 1013), listen);
}

// A dialog procedure in the shape of the console's Add/Edit Service dialog.
INT_PTR service_form_proc(HWND dlg, UINT m, WPARAM wp, LPARAM /*lp*/) {
  ServiceForm& f = *g_form;
  switch (m) {
    case WM_INITDIALOG:
      f.dialog = dlg;
      f.owner_disabled_inside = f.owner != nullptr && !plat_is_window_enabled(f.owner);
      plat_enable_window(plat_get_dlg_item(dlg, IDOK), false);
      for (const char* p : {"Telnet", "Raw", "SSH"})
        plat_send_dlg_item_message(dlg, 1004, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(p));
      plat_send_dlg_item_message(dlg, 1004, CB_SETCURSEL, 0, 0);
      plat_check_radio_button(dlg, 1008, 1009, 1008);
      connection_controls(dlg);
      return 1;
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case 1002:
          if (HIWORD(wp) == EN_CHANGE)
            plat_enable_window(plat_get_dlg_item(dlg, IDOK),
                               plat_get_window_text_length(plat_get_dlg_item(dlg, 1002)) > 0);
          return 1;
        case 1008:
        case 1009:
          connection_controls(dlg);
          return 1;
        case 1013:  // a plain check box: the dialog flips it
          plat_check_dlg_button(dlg, 1013,
                                plat_is_dlg_button_checked(dlg, 1013) == BST_CHECKED ? BST_UNCHECKED : BST_CHECKED);
          return 1;
        case IDOK: {
          char buf[256];
          plat_get_dlg_item_text(dlg, 1002, buf, sizeof buf);
          if (std::string(buf) == "dup") {
            ++f.refusals;
            plat_message_box(dlg, "A service called 'dup' already exists", "Error", MB_ICONERROR);
            return 1;
          }
          f.name = buf;
          plat_get_dlg_item_text(dlg, 1004, buf, sizeof buf);
          f.provider = buf;
          plat_get_dlg_item_text(dlg, 1006, buf, sizeof buf);
          f.command = buf;
          f.listen = plat_is_dlg_button_checked(dlg, 1009) == BST_CHECKED;
          f.direct = plat_is_dlg_button_checked(dlg, 1008) == BST_CHECKED;
          f.local_only = plat_is_dlg_button_checked(dlg, 1013) == BST_CHECKED;
          bool ok = false;
          f.port = plat_get_dlg_item_int(dlg, 1011, &ok, false);
          plat_end_dialog(dlg, 1);
          return 1;
        }
        case IDCANCEL:
          plat_end_dialog(dlg, 0);
          return 1;
        default:
          return 0;
      }
    default:
      return 0;
  }
}

struct ScriptScope {
  explicit ScriptScope(const std::string& s) { plat_dialog_script_set(s); }
  ~ScriptScope() { plat_dialog_script_reset(); }
};

HWND make_owner() {
  return plat_create_window(0, "VornPlain", "owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 400, 300, nullptr, nullptr,
                            nullptr, nullptr);
}

bool logged(const std::vector<UiEvent>& log, UiEvent::Kind kind, int id, UINT code) {
  for (const UiEvent& e : log)
    if (e.kind == kind && e.id == id && e.code == code) return true;
  return false;
}

TEST(ModalDialog, TemplateDialogRunsToItsEndByScriptedInput) {
  std::vector<uint8_t> tmpl = ui_fixture("add_service.dlg");
  ASSERT_FALSE(tmpl.empty());
  ServiceForm form;
  g_form = &form;
  form.owner = make_owner();
  // The dialog's entry types a name that the dialog refuses (its message box
  // takes the second entry, OK), then a name it takes; commas and colons in
  // a text are written %2C and %3A.
  ScriptScope script(
      "text:1002:dup;select:1004:2;click:1009;text:1011:2323;click:1013;text:1006:vorn -x%3A1;click:1;"
      "text:1002:Telnet%2C one;click:1,1");
  ui_log_start();
  INT_PTR r = plat_dialog_box_indirect(nullptr, tmpl.data(), tmpl.size(), form.owner, service_form_proc, 0);
  std::vector<UiEvent> log = ui_log_take();
  ui_log_stop();
  EXPECT_EQ(r, 1);
  EXPECT_TRUE(form.owner_disabled_inside);
  EXPECT_TRUE(plat_is_window_enabled(form.owner));
  EXPECT_FALSE(plat_is_window(form.dialog));
  EXPECT_EQ(form.refusals, 1);
  EXPECT_EQ(form.name, "Telnet, one");
  EXPECT_EQ(form.provider, "Telnet");  // the list is sorted: Raw, SSH, Telnet
  EXPECT_EQ(form.command, "vorn -x:1");
  EXPECT_TRUE(form.listen);
  EXPECT_FALSE(form.direct);
  EXPECT_TRUE(form.local_only);
  EXPECT_EQ(form.port, 2323u);
  EXPECT_TRUE(logged(log, UiEvent::Kind::Command, 1002, EN_CHANGE));
  EXPECT_TRUE(logged(log, UiEvent::Kind::Command, 1004, CBN_SELCHANGE));
  EXPECT_TRUE(logged(log, UiEvent::Kind::Command, 1009, BN_CLICKED));
  EXPECT_TRUE(logged(log, UiEvent::Kind::Command, 1013, BN_CLICKED));
  bool box = false;
  for (const UiEvent& e : log)
    if (e.kind == UiEvent::Kind::MessageBox) {
      box = true;
      EXPECT_EQ(e.text, "A service called 'dup' already exists");
      EXPECT_EQ(e.answer, IDOK);
    }
  EXPECT_TRUE(box);
  plat_destroy_window(form.owner);
}

TEST(ModalDialog, WithoutAScriptItTakesItsDefaultButtonThenCancel) {
  std::vector<uint8_t> tmpl = ui_fixture("add_service.dlg");
  ServiceForm form;
  g_form = &form;
  ScriptScope script("");
  // OK is disabled (no name yet), so the default button does nothing and
  // Cancel ends the dialog.
  EXPECT_EQ(plat_dialog_box_indirect(nullptr, tmpl.data(), tmpl.size(), nullptr, service_form_proc, 0), 0);
  // A name typed, then the default answer: OK.
  ScriptScope typed("text:1002:svc");
  EXPECT_EQ(plat_dialog_box_indirect(nullptr, tmpl.data(), tmpl.size(), nullptr, service_form_proc, 0), 1);
  EXPECT_EQ(form.name, "svc");
  EXPECT_TRUE(form.direct);
}

TEST(ModalDialog, InputFromAnotherThreadEndsADialogThatWaitsForIt) {
  std::vector<uint8_t> tmpl = ui_fixture("add_service.dlg");
  ServiceForm form;
  g_form = &form;
  ScriptScope script("none");
  // The other thread acts as a user does: each step seen done on the
  // screen before the next (its posted input and its sent messages would
  // otherwise reach the dialog in either order: a click on the field while
  // the list is dropped down closes the list instead).
  auto seen = [](auto done) {
    for (int i = 0; i < 10000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  std::thread user([&] {
    while (form.dialog.load() == nullptr) std::this_thread::yield();
    HWND dlg = form.dialog;
    HWND name = plat_get_dlg_item(dlg, 1002);
    HWND provider = plat_get_dlg_item(dlg, 1004);
    ui_drive_type(name, "remote");
    seen([&] {
      char text[16] = {};
      plat_send_message(name, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text));
      return std::string(text) == "remote";
    });
    ui_drive_select(provider, 1);
    seen([&] {
      return plat_send_message(provider, CB_GETCURSEL, 0, 0) == 1 &&
             plat_send_message(provider, CB_GETDROPPEDSTATE, 0, 0) == 0;
    });
    ui_drive_click(plat_get_dlg_item(dlg, IDOK));
  });
  EXPECT_EQ(plat_dialog_box_indirect(nullptr, tmpl.data(), tmpl.size(), nullptr, service_form_proc, 0), 1);
  user.join();
  EXPECT_EQ(form.name, "remote");
  EXPECT_EQ(form.provider, "SSH");
}

TEST(ModalDialog, KeysMoveTheFocusAlongTabStopsAndRadioGroups) {
  std::vector<uint8_t> tmpl = ui_fixture("add_service.dlg");
  ServiceForm form;
  g_form = &form;
  struct Probe {
    static INT_PTR proc(HWND dlg, UINT m, WPARAM wp, LPARAM lp) {
      INT_PTR r = service_form_proc(dlg, m, wp, lp);
      if (m == WM_INITDIALOG) plat_set_timer(dlg, 1, USER_TIMER_MINIMUM, nullptr);
      if (m == WM_TIMER) {
        plat_kill_timer(dlg, 1);
        std::vector<int> order;
        for (int i = 0; i < 10; ++i) {
          order.push_back(plat_get_dlg_ctrl_id(plat_get_focus()));
          ui_drive_key(dlg, VK_TAB);
        }
        // 1011, 1013 and OK are disabled; of the radio buttons only the
        // checked one (1008) is a tab stop.
        EXPECT_EQ(order, (std::vector<int>{1002, 1004, 1006, 1008, 1012, 2, 9, 1002, 1004, 1006}));
        ui_drive_key(dlg, VK_TAB, true);  // from 1008 back to 1006
        EXPECT_EQ(plat_get_dlg_ctrl_id(plat_get_focus()), 1006);
        plat_set_focus(plat_get_dlg_item(dlg, 1008));
        ui_drive_key(dlg, VK_DOWN);  // an arrow in the group checks the next radio button
        EXPECT_EQ(plat_get_dlg_ctrl_id(plat_get_focus()), 1009);
        EXPECT_EQ(plat_is_dlg_button_checked(dlg, 1009), BST_CHECKED);
        EXPECT_EQ(plat_is_dlg_button_checked(dlg, 1008), BST_UNCHECKED);
        EXPECT_TRUE(plat_is_window_enabled(plat_get_dlg_item(dlg, 1011)));
        ui_drive_key(dlg, 'A', false, false);  // a mnemonic: "&Accept local connections only"
        ui_drive_key(dlg, VK_ESCAPE);
      }
      return r;
    }
  };
  ScriptScope script("none");
  ui_log_start();
  EXPECT_EQ(plat_dialog_box_indirect(nullptr, tmpl.data(), tmpl.size(), nullptr, Probe::proc, 0), 0);
  std::vector<UiEvent> log = ui_log_take();
  ui_log_stop();
  EXPECT_TRUE(logged(log, UiEvent::Kind::Command, 1013, BN_CLICKED));
}

TEST(MessageBox, AnswersComeFromTheScriptAmongItsButtonsElseTheDefault) {
  struct Row {
    UINT type;
    const char* entry;
    int answer;
  } rows[] = {
      {MB_OK, "", IDOK},
      {MB_YESNO | MB_DEFBUTTON2 | MB_ICONQUESTION, "", IDNO},
      {MB_YESNO, "7", IDNO},
      {MB_YESNO, "1", IDYES},  // no OK button: the default
      {MB_OKCANCEL | MB_ICONWARNING, "2", IDCANCEL},
      {MB_YESNOCANCEL | MB_DEFBUTTON3, "", IDCANCEL},
      {MB_OK, "key:escape", IDOK},      // Escape in a box with OK alone
      {MB_YESNO, "key:escape", IDYES},  // no Cancel: Escape does nothing, then the default
      {MB_RETRYCANCEL, "key:enter", IDRETRY},
      {MB_ABORTRETRYIGNORE | MB_DEFBUTTON3, "4", IDRETRY},
  };
  for (const Row& r : rows) {
    ScriptScope script(r.entry);
    ui_log_start();
    EXPECT_EQ(plat_message_box(nullptr, "Text\nsecond line", "Caption", r.type), r.answer) << r.entry;
    std::vector<UiEvent> log = ui_log_take();
    ui_log_stop();
    std::vector<UiEvent> boxes;
    for (const UiEvent& e : log)
      if (e.kind == UiEvent::Kind::MessageBox) boxes.push_back(e);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "Text\nsecond line");
    EXPECT_EQ(boxes[0].caption, "Caption");
    EXPECT_EQ(boxes[0].type, r.type);
    EXPECT_EQ(boxes[0].answer, r.answer);
  }
}

}  // namespace
}  // namespace vorn::plat
