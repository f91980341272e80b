// The service's side of the service manager (see plat_svc.h): the dispatcher
// that serves the control channel, the control handler and the status.
//
// Windows's dispatcher talks to its manager over a pipe the manager made;
// here the service's process takes up its control channel itself, at the
// path its environment names (a Unix socket in the service folder), and
// tells the starting manager through the handshake socket that it did. Each
// control is one connection: a request, the handler's call on the
// dispatcher's thread, a reply with the status. The peer's credentials
// decide what it may send (Trust below). Any account of the machine may
// connect (an administrator need not be in the object group, and one mode
// cannot name two groups), so no connection may hold up another: the
// dispatcher waits on all of them at once with poll(2), each with its own
// short time limit for its request, and keeps at most kMaxConnections open,
// closing the oldest of the least trusted when another comes. Out of
// descriptors, the dispatcher gives up the few it holds back to take one
// more connection (a stop must reach a service whose descriptors are used
// up), and otherwise leaves its channel alone for a growing pause instead of
// polling it again at once (plat_accept.h).
//
// Dispatcher states: idle -> serving [plat_svc_start_dispatcher]; serving ->
// stopped [plat_svc_set_status with SERVICE_STOPPED, which also takes the
// channel's name away so that a new start may take it]; stopped -> the
// dispatcher returns. One per process, for the life of the process.

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"
#include "platform/base/plat_procid.h"
#include "platform/base/plat_throttle.h"
#include "platform/base/plat_time.h"
#include "platform/fs/plat_sockfile.h"
#include "platform/logon/plat_access.h"
#include "platform/net/plat_accept.h"
#include "platform/svc/plat_svc_int.h"
#include "platform/text/plat_cmdline.h"

