// Password logons over PAM (see plat_logon.h).
//
// Windows logs a user on in one call that hands back a token; PAM runs a
// transaction of several steps (authenticate, account management, password
// change, credentials, session) whose modules talk to the user through a
// conversation callback. One PlatLogon is one transaction: the callback
// answers from the answers the current step was given, so no module ever
// reads from the wire itself.

#include "platform/logon/plat_logon.h"

#include <grp.h>
#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <new>

#include "platform/base/plat_error.h"
#include "platform/logon/plat_access.h"
#include "platform/logon/plat_account.h"
#include "platform/logon/plat_pam_stack.h"

namespace vorn::plat {

struct PlatLogon {
  pam_handle_t* pam = nullptr;
  std::string user;
  std::deque<std::string> answers;  // hidden prompts, in order
  std::string last_text;            // the modules' last error or information text
  PlatLogonAsk ask = nullptr;       // asks the user what the answers do not cover
  void* ask_context = nullptr;
  bool credentials = false;
  bool session = false;
  PlatPamStackMark stack;  // begun ahead: the stack as it was just before
};

namespace {

constexpr size_t kLookupBufferMax = size_t{1} << 22;

void wipe(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

void wipe_answers(PlatLogon* logon) {
  for (std::string& a : logon->answers) wipe(a);
  logon->answers.clear();
}

void free_replies(pam_response* replies, int count) {
  for (int i = 0; i < count; ++i) {
    if (replies[i].resp != nullptr) {
      ::explicit_bzero(replies[i].resp, std::strlen(replies[i].resp));
      std::free(replies[i].resp);
    }
  }
  std::free(replies);
}

// PAM's conversation: every prompt answered in order, or PAM_CONV_ERR.
int converse(int count, const pam_message** messages, pam_response** out, void* data) {
  auto* logon = static_cast<PlatLogon*>(data);
  if (count <= 0 || count > PAM_MAX_NUM_MSG || out == nullptr) return PAM_CONV_ERR;
  auto* replies = static_cast<pam_response*>(std::calloc(static_cast<size_t>(count), sizeof(pam_response)));
  if (replies == nullptr) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const pam_message* m = messages[i];
    const char* answer = nullptr;
    std::string taken;
    switch (m->msg_style) {
      case PAM_PROMPT_ECHO_OFF:
      case PAM_PROMPT_ECHO_ON: {
        const bool echo = m->msg_style == PAM_PROMPT_ECHO_ON;
        if (!echo && !logon->answers.empty()) {
          taken = std::move(logon->answers.front());
          logon->answers.pop_front();
        } else if (logon->ask == nullptr ||
                   !logon->ask(logon->ask_context, m->msg != nullptr ? m->msg : "", echo, taken)) {
          wipe(taken);
          free_replies(replies, count);
          return PAM_CONV_ERR;
        }
        answer = taken.c_str();
        break;
      }
      case PAM_ERROR_MSG:
      case PAM_TEXT_INFO:
        logon->last_text = m->msg != nullptr ? m->msg : "";
        break;
      default:
        free_replies(replies, count);
        return PAM_CONV_ERR;
    }
    if (answer != nullptr) {
      replies[i].resp = ::strdup(answer);
      wipe(taken);
      if (replies[i].resp == nullptr) {
        free_replies(replies, count);
        return PAM_BUF_ERR;
      }
    }
  }
  *out = replies;
  return PAM_SUCCESS;
}

PlatLogonResult result_of(int rc) {
  switch (rc) {
    case PAM_SUCCESS:
      return kLogonOk;
    case PAM_NEW_AUTHTOK_REQD:
    case PAM_AUTHTOK_EXPIRED:
      return kLogonExpired;
    case PAM_ACCT_EXPIRED:
      return kLogonDisabled;
    case PAM_AUTH_ERR:
    case PAM_USER_UNKNOWN:
    case PAM_PERM_DENIED:
    case PAM_MAXTRIES:
    case PAM_CRED_INSUFFICIENT:
    case PAM_AUTHINFO_UNAVAIL:
    case PAM_CONV_ERR:
      return kLogonBad;
    default:
      return kLogonUnavailable;
  }
}

bool fill_account(const passwd& pw, PlatUserAccount& out) {
  out.name = pw.pw_name != nullptr ? pw.pw_name : "";
  out.uid = pw.pw_uid;
  out.gid = pw.pw_gid;
  out.home = pw.pw_dir != nullptr ? pw.pw_dir : "";
  out.shell = pw.pw_shell != nullptr ? pw.pw_shell : "";
  std::vector<gid_t> groups(64);
  for (;;) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(out.name.c_str(), pw.pw_gid, groups.data(), &n) >= 0) {
      groups.resize(static_cast<size_t>(n));
      break;
    }
    if (n <= static_cast<int>(groups.size()) || n > 65536) {
      groups.assign(1, pw.pw_gid);
      break;
    }
    groups.resize(static_cast<size_t>(n));
  }
  out.groups.assign(groups.begin(), groups.end());
  // Every session may use the system's shared objects.
  gid_t shared = 0;
  if (plat_object_group(shared) && std::find(out.groups.begin(), out.groups.end(), shared) == out.groups.end())
    out.groups.push_back(shared);
  return true;
}

