// The service manager's side (see plat_svc.h): handles, rights, the service
// database and the calls that start, control and query services.
//
// Windows runs one manager process that every caller talks to; here each
// caller is the manager. What it decides from shared state it decides under
// the database's lock (plat_svc_int.h), and what a Windows manager learns
// from its own children (that a service's process ended) it reads from
// /proc: a recorded process id counts only with its recorded start time.
//
// Service handle states: installed (Type written) -> marked (DeleteFlag,
// plat_svc_delete of a running service) -> removed (svc_remove, by the
// delete of a stopped service, or by the open or create that finds a
// marked service stopped).

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"
#include "platform/base/plat_procid.h"
#include "platform/fs/plat_sockfile.h"
#include "platform/logon/plat_access.h"
#include "platform/logon/plat_account.h"
#include "platform/net/plat_accept.h"
#include "platform/registry/plat_hive_codec.h"
#include "platform/svc/plat_svc_int.h"
#include "platform/text/plat_cmdline.h"

extern char** environ;

namespace vorn {

struct PlatScHandle {
  bool service = false;  // false: the manager
  uint32_t access = 0;
  std::string name;  // the service's name as installed
};

namespace plat {
namespace {

// --- rights ------------------------------------------------------------------

constexpr uint32_t kGenericRead = 0x80000000u;
constexpr uint32_t kGenericWrite = 0x40000000u;
constexpr uint32_t kGenericExecute = 0x20000000u;
constexpr uint32_t kGenericAll = 0x10000000u;
constexpr uint32_t kMaximumAllowed = 0x02000000u;
constexpr uint32_t kReadControl = 0x00020000u;

struct Rights {
  uint32_t read, write, execute, all;
  uint32_t sessions;   // what a session's account may have (plat_caller_is_session)
  uint32_t outsiders;  // what any other account may have
};

constexpr uint32_t kManagerLook =
    kReadControl | SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS;

constexpr Rights kManagerRights = {
    kReadControl | SC_MANAGER_ENUMERATE_SERVICE | SC_MANAGER_QUERY_LOCK_STATUS,
    kReadControl | SC_MANAGER_CREATE_SERVICE | SC_MANAGER_MODIFY_BOOT_CONFIG,
    kReadControl | SC_MANAGER_CONNECT | SC_MANAGER_LOCK,
    SC_MANAGER_ALL_ACCESS,
    kManagerLook,
    kManagerLook,
};

// What anyone may read (the database and the status records are readable
// by every account); interrogating reaches the service's process, which the
// system's sessions may do, as interactive users may on Windows.
constexpr uint32_t kServiceLook =
    kReadControl | SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS;

constexpr Rights kServiceRights = {
    kServiceLook | SERVICE_INTERROGATE,
    kReadControl | SERVICE_CHANGE_CONFIG,
    kReadControl | SERVICE_START | SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL,
    SERVICE_ALL_ACCESS,
    kServiceLook | SERVICE_INTERROGATE,
    kServiceLook,
};

// The rights granted for a request, or false when one asked for is not the
// caller's. Bits that name no right are ignored.
bool grant(uint32_t asked, const Rights& r, uint32_t& granted) {
  const uint32_t allowed = plat_caller_is_admin() ? r.all : plat_caller_is_session() ? r.sessions : r.outsiders;
  uint32_t want = asked & r.all;
  if (asked & kGenericRead) want |= r.read;
  if (asked & kGenericWrite) want |= r.write;
  if (asked & kGenericExecute) want |= r.execute;
  if (asked & kGenericAll) want |= r.all;
  if ((want & ~allowed) != 0) return false;
  if (asked & kMaximumAllowed) want |= allowed;
  granted = want;
  return true;
}

// --- handles -----------------------------------------------------------------

struct Handles {
  std::mutex mu;
  std::set<PlatScHandle*> open;
};

Handles& handles() {
  static Handles* h = new Handles;  // outlives every static destructor
  return *h;
}

SC_HANDLE new_handle(bool service, uint32_t access, std::string name) {
  auto* h = new PlatScHandle{service, access, std::move(name)};
  Handles& t = handles();
  std::lock_guard<std::mutex> g(t.mu);
  t.open.insert(h);
  return h;
}

// A copy of an open handle of the kind asked for carrying the rights in need;
// false with the last error set otherwise.
bool handle_get(SC_HANDLE h, bool service, uint32_t need, PlatScHandle& out) {
  Handles& t = handles();
  std::lock_guard<std::mutex> g(t.mu);
  if (h == nullptr || t.open.count(h) == 0 || h->service != service) return plat_fail(ERROR_INVALID_HANDLE);
  if ((h->access & need) != need) return plat_fail(ERROR_ACCESS_DENIED);
  out = *h;
  return true;
}

// The failure of a call that answers with a handle.
SC_HANDLE fail_handle(uint32_t code) {
  plat_set_last_error(code);
  return nullptr;
}

// The common start of every call: false with ERROR_CALL_NOT_IMPLEMENTED
// where there is no service control manager.
bool present() { return svc_present() ? true : plat_fail(ERROR_CALL_NOT_IMPLEMENTED); }

int64_t now_ms() {
  struct timespec ts;
  plat_calls().clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// --- checking what callers give ------------------------------------------------

bool text_fits(const char* text) { return text == nullptr || std::strlen(text) <= kSvcMaxDisplayBytes; }

// A dependency list ("a\0b\0\0") as names; false when a name is too long.
bool parse_dependencies(const char* list, std::vector<std::string>& out) {
  out.clear();
  constexpr size_t kMaxDependencies = 1024;
  for (const char* p = list; p != nullptr && *p != '\0'; p += std::strlen(p) + 1) {
    const std::string name(p);
    const std::string_view bare = name[0] == '+' ? std::string_view(name).substr(1) : std::string_view(name);
    if (!svc_name_valid(bare) || out.size() == kMaxDependencies) return false;
    out.push_back(name);
  }
  return true;
}

bool account_valid(const char* account, const char* password) {
  if (password != nullptr && *password != '\0') return false;
  if (account == nullptr) return true;
  std::string_view a(account);
  if (a.size() > 2 && a[0] == '.' && a[1] == '\\') a.remove_prefix(2);
  return hive_same_name(a, kSvcLocalSystem);
}

bool type_valid(uint32_t type) {
  return (type & ~0x100u) == SERVICE_WIN32_OWN_PROCESS;  // interactive (0x100) is kept and means nothing
}

bool start_valid(uint32_t start) {
  return start == SERVICE_AUTO_START || start == SERVICE_DEMAND_START || start == SERVICE_DISABLED;
}

bool binary_valid(const char* path) {
  if (path == nullptr) return false;
  const std::vector<std::string> argv = plat_command_split(path);
  return !argv.empty() && !argv[0].empty();
}

// --- the database -----------------------------------------------------------------

// A REG_DWORD's bytes.
struct Dword {
  uint8_t b[4];
  explicit Dword(uint32_t v)
      : b{static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)} {}
};

uint32_t set_dword(HKEY key, const char* name, uint32_t v) {
  const Dword d(v);
  return plat_reg_set_value_ex(key, name, 0, REG_DWORD, d.b, 4);
}

// The change of a text value (REG_SZ or REG_EXPAND_SZ, stored with its
// terminator): an empty text removes the value. text must outlive the change.
PlatRegValueChange text_change(const char* name, const std::string& text, uint32_t type = REG_SZ) {
  if (text.empty()) return PlatRegValueChange{name, true};
  return PlatRegValueChange{name, false, type, text.c_str(), static_cast<uint32_t>(text.size() + 1)};
}

// A list as the bytes of a REG_MULTI_SZ ("" for an empty list).
std::string multi_bytes(const std::vector<std::string>& list) {
  std::string bytes;
  for (const auto& s : list) bytes.append(s).push_back('\0');
  if (!bytes.empty()) bytes.push_back('\0');
  return bytes;
}

// Writes a configuration's values as one change of the database, so that a
// writer killed at any point leaves the service's settings all old or all
// new; Type comes last in the key's value order of a new service.
uint32_t config_write(HKEY key, const PlatSvcConfig& c) {
  std::vector<std::string> services, groups;
  for (const auto& d : c.dependencies) (d[0] == '+' ? groups : services).push_back(d[0] == '+' ? d.substr(1) : d);
  const std::string service_bytes = multi_bytes(services), group_bytes = multi_bytes(groups);
  const Dword error(c.error_control), start(c.start_type), type(c.type);
  auto multi = [](const char* name, const std::string& bytes) {
    if (bytes.empty()) return PlatRegValueChange{name, true};
    return PlatRegValueChange{name, false, REG_MULTI_SZ, bytes.data(), static_cast<uint32_t>(bytes.size())};
  };
  auto dword = [](const char* name, const Dword& d) { return PlatRegValueChange{name, false, REG_DWORD, d.b, 4}; };
  const PlatRegValueChange changes[] = {
      text_change("ImagePath", c.binary_path, REG_EXPAND_SZ),
      text_change("DisplayName", c.display_name),
      text_change("ObjectName", c.account),
      dword("ErrorControl", error),
      dword("Start", start),
      text_change("Group", c.load_order_group),
      multi("DependOnService", service_bytes),
      multi("DependOnGroup", group_bytes),
      text_change("Description", c.description),
      dword("Type", type),
  };
  return plat_reg_change_values(key, changes);
}

// The installed services' names as stored (at most the hive's key names),
// each with its display name.
struct Installed {
  std::string name;
  std::string display;
};

uint32_t installed_services(std::vector<Installed>& out) {
  out.clear();
  HKEY db = nullptr;
  uint32_t rc = plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, kSvcDatabaseKey, 0, KEY_READ, &db);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  for (uint32_t i = 0;; ++i) {
    char name[kHiveMaxKeyName + 1];
    uint32_t size = sizeof name;
    rc = plat_reg_enum_key_ex(db, i, name, &size);
    if (rc == ERROR_NO_MORE_ITEMS) {
      rc = ERROR_SUCCESS;
      break;
    }
    if (rc != ERROR_SUCCESS) break;
    SvcConfig c;
    if (svc_config_load(name, c) == ERROR_SUCCESS) out.push_back({name, c.config.display_name});
  }
  plat_reg_close_key(db);
  return rc;
}

// The stored name of the installed service name (case-blind); empty when
// none is.
std::string stored_name(std::string_view name) {
  std::vector<Installed> all;
  if (installed_services(all) != ERROR_SUCCESS) return {};
  for (const auto& s : all)
    if (hive_same_name(s.name, name)) return s.name;
  return {};
}

// Whether display (or the name) is already another service's name or
// display name.
uint32_t check_display(std::string_view name, std::string_view display) {
  std::vector<Installed> all;
  const uint32_t rc = installed_services(all);
  if (rc != ERROR_SUCCESS) return rc;
  for (const auto& s : all) {
    if (hive_same_name(s.name, name)) continue;
    if (hive_same_name(s.name, display) || hive_same_name(s.display, display) || hive_same_name(s.display, name))
      return ERROR_DUPLICATE_SERVICE_NAME;
  }
  return ERROR_SUCCESS;
}

// Removes a marked service that no longer runs; caller holds the lock.
// ERROR_SERVICE_DOES_NOT_EXIST once removed; ERROR_SERVICE_MARKED_FOR_DELETE
// while it runs.
uint32_t sweep_marked(std::string_view name) {
  bool live = false;
  SERVICE_STATUS_PROCESS s;
  svc_status_now(name, s, nullptr, &live);
  if (live) return ERROR_SERVICE_MARKED_FOR_DELETE;
  const uint32_t rc = svc_remove(name);
  return rc == ERROR_SUCCESS ? ERROR_SERVICE_DOES_NOT_EXIST : rc;
}

// The environment of a started service (see plat_svc.h).
std::vector<std::string> service_environment() {
  std::vector<std::string> names;
  if (const char* pass = std::getenv("VORN_SERVICE_PASSENV")) {
    std::string_view list(pass);
    while (!list.empty()) {
      const size_t end = std::min(list.size(), list.find_first_of(" \t,:"));
      if (end > 0) names.emplace_back(list.substr(0, end));
      list.remove_prefix(std::min(list.size(), end + 1));
    }
  }
  std::vector<std::string> env = {std::string("PATH=") + kSvcPath};
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const size_t eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    const std::string_view name = entry.substr(0, eq);
    if (name == "PATH" || name.starts_with("VORN_SERVICE_")) continue;  // the service's own
    if (plat_svc_platform_setting(name) || std::find(names.begin(), names.end(), name) != names.end()) env.emplace_back(entry);
  }
  return env;
}

// A fresh abstract-socket name for a start's handshake, and its listener.
bool handshake_listen(std::string& name, int& fd) {
  uint8_t random[12];
  if (plat_calls().getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return plat_fail_errno();
  name = "vorn-service-start-";
  static const char kHex[] = "0123456789abcdef";
  for (uint8_t b : random) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 15]);
  }
  fd = plat_unix_socket();
  if (fd < 0) return plat_fail_errno();
  sockaddr_un addr;
  const socklen_t len = svc_handshake_address(name, addr);
  if (plat_calls().bind(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0 || plat_calls().listen(fd, 4) != 0) {
    const int e = errno;
    plat_calls().close(fd);
    fd = -1;
    errno = e;
    return plat_fail_errno();
  }
  return true;
}

