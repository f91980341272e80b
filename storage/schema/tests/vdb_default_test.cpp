// Default records: the stored bytes of every column type's default (written
// out by hand from the field forms), the packed-decimal encoder's rounding
// and refusals, array defaults, and where each file format keeps the record
// (files built here byte by byte from the layout tables, offsets written as
// numbers).
#include "storage/schema/vdb_default.h"
#include "storage/schema/vdb_schema_store.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/base/heap.h"
#include "storage/core/vdb_table.h"
#include "storage/field/vdb_field.h"
#include "storage/schema/vdb_column.h"
#include "storage/tests/vdb_old_test_file.h"
#include "storage/tests/vdb_test_table.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;

// "61 62 20" -> the bytes.
Bytes hex(const std::string& text) {
  // The text is split at white space and each piece read as one base-16 number. Digits run
  // together without blanks would be a single number cut to its low byte, so the blanks matter.
  Bytes out;
  std::istringstream in(text);
  std::string pair;
  while (in >> pair) out.push_back(static_cast<uint8_t>(std::stoul(pair, nullptr, 16)));
  return out;
}

// Stores the low n bytes of v with the highest first, by filling from the last byte backwards: 10
// in two bytes gives 00 0a. The vector is not enlarged, so at + n must lie within it.
void be(Bytes& b, size_t at, uint64_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) b[at + i] = static_cast<uint8_t>(v);
}

// A column entry as the definition builders make it.
DictRecord entry(char type, uint32_t position, uint32_t length) {
  DictRecord d;
  // Clearing comes first, since it would wipe the fields set below.
  dict_record_clear(&d);
  std::strcpy(d.dr_name, "COL");
  d.dr_type = type;
  // Only the lowest of the position and length bytes is set, so this helper is good for values up
  // to 255.
  d.dr_position[2] = static_cast<uint8_t>(position);
  d.dr_length[2] = static_cast<uint8_t>(length);
  return d;
}

// ---- Column defaults ------------------------------------------------------------------------

