// Installing, starting, stopping, removing and watching the configured
// services, on both roads: through the service control manager, and, on a
// system without one, in console mode, where the console writes the
// RunServices value, starts the connection service itself and drives it
// through three named events of the display name:
//   VADMIN_SERVICESTART_<display>  set by the service once it runs
//   VADMIN_SERVICESTOP_<display>   set by the service when it has stopped
//   VADMIN_SERVICEKILL_<display>   set by the console to stop it
//
// What stays true:
// - Every wait has a limit. A start waits up to kServiceStartLimitMs for the
//   service to run (or stop); a stop up to kServiceStopLimitMs for it to
//   stop. In console mode the wait is also on the connection service's
//   process when this process started it, so a process that died ends the
//   wait at once; events a dead process held are gone with it.
// - Results are small integers, 0 for success, as each function says.
// - One console start thread per process (service_start with a window in
//   console mode); service_state and console_service_state forget it once it
//   has ended.
#pragma once

#include <cstdint>

#include "platform/svc/plat_svc.h"
#include "platform/ui/plat_window.h"
#include "tools/common/service/service.h"

namespace vorn {

// The connection service spends up to 40 polls of 500 ms on its child before
// ending it: a start is given that long, a stop twice that.
inline constexpr uint32_t kServiceWaitPolls = 40;
inline constexpr uint32_t kServiceWaitPollMs = 500;
inline constexpr uint32_t kServiceStartLimitMs = kServiceWaitPolls * kServiceWaitPollMs;
inline constexpr uint32_t kServiceStopLimitMs = 2 * kServiceStartLimitMs;
// The interval of the status polls.
inline constexpr uint32_t kServicePollMs = 300;

// The console-mode event names (formats of the display name).
inline constexpr char kServiceStartEventFormat[] = "VADMIN_SERVICESTART_%s";
inline constexpr char kServiceStopEventFormat[] = "VADMIN_SERVICESTOP_%s";
inline constexpr char kServiceKillEventFormat[] = "VADMIN_SERVICEKILL_%s";

// Called with the console's window just before a service is started.
using ServiceStartCallback = void (*)(HWND window);
// Given a service's status (null: it cannot be read), its port and the
// caller's three arguments.
using ServiceStatusCallback = void (*)(const SERVICE_STATUS* status, int32_t port, void* a, void* b, void* c);

// The result of service_install, service_start and service_stop when the
// change is refused to the calling account: the service manager does not
// open with all access, or (console mode) the RunServices value cannot be
// written.
inline constexpr int kServiceRefused = 5;

// 1 when the service is installed: its system service opens (with a service
// control manager), or its RunServices value exists (without one).
int service_installed(ServiceConfig* service);

// Installs and starts a service. With a service control manager: 0 installed
// and running; 1 no provider, no provider program, or (local root) it is not
// a file; 4 another installed service of list uses the same port; 5 the
// manager does not open; 7 the service did not reach the running state
// within kServiceStartLimitMs (or stopped); 8 service_path is not a file
// (local root); 9 the service cannot be created; 10 its Parameters cannot be
// written. In console mode: 0 running; 5 the RunServices value cannot be
// written; 7 ServicePath is missing or the service did not run within the
// limit (or ended first).
int service_install(ServiceConfig* service, ServiceConfig* list, const char* service_path);

// Creates the system service (automatic start, depending on "Tcpip", the
// local system account, service_path as its program, quoted when it holds a
// blank) and sets its description. The handle, or null.
SC_HANDLE service_create(SC_HANDLE manager, ServiceConfig* service, const char* service_path);
// Sets the description "WMR <banner>" (at most 255 characters): 1 or 0.
int service_description_set(SC_HANDLE handle, ServiceConfig* service);
// Creates the Parameters key (default security) and writes Port, BindLocal,
// Path and Command in that order, stopping at the first failure: 1 when all
// four were written.
int service_parameters_write(ServiceConfig* service);
// 1 when the service's port is not 0 and another record of list (another
// display name, exact comparison) with the same port is installed; else 0.
int service_port_in_use(SC_HANDLE manager, ServiceConfig* list, ServiceConfig* service);

// Starts an installed service. With a service control manager: 1 no
// provider, or (local root) its program is not a file; 5 the manager does
// not open; 6 the service does not open; 7 its port is in use or it does not
// start; callback (with window) runs just before the start. Without a window
// it then waits, pumping the thread's messages, until the service runs (0) or
// stops or the limit passes (7); with one it returns 0 at once. In console
// mode: with a window, callback runs and a console start thread runs
// console_service_run (0, or 7 when the thread cannot be made); without one,
// console_service_run runs here (0 when the service runs, else 7).
int service_start(ServiceConfig* service, ServiceConfig* list, HWND window, ServiceStartCallback callback);

// Stops a service and, with remove, removes it. With a service control
// manager: 5 the manager does not open, 6 the service does not open; a
// running (or paused) service is sent the stop and waited for; then the
// service is deleted when asked. 0 when the last step succeeded, else 6. In
// console mode: the kill event is set and the stop event (and the process,
// when this process started it) waited for, within kServiceStopLimitMs; with
// remove the RunServices value is deleted (0, or 6 when it cannot be);
// without, 0 when the service stopped, 6 when the limit passed.
int service_stop(ServiceConfig* service, int remove);

// Sends the stop control and polls every kServicePollMs until the service
// has stopped or kServiceStopLimitMs has passed: 1 when the last query
// succeeded, 0 when the control or a query failed.
int service_stop_wait(SC_HANDLE handle);
// Deletes a service: 1 when deleted (always 1 without a manager).
int service_delete(SC_HANDLE handle);

// Sets the RunServices value of the display name to "<ServicePath>
// <display name>", stored without its terminator: 0, or 5 when ServicePath
// cannot be read or the value cannot be written. runservices_delete: 1 when
// the value was deleted.
int runservices_write(ServiceConfig* service);
int runservices_delete(ServiceConfig* service);

// How console_service_run ended.
enum ConsoleRun : int {
  kConsoleRunStarted = 0,     // the start event was set
  kConsoleRunEnded = 1,       // the connection service's process ended first
  kConsoleRunNotStarted = 2,  // no ServicePath, an unusable name, or no process
  kConsoleRunTimedOut = 3,    // neither within kServiceStartLimitMs
};

// Starts the connection service in console mode ("<ServicePath>" "<display
// name>", only the standard descriptors) after making the start event, and
// waits for that event or the process's end, within kServiceStartLimitMs.
// The process is remembered for the stop and the state of the service.
ConsoleRun console_service_run(ServiceConfig* service);
// Sets the kill event and waits for the stop as service_stop does; always 1.
int console_service_kill(ServiceConfig* service);
// The console-mode road of service_start (its results).
int console_service_start(ServiceConfig* service, HWND window, ServiceStartCallback callback);
// Sets the kill event (when it exists) and waits, within
// kServiceStopLimitMs, for the stop event (when it exists) or the end of the
// process this console started. 1 when the service is known to have
// stopped (the stop event set, the process ended, or nothing of it left), 0
// when the limit passed.
int console_service_stop_wait(ServiceConfig* service);
// The console-mode state of a service into status->dwCurrentState: start
// pending while a console start thread runs (running once the start event is
// set); stopped when neither event exists, or the process this console
// started has ended; running when the start event is set; stopped when the
// stop event is set. Always 1.
int console_service_state(ServiceConfig* service, SERVICE_STATUS* status);

// The state code of a service (ServiceState): 10 for null; 0 when not
// installed; else its system state mapped by service_state_from_system.
ServiceState service_state(ServiceConfig* service);
// Stores service_state in the record and returns it.
ServiceState service_state_update(ServiceConfig* service);
// The code of a system service state: stopped 3, start pending 5, stop
// pending 4, running 2 with a port or 1 without, continue pending 8, pause
// pending 7, paused 6, anything else 10.
ServiceState service_state_from_system(uint32_t state, int32_t port);

// Hands the service's status to callback (see ServiceStatusCallback); with a
// service control manager the process id is stored in the record. 0.
int service_status_report(ServiceConfig* service, ServiceStatusCallback callback, void* a, void* b, void* c);
// The status of a service handle, with its process id (may be null; 0 when
// the extended query is not bound): 1, or 0 when the query fails.
int service_query_status_ex(SC_HANDLE handle, SERVICE_STATUS* status, uint32_t* process_id);
// The state's word into buffer (size bytes): "Not Installed" for null (0);
// else by state "Stopped", "Starting", "Stopping", "Running" (port 0) or
// "Listening", "Restarting", "Pausing", "Unknown" (1).
int service_state_text(const SERVICE_STATUS* status, int32_t port, char* buffer, size_t size);

// Lets window's messages (null: the thread's) run for up to 300 ms.
void message_pump_300ms(HWND window);

}  // namespace vorn
