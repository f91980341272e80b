// The console's session operations. Each runs inside one SegmentHold: the
// system identifiers read, this machine administered, the process-status lock
// taken for this process and the segment attached (unless this process has
// it attached already); the hold releases what it took in the reverse order.
#include "tools/hostconsole/console/sessions.h"

#include <cstring>

#include "platform/proc/plat_process.h"
#include "runtime/base/bytes.h"
#include "runtime/base/syshelp.h"
#include "runtime/chan/channel.h"
#include "runtime/pstat/pstat.h"
#include "runtime/signal/events.h"
#include "tools/common/service/service.h"
#include "tools/common/signal/killcmd.h"
#include "tools/common/signal/signames.h"
#include "tools/common/signal/sigsend.h"
#include "tools/hostconsole/columns/columns.h"

namespace vorn {

SegmentHold::SegmentHold(bool keep_lock) {
  pstat_read_ids();
  if (!sessions_on_this_machine()) return;
  // The two calls report in opposite ways: pstat_lock answers 0 when the lock was not had,
  // pstat_attach answers 0 on success. The early returns leave all three flags false, so ok() is
  // false and the destructor has nothing to undo.
  if (pstat_lock(plat::plat_process_current_id()) == 0) return;
  locked_ = true;
  // A header that is already there belongs to an earlier attach in this process. owned_ then stays
  // false, and the destructor does not detach.
  if (pstat_header() != nullptr) {
    attached_ = true;
  } else {
    PstatOptions options{};
    attached_ = owned_ = pstat_attach(&options) == 0;
  }
  if (!attached_ || !keep_lock) release_lock();
}

SegmentHold::~SegmentHold() {
  if (owned_) pstat_detach();
  release_lock();
}

// Clearing locked_ lets this run twice: the constructor may have given the lock back already when
// the destructor calls it.
void SegmentHold::release_lock() {
  if (locked_) (void)pstat_unlock();
  locked_ = false;
}

namespace {

int partition_count() { return static_cast<int>(pstat_layout().partitions); }

bool marked(const uint8_t* entry) { return entry != nullptr && entry[kPeMark] == kPeMarkOwned; }

uint32_t entry_pid(const uint8_t* entry) { return static_cast<uint32_t>(get_le(entry + kPePid, 4)); }

// Clears partition p when its marked entry names a process that has ended.
bool clear_if_defunct(int p) {
  const uint8_t* entry = pstat_entry(p);
  if (!marked(entry)) return false;
  const uint32_t pid = entry_pid(entry);
  // An entry with process id 0 names no process that could be looked up, so it is left alone
  // rather than taken for a dead one.
  if (pid == 0 || process_exists(pid) != 0) return false;
  partition_clear(p);
  return true;
}

// The first marked partition whose live process is pid; 0 when none.
int partition_of_pid(uint32_t pid) {
  for (int p = 1; p <= partition_count(); ++p) {
    const uint8_t* entry = pstat_entry(p);
    // The process must still exist, so an entry left behind by a dead session is not matched.
    // Partitions count from 1, which leaves 0 free to mean none.
    if (marked(entry) && entry_pid(entry) == pid && process_exists(pid) != 0) return p;
  }
  return 0;
}

void write_stdout(const void* data, size_t length) {
  if (length != 0) (void)chan_write(chan_stdout(), data, length);
}
void write_text(const char* text) { write_stdout(text, std::strlen(text)); }

}  // namespace

bool sessions_on_this_machine() { return admin_root_is_local(); }

int sessions_clear_defunct(int partition) {
  SegmentHold hold;
  if (!hold.ok()) return 0;
  bool cleared = false;
  if (partition == 0) {
    // The call stands to the left of the or on purpose: with cleared first, the short circuit
    // would skip the remaining partitions after the first one cleared.
    for (int p = 1; p <= partition_count(); ++p) cleared = clear_if_defunct(p) || cleared;
  } else if (partition > 0 && partition <= partition_count()) {
    cleared = clear_if_defunct(partition);
  }
  return cleared ? 1 : 0;
}

void sessions_broadcast(int partition) {
  SegmentHold hold;
  if (!hold.ok()) return;
  for (int p = 1; p <= partition_count(); ++p) {
    // With three partitions, 0 passes both tests for 1, 2 and 3; 2 lets only 2 through; -2 lets 1
    // and 3 through.
    if (partition > 0 && p != partition) continue;
    if (partition < 0 && p == -partition) continue;
    const uint8_t* entry = pstat_entry(p);
    if (!entry_alive(entry) || entry[kPeState] != kPeStateAttached) continue;
    (void)signal_partition_send(p, kSignalEventMux, kActionBroadcast);
  }
}

int session_terminate_partition(int partition) {
  if (partition == 0) return 0;
  SegmentHold hold;
  // The hold is destroyed only after the return value has been worked out, so the lock and the
  // segment last through the call.
  return hold.ok() ? partition_terminate(partition) : 0;
}

int session_snoop_partition(int partition) {
  if (partition == 0) return 0;
  SegmentHold hold;
  return hold.ok() ? signal_partition_send(partition, kSignalEventMux, kActionSnoop) : 0;
}

int session_terminate_pid(uint32_t pid) {
  if (pid == 0) return 0;
  SegmentHold hold;
  if (!hold.ok()) return 0;
  // The search and the signal share one hold, so the lock is not given up between finding the
  // partition and acting on it.
  const int p = partition_of_pid(pid);
  return p == 0 ? 0 : partition_terminate(p);
}

int session_snoop_pid(uint32_t pid) {
  if (pid == 0) return 0;
  SegmentHold hold;
  if (!hold.ok()) return 0;
  const int p = partition_of_pid(pid);
  return p == 0 ? 0 : signal_partition_send(p, kSignalEventMux, kActionSnoop);
}

void session_kill_command(const char* value) {
  (void)chan_init_std();
  SegmentHold hold;
  if (hold.ok()) (void)command_kill(value, 1);
}

void partitions_print() {
  (void)chan_init_std();
  const ProcessColumn* columns = process_columns();
  char line[kColumnTitleSize];
  write_text("\r\n");
  // The title goes through the same console_format as the cells below, which keeps the columns in
  // line. It is written before the hold is tried, so it appears even when no rows can follow.
  for (size_t c = 0; c < kProcessColumns; ++c) {
    if (!columns[c].shown) continue;
    const int n = console_format_apply(columns[c].console_format, columns[c].title, line, sizeof line);
    write_stdout(line, static_cast<size_t>(n));
  }
  write_text("\r\n");
  // The lock is given back before the rows are written, so slow output does not keep it from the
  // sessions.
  SegmentHold hold(false);
  if (!hold.ok()) return;
  process_columns_groups_rebuild();
  char cell[kColumnCellSize];
  for (int p = 1; p <= partition_count(); ++p) {
    const uint8_t* entry = pstat_entry(p);
    if (!marked(entry)) continue;
    for (size_t c = 0; c < kProcessColumns; ++c) {
      if (!columns[c].shown) continue;
      (void)process_column_cell(columns[c], cell, sizeof cell, entry, p);
      const int n = console_format_apply(columns[c].console_format, cell, line, sizeof line);
      write_stdout(line, static_cast<size_t>(n));
    }
    write_text("\r\n");
  }
}

void pstat_dump() {
  (void)chan_init_std();
  // Unlike the listing, the dump keeps the lock until the last byte has been handed to the
  // channel.
  SegmentHold hold;
  if (!hold.ok()) return;
  // The size checked at attach, not the header's word as it reads now: a
  // header changed since cannot make the dump read past the mapping.
  write_stdout(pstat_header(), pstat_layout().size);
}

}  // namespace vorn
