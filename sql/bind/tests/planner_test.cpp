// The planner on queries over the generated parts and orders tables: what
// it moves where, and that the rows stay those of the unplanned query.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "sql/bind/binder.h"
#include "sql/bind/planner.h"
#include "sql/bind/tests/query_fixture.h"
#include "sql/exec/access.h"
#include "sql/exec/join.h"
#include "sql/exec/rowset.h"
#include "sql/lex/lexer.h"
#include "sql/stmt/statement.h"

namespace vorn::test {
namespace {

class Planner : public QueryTest {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    level_kept = sql_optimisation_level;
    sql_optimisation_level = 0;
  }
  void TearDown() override {
    sql_optimisation_level = level_kept;
    QueryTest::TearDown();
  }
  // The rows of text as written, every table scanned.
  std::vector<std::string> unplanned_rows(const std::string& text) {
    EXPECT_EQ(prepare_as_written(text), 0) << error_text();
    std::vector<std::string> out = rows();
    close_statement();
    return out;
  }
  // Prepares text with the planner.
  void planned(const std::string& text) { ASSERT_EQ(prepare(text), 0) << error_text(); }
  // The prepared statement's rows, sorted: a plan may change their order.
  std::vector<std::string> sorted_rows() {
    std::vector<std::string> out = rows();
    std::sort(out.begin(), out.end());
    return out;
  }
  ParseNode* from_content() {
    ParseNode* from = clause_find(tree(), NODE_FROM);
    return from != nullptr ? from->right : nullptr;
  }
  int32_t level_kept = 0;
};

TEST_F(Planner, TheWhereConditionMovesOntoTheRowsItConcernsAndKeepsTheRows) {
  enum Where { kGone, kKept };
  enum Read { kScan, kIndex, kJoinChooses };
  struct Case {
    const char* query;
    Where where;       // the WHERE clause after planning
    Read read;         // how the first table is read
    bool join_chosen;  // the join got its condition
  };
  const Case cases[] = {
      {"SELECT PNO FROM PARTS WHERE QTY = 5", kGone, kIndex, false},
      {"SELECT PNO FROM PARTS WHERE NOT (NOT (QTY = 5))", kGone, kIndex, false},
      {"SELECT PNO FROM PARTS WHERE NOT (QTY = 5 OR QTY = 7)", kGone, kScan, false},
      {"SELECT PNO FROM PARTS WHERE QTY = 5 AND PDESC = 'bolt'", kGone, kIndex, false},
      {"SELECT o.ONO, p.QTY FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO", kGone, kJoinChooses, true},
      {"SELECT o.ONO FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO AND p.QTY < 6", kGone, kJoinChooses, true},
      {"SELECT o.ONO, q.PNO FROM ORDERS o, PARTS p, PARTS q WHERE o.PNO = p.PNO AND p.QTY = q.QTY AND q.QTY < 8",
       kGone, kJoinChooses, true},
      // A sub-query stays in the WHERE clause; the rest is planned.
      {"SELECT PNO FROM PARTS WHERE QTY IN (SELECT QTY FROM PARTS WHERE PNO IS NOT NULL)", kKept, kScan, false},
      {"SELECT PNO FROM PARTS WHERE QTY IN (SELECT QTY FROM PARTS WHERE PNO IS NOT NULL) AND QTY = 5", kKept, kIndex,
       false},
      {"SELECT o.ONO FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO AND p.QTY IN (SELECT QTY FROM PARTS WHERE QTY > 4)",
       kKept, kJoinChooses, true},
      // A condition on the NULL-supplying table tests the joined rows: it
      // moves into the FROM tree above the outer join.
      {"SELECT p.PNO, o.ONO FROM PARTS p LEFT OUTER JOIN ORDERS o ON p.PNO = o.PNO WHERE o.ONO IS NULL", kGone, kScan,
       false},
  };
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> expected = unplanned_rows(c.query);
    ASSERT_NO_FATAL_FAILURE(planned(c.query));
    EXPECT_EQ(clause_find(tree(), NODE_WHERE) == nullptr, c.where == kGone);
    ParseNode* table = table_node();
    ASSERT_NE(table, nullptr);
    if (c.read != kJoinChooses) {
      EXPECT_EQ(table->work != nullptr, c.read == kIndex);
      EXPECT_EQ(table->evaluate != execTable, c.read == kIndex);
    }
    ParseNode* content = from_content();
    ASSERT_NE(content, nullptr);
    while (content->kind == NODE_WHERE) content = content->left;
    EXPECT_EQ(content->kind == NODE_JOIN && content->work != nullptr, c.join_chosen);
    std::vector<std::string> got = rows();
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
  }
}

