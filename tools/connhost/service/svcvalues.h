// Reading the service's registry values with the Windows error a failure
// event names.
#pragma once

#include <cstdint>

#include "platform/plat_registry.h"

namespace vorn {

// Reads REG_SZ value name of key into buffer (size bytes, terminated): 0, or
// ERROR_FILE_NOT_FOUND (missing), ERROR_INVALID_DATA (another type) or
// ERROR_MORE_DATA (it does not fit with its terminator); buffer is then
// empty.
uint32_t value_read_string(HKEY key, const char* name, char* buffer, uint32_t size);
// Reads REG_DWORD value name of key: 0, or ERROR_FILE_NOT_FOUND or
// ERROR_INVALID_DATA (another type or size); *value is untouched then.
uint32_t value_read_dword(HKEY key, const char* name, uint32_t* value);

}  // namespace vorn
