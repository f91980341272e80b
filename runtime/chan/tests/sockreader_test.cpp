// Thread-fed socket channels: the queue, the reader thread's end in each of
// its ways (peer closed, peer killed, thread stopped, close request), sends
// through the thread and their failures, interruptible reads, and 100 MB each
// way through a connection to another process.

#include "runtime/chan/sockreader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_sys.h"
#include "platform/fs/plat_socket.h"
#include "platform/kobj/plat_wait.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "runtime/signal/events.h"
#include "testsupport/socket_pair.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using plat::PlatHandle;

// A reading and a writing channel on socket s (each with its own
// descriptor), the reader thread started.
void start_fed(PlatHandle s, Channel*& rd, Channel*& wr) {
  // The reading channel gets s itself and the writing channel the duplicate, so the two can be
  // closed separately, in either order.
  PlatHandle dup;
  EXPECT_TRUE(plat::plat_handle_dup(s, dup));
  rd = chan_new_socket(s, "rd", 0);
  wr = chan_new_socket(dup, "wr", 0);
  EXPECT_EQ(chan_start_socket_reader(rd, wr), 0);
}

// Thread-fed channels on one end of a socket pair; peer is the other end, raw.
struct Fed {
  PlatHandle peer;
  Channel* rd = nullptr;
  Channel* wr = nullptr;
  Fed() {
    PlatHandle ours;
    EXPECT_TRUE(plat::plat_sock_pair(ours, peer));
    start_fed(ours, rd, wr);
  }
  // The channels go first, while the peer end is still open unless the test closed it, so closing
  // them must not depend on the peer hanging up.
  ~Fed() {
    if (rd != nullptr) chan_close(rd);
    if (wr != nullptr) chan_close(wr);
    close_peer();
  }
  // Tests call this in mid-test and the destructor calls it again; the check makes the second call
  // do nothing, which relies on a closed handle no longer being valid.
  void close_peer() {
    if (peer.valid()) plat::plat_handle_close(peer);
  }
  void peer_send(const std::string& s) { test::sock_send_all(peer, s); }
  std::string peer_read(size_t n) { return test::sock_read_exact(peer, n); }
};