// The process at the other end of a Unix socket.
bool peer_pid(int fd, uint32_t& pid) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (plat_calls().getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  pid = static_cast<uint32_t>(cred.pid);
  return true;
}

enum class Handshake { kDone, kEnded, kTimeout };

// Waits, until deadline, for the started process's dispatcher to connect to
// the handshake listener, or for the process to end. Out of descriptors, the
// listener is left alone for a growing pause (plat_accept.h).
Handshake await_dispatcher(int listener, const SvcLaunched& l, int64_t deadline) {
  PlatAcceptBackoff backoff(listener);
  int64_t resume_at = 0;  // while accepts pause for want of descriptors: when the listener is polled again
  for (;;) {
    const int64_t now = now_ms();
    const int64_t left = deadline - now;
    if (left <= 0) return Handshake::kTimeout;
    const bool pausing = now < resume_at;
    // poll passes a negative descriptor over.
    struct pollfd p[2] = {{pausing ? -1 : listener, POLLIN, 0}, {l.pidfd, POLLIN, 0}};
    const int wait = static_cast<int>(pausing ? std::min(left, resume_at - now) : left);
    const int n = plat_retry_eintr([&] { return plat_calls().poll(p, 2, wait); });
    if (n < 0) return Handshake::kTimeout;
    if (p[0].revents & POLLIN) {
      // A connection from anyone but the started process is not the one.
      int c = plat_calls().accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0 && plat_accept_starved_errno(errno) && backoff.reserve_release())
        c = plat_calls().accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        backoff.accepted();
        uint32_t pid = 0;
        const bool ours = peer_pid(c, pid) && pid == l.pid;
        plat_calls().close(c);
        if (ours) return Handshake::kDone;
        backoff.reserve_take();
      } else if (plat_accept_starved_errno(errno)) {
        uint32_t report = 0;  // the failure shows as the start's time-out
        resume_at = now_ms() + backoff.starved(&report);
      }
      continue;
    }
    if (p[1].revents & POLLIN) return Handshake::kEnded;
  }
}

