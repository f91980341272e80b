#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/sqlsvc.h"
#include "sql/exec/exec.h"
#include "sql/exec/rowset.h"
#include "sql/exec/tests/exec_harness.h"
#include "storage/core/vdb_open.h"
#include "storage/field/vdb_value.h"

namespace vorn {
namespace {

TEST(RowSetBytes, BigEndianFieldsAreUnsignedUntilHeldSigned) {
  const uint8_t two[] = {0xFF, 0xFE};
  EXPECT_EQ(be_read(two, 2), 65534u) << "a short field is not sign-extended";
  const uint8_t four[] = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(static_cast<int32_t>(be_read(four, 4)), -1);
  uint8_t out[4] = {0, 0, 0, 0};
  be_write(out, 0x12345678u, 3);
  EXPECT_EQ(out[0], 0x34);
  EXPECT_EQ(out[1], 0x56);
  EXPECT_EQ(out[2], 0x78);
  EXPECT_EQ(out[3], 0x00) << "only n bytes are written";
  put_u32_be(out, 0x01020304u);
  EXPECT_EQ(be_read(out, 4), 0x01020304u);
}

TEST(RowSetBytes, ModulesTwoAndThirtySixEndTheRows) {
  EXPECT_TRUE(status_is_end_of_data(0x20001));
  EXPECT_TRUE(status_is_end_of_data(0x240000));
  EXPECT_FALSE(status_is_end_of_data(0));
  EXPECT_FALSE(status_is_end_of_data(0x250000)) << "a rejected group is no end";
  EXPECT_FALSE(status_is_end_of_data(0x10002));
  EXPECT_TRUE(status_is_end_of_data(0x40020001)) << "the system flag is no part of the module";
}

TEST(RowSetNulls, EachTypeGetsItsPattern) {
  const struct {
    uint8_t type;
    int result;
    std::vector<uint8_t> written;  // the 4 bytes after filling a field of length 4 preset to 0x55
  } cases[] = {
      {kColumnChar, 1, {0xFF, 0xFF, 0xFF, 0xFF}},
      {kColumnNumber, 1, {0xFF, 0xFF, 0xFF, 0xFF}},
      {kColumnInteger, 1, {0x55, 0x55, 0x55, 0x55}},  // the NULL flag alone marks it
      {kColumnDate, 1, {0xFF, 0xFF, 0xFF, 0xFF}},
      {kColumnBit, 1, {0xFF, 0x55, 0x55, 0x55}},      // one byte, whatever the length
      {kColumnHex, 1, {0x55, 0x55, 0x55, 0x55}},
      {kColumnTime, 1, {0xFF, 0xFF, 0xFF, 0xFF}},
      {kColumnReal, 1, {0xFF, 0xFF, 0xFF, 0xFF}},
      {kSqlTypeInternalDate, 0, {0x55, 0x55, 0x55, 0x55}},
      {kSqlTypeInternalInt, 1, {0x55, 0x55, 0x55, 0x55}},
      {kSqlTypeNoValue, 0, {0x55, 0x55, 0x55, 0x55}},
      {kColumnClob, 1, {0x00, 0x00, 0x00, 0x00}},
      {kColumnBool, 1, {0xFF, 0x55, 0x55, 0x55}},
      {kColumnTimestamp, 1, {0x00, 0x00, 0x00, 0x00}},
      {kColumnBlob, 1, {0x00, 0x00, 0x00, 0x00}},
      {kColumnVarchar, 1, {0xFF, 0xFF, 0xFF, 0xFF}},
      {21, 0, {0x55, 0x55, 0x55, 0x55}},
  };
  for (const auto& c : cases) {
    RowSetColumn column{};
    column.desc.type = c.type;
    column.desc.length = 4;
    std::vector<uint8_t> buffer(6, 0x55);
    EXPECT_EQ(column_null_fill(buffer.data(), &column), c.result) << int(c.type);
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + 4), c.written) << int(c.type);
    EXPECT_EQ(buffer[4], 0x55) << "nothing beyond the field, type " << int(c.type);
  }
}

class RowSetTypes : public ExecStatement {};

