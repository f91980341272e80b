// Channel I/O: text-mode line ends and telnet bytes against exact fixtures,
// sockets and UDP endpoints over loopback, 64-bit positions, statistics, the
// write failure latch and the registered operation tables.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_socket.h"
#include "runtime/chan/channel.h"
#include "testsupport/fault.h"
#include "testsupport/socket_pair.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using plat::PlatHandle;

using test::SocketPair;

// The name is looked up under the live test::TempDir, so "/t" here is the file root.file("t")
// there. A TempDir must exist before this is called.
Channel* open_file(const char* name, uint32_t oflags) {
  Channel* ch = chan_open(name, oflags, 0666, nullptr);
  EXPECT_NE(ch, nullptr) << name << " errno " << errno;
  return ch;
}

// Each row gets its own directory and file, so no row sees the bytes of the one before. Written
// files are compared byte for byte after the channel is closed, and read files are laid down
// without going through a channel, so each direction is tested alone.
TEST(ChannelText, LineEndsAreExactBothWays) {
  struct Row {
    std::string written;  // through a TEXT channel
    std::string on_disk;
    // Counts the bytes after conversion, not the caller's: "a\nb" is 3 bytes in and 4 out. Each
    // "\n" gains a "\r" even when one already stands before it, so "\r\n" becomes 3 bytes.
    long result;
  } writes[] = {
      {"a\nb", "a\r\nb", 4}, {"\n\n", "\r\n\r\n", 4}, {"no line end", "no line end", 11},
      {"\r\n", "\r\r\n", 3}, {"", "", 0},
  };
  for (const auto& w : writes) {
    test::TempDir root(true);
    Channel* ch = open_file("/t", CHAN_O_WRONLY | CHAN_O_CREAT | CHAN_O_TEXT);
    EXPECT_EQ(chan_write(ch, w.written.data(), w.written.size()), w.result);
    chan_close(ch);
    EXPECT_EQ(test::read_file(root.file("t")), w.on_disk);
  }
  struct ReadRow {
    std::string on_disk;
    // Only a "\r" directly followed by "\n" is dropped. "\r\r\n" therefore reads as "\r\n", and a
    // "\r" that ends the file is kept, as in "a\r\nb\r".
    std::string read;  // one read through a TEXT channel
  } reads[] = {
      {"\r", "\r"},         {"\r\r\n", "\r\n"}, {"\r\n\r\n", "\n\n"},
      {"a\r\nb\r", "a\nb\r"}, {"\n\r", "\n\r"},   {"x", "x"},
  };
  for (const auto& r : reads) {
    test::TempDir root(true);
    test::write_file(root.file("t"), r.on_disk);
    Channel* ch = open_file("/t", CHAN_O_RDONLY | CHAN_O_TEXT);
    char buf[16];
    long n = chan_read(ch, buf, sizeof buf);
    // Must be an ASSERT: a result of -1 cast to size_t below would ask for a huge string.
    ASSERT_GE(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), r.read);
    chan_close(ch);
  }
}

TEST(ChannelTelnet, WritesDoubleEveryIacInChunks) {
  struct Row {
    // The literals are split after \xFF because a hex escape takes in as many hex digits as
    // follow, and B is one of them.
    std::string data;
    uint32_t extra;  // RAW_WRITE or 0
    std::string sent;
    // Counts what goes out after doubling, so 3 bytes with one 0xFF give 4. With CHAN_RAW_WRITE
    // nothing is doubled and the same 3 bytes give 3.
    long result;
  } rows[] = {
      {"A\xFF" "B", 0, "A\xFF\xFF" "B", 4},
      {"\xFF\xFF", 0, "\xFF\xFF\xFF\xFF", 4},
      {"A\xFF" "B", CHAN_RAW_WRITE, "A\xFF" "B", 3},
      {std::string(3000, '\xFF'), 0, std::string(6000, '\xFF'), 6000},
      {std::string(5000, 'x'), 0, std::string(5000, 'x'), 5000},
  };
  for (const auto& r : rows) {
    SocketPair sp;
    Channel* ch = chan_new_socket(sp.ours, "tn", CHAN_TELNET | r.extra);
    // Pushed before the write so that it counts it, and read only before chan_close, which frees
    // the record.
    ChannelPerf* perf = chan_perf_push(ch);
    EXPECT_EQ(chan_write(ch, r.data.data(), r.data.size()), r.result);
    EXPECT_EQ(sp.peer_read(r.sent.size()), r.sent);
    // 3000 bytes of 0xFF go out as 2048 and 952 input bytes: two sends.
    if (r.data.size() == 3000) {
      EXPECT_EQ(perf->write.count, 2u);
    }
    // The byte count follows the doubled data: the 3000-byte row adds 6000 here.
    EXPECT_EQ(perf->write.bytes, r.sent.size());
    chan_close(ch);
  }
}

