// Keepers (see keeper.h): the helper that forks them, the login and session
// each runs, and their reports.

#include "tools/connhost/listen/keeper.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_socket.h"
#include "platform/kobj/plat_wait.h"
#include "platform/logon/plat_logon.h"
#include "platform/net/plat_listen.h"
#include "platform/proc/plat_process.h"
#include "platform/proc/plat_worker.h"
#include "runtime/base/bytes.h"
#include "runtime/report/message.h"
#include "tools/connhost/login/telnet.h"
#include "tools/connhost/service/svcevent.h"

namespace vorn {
namespace {

// The helper's arguments, in order.
enum HelperArg : int {
  kArgName,       // what the helper shows as its name
  kArgPath,       // the session program
  kArgCommand,    // the command line (without a suffix)
  kArgBanner,     // the banner ("" without one)
  kArgSocketAsIs, // "1" or "0"
  kArgTimeLimit,  // the dialogue's time limit, seconds
  kArgVariables,  // the LoginVariables setting
  kArgCount
};

// The service's side: the helper and what starts it again.
std::mutex g_pool_mu;
plat::PlatWorkerPool* g_pool = nullptr;
std::vector<std::string> g_helper_args;

// The helper's side: the settings its keepers inherit.
ServiceSettings g_settings{};
LoginSettings g_login;

void copy_text(char* to, size_t size, const char* from) { std::snprintf(to, size, "%s", from); }

uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// One keeper: the login on the connection, the user's session, its end.
int keeper_work(std::span<const uint8_t> bytes, std::span<plat::PlatHandle> handles, void* /*context*/) {
  // The transaction begun ahead ends with the keeper when no logon took it
  // (the caller left first, or the request was no login).
  struct PreparedEnd {
    ~PreparedEnd() { plat::plat_logon_discard_prepared(); }
  } prepared_end;
  if (bytes.size() != 1 || bytes[0] != kKeeperRequestLogin || handles.size() != 2) {
    for (plat::PlatHandle& h : handles) (void)plat::plat_handle_close(h);
    return 2;
  }
  plat::plat_process_set_name(kKeeperWorkingName);
  // The processes the session leaves behind become this keeper's children.
  (void)plat::plat_process_adopt_descendants();
  SessionProcess session;
  session.socket = handles[0];
  plat::PlatHandle reports = handles[1];
  const int started = login_and_start(g_settings, g_login, &session, reports);
  // The session has the connection now (or nobody does).
  (void)plat::plat_handle_close(session.socket);
  if (started == 1) {
    (void)keeper_report_send(reports, kKeeperSessionStarted, session.pid, session.profile ? kKeeperUserSession : 0);
    (void)plat::plat_wait(session.process, INFINITE);
    uint32_t code = 0;
    if (!plat::plat_process_exit_code(session.process, &code)) code = 0;
    plat::plat_close_handle(session.process);
    session.process = nullptr;
    (void)keeper_report_send(reports, kKeeperSessionEnded, code);
  }
  (void)plat::plat_handle_close(reports);
  // The user's PAM session ends with the last process of the user's session.
  plat::plat_process_reap_children();
  session_user_release(&session);
  return 0;
}

// A keeper waiting for its connection begins the login's PAM transaction,
// and ends it when it ends without one (the service stopped).
void keeper_ready(void* /*context*/) { (void)plat::plat_logon_prepare(); }
void keeper_retire(void* /*context*/) { plat::plat_logon_discard_prepared(); }

// Keepers keep ending as they start: said once, until one starts again.
void keepers_failing(void* /*context*/, const plat::PlatWorkerFailures& f) {
  print_message(kEvtError,
                "Login Error. The keepers of the logins end as they start: %u in a row, the last %s %d. The "
                "next is started in %u ms",
                f.in_a_row, f.killed ? "killed by signal" : "with exit code", f.code, f.next_fork_ms);
}

}  // namespace

int login_and_start(const ServiceSettings& settings, const LoginSettings& login, SessionProcess* session,
                    const plat::PlatHandle& reports) {
  // The dialogue's short lines go out as they are written (a prompt that
  // followed an echo would otherwise wait for the client's delayed
  // acknowledgement); a socket handed over as it is gets its own setting back.
  (void)plat::plat_sock_set_nodelay(session->socket, true);
  Channel* ch = telnet_channel_new(session->socket, settings.path);
  char user[kLoginLineSize] = {};
  std::vector<LoginPair> pairs;
  const int status = ch == nullptr ? kLoginSanity
                                   : telnet_login(ch, ch, settings.banner, user, sizeof user, nullptr, 0,
                                                  &session->token, &pairs, login.time_limit_s * 1000u);
  telnet_channel_free(ch);
  if (settings.socket_as_is != 0) (void)plat::plat_sock_set_nodelay(session->socket, false);
  // A service that has let the connection go hears nothing of it and starts
  // nothing for it.
  const bool heard = keeper_report_send(reports, kKeeperDialogueEnded, static_cast<uint32_t>(status));
  if ((status != kLoginProcessToken && status != kLoginPassThrough) || session->token == nullptr || !heard) {
    session_user_release(session);
    return 0;
  }
  // The caller who logged on, with a password or through NTLM: a session of
  // its account.
  const std::string line = std::string(settings.command_line) + kSuffixNet;
  return start_process_as_user(settings.path, line, session, pairs, login.variables);
}

bool keepers_start(const ServiceSettings& settings, const LoginSettings& login) {
  std::lock_guard<std::mutex> g(g_pool_mu);
  g_helper_args = {kKeeperHelperName,
                   settings.path,
                   settings.command_line,
                   settings.banner,
                   settings.socket_as_is != 0 ? "1" : "0",
                   std::to_string(login.time_limit_s),
                   login.variables};
  g_pool = plat::plat_worker_pool_start(g_helper_args);
  if (g_pool == nullptr) {
    const std::string own = plat::plat_process_program_path();
    report_service_event(kEvtCreateProcessFailed, kEvtError,
                         {EventInsert::of_text(own.c_str()), EventInsert::of_text(kKeeperHelperName),
                          EventInsert::of_error(plat::plat_last_error())});
    return false;
  }
  return true;
}

void keepers_stop() {
  std::lock_guard<std::mutex> g(g_pool_mu);
  plat::plat_worker_pool_stop(g_pool);
  g_pool = nullptr;
  g_helper_args.clear();
}

uint32_t keepers_helper_id() {
  std::lock_guard<std::mutex> g(g_pool_mu);
  return plat::plat_worker_pool_helper_id(g_pool);
}

bool keeper_hand_over(const plat::PlatHandle& socket, plat::PlatHandle* reports) {
  *reports = plat::PlatHandle{};
  plat::PlatHandle mine, theirs;
  bool handed = plat::plat_sock_pair(mine, theirs);
  if (handed) {
    std::lock_guard<std::mutex> g(g_pool_mu);
    // A helper that could not be started at first is tried again.
    if (g_pool == nullptr && !g_helper_args.empty()) g_pool = plat::plat_worker_pool_start(g_helper_args);
    const uint8_t request[1] = {kKeeperRequestLogin};
    const plat::PlatHandle handles[2] = {socket, theirs};
    handed = g_pool != nullptr ? plat::plat_worker_submit(g_pool, request, handles)
                               : plat::plat_fail(ERROR_SERVICE_NOT_ACTIVE);
  }
  const uint32_t error = plat::plat_last_error();
  if (theirs.valid()) (void)plat::plat_handle_close(theirs);
  if (!handed) {
    if (mine.valid()) (void)plat::plat_handle_close(mine);
    return plat::plat_fail(error);
  }
  *reports = mine;
  return true;
}

bool keeper_report_send(const plat::PlatHandle& reports, uint8_t kind, uint32_t value, uint8_t flags) {
  uint8_t bytes[kKeeperReportSize] = {};
  bytes[kKeeperReportKind] = kind;
  bytes[kKeeperReportFlags] = flags;
  put_le(bytes + kKeeperReportValue, value, 4);
  size_t sent = 0;
  return plat::plat_sock_send(reports, bytes, sizeof bytes, sent) && sent == sizeof bytes;
}

bool keeper_report_read(const plat::PlatHandle& reports, uint32_t timeout_ms, KeeperReport* out) {
  uint8_t bytes[kKeeperReportSize];
  size_t have = 0;
  const uint64_t deadline = timeout_ms == INFINITE ? 0 : now_ms() + timeout_ms;
  while (have < sizeof bytes) {
    if (deadline != 0) {
      const uint64_t now = now_ms();
      bool ready = false;
      if (now >= deadline ||
          plat::plat_sock_select_read(&reports, 1, static_cast<long>(deadline - now), &ready) != 1)
        return false;
    }
    size_t got = 0;
    if (!plat::plat_sock_recv(reports, bytes + have, sizeof bytes - have, got) || got == 0) return false;
    have += got;
  }
  const uint8_t kind = bytes[kKeeperReportKind];
  const uint8_t flags = bytes[kKeeperReportFlags];
  if ((kind != kKeeperDialogueEnded && kind != kKeeperSessionStarted && kind != kKeeperSessionEnded) ||
      (flags & ~(kind == kKeeperSessionStarted ? kKeeperUserSession : 0)) != 0 || bytes[2] != 0 || bytes[3] != 0)
    return false;
  out->kind = kind;
  out->flags = flags;
  out->value = static_cast<uint32_t>(get_le(bytes + kKeeperReportValue, 4));
  return true;
}

bool keeper_helper_role() { return plat::plat_worker_is_helper(); }

int keeper_helper_main(int argc, char** argv) {
  if (argc != kArgCount) return 2;
  copy_text(g_settings.path, sizeof g_settings.path, argv[kArgPath]);
  copy_text(g_settings.command_line, sizeof g_settings.command_line, argv[kArgCommand]);
  copy_text(g_settings.banner, sizeof g_settings.banner, argv[kArgBanner]);
  g_settings.socket_as_is = argv[kArgSocketAsIs][0] == '1' ? 1 : 0;
  char* end = nullptr;
  const unsigned long limit = std::strtoul(argv[kArgTimeLimit], &end, 10);
  if (end == argv[kArgTimeLimit] || *end != '\0' || limit < kLoginTimeLimitMin || limit > kLoginTimeLimitMax)
    return 2;
  g_login.time_limit_s = static_cast<uint32_t>(limit);
  g_login.variables = argv[kArgVariables];
  // The service's name, for its events (the service put it into the
  // environment).
  const char* name = std::getenv("CONNHOSTNAME");
  service_name_set(name != nullptr ? name : "");
  // Each keeper's logon finds the PAM modules loaded (a keeper is forked
  // from here).
  (void)plat::plat_logon_keep_modules();
  const int code = plat::plat_worker_serve(
      {.work = keeper_work, .ready = keeper_ready, .retire = keeper_retire, .failing = keepers_failing});
  plat::plat_logon_release_modules();
  return code;
}

}  // namespace vorn
