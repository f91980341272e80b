// The registration sandbox: a registration run with a sandbox switch writes
// its keys into the current user's sandbox key instead of the real ones. Each
// of the six predefined keys of the process is redirected to a subkey of
//   HKEY_CURRENT_USER\SOFTWARE\Wendmoor\setup\sandbox
// named after it ("HKEY_CLASSES_ROOT", "HKEY_CURRENT_CONFIG",
// "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE", "HKEY_PERFORMANCE_DATA",
// "HKEY_USERS"), or after it below a prefix. The redirection holds for every
// thread of the process until it is restored.
#pragma once

namespace vorn {

// Redirects the six predefined keys into the sandbox (into "<prefix>\<name>"
// when prefix is given; a subkey name is cut at 260 characters). The sandbox
// key is created when missing. A key that cannot be made or redirected is
// passed over and the others are still redirected. 1 when every step
// succeeded; 0 otherwise, or at once when the sandbox key cannot be opened.
int registry_sandbox_redirect(const char* prefix);

// Ends the redirection of the six predefined keys: 1 when all six succeeded.
int registry_sandbox_restore();

}  // namespace vorn
