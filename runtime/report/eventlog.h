// The event-log writer through which the library's messages, abnormal-end
// notices and crash reports reach the system's event log, the program title
// and name it writes, and the configuration folder.
//
// The event source of every record is the environment variable CONNHOSTNAME
// when it is set and not empty, else the program name given when the crash
// frame was entered (event_log_set_program_name), else "Unknown" (which then
// stays the program name until a frame entry replaces it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/base/release.h"

namespace vorn {

// Flags given to event_log_write: the low byte is the severity (0 and 1
// information, 2 warning, 3 and above error); one category bit.
inline constexpr uint32_t kEvlSeverityMask = 0xFF;
inline constexpr uint32_t kEvlCategory1 = 0x100;
inline constexpr uint32_t kEvlCategory2 = 0x200;
inline constexpr uint32_t kEvlCategory3 = 0x400;  // also the two-string form
// Event identifiers: the three-string form and the category-3 form.
inline constexpr uint32_t kEvlEventId = 0xC0002710;
inline constexpr uint32_t kEvlEventIdCategory3 = 0xC0002733;
// The build text written while no program title is set.
inline constexpr const char* kEvlBuildText = kReleaseVersion;

// Writes one record to the "Application" log. Strings, in order: (1) the
// program's path followed, when the path is shorter than 261 characters and
// the account name is known, by "[user,session-uuid,pid]"; (2) the program
// title or kEvlBuildText (left out in the category-3 form); (3) text.
// Returns 1 when the record was written, 0 when the source could not be
// registered or the record could not be written. Any thread may call it.
int event_log_write(uint32_t flags, const char* text);

// event_log_write with 0x203 (an error of category 2). frame is not used.
int event_log_error(const void* frame, const char* text);

// The crash report's road to the log, which a fault handler takes: the
// record event_log_error would write is prepared, all but its text, while
// the process is sound (event_log_prepare_crash: string 1, the title, the
// source, the account's SID and the log file as they are now; the crash-frame
// entries call it), and event_log_crash_report appends it with the report as
// its text. event_log_crash_report is async-signal-safe: no heap, no lock of
// the process, one write of the record (see plat_eventlog_report_prepared);
// it returns 1 when the record was written, 0 when none was prepared or the
// write failed.
void event_log_prepare_crash();
int event_log_crash_report(const char* text);

// The program title and name written by the event log (process-wide; null
// clears). The crash-frame entries set them; until then the title is none
// and the name is none (becoming "Unknown" at the first write).
void event_log_set_title(const char* title);
void event_log_set_program_name(const char* name);
std::string event_log_title();
std::string event_log_program_name();

// Where the session identity written to the log and the message queue comes
// from: a function giving the 16 bytes of a session UUID. The default (and
// null) is the process's session identity, session_uuid().
using SessionUuidFn = const uint8_t* (*)();
void event_log_set_session_uuid_fn(SessionUuidFn fn);
const uint8_t* event_log_session_uuid();

// The configuration folder: the common application-data folder followed by
// "\WDM\VORN", into buf. Returns its length, or 0 when the special folder is
// not known or its length plus 9 reaches size.
size_t config_folder(char* buf, size_t size);

}  // namespace vorn
