// The reported Windows version from the settings (see plat_version.h).

#include "platform/res/plat_version.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace vorn::plat {
namespace {

constexpr PlatOsVersion kDefaultNt{6, 1, 7601, kPlatWin32Nt};
constexpr PlatOsVersion kPreNt{4, 10, 2222, kPlatWin32Windows};

// "major.minor" or "major.minor.build" into v; false when malformed.
bool parse_version(const char* text, PlatOsVersion& v) {
  // Parts the text leaves out stay 0: "6.1" gives build 0, not the default's 7601.
  uint32_t parts[3] = {0, 0, 0};
  int count = 0;
  const char* p = text;
  while (count < 3) {
    char* end = nullptr;
    // strtoul alone would skip leading spaces and take a sign, so a digit is asked for first; this
    // also refuses an empty part, as in "6..1".
    if (*p < '0' || *p > '9') return false;
    unsigned long n = std::strtoul(p, &end, 10);
    // On overflow strtoul returns ULONG_MAX, which a 64-bit unsigned long puts above this limit
    // too.
    if (n > 0xFFFFFFFFul) return false;
    parts[count++] = static_cast<uint32_t>(n);
    p = end;
    if (*p == '\0') break;
    if (*p != '.') return false;
    ++p;
  }
  // "6" arrives here with count 1 and fails; "6.1.7601.5" fails because p stands on the fourth
  // part. v is written only after this check.
  if (*p != '\0' || count < 2) return false;
  v = PlatOsVersion{parts[0], parts[1], parts[2], kPlatWin32Nt};
  return true;
}

// A number setting: decimal, or hexadecimal after "0x"; fallback when unset
// or malformed.
uint32_t number_setting(const char* name, uint32_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  int base = 10;
  if (text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text += 2;
  }
  // Keeps out spaces, signs and a bare "0x". A decimal text such as "ab" passes, but strtoul then
  // converts nothing and the test of *end gives the fallback.
  if (!std::isxdigit(static_cast<unsigned char>(*text))) return fallback;
  char* end = nullptr;
  // strtoul sets errno on overflow but never clears it, so an older error would make a good number
  // look malformed.
  errno = 0;
  const unsigned long n = std::strtoul(text, &end, base);
  if (errno != 0 || *end != '\0' || n > 0xFFFFFFFFul) return fallback;
  return static_cast<uint32_t>(n);
}

}  // namespace

PlatOsEdition plat_os_edition() {
  const char* sp = std::getenv("VORN_WINDOWS_SERVICE_PACK");
  return PlatOsEdition{number_setting("VORN_WINDOWS_PRODUCT_TYPE", kPlatWorkstation),
                       number_setting("VORN_WINDOWS_SUITE", 0), sp != nullptr ? sp : "",
                       number_setting("VORN_WINDOWS_SERVER_R2", 0) == 1};
}

bool plat_product_info(uint32_t& type) {
  const char* text = std::getenv("VORN_WINDOWS_PRODUCT_INFO");
  if (text == nullptr || *text == '\0') return false;
  // The fallback doubles as the mark for a bad text, so a setting of exactly 0xFFFFFFFF also
  // counts as malformed.
  constexpr uint32_t kMalformed = 0xFFFFFFFFu;
  const uint32_t n = number_setting("VORN_WINDOWS_PRODUCT_INFO", kMalformed);
  if (n == kMalformed) return false;
  type = n;
  return true;
}

PlatKernelInfo plat_kernel_info() {
  PlatKernelInfo info;
  const char* version = std::getenv("VORN_WINDOWS_KERNEL_VERSION");
  if (version != nullptr && *version != '\0') {
    info.file_version = version;
  } else {
    // With the default version this gives "6.1.7601.0". It comes from the thread's cached version,
    // unlike the settings read directly here.
    const PlatOsVersion v = plat_os_version();
    info.file_version = std::to_string(v.major) + "." + std::to_string(v.minor) + "." + std::to_string(v.build) + ".0";
  }
  const char* product = std::getenv("VORN_WINDOWS_KERNEL_PRODUCT");
  // An empty text is kept as the name here, while an empty kernel version counts as unset.
  info.product_name = product != nullptr ? product : "Linux";
  return info;
}

uint32_t plat_processor_architecture() {
#if defined(__x86_64__)
  return kPlatArchitectureAmd64;
#elif defined(__aarch64__)
  return kPlatArchitectureArm64;
#else
  return kPlatArchitectureUnknown;
#endif
}

namespace {

// Counts plat_settings_changed; a thread's version is read at a count.
std::atomic<uint64_t> g_settings_changes{0};

PlatOsVersion version_from_settings() {
  // Looked at first, so it wins over VORN_WINDOWS_VERSION when both are set.
  const char* pre = std::getenv("VORN_WINDOWS_PRE_NT");
  if (pre != nullptr && *pre != '\0' && std::strcmp(pre, "0") != 0) return kPreNt;
  PlatOsVersion v = kDefaultNt;
  const char* text = std::getenv("VORN_WINDOWS_VERSION");
  if (text != nullptr && !parse_version(text, v)) v = kDefaultNt;
  return v;
}

}  // namespace

PlatOsVersion plat_os_version() {
  struct Seen {
    bool read = false;
    uint64_t changes = 0;
    PlatOsVersion version{};
  };
  thread_local Seen seen;
  // The count is loaded before the settings are read: a change counted in between leaves the older
  // count in seen, and the next call reads again. The read flag is needed because the count itself
  // starts at 0.
  const uint64_t changes = g_settings_changes.load(std::memory_order_acquire);
  if (!seen.read || seen.changes != changes) {
    seen.version = version_from_settings();
    seen.changes = changes;
    seen.read = true;
  }
  return seen.version;
}

void plat_settings_changed() { g_settings_changes.fetch_add(1, std::memory_order_acq_rel); }

}  // namespace vorn::plat
