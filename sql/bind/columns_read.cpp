// The columns a statement reads (see columns_read.h).
#include "sql/bind/columns_read.h"

#include <algorithm>
#include <vector>

#include "runtime/base/text.h"
#include "sql/exec/join.h"
#include "sql/exec/rowset.h"
#include "sql/tree/node.h"
#include "storage/schema/vdb_column.h"

namespace vorn {

namespace {

RowSet* rowset_of(const ParseNode* node) { return static_cast<RowSet*>(node->result); }

// Clears the mark of rs's columns named name (case-blind); false when rs has
// no column of that name.
bool name_read(RowSet* rs, const char* name) {
  bool found = false;
  for (int32_t i = 0; i < rowset_column_count(rs); ++i) {
    const char* column = column_name(&rs->columns[i].desc);
    if (column == nullptr || text_casecmp(column, name) != 0) continue;
    rs->columns[i].unread = 0;
    found = true;
  }
  return found;
}

void all_read(RowSet* rs) {
  for (int32_t i = 0; i < rowset_column_count(rs); ++i) rs->columns[i].unread = 0;
}

// The inner table of an index join whose driving input is a table read
// straight (no join below it), or null. The join's condition, an equality
// of two columns, and the inner table's lookup filter, a copy of it, then
// read the two tables' own rows and never a join's: the condition's
// operands are bound to the driving table and the inner one, and the
// lookup keys on the driving row itself. Their references read no column
// of a join's row.
ParseNode* lookup_join_inner(ParseNode* join) {
  if (join->value != kIndexJoinLeftInner && join->value != kIndexJoinRightInner) return nullptr;
  const auto* condition = static_cast<const ParseNode*>(join->work);
  if (condition == nullptr || condition->kind != NODE_COMPARE || condition->left == nullptr ||
      condition->right == nullptr || condition->left->kind != NODE_COLUMN || condition->right->kind != NODE_COLUMN)
    return nullptr;
  ParseNode* driver = join->value == kIndexJoinLeftInner ? join->right : join->left;
  ParseNode* inner = join_inner_table(join->value == kIndexJoinLeftInner ? join->left : join->right);
  if (join_input_table(driver) == nullptr || inner == nullptr) return nullptr;
  const auto* filter = static_cast<const ParseNode*>(inner->work);
  if (filter == nullptr || filter->kind != NODE_COMPARE || filter->left == nullptr || filter->right == nullptr ||
      filter->left->kind != NODE_COLUMN || filter->right->kind != NODE_COLUMN)
    return nullptr;
  return inner;
}

}  // namespace

void columns_read_mark(ParseNode* root) {
  std::vector<RowSet*> tables;
  std::vector<const ParseNode*> references;
  // Inner tables of index joins whose lookup filter reads no join row
  // (lookup_join_inner): their joins are met first on the walk down.
  std::vector<const ParseNode*> lookups;
  bool star = false;
  std::vector<ParseNode*> pending{root};
  while (!pending.empty()) {
    ParseNode* node = pending.back();
    pending.pop_back();
    if (node == nullptr || node->kind < 0 || node->kind >= kNodeKindCount) continue;
    switch (node->kind) {
      case NODE_STAR:
      case NODE_TABLE_STAR:
      case NODE_CORRELATION_STAR:
        star = true;
        break;
      case NODE_TABLE_NAME:
      case NODE_CORRELATION:
        if (RowSet* rs = rowset_of(node); rs != nullptr && rs->columns != nullptr) tables.push_back(rs);
        break;
      case NODE_COLUMN:
        references.push_back(node);
        break;
      default:
        break;
    }
    // A scope (the statement, a sub-query, a derived table) holds its clause
    // chain in left; a table's index filter and a join's condition hang in
    // work, those of an index join driven by a table read straight left
    // out (lookup_join_inner).
    if (node->kind == NODE_ROOT || node->kind == NODE_QUERY || node->kind == NODE_DERIVED_TABLE) {
      pending.push_back(node->left);
      continue;
    }
    if (node->kind == NODE_JOIN && node->work != nullptr) {
      if (const ParseNode* inner = lookup_join_inner(node); inner != nullptr)
        lookups.push_back(inner);
      else
        pending.push_back(static_cast<ParseNode*>(node->work));
    }
    if (node->kind == NODE_TABLE_NAME && node->work != nullptr &&
        std::find(lookups.begin(), lookups.end(), node) == lookups.end())
      pending.push_back(static_cast<ParseNode*>(node->work));
    pending.push_back(node_walk_inner(node));
    pending.push_back(node_walk_next(node));
  }
  for (RowSet* rs : tables) {
    for (int32_t i = 0; i < rowset_column_count(rs); ++i) rs->columns[i].unread = star ? 0 : 1;
  }
  if (star) return;
  for (const ParseNode* reference : references) {
    const char* name = node_text(reference);
    const auto* bound = static_cast<const RowSet*>(reference->binding);
    bool named = false;
    for (RowSet* rs : tables) {
      // The row sets of one table (a correlation's and its table's) share
      // its handle: a reference to either names the column in both.
      const bool own = rs == bound || (bound != nullptr && rs->table != nullptr && rs->table == bound->table);
      if (!own) continue;
      named = true;
      if (name == nullptr || !name_read(rs, name)) all_read(rs);
    }
    if (named) continue;
    for (RowSet* rs : tables) {
      if (name == nullptr)
        all_read(rs);
      else
        name_read(rs, name);
    }
  }
}

}  // namespace vorn
