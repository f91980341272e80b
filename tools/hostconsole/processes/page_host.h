// What the console's pages take from the main window that hosts them: the
// update speed, the fitting of a page into its tab, the panic directory, the
// opening of a file, and the system-error box. The main window registers its
// own with page_host_set before it creates a page; until then the pages use
// the answers below, which are also what a page shows when no window hosts
// it:
//   refresh_ms            10000 (the Normal update speed);
//   fit                   the page stays where its template puts it;
//   panic_dir_read        0 and an empty text (no panic directory is set);
//   file_open_or_print    open (1066) hands the path to the desktop's opener
//                         (shell_open); print (1067) and others do nothing;
//   error_box_last_error  a box with string 226 filled from the string id's
//                         text and the thread's last error, caption 217.
//
// Page protocol (the main window's side): a page is a child dialog made from
// its template (page_template_bytes) with its dialog procedure, on the main
// window's tab control's parent; it takes the page messages kPageRefresh
// (0x401) and kPageRefreshSoon (0x402) (the Panic Files page also
// kPageTargetChanged, 0x403), and WM_COMMAND with the commands of its menu,
// sent on by the main window.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ui/ui_types.h"

namespace vorn {

// Page messages.
inline constexpr UINT kPageRefresh = 0x401;
inline constexpr UINT kPageRefreshSoon = 0x402;
inline constexpr UINT kPageTargetChanged = 0x403;

// The commands that open or print a file.
inline constexpr int kCmdFileOpen = 1066;
inline constexpr int kCmdFilePrint = 1067;

struct PageHost {
  uint32_t (*refresh_ms)();
  void (*fit)(HWND page);
  int (*panic_dir_read)(char* buffer, size_t size);
  void (*file_open_or_print)(HWND owner, const char* path, int command);
  void (*error_box_last_error)(int string_id);
};

// Registers host (copied; its null members keep the answers above); null
// restores the answers above. Call on the window thread before the pages are
// made.
void page_host_set(const PageHost* host);

// The calls through the registered host.
uint32_t page_refresh_ms();
void page_fit(HWND page);
int page_panic_dir_read(char* buffer, size_t size);
void page_file_open_or_print(HWND owner, const char* path, int command);
void page_error_box_last_error(int string_id);

}  // namespace vorn
