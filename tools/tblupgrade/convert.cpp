// The conversion of one table (see convert.h).
#include "tools/tblupgrade/convert.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "platform/base/plat_memory.h"
#include "platform/fs/plat_file.h"
#include "platform/fs/plat_fileinfo.h"
#include "platform/logon/plat_account.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "runtime/files/fileutil.h"
#include "sql/db/database.h"
#include "sql/ddl/ddl_check.h"
#include "sql/ddl/ddl_index.h"
#include "sql/ddl/prepare.h"
#include "sql/dict/dict.h"
#include "sql/dict/schema_text.h"
#include "sql/parse/definition.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/core/vdb_errors.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old_index.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_page_layout.h"
#include "storage/t7/vdb7_record.h"
#include "tools/tblupgrade/conversion_journal.h"
#include "tools/tblupgrade/folder_files.h"
#include "tools/tblupgrade/tblupgrade.h"

namespace vorn {

namespace {

constexpr int kDictOk = 1;
constexpr int kNewTableType = 7;
constexpr int kNewTablePageKb = 8;
constexpr uint32_t kBatchPages = 100;
constexpr uint64_t kProgressEvery = 100000;  // records between two progress lines
constexpr size_t kMaxStatements = 64;
// The largest schema text read: far beyond any table's.
constexpr size_t kSchemaTextMax = size_t{16} << 20;

// The text of a status for a log line behind its number ("no text" when the
// status table has none).
const char* status_text_or_none(StatusCode s) {
  const char* text = error_status_text(s);
  return text[0] != '\0' ? text : "no text";
}

// What the rebuild's prepare step fills into a CREATE TABLE.
struct RebuildRequest {
  const char* catalogue_name;  // the table's catalogue name; null in file mode
  const char* new_name;        // the new file's table name
  const char* directory;       // the old file's directory ("" when none)
  const char* new_path;        // the new file
  int32_t rows;
  int32_t record_length;
  int build_indexes;
};
const RebuildRequest* g_request = nullptr;

char* engine_copy(const char* text) {
  const size_t n = std::strlen(text);
  auto* out = static_cast<char*>(xrealloc(nullptr, n + 1));
  std::memcpy(out, text, n + 1);
  return out;
}

void replace_engine_text(char*& field, const char* text) {
  char* copy = engine_copy(text);
  xfree(field);
  field = copy;
}

// The prepare dispatch of the rebuild: CREATE TABLE takes the new file's
// name before its checks and the old table's geometry after them.
StatusCode rebuild_dispatch(SqlCursor* cursor) {
  SqlStatement* statement = cursor->statement;
  ParseNode* tree = statement->parse.root != nullptr ? statement->parse.root->left : nullptr;
  const int32_t kind = statement->parse.kind;
  // Index statements are only parsed unless the indexes are to be built;
  // CREATE INDEX works on the new file itself.
  if ((kind == 23 || kind == 24) && g_request != nullptr && !g_request->build_indexes) return kStatusOk;
  if (kind == 23 && tree != nullptr && g_request != nullptr) {
    ddl_prepare_index(cursor, tree, g_request->new_path);
    return kStatusOk;
  }
  if (kind != 22 || tree == nullptr || g_request == nullptr) return sql_prepare_dispatch(cursor);
  const RebuildRequest& r = *g_request;
  char* name = engine_copy(r.new_name);
  xfree(tree->left_block);
  tree->left_block = name;
  const StatusCode status = sql_prepare_dispatch(cursor);
  if (status != kStatusOk) return status;
  auto* c = static_cast<DefinitionContext*>(tree->work);
  if (c == nullptr) return status;
  if (r.catalogue_name != nullptr) replace_engine_text(c->catalogue_name, r.catalogue_name);
  if (r.directory[0] != 0) replace_engine_text(c->path, r.directory);
  // A type-7 file is made with room for at least one record: an empty old
  // table (a record count of 0) still converts.
  c->rows = r.rows > 0 ? r.rows : 1;
  c->type = kNewTableType;
  c->blocklen = kNewTablePageKb;
  c->reclen = r.record_length;
  return status;
}

std::string directory_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* back = std::strrchr(path, '\\');
  if (back != nullptr && (slash == nullptr || back > slash)) slash = back;
  if (slash == nullptr) return std::string();
  // A file in the root folder has the root as its directory, not none
  // (which would put the new file in the current folder).
  return slash == path ? std::string(1, *path) : std::string(path, static_cast<size_t>(slash - path));
}

// What bears the name path, its link not followed: "" for nothing, else a
// description of it (or of why it cannot be asked).
std::string entry_at(const std::string& path) {
  FolderEntry entry;
  std::string why;
  if (!folder_entry_open(path, &entry, &why)) return plat::plat_last_error() == ERROR_PATH_NOT_FOUND ? "" : why;
  EntryState state;
  if (!entry_state(entry.folder, entry.name, &state, &why)) return why;
  return state.kind == EntryKind::kNone ? "" : entry_description(state);
}

// Checks, before the engine opens path (trying path + ".vdb" when nothing
// bears path, as the engine does), that a regular file bears the name it
// opens: a link there is not followed, a FIFO not waited on. True with *id
// (unknown when neither name is taken: the engine's open then fails);
// false after logging the refusal, with what of table for the message.
bool engine_path_check(const std::string& path, const char* what, const char* table, FileIdentity* id) {
  std::string why;
  bool ok = regular_entry_check(path, id, &why);
  if (ok && !id->known()) ok = regular_entry_check(path + ".vdb", id, &why);
  if (!ok) tbl_log("The %s of \"%s\", %s, is refused: %s\n", what, table, path.c_str(), why.c_str());
  return ok;
}

// Whether the file the engine opened on t is the one engine_path_check
// found (when it found one); logs when not.
bool engine_opened_checked(const VdbTable* t, const FileIdentity& id, const char* table) {
  if (!id.known() || conversion_handle_identity(t->channel->handle) == id) return true;
  tbl_log("The table file of \"%s\", %s, was replaced while it was opened; it is left alone\n", table, t->path);
  return false;
}

size_t trimmed(const uint8_t* bytes, size_t width) {
  size_t n = strnlen(reinterpret_cast<const char*>(bytes), width);
  while (n > 0 && bytes[n - 1] == ' ') --n;
  return n;
}

bool ends_with_sq(const char* path, size_t length) {
  if (length < 2) return false;
  const char a = path[length - 2];
  const char b = path[length - 1];
  return (a == 's' || a == 'S') && (b == 'q' || b == 'Q');
}

// Whether text begins with the word CREATE (either case) and a blank.
bool word_create_at(const char* text) {
  static const char kWord[] = "CREATE";
  for (int i = 0; i < 6; ++i) {
    const char c = text[i];
    if ((c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c) != kWord[i]) return false;
  }
  return text[6] == ' ' || text[6] == '\t' || text[6] == '\n' || text[6] == '\r';
}

// Reads a dictionary or a table's stored schema into data-definition text.
int dictionary_schema(const char* path, bool stored, const char* table_name, char** text_out) {
  DictRecord* list = nullptr;
  DictContext context;
  int r = kDictOk;
  if (stored) {
    r = dict_init(&context, path);
    if (r != kDictOk) {
      tbl_log("Couldn't init. dictionary for \"%s\", error %s, file %s\n", table_name, error_message(r), path);
      return r;
    }
    r = dict_load_from_table(path, &list, &context);
    if (r != kDictOk)
      tbl_log("Couldn't load dictionary for \"%s\", error %s, file %s\n", table_name, error_message(r), path);
  } else {
    r = dict_load(path, &list, 0, nullptr);
    if (r != kDictOk) {
      tbl_log("Couldn't load dictionary for \"%s\", error %s, file %s\n", table_name, error_message(r), path);
      dict_free(list);
      return r;
    }
    r = dict_init(&context, path);
    if (r != kDictOk) {
      tbl_log("Couldn't init. dictionary for \"%s\", error %s, file %s\n", table_name, error_message(r), path);
      dict_free(list);
      return r;
    }
    r = dict_process_indices(&context, list);
    if (r != kDictOk)
      tbl_log("Couldn't process indices for \"%s\", error %s, file %s\n", table_name, error_message(r), path);
  }
  if (r == kDictOk) {
    SchemaText text;
    r = schema_write_create_table(SchemaWriteRequest{table_name, list, &context, &text});
    if (r == kDictOk && text.data != nullptr) {
      *text_out = text.data;
      text.data = nullptr;
    } else {
      if (r == kDictOk) r = kErrSchemaMemory;
      if (r == kErrSchemaMemory)
        tbl_log("Couldn't allocate memory for schema for \"%s\"\n", table_name);
      else
        tbl_log("Couldn't write schema for \"%s\", error %s\n", table_name, error_message(r));
    }
    schema_text_free(&text);
  }
  dict_context_free(&context);
  dict_free(list);
  return r == kDictOk ? 0 : r;
}

// Releases a whole-file lock that vdb_file_lock_take took, on every way
// out of the copy (a raise included).
struct FileLockHold {
  VdbTable* table;
  bool took;
  FileLockHold(VdbTable* t, bool taken) : table(t), took(taken) {}
  FileLockHold(const FileLockHold&) = delete;
  FileLockHold& operator=(const FileLockHold&) = delete;
  ~FileLockHold() { vdb_file_lock_drop(table, took); }
};

// Keeps the new table's header in its buffer alone for the copy: the
// batches neither read it back, nor lock it, nor write it; it is written
// once when the copy is done (copy_records). The file is no table anyone may
// use until then: it is held under its whole-file lock, and a copy that
// stops part-way is deleted with it.
struct HeaderInMemory {
  VdbTable* table;
  uint8_t was;
  explicit HeaderInMemory(VdbTable* t) : table(t), was(t->header_in_memory) { t->header_in_memory = 1; }
  HeaderInMemory(const HeaderInMemory&) = delete;
  HeaderInMemory& operator=(const HeaderInMemory&) = delete;
  ~HeaderInMemory() { table->header_in_memory = was; }
};

// The copy's buffer, freed on every way out of it (a raise included).
struct BatchBuffer {
  uint8_t* bytes;
  // Its pages are had at once: the first batch would otherwise fault them
  // in one by one inside the read.
  explicit BatchBuffer(size_t size) : bytes(static_cast<uint8_t*>(heap_alloc(size))) {
    plat::plat_vm_prefault(bytes, size);
  }
  BatchBuffer(const BatchBuffer&) = delete;
  BatchBuffer& operator=(const BatchBuffer&) = delete;
  ~BatchBuffer() { heap_free(bytes); }
};

// The slot of record k of a batch in its page images: slot k % per_page of
// image k / per_page.
uint8_t* batch_slot(uint8_t* images, uint32_t k, uint32_t length, uint32_t per_page, uint32_t page_size) {
  return images + size_t{k / per_page} * page_size + kV7PageHeaderSize + size_t{k % per_page} * length;
}

// Closes up the live records among count records read into the slots of
// page images (record k in batch_slot k; a deleted one has the free-slot
// mark in byte 0): the live ones move down over the deleted ones, in their
// order, so that they fill the slots from the first on; each run of live
// records moves in one piece a page. Returns the number of live records.
// A record only moves to a lower slot, so none is overwritten before it
// has moved.
uint32_t close_up_slots(uint8_t* images, uint32_t count, uint32_t length, uint32_t per_page, uint32_t page_size) {
  // Most batches hold no deleted record: one look at each mark, page by page.
  bool deleted = false;
  for (uint32_t k = 0; k < count && !deleted;) {
    const uint8_t* marks = batch_slot(images, k, length, per_page, page_size);
    const uint32_t n = std::min(per_page, count - k);
    for (uint32_t j = 0; j < n; ++j) deleted |= marks[size_t{j} * length] == kV7FreeSlotMark;
    k += n;
  }
  if (!deleted) return count;
  auto slot = [&](uint32_t k) { return batch_slot(images, k, length, per_page, page_size); };
  uint32_t placed = 0;
  for (uint32_t i = 0; i < count;) {
    if (*slot(i) == kV7FreeSlotMark) {
      ++i;
      continue;
    }
    // The run of live records from i within i's page.
    uint32_t end = i + 1;
    while (end < count && end % per_page != 0 && *slot(end) != kV7FreeSlotMark) ++end;
    while (i < end) {
      const uint32_t n = std::min(end - i, per_page - placed % per_page);
      if (placed != i) std::memmove(slot(placed), slot(i), size_t{n} * length);
      i += n;
      placed += n;
    }
  }
  return placed;
}

void log_raise(const char* table_name, int number, const SqlStatement* statement) {
  tbl_log("Couldn't parse statement for %s, error %s\n", table_name, error_message(number));
  if (statement != nullptr && statement->error_text != nullptr && statement->error_text[0] != 0)
    tbl_log("<<%s>>\n", statement->error_text);
}

// The copied records on their way to the disk while the indexes are built:
// a flush of the new file of its own thread, started once the records are
// in the file. Its outcome is waited for before the flush that makes the
// conversion durable, and a failure fails the conversion (a failed flush
// reports its error once: the later flush would not see it).
class EarlyFlush {
 public:
  EarlyFlush() = default;
  EarlyFlush(const EarlyFlush&) = delete;
  EarlyFlush& operator=(const EarlyFlush&) = delete;
  ~EarlyFlush() { wait(); }
  // h stays open until wait() has returned.
  void start(const plat::PlatHandle& h) {
    if (thread_.joinable()) return;
    try {
      thread_ = std::thread([this, &h] { flushed_ = plat::plat_file_flush(h); });
    } catch (const std::system_error&) {
      // Without a thread the flush at the end does all of it.
    }
  }
  // True unless the flush ran and failed.
  bool wait() {
    if (thread_.joinable()) thread_.join();
    return flushed_;
  }

