// User names (see username.h).

#include "runtime/files/username.h"

#include <cstring>
#include <string>

#include "platform/fs/plat_folders.h"
#include "runtime/base/text.h"

namespace vorn {
namespace {

// Callers get pointers into this string, so what they hold is good only until user_name_forget or
// a new name changes it.
std::string g_user_name;
// Kept apart from the string so that an empty name can count as remembered.
bool g_user_known = false;

}  // namespace

char* os_user_name(char* buffer, size_t* size) {
  if (buffer == nullptr || size == nullptr || *size == 0) return buffer;
  std::string name = plat::plat_user_name();
  // A name that does not fit, or none, gives "unknown" (as far as it fits).
  if (name.empty() || name.size() + 1 > *size) name = "unknown";
  *size = strlcpy_len(buffer, *size, name.c_str()) + 1;  // the terminator counts
  return buffer;
}

const char* user_name_set_default(const char* name) {
  if (!g_user_known && name != nullptr) {
    g_user_name = name;
    g_user_known = true;
  }
  return g_user_known ? g_user_name.c_str() : nullptr;
}

const char* logname_strip_domain() {
  const char* v = env_get("LOGNAME");
  if (v == nullptr) return nullptr;
  const char* slash = std::strrchr(v, '\\');
  if (slash == nullptr) return v;
  // Copied first, because env_put replaces the value that v was read from.
  std::string rest(slash + 1);
  env_put("LOGNAME", 7, rest.data(), rest.size());
  return env_get("LOGNAME");
}

const char* logname_from_system() {
  std::string name = plat::plat_user_name();
  if (name.empty()) return nullptr;
  // A longer name is cut once, before both uses, so LOGNAME and the remembered name agree.
  if (name.size() > 255) name.resize(255);
  const char* entry = env_put("LOGNAME", 7, name.data(), name.size());
  // When the entry cannot be set nothing is remembered, and user_name returns null.
  if (entry == nullptr) return nullptr;
  user_name_set_default(name.c_str());
  return entry;
}

const char* user_name() {
  if (g_user_known) return g_user_name.c_str();
  // USERNAME is taken as it stands; only LOGNAME has a domain removed.
  if (const char* u = env_get("USERNAME")) return user_name_set_default(u);
  if (env_get("LOGNAME") != nullptr) {
    const char* l = logname_strip_domain();
    if (l != nullptr) return user_name_set_default(l);
  }
  if (logname_from_system() == nullptr) return nullptr;
  // logname_from_system has already remembered the name, so it is read from there, not from the
  // entry returned.
  return g_user_known ? g_user_name.c_str() : nullptr;
}

void user_name_forget() {
  g_user_name.clear();
  g_user_known = false;
}

}  // namespace vorn
