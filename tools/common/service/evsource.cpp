// Event sources and provider registration (see evsource.h).

#include "tools/common/service/evsource.h"

#include <cstring>
#include <string>

#include "platform/base/plat_error.h"
#include "runtime/base/pathcmp.h"
#include "runtime/base/text.h"
#include "tools/common/procinfo/procinfo.h"
#include "tools/common/registry/reghelp.h"
#include "tools/common/service/service.h"

namespace vorn {
namespace {

// The version mark of a provider registered by a second program.
constexpr int kVersionMajor = 7;
constexpr int kVersionMinor = 12;
constexpr char kVersionSuffix[] = "";
// Program paths and provider names are read in buffers of this size.
constexpr uint32_t kPathSize = 261;

bool set_dword(HKEY key, const char* name, uint32_t value) {
  return registry_set_dword(key, name, value) == ERROR_SUCCESS;
}

bool set_expand(HKEY key, const char* name, const char* text) {
  // The stored size counts the terminator, hence the + 1.
  return plat::plat_reg_set_value_ex(key, name, 0, REG_EXPAND_SZ, text, static_cast<uint32_t>(std::strlen(text) + 1)) ==
         ERROR_SUCCESS;
}

// This program's path, or false (also when it does not fit: a cut path would
// name another program).
bool own_path(char* buffer, size_t size) {
  const size_t length = own_image_path(buffer, size);
  return length != 0 && length + 1 < size;
}

// Whether the Path of key (under HKEY_LOCAL_MACHINE) is this program.
bool path_is(HKEY key, const char* own) {
  char path[kPathSize];
  uint32_t size = sizeof path;
  // A key whose Path is missing or cannot be read counts as another program's.
  return registry_read_string(key, "Path", nullptr, path, &size) != 0 && path_compare(path, own) == 0;
}

}  // namespace

int event_source_register(const char* name) { return event_source_register_at(admin_root_key(), name); }

int event_source_register_at(HKEY root, const char* name) {
  // This comes before name is joined to the path: a null name is turned away here, and so is one
  // with a separator, which would lead to a deeper key.
  if (service_display_name_usable(name) == 0) return 0;
  const std::string path = std::string(kEventSourceRootPath) + "\\" + name;
  if (path.size() > kEventSourcePathMax) return 0;  // cut, it would name another key
  return event_source_write(root, path.c_str());
}

int event_source_write(HKEY root, const char* key_path) {
  if (!service_manager_present()) return 1;
  char file[kPathSize];
  uint32_t size = sizeof file;
  // The message file is looked up before the key is created, so a missing console path leaves no
  // empty event source behind.
  if (hostconsole_path_get(root, file, &size) == 0) return 0;
  HKEY key = nullptr;
  if (registry_create_key(root, key_path, &key) == 0) return 0;
  // The chain stops at the first value that fails. Values written before it stay in the key, and
  // the result is 0.
  const bool ok = registry_set_string(key, nullptr, kEventSourceDefault) == ERROR_SUCCESS &&
                  set_expand(key, "CategoryMessageFile", file) && set_dword(key, "CategoryCount", kEventCategoryCount) &&
                  set_expand(key, "EventMessageFile", file) && set_dword(key, "TypesSupported", kEventTypesSupported);
  registry_close_key(key);
  return ok ? 1 : 0;
}

int event_source_delete(HKEY root, const char* name) {
  // Without a service manager the answer is 1 even for a null name, since the name is checked only
  // afterwards.
  if (!service_manager_present()) return 1;
  if (name == nullptr || name[0] == '\0') return 0;
  // Only the last part counts: "a\b" deletes "b", and "a\" leaves an empty part, which is refused
  // below because it names no single source.
  const char* sep = path_last_sep(name);
  const char* last = sep != nullptr ? sep + 1 : name;
  if (last[0] == '\0' || std::strcmp(last, "..") == 0) return 0;
  HKEY application = nullptr;
  if (plat::plat_reg_open_key_ex(root, kEventSourceRootPath, 0, kRegistryHelperAccess | KEY_DELETE, &application) !=
      ERROR_SUCCESS)
    return 0;
  // The tree is removed relative to the open Application key.
  const uint32_t r = registry_delete_tree(application, last);
  plat::plat_reg_close_key(application);
  return r == ERROR_SUCCESS ? 1 : 0;
}

int provider_register(const char* key_path, const char* banner, uint32_t port, uint32_t listen, uint32_t direct,
                      const char* event_key_path, const char* config_arg) {
  char own[kPathSize];
  // The program's own path is needed twice: to tell whether an existing key is its own, and as the
  // Path written below.
  if (key_path == nullptr || banner == nullptr || !own_path(own, sizeof own)) return 0;
  std::string path = key_path;
  std::string name = banner;
  HKEY existing = nullptr;
  if (plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, key_path, 0, KEY_READ, &existing) == ERROR_SUCCESS) {
    // The same program registering again finds its own Path and overwrites its key under the plain
    // name.
    const bool other = !path_is(existing, own);
    plat::plat_reg_close_key(existing);
    if (other) {
      char mark[kPathSize];
      // "%.2d" pads to two digits, so 7 becomes "07" and 12 stays "12". Key path and banner are
      // both marked, which keeps the two programs apart in the registry and by name.
      snprintf_bounded(mark, sizeof mark, "%s_%.2d.%.2d%s", key_path, kVersionMajor, kVersionMinor, kVersionSuffix);
      path = mark;
      snprintf_bounded(mark, sizeof mark, "%s Version %.2d.%.2d%s", banner, kVersionMajor, kVersionMinor,
                       kVersionSuffix);
      name = mark;
    }
  }
  HKEY key = nullptr;
  if (registry_create_key(HKEY_LOCAL_MACHINE, path.c_str(), &key) == 0) return 0;
  bool ok = registry_set_string(key, "Path", own) == ERROR_SUCCESS &&
            registry_set_string(key, "ServiceName", name.c_str()) == ERROR_SUCCESS && set_dword(key, "Port", port) &&
            set_dword(key, "Listen", listen) && set_dword(key, "Direct", direct);
  // ConfigArg is written only when given; a null config_arg leaves a value from an earlier
  // registration in place.
  if (ok && config_arg != nullptr) ok = registry_set_string(key, "ConfigArg", config_arg) == ERROR_SUCCESS;
  registry_close_key(key);
  // The event source comes last. When it fails the result is 0, but the provider key stays
  // written.
  if (ok && event_key_path != nullptr) ok = event_source_write(HKEY_LOCAL_MACHINE, event_key_path) != 0;
  return ok ? 1 : 0;
}

