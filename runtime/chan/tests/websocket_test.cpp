// WebSocket framing: exact frame bytes, the receiver against split, joined
// and malformed frames, the channel's read, write and close over loopback,
// and a client that is not ours (python3-websockets) against the channel.

#include "runtime/chan/websocket.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/fs/plat_socket.h"
#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/bytes.h"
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

// A frame as the peer sends it: the first byte (FIN, opcode), then the
// length, with MASK and the given key when masked.
std::string peer_frame(int first_byte, const std::string& payload, bool masked, const uint8_t key[4] = nullptr) {
  static const uint8_t kKey[4] = {0x37, 0xFA, 0x21, 0x3D};
  if (key == nullptr) key = kKey;
  const int mask = masked ? 0x80 : 0;
  std::string f(1, static_cast<char>(first_byte));
  const size_t n = payload.size();
  if (n <= 125) {
    f.push_back(static_cast<char>(mask | n));
  } else if (n <= 0xFFFF) {
    f += bytes({mask | 126, static_cast<int>(n >> 8), static_cast<int>(n & 0xFF)});
  } else {
    f.push_back(static_cast<char>(mask | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  }
  if (!masked) return f + payload;
  f.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ key[i % 4]));
  return f;
}

// A frame as a client sends it: masked.
std::string client_frame(int first_byte, const std::string& payload, const uint8_t key[4] = nullptr) {
  return peer_frame(first_byte, payload, true, key);
}

std::string close_payload(int status, const std::string& reason = "") {
  return bytes({status >> 8, status & 0xFF}) + reason;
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

// A call table whose random source hands out the bytes 0xA0, 0xA1, ... in
// turn (counting its calls), or fails while g_random_fails is set.
std::atomic<int> g_random_calls{0};
std::atomic<bool> g_random_fails{false};
uint8_t g_random_next = 0;
ssize_t counting_random(void* buf, size_t n, unsigned) {
  ++g_random_calls;
  if (g_random_fails.load()) {
    errno = EIO;
    return -1;
  }
  auto* p = static_cast<uint8_t*>(buf);
  for (size_t i = 0; i < n; ++i) p[i] = g_random_next++;
  return static_cast<ssize_t>(n);
}

struct CountingRandomSource {
  plat::PlatCalls table = plat::plat_calls_real();
  const plat::PlatCalls* before = nullptr;
  CountingRandomSource() {
    table.getrandom = counting_random;
    g_random_calls = 0;
    g_random_fails = false;
    g_random_next = 0xA0;
    before = plat::plat_calls_replace(&table);
  }
  ~CountingRandomSource() { plat::plat_calls_replace(before); }
};

// The masking key of every frame is the next four bytes of the platform's
// random source; when the source fails no frame is built; an unmasked frame
// draws nothing.
TEST(WsFrame, MaskingKeysComeFromThePlatformsRandomSource) {
  CountingRandomSource source;
  WebSocketTxFraming tx(1);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(ws_frame(&tx, kWsOpBinary, "hello", 5), 1);
    ASSERT_EQ(ws_out_length(&tx), 11u);
    const uint8_t* f = ws_out_buffer(&tx);
    const int first = 0xA0 + 4 * i;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(f) + 2, 4), bytes({first, first + 1, first + 2, first + 3}));
    std::string payload;
    for (int j = 0; j < 5; ++j) payload.push_back(static_cast<char>(f[6 + j] ^ f[2 + j % 4]));
    EXPECT_EQ(payload, "hello");
  }
  EXPECT_GT(g_random_calls.load(), 0);
  g_random_fails = true;
  EXPECT_EQ(ws_frame(&tx, kWsOpBinary, "hello", 5), kWsNoKey);
  int header_length = 0;
  EXPECT_EQ(ws_build_header(&tx, kWsOpBinary, 5, &header_length), kWsNoKey);
  g_random_fails = false;
  const int calls = g_random_calls.load();
  WebSocketTxFraming plain(0);
  ASSERT_EQ(ws_frame(&plain, kWsOpBinary, "hello", 5), 1);
  EXPECT_EQ(g_random_calls.load(), calls);
}

