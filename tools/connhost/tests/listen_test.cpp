// The connection service with a port, run by the service manager from this
// process: callers log in with Debian's telnet client (driven by pexpect)
// through PAM (pam_wrapper with pam_matrix and the test module of
// pam_test/), accounts from nss_wrapper; the stand-in session program
// reports what it was given. Connections without a login are opened and
// closed by the hundred.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"
#include "platform/fs/plat_file.h"
#include "platform/fs/plat_socket.h"
#include "platform/logon/plat_account.h"
#include "platform/svc/plat_svc.h"
#include "runtime/pstat/pstat.h"
#include "testsupport/socket_pair.h"
#include "testsupport/testsupport.h"
#include "tools/connhost/tests/connhost_root.h"
#include "tools/connhost/tests/login_fixture.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using namespace vorn::test;

TEST_F(ConnhostLogin, TelnetLoginStartsTheSessionAsTheUserWithTheLoginPairsLast) {
  PortService svc(root_, &accounts_, "LoginService", "-n -r");
  ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING);
  EXPECT_TRUE(wait_event("LoginService", "listening for connections on port " + std::to_string(svc.port)));
  const ProgramRun run = telnet(accounts_, svc.port,
                                {"expect=Login:",
                                 "send=tester TERM=vt100 _LANG=en LD_PRELOAD=/evil.so VTERM=x PYTHONPATH=/evil",
                                 "expect=Password:", "send=secret", "expect=STANDIN pid=", "send=.cwd",
                                 "expect=cwd /", "send=hello there", "expect=hello there", "send=.exit 7", "eof"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err << events_of("LoginService");
  const std::string& out = run.out;
  EXPECT_EQ(out.find("secret"), std::string::npos) << "the password is not echoed";
  EXPECT_EQ(report(out, "uid"), std::vector<std::string>{std::to_string(kUserId)});
  EXPECT_EQ(report(out, "gid"), std::vector<std::string>{std::to_string(kUserId)});
  EXPECT_EQ(report(out, "groups"), std::vector<std::string>{"4242 4243"});
  EXPECT_EQ(report(out, "fds"), std::vector<std::string>{"0 1 2"});
  // The first line typed in the session is its command: nothing of the
  // dialogue was left for it to read.
  EXPECT_EQ(report(out, "cwd"), std::vector<std::string>(2, accounts_.home()));
  const std::vector<std::string> env = report(out, "env");
  ASSERT_GE(env.size(), 2u) << out;
  EXPECT_EQ(env[env.size() - 2], "TERM=vt100");
  EXPECT_EQ(env.back(), "LANG=en");
  EXPECT_NE(std::find(env.begin(), env.end(), "USER=tester"), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "HOME=" + accounts_.home()), env.end());
  EXPECT_NE(std::find(env.begin(), env.end(), "CONNHOSTNAME=LoginService"), env.end());
  for (const std::string& e : env) {
    EXPECT_FALSE(e.starts_with("LD_") || e.find("WRAPPER") != std::string::npos || e.starts_with("VTERM") ||
                 e.starts_with("PYTHONPATH"))
        << e << ": the service's own variables and pairs the setting does not allow stay out";
  }
  // The PAM modules saw where the caller came from.
  EXPECT_NE(std::find(env.begin(), env.end(), "PAM_TEST_RHOST=127.0.0.1"), env.end()) << out;
  EXPECT_NE(std::find(env.begin(), env.end(), "PAM_TEST_TTY=connhost"), env.end()) << out;
  EXPECT_NE(out.find("args=-net\r"), std::string::npos) << out;
  EXPECT_TRUE(no_session_left(svc.status.dwProcessId));
  EXPECT_TRUE(wait_event("LoginService", "returned an error code of 7"));
}

struct NtlmLoginCase {
  const char* what;
  const char* user;  // the caller's NTLM account
  const char* mode;  // the client's line ends: "" (CR) or "crlf"
  bool started;
  const char* refusal;  // the event that tells why nothing started
};

