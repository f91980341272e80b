// The set functions one by one over a whole input (the select list of a
// query with set functions and no grouping drives them), their type checks
// and refusals, their release for a second run, and the DISTINCT value sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "sql/exec/aggregate.h"
#include "sql/exec/grouping.h"
#include "sql/exec/tests/group_harness.h"

namespace vorn {
namespace {

// One line of a test's table: a set function's node kind and the text its single row must give,
// with a NULL result spelled "NULL".
struct Expect {
  int32_t kind;
  const char* value;
};

class SetFunctions : public GroupTest {
 protected:
  // SELECT <kind>(V) FROM source: the one row's text, or the error raised.
  std::string over(ParseNode* source, int32_t kind, int* raised = nullptr) {
    ParseNode* argument = kind == NODE_COUNT_STAR ? nullptr : column(source, "V");
    ParseNode* list = make(NODE_SELECT_LIST, execSelectSetFunctions, source, set_function(kind, argument));
    // Any row count but one becomes a text such as "(0 rows)", which no expected value matches, so
    // the failure message shows what came back.
    const std::vector<std::string> rows = fetch_all(list, nullptr, raised);
    return rows.size() == 1 ? rows[0] : "(" + std::to_string(rows.size()) + " rows)";
  }
  ParseNode* reals(const std::vector<std::vector<uint8_t>>& values) {
    return rows_source({{"V", kColumnReal, 8}}, values);
  }
  // DECIMAL(4) without sign: two bytes of four digits.
  ParseNode* decimals(const std::vector<int>& values) {
    std::vector<std::vector<uint8_t>> rows;
    // Two digits go into each byte, the higher one in the upper half: 1234 becomes 0x12 0x34 and 1
    // becomes 0x00 0x01. The % 10 drops digits above the thousands, so v must lie in 0 to 9999.
    for (int v : values)
      rows.push_back({static_cast<uint8_t>((v / 1000 % 10) << 4 | (v / 100 % 10)),
                      static_cast<uint8_t>((v / 10 % 10) << 4 | (v % 10))});
    ParseNode* source = rows_source({{"V", kColumnDecimal, 2}}, rows);
    ColumnDesc& d = rowset_of_source(source)->columns[0].desc;
    d.precision = 4;
    d.flags = kColumnFlagUnsigned;
    return source;
  }
};

TEST_F(SetFunctions, EachSkipsNullsAndTheDistinctFormsPassARepeatedValueOnce) {
  // The input is 3, NULL, 5, 3. SUM is 3 + 5 + 3 = 11 and AVG 11 / 3, since the NULL adds nothing
  // to the divisor; without the second 3 they are 8 and 8 / 2 = 4. COUNT(*) alone counts the
  // NULL's row.
  const Expect cases[] = {
      {NODE_COUNT_STAR, "4"}, {NODE_COUNT, "3"},        {NODE_COUNT_DISTINCT, "2"}, {NODE_SUM, "11"},
      {NODE_SUM_DISTINCT, "8"}, {NODE_AVG, "3.66667"},  {NODE_AVG_DISTINCT, "4"},   {NODE_MAX, "5"},
      {NODE_MAX_DISTINCT, "5"}, {NODE_MIN, "3"},        {NODE_MIN_DISTINCT, "3"},
  };
  for (const Expect& c : cases)
    EXPECT_EQ(over(reals({real8(3), ff(8), real8(5), real8(3)}), c.kind), c.value) << "kind " << c.kind;
}

TEST_F(SetFunctions, AllNullInputGivesNullExceptTheCounts) {
  const Expect cases[] = {
      {NODE_COUNT_STAR, "2"}, {NODE_COUNT, "0"},          {NODE_COUNT_DISTINCT, "0"}, {NODE_SUM, "NULL"},
      {NODE_SUM_DISTINCT, "NULL"}, {NODE_AVG, "NULL"},    {NODE_AVG_DISTINCT, "NULL"}, {NODE_MAX, "NULL"},
      {NODE_MIN, "NULL"},
  };
  for (const Expect& c : cases) EXPECT_EQ(over(reals({ff(8), ff(8)}), c.kind), c.value) << "kind " << c.kind;
}

TEST_F(SetFunctions, AFirstRowWithNullArgumentIsPassedOver) {
  // The values after the NULL are 4 and then 2, so a MAX that merely kept the last value, or a MIN
  // that started from 0 because of the NULL, would show: they must give 4 and 2.
  const Expect cases[] = {
      {NODE_COUNT, "2"}, {NODE_COUNT_DISTINCT, "2"}, {NODE_SUM, "6"}, {NODE_SUM_DISTINCT, "6"},
      {NODE_AVG, "3"},   {NODE_AVG_DISTINCT, "3"},   {NODE_MAX, "4"}, {NODE_MIN, "2"},
  };
  for (const Expect& c : cases)
    EXPECT_EQ(over(reals({ff(8), real8(4), real8(2)}), c.kind), c.value) << "kind " << c.kind;
}

TEST_F(SetFunctions, AnEmptyInputGivesOneRowOfCountZeroAndNulls) {
  const Expect cases[] = {
      {NODE_COUNT_STAR, "0"}, {NODE_COUNT, "0"}, {NODE_COUNT_DISTINCT, "0"}, {NODE_SUM, "NULL"},
      {NODE_AVG, "NULL"},     {NODE_MAX, "NULL"}, {NODE_MIN, "NULL"},        {NODE_SUM_DISTINCT, "NULL"},
  };
  for (const Expect& c : cases) EXPECT_EQ(over(reals({}), c.kind), c.value) << "kind " << c.kind;
}

TEST_F(SetFunctions, AverageDividesAsItsArgumentTypeDoes) {
  // INTEGER division drops the fraction, so 3 / 2 gives 1; DECIMAL keeps it.
  EXPECT_EQ(over(rows_source({{"V", kColumnInteger, 4}}, {int4(1), int4(2)}), NODE_AVG), "1");
  EXPECT_EQ(over(decimals({1, 2}), NODE_AVG), "1.5");
  // The second 1 is left out before dividing: (1 + 2) / 2 = 1.5, where the plain average would be
  // 4 / 3.
  EXPECT_EQ(over(decimals({1, 2, 1}), NODE_AVG_DISTINCT), "1.5");
  EXPECT_EQ(over(reals({real8(3), ff(8), real8(5)}), NODE_AVG), "4");
  // The mean of large integers does not wrap with their sum.
  EXPECT_EQ(over(rows_source({{"V", kColumnInteger, 4}}, {int4(2147483647), int4(2147483647)}), NODE_AVG),
            "2147483647");
}

TEST_F(SetFunctions, IntegerSumReadsShortFieldsUnsignedAndRefusesToWrap) {
  // Two bytes 0xFF 0xFF count as 65535, so adding 1 gives 65536; read with a sign they would be -1
  // and the sum 0. Four-byte fields do carry a sign, as the next check shows.
  EXPECT_EQ(over(rows_source({{"V", kColumnInteger, 2}}, {{0xFF, 0xFF}, {0x00, 0x01}}), NODE_SUM), "65536");
  EXPECT_EQ(over(rows_source({{"V", kColumnInteger, 4}}, {int4(-1), int4(-2)}), NODE_SUM), "-3");
  // A sum beyond the 32-bit range is the user's error, naming the column
  // and the sum reached.
  int raised = 0;
  over(rows_source({{"V", kColumnInteger, 4}}, {int4(2147483647), int4(1)}), NODE_SUM, &raised);
  EXPECT_EQ(raised, kGroupErrSumBadType);
  ASSERT_NE(statement_.error_text, nullptr);
  EXPECT_STREQ(statement_.error_text, "SUM(V) reaches 2147483648, beyond the 32-bit range of an INTEGER sum");
  // The lower end is tried through the DISTINCT form. The smallest value is written as -2147483647
  // - 1 because 2147483648 does not fit an int before the minus is applied.
  over(rows_source({{"V", kColumnInteger, 4}}, {int4(-2147483647 - 1), int4(-1)}), NODE_SUM_DISTINCT, &raised);
  EXPECT_EQ(raised, kGroupErrSumBadType);
  ASSERT_NE(statement_.error_text, nullptr);
  EXPECT_STREQ(statement_.error_text, "SUM(DISTINCT V) reaches -2147483649, beyond the 32-bit range of an INTEGER sum");
}

TEST_F(SetFunctions, MaxAndMinOfDatesAndTimestampsTakeTheirInternalForm) {
  // DATE: a big-endian Julian day; all 0xFF is NULL.
  auto dates = [&] { return rows_source({{"V", kColumnDate, 4}}, {int4(2450000), ff(4), int4(2460000)}); };
  // Taken as a number, the middle row's 0xFF bytes would be -1 or 4294967295 and so win MIN or
  // MAX; the row must be skipped as NULL. The result is the day number itself, not a formatted
  // date.
  EXPECT_EQ(over(dates(), NODE_MAX), "2460000");
  EXPECT_EQ(over(dates(), NODE_MIN), "2450000");
  // Six big-endian bytes make one number: the rows are 256, 65536 and 7, with the largest in the
  // middle and the smallest last.
  auto stamps = [&] {
    return rows_source({{"V", kColumnTimestamp, 6}}, {{0, 0, 0, 0, 1, 0}, {0, 0, 0, 1, 0, 0}, {0, 0, 0, 0, 0, 7}});
  };
  EXPECT_EQ(over(stamps(), NODE_MAX), "65536");
  EXPECT_EQ(over(stamps(), NODE_MIN), "7");
}

TEST_F(SetFunctions, ArgumentTypesEachSetFunctionRefuses) {
  struct Refusal {
    int32_t kind;
    uint8_t type;
    int16_t length;
    int error;
  };
  const Refusal cases[] = {
      {NODE_MAX, kColumnChar, 2, kAggErrMaxBadType},    {NODE_MIN, kColumnChar, 2, kAggErrMinBadType},
      {NODE_AVG, kColumnDate, 4, kAggErrAvgBadType},    {NODE_AVG, kColumnTime, 3, kAggErrAvgBadType},
      {NODE_SUM, kColumnChar, 2, kGroupErrSumBadType},  {NODE_SUM, kColumnClob, 6, kGroupErrSumBadType},
      {NODE_SUM, kSqlTypeInternalDate, 4, kGroupErrSumUnknownType},
      {NODE_MAX, kColumnVarchar, 2, kAggErrMaxBadType},
  };
  for (const Refusal& c : cases) {
    int raised = 0;
    // The one row is filled with '1' characters to the column's length, so it is not the all-0xFF
    // NULL; the refusal must come from the column's type.
    over(rows_source({{"V", c.type, c.length}}, {std::vector<uint8_t>(static_cast<size_t>(c.length), '1')}), c.kind,
         &raised);
    EXPECT_EQ(raised, c.error) << "kind " << c.kind << " type " << int(c.type);
  }
}

TEST_F(SetFunctions, ReleasedResultsLetTheSameNodesRunAgain) {
  const int32_t kinds[] = {NODE_COUNT_STAR, NODE_COUNT,    NODE_COUNT_DISTINCT, NODE_SUM, NODE_SUM_DISTINCT,
                           NODE_AVG,        NODE_AVG_DISTINCT, NODE_MAX,        NODE_MIN};
  for (int32_t kind : kinds) {
    // With 2, 4, 4, leftovers from the first run would show in the second: a SUM that was not
    // reset would give 20 instead of 10.
    ParseNode* source = reals({real8(2), real8(4), real8(4)});
    ParseNode* argument = kind == NODE_COUNT_STAR ? nullptr : column(source, "V");
    ParseNode* fn = set_function(kind, argument);
    const NodeEvaluate first = fn->evaluate;
    // The set function sits under an addition of 0, so agg_release_results, which is handed the
    // item, has to go down the expression to find it.
    ParseNode* item = make(NODE_ADD, term_expr, fn, integer(0), '+');
    ParseNode* list = make(NODE_SELECT_LIST, execSelectSetFunctions, source, item);
    const std::vector<std::string> once = fetch_all(list);
    ASSERT_EQ(once.size(), 1u);
    EXPECT_EQ(run([&] { agg_release_results(item); }), 0);
    EXPECT_EQ(fn->result, nullptr) << "kind " << kind;
    EXPECT_EQ(fn->evaluate, first) << "kind " << kind;
    // The statement runs again from its first row.
    rows_.back().next = 0;
    source->binding = nullptr;
    list->binding = nullptr;
    list->result = nullptr;
    item->result = nullptr;
    EXPECT_EQ(fetch_all(list), once) << "kind " << kind;
  }
}

// A COUNT(DISTINCT) node of a statement of its own, and a one-column
// argument row of four bytes (value) to insert from.
struct FourByteDistinct {
  SqlStatement statement{};
  ParseNode* node = nullptr;
  RowSet argument{};
  uint8_t value[4] = {};

