// The PAM session of a user who logged on: where its steps run, what the
// session modules (Debian's pam_limits and pam_umask, the test module) give
// each session and leave the service, how long it stays open, and the
// modules' own questions.

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/proc/plat_process.h"
#include "testsupport/testsupport.h"
#include "tools/connhost/tests/connhost_root.h"
#include "tools/connhost/tests/login_fixture.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using namespace vorn::test;

// The words of a session record's line that begins with what.
std::vector<std::string> record_line(const std::vector<std::string>& record, const std::string& what) {
  for (const std::string& line : record) {
    if (line.rfind(what + " ", 0) != 0) continue;
    std::vector<std::string> words;
    std::istringstream in(line);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
  }
  return {};
}

struct UserCase {
  const char* user;
  const char* password;
  const char* umask;       // from the account's GECOS field (pam_umask)
  const char* limits;      // from the test's limits file (pam_limits); "" for the service's own nproc
};

// With pam_limits (a limits file of the test's own) and pam_umask in the
// session stack, each user's session gets its own limits and mask, and the
// service (and the helper that forks its keepers) keeps its own.
TEST_F(ConnhostLogin, EachUsersSessionHasItsOwnLimitsAndMaskAndTheServiceKeepsItsOwn) {
  const std::string limits = accounts_.file("limits.conf");
  write_text(limits,
             "tester soft nofile 40\ntester hard nofile 40\ntester soft nproc 300\ntester hard nproc 300\n"
             "dave soft nofile 50\ndave hard nofile 50\n");
  accounts_.write_stack("", std::string("session required ") + kPamModules + "pam_limits.so conf=" + limits + "\n" +
                                "session optional " + kPamModules + "pam_umask.so umask=0022\n");
  PortService svc(root_, &accounts_, "Limits", "-n");
  ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING);
  const std::string own_limits = process_limits(svc.pid());
  const std::string own_umask = process_umask(svc.pid());
  ASSERT_FALSE(own_limits.empty());
  const std::string own_nproc = own_limits.substr(own_limits.find("nproc "));

  const UserCase cases[] = {{"tester", "secret", "0027", "nofile 40 40 nproc 300 300"},
                            {"dave", "davepw", "0077", ""}};
  for (const UserCase& k : cases) {
    SCOPED_TRACE(k.user);
    const ProgramRun run = telnet(accounts_, svc.port,
                                  {"expect=Login:", std::string("send=") + k.user, "expect=Password:",
                                   std::string("send=") + k.password, "expect=STANDIN pid=", "send=.umask",
                                   "expect=umask ", "send=.limits", "expect=limits ", "send=.exit 0", "eof"});
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err << events_of("Limits");
    EXPECT_EQ(report(run.out, "umask"), std::vector<std::string>{k.umask});
    const std::string expected = *k.limits != '\0' ? k.limits : "nofile 50 50 " + own_nproc;
    EXPECT_EQ(report(run.out, "limits"), std::vector<std::string>{expected}) << "the service's own " << own_limits;
  }
  EXPECT_EQ(process_limits(svc.pid()), own_limits);
  EXPECT_EQ(process_umask(svc.pid()), own_umask);
  for (uint32_t kid : children_of(svc.pid())) {
    EXPECT_EQ(process_limits(kid), own_limits) << kid;
    EXPECT_EQ(process_umask(kid), own_umask) << kid;
  }
  EXPECT_TRUE(no_session_left(svc.pid()));
}

