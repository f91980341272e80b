// The process columns over entries of a real segment (in a platform root of
// the test's own): each cell from bytes set at their offsets, and damaged
// entries whose texts have no end and whose numbers point outside the
// segment's tables.
#include "tools/hostconsole/columns/columns.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/proc/plat_process.h"
#include "runtime/base/bytes.h"
#include "runtime/pstat/pstat.h"
#include "testsupport/testsupport.h"
#include "tools/common/tests/standin/standin_driver.h"

namespace vorn {
namespace {

// Writes known bytes into one zeroed entry of an attached segment and compares the text that each
// column's formatter makes of them. The fixture attaches the segment, restores the shared column
// table and terminal groups, and gives the tests partition 2's entry; they set fields at their
// offsets and look the cell up by title. Formatters are called directly, so the masking done by
// process_column_cell plays no part here. The last test covers the console padding, which needs no
// segment.
constexpr int kPartitions = 4;

class Columns : public ::testing::Test {
 protected:
  // The column table and the group table outlive a test, so both are put back before each one. The
  // entry is zeroed before its mark is set, so a field that a test leaves alone reads as zero.
  void SetUp() override {
    ASSERT_EQ(test::test_segment_attach(kPartitions), 0);
    process_columns_reset();
    process_columns_groups_clear();
    e_ = pstat_entry(2);
    std::memset(e_, 0, pstat_layout().entry_size);
    e_[kPeMark] = kPeMarkOwned;
  }
  void TearDown() override { test::test_segment_detach(); }

  // Runs the formatter of the column titled title on partition 2's entry. The buffer starts full
  // of 'x', so a formatter that writes nothing cannot pass for an empty cell, and the returned
  // length must match the terminated text.
  std::string cell(const char* title) {
    for (size_t c = 0; c < kProcessColumns; ++c) {
      const ProcessColumn& column = process_columns()[c];
      if (std::strcmp(column.title, title) != 0) continue;
      char buffer[kColumnCellSize];
      std::memset(buffer, 'x', sizeof buffer);
      const int n = column.format(buffer, sizeof buffer, e_, 2);
      EXPECT_EQ(static_cast<size_t>(n), std::strlen(buffer));
      return buffer;
    }
    ADD_FAILURE() << "no column " << title;
    return "";
  }
  // Copies without the NUL: the zeroed entry ends a short text, while one that fills its field,
  // such as the eight letters of GLOBNAME, ends only at the field's limit.
  void text_at(uint32_t offset, const char* text) { std::memcpy(e_ + offset, text, std::strlen(text)); }

