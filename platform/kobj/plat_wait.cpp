// Waits on kernel objects, processes and descriptors.
//
// A one-object wait on an event, mutex or semaphore takes a GRANT slot in
// the object and sleeps on the slot's futex word. An event or semaphore is
// handed over by the releaser writing that word (plat_handover.cpp); a
// released mutex only wakes its first live waiter, which takes it if no
// running thread took it first. Every waiter for a mutex owned by another
// process, wherever it stands in line, sleeps 20 ms at most and then sleeps
// in poll(2) on its doorbell and on a pidfd of the owner, so the owner's death
// wakes it: it then takes the mutex as abandoned. A change of owner rings the
// doorbell, and the waiter watches the new owner.
//
// An object has kSlots slots. A waiter that finds every slot held by a live
// waiter (a burst of more waiters than that) looks at the object again after
// short sleeps (1 ms, doubling up to 16 ms) until it takes the object, a slot
// frees or its deadline passes.
//
// Every other wait takes a POKE slot in each kernel object, then loops:
// try the objects in index order (any) or all at once under all their locks
// taken in (device, inode) order (all); sleep in poll(2) on the doorbell, the
// descriptors, the process pidfds and the pidfds of foreign mutex owners.
// Registering before the first try means a release between the try and the
// sleep rings the doorbell, whose byte waits in the socket for the poll.
//
// Linux differs from Windows here: the kernel does not know these objects, so
// a process that dies between being handed an auto-reset event or a
// semaphore count and returning from its wait loses that hand-over, exactly
// as a Windows process killed right after its wait returned would.

#include "platform/kobj/plat_wait.h"

#include <poll.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_procid.h"
#include "platform/kobj/plat_handover.h"
#include "platform/kobj/plat_kobj_int.h"

