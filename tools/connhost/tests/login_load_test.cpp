// The connection service under load: dialogues by the hundred (whole, and
// left at the prompts), silent callers and the cap on dialogues, sessions
// that cannot start, and a listener out of descriptors. What the service
// holds (descriptors, threads) comes back to its level.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/socket_pair.h"
#include "testsupport/testsupport.h"
#include "tools/connhost/tests/connhost_root.h"
#include "tools/connhost/tests/login_fixture.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using namespace vorn::test;

// Runs count clients, width of them at a time; how many succeeded.
int run_clients(int count, int width, const std::function<bool(int)>& client) {
  std::atomic<int> next{0}, good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < width; ++t)
    threads.emplace_back([&] {
      for (int i; (i = next.fetch_add(1)) < count;)
        if (client(i)) good.fetch_add(1);
    });
  for (std::thread& t : threads) t.join();
  return good.load();
}

// Waits until the service holds no more descriptors and threads than the
// level; the message says what it holds.
::testing::AssertionResult back_to_level(uint32_t pid, size_t fds, size_t threads) {
  if (wait_until([&] { return open_fd_count(pid) <= fds && thread_count(pid) <= threads; }, 60s, 50ms))
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << open_fd_count(pid) << " descriptors (level " << fds << "), "
                                       << thread_count(pid) << " threads (level " << threads << "):\n"
                                       << open_fd_targets(pid);
}

// One whole login and session, and its end.
bool whole_login(uint16_t port, const char* user, const char* password) {
  DialogueClient c;
  return log_in(c, port, user, password) && c.send_line(".exit 0") && c.closed(30000);
}

// 200 whole logins, then 200 callers who leave at the "Login:" or the
// "Password:" prompt: the service's descriptors and threads come back to
// their level (each dialogue's channel over the connection included).
TEST_F(LongConnhostLogin, DescriptorsAndThreadsComeBackToTheirLevelAfterManyDialogues) {
  PortService svc(root_, &accounts_, "ManyLogins", "-n", 0, {{"LoginDialogues", 128}});
  ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING);
  ASSERT_TRUE(whole_login(svc.port, "tester", "secret")) << events_of("ManyLogins");
  ASSERT_TRUE(no_session_left(svc.pid()));
  const size_t fds = open_fd_count(svc.pid()), threads = thread_count(svc.pid());

  EXPECT_EQ(run_clients(200, 8, [&](int) { return whole_login(svc.port, "tester", "secret"); }), 200)
      << events_of("ManyLogins");
  EXPECT_TRUE(no_session_left(svc.pid()));
  EXPECT_TRUE(back_to_level(svc.pid(), fds, threads));
  // Left at the prompts, 100 at a time (each dialogue then pauses before it
  // ends, holding one of the LoginDialogues until then).
  for (int wave = 0; wave < 2; ++wave) {
    EXPECT_EQ(run_clients(100, 100,
                          [&](int i) {
                            DialogueClient c;
                            if (!c.connect(svc.port) || !c.expect("Login:")) return false;
                            if (i % 2 == 1 && !(c.send_line("tester") && c.expect("Password:"))) return false;
                            c.close();
                            return true;
                          }),
              100);
    EXPECT_TRUE(back_to_level(svc.pid(), fds, threads)) << "wave " << wave;
  }
  EXPECT_TRUE(whole_login(svc.port, "tester", "secret")) << "the service still serves";
}

// Callers who say nothing are dropped at the dialogue's time limit; beyond
// the cap on dialogues a connection is closed at once and the refusal
// logged; then everything held comes back to its level and a login works.
TEST_F(LongConnhostLogin, SilentCallersAreDroppedAtTheTimeLimitAndTheCapRefusesMore) {
  PortService svc(root_, &accounts_, "Silent", "-n", 0, {{"LoginTimeLimit", 2}, {"LoginDialogues", 4}});
  ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING);
  ASSERT_TRUE(whole_login(svc.port, "tester", "secret")) << events_of("Silent");
  ASSERT_TRUE(no_session_left(svc.pid()));
  const size_t fds = open_fd_count(svc.pid()), threads = thread_count(svc.pid());

  DialogueClient silent[4], more[2];
  for (DialogueClient& c : silent) ASSERT_TRUE(c.connect(svc.port) && c.expect("Login:")) << c.seen;
  for (DialogueClient& c : more) {
    ASSERT_TRUE(c.connect(svc.port));
    EXPECT_TRUE(c.closed(10000)) << "a connection beyond the cap is closed";
    EXPECT_EQ(c.seen.find("Login:"), std::string::npos) << c.seen;
  }
  EXPECT_TRUE(wait_event("Silent", "connection(s) refused: 4 login dialogues are running")) << events_of("Silent");
  for (DialogueClient& c : silent) {
    // Within the limit, far within the pause the dialogue's end would take.
    EXPECT_TRUE(c.closed(4000)) << "a silent caller is dropped at the limit";
    EXPECT_NE(c.seen.find("Telnet failure during logon dlrc=-12"), std::string::npos) << c.seen;
  }
  EXPECT_TRUE(back_to_level(svc.pid(), fds, threads));
  EXPECT_TRUE(whole_login(svc.port, "tester", "secret")) << events_of("Silent");
}

