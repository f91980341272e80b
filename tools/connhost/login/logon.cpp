// Password logons through PAM (see logon.h).

#include "tools/connhost/login/logon.h"

#include "platform/base/plat_error.h"
#include "platform/logon/plat_account.h"

namespace vorn {
namespace {

// Whether domain names this machine (accounts of other machines are not
// served here).
bool own_domain(const char* domain) {
  // The tests run left to right, so a null pointer never reaches the platform's name comparison. A
  // domain such as ".x" fails the "." test and is compared as a machine name.
  return domain == nullptr || *domain == '\0' || (domain[0] == '.' && domain[1] == '\0') ||
         plat::plat_is_this_machine(domain);
}

// A PAM transaction for user from the context's origin, with its asker;
// null (*error set, when given) when PAM cannot start.
plat::PlatLogon* logon_begin(const char* user, const LogonContext* context, uint32_t* error) {
  plat::PlatLogon* logon = plat::plat_logon_begin(user, context != nullptr ? &context->origin : nullptr);
  if (logon == nullptr) {
    if (error != nullptr) *error = plat::plat_last_error();
    return nullptr;
  }
  // Set before any check runs, because a module may put its question during the check itself.
  if (context != nullptr) plat::plat_logon_set_asker(logon, context->ask, context->ask_context);
  return logon;
}

// The end of a logon whose checks gave r: on success *token (when given)
// receives it, else the transaction ends.
uint32_t logon_finish(plat::PlatLogon* logon, plat::PlatLogonResult r, LogonToken** token, uint32_t* error) {
  // The result passes through unchanged, so the platform's values must stay equal to the kLogon
  // codes callers compare with. The transaction must not be used after this call unless a token
  // carries it.
  if (r != plat::kLogonOk) {
    plat::plat_logon_end(logon);
    return r;
  }
  auto* t = new LogonToken;
  // From here the token owns the transaction; logon_token_free below ends both, so a separate
  // plat_logon_end would end it twice.
  t->logon = logon;
  if (!plat::plat_logon_account(logon, t->account)) {
    logon_token_free(t);
    // Replaces the PAM code the caller stored earlier: PAM accepted the user, but no account could
    // be read.
    if (error != nullptr) *error = ERROR_NONE_MAPPED;
    return kLogonBadPassword;
  }
  if (token != nullptr) {
    *token = t;
  } else {
    logon_token_free(t);
  }
  return kLogonOk;
}

}  // namespace

uint32_t logon_user_granting_right(const char* user, const char* domain, const char* password, LogonToken** token,
                                   uint32_t* error, const LogonContext* context) {
  if (token != nullptr) *token = nullptr;
  if (error != nullptr) *error = 0;
  // Refused before a transaction exists, so nothing needs ending; *error then holds a platform
  // code, not one of PAM's.
  if (!own_domain(domain) || user == nullptr || *user == '\0') {
    if (error != nullptr) *error = ERROR_LOGON_FAILURE;
    return kLogonBadPassword;
  }
  plat::PlatLogon* logon = logon_begin(user, context, error);
  if (logon == nullptr) return kLogonUnavailable;
  int pam = 0;
  const plat::PlatLogonResult r = plat::plat_logon_password(logon, password, &pam);
  // Stored before logon_finish, which may overwrite it with ERROR_NONE_MAPPED.
  if (error != nullptr) *error = static_cast<uint32_t>(pam);
  return logon_finish(logon, r, token, error);
}

uint32_t logon_account_checked(const char* user, LogonToken** token, uint32_t* error, const LogonContext* context) {
  if (token != nullptr) *token = nullptr;
  if (error != nullptr) *error = 0;
  if (user == nullptr || *user == '\0') {
    if (error != nullptr) *error = ERROR_LOGON_FAILURE;
    return kLogonBadPassword;
  }
  plat::PlatLogon* logon = logon_begin(user, context, error);
  if (logon == nullptr) return kLogonUnavailable;
  int pam = 0;
  // No password takes part here; the caller must already have proved who the user is.
  const plat::PlatLogonResult r = plat::plat_logon_account_check(logon, &pam);
  if (error != nullptr) *error = static_cast<uint32_t>(pam);
  return logon_finish(logon, r, token, error);
}

uint32_t change_password_for(const char* user, const char* domain, const char* old_password,
                             const char* new_password, std::string* text, const LogonContext* context) {
  if (text != nullptr) text->clear();
  if (!own_domain(domain)) return kChangeFailed;
  plat::PlatLogon* logon = logon_begin(user, context, nullptr);
  if (logon == nullptr) return kChangeFailed;
  const plat::PlatPasswordChange r = plat::plat_logon_change_password(logon, old_password, new_password, text);
  // A change yields no token: the login dialogue logs on afresh with the new password.
  plat::plat_logon_end(logon);
  switch (r) {
    case plat::kPasswordChanged:
      return kChangeOk;
    case plat::kPasswordReused:
      return kChangeHistoryConflict;
    case plat::kPasswordTooWeak:
      return kChangeTooShort;
    // The dialogue returns to the login prompt on this code, while the two refusals above make it
    // ask for another new password.
    default:
      return kChangeFailed;
  }
}

void logon_token_free(LogonToken* token) {
  if (token == nullptr) return;
  plat::plat_logon_end(token->logon);
  delete token;
}

LogonToken* logon_token_of_account(const char* name) {
  auto* t = new LogonToken;
  if (!plat::plat_user_account(name, t->account)) {
    // The logon member is still null, so a plain delete is enough. On success it stays null, which
    // start_process_as_user takes to mean that there is no PAM session to open.
    delete t;
    return nullptr;
  }
  return t;
}

}  // namespace vorn
