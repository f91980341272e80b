// Windows version probes (see winprobe.h).

#include "runtime/base/winprobe.h"

#include "platform/plat_version.h"

namespace vorn {

bool os_is_nt() { return plat::plat_os_version().platform_id == plat::kPlatWin32Nt; }

bool os_version_at_least(uint32_t major, uint32_t minor) {
  const plat::PlatOsVersion v = plat::plat_os_version();
  if (v.platform_id != plat::kPlatWin32Nt) return false;
  return v.major > major || (v.major == major && v.minor >= minor);
}

}  // namespace vorn