class ConnhostNtlmLogin : public ConnhostLogin, public ::testing::WithParamInterface<NtlmLoginCase> {};

// A caller logging in as NTLM:LOGNAME through the NTLM token exchange
// (gss-ntlmssp's initiator; both ends' NTLM accounts from NTLM_USER_FILE)
// gets a session of its local account, as a password logon does; a failed
// exchange starts nothing, nor does an account that account management
// refuses (carol is disabled).
TEST_P(ConnhostNtlmLogin, TheSessionRunsAsTheMappedAccountOrNothingStarts) {
  const NtlmLoginCase& k = GetParam();
  write_text(accounts_.file("ntlm-server"), "TESTDOM:tester:Secret-1\nTESTDOM:carol:Secret-4\n");
  write_text(accounts_.file("ntlm-client"), "TESTDOM:tester:Secret-1\nTESTDOM:bob:Wrong-2\nTESTDOM:carol:Secret-4\n");
  EnvVar users("NTLM_USER_FILE", accounts_.file("ntlm-server").c_str());
  PortService svc(root_, &accounts_, "NtlmLogin", "-n -r");
  ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING);
  std::vector<std::string> args = {std::to_string(svc.port), k.user, "566F726E4E746C6D", "1", "login"};
  if (*k.mode != '\0') args.push_back(k.mode);
  const ProgramRun run =
      run_program(VORN_NTLM_CLIENT, args, {"NTLM_USER_FILE=" + accounts_.file("ntlm-client")}, accounts_.file(""),
                  90000);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err << events_of("NtlmLogin");
  const std::string& out = run.out;
  if (!k.started) {
    EXPECT_EQ(out.find("STANDIN"), std::string::npos) << out;
    EXPECT_TRUE(wait_event("NtlmLogin", k.refusal)) << events_of("NtlmLogin");
    EXPECT_TRUE(no_session_left(svc.status.dwProcessId));
    return;
  }
  EXPECT_EQ(report(out, "uid"), std::vector<std::string>{std::to_string(kUserId)}) << out << events_of("NtlmLogin");
  EXPECT_EQ(report(out, "gid"), std::vector<std::string>{std::to_string(kUserId)});
  EXPECT_EQ(report(out, "groups"), std::vector<std::string>{"4242 4243"});
  EXPECT_EQ(report(out, "fds"), std::vector<std::string>{"0 1 2"});
  EXPECT_EQ(report(out, "cwd"), std::vector<std::string>{accounts_.home()});
  const std::vector<std::string> env = report(out, "env");
  EXPECT_NE(std::find(env.begin(), env.end(), "USER=tester"), env.end()) << out;
  for (const std::string& e : env) EXPECT_FALSE(e.starts_with("LD_") || e.find("WRAPPER") != std::string::npos) << e;
  EXPECT_NE(out.find("args=-net\r"), std::string::npos) << out;
  EXPECT_NE(out.find("STOP exit"), std::string::npos) << out;
  EXPECT_TRUE(no_session_left(svc.status.dwProcessId));
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnhostNtlmLogin,
                         ::testing::Values(NtlmLoginCase{"LinesEndedByCr", "TESTDOM\\tester", "", true, ""},
                                           NtlmLoginCase{"LinesEndedByCrLf", "TESTDOM\\tester", "crlf", true, ""},
                                           NtlmLoginCase{"WrongPassword", "TESTDOM\\bob", "", false,
                                                         "NTLM Authentication of user failed"},
                                           NtlmLoginCase{"DisabledAccount", "TESTDOM\\carol", "", false,
                                                         "User 'carol' attempted to login using a disabled account"}),
                         [](const ::testing::TestParamInfo<NtlmLoginCase>& p) { return std::string(p.param.what); });

