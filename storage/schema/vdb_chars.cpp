// Character classes, case mapping and the schema-stream helpers.
//
// The tables in vdb_chars_tables.inc are generated from the Unicode data files
// by storage/tools/gen_chars_tables.py; see there for the rules they follow.
#include "storage/schema/vdb_chars.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/codec/utf8.h"
#include "storage/schema/vdb_schema.h"

namespace vorn {

namespace {

#include "storage/schema/vdb_chars_tables.inc"

// The case lookups test a code point only against kCaseTableSize, so both tables need exactly that
// many entries; a shorter one would be read past its end.
static_assert(sizeof(kLowerTable) / sizeof(kLowerTable[0]) == kCaseTableSize);
static_assert(sizeof(kUpperTable) / sizeof(kUpperTable[0]) == kCaseTableSize);

// The name comes last in the record, so its offset equals the size of everything before it: a
// 5-byte header, subtype, two length bytes and role make 9.
constexpr size_t kLogPairRecordSize = kLogPairName;  // record bytes besides the name
static_assert(kSchemaRecordData + 1 + 2 + 1 == kLogPairName);

// Maps the text in place. The length is taken once, and both p and left move by the width of the
// source character, so that length stays the bound of the scan.
char* map_text(char* text, const uint16_t* table) {
  if (text == nullptr) return text;
  ptrdiff_t left = static_cast<ptrdiff_t>(std::strlen(text));
  char* p = text;
  while (left > 0) {
    uint32_t cp = 0;
    int n = utf8_decode(&cp, p, left);
    if (n < 0) {  // not UTF-8: leave the byte alone
      ++p;
      --left;
      continue;
    }
    if (cp < kCaseTableSize && table[cp] != cp) utf8_encode(p, n, table[cp]);
    p += n;
    left -= n;
  }
  return text;
}

// The first logging-pair record at or after start whose header and value lie
// inside the stream, or null.
const uint8_t* find_pair(const uint8_t* stream, size_t length, size_t start) {
  if (stream == nullptr || start >= length) return nullptr;
  const uint8_t* end = stream + length;
  // start must be a record boundary, because the bytes there are read as a record header at once.
  // A damaged record ends the search instead of being skipped.
  for (const uint8_t* r = stream + start; r != nullptr && r < end; r = schema_next_record(r, end)) {
    if (static_cast<size_t>(end - r) < kSchemaRecordData) return nullptr;
    if (r[kSchemaRecordType] != kSchemaAttributeRecord) continue;
    uint32_t l = get_be(r + kSchemaRecordLength, 4);
    // Compares with what remains behind the header rather than adding to l, so a huge stored
    // length can't wrap around; the check above keeps the subtraction from going below zero.
    if (l > static_cast<size_t>(end - r) - kSchemaRecordData) return nullptr;
    if (l < 1 || r[kSchemaRecordData + kSchemaItemSubtype] != kSchemaAttrLogging) continue;
    // A logging pair carries its role byte inside both lengths.
    if (l < 4) return nullptr;
    uint32_t n = get_be(r + kSchemaRecordData + kSchemaItemLength, 2);
    // n counts role and name, l also the subtype and the two length bytes. A four-byte name has n
    // = 5 and l = 8, which just fits.
    if (n < 1 || n + 3 > l) return nullptr;
    return r;
  }
  return nullptr;
}

}  // namespace

uint32_t unicode_upper_char(uint32_t cp) { return cp < kCaseTableSize ? kUpperTable[cp] : cp; }

uint32_t unicode_lower_char(uint32_t cp) { return cp < kCaseTableSize ? kLowerTable[cp] : cp; }

// Has the three-way form of a search callback: the key is a uint16_t, the element a CodeRange with
// both ends inclusive.
int compare_code_range(const void* key, const void* range) {
  uint16_t k = *static_cast<const uint16_t*>(key);
  const CodeRange* r = static_cast<const CodeRange*>(range);
  if (k < r->first) return -1;
  if (r->last < k) return 1;
  return 0;
}

const CodeRange* unicode_letter_ranges(size_t* count) {
  *count = sizeof(kLetterRanges) / sizeof(kLetterRanges[0]);
  return kLetterRanges;
}

// Binary search over the half-open span lo to hi, which needs kLetterRanges sorted and free of
// overlaps.
int unicode_is_alphabetic(uint32_t cp) {
  uint16_t key = static_cast<uint16_t>(cp);
  size_t lo = 0, hi = sizeof(kLetterRanges) / sizeof(kLetterRanges[0]);
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    int c = compare_code_range(&key, &kLetterRanges[mid]);
    // The key holds only the low 16 bits, so 0x10041 is searched as 0x41. Testing the full cp
    // against the range found rejects such a match.
    if (c == 0) return kLetterRanges[mid].first <= cp && cp <= kLetterRanges[mid].last ? 1 : 0;
    if (c < 0)
      hi = mid;
    else
      lo = mid + 1;
  }
  return 0;
}