// A name as the queries below write correlation names (the parser keeps
// them in upper case).
std::string lower(const char* name) {
  std::string out(name != nullptr ? name : "?");
  for (char& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// The FROM tree in brief: a table as its correlation name (its table name
// without one), "[index]" when it is read through an index filter; a WHERE
// node as W{the qualifiers its condition names}(its input); an outer join as
// OJ(preserved, other); a join as J(left, right), "J=" when it has its
// condition.
std::string from_shape(const ParseNode* node) {
  if (node == nullptr) return "?";
  switch (node->kind) {
    case NODE_TABLE_NAME: {
      const auto* rs = static_cast<const RowSet*>(node->result);
      return std::string(rs != nullptr && rs->name != nullptr ? rs->name : "?") +
             (node->work != nullptr ? "[index]" : "");
    }
    case NODE_CORRELATION: {
      return lower(node_text(node->right)) + (node->left != nullptr && node->left->work != nullptr ? "[index]" : "");
    }
    case NODE_WHERE: {
      std::vector<std::string> names;
      std::vector<const ParseNode*> pending{node->right};
      while (!pending.empty()) {
        const ParseNode* at = pending.back();
        pending.pop_back();
        if (at == nullptr) continue;
        if (at->kind == NODE_COLUMN) {
          names.push_back(at->left != nullptr ? lower(node_text(at->left)) : "-");
          continue;
        }
        const uint32_t flags = node_kind_info(at->kind).flags;
        if ((flags & kNodeLeftChild) != 0) pending.push_back(at->left);
        if ((flags & kNodeRightChild) != 0) pending.push_back(at->right);
      }
      std::sort(names.begin(), names.end());
      names.erase(std::unique(names.begin(), names.end()), names.end());
      std::string list;
      for (const std::string& n : names) list += (list.empty() ? "" : ",") + n;
      return "W{" + list + "}(" + from_shape(node->left) + ")";
    }
    case NODE_OUTER_JOIN:
      if (node->left == nullptr) return "OJ?";
      return "OJ(" + from_shape(node->left->left) + "," + from_shape(node->left->right) + ")";
    case NODE_JOIN:
      return std::string(node->work != nullptr ? "J=" : "J") + "(" + from_shape(node->left) + "," +
             from_shape(node->right) + ")";
    case NODE_ORDER_BY:
      return "S(" + from_shape(node->left) + ")";
    case NODE_DERIVED_TABLE:
      return "DT";
    default:
      return "kind " + std::to_string(node->kind);
  }
}

// A condition as the executor evaluates it: the operands of each AND and
// OR chain in the order they are tested (a connective's right operand
// first), a chain of the other connective in parentheses; columns as the
// query writes them (the qualifier in lower case), integers and texts as
// literals, a sub-query as "(query)".
std::string condition_text(const ParseNode* node) {
  if (node == nullptr) return "-";
  auto operand = [](const ParseNode* at, int32_t chain) {
    const bool nested = at != nullptr && (at->kind == NODE_AND || at->kind == NODE_OR) && at->kind != chain;
    return nested ? "(" + condition_text(at) + ")" : condition_text(at);
  };
  switch (node->kind) {
    case NODE_AND:
    case NODE_OR: {
      const char* word = node->kind == NODE_AND ? " AND " : " OR ";
      return operand(node->right, node->kind) + word + operand(node->left, node->kind);
    }
    case NODE_NOT:
      return "NOT " + operand(node->right, NODE_NOT);
    case NODE_COMPARE: {
      const std::pair<int32_t, const char*> operators[] = {
          {'=', "="},          {kTokLess, "<"}, {kTokGreater, ">"}, {kTokLessEqual, "<="}, {kTokGreaterEqual, ">="},
          {kTokNotEqual, "<>"}};
      std::string op = "?";
      for (const auto& [token, text] : operators)
        if (node->value == token) op = text;
      return condition_text(node->left) + " " + op + " " + condition_text(node->right);
    }
    case NODE_BETWEEN:
      if (node->left == nullptr) return "?";
      return condition_text(node->right) + " BETWEEN " + condition_text(node->left->left) + " AND " +
             condition_text(node->left->right);
    case NODE_IN_QUERY:
      return condition_text(node->right) + " IN (query)";
    case NODE_EXISTS:
      return "EXISTS (query)";
    case NODE_COLUMN:
      return (node->left != nullptr ? lower(node_text(node->left)) + "." : "") + node_text(node);
    case NODE_INTEGER:
      return std::to_string(node->aux);
    case NODE_STRING:
      return std::string("'") + node_text(node) + "'";
    case NODE_FALSE:
      return "FALSE";
    default:
      return "kind " + std::to_string(node->kind);
  }
}

TEST_F(Planner, EachLevelPutsEachConjunctWhereItsPassesSay) {
  struct Case {
    int32_t level;
    const char* query;
    const char* shape;  // the FROM tree after planning (from_shape)
    const char* where;  // what stays in the WHERE clause (condition_text)
  };
  const Case cases[] = {
      // Level 2 moves nothing.
      {2, "SELECT o.ONO FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO AND p.QTY < 6", "J(o,p)",
       "p.QTY < 6 AND o.PNO = p.PNO"},
      // Levels 3 and 4 move a conjunct of one table onto it and keep the
      // join's conjunct: no index filter, no join condition, no new order.
      {3, "SELECT o.ONO FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO AND p.QTY < 6", "J(o,W{p}(p))", "o.PNO = p.PNO"},
      {4, "SELECT o.ONO FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO AND p.QTY < 6", "J(o,W{p}(p))", "o.PNO = p.PNO"},
      // Above them every conjunct is placed and the joins are chosen: both
      // tables lead a unique index with PNO, and the parts under their own
      // condition, the fewer rows, drive the join through the orders' index.
      {5, "SELECT o.ONO FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO AND p.QTY < 6", "J=(W{p}(p),o[index])", "-"},
      {9, "SELECT o.ONO FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO AND p.QTY < 6", "J=(W{p}(p),o[index])", "-"},
      // When the whole condition moved down, the index filters are chosen.
      {3, "SELECT o.ONO FROM ORDERS o, PARTS p WHERE o.AMT = 10 AND p.QTY = 3", "J(W{o}(o),p[index])", "-"},
      {3, "SELECT o.ONO FROM ORDERS o, PARTS p WHERE o.AMT = 10 AND p.QTY = 3 AND o.PNO = p.PNO", "J(W{o}(o),W{p}(p))",
       "o.PNO = p.PNO"},
      // Two conjuncts of one table: ANDed in the one WHERE node over it.
      {3, "SELECT o.ONO FROM ORDERS o, PARTS p WHERE o.AMT > 0 AND o.PNO = p.PNO AND o.AMT < 50", "J(W{o}(o),p)",
       "o.PNO = p.PNO"},
      // Below an outer join only the preserved table takes a conjunct.
      {3, "SELECT p.PNO, o.ONO FROM PARTS p LEFT OUTER JOIN ORDERS o ON p.PNO = o.PNO WHERE p.QTY < 6 AND o.AMT > 0",
       "OJ(W{p}(p),o)", "o.AMT > 0"},
      {4, "SELECT p.PNO, o.ONO FROM PARTS p RIGHT OUTER JOIN ORDERS o ON p.PNO = o.PNO WHERE o.ONO = 3 AND p.QTY > 4",
       "OJ(W{o}(o),p)", "p.QTY > 4"},
      // A sub-query stays in the WHERE clause.
      {3, "SELECT PNO FROM PARTS WHERE QTY IN (SELECT AMT FROM ORDERS) AND PNO <> 'P00001'", "W{-}(PARTS)",
       "QTY IN (query)"},
      // A conjunct that reads no table is evaluated at level 3 and above:
      // TRUE goes, FALSE leaves the WHERE clause FALSE.
      {2, "SELECT PNO FROM PARTS WHERE 1 = 1 AND QTY = 5", "PARTS", "QTY = 5 AND 1 = 1"},
      {3, "SELECT PNO FROM PARTS WHERE 1 = 1 AND QTY = 5", "PARTS[index]", "-"},
      {9, "SELECT PNO FROM PARTS WHERE 1 = 1 AND QTY = 5", "PARTS[index]", "-"},
      {3, "SELECT o.ONO FROM ORDERS o, PARTS p WHERE 2 > 1 AND o.PNO = p.PNO", "J(o,p)", "o.PNO = p.PNO"},
      {3, "SELECT PNO FROM PARTS WHERE QTY = 5 AND 1 = 0", "PARTS", "FALSE"},
      {4, "SELECT o.ONO FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO AND 2 < 1", "J(o,p)", "FALSE"},
      {9, "SELECT PNO FROM PARTS WHERE 1 = 0 AND QTY = 5", "PARTS", "FALSE"},
  };
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + ": " + c.query);
    std::vector<std::string> expected = unplanned_rows(c.query);
    std::sort(expected.begin(), expected.end());
    sql_optimisation_level = c.level;
    ASSERT_NO_FATAL_FAILURE(planned(c.query));
    EXPECT_EQ(from_shape(from_content()), c.shape);
    const ParseNode* where = clause_find(tree(), NODE_WHERE);
    EXPECT_EQ(condition_text(where != nullptr ? where->right : nullptr), c.where);
    EXPECT_EQ(sorted_rows(), expected);
  }
}

