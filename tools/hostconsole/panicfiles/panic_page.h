// The Panic Files page: the panic files of the panic directory (names
// beginning with "pan" and ending in ".txt" or ".xml", case-blind), each row
// with its name, the date of its last change and, for a file the panic-file
// reader understood, its terminal, program, cause and message; sorted by a
// clicked column; opened, printed or deleted by the selected rows.
//
// The page (template 8) is a child dialog of the main window with the
// procedure panic_page_proc. Each row owns a PanicItem (its lParam) from its
// insertion to its deletion (panic_item_delete) or the page's end. The
// directory is the host's panic directory (page_panic_dir_read), read again
// at every reload. Sessions write that folder: it is opened once a reload or
// a command, and only its regular files are listed, read and deleted, each
// by its name in the folder (panicfile.h says what is refused); symbolic
// links, folders, FIFOs and names holding a separator are not listed.
//
// Page messages: kPageRefresh (wParam: clear the list first) reloads;
// kPageTargetChanged reloads from a cleared list; timer 2007, armed with
// the refresh interval, reloads while the page is visible.
#pragma once

#include <cstdint>

#include "platform/ui/ui_types.h"
#include "tools/common/panic/panicfile.h"

namespace vorn {

inline constexpr int kPanicList = 1014;
inline constexpr int kCmdPanicDelete = 1068;

// The list's columns, in order.
enum PanicColumn { kPanicColName, kPanicColDate, kPanicColTerm, kPanicColProgram, kPanicColCause, kPanicColReason };

// A row's record.
struct PanicItem {
  int64_t write_time;  // the file's last change, seconds since 1970
  int32_t term;        // the term text as a number, 0 without one
  PanicInfo info;      // the reader's texts (null for a file not read)
  char* name;          // the file name, for a file that was read
  bool read;           // the reader understood the file
  char* entry;         // the file's name in the panic folder, for every row
                       // (the row's text shows it with its controls masked)
};

// The sort: the column and the direction.
struct PanicSort {
  int column;
  bool descending;
};

// The page's dialog procedure (template 8).
INT_PTR panic_page_proc(HWND page, UINT message, WPARAM wparam, LPARAM lparam);

// Makes the page as a child dialog of parent: the page window, or null.
HWND panic_page_create(HWND parent, LPARAM param);

// Adds the panic files of directory that are not listed yet and drops the
// rows whose files are gone (clear_first: every row dropped first). The row
// count; -1 when the directory cannot be searched (the rows stay as they
// were). An empty directory text does nothing (0).
int panic_list_fill(HWND list, const char* directory, bool clear_first);

// Frees a row's record and deletes the row.
void panic_item_delete(HWND list, int row);

// The list's sort callback: negative when item 1 goes first. By column:
// name, last change (newest first when ascending), term, then program, cause
// and message (an item that was not read goes first); descending negates.
int panic_item_compare(LPARAM item1, LPARAM item2, LPARAM sort);

}  // namespace vorn
