// The configured connection services and their providers: the registry
// layout that the console writes and the connection service reads, loading
// it into lists, and adding, writing and deleting configured services.
//
// Registry layout (every key under the administered root key,
// admin_root_key; HKEY_LOCAL_MACHINE unless the console points elsewhere):
//   SOFTWARE\Wendmoor\HostConsole              ServicePath (REG_SZ, the
//       connection service's program), Path (the console's program, the
//       event-message file), ProcessDesktops (REG_DWORD)
//   ...\HostConsole\Services\<display name>    ServiceName, Path (the
//       provider key as "HKEY_LOCAL_MACHINE\...\Servers\<provider>"),
//       Command (REG_SZ); Port, BindLocal (REG_DWORD)
//   ...\HostConsole\Servers\<provider>         Path (the session program),
//       ServiceName (the banner name), ConfigArg (REG_SZ); Port, Listen,
//       Direct, AuthChild (REG_DWORD)
//   System\CurrentControlSet\Services\<service name>\Parameters
//       Port, BindLocal, Path, Command, as in the Services key
//   SOFTWARE\Microsoft\Windows\CurrentVersion\RunServices
//       <display name> = "<ServicePath> <display name>" (no terminator),
//       only where there is no service control manager
//
// What stays true:
// - A service has a display name (its Services key, the console-mode event
//   names) and a service name, the display name without its blanks (the
//   system's service, its Parameters key, its event source). Both become
//   registry key names: a name that is empty, holds "\" or "/", or is ".."
//   is refused everywhere here (service_display_name_usable).
// - Parameters and RunServices name a program or a command line that the
//   connection service runs as its own account: they are made with default
//   security, and the registry keeps them writable only by root and the
//   administration group. The Services and Servers keys have default
//   security too.
// - Values read into the records' fixed buffers are read only when they fit
//   with their terminator (registry_read_string); a longer value counts as
//   missing.
// - Records are zeroed when made and freed with their strings by the free
//   functions; lists are singly linked through next.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/registry/plat_registry.h"

