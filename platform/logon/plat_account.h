// Accounts of the system by name (LookupAccountName) and the machine's name.
//
// Linux accounts are users and groups with numbers; a Windows account name
// may be either, so a name is looked up as a user first, then as a group.
// "domain\name" names an account of this machine only when the domain is
// empty, "." or this machine's name (case-blind); any other domain is another
// machine's and is not found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"

namespace vorn {

namespace plat {

struct PlatAccount {
  bool group;   // a group rather than a user
  uint32_t id;  // the user or group number
};

// A user of this machine: its name, number and primary group.
struct PlatUser {
  std::string name;
  uint32_t uid;
  uint32_t gid;
};

// Looks a user up by its exact name (no domain). False with
// ERROR_NONE_MAPPED when no user has the name.
bool plat_user_lookup(const char* name, PlatUser& out);

// Looks an account name up. False with ERROR_NONE_MAPPED when no user or
// group of this machine has the name.
bool plat_account_lookup(const char* name, PlatAccount& out);

// The security identifier of the named account (LookupAccountName): a Linux
// account has no SID of its own, so it gets the one Unix accounts carry in
// Windows networks, S-1-22-1-<uid> for a user and S-1-22-2-<gid> for a
// group, in the binary form (revision 1, two sub-authorities, authority 22
// big-endian, sub-authorities little-endian). False (ERROR_NONE_MAPPED) for
// an unknown account; sid is then empty.
bool plat_account_sid(const std::string& name, std::vector<uint8_t>& sid);

// The name of the user with number uid (LookupAccountSid of its SID). False
// with ERROR_NONE_MAPPED, and name empty, when no user has the number.
bool plat_account_user_name(uint32_t uid, std::string& name);

// The effective user and group numbers of the process.
uint32_t plat_current_user_id();
uint32_t plat_current_group_id();
// The calling process's supplementary groups (getgroups); empty when it has
// none or they cannot be read.
std::vector<uint32_t> plat_current_groups();

// This machine's name ("" when it has none).
std::string plat_machine_name();

// Whether name names this machine: the one rule of the registry, the service
// manager, the event log and the account domains. Leading "\\" (or "/") are
// ignored; then null, empty, ".", "localhost", the host name and the host
// name's first part (before its first '.') are this machine, each compared
// case-blind. Any other name is another machine.
bool plat_is_this_machine(const char* name);

}  // namespace plat
}  // namespace vorn
