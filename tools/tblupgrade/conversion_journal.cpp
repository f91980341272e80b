// The conversion journal (see conversion_journal.h).
#include "tools/tblupgrade/conversion_journal.h"

#include <cstring>
#include <vector>

#include "platform/plat_file.h"
#include "runtime/base/bytes.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/catalog/vdb_database.h"
#include "storage/core/vdb_table.h"
#include "tools/tblupgrade/tblupgrade.h"

namespace vorn {

namespace {

constexpr char kMagic[4] = {'V', 'C', 'V', 'J'};
constexpr size_t kTextMax = 0xFFFF;

void put_text(std::vector<uint8_t>& out, const std::string& text) {
  const size_t n = text.size() < kTextMax ? text.size() : kTextMax;
  uint8_t length[2];
  put_be(length, static_cast<uint32_t>(n), 2);
  out.insert(out.end(), length, length + 2);
  out.insert(out.end(), text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n));
}

bool get_text(const std::vector<uint8_t>& in, size_t* at, std::string* text) {
  if (*at + 2 > in.size()) return false;
  const size_t n = get_be(in.data() + *at, 2);
  *at += 2;
  if (*at + n > in.size()) return false;
  text->assign(reinterpret_cast<const char*>(in.data() + *at), n);
  *at += n;
  return true;
}

bool file_exists(const std::string& path) { return plat::plat_file_is_directory(path) == 0; }

// Deletes the catalogue entry at id under its record lock.
StatusCode delete_entry(VdbDatabase* db, RowId id) {
  VdbTable* catalogue = db->catalogue;
  if (const StatusCode s = catalogue->ops->vdb_op_lock_record(catalogue, id); s != kStatusOk) return s;
  return catalogue->ops->vdb_op_delete_record(catalogue, id, 0, 0);
}

}  // namespace

std::string journal_path_for(const char* file_path) { return std::string(file_path) + ".cvt"; }

bool journal_write(const std::string& path, const ConversionJournal& journal) {
  std::vector<uint8_t> out(kJournalTexts, ' ');
  std::memcpy(out.data() + kJournalMagic, kMagic, 4);
  out[kJournalPhase] = journal.phase;
  out[kJournalHasEntry] = journal.has_entry ? 1 : 0;
  if (journal.has_entry) std::memcpy(out.data() + kJournalEntry, journal.entry, kOldCatEntrySize);
  put_text(out, journal.table_name);
  put_text(out, journal.old_path);
  put_text(out, journal.new_path);
  const std::string temporary = path + ".tmp";
  plat::PlatOpenOptions create;
  create.write = true;
  create.disposition = plat::PlatDisposition::kCreateAlways;
  plat::PlatHandle h;
  if (!plat::plat_file_open(temporary, create, h)) return false;
  size_t put = 0;
  const bool written = plat::plat_write(h, out.data(), out.size(), put) && put == out.size();
  plat::plat_handle_close(h);
  if (!written || !plat::plat_file_replace(temporary, path)) {
    plat::plat_file_delete(temporary);
    return false;
  }
  return true;
}

int journal_read(const std::string& path, ConversionJournal* journal) {
  plat::PlatHandle h;
  if (!plat::plat_file_open(path, plat::PlatOpenOptions{}, h)) return 0;
  std::vector<uint8_t> in(4096);
  size_t got = 0;
  const bool read = plat::plat_read(h, in.data(), in.size(), got);
  plat::plat_handle_close(h);
  if (!read || got < kJournalTexts || std::memcmp(in.data(), kMagic, 4) != 0) return -1;
  in.resize(got);
  journal->phase = in[kJournalPhase];
  if (journal->phase != kJournalRebuilding && journal->phase != kJournalRebuilt) return -1;
  journal->has_entry = in[kJournalHasEntry] == 1;
  std::memcpy(journal->entry, in.data() + kJournalEntry, kOldCatEntrySize);
  size_t at = kJournalTexts;
  if (!get_text(in, &at, &journal->table_name) || !get_text(in, &at, &journal->old_path) ||
      !get_text(in, &at, &journal->new_path))
    return -1;
  return 1;
}

void journal_remove(const std::string& path) { plat::plat_file_delete(path); }

StatusCode conversion_recover(VdbDatabase* db, const std::string& path) {
  ConversionJournal journal;
  const int found = journal_read(path, &journal);
  if (found == 0) return kStatusOk;
  if (found < 0) {
    tbl_log("Conversion journal %s is damaged; remove it after checking the catalogue\n", path.c_str());
    return kConvertJournalDamaged;
  }
  const std::string backup = journal.old_path + ".bak";
  if (journal.phase == kJournalRebuilt) {
    if (file_exists(journal.old_path)) plat::plat_file_rename(journal.old_path, backup);
    journal_remove(path);
    tbl_log("Table \"%s\": the interrupted conversion was complete\n", journal.table_name.c_str());
    return kStatusOk;
  }
  if (journal.has_entry && db != nullptr && db->catalogue != nullptr) {
    // The entry now under the name is the old one (the run stopped before
    // deleting it) or the one CREATE TABLE added; only the latter goes.
    uint8_t entry[kOldCatEntrySize];
    std::memset(entry, ' ', sizeof entry);
    RowId id{};
    StatusCode s = vdb_old_catalogue_read(db, journal.table_name.c_str(), entry, 0, &id);
    bool old_in_place = false;
    if (s == kStatusOk) {
      old_in_place = std::memcmp(entry + kOldCatPath, journal.entry + kOldCatPath, kOldCatPathWidth) == 0;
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
  if (file_exists(journal.new_path)) plat::plat_file_delete(journal.new_path);
  journal_remove(path);
  tbl_log("Table \"%s\": the interrupted conversion was undone\n", journal.table_name.c_str());
  return kStatusOk;
}

}  // namespace vorn
