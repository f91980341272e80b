// The string scalar functions, the Soundex pair and BLOBDATA.
//
// Every text result is made on the first call with the length the function
// defines (never above kScalarResultMax) and is blank-padded to it; counts
// and positions taken from the operands are bounded by that length, so no
// operand value writes outside the result.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/base/syshelp.h"
#include "sql/exec/exec.h"
#include "sql/func/scalar.h"
#include "sql/func/scalar_operands.h"
#include "sql/lex/lexer.h"
#include "sql/stmt/statement.h"
#include "storage/core/vdb_table.h"
#include "storage/field/vdb_value.h"
#include "storage/schema/vdb_column.h"
#include "storage/t7/vdb7_blob.h"
#include "storage/t7/vdb7_blob_layout.h"

namespace vorn {

namespace {

// Digits of HEX, high nibble first.
constexpr char kHexDigits[] = "0123456789ABCDEF";
// A Soundex code: four characters and a NUL.
constexpr int kSoundexCode = 5;
constexpr int32_t kSoundexLength = 4;

// A text result as long as the operand's value.
void text_result_like(ParseNode* node, const ParseNode* operand) {
  scalar_text_result(node, scalar_operand_column(operand).desc.length);
}
void int_result(ParseNode* node) { value_rowset_new(node, kSqlTypeInternalInt, 4); }

// A one-argument text function of the same length as its argument, each byte
// mapped by map (n bytes from source to destination).
StatusCode text_map(ParseNode* node, int error, int (*map)(const uint8_t*, uint8_t*, int)) {
  ParseNode* s = node->right;
  const StatusCode status =
      scalar_begin(node, {s}, {{s, scalar_is_character, error}}, [&] { text_result_like(node, s); });
  if (status != 0 || !scalar_nulls_either(node, nullptr)) return status;
  RowSet* rs = scalar_result(node);
  const ScalarText text = scalar_operand_text(s);
  const int32_t n = text.length < scalar_result_length(rs) ? text.length : scalar_result_length(rs);
  if (n > 0) map(text.bytes, rs->row, n);
  return 0;
}

// The start of LEFT and RIGHT (s, n): s in right, n in left; the result as
// long as s. The count, or no value when the result is to be NULL (*status
// then holds what to return).
bool count_text_begin(ParseNode* node, int count_error, int text_error, StatusCode* status) {
  ParseNode* s = node->right;
  ParseNode* n = node->left;
  *status = scalar_begin(node, {s, n}, {{n, scalar_class_integer, count_error}, {s, scalar_is_character, text_error}},
                         [&] { text_result_like(node, s); });
  return *status == 0 && scalar_nulls_either(node, nullptr);
}

// The start of a function of two texts (a in right, b in left) with an
// integer result, NULL when either is NULL; true when a value is to be
// computed (*status otherwise holds what to return).
bool two_texts_begin(ParseNode* node, int first_error, int second_error, StatusCode* status) {
  ParseNode* a = node->right;
  ParseNode* b = node->left;
  *status = scalar_begin(node, {a, b}, {{a, scalar_is_character, first_error}, {b, scalar_is_character, second_error}},
                         [&] { int_result(node); });
  return *status == 0 && scalar_nulls_either(node, b);
}

}  // namespace

// ---- Helpers -------------------------------------------------------------------------------

int32_t replace_result_length(const RowSetColumn* string, const RowSetColumn* search, const RowSetColumn* replacement) {
  const int64_t s = string->desc.length > 0 ? string->desc.length : 0;
  const int64_t a = search->desc.length > 0 ? search->desc.length : 0;
  const int64_t b = replacement->desc.length > 0 ? replacement->desc.length : 0;
  // An empty search text matches nowhere (it would divide by zero here).
  if (a == 0 || a >= b) return scalar_length_bound(s);
  return scalar_length_bound(s + (s / a) * (b - a));
}

int32_t trimmed_length(const ParseNode* node) {
  const RowSet* rs = scalar_result(node);
  if (rs == nullptr || rs->row == nullptr) return 0;
  return scalar_trimmed(rs->row, scalar_result_length(rs));
}

int32_t locate_text(const uint8_t* search, int32_t search_length, const uint8_t* target, int32_t target_length,
                    int32_t start) {
  if (start < 1 || start > search_length || search_length <= 0 || target_length <= 0) return -1;
  const int64_t from = start - 1;
  for (int64_t at = from; at + search_length <= target_length; ++at)
    if (std::memcmp(target + at, search, static_cast<size_t>(search_length)) == 0)
      return static_cast<int32_t>(at - from + 1);
  return 0;
}

int blob_chunk_copy(const uint8_t* bytes, uint32_t count, void* user) {
  auto* fill = static_cast<ScalarBlobFill*>(user);
  const int64_t room = fill->capacity - fill->filled;
  const int64_t n = count < room ? count : room;
  if (n > 0) {
    std::memcpy(fill->out + fill->filled, bytes, static_cast<size_t>(n));
    fill->filled += static_cast<int32_t>(n);
  }
  return fill->filled < fill->capacity ? 1 : 0;
}

int soundex_text(const uint8_t* text, char* code, int32_t length) {
  if (length <= 0 || text == nullptr) {
    code[0] = '\0';
    return 0;
  }
  // soundex looks at up to length - 1 bytes after the first and stops early
  // at a NUL, so it reads nothing beyond the text.
  return soundex(reinterpret_cast<const char*>(text), code, length - 1);
}

int32_t difference_value(const uint8_t* a, int32_t a_length, const uint8_t* b, int32_t b_length) {
  char code_a[kSoundexCode];
  char code_b[kSoundexCode];
  const int number_a = soundex_text(a, code_a, a_length);
  const int number_b = soundex_text(b, code_b, b_length);
  if (code_a[0] == '\0' || code_b[0] == '\0') return -1;
  return std::abs(number_a - number_b);
}

// ---- Evaluation functions ------------------------------------------------------------------

// ASCII (s). An empty value has no first byte: its ASCII is NULL.
StatusCode scalar_ascii(ParseNode* node) {
  ParseNode* s = node->right;
  const StatusCode status =
      scalar_begin(node, {s}, {{s, scalar_is_character, kSqlErrAsciiType}}, [&] { int_result(node); });
  if (status != 0 || !scalar_nulls_either(node, nullptr)) return status;
  const ScalarText text = scalar_operand_text(s);
  if (text.length == 0)
    scalar_set_null(scalar_result(node), 1);
  else
    scalar_int_put(scalar_result(node), text.bytes[0]);
  return 0;
}

StatusCode scalar_char(ParseNode* node) {
  ParseNode* n = node->right;
  auto accepts = [](uint8_t type) {
    return scalar_is_character(type) || type == kColumnInteger || type == kSqlTypeInternalInt;
  };
  const StatusCode status =
      scalar_begin(node, {n}, {{n, accepts, kSqlErrCharType}}, [&] { scalar_text_result(node, 1); });
  if (status != 0 || !scalar_nulls_either(node, nullptr)) return status;
  scalar_result(node)->row[0] = static_cast<uint8_t>(scalar_operand_int(n) & 0xFF);
  return 0;
}

// BIT (s, n): s in right, n in left. A NULL or empty s gives a blank; a NULL
// or unreadable n tests bit 31.
StatusCode scalar_bit(ParseNode* node) {
  ParseNode* s = node->right;
  ParseNode* n = node->left;
  const StatusCode status = scalar_begin(
      node, {s, n}, {{n, scalar_class_integer, kSqlErrLeftType1}, {s, scalar_is_character, kSqlErrLeftType2}},
      [&] { value_rowset_new(node, kColumnBit, 1); });
  if (status != 0) return status;
  RowSet* rs = scalar_result(node);
  const ScalarText text = scalar_operand_text(s);
  if (scalar_operand_null(s) || text.length == 0) {
    scalar_set_null(rs, 1);
    rs->row[0] = ' ';
    return 0;
  }
  scalar_set_null(rs, 0);
  // A count with no value reads as -1, whose low five bits are 31.
  const int32_t bit = scalar_operand_int(n) & 31;
  rs->row[0] = bit < 8 && ((text.bytes[0] >> bit) & 1) != 0 ? '1' : '0';
  return 0;
}

// CONCAT (a, b): a in right, b in left.
StatusCode scalar_concat(ParseNode* node) {
  ParseNode* a = node->right;
  ParseNode* b = node->left;
  const StatusCode status = scalar_begin(
      node, {a, b}, {{a, scalar_is_character, kSqlErrConcatType1}, {b, scalar_is_character, kSqlErrConcatType2}}, [&] {
        scalar_text_result(node, int64_t{scalar_operand_column(a).desc.length} + scalar_operand_column(b).desc.length);
      });
  if (status != 0 || !scalar_nulls_either(node, b)) return status;
  RowSet* rs = scalar_result(node);
  const ScalarText first = scalar_operand_text(a);
  const ScalarText second = scalar_operand_text(b);
  int32_t kept = scalar_trimmed(first.bytes, first.length);
  if (kept == 0 && first.length > 0) kept = 1;  // an all-blank first text keeps one blank
  const int32_t limit = scalar_result_length(rs);
  scalar_text_blank(rs);
  const int32_t n1 = kept < limit ? kept : limit;
  if (n1 > 0) std::memcpy(rs->row, first.bytes, static_cast<size_t>(n1));
  const int32_t n2 = second.length < limit - n1 ? second.length : limit - n1;
  if (n2 > 0) std::memcpy(rs->row + n1, second.bytes, static_cast<size_t>(n2));
  return 0;
}

StatusCode scalar_lcase(ParseNode* node) { return text_map(node, kSqlErrLcaseType, bytes_to_lower); }
StatusCode scalar_ucase(ParseNode* node) { return text_map(node, kSqlErrUcaseType, bytes_to_upper); }

StatusCode scalar_hex(ParseNode* node) {
  ParseNode* s = node->right;
  const StatusCode status = scalar_begin(node, {s}, {{s, scalar_is_character, kSqlErrHexType}}, [&] {
    scalar_text_result(node, 2 * int64_t{scalar_operand_column(s).desc.length});
  });
  if (status != 0 || !scalar_nulls_either(node, nullptr)) return status;
  RowSet* rs = scalar_result(node);
  scalar_text_blank(rs);
  const ScalarText text = scalar_operand_text(s);
  const int32_t limit = scalar_result_length(rs);
  for (int32_t i = 0; i < text.length && 2 * i + 1 < limit; ++i) {
    rs->row[2 * i] = static_cast<uint8_t>(kHexDigits[text.bytes[i] >> 4]);
    rs->row[2 * i + 1] = static_cast<uint8_t>(kHexDigits[text.bytes[i] & 0xF]);
  }
  return 0;
}

// LEFT (s, n). A negative, NULL or unreadable count gives blanks.
StatusCode scalar_left(ParseNode* node) {
  StatusCode status = 0;
  if (!count_text_begin(node, kSqlErrLeftType1, kSqlErrLeftType2, &status)) return status;
  const ScalarText text = scalar_operand_text(node->right);
  const int32_t count = scalar_operand_int(node->left);
  scalar_text_put(scalar_result(node), text.bytes, count < text.length ? count : text.length);
  return 0;
}

// RIGHT (s, n).
StatusCode scalar_right(ParseNode* node) {
  StatusCode status = 0;
  if (!count_text_begin(node, kSqlErrRightType1, kSqlErrRightType2, &status)) return status;
  RowSet* rs = scalar_result(node);
  const ScalarText text = scalar_operand_text(node->right);
  const int32_t count = scalar_operand_int(node->left);
  const int32_t k = count < text.length ? count : text.length;
  if (k <= 0) {
    scalar_text_blank(rs);
    return 0;
  }
  int32_t end = scalar_trimmed(text.bytes, text.length);
  if (end == 0) end = 1;
  const int32_t from = end >= k ? end - k : 0;
  scalar_text_put(rs, text.bytes + from, k);
  return 0;
}

StatusCode scalar_length(ParseNode* node) {
  ParseNode* s = node->right;
  const StatusCode status =
      scalar_begin(node, {s}, {{s, scalar_is_character, kSqlErrLengthType}}, [&] { int_result(node); });
  if (status != 0 || !scalar_nulls_either(node, nullptr)) return status;
  const ScalarText text = scalar_operand_text(s);
  const int32_t length = scalar_trimmed(text.bytes, text.length);
  scalar_int_put(scalar_result(node), length > 0 ? length : 1);
  return 0;
}

StatusCode scalar_trim(ParseNode* node, int sides) {
  ParseNode* s = node->right;
  const StatusCode status =
      scalar_begin(node, {s}, {{s, scalar_is_character, kSqlErrTrimType}}, [&] { text_result_like(node, s); });
  if (status != 0 || !scalar_nulls_either(node, nullptr)) return status;
  uint8_t trim = ' ';
  if (node->left != nullptr) {
    const char* literal = node_text(node->left);
    if (literal != nullptr && literal[0] != '\0') trim = static_cast<uint8_t>(literal[0]);
  }
  const ScalarText text = scalar_operand_text(s);
  int32_t begin = 0;
  int32_t end = text.length;
  if ((sides & 1) != 0)
    while (begin < end && text.bytes[begin] == trim) ++begin;
  if ((sides & 2) != 0)
    while (end > begin && text.bytes[end - 1] == trim) --end;
  scalar_text_put(scalar_result(node), text.length > 0 ? text.bytes + begin : nullptr, end - begin);
  return 0;
}

StatusCode scalar_ltrim(ParseNode* node) { return scalar_trim(node, 1); }
StatusCode scalar_rtrim(ParseNode* node) { return scalar_trim(node, 2); }
StatusCode scalar_trim_both(ParseNode* node) { return scalar_trim(node, 3); }

// REPEAT (s, n): s in left, n in right; SPACE (n): n in right, no left. The
// result's length is the count of the first call (none below 0); a later
// row's count fills at most that length. A NULL s gives NULL.
StatusCode scalar_repeat(ParseNode* node) {
  ParseNode* s = node->left;
  ParseNode* n = node->right;
  const StatusCode status = scalar_begin(node, {n}, {{s, scalar_is_character, kSqlErrRepeatType}},
                                         [&] { scalar_text_result(node, scalar_operand_int(n)); }, {s});
  if (status != 0) return status;
  RowSet* rs = scalar_result(node);
  scalar_text_blank(rs);
  if (scalar_null_of_any(node, {s})) return 0;
  uint8_t fill = ' ';
  if (s != nullptr) {
    const ScalarText text = scalar_operand_text(s);
    if (text.length > 0) fill = text.bytes[0];
  }
  const int32_t count = scalar_length_bound(scalar_operand_int(n));
  const int32_t limit = scalar_result_length(rs);
  const int32_t copies = count < limit ? count : limit;
  if (copies > 0) std::memset(rs->row, fill, static_cast<size_t>(copies));
  return 0;
}

StatusCode scalar_soundex(ParseNode* node) {
  ParseNode* s = node->right;
  const StatusCode status = scalar_begin(node, {s}, {{s, scalar_is_character, kSqlErrSoundexType}},
                                         [&] { scalar_text_result(node, kSoundexLength); });
  if (status != 0 || !scalar_nulls_either(node, nullptr)) return status;
  RowSet* rs = scalar_result(node);
  const ScalarText text = scalar_operand_text(s);
  char code[kSoundexCode];
  soundex_text(text.bytes, code, text.length);
  if (code[0] == '\0')
    scalar_set_null(rs, 1);
  else
    scalar_text_put(rs, reinterpret_cast<const uint8_t*>(code), kSoundexLength);
  return 0;
}

// DIFFERENCE (a, b): a in right, b in left.
StatusCode scalar_difference(ParseNode* node) {
  StatusCode status = 0;
  if (!two_texts_begin(node, kSqlErrDifferenceType1, kSqlErrDifferenceType2, &status)) return status;
  const ScalarText ta = scalar_operand_text(node->right);
  const ScalarText tb = scalar_operand_text(node->left);
  const int32_t difference = difference_value(ta.bytes, ta.length, tb.bytes, tb.length);
  if (difference < 0)
    scalar_set_null(scalar_result(node), 1);
  else
    scalar_int_put(scalar_result(node), difference);
  return 0;
}

// LOCATE (search, target [, start]): right = TWO_EXPR (search, target), left
// = start or null.
StatusCode scalar_locate(ParseNode* node) {
  ParseNode* group = scalar_group(node->right, kTokTwoExpr, kSqlErrTwoExpr1);
  ParseNode* search = group->left;
  ParseNode* target = group->right;
  ParseNode* start = node->left;
  const StatusCode status = scalar_begin(node, {search, target},
                                         {{search, scalar_is_character, kSqlErrLocateType1},
                                          {target, scalar_is_character, kSqlErrLocateType2},
                                          {start, scalar_class_integer, kSqlErrLocateType3}},
                                         [&] { int_result(node); }, {start});
  if (status != 0 || scalar_null_of_any(node, {search, target, start})) return status;
  const ScalarText s = scalar_operand_text(search);
  const ScalarText t = scalar_operand_text(target);
  const int32_t found =
      locate_text(s.bytes, s.length, t.bytes, t.length, start != nullptr ? scalar_operand_int(start) : 1);
  scalar_int_put(scalar_result(node), found < 0 ? 0 : found);
  return 0;
}

// SUBSTRING (s, start, len): right = s, left = TWO_EXPR (start, len).
StatusCode scalar_substring(ParseNode* node) {
  ParseNode* s = node->right;
  ParseNode* group = scalar_group(node->left, kTokTwoExpr, kSqlErrTwoExpr2);
  ParseNode* start = group->left;
  ParseNode* len = group->right;
  const StatusCode status = scalar_begin(node, {s, start, len},
                                         {{start, scalar_class_integer, kSqlErrSubstringType1},
                                          {len, scalar_class_integer, kSqlErrSubstringType1},
                                          {s, scalar_is_character, kSqlErrSubstringType2}},
                                         [&] { text_result_like(node, s); });
  if (status != 0 || scalar_null_of_any(node, {s, start, len})) return status;
  const ScalarText text = scalar_operand_text(s);
  const int64_t from = scalar_operand_int(start);
  const int64_t count = scalar_operand_int(len);
  if (from < 1 || count < 0 || from + count - 1 > text.length) sql_raise(kSqlErrSubstringRange);
  scalar_text_put(scalar_result(node), count > 0 ? text.bytes + (from - 1) : nullptr, count);
  return 0;
}

// REPLACE (s, a, b): right = s, left = TWO_EXPR (a, b).
StatusCode scalar_replace(ParseNode* node) {
  ParseNode* s = node->right;
  ParseNode* group = scalar_group(node->left, kTokTwoExpr, kSqlErrTwoExpr2);
  ParseNode* a = group->left;
  ParseNode* b = group->right;
  const StatusCode status = scalar_begin(
      node, {s, a, b},
      {{s, scalar_is_character, kSqlErrReplaceType1},
       {a, scalar_is_character, kSqlErrReplaceType2},
       {b, scalar_is_character, kSqlErrReplaceType3}},
      [&] {
        scalar_text_result(node, replace_result_length(&scalar_operand_column(s), &scalar_operand_column(a),
                                                       &scalar_operand_column(b)));
      });
  if (status != 0 || scalar_null_of_any(node, {s, a, b})) return status;
  RowSet* rs = scalar_result(node);
  const ScalarText text = scalar_operand_text(s);
  const ScalarText search = scalar_operand_text(a);
  const ScalarText with = scalar_operand_text(b);
  const int32_t limit = scalar_result_length(rs);
  scalar_text_blank(rs);
  int32_t out = 0;
  for (int32_t at = 0; at < text.length && out < limit;) {
    if (search.length > 0 && at + search.length <= text.length &&
        std::memcmp(text.bytes + at, search.bytes, static_cast<size_t>(search.length)) == 0) {
      const int32_t n = with.length < limit - out ? with.length : limit - out;
      if (n > 0) std::memcpy(rs->row + out, with.bytes, static_cast<size_t>(n));
      out += n;
      at += search.length;
    } else {
      rs->row[out++] = text.bytes[at++];
    }
  }
  return 0;
}

// INSERT (s, start, len, t): right = s, left = THREE_EXPR (start, len, t).
// A negative or unreadable length replaces nothing, and the part of s kept
// after t is what lies beyond position start + len, if anything.
StatusCode scalar_insert(ParseNode* node) {
  ParseNode* s = node->right;
  ParseNode* group = scalar_group(node->left, kTokThreeExpr, kSqlErrThreeExpr1);
  ParseNode* rest = scalar_group(group->right, kTokTwoExpr, kSqlErrThreeExpr1);
  ParseNode* start = group->left;
  ParseNode* len = rest->left;
  ParseNode* t = rest->right;
  const StatusCode status = scalar_begin(
      node, {s, start, len, t},
      {{start, scalar_class_integer, kSqlErrSubstringType1},
       {len, scalar_class_integer, kSqlErrSubstringType1},
       {s, scalar_is_character, kSqlErrSubstringType2},
       {t, scalar_is_character, kSqlErrSubstringType2}},
      [&] {
        scalar_text_result(node, int64_t{scalar_operand_column(s).desc.length} + scalar_operand_column(t).desc.length);
      });
  if (status != 0 || scalar_null_of_any(node, {s, t})) return status;
  RowSet* rs = scalar_result(node);
  const ScalarText text = scalar_operand_text(s);
  const ScalarText insert = scalar_operand_text(t);
  const int64_t p = int64_t{scalar_operand_int(start)} - 1;
  const int64_t k = scalar_operand_int(len);
  const int32_t limit = scalar_result_length(rs);
  scalar_text_blank(rs);
  if (p <= 0 || p >= text.length) {
    scalar_text_put(rs, text.bytes, text.length);
    return 0;
  }
  int64_t out = p < limit ? p : limit;
  std::memcpy(rs->row, text.bytes, static_cast<size_t>(out));
  const int64_t inserted = scalar_trimmed(insert.bytes, insert.length);
  const int64_t n = inserted < limit - out ? inserted : limit - out;
  if (n > 0) std::memcpy(rs->row + out, insert.bytes, static_cast<size_t>(n));
  out += n;
  const int64_t resume = k > 0 ? p + k : p;
  if (k < text.length && resume < text.length) {
    const int64_t tail = text.length - resume;
    const int64_t m = tail < limit - out ? tail : limit - out;
    if (m > 0) std::memcpy(rs->row + out, text.bytes + resume, static_cast<size_t>(m));
  }
  return 0;
}

// BLOBDATA (c, n): c in right, n (the written integer) in aux. A count below
// 1 or beyond the longest text result is refused as a bad second argument.
StatusCode scalar_blobdata(ParseNode* node) {
  ParseNode* c = node->right;
  const StatusCode status = scalar_begin(node, {c}, {{c, scalar_is_blob, kSqlErrBlobdataType1}}, [&] {
    const auto* source = static_cast<const RowSet*>(c->binding);
    scalar_require(c->kind == NODE_COLUMN && source != nullptr && source->table != nullptr, kSqlErrBlobdataType2);
    scalar_require(node->aux > 0 && node->aux <= kScalarResultMax, kSqlErrBlobdataType2);
    scalar_text_result(node, node->aux);
  });
  if (status != 0) return status;
  RowSet* rs = scalar_result(node);
  const ScalarText reference = scalar_operand_text(c);
  if (scalar_operand_null(c) || reference.length < static_cast<int32_t>(kBlobIdSize)) {
    scalar_set_null(rs, 1);
    return 0;
  }
  const BlobId id = blob_id_get(reference.bytes);
  if (blob_id_is_null(id)) {
    scalar_set_null(rs, 1);
    return 0;
  }
  scalar_set_null(rs, 0);
  const auto* source = static_cast<const RowSet*>(c->binding);
  // The result is filled in a copy first: a read that fails leaves the result
  // as it was.
  const int32_t capacity = scalar_result_length(rs);
  auto* buffer = static_cast<uint8_t*>(xmalloc(static_cast<size_t>(capacity)));
  ScalarBlobFill fill{buffer, capacity, 0};
  if (blob_read_cb(source->table, id, blob_chunk_copy, &fill, nullptr) == kStatusOk)
    scalar_text_put(rs, buffer, fill.filled);
  xfree(buffer);
  return 0;
}

}  // namespace vorn