// A TLS stand-in that records what it is asked to send.
std::string g_tls_sent;
// Claims to have taken everything, so the channel has no remainder to send again and its result is
// the length after doubling.
long recording_tls_write(Channel*, const void* data, size_t length) {
  g_tls_sent.append(static_cast<const char*>(data), length);
  return static_cast<long>(length);
}
long unused_tls_read(Channel*, void*, size_t) { return -1; }
void no_tls_release(Channel*) {}

TEST(ChannelTelnet, WritesOnATlsChannelGoThroughTls) {
  const ChanTlsOps recording{unused_tls_read, recording_tls_write, no_tls_release};
  const ChanTlsOps* before = chan_set_tls_ops(&recording);
  g_tls_sent.clear();
  SocketPair sp;
  Channel* ch = chan_new_socket(sp.ours, "tls", CHAN_TELNET | CHAN_TLS);
  // The 0xFF is doubled before the TLS layer gets the data, so 3 bytes become 4 on this path too.
  EXPECT_EQ(chan_write(ch, "A\xFF" "B", 3), 4);
  EXPECT_EQ(g_tls_sent, "A\xFF\xFF" "B");
  chan_close(ch);
  EXPECT_EQ(sp.peer_read(1), "");  // nothing reached the socket in the clear
  // Puts the former table back while the local one still exists, and only after the channel that
  // used it is closed.
  chan_set_tls_ops(before);
}

// A telnet read filter that drops 3-byte IAC commands and folds IAC IAC. On
// its first call it has the peer send more, so that a read left empty by the
// filter is seen to read again.
SocketPair* g_pair = nullptr;
int g_filter_calls = 0;

// Works in place: out never runs ahead of i, so no unread byte is overwritten. The doubled 0xFF is
// tested before the command case, since otherwise FF FF and the data byte after it would be
// dropped as a command.
void test_telnet_filter(Channel*, void* buf, long* length) {
  auto* p = static_cast<unsigned char*>(buf);
  long out = 0;
  for (long i = 0; i < *length; ++i) {
    if (p[i] == 0xFF && i + 1 < *length && p[i + 1] == 0xFF) {
      p[out++] = 0xFF;
      ++i;
    } else if (p[i] == 0xFF && i + 2 < *length) {
      // Together with the loop's own step this skips 3 bytes. A 0xFF with fewer than two bytes
      // after it, and not doubled, falls through to the last branch and is kept as data.
      i += 2;
    } else {
      p[out++] = p[i];
    }
  }
  *length = out;
  // Sending from inside the first call means the data is on its way before the channel reads
  // again, so that second read has something to wait for. Sending any earlier could let both parts
  // arrive in one read.
  if (++g_filter_calls == 1) g_pair->peer_send("hi\xFF\xFF!");
}

TEST(ChannelTelnet, ReadFilterRunsAndAnEmptiedReadReadsAgain) {
  SocketPair sp;
  g_pair = &sp;
  g_filter_calls = 0;
  chan_set_telnet_filter(test_telnet_filter);
  Channel* ch = chan_new_socket(sp.ours, "tn", CHAN_TELNET);
  sp.peer_send("\xFF\xFB\x01");  // IAC WILL ECHO: filtered away entirely
  char buf[32];
  long n = chan_read(ch, buf, sizeof buf);
  // The command leaves 0 bytes, and returning that would look like the peer closing. The second
  // read brings 5 bytes, "hi", two 0xFF and "!", which fold to 4.
  ASSERT_EQ(n, 4);
  EXPECT_EQ(std::string(buf, 4), "hi\xFF!");
  EXPECT_EQ(g_filter_calls, 2);
  // The filter is removed and g_pair cleared because the pair is local to this test and the filter
  // would otherwise reach it later.
  chan_set_telnet_filter(nullptr);
  chan_close(ch);
  g_pair = nullptr;
}

TEST(ChannelSocket, ReadsWritesAndSeesThePeerClose) {
  SocketPair sp;
  Channel* ch = chan_new_socket(sp.ours, "s", 0);
  EXPECT_EQ(chan_write(ch, "ping", 4), 4);
  EXPECT_EQ(sp.peer_read(4), "ping");
  sp.peer_send("pong");
  char buf[8];
  // Returns the 4 bytes that are there instead of waiting to fill all 8.
  EXPECT_EQ(chan_read(ch, buf, sizeof buf), 4);
  plat::plat_handle_close(sp.peer);
  EXPECT_EQ(chan_read(ch, buf, sizeof buf), 0);
  chan_close(ch);
}

