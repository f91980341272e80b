// Grouped select lists and HAVING over a stand-in of the GROUP BY sort that
// delivers scripted rows and group ends: as the sort does without work files
// (an end of group after every group, then the end of the rows) and with them
// (an end of group before each later group's first row, the last group ended
// by the end of the rows).
#include <gtest/gtest.h>

#include "sql/exec/aggregate.h"
#include "sql/exec/grouping.h"
#include "sql/exec/predicates.h"
#include "sql/exec/tests/group_harness.h"
#include "sql/lex/lexer.h"

namespace vorn {
namespace {

// A group: its key and the V values of its rows (nullopt-like: NaN stands
// for NULL).
struct Group {
  int32_t key;
  std::vector<double> values;
};

enum class Sort { kInMemory, kWorkFiles };

constexpr StatusCode kSortEndInMemory = 0x2000F;
constexpr StatusCode kSortEndMerged = 0x20010;
constexpr StatusCode kSortGroupFromRun = 0x240003;
constexpr StatusCode kRowsEnd = 0x20005;  // the plain test source's end

std::vector<uint8_t> row_of(int32_t key, double v) { return join(int4(key), v != v ? ff(8) : real8(v)); }

std::vector<GroupStep> script(const std::vector<Group>& groups, Sort sort) {
  std::vector<GroupStep> steps;
  for (size_t g = 0; g < groups.size(); ++g) {
    if (sort == Sort::kWorkFiles && g > 0) steps.push_back({kSortGroupFromRun, {}});
    for (double v : groups[g].values) steps.push_back({0, row_of(groups[g].key, v)});
    if (sort == Sort::kInMemory) steps.push_back({kGroupEndSort, {}});
  }
  steps.push_back({sort == Sort::kInMemory ? kSortEndInMemory : kSortEndMerged, {}});
  return steps;
}

const double kNull = std::numeric_limits<double>::quiet_NaN();

class Grouping : public GroupTest {
 protected:
  ParseNode* sorted(const std::vector<Group>& groups, Sort sort) {
    return group_source({{"K", kColumnInteger, 4}, {"V", kColumnReal, 8}}, script(groups, sort));
  }
  ParseNode* grouped_list(ParseNode* source, const std::vector<ParseNode*>& written) {
    return make(NODE_SELECT_LIST, execSelectGrouped, source, items(written), 1);
  }
  ParseNode* count_star_above(int32_t n) {
    return make(NODE_COMPARE, execCompare, set_function(NODE_COUNT_STAR, nullptr), integer(n), kTokGreater);
  }
};

const std::vector<Group> kThreeGroups = {{1, {1, 2}}, {2, {5}}, {3, {kNull, 4}}};

TEST_F(Grouping, EveryGroupIsDeliveredWithOrWithoutWorkFiles) {
  for (Sort sort : {Sort::kInMemory, Sort::kWorkFiles}) {
    SCOPED_TRACE(sort == Sort::kInMemory ? "in memory" : "work files");
    const StatusCode end = sort == Sort::kInMemory ? kSortEndInMemory : kSortEndMerged;
    {
      ParseNode* source = sorted(kThreeGroups, sort);
      ParseNode* list = grouped_list(source, {set_function(NODE_COUNT_STAR, nullptr)});
      StatusCode status = 0;
      EXPECT_EQ(fetch_all(list, &status), (std::vector<std::string>{"2", "1", "2"}));
      EXPECT_EQ(status, end);
    }
    {
      ParseNode* source = sorted(kThreeGroups, sort);
      ParseNode* list = grouped_list(source, {column(source, "K"), set_function(NODE_COUNT_STAR, nullptr),
                                              set_function(NODE_SUM, column(source, "V"))});
      StatusCode status = 0;
      EXPECT_EQ(fetch_all(list, &status), (std::vector<std::string>{"1|2|3", "2|1|5", "3|2|4"}));
      EXPECT_EQ(status, end);
    }
  }
}

TEST_F(Grouping, EachGroupsSetFunctionsSeeOnlyItsOwnRows) {
  // The second group starts with NULL and repeats a value of the first; the
  // third holds NULL only.
  const std::vector<Group> groups = {{1, {7, 9}}, {2, {kNull, 2, 2, 7}}, {3, {kNull}}};
  for (Sort sort : {Sort::kInMemory, Sort::kWorkFiles}) {
    SCOPED_TRACE(sort == Sort::kInMemory ? "in memory" : "work files");
    ParseNode* source = sorted(groups, sort);
    std::vector<ParseNode*> written = {column(source, "K")};
    for (int32_t kind : {NODE_COUNT, NODE_COUNT_DISTINCT, NODE_SUM, NODE_SUM_DISTINCT, NODE_AVG, NODE_AVG_DISTINCT,
                         NODE_MAX, NODE_MIN})
      written.push_back(set_function(kind, column(source, "V")));
    EXPECT_EQ(fetch_all(grouped_list(source, written)),
              (std::vector<std::string>{"1|2|2|16|16|8|8|9|7", "2|3|2|11|9|3.66667|4.5|7|2",
                                        "3|0|0|NULL|NULL|NULL|NULL|NULL|NULL"}));
  }
}

TEST_F(Grouping, HavingDropsTheGroupsItRejectsTheLastGroupIncluded) {
  for (Sort sort : {Sort::kInMemory, Sort::kWorkFiles}) {
    SCOPED_TRACE(sort == Sort::kInMemory ? "in memory" : "work files");
    ParseNode* source = sorted(kThreeGroups, sort);
    ParseNode* having = make(NODE_HAVING, execHaving, source, count_star_above(1), 1);
    ParseNode* list = grouped_list(having, {column(source, "K"), set_function(NODE_SUM, column(source, "V"))});
    StatusCode status = 0;
    EXPECT_EQ(fetch_all(list, &status), (std::vector<std::string>{"1|3", "3|4"}));
    EXPECT_EQ(status, sort == Sort::kInMemory ? kSortEndInMemory : kSortEndMerged);
  }
}

TEST_F(Grouping, ReleasedSetFunctionsOfItemsAndConditionLetTheQueryRunAgain) {
  ParseNode* source = sorted(kThreeGroups, Sort::kWorkFiles);
  ParseNode* condition = make(NODE_COMPARE, execCompare, set_function(NODE_AVG, column(source, "V")), real(1.5),
                              kTokGreater);
  ParseNode* having = make(NODE_HAVING, execHaving, source, condition, 1);
  ParseNode* chain = items({column(source, "K"), set_function(NODE_MAX, column(source, "V")),
                            set_function(NODE_SUM_DISTINCT, column(source, "V"))});
  ParseNode* list = make(NODE_SELECT_LIST, execSelectGrouped, having, chain, 1);
  const std::vector<std::string> once = fetch_all(list);
  EXPECT_EQ(once, (std::vector<std::string>{"2|5|5", "3|4|4"}));
  EXPECT_EQ(run([&] {
              agg_release_results(condition);
              for (ParseNode* cell = chain; cell != nullptr; cell = cell->kind == NODE_LIST ? cell->left : nullptr)
                agg_release_results(cell->kind == NODE_LIST ? cell->right : cell);
            }),
            0);
  // The statement from its start: the sort's rows again, every node unstarted.
  scripts_.back().next = 0;
  for (ParseNode* node : {list, having}) {
    node->binding = nullptr;
    node->result = nullptr;
  }
  EXPECT_EQ(fetch_all(list), once);
}

TEST_F(Grouping, HavingWithoutSetFunctionsTestsEachGroupOnItsKey) {
  for (Sort sort : {Sort::kInMemory, Sort::kWorkFiles}) {
    SCOPED_TRACE(sort == Sort::kInMemory ? "in memory" : "work files");
    ParseNode* source = sorted(kThreeGroups, sort);
    ParseNode* condition = make(NODE_COMPARE, execCompare, column(source, "K"), integer(1), kTokGreater);
    ParseNode* having = make(NODE_HAVING, execHavingPlain, source, condition, 0);
    ParseNode* list = grouped_list(having, {column(source, "K"), set_function(NODE_COUNT_STAR, nullptr)});
    EXPECT_EQ(fetch_all(list), (std::vector<std::string>{"2|1", "3|2"}));
  }
}

TEST_F(Grouping, HavingWithoutGroupByTakesTheWholeInputAsOneGroup) {
  struct Case {
    std::vector<double> values;
    int32_t above;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {{1, 2, 3}, 2, {"3|6"}},
      {{1, 2, 3}, 5, {}},
      // No rows: one group all the same, where COUNT(*) is 0 and SUM NULL.
      {{}, -1, {"0|NULL"}},
      {{}, 0, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<uint8_t>> rows;
    for (double v : c.values) rows.push_back(real8(v));
    ParseNode* source = rows_source({{"V", kColumnReal, 8}}, rows);
    ParseNode* having = make(NODE_HAVING, execHaving, source, count_star_above(c.above), 1);
    ParseNode* list = grouped_list(having, {set_function(NODE_COUNT_STAR, nullptr),
                                            set_function(NODE_SUM, column(source, "V"))});
    StatusCode status = 0;
    EXPECT_EQ(fetch_all(list, &status), c.rows) << c.values.size() << " rows, above " << c.above;
    EXPECT_EQ(status, kRowsEnd);
  }
}

TEST_F(Grouping, SetFunctionsOverAnEmptyInputGiveOneRowThenTheEnd) {
  ParseNode* source = rows_source({{"V", kColumnReal, 8}}, {});
  ParseNode* list = make(NODE_SELECT_LIST, execSelectSetFunctions, source,
                         items({set_function(NODE_COUNT_STAR, nullptr), set_function(NODE_SUM, column(source, "V"))}),
                         4);
  StatusCode status = 0;
  EXPECT_EQ(fetch_all(list, &status), (std::vector<std::string>{"0|NULL"}));
  EXPECT_EQ(status, kRowsEnd);
  // An expression over set functions counts nothing that was not there.
  ParseNode* empty = rows_source({{"V", kColumnReal, 8}}, {});
  ParseNode* sum = make(NODE_ADD, term_expr, set_function(NODE_COUNT_STAR, nullptr), integer(1), '+');
  EXPECT_EQ(fetch_all(make(NODE_SELECT_LIST, execSelectSetFunctions, empty, sum, 4)), (std::vector<std::string>{"1"}));
}

TEST_F(Grouping, AHavingConditionHoldsOnlyWhatItCanReset) {
  struct Case {
    int32_t kind;
    int error;
  };
  const Case cases[] = {{NODE_COMPARE_QUERY, kGroupErrHavingNode}, {NODE_EXISTS, kGroupErrHavingNode},
                        {NODE_UPDATE_SET, kGroupErrUnknownNode},  {NODE_TRUE, kGroupErrUnknownNode}};
  for (const Case& c : cases) {
    ParseNode* condition = make(c.kind, nullptr);
    EXPECT_EQ(run([&] { having_reset_walk(condition); }), c.error) << "kind " << c.kind;
  }
}

}  // namespace
}  // namespace vorn
