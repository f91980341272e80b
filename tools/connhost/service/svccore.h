// The connection service's frame: start-up and the registration switch, the
// service under the service manager (dispatcher, main function, control
// handler, status reports), reading the service's configuration, the
// single-process mode (port 0: one session process for the service's life;
// a service with a port runs the listener, listen/session.h) and the console
// mode of systems without a service manager.
//
// States reported: start pending [service_main, service_run,
// run_single_process] -> running [the session's up event] -> stop pending
// [service_ctrl_handler] -> stopped [service_main's end]. The control handler
// (main thread) and the service thread meet only through the stop event and
// the status record, both guarded here.
//
// A service that fails to configure or to start its session reports the
// failure's event and stops with ERROR_SERVICE_SPECIFIC_ERROR, the event's id
// as its service-specific code; in console mode the program then ends with
// kServiceFailedExitCode.
//
// Single-process mode: the session gets only descriptors 0-2 (this process's
// own, which the service manager made /dev/null) and the environment with
// CONNHOSTNAME. Stopping it: its terminate event (signal 15), up to
// kChildWaitPolls waits of kChildWaitPollMs for it to end, then the kill
// signal (which no session event carries, so it fails), then termination;
// after a termination the session's process-status entry is zero-filled
// whole (its size as the segment's header gives it).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kobj/plat_kobj.h"
#include "tools/common/cmdline/cmdline.h"
#include "tools/common/service/service.h"
#include "tools/common/service/svcadmin.h"

namespace vorn {

inline constexpr char kProgramId[] = "ConnHost 07.12.03.14250";
inline constexpr char kProgramName[] = "connhost.exe";
inline constexpr char kServiceEntryName[] = "VORNServer";
inline constexpr char kUpEventFormat[] = "CONNHOST_EVENT_%08X";
// The session program's capability resource (RCDATA).
inline constexpr uint32_t kCapabilityResource = 29765;

inline constexpr uint32_t kStartWaitHintMs = 3000;
inline constexpr uint32_t kChildWaitPolls = kServiceWaitPolls;
inline constexpr uint32_t kChildWaitPollMs = kServiceWaitPollMs;
// The exit code of the program when its service failed (console mode, or a
// dispatcher that cannot start).
inline constexpr int kServiceFailedExitCode = 1;

// Sizes of the values read and of the command line.
inline constexpr uint32_t kPathValueSize = 261;
inline constexpr uint32_t kBannerSize = 256;
inline constexpr uint32_t kConsoleValueSize = 260;
inline constexpr size_t kCommandLineMax = 527;  // the command's bytes plus the path's
inline constexpr size_t kCommandLineSize = kCommandLineMax + 4;  // quotes, blank, terminator

// A kernel-object handle closed at the end of its scope.
struct ObjectGuard {
  plat::PlatObjectHandle h = nullptr;
  explicit ObjectGuard(plat::PlatObjectHandle handle) : h(handle) {}
  ObjectGuard(const ObjectGuard&) = delete;
  ObjectGuard& operator=(const ObjectGuard&) = delete;
  ~ObjectGuard() {
    if (h != nullptr) plat::plat_close_handle(h);
  }
};

// One service's settings, built by service_run.
struct ServiceSettings {
  int32_t socket_as_is;     // capability word 0
  int32_t login_requested;  // capability word 1
  uint32_t auth_child;      // provider's AuthChild, 0 when absent
  uint32_t bind_local;      // BindLocal, 0 when absent
  char path[kPathValueSize];  // the session program (the provider's Path)
  char banner[kBannerSize];   // the provider's ServiceName, empty when absent
  char command_line[kCommandLineSize];
  uint32_t port;  // only the low 16 bits are used
};

// The program: enters the crash frame, takes the session identity, handles a
// registration switch (returns 0 at once, or kServiceFailedExitCode when the
// path could not be recorded), then runs the dispatcher or, on a system
// without a service manager, the console mode. 0, or kServiceFailedExitCode
// when the service could not run.
int service_winmain();

// The registration callback: an install request records this program's path
// as ServicePath of HKEY_LOCAL_MACHINE\SOFTWARE\Wendmoor\HostConsole; an
// uninstall request does nothing. Returns 0, or 1 when the path could not be
// recorded (an administrators' key: the account may not write it, which a
// line on the standard error and an error event say).
uint32_t record_service_path(RegistrationRequest* request, uint32_t argument);

// The service's main function and control handler (see the header comment).
void service_main(uint32_t argc, char** argv);
void service_ctrl_handler(uint32_t control);

// Reports state with exit_code (ERROR_SERVICE_SPECIFIC_ERROR carries the
// failure event as the specific code) and wait_hint; the failure event
// 0xC000271F when the report fails. The report's result.
bool service_set_status(uint32_t state, uint32_t exit_code, uint32_t wait_hint);

// Reads the configuration of the service argv[0] and runs it; 0, or the id
// of the event that stopped it.
uint32_t service_run(uint32_t argc, char** argv);

// Reads the capability resource of settings->path into its two flags.
void capability_read(ServiceSettings* settings);

// The single-process mode; 0 when the session ran, else the failure's event.
uint32_t run_single_process(ServiceSettings* settings);

// Sends signal to child and waits for it to end (process_wait_20s): 1 when
// it ended, 0 when the signal cannot be sent or it still runs.
int signal_child_and_wait(plat::PlatObjectHandle child, int signal);

// Up to kChildWaitPolls waits of kChildWaitPollMs: 1 as soon as the process
// is no longer active, else 0.
int process_wait_20s(plat::PlatObjectHandle process);

// Ends child (exit code exit_code) and zero-fills the process-status entry
// that names it, under the process-status lock. 1 when it was ended; 0 with
// the failure's error number.
int child_terminate_and_clear(plat::PlatObjectHandle child, uint32_t exit_code, uint32_t* error);

// The console mode for the service of display name argv[1]; 0 when its
// session ran, else the failure's event.
uint32_t run_service_console(int argc, char** argv);

// Sets the stop event when it exists.
void service_stop_event_set();
// The stop event while service_run runs (null otherwise).
plat::PlatObjectHandle service_stop_event();

}  // namespace vorn
