// Waits on several channels: a TCP socket, a named pipe, a TLS socket whose
// state holds decrypted bytes and a queue-read channel each wake the wait
// with their own position; nothing wakes it before its time; a signal
// interrupts it (and the retrying form waits on); a single channel's timed
// wait; bad arguments.

#include "tools/common/chanwait/chanwait.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/plat_file.h"
#include "platform/fs/plat_pipe.h"
#include "platform/fs/plat_socket.h"
#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_process.h"
#include "runtime/chan/sockreader.h"
#include "runtime/signal/events.h"
#include "runtime/tls/tls.h"
#include "testsupport/socket_pair.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

long ms_since(Clock::time_point t) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// Runs a program to its end, its output into log; its exit code.
int run(const std::vector<std::string>& argv, const std::string& log) {
  plat::PlatHandle out;
  plat::PlatOpenOptions opts;
  opts.write = true;
  opts.disposition = plat::PlatDisposition::kCreateAlways;
  if (!plat::plat_file_open(log, opts, out)) return -1;
  plat::PlatSpawnOptions spawn;
  spawn.std_fds[1] = out.fd;
  spawn.std_fds[2] = out.fd;
  plat::PlatObjectHandle h = plat::plat_process_spawn(argv[0], argv, &spawn, nullptr);
  plat::plat_handle_close(out);
  if (h == nullptr) return -1;
  plat::plat_wait(h, INFINITE);
  uint32_t code = 0;
  plat::plat_process_exit_code(h, &code);
  plat::plat_close_handle(h);
  return static_cast<int>(code);
}

int accept_any_server(VSSLSTATE*, void*) { return 1; }

// A TLS connection over loopback in the test's platform root: a server with a
// self-signed certificate made by the openssl program, and a client that
// accepts it. The client's end is a TLS channel.
struct TlsPair {
  test::SocketPair sp;
  plat::PlatHandle server_sock;
  VSSLSTATE* server = nullptr;
  VSSLSTATE* client = nullptr;
  Channel* channel = nullptr;

  explicit TlsPair(const test::TempDir& root) : server_sock(sp.take_peer()) {
    fs::create_directories(root.file("certs"));
    const std::string key = root.file("certs/key.pem"), cert = root.file("certs/cert.pem");
    const std::string pfx = root.file("certs/server.pfx"), log = "/certs/openssl.log";
    EXPECT_EQ(run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                   "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=localhost"},
                  log),
              0)
        << test::read_file(root.file("certs/openssl.log"));
    EXPECT_EQ(run({"openssl", "pkcs12", "-export", "-in", cert, "-inkey", key, "-out", pfx, "-passout", "pass:"}, log),
              0)
        << test::read_file(root.file("certs/openssl.log"));
    int server_result = -1;
    std::thread t([this, &server_result] {
      server_result = tls_init(0, "/certs/server.pfx", nullptr, nullptr, nullptr, &server);
      if (server_result == 0) server_result = tls_accept(server, server_sock, tls_socket_send, tls_socket_recv);
      if (server_result != 0) plat::plat_sock_shutdown_send(server_sock);
    });
    EXPECT_EQ(tls_init(kTlsModeClient, nullptr, nullptr, nullptr, nullptr, &client), 0);
    tls_set_verifier(client, accept_any_server, nullptr);
    EXPECT_EQ(tls_connect(client, sp.ours, "localhost", tls_socket_send, tls_socket_recv), 0);
    t.join();
    EXPECT_EQ(server_result, 0);
    channel = chan_new_socket(sp.ours, "tls", CHAN_TLS);
    channel->object = client;
    sp.ours = plat::PlatHandle{};  // the channel owns it now
    // The records that follow the handshake (session tickets) are taken off
    // the socket with the first data.
    char hi[2];
    EXPECT_EQ(tls_write(server, "hi", 2, 0), 2);
    EXPECT_EQ(chan_read(channel, hi, 2), 2);
  }
  ~TlsPair() {
    chan_close(channel);  // frees the client state too
    tls_free(&server);
  }
};