namespace vorn::plat {
namespace {

using namespace kobj;

int64_t now_ms() {
  struct timespec ts;
  plat_calls().clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Milliseconds left before the deadline (-1: none), never negative.
struct Deadline {
  int64_t at = -1;
  explicit Deadline(uint32_t timeout_ms) {
    if (timeout_ms != INFINITE) at = now_ms() + timeout_ms;
  }
  int64_t left() const {
    if (at < 0) return -1;
    int64_t l = at - now_ms();
    return l < 0 ? 0 : l;
  }
  bool expired() const { return at >= 0 && now_ms() >= at; }
};

int poll_retry(struct pollfd* fds, nfds_t n, int64_t timeout_ms) {
  int t = timeout_ms < 0 ? -1 : static_cast<int>(std::min<int64_t>(timeout_ms, INT32_MAX));
  int r = plat_calls().poll(fds, n, t);
  if (r < 0 && errno == EINTR) return 0;  // the caller loops and recomputes its time-out
  return r;
}

// A pidfd on the current owner of a mutex held by another process.
struct OwnerWatch {
  int fd = -1;
  int32_t pid = 0;
  uint64_t start = 0;
  bool dead = false;

  ~OwnerWatch() { reset(); }
  void reset() {
    if (fd >= 0) plat_calls().close(fd);
    fd = -1;
    pid = 0;
    start = 0;
    dead = false;
  }
  // Watches (p, s); marks it dead when it has ended (or its id now names a
  // newer process).
  void watch(int32_t p, uint64_t s) {
    if (p == pid && s == start && (fd >= 0 || dead)) return;
    reset();
    pid = p;
    start = s;
    fd = pidfd_open_fd(p);
    if (fd < 0) {
      dead = errno == ESRCH;
      return;
    }
    uint64_t now_start = 0;
    char state = 0;
    if (!proc_stat(p, &now_start, &state) || now_start != s) {
      dead = true;
      return;
    }
    struct pollfd pf = {fd, POLLIN, 0};
    if (plat_calls().poll(&pf, 1, 0) > 0) dead = true;
  }
};

// How long a mutex waiter sleeps before it watches a foreign owner's life.
constexpr int64_t kOwnerWatchDelayMs = 20;

bool is_sync(ObjKind k) { return k == ObjKind::Event || k == ObjKind::Mutex || k == ObjKind::Semaphore; }

uint32_t failed(uint32_t code) {
  plat_set_last_error(code);
  return WAIT_FAILED;
}

// The sleeps of a waiter that found no free waiting place in an object: 1 ms,
// doubling up to 16 ms, never past the deadline.
struct PlaceBackoff {
  int64_t pause_ms = 1;
  // The next sleep's length.
  int64_t next(const Deadline& dl) {
    const int64_t left = dl.left();
    const int64_t sleep_ms = left < 0 ? pause_ms : std::min(left, pause_ms);
    pause_ms = std::min<int64_t>(pause_ms * 2, 16);
    return sleep_ms;
  }
};

uint32_t result_of(Take t, uint32_t index) { return (t == Take::Abandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0) + index; }

// Ends a one-object wait that took the object (t), the state locked: a
// mutex taken anew counts among the process's owned ones.
uint32_t taken(KFile* f, ObjKind k, Take t, Wakeups& w) {
  const bool first = k == ObjKind::Mutex && f->st->recursion == 1;
  if (t == Take::Abandoned) owner_changed(f, w);
  state_unlock(f->st);
  w.deliver();
  if (first) owned_add(f);
  return result_of(t, 0);
}

// A one-object wait on an event, mutex or semaphore.
uint32_t wait_one(PlatObject* o, uint32_t timeout_ms) {
  KFile* f = o->file;
  State* st = f->st;
  ObjKind k = o->kind;
  Wakeups w;
  Deadline dl(timeout_ms);
  Take t = Take::No;
  int si = -1;
  state_lock(st);
  // When every waiting place of the object is held by a live waiter (more
  // waiters at once than it has places), look again in short sleeps for the
  // object or a free place, until the deadline.
  for (PlaceBackoff backoff;;) {
    t = try_take(st, k, -1, 0, 0);
    if (t != Take::No) return taken(f, k, t, w);
    if (dl.expired()) {
      state_unlock(st);
      return WAIT_TIMEOUT;
    }
    si = slot_alloc(f, kModeGrant, 0);
    if (si >= 0) break;
    state_unlock(st);
    poll_retry(nullptr, 0, backoff.next(dl));
    state_lock(st);
  }
  state_unlock(st);
  OwnerWatch watch;
  bool patient = false;
  Slot& s = st->slots[si];
  for (;;) {
    state_lock(st);
    s.sleep = kSleepBounded;  // awake: it looks at the object itself
    s.token = 0;
    uint32_t g = s.grant.load(std::memory_order_acquire);
    if (g == kGranted || g == kGrantedAbandoned) {
      slot_free(f, si);
      state_unlock(st);
      if (k == ObjKind::Mutex) owned_add(f);
      return g == kGrantedAbandoned ? WAIT_ABANDONED_0 : WAIT_OBJECT_0;
    }
    if (g == kRecheck) s.grant.store(kGrantNone);
    t = try_take(st, k, -1, watch.dead ? watch.pid : 0, watch.start);
    if (t != Take::No) {
      slot_free(f, si);
      return taken(f, k, t, w);
    }
    if (dl.expired()) {
      slot_free(f, si);
      // Woken to take a free mutex and leaving instead: the next one takes it.
      if (k == ObjKind::Mutex && st->owner_pid <= 0) hand_over(f, k, w);
      state_unlock(st);
      w.deliver();
      return WAIT_TIMEOUT;
    }
    // A mutex held by another process: a busy mutex changes hands long
    // before kOwnerWatchDelayMs, and watching costs a pidfd per owner, so the
    // waiter first sleeps that long and then watches the owner's life.
    bool foreign = k == ObjKind::Mutex && st->owner_pid > 0 && st->owner_pid != self_pid();
    Bell* bell = foreign && patient ? thread_bell() : nullptr;
    bool bounded = foreign && bell == nullptr;
    int32_t owner = st->owner_pid;
    uint64_t owner_start = st->owner_start;
    if (bell != nullptr) {
      s.sleep = kSleepWatch;
      s.token = bell->token;
    } else if (!bounded) {
      s.sleep = kSleepUnbounded;
    }
    state_unlock(st);
    if (bell != nullptr) {
      watch.watch(owner, owner_start);
      if (watch.dead) continue;
      struct pollfd pf[2] = {{bell->fd, POLLIN, 0}, {watch.fd, POLLIN, 0}};
      int r = poll_retry(pf, watch.fd >= 0 ? 2 : 1, dl.left());
      if (r > 0) {
        if (pf[0].revents != 0) bell_drain(bell->fd);
        if (watch.fd >= 0 && pf[1].revents != 0) watch.dead = true;
      }
      patient = false;
    } else if (bounded) {
      int64_t left = dl.left();
      int64_t slice = left < 0 || left > kOwnerWatchDelayMs ? kOwnerWatchDelayMs : left;
      futex_wait(&s.grant, kGrantNone, slice);
      patient = s.grant.load() == kGrantNone;  // nothing came: watch the owner next time
    } else {
      futex_wait(&s.grant, kGrantNone, dl.left());
    }
  }
}

struct Item {
  PlatObject* o = nullptr;
  int slot = -1;
  bool ready = false;
  OwnerWatch watch;
};

bool same_object(const PlatObject* a, const PlatObject* b) {
  if (a->kind != b->kind) return false;
  if (a->file != nullptr) return a->file->dev == b->file->dev && a->file->ino == b->file->ino;
  if (a->kind == ObjKind::Process) return a->pid == b->pid;
  return a->fd == b->fd;
}

// Polls the descriptors and processes once without waiting. False with the
// last error set when one of them is not a valid descriptor.
bool check_ready(std::vector<Item>& items) {
  std::vector<struct pollfd> pf;
  std::vector<size_t> idx;
  for (size_t i = 0; i < items.size(); ++i) {
    PlatObject* o = items[i].o;
    if (is_sync(o->kind)) continue;
    short ev = POLLIN;
    if (o->kind == ObjKind::Descriptor)
      ev = static_cast<short>(((o->what & PLAT_WAIT_READ) ? POLLIN : 0) | ((o->what & PLAT_WAIT_WRITE) ? POLLOUT : 0));
    pf.push_back({o->fd, ev, 0});
    idx.push_back(i);
  }
  if (pf.empty()) return true;
  if (plat_calls().poll(pf.data(), pf.size(), 0) < 0 && errno != EINTR) return plat_fail_errno();
  for (size_t j = 0; j < pf.size(); ++j) {
    if (pf[j].revents & POLLNVAL) return plat_fail(ERROR_INVALID_HANDLE);
    items[idx[j]].ready = pf[j].revents != 0;
  }
  return true;
}

// Wait for all: takes every kernel object at once when all are available and
// every descriptor and process is ready. Returns the result or WAIT_TIMEOUT
// when not yet.
uint32_t try_all(std::vector<Item>& items) {
  for (auto& it : items)
    if (!is_sync(it.o->kind) && !it.ready) return WAIT_TIMEOUT;
  std::vector<size_t> order;
  for (size_t i = 0; i < items.size(); ++i)
    if (is_sync(items[i].o->kind)) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    const KFile* fa = items[a].o->file;
    const KFile* fb = items[b].o->file;
    return fa->dev != fb->dev ? fa->dev < fb->dev : fa->ino < fb->ino;
  });
  for (size_t i : order) state_lock(items[i].o->file->st);
  // Check first, so nothing is taken unless everything can be.
  bool all = true;
  for (size_t i : order) {
    Take t = try_take(items[i].o->file->st, items[i].o->kind, items[i].slot,
                      items[i].watch.dead ? items[i].watch.pid : 0, items[i].watch.start, false);
    if (t == Take::No) {
      all = false;
      break;
    }
  }
  uint32_t result = WAIT_TIMEOUT;
  std::vector<KFile*> first_owned;
  Wakeups w;
  if (all) {
    result = WAIT_OBJECT_0;
    uint32_t lowest_abandoned = UINT32_MAX;
    for (size_t i : order) {
      State* st = items[i].o->file->st;
      Take t = try_take(st, items[i].o->kind, items[i].slot, items[i].watch.dead ? items[i].watch.pid : 0,
                        items[i].watch.start);
      if (items[i].o->kind == ObjKind::Mutex) {
        if (st->recursion == 1) first_owned.push_back(items[i].o->file);
        if (t == Take::Abandoned) owner_changed(items[i].o->file, w);
      }
      if (t == Take::Abandoned) lowest_abandoned = std::min<uint32_t>(lowest_abandoned, static_cast<uint32_t>(i));
    }
    if (lowest_abandoned != UINT32_MAX) result = WAIT_ABANDONED_0 + lowest_abandoned;
  }
  for (auto r = order.rbegin(); r != order.rend(); ++r) state_unlock(items[*r].o->file->st);
  w.deliver();
  for (KFile* f : first_owned) owned_add(f);
  return result;
}

// Wait for any: the lowest index that is signalled (a kernel object is taken).
uint32_t try_any(std::vector<Item>& items) {
  for (size_t i = 0; i < items.size(); ++i) {
    Item& it = items[i];
    if (!is_sync(it.o->kind)) {
      if (it.ready) return WAIT_OBJECT_0 + static_cast<uint32_t>(i);
      continue;
    }
    State* st = it.o->file->st;
    Wakeups w;
    state_lock(st);
    Take t = try_take(st, it.o->kind, it.slot, it.watch.dead ? it.watch.pid : 0, it.watch.start);
    bool first = t != Take::No && it.o->kind == ObjKind::Mutex && st->recursion == 1;
    if (t == Take::Abandoned) owner_changed(it.o->file, w);
    state_unlock(st);
    w.deliver();
    if (first) owned_add(it.o->file);
    if (t != Take::No) return result_of(t, static_cast<uint32_t>(i));
  }
  return WAIT_TIMEOUT;
}

uint32_t wait_general(std::vector<Item>& items, bool wait_all, uint32_t timeout_ms) {
  Deadline dl(timeout_ms);
  Bell* bell = nullptr;
  bool any_sync = false;
  for (auto& it : items) any_sync = any_sync || is_sync(it.o->kind);
  if (any_sync) {
    bell = thread_bell();
    if (bell == nullptr) return WAIT_FAILED;
  }
  auto unregister = [&]() {
    for (auto& it : items) {
      if (it.slot < 0) continue;
      State* st = it.o->file->st;
      state_lock(st);
      slot_free(it.o->file, it.slot);
      state_unlock(st);
      it.slot = -1;
    }
  };
  // Takes a waiting place in each kernel object that has none yet; true when
  // one of them has every place held by live waiters (it is then looked at
  // again after a short sleep instead of being rung).
  auto register_places = [&]() {
    bool short_of_places = false;
    for (auto& it : items) {
      if (!is_sync(it.o->kind) || it.slot >= 0) continue;
      State* st = it.o->file->st;
      state_lock(st);
      it.slot = slot_alloc(it.o->file, kModePoke, bell->token);
      state_unlock(st);
      short_of_places = short_of_places || it.slot < 0;
    }
    return short_of_places;
  };
  PlaceBackoff backoff;
  uint32_t result = WAIT_TIMEOUT;
  for (;;) {
    const bool short_of_places = any_sync && register_places();
    if (!check_ready(items)) {
      result = WAIT_FAILED;
      break;
    }
    result = wait_all ? try_all(items) : try_any(items);
    if (result != WAIT_TIMEOUT || dl.expired()) break;
    // Watch the owners of foreign-owned mutexes.
    bool dead_found = false;
    for (auto& it : items) {
      if (it.o->kind != ObjKind::Mutex) continue;
      State* st = it.o->file->st;
      state_lock(st);
      int32_t owner = st->owner_pid;
      uint64_t start = st->owner_start;
      state_unlock(st);
      if (owner > 0 && owner != self_pid()) {
        it.watch.watch(owner, start);
        dead_found = dead_found || it.watch.dead;
      } else {
        it.watch.reset();
      }
    }
    if (dead_found) continue;
    std::vector<struct pollfd> pf;
    std::vector<Item*> owners;
    if (bell != nullptr) pf.push_back({bell->fd, POLLIN, 0});
    for (auto& it : items) {
      PlatObject* o = it.o;
      if (o->kind == ObjKind::Process) {
        pf.push_back({o->fd, POLLIN, 0});
      } else if (o->kind == ObjKind::Descriptor) {
        short ev =
            static_cast<short>(((o->what & PLAT_WAIT_READ) ? POLLIN : 0) | ((o->what & PLAT_WAIT_WRITE) ? POLLOUT : 0));
        // For a wait for all, a descriptor already ready would spin the poll:
        // leave it out until something else changes.
        if (!(wait_all && it.ready)) pf.push_back({o->fd, ev, 0});
      }
    }
    size_t first_owner = pf.size();
    for (auto& it : items) {
      if (it.watch.fd >= 0) {
        pf.push_back({it.watch.fd, POLLIN, 0});
        owners.push_back(&it);
      }
    }
    int r = poll_retry(pf.data(), pf.size(), short_of_places ? backoff.next(dl) : dl.left());
    if (r < 0) {
      plat_set_last_error_from_errno();
      result = WAIT_FAILED;
      break;
    }
    if (bell != nullptr && pf[0].revents != 0) bell_drain(bell->fd);
    for (size_t j = 0; j < owners.size(); ++j)
      if (pf[first_owner + j].revents != 0) owners[j]->watch.dead = true;
  }
  unregister();
  return result;
}

}  // namespace