TEST(ChannelSocket, WouldBlockIsErrnoElevenAndNonBlockingComesFromSetFlags) {
  SocketPair sp;
  Channel* ch = chan_new_socket(sp.ours, "s", 0);
  // The request uses CHAN_O_ values while the channel keeps its own bits. The result holds neither
  // of the new bits, although ch->flags has both by then.
  EXPECT_EQ(chan_set_flags(ch, CHAN_O_NONBLOCK | CHAN_O_APPEND), CHAN_NAME_OWNED);
  EXPECT_TRUE(ch->flags & CHAN_NONBLOCKING);
  EXPECT_TRUE(ch->flags & CHAN_APPEND);
  char buf[4];
  errno = 0;
  // The peer has sent nothing, so a blocking read would wait here for good.
  EXPECT_EQ(chan_read(ch, buf, sizeof buf), -1);
  EXPECT_EQ(errno, CHAN_EAGAIN);
  // The call replaces the settings and does not add to them, so 0 clears both bits.
  chan_set_flags(ch, 0);
  EXPECT_FALSE(ch->flags & (CHAN_NONBLOCKING | CHAN_APPEND));
  chan_close(ch);
}

TEST(ChannelSocket, AFailedWriteIsLatchedAndLaterWritesReportIt) {
  SocketPair sp;
  Channel* ch = chan_new_socket(sp.ours, "s", 0);
  // The peer closes with our bytes unread: it resets the connection.
  ASSERT_EQ(chan_write(ch, "unread", 6), 6);
  // Wait until the bytes have arrived at the peer before it closes.
  char c;
  size_t got = 0;
  // This waits for arrival and takes only 1 of the 6 bytes. The rest must stay unread, because a
  // close with nothing unread would end the connection normally and the next write could still
  // succeed.
  ASSERT_TRUE(plat::plat_sock_recv(sp.peer, &c, 1, got));
  plat::plat_handle_close(sp.peer);
  errno = 0;
  long first = chan_write(ch, "0123456789", 10);
  // The reset may reach this side only after a write or more has been accepted, so writing goes on
  // until one fails, for at most 50 further tries.
  for (int i = 0; i < 50 && first > 0; ++i) first = chan_write(ch, "0123456789", 10);
  // The call that meets the failure reports the bytes sent before it, here 0, and only errno tells
  // of the error. Once the failure is latched, the next call gives -1 instead.
  EXPECT_EQ(first, 0) << "what was sent before the failure: nothing";
  EXPECT_EQ(errno, CHAN_EPIPE);
  EXPECT_TRUE(ch->flags & CHAN_WRITE_FAILED);
  EXPECT_TRUE(ch->socket_error == static_cast<int32_t>(WSAECONNRESET) ||
              ch->socket_error == static_cast<int32_t>(WSAESHUTDOWN))
      << ch->socket_error;
  errno = 0;
  EXPECT_EQ(chan_write(ch, "0123456789", 10), -1);
  EXPECT_EQ(errno, CHAN_EPIPE);
  chan_close(ch);
}

TEST(ChannelSocket, WriteWhenReadyWritesToASocketAndAnswersZeroForRecordsWithout) {
  SocketPair sp;
  Channel* ch = chan_new_socket(sp.ours, "s", 0);
  EXPECT_EQ(chan_write_when_ready(ch, "ready", 5), 5);
  EXPECT_EQ(sp.peer_read(5), "ready");
  chan_close(ch);
  // Records that hold no descriptor have nothing to wait for: 0 at once.
  Channel* literal = chan_open("////12345abc", CHAN_O_RDWR, 0, nullptr);
  Channel* anon = chan_new_anon();
  // The null pointer is part of the contract checked here: it is answered with 0 like a record
  // without a descriptor.
  for (Channel* none : {literal, anon, static_cast<Channel*>(nullptr)}) {
    EXPECT_EQ(chan_write_when_ready(none, "x", 1), 0);
  }
  chan_close(literal);
  chan_close(anon);
}

// Collects metric events.
std::vector<std::string> g_events;
int g_metric_on = 0;

int test_metric_enabled(int metric) { return metric == CHAN_METRIC_UDP && g_metric_on; }
// Joins the name and the attribute texts with single spaces, in list order. The texts are copied,
// so the events can be checked after the attributes are gone.
void test_metric_log(const char* name, const ChanMetricAttr* attrs) {
  std::string line = name;
  for (const ChanMetricAttr* a = attrs; a != nullptr; a = a->next) line += std::string(" ") + a->text;
  g_events.push_back(line);
}
constexpr ChanMetricOps kTestMetrics = {.enabled = test_metric_enabled, .log = test_metric_log};

