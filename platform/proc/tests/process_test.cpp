// Processes started, ended and looked at through their handles: exit codes,
// termination, failures, and the descriptors a started program gets.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_process.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

// Exits with args[0] as its code; with "args" first, exits 0 only when the
// remaining arguments arrived exactly as expected.
VORN_TEST_CHILD(proc_exit_with) {
  if (args.at(0) == "args")
    return args.size() == 4 && args[1] == "two words" && args[2] == "$HOME;|*" && args[3].empty() ? 0 : 1;
  if (args.at(0) == "hang") {
    PlatObjectHandle never = plat_event_create(nullptr, true, false, false);
    plat_wait(never, 10000);
    plat_close_handle(never);
    return 4;
  }
  return std::stoi(args[0]);
}

// The test program is started by its native path, whatever platform root
// the caller's environment names.
PlatObjectHandle spawn_self(const std::vector<std::string>& args, uint32_t* pid) {
  test::EnvVar native_paths("VORN_PLATFORM_ROOT", nullptr);
  std::vector<std::string> argv = {"/proc/self/exe", "--vorn-child", "proc_exit_with"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::string exe = "/proc/self/exe";
  return plat_process_spawn(exe, argv, nullptr, pid);
}

TEST(Process, ExitCodesStillActiveAndTermination) {
  struct Case {
    const char* label;
    std::vector<std::string> args;
    bool terminate;
    uint32_t code;
  } cases[] = {
      {"exit 42", {"42"}, false, 42},
      {"exit -1 reads 255", {"-1"}, false, 255},
      {"argument vector passes unchanged", {"args", "two words", "$HOME;|*", ""}, false, 0},
      {"terminated with 3", {"hang"}, true, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    uint32_t pid = 0;
    PlatObjectHandle h = spawn_self(c.args, &pid);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(plat_process_id(h), pid);
    if (c.terminate) {
      uint32_t code = 0;
      EXPECT_TRUE(plat_process_exit_code(h, &code));
      EXPECT_EQ(code, STILL_ACTIVE);
      EXPECT_TRUE(plat_process_exists(pid));
      EXPECT_TRUE(plat_process_terminate(h, c.code));
    }
    EXPECT_EQ(plat_wait(h, 5000), WAIT_OBJECT_0);
    uint32_t code = 0;
    EXPECT_TRUE(plat_process_exit_code(h, &code));
    EXPECT_EQ(code, c.code);
    EXPECT_FALSE(plat_process_exists(pid));  // ended, though not yet reaped
    EXPECT_TRUE(plat_close_handle(h));
  }
}

TEST(Process, FailuresAndLiveness) {
  EXPECT_EQ(plat_process_spawn("/no/such/program", {}, nullptr, nullptr), nullptr);
  EXPECT_EQ(plat_last_error(), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(plat_process_spawn("no-such-program-anywhere", {}, nullptr, nullptr), nullptr);
  EXPECT_EQ(plat_last_error(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(plat_process_exists(0));
  EXPECT_TRUE(plat_process_exists(plat_process_current_id()));
  EXPECT_TRUE(plat_process_exists(1));  // another account's process counts
  EXPECT_EQ(plat_process_open(0), nullptr);
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_PARAMETER);
  uint32_t code = 0;
  EXPECT_FALSE(plat_process_exit_code(nullptr, &code));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_HANDLE);
}

// The process calls go through the platform's call table: a failure put in
// there reaches the caller, and liveness falls back to /proc/<pid>/stat when
// the executable link cannot be read.
TEST(Process, FailuresInjectedThroughTheCallTableReachTheCaller) {
  PlatCalls calls = plat_calls_real();
  calls.pidfd_open = [](pid_t, unsigned) { return errno = EMFILE, -1; };
  calls.readlink = [](const char*, char*, size_t) -> ssize_t { return errno = EACCES, -1; };
  const PlatCalls* before = plat_calls_replace(&calls);
  PlatObjectHandle h = plat_process_open(plat_process_current_id());
  uint32_t error = plat_last_error();
  bool self_running = plat_process_exists(plat_process_current_id());
  plat_calls_replace(before);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(error, ERROR_TOO_MANY_OPEN_FILES);
  EXPECT_TRUE(self_running);
}

TEST(Process, StandardHandlesAreTheOnesGiven) {
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  PlatSpawnOptions opt;
  opt.std_fds[1] = out[1];
  std::vector<std::string> argv = {"echo", "hello there"};
  PlatObjectHandle h = plat_process_spawn("echo", argv, &opt, nullptr);  // found along PATH
  ASSERT_NE(h, nullptr);
  ::close(out[1]);
  char buf[64] = {};
  ssize_t n = ::read(out[0], buf, sizeof buf - 1);
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "hello there\n");
  EXPECT_EQ(plat_wait(h, 5000), WAIT_OBJECT_0);
  ::close(out[0]);
  plat_close_handle(h);
}

TEST(Process, InheritableDescriptorsOfTheCallerStayBehind) {
  // A descriptor without close-on-exec, as a process may get one from its
  // own parent.
  const int stray = ::fcntl(0, F_DUPFD, 20);
  ASSERT_GE(stray, 20);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  PlatSpawnOptions opt;
  opt.std_fds[1] = out[1];
  std::vector<std::string> argv = {"ls", "/proc/self/fd"};
  PlatObjectHandle h = plat_process_spawn("ls", argv, &opt, nullptr);
  ASSERT_NE(h, nullptr);
  ::close(out[1]);
  std::string listed;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) listed.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(plat_wait(h, 5000), WAIT_OBJECT_0);
  ::close(out[0]);
  ::close(stray);
  plat_close_handle(h);
  // ls itself lists the folder through one descriptor of its own (3).
  EXPECT_EQ(listed, "0\n1\n2\n3\n");
}

}  // namespace
}  // namespace vorn::plat
