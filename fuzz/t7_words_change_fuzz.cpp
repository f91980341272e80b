// Fuzz target: the maintenance of a type-7 table's word indexes over a file
// that may be damaged. The input is a table file, opened for writing (its
// copy in the run's root): under the header lock, the first rows' words
// are taken out of every word index and entered again, and each row is
// changed to the next row's words and back. Every change goes through or
// stops with a status; none reads past a page or loops. The file is then
// verified.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_table.h"
#include "storage/t7/vdb7_open.h"
#include "storage/words/vdb_wsidx.h"
#include "storage/words/vdb_wstree.h"

namespace vorn {
namespace {

// The rows changed: enough to reach leaves and run pages of several words.
constexpr size_t kRows = 8;

void change_words(VdbTable* t) {
  const int32_t n = t->record_length;
  std::vector<std::pair<RowId, std::vector<uint8_t>>> rows;
  std::vector<uint8_t> record(static_cast<size_t>(n) + 1);
  RowId id{};
  for (size_t step = 0; step < kRows; ++step) {
    if (t->ops->vdb_op_read_sequential(t, step == 0 ? 1 : 0, record.data(), &id) != kStatusOk) break;
    rows.emplace_back(id, record);
  }
  for (size_t r = 0; r < rows.size(); ++r) {
    const uint8_t* row = rows[r].second.data();
    const uint8_t* other = rows[(r + 1) % rows.size()].second.data();
    for (int i = 0; i < static_cast<int>(kWsMaxIndexes); ++i) {
      const RowId at = rows[r].first;
      (void)wsidx_row_change(t, i, nullptr, n, row, n, at);
      (void)wsidx_row_change(t, i, row, n, nullptr, n, at);
      (void)wsidx_row_change(t, i, other, n, row, n, at);
      (void)wsidx_row_change(t, i, row, n, other, n, at);
    }
  }
}

void change_table(const uint8_t* data, size_t size) {
  VdbTable* t = fuzz::fuzz_open_table("/in.vdb", data, size, false, 'W');
  if (t == nullptr) return;
  if (t->format == kVdbFormat7 && t->record_length > 0 && t->header != nullptr && wsidx_open_all(t) == kStatusOk &&
      vdb7_load_header(t, 1, 0) == kStatusOk) {
    change_words(t);
    vdb7_end_update(t, kStatusOk);
    (void)t->ops->vdb_op_verify(t, 5);
  }
  fuzz::fuzz_close_table(t);
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::change_table(data, size);
  return 0;
}
