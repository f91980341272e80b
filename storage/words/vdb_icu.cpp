// The ICU binding (see vdb_icu.h).

#include "storage/words/vdb_icu.h"

#include <cstdio>

#include "runtime/base/syshelp.h"

namespace vorn {
namespace {

// Binds the ICU functions once for the whole process and hands out one shared table of them.
// icu_binding formats a library name, loads it, has resolve fill a local table, and publishes that
// table only when it is complete. The state variable lets later calls return at once, whether the
// binding succeeded or an entry was missing.
constexpr const char* kProductPattern = "{5B3B4F55-05BC-4D46-859E-8A8061648B33}/icuuc%d.dll";
constexpr const char* kSystemPattern = "libicuuc.so.%d";

enum class IcuState { kUnloaded, kBound, kBroken };

IcuState g_state = IcuState::kUnloaded;
LoadedLibrary* g_library = nullptr;
IcuEntries g_entries{};
const char* g_pattern = kSystemPattern;

// Looks up name + "_" + version; false when missing.
template <typename Fn>
bool resolve(const char* name, int version, Fn* out) {
  char full[64];
  std::snprintf(full, sizeof full, "%s_%d", name, version);
  void* p = dll_symbol(g_library, full);
  *out = reinterpret_cast<Fn>(p);
  return p != nullptr;
}

}  // namespace

void icu_set_library_pattern(const char* pattern) { g_pattern = pattern != nullptr ? pattern : kSystemPattern; }

const IcuEntries* icu_binding(int version, StatusCode* status) {
  // The version is not compared here, so a later caller naming another version gets the entries
  // bound first.
  if (g_state == IcuState::kBound) return &g_entries;
  if (g_state == IcuState::kBroken) {
    *status = kIcuStatusEntry;
    return nullptr;
  }
  char name[300];
  std::snprintf(name, sizeof name, kProductPattern, version);
  g_library = dll_load(name);
  if (g_library == nullptr) {
    std::snprintf(name, sizeof name, g_pattern, version);
    g_library = dll_load(name);
  }
  // The state stays kUnloaded on this path, so a pattern set in between is used by the next call.
  if (g_library == nullptr) {
    *status = kIcuStatusLoad;
    return nullptr;
  }
  // Filled locally because resolve stores null for a missing name and the chain stops there;
  // g_entries never holds a partly filled table.
  IcuEntries e{};
  const bool all = resolve("ubrk_open", version, &e.ubrk_open) && resolve("ubrk_first", version, &e.ubrk_first) &&
                   resolve("ubrk_next", version, &e.ubrk_next) &&
                   resolve("ubrk_getRuleStatus", version, &e.ubrk_getRuleStatus) &&
                   resolve("u_strToUTF8WithSub", version, &e.u_strToUTF8WithSub) &&
                   resolve("u_strFromUTF8WithSub", version, &e.u_strFromUTF8WithSub) &&
                   resolve("u_strFoldCase", version, &e.u_strFoldCase) && resolve("ubrk_close", version, &e.ubrk_close);
  if (!all) {
    g_state = IcuState::kBroken;
    *status = kIcuStatusEntry;
    return nullptr;
  }
  g_entries = e;
  g_state = IcuState::kBound;
  return &g_entries;
}

}  // namespace vorn
