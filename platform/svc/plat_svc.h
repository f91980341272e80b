// The service control manager: installing, starting, controlling, querying,
// changing and deleting services (the manager's side: OpenSCManager,
// CreateService, OpenService, StartService, ControlService,
// QueryServiceStatus(Ex), ChangeServiceConfig(2), DeleteService), and what a
// service program calls to be one (the service's side:
// StartServiceCtrlDispatcher, RegisterServiceCtrlHandler(Ex),
// SetServiceStatus).
//
// Linux has no such manager, and none runs here: every process of the
// platform root is its own manager, and what a Windows manager keeps in its
// memory lives in files that all of them share.
// - The service database is the registry (plat_registry.h): a service is the
//   key HKLM\SYSTEM\CurrentControlSet\Services\<name> with the values Type,
//   Start, ErrorControl, ImagePath (REG_EXPAND_SZ, taken as it stands: no
//   variable is expanded), DisplayName, ObjectName and, when given,
//   Description, Group, DependOnService and DependOnGroup (REG_MULTI_SZ);
//   DeleteFlag marks one deleted while it ran. The key is complete once Type
//   is written, which is written last. Dependencies are kept and reported,
//   never started. The start type is kept too: nothing starts automatic
//   services when the system starts.
// - A service's status is a record file of its own under
//   <root>/run/vorn/services (layout in plat_svc_record.h), written whole
//   (a new file renamed over the old one) by the starting manager and then by
//   the service itself. It holds the service's process id with the process's
//   start time: a recorded process that has ended, or an id now used by
//   another process, reads as stopped (exit code ERROR_PROCESS_ABORTED).
// - Start: the service's program (its ImagePath, split as a Windows command
//   text by plat_command_split) is started with an argument vector, never a
//   shell, as a double fork and exec, so that it belongs to no caller: in a
//   new session, in the platform root's top folder, with /dev/null as its
//   standard input, output and error and no other descriptor, default signal
//   handling, and an environment of its own (see "Environment"). A service
//   runs under the account that started it (root, for the LocalSystem account
//   every service is installed with, when an administrator starts it as
//   root).
// - Controls reach a running service through its control channel, a Unix
//   socket named in the service's environment, served by its dispatcher. The
//   socket (mode 0666, in the service folder that everyone may enter and only
//   root and the administration group may change) lets any account connect:
//   administrators need not be in the object group, and a mode names one
//   group; the dispatcher decides by the peer's credentials (see "Access").
// - Changes are serialised by one lock file of the service folder; changes
//   of two processes at once each land whole.
//
// Environment of a started service: PATH (a fixed list of the system's
// program folders); the platform's settings as the starter has them
// (VORN_PLATFORM_ROOT, VORN_OBJECT_GROUP, VORN_ADMIN_GROUP,
// VORN_ANSI_CODE_PAGE, SYSTEMID, and those beginning with VORN_WINDOWS_ or
// VORN_DRIVE_); the variables that the setting VORN_SERVICE_PASSENV names
// (blank-, comma- or colon-separated names), from the starter's environment;
// and, for its dispatcher, VORN_SERVICE_NAME, VORN_SERVICE_CONTROL (the
// control channel), VORN_SERVICE_ARGS (the start arguments as one command
// text) and VORN_SERVICE_HANDSHAKE, which the dispatcher takes out of the
// environment before the service's code runs.
//
// Access, as the default security of a Windows service has it for
// administrators and interactive users: root and the administration group
// (VORN_ADMIN_GROUP, plat_access.h) get every right; the system's sessions
// (the object group, plat_caller_is_session) may connect, enumerate, query
// configurations and states, and interrogate; any other account may do the
// same but interrogate (the service database and the status records are
// everyone's to read; interrogating reaches the service's process). A right
// asked for and not granted fails the open with ERROR_ACCESS_DENIED. A
// service's dispatcher applies the same rule to the processes that reach its
// control channel, by their credentials: every control from the service's
// own account, root and the administration group, INTERROGATE alone from a
// session, nothing from any other account (ERROR_ACCESS_DENIED at the
// caller). Controls defined by the service (128 to 255) count as changes.
//
// Time limits: a started program must reach its dispatcher within the
// ServicesPipeTimeout (REG_DWORD, milliseconds, of
// HKLM\SYSTEM\CurrentControlSet\Control; default 30000), or it is ended and
// the start fails with ERROR_SERVICE_REQUEST_TIMEOUT; a control must be
// answered within the same time. Waits on the service database's lock give
// up after kSvcLockWaitMs (ERROR_SERVICE_DATABASE_LOCKED). Wait hints are
// honoured by plat_svc_wait_status up to kSvcWaitHintCapMs.
//
// Without a service control manager (the pre-NT setting, plat_version.h)
// every call here fails with ERROR_CALL_NOT_IMPLEMENTED, as the stubs of
// such a system do. Another machine's manager fails with ERROR_BAD_NETPATH.
//
// Every call reports failure Windows-style: a null handle or false, with the
// thread's last error set (plat_error.h). Calls are safe from several
// threads.
#pragma once

