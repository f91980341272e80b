// The listener, the connection threads and the session's start and end (see
// session.h).

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/base/plat_sys.h"
#include "platform/base/plat_throttle.h"
#include "platform/fs/plat_socket.h"
#include "platform/kobj/plat_wait.h"
#include "platform/logon/plat_account.h"
#include "platform/net/plat_accept.h"
#include "platform/net/plat_listen.h"
#include "platform/proc/plat_process.h"
#include "platform/svc/plat_svc.h"
#include "platform/text/plat_cmdline.h"
#include "runtime/report/message.h"
#include "tools/common/registry/reghelp.h"
#include "tools/connhost/listen/keeper.h"
#include "tools/connhost/listen/session.h"
#include "tools/connhost/service/svcevent.h"
#include "tools/connhost/service/svcvalues.h"

namespace vorn {
namespace {

constexpr uint32_t kLevelWarning = 2;
constexpr uint32_t kLevelError = 3;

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

uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// The login dialogues running: each holds one slot from its accept until its
// keeper says that the dialogue has ended, counted in all and per source
// (the caller's address block). A table entry lives while its source holds
// a slot, so the table holds at most LoginDialogues entries.
class DialogueSlots {
 public:
  enum class Take { kTaken, kCapFull, kSourceFull };

  // Takes a slot for a dialogue from source under login's limits; *running:
  // the dialogues running that the refusal's limit counts (all, or those of
  // the source).
  Take take(const std::string& source, const LoginSettings& login, uint32_t* running) {
    std::lock_guard<std::mutex> g(mu_);
    uint32_t& mine = by_source_[source];
    Take t = Take::kTaken;
    if (all_ >= login.dialogues_max) {
      t = Take::kCapFull;
      *running = all_;
    } else if (mine >= login.dialogues_per_source) {
      t = Take::kSourceFull;
      *running = mine;
    }
    if (t != Take::kTaken) {
      if (mine == 0) by_source_.erase(source);
      return t;
    }
    ++all_;
    ++mine;
    return t;
  }

  // Gives back the slot of a dialogue from source.
  void give_back(const std::string& source) {
    std::lock_guard<std::mutex> g(mu_);
    auto it = by_source_.find(source);
    if (all_ > 0) --all_;
    if (it != by_source_.end() && --it->second == 0) by_source_.erase(it);
  }