TEST(ChannelUdp, DatagramsFillThePeerAndReportMetricsWhenEnabled) {
  PlatHandle ha, hb;
  ASSERT_TRUE(plat::plat_sock_udp("127.0.0.1", 0, ha));
  ASSERT_TRUE(plat::plat_sock_udp("127.0.0.1", 0, hb));
  // Binding to port 0 lets the system choose, so the real ports must be asked for.
  uint16_t port_a = plat::plat_sock_local_port(ha), port_b = plat::plat_sock_local_port(hb);
  Channel* a = chan_new_udp(ha, "a");
  Channel* b = chan_new_udp(hb, "b");
  ChannelPerf* perf = chan_perf_push(b);
  perf->timing = 1;
  // An arbitrary number that has to come back as handle=7 in the events of b.
  perf->handle_number = 7;
  const uint8_t loop[4] = {127, 0, 0, 1};
  // Only a is told its peer. b has to learn the address from the datagrams it receives.
  chan_udp_set_peer(a, loop, port_b);
  chan_set_metric_ops(&kTestMetrics);
  g_events.clear();
  struct Row {
    int metric_on;
    const char* data;
  } rows[] = {{0, "quiet"}, {1, "hello"}};
  for (const auto& r : rows) {
    g_metric_on = r.metric_on;
    // Clears the stored peer, so that the second row cannot pass on what the first one left: 4
    // address bytes, then 2 port bytes.
    std::memset(b->object, 0, 6);
    ASSERT_EQ(chan_write(a, r.data, 5), 5);
    char buf[16];
    ASSERT_EQ(chan_read(b, buf, sizeof buf), 5);
    EXPECT_EQ(std::string(buf, 5), r.data);
    const auto* peer = static_cast<const uint8_t*>(b->object);
    EXPECT_EQ(std::memcmp(peer, loop, 4), 0);
    // The port is stored high byte first: bytes 0x1F and 0x90 give 0x1F90, which is 8080.
    EXPECT_EQ(peer[4] << 8 | peer[5], port_a);
  }
  // The one event is b's read of "hello". The write by a happened with the metric on as well but
  // adds none; a has no perf record pushed.
  ASSERT_EQ(g_events.size(), 1u) << "metric 51 off sends no event";
  // The prefix stops at recvtime= because the time differs from run to run.
  std::string expect_prefix = "vorn.udp.recv handle=7 address=\"127.0.0.1\" port=" + std::to_string(port_a) +
                              " recvbytes=5 recvtime=";
  EXPECT_EQ(g_events[0].rfind(expect_prefix, 0), 0u) << g_events[0];
  // The count is 2 because the quiet read was counted too, although it sent no event.
  EXPECT_NE(g_events[0].find(" nrecv=2"), std::string::npos) << g_events[0];
  // The receiver answers to the peer it stored.
  g_metric_on = 1;
  ASSERT_EQ(chan_write(b, "back", 4), 4);
  char buf[8];
  EXPECT_EQ(chan_read(a, buf, sizeof buf), 4);
  // Only b's send is added. The read by a, again without a perf record, leaves the list at 2.
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[1].rfind("vorn.udp.send handle=7 address=\"127.0.0.1\" port=" + std::to_string(port_a) +
                                  " sendbytes=4 sendtime=",
                              0),
            0u)
      << g_events[1];
  chan_set_metric_ops(nullptr);
  chan_close(a);
  chan_close(b);
}

TEST(ChannelUdp, DatagramLargerThanTheBufferIsAFailedReadNotAShortOne) {
  PlatHandle ha, hb;
  ASSERT_TRUE(plat::plat_sock_udp("127.0.0.1", 0, ha));
  ASSERT_TRUE(plat::plat_sock_udp("127.0.0.1", 0, hb));
  Channel* a = chan_new_udp(ha, "a");
  Channel* b = chan_new_udp(hb, "b");
  const uint8_t loop[4] = {127, 0, 0, 1};
  chan_udp_set_peer(a, loop, plat::plat_sock_local_port(hb));
  ASSERT_EQ(chan_write(a, "0123456789", 10), 10);
  char buf[4];
  errno = 0;
  EXPECT_EQ(chan_read(b, buf, sizeof buf), -1);
  EXPECT_EQ(errno, CHAN_EIO);
  EXPECT_EQ(plat::plat_last_error(), WSAEMSGSIZE);
  // The next datagram that fits reads whole.
  ASSERT_EQ(chan_write(a, "ok", 2), 2);
  // The rest of the oversized datagram is gone: this read starts at "ok", not at "456789".
  EXPECT_EQ(chan_read(b, buf, sizeof buf), 2);
  EXPECT_EQ(std::string(buf, 2), "ok");
  chan_close(a);
  chan_close(b);
}