TEST_F(RowSetTypes, CompatibilityFollowsTheMaskTable) {
  const struct {
    int32_t expected, offered;
    int answer;  // 0 or 1, or the engine error raised
  } cases[] = {
      {7, 0, 1},    // text may stand for HEX
      {0, 9, 0},    // TIME may not stand for text
      {0, 20, 1},
      {2, 12, 1},
      {12, 3, 0},
      {3, 11, 1},
      {10, 18, 1},
      {18, 10, 0},
      {5, 0, 0},
      {4, 17, 1},
      {20, 7, 1},
      {11, 13, 0},  // the NULL literal's type is accepted nowhere by the masks
      {14, 14, 4},  // CLOB accepts nothing: the table has no entry for it
      {13, 0, 4},
      {21, 0, 4},
      {22, 0, 4},
      {0, 22, 4},
      {-1, 0, 4},
      {0, -5, 4},
  };
  for (const auto& c : cases) {
    int answer = -1;
    const int raised = run([&] { answer = checkTypes(c.expected, c.offered); });
    if (c.answer == 4)
      EXPECT_EQ(raised, 4) << c.expected << " " << c.offered;
    else
      EXPECT_EQ(answer, c.answer) << c.expected << " " << c.offered;
  }
}

class RowSetLists : public ExecStatement {};

TEST_F(RowSetLists, NewRowSetsJoinTheCurrentScopeInOrderAndFreeingUnlinks) {
  RowSet* a = nullptr;
  RowSet* b = nullptr;
  RowSet* c = nullptr;
  ASSERT_EQ(run([&] {
              a = sql_colset_new(root());
              b = sql_colset_new(root());
              c = sql_colset_new(root());
            }),
            0);
  EXPECT_EQ(root()->right, reinterpret_cast<ParseNode*>(a));
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->next, c);
  EXPECT_EQ(a->owner, root());
  EXPECT_EQ(a->column_slots, 0);
  ASSERT_EQ(run([&] { rowset_free(b); }), 0);
  EXPECT_EQ(a->next, c);
  // A row set the scope does not hold is refused.
  RowSet stray{};
  EXPECT_EQ(run([&] { sql_unlink_table_entry(&stray); }), 118);
}

// The scope keeps its list's last row set to append without a walk: after
// the last, the first or a middle one is freed (alone or with others of one
// owner), a new row set still joins at the end and the list keeps its order.
TEST_F(RowSetLists, ANewRowSetJoinsTheEndWhicheverRowSetsWereTakenOff) {
  enum Take { kLast, kFirst, kMiddle, kOwnedByOne };
  for (const Take take : {kLast, kFirst, kMiddle, kOwnedByOne}) {
    SCOPED_TRACE(static_cast<int>(take));
    ParseNode* owner = make(NODE_INTEGER, execInteger);
    std::vector<RowSet*> made(4, nullptr);
    ASSERT_EQ(run([&] {
                for (size_t i = 0; i < made.size(); ++i) made[i] = sql_colset_new(i % 2 == 1 ? owner : root());
              }),
              0);
    std::vector<RowSet*> kept = made;
    ASSERT_EQ(run([&] {
                switch (take) {
                  case kLast:
                    rowset_free(made[3]);
                    kept.erase(kept.begin() + 3);
                    break;
                  case kFirst:
                    rowset_free(made[0]);
                    kept.erase(kept.begin());
                    break;
                  case kMiddle:
                    rowset_free(made[1]);
                    kept.erase(kept.begin() + 1);
                    break;
                  case kOwnedByOne:  // the second and the last
                    sql_release_owned_entries(owner);
                    kept = {made[0], made[2]};
                    break;
                }
                kept.push_back(sql_colset_new(root()));
                kept.push_back(sql_colset_new(root()));
              }),
              0);
    std::vector<RowSet*> listed;
    for (auto* rs = reinterpret_cast<RowSet*>(root()->right); rs != nullptr; rs = rs->next) listed.push_back(rs);
    EXPECT_EQ(listed, kept);
    ASSERT_EQ(run([&] {
                for (RowSet* rs : kept) rowset_free(rs);
              }),
              0);
    EXPECT_EQ(root()->right, nullptr);
  }
}

TEST_F(RowSetLists, TheGroupingRowSetIsNeverFreedByRowsetFree) {
  RowSet* grouping = nullptr;
  ASSERT_EQ(run([&] { grouping = value_rowset_new(root(), kColumnChar, 3); }), 0);
  root()->result = nullptr;
  sql_grouping_rowset = grouping;
  ASSERT_EQ(run([&] { rowset_free(grouping); }), 0);
  EXPECT_EQ(root()->right, reinterpret_cast<ParseNode*>(grouping)) << "still on its scope's list";
  EXPECT_EQ(grouping->row_length, 3);
  ASSERT_EQ(run([&] { rowset_free(nullptr); }), 0);
  // Releasing the statement frees it and forgets it as the grouping.
}