 private:
  std::thread thread_;
  bool flushed_ = true;
};

// What a rebuild works on.
struct Rebuild {
  VdbDatabase* db;
  VdbTable* old_table;
  const char* table_name;  // the catalogue name, or in file mode the file's
  const char* new_name;
  const std::string* directory;
  const std::string* new_path;
  bool catalogue_mode;
  int build_indexes;
  EarlyFlush* early_flush;
  ConversionJournal* journal;      // the conversion's journal, as last written
  const std::string* journal_path;
  plat::PlatHandle* new_file;      // receives a handle of the new file, kept for its flushes
};

// Takes the new file that CREATE TABLE made, open on t for the copy, before
// a record goes into it: makes sure it is that file (a regular file of the
// running account's own with one name that is neither the old file nor the
// catalogue: in a folder others may write, only this run can have made
// such a file under the name just now), records its identity in the
// journal, gives it the old file's owner, group and permission bits, and
// keeps a handle of it in *b.new_file. The new file is made private (the
// creation mask of the run), so nothing of the table is readable to anyone
// else before it has the old file's access. False after logging.
bool take_new_file(const Rebuild& b, VdbTable* t) {
  const char* path = b.new_path->c_str();
  plat::PlatFileInfo info;
  if (!handle_info(t->channel->handle, &info)) {
    tbl_log("Table \"%s\": the new file %s cannot be asked what it is\n", b.table_name, path);
    return false;
  }
  const FileIdentity id = file_identity(info);
  if (!plat::plat_file_info_is_file(info) || info.owner != plat::plat_current_user_id() || info.links != 1 ||
      id == b.journal->old_file || id == b.journal->catalogue) {
    tbl_log("Table \"%s\": the new file %s is not the file CREATE TABLE made (a file of account %u with %u "
            "names); it is left alone\n",
            b.table_name, path, info.owner, info.links);
    return false;
  }
  b.journal->new_file = id;
  std::string why;
  if (!journal_write(*b.journal_path, *b.journal, &why)) {
    tbl_log("Couldn't write the conversion journal %s for \"%s\": %s\n", b.journal_path->c_str(), b.table_name,
            why.c_str());
    return false;
  }
  if (!plat::plat_file_take_access(t->channel->handle, b.old_table->channel->handle)) {
    tbl_log("Table \"%s\": the new file %s cannot be given the owner, group and mode of %s\n", b.table_name, path,
            b.old_table->path);
    return false;
  }
  if (!b.new_file->valid() && !plat::plat_handle_dup(t->channel->handle, *b.new_file)) {
    tbl_log("Table \"%s\": the new file %s cannot be kept open for its flush\n", b.table_name, path);
    return false;
  }
  return true;
}

// Opens the new table for writing: through the catalogue by name, or by its
// path in file mode. Raises 666.
VdbTable* open_new_table(const Rebuild& b) {
  VdbTable* t = nullptr;
  StatusCode s = vdb_table_new(b.catalogue_mode ? b.db : nullptr, &t);
  if (s == kStatusOk) {
    if (b.catalogue_mode)
      s = b.db->catalogue_ops->catalogue_op_open(t, b.table_name, 'W', 0);
    else
      s = vdb_table_open(t, 'W', b.new_path->c_str(), b.db->partition, 0, 0);
    if (s == kStatusOk && t->format == kVdbFormat7) s = vdb7_ensure_header(t);
  }
  if (s != kStatusOk || t == nullptr || t->format != kVdbFormat7) {
    vdb_table_free(t);
    sql_throw(kErrOpenNewTable, b.catalogue_mode ? b.table_name : b.new_path->c_str());
  }
  if (!take_new_file(b, t)) {
    t->ops->vdb_op_close(t);
    vdb_table_free(t);
    sql_throw(kErrOpenNewTable, b.catalogue_mode ? b.table_name : b.new_path->c_str());
  }
  return t;
}

// Parses and runs each statement of text; 0, or the engine error number of
// the statement that failed (logged).
int run_schema(const Rebuild& b, const char* text) {
  size_t starts[kMaxStatements];
  const size_t count = schema_statement_starts(text, starts, kMaxStatements);
  const size_t total = std::strlen(text);
  RebuildRequest request{b.catalogue_mode ? b.table_name : nullptr, b.new_name, b.directory->c_str(), b.new_path->c_str(),
                         static_cast<int32_t>(std::min<uint32_t>(b.old_table->old_fields.live_records, INT32_MAX)),
                         static_cast<int32_t>(b.old_table->old_fields.record_length), b.build_indexes};
  SqlConnection connection{b.db};
  SqlCursor cursor{nullptr, &connection};
  int failed = 0;
  bool created = false;
  for (size_t i = 0; i < count && failed == 0; ++i) {
    const size_t end = i + 1 < count ? starts[i + 1] : total;
    g_request = &request;
    char* message = nullptr;
    const StatusCode prepared = sql_prepare(&cursor, text + starts[i], end - starts[i], rebuild_dispatch, &message);
    g_request = nullptr;
    SqlStatement* statement = cursor.statement;
    if (prepared == kSqlPrepareEmpty) {
      heap_free(message);
      continue;
    }
    if (prepared != kStatusOk) {
      // A raise keeps its own number; a syntax error, a parse stopped by an
      // action and a refused prepare step are 670.
      failed = prepared == kSqlPrepareRaised && statement != nullptr && statement->error_number != 0
                   ? statement->error_number
                   : kErrParseSchema;
      tbl_log("Couldn't parse statement for %s, error %s\n", b.table_name, error_message(failed));
      if (message != nullptr && message[0] != 0) {
        for (char* m = message; *m != 0; ++m)
          if (*m == '\n' || *m == '\r' || *m == '\t') *m = ' ';  // one log line
        tbl_log("<<%s>>\n", message);
      }
      else if (prepared != kSqlPrepareRaised && prepared != kSqlPrepareSyntaxError && prepared != kSqlPrepareParseError)
        tbl_log("<<%s>>\n", error_status_text(prepared));
      heap_free(message);
      break;
    }
    heap_free(message);
    const int32_t kind = statement->parse.kind;
    if (kind != 22 && !(kind == 23 && b.build_indexes)) continue;
    failed = sql_protected(statement, [&] {
      if (const StatusCode s = sql_execute_ddl(&cursor); s != kStatusOk) sql_throw_status(s, b.table_name);
      if (kind == 22) {
        VdbTable* new_table = open_new_table(b);
        copy_records(b.old_table, new_table, b.table_name);
        const StatusCode closed = new_table->ops->vdb_op_close(new_table);
        vdb_table_free(new_table);
        if (closed != kStatusOk) sql_throw(kErrWriteNewTable, b.table_name);
        b.early_flush->start(*b.new_file);
      }
    });
    if (failed != 0)
      log_raise(b.table_name, failed, statement);
    else if (kind == 22)
      created = true;
  }
  sql_close_statement(&cursor, 1);
  if (failed == 0 && !created) {
    // A schema without CREATE TABLE (empty, or comments only) makes no new
    // table: the conversion has failed, and is undone as any failure is.
    tbl_log("Couldn't parse statement for %s, error %s\n", b.table_name, error_message(kErrParseSchema));
    tbl_log("<<the schema holds no CREATE TABLE>>\n");
    failed = kErrParseSchema;
  }
  return failed;
}

// Deletes the catalogue entry at id under its record lock; logs the step
// that failed with the texts given.
StatusCode lock_and_delete(VdbDatabase* db, RowId id, const char* name, const char* lock_text,
                           const char* delete_text) {
  VdbTable* catalogue = db->catalogue;
  StatusCode s = catalogue->ops->vdb_op_lock_record(catalogue, id);
  if (s != kStatusOk) {
    tbl_log(lock_text, name, s);
    return s;
  }
  s = catalogue->ops->vdb_op_delete_record(catalogue, id, 0, 0);
  if (s != kStatusOk) tbl_log(delete_text, name, s);
  return s;
}

// Puts the old entry back in place of the one CREATE TABLE added; the
// caller aborts when this fails.
StatusCode restore_old_entry(VdbDatabase* db, const char* name, uint8_t* old_entry, size_t path_length) {
  uint8_t entry[kOldCatEntrySize];
  std::memset(entry, ' ', sizeof entry);
  RowId id{};
  if (vdb_old_catalogue_read(db, name, entry, 0, &id) == kStatusOk) {
    const StatusCode s = lock_and_delete(db, id, name, "Locking new catalgue entry failed for %s, error %x\n",
                                         "Deleteing new catalogue entry failed for %s, error %x\n");
    if (s != kStatusOk) return s;
  }
  if (kOldCatDictionary + path_length < kOldCatWriteFlag)
    std::memset(old_entry + kOldCatDictionary + path_length, ' ', kOldCatWriteFlag - kOldCatDictionary - path_length);
  RowId added{};
  const StatusCode s =
      db->catalogue->ops->vdb_op_add_record(db->catalogue, ByteSpan{old_entry, kOldCatEntrySize}, 0, &added);
  if (s != kStatusOk) {
    tbl_log("Writing old catalgue entry back failed for %s, error %x\n", name, s);
  }
  return s;
}

// Patches the entry CREATE TABLE added with the old entry's naming mode,
// company and module codes; aborts the program when that fails.
void patch_new_entry(VdbDatabase* db, const char* name, const uint8_t* old_entry) {
  uint8_t entry[kOldCatEntrySize];
  std::memset(entry, ' ', sizeof entry);
  RowId id{};
  if (vdb_old_catalogue_read(db, name, entry, 0, &id) != kStatusOk) return;
  VdbTable* catalogue = db->catalogue;
  StatusCode s = catalogue->ops->vdb_op_lock_record(catalogue, id);
  if (s != kStatusOk) {
    tbl_log("Locking new catalgue entry failed for %s, error %x\n", name, s);
    tbl_abort();
  }
  std::memcpy(entry + kOldCatNameMode, old_entry + kOldCatNameMode, 5);
  s = catalogue->ops->vdb_op_update_record(catalogue, id, ByteSpan{entry, kOldCatEntrySize}, 0);
  if (s != kStatusOk) {
    tbl_log("Rewriting new catalog entry failed for %s, error %x\n", name, s);
    tbl_abort();
  }
}

// Takes a failed rebuild back: the old entry in place of any the rebuild
// added (catalogue mode; the program aborts when that fails), the new file
// (when it is the one the rebuild made: conversion_remove_new_file) and the
// journal removed.
void undo_rebuild(VdbDatabase* db, const char* table_name, uint8_t* old_entry, size_t dictionary_length,
                  const ConversionJournal& journal, const std::string& journal_path) {
  if (old_entry != nullptr && restore_old_entry(db, table_name, old_entry, dictionary_length) != kStatusOk) tbl_abort();
  conversion_remove_new_file(journal);
  journal_remove_flushed(db, journal_path);
}

// A handle closed when it goes.
struct HandleHold {
  plat::PlatHandle h;
  HandleHold() = default;
  HandleHold(const HandleHold&) = delete;
  HandleHold& operator=(const HandleHold&) = delete;
  ~HandleHold() {
    if (h.valid()) plat::plat_handle_close(h);
  }
};

void close_old(VdbTable* t) {
  t->ops->vdb_op_close(t);
  vdb_table_free(t);
}

// The steps common to both modes once the old table is open and its schema
// text made: journal, rebuild, patch, rename. 0 or the failure.
StatusCode convert_open_table(VdbDatabase* db, VdbTable* old_table, const char* table_name, const char* text,
                              uint8_t* old_entry, RowId entry_id, size_t dictionary_length,
                              const std::string& journal_path, int build_indexes) {
  const bool catalogue_mode = old_entry != nullptr;
  const std::string old_path = old_table->path;
  const std::string directory = directory_of(old_table->path);
  char new_name[256];
  convert_new_name(old_table->path, new_name, sizeof new_name);
  const std::string new_path = convert_new_path(old_table->path);
  if (const std::string there = entry_at(new_path); !there.empty()) {
    tbl_log("Table \"%s\": the new file %s exists already (%s)\n", table_name, new_path.c_str(), there.c_str());
    return kConvertNewFileExists;
  }
  ConversionJournal journal;
  journal.has_entry = catalogue_mode;
  if (catalogue_mode) {
    std::memcpy(journal.entry, old_entry, kOldCatEntrySize);
    journal.catalogue = conversion_handle_identity(db->catalogue->channel->handle);
  }
  journal.old_file = conversion_handle_identity(old_table->channel->handle);
  journal.table_name = table_name;
  journal.old_path = old_path;
  journal.new_path = new_path;
  std::string why;
  if (!journal_write(journal_path, journal, &why)) {
    tbl_log("Couldn't write the conversion journal %s for \"%s\": %s\n", journal_path.c_str(), table_name,
            why.c_str());
    return kConvertJournalWrite;
  }
  if (catalogue_mode) {
    const StatusCode s = lock_and_delete(db, entry_id, table_name,
                                         "Couldn't lock old entry in catalogue for \"%s\", error %x\n",
                                         "Couldn't delete old entry from catalogue for \"%s\", error %x\n");
    if (s != kStatusOk) {
      journal_remove(journal_path);
      return s;
    }
  }
  HandleHold new_file;
  EarlyFlush early_flush;
  const Rebuild rebuild{db,           old_table,      table_name,    new_name,     &directory,
                        &new_path,    catalogue_mode, build_indexes, &early_flush, &journal,
                        &journal_path, &new_file.h};
  if (run_schema(rebuild, text) != 0) {
    early_flush.wait();
    undo_rebuild(db, table_name, old_entry, dictionary_length, journal, journal_path);
    return kConvertRebuildFailed;
  }
  if (catalogue_mode) patch_new_entry(db, table_name, old_entry);
  // What the journal's second phase vouches for is on the disk before the
  // journal says it: the new file whole, and the catalogue naming it.
  const bool flushed_early = early_flush.wait();
  if (!flushed_early || !new_file.h.valid() || !conversion_flush(db, new_file.h, new_path)) {
    tbl_log("Couldn't flush the new file %s of \"%s\" to the disk; the conversion is undone\n", new_path.c_str(),
            table_name);
    undo_rebuild(db, table_name, old_entry, dictionary_length, journal, journal_path);
    return kConvertJournalWrite;
  }
  journal.phase = kJournalRebuilt;
  if (!journal_write(journal_path, journal, &why)) {
    // The journal still says "rebuilding": were the old file renamed now, an
    // interruption before the journal goes would make the next run undo a
    // finished conversion whose old file is no longer in place. The
    // conversion is undone instead, while the old file is where it was.
    tbl_log("Couldn't write the conversion journal %s for \"%s\" (%s); the conversion is undone\n",
            journal_path.c_str(), table_name, why.c_str());
    undo_rebuild(db, table_name, old_entry, dictionary_length, journal, journal_path);
    return kConvertJournalWrite;
  }
  return kStatusOk;
}

// The last step of both modes: the old file goes aside, the journal goes,
// each on the disk (the folders flushed) before the next step and before
// the conversion is reported.
void finish(VdbTable* old_table, const std::string& journal_path) {
  const std::string old_path = old_table->path;
  close_old(old_table);
  plat::plat_file_rename(old_path, old_path + ".bak");
  plat::plat_file_flush_folder(old_path);
  journal_remove_flushed(nullptr, journal_path);
}

}  // namespace

