/*
 * Converts 16-byte UUIDs to and from text and keeps one process-wide session UUID, passed between
 * processes through two environment variables. Formatting in text37 and parsing in uuid_parse
 * share the group tables, so both use the same byte order. While g_session is not flagged valid,
 * session_ensure fills it from the child variable or from random bytes. Both session_uuid_init and
 * session_uuid_export go through it, so an export needs no earlier init.
 */
#include "runtime/base/session.h"

#include <cstring>

#include "platform/base/plat_sys.h"
#include "runtime/base/text.h"

namespace vorn {
namespace {

// Byte offset and length of the five groups of the text form.
constexpr size_t kGroupStart[5] = {0, 4, 6, 8, 10};
constexpr size_t kGroupLen[5] = {4, 2, 2, 2, 6};
constexpr int kReversedGroups = 3;  // groups written last byte first

constexpr char kChildVar[] = "_VORN_SESSION_UUID_CHILD";
constexpr char kParentVar[] = "VORN_SESSION_UUID_PARENT";

Uuid g_session = {};
char g_parent_text[kUuidTextSize] = {};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The whole 37-byte text (with its NUL) of 16 bytes.
void text37(const uint8_t* bytes, char* out) {
  char* p = out;
  for (int g = 0; g < 5; ++g) {
    if (g > 0) *p++ = '-';
    for (size_t i = 0; i < kGroupLen[g]; ++i) {
      // For group 1 (start 4, length 2) the index runs 5, then 4; for group 3 (start 8) it runs 8,
      // then 9.
      size_t idx = g < kReversedGroups ? kGroupStart[g] + kGroupLen[g] - 1 - i : kGroupStart[g] + i;
      *p++ = uuid_hex_digit(bytes[idx] >> 4);
      *p++ = uuid_hex_digit(bytes[idx] & 15);
    }
  }
  *p = '\0';
}

void session_ensure() {
  if (g_session.valid) return;
  const char* child = env_get(kChildVar);
  if (child == nullptr || !uuid_parse(&g_session, child)) uuid_create(&g_session);
  // Removal waits until the parse has finished reading child.
  if (child != nullptr) env_set_value(kChildVar, nullptr);
}

}  // namespace

void uuid_init(Uuid* u) { std::memset(u, 0, sizeof *u); }
void uuid_clear(Uuid* u) { uuid_init(u); }

void uuid_set(Uuid* u, const uint8_t* bytes) {
  if (bytes == nullptr) return;
  std::memcpy(u->bytes, bytes, 16);
  u->valid = 1;
}

void uuid_copy(Uuid* dst, const Uuid* src) { std::memcpy(dst->bytes, src->bytes, 16); }

bool uuid_is_valid(const Uuid* u) { return u->valid != 0; }

// The random bytes go to a local buffer first, so a failure clears the flag but leaves the old
// bytes in u.
bool uuid_create(Uuid* u) {
  uint8_t b[16];
  if (!plat::plat_random_bytes(b, sizeof b)) {
    u->valid = 0;
    return false;
  }
  // Byte 7 is the last of the third group and so is written first, which makes the version digit
  // lead that group in the text.
  b[7] = static_cast<uint8_t>((b[7] & 0x0F) | 0x40);  // version 4: high nibble of the third field
  b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);  // the standard variant
  std::memcpy(u->bytes, b, 16);
  u->valid = 1;
  return true;
}

bool uuid_parse_or_create(Uuid* u, const char* text) {
  if (text != nullptr && uuid_parse(u, text)) return true;
  return uuid_create(u);
}

bool uuid_parse(Uuid* u, const char* text) {
  u->valid = 0;
  if (text == nullptr) return false;
  const char* p = text;
  char end = '\0';
  if (*p == '{') {
    ++p;
    end = '}';
  }
  for (int g = 0; g < 5; ++g) {
    size_t filled = 0;
    // The test of p[0] comes first, so at the terminator p[1] is not read.
    while (filled < kGroupLen[g] && is_hex(p[0]) && is_hex(p[1])) {
      size_t idx = g < kReversedGroups ? kGroupStart[g] + kGroupLen[g] - 1 - filled : kGroupStart[g] + filled;
      u->bytes[idx] = static_cast<uint8_t>(uuid_hex_value(p[0]) << 4 | uuid_hex_value(p[1]));
      p += 2;
      ++filled;
    }
    if (g < 4 && *p == '-') {
      ++p;
      continue;
    }
    // Nothing may follow the UUID: with an opening brace, '}' and then the terminator are
    // required; without one, *p is itself the terminator and p[1] is not read.
    if (g == 4 && filled == kGroupLen[4] && *p == end && (end == '\0' || p[1] == '\0')) {
      u->valid = 1;
      return true;
    }
    return false;
  }
  return false;
}

size_t uuid_format(const Uuid* u, char* buf) {
  text37(u->bytes, buf);
  return kUuidTextSize;
}

size_t uuid_to_text(char* buf, size_t size, const uint8_t* bytes, bool terminate) {
  const size_t t = terminate ? 1 : 0;
  if (buf == nullptr || size < t) return 0;
  char text[kUuidTextSize];
  text37(bytes, text);
  // With size 10 and terminate set, 9 characters are copied and the NUL goes to buf[9]; with size
  // 37 and no terminate, all 37 bytes are copied, the text's own NUL included.
  size_t n = size - t < kUuidTextSize - t ? size - t : kUuidTextSize - t;
  std::memcpy(buf, text, n);
  if (terminate) buf[n] = '\0';
  return n;
}

size_t uuid_text36(char* buf, size_t size, const uint8_t* bytes) { return uuid_to_text(buf, size, bytes, true); }

char uuid_hex_digit(unsigned value) { return "0123456789abcdef"[value & 15]; }

unsigned uuid_hex_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
  return 0;
}

const uint8_t* session_uuid() { return g_session.bytes; }
bool session_uuid_valid() { return g_session.valid != 0; }

void session_uuid_init() { session_ensure(); }

bool session_uuid_create() { return uuid_create(&g_session); }

void session_uuid_set(const uint8_t* bytes) { uuid_set(&g_session, bytes); }

void session_uuid_clear() { uuid_clear(&g_session); }

// The UUID is built in a local value, so this process's session UUID does not change.
const char* session_uuid_new_child() {
  Uuid child;
  uuid_init(&child);
  if (!uuid_create(&child)) return nullptr;
  char text[kUuidTextSize];
  uuid_format(&child, text);
  return env_set_value(kChildVar, text);
}

const char* session_uuid_export() {
  session_ensure();
  char own[kUuidTextSize];
  uuid_format(&g_session, own);
  // The inherited text must be saved before the call below overwrites the same variable.
  if (const char* parent = env_get(kParentVar)) strlcpy_len(g_parent_text, sizeof g_parent_text, parent);
  return env_set_value(kParentVar, own);
}

const char* session_uuid_parent_text() { return g_parent_text[0] != '\0' ? g_parent_text : nullptr; }

const char* env_set_value(const char* name, const char* value) {
  if (name == nullptr) return nullptr;
  return env_put(name, std::strlen(name), value, value != nullptr ? std::strlen(value) : 0);
}

}  // namespace vorn
