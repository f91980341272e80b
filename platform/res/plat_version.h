// The Windows version the platform reports itself as (GetVersionEx).
//
// Linux is no Windows: the version probes answer from two settings. By
// default they report one fixed Windows NT version; VORN_WINDOWS_VERSION
// ("major.minor" or "major.minor.build", decimal) chooses another NT version.
// VORN_WINDOWS_PRE_NT set to anything but "" or "0" makes them report a
// Windows before NT instead (4.10, build 2222), and callers then take every
// road they take on such a system.
//
// The rest of what the version queries tell comes from further settings,
// read on every call (numbers decimal, or hexadecimal after "0x"; a malformed
// value gives the default):
//   VORN_WINDOWS_PRODUCT_TYPE    1 workstation (default), 2 domain controller,
//                                3 server
//   VORN_WINDOWS_SUITE           the suite mask (default 0)
//   VORN_WINDOWS_SERVICE_PACK    the service-pack text (default "")
//   VORN_WINDOWS_SERVER_R2       1: the second release of a server (default 0)
//   VORN_WINDOWS_PRODUCT_INFO    the edition number GetProductInfo reports;
//                                unset: GetProductInfo fails
//   VORN_WINDOWS_KERNEL_VERSION  the kernel library's file version text
//                                (default: the reported major.minor.build.0)
//   VORN_WINDOWS_KERNEL_PRODUCT  the kernel library's product name (default
//                                "Linux": a kernel not made by the maker of
//                                the system the library was first built for)
// The processor architecture is the machine's own (9 on x86-64).
#pragma once

#include <cstdint>
#include <string>

namespace vorn::plat {

inline constexpr uint32_t kPlatWin32Windows = 1;  // VER_PLATFORM_WIN32_WINDOWS: before NT
inline constexpr uint32_t kPlatWin32Nt = 2;       // VER_PLATFORM_WIN32_NT

struct PlatOsVersion {
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  uint32_t platform_id;  // kPlatWin32Nt or kPlatWin32Windows
};

// The version as the settings give it. A malformed VORN_WINDOWS_VERSION gives
// the default NT version. The two settings are read by a thread's first call
// and again after plat_settings_changed (every file lock asks for the
// version: a walk of the environment each time would cost more than the
// lock).
PlatOsVersion plat_os_version();
// Makes the next plat_os_version of every thread read its settings again: a
// process that changes them while it runs (a test) calls it after each
// change.
void plat_settings_changed();

inline constexpr uint32_t kPlatWorkstation = 1;  // VER_NT_WORKSTATION
inline constexpr uint32_t kPlatArchitectureAmd64 = 9;
inline constexpr uint32_t kPlatArchitectureArm64 = 12;
inline constexpr uint32_t kPlatArchitectureUnknown = 0xFFFF;

// What GetVersionEx tells beside the numbers.
struct PlatOsEdition {
  uint32_t product_type;
  uint32_t suite_mask;
  std::string service_pack;
  bool server_r2;  // GetSystemMetrics (SM_SERVERR2)
};
PlatOsEdition plat_os_edition();

// GetProductInfo: true with the edition number when the setting gives one.
bool plat_product_info(uint32_t& type);

// The kernel library's version information: its file version and product
// name texts.
struct PlatKernelInfo {
  std::string file_version;
  std::string product_name;
};
PlatKernelInfo plat_kernel_info();

// GetNativeSystemInfo's processor architecture.
uint32_t plat_processor_architecture();

}  // namespace vorn::plat
