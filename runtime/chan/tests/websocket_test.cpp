// WebSocket framing: exact frame bytes, the receiver against split, joined
// and malformed frames, the channel's read, write and close over loopback,
// and a client that is not ours (python3-websockets) against the channel.

#include "runtime/chan/websocket.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/plat_process.h"
#include "platform/plat_socket.h"
#include "platform/plat_wait.h"
#include "runtime/chan/channel.h"
#include "testsupport/socket_pair.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using plat::PlatHandle;

std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) s.push_back(static_cast<char>(b));
  return s;
}

// A frame as a client sends it: FIN, opcode, MASK with the given key.
std::string client_frame(int first_byte, const std::string& payload, const uint8_t key[4] = nullptr) {
  static const uint8_t kKey[4] = {0x37, 0xFA, 0x21, 0x3D};
  if (key == nullptr) key = kKey;
  std::string f(1, static_cast<char>(first_byte));
  const size_t n = payload.size();
  if (n <= 125) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xFFFF) {
    f += bytes({0x80 | 126, static_cast<int>(n >> 8), static_cast<int>(n & 0xFF)});
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

TEST(WsFrame, HeaderLengthFollowsThePayloadLength) {
  struct Row {
    long length;
    std::string header;
  } rows[] = {
      {0, bytes({0x82, 0x00})},
      {125, bytes({0x82, 0x7D})},
      {126, bytes({0x82, 0x7E, 0x00, 0x7E})},
      {65535, bytes({0x82, 0x7E, 0xFF, 0xFF})},
      {65536, bytes({0x82, 0x7F, 0, 0, 0, 0, 0, 0x01, 0x00, 0x00})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.length);
    WebSocketTxFraming tx(0);
    std::string data(static_cast<size_t>(r.length), 'x');
    ASSERT_EQ(ws_frame(&tx, kWsOpBinary, data.data(), r.length), 1);
    ASSERT_EQ(ws_out_length(&tx), r.header.size() + data.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ws_out_buffer(&tx)), r.header.size()), r.header);
  }
}

TEST(WsFrame, CloseFrameWith1000IsFourExactBytes) {
  const void* frame = nullptr;
  long length = 0;
  ASSERT_EQ(ws_close_frame(1000, &frame, &length), 1);
  EXPECT_EQ(std::string(static_cast<const char*>(frame), static_cast<size_t>(length)), bytes({0x88, 0x02, 0x03, 0xE8}));
}

TEST(WsFrame, AMaskedFrameUnmasksToItsPayload) {
  WebSocketTxFraming tx(1);
  ASSERT_EQ(ws_frame(&tx, kWsOpBinary, "hello", 5), 1);
  ASSERT_EQ(ws_out_length(&tx), 11u);
  std::string frame(reinterpret_cast<const char*>(ws_out_buffer(&tx)), 11);
  EXPECT_EQ(static_cast<uint8_t>(frame[1]), 0x85);
  WebSocketRxFraming rx(1, kWsOpBinary);
  long payload = 0;
  EXPECT_EQ(ws_rx_process(&rx, frame.data(), 11, &payload), kWsRxData);
  EXPECT_EQ(frame.substr(0, static_cast<size_t>(payload)), "hello");
}

TEST(WsRx, MaskedHelloArrivesAsHello) {
  const uint8_t key[4] = {1, 2, 3, 4};
  std::string f = client_frame(0x82, "hello", key);
  ASSERT_EQ(f.size(), 11u) << "2 header bytes, 4 key bytes, 5 masked bytes";
  WebSocketRxFraming rx(1, kWsOpBinary);
  long payload = 0;
  EXPECT_EQ(ws_rx_process(&rx, f.data(), static_cast<long>(f.size()), &payload), kWsRxData);
  EXPECT_EQ(payload, 5);
  EXPECT_EQ(f.substr(0, 5), "hello");
}

