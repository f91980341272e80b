// The registry: a tree of keys, each holding named values of a type and exact
// bytes, under six predefined keys (RegOpenKeyEx, RegCreateKeyEx,
// RegQueryValueEx, RegSetValueEx, RegEnumKeyEx, RegEnumValue, ...).
//
// Every predefined key is a hive: one text file under the platform root that
// an administrator can read (the format is described in plat_hive_codec.h).
//
//   predefined key          hive file (root-relative)
//   HKEY_LOCAL_MACHINE      var/lib/vorn/registry/machine.hive, but the
//                           administrators' keys (below) with everything
//                           below them: var/lib/vorn/registry-admin/admin.hive
//   HKEY_CLASSES_ROOT       the key SOFTWARE\Classes of the machine hive
//   HKEY_USERS              var/lib/vorn/registry/users.hive
//   HKEY_CURRENT_CONFIG     var/lib/vorn/registry/config.hive
//   HKEY_PERFORMANCE_DATA   var/lib/vorn/registry/perfdata.hive
//   HKEY_CURRENT_USER       home/<account>/.local/share/vorn/registry/user.hive
//
// What holds:
// - Key and value names are compared case-blind and keep the case they were
//   created with. "\" separates key names; empty components are skipped.
// - Values keep their type and their exact bytes (a REG_SZ is stored with or
//   without its terminator, exactly as it was set). The value with the empty
//   (or null) name is the key's default value.
// - Subkeys enumerate in case-blind name order, values in the order they were
//   first set; both orders are the same in every process.
// - A change is a read-modify-write of the whole hive under an exclusive lock
//   on "<hive>.lock" and ends with the rename of a new file over the hive, so
//   two processes writing one hive lose nothing and a reader never sees a half
//   written file. Reads are served from a per-process copy that is refreshed
//   when the file changes (its identity, size, time or generation number).
// - The new file of each change is forced to the disk before it replaces the
//   old one, so a crash leaves one whole hive or the other; the folder entry
//   of the replacement is forced only by plat_reg_flush_key. A change that
//   fails (a full disk, a failed write) leaves the hive as it was.
// - A writer killed mid-change leaves a temporary file named after its hive;
//   the next change of that hive removes it.
// - Access: a key records the account that created it. A key created with a
//   null DACL is open: any account in the object group (setting
//   VORN_OBJECT_GROUP, a group name or number) may change it. Otherwise only
//   its creator and root may. The machine-wide hives and their folder are
//   shared state (plat_shared_access in plat_access.h: 0660 files in a 02775
//   folder of the group, or of the creator's group when none is set), so
//   accounts outside the group can change nothing there; an account's own
//   hive is private to it.
// - Administrators' keys: the keys of HKEY_LOCAL_MACHINE that hold what a
//   program running as root runs, loads, reads or writes, or the folders it
//   reads or deletes in. Five subtrees, each key with everything below it:
//     SYSTEM\CurrentControlSet      the service database (each service's
//         command and Parameters: Path, the provider key connhost reads, and
//         Command), the event-log sources (message files), and Control: the
//         service manager's time limit (ServicesPipeTimeout), Session
//         Manager\Environment, ProductOptions
//     SOFTWARE\Microsoft\Windows\CurrentVersion   RunServices (the command
//         lines started without a service manager), App Paths, the special
//         folders (explorer\Shell Folders, ProgramFilesDir)
//     SOFTWARE\Wendmoor              HostConsole (ServicePath, the program of
//         every service the console installs; Path, the message-table file;
//         ProcessDesktops; Services\<display name>; Servers\<provider> with
//         Path, the session program, and AuthChild), VORN (PanicDir, the
//         folder the console reads and deletes panic files in; Core, the dump
//         folder; PanicCore), EventLogging (LogFile, a file the console writes
//         and deletes), VISAM (Sources, where vconf.xml is read),
//         Documentation
//     SOFTWARE\WDM, SOFTWARE\WMR     InstalledProducts (InstallPath: folders
//         libraries are loaded from)
//   They may be changed only by root and the administration group
//   (VORN_ADMIN_GROUP, plat_access.h), whoever created them and whatever
//   security they were created with; an administrator may also create the
//   keys on the way to them. No program of the system needs another account
//   to write there: only their registration switches and the console's
//   administration write them. They are kept in the administrators' hive,
//   whose file and folder everyone may read and only root and the
//   administration group may write (plat_admin_access: files 0664 and the
//   folder 02775 of that group, or 0644 and 0755 without one; the lock file
//   is not readable by others, as whoever opens it can hold its lock). That
//   hive is read only from a place no one else can change
//   (plat_admin_guarded_path: the folder and every one above it up to the
//   platform root); elsewhere its keys are refused (ERROR_ACCESS_DENIED).
//   Every call on a key at or below them goes to that hive alone, with its
//   own lock, copy and temporary files; the keys on the way stay in the
//   machine hive, and list the administrators' keys among their subkeys. Keys
//   of those names in the machine hive (where earlier layouts kept them) are
//   not read: that hive is every session's to write. A key on the way that
//   the machine hive lacks stands all the same while administrators' keys
//   are below it. A creation that reaches from the machine hive into the
//   administrators' makes the keys on the way first, each hive in a change
//   of its own; an administrator that may not write the machine hive (a
//   member of the administration group outside the object group) makes
//   only the administrators' keys, which the keys on the way then stand
//   for. A key whose path came as text (connhost's provider key) is
//   asked with plat_reg_is_admin_key before what it says is used.
// - Hive and lock files that others may write (the machine hives' folder is
//   the object group's) are opened without following a symbolic link and
//   without waiting on a FIFO, and only a regular file is taken
//   (ERROR_ACCESS_DENIED otherwise); an account's own hive must be its own
//   file. A hive file is read up to 16 MB (a larger one reads as damaged,
//   ERROR_REGISTRY_CORRUPT; a change that would make one fails with
//   ERROR_CANTWRITE). A change waits at most 5 seconds for another holder of
//   its hive's lock and then fails with ERROR_TIMEOUT, changing nothing.
// - Another machine's registry cannot be reached: plat_reg_connect_registry
//   with a machine name other than this machine's fails with
//   ERROR_BAD_NETPATH.
// - Each predefined key can be redirected for the calling process to another
//   open key (plat_reg_override_predef_key).
//
// Every call returns a Windows error number (ERROR_SUCCESS on success) and is
// safe to call from several threads.
#pragma once