// A PAM transaction for user (null: none named yet): null with the last
// error set when PAM cannot start.
PlatLogon* start_transaction(const char* user) {
  auto* logon = new (std::nothrow) PlatLogon;
  if (logon == nullptr) {
    plat_set_last_error(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  logon->user = user != nullptr ? user : "";
  const pam_conv conv{converse, logon};
  if (::pam_start(kPlatLogonService, user != nullptr ? logon->user.c_str() : nullptr, &conv, &logon->pam) !=
      PAM_SUCCESS) {
    if (logon->pam != nullptr) ::pam_end(logon->pam, PAM_ABORT);
    delete logon;
    plat_set_last_error(ERROR_NO_SUCH_LOGON_SESSION);
    return nullptr;
  }
  return logon;
}

// The transaction plat_logon_prepare began, until a logon takes it; the one
// plat_logon_keep_modules began.
std::atomic<PlatLogon*> g_prepared{nullptr};
std::atomic<PlatLogon*> g_kept{nullptr};

}  // namespace

bool plat_logon_keep_modules() {
  if (g_kept.load() != nullptr) return true;
  PlatLogon* logon = start_transaction(nullptr);
  if (logon == nullptr) return false;
  plat_logon_end(g_kept.exchange(logon));
  return true;
}

void plat_logon_release_modules() { plat_logon_end(g_kept.exchange(nullptr)); }

bool plat_user_account(const char* name, PlatUserAccount& out) {
  if (name == nullptr || *name == '\0') return plat_fail(ERROR_NONE_MAPPED);
  std::vector<char> buf(4096);
  for (;;) {
    passwd pw;
    passwd* res = nullptr;
    const int rc = ::getpwnam_r(name, &pw, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < kLookupBufferMax) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || res == nullptr) return plat_fail(ERROR_NONE_MAPPED);
    return fill_account(pw, out);
  }
}

bool plat_logon_prepare() {
  // Marked first: a change while PAM reads the stack counts as a change.
  PlatPamStackMark stack = plat_pam_stack_mark(kPlatLogonService, plat_pam_config_folders());
  PlatLogon* logon = start_transaction(nullptr);
  if (logon == nullptr) return false;
  logon->stack = std::move(stack);
  plat_logon_end(g_prepared.exchange(logon));
  return true;
}

void plat_logon_discard_prepared() { plat_logon_end(g_prepared.exchange(nullptr)); }

PlatLogon* plat_logon_begin(const char* user, const PlatLogonOrigin* origin) {
  PlatLogon* logon = g_prepared.exchange(nullptr);
  // Begun ahead with a stack the administrator has changed since: a logon
  // obeys the stack as it is now.
  if (logon != nullptr && !plat_pam_stack_unchanged(logon->stack)) {
    plat_logon_end(logon);
    logon = nullptr;
  }
  if (logon != nullptr) {
    logon->user = user != nullptr ? user : "";
    if (::pam_set_item(logon->pam, PAM_USER, logon->user.c_str()) != PAM_SUCCESS) {
      plat_logon_end(logon);
      logon = nullptr;
    }
  }
  if (logon == nullptr) logon = start_transaction(user);
  if (logon == nullptr) return nullptr;
  // The modules that decide by where a logon comes from see it from the start.
  bool items = true;
  if (origin != nullptr && !origin->rhost.empty())
    items = ::pam_set_item(logon->pam, PAM_RHOST, origin->rhost.c_str()) == PAM_SUCCESS;
  if (items && origin != nullptr && !origin->tty.empty())
    items = ::pam_set_item(logon->pam, PAM_TTY, origin->tty.c_str()) == PAM_SUCCESS;
  if (!items) {
    ::pam_end(logon->pam, PAM_ABORT);
    delete logon;
    plat_set_last_error(ERROR_NO_SUCH_LOGON_SESSION);
    return nullptr;
  }
  return logon;
}

void plat_logon_set_asker(PlatLogon* logon, PlatLogonAsk ask, void* context) {
  logon->ask = ask;
  logon->ask_context = context;
}

PlatLogonResult plat_logon_account_check(PlatLogon* logon, int* pam_result) {
  wipe_answers(logon);
  const int rc = ::pam_acct_mgmt(logon->pam, PAM_DISALLOW_NULL_AUTHTOK);
  if (pam_result != nullptr) *pam_result = rc;
  return result_of(rc);
}

