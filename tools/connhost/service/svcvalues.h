// Reading the service's string values with the Windows error a failure
// event names (numbers: registry_read_dword).
#pragma once

#include <cstdint>

#include "platform/plat_registry.h"

namespace vorn {

// Reads REG_SZ value name of key into buffer (size bytes, terminated): 0, or
// ERROR_FILE_NOT_FOUND (missing), ERROR_INVALID_DATA (another type) or
// ERROR_MORE_DATA (it does not fit with its terminator); buffer is then
// empty.
uint32_t value_read_string(HKEY key, const char* name, char* buffer, uint32_t size);

// The running service's Parameters key
// (HKLM\System\CurrentControlSet\Services\<service_name()>\Parameters), opened
// for reading; null when it cannot be. Closed with plat_reg_close_key.
HKEY service_parameters_open();

}  // namespace vorn
