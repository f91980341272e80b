// Execution of the table statements: CREATE TABLE, DROP TABLE, ALTER TABLE, RENAME.
//
// CREATE TABLE checks everything that can refuse it before it makes
// anything, then makes the file (the engine builds it under a temporary name
// and renames it into place, never over another file), writes its header
// attributes and stored schema, and adds the catalogue row last. From the
// moment the file exists every failure deletes it, so a failed statement
// leaves neither a file nor a row.
#include <algorithm>
#include <cstring>
#include <string>

#include "platform/fs/plat_file.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/base/text.h"
#include "runtime/pstat/pstat.h"
#include "sql/ddl/ddl_access.h"
#include "sql/ddl/ddl_check.h"
#include "sql/ddl/ddl_dictionary.h"
#include "sql/ddl/ddl_table.h"
#include "sql/ddl/ddl_table_change.h"
#include "sql/ddl/execute.h"
#include "sql/ddl/prepare.h"
#include "sql/parse/definition.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old_create.h"
#include "storage/schema/vdb_chars.h"
#include "storage/space/vdb_tablespace.h"
#include "storage/t7/vdb7_create.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"

namespace vorn {

namespace {

// The most bytes the stored-schema record of one column or attribute takes
// besides the texts whose lengths the definition counts (default, NAME
// texts): the record header and one item header and value for each fixed
// field. The definition's own count leaves out item headers and the name, so
// the stream is built in a buffer that allows this much per record.
constexpr uint32_t kSchemaRecordBound = 200;
// Bytes of the type-7 header's IPREFIX field and of its exclusion values.
constexpr size_t kIprefixWidth = kV7ExclusionColumn - kV7ListValues;
constexpr size_t kExclusionMax = 16;
// The automatic extension of a table created without EXTENT, and its mode.
constexpr int32_t kDefaultExtent = 50;
constexpr int32_t kAutoextendMode = 2;

VdbDatabase* statement_database(SqlCursor* cursor) {
  if (cursor == nullptr) return nullptr;
  if (cursor->statement != nullptr && cursor->statement->database != nullptr) return cursor->statement->database;
  return cursor->connection != nullptr ? cursor->connection->database : nullptr;
}

bool has_catalogue(const VdbDatabase* db) { return db != nullptr && !db->no_catalogue && db->catalogue != nullptr; }
bool type7_catalogue(const VdbDatabase* db) { return has_catalogue(db) && db->catalogue->format == kVdbFormat7; }

void put_text(uint8_t* field, size_t width, const char* text) {
  const size_t n = std::min(std::strlen(text != nullptr ? text : ""), width);
  if (n > 0) std::memcpy(field, text, n);
}

// The context keeps the name parts of a tree table as raw bytes.
void code_put(uint8_t* field, const void* code, size_t width) { std::memcpy(field, code, width); }

// The 256-byte type-7 catalogue row of a table.
void catalogue_row7(const DefinitionContext* c, const char* name, const char* longname, uint8_t* row) {
  std::memset(row, ' ', kCat7RowSize);
  row[kCat7Status] = 0;  // a live row
  put_text(row + kCat7Name, kCat7NameWidth, name);
  put_text(row + kCat7Tablespace, kCat7TablespaceWidth, c->tablespace);
  row[kCat7WriteFlag] = c->update_flag;
  const auto* ts = static_cast<const TablespaceDef*>(c->tablespace_def);
  if (ts != nullptr && ddl_tablespace_is_tree(*ts)) {
    code_put(row + kCat7Company, &c->company_code, 2);
    code_put(row + kCat7Module, &c->module_code, 2);
    if (c->branch != 0) code_put(row + kCat7Branch, &c->branch, 4);
  }
  put_text(row + kCat7LongName, kCat7LongNameWidth, longname);
  row[kCat7ColumnMode] = c->col_mode;
  put_be(row + kCat7Usage, 0, 4);
}

// The 283-byte old catalogue entry of a table.
void catalogue_entry_old(const DefinitionContext* c, const char* name, const char* path, uint8_t* entry) {
  std::memset(entry, ' ', kOldCatEntrySize);
  // The name fields hold the whole name through the catalogue's own case
  // tables (not cut at a blank, apostrophes as the lookup makes them), so
  // that a lookup by the same name finds the entry again.
  vdb_old_catalogue_key(name, entry + kOldCatName);
  put_text(entry + kOldCatPath, kOldCatPathWidth, path);
  entry[kOldCatWriteFlag] = c->update_flag;
  entry[kOldCatNameMode] = c->col_mode;
  const size_t n = std::strlen(name);
  const bool coded = n >= 6 && name[2] == '_' && name[5] == '_';
  std::memcpy(entry + kOldCatCompany, coded ? name : "GB", 2);
  std::memcpy(entry + kOldCatModule, coded ? name + 3 : "00", 2);
  put_text(entry + kOldCatGivenName, kOldCatGivenNameWidth, name);
  vdb_old_catalogue_folded_name(name, entry + kOldCatLowerName);
}

// The header attributes of a type-7 table; whether any was written.
bool header_attributes(const DefinitionContext* c, uint8_t* header) {
  bool written = false;
  auto put16 = [&](uint32_t offset, int32_t value) {
    if (value == 0) return;
    put_be(header + offset, static_cast<uint32_t>(value), 2);
    written = true;
  };
  put16(kV7ModTimeColumn, c->datestamp_pos);
  put16(kV7ListColumn, c->userstamp_pos);
  if (c->userstamp_length != 0) {
    header[kV7ListCount] = c->userstamp_length;
    written = true;
  }
  if (c->iprefix_text != nullptr && c->iprefix_text[0] != '\0') {
    const size_t n = std::min(std::strlen(c->iprefix_text), kIprefixWidth);
    std::memcpy(header + kV7ListValues, c->iprefix_text, n);
    written = true;
  }
  put16(kV7ExclusionColumn, c->exclude_pos);
  if (c->exclude_values != nullptr && c->exclude_values[0] != '\0') {
    const size_t count = std::min(std::strlen(c->exclude_values) / 2, kExclusionMax);
    header[kV7ExclusionCount] = static_cast<uint8_t>(count);
    for (size_t i = 0; i < count; ++i) {
      const char pair[3] = {c->exclude_values[2 * i], c->exclude_values[2 * i + 1], '\0'};
      header[kV7ExclusionValues + i] = static_cast<uint8_t>(std::strtoul(pair, nullptr, 16));
    }
    written = true;
  }
  put16(kV7MillisColumn, c->timestamp_pos);
  return written;
}

// The byte position of the SERIAL column (case-blind), 0 when none.
uint32_t serial_position(const DefinitionContext* c) {
  if (c->serial_column == nullptr) return 0;
  for (const DictRecord* d = c->first_column; d != nullptr; d = d->dr_next)
    if (d->dr_name[0] != '$' && text_casecmp(d->dr_name, c->serial_column) == 0) return get_be(d->dr_position, 3);
  return 0;
}

// The table file's path: PATH (else the current directory), '/', the name,
// ".vdb"; or the tablespace's place for the name. Raises 515.
std::string table_path(DefinitionContext* c, const char* name, VdbDatabase* db) {
  std::string path;
  const auto* ts = static_cast<const TablespaceDef*>(c->tablespace_def);
  if (c->tablespace == nullptr || ts == nullptr) {
    std::string directory;
    if (c->path != nullptr) {
      directory = c->path;
    } else if (!plat::plat_file_current_dir(directory)) {
      directory.clear();
    }
    path = directory;
    if (path.empty() || (path.back() != '/' && path.back() != '\\')) path += '/';
    path += name;
  } else {
    std::string upper = name;
    TablespacePathRequest request;
    request.use_directory = true;
    request.data_directory = db != nullptr ? db->data_directory : nullptr;
    request.kind_hint = kTablespaceHintTree;
    if (ddl_tablespace_is_tree(*ts)) {
      std::memcpy(request.company, &c->company_code, 2);
      std::memcpy(request.branch, &c->module_code, 2);
      if (c->branch != 0) std::memcpy(request.region, &c->branch, 4);
    }
    const StatusCode s = tree_table_path(*ts, upper.data(), false, request);
    if (s != kStatusOk || request.path == nullptr) {
      heap_free(request.path);
      sql_throw(kDdlErrTablespaceExpand, request.message != nullptr ? request.message : name);
    }
    path = request.path;
    heap_free(request.path);
  }
  return path + ".vdb";
}

bool file_exists(const std::string& path) { return plat::plat_file_is_directory(path) != -1; }

// Deletes the file this statement made and raises number with text.
[[noreturn]] void undo_and_throw(const std::string& path, int number, const char* text) {
  plat::plat_file_delete(path);
  sql_throw(number, text);
}

// Makes the file and leaves it closed with its header attributes, serial
// column and automatic extension set. Raises 409, 471, 479 or 550.
// schema_size: the room to keep for the stored schema.
void table_file_make(DefinitionContext* c, const std::string& path, int32_t partition, uint32_t schema_size) {
  VdbTable* t = nullptr;
  if (vdb_table_new(nullptr, &t) != kStatusOk || t == nullptr) sql_throw(kDdlErrCreateHandle, path.c_str());
  StatusCode s = table_file_create(t, path.c_str(), c->rows, c->reclen, nullptr, static_cast<int32_t>(schema_size),
                                   c->blocklen, c->packing, partition, c->type, nullptr, 0, 0, c->privileges);
  if (s != kStatusOk) {
    vdb_table_free(t);
    sql_throw(status_module(s) == 14 ? kDdlErrFileExists : kDdlErrCreateFailed, path.c_str());
  }
  t->ops->vdb_op_end_update(t, kStatusOk);
  int failure = 0;
  if (c->serial_kind == 'A') {
    const uint32_t position = serial_position(c);
    if (position != 0 && t->ops->vdb_op_set_serial(t, 1, position) != kStatusOk) failure = kDdlErrCreateFailed;
  }
  if (failure == 0 && t->format == kVdbFormat7 && header_attributes(c, t->header) &&
      vdb7_write_header(t, false) != kStatusOk)
    failure = kDdlErrHeaderWrite;
  if (failure == 0) {
    const int32_t extent = c->extent == 0 ? kDefaultExtent : c->extent;
    if (t->ops->vdb_op_set_autoextend(t, extent, kAutoextendMode) != kStatusOk) failure = kDdlErrCreateFailed;
  }
  const StatusCode closed = t->ops->vdb_op_close(t);
  if (failure == 0 && closed != kStatusOk) failure = kDdlErrCreateFailed;
  vdb_table_free(t);
  if (failure != 0) undo_and_throw(path, failure, path.c_str());
}

// Takes away the row of name that a failed insertion may have left.
void catalogue_row_remove(VdbDatabase* db, const char* name) {
  VdbTable* catalogue = db->catalogue;
  RowId id{};
  uint8_t row[std::max(kCat7RowSize, kOldCatEntrySize)];
  const StatusCode found = catalogue->format == kVdbFormat7 ? vdb7_catalogue_read(db, name, row, 0, &id)
                                                            : vdb_old_catalogue_read(db, name, row, 0, &id);
  if (found != kStatusOk) return;
  if (catalogue->ops->vdb_op_read_locked(catalogue, id, row, static_cast<int32_t>(sizeof row), 0) == kStatusOk)
    catalogue->ops->vdb_op_delete_record(catalogue, id, 1, 0);
  catalogue->ops->vdb_op_end_update(catalogue, kStatusOk);
}

}  // namespace

bool catalogue_has_table(VdbDatabase* db, const char* name) {
  if (!has_catalogue(db) || name == nullptr) return false;
  RowId id{};
  if (db->catalogue->format == kVdbFormat7) {
    uint8_t row[kCat7RowSize];
    return vdb7_catalogue_read(db, name, row, 0, &id) == kStatusOk;
  }
  uint8_t entry[kOldCatEntrySize];
  return vdb_old_catalogue_read(db, name, entry, 0, &id) == kStatusOk;
}

void ddl_table_definition(DefinitionContext* c, char* path, TableDefinition* out) {
  *out = TableDefinition{};
  out->td_path = path;
  out->td_columns = c->first_column;
  uint32_t records = 0;
  for (const DictRecord* d = c->first_column; d != nullptr; d = d->dr_next) ++records;
  out->td_schema_size = static_cast<uint32_t>(std::max(c->schema_size, 0)) + kSchemaRecordBound * records;
  out->td_exclude = c->exclude_values;
  out->td_edit = c->noedit_text;
  out->td_serial_text = c->serial_column;
  out->td_iprefix = c->iprefix_text;
  out->td_serial_mode = static_cast<uint8_t>(c->serial_kind);
  out->td_use_vrcn = c->use_vrcn;
  out->td_attribute = c->attribute_text;
  out->td_temp = static_cast<uint8_t>(c->temporary_kind);
}

void ddl_create_table(ParseNode* node, int32_t partition, VdbDatabase* db, int no_catalogue) {
  const char* name = static_cast<const char*>(node->left_block);
  ddl_table_name_check(name);
  auto* c = static_cast<DefinitionContext*>(node->work);
  TableDefinition def;
  ddl_table_definition(c, nullptr, &def);
  char duplicate[kDictNameWidth + 1] = {};
  if (schema_duplicate_name(&def, duplicate) != 0) sql_throw(kDdlErrDuplicateColumn, duplicate);

  const bool with_row = !ddl_file_mode && !no_catalogue && has_catalogue(db);
  // A rename stopped part-way may have left the file a second name here.
  if (with_row) ddl_rename_recover(db);
  const std::string path = table_path(c, name, db);
  if (with_row && !type7_catalogue(db) && path.size() > kOldCatPathWidth) sql_throw(kDdlErrCreateFailed, path.c_str());
  if (file_exists(path)) sql_throw(kDdlErrFileExists, path.c_str());

  table_file_make(c, path, partition, def.td_schema_size);

  // From here the file is ours: every failure deletes it.
  xfree(c->name_text);
  c->name_text = xstrdup(path.c_str());
  ddl_table_definition(c, c->name_text, &def);
  if (const StatusCode s = table_schema_write(nullptr, &def); s != kStatusOk) {
    plat::plat_file_delete(path);
    sql_throw_status(s, path.c_str());
  }
  if (!with_row) {
    ddl_dictionary_keep(c);
    return;
  }
  const char* catalogue_name = ddl_upgrade_switch && c->catalogue_name != nullptr ? c->catalogue_name : name;
  VdbTable* catalogue = db->catalogue;
  RowId id{};
  StatusCode s;
  if (catalogue->format == kVdbFormat7) {
    uint8_t row[kCat7RowSize];
    catalogue_row7(c, catalogue_name, path.c_str(), row);
    s = catalogue->ops->vdb_op_add_record(catalogue, ByteSpan{row, static_cast<int32_t>(sizeof row)}, 0, &id);
  } else {
    uint8_t entry[kOldCatEntrySize];
    catalogue_entry_old(c, catalogue_name, path.c_str(), entry);
    const int32_t length = std::min<int32_t>(static_cast<int32_t>(sizeof entry), catalogue->record_length);
    s = catalogue->ops->vdb_op_add_record(catalogue, ByteSpan{entry, length}, 0, &id);
  }
  catalogue->ops->vdb_op_end_update(catalogue, s);
  if (s != kStatusOk) {
    catalogue_row_remove(db, catalogue_name);
    undo_and_throw(path, kDdlErrCatalogueInsert, catalogue_name);
  }
  ddl_dictionary_keep(c);
}

StatusCode ddl_prepare_table(SqlCursor* cursor, ParseNode* node) { return ddl_check_create_table(cursor, node, 0); }

StatusCode ddl_exec_create_table(SqlCursor* cursor, ParseNode* tree) {
  if (tree != nullptr && tree->value == 1) return ddl_create_table_as(cursor, tree);
  if (tree == nullptr || tree->work == nullptr) return kSqlFunctionNotSupported;
  VdbDatabase* db = statement_database(cursor);
  int32_t partition = pstat_partition_no();
  if (partition < 0) partition = db != nullptr ? db->partition : 0;
  ddl_create_table(tree, partition, db, 0);
  return 0;
}
// DROP TABLE, ALTER TABLE and RENAME live in ddl_table_change.cpp.
StatusCode ddl_exec_drop_table(SqlCursor* cursor, ParseNode* tree) { return ddl_drop_table(cursor, tree); }
StatusCode ddl_exec_alter_table(SqlCursor* cursor, int32_t kind, ParseNode* tree) {
  return ddl_alter_table(cursor, kind, tree);
}
StatusCode ddl_exec_rename(SqlCursor* cursor, ParseNode* tree) { return ddl_rename(cursor, tree); }

StatusCode ddl_prep_table_catalogue(SqlCursor* cursor, ParseNode* tree) {
  VdbDatabase* db = statement_database(cursor);
  if (!ddl_upgrade_switch) {
    if (!has_catalogue(db)) sql_raise(kDdlErrNoCatalogue);
    const char* name = static_cast<const char*>(tree->left_block);
    if (catalogue_has_table(db, name)) sql_throw(kDdlErrInCatalogue, name);
  }
  return tree->value == 1 ? ddl_create_table_as_check(cursor, tree) : 0;
}
StatusCode ddl_prep_table_tablespace(SqlCursor* cursor, ParseNode* tree, DefinitionContext* c) {
  VdbDatabase* db = statement_database(cursor);
  if (c->path == nullptr && c->tablespace == nullptr && db != nullptr && db->default_tablespace != nullptr &&
      db->default_tablespace[0] != '\0')
    c->tablespace = xstrdup(db->default_tablespace);
  if (c->tablespace == nullptr) {
    if (type7_catalogue(db)) sql_raise(kDdlErrMustTablespace);
    return 0;
  }
  const TablespaceDef* found = ddl_tablespace_named(db, c->tablespace);
  if (found == nullptr) sql_throw(kDdlErrNoTablespace, c->tablespace);
  if (ddl_tablespace_is_tree(*found)) {
    const char* name = static_cast<const char*>(tree->left_block);
    // The parts of the name as an open finds the file: of the upper-cased
    // name, as the tablespace's path is built.
    std::string upper = name != nullptr ? name : "";
    utf8_upper(upper.data());
    char company[2] = {};
    char module[2] = {};
    char branch[4] = {};
    if (tree_name_parts(upper, company, module, branch) != kStatusOk) sql_throw(kDdlErrTreeName, name);
    std::memcpy(&c->company_code, company, 2);
    std::memcpy(&c->module_code, module, 2);
    c->branch = 0;
    if (branch[0] != '\0') std::memcpy(&c->branch, branch, 4);
  }
  c->tablespace_def = found;
  return 0;
}
StatusCode ddl_prep_table_step(SqlCursor* cursor, int32_t kind, ParseNode* tree) {
  return ddl_table_change_check(cursor, kind, tree);
}

}  // namespace vorn