 private:
  std::mutex mu_;
  uint32_t all_ = 0;
  std::unordered_map<std::string, uint32_t> by_source_;
};

DialogueSlots g_slots;

// Gives back the slot that *hold (a DialogueHold) stands for, once.
void dialogue_release(void* hold) {
  auto* h = static_cast<DialogueHold*>(hold);
  if (h->held) g_slots.give_back(h->source);
  h->held = false;
}

// The connection's own copy of the settings (the listener's may be gone
// before the thread runs) and its socket.
struct HandOver {
  ServiceSettings settings;
  LoginSettings login;
  plat::PlatHandle socket;
  DialogueHold dialogue;     // holds one of the running dialogues
  plat::PlatHandle reports;  // the keeper's reports, for a login
};

void connection_thread(std::unique_ptr<HandOver> block) {
  try {
    start_session_process(block->settings, block->login, block->socket, &block->dialogue, block->reports);
  } catch (...) {
    // An exception ends the connection's thread quietly.
  }
  dialogue_release(&block->dialogue);
}

// Connections refused for the limits on dialogues, logged at most once in
// kRefusalLogIntervalMs for each limit, with their count (the listener's
// thread alone uses it).
struct RefusalLog {
  plat::PlatLogThrottle cap{kRefusalLogIntervalMs};
  plat::PlatLogThrottle source{kRefusalLogIntervalMs};
  void refused(DialogueSlots::Take why, uint32_t running, const std::string& from) {
    uint32_t count = 0;
    if (why == DialogueSlots::Take::kCapFull && cap.note_now(&count))
      print_message(kLevelWarning,
                    "Login Error. %u connection(s) refused: %u login dialogues are running, as many as the "
                    "LoginDialogues setting allows",
                    count, running);
    if (why == DialogueSlots::Take::kSourceFull && source.note_now(&count))
      print_message(kLevelWarning,
                    "Login Error. %u connection(s) refused: %u login dialogues from the address %s are running, as "
                    "many as the LoginDialoguesPerSource setting allows",
                    count, running, from.c_str());
  }
};

// Out of descriptors for a connection (error): the failure's event (at most
// once in kPlatAcceptReportIntervalMs, with the reserve given up for it),
// then a pause that grows while it lasts. False when the stop event came
// meanwhile.
bool starved_pause(plat::PlatAcceptBackoff& backoff, uint32_t event, std::initializer_list<EventInsert> inserts,
                   plat::PlatObjectHandle stop) {
  uint32_t report = 0;
  const uint32_t pause_ms = backoff.starved(&report);
  if (report != 0) {
    (void)backoff.reserve_release();
    report_service_event(event, kEvtError, inserts);
    backoff.reserve_take();
  }
  return plat::plat_wait(stop, pause_ms) == WAIT_TIMEOUT;
}

// A number of the Parameters key within [min, max], else fallback.
uint32_t setting_in_range(HKEY key, const char* name, uint32_t min, uint32_t max, uint32_t fallback) {
  uint32_t v = 0;
  if (key == nullptr || registry_read_dword(key, name, &v) != ERROR_SUCCESS || v < min || v > max) return fallback;
  return v;
}

}  // namespace

LoginSettings login_settings_read() {
  LoginSettings s;
  HKEY key = service_parameters_open();
  s.time_limit_s = setting_in_range(key, "LoginTimeLimit", kLoginTimeLimitMin, kLoginTimeLimitMax, kLoginTimeLimitDefault);
  s.dialogues_max = setting_in_range(key, "LoginDialogues", 1, kLoginDialoguesMax, kLoginDialoguesDefault);
  s.dialogues_per_source =
      std::min(s.dialogues_max, setting_in_range(key, "LoginDialoguesPerSource", 1, kLoginDialoguesMax,
                                                 std::max(1u, s.dialogues_max / kLoginDialoguesShareDivisor)));
  char text[kLoginVariablesSize];
  if (key != nullptr && value_read_string(key, "LoginVariables", text, sizeof text) == ERROR_SUCCESS) s.variables = text;
  if (key != nullptr) plat::plat_reg_close_key(key);
  return s;
}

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
  const bool login_due =
      settings->login_requested != 0 && settings->auth_child == 0 && command_has_b_word(settings->command_line) == 0;
  // A login checks the caller's password and starts the session as the
  // caller: only root can do either for another account. A service started
  // by another account (it runs as the account that started it) would
  // refuse every password, so it does not start.
  if (login_due && plat::plat_current_user_id() != 0) {
    std::string account;
    const uint32_t uid = plat::plat_current_user_id();
    if (!plat::plat_account_user_name(uid, account)) account = std::to_string(uid);
    print_message(kLevelError,
                  "Service %s cannot log callers in: it runs as the account %s, and only a service started by root "
                  "can check another account's password and start its session; start the service as root",
                  service_name(), account.c_str());
    return kLoginNeedsRootFailure;
  }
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
  const LoginSettings login = login_settings_read();
  if (login_due) {
    (void)init_process_desktops();
    // A helper that cannot start now is tried again at the first login.
    (void)keepers_start(*settings, login);
  }
  // The listener holds its reserve before it says it runs: a service that
  // runs holds every descriptor it keeps while it waits.
  RefusalLog refusals;
  plat::PlatAcceptBackoff backoff(socks[0].fd);
  (void)service_set_status(SERVICE_RUNNING, 0, 0);
  std::vector<plat::PlatObjectHandle> waits;
  for (size_t i = 0; i < count; ++i) waits.push_back(plat::plat_descriptor_handle(socks[i].fd, plat::PLAT_WAIT_READ));
  waits.push_back(service_stop_event());
  report_service_event(kEvtListening, kEvtInformation, {EventInsert::of_number(settings->port & 0xFFFF)});

