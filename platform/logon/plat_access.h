// The object group and the access of shared state: the one account group that
// the system's shared state (kernel objects made for every account, event-log
// files, the machine-wide registry hives and their folder, byte-range lock
// files) is given, so that every session of the system can use it and
// accounts outside the group cannot. And the administration group: the
// accounts that, besides root, administer the system (see below).
//
// It is named by the setting VORN_OBJECT_GROUP, read from the environment on
// every call:
// - unset or empty: no group is set; shared state keeps the group it was
//   created with (the creator's effective group, or the group of a
//   set-group-id folder it was made in);
// - all digits: a group number, taken as it is (the group need not exist);
// - anything else: a group name, looked up in the system's group database; a
//   name that is not found leaves the setting unusable, and callers then keep
//   the object private rather than give it to a wrong group.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>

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

// The one rule for shared state, by what the setting says:
//   setting          files  folders  group
//   a group          0660   02775    the setting's group
//   unset            0660   02775    as created (see above)
//   an unknown name  0600   0755     as created: private rather than open to
//                                    a wrong group
// Folders carry the set-group-id bit, so what is made inside them takes their
// group.
struct PlatSharedAccess {
  mode_t file_mode;
  mode_t dir_mode;
  gid_t gid;  // (gid_t)-1: keep the group the object was created with
};
PlatSharedAccess plat_shared_access();

// Gives the file or folder open on fd, which the caller has just created, the
// shared access: the group (kept as it is when the caller may not give it
// away) and the mode, which the process umask does not reduce. Returns false
// with errno set when the mode cannot be set.
bool plat_shared_apply(int fd, bool folder);

// The access of what the sessions use together while they run, kept in a
// folder where every account that may use it may add files (the kernel
// objects made for every account, the event log's files and folder). By
// what the setting says:
//   setting          files  folders  group
//   a group          0660   02775    the setting's group
//   unset            0666   01777    as created: with no group every account
//                                    is a session (none can be told from the
//                                    rest), so every account may use them;
//                                    the folder is sticky, so each account
//                                    removes only its own files
//   an unknown name  0600   0755     as created: private rather than open to
//                                    a wrong group
PlatSharedAccess plat_session_access();

// Gives the file or folder open on fd, which the caller has just created, the
// sessions' access (plat_session_access), as plat_shared_apply gives the
// shared one.
bool plat_session_apply(int fd, bool folder);

// Whether the file st describes, found in a folder that other accounts may
// add to (the kernel objects', the lock files' and the event log's), may be
// taken as the sessions' state: a regular file with at most one name (a
// second name would be a link to another file; none, one just removed),
// changed only by those who may change that state anyway, and open to all of
// them. With a group set: no access for accounts outside its owner and
// group, and owned by root or the calling account, or carrying the group.
// With no group set: owned by root or the calling account, or open to every
// account (read and write for others, as plat_session_access makes it), so
// that an account's private file is not taken as everybody's. With a name
// the group database does not know: no access for others, owned by root or
// the caller. A file another account put there to have this process use it
// as its own (a private file of an account in no group) is not taken.
bool plat_shared_file_trusted(const struct stat& st);

// Gives the folder open on fd, which the caller has just created, the access
// of a folder that the caller and the object group share and no one else may
// enter: 02770 with the setting's group (unset: the group it was created
// with), 0700 for an unknown group name. False with errno set when the mode
// cannot be set.
bool plat_group_folder_apply(int fd);

// The administration group: the accounts that, besides root, may change what
// decides which program runs under another account: the service database
// and the service manager's changing calls (plat_svc.h), and the registry
// keys that name a program or command line (plat_registry.h). Named by the
// setting VORN_ADMIN_GROUP, read on every call with the rules of
// VORN_OBJECT_GROUP above; unset, or a name the group database does not know,
// leaves root alone as administrator.
PlatGroupSetting plat_admin_group_setting(gid_t* gid);

// The access of the administrators' own state (the registry hive of the
// keys that name a program another account runs, and its folder): everyone
// may read it, root and the administration group alone may change it. By
// what VORN_ADMIN_GROUP says:
//   setting                  files  folders  private files  group
//   a group                  0664   02775    0660           the setting's group
//   unset or an unknown name 0644   0755     0600           as created
// A private file is one that only the administrators open at all: a lock
// file (anyone who can open a file can hold a lock on it).
PlatSharedAccess plat_admin_access();

enum class PlatAdminObject { kFile, kFolder, kPrivateFile };

// Gives the file or folder open on fd, which the caller has just created, the
// administrators' access, as plat_shared_apply gives the shared one.
bool plat_admin_apply(int fd, PlatAdminObject what);

// Whether the file or folder st describes can be changed by no one but root,
// the administration group and the calling process's own account: others may
// not write it, its group only when that is the administration group, and a
// folder's owner (who may change its mode) is root, the caller or a member of
// the administration group by the group database. A file's owner is not
// asked: in a guarded folder only those could have put it.
bool plat_admin_guarded(const struct stat& st);

// Whether the native folder dir and every folder above it, up to and with the
// platform root, are guarded so: no one else can rename the folder away or
// put another one in its place. Links are followed (the folders a link's
// target lies in are the administrator's to guard). False with errno set
// when a folder cannot be read; a missing one is not guarded either (ENOENT).
bool plat_admin_guarded_path(const std::string& dir);

// Whether gid is the calling process's effective group or one of its
// supplementary groups.
bool plat_caller_in_group(gid_t gid);

// Whether the calling process administers: its effective user is root, or it
// is a member of the administration group.
bool plat_caller_is_admin();

// Whether another process administers, by the credentials it presented (a
// socket peer's user, group and supplementary groups): the same rule.
bool plat_peer_is_admin(uid_t uid, gid_t gid, const gid_t* groups, size_t count);

// Whether the calling process is one of the system's sessions, which may
// look at what runs but change nothing: a member of the object group
// (VORN_OBJECT_GROUP). With no group set every account counts as one (none
// can be told from the rest); with a name the group database does not know,
// none does.
bool plat_caller_is_session();

// Whether another process is one, by the group and supplementary groups it
// presented (a socket peer's).
bool plat_peer_is_session(gid_t gid, const gid_t* groups, size_t count);

}  // namespace vorn::plat
