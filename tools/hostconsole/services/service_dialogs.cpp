// The Add/Edit Service dialog and the Select server dialog.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_process.h"
#include "platform/registry/plat_registry.h"
#include "platform/text/plat_cmdline.h"
#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_window.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "tools/common/registry/reghelp.h"
#include "tools/common/service/evsource.h"
#include "tools/common/service/service.h"
#include "tools/hostconsole/console/console.h"
#include "tools/hostconsole/resources/uitext.h"
#include "tools/hostconsole/services/services_page.h"
#include "tools/hostconsole/window/controls.h"
#include "tools/hostconsole/window/mainwin.h"
#include "tools/hostconsole/window/pages.h"

namespace vorn {
namespace {

// Controls of the Add/Edit Service dialog.
enum : int {
  // These numbers must match the item ids of kServiceDialogItems in resources/templates.cpp, which
  // is where the controls are laid out.
  kName = 1002,
  kProviders = 1004,
  kCommand = 1006,
  kDirect = 1008,
  kListen = 1009,
  kPortLabel = 1010,
  kPort = 1011,
  kConfigure = 1012,
  kLocalOnly = 1013,
};
// Controls of the Select server dialog.
constexpr int kServerName = 1023;
// Ends the Select server dialog like OK does, but passes a null machine instead of the typed name.
constexpr int kLocalMachine = 1025;

constexpr int kStrError = 33;
constexpr int kStrExists = 77;
constexpr size_t kConfigureCommandSize = 261;
constexpr size_t kServerNameSize = 261;
constexpr size_t kNameBytes = 32;  // of the name that console mode's OK looks at

// The state of the one Add/Edit dialog that runs at a time.
struct EditState {
  ServiceConfig* service = nullptr;  // the record edited (a new one when adding)
  // Also decides ownership: when true the record belongs to the caller, when false dialog_end
  // frees it.
  bool editing = false;
  // The connection kind currently picked, kept apart from the record until OK. In the record it
  // shows as a nonzero port.
  bool listens = false;
  // The list from providers_load, owned by the dialog. The combo box entries and chosen point into
  // it, so it must live until the dialog ends.
  ServiceProvider* providers = nullptr;
  ServiceProvider* chosen = nullptr;
  // The display name at opening. It is kept because dialog_ok overwrites the record's own name
  // before it removes the old registry key.
  std::string old_name;
};
// dialog_start fills this from scratch, the command handlers change it, and dialog_end releases
// what it owns. Being global, it allows one open dialog: a second would reset the first one's
// state.
EditState g_edit;


// Turns an empty text into null, so a copied provider has a single form for "no value".
char* text_copy(const char* text) { return text == nullptr || text[0] == '\0' ? nullptr : heap_strdup(text); }

std::string item_text(HWND dialog, int id) {
  const int length = plat::plat_get_window_text_length(plat::plat_get_dlg_item(dialog, id));
  // One byte is added for the terminator and cut off again by the resize: a text of 3 gives a
  // buffer of 4 and a result of 3. A negative length or count ends as an empty string.
  std::string text(static_cast<size_t>(length < 0 ? 0 : length) + 1, '\0');
  const int got = plat::plat_get_dlg_item_text(dialog, id, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<size_t>(got < 0 ? 0 : got));
  return text;
}

void check(HWND dialog, int id, bool on) {
  (void)plat::plat_check_dlg_button(dialog, id, on ? BST_CHECKED : BST_UNCHECKED);
}

// Brings the connection controls in line with g_edit and the record. Every handler that changes
// either calls this afterwards, so the rules for what is enabled and ticked stay in one place.
void connection_update(HWND dialog) {
  const ServiceProvider* p = g_edit.chosen;
  ServiceConfig* s = g_edit.service;
  // Reached when no entry is selected, for example when the edited service's provider is not in
  // the loaded list.
  if (p == nullptr) {
    dialog_item_enable(dialog, kPort, false);
    (void)plat::plat_show_window(plat::plat_get_dlg_item(dialog, kConfigure), SW_HIDE);
    return;
  }
  dialog_item_enable(dialog, kDirect, p->direct == 1);
  // Without the service manager only the direct kind is offered, and OK needs both a provider that
  // supports it and a name.
  if (scm_absent()) {
    dialog_item_enable(dialog, kListen, false);
    dialog_item_enable(dialog, kLocalOnly, false);
    dialog_item_enable(dialog, kPort, false);
    check(dialog, kDirect, p->direct == 1);
    const std::string name = item_text(dialog, kName).substr(0, kNameBytes);
    dialog_item_enable(dialog, IDOK, p->direct == 1 && !name.empty());
    return;
  }
  const bool listen = p->listen == 1;
  dialog_item_enable(dialog, kListen, listen);
  dialog_item_enable(dialog, kLocalOnly, listen && g_edit.listens);
  dialog_item_enable(dialog, kPort, listen && g_edit.listens);
  dialog_item_enable(dialog, kPortLabel, listen && g_edit.listens);
  check(dialog, kListen, listen && g_edit.listens);
  // The opposite condition to the listen button's, so the two are never ticked together. A
  // provider with direct == 0 leaves this one clear.
  check(dialog, kDirect, !g_edit.listens && p->direct == 1);
  check(dialog, kLocalOnly, s->bind_local == 1 && listen);
  char port[16] = "";
  // The record's port wins over the provider's: a stored 8080 with a default of 4000 shows 8080, a
  // stored 0 shows 4000. A provider with default port 0 leaves the field empty.
  if (p->default_port != 0) std::snprintf(port, sizeof port, "%d", s->port != 0 ? s->port : p->default_port);
  (void)plat::plat_set_dlg_item_text(dialog, kPort, port);
}

// The provider of the combo box's selection becomes the service's.
void provider_chosen(HWND dialog) {
  // Each entry carries its provider: the list is sorted, so an entry's
  // position is not the order the providers were added in.
  const LRESULT index = plat::plat_send_dlg_item_message(dialog, kProviders, CB_GETCURSEL, 0, 0);
  // CB_GETCURSEL answers a negative value when nothing is selected. That becomes CB_ERR here, and
  // so a null chosen.
  const LRESULT data =
      index < 0 ? CB_ERR : plat::plat_send_dlg_item_message(dialog, kProviders, CB_GETITEMDATA, static_cast<WPARAM>(index), 0);
  g_edit.chosen = data == CB_ERR ? nullptr : reinterpret_cast<ServiceProvider*>(data);
  const ServiceProvider* p = g_edit.chosen;
  ServiceConfig* s = g_edit.service;
  if (p != nullptr) {
    // The record gets its own deep copy, because dialog_end frees the loaded list while an edited
    // record lives on with the caller. The old provider is released only once the copy exists, so
    // a failed allocation leaves the record with the provider it had.
    ServiceProvider* list = nullptr;
    ServiceProvider* copy = provider_new_append(&list);
    if (copy != nullptr) {
      copy->banner_name = text_copy(p->banner_name);
      copy->key_name = text_copy(p->key_name);
      copy->listen = p->listen;
      copy->direct = p->direct;
      copy->path = text_copy(p->path);
      copy->default_port = p->default_port;
      copy->loaded = p->loaded;
      copy->config_arg = text_copy(p->config_arg);
      provider_free(s->provider);
      s->provider = copy;
    }
    // A provider that cannot connect directly forces listening. Otherwise a stored port decides: a
    // new record has port 0, so with a provider that supports both kinds it starts as direct.
    g_edit.listens = p->direct == 0 || (p->listen != 0 && s->port != 0);
    std::snprintf(s->provider_key, sizeof s->provider_key, kProviderKeyFormat,
                  p->key_name != nullptr ? p->key_name : "");
  }
  connection_update(dialog);
  // The button is shown only for a provider with a configuration argument, which configure_run
  // needs for its command line.
  const bool configure = p != nullptr && p->config_arg != nullptr && p->config_arg[0] != '\0';
  (void)plat::plat_show_window(plat::plat_get_dlg_item(dialog, kConfigure), configure ? SW_SHOW : SW_HIDE);
}

// An installed service is shown, not changed.
void make_read_only(HWND dialog) {
  for (int id : {kDirect, kListen, kLocalOnly, kConfigure}) dialog_item_enable(dialog, id, false);
  for (int id : {kPort, kName, kCommand}) (void)plat::plat_send_dlg_item_message(dialog, id, EM_SETREADONLY, 1, 0);
  // The combo box is replaced on screen by a read-only edit field with the same text, position and
  // font. It is hidden, not destroyed, so its entries remain.
  HWND combo = plat::plat_get_dlg_item(dialog, kProviders);
  RECT r{};
  if (!dialog_item_rect(dialog, kProviders, r)) return;
  const std::string text = plat::plat_window_text(combo);
  RECT field{};
  (void)plat::plat_window_rect(combo, field);
  (void)plat::plat_show_window(combo, SW_HIDE);
  HWND edit = plat::plat_create_window(WS_EX_CLIENTEDGE, "edit", text.c_str(), WS_CHILD | WS_VISIBLE | ES_READONLY,
                                       r.left, r.top, r.right - r.left, kComboFieldHeight, dialog, nullptr, nullptr,
                                       nullptr);
  if (edit != nullptr) plat::plat_window_set_font(edit, plat::plat_window_font(combo));
}

void dialog_start(HWND dialog, ServiceConfig* service) {
  g_edit = EditState{};
  // Must come before the name is filled in: setting the text of a single-line edit sends
  // EN_CHANGE, and service_dialog_proc then enables OK. When adding, the button stays off until a
  // name is typed.
  dialog_item_enable(dialog, IDOK, false);
  if (service != nullptr) {
    g_edit.service = service;
    g_edit.editing = true;
    g_edit.old_name = service->display_name;
    (void)plat::plat_set_window_text(dialog, service->display_name);
    (void)plat::plat_set_dlg_item_text(dialog, kName, service->display_name);
    (void)plat::plat_set_dlg_item_text(dialog, kCommand, service->command != nullptr ? service->command : "");
    g_edit.listens = service->port != 0;
  }
  g_edit.providers = providers_load();
  int select = -1;
  // The match is remembered by pointer, not by index, since later additions to a sorted list move
  // entries: "B" is added at 0, then "A" takes 0 and "B" moves to 1. The loop below finds the
  // final position.
  const ServiceProvider* wanted = nullptr;
  for (ServiceProvider* p = g_edit.providers; p != nullptr; p = p->next) {
    if (p->banner_name == nullptr) continue;
    const LRESULT index =
        plat::plat_send_dlg_item_message(dialog, kProviders, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(p->banner_name));
    if (index < 0) continue;
    (void)plat::plat_send_dlg_item_message(dialog, kProviders, CB_SETITEMDATA, static_cast<WPARAM>(index),
                                           reinterpret_cast<LPARAM>(p));
    if (service != nullptr && service->provider != nullptr && service->provider->banner_name != nullptr &&
        std::strcmp(service->provider->banner_name, p->banner_name) == 0) {
      wanted = p;
    }
  }
  const auto entries = static_cast<int>(plat::plat_send_dlg_item_message(dialog, kProviders, CB_GETCOUNT, 0, 0));
  for (int i = 0; wanted != nullptr && i < entries; ++i) {
    if (plat::plat_send_dlg_item_message(dialog, kProviders, CB_GETITEMDATA, static_cast<WPARAM>(i), 0) ==
        reinterpret_cast<LRESULT>(wanted))
      select = i;
  }
  if (service == nullptr) {
    // A new service starts with the first entry. When editing without a match, select stays -1,
    // which clears the selection.
    select = 0;
    auto* fresh = static_cast<ServiceConfig*>(heap_alloc(sizeof(ServiceConfig)));
    if (fresh != nullptr) std::memset(fresh, 0, sizeof *fresh);
    g_edit.service = fresh;
  }
  (void)plat::plat_send_dlg_item_message(dialog, kProviders, CB_SETCURSEL, static_cast<WPARAM>(select), 0);
  // Called by hand because CB_SETCURSEL sends no CBN_SELCHANGE. Skipped when the new record could
  // not be allocated, as provider_chosen writes to it.
  if (g_edit.service != nullptr) provider_chosen(dialog);
  // The Edit command in the main menu decides whether the service may be changed. GetMenuState
  // answers -1 for a missing item, which has all bits set, so it is ruled out before the flags are
  // tested.
  const UINT edit_state = plat::plat_menu_state(plat::plat_get_menu(main_window()), kCmdServiceEdit, MF_BYCOMMAND);
  if (g_edit.editing && edit_state != static_cast<UINT>(-1) && (edit_state & (MF_GRAYED | MF_DISABLED)) != 0) {
    make_read_only(dialog);
  }
}

// Common end of OK and Cancel. The record and the list must not be used after this call: it frees
// the list, and the record too when one was being added.
void dialog_end(HWND dialog, INT_PTR result) {
  provider_list_free(g_edit.providers);
  g_edit.providers = nullptr;
  if (!g_edit.editing) service_free(g_edit.service);
  g_edit.service = nullptr;
  (void)plat::plat_end_dialog(dialog, result);
}

// OK: the service is written under its (new) name.
void dialog_ok(HWND dialog) {
  ServiceConfig* s = g_edit.service;
  if (s == nullptr) return;
  const ServiceProvider* p = g_edit.chosen;
  bool port_ok = true;
  // Port 0 is how a direct connection is stored; dialog_start and provider_chosen read it back
  // that way.
  s->port = p != nullptr && p->listen != 0 && g_edit.listens
                ? static_cast<int32_t>(plat::plat_get_dlg_item_int(dialog, kPort, &port_ok, false))
                : 0;
  std::string name = item_text(dialog, kName);
  // Cut before the checks below, so that they test the shortened name and not the one typed.
  if (name.size() >= kServiceTextSize) name.resize(kServiceTextSize - 1);
  // A new name must be free: adding, or renaming onto another service,
  // would otherwise overwrite that service's configuration.
  const bool renamed = !g_edit.editing || text_casecmp(name.c_str(), g_edit.old_name.c_str()) != 0;
  // An edited service that keeps its name skips the availability test, since its own entry would
  // make the name look taken. On refusal the dialog stays open for another name.
  if (service_display_name_usable(name.c_str()) == 0 || (renamed && service_name_available(name.c_str()) == 0)) {
    (void)message_box_format(dialog, kStrExists, kStrError, {plat::MsgArg::of_text(name)}, MB_ICONERROR);
    return;
  }
  std::snprintf(s->display_name, sizeof s->display_name, "%s", name.c_str());
  heap_free(s->command);
  s->command = heap_strdup(item_text(dialog, kCommand).c_str());
  service_config_write(s);
  // The old key goes once the new one is written.
  if (g_edit.editing && g_edit.old_name != name) {
    HKEY services = nullptr;
    if (plat::plat_reg_open_key_ex(admin_root_key(), kServicesKeyPath, 0, KEY_READ | KEY_DELETE, &services) ==
        ERROR_SUCCESS) {
      (void)plat::plat_reg_delete_key(services, g_edit.old_name.c_str());
      registry_close_key(services);
    }
  }
  service_name_from_display(s);
  (void)event_source_register(s->service_name);
  // Last, because it frees a newly added record, which the writing and registering above still
  // need.
  dialog_end(dialog, 1);
}

// Configure: the provider's own configuration program, waited for.
void configure_run(HWND dialog) {
  const ServiceProvider* p = g_edit.chosen;
  if (p == nullptr || p->path == nullptr || p->config_arg == nullptr) return;
  char command[kConfigureCommandSize];
  // Path and argument are joined and then split again, so that config_arg can supply several
  // arguments. The joined line holds at most 260 characters.
  std::snprintf(command, sizeof command, "%s %s", p->path, p->config_arg);
  const std::vector<std::string> argv = plat::plat_command_split(command);
  if (argv.empty()) return;
  plat::PlatObjectHandle process = plat::plat_process_spawn(argv[0], argv, nullptr, nullptr);
  if (process == nullptr) return;
  (void)plat::plat_enable_window(dialog, false);
  for (;;) {
    const uint32_t r = plat::plat_msg_wait_multiple(1, &process, false, INFINITE, QS_ALLINPUT);
    // With one handle, WAIT_OBJECT_0 means the process has ended and WAIT_OBJECT_0 + 1 means
    // messages are waiting. A failed wait also leaves the loop, so the dialog is enabled again.
    if (r != WAIT_OBJECT_0 + 1) break;
    MSG msg{};
    // The queue is emptied before the next wait, because that wait wakes only for input that has
    // arrived since the queue was last looked at. Dispatching here keeps the console's windows
    // painting while the program runs.
    while (plat::plat_peek_message(msg, nullptr, 0, 0, PM_REMOVE)) {
      (void)plat::plat_translate_message(msg);
      (void)plat::plat_dispatch_message(msg);
    }
  }
  (void)plat::plat_close_handle(process);
  (void)plat::plat_enable_window(dialog, true);
  (void)plat::plat_set_foreground_window(dialog);
}

// A null machine stands for the local one. The name is sent, not posted, so the buffer on the
// caller's stack is still valid while the Services page handles it.
void server_select(HWND dialog, const char* machine) {
  auto* pages = reinterpret_cast<PageRow*>(plat::plat_window_long(dialog, DWLP_USER));
  // The page table is the lParam that server_dialog_proc stored at WM_INITDIALOG. Without it, or
  // for a page without a window, the notice is skipped and the dialog still closes.
  if (pages != nullptr) {
    if (pages[kPageServices].window != nullptr) {
      (void)plat::plat_send_message(pages[kPageServices].window, kPageTargetChanged, 0,
                                    reinterpret_cast<LPARAM>(machine));
    }
    if (pages[kPagePanicFiles].window != nullptr) {
      (void)plat::plat_send_message(pages[kPagePanicFiles].window, kPageTargetChanged, 0, 0);
    }
  }
  (void)plat::plat_end_dialog(dialog, 1);
}

}  // namespace

// Answers 1 for a handled message and 0 to leave it to the default dialog handling. The dialog
// must be created with the record to edit as its parameter, or null to add a service.
INT_PTR service_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      dialog_start(dialog, reinterpret_cast<ServiceConfig*>(lparam));
      return 1;
    case WM_COMMAND: {
      const int id = LOWORD(wparam);
      const uint16_t code = HIWORD(wparam);
      switch (id) {
        case kProviders:
          if (code == CBN_SELCHANGE && g_edit.service != nullptr) provider_chosen(dialog);
          return 1;
        case kDirect:
          g_edit.listens = false;
          connection_update(dialog);
          return 1;
        case kListen:
          g_edit.listens = true;
          connection_update(dialog);
          return 1;
        case kLocalOnly:
          // Toggles the record between 0 and 1. The box itself is ticked by connection_update from
          // this value, so the two calls belong together.
          if (g_edit.service != nullptr) g_edit.service->bind_local = g_edit.service->bind_local != 0 ? 0 : 1;
          connection_update(dialog);
          return 1;
        case kName:
          if (code == EN_CHANGE) dialog_item_enable(dialog, IDOK, !item_text(dialog, kName).empty());
          return 1;
        case kConfigure:
          configure_run(dialog);
          return 1;
        case IDOK:
          dialog_ok(dialog);
          return 1;
        case IDCANCEL:
          dialog_end(dialog, 0);
          return 1;
        default:
          return 0;
      }
    }
    default:
      return 0;
  }
}

INT_PTR server_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      (void)plat::plat_set_window_long(dialog, DWLP_USER, lparam);
      const char* machine = admin_machine_name();
      (void)plat::plat_set_dlg_item_text(dialog, kServerName, machine != nullptr ? machine : "");
      (void)plat::plat_set_focus(plat::plat_get_dlg_item(dialog, kServerName));
      // 0 tells Windows to keep the focus set just above; 1 would move it to the default control.
      return 0;
    }
    case WM_COMMAND:
      switch (LOWORD(wparam)) {
        case IDOK: {
          char name[kServerNameSize] = "";
          (void)plat::plat_get_dlg_item_text(dialog, kServerName, name, sizeof name);
          // An emptied field is passed on as "", which differs from the null that the local
          // machine button sends.
          server_select(dialog, name);
          return 1;
        }
        case kLocalMachine:
          server_select(dialog, nullptr);
          return 1;
        case IDCANCEL:
          (void)plat::plat_end_dialog(dialog, 0);
          return 1;
        default:
          return 0;
      }
    default:
      return 0;
  }
}

}  // namespace vorn
