// Menus: bars and pop-ups built in code, their states, choosing a command of
// a window's menu bar as a user does (with WM_INITMENUPOPUP on the way),
// tracked pop-up menus answered by the script or by a driver, accelerators.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/plat_dialog.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_window.h"

namespace vorn::plat {
namespace {

// Builds menus with the platform calls, works them from a driver, a script or an accelerator key,
// and checks what their window was told. MainWindow owns the window and its bar, and its
// procedure, main_proc, writes the menu messages it gets as strings into the Seen behind g_seen.
// Tests compare that list in full and in order, so several of them clear it between steps. Menus
// that hang on no window's bar have to be destroyed by the test itself.
struct Seen {
  std::vector<std::string> events;
};
Seen* g_seen = nullptr;
// main_proc compares popups with this handle; the tests that set it put it back to null at their
// end, so a destroyed popup's handle is not matched later.
HMENU g_page_menu = nullptr;

// A main window that keeps its page menu's items up to date on
// WM_INITMENUPOPUP (as the console's pages do) and records its commands.
LRESULT main_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_INITMENU:
      g_seen->events.push_back("INITMENU");
      return 0;
    case WM_INITMENUPOPUP:
      // The low word of lp is the popup's position in its parent: Options on the bar gives 1, and
      // so does Update Speed inside View.
      g_seen->events.push_back("INITMENUPOPUP " + std::to_string(LOWORD(static_cast<uintptr_t>(lp))));
      // This runs before the choice is made, which is how an item grayed when the menu was built
      // can still be chosen.
      if (reinterpret_cast<HMENU>(wp) == g_page_menu)
        plat_enable_menu_item(g_page_menu, 1065, MF_BYCOMMAND | MF_ENABLED);
      return 0;
    case WM_COMMAND:
      // The high word tells the source: 0 for a menu choice, 1 for an accelerator.
      g_seen->events.push_back("COMMAND " + std::to_string(LOWORD(wp)) + "/" + std::to_string(HIWORD(wp)));
      return 0;
    default:
      return plat_def_window_proc(w, m, wp, lp);
  }
}

struct MainWindow {
  MainWindow() {
    // The function-local static registers the class once, however many tests build a MainWindow; a
    // second registration of the same name would be refused.
    static const ATOM atom = [] {
      WNDCLASSEXA c{};
      c.cbSize = sizeof c;
      c.lpfnWndProc = main_proc;
      c.lpszClassName = "MenuTestMain";
      return plat_register_class(c);
    }();
    EXPECT_NE(atom, 0);
    g_seen = &seen;
    // File | Options | page slot | View (Update Speed submenu)
    bar = plat_create_menu();
    HMENU file = plat_create_popup_menu();
    plat_append_menu(file, MF_STRING, 1056, "&View Events");
    plat_append_menu(file, MF_SEPARATOR, 0, nullptr);
    plat_append_menu(file, MF_STRING, 8, "E&xit Administrator");
    HMENU options = plat_create_popup_menu();
    plat_append_menu(options, MF_STRING | MF_GRAYED, 1069, "P&anic Directory...");
    plat_append_menu(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(file), "&File");
    plat_append_menu(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(options), "&Options");
    // Holds position 2 until a test puts a page's popup there; the expected position numbers rest
    // on this order: File 0, Options 1, slot 2, View 3.
    plat_append_menu(bar, MF_STRING, 2, "");
    view = plat_create_popup_menu();
    speed = plat_create_popup_menu();
    plat_append_menu(speed, MF_STRING, 1061, "&High");
    plat_append_menu(speed, MF_STRING, 1062, "&Normal");
    plat_append_menu(speed, MF_STRING, 1063, "&Low");
    plat_append_menu(view, MF_STRING, 1064, "&Refresh Now (F5)");
    plat_append_menu(view, MF_POPUP, reinterpret_cast<UINT_PTR>(speed), "&Update Speed");
    plat_append_menu(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(view), "&View");
    window = plat_create_window(0, "MenuTestMain", "main", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 400, 300, nullptr,
                                bar, nullptr, nullptr);
  }
  // Destroying the window also destroys the bar and the popups still attached to it, and seen is
  // still alive if messages arrive meanwhile.
  ~MainWindow() { plat_destroy_window(window); }
  Seen seen;
  HMENU bar = nullptr;
  HMENU view = nullptr;
  HMENU speed = nullptr;
  HWND window = nullptr;
};

