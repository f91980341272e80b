// The login tests' fixture: accounts from nss_wrapper and a PAM stack under
// pam_wrapper (pam_matrix, the test module of pam_test/ and Debian's own
// modules), a service with a port started by the service manager with them,
// Debian's telnet client driven by pexpect, a plain client of the dialogue
// for connections by the hundred, and what a service process holds
// (descriptors, threads, limits, mask).
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"
#include "platform/fs/plat_file.h"
#include "platform/fs/plat_socket.h"
#include "platform/logon/plat_account.h"
#include "platform/proc/plat_process.h"
#include "platform/svc/plat_svc.h"
#include "testsupport/socket_pair.h"
#include "testsupport/testsupport.h"
#include "tools/connhost/tests/connhost_root.h"

namespace vorn::test {

using namespace std::chrono_literals;

inline constexpr uint32_t kUserId = 4242;
inline constexpr uint32_t kDaveId = 4246;
inline constexpr char kPamMatrix[] = "/usr/lib/x86_64-linux-gnu/pam_wrapper/pam_matrix.so";
inline constexpr char kPamWrapper[] = "/usr/lib/x86_64-linux-gnu/libpam_wrapper.so";
inline constexpr char kNssWrapper[] = "/usr/lib/x86_64-linux-gnu/libnss_wrapper.so";
inline constexpr char kPamModules[] = "/usr/lib/x86_64-linux-gnu/security/";

inline void write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The test's accounts and PAM configuration, in a folder of their own:
//   tester (4242, groups 4242 and 4243, password "secret")
//   bob    (4244, password "oldpw", expired until changed)
//   carol  (4245, disabled)
//   dave   (4246, password "davepw")
// and the variables that give them to the service (its LD_PRELOAD only while
// the service starts, so that no other program of the test loads them). The
// sanitizers' runtime and the wrappers' deep binding do not mix: the
// wrappers are told not to bind deeply. The PAM stack: pam_matrix for
// passwords, the test module for account states and (with "state=") the
// session's record and items; more lines with write_stack.
class PamAccounts {
 public:
  PamAccounts() {
    std::filesystem::permissions(dir_.path(), std::filesystem::perms(0755));
    std::filesystem::create_directories(dir_.file("pam.d"));
    std::filesystem::create_directories(dir_.file("state"));
    std::filesystem::create_directories(home());
    std::filesystem::permissions(dir_.file("home"), std::filesystem::perms(0755));
    write_text(dir_.file("passdb"),
               "tester:secret:connhost\nbob:oldpw:connhost\ncarol:pw:connhost\ndave:davepw:connhost\n");
    write_stack();
    write_text(dir_.file("passwd"), "tester:x:4242:4242:Tester,umask=0027:" + home() + ":/bin/sh\n" +
                                        "bob:x:4244:4244:Bob:" + home() + ":/bin/sh\n" +
                                        "carol:x:4245:4245:Carol:" + home() + ":/bin/sh\n" +
                                        "dave:x:4246:4246:Dave,umask=0077:" + home() + ":/bin/sh\n");
    write_text(dir_.file("group"),
               "tester:x:4242:\nextra:x:4243:tester\nbob:x:4244:\ncarol:x:4245:\ndave:x:4246:\n");
  }
  // The service's PAM configuration: the base stack with auth_more,
  // session_more and account_more (whole lines) after its own lines of
  // those stages.
  void write_stack(const std::string& auth_more = "", const std::string& session_more = "",
                   const std::string& account_more = "") const {
    const std::string matrix = std::string(kPamMatrix) + " passdb=" + dir_.file("passdb") + "\n";
    const std::string mine = std::string(VORN_PAM_TEST_MODULE) + " disabled=carol expired=bob state=" + state() + "\n";
    write_text(dir_.file("pam.d/connhost"),
               "auth required " + matrix + "auth optional " + mine + auth_more + "account required " + matrix +
                   "account required " + mine + account_more + "password required " + matrix + "password optional " +
                   mine + "session required " + matrix + "session required " + mine + session_more);
  }
  std::string home() const { return dir_.file("home/tester"); }
  std::string state() const { return dir_.file("state"); }
  // The lines the test module wrote for user's sessions.
  std::vector<std::string> session_record(const std::string& user) const {
    std::vector<std::string> lines;
    std::istringstream in(read_file(state() + "/" + user + ".sessions"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // The names the service manager passes to the service.
  static std::string pass_names() {
    return "LD_PRELOAD PAM_WRAPPER PAM_WRAPPER_SERVICE_DIR PAM_WRAPPER_DISABLE_DEEPBIND NSS_WRAPPER_PASSWD "
           "NSS_WRAPPER_GROUP NSS_WRAPPER_DISABLE_DEEPBIND UID_WRAPPER_DISABLE_DEEPBIND NTLM_USER_FILE "
           "VORN_PAM_TEST_GATE VORN_PAM_TEST_LEDGER";
  }
  // The file whose exclusive lock holds the service's processes at their
  // next pam_start (see pam_serial/pam_serial.cpp).
  std::string gate() const { return dir_.file("pam-gate"); }
  // Every PAM transaction the service's processes began and ended.
  std::string ledger() const { return dir_.file("pam-ledger"); }

  // The transactions a process began that it has not ended ("<pid> <handle>",
  // one for each), of the processes not in spared.
  std::vector<std::string> unended_transactions(const std::vector<uint32_t>& spared) const {
    std::map<std::string, int> open;
    std::istringstream in(read_file(ledger()));
    for (std::string pid, what, handle; in >> pid >> what >> handle;) {
      if (std::find(spared.begin(), spared.end(), static_cast<uint32_t>(std::stoul(pid))) != spared.end()) continue;
      const std::string key = pid + " " + handle;
      if (what == "begun") ++open[key];
      if (what == "ended" && open[key] > 0) --open[key];
    }
    std::vector<std::string> out;
    for (const auto& [key, n] : open)
      for (int i = 0; i < n; ++i) out.push_back(key);
    return out;
  }
  // pam_wrapper's copies of this PAM configuration (its folders /tmp/pam.X
  // whose copy of the stack names this test's files): "<folder> <the pid
  // its pid file names>" each.
  std::vector<std::string> wrapper_copies() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/tmp", ec); !ec && it != std::filesystem::directory_iterator();
         it.increment(ec)) {
      const std::string folder = it->path().string();
      if (it->path().filename().string().size() != 5 || it->path().filename().string().rfind("pam.", 0) != 0) continue;
      if (read_file(folder + "/connhost").find(dir_.file("passdb")) == std::string::npos) continue;
      out.push_back(folder + " " + read_file(folder + "/pid"));
    }
    return out;
  }
  // Removes the copies that belonged to the processes of pids (killed, they
  // could not).
  void remove_wrapper_copies_of(const std::vector<uint32_t>& pids) const {
    for (const std::string& copy : wrapper_copies()) {
      const std::string pid = copy.substr(copy.find(' ') + 1);
      for (uint32_t p : pids)
        if (pid == std::to_string(p)) std::filesystem::remove_all(copy.substr(0, copy.find(' ')));
    }
  }
  // Sets the wrappers' variables in this process while the service starts.
  std::vector<std::unique_ptr<EnvVar>> for_start() const {
    std::vector<std::unique_ptr<EnvVar>> vars;
    // (The serializer ahead of pam_wrapper: see pam_serial/pam_serial.cpp.)
    const std::string preload = std::string(VORN_PAM_SERIAL) + " " + kPamWrapper + " " + kNssWrapper;
    const char* asan = std::getenv("ASAN_OPTIONS");
    const std::string asan_options = std::string(asan != nullptr ? asan : "") + ":verify_asan_link_order=0";
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"LD_PRELOAD", preload},
                                                          {"PAM_WRAPPER", "1"},
                                                          {"PAM_WRAPPER_SERVICE_DIR", dir_.file("pam.d")},
                                                          {"PAM_WRAPPER_DISABLE_DEEPBIND", "1"},
                                                          // (what Debian's pam_wrapper 1.1.4 reads instead)
                                                          {"UID_WRAPPER_DISABLE_DEEPBIND", "1"},
                                                          {"NSS_WRAPPER_PASSWD", dir_.file("passwd")},
                                                          {"NSS_WRAPPER_GROUP", dir_.file("group")},
                                                          {"NSS_WRAPPER_DISABLE_DEEPBIND", "1"},
                                                          {"VORN_PAM_TEST_GATE", gate()},
                                                          {"VORN_PAM_TEST_LEDGER", ledger()},
                                                          {"ASAN_OPTIONS", asan_options}})
      vars.push_back(std::make_unique<EnvVar>(name.c_str(), value.c_str()));
    return vars;
  }
  std::string file(const std::string& name) const { return dir_.file(name); }

 private:
  TempDir dir_;
};

