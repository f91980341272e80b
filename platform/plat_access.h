// The object group: the one account group that the system's shared objects
// (kernel objects made for every account, event-log files, the machine-wide
// registry folder) are given, so that every session of the system can use
// them and accounts outside the group cannot.
//
// It is named by the setting VORN_OBJECT_GROUP, read from the environment on
// every call:
// - unset or empty: no group is set; what each kind of object then does is
//   its own rule (a kernel object takes its creator's effective group, a log
//   file keeps the group it was created with);
// - all digits: a group number, taken as it is (the group need not exist);
// - anything else: a group name, looked up in the system's group database; a
//   name that is not found leaves the setting unusable, and callers then keep
//   the object private rather than give it to a wrong group.
#pragma once

#include <sys/types.h>

namespace vorn::plat {

// What VORN_OBJECT_GROUP says (rules above).
enum class PlatGroupSetting {
  kUnset,    // no setting
  kGroup,    // a group: its number is stored
  kUnknown,  // a group name that the group database does not know
};

// Reads the setting; stores the group's number in *gid only for kGroup.
PlatGroupSetting plat_object_group_setting(gid_t* gid);

// True, with the group's number in gid, when the setting names a usable group;
// false when it is unset or names an unknown group (gid left alone).
bool plat_object_group(gid_t& gid);

}  // namespace vorn::plat