// Keys do not repeat from frame to frame, nor start over with the framer
// of a new connection.
TEST(WsFrame, MaskingKeysDoNotRepeatFromFrameToFrameOrConnectionToConnection) {
  std::set<uint32_t> keys;
  constexpr int kFrames = 64;
  for (int connection = 0; connection < 2; ++connection) {
    WebSocketTxFraming tx(1);
    for (int i = 0; i < kFrames; ++i) {
      ASSERT_EQ(ws_frame(&tx, kWsOpBinary, "x", 1), 1);
      keys.insert(get_be(ws_out_buffer(&tx) + 2, 4));
    }
  }
  EXPECT_EQ(keys.size(), 2u * kFrames);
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

// Whether a stream that ends after the bytes given was cut inside a frame
// or a fragmented message.
TEST(WsRx, UnfinishedTellsAFrameOrAMessageLeftPartWay) {
  const std::string long_frame = client_frame(0x82, std::string(300, 'n'));  // 8 header bytes
  const struct {
    const char* label;
    std::string in;
    int unfinished;
  } rows[] = {
      {"nothing", "", 0},
      {"a whole frame", client_frame(0x82, "whole"), 0},
      {"an empty frame", client_frame(0x82, ""), 0},
      {"one header byte", long_frame.substr(0, 1), 1},
      {"the header without its key", long_frame.substr(0, 4), 1},
      {"the header, no payload", long_frame.substr(0, 8), 1},
      {"part of the payload", long_frame.substr(0, 108), 1},
      {"a whole first fragment", client_frame(0x02, "part"), 1},
      {"a whole fragmented message", client_frame(0x02, "part") + client_frame(0x80, "end"), 0},
      {"part of a ping", client_frame(0x89, "ping").substr(0, 7), 1},
      {"a whole ping", client_frame(0x89, "ping"), 0},
      {"a fragment and a ping", client_frame(0x02, "part") + client_frame(0x89, "ping"), 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    WebSocketRxFraming rx(1, kWsOpBinary);
    std::string in = r.in;
    long payload = 0;
    ws_rx_process(&rx, in.data(), static_cast<long>(in.size()), &payload);
    EXPECT_EQ(ws_rx_unfinished(&rx), r.unfinished);
  }
  EXPECT_EQ(ws_rx_unfinished(nullptr), 0);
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
      {"continuation outside a message", client_frame(0x80, "more"), kWsRxControl, 1002},
      {"fragmented ping", client_frame(0x09, "p"), kWsRxMalformed, 1002},
      {"pong longer than 125", client_frame(0x8A, std::string(126, 'p')), kWsRxMalformed, 1002},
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

// What arrives in one read, in both roles (the server end receives masked
// frames, the client end unmasked ones): the payload of the data frames
// before a close, a ping or a refused frame is handed on with the status;
// fragments of a message arrive as they come, with control frames between
// them; a ping leaves its payload for the pong.
TEST(WsRx, DataBeforeAControlOrRefusedFrameIsHandedOn) {
  struct Row {
    const char* label;
    std::vector<std::pair<int, std::string>> frames;  // first byte, payload
    int status;
    std::string payload;
    std::string pong;  // the pong due afterwards ("" none)
  } rows[] = {
      {"data then close", {{0x82, "last"}, {0x88, close_payload(1000)}, {0x82, "no"}}, kWsRxClose, "last", ""},
      {"data then ping", {{0x82, "data"}, {0x89, "are you there"}}, kWsRxMore, "data", "are you there"},
      {"ping then data", {{0x89, "p"}, {0x82, "data"}}, kWsRxData, "data", "p"},
      {"two pings: the latest answered", {{0x89, "one"}, {0x89, "two"}}, kWsRxMore, "", "two"},
      {"data then pong", {{0x82, "data"}, {0x8A, "unasked"}}, kWsRxMore, "data", ""},
      {"data then a refused text frame", {{0x82, "kept"}, {0x81, "text"}}, kWsRxWrongData, "kept", ""},
      {"data then a reserved opcode", {{0x82, "kept"}, {0x83, "x"}}, kWsRxBadOpcode, "kept", ""},
      {"three fragments", {{0x02, "one,"}, {0x00, "two,"}, {0x80, "three"}}, kWsRxData, "one,two,three", ""},
      {"fragments around a ping", {{0x02, "a"}, {0x89, "mid"}, {0x80, "b"}}, kWsRxData, "ab", "mid"},
      {"fragments around a close", {{0x02, "a"}, {0x88, close_payload(1001)}, {0x80, "b"}}, kWsRxClose, "a", ""},
      {"a new data frame inside a message", {{0x02, "open"}, {0x82, "new"}}, kWsRxMalformed, "open", ""},
      {"a continuation after the message", {{0x82, "whole"}, {0x80, "more"}}, kWsRxControl, "whole", ""},
  };
  for (const bool server : {true, false}) {
    for (const auto& r : rows) {
      SCOPED_TRACE(std::string(server ? "server: " : "client: ") + r.label);
      std::string in;
      for (const auto& [first, payload] : r.frames) in += peer_frame(first, payload, server);
      WebSocketRxFraming rx(server ? 1 : 0, kWsOpBinary);
      long payload = -1;
      EXPECT_EQ(ws_rx_process(&rx, in.data(), static_cast<long>(in.size()), &payload), r.status);
      EXPECT_EQ(in.substr(0, static_cast<size_t>(payload)), r.payload);
      EXPECT_EQ(rx.pong_due != 0, !r.pong.empty());
      if (rx.pong_due) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(rx.pong), static_cast<size_t>(rx.pong_length)), r.pong);
      }
    }
  }
  // A frame of the other masking in the middle is refused, the data before
  // it handed on.
  std::string in = client_frame(0x82, "kept") + peer_frame(0x82, "bare", false);
  WebSocketRxFraming rx(1, kWsOpBinary);
  long payload = -1;
  EXPECT_EQ(ws_rx_process(&rx, in.data(), static_cast<long>(in.size()), &payload), kWsRxBadMask);
  EXPECT_EQ(in.substr(0, static_cast<size_t>(payload)), "kept");
}

