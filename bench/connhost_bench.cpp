// Connections per second of the connection service against socat's fork
// mode, and the cost of its login. One connection: connect to 127.0.0.1,
// the session program starts and says so, one line is sent and echoed back,
// the connection closes.
//
//   BM_ConnhostConnection  connhost (under the service manager, no login:
//                          AuthChild 1) starting the stand-in session program
//   BM_SocatConnection     socat TCP-LISTEN:port,fork EXEC:"the same program"
//   BM_ConnhostLogin       connhost with the telnet-style login first: the
//                          login line and the password checked through PAM
//                          (pam_wrapper with pam_matrix, the account from
//                          nss_wrapper as the service's own account, which
//                          runs its session without a PAM session)
//   BM_ConnhostUserLogin   the path a user takes: the login as another
//                          account (uid 4242, from nss_wrapper), its
//                          password and account checked through PAM, the
//                          PAM session opened (pam_matrix, Debian's
//                          pam_limits with a limits file of its own and
//                          pam_umask) in the connection's keeper, the
//                          session started with the account's groups, group
//                          and user set and checked, and the PAM session
//                          closed after the session ended
//   BM_SocatUserConnection socat TCP-LISTEN:port,fork EXEC:"the same
//                          program",su=the same account: the program runs
//                          as the account's user, without a login, a
//                          password, account checks or a PAM session
//   BM_SocatUserLogin      socat TCP-LISTEN:port,fork EXEC:"su -s the same
//                          program the account",stderr: Debian's su asks
//                          for the password (its prompt on the connection)
//                          and runs the same PAM stack (a stack file "su"
//                          with the same modules, the same account and
//                          password), its PAM session held open by su while
//                          the program runs as the account
//   ...Concurrent/N        the same with N clients at once (4 and 16), each
//                          opening its next connection when its last one
//                          ended, the same number of connections in all
//
// PAM reads its stack from the run's own folder on both sides: the PAM
// library's own, with a small preload that hands pam_start the folder
// (tools/connhost/tests/pam_confdir), and no lock between processes. With
// VORN_CONNHOST_BENCH_PAM=wrapper the service runs under pam_wrapper with the
// tests' machine-wide lock around pam_start (pam_serial) instead, and with
// "wrapper-unlocked" under pam_wrapper alone, to compare.
//
// Both sides start one process per connection and hand it the connection;
// socat copies the bytes through a socket pair of its own, connhost gives the
// session the connection itself. The login's client answers the dialogue's
// echo requests as a telnet client does. A smoke run (VORN_BENCH_SMOKE)
// makes a few connections only.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_ratio.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_sys.h"
#include "platform/fs/plat_socket.h"
#include "platform/kobj/plat_wait.h"
#include "platform/logon/plat_account.h"
#include "platform/net/plat_listen.h"
#include "platform/proc/plat_process.h"
#include "platform/registry/plat_registry.h"
#include "platform/svc/plat_svc.h"

