// Stored schema records: writers, builders and the record reader.
//
// Writing goes through a SchemaOut that knows its end, so a definition whose
// records outgrow the reserved schema size fails instead of running past the
// buffer. Reading walks records and sub-records only through
// schema_next_record / schema_next_item, which refuse any length reaching past
// the bytes given.
#include "storage/schema/vdb_schema.h"

#include <cstring>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "storage/core/vdb_table.h"
#include "storage/schema/vdb_chars.h"
#include "storage/schema/vdb_column.h"
#include "storage/schema/vdb_default.h"
#include "storage/t7/vdb7_layout.h"

namespace vorn {

namespace {

// Blank in a writer's condition: the blank character only. An empty
// fixed-width member is all blanks (dict_record_clear); a NUL is a character
// like any other and its sub-record is written.
bool is_blank(char c) { return c == ' '; }

// Length of text up to its NUL within n characters.
int bounded_length(const char* text, int n) {
  // The limit is tested before the character is read, so a text that fills all n characters
  // without a NUL is measured as n and nothing past it is touched.
  int len = 0;
  while (len < n && text[len] != '\0') ++len;
  return len;
}

// Length of the n characters of a fixed-width member without its trailing
// blanks, never below keep.
int trimmed_width(const char* text, int n, int keep) {
  while (n > keep && text[n - 1] == ' ') --n;
  // With keep 1, "AB" followed by blanks gives 2 and an all-blank member gives 1; with keep 0 the
  // all-blank member gives 0. Only trailing blanks go, so a blank between two characters stays.
  return n;
}

// A prebuilt title list is present when dr_title holds a list length (its
// first byte: neither blank nor the NUL of an empty title) and its first two
// bytes are not blank.
bool title_list_present(const DictRecord* d) {
  return d->dr_title[0] != '\0' && !is_blank(d->dr_title[0]) && !is_blank(d->dr_title[1]);
}

bool reserve(SchemaOut& out, size_t n) {
  if (out.failed) return false;
  if (static_cast<size_t>(out.end - out.pos) < n) {
    out.failed = true;
    return false;
  }
  return true;
}

// The title sub-record of a column or $NAME entry: the title array when there
// is one, else the prebuilt list in dr_title (length byte, counted strings).
void put_titles(SchemaOut& out, uint8_t subtype, const DictRecord* d) {
  // The array wins when both forms are filled. An entry with neither form writes no title
  // sub-record.
  if (d->dr_title_count > 0 && d->dr_titles != nullptr) {
    schema_put_strings(out, subtype, d->dr_titles, d->dr_title_count);
  } else if (title_list_present(d)) {
    int n = static_cast<uint8_t>(d->dr_title[0]);
    // The length byte takes the first place in dr_title, so at most 19 list bytes may follow it: a
    // length byte of 25 writes dr_title[1] to dr_title[19].
    if (n > kDictTitleWidth - 1) n = kDictTitleWidth - 1;  // the list lies inside the member
    schema_put_item(out, subtype, d->dr_title + 1, n);
  }
}

// Fills in the length that the record header was given as 0, once the sub-records are written and
// their size is known. The stored length leaves out the header itself: 40 bytes of sub-records
// store 40. A null record means that no record was begun.
void finish_record(SchemaOut& out, uint8_t* record) {
  if (record == nullptr || out.failed) return;
  put_be(record + kSchemaRecordLength, static_cast<uint32_t>(out.pos - record - kSchemaRecordData), 4);
}

// Copies n counted bytes into a new block with a closing NUL, since stored values carry none. The
// block belongs to the entry and goes back through the same allocator's release routine. Null
// means the allocation failed; an empty value still gets a block, holding "".
char* copy_text(const DictAllocator* allocator, const uint8_t* bytes, size_t n) {
  auto* text = static_cast<char*>(allocator->alloc(n + 1));
  if (text == nullptr) return nullptr;
  if (n > 0) std::memcpy(text, bytes, n);
  text[n] = '\0';
  return text;
}

// A longer value is cut at the member's width. A shorter one fills the leading bytes and leaves
// the rest as they were, unlike the padded copies used for text members.
void copy_cut(void* member, size_t width, const uint8_t* value, uint32_t n) {
  std::memcpy(member, value, n < width ? n : width);
}

// Reads at most width bytes from the front of the value, and fewer when the value is shorter: for
// width 2, the bytes 01 02 03 give 0x0102 and a lone 05 gives 5. An empty value is 0.
uint32_t read_number(const uint8_t* value, uint32_t n, int width) {
  if (n == 0) return 0;
  return get_be(value, static_cast<int>(n < static_cast<uint32_t>(width) ? n : width));
}

// Stores one column sub-record's value into its member.
StatusCode parse_column_item(DictRecord* d, uint8_t subtype, const uint8_t* value, uint32_t n, int language,
                             const DictAllocator* allocator) {
  // The value has been bounded by schema_next_item before it gets here, but its length may differ
  // from the member's, so each case handles short and long values itself. The order of sub-records
  // does not matter, and a repeated one overwrites what the earlier one stored.
  switch (subtype) {
    case kSchemaName:
      text_copy_n(d->dr_name, reinterpret_cast<const char*>(value), n < kDictNameWidth ? n : kDictNameWidth);
      d->dr_name[n < kDictNameWidth ? n : kDictNameWidth] = '\0';
      break;
    case kSchemaType:
      d->dr_type = n >= 1 ? static_cast<char>(value[0]) : '\0';
      // A single byte means no variant, which is how schema_build_column stores an entry whose
      // variant is kDictNoVariant.
      d->dr_type_variant = n >= 2 ? value[1] : kDictNoVariant;
      break;
    case kSchemaPosition:
      copy_cut(d->dr_position, 3, value, n);
      break;
    case kSchemaLength:
      copy_cut(d->dr_length, 3, value, n);
      break;
    case kSchemaPicture:
      text_copy_padded(d->dr_picture, kDictPictureWidth, value, static_cast<int>(n));
      break;
    case kSchemaDisplay:
      text_copy_padded(d->dr_display, kDictDisplayWidth, value, static_cast<int>(n));
      break;
    case kSchemaPreval:
      d->dr_preval = static_cast<uint16_t>(read_number(value, n, 2));
      break;
    case kSchemaPostval:
      d->dr_postval = static_cast<uint16_t>(read_number(value, n, 2));
      break;
    case kSchemaValidate:
      // The first byte is the kind and the rest is the list. The test also keeps n - 1 from
      // wrapping to a huge unsigned length when the value is empty.
      if (n >= 1) {
        d->dr_validate_kind = static_cast<char>(value[0]);
        text_copy_padded(d->dr_validate_list, kDictValidateWidth, value + 1, static_cast<int>(n - 1));
      }
      break;
    case kSchemaExtra16:
      copy_cut(d->dr_extra16, kDictExtra16Width, value, n);
      // This member has no blank state of its own that could tell absent from present, so the
      // separate flag records that the sub-record was there; the writer tests the same flag.
      d->dr_extra16_set = 'Y';
      break;
    case kSchemaSequence:
      d->dr_sequence = static_cast<uint16_t>(read_number(value, n, 2));
      break;
    case kSchemaPriority:
      copy_cut(d->dr_priority, kDictPriorityWidth, value, n);
      break;
    case kSchemaAlias:
      text_copy_padded(d->dr_alias, kDictAliasWidth, value, static_cast<int>(n));
      break;
    case kSchemaTitles:
      return dict_title_select(d, value, n, language, allocator);
    case kSchemaSpecial:
      text_copy_padded(d->dr_special, kDictSpecialWidth, value, static_cast<int>(n));
      break;
    case kSchemaTotalled:
      d->dr_totalled = n >= 1 ? static_cast<char>(value[0]) : '\0';
      break;
    case kSchemaOccurs:
      text_copy_padded(d->dr_occurs, kDictOccursWidth, value, static_cast<int>(n));
      break;
    case kSchemaExtra22:
      copy_cut(d->dr_extra22, kDictExtra22Width, value, n);
      break;
    case kSchemaNumericForm:
      d->dr_numeric_form = n >= 1 ? static_cast<char>(value[0]) : '\0';
      break;
    case kSchemaExtraNumber:
      // Up to four bytes are accepted here, although schema_build_column writes two.
      d->dr_extra_number = read_number(value, n, 4);
      break;
    case kSchemaDigits:
      // Each byte is optional, so a one-byte value sets the digits and leaves decimals and sign as
      // the entry had them.
      if (n >= 1) d->dr_digits = value[0];
      if (n >= 2) d->dr_decimals = value[1];
      if (n >= 3) d->dr_signed = value[2];
      break;
    default:
      break;  // stepped over
  }
  return kStatusOk;
}

// The default sub-record at item: the kind byte, then N bytes of text.
StatusCode parse_default(DictRecord* d, const uint8_t* item, const DictAllocator* allocator) {
  uint32_t kind = item[kSchemaDefaultKind];
  uint32_t n = get_be(item + kSchemaItemLength, 2);
  // kDictDefaultNone is refused as well: an entry without a default has no such sub-record, so a
  // stored 0 is as invalid as a 6.
  if (kind < kDictDefaultNull || kind > kDictDefaultHex) return kSchemaStatusError;
  d->dr_default_kind = kind;
  // Only kinds 3 to 5 carry text. Without an allocator the kind is still recorded and the text is
  // left out, so a caller can learn that a default exists without owning any heap block.
  if (kind >= kDictDefaultText && allocator != nullptr) {
    // A repeated default sub-record would otherwise leak the first text. The pointer is cleared
    // before the new allocation, so a failure leaves null and not a freed block.
    if (d->dr_default_text != nullptr) {
      d->dr_release(d->dr_default_text);
      d->dr_default_text = nullptr;
    }
    d->dr_default_text = copy_text(allocator, item + kSchemaDefaultValue, n);
    if (d->dr_default_text == nullptr) return kSchemaStatusNoMemory;
  }
  return kStatusOk;
}

// Turns an attribute record's sub-record into an entry whose dr_name is the "$" name and whose
// dr_title holds the value. The values are counted, not NUL-terminated, so the length always goes
// along with the text, cut to the 20 characters dr_title can hold.
StatusCode parse_attribute(DictRecord* d, const uint8_t* item, int language, const DictAllocator* allocator) {
  uint8_t subtype = item[kSchemaItemSubtype];
  uint32_t n = get_be(item + kSchemaItemLength, 2);
  const uint8_t* value = item + kSchemaItemValue;
  auto text = reinterpret_cast<const char*>(value);
  int cut = static_cast<int>(n < kDictTitleWidth ? n : kDictTitleWidth);
  switch (subtype) {
    case kSchemaAttrName:
      // The name is set first because dict_set_attribute_name also empties dr_title, which the
      // title selection may then fill.
      dict_set_attribute_name(d, "$NAME", "", 0);
      return dict_title_select(d, value, n, language, allocator);
    case kSchemaAttrEdit:
      dict_set_attribute_name(d, "$EDIT", text, cut);
      break;
    case kSchemaAttrSerial:
      // The value begins with the serial mode byte that schema_build_attribute puts before the
      // text, so that byte becomes the first character of dr_title.
      dict_set_attribute_name(d, "$SERIAL", text, cut);
      break;
    case kSchemaAttrIprefix:
      dict_set_attribute_name(d, "$IPREFIX", text, cut);
      break;
    case kSchemaAttrExclude:
      dict_set_attribute_name(d, "$XCLUDE", text, cut);
      break;
    case kSchemaAttrLogging: {
      // The first byte selects the entry name and the rest is the partner text. An empty value
      // must not reach n - 1, which would wrap; it leaves the entry unnamed, as does a first byte
      // other than 'M' or 'L'.
      int partner = n >= 1 ? static_cast<int>(n - 1 < kDictTitleWidth ? n - 1 : kDictTitleWidth) : 0;
      if (n >= 1 && value[0] == 'M') dict_set_attribute_name(d, "$LOGGING_TO", text + 1, partner);
      if (n >= 1 && value[0] == 'L') dict_set_attribute_name(d, "$LOGGING_FROM", text + 1, partner);
      break;
    }
    case kSchemaAttrAttribute:
      dict_set_attribute_name(d, "$ATTRIBUTE", text, cut);
      break;
    case kSchemaAttrTemp:
      dict_set_attribute_name(d, "$TEMP", text, cut);
      break;
    case kSchemaAttrUseVrcn:
      dict_set_attribute_name(d, "$USE_VRCN", text, cut);
      break;
    default:
      break;  // stepped over
  }
  return kStatusOk;
}

}  // namespace

// ---- Writers ---------------------------------------------------------------------------

void schema_put_record_header(SchemaOut& out, uint8_t type, uint32_t length) {
  // Callers in this file pass length 0 and rely on finish_record to store the real one.
  if (!reserve(out, kSchemaRecordData)) return;
  out.pos[kSchemaRecordType] = type;
  put_be(out.pos + kSchemaRecordLength, length, 4);
  out.pos += kSchemaRecordData;
}

uint8_t* schema_put_item_header(SchemaOut& out, uint8_t subtype, uint32_t n) {
  if (n > kSchemaItemMax) {
    out.failed = true;
    return nullptr;
  }
  if (!reserve(out, kSchemaItemValue + static_cast<size_t>(n))) return nullptr;
  out.pos[kSchemaItemSubtype] = subtype;
  put_be(out.pos + kSchemaItemLength, n, 2);
  out.pos += kSchemaItemValue;
  return out.pos;
}

void schema_put_item(SchemaOut& out, uint8_t subtype, const void* bytes, int n) {
  // A negative n asks for the length of a NUL-terminated text. Fixed-width members have no NUL and
  // must be passed with their width.
  if (n < 0) n = static_cast<int>(std::strlen(static_cast<const char*>(bytes)));
  uint8_t* value = schema_put_item_header(out, subtype, static_cast<uint32_t>(n));
  if (value == nullptr) return;
  if (n > 0) std::memcpy(value, bytes, static_cast<size_t>(n));
  out.pos += n;
}

void schema_put_text(SchemaOut& out, uint8_t subtype, const char* text, int n) {
  // Only a blank first character suppresses the sub-record. An empty C string begins with a NUL,
  // which is not blank, and is written.
  if (text == nullptr || is_blank(text[0])) return;
  schema_put_item(out, subtype, text, n);
}

void schema_put_trimmed(SchemaOut& out, uint8_t subtype, const char* text, int n) {
  if (text == nullptr || n <= 0 || is_blank(text[0])) return;
  // The first character is known not to be blank, so keeping at least one never stores a padding
  // blank.
  schema_put_item(out, subtype, text, trimmed_width(text, n, 1));
}

void schema_put_number(SchemaOut& out, uint8_t subtype, uint32_t value, int n) {
  if (n <= 0) return;
  // The value has 32 bits, so a field wider than four bytes is an error of the caller and fails
  // the whole stream.
  if (n > 4) {
    out.failed = true;
    return;
  }
  uint8_t* p = schema_put_item_header(out, subtype, static_cast<uint32_t>(n));
  if (p == nullptr) return;
  put_be(p, value, n);
  out.pos += n;
}

// Writes each string as a length byte and its characters, with a null pointer as an empty string:
// "AB" and null become 02 'A' 'B' 00, four bytes. The first pass adds up the size because the
// sub-record header precedes the strings; the second must cut at 255 in the same way, or the bytes
// written would not match the reserved size.
void schema_put_strings(SchemaOut& out, uint8_t subtype, const char* const* strings, int count) {
  size_t total = 0;
  for (int i = 0; i < count; ++i) {
    size_t len = strings[i] == nullptr ? 0 : std::strlen(strings[i]);
    total += 1 + (len > 255 ? 255 : len);
  }
  // An oversized total is passed as one more than the limit, which the header writer refuses;
  // casting the full sum to 32 bits could wrap it to a small, acceptable length.
  uint8_t* p =
      schema_put_item_header(out, subtype, total > kSchemaItemMax ? kSchemaItemMax + 1 : static_cast<uint32_t>(total));
  if (p == nullptr) return;
  for (int i = 0; i < count; ++i) {
    size_t len = strings[i] == nullptr ? 0 : std::strlen(strings[i]);
    if (len > 255) len = 255;
    *p++ = static_cast<uint8_t>(len);
    if (len > 0) std::memcpy(p, strings[i], len);
    p += len;
  }
  out.pos = p;
}

// Returns the start of the record so that the caller can hand it to finish_record, which stores
// the length. A null text writes nothing and is no failure, as null also tells finish_record to do
// nothing.
uint8_t* schema_put_attribute(SchemaOut& out, uint8_t subtype, const char* text, int n) {
  if (text == nullptr || out.failed) return nullptr;
  uint8_t* record = out.pos;
  schema_put_record_header(out, kSchemaAttributeRecord, 0);
  schema_put_item(out, subtype, text, n);
  return out.failed ? nullptr : record;
}

// Writes the name, type, position and length for every column, and the other sub-records only when
// their member is set, so a reader must start from a cleared entry to see the missing ones as
// empty. A write that does not fit leaves out.failed set and a partial record behind;
// schema_build_one rewinds over it.
void schema_build_column(SchemaOut& out, const DictRecord* d) {
  uint8_t* record = out.pos;
  schema_put_record_header(out, kSchemaColumnRecord, 0);

  schema_put_item(out, kSchemaName, d->dr_name, text_trimmed_length(d->dr_name));

  uint8_t type[2] = {static_cast<uint8_t>(d->dr_type), d->dr_type_variant};
  schema_put_item(out, kSchemaType, type, d->dr_type_variant == kDictNoVariant ? 1 : 2);
  schema_put_item(out, kSchemaPosition, d->dr_position, 3);
  schema_put_item(out, kSchemaLength, d->dr_length, 3);

  schema_put_trimmed(out, kSchemaSpecial, d->dr_special, kDictSpecialWidth);
  if (!is_blank(d->dr_validate_kind)) {
    // Zero characters may remain here, unlike in schema_put_trimmed: a check kind without a list
    // is stored as the kind byte alone.
    int list = trimmed_width(d->dr_validate_list, kDictValidateWidth, 0);
    uint8_t* p = schema_put_item_header(out, kSchemaValidate, static_cast<uint32_t>(1 + list));
    if (p != nullptr) {
      p[0] = static_cast<uint8_t>(d->dr_validate_kind);
      std::memcpy(p + 1, d->dr_validate_list, static_cast<size_t>(list));
      out.pos += 1 + list;
    }
  }
  if (!is_blank(d->dr_extra16_set)) schema_put_item(out, kSchemaExtra16, d->dr_extra16, kDictExtra16Width);
  // All three characters are tested because the access level in the third can be given while the
  // first two are blank; the member is then stored whole, blanks included, to keep the level in
  // its place.
  if (!is_blank(d->dr_priority[0]) || !is_blank(d->dr_priority[1]) || !is_blank(d->dr_priority[2])) {
    schema_put_item(out, kSchemaPriority, d->dr_priority, kDictPriorityWidth);
  }
  schema_put_text(out, kSchemaAlias, d->dr_alias, kDictAliasWidth);
  if (!is_blank(d->dr_totalled)) schema_put_item(out, kSchemaTotalled, &d->dr_totalled, 1);
  if (!is_blank(d->dr_numeric_form)) schema_put_item(out, kSchemaNumericForm, &d->dr_numeric_form, 1);
  schema_put_trimmed(out, kSchemaOccurs, d->dr_occurs, kDictOccursWidth);
  if (!is_blank(static_cast<char>(d->dr_extra22[0])))
    schema_put_item(out, kSchemaExtra22, d->dr_extra22, kDictExtra22Width);
  if (d->dr_extra_number != 0) schema_put_number(out, kSchemaExtraNumber, d->dr_extra_number & 0xFFFF, 2);
  // A digit count of 0 means the size was not given, and the decimals and sign are then not stored
  // either. The reader side, dict_numeric_size, falls back to the picture in that case.
  if (d->dr_digits != 0) {
    uint8_t digits[3] = {static_cast<uint8_t>(d->dr_digits), static_cast<uint8_t>(d->dr_decimals), d->dr_signed};
    schema_put_item(out, kSchemaDigits, digits, 3);
  }
  if (d->dr_preval != 0) schema_put_number(out, kSchemaPreval, d->dr_preval, 2);
  if (d->dr_postval != 0) schema_put_number(out, kSchemaPostval, d->dr_postval, 2);
  if (d->dr_sequence != 0) schema_put_number(out, kSchemaSequence, d->dr_sequence, 2);
  if (d->dr_default_kind != kDictDefaultNone) {
    if (d->dr_default_kind > kDictDefaultHex) {
      out.failed = true;  // no reader could take it back
      return;
    }
    // The NULL and USER kinds have no text, so they are stored with length 0 even if
    // dr_default_text is filled.
    const char* text =
        d->dr_default_kind >= kDictDefaultText && d->dr_default_text != nullptr ? d->dr_default_text : "";
    size_t n = std::strlen(text);
    uint8_t* p = n > kSchemaItemMax ? nullptr : schema_put_item_header(out, kSchemaDefault, static_cast<uint32_t>(n));
    if (n > kSchemaItemMax) out.failed = true;
    if (p != nullptr) {
      // The stored length counts the text without the kind byte, so the header's reservation is
      // one byte short and room is asked for again. A default of kind 4 with text "12" stores
      // length 2, then the byte 4, then '1' and '2'; schema_next_item adds the extra byte for this
      // subtype when stepping.
      if (!reserve(out, 1 + n)) return;
      p[0] = static_cast<uint8_t>(d->dr_default_kind);
      std::memcpy(p + 1, text, n);
      out.pos += 1 + n;
    }
  }
  put_titles(out, kSchemaTitles, d);
  finish_record(out, record);
}

// The entry supplies only the attribute's name, compared without regard to case; the value comes
// from the table definition, except for $NAME, whose titles sit in the entry. A name with no
// branch here leaves record null and writes nothing.
void schema_build_attribute(SchemaOut& out, const DictRecord* d, const TableDefinition* def) {
  const char* name = d->dr_name;
  uint8_t* record = nullptr;
  if (text_casecmp(name, "$NAME") == 0) {
    if (d->dr_title_count <= 0 && !title_list_present(d)) return;
    record = out.pos;
    schema_put_record_header(out, kSchemaAttributeRecord, 0);
    put_titles(out, kSchemaAttrName, d);
  } else if (text_casecmp(name, "$ATTRIBUTE") == 0) {
    record = schema_put_attribute(out, kSchemaAttrAttribute, def->td_attribute, -1);
  } else if (text_casecmp(name, "$EDIT") == 0) {
    record = schema_put_attribute(out, kSchemaAttrEdit, def->td_edit, -1);
  } else if (text_casecmp(name, "$IPREFIX") == 0) {
    record = schema_put_attribute(out, kSchemaAttrIprefix, def->td_iprefix, -1);
  } else if (text_casecmp(name, "$XCLUDE") == 0) {
    record = schema_put_attribute(out, kSchemaAttrExclude, def->td_exclude, -1);
  } else if (text_casecmp(name, "$SERIAL") == 0) {
    // Mode 0 means that no serial attribute was given, so no record is begun. Otherwise the mode
    // byte precedes the text and the value is n + 1 bytes long, also when the text is missing.
    if (def->td_serial_mode == 0) return;
    const char* text = def->td_serial_text != nullptr ? def->td_serial_text : "";
    size_t n = std::strlen(text);
    record = out.pos;
    schema_put_record_header(out, kSchemaAttributeRecord, 0);
    uint8_t* p = schema_put_item_header(out, kSchemaAttrSerial,
                                        n + 1 > kSchemaItemMax ? kSchemaItemMax + 1 : static_cast<uint32_t>(n + 1));
    if (p != nullptr) {
      p[0] = def->td_serial_mode;
      std::memcpy(p + 1, text, n);
      out.pos += 1 + n;
    }
  } else if (text_casecmp(name, "$TEMP") == 0) {
    // The value is a single raw byte and not a text, so its length must be given: measuring it as
    // a string would run on into the following members.
    record = schema_put_attribute(out, kSchemaAttrTemp, reinterpret_cast<const char*>(&def->td_temp), 1);
  } else if (text_casecmp(name, "$USE_VRCN") == 0) {
    record = schema_put_attribute(out, kSchemaAttrUseVrcn, reinterpret_cast<const char*>(&def->td_use_vrcn), 1);
  }
  finish_record(out, record);
}

// The handle's default record, allocated when the handle has a file; a
// fresh handle (no file, as for a dictionary text read on its own) has no
// default record to fill. False when the allocation fails or the file's
// header gives no record length.
namespace {
bool default_record_ready(VdbTable* t) {
  const StatusCode s = default_record_alloc(t);
  return s == kStatusOk || (s == kDefaultStatusNoRecord && t->state == kVdbStateFresh);
}
}  // namespace

StatusCode schema_build_one(VdbTable* t, const DictRecord* d, SchemaOut& out) {
  if (!default_record_ready(t)) return kSchemaStatusError;
  uint8_t* before = out.pos;
  schema_build_column(out, d);
  if (out.failed) {
    // out.failed stays set after the rewind, so further writes to this SchemaOut are refused as
    // well.
    out.pos = before;  // no half-written record in the stream
    return kSchemaStatusError;
  }
  if (t->default_record != nullptr) {
    // The default value is encoded into the handle's default record in addition to being stored as
    // text in the stream. A fresh handle has no such record and skips this.
    StatusCode status = column_default_encode(d, t->default_record, static_cast<int32_t>(record_length_of(t)));
    if (status != kStatusOk) return status;
  }
  // The header's list changes only after the record and the default have both succeeded, so a
  // refused column is not listed.
  blob_column_list_add(t, d);
  return kStatusOk;
}

StatusCode schema_build(VdbTable* t, const TableDefinition* def, uint8_t** stream, uint32_t* length) {
  *stream = nullptr;
  *length = 0;
  // At least one byte is allocated so that a reservation of 0 still gets a buffer, while the
  // writer's end below uses the real size and lets nothing be written into that byte.
  size_t size = def->td_schema_size > 0 ? def->td_schema_size : 1;
  auto* buffer = static_cast<uint8_t*>(heap_alloc(size));
  if (buffer == nullptr) return kSchemaStatusNoMemory;
  *stream = buffer;
  // From here on the buffer is already in *stream, so the caller has it to free on the failing
  // returns too.
  if (!default_record_ready(t)) return kSchemaStatusError;
  SchemaOut out{buffer, buffer + def->td_schema_size, false};
  StatusCode status = kStatusOk;
  for (DictRecord* d = def->td_columns; d != nullptr && status == kStatusOk; d = d->dr_next) {
    if (d->dr_name[0] == '$') {
      uint8_t* before = out.pos;
      schema_build_attribute(out, d, def);
      if (out.failed) {
        out.pos = before;
        status = kSchemaStatusError;
      }
    } else if (d->dr_digits != 0 && d->dr_decimals > 7) {
      status = kSchemaStatusScale;
    } else {
      status = schema_build_one(t, d, out);
    }
    // The titles may go only now, after the builder has copied them, and they go even when this
    // entry failed. The array itself stays with the entry for dict_record_free_texts. Entries
    // after a failing one keep their titles, as the loop stops.
    ddl_column_release_texts(d);
  }
  *length = static_cast<uint32_t>(out.pos - buffer);
  return status;
}

// Appends the position of a column of type O, Q or Z to the list in the table header. Other types,
// other formats, a handle without a header and a list that is already full leave everything
// unchanged.
void blob_column_list_add(VdbTable* t, const DictRecord* d) {
  if (d->dr_type != 'O' && d->dr_type != 'Q' && d->dr_type != 'Z') return;
  if (t->format != kVdbFormat7 || t->header == nullptr) return;
  uint8_t count = t->header[kV7BlobColumnCount];
  if (count >= kV7BlobColumnsMax) return;
  uint32_t position = get_be(d->dr_position, 3);
  // Column positions count from 1 and the list holds offsets from 0 in two bytes each: position 17
  // is stored as 16 in slot count. The count is raised in the header and in the handle together,
  // so the two agree.
  put_be(t->header + kV7BlobColumns + 2 * count, position > 0 ? position - 1 : 0, 2);
  t->header[kV7BlobColumnCount] = static_cast<uint8_t>(count + 1);
  t->blob_column_count = static_cast<uint8_t>(count + 1);
}

// ---- Readers ---------------------------------------------------------------------------

const uint8_t* schema_next_item(const uint8_t* item, const uint8_t* end) {
  // The fixed part must be present before the subtype and length in it can be read. A result equal
  // to end means that this was the last sub-record; null means damage.
  if (item == nullptr || end - item < static_cast<ptrdiff_t>(kSchemaItemValue)) return nullptr;
  // A default sub-record has a kind byte between its length and its text which the length does not
  // count. Stepping without it would take the last text byte for the next subtype.
  size_t header = item[kSchemaItemSubtype] == kSchemaDefault ? kSchemaDefaultValue : kSchemaItemValue;
  size_t n = get_be(item + kSchemaItemLength, 2);
  if (static_cast<size_t>(end - item) < header + n) return nullptr;
  return item + header + n;
}

const uint8_t* schema_next_record(const uint8_t* record, const uint8_t* end) {
  if (record == nullptr || end - record < static_cast<ptrdiff_t>(kSchemaRecordData)) return nullptr;
  uint64_t n = get_be(record + kSchemaRecordLength, 4);
  // The header size is taken from the remaining bytes, which the test above proved sufficient,
  // instead of being added to n; a stored length near the 32-bit limit is thus compared without
  // wrapping.
  if (static_cast<uint64_t>(end - record) - kSchemaRecordData < n) return nullptr;
  return record + kSchemaRecordData + n;
}

uint32_t schema_item_byte(const uint8_t* value, uint32_t n, void*) { return n > 0 ? value[0] : 0; }

uint32_t schema_item_decimal(const uint8_t* value, uint32_t n, void*) {
  return parse_decimal_n(reinterpret_cast<const char*>(value), static_cast<int>(n));
}

// Calls fn on the first sub-record of the subtype and returns its result. A result of 0 may also
// mean that the sub-record is absent or the record damaged, so a caller that must tell these apart
// has to walk the record first, as schema_count_columns does.
uint32_t schema_find_item(const uint8_t* record, size_t size, uint8_t subtype, void* argument, SchemaItemFn fn) {
  const uint8_t* end = schema_next_record(record, record + size);
  if (end == nullptr) return 0;
  for (const uint8_t* item = record + kSchemaRecordData; item < end;) {
    const uint8_t* next = schema_next_item(item, end);
    if (next == nullptr) return 0;
    if (item[kSchemaItemSubtype] == subtype) {
      // For a default sub-record fn receives the text and its length, not the kind byte.
      size_t header = subtype == kSchemaDefault ? kSchemaDefaultValue : kSchemaItemValue;
      return fn(item + header, get_be(item + kSchemaItemLength, 2), argument);
    }
    // In a record that is not a column record only the first sub-record is examined, matching
    // schema_parse_record, which reads just one from an attribute record.
    if (record[kSchemaRecordType] != kSchemaColumnRecord) break;
    item = next;
  }
  return 0;
}

StatusCode dict_title_select(DictRecord* d, const uint8_t* list, size_t length, int language,
                             const DictAllocator* allocator) {
  // Walk the list once to prove every counted string lies inside it.
  int count = 0;
  // The bytes 02 'A' 'B' 01 'C' take at from 0 to 3 to 5 and give a count of 2. If the second
  // length byte were 4, at would become 8, past the length of 5, and the list is refused before
  // the entry is touched.
  for (size_t at = 0; at < length; ++count) {
    at += 1 + list[at];
    if (at > length) return kSchemaStatusError;
  }
  if (language == kSchemaAllTitles && allocator != nullptr) {
    if (d->dr_titles != nullptr && d->dr_release != nullptr) {  // a second list replaces the first
      for (int i = 0; i < d->dr_title_count; ++i) d->dr_release(d->dr_titles[i]);
      d->dr_release(d->dr_titles);
    }
    d->dr_titles = nullptr;
    d->dr_title_count = 0;
    d->dr_release = allocator->release;
    if (count == 0) return kStatusOk;
    d->dr_titles = static_cast<char**>(allocator->alloc(sizeof(char*) * static_cast<size_t>(count)));
    if (d->dr_titles == nullptr) return kSchemaStatusNoMemory;
    // Nulling the slots before the count is set keeps the entry consistent if a later copy fails:
    // the slots not yet reached are null and not stray pointers when the entry is freed.
    std::memset(d->dr_titles, 0, sizeof(char*) * static_cast<size_t>(count));
    d->dr_title_count = count;
    size_t at = 0;
    for (int i = 0; i < count; ++i) {
      d->dr_titles[i] = copy_text(allocator, list + at + 1, list[at]);
      if (d->dr_titles[i] == nullptr) return kSchemaStatusNoMemory;
      at += 1 + list[at];
    }
    return kStatusOk;
  }
  // Languages count from 1, and one the list does not have falls back to the first title: language
  // 3 of two titles picks title 1. A request for all titles without an allocator also ends here,
  // as there is nowhere to put them.
  int pick = language >= 1 && language <= count ? language : 1;
  size_t at = 0;
  for (int i = 1; i < pick; ++i) at += 1 + list[at];
  size_t n = count == 0 ? 0 : list[at];
  if (n > kDictTitleWidth) n = kDictTitleWidth;
  // The whole member is zeroed first, and with at most 20 characters copied into its 21 bytes the
  // NUL at the end survives.
  std::memset(d->dr_title, 0, sizeof d->dr_title);
  if (n > 0) std::memcpy(d->dr_title, list + at + 1, n);
  return kStatusOk;
}

// Fills d from one stored record. Members without a sub-record keep their value, so d must have
// gone through dict_record_clear. On failure d may be partly filled, and the heap blocks it has
// received by then are still reachable through it for dict_record_free_texts.
StatusCode schema_parse_record(DictRecord* d, const uint8_t* record, size_t avail, int language,
                               const DictAllocator* allocator, uint32_t* size) {
  *size = 0;
  const uint8_t* end = schema_next_record(record, record + avail);
  // Once the record's extent is proven, its size is reported even if a sub-record later proves
  // bad, so the caller knows where the next record begins.
  if (end == nullptr) return kSchemaStatusError;
  *size = static_cast<uint32_t>(end - record);
  // The release routine must be in place before any sub-record allocates, because parse_default
  // already uses it to replace an earlier text.
  if (allocator != nullptr) d->dr_release = allocator->release;
  const uint8_t* item = record + kSchemaRecordData;
  switch (record[kSchemaRecordType]) {
    case kSchemaColumnRecord:
      d->dr_type_variant = kDictNoVariant;
      while (item < end) {
        const uint8_t* next = schema_next_item(item, end);
        if (next == nullptr) return kSchemaStatusError;
        StatusCode status;
        if (item[kSchemaItemSubtype] == kSchemaDefault) {
          status = parse_default(d, item, allocator);
        } else {
          status = parse_column_item(d, item[kSchemaItemSubtype], item + kSchemaItemValue,
                                     get_be(item + kSchemaItemLength, 2), language, allocator);
        }
        if (status != kStatusOk) return status;
        item = next;
      }
      return kStatusOk;
    case kSchemaAttributeRecord:
      // An attribute record without sub-records is accepted and leaves the entry as it was.
      if (item == end) return kStatusOk;
      if (schema_next_item(item, end) == nullptr) return kSchemaStatusError;
      return parse_attribute(d, item, language, allocator);
    default:
      return kStatusOk;  // stepped over by its length
  }
}

// Counts the columns the stream describes, with repeated ones expanded. The result is stored only
// at the end, so a damaged stream leaves *count at 0.
StatusCode schema_count_columns(const uint8_t* stream, size_t length, uint32_t* count) {
  *count = 0;
  const uint8_t* end = stream + length;
  uint32_t total = 0;
  for (const uint8_t* record = stream; record < end;) {
    const uint8_t* next = schema_next_record(record, end);
    if (next == nullptr) return kSchemaStatusError;
    if (record[kSchemaRecordType] == kSchemaColumnRecord) {
      size_t size = static_cast<size_t>(next - record);
      // Prove the record's sub-records before reading two of them.
      for (const uint8_t* item = record + kSchemaRecordData; item < next;) {
        item = schema_next_item(item, next);
        if (item == nullptr) return kSchemaStatusError;
      }
      // Without an occurs sub-record the lookup gives 0, and both 0 and 1 count as a single
      // column.
      uint32_t occurs = schema_find_item(record, size, kSchemaOccurs, nullptr, schema_item_decimal);
      if (occurs < 2) {
        total += 1;
      } else {
        // A count no table can hold is damage, and is never added (the sum
        // would wrap past it).
        if (occurs > kSchemaColumnsMax) return kSchemaStatusError;
        uint32_t type = schema_find_item(record, size, kSchemaType, nullptr, schema_item_byte);
        total += occurs;
        // These types take one column more than their repeat count: occurs 3 adds 4 for type C and
        // 3 for a type not listed here.
        if (type == 'C' || type == 'F' || type == 'H' || type == 'M' || type == 'V') total += 1;
      }
    }
    if (total > kSchemaColumnsMax) return kSchemaStatusError;  // more than a table can hold
    record = next;
  }
  *count = total;
  return kStatusOk;
}

// ---- Small helpers ------------------------------------------------------------------

void dict_numeric_size(const DictRecord* d, ColumnDesc* c) {
  // Digits given explicitly take precedence over the picture: digits 9, decimals 2 and sign 0 give
  // precision 9, scale 2 and the unsigned flag. The flag is only ever added here, so c must come
  // in with its flags already initialized.
  if (d->dr_digits != 0) {
    c->precision = static_cast<uint8_t>(d->dr_digits);
    c->scale = static_cast<uint8_t>(d->dr_decimals);
    if (d->dr_signed == 0) c->flags |= kColumnFlagUnsigned;
    return;
  }
  // The picture proper begins at the member's third character.
  constexpr int kPictureSkip = 2;
  numeric_picture_parse(d->dr_picture + kPictureSkip, kDictPictureWidth - kPictureSkip, c);
}

void dict_set_attribute_name(DictRecord* d, const char* name, const char* text, int n) {
  text_copy_n(d->dr_name, name, kDictNameWidth);
  d->dr_name[kDictNameWidth] = '\0';
  // The length is forced into 0 to 20 so that the last byte of dr_title keeps the NUL set by the
  // fill below. The copy goes by count, as the text may come straight from a record and have no
  // NUL.
  if (n > kDictTitleWidth) n = kDictTitleWidth;
  if (n < 0) n = 0;
  std::memset(d->dr_title, 0, sizeof d->dr_title);
  if (n > 0) std::memcpy(d->dr_title, text, static_cast<size_t>(n));
}

int text_trimmed_length(const char* text) {
  // The search for the NUL stops at the name width, and trailing blanks are then dropped: "ID"
  // followed by two blanks measures 4, then 2. An all-blank name gives 0.
  return trimmed_width(text, bounded_length(text, kDictNameWidth), 0);
}

}  // namespace vorn
