// Security records and what they mean on Linux (see security.h).

#include "runtime/base/security.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_folders.h"
#include "platform/logon/plat_access.h"
#include "platform/logon/plat_account.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"

namespace vorn {
namespace {

// Translates between Windows security records and Unix permission bits. A record starts with the
// process's own account as owner, gathers entries in a list through the add functions, and
// security_record_build_dacl then turns the list into an access list and a mode. acl_from_mode
// goes the other way, from a mode to a full set of entries. What mode bits cannot express is
// refused with ERROR_NOT_SUPPORTED rather than approximated. The list owns the SID texts and the
// built access list only points at them, so the two must live and die together.
constexpr uint32_t kGenericRights = GENERIC_READ | GENERIC_WRITE | GENERIC_EXECUTE | GENERIC_ALL;
constexpr uint8_t kAceAllowed = 0;  // ACCESS_ALLOWED_ACE_TYPE
constexpr uint8_t kAceDenied = 1;   // ACCESS_DENIED_ACE_TYPE
constexpr uint32_t kAclRevision = 2;
constexpr uint32_t kSidHeaderBytes = 8;  // revision, count, 6-byte authority
constexpr uint32_t kAceHeaderBytes = 8;  // what each entry and the list header add
constexpr uint64_t kSidAuthorityMax = (uint64_t{1} << 48) - 1;
constexpr char kUnixUserPrefix[] = "S-1-22-1-";
constexpr char kUnixGroupPrefix[] = "S-1-22-2-";

// The Windows account names that stand for well-known SIDs, case-blind; a
// "BUILTIN\" or "NT AUTHORITY\" domain in front is accepted.
const struct {
  const char* name;
  const char* sid;
} kWellKnownAccounts[] = {
    {"Everyone", kSidEveryone}, {"SYSTEM", kSidLocalSystem},     {"Administrators", kSidAdministrators},
    {"Users", kSidUsers},       {"Power Users", kSidPowerUsers}, {"Authenticated Users", kSidAuthenticatedUsers},
};

// Permission classes of a trustee (see security.h).
enum class Trustee { kOwner, kGroup, kOther, kRoot, kNone };

// User 1000 becomes "S-1-22-1-1000"; sid_number undoes this.
std::string unix_sid(const char* prefix, uint32_t id) { return prefix + std::to_string(id); }

// The number behind prefix in sid, when sid is prefix followed by a decimal
// number that fits 32 bits.
bool sid_number(const char* sid, const char* prefix, uint32_t& id) {
  const size_t n = std::strlen(prefix);
  if (std::strncmp(sid, prefix, n) != 0 || sid[n] == '\0') return false;
  uint64_t v = 0;
  for (const char* p = sid + n; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    // Checked after each digit, so v fits 32 bits before the next multiplication and cannot
    // overflow 64. "4294967296" fails at its last digit.
    if (v > UINT32_MAX) return false;
  }
  id = static_cast<uint32_t>(v);
  return true;
}

// Whether gid is the group objects of this system take: the object group,
// or the process's own group when none is set.
bool is_object_group(uint32_t gid) {
  gid_t object = 0;
  switch (plat::plat_object_group_setting(&object)) {
    case plat::PlatGroupSetting::kGroup:
      return gid == object;
    case plat::PlatGroupSetting::kUnset:
      return gid == plat::plat_current_group_id();
    case plat::PlatGroupSetting::kUnknown:
      // An unknown setting matches no group, so an entry for a Unix group is then refused instead
      // of being guessed at.
      break;
  }
  return false;
}

Trustee classify(const SecurityRecord* record, const char* sid) {
  // The owner comes first: when the process runs as user 0, its SID must count as the owner and
  // not as kRoot, whose entries add no bits.
  if (record->owner != nullptr && std::strcmp(sid, record->owner) == 0) return Trustee::kOwner;
  if (std::strcmp(sid, kSidEveryone) == 0) return Trustee::kOther;
  if (std::strcmp(sid, kSidUsers) == 0 || std::strcmp(sid, kSidPowerUsers) == 0 ||
      std::strcmp(sid, kSidAuthenticatedUsers) == 0) {
    return Trustee::kGroup;
  }
  if (std::strcmp(sid, kSidLocalSystem) == 0 || std::strcmp(sid, kSidAdministrators) == 0) return Trustee::kRoot;
  uint32_t id = 0;
  if (sid_number(sid, kUnixUserPrefix, id) && id == 0) return Trustee::kRoot;
  if (sid_number(sid, kUnixGroupPrefix, id) && is_object_group(id)) return Trustee::kGroup;
  return Trustee::kNone;
}

// Whether mode bits can say what the entry says.
bool expressible(const SecurityRecord* record, const char* sid, uint32_t kind, uint32_t access) {
  if (kind != kSecurityAllow && kind != kSecurityDeny) return true;  // skipped when built
  // Only the four generic rights map to read, write and execute; a finer right, alone or mixed in,
  // makes the whole entry inexpressible.
  if ((access & ~kGenericRights) != 0) return false;
  const Trustee t = classify(record, sid);
  if (t == Trustee::kNone) return false;
  // Permission bits do not hold root back, so a denial for it could not be kept. Allowing it is
  // accepted and changes no bit.
  return !(t == Trustee::kRoot && kind == kSecurityDeny);
}

// The binary length of a SID given as text: the header and four bytes per
// sub-authority.
uint32_t sid_length(const char* sid) {
  uint32_t dashes = 0;
  for (const char* p = sid; *p != '\0'; ++p) dashes += *p == '-' ? 1 : 0;
  // The first two dashes stand before the revision and the authority, each later one before a
  // sub-authority. "S-1-22-1-1000" has 4 dashes, so 2 sub-authorities and 16 bytes.
  return kSidHeaderBytes + 4 * (dashes >= 2 ? dashes - 2 : 0);
}

// The permission bits the entries give, read in order as Windows reads them:
// each class's bit for a right follows the first entry of a class that
// reaches it and names the right.
uint32_t derive_mode(const SecurityRecord* record) {
  const uint32_t rights[3] = {GENERIC_READ, GENERIC_WRITE, GENERIC_EXECUTE};
  const uint32_t bits[3] = {4, 2, 1};
  // Whether a trustee of class source reaches the members of class target.
  auto reaches = [](Trustee source, int target) {
    // Classes nest: the owner is also reached by group and other entries, the group by other
    // entries. kRoot and kNone reach nobody.
    switch (source) {
      case Trustee::kOwner:
        return target == 0;
      case Trustee::kGroup:
        return target <= 1;
      case Trustee::kOther:
        return true;
      default:
        return false;
    }
  };
  uint32_t mode = 0;
  for (int target = 0; target < 3; ++target) {
    for (int r = 0; r < 3; ++r) {
      for (const SecurityEntry* e = record->first; e != nullptr; e = e->next) {
        if (e->kind != kSecurityAllow && e->kind != kSecurityDeny) continue;
        // GENERIC_ALL names each of the three rights, in a denial as well as in a grant.
        if ((e->access & (rights[r] | GENERIC_ALL)) == 0) continue;
        if (!reaches(classify(record, e->sid), target)) continue;
        // Target 0 is the owner and shifts by 6, the group by 3, others by 0. Denying write to
        // Users and then granting Everyone GENERIC_ALL gives 0557: the denial reaches owner and
        // group first, others get all three bits.
        if (e->kind == kSecurityAllow) mode |= bits[r] << (3 * (2 - target));
        // Stops at the first match even for a denial, which sets no bit but keeps later grants
        // from setting it.
        break;
      }
    }
  }
  return mode;
}

// Takes over sid. It is freed before the error is set, so freeing cannot disturb the error the
// caller reads.
bool refuse(char* sid) {
  heap_free2(sid);
  return plat::plat_fail(ERROR_NOT_SUPPORTED);
}

}  // namespace

char* sid_of_account(const char* account, const char* system) {
  if (account == nullptr || *account == '\0') {
    plat::plat_set_last_error(ERROR_NONE_MAPPED);
    return nullptr;
  }
  if (!plat::plat_is_this_machine(system)) {
    plat::plat_set_last_error(ERROR_BAD_NETPATH);
    return nullptr;
  }
  const char* name = account;
  for (const char* domain : {"BUILTIN\\", "NT AUTHORITY\\"}) {
    if (text_ncasecmp(name, domain, std::strlen(domain)) == 0) name += std::strlen(domain);
  }
  for (const auto& w : kWellKnownAccounts) {
    // The result is always a heap copy, never the table's constant, because callers free it.
    if (text_casecmp(name, w.name) == 0) return heap_strdup(w.sid);
  }
  plat::PlatAccount found{};
  // Looks up the account as passed, with any domain prefix still in front; the stripped name
  // serves the table alone.
  if (!plat::plat_account_lookup(account, found)) return nullptr;
  return heap_strdup(unix_sid(found.group ? kUnixGroupPrefix : kUnixUserPrefix, found.id).c_str());
}

char* sid_from_authority(uint64_t authority, const uint32_t* sub_authorities, int count, char** out) {
  // These early returns leave *out untouched; past this point *out receives the result, null when
  // the copy fails.
  if (count < 0 || authority > kSidAuthorityMax || (count > 0 && sub_authorities == nullptr)) return nullptr;
  // Sub-authorities beyond the limit are dropped, not refused. Authority 5 with {32, 544} gives
  // "S-1-5-32-544".
  if (count > kSidMaxSubAuthorities) count = kSidMaxSubAuthorities;
  std::string text = "S-1-" + std::to_string(authority);
  for (int i = 0; i < count; ++i) text += "-" + std::to_string(sub_authorities[i]);
  char* sid = heap_strdup(text.c_str());
  if (out != nullptr) *out = sid;
  return sid;
}

SecurityRecord* security_record_new(int inherit) {
  auto* r = static_cast<SecurityRecord*>(heap_alloc2(sizeof(SecurityRecord)));
  if (r == nullptr) return nullptr;
  // The result is not checked: when the owner cannot be found, the caller still gets a record,
  // with owner null.
  security_record_init(r, inherit);
  return r;
}

bool security_record_init(SecurityRecord* record, int inherit) {
  // Clears the pointers without freeing what they held, so call it on fresh storage only.
  std::memset(record, 0, sizeof *record);
  record->sd.revision = 1;
  // The record points into itself, here and in attributes, so it must not be copied or moved by
  // value.
  record->descriptor = &record->sd;
  record->attributes = {12, &record->sd, inherit};
  return security_record_set_owner(record, nullptr, nullptr);
}

bool security_record_set_owner(SecurityRecord* record, const char* account, const char* system) {
  char name[272];
  if (account == nullptr) {
    // In: the buffer's size; a name that does not fit makes the call fail and leaves the record's
    // owner as it was.
    uint32_t size = sizeof name;
    if (!user_name_qualified(name, &size)) return false;
    account = name;
    system = nullptr;
  }
  char* sid = sid_of_account(account, system);
  if (sid == nullptr) return false;
  // Objects are created by the process, so they belong to its own account.
  if (unix_sid(kUnixUserPrefix, plat::plat_current_user_id()) != sid) return refuse(sid);
  heap_free2(record->owner);
  record->owner = sid;
  // Shares the text with record->owner, which is the one that gets freed.
  record->sd.owner = sid;
  return true;
}

bool security_record_add_ace(SecurityRecord* record, char* sid, int /*reserved*/, uint32_t kind, uint32_t access,
                             uint32_t flags) {
  // The function takes over sid whatever the outcome: each failing path frees it, and the caller
  // must not.
  if (record == nullptr || sid == nullptr) {
    heap_free2(sid);
    return false;
  }
  if (!expressible(record, sid, kind, access)) return refuse(sid);
  auto* e = static_cast<SecurityEntry*>(heap_alloc2(sizeof(SecurityEntry)));
  if (e == nullptr) {
    heap_free2(sid);
    return false;
  }
  *e = {nullptr, sid, access, flags, kind};
  // Appended at the end, since the order of the calls decides which entry wins in derive_mode.
  if (record->last != nullptr) {
    record->last->next = e;
  } else {
    record->first = e;
  }
  record->last = e;
  return true;
}

bool security_record_add_account_ace(SecurityRecord* record, const char* account, const char* system, uint32_t kind,
                                     uint32_t access, uint32_t flags) {
  char* sid = sid_of_account(account, system);
  // The SID is handed over, so a failed add needs no clean-up here.
  return sid != nullptr && security_record_add_ace(record, sid, 0, kind, access, flags);
}

bool security_record_add_authority_ace(SecurityRecord* record, uint64_t authority, const uint32_t* sub_authorities,
                                       int count, int /*reserved*/, uint32_t kind, uint32_t access, uint32_t flags) {
  char* sid = sid_from_authority(authority, sub_authorities, count, nullptr);
  return sid != nullptr && security_record_add_ace(record, sid, 0, kind, access, flags);
}

bool security_record_build_dacl(SecurityRecord* record) {
  if (record == nullptr) return false;
  uint32_t entries = 0;
  uint32_t size = 0;
  uint32_t added = 0;
  for (const SecurityEntry* e = record->first; e != nullptr; e = e->next) {
    // Checked again although each add checked it: the owner or the object group may have changed
    // since, and with it the trustee's class.
    if (!expressible(record, e->sid, e->kind, e->access)) return plat::plat_fail(ERROR_NOT_SUPPORTED);
    ++entries;
    // Counts every entry, also those of other kinds that get no place in aces.
    size += sid_length(e->sid);
    if (e->kind == kSecurityAllow || e->kind == kSecurityDeny) ++added;
  }
  auto* acl = static_cast<SecurityAcl*>(heap_alloc2(sizeof(SecurityAcl)));
  // Room for at least one, because an allocation of 0 bytes may return null and would look like a
  // failure here.
  auto* aces = static_cast<SecurityAce*>(heap_alloc2(sizeof(SecurityAce) * (added > 0 ? added : 1)));
  if (acl == nullptr || aces == nullptr) {
    heap_free2(acl);
    heap_free2(aces);
    return false;
  }
  *acl = {kAclRevision, size + kAceHeaderBytes * (entries + 1), 0, aces};
  for (const SecurityEntry* e = record->first; e != nullptr; e = e->next) {
    if (e->kind != kSecurityAllow && e->kind != kSecurityDeny) continue;
    // Borrows e->sid. Freeing the entries while the access list is in use would leave these
    // pointers dangling.
    aces[acl->count++] = {e->kind == kSecurityAllow ? kAceAllowed : kAceDenied, static_cast<uint8_t>(e->flags & 0xFF),
                          e->access, e->sid};
  }
  // The old list goes only after both allocations succeeded, so a failed build leaves the record
  // with its previous access list.
  if (record->dacl != nullptr) {
    heap_free2(record->dacl->aces);
    heap_free2(record->dacl);
  }
  record->dacl = acl;
  record->sd.dacl = acl;
  record->sd.has_dacl = 1;
  record->sd.null_dacl = 0;
  // A mode given to acl_from_mode stays as it was; otherwise it follows the entries, and an empty
  // list gives mode 0.
  if (!record->mode_fixed) {
    record->mode = derive_mode(record);
    record->shared_group = (record->mode & 070) != 0;
  }
  return true;
}

void security_record_free_aces(SecurityEntry* first) {
  while (first != nullptr) {
    // Read before the entry that holds it is freed.
    SecurityEntry* next = first->next;
    heap_free2(first->sid);
    heap_free2(first);
    first = next;
  }
}

void security_record_free(SecurityRecord* record) {
  if (record == nullptr) return;
  // Frees the SID texts the access list points at; below, just its array and header go, so no text
  // is freed twice.
  security_record_free_aces(record->first);
  heap_free2(record->owner);
  if (record->dacl != nullptr) {
    heap_free2(record->dacl->aces);
    heap_free2(record->dacl);
  }
  // Frees the record itself too, so it is for records from security_record_new, not for storage
  // set up with security_record_init.
  heap_free2(record);
}

bool user_name_qualified(char* buffer, uint32_t* size) {
  if (size == nullptr) return plat::plat_fail(ERROR_INVALID_PARAMETER);
  // No logon domain is kept on Linux: the account name alone, as the
  // system's own user-name call gives it.
  const std::string name = plat::plat_user_name();
  if (name.empty()) return plat::plat_fail(ERROR_NONE_MAPPED);
  const uint32_t needed = static_cast<uint32_t>(name.size() + 1);
  // Compared before *size is overwritten with the need. For a name of 4 characters that is 5,
  // reported on success and when the buffer is null or too small.
  const bool fits = buffer != nullptr && *size >= needed;
  *size = needed;
  if (!fits) return plat::plat_fail(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, name.c_str(), needed);
  return true;
}

void security_null_dacl(SecurityAttributesRecord* record) { security_attributes_init(record, 1, 0); }

SecurityDescriptor* security_attributes_init(SecurityAttributesRecord* record, int null_dacl, int inherit) {
  std::memset(record, 0, sizeof *record);
  record->attributes.length = 12;
  record->attributes.inherit = inherit;
  // Exactly 1 asks for the descriptor; any other value leaves the attributes without one, and the
  // caller gets null.
  if (null_dacl != 1) return nullptr;
  record->sd.revision = 1;
  record->sd.null_dacl = 1;
  record->attributes.descriptor = &record->sd;
  return &record->sd;
}

uint32_t mode_to_access(uint32_t bits) {
  bits &= 0700;
  // Read and write together already give GENERIC_ALL, with or without execute. 0500 and 0400 both
  // give read and execute, so different modes can share one access value.
  if (bits == 0700 || bits == 0600) return GENERIC_ALL;
  uint32_t access = 0;
  if (bits & 0400) access |= GENERIC_READ | GENERIC_EXECUTE;
  if (bits & 0200) access |= GENERIC_WRITE;
  if (bits & 0100) access |= GENERIC_EXECUTE;
  return access;
}

SecurityRecord* acl_from_mode(uint32_t mode, int inherit) {
  SecurityRecord* r = security_record_new(inherit);
  if (r == nullptr) return nullptr;
  r->mode = mode & 0777;
  r->shared_group = (mode & 070) != 0;
  // Set before the list is built, or the build would replace the mode. For 0640 the entries below
  // would read back as 0750, since read also grants execute.
  r->mode_fixed = true;
  // Without an owner there is no entry to write for it, so the record is returned with its mode
  // alone and no access list.
  if (r->owner == nullptr) return r;
  // Moves the group's three bits to the owner's place, the only one mode_to_access looks at: 0640
  // gives 0400 here.
  const uint32_t group_access = mode_to_access((mode >> 3 & 7) << 6);
  const struct {
    const char* sid;
    uint32_t access;
  } entries[] = {
      {r->owner, mode_to_access(mode & 0700)},
      {kSidLocalSystem, GENERIC_ALL},
      {kSidAdministrators, GENERIC_ALL},
      {kSidUsers, group_access},
      {kSidPowerUsers, group_access},
      {kSidAuthenticatedUsers, group_access},
      {kSidEveryone, mode_to_access((mode & 7) << 6)},
  };
  // All seven entries are grants, so their order does not affect the result. A class without
  // rights still gets its entry, with access 0.
  for (const auto& e : entries) {
    char* sid = heap_strdup(e.sid);
    // A failed add has already freed sid, so just the record is left to release.
    if (sid == nullptr || !security_record_add_ace(r, sid, 0, kSecurityAllow, e.access, kSecurityInheritAll)) {
      security_record_free(r);
      return nullptr;
    }
  }
  if (!security_record_build_dacl(r)) {
    security_record_free(r);
    return nullptr;
  }
  return r;
}

}  // namespace vorn
