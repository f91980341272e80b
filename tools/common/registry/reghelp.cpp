// Registry helpers of the service programs (see reghelp.h).

#include "tools/common/registry/reghelp.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"

namespace vorn {
namespace {

// Reads, writes and removes registry keys and values through the platform's registry calls, and
// builds the documentation key, console path and App Paths functions on top of them. The string
// readers accept only REG_SZ and give back terminated text. Lookups under a fixed key open it,
// read and close it again, so nothing is kept between calls, while a key that is returned is the
// caller's to close. Registering a program splits its full path into folder and name, then either
// writes the entry's two values or hands the entry to the tree removal.
constexpr char kDocumentationKey[] = "SOFTWARE\\Wendmoor\\Documentation";
constexpr char kHostConsoleKey[] = "SOFTWARE\\Wendmoor\\HostConsole";
constexpr char kAppPathsKey[] = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths";
// Subkey names of a removal are read into buffers of this size.
constexpr uint32_t kSubkeyNameSize = 261;
// Full paths of App Paths entries: 260 characters and the terminator.
constexpr size_t kFullPathMax = 260;

}  // namespace

int registry_read_string(HKEY key, const char* name, uint32_t* type, char* buffer, uint32_t* size) {
  // A call refused here leaves *type and *size as they were.
  if (buffer == nullptr || size == nullptr || *size == 0) return 0;
  const uint32_t room = *size;
  buffer[0] = '\0';
  uint32_t found = REG_NONE;
  uint32_t got = room;
  const uint32_t r = plat::plat_reg_query_value_ex(key, name, nullptr, &found, buffer, &got);
  // A value too long for the buffer still reports its type, so a caller can tell it from a missing
  // one, which gives REG_NONE.
  if (type != nullptr) *type = r == ERROR_SUCCESS || r == ERROR_MORE_DATA ? found : REG_NONE;
  *size = got;
  if (r == ERROR_SUCCESS && found == REG_SZ) {
    // The test for got > 0 protects the index: a value of zero bytes goes on to the next step and
    // becomes an empty string.
    if (got > 0 && buffer[got - 1] == '\0') return 1;
    // Stored without its terminator: one is added where there is room.
    if (got < room) {
      // With a buffer of 4, the three bytes "abc" get their terminator and *size stays 3; four
      // bytes "abcd" without one fail.
      buffer[got] = '\0';
      return 1;
    }
  }
  // The query may have put bytes of another type or an unterminated text here, so the buffer is
  // emptied before failing.
  buffer[0] = '\0';
  return 0;
}

uint32_t registry_read_dword(HKEY key, const char* name, uint32_t* value) {
  uint32_t type = REG_NONE;
  uint32_t got = 0;
  uint32_t size = sizeof got;
  const uint32_t r = plat::plat_reg_query_value_ex(key, name, nullptr, &type, &got, &size);
  // More than four bytes are stored, which is wrong data to the caller and not a call to retry
  // with a larger buffer.
  if (r == ERROR_MORE_DATA) return ERROR_INVALID_DATA;
  if (r != ERROR_SUCCESS) return r;
  // The size is checked too, because a value marked REG_DWORD can hold fewer than four bytes.
  if (type != REG_DWORD || size != sizeof got) return ERROR_INVALID_DATA;
  *value = got;
  return ERROR_SUCCESS;
}

int registry_read_string_alloc(HKEY key, const char* name, uint32_t* type, uint32_t* size, char** text) {
  *text = nullptr;
  if (type != nullptr) *type = REG_NONE;
  // The value may grow between the size query and the read: a few tries.
  for (int attempt = 0; attempt < 4; ++attempt) {
    uint32_t found = REG_NONE;
    uint32_t need = 0;
    // Without a buffer the query gives only type and size, so a value of another type is refused
    // before any memory is taken.
    if (plat::plat_reg_query_value_ex(key, name, nullptr, &found, nullptr, &need) != ERROR_SUCCESS) return 0;
    if (type != nullptr) *type = found;
    // At UINT32_MAX the extra byte for the terminator would wrap the 32-bit size to 0.
    if (found != REG_SZ || need == UINT32_MAX) return 0;
    char* buffer = static_cast<char*>(heap_alloc(static_cast<size_t>(need) + 1));
    if (buffer == nullptr) return 0;
    uint32_t got = need + 1;
    const uint32_t r = plat::plat_reg_query_value_ex(key, name, nullptr, &found, buffer, &got);
    if (r == ERROR_SUCCESS && found == REG_SZ) {
      // A value stored with its terminator simply gets a second one: "abc" with its zero is 4
      // bytes in a buffer of 5, and *size says 4.
      buffer[got] = '\0';  // got <= need: there is room for a terminator
      if (size != nullptr) *size = got;
      *text = buffer;
      return 1;
    }
    heap_free(buffer);
    // Only a value that has grown is worth another try. Any other error, or a type changed since
    // the first query, ends the read.
    if (r != ERROR_MORE_DATA) return 0;
  }
  return 0;
}

int registry_create_key(HKEY parent, const char* subkey, HKEY* key) {
  *key = nullptr;
  return plat::plat_reg_create_key_ex(parent, subkey, 0, kRegistryHelperAccess, nullptr, key, nullptr) == ERROR_SUCCESS
             ? 1
             : 0;
}

void registry_close_key(HKEY key) {
  // registry_classes_root may return the predefined root or a key it opened; callers can pass
  // either here without checking which.
  if (key != nullptr && key != HKEY_CLASSES_ROOT) plat::plat_reg_close_key(key);
}

// Walks depth first with its own stack. For A with subkeys B and D, and C below B, it opens A, B
// and C, deletes C and B, then opens and deletes D, and deletes A last.
uint32_t registry_delete_tree(HKEY parent, const char* subkey) {
  // Each level: its open key, its name and the key it was opened under.
  struct Level {
    HKEY key;
    HKEY parent;
    std::string name;
  };
  // The last level is the key being emptied. Each level's parent is the key of the level before
  // it, so it stays open until its children are gone.
  std::vector<Level> levels;
  auto close_all = [&levels] {
    for (Level& l : levels) plat::plat_reg_close_key(l.key);
    levels.clear();
  };
  HKEY top = nullptr;
  uint32_t r = plat::plat_reg_open_key_ex(parent, subkey, 0, kRegistryHelperAccess, &top);
  if (r != ERROR_SUCCESS) return r;
  levels.push_back(Level{top, parent, subkey != nullptr ? subkey : ""});
  while (!levels.empty()) {
    Level& here = levels.back();
    char name[kSubkeyNameSize];
    uint32_t length = sizeof name;
    // The index stays 0 because each removal moves the remaining subkeys up; counting upwards
    // would skip some.
    r = plat::plat_reg_enum_key_ex(here.key, 0, name, &length);
    if (r == ERROR_SUCCESS) {
      // The first remaining subkey is removed first, deepest first.
      HKEY child = nullptr;
      // The top key is level one, so the size is one more than the depth below it. With a limit of
      // 2, three open levels are allowed and a fourth is refused.
      if (levels.size() > kRegistryTreeDepthMax) {
        r = ERROR_INVALID_PARAMETER;
      } else {
        r = plat::plat_reg_open_key_ex(here.key, name, 0, kRegistryHelperAccess, &child);
      }
      if (r != ERROR_SUCCESS) break;
      // The new level is built from here.key before the vector can grow and move its elements. The
      // reference is not used afterwards; the next round takes a new one.
      levels.push_back(Level{child, here.key, name});
      continue;
    }
    // Only the end of the enumeration proves that the key has no subkeys; another error must not
    // lead to its deletion.
    if (r != ERROR_NO_MORE_ITEMS) break;
    // No subkey is left: the key itself goes.
    Level done = std::move(levels.back());
    // Taken off the stack before its key is closed, so that close_all cannot close the same key
    // again if the deletion fails.
    levels.pop_back();
    plat::plat_reg_close_key(done.key);
    r = plat::plat_reg_delete_key(done.parent, done.name.c_str());
    if (r != ERROR_SUCCESS) break;
  }
  // After a full removal the stack is already empty; after a break this closes the levels still
  // open.
  close_all();
  return r;
}

uint32_t registry_delete_key_if_empty(HKEY parent, const char* subkey) {
  HKEY key = nullptr;
  const uint32_t r = plat::plat_reg_open_key_ex(parent, subkey, 0, kRegistryHelperAccess, &key);
  if (r != ERROR_SUCCESS) return r;
  char name[kSubkeyNameSize];
  uint32_t length = sizeof name;
  // Any result but the end of the enumeration, an error included, counts as not empty and keeps
  // the key. Values are not looked at, so a key with values but no subkeys is removed.
  const bool empty = plat::plat_reg_enum_key_ex(key, 0, name, &length) == ERROR_NO_MORE_ITEMS;
  plat::plat_reg_close_key(key);
  if (empty) plat::plat_reg_delete_key(parent, subkey);
  return ERROR_SUCCESS;
}

uint32_t registry_set_string(HKEY key, const char* name, const char* text) {
  // text must not be null. The terminator is part of the stored size: "abc" is written as 4 bytes.
  const size_t length = std::strlen(text) + 1;
  // The registry takes a 32-bit size, and the cast below would cut a larger one.
  if (length > UINT32_MAX) return ERROR_INVALID_PARAMETER;
  return plat::plat_reg_set_value_ex(key, name, 0, REG_SZ, text, static_cast<uint32_t>(length));
}

uint32_t registry_set_dword(HKEY key, const char* name, uint32_t value) {
  return plat::plat_reg_set_value_ex(key, name, 0, REG_DWORD, &value, sizeof value);
}

HKEY registry_user_or_machine(int machine) { return machine != 0 ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER; }

HKEY registry_classes_root(int machine, uint32_t access) {
  // access plays no part for machine scope: the predefined key is returned as it is.
  if (machine != 0) return HKEY_CLASSES_ROOT;
  HKEY key = nullptr;
  plat::plat_reg_create_key_ex(HKEY_CURRENT_USER, "software\\classes", 0, access, nullptr, &key, nullptr);
  return key;
}

HKEY documentation_key_create(int machine) {
  HKEY key = nullptr;
  registry_create_key(registry_user_or_machine(machine), kDocumentationKey, &key);
  return key;
}

HKEY documentation_key_open(int machine, uint32_t access) {
  HKEY key = nullptr;
  plat::plat_reg_open_key_ex(registry_user_or_machine(machine), kDocumentationKey, 0, access, &key);
  return key;
}

HKEY documentation_subkey_open(const char* subkey) {
  HKEY documentation = documentation_key_open(0, KEY_READ);
  // Machine scope is tried only when the user's key cannot be opened. A user key that lacks the
  // subkey does not lead to a second search.
  if (documentation == nullptr) documentation = documentation_key_open(1, KEY_READ);
  if (documentation == nullptr) return nullptr;
  HKEY key = nullptr;
  plat::plat_reg_open_key_ex(documentation, subkey, 0, KEY_READ, &key);
  // Closed whether or not the subkey was found; only the subkey's handle goes to the caller.
  plat::plat_reg_close_key(documentation);
  return key;
}

int hostconsole_path_get(HKEY root, char* buffer, uint32_t* size) {
  if (buffer == nullptr || size == nullptr || *size == 0) return 0;
  // Emptied before the open, so a missing key also leaves an empty text.
  buffer[0] = '\0';
  HKEY key = nullptr;
  if (plat::plat_reg_open_key_ex(root, kHostConsoleKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  const bool ok = registry_read_string(key, "Path", nullptr, buffer, size) != 0;
  plat::plat_reg_close_key(key);
  return ok ? 1 : 0;
}

int app_path_get(const char* name, char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0 || name == nullptr) return 0;
  buffer[0] = '\0';
  const std::string path = std::string(kAppPathsKey) + "\\" + name;
  HKEY key = nullptr;
  if (plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return 0;
  // size is this function's own copy, so the number of bytes read does not reach the caller.
  const bool ok = registry_read_string(key, "Path", nullptr, buffer, &size) != 0;
  plat::plat_reg_close_key(key);
  return ok ? 1 : 0;
}

int app_path_register(const char* file, int add) {
  std::string full;
  if (file == nullptr) {
    full = plat::plat_process_program_path();
  } else {
    std::unique_ptr<char, void (*)(void*)> absolute(path_absolute(file), heap_free);
    if (absolute != nullptr) full = absolute.get();
  }
  if (full.empty() || full.size() > kFullPathMax) return 0;
  // "/opt/tools/app" splits into the folder "/opt/tools" and the name "app". Without a separator
  // the folder is empty and the whole text is the name.
  const char* sep = path_last_sep(full.c_str());
  const std::string folder = sep != nullptr ? full.substr(0, static_cast<size_t>(sep - full.c_str())) : "";
  const std::string name = sep != nullptr ? std::string(sep + 1) : full;
  HKEY app_paths = nullptr;
  // The App Paths key is created when it is missing, even for a removal.
  if (registry_create_key(HKEY_LOCAL_MACHINE, kAppPathsKey, &app_paths) == 0) return 0;
  if (add == 0) {
    // The result is not passed on, so removing an entry that does not exist also returns 1.
    registry_delete_tree(app_paths, name.c_str());
  } else {
    HKEY entry = nullptr;
    if (registry_create_key(app_paths, name.c_str(), &entry) != 0) {
      registry_set_string(entry, nullptr, full.c_str());
      registry_set_string(entry, "Path", folder.c_str());
      registry_close_key(entry);
    }
  }
  registry_close_key(app_paths);
  return 1;
}

int app_path_add(const char* file) { return app_path_register(file, 1); }

int app_path_remove(const char* file) { return app_path_register(file, 0); }

}  // namespace vorn
