// The Panic Files page (see panic_page.h).
#include "tools/hostconsole/panicfiles/panic_page.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs/plat_dirlist.h"
#include "platform/fs/plat_file.h"
#include "platform/fs/plat_fileinfo.h"
#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_window.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/time/datetext.h"
#include "tools/hostconsole/processes/page_host.h"
#include "tools/hostconsole/processes/page_lists.h"
#include "tools/hostconsole/resources/templates.h"
#include "tools/hostconsole/strings/strings.h"
#include "tools/hostconsole/window/controls.h"

namespace vorn {
namespace {

// Shows the panic files of one directory as rows of a list view on a dialog page, where they can
// be sorted, opened, printed and deleted. Each row's lParam owns a heap PanicItem, filled from the
// file once, when the row is added. Initialising the page builds its state and columns and does
// the first fill; later refreshes, by timer or by message, merge the directory into the rows by
// file name. Rows have to be removed through panic_item_delete, since the list view does not free
// what lParam points to.
constexpr size_t kDirSize = 261;
constexpr size_t kDateSize = 100;
// String ids in column order: the position here becomes the column index that set_text and the
// sort address, so reordering this array also means changing the kPanicCol constants.
constexpr int kColumnTitles[] = {84, 85, 86, 88, 87, 89};
constexpr int kStrOpen = 140;
constexpr int kStrDelete = 142;

struct PanicPage {
  HWND list = nullptr;
  // Not descending, yet the newest file comes first, because panic_item_compare puts later write
  // times ahead.
  PanicSort sort{kPanicColDate, false};
  PageMargins margins;
};

// Null until on_init has stored the state and again once on_destroy has cleared it;
// panic_page_proc ignores messages in both phases.
PanicPage* page_of(HWND page) { return reinterpret_cast<PanicPage*>(plat::plat_window_long(page, DWLP_USER)); }

LRESULT send(HWND w, UINT m, WPARAM wp, LPARAM lp) { return plat::plat_send_message(w, m, wp, lp); }

// The pointer is borrowed from the row and is valid until panic_item_delete removes it. Null when
// the list has no such row.
PanicItem* item_at(HWND list, int row) {
  LVITEMA item{};
  item.mask = LVIF_PARAM;
  item.iItem = row;
  if (send(list, LVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&item)) == 0) return nullptr;
  return reinterpret_cast<PanicItem*>(item.lParam);
}

// The name in the panic folder of the file a row stands for ("" for none).
std::string row_file(HWND list, int row) {
  // Uses entry, which every item has, and not name, which stays null for a file that could not be
  // read.
  const PanicItem* item = item_at(list, row);
  return item != nullptr && item->entry != nullptr ? item->entry : "";
}

// The row of the file name, or -1.
int row_of_file(HWND list, const std::string& name) {
  // Compares the raw file names held by the items, not the displayed text, which may differ from
  // the name after masking.
  const auto rows = static_cast<int>(send(list, LVM_GETITEMCOUNT, 0, 0));
  for (int r = 0; r < rows; ++r)
    if (row_file(list, r) == name) return r;
  return -1;
}

// A session wrote the file and its name: every text is shown with its
// controls masked.
std::string shown(const char* text) {
  std::string copy = text != nullptr ? text : "";
  (void)text_controls_mask(copy.data(), copy.size());
  return copy;
}

void set_text(HWND list, int row, int column, const char* text) {
  const std::string masked = shown(text);
  LVITEMA item{};
  // No mask is needed for LVM_SETITEMTEXTA, which takes just the column and the text. The masked
  // copy outlives the call because the message is sent synchronously.
  item.iSubItem = column;
  item.pszText = const_cast<char*>(masked.c_str());
  (void)send(list, LVM_SETITEMTEXTA, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&item));
}