TEST(ChannelFile, SixtyFourBitPositionsAndTruncation) {
  test::TempDir root(true);
  Channel* ch = open_file("/big", CHAN_O_RDWR | CHAN_O_CREAT);
  // 4294967301 does not fit in 32 bits. If the high half were lost, the byte would land at offset
  // 5 and the size below would be 6.
  const uint64_t far = (1ull << 32) + 5;
  ASSERT_EQ(chan_pwrite(ch, far, "Z", 1), 1);
  EXPECT_EQ(chan_file_size(ch), far + 1);
  char c = 0;
  EXPECT_EQ(chan_pread(ch, far, &c, 1), 1);
  EXPECT_EQ(c, 'Z');
  // The offset comes as a low and a high half: 5 and 1 make 2^32 + 5. The last argument 0 counts
  // from the start of the file, 1 from the current position.
  EXPECT_EQ(chan_seek(ch, 5, 1, 0), static_cast<int64_t>(far));
  // The two halves together are the 64-bit value -2, so the high half must be all ones. From far
  // this goes to far - 2.
  EXPECT_EQ(chan_seek(ch, static_cast<uint32_t>(-2), 0xFFFFFFFFu, 1), static_cast<int64_t>(far - 2));
  errno = 0;
  EXPECT_EQ(chan_seek(ch, static_cast<uint32_t>(-1), 0xFFFFFFFFu, 0), -1);
  EXPECT_EQ(errno, CHAN_EIO);
  // Counts from the end of the file, not from the position: far + 1 less 1 is far, while the
  // position stands at far - 2.
  EXPECT_EQ(chan_set_end_relative(ch, -1), 1);
  EXPECT_EQ(chan_file_size(ch), far);
  EXPECT_EQ(chan_truncate(ch, 0), 1);
  EXPECT_EQ(chan_file_size(ch), 0u);
  chan_close(ch);
}

TEST(ChannelFile, TransfersAtAnOffsetGoStraightToAPlainFileAndKeepItsPosition) {
  test::TempDir root(true);
  test::write_file(root.file("p"), "0123456789");
  Channel* ch = open_file("/p", CHAN_O_RDWR);
  // Parks the position at 3, so that the plain read further down shows whether the transfers at an
  // offset moved it.
  ASSERT_EQ(chan_seek(ch, 3, 0, 0), 3);
  char buf[3];
  {
    // One positional write, no write at the channel's position.
    test::FaultInjection count(test::FaultCall::kPwrite, 1 << 30, EIO);
    // The injected failure is set so far off that it is not reached in this block; the object
    // serves only to count the calls.
    ASSERT_EQ(chan_pread(ch, 7, buf, 3), 3);
    EXPECT_EQ(std::string(buf, 3), "789");
    ASSERT_EQ(chan_pwrite(ch, 0, "AB", 2), 2);
    EXPECT_EQ(count.calls(), 1);
  }
  // A scattering read fills its pieces one after another, in one call, and
  // stops at the end of the file.
  char a[2], b[4];
  struct iovec pieces[] = {{a, 2}, {b, 4}};
  ASSERT_EQ(chan_preadv(ch, 4, pieces, 2), 6);
  EXPECT_EQ(std::string(a, 2) + std::string(b, 4), "456789");
  // Only 3 bytes remain from offset 7: two fill a and one goes into b. The rest of b still holds
  // older bytes, so just its first is compared.
  ASSERT_EQ(chan_preadv(ch, 7, pieces, 2), 3);
  EXPECT_EQ(std::string(a, 2) + std::string(b, 1), "789");
  ASSERT_EQ(chan_read(ch, buf, 3), 3);  // from 3, where the channel stood
  EXPECT_EQ(std::string(buf, 3), "345");
  EXPECT_EQ(test::read_file(root.file("p")), "AB23456789");
  // Past the file's range: -1, as the seek gives it.
  errno = 0;
  // 2^63 is one more than a signed 64-bit file offset can hold.
  EXPECT_EQ(chan_pread(ch, uint64_t{1} << 63, buf, 3), -1);
  EXPECT_EQ(errno, CHAN_EIO);
  chan_close(ch);
  // A text channel converts: it seeks, and its position follows.
  Channel* text = open_file("/p", CHAN_O_RDWR | CHAN_O_TEXT);
  {
    test::FaultInjection count(test::FaultCall::kPwrite, 1 << 30, EIO);
    ASSERT_EQ(chan_pwrite(text, 8, "\n", 1), 2);
    // No positional write is made: the text channel went the seeking way, and its "\n" became the
    // 2 bytes at offsets 8 and 9.
    EXPECT_EQ(count.calls(), 0);
  }
  // A move by 0 from the current position reports it: 8 plus the 2 converted bytes is 10.
  EXPECT_EQ(chan_seek(text, 0, 0, 1), 10);
  // Read piece by piece through the conversion, the position following.
  ASSERT_EQ(chan_preadv(text, 6, pieces, 2), 3);
  // The file holds "67\r\n" from offset 6, 4 bytes that read as 3: a takes "67" and b the "\n".
  EXPECT_EQ(std::string(a, 2) + std::string(b, 1), "67\n");
  chan_close(text);
  EXPECT_EQ(test::read_file(root.file("p")), "AB234567\r\n");
}

