// The fixture of the binder, table access and projection tests: the two
// parts databases the fixture generator writes (query_tables.py: a type-7
// catalogue "q7" and an old catalogue "qold", the same parts table in each),
// made once per test program and copied into a fresh root for every test;
// statements prepared through the prepare dispatch, filters hung on a table
// reference as the planner would, and rows fetched from the query's top
// clause as text.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/config/vconf.h"
#include "sql/bind/binder.h"
#include "sql/bind/eval_bind.h"
#include "sql/bind/tests/query_config.h"
#include "sql/db/database.h"
#include "sql/ddl/prepare.h"
#include "sql/exec/exec.h"
#include "sql/exec/rowset.h"
#include "sql/exec/values.h"
#include "sql/stmt/execute.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/catalog/vdb_database.h"
#include "storage/core/vdb_errors.h"
#include "storage/field/vdb_value.h"
#include "storage/schema/vdb_column.h"
#include "testsupport/testsupport.h"

namespace vorn::test {

// The stand-in of an equality comparison for the table access tests, which
// hang hand-built filters so that they prove the access alone: TRUE when the column's value equals the value operand's
// (text compared blank-padded, numbers as integers), UNKNOWN when either is
// NULL, else FALSE.
inline StatusCode test_equal(ParseNode* node) {
  StatusCode s = node->left->evaluate(node->left);
  if (s != 0) return s;
  s = node->right->evaluate(node->right);
  if (s != 0) return s;
  if (node->result == nullptr) {
    auto* t = static_cast<TruthRecord*>(xmalloc(sizeof(TruthRecord)));
    std::memset(t, 0, sizeof *t);
    t->op = '=';
    node->result = t;
  }
  const RowSet* a = static_cast<const RowSet*>(node->left->result);
  const RowSet* b = static_cast<const RowSet*>(node->right->result);
  const RowSetColumn& ca = a->columns[0];
  const RowSetColumn& cb = b->columns[0];
  auto null_text = [](const RowSet* rs, const RowSetColumn& c) {
    if (c.null_flag != 0) return true;
    for (int i = 0; i < c.desc.length; ++i)
      if (rs->row[c.desc.position + i] != 0xFF) return false;
    return c.desc.length > 0;
  };
  int32_t truth = kSqlTruthFalse;
  const bool text = ca.desc.type == kColumnChar && cb.desc.type == kColumnChar;
  if (text) {
    if (null_text(a, ca) || null_text(b, cb)) {
      truth = kSqlTruthUnknown;
    } else {
      std::string x(reinterpret_cast<const char*>(a->row + ca.desc.position), static_cast<size_t>(ca.desc.length));
      std::string y(reinterpret_cast<const char*>(b->row + cb.desc.position), static_cast<size_t>(cb.desc.length));
      while (!x.empty() && x.back() == ' ') x.pop_back();
      while (!y.empty() && y.back() == ' ') y.pop_back();
      truth = x == y ? kSqlTruthTrue : kSqlTruthFalse;
    }
  } else {
    int32_t x = 0;
    int32_t y = 0;
    if (convertToInt(node->left, 0, &x) == 0 || convertToInt(node->right, 0, &y) == 0) {
      truth = kSqlTruthUnknown;
    } else {
      truth = x == y ? kSqlTruthTrue : kSqlTruthFalse;
    }
  }
  static_cast<TruthRecord*>(node->result)->truth = truth;
  return 0;
}

// The stand-in of OR and AND over stand-in comparisons.
inline StatusCode test_or(ParseNode* node) {
  int32_t truth = kSqlTruthFalse;
  for (ParseNode* side : {node->left, node->right}) {
    const StatusCode s = side->evaluate(side);
    if (s != 0) return s;
    if (node_truth(side)->truth == kSqlTruthTrue) truth = kSqlTruthTrue;
  }
  if (node->result == nullptr) {
    node->result = xmalloc(sizeof(TruthRecord));
    std::memset(node->result, 0, sizeof(TruthRecord));
  }
  static_cast<TruthRecord*>(node->result)->truth = truth;
  return 0;
}
inline StatusCode test_and(ParseNode* node) {
  int32_t truth = kSqlTruthTrue;
  for (ParseNode* side : {node->left, node->right}) {
    const StatusCode s = side->evaluate(side);
    if (s != 0) return s;
    if (node_truth(side)->truth != kSqlTruthTrue) truth = kSqlTruthFalse;
  }
  if (node->result == nullptr) {
    node->result = xmalloc(sizeof(TruthRecord));
    std::memset(node->result, 0, sizeof(TruthRecord));
  }
  static_cast<TruthRecord*>(node->result)->truth = truth;
  return 0;
}

// A real as the tests write it: 15 significant digits, no trailing zeros.
inline std::string real_text(double x) {
  char text[40];
  std::snprintf(text, sizeof text, "%.15g", x);
  return text;
}

// The clause of kind in the clause chain under root, or null.
inline ParseNode* clause_find(ParseNode* root, int32_t kind) {
  for (ParseNode* at = root != nullptr ? root->left : nullptr; at != nullptr; at = at->left)
    if (at->kind == kind) return at;
  return nullptr;
}

class QueryTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { generate("query_tables.py"); }
  // Runs the fixture generator script (a file of storage/tests/fixtures/gen)
  // into a new folder, which every test of the suite copies.
  static void generate(const char* script) {
    generated = new TempDir;
    const std::string cmd = "python3 -B '" + std::string(VORN_SQL_STORAGE_FIXTURES) + "/gen/" + script + "' '" +
                            generated->path() + "' > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  static void TearDownTestSuite() {
    delete generated;
    generated = nullptr;
  }
  void SetUp() override {
    vconf_forget_location();
    vdb_errors_register();
    sql_bind_install();
    ASSERT_TRUE(write_file(root.file("vconf.xml"), kQueryConfig));
    const std::string copy = "cp -a '" + generated->path() + "/.' '" + root.path() + "'";
    ASSERT_EQ(std::system(copy.c_str()), 0) << copy;
  }
  void TearDown() override {
    close_statement();
    db_close(db);
    db = nullptr;
    vdb_set_tool_account(nullptr);
    sql_set_prepare_seams(nullptr);
    sql_set_query_planner(nullptr);
    vconf_forget_location();
  }
  void open(const char* service, const char* user = "vcc") {
    close_statement();
    db_close(db);
    db = nullptr;
    const int32_t write[2] = {1, 0};
    ASSERT_EQ(db_open(nullptr, &db, service, user, nullptr, write), kStatusOk);
  }
  void close_statement() {
    // A filter hung on a table reference goes with the reference.
    if (cursor.statement != nullptr) sql_close_statement(&cursor, 1);
  }
  // Prepares text: 0, or the engine error number the prepare raised.
  int prepare(const std::string& text) {
    close_statement();
    connection.database = db;
    cursor = SqlCursor{nullptr, &connection};
    char* message = nullptr;
    const StatusCode s = sql_prepare(&cursor, text.c_str(), text.size(), sql_prepare_dispatch, &message);
    last_message = message != nullptr ? message : "";
    heap_free(message);
    if (s == 0) return 0;
    if (s == kSqlPrepareRaised && cursor.statement != nullptr) return cursor.statement->error_number;
    return -static_cast<int>(s);
  }
  // Prepares text at optimisation level 1: bound, its evaluation functions
  // set, and otherwise left as written (no condition moved, every table
  // scanned in the written order). The level is put back.
  int prepare_as_written(const std::string& text) {
    const int32_t kept = sql_optimisation_level;
    sql_optimisation_level = 1;
    const int error = prepare(text);
    sql_optimisation_level = kept;
    return error;
  }
  ParseNode* tree() { return cursor.statement->parse.root; }
  // The n-th table reference of FROM (a join's inputs left to right).
  ParseNode* table_node(int n = 0) {
    ParseNode* from = tree()->left;
    while (from != nullptr && from->kind != NODE_FROM) from = from->left;
    std::vector<ParseNode*> found;
    std::function<void(ParseNode*)> walk = [&](ParseNode* at) {
      if (at == nullptr) return;
      if (at->kind == NODE_TABLE_NAME) {
        found.push_back(at);
        return;
      }
      walk(at->left);
      if (at->kind == NODE_JOIN) walk(at->right);
    };
    if (from != nullptr) walk(from->right);
    return n < static_cast<int>(found.size()) ? found[static_cast<size_t>(n)] : nullptr;
  }
  // Filter builders (detached; a filter hung on a table reference is
  // released with the statement).
  ParseNode* column(const char* name) {
    ParseNode* n = node_new_detached(NODE_COLUMN, nullptr, nullptr, 0);
    n->right_block = xstrdup(name);
    n->evaluate = execColumn;
    return n;
  }
  ParseNode* text(const char* value) {
    ParseNode* n = node_new_detached(NODE_STRING, nullptr, nullptr, 0);
    n->right_block = xstrdup(value);
    n->evaluate = execString;
    return n;
  }
  ParseNode* integer(int64_t value) {
    ParseNode* n = node_new_detached(NODE_INTEGER, nullptr, nullptr, 0);
    n->aux = value;
    n->evaluate = execInteger;
    return n;
  }
  ParseNode* equal(ParseNode* col, ParseNode* value) {
    ParseNode* n = node_new_detached(NODE_COMPARE, col, value, '=');
    n->evaluate = test_equal;
    return n;
  }
  ParseNode* either(ParseNode* a, ParseNode* b) {
    ParseNode* n = node_new_detached(NODE_OR, a, b, 0);
    n->evaluate = test_or;
    return n;
  }
  ParseNode* both(ParseNode* a, ParseNode* b, int32_t index_value) {
    ParseNode* n = node_new_detached(NODE_AND, a, b, 0);
    n->value = index_value;
    n->evaluate = test_and;
    return n;
  }
  // Hangs filter on the statement's first table reference and binds its
  // function by the filter's shape (the filter's own stand-ins are kept).
  void hang(ParseNode* filter) {
    ParseNode* t = table_node();
    ASSERT_NE(t, nullptr);
    t->work = filter;
    std::vector<std::pair<ParseNode*, NodeEvaluate>> kept;
    std::function<void(ParseNode*)> save = [&](ParseNode* at) {
      if (at == nullptr) return;
      kept.emplace_back(at, at->evaluate);
      if (at->kind == NODE_OR || at->kind == NODE_AND || at->kind == NODE_COMPARE) {
        save(at->left);
        save(at->right);
      }
    };
    save(filter);
    ASSERT_EQ(run([&] { bind_eval_functions(tree()); }), 0);
    for (auto& [node, fn] : kept) node->evaluate = fn;
  }
  template <class Work>
  int run(Work&& work) {
    return sql_protected(cursor.statement, work);
  }
  // The text of column i of row set rs.
  static std::string value_text(ParseNode* owner, const RowSet* rs, int32_t i) {
    const RowSetColumn& c = rs->columns[i];
    const uint8_t* field = rs->row + c.desc.position;
    if (c.null_flag != 0) return "NULL";
    if (c.desc.type == kColumnChar || c.desc.type == kColumnVarchar) {
      bool all_ff = c.desc.length > 0;
      for (int k = 0; k < c.desc.length; ++k) all_ff = all_ff && field[k] == 0xFF;
      if (all_ff) return "NULL";
      std::string s(reinterpret_cast<const char*>(field), static_cast<size_t>(c.desc.length));
      while (!s.empty() && s.back() == ' ') s.pop_back();
      return s;
    }
    if (c.desc.type == kColumnReal || c.desc.type == kColumnNumber || c.desc.type == kColumnDecimal) {
      double x = 0;
      if (value_get_real(owner, i, &x) != 0) return "NULL";
      return real_text(x);
    }
    int32_t v = 0;
    if (convertToInt(owner, i, &v) == 0) return "NULL";
    return std::to_string(v);
  }
  // Fetches every row of the prepared query from its top clause: one text
  // per row, the values joined by '|'; the last status in *end.
  std::vector<std::string> rows(StatusCode* end = nullptr, int* raised = nullptr) {
    std::vector<std::string> out;
    each_row(
        [&](ParseNode* top, const RowSet* rs) {
          std::string row;
          for (int32_t i = 0; i < rowset_column_count(rs); ++i) {
            if (i > 0) row += "|";
            row += value_text(top, rs, i);
          }
          out.push_back(row);
        },
        end, raised);
    return out;
  }
  // Calls visit with the query's top clause and its row set for every row
  // fetched (at most 100); the last status in *end, the engine error raised
  // (0 for none) in *raised, or a failure when one is raised and raised is
  // null.
  template <class Visit>
  void each_row(Visit&& visit, StatusCode* end = nullptr, int* raised = nullptr) {
    ParseNode* top = tree()->left;
    StatusCode status = 0;
    const int number = run([&] {
      for (int guard = 0; guard < 100; ++guard) {
        status = top->evaluate(top);
        if (status != 0) return;
        visit(top, static_cast<const RowSet*>(top->result));
      }
    });
    if (end != nullptr) *end = status;
    if (raised != nullptr) *raised = number;
    EXPECT_TRUE(raised != nullptr || number == 0) << "raised " << number << ": " << error_text();
  }
  // Fetches every row of the prepared query through the statement interface
  // (at most 100): the values read through the output column descriptors,
  // one text per row joined by '|'. The fetch's last status in *end.
  std::vector<std::string> output_rows(StatusCode* end = nullptr) {
    std::vector<std::string> out;
    output_each_row(
        [&](ParseNode* statement_root, const RowSet* rs) {
          std::string row;
          for (int32_t i = 0; i < rowset_column_count(rs); ++i) {
            if (i > 0) row += "|";
            row += value_text(statement_root, rs, i);
          }
          out.push_back(row);
        },
        end);
    return out;
  }
  // Calls visit with the root and the output format for every row fetched
  // through the statement interface (at most 100); a raise is a failure.
  template <class Visit>
  void output_each_row(Visit&& visit, StatusCode* end = nullptr) {
    StatusCode status = 0;
    for (int guard = 0; guard < 100; ++guard) {
      status = sql_fetch(&cursor);
      if (status != 0) break;
      visit(tree(), sql_output_format(&cursor));
    }
    if (end != nullptr) *end = status;
    EXPECT_NE(status, kSqlExecuteRaised) << "raised " << cursor.statement->error_number << ": " << error_text();
    EXPECT_NE(status, kSqlExecuteNothing);
  }
  std::string error_text() const {
    return cursor.statement != nullptr && cursor.statement->error_text != nullptr ? cursor.statement->error_text : "";
  }

  inline static TempDir* generated = nullptr;
  TempDir root{true};
  EnvVar sources{"VORN_SOURCES", "/vconf.xml"};
  EnvVar no_service{"SERVICE", nullptr};
  VdbDatabase* db = nullptr;
  SqlConnection connection{nullptr};
  SqlCursor cursor{nullptr, nullptr};
  std::string last_message;
};

}  // namespace vorn::test