  const std::string own = plat::plat_process_program_path();
  for (;;) {
    const uint32_t w = plat::plat_wait_multiple(static_cast<uint32_t>(waits.size()), waits.data(), false, INFINITE);
    if (w >= WAIT_OBJECT_0 + count) break;  // the stop event, or a failed wait
    plat::PlatHandle accepted;
    if (!plat::plat_sock_accept(socks[w - WAIT_OBJECT_0], accepted)) {
      const uint32_t e = plat::plat_last_error();
      // Another wait saw the connection first, or it went away before accept.
      if (e == WSAEWOULDBLOCK) continue;
      if (!plat::plat_accept_starved(e)) {
        report_service_event(kEvtAcceptFailed, kEvtError, {EventInsert::of_error(e)});
        continue;
      }
      // Out of descriptors: the connection waits in the queue while the
      // listener pauses instead of spinning on it; the stop event still ends
      // the wait.
      if (!starved_pause(backoff, kEvtAcceptFailed, {EventInsert::of_error(e)}, waits.back())) break;
      continue;
    }
    auto block = std::make_unique<HandOver>(HandOver{*settings, login, accepted, {}, {}});
    if (login_due) {
      // Each dialogue holds a keeper and a thread: a connection beyond the
      // cap, or beyond its source's share of it, is closed at once. Below
      // them, the keeper starts the dialogue at once, the connection's
      // thread meanwhile.
      std::string source = plat::plat_sock_peer_block(accepted);
      uint32_t running = 0;
      const DialogueSlots::Take taken = g_slots.take(source, login, &running);
      if (taken != DialogueSlots::Take::kTaken) {
        (void)plat::plat_handle_close(accepted);
        refusals.refused(taken, running, source);
        continue;
      }
      if (!keeper_hand_over(accepted, &block->reports)) {
        const uint32_t e = plat::plat_last_error();
        g_slots.give_back(source);
        (void)plat::plat_handle_close(accepted);
        const std::initializer_list<EventInsert> inserts = {
            EventInsert::of_text(own.c_str()), EventInsert::of_text(kKeeperHelperName), EventInsert::of_error(e)};
        if (!plat::plat_accept_starved(e) && e != ERROR_TOO_MANY_OPEN_FILES)
          report_service_event(kEvtCreateProcessFailed, kEvtError, inserts);
        else if (!starved_pause(backoff, kEvtCreateProcessFailed, inserts, waits.back()))
          break;
        continue;
      }
      block->dialogue = DialogueHold{true, std::move(source)};
    }
    backoff.accepted();
    const bool dialogue = block->dialogue.held;
    const std::string source = block->dialogue.source;
    plat::PlatHandle reports = block->reports;
    try {
      std::thread(connection_thread, std::move(block)).detach();
    } catch (const std::exception&) {
      // No thread: the connection is closed (block went with the failed start).
      if (dialogue) g_slots.give_back(source);
      if (reports.valid()) (void)plat::plat_sock_shutdown_send(accepted);
      if (reports.valid()) (void)plat::plat_handle_close(reports);
      (void)plat::plat_handle_close(accepted);
    }
  }
  (void)backoff.reserve_release();
  for (size_t i = 0; i < count; ++i) plat::plat_close_handle(waits[i]);
  close_sockets(socks, count);
  if (login_due) keepers_stop();
  (void)plat::plat_wsa_cleanup();
  return 0;
}