char* utf8_lower(char* text) { return map_text(text, kLowerTable); }

char* utf8_upper(char* text) { return map_text(text, kUpperTable); }

const uint8_t* schema_find_logging_pair(const uint8_t* stream, size_t length) { return find_pair(stream, length, 0); }

// Returns the full stored name length even when the copy is cut: an eight-byte name with name_size
// 5 yields four upper-cased bytes, a terminator and the result 8. Without a pair, role is left
// untouched.
uint32_t schema_read_logging_pair(const uint8_t* stream, size_t length, size_t start, int* role, char* name,
                                  size_t name_size) {
  if (name != nullptr && name_size > 0) name[0] = '\0';
  const uint8_t* r = find_pair(stream, length, start);
  if (r == nullptr) return 0;
  // Takes off the role byte; find_pair has made sure that the stored length is at least 1.
  uint32_t n = get_be(r + kSchemaRecordData + kSchemaItemLength, 2) - 1;
  if (role != nullptr) *role = r[kLogPairRole] == kLogPairRoleMaster ? 1 : 0;
  if (name != nullptr && name_size > 0) {
    size_t copy = std::min<size_t>(n, name_size - 1);
    if (copy > 0) bytes_to_upper(r + kLogPairName, reinterpret_cast<uint8_t*>(name), static_cast<int>(copy));
    name[copy] = '\0';
  }
  return n;
}

// Adds the record at the end of the stream and returns the new length, or 0 when refused. start
// only sets where the search for an existing pair begins, not where the record goes.
size_t schema_append_logging_pair(uint8_t** stream, size_t length, size_t start, int role, const char* partner,
                                  SchemaReallocFn reallocate) {
  if (stream == nullptr || partner == nullptr || reallocate == nullptr) return 0;
  if (*stream != nullptr && find_pair(*stream, length, start) != nullptr) return 0;
  size_t n = std::strlen(partner);
  if (n == 0 || n > kLogPairNameMax) return 0;
  uint8_t* grown = reallocate(*stream, length + n + kLogPairRecordSize);
  *stream = grown;
  if (grown == nullptr) return 0;
  uint8_t* r = grown + length;
  r[kSchemaRecordType] = kSchemaAttributeRecord;
  // For a four-byte partner this stores 8, the item length below becomes 5, and the stream grows
  // by 13 bytes. The name is stored as given, without a terminator.
  put_be(r + kSchemaRecordLength, static_cast<uint32_t>(n + 4), 4);
  r[kSchemaRecordData + kSchemaItemSubtype] = kSchemaAttrLogging;
  put_be(r + kSchemaRecordData + kSchemaItemLength, static_cast<uint32_t>(n + 1), 2);
  r[kLogPairRole] = role != 0 ? kLogPairRoleMaster : kLogPairRolePartner;
  std::memcpy(r + kLogPairName, partner, n);
  return length + n + kLogPairRecordSize;
}