namespace vorn {

// Sizes of the records' text fields and of the values read into them.
inline constexpr size_t kServiceTextSize = 256;   // display, service name, provider key path
inline constexpr size_t kProviderTextSize = 260;  // provider values read
inline constexpr uint32_t kServicePathSize = 256;  // ServicePath read
inline constexpr uint32_t kServicesSubkeyMax = 255;  // Services subkey names: every display name
inline constexpr uint32_t kServersSubkeyMax = 260;   // Servers subkey names

// Registry places.
inline constexpr char kHostConsoleKeyPath[] = "SOFTWARE\\Wendmoor\\HostConsole";
inline constexpr char kServicesKeyPath[] = "SOFTWARE\\Wendmoor\\HostConsole\\Services";
inline constexpr char kServersKeyPath[] = "SOFTWARE\\Wendmoor\\HostConsole\\Servers";
inline constexpr char kProviderKeyFormat[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wendmoor\\HostConsole\\Servers\\%s";
inline constexpr char kParametersKeyFormat[] = "System\\CurrentControlSet\\Services\\%s\\Parameters";
// Room for the Parameters key path of any service name the record holds.
inline constexpr size_t kParametersKeyPathSize = sizeof kParametersKeyFormat + kServiceTextSize;
inline constexpr char kRunServicesKeyPath[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\RunServices";
// The event every console's Services page waits on.
inline constexpr char kServiceChangeEvent[] = "WendmoorServiceChange";

// The console's state code of a service (service_state).
enum ServiceState : int32_t {
  kServiceNotInstalled = 0,
  kServiceRunning = 1,    // running, port 0
  kServiceListening = 2,  // running with a port
  kServiceStopped = 3,
  kServiceStopping = 4,
  kServiceStarting = 5,
  kServicePaused = 6,
  kServicePausing = 7,
  kServiceContinuing = 8,
  kServiceUnknown = 10,  // also for a missing record
};

// One service provider key (list node).
struct ServiceProvider {
  ServiceProvider* next;
  char* banner_name;  // ServiceName, heap, or null
  char* key_name;     // heap
  int32_t listen;
  int32_t direct;
  char* path;  // the session program, heap, or null
  int32_t default_port;
  int32_t loaded;  // -1 once loaded
  char* config_arg;  // heap, or null
};

// One configured service (list node).
struct ServiceConfig {
  ServiceConfig* next;
  int32_t index;  // 0, 1, 2 ... in load order
  char provider_key[kServiceTextSize];
  char* command;  // heap
  char display_name[kServiceTextSize];
  char service_name[kServiceTextSize];
  int32_t port;
  ServiceProvider* provider;  // owned
  ServiceState state;
  int32_t port_given;
  uint32_t process_id;  // of the running service, from the status query
  int32_t bind_local;
};

// --- the administered machine --------------------------------------------------

// The registry root of every key here (default HKEY_LOCAL_MACHINE) and the
// machine name given to the service control manager (default null: this
// machine). The setters keep what they are given (the name is copied).
HKEY admin_root_key();
void admin_root_key_set(HKEY root);
const char* admin_machine_name();
void admin_machine_name_set(const char* name);
// Whether the administered root is this machine's HKEY_LOCAL_MACHINE (only
// then are program files checked for existence).
bool admin_root_is_local();

// Whether the system has a service control manager (not before NT).
bool service_manager_present();

// --- names -----------------------------------------------------------------------

// 1 when display can name a service: not empty, at most kServiceTextSize - 1
// bytes, without "\" or "/", neither it nor its service name "..", and a
// service name (display without blanks) that is not empty. Else 0.
int service_display_name_usable(const char* display);

// Copies the display name without its blanks into the service name.
void service_name_from_display(ServiceConfig* service);

// --- loading ---------------------------------------------------------------------

// Reads ServicePath of the HostConsole key into buffer (*size bytes): 1 only
// when it is REG_SZ and fits with its terminator (*size then the bytes read).
int service_path_read(char* buffer, uint32_t* size);

// Loads every configured service onto *list (pushed at its head): 8 when
// ServicePath cannot be read into service_path (size bytes), 6 when the
// Services key does not open, else the result of the last service loaded (0,
// or 6 when its values were incomplete). Subkey names longer than
// kServicesSubkeyMax are passed over. Binds the extended status query on
// systems that have it.
int services_load(ServiceConfig** list, char* service_path, uint32_t size);

// Pushes a new record for the Services subkey name of services_key at the
// head of *list (so it stays there with what was read), reads its values and
// its provider (a placeholder when the provider key is missing). 0, or 6
// when a value is missing, of another type or too long, or the key does not
// open; 3 when no memory (nothing pushed).
int service_load(ServiceConfig** list, const char* name, HKEY services_key);

// Every provider of the Servers key, sorted by banner name (path_compare; a
// missing banner first). Free with provider_list_free.
ServiceProvider* providers_load();

// Loads the provider key name (appended to *list when list is given). Null
// when the key does not open or no memory (nothing appended).
ServiceProvider* provider_load(const char* name, ServiceProvider** list);

// A provider whose banner name is "(<name>)", without a program. Null when no
// memory.
ServiceProvider* provider_placeholder(const char* name);

// A new zeroed provider appended to *list; null when no memory.
ServiceProvider* provider_new_append(ServiceProvider** list);

// The first record whose display name equals display case-blind; null when
// none.
ServiceConfig* service_find(ServiceConfig* list, const char* display);

// Release a record with its strings and provider, a whole list (and the
// extended status query's binding), a provider, a provider list. Null is
// accepted.
void service_free(ServiceConfig* service);
void services_free(ServiceConfig* list);
void provider_free(ServiceProvider* provider);
void provider_list_free(ServiceProvider* list);

// Binds and unbinds the extended status query (QueryServiceStatusEx).
void advapi_bind();
void advapi_unload();
bool advapi_bound();

// --- configuration ---------------------------------------------------------------

// 1 when display is a usable name, no Services subkey has it and, with a
// service control manager, no system service of it or of its service name
// opens; else 0.
int service_name_available(const char* display);

// Configures a new service of provider named display (at most 255
// characters: a longer name is refused) with the command text
// (null: empty) and, when port_given, the port text (its decimal value, 0 to
// 65535; null or empty: the provider's default port) and bind_local; writes
// it (service_config_write) and registers its event source. 0 done; 1 no
// provider (or its key path does not fit the record); 2 bad port text; 3 no
// memory; 4 a display name that cannot name a service; 5 the configuration
// could not be written (an administrators' key: the calling account may not
// change it). Nothing is written on the other failures.
int service_config_add(ServiceProvider* provider, const char* display, const char* command, const char* port_text,
                       int port_given, int bind_local);

// Creates or opens the Services subkey of the display name and sets
// ServiceName, Path, Command, Port and BindLocal, then signals
// kServiceChangeEvent. 1 when the key and every value were written; 0 when
// the key cannot be made or opened for writing (nothing written) or a value
// failed (the values written stay), and for an unusable name (nothing
// written).
int service_config_write(ServiceConfig* service);

// Deletes the configuration of a service that is not installed, with its
// event source, and signals kServiceChangeEvent: 1 when deleted, else 0.
int service_config_delete(ServiceConfig* service);

// Sets kServiceChangeEvent when it exists.
void services_changed_signal();

}  // namespace vorn
