// What the console's pages take from the main window that hosts them: the
// update speed, the fitting of a page into its tab, the panic directory, the
// opening of a file, and the system-error box. Unless another host is set,
// the pages use the main window's own (window/pages.h, window/settings.h,
// window/viewers.h); the main window sets them with page_host_set before it
// makes a page, and a test may set its own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ui/ui_types.h"
#include "tools/hostconsole/window/pages.h"
#include "tools/hostconsole/window/viewers.h"

namespace vorn {

struct PageHost {
  uint32_t (*refresh_ms)();
  void (*fit)(HWND page, HWND main);
  int (*panic_dir_read)(char* buffer, size_t size);
  void (*file_open_or_print)(HWND owner, const char* path, UINT command);
  void (*error_box_last_error)(int string_id);
};

// The main window's own answers.
extern const PageHost kMainPageHost;

// Registers host (copied; its null members keep the main window's own); null
// restores the main window's own. Call on the window thread before the pages
// are made.
void page_host_set(const PageHost* host);

// The calls through the registered host; page_fit fits a page into the
// window it is a child of.
uint32_t page_refresh_ms();
void page_fit(HWND page);
int page_panic_dir_read(char* buffer, size_t size);
void page_file_open_or_print(HWND owner, const char* path, UINT command);
void page_error_box_last_error(int string_id);

}  // namespace vorn
