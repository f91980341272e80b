// The keepers of a service's logins: ended at any point of their lives (while
// they start, while they wait with their PAM transaction begun, while they
// hold a connection), they are replaced and logins go on; keepers that keep
// ending at their start are reported once; a keeper's transaction begun
// ahead gives way to the PAM stack as it is when a login starts; and every
// transaction a keeper begins is ended, whichever way the keeper ends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"
#include "tools/connhost/tests/connhost_root.h"
#include "tools/connhost/tests/login_fixture.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using namespace vorn::test;

// The helper that forks the service's keepers.
uint32_t helper_of(uint32_t service_pid) {
  uint32_t helper = 0;
  EXPECT_TRUE(wait_until(
      [&] {
        for (uint32_t kid : children_of(service_pid))
          if (keeper_process(kid)) helper = kid;
        return helper != 0;
      },
      20s, 20ms));
  return helper;
}

// The helper's keepers that wait for a connection.
std::vector<uint32_t> keepers_waiting(uint32_t helper) {
  std::vector<uint32_t> out;
  for (uint32_t kid : children_of(helper)) {
    std::string name = read_file("/proc/" + std::to_string(kid) + "/comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    if (!name.empty() && name != kKeeperWorkingName) out.push_back(kid);
  }
  return out;
}

// Whether pid has begun a PAM transaction (a keeper, the login's it
// prepares while it waits).
bool has_begun(const PamAccounts& accounts, uint32_t pid) {
  return read_file(accounts.ledger()).find(std::to_string(pid) + " begun ") != std::string::npos;
}

// Whether the helper holds two keepers ready, each with its login's PAM
// transaction begun; they into *waiting (when given).
bool keepers_prepared(const PamAccounts& accounts, uint32_t helper, std::vector<uint32_t>* waiting = nullptr) {
  const std::vector<uint32_t> now = keepers_waiting(helper);
  if (waiting != nullptr) *waiting = now;
  return now.size() == 2 && has_begun(accounts, now[0]) && has_begun(accounts, now[1]);
}

// A login of tester with password that is refused, with Debian's telnet
// client, which leaves at the next "Login:".
ProgramRun refused_with_telnet(const PamAccounts& accounts, uint16_t port, const std::string& password) {
  return telnet(accounts, port,
                {"expect=Login:", "send=tester", "expect=Password:", "send=" + password, "expect=Invalid user/password",
                 "expect=Login:"});
}

// A whole login of tester with Debian's telnet client, and its session's end.
ProgramRun login_with_telnet(const PamAccounts& accounts, uint16_t port) {
  return telnet(accounts, port,
                {"expect=Login:", "send=tester", "expect=Password:", "send=secret",
                 "expect=STANDIN pid=", "send=.exit 0", "eof"});
}

bool has(const std::vector<uint32_t>& set, uint32_t pid) { return std::find(set.begin(), set.end(), pid) != set.end(); }

TEST_F(LongConnhostLogin, KeepersEndedAtAnyPointOfTheirLivesAreReplacedAndLoginsGoOn) {
  PortService svc(root_, &accounts_, "Keepers", "-n");
  ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING);
  const uint32_t helper = helper_of(svc.pid());
  ASSERT_NE(helper, 0u);

  // Waiting, each with its login's PAM transaction begun.
  std::vector<uint32_t> waiting;
  ASSERT_TRUE(wait_until([&] { return keepers_prepared(accounts_, helper, &waiting); }, 30s, 20ms));
  for (uint32_t k : waiting) kill_process(k);
  ProgramRun run = login_with_telnet(accounts_, svc.port);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err << events_of("Keepers");
  ASSERT_TRUE(no_session_left(svc.pid()));

  // Holding a connection: the caller's connection ends with it.
  DialogueClient c;
  ASSERT_TRUE(c.connect(svc.port) && c.expect("Login:")) << c.seen;
  const std::vector<uint32_t> working = sessions_of(svc.pid());
  ASSERT_EQ(working.size(), 1u);
  kill_process(working[0]);
  EXPECT_TRUE(c.closed(20000)) << c.seen;
  run = login_with_telnet(accounts_, svc.port);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err << events_of("Keepers");

  // Starting: held at their pam_start. The two that take the places of those
  // waiting, then the one the helper tries after a pause, are killed there:
  // three failed starts in a row, said once.
  ASSERT_TRUE(write_file(accounts_.gate(), ""));
  const int gate = ::open(accounts_.gate().c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(gate, 0);
  ASSERT_EQ(::flock(gate, LOCK_EX), 0);
  ASSERT_TRUE(wait_until([&] { return (waiting = keepers_waiting(helper)).size() == 2; }, 30s, 20ms));
  for (uint32_t k : waiting) kill_process(k);
  for (const size_t expected : {size_t{2}, size_t{1}}) {
    ASSERT_TRUE(wait_until(
        [&] {
          waiting = keepers_waiting(helper);
          return waiting.size() == expected &&
                 std::none_of(waiting.begin(), waiting.end(), [&](uint32_t k) { return has(killed_, k); });
        },
        30s, 20ms))
        << testing::PrintToString(waiting);
    for (uint32_t k : waiting) {
      EXPECT_FALSE(has_begun(accounts_, k)) << "held at its start";
    }
    if (expected == 2) {
      for (uint32_t k : waiting) kill_process(k);
    } else {
      kill_process(waiting[0]);
    }
  }
  EXPECT_TRUE(wait_event("Keepers", "end as they start: 3 in a row, the last killed by signal 9"))
      << events_of("Keepers");
  ::close(gate);
  run = login_with_telnet(accounts_, svc.port);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err << events_of("Keepers");
  EXPECT_EQ(events_with("Keepers", "end as they start"), 1u) << events_of("Keepers");
  // No keeper is left ended and not reaped.
  for (uint32_t k : killed_) {
    EXPECT_FALSE(has(child_processes(helper, true), k)) << k;
  }
  EXPECT_TRUE(no_session_left(svc.pid()));
}

// The administrator denies every account in the stack between two logins:
// the second is refused, although the keepers held ready began their
// transactions before the change; put back, the next login is admitted,
// whichever stack the keeper that takes it began its transaction with.
TEST_F(LongConnhostLogin, AChangedPamStackHoldsFromTheNextLogin) {
  PortService svc(root_, &accounts_, "Restack", "-n");
  ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING);
  const uint32_t helper = helper_of(svc.pid());
  ProgramRun run = login_with_telnet(accounts_, svc.port);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err << events_of("Restack");

  ASSERT_TRUE(wait_until([&] { return keepers_prepared(accounts_, helper); }, 30s, 20ms));
  accounts_.write_stack("", "", "account required " + std::string(kPamModules) + "pam_deny.so\n");
  run = refused_with_telnet(accounts_, svc.port, "secret");
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("STANDIN pid="), std::string::npos) << run.out;

  ASSERT_TRUE(wait_until([&] { return keepers_prepared(accounts_, helper); }, 30s, 20ms));
  accounts_.write_stack();
  run = login_with_telnet(accounts_, svc.port);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err << events_of("Restack");
  EXPECT_TRUE(no_session_left(svc.pid()));
}