// Closes the gap in place without reallocating; the caller must go on with the returned length.
// The result is 0 when no pair is found, and also when the pair was the whole stream.
size_t schema_remove_logging_pair(uint8_t* stream, size_t length, size_t start) {
  uint8_t* r = const_cast<uint8_t*>(find_pair(stream, length, start));
  if (r == nullptr) return 0;
  size_t size = kSchemaRecordData + get_be(r + kSchemaRecordLength, 4);
  size_t after = static_cast<size_t>((stream + length) - (r + size));
  // Source and target overlap when the tail is longer than the removed record, hence memmove.
  std::memmove(r, r + size, after);
  return length - size;
}

// Returns the number of bytes copied, cut to size - 1, unlike schema_read_logging_pair, which
// reports the full length.
size_t schema_read_iprefix(const uint8_t* stream, size_t length, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  if (stream == nullptr) return 0;
  size_t at = 0;
  while (at < length && length - at >= kSchemaRecordData) {
    const uint8_t* r = stream + at;
    size_t rest = length - at - kSchemaRecordData;
    if (r[kSchemaRecordType] == kSchemaAttributeRecord) {
      // One sub-record behind the 5-byte header.
      if (rest < kSchemaItemValue) return 0;
      const uint8_t* item = r + kSchemaRecordData;
      size_t n = get_be(item + kSchemaItemLength, 2);
      if (n > rest - kSchemaItemValue) return 0;
      if (item[kSchemaItemSubtype] == kSchemaAttrIprefix) {
        size_t copy = std::min(n, size - 1);
        if (copy > 0)
          bytes_to_upper(item + kSchemaItemValue, reinterpret_cast<uint8_t*>(buffer), static_cast<int>(copy));
        buffer[copy] = '\0';
        return copy;
      }
      // Steps by the sub-record's own length and never reads the record length field, so the walk
      // relies on each attribute record holding exactly one sub-record.
      at += kSchemaRecordData + kSchemaItemValue + n;
    } else {
      size_t l = get_be(r + kSchemaRecordLength, 4);
      if (l > rest) return 0;
      at += kSchemaRecordData + l;
    }
  }
  return 0;
}

// Returns the count of characters left unparsed, 0 when the whole picture was used. "-###.##"
// gives precision 5 and scale 2; "##.#x" gives 3 and 1, sets the unsigned flag and returns 1.
int numeric_picture_parse(const char* text, int length, ColumnDesc* column) {
  int i = 0;
  while (i < length && text[i] == ' ') ++i;
  column->precision = 0;
  column->scale = 0;
  if (i < length && text[i] == '-')
    ++i;
  else
    column->flags |= kColumnFlagUnsigned;
  auto digit = [&](int at) { return at < length && (text[at] == '#' || text[at] == '0'); };
  for (; digit(i); ++i)
    if (column->precision < 255) ++column->precision;
  if (i < length && text[i] == '.') {
    ++i;
    for (; digit(i); ++i) {
      // Decimals count towards precision as well as scale; both stop at 255 while the scan goes
      // on.
      if (column->precision < 255) ++column->precision;
      if (column->scale < 255) ++column->scale;
    }
  }
  return length - i;
}

// Stops at a terminator or at the full width, so names that fill the field without a terminator
// compare correctly.
int compare_name20(const char* a, const char* b) { return std::strncmp(a, b, kDictNameWidth); }

// Sorting pointers to the names brings equal ones side by side. out needs room for kDictNameWidth
// + 1 bytes and is written only when a duplicate exists.
int schema_duplicate_name(const TableDefinition* def, char* out) {
  if (def == nullptr) return 0;
  std::vector<const char*> names;
  for (const DictRecord* d = def->td_columns; d != nullptr; d = d->dr_next) names.push_back(d->dr_name);
  std::stable_sort(names.begin(), names.end(), [](const char* a, const char* b) { return compare_name20(a, b) < 0; });
  // Runs from the end, so the duplicate that sorts last is reported: columns B, A, B, A give B.
  // Lists of no or one name skip the loop.
  for (size_t i = names.size(); i > 1; --i) {
    if (compare_name20(names[i - 1], names[i - 2]) == 0) {
      if (out != nullptr) {
        std::memcpy(out, names[i - 1], kDictNameWidth);
        out[kDictNameWidth] = '\0';
      }
      return 1;
    }
  }
  return 0;
}

}  // namespace vorn
