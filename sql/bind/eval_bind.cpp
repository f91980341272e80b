// Evaluation binding (see eval_bind.h). The kind table below is the one place
// that says which function evaluates which node kind.
#include "sql/bind/eval_bind.h"

#include <cstdio>

#include "runtime/base/sqlsvc.h"
#include "sql/bind/binder.h"
#include "sql/exec/access.h"
#include "sql/exec/aggregate.h"
#include "sql/exec/dml.h"
#include "sql/exec/exec.h"
#include "sql/exec/grouping.h"
#include "sql/exec/join.h"
#include "sql/exec/merge_join.h"
#include "sql/exec/output.h"
#include "sql/exec/project.h"
#include "sql/exec/predicates.h"
#include "sql/exec/sort.h"
#include "sql/exec/union.h"
#include "sql/exec/values.h"
#include "sql/func/scalar.h"
#include "sql/lex/keywords.h"
#include "sql/lex/lexer.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"

namespace vorn {

namespace {

// How the walk goes on after a node.
enum class Walk : uint8_t {
  kStop,       // end of this branch
  kLeft,       // continue with left
  kRight,      // continue with right
  kBoth,       // bind left recursively, continue with right
  kBothStop,   // bind left and right recursively, then stop
  kItemThenRest,  // a value list's cell: bind its item (right) recursively, continue with the rest (left)
};

// How the function of a kind is chosen.
enum class Choice : uint8_t {
  kFixed,         // the table's function (null: none)
  kUnsupported,   // raises 44
  kUnknown,       // raises 42
  kSelectList,    // by the binder's select-list value
  kHaving,        // by the HAVING node's value
  kJoin,          // by the join's work node and value
  kTableName,     // by the filter's shape
  kFunction,      // by the function token
  kList,          // a list cell: no function, its own walk
  kDerived,       // a derived table
};

struct EvalRow {
  NodeEvaluate evaluate;
  Choice choice;
  Walk walk;
};

// Kind -> function.
constexpr EvalRow kEvalTable[kNodeKindCount] = {
    /*  0 ROOT */ {execRoot, Choice::kFixed, Walk::kLeft},
    /*  1 TOP */ {execTop, Choice::kFixed, Walk::kLeft},
    /*  2 ORDER_BY */ {execSort, Choice::kFixed, Walk::kLeft},
    /*  3 UNION */ {execUnion, Choice::kFixed, Walk::kBoth},
    /*  4 UNION_ALL */ {execUnion, Choice::kFixed, Walk::kBoth},
    /*  5 QUERY */ {execQuery, Choice::kFixed, Walk::kLeft},
    /*  6 DISTINCT */ {execDistinct, Choice::kFixed, Walk::kLeft},
    /*  7 ALL */ {execSelectAll, Choice::kFixed, Walk::kLeft},
    /*  8 STAR */ {execStar, Choice::kFixed, Walk::kBoth},
    /*  9 SELECT_LIST */ {nullptr, Choice::kSelectList, Walk::kBothStop},
    /* 10 UPDATE_SET */ {dml_set_list_eval, Choice::kFixed, Walk::kBoth},
    /* 11 SET_LIST */ {dml_set_list_eval, Choice::kFixed, Walk::kBoth},
    /* 12 HAVING */ {nullptr, Choice::kHaving, Walk::kBoth},
    /* 13 GROUP_BY */ {execSort, Choice::kFixed, Walk::kLeft},
    /* 14 WHERE */ {execWhere, Choice::kFixed, Walk::kBoth},
    /* 15 INSERT_COLUMNS */ {dml_columns_eval, Choice::kFixed, Walk::kBothStop},
    /* 16 INSERT_VALUES */ {dml_value_list_eval, Choice::kFixed, Walk::kBoth},
    /* 17 FROM */ {execFrom, Choice::kFixed, Walk::kRight},
    /* 18 ORDER_POSITION */ {nullptr, Choice::kUnsupported, Walk::kStop},
    /* 19 ORDER_NAME */ {nullptr, Choice::kUnsupported, Walk::kStop},
    /* 20 ORDER_EXPR */ {nullptr, Choice::kUnsupported, Walk::kStop},
    /* 21 FUNCTION */ {nullptr, Choice::kFunction, Walk::kBoth},
    /* 22 ASSIGN */ {dml_assign_eval, Choice::kFixed, Walk::kRight},
    /* 23 COMPARE */ {execCompare, Choice::kFixed, Walk::kBoth},
    /* 24 ADD */ {term_expr, Choice::kFixed, Walk::kBoth},
    /* 25 MULTIPLY */ {term_expr, Choice::kFixed, Walk::kBoth},
    /* 26 SIGN */ {execFactor, Choice::kFixed, Walk::kRight},
    /* 27 COMPARE_QUERY */ {execCompareQuery, Choice::kFixed, Walk::kBoth},
    /* 28 VALUE_LIST */ {dml_value_list_eval, Choice::kFixed, Walk::kItemThenRest},
    /* 29 TABLE_STAR */ {nullptr, Choice::kFixed, Walk::kRight},
    /* 30 CORRELATION_STAR */ {nullptr, Choice::kFixed, Walk::kRight},
    /* 31 JOIN */ {nullptr, Choice::kJoin, Walk::kBoth},
    /* 32 LIST */ {nullptr, Choice::kList, Walk::kStop},
    /* 33 CORRELATION */ {execCorrelation, Choice::kFixed, Walk::kLeft},
    /* 34 ALIAS */ {execAlias, Choice::kFixed, Walk::kRight},
    /* 35 OUTER_JOIN */ {execOuterJoin, Choice::kFixed, Walk::kBoth},
    /* 36 LABEL */ {nullptr, Choice::kFixed, Walk::kStop},
    /* 37 CORRELATION_NAME */ {nullptr, Choice::kUnsupported, Walk::kStop},
    /* 38 TABLE_NAME */ {nullptr, Choice::kTableName, Walk::kLeft},
    /* 39 TABLE_PREFIX */ {nullptr, Choice::kUnsupported, Walk::kStop},
    /* 40 COLUMN */ {execColumn, Choice::kFixed, Walk::kLeft},
    /* 41 PARAMETER */ {execParameter, Choice::kFixed, Walk::kStop},
    /* 42 STRING */ {execString, Choice::kFixed, Walk::kStop},
    /* 43 USER */ {execUser, Choice::kFixed, Walk::kStop},
    /* 44 INTEGER */ {execInteger, Choice::kFixed, Walk::kStop},
    /* 45 BOOLEAN */ {execBoolean, Choice::kFixed, Walk::kStop},
    /* 46 REAL */ {execReal, Choice::kFixed, Walk::kStop},
    /* 47 QUALIFIER */ {nullptr, Choice::kUnsupported, Walk::kStop},
    /* 48 DATE */ {execDate, Choice::kFixed, Walk::kStop},
    /* 49 TIME */ {execTime, Choice::kFixed, Walk::kStop},
    /* 50 TIMESTAMP */ {execTimestamp, Choice::kFixed, Walk::kStop},
    /* 51 COUNT_STAR */ {execCountStar, Choice::kFixed, Walk::kStop},
    /* 52 AVG_DISTINCT */ {agg_avg_distinct_first, Choice::kFixed, Walk::kRight},
    /* 53 COUNT_DISTINCT */ {execCountDistinct, Choice::kFixed, Walk::kRight},
    /* 54 MAX_DISTINCT */ {agg_max_first, Choice::kFixed, Walk::kRight},
    /* 55 MIN_DISTINCT */ {agg_min_first, Choice::kFixed, Walk::kRight},
    /* 56 SUM_DISTINCT */ {execSumDistinct, Choice::kFixed, Walk::kRight},
    /* 57 COUNT */ {execCount, Choice::kFixed, Walk::kRight},
    /* 58 AVG */ {agg_avg_first, Choice::kFixed, Walk::kRight},
    /* 59 MAX */ {agg_max_first, Choice::kFixed, Walk::kRight},
    /* 60 MIN */ {agg_min_first, Choice::kFixed, Walk::kRight},
    /* 61 SUM */ {execSum, Choice::kFixed, Walk::kRight},
    /* 62 OR */ {execOr, Choice::kFixed, Walk::kBoth},
    /* 63 AND */ {execAnd, Choice::kFixed, Walk::kBoth},
    /* 64 NOT */ {execNot, Choice::kFixed, Walk::kRight},
    /* 65 BETWEEN */ {execBetween, Choice::kFixed, Walk::kBoth},
    /* 66 RANGE */ {execRange, Choice::kFixed, Walk::kBoth},
    /* 67 EXISTS */ {execExists, Choice::kFixed, Walk::kLeft},
    /* 68 IN_LIST */ {execInList, Choice::kFixed, Walk::kBoth},
    /* 69 IN_QUERY */ {execInQuery, Choice::kFixed, Walk::kBoth},
    /* 70 LIKE */ {execLike, Choice::kFixed, Walk::kBoth},
    /* 71 NULL */ {dml_null_eval, Choice::kFixed, Walk::kStop},
    /* 72 IS_NULL */ {execIsNull, Choice::kFixed, Walk::kRight},
    /* 73 COMPARE_ALL */ {execCompareAll, Choice::kFixed, Walk::kBoth},
    /* 74 COMPARE_ANY */ {execCompareAny, Choice::kFixed, Walk::kBoth},
    /* 75 TRUE */ {execTrue, Choice::kFixed, Walk::kStop},
    /* 76 FALSE */ {execFalse, Choice::kFixed, Walk::kStop},
    /* 77 */ {nullptr, Choice::kUnknown, Walk::kStop},
    /* 78 */ {nullptr, Choice::kUnknown, Walk::kStop},
    /* 79 */ {nullptr, Choice::kUnknown, Walk::kStop},
    /* 80 */ {nullptr, Choice::kUnknown, Walk::kStop},
    /* 81 */ {nullptr, Choice::kUnknown, Walk::kStop},
    /* 82 */ {nullptr, Choice::kUnknown, Walk::kStop},
    /* 83 */ {nullptr, Choice::kUnknown, Walk::kStop},
    /* 84 */ {nullptr, Choice::kUnknown, Walk::kStop},
    /* 85 */ {nullptr, Choice::kUnknown, Walk::kStop},
    /* 86 */ {nullptr, Choice::kUnknown, Walk::kStop},
    /* 87 */ {nullptr, Choice::kUnknown, Walk::kStop},
    /* 88 */ {nullptr, Choice::kUnknown, Walk::kStop},
    /* 89 DERIVED_TABLE */ {execDerivedTable, Choice::kDerived, Walk::kStop},
    /* 90 */ {nullptr, Choice::kUnknown, Walk::kStop},
    /* 91 */ {nullptr, Choice::kUnknown, Walk::kStop},
};

[[noreturn]] void raise_kind(int number, const ParseNode* node) {
  char text[64];
  std::snprintf(text, sizeof text, "node type %d %s", node->kind, "");
  sql_throw(number, text);
}

NodeEvaluate select_list_function(const ParseNode* node) {
  switch (node->value) {
    case kSelectGrouped:
      return execSelectGrouped;
    case kSelectSetFunctions:
      return execSelectSetFunctions;
    case kSelectColumns:
      return execSelectColumns;
    case kSelectExpressions:
      return execSelectExpressions;
    default:
      sql_raise(kEvalErrFilterType);
  }
}

NodeEvaluate table_function(const ParseNode* filter) {
  if (filter == nullptr) return execTable;
  switch (filter->kind) {
    case NODE_COMPARE:
      return filter->left != nullptr && filter->left->kind == NODE_COLUMN && filter->right != nullptr &&
                     filter->right->kind == NODE_COLUMN
                 ? execTableLookup
                 : execTableRange;
    case NODE_OR:
      return filter->right != nullptr && filter->right->kind == NODE_COMPARE ? execTableOrKeys : execTableOrRanges;
    case NODE_AND:
      return execTableAndRange;
    default:
      sql_raise(kEvalErrTableFilter);
  }
}

NodeEvaluate join_function(ParseNode* node) {
  ParseNode* condition = static_cast<ParseNode*>(node->work);
  if (condition == nullptr) return execJoin;
  if (node->value == 0) {
    condition->value = kSqlOpThreeWay;  // the merge join compares three ways
    return merge_join_eval;
  }
  if (node->value == kIndexJoinLeftInner || node->value == kIndexJoinRightInner) return execIndexJoin;
  sql_raise(kEvalErrIndexJoin);
}

}  // namespace

uint32_t bind_eval_functions(ParseNode* node) {
  uint32_t result = 0;
  // Every step moves to a child, so the walk ends with the tree.
  while (node != nullptr) {
    if (node->kind < 0 || node->kind >= kNodeKindCount) raise_kind(kEvalErrUnknownNode, node);
    const EvalRow& row = kEvalTable[node->kind];
    Walk walk = row.walk;
    switch (row.choice) {
      case Choice::kFixed:
        node->evaluate = row.evaluate;
        break;
      case Choice::kUnsupported:
        raise_kind(kEvalErrUnsupportedNode, node);
      case Choice::kUnknown:
        raise_kind(kEvalErrUnknownNode, node);
      case Choice::kSelectList:
        node->evaluate = select_list_function(node);
        break;
      case Choice::kHaving:
        node->evaluate = node->value == 1 ? execHaving : execHavingPlain;
        break;
      case Choice::kJoin:
        if (node->work != nullptr) result = bind_eval_functions(static_cast<ParseNode*>(node->work));
        node->evaluate = join_function(node);
        break;
      case Choice::kTableName: {
        ParseNode* filter = static_cast<ParseNode*>(node->work);
        if (filter != nullptr) result = bind_eval_functions(filter);
        node->evaluate = table_function(filter);
        break;
      }
      case Choice::kFunction: {
        const int32_t token = node->value;
        if (token == kTokTwoExpr || token == kTokThreeExpr) {
          node->evaluate = nullptr;
        } else {
          node->evaluate = scalar_eval_for_token(token);
          if (node->evaluate == nullptr) sql_raise(kEvalErrScalarFn);
          if (token == keyword_token_of("TIMESTAMPADD") || token == keyword_token_of("TIMESTAMPDIFF"))
            walk = Walk::kRight;
        }
        break;
      }
      case Choice::kList: {
        node->evaluate = nullptr;
        if (node->left != nullptr && node->left->kind != NODE_TABLE_NAME) result = bind_eval_functions(node->left);
        if (node->right == nullptr || node->right->kind == NODE_TABLE_NAME) return result;
        node = node->right;
        continue;
      }
      case Choice::kDerived: {
        node->evaluate = row.evaluate;
        bind_eval_functions(node->left);
        // The format's row buffer is no status: the walk gives 0.
        output_format_build(node);
        node->result = nullptr;
        return 0;
      }
    }
    switch (walk) {
      case Walk::kStop:
        return result;
      case Walk::kLeft:
        node = node->left;
        break;
      case Walk::kRight:
        node = node->right;
        break;
      case Walk::kBoth:
        result = bind_eval_functions(node->left);
        node = node->right;
        break;
      case Walk::kBothStop:
        result = bind_eval_functions(node->left);
        result = bind_eval_functions(node->right);
        return result;
      case Walk::kItemThenRest:
        // A value list is as long as written: its chain is followed, not
        // recursed into.
        result = bind_eval_functions(node->right);
        node = node->left;
        break;
    }
  }
  return result;
}

}  // namespace vorn
