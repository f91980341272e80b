// The VORN Processes page (see processes_page.h).
#include "tools/hostconsole/processes/processes_page.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/base/plat_sys.h"
#include "platform/fs/plat_fileinfo.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_process.h"
#include "platform/text/plat_msgformat.h"
#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_window.h"
#include "runtime/pstat/pstat.h"
#include "runtime/signal/events.h"
#include "tools/common/panic/panicfile.h"
#include "tools/common/service/service.h"
#include "tools/common/signal/sessproof.h"
#include "tools/common/signal/signames.h"
#include "tools/common/signal/sigsend.h"
#include "tools/hostconsole/columns/columns.h"
#include "tools/hostconsole/console/console.h"
#include "tools/hostconsole/console/sessions.h"
#include "tools/hostconsole/processes/columns_dialog.h"
#include "tools/hostconsole/processes/page_host.h"
#include "tools/hostconsole/processes/page_lists.h"
#include "tools/hostconsole/resources/templates.h"
#include "tools/hostconsole/strings/strings.h"
#include "tools/hostconsole/window/controls.h"
#include "tools/hostconsole/window/settings.h"

namespace vorn {
namespace {

// The least time between two refreshes posted by the watcher, so a busy library that keeps setting
// the change event cannot flood the page.
constexpr uint32_t kWatcherPauseMs = 1000;
constexpr uint32_t kPanicWaitMs = 1000;
// The low eight item state bits, which include LVIS_FOCUSED (1) and LVIS_SELECTED (2).
// processes_refresh stores a row's state in a uint8_t, so a wider mask needs a wider store as
// well.
constexpr uint32_t kStateMask = 0xFF;
constexpr size_t kFormatMax = 1024;
constexpr UINT kRebuildTips = WM_APP + 1;

constexpr int kStrConfirmKill = 153;
constexpr int kStrKillFailed = 154;
constexpr int kStrPanicNotFound = 188;
constexpr int kStrError = 33;
constexpr int kStrHostconsole = 36;

// The commands that act on the selected rows. on_init, on_notify and per_row_items_follow all walk
// this array, so a command added here is grayed and enabled with the others.
constexpr int kPerRowItems[] = {kCmdTerminate, kCmdKill, kCmdMurder, kCmdClear,
                                kCmdPanicContinue, kCmdPanicFatal, kCmdBroadcast};
constexpr int kAllItems[] = {kCmdTerminateAll, kCmdKillAll, kCmdMurderAll, kCmdClearAll, kCmdBroadcastAll};

// What a page keeps (its DWLP_USER).
struct ProcessesPage {
  HWND page = nullptr;
  HWND list = nullptr;
  HWND tooltip = nullptr;
  plat::PlatObjectHandle event = nullptr;   // the page's own: kPageRefreshSoon pulses it
  plat::PlatObjectHandle change = nullptr;  // the library's change event
  // Set once, by on_destroy; both waits in watcher_run watch it. Null when the page has no event
  // of its own, and then no watcher runs.
  plat::PlatObjectHandle stop = nullptr;
  std::thread watcher;
  // A copy of the list's selected count, taken again after a selection change and after a refresh.
  int selected = 0;
  // Measured once in on_init and used at each size message to lay the list out again.
  PageMargins margins;
};

// Null before on_init has stored the pointer and again after on_destroy has cleared it, so callers
// test the result before they use it.
ProcessesPage* page_of(HWND page) {
  return reinterpret_cast<ProcessesPage*>(plat::plat_window_long(page, DWLP_USER));
}

LRESULT send(HWND w, UINT m, WPARAM wp, LPARAM lp) { return plat::plat_send_message(w, m, wp, lp); }

// Runs on its own thread and gets its handles and the page window by value, so it never touches
// ProcessesPage. It ends when stop is set or a wait fails.
void watcher_run(plat::PlatObjectHandle event, plat::PlatObjectHandle change, plat::PlatObjectHandle stop, HWND page) {
  // A multiple wait reports the lowest signaled index, so stop comes first and wins over a refresh
  // that is due at the same time. change comes last so that a count of 2 leaves it out when it is
  // null.
  const plat::PlatObjectHandle all[3] = {stop, event, change};
  const uint32_t count = change != nullptr ? 3 : 2;
  for (;;) {
    // A time-out falls through to the post below just as an event does, which gives the periodic
    // refresh. The interval is read again in each round, so a new setting counts from the next
    // wait.
    const uint32_t r = plat::plat_wait_multiple(count, all, false, page_refresh_ms());
    if (r == WAIT_OBJECT_0 || r == WAIT_FAILED) return;
    (void)plat::plat_post_message(page, kPageRefresh, 0, 0);
    // The pause is a wait on stop and not a plain sleep, so destroying the page does not have to
    // sit out the second. The message above is posted, not sent: on_destroy joins this thread from
    // the page's thread, and a send would then wait for a thread that is itself waiting.
    if (plat::plat_wait(stop, kWatcherPauseMs) != WAIT_TIMEOUT) return;
  }
}

void menu_enable(HMENU menu, int command, bool enable) {
  if (menu != nullptr) (void)plat::plat_enable_menu_item(menu, static_cast<UINT>(command), enable ? MF_ENABLED : MF_GRAYED);
}

void per_row_items_follow(HMENU menu, bool selected) {
  for (int command : kPerRowItems) menu_enable(menu, command, selected && scm_full_access());
}

void all_items_follow(HMENU menu) {
  for (int command : kAllItems) menu_enable(menu, command, scm_full_access());
}

// The operations on one partition, in the shape processes_apply_selected
// takes.
int op_terminate(int partition, uint32_t) { return partition_terminate(partition); }
int op_kill(int partition, uint32_t) { return partition_kill(partition); }
int op_murder(int partition, uint32_t) { return session_murder_box(partition); }
int op_clear(int partition, uint32_t) { return sessions_clear_defunct(partition); }
int op_panic(int partition, uint32_t action) { return session_panic(partition, action); }
int op_broadcast(int partition, uint32_t) {
  return signal_partition_send(partition, kSignalEventMux, kActionBroadcast);
}

// Takes the lock once for the whole loop, unlike processes_apply_selected, which takes it row by
// row. Partitions count from 1, and one that cannot be ended shows its box without stopping the
// loop.
void murder_all() {
  SegmentHold hold(true);
  if (!hold.ok()) return;
  const int n = static_cast<int>(pstat_layout().partitions);
  for (int p = 1; p <= n; ++p)
    if (entry_alive(pstat_entry(p))) (void)session_murder_box(p);
}

// The current widths go into the column table first, because processes_columns_build takes its
// widths from there; without that a width the user dragged would be lost. Rebuilding deletes the
// old columns, so the rows have to be written again.
void select_columns(HWND page, ProcessesPage* s) {
  columns_widths_store(s->list);
  if (columns_dialog_run(page) != 1) return;
  processes_columns_build(s->list);
  processes_refresh(page);
}

// The commands on selected rows go through processes_apply_selected, which refreshes by itself;
// the commands on all partitions refresh here.
void on_command(HWND page, ProcessesPage* s, int command) {
  switch (command) {
    case kCmdSelectColumns:
      select_columns(page, s);
      break;
    case kCmdTerminate:
      processes_apply_selected(page, op_terminate, 0);
      break;
    case kCmdTerminateAll:
      signal_all(kSignalTerminate, 0);
      processes_refresh(page);
      break;
    case kCmdKill:
      processes_apply_selected(page, op_kill, 0);
      break;
    case kCmdKillAll:
      signal_all(kSignalKill, 0);
      processes_refresh(page);
      break;
    case kCmdMurder:
      // Asked once for the whole selection, before any lock is taken.
      if (murder_confirm(page) != 0) processes_apply_selected(page, op_murder, 0);
      break;
    case kCmdMurderAll:
      if (murder_confirm(page) != 0) {
        murder_all();
        processes_refresh(page);
      }
      break;
    case kCmdClear:
      processes_apply_selected(page, op_clear, 0);
      break;
    case kCmdClearAll:
      (void)sessions_clear_defunct(0);
      processes_refresh(page);
      break;
    case kCmdPanicContinue:
      processes_apply_selected(page, op_panic, kActionPanic);
      break;
    case kCmdPanicFatal:
      processes_apply_selected(page, op_panic, kActionPanicFatal);
      break;
    case kCmdBroadcast:
      processes_apply_selected(page, op_broadcast, 0);
      break;
    case kCmdBroadcastAll:
      sessions_broadcast(0);
      processes_refresh(page);
      break;
    default:
      break;
  }
}

void on_notify(HWND page, ProcessesPage* s, const NMHDR* hdr) {
  if (hdr->hwndFrom == s->list && hdr->code == LVN_ITEMCHANGED) {
    const auto* nm = reinterpret_cast<const NMLISTVIEW*>(hdr);
    // The notification also comes for other state changes, such as the focus. Going from selected
    // (2) to selected and focused (3) gives 2 ^ 3 = 1, which lacks the selected bit, and is
    // ignored; going from 0 to 3 gives 3 and passes.
    if (((nm->uNewState ^ nm->uOldState) & LVIS_SELECTED) == 0) return;
    // The notification does not carry the total, so the list is asked for it.
    s->selected = static_cast<int>(send(s->list, LVM_GETSELECTEDCOUNT, 0, 0));
    // Until the menu opens (process_menu_enable), the per-row items follow
    // the selection alone; Send Broadcast also needs full access.
    HMENU menu = page_menu_bar(page);
    for (int command : kPerRowItems)
      menu_enable(menu, command, s->selected > 0 && (command != kCmdBroadcast || scm_full_access()));
  } else if (hdr->code == HDN_ENDTRACKA) {
    // The header takes the dragged width after this notification: the tips
    // are rebuilt once it has.
    (void)plat::plat_post_message(page, kRebuildTips, 0, 0);
  }
}

void on_init(HWND page) {
  auto* s = new ProcessesPage;
  s->page = page;
  s->list = plat::plat_get_dlg_item(page, kProcessesList);
  // Until this pointer is stored processes_page_proc answers 0 to other messages, so the fields
  // they use need to be set before or be usable as null.
  plat::plat_set_window_long(page, DWLP_USER, reinterpret_cast<intptr_t>(s));
  // The page's own event has no name: a named one would be the library's
  // change event itself, which the page's own reading sets.
  s->event = plat::plat_event_create(nullptr, false, false, false);
  pstat_read_ids();
  char name[kPstatNameSize];
  // Without a name change stays null: the watcher then waits on two events, and refreshes come
  // from the interval and the page's own event.
  if (pstat_change_event_name(name, sizeof name) != 0) s->change = plat::plat_event_create(name, false, false, true);
  if (s->event != nullptr) {
    s->stop = plat::plat_event_create(nullptr, true, false, false);
    // The thread starts only when both events exist. Without it there are no timed refreshes, but
    // commands still refresh the list.
    if (s->stop != nullptr) s->watcher = std::thread(watcher_run, s->event, s->change, s->stop, page);
  }
  processes_columns_build(s->list);
  // Measured before page_fit, since on_size lays the list out by these margins as soon as a size
  // message arrives.
  s->margins = page_margins(page, s->list);
  (void)send(s->list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  page_fit(page);
  HMENU menu = page_menu_bar(page);
  // No row is selected yet, so the per-row items start grayed whatever the access.
  for (int command : kPerRowItems) menu_enable(menu, command, false);
  all_items_follow(menu);
}

// The order matters: signal stop, join the thread, and only then close the handles, because a
// handle must not be closed while a thread still waits on it.
void on_destroy(HWND page) {
  ProcessesPage* s = page_of(page);
  if (s == nullptr) return;
  if (s->stop != nullptr) (void)plat::plat_event_set(s->stop);
  if (s->watcher.joinable()) s->watcher.join();
  if (s->stop != nullptr) plat::plat_close_handle(s->stop);
  if (s->event != nullptr) plat::plat_close_handle(s->event);
  if (s->change != nullptr) plat::plat_close_handle(s->change);
  // Cleared before the delete, so that a message arriving later finds null in page_of and not a
  // freed pointer.
  plat::plat_set_window_long(page, DWLP_USER, 0);
  delete s;
}

void on_size(HWND page, ProcessesPage* s) {
  page_keep_margins(page, s->list, s->margins);
}

// One row's texts and state; row index at, partition p of entry.
void write_row(HWND list, int at, int rows, int p, const uint8_t* entry, const std::vector<uint8_t>& states) {
  const ProcessColumn* columns = process_columns();
  char cell[kColumnCellSize];
  // The list's own column number. It advances for shown columns only, the same way
  // processes_columns_build numbers them, so each cell lands under its title.
  int sub = 0;
  for (size_t c = 0; c < kProcessColumns; ++c) {
    if (!columns[c].shown) continue;
    (void)process_column_cell(columns[c], cell, sizeof cell, entry, p);
    // The first shown column carries the row itself: its partition number, its remembered state
    // and whether it is new. With 3 old rows and 5 partitions to show, rows 0 to 2 are overwritten
    // and rows 3 and 4 inserted.
    if (sub == 0) {
      LVITEMA item{};
      item.mask = LVIF_PARAM | LVIF_TEXT;
      item.iItem = at;
      item.pszText = cell;
      item.lParam = p;
      if (static_cast<size_t>(p) < states.size()) {
        item.mask |= LVIF_STATE;
        item.state = states[static_cast<size_t>(p)];
        item.stateMask = kStateMask;
      }
      (void)send(list, at < rows ? LVM_SETITEMA : LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
    }
    LVITEMA text{};
    text.iSubItem = sub;
    text.pszText = cell;
    (void)send(list, LVM_SETITEMTEXTA, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&text));
    ++sub;
  }
}

}  // namespace

uint8_t entry_terminal_status(const uint8_t* entry) { return entry[kPeState]; }

int murder_confirm(HWND owner) {
  return plat::plat_message_box(owner, string_get(kStrConfirmKill), string_get(kStrHostconsole),
                                MB_ICONQUESTION | MB_YESNO) == IDYES
             ? 1
             : 0;
}

int session_murder_quiet(int partition) { return session_murder(partition); }

int session_murder_box(int partition) {
  // The box comes straight after the failed call, before another call can replace the last error
  // it reports.
  if (session_murder(partition) == 0) page_error_box_last_error(kStrKillFailed);
  return 0;
}

int session_panic(int partition, uint32_t action) {
  // A fatal panic ends the session and its entry is cleared before the send
  // returns: its panic file is looked up for the process the entry named.
  const uint8_t* entry = pstat_entry(partition);
  // A copy, since the entry may be zeroed by the time the file is looked up. It stays empty when
  // the partition has no entry, and the lookup then gets a null pointer.
  const std::vector<uint8_t> named =
      entry != nullptr ? std::vector<uint8_t>(entry, entry + pstat_layout().entry_size) : std::vector<uint8_t>();
  const int sent = signal_partition_send(partition, kSignalEventMux, action);
  char dir[kPanicDirSize] = "";
  if (sent == 0 || page_panic_dir_read(dir, sizeof dir) == 0) return sent;
  // Gives the session time to write its panic file before the newest one is looked for. This is
  // skipped when nothing was sent or no directory is set.
  plat::plat_sleep_ms(kPanicWaitMs);
  char name[kPanicDirSize] = "";
  // The name comes from the sessions' folder: it is one component, and is
  // opened only while it is a regular file there (not a link).
  if (panic_file_newest_of(named.empty() ? nullptr : named.data(), dir, name, sizeof name, nullptr) != 0 &&
      panic_file_is_file(dir, name) != 0) {
    page_file_open_or_print(nullptr, (std::string(dir) + "\\" + name).c_str(), kFileOpen);
    return sent;
  }
  const plat::MsgArg args[] = {plat::MsgArg::of_text(dir)};
  std::string text;
  // If the text cannot be formatted, the box shows the bare directory.
  if (!plat::plat_msg_format(string_get(kStrPanicNotFound), args, kFormatMax, text)) text = dir;
  (void)plat::plat_message_box(nullptr, text.c_str(), string_get(kStrError), MB_OK);
  return sent;
}

INT_PTR processes_page_proc(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
  // Handled ahead of the others because it creates the state that the lookup below needs.
  if (message == WM_INITDIALOG) {
    on_init(page);
    return 1;
  }
  ProcessesPage* s = page_of(page);
  if (s == nullptr) return 0;
  switch (message) {
    case kPageRefresh:
      // A refresh that arrives while the page is disabled is dropped, not kept for later.
      if (plat::plat_is_window_enabled(page)) processes_refresh(page);
      return 1;
    case kPageRefreshSoon:
      if (s->event != nullptr) (void)plat::plat_event_pulse(s->event);
      return 1;
    case WM_COMMAND:
      on_command(page, s, LOWORD(wparam));
      return 1;
    case WM_NOTIFY:
      on_notify(page, s, reinterpret_cast<const NMHDR*>(lparam));
      return 0;
    case kRebuildTips:
      column_tooltips_build(s->list);
      return 1;
    case WM_INITMENUPOPUP:
      process_menu_enable(reinterpret_cast<HMENU>(wparam), page);
      return 1;
    case WM_SIZE:
    case WM_SIZING:
      on_size(page, s);
      return 0;
    case WM_DESTROY:
      // Frees s, so nothing may use it after this call.
      on_destroy(page);
      return 0;
    default:
      return 0;
  }
}

HWND processes_page_create(HWND parent, LPARAM param) {
  return dialog_create_param(nullptr, kTemplateProcessesPage, parent, processes_page_proc, param);
}

void processes_columns_build(HWND list) {
  // Deletes column 0 until the list reports failure, which means that none is left; the columns
  // behind it move down each time.
  while (send(list, LVM_DELETECOLUMN, 0, 0) != 0) {
  }
  const ProcessColumn* columns = process_columns();
  int at = 0;
  for (size_t c = 0; c < kProcessColumns; ++c) {
    if (!columns[c].shown) continue;
    LVCOLUMNA col{};
    col.mask = LVCF_FMT | LVCF_WIDTH | LVCF_TEXT | LVCF_SUBITEM;
    // A list view's first column is always left-aligned, so a right-aligned column that happens to
    // come first is asked for as left.
    col.fmt = columns[c].right && at != 0 ? LVCFMT_RIGHT : LVCFMT_LEFT;
    col.cx = columns[c].width;
    col.pszText = const_cast<char*>(columns[c].title);
    col.iSubItem = at;
    (void)send(list, LVM_INSERTCOLUMNA, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&col));
    ++at;
  }
}

// Writes over the existing rows instead of emptying the list, and carries the selection over by
// partition number, because a partition's row index can change between two readings.
void processes_refresh(HWND page) {
  ProcessesPage* s = page_of(page);
  if (s == nullptr || s->list == nullptr) return;
  HWND list = s->list;
  // 1. The selection, by partition number.
  const int rows = static_cast<int>(send(list, LVM_GETITEMCOUNT, 0, 0));
  std::vector<std::pair<int, uint8_t>> kept;
  int largest = -1;
  for (int r = 0; r < rows; ++r) {
    LVITEMA item{};
    item.mask = LVIF_PARAM | LVIF_STATE;
    item.iItem = r;
    item.stateMask = kStateMask;
    if (send(list, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item)) == 0) continue;
    // The number becomes an index into states below, so values outside the partition range are
    // dropped here.
    if (item.lParam < 1 || item.lParam > kPstatMaxPartitions) continue;
    kept.emplace_back(static_cast<int>(item.lParam), static_cast<uint8_t>(item.state & kStateMask));
    if (item.lParam > largest) largest = static_cast<int>(item.lParam);
  }
  // One byte for each partition number up to the largest listed. Rows for partitions 2 and 5 give
  // six bytes with 2 and 5 filled in; an empty list leaves largest at -1 and the vector empty.
  std::vector<uint8_t> states(static_cast<size_t>(largest + 1), 0);
  for (const auto& [p, state] : kept) states[static_cast<size_t>(p)] = state;
  // 2-5. The rows, read without the lock.
  int written = 0;
  {
    // With false the lock is held only while attaching, whereas the commands pass true to keep it.
    // The block ends the hold before the list is trimmed and measured.
    SegmentHold hold(false);
    // Releasing the lock to read set the change event: that set announces
    // this reading, not a change, and must not bring the next refresh. A
    // change finished before this reset is in the rows read below; a later
    // one sets the event again.
    if (s->change != nullptr) (void)plat::plat_event_reset(s->change);
    // If attaching fails, written stays 0 and the trimming below empties the list.
    if (hold.ok()) {
      process_columns_groups_rebuild();
      const int n = static_cast<int>(pstat_layout().partitions);
      for (int p = 1; p <= n; ++p) {
        const uint8_t* entry = pstat_entry(p);
        // Entries not in use get no row, so row and partition numbers differ: with partitions 1, 3
        // and 4 in use, they take rows 0, 1 and 2.
        if (entry == nullptr || entry[kPeMark] != kPeMarkOwned) continue;
        write_row(list, written, rows, p, entry, states);
        ++written;
      }
    } else {
      process_columns_groups_clear();
    }
  }
  // Removes left-over rows from the bottom up, so that a deletion does not shift a row still to be
  // removed. With 5 old rows and 3 written, rows 4 and 3 go.
  for (int r = static_cast<int>(send(list, LVM_GETITEMCOUNT, 0, 0)) - 1; r >= written; --r)
    (void)send(list, LVM_DELETEITEM, static_cast<WPARAM>(r), 0);
  s->selected = static_cast<int>(send(list, LVM_GETSELECTEDCOUNT, 0, 0));
  // 6. Sizes and tips.
  list_view_autosize(list);
  list_view_fit_last_column(list);
  // Last, because the tips are laid out from the column widths that the two calls above settle.
  column_tooltips_build(list);
}