namespace vorn {

struct PlatSvcStatusHandle {};

namespace plat {
namespace {

constexpr int64_t kRequestLimitMs = 2000;  // a connection's request must be whole within this of its accept
constexpr size_t kMaxConnections = 32;      // control connections open at once
constexpr int64_t kFloodLogGapMs = 60000;   // the shortest time between two log lines of closed connections

struct Dispatcher {
  std::mutex mu;
  bool started = false;  // the dispatcher was called (once per process)
  bool serving = false;  // it serves controls: from its start until the service stopped
  std::string name;
  std::string channel;  // native path of the control channel
  SvcRecord record;     // the status as last set
  LPHANDLER_FUNCTION handler = nullptr;
  LPHANDLER_FUNCTION_EX handler_ex = nullptr;
  void* context = nullptr;
  int wake[2] = {-1, -1};  // a byte on wake[1] tells the dispatcher the service stopped
  // The main function's arguments, kept for the life of the process.
  std::vector<std::string> args;
  std::vector<char*> argp;
  // The main function's thread: done once it returned.
  std::condition_variable main_done_cv;
  bool main_done = false;
};

Dispatcher& dispatcher() {
  static Dispatcher* d = new Dispatcher;  // lives as long as the process: handlers may run until its end
  return *d;
}

PlatSvcStatusHandle g_status_handle;

bool present() { return svc_present() ? true : plat_fail(ERROR_CALL_NOT_IMPLEMENTED); }

// Writes the record; caller holds the mutex.
bool publish(Dispatcher& d) { return svc_record_write(d.name, d.record); }

int64_t now_ms() { return static_cast<int64_t>(plat_perf_ms()); }

// What the peer of a control connection may send, by the credentials it
// connected with: every control (a process of the service's own account,
// root or the administration group), only INTERROGATE (a session of the
// system, plat_peer_is_session), or nothing (any other account). Ordered:
// the least trusted connections are the first to be closed.
enum class Trust : uint8_t { kNone, kInterrogate, kFull };

Trust peer_trust(int fd) {
  const PlatCalls& sys = plat_calls();
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (sys.getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return Trust::kNone;
  if (cred.uid == sys.geteuid()) return Trust::kFull;
  std::vector<gid_t> groups(64);
  for (;;) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (sys.getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      break;
    }
    // The size needed comes back with ERANGE; the kernel caps groups at 65536.
    if (errno != ERANGE || size / sizeof(gid_t) <= groups.size() || size / sizeof(gid_t) > 65536) {
      groups.clear();
      break;
    }
    groups.resize(size / sizeof(gid_t));
  }
  if (plat_peer_is_admin(cred.uid, cred.gid, groups.data(), groups.size())) return Trust::kFull;
  return plat_peer_is_session(cred.gid, groups.data(), groups.size()) ? Trust::kInterrogate : Trust::kNone;
}

// The control's verdict before the handler: ERROR_SUCCESS when the handler
// is to be called. Caller holds the mutex.
uint32_t admit(const Dispatcher& d, uint32_t control, Trust trust) {
  if (trust == Trust::kNone || (trust == Trust::kInterrogate && control != SERVICE_CONTROL_INTERROGATE))
    return ERROR_ACCESS_DENIED;
  uint32_t accept = 0;  // the accepted-controls bit the control needs (0: none)
  switch (control) {
    case SERVICE_CONTROL_STOP:
      accept = SERVICE_ACCEPT_STOP;
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      accept = SERVICE_ACCEPT_PAUSE_CONTINUE;
      break;
    case SERVICE_CONTROL_PARAMCHANGE:
      accept = SERVICE_ACCEPT_PARAMCHANGE;
      break;
    case SERVICE_CONTROL_INTERROGATE:
      break;
    default:
      if (control < 128 || control > 255) return ERROR_INVALID_SERVICE_CONTROL;
  }
  const uint32_t state = d.record.status.dwCurrentState;
  if ((d.handler == nullptr && d.handler_ex == nullptr) || state == SERVICE_START_PENDING ||
      state == SERVICE_STOP_PENDING || state == SERVICE_STOPPED)
    return ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  if (accept != 0 && (d.record.status.dwControlsAccepted & accept) == 0) return ERROR_INVALID_SERVICE_CONTROL;
  return ERROR_SUCCESS;
}

// Answers one whole request on the control connection fd: the handler's
// call when the control is admitted, then the reply with the status (fd is
// non-blocking: a reply that does not fit at once is dropped).
void answer(Dispatcher& d, int fd, const uint8_t* request, Trust trust) {
  SvcReply reply;
  uint32_t control = 0;
  if (!svc_request_decode({request, kSvcRequestSize}, control)) return;
  LPHANDLER_FUNCTION handler = nullptr;
  LPHANDLER_FUNCTION_EX handler_ex = nullptr;
  void* context = nullptr;
  {
    std::lock_guard<std::mutex> g(d.mu);
    reply.result = admit(d, control, trust);
    handler = d.handler;
    handler_ex = d.handler_ex;
    context = d.context;
  }
  if (reply.result == ERROR_SUCCESS) {
    // The handler runs without the mutex: it reports its status itself.
    if (handler_ex != nullptr)
      reply.result = handler_ex(control, 0, nullptr, context);
    else
      handler(control);
  }
  {
    std::lock_guard<std::mutex> g(d.mu);
    reply.status = d.record.status;
    reply.pid = d.record.pid;
  }
  uint8_t out[kSvcReplySize];
  svc_reply_encode(reply, out);
  (void)plat_send_full(fd, out, sizeof out);
}

// The open control connections of a dispatcher. Every connection is waiting
// for (the rest of) its request: one whose request is whole is answered and
// closed at once.
class Connections {
 public:
  explicit Connections(std::string name) : name_(std::move(name)) {}
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;
  ~Connections() {
    for (const Conn& c : open_) plat_calls().close(c.fd);
  }

  // Appends the connections' descriptors to the poll set p.
  void poll_set(std::vector<struct pollfd>& p) const {
    for (const Conn& c : open_) p.push_back({c.fd, POLLIN, 0});
  }

  // The time to wait at most for the next deadline (-1: none).
  int wait_ms(int64_t now) const {
    int64_t next = -1;
    for (const Conn& c : open_) next = next < 0 ? c.deadline : std::min(next, c.deadline);
    return next < 0 ? -1 : static_cast<int>(std::clamp<int64_t>(next - now, 0, kRequestLimitMs));
  }

