// Password logons of the login dialogue, through the platform's PAM logon.
//
// Results of logon_user_granting_right (the platform's mapping of PAM's
// codes, plat_logon.h): 0 logged on; 1 wrong user or password, unknown or
// refused account; 2 password expired (PAM_NEW_AUTHTOK_REQD,
// PAM_AUTHTOK_EXPIRED); 4 account disabled (PAM_ACCT_EXPIRED); 7 the logon
// facility failed. No logon right is ever granted to make a logon pass: an
// account that account management refuses stays refused.
#pragma once

#include <cstdint>
#include <string>

#include "platform/logon/plat_logon.h"
#include "runtime/chan/channel.h"

namespace vorn {

inline constexpr uint32_t kLogonOk = 0;
inline constexpr uint32_t kLogonBadPassword = 1;
inline constexpr uint32_t kLogonPasswordExpired = 2;
inline constexpr uint32_t kLogonMustChange = 3;
inline constexpr uint32_t kLogonDisabled = 4;
inline constexpr uint32_t kLogonUnavailable = 7;

// Results of change_password_for (the codes the dialogue turns into "VE:").
inline constexpr uint32_t kChangeOk = 0;
inline constexpr uint32_t kChangeHistoryConflict = 2244;  // NERR_PasswordHistConflict
inline constexpr uint32_t kChangeTooShort = 2245;         // NERR_PasswordTooShort
inline constexpr uint32_t kChangeFailed = 2221;           // any other refusal

// The terminal name a connection's logon shows the PAM modules (PAM_TTY).
inline constexpr char kLogonTty[] = "connhost";

// A logged-on user: the PAM transaction (its session opened when the
// session starts; null for an account not logged on through PAM) and the
// account.
struct LogonToken {
  plat::PlatLogon* logon = nullptr;
  plat::PlatUserAccount account;
};

// Where a logon comes from and who answers the modules' own questions (see
// plat_logon.h); a null context: no origin, no asker.
struct LogonContext {
  plat::PlatLogonOrigin origin;
  plat::PlatLogonAsk ask = nullptr;
  void* ask_context = nullptr;
};

// Logs user on with password. domain: null, empty, "." or this machine's
// name; any other domain fails with 1 (accounts of other machines are not
// served). On 0, *token receives the logon (freed by logon_token_free).
// *error (may be null) receives PAM's result code.
uint32_t logon_user_granting_right(const char* user, const char* domain, const char* password, LogonToken** token,
                                   uint32_t* error, const LogonContext* context = nullptr);

// The account checks alone for user, whose identity another mechanism (the
// NTLM exchange) proved: results and *token as logon_user_granting_right.
uint32_t logon_account_checked(const char* user, LogonToken** token, uint32_t* error,
                               const LogonContext* context = nullptr);

// Changes user's password (domain as above). *text (may be null) receives
// the refusal's text. One of the kChange codes.
uint32_t change_password_for(const char* user, const char* domain, const char* old_password,
                             const char* new_password, std::string* text, const LogonContext* context = nullptr);

// Ends the logon (closing its session when one was opened); null is ignored.
void logon_token_free(LogonToken* token);

// A logged-on user without a PAM transaction: the pass-through account.
// Null when no account has the name.
LogonToken* logon_token_of_account(const char* name);


}  // namespace vorn