// A service on a free loopback port, started by the service manager, its
// session program (the stand-in unless program says otherwise) run with
// command; with accounts (may be null), started with their variables; more
// numbers and texts of its Parameters key (the login settings) as given.
// Stopped when the object ends.
struct PortService {
  PortService(const ConnhostRoot& root, const PamAccounts* accounts, const std::string& name,
              const std::string& command, uint32_t auth_child = 0,
              const std::vector<std::pair<std::string, uint32_t>>& numbers = {},
              const std::vector<std::pair<std::string, std::string>>& texts = {},
              const std::string& program = "/bin/vorn_standin")
      : port(free_port()), scm(plat::plat_svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
    set_values(kProviderKey, {{"Path", program}, {"ServiceName", "Stand-in"}}, {{"AuthChild", auth_child}});
    auto vars = accounts != nullptr ? accounts->for_start() : std::vector<std::unique_ptr<EnvVar>>{};
    svc = install_and_start(scm, name, root, [&](const std::string& key) {
      std::vector<std::pair<std::string, uint32_t>> n = {{"Port", port}, {"BindLocal", 1}};
      n.insert(n.end(), numbers.begin(), numbers.end());
      std::vector<std::pair<std::string, std::string>> t = {{"Path", kProviderPath}, {"Command", command}};
      t.insert(t.end(), texts.begin(), texts.end());
      set_values(key, t, n);
    });
    vars.clear();
    if (svc != nullptr) status = wait_leaving(svc, SERVICE_START_PENDING, 30000);
    // Why a service did not start is in its events: the test's assertion
    // on its state cannot say it.
    if (svc != nullptr && status.dwCurrentState != SERVICE_RUNNING) {
      std::string why;
      for (const std::string& t : event_texts(name)) why += t;
      ADD_FAILURE() << "service " << name << " on port " << port << " is in state " << status.dwCurrentState
                    << " after its start; its events: " << why;
    }
  }
  ~PortService() { stop(); }
  // Stops the service and waits until it has stopped.
  void stop() {
    if (svc != nullptr) {
      SERVICE_STATUS st{};
      (void)plat::plat_svc_control(svc, SERVICE_CONTROL_STOP, &st);
      (void)plat::plat_svc_wait_status(svc, SERVICE_STOP_PENDING, 30000, nullptr);
      plat::plat_svc_close_handle(svc);
      svc = nullptr;
    }
    if (scm != nullptr) plat::plat_svc_close_handle(scm);
    scm = nullptr;
  }
  uint32_t pid() const { return status.dwProcessId; }
  uint16_t port;
  SC_HANDLE scm;
  SC_HANDLE svc = nullptr;
  SERVICE_STATUS_PROCESS status{};
};