TEST(ChannelsWait, ASocketAPipeATlsChannelAndAQueueEachWakeTheWait) {
  test::TempDir root(true);
  test::SocketPair sock;
  Channel* s = chan_new_socket(sock.ours, "socket", 0);
  sock.ours = plat::PlatHandle{};
  Channel* server = chan_open("\\\\.\\pipe\\wait.test", CHAN_O_RDWR | CHAN_O_PIPE_SERVER, 0600, nullptr);
  ASSERT_NE(server, nullptr);
  server->flags |= CHAN_KEEP;
  Channel* client = chan_open("\\\\.\\pipe\\wait.test", CHAN_O_RDWR, 0, nullptr);
  ASSERT_NE(client, nullptr);
  ASSERT_TRUE(plat::plat_pipe_connect(server->handle));
  TlsPair tls(root);
  ASSERT_FALSE(HasFailure());
  Channel* queue = chan_new_anon();
  ASSERT_NE(chan_queue_init(queue), nullptr);
  queue->flags |= CHAN_QUEUE_READ;
  Channel* all[] = {s, server, tls.channel, queue};
  char buf[200];

  // Nothing has come: the time runs out, after the time given.
  Clock::time_point t0 = Clock::now();
  EXPECT_EQ(channels_wait(all, 4, 150), 0);
  EXPECT_GE(ms_since(t0), 140);

  sock.peer_send("x");
  EXPECT_EQ(channels_wait(all, 4, 10000), 1);
  ASSERT_EQ(chan_read(s, buf, sizeof buf), 1);

  std::thread writer([client] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    chan_write(client, "pipe", 4);
  });
  EXPECT_EQ(channels_wait(all, 4, 10000), 2);
  writer.join();
  ASSERT_EQ(chan_read(server, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "pipe");

  // A TLS record on the socket wakes the wait through the socket; once read
  // in part, the rest waits in the TLS state and the socket is empty.
  ASSERT_EQ(tls_write(tls.server, std::string(100, 'r').data(), 100, 0), 100);
  EXPECT_EQ(channels_wait(all, 4, 10000), 3);
  ASSERT_EQ(chan_read(tls.channel, buf, 10), 10);
  ASSERT_EQ(tls_pending_bytes(tls.client), 90u);
  t0 = Clock::now();
  EXPECT_EQ(channels_wait(all, 4, -1), 3) << "decrypted bytes need no wait";
  EXPECT_LT(ms_since(t0), 1000);
  ASSERT_EQ(chan_read(tls.channel, buf, sizeof buf), 90);
  EXPECT_EQ(channels_wait(all, 4, 50), 0);

  chan_queue_append(queue->aux, "q", 1);
  EXPECT_EQ(channels_wait(all, 4, 10000), 4);
  ASSERT_EQ(chan_queue_take(queue->aux, buf, sizeof buf), 1u);

  // The end of a stream wakes it as input does; the lowest ready position
  // is given.
  plat::plat_sock_shutdown_send(sock.peer);
  chan_write(client, "p", 1);
  EXPECT_EQ(channels_wait(all, 4, 10000), 1);
  EXPECT_EQ(chan_read(s, buf, sizeof buf), 0);

  chan_close(s);
  chan_close(client);
  chan_close(server);
  chan_close(queue);
}

TEST(ChannelsWait, ChannelsWithNothingToWaitOnAndBadCountsFail) {
  test::TempDir root(true);
  Channel* literal = chan_open("////12345abc", CHAN_O_RDONLY, 0, nullptr);
  ASSERT_NE(literal, nullptr);
  Channel* none[] = {nullptr};
  Channel* one[] = {literal};
  errno = 0;
  EXPECT_EQ(channels_wait(none, 1, 10), -1);
  EXPECT_EQ(errno, 9);
  EXPECT_EQ(channels_wait(one, 1, 10), -1);
  EXPECT_EQ(errno, 9);
  std::vector<Channel*> many(64, literal);
  EXPECT_EQ(channels_wait(many.data(), 64, 10), -1);
  EXPECT_EQ(errno, 22);
  EXPECT_EQ(channels_wait(one, -1, 10), -1);
  EXPECT_EQ(errno, 22);
  chan_close(literal);
}

std::atomic<int> g_alerts{0};
void count_alert(int) { g_alerts.fetch_add(1); }

// A signal to partition 7 after 50 ms.
std::thread alert_soon() {
  return std::thread([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    signal_partition(7, kSignalAlert);
  });
}

TEST(ChannelsWait, WithoutChannelsItIsAnInterruptibleSleep) {
  test::TempDir root(true);
  Clock::time_point t0 = Clock::now();
  EXPECT_EQ(channels_wait(nullptr, 0, 100), 0);
  EXPECT_GE(ms_since(t0), 95);

  events_for_partition(7);
  event_set_callback(kSignalAlert, count_alert, 0);
  g_alerts = 0;
  std::thread sender = alert_soon();
  t0 = Clock::now();
  EXPECT_EQ(channels_wait(nullptr, 0, 10000), -1);
  EXPECT_EQ(errno, 4);
  EXPECT_LT(ms_since(t0), 5000);
  sender.join();
  EXPECT_EQ(g_alerts.load(), 1);

  // The retrying form runs the callback and sleeps out the rest of its time.
  sender = alert_soon();
  t0 = Clock::now();
  EXPECT_EQ(channels_wait_retry(nullptr, 0, 400), 0);
  EXPECT_GE(ms_since(t0), 390);
  sender.join();
  EXPECT_EQ(g_alerts.load(), 2);
  events_drop_all();
  set_pending_interrupt(nullptr);
}

TEST(ChannelWaitTimedOut, TellsWhetherInputCameWithinTheTime) {
  test::TempDir root(true);
  test::SocketPair sock;
  Channel* s = chan_new_socket(sock.ours, "socket", 0);
  sock.ours = plat::PlatHandle{};
  Clock::time_point t0 = Clock::now();
  EXPECT_EQ(channel_wait_timed_out(s, 100), 1);
  EXPECT_GE(ms_since(t0), 95);
  EXPECT_EQ(channel_wait_timed_out(s, 0), 1) << "0 waits 1 ms";
  sock.peer_send("ab");
  EXPECT_EQ(channel_wait_timed_out(s, 10000), 0);
  char buf[4];
  EXPECT_EQ(chan_read(s, buf, sizeof buf), 2) << "nothing was taken by the wait";
  plat::plat_sock_shutdown_send(sock.peer);
  EXPECT_EQ(channel_wait_timed_out(s, 10000), 0) << "the end of the stream";
  EXPECT_EQ(channel_wait_timed_out(s, -1), 0);

  Channel* file = chan_open(nullptr, 0, 0, nullptr);
  ASSERT_NE(file, nullptr);
  t0 = Clock::now();
  EXPECT_EQ(channel_wait_timed_out(file, 5000), 0) << "not a socket: at once";
  EXPECT_LT(ms_since(t0), 1000);
  chan_close(file);
  chan_close(s);
}

}  // namespace
}  // namespace vorn
