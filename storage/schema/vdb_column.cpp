// Column descriptors: strings, the array, the name hash, lookups, key parts,
// type texts and blank fill. See storage/vdb_column.h for what stays true.

#include "storage/schema/vdb_column.h"

#include <cstdio>
#include <cstring>
#include <iterator>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "storage/old/vdb_old_layout.h"
#include "storage/t7/vdb7_layout.h"

namespace vorn {

namespace {

// Key parts of an index descriptor: both stored layouts (old formats from
// descriptor byte 7, type 7 from byte 26) hold them in one form, 4 bytes a
// part: position (2 bytes, 1-based; 0 ends the list), length (1 byte), part
// flags (1 byte, not read here).
constexpr uint32_t kKeyPartSize = kOldKeyPartSize;
// The old-layout offsets serve both formats, so index_key_list_fill reads an old or a type 7
// descriptor with the same code once the caller points it at the first part.
constexpr uint32_t kKeyPartPosition = kOldPartPosition;
constexpr uint32_t kKeyPartLength = kOldPartLength;
// If the type 7 key area stopped being exactly 16 parts of this size, the shared reader would step
// through it at the wrong stride, so the build fails instead.
static_assert(kV7KeyPartsSize == kIndexKeyPartsType7 * kKeyPartSize);

// Only 'a' to 'z' change (97 becomes 65); bytes of 0x80 and above pass through, whatever the
// locale. column_name_hash relies on this map: names that column_find's comparison treats as equal
// must hash alike, or the lookup would walk the wrong chain.
inline unsigned char upper_map(unsigned char c) {
  return c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 32) : c;
}

// The string an offset of c designates.
inline char* rel_string(const ColumnDesc* c, int64_t offset) {
  if (offset == 0) return nullptr;
  // The sum is made on integers because the string is a separate heap block, and C++ pointer
  // arithmetic is defined only within one object. The result is right only while the descriptor
  // stays at the address the offset was computed for.
  return reinterpret_cast<char*>(reinterpret_cast<intptr_t>(c) + static_cast<intptr_t>(offset));
}

// The offset from c to a heap copy of text; 0 for null text or a failed copy.
int64_t rel_copy(const ColumnDesc* c, const char* text) {
  // Null text and a failed copy both end as 0, so a caller that must tell them apart has to check
  // the text itself.
  if (text == nullptr) return 0;
  char* copy = heap_strdup(text);
  if (copy == nullptr) return 0;
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(copy) - reinterpret_cast<intptr_t>(c));
}

// Clearing the offset after the free means a second call finds no string instead of freeing the
// same block again.
void rel_free(ColumnDesc* c, int64_t* offset) {
  heap_free(rel_string(c, *offset));
  *offset = 0;
}

// The name of c from character skip on, never past its terminator; "" for
// no name.
const char* name_from(const ColumnDesc* c, size_t skip) {
  // With skip 3, "ABCDE" gives "DE" and "ABC" gives "". "AB" is shorter than the skip and comes
  // back whole, so a name too short to hold the prefix is hashed and compared in full.
  const char* name = rel_string(c, c->name);
  if (name == nullptr) return "";
  size_t len = std::strlen(name);
  return skip <= len ? name + skip : name;
}

// The element length: length / occurs for an array column, else length.
inline int element_length(const ColumnDesc* c) { return c->occurs > 1 ? c->length / c->occurs : c->length; }

// ---- Type texts -------------------------------------------------------------
// The values a type text's format takes, in order: n the element length, k
// the element count (occurs), t the total length, p,s precision and scale, U
// "U" for an unsigned column (else empty).
enum class TextArgs : uint8_t { kNone, kN, kT, kNK, kPS, kUPS, kUN, kNS };

// The text and args must agree: type_text_format passes exactly the values args names, and a
// conversion without a matching value is undefined behaviour in printf. Change the two together.
struct TypeText {
  const char* text;  // printf format; null: none
  TextArgs args;
};

inline constexpr uint8_t kTextCharacter = 0x01;       // language columns' texts; SQL text at most 32 characters
inline constexpr uint8_t kTextCounted = 0x02;         // the texts show the element count themselves
inline constexpr uint8_t kTextNeedsPrecision = 0x04;  // without precision, the texts of a NUMBER held as a double