int provider_unregister(const char* event_name, const char* run_value) {
  char own[kPathSize];
  if (!own_path(own, sizeof own)) return 0;
  if (service_manager_present()) {
    HKEY servers = nullptr;
    if (plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, kServersKeyPath, 0, kRegistryHelperAccess | KEY_DELETE,
                                   &servers) == ERROR_SUCCESS) {
      // The match is remembered and deleted after the loop, because removing a key while
      // enumerating would shift the indexes of those behind it. A later match replaces an earlier
      // one.
      std::string found;
      for (uint32_t index = 0;; ++index) {
        char name[kPathSize];
        // Set anew in each round, as the enumeration call overwrites it with the length of the
        // name.
        uint32_t length = sizeof name;
        const uint32_t r = plat::plat_reg_enum_key_ex(servers, index, name, &length);
        // A name too long for the buffer is passed over; the loop still moves to the next index.
        if (r == ERROR_MORE_DATA) continue;
        if (r != ERROR_SUCCESS) break;
        HKEY key = nullptr;
        if (plat::plat_reg_open_key_ex(servers, name, 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        if (path_is(key, own)) found = name;
        plat::plat_reg_close_key(key);
      }
      if (!found.empty()) registry_delete_tree(servers, found.c_str());
      plat::plat_reg_close_key(servers);
    }
  } else {
    HKEY run = nullptr;
    if (plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, kRunServicesKeyPath, 0, KEY_SET_VALUE, &run) != ERROR_SUCCESS)
      return 0;
    // A value that is not there does not change the result.
    if (run_value != nullptr) plat::plat_reg_delete_value(run, run_value);
    plat::plat_reg_close_key(run);
  }
  // Runs on both branches, though without a service manager event_source_delete returns at once.
  // Its result is not passed on.
  event_source_delete(HKEY_LOCAL_MACHINE, event_name);
  return 1;
}

}  // namespace vorn
