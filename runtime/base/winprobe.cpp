// Windows probes (see winprobe.h).

#include "runtime/base/winprobe.h"

#include <atomic>
#include <cctype>
#include <mutex>
#include <string>

#include "platform/res/plat_dll.h"
#include "platform/res/plat_version.h"

namespace vorn {
namespace {

using DllGetVersionFn = int32_t (*)(DllVersionInfo*);
using DwmIsCompositionEnabledFn = int32_t (*)(int*);

}  // namespace

bool os_is_nt() { return plat::plat_os_version().platform_id == plat::kPlatWin32Nt; }

bool os_version_at_least(uint32_t major, uint32_t minor) {
  const plat::PlatOsVersion v = plat::plat_os_version();
  if (v.platform_id != plat::kPlatWin32Nt) return false;
  // The minor number counts only when the majors are equal: 10.0 passes a test for 6.2, while 6.1
  // does not.
  return v.major > major || (v.major == major && v.minor >= minor);
}

bool os_is_64bit() { return plat::plat_processor_architecture() == plat::kPlatArchitectureAmd64; }

bool kernel_is_foreign() {
  static const bool foreign = [] {
    std::string product = plat::plat_kernel_info().product_name;
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (char& c : product) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // An empty product name contains no match either, so it counts as foreign.
    return product.find("microsoft") == std::string::npos;
  }();
  return foreign;
}

bool dwm_composition_enabled() {
  if (kernel_is_foreign()) return true;
  if (!os_version_at_least(6, 0)) return false;
  static std::once_flag once;
  static DwmIsCompositionEnabledFn entry = nullptr;
  // The module stays open on purpose of the cached entry: closing it could leave the pointer
  // dangling for later calls.
  std::call_once(once, [] {
    plat::PlatModule dwm = plat::plat_dll_open("dwmapi.dll");
    if (dwm != nullptr) {
      entry = reinterpret_cast<DwmIsCompositionEnabledFn>(plat::plat_dll_symbol(dwm, "DwmIsCompositionEnabled"));
    }
  });
  if (entry == nullptr) return true;
  int enabled = 0;
  // A nonzero result is a failed call and counts as enabled; only a successful call that leaves 0
  // in enabled gives false.
  return entry(&enabled) != 0 || enabled != 0;
}

bool dll_get_version(const char* library, DllVersionInfo* block) {
  if (library == nullptr || block == nullptr) return false;
  plat::PlatModule module = plat::plat_dll_open(library);
  if (module == nullptr) return false;
  auto fn = reinterpret_cast<DllGetVersionFn>(plat::plat_dll_symbol(module, "DllGetVersion"));
  // The caller must have set block->size. The call has to come before the close, since fn points
  // into the module.
  const bool ok = fn != nullptr && fn(block) == 0;
  plat::plat_dll_close(module);
  return ok;
}

uint32_t comctl32_version(uint32_t* minor) {
  static const DllVersionInfo version = [] {
    DllVersionInfo block{sizeof(DllVersionInfo), 0, 0, 0, 0};
    // A failed call may have written part of the block, so it is reset and both version numbers
    // read 0.
    if (!dll_get_version("Comctl32.dll", &block)) block = DllVersionInfo{sizeof(DllVersionInfo), 0, 0, 0, 0};
    return block;
  }();
  if (minor != nullptr) *minor = version.minor;
  return version.major;
}

}  // namespace vorn
