// Parse-tree nodes: the record every accepted statement becomes, the table of
// the 92 node kinds (what each kind owns and how it is released), the
// builders the grammar actions call, the statement scopes that hold a
// query's clauses, and the release of node trees.
//
// Ownership: every node made during a parse is also on the parse context's
// made-node list (newest first). A parse that fails frees every node on that
// list singly (node_free_single), whatever the tree looked like, so nothing
// leaks after an error; a parse that succeeds clears the list and the tree
// under the root owns its nodes, released by node_release from the root when
// the statement is closed. A node made outside a parse (node_new_detached)
// belongs to the tree it is linked into.
//
// Every builder allocates through xmalloc (engine error 53 when memory runs
// out) and raises only the engine errors named at each builder.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

struct ParseContext;
struct SqlStatement;
struct VdbTable;

enum NodeKind : int32_t {
  NODE_ROOT = 0,
  NODE_TOP = 1,
  NODE_ORDER_BY = 2,
  NODE_UNION = 3,
  NODE_UNION_ALL = 4,
  NODE_QUERY = 5,
  NODE_DISTINCT = 6,
  NODE_ALL = 7,
  NODE_STAR = 8,
  NODE_SELECT_LIST = 9,
  NODE_UPDATE_SET = 10,
  NODE_SET_LIST = 11,
  NODE_HAVING = 12,
  NODE_GROUP_BY = 13,
  NODE_WHERE = 14,
  NODE_INSERT_COLUMNS = 15,
  NODE_INSERT_VALUES = 16,
  NODE_FROM = 17,
  NODE_ORDER_POSITION = 18,
  NODE_ORDER_NAME = 19,
  NODE_ORDER_EXPR = 20,
  NODE_FUNCTION = 21,
  NODE_ASSIGN = 22,
  NODE_COMPARE = 23,
  NODE_ADD = 24,
  NODE_MULTIPLY = 25,
  NODE_SIGN = 26,
  NODE_COMPARE_QUERY = 27,
  NODE_VALUE_LIST = 28,
  NODE_TABLE_STAR = 29,
  NODE_CORRELATION_STAR = 30,
  NODE_JOIN = 31,
  NODE_LIST = 32,
  NODE_CORRELATION = 33,
  NODE_ALIAS = 34,
  NODE_OUTER_JOIN = 35,
  NODE_LABEL = 36,
  NODE_CORRELATION_NAME = 37,
  NODE_TABLE_NAME = 38,
  NODE_TABLE_PREFIX = 39,
  NODE_COLUMN = 40,
  NODE_PARAMETER = 41,
  NODE_STRING = 42,
  NODE_USER = 43,
  NODE_INTEGER = 44,
  NODE_BOOLEAN = 45,
  NODE_REAL = 46,
  NODE_QUALIFIER = 47,
  NODE_DATE = 48,
  NODE_TIME = 49,
  NODE_TIMESTAMP = 50,
  NODE_COUNT_STAR = 51,
  NODE_AVG_DISTINCT = 52,
  NODE_COUNT_DISTINCT = 53,
  NODE_MAX_DISTINCT = 54,
  NODE_MIN_DISTINCT = 55,
  NODE_SUM_DISTINCT = 56,
  NODE_COUNT = 57,
  NODE_AVG = 58,
  NODE_MAX = 59,
  NODE_MIN = 60,
  NODE_SUM = 61,
  NODE_OR = 62,
  NODE_AND = 63,
  NODE_NOT = 64,
  NODE_BETWEEN = 65,
  NODE_RANGE = 66,
  NODE_EXISTS = 67,
  NODE_IN_LIST = 68,
  NODE_IN_QUERY = 69,
  NODE_LIKE = 70,
  NODE_NULL = 71,
  NODE_IS_NULL = 72,
  NODE_COMPARE_ALL = 73,
  NODE_COMPARE_ANY = 74,
  NODE_TRUE = 75,
  NODE_FALSE = 76,
  NODE_INDEX_REF = 77,
  NODE_DDL_TABLE = 78,
  NODE_CREATE_DATABASE = 79,
  NODE_DROP_DATABASE = 80,
  NODE_DROP_TABLE = 81,
  NODE_ALTER_MOVE = 82,
  NODE_ALTER_WORD_INDEX = 83,
  NODE_CREATE_TABLESPACE = 84,
  NODE_DROP_TABLESPACE = 85,
  NODE_ALTER_RENAME = 86,
  NODE_SESSION_SET = 87,
  NODE_ALTER_TABLESPACE = 88,
  NODE_DERIVED_TABLE = 89,
};
inline constexpr int32_t kNodeKindCount = 92;

