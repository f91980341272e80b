// Signals from the console to the sessions (see sigsend.h).
//
// A signal reaches a session only through an event that the session itself
// created for its partition (or, for older sessions, for its process id), so
// sending never touches a process by its id. Only the wait after a kill looks
// at the process, and it does so through a handle taken before the signal was
// sent.
#include "tools/common/signal/sigsend.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/base/plat_error.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/bytes.h"
#include "runtime/base/syshelp.h"
#include "runtime/base/text.h"
#include "runtime/pstat/pstat.h"
#include "runtime/report/message.h"
#include "runtime/signal/events.h"
#include "tools/common/chanwait/chanwait.h"
#include "tools/common/signal/signames.h"

namespace vorn {

namespace {

constexpr int kOldSessionVersion = 'T';  // version bytes below it: older sessions
constexpr uint32_t kReportLevel = 0x801;
constexpr size_t kReportFieldSize = 17;  // 16 characters and the terminator
constexpr int kGroupSlots = 10;

uint32_t entry_pid(const uint8_t* entry) { return static_cast<uint32_t>(get_le(entry + kPePid, 4)); }

// Whether the partition's entry still belongs to the process that held it
// when the signal was sent: marked, the same id, and the process behind the
// handle taken then still running.
bool still_held(const uint8_t* entry, uint32_t pid, plat::PlatObjectHandle process) {
  if (entry[kPeMark] != kPeMarkOwned || entry_pid(entry) != pid || process == nullptr) return false;
  uint32_t code = 0;
  return plat::plat_process_exit_code(process, &code) && code == STILL_ACTIVE;
}

// Whether a partition event carries signal.
bool signal_has_partition_event(int signal) {
  for (const SignalEventDef& row : signal_event_table)
    if (row.signal == signal && row.naming_kind == kEventNamePartition && row.name_format != nullptr) return true;
  return false;
}

// The clearing of partition_clear, for an entry of the attached segment.
void clear_entry(uint8_t* entry, int partition) {
  if (entry[kPeMark] != kPeMarkOwned) return;
  const uint32_t pid = entry_pid(entry);
  const PstatLayout l = pstat_layout();
  uint8_t* holders = pstat_header() + l.globals_offset;
  for (uint32_t i = 0; i < l.globals; ++i) {
    if (get_le(holders + 4 * i, 4) == pid) {
      put_le(holders + 4 * i, 0, 4);
      break;
    }
  }
  if (get_le(entry + kPeTerminal, 2) != 0) pstat_report_abnormal_end(entry, partition);
  entry_clear(entry);
}

int fail_send(int status, int* out) {
  if (out != nullptr) *out = status;
  errno = status;
  return 0;
}

}  // namespace

int entry_alive(const uint8_t* entry) {
  if (entry == nullptr || entry[kPeMark] != kPeMarkOwned) return 0;
  const uint32_t pid = entry_pid(entry);
  return pid != 0 && process_exists(pid) != 0 ? 1 : 0;
}

void entry_clear(uint8_t* entry) {
  if (entry != nullptr) std::memset(entry, 0, pstat_layout().entry_size);
}

void entry_add_actions(uint8_t* entry, uint32_t bits) {
  // The session takes its bits without the lock (the console may hold it for
  // the whole wait after a Panic+), by exchanging each byte with 0; each OR
  // here is one atomic step too, so no bit is lost between the two.
  std::atomic_ref<uint8_t>(entry[kPeActionsLow]).fetch_or(static_cast<uint8_t>(bits & 0xFF));
  std::atomic_ref<uint8_t>(entry[kPeActionsHigh]).fetch_or(static_cast<uint8_t>((bits >> 8) & 0xFF));
}

uint32_t entry_actions(const uint8_t* entry) {
  return static_cast<uint32_t>(entry[kPeActionsLow]) | (static_cast<uint32_t>(entry[kPeActionsHigh]) << 8);
}

void partition_clear(int partition) {
  if (uint8_t* entry = pstat_entry(partition)) clear_entry(entry, partition);
}

int terminal_group_table(uint16_t values[10]) {
  for (int i = 0; i < kGroupSlots; ++i) values[i] = 0;
  int count = 0;
  const int n = static_cast<int>(pstat_layout().partitions);
  for (int p = 1; p <= n && count < kGroupSlots; ++p) {
    const uint8_t* e = pstat_entry(p);
    if (e == nullptr || e[kPeMark] != kPeMarkOwned) continue;
    const auto hash = static_cast<uint16_t>(get_le(e + kPeTermHash, 2));
    if (hash != 0 && group_index(hash, values) == kGroupSlots) values[count++] = hash;
  }
  return count;
}

int group_index(uint16_t value, const uint16_t values[10]) {
  for (int i = 0; i < kGroupSlots; ++i)
    if (values[i] == value) return i;
  return kGroupSlots;
}

int partition_referenced(int partition, int excepted) {
  const uint8_t* own = pstat_entry(partition);
  if (own == nullptr) return 0;
  if (entry_pid(own) != 0) return entry_alive(own);
  // The last partition is scanned too: a reference from it counts as well as
  // from any other.
  const int n = static_cast<int>(pstat_layout().partitions);
  for (int p = 1; p <= n; ++p) {
    if (p == partition || p == excepted) continue;
    const uint8_t* e = pstat_entry(p);
    if (!entry_alive(e)) continue;
    for (uint32_t field : {kPeTextPart, kPeGlobPart, kPeDataPart})
      if (static_cast<int>(get_le(e + field, 2)) == partition) return 1;
  }
  return 0;
}

int partition_in_use(int partition, int excepted) {
  const uint8_t* e = pstat_entry(partition);
  return e != nullptr && e[kPeMark] == kPeMarkOwned && partition_referenced(partition, excepted) ? 1 : 0;
}

int partition_stale(int partition, int excepted) {
  const uint8_t* e = pstat_entry(partition);
  return e != nullptr && e[kPeMark] == kPeMarkOwned && !partition_referenced(partition, excepted) ? 1 : 0;
}

int session_signal_send(int partition, uint8_t* entry, int signal, uint32_t actions, int* status) {
  if (partition <= 0 || pstat_header() == nullptr || static_cast<uint32_t>(partition) > pstat_layout().partitions ||
      !entry_alive(entry))
    return fail_send(kSendNotRunning, status);
  // The process that holds the entry now; a kill waits for this one.
  const uint32_t pid = entry_pid(entry);
  plat::PlatObjectHandle process = plat::plat_process_open(pid);
  struct Closer {
    plat::PlatObjectHandle h;
    ~Closer() {
      if (h != nullptr) plat::plat_close_handle(h);
    }
  } closer{process};
  if (process == nullptr) return fail_send(kSendNotRunning, status);

  if (signal == kSignalEventMux) entry_add_actions(entry, actions);
  if (signal == kSignalTerminate && entry[kPeVersion] < kOldSessionVersion) {
    const int r = old_session_terminate(entry);
    if (r == 0) return fail_send(kSendNotRunning, status);
    if (status != nullptr) *status = kSendOk;
    errno = 0;
    return r;
  }
  if (!signal_has_partition_event(signal)) return fail_send(kSendBadSignal, status);
  if (signal_partition(partition, signal) != 0) {
    // A live session has its events; a missing one means it is ending.
    return fail_send(plat::plat_last_error() == ERROR_ACCESS_DENIED ? kSendDenied : kSendNotRunning, status);
  }
  if (signal == kSignalKill || (signal == kSignalEventMux && actions == 4)) {
    for (int i = 0; i < kKillWaitRounds && still_held(entry, pid, process); ++i)
      (void)channels_wait(nullptr, 0, kKillWaitStepMs);
    if (entry[kPeMark] == kPeMarkOwned && entry_pid(entry) == pid && !still_held(entry, pid, process))
      clear_entry(entry, partition);
  }
  if (status != nullptr) *status = kSendOk;
  errno = 0;
  return 1;
}

int signal_partition_send(int partition, int signal, uint32_t actions) {
  return session_signal_send(partition, pstat_entry(partition), signal, actions, nullptr);
}

int session_signal_report(int partition, int signal, uint32_t actions) {
  uint8_t* entry = pstat_entry(partition);
  int status = kSendOk;
  const int result = session_signal_send(partition, entry, signal, actions, &status);
  char term[kReportFieldSize] = "";
  char client[kReportFieldSize] = "";
  uint32_t pid = 0;
  uint32_t terminal = 0;
  if (entry != nullptr) {
    pid = entry_pid(entry);
    terminal = static_cast<uint32_t>(get_le(entry + kPeTerminal, 2));
    // The session wrote both texts: shown with their controls masked.
    (void)text_controls_mask(term, static_cast<size_t>(pstat_get_terminal_name(entry, term, sizeof term)));
    std::memcpy(client, entry + kPeClientAddr, sizeof client - 1);
    client[sizeof client - 1] = '\0';
    (void)text_controls_mask(client, std::strlen(client));
  }
  const char* what = signal_text(signal, actions);
  (void)print_message(kReportLevel, "Signal=%s PART=%d PID=%d uid=%s TERM=%d PC=%s : %s",
                      what != nullptr ? what : "(null)", partition, static_cast<int>(pid), term,
                      static_cast<int>(terminal), client, signal_status_text(status));
  errno = status;
  return result;
}

void signal_all(int signal, uint32_t actions) {
  if (pstat_lock(plat::plat_process_current_id()) == 0) return;
  pstat_read_ids();
  PstatOptions options{};
  if (pstat_attach(&options) == 0) {
    const int n = static_cast<int>(pstat_layout().partitions);
    for (int p = 1; p <= n; ++p) {
      uint8_t* e = pstat_entry(p);
      if (entry_alive(e)) (void)session_signal_send(p, e, signal, actions, nullptr);
    }
    pstat_detach();
  }
  (void)pstat_unlock();
}

int partition_terminate(int partition) {
  const uint8_t* entry = pstat_entry(partition);
  if (entry == nullptr) return 0;
  if (entry[kPeVersion] < kOldSessionVersion) return old_session_terminate(entry);
  return signal_partition(partition, kSignalTerminate) == 0 ? 1 : 0;
}

int old_session_terminate(const uint8_t* entry) {
  char name[64];
  std::snprintf(name, sizeof name, "VORN_PART_EVENT_%d", static_cast<int>(entry_pid(entry)));
  plat::PlatObjectHandle ev = plat::plat_event_open(name);
  if (ev == nullptr) return 0;
  const bool set = plat::plat_event_set(ev);
  plat::plat_close_handle(ev);
  return set ? 1 : 0;
}

int partition_kill(int partition) { return signal_partition(partition, kSignalKill) == 0 ? 1 : 0; }

}  // namespace vorn
