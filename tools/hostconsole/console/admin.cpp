// The console's service switches and the administered machine.
#include "tools/hostconsole/console/admin.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/registry/plat_registry.h"
#include "runtime/chan/channel.h"
#include "tools/common/service/svcadmin.h"
#include "tools/hostconsole/console/console.h"
#include "tools/hostconsole/strings/strings.h"

namespace vorn {
namespace {

// Carries out the console's service switches and keeps one shared list of configured services,
// with its path, for the machine being administered. Connecting to a machine swaps the registry
// root, and a reload then builds the list anew; the switches also reload it before they look up or
// walk services, then hand the entries to the service operations. A reload frees the previous
// list, so a ServiceConfig pointer must not be kept across one. Uninstalling everything works on a
// list of its own and leaves the shared one alone.
ServiceConfig* g_services = nullptr;
char g_service_path[kServicePathSize] = "";

// The names of remote machines are kept with their two backslashes.
constexpr char kMachinePrefix[] = "\\\\";

void write_stdout(const char* text, size_t length) {
  if (length != 0) (void)chan_write(chan_stdout(), text, length);
}

// One column of a listing line: text padded to width ("%-<width>s").
void write_padded(const char* text, int width) {
  // Holds only the blanks, so width may exceed the text's length by at most 64; the listing's
  // widest column is 15.
  char pad[64];
  const size_t length = std::strlen(text);
  write_stdout(text, length);
  if (length >= static_cast<size_t>(width)) return;
  const size_t blanks = static_cast<size_t>(width) - length;
  std::memset(pad, ' ', blanks);
  write_stdout(pad, blanks);
}

// A separate blank follows each padded column, so a text longer than its width shifts the rest of
// the line but does not run into the next column. When nothing is too long, the command starts
// after 12+1+15+1+6+1+10+1 = 47 characters.
void write_listing_line(const char* name, const char* status, const char* port, const char* server,
                        const char* command) {
  write_padded(name, 12);
  write_stdout(" ", 1);
  write_padded(status, 15);
  write_stdout(" ", 1);
  write_padded(port, 6);
  write_stdout(" ", 1);
  write_padded(server, 10);
  write_stdout(" ", 1);
  write_stdout(command, std::strlen(command));
  write_stdout("\r\n", 2);
}

// The status callback of the listing: the word into the buffer a.
void status_word_into(const SERVICE_STATUS* status, int32_t port, void* a, void* b, void*) {
  (void)service_status_word(status, port, static_cast<char*>(a), *static_cast<size_t*>(b));
}

// The configured service of display name, from a freshly loaded list; null
// when the list does not load, is empty or has none of that name.
ServiceConfig* find_loaded(const char* name) {
  // This replaces the shared list, so the service returned belongs to console_services() and lasts
  // until the next reload or free.
  if (console_services_reload() != 0) return nullptr;
  return service_find(console_services(), name);
}

}  // namespace

// Frees and clears first, so a failed load cannot leave the previous machine's services or path in
// use. Returns the loader's result, which callers take as success when it is 0.
int console_services_reload() {
  console_services_free();
  g_service_path[0] = '\0';
  return services_load(&g_services, g_service_path, sizeof g_service_path);
}

ServiceConfig* console_services() { return g_services; }
const char* console_service_path() { return g_service_path; }

// The pointer is nulled after the free, so a later call or lookup meets an empty list and not
// freed entries.
void console_services_free() {
  services_free(g_services);
  g_services = nullptr;
}

// Makes machine the administered one, or the local machine when it is null or empty. The new
// connection is opened before the old root is closed, so a failed connect returns null with the
// root and name unchanged.
HKEY admin_connect_registry(const char* machine) {
  HKEY root = HKEY_LOCAL_MACHINE;
  std::string name;
  if (machine != nullptr && machine[0] != '\0') {
    name = std::string(kMachinePrefix) + machine;
    if (plat::plat_reg_connect_registry(name.c_str(), HKEY_LOCAL_MACHINE, &root) != ERROR_SUCCESS) return nullptr;
  }
  // HKEY_LOCAL_MACHINE is a predefined key and not a handle opened here, so only a connected
  // remote root is closed.
  if (admin_root_key() != HKEY_LOCAL_MACHINE) (void)plat::plat_reg_close_key(admin_root_key());
  admin_root_key_set(root);
  admin_machine_name_set(name.empty() ? nullptr : name.c_str());
  // Comes last, so that the probe runs with the new root and machine name in place.
  console_probe_access();
  return root;
}

// Gives 1 only when both the registry connect and the reload succeed. A failed reload does not
// undo the connect: the console stays on the new machine.
int admin_connect(HWND window, const char* machine) {
  (void)window;  // the Services page reloads its own list view from the list
  if (admin_connect_registry(machine) == nullptr) return 0;
  return console_services_reload() == 0 ? 1 : 0;
}

// Returns 0 for a null status and 1 otherwise, with the word in buffer. A running service reads as
// listening when port is above 0 and as running when it is 0. A state outside the switch keeps the
// word for not installed but still returns 1. With size 0 nothing is written.
int service_status_word(const SERVICE_STATUS* status, int32_t port, char* buffer, size_t size) {
  int id = kStrNotInstalled;
  if (status != nullptr) {
    switch (status->dwCurrentState) {
      case SERVICE_STOPPED:
        id = kStrNotRunning;
        break;
      case SERVICE_START_PENDING:
        id = kStrStarting;
        break;
      case SERVICE_STOP_PENDING:
        id = kStrStopping;
        break;
      case SERVICE_RUNNING:
        id = port > 0 ? kStrListening : kStrRunning;
        break;
      case SERVICE_CONTINUE_PENDING:
      case SERVICE_PAUSE_PENDING:
      case SERVICE_PAUSED:
        id = kStrPaused;
        break;
      default:
        break;
    }
  }
  if (size != 0) std::snprintf(buffer, size, "%s", string_get(id));
  return status == nullptr ? 0 : 1;
}

void services_print(ServiceConfig* list) {
  write_stdout("\r\n", 2);
  write_listing_line("Name", "Status", "Port", "Server", "CmdLine");
  for (ServiceConfig* s = list; s != nullptr; s = s->next) {
    char status[64];
    size_t status_size = sizeof status;
    // Preset, so the column has a word even if the report does not call back to overwrite it.
    std::snprintf(status, sizeof status, "%s", string_get(kStrNotInstalled));
    (void)service_status_report(s, status_word_into, status, &status_size, nullptr);
    char port[16] = "";
    if (s->port != 0) std::snprintf(port, sizeof port, "%d", s->port);
    const char* server = s->provider != nullptr && s->provider->banner_name != nullptr ? s->provider->banner_name : "";
    write_listing_line(s->display_name, status, port, server, s->command != nullptr ? s->command : "");
  }
}

// Loads a private list, so pointers into the shared one stay valid. Services that are not
// installed are passed over, and the result is that of the last one stopped, or 0 when there was
// none.
int services_uninstall_all() {
  ServiceConfig* list = nullptr;
  char path[kServicePathSize] = "";
  (void)services_load(&list, path, sizeof path);
  int result = 0;
  for (ServiceConfig* s = list; s != nullptr; s = s->next) {
    if (service_installed(s)) result = service_stop(s, 1);
  }
  services_free(list);
  return result;
}

// Serves -i, -s, -t and -u for the service named after the switch. Gives i back when the name is
// missing or the change is refused, and -1 when the service is not found or the operation ran,
// whatever its other result.
int switch_service_one(char letter, char** argv, int i) {
  const char* name = cmdline_option_value(&argv[i]);
  if (name == nullptr) return i;
  const char what[] = {'-', letter, '\0'};
  if (console_change_refused(what)) return i;
  ServiceConfig* s = find_loaded(name);
  if (s == nullptr) return -1;
  int result = 0;
  switch (letter) {
    case 'i':
      result = service_install(s, console_services(), console_service_path());
      break;
    case 's':
      // A service has to be installed before it can start, so -s installs it when needed. A
      // refused install skips the start and remains the result, which is then reported below.
      if (!service_installed(s)) result = service_install(s, console_services(), console_service_path());
      if (result != kServiceRefused) result = service_start(s, console_services(), nullptr, nullptr);
      break;
    case 't':
      result = service_stop(s, 0);
      break;
    case 'u':
      result = service_stop(s, 1);
      break;
    default:
      break;
  }
  // The operations' own results are not reported, but for the service
  // manager's refusal (without one, the switch's own gate above decides).
  if (result != kServiceRefused || scm_absent()) return -1;
  console_report_refusal(what);
  return i;
}

// Results are dropped, so one service that fails to start or stop does not keep the rest from
// their turn.
void switch_services_all(bool start) {
  if (console_services_reload() != 0) return;
  for (ServiceConfig* s = console_services(); s != nullptr; s = s->next) {
    if (!service_installed(s)) continue;
    if (start) {
      (void)service_start(s, console_services(), nullptr, nullptr);
    } else {
      (void)service_stop(s, 0);
    }
  }
}

// The name must be new: an existing service gives i back before any option is read. After that, a
// missing value for -p or -l, or -l without a service manager, gives 1; a missing provider, a
// refused change or a nonzero result from the add gives argc; a completed add gives 0.
int switch_service_add(int argc, char** argv, int i) {
  const char* name = cmdline_option_value(&argv[i]);
  if (name == nullptr) return i;
  // Reduced to a bool because the entry found is freed with the list right after.
  const bool exists = find_loaded(name) != nullptr;
  console_services_free();
  if (exists) return i;
  const char* provider_name = nullptr;
  const char* command = nullptr;
  const char* port_text = nullptr;
  int listen = 0;
  int local_only = 0;
  // The values of -p, -c and -l are their own arguments and are not read as
  // switches themselves.
  for (int j = i; j < argc; ++j) {
    const char* arg = argv[j];
    if (std::strcmp(arg, "-p") == 0) {
      provider_name = cmdline_option_value(&argv[j]);
      if (provider_name == nullptr) return 1;
      ++j;
    } else if (std::strcmp(arg, "-c") == 0) {
      // Relies on argv ending in a null pointer: with -c as the last argument this reads
      // argv[argc], and command stays null.
      command = argv[j + 1];
      if (command != nullptr) ++j;
    } else if (std::strcmp(arg, "-l") == 0) {
      if (scm_absent()) return 1;
      port_text = cmdline_option_value(&argv[j]);
      if (port_text == nullptr) return 1;
      listen = 1;
      ++j;
    } else if (std::strcmp(arg, "-L") == 0) {
      local_only = 1;
    }
  }
  if (provider_name == nullptr) return argc;
  if (console_change_refused("-a")) return argc;
  ServiceProvider* provider = provider_load(provider_name, nullptr);
  const int result = service_config_add(provider, name, command, port_text, listen, local_only);
  provider_free(provider);
  return result != 0 ? argc : 0;
}

// Returns -1 once the service or its key is deleted, and i in every other case, including a list
// that is empty or does not load.
int switch_service_remove(char** argv, int i) {
  const char* name = cmdline_option_value(&argv[i]);
  if (name == nullptr) return i;
  if (console_change_refused("-r")) return i;
  if (console_services_reload() != 0 || console_services() == nullptr) return i;
  ServiceConfig* s = service_find(console_services(), name);
  if (s != nullptr) {
    // service_config_delete removes the Services key of the service itself:
    // that is the removal, and a second delete of the same key would only
    // fail.
    return service_config_delete(s) == 1 ? -1 : i;
  }
  // Reached when the list has services but none of this name. A key of that name may still exist,
  // so it is deleted directly under the administered machine's root.
  HKEY services = nullptr;
  if (plat::plat_reg_open_key_ex(admin_root_key(), kServicesKeyPath, 0, KEY_READ, &services) != ERROR_SUCCESS) return i;
  const uint32_t deleted = plat::plat_reg_delete_key(services, name);
  (void)plat::plat_reg_close_key(services);
  return deleted == ERROR_SUCCESS ? -1 : i;
}

// The standard channels are set up first, as services_print writes through chan_stdout. A list
// that is empty or does not load prints nothing, not even the headings.
void switch_services_list() {
  (void)chan_init_std();
  if (console_services_reload() != 0 || console_services() == nullptr) return;
  services_print(console_services());
}

}  // namespace vorn
