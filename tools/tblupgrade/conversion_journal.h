// The journal of a conversion in progress: one small file that says which
// table is being converted, from which old file to which new one, and with
// which old catalogue entry, so that a run interrupted at any point is
// finished or undone by the next one.
//
// Layout (numbers big-endian):
//   OFFSET  SIZE  FIELD
//   0       4     "VCVJ"
//   4       1     phase: 1 rebuilding, 2 rebuilt (the new table is complete)
//   5       1     1 when an old catalogue entry follows, else 0
//   6       283   the old catalogue entry (blanks without one)
//   289     2     length of the table name, then the name
//   ...     2     length of the old file's path, then the path
//   ...     2     length of the new file's path, then the path
//
// A journal is written whole under "<journal>.tmp", flushed to the disk and
// renamed over the journal's name, so a reader sees the old or the new
// journal, never a part.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/base/status.h"
#include "storage/catalog/vdb_catalogue_layout.h"
#include "tools/tblupgrade/convert.h"

namespace vorn {

struct VdbDatabase;

inline constexpr uint8_t kJournalRebuilding = 1;
inline constexpr uint8_t kJournalRebuilt = 2;

inline constexpr uint32_t kJournalMagic = 0;
inline constexpr uint32_t kJournalPhase = 4;
inline constexpr uint32_t kJournalHasEntry = 5;
inline constexpr uint32_t kJournalEntry = 6;
inline constexpr uint32_t kJournalTexts = kJournalEntry + kOldCatEntrySize;
static_assert(kJournalTexts == 289);

struct ConversionJournal {
  uint8_t phase = kJournalRebuilding;
  bool has_entry = false;
  uint8_t entry[kOldCatEntrySize] = {};
  std::string table_name;
  std::string old_path;
  std::string new_path;
};

// A path of db's catalogue as its tables open it: a relative path is
// taken under the database's data directory when it has one.
std::string conversion_database_path(const VdbDatabase* db, const std::string& path);

// The journal's path: catalogue mode beside the catalogue table's file,
// file mode beside the table file.
std::string journal_path_for(const char* file_path);

// Writes the journal whole (temporary name, flushed, renamed). true on success.
bool journal_write(const std::string& path, const ConversionJournal& journal);
// Reads a journal: 1 read, 0 none there, -1 damaged (left where it is; *why,
// when given, says what the file held).
int journal_read(const std::string& path, ConversionJournal* journal, std::string* why = nullptr);
// Removes the journal (missing is fine).
void journal_remove(const std::string& path);
// Removes the journal once the catalogue of db (when db has one) is on the
// disk, then flushes the journal's folder: a power loss never brings back a
// journal whose work is done, nor loses one whose work is not.
void journal_remove_flushed(VdbDatabase* db, const std::string& path);

// Finishes or undoes the conversion that the journal at path records (none:
// nothing); db is the database in catalogue mode, null in file mode. Phase
// 2 over a sound new file (conversion_new_file_sound): the old file is
// renamed to ".bak" when it is still in place. Phase 1, or phase 2 over a
// new file that is not sound (the old file then brought back from ".bak"
// when it went there): the entry of the table name that CREATE TABLE added
// (it names the new file) is deleted, the old entry put back when it is
// missing and flushed with the catalogue, and the new file removed. The
// journal is then removed (journal_remove_flushed).
//
// A journal is acted on only when what it names is what its conversion
// could have touched: its table name is its old entry's name, its old file
// the file that entry names (file mode: the file the journal lies beside),
// its new file the old file's converted name (convert_new_path), and an
// entry it would delete names that new file. Paths are compared as the file
// system resolves them (plat_file_same), not as text: a relative entry, the
// journal's path and the root-relative path CREATE TABLE gave the new
// entry each spell one file their own way. A damaged journal, or one that
// names anything else, is left where it is with a message saying which file,
// what it held and how to go on: kConvertJournalDamaged. Otherwise 0, or the
// catalogue status that stopped it (logged; the journal stays).
StatusCode conversion_recover(VdbDatabase* db, const std::string& path);

// Flushes to the disk what a finished rebuild leaves for the journal's
// second phase to vouch for: the new file at new_path and, in catalogue
// mode (db with a catalogue), the catalogue. false when a flush fails.
bool conversion_flush(VdbDatabase* db, const std::string& new_path);

// Whether the file at path is a type-7 table that opens and passes the
// quick verification: recovery trusts a new file only then.
bool conversion_new_file_sound(const std::string& path);

// Logs that the journal at path is left alone because of why, and what to do
// (db: the database in catalogue mode, else null).
void journal_log_refusal(const VdbDatabase* db, const std::string& path, const std::string& why);

}  // namespace vorn