TEST_F(LongConnhostLogin, AWrongPasswordStartsNothingAndTheDialogueEndsWhenTheCallerLeaves) {
  PortService svc(root_, &accounts_, "WrongPassword", "-n -r");
  ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING);
  const ProgramRun run = telnet(accounts_, svc.port,
                                {"expect=Login:", "send=tester", "expect=Password:", "send=wrong",
                                 "expect=Invalid user/password", "expect=Login:"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("STANDIN"), std::string::npos);
  EXPECT_TRUE(wait_event("WrongPassword", "Login Error. User 'tester' failed to log in"));
  EXPECT_TRUE(wait_event("WrongPassword", "Connection dropped during logon of user tester after 1 attempt(s). Error code -12"));
  EXPECT_TRUE(no_session_left(svc.status.dwProcessId)) << "no session was started";
}

TEST_F(LongConnhostLogin, AnExpiredPasswordGoesThroughTheChangeExchange) {
  PortService svc(root_, &accounts_, "Expired", "-n -r");
  ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING);
  const ProgramRun run = telnet(accounts_, svc.port,
                                {"expect=Login:", "send=bob", "expect=Password:", "send=oldpw",
                                 "expect=VE:16700 Password expired", "expect=Password:", "send=VE:16700newpass1",
                                 "expect=STANDIN pid=", "send=.exit 0", "eof"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(report(run.out, "uid"), std::vector<std::string>{"4244"});
  EXPECT_NE(test::read_file(accounts_.file("passdb")).find("bob:newpass1"), std::string::npos)
      << "the new password was stored";
}

TEST_F(LongConnhostLogin, ADisabledAccountIsToldSoAndTheConnectionCloses) {
  PortService svc(root_, &accounts_, "Disabled", "-n -r");
  ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING);
  const ProgramRun run = telnet(accounts_, svc.port,
                                {"expect=Login:", "send=carol", "expect=Password:", "send=pw",
                                 "expect=VE:19700User Account has been disabled", "eof"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("STANDIN"), std::string::npos);
  EXPECT_TRUE(wait_event("Disabled", "attempted to login using a disabled account"));
  EXPECT_TRUE(no_session_left(svc.status.dwProcessId));
}

TEST_F(ConnhostLogin, ACommandWithTheWordBSkipsTheLogin) {
  PortService svc(root_, &accounts_, "NoLogin", "-n -r -b");
  ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING);
  const ProgramRun run = telnet(accounts_, svc.port, {"expect=STANDIN pid=", "send=.exit 3", "eof"});
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("Login:"), std::string::npos);
  EXPECT_NE(run.out.find("args=-b -listen\r"), std::string::npos) << run.out;
  EXPECT_EQ(report(run.out, "uid"), std::vector<std::string>{"0"});
  for (const std::string& e : report(run.out, "env"))
    EXPECT_FALSE(e.starts_with("LD_") || e.find("WRAPPER") != std::string::npos) << e;
}

TEST_F(LongConnhostLogin, SixWrongPasswordsEndTheDialogueAndCloseTheConnection) {
  PortService svc(root_, &accounts_, "SixWrong", "-n -r");
  ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING);
  std::vector<std::string> steps;
  for (int i = 0; i < 6; ++i)
    for (const char* s : {"expect=Login:", "send=tester", "expect=Password:", "send=nope", "expect=Invalid user/password"})
      steps.push_back(s);
  steps.push_back("eof");
  const ProgramRun run = telnet(accounts_, svc.port, steps);
  ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_EQ(run.out.find("STANDIN"), std::string::npos);
  EXPECT_TRUE(wait_event("SixWrong", "Error -3 'Limited number of retries exceeded'"));
  EXPECT_TRUE(no_session_left(svc.status.dwProcessId));
}

// --- many connections ---------------------------------------------------------------

