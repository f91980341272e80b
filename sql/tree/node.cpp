// The node record's builders, the kind table and the release of trees.
#include "sql/tree/node.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "runtime/base/decimal.h"
#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "sql/exec/merge_join.h"
#include "sql/exec/rowset.h"
#include "sql/exec/union.h"
#include "sql/exec/values.h"
#include "sql/lex/keywords.h"
#include "sql/lex/lexer.h"
#include "sql/parse/ddl_options.h"
#include "sql/parse/definition.h"
#include "sql/stmt/statement.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"

namespace vorn {

// The place the parse has reached. The root's area holds the statement's parameter slots; the
// scope is the innermost query, which new nodes are stamped with and new clauses are linked into.
// Code that switches the scope while releasing a tree saves it and puts it back.
ParseNode* sql_current_root = nullptr;
ParseNode* sql_current_scope = nullptr;

namespace {

constexpr int kErrDataString = 39;
constexpr int kErrTooManyParams = 109;
constexpr int kErrOrderSortType = 232;
constexpr int kErrFilterNotFound = 233;
// The numbers of a pair differ by where the match was found: the first select item raises the
// "Two" number, a later one the "One" number.
constexpr int kErrStarSetFnOne = 236;
constexpr int kErrStarSetFnTwo = 237;
constexpr int kErrStarColumnOne = 238;
constexpr int kErrStarColumnTwo = 239;
constexpr int kErrOrderSetFn = 241;
constexpr int kErrOrderExpression = 242;
constexpr int kErrNegateNan = 331;
// index_name_parse returns these two numbers, and index_ref_new raises them.
constexpr int kErrIndexNameFormat = 493;
constexpr int kErrIndexNameRange = 494;
// An integer literal the engine cannot hold exactly is refused as the
// statement's syntax is, its text naming the literal.
constexpr int kErrIncorrectSyntax = 62;  // "incorrect syntax"
// Characters of a refused literal its text repeats.
constexpr int kLiteralShown = 40;
// A real leaf's aux: the literal was written as an integer (beyond the
// 4-byte form), so that ORDER BY takes it as a position.
constexpr int64_t kRealWrittenAsInteger = 1;
// Counts the terminator, so a table name in front of the underscore may have up to 35 bytes.
constexpr size_t kIndexTableMax = 36;
// 2^53 + 1 has no double of its own and would be rounded to 2^53.
constexpr int64_t kExactRealIntegerMax = int64_t{1} << 53;  // every integer up to it is a double

ParseNode* g_pending_ddl = nullptr;

// The table below needs the addresses of these callbacks. node_release calls them before it frees
// a node's own blocks.
void scope_root_free(ParseNode* node);
void sub_scope_free(ParseNode* node);
void table_name_free(ParseNode* node);
void parameter_free(ParseNode* node);
void join_free(ParseNode* node);
void insert_columns_free(ParseNode* node);
void definition_work_free(ParseNode* node);
void index_ref_free(ParseNode* node);
void options_work_free(ParseNode* node);
void ddl_table_free(ParseNode* node);

constexpr uint32_t kScopeExtra = sizeof(ScopeArea);
// A column node's extra words: the scopes outward its table lies, a spare
// word, the subscript.
constexpr int kColumnWordOuterLevels = 0;
constexpr int kColumnWordSubscript = 2;
constexpr uint32_t kColumnExtra = 3 * sizeof(int64_t);
// Word 2 begins at byte 16 of the 24, so the subscript lies inside the extra area.
static_assert(kColumnWordSubscript * sizeof(int64_t) < kColumnExtra);

// Indexed by kind, so the rows must stay in the order of the kind numbers. A row gives the printed
// name, the release callback, the bytes added behind the record and the flags: 0x1 and 0x2 for an
// owned left and right block, 0x4 and 0x8 for a left and right child, 0x10 for a result block. A
// text leaf with 0x6 thus owns its text on the right and may have a child on the left. Where the
// meaning of right depends on the value, as for INSERT_COLUMNS, the flag is absent and the
// callback handles it.
const NodeKindInfo kKinds[kNodeKindCount] = {
    {"ROOT", scope_root_free, kScopeExtra, 0},
    {"TOP", nullptr, sizeof(TopArea), 0x4},
    {"ORDER_BY", nullptr, 0, 0xc},
    {"UNION", union_state_release, 0, 0xc},
    {"UNION_ALL", nullptr, 0, 0xc},
    {"QUERY", sub_scope_free, kScopeExtra, 0},
    {"DISTINCT", nullptr, 0, 0xc},
    {"ALL", nullptr, 0, 0xc},
    {"STAR", nullptr, 0, 0xc},
    {"SELECT_LIST", nullptr, 0, 0xc},
    {"UPDATE_SET", nullptr, 0, 0xc},
    {"SET_LIST", nullptr, 0, 0xc},
    {"HAVING", nullptr, 0, 0xc},
    {"GROUP_BY", nullptr, 0, 0xc},
    {"WHERE", nullptr, 0, 0xc},
    {"INSERT_COLUMNS", insert_columns_free, 0, 0x4},
    {"INSERT_VALUES", nullptr, 0, 0xc},
    {"FROM", nullptr, 0, 0xc},
    {"ORDER_POSITION", nullptr, 0, 0xc},
    {"ORDER_NAME", nullptr, 0, 0xc},
    {"ORDER_EXPR", nullptr, 0, 0xc},
    {"FUNCTION", nullptr, 0, 0xc},
    {"ASSIGN", nullptr, 0, 0xc},
    {"COMPARE", nullptr, 0, 0x1c},
    {"ADD", nullptr, 0, 0xc},
    {"MULTIPLY", nullptr, 0, 0xc},
    {"SIGN", nullptr, 0, 0xc},
    {"COMPARE_QUERY", nullptr, 0, 0xc},
    {"VALUE_LIST", nullptr, 0, 0x1c},
    {"TABLE_STAR", nullptr, 0, 0xc},
    {"CORRELATION_STAR", nullptr, 0, 0xc},
    {"JOIN", join_free, 0, 0xc},
    {"LIST", nullptr, 0, 0xc},
    {"CORRELATION", nullptr, 0, 0xc},
    {"ALIAS", nullptr, 0, 0xc},
    {"OUTER_JOIN", nullptr, 0, 0xc},
    {"LABEL", nullptr, 0, 0x6},
    {"CORRELATION_NAME", nullptr, 0, 0x6},
    {"TABLE_NAME", table_name_free, 0, 0x6},
    {"TABLE_PREFIX", nullptr, 0, 0x6},
    {"COLUMN", nullptr, kColumnExtra, 0x6},
    {"PARAMETER", parameter_free, 0, 0x4},
    {"STRING", nullptr, 0, 0x6},
    {"USER", nullptr, 0, 0xc},
    {"INTEGER", nullptr, 0, 0x4},
    {"BOOLEAN", nullptr, 0, 0x4},
    {"REAL", nullptr, 0, 0x6},
    {"QUALIFIER", nullptr, 0, 0x6},
    {"DATE", nullptr, 0, 0x2},
    {"TIME", nullptr, 0, 0x2},
    {"TIMESTAMP", nullptr, 0, 0x2},
    {"COUNT_STAR", nullptr, 0, 0xc},
    {"AVG_DISTINCT", nullptr, 0, 0x8},
    {"COUNT_DISTINCT", nullptr, 0, 0x8},
    {"MAX_DISTINCT", nullptr, 0, 0xc},
    {"MIN_DISTINCT", nullptr, 0, 0xc},
    {"SUM_DISTINCT", nullptr, 0, 0x8},
    {"COUNT", nullptr, 0, 0xc},
    {"AVG", nullptr, 0, 0x8},
    {"MAX", nullptr, 0, 0xc},
    {"MIN", nullptr, 0, 0xc},
    {"SUM", nullptr, 0, 0xc},
    {"OR", nullptr, 0, 0x1c},
    {"AND", nullptr, 0, 0x1c},
    {"NOT", nullptr, 0, 0x1c},
    {"BETWEEN", nullptr, 0, 0x1c},
    {"RANGE", nullptr, 0, 0x1c},
    {"EXISTS", nullptr, 0, 0x1c},
    {"IN_LIST", nullptr, 0, 0x1c},
    {"IN_QUERY", nullptr, 0, 0x1c},
    {"LIKE", nullptr, sizeof(int64_t), 0x1c},
    {"NULL", nullptr, 0, 0},
    {"IS_NULL", nullptr, 0, 0x1c},
    {"COMPARE_ALL", nullptr, 0, 0x1c},
    {"COMPARE_ANY", nullptr, 0, 0x1c},
    {"TRUE", nullptr, 0, 0x10},
    {"FALSE", nullptr, 0, 0x10},
    {"INDEX_REF", index_ref_free, 0, 0x2},
    {"DDL_TABLE", ddl_table_free, 0, 0x1},
    {"CREATE_DATABASE", options_work_free, 0, 0},
    {"DROP_DATABASE", options_work_free, 0, 0},
    {"DROP_TABLE", nullptr, 0, 0x2},
    {"ALTER_MOVE", nullptr, 0, 0x9},
    {"ALTER_WORD_INDEX", options_work_free, 0, 0x1},
    {"CREATE_TABLESPACE", options_work_free, 14 * sizeof(void*), 0},
    {"DROP_TABLESPACE", options_work_free, 14 * sizeof(void*), 0},
    {"ALTER_RENAME", nullptr, 0, 0x9},
    {"SESSION_SET", nullptr, 0, 0x6},
    {"ALTER_TABLESPACE", nullptr, 0, 0x3},
    {"DERIVED_TABLE", sub_scope_free, kScopeExtra, 0x4},
    {"KIND_90", nullptr, 0, 0},
    {"KIND_91", nullptr, 0, 0x4},
};

// Must name the kinds that the table gives kScopeExtra. For another kind scope_area would point
// past the allocated bytes.
bool has_scope_area(int32_t kind) { return kind == NODE_ROOT || kind == NODE_QUERY || kind == NODE_DERIVED_TABLE; }

ParseNode* node_alloc(int32_t kind) {
  // Checked before the table is indexed.
  if (kind < 0 || kind >= kNodeKindCount) sql_raise(41);
  const NodeKindInfo& info = kKinds[kind];
  const size_t size = sizeof(ParseNode) + info.extra_size;
  auto* node = static_cast<ParseNode*>(xmalloc(size));
  // Clears the extra area too, so links start null and a new scope's counters and parameter slots
  // start at zero.
  std::memset(static_cast<void*>(node), 0, size);
  node->kind = kind;
  // The scope that is current now, not the one the node ends up in. For a new QUERY node this is
  // the enclosing query, which scope_pop returns to.
  node->scope = sql_current_scope;
  return node;
}

// Puts the node at the head of the context's list, newest first, so that a raise in mid-parse does
// not lose it. With a null context the node stays untracked and its holder must release it.
void node_track(ParseContext* ctx, ParseNode* node) {
  if (ctx == nullptr) return;
  node->next_created = ctx->made_nodes;
  ctx->made_nodes = node;
}

// Touches just the sides flagged as children, since for other kinds the same field can be a text
// or a number block.
void set_parents(ParseNode* node) {
  const uint32_t flags = kKinds[node->kind].flags;
  if ((flags & kNodeLeftChild) && node->left != nullptr) node->left->parent = node;
  if ((flags & kNodeRightChild) && node->right != nullptr) node->right->parent = node;
}

// Frees the blocks a node owns by itself (not its children).
void free_own_blocks(ParseNode* node) {
  // The flagged blocks are freed but their pointers are left as they are, so the caller must free
  // the node next or store a new block, as date_literal_from does.
  const uint32_t flags = kKinds[node->kind].flags;
  if (flags & kNodeLeftBlock) xfree(node->left_block);
  if (flags & kNodeRightBlock) xfree(node->right_block);
  if (flags & kNodeResultBlock) xfree(node->result);
  // On a scope the right block is the head of a list of row sets. The kind has no right-block
  // flag, so the list is freed here and not by a plain xfree above.
  if (has_scope_area(node->kind)) {
    xfree(scope_area(node)->name);
    // The row sets made in this scope and not released before.
    rowset_list_free(static_cast<RowSet*>(node->right_block), 1);
    node->right_block = nullptr;
    scope_area(node)->rowset_tail = nullptr;
  }
  if (node->kind == NODE_INSERT_COLUMNS && (node->value == 6 || node->value == 9 || node->value == 10)) {
    xfree(node->right_block);  // a column change keeps the table's name as text
    node->right_block = nullptr;
  }
  // With value 1 these two fields are texts the node owns, the tablespace name among them.
  if (node->kind == NODE_DDL_TABLE && node->value == 1) {
    xfree(node->binding);
    xfree(node->aux2);
  }
}

void scope_root_free(ParseNode* node) {
  // Row sets, the binding block and the statement name; the clause tree hangs
  // on left and is released here too. A DROP TABLE statement owns its table,
  // so its row sets leave the handle open for it.
  ParseNode* saved = sql_current_scope;
  sql_current_scope = node;
  // Has to be read before the next line frees the left tree.
  const bool tree_owns_table = node->left != nullptr && node->left->kind == NODE_DROP_TABLE;
  node_release(node->left, 0);
  node->left = nullptr;
  rowset_list_free(static_cast<RowSet*>(node->right_block), tree_owns_table ? 0 : 1);
  // free_own_blocks runs after this callback and frees a scope's row set list as well, so a
  // pointer left here would be freed twice.
  node->right_block = nullptr;
  scope_area(node)->rowset_tail = nullptr;
  sql_current_scope = saved;
  ddl_options_release(static_cast<DdlOptions*>(node->work));  // a query's output options
  node->work = nullptr;
  xfree(node->binding);  // a data-manipulation statement's target record
  node->binding = nullptr;
}

// Frees the clauses and row sets of the query; node_release then frees the node itself.
void sub_scope_free(ParseNode* node) { scope_release(node, 1, 0); }

void table_name_free(ParseNode* node) {
  // This node hangs on work and not on a child link, so the normal walk does not reach it.
  if (node->work != nullptr) node_release(static_cast<ParseNode*>(node->work), 0);
  node->work = nullptr;
  xfree(node->aux2);
  node->aux2 = nullptr;
}

void parameter_free(ParseNode* node) {
  if (sql_current_root == nullptr) return;
  ScopeArea* area = scope_area(sql_current_root);
  // The slot is cleared just when it still points at this node. A numbered parameter is not
  // entered in the slots, so its slot may be empty or belong to another node.
  if (node->value >= 0 && node->value < kParameterSlots && area->parameters[node->value] == node)
    area->parameters[node->value] = nullptr;
}

void join_free(ParseNode* node) {
  // Runs first, while the tree on work still exists.
  merge_join_release(node);  // a merge join's buffered rows hang on its condition
  node_release(static_cast<ParseNode*>(node->work), 0);
  node->work = nullptr;
}

void insert_columns_free(ParseNode* node) {
  if (node->value == 6 || node->value == 9 || node->value == 10) {
    // The table's name text goes with the node's own blocks.
    sql_release_definition_context(static_cast<DefinitionContext*>(node->work));  // the columns of the change
    node->work = nullptr;
  } else {
    node_release(node->right, 0);
    node->right = nullptr;
  }
}

void options_work_free(ParseNode* node) {
  ddl_options_release(static_cast<DdlOptions*>(node->work));
  node->work = nullptr;
}

void definition_work_free(ParseNode* node) {
  sql_release_definition_context(static_cast<DefinitionContext*>(node->work));
  node->work = nullptr;
}

// An index statement's node also holds the table it was bound to, until its
// execution closes it; a statement released before that closes it here.
void index_ref_free(ParseNode* node) {
  definition_work_free(node);
  // The table is closed when it has operations and is marked open, and its record is freed in
  // either case.
  if (VdbTable* t = node->table; t != nullptr) {
    if (t->ops != nullptr && (t->state & kVdbStateOpen) != 0) t->ops->vdb_op_close(t);
    vdb_table_free(t);
    node->table = nullptr;
  }
}

void ddl_table_free(ParseNode* node) {
  sql_release_definition_context(static_cast<DefinitionContext*>(node->work));
  node->work = nullptr;
  // The kind has no right-child flag, so the tree on the right is released here and not by
  // node_release.
  if (node->value != 0) node_release(node->right, 0);  // the source or altered table
  node->right = nullptr;
}

// Folds ASCII letters only; other bytes must match exactly. Two null texts are equal, and a null
// differs from any text.
bool equal_case_blind(const char* a, const char* b) {
  if (a == nullptr || b == nullptr) return a == b;
  for (;; ++a, ++b) {
    int x = static_cast<unsigned char>(*a);
    int y = static_cast<unsigned char>(*b);
    if (x >= 'a' && x <= 'z') x -= 'a' - 'A';
    if (y >= 'a' && y <= 'z') y -= 'a' - 'A';
    if (x != y) return false;
    if (x == 0) return true;
  }
}

// Relies on the kind numbers: COUNT_STAR to SUM is one run that includes the DISTINCT forms.
bool is_set_function(const ParseNode* node) { return node != nullptr && node->kind >= NODE_COUNT_STAR && node->kind <= NODE_SUM; }
bool is_text_leaf(int32_t kind) {
  // PARAMETER follows COLUMN directly and is left out, as are INTEGER and REAL, because these
  // carry numbers and not texts.
  return (kind >= NODE_LABEL && kind <= NODE_COLUMN) || kind == NODE_STRING || (kind >= NODE_QUALIFIER && kind <= NODE_TIMESTAMP);
}

// Structural equality of two expressions: kinds, values, texts and numbers,
// then both children (iterative along left, so long left-deep expressions
// need no deep stack; right nesting is bounded by the parser's stack).
bool expression_equal(const ParseNode* a, const ParseNode* b) {
  for (;;) {
    if (a == nullptr || b == nullptr) return a == b;
    // For a parameter the value is its slot, so two unnumbered parameters are different
    // expressions even though they are written alike.
    if (a->kind != b->kind || a->value != b->value) return false;
    if (is_text_leaf(a->kind)) {
      if (!equal_case_blind(node_text(a), node_text(b))) return false;
    } else if (a->kind == NODE_INTEGER) {
      if (a->aux != b->aux) return false;
    } else if (a->kind == NODE_REAL) {
      // Compares the stored bits, so 0.0 and -0.0 count as different.
      return std::memcmp(a->right_block, b->right_block, sizeof(double)) == 0;
    }
    const uint32_t flags = kKinds[a->kind].flags;
    if ((flags & kNodeRightChild) && !expression_equal(a->right, b->right)) return false;
    if (!(flags & kNodeLeftChild)) return true;
    a = a->left;
    b = b->left;
  }
}

// Holds the number in both value and aux. A literal built from text has its number in aux and a
// value of 0.
ParseNode* integer_node(ParseContext* ctx, int64_t value) {
  ParseNode* n = node_new_op(ctx, NODE_INTEGER, nullptr, nullptr, static_cast<int32_t>(value));
  n->aux = value;
  return n;
}

// The select items in written order (the chain runs from the last written
// back to the first, which is not a cell).
std::vector<ParseNode*> select_items(ParseNode* chain) {
  std::vector<ParseNode*> items;
  ParseNode* p = chain;
  while (p != nullptr && p->kind == NODE_LIST) {
    items.push_back(p->right);
    p = p->left;
  }
  if (p != nullptr) items.push_back(p);
  std::reverse(items.begin(), items.end());
  return items;
}

// Turns sort items into positions in the select list where it can. A name that equals an alias, or
// an expression that equals a select item, becomes a position; a name that matches a plain column
// stays a name; what matches nothing is appended to the select list as a hidden column. The select
// list must be linked into the current scope already, otherwise 233 is raised.
void order_by_resolve(ParseContext* ctx, ParseNode* clause) {
  ParseNode* select = nullptr;
  for (ParseNode* c = sql_current_scope->left; c != nullptr; c = c->left) {
    // With a bare star there is no written list to match against, so the items stay as they are.
    if (c->kind == NODE_STAR) return;
    if (c->kind == NODE_SELECT_LIST) {
      select = c;
      break;
    }
  }
  if (select == nullptr) sql_raise(kErrFilterNotFound);
  const std::vector<ParseNode*> items = select_items(select->right);
  const int count = static_cast<int>(items.size());
  bool star = false;
  bool set_fn = false;
  for (int i = 0; i < count; ++i) {
    const int32_t k = items[i]->kind;
    // A star item stands for several columns, so the index of a written item is no longer its
    // column position. The code below therefore sets no position when one is present.
    if (k == NODE_STAR || k == NODE_TABLE_STAR || k == NODE_CORRELATION_STAR) star = true;
    if (is_set_function(items[i])) set_fn = true;
  }
  int32_t hidden = 0;
  // The last position in use. With two select items the first hidden column gets 3 and the next
  // one 4. The items vector is not extended, so later sort items are compared with the written
  // ones.
  int32_t b = count;
  for (ParseNode* item = clause->right; item != nullptr; item = item->left) {
    bool matched = false;
    if (item->kind == NODE_ORDER_POSITION) continue;
    if (item->kind == NODE_ORDER_NAME) {
      const char* name = node_text(item->right);
      // Searches from the back, so of several matches the one written last wins.
      for (int i = count - 1; i >= 0 && !matched; --i) {
        ParseNode* s = items[i];
        if (s->kind == NODE_TABLE_STAR || s->kind == NODE_CORRELATION_STAR ||
            ((s->kind == NODE_COLUMN || s->kind == NODE_LABEL) && equal_case_blind(node_text(s), name))) {
          matched = true;
        } else if (s->kind == NODE_ALIAS && equal_case_blind(node_text(s->left), name)) {
          if (star) sql_raise(i == 0 ? kErrStarColumnTwo : kErrStarColumnOne);
          // This releases the expression whose text name points into. The loop ends on matched
          // before name is read again.
          order_item_to_position(ctx, item, i + 1, 1);
          matched = true;
        }
      }
    } else if (item->kind == NODE_ORDER_EXPR) {
      for (int i = count - 1; i >= 0 && !matched; --i) {
        ParseNode* s = items[i];
        // An alias keeps its label on the left and the expression on the right.
        const ParseNode* expr = s->kind == NODE_ALIAS ? s->right : s;
        if (!expression_equal(expr, item->right)) continue;
        matched = true;
        if (star) {
          if (is_set_function(item->right)) sql_raise(i == 0 ? kErrStarSetFnTwo : kErrStarSetFnOne);
        } else {
          order_item_to_position(ctx, item, i + 1, 1);
        }
      }
      if (!matched) {
        // A set function has to appear in the select list to be sorted by. When the list contains
        // set functions, another expression that is missing from it cannot be added either.
        if (is_set_function(item->right)) sql_raise(kErrOrderSetFn);
        if (set_fn) sql_raise(kErrOrderExpression);
      }
    } else {
      sql_raise(kErrOrderSortType);
    }
    if (!matched) {
      order_hidden_append(ctx, item, select, ++b);
      ++hidden;
    }
  }
  // The number of hidden columns at the end of the select list; 0 means that the list is as
  // written.
  clause->value = hidden;
}

}  // namespace

// Does not check the range, so the kind must come from an existing node or be known to be valid.
const NodeKindInfo& node_kind_info(int32_t kind) { return kKinds[kind]; }

// The extra area begins right behind the record. It exists just for kinds with a non-zero extra
// size in the table, and its layout depends on the kind.
void* node_extra(const ParseNode* node) { return const_cast<ParseNode*>(node) + 1; }
ScopeArea* scope_area(const ParseNode* scope) { return static_cast<ScopeArea*>(node_extra(scope)); }
// Returns the right block as text, so it is meant for kinds that keep a text there; on a REAL node
// the block is a double.
const char* node_text(const ParseNode* node) { return node != nullptr ? static_cast<const char*>(node->right_block) : nullptr; }

// Not entered in a context's list, so the caller owns the node until it is linked into a tree.
ParseNode* node_new_detached(int32_t kind, ParseNode* left, ParseNode* right, int32_t value) {
  ParseNode* node = node_alloc(kind);
  node->left = left;
  node->right = right;
  node->value = value;
  set_parents(node);
  return node;
}

ParseNode* node_new_op(ParseContext* ctx, int32_t kind, ParseNode* left, ParseNode* right, int32_t value) {
  ParseNode* node = node_new_detached(kind, left, right, value);
  node_track(ctx, node);
  return node;
}

char* text_dup(const char* text) {
  if (text == nullptr) return nullptr;
  // An empty text is stored as a single blank. Since node_new turns null into an empty text first,
  // its text leaves hold at least one character.
  return xstrdup(text[0] == '\0' ? " " : text);
}

namespace {

// Refuses the integer literal text (62), naming it and why.
[[noreturn]] void literal_refuse(const char* text, const char* why) {
  // Large enough for the 40 digits shown, the dots and both reasons used here. A literal of 45
  // digits appears as its first 40 followed by "...".
  char detail[160];
  const size_t n = std::strlen(text);
  std::snprintf(detail, sizeof detail, "the integer %.*s%s %s", kLiteralShown, text,
                n > static_cast<size_t>(kLiteralShown) ? "..." : "", why);
  sql_raise(kErrIncorrectSyntax, detail);
}

}  // namespace

// Accepts 0 to 9223372036854775807. One more, 9223372036854775808, is refused with error 62.
int64_t integer_literal_value(const char* text) {
  const char* end = text + std::strlen(text);
  int64_t value = 0;
  // Digits the 64-bit word cannot hold are refused here, not held at its
  // top, where they would pass for a number they are not.
  if (text_decimal_digits(text, end, false, 0, std::numeric_limits<int64_t>::max(), &value, nullptr) !=
      DecimalRange::kInside)
    literal_refuse(text, "is beyond the largest integer, 9223372036854775807");
  return value;
}

ParseNode* node_new(ParseContext* ctx, int32_t kind, const char* text) {
  switch (kind) {
    case NODE_LABEL:
    case NODE_CORRELATION_NAME:
    case NODE_TABLE_NAME:
    case NODE_TABLE_PREFIX:
    case NODE_COLUMN:
    case NODE_STRING:
    case NODE_QUALIFIER:
    case NODE_DATE:
    case NODE_TIME:
    case NODE_TIMESTAMP:
    case NODE_INDEX_REF: {
      // The node is on the context's list before its text is copied, so a raise from that
      // allocation does not lose it. The number cases below keep the same order.
      ParseNode* node = node_new_op(ctx, kind, nullptr, nullptr, 0);
      node->right_block = text_dup(text != nullptr ? text : "");
      return node;
    }
    case NODE_INTEGER: {
      ParseNode* node = node_new_op(ctx, kind, nullptr, nullptr, 0);
      node->aux = integer_literal_value(text);
      return node;
    }
    case NODE_REAL: {
      ParseNode* node = node_new_op(ctx, kind, nullptr, nullptr, 0);
      auto* value = static_cast<double*>(xmalloc(sizeof(double)));
      *value = std::strtod(text, nullptr);
      node->right_block = value;
      return node;
    }
    default:
      sql_raise(kErrDataString);
  }
}

// Chooses the form by size: up to 2147483647 an INTEGER with the number in aux, then up to 2^53 a
// REAL, and beyond that a refusal. 2147483648 is thus the first literal held as a real.
ParseNode* integer_literal_new(ParseContext* ctx, const char* text) {
  const int64_t value = integer_literal_value(text);
  if (value <= std::numeric_limits<int32_t>::max()) return node_aux_set(node_new_op(ctx, NODE_INTEGER, nullptr, nullptr, 0), value);
  // Held as a real, the number is exact up to 2^53; one beyond that is
  // refused here rather than compared or stored as a number it is not.
  if (value > kExactRealIntegerMax) literal_refuse(text, "is beyond 9007199254740992 (2^53), the largest held exactly");
  ParseNode* node = node_new_op(ctx, NODE_REAL, nullptr, nullptr, 0);
  // Tells this real from one written with a point or an exponent; order_item_new reads the mark.
  node->aux = kRealWrittenAsInteger;
  auto* real = static_cast<double*>(xmalloc(sizeof(double)));
  *real = static_cast<double>(value);
  node->right_block = real;
  return node;
}

ParseNode* node_new_op_aux(ParseContext* ctx, int32_t kind, ParseNode* left, int32_t value, int64_t aux) {
  ParseNode* node = node_new_op(ctx, kind, left, nullptr, value);
  node->aux = aux;
  return node;
}

// Returns the node so that the call can wrap a constructor.
ParseNode* node_aux_set(ParseNode* node, int64_t value) {
  node->aux = value;
  return node;
}

ParseNode* function_node_new(ParseContext* ctx, ParseNode* left, ParseNode* right, int32_t token) {
  return node_new_op(ctx, NODE_FUNCTION, left, right, token);
}

ParseNode* list_cell_new(ParseContext* ctx, ParseNode* rest, ParseNode* item) {
  ScopeArea* area = scope_area(sql_current_scope);
  // A list's first item is no cell, so the first cell made in a scope gets the value 2. The
  // counter belongs to the scope and not to one list.
  ++area->item_counter;
  return node_new_op(ctx, NODE_LIST, rest, item, area->item_counter + 1);
}

// Reuses the first slot emptied by parameter_free, otherwise takes the next one. With all slots
// taken the result is kParameterSlots or more, which param_node_new turns into error 109.
int32_t param_slot_find(ScopeArea* area) {
  for (int32_t i = 0; i < area->parameter_count && i < kParameterSlots; ++i)
    if (area->parameters[i] == nullptr) return i;
  return area->parameter_count++;
}

// A number of -1 asks for the next free slot; another number n names slot n - 1, so 3 gives slot 2
// and raises the count to at least 3. Number 0 gives slot -1 and raises 109.
ParseNode* param_node_new(ParseContext* ctx, int32_t number, int32_t type) {
  ScopeArea* area = scope_area(sql_current_root);
  // One numbered parameter switches the whole statement over. From then on slots are not filled,
  // so the same number may occur twice without raising 109.
  if (number != -1) area->numbered = 1;
  const int32_t slot = number == -1 ? param_slot_find(area) : number - 1;
  if (slot < 0 || slot >= kParameterSlots) sql_raise(kErrTooManyParams);
  if (area->parameter_count < slot + 1) area->parameter_count = slot + 1;
  if (!area->numbered && area->parameters[slot] != nullptr) sql_raise(kErrTooManyParams);
  ParseNode* node = node_new_op(ctx, NODE_PARAMETER, nullptr, nullptr, slot);
  node->aux = type;
  if (!area->numbered) area->parameters[slot] = node;
  return node;
}

ParseNode* column_node_new(ParseContext* ctx, const char* text, int32_t subscript) {
  ParseNode* node = node_new(ctx, NODE_COLUMN, text);
  static_cast<int64_t*>(node_extra(node))[kColumnWordSubscript] = subscript;
  return node;
}

int scope_has_outer_references(const ParseNode* scope) {
  // The kind is tested before the area is read, because other nodes have no such area.
  return scope != nullptr && has_scope_area(scope->kind) && (scope_area(scope)->flags & kScopeOuterReferences) != 0
             ? 1
             : 0;
}

// Gives 0 for null, for other kinds and for a column whose levels were not set.
int32_t column_outer_levels(const ParseNode* column) {
  if (column == nullptr || column->kind != NODE_COLUMN) return 0;
  return static_cast<int32_t>(static_cast<const int64_t*>(node_extra(column))[kColumnWordOuterLevels]);
}

void column_outer_levels_set(ParseNode* column, int32_t levels) {
  if (column == nullptr || column->kind != NODE_COLUMN) return;
  static_cast<int64_t*>(node_extra(column))[kColumnWordOuterLevels] = levels;
}

// The literal node itself becomes the date or timestamp: its text is the
// literal's text and its value 1 (a number, not a formatted date).
ParseNode* date_literal_from(ParseContext*, ParseNode* literal) {
  char buffer[64];
  if (literal->kind == NODE_INTEGER) {
    std::snprintf(buffer, sizeof buffer, "%lld", static_cast<long long>(literal->aux));
  } else {
    std::snprintf(buffer, sizeof buffer, "%s", node_text(literal));
  }
  // The new text is made before the old blocks go, since a string literal's text lies in the block
  // that is freed next.
  char* text = text_dup(buffer);
  free_own_blocks(literal);
  literal->kind = NODE_DATE;
  // The number now lives in the text, so its old copy is cleared.
  literal->aux = 0;
  literal->right_block = text;
  literal->value = 1;
  return literal;
}

ParseNode* timestamp_literal_from(ParseContext*, ParseNode* literal) {
  char buffer[64];
  // The literal must be a REAL. Seventeen significant digits are enough to read the same double
  // back, and a short number stays short: 45000.5 gives "45000.5".
  std::snprintf(buffer, sizeof buffer, "%.17g", *static_cast<const double*>(literal->right_block));
  char* text = text_dup(buffer);
  free_own_blocks(literal);
  literal->kind = NODE_TIMESTAMP;
  literal->right_block = text;
  literal->value = 1;
  return literal;
}

// Keeps the scope's chain in ascending order of kind, whatever order the clauses are parsed in. A
// WHERE added after FROM still goes in front of it, because its kind number is lower. Among
// clauses of one kind the newest comes first.
ParseNode* clause_add(ParseContext* ctx, int32_t kind, ParseNode* content) {
  // Built without a left child, as its place in the chain is found afterwards; the links on both
  // sides are then set by hand.
  ParseNode* clause = node_new_op(ctx, kind, nullptr, content, 0);
  ParseNode* before = sql_current_scope;
  while (before->left != nullptr && before->left->kind < kind) before = before->left;
  clause->left = before->left;
  if (clause->left != nullptr) clause->left->parent = clause;
  before->left = clause;
  clause->parent = before;
  return clause;
}

// Reads the number from the context's current token, so it must be called before the lexer moves
// on.
ParseNode* clause_add_top(ParseContext* ctx) {
  ParseNode* clause = clause_add(ctx, NODE_TOP, nullptr);
  static_cast<TopArea*>(node_extra(clause))->limit = integer_literal_value(ctx->token);
  return clause;
}

// The scope's select clause must have been added before this call, because the items are resolved
// at once.
ParseNode* clause_add_order_by(ParseContext* ctx, ParseNode* items) {
  ParseNode* clause = clause_add(ctx, NODE_ORDER_BY, items);
  order_by_resolve(ctx, clause);
  return clause;
}

ParseNode* order_item_new(ParseContext* ctx, ParseNode* expression, int32_t direction) {
  // An integer written in the statement is a position, also one beyond the
  // 4-byte form (held as a real): no select list has that many columns, so
  // the sort refuses it as it refuses any position past the last column.
  const bool position =
      expression->kind == NODE_INTEGER || (expression->kind == NODE_REAL && expression->aux == kRealWrittenAsInteger);
  // ORDER BY 2 becomes a position. 2.0 comes from node_new with aux 0 and becomes an expression.
  const int32_t kind = expression->kind == NODE_COLUMN ? NODE_ORDER_NAME
                       : position                      ? NODE_ORDER_POSITION
                                                       : NODE_ORDER_EXPR;
  return node_new_op(ctx, kind, nullptr, expression, direction);
}

// With release the old expression is taken off the context's list and freed; without it the caller
// has moved the expression elsewhere. The direction in the item's value is kept.
void order_item_to_position(ParseContext* ctx, ParseNode* item, int32_t position, int release) {
  if (release) node_discard(ctx, item->right);
  item->kind = NODE_ORDER_POSITION;
  item->right = integer_node(ctx, position);
  item->right->parent = item;
}

void order_hidden_append(ParseContext* ctx, ParseNode* item, ParseNode* select_list, int32_t position) {
  // The expression moves into the select list; the item keeps a position.
  ParseNode* cell = node_new_op(ctx, NODE_LIST, select_list->right, item->right, position);
  // The head of the chain is the item written last, so the hidden column becomes the last one.
  select_list->right = cell;
  cell->parent = select_list;
  // Release is 0 because the expression now belongs to the new cell.
  order_item_to_position(ctx, item, position, 0);
}

// Splits a name such as T_A12 into table T and number 12. The first underscore decides, so MY_T_A1
// fails with 493 when the letter is A, because a T follows it. Both outputs are written on success
// alone, and table may be null when just the number is wanted.
int index_name_parse(const char* name, char* table, size_t size, int32_t* number, char letter, int highest) {
  const char* underscore = std::strchr(name, '_');
  if (underscore == nullptr) return kErrIndexNameFormat;
  const size_t table_length = static_cast<size_t>(underscore - name);
  if (table_length >= kIndexTableMax) return kErrIndexNameFormat;
  int c = static_cast<unsigned char>(underscore[1]);
  if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
  if (c != letter) return kErrIndexNameFormat;
  const char* digits = underscore + 2;
  if (*digits == '\0') return kErrIndexNameFormat;
  int64_t n = 0;
  for (const char* p = digits; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return kErrIndexNameFormat;
    // The number stops growing once it reaches a million, so a long run of digits cannot overflow
    // and still ends as out of range. The loop goes on to the end of the name so that a later
    // character that is no digit gives 493.
    if (n < 1000000) n = n * 10 + (*p - '0');
  }
  if (n < 1 || n > highest) return kErrIndexNameRange;
  if (table != nullptr && size > 0) {
    // A table name longer than the caller's buffer is cut to fit with its terminator.
    const size_t m = table_length < size - 1 ? table_length : size - 1;
    std::memcpy(table, name, m);
    table[m] = '\0';
  }
  *number = static_cast<int32_t>(n);
  return 0;
}

// Hangs the node on the root as the whole statement, with the table name as its text and the index
// number as its value.
ParseNode* index_ref_new(ParseContext* ctx, const char* name, char letter, int highest) {
  char table[kIndexTableMax];
  int32_t number = 0;
  const int error = index_name_parse(name, table, sizeof table, &number, letter, highest);
  if (error != 0) sql_raise(error);
  ParseNode* node = node_new(ctx, NODE_INDEX_REF, table);
  node->value = number;
  statement_tree_set(ctx, node);
  return node;
}

// Accepts T_A1 to T_A18; the word form below accepts T_W1 to T_W4.
ParseNode* index_ref_new_index(ParseContext* ctx, const char* name) { return index_ref_new(ctx, name, 'A', 18); }
ParseNode* index_ref_new_word(ParseContext* ctx, const char* name) { return index_ref_new(ctx, name, 'W', 4); }

ParseNode* scope_new(ParseContext* ctx) {
  // Must come before the current scope is changed: the node then records the enclosing scope,
  // which scope_pop needs to find its way back.
  ParseNode* scope = node_new_op(ctx, NODE_QUERY, nullptr, nullptr, 0);
  scope_area(scope)->owner = ctx->root != nullptr ? scope_area(ctx->root)->owner : nullptr;
  sql_current_scope = scope;
  return scope;
}

// Returns the finished query without linking or freeing it, which is left to the caller. Needs one
// earlier scope_new for each call.
ParseNode* scope_pop(ParseContext*) {
  ParseNode* finished = sql_current_scope;
  sql_current_scope = finished->scope;
  return finished;
}

void scope_set_name(ParseContext* ctx) {
  ScopeArea* area = scope_area(sql_current_scope);
  // Copied before the old name is freed, so a raise from the copy leaves the old name in place.
  char* name = text_dup(ctx->token);
  xfree(area->name);
  area->name = name;
}

// The child comes first here, while node_link_right takes the parent first. Neither releases the
// child it replaces.
void node_link_left(ParseNode* child, ParseNode* parent) {
  parent->left = child;
  if (child != nullptr) child->parent = parent;
}

void node_link_right(ParseNode* parent, ParseNode* child) {
  parent->right = child;
  if (child != nullptr) child->parent = parent;
}

// The mask names the flags to test, so a caller can set the parent link just when the kind treats
// that side as a child.
void node_parent_if(ParseNode* parent, ParseNode* child, uint32_t mask) {
  if (child != nullptr && (kKinds[parent->kind].flags & mask) != 0) child->parent = parent;
}

void statement_tree_set(ParseContext* ctx, ParseNode* node) { node_link_left(node, ctx->root); }

// Changes the node in place. Literals read from text are not negative, so the sign change cannot
// overflow. 2147483648 is already a real in integer_literal_new, so its negation is a real as
// well.
ParseNode* literal_negate(ParseNode* node) {
  if (node->kind == NODE_INTEGER) {
    node->aux = -node->aux;
  } else if (node->kind == NODE_REAL) {
    double* value = static_cast<double*>(node->right_block);
    *value = -*value;
  } else {
    sql_raise(kErrNegateNan);
  }
  return node;
}

void like_escape_set(ParseNode* like, const char* escape) {
  *static_cast<int64_t*>(node_extra(like)) = escape != nullptr ? static_cast<unsigned char>(escape[0]) : 0;
}

// Swaps the held node for the replacement and gives the old one to the caller. Passing null
// empties the holder.
ParseNode* pending_ddl_take(ParseNode* replacement) {
  ParseNode* old = g_pending_ddl;
  g_pending_ddl = replacement;
  return old;
}

// Starts at 1 for the first item, which has no cell: three items have two cells. A null list also
// gives 1.
int list_length(const ParseNode* list) {
  int n = 1;
  for (const ParseNode* p = list; p != nullptr && p->kind == NODE_LIST; p = p->left) ++n;
  return n;
}

// Here the inner side is the left child and the next one is the right child, except on VALUE_LIST,
// where the two are exchanged. A side that is no child of the kind gives null.
ParseNode* node_walk_inner(const ParseNode* node) {
  const uint32_t flags = kKinds[node->kind].flags;
  if (node->kind == NODE_VALUE_LIST) return (flags & kNodeRightChild) != 0 ? node->right : nullptr;
  return (flags & kNodeLeftChild) != 0 ? node->left : nullptr;
}

ParseNode* node_walk_next(const ParseNode* node) {
  const uint32_t flags = kKinds[node->kind].flags;
  if (node->kind == NODE_VALUE_LIST) return (flags & kNodeLeftChild) != 0 ? node->left : nullptr;
  return (flags & kNodeRightChild) != 0 ? node->right : nullptr;
}

// Runs no release callback, leaves the children alone and does not take the node off the context's
// list.
void node_free_single(ParseNode* node) {
  free_own_blocks(node);
  xfree(node);
}

// Releases the right side by recursion and moves on along left in the loop. The context's list is
// not updated, so a node still tracked there has to go through node_discard.
void node_release(ParseNode* node, int unlink) {
  // Iterative along left, so a long list or clause chain needs no deep stack.
  while (node != nullptr) {
    const NodeKindInfo& info = kKinds[node->kind];
    const uint32_t flags = info.flags;
    ParseNode* next = nullptr;
    if (flags & kNodeRightChild) {
      node_release(node->right, 0);
      node->right = nullptr;
    }
    if (flags & kNodeLeftChild) {
      // Taken out before the callback runs and the node is freed, as the link could not be read
      // afterwards.
      next = node->left;
      node->left = nullptr;
    }
    // Comes before free_own_blocks, because a callback may still need the node's blocks and nulls
    // those it has released itself.
    if (info.release != nullptr) info.release(node);
    if (unlink) sql_release_owned_entries(node);
    free_own_blocks(node);
    xfree(node);
    node = next;
  }
}

namespace {
// The address of this function serves as a mark in a node's evaluate field; its result has no
// meaning.
uint32_t discard_mark(ParseNode*) { return 0; }
NodeEvaluate const kDiscardMark = &discard_mark;
// Overwrites evaluate, so it fits just a tree that is about to be released.
void mark_tree(ParseNode* node) {
  for (; node != nullptr; node = (kKinds[node->kind].flags & kNodeLeftChild) ? node->left : nullptr) {
    node->evaluate = kDiscardMark;
    if (kKinds[node->kind].flags & kNodeRightChild) mark_tree(node->right);
  }
}
}  // namespace

void node_discard(ParseContext* ctx, ParseNode* node) {
  if (node == nullptr) return;
  if (ctx != nullptr) {
    mark_tree(node);
    // Holding the address of the link lets the head of the list be removed like any other entry.
    // One pass takes out the marked nodes, and it has to come before the release because it reads
    // them.
    ParseNode** link = &ctx->made_nodes;
    while (*link != nullptr) {
      if ((*link)->evaluate == kDiscardMark)
        *link = (*link)->next_created;
      else
        link = &(*link)->next_created;
    }
  }
  node_release(node, 0);
}

// Empties the scope but keeps its node, which the caller frees or goes on using. The scope is made
// current while its clauses are released, and the former one is put back at the end.
void scope_release(ParseNode* scope, int release_rowsets, int unlink) {
  ParseNode* saved = sql_current_scope;
  sql_current_scope = scope;
  node_release(scope->left, unlink);
  scope->left = nullptr;
  if (release_rowsets) {
    rowset_list_free(static_cast<RowSet*>(scope->right_block), 1);
    // Cleared because free_own_blocks frees the same list when the node itself goes.
    scope->right_block = nullptr;
    scope_area(scope)->rowset_tail = nullptr;
  }
  sql_current_scope = saved;
}

}  // namespace vorn
