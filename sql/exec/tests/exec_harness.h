// A statement to run executor code under: its root is the current scope, so
// row sets land on the root's list and go with the statement, and raises
// come back as engine error numbers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/sqlsvc.h"
#include "sql/exec/exec.h"
#include "sql/exec/rowset.h"
#include "sql/exec/values.h"
#include "sql/lex/lexer.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"

namespace vorn {

class ExecStatement : public ::testing::Test {
 protected:
  void SetUp() override {
    std::memset(static_cast<void*>(&statement_), 0, sizeof statement_);
    sql_lex_init(&statement_.parse, "");
    EXPECT_EQ(run([&] { sql_lex_begin(&statement_.parse, &statement_); }), 0);
  }
  // Every node made here is on the parse's list; ending the parse as failed
  // frees each of them, and the row sets on the scopes' lists with them.
  void TearDown() override {
    xfree(statement_.error_text);
    statement_.error_text = nullptr;
    sql_lex_end(&statement_.parse, 1);
  }
  template <class Work>
  int run(Work&& work) {
    return sql_protected(&statement_, work);
  }
  ParseContext* ctx() { return &statement_.parse; }
  ParseNode* root() { return statement_.parse.root; }

  // Tree builders (each node is on the parse's list and goes with it).
  ParseNode* make(int32_t kind, NodeEvaluate evaluate, ParseNode* left = nullptr, ParseNode* right = nullptr,
                  int32_t value = 0) {
    ParseNode* node = nullptr;
    EXPECT_EQ(run([&] { node = node_new_op(ctx(), kind, left, right, value); }), 0);
    node->evaluate = evaluate;
    return node;
  }
  ParseNode* integer(int64_t v) {
    ParseNode* node = make(NODE_INTEGER, execInteger);
    node->aux = v;
    return node;
  }
  ParseNode* real(double v) {
    ParseNode* node = nullptr;
    EXPECT_EQ(run([&] { node = node_new(ctx(), NODE_REAL, "0"); }), 0);
    *static_cast<double*>(node->right_block) = v;
    node->evaluate = execReal;
    return node;
  }
  ParseNode* text_leaf(int32_t kind, NodeEvaluate evaluate, const char* text) {
    ParseNode* node = nullptr;
    EXPECT_EQ(run([&] { node = node_new(ctx(), kind, text); }), 0);
    node->evaluate = evaluate;
    return node;
  }

  SqlStatement statement_;
};

// A row source for tests: a node (kind JOIN, which owns no blocks) whose
// evaluation delivers the given rows one by one into its row set, then the
// end status. Setting its binding to 0 starts it again.
struct ColumnSpec {
  const char* name;
  uint8_t type;
  int16_t length;
};
struct TestRows {
  RowSet* rs = nullptr;
  std::vector<std::vector<uint8_t>> rows;
  std::vector<std::vector<int32_t>> nulls;  // per row, the NULL flag of each column (empty: none)
  size_t next = 0;
  int reads = 0;
};
inline StatusCode test_rows_eval(ParseNode* node) {
  auto* t = static_cast<TestRows*>(node->work);
  if (node->binding == nullptr) {
    t->next = 0;
    node->binding = node;
  }
  ++t->reads;
  if (t->next >= t->rows.size()) return 0x20005;
  const std::vector<uint8_t>& row = t->rows[t->next];
  std::memcpy(t->rs->row, row.data(), row.size());
  for (int32_t i = 0; i < rowset_column_count(t->rs); ++i)
    t->rs->columns[i].null_flag = t->nulls.empty() ? 0 : t->nulls[t->next][static_cast<size_t>(i)];
  ++t->next;
  node->result = t->rs;
  return 0;
}
// Makes the row set of a test source owned by node, with the columns laid
// out one after the other.
inline RowSet* test_rowset(ParseNode* node, const std::vector<ColumnSpec>& columns) {
  RowSet* rs = sql_colset_new(node);
  rs->column_slots = static_cast<int32_t>(columns.size()) + 1;
  rs->columns = static_cast<RowSetColumn*>(xmalloc(sizeof(RowSetColumn) * (columns.size() + 1)));
  std::memset(static_cast<void*>(rs->columns), 0, sizeof(RowSetColumn) * (columns.size() + 1));
  int32_t offset = 0;
  for (size_t i = 0; i < columns.size(); ++i) {
    RowSetColumn& c = rs->columns[i];
    column_set_name(&c.desc, columns[i].name);
    c.desc.type = columns[i].type;
    c.desc.length = columns[i].length;
    c.desc.position = static_cast<uint16_t>(offset);
    c.owner = rs;
    offset += columns[i].length;
  }
  rs->row_length = offset;
  rs->row = static_cast<uint8_t*>(xmalloc(static_cast<size_t>(offset)));
  std::memset(rs->row, 0, static_cast<size_t>(offset));
  return rs;
}

}  // namespace vorn
