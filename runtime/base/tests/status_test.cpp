/*
 * Tests how status values are packed and how a module and code lead to a message text. One test
 * pins chosen texts through kCases; another walks all of kStatusRows and looks up each row by its
 * own key. A key holds the module in its upper 16 bits and the code in the lower 16, and keys must
 * rise strictly from row to row. A row added twice or out of order therefore fails even if kCases
 * does not name it.
 */
#include "runtime/base/status.h"

#include <gtest/gtest.h>

#include <cstring>

#include "runtime/base/status_table.h"

namespace vorn {
namespace {

// One lookup and its expected result. Module and code are separate plain numbers, as
// status_message takes them, not a packed status value. Different codes of a module may share a
// text: 205 and 3 of module 2 both give "End of range in cached table".
struct TextCase {
  uint32_t module;
  uint32_t code;
  const char* text;  // null: no text
};

// At least one row from every module of the table, plus the fallback and the
// reserved modules.
const TextCase kCases[] = {
    {0, 5, "Success"},
    {16383, 0, nullptr},
    {1, 0, "Record not found"},
    {1, 99, "Invalid rowid"},
    {1, 102, "Database not found in sources file"},
    {2, 205, "End of range in cached table"},
    {2, 3, "End of range in cached table"},
    {2, 67, "Empty result set"},
    {2, 999, "End of file"},
    {3, 36, "Sequential read in a TX without corresponding START in the TX"},
    {4, 21, "Duplicate key in index"},
    {5, 0, "Index full"},
    {6, 16, "No space in filesystem"},
    {7, 25, "Query not executed"},
    {8, 37, "Unable to open table"},
    {8, 78, "Logging table not in catalog"},
    {9, 57, "Size is smaller than control block"},
    {10, 103, "Cannot use cache table handle"},
    {11, 100, "No exclude column"},
    {12, 20, "Cannot take transaction lock on this row as this process already has long term lock"},
    {13, 80, "Row unlock failed"},
    {14, 13, "Cached table exists"},
    {15, 32, "Out of memory"},
    {16, 100, "OCIEnvCreate failed, Oracle binaries not on PATH?"},
    {17, 95, "I/O error"},
    {17, 202, "Read failed"},
    {18, 113, "Stamp column not set by CREATE TABLE"},
    {18, 120, "Type must be A for index or W for word index"},
    {18, 250, "Too many BLOB columns"},
    {19, 0, "FSORT failed"},
    {20, 41, "Rowid in index is wrong"},
    {21, 0, "Sequence set damaged"},
    {22, 0, "Free data chain damaged"},
    {23, 0, "Free index chain damaged"},
    {24, 12, "Index controls wrong"},
    {25, 26, "INSERT/UPDATE/DELETE not permitted in 'R'ead mode"},
    {26, 26, "Lock not permitted in 'R'ead mode"},
    {27, 0, "Mapping error"},
    {28, 245, "Record too long"},
    {28, 242, "Failed to REDIM bound BLOB buffer"},
    {29, 0, "Transaction logging"},
    {30, 0, "Transaction lock"},
    {31, 118, "DP load still in progress on connection"},
    {32, 105, "Not in a transaction"},
    {33, 0, "Transaction off"},
    {34, 148, "DP set param attr failed"},
    {35, 0, "Lock table size"},
    {36, 0, "SQL end of group"},
    {37, 0, "SQL having rejected group"},
    {38, 140, "Only supported in Oracle"},
    {39, 4, "Column precision too small for existing data"},
    {40, 31, "Fatal error preparing SQL"},
    {41, 8, "EXECUTE failed"},
    {42, 21, "Unable to DP bind column"},
    {43, 120, "Parameter numbers count from 1"},
    {44, 3, "FETCH failed"},
    {45, 0, "SQL fail error"},
    {46, 60, "Bad UTF-8 character"},
    {47, 22, "Cannot find ICU function"},
    {48, 24, "Rowid not in run"},
    {49, 0, "Word(s) not found"},
    {50, 10, "Invalid character in WS index"},
    {51, 14, "Word search out of memory"},
    {52, 9, "Index controls wrong"},
    {53, 15, "Bad vorntype in vconf.xml"},
    {54, 113, "Couldn't create catalog table backup"},
    {55, 244, "View does not contain WS exclude column"},
    {56, 1, nullptr},
    {59, 0, nullptr},
    {60, 20, "Couldn't serialize access for TX"},
    {61, 0, "TOS Socket error"},
    {62, 6, "DB server failover: BLOB"},
    {63, 0, "Application initiated rollback"},
    {64, 5, "DB server process terminated"},
    {65, 1, "Result set expired"},
    {66, 0, nullptr},
};

TEST(StatusMessage, TableOfCases) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << "module " << c.module << " code " << c.code);
    const char* got = status_message(c.module, c.code);
    if (c.text == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      // A missing text ends the whole test here and leaves the later rows unchecked, while a wrong
      // text fails only its own row and the loop goes on.
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.text);
    }
  }
}

TEST(StatusMessage, TableIsSortedWithoutDuplicatesAndEveryRowIsFound) {
  for (size_t i = 0; i < kStatusRowCount; ++i) {
    if (i > 0) {
      // Strictly less rules out equal keys as well as a wrong order. The first row has no
      // predecessor to compare with.
      EXPECT_LT(kStatusRows[i - 1].key, kStatusRows[i].key);
    }
    // For module 15 and code 32 the key is 0x000F0020: the shift gives back 15 and the mask 32.
    uint32_t key = kStatusRows[i].key;
    // A row stores an index into kStatusTexts instead of the text, which lets several rows use one
    // text.
    EXPECT_EQ(status_message(key >> 16, key & 0xFFFF), kStatusTexts[kStatusRows[i].text]);
  }
}

TEST(StatusMake, PacksAndCutsFields) {
  // The third argument lands in bit 30, the module starts at bit 16 and the code fills the low 16
  // bits: 0x40000000 + 0x000F0000 + 0x0020.
  EXPECT_EQ(status_make(15, 32, 1), 0x400F0020u);
  EXPECT_EQ(status_module(status_make(15, 32, 1)), 15u);
  // Values too large for their field lose the upper bits and do not spill into the next field:
  // module 0x4011 becomes 0x0011 and code 0x1005F becomes 0x005F.
  EXPECT_EQ(status_make(0x4011, 0x1005F, 0), 0x0011005Fu);
  // A third argument of 3 sets the same single bit as 1 does; bit 31 stays clear.
  EXPECT_EQ(status_make(51, 14, 3), 0x4033000Eu);
  EXPECT_EQ(status_code(0x0011005F), 95u);
}

}  // namespace
}  // namespace vorn
