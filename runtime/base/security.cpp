#include "runtime/base/security.h"

#include <cstring>
#include <string>

#include "platform/plat_folders.h"
#include "runtime/base/heap.h"

namespace vorn {

SecurityRecord* security_record_new(int inherit) {
  auto* r = static_cast<SecurityRecord*>(heap_alloc2(sizeof(SecurityRecord)));
  if (r == nullptr) return nullptr;
  std::memset(r, 0, sizeof *r);
  r->sd.revision = 1;
  r->descriptor = &r->sd;
  r->attributes = {12, &r->sd, inherit};
  return r;
}

bool security_record_add_ace(SecurityRecord* record, const char* sid, uint32_t kind, uint32_t access, uint32_t flags) {
  if (record == nullptr || sid == nullptr) return false;
  auto* e = static_cast<SecurityEntry*>(heap_alloc2(sizeof(SecurityEntry)));
  char* copy = heap_strdup(sid);
  if (e == nullptr || copy == nullptr) {
    heap_free2(e);
    heap_free2(copy);
    return false;
  }
  *e = {nullptr, copy, access, flags, kind};
  if (record->last != nullptr) {
    record->last->next = e;
  } else {
    record->first = e;
  }
  record->last = e;
  return true;
}

bool security_record_build_dacl(SecurityRecord* record) {
  if (record == nullptr) return false;
  record->sd.has_dacl = 1;
  record->sd.null_dacl = 0;
  return true;
}

void security_record_free(SecurityRecord* record) {
  if (record == nullptr) return;
  for (SecurityEntry* e = record->first; e != nullptr;) {
    SecurityEntry* next = e->next;
    heap_free2(e->sid);
    heap_free2(e);
    e = next;
  }
  heap_free2(record->owner);
  heap_free2(record);
}

void security_null_dacl(SecurityAttributesRecord* record) { security_attributes_init(record, 1, 0); }

SecurityDescriptor* security_attributes_init(SecurityAttributesRecord* record, int null_dacl, int inherit) {
  std::memset(record, 0, sizeof *record);
  record->attributes.length = 12;
  record->attributes.inherit = inherit;
  if (null_dacl != 1) return nullptr;
  record->sd.revision = 1;
  record->sd.null_dacl = 1;
  record->attributes.descriptor = &record->sd;
  return &record->sd;
}

uint32_t mode_to_access(uint32_t bits) {
  bits &= 0700;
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
  std::string user = plat::plat_user_name();
  if (user.empty()) return r;
  r->owner = heap_strdup(user.c_str());
  r->sd.owner = r->owner;
  const uint32_t owner_access = mode_to_access(mode & 0700);
  const uint32_t group_access = mode_to_access((mode >> 3 & 7) << 6);
  const uint32_t other_access = mode_to_access((mode & 7) << 6);
  const struct {
    const char* sid;
    uint32_t access;
  } entries[] = {
      {user.c_str(), owner_access},   {"S-1-5-18", GENERIC_ALL},      {"S-1-5-32-544", GENERIC_ALL},
      {"S-1-5-32-545", group_access}, {"S-1-5-32-547", group_access}, {"S-1-5-11", group_access},
      {"S-1-1-0", other_access},
  };
  for (const auto& e : entries) {
    if (!security_record_add_ace(r, e.sid, kSecurityAllow, e.access, kSecurityInheritAll)) {
      security_record_free(r);
      return nullptr;
    }
  }
  security_record_build_dacl(r);
  return r;
}

}  // namespace vorn