// Marks follow the text: > for a submenu, * for checked, ~ for grayed or disabled, - for a
// separator. The File popup reads "&View Events|-|E&xit Administrator", and an empty item between
// others leaves two bars side by side.
std::string items(HMENU m) {
  std::vector<UiMenuItem> v;
  ui_menu_items(m, v);
  std::string out;
  for (const UiMenuItem& it : v) {
    out += (out.empty() ? "" : "|") + it.text;
    if (it.submenu != nullptr) out += ">";
    if ((it.state & MF_CHECKED) != 0) out += "*";
    if ((it.state & (MF_GRAYED | MF_DISABLED)) != 0) out += "~";
    if ((it.type & MFT_SEPARATOR) != 0) out += "-";
  }
  return out;
}

TEST(Menu, BarsAndPopupsChangeAsThePagesAsk) {
  MainWindow mw;
  EXPECT_EQ(items(mw.bar), "&File>|&Options>||&View>");
  // The page slot at position 2 becomes a page's popup, then is removed.
  g_page_menu = plat_create_popup_menu();
  plat_append_menu(g_page_menu, MF_STRING | MF_GRAYED, 1065, "&Terminate");
  plat_append_menu(g_page_menu, MF_STRING, 1038, "Terminate &All");
  ASSERT_TRUE(
      plat_modify_menu(mw.bar, 2, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(g_page_menu), "&Process"));
  EXPECT_EQ(items(mw.bar), "&File>|&Options>|&Process>|&View>");
  EXPECT_EQ(plat_menu_item_count(mw.bar), 4);
  EXPECT_EQ(plat_sub_menu(mw.bar, 2), g_page_menu);
  EXPECT_EQ(plat_menu_item_id(mw.bar, 2), 0xFFFFFFFFu);
  // By command, items are found in the submenus.
  EXPECT_EQ(plat_menu_state(mw.bar, 1065, MF_BYCOMMAND), MF_GRAYED);
  // For a popup the high byte carries its item count: two items give 0x200, which with MF_POPUP
  // makes 0x210.
  EXPECT_EQ(plat_menu_state(mw.bar, 2, MF_BYPOSITION), MF_POPUP | (2u << 8));
  // This call and the next answer the state before the change, hence grayed for 1065 and unchecked
  // for 1038.
  EXPECT_EQ(plat_enable_menu_item(mw.bar, 1065, MF_BYCOMMAND | MF_ENABLED), MF_GRAYED);
  EXPECT_EQ(plat_check_menu_item(mw.bar, 1038, MF_BYCOMMAND | MF_CHECKED), MF_UNCHECKED);
  EXPECT_EQ(items(g_page_menu), "&Terminate|Terminate &All*");
  EXPECT_TRUE(plat_check_menu_radio_item(mw.speed, 1061, 1063, 1062, MF_BYCOMMAND));
  EXPECT_EQ(items(mw.speed), "&High|&Normal*|&Low");
  EXPECT_TRUE(plat_check_menu_radio_item(mw.speed, 1061, 1063, 1063, MF_BYCOMMAND));
  EXPECT_EQ(items(mw.speed), "&High|&Normal|&Low*");
  MENUITEMINFOA info{};
  info.cbSize = sizeof info;
  info.fMask = MIIM_STATE;
  info.fState = MFS_GRAYED;
  EXPECT_TRUE(plat_set_menu_item_info(mw.bar, 1056, false, info));
  char text[32] = {};
  info.fMask = MIIM_STRING | MIIM_STATE | MIIM_ID;
  info.dwTypeData = text;
  // cch goes in as the buffer's size, 32, and comes back as the text's length, 12 without the NUL.
  info.cch = sizeof text;
  ASSERT_TRUE(plat_get_menu_item_info(mw.bar, 1056, false, info));
  EXPECT_EQ(std::string(text), "&View Events");
  EXPECT_EQ(info.cch, 12u);
  EXPECT_EQ(info.fState, MFS_GRAYED);
  EXPECT_EQ(info.wID, 1056u);
  // Deleting the slot destroys the popup it held; removing would not.
  ASSERT_TRUE(plat_delete_menu(mw.bar, 2, MF_BYPOSITION));
  EXPECT_FALSE(plat_is_menu(g_page_menu));
  EXPECT_EQ(items(mw.bar), "&File>|&Options>|&View>");
  // With the slot gone, View has moved from position 3 to 2. Removing only detaches it, so the
  // window no longer destroys it and the test has to.
  EXPECT_TRUE(plat_remove_menu(mw.bar, 2, MF_BYPOSITION));
  EXPECT_TRUE(plat_is_menu(mw.view));
  EXPECT_FALSE(plat_delete_menu(mw.bar, 9, MF_BYPOSITION));
  plat_destroy_menu(mw.view);
  g_page_menu = nullptr;
}

