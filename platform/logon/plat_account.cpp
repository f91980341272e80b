// Account lookups over getpwnam_r and getgrnam_r (see plat_account.h).

#include "platform/logon/plat_account.h"

#include <grp.h>
#include <pwd.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"

namespace vorn::plat {
namespace {

// Upper bound for the lookup buffers. The size is tested before each doubling, so the last attempt
// is made with exactly 4 MiB: from 4096 bytes that takes ten doublings, from 16384 eight. ERANGE
// at that size ends the loop as a failed lookup.
constexpr size_t kLookupBufferMax = size_t{1} << 22;

// Leaves uid and gid untouched on failure. A database error and a missing user both return false,
// so callers cannot tell them apart.
bool user_entry(const std::string& name, uint32_t& uid, uint32_t& gid) {
  std::vector<char> buf(4096);
  for (;;) {
    struct passwd pw;
    struct passwd* res = nullptr;
    const int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < kLookupBufferMax) {
      buf.resize(buf.size() * 2);
      continue;
    }
    // A missing entry is reported as rc 0 with a null res, so both must be tested before res is
    // read.
    if (rc != 0 || res == nullptr) return false;
    uid = res->pw_uid;
    gid = res->pw_gid;
    return true;
  }
}

bool user_id(const std::string& name, uint32_t& id) {
  uint32_t gid = 0;
  return user_entry(name, id, gid);
}

bool group_id(const std::string& name, uint32_t& id) {
  std::vector<char> buf(16384);
  for (;;) {
    struct group grp;
    struct group* res = nullptr;
    const int rc = ::getgrnam_r(name.c_str(), &grp, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < kLookupBufferMax) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || res == nullptr) return false;
    id = res->gr_gid;
    return true;
  }
}

}  // namespace

bool plat_user_lookup(const char* name, PlatUser& out) {
  if (name == nullptr || *name == '\0' || !user_entry(name, out.uid, out.gid)) return plat_fail(ERROR_NONE_MAPPED);
  out.name = name;
  return true;
}

bool plat_account_lookup(const char* name, PlatAccount& out) {
  if (name == nullptr || *name == '\0') return plat_fail(ERROR_NONE_MAPPED);
  std::string account = name;
  // Splits at the last backslash: "HOST\ann" gives domain "HOST" and account "ann". A forward
  // slash does not separate here and stays part of the name.
  const size_t slash = account.rfind('\\');
  if (slash != std::string::npos) {
    const std::string domain = account.substr(0, slash);
    if (!domain.empty() && domain != "." && !plat_is_this_machine(domain.c_str())) {
      return plat_fail(ERROR_NONE_MAPPED);
    }
    account.erase(0, slash + 1);
  }
  uint32_t id = 0;
  // The order matters when a user and a group share a name: the user wins. An empty account, as
  // left by "HOST\", skips both lookups and fails.
  if (!account.empty() && user_id(account, id)) {
    out = {false, id};
    return true;
  }
  if (!account.empty() && group_id(account, id)) {
    out = {true, id};
    return true;
  }
  return plat_fail(ERROR_NONE_MAPPED);
}

bool plat_account_sid(const std::string& name, std::vector<uint8_t>& sid) {
  sid.clear();
  PlatAccount account{};
  if (!plat_account_lookup(name.c_str(), account)) return false;
  const uint32_t sub[2] = {account.group ? 2u : 1u, account.id};
  // Eight header bytes, then two sub-authorities of four bytes, lowest byte first. User 1000
  // (0x3E8) gives 1 2 0 0 0 0 0 22, then 1 0 0 0, then E8 03 00 00 in hex: 16 bytes.
  sid = {1, 2, 0, 0, 0, 0, 0, 22};
  for (uint32_t v : sub)
    for (int i = 0; i < 4; ++i) sid.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return true;
}

bool plat_account_user_name(uint32_t uid, std::string& name) {
  name.clear();
  std::vector<char> buf(4096);
  for (;;) {
    struct passwd pw;
    struct passwd* res = nullptr;
    const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < kLookupBufferMax) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || res == nullptr || res->pw_name == nullptr) return plat_fail(ERROR_NONE_MAPPED);
    // Copied while buf is alive, because pw_name points into it.
    name = res->pw_name;
    return true;
  }
}

uint32_t plat_current_user_id() { return plat_calls().geteuid(); }

uint32_t plat_current_group_id() { return plat_calls().getegid(); }

std::vector<uint32_t> plat_current_groups() {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const int n = ::getgroups(0, nullptr);
    if (n <= 0) return {};
    std::vector<gid_t> g(static_cast<size_t>(n));
    const int got = ::getgroups(n, g.data());
    if (got < 0) continue;  // the list grew meanwhile
    // Ends at got, not n, since the list may have shrunk between the two calls.
    return std::vector<uint32_t>(g.begin(), g.begin() + got);
  }
  return {};
}

std::string plat_machine_name() {
  // The zeroed array and the size one short keep a final terminator even if the host name is cut.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return host;
}

bool plat_is_this_machine(const char* name) {
  if (name == nullptr) return true;
  while (*name == '\\' || *name == '/') ++name;
  if (*name == '\0' || std::strcmp(name, ".") == 0 || ::strcasecmp(name, "localhost") == 0) return true;
  const std::string host = plat_machine_name();
  if (host.empty()) return false;
  if (::strcasecmp(name, host.c_str()) == 0) return true;
  const size_t dot = host.find('.');
  // Only the host's own name is shortened: host "web1.lan" accepts "WEB1", but host "web1" does
  // not accept "web1.lan".
  return dot != std::string::npos && dot > 0 && ::strcasecmp(name, host.substr(0, dot).c_str()) == 0;
}

}  // namespace vorn::plat
