// The engine's metric test over the process-status segment: metric n is on
// while the segment is attached and bit (n - 1) mod 32 of little-endian word
// (n - 1) / 32 is set in the segment's global mask or in the mask of this
// process's own entry (entries of 192 bytes or more).

#include "runtime/base/bytes.h"
#include "runtime/pstat/pstat.h"
#include "runtime/pstat/pstat_layout.h"
#include "storage/core/vdb_table.h"

namespace vorn {
namespace {

bool mask_bit(const uint8_t* mask, int n) {
  if (mask == nullptr) return false;
  const int i = n - 1;
  return ((get_le(mask + 4 * (i / 32), 4) >> (i % 32)) & 1) != 0;
}

}  // namespace

int vdb_metric_on_pstat(int n) {
  if (n < 1 || n > 128 || pstat_header() == nullptr) return 0;
  if (mask_bit(pstat_global_metric_mask(), n)) return 1;
  uint8_t* own = pstat_own_entry();
  if (own != nullptr && pstat_layout().entry_size >= kPeMaskMinEntrySize && mask_bit(own + kPeMetricMask, n)) {
    return 1;
  }
  return 0;
}

}  // namespace vorn
