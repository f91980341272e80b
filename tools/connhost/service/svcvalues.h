// Reading the service's string values, and opening its provider key, with
// the Windows error a failure event names (numbers: registry_read_dword).
#pragma once

#include <cstdint>

#include "platform/registry/plat_registry.h"

namespace vorn {

// Reads REG_SZ value name of key into buffer (size bytes, terminated): 0, or
// ERROR_FILE_NOT_FOUND (missing), ERROR_INVALID_DATA (another type) or
// ERROR_MORE_DATA (it does not fit with its terminator); buffer is then
// empty.
uint32_t value_read_string(HKEY key, const char* name, char* buffer, uint32_t size);

// Opens the service provider key at key_path under HKEY_LOCAL_MACHINE (the
// provider's Path, a program this service runs as root) for reading into
// *key: 0, ERROR_FILE_NOT_FOUND when key_path is null, the registry's error,
// or ERROR_ACCESS_DENIED for a key that is not an administrators' key
// (plat_reg_is_admin_key): the path comes as text, and a key that another
// account may change is not taken. *key is null on failure.
uint32_t provider_key_open(const char* key_path, HKEY* key);

// The running service's Parameters key
// (HKLM\System\CurrentControlSet\Services\<service_name()>\Parameters), opened
// for reading; null when it cannot be. Closed with plat_reg_close_key.
HKEY service_parameters_open();

}  // namespace vorn
