// Security records: what a newly created file, pipe or kernel object may be
// accessed by, in the Windows shape the library builds them in (an owner and
// an ordered list of allow and deny entries), and what they mean on Linux.
//
// SIDs are texts, "S-1-<authority>-<sub-authority>...": the well-known ones as
// Windows numbers them (S-1-1-0 Everyone, S-1-5-18 LocalSystem, ...), and the
// accounts of this machine as S-1-22-1-<uid> (a user) and S-1-22-2-<gid> (a
// group).
//
// On Linux a record becomes permission bits and, where it gives a group
// access, the system's object group (VORN_OBJECT_GROUP, plat_access.h). Each
// trustee falls in one class:
//   owner   the record's owner (the current user)
//   group   Users (S-1-5-32-545), Power Users (S-1-5-32-547), Authenticated
//           Users (S-1-5-11), and the object group itself (the process's
//           effective group when no object group is set)
//   other   Everyone (S-1-1-0)
//   root    LocalSystem (S-1-5-18), Administrators (S-1-5-32-544) and root,
//           whom permission bits never restrict
// As Windows reads entries in order and every account is in Everyone, and
// every user in Users and Authenticated Users, the owner bits follow the
// first entry of the owner, group or other class that names each right, the
// group bits the first of the group or other class, and the other bits the
// first Everyone entry. GENERIC_READ, GENERIC_WRITE and GENERIC_EXECUTE give
// r, w and x; GENERIC_ALL all three.
//
// What mode bits cannot say is refused where it is added (false, last error
// ERROR_NOT_SUPPORTED, the entry not added): any other trustee (another
// account, another group, another well-known SID), a deny entry for the root
// class, an access mask with rights beyond the four generic ones, and an
// owner other than the current user. A record built from mode bits
// (acl_from_mode) keeps those bits, narrower than what its entries allow.
//
// A security descriptor with a null DACL (meant for every account of the
// system) means mode 0660 with the object group, never access for every
// account; the creating layer applies that.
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

// Well-known SIDs.
inline constexpr char kSidEveryone[] = "S-1-1-0";
inline constexpr char kSidLocalSystem[] = "S-1-5-18";
inline constexpr char kSidAuthenticatedUsers[] = "S-1-5-11";
inline constexpr char kSidAdministrators[] = "S-1-5-32-544";
inline constexpr char kSidUsers[] = "S-1-5-32-545";
inline constexpr char kSidPowerUsers[] = "S-1-5-32-547";

inline constexpr int kSidMaxSubAuthorities = 8;

// One entry of a built access list, in the order of the list.
struct SecurityAce {
  uint8_t type;   // 0 access allowed, 1 access denied
  uint8_t flags;  // the entry's flags, low byte
  uint32_t mask;
  const char* sid;  // the entry's SID (owned by the entry)
};

// A built access list: revision 2, its size in bytes as Windows counts it
// (the SIDs' lengths and 8 bytes per entry and for the header), and the
// entries added.
struct SecurityAcl {
  uint32_t revision;
  uint32_t size;
  uint32_t count;
  SecurityAce* aces;
};

struct SecurityDescriptor {
  int revision;   // 1 once initialised
  int null_dacl;  // 1: a null access list (shared with the system's group)
  int has_dacl;   // 1 when the record's entries were built into it
  const char* owner;
  SecurityAcl* dacl;  // the built list, or null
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
  char* sid;  // library heap, owned by the entry
  uint32_t access;
  uint32_t flags;
  uint32_t kind;
};

struct SecurityRecord {
  SecurityAttributes attributes;
  SecurityDescriptor* descriptor;  // &sd
  char* owner;                     // owner SID, library heap, or null
  SecurityAcl* dacl;               // the built list, library heap, or null
  SecurityEntry* first;
  SecurityEntry* last;
  SecurityDescriptor sd;
  // What the record means on Linux, set when the list is built (or by
  // acl_from_mode): the permission bits (0777 mask) and whether the object
  // takes the object group.
  uint32_t mode;
  bool shared_group;
  bool mode_fixed;  // the bits were given (acl_from_mode), not derived
};

// The SID of an account of this machine (a user, else a group, else a
// well-known name such as "Everyone"), in the library heap; null (last error
// ERROR_NONE_MAPPED, or ERROR_BAD_NETPATH for a system other than this
// machine) when it cannot be had.
char* sid_of_account(const char* account, const char* system);
// The SID of an authority (a 48-bit number) and count sub-authorities (at
// most kSidMaxSubAuthorities are used), in the library heap; also stored in
// *out when out is given. Null when no memory or count is negative.
char* sid_from_authority(uint64_t authority, const uint32_t* sub_authorities, int count, char** out);

// A new record (security_record_init); null when no memory. The record has
// no owner when the current user cannot be named.
SecurityRecord* security_record_new(int inherit);
// Zeroes the record, fills the attributes block, initialises the descriptor
// and makes the current user its owner. False when the user cannot be named
// or looked up (the record then has no owner).
bool security_record_init(SecurityRecord* record, int inherit);
// The owner becomes the account on that system (the current user when none
// is given); the previous owner SID is freed. False, the owner unchanged,
// when the account cannot be looked up or is not the current user.
bool security_record_set_owner(SecurityRecord* record, const char* account, const char* system);
// Appends an entry that takes over sid (library heap). When no entry can be
// made, or mode bits cannot express it (see above), sid is freed and the
// result is false. reserved is not used.
bool security_record_add_ace(SecurityRecord* record, char* sid, int reserved, uint32_t kind, uint32_t access,
                             uint32_t flags);
// The same with the SID of an account, or of an authority and its
// sub-authorities (at most kSidMaxSubAuthorities).
bool security_record_add_account_ace(SecurityRecord* record, const char* account, const char* system, uint32_t kind,
                                     uint32_t access, uint32_t flags);
bool security_record_add_authority_ace(SecurityRecord* record, uint64_t authority, const uint32_t* sub_authorities,
                                       int count, int reserved, uint32_t kind, uint32_t access, uint32_t flags);
// Builds the access list from the entries in order (kinds other than allow
// and deny skipped), attaches it to the descriptor and derives the mode and
// group (unless the mode was given). False when no memory or when an entry no
// longer fits a class (the owner changed since it was added).
bool security_record_build_dacl(SecurityRecord* record);
// Frees the entries with their SIDs, the owner SID, the list and the record;
// null is ignored.
void security_record_free(SecurityRecord* record);
// Frees a chain of entries with their SIDs.
void security_record_free_aces(SecurityEntry* first);

// The current user as "domain\user", or the account name alone where the
// system keeps no logon domain (always, on Linux, as GetUserName answers).
// *size (required) holds the buffer's size in bytes; on return the text's
// size with its terminator. True, with the text and its terminator in buffer,
// when it fitted; false (ERROR_INSUFFICIENT_BUFFER) when it did not, or
// without a buffer or a name.
bool user_name_qualified(char* buffer, uint32_t* size);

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
