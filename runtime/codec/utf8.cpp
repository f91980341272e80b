// UTF-8 codec, wide characters and width normalisation.
#include "runtime/codec/utf8.h"

#include <cstring>

namespace vorn {
namespace {

// One row per multi-byte length: a lead byte matches when
// lead & lead_mask == lead_value; its own bits are shifted left by shift; the
// sequence must decode to a value in [smallest, largest].
struct SeqRow {
  int length;
  // Its complement selects the value bits of the lead, which utf8_state_start relies on.
  uint8_t lead_mask;
  uint8_t lead_value;
  // Six bits for each continuation byte: 6, 12 and 18 for lengths 2, 3 and 4.
  int shift;
  // Has all its low bits set, because utf8_decode also uses it as a mask to strip the marker bits
  // of the lead.
  uint32_t largest;
  uint32_t smallest;
};
// The rows must stay in order of length without gaps: utf8_decode takes in one more byte per row,
// utf8_len picks the first row that is large enough, and utf8_encode indexes by length - 2.
constexpr SeqRow kSeqRows[] = {
    {2, 0xE0, 0xC0, 6, 0x7FF, 0x80},
    {3, 0xF0, 0xE0, 12, 0xFFFF, 0x800},
    {4, 0xF8, 0xF0, 18, 0x1FFFFF, 0x10000},
};

bool is_continuation(uint8_t b) { return (b & 0xC0) == 0x80; }

// Null for ASCII, continuation bytes and 0xF8 upwards. Leads such as 0xC0 or 0xF5 do match a row,
// although the sequences they start are refused later by value.
const SeqRow* row_of_lead(uint8_t lead) {
  for (const SeqRow& r : kSeqRows)
    if ((lead & r.lead_mask) == r.lead_value) return &r;
  return nullptr;
}

bool is_surrogate(uint32_t cp) { return cp >= 0xD800 && cp <= 0xDFFF; }

// East Asian Wide (W) and Fullwidth (F) code points, sorted and disjoint.
struct WideRange {
  uint32_t first;
  uint32_t last;
};
// is_wide_char searches this by halving, so a new range must go in at its sorted place, and the
// asserted count below must change with it.
constexpr WideRange kWideRanges[] = {
    {0x1100, 0x115F},   {0x231A, 0x231B},   {0x2329, 0x232A},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},
    {0x23F3, 0x23F3},   {0x25FD, 0x25FE},   {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},
    {0x2693, 0x2693},   {0x26A1, 0x26A1},   {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},
    {0x26CE, 0x26CE},   {0x26D4, 0x26D4},   {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},
    {0x26FA, 0x26FA},   {0x26FD, 0x26FD},   {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},
    {0x274C, 0x274C},   {0x274E, 0x274E},   {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},
    {0x27B0, 0x27B0},   {0x27BF, 0x27BF},   {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},
    {0x2E80, 0x2E99},   {0x2E9B, 0x2EF3},   {0x2F00, 0x2FD5},   {0x2FF0, 0x2FFB},   {0x3000, 0x303E},
    {0x3041, 0x3096},   {0x3099, 0x30FF},   {0x3105, 0x312F},   {0x3131, 0x318E},   {0x3190, 0x31BA},
    {0x31C0, 0x31E3},   {0x31F0, 0x321E},   {0x3220, 0x3247},   {0x3250, 0x4DBF},   {0x4E00, 0xA48C},
    {0xA490, 0xA4C6},   {0xA960, 0xA97C},   {0xAC00, 0xD7A3},   {0xF900, 0xFAFF},   {0xFE10, 0xFE19},
    {0xFE30, 0xFE52},   {0xFE54, 0xFE66},   {0xFE68, 0xFE6B},   {0xFF01, 0xFF60},   {0xFFE0, 0xFFE6},
    {0x16FE0, 0x16FE3}, {0x17000, 0x187F7}, {0x18800, 0x18AF2}, {0x1B000, 0x1B11E}, {0x1B150, 0x1B152},
    {0x1B164, 0x1B167}, {0x1B170, 0x1B2FB}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF}, {0x1F18E, 0x1F18E},
    {0x1F191, 0x1F19A}, {0x1F200, 0x1F202}, {0x1F210, 0x1F23B}, {0x1F240, 0x1F248}, {0x1F250, 0x1F251},
    {0x1F260, 0x1F265}, {0x1F300, 0x1F320}, {0x1F32D, 0x1F335}, {0x1F337, 0x1F37C}, {0x1F37E, 0x1F393},
    {0x1F3A0, 0x1F3CA}, {0x1F3CF, 0x1F3D3}, {0x1F3E0, 0x1F3F0}, {0x1F3F4, 0x1F3F4}, {0x1F3F8, 0x1F43E},
    {0x1F440, 0x1F440}, {0x1F442, 0x1F4FC}, {0x1F4FF, 0x1F53D}, {0x1F54B, 0x1F54E}, {0x1F550, 0x1F567},
    {0x1F57A, 0x1F57A}, {0x1F595, 0x1F596}, {0x1F5A4, 0x1F5A4}, {0x1F5FB, 0x1F64F}, {0x1F680, 0x1F6C5},
    {0x1F6CC, 0x1F6CC}, {0x1F6D0, 0x1F6D2}, {0x1F6D5, 0x1F6D5}, {0x1F6EB, 0x1F6EC}, {0x1F6F4, 0x1F6FA},
    {0x1F7E0, 0x1F7EB}, {0x1F90D, 0x1F971}, {0x1F973, 0x1F976}, {0x1F97A, 0x1F9A2}, {0x1F9A5, 0x1F9AA},
    {0x1F9AE, 0x1F9CA}, {0x1F9CD, 0x1F9FF}, {0x1FA70, 0x1FA73}, {0x1FA78, 0x1FA7A}, {0x1FA80, 0x1FA82},
    {0x1FA90, 0x1FA95}, {0x20000, 0x2FFFD}, {0x30000, 0x3FFFD},
};
static_assert(sizeof kWideRanges / sizeof kWideRanges[0] == 113);