namespace {

namespace fs = std::filesystem;
using namespace vorn;

constexpr char kProviderKey[] = "SOFTWARE\\Wendmoor\\HostConsole\\Servers\\Bench";
constexpr char kPamMatrix[] = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
constexpr char kPamModules[] = "/usr/lib/x86_64-linux-gnu/security/";
constexpr char kPamWrapper[] = "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so";
constexpr char kNssWrapper[] = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";
// The other account of the user's path.
constexpr char kUserName[] = "benchuser";
constexpr char kUserPassword[] = "bench-user-pw";
constexpr uint32_t kUserId = 4242;

bool smoke_run() { return std::getenv("VORN_BENCH_SMOKE") != nullptr; }

uint16_t free_port() {
  plat::PlatHandle h;
  if (!plat::plat_sock_listen("127.0.0.1", 0, 1, h)) return 0;
  const uint16_t port = plat::plat_sock_local_port(h);
  (void)plat::plat_handle_close(h);
  return port;
}

void write_text(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool set_key(const std::string& path, const std::vector<std::pair<std::string, std::string>>& texts,
             const std::vector<std::pair<std::string, uint32_t>>& numbers) {
  HKEY key = nullptr;
  if (plat::plat_reg_create_key_ex(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return false;
  for (const auto& [name, text] : texts)
    (void)plat::plat_reg_set_value_ex(key, name.c_str(), 0, REG_SZ, text.c_str(),
                                      static_cast<uint32_t>(text.size() + 1));
  for (const auto& [name, value] : numbers) (void)plat::plat_reg_set_value_ex(key, name.c_str(), 0, REG_DWORD, &value, 4);
  plat::plat_reg_close_key(key);
  return true;
}

// Links a program into the run's root /bin; its root path.
std::string in_root(const std::string& name, const std::string& target) {
  const fs::path link = bench::native_path("/bin/" + name);
  std::error_code ec;
  fs::create_directories(link.parent_path(), ec);
  if (!fs::exists(link)) fs::create_symlink(target, link, ec);
  return "/bin/" + name;
}

// Sets a variable for the life of the object (restored after).
struct Env {
  std::string name;
  std::string old;
  bool had;
  Env(const char* n, const std::string& v) : name(n) {
    const char* o = std::getenv(n);
    had = o != nullptr;
    if (had) old = o;
    ::setenv(n, v.c_str(), 1);
  }
  ~Env() {
    if (had) {
      ::setenv(name.c_str(), old.c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
};

// The accounts (the service's own as "bench", and the other account) from
// nss_wrapper, their passwords checked by pam_matrix, and the PAM stack:
// pam_matrix for every stage, and in the session pam_limits (a limits file
// of its own) and pam_umask, as Debian's login stacks hold them. Their
// folder in the run's root.
std::string accounts_folder() {
  const std::string dir = bench::native_path("/accounts");
  // Written once: a process of an earlier benchmark that still ends may be
  // reading them.
  static bool written = false;
  if (written) return dir;
  written = true;
  fs::create_directories(dir + "/pam.d");
  const uint32_t uid = plat::plat_current_user_id(), gid = plat::plat_current_group_id();
  write_text(dir + "/passwd", "bench:x:" + std::to_string(uid) + ":" + std::to_string(gid) + ":Bench:/:/bin/sh\n" +
                                  kUserName + ":x:" + std::to_string(kUserId) + ":" + std::to_string(kUserId) +
                                  ":Bench user,umask=0027:/:/bin/sh\n");
  write_text(dir + "/group", "bench:x:" + std::to_string(gid) + ":\n" + kUserName + ":x:" + std::to_string(kUserId) +
                                 ":\n");
  // pam_matrix reads an account's first line only: su's in a file of its own.
  write_text(dir + "/passdb", std::string("bench:bench-pw:connhost\n") + kUserName + ":" + kUserPassword +
                                  ":connhost\n");
  write_text(dir + "/passdb.su", std::string(kUserName) + ":" + kUserPassword + ":su\n");
  write_text(dir + "/limits.conf", std::string(kUserName) + " soft nofile 512\n" + kUserName + " hard nofile 1024\n");
  for (const char* service : {"connhost", "su"}) {
    const std::string passdb = dir + (std::string(service) == "su" ? "/passdb.su" : "/passdb");
    std::string pam;
    for (const char* stage : {"auth", "account", "password", "session"})
      pam += std::string(stage) + " required " + kPamMatrix + " passdb=" + passdb + "\n";
    pam += std::string("session required ") + kPamModules + "pam_limits.so conf=" + dir + "/limits.conf\n";
    pam += std::string("session optional ") + kPamModules + "pam_umask.so umask=0022\n";
    write_text(dir + "/pam.d/" + service, pam);
  }
  return dir;
}

// What PAM runs under (see the header comment): "confdir" (the default),
// "wrapper" or "wrapper-unlocked".
std::string pam_world() {
  const char* world = std::getenv("VORN_CONNHOST_BENCH_PAM");
  return world != nullptr && *world != '\0' ? world : "confdir";
}

// The preloads of a process that runs PAM, nss_wrapper's accounts last.
std::string pam_preload() {
  const std::string world = pam_world();
  if (world == "wrapper") return std::string(VORN_PAM_SERIAL) + " " + kPamWrapper + " " + kNssWrapper;
  if (world == "wrapper-unlocked") return std::string(kPamWrapper) + " " + kNssWrapper;
  return std::string(VORN_PAM_CONFDIR) + " " + kNssWrapper;
}

// The sanitizer's options for a process with preloads ahead of its runtime
// (a sanitized build's programs otherwise refuse to start).
std::string asan_options_with_preload() {
  const char* asan = std::getenv("ASAN_OPTIONS");
  return std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
}

// The same for a program socat runs as another account: the leak check at
// its end stops the process's threads through a tracer that an account
// change leaves without the right to do so (it crashes and the program
// never ends).
std::string asan_options_as_other_account() { return asan_options_with_preload() + ":detect_leaks=0"; }

// A connection service on a free port, running while the object lives. Each
// object installs a service of its own name (name and a number): a service
// just deleted stays marked for deletion until its process has ended.
class Service {
 public:
  Service(const std::string& base, bool login) : name_(base + std::to_string(next_number()++)), port_(free_port()) {
    const std::string& name = name_;
    const std::string standin = in_root("vorn_standin", VORN_STANDIN_EXE);
    const std::string connhost = in_root("connhost", VORN_CONNHOST_EXE);
    set_key(kProviderKey, {{"Path", standin}}, {{"AuthChild", login ? 0u : 1u}});
    const std::string dir = accounts_folder();
    Env vars[] = {{"VORN_SERVICE_PASSENV",
                   "LD_PRELOAD PAM_WRAPPER PAM_WRAPPER_SERVICE_DIR NSS_WRAPPER_PASSWD NSS_WRAPPER_GROUP "
                   "PAM_WRAPPER_DISABLE_DEEPBIND NSS_WRAPPER_DISABLE_DEEPBIND UID_WRAPPER_DISABLE_DEEPBIND "
                   "ASAN_OPTIONS"},
                  {"LD_PRELOAD", pam_preload()},
                  {"PAM_WRAPPER", "1"},
                  {"PAM_WRAPPER_SERVICE_DIR", dir + "/pam.d"},
                  {"NSS_WRAPPER_PASSWD", dir + "/passwd"},
                  {"NSS_WRAPPER_GROUP", dir + "/group"},
                  {"PAM_WRAPPER_DISABLE_DEEPBIND", "1"},
                  {"NSS_WRAPPER_DISABLE_DEEPBIND", "1"},
                  {"UID_WRAPPER_DISABLE_DEEPBIND", "1"},
                  {"ASAN_OPTIONS", asan_options_with_preload()}};
    scm_ = plat::plat_svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    svc_ = scm_ == nullptr ? nullptr
                           : plat::plat_svc_create(scm_, name.c_str(), nullptr, SERVICE_ALL_ACCESS,
                                                   SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                                                   SERVICE_ERROR_NORMAL, connhost.c_str(), nullptr, nullptr, nullptr,
                                                   nullptr, nullptr);
    if (svc_ == nullptr) return;
    set_key("System\\CurrentControlSet\\Services\\" + name + "\\Parameters",
            {{"Path", std::string("HKEY_LOCAL_MACHINE\\") + kProviderKey}, {"Command", "-n"}},
            // Every client comes from 127.0.0.1: one source may hold every
            // dialogue.
            {{"Port", port_}, {"BindLocal", 1}, {"LoginDialoguesPerSource", 64}});
    SERVICE_STATUS_PROCESS s{};
    ok_ = plat::plat_svc_start(svc_, 0, nullptr) && plat::plat_svc_wait_status(svc_, SERVICE_START_PENDING, 30000, &s) &&
          s.dwCurrentState == SERVICE_RUNNING;
  }
  ~Service() {
    if (svc_ != nullptr) {
      SERVICE_STATUS st{};
      (void)plat::plat_svc_control(svc_, SERVICE_CONTROL_STOP, &st);
      (void)plat::plat_svc_wait_status(svc_, SERVICE_STOP_PENDING, 30000, nullptr);
      (void)plat::plat_svc_delete(svc_);
      plat::plat_svc_close_handle(svc_);
    }
    if (scm_ != nullptr) plat::plat_svc_close_handle(scm_);
  }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }

 private:
  static int& next_number() {
    static int n = 0;
    return n;
  }
  std::string name_;
  uint16_t port_;
  SC_HANDLE scm_ = nullptr;
  SC_HANDLE svc_ = nullptr;
  bool ok_ = false;
};

bool send_text(const plat::PlatHandle& h, const std::string& text) {
  size_t put = 0;
  return plat::plat_sock_send(h, text.data(), text.size(), put);
}

// How long a client waits for the next bytes before it gives the connection
// up as failed.
constexpr long kReadLimitMs = 30000;

// Reads from h until text has come, answering the dialogue's echo requests
// (IAC WILL/WONT ECHO) as a telnet client does; false at the end of the
// input, or when nothing came for kReadLimitMs.
bool read_until(const plat::PlatHandle& h, std::string& got, const char* text) {
  char buf[1024];
  while (got.find(text) == std::string::npos) {
    size_t n = 0;
    bool ready = false;
    if (plat::plat_sock_select_read(&h, 1, kReadLimitMs, &ready) != 1 || !plat::plat_sock_recv(h, buf, sizeof buf, n) ||
        n == 0)
      return false;
    for (size_t i = 0; i + 2 < n; ++i) {
      if (static_cast<uint8_t>(buf[i]) != 255 || buf[i + 2] != 1) continue;
      const uint8_t verb = static_cast<uint8_t>(buf[i + 1]);
      if (verb == 251 || verb == 252) (void)send_text(h, std::string{'\xFF', static_cast<char>(verb == 251 ? 253 : 254), '\x01'});
    }
    got.append(buf, n);
  }
  return true;
}

// What a connection's client answers before the session: the login line
// (none for su) and the password, each after its prompt; none without a
// password.
struct Login {
  const char* user = nullptr;
  const char* password = nullptr;
  const char* line_end = "\r\n";  // a telnet client's; su's reader wants "\n"
};

// One connection (see the header comment), with the login first when it has
// a password; what the connection said (control bytes as \xNN) when it fails.
bool one_connection(uint16_t port, const Login& login, std::string* said) {
  plat::PlatHandle h;
  for (int attempt = 0; !plat::plat_sock_connect("127.0.0.1", port, h); ++attempt) {
    if (attempt == 50) return false;
    plat::plat_sleep_ms(20);  // socat's listener may not be up yet
  }
  // An interactive client: its short lines go out as they are written.
  (void)plat::plat_sock_set_nodelay(h, true);
  std::string got;
  bool ok = true;
  if (login.user != nullptr) ok = read_until(h, got, "Login:") && send_text(h, login.user + std::string(login.line_end));
  if (login.password != nullptr)
    ok = ok && read_until(h, got, "Password:") && send_text(h, login.password + std::string(login.line_end));
  ok = ok && read_until(h, got, "STANDIN pid=") && read_until(h, got, "\r\n") && send_text(h, "ping\n") &&
       read_until(h, got, "ping\r\n");
  (void)plat::plat_handle_close(h);
  if (!ok)
    for (char c : got) {
      char shown[8];
      std::snprintf(shown, sizeof shown, c >= 32 && c < 127 ? "%c" : "\\x%02X", static_cast<uint8_t>(c));
      *said += shown;
    }
  return ok;
}

int64_t connections() { return smoke_run() ? 3 : 300; }

// connections() connections per iteration from `clients` clients at once,
// each opening its next connection when its last one has ended.
void run_connections(benchmark::State& state, uint16_t port, const Login& login = {}, int64_t clients = 1) {
  const int64_t total = smoke_run() ? std::max<int64_t>(connections(), clients) : connections();
  for (auto _ : state) {
    std::atomic<int64_t> next{0};
    std::atomic<bool> failed{false};
    std::string first_said;
    std::mutex said_guard;
    auto client = [&] {
      while (!failed.load() && next.fetch_add(1) < total) {
        std::string said;
        if (one_connection(port, login, &said)) continue;
        const std::lock_guard<std::mutex> hold(said_guard);
        if (!failed.exchange(true)) first_said = said;
      }
    };
    std::vector<std::thread> others;
    for (int64_t i = 1; i < clients; ++i) others.emplace_back(client);
    client();
    for (auto& t : others) t.join();
    if (failed.load()) {
      state.SkipWithError(("a connection failed after \"" + first_said + "\"").c_str());
      return;
    }
  }
  state.SetItemsProcessed(state.iterations() * total);
}

void BM_ConnhostConnection(benchmark::State& state) {
  Service svc("BenchPlain", false);
  if (!svc.ok()) {
    state.SkipWithError("the service did not start");
    return;
  }
  run_connections(state, svc.port());
}

void BM_ConnhostLogin(benchmark::State& state) {
  Service svc("BenchLogin", true);
  if (!svc.ok()) {
    state.SkipWithError("the service did not start");
    return;
  }
  run_connections(state, svc.port(), {"bench", "bench-pw"});
}

void user_logins(benchmark::State& state, int64_t clients) {
  if (plat::plat_current_user_id() != 0) {
    state.SkipWithError("a session as another user needs root");
    return;
  }
  Service svc("BenchUserLogin", true);
  if (!svc.ok()) {
    state.SkipWithError("the service did not start");
    return;
  }
  run_connections(state, svc.port(), {kUserName, kUserPassword}, clients);
}

void BM_ConnhostUserLogin(benchmark::State& state) { user_logins(state, 1); }
void BM_ConnhostUserLoginConcurrent(benchmark::State& state) { user_logins(state, state.range(0)); }

// socat's fork mode on a free port with the stand-in as its program (address
// options after it), running while the benchmark does. The program is the
// stand-in unless `program` names another command line. Its listening
// socket's backlog is raised from socat's 5, which 16 clients at once
// overflow.
void socat_connections(benchmark::State& state, const std::string& exec_options, const std::vector<std::string>& env,
                       int64_t clients = 1, const Login& login = {},
                       const std::string& program = std::string(VORN_STANDIN_EXE) + " -n") {
  const uint16_t port = free_port();
  const std::vector<std::string> argv = {
      "socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1,reuseaddr,backlog=128,fork",
      "EXEC:" + program + exec_options};
  // The given variables replace the inherited ones of their names (a
  // program reads the first of two).
  std::vector<std::string> full = plat::plat_process_environment();
  std::erase_if(full, [&](const std::string& inherited) {
    return std::any_of(env.begin(), env.end(), [&](const std::string& given) {
      return inherited.compare(0, given.find('=') + 1, given, 0, given.find('=') + 1) == 0;
    });
  });
  full.insert(full.end(), env.begin(), env.end());
  plat::PlatSpawnOptions options;
  options.env = &full;
  uint32_t pid = 0;
  plat::PlatObjectHandle socat = plat::plat_process_spawn("socat", argv, &options, &pid);
  if (socat == nullptr) {
    state.SkipWithError("socat did not start");
    return;
  }
  run_connections(state, port, login, clients);
  (void)plat::plat_process_terminate(socat, 0);
  (void)plat::plat_wait(socat, 10000);
  plat::plat_close_handle(socat);
}

void BM_SocatConnection(benchmark::State& state) { socat_connections(state, "", {}); }

void socat_user_connections(benchmark::State& state, int64_t clients) {
  if (plat::plat_current_user_id() != 0) {
    state.SkipWithError("a program as another user needs root");
    return;
  }
  // socat finds the account through the same nss_wrapper files.
  const std::string dir = accounts_folder();
  socat_connections(state, std::string(",su=") + kUserName,
                    {std::string("LD_PRELOAD=") + kNssWrapper, "NSS_WRAPPER_PASSWD=" + dir + "/passwd",
                     "NSS_WRAPPER_GROUP=" + dir + "/group", "NSS_WRAPPER_DISABLE_DEEPBIND=1",
                     "ASAN_OPTIONS=" + asan_options_as_other_account()},
                    clients);
}

void BM_SocatUserConnection(benchmark::State& state) { socat_user_connections(state, 1); }
void BM_SocatUserConnectionConcurrent(benchmark::State& state) { socat_user_connections(state, state.range(0)); }

// socat's fork mode starting Debian's su for each connection: su asks for the
// account's password on the connection and runs the PAM stack "su" (the
// same modules as the service's), then the stand-in as the account.
void socat_user_logins(benchmark::State& state, int64_t clients) {
  if (plat::plat_current_user_id() != 0) {
    state.SkipWithError("a program as another user needs root");
    return;
  }
  const std::string dir = accounts_folder();
  socat_connections(state, ",stderr",
                    {"LD_PRELOAD=" + pam_preload(), "PAM_WRAPPER=1", "PAM_WRAPPER_SERVICE_DIR=" + dir + "/pam.d",
                     "NSS_WRAPPER_PASSWD=" + dir + "/passwd", "NSS_WRAPPER_GROUP=" + dir + "/group",
                     "PAM_WRAPPER_DISABLE_DEEPBIND=1", "NSS_WRAPPER_DISABLE_DEEPBIND=1",
                     "ASAN_OPTIONS=" + asan_options_as_other_account()},
                    clients, {nullptr, kUserPassword, "\n"},
                    std::string("/usr/bin/su -s ") + VORN_STANDIN_EXE + " " + kUserName + " -- -n");
}

void BM_SocatUserLogin(benchmark::State& state) { socat_user_logins(state, 1); }
void BM_SocatUserLoginConcurrent(benchmark::State& state) { socat_user_logins(state, state.range(0)); }

#define VORN_CONNHOST_BENCH(fn)                 \
  BENCHMARK(fn)                                 \
      ->Unit(benchmark::kMillisecond)           \
      ->UseRealTime()                           \
      ->Iterations(1)                           \
      ->Repetitions(smoke_run() ? 1 : 3)
VORN_CONNHOST_BENCH(BM_ConnhostConnection);
VORN_CONNHOST_BENCH(BM_SocatConnection);
VORN_CONNHOST_BENCH(BM_ConnhostLogin);
VORN_CONNHOST_BENCH(BM_ConnhostUserLogin);
VORN_CONNHOST_BENCH(BM_SocatUserConnection);
VORN_CONNHOST_BENCH(BM_SocatUserLogin);
// Clients at once.
VORN_CONNHOST_BENCH(BM_ConnhostUserLoginConcurrent)->Arg(4)->Arg(16);
VORN_CONNHOST_BENCH(BM_SocatUserLoginConcurrent)->Arg(4)->Arg(16);
VORN_CONNHOST_BENCH(BM_SocatUserConnectionConcurrent)->Arg(4)->Arg(16);

const bool kGuaranteeStated = [] {
  benchmark::AddCustomContext("guarantee",
                              "each connection: connect, a new session process, its start line, one line echoed, "
                              "close; both sides on 127.0.0.1 with the same session program (vorn_standin -n); "
                              "300 connections per iteration, one after another or from N clients at once "
                              "(Concurrent/N)");
  return true;
}();

}  // namespace

VORN_BENCH_RATIO_MAIN({"BM_ConnhostConnection", "BM_SocatConnection"}, {"BM_ConnhostLogin", "BM_ConnhostConnection"},
                      {"BM_ConnhostUserLogin", "BM_SocatUserConnection",
                       "a session as another account: ours with the login dialogue, password and account checked "
                       "by PAM, a PAM session opened and closed, groups, group and user set and checked; socat "
                       "with su= only"},
                      {"BM_ConnhostUserLogin", "BM_SocatUserLogin",
                       "a session as another account, the same PAM stack on both sides: ours with the login "
                       "dialogue; socat starting su, which asks for the password"},
                      {"BM_ConnhostUserLoginConcurrent", "BM_SocatUserLoginConcurrent",
                       "the same from N clients at once"},
                      {"BM_ConnhostUserLoginConcurrent", "BM_SocatUserConnectionConcurrent",
                       "N clients at once: ours with the login and PAM; socat with su= only"})
