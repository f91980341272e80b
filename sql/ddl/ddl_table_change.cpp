// DROP TABLE, RENAME / MOVE TABLESPACE, CREATE TABLE ... AS and the logging-pair changes.
#include "sql/ddl/ddl_table_change.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_file.h"
#include "platform/fs/plat_fileinfo.h"
#include "platform/fs/plat_lock.h"
#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/chan/channel.h"
#include "sql/ddl/ddl_access.h"
#include "sql/ddl/ddl_check.h"
#include "sql/ddl/ddl_table.h"
#include "sql/ddl/prepare.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/catalog/vdb_catalogue_layout.h"
#include "storage/catalog/vdb_database.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/core/vdb_undo.h"
#include "storage/field/vdb_field.h"
#include "storage/schema/vdb_chars.h"
#include "storage/schema/vdb_schema_store.h"
#include "storage/space/vdb_tablespace.h"

namespace vorn {

namespace {

inline constexpr uint32_t kCat7BranchWidth = 4;  // the region code of a tree name, at the permission code

constexpr const char* kTableFileSuffix = ".vdb";

VdbDatabase* database_or_raise(SqlCursor* cursor) {
  VdbDatabase* db = ddl_cursor_database(cursor);
  if (db == nullptr || db->catalogue == nullptr || db->no_catalogue != 0) sql_raise(kErrVirtualNoTables);
  return db;
}

bool in_catalogue(VdbDatabase* db, const char* name) {
  uint8_t row[kCat7RowSize];
  RowId id{};
  if (db->catalogue->format == kVdbFormat7) return vdb7_catalogue_read(db, name, row, 0, &id) == kStatusOk;
  uint8_t entry[kOldCatEntrySize];
  return vdb_old_catalogue_read(db, name, entry, 0, &id) == kStatusOk;
}

const char* rename_source(ParseNode* tree) { return tree->right != nullptr ? node_text(tree->right) : nullptr; }
const char* rename_target(ParseNode* tree) { return static_cast<const char*>(tree->left_block); }

// The file path of name in ts, its directories created: 0 or the path's
// status (and its message in *message).
StatusCode table_file_path(const VdbDatabase* db, const TablespaceDef& ts, const std::string& name, const uint8_t* row,
                           std::string* path, const char** message) {
  TablespacePathRequest request;
  request.use_directory = true;
  request.data_directory = db->data_directory;
  request.kind_hint = kTablespaceHintTree;
  const bool tree = ts.ts_kind == kTablespaceTree;
  if (tree) {
    std::memcpy(request.company, row + kCat7Company, 2);
    std::memcpy(request.branch, row + kCat7Module, 2);
    if (row[kCat7PermissionCode] != ' ') std::memcpy(request.region, row + kCat7PermissionCode, kCat7BranchWidth);
  }
  std::string work = name;
  const StatusCode s = tree_table_path(ts, work.data(), !tree, request);
  *message = request.message;
  if (s != kStatusOk) return s;
  *path = std::string(request.path) + kTableFileSuffix;
  if (request.release != nullptr) {
    request.release(request.path);
  } else {
    heap_free(request.path);
  }
  return kStatusOk;
}

// Where the table name of a catalogue row lives: the row's tablespace among
// the database's, the company, module and region parts of a tree name written
// into the row, and the file path (its directories created).
enum class Placement { kPlaced, kNoTablespace, kBadName, kNoPath };
Placement table_place(const VdbDatabase* db, uint8_t* row, const std::string& name, std::string* path,
                      const char** message) {
  const TablespaceDef* ts = ddl_tablespace_named(db, ddl_field_text(row + kCat7Tablespace, kCat7TablespaceWidth).c_str());
  if (ts == nullptr) return Placement::kNoTablespace;
  if (ts->ts_kind == kTablespaceTree) {
    char company[2];
    char branch[2];
    char region[4];
    if (tree_name_parts(name, company, branch, region) != kStatusOk) return Placement::kBadName;
    std::memcpy(row + kCat7Company, company, 2);
    std::memcpy(row + kCat7Module, branch, 2);
    std::memset(row + kCat7PermissionCode, ' ', kCat7BranchWidth);
    if (region[0] != 0) std::memcpy(row + kCat7PermissionCode, region, kCat7BranchWidth);
  }
  return table_file_path(db, *ts, name, row, path, message) == kStatusOk ? Placement::kPlaced : Placement::kNoPath;
}

// Writes the tablespace of that name, as the database spells it, into the row.
void row_tablespace_set(const VdbDatabase* db, uint8_t* row, const char* name) {
  std::memset(row + kCat7Tablespace, ' ', kCat7TablespaceWidth);
  const TablespaceDef* named = ddl_tablespace_named(db, name);
  const std::string spelled = named != nullptr ? named->ts_name : name;
  std::memcpy(row + kCat7Tablespace, spelled.data(), std::min<size_t>(spelled.size(), kCat7TablespaceWidth));
}

StatusCode catalogue_add(VdbDatabase* db, const uint8_t* row) {
  VdbTable* cat = db->catalogue;
  RowId id{};
  return cat->ops->vdb_op_add_record(cat, ByteSpan{row, static_cast<int32_t>(kCat7RowSize)}, 0, &id);
}

// ---- A rename's intent --------------------------------------------------------------------
//
// A rename gives the table's file its new name beside the old one, changes
// the catalogue row, then takes the old name away. Stopped between those
// steps it would leave the file a second name that no row names and nothing
// removes (a later CREATE TABLE of that name finds a file there). So it
// first records what it is about to do in an intent beside the catalogue,
// "<catalogue>.rename", flushed to the disk, and holds the intent's lock
// while it works; the intent goes at the end. An intent whose lock nobody
// holds was left by a renamer that is gone, and whoever finds one finishes
// it (rename_finish): with the catalogue holding the new row, the old name
// goes; otherwise the new name goes; a name goes only while it is a second
// name of the file the other names. The next rename does that first, and
// so does every statement that adds or removes a table name on a type-7
// catalogue (ddl_rename_recover).
//
// Layout (R = kCat7RowSize):
//   OFFSET  SIZE  FIELD
//   0       4     "VRNI"
//   4       R     the table's catalogue row before the rename
//   4 + R   R     the row after it
// The paths are not kept: they are worked out from the rows (table_place),
// so an intent names only files in the catalogue's own places. A file of
// another length or mark (a write stopped before the intent was whole, when
// nothing had changed yet) is dropped as it is.
//
// States of the intent file:
//   none -> written [RenameIntent::record, under its lock]
//   written -> none [RenameIntent::~RenameIntent, once the rename is done,
//                    or finished as a stopped one: rename_finish]
//   written (lock free: its renamer gone) -> none [rename_finish, by the
//                    next rename or ddl_rename_recover]

constexpr uint8_t kIntentMark[4] = {'V', 'R', 'N', 'I'};
constexpr uint32_t kIntentOldRow = 4;
constexpr uint32_t kIntentNewRow = kIntentOldRow + kCat7RowSize;
constexpr uint32_t kIntentSize = kIntentNewRow + kCat7RowSize;
static_assert(kIntentSize == 516);
constexpr const char* kIntentSuffix = ".rename";
// How long a rename waits for another rename of the database to end.
constexpr uint32_t kIntentWaitMs = 30000;

// Finishes a rename that stopped part-way (see above), from its two rows.
void rename_finish(VdbDatabase* db, const uint8_t* old_row, const uint8_t* new_row) {
  uint8_t before[kCat7RowSize];
  uint8_t after[kCat7RowSize];
  std::memcpy(before, old_row, sizeof before);
  std::memcpy(after, new_row, sizeof after);
  const std::string old_name = ddl_field_text(before + kCat7Name, kCat7NameWidth);
  const std::string new_name = ddl_field_text(after + kCat7Name, kCat7NameWidth);
  std::string old_path;
  std::string new_path;
  const char* message = nullptr;
  if (old_name.empty() || new_name.empty() ||
      table_place(db, before, old_name, &old_path, &message) != Placement::kPlaced ||
      table_place(db, after, new_name, &new_path, &message) != Placement::kPlaced ||
      plat::plat_file_one_entry(old_path, new_path))
    return;
  uint8_t now[kCat7RowSize];
  RowId id{};
  const bool done = vdb7_catalogue_read(db, new_name.c_str(), now, 0, &id) == kStatusOk &&
                    std::memcmp(now + kCat7Name, new_row + kCat7Name, kCat7NameWidth + kCat7TablespaceWidth) == 0;
  const std::string& gone = done ? old_path : new_path;
  if (!plat::plat_file_same(gone, done ? new_path : old_path)) return;
  plat::plat_file_delete(gone);
  plat::plat_file_flush_folder(gone);
  if (done) vdb_undo_remove(old_path);
}

// The intent file of db's catalogue, open and locked by this process.
class RenameIntent {
 public:
  // Opens the intent file (made when missing and `make`, with the
  // catalogue's access) and takes its lock, waiting up to wait_ms for a
  // rename under way; finishes the intent a stopped rename left there.
  // locked() tells whether that came through.
  RenameIntent(VdbDatabase* db, bool make, uint32_t wait_ms) : db_(db) {
    path_ = std::string(db->catalogue->path) + kIntentSuffix;
    for (int tries = 0; tries < 8 && !locked_; ++tries) {
      if (!open(make)) return;
      lock_ = plat::plat_lock_file_acquire(file_.fd);
      owner_ = plat::plat_lock_owner_new();
      locked_ = lock_ != nullptr && plat::plat_lock_region(lock_, owner_, 0, 1, wait_ms);
      // The lock holds only while the name still leads to the file locked:
      // a renamer that was done removed it meanwhile.
      plat::PlatFileInfo held, named;
      if (locked_ && (!plat::plat_file_info_handle(file_, held) || !plat::plat_file_info_entry(path_, named) ||
                      held.volume_serial != named.volume_serial || held.file_index != named.file_index)) {
        release();
        continue;
      }
      if (!locked_) {
        release();
        return;
      }
    }
    if (!locked_) return;
    uint8_t bytes[kIntentSize + 1];
    size_t got = 0;
    if (plat::plat_read_at(file_, 0, bytes, sizeof bytes, got) && got == kIntentSize &&
        std::memcmp(bytes, kIntentMark, sizeof kIntentMark) == 0)
      rename_finish(db_, bytes + kIntentOldRow, bytes + kIntentNewRow);
  }
  // Removes the intent file and lets its lock go; a rename recorded and not
  // done (a failure, whose own steps put the file and the row back) is
  // finished first as a stopped one would be.
  ~RenameIntent() {
    if (locked_) {
      if (recorded_ && !done_) rename_finish(db_, rows_, rows_ + kCat7RowSize);
      plat::plat_file_delete(path_);
    }
    release();
  }
  RenameIntent(const RenameIntent&) = delete;
  RenameIntent& operator=(const RenameIntent&) = delete;

