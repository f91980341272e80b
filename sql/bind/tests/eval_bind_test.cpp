// The evaluation binding: which function each node kind gets, by value and
// by filter shape, and the kinds that are refused.
#include "sql/bind/eval_bind.h"

#include <functional>

#include "sql/bind/binder.h"
#include "sql/exec/access.h"
#include "sql/exec/predicates.h"
#include "sql/exec/project.h"
#include "sql/func/scalar.h"
#include "sql/exec/tests/exec_harness.h"

namespace vorn {

namespace {

class EvalBinding : public ExecStatement {
 protected:
  ParseNode* node(int32_t kind, ParseNode* left = nullptr, ParseNode* right = nullptr, int32_t value = 0) {
    return make(kind, nullptr, left, right, value);
  }
  // The left side is a column, so the kind of the right node alone decides whether this is column
  // = value or column = column.
  ParseNode* compare(ParseNode* right) { return node(NODE_COMPARE, node(NODE_COLUMN), right, '='); }
  // Gives the engine error the binding raised, or 0 when it raised none.
  int bind(ParseNode* tree) {
    return run([&] { bind_eval_functions(tree); });
  }
};

}  // namespace

TEST_F(EvalBinding, ATableReferenceIsReadAsItsFilterAllows) {
  struct Case {
    const char* shape;
    std::function<ParseNode*()> filter;
    NodeEvaluate expected;
  };
  const Case cases[] = {
      {"none", [&]() -> ParseNode* { return nullptr; }, execTable},
      {"column = value", [&] { return compare(node(NODE_INTEGER)); }, execTableRange},
      {"column = column", [&] { return compare(node(NODE_COLUMN)); }, execTableLookup},
      {"AND", [&] { return node(NODE_AND, compare(node(NODE_INTEGER)), compare(node(NODE_INTEGER))); },
       execTableAndRange},
      {"OR of comparisons",
       [&] { return node(NODE_OR, compare(node(NODE_INTEGER)), compare(node(NODE_INTEGER))); }, execTableOrKeys},
      {"OR ending in an AND",
       [&] {
         // One AND under the OR is enough to move the choice from execTableOrKeys to
         // execTableOrRanges, even though the other branch is still a plain comparison.
         return node(NODE_OR, compare(node(NODE_INTEGER)),
                     node(NODE_AND, compare(node(NODE_INTEGER)), compare(node(NODE_INTEGER))));
       },
       execTableOrRanges},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shape);
    ParseNode* table = node(NODE_TABLE_NAME);
    // The filter hangs on work, not on left or right; the table node's own kind is the same in all
    // cases, so only this shape can change the function chosen.
    table->work = c.filter();
    EXPECT_EQ(bind(table), 0);
    EXPECT_EQ(table->evaluate, c.expected);
    table->work = nullptr;  // the filter's nodes go with the parse
  }
  ParseNode* table = node(NODE_TABLE_NAME);
  // NOT is a predicate the binder accepts elsewhere, but as a table's filter it has no matching
  // way of reading and raises an error.
  table->work = node(NODE_NOT);
  EXPECT_EQ(bind(table), kEvalErrTableFilter);
  table->work = nullptr;
}

TEST_F(EvalBinding, ASelectListIsEvaluatedAsTheBinderClassifiedIt) {
  const std::pair<int32_t, NodeEvaluate> cases[] = {
      {kSelectColumns, execSelectColumns},
      {kSelectExpressions, execSelectExpressions},
      {kSelectGrouped, exec_not_built},
      {kSelectSetFunctions, exec_not_built},
  };
  for (const auto& [value, expected] : cases) {
    // The classification travels in the node's value; the column on the right shows that binding
    // also goes down into the list's items.
    ParseNode* list = node(NODE_SELECT_LIST, nullptr, node(NODE_COLUMN), value);
    EXPECT_EQ(bind(list), 0);
    EXPECT_EQ(list->evaluate, expected);
    EXPECT_EQ(list->right->evaluate, execColumn);
  }
  // 9 is none of the classifications above, so it is refused instead of falling back to a default.
  EXPECT_EQ(bind(node(NODE_SELECT_LIST, nullptr, nullptr, 9)), kEvalErrFilterType);
}

TEST_F(EvalBinding, AMergeJoinComparesThreeWays) {
  ParseNode* condition = compare(node(NODE_COLUMN));
  ParseNode* join = node(NODE_JOIN, node(NODE_TABLE_NAME), node(NODE_TABLE_NAME), 0);
  join->work = condition;
  EXPECT_EQ(bind(join), 0);
  // Binding the join overwrites the operator '=' of its condition, so the comparison yields an
  // order and not just a match.
  EXPECT_EQ(condition->value, kSqlOpThreeWay);
  EXPECT_EQ(join->left->evaluate, execTable);
  EXPECT_EQ(join->right->evaluate, execTable);
  join->work = nullptr;
  join->value = 3;
  // A fresh comparison is needed because the first bind already replaced the operator in the old
  // one.
  join->work = compare(node(NODE_COLUMN));
  EXPECT_EQ(bind(join), kEvalErrIndexJoin);
  join->work = nullptr;
}