TEST(ChannelFile, FullDiskGivesErrno28AndTheBytesWrittenBefore) {
  test::TempDir root(true);
  // Writes to /dev/full fail for lack of space. The link gives it a name under the test root,
  // where the channel looks names up.
  fs::create_symlink("/dev/full", root.file("full"));
  Channel* ch = open_file("/full", CHAN_O_WRONLY);
  errno = 0;
  EXPECT_EQ(chan_write(ch, "abc", 3), 0);
  EXPECT_EQ(errno, CHAN_ENOSPC);
  chan_close(ch);
}

TEST(ChannelStats, ReadsAndWritesAreCountedAndFoldedAtClose) {
  test::TempDir root(true);
  test::write_file(root.file("s"), "0123456789");
  Channel* ch = open_file("/s", CHAN_O_RDWR);
  ChannelPerf* parent = chan_perf_push(ch);
  ChannelPerf* top = chan_perf_push(ch);
  top->timing = 1;
  // Set by hand, to see that folding carries this field over along with the read and write counts.
  top->copied[0] = 11;
  char buf[4];
  EXPECT_EQ(chan_read(ch, buf, 4), 4);
  EXPECT_EQ(chan_read(ch, buf, 4), 4);
  EXPECT_EQ(chan_read(ch, buf, 4), 2);
  EXPECT_EQ(chan_read(ch, buf, 4), 0);  // the end: not counted
  EXPECT_EQ(chan_write(ch, "ab", 2), 2);
  // 4 + 4 + 2 bytes in three reads. Only the top record counts while it is there, and it is read
  // here because the pop below takes it away.
  EXPECT_EQ(top->read.bytes, 10u);
  EXPECT_EQ(top->read.count, 3u);
  EXPECT_EQ(top->write.bytes, 2u);
  EXPECT_EQ(top->write.count, 1u);
  chan_perf_pop(ch);
  EXPECT_EQ(ch->perf, parent);
  EXPECT_EQ(parent->read.bytes, 10u);
  EXPECT_EQ(parent->read.count, 3u);
  EXPECT_EQ(parent->copied[0], 11u);
  chan_close(ch);  // folds (and frees) the last record

  IoStats s{};
  // A negative result adds no bytes, but its time and the call itself still count: bytes 0 + 0 +
  // 7, time 5 + 1 + 2, three calls.
  iostat_add(&s, -1, 5);
  iostat_add(&s, 0, 1);
  iostat_add(&s, 7, 2);
  EXPECT_EQ(s.bytes, 7u);
  EXPECT_EQ(s.time_us, 8u);
  EXPECT_EQ(s.count, 3u);
}

int g_ticks = 0;
void count_tick() { ++g_ticks; }

// The steps build on each other through the time of the last tick, which outlives a call, so their
// order matters and no earlier tick in the process may have fired.
TEST(ChannelStats, PerfLogTickCallsTheHookOnlyPastTheInterval) {
  set_perf_log_hook(count_tick);
  g_ticks = 0;
  // An interval of 0 turns the tick off, however late the time is.
  perf_log_tick(0, 1000000);
  EXPECT_EQ(g_ticks, 0);
  perf_log_tick(10, 10);  // last is 0 at start: 10 - 0 is not past 10
  EXPECT_EQ(g_ticks, 0);
  perf_log_tick(10, 11);
  EXPECT_EQ(g_ticks, 1);
  // The tick at 11 became the new start: 21 - 11 is 10, not past the interval, while 22 - 11 is 11
  // and fires.
  perf_log_tick(10, 21);
  EXPECT_EQ(g_ticks, 1);
  perf_log_tick(10, 22);
  EXPECT_EQ(g_ticks, 2);
  set_perf_log_hook(nullptr);
}