// The full-width character of each half-width form U+FF61 to U+FF9F (its
// compatibility decomposition).
constexpr uint16_t kHalfKana[63] = {
    0x3002, 0x300C, 0x300D, 0x3001, 0x30FB, 0x30F2, 0x30A1, 0x30A3, 0x30A5, 0x30A7, 0x30A9,  // FF61-FF6B
    0x30E3, 0x30E5, 0x30E7, 0x30C3, 0x30FC,                                                  // FF6C-FF70
    0x30A2, 0x30A4, 0x30A6, 0x30A8, 0x30AA,                                                  // FF71-FF75 a i u e o
    0x30AB, 0x30AD, 0x30AF, 0x30B1, 0x30B3,                                                  // FF76-FF7A ka row
    0x30B5, 0x30B7, 0x30B9, 0x30BB, 0x30BD,                                                  // FF7B-FF7F sa row
    0x30BF, 0x30C1, 0x30C4, 0x30C6, 0x30C8,                                                  // FF80-FF84 ta row
    0x30CA, 0x30CB, 0x30CC, 0x30CD, 0x30CE,                                                  // FF85-FF89 na row
    0x30CF, 0x30D2, 0x30D5, 0x30D8, 0x30DB,                                                  // FF8A-FF8E ha row
    0x30DE, 0x30DF, 0x30E0, 0x30E1, 0x30E2,                                                  // FF8F-FF93 ma row
    0x30E4, 0x30E6, 0x30E8,                                                                  // FF94-FF96 ya yu yo
    0x30E9, 0x30EA, 0x30EB, 0x30EC, 0x30ED,                                                  // FF97-FF9B ra row
    0x30EF, 0x30F3, 0x3099, 0x309A,                                                          // FF9C-FF9F
};

constexpr uint32_t kHalfKanaFirst = 0xFF61;
constexpr uint32_t kHalfKanaLast = 0xFF9F;
// Ties the table to the two bounds, so a lookup at c - kHalfKanaFirst stays inside it.
static_assert(kHalfKanaLast - kHalfKanaFirst + 1 == sizeof kHalfKana / sizeof kHalfKana[0]);