TEST_F(EvalBinding, OrderItemsAndUnknownKindsAreRefused) {
  // Two errors are kept apart: kinds refused as unsupported, and a kind the binder does not know
  // at all.
  EXPECT_EQ(bind(node(NODE_ORDER_NAME)), kEvalErrUnsupportedNode);
  EXPECT_EQ(bind(node(NODE_QUALIFIER)), kEvalErrUnsupportedNode);
  EXPECT_EQ(bind(node(NODE_DDL_TABLE)), kEvalErrUnknownNode);
  // An empty tree binds nothing and is no error.
  EXPECT_EQ(bind(nullptr), 0);
}

TEST_F(EvalBinding, TheQuerySkeletonGetsItsFunctionsAndTheSetFunctionsTheStandIn) {
  ParseNode* items = node(NODE_LIST, node(NODE_COLUMN), node(NODE_ADD, node(NODE_INTEGER), node(NODE_REAL)));
  ParseNode* from = node(NODE_FROM, nullptr, node(NODE_TABLE_NAME));
  ParseNode* where = node(NODE_WHERE, from, node(NODE_COMPARE, node(NODE_COLUMN), node(NODE_STRING)));
  // The clauses chain through left, from top to list to where to from, while the right side holds
  // what the clause works on.
  ParseNode* list = node(NODE_SELECT_LIST, where, items, kSelectExpressions);
  ParseNode* top = node(NODE_TOP, list);
  EXPECT_EQ(bind(top), 0);
  EXPECT_EQ(top->evaluate, execTop);
  EXPECT_EQ(list->evaluate, execSelectExpressions);
  EXPECT_EQ(where->evaluate, execWhere);
  EXPECT_EQ(where->right->evaluate, execCompare);
  EXPECT_EQ(where->right->right->evaluate, execString);
  EXPECT_EQ(from->evaluate, execFrom);
  EXPECT_EQ(from->right->evaluate, execTable);
  // The list node gets no function of its own, yet both of its members are bound.
  EXPECT_EQ(items->evaluate, nullptr);
  EXPECT_EQ(items->left->evaluate, execColumn);
  EXPECT_EQ(items->right->evaluate, term_expr);
  EXPECT_EQ(items->right->right->evaluate, execReal);
  ParseNode* count = node(NODE_COUNT_STAR);
  EXPECT_EQ(bind(count), 0);
  EXPECT_EQ(run([&] { count->evaluate(count); }), kEvalErrNotBuilt);
}

TEST_F(EvalBinding, EveryPredicateKindGetsItsPredicate) {
  const std::pair<int32_t, NodeEvaluate> cases[] = {
      {NODE_COMPARE, execCompare},         {NODE_COMPARE_QUERY, execCompareQuery}, {NODE_OR, execOr},
      {NODE_AND, execAnd},                 {NODE_NOT, execNot},                    {NODE_BETWEEN, execBetween},
      {NODE_RANGE, execRange},             {NODE_EXISTS, execExists},              {NODE_IN_LIST, execInList},
      {NODE_IN_QUERY, execInQuery},        {NODE_LIKE, execLike},                  {NODE_IS_NULL, execIsNull},
      {NODE_COMPARE_ALL, execCompareAll},  {NODE_COMPARE_ANY, execCompareAny},
  };
  for (const auto& [kind, expected] : cases) {
    SCOPED_TRACE(kind);
    // The nodes have no operands, so the kind alone must select the function.
    ParseNode* predicate = node(kind);
    EXPECT_EQ(bind(predicate), 0);
    EXPECT_EQ(predicate->evaluate, expected);
  }
}

TEST_F(EvalBinding, AFunctionTokenGetsItsScalarFunctionAndAnotherTokenIsRefused) {
  for (std::string_view name : {"ABS", "UCASE", "LOWER", "SUBSTRING", "YEAR", "USER", "MOD"}) {
    SCOPED_TRACE(name);
    ParseNode* fn = node(NODE_FUNCTION, nullptr, node(NODE_COLUMN), keyword_token_of(name));
    EXPECT_EQ(bind(fn), 0);
    EXPECT_EQ(fn->evaluate, scalar_eval_for_token(keyword_token_of(name)));
    // Without this check, a lookup that finds nothing would pass the comparison above as null
    // against null.
    EXPECT_NE(fn->evaluate, nullptr);
    EXPECT_EQ(fn->right->evaluate, execColumn);
  }
  // COUNT is a set function, so its token has no scalar function to bind.
  EXPECT_EQ(bind(node(NODE_FUNCTION, nullptr, nullptr, keyword_token_of("COUNT"))), kEvalErrScalarFn);
}

}  // namespace vorn