// A connection whose session program cannot start is told so and closed;
// nothing of it stays with the service.
TEST(LongConnhostListener, ASessionProgramThatCannotStartLeavesNothingBehind) {
  ConnhostRoot root(false);
  PortService svc(root, nullptr, "Missing", "-n", 1, {}, {}, "/bin/vorn_missing");
  ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING);
  auto refused = [&](int) {
    DialogueClient c;
    return c.connect(svc.port) && c.closed(20000) &&
           c.seen.find("Failure to execute vorn_missing") != std::string::npos;
  };
  const size_t threads = thread_count(svc.pid());
  ASSERT_TRUE(refused(0));
  ASSERT_TRUE(wait_until([&] { return thread_count(svc.pid()) <= threads; }, 10s, 20ms));
  const size_t fds = open_fd_count(svc.pid());
  EXPECT_EQ(run_clients(50, 5, refused), 50);
  EXPECT_TRUE(back_to_level(svc.pid(), fds, threads));
}

// Processor time (clock ticks) pid has used.
uint64_t cpu_ticks(uint32_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return 0;
  std::istringstream in(stat.substr(paren + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 0; i < 11 && in >> field; ++i) {
  }
  in >> utime >> stime;
  return utime + stime;
}

// The lowest descriptor number pid has free.
int lowest_free_fd(uint32_t pid) {
  for (int fd = 0;; ++fd)
    if (!std::filesystem::exists("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd))) return fd;
}

// A listener that has no descriptor left for the next connection says so
// once and waits instead of spinning; once descriptors are free again the
// waiting caller gets its session.
TEST(LongConnhostListener, AListenerOutOfDescriptorsSaysSoOnceAndWaits) {
  ConnhostRoot root(false);
  TempDir out;
  PortService svc(root, nullptr, "Starved", "-n", 1);
  ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING);
  const uint16_t port = svc.port;
  const uint32_t pid = svc.pid();
  DialogueClient held;
  ASSERT_TRUE(held.connect(port) && held.expect("STANDIN pid=")) << held.seen;
  const std::string limits = proc_line(pid, "limits", "Max open files");
  const std::string soft = limits.substr(0, limits.find(' '));

  // No descriptor left below the limit: the next accept fails.
  const std::string pid_text = std::to_string(pid);
  ASSERT_EQ(run_program("/usr/bin/prlimit", {"--pid", pid_text, "--nofile=" + std::to_string(lowest_free_fd(pid)) + ":"},
                        {}, out.path())
                .exit_code,
            0);
  DialogueClient waiting;
  ASSERT_TRUE(waiting.connect(port));
  EXPECT_TRUE(wait_event("Starved", "Accept failed")) << events_of("Starved");
  const uint64_t before = cpu_ticks(pid);
  std::this_thread::sleep_for(2s);
  // A listener that spins takes the whole two seconds of a processor.
  EXPECT_LT(cpu_ticks(pid) - before, 50u) << "the listener waits between its attempts";
  EXPECT_EQ(events_with("Starved", "Accept failed"), 1u) << events_of("Starved");

  ASSERT_EQ(run_program("/usr/bin/prlimit", {"--pid", pid_text, "--nofile=" + soft + ":"}, {}, out.path()).exit_code, 0);
  EXPECT_TRUE(waiting.expect("STANDIN pid=", 10000)) << waiting.seen;
  EXPECT_EQ(events_with("Starved", "Accept failed"), 1u);
  waiting.close();
  held.close();
}

}  // namespace
}  // namespace vorn