// Whether the bytes in span can still be completed to a character: some
// completion decodes. Continuation bytes only constrain the value from below
// (over-long forms) or above (U+10FFFF, U+FFFE/U+FFFF), so completing with the
// smallest and with the largest continuation byte covers every case.
bool span_can_complete(const Utf8Span& span) {
  // The span must hold at least one byte here; utf8_feed has just added one.
  const SeqRow* row = row_of_lead(span.bytes[0]);
  // A span already at full length that did not decode cannot be saved by more bytes. The check
  // also keeps the copy below within its 4 bytes.
  if (row == nullptr || span.length >= static_cast<uint32_t>(row->length)) return false;
  static constexpr uint8_t kFills[] = {0x80, 0xBF};
  // Both fills are needed: E0 with 80 80 is over-long but with BF BF gives U+0FFF, while EF BF
  // fails with BF but decodes with 80. ED A0 fails with both, being a surrogate.
  for (uint8_t fill : kFills) {
    char seq[4];
    std::memcpy(seq, span.bytes, span.length);
    for (int i = static_cast<int>(span.length); i < row->length; ++i) seq[i] = static_cast<char>(fill);
    uint32_t cp;
    if (utf8_decode(&cp, seq, row->length) == row->length) return true;
  }
  return false;
}

}  // namespace

// Gives the length used, or -1 with the output unwritten. A byte is read only after count has been
// found to cover it.
int utf8_decode(uint32_t* out, const char* bytes, ptrdiff_t count) {
  auto* b = reinterpret_cast<const uint8_t*>(bytes);
  if (count < 1) return -1;
  uint8_t lead = b[0];
  if (lead < 0x80) {
    if (lead == 0) return -1;
    *out = lead;
    return 1;
  }
  // Starts with the whole lead, marker bits included. For E2 82 AC the value grows to 0x3882 and
  // 0xE20AC, and the mask 0xFFFF then leaves 0x20AC.
  uint32_t value = lead;
  for (const SeqRow& row : kSeqRows) {
    // Each pass adds the last byte of its row's length, so a sequence cut short ends here before
    // anything past count is read.
    if (count < row.length) return -1;
    uint8_t next = b[row.length - 1];
    if (!is_continuation(next)) return -1;
    value = value << 6 | (next & 0x3F);
    // The lead announces a longer form, so the next row adds another byte.
    if ((lead & row.lead_mask) != row.lead_value) continue;
    value &= row.largest;
    if (value < row.smallest) return -1;  // over-long form
    if (row.length == 3) {
      // After 0xED, second bytes 80 to 9F give U+D000 to U+D7FF; those with bit 0x20 set, A0 to
      // BF, give the surrogates.
      if (lead == 0xED && (b[1] & 0x20)) return -1;                                   // U+D800-U+DFFF
      if (lead == 0xEF && b[1] == 0xBF && (b[2] == 0xBE || b[2] == 0xBF)) return -1;  // U+FFFE, U+FFFF
    }
    // Four bytes can carry up to 0x1FFFFF, so the Unicode limit needs its own check.
    if (row.length == 4 && value > 0x10FFFF) return -1;
    *out = value;
    return row.length;
  }
  return -1;
}

// Gives 1 for zero and 3 for U+FFFE and U+FFFF, so utf8_encode writes these although utf8_decode
// refuses them.
int utf8_len(uint32_t cp) {
  if (cp < 0x80) return 1;
  if (is_surrogate(cp) || cp > 0x10FFFF) return -1;
  for (const SeqRow& row : kSeqRows)
    if (cp <= row.largest) return row.length;
  return -1;
}

int utf8_encode(char* buf, ptrdiff_t room, uint32_t cp) {
  int n = utf8_len(cp);
  // Both refusals come before the first write, so a failed call leaves buf as it was.
  if (n < 0 || room < n) return -1;
  auto* out = reinterpret_cast<uint8_t*>(buf);
  if (n == 1) {
    out[0] = static_cast<uint8_t>(cp);
    return 1;
  }
  const SeqRow& row = kSeqRows[n - 2];
  out[0] = static_cast<uint8_t>((cp >> row.shift) | row.lead_value);
  // Takes six bits at a time from the top. For 0x20AC the lead is E2, i = 1 shifts by 6 and gives
  // 82, and i = 2 shifts by 0 and gives AC.
  for (int i = 1; i < n; ++i) out[i] = static_cast<uint8_t>(0x80 | ((cp >> (6 * (n - 1 - i))) & 0x3F));
  return n;
}

int utf8_seq_len(unsigned char lead) {
  if (lead < 0x80) return 0;
  const SeqRow* row = row_of_lead(lead);
  return row != nullptr ? row->length : 0;
}