// Runs the telnet client with steps (see telnet_client.py), connecting from
// the local address source ("": as the system chooses).
inline ProgramRun telnet(const PamAccounts& accounts, uint16_t port, const std::vector<std::string>& steps,
                         const std::string& source = "") {
  std::vector<std::string> args = {VORN_TELNET_CLIENT};
  if (!source.empty()) args.push_back("--bind=" + source);
  args.push_back(std::to_string(port));
  args.insert(args.end(), steps.begin(), steps.end());
  return run_program("/usr/bin/python3", args, {}, accounts.file(""), 90000);
}

// The values of the report lines "<key> ..." in text, in order.
inline std::vector<std::string> report(const std::string& shown, const std::string& key) {
  std::vector<std::string> out;
  // The session's first line follows the password prompt on its line.
  std::string text = shown;
  for (size_t at = 0; (at = text.find("Password:", at)) != std::string::npos; at += 10) text.insert(at + 9, "\n");
  size_t at = 0;
  while ((at = text.find(key + " ", at)) != std::string::npos) {
    if (at == 0 || text[at - 1] == '\n') {
      const size_t end = text.find_first_of("\r\n", at);
      out.push_back(text.substr(at + key.size() + 1, end - at - key.size() - 1));
    }
    at += key.size();
  }
  return out;
}

