// Reading and writing values of HKEY_LOCAL_MACHINE from a test whose
// platform root is a temporary folder, as the programs' tests set up and
// check the registry around the programs.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/registry/plat_registry.h"

namespace vorn::test {

// Sets the value name of the key path (made when missing) to type and the
// size bytes at data: the registry's result.
inline uint32_t set_value(const std::string& path, const char* name, uint32_t type, const void* data, uint32_t size) {
  HKEY key = nullptr;
  uint32_t rc =
      plat::plat_reg_create_key_ex(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return rc;
  rc = plat::plat_reg_set_value_ex(key, name, 0, type, data, size);
  plat::plat_reg_close_key(key);
  return rc;
}

// A REG_SZ value (terminator counted), a REG_DWORD value.
inline uint32_t set_sz(const std::string& path, const char* name, const std::string& text) {
  return set_value(path, name, REG_SZ, text.c_str(), static_cast<uint32_t>(text.size() + 1));
}
inline uint32_t set_dword(const std::string& path, const char* name, uint32_t value) {
  return set_value(path, name, REG_DWORD, &value, sizeof value);
}

// A value's type and bytes; type REG_NONE when it (or its key) is missing.
struct Value {
  uint32_t type = REG_NONE;
  std::string bytes;
  uint32_t dword() const {
    uint32_t v = 0;
    if (bytes.size() == 4) std::memcpy(&v, bytes.data(), 4);
    return v;
  }
  std::string text() const { return std::string(bytes.c_str()); }
};

inline Value get_value(const std::string& path, const char* name) {
  Value v;
  HKEY key = nullptr;
  if (plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return v;
  uint32_t size = 0;
  uint32_t type = REG_NONE;
  if (plat::plat_reg_query_value_ex(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
    v.bytes.resize(size);
    if (plat::plat_reg_query_value_ex(key, name, nullptr, &type, v.bytes.data(), &size) == ERROR_SUCCESS) v.type = type;
  }
  plat::plat_reg_close_key(key);
  return v;
}

inline bool key_exists(const std::string& path) {
  HKEY key = nullptr;
  const bool ok = plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS;
  if (key != nullptr) plat::plat_reg_close_key(key);
  return ok;
}

}  // namespace vorn::test
