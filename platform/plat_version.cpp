// The reported Windows version from the settings (see plat_version.h).

#include "platform/plat_version.h"

#include <cstdlib>
#include <cstring>

namespace vorn::plat {
namespace {

constexpr PlatOsVersion kDefaultNt{6, 1, 7601, kPlatWin32Nt};
constexpr PlatOsVersion kPreNt{4, 10, 2222, kPlatWin32Windows};

// "major.minor" or "major.minor.build" into v; false when malformed.
bool parse_version(const char* text, PlatOsVersion& v) {
  uint32_t parts[3] = {0, 0, 0};
  int count = 0;
  const char* p = text;
  while (count < 3) {
    char* end = nullptr;
    // strtoul would skip leading blanks and accept a sign, so a digit is required first; this also
    // rejects an empty part, as in "6." or "6..1".
    if (*p < '0' || *p > '9') return false;
    unsigned long n = std::strtoul(p, &end, 10);
    // A number that overflows strtoul comes back as ULONG_MAX and is refused here too.
    if (n > 0xFFFFFFFFul) return false;
    parts[count++] = static_cast<uint32_t>(n);
    p = end;
    if (*p == '\0') break;
    if (*p != '.') return false;
    ++p;
  }
  if (*p != '\0' || count < 2) return false;
  v = PlatOsVersion{parts[0], parts[1], parts[2], kPlatWin32Nt};
  return true;
}

}  // namespace

PlatOsVersion plat_os_version() {
  const char* pre = std::getenv("VORN_WINDOWS_PRE_NT");
  // Tested first, so this setting wins over VORN_WINDOWS_VERSION.
  if (pre != nullptr && *pre != '\0' && std::strcmp(pre, "0") != 0) return kPreNt;
  PlatOsVersion v = kDefaultNt;
  const char* text = std::getenv("VORN_WINDOWS_VERSION");
  if (text != nullptr && !parse_version(text, v)) v = kDefaultNt;
  return v;
}

}  // namespace vorn::plat