struct TypeTextRow {
  TypeText sql;        // SQL type text; null: the type has no texts
  TypeText format;     // field-format text
  TypeText sql_array;  // SQL type text of an array column, where the row has its own
  uint8_t flags;       // kText*
};

// It replaces both texts of a character column flagged as language. A column of 30 bytes with 3
// elements gives "LANG(10,3)".
constexpr TypeText kLanguageText{"LANG(%d,%d)", TextArgs::kNK};
constexpr size_t kCharacterSqlMax = 32;

// The two texts of every type code, indexed by the code.
constexpr TypeTextRow kTypeTexts[] = {
    /*  0 CHAR      */ {{"CHAR(%d)", TextArgs::kN}, {"CHAR(%d)", TextArgs::kT}, {"CHAR(%d)*%d", TextArgs::kNK},
                        kTextCharacter | kTextCounted},
    /*  1 NUMBER    */ {{"NUMBER(%d,%d)", TextArgs::kPS}, {"%sNUM(%d,%d)", TextArgs::kUPS}, {}, kTextNeedsPrecision},
    /*  2 INTEGER   */ {{"INTEGER(%d)", TextArgs::kN}, {"%sINT(%d)", TextArgs::kUN}, {}, 0},
    /*  3 DATE      */ {{"DATE", TextArgs::kNone}, {"DATE", TextArgs::kNone}, {}, 0},
    /*  4 BIT       */ {{"BIT", TextArgs::kNone}, {"MB", TextArgs::kNone}, {}, 0},
    /*  5 BCDDATE   */ {{"BCDDATE", TextArgs::kNone}, {"MD4", TextArgs::kNone}, {}, 0},
    /*  6 DECIMAL   */ {{"DECIMAL(%d,%d)", TextArgs::kPS}, {"P+%d.%d", TextArgs::kNS}, {}, 0},
    /*  7 HEX       */ {{"HEX(%d)", TextArgs::kN}, {"HEX(%d)", TextArgs::kT}, {"HEX(%d)*%d", TextArgs::kNK}, kTextCounted},
    /*  8 long CHAR */ {{"CHAR(%d)", TextArgs::kN}, {"CHAR(%d)", TextArgs::kT}, {"CHAR(%d)*%d", TextArgs::kNK},
                        kTextCharacter | kTextCounted},
    /*  9 TIME      */ {{"TIME", TextArgs::kNone}, {"TIME", TextArgs::kNone}, {}, 0},
    /* 10 REAL      */ {{"NUMBER", TextArgs::kNone}, {"MM8", TextArgs::kNone}, {}, 0},
    /* 11 computed  */ {},
    /* 12 computed  */ {},
    /* 13 computed  */ {},
    /* 14 CLOB      */ {{"CLOB", TextArgs::kNone}, {"HEX(%d)", TextArgs::kN}, {}, 0},
    /* 15 CBLOB     */ {{"BLOB", TextArgs::kNone}, {"HEX(%d)", TextArgs::kN}, {}, 0},
    /* 16 BCDDATE3  */ {},
    /* 17 BOOL      */ {{"BOOL", TextArgs::kNone}, {"MB", TextArgs::kNone}, {}, 0},
    /* 18 TIMESTAMP */ {{"TIMESTAMP", TextArgs::kNone}, {"TS6", TextArgs::kNone}, {}, kTextCounted},
    /* 19 BLOB      */ {{"BLOB", TextArgs::kNone}, {"HEX(%d)", TextArgs::kN}, {}, 0},
    /* 20 VARCHAR   */ {{"VARCHAR(%d)", TextArgs::kN}, {"CHAR(%d)", TextArgs::kT}, {"VARCHAR(%d)*%d", TextArgs::kNK},
                        kTextCharacter | kTextCounted},
};
// The rows are picked by type code alone, so a new code needs its row at the matching place. This
// checks the number of rows, not their order.
static_assert(std::size(kTypeTexts) == kColumnVarchar + 1, "one row per type code");

