// The output format of a query (see output.h).
#include "sql/exec/output.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "runtime/base/sqlsvc.h"
#include "runtime/base/text.h"
#include "sql/exec/exec.h"
#include "sql/exec/join.h"
#include "sql/exec/values.h"
#include "sql/func/scalar.h"
#include "sql/lex/keywords.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/catalog/vdb_database.h"

namespace vorn {

namespace {

// The operands met in the current select item (reset at every top-level
// item): the first makes the item's column, later ones only retype it.
int32_t g_operands = 0;

// The largest offset a column may start at: offsets are 16-bit.
constexpr int32_t kOutputRowMax = 0xFFFF;

// Does not return, so callers go straight on without a return of their own: the default branch of
// output_from_columns depends on that to keep its loop from repeating on the same node.
[[noreturn]] void raise_node(int number, const ParseNode* node) {
  char text[64];
  std::snprintf(text, sizeof text, "node type %d %s", node->kind, "");
  sql_throw(number, text);
}

// A type code at or past kSqlTypeCodes would index beyond type_rank; it ranks 0 instead, so that
// such an operand gives way to a column of a higher rank.
uint8_t rank_of(uint8_t type) { return type < kSqlTypeCodes ? type_rank[type] : 0; }

// Grows the row length by length; a row beyond the 16-bit offsets is refused
// as too many columns would be.
void row_grow(OutputFormat* b, int32_t length) {
  // Exactly 65535 bytes still fit: with a row length of 65530, 5 more are accepted and 6 raise. A
  // negative length is refused here too, so callers pass growth, not a correction downwards.
  if (length < 0 || b->row_length + length > kOutputRowMax) sql_throw(kOutputErrTooManyColumns, "row too long");
  b->row_length += length;
}

// The database of the statement being prepared, or null.
const VdbDatabase* node_database(const ParseNode*) {
  // The statement comes from the current one or, failing that, from the owner recorded in the
  // current root's scope area. Callers must take a null result: name lengths then count as 0 and
  // labels are cut to kOutputLabelLength.
  const SqlStatement* s = sql_current_statement();
  if (s == nullptr && sql_current_root != nullptr) s = scope_area(sql_current_root)->owner;
  return s != nullptr ? s->database : nullptr;
}

int32_t text_length(const char* text) { return text != nullptr ? static_cast<int32_t>(std::strlen(text)) : 0; }

// How the column of a scalar function is made.
enum class FnColumn : uint8_t {
  // Several functions share one entry. The kinds up to kChar4 give a column whose type does not
  // depend on the arguments; from kHex on, function_fill fills the argument first and then adjusts
  // the column it left. A new kind needs its case in function_fill.
  kReal, kInt, kBit, kBlobdata, kChar1, kDate, kTime, kTimestamp, kDatabase, kUser, kChar16, kChar255, kChar4,
  kHex, kSameString, kConcat, kIfNull, kReplace,
};

struct FnRow {
  std::string_view name;
  FnColumn column;
};

// Looked up by name, so the order of rows carries no meaning. A function added to
// kScalarFunctionKeywords needs a row here, or the static_assert below stops the build.
constexpr FnRow kFnColumns[] = {
    {"ABS", FnColumn::kReal},         {"ACOS", FnColumn::kReal},          {"ASIN", FnColumn::kReal},
    {"ATAN", FnColumn::kReal},        {"ATAN2", FnColumn::kReal},         {"CEILING", FnColumn::kReal},
    {"COS", FnColumn::kReal},         {"COT", FnColumn::kReal},           {"DEGREES", FnColumn::kReal},
    {"EXP", FnColumn::kReal},         {"FLOOR", FnColumn::kReal},         {"LOG", FnColumn::kReal},
    {"LOG10", FnColumn::kReal},       {"PI", FnColumn::kReal},            {"POWER", FnColumn::kReal},
    {"RADIANS", FnColumn::kReal},     {"RAND", FnColumn::kReal},          {"ROUND", FnColumn::kReal},
    {"SIGN", FnColumn::kReal},        {"SIN", FnColumn::kReal},           {"SQRT", FnColumn::kReal},
    {"TAN", FnColumn::kReal},         {"TRUNCATE", FnColumn::kReal},      {"ASCII", FnColumn::kInt},
    {"DAYOFMONTH", FnColumn::kInt},   {"DAYOFWEEK", FnColumn::kInt},      {"DAYOFYEAR", FnColumn::kInt},
    {"DIFFERENCE", FnColumn::kInt},   {"HOUR", FnColumn::kInt},           {"LENGTH", FnColumn::kInt},
    {"LOCATE", FnColumn::kInt},       {"MINUTE", FnColumn::kInt},         {"MOD", FnColumn::kInt},
    {"MONTH", FnColumn::kInt},        {"QUARTER", FnColumn::kInt},        {"SECOND", FnColumn::kInt},
    {"TIMESTAMPDIFF", FnColumn::kInt}, {"WEEK", FnColumn::kInt},          {"YEAR", FnColumn::kInt},
    {"BIT", FnColumn::kBit},          {"BLOBDATA", FnColumn::kBlobdata},  {"CHAR", FnColumn::kChar1},
    {"CURDATE", FnColumn::kDate},     {"CURTIME", FnColumn::kTime},       {"NOW", FnColumn::kTimestamp},
    {"TIMESTAMPADD", FnColumn::kTimestamp}, {"DATABASE", FnColumn::kDatabase}, {"USER", FnColumn::kUser},
    {"DAYNAME", FnColumn::kChar16},   {"MONTHNAME", FnColumn::kChar16},   {"REPEAT", FnColumn::kChar255},
    {"SPACE", FnColumn::kChar255},    {"SOUNDEX", FnColumn::kChar4},      {"HEX", FnColumn::kHex},
    {"LCASE", FnColumn::kSameString}, {"LOWER", FnColumn::kSameString},   {"UCASE", FnColumn::kSameString},
    {"UPPER", FnColumn::kSameString}, {"LEFT", FnColumn::kSameString},    {"RIGHT", FnColumn::kSameString},
    {"LTRIM", FnColumn::kSameString}, {"RTRIM", FnColumn::kSameString},   {"TRIM", FnColumn::kSameString},
    {"SUBSTR", FnColumn::kSameString}, {"SUBSTRING", FnColumn::kSameString}, {"CONCAT", FnColumn::kConcat},
    {"INSERT", FnColumn::kConcat},    {"IFNULL", FnColumn::kIfNull},      {"REPLACE", FnColumn::kReplace},
};

// The loop finds a keyword without a row; the size comparison at the end finds the opposite, a row
// left over for a removed keyword or entered twice.
constexpr bool fn_table_covers_scalar_functions() {
  for (std::string_view name : kScalarFunctionKeywords) {
    bool found = false;
    for (const FnRow& row : kFnColumns) found = found || row.name == name;
    if (!found) return false;
  }
  return std::size(kFnColumns) == std::size(kScalarFunctionKeywords);
}
static_assert(fn_table_covers_scalar_functions(), "every scalar function has its output column");

// The tree holds a function as its keyword token, so the names are turned into tokens one by one
// until one matches. On failure out stays as it was, and function_fill raises before it reads the
// kind.
bool fn_column_of(int32_t token, FnColumn* out) {
  for (const FnRow& row : kFnColumns) {
    if (keyword_token_of(row.name) == token) {
      *out = row.column;
      return true;
    }
  }
  return false;
}

// Fills a and b at depth d from the same row length and keeps the longer.
void fill_side_by_side(ParseNode* a, ParseNode* b_node, int32_t d, OutputFormat* b) {
  // Both operands end up in one column, so their widths must not add up. Starting at 10, a first
  // operand of 8 bytes reaches 18 and a second of 4 reaches 14; the row length goes on from 18.
  const int32_t start = b->row_length;
  output_expr_fill(a, d, b);
  const int32_t after_first = b->row_length;
  b->row_length = start;
  output_expr_fill(b_node, d, b);
  b->row_length = std::max(after_first, b->row_length);
}

// The length of the last column, 0 when there is none.
int32_t last_length(OutputFormat* b) {
  const RowSetColumn* last = output_last_slot(b);
  return last != nullptr ? last->desc.length : 0;
}

// Requires that g_operands fits the depth: output_expr_fill has set it to 0 at depth 0. Arguments
// that must share one column are filled at d + 1, so that the second does not reset the count and
// open a column of its own.
void function_fill(ParseNode* e, int32_t d, OutputFormat* b) {
  FnColumn kind{};
  if (!fn_column_of(e->value, &kind)) sql_raise(kOutputErrScalarFn);
  const VdbDatabase* db = node_database(e);
  switch (kind) {
    case FnColumn::kReal:
      output_add_real(b);
      return;
    case FnColumn::kInt:
      output_add_int(b);
      return;
    case FnColumn::kBit:
      output_add_bit(b);
      return;
    case FnColumn::kBlobdata:
      // The width comes from the node's aux, a wider integer, and is brought into the 16-bit range
      // before the cast. A result of 0 takes the default CHAR length in output_add_typed.
      output_add_char(b, static_cast<int32_t>(std::clamp<int64_t>(e->aux, 0, kOutputRowMax)));
      return;
    case FnColumn::kChar1:
      output_add_char(b, 1);
      return;
    case FnColumn::kDate:
      output_add_date(b);
      return;
    case FnColumn::kTime:
      output_add_time(b);
      return;
    case FnColumn::kTimestamp:
      output_add_timestamp(b);
      return;
    case FnColumn::kDatabase:
      output_add_char(b, db != nullptr ? text_length(db->spec) : 0);
      return;
    case FnColumn::kUser:
      output_add_char(b, db != nullptr ? text_length(db->user_name) : 0);
      return;
    case FnColumn::kChar16:
      output_add_char(b, 16);
      return;
    case FnColumn::kChar255:
      output_add_char(b, 255);
      return;
    case FnColumn::kChar4:
      output_add_char(b, 4);
      return;
    case FnColumn::kHex: {
      // The hexadecimal text of the argument: two characters a byte. The
      // column is that text whatever the argument's type ranks.
      output_expr_fill(e->right, d, b);
      RowSetColumn* column = output_last_slot(b);
      if (column == nullptr) sql_raise(kOutputErrFormat);
      // An argument of 10 bytes gives a CHAR of 20. The type is set directly rather than through
      // output_add_char, which would count a further operand and could lose to the argument's
      // rank.
      output_set_type(b, column, kColumnChar, 2 * column->desc.length);
      output_name_expr(column, b);
      return;
    }
    case FnColumn::kSameString: {
      output_expr_fill(e->right, d, b);
      RowSetColumn* column = output_last_slot(b);
      if (column == nullptr) sql_raise(kOutputErrFormat);
      output_name_expr(column, b);
      return;
    }
    case FnColumn::kConcat: {
      ParseNode* first = e->left;
      if (e->value == keyword_token_of("INSERT")) {
        // The third expression of the argument group (a, (b, c)).
        first = e->left != nullptr && e->left->right != nullptr ? e->left->right->right : nullptr;
      }
      output_expr_fill(first, d + 1, b);
      // Must be read before the second argument is filled, for that one retypes the same column
      // and overwrites its length. With two CHAR arguments of 10 and 5, added is 10, the column
      // then holds 5, and the final length is 15.
      const int32_t added = last_length(b);
      output_expr_fill(e->right, d + 1, b);
      RowSetColumn* column = output_last_slot(b);
      if (column == nullptr) sql_raise(kOutputErrFormat);
      output_name_expr(column, b);
      output_set_type(b, column, column->desc.type, column->desc.length + added);
      return;
    }
    case FnColumn::kIfNull: {
      fill_side_by_side(e->left, e->right, d + 1, b);
      RowSetColumn* column = output_last_slot(b);
      if (column == nullptr) sql_raise(kOutputErrFormat);
      const OutputType result = output_ifnull_type(column->desc.type, column->desc.length);
      // When the type is unchanged the column keeps the length the operands gave it; the length
      // output_ifnull_type returned is used just with a new type.
      if (result.type != column->desc.type) output_set_type(b, column, result.type, result.length);
      // Read by IFNULL's evaluation: the result's type and length, each + 1.
      e->binding = reinterpret_cast<void*>(static_cast<intptr_t>(column->desc.type) + 1);
      // binding and work hold plain numbers here, not pointers, and must not be followed. The
      // added 1 keeps a type or length of 0 apart from an unset field. The release walk in
      // node_state.cpp leaves both alone for a function node, so they last across runs.
      e->work = reinterpret_cast<void*>(static_cast<intptr_t>(column->desc.length) + 1);
      output_name_expr(column, b);
      return;
    }
    case FnColumn::kReplace: {
      // The pattern and the replacement are measured apart from the format.
      ParseNode* group = e->left;
      RowSetColumn scratch[2]{};
      int32_t lengths[2] = {0, 0};
      for (int i = 0; i < 2; ++i) {
        ParseNode* part = group != nullptr ? (i == 0 ? group->left : group->right) : nullptr;
        if (part == nullptr) continue;
        RowSetColumn entries[2]{};
        // The format has no owner, so output_next_slot leaves the real row set's column count
        // alone while the argument is measured. It has room for two entries; an argument that
        // makes more raises kOutputErrTooManyColumns.
        OutputFormat measure{entries, 0, 2, 0, 0, 1, nullptr};
        // Measuring at depth 0 resets the operand count. Without putting it back, a REPLACE inside
        // a larger expression would lose track of the operands before it, and its string could
        // open a second column for the item.
        const int32_t saved = g_operands;
        output_expr_fill(part, 0, &measure);
        g_operands = saved;
        if (measure.count > 0) {
          lengths[i] = measure.columns[measure.count - 1].desc.length;
          scratch[i].desc.length = static_cast<int16_t>(lengths[i]);
        }
        for (int32_t k = 0; k < measure.count; ++k) {
          // The entries live on the stack but their names and titles do not; they are released
          // here because no row set owns them.
          column_set_name(&entries[k].desc, nullptr);
          column_set_title(&entries[k].desc, nullptr);
        }
      }
      output_expr_fill(e->right, d, b);
      RowSetColumn* column = output_last_slot(b);
      if (column == nullptr) sql_raise(kOutputErrFormat);
      const int32_t length = replace_result_length(column, &scratch[0], &scratch[1]);
      output_set_type(b, column, column->desc.type, length);
      output_name_expr(column, b);
      return;
    }
  }
}

// The row set of a table reference or correlation; raises 100 for another
// node or one the binder left without a row set.
RowSet* table_rowset(ParseNode* node) {
  if (node == nullptr) sql_raise(kOutputErrNullNode);
  if (node->kind != NODE_TABLE_NAME && node->kind != NODE_CORRELATION && node->kind != NODE_CORRELATION_NAME)
    raise_node(kOutputErrFillUnexpected, node);
  // The row set is taken from result; a derived table joined to other items is read from binding
  // instead, in derived_columns.
  auto* rs = static_cast<RowSet*>(node->result);
  if (rs == nullptr) raise_node(kOutputErrFillUnexpected, node);
  return rs;
}

// Frees the texts of the entries from `from` on and clears them.
void entries_clear(RowSetColumn* columns, int32_t from, int32_t count) {
  // The texts go first, since the memset would wipe the only pointers to them. A negative from is
  // taken as 0, and a from at or past count does nothing.
  for (int32_t i = std::max(from, 0); i < count; ++i) {
    column_set_name(&columns[i].desc, nullptr);
    column_set_title(&columns[i].desc, nullptr);
    std::memset(static_cast<void*>(&columns[i]), 0, sizeof(RowSetColumn));
  }
}

// Adds the first taken columns of rs, each a copy of its descriptor.
void rowset_columns_add(const RowSet* rs, int32_t taken, OutputFormat* b) {
  for (int32_t i = 0; i < taken; ++i) {
    RowSetColumn* column = output_next_slot(b);
    column_copy(&column->desc, &rs->columns[i].desc);
    // A provisional offset: output_format_build numbers the columns again from 0. Adding lengths 4
    // and 10 at a row length of 6 gives positions 6 and 10 and leaves the row length at 20.
    // g_operands is not touched, as these columns are no operands.
    column->desc.position = static_cast<uint16_t>(b->row_length);
    row_grow(b, rs->columns[i].desc.length);
  }
}

// A derived table joined to other FROM items: the columns of its own output
// format (built when its evaluation was bound), every one of them.
void derived_columns(ParseNode* derived, OutputFormat* b) {
  // The same row set that output_format_build fills when it finds a derived table's binding
  // already set, so its columns must have been built before the enclosing format asks for them.
  const auto* rs = static_cast<const RowSet*>(derived->binding);
  if (rs == nullptr) raise_node(kOutputErrFillUnexpected, derived);
  rowset_columns_add(rs, rowset_column_count(rs), b);
}

}  // namespace

// ---- Column makers ---------------------------------------------------------------------

RowSetColumn* output_next_slot(OutputFormat* b) {
  if (b->count >= b->capacity) sql_raise(kOutputErrTooManyColumns);
  RowSetColumn* column = &b->columns[b->count++];
  std::memset(static_cast<void*>(column), 0, sizeof(RowSetColumn));
  // column_slots is one more than the number of columns, so three entries give 4. Updating it at
  // every slot lets the release of the row set find the names made so far if a later column
  // raises.
  if (b->owner != nullptr) b->owner->column_slots = b->count + 1;
  return column;
}

RowSetColumn* output_last_slot(OutputFormat* b) { return b->count > 0 ? &b->columns[b->count - 1] : nullptr; }

void output_name_expr(RowSetColumn* column, OutputFormat* b) {
  char name[256];
  // The counter belongs to the format and moves on at every naming, not at every column. For 1 + 2
  // the first literal names the column EXPR_1 and the second renames it EXPR_2, so the next
  // unnamed item becomes EXPR_3.
  ++b->name_counter;
  std::snprintf(name, sizeof name, "EXPR_%d", b->name_counter);
  column_set_name(&column->desc, name);
}

void output_set_type(OutputFormat* b, RowSetColumn* column, uint8_t type, int32_t length) {
  if (length < 0 || length > kOutputRowMax) sql_throw(kOutputErrTooManyColumns, "row too long");
  // Works on the difference to the old length, so it has to run before the length is replaced: a
  // column going from 10 to 20 bytes adds 10 to the row.
  row_grow(b, length - column->desc.length);
  column->desc.type = type;
  column->desc.length = static_cast<int16_t>(length);
}

// Makes a new column whatever g_operands says and does not count as an operand, unlike
// output_add_typed. Use it for a column that stands apart from the current expression.
void output_add_desc(OutputFormat* b, OutputType t) {
  RowSetColumn* column = output_next_slot(b);
  column->desc.type = t.type;
  column->desc.length = t.length;
  column->desc.position = static_cast<uint16_t>(b->row_length);
  output_name_expr(column, b);
  row_grow(b, t.length);
}

void output_add_typed(OutputFormat* b, int32_t length, OutputType t) {
  // A length of 0 asks for the type's own length. The fixed-size makers below pass 0 for that
  // reason, and a text of no characters gets the default CHAR length the same way.
  if (length == 0) length = t.length;
  if (length < 0 || length > kOutputRowMax) sql_throw(kOutputErrTooManyColumns, "row too long");
  ++g_operands;
  RowSetColumn* column = nullptr;
  // The first operand of an item opens its column. Later ones must find that column as the last
  // one, which is why the operands of one item have to be filled without another item between
  // them.
  if (g_operands == 1) {
    column = output_next_slot(b);
    output_name_expr(column, b);
  } else {
    column = output_last_slot(b);
    if (column == nullptr) sql_raise(kOutputErrFormat);
    // An expression's column is never named after one of its operands.
    if (g_operands == 2) output_name_expr(column, b);
    // The higher rank decides the type of the whole expression. On a tie the later operand wins
    // and brings its own length, so callers such as CONCAT that need both lengths must note the
    // first one in time.
    if (rank_of(t.type) < rank_of(column->desc.type)) return;
  }
  column->desc.type = t.type;
  column->desc.length = static_cast<int16_t>(length);
  // Retyping moves the column to the current end and adds its full length again, so the running
  // row length can exceed the sum of the columns. The CONCAT of 10 and 5 bytes ends at 25 here,
  // for a column of 15; output_format_build computes the real offsets.
  column->desc.position = static_cast<uint16_t>(b->row_length);
  row_grow(b, length);
}

void output_add_bit(OutputFormat* b) { output_add_typed(b, 0, kOutputBit); }
void output_add_char(OutputFormat* b, int32_t length) { output_add_typed(b, length, kOutputChar); }
void output_add_date(OutputFormat* b) { output_add_typed(b, 0, kOutputDate); }
void output_add_int(OutputFormat* b) { output_add_typed(b, 0, kOutputInt); }
void output_add_real(OutputFormat* b) { output_add_typed(b, 0, kOutputReal); }
void output_add_time(OutputFormat* b) { output_add_typed(b, 0, kOutputTime); }
void output_add_timestamp(OutputFormat* b) { output_add_typed(b, 0, kOutputTimestamp); }

void output_column_ref(ParseNode* node, OutputFormat* b) {
  if (node == nullptr) sql_raise(kOutputErrNullNode);
  if (node->kind != NODE_COLUMN) raise_node(kOutputErrFillNotColumn, node);
  const char* name = node_text(node);
  const auto* rs = static_cast<const RowSet*>(node->binding);
  const RowSetColumn* found = nullptr;
  // Names compare without regard to case and the first match wins. A missing binding or a node
  // without a name skips the loop and ends in the column-not-found error.
  for (int32_t i = 0; rs != nullptr && name != nullptr && i < rowset_column_count(rs); ++i) {
    const char* candidate = column_name(&rs->columns[i].desc);
    if (candidate != nullptr && text_casecmp(candidate, name) == 0) {
      found = &rs->columns[i];
      break;
    }
  }
  if (found == nullptr) sql_throw(kOutputErrColumnNotFound, name);
  ++g_operands;
  RowSetColumn* column = nullptr;
  if (g_operands == 1) {
    column = output_next_slot(b);
  } else {
    column = output_last_slot(b);
    if (column == nullptr) sql_raise(kOutputErrFormat);
    if (g_operands == 2) output_name_expr(column, b);
    // The same rank rule as in output_add_typed, for a column as operand. Returning here leaves
    // the descriptor, the name and the row length untouched.
    if (rank_of(found->desc.type) < rank_of(column->desc.type)) return;
  }
  char kept[256] = "";
  const char* expr_name = column_name(&column->desc);
  const bool keep_name = g_operands > 1 && expr_name != nullptr;
  // column_copy brings the source column's name with it, so the expression's name is saved in a
  // local buffer and put back afterwards. A column standing alone has no such name and keeps the
  // source's.
  if (keep_name) std::snprintf(kept, sizeof kept, "%s", expr_name);
  column_copy(&column->desc, &found->desc);
  column->desc.flags = found->desc.flags;
  if (keep_name) column_set_name(&column->desc, kept);
  // A LONG CHAR source is delivered as plain CHAR; the change is made on the copy, so the table's
  // own descriptor keeps its type.
  if (column->desc.type == kColumnLongChar) column->desc.type = kColumnChar;
  column->desc.position = static_cast<uint16_t>(b->row_length);
  row_grow(b, found->desc.length);
}

void output_table_columns(ParseNode* table, OutputFormat* b) {
  const RowSet* rs = table_rowset(table);
  const int32_t count = rowset_column_count(rs);
  // A derived table's columns are its select list's: its last one is no
  // row identifier, and "name.*" delivers it with the others.
  const bool derived = rs->owner != nullptr && rs->owner->kind == NODE_DERIVED_TABLE;
  // Under a star the last entry of a base table, its row identifier, is left out: a row set of 4
  // entries gives 3 columns. The count > 0 test keeps an empty row set from yielding -1.
  rowset_columns_add(rs, b->star == 0 && count > 0 && !derived ? count - 1 : count, b);
}

void output_from_columns(ParseNode* content, OutputFormat* b) {
  // Each step moves to a child, so the walk ends with the tree.
  while (content != nullptr) {
    switch (content->kind) {
      case NODE_WHERE:
      case NODE_ORDER_BY:
      case NODE_DISTINCT:
      case NODE_GROUP_BY:
        content = content->left;
        continue;
      case NODE_JOIN:
      case NODE_OUTER_JOIN: {
        // The tables in the order the FROM clause names them, as the "*"
        // clause delivers them, whatever the join's row layout.
        JoinInputs inputs{};
        // Resolves the written order of the inputs. The first input is handled by recursion and
        // the second by continuing the loop, so the first one's columns are complete before the
        // second one's begin.
        if (!join_inputs_written(content, &inputs)) raise_node(kOutputErrBadNode, content);
        output_from_columns(inputs.input[0], b);
        content = inputs.input[1];
        continue;
      }
      case NODE_CORRELATION:
        // A correlation name over a derived table passes on to the derived table, whose columns
        // come from its binding rather than from the correlation's row set.
        if (content->left != nullptr && content->left->kind == NODE_DERIVED_TABLE) {
          content = content->left;
          continue;
        }
        output_table_columns(content, b);
        return;
      case NODE_TABLE_NAME:
        output_table_columns(content, b);
        return;
      case NODE_DERIVED_TABLE:
        derived_columns(content, b);
        return;
      default:
        raise_node(kOutputErrBadNode, content);
    }
  }
  // Reached when content was null from the start or a clause had no child to move to.
  sql_raise(kOutputErrNullNode);
}

void output_normalise_last(OutputFormat* b) {
  RowSetColumn* column = output_last_slot(b);
  if (column == nullptr) return;
  // A single operand may still carry its source column's name, so SUM over a column is renamed
  // EXPR_n here. With two or more operands the second one has done so already, and renaming again
  // would just use up a number.
  if (g_operands < 2) output_name_expr(column, b);
  // Gives a computed value the type and width its evaluation works in, whatever the source column
  // stored. Types not listed, such as CHAR, stay as they are, so MAX over a text column keeps its
  // length.
  switch (column->desc.type) {
    case kColumnNumber:
    case kColumnDecimal:
      output_set_type(b, column, kOutputReal.type, kOutputReal.length);
      break;
    case kColumnInteger:
      output_set_type(b, column, kOutputInt.type, kOutputInt.length);
      break;
    case kColumnDate:
    case kColumnBcdDate:
    case kColumnBcdDate3:
      output_set_type(b, column, kOutputDate.type, kOutputDate.length);
      break;
    case kColumnTime:
      output_set_type(b, column, kColumnTime, 4);
      break;
    case kColumnTimestamp:
      output_set_type(b, column, kColumnTimestamp, 6);
      break;
    default:
      break;
  }
}

int32_t output_expr_fill(ParseNode* e, int32_t d, OutputFormat* b) {
  if (e == nullptr) sql_raise(kOutputErrNullNode);
  // Depth 0 marks the start of a select item. A list, a label and a function hand their depth on,
  // so the items of a list reset the count one by one; operators and set functions go one deeper,
  // so their operands share a column.
  if (d == 0) g_operands = 0;
  switch (e->kind) {
    case NODE_ALL:
    case NODE_AVG_DISTINCT:
    case NODE_MAX_DISTINCT:
    case NODE_MIN_DISTINCT:
    case NODE_SUM_DISTINCT:
    case NODE_AVG:
    case NODE_MAX:
    case NODE_MIN:
    case NODE_SUM:
      output_expr_fill(e->right, d + 1, b);
      output_normalise_last(b);
      break;
    case NODE_COUNT_STAR:
    case NODE_COUNT_DISTINCT:
    case NODE_COUNT:
      // A count is an INTEGER operand like any other: alone it makes its
      // item's column, inside an expression it only types it (a column of
      // its own there would shift every later item by one).
      output_add_int(b);
      break;
    case NODE_FUNCTION:
      function_fill(e, d, b);
      break;
    case NODE_ADD:
    case NODE_MULTIPLY:
      fill_side_by_side(e->left, e->right, d + 1, b);
      output_normalise_last(b);
      break;
    case NODE_SIGN:
      // A sign does not normalise or rename: a signed single column keeps the type and the name of
      // that column.
      output_expr_fill(e->right, d + 1, b);
      break;
    case NODE_TABLE_STAR:
    case NODE_CORRELATION_STAR:
      // The mark stays 0 for the rest of this format. It matters just to output_table_columns,
      // which then drops the row identifier.
      b->star = 0;
      output_table_columns(e->left != nullptr ? e->left : e->right, b);
      break;
    case NODE_LIST:
      output_expr_fill(e->left, d, b);
      output_expr_fill(e->right, d, b);
      break;
    case NODE_ALIAS: {
      // The fill has to come first, because it names the column itself; the label then replaces
      // that name on the last column made.
      output_expr_fill(e->right, d, b);
      RowSetColumn* column = output_last_slot(b);
      const char* label = e->left != nullptr ? node_text(e->left) : nullptr;
      if (column != nullptr && label != nullptr) {
        const VdbDatabase* db = node_database(e);
        char text[256];
        // With long labels switched on, 255 characters fit beside the terminator; otherwise the
        // label is cut at kOutputLabelLength.
        const int32_t keep = db != nullptr && db->long_labels != 0 ? static_cast<int32_t>(sizeof text) - 1
                                                                     : kOutputLabelLength;
        std::snprintf(text, sizeof text, "%.*s", keep, label);
        column_set_name(&column->desc, text);
      }
      break;
    }
    case NODE_COLUMN:
      output_column_ref(e, b);
      break;
    case NODE_STRING:
      output_add_char(b, text_length(node_text(e)));
      break;
    case NODE_USER: {
      const VdbDatabase* db = node_database(e);
      output_add_char(b, db != nullptr ? text_length(db->user_name) : 0);
      break;
    }
    case NODE_INTEGER:
      output_add_int(b);
      break;
    case NODE_BOOLEAN:
      output_add_bit(b);
      break;
    case NODE_REAL:
      output_add_real(b);
      break;
    case NODE_DATE:
      output_add_date(b);
      break;
    case NODE_TIME:
      output_add_time(b);
      break;
    case NODE_TIMESTAMP:
      output_add_timestamp(b);
      break;
    default:
      raise_node(kOutputErrUnsupported, e);
  }
  return b->row_length;
}

void output_fill(ParseNode* q, OutputFormat* b) {
  for (;;) {
    b->star = 1;
    ParseNode* union_all = nullptr;
    ParseNode* clause = q->left;
    // Goes down the left links to the clause that supplies the columns, a select list or, for a
    // star query, FROM. The marks for UNION ALL and the star are picked up on the way, since both
    // nodes lie above that clause.
    for (;; clause = clause->left) {
      if (clause == nullptr) sql_raise(kOutputErrSelectNotFound);
      if (clause->kind == NODE_UNION_ALL) union_all = clause;
      if (clause->kind == NODE_STAR) b->star = 0;
      if (clause->kind == NODE_SELECT_LIST || clause->kind == NODE_FROM) break;
    }
    if (clause->kind == NODE_FROM) {
      ParseNode* content = clause->right;
      if (content != nullptr && content->kind == NODE_CORRELATION && content->left != nullptr &&
          content->left->kind == NODE_DERIVED_TABLE)
        content = content->left;  // a derived table under its correlation name
      // When a derived table is the sole FROM item, its query defines the columns, so the search
      // starts over inside it with the star mark set back to 1.
      if (content != nullptr && content->kind == NODE_DERIVED_TABLE) {
        q = content;
        continue;
      }
      output_from_columns(content, b);
      return;
    }
    output_expr_fill(clause->right, 0, b);
    if (union_all == nullptr) return;
    // The second query's columns must pair with the first's.
    ParseNode* second = union_all->right;
    if (second == nullptr) sql_raise(kOutputErrColumnCount);
    output_format_build(second);
    const auto* other = static_cast<const RowSet*>(second->result);
    // Both sides count one more than their columns, so equal numbers of columns are required here
    // before the loop reads the other entries by index.
    if (other == nullptr || other->column_slots != b->count + 1) sql_raise(kOutputErrColumnCount);
    for (int32_t i = 0; i < b->count; ++i) {
      RowSetColumn& mine = b->columns[i];
      const RowSetColumn& theirs = other->columns[i];
      const int a = mine.desc.type;
      const int c = theirs.desc.type;
      // The second query has been through output_format_build, which turned internal INTEGER and
      // DATE types into column types, while this format is converted after output_fill returns. A
      // plain comparison would therefore reject two equal integer items.
      const bool paired = a == c || checkTypes(a, c) != 0 || (a == kSqlTypeInternalDate && c == kColumnDate) ||
                          (a == kColumnDate && c == kSqlTypeInternalDate) ||
                          (a == kSqlTypeInternalInt && c == kColumnInteger) ||
                          (a == kColumnInteger && c == kSqlTypeInternalInt);
      if (!paired) sql_raise(kOutputErrFormat);
      // Rows of both queries pass through one format, so the wider length counts: CHAR 10 against
      // CHAR 25 gives 25. The running row length is not adjusted; output_format_build adds up the
      // lengths again and checks the limit.
      if (theirs.desc.length > mine.desc.length) mine.desc.length = theirs.desc.length;
    }
    return;
  }
}

// Requires a node without a result: a second build on the same node raises. Returns the row
// buffer, which belongs to the row set left in q->result.
uint8_t* output_format_build(ParseNode* q) {
  if (q->result != nullptr) sql_raise(kOutputErrNotInit);
  int32_t hidden = 0;
  // Looks for an ORDER BY of this query, whose value counts the sort columns added behind the
  // selected ones. The search ends at a derived table, because an ORDER BY inside it belongs to
  // another query.
  for (ParseNode* clause = q->left; clause != nullptr; clause = clause->left) {
    if (clause->kind == NODE_DERIVED_TABLE) break;
    if (clause->kind == NODE_ORDER_BY) {
      hidden = clause->value;
      break;
    }
  }
  RowSet* rs = nullptr;
  if (q->kind == NODE_DERIVED_TABLE && q->binding != nullptr) {
    rs = static_cast<RowSet*>(q->binding);
  } else {
    ParseNode* saved = sql_current_scope;
    // sql_colset_new puts the row set on the current scope's list, so the root is made current for
    // the call and the former scope comes back right after it.
    if (q->kind == NODE_ROOT) sql_current_scope = q;
    rs = sql_colset_new(q);
    sql_current_scope = saved;
  }
  q->result = rs;
  // Room for every column a format can hold; an entry is cleared as it is
  // handed out, and the row set holds each entry made so far, so that a raise
  // part way leaves no name behind when the row set is released.
  auto* columns = static_cast<RowSetColumn*>(xmalloc(sizeof(RowSetColumn) * static_cast<size_t>(kOutputCapacity)));
  // A derived table's row set may hold entries from before. They are freed while column_slots
  // still gives their number; the next two lines then install the new array with 1, meaning no
  // columns.
  sql_free_column_entries(rs->columns, rowset_column_count(rs));
  rs->columns = columns;
  rs->column_slots = 1;
  OutputFormat b{columns, 0, kOutputCapacity, 0, 0, 1, rs};
  output_fill(q, &b);
  // With 5 columns made and 2 of them hidden, 3 remain and column_slots becomes 4. The hidden ones
  // are the last, so cutting the tail is enough; the clamps keep a negative count out.
  const int32_t count = std::max(b.count - std::max(hidden, 0), 0);
  // The hidden sort columns are no part of the format.
  entries_clear(columns, count, b.count);
  rs->column_slots = count + 1;
  int32_t offset = 0;
  for (int32_t i = 0; i < count; ++i) {
    ColumnDesc& c = columns[i].desc;
    // Internal types serve while expressions are typed and must not reach the finished format. The
    // length is set along with the type because the offsets below add it up.
    if (c.type == kSqlTypeInternalInt) {
      c.type = kColumnInteger;
      c.length = 4;
    } else if (c.type == kSqlTypeInternalDate) {
      c.type = kColumnDate;
      c.length = 4;
    }
    // Replaces the provisional positions of the fill. Lengths 4, 10 and 8 give offsets 0, 4 and 14
    // and a row length of 22.
    c.position = static_cast<uint16_t>(offset);
    // Copied entries become this row set's own; columns_forget_values in node_state.cpp leaves an
    // owner equal to the row set in place.
    columns[i].owner = rs;
    offset += c.length;
    if (offset > kOutputRowMax) sql_throw(kOutputErrTooManyColumns, "row too long");
  }
  rs->row_length = offset;
  xfree(rs->row);
  // A format without columns still gets one byte, so the buffer returned is a real allocation. The
  // old row is freed first, as a reused row set can bring one of another size.
  rs->row = static_cast<uint8_t*>(xmalloc(static_cast<size_t>(offset > 0 ? offset : 1)));
  std::memset(rs->row, 0, static_cast<size_t>(offset > 0 ? offset : 1));
  return rs->row;
}

}  // namespace vorn
