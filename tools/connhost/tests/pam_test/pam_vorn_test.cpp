// A PAM module for the connection service's tests: account management that
// reports chosen accounts as disabled or with an expired password, the way a
// real account database would, beside pam_matrix (which checks passwords).
//
// Arguments:
//   disabled=NAME[,NAME...]  account management: PAM_ACCT_EXPIRED
//   expired=NAME[,NAME...]   account management: PAM_NEW_AUTHTOK_REQD, until
//                            the password was changed
//   state=DIR                where a changed password is recorded
//                            (DIR/NAME.changed, written by the password
//                            stage), and the session's record
//                            (DIR/NAME.sessions: "open <pid>" and
//                            "close <pid>" lines, the pid of the process
//                            that opened or closed the session, and
//                            "setcred <pid> <uid> <gid> <groups>" when the
//                            credentials are established: the process's
//                            effective ids and its groups, comma-separated)
//   ask=TEXT answer=TEXT     authentication: asks TEXT with echo on (a
//                            visible prompt, as a one-time code is asked)
//                            and succeeds when the answer is the one given
// The session stage also puts PAM_TEST_RHOST and PAM_TEST_TTY (the items
// PAM_RHOST and PAM_TTY, "-" when unset) into the session's environment.
// Every other stage answers PAM_IGNORE. (A PAM module: it speaks PAM's own
// interface, as the modules of the system do.)
#include <security/pam_modules.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

struct Args {
  std::string disabled, expired, state, ask, answer;
};

Args parse(int argc, const char** argv) {
  Args a;
  for (int i = 0; i < argc; ++i) {
    const std::string_view arg(argv[i]);
    if (arg.starts_with("disabled=")) a.disabled = arg.substr(9);
    if (arg.starts_with("expired=")) a.expired = arg.substr(8);
    if (arg.starts_with("state=")) a.state = arg.substr(6);
    if (arg.starts_with("ask=")) a.ask = arg.substr(4);
    if (arg.starts_with("answer=")) a.answer = arg.substr(7);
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

// Appends "<what> <pid>" and more to the user's session record.
int record_session(pam_handle_t* pamh, int argc, const char** argv, const std::string& what,
                   const std::string& more = "") {
  const Args a = parse(argc, argv);
  const char* user = nullptr;
  if (a.state.empty() || pam_get_user(pamh, &user, nullptr) != PAM_SUCCESS || user == nullptr) return PAM_IGNORE;
  FILE* f = std::fopen((a.state + "/" + user + ".sessions").c_str(), "a");
  if (f == nullptr) return PAM_SESSION_ERR;
  std::fprintf(f, "%s %d%s\n", what.c_str(), static_cast<int>(getpid()), more.c_str());
  std::fclose(f);
  return PAM_SUCCESS;
}

// The text of item (a string), "-" when unset.
std::string item_text(pam_handle_t* pamh, int item) {
  const void* value = nullptr;
  if (pam_get_item(pamh, item, &value) != PAM_SUCCESS || value == nullptr) return "-";
  return static_cast<const char*>(value);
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

PAM_EXTERN int pam_sm_authenticate(pam_handle_t* pamh, int, int argc, const char** argv) {
  const Args a = parse(argc, argv);
  if (a.ask.empty()) return PAM_IGNORE;
  const void* item = nullptr;
  if (pam_get_item(pamh, PAM_CONV, &item) != PAM_SUCCESS || item == nullptr) return PAM_CONV_ERR;
  const auto* conv = static_cast<const pam_conv*>(item);
  const pam_message message{PAM_PROMPT_ECHO_ON, a.ask.c_str()};
  const pam_message* messages[1] = {&message};
  pam_response* reply = nullptr;
  if (conv->conv(1, messages, &reply, conv->appdata_ptr) != PAM_SUCCESS || reply == nullptr) return PAM_CONV_ERR;
  const bool right = reply[0].resp != nullptr && a.answer == reply[0].resp;
  std::free(reply[0].resp);
  std::free(reply);
  return right ? PAM_SUCCESS : PAM_AUTH_ERR;
}

PAM_EXTERN int pam_sm_setcred(pam_handle_t* pamh, int flags, int argc, const char** argv) {
  if ((flags & PAM_ESTABLISH_CRED) == 0) return PAM_IGNORE;
  std::string more = " " + std::to_string(geteuid()) + " " + std::to_string(getegid()) + " ";
  gid_t groups[256];
  const int n = getgroups(256, groups);
  for (int i = 0; i < n; ++i) more += (i == 0 ? "" : ",") + std::to_string(groups[i]);
  const int recorded = record_session(pamh, argc, argv, "setcred", more);
  return recorded == PAM_SUCCESS ? PAM_SUCCESS : PAM_IGNORE;
}

PAM_EXTERN int pam_sm_open_session(pam_handle_t* pamh, int, int argc, const char** argv) {
  if (pam_putenv(pamh, ("PAM_TEST_RHOST=" + item_text(pamh, PAM_RHOST)).c_str()) != PAM_SUCCESS ||
      pam_putenv(pamh, ("PAM_TEST_TTY=" + item_text(pamh, PAM_TTY)).c_str()) != PAM_SUCCESS)
    return PAM_SESSION_ERR;
  const int recorded = record_session(pamh, argc, argv, "open");
  return recorded == PAM_IGNORE ? PAM_SUCCESS : recorded;
}

PAM_EXTERN int pam_sm_close_session(pam_handle_t* pamh, int, int argc, const char** argv) {
  return record_session(pamh, argc, argv, "close");
}

}  // extern "C"
