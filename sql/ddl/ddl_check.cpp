// CREATE TABLE preparation: name, defaults, limits and column order.
#include "sql/ddl/ddl_check.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/sqlsvc.h"
#include "sql/ddl/prepare.h"
#include "sql/parse/definition.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"

namespace vorn {

int ddl_upgrade_switch = 0;
int ddl_file_mode = 0;

namespace {

enum : int {
  kErrDatestampType7 = 424,
  kErrUserstampType7 = 425,
  kErrPacking = 449,
  kErrPctfreeHigh = 450,
  kErrPctfreeLow = 451,
  kErrReclen = 456,
  kErrPageTooSmall = 458,
  kErrBadTableName = 529,
};

// Bytes of a type-7 page that hold its page header.
constexpr int32_t kType7PageHeader = 22;

uint32_t get3(const uint8_t* field) {
  return (static_cast<uint32_t>(field[0]) << 16) | (static_cast<uint32_t>(field[1]) << 8) | field[2];
}

bool is_attribute(const DictRecord* d) { return d->dr_name[0] == '$'; }

}  // namespace

void ddl_table_name_check(const char* name) {
  // An empty or all-blank name would make a file named by its extension alone
  // (or by blanks): no such table can be named again, so it is refused too.
  if (name == nullptr || name[std::strspn(name, " ")] == '\0' || std::strpbrk(name, "./\\") != nullptr)
    sql_throw(kErrBadTableName, name);
}

void ddl_table_defaults(DefinitionContext* c) {
  // The record must hold every column: the needed length is the largest
  // column end, also when a later column lies before an earlier one.
  int64_t needed = 0;
  for (const DictRecord* d = c->first_column; d != nullptr && !is_attribute(d); d = d->dr_next) {
    const int64_t occurs = std::atoi(std::string(d->dr_occurs, kDictOccursWidth).c_str());
    const int64_t length = get3(d->dr_length);
    needed = std::max(needed, get3(d->dr_position) + (occurs != 0 ? occurs * length : length) - 1);
  }
  if (needed > kDefinitionLongestRecord) sql_raise(kErrReclen);
  if (c->reclen == 0) c->reclen = static_cast<int32_t>(needed);
  if (c->reclen < needed) sql_raise(kErrReclen);
  if (c->rows == 0) c->rows = 100;
  if (c->type == 0) c->type = 7;
  if (c->packing == 0) c->packing = c->type == 7 ? 75 : 50;
  if (c->blocklen == 0) c->blocklen = c->type == 7 ? 8 : 4;
  if (c->type == 7 && static_cast<int64_t>(c->reclen) > static_cast<int64_t>(c->blocklen) * 1024 - kType7PageHeader)
    sql_raise(kErrPageTooSmall);
  if (c->packing > 100) sql_raise(kErrPacking);
  if (c->pctfree > 100) sql_raise(kErrPctfreeHigh);
  if (c->pctfree < 0 && c->pctfree != -1) sql_raise(kErrPctfreeLow);
  if (c->type < 7) {
    if (c->datestamp_pos != 0) sql_raise(kErrDatestampType7);
    if (c->userstamp_pos != 0 || (c->iprefix_text != nullptr && c->iprefix_text[0] != '\0')) sql_raise(kErrUserstampType7);
  }
}

int column_order_compare(const void* a, const void* b) {
  const auto* x = static_cast<const DictRecord*>(a);
  const auto* y = static_cast<const DictRecord*>(b);
  const int position = static_cast<int>(get3(x->dr_position)) - static_cast<int>(get3(y->dr_position));
  if (position != 0) return position;
  return static_cast<int>(get3(x->dr_length)) - static_cast<int>(get3(y->dr_length));
}

void columns_sort_by_position(DefinitionContext* c) {
  std::vector<DictRecord*> columns;
  DictRecord* rest = c->first_column;
  while (rest != nullptr && !is_attribute(rest)) {
    columns.push_back(rest);
    rest = rest->dr_next;
  }
  if (columns.size() < 2) return;
  bool ascending = true;
  for (size_t i = 1; i < columns.size() && ascending; ++i)
    ascending = get3(columns[i - 1]->dr_position) < get3(columns[i]->dr_position);
  if (ascending) return;
  std::stable_sort(columns.begin(), columns.end(),
                   [](const DictRecord* x, const DictRecord* y) { return column_order_compare(x, y) < 0; });
  for (size_t i = 0; i + 1 < columns.size(); ++i) columns[i]->dr_next = columns[i + 1];
  columns.back()->dr_next = rest;
  c->first_column = columns.front();
  c->current_column = nullptr;
}

StatusCode ddl_check_create_table(SqlCursor* cursor, ParseNode* node, int utility) {
  ddl_table_name_check(static_cast<const char*>(node->left_block));
  const PrepareSeams& seams = sql_prepare_seams();
  if ((!ddl_upgrade_switch && !utility) || node->value == 1) {
    if (const StatusCode status = seams.table_catalogue(cursor, node); status != 0) return status;
  }
  if (node->value == 1) return 0;  // AS SELECT: the source was bound with the catalogue step
  auto* c = static_cast<DefinitionContext*>(node->work);
  ddl_table_defaults(c);
  if (const StatusCode status = seams.table_tablespace(cursor, node, c); status != 0) return status;
  columns_sort_by_position(c);
  return 0;
}

}  // namespace vorn