void convert_new_name(const char* old_path, char* out, size_t size) {
  const char* name = old_path;
  for (const char* p = old_path; *p != 0; ++p)
    if (*p == '/' || *p == '\\') name = p + 1;
  size_t n = 0;
  for (; name[n] != 0 && n + 1 < size; ++n) out[n] = name[n] == '.' ? '_' : name[n];
  out[n] = 0;
}

std::string convert_new_path(const char* old_path) {
  char new_name[256];
  convert_new_name(old_path, new_name, sizeof new_name);
  std::string path = directory_of(old_path);
  if (!path.empty() && path.back() != '/' && path.back() != '\\') path += '/';
  return path + new_name + ".vdb";
}

size_t schema_statement_starts(const char* text, size_t* starts, size_t max) {
  size_t count = 0;
  char quote = 0;
  bool line_start = true;
  for (size_t i = 0; text[i] != 0; ++i) {
    const char c = text[i];
    if (quote != 0) {
      if (c == quote) quote = 0;  // a doubled quote closes and opens again
      continue;
    }
    // Comments, as the lexer skips them: a line whose first character
    // (after blanks) is '#', and a text between "/*" and "*/". A quote or
    // the word CREATE inside one is no part of a statement.
    if (line_start && c == '#') {
      while (text[i + 1] != 0 && text[i + 1] != '\n') ++i;
      continue;  // the line end that follows starts a line again
    }
    if (c == '/' && text[i + 1] == '*') {
      i += 2;
      while (text[i] != 0 && !(text[i] == '*' && text[i + 1] == '/')) ++i;
      if (text[i] == 0) break;
      ++i;  // on the closing '/'
      line_start = false;
      continue;
    }
    if (line_start && word_create_at(text + i)) {
      if (count < max) starts[count++] = i;
    }
    if (c == '\'' || c == '"') quote = c;
    line_start = c == '\n' || (line_start && (c == ' ' || c == '\t' || c == '\r'));
  }
  if (count == 0 && max > 0) starts[count++] = 0;
  return count;
}

