// Password logons (LogonUser, NetUserChangePassword) over PAM, and the
// account a logon stands for.
//
// A logon is one PAM transaction of the service name kPlatLogonService (the
// administrator's /etc/pam.d/connhost; PAM's own settings choose another
// configuration folder). The conversation answers the modules' prompts in
// order from the answers the caller gave: a hidden prompt takes the next
// answer (the password; for a change the old password, the new one and its
// confirmation), a visible prompt the user's name; information and error
// texts are kept for the caller. A module that asks more than the caller
// answered gets a conversation error.
//
// Results of plat_logon_password (PAM's result in *pam_result):
//   kLogonOk         authenticated and the account may log on now
//   kLogonBad        wrong user or password, unknown user, account refused
//                    (PAM_AUTH_ERR, PAM_USER_UNKNOWN, PAM_PERM_DENIED, PAM_MAXTRIES,
//                    PAM_CRED_INSUFFICIENT, PAM_AUTHINFO_UNAVAIL ...)
//   kLogonExpired    the password has expired and must be changed
//                    (PAM_NEW_AUTHTOK_REQD from account management,
//                    PAM_AUTHTOK_EXPIRED)
//   kLogonDisabled   the account has expired or is disabled (PAM_ACCT_EXPIRED)
//   kLogonUnavailable PAM itself failed (PAM_SYSTEM_ERR, PAM_BUF_ERR,
//                    PAM_ABORT, PAM_SERVICE_ERR, PAM_OPEN_ERR ...)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vorn::plat {

inline constexpr char kPlatLogonService[] = "connhost";

enum PlatLogonResult : uint32_t {
  kLogonOk = 0,
  kLogonBad = 1,
  kLogonExpired = 2,
  kLogonDisabled = 4,
  kLogonUnavailable = 7,
};

// Results of plat_logon_change_password.
enum PlatPasswordChange : uint32_t {
  kPasswordChanged = 0,
  kPasswordReused = 1,    // the new password was used before
  kPasswordTooWeak = 2,   // too short or too simple
  kPasswordRefused = 3,   // any other refusal (wrong old password, PAM failure)
};

// The account a logon stands for, read from the account database.
struct PlatUserAccount {
  std::string name;
  uint32_t uid = 0;
  uint32_t gid = 0;
  std::vector<uint32_t> groups;  // every group of the account (getgrouplist), its own first,
                                 // and the shared objects' group (VORN_OBJECT_GROUP) when set
  std::string home;              // the home directory, native
  std::string shell;
};

struct PlatLogon;

// Starts a logon of user: null with ERROR_NOT_ENOUGH_MEMORY, or
// ERROR_NO_SUCH_LOGON_SESSION when PAM cannot start (its configuration
// missing). Freed by plat_logon_end.
PlatLogon* plat_logon_begin(const char* user);

// Authenticates the user with password and asks account management whether
// the account may log on now (see the header comment); *pam_result (may be
// null) receives PAM's code. On kLogonOk the logon is ready for
// plat_logon_account and plat_logon_open_session.
PlatLogonResult plat_logon_password(PlatLogon* logon, const char* password, int* pam_result);

// Changes the user's password from old_password to new_password (the
// conversation answers old, new, new). *text (may be null) receives the
// modules' last error text, or PAM's text of its result.
PlatPasswordChange plat_logon_change_password(PlatLogon* logon, const char* old_password, const char* new_password,
                                              std::string* text);

// The logged-on account. False (ERROR_NONE_MAPPED) when the account database
// does not know the user PAM authenticated.
bool plat_logon_account(PlatLogon* logon, PlatUserAccount& out);

// Establishes the user's credentials and opens the PAM session, which stays
// open until plat_logon_end. False with ERROR_ACCESS_DENIED when a module
// refuses.
bool plat_logon_open_session(PlatLogon* logon);

// The variables the PAM modules set for the session ("NAME=VALUE").
std::vector<std::string> plat_logon_environment(PlatLogon* logon);

// PAM's text of a result code.
std::string plat_logon_result_text(PlatLogon* logon, int pam_result);

// Closes the session when one was opened, deletes the credentials and ends
// the transaction; null is ignored.
void plat_logon_end(PlatLogon* logon);

// The machine's account named name, as plat_logon_account reads it.
bool plat_user_account(const char* name, PlatUserAccount& out);

}  // namespace vorn::plat
