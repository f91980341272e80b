// The listener, the connection threads and the session's start and end (see
// session.h).

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/plat_account.h"
#include "platform/plat_cmdline.h"
#include "platform/plat_error.h"
#include "platform/plat_listen.h"
#include "platform/plat_process.h"
#include "platform/plat_procinfo.h"
#include "platform/plat_socket.h"
#include "platform/plat_svc.h"
#include "platform/plat_sys.h"
#include "platform/plat_wait.h"
#include "runtime/report/message.h"
#include "tools/connhost/listen/session.h"
#include "tools/connhost/ntlm/ntlm.h"
#include "tools/connhost/service/svcevent.h"

namespace vorn {
namespace {

constexpr uint32_t kLevelWarning = 2;

// Closes every valid socket of the array.
void close_sockets(plat::PlatHandle* socks, size_t count) {
  for (size_t i = 0; i < count; ++i)
    if (socks[i].valid()) (void)plat::plat_handle_close(socks[i]);
}

// The program's file name (the last component of its path).
std::string file_name_of(const char* path) {
  const char* last = path;
  for (const char* p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') last = p + 1;
  return last;
}

// Whether an ordinary session would receive this variable of this process.
bool loader_variable(std::string_view entry) {
  const std::string_view name = entry.substr(0, entry.find('='));
  for (std::string_view prefix : {"LD_", "MALLOC_", "GLIBC_TUNABLES"})
    if (name.starts_with(prefix)) return true;
  return name.find("_WRAPPER") != std::string_view::npos;
}

// Starts the session program the ordinary way (this process's account,
// environment less the loader's variables) with suffix; false with the last
// error.
bool start_ordinary(const ServiceSettings& settings, const std::string& command_line, SessionProcess* session) {
  const std::vector<std::string> argv = plat::plat_command_split(command_line);
  const std::vector<std::string> env = ordinary_environment();
  plat::PlatSpawnOptions options;
  options.env = &env;
  for (int& fd : options.std_fds) fd = session->socket.fd;
  options.first_processor_only = settings.socket_as_is == 0;
  session->process = plat::plat_process_spawn(settings.path, argv, &options, &session->pid);
  return session->process != nullptr;
}

// Whether a process of the session led by pid still runs.
bool session_has_processes(uint32_t pid) {
  std::vector<uint32_t> ids;
  if (!plat::plat_proc_ids(plat::kPlatProcIdsMax, ids)) return false;
  for (uint32_t id : ids) {
    plat::PlatProcStat st;
    if (plat::plat_proc_stat(id, st) && st.session == pid && st.state != 'Z' && st.state != 'X') return true;
  }
  return false;
}

// The connection's own copy of the settings (the listener's may be gone
// before the thread runs) and its socket.
struct HandOver {
  ServiceSettings settings;
  plat::PlatHandle socket;
};

void connection_thread(std::unique_ptr<HandOver> block) {
  try {
    start_session_process(block->settings, block->socket);
  } catch (...) {
    // An exception ends the connection's thread quietly.
  }
}

}  // namespace

std::vector<std::string> ordinary_environment() {
  std::vector<std::string> env;
  for (std::string& e : plat::plat_process_environment())
    if (!loader_variable(e)) env.push_back(std::move(e));
  return env;
}

int command_has_b_word(const char* command_line) {
  const std::string_view text(command_line);
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const size_t end = std::min(text.size(), text.find(' ', i));
    if (text.substr(i, end - i) == "-b") return 1;
    i = end;
  }
  return 0;
}

size_t open_listen_sockets(plat::PlatHandle* out, size_t max, uint32_t port, uint32_t bind_local, uint32_t* failure) {
  for (size_t i = 0; i < max; ++i) out[i] = plat::PlatHandle{};
  *failure = 0;
  const uint16_t p = static_cast<uint16_t>(port & 0xFFFF);
  std::vector<plat::PlatSockAddr> addrs;
  if (!plat::plat_addr_passive(bind_local != 0, p, addrs)) {
    report_service_event(kEvtSocketFailed, kEvtError, {EventInsert::of_error(plat::plat_last_error())});
    *failure = kEvtSocketFailed;
    return 0;
  }
  size_t count = 0;
  uint32_t last_error = WSAEADDRNOTAVAIL;
  for (const plat::PlatSockAddr& a : addrs) {
    if (count >= max) break;
    plat::PlatHandle s;
    if (!plat::plat_sock_stream_for(a, s)) {
      last_error = plat::plat_last_error();
      continue;
    }
    if (!plat::plat_sock_reuse_address(s))
      report_service_event(kEvtSocketFailed, kEvtError, {EventInsert::of_error(plat::plat_last_error())});
    if (!plat::plat_sock_bind(s, a)) {
      report_service_event(kEvtBindFailed, kEvtError, {EventInsert::of_error(plat::plat_last_error())});
      (void)plat::plat_handle_close(s);
      close_sockets(out, count);
      for (size_t i = 0; i < max; ++i) out[i] = plat::PlatHandle{};
      *failure = kEvtBindFailed;
      return 0;
    }
    if (!plat::plat_sock_listen_backlog(s, kListenBacklog) || !plat::plat_sock_set_nonblocking(s, true)) {
      last_error = plat::plat_last_error();
      (void)plat::plat_handle_close(s);
      continue;
    }
    out[count++] = s;
  }
  if (count == 0) {
    report_service_event(kEvtListenFailed, kEvtError, {EventInsert::of_error(last_error)});
    *failure = kEvtListenFailed;
  }
  return count;
}

uint32_t run_listener(ServiceSettings* settings) {
  (void)service_set_status(SERVICE_START_PENDING, 0, kStartWaitHintMs);
  if (plat::plat_wsa_startup(plat::kPlatWinsockVersion11) != 0) {
    report_service_event(kEvtWinsockFailed, kEvtError, {});
    return kEvtWinsockFailed;
  }
  plat::PlatHandle socks[kListenSocketsMax];
  uint32_t failure = 0;
  const size_t count = open_listen_sockets(socks, kListenSocketsMax, settings->port, settings->bind_local, &failure);
  if (count == 0) {
    (void)plat::plat_wsa_cleanup();
    return failure;
  }
  (void)service_set_status(SERVICE_RUNNING, 0, 0);
  std::vector<plat::PlatObjectHandle> waits;
  for (size_t i = 0; i < count; ++i) waits.push_back(plat::plat_descriptor_handle(socks[i].fd, plat::PLAT_WAIT_READ));
  waits.push_back(service_stop_event());
  report_service_event(kEvtListening, kEvtInformation, {EventInsert::of_number(settings->port & 0xFFFF)});

  for (;;) {
    const uint32_t w = plat::plat_wait_multiple(static_cast<uint32_t>(waits.size()), waits.data(), false, INFINITE);
    if (w >= WAIT_OBJECT_0 + count) break;  // the stop event, or a failed wait
    plat::PlatHandle accepted;
    if (!plat::plat_sock_accept(socks[w - WAIT_OBJECT_0], accepted)) {
      const uint32_t e = plat::plat_last_error();
      // Another wait saw the connection first, or it went away before accept.
      if (e != WSAEWOULDBLOCK) report_service_event(kEvtAcceptFailed, kEvtError, {EventInsert::of_error(e)});
      continue;
    }
    auto block = std::make_unique<HandOver>(HandOver{*settings, accepted});
    try {
      std::thread(connection_thread, std::move(block)).detach();
    } catch (const std::exception&) {
      // No thread: the connection is closed (block went with the failed start).
      (void)plat::plat_handle_close(accepted);
    }
  }
  for (size_t i = 0; i < count; ++i) plat::plat_close_handle(waits[i]);
  close_sockets(socks, count);
  (void)plat::plat_wsa_cleanup();
  return 0;
}

void start_session_process(const ServiceSettings& settings, plat::PlatHandle accepted) {
  SessionProcess session;
  // The socket handed over: the accepted one, or a duplicate of it.
  plat::PlatHandle duplicate;
  if (settings.socket_as_is != 0) {
    session.socket = accepted;
  } else if (plat::plat_handle_dup(accepted, duplicate)) {
    (void)plat::plat_sock_set_nodelay(duplicate, true);
    session.socket = duplicate;
  } else {
    (void)plat::plat_handle_close(accepted);
    return;
  }
  (void)plat::plat_sock_set_keepalive(session.socket, true);

  std::string command_line = settings.command_line;
  const bool login_due =
      settings.login_requested != 0 && settings.auth_child == 0 && command_has_b_word(settings.command_line) == 0;
  bool started = false;
  if (login_due) {
    (void)init_process_desktops();
    started = login_and_start(settings, command_line + kSuffixNet, &session) == 1;
  } else if (start_ordinary(settings, command_line + kSuffixListen, &session)) {
    started = true;
  } else {
    const uint32_t error = plat::plat_last_error();
    report_service_event(kEvtCreateProcessFailed, kEvtError,
                         {EventInsert::of_text(settings.path), EventInsert::of_text(settings.command_line),
                          EventInsert::of_error(error)});
    char text[kEventTextSize];
    error_text(error, text, sizeof text);
    // The caller learns the program's name, not where it lies.
    Channel* ch = chan_new_unlinked(session.socket, settings.path);
    if (ch != nullptr) {
      ch->flags = (ch->flags & ~CHAN_OWNS_HANDLE) | CHAN_READABLE | CHAN_WRITABLE | CHAN_SOCKET;
      (void)telnet_printf(ch, kFailureToExecute, file_name_of(settings.path).c_str(), static_cast<int>(error), text);
      chan_free_record(ch);
    }
  }
  if (started) {
    session_wait_and_close(&session);
  } else {
    // Nothing started: the connection is closed.
    (void)plat::plat_sock_shutdown_send(session.socket);
    (void)plat::plat_handle_close(session.socket);
  }
  if (settings.socket_as_is == 0) (void)plat::plat_handle_close(accepted);
}

void session_wait_and_close(SessionProcess* session) {
  (void)plat::plat_wait(session->process, INFINITE);
  uint32_t code = 0;
  if (plat::plat_process_exit_code(session->process, &code) && code != 0 && code != STILL_ACTIVE)
    print_message(kLevelWarning, kProcessErrorFormat, static_cast<int>(session->pid), static_cast<int>(code));
  // The ended session is reaped first: closing the connection may linger.
  plat::plat_close_handle(session->process);
  session->process = nullptr;
  (void)plat::plat_sock_set_linger(session->socket, kLingerSeconds);
  (void)plat::plat_sock_shutdown_send(session->socket);
  (void)plat::plat_handle_close(session->socket);
  if (session->token != nullptr) {
    // The user's PAM session ends with the last process of the user's session.
    while (session->profile && session_has_processes(session->pid)) plat::plat_sleep_ms(kSessionSweepMs);
    session_user_release(session);
  }
  if (session->desktop_slot != nullptr) {
    (void)plat::plat_semaphore_release(session->desktop_slot, 1, nullptr);
    session->desktop_slot = nullptr;
  }
}

int login_and_start(const ServiceSettings& settings, const std::string& command_line, SessionProcess* session) {
  Channel* ch = chan_new_unlinked(session->socket, settings.path);
  if (ch == nullptr) return 0;
  // The record only: the socket stays the session's.
  ch->flags = (ch->flags & ~CHAN_OWNS_HANDLE) | CHAN_READABLE | CHAN_WRITABLE | CHAN_SOCKET;
  char user[kLoginLineSize] = {};
  std::vector<LoginPair> pairs;
  const int status =
      telnet_login(ch, ch, settings.banner, user, sizeof user, nullptr, 0, &session->token, &pairs);
  chan_free_record(ch);
  if (status == kLoginProcessToken) return start_process_as_user(settings.path, command_line, session, pairs);
  if (status != kLoginPassThrough) return 0;
  // The caller authenticated through NTLM: a session of its local account.
  if (session->token != nullptr) return start_process_as_user(settings.path, command_line, session, pairs);
  // The session authenticates the caller itself, run as the pass-through
  // account; the login pairs are not used.
  std::string line = command_line;
  const size_t net = sizeof kSuffixNet - 1;
  if (line.size() >= net && line.compare(line.size() - net, net, kSuffixNet) == 0) line.erase(line.size() - net);
  line += kSuffixNtlm;
  NtlmAccount account{};
  if (!ntlm_passthrough_account(&account)) return 0;
  if (account.uid != plat::plat_current_user_id()) {
    session->token = logon_token_of_account(account.name);
    if (session->token == nullptr || session->token->account.uid != account.uid) {
      session_user_release(session);
      return 0;
    }
    return start_process_as_user(settings.path, line, session, {});
  }
  if (start_ordinary(settings, line, session)) return 1;
  report_service_event(kEvtCreateProcessFailed, kEvtError,
                       {EventInsert::of_text(settings.path), EventInsert::of_text(settings.command_line),
                        EventInsert::of_error(plat::plat_last_error())});
  return 0;
}

}  // namespace vorn
