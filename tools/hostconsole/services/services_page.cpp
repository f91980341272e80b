// The Services page.
#include "tools/hostconsole/services/services_page.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/registry/plat_registry.h"
#include "platform/ui/plat_window.h"
#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_window.h"
#include "runtime/files/fileutil.h"
#include "tools/common/registry/reghelp.h"
#include "tools/common/service/svcadmin.h"
#include "tools/hostconsole/console/admin.h"
#include "tools/hostconsole/console/console.h"
#include "tools/hostconsole/resources/templates.h"
#include "tools/hostconsole/resources/uitext.h"
#include "tools/hostconsole/services/watcher.h"
#include "tools/hostconsole/window/controls.h"
#include "tools/hostconsole/window/evsources.h"
#include "tools/hostconsole/window/mainwin.h"
#include "tools/hostconsole/window/pages.h"
#include "tools/hostconsole/window/viewers.h"

namespace vorn {
namespace {

// String ids.
enum : int {
  kStrFailedStart = 1,
  kStrFailedParameters = 2,
  kStrCreateFailed = 4,
  kStrManagerFailed = 5,
  kStrRemoveFailed = 6,
  kStrOpenServiceFailed = 7,
  kStrNoConnhost = 8,
  kStrNoExecutable = 9,
  kStrEnumerationFailed = 10,
  kStrStartingService = 25,
  kStrStoppingService = 26,
  kStrRemovingService = 27,
  kStrNotInstalledSentence = 28,
  kStrCaption = 36,
  kStrNone = 72,
  kStrCannotConnect = 189,
};

// Title string ids in column order, matching ServicesColumn: the path column takes 42 and the
// command column 41, so the ids do not simply run upward.
constexpr int kColumnTitles[] = {37, 38, 39, 40, 42, 41};
// First and last string id of the status words; on_init measures this range, ends included, to
// size the status column.
constexpr int kStatusWordsFirst = 20;
constexpr int kStatusWordsLast = 24;
// Delay of the one early refresh asked for by kPageRefreshSoon; on_timer then sets the timer back
// to refresh_ms().
constexpr uint32_t kSoonMs = 500;
constexpr size_t kCellSize = 256;
// A double click on a row runs as a command of its own.
constexpr UINT kDoubleClickEdit = 0x10000;

// The page procedure finds its state here and not through the window handle, so one page can exist
// at a time. on_init resets the whole record.
struct PageState {
  HWND page = nullptr;
  HWND list = nullptr;
  ServiceChangeWatcher* watcher = nullptr;
  // Kept as a name and looked up on use, because a reload of the list may leave a stored record
  // pointer stale.
  std::string current;  // display name of the current service
  int icon = 0;
  // While a command runs (and lets messages run), a change of the configured
  // services waits for its end: the command holds records of the list.
  bool busy = false;
  // Set by kPageServicesChanged while a command is busy and consumed by on_command. Several
  // changes during one command thus lead to one reload.
  bool reload_pending = false;
  // Distance from the client area's bottom to the top of the Start button, measured once in
  // on_init. With a bottom of 300 and a top of 270 it is 30, so on_size puts the buttons at 370
  // when the page is 400 high.
  int32_t buttons_from_bottom = 0;
  int32_t list_margin_right = 0;
  int32_t list_margin_bottom = 0;
};
PageState g_page;

// Tokens standing for the animation icons (the model keeps icons as handles).
char g_icons[kServiceIcons];


// A negative index sends a null icon, which clears the control. Other indexes wrap, so 13 shows
// the same icon as 1. What is sent is the address of an element of g_icons; its content is not
// used.
void icon_show(HWND page, int index) {
  void* icon = index < 0 ? nullptr : &g_icons[index % kServiceIcons];
  (void)plat::plat_send_dlg_item_message(page, kServicesIcon, STM_SETICON, reinterpret_cast<WPARAM>(icon), 0);
}

// Shows the current icon before advancing. The position stays in g_page, so a later animation goes
// on from where the last one ended.
void icon_next(HWND page) {
  icon_show(page, g_page.icon);
  g_page.icon = (g_page.icon + 1) % kServiceIcons;
}

// A negative id passes null in place of a string; the progress routines end this way.
void status_part2(HWND page, int id) { status_set_text(page, id < 0 ? nullptr : string_text(id)); }

// A null status, or a state without a sentence, leaves the buffer empty, and the empty text is
// what gets shown.
void sentence_show(HWND page, const SERVICE_STATUS* status, int32_t port) {
  char sentence[kCellSize] = "";
  (void)service_status_sentence(status, port, sentence, sizeof sentence);
  status_set_text(page, sentence);
}

// The status of a service: in console mode its console state, else the
// service manager's (false when it cannot be read).
bool status_query(ServiceConfig* service, SERVICE_STATUS* status) {
  *status = SERVICE_STATUS{};
  if (scm_absent()) return console_service_state(service, status) == 1;
  // The manager is opened for each query with enumerate access, and the service with query access,
  // so reading a status does not need full rights. Both handles are closed before returning.
  SC_HANDLE manager = plat::plat_svc_open_manager(admin_machine_name(), nullptr, SC_MANAGER_ENUMERATE_SERVICE);
  if (manager == nullptr) return false;
  bool ok = false;
  if (SC_HANDLE handle = plat::plat_svc_open(manager, service->service_name, SERVICE_QUERY_STATUS)) {
    ok = plat::plat_svc_query_status(handle, status);
    (void)plat::plat_svc_close_handle(handle);
  }
  (void)plat::plat_svc_close_handle(manager);
  return ok;
}

// Paused does not count as settled, nor does a pending state, so a wait on a service that stays in
// one of them ends by its time limit.
bool settled(const SERVICE_STATUS& s) {
  return s.dwCurrentState == SERVICE_RUNNING || s.dwCurrentState == SERVICE_STOPPED;
}

// The word of a service's status for its row.
void status_word_into(const SERVICE_STATUS* status, int32_t port, void* a, void* b, void*) {
  (void)service_status_word(status, port, static_cast<char*>(a), *static_cast<size_t*>(b));
}

// The word for a null status is written first. service_status_report then gets status_word_into
// with the buffer and its size as the two context pointers, and that callback overwrites the word.
// If it is not called, the first word stands.
std::string status_word(ServiceConfig* service) {
  char word[kCellSize] = "";
  size_t size = sizeof word;
  (void)service_status_word(nullptr, 0, word, size);
  (void)service_status_report(service, status_word_into, word, &size, nullptr);
  return word;
}

// LVM_SETITEMTEXT takes the row from wParam and the column from iSubItem, so no mask is set. The
// control reads the text and does not write it, which makes the const_cast acceptable.
void row_text(HWND list, int row, int column, const char* text) {
  LVITEMA item{};
  item.iSubItem = column;
  item.pszText = const_cast<char*>(text);
  (void)plat::plat_send_message(list, LVM_SETITEMTEXTA, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

int selected_count(HWND list) {
  return static_cast<int>(plat::plat_send_message(list, LVM_GETSELECTEDCOUNT, 0, 0));
}

// Null when no service has become current yet or when its name is no longer in the list;
// services_selection_update accepts null.
ServiceConfig* current_service() {
  return g_page.current.empty() ? nullptr : service_find(console_services(), g_page.current.c_str());
}

void selection_refresh() {
  (void)services_selection_update(g_page.page, current_service(), selected_count(g_page.list));
}

void columns_autosize() {
  list_view_autosize(g_page.list, kColumnStatus);
  list_view_fit_last_column(g_page.list);
}

// The display names of the selected rows, in row order.
std::vector<std::string> selected_names() {
  std::vector<std::string> names;
  char name[kServiceTextSize];
  for (int row = list_view_next(g_page.list, -1, LVNI_SELECTED); row >= 0;
       row = list_view_next(g_page.list, row, LVNI_SELECTED)) {
    list_view_cell(g_page.list, row, kColumnName, name, sizeof name);
    names.emplace_back(name);
  }
  return names;
}

// Runs work on a thread of its own while the page shows text and cycles the
// icons, letting its messages run, until the thread has ended.
void animate_while(HWND page, int text, const std::function<void()>& work) {
  // Atomic because the worker thread writes it while the page's thread polls it. The lambda holds
  // references to this frame, so the join below must come before the return. An exception leaving
  // work would end the process.
  std::atomic<bool> done{false};
  std::thread thread([&] {
    work();
    done.store(true);
  });
  status_part2(page, text);
  // Pumping messages here keeps the window responsive but also lets timers, notifications and
  // further commands arrive; g_page.busy is what holds off the last. The flag is tested between
  // pumps, so the wait can outlast the work by about one pump.
  while (!done.load()) {
    icon_next(page);
    message_pump_300ms(page);
  }
  thread.join();
}

// Polls the service's status, cycling the icons and showing its sentence,
// until it runs or has stopped (or the start limit passes, or keep_going says
// no more).
void animate_until_settled(HWND page, ServiceConfig* service, const std::function<bool()>& keep_going) {
  // Elapsed time is an unsigned difference, which stays right when the tick counter wraps: from
  // 0xFFFFFFF0 to 0x10 is 0x20, or 32 ms.
  const uint32_t start = plat::plat_tick_count();
  SERVICE_STATUS status{};
  // The status is read before the first icon is shown, so a service that has already settled
  // causes no animation. A failed query ends the wait as well.
  while (status_query(service, &status) && !settled(status) && keep_going() &&
         plat::plat_tick_count() - start < kServiceStartLimitMs) {
    icon_next(page);
    sentence_show(page, &status, service->port);
    message_pump_300ms(page);
  }
  icon_show(page, -1);
  status_part2(page, -1);
}

// Installs a service and starts it, showing its progress.
void service_install_ui(ServiceConfig* service, const char* service_path, HWND page) {
  char path[kParametersKeyPathSize];
  std::snprintf(path, sizeof path, kParametersKeyFormat, service->service_name);
  HKEY key = nullptr;
  // If the service's parameters key can already be opened, the install ends here without a
  // message.
  if (plat::plat_reg_open_key_ex(admin_root_key(), path, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    registry_close_key(key);
    return;
  }
  // The Services key is opened just to see that it is reachable and closed at once; key is reused
  // from the probe above.
  if (plat::plat_reg_open_key_ex(admin_root_key(), kServicesKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  registry_close_key(key);
  // Without a service manager the service is recorded by runservices_write and started by this
  // console. Both calls answer 0 for success, unlike service_parameters_write below, which answers
  // 1.
  if (scm_absent()) {
    if (runservices_write(service) != 0) return;
    if (service_start(service, console_services(), page, nullptr) != 0) return;
    animate_until_settled(page, service, [] { return true; });
    return;
  }
  // The program paths belong to the administered machine, so they are tested on disk only when
  // that machine is the local one.
  if (admin_root_is_local()) {
    const char* program = service->provider == nullptr ? nullptr : service->provider->path;
    if (program == nullptr || path_type(program, nullptr) != 1) {
      // A missing provider path has made no system call fail, so an error code is set for
      // error_box_last_error to report.
      if (program == nullptr) plat::plat_set_last_error(ERROR_FILE_NOT_FOUND);
      error_box_last_error(kStrNoExecutable);
      return;
    }
    if (path_type(service_path, nullptr) != 1) {
      error_box_last_error(kStrNoConnhost);
      return;
    }
  }
  SC_HANDLE manager = plat::plat_svc_open_manager(admin_machine_name(), nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) {
    error_box_last_error(kStrManagerFailed);
    return;
  }
  // Tested before service_create, so that a port conflict leaves no new service behind.
  if (service_port_in_use(manager, console_services(), service) != 0) {
    (void)plat::plat_svc_close_handle(manager);
    return;
  }
  // The chain stops at the first failure, each with its own message. Parameters are written before
  // the start, so that they are in place when the service process runs. A service that was created
  // stays created if a later step fails.
  SC_HANDLE handle = service_create(manager, service, service_path);
  if (handle == nullptr) {
    error_box_last_error(kStrCreateFailed);
  } else if (service_parameters_write(service) != 1) {
    error_box_last_error(kStrFailedParameters);
  } else if (!plat::plat_svc_start(handle, 0, nullptr)) {
    error_box_last_error(kStrFailedStart);
  } else {
    animate_until_settled(page, service, [] { return true; });
  }
  if (handle != nullptr) (void)plat::plat_svc_close_handle(handle);
  (void)plat::plat_svc_close_handle(manager);
  // Reached on success and on failure alike, so no icon or progress text is left over from either.
  icon_show(page, -1);
  status_part2(page, -1);
}

// Stops a service and, with remove, uninstalls it, showing its progress.
void service_stop_ui(ServiceConfig* service, HWND page, bool remove) {
  if (scm_absent()) {
    SERVICE_STATUS status{};
    if (console_service_state(service, &status) == 1 && status.dwCurrentState == SERVICE_RUNNING) {
      animate_while(page, kStrStoppingService, [service] { (void)console_service_stop_wait(service); });
      icon_show(page, -1);
      status_part2(page, -1);
    }
    if (remove) (void)runservices_delete(service);
    return;
  }
  SC_HANDLE manager = plat::plat_svc_open_manager(admin_machine_name(), nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) {
    error_box_last_error(kStrManagerFailed);
    return;
  }
  // The worker threads below use this handle. It can be closed at the end because animate_while
  // joins its thread before returning.
  SC_HANDLE handle = plat::plat_svc_open(manager, service->service_name, SERVICE_ALL_ACCESS);
  if (handle == nullptr) {
    error_box_last_error(kStrOpenServiceFailed);
    (void)plat::plat_svc_close_handle(manager);
    return;
  }
  icon_show(page, 0);
  SERVICE_STATUS status{};
  // Just a running service is asked to stop; one in another state goes straight on to removal if
  // that was requested.
  if (plat::plat_svc_query_status(handle, &status) && status.dwCurrentState == SERVICE_RUNNING) {
    animate_while(page, kStrStoppingService, [handle] { (void)service_stop_wait(handle); });
  }
  if (remove) {
    animate_while(page, kStrRemovingService, [handle] { (void)service_delete(handle); });
    // The handle is still open after the delete, so the state can be queried once more; a failed
    // query shows the empty sentence.
    SERVICE_STATUS now{};
    sentence_show(page, plat::plat_svc_query_status(handle, &now) ? &now : nullptr, service->port);
  }
  icon_show(page, -1);
  status_part2(page, -1);
  (void)plat::plat_svc_close_handle(handle);
  (void)plat::plat_svc_close_handle(manager);
  // Sent and not posted, so the main window has handled the refresh before this returns to the
  // command.
  if (HWND main = main_window(); main != nullptr) (void)plat::plat_send_message(main, WM_COMMAND, kCmdRefreshNow, 0);
}

void start_progress(HWND page) { status_part2(page, kStrStartingService); }

// Runs a command on every selected service, in row order.
void for_each_selected(const std::function<void(ServiceConfig*)>& act) {
  for (const std::string& name : selected_names()) {
    ServiceConfig* service = service_find(console_services(), name.c_str());
    if (service == nullptr) continue;
    g_page.current = name;
    act(service);
  }
  columns_autosize();
}

// Selects and focuses the row of a display name (exact).
void select_by_name(const std::string& name) {
  char cell[kServiceTextSize];
  const int rows = static_cast<int>(plat::plat_send_message(g_page.list, LVM_GETITEMCOUNT, 0, 0));
  for (int row = 0; row < rows; ++row) {
    list_view_cell(g_page.list, row, kColumnName, cell, sizeof cell);
    if (name == cell) list_view_select(g_page.list, row, true);
  }
}

// A null service opens the dialog for a new one. True means the dialog ended with 1, upon which
// callers reload the list.
bool edit_dialog(ServiceConfig* service) {
  return dialog_run_param(nullptr, kTemplateServiceDialog, g_page.page, service_dialog_proc,
                          reinterpret_cast<LPARAM>(service)) == 1;
}

// Called through on_command, which has set g_page.busy. Its cases may therefore let messages run
// without a second command starting in between.
void on_command_run(HWND page, UINT command) {
  switch (command) {
    case kServicesStart:
      for_each_selected([page](ServiceConfig* s) {
        (void)service_start(s, console_services(), page, start_progress);
        // Updating with animation waits for the service to leave its pending state, so the
        // selection refresh after the loop sees where it ended up.
        service_row_update(page, s, s->index, true);
      });
      // The buttons follow the state the service reached, at once.
      selection_refresh();
      break;
    case kServicesStop:
      for_each_selected([page](ServiceConfig* s) {
        service_stop_ui(s, page, false);
        if (ServiceConfig* again = service_find(console_services(), s->display_name)) {
          service_row_update(page, again, again->index, true);
        }
      });
      selection_refresh();
      break;
    case kServicesInstall:
    case kServicesUninstall:
      for_each_selected([page, command](ServiceConfig* s) {
        // The list and the install controls are off while messages run, so the selection cannot be
        // changed by the user halfway through. services_controls_enable turns them all on again,
        // and selection_refresh after the loop then sets what the state permits.
        services_controls_enable(page, false);
        // Read per service, so a mixed selection works: with three rows selected and one of them
        // installed, Install acts on the other two and Uninstall on the one.
        const bool installed = service_installed(s) != 0;
        if (command == kServicesInstall && !installed) service_install_ui(s, console_service_path(), page);
        if (command == kServicesUninstall && installed) service_stop_ui(s, page, true);
        services_controls_enable(page, true);
        if (ServiceConfig* again = service_find(console_services(), s->display_name)) {
          service_row_update(page, again, again->index, true);
        }
      });
      selection_refresh();
      break;
    // Edit works on the first selected row. A row of -1, meaning no selection, yields a null
    // service and ends the command.
    case kCmdServiceEdit: {
      const int row = list_view_next(g_page.list, -1, LVNI_SELECTED);
      ServiceConfig* service = service_by_row(row);
      if (service == nullptr) break;
      g_page.current = service->display_name;
      if (edit_dialog(service)) {
        // The dialog may have renamed the service.
        const std::string name = service->display_name;
        (void)services_list_reload(page);
        // Set after the reload, because selecting rows there raises notifications that change
        // g_page.current themselves.
        g_page.current = name;
        select_by_name(name);
      }
      columns_autosize();
      break;
    }
    // Deletes one service per pass, since the reload rebuilds the rows, and ends when a pass
    // deletes nothing. With A, B and C selected and B refusing deletion, the passes delete A, then
    // C, and the third finds just B and stops.
    case kCmdServiceRemove: {
      bool removed = true;
      while (removed) {
        removed = false;
        for (const std::string& name : selected_names()) {
          ServiceConfig* service = service_find(console_services(), name.c_str());
          // A service that cannot be deleted is passed over, so it does not block those after it;
          // the next pass tries it again.
          if (service == nullptr || service_config_delete(service) != 1) continue;
          (void)services_list_reload(page);
          selection_refresh();
          removed = true;  // the rows moved: scan again from the first
          break;
        }
      }
      (void)event_sources_clear_redundant(1);
      columns_autosize();
      break;
    }
    // The id lies above 0xFFFF, while WM_COMMAND delivers a 16-bit id, so no control or menu item
    // can produce it. Unlike Edit, this case selects by row index after the reload.
    case kDoubleClickEdit: {
      const int row = list_view_next(g_page.list, -1, LVNI_SELECTED);
      ServiceConfig* service = service_by_row(row);
      if (service != nullptr && edit_dialog(service)) {
        (void)services_list_reload(page);
        list_view_select(g_page.list, row, true);
      }
      break;
    }
    case kCmdServiceAdd:
      if (edit_dialog(nullptr)) {
        (void)services_list_reload(page);
        selection_refresh();
      }
      columns_autosize();
      break;
    default:
      break;
  }
}

// Shared by the watcher's message and by on_command when it makes up for a postponed change, so
// both refresh rows, buttons and column widths alike.
void services_changed(HWND page) {
  (void)services_list_reload(page);
  selection_refresh();
  columns_autosize();
}

void on_command(HWND page, UINT command) {
  // A command arriving while another pumps messages is dropped, not queued.
  if (g_page.busy) return;
  g_page.busy = true;
  on_command_run(page, command);
  g_page.busy = false;
  // Checked after busy is cleared, when no command holds records any more and the list may be
  // replaced.
  if (g_page.reload_pending) {
    g_page.reload_pending = false;
    services_changed(page);
  }
}

void on_notify(HWND page, const NMHDR* hdr) {
  if (hdr == nullptr || hdr->idFrom != static_cast<UINT_PTR>(kServicesList)) return;
  if (hdr->code == LVN_ITEMCHANGED) {
    const auto* change = reinterpret_cast<const NMLISTVIEW*>(hdr);
    // True when a row goes from unselected to selected; changes of focus or text and deselection
    // do not pass.
    if ((change->uChanged & LVIF_STATE) != 0 && (change->uNewState & LVIS_SELECTED) != 0 &&
        (change->uOldState & LVIS_SELECTED) == 0) {
      // The current service is the first selected row, not the one just clicked: adding row 2 to a
      // selected row 5 makes row 2 current, while adding row 7 leaves row 5.
      const int first = list_view_next(g_page.list, -1, LVNI_SELECTED);
      if (ServiceConfig* service = service_by_row(first)) g_page.current = service->display_name;
    }
    // Outside the test above, so a deselection updates the buttons too.
    selection_refresh();
  } else if (hdr->code == NM_DBLCLK && selected_count(g_page.list) == 1) {
    // Goes through on_command, so a double click is ignored while a command is busy.
    on_command(page, kDoubleClickEdit);
  }
}

// The timer is stopped during the pass and set again at the end, so a slow status query cannot
// make ticks overlap.
void on_timer(HWND page) {
  (void)plat::plat_kill_timer(page, kPageTimer);
  // A hidden page or a running command skips the queries, but the timer is set again regardless,
  // so updates resume by themselves.
  if (plat::plat_is_window_visible(page) && !g_page.busy) {
    for (ServiceConfig* s = console_services(); s != nullptr; s = s->next) service_row_update(page, s, s->index, false);
    selection_refresh();
  }
  (void)plat::plat_set_timer(page, kPageTimer, refresh_ms(), nullptr);
}

// The list is replaced only after a successful connect; on failure a warning is shown and the rows
// stay. The early refresh is posted, so it runs after this message has been handled.
void on_target_changed(HWND page, const char* machine) {
  // The name may be given as the dialog shows it, with its backslashes.
  while (machine != nullptr && *machine == '\\') ++machine;
  // admin_connect probes the new machine's access (scm_full_access_check).
  if (admin_connect(page, machine) == 1) {
    (void)services_list_reload(page);
    columns_autosize();
    (void)plat::plat_post_message(page, kPageRefreshSoon, 0, 0);
  } else {
    (void)message_box_text(page, kStrCannotConnect, kStrCaption, MB_ICONWARNING);
  }
}

// The list keeps its top left corner and stretches: with left 10, right margin 10 and a client
// width of 400 it becomes 380 wide. The max calls stop a very small page from giving a negative
// size.
void on_size(HWND page) {
  RECT client{};
  (void)plat::plat_client_rect(page, client);
  RECT list{};
  if (dialog_item_rect(page, kServicesList, list)) {
    (void)plat::plat_move_window(g_page.list, list.left, list.top,
                                 std::max(0, client.right - g_page.list_margin_right - list.left),
                                 std::max(0, client.bottom - g_page.list_margin_bottom - list.top), true);
  }
  // The buttons and the icon keep their horizontal place and size and follow the bottom edge, all
  // with the Start button's offset.
  for (int id : {kServicesStart, kServicesStop, kServicesInstall, kServicesUninstall, kServicesIcon}) {
    RECT r{};
    if (!dialog_item_rect(page, id, r)) continue;
    (void)plat::plat_move_window(plat::plat_get_dlg_item(page, id), r.left,
                                 client.bottom - g_page.buttons_from_bottom, r.right - r.left, r.bottom - r.top, true);
  }
}

void on_init(HWND page) {
  // Clears what an earlier page may have left, before the handles are filled in that the helpers
  // below read from g_page.
  g_page = PageState{};
  g_page.page = page;
  g_page.list = plat::plat_get_dlg_item(page, kServicesList);
  g_page.watcher = service_change_watch_start(page);

  RECT client{};
  (void)plat::plat_client_rect(page, client);
  RECT r{};
  // The margins must be measured while the page still has its template layout, before page_fit_tab
  // fits it to the tab.
  if (dialog_item_rect(page, kServicesStart, r)) g_page.buttons_from_bottom = client.bottom - r.top;
  if (dialog_item_rect(page, kServicesList, r)) {
    g_page.list_margin_right = client.right - r.right;
    g_page.list_margin_bottom = client.bottom - r.bottom;
  }
  list_view_add_columns(g_page.list, kColumnTitles, std::size(kColumnTitles));
  (void)plat::plat_send_message(g_page.list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT,
                                LVS_EX_FULLROWSELECT);
  page_fit_tab(page, main_window());

  const int loaded = services_list_reload(page);
  // Results 0 and 6 give no message, 8 has a message of its own, and the rest share the
  // enumeration message. The page is set up further in each case.
  if (loaded == 8) {
    error_box_last_error(kStrNoConnhost);
  } else if (loaded != 0 && loaded != 6) {
    error_box_last_error(kStrEnumerationFailed);
  }

  // Status: as wide as its widest word, in dialog units of the page.
  HDC dc = plat::plat_get_dc(page);
  int32_t widest = 0;
  for (int id = kStatusWordsFirst; id <= kStatusWordsLast; ++id) {
    SIZE extent{};
    const char* word = string_text(id);
    if (plat::plat_text_extent(dc, word, static_cast<int>(std::strlen(word)), extent)) {
      widest = std::max(widest, extent.cx);
    }
  }
  (void)plat::plat_release_dc(page, dc);
  // The low word of the dialog base units is the horizontal one, and four dialog units make up one
  // base unit. A widest word of 40 with a base of 8 gives a width of 40 * 8 / 4 = 80.
  const int32_t base_x = plat::plat_dialog_base_units() & 0xFFFF;
  (void)plat::plat_send_message(g_page.list, LVM_SETCOLUMNWIDTH, kColumnStatus, widest * base_x / 4);
  columns_autosize();

  // Nothing has been chosen yet, so the buttons and menu items that act on a service start out
  // disabled; Add is left alone, as it needs no selection.
  for (int id : {kServicesInstall, kServicesUninstall, kServicesStop, kServicesStart}) {
    dialog_item_enable(page, id, false);
  }
  HWND main = main_window();
  for (UINT command : {kCmdServiceInstall, kCmdServiceUninstall, kCmdServiceRemove, kCmdServiceStop,
                       kCmdServiceStart, kCmdServiceEdit}) {
    menu_item_state_set(main, command, MFS_GRAYED);
  }
  (void)plat::plat_set_timer(page, kPageTimer, refresh_ms(), nullptr);
}

// States are worked out again as the menu opens, so it shows the services' state at that moment
// and not that of the last timer tick.
void services_menu_popup(HMENU popup) {
  (void)popup;
  menu_item_enable_admin(main_window(), kCmdServiceAdd, true);
  selection_refresh();
}

}  // namespace

// Negative rows give null, so callers can pass the result of list_view_next without testing it
// first.
ServiceConfig* service_by_row(int row) {
  if (row < 0) return nullptr;
  for (ServiceConfig* s = console_services(); s != nullptr; s = s->next) {
    if (s->index == row) return s;
  }
  return nullptr;
}

int services_row_set(HWND page, bool insert, int row, const ServiceConfig* service, const char* status_word) {
  HWND list = plat::plat_get_dlg_item(page, kServicesList);
  if (insert) {
    LVITEMA item{};
    item.mask = LVIF_TEXT;
    item.iItem = row;
    item.pszText = const_cast<char*>(service->display_name);
    // The control may place the item elsewhere than asked, so the row it answers is used for the
    // other cells and returned. A negative answer means the insertion failed, and no cells are
    // written.
    row = static_cast<int>(plat::plat_send_message(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item)));
    if (row < 0) return row;
  }
  row_text(list, row, kColumnName, service->display_name);
  row_text(list, row, kColumnStatus, status_word);
  char port[16] = "";
  // Port 0 leaves the cell blank instead of showing a zero.
  if (service->port != 0) std::snprintf(port, sizeof port, "%d", service->port);
  row_text(list, row, kColumnPort, port);
  std::string provider;
  const ServiceProvider* p = service->provider;
  // The provider's banner name is preferred. Without one, the part of the key after the last
  // backslash is used, so a key ending in \Alpha shows Alpha; a key with no backslash gives the
  // text for none.
  if (p != nullptr && p->banner_name != nullptr) {
    provider = p->banner_name;
  } else if (const char* slash = std::strrchr(service->provider_key, '\\'); slash != nullptr) {
    provider = slash + 1;
  } else {
    provider = string_text(kStrNone);
  }
  row_text(list, row, kColumnProvider, provider.c_str());
  row_text(list, row, kColumnPath, p != nullptr && p->path != nullptr ? p->path : string_text(kStrNone));
  row_text(list, row, kColumnCommand, service->command != nullptr ? service->command : "");
  return row;
}

// With a null page the records are reloaded and no window is touched. Otherwise the selected names
// are saved first, then the rows are deleted, then the records reloaded, so no row outlives the
// record it stood for.
int services_list_reload(HWND page) {
  HWND list = page == nullptr ? nullptr : plat::plat_get_dlg_item(page, kServicesList);
  std::vector<std::string> selected;
  if (list != nullptr) {
    char name[kServiceTextSize];
    for (int row = list_view_next(list, -1, LVNI_SELECTED); row >= 0; row = list_view_next(list, row, LVNI_SELECTED)) {
      list_view_cell(list, row, kColumnName, name, sizeof name);
      selected.emplace_back(name);
    }
    (void)plat::plat_send_message(list, LVM_DELETEALLITEMS, 0, 0);
  }
  const int loaded = console_services_reload();
  // A failed load returns here with the rows already deleted, so the list stays empty.
  if (list == nullptr || loaded != 0) return loaded;
  for (ServiceConfig* s = console_services(); s != nullptr; s = s->next) {
    const std::string word = status_word(s);
    const int row = services_row_set(page, true, 0, s, word.c_str());
    // The rows at and after the new one move down by one.
    for (ServiceConfig* other = console_services(); other != s; other = other->next) {
      // Only records before s in the chain have rows by now. If A is in row 0 and C in row 1 and
      // the new B lands in row 1, C moves to 2 and A keeps 0. Without this, service_by_row would
      // return the wrong service.
      if (other->index >= row) ++other->index;
    }
    s->index = row;
  }
  char name[kServiceTextSize];
  const int rows = static_cast<int>(plat::plat_send_message(list, LVM_GETITEMCOUNT, 0, 0));
  for (int row = 0; row < rows; ++row) {
    list_view_cell(list, row, kColumnName, name, sizeof name);
    // The selection is restored by name, since row numbers may have changed; names that no longer
    // exist simply match nothing.
    if (std::find(selected.begin(), selected.end(), name) != selected.end()) list_view_select(list, row, false);
  }
  return loaded;
}

void service_row_update(HWND page, ServiceConfig* service, int row, bool animate) {
  if (service == nullptr) return;
  if (!scm_absent()) {
    // A probe: if the manager cannot be opened, the row keeps its last word instead of getting one
    // for an unreadable status.
    SC_HANDLE manager = plat::plat_svc_open_manager(admin_machine_name(), nullptr, SC_MANAGER_ENUMERATE_SERVICE);
    if (manager == nullptr) return;
    (void)plat::plat_svc_close_handle(manager);
  }
  HWND list = plat::plat_get_dlg_item(page, kServicesList);
  if (animate) {
    (void)plat::plat_kill_timer(page, kPageTimer);
    SERVICE_STATUS status{};
    // Waiting applies to a service that is between states. One that has settled, or whose status
    // cannot be read, goes on to the final write.
    if (status_query(service, &status) && !settled(status)) {
      icon_show(page, 0);
      message_pump_300ms(page);
      const uint32_t start = plat::plat_tick_count();
      // The word is written before the settled test, so the row shows the final state when the
      // loop breaks. The time limit ends the wait for a service that does not settle.
      while (status_query(service, &status) && plat::plat_tick_count() - start < kServiceStopLimitMs) {
        icon_next(page);
        row_text(list, row, kColumnStatus, status_word(service).c_str());
        if (settled(status)) break;
        message_pump_300ms(page);
      }
    }
    icon_show(page, -1);
    status_part2(page, -1);
    (void)plat::plat_set_timer(page, kPageTimer, refresh_ms(), nullptr);
  }
  // Done with and without animation, so the word is current even when the wait was skipped or ran
  // out of time.
  row_text(list, row, kColumnStatus, status_word(service).c_str());
}

// All flags start false and are raised case by case, then applied together at the end. An empty
// selection, or a single row without a record, therefore disables everything handled here.
bool services_selection_update(HWND page, ServiceConfig* service, int count) {
  const bool full = scm_full_access();
  bool start = false, stop = false, install = false, uninstall = false, remove = false, edit = false;
  bool start_menu = false;
  bool installed = false;
  if (count == 1 && service != nullptr) {
    SERVICE_STATUS status{};
    bool have_status = false;
    bool collides = false;
    if (scm_absent()) {
      installed = service_installed(service) != 0;
      have_status = console_service_state(service, &status) == 1;
    } else if (SC_HANDLE manager =
                   plat::plat_svc_open_manager(admin_machine_name(), nullptr, SC_MANAGER_ENUMERATE_SERVICE)) {
      // Being able to open the service is the test for installed; its status is read separately
      // and may fail, leaving the zeroed state that matches none of the cases below.
      if (SC_HANDLE handle = plat::plat_svc_open(manager, service->service_name, SERVICE_QUERY_STATUS)) {
        installed = true;
        have_status = plat::plat_svc_query_status(handle, &status);
        (void)plat::plat_svc_close_handle(handle);
      }
      const uint32_t state = status.dwCurrentState;
      // A port conflict matters when Install or Start could be offered, so the check is skipped
      // for a running or pending service.
      if (!installed || state == SERVICE_STOPPED || state == SERVICE_PAUSED) {
        collides = service_port_in_use(manager, console_services(), service) != 0;
      }
      (void)plat::plat_svc_close_handle(manager);
    }
    sentence_show(page, installed && have_status ? &status : nullptr, service->port);
    const uint32_t state = status.dwCurrentState;
    if (!installed) {
      // Replaces the empty sentence shown just before for a service that is not installed.
      status_part2(page, kStrNotInstalledSentence);
    } else if (state == SERVICE_STOPPED || state == SERVICE_PAUSED) {
      // The Start button depends on the state and the port alone, while the menu item also needs
      // full access.
      start = !collides;
      start_menu = start && full;
    } else if (state == SERVICE_RUNNING) {
      stop = full;
    }
    // Without a service manager, Install is offered just for a service with port 0. With one, it
    // needs full access and a free port: if the port is taken, Install is disabled but Edit and
    // Remove stay available, so the port can be changed.
    install = scm_absent() ? !installed && service->port == 0 : !installed && full && !collides;
    uninstall = installed && full;
    remove = edit = full && !installed;
  } else if (count > 1) {
    // Several rows are not examined one by one. Full access enables these commands, and the
    // install and uninstall handlers skip services they do not apply to. Edit stays off, as it
    // takes a single service.
    start = start_menu = stop = install = uninstall = remove = full;
    status_part2(page, -1);
  } else {
    status_part2(page, -1);
  }
  dialog_item_enable(page, kServicesStart, start);
  dialog_item_enable(page, kServicesStop, stop);
  dialog_item_enable(page, kServicesInstall, install);
  dialog_item_enable(page, kServicesUninstall, uninstall);
  HWND main = main_window();
  const auto state_of = [](bool on) { return on ? MFS_ENABLED : MFS_GRAYED; };
  menu_item_state_set(main, kCmdServiceStart, state_of(start_menu));
  menu_item_state_set(main, kCmdServiceStop, state_of(stop));
  menu_item_state_set(main, kCmdServiceInstall, state_of(install));
  menu_item_state_set(main, kCmdServiceUninstall, state_of(uninstall));
  menu_item_state_set(main, kCmdServiceRemove, state_of(remove));
  menu_item_state_set(main, kCmdServiceEdit, state_of(edit));
  return installed;
}

// Start and Stop are not touched. Enabling disregards the state of the selection, so the caller
// has to follow it with a selection update.
void services_controls_enable(HWND page, bool enable) {
  dialog_item_enable(page, kServicesList, enable);
  dialog_item_enable(page, kServicesInstall, enable);
  dialog_item_enable(page, kServicesUninstall, enable);
  HWND main = main_window();
  menu_item_enable_admin(main, kCmdServiceInstall, enable);
  menu_item_enable_admin(main, kCmdServiceUninstall, enable);
  menu_item_enable_admin(main, kCmdServiceRemove, enable);
}

int service_status_sentence(const SERVICE_STATUS* status, int32_t port, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  // Terminated before the early returns, so the caller can show the buffer even when the answer is
  // 0.
  buffer[0] = '\0';
  if (status == nullptr) return 0;
  int id = -1;
  switch (status->dwCurrentState) {
    case SERVICE_STOPPED:
      id = 11;
      break;
    case SERVICE_START_PENDING:
      id = 12;
      break;
    case SERVICE_STOP_PENDING:
      id = 13;
      break;
    case SERVICE_RUNNING:
      // A running service with a port gets sentence 14, one without a port 15.
      id = port != 0 ? 14 : 15;
      break;
    case SERVICE_CONTINUE_PENDING:
      id = 16;
      break;
    case SERVICE_PAUSE_PENDING:
      id = 17;
      break;
    case SERVICE_PAUSED:
      id = 18;
      break;
    default:
      return 0;
  }
  return static_cast<int>(string_copy(id, buffer, size));
}

bool scm_full_access_check() {
  if (scm_absent()) return true;
  // The open itself is the test, as the system refuses it when any of the requested rights is
  // missing; the handle is not kept.
  SC_HANDLE manager = plat::plat_svc_open_manager(admin_machine_name(), nullptr, SC_MANAGER_ALL_ACCESS);
  if (manager == nullptr) return false;
  (void)plat::plat_svc_close_handle(manager);
  return true;
}

INT_PTR services_page_proc(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      on_init(page);
      return 1;
    case WM_COMMAND:
      // Button clicks carry BN_CLICKED, and menu items and accelerators have a zero lparam. Other
      // control notifications are ignored.
      if (HIWORD(wparam) == BN_CLICKED || lparam == 0) on_command(page, LOWORD(wparam));
      return 1;
    case WM_NOTIFY:
      on_notify(page, reinterpret_cast<const NMHDR*>(lparam));
      return 0;
    case WM_INITMENUPOPUP:
      services_menu_popup(reinterpret_cast<HMENU>(wparam));
      return 0;
    case WM_TIMER:
      if (wparam == kPageTimer) on_timer(page);
      return 1;
    // Setting a timer with an id already in use replaces it, so this shortens the current wait
    // instead of adding a second timer.
    case kPageRefreshSoon:
      (void)plat::plat_set_timer(page, kPageTimer, kSoonMs, nullptr);
      return 1;
    // The parameter is a pointer to the machine name, which has to stay valid while the message is
    // handled.
    case kPageTargetChanged:
      on_target_changed(page, reinterpret_cast<const char*>(lparam));
      return 1;
    case kPageServicesChanged:
      // Reloading now would replace records that the running command still holds.
      if (g_page.busy) {
        g_page.reload_pending = true;
      } else {
        services_changed(page);
      }
      return 1;
    case WM_SIZE:
      on_size(page);
      return 0;
    // Timer and watcher are both bound to this window, so they are stopped before it goes away.
    case WM_DESTROY:
      (void)plat::plat_kill_timer(page, kPageTimer);
      service_change_watch_stop(g_page.watcher);
      g_page.watcher = nullptr;
      return 0;
    default:
      return 0;
  }
}

}  // namespace vorn
