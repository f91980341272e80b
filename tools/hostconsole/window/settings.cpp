// The console's settings in the registry.
#include "tools/hostconsole/window/settings.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/registry/plat_registry.h"
#include "platform/ui/ui_window.h"
#include "runtime/base/pathcmp.h"
#include "tools/common/registry/reghelp.h"
#include "tools/common/service/service.h"
#include "tools/hostconsole/columns/columns.h"
#include "tools/hostconsole/window/pages.h"

namespace vorn {
namespace {

// Moves the console's state between memory and the registry: window placement, refresh interval
// and column visibility per user, and the event-logging record and panic directory from machine
// keys. Loading fills the shared interval here and the shown flags of the process column table;
// saving writes both back from there, so a save before a load stores the values then in memory.
// The interval is atomic, and relaxed order is enough because no other data is published through
// it.
std::atomic<uint32_t> g_refresh_ms{kRefreshNormal};

// Four 32-bit numbers of at most 11 characters, three spaces and the terminator need 48 bytes, so
// the rectangle's text always fits.
constexpr uint32_t kRectTextSize = 100;

}  // namespace

uint32_t refresh_ms() { return g_refresh_ms.load(std::memory_order_relaxed); }
void refresh_ms_set(uint32_t ms) { g_refresh_ms.store(ms, std::memory_order_relaxed); }

void settings_load(HWND window) {
  HKEY key = nullptr;
  if (plat::plat_reg_open_key_ex(HKEY_CURRENT_USER, kSettingsKeyPath, 0, kRegistryHelperAccess, &key) !=
      ERROR_SUCCESS) {
    return;
  }
  if (window != nullptr) {
    WINDOWPLACEMENT placement{};
    placement.length = sizeof placement;
    // The current placement is read first so that the fields not stored in the registry keep their
    // values when it is set again.
    if (plat::plat_get_window_placement(window, placement)) {
      uint32_t max = 0;
      placement.showCmd = registry_read_dword(key, "Max", &max) == 0 && max != 0 ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
      char rect[kRectTextSize] = "";
      uint32_t size = sizeof rect;
      RECT r{};
      // The string reader reports success as 1, the DWORD reader as 0. Max takes effect only
      // together with a Rect that yields all four numbers; otherwise the window stays as it is.
      if (registry_read_string(key, "Rect", nullptr, rect, &size) == 1 &&
          std::sscanf(rect, "%d %d %d %d", &r.left, &r.top, &r.right, &r.bottom) == 4) {
        placement.rcNormalPosition = r;
        (void)plat::plat_set_window_placement(window, placement);
      }
    }
  }
  uint32_t refresh = kRefreshNormal;
  if (registry_read_dword(key, "Refresh", &refresh) != 0) refresh = kRefreshNormal;
  refresh_ms_set(refresh);
  ProcessColumn* columns = process_columns();
  for (size_t i = 0; i < kProcessColumns; ++i) {
    uint32_t size = 0;
    // Only the value's existence is asked for, with no data buffer: a column whose value holds 1
    // is hidden just like one holding 0.
    columns[i].shown =
        plat::plat_reg_query_value_ex(key, columns[i].title, nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS;
  }
  registry_close_key(key);
}

uint32_t settings_save(HWND window) {
  WINDOWPLACEMENT placement{};
  placement.length = sizeof placement;
  (void)plat::plat_get_window_placement(window, placement);
  HKEY key = nullptr;
  if (registry_create_key(HKEY_CURRENT_USER, kSettingsKeyPath, &key) != 1) return ERROR_ACCESS_DENIED;
  // r keeps the first error while the later writes still run, so one failed value doesn't stop the
  // rest from being saved.
  uint32_t r = registry_set_dword(key, "Max", placement.showCmd == SW_SHOWMAXIMIZED ? 1 : 0);
  char rect[kRectTextSize];
  const RECT& n = placement.rcNormalPosition;
  std::snprintf(rect, sizeof rect, "%d %d %d %d", n.left, n.top, n.right, n.bottom);
  if (const uint32_t e = registry_set_string(key, "Rect", rect); r == 0) r = e;
  if (const uint32_t e = registry_set_dword(key, "Refresh", refresh_ms()); r == 0) r = e;
  const ProcessColumn* columns = process_columns();
  for (size_t i = 0; i < kProcessColumns; ++i) {
    if (!columns[i].shown) {
      if (const uint32_t e = registry_set_dword(key, columns[i].title, 0); r == 0) r = e;
    } else {
      (void)plat::plat_reg_delete_value(key, columns[i].title);
    }
  }
  registry_close_key(key);
  return r;
}

int logging_settings_read(LoggingSettings* record) {
  if (record == nullptr) return 0;
  std::memset(record, 0, sizeof *record);
  HKEY key = nullptr;
  if (plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, kLoggingKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  uint32_t size = sizeof record->log_file;
  // Enabled is read only after LogFile succeeds. If Enabled then fails, the result is 0 but
  // log_file stays filled.
  int ok = registry_read_string(key, "LogFile", nullptr, record->log_file, &size);
  if (ok == 1) {
    uint32_t enabled = 0;
    ok = registry_read_dword(key, "Enabled", &enabled) == 0 ? 1 : 0;
    record->enabled = static_cast<int32_t>(enabled);
  }
  registry_close_key(key);
  return ok;
}

int logging_settings_write(const LoggingSettings* record) {
  if (record == nullptr) return 0;
  HKEY key = nullptr;
  if (registry_create_key(HKEY_LOCAL_MACHINE, kLoggingKeyPath, &key) != 1) return 0;
  const bool file = registry_set_string(key, "LogFile", record->log_file) == 0;
  // Both writes are made before the results are combined, so a failed LogFile doesn't skip
  // Enabled.
  const bool enabled = registry_set_dword(key, "Enabled", static_cast<uint32_t>(record->enabled)) == 0;
  registry_close_key(key);
  return file && enabled ? 1 : 0;
}

int panic_dir_read(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  // Emptied before anything can fail, so each later return of 0 leaves an empty string.
  buffer[0] = '\0';
  HKEY key = nullptr;
  if (plat::plat_reg_open_key_ex(admin_root_key(), kProductKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  char value[kPanicDirSize - 1] = "";
  uint32_t value_size = sizeof value;
  const int ok = registry_read_string(key, "PanicDir", nullptr, value, &value_size);
  registry_close_key(key);
  if (ok != 1) return 0;
  std::string path = value;
  const char* machine = admin_machine_name();
  // A path that already begins with two backslashes names its machine and is left alone.
  if (machine != nullptr && machine[0] != '\0' && path.compare(0, 2, "\\\\") != 0) {
    // A path of the other machine: its administrative share of the drive.
    if (path.size() >= 2 && (path[1] == ':' || path[1] == '$')) {
      // With machine \\SRV, C:\panic becomes \\SRV\C$\panic. The name is prepended as it stands,
      // so it must bring its own leading backslashes.
      path[1] = '$';
      path = std::string(machine) + "\\" + path;
    } else {
      // A path without a drive is taken to lie on C: \panic becomes \\SRV\C$\panic.
      path = std::string(machine) + "\\C$" + path;
    }
  }
  // A result longer than the buffer is cut to size - 1 characters, and 1 is still returned.
  std::snprintf(buffer, size, "%s", path.c_str());
  (void)path_long_name(buffer, size);
  return 1;
}

bool product_key_exists() {
  HKEY key = nullptr;
  // A key that exists but can't be opened for reading also counts as absent.
  if (plat::plat_reg_open_key_ex(admin_root_key(), kProductKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  registry_close_key(key);
  return true;
}

}  // namespace vorn