void copy_records(VdbTable* old_table, VdbTable* new_table, const char* table_name) {
  const uint32_t record_length = static_cast<uint32_t>(new_table->record_length);
  if (record_length == 0 || record_length != old_table->old_fields.record_length) sql_throw(kErrWriteNewTable, table_name);
  const uint32_t per_page = vdb7_slots_per_page(new_table->page_size, record_length);
  if (per_page == 0 || per_page != new_table->slots_per_page) sql_throw(kErrWriteNewTable, table_name);
  const uint32_t batch = per_page * kBatchPages;
  // The new file is held under its whole-file lock for the copy: each batch
  // write's header lock rides on it instead of locking and releasing the
  // header's bytes once a batch, and no other handle sees a half-copied
  // table.
  bool took = false;
  if (vdb_file_lock_take(new_table, &took) != kStatusOk) sql_throw(kErrWriteNewTable, table_name);
  const FileLockHold hold{new_table, took};
  // One buffer serves the whole copy: each batch is read straight into the
  // slots of the new file's data pages in it (one scattering read), closed
  // up over its deleted records, and written from there as whole pages.
  const BatchBuffer buffer(size_t{kBatchPages} * new_table->page_size);
  if (buffer.bytes == nullptr) sql_throw(kErrBatchMemory, table_name);
  const VdbOldPlacement slots{buffer.bytes + kV7PageHeaderSize, per_page, new_table->page_size, kBatchPages};
  // The header as the copy starts: read under its lock, which also puts
  // back a write a killed writer left cut.
  if (vdb7_load_header(new_table, 1, 0) != kStatusOk) sql_throw(kErrWriteNewTable, table_name);
  vdb7_end_update(new_table, kStatusOk);
  std::optional<HeaderInMemory> in_memory(std::in_place, new_table);
  uint32_t position = 1;
  uint64_t copied = 0;  // records read, deleted ones included
  uint64_t stored = 0;  // records written to the new table
  uint64_t next_progress = kProgressEvery;
  StatusCode s = kStatusOk;
  for (;;) {
    int32_t count = static_cast<int32_t>(batch);
    RowId last{};
    s = vdb_old_read_batch_placed(old_table, RowId{0, position}, &count, slots, &last);
    if (s != kStatusOk) break;
    const uint32_t live =
        close_up_slots(buffer.bytes, static_cast<uint32_t>(count), record_length, per_page, new_table->page_size);
    int32_t written = 0;
    const StatusCode w = vdb7_write_page_images(new_table, buffer.bytes, live, &written);
    if (w != kStatusOk) {
      tbl_log("Error writing to %s, error %x\n", new_table->path, w);
      sql_throw(kErrWriteNewTable, table_name);
    }
    // The batch starts on its way to the disk while the next one is read:
    // the flush that makes the new file durable (conversion_flush) then
    // finds most of its work done.
    plat::plat_file_write_out(new_table->channel->handle, 0, 0);
    position += static_cast<uint32_t>(count);
    copied += static_cast<uint64_t>(count);
    stored += static_cast<uint64_t>(written);
    if (copied >= next_progress) {
      tbl_log("Table \"%s\": %llu records read, %llu copied\n", table_name, static_cast<unsigned long long>(copied),
              static_cast<unsigned long long>(stored));
      next_progress = copied + kProgressEvery;
    }
  }
  if (status_module(s) != 2) {
    tbl_log("Error reading old file %s, erro %x\n", old_table->path, s);
    sql_throw(kErrReadOldTable, table_name);
  }
  put_be(new_table->header + kV7SerialCounter, old_table->old_fields.serial_counter, 4);
  put_be(new_table->header + kV7SerialColumn, old_table->old_fields.serial_column, 2);
  in_memory.reset();
  if (vdb7_write_header(new_table, false) != kStatusOk) sql_throw(kErrWriteNewTable, table_name);
  tbl_log("Table \"%s\": %llu records read, %llu copied\n", table_name, static_cast<unsigned long long>(copied),
          static_cast<unsigned long long>(stored));
}