// A close frame split across reads is read whole before the connection
// ends; a fragmented message split likewise keeps its order.
TEST(WsRx, ControlFramesAndFragmentsSplitAtEveryByteArriveWhole) {
  const std::string in = client_frame(0x02, "frag-1,") + client_frame(0x89, "ping!") + client_frame(0x80, "frag-2") +
                         client_frame(0x88, close_payload(4001, "bye"));
  for (size_t cut = 1; cut < in.size(); ++cut) {
    SCOPED_TRACE(cut);
    WebSocketRxFraming rx(1, kWsOpBinary);
    std::string a = in.substr(0, cut), b = in.substr(cut);
    long first = -1, second = -1;
    const int st = ws_rx_process(&rx, a.data(), static_cast<long>(a.size()), &first);
    EXPECT_NE(st, kWsRxClose);
    EXPECT_EQ(ws_rx_process(&rx, b.data(), static_cast<long>(b.size()), &second), kWsRxClose);
    EXPECT_EQ(a.substr(0, static_cast<size_t>(first)) + b.substr(0, static_cast<size_t>(second)), "frag-1,frag-2");
    EXPECT_TRUE(rx.pong_due);
    EXPECT_EQ(ws_rx_close_reply(&rx, kWsRxClose), 4001);
  }
}

// The answer to a close frame echoes the peer's status when an endpoint may
// send it; an empty close is answered with 1000; anything else is a
// protocol error.
TEST(WsRx, TheCloseAnswerEchoesAValidStatus) {
  const struct {
    std::string payload;
    int reply;
  } rows[] = {
      {"", 1000},
      {close_payload(1000), 1000},
      {close_payload(1001, "going away"), 1001},
      {close_payload(1003), 1003},
      {close_payload(1011), 1011},
      {close_payload(3000), 3000},
      {close_payload(4999), 4999},
      {bytes({0x03}), 1002},  // one byte: no status
      {close_payload(999), 1002},
      {close_payload(1004), 1002},
      {close_payload(1005), 1002},
      {close_payload(1006), 1002},
      {close_payload(1015), 1002},
      {close_payload(2000), 1002},
      {close_payload(5000), 1002},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.reply);
    std::string in = client_frame(0x88, r.payload);
    WebSocketRxFraming rx(1, kWsOpBinary);
    long payload = -1;
    EXPECT_EQ(ws_rx_process(&rx, in.data(), static_cast<long>(in.size()), &payload), kWsRxClose);
    EXPECT_EQ(payload, 0);
    EXPECT_EQ(ws_rx_close_reply(&rx, kWsRxClose), r.reply);
  }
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

