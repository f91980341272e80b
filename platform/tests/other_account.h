// For tests that act as another account: a child process (running as root)
// drops to the account "nobody" with the given supplementary groups.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace vorn::plat {

// Becomes "nobody" with the comma-separated group numbers in groups as its
// only supplementary groups (empty: none). False when it could not.
inline bool test_become_other_account(const std::string& groups) {
  struct passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return false;
  std::vector<gid_t> list;
  size_t pos = 0;
  while (pos < groups.size()) {
    size_t comma = groups.find(',', pos);
    if (comma == std::string::npos) comma = groups.size();
    list.push_back(static_cast<gid_t>(std::stoul(groups.substr(pos, comma - pos))));
    pos = comma + 1;
  }
  return ::setgroups(list.size(), list.data()) == 0 && ::setgid(pw->pw_gid) == 0 && ::setuid(pw->pw_uid) == 0;
}

}  // namespace vorn::plat
