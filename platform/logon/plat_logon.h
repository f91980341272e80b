// Password logons (LogonUser, NetUserChangePassword) over PAM, and the
// account a logon stands for.
//
// A logon is one PAM transaction of the service name kPlatLogonService (the
// administrator's /etc/pam.d/connhost; PAM's own settings choose another
// configuration folder), with the caller's origin (PAM_RHOST, PAM_TTY) set
// before any module runs. The conversation answers the modules' prompts in
// order from the answers the caller gave: a hidden prompt takes the next
// answer (the password; for a change the old password, the new one and its
// confirmation). A visible prompt, and a hidden one beyond the answers, goes
// to the caller's asker (plat_logon_set_asker), which shows it to the user
// and returns what the user typed; without an asker it is a conversation
// error. Information and error texts are kept for the caller.
//
// The session steps (plat_logon_open_session) change the process that runs
// them: its groups while they run, and whatever the session modules set
// (resource limits, the file-creation mask, the login uid, keyrings). They
// belong in a process of the user's session's own (the one that starts the
// session and waits for it), never in a server that serves others.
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
  kPasswordReused = 1,   // the new password was used before
  kPasswordTooWeak = 2,  // too short or too simple
  kPasswordRefused = 3,  // any other refusal (wrong old password, PAM failure)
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

// Where a logon comes from: the remote host (its numeric address) and the
// terminal name the modules see (PAM_RHOST, PAM_TTY; empty: not set).
struct PlatLogonOrigin {
  std::string rhost;
  std::string tty;
};

// Starts a logon of user from origin (may be null): null with
// ERROR_NOT_ENOUGH_MEMORY, or ERROR_NO_SUCH_LOGON_SESSION when PAM cannot
// start (its configuration missing). Takes the transaction
// plat_logon_prepare began, when there is one and the files of the service's
// stack are as they were when it began (plat_pam_stack.h); otherwise ends it
// and starts a new one, which reads the stack as it is now. Freed by
// plat_logon_end.
PlatLogon* plat_logon_begin(const char* user, const PlatLogonOrigin* origin = nullptr);

// Begins the next logon's PAM transaction ahead, before its user is known
// (PAM reads its configuration and finds its modules then), and marks the
// stack's files: the next plat_logon_begin of this process takes it. False
// when PAM cannot start; plat_logon_begin then starts its own. A transaction
// begun ahead before is ended.
bool plat_logon_prepare();

// Ends the transaction plat_logon_prepare began when no logon took it (a
// process that will log no one on calls it before it ends); nothing when
// there is none.
void plat_logon_discard_prepared();

// Asks the user a module's question: prompt is the module's text, echo
// whether what is typed may be shown. True with the answer; false when the
// user cannot be asked (the conversation then fails).
using PlatLogonAsk = bool (*)(void* context, const std::string& prompt, bool echo, std::string& answer);

// Sets the asker of the conversation (null: none).
void plat_logon_set_asker(PlatLogon* logon, PlatLogonAsk ask, void* context);

// Authenticates the user with password and asks account management whether
// the account may log on now (see the header comment); *pam_result (may be
// null) receives PAM's code. On kLogonOk the logon is ready for
// plat_logon_account and plat_logon_open_session.
PlatLogonResult plat_logon_password(PlatLogon* logon, const char* password, int* pam_result);

// Asks account management alone whether the user's account may log on now,
// for a user whose identity another mechanism proved (results as for
// plat_logon_password). On kLogonOk the logon is ready as after a password.
PlatLogonResult plat_logon_account_check(PlatLogon* logon, int* pam_result);

// Changes the user's password from old_password to new_password (the
// conversation answers old, new, new). *text (may be null) receives the
// modules' last error text, or PAM's text of its result.
PlatPasswordChange plat_logon_change_password(PlatLogon* logon, const char* old_password, const char* new_password,
                                              std::string* text);

// The logged-on account. False (ERROR_NONE_MAPPED) when the account database
// does not know the user PAM authenticated.
bool plat_logon_account(PlatLogon* logon, PlatUserAccount& out);

// Opens the user's session in the calling process, in the order login
// programs use: the process takes the account's supplementary groups and
// group, the credentials are established (pam_setcred), the PAM session is
// opened; then the process's own groups and group are restored. groups
// receives the groups the session's processes are to have (the account's and
// any the credentials added). The session stays open until plat_logon_end,
// which the same process calls. The session modules' changes stay with the
// process (see the header comment). False with ERROR_ACCESS_DENIED when a
// module refuses (nothing is left open) or the groups cannot be set.
bool plat_logon_open_session(PlatLogon* logon, const PlatUserAccount& account, std::vector<uint32_t>& groups);

// The variables the PAM modules set for the session ("NAME=VALUE").
std::vector<std::string> plat_logon_environment(PlatLogon* logon);

// PAM's text of a result code.
std::string plat_logon_result_text(PlatLogon* logon, int pam_result);

// Closes the session when one was opened, deletes the credentials and ends
// the transaction; null is ignored.
void plat_logon_end(PlatLogon* logon);

// Loads the modules of the logon service's configuration into this process
// and keeps them there (one transaction begun and never used), so that
// processes it forks find them loaded, until plat_logon_release_modules
// ends that transaction. False when PAM cannot start. A forked process has
// a copy of the transaction, which is its parent's to end: it never ends it.
bool plat_logon_keep_modules();
void plat_logon_release_modules();

// The machine's account named name, as plat_logon_account reads it.
bool plat_user_account(const char* name, PlatUserAccount& out);

}  // namespace vorn::plat
