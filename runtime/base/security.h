// Security records: what a newly created file, pipe or kernel object may be
// accessed by, in the Windows shape the library builds them in (an owner and
// an ordered list of allow and deny entries), and what they mean on Linux.
//
// On Linux the entries are kept for what they say, and the creating call uses
// the record's mode: the permission bits the record was built from.
// A security descriptor with a null DACL (meant for every account of the
// system) means mode 0660 with the system's shared group on Linux, never
// access for every account; the creating layer applies that.
// Trustees are texts: a well-known group as its SID text ("S-1-5-18"), the
// current user by account name.
#pragma once

#include <cstdint>

namespace vorn {

// Access rights of an entry.
inline constexpr uint32_t GENERIC_READ = 0x80000000u;
inline constexpr uint32_t GENERIC_WRITE = 0x40000000u;
inline constexpr uint32_t GENERIC_EXECUTE = 0x20000000u;
inline constexpr uint32_t GENERIC_ALL = 0x10000000u;

// Entry kinds; other values are skipped when the access list is built.
inline constexpr uint32_t kSecurityAllow = 0;
inline constexpr uint32_t kSecurityDeny = 1;

// Entry flags: inherited by files (1) and folders (2) created below.
inline constexpr uint32_t kSecurityInheritAll = 3;

struct SecurityDescriptor {
  int revision;   // 1 once initialised
  int null_dacl;  // 1: a null access list (shared with the system's group)
  int has_dacl;   // 1 when the record's entries were built into it
  const char* owner;
};

// The attributes block handed to the creating calls (length 12, as the
// Windows block it stands for).
struct SecurityAttributes {
  uint32_t length;
  SecurityDescriptor* descriptor;
  int inherit;
};

struct SecurityEntry {
  SecurityEntry* next;
  char* sid;  // owned by the entry
  uint32_t access;
  uint32_t flags;
  uint32_t kind;
};

struct SecurityRecord {
  SecurityAttributes attributes;
  SecurityDescriptor* descriptor;  // &sd
  char* owner;                     // library heap, or null
  SecurityEntry* first;
  SecurityEntry* last;
  SecurityDescriptor sd;
  uint32_t mode;  // the permission bits (0777 mask) the creating call uses
};

// A record owned by nobody yet, with the inherit flag; null when no memory.
SecurityRecord* security_record_new(int inherit);
// Appends an entry for the trustee (copied). Returns false when no memory.
bool security_record_add_ace(SecurityRecord* record, const char* sid, uint32_t kind, uint32_t access, uint32_t flags);
// Marks the entries as the descriptor's access list.
bool security_record_build_dacl(SecurityRecord* record);
// Frees the entries, the owner and the record; null is ignored.
void security_record_free(SecurityRecord* record);

// A record of security attributes with its descriptor inside.
struct SecurityAttributesRecord {
  SecurityAttributes attributes;
  SecurityDescriptor sd;
};

// Fills the record: length 12, not inheritable, a descriptor with a null
// access list (on Linux: mode 0660 with the system's shared group).
void security_null_dacl(SecurityAttributesRecord* record);
// Fills the record: with null_dacl 1 a descriptor as above, otherwise none;
// the inherit flag as given. Returns the descriptor or null.
SecurityDescriptor* security_attributes_init(SecurityAttributesRecord* record, int null_dacl, int inherit);

// Access rights for three permission bits given in the owner position (0700
// mask): exactly 0700 or 0600 gives GENERIC_ALL; otherwise read gives
// GENERIC_READ | GENERIC_EXECUTE, write GENERIC_WRITE, execute GENERIC_EXECUTE.
uint32_t mode_to_access(uint32_t owner_bits);

// A record for creating a file or pipe with the permission bits of mode (the
// creation mask already removed by the caller). Entries, each allowing and
// inherited by files and folders (flags 3), in this order: the current user
// (owner bits), S-1-5-18 and S-1-5-32-544 (GENERIC_ALL), S-1-5-32-545,
// S-1-5-32-547 and S-1-5-11 (group bits), S-1-1-0 (other bits). When the
// current user has no name the record has no entries. The record's mode is
// mode & 0777. Null when no memory; release it with security_record_free.
SecurityRecord* acl_from_mode(uint32_t mode, int inherit);

}  // namespace vorn