  // Reads from the connections that poll found ready (p from index first on,
  // in the order of poll_set), answers each whole request and closes the
  // connections that are done, ended or past their deadline.
  void serve(Dispatcher& d, const std::vector<struct pollfd>& p, size_t first, int64_t now) {
    std::vector<Conn> kept;
    kept.reserve(open_.size());
    for (size_t i = 0; i < open_.size(); ++i) {
      Conn& c = open_[i];
      bool done = c.deadline <= now;
      if (p[first + i].revents != 0) {
        const ssize_t n = plat_retry_eintr(
            [&] { return plat_calls().recv(c.fd, c.request + c.got, sizeof c.request - c.got, MSG_DONTWAIT); });
        if (n > 0) c.got += static_cast<size_t>(n);
        if (c.got == sizeof c.request) answer(d, c.fd, c.request, c.trust);
        done = c.got == sizeof c.request || n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
               c.deadline <= now;
      }
      if (done)
        plat_calls().close(c.fd);
      else
        kept.push_back(c);
    }
    open_ = std::move(kept);
  }

  // Takes up the connections waiting on listener (at most kMaxConnections
  // in one round, so that the requests of those open are read in between).
  // The errno of the accept that ended the round (0: the round was full).
  int accept_from(int listener, int64_t now) {
    for (size_t round = 0; round < kMaxConnections; ++round) {
      const int fd = plat_calls().accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) return errno;
      taken_ = true;
      add(Conn{fd, peer_trust(fd), now + kRequestLimitMs}, now);
    }
    return 0;
  }

  // Whether a connection was taken up since the last call.
  bool taken() { return std::exchange(taken_, false); }

  bool empty() const { return open_.empty(); }

 private:
  struct Conn {
    int fd = -1;
    Trust trust = Trust::kNone;
    int64_t deadline = 0;
    size_t got = 0;
    uint8_t request[kSvcRequestSize] = {};
  };

  // Adds c; at the cap, the oldest of the least trusted connections, c
  // among them, is closed first.
  void add(Conn c, int64_t now) {
    if (open_.size() < kMaxConnections) {
      open_.push_back(c);
      return;
    }
    auto victim = std::min_element(open_.begin(), open_.end(),
                                   [](const Conn& a, const Conn& b) { return a.trust < b.trust; });
    if (c.trust < victim->trust) {
      plat_calls().close(c.fd);
    } else {
      plat_calls().close(victim->fd);
      open_.erase(victim);
      open_.push_back(c);
    }
    if (flood_log_.note(static_cast<uint64_t>(now))) {
      ::syslog(LOG_DAEMON | LOG_WARNING,
               "service %s: more than %zu connections to its control channel at once; the oldest of the least "
               "trusted are closed",
               name_.c_str(), kMaxConnections);
    }
  }