TEST(WsRx, TwoFramesInOneReadGiveBothPayloadsInARow) {
  std::string f = client_frame(0x82, "abc") + client_frame(0x82, std::string(300, 'z'));
  WebSocketRxFraming rx(1, kWsOpBinary);
  long payload = 0;
  EXPECT_EQ(ws_rx_process(&rx, f.data(), static_cast<long>(f.size()), &payload), kWsRxData);
  ASSERT_EQ(payload, 303);
  EXPECT_EQ(f.substr(0, 303), "abc" + std::string(300, 'z'));
}

TEST(WsRx, FramesSplitAtEveryByteArriveWhole) {
  const std::string payload(200, 'q');
  const std::string f = client_frame(0x82, payload);
  for (size_t cut = 1; cut < f.size(); ++cut) {
    SCOPED_TRACE(cut);
    WebSocketRxFraming rx(1, kWsOpBinary);
    std::string a = f.substr(0, cut), b = f.substr(cut);
    long first = -1, second = -1;
    EXPECT_EQ(ws_rx_process(&rx, a.data(), static_cast<long>(a.size()), &first), kWsRxMore);
    EXPECT_EQ(ws_rx_process(&rx, b.data(), static_cast<long>(b.size()), &second), kWsRxData);
    EXPECT_EQ(a.substr(0, static_cast<size_t>(first)) + b.substr(0, static_cast<size_t>(second)), payload);
  }
}

// Each refused frame: its receive status and the close status that answers
// it; afterwards the receiver takes a good frame again.
TEST(WsRx, RefusedFramesGiveTheirStatusAndCloseStatus) {
  auto huge = [](uint64_t n) {
    std::string f = bytes({0x82, 0x80 | 127});
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return f + bytes({1, 2, 3, 4}) + "tail";
  };
  struct Row {
    const char* label;
    std::string frame;
    int status;
    int close;
  } rows[] = {
      {"unmasked client frame", bytes({0x82, 0x05}) + "hello", kWsRxBadMask, 1002},
      {"text frame", client_frame(0x81, "hi"), kWsRxWrongData, 1003},
      {"ping", client_frame(0x89, ""), kWsRxControl, 1002},
      {"pong", client_frame(0x8A, "p"), kWsRxControl, 1002},
      {"continuation", client_frame(0x80, "more"), kWsRxControl, 1002},
      {"reserved opcode 3", client_frame(0x83, "x"), kWsRxBadOpcode, 1002},
      {"reserved opcode 11", client_frame(0x8B, ""), kWsRxBadOpcode, 1002},
      {"reserved bit RSV1", client_frame(0xC2, "x"), kWsRxBadOpcode, 1002},
      {"reserved bit RSV3", client_frame(0x92, "x"), kWsRxBadOpcode, 1002},
      {"fragmented close", client_frame(0x08, bytes({0x03, 0xE8})), kWsRxMalformed, 1002},
      {"close longer than 125", client_frame(0x88, std::string(126, 'c')), kWsRxMalformed, 1002},
      {"64-bit length with its top bit", huge(0x8000000000000005ull), kWsRxMalformed, 1002},
      {"largest 64-bit length", huge(0xFFFFFFFFFFFFFFFFull), kWsRxMalformed, 1002},
      {"length above the limit", huge(kWsDefaultRxLimit + 1), kWsRxTooBig, 1009},
      {"2^62 bytes", huge(1ull << 62), kWsRxTooBig, 1009},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    WebSocketRxFraming rx(1, kWsOpBinary);
    std::string f = r.frame;
    long payload = -1;
    EXPECT_EQ(ws_rx_process(&rx, f.data(), static_cast<long>(f.size()), &payload), r.status);
    EXPECT_EQ(payload, 0);
    EXPECT_EQ(ws_rx_close_status(r.status), r.close);
    std::string good = client_frame(0x82, "next");
    EXPECT_EQ(ws_rx_process(&rx, good.data(), static_cast<long>(good.size()), &payload), kWsRxData);
    EXPECT_EQ(good.substr(0, static_cast<size_t>(payload)), "next");
  }
}

