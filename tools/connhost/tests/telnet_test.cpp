// The login dialogue's reader and login-line rules, over a local socket pair.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_socket.h"
#include "runtime/chan/channel.h"
#include "tools/connhost/login/telnet.h"

namespace vorn {
namespace {

// One login line with the user and the pairs expected from it. The pairs are compared as a vector,
// so their order counts as well as their content.
struct Case {
  const char* line;
  const char* user;
  std::vector<std::pair<std::string, std::string>> pairs;
};

TEST(LoginLine, SplitsTheUserAndThePairs) {
  // In the first line, _LANG comes back as LANG and VTERM is dropped. In the second, the blank
  // inside the quotes does not split the value, and the quotes stay part of it. Names come back in
  // upper case; a word without "=" after the user gives no pair.
  const Case cases[] = {
      {"jdoe TERM=vt100 _LANG=en VTERM=x", "jdoe", {{"TERM", "vt100"}, {"LANG", "en"}}},
      {"jdoe a=\"x y\" b=2", "jdoe", {{"A", "\"x y\""}, {"B", "2"}}},
      {"jdoe", "jdoe", {}},
      {"jdoe\textra word", "jdoe", {}},
      {"TERM=vt100", "", {{"TERM", "vt100"}}},
      {"DOMAIN\\jdoe term=x", "DOMAIN\\jdoe", {{"TERM", "x"}}},
      // Names that would change how programs load, or the platform's settings,
      // are dropped; so are names that are no names.
      {"jdoe LD_PRELOAD=/x.so ld_library_path=/y MALLOC_CHECK_=3 VORN_PLATFORM_ROOT=/t PATH=/evil OK=1 a-b=2",
       "jdoe",
       {{"OK", "1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string user;
    std::vector<LoginPair> pairs;
    login_line_split(c.line, user, pairs);
    EXPECT_EQ(user, c.user);
    std::vector<std::pair<std::string, std::string>> got;
    for (const LoginPair& p : pairs) got.emplace_back(p.name, p.value);
    EXPECT_EQ(got, c.pairs);
  }
}

TEST(LoginStatus, TextsOfTheStatuses) {
  EXPECT_STREQ(login_status_text(kLoginRetries), "Limited number of retries exceeded");
  EXPECT_STREQ(login_status_text(kLoginReadPassword), "Failed to read password");
  EXPECT_STREQ(login_status_text(-7), "Unknown error");
}

TEST(Logon, AccountsOfAnotherDomainAreNotServed) {
  // Both start at values a refusal must leave or replace: the token stays null, the error becomes
  // ERROR_LOGON_FAILURE.
  LogonToken* token = nullptr;
  uint32_t error = 0;
  EXPECT_EQ(logon_user_granting_right("tester", "ELSEWHERE", "secret", &token, &error), kLogonBadPassword);
  EXPECT_EQ(token, nullptr);
  EXPECT_EQ(error, ERROR_LOGON_FAILURE);
  EXPECT_EQ(change_password_for("tester", "ELSEWHERE", "old", "new", nullptr), kChangeFailed);
}

// Gives each test a connected socket pair: the reader works on server_ through a channel, the test
// plays the client on the bare client_.
class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plat::plat_sock_pair(server_, client_));
    ch_ = chan_new_socket(server_, "reader", 0);
    ASSERT_NE(ch_, nullptr);
    // Input and echo share the channel, so what the reader echoes arrives at client_.
    ts_.in = ts_.out = ch_;
  }
  void TearDown() override {
    (void)chan_close(ch_);
    (void)plat::plat_handle_close(client_);
  }
  void send(const std::string& bytes) {
    size_t put = 0;
    ASSERT_TRUE(plat::plat_sock_send(client_, bytes.data(), bytes.size(), put));
  }
  std::string line(bool echo = false) {
    // Room for 15 characters and the terminator; the test of long lines depends on this size.
    char buf[16];
    EXPECT_EQ(telnet_read_line(&ts_, buf, sizeof buf, echo), 1);
    return buf;
  }
  std::string echoed(size_t n) {
    std::string s(n, '\0');
    // The echo may arrive in pieces, so they are gathered until n bytes are there or receiving
    // stops; cutting s to what came makes a short echo fail the comparison.
    size_t got = 0, at = 0;
    while (at < n && plat::plat_sock_recv(client_, s.data() + at, n - at, got) && got > 0) at += got;
    s.resize(at);
    return s;
  }
  plat::PlatHandle server_, client_;
  Channel* ch_ = nullptr;
  TelnetState ts_;
};

TEST_F(Reader, CrLfAndCrNulEndOneLineEach) {
  static const char kBytes[] = "user\r\npass\r\nthird\r\0fourth\nfifth\r";
  // The explicit length keeps the NUL inside the text and leaves out only the literal's own
  // terminator.
  send(std::string(kBytes, sizeof kBytes - 1));
  EXPECT_EQ(line(), "user");
  EXPECT_EQ(line(), "pass") << "the LF of a CR LF does not end an empty line";
  EXPECT_EQ(line(), "third");
  EXPECT_EQ(line(), "fourth");
  EXPECT_EQ(line(), "fifth");
  send("\r\n");
  EXPECT_EQ(line(), "") << "a second CR LF is an empty line";
}

TEST_F(Reader, TheSecondByteOfALineEndIsTakenWithTheLine) {
  // The session that gets the connection after the dialogue's last line
  // finds no stray LF or NUL, and whatever the client sent after it.
  static const char kBytes[] = "pass\r\0";
  send(std::string(kBytes, sizeof kBytes - 1));
  EXPECT_EQ(line(), "pass");
  size_t got = 0;
  char c = 0;
  // Reads the socket itself, past the channel, so a byte left unread there would show up.
  EXPECT_FALSE(plat::plat_sock_recv_nowait(server_, &c, 1, got)) << "nothing is left to read";
  send("word\r\n.cwd\n");
  EXPECT_EQ(line(), "word");
  char rest[16] = {};
  ASSERT_TRUE(plat::plat_sock_recv_nowait(server_, rest, sizeof rest, got));
  EXPECT_EQ(std::string(rest, got), ".cwd\n") << "the bytes after the line stay the session's";
}

TEST_F(Reader, TelnetCommandsAndWindowSizesAreSkipped) {
  // A three-byte command, then a window size subnegotiation from FF FA to FF F0. The "c" is a
  // literal of its own because "\x01c" would be one hex escape; the six bytes need a length
  // because they hold NULs.
  const std::string bytes = std::string("ab\xFF\xFD\x01") + "c" + "\xFF\xFA\x1F" + std::string("\x00\x50\x00\x18\xFF\xF0", 6) + "d\r\n";
  send(bytes);
  EXPECT_EQ(line(), "abcd");
}

TEST_F(Reader, LongLinesAreCutAndTheEchoWritesWhatWasKept) {
  // Of the 20 characters, 15 are kept and "fghij" is dropped.
  send("0123456789abcdefghij\r\n");
  EXPECT_EQ(line(true), "0123456789abcde");
  EXPECT_EQ(echoed(15), "0123456789abcde");
}

TEST_F(Reader, TheEndOfInputEndsTheRead) {
  send("partial");
  (void)plat::plat_sock_shutdown_send(client_);
  char buf[16];
  // Text without a line end is not handed over as a line: the result is 0, not 1.
  EXPECT_EQ(telnet_read_line(&ts_, buf, sizeof buf, false), 0);
}

TEST_F(Reader, PreReadBytesComeFirst) {
  const uint8_t pre[] = {'x', 0xFF, 0x01, 'y', '\n'};
  ts_.pre = pre;
  ts_.pre_count = sizeof pre;
  send("z\n");
  char buf[16] = {};
  ASSERT_EQ(telnet_read_line(&ts_, buf, sizeof buf, false), 1);
  // Compared by length, since the decoded 0 would end a C string after "x".
  EXPECT_EQ(std::string(buf, 3), std::string("x\0y", 3)) << "0xFF 0x01 stands for 0";
}

}  // namespace
}  // namespace vorn
