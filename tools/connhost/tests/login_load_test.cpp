// The connection service under load: dialogues by the hundred (whole, and
// left at the prompts), silent callers, the cap on dialogues and each
// address's share of it, callers who leave at once, sessions that cannot
// start, and a service out of descriptors. What the service holds
// (descriptors, threads) comes back to its level.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/socket_pair.h"
#include "testsupport/testsupport.h"
#include "tools/connhost/listen/session.h"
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

// 200 whole logins, then twice as many callers at once as the service runs
// dialogues, who leave at the "Login:" or the "Password:" prompt (each of
// four addresses with its share): the service's descriptors and threads come
// back to their level (each dialogue's channel over the connection
// included). The settings are the defaults.
TEST_F(LongConnhostLogin, DescriptorsAndThreadsComeBackToTheirLevelAfterManyDialogues) {
  PortService svc(root_, &accounts_, "ManyLogins", "-n");
  ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING);
  ASSERT_TRUE(whole_login(svc.port, "tester", "secret")) << events_of("ManyLogins");
  ASSERT_TRUE(no_session_left(svc.pid()));
  const size_t fds = open_fd_count(svc.pid()), threads = thread_count(svc.pid());

  EXPECT_EQ(run_clients(200, 8, [&](int) { return whole_login(svc.port, "tester", "secret"); }), 200)
      << events_of("ManyLogins");
  EXPECT_TRUE(no_session_left(svc.pid()));
  EXPECT_TRUE(back_to_level(svc.pid(), fds, threads));
  // Left at the prompts, as many at once as the service runs dialogues, a
  // share from each address.
  constexpr int kAtOnce = static_cast<int>(kLoginDialoguesDefault);
  constexpr int kSources = static_cast<int>(kLoginDialoguesShareDivisor);
  for (int wave = 0; wave < 2; ++wave) {
    std::atomic<int> good{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kAtOnce; ++i)
      callers.emplace_back([&, i] {
        DialogueClient c;
        if (!c.connect(svc.port, "127.0.0." + std::to_string(1 + i % kSources)) || !c.expect("Login:")) return;
        if (i % 2 == 1 && !(c.send_line("tester") && c.expect("Password:"))) return;
        c.close();
        good.fetch_add(1);
      });
    for (std::thread& t : callers) t.join();
    EXPECT_EQ(good.load(), kAtOnce) << "wave " << wave << events_of("ManyLogins");
    EXPECT_TRUE(back_to_level(svc.pid(), fds, threads)) << "wave " << wave;
  }
  EXPECT_TRUE(whole_login(svc.port, "tester", "secret")) << "the service still serves";
}

// Callers who say nothing are dropped at the dialogue's time limit; beyond
// the cap on dialogues a connection is closed at once and the refusal
// logged; then everything held comes back to its level and a login works.
TEST_F(LongConnhostLogin, SilentCallersAreDroppedAtTheTimeLimitAndTheCapRefusesMore) {
  PortService svc(root_, &accounts_, "Silent", "-n", 0,
                  {{"LoginTimeLimit", 2}, {"LoginDialogues", 4}, {"LoginDialoguesPerSource", 4}});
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

// A hundred callers who connect and leave at the "Login:" prompt, two at a
// time, against a cap of eight dialogues: a caller who has left ends its
// dialogue at once (the pause after the failure line is for a caller still
// there), so none of them is refused and a login that follows is served.
TEST_F(LongConnhostLogin, CallersWhoLeaveAtThePromptHoldNoDialogue) {
  PortService svc(root_, &accounts_, "Burst", "-n", 0, {{"LoginDialogues", 8}, {"LoginDialoguesPerSource", 8}});
  ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(run_clients(100, 2,
                        [&](int) {
                          DialogueClient c;
                          if (!c.connect(svc.port) || !c.expect("Login:")) return false;
                          c.close();
                          return true;
                        }),
            100)
      << events_of("Burst");
  EXPECT_TRUE(whole_login(svc.port, "tester", "secret")) << events_of("Burst");
  EXPECT_EQ(events_with("Burst", "connection(s) refused"), 0u) << events_of("Burst");
  EXPECT_TRUE(wait_until([&] { return events_with("Burst", "after 0 attempt(s). Error code -12") == 100; }, 30s))
      << events_of("Burst");
}

// One address (127.0.0.1) holds silent connections past the cap on
// dialogues, opening another for each one refused, while Debian's telnet
// logs in three times from another (127.0.0.2): the first address gets its
// share of the cap (a quarter) and no more, and every login from the other
// reaches "Login:" and succeeds.
TEST_F(LongConnhostLogin, OneAddressHoldingWhatItCanLeavesTheOthersTheirLogins) {
  PortService svc(root_, &accounts_, "Shared", "-n", 0, {{"LoginDialogues", 8}});
  ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING);
  constexpr int kShare = 8 / static_cast<int>(kLoginDialoguesShareDivisor);
  std::atomic<bool> done{false};
  std::atomic<int> holding{0}, most{0}, refused{0};
  std::vector<std::thread> hostile;
  for (int i = 0; i < 10; ++i)
    hostile.emplace_back([&] {
      while (!done) {
        DialogueClient c;
        if (!c.connect(svc.port, "127.0.0.1")) continue;
        if (!c.expect("Login:")) {
          refused.fetch_add(1);
          continue;
        }
        const int now = holding.fetch_add(1) + 1;
        for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
        }
        // Silent until the service drops it, or the test ends.
        while (!done && !c.closed(100)) {
        }
        holding.fetch_sub(1);
      }
    });
  EXPECT_TRUE(wait_until([&] { return holding.load() == kShare && refused.load() > 0; }, 30s))
      << holding.load() << " held, " << refused.load() << " refused";
  for (int i = 0; i < 3; ++i) {
    const ProgramRun run = telnet(accounts_, svc.port,
                                  {"expect=Login:", "send=tester", "expect=Password:", "send=secret",
                                   "expect=STANDIN pid=", "send=.exit 0", "eof"},
                                  "127.0.0.2");
    EXPECT_EQ(run.exit_code, 0) << "login " << i << ": " << run.out << run.err << events_of("Shared");
  }
  done = true;
  for (std::thread& t : hostile) t.join();
  EXPECT_EQ(most.load(), kShare);
  EXPECT_TRUE(wait_event("Shared",
                         "login dialogues from the address 127.0.0.1 are running, as many as the "
                         "LoginDialoguesPerSource setting allows"))
      << events_of("Shared");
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