ptrdiff_t utf8_count(const char* bytes, ptrdiff_t length) {
  ptrdiff_t chars = 0;
  ptrdiff_t offset = 0;
  while (length > 0) {
    uint32_t cp;
    int n = static_cast<uint8_t>(bytes[offset]) > 0xFD ? -1 : utf8_decode(&cp, bytes + offset, length);
    // The added 1 keeps an error at offset 0 apart from a count of 0.
    if (n < 0) return -(offset + 1);
    ++chars;
    offset += n;
    length -= n;
  }
  return chars;
}

int utf8_valid(const char* bytes, ptrdiff_t length) { return utf8_count(bytes, length) >= 0 ? 1 : 0; }

// Zero is free to mean failure because utf8_decode refuses the zero byte. The cursor then stays
// put, so a caller's loop must stop or step over the bad byte itself.
uint32_t utf8_next(const char** cursor, ptrdiff_t count) {
  uint32_t cp;
  int n = utf8_decode(&cp, *cursor, count);
  if (n < 0) return 0;
  *cursor += n;
  return cp;
}

// A refused lead leaves the state untouched. The collector checks only the form of the bytes: 0xC0
// starts a sequence here, and value limits are not applied.
int utf8_state_start(Utf8State* state, unsigned char lead) {
  const SeqRow* row = row_of_lead(lead);
  if (lead < 0x80 || row == nullptr) return 0;
  state->count = 1;
  state->expected = static_cast<uint32_t>(row->length);
  state->value = lead & static_cast<uint8_t>(~row->lead_mask);
  state->bytes[0] = lead;
  return 1;
}

int utf8_state_add(Utf8State* state, unsigned char byte) {
  // A state not started (expected 0) or already complete takes no more bytes:
  // the byte array holds one sequence and no more.
  if (!is_continuation(byte) || state->count >= state->expected || state->count >= sizeof state->bytes) return 0;
  state->bytes[state->count++] = byte;
  state->value = state->value << 6 | (byte & 0x3F);
  return 1;
}

// Leaves count and expected length alone, so only utf8_state_start makes the state ready for
// another sequence.
void utf8_state_clear(Utf8State* state) { state->value = 0; }

// Collects bytes until they decode as one character. Between calls the span holds only an
// unfinished sequence that some further bytes could complete.
int utf8_feed(Utf8Span* span, uint32_t* word) {
  if (span->length >= sizeof span->bytes) span->length = 0;  // never left full; defensive
  // Only the low 8 bits of the word are used.
  span->bytes[span->length++] = static_cast<uint8_t>(*word);
  uint32_t cp;
  if (utf8_decode(&cp, reinterpret_cast<const char*>(span->bytes), span->length) == static_cast<int>(span->length)) {
    *word = cp;
    span->length = 0;
    return 1;
  }
  if (span_can_complete(*span)) return 0;
  // Drops the byte that broke the sequence as well; it is not tried again as a new lead.
  span->length = 0;
  return -1;
}

int is_wide_char(uint32_t cp) {
  if (cp < 0x1100) return 0;
  size_t lo = 0;
  size_t hi = sizeof kWideRanges / sizeof kWideRanges[0];
  // The range sought, if there is one, lies in rows lo up to but not including hi.
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (cp < kWideRanges[mid].first)
      hi = mid;
    else if (cp > kWideRanges[mid].last)
      lo = mid + 1;
    else
      return 1;
  }
  return 0;
}

// Has no range check: the caller passes U+3000 or a value from the full-width run, and anything
// below 0xFEE0 would wrap round.
uint32_t fullwidth_to_ascii(uint32_t cp) { return cp == 0x3000 ? 0x20 : cp - 0xFEE0; }

// The marks are compared on the whole code point: a character above U+FFFF
// whose low 16 bits happen to spell a mark (U+13099) is no mark.
int is_voiced_mark(uint32_t cp) { return cp == 0x3099 || cp == 0x309B || cp == 0xFF9E; }
int is_semivoiced_mark(uint32_t cp) { return cp == 0x309A || cp == 0x309C || cp == 0xFF9F; }

int takes_voiced_mark(uint32_t cp) {
  // U+FF73, the ka to ta rows, and the ha row through the semi-voiced test.
  return cp == 0xFF73 || (cp >= 0xFF76 && cp <= 0xFF84) || takes_semivoiced_mark(cp);
}
int takes_semivoiced_mark(uint32_t cp) { return cp >= 0xFF8A && cp <= 0xFF8E; }