TEST_F(RowSetLists, StartingAParseClearsTheGrouping) {
  RowSet grouping{};
  sql_grouping_rowset = &grouping;
  SqlStatement other{};
  sql_lex_init(&other.parse, "");
  ASSERT_EQ(sql_protected(&other, [&] { sql_lex_begin(&other.parse, &other); }), 0);
  EXPECT_EQ(sql_grouping_rowset, nullptr);
  sql_lex_end(&other.parse, 1);
  // The fixture's own statement is current again for its release.
  sql_current_root = root();
  sql_current_scope = root();
}

TEST_F(RowSetLists, AOneColumnValueHasTwoSlotsAndAZeroedRow) {
  RowSet* rs = nullptr;
  ParseNode* node = nullptr;
  ASSERT_EQ(run([&] {
              node = node_new_op(ctx(), NODE_INTEGER, nullptr, nullptr, 0);
              rs = value_rowset_new(node, kSqlTypeInternalInt, 4);
            }),
            0);
  EXPECT_EQ(node->result, rs);
  EXPECT_EQ(rs->column_slots, 2);
  EXPECT_EQ(rowset_column_count(rs), 1);
  EXPECT_EQ(rs->columns[0].desc.type, kSqlTypeInternalInt);
  EXPECT_EQ(rs->columns[0].desc.length, 4);
  EXPECT_EQ(rs->row_length, 4);
  ASSERT_NE(rs->row, nullptr);
  EXPECT_EQ(be_read(rs->row, 4), 0u);
  // A length of -1 takes the length of the right child's first column.
  ParseNode* sign = nullptr;
  RowSet* taken = nullptr;
  ASSERT_EQ(run([&] {
              ParseNode* text = node_new_op(ctx(), NODE_STRING, nullptr, nullptr, 0);
              value_rowset_new(text, kColumnChar, 7);
              sign = node_new_op(ctx(), NODE_SIGN, nullptr, text, '+');
              taken = value_rowset_new(sign, kColumnChar, -1);
            }),
            0);
  EXPECT_EQ(taken->row_length, 7);
  EXPECT_EQ(taken->columns[0].desc.length, 7);
  // A node with no columns loops over none.
  RowSet empty{};
  empty.column_slots = 1;
  EXPECT_EQ(rowset_column_count(&empty), 0);
}

TEST_F(RowSetLists, ReleasingParametersFreesTheirValuesAndAMissingValueIsAnError) {
  ParseNode* first = nullptr;
  ParseNode* second = nullptr;
  ASSERT_EQ(run([&] {
              first = node_new_op(ctx(), NODE_PARAMETER, nullptr, nullptr, 0);
              second = node_new_op(ctx(), NODE_PARAMETER, nullptr, nullptr, 1);
              value_rowset_new(first, kSqlTypeInternalInt, 4);
              value_rowset_new(second, kColumnChar, 3);
            }),
            0);
  ParseNode** slots = sql_parameter_table(root());
  ASSERT_EQ(slots, sql_current_parameter_table());
  slots[0] = first;
  slots[5] = second;
  ASSERT_EQ(run([&] { sql_release_parameters(); }), 0);
  EXPECT_EQ(first->result, nullptr);
  EXPECT_EQ(second->result, nullptr);
  EXPECT_EQ(root()->right, nullptr) << "both values left the scope's list";
  EXPECT_EQ(run([&] { sql_release_parameters(); }), 98);
  slots[0] = nullptr;
  slots[5] = nullptr;
}

TEST_F(RowSetLists, ReleasingAStatementClosesTheTablesOfItsRowSetsButDropTableKeepsItsOwn) {
  // A fresh handle stands for an open table: freeing it is what a release
  // must do, and the leak check sees when it does not.
  VdbTable* table = nullptr;
  ASSERT_EQ(vdb_table_new(nullptr, &table), 0u);
  ASSERT_EQ(run([&] { sql_colset_new(root())->table = table; }), 0);
  SqlStatement other{};
  sql_lex_init(&other.parse, "");
  VdbTable* kept = nullptr;
  ASSERT_EQ(vdb_table_new(nullptr, &kept), 0u);
  ASSERT_EQ(sql_protected(&other, [&] {
              sql_lex_begin(&other.parse, &other);
              sql_colset_new(other.parse.root)->table = kept;
              statement_tree_set(&other.parse, node_new_op(&other.parse, NODE_DROP_TABLE, nullptr, nullptr, 0));
            }),
            0);
  other.parse.made_nodes = nullptr;  // released from the root, as closing the statement does
  ParseNode* other_root = other.parse.root;
  sql_current_root = other_root;
  sql_current_scope = other_root;
  ASSERT_EQ(sql_protected(&other, [&] { node_release(other_root, 0); }), 0);
  other.parse.root = nullptr;
  sql_lex_end(&other.parse, 0);
  EXPECT_EQ(vdb_table_free(kept), 0u) << "the DROP TABLE statement's handle is still its own";
  sql_current_root = root();
  sql_current_scope = root();
}

