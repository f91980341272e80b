// The columns a statement reads (see columns_read.h).
#include "sql/bind/columns_read.h"

#include <vector>

#include "runtime/base/text.h"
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

}  // namespace

void columns_read_mark(ParseNode* root) {
  std::vector<RowSet*> tables;
  std::vector<const ParseNode*> references;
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
    // work.
    if (node->kind == NODE_ROOT || node->kind == NODE_QUERY || node->kind == NODE_DERIVED_TABLE) {
      pending.push_back(node->left);
      continue;
    }
    if ((node->kind == NODE_TABLE_NAME || node->kind == NODE_JOIN) && node->work != nullptr)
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
