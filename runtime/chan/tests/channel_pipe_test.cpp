// Named pipes between real processes: a server channel here, client channels
// in child processes.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "platform/fs/plat_pipe.h"
#include "runtime/chan/channel.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

// Opens the client end (the name given in another case and with the other
// separators), writes args[1], and when args[2] is given expects it back.
VORN_TEST_CHILD(pipe_client) {
  Channel* ch = chan_open(args[0].c_str(), CHAN_O_RDWR, 0, nullptr);
  if (ch == nullptr) return 10 + errno;
  if (!(ch->flags & CHAN_PIPE_CLIENT)) return 2;
  if (chan_write(ch, args[1].data(), args[1].size()) != static_cast<long>(args[1].size())) return 3;
  if (args.size() > 2) {
    std::string got;
    char buf[16];
    while (got.size() < args[2].size()) {
      long n = chan_read(ch, buf, sizeof buf);
      if (n <= 0) return 4;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got != args[2]) return 5;
  }
  chan_close(ch);
  return 0;
}

std::string read_exactly(Channel* ch, size_t n) {
  std::string got;
  char buf[16];
  while (got.size() < n) {
    long r = chan_read(ch, buf, n - got.size() < sizeof buf ? n - got.size() : sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

TEST(ChannelPipe, ServerAndClientInTwoProcessesTalkBothWays) {
  test::TempDir root(true);
  Channel* server = chan_open("\\\\.\\pipe\\Vorn.Test", CHAN_O_RDWR | CHAN_O_PIPE_SERVER, 0600, nullptr);
  ASSERT_NE(server, nullptr) << errno;
  EXPECT_TRUE(server->flags & CHAN_PIPE_SERVER);
  server->flags |= CHAN_KEEP;  // the owner connects the client; it stays connected
  auto child = test::spawn_child("pipe_client", {"//./PIPE/vorn.test", "ping", "pong"});
  // Reads and writes of a KEEP server do not connect a client themselves.
  errno = 0;
  EXPECT_EQ(chan_write(server, "early", 5), 0);
  EXPECT_EQ(errno, CHAN_EIO);
  char none[4];
  errno = 0;
  EXPECT_EQ(chan_read(server, none, sizeof none), -1);
  EXPECT_EQ(errno, CHAN_EIO);
  ASSERT_TRUE(plat::plat_pipe_connect(server->handle));
  EXPECT_EQ(read_exactly(server, 4), "ping");
  if (chan_write(server, "pong", 4) != 4) {
    ADD_FAILURE() << "reply not written";
    child.kill();
  }
  EXPECT_EQ(child.wait(), 0);
  // The client is gone: a pipe reports that as a broken pipe, not as data.
  char c;
  errno = 0;
  EXPECT_EQ(chan_read(server, &c, 1), -1);
  EXPECT_EQ(errno, CHAN_EIO);
  EXPECT_EQ(chan_close(server), 0);
}

TEST(ChannelPipe, ServerWithoutKeepTakesANewClientForEachRead) {
  test::TempDir root(true);
  Channel* server = chan_open("\\\\.\\pipe\\each", CHAN_O_RDONLY | CHAN_O_PIPE_SERVER, 0600, nullptr);
  ASSERT_NE(server, nullptr);
  for (const char* msg : {"first", "second"}) {
    auto child = test::spawn_child("pipe_client", {"\\\\.\\pipe\\each", msg});
    char buf[16];
    long n = chan_read(server, buf, sizeof buf);
    if (n <= 0) child.kill();
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), msg);
    EXPECT_EQ(chan_fd(server), -1) << "disconnected after the read";
    EXPECT_EQ(child.wait(), 0);
  }
  chan_close(server);
}

// Connects and leaves without a word.
VORN_TEST_CHILD(pipe_client_silent) {
  Channel* ch = chan_open(args[0].c_str(), CHAN_O_RDWR, 0, nullptr);
  if (ch == nullptr) return 10 + errno;
  chan_close(ch);
  return 0;
}

TEST(ChannelPipe, ServerWithoutKeepLetsAClientThatLeftGoAndServesTheNext) {
  test::TempDir root(true);
  Channel* server = chan_open("\\\\.\\pipe\\gone", CHAN_O_RDONLY | CHAN_O_PIPE_SERVER, 0600, nullptr);
  ASSERT_NE(server, nullptr);
  ASSERT_EQ(test::spawn_child("pipe_client_silent", {"\\\\.\\pipe\\gone"}).wait(), 0);
  char buf[16];
  errno = 0;
  EXPECT_EQ(chan_read(server, buf, sizeof buf), -1);
  EXPECT_EQ(errno, CHAN_EIO);
  EXPECT_EQ(chan_fd(server), -1) << "the client that left is let go";
  auto child = test::spawn_child("pipe_client", {"\\\\.\\pipe\\gone", "after"});
  long n = chan_read(server, buf, sizeof buf);
  if (n <= 0) child.kill();
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), "after");
  EXPECT_EQ(child.wait(), 0);
  chan_close(server);
}

TEST(ChannelPipe, NonBlockingServerWithoutClientRefusesTheRead) {
  test::TempDir root(true);
  Channel* server =
      chan_open("\\\\.\\pipe\\nowait", CHAN_O_RDWR | CHAN_O_PIPE_SERVER | CHAN_O_NONBLOCK, 0600, nullptr);
  ASSERT_NE(server, nullptr);
  char c;
  errno = 0;
  EXPECT_EQ(chan_read(server, &c, 1), -1);
  EXPECT_EQ(errno, CHAN_EACCES);
  chan_close(server);
  // The name is free again once its last instance closed.
  errno = 0;
  EXPECT_EQ(chan_open("\\\\.\\pipe\\nowait", CHAN_O_RDWR, 0, nullptr), nullptr);
  EXPECT_EQ(errno, CHAN_ENOENT);
}

}  // namespace
}  // namespace vorn