TEST_F(Planner, AndChainsAreTestedMostSelectiveFirstAndOrChainsMostLikelyTrueFirst) {
  enum Which { kClause, kOverFrom };
  struct Case {
    int32_t level;
    const char* query;
    Which which;       // the WHERE clause, or the WHERE node at the FROM tree's top
    const char* text;  // its condition as evaluated (condition_text)
  };
  const Case cases[] = {
      // Selectivities: "=" 5, "<" 25, "<>" 95. Level 3 keeps the written
      // evaluation order (the last written first).
      {3, "SELECT ONO FROM ORDERS WHERE AMT < 50 AND AMT = 10 AND AMT <> 0", kOverFrom,
       "AMT <> 0 AND AMT = 10 AND AMT < 50"},
      {4, "SELECT ONO FROM ORDERS WHERE AMT < 50 AND AMT = 10 AND AMT <> 0", kOverFrom,
       "AMT = 10 AND AMT < 50 AND AMT <> 0"},
      {9, "SELECT ONO FROM ORDERS WHERE AMT < 50 AND AMT = 10 AND AMT <> 0", kOverFrom,
       "AMT = 10 AND AMT < 50 AND AMT <> 0"},
      {4, "SELECT ONO FROM ORDERS WHERE AMT = 10 OR AMT < 50 OR AMT <> 0", kOverFrom,
       "AMT <> 0 OR AMT < 50 OR AMT = 10"},
      // Equal estimates keep their evaluation order.
      {9, "SELECT ONO FROM ORDERS WHERE AMT >= 0 AND AMT <= 10", kOverFrom, "AMT <= 10 AND AMT >= 0"},
      // A disjunct's AND chain is ordered first, and counts as its estimate
      // (25 x 5 / 100 = 1); an OR conjunct counts 5 + 95 - 5 x 95 / 100 = 96
      // beside BETWEEN's 6.
      {9, "SELECT ONO FROM ORDERS WHERE (AMT < 50 AND AMT = 10) OR AMT > 0", kOverFrom,
       "AMT > 0 OR (AMT = 10 AND AMT < 50)"},
      {9, "SELECT ONO FROM ORDERS WHERE (AMT = 1 OR AMT <> 0) AND AMT BETWEEN 1 AND 5 AND AMT < 9", kOverFrom,
       "AMT BETWEEN 1 AND 5 AND AMT < 9 AND (AMT <> 0 OR AMT = 1)"},
      // What stays in the WHERE clause is ordered too: at level 4 the joins'
      // conjuncts, above it the conjuncts holding a sub-query (IN 30,
      // EXISTS 60).
      {4, "SELECT o.ONO FROM ORDERS o, PARTS p WHERE o.AMT <> p.QTY AND o.PNO = p.PNO AND o.AMT < p.QTY", kClause,
       "o.PNO = p.PNO AND o.AMT < p.QTY AND o.AMT <> p.QTY"},
      {9,
       "SELECT PNO FROM PARTS WHERE QTY IN (SELECT AMT FROM ORDERS) AND EXISTS (SELECT ONO FROM ORDERS WHERE AMT > 50)",
       kClause, "QTY IN (query) AND EXISTS (query)"},
      // And what stays above a join once its condition is taken.
      {9, "SELECT o.ONO FROM ORDERS o, PARTS p WHERE o.AMT <> p.QTY AND o.PNO = p.PNO AND o.AMT < p.QTY", kOverFrom,
       "o.AMT < p.QTY AND o.AMT <> p.QTY"},
  };
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + ": " + c.query);
    std::vector<std::string> expected = unplanned_rows(c.query);
    std::sort(expected.begin(), expected.end());
    sql_optimisation_level = c.level;
    ASSERT_NO_FATAL_FAILURE(planned(c.query));
    const ParseNode* where = c.which == kClause ? clause_find(tree(), NODE_WHERE) : from_content();
    ASSERT_NE(where, nullptr);
    ASSERT_EQ(where->kind, NODE_WHERE);
    EXPECT_EQ(condition_text(where->right), c.text);
    EXPECT_EQ(sorted_rows(), expected);
  }
}