  std::string name_;
  std::vector<Conn> open_;  // in the order they were accepted
  bool taken_ = false;
  PlatLogThrottle flood_log_{kFloodLogGapMs};  // the lines about closed connections
};

// Takes up the connections waiting on listener. Out of descriptors, the
// reserve is given up for one more round (it is taken again once no
// connection is open), and a round that still fails makes the listener wait
// out a pause (*resume_at) before it is polled again; the failure is logged
// at most once in kPlatAcceptReportIntervalMs.
void accept_waiting(Connections& open, PlatAcceptBackoff& backoff, int listener, const std::string& name, int64_t now,
                    int64_t* resume_at) {
  int error = open.accept_from(listener, now);
  if (plat_accept_starved_errno(error) && backoff.reserve_release()) error = open.accept_from(listener, now);
  if (open.taken()) backoff.accepted();
  if (!plat_accept_starved_errno(error)) return;
  uint32_t report = 0;
  *resume_at = now + backoff.starved(static_cast<uint64_t>(now), &report);
  if (report != 0)
    ::syslog(LOG_DAEMON | LOG_WARNING,
             "service %s: its control channel cannot take a connection: %s (%u time(s) since the last report); it "
             "tries again after a pause",
             name.c_str(), std::strerror(error), report);
}

// Tells the starting manager that the dispatcher serves its channel.
void handshake(const std::string& name) {
  if (name.empty()) return;
  int fd = plat_unix_socket();
  if (fd < 0) return;
  sockaddr_un addr;
  const socklen_t len = svc_handshake_address(name, addr);
  (void)plat_retry_eintr([&] { return plat_calls().connect(fd, reinterpret_cast<const sockaddr*>(&addr), len); });
  plat_calls().close(fd);
}

std::string take_env(const char* name) {
  const char* v = std::getenv(name);
  std::string s = v != nullptr ? v : "";
  ::unsetenv(name);
  return s;
}

void close_pair(int (&fds)[2]) {
  for (int& fd : fds) {
    if (fd >= 0) plat_calls().close(fd);
    fd = -1;
  }
}

}  // namespace

bool plat_svc_start_dispatcher(const SERVICE_TABLE_ENTRY* table) {
  if (!present()) return false;
  if (table == nullptr || table[0].lpServiceProc == nullptr) return plat_fail(ERROR_INVALID_PARAMETER);
  Dispatcher& d = dispatcher();
  {
    std::lock_guard<std::mutex> g(d.mu);
    if (d.started) return plat_fail(ERROR_SERVICE_ALREADY_RUNNING);
  }
  // What the manager put in the environment, taken out of it so that
  // programs the service starts do not inherit it.
  const std::string name = take_env(kSvcEnvName);
  const std::string control = take_env(kSvcEnvControl);
  const std::string args = take_env(kSvcEnvArgs);
  const std::string shake = take_env(kSvcEnvHandshake);
  if (!svc_name_valid(name) || control.empty() || plat_path_from_native(svc_path(name, ".ctl")) != control)
    return plat_fail(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT);
  {
    std::lock_guard<std::mutex> g(d.mu);
    if (d.started) return plat_fail(ERROR_SERVICE_ALREADY_RUNNING);
    d.started = true;
  }
  std::vector<std::string> argv = plat_command_split(args);
  if (argv.empty()) argv.emplace_back();
  argv[0] = name;  // the first word stands in for the name

  int listener = -1;
  const std::string channel = svc_path(name, ".ctl");
  if (!plat_unix_listen(channel, 0666, listener))
    return plat_fail(plat_last_error() == ERROR_PIPE_BUSY ? ERROR_SERVICE_ALREADY_RUNNING : plat_last_error());
  // Anyone may reach it (the peer's credentials decide the rest); the umask
  // narrowed it at bind.
  (void)plat_calls().chmod(channel.c_str(), 0666);
  if (::pipe2(d.wake, O_CLOEXEC) != 0) {
    const uint32_t e = plat_set_last_error_from_errno();
    plat_calls().close(listener);
    (void)plat_calls().unlink(channel.c_str());
    return plat_fail(e);
  }
  {
    std::lock_guard<std::mutex> g(d.mu);
    d.name = name;
    d.channel = channel;
    d.record = SvcRecord{};
    d.record.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_START_PENDING, 0, 0, 0, 0, 0};
    d.record.flags = kSvcFlagListening;
    d.record.pid = static_cast<uint32_t>(self_pid());
    d.record.start = self_start();
    d.serving = true;
    if (!publish(d)) {
      const uint32_t e = plat_last_error();
      d.serving = false;
      plat_calls().close(listener);
      (void)plat_calls().unlink(channel.c_str());
      close_pair(d.wake);
      return plat_fail(e);
    }
  }
  handshake(shake);

