// Windows probes over what the platform reports (platform/res/plat_version.h:
// one fixed NT version, or a Windows before NT when the setting asks for it;
// the kernel library's version information; the machine's architecture).
//
// Probes that ask an optional system library (the desktop composition and
// the common-controls version) load it by its Windows name through the
// platform's library loader, which finds no such library on a plain Linux
// system: they then give their safe answers. Probes marked "computed once"
// keep their first answer for the life of the process.
#pragma once

#include <cstdint>

namespace vorn {

// Whether the system is Windows NT.
bool os_is_nt();

// False unless the system is Windows NT; true when its major version is above
// major, or equal with a minor version of at least minor.
bool os_version_at_least(uint32_t major, uint32_t minor);

// Whether the native processor architecture is AMD64.
bool os_is_64bit();

// Computed once: false when the kernel library's product name contains
// "microsoft" (case-blind), true otherwise (also when it cannot be read).
bool kernel_is_foreign();

// True when kernel_is_foreign; on NT 6.0 or later the answer of
// DwmIsCompositionEnabled from dwmapi.dll (true when the library, its entry
// point or the call fails); false on older systems.
bool dwm_composition_enabled();

// The version block DllGetVersion fills (DLLVERSIONINFO, 20 bytes).
struct DllVersionInfo {
  uint32_t size;  // 20, set by the caller
  uint32_t major;
  uint32_t minor;
  uint32_t build;
  uint32_t platform_id;
};
static_assert(sizeof(DllVersionInfo) == 20);

// Loads the library, calls its DllGetVersion with block, frees the library;
// true when the call succeeded (returned 0).
bool dll_get_version(const char* library, DllVersionInfo* block);

// The common-controls library's major version (minor into *minor when
// given); asked once, 0 when it could not be read.
uint32_t comctl32_version(uint32_t* minor);

}  // namespace vorn