void start_session_process(const ServiceSettings& settings, const LoginSettings& login, plat::PlatHandle accepted,
                           DialogueHold* dialogue, plat::PlatHandle reports) {
  SessionProcess session;
  // The socket handed over: the accepted one, or a duplicate of it.
  plat::PlatHandle duplicate;
  if (settings.socket_as_is != 0) {
    session.socket = accepted;
  } else if (plat::plat_handle_dup(accepted, duplicate)) {
    (void)plat::plat_sock_set_nodelay(duplicate, true);
    session.socket = duplicate;
  } else {
    // The keeper's dialogue ends with the connection.
    (void)plat::plat_sock_shutdown_send(accepted);
    if (reports.valid()) (void)plat::plat_handle_close(reports);
    (void)plat::plat_handle_close(accepted);
    return;
  }
  session.reports = reports;
  (void)plat::plat_sock_set_keepalive(session.socket, true);

  const bool login_due =
      settings.login_requested != 0 && settings.auth_child == 0 && command_has_b_word(settings.command_line) == 0;
  bool started = false;
  if (login_due) {
    started = login_in_keeper(login, &session, dialogue_release, dialogue) == 1;
  } else if (start_ordinary(settings, std::string(settings.command_line) + kSuffixListen, &session)) {
    started = true;
  } else {
    const uint32_t error = plat::plat_last_error();
    report_service_event(kEvtCreateProcessFailed, kEvtError,
                         {EventInsert::of_text(settings.path), EventInsert::of_text(settings.command_line),
                          EventInsert::of_error(error)});
    char text[kEventTextSize];
    error_text(error, text, sizeof text);
    // The caller learns the program's name, not where it lies.
    Channel* ch = telnet_channel_new(session.socket, settings.path);
    if (ch != nullptr) {
      (void)telnet_printf(ch, kFailureToExecute, file_name_of(settings.path).c_str(), static_cast<int>(error), text);
      telnet_channel_free(ch);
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
  uint32_t code = 0;
  bool have_code = false;
  if (session->reports.valid()) {
    // A keeper's session: it reports the end (no report: the keeper is gone).
    KeeperReport r;
    while (keeper_report_read(session->reports, INFINITE, &r)) {
      if (r.kind != kKeeperSessionEnded) continue;
      code = r.value;
      have_code = true;
      break;
    }
    (void)plat::plat_handle_close(session->reports);
    session->reports = plat::PlatHandle{};
  } else {
    (void)plat::plat_wait(session->process, INFINITE);
    have_code = plat::plat_process_exit_code(session->process, &code);
    // The ended session is reaped first: closing the connection may linger.
    plat::plat_close_handle(session->process);
    session->process = nullptr;
  }
  if (have_code && code != 0 && code != STILL_ACTIVE)
    print_message(kLevelWarning, kProcessErrorFormat, static_cast<int>(session->pid), static_cast<int>(code));
  (void)plat::plat_sock_set_linger(session->socket, kLingerSeconds);
  (void)plat::plat_sock_shutdown_send(session->socket);
  (void)plat::plat_handle_close(session->socket);
  if (session->desktop_slot != nullptr) {
    (void)plat::plat_semaphore_release(session->desktop_slot, 1, nullptr);
    session->desktop_slot = nullptr;
  }
}

int login_in_keeper(const LoginSettings& login, SessionProcess* session, void (*release_dialogue)(void*),
                    void* release_context) {
  // The dialogue ends within its limit and the session starts soon after;
  // a keeper that says nothing in time loses the connection.
  const uint64_t deadline = now_ms() + uint64_t{login.time_limit_s} * 1000 + kKeeperGraceMs;
  KeeperReport r;
  for (;;) {
    const uint64_t now = now_ms();
    if (now >= deadline || !keeper_report_read(session->reports, static_cast<uint32_t>(deadline - now), &r)) break;
    if (r.kind == kKeeperDialogueEnded) {
      release_dialogue(release_context);
      continue;
    }
    if (r.kind != kKeeperSessionStarted) break;
    session->pid = r.value;
    // A session of the service's own account runs without a desktop.
    if ((r.flags & kKeeperUserSession) != 0) session->desktop_slot = desktop_slot_take();
    return 1;
  }
  release_dialogue(release_context);
  (void)plat::plat_handle_close(session->reports);
  session->reports = plat::PlatHandle{};
  return 0;
}

}  // namespace vorn
