// The Select Columns dialog and the column presets.
#include "tools/hostconsole/processes/columns_dialog.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_window.h"
#include "runtime/pstat/pstat.h"
#include "tools/hostconsole/columns/columns.h"
#include "tools/hostconsole/processes/page_lists.h"
#include "tools/hostconsole/resources/templates.h"
#include "tools/hostconsole/strings/strings.h"

namespace vorn {
namespace {

// Lets the user choose which process columns are shown, and applies ready-made choices. The dialog
// and the presets work on the one table that process_columns returns: init turns its shown flags
// into selected lines, take turns the selection back into flags when OK is pressed, and the
// presets overwrite the flags and some console formats directly. Line c of the list box stands for
// row c of the table, so the list has to keep the order in which init adds the lines.
constexpr int kTabStopUnits = 50;
constexpr int kStrPrompt = 70;
constexpr int kFirstDescription = 44;
constexpr int kLastDescription = 66;
constexpr const char* kSampleTitle = "USERGMS\t";

LRESULT send(HWND w, UINT m, WPARAM wp, LPARAM lp) { return plat::plat_send_message(w, m, wp, lp); }

// Width in pixels of text with its tabs at the list box's stops.
int32_t text_width(HDC dc, const std::string& text, int32_t tab_px) {
  // Adds up the pieces between tabs. A tab moves x to the next multiple of tab_px and always
  // advances: with stops every 80 pixels, 65 becomes 80 and 80 becomes 160. With tab_px zero or
  // less a tab takes no width.
  int32_t x = 0;
  size_t from = 0;
  for (;;) {
    const size_t tab = text.find('\t', from);
    const std::string part = text.substr(from, tab == std::string::npos ? std::string::npos : tab - from);
    SIZE size{};
    (void)plat::plat_text_extent(dc, part.c_str(), static_cast<int>(part.size()), size);
    x += size.cx;
    if (tab == std::string::npos) return x;
    x = tab_px > 0 ? (x / tab_px + 1) * tab_px : x;
    from = tab + 1;
  }
}

// With grow the item keeps its place and gains dx and dy in size; without it the size stays and
// the item moves down by dy, dx being ignored.
void move_by(HWND dialog, HWND item, int32_t dx, int32_t dy, bool grow) {
  RECT r{};
  if (item == nullptr || !plat::plat_window_rect(item, r)) return;
  // A child window is placed in its parent's client coordinates, while the window rectangle is in
  // screen coordinates.
  POINT at{r.left, r.top};
  (void)plat::plat_screen_to_client(dialog, at);
  const int32_t w = r.right - r.left + (grow ? dx : 0);
  const int32_t h = r.bottom - r.top + (grow ? dy : 0);
  (void)plat::plat_move_window(item, at.x, at.y + (grow ? 0 : dy), w, h, true);
}

// The list box tall enough for every line and wide enough for the widest
// description; the dialog grows by as much, the buttons move down.
void fit_list(HWND dialog, HWND list) {
  HDC dc = plat::plat_get_dc(list);
  if (dc == nullptr) return;
  (void)plat::plat_select_font(dc, plat::plat_window_font(list));
  // Tab stops are given to the list box in dialog units; the text is measured in pixels, so the
  // same distance is converted through the dialog's font.
  RECT units{0, 0, kTabStopUnits, 0};
  (void)plat::plat_map_dialog_rect(dialog, units);
  int32_t widest = 0;
  // Each description is measured behind a sample title and a tab, so that its start at the tab
  // stop counts towards the width.
  for (int id = kFirstDescription; id <= kLastDescription; ++id) {
    const char* text = string_get(id);
    if (text != nullptr) widest = std::max(widest, text_width(dc, std::string(kSampleTitle) + text, units.right));
  }
  (void)plat::plat_release_dc(list, dc);
  const auto item_height = static_cast<int32_t>(send(list, LB_GETITEMHEIGHT, 0, 0));
  RECT client{};
  (void)plat::plat_client_rect(list, client);
  // Clamped at zero, so the dialog can grow but never shrink: a widest line of 420 pixels in a
  // client width of 380 gives dx 40, one of 300 gives 0.
  const int32_t dx = std::max<int32_t>(0, widest - client.right);
  const int32_t dy = std::max<int32_t>(0, item_height * static_cast<int32_t>(kProcessColumns) - client.bottom);
  if (dx == 0 && dy == 0) return;
  move_by(dialog, list, dx, dy, true);
  move_by(dialog, plat::plat_get_dlg_item(dialog, IDOK), dx, dy, false);
  move_by(dialog, plat::plat_get_dlg_item(dialog, IDCANCEL), dx, dy, false);
  RECT outer{};
  if (plat::plat_window_rect(dialog, outer))
    (void)plat::plat_set_window_pos(dialog, nullptr, 0, 0, outer.right - outer.left + dx, outer.bottom - outer.top + dy,
                                    SWP_NOMOVE | SWP_NOZORDER);
}

void init(HWND dialog) {
  HWND list = plat::plat_get_dlg_item(dialog, kColumnsListBox);
  // A single stop makes the list box repeat it at that interval, which is the spacing text_width
  // assumes.
  const int stops[] = {kTabStopUnits};
  (void)send(list, LB_SETTABSTOPS, 1, reinterpret_cast<LPARAM>(stops));
  (void)plat::plat_set_dlg_item_text(dialog, kColumnsPrompt, string_get(kStrPrompt));
  const ProcessColumn* columns = process_columns();
  for (size_t c = 0; c < kProcessColumns; ++c) {
    const char* description = string_get(columns[c].description);
    const std::string line = std::string(columns[c].title) + "\t" + (description != nullptr ? description : "");
    const auto at = send(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
    // A negative result means that the line was not added, so there is nothing to select.
    if (at >= 0 && columns[c].shown) (void)send(list, LB_SETSEL, 1, at);
  }
  fit_list(dialog, list);
}

// LB_GETSEL gives a positive value for a selected line, 0 for an unselected one and a negative one
// on error, so a line that cannot be read counts as hidden.
void take(HWND dialog) {
  HWND list = plat::plat_get_dlg_item(dialog, kColumnsListBox);
  ProcessColumn* columns = process_columns();
  for (size_t c = 0; c < kProcessColumns; ++c)
    columns[c].shown = send(list, LB_GETSEL, static_cast<WPARAM>(c), 0) > 0;
}

// The match is exact, spaces included: " PID" finds a row that "PID" would not. The first match
// wins.
ProcessColumn* column_titled(const char* title) {
  ProcessColumn* columns = process_columns();
  for (size_t c = 0; c < kProcessColumns; ++c)
    if (std::strcmp(columns[c].title, title) == 0) return &columns[c];
  return nullptr;
}

// Every flag is cleared first, so the result does not depend on what was shown before; a title not
// in the table is passed over.
void show_only(std::initializer_list<const char*> titles) {
  ProcessColumn* columns = process_columns();
  for (size_t c = 0; c < kProcessColumns; ++c) columns[c].shown = false;
  for (const char* title : titles)
    if (ProcessColumn* col = column_titled(title)) col->shown = true;
}

void set_format(const char* title, const char* format) {
  if (ProcessColumn* col = column_titled(title)) col->console_format = format;
}

void wide_formats() {
  set_format("USERID", "%-17s");
  set_format(" PID", "%-10s");
  set_format("F", "%-2s");
  for (const char* title : {"PART", "TERM", "GLOB", "TEXT", "DATA"}) set_format(title, "%-6s");
}

// The layout is asked at each call, so a preset follows the entry size in force when it is
// applied.
bool entries_hold_uuid() { return pstat_layout().entry_size >= kPeUuidMinEntrySize; }

}  // namespace

INT_PTR columns_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG:
      init(dialog);
      return 1;
    case WM_COMMAND:
      if (LOWORD(wparam) == IDOK) {
        // The selection is read before the dialog ends, while the list box can still answer.
        take(dialog);
        (void)plat::plat_end_dialog(dialog, 1);
        return 1;
      }
      if (LOWORD(wparam) == IDCANCEL) {
        (void)plat::plat_end_dialog(dialog, 0);
        return 1;
      }
      return 0;
    default:
      return 0;
  }
}