// The directory as the pattern takes it: at most kDirSize - 1 characters,
// a trailing separator dropped.
std::string directory_of(const char* directory) {
  // strnlen bounds the read, so a longer directory is cut at 260 characters. One trailing
  // separator goes: "/var/panic/" becomes "/var/panic".
  std::string dir(directory, strnlen(directory, kDirSize - 1));
  if (!dir.empty() && (dir.back() == '/' || dir.back() == '\\')) dir.pop_back();
  return dir;
}

// The short date and the time of t in local time.
std::string date_text(int64_t t) {
  DateTimeFields f{};
  // A time that cannot be converted leaves the date column blank. Otherwise 5 March 2024, 9:07:02
  // gives "05/03/2024 09:07:02".
  if (utc_to_local_tm(&f, t) < 0) return "";
  char text[kDateSize];
  std::snprintf(text, sizeof text, "%02d/%02d/%04d %02d:%02d:%02d", f.day, f.month, f.year, f.hour, f.minute,
                f.second);
  return text;
}

// Returns null when memory runs out; the caller owns the copy, which item_free releases.
char* copy_text(const char* text) {
  const size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy != nullptr) std::memcpy(copy, text, n);
  return copy;
}

PanicItem* item_new(const plat::PlatFolder& folder, const std::string& name, int64_t write_time) {
  // Zeroed memory matters: until the file is read, the texts are null, term is 0 and read is
  // false, which the comparison and item_free rely on.
  auto* item = static_cast<PanicItem*>(std::calloc(1, sizeof(PanicItem)));
  if (item == nullptr) return nullptr;
  item->write_time = write_time;
  item->entry = copy_text(name.c_str());
  if (item->entry == nullptr) {
    std::free(item);
    return nullptr;
  }
  // A file that cannot be read still gets its item, so its row appears with just name and date and
  // can be deleted. The terminal is kept as a number too, so that 9 sorts before 10; text without
  // leading digits counts as 0.
  if (panic_file_read_in(&item->info, folder, name.c_str()) != 0) {
    item->read = true;
    item->name = copy_text(name.c_str());
    if (item->info.term != nullptr) item->term = static_cast<int32_t>(std::strtol(item->info.term, nullptr, 10));
  }
  return item;
}

void item_free(PanicItem* item) {
  if (item == nullptr) return;
  panic_info_free(&item->info);
  std::free(item->name);
  std::free(item->entry);
  std::free(item);
}

// Once the insertion succeeds the row owns the item; if it fails, the item is freed here.
void add_row(HWND list, const plat::PlatFolder& folder, const std::string& name, int64_t write_time) {
  PanicItem* item = item_new(folder, name, write_time);
  if (item == nullptr) return;
  const std::string text = shown(name.c_str());
  LVITEMA row{};
  row.mask = LVIF_TEXT | LVIF_PARAM;
  row.iItem = static_cast<int32_t>(send(list, LVM_GETITEMCOUNT, 0, 0));
  row.pszText = const_cast<char*>(text.c_str());
  row.lParam = reinterpret_cast<LPARAM>(item);
  const auto at = static_cast<int>(send(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&row)));
  if (at < 0) {
    item_free(item);
    return;
  }
  set_text(list, at, kPanicColDate, date_text(write_time).c_str());
  if (!item->read) return;
  set_text(list, at, kPanicColTerm, item->info.term);
  set_text(list, at, kPanicColProgram, item->info.program);
  set_text(list, at, kPanicColCause, item->info.cause);
  set_text(list, at, kPanicColReason, item->info.message);
}

void sizes(HWND list) {
  list_view_autosize(list);
  list_view_fit_last_column(list);
}

std::string panic_dir() {
  // Starts empty, so a read that writes nothing yields "", for which panic_list_fill returns 0 and
  // leaves the list alone.
  char dir[kDirSize] = "";
  (void)page_panic_dir_read(dir, sizeof dir);
  return dir;
}

// Null counts as empty text, since unread items have no texts.
int text_compare(const char* a, const char* b) { return std::strcmp(a != nullptr ? a : "", b != nullptr ? b : ""); }

