// The object group setting over getgrnam_r.

#include "platform/plat_access.h"

#include <grp.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace vorn::plat {

PlatGroupSetting plat_object_group_setting(gid_t* gid) {
  const char* g = std::getenv("VORN_OBJECT_GROUP");
  if (g == nullptr || *g == '\0') return PlatGroupSetting::kUnset;
  char* end = nullptr;
  unsigned long number = std::strtoul(g, &end, 10);
  if (end != g && *end == '\0') {  // a group number
    *gid = static_cast<gid_t>(number);
    return PlatGroupSetting::kGroup;
  }
  // A group with many members needs a larger buffer than the first guess.
  std::vector<char> buf(16384);
  for (;;) {
    struct group grp;
    struct group* res = nullptr;
    int rc = ::getgrnam_r(g, &grp, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (size_t{1} << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || res == nullptr) return PlatGroupSetting::kUnknown;
    *gid = res->gr_gid;
    return PlatGroupSetting::kGroup;
  }
}

bool plat_object_group(gid_t& gid) { return plat_object_group_setting(&gid) == PlatGroupSetting::kGroup; }

}  // namespace vorn::plat
