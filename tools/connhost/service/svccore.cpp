// Start-up, the service under the service manager, and reading the service's
// configuration.

#include "tools/connhost/service/svccore.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <span>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/proc/plat_process.h"
#include "platform/registry/plat_registry.h"
#include "platform/res/plat_resource.h"
#include "platform/svc/plat_svc.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/session.h"
#include "runtime/report/crashframe.h"
#include "runtime/report/message.h"
#include "tools/common/registry/reghelp.h"
#include "tools/connhost/listen/session.h"
#include "tools/connhost/service/svcevent.h"
#include "tools/connhost/service/svcvalues.h"

namespace vorn {
namespace {

// The status record and its counter, shared by the control handler and the
// service thread.
std::mutex g_status_mu;
// Set by service_main when it registers the handler. Each report in service_set_status goes out
// through it, so registration has to come first.
SERVICE_STATUS_HANDLE g_status_handle = nullptr;
SERVICE_STATUS g_status{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
// Counts up over the pending reports, which is how the service manager sees that a slow start or
// stop still makes progress. It starts at 1 because running and stopped report 0.
uint32_t g_checkpoint = 1;
uint32_t g_failure = 0;  // the event that stopped the service

// The stop event: made and closed by service_run, set by the control handler.
std::mutex g_stop_mu;
plat::PlatObjectHandle g_stop_event = nullptr;

// A stop waits for the session up to twice the polls, and ends it.
constexpr uint32_t kStopWaitHintMs = 2 * kChildWaitPolls * kChildWaitPollMs + kStartWaitHintMs;

// Takes the key by reference and nulls it, so closing the same variable twice does no harm.
void close_key(HKEY& key) {
  if (key != nullptr) plat::plat_reg_close_key(key);
  key = nullptr;
}

// The part of a key path after its first '\', or null.
const char* after_first_separator(const char* path) {
  // "A\B\C" gives "B\C", and a path without a separator gives null. The result points into path
  // and lives only as long as it does.
  const char* sep = std::strchr(path, '\\');
  return sep == nullptr ? nullptr : sep + 1;
}

}  // namespace

bool service_set_status(uint32_t state, uint32_t exit_code, uint32_t wait_hint) {
  bool ok;
  {
    // The lock covers both filling the record and sending it, so reports from the two threads go
    // out whole and one after the other.
    std::lock_guard<std::mutex> g(g_status_mu);
    g_status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    g_status.dwCurrentState = state;
    // Stop is refused only while starting. By the first running report service_run has already
    // made the stop event, so an accepted stop has something to set.
    g_status.dwControlsAccepted = state == SERVICE_START_PENDING ? 0 : SERVICE_ACCEPT_STOP;
    g_status.dwWin32ExitCode = exit_code;
    g_status.dwServiceSpecificExitCode = exit_code == ERROR_SERVICE_SPECIFIC_ERROR ? g_failure : 0;
    // With no other control in between, a single-process start reports 1 from service_main, 2 from
    // service_run and 3 from run_single_process.
    g_status.dwCheckPoint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : g_checkpoint++;
    g_status.dwWaitHint = wait_hint;
    ok = plat::plat_svc_set_status(g_status_handle, &g_status);
  }
  if (!ok) report_service_event(kEvtSetStatusFailed, kEvtError, {EventInsert::of_error(plat::plat_last_error())});
  return ok;
}

void service_stop_event_set() {
  // The lock is held across the test and the set, so service_run cannot close the handle between
  // them.
  std::lock_guard<std::mutex> g(g_stop_mu);
  if (g_stop_event != nullptr) (void)plat::plat_event_set(g_stop_event);
}

void service_ctrl_handler(uint32_t control) {
  if (control == SERVICE_CONTROL_STOP) {
    (void)service_set_status(SERVICE_STOP_PENDING, 0, kStopWaitHintMs);
    // Set only after stop pending is reported. The other way round, the service thread could wake
    // and report stopped first, and a late stop pending would overwrite it.
    service_stop_event_set();
    return;
  }
  // Any other control, such as an interrogation, is answered by repeating the last report. The
  // values are copied out first because service_set_status takes the same mutex, which is not
  // recursive.
  uint32_t state, exit_code, hint;
  {
    std::lock_guard<std::mutex> g(g_status_mu);
    state = g_status.dwCurrentState;
    exit_code = g_status.dwWin32ExitCode;
    hint = g_status.dwWaitHint;
  }
  (void)service_set_status(state, exit_code, hint);
}

void service_main(uint32_t argc, char** argv) {
  g_status_handle = plat::plat_svc_register_handler(kServiceEntryName, service_ctrl_handler);
  // Without a handle no state can be reported, not even stopped, so the event is the only trace.
  if (g_status_handle == nullptr) {
    report_service_event(kEvtHandlerFailed, kEvtError, {EventInsert::of_error(plat::plat_last_error())});
    return;
  }
  uint32_t failure = 0;
  if (!service_set_status(SERVICE_START_PENDING, 0, kStartWaitHintMs)) {
    failure = kEvtStartPendingFailed;
    report_service_event(kEvtStartPendingFailed, kEvtError, {EventInsert::of_error(plat::plat_last_error())});
  } else {
    failure = service_run(argc, argv);
  }
  {
    std::lock_guard<std::mutex> g(g_status_mu);
    // Stored before the stopped report, which copies it into the service-specific code. The inner
    // scope releases the mutex that service_set_status then takes itself.
    g_failure = failure;
  }
  (void)service_set_status(SERVICE_STOPPED, failure != 0 ? ERROR_SERVICE_SPECIFIC_ERROR : 0, 0);
}

// Needs settings->path filled in. The resource holds two little-endian 16-bit words: bytes 00 00
// 01 00 leave socket_as_is at 0 and set login_requested to 1. Both flags are cleared first, so a
// missing program, a missing resource or a short one reads as 0.
void capability_read(ServiceSettings* settings) {
  settings->socket_as_is = 0;
  settings->login_requested = 0;
  plat::ResModule* module = plat::plat_res_open_file(settings->path);
  if (module == nullptr) return;
  std::span<const uint8_t> bytes;
  if (plat::plat_res_find(module, plat::kResRcdata, kCapabilityResource, plat::kResLangAny, bytes)) {
    if (bytes.size() >= 2 && get_le(bytes.data(), 2) != 0) settings->socket_as_is = 1;
    if (bytes.size() >= 4 && get_le(bytes.data() + 2, 2) != 0) settings->login_requested = 1;
  }
  plat::plat_res_close(module);
}

namespace {

// Steps 3 to 8 of service_run: the settings from the registry; 0 or the
// failure's event (reported).
uint32_t read_settings(const char* name, ServiceSettings* settings) {
  char key_path[kParametersKeyPathSize];
  std::snprintf(key_path, sizeof key_path, kParametersKeyFormat, name);
  HKEY params = nullptr;
  uint32_t rc = plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, key_path, 0, KEY_READ, &params);
  if (rc != ERROR_SUCCESS) {
    report_service_event(kEvtParametersOpen, kEvtError, {EventInsert::of_text(key_path), EventInsert::of_error(rc)});
    return kEvtParametersOpen;
  }
  char provider_path[kPathValueSize];
  // Port and Path are both required. The first failure is kept in rc, so one event covers either.
  rc = registry_read_dword(params, "Port", &settings->port);
  if (rc == ERROR_SUCCESS) rc = value_read_string(params, "Path", provider_path, sizeof provider_path);
  if (rc != ERROR_SUCCESS) {
    close_key(params);
    report_service_event(kEvtParametersValues, kEvtError, {EventInsert::of_text(key_path), EventInsert::of_error(rc)});
    return kEvtParametersValues;
  }
  settings->bind_local = 0;
  // Only a listener uses BindLocal, so it is read only when the low 16 bits of the port are
  // nonzero. A Port of 0x10000 counts as 0 here and in service_run.
  if ((settings->port & 0xFFFF) != 0 && registry_read_dword(params, "BindLocal", &settings->bind_local) != ERROR_SUCCESS)
    settings->bind_local = 0;

