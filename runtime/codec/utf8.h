// The library's UTF-8 codec and the character-class helpers of the word
// indexes and the SQL engine: strict decoding with validation, encoding,
// counting and validating texts, incremental decoders for byte streams, East
// Asian wide characters, and the in-place narrowing of full-width ASCII and
// half-width katakana (so that for word indexing a full-width Latin letter and
// its ASCII letter, or half-width and full-width katakana, become the same
// characters).
//
// The decoder accepts exactly the shortest forms of U+0001 to U+10FFFF, less
// the surrogates U+D800-U+DFFF and the two non-characters U+FFFE and U+FFFF;
// the zero byte is never part of a text. The encoder writes every Unicode
// scalar value (surrogates and values above U+10FFFF are refused).
//
// Nothing here allocates or keeps state; texts are worked on in place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

// An incremental decoder: the bytes of one multi-byte sequence seen so far.
struct Utf8State {
  uint32_t count;     // bytes seen
  uint32_t expected;  // length announced by the lead byte
  uint32_t value;     // code point bits accumulated so far
  uint8_t bytes[4];   // the bytes seen
};

// The bytes of a character received so far by utf8_feed. Holds at most one
// character's worth: every byte in it is part of a sequence that can still
// decode.
struct Utf8Span {
  uint32_t length;
  uint8_t bytes[4];
};

// Decodes the sequence at bytes (count bytes available). Returns its length 1
// to 4 with the code point in *out, or -1 (out untouched) for a zero byte, a
// stray continuation byte or 0xF8-0xFF, a sequence cut off by count, an
// over-long form, a surrogate, U+FFFE, U+FFFF or a value above U+10FFFF.
int utf8_decode(uint32_t* out, const char* bytes, ptrdiff_t count);

// Encodes cp into buf of room bytes. Returns the bytes written (1 to 4), or -1
// when room is too small or cp is a surrogate or above U+10FFFF.
int utf8_encode(char* buf, ptrdiff_t room, uint32_t cp);

// The length utf8_encode would write for cp (1 to 4), or -1 when it would
// refuse it.
int utf8_len(uint32_t cp);

// The length a multi-byte lead byte announces (2, 3 or 4); 0 for bytes below
// 0x80, continuation bytes and 0xF8-0xFF.
int utf8_seq_len(unsigned char lead);

// The number of characters in length bytes, or -(offset + 1) for the first
// sequence that does not decode (a zero byte, a byte above 0xFD, an invalid
// or cut-off sequence) starting at offset.
ptrdiff_t utf8_count(const char* bytes, ptrdiff_t length);

// 1 when every sequence of the length bytes decodes (an empty text is
// valid), else 0.
int utf8_valid(const char* bytes, ptrdiff_t length);

// Decodes at *cursor (count bytes available) and moves the cursor past the
// character. Returns the code point, or 0 with the cursor unmoved when the
// bytes do not decode.
uint32_t utf8_next(const char** cursor, ptrdiff_t count);

// Starts a multi-byte sequence at lead: count 1, the expected length, the
// lead's code point bits. Returns 0 (state untouched) when lead is no
// multi-byte lead.
int utf8_state_start(Utf8State* state, unsigned char lead);
// Adds a continuation byte. Returns 0 (state untouched) for any other byte,
// and for a state that was not started or already holds its expected length.
int utf8_state_add(Utf8State* state, unsigned char byte);
// Sets the accumulated value to 0 (the count and bytes stay).
void utf8_state_clear(Utf8State* state);

// Appends the byte in the low 8 bits of *word to span and tries to decode it.
// Returns 1 when a character is complete (*word receives its code point, the
// span is emptied); 0 when the span holds the start of a character that needs
// more bytes; -1 when the bytes received can never form a character (a stray
// continuation byte, a lead followed by a non-continuation byte, an over-long
// or out-of-range start): the span is then emptied, dropping those bytes, and
// *word is left alone. The span never holds more than 3 bytes between calls.
int utf8_feed(Utf8Span* span, uint32_t* word);

// 1 when cp is an East Asian wide or full-width character, else 0.
int is_wide_char(uint32_t cp);

// The ASCII counterpart of a full-width form: U+3000 gives 0x20, every other
// value cp - 0xFEE0 (meaningful for U+FF01 to U+FF5E).
uint32_t fullwidth_to_ascii(uint32_t cp);

// Voiced-sound marks U+3099, U+309B, U+FF9E; semi-voiced marks U+309A,
// U+309C, U+FF9F.
int is_voiced_mark(uint32_t cp);
int is_semivoiced_mark(uint32_t cp);
// Half-width kana that combine with a following voiced mark (U+FF73,
// U+FF76-U+FF84, U+FF8A-U+FF8E) or semi-voiced mark (U+FF8A-U+FF8E).
int takes_voiced_mark(uint32_t cp);
int takes_semivoiced_mark(uint32_t cp);

// The full-width katakana (or punctuation) of half-width c (U+FF61-U+FF9F),
// combined with next when next is a mark c takes (*consumed then 1); any
// other c comes back unchanged. consumed may be null.
uint32_t kana_to_full(uint32_t c, uint32_t next, int* consumed);
// kana_to_full with the next character read as UTF-8 at *cursor (before end);
// the cursor moves past the mark when it is consumed.
uint32_t kana_at_cursor(uint32_t c, const char** cursor, const char* end);

// Narrows buf (*len bytes) in place: full-width ASCII U+FF01-U+FF5E (and
// U+FF00) and the ideographic space U+3000 become their one-byte forms; with
// kana set, half-width katakana become full-width ones, a following voiced or
// semi-voiced mark merged into the kana. The text only shrinks: *len receives
// the new length and the bytes freed at the end are set to blanks. Returns 1
// when anything changed, else 0 (also for a null buffer or length, or an
// empty text).
int width_normalise(char* buf, size_t* len, int kana);

// Removes the n bytes before pos by moving the bytes from pos to *end down,
// moves *end back by n and fills the n bytes freed at the old end with blanks.
void text_delete_bytes(char* pos, char** end, size_t n);

}  // namespace vorn
