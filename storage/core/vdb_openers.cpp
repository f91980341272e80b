// The openers of a table file that are alive (see vdb_openers.h).
#include "storage/core/vdb_openers.h"

#include "runtime/chan/filelock.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old.h"
#include "storage/t7/vdb7_open.h"

namespace vorn {

// Ties a handle's standing as an opener to a mark on its channel; without a channel, marking
// fails, unmarking does nothing and openers are not reported gone.
StatusCode vdb_opener_mark(VdbTable* t) {
  return t->channel != nullptr && file_opener_mark(t->channel) == 0 ? kStatusOk : kLockStatusRangeFailed;
}

void vdb_opener_unmark(VdbTable* t) {
  if (t->channel != nullptr) file_opener_unmark(t->channel);
}

// Any answer but exactly 0 leaves the header's bookkeeping standing.
bool vdb_openers_gone(VdbTable* t) { return t->channel != nullptr && file_openers_marked(t->channel) == 0; }

// Each format has its own pair of refusal codes; any other status gives false.
bool vdb_open_refused_by_others(StatusCode s) {
  return s == kOldStatusOthersOpen || s == kOldStatusOwnerPresent || s == kV7StatusOthersOpen ||
         s == kV7StatusOwnerPresent;
}

}  // namespace vorn