TEST_F(Planner, AtLevelsThreeAndFourQueriesGiveTheRowsOfTheQueryAsWrittenOnBothFormats) {
  // {P} and {O} name the parts and orders tables of the database.
  const char* const queries[] = {
      "SELECT o.ONO FROM {O} o, {P} p WHERE o.PNO = p.PNO AND p.QTY < 6",
      "SELECT o.ONO, p.PNO FROM {O} o, {P} p WHERE o.AMT = 10 AND p.QTY = 3",
      "SELECT o.ONO, p.PNO FROM {O} o, {P} p WHERE o.AMT > -10 AND o.PNO = p.PNO AND o.AMT < 50",
      "SELECT p.PNO, o.ONO FROM {P} p LEFT OUTER JOIN {O} o ON p.PNO = o.PNO WHERE p.QTY < 6 AND o.AMT > 0",
      "SELECT ONO FROM {O} WHERE AMT < 50 AND AMT <> 0 AND (AMT = 10 OR PNO = 'P00001')",
      "SELECT PNO FROM {P} WHERE 1 = 1 AND QTY = 5",
      "SELECT PNO FROM {P} WHERE QTY IN (SELECT AMT FROM {O}) AND PNO <> 'P00001'",
      "SELECT o.ONO FROM {O} o, {P} p WHERE 2 > 1 AND o.PNO = p.PNO AND o.AMT > p.QTY",
  };
  struct Database {
    const char* service;
    const char* parts;
    const char* orders;
  };
  const Database databases[] = {{"q7", "PARTS", "ORDERS"}, {"qold", "PARTS_OLD", "ORDERS_OLD"}};
  for (const Database& d : databases) {
    ASSERT_NO_FATAL_FAILURE(open(d.service));
    for (const char* pattern : queries) {
      std::string query = pattern;
      for (const auto& [name, table] : {std::pair{"{P}", d.parts}, std::pair{"{O}", d.orders}})
        for (size_t at = query.find(name); at != std::string::npos; at = query.find(name)) query.replace(at, 3, table);
      std::vector<std::string> expected = unplanned_rows(query);
      std::sort(expected.begin(), expected.end());
      EXPECT_FALSE(expected.empty()) << query;
      for (int32_t level : {3, 4}) {
        SCOPED_TRACE(std::to_string(level) + ": " + query);
        sql_optimisation_level = level;
        ASSERT_NO_FATAL_FAILURE(planned(query));
        EXPECT_EQ(sorted_rows(), expected);
      }
    }
  }
}

TEST_F(Planner, AnOuterJoinTakesConditionsOnItsPreservedTableBelowAndKeepsTheOthersAbove) {
  struct Case {
    const char* query;
    const char* shape;  // the FROM tree after planning (from_shape)
  };
  const Case cases[] = {
      // The preserved table's condition becomes its index filter.
      {"SELECT p.PNO, o.ONO FROM PARTS p LEFT OUTER JOIN ORDERS o ON p.PNO = o.PNO WHERE p.QTY = 5", "OJ(p[index],o)"},
      // Conditions naming the NULL-supplying table test the joined rows.
      {"SELECT p.PNO, o.ONO FROM PARTS p LEFT OUTER JOIN ORDERS o ON p.PNO = o.PNO WHERE o.AMT > 0", "W{o}(OJ(p,o))"},
      {"SELECT p.PNO, o.ONO FROM PARTS p LEFT OUTER JOIN ORDERS o ON p.PNO = o.PNO WHERE o.ONO = 3", "W{o}(OJ(p,o))"},
      {"SELECT p.PNO FROM PARTS p LEFT OUTER JOIN ORDERS o ON p.PNO = o.PNO WHERE o.ONO IS NULL", "W{o}(OJ(p,o))"},
      {"SELECT p.PNO, o.ONO FROM PARTS p LEFT OUTER JOIN ORDERS o ON p.PNO = o.PNO WHERE o.AMT > p.QTY",
       "W{o,p}(OJ(p,o))"},
      {"SELECT p.PNO, o.ONO FROM PARTS p LEFT OUTER JOIN ORDERS o ON p.PNO = o.PNO WHERE p.QTY < 6 AND o.AMT > 0",
       "W{o}(OJ(W{p}(p),o))"},
      // RIGHT OUTER JOIN preserves the table written second.
      {"SELECT p.PNO, o.ONO FROM PARTS p RIGHT OUTER JOIN ORDERS o ON p.PNO = o.PNO WHERE o.ONO = 3 AND p.QTY > 4",
       "W{p}(OJ(o[index],p))"},
      // In a chain the outer join is one input of the joins.
      {"SELECT /* ORDERED */ p.PNO, q.PNO FROM PARTS p LEFT OUTER JOIN ORDERS o ON p.PNO = o.PNO, PARTS q "
       "WHERE q.QTY = p.QTY AND o.AMT > 0 AND p.PDESC = 'bolt'",
       "J=(W{o}(OJ(W{p}(p),o)),q[index])"},
      {"SELECT /* ORDERED */ q.PNO, o.ONO FROM PARTS q, PARTS p LEFT OUTER JOIN ORDERS o ON p.PNO = o.PNO "
       "WHERE o.AMT = q.QTY",
       "J=(q[index],OJ(p,o))"},
      // The outer join counts as many rows as its preserved table: the 14
      // orders are read after the four parts.
      {"SELECT o.ONO, q.PNO FROM ORDERS o LEFT OUTER JOIN PARTS p ON o.PNO = p.PNO, PARTS q WHERE q.QTY = o.AMT",
       "J=(q[index],OJ(o,p))"},
  };
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> expected = unplanned_rows(c.query);
    ASSERT_NO_FATAL_FAILURE(planned(c.query));
    EXPECT_EQ(clause_find(tree(), NODE_WHERE), nullptr);
    EXPECT_EQ(from_shape(from_content()), c.shape);
    std::vector<std::string> got = rows();
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
  }
}

