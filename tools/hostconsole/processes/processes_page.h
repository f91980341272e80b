// The VORN Processes page: one list row per partition entry of the
// process-status segment that is in use, with the shown columns of the
// process column table, and the Process menu's commands on the sessions.
//
// The page (template 2) is a child dialog of the main window; its procedure
// is processes_page_proc. It keeps its own auto-reset event, without a name
// (a named one would share the library's namespace), and a handle on the
// library's change event (pstat_change_event_name), which the library sets
// at each final release of the process-status lock; a watcher thread waits
// on both with the refresh interval as time-out, posts kPageRefresh to the
// page and then sleeps a second; kPageRefreshSoon pulses the page's event.
// The page's own refresh releases the lock too: it resets the change event
// before it reads the rows, so its reading does not bring the next refresh.
// Destroying the page stops the watcher (it waits on a stop event too) and
// closes the events.
//
// Rows are rewritten in place: a row's lParam is its partition number, and
// the selection follows the partition number across refreshes. The refresh
// reads the segment without the process-status lock (it holds it only to
// attach); the commands on sessions hold it while they act. Sessions are
// only listed and acted on while the administered machine is this machine.
#pragma once

#include <cstdint>

#include "platform/ui/ui_types.h"
#include "tools/hostconsole/window/mainwin.h"

namespace vorn {

// The page's list; its commands are the Process menu's (window/mainwin.h).
inline constexpr int kProcessesList = 1014;

// The page's dialog procedure (template 2).
INT_PTR processes_page_proc(HWND page, UINT message, WPARAM wparam, LPARAM lparam);

// Makes the page as a child dialog of parent (modeless, from template 2):
// the page window, or null.
HWND processes_page_create(HWND parent, LPARAM param);

// Fills the list from the segment (see the header comment).
void processes_refresh(HWND page);

// Recreates the list's columns from the column table: one per shown column,
// with its title, width and alignment (right-aligned columns are drawn right
// unless they are the first list column).
void processes_columns_build(HWND list);

// Runs op(partition, arg) on the partition of every selected row, each under
// the process-status lock with the segment attached (nothing for another
// machine), then refreshes.
using PartitionOp = int (*)(int partition, uint32_t arg);
void processes_apply_selected(HWND page, PartitionOp op, uint32_t arg);

// Rebuilds the tooltip window over the list's header: one tool per shown
// column, spanning its width, with its description.
void column_tooltips_build(HWND list);

// Stores the current width of each shown column into the column table.
void columns_widths_store(HWND list);

// The states of the Process menu's items (WM_INITMENUPOPUP): the per-row
// items grayed without a selection, else enabled exactly with full access;
// the all-partition items enabled exactly with full access.
void process_menu_enable(HMENU menu, HWND page);

// Ends the partition's session through its proven process handle (no process
// that merely reuses the recorded id is touched) and zero-fills its entry;
// the caller holds the lock and is attached. A failure shows the system-error
// box of string 154. Always 0.
int session_murder_box(int partition);
// The same without the box: 1 when the process was ended.
int session_murder_quiet(int partition);

// Sends the multiplexed signal with action (2 Panic, 4 Panic+) to the
// partition; when it was sent and a panic directory is set, waits a second
// and opens the partition's newest panic file there, or shows string 188
// when there is none. The caller holds the lock and is attached. The send's
// result.
int session_panic(int partition, uint32_t action);

// The entry's terminal status byte.
uint8_t entry_terminal_status(const uint8_t* entry);

// The Yes/No question of string 153: 1 for Yes.
int murder_confirm(HWND owner);

}  // namespace vorn