TEST(WsRx, ACloseFrameEndsTheDataBeforeIt) {
  std::string f = client_frame(0x82, "last") + client_frame(0x88, bytes({0x03, 0xE8})) + client_frame(0x82, "no");
  WebSocketRxFraming rx(1, kWsOpBinary);
  long payload = 0;
  EXPECT_EQ(ws_rx_process(&rx, f.data(), static_cast<long>(f.size()), &payload), kWsRxClose);
  EXPECT_EQ(payload, 4);
  EXPECT_EQ(f.substr(0, 4), "last");
}

// ---------------------------------------------------------------------------
// The channel.

using test::SocketPair;

TEST(WsChannel, WritesAreUnmaskedBinaryFramesAndReadsUnframe) {
  SocketPair sp;
  Channel* ch = chan_new_socket(sp.ours, "ws", CHAN_WEBSOCKET);
  EXPECT_EQ(chan_write(ch, "abc", 3), 3) << "the header is not counted";
  EXPECT_EQ(sp.peer_read(5), bytes({0x82, 0x03}) + "abc");
  sp.peer_send(client_frame(0x82, "xyz"));
  char buf[16];
  ASSERT_EQ(chan_read(ch, buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "xyz");
  chan_close(ch);
}

TEST(WsChannel, AnEmptyFrameIsNoEndOfData) {
  SocketPair sp;
  Channel* ch = chan_new_socket(sp.ours, "ws", CHAN_WEBSOCKET);
  sp.peer_send(client_frame(0x82, ""));
  sp.peer_send(client_frame(0x82, "after"));
  char buf[64];
  ASSERT_EQ(chan_read(ch, buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "after");
  chan_close(ch);
}

TEST(WsChannel, APeerCloseIsAnsweredOnceAndEndsTheData) {
  SocketPair sp;
  Channel* ch = chan_new_socket(sp.ours, "ws", CHAN_WEBSOCKET);
  sp.peer_send(client_frame(0x88, bytes({0x03, 0xE8})));
  char buf[16];
  EXPECT_EQ(chan_read(ch, buf, sizeof buf), 0);
  EXPECT_EQ(sp.peer_read(4), bytes({0x88, 0x02, 0x03, 0xE8}));
  ws_send_close(ch);  // one close frame per connection
  chan_close(ch);
  EXPECT_EQ(sp.peer_read(4), "") << "nothing follows the one close frame";
}

TEST(WsChannel, OurCloseIsNotAnsweredAgainWhenThePeerEchoesIt) {
  SocketPair sp;
  Channel* ch = chan_new_socket(sp.ours, "ws", CHAN_WEBSOCKET);
  ws_send_close(ch);
  EXPECT_EQ(sp.peer_read(4), bytes({0x88, 0x02, 0x03, 0xE8}));
  sp.peer_send(client_frame(0x88, bytes({0x03, 0xE8})));
  char buf[16];
  EXPECT_EQ(chan_read(ch, buf, sizeof buf), 0);
  chan_close(ch);
  EXPECT_EQ(sp.peer_read(4), "");
}

// Malformed frames from the peer end the data with a close frame of the
// refusal's status; the channel never reads outside its buffer (the
// sanitizers watch), whatever length a header claims.
TEST(WsChannel, MalformedFramesEndInACloseStatus) {
  auto long_header = [](uint64_t n) {
    std::string f = bytes({0x82, 0x80 | 127});
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
    return f + bytes({9, 9, 9, 9}) + std::string(64, 'p');
  };
  struct Row {
    const char* label;
    std::string bytes_in;
    int close;
  } rows[] = {
      {"huge length", long_header(0x7FFFFFFFFFFFFFFFull), 1009},
      {"top bit length", long_header(0x8000000000000000ull), 1002},
      {"fragment then continuation", client_frame(0x02, "part") + client_frame(0x80, "rest"), 1002},
      {"ping", client_frame(0x89, "are you there"), 1002},
      {"close of 126 bytes", client_frame(0x88, std::string(126, 'c')), 1002},
      {"unmasked", bytes({0x82, 0x03}) + "abc", 1002},
      {"text", client_frame(0x81, "text"), 1003},
      {"reserved opcode", client_frame(0x8F, "x"), 1002},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    SocketPair sp;
    Channel* ch = chan_new_socket(sp.ours, "ws", CHAN_WEBSOCKET);
    sp.peer_send(r.bytes_in);
    std::vector<char> buf(8);
    long got = 0, total = 0;
    while ((got = chan_read(ch, buf.data(), buf.size())) > 0) total += got;
    EXPECT_EQ(got, 0);
    const std::string close = sp.peer_read(4);
    EXPECT_EQ(close, bytes({0x88, 0x02, r.close >> 8, r.close & 0xFF}));
    chan_close(ch);
  }
}

// ---------------------------------------------------------------------------
// A client that is not ours.

std::string accept_key(const std::string& key) {
  const std::string text = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  unsigned char out[64];
  const int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

// Reads the client's opening request on the plain channel and answers it:
// true when the upgrade was agreed.
bool upgrade(Channel* ch) {
  std::string request;
  char c;
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
    if (chan_read(ch, &c, 1) != 1) return false;
    request.push_back(c);
  }
  const std::string field = "Sec-WebSocket-Key: ";
  size_t at = request.find(field);
  if (at == std::string::npos) return false;
  size_t end = request.find("\r\n", at);
  const std::string key = request.substr(at + field.size(), end - at - field.size());
  const std::string reply =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept_key(key) + "\r\n\r\n";
  return chan_write(ch, reply.data(), reply.size()) == static_cast<long>(reply.size());
}

TEST(LongWsChannel, AnOutsideClientExchangesBinaryMessagesAndClosesCleanly) {
  test::TempDir dir;
  PlatHandle listener;
  ASSERT_TRUE(plat::plat_sock_listen("127.0.0.1", 0, 1, listener));
  const uint16_t port = plat::plat_sock_local_port(listener);
  PlatHandle out_file;
  plat::PlatOpenOptions opts;
  opts.write = true;
  opts.disposition = plat::PlatDisposition::kCreateAlways;
  const std::string out_path = dir.file("peer.txt");
  ASSERT_TRUE(plat::plat_file_open(out_path, opts, out_file));
  plat::PlatSpawnOptions spawn;
  spawn.std_fds[1] = out_file.fd;
  spawn.std_fds[2] = out_file.fd;
  const std::vector<std::string> argv = {VORN_SYSTEM_PYTHON, VORN_CHAN_TESTS "/ws_peer.py", std::to_string(port), "20"};
  uint32_t pid = 0;
  plat::PlatObjectHandle peer = plat::plat_process_spawn(VORN_SYSTEM_PYTHON, argv, &spawn, &pid);
  ASSERT_NE(peer, nullptr);
  plat::plat_handle_close(out_file);

  PlatHandle sock;
  ASSERT_TRUE(plat::plat_sock_accept(listener, sock));
  plat::plat_handle_close(listener);
  Channel* ch = chan_new_socket(sock, "ws", 0);
  ASSERT_TRUE(upgrade(ch));
  ch->flags |= CHAN_WEBSOCKET;
  std::vector<char> buf(70000);
  long got = 0, echoed = 0;
  while ((got = chan_read(ch, buf.data(), buf.size())) > 0) {
    ASSERT_EQ(chan_write(ch, buf.data(), static_cast<size_t>(got)), got);
    echoed += got;
  }
  EXPECT_EQ(got, 0);
  chan_close(ch);
  EXPECT_EQ(plat::plat_wait(peer, 60000), WAIT_OBJECT_0);
  uint32_t code = STILL_ACTIVE;
  plat::plat_process_exit_code(peer, &code);
  plat::plat_close_handle(peer);
  EXPECT_EQ(code, 0u) << test::read_file(out_path);
  EXPECT_EQ(test::read_file(out_path), "ok 1000\n");
  EXPECT_GT(echoed, 200000);
}

}  // namespace
}  // namespace vorn
