// A fresh table handle for the creation tests of either format, and the
// names of the files in a test's folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/base/heap.h"
#include "runtime/chan/channel.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_map.h"
#include "storage/core/vdb_table.h"
#include "storage/core/vdb_undo.h"
#include "storage/t7/vdb7_open.h"

namespace vorn::test {

// A handle as the table constructor leaves it; frees whatever a creation of
// either format gave it.
struct NewTable {
  VdbTable* t = new VdbTable{};
  NewTable() { t->state = kVdbStateFresh; }
  ~NewTable() {
    vdb_map_drop(t);
    if (t->channel != nullptr) chan_close(t->channel);
    same_file_leave(t);
    vdb7_release_buffers(t);
    heap_free(t->old_header);
    heap_free(t->extents);
    heap_free(t->rowid_bytes);
    heap_free(t->default_record);
    heap_free(t->path);
    heap_free(t->key_buffer);
    heap_free(t->message);
    vdb_metrics_free(t);
    vdb_undo_drop(t);
    vdb_table_row_scratch_free(t);
    delete t;
  }
  NewTable(const NewTable&) = delete;
  NewTable& operator=(const NewTable&) = delete;
  // Fresh, without a channel or any buffer of either format.
  bool fresh() const {
    return t->state == kVdbStateFresh && t->channel == nullptr && t->old_header == nullptr && t->extents == nullptr &&
           t->header == nullptr && t->page_buffer_a == nullptr && t->page_buffer_b == nullptr &&
           t->slot_offsets == nullptr;
  }
};

// The names of the files in folder (host path), the platform's run folder
// (the lock files a table's maker and its openers lock) left out.
inline std::vector<std::string> folder_files(const std::string& folder) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename() != "run") out.push_back(e.path().filename().string());
  return out;
}

// Whether folder holds only the temporary file a creation of `name` builds
// in ("name.~..."), as a creator killed before its rename leaves it.
inline bool only_building_file(const std::string& folder, const std::string& name) {
  const std::vector<std::string> left = folder_files(folder);
  return left.size() == 1 && left[0].rfind(name + ".~", 0) == 0;
}

// Whether the file (host path) is readable by its owner and writable by no
// one: what a creation under a creation mask of 0222 leaves.
inline bool readable_not_writable(const std::string& path) {
  using std::filesystem::perms;
  const perms mode = std::filesystem::status(path).permissions();
  return (mode & (perms::owner_write | perms::group_write | perms::others_write)) == perms::none &&
         (mode & perms::owner_read) != perms::none;
}

}  // namespace vorn::test