PlatObjectHandle plat_descriptor_handle(int fd, uint32_t what) {
  if (fd < 0 || (what & (PLAT_WAIT_READ | PLAT_WAIT_WRITE)) == 0) {
    plat_set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto* o = new PlatObject;
  o->kind = ObjKind::Descriptor;
  o->fd = fd;
  o->what = what;
  return o;
}

uint32_t plat_wait(PlatObjectHandle h, uint32_t timeout_ms) { return plat_wait_multiple(1, &h, false, timeout_ms); }

uint32_t plat_wait_multiple(uint32_t count, const PlatObjectHandle* handles, bool wait_all, uint32_t timeout_ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || handles == nullptr) return failed(ERROR_INVALID_PARAMETER);
  if (count == 1) {
    PlatObject* o = handle_get(handles[0]);
    if (o == nullptr || o->kind == ObjKind::Section) return failed(ERROR_INVALID_HANDLE);
    if (is_sync(o->kind)) return wait_one(o, timeout_ms);
  }
  std::vector<Item> items(count);
  for (uint32_t i = 0; i < count; ++i) {
    PlatObject* o = handle_get(handles[i]);
    if (o == nullptr || o->kind == ObjKind::Section) return failed(ERROR_INVALID_HANDLE);
    items[i].o = o;
  }
  if (wait_all) {
    for (uint32_t i = 0; i < count; ++i)
      for (uint32_t j = i + 1; j < count; ++j)
        if (same_object(items[i].o, items[j].o)) return failed(ERROR_INVALID_PARAMETER);
  }
  return wait_general(items, wait_all, timeout_ms);
}

}  // namespace vorn::plat