INT_PTR columns_dialog_run(HWND owner) {
  return dialog_run(nullptr, kTemplateSelectColumns, page_top_window(owner), columns_dialog_proc);
}

void columns_preset_network() {
  show_only({"PART", "TERM", "USERID", "DEV", " PID", "CHILD", "CHAIN", "Memory/kb", "Last Access", "IPADDR", "SERIAL",
             "MAC Address", "VID"});
  // show_only has already hidden UUID, so it stays hidden when the entries are too short. The
  // table must hold a row with this exact title, as the pointer is used directly.
  if (entries_hold_uuid()) column_titled("UUID")->shown = true;
  wide_formats();
}

void columns_preset_all(bool first_column) {
  ProcessColumn* columns = process_columns();
  for (size_t c = 0; c < kProcessColumns; ++c) columns[c].shown = true;
  // The first column is addressed by position, not by title, so moving another row to the front of
  // the table changes what first_column controls.
  columns[0].shown = first_column;
  column_titled("UUID")->shown = entries_hold_uuid();
  wide_formats();
}

void columns_preset_classic() {
  show_only({"PART", "TERM", "USERMSG", "USERID", "@NAME", "VER", " ERR", "DEV", " PID", "GLOB", "TEXT", "DATA", "S",
             "P", "T", "F"});
  // Narrower than wide_formats: a user id is padded to 8 characters here instead of 17. The widths
  // are minimums, so longer text is not cut.
  set_format("USERID", "%-8s");
  set_format(" PID", "%-8s");
  set_format("F", "%-1s");
}

}  // namespace vorn
