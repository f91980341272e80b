// Small registry helpers of the service programs: key creation and removal
// (a whole subtree too), string values, the documentation key, the console's
// recorded program path and the App Paths entry of an executable.
//
// "Helper access" below is read, set-value and create-subkey rights
// (kRegistryHelperAccess). Results are Windows error numbers (0 is success)
// or 0/1 as stated; nothing here reports anything. A string value read into
// a caller's buffer is always terminated there: a value whose bytes, with a
// terminator, do not fit the buffer is not read (0), never cut short or
// written past the buffer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/registry/plat_hive_codec.h"
#include "platform/registry/plat_registry.h"

namespace vorn {

inline constexpr uint32_t kRegistryHelperAccess = KEY_READ | KEY_SET_VALUE | KEY_CREATE_SUB_KEY;

// Creates or opens subkey of parent with helper access into *key: 1 on
// success, else 0 (*key null).
int registry_create_key(HKEY parent, const char* subkey, HKEY* key);

// Reads the value name of key into buffer (*size bytes on entry), always
// terminated there. 1 only when the value exists, is REG_SZ and fits with a
// terminator (one is added to a value stored without it); *size then holds
// the bytes read. Otherwise 0 and buffer is empty. *type (may be null)
// receives the value's type, REG_NONE when it does not exist.
int registry_read_string(HKEY key, const char* name, uint32_t* type, char* buffer, uint32_t* size);

// Reads the REG_SZ value name of key, whatever its length, into a new heap
// text (*text, terminated; free it with heap_free). 1 on success with *size
// (may be null) the bytes read; 0 with *text null when the value is missing,
// of another type (*type, may be null, says which), or no memory.
int registry_read_string_alloc(HKEY key, const char* name, uint32_t* type, uint32_t* size, char** text);

// Closes key unless it is HKEY_CLASSES_ROOT (or null).
void registry_close_key(HKEY key);

// Removes subkey of parent with every key below it, deepest first; its
// subkeys are enumerated by names of up to 260 characters. Returns 0, or the
// first registry error, which stops the removal (what was removed before it
// stays removed): ERROR_FILE_NOT_FOUND when subkey does not exist. The walk
// goes no deeper than the registry's deepest key (kRegistryTreeDepthMax
// levels below subkey; ERROR_INVALID_PARAMETER beyond), and keeps its levels
// on the heap, not the stack.
uint32_t registry_delete_tree(HKEY parent, const char* subkey);
inline constexpr size_t kRegistryTreeDepthMax = plat::kHiveMaxDepth;

// Removes subkey of parent when it has no subkeys. Returns the error of
// opening it, else 0 whether or not it was removed.
uint32_t registry_delete_key_if_empty(HKEY parent, const char* subkey);

// Sets the REG_SZ value name (null: the default value) of key to text, its
// terminator counted. The registry's error, or 0.
uint32_t registry_set_string(HKEY key, const char* name, const char* text);

// Reads the REG_DWORD value name of key (exactly four bytes) into *value: 0,
// or ERROR_FILE_NOT_FOUND when it is missing, ERROR_INVALID_DATA when it has
// another type or size (*value is then untouched).
uint32_t registry_read_dword(HKEY key, const char* name, uint32_t* value);

// Sets the REG_DWORD value name of key to value. The registry's error, or 0.
uint32_t registry_set_dword(HKEY key, const char* name, uint32_t value);

// HKEY_LOCAL_MACHINE for a non-zero machine flag, else HKEY_CURRENT_USER.
HKEY registry_user_or_machine(int machine);

// HKEY_CLASSES_ROOT for machine scope; otherwise the key software\classes of
// HKEY_CURRENT_USER, created or opened with access (null on failure; close it
// with registry_close_key).
HKEY registry_classes_root(int machine, uint32_t access);

// SOFTWARE\Wendmoor\Documentation under HKEY_LOCAL_MACHINE (machine flag set)
// or HKEY_CURRENT_USER: created or opened with helper access, or opened with
// access. Null on failure.
HKEY documentation_key_create(int machine);
HKEY documentation_key_open(int machine, uint32_t access);
// subkey of the documentation key, opened for reading: under
// HKEY_CURRENT_USER's documentation key when that exists, else under
// HKEY_LOCAL_MACHINE's. Null when neither documentation key (or the subkey
// under the one found) exists.
HKEY documentation_subkey_open(const char* subkey);

// Reads the REG_SZ value Path of SOFTWARE\Wendmoor\HostConsole under root
// into buffer (*size bytes; emptied first). 1 only when it exists, is REG_SZ
// and fits; *size then holds the bytes read.
int hostconsole_path_get(HKEY root, char* buffer, uint32_t* size);

// The REG_SZ value Path of the App Paths entry <name> (the key
// SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\<name> of
// HKEY_LOCAL_MACHINE) into buffer (size bytes): 1 when present, REG_SZ and
// fitting, else 0.
int app_path_get(const char* name, char* buffer, uint32_t size);

// The App Paths entry of file (null: the program itself), named after its
// file name: adding sets its default value to the file's full path and Path
// to its folder (without a trailing separator); removing deletes the entry
// with its subkeys. 0 when the full path cannot be made (or is longer than
// 260 characters) or the App Paths key cannot be opened, else 1.
int app_path_register(const char* file, int add);
int app_path_add(const char* file = nullptr);
int app_path_remove(const char* file = nullptr);

}  // namespace vorn