  d.args = std::move(argv);
  for (auto& a : d.args) d.argp.push_back(a.data());
  d.argp.push_back(nullptr);
  std::thread main_thread;
  try {
    main_thread = std::thread([&d, proc = table[0].lpServiceProc] {
      proc(static_cast<uint32_t>(d.args.size()), d.argp.data());
      std::lock_guard<std::mutex> g(d.mu);
      d.main_done = true;
      d.main_done_cv.notify_all();
    });
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> g(d.mu);
    d.record.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, ERROR_SERVICE_NO_THREAD, 0, 0, 0};
    d.record.flags = 0;
    (void)plat_calls().unlink(d.channel.c_str());
    (void)publish(d);
    d.serving = false;
    plat_calls().close(listener);
    close_pair(d.wake);
    return plat_fail(ERROR_SERVICE_NO_THREAD);
  }

  // Serves controls until the service reports that it stopped.
  {
    Connections open(name);
    PlatAcceptBackoff backoff(listener);
    int64_t resume_at = 0;  // while accepts pause for want of descriptors: when the channel is polled again
    std::vector<struct pollfd> p;
    for (;;) {
      int64_t now = now_ms();
      if (open.empty()) backoff.reserve_take();
      const bool pausing = now < resume_at;
      // poll passes a negative descriptor over.
      p.assign({{pausing ? -1 : listener, POLLIN, 0}, {d.wake[0], POLLIN, 0}});
      open.poll_set(p);
      int wait = open.wait_ms(now);
      if (pausing) wait = static_cast<int>(wait < 0 ? resume_at - now : std::min<int64_t>(wait, resume_at - now));
      if (plat_retry_eintr([&] { return plat_calls().poll(p.data(), p.size(), wait); }) < 0) break;
      if (p[1].revents != 0) break;
      now = now_ms();
      open.serve(d, p, 2, now);
      if (p[0].revents & POLLIN) accept_waiting(open, backoff, listener, name, now, &resume_at);
      std::lock_guard<std::mutex> g(d.mu);
      if (!d.serving) break;
    }
  }
  plat_calls().close(listener);

  // The main function usually returns right after reporting that it stopped;
  // one that does not is left running.
  std::unique_lock<std::mutex> g(d.mu);
  if (d.main_done_cv.wait_for(g, std::chrono::milliseconds(kSvcMainReturnMs), [&d] { return d.main_done; })) {
    g.unlock();
    main_thread.join();
  } else {
    g.unlock();
    main_thread.detach();
  }
  return true;
}

namespace {

// Makes one of the two handler forms the service's control handler.
SERVICE_STATUS_HANDLE take_handler(LPHANDLER_FUNCTION handler, LPHANDLER_FUNCTION_EX handler_ex, void* context) {
  if (!present()) return nullptr;
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> g(d.mu);
  const uint32_t error = !d.serving                                    ? ERROR_SERVICE_NOT_IN_EXE
                         : handler == nullptr && handler_ex == nullptr ? ERROR_INVALID_PARAMETER
                                                                       : ERROR_SUCCESS;
  if (error != ERROR_SUCCESS) {
    plat_set_last_error(error);
    return nullptr;
  }
  d.handler = handler;
  d.handler_ex = handler_ex;
  d.context = context;
  return &g_status_handle;
}

}  // namespace

SERVICE_STATUS_HANDLE plat_svc_register_handler_ex(const char* /*name*/, LPHANDLER_FUNCTION_EX handler, void* context) {
  return take_handler(nullptr, handler, context);
}

SERVICE_STATUS_HANDLE plat_svc_register_handler(const char* /*name*/, LPHANDLER_FUNCTION handler) {
  return take_handler(handler, nullptr, nullptr);
}

bool plat_svc_set_status(SERVICE_STATUS_HANDLE h, const SERVICE_STATUS* status) {
  if (!present()) return false;
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> g(d.mu);
  if (h != &g_status_handle || !d.started) return plat_fail(ERROR_INVALID_HANDLE);
  if (status == nullptr || (status->dwServiceType & ~0x100u) != SERVICE_WIN32_OWN_PROCESS ||
      !svc_state_valid(status->dwCurrentState))
    return plat_fail(ERROR_INVALID_DATA);
  if (!d.serving) return status->dwCurrentState == SERVICE_STOPPED ? true : plat_fail(ERROR_INVALID_HANDLE);
  d.record.status = *status;
  if (status->dwCurrentState == SERVICE_STOPPED) {
    // The channel's name goes first, so that a start that reads this record
    // finds the name free; then the dispatcher is woken to end.
    d.record.status.dwControlsAccepted = 0;
    d.record.status.dwCheckPoint = 0;
    d.record.status.dwWaitHint = 0;
    d.record.flags = 0;
    (void)plat_calls().unlink(d.channel.c_str());
    d.serving = false;
    const bool ok = publish(d);
    const uint32_t e = plat_last_error();
    const char b = 1;
    (void)plat_calls().write(d.wake[1], &b, 1);
    return ok ? true : plat_fail(e);
  }
  return publish(d);
}

}  // namespace plat
}  // namespace vorn