// The queries a query's clauses hold directly, in clause order: the query
// under each predicate over a sub-query and each derived table (the second
// query of a UNION clause aside).
std::vector<ParseNode*> nested_queries(ParseNode* query) {
  std::vector<ParseNode*> found;
  std::vector<ParseNode*> pending;
  for (ParseNode* clause = query->left; clause != nullptr; clause = clause->left) {
    if (clause->kind == NODE_UNION || clause->kind == NODE_UNION_ALL) continue;
    pending.insert(pending.begin(), clause->right);
  }
  while (!pending.empty()) {
    ParseNode* at = pending.back();
    pending.pop_back();
    if (at == nullptr) continue;
    if (at->kind == NODE_QUERY || at->kind == NODE_DERIVED_TABLE) {
      found.push_back(at);
      continue;
    }
    const uint32_t flags = node_kind_info(at->kind).flags;
    if ((flags & kNodeRightChild) != 0) pending.push_back(at->right);
    if ((flags & kNodeLeftChild) != 0) pending.push_back(at->left);
  }
  return found;
}

// The second query of each UNION clause of a query, outermost first (the
// clause chain holds the last UNION first).
std::vector<ParseNode*> union_queries(ParseNode* query) {
  std::vector<ParseNode*> seconds;
  for (ParseNode* at = query->left; at != nullptr; at = at->left)
    if (at->kind == NODE_UNION || at->kind == NODE_UNION_ALL) seconds.insert(seconds.begin(), at->right);
  return seconds;
}

// The FROM tree (from_shape) of the statement's query and of the queries
// next gives for each query in turn, " +W" after a query that keeps a WHERE
// clause.
std::vector<std::string> query_shapes(ParseNode* root, std::vector<ParseNode*> (*next)(ParseNode*)) {
  std::vector<std::string> shapes;
  std::vector<ParseNode*> queries{root};
  for (size_t i = 0; i < queries.size(); ++i) {
    ParseNode* from = clause_find(queries[i], NODE_FROM);
    shapes.push_back((from != nullptr ? from_shape(from->right) : "no FROM") +
                     (clause_find(queries[i], NODE_WHERE) != nullptr ? " +W" : ""));
    for (ParseNode* nested : next(queries[i])) queries.push_back(nested);
  }
  return shapes;
}

TEST_F(Planner, EveryQueryOfAUnionIsPlannedOnItsOwn) {
  struct Case {
    const char* query;
    std::vector<std::string> shapes;  // each query's FROM tree, the written order
  };
  const Case cases[] = {
      {"SELECT PNO FROM PARTS WHERE QTY = 5 UNION SELECT PNO FROM ORDERS WHERE ONO = 3",
       {"PARTS[index]", "ORDERS[index]"}},
      {"SELECT PNO FROM PARTS WHERE QTY = 5 UNION ALL SELECT PNO FROM ORDERS WHERE ONO = 3",
       {"PARTS[index]", "ORDERS[index]"}},
      // The parts of a UNION group to the right: the second query holds the
      // third.
      {"SELECT PNO FROM PARTS WHERE QTY = 5 UNION ALL SELECT PNO FROM ORDERS WHERE ONO = 3 "
       "UNION SELECT PNO FROM PARTS WHERE PNO = 'P00002'",
       {"PARTS[index]", "ORDERS[index]", "PARTS[index]"}},
      {"SELECT o.ONO FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO AND p.QTY = 3 "
       "UNION SELECT q.QTY FROM PARTS q LEFT OUTER JOIN ORDERS r ON q.PNO = r.PNO WHERE q.QTY = 7",
       {"J=(p[index],o[index])", "OJ(q[index],r)"}},
  };
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> expected = unplanned_rows(c.query);
    ASSERT_NO_FATAL_FAILURE(planned(c.query));
    // The queries: the statement's, then the second query of each UNION
    // clause, outermost first; none keeps a WHERE clause.
    EXPECT_EQ(query_shapes(tree(), union_queries), c.shapes);
    std::vector<std::string> got = rows();
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
  }
}

