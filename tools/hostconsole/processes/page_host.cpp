// The pages' host.
#include "tools/hostconsole/processes/page_host.h"

#include <atomic>

#include "platform/ui/ui_window.h"
#include "tools/hostconsole/window/settings.h"

namespace vorn {

// Routes the pages' requests to whichever host is registered, starting with the main window's own
// functions. Each page_ call loads the current table pointer and calls through it; page_host_set
// fills the gaps of a new table before swapping the pointer.
const PageHost kMainPageHost = {refresh_ms, page_fit_tab, panic_dir_read, file_open_or_print, error_box_last_error};

namespace {

// Written on the window thread before the pages exist; the watcher thread
// reads refresh_ms through it.
std::atomic<const PageHost*> g_host{&kMainPageHost};
PageHost g_registered = kMainPageHost;

}  // namespace

void page_host_set(const PageHost* host) {
  if (host == nullptr) {
    g_host.store(&kMainPageHost);
    return;
  }
  PageHost h = *host;
  if (h.refresh_ms == nullptr) h.refresh_ms = kMainPageHost.refresh_ms;
  if (h.fit == nullptr) h.fit = kMainPageHost.fit;
  if (h.panic_dir_read == nullptr) h.panic_dir_read = kMainPageHost.panic_dir_read;
  if (h.file_open_or_print == nullptr) h.file_open_or_print = kMainPageHost.file_open_or_print;
  if (h.error_box_last_error == nullptr) h.error_box_last_error = kMainPageHost.error_box_last_error;
  // The copy is complete before its address is stored, so a thread that loads the new pointer
  // finds every member set. The copy itself is not atomic, which is why registration belongs
  // before the pages and their threads exist.
  g_registered = h;
  g_host.store(&g_registered);
}

uint32_t page_refresh_ms() { return g_host.load()->refresh_ms(); }
void page_fit(HWND page) { g_host.load()->fit(page, plat::plat_get_parent(page)); }
int page_panic_dir_read(char* buffer, size_t size) { return g_host.load()->panic_dir_read(buffer, size); }
void page_file_open_or_print(HWND owner, const char* path, UINT command) {
  g_host.load()->file_open_or_print(owner, path, command);
}
void page_error_box_last_error(int string_id) { g_host.load()->error_box_last_error(string_id); }

}  // namespace vorn
