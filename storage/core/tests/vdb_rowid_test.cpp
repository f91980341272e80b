/*
 * Checks how row ids are turned into key bytes and back by three codecs: plain, checked and type
 * 7. Tables of cases fix the exact bytes, the status and what a refused call leaves behind, and a
 * round trip then feeds the output of put to get. Type 7 decoding also needs the table's page and
 * slot limits, which reach the codec through a process-wide limits source; tests that install one
 * put the earlier one back. The choice of the old-format codec sticks for a process, so it is
 * tested in child processes.
 */
#include "storage/core/vdb_rowid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/text.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;

// No expected encoding below contains this value, so a byte that still holds it was not written.
constexpr uint8_t kUntouched = 0xEE;

const RowIdCodec& plain = kRowIdCodecs[kRowIdCodecPlain];
const RowIdCodec& checked = kRowIdCodecs[kRowIdCodecChecked];
const RowIdCodec& type7 = kRowIdCodecs[kRowIdCodecType7];

// Stands in for a table handle: the limits source reads the limits straight
// from the pointer it is given.
Vdb7RowIdLimits limits_of(const VdbTable* table) { return *reinterpret_cast<const Vdb7RowIdLimits*>(table); }
// Undoes limits_of. The pointer really leads to a Vdb7RowIdLimits, so it may be handed to a codec
// only while limits_of is the limits source or the codec ignores the table, and the limits must
// outlive the call.
const VdbTable* as_table(const Vdb7RowIdLimits* limits) { return reinterpret_cast<const VdbTable*>(limits); }

// The size of bytes decides how much is allocated and length is what put is told, so the two must
// agree in a row or put could write past the buffer.
struct PutCase {
  const char* name;
  const RowIdCodec* codec;
  int32_t length;
  RowId id;
  StatusCode status;
  Bytes bytes;  // the whole buffer afterwards; it starts filled with kUntouched
};

