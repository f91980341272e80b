// The service control manager: its record layouts, and services installed,
// started, controlled, queried, changed and deleted from processes of a
// platform root, with a small service program of these tests
// (tests/svc_service) as the service.

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_procid.h"
#include "platform/fs/plat_sockfile.h"
#include "platform/logon/tests/other_account.h"
#include "platform/net/plat_accept.h"
#include "platform/proc/plat_process.h"
#include "platform/registry/plat_registry.h"
#include "platform/svc/plat_svc.h"
#include "platform/svc/plat_svc_int.h"
#include "platform/svc/plat_svc_record.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

using namespace std::chrono_literals;

constexpr char kProgram[] = VORN_SVC_TEST_SERVICE;
constexpr uint32_t kGenericRead = 0x80000000u;

// --- the record layouts ----------------------------------------------------------

std::string hex(const uint8_t* b, size_t n) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 15]);
  }
  return s;
}

TEST(SvcRecord, EachFieldLiesAtItsOffsetLittleEndian) {
  SvcRecord r;
  r.status = SERVICE_STATUS{0x10, SERVICE_RUNNING, 3, 0x0A0B0C0D, 7, 9, 3000};
  r.flags = kSvcFlagListening;
  r.pid = 0x01020304;
  r.start = 0x1122334455667788ull;
  uint8_t b[kSvcStatusSize];
  svc_record_encode(r, b);
  // type, state, accepted, exit code, specific exit code, checkpoint, wait hint
  const std::string words =
      "10000000"
      "04000000"
      "03000000"
      "0d0c0b0a"
      "07000000"
      "09000000"
      "b80b0000";
  EXPECT_EQ(hex(b, sizeof b),
            "56535653"  // "VSVS"
            "0100"      // version
            "0100" +    // flags
                words +
                "04030201"          // pid
                "8877665544332211"  // start
                "00000000000000000000000000000000");

  uint8_t q[kSvcRequestSize];
  svc_request_encode(SERVICE_CONTROL_PAUSE, q);
  EXPECT_EQ(hex(q, sizeof q),
            "56535643"
            "0100"
            "0000"
            "02000000"
            "00000000");

  SvcReply reply;
  reply.result = ERROR_SERVICE_CANNOT_ACCEPT_CTRL;
  reply.status = r.status;
  reply.pid = 42;
  uint8_t a[kSvcReplySize];
  svc_reply_encode(reply, a);
  EXPECT_EQ(hex(a, sizeof a),
            "56535652"
            "0100"
            "0000"
            "25040000" +
                words +
                "2a000000"
                "00000000");
}

