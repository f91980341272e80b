// Registry values and the provider key of the service, with the error each
// failure names.

#include "tools/connhost/service/svcvalues.h"

#include <cstdio>

#include "platform/base/plat_error.h"
#include "tools/common/registry/reghelp.h"
#include "tools/common/service/service.h"
#include "tools/connhost/service/svcevent.h"

namespace vorn {

// Reads the service's registry values and keys, reducing failures to a Windows error code or, for
// the Parameters key, to null. Keys are opened for reading only, and an opened key that is
// returned is the caller's to close.
uint32_t value_read_string(HKEY key, const char* name, char* buffer, uint32_t size) {
  uint32_t type = REG_NONE;
  uint32_t got = size;
  if (registry_read_string(key, name, &type, buffer, &got) == 1) return ERROR_SUCCESS;
  if (size > 0) buffer[0] = '\0';
  // type keeps its initial REG_NONE when the read reported no type, which counts as missing; a
  // failed read that did report REG_SZ counts as too long.
  if (type == REG_NONE) return ERROR_FILE_NOT_FOUND;
  return type == REG_SZ ? ERROR_MORE_DATA : ERROR_INVALID_DATA;
}

uint32_t provider_key_open(const char* key_path, HKEY* key) {
  *key = nullptr;
  if (key_path == nullptr) return ERROR_FILE_NOT_FOUND;
  HKEY opened = nullptr;
  uint32_t rc = plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, key_path, 0, KEY_READ, &opened);
  if (rc != ERROR_SUCCESS) return rc;
  bool admin = false;
  // The check is made on the opened key, not the path, so the key tested is the one handed out.
  rc = plat::plat_reg_is_admin_key(opened, &admin);
  if (rc == ERROR_SUCCESS && !admin) rc = ERROR_ACCESS_DENIED;
  if (rc != ERROR_SUCCESS) {
    plat::plat_reg_close_key(opened);
    return rc;
  }
  *key = opened;
  return ERROR_SUCCESS;
}

HKEY service_parameters_open() {
  char path[kParametersKeyPathSize];
  // Uses the name current at the call, so service_name_set must come first.
  std::snprintf(path, sizeof path, kParametersKeyFormat, service_name());
  HKEY key = nullptr;
  if (plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return nullptr;
  return key;
}

}  // namespace vorn
