// tblupgrade's program: options, log, partition slot, database open,
// catalogue backup and walk, messages and exit codes (see tblupgrade.h).
#include "tools/tblupgrade/tblupgrade.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/plat_time.h"
#include "platform/base/plat_error.h"
#include "platform/fs/plat_file.h"
#include "platform/fs/plat_fileinfo.h"
#include "platform/logon/plat_account.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/heap.h"
#include "runtime/base/release.h"
#include "runtime/base/session.h"
#include "runtime/base/status.h"
#include "runtime/chan/channel.h"
#include "runtime/files/options.h"
#include "runtime/pstat/pstat.h"
#include "sql/db/database.h"
#include "sql/ddl/ddl_check.h"
#include "sql/ddl/execute.h"
#include "sql/stmt/statement.h"
#include "storage/catalog/vdb_catalogue_layout.h"
#include "storage/core/vdb_errors.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old_layout.h"
#include "tools/tblupgrade/conversion_journal.h"
#include "tools/tblupgrade/convert.h"
#include "tools/tblupgrade/folder_files.h"

namespace vorn {

namespace {

plat::PlatHandle g_log;  // not valid: the standard error
char g_prefix[32];

// The creation mask of the run once its options are read: every file the
// run makes (the catalogue's backup, the journal, the new tables) is made
// private, and a file that stands for another is then given that file's
// access (a converted table its old file's, the backup the catalogue's), so
// that nothing is readable by more accounts than its original meanwhile.
constexpr uint32_t kPrivateCreationMask = 077;
// The pieces two files are compared in.
constexpr size_t kComparePiece = size_t{64} << 10;

struct Options {
  const char* database = "system";
  const char* table_file = nullptr;
  const char* schema_file = nullptr;
  int build_indexes = 0;
  bool usage = false;
};

void write_log(const char* text, size_t length) {
  if (g_log.valid()) {
    size_t put = 0;
    plat::plat_write(g_log, text, length, put);
  } else {
    std::fwrite(text, 1, length, stderr);
    std::fflush(stderr);
  }
}

void sql_debug_trap(int) {}

// Whether the files open on a and b hold the same bytes.
bool same_bytes(const plat::PlatHandle& a, const plat::PlatHandle& b) {
  uint64_t size_a = 0;
  uint64_t size_b = 0;
  if (!plat::plat_file_size(a, size_a) || !plat::plat_file_size(b, size_b) || size_a != size_b) return false;
  std::string piece_a(kComparePiece, '\0');
  std::string piece_b(kComparePiece, '\0');
  for (uint64_t at = 0; at < size_a;) {
    size_t got_a = 0;
    size_t got_b = 0;
    if (!plat::plat_read_at(a, at, piece_a.data(), kComparePiece, got_a) ||
        !plat::plat_read_at(b, at, piece_b.data(), kComparePiece, got_b) || got_a != got_b || got_a == 0 ||
        std::memcmp(piece_a.data(), piece_b.data(), got_a) != 0)
      return false;
    at += got_a;
  }
  return true;
}

// Whether the backup that bears the name already may stay: a regular file
// with one name, holding the catalogue's bytes, that may hold them
// (plat_file_may_hold: the running account's, root's or the catalogue
// owner's, giving no access the catalogue does not; one of the running
// account's own takes the catalogue's owner, group and mode). It is flushed
// then.
bool backup_may_stay(const FolderEntry& backup, const plat::PlatHandle& catalogue) {
  plat::PlatHandle h;
  if (!plat::plat_folder_file_open(backup.folder, backup.name, h)) return false;
  plat::PlatFileInfo info;
  const bool may_hold = handle_info(h, &info) && info.links == 1 &&
                        (info.owner == plat::plat_current_user_id() ? plat::plat_file_take_access(h, catalogue)
                                                                    : plat::plat_file_may_hold(h, catalogue));
  const bool stays = may_hold && same_bytes(h, catalogue) && plat::plat_file_flush(h) &&
                     plat::plat_folder_flush(backup.folder);
  plat::plat_handle_close(h);
  return stays;
}

// Copies the catalogue file (open on catalogue_file) to backup + ".tmp" and
// renames the copy over the backup once it is complete and flushed: the
// backup is whole or the old one. The copy is made new (vdb_copy_file), with
// the catalogue's owner, group and mode; a leftover of this account's own
// at the temporary name is removed first, anything else there refuses the
// backup (*why says what is there). A backup that holds the catalogue's
// bytes already (the run before changed nothing since) stays as it is, only
// made sure of on the disk: a run that converts nothing then writes nothing.
StatusCode backup_catalogue(const char* catalogue, const plat::PlatHandle& catalogue_file, const std::string& backup,
                            std::string* why) {
  FolderEntry entry;
  if (!folder_entry_open(backup, &entry, why)) return kCopyStatusDestination;
  if (backup_may_stay(entry, catalogue_file)) return kStatusOk;
  const std::string temporary_name = entry.name + ".tmp";
  if (!free_temporary_name(entry.folder, temporary_name, why)) return kCopyStatusExists;
  const std::string temporary = backup + ".tmp";
  StatusCode s = vdb_copy_file(catalogue, temporary.c_str());
  if (s == kCopyStatusExists) *why = temporary_name + " was taken while the copy was made";
  if (s != kStatusOk) return s;
  plat::PlatHandle copy;
  const bool flushed = plat::plat_folder_file_open(entry.folder, temporary_name, copy) && plat::plat_file_flush(copy);
  if (copy.valid()) plat::plat_handle_close(copy);
  if (!flushed || !plat::plat_folder_file_rename(entry.folder, temporary_name, entry.name, true) ||
      !plat::plat_folder_flush(entry.folder)) {
    *why = std::string(plat::plat_error_message(plat::plat_last_error()));
    plat::plat_folder_file_delete(entry.folder, temporary_name);
    return kCopyStatusDestination;
  }
  return kStatusOk;
}

// Says what a failed database open means, after its status number: the
// status's text and, where the user can put it right, how.
void log_open_failure_help(const char* name, StatusCode s) {
  if (const char* text = status_message(status_module(s), status_code(s)); text != nullptr) tbl_log("%s\n", text);
  if (s == kDbStatusNoConfig) {
    tbl_log("The database configuration file (the service configuration vconf.xml) is looked for at the path "
            "VORN_SOURCES names, then as vconf.xml beside tblupgrade, then at the path in the value Sources of "
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wendmoor\\VISAM, then as sources.txt beside tblupgrade: configure "
            "one of these, or convert one table file with -f and -s\n");
  } else if (s == kDbStatusNoService) {
    tbl_log("vconf.xml has no service '%s': -d names the database's service (default system)\n", name);
  }
}

// Opens the database with options (a setup step: a failure is logged,
// the partition slot released, and the caller ends with kTblExitSetup).
StatusCode open_database(const char* name, const char* program, const int32_t* options, VdbDatabase** out) {
  *out = nullptr;
  StatusCode s = db_open(nullptr, out, name, "vcc", program, options);
  if (s == kStatusOk && (*out)->catalogue == nullptr) {
    db_close(*out);
    *out = nullptr;
    s = kDbStatusCatalogue;
  }
  if (s != kStatusOk) {
    tbl_log("database '%s' open failed %x\n", name, s);
    log_open_failure_help(name, s);
    pstat_release_partition();
  }
  return s;
}

[[noreturn]] void catalogue_position_failed(VdbDatabase* db, StatusCode s) {
  tbl_log("Couldn't open catalogue, erro %x\n", s);
  db_close(db);
  pstat_release_partition();
  std::exit(kTblExitSetup);
}

// Where the catalogue walk stands: the index-1 key of the entry it yielded
// last. A conversion reads, deletes and adds entries through the catalogue's
// own handle, which moves its position; the walk goes on with the first
// entry whose key lies above this one, so the entry just converted (and the
// one that replaced it under the same key) is never met again.
struct WalkPlace {
  uint8_t key[kOld6MaxKeyParts * UINT8_MAX] = {};  // every part at its widest
  uint32_t length = 0;                              // the index's key length
};

// The key of the entry the walk has just yielded (entry: its record).
StatusCode walk_place_take(VdbTable* catalogue, const uint8_t* entry, WalkPlace* place) {
  StatusCode s = catalogue->ops->vdb_op_select_index(catalogue, kOldCatIndex);
  if (s != kStatusOk) return s;
  std::memset(place->key, 0, sizeof place->key);
  place->length = catalogue->old_fields.indexes[kOldCatIndex - 1].key_length;
  const int32_t length = std::min<int32_t>(catalogue->record_length, kOldCatEntrySize);
  return catalogue->ops->vdb_op_key_build(catalogue, place->key, entry, length, kOldCatIndex, nullptr);
}

// Positions the walk before the first entry above place; false when no key
// can lie above it (the walk is over).
bool walk_place_resume(VdbDatabase* db, WalkPlace* place) {
  uint32_t i = place->length;
  while (i > 0 && ++place->key[i - 1] == 0) --i;  // the next key: place's, plus 1
  if (i == 0) return false;
  const ByteSpan span{place->key, static_cast<int32_t>(place->length)};
  const VdbKeySpec spec{&span, 0, 0};
  const StatusCode s = db->catalogue->ops->vdb_op_range_start(db->catalogue, kOldCatIndex, &spec, 0, 0);
  if (s != kStatusOk) catalogue_position_failed(db, s);
  return true;
}

// Converts every catalogue entry that matches pattern; false when one failed.
// The walk yields each key once, in key order, and ends at the latest after
// as many entries as the catalogue has record slots (plus one for each entry
// a conversion added): a catalogue whose index does not end cannot keep it
// going.
bool convert_matching(VdbDatabase* db, const char* pattern, int build_indexes) {
  VdbTable* catalogue = db->catalogue;
  StatusCode s = catalogue->ops->vdb_op_index_first(catalogue, kOldCatIndex);
  if (s != kStatusOk) catalogue_position_failed(db, s);
  bool all_converted = true;
  bool matched = false;
  uint64_t visited = 0;
  uint64_t conversions = 0;
  char name[40];
  int32_t length = 0;
  uint8_t entry[kOldCatEntrySize];
  WalkPlace place;
  while (db->catalogue_ops->catalogue_op_next(db, name, &length, nullptr, 0, entry) == kStatusOk) {
    if (++visited > uint64_t{catalogue->old_fields.record_slots} + conversions) {
      tbl_log("The catalogue's index yields more entries than the catalogue holds; the walk for \"%s\" stops\n",
              pattern);
      return false;
    }
    if (!glob_match(name, name + length, pattern, nullptr, 1, "*?!")) continue;
    matched = true;
    s = walk_place_take(catalogue, entry, &place);
    if (s != kStatusOk) catalogue_position_failed(db, s);
    ++conversions;
    if (convert_table(db, name, build_indexes) != kStatusOk) {
      tbl_log("Conversion on table \"%s\" failed\n", name);
      all_converted = false;
    }
    if (!walk_place_resume(db, &place)) break;
  }
  if (!matched) tbl_log("No table(s) found matching \"%s\"\n", pattern);
  return all_converted;
}

}  // namespace

char* log_prefix(char* buffer) {
  plat::PlatSystemTime now{};
  plat::plat_time_now(now, true);
  std::snprintf(buffer, 32, "%.2d:%.2d:%.2d (%d)", now.hour, now.minute, now.second,
                static_cast<int>(plat::plat_process_current_id()));
  return buffer;
}

void tbl_log(const char* format, ...) {
  char line[2048];
  log_prefix(g_prefix);
  int n = std::snprintf(line, sizeof line, "%s ", g_prefix);
  va_list args;
  va_start(args, format);
  const int m = std::vsnprintf(line + n, sizeof line - static_cast<size_t>(n), format, args);
  va_end(args);
  size_t length = static_cast<size_t>(n) + (m > 0 ? static_cast<size_t>(m) : 0);
  if (length >= sizeof line) length = sizeof line - 1;
  write_log(line, length);
}

bool tbl_log_open(const char* path) {
  FolderEntry entry;
  std::string why;
  plat::PlatHandle h;
  if (folder_entry_open(path, &entry, &why)) {
    plat::PlatFolderOpen append;
    append.write = true;
    append.append = true;
    append.create = true;
    append.mode = 0666 & ~umask_get();
    plat::PlatFileInfo info;
    if (!plat::plat_folder_file_open_with(entry.folder, entry.name, append, h)) {
      EntryState state;
      why = entry_state(entry.folder, entry.name, &state, nullptr) && state.kind != EntryKind::kFile &&
                    state.kind != EntryKind::kNone
                ? "it is " + entry_description(state) + ", not a regular file"
                : std::string(plat::plat_error_message(plat::plat_last_error()));
    } else if (!handle_info(h, &info) || info.links != 1) {
      // A second name of another file: appending would write into that file.
      why = "it is a file with " + std::to_string(info.links) + " names";
      plat::plat_handle_close(h);
    }
  }
  if (!h.valid()) {
    tbl_log("The log file %s is refused (%s); the log goes to the standard error\n", path, why.c_str());
    return false;
  }
  if (g_log.valid()) plat::plat_handle_close(g_log);
  g_log = h;
  return true;
}

void print_usage() {
  std::printf("usage: tblupgrade [-i][-d database] [-l logfile] [-f filename] [-s .sq or .dd file] ");
  std::printf("tablenames\n");
  std::printf("release version %s. Windows x86\n", kReleaseVersion);
  std::fflush(stdout);
}

void tbl_abort() {
  tbl_log("Aborting\n");
  pstat_release_partition();
  std::exit(kTblExitSetup);
}

int tblupgrade_main(int argc, char** argv) {
  session_uuid_init();
  vdb_errors_register();
  sql_set_debug_trap(sql_debug_trap);
  ddl_install();
  ddl_upgrade_switch = 1;
  ddl_file_mode = 0;
  if (g_log.valid()) plat::plat_handle_close(g_log);

  Options options;
  static const LongOption kNoLongOptions[] = {{nullptr, 0, nullptr, 0}};
  optind = 1;
  for (int opt; (opt = getopt_long(argc, argv, "id:t:l:f:s:", kNoLongOptions, nullptr)) != -1;) {
    switch (opt) {
      case 'i': options.build_indexes = 1; break;
      case 'd': options.database = optarg; break;
      case 'l': tbl_log_open(optarg); break;
      case 'f':
        options.table_file = optarg;
        ddl_file_mode = 1;
        break;
      case 's': options.schema_file = optarg; break;
      default: options.usage = true; break;  // -t and every other letter
    }
  }
  if (options.usage) {
    print_usage();
    return kTblExitSetup;
  }
  if ((options.table_file == nullptr) != (options.schema_file == nullptr)) {
    tbl_log("Must have a tablename AND a .sq or .dd file\n");
    print_usage();
    return kTblExitSetup;
  }
  umask_set(kPrivateCreationMask);
  const int claimed = pstat_claim_partition();
  if (claimed < 1) {
    const std::string why = pstat_claim_failure();
    tbl_log("vLogin failed: no partition of the process-status segment: %s\n",
            why.empty() ? "the segment cannot be attached" : why.c_str());
    return kTblExitSetup;
  }
  const auto partition = static_cast<int16_t>(claimed);

  if (options.table_file != nullptr) {
    auto* db = static_cast<VdbDatabase*>(heap_alloc(sizeof(VdbDatabase)));
    if (db == nullptr) {
      tbl_log("Couldn't malloc vcptr memory\n");
      pstat_release_partition();
      return kTblExitSetup;
    }
    std::memset(static_cast<void*>(db), 0, sizeof *db);
    db->partition = partition;
    db->short_name_on = 0;
    // An interrupted conversion of the file is finished or undone first; a
    // journal that cannot be acted on stops the run.
    if (conversion_recover(nullptr, journal_path_for(options.table_file)) != kStatusOk) {
      heap_free(db);
      pstat_release_partition();
      return kTblExitSetup;
    }
    const StatusCode s = convert_file(db, options.table_file, options.schema_file, options.build_indexes);
    if (s != kStatusOk) tbl_log("Conversion on file \"%s\" failed\n", options.table_file);
    heap_free(db);
    pstat_release_partition();
    return s == kStatusOk ? kTblExitOk : kTblExitConversionFailed;
  }

  // The catalogue is backed up before it is opened for writing: a writing
  // open counts itself in the catalogue's header, and the backup is to hold
  // the catalogue as it was. A first open for reading finds its file.
  VdbDatabase* db = nullptr;
  const int32_t read_options[2] = {0, 0};
  StatusCode s = open_database(options.database, argv[0], read_options, &db);
  if (s != kStatusOk) return kTblExitSetup;
  if (db->catalogue->format == kVdbFormat7) {
    tbl_log("database '%s': its catalogue %s is type 7; only the tables of an old-format catalogue are converted\n",
            options.database, db->catalogue->path);
    db_close(db);
    pstat_release_partition();
    return kTblExitSetup;
  }
  const std::string catalogue_path = db->catalogue->path;
  const std::string backup = catalogue_path + ".bak";
  // An interrupted run is finished or undone before anything else changes;
  // its catalogue backup is the one kept. A journal that cannot be read
  // stops the run before the backup is touched.
  const std::string journal = journal_path_for(catalogue_path.c_str());
  ConversionJournal pending;
  std::string why;
  const int interrupted = journal_read(journal, &pending, &why);
  bool backup_failed = false;
  if (interrupted < 0) journal_log_refusal(db, journal, why);
  if (interrupted == 0 || (interrupted > 0 && plat::plat_file_is_directory(backup) != 0)) {
    std::string refused;
    s = backup_catalogue(catalogue_path.c_str(), db->catalogue->channel->handle, backup, &refused);
    if (s != kStatusOk) {
      tbl_log("Couldn't copy catalogue %s to %s, error %x\n", catalogue_path.c_str(), backup.c_str(), s);
      if (!refused.empty()) tbl_log("%s\n", refused.c_str());
      backup_failed = true;
    }
  }
  db_close(db);
  db = nullptr;
  if (interrupted < 0 || backup_failed) {
    pstat_release_partition();
    return kTblExitSetup;
  }
  const int32_t write_options[2] = {1, 0};
  if (open_database(options.database, argv[0], write_options, &db) != kStatusOk) return kTblExitSetup;
  if (db->catalogue != nullptr) db->catalogue->ops->vdb_op_end_update(db->catalogue, 0);
  db->partition = partition;
  db->short_name_on = 0;
  // A journal that recovery refuses, or a recovery that fails, stops the run
  // before anything is converted.
  if (conversion_recover(db, journal) != kStatusOk) {
    db_close(db);
    pstat_release_partition();
    return kTblExitSetup;
  }
  bool all_converted = true;
  for (int i = optind; i < argc; ++i)
    if (!convert_matching(db, argv[i], options.build_indexes)) all_converted = false;
  db_close(db);
  pstat_release_partition();
  return all_converted ? kTblExitOk : kTblExitConversionFailed;
}

}  // namespace vorn