// What the peer sends, read through the channel, and what the channel
// answers: the data before a close or a refused frame is read first, pings
// are answered with their payload, fragments arrive in order, a close is
// answered with its own status.
TEST(WsChannel, WhatThePeerSentIsReadAndAnswered) {
  const std::string pong_hi = bytes({0x8A, 0x02}) + "hi";
  const auto close_frame = [](int status) { return bytes({0x88, 0x02, status >> 8, status & 0xFF}); };
  const std::string peer_close = client_frame(0x88, close_payload(1000));
  struct Row {
    const char* label;
    std::string in;
    std::string data;
    std::string answer;
  } rows[] = {
      {"data and a close in one read", client_frame(0x82, "last") + client_frame(0x88, close_payload(1001, "away")),
       "last", close_frame(1001)},
      {"a ping between data", client_frame(0x82, "a") + client_frame(0x89, "hi") + client_frame(0x82, "b") + peer_close,
       "ab", pong_hi + close_frame(1000)},
      {"three fragments", client_frame(0x02, "x") + client_frame(0x00, "y") + client_frame(0x80, "z") + peer_close,
       "xyz", close_frame(1000)},
      {"data then a refused text frame", client_frame(0x82, "kept") + client_frame(0x81, "t"), "kept",
       close_frame(1003)},
      {"a close without a status", client_frame(0x88, ""), "", close_frame(1000)},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    SocketPair sp;
    Channel* ch = chan_new_socket(sp.ours, "ws", CHAN_WEBSOCKET);
    sp.peer_send(r.in);
    std::string got;
    std::vector<char> buf(64);
    long n;
    while ((n = chan_read(ch, buf.data(), buf.size())) > 0) got.append(buf.data(), static_cast<size_t>(n));
    EXPECT_EQ(n, 0);
    EXPECT_EQ(chan_read(ch, buf.data(), buf.size()), 0) << "the end stays the end";
    EXPECT_EQ(sp.peer_read(r.answer.size()), r.answer);
    EXPECT_EQ(got, r.data);
    chan_close(ch);
    EXPECT_EQ(sp.peer_read(1), "") << "nothing follows the answer";
  }
}

// The data that came with the peer's close is handed on before the close is
// answered: what the application writes in reply to it goes out first, the
// close answer with the read that gives the end (or with the channel's
// close, when the application reads no further). After our close frame no
// data frame goes out: a write fails.
TEST(WsChannel, TheCloseAnswerFollowsTheReplyToTheLastData) {
  const std::string reply = bytes({0x82, 0x05}) + "reply";
  const std::string close_1001 = bytes({0x88, 0x02, 0x03, 0xE9});
  for (const bool read_to_the_end : {true, false}) {
    SCOPED_TRACE(read_to_the_end ? "read to the end" : "closed after the reply");
    SocketPair sp;
    Channel* ch = chan_new_socket(sp.ours, "ws", CHAN_WEBSOCKET);
    sp.peer_send(client_frame(0x82, "last") + client_frame(0x88, close_payload(1001, "away")));
    char buf[64];
    ASSERT_EQ(chan_read(ch, buf, sizeof buf), 4);
    EXPECT_EQ(std::string(buf, 4), "last");
    EXPECT_EQ(chan_write(ch, "reply", 5), 5);
    if (read_to_the_end) {
      EXPECT_EQ(chan_read(ch, buf, sizeof buf), 0);
      EXPECT_EQ(chan_read(ch, buf, sizeof buf), 0);
      errno = 0;
      EXPECT_EQ(chan_write(ch, "late", 4), -1) << "a data frame after our close";
      EXPECT_EQ(errno, CHAN_EPIPE);
    }
    chan_close(ch);
    EXPECT_EQ(sp.peer_read(reply.size() + close_1001.size() + 1), reply + close_1001);
  }
}

