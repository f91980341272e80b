// Default records: the column default encoder, the record on the handle, and
// where each file format keeps it.
//
// A column default is checked whole before a byte of the record changes: the
// hexadecimal pairs are decoded, the text is read as the value its column
// stores and proved to fit, and only then is the field written.
#include "storage/schema/vdb_default.h"

#include <charconv>
#include <cstring>
#include <limits>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/time/clock.h"
#include "storage/core/vdb_table.h"
#include "storage/field/vdb_dates.h"
#include "storage/field/vdb_field.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_layout.h"
#include "storage/schema/vdb_column.h"
#include "storage/schema/vdb_schema.h"
#include "storage/schema/vdb_schema_store.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_page.h"
#include "storage/t7/vdb7_page_layout.h"

namespace vorn {

namespace {

constexpr uint8_t kBlank = ' ';
constexpr size_t kTimestampBytes = 6;

// A heap block freed when it goes out of scope (none for size 0).
struct HeapBlock {
  uint8_t* bytes;
  explicit HeapBlock(size_t size) : bytes(size > 0 ? static_cast<uint8_t*>(heap_alloc(size)) : nullptr) {}
  HeapBlock(const HeapBlock&) = delete;
  HeapBlock& operator=(const HeapBlock&) = delete;
  ~HeapBlock() { heap_free(bytes); }
};

VdbOldSchemaRoomFn g_room_maker = vdb_old_schema_make_room;

bool is_blank_char(char c) { return c == ' '; }

// The bytes [p, end) without leading and trailing blanks.
void trim(const char** p, const char** end) {
  while (*p < *end && is_blank_char(**p)) ++*p;
  while (*end > *p && is_blank_char((*end)[-1])) --*end;
}

// The n bytes at text read as a decimal integer: blanks around it, an
// optional sign, at least one digit. False for anything else or a value
// beyond 64 bits.
bool read_integer(const char* text, size_t n, int64_t* out) {
  const char* p = text;
  const char* end = text + n;
  trim(&p, &end);
  const bool plus = p < end && *p == '+';
  if (plus) ++p;
  if (p == end || (plus && (*p < '0' || *p > '9'))) return false;  // from_chars takes a '-' only
  auto [stop, error] = std::from_chars(p, end, *out);
  return error == std::errc() && stop == end;
}

// The n bytes at text read as a decimal real number: blanks around it, an
// optional sign, digits with an optional point and exponent.
bool read_real(const char* text, size_t n, double* out) {
  const char* p = text;
  const char* end = text + n;
  trim(&p, &end);
  const char* digits = p;
  if (digits < end && (*digits == '+' || *digits == '-')) ++digits;
  if (digits == end || !((*digits >= '0' && *digits <= '9') || *digits == '.')) return false;  // no "inf", "nan"
  if (p < end && *p == '+') ++p;
  auto [stop, error] = std::from_chars(p, end, *out, std::chars_format::general);
  return error == std::errc() && stop == end;
}

// value as an n-byte big-endian number (a negative one in two's complement
// when is_signed), or false when it does not fit n bytes.
bool put_integer(uint8_t* field, uint32_t n, int64_t value, bool is_signed) {
  if (!is_signed && value < 0) return false;
  if (n < 8) {
    const int64_t span = int64_t{1} << (8 * n);
    if (is_signed ? (value < -span / 2 || value >= span / 2) : value >= span) return false;
  }
  const auto bits = static_cast<uint64_t>(value);
  for (uint32_t j = 0; j < n; ++j) {
    uint8_t byte = value < 0 ? 0xFF : 0x00;
    if (j < 8) byte = static_cast<uint8_t>(bits >> (8 * j));
    field[n - 1 - j] = byte;
  }
  return true;
}

// A day number or second count: the integer of a number default, else the
// text as read by parse (which gives a value below `valid` when the text is
// none).
bool day_or_time(uint32_t kind, const char* text, size_t n, int32_t (*parse)(const char*), int32_t valid,
                 int64_t* out) {
  if (kind == kDictDefaultNumber) return read_integer(text, n, out);
  *out = parse(text);
  return *out >= valid;
}

// The value of a BIT or BOOL default, '0' or '1'; 0 when there is none.
char truth_of(uint32_t kind, const char* text, size_t n) {
  if (kind == kDictDefaultNumber) {
    int64_t value = 0;
    if (!read_integer(text, n, &value)) return 0;
    return value != 0 ? '1' : '0';
  }
  switch (n > 0 ? text[0] : '\0') {
    case '0':
    case 'N':
    case 'n':
      return '0';
    case '1':
    case 'Y':
    case 'y':
      return '1';
    default:
      return 0;
  }
}

// Stores the default value given as the n bytes at text (NUL-terminated
// behind them) into the first element's field of `width` bytes. Writes only
// when the value has a stored form in the column; else kDefaultStatusBadValue
// with the field untouched.
StatusCode encode_value(const DictRecord* d, const char* text, size_t n, uint8_t* field, uint32_t width) {
  const uint32_t kind = d->dr_default_kind;
  int64_t number = 0;
  switch (d->dr_type) {
    case 'B':
    case 'S':
      if (!read_integer(text, n, &number)) return kDefaultStatusBadValue;
      return put_integer(field, width, number, d->dr_type == 'S') ? kStatusOk : kDefaultStatusBadValue;
    case 'C':
    case 'H':
    case 'V':
      std::memcpy(field, text, n < width ? n : width);
      return kStatusOk;
    case 'F':
    case 'G': {
      const char truth = truth_of(kind, text, n);
      if (truth == 0) return kDefaultStatusBadValue;
      field[0] = static_cast<uint8_t>(truth);
      return kStatusOk;
    }
    case 'J':
      if (!day_or_time(kind, text, n, parse_date_text, 1, &number)) return kDefaultStatusBadValue;
      return put_integer(field, width, number, false) ? kStatusOk : kDefaultStatusBadValue;
    case 'T':
      if (!day_or_time(kind, text, n, parse_time_text, 0, &number)) return kDefaultStatusBadValue;
      return put_integer(field, width, number, false) ? kStatusOk : kDefaultStatusBadValue;
    case 'M': {
      const int64_t ms = parse_timestamp(text, n);
      if (ms <= 0 || width < kTimestampBytes) return kDefaultStatusBadValue;
      int_to_be48(field, static_cast<uint64_t>(ms));
      return kStatusOk;
    }
    case 'P':
    case 'K': {
      double x = 0;
      if (!read_real(text, n, &x)) return kDefaultStatusBadValue;
      ColumnDesc c{};
      dict_numeric_size(d, &c);
      const RealFieldAttrs attrs{c.precision, c.scale, static_cast<int>(width), (c.flags & kColumnFlagUnsigned) != 0};
      return field_encode_real(attrs, field, x, d->dr_type == 'K') == 0 ? kStatusOk : kDefaultStatusBadValue;
    }
    default:
      return kDefaultStatusBadValue;  // the letter has no stored default form
  }
}

// The schema area of an old-format file: where it starts and the start of
// the next extent behind it. False when the file has none.
bool old_schema_area(VdbTable* t, uint64_t* start, uint64_t* end) {
  if (vdb_old_position_data_end(t, start) == 0) return false;
  *end = std::numeric_limits<uint64_t>::max();
  const uint32_t extents = t->extents->index_count + t->extents->data_count;
  for (uint32_t i = 0; i < extents; ++i) {
    const uint64_t base = t->extents->items[i].base;
    if (base > *start && base < *end) *end = base;
  }
  return true;
}

// The file position of the old-format default record, behind the marker and
// the stream; marker_status when the marker cannot be had, skip_status when
// the stream's length carries the record past the schema area.
StatusCode old_default_position(VdbTable* t, uint32_t r, StatusCode marker_status, StatusCode skip_status,
                                uint64_t* at) {
  uint64_t start = 0;
  uint64_t end = 0;
  if (!old_schema_area(t, &start, &end)) return marker_status;
  uint8_t marker[kOldSchemaMarkerSize];
  if (vdb_file_pread(t, start, marker, kOldSchemaMarkerSize) != kStatusOk) return marker_status;
  const uint64_t position = start + kOldSchemaMarkerSize + get_be(marker + kOldSchemaStreamLength, 4);
  if (position + r > end) return skip_status;
  *at = position;
  return kStatusOk;
}

uint32_t default_page(const VdbTable* t) { return get_be(t->header + kV7DefaultPage, 4); }

// Slot 28's buffer check: a given buffer must hold the record.
bool too_short(const uint8_t* buffer, int32_t length, uint32_t r) {
  return buffer != nullptr && (length < 0 || static_cast<uint32_t>(length) < r);
}

}  // namespace

// ---- The record on the handle ----------------------------------------------------------

uint32_t record_length_of(const VdbTable* t) {
  if (t->format == kVdbFormat7) return t->header != nullptr ? get_be(t->header + kV7RecordLength, 2) : 0;
  return t->old_header != nullptr ? get_be(t->old_header + kOldRecordLength, 2) : 0;
}

StatusCode default_record_alloc(VdbTable* t) {
  const uint32_t r = record_length_of(t);
  if (r == 0) return kDefaultStatusNoRecord;
  if (t->default_record != nullptr) return kStatusOk;
  t->default_record = static_cast<uint8_t*>(heap_alloc(r));
  if (t->default_record == nullptr) return kDefaultStatusNoMemory;
  std::memset(t->default_record, 0, r);
  return kStatusOk;
}

// ---- Column defaults ------------------------------------------------------------------------

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

StatusCode column_default_encode(const DictRecord* d, uint8_t* record, int32_t length) {
  const uint32_t position = get_be(d->dr_position, 3);
  const uint32_t width = get_be(d->dr_length, 3);
  uint32_t occurs = parse_decimal_n(d->dr_occurs, kDictOccursWidth);
  if (occurs < 1) occurs = 1;
  if (position == 0 || width == 0) return kStatusOk;  // no field
  // Every element must lie inside the record, not only the first.
  if (length != -1 && (length < 0 || uint64_t{position - 1} + uint64_t{width} * occurs > uint64_t(length)))
    return kStatusOk;
  uint8_t* field = record + position - 1;

  const char* text = d->dr_default_text;
  const bool has_text = d->dr_default_kind != kDictDefaultNone && text != nullptr && text[0] != '\0';
  if (!has_text) {
    switch (d->dr_type) {
      case 'C':
      case 'V':
        std::memset(field, kBlank, width);
        break;
      case 'G':
        field[0] = '0';
        break;
      case 'F':
        field[0] = 'N';
        break;
      default:
        break;
    }
  } else {
    size_t n = std::strlen(text);
    HeapBlock decoded(d->dr_default_kind == kDictDefaultHex ? n / 2 + 1 : 0);
    if (d->dr_default_kind == kDictDefaultHex) {
      if (decoded.bytes == nullptr) return kDefaultStatusNoMemory;
      n /= 2;
      for (size_t i = 0; i < n; ++i) {
        const int high = hex_digit_value(text[2 * i]);
        const int low = hex_digit_value(text[2 * i + 1]);
        if (high < 0 || low < 0) return kDefaultStatusBadValue;
        decoded.bytes[i] = static_cast<uint8_t>(high << 4 | low);
      }
      decoded.bytes[n] = 0;
      text = reinterpret_cast<const char*>(decoded.bytes);
    }
    HeapBlock first(width);
    if (first.bytes == nullptr) return kDefaultStatusNoMemory;
    std::memcpy(first.bytes, field, width);
    if (d->dr_type == 'C' || d->dr_type == 'V') std::memset(first.bytes, kBlank, width);
    const StatusCode status = encode_value(d, text, n, first.bytes, width);
    if (status != kStatusOk) return status;
    std::memcpy(field, first.bytes, width);
  }
  for (uint32_t i = 1; i < occurs; ++i) std::memcpy(field + uint64_t{i} * width, field, width);
  return kStatusOk;
}

// ---- Type 7 -----------------------------------------------------------------------------------

void vdb7_default_block_header(const VdbTable* t, uint8_t* buffer) {
  std::memset(buffer, 0, kV7DefaultHeaderSize);
  buffer[kV7DefaultKind] = kV7KindDefault;
  put_be(buffer + kV7DefaultOffset, kV7DefaultHeaderSize, 2);
  put_be(buffer + kV7DefaultLength, record_length_of(t), 2);
}

StatusCode vdb7_default_block_read(VdbTable* t, uint8_t* buffer, uint32_t length) {
  if (t->header == nullptr) return kV7StatusBufferBad;
  return vdb7_read_page_part(t, default_page(t), 0, length, buffer);
}

StatusCode vdb7_default_block_put(VdbTable* t, const uint8_t* buffer, uint32_t length) {
  if (t->header == nullptr) return kV7StatusBufferBad;
  const uint32_t page = default_page(t);
  if (page == 0) return kV7StatusWriteAtZero;
  if (length > t->page_size) return kV7StatusPageDamaged;
  return vdb7_write_at(t, uint64_t{page} * t->page_size, buffer, length);
}

StatusCode vdb7_default_block_write(VdbTable* t) {
  const uint32_t r = record_length_of(t);
  if (t->default_record == nullptr || r == 0) return kDefaultStatusNoRecord;
  if (default_page(t) == 0) put_be(t->header + kV7DefaultPage, kV7DefaultRecordPage, 4);
  HeapBlock block(kV7DefaultHeaderSize + r);
  if (block.bytes == nullptr) return kDefaultStatusNoMemory;
  vdb7_default_block_header(t, block.bytes);
  std::memcpy(block.bytes + kV7DefaultHeaderSize, t->default_record, r);
  if (vdb7_default_block_put(t, block.bytes, kV7DefaultHeaderSize + r) != kStatusOk) return kDefault7StatusWrite;
  return kStatusOk;
}

StatusCode vdb7_default_record(VdbTable* t, const uint8_t* in, int32_t in_length, uint8_t* out, int32_t out_length) {
  const uint32_t r = record_length_of(t);
  if (too_short(in, in_length, r) || too_short(out, out_length, r)) return kDefault7StatusShort;
  if (out != nullptr && in == nullptr && t->default_record != nullptr) {
    std::memcpy(out, t->default_record, r);
    return kStatusOk;
  }
  StatusCode status = default_record_alloc(t);
  if (status != kStatusOk) return status;
  const uint32_t size = kV7DefaultHeaderSize + r;
  HeapBlock block(size);
  if (block.bytes == nullptr) return kDefaultStatusNoMemory;
  if (vdb7_default_block_read(t, block.bytes, size) != kStatusOk) return kDefault7StatusRead;
  const uint32_t offset = get_be(block.bytes + kV7DefaultOffset, 2);
  if (block.bytes[kV7DefaultKind] != kV7KindDefault || offset > kV7DefaultHeaderSize) return kDefault7StatusKind;
  std::memcpy(t->default_record, block.bytes + offset, r);
  if (out != nullptr) std::memcpy(out, t->default_record, r);
  if (in == nullptr) return kStatusOk;
  std::memcpy(t->default_record, in, r);
  std::memcpy(block.bytes + offset, in, r);  // the block's other bytes go back as read
  if (vdb7_default_block_put(t, block.bytes, size) != kStatusOk) return kDefault7StatusWrite;
  return kStatusOk;
}

StatusCode vdb7_index_number_check(const VdbTable* t, int32_t index) {
  if (t->header == nullptr) return kDefault7StatusIndex;
  const int64_t magnitude = index < 0 ? -int64_t{index} : int64_t{index};
  if (magnitude < 1 || magnitude > t->header[kV7IndexCount] || magnitude != int64_t{t->cur_index} + 1)
    return kDefault7StatusIndex;
  return kStatusOk;
}

// ---- Old formats ------------------------------------------------------------------------------

void vdb_old_set_schema_room_maker(VdbOldSchemaRoomFn fn) { g_room_maker = fn != nullptr ? fn : vdb_old_schema_make_room; }

StatusCode vdb_old_default_read(VdbTable* t) {
  StatusCode status = default_record_alloc(t);
  if (status != kStatusOk) return status;
  const uint32_t r = record_length_of(t);
  uint64_t at = 0;
  status = old_default_position(t, r, kDefaultOldStatusReadMarker, kDefaultOldStatusReadSkip, &at);
  if (status != kStatusOk) return status;
  if (vdb_file_pread(t, at, t->default_record, r) != kStatusOk) return kDefaultOldStatusReadShort;
  return kStatusOk;
}

StatusCode vdb_old_default_write(VdbTable* t) {
  const uint32_t r = record_length_of(t);
  if (t->default_record == nullptr || r == 0) return kDefaultStatusNoRecord;
  uint64_t at = 0;
  StatusCode status = old_default_position(t, r, kDefaultOldStatusWriteMarker, kDefaultOldStatusWriteSkip, &at);
  if (status != kStatusOk) return status;
  if (vdb_file_pwrite(t, at, t->default_record, r) != kStatusOk) return kDefaultOldStatusWriteShort;
  return kStatusOk;
}

StatusCode vdb_old_default_record(VdbTable* t, const uint8_t* in, int32_t in_length, uint8_t* out, int32_t out_length) {
  const uint32_t r = record_length_of(t);
  if (too_short(in, in_length, r) || too_short(out, out_length, r)) return kDefaultOldStatusShort;
  uint64_t start = 0;
  uint64_t end = 0;
  StatusCode status;
  if (t->old_header == nullptr || t->extents == nullptr || !old_schema_area(t, &start, &end)) {
    if (out != nullptr) return kDefaultOldStatusNoArea;
    if (in == nullptr) return kStatusOk;
    if (t->old_header == nullptr || t->old_header[kOldVersion] != kOldVersionLarge) return kDefaultOldStatusNoRoom;
    status = g_room_maker(t, nullptr, 0);  // the marker's 31 bytes stay zero: an empty stream
    if (status == kStatusOk) status = default_record_alloc(t);
    if (status != kStatusOk) return status;
  } else {
    if (out != nullptr && in == nullptr && t->default_record != nullptr) {
      std::memcpy(out, t->default_record, r);
      return kStatusOk;
    }
    status = vdb_old_default_read(t);
    if (status != kStatusOk) return status;
    if (out != nullptr) std::memcpy(out, t->default_record, r);
  }
  if (in == nullptr) return kStatusOk;
  std::memcpy(t->default_record, in, r);
  return vdb_old_default_write(t);
}

// ---- Both formats -----------------------------------------------------------------------------

StatusCode default_record_store(VdbTable* t) {
  return t->format == kVdbFormat7 ? vdb7_default_block_write(t) : vdb_old_default_write(t);
}

}  // namespace vorn
