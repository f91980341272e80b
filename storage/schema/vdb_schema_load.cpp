// Column loading from the stored schema stream (contracts in
// vdb_schema_load.h).

#include "storage/schema/vdb_schema_load.h"

#include <cstring>
#include <string>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "storage/core/vdb_table.h"
#include "storage/schema/vdb_chars.h"
#include "storage/schema/vdb_column.h"
#include "storage/schema/vdb_schema.h"
#include "storage/schema/vdb_schema_store.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"

namespace vorn {

namespace {

// Turns the column records of a stored schema stream into the handle's ColumnDesc array and, for
// type-7 tables, builds the index key lists from the header. A loader first sizes the array with
// schema_count_columns; load_walk then parses record after record, schema_column_kind picks the
// type, schema_entry_columns settles element counts, and add_column names and appends the result.
// SchemaEntryRules carries what differs between type 7 and the old formats: prefix, capacity,
// status codes. The switch below is shared by every table, decides whether arrays become one
// column per element, and affects only entries loaded after it is set.
bool g_array_expansion = false;

char ascii_upper(char ch) { return (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch; }
bool ascii_letter(char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z'); }
bool ascii_digit(char ch) { return ch >= '0' && ch <= '9'; }

// The check list of a one-character "C" entry that makes it a BIT column.
bool yes_no_check(const DictRecord& d) {
  if (d.dr_validate_kind != 'C' && d.dr_validate_kind != 'V') return false;
  // One leading blank is tolerated and a blank must follow the pair, so "YN " and " NY " match
  // while "YNX" does not.
  const char* list = d.dr_validate_list;
  if (list[0] == ' ') ++list;
  return (std::memcmp(list, "YN", 2) == 0 || std::memcmp(list, "NY", 2) == 0) && list[2] == ' ';
}

}  // namespace

// Maps the type letter to a column type and flags. False means the entry gives no column; c may
// then already be partly filled, so the caller must discard it.
bool schema_column_kind(const DictRecord& d, bool type7, uint32_t length, ColumnDesc* c) {
  if (length == 0) return false;
  c->flags = kColumnFlagDescribed;
  bool numeric = false;
  switch (d.dr_type) {
    case 'C':
      // A one-character entry with a yes/no check list becomes BIT; otherwise lengths up to 255
      // give CHAR and 256 or more LONGCHAR.
      c->type = (length == 1 && yes_no_check(d)) ? kColumnBit : (length < 256 ? kColumnChar : kColumnLongChar);
      break;
    case 'N':
      if (!type7) return false;
      [[fallthrough]];
    case 'P':
      c->type = kColumnNumber;
      numeric = true;
      break;
    case 'K':
      c->type = kColumnDecimal;
      numeric = true;
      break;
    case 'S':
      c->type = kColumnInteger;
      c->flags |= kColumnFlagBinary;
      break;
    case 'B':
      c->type = kColumnInteger;
      c->flags |= kColumnFlagBinary | kColumnFlagUnsigned;
      break;
    case 'H':
      c->type = kColumnHex;
      c->flags |= kColumnFlagBinary;
      break;
    case 'J':
      c->type = kColumnDate;
      break;
    case 'F':
      c->type = kColumnBit;
      break;
    case 'T':
      c->type = kColumnTime;
      break;
    case 'G':
      c->type = kColumnBool;
      break;
    case 'M':
      c->type = kColumnTimestamp;
      break;
    case 'V':
      c->type = kColumnVarchar;
      break;
    case 'L':
      // In type 7 the letter 'L' is accepted with whatever length it has; in old formats it shares
      // the 'D' rule, where only 3 or 4 bytes are valid.
      if (type7) {
        c->type = kColumnBcdDate;
        break;
      }
      [[fallthrough]];
    case 'D':
      if (length == 3) {
        c->type = kColumnBcdDate3;
      } else if (length == 4) {
        c->type = kColumnBcdDate;
      } else {
        return false;
      }
      break;
    case 'O':
      if (!type7) return false;
      c->type = kColumnClob;
      break;
    case 'Q':
      if (!type7) return false;
      c->type = kColumnBlob;
      break;
    case 'Z':
      if (!type7) return false;
      c->type = kColumnCblob;
      break;
    default:
      return false;
  }
  if (numeric) {
    dict_numeric_size(&d, c);
    // Precision and scale are known only after dict_numeric_size, so the check comes last: a scale
    // of 7 passes, 8 drops the entry, and so does a precision of 0.
    if (c->precision == 0 || c->scale >= 8) return false;
  }
  return true;
}

namespace {

// Tells whether a repeated entry can stay one array column.
bool array_qualifies(const DictRecord& d, bool type7, const ColumnDesc& c) {
  // strchr also finds the terminating NUL of its string, so an empty type letter has to be
  // excluded separately.
  if (type7) return std::strchr("CFHMV", d.dr_type) != nullptr && d.dr_type != '\0';
  // Old formats go by the resolved type, not the letter: a one-character yes/no 'C' entry has
  // become BIT and does not qualify here, though it would in type 7.
  return c.type == kColumnChar || c.type == kColumnHex || c.type == kColumnLongChar || c.type == kColumnVarchar;
}

// The name before prefix and suffix, by the naming mode, into out (64 bytes).
void base_name(const VdbTable* t, const DictRecord& d, int mode, const char* suffix, char* out) {
  char text[kDictTitleWidth + 1];
  switch (mode) {
    case kNameModeLower:
    case kNameModeLowerTail: {
      text_copy_n(out, d.dr_name, kDictNameWidth);
      out[kDictNameWidth] = '\0';
      char* from = out;
      if (mode == kNameModeLowerTail && *from != '\0') {
        // The first character keeps its case. In UTF-8 it may take several bytes, and lowering
        // from the middle of it would split it, so continuation bytes are stepped over too.
        ++from;
        while ((static_cast<uint8_t>(*from) & 0xC0) == 0x80) ++from;  // the rest of the first character
      }
      utf8_lower(from);
      return;
    }
    case kNameModeIdentifier:
      // The title serves as name only if it starts with a letter and the result, suffix included,
      // is not taken yet; otherwise the stored name below overwrites out. With a suffix, the title
      // is cut shorter to leave room for the element number.
      if (title_to_identifier(out, d.dr_title,
                              suffix != nullptr ? kColumnNameWidth - kElementSuffixWidth : kColumnNameWidth) == 1 &&
          column_name_exists(t, out, suffix) == 0) {
        return;
      }
      break;
    case kNameModeTitleUpper:
    case kNameModeTitleLower:
      text_copy_n(text, d.dr_title, kDictTitleWidth);
      text[kDictTitleWidth] = '\0';
      std::memcpy(out, text, sizeof text);
      if (mode == kNameModeTitleUpper) {
        utf8_upper(out);
      } else {
        utf8_lower(out);
      }
      return;
    default:
      break;
  }
  text_copy_n(out, d.dr_name, kDictNameWidth);
  out[kDictNameWidth] = '\0';
}

// Appends one column built from proto for entry d.
StatusCode add_column(VdbTable* t, const SchemaEntryRules& r, const DictRecord& d, const ColumnDesc& proto,
                      const char* suffix) {
  // The capacity check comes before anything is allocated, so a full array fails without cleanup.
  if (t->column_count >= r.capacity) return kLoadStatusArrayFull;
  char base[64];
  base_name(t, d, r.mode, suffix, base);
  char* name = name_join(nullptr, base, kColumnNameWidth, suffix, r.prefix);
  if (name == nullptr) return r.name_memory;
  char* title = name_join(nullptr, d.dr_title, kColumnNameWidth, nullptr, nullptr);
  if (title == nullptr) {
    heap_free(name);
    return r.title_memory;
  }
  ColumnDesc* c = &t->columns[t->column_count];
  *c = proto;
  // The setters below must start from empty fields, not from whatever proto carried.
  c->name = 0;
  c->title = 0;
  column_set_name(c, name);
  column_set_title(c, title);
  heap_free(name);
  heap_free(title);
  // The setters' success is judged by reading the value back: null means that memory ran out.
  if (column_name(c) == nullptr) return r.name_memory;
  if (column_title(c) == nullptr) {
    column_set_name(c, nullptr);
    *c = ColumnDesc{};
    return r.title_memory;
  }
  // The column counts only once it has both name and title, so a failure above leaves its slot
  // outside the valid range.
  ++t->column_count;
  column_hash_add(t, c, r.skip);
  return kStatusOk;
}

}  // namespace

// Gives 0 for an entry that is not repeated: a blank, "0" and "1" are treated alike, and larger
// counts are capped at kMaxElementCount.
uint32_t schema_element_count(const DictRecord& d) {
  uint32_t count = parse_decimal_n(d.dr_occurs, kDictOccursWidth);
  if (count == 1) count = 0;
  return count > kMaxElementCount ? kMaxElementCount : count;
}

// Adds one column for a plain entry, one array column for a qualifying repeated entry, or else one
// column per element. proto comes by value because its position, length and flags are changed on
// the way.
StatusCode schema_entry_columns(VdbTable* t, const SchemaEntryRules& r, const DictRecord& d, ColumnDesc proto,
                                bool* stop) {
  // The descriptor's length is signed 16-bit; going through uint16_t recovers lengths above 32767,
  // so 40000, stored as a negative number, reads as 40000 again.
  const uint32_t length = static_cast<uint16_t>(proto.length);  // the element's length
  proto.occurs = 1;
  const uint32_t count = schema_element_count(d);
  if (count < 2) return add_column(t, r, d, proto, nullptr);
  if (!schema_array_expansion() && array_qualifies(d, r.type7, proto)) {
    proto.occurs = static_cast<int16_t>(count);
    // An array column carries its element count in scale as well as occurs, and its length covers
    // all elements: 12 elements of 10 bytes give scale 12 and length 120.
    proto.scale = static_cast<uint8_t>(count);
    proto.length = static_cast<int16_t>(count * length);
    proto.flags |= kColumnFlagArray;
    // An array with exactly kLanguageElementCount elements whose special text starts with "$LANG"
    // is marked as holding one element per language.
    if (r.type7 && count == kLanguageElementCount && std::memcmp(d.dr_special, "$LANG", 5) == 0) {
      proto.flags |= kColumnFlagLanguage;
    }
    return add_column(t, r, d, proto, nullptr);
  }
  // An expansion that would pass the column limit adds none of its elements and ends the walk
  // without an error; the columns loaded so far stay.
  if (uint32_t{t->column_count} + count > kMaxLoadedColumns) {
    *stop = true;
    return kStatusOk;
  }
  const uint16_t first = proto.position;
  for (uint32_t i = 0; i < count; ++i) {
    char suffix[kElementSuffixWidth + 1];
    element_number_text(suffix, static_cast<int>(i + 1));
    // Elements lie back to back: with a first position of 100 and a length of 8, the third element
    // gets suffix "003" and position 116.
    proto.position = static_cast<uint16_t>(first + i * length);
    StatusCode s = add_column(t, r, d, proto, suffix);
    if (s != kStatusOk) return s;
  }
  return kStatusOk;
}

namespace {

// The columns of one column entry of a stored stream.
StatusCode load_entry(VdbTable* t, const SchemaEntryRules& r, const DictRecord& d, bool* stop) {
  ColumnDesc proto{};
  // Only the low 16 bits of the 3-byte length are kept, so 65536 becomes 0 and the entry is
  // refused below.
  const uint32_t length = get_be(d.dr_length, 3) & 0xFFFF;
  // An entry of an unsupported kind is skipped, not reported, so the rest of the table still
  // loads.
  if (!schema_column_kind(d, r.type7, length, &proto)) return kStatusOk;
  // Stored positions count from 1, descriptor positions from 0.
  proto.position = static_cast<uint16_t>(get_be(d.dr_position, 3) - 1);
  proto.length = static_cast<int16_t>(length);
  return schema_entry_columns(t, r, d, proto, stop);
}

// Allocates the zeroed array of n descriptors and starts the name hash.
bool columns_start(VdbTable* t, uint32_t n) {
  columns_free(t);
  auto* columns = static_cast<ColumnDesc*>(heap_alloc((n == 0 ? 1 : n) * sizeof(ColumnDesc)));
  if (columns == nullptr) return false;
  std::memset(columns, 0, (n == 0 ? 1 : n) * sizeof(ColumnDesc));
  t->columns = columns;
  column_hash_init(t);
  return true;
}

bool is_attribute(const DictRecord& d) { return d.dr_name[0] == '$' || d.dr_name[0] == '@'; }

// Walks the stream. old_prefix (old formats) receives the $IPREFIX value.
StatusCode load_walk(VdbTable* t, const SchemaEntryRules& r, const uint8_t* stream, uint32_t length,
                     std::string* old_prefix) {
  bool stop = false;
  for (uint32_t at = 0; at < length && !stop;) {
    DictRecord d;
    dict_record_clear(&d);
    uint32_t size = 0;
    // Without an allocator the parser keeps no heap texts, so d can be dropped on every path
    // without releasing anything.
    StatusCode s = schema_parse_record(&d, stream + at, length - at, t->title_language, nullptr, &size);
    if (s != kStatusOk) return s;
    // A size of 0 would loop forever, and one beyond the rest would make length - at wrap around
    // on the next pass.
    if (size == 0 || size > length - at) return kSchemaStatusError;
    at += size;
    if (is_attribute(d)) {
      if (old_prefix != nullptr && std::strcmp(d.dr_name, "$IPREFIX") == 0) {
        // A later $IPREFIX replaces an earlier one. The value is only collected, since columns
        // before this record already have their names.
        old_prefix->clear();
        for (const char* p = d.dr_title; *p != '\0'; ++p) old_prefix->push_back(ascii_upper(*p));
      }
      continue;
    }
    // Old formats leave out a column whose third priority byte, compared as an unsigned number,
    // exceeds the handle's permission.
    if (!r.type7 && static_cast<uint8_t>(d.dr_priority[2]) > t->permission) continue;
    s = load_entry(t, r, d, &stop);
    if (s != kStatusOk) return s;
  }
  return kStatusOk;
}

}  // namespace

void schema_set_array_expansion(bool on) { g_array_expansion = on; }
bool schema_array_expansion() { return g_array_expansion; }

int schema_name_mode(const VdbTable* t) {
  // The setting is stored one higher than the mode, so that 0 can mean "not set": 1 selects mode
  // 0. Unset, type 7 without an environment uses lower case and everything else the stored name.
  if (t->short_name_setting != 0) return t->short_name_setting - 1;
  return (t->format == kVdbFormat7 && t->environment == nullptr) ? kNameModeLower : kNameModeStored;
}

// ---- Name helpers -------------------------------------------------------------------------

char* name_join(char* old, const char* text, int n, const char* suffix, const char* prefix) {
  int length = 0;
  while (length < n && text[length] != '\0') ++length;
  while (length > 0 && text[length - 1] == ' ') --length;
  // A blank text yields an empty string, not a name made of prefix and suffix alone.
  if (length == 0) {
    prefix = nullptr;
    suffix = nullptr;
  }
  const size_t p = prefix == nullptr ? 0 : std::strlen(prefix);
  const size_t s = suffix == nullptr ? 0 : std::strlen(suffix);
  auto* out = static_cast<char*>(heap_realloc(old, p + static_cast<size_t>(length) + s + 1));
  if (out == nullptr) {
    heap_free(old);
    return nullptr;
  }
  if (p != 0) std::memcpy(out, prefix, p);
  // Apostrophes in the text become blanks; prefix and suffix are copied unchanged.
  for (int i = 0; i < length; ++i) out[p + static_cast<size_t>(i)] = text[i] == '\'' ? ' ' : text[i];
  if (s != 0) std::memcpy(out + p + static_cast<size_t>(length), suffix, s);
  out[p + static_cast<size_t>(length) + s] = '\0';
  return out;
}

// Joins the words of a title with raised initials: "Customer's name" becomes "CustomersName".
// Returns 0 with an empty out when the title does not start with an ASCII letter. out needs n + 1
// bytes, since at most one character is written per character read.
int title_to_identifier(char* out, const char* title, int n) {
  out[0] = '\0';
  if (n <= 0 || !ascii_letter(title[0])) return 0;
  int w = 0;
  bool raise = true;
  for (int i = 0; i < n && title[i] != '\0'; ++i) {
    const char ch = title[i];
    if (ascii_letter(ch) || ascii_digit(ch) || ch == '_') {
      out[w++] = raise ? ascii_upper(ch) : ch;
      raise = false;
    } else if (ch != '\'') {
      raise = true;
    }
  }
  out[w] = '\0';
  return 1;
}

int column_name_exists(const VdbTable* t, const char* name, const char* suffix) {
  std::string full(name);
  if (suffix != nullptr) full += suffix;
  return column_find(t, full.c_str()) != nullptr ? 1 : 0;
}

void element_number_text(char* buffer, int n) {
  // The number is folded into 0 to 999 to fit three digits: 7 gives "007", 1000 gives "000" and -1
  // gives "999".
  n %= 1000;
  if (n < 0) n += 1000;
  buffer[0] = static_cast<char>('0' + n / 100);
  buffer[1] = static_cast<char>('0' + n / 10 % 10);
  buffer[2] = static_cast<char>('0' + n % 10);
  buffer[3] = '\0';
}

// ---- Loaders ---------------------------------------------------------------------------------

StatusCode schema_columns_load(VdbTable* t, int with_rowid) {
  uint8_t* stream = nullptr;
  uint32_t length = 0;
  if (schema_text_read(t, &stream, &length, 0) != 1) return kSchemaStatusUnreadable;
  struct Guard {
    uint8_t* p;
    ~Guard() { heap_free(p); }
  } guard{stream};

  char prefix[64];
  schema_read_iprefix(stream, length, prefix, sizeof prefix);
  heap_free(t->name_prefix);
  // Cleared at once, so that no early return leaves the handle pointing at the freed prefix.
  t->name_prefix = nullptr;
  if (prefix[0] != '\0') {
    t->name_prefix = heap_strdup(prefix);
    if (t->name_prefix == nullptr) return kLoadStatusPrefixMemory;
  }
  t->logging_pair = schema_find_logging_pair(stream, length) != nullptr ? 1 : 0;

  uint32_t count = 0;
  StatusCode s = schema_count_columns(stream, length, &count);
  if (s != kStatusOk) return s;
  // With with_rowid set, the array has one slot more than the capacity given to the rules; the
  // walk cannot use it up, and it stays free for the ROWID column.
  if (!columns_start(t, count + 1 + (with_rowid ? 1 : 0))) return kLoadStatusArrayMemory7;
  const SchemaEntryRules rules{
      true,      schema_name_mode(t),    t->name_prefix,         static_cast<int>(std::strlen(prefix)),
      count + 1, kLoadStatusNameMemory7, kLoadStatusTitleMemory7};
  return load_walk(t, rules, stream, length, nullptr);
}

// Loads an old-format stream that the caller keeps. The prefix turns up only during the walk, so
// columns are first added without it and renamed afterwards.
StatusCode schema_columns_load_old(VdbTable* t, const uint8_t* stream, uint32_t length) {
  uint32_t count = 0;
  StatusCode s = schema_count_columns(stream, length, &count);
  if (s != kStatusOk) return s;
  if (!columns_start(t, count)) return kLoadStatusArrayMemoryOld;
  const SchemaEntryRules rules{
      false, schema_name_mode(t), nullptr, 0, count, kLoadStatusNameMemoryOld, kLoadStatusTitleMemoryOld};
  std::string prefix;
  s = load_walk(t, rules, stream, length, &prefix);
  if (s != kStatusOk || prefix.empty()) return s;
  heap_free(t->name_prefix);
  t->name_prefix = heap_strdup(prefix.c_str());
  if (t->name_prefix == nullptr) return kLoadStatusPrefixMemoryOld;
  for (uint16_t i = 0; i < t->column_count; ++i) {
    ColumnDesc* c = &t->columns[i];
    // The joined name is built in its own string first, because column_set_name replaces the very
    // text it is made from.
    const std::string full = prefix + column_name(c);
    column_set_name(c, full.c_str());
    if (column_name(c) == nullptr) return kLoadStatusPrefixMemoryOld;
  }
  return kStatusOk;
}

// Columns already loaded are kept; if ROWID is wanted but not yet added, the array is only grown
// by one for the caller to fill.
StatusCode vdb7_columns_load(VdbTable* t, int with_rowid) {
  if (t->columns == nullptr || t->column_count == 0) return schema_columns_load(t, with_rowid);
  if (with_rowid && !(t->column_flags & kColumnsRowidAdded)) return colmeta_grow(t, 1);
  return kStatusOk;
}

StatusCode index_key_list_build(VdbTable* t, const uint8_t* descriptor, IndexKeyList* list) {
  return index_key_list_fill(t, list, 1, descriptor + kV7DescKeyParts, kIndexKeyPartsType7, true);
}

StatusCode vdb7_index_keys_load(VdbTable* t) {
  if (t->header == nullptr) return kV7StatusBufferBad;
  const uint32_t n = t->header[kV7IndexCount];
  // The count comes from the table's header and sizes both the allocation and the walk over
  // descriptors, so it is checked before use.
  if (n > kV7MaxIndexes) return kV7StatusIndexCount;
  // Lists already built are kept as long as their number equals the header's count.
  if (t->index_key_count == static_cast<int32_t>(n)) return kStatusOk;
  index_keys_free(t);
  if (n == 0) return kStatusOk;
  auto* lists = static_cast<IndexKeyList*>(heap_alloc(n * sizeof(IndexKeyList)));
  if (lists == nullptr) return kColumnStatusNoMemory;
  // The lists are zeroed and attached to the handle before the first is built, so index_keys_free
  // can clean up when a later one fails.
  std::memset(lists, 0, n * sizeof(IndexKeyList));
  t->index_keys = lists;
  t->index_key_count = static_cast<int32_t>(n);
  for (uint32_t i = 0; i < n; ++i) {
    const StatusCode s = index_key_list_build(t, t->header + kV7IndexDescs + i * kV7IndexDescSize, &lists[i]);
    if (s != kStatusOk) {
      index_keys_free(t);
      return s;
    }
  }
  return kStatusOk;
}

// Brings the handle's columns and index key lists up to date. The header comes first because the
// index descriptors are read from it; each later step runs only if the one before succeeded, and a
// repeated call keeps what is already loaded.
StatusCode vdb7_load_schema(VdbTable* t, int32_t with_rowid) {
  if (t->header == nullptr) {
    const StatusCode s = t->ops->vdb_op_need_header(t, 0, 0);
    if (s != kStatusOk) return s;
  }
  StatusCode s = vdb7_columns_load(t, with_rowid);
  // The ROWID column joins the columns before the key lists are built: the
  // row-id key part that ends a non-unique index names it, and a key part
  // that no column covers fails the whole build.
  if (s == kStatusOk && with_rowid && !(t->column_flags & kColumnsRowidAdded)) colmeta_add_rowid(t, kColumnHex, 6);
  if (s == kStatusOk) s = vdb7_index_keys_load(t);
  return s;
}

}  // namespace vorn
