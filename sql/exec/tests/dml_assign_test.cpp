// Storing a value into a record's field for INSERT and UPDATE: each column
// type's stored form, and the values that do not fit refused with the field
// left as it was.
#include <string>
#include <vector>

#include "sql/bind/binder.h"
#include "sql/exec/dml.h"
#include "sql/exec/tests/exec_harness.h"
#include "storage/field/vdb_dates.h"

namespace vorn {
namespace {

// One column of each kind, laid out one after the other.
const std::vector<ColumnSpec> kColumns = {
    {"C", kColumnChar, 5},       {"I4", kColumnInteger, 4}, {"I2", kColumnInteger, 2}, {"D", kColumnDate, 4},
    {"T", kColumnTime, 3},       {"B", kColumnBit, 1},      {"BD", kColumnBcdDate, 4}, {"BD3", kColumnBcdDate3, 3},
    {"R", kColumnReal, 8},       {"TS", kColumnTimestamp, 6}, {"H", kColumnHex, 2},
};

// Gives the column's place in kColumns, which is also its index in the row set built from that
// list, or -1 for an unknown name; the test asserts against -1 before it indexes.
int column_index(const char* name) {
  for (size_t i = 0; i < kColumns.size(); ++i)
    if (std::string(kColumns[i].name) == name) return static_cast<int>(i);
  return -1;
}

// Chooses the node value_node builds, independently of the column's type, so that one column can
// be given several kinds of value.
enum class Value { kText, kInteger, kReal, kDate, kNull };

struct AssignCase {
  const char* column;
  Value kind;
  const char* text;  // the text, or the number's decimal form
  int outcome;
  std::vector<uint8_t> field;  // the field's bytes after the assignment (unchanged: its fill)
};

// The field is filled with 0xAA before each case, so a refusal shows as
// every byte still 0xAA.
std::vector<uint8_t> untouched(int n) { return std::vector<uint8_t>(static_cast<size_t>(n), 0xAA); }

class DmlAssign : public ExecStatement {
 protected:
  // Builds the node for the value without evaluating it; the test does that just before the
  // assignment.
  ParseNode* value_node(Value kind, const char* text) {
    switch (kind) {
      case Value::kText:
        return text_leaf(NODE_STRING, execString, text);
      case Value::kInteger:
        return integer(std::stoll(text));
      case Value::kReal:
        return real(std::stod(text));
      case Value::kDate: {
        ParseNode* node = text_leaf(NODE_DATE, execDate, text);
        // The literal is checked before the node is ever evaluated, and under run, so that a raise
        // shows as a failed check with its error number.
        EXPECT_EQ(run([&] { literal_check_date(node); }), 0);
        return node;
      }
      case Value::kNull:
        return make(NODE_NULL, dml_null_eval);
    }
    return nullptr;
  }
};

TEST_F(DmlAssign, EachTypeStoresItsFormAndAValueThatDoesNotFitIsRefused) {
  // The DATE bytes are computed, not written out: the Julian day of 29 February 2024, highest byte
  // first, expected alike from a date literal and from text.
  const int32_t day = julian_day(29, 2, 2024);
  const std::vector<uint8_t> day_bytes = {static_cast<uint8_t>(day >> 24), static_cast<uint8_t>(day >> 16),
                                          static_cast<uint8_t>(day >> 8), static_cast<uint8_t>(day)};
  // Some forms worked out: 12:00:00 is 43200 seconds, 0x00A8C0; the REAL -7.9 loses its fraction
  // toward zero, so -7 is stored as 0xFFFFFFF9; the timestamp 1000 is 0x03E8 in six big-endian
  // bytes; the REAL 1.5 lies lowest byte first and so ends in 0xF8 0x3F. BD3 keeps two digits of
  // the year, and 1900 is refused.
  const std::vector<AssignCase> cases = {
      {"C", Value::kText, "abc", kDmlAssigned, {'a', 'b', 'c', ' ', ' '}},
      {"C", Value::kText, "abcde   ", kDmlAssigned, {'a', 'b', 'c', 'd', 'e'}},
      {"C", Value::kText, "abcdef", kDmlTooLong, untouched(5)},
      {"C", Value::kNull, "", kDmlAssigned, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"I4", Value::kInteger, "7", kDmlAssigned, {0, 0, 0, 7}},
      // Every bit pattern of an INTEGER or HEX field is a value: a NULL is
      // refused, not left as the field's bytes.
      {"I4", Value::kNull, "", kDmlNoNull, untouched(4)},
      {"H", Value::kNull, "", kDmlNoNull, untouched(2)},
      {"H", Value::kText, "ab", kDmlAssigned, {'a', 'b'}},
      {"I4", Value::kInteger, "-1", kDmlAssigned, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"I4", Value::kText, "42", kDmlAssigned, {0, 0, 0, 42}},
      {"I4", Value::kText, "x42", kDmlNotAValue, untouched(4)},
      {"I4", Value::kReal, "3000000000", kDmlOutOfRange, untouched(4)},
      {"I4", Value::kReal, "-7.9", kDmlAssigned, {0xFF, 0xFF, 0xFF, 0xF9}},
      {"I2", Value::kInteger, "65535", kDmlAssigned, {0xFF, 0xFF}},
      {"I2", Value::kInteger, "65536", kDmlOutOfRange, untouched(2)},
      {"I2", Value::kInteger, "-1", kDmlOutOfRange, untouched(2)},
      {"D", Value::kDate, "2024-02-29", kDmlAssigned, day_bytes},
      {"D", Value::kText, "2024-02-29", kDmlAssigned, day_bytes},
      {"D", Value::kText, "2024-02-30", kDmlBadDate, untouched(4)},
      {"D", Value::kText, "soon", kDmlBadDate, untouched(4)},
      {"T", Value::kText, "12:00:00", kDmlAssigned, {0x00, 0xA8, 0xC0}},
      {"T", Value::kText, "25:00:00", kDmlBadTime, untouched(3)},
      {"B", Value::kInteger, "1", kDmlAssigned, {'1'}},
      {"B", Value::kInteger, "0", kDmlAssigned, {'0'}},
      {"B", Value::kInteger, "5", kDmlNotAValue, untouched(1)},
      {"B", Value::kNull, "", kDmlAssigned, {0xFF}},
      {"BD", Value::kText, "2024-02-29", kDmlAssigned, {0x20, 0x24, 0x02, 0x29}},
      {"BD", Value::kText, "2024-13-01", kDmlBadDate, untouched(4)},
      {"BD3", Value::kDate, "2024-02-29", kDmlAssigned, {0x24, 0x02, 0x29}},
      {"BD3", Value::kText, "1900-01-01", kDmlBadDate, untouched(3)},
      {"BD3", Value::kInteger, "7", kDmlBadDate, untouched(3)},
      {"R", Value::kReal, "1.5", kDmlAssigned, {0, 0, 0, 0, 0, 0, 0xF8, 0x3F}},
      {"R", Value::kInteger, "2", kDmlAssigned, {0, 0, 0, 0, 0, 0, 0, 0x40}},
      {"TS", Value::kReal, "1000", kDmlAssigned, {0, 0, 0, 0, 0x03, 0xE8}},
      {"TS", Value::kReal, "-1", kDmlOutOfRange, untouched(6)},
  };
  // This node is here to own the row set; it has no evaluate function and is not evaluated.
  ParseNode* owner = make(NODE_TABLE_NAME, nullptr);
  RowSet* rs = nullptr;
  ASSERT_EQ(run([&] { rs = test_rowset(owner, kColumns); }), 0);
  for (const AssignCase& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " <- " + c.text);
    const int i = column_index(c.column);
    ASSERT_GE(i, 0);
    const ColumnDesc& desc = rs->columns[i].desc;
    // A new record is made and filled for each case, so that bytes stored by an earlier case
    // cannot pass for the result of this one.
    std::vector<uint8_t> record(static_cast<size_t>(rs->row_length), 0xAA);
    ParseNode* value = value_node(c.kind, c.text);
    int outcome = 0;
    // The value is evaluated before it is handed over. One that does not fit is reported through
    // outcome and raises nothing, so run must give 0 for the refused cases too.
    ASSERT_EQ(run([&] {
                value->evaluate(value);
                outcome = dml_assign(rs, record.data(), value, i);
              }),
              0)
        << statement_.error_text;
    EXPECT_EQ(outcome, c.outcome);
    // The field is cut out by the column's own position and length; the bytes of neighbouring
    // columns are not compared.
    const std::vector<uint8_t> field(record.begin() + desc.position, record.begin() + desc.position + desc.length);
    EXPECT_EQ(field, c.field);
  }
}

}  // namespace
}  // namespace vorn