// A stream that ends without a close frame was cut. Between messages the
// read gives the end (0), inside a frame or a fragmented message it fails
// (-1, errno 5) after what came of the message: so a partial message is not
// taken for a whole one. Later reads give the same; ws_end_unexpected says
// 1, and no close frame answers a cut. A stream that ends after a close
// frame was not cut.
TEST(WsChannel, AStreamEndingWithoutACloseFrameWasCut) {
  const std::string first = client_frame(0x82, "first");
  const std::string long_frame = client_frame(0x82, std::string(300, 'n'));  // 8 header bytes
  const std::string pong_p = bytes({0x8A, 0x01}) + "p";
  const struct {
    const char* label;
    std::string in;
    std::string data;
    long end;
    int unexpected;
    std::string answer;
  } rows[] = {
      {"between messages", first + client_frame(0x82, "second"), "firstsecond", 0, 1, ""},
      {"after a ping", first + client_frame(0x89, "p"), "first", 0, 1, pong_p},
      {"nothing came", "", "", 0, 1, ""},
      {"inside a header", first + long_frame.substr(0, 3), "first", -1, 1, ""},
      {"inside the masking key", first + long_frame.substr(0, 6), "first", -1, 1, ""},
      {"inside a payload", first + long_frame.substr(0, 108), "first" + std::string(100, 'n'), -1, 1, ""},
      {"inside a fragmented message", first + client_frame(0x02, "part"), "firstpart", -1, 1, ""},
      {"inside a ping", first + client_frame(0x89, "ping").substr(0, 7), "first", -1, 1, ""},
      {"after a close frame", first + client_frame(0x88, close_payload(1000)), "first", 0, 0,
       bytes({0x88, 0x02, 0x03, 0xE8})},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    SocketPair sp;
    Channel* ch = chan_new_socket(sp.ours, "ws", CHAN_WEBSOCKET);
    sp.peer_send(r.in);
    plat::plat_sock_shutdown_send(sp.peer);
    std::string got;
    std::vector<char> buf(64);
    long n;
    while ((n = chan_read(ch, buf.data(), buf.size())) > 0) got.append(buf.data(), static_cast<size_t>(n));
    EXPECT_EQ(n, r.end);
    if (n < 0) {
      EXPECT_EQ(errno, CHAN_EIO);
    }
    EXPECT_EQ(got, r.data);
    EXPECT_EQ(chan_read(ch, buf.data(), buf.size()), r.end) << "the end stays the same";
    EXPECT_EQ(ws_end_unexpected(ch), r.unexpected);
    chan_close(ch);
    EXPECT_EQ(sp.peer_read(r.answer.size() + 1), r.answer);
  }
}

