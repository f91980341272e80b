// The old-format catalogue operations (see catalogue_old.h).
#include "sql/db/catalogue_old.h"

#include <cstring>

#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "sql/db/database.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_index.h"

namespace vorn {

namespace {

// Length of width bytes without trailing blanks (a NUL ends the text too).
size_t trimmed_length(const uint8_t* bytes, size_t width) {
  // A full field carries no NUL, so the scan is bounded by width. "AB  " in four bytes starts at 4
  // and ends at 2; a field of blanks ends at 0.
  size_t n = strnlen(reinterpret_cast<const char*>(bytes), width);
  while (n > 0 && bytes[n - 1] == ' ') --n;
  return n;
}

VdbDatabase* handle_database(const VdbTable* t) {
  const auto* env = static_cast<const DbEnvironment*>(t->environment);
  return env != nullptr ? env->first_db : nullptr;
}

}  // namespace

StatusCode vdb_old_catalogue_open(VdbTable* t, const char* name, char mode, int32_t scratch_allowed) {
  VdbDatabase* db = handle_database(t);
  if (db == nullptr || db->catalogue == nullptr) return kCatStatusNoDatabase;
  uint8_t entry[kOldCatEntrySize];
  // Blanks first, so that bytes the read leaves alone are trimmed away like padding.
  std::memset(entry, ' ', sizeof entry);
  RowId id{};
  StatusCode status = vdb_old_catalogue_read(db, name, entry, 0, &id);
  if (status != kStatusOk) return status == kOldCatStatusNotInCatalogue ? kOldCatOpenNotFound : status;
  // Set before the refusals below, so a refused open still leaves the entry's row id in the
  // handle.
  t->file_identity = id;
  // Tested after the lookup: an unknown name reports not found even in mode 'D'. This return and
  // the two refusals below leave the naming mode and the permission level untouched.
  if (mode == 'D' || mode == 'd') return kOldCatOpenModeD;
  const char upper = (mode >= 'a' && mode <= 'z') ? static_cast<char>(mode - 'a' + 'A') : mode;
  // Only an exact 'Y' lets a table be opened for writing; a blank flag refuses it. Reading passes
  // in either case of the letter.
  if (entry[kOldCatWriteFlag] != 'Y' && upper != 'R') return kOldCatOpenReadOnly;
  if (upper != 'R' && db->partition <= 0) return kOldCatOpenNoPartition;
  char path[kOldCatPathWidth + 1];
  const size_t n = trimmed_length(entry + kOldCatPath, kOldCatPathWidth);
  std::memcpy(path, entry + kOldCatPath, n);
  path[n] = 0;
  status = vdb_table_open(t, mode, path, db->partition, 1, scratch_allowed != 0);
  if (status == kStatusOk) {
    const size_t name_length = std::strlen(name);
    auto* copy = static_cast<char*>(heap_alloc(name_length + 1));
    if (copy == nullptr) {
      status = kDbStatusNoMemoryText;
    } else {
      std::memcpy(copy, name, name_length + 1);
      // The old name goes only once the copy exists, so a failed allocation leaves the handle with
      // the name it had.
      heap_free(t->table_name);
      t->table_name = copy;
    }
  }
  t->short_name_setting = entry[kOldCatNameMode];
  // The codes are two bytes with no NUL between them and the next field, so each is copied into a
  // terminated string for the permission lookup.
  const char company[3] = {static_cast<char>(entry[kOldCatCompany]), static_cast<char>(entry[kOldCatCompany + 1]), 0};
  const char module[3] = {static_cast<char>(entry[kOldCatModule]), static_cast<char>(entry[kOldCatModule + 1]), 0};
  t->permission = static_cast<uint8_t>(vdb_old_permission_level(db, company, module, 1));
  return status;
}

StatusCode vdb_old_catalogue_next(VdbDatabase* db, char* name_out, int32_t* length_out, char* flag_out,
                                  int32_t filter, uint8_t* row) {
  if (db == nullptr || db->catalogue == nullptr) return kCatStatusNoDatabase;
  uint8_t entry[kOldCatEntrySize];
  for (;;) {
    RowId id{};
    StatusCode status = vdb_old_read_next(db->catalogue, kOldCatIndex, nullptr, 0, 0, &id);
    if (status != kStatusOk) return status;
    // Blanked on every round, because the buffer may still hold an entry that the filter passed
    // over.
    std::memset(entry, ' ', sizeof entry);
    status = vdb_old_read_record(db->catalogue, id, entry, kOldCatEntrySize, 0, 0, nullptr, 0);
    if (status != kStatusOk) return status;
    if (filter) {
      const char company[3] = {static_cast<char>(entry[kOldCatCompany]),
                               static_cast<char>(entry[kOldCatCompany + 1]), 0};
      const char module[3] = {static_cast<char>(entry[kOldCatModule]), static_cast<char>(entry[kOldCatModule + 1]),
                              0};
      // A rejected entry only continues the loop. The index has already been stepped, so the next
      // round reads the following entry, and a run of rejected ones ends with the status of the
      // index step.
      if (!code_pair_match(company, db->company_list) || !code_pair_match(module, db->module_list) ||
          vdb_old_permission_level(db, company, module, 1) == 0)
        continue;
    }
    const size_t n = trimmed_length(entry + kOldCatLowerName, kOldCatNameWidth);
    std::memcpy(name_out, entry + kOldCatLowerName, n);
    name_out[n] = 0;
    if (length_out != nullptr) *length_out = static_cast<int32_t>(n);
    if (flag_out != nullptr) *flag_out = static_cast<char>(entry[kOldCatWriteFlag]);
    if (row != nullptr) std::memcpy(row, entry, kOldCatEntrySize);
    return kStatusOk;
  }
}

const CatalogueOps kOldCatalogueOps = {
    .catalogue_op_next = vdb_old_catalogue_next,
    .catalogue_op_open = vdb_old_catalogue_open,
};

// Has to run before db_open, which copies the operations pointer into the handle; a database
// already open keeps the pair it took.
void db_register_catalogue_ops() {
  db_set_catalogue_ops(kCatalogueOld, &kOldCatalogueOps);
  db_set_catalogue_ops(kCatalogueType7, &kVdb7CatalogueOps);
}

}  // namespace vorn
