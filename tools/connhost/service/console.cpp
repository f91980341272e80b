// The console mode: on a system without a service manager the console starts
// this program with the service's display name and drives it through three
// named events of that name (start: set here once the session is up; kill:
// set by the console to stop it; stop: set here when the session has ended).

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_process.h"
#include "platform/registry/plat_registry.h"
#include "platform/text/plat_cmdline.h"
#include "runtime/base/session.h"
#include "tools/connhost/service/svccore.h"
#include "tools/connhost/service/svcevent.h"
#include "tools/connhost/service/svcvalues.h"

namespace vorn {
namespace {

constexpr size_t kEventNameSize = 320;

struct Key {
  HKEY h = nullptr;
  ~Key() {
    if (h != nullptr) plat::plat_reg_close_key(h);
  }
};

plat::PlatObjectHandle named_event(const char* format, const char* display) {
  char name[kEventNameSize];
  std::snprintf(name, sizeof name, format, display);
  return plat::plat_event_create(name, true, false, true);
}

// The session program and its command from the console's Services key; 0 or
// the failure's event (reported).
uint32_t read_console_settings(const char* display, char* program, char* command) {
  char key_path[kConsoleValueSize + 64];
  std::snprintf(key_path, sizeof key_path, "%s\\%s", kServicesKeyPath, display);
  Key service;
  uint32_t rc = plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, key_path, 0, KEY_READ, &service.h);
  if (rc != ERROR_SUCCESS) {
    report_service_event(kEvtParametersOpen, kEvtError, {EventInsert::of_text(key_path), EventInsert::of_error(rc)});
    return kEvtParametersOpen;
  }
  char provider_path[kConsoleValueSize];
  rc = value_read_string(service.h, "Path", provider_path, sizeof provider_path);
  if (rc != ERROR_SUCCESS) {
    report_service_event(kEvtParametersValues, kEvtError, {EventInsert::of_text(key_path), EventInsert::of_error(rc)});
    return kEvtParametersValues;
  }
  if (value_read_string(service.h, "Command", command, kConsoleValueSize) != ERROR_SUCCESS) command[0] = '\0';
  const char* sep = std::strchr(provider_path, '\\');
  Key provider;
  rc = provider_key_open(sep == nullptr ? nullptr : sep + 1, &provider.h);
  if (rc != ERROR_SUCCESS) {
    report_service_event(kEvtProviderOpen, kEvtError, {EventInsert::of_text(provider_path), EventInsert::of_error(rc)});
    return kEvtProviderOpen;
  }
  rc = value_read_string(provider.h, "Path", program, kConsoleValueSize);
  if (rc != ERROR_SUCCESS) {
    report_service_event(kEvtProviderValue, kEvtError,
                         {EventInsert::of_text("Path"), EventInsert::of_text(sep + 1), EventInsert::of_error(rc)});
    return kEvtProviderValue;
  }
  return 0;
}

}  // namespace

uint32_t run_service_console(int argc, char** argv) {
  if (argc < 2 || argv[1] == nullptr) return 0;
  const char* display = argv[1];
  // The display name becomes part of a key path and of object names: one
  // that could name another key is refused.
  if (service_display_name_usable(display) == 0) {
    report_service_event(kEvtParametersOpen, kEvtError,
                         {EventInsert::of_text(display), EventInsert::of_error(ERROR_INVALID_NAME)});
    return kEvtParametersOpen;
  }
  // The service's name (the display name without its blanks) names its
  // events, as under the service manager.
  ServiceConfig config{};
  std::snprintf(config.display_name, sizeof config.display_name, "%s", display);
  service_name_from_display(&config);
  service_name_set(config.service_name);
  (void)env_set_value("CONNHOSTNAME", config.service_name);

  char program[kConsoleValueSize];
  char command[kConsoleValueSize];
  const uint32_t failure = read_console_settings(display, program, command);
  if (failure != 0) return failure;

  ObjectGuard start(named_event(kServiceStartEventFormat, display));
  ObjectGuard stop(named_event(kServiceStopEventFormat, display));
  ObjectGuard kill(named_event(kServiceKillEventFormat, display));

  // "<program> <command>": the program as it stands, the command split.
  std::vector<std::string> args{program};
  for (std::string& word : plat::plat_command_split(command)) args.push_back(std::move(word));
  uint32_t pid = 0;
  ObjectGuard child(plat::plat_process_spawn(program, args, nullptr, &pid));
  if (child.h == nullptr) {
    const std::string line = std::string(program) + " " + command;
    report_service_event(kEvtCreateProcessFailed, kEvtError,
                         {EventInsert::of_text(program), EventInsert::of_text(line.c_str()),
                          EventInsert::of_error(plat::plat_last_error())});
    return kEvtCreateProcessFailed;
  }
  char up_name[32];
  std::snprintf(up_name, sizeof up_name, kUpEventFormat, pid);
  ObjectGuard up(plat::plat_event_create(up_name, false, false, true));

  std::vector<plat::PlatObjectHandle> waits{child.h};
  if (kill.h != nullptr) waits.push_back(kill.h);
  if (up.h != nullptr) waits.push_back(up.h);
  for (;;) {
    // The session's life: ended by its end or the console's kill event.
    const uint32_t w = plat::plat_wait_multiple(static_cast<uint32_t>(waits.size()), waits.data(), false, INFINITE);
    if (w != WAIT_FAILED && w < waits.size() && waits[w] == up.h) {
      if (start.h != nullptr) (void)plat::plat_event_set(start.h);
      continue;
    }
    if (w != WAIT_FAILED && w < waits.size() && waits[w] == kill.h) {
      uint32_t error = 0;
      if (child_terminate_and_clear(child.h, static_cast<uint32_t>(-1), &error) == 0)
        report_service_event(kEvtTerminateFailed, kEvtError, {EventInsert::of_number(error)});
    }
    break;
  }
  uint32_t code = 0;
  (void)plat::plat_process_exit_code(child.h, &code);
  if (stop.h != nullptr) (void)plat::plat_event_set(stop.h);
  return 0;
}

}  // namespace vorn