int load_table_schema(VdbDatabase* db, const char* path, size_t length, const char* table_name,
                      const char* table_path, char** text_out) {
  *text_out = nullptr;
  const std::string given(path, length);
  if (ends_with_sq(path, length)) {
    // Read as a regular file of its folder (never through a link, never a
    // FIFO waited on), within a size limit.
    const std::string file = conversion_database_path(db, given);
    std::string bytes;
    std::string why;
    const int found = read_regular_file(file, kSchemaTextMax, &bytes, nullptr, &why);
    char* text = found > 0 ? static_cast<char*>(heap_alloc(bytes.size() + 1)) : nullptr;
    const StatusCode s = found == 0 ? kStatusNotFound : found < 0 ? kStatusOpenFailed
                         : text == nullptr                        ? kStatusNoMemoryLoad
                                                                  : kStatusOk;
    if (s != kStatusOk) {
      tbl_log("Couldn't load sq file for \"%s\", error %s, file %s\n", table_name, error_message(static_cast<int>(s)),
              file.c_str());
      if (!why.empty()) tbl_log("The schema text %s is refused: %s\n", file.c_str(), why.c_str());
      return static_cast<int>(s);
    }
    std::memcpy(text, bytes.data(), bytes.size());
    text[bytes.size()] = 0;
    *text_out = text;
    return 0;
  }
  if (length == 0) {
    // No dictionary named: a schema text or dictionary beside the table
    // file (its path, less a ".vdb", with ".sq" or ".dd"), else the schema
    // the file stores.
    std::string base = table_path;
    if (base.size() > 4 && (base.compare(base.size() - 4, 4, ".vdb") == 0 || base.compare(base.size() - 4, 4, ".VDB") == 0))
      base.resize(base.size() - 4);
    for (const char* suffix : {".sq", ".dd"}) {
      const std::string beside = base + suffix;
      if (!entry_at(beside).empty())
        return load_table_schema(nullptr, beside.c_str(), beside.size(), table_name, table_path, text_out);
    }
    return dictionary_schema(table_path, true, table_name, text_out);
  }
  // A dictionary is a table the engine opens by its path.
  FileIdentity dictionary;
  if (!engine_path_check(given, "dictionary", table_name, &dictionary)) return static_cast<int>(kStatusOpenFailed);
  return dictionary_schema(given.c_str(), false, table_name, text_out);
}

