// The object and administration group settings over getgrnam_r, the
// shared-state and administrators' access rules, group membership of the
// caller and, for the owner of the administrators' state, of an account.

#include "platform/logon/plat_access.h"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_path.h"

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

// Gives fd the group gid ((gid_t)-1: keeps its own) and then the mode, which
// the process umask does not reduce.
bool apply(int fd, gid_t gid, mode_t mode) {
  // Not a member of the group: the object keeps its group, and the mode then
  // opens it to that group only.
  if (gid != static_cast<gid_t>(-1)) (void)plat_calls().fchown(fd, static_cast<uid_t>(-1), gid);
  // fchmod after fchown: a change of group clears the set-group-id bit.
  return plat_calls().fchmod(fd, mode) == 0;
}

// Whether the user uid belongs to the group gid by the user and group
// databases: as its primary group or one of its supplementary groups.
bool account_in_group(uid_t uid, gid_t gid) {
  std::vector<char> buf(16384);
  struct passwd pw;
  struct passwd* res = nullptr;
  for (;;) {
    const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (size_t{1} << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || res == nullptr) return false;
    break;
  }
  if (pw.pw_gid == gid) return true;
  std::vector<gid_t> groups(64);
  for (;;) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      break;
    }
    // n now holds the number needed; a database that keeps growing it is
    // not followed without end.
    if (n <= static_cast<int>(groups.size()) || groups.size() >= 65536) return false;
    groups.resize(static_cast<size_t>(n));
  }
  return std::find(groups.begin(), groups.end(), gid) != groups.end();
}

}  // namespace

PlatGroupSetting plat_object_group_setting(gid_t* gid) { return group_setting("VORN_OBJECT_GROUP", gid); }

PlatGroupSetting plat_admin_group_setting(gid_t* gid) { return group_setting("VORN_ADMIN_GROUP", gid); }

bool plat_object_group(gid_t& gid) { return plat_object_group_setting(&gid) == PlatGroupSetting::kGroup; }

namespace {

// The access of state shared by every session: with a group set, that
// group's (0660, folders 02775); unset, unset_access; with a name the group
// database does not know, private (0600, 0755).
PlatSharedAccess group_access(PlatSharedAccess unset_access) {
  gid_t gid = static_cast<gid_t>(-1);
  switch (plat_object_group_setting(&gid)) {
    case PlatGroupSetting::kGroup:
      return {0660, 02775, gid};
    case PlatGroupSetting::kUnset:
      return unset_access;
    case PlatGroupSetting::kUnknown:
      break;
  }
  return {0600, 0755, static_cast<gid_t>(-1)};
}

}  // namespace

PlatSharedAccess plat_shared_access() { return group_access({0660, 02775, static_cast<gid_t>(-1)}); }

bool plat_shared_apply(int fd, bool folder) {
  const PlatSharedAccess a = plat_shared_access();
  return apply(fd, a.gid, folder ? a.dir_mode : a.file_mode);
}

PlatSharedAccess plat_session_access() { return group_access({0666, 01777, static_cast<gid_t>(-1)}); }

bool plat_session_apply(int fd, bool folder) {
  const PlatSharedAccess a = plat_session_access();
  return apply(fd, a.gid, folder ? a.dir_mode : a.file_mode);
}

bool plat_shared_file_trusted(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || st.st_nlink > 1) return false;
  const bool own = st.st_uid == 0 || st.st_uid == plat_calls().geteuid();
  gid_t gid = static_cast<gid_t>(-1);
  switch (plat_object_group_setting(&gid)) {
    case PlatGroupSetting::kGroup:
      return (st.st_mode & S_IRWXO) == 0 && (own || st.st_gid == gid);
    case PlatGroupSetting::kUnset:
      return own || (st.st_mode & (S_IROTH | S_IWOTH)) == (S_IROTH | S_IWOTH);
    case PlatGroupSetting::kUnknown:
      break;
  }
  return (st.st_mode & S_IRWXO) == 0 && own;
}

