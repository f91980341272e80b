// Runs statement texts through sql_prepare and reports what the parse left.
#pragma once

#include <string>

#include "runtime/base/heap.h"
#include "sql/stmt/statement.h"
#include "sql/tree/dump.h"

namespace vorn::testing_sql {

struct ParseOutcome {
  StatusCode status = 0;
  int kind = 0;
  std::string tree;     // the tree's dump when the parse succeeded
  std::string message;  // the message sql_prepare handed back
};

inline ParseOutcome parse_text(const std::string& text) {
  ParseOutcome outcome;
  SqlCursor cursor{};
  char* message = nullptr;
  outcome.status = sql_prepare(&cursor, text.data(), text.size(), nullptr, &message);
  if (message != nullptr) outcome.message = message;
  heap_free(message);
  if (cursor.statement != nullptr) {
    outcome.kind = cursor.statement->parse.kind;
    if (outcome.status == 0 && cursor.statement->parse.root != nullptr) outcome.tree = node_dump(cursor.statement->parse.root);
  }
  sql_close_statement(&cursor, 1);
  return outcome;
}

}  // namespace vorn::testing_sql
