// Registry values of the service, with the error each failure names.

#include "tools/connhost/service/svcvalues.h"

#include "platform/plat_error.h"
#include "tools/common/registry/reghelp.h"

namespace vorn {

uint32_t value_read_string(HKEY key, const char* name, char* buffer, uint32_t size) {
  uint32_t type = REG_NONE;
  uint32_t got = size;
  if (registry_read_string(key, name, &type, buffer, &got) == 1) return ERROR_SUCCESS;
  if (size > 0) buffer[0] = '\0';
  if (type == REG_NONE) return ERROR_FILE_NOT_FOUND;
  return type == REG_SZ ? ERROR_MORE_DATA : ERROR_INVALID_DATA;
}

}  // namespace vorn
