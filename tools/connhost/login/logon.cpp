// Password logons through PAM (see logon.h).

#include "tools/connhost/login/logon.h"

#include "platform/plat_account.h"
#include "platform/plat_error.h"

namespace vorn {
namespace {

// Whether domain names this machine (accounts of other machines are not
// served here).
bool own_domain(const char* domain) {
  return domain == nullptr || *domain == '\0' || (domain[0] == '.' && domain[1] == '\0') ||
         plat::plat_is_this_machine(domain);
}

}  // namespace

uint32_t logon_user_granting_right(const char* user, const char* domain, const char* password, LogonToken** token,
                                   uint32_t* error) {
  if (token != nullptr) *token = nullptr;
  if (error != nullptr) *error = 0;
  if (!own_domain(domain) || user == nullptr || *user == '\0') {
    if (error != nullptr) *error = ERROR_LOGON_FAILURE;
    return kLogonBadPassword;
  }
  plat::PlatLogon* logon = plat::plat_logon_begin(user);
  if (logon == nullptr) {
    if (error != nullptr) *error = plat::plat_last_error();
    return kLogonUnavailable;
  }
  int pam = 0;
  const plat::PlatLogonResult r = plat::plat_logon_password(logon, password, &pam);
  if (error != nullptr) *error = static_cast<uint32_t>(pam);
  if (r != plat::kLogonOk) {
    plat::plat_logon_end(logon);
    return r;
  }
  auto* t = new LogonToken;
  t->logon = logon;
  if (!plat::plat_logon_account(logon, t->account)) {
    logon_token_free(t);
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

uint32_t change_password_for(const char* user, const char* domain, const char* old_password,
                             const char* new_password, std::string* text) {
  if (text != nullptr) text->clear();
  if (!own_domain(domain)) return kChangeFailed;
  plat::PlatLogon* logon = plat::plat_logon_begin(user);
  if (logon == nullptr) return kChangeFailed;
  const plat::PlatPasswordChange r = plat::plat_logon_change_password(logon, old_password, new_password, text);
  plat::plat_logon_end(logon);
  switch (r) {
    case plat::kPasswordChanged:
      return kChangeOk;
    case plat::kPasswordReused:
      return kChangeHistoryConflict;
    case plat::kPasswordTooWeak:
      return kChangeTooShort;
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
    delete t;
    return nullptr;
  }
  return t;
}

}  // namespace vorn