// Reads until a read fails; the bytes read, and errno of the failure.
std::string read_to_failure(Channel* ch, int& err) {
  std::string out;
  char buf[4096];
  for (;;) {
    long n = chan_read(ch, buf, sizeof buf);
    // Only a negative result ends the loop: a 0 would append nothing and read again, so the
    // channel has to report the end as a failure. errno is saved at once, before another call can
    // change it.
    if (n < 0) {
      err = errno;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

TEST(ChanQueue, ChunksAreTakenInOrderAndTheEmptyAppendIsTheEndMark) {
  Channel* ch = chan_new_anon();
  ASSERT_NE(ch, nullptr);
  ChannelAux* aux = chan_queue_init(ch);
  ASSERT_NE(aux, nullptr);
  char buf[8];
  EXPECT_EQ(chan_queue_take(aux, buf, sizeof buf), 0u) << "empty";
  EXPECT_EQ(plat::plat_wait(chan_queue_event(ch), 0), WAIT_TIMEOUT);
  chan_queue_append(aux, "abcde", 5);
  chan_queue_append(aux, "fg", 2);
  EXPECT_EQ(plat::plat_wait(chan_queue_event(ch), 0), WAIT_OBJECT_0) << "data waits";
  // Taking 3 of "abcde" leaves "de" at the head. The next take has room for 8 but returns 2,
  // because it does not run on into "fg".
  ASSERT_EQ(chan_queue_take(aux, buf, 3), 3u);
  EXPECT_EQ(std::string(buf, 3), "abc");
  ASSERT_EQ(chan_queue_take(aux, buf, sizeof buf), 2u) << "one chunk at a time";
  EXPECT_EQ(std::string(buf, 2), "de");
  ASSERT_EQ(chan_queue_take(aux, buf, sizeof buf), 2u);
  EXPECT_EQ(std::string(buf, 2), "fg");
  EXPECT_EQ(plat::plat_wait(chan_queue_event(ch), 0), WAIT_TIMEOUT) << "reset once empty";
  chan_queue_append(aux, nullptr, 0);
  // Head and tail being the same non-null chunk shows that the empty append queued exactly one.
  EXPECT_EQ(aux->queue_head, aux->queue_tail);
  EXPECT_NE(aux->queue_head, nullptr) << "the end mark is a chunk";
  chan_close(ch);
}

TEST(ThreadFedChannel, AfterThePeerClosesQueuedBytesComeFirstThenTheEnd) {
  Fed f;
  f.peer_send("hello, ");
  f.peer_send("world");
  f.close_peer();
  int err = 0;
  EXPECT_EQ(read_to_failure(f.rd, err), "hello, world");
  EXPECT_EQ(err, CHAN_EPIPE);
  // Cleared so that the second read has to set the error itself; a leftover EPIPE from the first
  // would hide a missing one.
  errno = 0;
  char c;
  EXPECT_EQ(chan_read(f.rd, &c, 1), -1) << "and again";
  EXPECT_EQ(errno, CHAN_EPIPE);
}

TEST(ThreadFedChannel, SendsGoThroughTheThread) {
  Fed f;
  // An empty send succeeds with 0 and puts nothing on the wire: the next four bytes the peer gets
  // are "ping".
  EXPECT_EQ(chan_thread_send(f.wr, "", 0), 0);
  EXPECT_EQ(chan_thread_send(f.wr, "ping", 4), 4);
  EXPECT_EQ(f.peer_read(4), "ping");
  // A telnet channel's writes take the same road.
  f.wr->flags |= CHAN_TELNET | CHAN_WRITABLE;
  EXPECT_EQ(chan_write(f.wr, "abc", 3), 3);
  EXPECT_EQ(f.peer_read(3), "abc");
}

TEST(ThreadFedChannel, ASendAfterTheThreadEndedFailsInsteadOfClaimingTheBytes) {
  Fed f;
  f.close_peer();
  int err = 0;
  // Reading until the failure is the synchronisation here. Without it the send could run while the
  // thread is still there to accept the bytes.
  read_to_failure(f.rd, err);  // the thread has ended
  errno = 0;
  EXPECT_EQ(chan_thread_send(f.wr, "lost", 4), -1);
  EXPECT_EQ(errno, CHAN_EPIPE);
}

TEST(ThreadFedChannel, ASendWithoutAReaderThreadFails) {
  // b stays open until the end, so a closed peer cannot be the cause of the failed send.
  PlatHandle a, b;
  ASSERT_TRUE(plat::plat_sock_pair(a, b));
  Channel* ch = chan_new_socket(a, "plain", 0);
  errno = 0;
  EXPECT_EQ(chan_thread_send(ch, "lost", 4), -1);
  EXPECT_EQ(errno, CHAN_EPIPE);
  chan_close(ch);
  plat::plat_handle_close(b);
}

TEST(ThreadFedChannel, ACloseRequestShutsTheSocketAndEndsTheThread) {
  Fed f;
  // The peer never closes: the request still returns, and the peer has seen
  // the end of our sending.
  chan_thread_close(f.wr);
  // The peer asks for one byte and gets none, so its receive saw the end of the stream; with the
  // socket still open for sending it would wait here.
  EXPECT_EQ(f.peer_read(1), "");
  errno = 0;
  char c;
  EXPECT_EQ(chan_read(f.rd, &c, 1), -1);
  EXPECT_EQ(errno, CHAN_EPIPE);
}

TEST(ThreadFedChannel, StoppingTheReaderMidStreamEndsReadsWithAReadError) {
  Fed f;
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    std::string block(4096, 'x');
    while (!stop.load()) {
      size_t sent = 0;
      // The send must not block: once nobody reads, the socket fills up, and a blocked feeder
      // would never look at stop and never be joined.
      if (!plat::plat_sock_send_nowait(f.peer, block.data(), block.size(), sent)) plat::plat_sleep_ms(1);
    }
  });
  char buf[1024];
  // One successful read proves that the stream is flowing before the reader thread is stopped.
  ASSERT_GT(chan_read(f.rd, buf, sizeof buf), 0);
  int err = 0;
  std::string rest;
  std::thread reader([&] { rest = read_to_failure(f.rd, err); });
  plat::plat_sleep_ms(20);
  chan_reader_kill(f.rd);
  reader.join();  // returns: no hang
  EXPECT_EQ(err, CHAN_EPIPE);
  // The feeder runs until the read has failed, so it was the stopped thread that ended the read,
  // not a lack of data.
  stop = true;
  feeder.join();
}

std::atomic<int> g_interrupts{0};
void on_alert(int) { g_interrupts.fetch_add(1); }

TEST(ThreadFedChannel, ASignalInterruptsAWaitingReadOrLetsItContinue) {
  test::TempDir root(true);
  Fed f;
  events_for_partition(12);
  // With flags 0 the callback runs and the read fails with EINTR; with kEventRestart the callback
  // runs and the same read waits on for its byte.
  for (uint32_t flags : {0u, kEventRestart}) {
    g_interrupts = 0;
    event_set_callback(kSignalAlert, on_alert, flags);
    std::thread sender([&] {
      // Gives the main thread time to be waiting inside chan_read when the signal comes.
      plat::plat_sleep_ms(50);
      signal_partition(12, kSignalAlert);
      if (flags == kEventRestart) {
        // The byte is held back until the callback has been counted, so the read cannot finish
        // before it was interrupted. The round without restart sends no byte at all.
        test::wait_until([] { return g_interrupts.load() == 1; }, std::chrono::seconds(10));
        f.peer_send("z");
      }
    });
    char c = 0;
    errno = 0;
    long n = chan_read(f.rd, &c, 1);
    sender.join();
    EXPECT_EQ(g_interrupts.load(), 1);
    if (flags == 0) {
      EXPECT_EQ(n, -1);
      EXPECT_EQ(errno, CHAN_EINTR);
    } else {
      EXPECT_EQ(n, 1) << "the read went on waiting after the callback";
      EXPECT_EQ(c, 'z');
    }
  }
  events_drop_all();
}

// --- With another process ---------------------------------------------------

constexpr uint64_t kBigSize = 100ull << 20;

// The value depends on the position alone, so both processes can compute it and lost, repeated or
// reordered blocks show up as mismatches. Position 0 gives 0, position 1 gives 187 (2654435761 >>
// 13 is 324027, low byte 187).
uint8_t pattern_byte(uint64_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

// Connects to the test's port, sends kBigSize pattern bytes while reading as
// many and checking them. Exit 0 when all matched; 2 no connection; 3 the
// bytes read were wrong or short; 4 the send failed.
VORN_TEST_CHILD(sockreader_peer) {
  PlatHandle s;
  if (!plat::plat_sock_connect("127.0.0.1", static_cast<uint16_t>(std::stoi(args.at(0))), s)) return 2;
  std::atomic<bool> send_ok{true};
  // Sending has its own thread because both ends send 100 MB: if each sent everything before
  // reading, both would block on full socket buffers.
  std::thread sender([&] {
    std::vector<uint8_t> buf(1 << 16);
    // kBigSize is 104857600 bytes, exactly 1600 blocks of 65536, so the last block does not
    // overshoot.
    for (uint64_t pos = 0; pos < kBigSize; pos += buf.size()) {
      for (size_t i = 0; i < buf.size(); ++i) buf[i] = pattern_byte(pos + i);
      size_t sent = 0;
      if (!plat::plat_sock_send(s, buf.data(), buf.size(), sent)) {
        send_ok = false;
        return;
      }
    }
  });
  std::vector<uint8_t> buf(1 << 16);
  uint64_t got = 0;
  bool same = true;
  while (got < kBigSize) {
    size_t k = 0;
    if (!plat::plat_sock_recv(s, buf.data(), buf.size(), k) || k == 0) break;
    // After a mismatch the comparing stops but the reading goes on, so the other side's sender is
    // not left stuck.
    for (size_t i = 0; i < k && same; ++i) same = buf[i] == pattern_byte(got + i);
    got += k;
  }
  // The sender still uses s, so it is joined before the handle is closed.
  sender.join();
  plat::plat_handle_close(s);
  if (!send_ok) return 4;
  return same && got == kBigSize ? 0 : 3;
}

// Connects and sends pattern bytes until killed.
VORN_TEST_CHILD(sockreader_streamer) {
  PlatHandle s;
  if (!plat::plat_sock_connect("127.0.0.1", static_cast<uint16_t>(std::stoi(args.at(0))), s)) return 2;
  // A constant byte is enough, as the test using this child only counts what arrives.
  std::vector<uint8_t> buf(1 << 16, 0x5a);
  for (;;) {
    size_t sent = 0;
    if (!plat::plat_sock_send(s, buf.data(), buf.size(), sent)) return 3;
  }
}

// A listener, a child started with its port, and thread-fed channels on the
// accepted connection.
struct WithPeer {
  PlatHandle listener;
  test::Child child;
  Channel* rd = nullptr;
  Channel* wr = nullptr;
  explicit WithPeer(const char* child_name) {
    // Port 0 lets the system pick a free port, which the child is then told. Listening comes
    // before the spawn, so the child's connect finds the port open.
    EXPECT_TRUE(plat::plat_sock_listen("127.0.0.1", 0, 1, listener));
    child = test::spawn_child(child_name, {std::to_string(plat::plat_sock_local_port(listener))});
    PlatHandle s;
    EXPECT_TRUE(plat::plat_sock_accept(listener, s));
    start_fed(s, rd, wr);
  }
  ~WithPeer() {
    chan_close(rd);
    chan_close(wr);
    plat::plat_handle_close(listener);
  }
};

TEST(LongThreadFedChannel, AHundredMegabytesEachWayThroughAnotherProcess) {
  WithPeer p("sockreader_peer");
  std::atomic<bool> send_ok{true};
  std::thread sender([&] {
    std::vector<uint8_t> buf(1 << 16);
    for (uint64_t pos = 0; pos < kBigSize; pos += buf.size()) {
      for (size_t i = 0; i < buf.size(); ++i) buf[i] = pattern_byte(pos + i);
      if (chan_thread_send(p.wr, buf.data(), buf.size()) != static_cast<long>(buf.size())) {
        send_ok = false;
        return;
      }
    }
  });
  std::vector<uint8_t> buf(1 << 16);
  uint64_t got = 0;
  uint64_t wrong = 0;
  while (got < kBigSize) {
    long n = chan_read(p.rd, buf.data(), buf.size());
    if (n <= 0) break;
    // Adds one for each differing byte. A read may return any part of a block, so the expected
    // value is taken from the running position, not from the index in buf.
    for (long i = 0; i < n; ++i) wrong += buf[i] != pattern_byte(got + i);
    got += static_cast<uint64_t>(n);
  }
  sender.join();
  EXPECT_TRUE(send_ok.load());
  EXPECT_EQ(got, kBigSize);
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(p.child.wait(), 0);
}

TEST(LongThreadFedChannel, APeerKilledMidStreamIsAReadErrorNotAHang) {
  WithPeer p("sockreader_streamer");
  std::vector<uint8_t> buf(1 << 16);
  uint64_t got = 0;
  // Reading 8 MiB first makes sure that the kill lands in the middle of a running transfer.
  while (got < (8u << 20)) {
    long n = chan_read(p.rd, buf.data(), buf.size());
    ASSERT_GT(n, 0);
    got += static_cast<uint64_t>(n);
  }
  p.child.kill();
  int err = 0;
  // Bytes that were already queued may still come out first; they are dropped, and only the error
  // that follows them matters.
  read_to_failure(p.rd, err);
  EXPECT_EQ(err, CHAN_EPIPE);
  EXPECT_EQ(chan_thread_send(p.wr, "x", 1), -1) << "and sends fail";
  p.child.wait();
}

}  // namespace
}  // namespace vorn