std::string g_hooked;
void read_hook(const void* buf, long result) {
  if (result > 0) g_hooked += "r:" + std::string(static_cast<const char*>(buf), static_cast<size_t>(result));
}
void write_hook(const void* data, size_t length) {
  g_hooked += "w:" + std::string(static_cast<const char*>(data), length);
}
std::string g_custom;
long custom_writer(const void* data, size_t length) {
  g_custom.append(static_cast<const char*>(data), length);
  return static_cast<long>(length);
}

TEST(ChannelHooks, HooksSeeTheCallersBytesAndCustomWritersReceiveThePreparedOnes) {
  test::TempDir root(true);
  Channel* ch = open_file("/h", CHAN_O_RDWR | CHAN_O_CREAT | CHAN_O_TEXT);
  ch->read_hook = read_hook;
  ch->write_hook = write_hook;
  g_hooked.clear();
  chan_write(ch, "x\n", 2);
  // The temporary string lives until the end of the whole statement, so the buffer outlasts the
  // call. What was read is seen only through the hook.
  chan_pread(ch, 0, std::string(8, '\0').data(), 8);
  // The write hook runs on the data before conversion and the read hook after it, so neither sees
  // the "\r" that the text channel puts in the file.
  EXPECT_EQ(g_hooked, "w:x\nr:x\n");
  chan_close(ch);

  Channel* anon = chan_new_anon();
  ASSERT_NE(anon, nullptr);
  EXPECT_STREQ(anon->name, "<anon>");
  ChannelAux aux{};
  aux.writer = custom_writer;
  // The block comes from plain operator new and is given back the same way below. The pointer is
  // then cleared so that chan_close finds no block to deal with.
  anon->aux = static_cast<ChannelAux*>(std::memcpy(operator new(sizeof aux), &aux, sizeof aux));
  anon->flags |= CHAN_CUSTOM_WRITE | CHAN_WRITABLE | CHAN_TEXT;
  g_custom.clear();
  EXPECT_EQ(chan_write(anon, "a\nb", 3), 4);
  EXPECT_EQ(g_custom, "a\r\nb");
  operator delete(anon->aux);
  anon->aux = nullptr;
  EXPECT_EQ(chan_close(anon), 0);
}

std::vector<long> g_read_results;
// Records every result it is given, even 0 or -1, so a call that should not have happened shows up
// in the list.
void result_hook(const void*, long result) { g_read_results.push_back(result); }

TEST(ChannelHooks, FailedAndFinishedReadsAreNeitherCountedNorHooked) {
  test::TempDir root(true);
  Channel* ch = open_file("/end", CHAN_O_RDWR | CHAN_O_CREAT);
  ASSERT_EQ(chan_write(ch, "ab", 2), 2);
  ASSERT_EQ(chan_seek64(ch, 0, 0), 0);
  ChannelPerf* perf = chan_perf_push(ch);
  ch->read_hook = result_hook;
  g_read_results.clear();
  char buf[8];
  EXPECT_EQ(chan_read(ch, buf, sizeof buf), 2);
  EXPECT_EQ(chan_read(ch, buf, sizeof buf), 0);  // the end
  // The braces make a list with the single element 2, not a list of two elements.
  EXPECT_EQ(g_read_results, std::vector<long>{2});
  EXPECT_EQ(perf->read.count, 1u);
  chan_close(ch);

  // A socket whose read fails (would block) returns -1 before the hook.
  SocketPair sp;
  Channel* sock = chan_new_socket(sp.ours, "nb", 0);
  // Without this the read below would wait, as the peer sends nothing.
  chan_set_flags(sock, CHAN_O_NONBLOCK);
  perf = chan_perf_push(sock);
  sock->read_hook = result_hook;
  g_read_results.clear();
  errno = 0;
  EXPECT_EQ(chan_read(sock, buf, sizeof buf), -1);
  EXPECT_EQ(errno, CHAN_EAGAIN);
  EXPECT_TRUE(g_read_results.empty());
  EXPECT_EQ(perf->read.count, 0u);
  chan_close(sock);
}