TEST_F(Planner, SubQueriesAndDerivedTablesArePlannedAsQueriesOfTheirOwn) {
  struct Case {
    const char* query;
    // Each query's FROM tree (from_shape), " +W" when a WHERE clause is
    // left: the statement's first, then the nested ones, outer first.
    std::vector<std::string> shapes;
  };
  const Case cases[] = {
      // A sub-query's own condition becomes its table's index filter.
      {"SELECT PNO FROM PARTS WHERE QTY IN (SELECT QTY FROM PARTS WHERE PNO = 'P00002')", {"PARTS +W", "PARTS[index]"}},
      // A correlated equality keys the inner table's index on the enclosing
      // row; the sub-query's other conjunct stays above its table.
      {"SELECT p.PNO FROM PARTS p WHERE EXISTS (SELECT * FROM ORDERS x WHERE x.PNO = p.PNO AND x.AMT > 50)",
       {"p +W", "W{x}(x[index])"}},
      {"SELECT o.ONO FROM ORDERS o WHERE o.AMT IN (SELECT x.AMT FROM ORDERS x WHERE x.ONO = o.ONO + 1)",
       {"o +W", "x[index]"}},
      // A correlated comparison that no index serves stays above the table;
      // one naming only the enclosing row stays above the sub-query's FROM
      // tree.
      {"SELECT p.PNO FROM PARTS p WHERE EXISTS (SELECT * FROM ORDERS x WHERE x.AMT > p.QTY)", {"p +W", "W{p,x}(x)"}},
      {"SELECT p.PNO FROM PARTS p WHERE EXISTS (SELECT * FROM ORDERS x WHERE p.QTY > 4 AND x.ONO = 3)",
       {"p +W", "W{p}(x[index])"}},
      {"SELECT p.PNO FROM PARTS p WHERE EXISTS (SELECT o.ONO FROM ORDERS o, PARTS q WHERE p.QTY > 4 AND "
       "o.PNO = q.PNO)",
       {"p +W", "W{p}(J=(q,o[index]))"}},
      // The sub-query's own join, its inner table keyed on the enclosing row.
      {"SELECT p.PNO FROM PARTS p WHERE EXISTS (SELECT o.ONO FROM ORDERS o, PARTS q WHERE o.PNO = q.PNO AND "
       "q.QTY = p.QTY)",
       {"p +W", "J=(q[index],o[index])"}},
      // A merge join inside the sub-query, one input keyed on the enclosing
      // row.
      {"SELECT p.PNO FROM PARTS p WHERE EXISTS (SELECT * FROM ORDERS a, ORDERS b WHERE a.AMT = b.AMT AND "
       "a.PNO = p.PNO AND a.ONO <> b.ONO)",
       {"p +W", "W{a,b}(J=(S(a[index]),S(b)))"}},
      // Two levels: each sub-query planned, the middle one keyed on the
      // statement's row, the inner one on the middle one's (the equality,
      // most selective, leads its AND chain); the other conjuncts stand
      // above its table.
      {"SELECT p.PNO FROM PARTS p WHERE EXISTS (SELECT * FROM ORDERS o WHERE o.PNO = p.PNO AND EXISTS "
       "(SELECT * FROM ORDERS x WHERE x.PNO = o.PNO AND x.ONO <> o.ONO AND x.AMT > p.QTY AND x.AMT < 50))",
       {"p +W", "o[index] +W", "W{o,p,x}(x[index])"}},
      {"SELECT p.PNO FROM PARTS p WHERE EXISTS (SELECT * FROM ORDERS o WHERE o.PNO = p.PNO AND EXISTS "
       "(SELECT * FROM ORDERS x WHERE x.AMT > p.QTY AND x.PNO = o.PNO))",
       {"p +W", "o[index] +W", "W{p,x}(x[index])"}},
      // A derived table's own query is planned.
      {"SELECT D.PNO FROM (SELECT PNO, QTY FROM PARTS WHERE QTY = 5) D", {"d", "PARTS[index]"}},
      {"SELECT D.PNO FROM (SELECT PNO FROM PARTS WHERE QTY IN (SELECT AMT FROM ORDERS WHERE ONO = 7)) D",
       {"d", "PARTS +W", "ORDERS[index]"}},
      // In the FROM tree a derived table takes the conditions on it alone
      // in a WHERE node above it; the other tables are planned as usual; a
      // condition joining it stays in the WHERE clause.
      {"SELECT D.PNO, O.ONO FROM (SELECT PNO, QTY FROM PARTS) D, ORDERS O WHERE D.PNO = O.PNO AND D.QTY > 3 AND "
       "O.ONO = 7",
       {"J(W{d}(d),o[index]) +W", "PARTS"}},
      {"SELECT D.PNO, D.N FROM (SELECT PNO, COUNT(*) AS N FROM ORDERS GROUP BY PNO) D, PARTS P WHERE "
       "D.PNO = P.PNO AND D.N > 2 AND P.QTY = 5",
       {"J(W{d}(d),p[index]) +W", "ORDERS"}},
      {"SELECT PNO FROM (SELECT PNO FROM PARTS WHERE QTY < 6) WHERE PNO = 'P00001'", {"W{-}(DT)", "W{-}(PARTS)"}},
  };
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> expected = unplanned_rows(c.query);
    ASSERT_NO_FATAL_FAILURE(planned(c.query));
    EXPECT_EQ(query_shapes(tree(), nested_queries), c.shapes);
    std::vector<std::string> got = rows();
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(got, expected);
  }
}

