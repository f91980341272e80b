/*
 * Writes a parse tree as one line of text, appending to a single string that is passed down the
 * recursion, and leaves the tree unchanged. The entry point hands the tree to dump, which chooses
 * by kind: a scope has its clause chain followed along left, list cells are collected and printed
 * in written order, and other nodes print their value, text and children in place. What a value, a
 * right or left field or a work pointer holds depends on the kind, so the small predicates at the
 * top decide how a field is read. They have to agree with the kind table and the release functions
 * of the tree.
 */
#include "sql/tree/dump.h"

#include <cstdio>
#include <vector>

#include "sql/lex/keywords.h"
#include "sql/lex/lexer.h"
#include "sql/parse/ddl_options.h"
#include "sql/parse/definition.h"
#include "sql/tree/node.h"

namespace vorn {
namespace {

bool is_scope(int32_t kind) { return kind == NODE_ROOT || kind == NODE_QUERY || kind == NODE_DERIVED_TABLE; }
// Two ranges, because the QUERY kind lies between them and is a scope. SET_LIST falls inside the
// second range but is printed as a list cell.
bool is_clause(int32_t kind) { return (kind >= NODE_TOP && kind <= NODE_UNION_ALL) || (kind >= NODE_DISTINCT && kind <= NODE_FROM && kind != NODE_SET_LIST); }
// On these kinds left is the next sort item and not an operand, so dump prints it after the node
// instead of inside its parentheses.
bool is_chain_item(int32_t kind) { return kind >= NODE_ORDER_POSITION && kind <= NODE_ORDER_EXPR; }
bool is_cell(int32_t kind) { return kind == NODE_LIST || kind == NODE_VALUE_LIST || kind == NODE_SET_LIST; }

// Kinds whose value is a keyword or operator code. For the others a number is printed, apart from
// the arithmetic kinds, whose value dump writes as a character.
bool value_is_token(int32_t kind) {
  switch (kind) {
    case NODE_ORDER_POSITION: case NODE_ORDER_NAME: case NODE_ORDER_EXPR: case NODE_FUNCTION: case NODE_COMPARE:
    case NODE_COMPARE_QUERY: case NODE_ALIAS: case NODE_BOOLEAN: case NODE_AVG_DISTINCT: case NODE_COUNT_DISTINCT:
    case NODE_MAX_DISTINCT: case NODE_MIN_DISTINCT: case NODE_SUM_DISTINCT: case NODE_OR: case NODE_AND: case NODE_NOT:
    case NODE_BETWEEN: case NODE_IN_LIST: case NODE_IN_QUERY: case NODE_LIKE: case NODE_IS_NULL: case NODE_COMPARE_ALL:
    case NODE_COMPARE_ANY:
      return true;
    default:
      return false;
  }
}

// Tries the keyword table first, then the operators with codes of their own, then printable ASCII,
// and falls back to the number. A code of 61 that the first two steps do not know gives "=".
std::string token_text(int32_t token) {
  if (const char* k = keyword_token_text(token)) return k;
  switch (token) {
    case kTokLess: return "<";
    case kTokGreater: return ">";
    case kTokLessEqual: return "<=";
    case kTokGreaterEqual: return ">=";
    case kTokNotEqual: return "<>";
    case kTokTwoExpr: return "TWO";
    case kTokThreeExpr: return "THREE";
    default: break;
  }
  if (token > 32 && token < 127) return std::string(1, static_cast<char>(token));
  return std::to_string(token);
}

// Kinds whose right block is a text, and whose left block is a text.
bool right_is_text(const ParseNode* n) {
  switch (n->kind) {
    case NODE_LABEL: case NODE_CORRELATION_NAME: case NODE_TABLE_NAME: case NODE_TABLE_PREFIX: case NODE_COLUMN:
    case NODE_STRING: case NODE_QUALIFIER: case NODE_DATE: case NODE_TIME: case NODE_TIMESTAMP: case NODE_INDEX_REF:
    case NODE_DROP_TABLE: case NODE_SESSION_SET: case NODE_ALTER_TABLESPACE:
      return true;
    case NODE_INSERT_COLUMNS:
      // With these values the node describes a column change and its right field is the table's
      // name; with others right is a child node.
      return n->value == 6 || n->value == 9 || n->value == 10;
    default:
      return false;
  }
}
bool left_is_text(const ParseNode* n) {
  switch (n->kind) {
    case NODE_ALTER_MOVE: case NODE_ALTER_RENAME: case NODE_ALTER_WORD_INDEX: case NODE_ALTER_TABLESPACE:
      return true;
    case NODE_DDL_TABLE:
      // DDL_TABLE keeps a text on the left just for these two values.
      return n->value == 0 || n->value == 1;
    default:
      return false;
  }
}

void dump(const ParseNode* n, std::string& out);

// The chain runs from the last written item back to the first. For a, b, c the vector holds c, b,
// a, and printing it from the back gives "[a, b, c]".
void dump_cells(const ParseNode* n, std::string& out) {
  const int32_t kind = n->kind;
  std::vector<const ParseNode*> items;
  const ParseNode* p = n;
  // A cell of another kind ends the chain and is printed as an item of its own.
  while (p != nullptr && p->kind == kind) {
    items.push_back(p->right);
    p = p->left;
  }
  if (p != nullptr) items.push_back(p);  // a list's first item is no cell
  out += node_kind_info(kind).name;
  out += '[';
  // The test comes before the decrement, so the unsigned index goes from size - 1 down to 0
  // without wrapping. Index 0 is the item written last and gets no comma.
  for (size_t i = items.size(); i-- > 0;) {
    dump(items[i], out);
    if (i != 0) out += ", ";
  }
  out += ']';
}

void dump_definition(const ParseNode* n, std::string& out) {
  if (n->work == nullptr) return;
  switch (n->kind) {
    // These are the kinds whose release callback hands work to ddl_options_release. The cast
    // depends on that, so this list and the kind table have to change together.
    case NODE_ROOT: case NODE_CREATE_DATABASE: case NODE_DROP_DATABASE: case NODE_ALTER_WORD_INDEX: case NODE_CREATE_TABLESPACE:
    case NODE_DROP_TABLESPACE: {
      const auto* options = static_cast<const DdlOptions*>(n->work);
      out += '{';
      for (const DdlOptionEntry* e = options->first; e != nullptr; e = e->next) {
        out += e->text;
        if (e->next != nullptr) out += "; ";
      }
      out += '}';
      return;
    }
    default:
      out += definition_dump(static_cast<const DefinitionContext*>(n->work));
      return;
  }
}

// Follows the clause chain along left and prints what each clause holds on its right in
// parentheses.
void dump_scope(const ParseNode* n, std::string& out) {
  out += node_kind_info(n->kind).name;
  const ScopeArea* area = scope_area(n);
  if (area->name != nullptr) out += std::string("[") + area->name + "]";
  if (area->parameter_count != 0) out += "<params " + std::to_string(area->parameter_count) + ">";
  out += '{';
  const ParseNode* c = n->left;
  bool first = true;
  while (c != nullptr) {
    if (!first) out += ' ';
    first = false;
    // An index or table statement hangs directly on the root's left, and a column change is a
    // clause kind with a text on its right. Both are left to dump, which also prints what lies
    // below them, so the loop stops here.
    if (!is_clause(c->kind) || right_is_text(c)) {  // a statement tree, not a clause
      dump(c, out);
      break;
    }
    out += node_kind_info(c->kind).name;
    // The limit lives in the node's extra area, so TOP 5 prints as "TOP:5" although its value is
    // 0.
    if (c->kind == NODE_TOP) out += ":" + std::to_string(static_cast<const TopArea*>(node_extra(c))->limit);
    if (c->value != 0) out += ":" + std::to_string(c->value);
    if (c->right != nullptr) {
      out += '(';
      dump(c->right, out);
      out += ')';
    }
    c = c->left;
  }
  out += '}';
  if (n->kind == NODE_ROOT) dump_definition(n, out);
}

void dump(const ParseNode* n, std::string& out) {
  if (n == nullptr) {
    out += '-';
    return;
  }
  if (is_scope(n->kind)) return dump_scope(n, out);
  if (is_cell(n->kind)) return dump_cells(n, out);
  const NodeKindInfo& info = node_kind_info(n->kind);
  out += info.name;
  // A value of 0 is left out, so a text without ":value" means 0.
  if (n->value != 0) {
    out += ':';
    if (value_is_token(n->kind)) {
      out += token_text(n->value);
    } else if (n->kind == NODE_ADD || n->kind == NODE_MULTIPLY || n->kind == NODE_SIGN) {
      out += static_cast<char>(n->value);
    } else {
      out += std::to_string(n->value);
    }
  }
  if (right_is_text(n) && n->right_block != nullptr) out += std::string("'") + static_cast<const char*>(n->right_block) + "'";
  if (left_is_text(n) && n->left_block != nullptr) out += std::string("<") + static_cast<const char*>(n->left_block) + ">";
  if (n->kind == NODE_INTEGER) out += " " + std::to_string(n->aux);
  if (n->kind == NODE_REAL) {
    char buffer[40];
    // %g keeps six significant digits: 1234567 prints as 1.23457e+06, so two close numbers can
    // look the same.
    std::snprintf(buffer, sizeof buffer, " %g", *static_cast<const double*>(n->right_block));
    out += buffer;
  }
  if (n->kind == NODE_PARAMETER && n->aux != 0) out += " type " + std::to_string(n->aux);
  // Word 2 of the extra area is the subscript stored by column_node_new; 0 is not printed.
  if (n->kind == NODE_COLUMN && static_cast<const int64_t*>(node_extra(n))[2] != 0)
    out += "<" + std::to_string(static_cast<const int64_t*>(node_extra(n))[2]) + ">";
  if (n->kind == NODE_LIKE && *static_cast<const int64_t*>(node_extra(n)) != 0)
    out += std::string(" ESCAPE'") + static_cast<char>(*static_cast<const int64_t*>(node_extra(n))) + "'";
  if (n->kind == NODE_FUNCTION && n->aux != 0) out += " aux " + token_text(static_cast<int32_t>(n->aux));
  if (n->kind == NODE_INSERT_COLUMNS && n->aux != 0) out += " schema-only";
  if (n->kind == NODE_DDL_TABLE && n->value == 1) {
    if (n->binding != nullptr) out += std::string(" tablespace ") + static_cast<const char*>(n->binding);
    if (n->aux2 != nullptr) out += std::string(" ") + static_cast<const char*>(n->aux2);
  }
  const bool left_child = (info.flags & kNodeLeftChild) != 0;
  bool right_child = (info.flags & kNodeRightChild) != 0;
  // The kind table gives DDL_TABLE no right child because right is a node just for non-zero
  // values, so the flag is added by hand.
  if (n->kind == NODE_DDL_TABLE && n->value != 0) right_child = true;
  const bool show_left = left_child && n->left != nullptr && !is_chain_item(n->kind);
  const bool show_right = right_child && n->right != nullptr;
  if (show_left || show_right) {
    out += '(';
    // Once one side is shown, both positions are written, so a missing left prints as "(-, X)" and
    // the sides cannot be confused.
    if (left_child && !is_chain_item(n->kind)) {
      dump(n->left, out);
      if (right_child) out += ", ";
    }
    if (right_child) dump(n->right, out);
    out += ')';
  }
  if (n->work != nullptr && n->kind != NODE_JOIN) dump_definition(n, out);
  // Sort items follow one another on one level, separated by commas.
  if (is_chain_item(n->kind) && n->left != nullptr) {
    out += ", ";
    dump(n->left, out);
  }
}

}  // namespace

// A null node gives "-".
std::string node_dump(const ParseNode* node) {
  std::string out;
  dump(node, out);
  return out;
}

}  // namespace vorn
