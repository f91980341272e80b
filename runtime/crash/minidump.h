// Minidumps of a crashing process: where the dump goes and how it is named,
// its content, the diagnostic-server setting, the one-line notice over UDP
// and the upload of the dump by FTP.
//
// Where a dump goes (decided when a frame is entered, not at the crash):
//   a diagnostic-server setting      -> written to the temporary folder, then
//                                       uploaded; kept there when the upload fails
//   else VORN_TEST_CORE is set       -> the current directory
//   else a "Core" registry value     -> that directory (current user first)
//   else                             -> no dump
// A dump file is created 0600 and never replaces a file or follows a link:
// when its name is taken (a dump of the program written in the same
// second), it takes the next free sequence number before its suffix
// ("_2.mdmp" ... "_99.mdmp"). The diagnostics sender likewise never
// replaces a file on the server.
//
// Content: system information, the exception (with the crashing thread's
// registers), every thread of the process (the crashing one first; the
// others held still by the platform's thread stop while their registers and
// the tops of their stacks are copied, then let go), the mapped modules, the
// memory regions registered for dumps, and the user streams (the frame's
// comment, then each registered provider's). The dump
// describes the Linux process it is of, as debuggers read one (see
// mdmp_layout.h): the system information names Linux, the exception's code
// is the signal (0 when there was none) and its first parameter the Windows
// exception code, so that lldb finds the modules' files and unwinds the
// crashing thread through them.
//
// minidump_write and everything it calls are async-signal-safe; the upload
// runs in a separate process (the diagnostics sender) started by fork and exec.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/crash/crash.h"

namespace vorn {

// A user stream entry filled by a provider.
struct MinidumpStream {
  uint32_t type;
  uint32_t size;
  void* buffer;
};
// Fills entry (type, size and buffer, which may be buf) from a buffer of
// buf_size bytes of its own; non-zero when it did. Runs inside the crash
// handler: it must be async-signal-safe.
using MinidumpStreamFn = int (*)(MinidumpStream* entry, void* buf, uint32_t buf_size);

inline constexpr int kMinidumpMaxProviders = 4;
inline constexpr int kMinidumpMaxRegions = 4;
inline constexpr uint32_t kMinidumpProviderBuffer = 4096;
inline constexpr size_t kDiagSettingMax = 511;
inline constexpr uint16_t kDiagNoticePort = 514;
inline constexpr size_t kDiagNoticeMax = 4095;

// Prepares, while the process is sound, everything the writer needs at a
// crash: the dump place and name parts, the diagnostic-server setting (the
// environment's VORN_CORE_FTP is read once and then removed from the
// environment, so that children do not inherit the password). Called by
// crash_frame_push.
void minidump_prepare();

// Writes a minidump for record and context and copies the notice (at most
// kCrashNoticeSize - 1 characters) into notice. Returns 1 when a dump was
// written (uploaded, when a server is set), else 0.
int minidump_write(CrashException* record, CrashContext* context, char* notice, CrashFrame* frame);

// The dump name for module (a path; its file name up to the first '.'),
// into buf (kCrashNoticeSize bytes). Returns its length.
size_t minidump_file_name(const char* module, char* buf);

// The computer name as a dump name carries it: at most 15 characters, each
// outside '!'..DEL and each '\\', '/' and ':' replaced by '_'; into out
// (16 bytes).
void minidump_computer_name(const char* host, char* out);

// Registration tables (a fifth entry is ignored). Call at start-up.
void minidump_add_stream(MinidumpStreamFn provider);
void minidump_add_region(const void* base, size_t size);
void minidump_add_heap(void* heap);

// 1 when the REG_SZ value "Core" of SOFTWARE\Wendmoor\VORN under root (a
// registry root key) was read into buf (at most size - 20 bytes).
int dump_dir_from_registry(const void* root, char* buf, size_t size);

// One thread of the kill dump's table: its identity (as crash_thread_handle
// gives it) and its registers as saved.
struct CrashKillThread {
  uint64_t handle;
  CrashContext context;
};
inline constexpr const char* kCrashKillTitle = "MurderVORN07.12.03.14250";

// Ends the process with exit code 0, first writing a dump (exception code 0,
// title kCrashKillTitle) from the saved registers of the thread that entered
// the first crash frame, when the table holds it.
[[noreturn]] void crash_kill_dump(uint32_t count, CrashKillThread* threads);

// The panic-core switch: 1 when HKEY_LOCAL_MACHINE\SOFTWARE\Wendmoor\VORN
// holds a non-zero REG_DWORD "PanicCore"; the fatal condition titled "PANIC"
// with the text "A panic condition has arisen" is then reported through the
// panic reporter. Otherwise 0.
int panic_core_check();

// The panic reporter (title, text): by default the fatal-error module's
// panic_message. A null fn restores the default.
using PanicReportFn = void (*)(const char* title, const char* text);
void crash_set_panic_report_fn(PanicReportFn fn);

// The longest the crash handler waits for the diagnostics sender, in
// milliseconds (default kDiagUploadLimitMs); a sender still running then is
// killed and the upload counts as failed (the dump stays where it was
// written). Returns the previous limit.
inline constexpr uint32_t kDiagUploadLimitMs = 120000;
uint32_t diag_upload_limit(uint32_t ms);

// The diagnostic-server setting: an override, or VORN_CORE_FTP.
int diag_server_set(const char* text);
void diag_server_clear();
// The override, else the environment's setting; null when none. Valid until
// the next diag_server_set or diag_server_clear.
const char* diag_server_get();

// The setting split at commas: directory, server, user, password (null when
// absent or empty; a fifth field and later are ignored).
struct DiagServer {
  char text[kDiagSettingMax + 1];
  const char* directory;
  const char* server;
  const char* user;
  const char* password;
};
// 0 when there is no setting, else 1.
int diag_server_parse(DiagServer* server);

// Formats "<7> <title> <message>" (at most kDiagNoticeMax characters), sends
// it as one UDP datagram to port 514 of the frame's notice address (or, when
// that is 0, of the setting's server when it is a dotted IPv4 address), and
// copies at most kCrashNoticeSize - 1 characters into out when given.
void diag_notice(CrashFrame* frame, char* out, const char* message, const char* argument);

// A dotted IPv4 address in network byte order; 0 when text is not one.
uint32_t diag_ipv4(const char* text);

}  // namespace vorn
