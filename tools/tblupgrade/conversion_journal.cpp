// The conversion journal (see conversion_journal.h).
#include "tools/tblupgrade/conversion_journal.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_file.h"
#include "platform/fs/plat_fileinfo.h"
#include "platform/logon/plat_account.h"
#include "runtime/base/bytes.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/catalog/vdb_database.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "tools/tblupgrade/tblupgrade.h"

namespace vorn {

namespace {

constexpr char kMagic[4] = {'V', 'C', 'V', 'K'};
constexpr char kMagicWithoutIdentities[4] = {'V', 'C', 'V', 'J'};
constexpr size_t kTextMax = 0xFFFF;
constexpr char kJournalSuffix[] = ".cvt";
constexpr char kTableSuffix[] = ".vdb";
constexpr char kBackupSuffix[] = ".bak";
// The verification level of a new file's check: the index counters, the
// sequence sets and the free page chain.
constexpr int32_t kSoundFileLevel = 2;
// The largest journal: the fixed part and three names at their longest.
constexpr size_t kJournalMax = kJournalTexts + 3 * (2 + kTextMax);

void put_text(std::vector<uint8_t>& out, const std::string& text) {
  const size_t n = text.size() < kTextMax ? text.size() : kTextMax;
  uint8_t length[2];
  put_be(length, static_cast<uint32_t>(n), 2);
  out.insert(out.end(), length, length + 2);
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

bool get_text(const std::string& in, size_t* at, std::string* text) {
  if (*at + 2 > in.size()) return false;
  const size_t n = get_be(reinterpret_cast<const uint8_t*>(in.data()) + *at, 2);
  *at += 2;
  if (*at + n > in.size()) return false;
  text->assign(in.data() + *at, n);
  *at += n;
  return true;
}

void put_identity(uint8_t* at, const FileIdentity& id) {
  put_be(at, id.device, kJournalDeviceSize);
  put_be(at + kJournalDeviceSize, static_cast<uint32_t>(id.inode >> 32), 4);
  put_be(at + kJournalDeviceSize + 4, static_cast<uint32_t>(id.inode), 4);
}

FileIdentity get_identity(const uint8_t* at) {
  FileIdentity id;
  id.device = get_be(at, kJournalDeviceSize);
  id.inode = (uint64_t{get_be(at + kJournalDeviceSize, 4)} << 32) | get_be(at + kJournalDeviceSize + 4, 4);
  return id;
}

bool file_exists(const std::string& path) { return plat::plat_file_is_directory(path) == 0; }

// The table file path of an old catalogue entry, trailing blanks cut.
std::string entry_path(const uint8_t* entry) {
  size_t n = kOldCatPathWidth;
  while (n > 0 && (entry[kOldCatPath + n - 1] == ' ' || entry[kOldCatPath + n - 1] == 0)) --n;
  return std::string(reinterpret_cast<const char*>(entry + kOldCatPath), n);
}

// The file an old catalogue entry names, as the table's open finds it.
std::string entry_file(const VdbDatabase* db, const uint8_t* entry) {
  return conversion_database_path(db, entry_path(entry));
}

// Takes the journal's bytes apart: 1, or -1 with *why saying what they
// held.
int parse_journal(const std::string& in, ConversionJournal* journal, std::string* why) {
  const size_t got = in.size();
  if (got == 0) {
    *why = "it is empty";
    return -1;
  }
  const bool identities = got >= 4 && std::memcmp(in.data(), kMagic, 4) == 0;
  const bool earlier = got >= 4 && std::memcmp(in.data(), kMagicWithoutIdentities, 4) == 0;
  const size_t texts = identities ? kJournalTexts : kJournalTextsWithoutIdentities;
  if ((!identities && !earlier) || got < texts) {
    *why = "its " + std::to_string(got) + " bytes do not begin with a journal header";
    return -1;
  }
  const auto* bytes = reinterpret_cast<const uint8_t*>(in.data());
  journal->phase = bytes[kJournalPhase];
  if (journal->phase != kJournalRebuilding && journal->phase != kJournalRebuilt) {
    *why = "its phase byte is " + std::to_string(journal->phase) + ", neither 1 nor 2";
    return -1;
  }
  if (bytes[kJournalHasEntry] > 1) {
    *why = "its entry flag is " + std::to_string(bytes[kJournalHasEntry]) + ", neither 0 nor 1";
    return -1;
  }
  journal->has_entry = bytes[kJournalHasEntry] == 1;
  if (!journal->has_entry &&
      std::any_of(bytes + kJournalEntry, bytes + kJournalEntry + kOldCatEntrySize, [](uint8_t b) { return b != ' '; })) {
    *why = "its entry flag is 0, but its entry field holds more than blanks";
    return -1;
  }
  std::memcpy(journal->entry, bytes + kJournalEntry, kOldCatEntrySize);
  journal->has_identities = identities;
  journal->catalogue = identities ? get_identity(bytes + kJournalCatalogueId) : FileIdentity{};
  journal->old_file = identities ? get_identity(bytes + kJournalOldFileId) : FileIdentity{};
  journal->new_file = identities ? get_identity(bytes + kJournalNewFileId) : FileIdentity{};
  size_t at = texts;
  if (!get_text(in, &at, &journal->table_name) || !get_text(in, &at, &journal->old_path) ||
      !get_text(in, &at, &journal->new_path) || at != in.size()) {
    *why = "its " + std::to_string(got) + " bytes end before, or go on after, its three names";
    return -1;
  }
  return 1;
}

// Reads the journal at path: 1 read, 0 none there, -1 refused with *why
// saying what the file is or held.
int read_journal(const std::string& path, ConversionJournal* journal, std::string* why) {
  std::string in;
  plat::PlatFileInfo info;
  const int found = read_regular_file(path, kJournalMax, &in, &info, why);
  if (found <= 0) return found;
  // Written by another account, it says nothing this account may act on:
  // a session's journal could name any file for root to delete.
  const uint32_t self = plat::plat_current_user_id();
  if (info.owner != self && info.owner != 0) {
    *why = "it belongs to account " + std::to_string(info.owner) + ", neither this account (" +
           std::to_string(self) + ") nor root; only a journal of the account that runs tblupgrade, or of root, "
           "is acted on";
    return -1;
  }
  return parse_journal(in, journal, why);
}

// Why the journal at path may not be acted on ("" when it may): recovery
// touches only what the conversion it records could have made, and that
// follows from the journal's own place and old catalogue entry. Catalogue
// mode: the journal's entry is the entry of its table name, the old file is
// the file that entry names (as the table's open finds it), the new file is
// the old file's converted name. File mode: the old file is the one the
// journal lies beside, and there is no entry.
std::string journal_refusal(VdbDatabase* db, const std::string& path, const ConversionJournal& journal) {
  const bool catalogue_mode = db != nullptr && db->catalogue != nullptr;
  if (journal.has_entry != catalogue_mode)
    return catalogue_mode ? "it holds no catalogue entry" : "it holds a catalogue entry, but there is no catalogue";
  std::string base;
  if (catalogue_mode) {
    uint8_t key[kOldCatKeyLength];
    vdb_old_catalogue_key(journal.table_name.c_str(), key);
    if (std::memcmp(key, journal.entry + kOldCatName, kOldCatKeyLength) != 0)
      return "its table name \"" + journal.table_name + "\" is not the name of its catalogue entry";
    base = entry_file(db, journal.entry);
  } else {
    base = path.substr(0, path.size() - std::strlen(kJournalSuffix));
  }
  // Paths are compared as the file system resolves them: the entry, the
  // journal and CREATE TABLE may each spell one file another way.
  if (base.empty() ||
      (!plat::plat_file_same(journal.old_path, base) && !plat::plat_file_same(journal.old_path, base + kTableSuffix)))
    return "its old file " + journal.old_path + " is not " + base + " (or " + base + kTableSuffix + ")";
  if (!plat::plat_file_same(journal.new_path, convert_new_path(journal.old_path.c_str())))
    return "its new file " + journal.new_path + " is not " + convert_new_path(journal.old_path.c_str()) +
           ", the converted name of its old file";
  if (catalogue_mode && journal.has_identities) {
    const FileIdentity catalogue = conversion_handle_identity(db->catalogue->channel->handle);
    if (!(journal.catalogue == catalogue))
      return "it was written for the catalogue file " + identity_text(journal.catalogue) + ", not for " +
             db->catalogue->path + " (" + identity_text(catalogue) + ")";
  }
  return conversion_new_file_refusal(journal);
}

// Why the entry at path may not be renamed as the journal's old file (""
// when it may, or when nothing bears it): it must be a regular file and,
// where the journal knows the old file's identity, that file.
std::string old_file_refusal(const ConversionJournal& journal, const std::string& path) {
  FolderEntry entry;
  std::string why;
  if (!folder_entry_open(path, &entry, &why)) return plat::plat_last_error() == ERROR_PATH_NOT_FOUND ? "" : why;
  EntryState state;
  if (!entry_state(entry.folder, entry.name, &state, &why)) return why;
  if (state.kind == EntryKind::kNone) return "";
  if (state.kind != EntryKind::kFile) return path + " is " + entry_description(state) + ", not its old file";
  const FileIdentity found = file_identity(state.info);
  if (journal.has_identities && !(found == journal.old_file))
    return path + " is the file " + identity_text(found) + ", not its old file " + identity_text(journal.old_file);
  return "";
}

// Renames the journal's old file from one of its names to the other, never
// over an entry; false when that fails.
bool move_old_file(const std::string& from, const std::string& to) {
  return plat::plat_file_rename(from, to) && plat::plat_file_flush_folder(to);
}

// Deletes the catalogue entry at id under its record lock.
StatusCode delete_entry(VdbDatabase* db, RowId id) {
  VdbTable* catalogue = db->catalogue;
  if (const StatusCode s = catalogue->ops->vdb_op_lock_record(catalogue, id); s != kStatusOk) return s;
  return catalogue->ops->vdb_op_delete_record(catalogue, id, 0, 0);
}

}  // namespace

std::string conversion_database_path(const VdbDatabase* db, const std::string& path) {
  const char* dir = db != nullptr ? db->data_directory : nullptr;
  if (dir == nullptr || dir[0] == 0 || path.empty() || path_is_absolute(path.c_str())) return path;
  return std::string(dir) + (path_is_sep(dir[std::strlen(dir) - 1]) ? "" : "/") + path;
}

void journal_log_refusal(const VdbDatabase* db, const std::string& path, const std::string& why) {
  tbl_log("Conversion journal %s is left alone: %s\n", path.c_str(), why.c_str());
  if (db != nullptr && db->catalogue != nullptr)
    tbl_log("Compare the catalogue with its backup %s.bak and the table files with their \".bak\" and \".vdb\" "
            "files, put right what an interrupted conversion left, then remove %s and run tblupgrade again\n",
            db->catalogue->path, path.c_str());
  else
    tbl_log("Check the table file beside it and its \".bak\" and \".vdb\" files, put right what an interrupted "
            "conversion left, then remove %s and run tblupgrade again\n",
            path.c_str());
}

std::string journal_path_for(const char* file_path) { return std::string(file_path) + kJournalSuffix; }

bool journal_write(const std::string& path, const ConversionJournal& journal, std::string* why) {
  std::vector<uint8_t> out(kJournalTexts, ' ');
  std::memcpy(out.data() + kJournalMagic, kMagic, 4);
  out[kJournalPhase] = journal.phase;
  out[kJournalHasEntry] = journal.has_entry ? 1 : 0;
  if (journal.has_entry) std::memcpy(out.data() + kJournalEntry, journal.entry, kOldCatEntrySize);
  put_identity(out.data() + kJournalCatalogueId, journal.catalogue);
  put_identity(out.data() + kJournalOldFileId, journal.old_file);
  put_identity(out.data() + kJournalNewFileId, journal.new_file);
  put_text(out, journal.table_name);
  put_text(out, journal.old_path);
  put_text(out, journal.new_path);
  std::string reason;
  const bool written = replace_regular_file(path, out.data(), out.size(), &reason);
  if (why != nullptr) *why = reason;
  return written;
}

int journal_read(const std::string& path, ConversionJournal* journal, std::string* why) {
  std::string reason;
  const int r = read_journal(path, journal, &reason);
  if (why != nullptr) *why = reason;
  return r;
}

void journal_remove(const std::string& path) {
  FolderEntry entry;
  EntryState state;
  if (!folder_entry_open(path, &entry, nullptr) || !entry_state(entry.folder, entry.name, &state, nullptr)) return;
  if (state.kind != EntryKind::kFile) return;
  if (state.info.owner != plat::plat_current_user_id() && state.info.owner != 0) return;
  plat::plat_folder_file_delete(entry.folder, entry.name);
}

FileIdentity conversion_handle_identity(const plat::PlatHandle& h) {
  plat::PlatFileInfo info;
  return handle_info(h, &info) ? file_identity(info) : FileIdentity{};
}

std::string conversion_new_file_refusal(const ConversionJournal& journal) {
  FolderEntry entry;
  std::string why;
  if (!folder_entry_open(journal.new_path, &entry, &why))
    return plat::plat_last_error() == ERROR_PATH_NOT_FOUND ? "" : "its new file " + journal.new_path + ": " + why;
  EntryState state;
  if (!entry_state(entry.folder, entry.name, &state, &why)) return "its new file " + journal.new_path + ": " + why;
  if (state.kind == EntryKind::kNone) return "";
  const std::string what = "its new file " + journal.new_path + " is " + entry_description(state);
  if (state.kind != EntryKind::kFile) return what + ", not a file its conversion made";
  const FileIdentity found = file_identity(state.info);
  if (journal.new_file.known())
    return found == journal.new_file ? ""
                                     : what + " (" + identity_text(found) + "), not the file its conversion made (" +
                                           identity_text(journal.new_file) + ")";
  // Not known: the run stopped before it could record the file, or an
  // earlier release wrote the journal. Only a file this account could have
  // made just then is taken for it.
  if (!entry_is_own_leftover(state) || found == journal.old_file || found == journal.catalogue)
    return what + ", which this account's conversion did not make";
  return "";
}

void conversion_remove_new_file(const ConversionJournal& journal) {
  const std::string why = conversion_new_file_refusal(journal);
  if (!why.empty()) {
    tbl_log("Table \"%s\": %s; it is left where it is\n", journal.table_name.c_str(), why.c_str());
    return;
  }
  FolderEntry entry;
  if (!folder_entry_open(journal.new_path, &entry, nullptr)) return;
  if (plat::plat_folder_file_delete(entry.folder, entry.name)) plat::plat_folder_flush(entry.folder);
}

bool conversion_flush(VdbDatabase* db, const plat::PlatHandle& new_file, const std::string& new_path) {
  if (!plat::plat_file_flush(new_file) || !plat::plat_file_flush_folder(new_path)) return false;
  return db == nullptr || db->catalogue == nullptr || vdb_table_flush(db->catalogue) == kStatusOk;
}

bool conversion_new_file_sound(const std::string& path) {
  // The engine's open is given only a regular file that bears the name
  // itself (it would try another name for a missing one).
  FileIdentity checked;
  std::string why;
  if (!regular_entry_check(path, &checked, &why) || !checked.known()) return false;
  VdbTable* t = nullptr;
  StatusCode s = vdb_table_new(nullptr, &t);
  if (s == kStatusOk) {
    vdb_table_read_once(t);
    s = vdb_table_open(t, 'R', path.c_str(), 0, 0, 0);
  }
  const bool open = s == kStatusOk;
  if (open && (t->format != kVdbFormat7 || !(conversion_handle_identity(t->channel->handle) == checked)))
    s = kConvertJournalDamaged;
  if (s == kStatusOk) s = t->ops->vdb_op_verify(t, kSoundFileLevel);
  if (open) t->ops->vdb_op_close(t);
  vdb_table_free(t);
  return s == kStatusOk;
}

void journal_remove_flushed(VdbDatabase* db, const std::string& path) {
  if (db != nullptr && db->catalogue != nullptr) vdb_table_flush(db->catalogue);
  journal_remove(path);
  plat::plat_file_flush_folder(path);
}

StatusCode conversion_recover(VdbDatabase* db, const std::string& path) {
  ConversionJournal journal;
  std::string why;
  const int found = journal_read(path, &journal, &why);
  if (found == 0) return kStatusOk;
  const bool catalogue_mode = db != nullptr && db->catalogue != nullptr;
  if (found > 0) why = journal_refusal(db, path, journal);
  if (!why.empty()) {
    journal_log_refusal(db, path, why);
    return kConvertJournalDamaged;
  }
  const std::string backup = journal.old_path + kBackupSuffix;
  if (journal.phase == kJournalRebuilt) {
    if (conversion_new_file_sound(journal.new_path)) {
      if (const std::string refused = old_file_refusal(journal, journal.old_path); !refused.empty()) {
        journal_log_refusal(db, path, refused);
        return kConvertJournalDamaged;
      }
      if (file_exists(journal.old_path)) move_old_file(journal.old_path, backup);
      journal_remove_flushed(nullptr, path);
      tbl_log("Table \"%s\": the interrupted conversion was complete\n", journal.table_name.c_str());
      return kStatusOk;
    }
    // A journal that says "rebuilt" over a new file that is not a sound
    // table (its bytes lost on the way to the disk): the old file is
    // trusted instead, brought back from its backup name when it went
    // there, and the conversion undone as an unfinished one is.
    tbl_log("Table \"%s\": the new file %s is not a sound table; the interrupted conversion is undone\n",
            journal.table_name.c_str(), journal.new_path.c_str());
    if (!file_exists(journal.old_path) && file_exists(backup)) {
      if (const std::string refused = old_file_refusal(journal, backup); !refused.empty()) {
        journal_log_refusal(db, path, refused);
        return kConvertJournalDamaged;
      }
      if (!move_old_file(backup, journal.old_path)) {
        journal_log_refusal(db, path, "its old file " + journal.old_path + " could not be brought back from " + backup);
        return kConvertJournalDamaged;
      }
    }
  }
  if (catalogue_mode) {
    // The entry now under the name is the old one (the run stopped before
    // deleting it, or after putting it back), the one CREATE TABLE added
    // for the new file (it goes), or none; any other is left alone.
    uint8_t entry[kOldCatEntrySize];
    std::memset(entry, ' ', sizeof entry);
    RowId id{};
    StatusCode s = vdb_old_catalogue_read(db, journal.table_name.c_str(), entry, 0, &id);
    bool old_in_place = false;
    if (s == kStatusOk) {
      const std::string now = entry_file(db, entry);
      old_in_place = plat::plat_file_same(now, entry_file(db, journal.entry));
      if (!old_in_place && !plat::plat_file_same(now, journal.new_path)) {
        journal_log_refusal(db, path,
                        "the catalogue entry of \"" + journal.table_name + "\" names " + now +
                            ", neither the table's old file nor its new one");
        return kConvertJournalDamaged;
      }
      if (!old_in_place) s = delete_entry(db, id);
    } else if (s == kOldCatStatusNotInCatalogue) {
      s = kStatusOk;
    }
    if (s == kStatusOk && !old_in_place) {
      RowId added{};
      s = db->catalogue->ops->vdb_op_add_record(db->catalogue, ByteSpan{journal.entry, kOldCatEntrySize}, 0,
                                                &added);
    }
    if (s != kStatusOk) {
      tbl_log("Couldn't put the old catalogue entry of \"%s\" back, error %x\n", journal.table_name.c_str(), s);
      return s;
    }
  }
  if (catalogue_mode && vdb_table_flush(db->catalogue) != kStatusOk) {
    tbl_log("Couldn't flush the catalogue with the old entry of \"%s\" to the disk\n", journal.table_name.c_str());
    return kConvertJournalWrite;
  }
  conversion_remove_new_file(journal);
  journal_remove_flushed(db, path);
  tbl_log("Table \"%s\": the interrupted conversion was undone\n", journal.table_name.c_str());
  return kStatusOk;
}

}  // namespace vorn