TEST(Menu, ChoosingACommandOpensTheMenusOnTheWay) {
  MainWindow mw;
  g_page_menu = plat_create_popup_menu();
  plat_append_menu(g_page_menu, MF_STRING | MF_GRAYED, 1065, "&Terminate");
  plat_modify_menu(mw.bar, 2, MF_BYPOSITION | MF_POPUP, reinterpret_cast<UINT_PTR>(g_page_menu), "&Process");
  // 1065 is grayed until its popup opens: the window enables it then.
  EXPECT_TRUE(ui_drive_menu(mw.window, 1065));
  EXPECT_EQ(mw.seen.events, (std::vector<std::string>{"INITMENU", "INITMENUPOPUP 2", "COMMAND 1065/0"}));
  mw.seen.events.clear();
  EXPECT_TRUE(ui_drive_menu(mw.window, 1062));
  // View is opened first, at position 3 of the bar, then Update Speed at position 1 within it; the
  // command follows once both are open.
  EXPECT_EQ(mw.seen.events,
            (std::vector<std::string>{"INITMENU", "INITMENUPOPUP 3", "INITMENUPOPUP 1", "COMMAND 1062/0"}));
  mw.seen.events.clear();
  // A grayed item that stays grayed is not chosen; no such item either.
  EXPECT_FALSE(ui_drive_menu(mw.window, 1069));
  // Options is opened all the same, since its owner could enable the item at that point; it stays
  // grayed, so no COMMAND follows.
  EXPECT_EQ(mw.seen.events, (std::vector<std::string>{"INITMENU", "INITMENUPOPUP 1"}));
  EXPECT_FALSE(ui_drive_menu(mw.window, 4242));
  g_page_menu = nullptr;
}

TEST(Menu, OpeningAMenuLetsItsOwnerSetItUpFirstAlsoFromAnotherThread) {
  MainWindow mw;
  const struct {
    HMENU popup;
    std::vector<std::string> events;
  } cases[] = {
      {mw.view, {"INITMENU", "INITMENUPOPUP 3"}},
      {mw.speed, {"INITMENUPOPUP 1"}},  // a submenu: its menu is open already
  };
  for (const auto& c : cases) {
    mw.seen.events.clear();
    // As a renderer opens it: from its own thread, waiting for the owner.
    std::atomic<bool> done{false};
    bool opened = false;
    // The call waits for the window's own thread, which is this one, so this thread pumps until
    // done is set; joining at once would leave the two waiting for each other.
    std::thread display([&] {
      opened = ui_drive_menu_open(mw.window, c.popup);
      done = true;
    });
    while (!done) ui_drive_pump_for(10);
    display.join();
    EXPECT_TRUE(opened);
    EXPECT_EQ(mw.seen.events, c.events);
  }
  HMENU elsewhere = plat_create_popup_menu();
  EXPECT_FALSE(ui_drive_menu_open(mw.window, elsewhere)) << "not on the window's bar";
  plat_destroy_menu(elsewhere);
}

TEST(Menu, SetMenuChangesTheClientArea) {
  HWND w =
      plat_create_window(0, "VornPlain", "", WS_OVERLAPPEDWINDOW, 0, 0, 300, 200, nullptr, nullptr, nullptr, nullptr);
  RECT before{}, after{};
  plat_client_rect(w, before);
  HMENU bar = plat_create_menu();
  ASSERT_TRUE(plat_set_menu(w, bar));
  plat_client_rect(w, after);
  EXPECT_EQ(after.bottom, before.bottom - plat_system_metric(SM_CYMENU));
  EXPECT_EQ(plat_get_menu(w), bar);
  plat_destroy_window(w);
  EXPECT_FALSE(plat_is_menu(bar));  // a window's menu bar goes with it
}

// Used per row, so an entry that was not consumed cannot answer the next row's menu.
struct ScriptScope {
  explicit ScriptScope(const std::string& s) { plat_dialog_script_set(s); }
  ~ScriptScope() { plat_dialog_script_reset(); }
};

