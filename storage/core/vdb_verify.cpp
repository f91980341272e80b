// The verification report (see vdb_verify.h).
#include "storage/core/vdb_verify.h"

#include <cstdarg>
#include <cstring>

#include "runtime/base/text.h"
#include "storage/core/vdb_table.h"

namespace vorn {

StatusCode verify_report(VdbTable* t, StatusCode status) {
  VerifyStatus* v = t->verify_status;
  if (v == nullptr || v->go_on == 0) return status;
  if (v->callback != nullptr) {
    // The callback runs before the message is cleared below, so a caller has to format its message
    // before it reports; reported_status goes back to 0 once the callback returns.
    v->reported_status = status;
    v->callback(t);
    v->reported_status = 0;
  }
  v->message[0] = '\0';
  v->problems += 1;
  v->last_status = 0;
  return kStatusOk;
}

void verify_message(VdbTable* t, const char* format, ...) {
  VerifyStatus* v = t->verify_status;
  if (v == nullptr) return;
  va_list ap;
  va_start(ap, format);
  vsnprintf_bounded(v->message, kVerifyMessageSize, format, ap);
  va_end(ap);
}

void verify_format_key(VdbTable* t, const uint8_t* key, uint32_t length) {
  VerifyStatus* v = t->verify_status;
  if (v == nullptr) return;
  static const char kHex[] = "0123456789ABCDEF";
  char* out = v->message;
  // Holds back the last byte for the terminator, so put drops whatever comes after 255 characters:
  // a long key loses its closing quote and may end inside an escape.
  const char* const end = v->message + kVerifyMessageSize - 1;
  const auto put = [&](char c) {
    if (out < end) *out++ = c;
  };
  for (const char c : {'k', 'e', 'y', '=', '\''}) put(c);
  for (uint32_t i = 0; i < length; ++i) {
    const uint8_t b = key[i];
    if (b >= 0x20 && b <= 0x7F) {
      put(static_cast<char>(b));
    } else {
      put('\\');
      put('x');
      // The high four bits come first: byte 0x1F becomes \x1F, so one such byte takes four
      // characters of the message.
      put(kHex[b >> 4]);
      put(kHex[b & 0x0F]);
    }
  }
  put('\'');
  *out = '\0';
}

void verify_phase(VdbTable* t, const char* phase) {
  VerifyStatus* v = t->verify_status;
  if (v == nullptr) return;
  snprintf_bounded(v->phase, kVerifyPhaseSize, "%s", phase);
}

}  // namespace vorn