  bool locked() const { return locked_; }
  // Writes the intent of a rename from old_row to new_row and flushes it
  // to the disk; false when that fails.
  bool record(const uint8_t* old_row, const uint8_t* new_row) {
    std::memcpy(rows_, old_row, kCat7RowSize);
    std::memcpy(rows_ + kCat7RowSize, new_row, kCat7RowSize);
    uint8_t bytes[kIntentSize];
    std::memcpy(bytes, kIntentMark, sizeof kIntentMark);
    std::memcpy(bytes + kIntentOldRow, rows_, 2 * kCat7RowSize);
    size_t put = 0;
    recorded_ = true;
    return plat::plat_file_set_size(file_, 0) && plat::plat_write_at(file_, 0, bytes, sizeof bytes, put) &&
           put == sizeof bytes && plat::plat_file_flush(file_) && plat::plat_file_flush_folder(path_);
  }
  // The rename is done: the intent only goes.
  void done() { done_ = true; }

 private:
  bool open(bool make) {
    plat::PlatOpenOptions o;
    o.write = true;
    o.disposition = make ? plat::PlatDisposition::kOpenAlways : plat::PlatDisposition::kOpenExisting;
    // It lies beside the catalogue, in a folder other accounts may write:
    // no link followed, no FIFO waited on, only a regular file that may
    // hold the catalogue's rows.
    o.no_follow = true;
    o.regular_only = true;
    o.mode = 0600;
    if (!plat::plat_file_open(path_, o, file_)) return false;
    const plat::PlatHandle& catalogue = db_->catalogue->channel->handle;
    const bool fits = plat::plat_last_error() != ERROR_ALREADY_EXISTS ? plat::plat_file_take_access(file_, catalogue)
                                                                      : plat::plat_file_may_hold(file_, catalogue);
    if (!fits) plat::plat_handle_close(file_);
    return fits;
  }
  void release() {
    if (lock_ != nullptr) {
      plat::plat_lock_release_owner(owner_);
      plat::plat_lock_file_release(lock_);
    }
    lock_ = nullptr;
    locked_ = false;
    if (file_.valid()) plat::plat_handle_close(file_);
  }