// Formats one type text of c (element length n) into buffer.
void type_text_format(char* buffer, size_t size, const TypeText& t, const ColumnDesc* c, int n) {
  // Only the kUPS and kUN formats use it: an unsigned NUMBER with precision 5 and scale 2 gets the
  // field format "UNUM(5,2)", a signed one "NUM(5,2)".
  const char* u = (c->flags & kColumnFlagUnsigned) ? "U" : "";
  switch (t.args) {
    case TextArgs::kNone:
      std::snprintf(buffer, size, "%s", t.text);
      break;
    case TextArgs::kN:
      std::snprintf(buffer, size, t.text, n);
      break;
    // The total length, not the element's: a CHAR array of 3 elements of 10 bytes has the field
    // format "CHAR(30)", while its SQL text is "CHAR(10)*3".
    case TextArgs::kT:
      std::snprintf(buffer, size, t.text, c->length);
      break;
    case TextArgs::kNK:
      std::snprintf(buffer, size, t.text, n, c->occurs);
      break;
    case TextArgs::kPS:
      std::snprintf(buffer, size, t.text, c->precision, c->scale);
      break;
    case TextArgs::kUPS:
      std::snprintf(buffer, size, t.text, u, c->precision, c->scale);
      break;
    case TextArgs::kUN:
      std::snprintf(buffer, size, t.text, u, n);
      break;
    case TextArgs::kNS:
      std::snprintf(buffer, size, t.text, n, c->scale);
      break;
  }
}

}  // namespace

// ---- Strings -------------------------------------------------------------------------
const char* column_name(const ColumnDesc* c) { return rel_string(c, c->name); }
const char* column_title(const ColumnDesc* c) { return rel_string(c, c->title); }

// The copy is made before the old string is freed, so text may point into the column's current
// name. The name hash is not touched: a column already chained stays in the chain of its old name.
void column_set_name(ColumnDesc* c, const char* text) {
  int64_t fresh = rel_copy(c, text);
  rel_free(c, &c->name);
  c->name = fresh;
}

void column_set_title(ColumnDesc* c, const char* text) {
  int64_t fresh = rel_copy(c, text);
  rel_free(c, &c->title);
  c->title = fresh;
}

// ---- The array --------------------------------------------------------------------------
StatusCode colmeta_grow(VdbTable* t, int n) {
  // The negative test must come first, since the cast would turn a negative n into a huge count.
  // The limit is what the 16-bit column_count can hold.
  if (n < 0 || static_cast<uint32_t>(t->column_count) + static_cast<uint32_t>(n) > 0xFFFF) return kColumnStatusNoMemory;
  size_t count = static_cast<size_t>(t->column_count) + static_cast<size_t>(n);
  // An empty array still asks for one descriptor, because a zero-size request may yield null,
  // which would be taken for lack of memory.
  size_t bytes = (count == 0 ? 1 : count) * sizeof(ColumnDesc);
  // The address is taken as a number before the reallocation, since the old pointer may not be
  // used once the block has moved.
  intptr_t old_address = reinterpret_cast<intptr_t>(t->columns);
  auto* grown = static_cast<ColumnDesc*>(t->columns == nullptr ? heap_alloc(bytes) : heap_realloc(t->columns, bytes));
  if (grown == nullptr) return kColumnStatusNoMemory;
  std::memset(grown + t->column_count, 0, static_cast<size_t>(n) * sizeof(ColumnDesc));
  // Each offset is string minus descriptor, so it changes by old minus new address. If the array
  // moves from 1000 to 5000, the shift is -4000; a name at 9000 held by column 0 had offset 8000
  // and now has 4000, which again leads to 9000.
  intptr_t shift = old_address - reinterpret_cast<intptr_t>(grown);
  if (old_address != 0 && shift != 0) {
    for (uint16_t i = 0; i < t->column_count; ++i) {
      if (grown[i].name != 0) grown[i].name += shift;
      if (grown[i].title != 0) grown[i].title += shift;
    }
  }
  // Every ColumnDesc pointer taken before the call may now dangle. Code that needs a column across
  // a growth should keep its index, as the key parts and hash chains do.
  t->columns = grown;
  return kStatusOk;
}

