// Status codes: the 32-bit failure values of the library and the storage
// engine, 0 on success.
//
//   bits 0-15   code    the particular failure within its module
//   bits 16-29  module  the class of failure (0 = success, 16383 has no text)
//   bit  30     system  an exhausted system resource (out of memory)
//   bit  31     always 0
//
// Written in hexadecimal a status shows its module in the upper four digits
// and its code in the lower four (0x0011005F: module 17, code 95).
#pragma once

#include <cstdint>

namespace vorn {

using StatusCode = uint32_t;

inline constexpr StatusCode kStatusOk = 0;
inline constexpr uint32_t kStatusModuleNoText = 0x3FFF;

// ((system & 1) << 30) | ((module & 0x3FFF) << 16) | (code & 0xFFFF).
constexpr StatusCode status_make(uint32_t module, uint32_t code, uint32_t system) {
  return ((system & 1u) << 30) | ((module & 0x3FFFu) << 16) | (code & 0xFFFFu);
}

// The module of a status; the system flag does not reach the result.
constexpr uint32_t status_module(StatusCode status) { return (status >> 16) & 0x3FFFu; }

// The code of a status.
constexpr uint32_t status_code(StatusCode status) { return status & 0xFFFFu; }

// The fixed English text of a module and code: "Success" for module 0; the
// module's code-0 text for an unlisted code; null for module 16383 and for a
// module without rows. The text is static.
const char* status_message(uint32_t module, uint32_t code);

}  // namespace vorn
