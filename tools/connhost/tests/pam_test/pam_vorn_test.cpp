// A PAM module for the connection service's tests: account management that
// reports chosen accounts as disabled or with an expired password, the way a
// real account database would, beside pam_matrix (which checks passwords).
//
// Arguments:
//   disabled=NAME[,NAME...]  account management: PAM_ACCT_EXPIRED
//   expired=NAME[,NAME...]   account management: PAM_NEW_AUTHTOK_REQD, until
//                            the password was changed
//   state=DIR                where a changed password is recorded
//                            (DIR/NAME.changed, written by the password stage)
// Every other stage answers PAM_IGNORE. (A PAM module: it speaks PAM's own
// interface, as the modules of the system do.)
#include <security/pam_modules.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Args {
  std::string disabled, expired, state;
};

Args parse(int argc, const char** argv) {
  Args a;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with("disabled=")) a.disabled = arg.substr(9);
    if (arg.starts_with("expired=")) a.expired = arg.substr(8);
    if (arg.starts_with("state=")) a.state = arg.substr(6);
  }
  return a;
}

bool listed(const std::string& list, const char* user) {
  size_t at = 0;
  while (at <= list.size()) {
    const size_t end = std::min(list.size(), list.find(',', at));
    if (list.compare(at, end - at, user) == 0) return true;
    at = end + 1;
  }
  return false;
}

std::string changed_file(const Args& a, const char* user) { return a.state + "/" + user + ".changed"; }

bool exists(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

}  // namespace

extern "C" {

PAM_EXTERN int pam_sm_acct_mgmt(pam_handle_t* pamh, int, int argc, const char** argv) {
  const Args a = parse(argc, argv);
  const char* user = nullptr;
  if (pam_get_user(pamh, &user, nullptr) != PAM_SUCCESS || user == nullptr) return PAM_USER_UNKNOWN;
  if (listed(a.disabled, user)) return PAM_ACCT_EXPIRED;
  if (listed(a.expired, user) && (a.state.empty() || !exists(changed_file(a, user))))
    return PAM_NEW_AUTHTOK_REQD;
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_chauthtok(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  if ((flags & PAM_UPDATE_AUTHTOK) == 0) return PAM_SUCCESS;
  const Args a = parse(argc, argv);
  const char* user = nullptr;
  if (a.state.empty() || pam_get_user(pamh, &user, nullptr) != PAM_SUCCESS || user == nullptr) return PAM_IGNORE;
  FILE* f = std::fopen(changed_file(a, user).c_str(), "w");
  if (f == nullptr) return PAM_SYSTEM_ERR;
  std::fclose(f);
  return PAM_SUCCESS;
}

PAM_EXTERN int pam_sm_authenticate(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }
PAM_EXTERN int pam_sm_setcred(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }
PAM_EXTERN int pam_sm_open_session(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }
PAM_EXTERN int pam_sm_close_session(pam_handle_t*, int, int, const char**) { return PAM_IGNORE; }

}  // extern "C"