// A framer standing in for the WebSocket module: a 2-byte header on send;
// receive strips a leading "#" byte and reports the rest as payload.
std::string g_frame;
// The frame lives in g_frame and stays valid only until the next frame is built. The length goes
// into a single byte, so "abc" becomes H, 0x03 and the text, 5 bytes.
int fake_tx(const void* data, long length, const void** frame, long* frame_length) {
  g_frame = "H" + std::string(1, static_cast<char>(length)) + std::string(static_cast<const char*>(data), length);
  *frame = g_frame.data();
  *frame_length = static_cast<long>(g_frame.size());
  return 1;
}
// The result tells the channel what to do: 1 hands over *payload bytes, 2 ends the stream, 3 asks
// for another read. The lone "#" must be tested first, or the next branch would report an empty
// payload as finished.
int fake_rx(void* buf, long length, long* payload) {
  auto* p = static_cast<char*>(buf);
  if (length == 1 && p[0] == '#') {
    *payload = 0;
    g_pair->peer_send("#xy");  // the rest of the frame arrives for the next read
    return 3;                  // a frame's header alone: read again
  }
  if (p[0] == '#') {
    // Source and target overlap by all but one byte, which memmove allows and memcpy does not.
    std::memmove(p, p + 1, static_cast<size_t>(length - 1));
    *payload = length - 1;
    return 1;
  }
  *payload = 0;
  return 2;  // close frame
}
int fake_close(int status, const void** frame, long* frame_length) {
  g_frame = "C" + std::to_string(status);
  *frame = g_frame.data();
  *frame_length = static_cast<long>(g_frame.size());
  return 1;
}
int fake_close_status(int) { return 0; }  // nothing is answered
void fake_restart() {}
constexpr ChanWsOps kFakeWs = {.rx = fake_rx,
                               .tx = fake_tx,
                               .close_frame = fake_close,
                               .close_status = fake_close_status,
                               .restart = fake_restart,
                               .pong = nullptr,
                               .cut = nullptr};

// Relies on no TLS or WebSocket table being registered, which is why the other tests take theirs
// out again. Failing reads give -1 here, while failing writes give 0, the bytes sent so far.
TEST(ChannelSeams, DefaultsAnswerWithTheLayersOwnFailure) {
  struct Row {
    const char* label;
    uint32_t flags;
    bool write;
    long result;
    int err;
  } rows[] = {
      {"TLS read without TLS", CHAN_TLS | CHAN_SOCKET, false, -1, CHAN_EIO},
      {"TLS write without TLS", CHAN_TLS | CHAN_SOCKET, true, 0, CHAN_EIO},
      {"queue read without a reader", CHAN_QUEUE_READ | CHAN_SOCKET, false, -1, CHAN_EPIPE},
      {"thread send without a thread", CHAN_THREAD_SEND | CHAN_TELNET | CHAN_SOCKET, true, 0, CHAN_EPIPE},
      {"WebSocket read of bytes that are no frame", CHAN_WEBSOCKET | CHAN_SOCKET, false, 0, 0},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    SocketPair sp;
    Channel* ch = chan_new_socket(sp.ours, "seam", r.flags);
    // With data waiting, a plain socket read would succeed, so a failing read must come from the
    // layer named in the row.
    sp.peer_send("data");
    errno = 0;
    char buf[8];
    long got = r.write ? chan_write(ch, "abc", 3) : chan_read(ch, buf, sizeof buf);
    EXPECT_EQ(got, r.result);
    EXPECT_EQ(errno, r.err);
    chan_close(ch);
  }
}

TEST(ChannelSeams, RegisteredFramerFramesWritesAndUnframesReads) {
  chan_set_ws_ops(&kFakeWs);
  SocketPair sp;
  Channel* ch = chan_new_socket(sp.ours, "ws", CHAN_WEBSOCKET);
  EXPECT_EQ(chan_write(ch, "abc", 3), 3) << "the header is not counted";
  EXPECT_EQ(sp.peer_read(5), std::string("H\x03" "abc"));
  // fake_rx sends through g_pair, so it has to be set before the read.
  g_pair = &sp;
  sp.peer_send("#");
  char buf[8];
  // The lone header byte asks for another read, which brings the payload.
  long n = chan_read(ch, buf, sizeof buf);
  ASSERT_EQ(n, 2);
  EXPECT_EQ(std::string(buf, 2), "xy");
  ws_send_close(ch);
  EXPECT_EQ(sp.peer_read(5), "C1000");
  // Sending the close frame leaves the channel in WebSocket mode, so the read below still goes
  // through fake_rx, which takes "!" for a close frame.
  EXPECT_TRUE(ch->flags & CHAN_WEBSOCKET);
  sp.peer_send("!");
  EXPECT_EQ(chan_read(ch, buf, sizeof buf), 0) << "a close frame ends the stream";
  chan_set_ws_ops(nullptr);
  chan_close(ch);
  g_pair = nullptr;
}

}  // namespace
}  // namespace vorn
