// The journal of a conversion in progress: one small file that says which
// table is being converted, from which old file to which new one, and with
// which old catalogue entry, so that a run interrupted at any point is
// finished or undone by the next one.
//
// Layout (numbers big-endian):
//   OFFSET  SIZE  FIELD
//   0       4     "VCVK" ("VCVJ": a journal of an earlier release, which
//                 lacks the identities; its names follow at 289)
//   4       1     phase: 1 rebuilding, 2 rebuilt (the new table is complete)
//   5       1     1 when an old catalogue entry follows, else 0
//   6       283   the old catalogue entry (blanks without one)
//   289     4     the catalogue file's device (file mode: 0)
//   293     8     the catalogue file's inode (file mode: 0)
//   301     4     the old file's device
//   305     8     the old file's inode
//   313     4     the new file's device (0 with inode 0 until it is made)
//   317     8     the new file's inode
//   325     2     length of the table name, then the name
//   ...     2     length of the old file's path, then the path
//   ...     2     length of the new file's path, then the path
// (A device is the low 32 bits of the file system's device number.)
//
// A journal is written whole under "<journal>.tmp" (made new, for the
// running account alone), flushed to the disk and renamed over the
// journal's name, so a reader sees the old or the new journal, never a
// part. It is written three times a table: before the old entry is
// touched (phase 1), once CREATE TABLE has made the new file (phase 1 with
// the new file's identity), and once the new table is complete (phase 2).
//
// Who may act on a journal: it lies in a folder other accounts may write,
// so recovery takes it only as a regular file with one name, no larger
// than a journal can be, owned by the running account or by root, written for
// the catalogue it lies beside (the catalogue's identity), and deletes a
// new file only when that file is the one its run made (the new file's
// identity). A journal that does not know the new file's identity (written
// before CREATE TABLE made it, or by an earlier release) lets recovery
// delete only a file of the running account's own with one name, that is
// neither the old file nor the catalogue.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/base/status.h"
#include "storage/catalog/vdb_catalogue_layout.h"
#include "tools/tblupgrade/convert.h"
#include "tools/tblupgrade/folder_files.h"

namespace vorn {

struct VdbDatabase;

inline constexpr uint8_t kJournalRebuilding = 1;
inline constexpr uint8_t kJournalRebuilt = 2;

inline constexpr uint32_t kJournalMagic = 0;
inline constexpr uint32_t kJournalPhase = 4;
inline constexpr uint32_t kJournalHasEntry = 5;
inline constexpr uint32_t kJournalEntry = 6;
inline constexpr uint32_t kJournalIdentities = kJournalEntry + kOldCatEntrySize;
inline constexpr uint32_t kJournalDeviceSize = 4;
inline constexpr uint32_t kJournalInodeSize = 8;
inline constexpr uint32_t kJournalIdentitySize = kJournalDeviceSize + kJournalInodeSize;
inline constexpr uint32_t kJournalCatalogueId = kJournalIdentities;
inline constexpr uint32_t kJournalOldFileId = kJournalCatalogueId + kJournalIdentitySize;
inline constexpr uint32_t kJournalNewFileId = kJournalOldFileId + kJournalIdentitySize;
inline constexpr uint32_t kJournalTexts = kJournalNewFileId + kJournalIdentitySize;
// An earlier release's journal: no identities, the names at once.
inline constexpr uint32_t kJournalTextsWithoutIdentities = kJournalIdentities;
static_assert(kJournalIdentities == 289);
static_assert(kJournalOldFileId == 301 && kJournalNewFileId == 313);
static_assert(kJournalTexts == 325);

struct ConversionJournal {
  uint8_t phase = kJournalRebuilding;
  bool has_entry = false;
  uint8_t entry[kOldCatEntrySize] = {};
  // False for a journal of an earlier release, which knows no identity.
  bool has_identities = true;
  FileIdentity catalogue;  // catalogue mode: the catalogue's file
  FileIdentity old_file;
  FileIdentity new_file;  // unknown until CREATE TABLE has made it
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

// Writes the journal whole (replace_regular_file). true on success; false
// with *why (when given) saying what failed.
bool journal_write(const std::string& path, const ConversionJournal& journal, std::string* why = nullptr);
// Reads a journal: 1 read, 0 none there, -1 refused (left where it is;
// *why, when given, says what the file is or held): not a regular file
// with one name (a link, a FIFO: never followed or waited on), another
// account's than the running one's or root's, larger than any journal, or
// damaged.
int journal_read(const std::string& path, ConversionJournal* journal, std::string* why = nullptr);
// Removes the journal (missing is fine): only a regular file of the running
// account's or root's, never what a link there leads to.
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
// could have touched: it is a journal journal_read takes (the running
// account's or root's); its table name is its old entry's name, its old
// file the file that entry names (file mode: the file the journal lies
// beside), its new file the old file's converted name (convert_new_path),
// and an entry it would delete names that new file; it was written for
// this catalogue (its identity); the files it would rename are its old
// file (its identity), and a new file it would delete is the one its
// conversion made (conversion_new_file_refusal). Paths are compared as the
// file system resolves them (plat_file_same), not as text: a relative
// entry, the journal's path and the root-relative path CREATE TABLE gave
// the new entry each spell one file their own way. A damaged journal, or
// one that names anything else, is left where it is with a message saying
// which file, what it held and how to go on, and nothing is changed:
// kConvertJournalDamaged. Otherwise 0, or the catalogue status that
// stopped it (logged; the journal stays).
StatusCode conversion_recover(VdbDatabase* db, const std::string& path);

// Why what bears the journal's new file name may not be deleted as the
// file its conversion made ("" when it may, or when nothing bears it): a
// link or anything but a regular file; with the new file's identity known,
// any other file; without it, a file that is not the running account's own
// with one name, or that is the old file or the catalogue.
std::string conversion_new_file_refusal(const ConversionJournal& journal);

// Deletes the new file of the journal when conversion_new_file_refusal
// allows it (missing is fine); otherwise leaves it and logs why. The folder
// is flushed after a deletion.
void conversion_remove_new_file(const ConversionJournal& journal);

// Flushes to the disk what a finished rebuild leaves for the journal's
// second phase to vouch for: the new file open on new_file, its folder
// (that of new_path) and, in catalogue mode (db with a catalogue), the
// catalogue. false when a flush fails.
bool conversion_flush(VdbDatabase* db, const plat::PlatHandle& new_file, const std::string& new_path);

// Whether the file at path is a type-7 table that opens and passes the
// quick verification: recovery trusts a new file only then. The caller has
// made sure a regular file bears the name.
bool conversion_new_file_sound(const std::string& path);

// The identity of the file open on h (unknown when it cannot be asked).
FileIdentity conversion_handle_identity(const plat::PlatHandle& h);

// Logs that the journal at path is left alone because of why, and what to do
// (db: the database in catalogue mode, else null).
void journal_log_refusal(const VdbDatabase* db, const std::string& path, const std::string& why);

}  // namespace vorn