void colmeta_add_rowid(VdbTable* t, uint8_t type, int16_t length) {
  ColumnDesc* c = &t->columns[t->column_count];
  ++t->column_count;
  t->column_flags |= kColumnsRowidAdded;
  *c = ColumnDesc{};
  c->type = type;
  c->length = length;
  c->occurs = 1;
  // The column starts right behind the record's last byte, so it describes bytes beyond
  // record_length; a buffer that is to hold it must be longer by its length.
  c->position = static_cast<uint16_t>(t->record_length);
  c->name = rel_copy(c, "ROWID");
  c->title = rel_copy(c, "ROWID");
  // Added after the names were hashed, it joins its chain so that a lookup
  // by name finds it.
  if (t->column_flags & kColumnsHashActive) column_hash_add(t, c, 0);
}

ColumnDesc* colmeta_add_unknown(VdbTable* t, int position, int length, int capacity) {
  int index = t->column_count;
  // Growth starts one slot early: with 7 columns and capacity 8 the test is 8 >= 8 and the array
  // grows. The descriptor's address is taken only afterwards, because the growth may move the
  // array.
  if (index + 1 >= capacity && colmeta_grow(t, 1) != kStatusOk) return nullptr;
  ColumnDesc* c = &t->columns[index];
  *c = ColumnDesc{};
  // Positions come in 1-based and are stored 0-based: position 11 becomes byte offset 10.
  c->position = static_cast<uint16_t>(position - 1);
  c->alt_position = static_cast<int16_t>(position - 1);
  c->length = static_cast<int16_t>(length);
  c->alt_length = static_cast<int16_t>(length);
  c->type = kColumnChar;
  char name[32];
  // The number is the column's 0-based index, so the placeholder appended to 5 columns is
  // "_UNKNOWN5". It is not put in the name hash: column_find does not see it while the hash is
  // active, but column_find_range does.
  std::snprintf(name, sizeof name, "_UNKNOWN%d", index);
  c->name = rel_copy(c, name);
  c->title = rel_copy(c, name);
  t->column_count = static_cast<uint16_t>(index + 1);
  return c;
}

StatusCode columns_free(VdbTable* t) {
  // A borrowed array, its strings and the schema text belong to another handle, so they are only
  // let go of here. For an owned array the strings must be freed before the array, since their
  // offsets lie in it.
  if (!(t->column_flags & kColumnsBorrowed)) {
    for (uint16_t i = 0; t->columns != nullptr && i < t->column_count; ++i) {
      rel_free(&t->columns[i], &t->columns[i].name);
      rel_free(&t->columns[i], &t->columns[i].title);
    }
    heap_free(t->columns);
    heap_free(t->schema_text);
  }
  // The source of the columns goes with them.
  t->schema_text = nullptr;
  t->columns = nullptr;
  t->column_count = 0;
  // This also drops the borrowed and hash flags, so a later load starts as an owner without a
  // hash. Key lists in index_keys are not touched, although their column numbers refer to the
  // array just dropped.
  t->column_flags = 0;
  return kStatusOk;
}

// The destination must be a valid or zeroed descriptor, since its offsets are followed and freed;
// uninitialised memory would make it free a random address. A copy that cannot be allocated leaves
// that string at offset 0, without a report.
void column_copy(ColumnDesc* destination, const ColumnDesc* source) {
  if (destination == source) return;
  // Copy the source's strings first: the destination may share them.
  const char* name = column_name(source);
  const char* title = column_title(source);
  char* name_copy = name != nullptr ? heap_strdup(name) : nullptr;
  char* title_copy = title != nullptr ? heap_strdup(title) : nullptr;
  rel_free(destination, &destination->name);
  rel_free(destination, &destination->title);
  *destination = *source;
  // The struct copy brought over offsets measured from source, which mean nothing at the new
  // address, so both are computed afresh. chain_next is copied as it is and still counts in the
  // source's array.
  auto here = reinterpret_cast<intptr_t>(destination);
  destination->name = name_copy != nullptr ? reinterpret_cast<intptr_t>(name_copy) - here : 0;
  destination->title = title_copy != nullptr ? reinterpret_cast<intptr_t>(title_copy) - here : 0;
}