TEST_F(Planner, ATenTableChainGetsEveryJoinConditionAtItsJoin) {
  std::string from = "PARTS p0";
  std::string where;
  for (int i = 1; i < 10; ++i) {
    from += ", PARTS p" + std::to_string(i);
    where += std::string(i > 1 ? " AND " : "") + "p" + std::to_string(i - 1) + ".QTY = p" + std::to_string(i) + ".QTY";
  }
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  std::vector<std::string> expected = unplanned_rows("SELECT PNO FROM PARTS WHERE QTY = QTY");
  ASSERT_NO_FATAL_FAILURE(planned("SELECT p9.PNO FROM " + from + " WHERE " + where));
  EXPECT_EQ(clause_find(tree(), NODE_WHERE), nullptr);
  int joins = 0;
  for (ParseNode* at = from_content(); at != nullptr && at->kind == NODE_JOIN; at = at->left) {
    EXPECT_NE(at->work, nullptr) << "join " << joins;
    ++joins;
  }
  EXPECT_EQ(joins, 9);
  std::vector<std::string> got = rows();
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

// The join chain of q7's parts table read n times as p0 ... p(n-1): the
// FROM list and, for a chain, p(i-1).QTY = p(i).QTY, for a star p0.QTY =
// p(i).QTY. QTY is unique, so every shape gives the parts' own rows.
std::string parts_join(int n, bool star) {
  std::string from = "PARTS p0";
  std::string where;
  for (int i = 1; i < n; ++i) {
    from += ", PARTS p" + std::to_string(i);
    where += std::string(i > 1 ? " AND " : "") + "p" + std::to_string(star ? 0 : i - 1) + ".QTY = p" +
             std::to_string(i) + ".QTY";
  }
  return "SELECT p" + std::to_string(n - 1) + ".PNO FROM " + from + " WHERE " + where;
}

TEST_F(Planner, LongChainsAndStarsArePlannedWithEveryTableOnceAndKeepTheirRows) {
  struct Case {
    int tables;
    bool star;
  };
  // 4 tables are ordered by the search over table sets, 10 and 16 greedily.
  const Case cases[] = {{4, false}, {4, true}, {10, false}, {10, true}, {16, false}, {16, true}};
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  std::vector<std::string> expected = unplanned_rows("SELECT PNO FROM PARTS");
  std::sort(expected.begin(), expected.end());
  for (const Case& c : cases) {
    const std::string query = parts_join(c.tables, c.star);
    SCOPED_TRACE(query);
    if (c.tables <= 4) {
      std::vector<std::string> written = unplanned_rows(query);
      std::sort(written.begin(), written.end());
      EXPECT_EQ(written, expected);
    }
    ASSERT_NO_FATAL_FAILURE(planned(query));
    EXPECT_EQ(clause_find(tree(), NODE_WHERE), nullptr);
    // Every table once, each join with its condition.
    std::vector<ParseNode*> seen;
    int joins = 0;
    ParseNode* at = from_content();
    for (; at != nullptr && at->kind == NODE_JOIN; at = at->left) {
      EXPECT_NE(at->work, nullptr) << "join " << joins;
      ++joins;
      seen.push_back(join_input_table(at->right));
    }
    ASSERT_NE(at, nullptr);
    seen.push_back(join_input_table(at));
    EXPECT_EQ(joins, c.tables - 1);
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "a table read twice";
    EXPECT_EQ(std::count(seen.begin(), seen.end(), nullptr), 0);
    std::vector<std::string> got = rows();
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected);
  }
}

TEST_F(Planner, TheLevelAndTheStatementsNameDecideTheTableOrder) {
  struct Case {
    int32_t level;
    const char* query;
    const char* first;  // the table read first (the lowest join's left)
    bool same_rows = true;
  };
  const Case cases[] = {
      // The search and the size order put the four parts before the 14
      // orders.
      {9, "SELECT o.ONO FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO", "PARTS"},
      {6, "SELECT o.ONO FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO", "PARTS"},
      {5, "SELECT o.ONO FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO", "PARTS"},
      // Below the size order, and for a statement named ORDERED, the
      // written order stands.
      {4, "SELECT o.ONO FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO", "ORDERS"},
      {9, "SELECT /* ORDERED */ o.ONO FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO", "ORDERS"},
      {9, "SELECT /* keep the written table order: ordered */ o.ONO FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO",
       "ORDERS"},
      // A star takes the joined row's columns in their order: it stands.
      // (The nested loop of the query as written lays the joined row out
      // inner table first, so only the order is compared here.)
      {9, "SELECT * FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO", "ORDERS", false},
      // Conditions of one table each join nothing: the written order stands.
      {9, "SELECT o.ONO FROM ORDERS o, PARTS p WHERE o.AMT = 10 AND p.QTY = 3", "ORDERS"},
  };
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.level) + ": " + c.query);
    std::vector<std::string> expected = unplanned_rows(c.query);
    sql_optimisation_level = c.level;
    ASSERT_NO_FATAL_FAILURE(planned(c.query));
    ParseNode* first = table_node(0);
    ASSERT_NE(first, nullptr);
    const auto* rs = static_cast<const RowSet*>(first->result);
    ASSERT_NE(rs, nullptr);
    EXPECT_STREQ(rs->name, c.first);
    std::vector<std::string> got = rows();
    std::sort(got.begin(), got.end());
    std::sort(expected.begin(), expected.end());
    if (c.same_rows) {
      EXPECT_EQ(got, expected);
    }
  }
}

