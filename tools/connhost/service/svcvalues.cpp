// Registry values of the service, with the error each failure names.

#include "tools/connhost/service/svcvalues.h"

#include <cstdio>

#include "platform/plat_error.h"
#include "tools/common/registry/reghelp.h"
#include "tools/common/service/service.h"
#include "tools/connhost/service/svcevent.h"

namespace vorn {

uint32_t value_read_string(HKEY key, const char* name, char* buffer, uint32_t size) {
  uint32_t type = REG_NONE;
  uint32_t got = size;
  if (registry_read_string(key, name, &type, buffer, &got) == 1) return ERROR_SUCCESS;
  if (size > 0) buffer[0] = '\0';
  if (type == REG_NONE) return ERROR_FILE_NOT_FOUND;
  return type == REG_SZ ? ERROR_MORE_DATA : ERROR_INVALID_DATA;
}

HKEY service_parameters_open() {
  char path[512];
  std::snprintf(path, sizeof path, kParametersKeyFormat, service_name());
  HKEY key = nullptr;
  if (plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
  return key;
}

}  // namespace vorn