// In four bytes the checked form shifts the id left by one and sets bits 31 and 0: 5 becomes 0x0A,
// then 0x8000000B. Zero stays all zero. The shift and the marks leave 30 bits, hence the limit
// 0x3FFFFFFF. In three bytes checked matches plain. A refusal for size in the three-byte form
// still overwrites the buffer, while the other refusals leave it alone.
const PutCase kPutCases[] = {
    {"plain 3 bytes", &plain, 3, {0, 1}, 0, {0x00, 0x00, 0x01}},
    {"plain 3 bytes largest", &plain, 3, {0, 0xFFFFFF}, 0, {0xFF, 0xFF, 0xFF}},
    {"plain 3 bytes too big", &plain, 3, {0, 0x1000000}, kStatusRowIdTooBig, {0x00, 0x00, 0x00}},
    {"plain 4 bytes", &plain, 4, {0, 0x01020304}, 0, {0x01, 0x02, 0x03, 0x04}},
    {"plain longer buffer writes 4", &plain, 6, {0, 5}, 0, {0x00, 0x00, 0x00, 0x05, kUntouched, kUntouched}},
    {"plain 2 bytes", &plain, 2, {0, 1}, kStatusRowIdBufferShort, {kUntouched, kUntouched}},
    {"plain 0 bytes", &plain, 0, {0, 1}, kStatusRowIdBufferShort, {}},
    {"checked 3 bytes", &checked, 3, {0, 5}, 0, {0x00, 0x00, 0x05}},
    {"checked 3 bytes too big", &checked, 3, {0, 0x1000000}, kStatusRowIdTooBig, {0x00, 0x00, 0x00}},
    {"checked 4 bytes", &checked, 4, {0, 5}, 0, {0x80, 0x00, 0x00, 0x0B}},
    {"checked zero", &checked, 4, {0, 0}, 0, {0x00, 0x00, 0x00, 0x00}},
    {"checked largest", &checked, 4, {0, 0x3FFFFFFF}, 0, {0xFF, 0xFF, 0xFF, 0xFF}},
    {"checked too big",
     &checked,
     4,
     {0, 0x40000000},
     kStatusRowIdCheckedTooBig,
     {kUntouched, kUntouched, kUntouched, kUntouched}},
    {"checked 2 bytes", &checked, 2, {0, 1}, kStatusRowIdBufferShort, {kUntouched, kUntouched}},
    {"type 7 first record", &type7, 6, {3, 0}, 0, {0x00, 0x00, 0x00, 0x03, 0x00, 0x00}},
    {"type 7 byte order", &type7, 6, {0x01020304, 0x0506}, 0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
    {"type 7 zeroes the rest", &type7, 8, {3, 1}, 0, {0x00, 0x00, 0x00, 0x03, 0x00, 0x01, 0x00, 0x00}},
    {"type 7 short buffer", &type7, 5, {3, 1}, kStatusVdb7RowIdPutShort, Bytes(5, kUntouched)},
    {"type 7 slot wider than 2 bytes", &type7, 6, {3, 0x10000}, kStatusRowIdBadSlot, Bytes(6, kUntouched)},
};

// Comparing the whole buffer, not just the encoded part, also catches a put that pads where it
// should not or fails to zero the rest of a longer type 7 buffer.
TEST(RowIdCodec, PutWritesExactBytesOrRefuses) {
  for (const PutCase& c : kPutCases) {
    SCOPED_TRACE(c.name);
    Bytes buffer(c.bytes.size(), kUntouched);
    EXPECT_EQ(c.codec->put(nullptr, buffer.data(), c.length, c.id), c.status);
    EXPECT_EQ(buffer, c.bytes);
  }
}

// Type 7 tests the length even without a buffer, so length 6 succeeds and length 2 is short. The
// other two treat a null buffer as too short whatever length is claimed. On the get side each
// codec reports its own short status, and out must come through all three refusals unchanged.
TEST(RowIdCodec, NullBuffers) {
  EXPECT_EQ(type7.put(nullptr, nullptr, 6, RowId{3, 1}), kStatusOk);  // accepted, nothing written
  EXPECT_EQ(type7.put(nullptr, nullptr, 2, RowId{3, 1}), kStatusVdb7RowIdPutShort);
  EXPECT_EQ(plain.put(nullptr, nullptr, 4, RowId{0, 1}), kStatusRowIdBufferShort);
  EXPECT_EQ(checked.put(nullptr, nullptr, 4, RowId{0, 1}), kStatusRowIdBufferShort);
  RowId out{77, 77};
  EXPECT_EQ(plain.get(nullptr, ByteSpan{nullptr, 4}, &out), kStatusRowIdShort);
  EXPECT_EQ(checked.get(nullptr, ByteSpan{nullptr, 4}, &out), kStatusRowIdCheckedShort);
  EXPECT_EQ(vdb7_rowid_decode(ByteSpan{nullptr, 6}, Vdb7RowIdLimits{10, 4}, &out), kStatusVdb7RowIdGetShort);
  EXPECT_EQ(out, (RowId{77, 77}));
}

struct GetCase {
  const char* name;
  const RowIdCodec* codec;  // null: type 7 against kLimits
  Bytes bytes;
  StatusCode status;
  RowId id;  // when status is 0
};

constexpr Vdb7RowIdLimits kLimits{10, 4};  // pages 3 to 9, slots 0 to 3

// Decoding checked bytes reverses the marks: 0x8000000B without bits 31 and 0 is 0x0A, and shifted
// right gives 5. Both marks must be present unless the value is zero. The high-byte rows catch a
// decoder that drops upper bytes: 0x01000003 would pass as page 3, and slot 0x0100 as slot 0.
const GetCase kGetCases[] = {
    {"plain 3 bytes", &plain, {0xFF, 0xFF, 0xFF}, 0, {0, 0xFFFFFF}},
    {"plain 4 bytes", &plain, {0x01, 0x02, 0x03, 0x04}, 0, {0, 0x01020304}},
    {"plain reads 4 of 5", &plain, {0x00, 0x00, 0x00, 0x07, 0x99}, 0, {0, 7}},
    {"plain 2 bytes", &plain, {0x00, 0x01}, kStatusRowIdShort, {}},
    {"checked 3 bytes", &checked, {0x00, 0x00, 0x05}, 0, {0, 5}},
    {"checked 4 bytes", &checked, {0x80, 0x00, 0x00, 0x0B}, 0, {0, 5}},
    {"checked zero", &checked, {0x00, 0x00, 0x00, 0x00}, 0, {0, 0}},
    {"checked largest", &checked, {0xFF, 0xFF, 0xFF, 0xFF}, 0, {0, 0x3FFFFFFF}},
    {"checked without marks", &checked, {0x00, 0x00, 0x00, 0x0A}, kStatusRowIdCheckedBad, {}},
    {"checked without bit 0", &checked, {0x80, 0x00, 0x00, 0x0A}, kStatusRowIdCheckedBad, {}},
    {"checked without bit 31", &checked, {0x00, 0x00, 0x00, 0x0B}, kStatusRowIdCheckedBad, {}},
    {"checked 2 bytes", &checked, {0x00, 0x01}, kStatusRowIdCheckedShort, {}},
    {"type 7 first record", nullptr, {0x00, 0x00, 0x00, 0x03, 0x00, 0x00}, 0, {3, 0}},
    {"type 7 last record", nullptr, {0x00, 0x00, 0x00, 0x09, 0x00, 0x03, 0x55}, 0, {9, 3}},
    {"type 7 page 0", nullptr, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, kStatusRowIdBadPage, {}},
    {"type 7 page 2", nullptr, {0x00, 0x00, 0x00, 0x02, 0x00, 0x00}, kStatusRowIdBadPage, {}},
    {"type 7 high-water page", nullptr, {0x00, 0x00, 0x00, 0x0A, 0x00, 0x00}, kStatusRowIdBadPage, {}},
    {"type 7 page in high byte", nullptr, {0x01, 0x00, 0x00, 0x03, 0x00, 0x00}, kStatusRowIdBadPage, {}},
    {"type 7 slot = slots per page", nullptr, {0x00, 0x00, 0x00, 0x03, 0x00, 0x04}, kStatusRowIdBadSlot, {}},
    {"type 7 slot in high byte", nullptr, {0x00, 0x00, 0x00, 0x03, 0x01, 0x00}, kStatusRowIdBadSlot, {}},
    {"type 7 5 bytes", nullptr, {0x00, 0x00, 0x00, 0x03, 0x00}, kStatusVdb7RowIdGetShort, {}},
};

TEST(RowIdCodec, GetDecodesExactBytesOrRefuses) {
  for (const GetCase& c : kGetCases) {
    SCOPED_TRACE(c.name);
    ByteSpan span{c.bytes.data(), static_cast<int32_t>(c.bytes.size())};
    RowId out{77, 77};
    // The type 7 rows call the decoder directly with kLimits, so they do not depend on which
    // limits source is installed.
    StatusCode status = c.codec != nullptr ? c.codec->get(nullptr, span, &out) : vdb7_rowid_decode(span, kLimits, &out);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(out, (c.status == 0 ? c.id : RowId{77, 77}));  // untouched on failure
  }
}

// The ids sit at the edges of what each form can hold, such as 0xFFFFFF in three bytes and
// 0x3FFFFFFF in the four-byte checked form.
TEST(RowIdCodec, RoundTripsThroughEveryForm) {
  struct Form {
    const RowIdCodec* codec;
    int32_t length;
    std::vector<RowId> ids;
  } forms[] = {
      {&plain, 3, {{0, 0}, {0, 1}, {0, 0x123456}, {0, 0xFFFFFF}}},
      {&plain, 4, {{0, 0}, {0, 0x01000000}, {0, 0xFFFFFFFF}}},
      {&checked, 3, {{0, 0}, {0, 1}, {0, 0xFFFFFF}}},
      {&checked, 4, {{0, 0}, {0, 1}, {0, 0x2AAAAAAA}, {0, 0x3FFFFFFF}}},
      {&type7, 6, {{3, 0}, {0x12345, 0x1FF}, {0xFFFFFFFE, 0xFFFE}}},
  };
  // Both limits are exclusive, so the largest type 7 id in the list, page 0xFFFFFFFE and slot
  // 0xFFFE, is the last one these limits admit.
  Vdb7RowIdLimits wide{0xFFFFFFFF, 0xFFFF};
  // Setting a source returns the one it replaces; it is kept so the end of the test can reinstate
  // it for the rest of the process.
  Vdb7RowIdLimitsFn registered = vdb7_rowid_set_limits_source(limits_of);
  for (const Form& f : forms) {
    for (RowId id : f.ids) {
      SCOPED_TRACE(testing::Message() << f.length << " [" << id.page << "." << id.slot << "]");
      uint8_t buffer[8];
      ASSERT_EQ(f.codec->put(as_table(&wide), buffer, f.length, id), kStatusOk);
      RowId back{77, 77};
      ASSERT_EQ(f.codec->get(as_table(&wide), ByteSpan{buffer, f.length}, &back), kStatusOk);
      EXPECT_EQ(back, id);
    }
  }
  vdb7_rowid_set_limits_source(registered);
}

// The same six bytes, page 5 slot 1, are refused or accepted purely by the limits in force. With a
// page limit of 5 the page is just outside; with 6 it is the last one inside.
TEST(RowIdCodec, Type7GetChecksAgainstTheTablesLimits) {
  const uint8_t page5[] = {0x00, 0x00, 0x00, 0x05, 0x00, 0x01};
  ByteSpan span{page5, 6};
  RowId out{};
  Vdb7RowIdLimits small{5, 8}, large{6, 8};

  // No limits source: nothing is known to be inside the file.
  Vdb7RowIdLimitsFn registered = vdb7_rowid_set_limits_source(nullptr);
  EXPECT_EQ(vdb7_rowid_codec()->get(as_table(&large), span, &out), kStatusRowIdBadPage);

  vdb7_rowid_set_limits_source(limits_of);
  EXPECT_EQ(vdb7_rowid_codec()->get(as_table(&small), span, &out), kStatusRowIdBadPage);
  // The null table has to be turned down before the limits source is asked, because limits_of
  // would read through the null pointer.
  EXPECT_EQ(vdb7_rowid_codec()->get(nullptr, span, &out), kStatusRowIdBadPage);
  ASSERT_EQ(vdb7_rowid_codec()->get(as_table(&large), span, &out), kStatusOk);
  EXPECT_EQ(out, (RowId{5, 1}));
  vdb7_rowid_set_limits_source(registered);
}

// Page and slot are unsigned but print as signed 32-bit numbers, so 0x80000000 shows as
// -2147483648. The longest text is 25 characters, 11 for each number plus brackets and dot, and
// the buffer needs one more for the terminator. The return value leaves the terminator out.
TEST(RowIdText, PrintsPageAndSlotAsSignedNumbers) {
  struct Case {
    RowId id;
    const char* text;
  } cases[] = {
      {{3, 7}, "[3.7]"},
      {{0, 0}, "[0.0]"},
      {kRowIdWholeTable, "[-1.-1]"},
      {{0x80000000, 0x80000000}, "[-2147483648.-2147483648]"},  // the longest
  };
  for (const Case& c : cases) {
    char buf[kRowIdTextSize];
    EXPECT_EQ(vdb_rowid_text(buf, sizeof buf, c.id), static_cast<int>(std::strlen(c.text)));
    EXPECT_STREQ(buf, c.text);
  }
}

// Decides the old-format codec in a fresh process. args[0]: "set" to set
// VDBROWIDCHECK before the first choice; args[1]: "set" to set it afterwards.
// Exits with the index of the pair chosen, or 99 when the choice changed.
VORN_TEST_CHILD(rowid_choice) {
  const char kName[] = "VDBROWIDCHECK";
  // Replaces whatever the child inherited from its parent before the first choice is made;
  // otherwise the test's outcome would depend on the environment it is run from.
  env_put(kName, sizeof kName - 1, "", 0);
  if (args.at(0) == "set") env_put(kName, sizeof kName - 1, "x", 1);
  const RowIdCodec* first = vdb_rowid_codec();
  if (args.at(1) == "set") env_put(kName, sizeof kName - 1, "x", 1);
  const RowIdCodec* second = vdb_rowid_codec();
  // Both pointers lead into kRowIdCodecs, so subtracting its start gives the index that the parent
  // compares with the expected pair.
  return first == second ? static_cast<int>(first - kRowIdCodecs) : 99;
}

// A row cannot share a process with another, since the first call to vdb_rowid_codec settles the
// answer for all later ones.
TEST(RowIdCodecChoice, VdbRowIdCheckPicksTheCheckedPairOncePerProcess) {
  struct Case {
    const char* before;
    const char* after;
    int pair;
  } cases[] = {
      {"-", "-", kRowIdCodecPlain},
      {"set", "-", kRowIdCodecChecked},
      {"-", "set", kRowIdCodecPlain},  // set too late: the first choice holds
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.before << " " << c.after);
    EXPECT_EQ(test::spawn_child("rowid_choice", {c.before, c.after}).wait(), c.pair);
  }
}

}  // namespace
}  // namespace vorn
