// The process id behind a partition number, for the old-format partition
// bookkeeping. Kept apart from the table I/O: the process-status header and
// the channel header cannot meet in one translation unit.
#include "runtime/base/bytes.h"
#include "runtime/pstat/pstat.h"
#include "runtime/pstat/pstat_layout.h"
#include "storage/old/vdb_old.h"

namespace vorn {

bool vdb_old_partition_pid(uint32_t partition, int32_t* pid) {
  *pid = 0;
  if (pstat_header() == nullptr || partition == 0 || partition > pstat_layout().partitions) return false;
  const uint8_t* entry = pstat_entry(static_cast<int>(partition));
  if (entry != nullptr) *pid = static_cast<int32_t>(get_le(entry + kPePid, 4));
  return true;
}

}  // namespace vorn