  const char* provider_key = after_first_separator(provider_path);
  HKEY provider = nullptr;
  rc = provider_key_open(provider_key, &provider);
  if (rc != ERROR_SUCCESS) {
    close_key(params);
    report_service_event(kEvtProviderOpen, kEvtError, {EventInsert::of_text(provider_path), EventInsert::of_error(rc)});
    return kEvtProviderOpen;
  }
  rc = value_read_string(provider, "Path", settings->path, sizeof settings->path);
  if (rc != ERROR_SUCCESS) {
    close_key(params);
    close_key(provider);
    report_service_event(kEvtProviderValue, kEvtError,
                         {EventInsert::of_text("Path"), EventInsert::of_text(provider_key), EventInsert::of_error(rc)});
    return kEvtProviderValue;
  }
  // The command line: the quoted program, then the command when it fits.
  const size_t path_len = std::strlen(settings->path);
  char command[kCommandLineSize];
  // The space left for the command shrinks with the path. A path of 27 bytes leaves 527 - 27 =
  // 500, terminator included, so the full line is at most 27 + 499 + 3 = 529 bytes plus its
  // terminator, within the 531 of command_line. If the read fails, the line is the quoted program
  // alone.
  const bool has_command = path_len < kCommandLineMax &&
                           value_read_string(params, "Command", command,
                                             static_cast<uint32_t>(kCommandLineMax - path_len)) == ERROR_SUCCESS;
  // At most kCommandLineMax - 1 bytes of path and command, two quotes and a
  // blank: it fits.
  std::string line = "\"" + std::string(settings->path) + "\"";
  if (has_command) line += " " + std::string(command);
  std::memcpy(settings->command_line, line.c_str(), std::min(line.size() + 1, sizeof settings->command_line));
  settings->command_line[sizeof settings->command_line - 1] = '\0';

