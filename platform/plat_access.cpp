// The object and administration group settings over getgrnam_r, the
// shared-state access rule, and group membership of the caller.

#include "platform/plat_access.h"

#include "platform/plat_calls.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vorn::plat {

namespace {

// Reads a group setting (the rules in plat_access.h).
PlatGroupSetting group_setting(const char* variable, gid_t* gid) {
  const char* g = std::getenv(variable);
  if (g == nullptr || *g == '\0') return PlatGroupSetting::kUnset;
  // A group number is digits only, within the group id's range: strtoul
  // would take a sign and wrap it, or cut a larger number to another group.
  gid_t number = 0;
  const char* end = g + std::strlen(g);
  if (g[0] >= '0' && g[0] <= '9') {
    const auto [stop, error] = std::from_chars(g, end, number);
    if (error == std::errc() && stop == end) {
      *gid = number;
      return PlatGroupSetting::kGroup;
    }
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

}  // namespace

PlatGroupSetting plat_object_group_setting(gid_t* gid) { return group_setting("VORN_OBJECT_GROUP", gid); }

PlatGroupSetting plat_admin_group_setting(gid_t* gid) { return group_setting("VORN_ADMIN_GROUP", gid); }

bool plat_object_group(gid_t& gid) { return plat_object_group_setting(&gid) == PlatGroupSetting::kGroup; }

PlatSharedAccess plat_shared_access() {
  gid_t gid = static_cast<gid_t>(-1);
  switch (plat_object_group_setting(&gid)) {
    case PlatGroupSetting::kGroup:
      return {0660, 02775, gid};
    case PlatGroupSetting::kUnset:
      return {0660, 02775, static_cast<gid_t>(-1)};
    case PlatGroupSetting::kUnknown:
      break;
  }
  return {0600, 0755, static_cast<gid_t>(-1)};
}

bool plat_shared_apply(int fd, bool folder) {
  const PlatSharedAccess a = plat_shared_access();
  // Not a member of the group: the object keeps its group, and the mode then
  // opens it to that group only.
  if (a.gid != static_cast<gid_t>(-1)) (void)plat_calls().fchown(fd, static_cast<uid_t>(-1), a.gid);
  // fchmod after fchown: a change of group clears the set-group-id bit.
  return plat_calls().fchmod(fd, folder ? a.dir_mode : a.file_mode) == 0;
}

bool plat_caller_in_group(gid_t gid) {
  if (plat_calls().getegid() == gid) return true;
  const int n = ::getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = ::getgroups(n, groups.data());
  for (int i = 0; i < got; ++i)
    if (groups[static_cast<size_t>(i)] == gid) return true;
  return false;
}

bool plat_caller_is_admin() {
  if (plat_calls().geteuid() == 0) return true;
  gid_t admin;
  return plat_admin_group_setting(&admin) == PlatGroupSetting::kGroup && plat_caller_in_group(admin);
}

bool plat_peer_is_admin(uid_t uid, gid_t gid, const gid_t* groups, size_t count) {
  if (uid == 0) return true;
  gid_t admin;
  if (plat_admin_group_setting(&admin) != PlatGroupSetting::kGroup) return false;
  if (gid == admin) return true;
  for (size_t i = 0; i < count; ++i)
    if (groups[i] == admin) return true;
  return false;
}

}  // namespace vorn::plat