TEST(SvcRecord, DamagedBytesAreRefused) {
  SvcRecord r;
  r.status = SERVICE_STATUS{0x10, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  uint8_t good[kSvcStatusSize];
  svc_record_encode(r, good);
  SvcRecord back;
  ASSERT_TRUE(svc_record_decode(good, back));
  EXPECT_EQ(back.status.dwCurrentState, SERVICE_STOPPED);
  struct Case {
    const char* label;
    size_t offset;
    uint8_t value;
  } cases[] = {
      {"magic", 0, 'X'},
      {"version", 4, 2},
      {"state 0", kSvcStatusWords + 4, 0},
      {"state 8", kSvcStatusWords + 4, 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    uint8_t b[kSvcStatusSize];
    std::memcpy(b, good, sizeof b);
    b[c.offset] = c.value;
    EXPECT_FALSE(svc_record_decode(b, back));
  }
  EXPECT_FALSE(svc_record_decode({good, kSvcStatusSize - 1}, back)) << "cut short";
  uint8_t longer[kSvcStatusSize + 1] = {};
  std::memcpy(longer, good, kSvcStatusSize);
  EXPECT_FALSE(svc_record_decode(longer, back)) << "a byte too many";

  uint8_t q[kSvcRequestSize];
  svc_request_encode(1, q);
  uint32_t control = 0;
  q[0] = 0;
  EXPECT_FALSE(svc_request_decode(q, control));
  SvcReply reply;
  reply.status.dwCurrentState = 9;
  uint8_t a[kSvcReplySize];
  svc_reply_encode(reply, a);
  EXPECT_FALSE(svc_reply_decode(a, reply)) << "a state outside 1 to 7";
}

// --- services of a test root -------------------------------------------------------

// A handle closed at the end of its scope.
struct Sc {
  SC_HANDLE h = nullptr;
  Sc() = default;
  explicit Sc(SC_HANDLE handle) : h(handle) {}
  Sc(const Sc&) = delete;
  Sc& operator=(const Sc&) = delete;
  ~Sc() {
    if (h != nullptr) plat_svc_close_handle(h);
  }
  explicit operator bool() const { return h != nullptr; }
};

std::string read_text(const std::string& path) { return test::read_file(path); }

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// A process's parent, from /proc.
uint32_t parent_of(uint32_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream in(stat.substr(paren + 2));
  std::string state;
  uint32_t ppid = 0;
  in >> state >> ppid;
  return ppid;
}

SERVICE_STATUS_PROCESS status_of(SC_HANDLE h) {
  SERVICE_STATUS_PROCESS s{};
  uint32_t needed = 0;
  EXPECT_TRUE(plat_svc_query_status_ex(h, SC_STATUS_PROCESS_INFO, &s, sizeof s, &needed));
  EXPECT_EQ(needed, sizeof s);
  return s;
}

// Ends a service's process that a failed test left running, whose record
// names it with its start time.
void end_recorded_process(const std::string& name) {
  SvcRecord r;
  if (svc_record_read(name, r) == SvcRead::kOk && svc_process_alive(r.pid, r.start))
    ::kill(static_cast<pid_t>(r.pid), SIGKILL);
}

// A platform root with the test service program in it (/opt/svc, a link),
// the caller an administrator, and a report folder per service.
class SvcRoot {
 public:
  SvcRoot()
      : admin_("VORN_ADMIN_GROUP", ::geteuid() == 0 ? nullptr : std::to_string(::getegid()).c_str()),
        pre_nt_("VORN_WINDOWS_PRE_NT", nullptr),
        pass_("VORN_SERVICE_PASSENV", nullptr) {
    ::mkdir(root_.file("opt").c_str(), 0755);
    EXPECT_EQ(::symlink(kProgram, root_.file("opt/svc").c_str()), 0);
  }
  ~SvcRoot() {
    for (const auto& name : names_) end_recorded_process(name);
  }
  const test::TempDir& root() const { return root_; }

  // The report folder of a service (made when asked for).
  std::string report(const std::string& name) {
    const std::string dir = root_.file("report-" + name);
    ::mkdir(dir.c_str(), 0777);
    return dir;
  }
  // The command text that runs the test service for name in mode.
  std::string image(const std::string& name, const std::string& mode = "") {
    names_.insert(name);
    return "/opt/svc " + report(name) + (mode.empty() ? "" : " " + mode);
  }
  SC_HANDLE install(SC_HANDLE scm, const std::string& name, const std::string& mode = "",
                    uint32_t start = SERVICE_DEMAND_START) {
    return plat_svc_create(scm, name.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, start,
                           SERVICE_ERROR_NORMAL, image(name, mode).c_str(), nullptr, nullptr, nullptr, nullptr,
                           nullptr);
  }
  void set_pipe_timeout(uint32_t ms) {
    HKEY key = nullptr;
    ASSERT_EQ(plat_reg_create_key_ex(HKEY_LOCAL_MACHINE, kSvcControlKey, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(plat_reg_set_value_ex(key, "ServicesPipeTimeout", 0, REG_DWORD, &ms, 4), ERROR_SUCCESS);
    plat_reg_close_key(key);
  }

 private:
  test::TempDir root_{true};
  test::EnvVar admin_, pre_nt_, pass_;
  std::set<std::string> names_;
};

SC_HANDLE open_manager(uint32_t access = SC_MANAGER_ALL_ACCESS) {
  return plat_svc_open_manager(nullptr, nullptr, access);
}

bool stop_and_wait(SC_HANDLE h) {
  SERVICE_STATUS st{};
  if (!plat_svc_control(h, SERVICE_CONTROL_STOP, &st)) return false;
  SERVICE_STATUS_PROCESS done{};
  return plat_svc_wait_status(h, SERVICE_STOP_PENDING, 20000, &done) && done.dwCurrentState == SERVICE_STOPPED;
}

bool key_exists(const std::string& name) {
  HKEY key = nullptr;
  const uint32_t rc = svc_key_open(name, KEY_READ, key);
  if (key != nullptr) plat_reg_close_key(key);
  return rc == ERROR_SUCCESS;
}

// Installs and starts a service (args: name, command text); exit 0, or the
// step that failed with its error on the standard error.
VORN_TEST_CHILD(svc_install_start) {
  Sc scm(open_manager());
  if (!scm) return 10;
  Sc svc(plat_svc_create(scm.h, args.at(0).c_str(), "Lifecycle test", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                         SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, args.at(1).c_str(), nullptr, nullptr, "Tcpip\0\0",
                         nullptr, nullptr));
  if (!svc) return 11;
  const char* start_args[] = {"first", "two words"};
  if (!plat_svc_start(svc.h, 2, start_args)) {
    std::fprintf(stderr, "start: %u\n", plat_last_error());
    return 12;
  }
  return 0;
}

TEST(SvcManager, ServiceLifecycleFromAnotherProcess) {
  SvcRoot root;
  const std::string name = "LifeCycle";
  ASSERT_EQ(test::spawn_child("svc_install_start", {name, root.image(name)}).wait(), 0);

  // This process finds it running, with its process id.
  Sc scm(open_manager());
  ASSERT_TRUE(scm);
  Sc svc(plat_svc_open(scm.h, "lifecycle", SERVICE_ALL_ACCESS));  // names are case-blind
  ASSERT_TRUE(svc) << plat_last_error();
  // The start returned once the process took its control channel; its main
  // function reports the running state when it gets there.
  SERVICE_STATUS_PROCESS s{};
  ASSERT_TRUE(plat_svc_wait_status(svc.h, SERVICE_START_PENDING, 20000, &s)) << plat_last_error();
  EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(s.dwControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE);
  ASSERT_NE(s.dwProcessId, 0u);
  EXPECT_EQ(std::to_string(s.dwProcessId) + "\n", read_text(root.report(name) + "/pid"));
  EXPECT_TRUE(plat_process_exists(s.dwProcessId));
  // Started in a session of its own, the child of neither process.
  EXPECT_NE(::getsid(static_cast<pid_t>(s.dwProcessId)), ::getsid(0));
  EXPECT_NE(parent_of(s.dwProcessId), static_cast<uint32_t>(::getpid()));
  // Its main function has the name as installed and the start arguments.
  EXPECT_EQ(lines_of(read_text(root.report(name) + "/args")),
            (std::vector<std::string>{"LifeCycle", "first", "two words"}));

  SERVICE_STATUS st{};
  ASSERT_TRUE(plat_svc_control(svc.h, SERVICE_CONTROL_PAUSE, &st)) << plat_last_error();
  EXPECT_EQ(st.dwCurrentState, SERVICE_PAUSED);
  EXPECT_EQ(status_of(svc.h).dwCurrentState, SERVICE_PAUSED);
  ASSERT_TRUE(plat_svc_control(svc.h, SERVICE_CONTROL_CONTINUE, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  ASSERT_TRUE(plat_svc_control(svc.h, SERVICE_CONTROL_INTERROGATE, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  ASSERT_TRUE(stop_and_wait(svc.h)) << plat_last_error();
  s = status_of(svc.h);
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(s.dwWin32ExitCode, 0u);
  EXPECT_EQ(s.dwProcessId, 0u);
  EXPECT_EQ(lines_of(read_text(root.report(name) + "/events")), (std::vector<std::string>{"2", "3", "4", "1"}));
  // Written by the service's main function after it reported the stop.
  EXPECT_TRUE(test::wait_until([&] { return !read_text(root.report(name) + "/late").empty(); }, 10s));
  EXPECT_EQ(read_text(root.report(name) + "/late"), "1 0 6\n");
  EXPECT_EQ(status_of(svc.h).dwCurrentState, SERVICE_STOPPED) << "a status after the stop changed nothing";

  ASSERT_TRUE(plat_svc_delete(svc.h)) << plat_last_error();
  EXPECT_FALSE(key_exists(name));
  Sc gone(plat_svc_open(scm.h, name.c_str(), SERVICE_QUERY_STATUS));
  EXPECT_FALSE(gone);
  EXPECT_EQ(plat_last_error(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(::access(svc_path(name, ".status").c_str(), F_OK), -1) << "its status record went with it";
}

// Starts a service (a handle with every right) and returns its process id.
uint32_t start_running(SC_HANDLE h, uint32_t argc = 0, const char* const* argv = nullptr) {
  EXPECT_TRUE(plat_svc_start(h, argc, argv)) << plat_last_error();
  SERVICE_STATUS_PROCESS s{};
  EXPECT_TRUE(plat_svc_wait_status(h, SERVICE_START_PENDING, 20000, &s)) << plat_last_error();
  EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);
  return s.dwProcessId;
}

TEST(SvcManager, KilledServiceReadsAsStoppedAndStartsAgain) {
  SvcRoot root;
  Sc scm(open_manager());
  Sc svc(root.install(scm.h, "Killed"));
  ASSERT_TRUE(svc) << plat_last_error();
  const uint32_t pid = start_running(svc.h);
  ASSERT_NE(pid, 0u);
  ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGKILL), 0);
  ASSERT_TRUE(test::wait_until([&] { return status_of(svc.h).dwCurrentState == SERVICE_STOPPED; }, 10s));
  const SERVICE_STATUS_PROCESS s = status_of(svc.h);
  EXPECT_EQ(s.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
  EXPECT_EQ(s.dwProcessId, 0u);
  SERVICE_STATUS st{};
  EXPECT_FALSE(plat_svc_control(svc.h, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(plat_last_error(), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  // The channel the dead process left is taken over by the next start.
  const uint32_t again = start_running(svc.h);
  EXPECT_NE(again, pid);
  EXPECT_TRUE(stop_and_wait(svc.h));
}

TEST(SvcManager, ReusedProcessIdReadsAsStopped) {
  SvcRoot root;
  Sc scm(open_manager());
  Sc svc(root.install(scm.h, "Reused"));
  ASSERT_TRUE(svc);
  // An unrelated process holds the recorded id: the record's start time is
  // not its start time.
  test::Child other = test::fork_child([] {
    ::pause();
    return 0;
  });
  const uint32_t pid = static_cast<uint32_t>(other.pid());
  uint64_t start = 0;
  char state = 0;
  ASSERT_TRUE(test::wait_until([&] { return proc_stat(other.pid(), &start, &state); }, 5s));
  SvcRecord r;
  r.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0, 0, 0, 0};
  r.flags = kSvcFlagListening;
  r.pid = pid;
  r.start = start + 1;
  ASSERT_TRUE(svc_record_write("Reused", r));
  SERVICE_STATUS_PROCESS s = status_of(svc.h);
  EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(s.dwWin32ExitCode, ERROR_PROCESS_ABORTED);
  EXPECT_EQ(s.dwProcessId, 0u);
  SERVICE_STATUS st{};
  EXPECT_FALSE(plat_svc_control(svc.h, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(plat_last_error(), ERROR_SERVICE_NOT_ACTIVE);

  // With its own start time the record names it: it reads as running, but it
  // serves no control channel, so nothing reaches it.
  r.start = start;
  ASSERT_TRUE(svc_record_write("Reused", r));
  s = status_of(svc.h);
  EXPECT_EQ(s.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(s.dwProcessId, pid);
  EXPECT_FALSE(plat_svc_control(svc.h, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(plat_last_error(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
  EXPECT_TRUE(plat_process_exists(pid)) << "nothing was sent to the unrelated process";
  other.kill();
  EXPECT_EQ(other.wait(), 128 + SIGKILL);

  // Once that process is gone the service starts as a stopped one does.
  start_running(svc.h);
  EXPECT_TRUE(stop_and_wait(svc.h));
}

TEST(SvcManager, ServiceHasOnlyTheStandardDescriptorsAndItsOwnEnvironment) {
  SvcRoot root;
  // Descriptors that a careless caller leaves open across an exec.
  int leak[2];
  ASSERT_EQ(::pipe(leak), 0);
  const int high = ::dup2(leak[0], 57);
  ASSERT_EQ(high, 57);
  test::EnvVar pass("VORN_SERVICE_PASSENV", "PASSED_ONE, PASSED_TWO:MISSING");
  test::EnvVar one("PASSED_ONE", "1");
  test::EnvVar two("PASSED_TWO", "two words");
  test::EnvVar secret("NOT_PASSED", "secret");
  Sc scm(open_manager());
  Sc svc(root.install(scm.h, "Clean"));
  ASSERT_TRUE(svc);
  const uint32_t pid = start_running(svc.h);
  ::close(leak[0]);
  ::close(leak[1]);
  ::close(high);
  EXPECT_EQ(lines_of(read_text(root.report("Clean") + "/fds")), (std::vector<std::string>{"0", "1", "2"}));
  char target[256] = {};
  EXPECT_GT(::readlink(("/proc/" + std::to_string(pid) + "/fd/0").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "/dev/null");

  std::set<std::string> env;
  for (const auto& line : lines_of(read_text(root.report("Clean") + "/env"))) env.insert(line);
  for (const std::string& want :
       {std::string("PASSED_ONE=1"), std::string("PASSED_TWO=two words"), std::string("PATH=") + kSvcPath,
        "VORN_PLATFORM_ROOT=" + root.root().path(), std::string("VORN_SERVICE_NAME=Clean"),
        std::string("VORN_SERVICE_CONTROL=/run/vorn/services/clean.ctl")})
    EXPECT_EQ(env.count(want), 1u) << want;
  for (const auto& line : env) {
    EXPECT_NE(line.rfind("NOT_PASSED=", 0), 0u) << line;
    EXPECT_NE(line.rfind("MISSING=", 0), 0u) << line;
    EXPECT_NE(line.rfind("HOME=", 0), 0u) << line;
  }
  EXPECT_TRUE(stop_and_wait(svc.h));
}

TEST(SvcManager, StartThatCannotRunReportsItsErrorAndLeavesTheServiceStopped) {
  SvcRoot root;
  root.set_pipe_timeout(1500);
  ASSERT_TRUE(test::write_file(root.root().file("opt/plain"), "not a program\n"));
  ASSERT_TRUE(test::write_file(root.root().file("opt/garbage"), std::string("\x01\x02\x03\x04garbage", 11)));
  ::chmod(root.root().file("opt/garbage").c_str(), 0755);
  struct Case {
    const char* name;
    std::string image;
    uint32_t start_type;
    uint32_t error;
  } cases[] = {
      {"Missing", "/opt/none", SERVICE_DEMAND_START, ERROR_FILE_NOT_FOUND},
      {"NotOnPath", "no-such-program-here", SERVICE_DEMAND_START, ERROR_FILE_NOT_FOUND},
      {"NotExecutable", "/opt/plain", SERVICE_DEMAND_START, ERROR_ACCESS_DENIED},
      {"NotAProgram", "/opt/garbage", SERVICE_DEMAND_START, ERROR_BAD_EXE_FORMAT},
      {"EndsAtOnce", root.image("EndsAtOnce", "exit"), SERVICE_DEMAND_START, ERROR_PROCESS_ABORTED},
      {"NoDispatcher", root.image("NoDispatcher", "no-dispatcher"), SERVICE_DEMAND_START,
       ERROR_SERVICE_REQUEST_TIMEOUT},
      {"Disabled", root.image("Disabled"), SERVICE_DISABLED, ERROR_SERVICE_DISABLED},
  };
  Sc scm(open_manager());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sc svc(plat_svc_create(scm.h, c.name, nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, c.start_type,
                           SERVICE_ERROR_NORMAL, c.image.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    ASSERT_TRUE(svc) << plat_last_error();
    for (int round = 0; round < 2; ++round) {  // and again: not "already running"
      EXPECT_FALSE(plat_svc_start(svc.h, 0, nullptr));
      EXPECT_EQ(plat_last_error(), c.error);
      const SERVICE_STATUS_PROCESS s = status_of(svc.h);
      EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
      EXPECT_EQ(s.dwProcessId, 0u);
      if (c.start_type != SERVICE_DISABLED) {
        EXPECT_EQ(s.dwWin32ExitCode, c.error);
      }
    }
  }
  // The program that never became a service was ended.
  const std::string pid = read_text(root.report("NoDispatcher") + "/pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(plat_process_exists(static_cast<uint32_t>(std::stoul(pid))));
}

TEST(SvcManager, FailedForkLeavesTheServiceStopped) {
  SvcRoot root;
  Sc scm(open_manager());
  Sc svc(root.install(scm.h, "NoFork"));
  ASSERT_TRUE(svc);
  PlatCalls failing = plat_calls_real();
  failing.fork = []() -> pid_t {
    errno = EAGAIN;
    return -1;
  };
  const PlatCalls* before = plat_calls_replace(&failing);
  const bool started = plat_svc_start(svc.h, 0, nullptr);
  const uint32_t error = plat_last_error();
  plat_calls_replace(before);
  EXPECT_FALSE(started);
  EXPECT_NE(error, ERROR_SUCCESS);
  EXPECT_EQ(status_of(svc.h).dwCurrentState, SERVICE_STOPPED);
  start_running(svc.h);  // the next start is not hindered
  EXPECT_TRUE(stop_and_wait(svc.h));
}

TEST(SvcManager, WaitHintsAreHonouredAndBounded) {
  SvcRoot root;
  Sc scm(open_manager());
  SERVICE_STATUS st{};
  SERVICE_STATUS_PROCESS s{};
  {
    // Each step of a slow stop comes within its hint: the wait lasts.
    Sc svc(root.install(scm.h, "SlowStop", "slow-stop"));
    start_running(svc.h);
    ASSERT_TRUE(plat_svc_control(svc.h, SERVICE_CONTROL_STOP, &st));
    EXPECT_EQ(st.dwCurrentState, SERVICE_STOP_PENDING);
    EXPECT_TRUE(plat_svc_wait_status(svc.h, SERVICE_STOP_PENDING, 20000, &s)) << plat_last_error();
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
  }
  {
    // The caller's limit ends the wait first.
    Sc svc(root.install(scm.h, "SlowLimit", "slow-stop"));
    start_running(svc.h);
    ASSERT_TRUE(plat_svc_control(svc.h, SERVICE_CONTROL_STOP, &st));
    EXPECT_FALSE(plat_svc_wait_status(svc.h, SERVICE_STOP_PENDING, 100, &s));
    EXPECT_EQ(plat_last_error(), ERROR_TIMEOUT);
    EXPECT_TRUE(plat_svc_wait_status(svc.h, SERVICE_STOP_PENDING, 20000, &s));
  }
  {
    // A service that stops advancing is given up once its hint has passed.
    Sc svc(root.install(scm.h, "HangStop", "hang-stop"));
    const uint32_t pid = start_running(svc.h);
    ASSERT_TRUE(plat_svc_control(svc.h, SERVICE_CONTROL_STOP, &st));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(plat_svc_wait_status(svc.h, SERVICE_STOP_PENDING, 60000, &s));
    EXPECT_EQ(plat_last_error(), ERROR_SERVICE_REQUEST_TIMEOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOP_PENDING);
    // A stop pending service takes no more controls.
    EXPECT_FALSE(plat_svc_control(svc.h, SERVICE_CONTROL_INTERROGATE, &st));
    EXPECT_EQ(plat_last_error(), ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // Its end is seen at once by a waiter.
    EXPECT_TRUE(plat_svc_wait_status(svc.h, SERVICE_STOP_PENDING, 20000, &s));
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
  }
}

TEST(SvcManager, ControlsTheServiceDoesNotTake) {
  SvcRoot root;
  Sc scm(open_manager());
  Sc svc(root.install(scm.h, "Controls"));
  SERVICE_STATUS st{};
  EXPECT_FALSE(plat_svc_control(svc.h, SERVICE_CONTROL_INTERROGATE, &st));
  EXPECT_EQ(plat_last_error(), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  start_running(svc.h);
  for (uint32_t control : {0u, SERVICE_CONTROL_SHUTDOWN, 7u, 127u, 256u}) {
    SCOPED_TRACE(control);
    EXPECT_FALSE(plat_svc_control(svc.h, control, &st));
    EXPECT_EQ(plat_last_error(), ERROR_INVALID_SERVICE_CONTROL);
  }
  // Not among the controls it accepts: refused with its status.
  st = SERVICE_STATUS{};
  EXPECT_FALSE(plat_svc_control(svc.h, SERVICE_CONTROL_PARAMCHANGE, &st));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_SERVICE_CONTROL);
  EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  // Its handler's own answer.
  EXPECT_FALSE(plat_svc_control(svc.h, 200, &st));
  EXPECT_EQ(plat_last_error(), ERROR_CALL_NOT_IMPLEMENTED);
  // A handle without the right.
  Sc query(plat_svc_open(scm.h, "Controls", SERVICE_QUERY_STATUS));
  EXPECT_FALSE(plat_svc_control(query.h, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(plat_last_error(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(plat_svc_start(query.h, 0, nullptr));
  EXPECT_EQ(plat_last_error(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(plat_svc_start(svc.h, 0, nullptr));
  EXPECT_EQ(plat_last_error(), ERROR_SERVICE_ALREADY_RUNNING);
  EXPECT_TRUE(stop_and_wait(svc.h));
}

TEST(SvcManager, DeletingARunningServiceMarksItUntilItStops) {
  SvcRoot root;
  Sc scm(open_manager());
  Sc svc(root.install(scm.h, "Marked"));
  start_running(svc.h);
  ASSERT_TRUE(plat_svc_delete(svc.h));
  EXPECT_FALSE(plat_svc_delete(svc.h));
  EXPECT_EQ(plat_last_error(), ERROR_SERVICE_MARKED_FOR_DELETE);
  Sc again(root.install(scm.h, "Marked"));
  EXPECT_FALSE(again);
  EXPECT_EQ(plat_last_error(), ERROR_SERVICE_MARKED_FOR_DELETE);
  EXPECT_FALSE(plat_svc_change_config(svc.h, SERVICE_NO_CHANGE, SERVICE_AUTO_START, SERVICE_NO_CHANGE, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(plat_last_error(), ERROR_SERVICE_MARKED_FOR_DELETE);
  Sc still(plat_svc_open(scm.h, "Marked", SERVICE_QUERY_STATUS));
  EXPECT_TRUE(still) << "it is there while it runs";
  EXPECT_TRUE(stop_and_wait(svc.h));
  Sc gone(plat_svc_open(scm.h, "Marked", SERVICE_QUERY_STATUS));
  EXPECT_FALSE(gone);
  EXPECT_EQ(plat_last_error(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_FALSE(key_exists("Marked"));
  Sc fresh(root.install(scm.h, "Marked"));
  EXPECT_TRUE(fresh) << plat_last_error();
  EXPECT_EQ(status_of(fresh.h).dwWin32ExitCode, ERROR_SERVICE_NEVER_STARTED);
}

TEST(SvcManager, ConfigurationIsKeptAndReported) {
  SvcRoot root;
  Sc scm(open_manager());
  Sc svc(plat_svc_create(scm.h, "Configured", "Configured Service", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                         SERVICE_AUTO_START, SERVICE_ERROR_SEVERE, "\"/opt/svc\" -x \"two words\"", "Network", nullptr,
                         "Tcpip\0+NetGroup\0\0", ".\\LocalSystem", ""));
  ASSERT_TRUE(svc) << plat_last_error();
  const SERVICE_DESCRIPTION description{"WMR Test Provider"};
  ASSERT_TRUE(plat_svc_change_config2(svc.h, SERVICE_CONFIG_DESCRIPTION, &description));
  PlatSvcConfig c;
  ASSERT_TRUE(plat_svc_query_config(svc.h, c));
  EXPECT_EQ(c.type, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(c.start_type, SERVICE_AUTO_START);
  EXPECT_EQ(c.error_control, SERVICE_ERROR_SEVERE);
  EXPECT_EQ(c.binary_path, "\"/opt/svc\" -x \"two words\"");
  EXPECT_EQ(c.load_order_group, "Network");
  EXPECT_EQ(c.dependencies, (std::vector<std::string>{"Tcpip", "+NetGroup"}));
  EXPECT_EQ(c.account, "LocalSystem");
  EXPECT_EQ(c.display_name, "Configured Service");
  EXPECT_EQ(c.description, "WMR Test Provider");
  // The database is the registry, in the layout Windows keeps.
  HKEY key = nullptr;
  ASSERT_EQ(svc_key_open("Configured", KEY_READ, key), ERROR_SUCCESS);
  uint32_t type = 0, size = 0;
  EXPECT_EQ(plat_reg_query_value_ex(key, "ImagePath", nullptr, &type, nullptr, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_EXPAND_SZ);
  uint32_t start = 0;
  size = 4;
  EXPECT_EQ(plat_reg_query_value_ex(key, "Start", nullptr, &type, &start, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_DWORD);
  EXPECT_EQ(start, SERVICE_AUTO_START);
  plat_reg_close_key(key);

  ASSERT_TRUE(plat_svc_change_config(svc.h, SERVICE_NO_CHANGE, SERVICE_DEMAND_START, SERVICE_NO_CHANGE, nullptr,
                                     nullptr, nullptr, "\0", nullptr, nullptr, "Renamed"));
  ASSERT_TRUE(plat_svc_query_config(svc.h, c));
  EXPECT_EQ(c.start_type, SERVICE_DEMAND_START);
  EXPECT_TRUE(c.dependencies.empty());
  EXPECT_EQ(c.display_name, "Renamed");
  EXPECT_EQ(c.description, "WMR Test Provider");

  // Refused: names and display names taken, accounts other than LocalSystem,
  // settings out of range.
  Sc other(root.install(scm.h, "Other"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(plat_svc_change_config(svc.h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, "other"));
  EXPECT_EQ(plat_last_error(), ERROR_DUPLICATE_SERVICE_NAME);
  Sc twin(plat_svc_create(scm.h, "Twin", "Renamed", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                          SERVICE_ERROR_NORMAL, "/opt/svc", nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_FALSE(twin);
  EXPECT_EQ(plat_last_error(), ERROR_DUPLICATE_SERVICE_NAME);
  Sc same(root.install(scm.h, "CONFIGURED"));
  EXPECT_FALSE(same);
  EXPECT_EQ(plat_last_error(), ERROR_SERVICE_EXISTS);
  EXPECT_FALSE(plat_svc_change_config(svc.h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr, nullptr,
                                      nullptr, nullptr, "NT AUTHORITY\\NetworkService", nullptr, nullptr));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_SERVICE_ACCOUNT);
  for (uint32_t bad_start : {0u, 1u, 5u}) {
    EXPECT_FALSE(plat_svc_change_config(svc.h, SERVICE_NO_CHANGE, bad_start, SERVICE_NO_CHANGE, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(plat_last_error(), ERROR_INVALID_PARAMETER);
  }
  EXPECT_FALSE(plat_svc_change_config(svc.h, SERVICE_WIN32_SHARE_PROCESS, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(plat_svc_change_config(svc.h, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, SERVICE_NO_CHANGE, "  ", nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(plat_svc_change_config2(svc.h, 2, &description));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_LEVEL);
  ASSERT_TRUE(plat_svc_query_config(svc.h, c));
  EXPECT_EQ(c.start_type, SERVICE_DEMAND_START) << "a refused change changes nothing";

  // The generic rights map as Windows maps them.
  Sc reader(plat_svc_open(scm.h, "Configured", kGenericRead));
  ASSERT_TRUE(reader);
  EXPECT_TRUE(plat_svc_query_config(reader.h, c));
  EXPECT_FALSE(plat_svc_delete(reader.h));
  EXPECT_EQ(plat_last_error(), ERROR_ACCESS_DENIED);
}

TEST(SvcManager, NamesThatCannotBeKeysOrFilesAreRefused) {
  SvcRoot root;
  Sc scm(open_manager());
  const std::string longest(kSvcMaxNameBytes, 'n');
  for (const std::string& name : {std::string(""), std::string("a\\b"), std::string("a/b"), std::string(".."),
                                  std::string("a..b"), std::string("x\x01y"), longest + "n"}) {
    SCOPED_TRACE(name);
    Sc svc(plat_svc_create(scm.h, name.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/opt/svc", nullptr, nullptr, nullptr, nullptr,
                           nullptr));
    EXPECT_FALSE(svc);
    EXPECT_EQ(plat_last_error(), ERROR_INVALID_NAME);
    Sc opened(plat_svc_open(scm.h, name.c_str(), SERVICE_QUERY_STATUS));
    EXPECT_FALSE(opened);
    EXPECT_EQ(plat_last_error(), ERROR_INVALID_NAME);
  }
  HKEY db = nullptr;
  uint32_t subkeys = 7;
  if (plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, kSvcDatabaseKey, 0, KEY_READ, &db) == ERROR_SUCCESS) {
    EXPECT_EQ(plat_reg_query_info_key(db, &subkeys, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS);
    EXPECT_EQ(subkeys, 0u) << "nothing was made";
    plat_reg_close_key(db);
  }
  // The longest name and one with every other byte are services.
  for (const std::string& name : {longest, std::string("Svc %1 \"x\" .y.")}) {
    Sc svc(root.install(scm.h, name));
    EXPECT_TRUE(svc) << plat_last_error();
    start_running(svc.h);
    EXPECT_TRUE(stop_and_wait(svc.h));
  }
}

TEST(SvcManager, AnotherMachineOrDatabaseIsRefused) {
  SvcRoot root;
  Sc remote(plat_svc_open_manager("\\\\elsewhere", nullptr, SC_MANAGER_CONNECT));
  EXPECT_FALSE(remote);
  EXPECT_EQ(plat_last_error(), ERROR_BAD_NETPATH);
  Sc failed(plat_svc_open_manager(nullptr, "ServicesFailed", SC_MANAGER_CONNECT));
  EXPECT_FALSE(failed);
  EXPECT_EQ(plat_last_error(), ERROR_DATABASE_DOES_NOT_EXIST);
  Sc active(plat_svc_open_manager(nullptr, "servicesactive", SC_MANAGER_CONNECT));
  EXPECT_TRUE(active);
  Sc created(root.install(active.h, "NoRight"));
  EXPECT_FALSE(created);
  EXPECT_EQ(plat_last_error(), ERROR_ACCESS_DENIED);
  EXPECT_FALSE(plat_svc_close_handle(nullptr));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_HANDLE);
}

TEST(SvcManager, WithoutAServiceManagerEveryCallFailsAsAbsent) {
  SvcRoot root;
  Sc scm(open_manager());
  Sc svc(root.install(scm.h, "PreNt"));
  ASSERT_TRUE(svc);
  test::EnvVar pre_nt("VORN_WINDOWS_PRE_NT", "1");
  SERVICE_STATUS st{};
  PlatSvcConfig c;
  SERVICE_STATUS_PROCESS sp{};
  const SERVICE_TABLE_ENTRY table[] = {{"x", [](uint32_t, char**) {}}, {nullptr, nullptr}};
  const bool results[] = {
      plat_svc_open_manager(nullptr, nullptr, SC_MANAGER_CONNECT) != nullptr,
      plat_svc_open(scm.h, "PreNt", SERVICE_QUERY_STATUS) != nullptr,
      plat_svc_start(svc.h, 0, nullptr),
      plat_svc_control(svc.h, SERVICE_CONTROL_STOP, &st),
      plat_svc_query_status(svc.h, &st),
      plat_svc_query_status_ex(svc.h, SC_STATUS_PROCESS_INFO, &sp, sizeof sp, nullptr),
      plat_svc_query_config(svc.h, c),
      plat_svc_wait_status(svc.h, SERVICE_START_PENDING, 10, &sp),
      plat_svc_delete(svc.h),
      plat_svc_start_dispatcher(table),
      plat_svc_register_handler("x", [](uint32_t) {}) != nullptr,
      plat_svc_set_status(nullptr, &st),
  };
  for (size_t i = 0; i < std::size(results); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(results[i]);
  }
  EXPECT_EQ(plat_last_error(), ERROR_CALL_NOT_IMPLEMENTED);
  EXPECT_FALSE(plat_svc_close_handle(svc.h));
  EXPECT_EQ(plat_last_error(), ERROR_CALL_NOT_IMPLEMENTED);
}

// Calls the dispatcher in a process that the manager did not start: args[0]
// "plain" (no environment of a service) or "forged" (a name whose channel
// is elsewhere). Exit 0 when it was refused as such.
VORN_TEST_CHILD(svc_dispatch_unstarted) {
  if (args.at(0) == "forged") {
    ::setenv("VORN_SERVICE_NAME", "Forged", 1);
    ::setenv("VORN_SERVICE_CONTROL", "/tmp/elsewhere.ctl", 1);
  }
  const SERVICE_TABLE_ENTRY table[] = {{"x", [](uint32_t, char**) {}}, {nullptr, nullptr}};
  if (plat_svc_start_dispatcher(table)) return 1;
  if (plat_last_error() != ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return 2;
  if (plat_svc_register_handler("x", [](uint32_t) {}) != nullptr) return 3;
  if (plat_last_error() != ERROR_SERVICE_NOT_IN_EXE) return 4;
  SERVICE_STATUS st{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
  if (plat_svc_set_status(nullptr, &st) || plat_last_error() != ERROR_INVALID_HANDLE) return 5;
  return 0;
}

TEST(SvcDispatcher, ProcessNotStartedByTheManagerIsRefused) {
  SvcRoot root;
  EXPECT_EQ(test::spawn_child("svc_dispatch_unstarted", {"plain"}).wait(), 0);
  EXPECT_EQ(test::spawn_child("svc_dispatch_unstarted", {"forged"}).wait(), 0);
}

// Sends one control straight over a service's channel, as any process of the
// machine could, and returns the reply's result (or a failure of its own,
// 1000 and up).
uint32_t raw_control(const std::string& name, uint32_t control) {
  const int fd = plat_unix_socket();
  if (fd < 0) return 1000;
  uint32_t result = 1001;
  if (plat_unix_connect(fd, svc_path(name, ".ctl")) == 0) {
    uint8_t request[kSvcRequestSize];
    svc_request_encode(control, request);
    uint8_t answer[kSvcReplySize];
    size_t got = 0;
    SvcReply reply;
    if (plat_send_full(fd, request, sizeof request) >= 0 && plat_read_full(fd, answer, sizeof answer, &got) >= 0 &&
        svc_reply_decode({answer, got}, reply))
      result = reply.result;
    else
      result = 1002;
  }
  ::close(fd);
  return result;
}

// Becomes another account (args[0]: its groups) and checks what it may do
// to the running service args[1]: as args[2] "session" look and
// interrogate, as "outsider" only look, as "admin" everything, installing
// and running a service of its own (args[3], its command text) too. Exit 0,
// or the number of the check that failed.
VORN_TEST_CHILD(svc_as_other) {
  if (!test_become_other_account(args.at(0))) return 99;
  const char* name = args.at(1).c_str();
  const bool admin = args.at(2) == "admin";
  const bool session = args.at(2) == "session";
  Sc all(open_manager(SC_MANAGER_ALL_ACCESS));
  if (static_cast<bool>(all) != admin || (!admin && plat_last_error() != ERROR_ACCESS_DENIED)) return 1;
  Sc create(open_manager(SC_MANAGER_CREATE_SERVICE));
  if (static_cast<bool>(create) != admin) return 2;
  Sc look(open_manager(SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (!look) return 3;
  for (uint32_t right : {SERVICE_STOP, SERVICE_START, SERVICE_CHANGE_CONFIG, SERVICE_DELETE,
                         SERVICE_USER_DEFINED_CONTROL, SERVICE_ALL_ACCESS}) {
    Sc svc(plat_svc_open(look.h, name, right));
    if (static_cast<bool>(svc) != admin) return 4;
  }
  Sc query(plat_svc_open(look.h, name, SERVICE_QUERY_STATUS | SERVICE_QUERY_CONFIG));
  if (!query) return 5;
  SERVICE_STATUS_PROCESS s{};
  if (!plat_svc_query_status_ex(query.h, SC_STATUS_PROCESS_INFO, &s, sizeof s, nullptr) ||
      s.dwCurrentState != SERVICE_RUNNING || s.dwProcessId == 0)
    return 6;
  PlatSvcConfig c;
  if (!plat_svc_query_config(query.h, c)) return 7;
  Sc asks(plat_svc_open(look.h, name, SERVICE_INTERROGATE));
  SERVICE_STATUS st{};
  if (admin || session) {
    if (!plat_svc_control(asks.h, SERVICE_CONTROL_INTERROGATE, &st) || st.dwCurrentState != SERVICE_RUNNING) return 8;
  } else if (asks || plat_last_error() != ERROR_ACCESS_DENIED) {
    return 8;
  }
  // The service itself refuses what the manager would not send.
  if (admin) {
    if (raw_control(name, SERVICE_CONTROL_PAUSE) != ERROR_SUCCESS) return 9;
    if (raw_control(name, SERVICE_CONTROL_CONTINUE) != ERROR_SUCCESS) return 9;
  } else {
    for (uint32_t control : {SERVICE_CONTROL_STOP, SERVICE_CONTROL_PAUSE, SERVICE_CONTROL_CONTINUE,
                             SERVICE_CONTROL_PARAMCHANGE, 200u, SERVICE_CONTROL_INTERROGATE}) {
      const bool granted = session && control == SERVICE_CONTROL_INTERROGATE;
      if (raw_control(name, control) != (granted ? ERROR_SUCCESS : ERROR_ACCESS_DENIED)) return 9;
    }
  }
  // Neither the database nor the status record can be changed by hand.
  HKEY key = nullptr;
  const uint32_t rc = svc_key_open(name, KEY_SET_VALUE, key);
  if (key != nullptr) plat_reg_close_key(key);
  if (rc != (admin ? ERROR_SUCCESS : ERROR_ACCESS_DENIED)) return 10;
  SvcRecord forged;
  forged.status = SERVICE_STATUS{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, 0, 0, 0, 0};
  if (!admin && svc_record_write(name, forged)) return 11;
  if (!admin) return 0;

  Sc svc(plat_svc_open(all.h, name, SERVICE_ALL_ACCESS));
  if (!stop_and_wait(svc.h)) return 20;
  Sc own(plat_svc_create(all.h, "ByAdmin", nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START,
                         SERVICE_ERROR_NORMAL, args.at(3).c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!own) return 21;
  if (!plat_svc_start(own.h, 0, nullptr)) return 22;
  if (!plat_svc_wait_status(own.h, SERVICE_START_PENDING, 20000, &s) || s.dwCurrentState != SERVICE_RUNNING) return 23;
  if (!stop_and_wait(own.h)) return 24;
  if (!plat_svc_delete(own.h) || !plat_svc_delete(svc.h)) return 25;
  return 0;
}

TEST(SvcManager, CallerOutsideTheAdministrationGroupIsRefusedChanges) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  SvcRoot root;
  ::chmod(root.root().path().c_str(), 0755);  // let the other account reach the platform root
  test::EnvVar objects("VORN_OBJECT_GROUP", "4242");
  test::EnvVar admins("VORN_ADMIN_GROUP", "4343");
  Sc scm(open_manager());
  Sc svc(root.install(scm.h, "Guarded"));
  ASSERT_TRUE(svc) << plat_last_error();
  start_running(svc.h);
  const std::string events = root.report("Guarded") + "/events";
  const std::string own_image = root.image("ByAdmin");
  ::chmod(root.report("ByAdmin").c_str(), 0777);
  EXPECT_EQ(test::spawn_child("svc_as_other", {"4242", "Guarded", "session"}).wait(), 0) << "a session's account";
  EXPECT_EQ(status_of(svc.h).dwCurrentState, SERVICE_RUNNING) << "it changed nothing";
  EXPECT_EQ(lines_of(read_text(events)), (std::vector<std::string>{"4", "4"})) << "its handler saw two interrogations";
  EXPECT_EQ(test::spawn_child("svc_as_other", {"", "Guarded", "outsider"}).wait(), 0)
      << "outside the object group: the database is everyone's to read, and the service no one else's to reach";
  EXPECT_EQ(status_of(svc.h).dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(lines_of(read_text(events)), (std::vector<std::string>{"4", "4"})) << "its handler saw nothing more";
  EXPECT_EQ(test::spawn_child("svc_as_other", {"4343", "Guarded", "admin", own_image}).wait(), 0)
      << "an administrator who is not root, outside the object group";
  EXPECT_FALSE(key_exists("Guarded"));
  EXPECT_FALSE(key_exists("ByAdmin"));
}

// Becomes the account of groups and opens count connections to the control
// channel of the service name, sending nothing on them; once they are open,
// "ready" goes to the pipe. Then holds them until it is killed, and with
// again set opens another at once in place of each one the service closes
// (while the channel is there). Exit code: the step that failed.
int hold_connections(const std::string& groups, const std::string& name, int count, bool again,
                     const test::Pipe& ready) {
  if (!test_become_other_account(groups)) return 99;
  const std::string channel = svc_path(name, ".ctl");
  auto open_one = [&] {
    const int fd = plat_unix_socket();
    if (fd >= 0 && plat_unix_connect(fd, channel) == 0) return fd;
    if (fd >= 0) ::close(fd);
    return -1;
  };
  std::vector<struct pollfd> held;
  for (int i = 0; i < count; ++i) {
    held.push_back({open_one(), POLLIN, 0});
    if (held.back().fd < 0) return 1;
  }
  if (!ready.send("ready")) return 2;
  while (again) {
    if (::poll(held.data(), held.size(), -1) < 0) return 3;
    for (struct pollfd& p : held) {
      if (p.revents == 0) continue;
      ::close(p.fd);
      p.fd = open_one();  // -1 once the channel is gone: poll passes it over
    }
  }
  ::pause();
  return 0;
}

// A running service for the tests of its control channel, with a short
// time limit for controls (that of the manager's wait for a reply), and the
// platform root open to other accounts.
struct ChannelCase {
  const char* who;
  const char* groups;  // the other account's
};

void PrintTo(const ChannelCase& c, std::ostream* out) { *out << c.who; }

class SvcChannel : public ::testing::TestWithParam<ChannelCase> {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    ::chmod(root_.root().path().c_str(), 0755);
    svc_.h = root_.install(scm_.h, "Channel");
    ASSERT_TRUE(svc_) << plat_last_error();
    pid_ = start_running(svc_.h);
    ASSERT_NE(pid_, 0u);
    root_.set_pipe_timeout(kControlLimitMs);
  }

  // Root's controls: two interrogations and the stop, each answered within
  // the time limit, and the service stopped by the last.
  void root_controls_are_answered() {
    SERVICE_STATUS st{};
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(plat_svc_control(svc_.h, SERVICE_CONTROL_INTERROGATE, &st)) << plat_last_error();
      EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
    }
    ASSERT_TRUE(plat_svc_control(svc_.h, SERVICE_CONTROL_STOP, &st)) << plat_last_error();
    SERVICE_STATUS_PROCESS done{};
    EXPECT_TRUE(plat_svc_wait_status(svc_.h, SERVICE_STOP_PENDING, 20000, &done)) << plat_last_error();
    EXPECT_EQ(done.dwCurrentState, SERVICE_STOPPED);
  }

  // The descriptors the service's process has open.
  size_t service_descriptors() const {
    DIR* d = ::opendir(("/proc/" + std::to_string(pid_) + "/fd").c_str());
    if (d == nullptr) return 0;
    size_t n = 0;
    while (struct dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
    return n;
  }

  static constexpr uint32_t kControlLimitMs = 5000;
  SvcRoot root_;  // first: it clears the administration group for root
  test::EnvVar objects_{"VORN_OBJECT_GROUP", "4242"};
  test::EnvVar admins_{"VORN_ADMIN_GROUP", "4343"};
  Sc scm_{open_manager()};
  Sc svc_;
  uint32_t pid_ = 0;
};

TEST_P(SvcChannel, IdleConnectionsOfAnotherAccountHoldUpNoControl) {
  test::Pipe ready;
  test::Child idle =
      test::fork_child([&] { return hold_connections(GetParam().groups, "Channel", 20, false, ready); });
  ASSERT_TRUE(test::wait_until([&] { return ready.take() == "ready"; }, 20s));
  root_controls_are_answered();
  idle.kill();
  EXPECT_EQ(idle.wait(), 128 + SIGKILL);
}

TEST_P(SvcChannel, AFloodOfConnectionsPastTheCapLeavesTheServiceAnsweringRoot) {
  constexpr int kHeld = 200;   // well past the 32 connections a service keeps open
  constexpr size_t kOwn = 12;  // descriptors of the service's own: standard ones, its channel, files
  test::Pipe ready;
  test::Child flood =
      test::fork_child([&] { return hold_connections(GetParam().groups, "Channel", kHeld, true, ready); });
  ASSERT_TRUE(test::wait_until([&] { return ready.take() == "ready"; }, 20s));
  EXPECT_LE(service_descriptors(), 32 + kOwn) << "the service keeps no more connections than its cap";
  root_controls_are_answered();
  flood.kill();
  EXPECT_EQ(flood.wait(), 128 + SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Accounts, SvcChannel,
                         ::testing::Values(ChannelCase{"session", "4242"}, ChannelCase{"outsider", ""}),
                         [](const testing::TestParamInfo<ChannelCase>& run) { return std::string(run.param.who); });

// The channel's tests that last a few seconds.
class LongSvcChannel : public SvcChannel {};

// The service has no descriptor free (its limit lowered to what it holds)
// and connections that say nothing wait on its channel, more than it holds
// descriptors back for: it takes what those allow, and waits between its
// attempts at the others instead of polling its channel again at once (its
// processor time stays a small part of the time), until their time limits
// free descriptors; root's controls, the stop last, get through.
TEST_P(LongSvcChannel, OutOfDescriptorsTheChannelWaitsWithoutSpinningAndAStopStillGetsThrough) {
  struct rlimit limit {};
  ASSERT_EQ(::prlimit(static_cast<pid_t>(pid_), RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = static_cast<rlim_t>(test::lowest_free_descriptor(pid_));
  ASSERT_EQ(::prlimit(static_cast<pid_t>(pid_), RLIMIT_NOFILE, &limit, nullptr), 0);
  const uint64_t cpu_before = test::process_cpu_ms(pid_);
  const auto start = std::chrono::steady_clock::now();

  test::Pipe ready;
  test::Child idle = test::fork_child([&] {
    return hold_connections(GetParam().groups, "Channel", static_cast<int>(kPlatAcceptReserve) + 2, false, ready);
  });
  ASSERT_TRUE(test::wait_until([&] { return ready.take() == "ready"; }, 20s));
  SERVICE_STATUS st{};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(plat_svc_control(svc_.h, SERVICE_CONTROL_INTERROGATE, &st)) << plat_last_error();
    EXPECT_EQ(st.dwCurrentState, SERVICE_RUNNING);
  }
  const uint64_t used_ms = test::process_cpu_ms(pid_) - cpu_before;
  const auto took_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  // A channel that spins takes a whole processor while the idle connections wait.
  EXPECT_LT(used_ms * 4, static_cast<uint64_t>(took_ms)) << used_ms << " ms of processor time in " << took_ms << " ms";

  ASSERT_TRUE(plat_svc_control(svc_.h, SERVICE_CONTROL_STOP, &st)) << plat_last_error();
  SERVICE_STATUS_PROCESS done{};
  EXPECT_TRUE(plat_svc_wait_status(svc_.h, SERVICE_STOP_PENDING, 20000, &done)) << plat_last_error();
  EXPECT_EQ(done.dwCurrentState, SERVICE_STOPPED);
  idle.kill();
  EXPECT_EQ(idle.wait(), 128 + SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(Accounts, LongSvcChannel,
                         ::testing::Values(ChannelCase{"session", "4242"}, ChannelCase{"outsider", ""}),
                         [](const testing::TestParamInfo<ChannelCase>& run) { return std::string(run.param.who); });

// Installs args[1] services "<args[0]>-<i>" and one named Common, then
// changes one setting of the service Shared twenty times (A: its
// description, B: its start type). Exit 0 when it made Common, 1 when the
// other process had, else the step that failed plus 10.
VORN_TEST_CHILD(svc_installer) {
  const std::string& who = args.at(0);
  const int count = std::stoi(args.at(1));
  Sc scm(open_manager());
  if (!scm) return 10;
  auto install = [&](const std::string& name) {
    Sc svc(plat_svc_create(scm.h, name.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                           SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, "/opt/svc", nullptr, nullptr, nullptr, nullptr,
                           nullptr));
    return svc ? ERROR_SUCCESS : plat_last_error();
  };
  int made_common = -1;
  for (int i = 0; i < count; ++i) {
    if (install(who + "-" + std::to_string(i)) != ERROR_SUCCESS) return 11;
    if (i == count / 2) {
      const uint32_t rc = install("Common");
      if (rc != ERROR_SUCCESS && rc != ERROR_SERVICE_EXISTS) return 12;
      made_common = rc == ERROR_SUCCESS ? 0 : 1;
    }
  }
  Sc shared(plat_svc_open(scm.h, "Shared", SERVICE_ALL_ACCESS));
  if (!shared) return 13;
  for (int k = 1; k <= 20; ++k) {
    if (who == "A") {
      const std::string text = "A-" + std::to_string(k);
      const SERVICE_DESCRIPTION d{text.c_str()};
      if (!plat_svc_change_config2(shared.h, SERVICE_CONFIG_DESCRIPTION, &d)) return 14;
    } else {
      const uint32_t start = k % 2 == 0 ? SERVICE_AUTO_START : SERVICE_DISABLED;
      if (!plat_svc_change_config(shared.h, SERVICE_NO_CHANGE, start, SERVICE_NO_CHANGE, nullptr, nullptr, nullptr,
                                  nullptr, nullptr, nullptr, nullptr))
        return 15;
    }
  }
  return made_common;
}

TEST(SvcManager, TwoProcessesInstallingAndChangingAtOnceLoseNothing) {
  SvcRoot root;
  Sc scm(open_manager());
  Sc shared(root.install(scm.h, "Shared"));
  ASSERT_TRUE(shared);
  constexpr int kEach = 12;
  test::Child a = test::spawn_child("svc_installer", {"A", std::to_string(kEach)});
  test::Child b = test::spawn_child("svc_installer", {"B", std::to_string(kEach)});
  const int ra = a.wait(), rb = b.wait();
  EXPECT_TRUE((ra == 0 && rb == 1) || (ra == 1 && rb == 0)) << ra << " " << rb;
  for (const char* who : {"A", "B"})
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(key_exists(std::string(who) + "-" + std::to_string(i))) << who << i;
  EXPECT_TRUE(key_exists("Common"));
  PlatSvcConfig c;
  ASSERT_TRUE(plat_svc_query_config(shared.h, c));
  EXPECT_EQ(c.description, "A-20");
  EXPECT_EQ(c.start_type, SERVICE_AUTO_START);
}

// A create with every setting, and whether a service holds them all.
SC_HANDLE create_full(SC_HANDLE scm) {
  return plat_svc_create(scm, "Crashy", "Crash Test", SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START,
                         SERVICE_ERROR_SEVERE, "/opt/svc -x", "Network", nullptr, "Tcpip\0+NetGroup\0\0", nullptr,
                         nullptr);
}

bool holds_everything(SC_HANDLE h) {
  PlatSvcConfig c;
  return plat_svc_query_config(h, c) && c.type == SERVICE_WIN32_OWN_PROCESS && c.start_type == SERVICE_AUTO_START &&
         c.error_control == SERVICE_ERROR_SEVERE && c.binary_path == "/opt/svc -x" && c.load_order_group == "Network" &&
         c.dependencies == std::vector<std::string>{"Tcpip", "+NetGroup"} && c.display_name == "Crash Test";
}

TEST(LongSvcManager, CreateOrDeleteStoppedAtAnyWriteLeavesAWholeServiceOrNone) {
  SvcRoot root;
  Sc scm(open_manager());
  for (const bool deleting : {false, true}) {
    for (const bool kill : {true, false}) {
      SCOPED_TRACE(std::string(deleting ? "delete" : "create") + (kill ? ", killed" : ", failed"));
      bool finished = false;
      int n = 1;
      for (; !finished && n < 200; ++n) {
        SCOPED_TRACE(n);
        if (deleting) {
          Sc made(create_full(scm.h));  // from the round before, or made now
          ASSERT_TRUE(made || plat_last_error() == ERROR_SERVICE_EXISTS);
        }
        auto op = [deleting] {
          Sc m(open_manager());
          if (!deleting) return Sc(create_full(m.h)) ? 0 : 1;
          Sc svc(plat_svc_open(m.h, "Crashy", SERVICE_ALL_ACCESS));
          return svc && plat_svc_delete(svc.h) ? 0 : 1;
        };
        int rc;
        if (kill) {
          test::Child child = test::fork_child([&] {
            test::CrashPoint crash(n);
            return op();
          });
          rc = child.wait();
          ASSERT_TRUE(rc == 0 || rc == 128 + SIGKILL) << rc;
        } else {
          test::FaultInjection fault(test::FaultCall::kChange, n, ENOSPC);
          rc = op();
        }
        finished = rc == 0;
        // What is left is a whole service or none ...
        Sc svc(plat_svc_open(scm.h, "Crashy", SERVICE_ALL_ACCESS));
        if (svc) {
          EXPECT_TRUE(holds_everything(svc.h));
          EXPECT_FALSE(deleting && finished) << "a finished delete left it";
          if (!deleting) {
            ASSERT_TRUE(plat_svc_delete(svc.h)) << plat_last_error();
          }
        } else {
          EXPECT_EQ(plat_last_error(), ERROR_SERVICE_DOES_NOT_EXIST);
          EXPECT_FALSE(!deleting && finished) << "a finished create left none";
        }
        // ... and the next create of the name succeeds (its remains taken away).
        if (!svc || !deleting) {
          Sc again(create_full(scm.h));
          ASSERT_TRUE(again) << plat_last_error();
          EXPECT_TRUE(holds_everything(again.h));
          if (!deleting) {
            ASSERT_TRUE(plat_svc_delete(again.h));
          }
        }
      }
      EXPECT_TRUE(finished) << "the operation never ran to its end";
      EXPECT_GT(n, 5) << "it was stopped at each of its writes";
    }
  }
}

// Two whole configurations of the service Crashy (create_full makes the
// first), which differ in every setting a change can make; the second has
// no load-order group and no group dependencies, so that a change to it
// also removes values.
struct Settings {
  uint32_t type, start, error_control;
  const char* path;
  const char* group;
  const char* dependencies;  // as the calls take them
  std::vector<std::string> listed;  // as the configuration lists them
  const char* display;
};

const Settings kFirst = {SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_SEVERE, "/opt/svc -x", "Network",
                         "Tcpip\0+NetGroup\0\0", {"Tcpip", "+NetGroup"}, "Crash Test"};
const Settings kSecond = {SERVICE_WIN32_OWN_PROCESS | 0x100, SERVICE_DISABLED, SERVICE_ERROR_IGNORE, "/opt/svc -y", "",
                          "Afd\0\0", {"Afd"}, "Crash Test Two"};

bool change_to(SC_HANDLE h, const Settings& s) {
  return plat_svc_change_config(h, s.type, s.start, s.error_control, s.path, s.group, nullptr, s.dependencies, nullptr,
                                nullptr, s.display);
}

// Which of the two the service holds, whole: 1 or 2, else 0.
int settings_held(SC_HANDLE h) {
  PlatSvcConfig c;
  if (!plat_svc_query_config(h, c)) return 0;
  for (int which : {1, 2}) {
    const Settings& s = which == 1 ? kFirst : kSecond;
    if (c.type == s.type && c.start_type == s.start && c.error_control == s.error_control && c.binary_path == s.path &&
        c.load_order_group == s.group && c.dependencies == s.listed && c.display_name == s.display &&
        c.account == kSvcLocalSystem)
      return which;
  }
  return 0;
}

TEST(LongSvcManager, ChangeKilledAtAnyWriteOrCallLeavesTheOldSettingsOrTheNew) {
  SvcRoot root;
  Sc scm(open_manager());
  Sc svc(create_full(scm.h));
  ASSERT_TRUE(svc) << plat_last_error();
  ASSERT_EQ(settings_held(svc.h), 1);
  struct Kill {
    const char* where;
    test::FaultCall counted;
    test::CrashWhen when;
  };
  for (const Kill& k : {Kill{"instead of a write", test::FaultCall::kChange, test::CrashWhen::kInstead},
                        Kill{"after a write", test::FaultCall::kChange, test::CrashWhen::kAfter},
                        Kill{"at a system call", test::FaultCall::kEvery, test::CrashWhen::kInstead}}) {
    SCOPED_TRACE(k.where);
    int killed = 0;
    test::kill_at_each_change(
        [&] { ASSERT_TRUE(change_to(svc.h, kFirst)) << plat_last_error(); },
        [&](int n) {
          Sc m(open_manager());
          Sc own(plat_svc_open(m.h, "Crashy", SERVICE_ALL_ACCESS));
          if (!own) return 1;
          test::CrashPoint crash(n, k.when, k.counted);
          return change_to(own.h, kSecond) ? 0 : 2;
        },
        [&](int n, bool acknowledged) {
          const int held = settings_held(svc.h);
          EXPECT_NE(held, 0) << "killed at " << n << ": a half-changed service";
          if (acknowledged) {
            EXPECT_EQ(held, 2) << "a finished change did not land";
          }
          killed += acknowledged ? 0 : 1;
        },
        2000);
    std::printf("%s: killed at %d points\n", k.where, killed);
    EXPECT_GE(killed, 2) << "it was killed at each of its points";
  }
}

TEST(LongSvcManager, ChangesKilledAtRandomLeaveTheOldSettingsOrTheNew) {
  unsigned seed = std::random_device{}();
  if (const char* s = std::getenv("VORN_TEST_SEED")) seed = static_cast<unsigned>(std::stoul(s));
  std::printf("seed %u (VORN_TEST_SEED)\n", seed);
  std::mt19937 rng(seed);
  SvcRoot root;
  Sc scm(open_manager());
  Sc svc(create_full(scm.h));
  ASSERT_TRUE(svc) << plat_last_error();
  int seen[3] = {0, 0, 0};
  for (int kill = 0; kill < 100; ++kill) {
    // A process that changes the service from one configuration to the other
    // and back, over and over, killed at a random moment once its first
    // change is done (a process's first change takes longer: its first
    // reads of the registry).
    test::Pipe changing;
    test::Child changer = test::fork_child([&changing] {
      Sc m(open_manager());
      Sc own(plat_svc_open(m.h, "Crashy", SERVICE_ALL_ACCESS));
      if (!own || !change_to(own.h, kSecond) || !changing.send("1")) return 1;
      for (bool second = false;; second = !second)
        if (!change_to(own.h, second ? kSecond : kFirst)) return 2;
    });
    ASSERT_TRUE(test::wait_until([&] { return !changing.take().empty(); }, 60s)) << "kill " << kill;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 150000));
    changer.kill();
    ASSERT_EQ(changer.wait(), 128 + SIGKILL) << "kill " << kill;
    const int held = settings_held(svc.h);
    ++seen[held];
    EXPECT_NE(held, 0) << "kill " << kill << ": a half-changed service";
  }
  std::printf("first settings %d, second %d, half-changed %d\n", seen[1], seen[2], seen[0]);
  EXPECT_GT(seen[1], 0);
  EXPECT_GT(seen[2], 0);
}

}  // namespace
}  // namespace vorn::plat