// Writes a stopped record for a start that failed, unless the record no
// longer names the started process (another start has come since).
void record_failed_start(std::string_view name, const SvcLaunched& l, uint32_t error) {
  SvcDbLock lock;
  if (lock.acquire() != ERROR_SUCCESS) return;
  SvcRecord r;
  if (svc_record_read(name, r) != SvcRead::kOk || r.pid != l.pid || r.start != l.start) return;
  if (r.status.dwCurrentState == SERVICE_STOPPED) return;
  SvcRecord stopped;
  stopped.status = SERVICE_STATUS{r.status.dwServiceType, SERVICE_STOPPED, 0, error, 0, 0, 0};
  (void)svc_record_write(name, stopped);
}

// Waits up to limit_ms for a process to end.
void await_end(int pidfd, uint32_t limit_ms) {
  struct pollfd p = {pidfd, POLLIN, 0};
  (void)plat_retry_eintr([&] { return plat_calls().poll(&p, 1, static_cast<int>(limit_ms)); });
}

// Sends one control over the service's channel and reads the reply within
// limit_ms: ERROR_SUCCESS with *reply, or the failure.
uint32_t send_control(const std::string& channel, uint32_t pid, uint32_t control, uint32_t limit_ms, SvcReply& reply) {
  const PlatCalls& sys = plat_calls();
  int fd = plat_unix_socket();
  if (fd < 0) return plat_error_from_errno(errno);
  uint32_t rc = ERROR_SUCCESS;
  const int e = plat_unix_connect(fd, channel);
  uint32_t server = 0;
  if (e != 0) {
    rc = e == ENOENT || e == ECONNREFUSED ? ERROR_SERVICE_CANNOT_ACCEPT_CTRL : plat_error_from_errno(e);
  } else if (!peer_pid(fd, server) || server != pid) {
    rc = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;  // not the recorded process's channel
  } else {
    struct timeval tv = {static_cast<time_t>(limit_ms / 1000), static_cast<suseconds_t>(limit_ms % 1000) * 1000};
    (void)sys.setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    (void)sys.setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    uint8_t request[kSvcRequestSize];
    svc_request_encode(control, request);
    uint8_t answer[kSvcReplySize];
    size_t got = 0;
    int failure = 0;
    if (plat_send_full(fd, request, sizeof request) < 0) {
      rc = ERROR_SERVICE_REQUEST_TIMEOUT;
    } else {
      while (got < sizeof answer) {
        const ssize_t n = plat_retry_eintr([&] { return sys.recv(fd, answer + got, sizeof answer - got, 0); });
        if (n <= 0) {
          failure = n < 0 ? errno : 0;
          break;
        }
        got += static_cast<size_t>(n);
      }
      if (got < sizeof answer && (failure == EAGAIN || failure == EWOULDBLOCK))
        rc = ERROR_SERVICE_REQUEST_TIMEOUT;
      else if (!svc_reply_decode({answer, got}, reply))
        rc = got == 0 ? ERROR_BROKEN_PIPE : ERROR_INVALID_DATA;
    }
  }
  sys.close(fd);
  return rc;
}

}  // namespace