PlatLogonResult plat_logon_password(PlatLogon* logon, const char* password, int* pam_result) {
  wipe_answers(logon);
  logon->answers.emplace_back(password != nullptr ? password : "");
  int rc = ::pam_authenticate(logon->pam, PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = ::pam_acct_mgmt(logon->pam, PAM_DISALLOW_NULL_AUTHTOK);
  wipe_answers(logon);
  if (pam_result != nullptr) *pam_result = rc;
  return result_of(rc);
}

PlatPasswordChange plat_logon_change_password(PlatLogon* logon, const char* old_password, const char* new_password,
                                              std::string* text) {
  wipe_answers(logon);
  logon->last_text.clear();
  const std::string fresh = new_password != nullptr ? new_password : "";
  logon->answers.emplace_back(old_password != nullptr ? old_password : "");
  logon->answers.push_back(fresh);
  logon->answers.push_back(fresh);
  const int rc = ::pam_chauthtok(logon->pam, PAM_CHANGE_EXPIRED_AUTHTOK);
  wipe_answers(logon);
  std::string reason = logon->last_text;
  if (reason.empty() && rc != PAM_SUCCESS) reason = plat_logon_result_text(logon, rc);
  if (text != nullptr) *text = reason;
  if (rc == PAM_SUCCESS) return kPasswordChanged;
  if (rc != PAM_AUTHTOK_ERR) return kPasswordRefused;
  // The quality modules say why only in their texts.
  for (const char* word : {"already used", "reuse", "history", "was used"})
    if (reason.find(word) != std::string::npos) return kPasswordReused;
  for (const char* word : {"short", "simple", "weak", "dictionary", "palindrome", "characters"})
    if (reason.find(word) != std::string::npos) return kPasswordTooWeak;
  return kPasswordRefused;
}

bool plat_logon_account(PlatLogon* logon, PlatUserAccount& out) {
  const void* item = nullptr;
  const char* user = logon->user.c_str();
  // A module may have mapped the name (PAM_USER is what was authenticated).
  if (::pam_get_item(logon->pam, PAM_USER, &item) == PAM_SUCCESS && item != nullptr)
    user = static_cast<const char*>(item);
  return plat_user_account(user, out);
}

bool plat_logon_open_session(PlatLogon* logon, const PlatUserAccount& account, std::vector<uint32_t>& groups) {
  groups.clear();
  const std::vector<uint32_t> own_groups = plat_current_groups();
  gid_t own_r = 0, own_e = 0, own_s = 0;
  if (::getresgid(&own_r, &own_e, &own_s) != 0) return plat_fail(ERROR_ACCESS_DENIED);
  static_assert(sizeof(gid_t) == sizeof(uint32_t));
  auto set_groups = [](const std::vector<uint32_t>& list, gid_t r, gid_t e, gid_t s) {
    return ::setgroups(list.size(), list.empty() ? nullptr : reinterpret_cast<const gid_t*>(list.data())) == 0 &&
           ::setresgid(r, e, s) == 0;
  };
  // Credentials modules (pam_group ...) see the user's groups and add theirs.
  bool ok = set_groups(account.groups, account.gid, account.gid, account.gid);
  if (ok && ::pam_setcred(logon->pam, PAM_ESTABLISH_CRED) == PAM_SUCCESS) {
    logon->credentials = true;
    if (::pam_open_session(logon->pam, 0) == PAM_SUCCESS) {
      logon->session = true;
      groups = plat_current_groups();
      if (groups.empty()) groups.push_back(account.gid);
    }
  }
  // What this process writes from here on is not the user's.
  const bool restored = set_groups(own_groups, own_r, own_e, own_s);
  if (!logon->session || !restored) {
    groups.clear();
    return plat_fail(ERROR_ACCESS_DENIED);
  }
  return true;
}

std::vector<std::string> plat_logon_environment(PlatLogon* logon) {
  std::vector<std::string> out;
  char** list = ::pam_getenvlist(logon->pam);
  if (list == nullptr) return out;
  for (char** p = list; *p != nullptr; ++p) {
    out.emplace_back(*p);
    std::free(*p);
  }
  std::free(list);
  return out;
}

std::string plat_logon_result_text(PlatLogon* logon, int pam_result) {
  const char* text = ::pam_strerror(logon != nullptr ? logon->pam : nullptr, pam_result);
  return text != nullptr ? text : "Unknown";
}

void plat_logon_end(PlatLogon* logon) {
  if (logon == nullptr) return;
  int last = PAM_SUCCESS;
  if (logon->session) last = ::pam_close_session(logon->pam, 0);
  if (logon->credentials) (void)::pam_setcred(logon->pam, PAM_DELETE_CRED);
  ::pam_end(logon->pam, last);
  wipe_answers(logon);
  delete logon;
}

}  // namespace vorn::plat