// The service's event texts, for a failure's message.
inline std::string events_of(const std::string& source) {
  std::string all;
  for (const std::string& t : event_texts(source)) all += t;
  return all;
}

// How many of the service's event texts hold fragment.
inline size_t events_with(const std::string& source, const std::string& fragment) {
  size_t n = 0;
  for (const std::string& t : event_texts(source))
    if (t.find(fragment) != std::string::npos) ++n;
  return n;
}

inline bool no_session_left(uint32_t service_pid) {
  return wait_until([&] { return sessions_of(service_pid).empty(); }, 20s, 20ms);
}

// The entries of a folder of /proc/<pid> (its descriptors, its threads).
inline size_t proc_entries(uint32_t pid, const char* folder) {
  size_t n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/" + folder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}
inline size_t open_fd_count(uint32_t pid) { return proc_entries(pid, "fd"); }
// What each of the process's descriptors names, a line each ("5 -> socket:[123]"),
// in the order of their numbers: what a message shows when a count is off.
inline std::string open_fd_targets(uint32_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  std::map<int, std::string> targets;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    std::error_code link_ec;
    const std::filesystem::path target = std::filesystem::read_symlink(it->path(), link_ec);
    targets[std::atoi(it->path().filename().c_str())] = link_ec ? "?" : target.string();
  }
  std::string text;
  for (const auto& [fd, target] : targets) text += std::to_string(fd) + " -> " + target + "\n";
  return text;
}
inline size_t thread_count(uint32_t pid) { return proc_entries(pid, "task"); }

// The words after label on the line of /proc/<pid>/<file> that begins with
// it ("Umask:" of status, "Max open files" of limits).
inline std::string proc_line(uint32_t pid, const char* file, const std::string& label) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/" + file));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(label, 0) != 0) continue;
    std::istringstream rest(line.substr(label.size()));
    std::string words, w;
    while (rest >> w) words += (words.empty() ? "" : " ") + w;
    return words;
  }
  return {};
}

// What PAM's session modules could change in a process: its mask and its
// limits of descriptors and processes, as the stand-in's ".umask" and
// ".limits" say them.
inline std::string process_umask(uint32_t pid) { return proc_line(pid, "status", "Umask:"); }
inline std::string process_limits(uint32_t pid) {
  auto pair = [&](const char* label) {
    std::istringstream w(proc_line(pid, "limits", label));
    std::string soft, hard;
    w >> soft >> hard;
    return soft + " " + hard;
  };
  return "nofile " + pair("Max open files") + " nproc " + pair("Max processes");
}

