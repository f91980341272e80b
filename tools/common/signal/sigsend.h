// Signals from the console to the sessions: a signal to one partition sets the
// named event that the session's event thread waits on (runtime signal
// events); a multiplexed signal (17) first ORs its action bits into the
// partition's entry, where the session reads and clears them.
//
// Unless said otherwise, every call here runs under the process-status lock
// (pstat_lock) with the segment attached: the caller holds both. A kill keeps
// the lock for up to 10 seconds while it waits for the session to end.
//
// errno carries the send status of the last send (0 sent, 1 permission
// denied, 3 the partition's process is not running or cannot receive the
// signal, 22 no event carries that signal).
#pragma once

#include <cstdint>

namespace vorn {

// Send statuses.
inline constexpr int kSendOk = 0;
inline constexpr int kSendDenied = 1;
inline constexpr int kSendNotRunning = 3;
inline constexpr int kSendBadSignal = 22;

// The most 100 ms sleeps a kill waits for its session to end.
inline constexpr int kKillWaitRounds = 100;
inline constexpr long kKillWaitStepMs = 100;

// --- Entries -----------------------------------------------------------------

// 1 when the entry carries the slot mark, a process id, and that process
// exists; else 0 (also for null).
int entry_alive(const uint8_t* entry);
// Zero-fills an entry of the attached segment (its whole size).
void entry_clear(uint8_t* entry);
// ORs action bits 0-7 into the entry's low action byte and bits 8-15 into its
// high one, each byte in one atomic step: the session takes its bits by
// exchanging each byte with 0, without the lock.
void entry_add_actions(uint8_t* entry, uint32_t bits);
// The entry's action bits (both bytes).
uint32_t entry_actions(const uint8_t* entry);

// Clears a marked partition's entry: the first slot of the header's
// process-id table holding its process id becomes 0, an entry with a terminal
// number is reported as ended abnormally, and the whole entry is zero-filled.
// Nothing happens to an unmarked entry or a partition that does not exist.
void partition_clear(int partition);

// Up to 10 distinct non-zero terminal-file hashes of the marked entries, in
// partition order, into values (all 10 zeroed first); their number.
int terminal_group_table(uint16_t values[10]);
// The index of value among the 10, or 10 when it is not there.
int group_index(uint16_t value, const uint16_t values[10]);

// 1 when the partition's own process is alive; 0 when it names a process that
// is not; with none, 1 when another live partition (not excepted) names it as
// its TEXT, GLOB or DATA partition, else 0.
int partition_referenced(int partition, int excepted);
// Marked and referenced; marked and not referenced.
int partition_in_use(int partition, int excepted);
int partition_stale(int partition, int excepted);

// --- Sending -------------------------------------------------------------------

// Sends signal (with action bits for 17) to partition, whose entry is entry.
// 1 when the signal was delivered; 0 otherwise, with *status (when given) and
// errno set to the send status. After a delivered kill (103), or a
// multiplexed signal whose bits are exactly Panic+ (4), waits up to
// kKillWaitRounds sleeps of kKillWaitStepMs (interruptibly) for the process
// to end and then clears the entry as partition_clear does; a process still
// running after the wait keeps its entry. The process waited for is the one
// that held the entry when the signal was sent (held by a process handle), so
// a later process with the same id is never taken for it.
int session_signal_send(int partition, uint8_t* entry, int signal, uint32_t actions, int* status);

// session_signal_send for the partition's own entry.
int signal_partition_send(int partition, int signal, uint32_t actions);

// Sends as session_signal_send and prints one line at level 0x801:
// "Signal=%s PART=%d PID=%d uid=%s TERM=%d PC=%s : %s". Sets errno to the
// send status; returns the send result.
int session_signal_report(int partition, int signal, uint32_t actions);

// Takes the lock itself, attaches the segment with default options (nothing
// happens when that fails), sends to every live partition in order, detaches
// and releases the lock.
void signal_all(int signal, uint32_t actions);

// Asks partition's session to end: entries of a version below 'T' through
// old_session_terminate, others through the partition's terminate event. 1 on
// success.
int partition_terminate(int partition);
// Sets the event "VORN_PART_EVENT_<pid>" (plain name, the entry's process id)
// of an older session. 1 when set, 0 when there is no such event.
int old_session_terminate(const uint8_t* entry);
// Sends the kill signal (103) to the partition's event. 1 on success.
int partition_kill(int partition);

}  // namespace vorn
