// Base64 decoding (the RFC 4648 alphabet). There is no encoder.
//
// Decoding is lenient: tab, LF, CR and space are skipped wherever they
// stand, and every character outside the alphabet (bytes above 127 and "="
// in the middle of the text included) decodes as the value 0. The first "="
// after the second or third value of a group ends the text.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

// Decodes length characters of text (a negative length: up to its NUL) into
// out, writing at most out_size bytes in all (the terminator included when
// terminate is set: then a NUL follows the bytes, not counted). Decoding
// stops early rather than write past out_size. Returns the bytes written.
size_t base64_decode(const char* text, uint8_t* out, size_t out_size, long length, int terminate);
// The value of the character at *cursor (before end) after skipping blanks,
// advancing the cursor past it; 0 (cursor at end) when only blanks remain.
unsigned base64_next(const char** cursor, const char* end);
// length / 4 * 3 less the "=" characters that end the length characters of
// text; -1 when length is not a multiple of 4. Callers decode only when it is
// positive, into that many bytes (plus one when they terminate).
long base64_decoded_size(size_t length, const char* text);

}  // namespace vorn
