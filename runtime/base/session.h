// UUID values and the session identity.
//
// A session identity is a UUID that names a session across the processes it
// starts. A parent puts a fresh UUID into _VORN_SESSION_UUID_CHILD before it
// starts a child; the child adopts it once at start-up (session_uuid_init) and
// removes the variable, so grandchildren do not inherit it by accident.
// VORN_SESSION_UUID_PARENT carries the text of the exporting process's UUID.
//
// Text form: 36 lower-case hexadecimal characters in groups of 4, 2, 2, 2 and
// 6 bytes separated by '-'. The bytes of the first three groups (the GUID's
// little-endian 32- and 16-bit fields) are written from the group's last byte
// to its first; the last two groups in memory order:
//   bytes a0 a1 a2 a3 b0 b1 c0 c1 d0 d1 e0..e5
//   text  a3a2a1a0-b1b0-c1c0-d0d1-e0e1e2e3e4e5
// Parsing takes either case and an optional pair of braces.
//
// The session state is process-wide and is set from one thread at start-up.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

inline constexpr size_t kUuidTextSize = 37;  // 36 characters and a NUL

struct Uuid {
  uint8_t bytes[16];
  uint8_t valid;  // 0 or 1
};

// Zero the bytes and the flag.
void uuid_init(Uuid* u);
void uuid_clear(Uuid* u);
// Copies 16 bytes and sets the flag; null leaves the value alone.
void uuid_set(Uuid* u, const uint8_t* bytes);
// Copies the 16 bytes of src (not the flag).
void uuid_copy(Uuid* dst, const Uuid* src);
bool uuid_is_valid(const Uuid* u);
// A new random UUID (version 4). The flag is the result: false only when the
// system's random source fails.
bool uuid_create(Uuid* u);
// Parses text when given; when it is null or does not parse, creates a new
// UUID. The flag becomes true on success of either.
bool uuid_parse_or_create(Uuid* u, const char* text);
// Parses text (rules above). On failure the bytes that were read before the
// failure are kept and the flag is cleared.
bool uuid_parse(Uuid* u, const char* text);
// Writes the 36-character text and a NUL into buf (37 bytes); returns 37.
size_t uuid_format(const Uuid* u, char* buf);
// Copies the first min(37 - t, size - t) bytes of the 37-byte text of bytes,
// t being 1 with terminate and 0 without, and with terminate writes a NUL
// after them. Returns the number of bytes copied (0 when size < t).
size_t uuid_to_text(char* buf, size_t size, const uint8_t* bytes, bool terminate);
// uuid_to_text with terminate set.
size_t uuid_text36(char* buf, size_t size, const uint8_t* bytes);
// '0'..'9', 'a'..'f' for 0..15.
char uuid_hex_digit(unsigned value);
// 0..15 for '0'..'9', 'A'..'F', 'a'..'f'; 0 for anything else.
unsigned uuid_hex_value(char c);

// The 16 bytes of the session UUID (always the same pointer; zero until set).
const uint8_t* session_uuid();
bool session_uuid_valid();
// Adopts _VORN_SESSION_UUID_CHILD (removing it from the environment whether
// it parses or not) or creates a new UUID; does nothing when the session UUID
// is valid already.
void session_uuid_init();
// Replaces the session UUID by a new one; returns whether that succeeded.
bool session_uuid_create();
// Sets the session UUID from 16 bytes (null leaves it alone), or clears it.
void session_uuid_set(const uint8_t* bytes);
void session_uuid_clear();
// Puts a fresh UUID into _VORN_SESSION_UUID_CHILD for the next child.
// Returns env_put's result, or null when no UUID could be made.
const char* session_uuid_new_child();
// Ensures the session UUID, remembers the inherited VORN_SESSION_UUID_PARENT
// (at most 36 characters) and sets VORN_SESSION_UUID_PARENT to the own UUID.
// Returns env_put's result.
const char* session_uuid_export();
// The remembered parent text, or null when it is empty.
const char* session_uuid_parent_text();
// Sets NAME=value in the environment (env_put); null or empty removes it.
const char* env_set_value(const char* name, const char* value);

}  // namespace vorn