// The PAM session runs in a process of the connection's own (not the
// service's): credentials are established there with the user's groups,
// before the user is taken; the session stays open while any process the
// user's session left runs (also one that left the session, and also after
// the service stopped), and the service's thread for the connection is gone
// meanwhile; it closes when the last of them ends.
TEST_F(LongConnhostLogin, APamSessionOutlivesTheServiceAndClosesWithTheLastProcessTheSessionLeft) {
  PortService svc(root_, &accounts_, "Outlive", "-n");
  ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING);
  DialogueClient warm;
  ASSERT_TRUE(log_in(warm, svc.port, "dave", "davepw")) << warm.seen << events_of("Outlive");
  ASSERT_TRUE(warm.send_line(".exit 0") && warm.closed(20000));
  ASSERT_TRUE(no_session_left(svc.pid()));
  const size_t threads = thread_count(svc.pid());

  DialogueClient c;
  ASSERT_TRUE(log_in(c, svc.port, "tester", "secret")) << c.seen << events_of("Outlive");
  std::vector<std::string> record;
  ASSERT_TRUE(wait_until([&] { return !record_line(record = accounts_.session_record("tester"), "open").empty(); },
                         10s, 20ms));
  const std::vector<std::string> open = record_line(record, "open");
  const std::vector<std::string> setcred = record_line(record, "setcred");
  ASSERT_EQ(setcred.size(), 5u) << testing::PrintToString(record);
  EXPECT_NE(open[1], std::to_string(svc.pid())) << "the service itself runs no PAM session";
  EXPECT_EQ(setcred[1], open[1]);
  EXPECT_EQ(setcred[2], "0") << "the user is not taken yet";
  EXPECT_EQ(setcred[3], std::to_string(kUserId));
  EXPECT_EQ(setcred[4], "4242,4243") << "the user's groups are set first";

  ASSERT_TRUE(c.send_line(".leave 60") && c.expect("left ") && c.expect("\r\n"));
  ASSERT_TRUE(c.send_line(".leave-apart 60") && c.expect("left ") && c.expect("\r\n"));
  const std::vector<std::string> left = report(c.seen, "left");
  ASSERT_EQ(left.size(), 2u) << c.seen;
  const uint32_t in_session = static_cast<uint32_t>(std::stoul(left[0]));
  const uint32_t apart = static_cast<uint32_t>(std::stoul(left[1]));
  ASSERT_NE(in_session, 0u);
  ASSERT_NE(apart, 0u);
  ASSERT_TRUE(c.send_line(".exit 0") && c.closed(20000)) << c.seen;
  EXPECT_TRUE(wait_until([&] { return thread_count(svc.pid()) <= threads; }, 10s, 20ms))
      << thread_count(svc.pid()) << " threads, " << threads << " before: nothing of the service waits on";

  svc.stop();
  EXPECT_TRUE(plat::plat_process_exists(in_session) && plat::plat_process_exists(apart));
  EXPECT_TRUE(record_line(accounts_.session_record("tester"), "close").empty()) << "the session's processes run";
  end_process(in_session);
  EXPECT_FALSE(wait_until([&] { return !record_line(accounts_.session_record("tester"), "close").empty(); }, 1s, 20ms))
      << "a process that left the session is the session's too";
  end_process(apart);
  ASSERT_TRUE(wait_until([&] { return !record_line(record = accounts_.session_record("tester"), "close").empty(); },
                         10s, 20ms));
  EXPECT_EQ(record_line(record, "close")[1], open[1]) << "the process that opened the session closes it";
}

// A module's own question (with echo, as a one-time code is asked) is shown
// to the caller, and the caller's answer decides.
TEST_F(LongConnhostLogin, AModulesOwnQuestionIsAskedOfTheCallerAndItsAnswerDecides) {
  accounts_.write_stack(std::string("auth required ") + VORN_PAM_TEST_MODULE + " ask=Code: answer=4711\n");
  PortService svc(root_, &accounts_, "Question", "-n");
  ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING);
  const ProgramRun run = telnet(accounts_, svc.port,
                                {"expect=Login:", "send=tester", "expect=Password:", "send=secret", "expect=Code:",
                                 "send=1234", "expect=Invalid user/password", "expect=Login:", "send=tester",
                                 "expect=Password:", "send=secret", "expect=Code:", "send=4711",
                                 "expect=STANDIN pid=", "send=.exit 0", "eof"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err << events_of("Question");
  EXPECT_TRUE(no_session_left(svc.pid()));
}

// A client that answers the service's echo requests, the last one late (a
// loaded machine, a slow link): the answer is taken before the session
// starts, so the session reads the caller's first line as it was typed.
TEST_F(LongConnhostLogin, ALateAnswerToAnEchoRequestIsTheDialoguesNotTheSessions) {
  PortService svc(root_, &accounts_, "LateAnswer", "-n");
  ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING);
  DialogueClient c;
  ASSERT_TRUE(c.connect(svc.port) && c.expect("Login:") && c.send_line("tester") && c.expect("Password:")) << c.seen;
  c.answers = false;
  ASSERT_TRUE(c.send_line("secret"));
  ASSERT_TRUE(c.expect("\xFF\xFC\x01")) << c.seen;  // the service will echo no more
  std::this_thread::sleep_for(1s);
  ASSERT_TRUE(c.send_raw("\xFF\xFE\x01"));  // nor should it, answered a second later
  ASSERT_TRUE(c.expect("STANDIN pid=") && c.expect("\r\n")) << c.seen;
  ASSERT_TRUE(c.send_line(".exit 0"));
  EXPECT_TRUE(c.expect("STOP exit", 10000)) << c.seen;
  EXPECT_TRUE(c.closed(30000)) << c.seen;
}

}  // namespace
}  // namespace vorn
