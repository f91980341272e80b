// The connection service's events: each is a message of the console's
// event-message table (read from the console's program file), formatted with
// the service's name as insertion %1 and written through the library's
// message printer, which reports it to the event log under the source
// CONNHOSTNAME (the service's name).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

namespace vorn {

// Message ids of the events this program reports.
inline constexpr uint32_t kEvtSetsockoptFailed = 0xC0002716;    // Windows-socket error
inline constexpr uint32_t kEvtSocketFailed = 0xC0002717;        // Windows error
inline constexpr uint32_t kEvtBindFailed = 0xC0002718;          // Windows-socket error
inline constexpr uint32_t kEvtListenFailed = 0xC0002719;        // Windows-socket error
inline constexpr uint32_t kEvtWinsockFailed = 0xC000271B;       // none
inline constexpr uint32_t kEvtAcceptFailed = 0xC000271D;        // Windows-socket error
inline constexpr uint32_t kEvtListening = 0x40002734;           // port
inline constexpr uint32_t kEvtSetStatusFailed = 0xC000271F;      // Windows error
inline constexpr uint32_t kEvtCreateProcessFailed = 0xC0002720;  // path, command line, Windows error
inline constexpr uint32_t kEvtParametersOpen = 0xC0002725;       // key path, Windows error
inline constexpr uint32_t kEvtParametersValues = 0xC0002726;     // key path, Windows error
inline constexpr uint32_t kEvtProviderOpen = 0xC0002727;         // the Path value, Windows error
inline constexpr uint32_t kEvtProviderValue = 0xC0002728;        // value name, provider key, Windows error
inline constexpr uint32_t kEvtInformManager = 0xC0002729;        // Windows error
inline constexpr uint32_t kEvtStartPendingFailed = 0xC000272A;   // Windows error
inline constexpr uint32_t kEvtDispatcherFailed = 0xC000272B;     // Windows error
inline constexpr uint32_t kEvtHandlerFailed = 0xC000272C;        // Windows error
inline constexpr uint32_t kEvtProcessStarted = 0x4000272E;       // none
inline constexpr uint32_t kEvtTerminateFailed = 0xC000272F;      // error number
inline constexpr uint32_t kEvtProcessEnded = 0x80002732;         // command line, exit code

// Levels of the message printer.
inline constexpr int kEvtInformation = 0;
inline constexpr int kEvtWarning = 2;
inline constexpr int kEvtError = 3;

// One insertion after the service's name: a text, a Windows error (written
// by error_text) or a number ("%d").
struct EventInsert {
  enum Kind : int { kText = 3, kError = 2, kNumber = 1 };
  Kind kind;
  const char* text;  // kText
  uint32_t value;    // kError, kNumber
  static EventInsert of_text(const char* t) { return {kText, t, 0}; }
  static EventInsert of_error(uint32_t e) { return {kError, nullptr, e}; }
  static EventInsert of_number(uint32_t n) { return {kNumber, nullptr, n}; }
};

// The most insertions after the name.
inline constexpr size_t kEventInsertsMax = 4;
// The formatted message's buffer.
inline constexpr size_t kEventTextSize = 512;
// error_text's longest system text.
inline constexpr size_t kErrorTextMax = 242;

// The service's name (insertion %1; "Unknown" until set) and whether the
// program runs in console mode (only errors are then reported). Set on the
// service's thread before other threads report.
const char* service_name();
void service_name_set(const char* name);
bool service_console_mode();
void service_console_mode_set(bool on);

// Formats event message_id of the console's message table with the service's
// name and inserts (at most kEventInsertsMax) and prints it at level. The
// message file is the console's Path (SOFTWARE\Wendmoor\HostConsole), else
// "hostconsole" beside this program; when it or the message cannot be read,
// nothing is printed. Returns 1 when a text was printed, else 0.
int report_service_event(uint32_t message_id, int level, std::initializer_list<EventInsert> inserts);

// The text of Windows error code into buffer (size bytes): its system text
// without a final line break and " (0x%x)" of the code, or "%d" of the code
// when the system has no text or it is longer than kErrorTextMax.
void error_text(uint32_t code, char* buffer, size_t size);

}  // namespace vorn
