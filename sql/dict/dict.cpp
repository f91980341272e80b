// Data dictionaries: dictionary files and stored schemas read into DictRecord
// lists and a DictContext.
//
// A dictionary file's records are read by record number and put in the order
// of index 3's key, built from the key parts of the file's header; records
// with equal keys keep their record order. This gives the index's order
// without trusting the index blocks of a file that may be damaged.
#include "sql/dict/dict.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "sql/dict/dict_layout.h"
#include "storage/core/vdb_errors.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/field/vdb_field.h"
#include "storage/old/vdb_old.h"
#include "storage/schema/vdb_schema.h"
#include "storage/schema/vdb_schema_store.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_open.h"

namespace vorn {

namespace {

// Engine error numbers of this file.
constexpr int kErrOpen = kDictErrOpen;
constexpr int kErrNotDictionary = 627;
constexpr int kErrNoSchemaText = 628;
constexpr int kErrNoRecords = 631;
constexpr int kErrFirstRecord = 632;
constexpr int kErrMemoryFirst = 633;
constexpr int kErrNextRecord = 634;
constexpr int kErrMemoryNext = 635;
constexpr int kErrKeyTwice = 641;
constexpr int kErrMemoryKey = 642;
constexpr int kErrNameTwice = 643;
constexpr int kErrIprefixTwice = 644;
constexpr int kErrNoeditTwice = 645;
constexpr int kErrSerialTwice = 646;
constexpr int kErrMemoryName = 647;
constexpr int kErrBadDollar = 648;
constexpr int kErrMemoryNoedit = 649;
constexpr int kErrMemorySerial = 650;
constexpr int kErrHandle = 651;
constexpr int kErrMemoryGroup = 652;
constexpr int kErrMemoryPath = 653;
constexpr int kErrMemoryIprefix = 654;
constexpr int kErrRecordType = 656;
constexpr int kErrInfoType = 657;
constexpr int kErrDefaultType = 658;
constexpr int kErrSchemaSeek = 659;
constexpr int kErrSchemaRead = 660;
constexpr int kErrSchemaMemory = 663;
constexpr int kErrType7 = 664;

// Success is 1, not 0, so results are compared with kOk. The 0 of dict_record_from_raw and the 2
// or -1 of dict_message all count as failures under that test.
constexpr int kOk = 1;

// Handed to schema_parse_record so that what it allocates for a record comes from the same heap as
// the records themselves, whose dr_release is heap_free.
const DictAllocator kHeapAllocator = {heap_alloc, heap_free};

// Returns a copy of n bytes with a NUL added, owned by the caller and freed with heap_free; null
// means out of memory. The bytes need no terminator of their own, which fixed-width fields do not
// have.
char* text_copy_n(const char* bytes, size_t n) {
  auto* out = static_cast<char*>(heap_alloc(n + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, bytes, n);
  out[n] = '\0';
  return out;
}

// Length of n characters without trailing blanks and NULs.
size_t trimmed(const char* text, size_t n) {
  while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\0')) --n;
  return n;
}

// A heap copy of the n characters with trailing blanks cut (null when out of memory).
char* trimmed_copy(const uint8_t* bytes, size_t n) {
  // A field of blanks gives an empty string, not null, so a null result means out of memory and
  // nothing else; set_text_once and the serial column rely on that.
  auto text = reinterpret_cast<const char*>(bytes);
  return text_copy_n(text, trimmed(text, n));
}

// Copies n bytes into a blank-padded field of width characters.
void put_field(char* field, size_t width, const uint8_t* bytes, size_t n) {
  // The blanks go in first so that a short source leaves a padded tail: "AB" in a field of width 5
  // becomes "AB" and three blanks. A longer source is cut at width, and no terminator is written.
  std::memset(field, ' ', width);
  std::memcpy(field, bytes, std::min(width, n));
}

// Trims the name, then cuts it to kDictNameWidth. The terminator can land at index kDictNameWidth,
// so dr_name must have one byte more than that width.
void set_name(DictRecord* d, const uint8_t* bytes, size_t n) {
  n = std::min<size_t>(trimmed(reinterpret_cast<const char*>(bytes), n), kDictNameWidth);
  std::memcpy(d->dr_name, bytes, n);
  d->dr_name[n] = '\0';
}

// A record whose name starts with '$' describes the table, not a column. When it comes from a
// dictionary file its position and length are not filled in, so code that compares columns has to
// rule it out first.
bool is_dollar(const DictRecord* d) { return d->dr_name[0] == '$'; }

// Takes null and half-opened tables: the close operation runs only when the table has operations
// and its open bit is set, while the handle is freed in either case.
void close_table(VdbTable* t) {
  if (t == nullptr) return;
  if (t->ops != nullptr && (t->state & kVdbStateOpen) != 0) t->ops->vdb_op_close(t);
  vdb_table_free(t);
}

// Opens path for the dictionary readers: 1, 651 or 626; *out null on failure.
int open_for_reading(const char* path, void* db, VdbTable** out) {
  *out = nullptr;
  VdbTable* t = nullptr;
  if (vdb_table_new(db, &t) != kStatusOk) return kErrHandle;
  vdb_table_read_once(t);
  // A failed open leaves nothing to close, so only the handle is freed here; once the open has
  // succeeded, a failure has to go through close_table.
  if (vdb_table_open(t, 'R', path, 1, 0, 0) != kStatusOk) {
    vdb_table_free(t);
    return kErrOpen;
  }
  if (vdb_ensure_header(t) != kStatusOk) {
    close_table(t);
    return kErrOpen;
  }
  *out = t;
  return kOk;
}

// Whether a (column record) goes in front of b, both at one position.
bool goes_before(const DictRecord* a, const DictRecord* b) {
  // The first kDictNameWidth bytes of dr_extra22 name the column this one overlaps; blank means
  // that it stands on its own. A column of its own goes before one that overlaps, so the
  // overlapped column is met before its parts.
  const bool a_overlaps = !dict_is_blank(reinterpret_cast<const char*>(a->dr_extra22), kDictNameWidth);
  const bool b_overlaps = !dict_is_blank(reinterpret_cast<const char*>(b->dr_extra22), kDictNameWidth);
  if (!a_overlaps && b_overlaps) return true;
  if (a_overlaps != b_overlaps) return false;
  // With equal overlap state the longer column goes first, so at one position a column of 10 bytes
  // precedes one of 4.
  if (dict_length(a) != dict_length(b)) return dict_length(a) > dict_length(b);
  // The comparison is strict: records with the same overlap state, length and sequence are not
  // swapped and keep the order they came in.
  return a->dr_sequence < b->dr_sequence;
}

bool same_column_place(const DictRecord* a, const DictRecord* b) {
  return !is_dollar(a) && !is_dollar(b) && dict_position(a) == dict_position(b);
}

// The order pass: one forward pass; a record that goes before its
// predecessor at the same position moves in front of it, and is compared once
// more with its new predecessor.
void order_pass(DictRecord** list) {
  // The links are copied into a vector so that neighbours can be swapped by index. In its turn a
  // record moves forward at most two places: lengths 2, 4, 8 at one position become 4, 2, 8 when 4
  // is met, then 4, 8, 2 and 8, 4, 2 when 8 is met.
  std::vector<DictRecord*> v;
  for (DictRecord* d = *list; d != nullptr; d = d->dr_next) v.push_back(d);
  for (size_t i = 1; i < v.size(); ++i) {
    if (!same_column_place(v[i], v[i - 1]) || !goes_before(v[i], v[i - 1])) continue;
    std::swap(v[i], v[i - 1]);
    if (i >= 2 && same_column_place(v[i - 1], v[i - 2]) && goes_before(v[i - 1], v[i - 2]))
      std::swap(v[i - 1], v[i - 2]);
  }
  *list = nullptr;
  // Relinking from the back gives the last record a null dr_next and leaves the head at v[0].
  // Until this loop ends the old dr_next values do not match the new order.
  for (size_t i = v.size(); i-- > 0;) {
    v[i]->dr_next = *list;
    *list = v[i];
  }
}

// Moves every "$" record met after the first record to the head of the list.
void dollar_records_first(DictRecord** list) {
  // Each moved record goes in front of the ones moved before it, so their order is reversed: A,
  // $1, B, $2 becomes $2, $1, A, B. The other records keep their relative order.
  if (*list == nullptr) return;
  DictRecord* prev = *list;
  while (prev->dr_next != nullptr) {
    DictRecord* d = prev->dr_next;
    if (is_dollar(d)) {
      prev->dr_next = d->dr_next;
      d->dr_next = *list;
      *list = d;
    } else {
      // prev moves on only past a record that stays. After a move, prev->dr_next is already the
      // next record to look at, and advancing here would skip it.
      prev = d;
    }
  }
}

// One live record with its sort key, which is the bytes of its key parts joined in the order of
// the index descriptor.
struct NumberedRecord {
  std::vector<uint8_t> key;
  uint32_t number;
  std::vector<uint8_t> bytes;
};

// Reads every live record of an old-format dictionary in the order of index
// 3's key. Returns 1, 631 (no usable index 3), 634 (a read failed).
int read_in_key_order(VdbTable* t, uint32_t reclen, std::vector<NumberedRecord>* out) {
  const VdbOldHeader& h = t->old_fields;
  const VdbOldGeometry* geo = vdb_old_geometry(h.version);
  // Index 3 must exist both in this file's header and in the geometry of its format version before
  // its descriptor is read.
  if (geo == nullptr || h.index_count < kDdOrderIndex || kDdOrderIndex > static_cast<int32_t>(geo->max_indexes))
    return kErrNoRecords;
  const VdbOldIndexDesc& desc = h.indexes[kDdOrderIndex - 1];
  if (desc.key_length == 0) return kErrNoRecords;
  // Positions count from 1, and a position of 0 ends the parts. A part at position 101 with length
  // 20 ends at byte 120, so the record length must be at least 120. This check is made once,
  // before any record is read, and the key copying below relies on it.
  for (uint32_t i = 0; i < geo->max_key_parts; ++i) {
    const VdbOldKeyPart& p = desc.parts[i];
    if (p.position == 0) break;
    if (p.length == 0 || p.position + p.length - 1u > reclen) return kErrNoRecords;
  }
  // next_record is one past the last record number to read. The test for 0 keeps the unsigned
  // subtraction from wrapping to a huge count.
  const uint32_t last = h.next_record > 0 ? h.next_record - 1 : 0;
  for (uint32_t n = 1; n <= last; ++n) {
    // The buffer is zero-filled and at least kDdRecordSize long, because dict_record_from_raw
    // reads at fixed dictionary offsets even when a forced load has let in a file with shorter
    // records.
    NumberedRecord r{{}, n, std::vector<uint8_t>(std::max<uint32_t>(reclen, kDdRecordSize), 0)};
    StatusCode s = t->ops->vdb_op_read_record(t, RowId{0, n}, r.bytes.data(), static_cast<int32_t>(reclen), 1, 0,
                                              nullptr, 0);
    // A failed read gives up the whole load; skipping the record would return a dictionary that
    // silently lacks a column.
    if (s != kStatusOk) return kErrNextRecord;
    if (r.bytes[0] == 0xFF) continue;  // a deleted record: the free chain
    for (uint32_t i = 0; i < geo->max_key_parts; ++i) {
      const VdbOldKeyPart& p = desc.parts[i];
      if (p.position == 0) break;
      r.key.insert(r.key.end(), r.bytes.begin() + (p.position - 1), r.bytes.begin() + (p.position - 1 + p.length));
    }
    out->push_back(std::move(r));
  }
  // The vectors compare byte by byte as unsigned values. Records were added in ascending number,
  // so a stable sort is what keeps equal keys in record order.
  std::stable_sort(out->begin(), out->end(),
                   [](const NumberedRecord& a, const NumberedRecord& b) { return a.key < b.key; });
  if (out->empty()) return kErrFirstRecord;
  return kOk;
}

// Appends the file's records to *list_out. On failure the records linked so far stay there and the
// caller has to free them, as dict_load does.
int load_records(VdbTable* t, int force, DictRecord** list_out) {
  // A type-7 table is not read as a dictionary file: the record reader below depends on the
  // old-format header fields.
  if (t->format == kVdbFormat7) return kErrType7;
  if (t->ops->vdb_op_need_header(t, 0, 0) != kStatusOk) return kErrOpen;
  const uint32_t reclen = t->old_fields.record_length;
  // The record length is the test for a dictionary file. A non-zero force lifts only this test; a
  // usable index 3 is still required.
  if (reclen != kDdRecordSize && !force) return kErrNotDictionary;
  std::vector<NumberedRecord> records;
  int r = read_in_key_order(t, reclen, &records);
  if (r != kOk) return r;
  // tail points at the link to fill next, first the list head and then the last record's dr_next,
  // so records are appended in key order without walking the list.
  DictRecord** tail = list_out;
  for (const NumberedRecord& raw : records) {
    DictRecord* d = dict_record_new();
    if (d == nullptr || dict_record_from_raw(raw.bytes.data(), d) != kOk) {
      dict_free(d);
      // An empty list means that the very first record failed, which has an error number of its
      // own.
      return *list_out == nullptr ? kErrMemoryFirst : kErrMemoryNext;
    }
    *tail = d;
    tail = &d->dr_next;
  }
  return kOk;
}

// ---- Stored schema -------------------------------------------------------------

bool known_column_tag(uint8_t tag) { return tag <= 19 || tag == 23 || tag == 25; }

// Table attribute tags the storage engine writes that the schema text has no
// words for; they are stepped over.
bool ignored_table_tag(uint8_t tag) {
  return tag == kSchemaAttrExclude || tag == kSchemaAttrLogging || tag == kSchemaAttrAttribute ||
         tag == kSchemaAttrTemp || tag == kSchemaAttrUseVrcn;
}

// A heap copy of a stored text with apostrophes turned into blanks.
char* unquoted_copy(const uint8_t* bytes, size_t n) {
  // The whole stored length is copied before quotes are replaced, so the stored schema bytes
  // themselves stay unchanged.
  char* text = text_copy_n(reinterpret_cast<const char*>(bytes), n);
  if (text != nullptr)
    for (char* c = text; *c != '\0'; ++c)
      if (*c == '\'') *c = ' ';
  return text;
}

// Stores one table attribute in the context. The caller has already checked with schema_next_item
// that the item lies inside its record; the lengths nested inside a NAME value are checked here.
int apply_table_item(const uint8_t* item, DictContext* c) {
  const uint8_t tag = item[kSchemaItemSubtype];
  const uint32_t n = get_be(item + kSchemaItemLength, 2);
  const uint8_t* value = item + kSchemaItemValue;
  switch (tag) {
    case kSchemaAttrName: {
      // A NAME value is a run of texts, each behind a length byte. The bytes 3 A B C 2 D E have n
      // = 7, and at goes 0, 4, 7.
      for (uint32_t at = 0; at < n;) {
        const uint32_t len = value[at];
        // The length byte comes from the file, so the text it announces must end inside the value
        // before it is copied.
        if (at + 1 + len > n) return kErrSchemaRead;
        // Texts beyond kDictNameListMax are not kept but are still stepped over and checked, so a
        // damaged tail is reported all the same.
        if (c->name_count < kDictNameListMax) {
          if (len > 0) {
            char* text = unquoted_copy(value + at + 1, len);
            if (text == nullptr) return kErrMemoryName;
            c->name_list[c->name_count] = text;
          }
          // An empty text is counted too and leaves a null slot, so the later names keep their
          // places in the list. Readers of name_list must expect null entries.
          ++c->name_count;
        }
        at += 1 + len;
      }
      // The first name doubles as the table's name unless one is already set. It gets a copy of
      // its own because dict_context_free frees name_text and each name_list entry separately.
      if (c->name_text == nullptr && c->name_count > 0 && c->name_list[0] != nullptr) {
        c->name_text = text_copy_n(c->name_list[0], std::strlen(c->name_list[0]));
        if (c->name_text == nullptr) return kErrMemoryName;
      }
      return kOk;
    }
    case kSchemaAttrEdit:
      // A repeated item replaces the earlier text here, whereas set_text_once refuses a second one
      // in a dictionary file.
      heap_free(c->noedit_text);
      c->noedit_text = text_copy_n(reinterpret_cast<const char*>(value), n);
      return c->noedit_text != nullptr ? kOk : kErrMemoryNoedit;
    case kSchemaAttrSerial:
      if (n < 1) return kOk;
      // The first byte is the kind and the rest is the column name with its padding cut. An empty
      // item was left out above because it has no kind byte to read.
      c->serial_kind = static_cast<char>(value[0]);
      heap_free(c->serial_column);
      c->serial_column = trimmed_copy(value + 1, n - 1);
      return c->serial_column != nullptr ? kOk : kErrMemorySerial;
    case kSchemaAttrIprefix:
      heap_free(c->iprefix_text);
      c->iprefix_text = text_copy_n(reinterpret_cast<const char*>(value), n);
      return c->iprefix_text != nullptr ? kOk : kErrMemoryIprefix;
    default:
      // A tag that is neither handled nor listed as ignorable stops the decoding, so an unknown
      // attribute is not dropped without notice.
      return ignored_table_tag(tag) ? kOk : kErrInfoType;
  }
}

// Checks a column entry's items before the storage reader takes it: each lies
// inside the entry, its tag is known, and a default's kind is 1 to 5.
int check_column_items(const uint8_t* record, const uint8_t* end) {
  // Walks the items up to the end of the entry. schema_next_item returns null for an item that
  // does not fit, and the tag is read only after that test.
  for (const uint8_t* item = record + kSchemaRecordData; item < end;) {
    const uint8_t* next = schema_next_item(item, end);
    if (next == nullptr) return kErrSchemaRead;
    const uint8_t tag = item[kSchemaItemSubtype];
    if (!known_column_tag(tag)) return kErrInfoType;
    if (tag == kSchemaDefault && (item[kSchemaDefaultKind] < 1 || item[kSchemaDefaultKind] > 5)) return kErrDefaultType;
    item = next;
  }
  return kOk;
}

// A picture of digits '#' with decimals of them behind a '.', and a leading
// '-' when signed, for a column whose stored schema gives only its precision
// and scale.
void build_picture(DictRecord* d) {
  const int digits = static_cast<int>(d->dr_digits & 0xFF);
  int decimals = static_cast<int>(d->dr_decimals & 0xFF);
  // More decimals than digits would make the count before the point negative. After the cap, 3
  // digits with 5 decimals give ".###".
  if (decimals > digits) decimals = digits;
  char picture[kDictPictureWidth];
  // The picture is a blank-padded field without a terminator. A signed column with 8 digits and 2
  // decimals becomes "-######.##"; each write checks the width, so a long precision is cut at the
  // field's end.
  std::memset(picture, ' ', sizeof picture);
  int at = 0;
  if (d->dr_signed && at < kDictPictureWidth) picture[at++] = '-';
  for (int i = 0; i < digits - decimals && at < kDictPictureWidth; ++i) picture[at++] = '#';
  if (decimals > 0 && at < kDictPictureWidth) picture[at++] = '.';
  for (int i = 0; i < decimals && at < kDictPictureWidth; ++i) picture[at++] = '#';
  std::memcpy(d->dr_picture, picture, sizeof picture);
}

// A stored schema keeps a column's RANGE limits as two big-endian doubles,
// each 10000 times its limit (tag 9); a dictionary record holds the limits
// themselves as packed decimals, which the schema text writer reads.
void range_from_stored(DictRecord* d) {
  // Half 0 is the low limit and half 1 the high one, converted in place. A limit of 12.5 is stored
  // as 125000.0: the bytes are swapped, the value is divided by 10000 and real_to_bcd turns the
  // result into packed form. Running this twice on a record would destroy its limits.
  for (int half = 0; half < 2; ++half) {
    uint8_t* limit = d->dr_extra16 + half * kDdLimitSize;
    uint8_t bytes[kDdLimitSize];
    std::memcpy(bytes, limit, sizeof bytes);
    swap8(bytes);
    double value = 0;
    std::memcpy(&value, bytes, sizeof value);
    value /= 10000.0;
    std::memcpy(limit, &value, sizeof value);
    real_to_bcd(limit);
  }
}

// The type-7 header's 2-byte field at offset, 0 when the header is too short.
uint32_t header_u16(const VdbTable* t, uint32_t offset) {
  // A result of 0 also means "no such column" to dict_schema_decode, so an old-format table or a
  // short header simply yields no stamp and no exclusion columns.
  if (t == nullptr || t->format != kVdbFormat7 || t->header == nullptr || offset + 2 > t->header_full_size) return 0;
  return get_be(t->header + offset, 2);
}

// Names the column at position (and, when length is not 0, of that length)
// into a 20-character field; "ROWID" beyond the record.
void key_column_name(DictRecord* list, uint32_t position, uint32_t length, uint32_t reclen, uint8_t* field) {
  // The field starts blank and stays so when no column matches. The name is written without a
  // terminator because it sits in a row of fixed-width names.
  std::memset(field, ' ', kDictNameWidth);
  // Positions count from 1, so a key part that starts after the last byte of the record is not a
  // column.
  if (position > reclen) {
    std::memcpy(field, "ROWID", 5);
    return;
  }
  for (DictRecord* d = list; d != nullptr; d = d->dr_next) {
    if (is_dollar(d) || dict_position(d) != position) continue;
    // Several columns can share a position, and the length tells them apart when the caller has
    // one. With length 0 the first column in list order wins.
    if (length != 0 && dict_length(d) != length) continue;
    std::memcpy(field, d->dr_name, std::strlen(d->dr_name));
    return;
  }
}

// Copies an attribute text into an empty slot. A blank text still fills the slot with an empty
// string, so a second record of that kind is refused even after a blank one. Both failures return
// the value of dict_message, which is not kOk.
int set_text_once(char** slot, const DictRecord* d, int twice, int memory, const DictContext* c) {
  if (*slot != nullptr) return dict_message(twice, c->table_path);
  *slot = trimmed_copy(d->dr_field_raw + kDdAttributeText, kDdAttributeWidth);
  if (*slot == nullptr) return dict_message(memory);
  return kOk;
}

// Sorts one "$" record into the context by the letters of its name. What it allocates belongs to
// the context, and a second record for a slot already filled is reported, not merged.
int apply_dollar(DictContext* c, const DictRecord* d) {
  const char* name = d->dr_name;
  if (std::strncmp(name, "$L", 2) == 0) return kOk;
  // The attributes live in the raw copy that dict_record_from_raw keeps for "$" records; a record
  // without that copy has nothing to read.
  if (d->dr_field_raw == nullptr) return dict_message(kErrBadDollar, name);
  const uint8_t* raw = d->dr_field_raw;
  if (name[1] == 'K') {
    int number = -1;
    // The index number stands in the fifth and sixth characters: "$KEY3" gives 3 and "$KEY12"
    // gives 12. Without a digit there, number stays -1 and the range test refuses the record, as
    // it does a 0.
    if (name[4] >= '0' && name[4] <= '9') {
      number = name[4] - '0';
      if (name[5] >= '0' && name[5] <= '9') number = number * 10 + (name[5] - '0');
    }
    if (number < 1 || number > kDictIndexSlots) return dict_message(kErrBadDollar, name);
    if (c->indexes[number - 1] != nullptr) return dict_message(kErrKeyTwice, number, c->table_path);
    auto* def = static_cast<uint8_t*>(heap_alloc(kDictIndexDefSize));
    if (def == nullptr) return dict_message(kErrMemoryKey);
    // Blank fill marks the key columns that are not used.
    std::memset(def, ' ', kDictIndexDefSize);
    def[kDictIndexKind] = raw[kDdKeyKind];
    // The raw record holds the key column names in two separate areas of kDdKeyColumnsPerArea
    // names; the definition holds them in one run. Name kDdKeyColumnsPerArea is therefore the
    // first of the second area.
    for (size_t i = 0; i < 2 * kDdKeyColumnsPerArea; ++i) {
      const size_t from = i < kDdKeyColumnsPerArea ? kDdKeyColumns1 + i * kDdNameWidth
                                                   : kDdKeyColumns2 + (i - kDdKeyColumnsPerArea) * kDdNameWidth;
      std::memcpy(def + kDictIndexColumns + i * kDictNameWidth, raw + from, kDdNameWidth);
    }
    c->indexes[number - 1] = def;
    return kOk;
  }
  // Two attributes begin with "$N", so three characters are compared here, while one letter after
  // the '$' decides for the others.
  if (std::strncmp(name, "$NA", 3) == 0) return set_text_once(&c->name_text, d, kErrNameTwice, kErrMemoryName, c);
  if (std::strncmp(name, "$NO", 3) == 0)
    return set_text_once(&c->noedit_text, d, kErrNoeditTwice, kErrMemoryNoedit, c);
  if (name[1] == 'I') return set_text_once(&c->iprefix_text, d, kErrIprefixTwice, kErrMemoryIprefix, c);
  if (name[1] == 'S') {
    // A first $SERIAL whose kind byte is 0 counts too: its column copy is held.
    if (c->serial_kind != 0 || c->serial_column != nullptr) return dict_message(kErrSerialTwice, c->table_path);
    // The column name is taken from the alias field and the kind from the type byte. The kind is
    // stored only after the copy has succeeded, so running out of memory leaves the context
    // without a serial entry.
    c->serial_column = trimmed_copy(raw + kDdAlias, kDdNameWidth);
    if (c->serial_column == nullptr) return dict_message(kErrMemorySerial);
    c->serial_kind = static_cast<char>(raw[kDdType]);
    return kOk;
  }
  return dict_message(kErrBadDollar, name);
}

// The first character of the finished text is its severity and is not printed: "Fbad key" prints
// "FATAL : bad key" and returns -1, while any other first character gives a warning and 2. Text
// beyond 255 characters is cut.
int vmessage(const char* format, va_list args) {
  char text[256];
  std::vsnprintf(text, sizeof text, format, args);
  const bool fatal = text[0] == 'F';
  std::fprintf(stderr, fatal ? "FATAL : %s\n" : "WARNING : %s\n", text[0] != '\0' ? text + 1 : text);
  std::fflush(stderr);
  return fatal ? -1 : 2;
}

}  // namespace

// ---- Context and records --------------------------------------------------------

int dict_init(DictContext* context, const char* path) {
  *context = DictContext{};
  // The context was just overwritten without freeing anything, so it must not own texts when
  // dict_init is called; use dict_context_free on a used one first.
  context->group_name = static_cast<char*>(heap_alloc(kDictGroupNameSize));
  if (context->group_name == nullptr) return kErrMemoryGroup;
  std::memset(context->group_name, 0, kDictGroupNameSize);
  // A null path is allowed and leaves table_path null.
  if (path != nullptr) {
    context->table_path = text_copy_n(path, std::strlen(path));
    if (context->table_path == nullptr) {
      dict_context_free(context);
      return kErrMemoryPath;
    }
  }
  return kOk;
}

// Frees what the context owns but not the context itself, which is left empty. A second call
// therefore finds nothing to free, and dict_init can be called on it again.
void dict_context_free(DictContext* c) {
  if (c == nullptr) return;
  heap_free(c->group_name);
  heap_free(c->name_text);
  heap_free(c->noedit_text);
  heap_free(c->serial_column);
  for (uint8_t* def : c->indexes) heap_free(def);
  for (uint8_t* def : c->word_indexes) heap_free(def);
  heap_free(c->table_path);
  for (char* text : c->name_list) heap_free(text);
  heap_free(c->datestamp_column);
  heap_free(c->userstamp_column);
  heap_free(c->iprefix_text);
  heap_free(c->exclude_column);
  *c = DictContext{};
}

// dr_release is set after the clear, which would otherwise wipe it; it records which function
// frees the texts that the record owns.
DictRecord* dict_record_new() {
  auto* d = static_cast<DictRecord*>(heap_alloc(sizeof(DictRecord)));
  if (d == nullptr) return nullptr;
  dict_record_clear(d);
  d->dr_release = heap_free;
  return d;
}

// Sets up a record in storage the caller provides, with defaults for a column still to be defined:
// position unknown, signed, and the stored size of an empty column. It does not set dr_release,
// unlike dict_record_new.
void dict_record_init(DictRecord* d) {
  dict_record_clear(d);
  put_be(d->dr_position, kDictPositionUnknown, 3);
  d->dr_signed = 1;
  d->dr_schema_size = kDictEmptyColumnSize;
}

void dict_field_init(uint8_t* field, size_t size) {
  // The numeric fields of a field record and what a new record holds in
  // them; every other byte is a blank.
  struct Number {
    size_t offset;
    size_t width;
    uint32_t value;
  };
  // The range limits are 8 bytes wide but put_be takes a 32-bit value, so each limit is cleared as
  // two halves of 4 bytes.
  static constexpr Number kNumbers[] = {
      {kDdPosition, 3, kDictPositionUnknown},
      {kDdLength, 3, 0},
      {kDdPreval, 2, 0},
      {kDdPostval, 2, 0},
      {kDdRangeLow, 4, 0},
      {kDdRangeLow + 4, 4, 0},
      {kDdRangeHigh, 4, 0},
      {kDdRangeHigh + 4, 4, 0},
      {kDdSequence, 2, 0},
      {kDdOverlapOffset, 2, 0},
  };
  // A buffer shorter than a full record is allowed: a numeric field that does not fit entirely is
  // left as blanks, and bytes beyond kDdRecordSize are not touched.
  std::memset(field, ' ', std::min(size, kDdRecordSize));
  for (const Number& n : kNumbers)
    if (n.offset + n.width <= size) put_be(field + n.offset, n.value, static_cast<int>(n.width));
}

void dict_free(DictRecord* list) {
  while (list != nullptr) {
    // The link is read before the record is freed, since it is gone afterwards. A null list is
    // accepted.
    DictRecord* next = list->dr_next;
    dict_record_free_texts(list);
    heap_free(list);
    list = next;
  }
}

DictRecord* dict_find(DictRecord* list, const char* name) {
  // name may be a blank-padded field without a terminator, so its length is looked for within
  // kDictNameWidth only and trailing blanks are not compared.
  const size_t n = trimmed(name, strnlen(name, kDictNameWidth));
  for (DictRecord* d = list; d != nullptr; d = d->dr_next)
    if (std::strncmp(d->dr_name, name, n) == 0) return d;
  return nullptr;
}

// Position, length and overlap offset are kept as big-endian bytes, as in a dictionary record, and
// are decoded at each use. Three bytes reach 16777215.
uint32_t dict_position(const DictRecord* d) { return get_be(d->dr_position, 3); }
uint32_t dict_length(const DictRecord* d) { return get_be(d->dr_length, 3); }
// The offset follows directly after the kDictNameWidth bytes of the overlapped column's name.
uint32_t dict_overlap_offset(const DictRecord* d) { return get_be(d->dr_extra22 + kDictNameWidth, 2); }

// Blanks and NULs both count as empty, so a cleared field and a padded one look alike. The scan
// runs over the full length and does not stop at a NUL; length 0 gives 1.
int dict_is_blank(const char* text, int length) {
  for (int i = 0; i < length; ++i)
    if (text[i] != ' ' && text[i] != '\0') return 0;
  return 1;
}

// Fills a record from the bytes of one dictionary record, returning 1, or 0 when out of memory.
// raw must hold kDdRecordSize bytes, which read_in_key_order ensures by padding its buffers.
int dict_record_from_raw(const uint8_t* raw, DictRecord* d) {
  set_name(d, raw + kDdName, kDdNameWidth);
  d->dr_type = static_cast<char>(raw[kDdType]);
  if (is_dollar(d)) {
    // A "$" record uses the same bytes for other purposes, so it is kept whole for apply_dollar
    // and its column fields are not filled.
    d->dr_field_raw = static_cast<uint8_t*>(heap_alloc(kDdRecordSize));
    if (d->dr_field_raw == nullptr) return 0;
    std::memcpy(d->dr_field_raw, raw, kDdRecordSize);
    d->dr_release = heap_free;
    return kOk;
  }
  std::memcpy(d->dr_position, raw + kDdPosition, 3);
  std::memcpy(d->dr_length, raw + kDdLength, 3);
  put_field(d->dr_picture, kDictPictureWidth, raw + kDdPicture, kDdPictureWidth);
  put_field(d->dr_display, kDictDisplayWidth, raw + kDdDisplay, kDdDisplayWidth);
  d->dr_preval = static_cast<uint16_t>(get_be(raw + kDdPreval, 2));
  d->dr_postval = static_cast<uint16_t>(get_be(raw + kDdPostval, 2));
  d->dr_validate_kind = static_cast<char>(raw[kDdValidateKind]);
  put_field(d->dr_validate_list, kDictValidateWidth, raw + kDdValidateText, kDdValidateWidth);
  // One copy takes both limits, which lie side by side. They are packed decimals already, so
  // unlike the limits of a stored schema they do not go through range_from_stored.
  std::memcpy(d->dr_extra16, raw + kDdRangeLow, 2 * kDdLimitSize);
  d->dr_extra16_set = 'Y';
  d->dr_sequence = static_cast<uint16_t>(get_be(raw + kDdSequence, 2));
  std::memcpy(d->dr_priority, raw + kDdPriority, kDictPriorityWidth);
  put_field(d->dr_alias, kDictAliasWidth, raw + kDdAlias, kDdNameWidth);
  std::memcpy(d->dr_title, raw + kDdDescription, kDdDescriptionWidth);
  d->dr_title[kDictTitleWidth] = '\0';
  put_field(d->dr_special, kDictSpecialWidth, raw + kDdSpecial, kDdSpecialWidth);
  d->dr_totalled = static_cast<char>(raw[kDdTotalled]);
  std::memcpy(d->dr_occurs, raw + kDdOccurs, kDictOccursWidth);
  put_field(reinterpret_cast<char*>(d->dr_extra22), kDictNameWidth, raw + kDdOverlaps, kDdNameWidth);
  std::memcpy(d->dr_extra22 + kDictNameWidth, raw + kDdOverlapOffset, 2);
  d->dr_numeric_form = static_cast<char>(raw[kDdNumericKind]);
  return kOk;
}

// ---- Dictionary files -------------------------------------------------------------

int dict_load(const char* path, DictRecord** list_out, int force, void* db) {
  *list_out = nullptr;
  VdbTable* t = nullptr;
  int r = open_for_reading(path, db, &t);
  if (r != kOk) return r;
  DictRecord* list = nullptr;
  r = load_records(t, force, &list);
  // The table is closed before the result is looked at, so both outcomes release it; the records
  // are copies and do not need it any more.
  close_table(t);
  if (r != kOk) {
    dict_free(list);
    return r;
  }
  // The "$" records must leave first: order_pass compares direct neighbours only, and a "$" record
  // between two columns at one position would keep them from being put in order.
  dollar_records_first(&list);
  order_pass(&list);
  *list_out = list;
  return kOk;
}

// Stops at the first record that is refused. What the earlier ones put into the context stays
// there for dict_context_free.
int dict_process_indices(DictContext* context, DictRecord* list) {
  for (DictRecord* d = list; d != nullptr; d = d->dr_next) {
    if (!is_dollar(d)) continue;
    int r = apply_dollar(context, d);
    if (r != kOk) return r;
  }
  return kOk;
}

// ---- Stored schemas ------------------------------------------------------------------

int dict_schema_decode(VdbTable* table, const uint8_t* text, uint32_t size, DictRecord** list_out,
                       DictContext* context) {
  // These are positions of columns, not names; the names become known only when the column at that
  // position is decoded below.
  uint32_t datestamp = header_u16(table, kV7ModTimeColumn);
  uint32_t userstamp = header_u16(table, kV7ListColumn);
  uint32_t exclude = header_u16(table, kV7ExclusionColumn);
  // New records go behind those already in the list. On failure the ones decoded so far remain in
  // the list, which the caller frees.
  DictRecord** tail = list_out;
  while (*tail != nullptr) tail = &(*tail)->dr_next;
  const uint8_t* end = text + size;
  for (const uint8_t* record = text; record < end;) {
    // Each record must end inside the text before anything in it is read. The step to next also
    // depends on it, since next is the only thing that moves the walk forward.
    const uint8_t* next = schema_next_record(record, end);
    if (next == nullptr) return kErrSchemaRead;
    const uint8_t type = record[kSchemaRecordType];
    if (type == kSchemaAttributeRecord) {
      // The first item of an attribute record is the one applied, and a record without items is
      // passed over.
      const uint8_t* item = record + kSchemaRecordData;
      if (item < next) {
        if (schema_next_item(item, next) == nullptr) return kErrSchemaRead;
        int r = apply_table_item(item, context);
        if (r != kOk) return r;
      }
    } else if (type == kSchemaColumnRecord) {
      // The check runs before a record is made, so a bad entry adds nothing to the list and
      // schema_parse_record sees only items with known tags.
      int r = check_column_items(record, next);
      if (r != kOk) return r;
      DictRecord* d = dict_record_new();
      if (d == nullptr) return kErrMemoryFirst;
      *tail = d;
      // The new record is in the list before it is parsed, so when parsing fails it is freed with
      // the rest.
      tail = &d->dr_next;
      uint32_t used = 0;
      StatusCode s = schema_parse_record(d, record, static_cast<size_t>(end - record), kSchemaAllTitles,
                                         &kHeapAllocator, &used);
      if (s == kSchemaStatusNoMemory) return kErrMemoryFirst;
      if (s != kStatusOk) return kErrSchemaRead;
      // The limits just read are still stored doubles and must be converted once, here, before
      // anything reads them as packed decimals.
      if (d->dr_extra16_set == 'Y') range_from_stored(d);
      // Only the numeric types take their picture from precision and scale;
      // the precision an integer or TIME column also stores is no picture.
      const bool numeric = d->dr_type == 'P' || d->dr_type == 'K' || d->dr_type == 'N';
      if (numeric && d->dr_digits > 0 && dict_is_blank(d->dr_picture, kDictPictureWidth)) build_picture(d);
      const uint32_t position = dict_position(d);
      // Pairs a column position from the header with the context slot that takes the column's
      // name, so the three cases share one loop.
      struct Stamp {
        uint32_t* position;
        char** column;
      } stamps[] = {{&datestamp, &context->datestamp_column},
                    {&userstamp, &context->userstamp_column},
                    {&exclude, &context->exclude_column}};
      for (Stamp& stamp : stamps) {
        // The first column decoded at the position takes the name. Setting the position to 0 keeps
        // a later column that overlaps it from replacing that name.
        if (*stamp.position == 0 || *stamp.position != position) continue;
        *stamp.position = 0;  // taken once
        heap_free(*stamp.column);
        *stamp.column = text_copy_n(d->dr_name, std::strlen(d->dr_name));
        if (*stamp.column == nullptr) return kErrMemoryFirst;
        if (stamp.column == &context->exclude_column) {
          // The exclusion position can be non-zero only when header_u16 found a type-7 table with
          // a header, so table->header may be read here. The count is cut to what exclude_bytes
          // holds.
          const uint32_t count = std::min<uint32_t>(table->header[kV7ExclusionCount], kDictExcludeMax);
          context->exclude_count = static_cast<int32_t>(count);
          std::memcpy(context->exclude_bytes, table->header + kV7ExclusionValues, count);
        }
      }
    } else {
      return kErrRecordType;
    }
    record = next;
  }
  return kOk;
}

// Builds the index and word index definitions from a type-7 header. list must already hold the
// columns, because key parts are stored as positions and are turned into names by looking them up.
int dict_index_defs_v7(VdbTable* t, DictRecord* list, DictContext* c) {
  const uint8_t* h = t->header;
  // One test up to the end of the word index entries; the loops below do no length checks of their
  // own.
  if (h == nullptr || t->header_full_size < kV7WordEntries + kV7MaxWordIndexes * kV7WordEntrySize) return kErrOpen;
  const uint32_t reclen = get_be(h + kV7RecordLength, 2);
  c->index_count = h[kV7IndexCount];
  int made = 0;
  for (uint32_t i = 0; i < kV7MaxIndexes; ++i) {
    const uint8_t* desc = h + kV7IndexDescs + i * kV7IndexDescSize;
    // Empty slots may lie between used ones, and slot numbers are kept. With a count of 2 and
    // slots 1 and 3 in use, slot 2 is passed over because made is 1, and slot 4 ends the loop.
    if (desc[kV7DescKeyLength] == 0) {
      if (made >= c->index_count) break;
      continue;
    }
    auto* def = static_cast<uint8_t*>(heap_alloc(kDictIndexDefSize));
    if (def == nullptr) return kErrMemoryKey;
    std::memset(def, ' ', kDictIndexDefSize);
    def[kDictIndexKind] = 'U';
    // The part count is a byte from the file and is capped so that the loop stays inside the
    // descriptor's parts.
    const uint32_t parts = std::min<uint32_t>(desc[kV7DescKeyPartCount], kV7KeyPartsMax);
    for (uint32_t p = 0; p < parts; ++p) {
      const uint8_t* part = desc + kV7DescKeyParts + p * kV7KeyPartSize;
      key_column_name(list, get_be(part, 2), 0, reclen, def + kDictIndexColumns + p * kDictNameWidth);
    }
    // The definition is complete before it replaces an earlier one, so running out of memory
    // leaves the old one in place.
    heap_free(c->indexes[i]);
    c->indexes[i] = def;
    ++made;
  }
  c->word_index_count = h[kV7WordIndexCount];
  for (uint32_t i = 0; i < kV7MaxWordIndexes; ++i) {
    const uint8_t* entry = h + kV7WordEntries + i * kV7WordEntrySize;
    // A low value in this byte marks an entry that is not in use; its slot in word_indexes is left
    // as it was.
    if (entry[kV7WordWidthFlags] <= kV7WordInUseAbove) continue;
    auto* def = static_cast<uint8_t*>(heap_alloc(kDictWordDefSize));
    if (def == nullptr) return kErrMemoryKey;
    std::memset(def, ' ', kDictWordDefSize);
    def[kDictWordOrder] = entry[kV7WordSortIndex];
    def[kDictWordMin] = entry[kV7WordWidthFlags + 1];
    // The division drops the low three bits, which are not part of the width: a byte of 243 gives
    // 30.
    def[kDictWordMax] = static_cast<uint8_t>(entry[kV7WordWidthFlags] / 8);
    def[kDictWordDbcsStart] = 0;
    def[kDictWordDbcsEnd] = 0;
    std::memcpy(def + kDictWordNonAlpha, entry + 36, kDictWordNonAlphaWidth);
    const uint32_t parts = std::min<uint32_t>(entry[kV7WordColumnCount], kV7WordColumnsMax);
    for (uint32_t p = 0; p < parts; ++p) {
      const uint8_t* part = entry + kV7WordColumns + p * kV7WordColumnSize;
      key_column_name(list, get_be(part, 2), 0, reclen, def + kDictWordColumns + p * kDictNameWidth);
    }
    heap_free(c->word_indexes[i]);
    c->word_indexes[i] = def;
  }
  return kOk;
}

// The old-format counterpart of dict_index_defs_v7, reading the header fields already unpacked
// into old_fields. It also needs the decoded column list for the names.
int dict_index_defs_old(VdbTable* t, DictRecord* list, DictContext* c) {
  const VdbOldHeader& h = t->old_fields;
  const VdbOldGeometry* geo = vdb_old_geometry(h.version);
  if (geo == nullptr) return kErrOpen;
  c->index_count = h.index_count;
  // The format version decides how many indexes the header can describe, and the context has its
  // own limit; the loop keeps to the smaller one. An unused index leaves its slot alone, so the
  // others keep their numbers.
  for (uint32_t i = 0; i < geo->max_indexes && i < static_cast<uint32_t>(kDictIndexSlots); ++i) {
    const VdbOldIndexDesc& desc = h.indexes[i];
    if (desc.key_length == 0) continue;
    auto* def = static_cast<uint8_t*>(heap_alloc(kDictIndexDefSize));
    if (def == nullptr) return kErrMemoryKey;
    std::memset(def, ' ', kDictIndexDefSize);
    // The letters do not carry over: 'N' in the descriptor becomes 'U' in the definition, and any
    // other kind becomes 'N'.
    def[kDictIndexKind] = desc.kind == 'N' ? 'U' : 'N';
    for (uint32_t p = 0; p < geo->max_key_parts && p < static_cast<uint32_t>(kDictIndexColumnsWritten); ++p) {
      if (desc.parts[p].length == 0) break;
      // An old-format key part has a length, which picks the right column when several start at
      // the same position.
      key_column_name(list, desc.parts[p].position, desc.parts[p].length, h.record_length,
                      def + kDictIndexColumns + p * kDictNameWidth);
    }
    heap_free(c->indexes[i]);
    c->indexes[i] = def;
  }
  return kOk;
}

int dict_load_from_type7(VdbTable* table, const char* /*path*/, DictRecord** list_out, DictContext* context) {
  if (table->header == nullptr) return kErrOpen;
  // The format is stored as a digit character, so '7' becomes 7.
  context->type = table->header[kV7Format] - '0';
  uint8_t* text = nullptr;
  uint32_t length = 0;
  int r = schema_text_read(table, &text, &length, 0);
  if (r != kOk) return r;
  r = dict_schema_decode(table, text, length, list_out, context);
  // The text is freed whether or not the decoding succeeded; the column records and context texts
  // made here are heap copies.
  heap_free(text);
  if (r != kOk) return r;
  // This comes last because it looks up the names of the columns that were just decoded.
  return dict_index_defs_v7(table, *list_out, context);
}

int dict_load_from_table(const char* path, DictRecord** list_out, DictContext* context) {
  *list_out = nullptr;
  VdbTable* t = nullptr;
  int r = open_for_reading(path, nullptr, &t);
  if (r != kOk) return r;
  if (t->ops->vdb_op_schema_check(t) != kStatusOk) {
    close_table(t);
    return kErrOpen;
  }
  DictRecord* list = nullptr;
  if (t->format == kVdbFormat7) {
    r = dict_load_from_type7(t, path, &list, context);
  } else {
    // The text names the format, so that it makes a table of the same format again.
    context->type = t->old_fields.version - '0';
    uint8_t* text = nullptr;
    uint32_t length = 0;
    StatusCode s = vdb_old_schema_read(t, &text, &length, 0);
    // The storage status is turned into this reader's own numbers: out of memory, no readable
    // schema text, and anything else as a failed seek.
    if (s == kSchemaStatusNoMemory) {
      r = kErrSchemaMemory;
    } else if (s == kSchemaStatusUnreadable) {
      r = kErrNoSchemaText;
    } else if (s != kStatusOk) {
      r = kErrSchemaSeek;
    } else {
      // The decoder is the one type-7 tables use. For an old-format table header_u16 returns 0, so
      // no stamp or exclusion column is looked for.
      r = dict_schema_decode(t, text, length, &list, context);
      heap_free(text);
      if (r == kOk) r = dict_index_defs_old(t, list, context);
    }
  }
  close_table(t);
  if (r != kOk) {
    // Only the list is freed here. The context keeps what was already stored in it, and its owner
    // releases that with dict_context_free.
    dict_free(list);
    return r;
  }
  // Runs after the index definitions, so their column names were looked up in the order of the
  // stored schema.
  order_pass(&list);
  *list_out = list;
  return kOk;
}

// ---- Messages and numbers --------------------------------------------------------

int dict_message(int number, ...) {
  // Returns -1 for a fatal message and 2 for a warning, neither of which is kOk, so callers can
  // return the result directly as their failure. The arguments must match the format that
  // error_message gives for the number.
  va_list args;
  va_start(args, number);
  int r = vmessage(error_message(number), args);
  va_end(args);
  return r;
}

// As dict_message, with the caller's own format, whose first character is the severity and is not
// printed.
int dict_message_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  int r = vmessage(format, args);
  va_end(args);
  return r;
}

// The units of the exponent are the low half of byte 0 and its tens the high half of byte 1; bit
// 0x80 of byte 0 is the exponent's sign. The bytes 02 01 23 45 and four zeros have exponent 2 and
// digits 12345.
double dict_bcd_to_real(const uint8_t* limit) {
  int exponent = (limit[0] & 0x0F) + 10 * (limit[1] >> 4);
  if (limit[0] & 0x80) exponent = -exponent;
  auto digit_pair = [](uint8_t b) { return 10 * (b >> 4) + (b & 0x0F); };
  // The first five digits: d1 in byte 1, d2..d5 in bytes 2 and 3.
  double value = (limit[1] & 0x0F) * 10000.0 + digit_pair(limit[2]) * 100.0 + digit_pair(limit[3]);
  auto scale = [](double v, int power) {
    for (; power > 0; --power) v *= 10.0;
    for (; power < 0; ++power) v *= 0.1;
    return v;
  };
  // The five digits were read as a whole number, with the first digit worth 10000, hence the 4:
  // 12345 with exponent 2 is scaled by 10 to the power -2, giving 123.45.
  value = scale(value, exponent - 4);
  // Each further byte adds two digits, two places lower than the one before. With exponent 2, a
  // byte 4 of 67 is scaled by 10 to the power -4 and adds 0.0067.
  for (int i = 4; i < 8; ++i)
    if (limit[i] != 0) value += scale(digit_pair(limit[i]), exponent - 6 - 2 * (i - 4));
  // Bit 0x10 of byte 0 is the sign of the value, applied last so that the digits are summed as
  // positive amounts.
  if (limit[0] & 0x10) value = -value;
  return value;
}

void dict_picture_digits(const DictRecord* d, int32_t* digits, int32_t* decimals) {
  *digits = 0;
  *decimals = 0;
  // Only '#' counts as a digit, and it counts as a decimal too once a '.' has been met: "-###.##"
  // gives 5 digits and 2 decimals, the counts from which build_picture makes that picture.
  bool after_point = false;
  for (int i = 0; i < kDictPictureWidth; ++i) {
    const char ch = d->dr_picture[i];
    // Blanks and signs are stepped over wherever they stand, so leading padding does not end the
    // count.
    if (ch == ' ' || ch == '+' || ch == '-') continue;
    if (ch == '#') {
      ++*digits;
      if (after_point) ++*decimals;
    } else if (ch == '.') {
      after_point = true;
    } else {
      // Any other character ends the count, and what was counted up to there is the result.
      break;
    }
  }
}

}  // namespace vorn