TEST(Menu, TrackedPopupTakesItsChoiceFromTheScript) {
  MainWindow mw;
  HMENU popup = plat_create_popup_menu();
  plat_append_menu(popup, MF_STRING, 1066, "&Open");
  plat_append_menu(popup, MF_SEPARATOR, 0, nullptr);
  plat_append_menu(popup, MF_STRING | MF_GRAYED, 1068, "&Delete");
  struct Row {
    const char* entry;
    // With TPM_RETURNCMD the call itself returns the id, 1066; without it the result is 1 and the
    // id comes as a posted WM_COMMAND.
    UINT flags;
    int result;
    const char* command;  // posted WM_COMMAND, if any
  } rows[] = {
      {"1066", TPM_RETURNCMD, 1066, nullptr}, {"1066", TPM_LEFTBUTTON, 1, "COMMAND 1066/0"},
      {"1068", TPM_RETURNCMD, 0, nullptr},  // grayed: not chosen
      {"", TPM_RETURNCMD, 0, nullptr},      // dismissed
      {"x", TPM_LEFTBUTTON, 0, nullptr},
  };
  for (const Row& r : rows) {
    ScriptScope script(r.entry);
    mw.seen.events.clear();
    EXPECT_EQ(plat_track_popup_menu(popup, r.flags, 10, 10, mw.window), r.result) << r.entry;
    // The command is posted, not sent, so it reaches main_proc only when the queue is pumped.
    ui_drive_pump();
    std::vector<std::string> want{"INITMENUPOPUP 0"};
    if (r.command != nullptr) want.push_back(r.command);
    EXPECT_EQ(mw.seen.events, want) << r.entry;
  }
  // Without answers, the menu waits for a user: here a driver's choice.
  ScriptScope script("none");
  // The tracking call below blocks this thread until a choice is made, so the choosing thread has
  // to be started first; it yields until the popup shows up as open.
  std::thread user([&] {
    UiPopupState open;
    while (!ui_open_popup(mw.window, open)) std::this_thread::yield();
    EXPECT_EQ(open.menu, popup);
    EXPECT_EQ(open.pt.x, 10);
    ui_drive_popup_choose(mw.window, 1066);
  });
  EXPECT_EQ(plat_track_popup_menu(popup, TPM_RETURNCMD, 10, 10, mw.window), 1066);
  user.join();
  UiPopupState open;
  EXPECT_FALSE(ui_open_popup(mw.window, open));
  plat_destroy_menu(popup);
}

TEST(Accelerator, KeysBecomeCommandsUnlessTheirItemIsDisabled) {
  MainWindow mw;
  ACCEL table[] = {{FVIRTKEY, VK_F5, 1064}, {FVIRTKEY | FCONTROL, 'Q', 8}, {FVIRTKEY, VK_F1, 1069}};
  HACCEL accel = plat_create_accelerator_table(table, 3);
  ASSERT_NE(accel, nullptr);
  // The modifiers are not part of the message: Ctrl is read from the key state that
  // plat_key_set_down sets.
  auto key = [&](int vk) {
    MSG m{mw.window, WM_KEYDOWN, static_cast<WPARAM>(vk), plat_key_flags(false, false), 0, {0, 0}};
    return plat_translate_accelerator(mw.window, accel, m);
  };
  EXPECT_TRUE(key(VK_F5));
  EXPECT_FALSE(key('Q'));
  plat_key_set_down(VK_CONTROL, true);
  EXPECT_TRUE(key('Q'));
  plat_key_set_down(VK_CONTROL, false);
  EXPECT_TRUE(key(VK_F1));  // 1069 is grayed: swallowed without a command
  // The popups opened are those holding the command: View for 1064, File for 8, Options for 1069.
  // Q without Ctrl leaves no trace.
  EXPECT_EQ(mw.seen.events,
            (std::vector<std::string>{"INITMENU", "INITMENUPOPUP 3", "COMMAND 1064/1", "INITMENU", "INITMENUPOPUP 0",
                                      "COMMAND 8/1", "INITMENU", "INITMENUPOPUP 1"}));
  EXPECT_TRUE(plat_destroy_accelerator_table(accel));
  EXPECT_FALSE(plat_destroy_accelerator_table(accel));
}

}  // namespace
}  // namespace vorn::plat