  // Built before SetUp and destroyed after TearDown, so it outlasts the attached segment.
  test::TempDir root_{true};
  uint8_t* e_ = nullptr;
};

TEST_F(Columns, EachCellReadsItsField) {
  const uint32_t self = plat::plat_process_current_id();
  text_at(kPeUserMessage, "MSGTEXT1");
  e_[kPeVersion] = 0x61;
  e_[kPeProgrammable] = 'P';
  e_[kPeState] = 'D';
  text_at(kPeGlobalName, "GLOBNAME");
  e_[kPeLastError1] = 0x1A;
  e_[kPeLastError2] = 7;
  e_[kPeDevice] = 0xFC;
  text_at(kPeUserId1, "alice");
  put_le(e_ + kPePid, self, 4);
  put_le(e_ + kPeTerminal, 42, 2);
  put_le(e_ + kPeTextPart, 3, 2);
  put_le(e_ + kPeGlobPart, 4, 2);
  put_le(e_ + kPeDataPart, 5, 2);
  put_le(e_ + kPeChild, 12, 2);
  put_le(e_ + kPeChain, 345, 2);
  put_le(e_ + kPeClientIpv4, 0x0A000102, 4);
  // The size is split: 0x0304 in the low word and 1 in the high byte make 0x10304, that is 66308
  // KB.
  put_le(e_ + kPeHeapKbLow, 0x0304, 2);
  e_[kPeHeapKbHigh] = 1;
  e_[kPeTermType] = 'H';
  text_at(kPeClientAddr, "pc-17");
  const uint8_t mac[6] = {0x00, 0x1B, 0x44, 0x11, 0x3A, 0xB7};
  // One copy fills both MAC fields, as the two bytes at 108 are followed directly by the four at
  // 110.
  std::memcpy(e_ + kPeMacHigh, mac, sizeof mac);
  e_[kPeConnType] = 3;
  put_le(e_ + kPeInstanceId, 99, 4);
  // Rising bytes show the order: the first three UUID groups print byte-reversed (10 11 12 13
  // gives 13121110), the last two as stored.
  for (int i = 0; i < 16; ++i) e_[kPeSessionUuid + i] = static_cast<uint8_t>(0x10 + i);

  const struct {
    const char* title;
    std::string text;
  } cases[] = {
      {" ", " "},
      {"PART", "2"},
      {"TERM", "42"},
      {"USERMSG", "MSGTEXT1"},
      {"USERID", "alice"},
      {"@NAME", "GLOBNAME"},
      {"VER", "61"},
      {" ERR", "1A.007"},
      {"DEV", "FC"},
      {" PID", std::to_string(self)},
      {"CHILD", "0012"},
      {"CHAIN", "0345"},
      {"Memory/kb", std::to_string(0x10304)},
      {"Last Access", ""},
      {"GLOB", "4"},
      {"TEXT", "3"},
      {"DATA", "5"},
      {"S", "D"},
      {"P", "P"},
      {"T", "0"},
      {"IPADDR", "pc-17"},
      {"SERIAL", ""},
      {"F", "H"},
      {"MAC Address", "001B44113AB7"},
      {"VID", "99"},
      {"ConnType", "Conn Mgr"},
      {"UUID", "13121110-1514-1716-1819-1a1b1c1d1e1f"},
  };
  // Stops the test when the counts differ, as the loop indexes cases by column number; its title
  // check also pins the display order.
  ASSERT_EQ(std::size(cases), kProcessColumns);
  for (size_t c = 0; c < kProcessColumns; ++c) {
    SCOPED_TRACE(cases[c].title);
    EXPECT_STREQ(process_columns()[c].title, cases[c].title);
    EXPECT_EQ(cell(cases[c].title), cases[c].text);
  }
}

TEST_F(Columns, OlderSessionsShowTheNumericAddressAndNoMemory) {
  e_[kPeVersion] = 0x4F;
  text_at(kPeClientAddr, "pc-17");
  put_le(e_ + kPeClientIpv4, 0xC0A80001, 4);
  put_le(e_ + kPeHeapKbLow, 500, 2);
  put_le(e_ + kPePid, 0, 4);
  EXPECT_EQ(cell("IPADDR"), "192.168.0.1");
  EXPECT_EQ(cell("Memory/kb"), "");
  EXPECT_EQ(cell(" "), "*");
  EXPECT_EQ(cell(" PID"), "(0)");
  put_le(e_ + kPeClientIpv4, 0, 4);
  EXPECT_EQ(cell("IPADDR"), "?");
  e_[kPeTermType] = 'Q';
  EXPECT_EQ(cell("F"), "?");
  e_[kPeConnType] = 200;
  EXPECT_EQ(cell("ConnType"), "200");
}

TEST_F(Columns, AClientNameWithoutAnEndStopsAtItsField) {
  e_[kPeVersion] = 0x60;
  std::memset(e_ + kPeClientAddr, 'N', kPeClientAddrLen);
  // A formatter that ran past the field would pick up these Z bytes.
  std::memset(e_ + kPeClientAddr + kPeClientAddrLen, 'Z', 40);  // the fields after it
  EXPECT_EQ(cell("IPADDR"), std::string(kPeClientAddrLen, 'N'));
  std::memset(e_ + kPeUserMessage, 'M', 8);
  std::memset(e_ + kPeGlobalName, 'G', 8);
  EXPECT_EQ(cell("USERMSG"), "MMMMMMMM");
  EXPECT_EQ(cell("@NAME"), "GGGGGGGG");
}

TEST_F(Columns, TheSerialIsReadOnlyForATerminalTheSegmentHas) {
  const PstatLayout layout = pstat_layout();
  uint8_t* words = pstat_header() + layout.part_words_offset;
  // Word t holds 100 + t and terminals count from 1, so terminal 1 reads word 0 and shows 00100.
  // The expected text for the last terminal appends one digit to 0010, which holds only while
  // there are at most ten words.
  for (uint32_t t = 0; t < layout.part_words; ++t) put_le(words + 4 * t, 100 + t, 4);
  const struct {
    uint32_t terminal;
    std::string serial;
  } cases[] = {
      {0, ""},
      {1, "00100"},
      {layout.part_words, "0010" + std::to_string(layout.part_words - 1)},
      {layout.part_words + 1, ""},
      {0xFFFF, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.terminal);
    put_le(e_ + kPeTerminal, c.terminal, 2);
    EXPECT_EQ(cell("SERIAL"), c.serial);
  }
}

TEST_F(Columns, GroupsNumberTheDistinctTerminalFilesInPartitionOrder) {
  uint8_t* first = pstat_entry(1);
  std::memset(first, 0, pstat_layout().entry_size);
  first[kPeMark] = kPeMarkOwned;
  put_le(first + kPeTermHash, 0x7777, 2);
  put_le(e_ + kPeTermHash, 0x1234, 2);
  // Partition 1 comes first, so 0x7777 becomes group 0 and 0x1234 group 1. The later hashes are
  // set without a rebuild and looked up in the table as it stands; 0x4444 is not in it and shows
  // 10.
  process_columns_groups_rebuild();
  EXPECT_EQ(cell("T"), "1");
  put_le(e_ + kPeTermHash, 0x7777, 2);
  EXPECT_EQ(cell("T"), "0");
  put_le(e_ + kPeTermHash, 0x4444, 2);
  EXPECT_EQ(cell("T"), "10");
}

// Size 6 leaves room for five characters and the NUL, so "%-8s" gives abc two blanks, not five. A
// conversion other than s, or text before the percent sign, leaves the text unpadded.
TEST(ConsoleFormat, PadsAsItsWidthAsks) {
  const struct {
    const char* format;
    const char* text;
    size_t size;
    std::string out;
  } cases[] = {
      {"%-5s", "ab", 64, "ab   "}, {"%5s", "ab", 64, "   ab"}, {"%-2s", "abcd", 64, "abcd"},
      {"%-8s", "abc", 6, "abc  "}, {"%s", "abc", 64, "abc"},   {"%-5d", "abc", 64, "abc"},
      {"x%-5s", "abc", 64, "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.format);
    char buffer[64];
    const int n = console_format_apply(c.format, c.text, buffer, c.size);
    EXPECT_EQ(std::string(buffer, static_cast<size_t>(n)), c.out);
    EXPECT_EQ(buffer[n], '\0');
  }
}

}  // namespace
}  // namespace vorn
