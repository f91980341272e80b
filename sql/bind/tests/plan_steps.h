// What the planner does before its access-path steps, done by hand for the
// tests: a query's WHERE condition moved down into the FROM tree, above the
// table or the join it concerns, where the access-path steps look for it.
// The WHERE clause keeps TRUE.
#pragma once

#include <gtest/gtest.h>

#include "sql/tree/node.h"

namespace vorn::test {

// The clause of kind in the clause chain under root, or null.
inline ParseNode* clause_find(ParseNode* root, int32_t kind) {
  for (ParseNode* at = root != nullptr ? root->left : nullptr; at != nullptr; at = at->left)
    if (at->kind == kind) return at;
  return nullptr;
}

// Moves the WHERE clause's condition into a new WHERE node that takes the
// place of the FROM clause's content (a table, a correlation or a join), as
// the planner places a predicate on the tables it depends on. Returns the
// FROM clause (null, with a test failure, when the query has no WHERE or no
// FROM).
inline ParseNode* where_into_from(ParseNode* root) {
  ParseNode* where = clause_find(root, NODE_WHERE);
  ParseNode* from = clause_find(root, NODE_FROM);
  EXPECT_NE(where, nullptr) << "the query needs WHERE";
  EXPECT_NE(from, nullptr);
  if (where == nullptr || from == nullptr || where->right == nullptr || from->right == nullptr) return nullptr;
  ParseNode* condition = where->right;
  where->right = nullptr;
  node_link_right(where, node_new_detached(NODE_TRUE, nullptr, nullptr, 0));
  ParseNode* content = from->right;
  from->right = nullptr;
  ParseNode* placed = node_new_detached(NODE_WHERE, content, condition, 0);
  placed->scope = content->scope;
  node_link_right(from, placed);
  return from;
}

}  // namespace vorn::test
