// The Windows version the platform reports itself as (GetVersionEx).
//
// Linux is no Windows: the version probes answer from two settings. By
// default they report one fixed Windows NT version; VORN_WINDOWS_VERSION
// ("major.minor" or "major.minor.build", decimal) chooses another NT version.
// VORN_WINDOWS_PRE_NT set to anything but "" or "0" makes them report a
// Windows before NT instead (4.10, build 2222), and callers then take every
// road they take on such a system.
#pragma once

#include <cstdint>

namespace vorn::plat {

inline constexpr uint32_t kPlatWin32Windows = 1;  // VER_PLATFORM_WIN32_WINDOWS: before NT
inline constexpr uint32_t kPlatWin32Nt = 2;       // VER_PLATFORM_WIN32_NT

struct PlatOsVersion {
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  uint32_t platform_id;  // kPlatWin32Nt or kPlatWin32Windows
};

// The version as the settings give it now (read on every call, so a test may
// change them). A malformed VORN_WINDOWS_VERSION gives the default NT version.
PlatOsVersion plat_os_version();

}  // namespace vorn::plat