// The aux field of an outer join (NODE_OUTER_JOIN): its pair's first child is
// the preserved input whatever way the join was written, so a RIGHT OUTER
// JOIN, whose preserved input was written second, is marked; "*" lists the
// tables in their written order.
inline constexpr int64_t kOuterJoinWrittenRight = 1;

// Kind-table flags.
inline constexpr uint32_t kNodeLeftBlock = 0x1;    // left is an owned block
inline constexpr uint32_t kNodeRightBlock = 0x2;   // right is an owned block (text, number)
inline constexpr uint32_t kNodeLeftChild = 0x4;    // left is a child node
inline constexpr uint32_t kNodeRightChild = 0x8;   // right is a child node
inline constexpr uint32_t kNodeResultBlock = 0x10; // result is an owned block

using NodeEvaluate = uint32_t (*)(struct ParseNode* node);

struct ParseNode {
  NodeEvaluate evaluate;
  union {
    ParseNode* left;  // first child; next clause of a chain; rest of a list
    void* left_block;
  };
  union {
    ParseNode* right;  // second child; a clause's content
    void* right_block; // a leaf's owned text or number block
  };
  void* work;
  ParseNode* next_created;
  ParseNode* scope;
  ParseNode* parent;
  void* result;
  void* binding;
  VdbTable* table;
  int32_t value;
  int32_t kind;
  union {
    int64_t aux;
    char* qualifier;
  };
  void* aux2;
};

inline constexpr int kParameterSlots = 1024;

// The extra data of a scope node (kinds 0, 5, 89).
struct ScopeArea {
  ParseNode* parameters[kParameterSlots];
  char* name;
  int32_t parameter_count;
  uint32_t flags;
  int32_t item_counter;
  int32_t numbered;
  SqlStatement* owner;
  // The last row set of the list the scope node's right field heads (null
  // when the list is empty): row sets are appended without a walk.
  struct RowSet* rowset_tail;
};

struct TopArea {
  int64_t limit;
  int64_t rows;
};

struct NodeKindInfo {
  const char* name;
  void (*release)(ParseNode* node);
  uint32_t extra_size;
  uint32_t flags;
};

// The kind table row of kind (0 to 91).
const NodeKindInfo& node_kind_info(int32_t kind);

// The engine's current root and scope nodes.
extern ParseNode* sql_current_root;
extern ParseNode* sql_current_scope;

// ---- builders --------------------------------------------------------------