StatusCode convert_table(VdbDatabase* db, const char* name, int build_indexes) {
  uint8_t entry[kOldCatEntrySize];
  std::memset(entry, ' ', sizeof entry);
  RowId id{};
  StatusCode s = vdb_old_catalogue_read(db, name, entry, 0, &id);
  // The table file lies in a folder others may write: the engine's open is
  // given only a regular file at its name.
  FileIdentity checked;
  if (s == kStatusOk) {
    const std::string file = conversion_database_path(
        db, std::string(reinterpret_cast<const char*>(entry + kOldCatPath), trimmed(entry + kOldCatPath, kOldCatPathWidth)));
    if (!engine_path_check(file, "table file", name, &checked)) return kStatusOpenFailed;
  }
  VdbTable* t = nullptr;
  if (s == kStatusOk) s = vdb_table_new(db, &t);
  if (s == kStatusOk) s = db->catalogue_ops->catalogue_op_open(t, name, 'R', 0);
  if (s != kStatusOk) {
    tbl_log("Failed to open table \"%s\", error %x\n", name, s);
    vdb_table_free(t);
    return s;
  }
  if (!engine_opened_checked(t, checked, name)) {
    close_old(t);
    return kStatusOpenFailed;
  }
  if (t->format == kVdbFormat7) {
    tbl_log("Table \"%s\" is already type 7 !\n", name);
    close_old(t);
    return kStatusOk;
  }
  // The catalogue's own entry, however it spells the catalogue's file.
  if (plat::plat_file_same(t->path, db->catalogue->path)) {
    tbl_log("Can't convert the catalogue to type 7\n");
    close_old(t);
    return kStatusOk;
  }
  const size_t dictionary_length = trimmed(entry + kOldCatDictionary, kOldCatDictionaryWidth);
  char* text = nullptr;
  const int r = load_table_schema(db, reinterpret_cast<const char*>(entry + kOldCatDictionary), dictionary_length,
                                  name, t->path, &text);
  if (r != 0) {
    close_old(t);
    return static_cast<StatusCode>(r);
  }
  const std::string journal_path = journal_path_for(db->catalogue->path);
  s = convert_open_table(db, t, name, text, entry, id, dictionary_length, journal_path, build_indexes);
  heap_free(text);
  if (s != kStatusOk) {
    close_old(t);
    return s;
  }
  finish(t, journal_path);
  tbl_log("Table \"%s\" successfully converted\n", name);
  return kStatusOk;
}

