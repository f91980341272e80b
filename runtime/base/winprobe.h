// Windows version probes over the version the platform reports
// (platform/plat_version.h: one fixed NT version, or a Windows before NT when
// the setting asks for it).
#pragma once

#include <cstdint>

namespace vorn {

// Whether the system is Windows NT.
bool os_is_nt();

// False unless the system is Windows NT; true when its major version is above
// major, or equal with a minor version of at least minor.
bool os_version_at_least(uint32_t major, uint32_t minor);

}  // namespace vorn
