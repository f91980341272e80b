// An image of a whole type-7 file kept in memory, written back on demand.
//
// While an action runs, header_in_memory is cleared (the header goes to and
// comes from the file) and restored after it. The image belongs to the
// handle (snapshot_image, snapshot_size) and is freed by the close, the
// release or action 3.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct VdbTable;

inline constexpr StatusCode kSnapshotStatusExists = 0x001F0071;     // action 1 with an image kept
inline constexpr StatusCode kSnapshotStatusNoImage = 0x001F0070;    // action 2 without an image
inline constexpr StatusCode kSnapshotStatusNoDrop = 0x001F0072;     // action 3 without an image
inline constexpr StatusCode kSnapshotStatusNoMemory = 0x400F00FB;   // the image cannot be allocated
inline constexpr StatusCode kSnapshotStatusReadShort = 0x0011007C;  // the file read fell short
inline constexpr StatusCode kSnapshotStatusWriteShort = 0x0011007D; // the image write fell short

inline constexpr int32_t kSnapshotTake = 1;     // write the header, keep the file's used pages
inline constexpr int32_t kSnapshotRestore = 2;  // write the image at offset 0, re-read the header
inline constexpr int32_t kSnapshotDrop = 3;     // free the image

// Runs action on an open type-7 handle. Take: high-water page x page size
// bytes from offset 0 (the full header written first). Restore: the image
// written back, then the full header re-read. Drop: the image freed. Returns
// 0 or the statuses above and the header I/O's; another action gives
// kSnapshotStatusNoImage; a handle without a header or channel
// kV7StatusNotOpen. A failed take keeps no image.
StatusCode vdb7_snapshot(VdbTable* t, int32_t action);

}  // namespace vorn
