// Inside the platform layer only: how kernel objects pass from the thread that
// releases them to the threads that wait for them. The waiter slots of an
// object's state record (plat_kobj_int.h), the futex words and doorbells that
// wake waiters, the hand-over of events, semaphores and mutexes, and the
// mutexes each thread owns (abandoned when the thread ends).
//
// What stays true:
// - Every change of an object is made under its state lock; the wake-ups it
//   causes are collected under the lock (Wakeups) and delivered after it is
//   dropped, so a woken thread never blocks at once on that lock.
// - A wake-up is never lost: a waiter registers (takes a slot, with its futex
//   word or doorbell) under the same lock under which it finds the object not
//   available, and releasers write the slot's grant word before waking it.
// - Nothing waits on a waiter that is gone: a waiter holds an open-file-
//   description lock on its slot's byte of the object file while it has the
//   slot, so a dead waiter is known as dead at once (also while it is an
//   unreaped zombie, and whatever became of its process id); hand-overs skip
//   and free such slots.
// - A mutex waiter never depends on another waiter to notice a dead owner:
//   every waiter either sleeps for at most kOwnerWatchDelayMs, or watches the
//   current owner's life (a pidfd), or sleeps on an owner of its own process,
//   and owner_changed wakes the last two whenever the owner goes.
// - A holder that dies inside a change leaves the state lock to the next
//   taker, which recounts the waiting slots.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/kobj/plat_kobj_int.h"

namespace vorn::plat::kobj {

// The robust state lock; a holder that died leaves the record usable.
void state_lock(State* st);
void state_unlock(State* st);

// Futex words in shared mappings (not process-private). futex_wait returns
// when woken, when *word no longer holds expected, after timeout_ms (-1: no
// limit), or on a signal.
void futex_wait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeout_ms);
void futex_wake(std::atomic<uint32_t>* word, int count);

// A doorbell: a non-blocking datagram socket bound to an abstract address
// derived from token; bell_ring(token) from any thread or process makes it
// readable until bell_drain. The calling thread's own doorbell (the one its
// waits on kernel objects sleep on) is thread_bell: null when it cannot be
// made (last error set). bell_open makes another one (the window model's
// message queues have their own): false, with the last error set, when it
// cannot be made.
struct Bell {
  int fd = -1;
  uint64_t token = 0;
  ~Bell();
};
Bell* thread_bell();
bool bell_open(Bell& out);
void bell_ring(uint64_t token);
void bell_drain(int fd);

// Wake-ups collected under a state lock and delivered after it is released.
struct Wakeups {
  std::atomic<uint32_t>* words[2 * kSlots];
  int nwords = 0;
  uint64_t tokens[2 * kSlots];
  int ntokens = 0;
  void word(std::atomic<uint32_t>* w) {
    if (nwords < 2 * kSlots) words[nwords++] = w;
  }
  void ring(uint64_t t) {
    if (t != 0 && ntokens < 2 * kSlots) tokens[ntokens++] = t;
  }
  void deliver();
};

// Holds an object's state lock for one change. Leaving the scope drops the
// lock first and then delivers the wake-ups queued under it.
class StateChange {
 public:
  explicit StateChange(State* st) : st_(st) { state_lock(st_); }
  ~StateChange() {
    state_unlock(st_);
    wakeups.deliver();
  }
  StateChange(const StateChange&) = delete;
  StateChange& operator=(const StateChange&) = delete;

  Wakeups wakeups;

 private:
  State* st_;
};

// Takes a free slot of f's object for the calling thread (dead waiters'
// slots are reclaimed when none is free), with the slot's lock byte locked
// through f, which must stay open until slot_free(f, ...). The slot starts
// in kSleepBounded. -1 when the table is full.
int slot_alloc(KFile* f, uint32_t mode, uint64_t token);
void slot_free(KFile* f, int i);

// Outcome of an attempt to take an object.
enum class Take { No, Yes, Abandoned };

// Tries to take the object for the calling thread (under the state lock).
// slot: the caller's POKE slot (its pulse generation counts) or -1.
// dead_pid/dead_start: a mutex owner known to have died (0: none).
// Without commit only tells whether the take would succeed.
Take try_take(State* st, ObjKind kind, int slot, int32_t dead_pid, uint64_t dead_start, bool commit = true);

// Hands the object of f over to waiters now that it may be available (under
// the state lock). An event or semaphore is taken for the earliest live GRANT
// waiters; a free (owner 0) or abandoned (-1) mutex goes to owner_changed.
void hand_over(KFile* f, ObjKind kind, Wakeups& w);

// Rings the doorbells of the waits on several objects that wait on st.
void ring_pokes(State* st, Wakeups& w);

// After the mutex of f lost its owner (released, abandoned, or taken from a
// dead owner), under the state lock: when it is free the earliest live GRANT
// waiter is woken to take it; every GRANT waiter that sleeps without a time
// limit (kSleepWatch, kSleepUnbounded) is woken to look at the new owner; POKE
// waiters are rung. Waiters in kSleepBounded look again by themselves.
void owner_changed(KFile* f, Wakeups& w);

// Records that the calling thread now owns the mutex of f (first level).
void owned_add(KFile* f);
// Forgets the calling thread's ownership of the mutex of f, which may have
// been taken through another handle of the same object (its last level was
// released).
void owned_release(const KFile* f);

}  // namespace vorn::plat::kobj