#include <cstdint>
#include <string_view>
#include <string>
#include <vector>

namespace vorn {

struct PlatScHandle;
using SC_HANDLE = PlatScHandle*;  // a handle to the manager or to one service
struct PlatSvcStatusHandle;
using SERVICE_STATUS_HANDLE = PlatSvcStatusHandle*;  // a service's own status handle

// Access rights of a manager handle.
inline constexpr uint32_t SC_MANAGER_CONNECT = 0x0001;
inline constexpr uint32_t SC_MANAGER_CREATE_SERVICE = 0x0002;
inline constexpr uint32_t SC_MANAGER_ENUMERATE_SERVICE = 0x0004;
inline constexpr uint32_t SC_MANAGER_LOCK = 0x0008;
inline constexpr uint32_t SC_MANAGER_QUERY_LOCK_STATUS = 0x0010;
inline constexpr uint32_t SC_MANAGER_MODIFY_BOOT_CONFIG = 0x0020;
inline constexpr uint32_t SC_MANAGER_ALL_ACCESS = 0x000F003F;

// Access rights of a service handle.
inline constexpr uint32_t SERVICE_QUERY_CONFIG = 0x0001;
inline constexpr uint32_t SERVICE_CHANGE_CONFIG = 0x0002;
inline constexpr uint32_t SERVICE_QUERY_STATUS = 0x0004;
inline constexpr uint32_t SERVICE_ENUMERATE_DEPENDENTS = 0x0008;
inline constexpr uint32_t SERVICE_START = 0x0010;
inline constexpr uint32_t SERVICE_STOP = 0x0020;
inline constexpr uint32_t SERVICE_PAUSE_CONTINUE = 0x0040;
inline constexpr uint32_t SERVICE_INTERROGATE = 0x0080;
inline constexpr uint32_t SERVICE_USER_DEFINED_CONTROL = 0x0100;
inline constexpr uint32_t SERVICE_DELETE = 0x00010000;  // DELETE
inline constexpr uint32_t SERVICE_ALL_ACCESS = 0x000F01FF;
// Beside these, the generic rights of runtime/base/security.h (GENERIC_READ
// 0x80000000, GENERIC_WRITE 0x40000000, GENERIC_EXECUTE 0x20000000,
// GENERIC_ALL 0x10000000) map to the rights Windows maps them to, and
// MAXIMUM_ALLOWED (0x02000000) asks for every right the caller may have.

// Service types, start types and error controls.
inline constexpr uint32_t SERVICE_WIN32_OWN_PROCESS = 0x00000010;
inline constexpr uint32_t SERVICE_WIN32_SHARE_PROCESS = 0x00000020;
inline constexpr uint32_t SERVICE_AUTO_START = 2;
inline constexpr uint32_t SERVICE_DEMAND_START = 3;
inline constexpr uint32_t SERVICE_DISABLED = 4;
inline constexpr uint32_t SERVICE_ERROR_IGNORE = 0;
inline constexpr uint32_t SERVICE_ERROR_NORMAL = 1;
inline constexpr uint32_t SERVICE_ERROR_SEVERE = 2;
inline constexpr uint32_t SERVICE_ERROR_CRITICAL = 3;
inline constexpr uint32_t SERVICE_NO_CHANGE = 0xFFFFFFFF;

// States.
inline constexpr uint32_t SERVICE_STOPPED = 1;
inline constexpr uint32_t SERVICE_START_PENDING = 2;
inline constexpr uint32_t SERVICE_STOP_PENDING = 3;
inline constexpr uint32_t SERVICE_RUNNING = 4;
inline constexpr uint32_t SERVICE_CONTINUE_PENDING = 5;
inline constexpr uint32_t SERVICE_PAUSE_PENDING = 6;
inline constexpr uint32_t SERVICE_PAUSED = 7;

// Controls a service accepts, and the controls.
inline constexpr uint32_t SERVICE_ACCEPT_STOP = 0x0001;
inline constexpr uint32_t SERVICE_ACCEPT_PAUSE_CONTINUE = 0x0002;
inline constexpr uint32_t SERVICE_ACCEPT_SHUTDOWN = 0x0004;
inline constexpr uint32_t SERVICE_ACCEPT_PARAMCHANGE = 0x0008;
inline constexpr uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr uint32_t SERVICE_CONTROL_PAUSE = 2;
inline constexpr uint32_t SERVICE_CONTROL_CONTINUE = 3;
inline constexpr uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr uint32_t SERVICE_CONTROL_SHUTDOWN = 5;  // sent by the system only: never by ControlService
inline constexpr uint32_t SERVICE_CONTROL_PARAMCHANGE = 6;
// 128 to 255: controls a service defines for itself.

// Information levels.
inline constexpr uint32_t SC_STATUS_PROCESS_INFO = 0;
inline constexpr uint32_t SERVICE_CONFIG_DESCRIPTION = 1;

// The exit code of a service that stops with a code of its own
// (dwServiceSpecificExitCode) is ERROR_SERVICE_SPECIFIC_ERROR (plat_error.h).

// The account every service runs as.
inline constexpr char kSvcLocalSystem[] = "LocalSystem";

struct SERVICE_STATUS {
  uint32_t dwServiceType;
  uint32_t dwCurrentState;
  uint32_t dwControlsAccepted;
  uint32_t dwWin32ExitCode;
  uint32_t dwServiceSpecificExitCode;
  uint32_t dwCheckPoint;
  uint32_t dwWaitHint;
};

struct SERVICE_STATUS_PROCESS {
  uint32_t dwServiceType;
  uint32_t dwCurrentState;
  uint32_t dwControlsAccepted;
  uint32_t dwWin32ExitCode;
  uint32_t dwServiceSpecificExitCode;
  uint32_t dwCheckPoint;
  uint32_t dwWaitHint;
  uint32_t dwProcessId;     // 0 unless the service's process runs
  uint32_t dwServiceFlags;  // always 0 (no service runs in a system process)
};
static_assert(sizeof(SERVICE_STATUS_PROCESS) == 36, "the record QueryServiceStatusEx fills");

struct SERVICE_DESCRIPTION {
  const char* lpDescription;  // null: no change; "": the description is removed
};

// A service's main function: argv[0] is the service's name, then the start
// arguments. A control handler, plain or with its event and context
// (returns NO_ERROR, or an error that ControlService then reports).
using LPSERVICE_MAIN_FUNCTION = void (*)(uint32_t argc, char** argv);
using LPHANDLER_FUNCTION = void (*)(uint32_t control);
using LPHANDLER_FUNCTION_EX = uint32_t (*)(uint32_t control, uint32_t event_type, void* event_data, void* context);

struct SERVICE_TABLE_ENTRY {
  const char* lpServiceName;
  LPSERVICE_MAIN_FUNCTION lpServiceProc;
};

namespace plat {

// Time limits (see the header comment).
inline constexpr uint32_t kSvcPipeTimeoutDefaultMs = 30000;
inline constexpr uint32_t kSvcLockWaitMs = 30000;
inline constexpr uint32_t kSvcWaitHintCapMs = 60000;

// The longest service name (a registry key's name) and display name, in
// bytes.
inline constexpr size_t kSvcMaxNameBytes = 255;
inline constexpr size_t kSvcMaxDisplayBytes = 256;

// --- the manager's side ------------------------------------------------------

// OpenSCManager: a handle to the manager of machine (null, empty or this
// machine's name: this one; another: ERROR_BAD_NETPATH) and its database
// (null or "ServicesActive", case-blind; another: ERROR_DATABASE_DOES_NOT_EXIST)
// with the rights asked for (ERROR_ACCESS_DENIED when one is not granted).
// Closed with plat_svc_close_handle.
SC_HANDLE plat_svc_open_manager(const char* machine, const char* database, uint32_t access);

// CreateService: installs a service and returns a handle to it with access.
// The manager handle needs SC_MANAGER_CREATE_SERVICE. name: not empty, at
// most kSvcMaxNameBytes, without '\', '/', "..", or bytes below 0x20 (it
// becomes a key and a file name): else ERROR_INVALID_NAME. display: null for
// the name; at most kSvcMaxDisplayBytes. type: SERVICE_WIN32_OWN_PROCESS (with
// 0x100, interactive, accepted and kept); start: SERVICE_AUTO_START,
// SERVICE_DEMAND_START or SERVICE_DISABLED; error_control: 0 to 3; binary_path:
// a command text whose first word is the program; tag_id must be null;
// dependencies: null or names each ending with "\0" and the list with a
// further "\0" (a name beginning with '+' is a load-order group); account:
// null, "LocalSystem" or ".\LocalSystem" (else ERROR_INVALID_SERVICE_ACCOUNT),
// password null or "". Other bad parameters: ERROR_INVALID_PARAMETER.
// ERROR_SERVICE_EXISTS when a service of the name is installed (or another
// key of the name holds other keys); ERROR_SERVICE_MARKED_FOR_DELETE when
// one of the name still runs after its deletion; ERROR_DUPLICATE_SERVICE_NAME
// when the display name is another service's name or display name.
SC_HANDLE plat_svc_create(SC_HANDLE manager, const char* name, const char* display, uint32_t access, uint32_t type,
                          uint32_t start, uint32_t error_control, const char* binary_path, const char* load_order_group,
                          uint32_t* tag_id, const char* dependencies, const char* account, const char* password);

// OpenService: a handle to the installed service name (case-blind) with
// access. ERROR_SERVICE_DOES_NOT_EXIST when there is none (a service that was
// deleted and has stopped is removed here), ERROR_INVALID_NAME for a name
// that cannot be one.
SC_HANDLE plat_svc_open(SC_HANDLE manager, const char* name, uint32_t access);

// CloseServiceHandle. ERROR_INVALID_HANDLE for a handle not open.
bool plat_svc_close_handle(SC_HANDLE h);

// StartService (SERVICE_START): starts the service's program (see the header
// comment) and returns once its dispatcher has taken up its control channel.
// The service's main function gets the service's name and then the argc
// texts of argv (argv may be null when argc is 0). Fails, leaving the
// service stopped, with ERROR_SERVICE_ALREADY_RUNNING, ERROR_SERVICE_DISABLED,
// ERROR_SERVICE_MARKED_FOR_DELETE; with ERROR_FILE_NOT_FOUND,
// ERROR_ACCESS_DENIED or ERROR_BAD_EXE_FORMAT when the program cannot be run
// (the status then keeps that code as its exit code); with
// ERROR_PROCESS_ABORTED when it ends before its dispatcher runs; with
// ERROR_SERVICE_REQUEST_TIMEOUT (the process ended) when its dispatcher does
// not come in time.
bool plat_svc_start(SC_HANDLE h, uint32_t argc, const char* const* argv);

// ControlService: sends control (SERVICE_CONTROL_STOP needs SERVICE_STOP;
// PAUSE, CONTINUE and PARAMCHANGE need SERVICE_PAUSE_CONTINUE; INTERROGATE
// SERVICE_INTERROGATE; 128 to 255 SERVICE_USER_DEFINED_CONTROL; others, and
// SHUTDOWN, fail with ERROR_INVALID_SERVICE_CONTROL) and waits, up to the
// ServicesPipeTimeout, for the service's handler to take it. *status
// receives the service's latest status when the call succeeds or fails with
// ERROR_INVALID_SERVICE_CONTROL (not accepted by the service),
// ERROR_SERVICE_CANNOT_ACCEPT_CTRL (the service is starting, stopping or has
// no handler yet) or ERROR_SERVICE_NOT_ACTIVE (it does not run). Other
// failures: ERROR_SERVICE_REQUEST_TIMEOUT, ERROR_ACCESS_DENIED, or the error
// the service's handler returned.
bool plat_svc_control(SC_HANDLE h, uint32_t control, SERVICE_STATUS* status);

// QueryServiceStatus (SERVICE_QUERY_STATUS): the service's latest status; a
// service whose process no longer runs reads as stopped. Never-started
// services read as stopped with ERROR_SERVICE_NEVER_STARTED.
bool plat_svc_query_status(SC_HANDLE h, SERVICE_STATUS* status);

// QueryServiceStatusEx (SERVICE_QUERY_STATUS): level SC_STATUS_PROCESS_INFO
// only (else ERROR_INVALID_LEVEL); buffer receives a SERVICE_STATUS_PROCESS
// when size is at least 36, else ERROR_INSUFFICIENT_BUFFER; *needed (may be
// null) receives 36 either way.
bool plat_svc_query_status_ex(SC_HANDLE h, uint32_t level, void* buffer, uint32_t size, uint32_t* needed);

// ChangeServiceConfig (SERVICE_CHANGE_CONFIG): SERVICE_NO_CHANGE and null
// leave a setting as it is; the others are checked as plat_svc_create checks
// them, all before any is written, and a refused one changes nothing. The
// settings are written in one change of the database: a caller killed, or a
// write that fails, at any point leaves every setting old or every one new.
// The changes of several processes are made one after another: none is lost.
// ERROR_SERVICE_MARKED_FOR_DELETE for a deleted service.
bool plat_svc_change_config(SC_HANDLE h, uint32_t type, uint32_t start, uint32_t error_control, const char* binary_path,
                            const char* load_order_group, uint32_t* tag_id, const char* dependencies,
                            const char* account, const char* password, const char* display);

// ChangeServiceConfig2 (SERVICE_CHANGE_CONFIG): level
// SERVICE_CONFIG_DESCRIPTION with a SERVICE_DESCRIPTION (a description of at
// most 32767 bytes); other levels fail with ERROR_INVALID_LEVEL.
bool plat_svc_change_config2(SC_HANDLE h, uint32_t level, const void* info);

// DeleteService (SERVICE_DELETE): removes a stopped service at once; a
// running one is marked and goes once it has stopped (the next open or
// create of its name finds it stopped and removes it).
// ERROR_SERVICE_MARKED_FOR_DELETE when it is marked already.
bool plat_svc_delete(SC_HANDLE h);

// A service's configuration, as QueryServiceConfig and QueryServiceConfig2
// give it.
struct PlatSvcConfig {
  uint32_t type = 0;
  uint32_t start_type = 0;
  uint32_t error_control = 0;
  std::string binary_path;
  std::string load_order_group;
  std::vector<std::string> dependencies;  // services, then groups with '+' in front
  std::string account;
  std::string display_name;
  std::string description;
};

// The configuration (SERVICE_QUERY_CONFIG). ERROR_INVALID_DATA when a stored
// value is malformed (the wrong type or size, or too long).
bool plat_svc_query_config(SC_HANDLE h, PlatSvcConfig& out);

// Waits while the service's state is `pending` (a pending state: starting,
// stopping, pausing or continuing) and stores its status once it is not.
// The service's wait hint is honoured: as long as the service advances its
// checkpoint, or leaves the state, within its wait hint (at least a second,
// at most kSvcWaitHintCapMs) of its last progress, the wait goes on; when it
// does not,
// false with ERROR_SERVICE_REQUEST_TIMEOUT. limit_ms bounds the whole wait
// (ERROR_TIMEOUT). A service whose process ends is seen at once. Needs
// SERVICE_QUERY_STATUS.
bool plat_svc_wait_status(SC_HANDLE h, uint32_t pending, uint32_t limit_ms, SERVICE_STATUS_PROCESS* out);

// --- the service's side ------------------------------------------------------

// StartServiceCtrlDispatcher: called by a service program's main thread; runs
// until the service reports SERVICE_STOPPED. It takes up the control channel
// named in the environment, reports SERVICE_START_PENDING, runs the first
// table entry's main function (a process runs one service, whatever its
// entry's name) on a thread of its own with the service's name and start
// arguments, and calls the service's control handler, on this thread, for
// each control admitted by the sender's credentials (see "Access"). Control
// connections are served side by side: each must send its whole request
// within 2 seconds of its connect, and at most 32 are open at once (past
// that, the oldest of the least trusted is closed, and the fact is logged to
// syslog at most once a minute), so no account can hold up another's
// control.
// Fails with ERROR_FAILED_SERVICE_CONTROLLER_CONNECT when the process was not
// started by the manager, ERROR_SERVICE_ALREADY_RUNNING when called twice or
// when another process serves the service's channel, ERROR_INVALID_PARAMETER
// for an empty table, ERROR_SERVICE_NO_THREAD when the thread cannot be made.
// Once the service has stopped, its main function is given a little time
// (kSvcMainReturnMs) to return before this returns true. The dispatcher
// takes its variables out of the environment: call it before other threads
// use the environment. Its wait for controls lasts as long as the service
// runs.
inline constexpr uint32_t kSvcMainReturnMs = 5000;
bool plat_svc_start_dispatcher(const SERVICE_TABLE_ENTRY* table);

// RegisterServiceCtrlHandler(Ex): makes handler the service's control
// handler and returns the service's status handle (valid for the life of the
// process). name is not checked (a process runs one service). Null with
// ERROR_SERVICE_NOT_IN_EXE when no dispatcher runs in this process.
SERVICE_STATUS_HANDLE plat_svc_register_handler(const char* name, LPHANDLER_FUNCTION handler);
SERVICE_STATUS_HANDLE plat_svc_register_handler_ex(const char* name, LPHANDLER_FUNCTION_EX handler, void* context);

// SetServiceStatus: records status as the service's status (written whole to
// its status record). ERROR_INVALID_HANDLE for a handle that is not this
// process's status handle; ERROR_INVALID_DATA for a state outside 1 to 7 or a
// type other than the own-process one. A stopped state ends the dispatcher;
// after it, a stopped state again is taken and changes nothing (a new start
// of the service may own the record by then), any other fails with
// ERROR_INVALID_HANDLE.
bool plat_svc_set_status(SERVICE_STATUS_HANDLE h, const SERVICE_STATUS* status);

// Whether name is one of the platform's settings that a started service
// receives from its starter (see "Environment of a started service").
bool plat_svc_platform_setting(std::string_view name);

}  // namespace plat
}  // namespace vorn