// ---- Name hash and lookups ----------------------------------------------------------------
void column_hash_init(VdbTable* t) {
  // Call this before column_hash_add, which does nothing while hash_chains is 0. From here on
  // column_find trusts the chains alone, so columns already in the array have to be added too.
  // Zero heads mean empty because chain entries are 1-based.
  t->column_flags |= kColumnsHashActive;
  t->hash_chains = kColumnHashChains;
  std::memset(t->hash_heads, 0, sizeof t->hash_heads);
}

// Each step rotates the 32-bit value left by three bits and adds the upper-cased byte: h * 8 drops
// the top three bits and h >> 29 brings them back at the bottom. For "ab", 65 is followed by 66 +
// 0 + 520 = 586, and 586 % 61 gives chain 37, the same as for "AB".
uint16_t column_name_hash(const char* text, unsigned chains) {
  uint32_t h = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p != 0; ++p)
    h = upper_map(*p) + (h >> 29) + h * 8;
  return static_cast<uint16_t>((h & 0x7FFFFFFFu) % (chains == 0 ? 1u : chains));
}

// The skip must be the prefix length that column_find will use, or the column lands in a chain the
// lookup does not visit. c must be an element of the current array, as its index is computed from
// its address.
void column_hash_add(VdbTable* t, ColumnDesc* c, int skip) {
  if (t->hash_chains == 0) return;
  uint16_t chain = column_name_hash(name_from(c, skip < 0 ? 0 : static_cast<size_t>(skip)), t->hash_chains);
  if (chain >= kColumnHashChains) return;
  // The column goes in at the head of its chain, so of two columns with the same name the one
  // added last is found, whereas the unhashed scan finds the first in the array.
  c->chain_next = static_cast<int16_t>(t->hash_heads[chain]);
  t->hash_heads[chain] = static_cast<uint16_t>(c - t->columns + 1);
}

ColumnDesc* column_find(const VdbTable* t, const char* name) {
  if (name == nullptr || t->columns == nullptr) return nullptr;
  // With the prefix "AB_" and a column "AB_ID", both "ab_id" and "id" are sought as "ID", and each
  // column's name is compared from its fourth character on. A name that is just the prefix is
  // sought as it stands.
  size_t prefix_len = t->name_prefix != nullptr ? std::strlen(t->name_prefix) : 0;
  const char* sought = name;
  if (prefix_len < std::strlen(name) && text_ncasecmp(name, t->name_prefix, prefix_len) == 0)
    sought = name + prefix_len;

  if ((t->column_flags & kColumnsHashActive) && t->hash_chains != 0) {
    uint16_t chain = column_name_hash(sought, t->hash_chains);
    if (chain >= kColumnHashChains) return nullptr;
    // A chain visits each column at most once; the bound guards against a
    // damaged chain.
    int index = t->hash_heads[chain];
    for (int steps = 0; index > 0 && index <= t->column_count && steps < t->column_count; ++steps) {
      ColumnDesc* c = &t->columns[index - 1];
      if (text_casecmp(name_from(c, prefix_len), sought) == 0) return c;
      index = c->chain_next;
    }
    // There is no fallback to the scan below: once the hash is active, a column that was not
    // chained counts as missing.
    return nullptr;
  }
  for (uint16_t i = 0; i < t->column_count; ++i) {
    ColumnDesc* c = &t->columns[i];
    if (text_casecmp(name_from(c, prefix_len), sought) == 0) return c;
  }
  return nullptr;
}

// An exact match ends the search at once; a column that merely contains the range is only
// remembered, so that a later exact match can still win. Of several containing columns the last
// one is kept. Length 0 accepts the first plain column that starts at the position.
ColumnDesc* column_find_range(const VdbTable* t, int position, int length, ColumnRange* out) {
  ColumnDesc* found = nullptr;
  ColumnRange best{};
  int start = position - 1;
  for (uint16_t i = 0; i < t->column_count; ++i) {
    ColumnDesc* c = &t->columns[i];
    // Array columns are passed over, so a range inside one is reported as not covered unless a
    // plain column holds it as well.
    if (c->occurs > 1) continue;
    int cpos = c->position;
    if (cpos == start && (c->length == length || length == 0)) {
      if (out != nullptr) *out = ColumnRange{c, length == 0 ? 1 : 0, 0};
      return c;
    }
    if (length > 0 && cpos <= start && start < cpos + c->length && start + length <= cpos + c->length) {
      found = c;
      // Subtracting a 0-based column position from a 1-based range position gives a 1-based
      // offset. For a column at position 10 with length 10, the range 13 of length 4 covers bytes
      // 12 to 15 and gets offset 3.
      best = ColumnRange{c, position - cpos, length};
    }
  }
  if (found != nullptr && out != nullptr) *out = best;
  return found;
}

