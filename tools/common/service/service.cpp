// The configured services and providers: loading, names, configuration (see
// service.h).

#include "tools/common/service/service.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/svc/plat_svc.h"
#include "runtime/base/heap.h"
#include "runtime/base/pathcmp.h"
#include "runtime/base/security.h"
#include "runtime/base/text.h"
#include "runtime/base/winprobe.h"
#include "tools/common/lists/list.h"
#include "tools/common/registry/reghelp.h"
#include "tools/common/service/evsource.h"
#include "tools/common/service/svcadmin.h"

namespace vorn {
namespace {

// Loads the configured services and their providers from the registry into linked lists of heap
// records, and adds, rewrites and deletes the service configurations stored there. The registry
// paths start from the root that admin_root_key gives, so changing the root changes what later
// calls read and write. A loaded service holds a provider record of its own, which service_free
// releases with it. Writing or deleting a configuration ends by signalling the change event. The
// root, the machine name and the binding flag are shared by all threads, and g_admin_mu guards
// them.
std::mutex g_admin_mu;
HKEY g_root = HKEY_LOCAL_MACHINE;
std::string g_machine;
// Keeps "no name set" apart from an empty name: admin_machine_name returns null only for the
// former.
bool g_machine_set = false;
bool g_advapi_bound = false;

// Allocates a record with all bytes zero, or returns null. Fields that a loader does not reach
// therefore read as null or 0, which the code relies on for missing values. It fits only plain
// records without constructors.
template <typename T>
T* zeroed() {
  void* p = heap_alloc(sizeof(T));
  if (p != nullptr) std::memset(p, 0, sizeof(T));
  return static_cast<T*>(p);
}

// Reads a REG_DWORD of exactly four bytes: true with *out set.
bool read_dword(HKEY key, const char* name, int32_t* out) {
  uint32_t value = 0;
  if (registry_read_dword(key, name, &value) != ERROR_SUCCESS) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// A REG_SZ of at most kProviderTextSize bytes as a heap text; null when it is
// missing, of another type or too long.
char* read_provider_text(HKEY key, const char* name) {
  char buffer[kProviderTextSize];
  uint32_t size = sizeof buffer;
  if (registry_read_string(key, name, nullptr, buffer, &size) == 0) return nullptr;
  return heap_strdup(buffer);
}

int provider_compare(ServiceProvider* const* a, ServiceProvider* const* b) {
  const char* x = (*a)->banner_name;
  const char* y = (*b)->banner_name;
  // Providers without a banner name sort first: with only x null the result is 0 - 1 = -1, with
  // only y null it is 1, and with both null 0.
  if (x == nullptr || y == nullptr) return (x != nullptr) - (y != nullptr);
  return path_compare(x, y);
}

// The part of text after its last "\" or "/".
const char* after_last_separator(const char* text) {
  const char* last = path_last_sep(text);
  return last != nullptr ? last + 1 : text;
}

// Opens the services key under the administered root. Callers take null as failure and otherwise
// close the key themselves.
HKEY open_services_key(uint32_t access) {
  HKEY key = nullptr;
  plat::plat_reg_open_key_ex(admin_root_key(), kServicesKeyPath, 0, access, &key);
  return key;
}

}  // namespace

// --- the administered machine --------------------------------------------------

HKEY admin_root_key() {
  std::lock_guard<std::mutex> g(g_admin_mu);
  return g_root;
}

void admin_root_key_set(HKEY root) {
  std::lock_guard<std::mutex> g(g_admin_mu);
  g_root = root;
}

// The pointer leads into g_machine, so it stays valid only until the next admin_machine_name_set.
// A caller that needs the name longer has to copy it.
const char* admin_machine_name() {
  std::lock_guard<std::mutex> g(g_admin_mu);
  return g_machine_set ? g_machine.c_str() : nullptr;
}

void admin_machine_name_set(const char* name) {
  std::lock_guard<std::mutex> g(g_admin_mu);
  g_machine_set = name != nullptr;
  g_machine = name != nullptr ? name : "";
}

// Decided by the root key alone; the machine name plays no part.
bool admin_root_is_local() { return admin_root_key() == HKEY_LOCAL_MACHINE; }

bool service_manager_present() { return os_is_nt(); }

// --- names -----------------------------------------------------------------------

int service_display_name_usable(const char* display) {
  if (display == nullptr || display[0] == '\0') return 0;
  const size_t length = std::strlen(display);
  // The terminator must fit into kServiceTextSize as well, so a name of exactly that length is
  // refused.
  if (length >= kServiceTextSize) return 0;
  std::string bare;
  for (const char* p = display; *p != '\0'; ++p) {
    // The display name is used as the name of a registry key, where a separator would lead to a
    // deeper key.
    if (*p == '\\' || *p == '/') return 0;
    if (*p != ' ') bare.push_back(*p);
  }
  // The name is checked with and without its blanks, because service_name_from_display drops them.
  // A name of blanks alone would give an empty service name, and ". ." would give "..".
  if (std::strcmp(display, "..") == 0 || bare.empty() || bare == "..") return 0;
  return 1;
}

// Builds the service name by leaving out the blanks: "My Web Service" becomes "MyWebService". The
// bound out + 1 keeps one byte for the terminator.
void service_name_from_display(ServiceConfig* service) {
  size_t out = 0;
  for (const char* p = service->display_name; *p != '\0' && out + 1 < sizeof service->service_name; ++p)
    if (*p != ' ') service->service_name[out++] = *p;
  service->service_name[out] = '\0';
}

// --- loading ---------------------------------------------------------------------

int service_path_read(char* buffer, uint32_t* size) {
  HKEY key = nullptr;
  if (plat::plat_reg_open_key_ex(admin_root_key(), kHostConsoleKeyPath, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    // The caller gets an empty text rather than an untouched buffer, provided there is room for a
    // single byte.
    if (buffer != nullptr && size != nullptr && *size > 0) buffer[0] = '\0';
    return 0;
  }
  const int ok = registry_read_string(key, "ServicePath", nullptr, buffer, size);
  plat::plat_reg_close_key(key);
  return ok;
}

int services_load(ServiceConfig** list, char* service_path, uint32_t size) {
  // The service path is a precondition for the rest: without it the result is 8 and no service is
  // loaded. A missing services key gives 6.
  if (service_path_read(service_path, &size) == 0) return 8;
  HKEY services = open_services_key(KEY_READ);
  if (services == nullptr) return 6;
  // Undone by advapi_unload, which services_free calls along with freeing the list.
  if (os_version_at_least(5, 0)) advapi_bind();
  int result = 0;
  for (uint32_t index = 0;; ++index) {
    char name[kServicesSubkeyMax + 1];
    // The call returns the length of the name in here, so the full buffer size is set again in
    // each round.
    uint32_t length = sizeof name;
    const uint32_t r = plat::plat_reg_enum_key_ex(services, index, name, &length);
    if (r == ERROR_MORE_DATA) continue;  // a name too long for the record
    if (r != ERROR_SUCCESS) break;
    result = service_load(list, name, services);
  }
  plat::plat_reg_close_key(services);
  return result;
}

int service_load(ServiceConfig** list, const char* name, HKEY services_key) {
  ServiceConfig* service = zeroed<ServiceConfig>();
  if (service == nullptr) return 3;
  // Counted before the record is linked in, so the first service gets 0 and the third gets 2. New
  // records go to the front, which leaves the list in the reverse order of loading.
  service->index = list_count(*list);
  service->next = *list;
  *list = service;
  service->state = kServiceUnknown;

  HKEY key = nullptr;
  // The record is already in the list at this point. It stays there with its state unknown and its
  // texts empty, and is freed with the list.
  if (plat::plat_reg_open_key_ex(services_key, name, 0, KEY_READ, &key) != ERROR_SUCCESS) return 6;
  bool complete = true;
  uint32_t size = sizeof service->display_name;
  // The &= does not short-circuit, so the remaining values are still read after one has failed.
  // The record then holds as much as the registry gave, and the result is 6.
  complete &= registry_read_string(key, "ServiceName", nullptr, service->display_name, &size) != 0;
  size = sizeof service->provider_key;
  complete &= registry_read_string(key, "Path", nullptr, service->provider_key, &size) != 0;
  complete &= registry_read_string_alloc(key, "Command", nullptr, nullptr, &service->command) != 0;
  complete &= read_dword(key, "Port", &service->port);

  const char* provider_name = after_last_separator(service->provider_key);
  // No list is passed, so the provider record belongs to this service alone, even when another
  // service uses the same provider.
  service->provider = provider_load(provider_name, nullptr);
  // A provider that is no longer registered still gets a record with a name to show; the field
  // stays null only when memory runs out.
  if (service->provider == nullptr) service->provider = provider_placeholder(provider_name);
  service_name_from_display(service);
  // BindLocal is looked up only for a service with a port. When it is missing the field stays 0,
  // and the service still counts as complete.
  if (service->port != 0) read_dword(key, "BindLocal", &service->bind_local);
  plat::plat_reg_close_key(key);
  return complete ? 0 : 6;
}

ServiceProvider* providers_load() {
  ServiceProvider* list = nullptr;
  HKEY servers = nullptr;
  if (plat::plat_reg_open_key_ex(admin_root_key(), kServersKeyPath, 0, KEY_READ, &servers) != ERROR_SUCCESS)
    return nullptr;
  for (uint32_t index = 0;; ++index) {
    char name[kServersSubkeyMax + 1];
    uint32_t length = sizeof name;
    const uint32_t r = plat::plat_reg_enum_key_ex(servers, index, name, &length);
    if (r == ERROR_MORE_DATA) continue;
    if (r != ERROR_SUCCESS) break;
    // Appends to list by itself. An entry that does not open is left out and the others are still
    // loaded.
    provider_load(name, &list);
  }
  plat::plat_reg_close_key(servers);
  // Sorting waits until all are loaded, as provider_load appends in the order of the registry.
  list_sort(&list, -1, provider_compare, 0);
  return list;
}

ServiceProvider* provider_load(const char* name, ServiceProvider** list) {
  // An empty name would give the path of the servers key itself rather than that of a provider.
  if (name == nullptr || name[0] == '\0' || std::strcmp(name, "..") == 0) return nullptr;
  const std::string path = std::string(kServersKeyPath) + "\\" + name;
  HKEY key = nullptr;
  if (plat::plat_reg_open_key_ex(admin_root_key(), path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
  // With a list the new record is linked at its end and freed with it. Without one it belongs to
  // the caller, who frees it with provider_free.
  ServiceProvider* provider = list != nullptr ? provider_new_append(list) : zeroed<ServiceProvider>();
  if (provider != nullptr) {
    provider->key_name = heap_strdup(name);
    provider->path = read_provider_text(key, "Path");
    provider->banner_name = read_provider_text(key, "ServiceName");
    // The results are not looked at: a number that is missing leaves its field 0.
    read_dword(key, "Port", &provider->default_port);
    read_dword(key, "Listen", &provider->listen);
    read_dword(key, "Direct", &provider->direct);
    provider->config_arg = read_provider_text(key, "ConfigArg");
    // Marks a record read from the registry; provider_placeholder leaves the field 0.
    provider->loaded = -1;
  }
  plat::plat_reg_close_key(key);
  return provider;
}

// Stands in for a provider that could not be loaded. The name goes in parentheses into the banner,
// so "web" shows as "(web)", while key_name keeps it plain.
ServiceProvider* provider_placeholder(const char* name) {
  ServiceProvider* provider = zeroed<ServiceProvider>();
  if (provider == nullptr) return nullptr;
  const std::string banner = "(" + std::string(name != nullptr ? name : "") + ")";
  provider->banner_name = heap_strdup(banner.c_str());
  provider->key_name = heap_strdup(name != nullptr ? name : "");
  return provider;
}

ServiceProvider* provider_new_append(ServiceProvider** list) {
  ServiceProvider* provider = zeroed<ServiceProvider>();
  if (provider == nullptr) return nullptr;
  // An empty list has no last record, and the new one then becomes its head.
  ServiceProvider* last = list_last(*list);
  (last != nullptr ? last->next : *list) = provider;
  return provider;
}

// Compares without regard to case and returns the first match. The record still belongs to the
// list.
ServiceConfig* service_find(ServiceConfig* list, const char* display) {
  if (display == nullptr) return nullptr;
  for (; list != nullptr; list = list->next)
    if (text_casecmp(list->display_name, display) == 0) return list;
  return nullptr;
}

// Frees the record and its four texts but does not follow next; whole lists go through
// provider_list_free.
void provider_free(ServiceProvider* provider) {
  if (provider == nullptr) return;
  heap_free(provider->banner_name);
  heap_free(provider->key_name);
  heap_free(provider->path);
  heap_free(provider->config_arg);
  heap_free(provider);
}

void provider_list_free(ServiceProvider* list) { list_free_each(list, provider_free); }

// Takes the provider along. A record that only borrows its provider must have the field set to
// null first, as service_config_add does.
void service_free(ServiceConfig* service) {
  if (service == nullptr) return;
  heap_free(service->command);
  provider_free(service->provider);
  heap_free(service);
}

void services_free(ServiceConfig* list) {
  list_free_each(list, service_free);
  advapi_unload();
}

// The extended status query is part of the platform's service manager; the
// binding only records whether the system is recent enough to have it.
void advapi_bind() {
  std::lock_guard<std::mutex> g(g_admin_mu);
  g_advapi_bound = true;
}

void advapi_unload() {
  std::lock_guard<std::mutex> g(g_admin_mu);
  g_advapi_bound = false;
}

bool advapi_bound() {
  std::lock_guard<std::mutex> g(g_admin_mu);
  return g_advapi_bound;
}

// --- configuration ---------------------------------------------------------------

int service_name_available(const char* display) {
  if (service_display_name_usable(display) == 0) return 0;
  HKEY services = open_services_key(KEY_READ);
  if (services != nullptr) {
    HKEY key = nullptr;
    // Any configured service whose key opens under this name makes it unavailable, whether or not
    // it is installed in the system.
    const bool exists = plat::plat_reg_open_key_ex(services, display, 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (key != nullptr) plat::plat_reg_close_key(key);
    plat::plat_reg_close_key(services);
    if (exists) return 0;
  }
  if (!service_manager_present()) return 1;
  SC_HANDLE manager = plat::plat_svc_open_manager(admin_machine_name(), nullptr, GENERIC_READ);
  // When the service manager cannot be opened, the registry check above decides alone.
  if (manager == nullptr) return 1;
  // The display name and its service name (without blanks) both name the
  // system service: either one taken makes the name unavailable.
  ServiceConfig probe{};
  strlcpy_len(probe.display_name, sizeof probe.display_name, display);
  service_name_from_display(&probe);
  int available = 1;
  for (const char* name : {display, static_cast<const char*>(probe.service_name)}) {
    SC_HANDLE svc = plat::plat_svc_open(manager, name, SERVICE_ALL_ACCESS);
    if (svc != nullptr) {
      plat::plat_svc_close_handle(svc);
      available = 0;
    }
  }
  plat::plat_svc_close_handle(manager);
  return available;
}

// Returns 0 when the configuration was written; 1 without a provider or when its key path is too
// long; 2 for a bad port; 3 when memory runs out; 4 for an unusable name; 5 when the registry
// write fails. The provider stays the caller's throughout.
int service_config_add(ServiceProvider* provider, const char* display, const char* command, const char* port_text,
                       int port_given, int bind_local) {
  if (provider == nullptr) return 1;
  // A name longer than the record holds is refused, not cut: cut, it would
  // configure a service under a name other than the one given.
  if (service_display_name_usable(display) == 0) return 4;
  char name[kServiceTextSize];
  strlcpy_len(name, sizeof name, display);
  ServiceConfig* service = zeroed<ServiceConfig>();
  if (service == nullptr) return 3;
  int result = 0;
  std::memcpy(service->display_name, name, sizeof name);
  service->command = heap_strdup(command != nullptr ? command : "");
  service->port_given = port_given;
  if (service->command == nullptr) result = 3;
  // Without port_given both the port and bind_local stay 0, whatever the other arguments say.
  if (result == 0 && port_given != 0) {
    if (port_text != nullptr && port_text[0] != '\0') {
      uint32_t port = 0;
      for (const char* p = port_text; *p != '\0' && result == 0; ++p) {
        if (*p < '0' || *p > '9') {
          result = 2;
        } else {
          // The bound is checked after each digit, so the number cannot grow past 65535 * 10 + 9 =
          // 655359. "65536" passes 6, 65, 655 and 6553, then gives 65536 and is refused.
          port = port * 10 + static_cast<uint32_t>(*p - '0');
          if (port > 65535) result = 2;  // not a TCP port, and never wrapped
        }
      }
      service->port = static_cast<int32_t>(port);
    } else {
      // No port text, or an empty one, means the default port of the provider.
      service->port = provider->default_port;
    }
    service->bind_local = bind_local;
  }
  if (result == 0) {
    const char* key_name = provider->key_name != nullptr ? provider->key_name : "";
    const int n = std::snprintf(service->provider_key, sizeof service->provider_key, kProviderKeyFormat, key_name);
    if (n < 0 || static_cast<size_t>(n) >= sizeof service->provider_key) result = 1;  // would name another key
  }
  if (result == 0 && service_config_write(service) == 0) result = 5;
  if (result == 0) {
    // The event source carries the name without blanks, so that name must be built first. The
    // configuration is already written, and a failure here does not change the result.
    service_name_from_display(service);
    event_source_register_at(admin_root_key(), service->service_name);
  }
  service->provider = nullptr;  // the caller's
  service_free(service);
  return result;
}

int service_config_write(ServiceConfig* service) {
  if (service_display_name_usable(service->display_name) == 0) return 0;
  const std::string path = std::string(kServicesKeyPath) + "\\" + service->display_name;
  HKEY key = nullptr;
  bool written = false;
  if (registry_create_key(admin_root_key(), path.c_str(), &key) != 0) {
    // Every value is tried, as before; a failure is told all the same.
    const uint32_t results[] = {
        registry_set_string(key, "ServiceName", service->display_name),
        registry_set_string(key, "Path", service->provider_key),
        registry_set_string(key, "Command", service->command != nullptr ? service->command : ""),
        registry_set_dword(key, "Port", static_cast<uint32_t>(service->port)),
        registry_set_dword(key, "BindLocal", static_cast<uint32_t>(service->bind_local)),
    };
    written = std::all_of(std::begin(results), std::end(results), [](uint32_t r) { return r == ERROR_SUCCESS; });
    registry_close_key(key);
  }
  // Signalled even after a failure, since some of the values may have been written by then.
  services_changed_signal();
  return written ? 1 : 0;
}

int service_config_delete(ServiceConfig* service) {
  if (service == nullptr || service_display_name_usable(service->display_name) == 0) return 0;
  // A service still installed in the system keeps its configuration; it has to be uninstalled
  // first.
  if (service_installed(service) != 0) return 0;
  HKEY services = open_services_key(KEY_READ | KEY_DELETE);
  if (services == nullptr) return 0;
  const bool deleted = plat::plat_reg_delete_key(services, service->display_name) == ERROR_SUCCESS;
  plat::plat_reg_close_key(services);
  // The event source is removed only once the configuration is gone, so a failed deletion leaves
  // both in place.
  if (!deleted) return 0;
  event_source_delete(admin_root_key(), service->service_name);
  services_changed_signal();
  return 1;
}

void services_changed_signal() {
  // The event is opened, not created: when no process has made it there is nobody to tell, and the
  // call does nothing.
  plat::PlatObjectHandle event = plat::plat_event_open(kServiceChangeEvent);
  if (event == nullptr) return;
  plat::plat_event_set(event);
  plat::plat_close_handle(event);
}

}  // namespace vorn
