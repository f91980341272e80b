// Sessions of several accounts with no object group set (the default): each
// logged-on user's session claims a partition of the one process-status
// segment, one after another and at once, after root's console and
// conversion tool have left the segment's objects behind; and the tools run
// by those accounts themselves work after root's.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/plat_path.h"
#include "platform/logon/tests/other_account.h"
#include "testsupport/testsupport.h"
#include "tools/connhost/tests/connhost_root.h"
#include "tools/connhost/tests/login_fixture.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using namespace vorn::test;

// The partition the session's start line names ("STANDIN pid=... part=N"),
// -2 when there is none.
int session_partition(const std::string& seen) {
  const size_t at = seen.find("STANDIN pid=");
  if (at == std::string::npos) return -2;
  const size_t part = seen.find(" part=", at);
  const size_t end = seen.find_first_of(" \r\n", part + 6);
  if (part == std::string::npos || end == std::string::npos) return -2;
  return std::stoi(seen.substr(part + 6, end - part - 6));
}

class LongSessionAccounts : public ConnhostLogin {
 protected:
  // Runs program with args in the platform root, as root (uid 0) or as the
  // account uid in a process of its own that took that account first.
  ProgramRun run_as(uid_t uid, const std::string& program, const std::vector<std::string>& args) {
    static int runs = 0;
    return plat::test_run_program_as(uid, "", program, args, {"VORN_PLATFORM_ROOT=" + plat::plat_root()},
                                     root_.file("out" + std::to_string(++runs)), 60000);
  }

  // What root's console and conversion tool leave in the root first: the
  // segment's objects, vacant once they have ended.
  void roots_tools_first() {
    const ProgramRun listed = run_as(0, VORN_HOSTCONSOLE, {"-b"});
    EXPECT_EQ(listed.exit_code, 0) << listed.err;
    const ProgramRun converted = run_as(0, VORN_TBLUPGRADE, {"*"});
    EXPECT_EQ(converted.err.find("vLogin failed"), std::string::npos) << converted.err;
    EXPECT_NE(converted.err.find("open failed"), std::string::npos) << converted.err;
    EXPECT_TRUE(std::filesystem::exists(root_.file("run/vorn/kobj/G.VORN_PSTAT_MUTEXT")))
        << "the lock root's tools kept to their end is left behind";
  }

  EnvVar no_group_{"VORN_OBJECT_GROUP", nullptr};
};

struct User {
  const char* name;
  const char* password;
};
constexpr User kUsers[] = {{"tester", "secret"}, {"dave", "davepw"}};

TEST_F(LongSessionAccounts, SessionsOfTwoAccountsEachGetAPartitionInARowAndAtOnceAfterRootsTools) {
  roots_tools_first();
  PortService svc(root_, &accounts_, "Accounts", "");
  ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING) << events_of("Accounts");

  // One after another: each account's session after the other's has ended.
  for (int round = 0; round < 2; ++round) {
    for (const User& u : kUsers) {
      SCOPED_TRACE(std::string(u.name) + " in a row, round " + std::to_string(round));
      DialogueClient c;
      ASSERT_TRUE(log_in(c, svc.port, u.name, u.password)) << c.seen << events_of("Accounts");
      EXPECT_GE(session_partition(c.seen), 1) << c.seen;
      ASSERT_TRUE(c.send_line(".exit 0") && c.expect("STOP exit") && c.closed(20000)) << c.seen;
      ASSERT_TRUE(no_session_left(svc.pid()));
    }
  }

  // At once: both sessions hold a partition of one segment, which root's
  // console lists.
  DialogueClient first, second;
  ASSERT_TRUE(log_in(first, svc.port, kUsers[0].name, kUsers[0].password)) << first.seen;
  ASSERT_TRUE(log_in(second, svc.port, kUsers[1].name, kUsers[1].password)) << second.seen;
  const int a = session_partition(first.seen), b = session_partition(second.seen);
  EXPECT_GE(a, 1) << first.seen;
  EXPECT_GE(b, 1) << second.seen;
  EXPECT_NE(a, b);
  const ProgramRun listed = run_as(0, VORN_HOSTCONSOLE, {"-b"});
  EXPECT_EQ(listed.exit_code, 0);
  for (const std::string& pid : {first.seen, second.seen}) {
    const size_t at = pid.find("STANDIN pid=") + 12;
    EXPECT_NE(listed.out.find(pid.substr(at, pid.find(' ', at) - at)), std::string::npos) << listed.out;
  }
  for (DialogueClient* c : {&first, &second}) ASSERT_TRUE(c->send_line(".exit 0") && c->closed(20000)) << c->seen;
  EXPECT_TRUE(no_session_left(svc.pid()));
}

// The tools an account runs itself work after root's, and after each
// other's, and say why when they cannot.
TEST_F(LongSessionAccounts, ToolsRunByTwoAccountsWorkAfterRootsAndEachOthers) {
  roots_tools_first();
  for (int round = 0; round < 2; ++round) {
    for (const uid_t uid : plat::kTestSessionUids) {
      SCOPED_TRACE("account " + std::to_string(uid) + ", round " + std::to_string(round));
      const ProgramRun listed = run_as(uid, VORN_HOSTCONSOLE, {"-b"});
      EXPECT_EQ(listed.exit_code, 0) << listed.err;
      EXPECT_NE(listed.out.find("\r\n"), std::string::npos) << "the column titles";
      const ProgramRun converted = run_as(uid, VORN_TBLUPGRADE, {"*"});
      EXPECT_EQ(converted.exit_code, 99);
      EXPECT_EQ(converted.err.find("vLogin failed"), std::string::npos) << converted.err;
      EXPECT_NE(converted.err.find("open failed"), std::string::npos) << converted.err;
    }
  }
  // An object the account may not open (root's own, left private) is
  // named, with the reason.
  const std::string lock = root_.file("run/vorn/kobj/G.VORN_PSTAT_MUTEXT");
  ASSERT_TRUE(std::filesystem::exists(lock));
  ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);
  const ProgramRun refused = run_as(plat::kTestSessionUids[0], VORN_TBLUPGRADE, {"*"});
  EXPECT_EQ(refused.exit_code, 99);
  EXPECT_NE(refused.err.find("vLogin failed: no partition of the process-status segment: the lock "
                             "VORN_PSTAT_MUTEXT cannot be opened or made: Access denied. (error 5)"),
            std::string::npos)
      << refused.err;
}

}  // namespace
}  // namespace vorn
