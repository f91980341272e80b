// The pages' host and its answers without a main window.
#include "tools/hostconsole/processes/page_host.h"

#include <atomic>
#include <string>

#include "platform/plat_error.h"
#include "platform/plat_msgformat.h"
#include "platform/ui/ui_dialog.h"
#include "tools/hostconsole/about/help.h"
#include "tools/hostconsole/strings/strings.h"

namespace vorn {
namespace {

constexpr uint32_t kDefaultRefreshMs = 10000;
constexpr int kStrErrorFormat = 226;
constexpr int kStrUnknownError = 225;
constexpr int kStrCaption = 217;
constexpr size_t kErrorTextMax = 1024;

uint32_t default_refresh_ms() { return kDefaultRefreshMs; }
void default_fit(HWND) {}
int default_panic_dir_read(char* buffer, size_t size) {
  if (buffer != nullptr && size != 0) buffer[0] = '\0';
  return 0;
}
void default_file_open_or_print(HWND, const char* path, int command) {
  if (command == kCmdFileOpen) (void)shell_open(path);
}
void default_error_box_last_error(int string_id) {
  const uint32_t error = plat::plat_last_error();
  const char* system = plat::plat_error_message(error);
  if (system == nullptr) system = string_get(kStrUnknownError);
  const char* what = string_get(string_id);
  const plat::MsgArg args[] = {plat::MsgArg::of_text(what != nullptr ? what : ""), plat::MsgArg::of_number(error),
                               plat::MsgArg::of_text(system != nullptr ? system : "")};
  std::string text;
  if (!plat::plat_msg_format(string_get(kStrErrorFormat), args, kErrorTextMax, text)) text = what != nullptr ? what : "";
  (void)plat::plat_message_box(nullptr, text.c_str(), string_get(kStrCaption), MB_OK);
}

constexpr PageHost kDefaults = {default_refresh_ms, default_fit, default_panic_dir_read, default_file_open_or_print,
                                default_error_box_last_error};

// Written on the window thread before the pages exist; the watcher thread
// reads refresh_ms through it.
std::atomic<const PageHost*> g_host{&kDefaults};
PageHost g_registered = kDefaults;

}  // namespace

void page_host_set(const PageHost* host) {
  if (host == nullptr) {
    g_host.store(&kDefaults);
    return;
  }
  PageHost h = *host;
  if (h.refresh_ms == nullptr) h.refresh_ms = kDefaults.refresh_ms;
  if (h.fit == nullptr) h.fit = kDefaults.fit;
  if (h.panic_dir_read == nullptr) h.panic_dir_read = kDefaults.panic_dir_read;
  if (h.file_open_or_print == nullptr) h.file_open_or_print = kDefaults.file_open_or_print;
  if (h.error_box_last_error == nullptr) h.error_box_last_error = kDefaults.error_box_last_error;
  g_registered = h;
  g_host.store(&g_registered);
}

uint32_t page_refresh_ms() { return g_host.load()->refresh_ms(); }
void page_fit(HWND page) { g_host.load()->fit(page); }
int page_panic_dir_read(char* buffer, size_t size) { return g_host.load()->panic_dir_read(buffer, size); }
void page_file_open_or_print(HWND owner, const char* path, int command) {
  g_host.load()->file_open_or_print(owner, path, command);
}
void page_error_box_last_error(int string_id) { g_host.load()->error_box_last_error(string_id); }

}  // namespace vorn
