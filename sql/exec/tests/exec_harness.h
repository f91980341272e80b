// A statement to run executor code under: its root is the current scope, so
// row sets land on the root's list and go with the statement, and raises
// come back as engine error numbers.
#pragma once

#include <gtest/gtest.h>

#include <cstring>

#include "sql/exec/exec.h"
#include "sql/exec/rowset.h"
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
    sql_lex_end(&statement_.parse, 1);
  }
  template <class Work>
  int run(Work&& work) {
    return sql_protected(&statement_, work);
  }
  ParseContext* ctx() { return &statement_.parse; }
  ParseNode* root() { return statement_.parse.root; }

  SqlStatement statement_;
};

}  // namespace vorn