  FourByteDistinct() {
    sql_lex_init(&statement.parse, "");
    argument.row = value;
    argument.row_length = 4;
  }
  // A copy's argument.row would still point at the first object's value, and both destructors
  // would free the same statement's memory.
  FourByteDistinct(const FourByteDistinct&) = delete;
  FourByteDistinct& operator=(const FourByteDistinct&) = delete;
  ~FourByteDistinct() {
    xfree(statement.error_text);
    sql_lex_end(&statement.parse, 1);
  }
  // Begins the statement and makes the node; false when either fails.
  bool begin() {
    // A raise in these calls comes back from sql_protected as a nonzero number and so as false,
    // which a constructor could not return.
    return sql_protected(&statement, [&] {
             sql_lex_begin(&statement.parse, &statement);
             node = node_new_op(&statement.parse, NODE_COUNT_DISTINCT, nullptr, nullptr, 0);
           }) == 0 &&
           node != nullptr;
  }
};

TEST(DistinctSet, FourByteValuesFillTheNodeBlockFirstAndEachBlockGrowsAlone) {
  FourByteDistinct d;
  ASSERT_TRUE(d.begin());
  SqlStatement& statement = d.statement;
  ParseNode* node = d.node;
  RowSet& argument = d.argument;
  uint8_t* value = d.value;
  const int number = sql_protected(&statement, [&] {
    distinct_set_init(node, &argument);
    DistinctSet* set = distinct_set_of(node);
    EXPECT_EQ(set->value_capacity, 2621440);
    EXPECT_EQ(set->node_capacity, kDistinctBlockStep / static_cast<int32_t>(sizeof(DistinctNode)));
    const int32_t nodes = set->node_capacity;
    // Values in a scattered order keep the tree shallow.
    for (uint32_t i = 0; i <= static_cast<uint32_t>(nodes); ++i) {
      // The loop runs through i = nodes, one value more than the first node block holds. The
      // multiplier is odd, so the products modulo 2^32 differ for different i and every insert
      // must return 0.
      put_be(value, i * 2654435761u, 4);
      // A failed ASSERT returns from the lambda alone; the checks after sql_protected still run.
      ASSERT_EQ(distinct_set_insert(node, &argument), 0);
    }
    put_be(value, 5 * 2654435761u, 4);
    EXPECT_EQ(distinct_set_insert(node, &argument), 1);
    // The one value too many made the node block grow by a step, while the values, four bytes
    // each, still fit their first step.
    EXPECT_EQ(set->node_block_size, 2 * kDistinctBlockStep);
    EXPECT_EQ(set->value_block_size, kDistinctBlockStep);
    EXPECT_EQ(set->count, nodes + 1);
    // Emptied by the next init, the blocks kept.
    distinct_set_init(node, &argument);
    EXPECT_EQ(set->count, 0);
    // The buffer still holds the value found above, so a 0 now proves that the init emptied the
    // set.
    EXPECT_EQ(distinct_set_insert(node, &argument), 0);
  });
  EXPECT_EQ(number, 0);
  // A block at its largest size refuses to grow.
  const int refused = sql_protected(&statement, [&] {
    DistinctSet* set = distinct_set_of(node);
    // The full set is faked, with count at capacity and the block size at its maximum, so the
    // refusal is reached without inserting values until the block is really full.
    set->count = set->value_capacity;
    set->value_block_size = kDistinctBlockMax;
    distinct_set_grow(set);
  });
  EXPECT_EQ(refused, kAggErrDistinctTooLong);
}

TEST(DistinctSet, TheOrderValuesArriveInChangesNoAnswer) {
  // Each value comes twice: its first arrival is added, its second found.
  constexpr uint32_t kValues = 20000;
  // Sorted arrivals are the hard case for a search tree: without balancing, each new value would
  // hang below the last and make a chain 20000 deep.
  std::vector<uint32_t> ascending;
  for (uint32_t i = 0; i < kValues; ++i) {
    ascending.push_back(i);
    ascending.push_back(i);
  }
  std::vector<uint32_t> descending(ascending.rbegin(), ascending.rend());
  std::vector<uint32_t> shuffled = ascending;
  std::mt19937 random(20261214);
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  const struct {
    const char* name;
    const std::vector<uint32_t>* values;
  } orders[] = {{"ascending", &ascending}, {"descending", &descending}, {"shuffled", &shuffled}};
  for (const auto& order : orders) {
    FourByteDistinct d;
    ASSERT_TRUE(d.begin()) << order.name;
    // The plain model the set is compared with: 0 until a value's first arrival, then 1, which is
    // also what the next insert of that value must return.
    std::vector<int> seen(kValues, 0);
    int32_t added = 0;
    // One flag stands for the 40000 return values of an order, so a broken set gives one failure
    // and not thousands.
    bool answers_right = true;
    const int number = sql_protected(&d.statement, [&] {
      distinct_set_init(d.node, &d.argument);
      for (uint32_t v : *order.values) {
        put_be(d.value, v, 4);
        const int found = distinct_set_insert(d.node, &d.argument);
        if (found != (seen[v] != 0 ? 1 : 0)) answers_right = false;
        if (found == 0) ++added;
        seen[v] = 1;
      }
    });
    EXPECT_EQ(number, 0) << order.name;
    EXPECT_TRUE(answers_right) << order.name;
    EXPECT_EQ(added, static_cast<int32_t>(kValues)) << order.name;
    EXPECT_EQ(distinct_set_of(d.node)->count, static_cast<int32_t>(kValues)) << order.name;
  }
}

}  // namespace
}  // namespace vorn