// A client of the login dialogue over a plain socket that answers the
// dialogue's echo requests as a telnet client does.
class DialogueClient {
 public:
  DialogueClient() = default;
  DialogueClient(const DialogueClient&) = delete;
  DialogueClient& operator=(const DialogueClient&) = delete;
  ~DialogueClient() { close(); }
  // Connects to the service's loopback port from source ("": as the system
  // chooses, 127.0.0.1).
  bool connect(uint16_t port, const std::string& source = "") {
    return plat::plat_sock_connect_from(source, "127.0.0.1", port, h_);
  }
  // Reads until text has come (within limit_ms); false at the end of the
  // connection or when the time ran out.
  bool expect(const std::string& text, uint32_t limit_ms = 30000) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (seen.find(text, from_) == std::string::npos) {
      if (!read_some(deadline)) return false;
    }
    from_ = seen.find(text, from_) + text.size();
    return true;
  }
  bool send_line(const std::string& line) { return send(line + "\r\n"); }
  bool send_raw(const std::string& bytes) { return send(bytes); }
  // Waits (within limit_ms) for the service to close the connection.
  bool closed(uint32_t limit_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limit_ms);
    while (read_some(deadline)) {
    }
    return ended_;
  }
  void close() {
    if (h_.valid()) (void)plat::plat_handle_close(h_);
    h_ = plat::PlatHandle{};
  }
  std::string seen;     // every byte received
  bool answers = true;  // the service's echo requests are answered as they come

 private:
  bool send(const std::string& bytes) {
    size_t put = 0;
    return h_.valid() && plat::plat_sock_send(h_, bytes.data(), bytes.size(), put) && put == bytes.size();
  }
  // One receive, the echo requests in it answered; false at the end or when
  // the deadline passed.
  bool read_some(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    bool ready = false;
    if (!h_.valid() || left.count() <= 0 || plat::plat_sock_select_read(&h_, 1, left.count(), &ready) != 1) return false;
    char buf[1024];
    size_t got = 0;
    if (!plat::plat_sock_recv(h_, buf, sizeof buf, got) || got == 0) {
      ended_ = true;
      return false;
    }
    const size_t at = seen.size();
    seen.append(buf, got);
    for (size_t i = at >= 2 ? at - 2 : 0; i + 2 < seen.size(); ++i) {
      if (static_cast<uint8_t>(seen[i]) != 255 || seen[i + 2] != 1) continue;
      const uint8_t verb = static_cast<uint8_t>(seen[i + 1]);
      if (answers && (verb == 251 || verb == 252) && i + 2 >= at)
        (void)send(std::string{'\xFF', static_cast<char>(verb == 251 ? 253 : 254), '\x01'});
    }
    return true;
  }
  plat::PlatHandle h_;
  size_t from_ = 0;
  bool ended_ = false;
};

// A whole login over a DialogueClient: the name and password typed, the
// session's start line awaited. False (what was seen in *seen) when any
// step failed.
inline bool log_in(DialogueClient& c, uint16_t port, const std::string& user, const std::string& password,
                   std::string* seen = nullptr) {
  const bool ok = c.connect(port) && c.expect("Login:") && c.send_line(user) && c.expect("Password:") &&
                  c.send_line(password) && c.expect("STANDIN pid=") && c.expect("\r\n");
  if (seen != nullptr) *seen = c.seen;
  return ok;
}

class ConnhostLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (plat::plat_current_user_id() != 0) GTEST_SKIP() << "a session as another user needs root";
    // The users' sessions run the stand-in from the root's /bin.
    std::filesystem::permissions(plat::plat_root(), std::filesystem::perms(0755));
  }
  // Once the service has stopped and its processes have ended: each ended
  // every PAM transaction it began and took its copy of the PAM
  // configuration away with it (pam_wrapper's folder in /tmp: a process
  // that does not end through exit leaves it, and the wrapper then has one
  // name less of its 62 for every process of the machine); those the test
  // killed excepted.
  void TearDown() override {
    std::vector<std::string> unended, copies;
    if (!wait_until(
            [&] {
              unended = accounts_.unended_transactions(killed_);
              copies = accounts_.wrapper_copies();
              for (uint32_t pid : killed_)
                std::erase_if(copies, [&](const std::string& c) { return c.ends_with(" " + std::to_string(pid)); });
              return unended.empty() && copies.empty();
            },
            30s, 20ms)) {
      ADD_FAILURE() << "transactions begun and not ended: " << testing::PrintToString(unended)
                    << "\npam_wrapper's copies left: " << testing::PrintToString(copies);
    }
    accounts_.remove_wrapper_copies_of(killed_);
  }
  // Kills a process of the service (which then cannot end what it began).
  void kill_process(uint32_t pid) {
    killed_.push_back(pid);
    plat::PlatObjectHandle h = plat::plat_process_open(pid);
    ASSERT_NE(h, nullptr) << pid;
    EXPECT_TRUE(plat::plat_process_terminate(h, 9));
    plat::plat_close_handle(h);
  }
  PamAccounts accounts_;
  ConnhostRoot root_{false, PamAccounts::pass_names()};
  std::vector<uint32_t> killed_;
};

// The dialogue pauses after each failure (3 s) and after a broken one (5 s).
class LongConnhostLogin : public ConnhostLogin {};

}  // namespace vorn::test