ColumnDesc* key_part_resolve(const VdbTable* t, const IndexKeyList* list, int part, ColumnRange* out) {
  // The part is checked against the array's size as well as part_count, so a damaged count cannot
  // lead outside parts.
  if (list == nullptr || part < 0 || part >= list->part_count || part >= kIndexKeyParts) return nullptr;
  const KeyPartRef& k = list->parts[part];
  if (k.column == 0 || k.column > t->column_count) return nullptr;
  ColumnDesc* c = &t->columns[k.column - 1];
  int start = c->position;
  // Offset 0 keeps the column's start. A small offset is 1-based: offset 3 in a column at position
  // 10 gives 12. The start returned is a place in the record, unlike the offset column_find_range
  // returns.
  if (k.offset != 0) {
    if (k.offset & 0x80)
      start = c->position + c->length + static_cast<int8_t>(k.offset) - 1;
    else
      start = c->position + k.offset - 1;
  }
  if (out != nullptr) *out = ColumnRange{c, start, k.length != 0 ? k.length : c->length};
  return c;
}

StatusCode index_key_list_fill(VdbTable* t, IndexKeyList* list, int8_t flag, const uint8_t* parts, int max_parts,
                               bool strict) {
  *list = IndexKeyList{};
  list->flag = static_cast<uint8_t>(flag);
  // The parts array of the list has a fixed size, so a larger max_parts is cut to it rather than
  // written past its end.
  if (max_parts > kIndexKeyParts) max_parts = kIndexKeyParts;
  for (int i = 0; i < max_parts; ++i) {
    const uint8_t* part = parts + kKeyPartSize * static_cast<uint32_t>(i);
    int position = static_cast<int>(get_be(part + kKeyPartPosition, 2));
    int length = part[kKeyPartLength];
    if (position == 0) break;
    list->key_length = static_cast<uint8_t>(list->key_length + length);
    ColumnRange r{};
    ColumnDesc* c = column_find_range(t, position, length, &r);
    if (c == nullptr) {
      if (strict) return kColumnStatusKeyUncovered;
      // Passing column_count + 1 as the capacity makes the growth test true each time, so the
      // array grows by exactly the slot needed. It may move, which is why the list stores column
      // numbers and not pointers. A later part with the same range finds this placeholder instead
      // of adding another.
      c = colmeta_add_unknown(t, position, length, t->column_count + 1);
      if (c == nullptr) return kColumnStatusNoMemory;
      r = ColumnRange{c, 0, 0};
    }
    if (strict && length > c->length) return kColumnStatusKeyTooLong;
    list->parts[list->part_count++] = KeyPartRef{static_cast<uint16_t>(c - t->columns + 1),
                                                 static_cast<uint8_t>(r.offset), static_cast<uint8_t>(r.length)};
  }
  return kStatusOk;
}

void index_keys_free(VdbTable* t) {
  heap_free(t->index_keys);
  t->index_keys = nullptr;
  t->index_key_count = 0;
}

// ---- Texts and blanks ----------------------------------------------------------------------
uint8_t column_blank_byte(uint8_t type) {
  switch (type) {
    case kColumnChar:
    case kColumnLongChar:
    case kColumnVarchar:
      return ' ';
    case kColumnNumber:
    case kColumnTime:
      return 0xFF;
    default:
      return 0x00;
  }
}