StatusCode convert_file(VdbDatabase* db, const char* path, const char* schema_path, int build_indexes) {
  const std::string journal_path = journal_path_for(path);
  FileIdentity checked;
  if (!engine_path_check(path, "table file", path, &checked)) return kStatusOpenFailed;
  VdbTable* t = nullptr;
  StatusCode s = vdb_table_new(db, &t);
  if (s == kStatusOk) s = vdb_table_open(t, 'R', path, db->partition, 0, 0);
  if (s != kStatusOk) {
    tbl_log("Failed to open file \"%s\", error %x: %s\n", path, s, status_text_or_none(s));
    vdb_table_free(t);
    return s;
  }
  if (!engine_opened_checked(t, checked, path)) {
    close_old(t);
    return kStatusOpenFailed;
  }
  if (t->format == kVdbFormat7) {
    tbl_log("Table \"%s\" is already type 7 !\n", path);
    close_old(t);
    return kStatusOk;
  }
  char name[256];
  convert_new_name(t->path, name, sizeof name);
  char* text = nullptr;
  const int r = load_table_schema(nullptr, schema_path, std::strlen(schema_path), name, t->path, &text);
  if (r != 0) {
    close_old(t);
    return static_cast<StatusCode>(r);
  }
  s = convert_open_table(db, t, name, text, nullptr, RowId{}, 0, journal_path, build_indexes);
  heap_free(text);
  if (s != kStatusOk) {
    close_old(t);
    return s;
  }
  finish(t, journal_path);
  tbl_log("File \"%s\" successfully converted\n", path);
  return kStatusOk;
}

}  // namespace vorn