// Lowers the descriptor limit of process pid to the lowest number it has
// free (prlimit, run in the folder out): it has no descriptor left.
bool no_descriptor_left(uint32_t pid, const TempDir& out) {
  return run_program("/usr/bin/prlimit",
                     {"--pid", std::to_string(pid), "--nofile=" + std::to_string(lowest_free_descriptor(pid)) + ":"},
                     {}, out.path())
             .exit_code == 0;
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
  ASSERT_TRUE(no_descriptor_left(pid, out));
  DialogueClient waiting;
  ASSERT_TRUE(waiting.connect(port));
  EXPECT_TRUE(wait_event("Starved", "Accept failed")) << events_of("Starved");
  const uint64_t before = process_cpu_ms(pid);
  std::this_thread::sleep_for(2s);
  // A listener that spins takes the whole two seconds of a processor.
  EXPECT_LT(process_cpu_ms(pid) - before, 500u) << "the listener waits between its attempts";
  EXPECT_EQ(events_with("Starved", "Accept failed"), 1u) << events_of("Starved");

  ASSERT_EQ(run_program("/usr/bin/prlimit", {"--pid", pid_text, "--nofile=" + soft + ":"}, {}, out.path()).exit_code, 0);
  EXPECT_TRUE(waiting.expect("STANDIN pid=", 10000)) << waiting.seen;
  EXPECT_EQ(events_with("Starved", "Accept failed"), 1u);
  waiting.close();
  held.close();
}

// A service with no descriptor free, its listener waiting for connections
// or (out of descriptors) for one that waits: a stop still reaches it
// through its control channel, and it stops within its limit.
TEST(LongConnhostListener, AServiceWithNoDescriptorFreeStillStops) {
  for (const bool starved : {false, true}) {
    SCOPED_TRACE(starved ? "a connection waits" : "no connection waits");
    ConnhostRoot root(false);
    TempDir out;
    PortService svc(root, nullptr, "NoneFree", "-n", 1);
    ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING);
    const uint32_t pid = svc.pid();
    DialogueClient held;
    ASSERT_TRUE(held.connect(svc.port) && held.expect("STANDIN pid=")) << held.seen;
    ASSERT_TRUE(no_descriptor_left(pid, out));
    DialogueClient waiting;
    if (starved) {
      ASSERT_TRUE(waiting.connect(svc.port));
      EXPECT_TRUE(wait_event("NoneFree", "Accept failed")) << events_of("NoneFree");
    }
    SERVICE_STATUS st{};
    EXPECT_TRUE(plat::plat_svc_control(svc.svc, SERVICE_CONTROL_STOP, &st)) << plat::plat_last_error();
    SERVICE_STATUS_PROCESS done{};
    EXPECT_TRUE(plat::plat_svc_wait_status(svc.svc, SERVICE_STOP_PENDING, 30000, &done)) << plat::plat_last_error();
    EXPECT_EQ(done.dwCurrentState, SERVICE_STOPPED);
    waiting.close();
    held.close();
  }
}

}  // namespace
}  // namespace vorn