// The direct integer read of a result's column against the general
// conversion: every integer type at every length, the edges of the 32-bit
// range and beyond it, a field reaching past its row, and the types that
// must go the general way (text digits, reals, DECIMAL, NUMBER, dates).
TEST_F(RowSetLists, AnIntegerColumnReadsDirectlyAsTheGeneralConversionReadsIt) {
  struct Case {
    uint8_t type;
    int16_t length;
    std::vector<uint8_t> bytes;  // the row from the field's start
    bool direct;                 // read directly (else left to the conversion)
  };
  const std::vector<Case> cases = {
      {kColumnInteger, 4, {0x00, 0x00, 0x00, 0x00}, true},
      {kColumnInteger, 4, {0x00, 0x00, 0x00, 0x01}, true},
      {kColumnInteger, 4, {0x7F, 0xFF, 0xFF, 0xFF}, true},  // the largest
      {kColumnInteger, 4, {0x80, 0x00, 0x00, 0x00}, true},  // the smallest
      {kColumnInteger, 4, {0xFF, 0xFF, 0xFF, 0xFF}, true},  // -1
      {kColumnInteger, 2, {0xFF, 0xFE}, true},
      {kColumnInteger, 1, {0x80}, true},
      {kColumnInteger, 3, {0x80, 0x00, 0x01}, true},
      {kColumnInteger, 6, {0x12, 0x34, 0x80, 0x00, 0x00, 0x05}, true},  // wider than 4 bytes
      {kColumnInteger, 0, {}, true},
      {kSqlTypeInternalInt, 4, {0x80, 0x00, 0x00, 0x00}, true},
      {kSqlTypeInternalInt, 4, {0x7F, 0xFF, 0xFF, 0xFE}, true},
      {kSqlTypeInternalDate, 4, {0x00, 0x25, 0x3D, 0x8C}, true},
      {kColumnChar, 4, {'1', '2', '3', ' '}, false},
      {kColumnChar, 11, {'-', '2', '1', '4', '7', '4', '8', '3', '6', '4', '8'}, false},
      {kColumnReal, 8, {0, 0, 0, 0, 0, 0, 0xF0, 0x41}, false},
      {kColumnDecimal, 4, {0x00, 0x00, 0x12, 0x3C}, false},
      {kColumnNumber, 4, {'1', '2', '.', '5'}, false},
      {kColumnDate, 4, {0x00, 0x25, 0x3D, 0x8C}, false},
  };
  for (const Case& c : cases) {
    for (const bool inside : {true, false}) {
      SCOPED_TRACE("type " + std::to_string(c.type) + ", length " + std::to_string(c.length) +
                   (inside ? "" : ", reaching past the row"));
      ParseNode* node = nullptr;
      ASSERT_EQ(run([&] {
                  node = node_new_op(ctx(), NODE_INTEGER, nullptr, nullptr, 0);
                  RowSet* rs = value_rowset_new(node, kSqlTypeInternalInt, 16);
                  rs->columns[0].desc.type = c.type;
                  rs->columns[0].desc.length = c.length;
                  rs->columns[0].desc.position = 1;
                  std::memset(rs->row, 0xAA, 16);
                  if (!c.bytes.empty()) std::memcpy(rs->row + 1, c.bytes.data(), c.bytes.size());
                  rs->row_length = inside ? 1 + c.length : c.length;
                }),
                0);
      int32_t direct = 12345;
      const bool taken = rowset_integer_value(node, 0, &direct);
      int32_t general = 12345;
      int converted = -1;
      const int raised = run([&] { converted = convertToInt(node, 0, &general); });
      EXPECT_EQ(taken, c.direct && inside);
      if (taken) {
        EXPECT_EQ(raised, 0);
        EXPECT_EQ(converted, 1);
        EXPECT_EQ(direct, general);
      } else {
        EXPECT_EQ(direct, 12345);
      }
    }
  }
  // A node without a result, and a column the result does not have.
  ParseNode* bare = nullptr;
  ASSERT_EQ(run([&] { bare = node_new_op(ctx(), NODE_INTEGER, nullptr, nullptr, 0); }), 0);
  int32_t out = 7;
  EXPECT_FALSE(rowset_integer_value(bare, 0, &out));
  ASSERT_EQ(run([&] { value_rowset_new(bare, kSqlTypeInternalInt, 4); }), 0);
  EXPECT_FALSE(rowset_integer_value(bare, 1, &out));
  EXPECT_FALSE(rowset_integer_value(bare, -1, &out));
  EXPECT_EQ(out, 7);
}

}  // namespace
}  // namespace vorn
