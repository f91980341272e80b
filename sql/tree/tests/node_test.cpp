/*
 * Checks how index names are taken apart and how the parser builds its tree nodes, clauses and
 * argument lists. The tree tests share a fixture that holds one statement with its parse context.
 * Each builds nodes inside sql_protected, which returns 0 when the callback completes or the
 * number of the error raised in it. The results are then compared through node fields or the text
 * of node_dump.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "runtime/base/heap.h"
#include "sql/lex/keywords.h"
#include "sql/stmt/statement.h"
#include "sql/tree/dump.h"
#include "sql/tree/node.h"

namespace vorn {
namespace {

// Error 493 marks a name of the wrong shape, 494 a well-formed one whose number lies outside 1 to
// highest. With highest 18, T_A18 would pass and T_A19 gives 494; a digit string too long for
// int32_t also gives 494.
TEST(SqlNodes, IndexNamesSplitIntoTableAndNumber) {
  const struct {
    const char* name;
    char letter;
    int highest;
    int error;
    const char* table;
    int number;
  } cases[] = {
      {"T_A3", 'A', 18, 0, "T", 3},
      {"orders_a18", 'A', 18, 0, "orders", 18},  // the letter is compared through upper case
      {"T_A19", 'A', 18, 494, "", 0},
      {"T_A0", 'A', 18, 494, "", 0},
      {"T_W4", 'W', 4, 0, "T", 4},
      {"T_W5", 'W', 4, 494, "", 0},
      {"T_X1", 'A', 18, 493, "", 0},
      {"TA1", 'A', 18, 493, "", 0},
      {"T_A", 'A', 18, 493, "", 0},
      {"T_A1x", 'A', 18, 493, "", 0},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ012345678_A1", 'A', 18, 0, "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345678", 1},  // 35
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_A1", 'A', 18, 493, "", 0},                                 // 36
      {"T_A99999999999999999999", 'A', 18, 494, "", 0},
  };
  for (const auto& c : cases) {
    char table[64] = "";
    int32_t number = 0;
    EXPECT_EQ(index_name_parse(c.name, table, sizeof table, &number, c.letter, c.highest), c.error) << c.name;
    // After an error the outputs are not compared, so the table and number of those cases have no
    // effect.
    if (c.error == 0) {
      EXPECT_STREQ(table, c.table) << c.name;
      EXPECT_EQ(number, c.number) << c.name;
    }
  }
}

class SqlNodeScope : public ::testing::Test {
 protected:
  void SetUp() override {
    // Clearing must come before sql_lex_init, as it would wipe whatever the initialisation stores
    // in the parse context.
    std::memset(static_cast<void*>(&statement_), 0, sizeof statement_);
    sql_lex_init(&statement_.parse, "");
  }
  void TearDown() override { sql_lex_end(&statement_.parse, 1); }
  SqlStatement statement_;
};

TEST_F(SqlNodeScope, ClausesKeepKindOrderWhateverOrderTheyAreAdded) {
  ParseContext* ctx = &statement_.parse;
  ASSERT_EQ(sql_protected(&statement_, [&] {
              sql_lex_begin(ctx, &statement_);
              // The clauses go in as the exact reverse of the order expected in the dump.
              clause_add(ctx, NODE_FROM, node_new(ctx, NODE_TABLE_NAME, "T"));
              clause_add(ctx, NODE_WHERE, nullptr);
              clause_add(ctx, NODE_STAR, nullptr);
              clause_add(ctx, NODE_DISTINCT, nullptr);
              clause_add(ctx, NODE_UNION, nullptr);
              clause_add(ctx, NODE_TOP, nullptr);
            }),
            0);
  EXPECT_EQ(node_dump(ctx->root), "ROOT{TOP:0 UNION DISTINCT STAR WHERE FROM(TABLE_NAME'T')}");
}

TEST_F(SqlNodeScope, LeavesKeepTheirTextsAndNumbers) {
  ParseContext* ctx = &statement_.parse;
  ParseNode* label = nullptr;
  ParseNode* integer = nullptr;
  ParseNode* real = nullptr;
  // ASSERT stops the test here on an error, before the node pointers, possibly still null, are
  // read.
  ASSERT_EQ(sql_protected(&statement_, [&] {
              sql_lex_begin(ctx, &statement_);
              label = node_new(ctx, NODE_LABEL, "");
              integer = literal_negate(node_new(ctx, NODE_INTEGER, "42"));
              real = literal_negate(node_new(ctx, NODE_REAL, "1.5E2"));
            }),
            0);
  EXPECT_STREQ(node_text(label), " ") << "an empty text is kept as a blank";
  EXPECT_EQ(integer->aux, -42);
  // An integer literal keeps its value in aux itself, a real one in a double behind right_block:
  // 1.5E2 is 150, negated -150.
  EXPECT_EQ(*static_cast<const double*>(real->right_block), -150.0);
  // Kinds that hold no text refuse one; only numeric literals can be negated.
  EXPECT_EQ(sql_protected(&statement_, [&] { node_new(ctx, NODE_AND, "x"); }), 39);
  EXPECT_EQ(sql_protected(&statement_, [&] { literal_negate(label); }), 331);
}

TEST_F(SqlNodeScope, FunctionArgumentGroups) {
  ParseContext* ctx = &statement_.parse;
  ParseNode* fn = nullptr;
  ASSERT_EQ(sql_protected(&statement_, [&] {
              sql_lex_begin(ctx, &statement_);
              ParseNode* a = column_node_new(ctx, "A", 0);
              // Lists nest to the left: the inner cell joins A and B, the outer one adds C. Each
              // cell's value counts the elements up to it, hence 2 inside and 3 outside.
              ParseNode* list = list_cell_new(ctx, list_cell_new(ctx, a, column_node_new(ctx, "B", 0)), column_node_new(ctx, "C", 3));
              fn = function_node_new(ctx, nullptr, list, keyword_token_of("UCASE"));
              EXPECT_EQ(list_length(list), 3);
              EXPECT_EQ(list->value, 3);
              EXPECT_EQ(list->left->value, 2);
            }),
            0);
  // The dump flattens the nested cells, shows the null first operand as "-" and prints a column's
  // number only for C, where it is not 0.
  EXPECT_EQ(node_dump(fn), "FUNCTION:UCASE(-, LIST[COLUMN'A', COLUMN'B', COLUMN'C'<3>])");
}

}  // namespace
}  // namespace vorn
