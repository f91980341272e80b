// Registry values of the service, with the error each failure names.

#include "tools/connhost/service/svcvalues.h"

#include "platform/plat_error.h"

namespace vorn {

uint32_t value_read_string(HKEY key, const char* name, char* buffer, uint32_t size) {
  if (size == 0) return ERROR_MORE_DATA;
  buffer[0] = '\0';
  uint32_t type = REG_NONE;
  uint32_t got = size;
  const uint32_t rc = plat::plat_reg_query_value_ex(key, name, nullptr, &type, buffer, &got);
  if (rc != ERROR_SUCCESS) {
    buffer[0] = '\0';
    return rc;
  }
  if (type != REG_SZ) {
    buffer[0] = '\0';
    return ERROR_INVALID_DATA;
  }
  if (got > 0 && buffer[got - 1] == '\0') return ERROR_SUCCESS;
  if (got == size) {  // no room for the terminator it lacks
    buffer[0] = '\0';
    return ERROR_MORE_DATA;
  }
  buffer[got] = '\0';  // a value stored without its terminator gets one
  return ERROR_SUCCESS;
}

uint32_t value_read_dword(HKEY key, const char* name, uint32_t* value) {
  uint32_t type = REG_NONE;
  uint8_t bytes[4];
  uint32_t got = sizeof bytes;
  const uint32_t rc = plat::plat_reg_query_value_ex(key, name, nullptr, &type, bytes, &got);
  if (rc == ERROR_MORE_DATA) return ERROR_INVALID_DATA;
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_DWORD || got != 4) return ERROR_INVALID_DATA;
  *value = static_cast<uint32_t>(bytes[0]) | static_cast<uint32_t>(bytes[1]) << 8 |
           static_cast<uint32_t>(bytes[2]) << 16 | static_cast<uint32_t>(bytes[3]) << 24;
  return ERROR_SUCCESS;
}

}  // namespace vorn