void processes_apply_selected(HWND page, PartitionOp op, uint32_t arg) {
  ProcessesPage* s = page_of(page);
  if (s == nullptr || s->list == nullptr) return;
  // Starting at -1 makes the search include row 0; each later search starts after the row just
  // handled.
  for (int r = static_cast<int>(send(s->list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED)); r >= 0;
       r = static_cast<int>(send(s->list, LVM_GETNEXTITEM, static_cast<WPARAM>(r), LVNI_SELECTED))) {
    // Taken and released for each row, so other users of the lock get a turn between two sessions.
    // A row whose hold fails is skipped.
    SegmentHold hold(true);
    if (!hold.ok()) continue;
    LVITEMA item{};
    item.mask = LVIF_PARAM;
    item.iItem = r;
    if (send(s->list, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item)) == 0) continue;
    const int partition = static_cast<int>(item.lParam);
    // The row may date from an earlier reading, so its number is checked against the layout as it
    // is now before op uses it.
    if (partition < 1 || static_cast<uint32_t>(partition) > pstat_layout().partitions) continue;
    (void)op(partition, arg);
  }
  processes_refresh(page);
}

void column_tooltips_build(HWND list) {
  HWND page = plat::plat_get_parent(list);
  ProcessesPage* s = page == nullptr ? nullptr : page_of(page);
  if (s == nullptr) return;
  // The tips are replaced as a whole, which saves matching old tools to columns that may have been
  // added, removed or resized.
  if (s->tooltip != nullptr) (void)plat::plat_destroy_window(s->tooltip);
  s->tooltip = plat::plat_create_window(0, "tooltips_class32", nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                                        CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, page, nullptr, nullptr, nullptr);
  if (s->tooltip == nullptr) return;
  HWND header = reinterpret_cast<HWND>(send(list, LVM_GETHEADER, 0, 0));
  RECT header_rect{};
  (void)plat::plat_client_rect(header, header_rect);
  const ProcessColumn* columns = process_columns();
  // The left edge of the next tool, in header coordinates. Widths of 100 and 60 give the spans 0
  // to 100 and 100 to 160.
  int32_t left = 0;
  int at = 0;
  for (size_t c = 0; c < kProcessColumns; ++c) {
    if (!columns[c].shown) continue;
    const auto width = static_cast<int32_t>(send(list, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(at), 0));
    TOOLINFOA tool{};
    tool.cbSize = sizeof tool;
    // Lets the tooltip subclass the header and see its mouse messages itself, so the page does not
    // have to relay them.
    tool.uFlags = TTF_SUBCLASS;
    tool.hwnd = header;
    tool.uId = static_cast<UINT_PTR>(at);
    tool.rect = {left, 0, left + width, header_rect.bottom};
    tool.lpszText = const_cast<char*>(string_get(columns[c].description));
    (void)send(s->tooltip, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&tool));
    left += width;
    ++at;
  }
  (void)send(s->tooltip, TTM_ACTIVATE, 1, 0);
}

void columns_widths_store(HWND list) {
  ProcessColumn* columns = process_columns();
  int at = 0;
  for (size_t c = 0; c < kProcessColumns; ++c) {
    if (!columns[c].shown) continue;
    const auto width = static_cast<int>(send(list, LVM_GETCOLUMNWIDTH, static_cast<WPARAM>(at), 0));
    // The list answers 0 when it cannot give a width; the table then keeps its old value, so the
    // column is not rebuilt with no width.
    if (width > 0) columns[c].width = width;
    ++at;
  }
}

void process_menu_enable(HMENU menu, HWND page) {
  ProcessesPage* s = page_of(page);
  // Asks the list directly instead of using the stored count. A page without state counts as
  // having no selection, which grays the per-row items.
  const int selected = s == nullptr ? 0 : static_cast<int>(send(s->list, LVM_GETSELECTEDCOUNT, 0, 0));
  per_row_items_follow(menu, selected > 0);
  all_items_follow(menu);
}

}  // namespace vorn