// Where either table of an equality could be read through a unique index,
// the one with more rows is: the smaller table drives the join, whichever
// order the FROM clause names them in.
TEST_F(Planner, AnIndexJoinLooksUpTheLargerOfTwoTablesThatBothCouldServe) {
  const char* const queries[] = {
      "SELECT p.PNO, o.ONO FROM PARTS p, ORDERS o WHERE p.QTY = o.ONO",
      "SELECT p.PNO, o.ONO FROM ORDERS o, PARTS p WHERE o.ONO = p.QTY",
      "SELECT /* ORDERED */ p.PNO, o.ONO FROM ORDERS o, PARTS p WHERE o.ONO = p.QTY",
  };
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  for (const char* query : queries) {
    SCOPED_TRACE(query);
    std::vector<std::string> expected = unplanned_rows(query);
    ASSERT_NO_FATAL_FAILURE(planned(query));
    ParseNode* join = from_content();
    ASSERT_NE(join, nullptr);
    ASSERT_EQ(join->kind, NODE_JOIN);
    ASSERT_TRUE(join->value == kIndexJoinLeftInner || join->value == kIndexJoinRightInner);
    ParseNode* inner = join_inner_table(join->value == kIndexJoinLeftInner ? join->left : join->right);
    ASSERT_NE(inner, nullptr);
    EXPECT_STREQ(static_cast<const RowSet*>(inner->result)->name, "ORDERS");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_rows(), expected);
  }
}

// The columns a statement names nowhere are marked unread on its tables, and
// a join's row does not carry them; a star reads every column. The columns
// of an index join's equality, which reads the two tables' own rows, are
// unread unless a clause names them too.
TEST_F(Planner, TheColumnsAStatementNamesNowhereAreMarkedUnread) {
  struct Case {
    const char* query;
    std::vector<std::string> read;  // "TABLE.COLUMN" of the columns read, every other one unread
  };
  const Case cases[] = {
      {"SELECT p.QTY FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO", {"PARTS.QTY"}},
      {"SELECT COUNT(*) FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO", {}},
      // The driving table read under a condition of its own: the equality
      // counts.
      {"SELECT COUNT(*) FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO AND o.AMT > 0 GROUP BY p.PDESC",
       {"ORDERS.PNO", "ORDERS.AMT", "PARTS.PNO", "PARTS.PDESC"}},
      // The equality's columns named elsewhere: the select list, ORDER BY,
      // GROUP BY, HAVING, a correlated sub-query, an outer join's ON.
      {"SELECT o.PNO FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO", {"ORDERS.PNO"}},
      {"SELECT o.ONO FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO ORDER BY p.PNO", {"ORDERS.ONO", "PARTS.PNO"}},
      {"SELECT COUNT(*) FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO GROUP BY p.PNO", {"PARTS.PNO"}},
      {"SELECT p.QTY FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO GROUP BY p.QTY HAVING COUNT(o.PNO) > 1",
       {"ORDERS.PNO", "PARTS.QTY"}},
      {"SELECT o.ONO FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO AND EXISTS (SELECT x.ONO FROM ORDERS x WHERE "
       "x.AMT > p.QTY AND x.PNO = p.PNO)",
       {"ORDERS.ONO", "PARTS.PNO", "PARTS.QTY"}},
      // An index join driven by an outer join's row: its equality reads
      // that row.
      {"SELECT COUNT(*) FROM ORDERS o, PARTS p LEFT OUTER JOIN ORDERS x ON p.PNO = x.PNO WHERE o.ONO = p.QTY",
       {"ORDERS.PNO", "PARTS.PNO", "PARTS.QTY"}},
      {"SELECT o.ONO FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO AND EXISTS (SELECT x.ONO FROM ORDERS x WHERE x.AMT = "
       "o.AMT + p.QTY)",
       {"ORDERS.ONO", "ORDERS.AMT", "PARTS.QTY"}},
      {"SELECT * FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO", {"*"}},
      {"SELECT p.QTY FROM ORDERS o, PARTS p WHERE o.PNO = p.PNO AND EXISTS (SELECT * FROM ORDERS x)", {"*"}},
  };
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    std::vector<std::string> expected = unplanned_rows(c.query);
    ASSERT_NO_FATAL_FAILURE(planned(c.query));
    for (int n = 0; n < 2; ++n) {
      ParseNode* table = table_node(n);
      ASSERT_NE(table, nullptr);
      const auto* rs = static_cast<const RowSet*>(table->result);
      for (int32_t i = 0; i < rowset_column_count(rs); ++i) {
        const std::string name = std::string(rs->name) + "." + column_name(&rs->columns[i].desc);
        const bool read =
            c.read == std::vector<std::string>{"*"} || std::find(c.read.begin(), c.read.end(), name) != c.read.end();
        EXPECT_EQ(rs->columns[i].unread, read ? 0 : 1) << name;
      }
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(sorted_rows(), expected);
  }
}

TEST_F(Planner, AtLevelOneTheTreeStandsAsWritten) {
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  sql_optimisation_level = 1;
  ASSERT_NO_FATAL_FAILURE(planned("SELECT PNO FROM PARTS WHERE NOT (NOT (QTY = 5))"));
  ParseNode* where = clause_find(tree(), NODE_WHERE);
  ASSERT_NE(where, nullptr);
  EXPECT_EQ(where->right->kind, NODE_NOT);
  EXPECT_EQ(table_node()->work, nullptr);
  EXPECT_EQ(rows(), std::vector<std::string>{"P00003"});
}

TEST_F(Planner, ALevelOfZeroIsReadAsTheDefaultAndStored) {
  ASSERT_NO_FATAL_FAILURE(open("q7"));
  ASSERT_NO_FATAL_FAILURE(planned("SELECT PNO FROM PARTS"));
  EXPECT_EQ(sql_optimisation_level, 9);
}

}  // namespace
}  // namespace vorn::test