// Consumed counts following characters, 0 or 1, not bytes. Code points outside the half-width run
// come back as they are.
uint32_t kana_to_full(uint32_t c, uint32_t next, int* consumed) {
  int used = 0;
  uint32_t result = c;
  if (c >= kHalfKanaFirst && c <= kHalfKanaLast) {
    uint32_t m = kHalfKana[c - kHalfKanaFirst];
    if (takes_voiced_mark(c) && is_voiced_mark(next)) {
      // The voiced form directly follows the plain one, as 0x30AB and 0x30AC do. U+FF73 is the
      // exception: 0x30A6 + 1 is another kana, so its voiced form is given outright.
      result = c == 0xFF73 ? 0x30F4 : m + 1;
      used = 1;
    } else if (takes_semivoiced_mark(c) && is_semivoiced_mark(next)) {
      // In the ha row the order is plain, voiced, semi-voiced: 0x30CF, 0x30D0, 0x30D1.
      result = m + 2;
      used = 1;
    } else {
      result = m;
    }
  }
  if (consumed) *consumed = used;
  return result;
}

uint32_t kana_at_cursor(uint32_t c, const char** cursor, const char* end) {
  uint32_t next = 0;
  int n = utf8_decode(&next, *cursor, end - *cursor);
  if (n < 0) next = 0;
  int consumed = 0;
  uint32_t result = kana_to_full(c, next, &consumed);
  // A mark was consumed only if it decoded, so n is positive here.
  if (consumed) *cursor += n;
  return result;
}

// Removes the n bytes before pos, which must lie at least n bytes into the buffer. The tail's size
// is taken before the end moves.
void text_delete_bytes(char* pos, char** end, size_t n) {
  std::memmove(pos - n, pos, static_cast<size_t>(*end - pos));
  *end -= n;
  // Blanks the freed bytes up to the old end, so the caller's old extent holds no leftovers.
  std::memset(*end, ' ', n);
}

int width_normalise(char* buf, size_t* len, int kana) {
  if (buf == nullptr || len == nullptr || *len == 0) return 0;
  int changed = 0;
  char* p = buf;
  char* end = buf + *len;
  while (p < end) {
    uint8_t lead = static_cast<uint8_t>(*p);
    uint32_t cp;
    int n;
    // The order matters: n and cp are set only when the first two tests let the decoder run. ASCII
    // and undecodable bytes are stepped over singly, so a bad byte does not hide a good character
    // after it.
    if (lead < 0x80 || utf8_seq_len(lead) < 2 || (n = utf8_decode(&cp, p, end - p)) < 2) {
      ++p;
      continue;
    }
    if ((cp >= 0xFF00 && cp <= 0xFF5E) || cp == 0x3000) {
      *p = static_cast<char>(fullwidth_to_ascii(cp));
      // One byte replaces n, so the n - 1 bytes after it go: a three-byte character frees two.
      // This pulls end in, and the loop condition sees the shorter text.
      text_delete_bytes(p + n, &end, static_cast<size_t>(n - 1));
      ++p;
      changed = 1;
    } else if (kana && cp >= kHalfKanaFirst && cp <= kHalfKanaLast) {
      uint32_t next = 0;
      int mark_len = 0;
      // This test also covers the kana that take the semi-voiced mark. The marks are multi-byte
      // characters, so an ASCII byte next needs no decoding.
      if (takes_voiced_mark(cp) && p + n < end && static_cast<uint8_t>(p[n]) >= 0x80) {
        mark_len = utf8_decode(&next, p + n, end - (p + n));
        // A mark cut off by the end counts as absent, and its bytes are left for the next passes.
        if (mark_len < 2) next = 0;
      }
      int consumed = 0;
      uint32_t full = kana_to_full(cp, next, &consumed);
      // Three bytes for a kana alone, six with its mark. In the second case three are written and
      // three freed.
      int old_len = n + (consumed ? mark_len : 0);
      // Every result is a three-byte character in the U+3000 block, never
      // longer than the half-width kana it replaces.
      int written = utf8_encode(p, old_len, full);
      if (written > 0 && written < old_len)
        text_delete_bytes(p + old_len, &end, static_cast<size_t>(old_len - written));
      p += written > 0 ? written : n;
      // Set even when the length stays the same, since the character itself was replaced.
      changed = 1;
    } else {
      p += n;
    }
  }
  *len = static_cast<size_t>(end - buf);
  return changed;
}

}  // namespace vorn
