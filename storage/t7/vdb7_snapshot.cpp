// An image of a whole type-7 file (see vdb7_snapshot.h).
#include "storage/t7/vdb7_snapshot.h"

#include <cstdint>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "storage/core/vdb_table.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_open.h"

namespace vorn {
namespace {

// Fills a local buffer first and hands it to the handle only after the header write and the read
// both succeed, so a failure leaves snapshot_image null.
StatusCode take(VdbTable* t) {
  if (t->snapshot_image != nullptr) return kSnapshotStatusExists;
  // Widened to 64 bits before multiplying, so the limit below sees the true size: 10 pages of 4096
  // bytes give 40960.
  const uint64_t size = uint64_t{get_be(t->header + kV7HighWaterPage, 4)} * t->page_size;
  if (size > UINT32_MAX) return kSnapshotStatusNoMemory;  // one read moves the image
  // An empty image still gets one byte, because a non-null snapshot_image is what marks an image
  // as kept.
  void* image = heap_alloc(size == 0 ? 1 : size);
  if (image == nullptr) return kSnapshotStatusNoMemory;
  StatusCode s = vdb7_write_header(t, true);
  if (s == kStatusOk && size > 0 && vdb_file_pread(t, 0, image, static_cast<uint32_t>(size)) != kStatusOk) {
    s = kSnapshotStatusReadShort;
  }
  if (s != kStatusOk) {
    heap_free(image);
    return s;
  }
  t->snapshot_image = image;
  t->snapshot_size = size;
  return kStatusOk;
}

// The image stays with the handle afterwards, so it can be restored repeatedly until dropped.
StatusCode restore(VdbTable* t) {
  if (t->snapshot_image == nullptr) return kSnapshotStatusNoImage;
  if (t->snapshot_size > 0 &&
      vdb_file_pwrite(t, 0, t->snapshot_image, static_cast<uint32_t>(t->snapshot_size)) != kStatusOk) {
    return kSnapshotStatusWriteShort;
  }
  // The handle's header copy still describes the overwritten file until this read.
  return vdb7_read_header(t, true);
}

StatusCode drop(VdbTable* t) {
  if (t->snapshot_image == nullptr) return kSnapshotStatusNoDrop;
  heap_free(t->snapshot_image);
  // Null lets a later take succeed.
  t->snapshot_image = nullptr;
  t->snapshot_size = 0;
  return kStatusOk;
}

}  // namespace

StatusCode vdb7_snapshot(VdbTable* t, int32_t action) {
  if (t->header == nullptr || t->channel == nullptr) return kV7StatusNotOpen;
  const uint8_t in_memory = t->header_in_memory;
  t->header_in_memory = 0;
  // Stands when action matches none of the three.
  StatusCode s = kSnapshotStatusNoImage;
  if (action == kSnapshotTake) s = take(t);
  if (action == kSnapshotRestore) s = restore(t);
  if (action == kSnapshotDrop) s = drop(t);
  t->header_in_memory = in_memory;
  return s;
}

}  // namespace vorn