const char* column_type_text(const ColumnDesc* c, char* sql, size_t sql_size, char* format, size_t format_size) {
  if (c->type >= std::size(kTypeTexts) || kTypeTexts[c->type].sql.text == nullptr) return nullptr;
  const TypeTextRow* row = &kTypeTexts[c->type];
  // A NUMBER without precision takes the whole row of the REAL type, flags included, and so reads
  // "NUMBER" and "MM8" instead of "NUMBER(0,0)".
  if ((row->flags & kTextNeedsPrecision) && c->precision == 0) row = &kTypeTexts[kColumnReal];
  const int n = element_length(c);
  TypeText sql_text = c->occurs > 1 && row->sql_array.text != nullptr ? row->sql_array : row->sql;
  TypeText format_text = row->format;
  if ((row->flags & kTextCharacter) && (c->flags & kColumnFlagLanguage)) sql_text = format_text = kLanguageText;
  char s[64];
  char f[64];
  // A character type's SQL text is formatted into at most 32 characters.
  type_text_format(s, (row->flags & kTextCharacter) ? kCharacterSqlMax + 1 : sizeof s, sql_text, c, n);
  type_text_format(f, sizeof f, format_text, c, n);
  // The lengths differ when the column has several elements. An INTEGER array of 8 bytes with 2
  // elements has n = 4 and becomes "INTEGER(4)*2" and "INT(4)*2"; rows marked kTextCounted get no
  // suffix.
  if (!(row->flags & kTextCounted) && n != c->length) {
    size_t sl = std::strlen(s);
    size_t fl = std::strlen(f);
    std::snprintf(s + sl, sizeof s - sl, "*%d", c->occurs);
    std::snprintf(f + fl, sizeof f - fl, "*%d", c->occurs);
  }
  if (sql != nullptr && sql_size > 0) strlcpy_len(sql, sql_size, s);
  if (format != nullptr && format_size > 0) strlcpy_len(format, format_size, f);
  static const char kNoBuffer[] = "";
  return sql != nullptr ? sql : kNoBuffer;
}

char* column_decl_text(const ColumnDesc* c, char* buffer, size_t size) {
  char sql[64];
  if (column_type_text(c, sql, sizeof sql, nullptr, 0) == nullptr) return nullptr;
  const char* name = column_name(c);
  if (name == nullptr) name = "";
  bool character = c->type == kColumnChar || c->type == kColumnLongChar || c->type == kColumnVarchar;
  if (buffer != nullptr && size > 0)
    snprintf_bounded(buffer, static_cast<long>(size), character ? "%s$\t%s" : "%s\t%s", name, sql);
  // A null buffer comes back as null, which looks the same as a type without texts.
  return buffer;
}

int column_is_blank(const uint8_t* field, const ColumnDesc* c) {
  uint8_t blank = column_blank_byte(c->type);
  // A column with length 0 has no byte that could differ and counts as blank.
  for (int i = 0; i < c->length; ++i)
    if (field[i] != blank) return 0;
  return 1;
}

void column_fill_blank(uint8_t* field, const ColumnDesc* c) {
  if (c->length > 0) std::memset(field, column_blank_byte(c->type), static_cast<size_t>(c->length));
}

int record_fill_blank(uint8_t* record, const ColumnDesc* columns, int count, int length) {
  if (length <= 0) return count;
  // Zeroing first gives bytes that no column describes a defined value. Where columns overlap, the
  // later one in the array decides the fill.
  std::memset(record, 0, static_cast<size_t>(length));
  for (int i = 0; i < count; ++i) {
    const ColumnDesc& c = columns[i];
    if (c.position >= length || c.length <= 0) continue;
    // A column that runs past the buffer is cut: at position 15 with length 10 in a buffer of 20
    // bytes, only 5 bytes are set.
    int reach = c.position + c.length <= length ? c.length : length - c.position;
    std::memset(record + c.position, column_blank_byte(c.type), static_cast<size_t>(reach));
  }
  return count;
}

int bytes_to_upper(const uint8_t* source, uint8_t* destination, int n) {
  if (source == nullptr || destination == nullptr || n <= 0) return -1;
  // Each byte is read before its own place is written, so source and destination may be the same
  // buffer.
  for (int i = 0; i < n; ++i) destination[i] = upper_map(source[i]);
  return 0;
}

int bytes_to_lower(const uint8_t* source, uint8_t* destination, int n) {
  if (source == nullptr || destination == nullptr || n <= 0) return -1;
  for (int i = 0; i < n; ++i) destination[i] = text_fold_char(source[i]);
  return 0;
}

}  // namespace vorn