  // What is read from here on is optional: a failure falls back to 0 or an empty string and does
  // not stop the service.
  capability_read(settings);
  if (value_read_string(provider, "ServiceName", settings->banner, sizeof settings->banner) != ERROR_SUCCESS)
    settings->banner[0] = '\0';
  if (registry_read_dword(provider, "AuthChild", &settings->auth_child) != ERROR_SUCCESS) settings->auth_child = 0;
  close_key(params);
  close_key(provider);
  return 0;
}

}  // namespace

// Owns the stop event for the length of the call and has a single exit, so the event is closed on
// failures too. The value returned becomes the service-specific exit code in service_main.
uint32_t service_run(uint32_t argc, char** argv) {
  const char* name = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  service_name_set(name);
  (void)env_set_value("CONNHOSTNAME", name);
  {
    std::lock_guard<std::mutex> g(g_stop_mu);
    // Manual reset, so a stop that arrives before the session wait begins is still seen there. A
    // failed creation is dealt with after the settings are read.
    g_stop_event = plat::plat_event_create(nullptr, true, false, false);
  }
  ServiceSettings settings{};
  uint32_t failure = read_settings(name, &settings);
  if (failure == 0) {
    bool have_stop;
    {
      std::lock_guard<std::mutex> g(g_stop_mu);
      have_stop = g_stop_event != nullptr;
    }
    if (!service_set_status(SERVICE_START_PENDING, 0, kStartWaitHintMs) || !have_stop) {
      // When the event is missing a fixed error is used, since the registry calls made since its
      // creation may have changed the last error.
      const uint32_t error = have_stop ? plat::plat_last_error() : ERROR_NOT_ENOUGH_MEMORY;
      report_service_event(kEvtInformManager, kEvtError, {EventInsert::of_error(error)});
      failure = kEvtInformManager;
    } else if ((settings.port & 0xFFFF) != 0) {
      failure = run_listener(&settings);
    } else {
      failure = run_single_process(&settings);
    }
  }
  std::lock_guard<std::mutex> g(g_stop_mu);
  if (g_stop_event != nullptr) plat::plat_close_handle(g_stop_event);
  // Cleared under the same lock as the close, so a stop that comes later finds null and does
  // nothing.
  g_stop_event = nullptr;
  return failure;
}

// The handle is lent: service_run closes it, so callers must not, nor keep it beyond that call.
plat::PlatObjectHandle service_stop_event() {
  std::lock_guard<std::mutex> g(g_stop_mu);
  return g_stop_event;
}

uint32_t record_service_path(RegistrationRequest* request, uint32_t /*argument*/) {
  if (request == nullptr || request->install == 0) return 0;
  const std::string own = plat::plat_process_program_path();
  if (own.empty() || own.size() >= kPathValueSize) return 0;
  HKEY key = nullptr;
  uint32_t error = plat::plat_reg_create_key_ex(HKEY_LOCAL_MACHINE, kHostConsoleKeyPath, 0, kRegistryHelperAccess,
                                                nullptr, &key, nullptr);
  if (error == ERROR_SUCCESS) {
    error = registry_set_string(key, "ServicePath", own.c_str());
    registry_close_key(key);
  }
  // A failure to create the key and a failure to write the value both arrive here and share one
  // message.
  if (error == ERROR_SUCCESS) return 0;
  char text[kEventTextSize];
  error_text(error, text, sizeof text);
  std::string message = "connhost: cannot record ServicePath in HKEY_LOCAL_MACHINE\\";
  message += std::string(kHostConsoleKeyPath) + ": " + text +
             "; only root and the members of the administration group (VORN_ADMIN_GROUP) may register it";
  // The text is passed as an argument to "%s", so a percent sign in it is not taken as a format.
  std::fprintf(stderr, "%s\n", message.c_str());
  (void)print_message(kEvtError, "%s", message.c_str());
  return 1;
}

int service_winmain() {
  static CrashFrame frame{};
  (void)crash_frame_enter(&frame, kProgramId, kProgramName, nullptr, kCrashModeExit);
  session_uuid_init();
  service_console_mode_set(!service_manager_present());
  int argc = 0;
  char** argv = nullptr;
  int code = 0;
  uint32_t registration = 0;
  // A result of 1 means that a registration switch was handled, so no service is started.
  if (command_line_args(&argc, &argv, 0, record_service_path, &registration) == 1) {
    heap_free(argv);
    crash_frame_leave();
    return registration != 0 ? kServiceFailedExitCode : 0;
  }
  if (!service_console_mode()) {
    static const SERVICE_TABLE_ENTRY table[] = {{kServiceEntryName, service_main}, {nullptr, nullptr}};
    // Blocks until the service has stopped. Only a dispatcher that cannot start changes the exit
    // code here; a failure of the service itself reaches the manager through the stopped report.
    if (!plat::plat_svc_start_dispatcher(table)) {
      report_service_event(kEvtDispatcherFailed, kEvtError, {EventInsert::of_error(plat::plat_last_error())});
      code = kServiceFailedExitCode;
    }
  } else if (run_service_console(argc, argv) != 0) {
    // Console mode has no status record to carry the event's id, so any failure becomes this one
    // exit code.
    code = kServiceFailedExitCode;
  }
  heap_free(argv);
  crash_frame_leave();
  return code;
}

}  // namespace vorn