  VdbDatabase* db_;
  std::string path_;
  plat::PlatHandle file_;
  plat::PlatLockFile* lock_ = nullptr;
  plat::PlatLockOwner owner_ = 0;
  bool locked_ = false;
  bool recorded_ = false;
  bool done_ = false;
  uint8_t rows_[2 * kCat7RowSize] = {};
};

// The partner named by the table's stored logging-pair record, or empty.
std::string stored_partner(VdbTable* t) {
  uint8_t* stream = nullptr;
  uint32_t length = 0;
  if (schema_text_read(t, &stream, &length, 0) != 1) return {};
  char name[kCat7NameWidth + 1] = {};
  const uint32_t n = schema_read_logging_pair(stream, length, 0, nullptr, name, sizeof name);
  heap_free(stream);
  return n != 0 ? std::string(name) : std::string();
}

// Steps 4 and 5 of a rename: the file moves from old_path to new_path and
// the catalogue row of source from old_row to row, so that a kill or a
// power loss at any point leaves the row naming a file that is on the disk
// under that name, and no second name once the next rename or table
// statement has looked at the intent (see above). A table moved to the
// place it is in (its own tablespace) keeps its file: only its row
// changes. Raises 487 or 460 after putting the file and the row back.
void rename_move(VdbDatabase* db, const char* source, const std::string& new_name, const uint8_t* old_row,
                 const uint8_t* row, const std::string& old_path, const std::string& new_path) {
  const bool moves = !plat::plat_file_one_entry(old_path, new_path);
  RenameIntent intent(db, true, kIntentWaitMs);
  if (!intent.locked() || !intent.record(old_row, row)) sql_throw(kErrRenameMove, new_path.c_str());
  // The file gets its new name beside the old one (never over an existing
  // file), and the name reaches the disk.
  if (moves && !plat::plat_file_link(old_path, new_path) && !plat::plat_file_same(old_path, new_path))
    sql_throw(kErrRenameMove, new_path.c_str());
  if (moves && !plat::plat_file_flush_folder(new_path)) {
    plat::plat_file_delete(new_path);
    sql_throw(kErrRenameMove, new_path.c_str());
  }
  // The row changes in one update (a kill leaves the old row or the new
  // one, never none), and the catalogue reaches the disk; a failure puts
  // everything back.
  StatusCode s = ddl_catalogue_rewrite(db, source, row);
  if (s == kStatusOk && vdb_table_flush(db->catalogue) != kStatusOk) {
    ddl_catalogue_rewrite(db, new_name.c_str(), old_row);
    s = kVdbStatusWriteShort;
  }
  if (s != kStatusOk) {
    if (moves) plat::plat_file_delete(new_path);
    sql_raise(kErrCatalogueInsert, new_name.c_str());
  }
  // Only then does the old name go.
  if (moves) {
    plat::plat_file_delete(old_path);
    plat::plat_file_flush_folder(old_path);
    vdb_undo_remove(old_path);
  }
  intent.done();
}

}  // namespace

void ddl_rename_recover(VdbDatabase* db) {
  if (db == nullptr || db->catalogue == nullptr || db->catalogue->format != kVdbFormat7) return;
  RenameIntent intent(db, false, 0);
}

StatusCode ddl_table_change_check(SqlCursor* cursor, int32_t kind, ParseNode* tree) {
  VdbDatabase* db = database_or_raise(cursor);
  switch (kind) {
    case 25: {
      const char* name = node_text(tree);
      ddl_table_release(ddl_table_bind(db, name, 'X', kErrDropNoRight, true, true));
      return 0;
    }
    case 29: {
      if (tree->value != kAlterLoggingTo && tree->value != kAlterNoLogging) return 0;
      const char* name = node_text(tree->right);
      if (!in_catalogue(db, name)) sql_throw(kErrTableMissing, name);
      if (ddl_table_level(db, name) < kDdlLevelWrite) sql_raise(kErrUpdateNoRight, name);
      if (tree->value == kAlterLoggingTo) {
        const char* partner = static_cast<const char*>(tree->left_block);
        if (!in_catalogue(db, partner)) sql_throw(kErrTableMissing, partner);
        if (ddl_table_level(db, partner) < kDdlLevelWrite) sql_raise(kErrUpdateNoRight, partner);
      }
      return 0;
    }
    case 37: {
      if (db->catalogue->format != kVdbFormat7) sql_raise(kErrRenameOldCatalogue);
      const char* target = rename_target(tree);
      if (tree->value == kRenameTable) {
        ddl_table_name_check(target);
        if (in_catalogue(db, target)) sql_throw(kErrTableExists, target);
      } else if (target == nullptr || ddl_tablespace_named(db, target) == nullptr) {
        sql_raise(kErrNoTablespace, target);
      }
      ddl_table_release(ddl_table_bind(db, rename_source(tree), 'X', kErrUpdateNoRight, false, true));
      return 0;
    }
    default:
      return kSqlFunctionNotSupported;
  }
}

StatusCode ddl_drop_table(SqlCursor* cursor, ParseNode* tree) {
  VdbDatabase* db = database_or_raise(cursor);
  const char* name = node_text(tree);
  const int32_t flags = tree->value;
  ddl_rename_recover(db);
  VdbTable* t = ddl_table_bind(db, name, 'X', kErrDropNoRight, true, true);
  if (ddl_table_remove(db, t, name, flags) != kStatusOk) sql_raise(kErrRemoveFailed, name);
  return 0;
}

StatusCode ddl_alter_table(SqlCursor* cursor, int32_t kind, ParseNode* tree) {
  if (kind != 29 || (tree->value != kAlterLoggingTo && tree->value != kAlterNoLogging)) return kSqlFunctionNotSupported;
  VdbDatabase* db = database_or_raise(cursor);
  const StatusCode s = logging_pair_update(db, tree);
  if (s != kStatusOk) sql_throw_status(s, node_text(tree->right));
  return 0;
}

StatusCode logging_pair_update(VdbDatabase* db, ParseNode* node) {
  const char* name = node_text(node->right);
  VdbTable* first = ddl_table_bind(db, name, 'X', kErrUpdateNoRight, false, false);
  std::string partner;
  if (node->value == kAlterLoggingTo) {
    partner = static_cast<const char*>(node->left_block);
  } else {
    partner = stored_partner(first);
    if (partner.empty()) {  // no pair recorded: nothing to remove
      ddl_table_release(first);
      return kStatusOk;
    }
  }
  VdbTable* second = nullptr;
  try {
    second = ddl_table_bind(db, partner.c_str(), 'X', kErrUpdateNoRight, false, false);
  } catch (...) {
    ddl_table_release(first);
    throw;
  }
  const StatusCode s = logging_pair_apply(first, first->table_name != nullptr ? first->table_name : name, second,
                                          second->table_name != nullptr ? second->table_name : partner.c_str(),
                                          node->value == kAlterLoggingTo ? kLogPairAdd : kLogPairRemove);
  ddl_table_release(first);
  ddl_table_release(second);
  return s;
}

StatusCode ddl_rename(SqlCursor* cursor, ParseNode* tree) {
  VdbDatabase* db = database_or_raise(cursor);
  if (db->catalogue->format != kVdbFormat7) sql_raise(kErrRenameOldCatalogue);
  const char* source = rename_source(tree);
  const char* target = rename_target(tree);
  if (target == nullptr) sql_raise(kErrRenameNotFound, source);
  VdbTable* t = ddl_table_bind(db, source, 'X', kErrUpdateNoRight, false, true);
  const std::string old_path = t->path != nullptr ? t->path : "";

  // 1-3: the new row and the new path.
  uint8_t old_row[kCat7RowSize];
  RowId id{};
  if (vdb7_catalogue_read(db, source, old_row, 0, &id) != kStatusOk) {
    ddl_table_release(t);
    sql_throw(kErrRenameNotFound, source);
  }
  uint8_t row[kCat7RowSize];
  std::memcpy(row, old_row, sizeof row);
  std::string new_name = ddl_field_text(old_row + kCat7Name, kCat7NameWidth);
  if (tree->value == kRenameTable) {
    ddl_table_name_check(target);
    std::string upper = target;
    utf8_upper(upper.data());
    new_name = upper;
    catalogue_key_copy(upper.c_str(), row + kCat7Name, kCat7NameWidth);
    catalogue_key_copy(upper.c_str(), row + kCat7LongName, kCat7LongNameWidth);
  } else {
    row_tablespace_set(db, row, target);
  }
  std::string new_path;
  const char* message = nullptr;
  switch (table_place(db, row, new_name, &new_path, &message)) {
    case Placement::kPlaced: break;
    case Placement::kNoTablespace: ddl_table_release(t); sql_raise(kErrRenameNoTablespace, target);
    case Placement::kBadName: ddl_table_release(t); sql_raise(kErrRenameBadName, new_name.c_str());
    case Placement::kNoPath:
      ddl_table_release(t);
      sql_raise(kErrRenameNoTablespace, message != nullptr ? message : target);
  }

  // 4-5: the file and the row move.
  ddl_table_release(t);
  rename_move(db, source, new_name, old_row, row, old_path, new_path);

  // 6: the table opens under its new name.
  VdbTable* reopened = nullptr;
  StatusCode s = vdb_table_new(db, &reopened);
  if (s == kStatusOk) s = db->catalogue_ops->catalogue_op_open(reopened, new_name.c_str(), 'W', 0);
  ddl_table_release(reopened);
  if (s != kStatusOk) sql_throw(kErrRenameReopen, new_name.c_str());
  return 0;
}

StatusCode ddl_create_table_as_check(SqlCursor* cursor, ParseNode* tree) {
  VdbDatabase* db = database_or_raise(cursor);
  if (db->catalogue->format != kVdbFormat7) sql_raise(kDdlErrCreateAsType6);
  ddl_table_release(ddl_table_bind(db, rename_source(tree), 'X', kErrUpdateNoRight, false, false));
  return 0;
}

StatusCode ddl_create_table_as(SqlCursor* cursor, ParseNode* tree) {
  VdbDatabase* db = database_or_raise(cursor);
  if (db->catalogue->format != kVdbFormat7) sql_raise(kDdlErrCreateAsType6);
  const char* source = rename_source(tree);
  const char* target = rename_target(tree);
  ddl_table_name_check(target);
  ddl_rename_recover(db);
  // The source stays open exclusively until it is copied: no writer can
  // change it under the copy.
  VdbTable* t = ddl_table_bind(db, source, 'X', kErrUpdateNoRight, false, false);
  const std::string source_path = t->path != nullptr ? t->path : "";

  // 1-4: the source's row under the new name (and tablespace), and its path.
  uint8_t row[kCat7RowSize];
  RowId id{};
  if (vdb7_catalogue_read(db, source, row, 0, &id) != kStatusOk) {
    ddl_table_release(t);
    sql_throw(kErrCreateAsNotFound, source);
  }
  std::string new_name = target;
  utf8_upper(new_name.data());
  catalogue_key_fill(reinterpret_cast<char*>(row + kCat7Name), new_name.c_str(), kCat7NameWidth);
  catalogue_key_fill(reinterpret_cast<char*>(row + kCat7LongName), new_name.c_str(), kCat7LongNameWidth);
  if (const char* tablespace = static_cast<const char*>(tree->binding); tablespace != nullptr)
    row_tablespace_set(db, row, tablespace);
  std::string path;
  const char* message = nullptr;
  switch (table_place(db, row, new_name, &path, &message)) {
    case Placement::kPlaced: break;
    case Placement::kNoTablespace:
      ddl_table_release(t);
      sql_throw(kErrCreateAsNoTablespace, ddl_field_text(row + kCat7Tablespace, kCat7TablespaceWidth).c_str());
    case Placement::kBadName: ddl_table_release(t); sql_throw(kErrCreateAsBadName, source);
    case Placement::kNoPath:
      ddl_table_release(t);
      sql_throw(kErrCreateAsNoTablespace, message != nullptr ? message : new_name.c_str());
  }

  // 5: the copy appears whole under the new path or not at all, never over
  // another file.
  const StatusCode copied = vdb_copy_table(source_path.c_str(), path.c_str(), t->partition);
  ddl_table_release(t);
  if (copied == kCopyStatusExists) sql_throw(kDdlErrFileExists, path.c_str());
  if (copied != kStatusOk) sql_throw(kErrCreateAsCopy, path.c_str());

  // 6: the row; a failure takes the copy away.
  VdbTable* catalogue = db->catalogue;
  const StatusCode added = catalogue_add(db, row);
  catalogue->ops->vdb_op_end_update(catalogue, added);
  if (added != kStatusOk) {
    plat::plat_file_delete(path);
    sql_throw(kErrCatalogueInsert, new_name.c_str());
  }
  return 0;
}

}  // namespace vorn
