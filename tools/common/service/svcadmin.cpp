// Installing, starting, stopping and watching services through the service
// control manager (see svcadmin.h); the console mode is in svcconsole.cpp.

#include "tools/common/service/svcadmin.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/base/plat_sys.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_window.h"
#include "runtime/base/security.h"
#include "runtime/base/text.h"
#include "runtime/files/fileutil.h"
#include "tools/common/registry/reghelp.h"

namespace vorn {
namespace {

using Clock = std::chrono::steady_clock;

// A service-manager handle closed when it goes.
struct Sc {
  SC_HANDLE h = nullptr;
  // Takes ownership of the handle. A failed open arrives as null, which the bool operator reports
  // and the destructor passes over.
  explicit Sc(SC_HANDLE handle) : h(handle) {}
  ~Sc() {
    if (h != nullptr) plat::plat_svc_close_handle(h);
  }
  // A copy would close the same handle a second time.
  Sc(const Sc&) = delete;
  Sc& operator=(const Sc&) = delete;
  explicit operator bool() const { return h != nullptr; }
};

// A null machine name means this machine. Callers ask for all access when they change services and
// only for enumerate rights when they read a state.
SC_HANDLE open_manager(uint32_t access) { return plat::plat_svc_open_manager(admin_machine_name(), nullptr, access); }

bool is_file(const char* path) {
  // type is looked at only after path_type has succeeded, so a missing file and a directory both
  // give false.
  int type = -1;
  return path != nullptr && path[0] != '\0' && path_type(path, &type) != 0 && type == kFileTypeRegular;
}

// Whether the provider has a program, and (local root) it is a file.
bool provider_program_ok(const ServiceConfig* service) {
  const ServiceProvider* provider = service->provider;
  if (provider == nullptr || provider->path == nullptr || provider->path[0] == '\0') return false;
  // When the administered root belongs to another machine, the path names a file there and cannot
  // be looked up here, so a non-empty path is enough.
  return !admin_root_is_local() || is_file(provider->path);
}

// Polls the service every kServicePollMs (running pump between polls, when
// given) until its state is neither start pending nor, with stopping, stop
// pending, or limit_ms has passed. The last state read, or 0 when a query
// failed.
uint32_t poll_until_settled(SC_HANDLE h, bool stopping, uint32_t limit_ms, bool pump) {
  // The steady clock keeps the limit unaffected by changes to the system time.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(limit_ms);
  for (;;) {
    SERVICE_STATUS status{};
    if (!plat::plat_svc_query_status(h, &status)) return 0;
    const uint32_t state = status.dwCurrentState;
    // A start also settles on SERVICE_STOPPED: a service that gave up while starting ends the wait
    // early. That is why callers compare the result with SERVICE_RUNNING instead of testing for
    // nonzero.
    if (stopping ? state == SERVICE_STOPPED : (state == SERVICE_RUNNING || state == SERVICE_STOPPED)) return state;
    // The limit is tested after the query, so at least one query is made, and the state returned
    // here may still be a pending one.
    if (Clock::now() >= deadline) return state;
    if (pump) {
      // Takes the place of the sleep and lasts about as long, but keeps the thread's windows
      // answering during a long start.
      message_pump_300ms(nullptr);
    } else {
      plat::plat_sleep_ms(kServicePollMs);
    }
  }
}

}  // namespace

int service_installed(ServiceConfig* service) {
  if (service == nullptr) return 0;
  if (!service_manager_present()) {
    HKEY key = nullptr;
    if (plat::plat_reg_open_key_ex(admin_root_key(), kRunServicesKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS)
      return 0;
    uint32_t size = 0;
    // With no data buffer the query only tests whether the value exists. RunServices values are
    // named by the display name, system services by the service name.
    const bool present = plat::plat_reg_query_value_ex(key, service->display_name, nullptr, nullptr, nullptr, &size) ==
                         ERROR_SUCCESS;
    plat::plat_reg_close_key(key);
    return present ? 1 : 0;
  }
  // All access is asked for, so 0 also covers an account without those rights. service_state opens
  // with query rights only and can tell a missing service from an unreadable one.
  Sc manager(open_manager(SC_MANAGER_ALL_ACCESS));
  if (!manager) return 0;
  Sc svc(plat::plat_svc_open(manager.h, service->service_name, SERVICE_ALL_ACCESS));
  return svc ? 1 : 0;
}

int service_install(ServiceConfig* service, ServiceConfig* list, const char* service_path) {
  if (!service_manager_present()) {
    if (runservices_write(service) != 0) return 5;
    char path[kServicePathSize];
    uint32_t size = sizeof path;
    if (service_path_read(path, &size) == 0) return 7;
    return console_service_run(service) == kConsoleRunStarted ? 0 : 7;
  }
  // The checks from here to the port test come before anything is created, so results 1, 8, 5 and
  // 4 leave the system unchanged.
  if (!provider_program_ok(service)) return 1;
  if (admin_root_is_local() && !is_file(service_path)) return 8;
  Sc manager(open_manager(SC_MANAGER_ALL_ACCESS));
  if (!manager) return kServiceRefused;
  if (service->port != 0 && list != nullptr && service_port_in_use(manager.h, list, service) != 0) return 4;
  Sc svc(service_create(manager.h, service, service_path));
  if (!svc) return 9;
  // The parameters must be in the registry before the start, because the connection service reads
  // its port and command from there. On failure here, or of the start below, the created service
  // stays registered.
  if (service_parameters_write(service) == 0) return 10;
  if (!plat::plat_svc_start(svc.h, 0, nullptr)) return 7;
  // An accepted start request does not mean the service runs, so its state is polled for up to 40
  // * 500 = 20000 ms. Messages are not pumped during this wait.
  return poll_until_settled(svc.h, false, kServiceStartLimitMs, false) == SERVICE_RUNNING ? 0 : 7;
}

SC_HANDLE service_create(SC_HANDLE manager, ServiceConfig* service, const char* service_path) {
  if (service_path == nullptr) return nullptr;
  // A program path with a blank is quoted: unquoted, its first word would be
  // taken for the program.
  std::string binary = service_path;
  // A path that already begins with a quote is left alone. An empty path holds no blank, so
  // front() is never reached on an empty string.
  if (binary.find(' ') != std::string::npos && binary.front() != '"') binary = "\"" + binary + "\"";
  // The service manager expects a list of names ended by an empty one. The written \0 and the
  // literal's own terminator supply both zeros: 5 + 1 + 1 = 7 bytes.
  static constexpr char kDependencies[] = "Tcpip\0";
  // The null account name selects the local system account. The returned handle carries all access
  // because service_install starts and polls the service through it.
  SC_HANDLE h = plat::plat_svc_create(manager, service->service_name, service->display_name,
                                      GENERIC_EXECUTE | SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, binary.c_str(), nullptr, nullptr,
                                      kDependencies, nullptr, nullptr);
  // The result is ignored: a service without its description still counts as created.
  if (h != nullptr) service_description_set(h, service);
  return h;
}

int service_description_set(SC_HANDLE handle, ServiceConfig* service) {
  char text[256];
  const ServiceProvider* provider = service->provider;
  snprintf_bounded(text, sizeof text, "WMR %s",
                   provider != nullptr && provider->banner_name != nullptr ? provider->banner_name : "");
  SERVICE_DESCRIPTION description{text};
  return plat::plat_svc_change_config2(handle, SERVICE_CONFIG_DESCRIPTION, &description) ? 1 : 0;
}

int service_parameters_write(ServiceConfig* service) {
  // The service name is tested separately because it is a field of its own in the record. An empty
  // one would leave the key path without its service component.
  if (service_display_name_usable(service->display_name) == 0 || service->service_name[0] == '\0') return 0;
  char path[kParametersKeyPathSize];
  const int n = std::snprintf(path, sizeof path, kParametersKeyFormat, service->service_name);
  if (n < 0 || static_cast<size_t>(n) >= sizeof path) return 0;  // cut, it would name another key
  // Default security: the key names the program the service runs, and stays
  // the administrators' to change.
  HKEY key = nullptr;
  if (registry_create_key(admin_root_key(), path, &key) == 0) return 0;
  // The chain stops at the first failure and values already written stay. The key is closed below
  // on either outcome.
  const bool ok = registry_set_dword(key, "Port", static_cast<uint32_t>(service->port)) == ERROR_SUCCESS &&
                  registry_set_dword(key, "BindLocal", static_cast<uint32_t>(service->bind_local)) == ERROR_SUCCESS &&
                  registry_set_string(key, "Path", service->provider_key) == ERROR_SUCCESS &&
                  registry_set_string(key, "Command", service->command != nullptr ? service->command : "") ==
                      ERROR_SUCCESS;
  registry_close_key(key);
  return ok ? 1 : 0;
}

int service_port_in_use(SC_HANDLE manager, ServiceConfig* list, ServiceConfig* service) {
  if (service->port == 0) return 0;
  for (ServiceConfig* other = list; other != nullptr; other = other->next) {
    // The service's own record is recognised by display name, not by address, so service need not
    // be a node of list.
    if (std::strcmp(other->display_name, service->display_name) == 0 || other->port != service->port) continue;
    // Being able to open the service is the test for installed; its state does not matter. With
    // two records on port 5000, a stopped but installed one is a conflict, while one that is only
    // configured is not.
    Sc svc(plat::plat_svc_open(manager, other->service_name, SERVICE_QUERY_STATUS));
    if (svc) return 1;
  }
  return 0;
}

int service_start(ServiceConfig* service, ServiceConfig* list, HWND window, ServiceStartCallback callback) {
  if (!service_manager_present()) return console_service_start(service, window, callback);
  if (!provider_program_ok(service)) return 1;
  Sc manager(open_manager(SC_MANAGER_ALL_ACCESS));
  if (!manager) return kServiceRefused;
  Sc svc(plat::plat_svc_open(manager.h, service->service_name, SERVICE_ALL_ACCESS));
  if (!svc) return 6;
  if (service_port_in_use(manager.h, list, service) != 0) return 7;
  if (callback != nullptr && window != nullptr) callback(window);
  if (!plat::plat_svc_start(svc.h, 0, nullptr)) return 7;
  // With a window the caller is not held up: 0 means only that the start was accepted, and the
  // later state has to be read with service_state or service_status_report.
  if (window != nullptr) return 0;
  return poll_until_settled(svc.h, false, kServiceStartLimitMs, true) == SERVICE_RUNNING ? 0 : 7;
}

int service_stop(ServiceConfig* service, int remove) {
  if (!service_manager_present()) {
    // With remove, the outcome of the stop does not affect the result; only the deletion of the
    // RunServices value does.
    const int stopped = console_service_stop_wait(service);
    if (remove == 0) return stopped != 0 ? 0 : 6;
    return runservices_delete(service) != 0 ? 0 : 6;
  }
  Sc manager(open_manager(SC_MANAGER_ALL_ACCESS));
  if (!manager) return kServiceRefused;
  Sc svc(plat::plat_svc_open(manager.h, service->service_name, SERVICE_ALL_ACCESS));
  if (!svc) return 6;
  // Stays false when no step succeeds, so stopping a service that is neither running nor paused
  // gives 6 unless remove is set.
  bool last = false;
  SERVICE_STATUS status{};
  if (plat::plat_svc_query_status(svc.h, &status) &&
      (status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_PAUSED)) {
    // service_stop_wait also returns 1 when the limit passed with the service still stopping, so
    // the state is read again and must be SERVICE_STOPPED.
    last = service_stop_wait(svc.h) != 0 && plat::plat_svc_query_status(svc.h, &status) &&
           status.dwCurrentState == SERVICE_STOPPED;
  }
  // Runs even when the stop failed, and replaces its result. The system only marks a service that
  // is still running for deletion, and drops it once it has stopped and its handles are closed.
  if (remove != 0) last = plat::plat_svc_delete(svc.h);
  return last ? 0 : 6;
}

int service_stop_wait(SC_HANDLE handle) {
  SERVICE_STATUS status{};
  if (!plat::plat_svc_control(handle, SERVICE_CONTROL_STOP, &status)) return 0;
  // Any nonzero state counts, including stop pending after the 40000 ms limit; callers that need a
  // finished stop must check the state themselves.
  return poll_until_settled(handle, true, kServiceStopLimitMs, false) != 0 ? 1 : 0;
}

int service_delete(SC_HANDLE handle) {
  if (!service_manager_present()) return 1;
  return plat::plat_svc_delete(handle) ? 1 : 0;
}

ServiceState service_state_from_system(uint32_t state, int32_t port) {
  switch (state) {
    case SERVICE_STOPPED:
      return kServiceStopped;
    case SERVICE_START_PENDING:
      return kServiceStarting;
    case SERVICE_STOP_PENDING:
      return kServiceStopping;
    case SERVICE_RUNNING:
      return port != 0 ? kServiceListening : kServiceRunning;
    case SERVICE_CONTINUE_PENDING:
      return kServiceContinuing;
    case SERVICE_PAUSE_PENDING:
      return kServicePausing;
    case SERVICE_PAUSED:
      return kServicePaused;
    default:
      return kServiceUnknown;
  }
}

ServiceState service_state(ServiceConfig* service) {
  if (service == nullptr) return kServiceUnknown;
  SERVICE_STATUS status{};
  if (!service_manager_present()) {
    if (service_installed(service) == 0) return kServiceNotInstalled;
    console_service_state(service, &status);
    return service_state_from_system(status.dwCurrentState, service->port);
  }
  // Reading a state needs no more than the rights to query it.
  Sc manager(open_manager(SC_MANAGER_ENUMERATE_SERVICE));
  if (!manager) return kServiceUnknown;
  Sc svc(plat::plat_svc_open(manager.h, service->service_name, SERVICE_QUERY_STATUS));
  // The error code is read before the Sc destructors run, since closing a handle could replace it.
  // Any other error, such as denied access, says nothing about whether the service exists.
  if (!svc) return plat::plat_last_error() == ERROR_SERVICE_DOES_NOT_EXIST ? kServiceNotInstalled : kServiceUnknown;
  if (!plat::plat_svc_query_status(svc.h, &status)) return kServiceUnknown;
  return service_state_from_system(status.dwCurrentState, service->port);
}

ServiceState service_state_update(ServiceConfig* service) {
  const ServiceState state = service_state(service);
  if (service != nullptr) service->state = state;
  return state;
}

int service_status_report(ServiceConfig* service, ServiceStatusCallback callback, void* a, void* b, void* c) {
  if (!service_manager_present()) {
    SERVICE_STATUS status{};
    if (service_installed(service) != 0) console_service_state(service, &status);
    callback(&status, service->port, a, b, c);
    return 0;
  }
  Sc manager(open_manager(SC_MANAGER_ENUMERATE_SERVICE));
  // A manager that did not open yields a null service handle, so both failures reach the callback
  // as a null status, which service_state_text words as "Not Installed".
  Sc svc(manager ? plat::plat_svc_open(manager.h, service->service_name, SERVICE_QUERY_STATUS) : nullptr);
  SERVICE_STATUS status{};
  if (svc && service_query_status_ex(svc.h, &status, &service->process_id) != 0) {
    // The status is a local variable: the callback may use the pointer only during the call.
    callback(&status, service->port, a, b, c);
  } else {
    callback(nullptr, service->port, a, b, c);
  }
  return 0;
}

int service_query_status_ex(SC_HANDLE handle, SERVICE_STATUS* status, uint32_t* process_id) {
  // Without the extended query the process id cannot be had and is reported as 0; the plain query
  // still supplies the state.
  if (!advapi_bound()) {
    if (process_id != nullptr) *process_id = 0;
    return plat::plat_svc_query_status(handle, status) ? 1 : 0;
  }
  SERVICE_STATUS_PROCESS full{};
  uint32_t needed = 0;
  if (!plat::plat_svc_query_status_ex(handle, SC_STATUS_PROCESS_INFO, &full, sizeof full, &needed)) return 0;
  *status = SERVICE_STATUS{full.dwServiceType,   full.dwCurrentState,           full.dwControlsAccepted,
                           full.dwWin32ExitCode, full.dwServiceSpecificExitCode, full.dwCheckPoint,
                           full.dwWaitHint};
  if (process_id != nullptr) *process_id = full.dwProcessId;
  return 1;
}

int service_state_text(const SERVICE_STATUS* status, int32_t port, char* buffer, size_t size) {
  if (status == nullptr) {
    strlcpy_len(buffer, size, "Not Installed");
    return 0;
  }
  const char* text = "Unknown";
  switch (status->dwCurrentState) {
    case SERVICE_STOPPED:
      text = "Stopped";
      break;
    case SERVICE_START_PENDING:
      text = "Starting";
      break;
    case SERVICE_STOP_PENDING:
      text = "Stopping";
      break;
    case SERVICE_RUNNING:
      text = port == 0 ? "Running" : "Listening";
      break;
    case SERVICE_CONTINUE_PENDING:
      text = "Restarting";
      break;
    case SERVICE_PAUSE_PENDING:
      text = "Pausing";
      break;
    default:
      break;
  }
  strlcpy_len(buffer, size, text);
  return 1;
}

void message_pump_300ms(HWND window) {
  if (window != nullptr) plat::plat_update_window(window);
  // Nothing sets this event; it only gives the wait an object to hold. If it cannot be made, count
  // is 0 and the wait is on messages alone.
  plat::PlatObjectHandle never = plat::plat_event_create(nullptr, true, false, false);
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(kServicePollMs);
  for (;;) {
    // The remainder is worked out anew on each pass, so messages do not lengthen the pause: after
    // 120 ms of handling them, the next wait is at most 180 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    const uint32_t count = never != nullptr ? 1 : 0;
    const uint32_t r =
        plat::plat_msg_wait_multiple(count, &never, false, static_cast<uint32_t>(left), QS_ALLINPUT);
    // WAIT_OBJECT_0 + count means that input arrived; a timeout ends the loop. After a failed wait
    // the rest is slept through, so that poll_until_settled does not query in a tight loop.
    if (r != WAIT_OBJECT_0 + count) {
      if (r == WAIT_FAILED) plat::plat_sleep_ms(static_cast<uint64_t>(left));
      break;
    }
    MSG msg{};
    // The queue is emptied before waiting again, because the wait wakes for new input and not for
    // messages it has already reported.
    while (plat::plat_peek_message(msg, window, 0, 0, PM_REMOVE)) {
      plat::plat_translate_message(msg);
      plat::plat_dispatch_message(msg);
    }
  }
  if (never != nullptr) plat::plat_close_handle(never);
}

}  // namespace vorn
