// Event sources of the connection services and the providers' own
// registration.
//
// An event source is the key
//   SYSTEM\CurrentControlSet\Services\EventLog\Application\<service name>
// with the default value "Wendmoor Event Source", CategoryMessageFile and
// EventMessageFile (REG_EXPAND_SZ: the console's program, whose message
// table holds the texts), CategoryCount 3 and TypesSupported 7. The event
// log reads a record's text from that message file.
#pragma once

#include <cstdint>

#include <cstddef>

#include "platform/registry/plat_registry.h"

namespace vorn {

inline constexpr char kEventSourceRootPath[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application";
inline constexpr char kEventSourceDefault[] = "Wendmoor Event Source";
inline constexpr uint32_t kEventCategoryCount = 3;
inline constexpr uint32_t kEventTypesSupported = 7;
// The longest event-source key path: the root path, a backslash and a
// service name of up to 255 bytes (any name a service may have).
inline constexpr size_t kEventSourcePathMax = sizeof kEventSourceRootPath + 255;

// event_source_register_at with the administered root key.
int event_source_register(const char* name);
// Writes the event source name (a usable key name, see
// service_display_name_usable; its key path at most kEventSourcePathMax
// characters) under root: event_source_write's result, or 0.
int event_source_register_at(HKEY root, const char* name);
// Writes the event-source key key_path under root: 1 at once without a
// service control manager; 0 when the console's Path under root is missing
// or a step fails; 1 when all was written.
int event_source_write(HKEY root, const char* key_path);
// Deletes the event source named by the part of name after its last
// separator (or all of it), with its subkeys: 1 on success (and always
// without a service control manager); 0 for an empty or unusable name or a
// failure.
int event_source_delete(HKEY root, const char* name);

// Registers the calling program as the provider key_path (under
// HKEY_LOCAL_MACHINE): when the key exists with another program's Path, the
// key path and the banner get the version mark "_07.12" and " Version
// 07.12". Writes Path (this program), ServiceName, Port, Listen, Direct and,
// when given, ConfigArg, then the event source event_key_path. 1 when all
// succeeded.
int provider_register(const char* key_path, const char* banner, uint32_t port, uint32_t listen, uint32_t direct,
                      const char* event_key_path, const char* config_arg);
// Removes the last provider key whose Path is this program (with a service
// control manager), or the RunServices value run_value (without one), then
// the event source event_name. 1, or 0 when this program's path cannot be
// had or the RunServices key does not open.
int provider_unregister(const char* event_name, const char* run_value);

}  // namespace vorn