bool plat_group_folder_apply(int fd) {
  gid_t gid = static_cast<gid_t>(-1);
  switch (plat_object_group_setting(&gid)) {
    case PlatGroupSetting::kGroup:
      return apply(fd, gid, 02770);
    case PlatGroupSetting::kUnset:
      return apply(fd, static_cast<gid_t>(-1), 02770);
    case PlatGroupSetting::kUnknown:
      break;
  }
  return apply(fd, static_cast<gid_t>(-1), 0700);
}

PlatSharedAccess plat_admin_access() {
  gid_t gid;
  if (plat_admin_group_setting(&gid) == PlatGroupSetting::kGroup) return {0664, 02775, gid};
  return {0644, 0755, static_cast<gid_t>(-1)};
}

bool plat_admin_apply(int fd, PlatAdminObject what) {
  const PlatSharedAccess a = plat_admin_access();
  mode_t mode = a.file_mode;
  if (what == PlatAdminObject::kFolder) mode = a.dir_mode;
  if (what == PlatAdminObject::kPrivateFile) mode = a.gid == static_cast<gid_t>(-1) ? 0600 : 0660;
  return apply(fd, a.gid, mode);
}

bool plat_admin_guarded(const struct stat& st) {
  if ((st.st_mode & S_IWOTH) != 0) return false;
  gid_t admin;
  const bool group = plat_admin_group_setting(&admin) == PlatGroupSetting::kGroup;
  if ((st.st_mode & S_IWGRP) != 0 && !(group && st.st_gid == admin)) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid == 0 || st.st_uid == plat_calls().geteuid()) return true;
  return group && account_in_group(st.st_uid, admin);
}

bool plat_admin_guarded_path(const std::string& dir) {
  std::string root = plat_root();
  // Folders from the platform root down; a path outside it (not made by this
  // layer) is walked from "/".
  if (dir.compare(0, root.size(), root) != 0 || (dir.size() > root.size() && dir[root.size()] != '/')) root.clear();
  std::string cur = root.empty() ? "/" : root;
  size_t at = root.size();
  for (;;) {
    struct stat st;
    if (plat_calls().stat(cur.c_str(), &st) != 0) return false;
    if (!S_ISDIR(st.st_mode)) {
      errno = ENOTDIR;
      return false;
    }
    if (!plat_admin_guarded(st)) {
      errno = EACCES;
      return false;
    }
    while (at < dir.size() && dir[at] == '/') ++at;
    if (at >= dir.size()) return true;
    const size_t end = std::min(dir.find('/', at), dir.size());
    cur = dir.substr(0, end);
    at = end;
  }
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

namespace {

// Whether want is a peer's group or one of its supplementary groups.
bool peer_in_group(gid_t want, gid_t gid, const gid_t* groups, size_t count) {
  return gid == want || std::find(groups, groups + count, want) != groups + count;
}

// The rule of sessions (plat_access.h) over a test of membership in the
// object group.
template <class InGroup>
bool session_by(InGroup in_group) {
  gid_t objects;
  const PlatGroupSetting s = plat_object_group_setting(&objects);
  return s == PlatGroupSetting::kUnset || (s == PlatGroupSetting::kGroup && in_group(objects));
}

}  // namespace

bool plat_peer_is_admin(uid_t uid, gid_t gid, const gid_t* groups, size_t count) {
  if (uid == 0) return true;
  gid_t admin;
  return plat_admin_group_setting(&admin) == PlatGroupSetting::kGroup && peer_in_group(admin, gid, groups, count);
}

bool plat_caller_is_session() { return session_by([](gid_t objects) { return plat_caller_in_group(objects); }); }

bool plat_peer_is_session(gid_t gid, const gid_t* groups, size_t count) {
  return session_by([&](gid_t objects) { return peer_in_group(objects, gid, groups, count); });
}

}  // namespace vorn::plat
