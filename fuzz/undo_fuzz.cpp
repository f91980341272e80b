// Fuzz target: the side file of undo images beside a table
// (storage/core/vdb_undo.h). The input is a table file and its side file,
// split at the first "\n--undo--\n", the side file's part split again at
// the first "\n--count--\n": the bytes after it are the row count's state
// (put where the side file keeps it). The table is opened for writing of
// either format, which takes the header lock and so reads the side file and
// puts back what an image in it (one write's, or a batch's runs) says a cut
// write changed; the table is then
// counted whole (neither a walk nor the header's row count goes past the
// slots of the pages a walk visits), verified and read in physical order,
// and the side file is left holding no image.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/fs/plat_file.h"
#include "runtime/base/bytes.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/core/vdb_undo.h"
#include "storage/t7/vdb7_layout.h"

namespace vorn {
namespace {

constexpr char kTable[] = "/u.vdb";

void recover(const uint8_t* data, size_t size) {
  std::string table, files, side, count;
  fuzz::fuzz_split(data, size, "\n--undo--\n", table, files);
  fuzz::fuzz_split(reinterpret_cast<const uint8_t*>(files.data()), files.size(), "\n--count--\n", side, count);
  if (!count.empty()) {
    side.resize(std::max<size_t>(side.size(), kVdbUndoCountAt));
    side.replace(kVdbUndoCountAt, std::string::npos, count.substr(0, kVdbUndoCountSize));
  }
  fuzz::fuzz_put_file(kTable, reinterpret_cast<const uint8_t*>(table.data()), table.size());
  fuzz::fuzz_put_file(std::string(kTable) + kVdbUndoSuffix, reinterpret_cast<const uint8_t*>(side.data()),
                      side.size());
  VdbTable* t = nullptr;
  if (vdb_table_new(nullptr, &t) != kStatusOk) return;
  if (vdb_table_open(t, 'W', kTable, 1, 0, 0) == kStatusOk) {
    if (t->record_length > 0) {
      std::vector<uint8_t> record(static_cast<size_t>(t->record_length) + 1);
      if (t->ops->vdb_op_read_sequential(t, 1, record.data(), nullptr) == kStatusOk) {
        uint64_t rest = 0;
        (void)vdb_sequential_count(t, &rest);
        if (t->format == kVdbFormat7 && t->header != nullptr) {
          const uint64_t pages = std::min(get_be(t->header + kV7HighWaterPage, 4), get_be(t->header + kV7FilePages, 4));
          if (rest >= pages * static_cast<uint32_t>(t->slots_per_page)) __builtin_trap();
        }
      }
      fuzz::fuzz_scan_records(t, fuzz::fuzz_walk_bound(table.size(), t->record_length), record);
    }
    (void)t->ops->vdb_op_verify(t, 3);
    // The verification took and let go the header lock: the side file holds
    // no image now, whatever it held (its first four bytes are neither "VUND"
    // nor a batch's "VUNB").
    plat::PlatHandle kept;
    if (plat::plat_file_open(std::string(kTable) + kVdbUndoSuffix, plat::PlatOpenOptions{}, kept)) {
      char magic[4] = {};
      size_t got = 0;
      const bool read = plat::plat_read_at(kept, 0, magic, sizeof magic, got);
      plat::plat_handle_close(kept);
      if (!read || (got == sizeof magic && (std::memcmp(magic, "VUND", sizeof magic) == 0 ||
                                            std::memcmp(magic, "VUNB", sizeof magic) == 0)))
        __builtin_trap();
    }
    (void)vdb_table_op_close(t);
  }
  vdb_table_free_checked(t);
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::recover(data, size);
  return 0;
}