// The selected rows' files, opened, printed or deleted. Each row's name is
// taken in the panic folder, held open: a file is deleted only when it is a
// regular file there, and opened or printed only while it is one.
void on_files(HWND page, PanicPage* s, int command) {
  const std::string dir = directory_of(panic_dir().c_str());
  plat::PlatFolder folder;
  (void)plat::plat_folder_open(dir, folder);
  int row = static_cast<int>(send(s->list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
  while (row >= 0) {
    PanicItem* item = item_at(s->list, row);
    const std::string name = row_file(s->list, row);
    if (command == kCmdPanicDelete) {
      // The row is deselected before the attempt: if the file cannot be deleted its row stays, and
      // the search from the top would otherwise find it again without end.
      LVITEMA state{};
      state.stateMask = LVIS_SELECTED;
      (void)send(s->list, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(&state));
      if (plat::plat_folder_file_delete(folder, name)) panic_item_delete(s->list, row);
      // Searches from the top because a deletion moves later rows up. With rows 2 and 3 selected,
      // deleting 2 turns 3 into 2, and a search after row 2 would miss it.
      row = static_cast<int>(send(s->list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED));
      continue;
    }
    plat::PlatFileInfo info;
    if (item != nullptr && item->read && plat::plat_folder_entry_info(folder, name, info) &&
        plat::plat_file_info_is_file(info)) {
      page_file_open_or_print(page_top_window(page), (dir + "\\" + name).c_str(), command);
    }
    // Opening and printing remove no row, so the search goes on after this one and the selection
    // stays.
    row = static_cast<int>(send(s->list, LVM_GETNEXTITEM, static_cast<WPARAM>(row), LVNI_SELECTED));
  }
}

// Open is offered for exactly one selected row, Delete for one or more. The choice comes back to
// the page as WM_COMMAND, which leads to on_files.
void on_context_menu(HWND page, PanicPage* s) {
  const auto selected = static_cast<int>(send(s->list, LVM_GETSELECTEDCOUNT, 0, 0));
  if (selected < 1) return;
  HMENU menu = plat::plat_create_popup_menu();
  if (menu == nullptr) return;
  if (selected == 1) {
    (void)plat::plat_append_menu(menu, MF_STRING, kFileOpen, string_get(kStrOpen));
    (void)plat::plat_append_menu(menu, MF_SEPARATOR, 0, nullptr);
  }
  (void)plat::plat_append_menu(menu, MF_STRING, kCmdPanicDelete, string_get(kStrDelete));
  POINT at{};
  (void)plat::plat_cursor_pos(at);
  (void)plat::plat_track_popup_menu(menu, TPM_LEFTBUTTON, at.x, at.y, page);
  (void)plat::plat_destroy_menu(menu);
}

void sort_by(PanicPage* s, int column) {
  // A second click on the same column reverses the order; another column starts undescending. As
  // the page opens sorted by date, the first click on that column shows the oldest files first.
  if (column == s->sort.column) {
    s->sort.descending = !s->sort.descending;
  } else {
    s->sort.column = column;
    s->sort.descending = false;
  }
  (void)send(s->list, LVM_SORTITEMS, reinterpret_cast<WPARAM>(&s->sort), reinterpret_cast<LPARAM>(panic_item_compare));
}

void on_notify(HWND page, PanicPage* s, const NMHDR* hdr) {
  if (hdr->hwndFrom != s->list) return;
  switch (hdr->code) {
    case LVN_COLUMNCLICK:
      sort_by(s, reinterpret_cast<const NMLISTVIEW*>(hdr)->iSubItem);
      break;
    case NM_RCLICK:
      on_context_menu(page, s);
      break;
    case NM_DBLCLK:
      // Goes through WM_COMMAND so that a double click and the menu's Open take the same path.
      if (send(s->list, LVM_GETSELECTEDCOUNT, 0, 0) == 1)
        (void)plat::plat_send_message(page, WM_COMMAND, kFileOpen, 0);
      break;
    default:
      break;
  }
}

void reload(PanicPage* s, bool clear_first) {
  // Taken before the fill: columns are resized only when the list had been empty, so widths the
  // user has set survive the periodic refresh.
  const bool was_empty = send(s->list, LVM_GETITEMCOUNT, 0, 0) == 0;
  (void)panic_list_fill(s->list, panic_dir().c_str(), clear_first);
  if (was_empty) sizes(s->list);
}

void on_init(HWND page) {
  auto* s = new PanicPage;
  s->list = plat::plat_get_dlg_item(page, kPanicList);
  // State and margins are in place before page_fit, so a WM_SIZE arriving during it already finds
  // both.
  plat::plat_set_window_long(page, DWLP_USER, reinterpret_cast<intptr_t>(s));
  s->margins = page_margins(page, s->list);
  (void)send(s->list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT, LVS_EX_FULLROWSELECT);
  page_fit(page);
  int at = 0;
  for (int title : kColumnTitles) {
    LVCOLUMNA col{};
    col.mask = LVCF_TEXT | LVCF_FMT;
    col.fmt = LVCFMT_LEFT;
    col.pszText = const_cast<char*>(string_get(title));
    (void)send(s->list, LVM_INSERTCOLUMNA, static_cast<WPARAM>(at++), reinterpret_cast<LPARAM>(&col));
  }
  (void)panic_list_fill(s->list, panic_dir().c_str(), false);
  (void)send(s->list, LVM_SORTITEMS, reinterpret_cast<WPARAM>(&s->sort), reinterpret_cast<LPARAM>(panic_item_compare));
  sizes(s->list);
  (void)plat::plat_set_timer(page, kPageTimer, page_refresh_ms(), nullptr);
}

void on_size(HWND page, PanicPage* s) {
  page_keep_margins(page, s->list, s->margins);
}

void on_destroy(HWND page, PanicPage* s) {
  (void)plat::plat_kill_timer(page, kPageTimer);
  // WM_DESTROY reaches the page while its child list still exists, so the items can still be
  // fetched and freed. Going from the last row down keeps the remaining indexes valid.
  for (int r = static_cast<int>(send(s->list, LVM_GETITEMCOUNT, 0, 0)) - 1; r >= 0; --r) panic_item_delete(s->list, r);
  // Cleared before the delete, so messages that still follow find no state instead of a freed one.
  plat::plat_set_window_long(page, DWLP_USER, 0);
  delete s;
}

}  // namespace

// Returns the number of rows, 0 for a null or empty directory, or -1 when the folder cannot be
// opened or listed. Clearing comes before opening, so a failure with clear_first leaves an empty
// list, and without it the old rows.
int panic_list_fill(HWND list, const char* directory, bool clear_first) {
  if (directory == nullptr || directory[0] == '\0') return 0;
  const std::string dir = directory_of(directory);
  if (clear_first)
    for (int r = static_cast<int>(send(list, LVM_GETITEMCOUNT, 0, 0)) - 1; r >= 0; --r) panic_item_delete(list, r);
  plat::PlatFolder folder;
  std::vector<std::string> names;
  if (!plat::plat_folder_open(dir, folder) || !plat::plat_folder_names(folder, names)) return -1;
  std::vector<std::string> seen;
  for (const std::string& name : names) {
    if (panic_name_listed(name.c_str()) == 0) continue;
    plat::PlatFileInfo info;
    if (!plat::plat_folder_entry_info(folder, name, info) || !plat::plat_file_info_is_file(info)) continue;
    // Recorded before the check for an existing row, so that the clean-up below keeps that row.
    // Such a row keeps its item, and the file is not read again.
    seen.push_back(name);
    if (row_of_file(list, name) >= 0) continue;
    add_row(list, folder, name, info.write_time);
  }
  // More rows than files seen means some rows are stale. Rows a, b, c and files a, c, d: d is
  // added, making 4 rows against 3 names, and b is removed.
  if (seen.size() < static_cast<size_t>(send(list, LVM_GETITEMCOUNT, 0, 0))) {
    for (int r = 0; r < static_cast<int>(send(list, LVM_GETITEMCOUNT, 0, 0));) {
      const std::string name = row_file(list, r);
      bool found = false;
      for (const std::string& n : seen) found = found || n == name;
      if (found) {
        ++r;
      } else {
        panic_item_delete(list, r);
        r = 0;
      }
    }
  }
  return static_cast<int>(send(list, LVM_GETITEMCOUNT, 0, 0));
}

void panic_item_delete(HWND list, int row) {
  // The item has to be fetched and freed first: once the row is deleted its lParam can no longer
  // be reached.
  item_free(item_at(list, row));
  (void)send(list, LVM_DELETEITEM, static_cast<WPARAM>(row), 0);
}

// Called by LVM_SORTITEMS with the lParams of two rows and the page's PanicSort; a negative result
// puts item1 first.
int panic_item_compare(LPARAM item1, LPARAM item2, LPARAM sort) {
  const auto* a = reinterpret_cast<const PanicItem*>(item1);
  const auto* b = reinterpret_cast<const PanicItem*>(item2);
  const auto* state = reinterpret_cast<const PanicSort*>(sort);
  if (a == nullptr || b == nullptr || state == nullptr) return 0;
  int order = 0;
  switch (state->column) {
    case kPanicColName:
      order = text_compare(a->name, b->name);
      break;
    case kPanicColDate:
      // Reversed on purpose of order: write times 200 and 100 give -1, so the newer file leads.
      order = a->write_time > b->write_time ? -1 : (a->write_time < b->write_time ? 1 : 0);
      break;
    case kPanicColTerm:
      order = a->term < b->term ? -1 : (a->term > b->term ? 1 : 0);
      break;
    case kPanicColProgram:
    case kPanicColCause:
    case kPanicColReason: {
      // Unread items come before read ones (0 - 1 = -1), and two unread ones are equal.
      if (!a->read || !b->read) {
        order = static_cast<int>(a->read) - static_cast<int>(b->read);
        break;
      }
      order = state->column == kPanicColProgram ? text_compare(a->info.program, b->info.program)
              : state->column == kPanicColCause ? text_compare(a->info.cause, b->info.cause)
                                                 : text_compare(a->info.message, b->info.message);
      break;
    }
    default:
      return 0;
  }
  return state->descending ? -order : order;
}

INT_PTR panic_page_proc(HWND page, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_INITDIALOG) {
    on_init(page);
    return 1;
  }
  PanicPage* s = page_of(page);
  if (s == nullptr) return 0;
  switch (message) {
    case kPageRefresh:
      // A nonzero wparam empties the list and rebuilds it; the timer sends 0, which merges and so
      // keeps the selection of rows that remain.
      reload(s, wparam != 0);
      return 1;
    case kPageTargetChanged:
      reload(s, true);
      return 1;
    case WM_TIMER:
      // The timer keeps running while the page is hidden, but the directory is not read then.
      if (wparam == kPageTimer && plat::plat_is_window_visible(page))
        (void)plat::plat_send_message(page, kPageRefresh, 0, 0);
      return 1;
    case WM_COMMAND: {
      const int command = LOWORD(wparam);
      if (command == kFileOpen || command == kFilePrint || command == kCmdPanicDelete) on_files(page, s, command);
      return 1;
    }
    case WM_NOTIFY:
      on_notify(page, s, reinterpret_cast<const NMHDR*>(lparam));
      return 0;
    case WM_SIZE:
      on_size(page, s);
      return 0;
    case WM_DESTROY:
      on_destroy(page, s);
      return 0;
    default:
      return 0;
  }
}

HWND panic_page_create(HWND parent, LPARAM param) {
  // param is passed on to the dialog, though panic_page_proc makes no use of lparam when it
  // initialises.
  return dialog_create_param(nullptr, kTemplatePanicFilesPage, parent, panic_page_proc, param);
}

}  // namespace vorn
