// Byte-range locks on channels and the file-lock event (see filelock.h).
//
// A channel has no lock identity of its own, so this module keeps one table
// from channel record to platform lock owner and to the platform's reference
// to the channel's file (so that a lock or an unlock is one kernel call). An
// entry is made by the first lock a channel takes and dropped, with every lock
// of that owner and the file reference, when the channel layer closes the
// record (the closing seam). A channel that never locked has no entry; an
// unlock through it fails with ERROR_NOT_LOCKED.
//
// A waiting lock asks the retry callback after each refusal; when it says to
// go on, the next try waits up to one retry interval for the region to come
// free and takes it as soon as it is free, instead of leaving the waiting to
// the callback: the callback is asked as often as before for a region that
// stays held (once an interval), but a region let go is taken at once.
//
// The file-lock event is opened or created on the first lock call. Two
// threads racing to create it may each get a handle; the loser closes its
// own. Setting and resetting it leave the thread's last error as it was.

#include "runtime/chan/filelock.h"

#include <linux/futex.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/fs/plat_lock.h"
#include "platform/kobj/plat_kobj.h"
#include "runtime/base/text.h"
#include "runtime/base/winprobe.h"
#include "runtime/chan/channel.h"

namespace vorn {
namespace {

constexpr uint64_t kNtShift = uint64_t{1} << 62;
constexpr uint64_t kNtRest = 0x3FFFFFFFFFFFFFFFull;
constexpr uint64_t kOldShift = 0x80000000ull;
constexpr uint64_t kOldRest = 0x7FFFFFFFull;

struct LockIdentity {
  plat::PlatLockOwner owner = 0;
  plat::PlatLockFile* file = nullptr;  // made on the first lock that needs it
  uint64_t head_length = 0;            // the length of the head region held, or 0
  uint64_t mark = 0;                   // where the channel's opener mark lies, or 0
};

// The openers' marks: one byte each, at the process's id times kMarkSlots
// plus a slot of the process, from kMarkBase on; below every region
// file_lock_region makes, and above them on a system of the earlier kind.
constexpr uint64_t kMarkBase = uint64_t{1} << 60;
constexpr uint64_t kMarkSlots = uint64_t{1} << 24;
constexpr uint64_t kMarkProcesses = (uint64_t{1} << 22) + 1;  // process ids 0 to 4194304, the kernel's limit
constexpr uint64_t kMarkSpan = kMarkProcesses * kMarkSlots;
constexpr int kMarkTries = 16;  // slots tried before a mark is given up
static_assert(kMarkBase + kMarkSpan <= kNtShift);
static_assert(kMarkBase >= kOldShift + kOldRest);

struct OwnerTable {
  std::mutex mutex;
  std::unordered_map<const Channel*, LockIdentity> owners;
};

// Never destroyed: channels may be closed from other static destructors.
OwnerTable& owners() {
  static OwnerTable* t = new OwnerTable;
  return *t;
}

// The lock identity of ch. With create, the owner is made when ch has none
// and the file reference when it has none yet (false with the last error set
// when the channel's descriptor names no file); without, an identity with
// owner 0 when ch never locked.
bool identity_of(Channel* ch, bool create, LockIdentity& out) {
  OwnerTable& t = owners();
  std::lock_guard lock(t.mutex);
  auto it = t.owners.find(ch);
  if (it == t.owners.end()) {
    out = {};
    if (!create) return true;
    it = t.owners.emplace(ch, LockIdentity{plat::plat_lock_owner_new(), nullptr}).first;
  }
  if (create && it->second.file == nullptr) it->second.file = plat::plat_lock_file_acquire(chan_fd(ch));
  out = it->second;
  return !create || out.file != nullptr;
}

// Records the length of the head region ch holds (0: none).
void set_head_length(Channel* ch, uint64_t length) {
  OwnerTable& t = owners();
  std::lock_guard lock(t.mutex);
  auto it = t.owners.find(ch);
  if (it != t.owners.end()) it->second.head_length = length;
}

// The head's word as its holder changes it: odd once the lock is granted
// (also over a value a holder that ended left odd), even again just before
// the lock goes. Only the holder changes it, so plain loads and stores do.
void head_taken(uint64_t* word) {
  std::atomic_ref<uint64_t> w(*word);
  w.store((w.load() + 1) | 1);
}
void head_leaving(uint64_t* word) {
  std::atomic_ref<uint64_t> w(*word);
  const uint64_t v = w.load();
  if ((v & 1) != 0) w.store(v + 1);
}

// The head's words: [0] the holder's word above; [1] the number of waiters
// calling for the head (each adds one once it has waited kCallAfter and
// takes it back when it has the head). The low half of [0] changes with
// every taking and leaving: waiters sleep on it (a futex on the shared
// mapping, this machine storing the low half first).
static_assert(std::endian::native == std::endian::little, "the word's low half comes first");
uint32_t* word_half(uint64_t* word) { return reinterpret_cast<uint32_t*>(word); }
std::atomic_ref<uint64_t> callers_of(uint64_t* word) { return std::atomic_ref<uint64_t>(word[1]); }

using SteadyClock = std::chrono::steady_clock;
// A waiter calls for the head once it has waited this long; a holder hands
// the head over to a caller once it has had it this long. Between the two
// a holder that keeps taking the head again pays no wake-up per taking, and
// no waiter waits much beyond the holders' turns.
// The turn is short: a waiter waits for up to three writers' turns beside
// its own, and their length is what its longest waits are made of.
constexpr auto kCallAfter = std::chrono::microseconds(250);
constexpr auto kTurn = std::chrono::microseconds(500);
// When this process last took the head after a wait, or last handed it
// over (the start of its turn).
std::atomic<int64_t> g_turn_start{0};

int64_t steady_now() { return SteadyClock::now().time_since_epoch().count(); }

// A holder that just left the head (word: its leaving value, the region
// already unlocked): when a waiter calls for it and this process's turn is
// over, wakes one and gives it a moment to take the head (until the word
// moves, at most a millisecond) before this process may take it again.
void head_hand_over(uint64_t* word, bool closing) {
  if (callers_of(word).load(std::memory_order_acquire) == 0) return;
  const int64_t now = steady_now();
  if (!closing && now - g_turn_start.load(std::memory_order_relaxed) <
                      std::chrono::duration_cast<SteadyClock::duration>(kTurn).count())
    return;
  g_turn_start.store(now, std::memory_order_relaxed);
  const int saved = errno;
  const uint32_t left = std::atomic_ref<uint32_t>(*word_half(word)).load(std::memory_order_acquire);
  const long woken = plat::plat_calls().futex(word_half(word), FUTEX_WAKE, 1, nullptr);
  errno = saved;
  if (woken <= 0 || closing) return;
  const auto until = SteadyClock::now() + std::chrono::milliseconds(1);
  while (std::atomic_ref<uint32_t>(*word_half(word)).load(std::memory_order_acquire) == left &&
         SteadyClock::now() < until)
    std::this_thread::yield();
}

// Whether r is a region at offset 0.
bool is_head(const FileLockRegion& r) { return r.start == file_lock_region(0, 1).start; }

// Locks r for id as plat_lock_region does, waiting up to wait_ms; a head
// region is marked in the file's word once granted (and refused when the
// word cannot be had).
bool lock_marked(Channel* ch, const LockIdentity& id, const FileLockRegion& r, uint32_t wait_ms) {
  uint64_t* word = nullptr;
  if (is_head(r) && (word = plat::plat_lock_file_word(id.file)) == nullptr) return false;
  if (!plat::plat_lock_region(id.file, id.owner, r.start, r.length, wait_ms)) return false;
  if (word != nullptr) {
    head_taken(word);
    set_head_length(ch, r.length);
  }
  return true;
}

// Channels whose lock identity went away, counted: a head word a thread
// found for a channel stays its own while the count stands.
std::atomic<uint64_t> g_identities_dropped{0};

// The head words this thread last found for its channels (file_lock_head_mark
// asks for one per read without the lock), each valid while the count of
// dropped identities is the one it was found under.
struct HeadWordSeen {
  const Channel* ch = nullptr;
  uint64_t* word = nullptr;
  uint64_t dropped = 0;
};
constexpr int kHeadWordsSeen = 4;
thread_local HeadWordSeen t_head_words[kHeadWordsSeen];
thread_local int t_head_word_next = 0;

void channel_closing(Channel* ch) {
  LockIdentity id;
  {
    OwnerTable& t = owners();
    std::lock_guard lock(t.mutex);
    auto it = t.owners.find(ch);
    if (it == t.owners.end()) return;
    id = it->second;
    t.owners.erase(it);
    g_identities_dropped.fetch_add(1, std::memory_order_acq_rel);
  }
  uint64_t* word = id.head_length != 0 ? plat::plat_lock_file_word(id.file) : nullptr;
  if (word != nullptr) head_leaving(word);
  plat::plat_lock_release_owner(id.owner);
  if (word != nullptr) head_hand_over(word, true);
  plat::plat_lock_file_release(id.file);
}

constexpr ChanLockOps kLockOps = {.closing = channel_closing};

std::atomic<plat::PlatObjectHandle> g_event{nullptr};

std::atomic<uint32_t> g_retry_interval_ms{kFileLockRetryIntervalMs};

// Opens or creates the event when the process does not hold it yet.
void event_ensure() {
  if (g_event.load() != nullptr) return;
  char name[300];
  if (object_name(name, sizeof name, kFileLockEventName, "Global\\", 7) == 0) return;
  uint32_t saved = plat::plat_last_error();
  plat::PlatObjectHandle h = plat::plat_event_create(name, /*manual_reset=*/true, /*initial_state=*/true,
                                                     /*null_dacl=*/true);
  plat::plat_set_last_error(saved);
  if (h == nullptr) return;
  plat::PlatObjectHandle expected = nullptr;
  if (!g_event.compare_exchange_strong(expected, h)) plat::plat_close_handle(h);
}

// Sets (on) or resets the event when the process holds it.
void event_signal(bool on) {
  plat::PlatObjectHandle h = g_event.load();
  if (h == nullptr) return;
  uint32_t saved = plat::plat_last_error();
  if (on)
    plat::plat_event_set(h);
  else
    plat::plat_event_reset(h);
  plat::plat_set_last_error(saved);
}

std::once_flag g_register_once;

// Finishes modes 0 to 2: errno from the last error, the result.
int finish(bool ok) {
  if (ok) return 0;
  uint32_t last = plat::plat_last_error();
  errno_pair_set(last == ERROR_LOCK_VIOLATION ? 13 : 0, last);
  return -1;
}

}  // namespace

plat::PlatObjectHandle file_lock_event() { return g_event.load(); }

FileLockRegion file_lock_region(uint64_t offset, uint64_t length) {
  const bool nt = os_is_nt();
  FileLockRegion r;
  r.length = length != 0 ? length : (nt ? kNtRest : kOldRest);
  r.start = offset + (nt ? kNtShift : kOldShift);
  return r;
}

namespace {

// Takes the head region r for id without a limit. Blocking in the kernel's
// lock would wake every blocked waiter at each unlock, all but one to sleep
// again: with several writers taking turns that costs more than their work
// under the lock. A waiter here sleeps on the word's low half while the
// word says a holder has the head, trying the lock after each sleep; once
// it has waited kCallAfter it calls for the head, and a holder whose turn
// is over wakes it as it leaves (head_hand_over). The kernel's lock alone
// decides who holds the head: a sleep only decides when to try. A holder
// that ended without leaving (the word odd for good) is outlived by the
// sleeps' limits; a lock held without the word's mark (being taken, or no
// head) is tried again after a short pause.
// With a deadline (has_deadline) the wait fails at it (ERROR_LOCK_VIOLATION).
bool lock_head_waiting(Channel* ch, const LockIdentity& id, const FileLockRegion& r, bool has_deadline,
                       SteadyClock::time_point deadline) {
  uint64_t* word = plat::plat_lock_file_word(id.file);
  if (word == nullptr) return false;
  constexpr timespec kUncalledSleep{0, 500'000};
  constexpr timespec kCalledSleep{0, 2'000'000};
  constexpr timespec kUnmarkedPause{0, 50'000};
  const auto since = SteadyClock::now();
  bool calling = false;
  bool ok = false;
  for (;;) {
    const uint32_t seen = std::atomic_ref<uint32_t>(*word_half(word)).load(std::memory_order_acquire);
    ok = lock_marked(ch, id, r, 0);
    if (ok || plat::plat_last_error() != ERROR_LOCK_VIOLATION) break;
    if (has_deadline && SteadyClock::now() >= deadline) break;  // the last error stays the refusal
    if ((seen & 1) != 0) {
      if (!calling && SteadyClock::now() - since >= kCallAfter) {
        callers_of(word).fetch_add(1, std::memory_order_acq_rel);
        calling = true;
      }
      plat::plat_calls().futex(word_half(word), FUTEX_WAIT, seen, calling ? &kCalledSleep : &kUncalledSleep);
    } else {
      timespec left{};
      plat::plat_calls().nanosleep(&kUnmarkedPause, &left);
    }
  }
  if (calling) {
    // Taken back without going below zero (a count a dead caller left may
    // have been read as a start by others).
    uint64_t n = callers_of(word).load(std::memory_order_acquire);
    while (n != 0 && !callers_of(word).compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) {
    }
  }
  if (ok) g_turn_start.store(steady_now(), std::memory_order_relaxed);
  return ok;
}

// Locks the region r, waiting as file_lock_waiting says.
int lock_waiting(Channel* ch, const FileLockRegion& r, FileLockRetry retry, uint32_t interval_ms, uint32_t limit_ms) {
  LockIdentity id;
  if (!identity_of(ch, true, id)) return finish(false);
  const bool limited = limit_ms != kFileLockWaitForever;
  const SteadyClock::time_point deadline = SteadyClock::now() + std::chrono::milliseconds(limited ? limit_ms : 0);
  bool ok = lock_marked(ch, id, r, 0);
  while (!ok && plat::plat_last_error() == ERROR_LOCK_VIOLATION && retry != nullptr) {
    if (retry(kFileLockReasonBusy) == 0) {
      plat::plat_set_last_error(ERROR_LOCK_VIOLATION);
      break;
    }
    if (interval_ms == kFileLockWaitForever && is_head(r)) {
      ok = lock_head_waiting(ch, id, r, limited, deadline);
      break;
    }
    uint32_t wait_ms = interval_ms == kFileLockWaitForever ? plat::kPlatLockWaitForever : interval_ms;
    if (limited) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
      if (left <= 0) {
        plat::plat_set_last_error(ERROR_LOCK_VIOLATION);
        break;
      }
      wait_ms = std::min<uint32_t>(wait_ms, static_cast<uint32_t>(left));
    }
    ok = lock_marked(ch, id, r, wait_ms);
  }
  if (ok) event_signal(false);
  return finish(ok);
}

}  // namespace

int file_lock(Channel* ch, int mode, int /*unused*/, uint32_t offset_low, uint32_t offset_high, uint32_t length_low,
              uint32_t length_high, FileLockRetry retry) {
  if (mode < kFileUnlock || mode > kFileLockTest) trap_unreachable();
  std::call_once(g_register_once, [] { chan_set_lock_ops(&kLockOps); });
  event_ensure();

  const uint64_t offset = (uint64_t{offset_high} << 32) | offset_low;
  const uint64_t length = (uint64_t{length_high} << 32) | length_low;
  const FileLockRegion r = file_lock_region(offset, length);

  if (mode == kFileUnlock) {
    LockIdentity id;
    identity_of(ch, false, id);
    bool ok;
    if (id.owner == 0 || id.file == nullptr) {
      plat::plat_set_last_error(chan_fd(ch) < 0 ? ERROR_INVALID_HANDLE : ERROR_NOT_LOCKED);
      ok = false;
    } else {
      // The holder of the head marks the word while it still holds it: once
      // unlocked, the next holder may already have marked it.
      uint64_t* word = id.head_length != 0 && is_head(r) && r.length == id.head_length
                           ? plat::plat_lock_file_word(id.file)
                           : nullptr;
      if (word != nullptr) head_leaving(word);
      ok = plat::plat_unlock_region(id.file, id.owner, r.start, r.length);
      if (word != nullptr) {
        if (ok) {
          set_head_length(ch, 0);
          head_hand_over(word, false);
        } else {
          head_taken(word);  // still held
        }
      }
    }
    if (ok) event_signal(true);
    return finish(ok);
  }
  if (mode == kFileLockWait) return lock_waiting(ch, r, retry, g_retry_interval_ms.load(), kFileLockWaitForever);

  LockIdentity id;
  if (!identity_of(ch, true, id)) return finish(false);
  if (mode == kFileLockOnce) return finish(lock_marked(ch, id, r, 0));
  // kFileLockTest
  if (plat::plat_lock_region(id.file, id.owner, r.start, r.length, 0)) {
    if (plat::plat_unlock_region(id.file, id.owner, r.start, r.length)) return 1;
  } else if (plat::plat_last_error() == ERROR_LOCK_VIOLATION) {
    return 0;
  }
  return finish(false);
}

int file_lock_probe(Channel* ch, uint64_t offset, uint64_t length, bool elsewhere_only) {
  std::call_once(g_register_once, [] { chan_set_lock_ops(&kLockOps); });
  const FileLockRegion r = file_lock_region(offset, length);
  LockIdentity id;
  bool held = false;
  if (!identity_of(ch, true, id) || !plat::plat_lock_region_held(id.file, r.start, r.length, &held, elsewhere_only))
    return finish(false);
  if (!held) return 1;
  plat::plat_set_last_error(ERROR_LOCK_VIOLATION);
  return 0;
}

namespace {

// Records where ch's opener mark lies (0: none).
void set_mark(Channel* ch, uint64_t at) {
  OwnerTable& t = owners();
  std::lock_guard lock(t.mutex);
  auto it = t.owners.find(ch);
  if (it != t.owners.end()) it->second.mark = at;
}

// The slot of the process's next mark.
std::atomic<uint64_t> g_next_mark_slot{0};

}  // namespace

int file_opener_mark(Channel* ch) {
  std::call_once(g_register_once, [] { chan_set_lock_ops(&kLockOps); });
  LockIdentity id;
  if (!identity_of(ch, true, id)) return finish(false);
  if (id.mark != 0) return 0;
  const uint64_t process = static_cast<uint64_t>(plat::plat_calls().getpid()) % kMarkProcesses;
  // A slot another channel of this process still holds (the slots went
  // round) is passed over.
  for (int i = 0; i < kMarkTries; ++i) {
    const uint64_t slot = g_next_mark_slot.fetch_add(1, std::memory_order_relaxed) % kMarkSlots;
    const uint64_t at = kMarkBase + process * kMarkSlots + slot;
    if (plat::plat_lock_region(id.file, id.owner, at, 1, 0)) {
      set_mark(ch, at);
      return 0;
    }
    if (plat::plat_last_error() != ERROR_LOCK_VIOLATION) break;
  }
  return finish(false);
}

int file_opener_unmark(Channel* ch) {
  LockIdentity id;
  identity_of(ch, false, id);
  if (id.mark == 0) return 0;
  if (!plat::plat_unlock_region(id.file, id.owner, id.mark, 1)) return finish(false);
  set_mark(ch, 0);
  return 0;
}

int file_openers_marked(Channel* ch) {
  std::call_once(g_register_once, [] { chan_set_lock_ops(&kLockOps); });
  LockIdentity id;
  bool held = false;
  if (!identity_of(ch, true, id) || !plat::plat_lock_region_held(id.file, kMarkBase, kMarkSpan, &held)) return -1;
  return held ? 1 : 0;
}

int file_lock_head_mark(Channel* ch, FileLockHeadMark* mark) {
  const uint64_t dropped = g_identities_dropped.load(std::memory_order_acquire);
  uint64_t* word = nullptr;
  for (const HeadWordSeen& seen : t_head_words) {
    if (seen.ch == ch && seen.dropped == dropped && seen.word != nullptr) {
      word = seen.word;
      break;
    }
  }
  if (word == nullptr) {
    std::call_once(g_register_once, [] { chan_set_lock_ops(&kLockOps); });
    LockIdentity id;
    if (!identity_of(ch, true, id)) return -1;
    word = plat::plat_lock_file_word(id.file);
    if (word == nullptr) return -1;
    t_head_words[t_head_word_next] = HeadWordSeen{ch, word, dropped};
    t_head_word_next = (t_head_word_next + 1) % kHeadWordsSeen;
  }
  const uint64_t seen = std::atomic_ref<uint64_t>(*word).load(std::memory_order_acquire);
  if ((seen & 1) != 0) return 0;
  *mark = FileLockHeadMark{word, seen};
  return 1;
}

bool file_lock_head_unchanged(const FileLockHeadMark& mark) {
  // The reads made since the mark come before the word's second load.
  std::atomic_thread_fence(std::memory_order_acquire);
  return mark.word != nullptr && std::atomic_ref<uint64_t>(*mark.word).load(std::memory_order_acquire) == mark.seen;
}

bool file_lock_head_taken_once(const FileLockHeadMark& mark) {
  // A taking makes the even word one larger, a leaving one larger again.
  return mark.word != nullptr && std::atomic_ref<uint64_t>(*mark.word).load(std::memory_order_acquire) == mark.seen + 1;
}

int file_lock_waiting(Channel* ch, uint64_t offset, uint64_t length, FileLockRetry retry, uint32_t interval_ms,
                      uint32_t limit_ms) {
  std::call_once(g_register_once, [] { chan_set_lock_ops(&kLockOps); });
  event_ensure();
  return lock_waiting(ch, file_lock_region(offset, length), retry, interval_ms, limit_ms);
}

uint32_t file_lock_set_retry_interval(uint32_t ms) {
  return g_retry_interval_ms.exchange(ms == 0 ? kFileLockRetryIntervalMs : ms);
}

}  // namespace vorn