// A node of kind with zeroed extra data, pushed on the context's made-node
// list; the parent of left (flag 0x4) and right (0x8) is set.
ParseNode* node_new_op(ParseContext* ctx, int32_t kind, ParseNode* left, ParseNode* right, int32_t value);
// The same, on no list.
ParseNode* node_new_detached(int32_t kind, ParseNode* left, ParseNode* right, int32_t value);
// A leaf from a token text: kinds 36-40, 42, 47-50 and 77 keep a copy of the
// text in right (an empty text as a blank); 44 its decimal value in aux; 46
// its value as a double in an owned block. Any other kind raises 39.
ParseNode* node_new(ParseContext* ctx, int32_t kind, const char* text);
// An integer literal of an expression: an integer leaf (44) when its value
// fits the 4-byte form, else a real leaf (46), which holds it exactly up to
// 2^53; beyond that it raises 312.
ParseNode* integer_literal_new(ParseContext* ctx, const char* text);
ParseNode* node_new_op_aux(ParseContext* ctx, int32_t kind, ParseNode* left, int32_t value, int64_t aux);
ParseNode* node_aux_set(ParseNode* node, int64_t value);
// The value of an integer literal's text (its decimal digits, as the lexer
// reads them). Digits beyond the 64-bit range raise 312 ("internal: bad int
// size"); the value is never held at the top of that range.
int64_t integer_literal_value(const char* text);
// A scalar function node (kind 21) with its arguments in the places its
// function token asks for.
ParseNode* function_node_new(ParseContext* ctx, ParseNode* left, ParseNode* right, int32_t token);
// A list cell (kind 32) numbered from the current scope's item counter.
ParseNode* list_cell_new(ParseContext* ctx, ParseNode* rest, ParseNode* item);
// A dynamic parameter: number -1 for '?'. Raises 109 for a slot outside
// 0..1023 or an occupied slot.
ParseNode* param_node_new(ParseContext* ctx, int32_t number, int32_t type);
int32_t param_slot_find(ScopeArea* area);
ParseNode* column_node_new(ParseContext* ctx, const char* text, int32_t subscript);
ParseNode* date_literal_from(ParseContext* ctx, ParseNode* literal);
ParseNode* timestamp_literal_from(ParseContext* ctx, ParseNode* literal);
// Adds a clause to the current scope's chain, ordered by kind.
ParseNode* clause_add(ParseContext* ctx, int32_t kind, ParseNode* content);
// TOP with the current token's decimal value.
ParseNode* clause_add_top(ParseContext* ctx);
// ORDER BY with its items resolved against the select list (raises 231-242).
ParseNode* clause_add_order_by(ParseContext* ctx, ParseNode* items);
ParseNode* order_item_new(ParseContext* ctx, ParseNode* expression, int32_t direction);
void order_item_to_position(ParseContext* ctx, ParseNode* item, int32_t position, int release);
void order_hidden_append(ParseContext* ctx, ParseNode* item, ParseNode* select_list, int32_t position);
// Index references of DROP INDEX, DROP WORD INDEX and INDEX ... DELETE; raise
// 493 (bad format) and 494 (number out of range).
ParseNode* index_ref_new(ParseContext* ctx, const char* name, char letter, int highest);
ParseNode* index_ref_new_index(ParseContext* ctx, const char* name);
ParseNode* index_ref_new_word(ParseContext* ctx, const char* name);
// The same parse returning 0, 493 or 494; copies the table part to table
// (size bytes) when given.
int index_name_parse(const char* name, char* table, size_t size, int32_t* number, char letter, int highest);
ParseNode* scope_new(ParseContext* ctx);
ParseNode* scope_pop(ParseContext* ctx);
void scope_set_name(ParseContext* ctx);
void node_link_left(ParseNode* child, ParseNode* parent);
void node_link_right(ParseNode* parent, ParseNode* child);
void node_parent_if(ParseNode* parent, ParseNode* child, uint32_t mask);
void statement_tree_set(ParseContext* ctx, ParseNode* node);
// Negates an integer or real literal; raises 331 for any other kind.
ParseNode* literal_negate(ParseNode* node);
void like_escape_set(ParseNode* like, const char* escape);
ParseNode* pending_ddl_take(ParseNode* replacement);
char* text_dup(const char* text);
int list_length(const ParseNode* list);
void* node_extra(const ParseNode* node);
ScopeArea* scope_area(const ParseNode* scope);

// Scope flag (beside the binder's 0x1 to 0x20): a column reference of this
// sub-query, or of one nested in it, reads a row of an enclosing query, so
// the sub-query's rows are made again for each row of that query.
inline constexpr uint32_t kScopeOuterReferences = 0x40;
// 1 when scope is a scope node carrying kScopeOuterReferences.
int scope_has_outer_references(const ParseNode* scope);

// How many scopes outward the table a column reference reads lies: 0 for a
// table of the reference's own query, 1 for the query enclosing it, and so
// on. Kept in the first word of the column node's extra data.
int32_t column_outer_levels(const ParseNode* column);
void column_outer_levels_set(ParseNode* column, int32_t levels);
const char* node_text(const ParseNode* node);

// ---- walks -----------------------------------------------------------------

// The child a walk over a tree recurses into, and the child it goes on with
// in its loop, among those the node's kind has (null for none): a value
// list's cell recurses into its item (right) and goes on with the rest of
// the list (left), so that a list as long as written (an IN list, INSERT
// VALUES) needs no deep stack; any other node recurses into its left child
// and goes on with its right.
ParseNode* node_walk_inner(const ParseNode* node);
ParseNode* node_walk_next(const ParseNode* node);

// ---- release ---------------------------------------------------------------

// Releases a tree (null is ignored): owned blocks, children, the kind's
// release callback, then the node.
void node_release(ParseNode* node, int unlink);
// Frees one node and the blocks its flags 0x1, 0x2 and 0x10 name, without
// children or callbacks other than freeing its own extra texts.
void node_free_single(ParseNode* node);
// Releases a tree made during the parse that the statement no longer needs,
// taking its nodes off the context's made-node list first.
void node_discard(ParseContext* ctx, ParseNode* node);
void scope_release(ParseNode* scope, int release_rowsets, int unlink);

}  // namespace vorn
