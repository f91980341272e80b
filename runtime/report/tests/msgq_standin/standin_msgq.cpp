// A stand-in message-queue library for the client's tests. It records every
// call in standin_state() and behaves as the environment asks:
//   STANDIN_MSGQ_VERSION  the interface version it speaks (default 8)
//   STANDIN_MSGQ_OPEN     the start-up answer of slot 0 (default 1; 0 also
//                         writes "queue down" into the reason buffer)
// Built once as it is and once without its entry point (STANDIN_NO_ENTRY).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/report/msgq.h"
#include "runtime/report/tests/msgq_standin/standin_state.h"

static StandinState g_state;

extern "C" __attribute__((visibility("default"))) StandinState* standin_state() { return &g_state; }

static void copy(char* dst, size_t n, const char* src) { std::snprintf(dst, n, "%s", src != nullptr ? src : "(null)"); }

static int st_open(intptr_t number, const void* arg, char* buf, int size) {
  ++g_state.calls[0];
  g_state.open_number = static_cast<long>(number);
  g_state.open_size = size;
  if (buf != nullptr) {  // start-up: arg is the session identity
    std::memcpy(g_state.open_session, arg, 16);
    const char* want = std::getenv("STANDIN_MSGQ_OPEN");
    if (want != nullptr && std::atoi(want) == 0) {
      std::snprintf(buf, static_cast<size_t>(size), "queue down");
      return 0;
    }
    return 1;
  }
  copy(g_state.open_text, sizeof g_state.open_text, static_cast<const char*>(arg));
  return 77;
}

static void st_log(const char* user, const uint8_t* session, uint16_t partition, const char* name,
                   const vorn::MsgQueueAttr* attrs) {
  ++g_state.calls[4];
  copy(g_state.log_user, sizeof g_state.log_user, user);
  std::memcpy(g_state.log_session, session, 16);
  g_state.log_partition = partition;
  copy(g_state.log_name, sizeof g_state.log_name, name);
  g_state.log_attrs[0] = '\0';
  for (const vorn::MsgQueueAttr* a = attrs; a != nullptr; a = a->next) {
    if (g_state.log_attrs[0] != '\0') std::strncat(g_state.log_attrs, ",", sizeof g_state.log_attrs - 1);
    std::strncat(g_state.log_attrs, a->text, sizeof g_state.log_attrs - std::strlen(g_state.log_attrs) - 1);
  }
  errno = 99;  // the client must hide this from its caller
}

static int st_get_text(intptr_t number, char* buf, int size) {
  ++g_state.calls[6];
  std::snprintf(buf, static_cast<size_t>(size), "text %ld", static_cast<long>(number));
  return 6;
}

static intptr_t st_send(const char* user, const uint8_t*, uint16_t partition, intptr_t number, const char* name,
                        intptr_t arg) {
  ++g_state.calls[7];
  copy(g_state.send_user, sizeof g_state.send_user, user);
  g_state.send_partition = partition;
  g_state.send_number = static_cast<long>(number);
  copy(g_state.send_name, sizeof g_state.send_name, name);
  g_state.send_arg = static_cast<long>(arg);
  return 70;
}

template <int Slot>
static intptr_t st_pass(intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
  ++g_state.calls[Slot];
  g_state.pass_args[0] = static_cast<long>(a);
  g_state.pass_args[1] = static_cast<long>(b);
  g_state.pass_args[2] = static_cast<long>(c);
  g_state.pass_args[3] = static_cast<long>(d);
  return Slot * 10;
}

static const vorn::MsgQueueOps kOps = {
    .open = st_open,
    .slot1 = nullptr,
    .slot2 = nullptr,
    .slot3 = st_pass<3>,
    .log = st_log,
    .slot5 = nullptr,
    .get_text = st_get_text,
    .send_named = st_send,
    .slot8 = st_pass<8>,
    .slot9 = st_pass<9>,
};

#ifndef STANDIN_NO_ENTRY
extern "C" __attribute__((visibility("default"))) const vorn::MsgQueueOps* vMsgQueueInit(int version) {
  const char* v = std::getenv("STANDIN_MSGQ_VERSION");
  int speaks = v != nullptr ? std::atoi(v) : 8;
  return version == speaks ? &kOps : nullptr;
}
#endif
