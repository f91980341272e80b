// A small table handle for the engine's tests: a VdbTable of either format
// bound to a channel on a file, in the process's handle list and same-file
// group, with the geometry the lock code reads (type 7: 8192-byte pages,
// 100-byte records, 81 slots; old formats: 100-byte records, one data extent
// from record 1 at byte 2048). Handles with `participates` stand for a
// database whose catalogue is open, so they take part in the lock list.
#pragma once

#include <string>

#include "runtime/base/heap.h"
#include "runtime/chan/channel.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_map.h"
#include "storage/core/vdb_table.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_page_layout.h"

namespace vorn::test {

inline int g_open_catalogue;  // the environment of participating handles

inline bool catalogue_open(const VdbTable* t) { return t->environment == &g_open_catalogue; }

inline constexpr int16_t kTestRecordLength = 100;
inline constexpr uint32_t kTestPageSize = 8192;
inline constexpr uint64_t kTestOldDataBase = 2048;

class TestTable {
 public:
  TestTable(const std::string& path, uint32_t format, char mode = 'U', RowId identity = {3, 1},
            bool participates = true)
      : path_(path) {
    vdb_lock_set_participation(catalogue_open);
    t = new VdbTable{};
    t->path = path_.data();
    t->mode = mode;
    t->state = kVdbStateOpen;
    t->record_length = kTestRecordLength;
    if (format == kVdbFormat7) {
      vdb7_set_ops(t);
      t->page_size = kTestPageSize;
      t->slots_per_page = (kTestPageSize - kV7PageHeaderSize) / kTestRecordLength;
      t->page_header_size = kV7PageHeaderSize;
    } else {
      vdb_old_set_ops(t);
      extents_.items[0] = VdbOldExtent{1, 10, 1024};
      extents_.items[1] = VdbOldExtent{1, 1000, kTestOldDataBase};
      extents_.index_count = 1;
      extents_.data_count = 1;
      t->extents = &extents_;
      t->data_extents = extents_.data();
    }
    t->environment = participates ? &g_open_catalogue : nullptr;
    t->file_identity = identity;
    t->channel = chan_open(path.c_str(), CHAN_O_RDWR | CHAN_O_CREAT | CHAN_O_BINARY, 0666, nullptr);
    vdb_table_list_add(t);
    same_file_join(t, 0);
  }
  TestTable(const TestTable&) = delete;
  TestTable& operator=(const TestTable&) = delete;
  ~TestTable() { release(); }

  // What releasing the handle does to its locks: the header lock is dropped,
  // its entries leave the group, and closing its channel drops its byte
  // ranges.
  void release() {
    if (t == nullptr) return;
    if (t->header_locked) t->ops->vdb_op_end_update(t, 0);
    same_file_leave(t);
    vdb_table_list_remove(t);
    vdb_map_drop(t);
    chan_close(t->channel);
    vdb_metrics_free(t);
    // Buffers the slots allocated.
    heap_free(t->old_header);
    heap_free(t->leaf_block);
    heap_free(t->saved_key);
    heap_free(t->range_end_key);
    vdb7_release_buffers(t);  // a type-7 slot's attempt to load the header
    delete t;
    t = nullptr;
  }

  VdbTable* t = nullptr;

 private:
  std::string path_;
  VdbOldExtentSet extents_{};
};

// File position of a type-7 row and of an old record under TestTable's
// geometry.
inline uint64_t row7_position(RowId id) {
  return uint64_t{id.page} * kTestPageSize + kV7PageHeaderSize + uint64_t{id.slot} * kTestRecordLength;
}
inline uint64_t old_record_position(uint32_t record) {
  return kTestOldDataBase + uint64_t{record - 1} * kTestRecordLength;
}

}  // namespace vorn::test
