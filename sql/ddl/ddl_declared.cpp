// The system tables of a new table database ("catalog" and "Permissions"),
// made as a CREATE TABLE in the "system" tablespace and one CREATE UNIQUE
// INDEX per declared index would make them: the statements are written from
// the declaration, checked as a utility (no catalogue checks, the table
// opened by its path) and executed without a catalogue row, since a
// catalogue does not list itself.
// A failure deletes the file, so nothing of the table is left.
#include <string>
#include <string_view>

#include "platform/fs/plat_file.h"
#include "runtime/base/heap.h"
#include "runtime/base/status.h"
#include "sql/ddl/ddl_access.h"
#include "sql/ddl/ddl_check.h"
#include "sql/ddl/ddl_database.h"
#include "sql/ddl/ddl_index.h"
#include "sql/ddl/ddl_table.h"
#include "sql/ddl/prepare.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/catalog/vdb_database.h"

namespace vorn {

namespace {

constexpr int32_t kKindCreateTable = 22;
constexpr int32_t kKindCreateIndex = 23;
constexpr std::string_view kFileSuffix = ".vdb";
constexpr const char* kSystemTablespace = "system";

// The file the declared table goes to, for the index checks' open by path.
const char* g_declared_path = nullptr;

// text between two quote characters, a quote inside it doubled: a text
// literal with '\'', a quoted name with '"'.
std::string quoted(std::string_view text, char quote) {
  std::string out(1, quote);
  for (char ch : text) {
    out += ch;
    if (ch == quote) out += quote;
  }
  return out + quote;
}
std::string quoted_text(std::string_view text) { return quoted(text, '\''); }
std::string quoted_name(std::string_view name) { return quoted(name, '"'); }

std::string create_table_text(const DeclaredTable& table, const std::string& name) {
  std::string text = "CREATE TABLE " + quoted_name(name) + " (";
  for (int32_t i = 0; i < table.column_count; ++i) {
    const DeclaredColumn& c = table.columns[i];
    if (i > 0) text += ", ";
    text += quoted_name(c.name) + " CHAR(" + std::to_string(c.length) + ")";
    if (i == 0) text += " STARTBYTE 2";
    text += " NAME " + quoted_text(c.description);
  }
  text += ") TYPE 7, RECLEN " + std::to_string(table.record_length) + ", NAME " + quoted_text(table.title) +
          ", TABLESPACE " + kSystemTablespace;
  return text;
}

std::string create_index_text(const DeclaredIndex& index, const std::string& name) {
  std::string text = "CREATE UNIQUE INDEX " + quoted_name(name + "_A" + std::to_string(index.number)) + " ON " +
                     quoted_name(name) + " (";
  for (int k = 0; k < 8 && index.keys[k] != nullptr; ++k) {
    if (k > 0) text += ", ";
    text += quoted_name(index.keys[k]);
  }
  return text + ")";
}

// The preparation of a declared table's statements: the checks as a utility.
StatusCode declared_dispatch(SqlCursor* cursor) {
  SqlStatement* statement = cursor->statement;
  ParseNode* node = statement->parse.root != nullptr ? statement->parse.root->left : nullptr;
  switch (statement->parse.kind) {
    case kKindCreateTable:
      return ddl_check_create_table(cursor, node, 1);
    case kKindCreateIndex:
      return ddl_check_create_index(cursor, node, g_declared_path, 1) == kKindCreateIndex ? 0
                                                                                      : kSqlFunctionNotSupported;
    default:
      return kSqlFunctionNotSupported;
  }
}

// Prepares and executes one statement on cursor: 0, or a status.
StatusCode run_declared(SqlCursor* cursor, VdbDatabase* db, const std::string& text) {
  char* message = nullptr;
  StatusCode s = sql_prepare(cursor, text.c_str(), text.size(), declared_dispatch, &message);
  heap_free(message);
  SqlStatement* statement = cursor->statement;
  if (s == kStatusOk) {
    const int32_t kind = statement->parse.kind;
    ParseNode* node = statement->parse.root->left;
    const int failed = sql_protected(statement, [&] {
      if (kind == kKindCreateTable) {
        ddl_create_table(node, db != nullptr ? db->partition : 0, db, 1);
      } else {
        ddl_create_index(node, 1);
      }
    });
    if (failed != 0) s = kSqlPrepareRaised;
  }
  sql_close_statement(cursor, 0);
  return s;
}

}  // namespace

StatusCode ddl_declared_table_create(SqlCursor* cursor, const DeclaredTable& table, const char* table_name,
                                     const char* path) {
  const std::string file = path;
  const size_t slash = file.find_last_of('/');
  if (slash == std::string::npos || file.size() <= kFileSuffix.size() ||
      file.compare(file.size() - kFileSuffix.size(), kFileSuffix.size(), kFileSuffix) != 0)
    return kSqlFunctionNotSupported;
  // The database names its system tables' files after the tables, in the
  // system tablespace, where CREATE TABLE places them too.
  const std::string name = file.substr(slash + 1, file.size() - slash - 1 - kFileSuffix.size());
  if (table_name == nullptr || name != table_name) return kSqlFunctionNotSupported;
  VdbDatabase* db = ddl_cursor_database(cursor);
  SqlConnection connection{db};
  SqlCursor own{nullptr, &connection};
  StatusCode s = run_declared(&own, db, create_table_text(table, name));
  g_declared_path = path;
  for (int32_t i = 0; i < table.index_count && s == kStatusOk; ++i)
    s = run_declared(&own, db, create_index_text(table.indexes[i], name));
  g_declared_path = nullptr;
  sql_close_statement(&own, 1);
  if (s != kStatusOk) plat::plat_file_delete(file);
  return s;
}

}  // namespace vorn
