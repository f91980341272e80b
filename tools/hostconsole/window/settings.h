// The console's settings in the registry: the main window's per-user
// settings, the event-logging settings of a system without a service
// manager, and the panic directory.
//
// Per-user settings, HKEY_CURRENT_USER SOFTWARE\Wendmoor\HostConsole\Settings:
//   Max      REG_DWORD  1 when the window was maximised at close
//   Rect     REG_SZ     its normal rectangle, "%d %d %d %d" (left top right bottom)
//   Refresh  REG_DWORD  the refresh interval (ms); 10000 when missing
//   <title>  REG_DWORD  0 for each hidden process column, named by its title
// Event logging, HKEY_LOCAL_MACHINE SOFTWARE\Wendmoor\EventLogging:
//   LogFile  REG_SZ     the log file (at most 260 characters)
//   Enabled  REG_DWORD
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ui/ui_types.h"

namespace vorn {

inline constexpr char kSettingsKeyPath[] = "SOFTWARE\\Wendmoor\\HostConsole\\Settings";
inline constexpr char kLoggingKeyPath[] = "SOFTWARE\\Wendmoor\\EventLogging";
inline constexpr char kProductKeyPath[] = "SOFTWARE\\Wendmoor\\VORN";
inline constexpr size_t kLogFileSize = 261;
inline constexpr size_t kPanicDirSize = 261;

inline constexpr uint32_t kRefreshHigh = 1000;
inline constexpr uint32_t kRefreshNormal = 10000;
inline constexpr uint32_t kRefreshLow = 60000;

struct LoggingSettings {
  int32_t enabled;
  char log_file[kLogFileSize];
};

// The refresh interval the pages use (see window/pages.h for the reader).
void refresh_ms_set(uint32_t ms);

// Reads the per-user settings: with a window, its placement (Max and Rect);
// always the refresh interval (10000 when missing) and which process columns
// are shown (a column is hidden exactly when a value of its title exists).
// Nothing changes when the key does not open.
void settings_load(HWND window);
// Writes them: Max and Rect from the window's placement, Refresh, 0 for each
// hidden column and no value for each shown one. The registry's result (0).
uint32_t settings_save(HWND window);

// 1 when LogFile and Enabled were both read (record cleared first).
int logging_settings_read(LoggingSettings* record);
// 1 when both were written (the key made when missing).
int logging_settings_write(const LoggingSettings* record);

// The PanicDir value of the product key under the administered root into
// buffer (size bytes), turned into a path on the administered machine when
// that is another one, in its long form: 1, or 0 with an empty buffer when
// it is missing or not REG_SZ.
int panic_dir_read(char* buffer, size_t size);

// Whether the product key opens under the administered root.
bool product_key_exists();

}  // namespace vorn