#include <cstdint>
#include <span>

namespace vorn {

// A key handle: a predefined key or one opened by the calls below.
struct PlatRegKey;
using HKEY = PlatRegKey*;

// The predefined keys (the Windows handle values).
inline HKEY const HKEY_CLASSES_ROOT = reinterpret_cast<HKEY>(uintptr_t{0x80000000u});
inline HKEY const HKEY_CURRENT_USER = reinterpret_cast<HKEY>(uintptr_t{0x80000001u});
inline HKEY const HKEY_LOCAL_MACHINE = reinterpret_cast<HKEY>(uintptr_t{0x80000002u});
inline HKEY const HKEY_USERS = reinterpret_cast<HKEY>(uintptr_t{0x80000003u});
inline HKEY const HKEY_PERFORMANCE_DATA = reinterpret_cast<HKEY>(uintptr_t{0x80000004u});
inline HKEY const HKEY_CURRENT_CONFIG = reinterpret_cast<HKEY>(uintptr_t{0x80000005u});

// Value types.
inline constexpr uint32_t REG_NONE = 0;
inline constexpr uint32_t REG_SZ = 1;
inline constexpr uint32_t REG_EXPAND_SZ = 2;
inline constexpr uint32_t REG_BINARY = 3;
inline constexpr uint32_t REG_DWORD = 4;
inline constexpr uint32_t REG_DWORD_BIG_ENDIAN = 5;
inline constexpr uint32_t REG_LINK = 6;
inline constexpr uint32_t REG_MULTI_SZ = 7;
inline constexpr uint32_t REG_QWORD = 11;

// Access rights of a key handle.
inline constexpr uint32_t KEY_QUERY_VALUE = 0x0001;
inline constexpr uint32_t KEY_SET_VALUE = 0x0002;
inline constexpr uint32_t KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr uint32_t KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr uint32_t KEY_NOTIFY = 0x0010;
inline constexpr uint32_t KEY_CREATE_LINK = 0x0020;
inline constexpr uint32_t KEY_WOW64_64KEY = 0x0100;
inline constexpr uint32_t KEY_WOW64_32KEY = 0x0200;
inline constexpr uint32_t KEY_DELETE = 0x00010000;  // DELETE
inline constexpr uint32_t KEY_READ = 0x00020019;
inline constexpr uint32_t KEY_WRITE = 0x00020006;
inline constexpr uint32_t KEY_EXECUTE = KEY_READ;
inline constexpr uint32_t KEY_ALL_ACCESS = 0x000F003F;
inline constexpr uint32_t KEY_MAXIMUM_ALLOWED = 0x02000000;  // MAXIMUM_ALLOWED

// Failures of the registry itself (beside the general numbers of plat_error.h).

// Creation options and dispositions.
inline constexpr uint32_t REG_OPTION_NON_VOLATILE = 0;
inline constexpr uint32_t REG_CREATED_NEW_KEY = 1;
inline constexpr uint32_t REG_OPENED_EXISTING_KEY = 2;

namespace plat {

// The security of a key being created. null_dacl: the key is open to every
// session of the system (see "Access" above).
struct PlatRegSecurity {
  bool null_dacl = false;
};

// Opens subkey (null or empty: the key itself, as a new handle) of key with
// the access sam. ERROR_FILE_NOT_FOUND when it does not exist,
// ERROR_ACCESS_DENIED when sam asks for changes the caller may not make,
// ERROR_INVALID_HANDLE for a bad key. *result is set to null on failure; a
// handle from a successful open is released with plat_reg_close_key.
uint32_t plat_reg_open_key_ex(HKEY key, const char* subkey, uint32_t options, uint32_t sam, HKEY* result);

// Opens subkey, creating it and any missing key on its way (each new key with
// the security sec; null: not open to others). *disposition (may be null)
// receives REG_CREATED_NEW_KEY or REG_OPENED_EXISTING_KEY. Needs the right to
// change the nearest existing key (ERROR_ACCESS_DENIED otherwise).
uint32_t plat_reg_create_key_ex(HKEY key, const char* subkey, uint32_t options, uint32_t sam,
                                const PlatRegSecurity* sec, HKEY* result, uint32_t* disposition);

// Releases a handle. Closing a predefined key succeeds and does nothing.
uint32_t plat_reg_close_key(HKEY key);

// Reads the value name (null or empty: the default value). type and data may
// be null. With data, *size holds the buffer size on entry: when the value's
// bytes do not fit, ERROR_MORE_DATA and *size receives the size needed
// (nothing is copied); otherwise the bytes are copied exactly and *size
// receives their count. Without data, *size receives the size needed and the
// result is ERROR_SUCCESS. ERROR_FILE_NOT_FOUND when there is no such value.
uint32_t plat_reg_query_value_ex(HKEY key, const char* name, uint32_t* reserved, uint32_t* type, void* data,
                                 uint32_t* size);

// Sets the value name (null or empty: the default value) to type and the
// size bytes at data, exactly. A new value goes to the end of the key's value
// order; an existing one keeps its place.
uint32_t plat_reg_set_value_ex(HKEY key, const char* name, uint32_t reserved, uint32_t type, const void* data,
                               uint32_t size);

// Removes a value (ERROR_FILE_NOT_FOUND when there is none).
uint32_t plat_reg_delete_value(HKEY key, const char* name);

// Removes subkey of key with its values. A key that still has subkeys is not
// removed (ERROR_ACCESS_DENIED); a missing one gives ERROR_FILE_NOT_FOUND.
uint32_t plat_reg_delete_key(HKEY key, const char* subkey);

// The name of the index-th subkey (0-based, case-blind name order). On entry
// *name_size is the buffer size in characters with the terminator; on success
// it receives the name's length without it. ERROR_MORE_DATA when the name and
// its terminator do not fit; ERROR_NO_MORE_ITEMS past the last subkey.
uint32_t plat_reg_enum_key_ex(HKEY key, uint32_t index, char* name, uint32_t* name_size);

// The index-th value (0-based, in the order the values were first set): its
// name as plat_reg_enum_key_ex gives a subkey's, its type (may be null) and
// its bytes as plat_reg_query_value_ex gives them (data and data_size may be
// null). ERROR_MORE_DATA when the name or the bytes do not fit.
uint32_t plat_reg_enum_value(HKEY key, uint32_t index, char* name, uint32_t* name_size, uint32_t* reserved,
                             uint32_t* type, void* data, uint32_t* data_size);

// Counts and largest sizes of a key (each output may be null): subkeys, the
// longest subkey name, values, the longest value name (characters without a
// terminator) and the largest value's bytes.
uint32_t plat_reg_query_info_key(HKEY key, uint32_t* subkeys, uint32_t* max_subkey_len, uint32_t* values,
                                 uint32_t* max_value_name_len, uint32_t* max_value_len);

// Whether key is an administrators' key (see "Administrators' keys" above),
// read from the administrators' hive alone: *admin receives true for a key
// at or below one of them, false for any other (a key on the way to them, a
// key of another predefined key or of a redirected one).
// ERROR_INVALID_PARAMETER without admin, ERROR_INVALID_HANDLE for a bad key.
uint32_t plat_reg_is_admin_key(HKEY key, bool* admin);

// Writes the hive holding key to the disk and waits until it is there.
uint32_t plat_reg_flush_key(HKEY key);

// The predefined key of a machine (null, empty, or this machine's name, with
// or without "\\" in front: this machine). *result receives a handle that
// plat_reg_close_key releases. Another machine: ERROR_BAD_NETPATH.
uint32_t plat_reg_connect_registry(const char* machine, HKEY predefined, HKEY* result);

// Redirects a predefined key of the calling process to the key new_key (which
// the caller may close afterwards), or ends the redirection (new_key null).
// ERROR_INVALID_HANDLE when predefined is not a predefined key.
uint32_t plat_reg_override_predef_key(HKEY predefined, HKEY new_key);

// --- several values of one key in one change ----------------------------------

// One value to set or remove in plat_reg_change_values.
struct PlatRegValueChange {
  const char* name = nullptr;  // null or empty: the default value
  bool remove = false;         // true: the value goes (one that is not there is no failure)
  uint32_t type = REG_NONE;    // a set value's type and size bytes at data, as plat_reg_set_value_ex takes them
  const void* data = nullptr;
  uint32_t size = 0;
};

// Sets and removes values of key, in the order given, as one change of its
// hive: one read-modify-write under the hive's lock ending with one rename,
// so that a reader, and a writer killed at any point, finds every value as
// it was before or every value changed. A set value keeps its place in the
// key's value order; a new one goes to the end. Needs KEY_SET_VALUE. Checked
// before anything changes: ERROR_NOACCESS for null data with a size,
// ERROR_INVALID_PARAMETER for a value name too long; the key's failures are
// those of plat_reg_set_value_ex, and a failure changes nothing. Changes that
// leave every value as it was write nothing.
uint32_t plat_reg_change_values(HKEY key, std::span<const PlatRegValueChange> changes);

}  // namespace plat
}  // namespace vorn
