// The registration sandbox over the registry's per-process redirection of
// the predefined keys (see sandbox.h).

#include "tools/common/registry/sandbox.h"

#include "platform/base/plat_error.h"
#include "platform/registry/plat_registry.h"
#include "runtime/base/text.h"
#include "tools/common/registry/reghelp.h"

namespace vorn {
namespace {

// Redirects the predefined registry keys of the process into subkeys of one sandbox key, and ends
// that redirection again. Both functions walk the same table, so a key added there is redirected
// and restored alike. A failed step inside the walk turns the result to 0 but does not stop it.
struct SandboxKey {
  HKEY key;
  const char* name;
};

// The order in which the keys are redirected.
const SandboxKey kSandboxKeys[] = {
    {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},         {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"},
    {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},         {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},
    {HKEY_PERFORMANCE_DATA, "HKEY_PERFORMANCE_DATA"}, {HKEY_USERS, "HKEY_USERS"},
};

constexpr char kSandboxKey[] = "SOFTWARE\\Wendmoor\\setup\\sandbox";
constexpr size_t kSubkeyNameMax = 260;

}  // namespace

int registry_sandbox_redirect(const char* prefix) {
  HKEY sandbox = nullptr;
  // The sandbox key is opened before the loop touches HKEY_CURRENT_USER. The targets are made
  // relative to this open handle, so redirecting HKEY_CURRENT_USER in the third round does not
  // change where the later ones go.
  if (registry_create_key(HKEY_CURRENT_USER, kSandboxKey, &sandbox) == 0) return 0;
  int result = 1;
  for (const SandboxKey& row : kSandboxKeys) {
    char name[kSubkeyNameMax + 1];
    if (prefix != nullptr) {
      snprintf_bounded(name, sizeof name, "%s\\%s", prefix, row.name);
    } else {
      strlcpy_len(name, sizeof name, row.name);
    }
    HKEY target = nullptr;
    if (registry_create_key(sandbox, name, &target) == 0) {
      result = 0;
      continue;
    }
    if (plat::plat_reg_override_predef_key(row.key, target) != ERROR_SUCCESS) result = 0;
    registry_close_key(target);
  }
  registry_close_key(sandbox);
  return result;
}

int registry_sandbox_restore() {
  int result = 1;
  for (const SandboxKey& row : kSandboxKeys) {
    // A null target ends the override of that key.
    if (plat::plat_reg_override_predef_key(row.key, nullptr) != ERROR_SUCCESS) result = 0;
  }
  return result;
}

}  // namespace vorn