// Every way a keeper ends: after a session, after a refused password, after
// a caller who left at either prompt, and waiting when the service stops.
// Each ends the transactions it began (the one it began ahead included,
// used or not) and takes its copy of the configuration with it.
TEST_F(LongConnhostLogin, EveryTransactionAKeeperBeginsIsEndedHoweverItEnds) {
  PortService svc(root_, &accounts_, "Ledger", "-n");
  ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING);
  const uint32_t helper = helper_of(svc.pid());
  ProgramRun run = login_with_telnet(accounts_, svc.port);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err << events_of("Ledger");
  run = refused_with_telnet(accounts_, svc.port, "wrong");
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  for (const char* leave_at : {"Login:", "Password:"}) {
    ASSERT_TRUE(wait_until([&] { return keepers_waiting(helper).size() == 2; }, 30s, 20ms));
    DialogueClient c;
    ASSERT_TRUE(c.connect(svc.port) && c.expect("Login:")) << c.seen;
    if (std::string(leave_at) == "Password:") {
      ASSERT_TRUE(c.send_line("tester") && c.expect("Password:")) << c.seen;
    }
    c.close();
  }
  std::vector<uint32_t> waiting;
  ASSERT_TRUE(wait_until([&] { return keepers_prepared(accounts_, helper, &waiting); }, 30s, 20ms));
  svc.stop();
  std::vector<std::string> unended, copies;
  EXPECT_TRUE(wait_until(
      [&] {
        unended = accounts_.unended_transactions({});
        copies = accounts_.wrapper_copies();
        return unended.empty() && copies.empty();
      },
      30s, 20ms))
      << testing::PrintToString(unended) << testing::PrintToString(copies);
  // The keepers that waited ended too.
  for (uint32_t k : waiting) {
    EXPECT_TRUE(wait_until([&] { return !plat::plat_process_exists(k); }, 30s, 20ms)) << k;
  }
}

}  // namespace
}  // namespace vorn