// One connection: waits for the session's start line, has a line echoed,
// closes in order. True when the line came back.
bool one_connection(uint16_t port, uint32_t* session_pid, std::string& got) {
  plat::PlatHandle h;
  if (!plat::plat_sock_connect("127.0.0.1", port, h)) {
    got = "connect failed: " + std::to_string(plat::plat_last_error());
    return false;
  }
  bool sent = false;
  bool echoed = false;
  char buf[512];
  for (int reads = 0; reads < 200 && !echoed; ++reads) {
    size_t n = 0;
    if (!plat::plat_sock_recv(h, buf, sizeof buf, n) || n == 0) break;
    got.append(buf, n);
    const size_t at = got.find("STANDIN pid=");
    if (!sent && at != std::string::npos && got.find("\r\n", at) != std::string::npos) {
      *session_pid = static_cast<uint32_t>(std::stoul(got.substr(at + 12)));
      size_t put = 0;
      sent = plat::plat_sock_send(h, "ping\n", 5, put);
    }
    echoed = sent && got.find("\r\nping\r\n") != std::string::npos;
  }
  // An orderly close: the session reads the end of its input, says so and
  // ends; the service then closes its side.
  (void)plat::plat_sock_shutdown_send(h);
  for (int reads = 0; reads < 200; ++reads) {
    size_t n = 0;
    if (!plat::plat_sock_recv(h, buf, sizeof buf, n) || n == 0) break;
  }
  (void)plat::plat_handle_close(h);
  return echoed;
}

TEST(LongConnhostListener, AHundredConcurrentConnectionsLeaveNothingBehind) {
  // Room for every session at once in the segment the first session makes.
  EnvVar size("VORN_PSTAT_SIZE", "128");
  ConnhostRoot root(false, "VORN_PSTAT_SIZE");
  PortService svc(root, nullptr, "Many", "-u many", 1);
  ASSERT_EQ(svc.status.dwCurrentState, SERVICE_RUNNING);
  const uint16_t port = svc.port;
  const uint32_t service = svc.pid();
  // The level is taken once the service has served a connection: its
  // listener opens what its waits sleep on at its first wait, after it says
  // it runs.
  uint32_t first = 0;
  std::string first_seen;
  ASSERT_TRUE(one_connection(port, &first, first_seen)) << first_seen;
  ASSERT_TRUE(wait_until([&] { return children_of(service).empty(); }, 60s, 50ms));
  const size_t fds_before = open_fd_count(service);
  const std::string targets_before = open_fd_targets(service);

  // More sessions at once than a kernel object has waiting places (64):
  // every one still takes the process-status lock.
  constexpr int kConnections = 100;
  std::vector<uint32_t> sessions(kConnections, 0);
  std::vector<std::string> seen(kConnections);
  std::vector<char> echoed(kConnections, 0);
  std::vector<std::thread> clients;
  for (int i = 0; i < kConnections; ++i)
    clients.emplace_back([&, i] { echoed[i] = one_connection(port, &sessions[i], seen[i]); });
  for (std::thread& t : clients) t.join();
  // Every connection got a session of its own, which claimed its
  // process-status entry.
  for (int i = 0; i < kConnections; ++i) {
    if (!echoed[i]) {
      ADD_FAILURE() << "connection " << i << " saw: " << seen[i];
      break;
    }
  }

  EXPECT_TRUE(wait_until([&] { return children_of(service).empty(); }, 60s, 50ms)) << "every session ended";
  EXPECT_TRUE(wait_until([&] { return open_fd_count(service) == fds_before; }, 60s, 50ms))
      << open_fd_count(service) << " descriptors, " << fds_before << " before:\n"
      << open_fd_targets(service) << "before:\n"
      << targets_before;
  // No ended session waits to be reaped.
  EXPECT_TRUE(wait_until([&] { return test::child_processes(service, true).empty(); }, 20s, 50ms));
  for (uint32_t pid : sessions) {
    if (pid != 0) {
      EXPECT_EQ(partition_of(pid), 0) << pid << " left its entry";
    }
  }
}

}  // namespace
}  // namespace vorn
