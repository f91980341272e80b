// Fuzz target: the side file of undo images beside a table
// (storage/core/vdb_undo.h). The input is a table file and its side file,
// split at the first "\n--undo--\n": the table is opened for writing of
// either format, which takes the header lock and so reads the side file and
// puts back what an image in it says a cut write changed; the table is then
// verified and read in physical order, and the side file is left holding
// no image.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/plat_file.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/core/vdb_undo.h"

namespace vorn {
namespace {

constexpr char kTable[] = "/u.vdb";

void recover(const uint8_t* data, size_t size) {
  std::string table, side;
  fuzz::fuzz_split(data, size, "\n--undo--\n", table, side);
  fuzz::fuzz_put_file(kTable, reinterpret_cast<const uint8_t*>(table.data()), table.size());
  fuzz::fuzz_put_file(std::string(kTable) + kVdbUndoSuffix, reinterpret_cast<const uint8_t*>(side.data()),
                      side.size());
  VdbTable* t = nullptr;
  if (vdb_table_new(nullptr, &t) != kStatusOk) return;
  if (vdb_table_open(t, 'W', kTable, 1, 0, 0) == kStatusOk) {
    if (t->record_length > 0) {
      std::vector<uint8_t> record(static_cast<size_t>(t->record_length) + 1);
      fuzz::fuzz_scan_records(t, fuzz::fuzz_walk_bound(table.size(), t->record_length), record);
    }
    (void)t->ops->vdb_op_verify(t, 3);
    // The verification took and let go the header lock: the side file holds
    // no image now, whatever it held (its first four bytes are not "VUND").
    plat::PlatHandle kept;
    if (plat::plat_file_open(std::string(kTable) + kVdbUndoSuffix, plat::PlatOpenOptions{}, kept)) {
      char magic[4] = {};
      size_t got = 0;
      const bool read = plat::plat_read_at(kept, 0, magic, sizeof magic, got);
      plat::plat_handle_close(kept);
      if (!read || (got == sizeof magic && std::memcmp(magic, "VUND", sizeof magic) == 0)) __builtin_trap();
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
