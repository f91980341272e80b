// Starting a session as the logged-on user (in the connection's keeper,
// keeper.h), and the desktops whose load the sessions are spread over (in
// the service's process; see session.h).
//
// Desktops here are bookkeeping only: a named semaphore of kDesktopSlots
// slots per desktop, a slot held by each user's session while it runs; they
// have no visual effect. The table is made once, under a lock, before the
// first login.

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/kobj/plat_wait.h"
#include "platform/logon/plat_account.h"
#include "platform/proc/plat_process.h"
#include "platform/registry/plat_registry.h"
#include "platform/svc/plat_svc.h"
#include "platform/text/plat_cmdline.h"
#include "runtime/report/message.h"
#include "tools/common/registry/reghelp.h"
#include "tools/common/service/service.h"
#include "tools/connhost/listen/session.h"
#include "tools/connhost/service/svcevent.h"

namespace vorn {
namespace {

constexpr char kDefaultPath[] = "/usr/local/bin:/usr/bin:/bin";

std::mutex g_desktop_mu;
bool g_desktops_made = false;
std::vector<plat::PlatObjectHandle> g_desktops;  // one semaphore per desktop

}  // namespace

uint32_t process_desktops_count() {
  HKEY key = nullptr;
  uint32_t n = 0;
  if (plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, kHostConsoleKeyPath, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    if (registry_read_dword(key, "ProcessDesktops", &n) != ERROR_SUCCESS) n = 0;
    plat::plat_reg_close_key(key);
  }
  return n >= kDesktopsMin && n <= kDesktopsMax ? n : kDesktopsDefault;
}

int init_process_desktops() {
  std::lock_guard<std::mutex> g(g_desktop_mu);
  if (g_desktops_made) return 1;
  const uint32_t count = process_desktops_count();
  std::vector<plat::PlatObjectHandle> made;
  for (uint32_t i = 0; i < count; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, kDesktopNameFormat, static_cast<int>(i));
    plat::PlatObjectHandle sem = plat::plat_semaphore_create(name, kDesktopSlots, kDesktopSlots, true);
    if (sem == nullptr) {
      // Tried again at the next login.
      for (plat::PlatObjectHandle h : made) plat::plat_close_handle(h);
      return 0;
    }
    made.push_back(sem);
  }
  g_desktops = std::move(made);
  g_desktops_made = true;
  return 1;
}

int32_t desktop_free_slots(plat::PlatObjectHandle semaphore) {
  if (plat::plat_wait(semaphore, 0) != WAIT_OBJECT_0) return 0;
  int32_t previous = 0;
  (void)plat::plat_semaphore_release(semaphore, 1, &previous);
  return previous;
}

int desktop_least_loaded() {
  std::lock_guard<std::mutex> g(g_desktop_mu);
  if (g_desktops.empty()) return -1;
  int best = 0;
  int32_t most = 0;
  for (size_t i = 0; i < g_desktops.size(); ++i) {
    const int32_t free = desktop_free_slots(g_desktops[i]);
    if (free > most) {
      most = free;
      best = static_cast<int>(i);
    }
  }
  return best;
}

plat::PlatObjectHandle desktop_slot_take() {
  plat::PlatObjectHandle sem = desktop_semaphore(desktop_least_loaded());
  // A full desktop still takes the session; it then holds no slot.
  return sem != nullptr && plat::plat_wait(sem, 0) == WAIT_OBJECT_0 ? sem : nullptr;
}

plat::PlatObjectHandle desktop_semaphore(int index) {
  std::lock_guard<std::mutex> g(g_desktop_mu);
  return index >= 0 && static_cast<size_t>(index) < g_desktops.size() ? g_desktops[static_cast<size_t>(index)]
                                                                      : nullptr;
}

std::vector<std::string> session_environment(const plat::PlatUserAccount& account,
                                             const std::vector<std::string>& pam_variables,
                                             const std::vector<LoginPair>& pairs, std::string_view allowed) {
  std::vector<std::string> env = {"HOME=" + account.home, "SHELL=" + account.shell, "USER=" + account.name,
                                  "LOGNAME=" + account.name, std::string("PATH=") + kDefaultPath};
  auto set = [&env](const std::string& entry) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) return;
    for (std::string& e : env)
      if (e.compare(0, eq + 1, entry, 0, eq + 1) == 0) {
        e = entry;
        return;
      }
    env.push_back(entry);
  };
  for (const std::string& v : pam_variables) set(v);
  // The system's settings and the service's name, as every session has them.
  for (const std::string& v : plat::plat_process_environment()) {
    const std::string name = v.substr(0, v.find('='));
    if (name == "CONNHOSTNAME" || plat::plat_svc_platform_setting(name)) set(v);
  }
  // The login pairs the setting allows at the end; a variable of the same
  // name stays before them.
  for (const LoginPair& p : pairs)
    if (login_pair_allowed(p.name, allowed)) env.push_back(p.name + "=" + p.value);
  return env;
}

void session_user_release(SessionProcess* session) {
  logon_token_free(session->token);
  session->token = nullptr;
  session->profile = false;
}

int start_process_as_user(const char* exe, const std::string& command_line, SessionProcess* session,
                          const std::vector<LoginPair>& pairs, std::string_view allowed) {
  LogonToken* token = session->token;
  const std::vector<std::string> argv = plat::plat_command_split(command_line);
  plat::PlatSpawnOptions options;
  for (int& fd : options.std_fds) fd = session->socket.fd;

  if (token->account.uid == plat::plat_current_user_id()) {
    // The service's own account: an ordinary child, no PAM session.
    const std::vector<std::string> env = session_environment(token->account, {}, pairs, allowed);
    options.env = &env;
    session->process = plat::plat_process_spawn(exe, argv, &options, &session->pid);
    if (session->process == nullptr) {
      session_user_release(session);
      return 0;
    }
    return 1;
  }
  plat::PlatSpawnIdentity identity;
  identity.uid = token->account.uid;
  identity.gid = token->account.gid;
  identity.groups = token->account.groups;
  identity.home = token->account.home;
  // An account logged on through PAM has its PAM session opened first, here
  // in the keeper: what its modules set (limits, file-creation mask ...) the
  // session inherits.
  if (token->logon != nullptr) {
    if (!plat::plat_logon_open_session(token->logon, token->account, identity.groups)) {
      const uint32_t error = plat::plat_last_error();
      const char* text = plat::plat_error_message(error);
      print_message(kEvtWarning, "Login Error. The session of user %s could not be opened. Error %d '%s'",
                    token->account.name.c_str(), static_cast<int>(error), text != nullptr ? text : "Unknown");
      session_user_release(session);
      return 0;
    }
    session->profile = true;
  }
  const std::vector<std::string> env = session_environment(
      token->account,
      token->logon != nullptr ? plat::plat_logon_environment(token->logon) : std::vector<std::string>{}, pairs,
      allowed);
  options.env = &env;
  options.identity = &identity;
  options.new_session = true;
  session->process = plat::plat_process_spawn(exe, argv, &options, &session->pid);
  if (session->process == nullptr) {
    report_service_event(kEvtCreateProcessFailed, kEvtError,
                         {EventInsert::of_text(exe), EventInsert::of_text(command_line.c_str()),
                          EventInsert::of_error(plat::plat_last_error())});
    session_user_release(session);
    return 0;
  }
  return 1;
}

}  // namespace vorn