// A ping that arrives while the reader waits for data is answered at once,
// before any data comes.
TEST(WsChannel, APingIsAnsweredWhileTheReadWaits) {
  SocketPair sp;
  Channel* ch = chan_new_socket(sp.ours, "ws", CHAN_WEBSOCKET);
  std::vector<char> buf(64);
  long n = -1;
  std::thread reader([&] { n = chan_read(ch, buf.data(), buf.size()); });
  sp.peer_send(client_frame(0x89, "still there?"));
  EXPECT_EQ(sp.peer_read(14), bytes({0x8A, 0x0C}) + "still there?");
  sp.peer_send(client_frame(0x82, "yes"));
  reader.join();
  EXPECT_EQ(std::string(buf.data(), static_cast<size_t>(std::max(n, 0L))), "yes");
  chan_close(ch);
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
      {"continuation outside a message", client_frame(0x80, "rest"), 1002},
      {"a new data frame inside a message", client_frame(0x02, "part") + client_frame(0x82, "new"), 1002},
      {"close with a reserved status", client_frame(0x88, close_payload(1005)), 1002},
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

// Starts one of the Python peers of this folder with args, its output and
// errors in out_path; null when it cannot be started. The interpreter, the
// script and out_path are native paths, whatever platform root the caller's
// environment names.
plat::PlatObjectHandle start_python_peer(const char* script, const std::vector<std::string>& args,
                                         const std::string& out_path) {
  test::EnvVar native_paths("VORN_PLATFORM_ROOT", nullptr);
  PlatHandle out_file;
  plat::PlatOpenOptions opts;
  opts.write = true;
  opts.disposition = plat::PlatDisposition::kCreateAlways;
  if (!plat::plat_file_open(out_path, opts, out_file)) return nullptr;
  plat::PlatSpawnOptions spawn;
  spawn.std_fds[1] = out_file.fd;
  spawn.std_fds[2] = out_file.fd;
  // -B: the helper module the peers share leaves no compiled copy in the sources.
  std::vector<std::string> argv = {VORN_SYSTEM_PYTHON, "-B", std::string(VORN_CHAN_TESTS "/") + script};
  argv.insert(argv.end(), args.begin(), args.end());
  plat::PlatObjectHandle peer = plat::plat_process_spawn(VORN_SYSTEM_PYTHON, argv, &spawn, nullptr);
  plat::plat_handle_close(out_file);
  return peer;
}

// Waits for a Python peer to end; its exit code (STILL_ACTIVE when it had
// to be ended), the handle closed.
uint32_t finish_peer(plat::PlatObjectHandle peer) {
  plat::plat_wait(peer, 60000);
  uint32_t code = STILL_ACTIVE;
  plat::plat_process_exit_code(peer, &code);
  if (code == STILL_ACTIVE) plat::plat_process_terminate(peer, 1);
  plat::plat_close_handle(peer);
  return code;
}

// Listens on a free loopback port, starts the Python client script with the
// port and then args (its output in out_path, its process in *peer), accepts
// its connection and agrees to its opening handshake: the channel, its
// framing on; null when a step failed.
Channel* accept_python_client(const char* script, const std::vector<std::string>& args, const std::string& out_path,
                              plat::PlatObjectHandle* peer) {
  PlatHandle listener;
  if (!plat::plat_sock_listen("127.0.0.1", 0, 1, listener)) return nullptr;
  std::vector<std::string> all = {std::to_string(plat::plat_sock_local_port(listener))};
  all.insert(all.end(), args.begin(), args.end());
  *peer = start_python_peer(script, all, out_path);
  PlatHandle sock;
  const bool accepted = *peer != nullptr && plat::plat_sock_accept(listener, sock);
  plat::plat_handle_close(listener);
  if (!accepted) return nullptr;
  Channel* ch = chan_new_socket(sock, "ws", 0);
  if (!upgrade(ch)) {
    chan_close(ch);
    return nullptr;
  }
  ch->flags |= CHAN_WEBSOCKET;
  return ch;
}

// The client sends a message and its close in one write; our end answers
// the message, then the close: the client's own frame parser sees the
// answer before the close frame and nothing after it.
TEST(WsChannel, AnOutsideClientGetsTheAnswerToItsLastMessageBeforeTheClose) {
  test::TempDir dir;
  const std::string out_path = dir.file("peer.txt");
  plat::PlatObjectHandle peer = nullptr;
  Channel* ch = accept_python_client("ws_last_word_peer.py", {}, out_path, &peer);
  ASSERT_NE(ch, nullptr);
  std::vector<char> buf(256);
  long got = 0;
  while ((got = chan_read(ch, buf.data(), buf.size())) > 0) {
    const std::string answer = "answer:" + std::string(buf.data(), static_cast<size_t>(got));
    EXPECT_EQ(chan_write(ch, answer.data(), answer.size()), static_cast<long>(answer.size()));
  }
  EXPECT_EQ(got, 0);
  chan_close(ch);
  EXPECT_EQ(finish_peer(peer), 0u) << test::read_file(out_path);
  EXPECT_EQ(test::read_file(out_path), "ok BINARY b'answer:question', CLOSE 1000\n");
}

// An outside client cuts its connection without a close frame, between
// messages and inside one: what came is read, then the end (between
// messages) or a failure (inside one), and our end sends no close frame
// after a cut (the client's library reports 1006: closed without one).
TEST(WsChannel, AnOutsideClientThatCutsItsConnectionEndedItUnexpectedly) {
  std::string counted;
  for (int i = 0; i < 100; ++i) counted.push_back(static_cast<char>(i));
  const struct {
    const char* where;
    std::string data;
    long end;
  } rows[] = {
      {"between", "firstsecond", 0},
      {"header", "first", -1},
      {"payload", "first" + counted, -1},
      {"fragment", "firstpart", -1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.where);
    test::TempDir dir;
    const std::string out_path = dir.file("peer.txt");
    plat::PlatObjectHandle peer = nullptr;
    Channel* ch = accept_python_client("ws_cut_peer.py", {r.where}, out_path, &peer);
    ASSERT_NE(ch, nullptr);
    std::vector<char> buf(256);
    std::string got;
    long n;
    while ((n = chan_read(ch, buf.data(), buf.size())) > 0) got.append(buf.data(), static_cast<size_t>(n));
    EXPECT_EQ(n, r.end);
    EXPECT_EQ(got, r.data);
    EXPECT_EQ(ws_end_unexpected(ch), 1);
    chan_close(ch);
    EXPECT_EQ(finish_peer(peer), 0u) << test::read_file(out_path);
    EXPECT_EQ(test::read_file(out_path), "closed 1006\n");
  }
}

TEST(LongWsChannel, AnOutsideClientExchangesBinaryMessagesAndClosesCleanly) {
  test::TempDir dir;
  const std::string out_path = dir.file("peer.txt");
  plat::PlatObjectHandle peer = nullptr;
  Channel* ch = accept_python_client("ws_peer.py", {"20", "4000"}, out_path, &peer);
  ASSERT_NE(ch, nullptr);
  std::vector<char> buf(70000);
  long got = 0, echoed = 0;
  while ((got = chan_read(ch, buf.data(), buf.size())) > 0) {
    ASSERT_EQ(chan_write(ch, buf.data(), static_cast<size_t>(got)), got);
    echoed += got;
  }
  EXPECT_EQ(got, 0);
  chan_close(ch);
  EXPECT_EQ(finish_peer(peer), 0u) << test::read_file(out_path);
  EXPECT_EQ(test::read_file(out_path), "ok 4000\n") << "our close echoes the client's status";
  EXPECT_GT(echoed, 200000);
}

// ---------------------------------------------------------------------------
// The framers as a client's end (in a process of their own: the process-wide
// framers take the role of their first use).

// Sends all of bytes on the socket; false when it cannot.
bool send_raw(const PlatHandle& s, const void* data, size_t n) {
  size_t sent = 0;
  return plat::plat_sock_send(s, data, n, sent) && sent == n;
}

// The process-wide framers in the client role: a close frame made before
// any data is masked, and unmasks to the status.
VORN_TEST_CHILD(ws_client_close_masked) {
  long payload = 0;
  char none[1];
  ws_rx_unmasked(none, 0, &payload);  // the receiving end of a client
  const void* frame = nullptr;
  long length = 0;
  if (ws_close_frame(1000, &frame, &length) != 1 || length != 8) return 1;
  const auto* f = static_cast<const uint8_t*>(frame);
  if (f[0] != 0x88 || f[1] != (0x80 | 2)) return 2;
  if ((f[6] ^ f[2]) != 0x03 || (f[7] ^ f[3]) != 0xE8) return 3;
  return 0;
}

TEST(WsClientRole, ACloseOfTheClientEndIsMasked) {
  test::Child child = test::spawn_child("ws_client_close_masked");
  EXPECT_EQ(child.wait(), 0);
}

// Sends the opening request of a client on sock and reads the answer up to
// its blank line: true when the server agreed to the upgrade.
bool client_upgrade(const PlatHandle& sock, const std::string& port) {
  const std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                              "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  if (!send_raw(sock, request.data(), request.size())) return false;
  std::string reply;
  char c;
  size_t got = 0;
  while (reply.find("\r\n\r\n") == std::string::npos && reply.size() < 4096) {
    if (!plat::plat_sock_recv(sock, &c, 1, got) || got != 1) return false;
    reply.push_back(c);
  }
  return reply.rfind("HTTP/1.1 101", 0) == 0;
}

// A channel as the client end closes before it sent or received anything:
// its close frame is masked, the server echoes it, the read gives the end.
VORN_TEST_CHILD(ws_client_channel_closes_first) {
  PlatHandle sock;
  const std::string port = args.at(0);
  if (!plat::plat_sock_connect("127.0.0.1", static_cast<uint16_t>(std::stoi(port)), sock)) return 10;
  if (!client_upgrade(sock, port)) return 11;
  chan_set_ws_ops(chan_ws_client_ops());
  Channel* ch = chan_new_socket(sock, "ws", CHAN_WEBSOCKET);
  ws_send_close(ch);
  char buf[64];
  long got;
  while ((got = chan_read(ch, buf, sizeof buf)) > 0) {
  }
  chan_close(ch);
  return got == 0 ? 0 : 12;
}

// Starts ws_server_peer.py with args and waits for the port it prints.
plat::PlatObjectHandle start_python_server(const std::vector<std::string>& args, const std::string& out_path,
                                           std::string* port) {
  plat::PlatObjectHandle server = start_python_peer("ws_server_peer.py", args, out_path);
  if (server == nullptr) return nullptr;
  test::wait_until(
      [&] {
        const std::string text = test::read_file(out_path);
        const size_t nl = text.find('\n');
        if (nl == std::string::npos) return false;
        *port = text.substr(0, nl);
        return true;
      },
      std::chrono::seconds(30), std::chrono::milliseconds(20));
  return server;
}

TEST(WsClientRole, AClientChannelThatClosesFirstClosesCleanlyWithAnOutsideServer) {
  test::TempDir dir;
  const std::string out_path = dir.file("server.txt");
  std::string port;
  plat::PlatObjectHandle server = start_python_server({"close-first"}, out_path, &port);
  ASSERT_NE(server, nullptr);
  ASSERT_FALSE(port.empty());
  test::Child client = test::spawn_child("ws_client_channel_closes_first", {port});
  EXPECT_EQ(client.wait(), 0);
  EXPECT_EQ(finish_peer(server), 0u) << test::read_file(out_path);
  EXPECT_EQ(test::read_file(out_path), port + "\nok 1000\n") << "the server got a masked close with 1000";
}

// Our client end against the server in ws_server_peer.py: the opening
// handshake by hand, then one message out, the echo back in fragments with
// a ping among them (answered with a masked pong), a second message, and
// the server's close answered with its own status.
VORN_TEST_CHILD(ws_client_role) {
  PlatHandle sock;
  const std::string port = args.at(0);
  if (!plat::plat_sock_connect("127.0.0.1", static_cast<uint16_t>(std::stoi(port)), sock)) return 10;
  if (!client_upgrade(sock, port)) return 11;
  size_t got = 0;
  long payload = 0;
  char none[1];
  ws_rx_unmasked(none, 0, &payload);
  const void* frame = nullptr;
  long length = 0;
  // Receives until the status is a close or the message is whole, answering
  // pings; the payload gathered in *data.
  auto receive = [&](std::string* data, size_t want) {
    std::vector<char> buf(4096);
    for (;;) {
      if (!plat::plat_sock_recv(sock, buf.data(), buf.size(), got) || got == 0) return -1;
      const int st = ws_rx_unmasked(buf.data(), static_cast<long>(got), &payload);
      data->append(buf.data(), static_cast<size_t>(payload));
      if (ws_pong_frame(&frame, &length) == 1 && !send_raw(sock, frame, static_cast<size_t>(length))) return -1;
      if (st == kWsRxClose || (want > 0 && data->size() >= want)) return st;
      if (st != kWsRxData && st != kWsRxMore) return st;
    }
  };
  if (ws_tx_masked("hello", 5, &frame, &length) != 1 || !send_raw(sock, frame, static_cast<size_t>(length))) return 14;
  std::string echo;
  if (receive(&echo, 5) < 0 || echo != "hello") return 15;
  if (ws_tx_masked("bye", 3, &frame, &length) != 1 || !send_raw(sock, frame, static_cast<size_t>(length))) return 16;
  std::string rest;
  if (receive(&rest, 0) != kWsRxClose || !rest.empty()) return 17;
  if (ws_rx_close_status(kWsRxClose) != 4001) return 18;
  if (ws_close_frame(4001, &frame, &length) != 1 || !send_raw(sock, frame, static_cast<size_t>(length))) return 19;
  plat::plat_sock_shutdown_send(sock);
  while (plat::plat_sock_recv(sock, none, 1, got) && got > 0) {
  }
  plat::plat_handle_close(sock);
  return 0;
}

TEST(WsClientRole, AnOutsideServerTalksWithOurClientEnd) {
  test::TempDir dir;
  const std::string out_path = dir.file("server.txt");
  std::string port;
  plat::PlatObjectHandle server = start_python_server({}, out_path, &port);
  ASSERT_NE(server, nullptr);
  ASSERT_FALSE(port.empty());
  test::Child client = test::spawn_child("ws_client_role", {port});
  EXPECT_EQ(client.wait(), 0);
  EXPECT_EQ(finish_peer(server), 0u) << test::read_file(out_path);
  EXPECT_EQ(test::read_file(out_path), port + "\nok 4001\n");
}

}  // namespace
}  // namespace vorn
