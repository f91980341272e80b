// Waiter slots, wake-ups and hand-over of kernel objects (see plat_handover.h).
//
// Linux has no kernel object that an auto-reset event, a semaphore or a
// mutex with owner threads maps onto, so the state lives in a shared page and
// the waiting is built from futex words (one per waiter slot, for a wait on
// one object) and doorbells (an abstract AF_UNIX datagram socket per thread,
// for waits that also watch descriptors in poll(2)).

#include "platform/kobj/plat_handover.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_procid.h"

namespace vorn::plat::kobj {
namespace {

struct flock slot_byte(int i, short type) {
  struct flock fl {};
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = kSlotLockBase + i;
  fl.l_len = 1;
  return fl;
}

bool slot_lock(const KFile* f, int i, short type) {
  struct flock fl = slot_byte(i, type);
  return plat_retry_eintr([&] { return plat_calls().fcntl_lock(f->fd, F_OFD_SETLK, &fl); }) == 0;
}

// Whether the thread in slot i of f still waits. A thread of this process is
// asked directly. Another process's waiter holds the slot's lock byte through
// its own handle, which the kernel drops when the process dies, also before
// it is reaped and whatever became of its id; a child forked without exec
// shares its parent's handles, so the id must also still name a process.
bool waiter_alive(const KFile* f, int i) {
  const Slot& s = f->st->slots[i];
  if (s.pid == self_pid()) return own_thread_running(s.tid);
  struct flock fl = slot_byte(i, F_WRLCK);
  if (plat_calls().fcntl_lock(f->fd, F_OFD_GETLK, &fl) == 0 && fl.l_type == F_UNLCK) return false;
  return plat_calls().kill(s.pid, 0) == 0 || errno == EPERM;
}

// Frees the slot of a waiter that is gone (its lock byte went with it).
void drop_slot(State* st, int i) {
  if (st->slots[i].state == kSlotWaiting) --st->waiting;
  st->slots[i].state = kSlotFree;
  st->slots[i].token = 0;
}

// Makes the waiter in s look at the object again, however it sleeps.
void wake_slot(Slot& s, Wakeups& w) {
  uint32_t none = kGrantNone;
  s.grant.compare_exchange_strong(none, kRecheck);
  w.word(&s.grant);
  w.ring(s.token);
}

// Waiting slots in arrival order.
int waiting_order(State* st, int* order) {
  if (st->waiting == 0) return 0;
  int n = 0;
  for (int i = 0; i < kSlots; ++i)
    if (st->slots[i].state == kSlotWaiting) order[n++] = i;
  std::sort(order, order + n, [st](int a, int b) { return st->slots[a].ticket < st->slots[b].ticket; });
  return n;
}

void grant_slot(State* st, Slot& s, uint32_t value, Wakeups& w) {
  s.state = kSlotGranted;
  --st->waiting;
  s.grant.store(value, std::memory_order_release);
  w.word(&s.grant);
  w.ring(s.token);
}

// Calls fn(slot) for the live GRANT waiters of f in arrival order until it
// returns false. The slots of waiters found gone on the way are freed.
template <typename Fn>
void each_live_grant_waiter(KFile* f, Fn fn) {
  State* st = f->st;
  int order[kSlots];
  int n = waiting_order(st, order);
  for (int k = 0; k < n; ++k) {
    if (st->slots[order[k]].mode != kModeGrant) continue;
    if (!waiter_alive(f, order[k])) {
      drop_slot(st, order[k]);
      continue;
    }
    if (!fn(st->slots[order[k]])) return;
  }
}

// Wakes the earliest live GRANT waiter to take the free mutex.
void recheck_head(KFile* f, Wakeups& w) {
  each_live_grant_waiter(f, [&w](Slot& s) {
    wake_slot(s, w);
    return false;
  });
}

// Mutexes owned by the calling thread; abandoned when the thread ends.
struct OwnedList {
  std::vector<KFile*> files;
  ~OwnedList();
};
thread_local OwnedList t_owned;

OwnedList::~OwnedList() {
  for (KFile* f : files) {
    State* st = f->st;
    {
      StateChange c(st);
      if (st->owner_pid == self_pid() && st->owner_tid == self_tid()) {
        st->owner_pid = -1;
        st->owner_tid = 0;
        st->owner_start = 0;
        st->recursion = 0;
        hand_over(f, ObjKind::Mutex, c.wakeups);
      }
    }
    kfile_unref(f);
  }
  files.clear();
}

void owned_remove(KFile* f) {
  auto& v = t_owned.files;
  auto it = std::find(v.begin(), v.end(), f);
  if (it == v.end()) return;
  v.erase(it);
  kfile_unref(f);
}

thread_local Bell t_bell;

// The process's socket that rings other threads' doorbells, made at the
// first ring. A ring that cannot make it (no descriptor free) is lost, and
// the next ring tries again: a failure is never kept for the process's life.
int poke_socket() {
  static std::atomic<int> shared{-1};
  const int fd = shared.load(std::memory_order_acquire);
  if (fd >= 0) return fd;
  const int made = plat_calls().socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (made < 0) return -1;
  int expected = -1;
  if (shared.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
  plat_calls().close(made);  // another thread made it first
  return expected;
}

socklen_t bell_address(uint64_t token, sockaddr_un* a) {
  std::memset(a, 0, sizeof *a);
  a->sun_family = AF_UNIX;
  int n = std::snprintf(a->sun_path + 1, sizeof a->sun_path - 1, "vorn-bell-%016llx",
                        static_cast<unsigned long long>(token));
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

}  // namespace

void ring_pokes(State* st, Wakeups& w) {
  if (st->waiting == 0) return;
  for (int i = 0; i < kSlots; ++i)
    if (st->slots[i].state == kSlotWaiting && st->slots[i].mode == kModePoke) w.ring(st->slots[i].token);
}

// Hands the object over to waiters now that it may be available (under the
// state lock). For a mutex: called when it is free (owner 0) or abandoned (-1).
void hand_over(KFile* f, ObjKind kind, Wakeups& w) {
  State* st = f->st;
  switch (kind) {
    case ObjKind::Event:
      if (st->signaled == 0) return;
      // Manual reset: every waiter; auto reset: the first, which resets it.
      each_live_grant_waiter(f, [&](Slot& s) {
        grant_slot(st, s, kGranted, w);
        if (st->manual == 0) st->signaled = 0;
        return st->signaled != 0;
      });
      if (st->signaled == 0) return;
      // Several-object waiters look at the event only once they run; the
      // generation change releases those registered now even when a reset
      // comes first.
      if (st->manual != 0) ++st->pulse_gen;
      ring_pokes(st, w);
      return;
    case ObjKind::Semaphore:
      if (st->count <= 0) return;
      each_live_grant_waiter(f, [&](Slot& s) {
        grant_slot(st, s, kGranted, w);
        return --st->count > 0;
      });
      if (st->count > 0) ring_pokes(st, w);
      return;
    case ObjKind::Mutex:
      // A free mutex is not handed over: the first waiter is woken to take
      // it, and a running thread may take it first (a hand-over to a sleeping
      // thread would cost a switch for every change of owner).
      if (st->owner_pid > 0) return;
      owner_changed(f, w);
      return;
    default:
      return;
  }
}

void state_lock(State* st) {
  if (::pthread_mutex_lock(&st->lock) == EOWNERDEAD) {
    // Its holder died inside a change: the count of waiting slots is made
    // again from the slots (the other fields are each whole, and an owner
    // or a waiter that died is found dead where it matters).
    uint32_t n = 0;
    for (const Slot& s : st->slots) n += s.state == kSlotWaiting ? 1 : 0;
    st->waiting = n;
    ::pthread_mutex_consistent(&st->lock);
  }
}

void state_unlock(State* st) { ::pthread_mutex_unlock(&st->lock); }

void futex_wait(std::atomic<uint32_t>* word, uint32_t expected, int64_t timeout_ms) {
  struct timespec ts;
  struct timespec* tsp = nullptr;
  if (timeout_ms >= 0) {
    ts.tv_sec = timeout_ms / 1000;
    ts.tv_nsec = (timeout_ms % 1000) * 1000000;
    tsp = &ts;
  }
  plat_calls().futex(reinterpret_cast<uint32_t*>(word), FUTEX_WAIT, expected, tsp);
}

void futex_wake(std::atomic<uint32_t>* word, int count) {
  plat_calls().futex(reinterpret_cast<uint32_t*>(word), FUTEX_WAKE, static_cast<uint32_t>(count), nullptr);
}

Bell::~Bell() {
  if (fd >= 0) plat_calls().close(fd);
}

bool bell_open(Bell& out) {
  int fd = plat_calls().socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return plat_fail_errno();
  for (int attempt = 0; attempt < 8; ++attempt) {
    uint64_t token = 0;
    if (plat_calls().getrandom(&token, sizeof token, 0) != sizeof token || token == 0) continue;
    sockaddr_un a;
    socklen_t len = bell_address(token, &a);
    if (plat_calls().bind(fd, reinterpret_cast<sockaddr*>(&a), len) == 0) {
      out.fd = fd;
      out.token = token;
      return true;
    }
  }
  plat_fail_errno();
  plat_calls().close(fd);
  return false;
}

Bell* thread_bell() {
  if (t_bell.fd >= 0) return &t_bell;
  return bell_open(t_bell) ? &t_bell : nullptr;
}

void bell_ring(uint64_t token) {
  int s = poke_socket();
  if (s < 0 || token == 0) return;
  sockaddr_un a;
  socklen_t len = bell_address(token, &a);
  char b = 1;
  // A full doorbell has been rung already; a missing one belongs to a thread
  // that is gone. Either way there is nothing more to do.
  plat_calls().sendto(s, &b, 1, MSG_DONTWAIT | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), len);
}

void bell_drain(int fd) {
  char buf[64];
  while (plat_calls().recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

void Wakeups::deliver() {
  for (int i = 0; i < nwords; ++i) futex_wake(words[i], 1);
  for (int i = 0; i < ntokens; ++i) bell_ring(tokens[i]);
  nwords = ntokens = 0;
}

int slot_alloc(KFile* f, uint32_t mode, uint64_t token) {
  State* st = f->st;
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < kSlots; ++i) {
      Slot& s = st->slots[i];
      if (s.state != kSlotFree || !slot_lock(f, i, F_WRLCK)) continue;
      s.state = kSlotWaiting;
      ++st->waiting;
      s.grant.store(kGrantNone);
      s.pid = self_pid();
      s.tid = self_tid();
      s.mode = mode;
      s.reg_gen = st->pulse_gen;
      s.token = token;
      s.ticket = ++st->next_ticket;
      s.sleep = kSleepBounded;
      return i;
    }
    // Full: reclaim the slots of waiters that are gone (also of those that
    // died after an object was handed to them: that object is lost with them).
    for (int i = 0; i < kSlots; ++i)
      if (st->slots[i].state != kSlotFree && !waiter_alive(f, i)) drop_slot(st, i);
  }
  return -1;
}

void slot_free(KFile* f, int i) {
  State* st = f->st;
  slot_lock(f, i, F_UNLCK);
  if (st->slots[i].state == kSlotWaiting) --st->waiting;
  st->slots[i].state = kSlotFree;
  st->slots[i].grant.store(kGrantNone);
  st->slots[i].token = 0;
}

Take try_take(State* st, ObjKind kind, int slot, int32_t dead_pid, uint64_t dead_start, bool commit) {
  switch (kind) {
    case ObjKind::Event:
      if (st->signaled != 0) {
        if (commit && st->manual == 0) st->signaled = 0;
        return Take::Yes;
      }
      if (slot >= 0 && st->slots[slot].reg_gen != st->pulse_gen) {
        if (st->manual != 0) return Take::Yes;
        if (st->pulse_pending != 0) {
          if (commit) st->pulse_pending = 0;
          return Take::Yes;
        }
      }
      return Take::No;
    case ObjKind::Semaphore:
      if (st->count > 0) {
        if (commit) --st->count;
        return Take::Yes;
      }
      return Take::No;
    case ObjKind::Mutex: {
      int32_t pid = self_pid();
      int32_t tid = self_tid();
      if (st->owner_pid == pid && st->owner_tid == tid) {
        if (st->recursion == UINT32_MAX) return Take::No;
        if (commit) ++st->recursion;
        return Take::Yes;
      }
      bool abandoned = false;
      if (st->owner_pid == 0) {
      } else if (st->owner_pid == -1) {
        abandoned = true;
      } else if (dead_pid != 0 && st->owner_pid == dead_pid && st->owner_start == dead_start) {
        abandoned = true;
      } else if (st->owner_pid == pid && !own_thread_running(st->owner_tid)) {
        abandoned = true;  // a thread of ours that ended without its exit hook
      } else {
        return Take::No;
      }
      if (commit) {
        st->owner_pid = pid;
        st->owner_tid = tid;
        st->owner_start = self_start();
        st->recursion = 1;
      }
      return abandoned ? Take::Abandoned : Take::Yes;
    }
    default:
      return Take::No;
  }
}

void owned_release(const KFile* f) {
  for (KFile* mine : t_owned.files) {
    if (mine->dev == f->dev && mine->ino == f->ino) {
      owned_remove(mine);
      return;
    }
  }
}

void owner_changed(KFile* f, Wakeups& w) {
  State* st = f->st;
  if (st->waiting == 0) return;
  if (st->owner_pid <= 0) recheck_head(f, w);
  // Waiters asleep without a time limit must look at the new owner: those
  // that watch the life of an earlier owner, and those whose owner was a
  // thread of their own process.
  for (Slot& s : st->slots)
    if (s.state == kSlotWaiting && s.mode == kModeGrant && s.sleep != kSleepBounded) wake_slot(s, w);
  ring_pokes(st, w);
}

void owned_add(KFile* f) {
  kfile_ref(f);
  t_owned.files.push_back(f);
}

}  // namespace vorn::plat::kobj