TEST(DefaultColumn, EveryTypeStoresItsDefaultInItsFieldForm) {
  struct Case {
    const char* what;
    char type;
    uint32_t length;
    // For NUMBER and DECIMAL the value is scaled by the decimals and padded to the digits: 1.5
    // with 5 and 2 becomes 00150. A signed NUMBER puts the sign nibble in front (00 01 50), a
    // signed DECIMAL behind (00 15 0c).
    uint32_t digits, decimals;
    uint8_t is_signed;
    uint32_t kind;
    const char* text;
    StatusCode status;
    // May be shorter or longer than what the encoder writes: EE bytes at the end of an entry are
    // field bytes that must stay as they were.
    const char* field;  // the field's bytes afterwards (it starts as EE bytes)
  } cases[] = {
      // Character columns: blank-padded text, cut to the field.
      {"CHAR, no default: blanks", 'C', 5, 0, 0, 0, kDictDefaultNone, nullptr, 0, "20 20 20 20 20"},
      {"CHAR, NULL default: blanks", 'C', 3, 0, 0, 0, kDictDefaultNull, nullptr, 0, "20 20 20"},
      {"CHAR text", 'C', 5, 0, 0, 0, kDictDefaultText, "ab", 0, "61 62 20 20 20"},
      {"CHAR text cut to the field", 'C', 3, 0, 0, 0, kDictDefaultText, "abcdef", 0, "61 62 63"},
      {"CHAR from hexadecimal pairs", 'C', 4, 0, 0, 0, kDictDefaultHex, "41424344", 0, "41 42 43 44"},
      {"VARCHAR text", 'V', 4, 0, 0, 0, kDictDefaultText, "x", 0, "78 20 20 20"},
      {"HEX from hexadecimal pairs", 'H', 4, 0, 0, 0, kDictDefaultHex, "0aFF10", 0, "0a ff 10 ee"},
      {"HEX text: its bytes", 'H', 3, 0, 0, 0, kDictDefaultText, "AB", 0, "41 42 ee"},
      {"HEX, a bad hexadecimal pair", 'H', 2, 0, 0, 0, kDictDefaultHex, "0G", kDefaultStatusBadValue, "ee ee"},
      // Binary integers: big-endian, two's complement for S.
      {"INTEGER unsigned", 'B', 2, 0, 0, 0, kDictDefaultNumber, "513", 0, "02 01"},
      {"INTEGER signed, negative", 'S', 2, 0, 0, 0, kDictDefaultNumber, "-2", 0, "ff fe"},
      {"INTEGER signed, blanks around", 'S', 4, 0, 0, 0, kDictDefaultNumber, " 70000 ", 0, "00 01 11 70"},
      {"INTEGER from hexadecimal pairs of digits", 'B', 1, 0, 0, 0, kDictDefaultHex, "3132", 0, "0c"},
      {"INTEGER beyond one byte", 'B', 1, 0, 0, 0, kDictDefaultNumber, "256", kDefaultStatusBadValue, "ee"},
      {"INTEGER below a signed byte", 'S', 1, 0, 0, 0, kDictDefaultNumber, "-129", kDefaultStatusBadValue, "ee"},
      {"INTEGER unsigned, negative", 'B', 2, 0, 0, 0, kDictDefaultNumber, "-1", kDefaultStatusBadValue, "ee ee"},
      {"INTEGER with a plus sign", 'S', 1, 0, 0, 0, kDictDefaultNumber, "+5", 0, "05"},
      {"INTEGER with two signs", 'S', 1, 0, 0, 0, kDictDefaultNumber, "+-5", kDefaultStatusBadValue, "ee"},
      {"INTEGER, not a number", 'B', 2, 0, 0, 0, kDictDefaultNumber, "12x", kDefaultStatusBadValue, "ee ee"},
      // BIT and BOOL: the characters 0 and 1; N and 0 without a default.
      {"BIT, no default", 'F', 1, 0, 0, 0, kDictDefaultNone, nullptr, 0, "4e"},
      {"BIT Yes", 'F', 1, 0, 0, 0, kDictDefaultText, "Yes", 0, "31"},
      {"BIT no", 'F', 1, 0, 0, 0, kDictDefaultText, "no", 0, "30"},
      {"BIT number 7", 'F', 1, 0, 0, 0, kDictDefaultNumber, "7", 0, "31"},
      {"BIT number 0", 'F', 1, 0, 0, 0, kDictDefaultNumber, "0", 0, "30"},
      {"BIT Maybe", 'F', 1, 0, 0, 0, kDictDefaultText, "Maybe", kDefaultStatusBadValue, "ee"},
      {"BOOL, no default", 'G', 1, 0, 0, 0, kDictDefaultNone, nullptr, 0, "30"},
      {"BOOL y", 'G', 1, 0, 0, 0, kDictDefaultText, "y", 0, "31"},
      // DATE and TIME: big-endian Julian day / seconds since midnight.
      {"DATE text", 'J', 4, 0, 0, 0, kDictDefaultText, "2024-02-29", 0, "00 25 8a d2"},
      {"DATE number", 'J', 4, 0, 0, 0, kDictDefaultNumber, "2451545", 0, "00 25 68 59"},
      {"DATE not a day", 'J', 4, 0, 0, 0, kDictDefaultText, "2023-02-29", kDefaultStatusBadValue, "ee ee ee ee"},
      {"TIME text", 'T', 4, 0, 0, 0, kDictDefaultText, "23:59:59", 0, "00 01 51 7f"},
      {"TIME without seconds", 'T', 3, 0, 0, 0, kDictDefaultText, "12:30", 0, "00 af c8"},
      {"TIME not a time", 'T', 4, 0, 0, 0, kDictDefaultText, "24:00:00", kDefaultStatusBadValue, "ee ee ee ee"},
      // TIMESTAMP: 6-byte big-endian milliseconds since day 0 (738945 days + 13:45:10.500).
      {"TIMESTAMP", 'M', 6, 0, 0, 0, kDictDefaultText, "2024-02-29 13:45:10.5", 0, "3a 11 0c 6f d4 64"},
      {"TIMESTAMP month 13", 'M', 6, 0, 0, 0, kDictDefaultText, "2024-13-01 00:00:00", kDefaultStatusBadValue,
       "ee ee ee ee ee ee"},
      // NUMBER: sign nibble, then the digits, left-aligned.
      {"NUMBER(5,2) 1.5", 'P', 3, 5, 2, 1, kDictDefaultNumber, "1.5", 0, "00 01 50"},
      {"NUMBER(5,2) -1.5", 'P', 3, 5, 2, 1, kDictDefaultNumber, "-1.5", 0, "10 01 50"},
      {"NUMBER(5,2) 999.99", 'P', 3, 5, 2, 1, kDictDefaultNumber, "999.99", 0, "09 99 99"},
      {"NUMBER(5,2) 1e2", 'P', 3, 5, 2, 1, kDictDefaultNumber, "1e2", 0, "01 00 00"},
      {"NUMBER(5,2) 0.125 takes floor(12.5 + 0.005)", 'P', 3, 5, 2, 1, kDictDefaultNumber, "0.125", 0, "00 00 12"},
      {"NUMBER(5,2) -0.001 is no negative zero", 'P', 3, 5, 2, 1, kDictDefaultNumber, "-0.001", 0, "00 00 00"},
      {"NUMBER(5,2) 1000 needs the sign nibble", 'P', 3, 5, 2, 1, kDictDefaultNumber, "1000", kDefaultStatusBadValue,
       "ee ee ee"},
      {"NUMBER(4,2) odd nibbles: last low nibble stays", 'P', 3, 4, 2, 1, kDictDefaultNumber, "-12.34", 0, "11 23 4e"},
      {"NUMBER(5,2) unsigned", 'P', 3, 5, 2, 0, kDictDefaultNumber, "123.45", 0, "12 34 5e"},
      {"NUMBER(5,2) unsigned, negative", 'P', 3, 5, 2, 0, kDictDefaultNumber, "-1", kDefaultStatusBadValue, "ee ee ee"},
      {"NUMBER(3,0) in a longer field", 'P', 4, 3, 0, 1, kDictDefaultNumber, "-7", 0, "10 07 ee ee"},
      {"NUMBER, not a number", 'P', 3, 5, 2, 1, kDictDefaultNumber, "abc", kDefaultStatusBadValue, "ee ee ee"},
      {"NUMBER, infinity", 'P', 3, 5, 2, 1, kDictDefaultNumber, "inf", kDefaultStatusBadValue, "ee ee ee"},
      // DECIMAL: digits right-aligned, then the sign nibble C or D.
      {"DECIMAL(5,2) -1.5", 'K', 3, 5, 2, 1, kDictDefaultNumber, "-1.5", 0, "00 15 0d"},
      {"DECIMAL(5,2) 1.5", 'K', 3, 5, 2, 1, kDictDefaultNumber, "1.5", 0, "00 15 0c"},
      {"DECIMAL(5,2) rounds down the third decimal", 'K', 3, 5, 2, 1, kDictDefaultNumber, "123.456", 0, "12 34 5c"},
      {"DECIMAL(5,2) from hexadecimal pairs", 'K', 3, 5, 2, 1, kDictDefaultHex, "2D312E35", 0, "00 15 0d"},
      {"DECIMAL(6,2) unsigned: no sign nibble", 'K', 3, 6, 2, 0, kDictDefaultNumber, "1234.56", 0, "12 34 56"},
      {"DECIMAL(5,2) in too short a field", 'K', 2, 5, 2, 1, kDictDefaultNumber, "1", kDefaultStatusBadValue, "ee ee"},
      // Letters without a stored default form.
      {"BCDDATE with a default", 'L', 4, 0, 0, 0, kDictDefaultText, "2024-01-01", kDefaultStatusBadValue,
       "ee ee ee ee"},
      {"BLOB with a default", 'Q', 6, 0, 0, 0, kDictDefaultHex, "00", kDefaultStatusBadValue, "ee ee ee ee ee ee"},
      {"BCDDATE without a default", 'L', 4, 0, 0, 0, kDictDefaultNone, nullptr, 0, "ee ee ee ee"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // Position 3 counts from 1, so the field starts at index 2, with two bytes in front of it that
    // must not change.
    DictRecord d = entry(k.type, 3, k.length);
    d.dr_digits = k.digits;
    d.dr_decimals = k.decimals;
    d.dr_signed = k.is_signed;
    d.dr_default_kind = k.kind;
    // The entry holds a writable pointer, so the literal is copied into a string that lives until
    // the encoder has returned.
    std::string text = k.text != nullptr ? k.text : "";
    // Cases without a text pass a true null and not a pointer to an empty string.
    d.dr_default_text = k.text != nullptr ? text.data() : nullptr;
    // The filler makes stray writes visible. It also shows half-written nibbles: -12.34 as a
    // NUMBER(4,2) takes five nibbles, 1 1 2 3 4, and the sixth keeps its e.
    Bytes record(12, 0xEE);
    EXPECT_EQ(column_default_encode(&d, record.data(), 12), k.status);
    Bytes want(12, 0xEE);
    const Bytes field = hex(k.field);
    // The expected field is laid over the same filler, so one comparison of the whole record
    // checks the field and its neighbours on both sides.
    std::copy(field.begin(), field.end(), want.begin() + 2);
    EXPECT_EQ(record, want);
  }
}

TEST(DefaultColumn, ArrayElementsRepeatTheFirstAndEveryElementMustFitTheRecord) {
  struct Case {
    const char* what;
    char type;
    const char* occurs;
    uint32_t kind;
    const char* text;
    // The room is checked for the whole array: 3 elements of 3 bytes end at 9, too far for a
    // record of 8. A length of -1 turns this check off, so the caller must then vouch for the
    // buffer.
    int32_t length;  // the record length given
    const char* record;
  } cases[] = {
      {"CHAR(3) x 3", 'C', "3  ", kDictDefaultText, "ab", 12, "61 62 20 61 62 20 61 62 20 ee ee ee"},
      {"BIT x 3 without a default", 'F', "3  ", kDictDefaultNone, nullptr, 12, "4e 4e 4e ee ee ee ee ee ee ee ee ee"},
      {"occurs 1 is one element", 'C', "1  ", kDictDefaultText, "ab", 12, "61 62 20 ee ee ee ee ee ee ee ee ee"},
      {"no room check for length -1", 'C', "3  ", kDictDefaultText, "ab", -1, "61 62 20 61 62 20 61 62 20 ee ee ee"},
      // The first element fits, the third would end at byte 9 of an 8-byte record.
      {"a later element beyond the record", 'C', "3  ", kDictDefaultText, "ab", 8,
       "ee ee ee ee ee ee ee ee ee ee ee ee"},
      {"a later element beyond the record, no default", 'F', "9  ", kDictDefaultNone, nullptr, 8,
       "ee ee ee ee ee ee ee ee ee ee ee ee"},
      {"the first element beyond the record", 'C', "1  ", kDictDefaultText, "ab", 2,
       "ee ee ee ee ee ee ee ee ee ee ee ee"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    DictRecord d = entry(k.type, 1, k.type == 'F' ? 1 : 3);
    // The count is text padded with blanks to the width of the field, copied without regard to a
    // terminator.
    std::memcpy(d.dr_occurs, k.occurs, kDictOccursWidth);
    d.dr_default_kind = k.kind;
    std::string text = k.text != nullptr ? k.text : "";
    d.dr_default_text = k.text != nullptr ? text.data() : nullptr;
    Bytes record(12, 0xEE);  // a larger buffer: nothing may land behind the record length
    // An array that does not fit is not an error. The status is still OK and not even the first
    // element is written, so the status alone does not tell a caller whether a default was stored.
    EXPECT_EQ(column_default_encode(&d, record.data(), k.length), kStatusOk);
    EXPECT_EQ(record, hex(k.record));
  }
}

TEST(DefaultColumn, HexDigitValues) {
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('7'), 7);
  EXPECT_EQ(hex_digit_value('b'), 11);
  EXPECT_EQ(hex_digit_value('F'), 15);
  // g is the first letter past the hexadecimal digits. Since -1 is the refusal, a caller has to
  // test both digits of a pair before combining them.
  EXPECT_EQ(hex_digit_value('g'), -1);
  EXPECT_EQ(hex_digit_value(' '), -1);
}

// ---- Type 7 -----------------------------------------------------------------------------------

constexpr uint32_t kPage = 8192;
// Shared by the files of both formats. The ten-character texts used as records below match this
// length exactly.
constexpr uint32_t kRecord = 10;

// A handle on a file built here byte by byte (name in a test root of its
// own), with the default record it makes freed and its borrowed header
// buffers dropped at the end.
class HandBuiltFile {
 public:
  // Members are built in the order they are declared: the name, then the test root, then the table
  // that uses both. Destruction runs backwards, so the table goes before its directory. The handle
  // can be fetched only once the table exists.
  HandBuiltFile(const char* name, uint32_t format) : name_(name), root_(true), tt_("/" + name_, format) { t = tt_.t; }
  // A copy would hold a handle pointer into the other object's table, so copying is ruled out.
  HandBuiltFile(const HandBuiltFile&) = delete;
  HandBuiltFile& operator=(const HandBuiltFile&) = delete;
  // The header buffers belong to the derived classes and are already gone when this destructor
  // runs, so the pointers are cleared before the table is torn down. The default record is a heap
  // block and is freed here, then set to null so that it is not freed again.
  ~HandBuiltFile() {
    t->header = nullptr;
    t->old_header = nullptr;
    heap_free(t->default_record);
    t->default_record = nullptr;
  }
  // Reads the file from disk on every call, so a test sees what was really written and not what
  // the handle remembers.
  Bytes file() const { return test::file_bytes(root_.file(name_)); }
  void put(const Bytes& f) { test::put_file(root_.file(name_), f); }
  // The range must lie inside the file; the iterators are not checked against its end.
  Bytes at(size_t position, size_t n) const {
    const Bytes f = file();
    return Bytes(f.begin() + static_cast<ptrdiff_t>(position), f.begin() + static_cast<ptrdiff_t>(position + n));
  }
  VdbTable* t;

 private:
  std::string name_;
  test::TempDir root_;
  test::TestTable tt_;
};

// A type-7 file of 4 pages whose header names page 2 as the default-record
// page; the handle's header buffer holds record length 10 (bytes 4-5) and the
// page number (bytes 62-65).
class Default7File : public HandBuiltFile {
 public:
  // The base comes first and sets up the handle; the header buffer follows, and the body then
  // points the handle at it.
  Default7File() : HandBuiltFile("d7.vdb", kVdbFormat7), header_(6809, 0) {
    header_[0] = 'V';
    header_[1] = '7';
    header_[2] = '4';
    header_[3] = 8;
    be(header_, 4, kRecord, 2);
    be(header_, 62, 2, 4);
    // The handle works on this buffer while the file receives a separate copy below. A test that
    // later changes header_ therefore changes what the handle believes and leaves the file alone.
    t->header = header_.data();
    t->record_length = kRecord;
    Bytes file(4 * kPage, 0);
    std::memcpy(file.data(), header_.data(), header_.size());
    // Byte 0 is the block kind 9. Bytes 1-2 give the offset of the record in the block, 0x0d = 13,
    // and bytes 3-4 hold its length, 0x0a = 10, both with the high byte first.
    const Bytes block = hex("09 00 0d 00 0a 00 00 77 00 00 00 00 00");  // byte 7: not ours, kept
    std::copy(block.begin(), block.end(), file.begin() + 2 * kPage);
    // Page 2 starts at 2 x 8192 = 16384, so the record lies at 16397, right behind the 13 block
    // bytes.
    std::memcpy(file.data() + 2 * kPage + 13, "0123456789", kRecord);
    put(file);
  }
  Bytes page2(size_t n) const { return at(2 * kPage, n); }
  Bytes header_;
};

// Leaves out the terminator, so a text of ten characters compares equal to a ten-byte record.
Bytes text_bytes(const char* s) { return Bytes(s, s + std::strlen(s)); }

TEST(Vdb7DefaultRecord, ReadsTheBlockOnceAndReplacesTheRecordInIt) {
  Default7File f;
  Bytes out(kRecord, 0);
  // The first buffer is the new record to store and the second receives the current one; a null
  // pointer leaves that half out. This call only reads.
  ASSERT_EQ(f.t->ops->vdb_op_default_record(f.t, nullptr, 0, out.data(), kRecord), kStatusOk);
  EXPECT_EQ(out, text_bytes("0123456789"));
  ASSERT_NE(f.t->default_record, nullptr);
  EXPECT_EQ(Bytes(f.t->default_record, f.t->default_record + kRecord), out);

  Bytes changed = f.file();  // the handle keeps what it read
  changed[2 * kPage + 13] = 'X';
  f.put(changed);
  // A length above the record's is accepted, but the vector has just 10 bytes, so no more than the
  // record may be written. The old text comes back because the copy on the handle answers the
  // call.
  ASSERT_EQ(f.t->ops->vdb_op_default_record(f.t, nullptr, 0, out.data(), kRecord + 5), kStatusOk);
  EXPECT_EQ(out, text_bytes("0123456789"));

  // Both buffers: the record as the file holds it goes out, then the new one is stored.
  const Bytes in = text_bytes("ABCDEFGHIJ");
  // A replacement goes back to the file: X, changed behind the handle's back, shows up in the
  // output here although the plain read before it did not see it.
  ASSERT_EQ(f.t->ops->vdb_op_default_record(f.t, in.data(), kRecord, out.data(), kRecord), kStatusOk);
  EXPECT_EQ(out, text_bytes("X123456789"));
  // The stored record changes while the 0x77 in byte 7 survives, so the block is read, altered and
  // written back, not built anew. The 24th byte shows that nothing is written past the record.
  EXPECT_EQ(f.page2(24), hex("09 00 0d 00 0a 00 00 77 00 00 00 00 00 41 42 43 44 45 46 47 48 49 4a 00"));
  EXPECT_EQ(Bytes(f.t->default_record, f.t->default_record + kRecord), in);
}

TEST(Vdb7DefaultRecord, RefusesShortBuffersAndDamagedBlocks) {
  struct Case {
    const char* what;
    size_t file_at;  // a file byte to change (0: none)
    uint8_t value;
    uint32_t page;  // the header's default-record page
    // A length of -1 also means that a null pointer is passed for that buffer, so each case uses
    // one direction.
    int32_t in_length, out_length;
    StatusCode status;
  } cases[] = {
      {"out buffer shorter than the record", 0, 0, 2, -1, 9, kDefault7StatusShort},
      {"new record shorter than the record", 0, 0, 2, 9, -1, kDefault7StatusShort},
      {"block kind not 9", 2 * kPage, 8, 2, -1, 10, kDefault7StatusKind},
      {"record offset past the block", 2 * kPage + 2, 14, 2, -1, 10, kDefault7StatusKind},
      {"no default-record page", 0, 0, 0, -1, 10, kDefault7StatusRead},
      {"a page beyond the file", 0, 0, 9, -1, 10, kDefault7StatusRead},
      {"replacing in a damaged block", 2 * kPage, 8, 2, 10, -1, kDefault7StatusKind},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Default7File f;
    Bytes file = f.file();
    // 0 means no change, so the very first byte of the file cannot be damaged through this table.
    if (k.file_at != 0) file[k.file_at] = k.value;
    f.put(file);
    // Set in the handle's header buffer after the file was written, so the page number is what the
    // handle follows, while the file still names page 2. Page 0 (none) and page 9 of a 4-page file
    // both end in the read status.
    be(f.header_, 62, k.page, 4);
    const Bytes in = text_bytes("ABCDEFGHIJ");
    Bytes out(kRecord, 0xEE);
    EXPECT_EQ(f.t->ops->vdb_op_default_record(f.t, k.in_length >= 0 ? in.data() : nullptr, k.in_length,
                                              k.out_length >= 0 ? out.data() : nullptr, k.out_length),
              k.status);
    EXPECT_EQ(out, Bytes(kRecord, 0xEE));
    EXPECT_EQ(f.file(), file);  // nothing written
  }
}

TEST(Vdb7DefaultRecord, StoreWritesTheBlockAndGivesANewFileItsPage) {
  // Page 2 is already known to the header in the first round; in the second the header holds 0 and
  // the store has to choose a page.
  for (uint32_t page : {2u, 0u}) {
    SCOPED_TRACE(page);
    Default7File f;
    be(f.header_, 62, page, 4);
    // Taken from the product heap because the fixture's destructor releases it with heap_free.
    f.t->default_record = static_cast<uint8_t*>(heap_alloc(kRecord));
    std::memcpy(f.t->default_record, "abcdefghij", kRecord);
    ASSERT_EQ(default_record_store(f.t), kStatusOk);
    // Byte 7 is 00 here, unlike after a replacement: the store writes a complete new block and
    // does not keep what the page held.
    EXPECT_EQ(f.page2(24), hex("09 00 0d 00 0a 00 00 00 00 00 00 00 00 61 62 63 64 65 66 67 68 69 6a 00"));
    // In the round that began with 0, the page chosen is recorded in the header buffer, where
    // later reads look for it.
    EXPECT_EQ(Bytes(f.header_.begin() + 62, f.header_.begin() + 66), hex("00 00 00 02"));
  }
  // This handle has not read or been given a default record, so there is nothing to store.
  Default7File none;
  EXPECT_EQ(default_record_store(none.t), kDefaultStatusNoRecord);
}

TEST(Vdb7DefaultRecord, IndexNumberCheck) {
  Default7File f;
  f.header_[70] = 3;  // index count
  // With index 1 current, the number that passes is the next one, 2. Its sign does not matter, so
  // -2 passes too, while 1 and 0 are refused.
  f.t->cur_index = 1;
  EXPECT_EQ(vdb7_index_number_check(f.t, 2), kStatusOk);
  EXPECT_EQ(vdb7_index_number_check(f.t, -2), kStatusOk);
  EXPECT_EQ(vdb7_index_number_check(f.t, 1), kDefault7StatusIndex);
  EXPECT_EQ(vdb7_index_number_check(f.t, 0), kDefault7StatusIndex);
  // 4 would again be the next number, but the header counts 3 indexes, so the upper bound refuses
  // it.
  f.t->cur_index = 3;
  EXPECT_EQ(vdb7_index_number_check(f.t, 4), kDefault7StatusIndex);  // beyond the index count
}

// ---- Old formats ------------------------------------------------------------------------------

// An old-format handle (index extent {1, 10 blocks, at 1024}, data extent at
// 2048) with 64-byte blocks: the schema area runs from 1024 + 11 x 64 = 1728
// to 2048. The file holds a marker with a 5-byte stream there, then the
// 10-byte default record at 1728 + 31 + 5 = 1764.
class DefaultOldFile : public HandBuiltFile {
 public:
  // The version is a character in header byte 1. Version 5 and version 6 files differ in whether a
  // missing schema area can be made.
  explicit DefaultOldFile(char version = '6') : HandBuiltFile("old.vdb", kVdbFormatOld), header_(1024 + 16, 0) {
    header_[1] = static_cast<uint8_t>(version);
    be(header_, 4, kRecord, 2);
    t->old_header = header_.data();
    t->block_size = 64;
    Bytes file(3000, 0);
    // Bytes 7-10 hold the stream length, 5. The 17 bytes given here are the start of a 31-byte
    // marker; the rest stays 0.
    const Bytes marker = hex("01 53 43 48 45 4d 41 00 00 00 05 12 34 00 00 00 01");
    std::copy(marker.begin(), marker.end(), file.begin() + 1728);
    // Written as one text: five bytes of stream at 1759, then the record at 1764. A wrong stream
    // length would shift the record and show as s characters or missing digits.
    std::memcpy(file.data() + 1728 + 31, "sssss0123456789", 15);
    put(file);
  }

 private:
  Bytes header_;
};

TEST(VdbOldDefaultRecord, ReadsAndReplacesTheRecordBehindTheSchemaStream) {
  DefaultOldFile f;
  Bytes out(kRecord, 0);
  ASSERT_EQ(f.t->ops->vdb_op_default_record(f.t, nullptr, 0, out.data(), kRecord), kStatusOk);
  EXPECT_EQ(out, text_bytes("0123456789"));
  const Bytes in = text_bytes("ABCDEFGHIJ");
  const Bytes before = f.file();
  // The old record is handed out before the new one is stored, so one call can swap them.
  ASSERT_EQ(f.t->ops->vdb_op_default_record(f.t, in.data(), kRecord, out.data(), kRecord), kStatusOk);
  EXPECT_EQ(out, text_bytes("0123456789"));
  Bytes want = before;
  std::copy(in.begin(), in.end(), want.begin() + 1764);
  EXPECT_EQ(f.file(), want);  // marker and stream as they were

  // The handle's copy exists because of the calls above, so it can be altered in place.
  // default_record_store must then find the same spot behind the stream as the replacement did.
  std::memcpy(f.t->default_record, "klmnopqrst", kRecord);
  ASSERT_EQ(default_record_store(f.t), kStatusOk);
  EXPECT_EQ(f.at(1764, kRecord), text_bytes("klmnopqrst"));
}

TEST(VdbOldDefaultRecord, RefusesWhatTheSchemaAreaCannotHold) {
  struct Case {
    const char* what;
    // The record starts after marker and stream and must end by 2048. A length of 280 puts it at
    // 1728 + 31 + 280 = 2039, where 9 bytes are left for a record of 10.
    uint32_t stream_length;  // marker bytes 7-10
    size_t file_size;
    bool replace;
    int32_t length;
    StatusCode status;
  } cases[] = {
      {"out buffer shorter than the record", 5, 3000, false, 9, kDefaultOldStatusShort},
      {"new record shorter than the record", 5, 3000, true, 9, kDefaultOldStatusShort},
      {"stream running past the area: read", 0x10000, 3000, false, 10, kDefaultOldStatusReadSkip},
      {"stream running past the area: write", 0x10000, 3000, true, 10, kDefaultOldStatusReadSkip},
      {"stream ending 9 bytes before the area's end", 2048 - 1728 - 31 - 9, 3000, false, 10, kDefaultOldStatusReadSkip},
      {"file ends inside the record", 5, 1770, false, 10, kDefaultOldStatusReadShort},
      {"file ends inside the marker", 5, 1740, false, 10, kDefaultOldStatusReadMarker},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    DefaultOldFile f;
    Bytes file = f.file();
    be(file, 1728 + 7, k.stream_length, 4);
    // Cuts the file short. At 1770 the record from 1764 has 6 of its 10 bytes; at 1740 just 12 of
    // the marker's 31 bytes remain, so an earlier step fails with another status.
    file.resize(k.file_size);
    f.put(file);
    const Bytes in = text_bytes("ABCDEFGHIJ");
    Bytes out(kRecord, 0xEE);
    // The length goes in for both directions, also beside a null pointer, so it is the pointer
    // that decides whether a direction is used.
    EXPECT_EQ(f.t->ops->vdb_op_default_record(f.t, k.replace ? in.data() : nullptr, k.length,
                                              k.replace ? nullptr : out.data(), k.length),
              k.status);
    EXPECT_EQ(out, Bytes(kRecord, 0xEE));
    EXPECT_EQ(f.file(), file);
  }
  DefaultOldFile f;  // the write's own statuses
  Bytes file = f.file();
  be(file, 1728 + 7, 0x10000, 4);
  f.put(file);
  // Supplied by hand so that the write is reached without a read before it, which would fail first
  // with its own status.
  f.t->default_record = static_cast<uint8_t*>(heap_alloc(kRecord));
  std::memset(f.t->default_record, 'z', kRecord);
  EXPECT_EQ(vdb_old_default_write(f.t), kDefaultOldStatusWriteSkip);
  // The stream length is still too large, but the marker can no longer be read in full, and that
  // is reported first.
  file.resize(1740);
  f.put(file);
  EXPECT_EQ(vdb_old_default_write(f.t), kDefaultOldStatusWriteMarker);
  // The file must keep its shortened size as well: a refused write may not extend it.
  EXPECT_EQ(f.file(), file);
}

int g_room_calls = 0;
// Makes room as the schema storage does: two blocks fewer in the first index
// extent, so that the area starts at 1024 + 9 x 100 = 1924.
StatusCode take_two_blocks(VdbTable* t, uint8_t* marker, uint32_t length) {
  // Counted so that the test can tell one request for room from none or several.
  ++g_room_calls;
  // A null marker and length 0 mean that room is wanted without a schema to store.
  EXPECT_EQ(marker, nullptr);
  EXPECT_EQ(length, 0u);
  // The extent shrinks from 10 blocks to 8. That leaves 2048 - 1924 = 124 bytes for the area,
  // enough for the 31-byte marker and the 10-byte record.
  t->extents->items[0].count -= 2;
  return kStatusOk;
}

TEST(VdbOldDefaultRecord, AFileWithoutSchemaAreaGetsOneOnlyInVersion6) {
  const Bytes in = text_bytes("ABCDEFGHIJ");
  Bytes out(kRecord, 0xEE);
  for (char version : {'5', '6'}) {
    SCOPED_TRACE(version);
    DefaultOldFile f(version);
    f.t->block_size = 100;  // 1024 + 11 x 100 lies beyond the data extent at 2048
    const Bytes file = f.file();
    EXPECT_EQ(f.t->ops->vdb_op_default_record(f.t, nullptr, 0, out.data(), kRecord), kDefaultOldStatusNoArea);
    // Asking for the old record as well makes the read come first. It finds no area, so the call
    // ends before room is even tried for.
    EXPECT_EQ(f.t->ops->vdb_op_default_record(f.t, in.data(), kRecord, out.data(), kRecord), kDefaultOldStatusNoArea);
    // With neither buffer there is nothing to do, and the missing area is not an error.
    EXPECT_EQ(f.t->ops->vdb_op_default_record(f.t, nullptr, 0, nullptr, 0), kStatusOk);
    // Storing alone is the case that may create the area. Version 5 refuses at once; version 6
    // tries to make room, and the status of that attempt is passed on.
    EXPECT_EQ(f.t->ops->vdb_op_default_record(f.t, in.data(), kRecord, nullptr, 0),
              version == '5' ? kDefaultOldStatusNoRoom : kSchemaStatusNoArea);  // no spare index blocks
    EXPECT_EQ(f.file(), file);
  }
  DefaultOldFile f('6');
  f.t->block_size = 100;
  vdb_old_set_schema_room_maker(take_two_blocks);
  g_room_calls = 0;
  // The maker changes only the extent in memory. The call then has to work out the area's start
  // again from the new count, since the old start lay beyond the data extent.
  EXPECT_EQ(f.t->ops->vdb_op_default_record(f.t, in.data(), kRecord, nullptr, 0), kStatusOk);
  vdb_old_set_schema_room_maker(nullptr);
  EXPECT_EQ(g_room_calls, 1);
  EXPECT_EQ(f.at(1924, 31), Bytes(31, 0));  // an empty marker
  EXPECT_EQ(f.at(1924 + 31, kRecord), in);
  // The buffer is shared by every call in this test, so this one check covers the refused reads as
  // well.
  EXPECT_EQ(out, Bytes(kRecord, 0xEE));
}

// The committed version-5 fixture has no schema area: its first index extent
// (2 blocks of 512 at 512) reaches its data extent at 1536.
class VdbOldDefaultFixture : public ::testing::Test, protected test::FixtureRoot {};

TEST_F(VdbOldDefaultFixture, AVersion5FileWithoutSchemaAreaHasNoDefaultRecord) {
  // Works on a copy, so the committed file stays available for the comparison at the end.
  const std::string path = copy("old_v5");
  test::OldFile f;
  ASSERT_EQ(f.open(path, 'R'), kStatusOk);
  Bytes out(64, 0xEE);
  const Bytes in(64, 'a');
  EXPECT_EQ(f.t->ops->vdb_op_default_record(f.t, nullptr, 0, out.data(), 64), kDefaultOldStatusNoArea);
  // The same status as for the hand-built version 5 file, here on a real one: storing must not try
  // to shift blocks to make an area.
  EXPECT_EQ(f.t->ops->vdb_op_default_record(f.t, in.data(), 64, nullptr, 0), kDefaultOldStatusNoRoom);
  EXPECT_EQ(out, Bytes(64, 0xEE));
  // Closing comes before the comparison so that anything written on close would show as a
  // difference too.
  f.close();
  EXPECT_EQ(test::file_bytes(host("old_v5")), test::file_bytes(test::fixture_dir() + "/old_v5.vdb"));
}

}  // namespace
}  // namespace vorn