// --- the calls ---------------------------------------------------------------------

SC_HANDLE plat_svc_open_manager(const char* machine, const char* database, uint32_t access) {
  if (!present()) return nullptr;
  if (!plat_is_this_machine(machine)) return fail_handle(ERROR_BAD_NETPATH);
  if (database != nullptr && *database != '\0' && !hive_same_name(database, "ServicesActive"))
    return fail_handle(ERROR_DATABASE_DOES_NOT_EXIST);
  uint32_t granted = 0;
  if (!grant(access, kManagerRights, granted)) return fail_handle(ERROR_ACCESS_DENIED);
  return new_handle(false, granted | SC_MANAGER_CONNECT, {});
}

SC_HANDLE plat_svc_create(SC_HANDLE manager, const char* name, const char* display, uint32_t access, uint32_t type,
                          uint32_t start, uint32_t error_control, const char* binary_path, const char* load_order_group,
                          uint32_t* tag_id, const char* dependencies, const char* account, const char* password) {
  PlatScHandle m;
  if (!present() || !handle_get(manager, false, SC_MANAGER_CREATE_SERVICE, m)) return nullptr;
  if (name == nullptr || !svc_name_valid(name)) return fail_handle(ERROR_INVALID_NAME);
  PlatSvcConfig c;
  if (!account_valid(account, password)) return fail_handle(ERROR_INVALID_SERVICE_ACCOUNT);
  if (!text_fits(display) || (display != nullptr && *display == '\0') || !type_valid(type) || !start_valid(start) ||
      error_control > SERVICE_ERROR_CRITICAL || !binary_valid(binary_path) || tag_id != nullptr ||
      !text_fits(load_order_group) || !parse_dependencies(dependencies, c.dependencies))
    return fail_handle(ERROR_INVALID_PARAMETER);
  uint32_t granted = 0;
  if (!grant(access, kServiceRights, granted)) return fail_handle(ERROR_ACCESS_DENIED);
  c.type = type;
  c.start_type = start;
  c.error_control = error_control;
  c.binary_path = binary_path;
  c.load_order_group = load_order_group != nullptr ? load_order_group : "";
  c.account = kSvcLocalSystem;
  c.display_name = display != nullptr ? display : name;

  SvcDbLock lock;
  uint32_t rc = lock.acquire();
  if (rc == ERROR_SUCCESS) {
    // What the name holds now: nothing, a service (marked or not), what a
    // create or remove killed half-way left (no Type, no subkeys, or an
    // ImagePath), or a key of something else.
    HKEY key = nullptr;
    rc = svc_key_open(name, KEY_READ, key);
    if (rc == ERROR_SUCCESS) {
      SvcConfig old;
      rc = svc_config_read(key, old);
      uint32_t subkeys = 0;
      const bool leftover =
          rc == ERROR_SERVICE_DOES_NOT_EXIST &&
          plat_reg_query_info_key(key, &subkeys, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS &&
          (subkeys == 0 ||
           plat_reg_query_value_ex(key, "ImagePath", nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS);
      plat_reg_close_key(key);
      if (rc == ERROR_SUCCESS || rc == ERROR_INVALID_DATA)
        rc = old.marked ? sweep_marked(name) : ERROR_SERVICE_EXISTS;
      else if (rc == ERROR_SERVICE_DOES_NOT_EXIST)
        rc = leftover ? svc_remove(name) : ERROR_SERVICE_EXISTS;
      if (rc == ERROR_SERVICE_DOES_NOT_EXIST) rc = ERROR_SUCCESS;
    } else if (rc == ERROR_FILE_NOT_FOUND) {
      rc = ERROR_SUCCESS;
    }
  }
  if (rc == ERROR_SUCCESS) rc = check_display(name, c.display_name);
  if (rc == ERROR_SUCCESS) {
    // A record left by a service of the name that is gone.
    bool live = false;
    SERVICE_STATUS_PROCESS s;
    svc_status_now(name, s, nullptr, &live);
    if (!live) svc_files_remove(name);
    HKEY key = nullptr;
    const std::string path = std::string(kSvcDatabaseKey) + "\\" + name;
    rc = plat_reg_create_key_ex(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (rc == ERROR_SUCCESS) {
      rc = config_write(key, c);
      plat_reg_close_key(key);
    }
  }
  if (rc != ERROR_SUCCESS) return fail_handle(rc);
  return new_handle(true, granted, name);
}

SC_HANDLE plat_svc_open(SC_HANDLE manager, const char* name, uint32_t access) {
  PlatScHandle m;
  if (!present() || !handle_get(manager, false, 0, m)) return nullptr;
  if (name == nullptr || !svc_name_valid(name)) return fail_handle(ERROR_INVALID_NAME);
  SvcConfig c;
  uint32_t rc = svc_config_load(name, c);
  if (rc == ERROR_INVALID_DATA) rc = ERROR_SUCCESS;  // installed, if damaged: it can still be deleted
  if (rc == ERROR_SUCCESS && c.marked) {
    bool live = false;
    SERVICE_STATUS_PROCESS s;
    svc_status_now(name, s, nullptr, &live);
    if (!live) {
      // Deleted and stopped: gone; an administrator takes its remains away.
      rc = ERROR_SERVICE_DOES_NOT_EXIST;
      SvcDbLock lock;
      if (plat_caller_is_admin() && lock.acquire() == ERROR_SUCCESS) {
        const uint32_t again = svc_config_load(name, c);
        if ((again == ERROR_SUCCESS || again == ERROR_INVALID_DATA) && c.marked) (void)sweep_marked(name);
      }
    }
  }
  if (rc != ERROR_SUCCESS) return fail_handle(rc);
  uint32_t granted = 0;
  if (!grant(access, kServiceRights, granted)) return fail_handle(ERROR_ACCESS_DENIED);
  std::string stored = stored_name(name);
  return new_handle(true, granted, stored.empty() ? std::string(name) : stored);
}

bool plat_svc_close_handle(SC_HANDLE h) {
  if (!present()) return false;
  Handles& t = handles();
  std::lock_guard<std::mutex> g(t.mu);
  if (h == nullptr || t.open.erase(h) == 0) return plat_fail(ERROR_INVALID_HANDLE);
  delete h;
  return true;
}

bool plat_svc_start(SC_HANDLE h, uint32_t argc, const char* const* argv) {
  PlatScHandle s;
  if (!present() || !handle_get(h, true, SERVICE_START, s)) return false;
  if (argc > 0 && argv == nullptr) return plat_fail(ERROR_INVALID_PARAMETER);
  std::vector<std::string> args = {"service"};  // a first word without quotes for the join
  for (uint32_t i = 0; i < argc; ++i) {
    if (argv[i] == nullptr) return plat_fail(ERROR_INVALID_PARAMETER);
    args.emplace_back(argv[i]);
  }
  std::string joined;
  if (!plat_command_join(args, joined)) return plat_fail(ERROR_INVALID_PARAMETER);
  const uint32_t limit = svc_pipe_timeout_ms();

  SvcDbLock lock;
  uint32_t rc = lock.acquire();
  if (rc != ERROR_SUCCESS) return plat_fail(rc);
  SvcConfig c;
  if ((rc = svc_config_load(s.name, c)) != ERROR_SUCCESS) return plat_fail(rc);
  if (c.marked) return plat_fail(ERROR_SERVICE_MARKED_FOR_DELETE);
  if (c.config.start_type == SERVICE_DISABLED) return plat_fail(ERROR_SERVICE_DISABLED);
  bool live = false;
  SERVICE_STATUS_PROCESS now;
  svc_status_now(s.name, now, nullptr, &live);
  if (live) return plat_fail(ERROR_SERVICE_ALREADY_RUNNING);
  svc_record_temps_remove(s.name);

  SvcLaunch what;
  if (!svc_program(c.config.binary_path, what.program, what.argv)) {
    const uint32_t e = plat_last_error();
    SvcRecord stopped;
    stopped.status = SERVICE_STATUS{c.config.type, SERVICE_STOPPED, 0, e, 0, 0, 0};
    (void)svc_record_write(s.name, stopped);
    return plat_fail(e);
  }
  what.env = service_environment();
  what.env.push_back(std::string(kSvcEnvName) + "=" + s.name);
  what.env.push_back(std::string(kSvcEnvControl) + "=" + plat_path_from_native(svc_path(s.name, ".ctl")));
  what.env.push_back(std::string(kSvcEnvArgs) + "=" + joined);
  what.cwd = plat_root().empty() ? "/" : plat_root();
  std::string handshake;
  int listener = -1;
  if (!handshake_listen(handshake, listener)) return false;
  what.env.push_back(std::string(kSvcEnvHandshake) + "=" + handshake);

  SvcLaunched l;
  if (!svc_launch_begin(what, l)) {
    const uint32_t e = plat_last_error();
    plat_calls().close(listener);
    return plat_fail(e);
  }
  SvcRecord starting;
  starting.status = SERVICE_STATUS{c.config.type, SERVICE_START_PENDING, 0, 0, 0, 0, limit};
  starting.pid = l.pid;
  starting.start = l.start;
  if (!svc_record_write(s.name, starting)) {
    const uint32_t e = plat_last_error();
    svc_launch_abort(l);
    plat_calls().close(listener);
    return plat_fail(e);
  }
  lock.release();

  const int64_t deadline = now_ms() + limit;
  rc = svc_launch_release(l, limit);
  Handshake hs = Handshake::kEnded;
  if (rc == ERROR_SUCCESS) {
    hs = await_dispatcher(listener, l, deadline);
    if (hs == Handshake::kTimeout) {
      // Started but not a service in time: ended, as the manager of Windows
      // ends it.
      (void)pidfd_signal(l.pidfd, SIGKILL);
      await_end(l.pidfd, 5000);
      rc = ERROR_SERVICE_REQUEST_TIMEOUT;
    } else if (hs == Handshake::kEnded) {
      rc = ERROR_PROCESS_ABORTED;
    }
  } else {
    await_end(l.pidfd, 5000);
  }
  plat_calls().close(listener);
  if (rc != ERROR_SUCCESS) record_failed_start(s.name, l, rc);
  svc_launch_close(l);
  return rc == ERROR_SUCCESS ? true : plat_fail(rc);
}

bool plat_svc_control(SC_HANDLE h, uint32_t control, SERVICE_STATUS* status) {
  if (!present()) return false;
  uint32_t need = 0;
  switch (control) {
    case SERVICE_CONTROL_STOP:
      need = SERVICE_STOP;
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
    case SERVICE_CONTROL_PARAMCHANGE:
      need = SERVICE_PAUSE_CONTINUE;
      break;
    case SERVICE_CONTROL_INTERROGATE:
      need = SERVICE_INTERROGATE;
      break;
    default:
      if (control < 128 || control > 255) {
        PlatScHandle s;
        return handle_get(h, true, 0, s) ? plat_fail(ERROR_INVALID_SERVICE_CONTROL) : false;
      }
      need = SERVICE_USER_DEFINED_CONTROL;
  }
  PlatScHandle s;
  if (!handle_get(h, true, need, s)) return false;
  if (status == nullptr) return plat_fail(ERROR_INVALID_PARAMETER);
  SERVICE_STATUS_PROCESS now;
  SvcRecord rec;
  bool live = false;
  svc_status_now(s.name, now, &rec, &live);
  *status = svc_status_short(now);
  if (!live) return plat_fail(ERROR_SERVICE_NOT_ACTIVE);
  SvcReply reply;
  const uint32_t rc = send_control(svc_path(s.name, ".ctl"), rec.pid, control, svc_pipe_timeout_ms(), reply);
  if (rc != ERROR_SUCCESS) {
    svc_status_now(s.name, now, nullptr, &live);
    *status = svc_status_short(now);
    if (!live) return plat_fail(ERROR_SERVICE_NOT_ACTIVE);
    return plat_fail(rc);
  }
  if (reply.result == ERROR_SUCCESS || reply.result == ERROR_INVALID_SERVICE_CONTROL ||
      reply.result == ERROR_SERVICE_CANNOT_ACCEPT_CTRL)
    *status = reply.status;
  return reply.result == ERROR_SUCCESS ? true : plat_fail(reply.result);
}

bool plat_svc_query_status(SC_HANDLE h, SERVICE_STATUS* status) {
  PlatScHandle s;
  if (!present() || !handle_get(h, true, SERVICE_QUERY_STATUS, s)) return false;
  if (status == nullptr) return plat_fail(ERROR_INVALID_PARAMETER);
  SERVICE_STATUS_PROCESS now;
  svc_status_now(s.name, now);
  *status = svc_status_short(now);
  return true;
}

bool plat_svc_query_status_ex(SC_HANDLE h, uint32_t level, void* buffer, uint32_t size, uint32_t* needed) {
  PlatScHandle s;
  if (!present() || !handle_get(h, true, SERVICE_QUERY_STATUS, s)) return false;
  if (level != SC_STATUS_PROCESS_INFO) return plat_fail(ERROR_INVALID_LEVEL);
  if (needed != nullptr) *needed = sizeof(SERVICE_STATUS_PROCESS);
  if (buffer == nullptr || size < sizeof(SERVICE_STATUS_PROCESS)) return plat_fail(ERROR_INSUFFICIENT_BUFFER);
  SERVICE_STATUS_PROCESS now;
  svc_status_now(s.name, now);
  std::memcpy(buffer, &now, sizeof now);
  return true;
}

bool plat_svc_change_config(SC_HANDLE h, uint32_t type, uint32_t start, uint32_t error_control, const char* binary_path,
                            const char* load_order_group, uint32_t* tag_id, const char* dependencies,
                            const char* account, const char* password, const char* display) {
  PlatScHandle s;
  if (!present() || !handle_get(h, true, SERVICE_CHANGE_CONFIG, s)) return false;
  if (!account_valid(account, password)) return plat_fail(ERROR_INVALID_SERVICE_ACCOUNT);
  std::vector<std::string> deps;
  if ((type != SERVICE_NO_CHANGE && !type_valid(type)) || (start != SERVICE_NO_CHANGE && !start_valid(start)) ||
      (error_control != SERVICE_NO_CHANGE && error_control > SERVICE_ERROR_CRITICAL) ||
      (binary_path != nullptr && !binary_valid(binary_path)) || tag_id != nullptr || !text_fits(load_order_group) ||
      !text_fits(display) || (display != nullptr && *display == '\0') || !parse_dependencies(dependencies, deps))
    return plat_fail(ERROR_INVALID_PARAMETER);
  SvcDbLock lock;
  uint32_t rc = lock.acquire();
  SvcConfig c;
  if (rc == ERROR_SUCCESS) rc = svc_config_load(s.name, c);
  if (rc == ERROR_SERVICE_DOES_NOT_EXIST || (rc == ERROR_SUCCESS && c.marked)) rc = ERROR_SERVICE_MARKED_FOR_DELETE;
  if (rc != ERROR_SUCCESS) return plat_fail(rc);
  PlatSvcConfig& n = c.config;
  if (type != SERVICE_NO_CHANGE) n.type = type;
  if (start != SERVICE_NO_CHANGE) n.start_type = start;
  if (error_control != SERVICE_NO_CHANGE) n.error_control = error_control;
  if (binary_path != nullptr) n.binary_path = binary_path;
  if (load_order_group != nullptr) n.load_order_group = load_order_group;
  if (dependencies != nullptr) n.dependencies = deps;
  if (account != nullptr) n.account = kSvcLocalSystem;
  if (display != nullptr) {
    n.display_name = display;
    if ((rc = check_display(s.name, n.display_name)) != ERROR_SUCCESS) return plat_fail(rc);
  }
  HKEY key = nullptr;
  if ((rc = svc_key_open(s.name, KEY_ALL_ACCESS, key)) == ERROR_SUCCESS) {
    rc = config_write(key, n);
    plat_reg_close_key(key);
  }
  return rc == ERROR_SUCCESS ? true : plat_fail(rc);
}

bool plat_svc_change_config2(SC_HANDLE h, uint32_t level, const void* info) {
  PlatScHandle s;
  if (!present() || !handle_get(h, true, SERVICE_CHANGE_CONFIG, s)) return false;
  if (level != SERVICE_CONFIG_DESCRIPTION) return plat_fail(ERROR_INVALID_LEVEL);
  if (info == nullptr) return plat_fail(ERROR_INVALID_PARAMETER);
  const char* text = static_cast<const SERVICE_DESCRIPTION*>(info)->lpDescription;
  if (text == nullptr) return true;
  constexpr size_t kMaxDescription = 32767;
  if (std::strlen(text) > kMaxDescription) return plat_fail(ERROR_INVALID_PARAMETER);
  SvcDbLock lock;
  uint32_t rc = lock.acquire();
  SvcConfig c;
  if (rc == ERROR_SUCCESS) rc = svc_config_load(s.name, c);
  if (rc == ERROR_SERVICE_DOES_NOT_EXIST || (rc == ERROR_SUCCESS && c.marked)) rc = ERROR_SERVICE_MARKED_FOR_DELETE;
  HKEY key = nullptr;
  if (rc == ERROR_SUCCESS && (rc = svc_key_open(s.name, KEY_ALL_ACCESS, key)) == ERROR_SUCCESS) {
    const std::string description = text;
    const PlatRegValueChange change = text_change("Description", description);
    rc = plat_reg_change_values(key, {&change, 1});
    plat_reg_close_key(key);
  }
  return rc == ERROR_SUCCESS ? true : plat_fail(rc);
}

bool plat_svc_delete(SC_HANDLE h) {
  PlatScHandle s;
  if (!present() || !handle_get(h, true, SERVICE_DELETE, s)) return false;
  SvcDbLock lock;
  uint32_t rc = lock.acquire();
  SvcConfig c;
  if (rc == ERROR_SUCCESS) rc = svc_config_load(s.name, c);
  if (rc == ERROR_INVALID_DATA) rc = ERROR_SUCCESS;  // a damaged service goes all the same
  if (rc == ERROR_SERVICE_DOES_NOT_EXIST || (rc == ERROR_SUCCESS && c.marked)) rc = ERROR_SERVICE_MARKED_FOR_DELETE;
  if (rc != ERROR_SUCCESS) return plat_fail(rc);
  bool live = false;
  SERVICE_STATUS_PROCESS now;
  svc_status_now(s.name, now, nullptr, &live);
  if (live) {
    HKEY key = nullptr;
    if ((rc = svc_key_open(s.name, KEY_SET_VALUE, key)) == ERROR_SUCCESS) {
      rc = set_dword(key, "DeleteFlag", 1);
      plat_reg_close_key(key);
    }
  } else {
    rc = svc_remove(s.name);
  }
  return rc == ERROR_SUCCESS ? true : plat_fail(rc);
}

bool plat_svc_query_config(SC_HANDLE h, PlatSvcConfig& out) {
  PlatScHandle s;
  if (!present() || !handle_get(h, true, SERVICE_QUERY_CONFIG, s)) return false;
  SvcConfig c;
  const uint32_t rc = svc_config_load(s.name, c);
  if (rc != ERROR_SUCCESS) return plat_fail(rc == ERROR_SERVICE_DOES_NOT_EXIST ? ERROR_SERVICE_MARKED_FOR_DELETE : rc);
  out = c.config;
  return true;
}

bool plat_svc_wait_status(SC_HANDLE h, uint32_t pending, uint32_t limit_ms, SERVICE_STATUS_PROCESS* out) {
  PlatScHandle s;
  if (!present() || !handle_get(h, true, SERVICE_QUERY_STATUS, s)) return false;
  if (out == nullptr) return plat_fail(ERROR_INVALID_PARAMETER);
  constexpr uint32_t kHintFloorMs = 1000;  // a pending state without a hint still gets a second
  const int64_t begin = now_ms();
  int64_t progress = begin;
  uint32_t checkpoint = 0;
  int pidfd = -1;
  uint32_t watched = 0;
  bool ok = false;
  for (bool first = true;; first = false) {
    SvcRecord rec;
    svc_status_now(s.name, *out, &rec);
    const int64_t now = now_ms();
    if (out->dwCurrentState != pending) {
      ok = true;
      break;
    }
    if (first || out->dwCheckPoint != checkpoint) {
      checkpoint = out->dwCheckPoint;
      progress = now;
    }
    const uint32_t hint = std::clamp(out->dwWaitHint, kHintFloorMs, kSvcWaitHintCapMs);
    if (now - progress > hint) {
      plat_set_last_error(ERROR_SERVICE_REQUEST_TIMEOUT);
      break;
    }
    if (now - begin >= limit_ms) {
      plat_set_last_error(ERROR_TIMEOUT);
      break;
    }
    if (out->dwProcessId != watched) {
      // A pidfd opened after the record was checked against /proc is the
      // recorded process's if it still runs with the recorded start.
      if (pidfd >= 0) plat_calls().close(pidfd);
      watched = out->dwProcessId;
      pidfd = pidfd_open_fd(static_cast<int32_t>(watched));
      if (pidfd >= 0 && !svc_process_alive(rec.pid, rec.start)) {
        plat_calls().close(pidfd);
        pidfd = -1;
      }
    }
    const int64_t wake =
        std::min<int64_t>({progress + hint + 1, begin + limit_ms, now + std::clamp<int64_t>(hint / 10, 20, 1000)});
    struct pollfd p = {pidfd, POLLIN, 0};
    (void)plat_retry_eintr(
        [&] { return plat_calls().poll(&p, pidfd >= 0 ? 1 : 0, static_cast<int>(std::max<int64_t>(1, wake - now))); });
  }
  if (pidfd >= 0) plat_calls().close(pidfd);
  return ok;
}

bool plat_svc_platform_setting(std::string_view name) {
  for (const char* exact :
       {"VORN_PLATFORM_ROOT", "VORN_OBJECT_GROUP", "VORN_ADMIN_GROUP", "VORN_ANSI_CODE_PAGE", "SYSTEMID"})
    if (name == exact) return true;
  return name.starts_with("VORN_WINDOWS_") || name.starts_with("VORN_DRIVE_");
}

}  // namespace plat
}  // namespace vorn
