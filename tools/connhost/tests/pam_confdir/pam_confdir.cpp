// Loaded into the processes of the connection service's benchmark (and its
// reference's su) in place of pam_wrapper: every pam_start reads its stack
// from the folder PAM_WRAPPER_SERVICE_DIR names, through libpam's own
// pam_start_confdir, and nothing else of PAM changes.
//
// pam_wrapper gives each process a copy of its configuration in a folder
// /tmp/pam.<letter> of the whole machine, made at the process's first
// pam_start without an exclusive create: processes that start at once may
// share one copy while one of them rewrites it (and the other reads an empty
// stack). The wrapper's users therefore take a machine-wide lock around pam_start (see
// ../pam_serial/pam_serial.cpp), which makes concurrent logins wait for each
// other. A folder of the run's own needs no copy and no lock: the stack is
// read where the run wrote it, at each pam_start, as the machine's PAM reads
// /etc/pam.d.
//
// PAM_WRAPPER=1 stays set beside it, so that the service's record of its
// stack's files looks in the same folder.
#include <dlfcn.h>
#include <security/pam_appl.h>

#include <cstdlib>

namespace {

using StartConfdir = int (*)(const char*, const char*, const struct pam_conv*, const char*, pam_handle_t**);

}  // namespace

extern "C" int pam_start(const char* service, const char* user, const struct pam_conv* conv, pam_handle_t** pamh) {
  static const auto next = reinterpret_cast<StartConfdir>(::dlsym(RTLD_NEXT, "pam_start_confdir"));
  const char* folder = std::getenv("PAM_WRAPPER_SERVICE_DIR");
  // Without its folder the process would read the machine's configuration:
  // refused instead.
  if (next == nullptr || folder == nullptr || folder[0] != '/') return PAM_SYSTEM_ERR;
  return next(service, user, conv, folder, pamh);
}
