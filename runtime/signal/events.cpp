// Signal events and the event thread (see events.h).
//
// State: the registration list (newest first) and the initial-set marker,
// under the list mutex (recursive, so that a callback run on the event thread
// may change registrations); the pending interrupt, under its own mutex; the
// time-out word, an atomic the setters write and the thread reads.
//
// The event thread waits on the wake-up event and on every registration that
// holds an event. A registration dropped while the thread may be waiting on
// its event does not close that event at once: the handle goes to a list the
// thread closes once it has rebuilt its wait set, so no wait ever uses a
// closed handle. The process-wide state is plain data (no destructors); what
// the thread uses of other modules and libraries (the event log, the account
// lookups) is torn down as the process ends, so the thread works only behind
// the work gate, which the process's exit takes for good once the thread's
// step at hand is done (at most kExitGateWaitMs): the thread never runs on
// into that teardown.
// Linux threads cannot be made to run at a raised priority by an unprivileged
// process, and a 4096-byte stack is below what a Linux thread needs, so the
// thread runs at normal priority with the default stack.
#include "runtime/signal/events.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/diag.h"
#include "runtime/base/heap.h"
#include "runtime/base/release.h"
#include "runtime/base/text.h"
#include "runtime/report/crashframe.h"

namespace vorn {

const char* const kEventThreadTitle = "VORN_ET 07.12.03.14250";

EventCallback event_callback_none() { return nullptr; }
EventCallback event_callback_ignore() { return reinterpret_cast<EventCallback>(uintptr_t{1}); }
EventCallback event_callback_no_match() { return reinterpret_cast<EventCallback>(~uintptr_t{0}); }

const SignalEventDef signal_event_table[kSignalEventRows] = {
    {"VORN_PART_EVENT_%d", kEventNamePartition, kEventSecurityNullDacl, kSignalTerminate, nullptr, 0},
    {"VORN_KILL_PART_%d", kEventNamePartition, kEventSecurityNullDacl, kSignalKill, nullptr, 0},
    {"CONNHOST_TERMINATE_%x", kEventNameProcess, kEventSecurityNullDacl, kSignalTerminate, nullptr, 0},
    {"VORN_ALERT_%d", kEventNamePartition, kEventSecurityNullDacl, kSignalAlert, nullptr, 0},
    {"VORN_EVENT_MUX_%u", kEventNamePartition, kEventSecurityNullDacl, kSignalEventMux, nullptr, 0},
    {nullptr, kEventNameNone, 0, kSignalTimeout, nullptr, 0},
    {nullptr, kEventNameNone, 0, kSignalReaderEnd, nullptr, 0},
    {"VORN_HALT_PART_%d", kEventNamePartition, kEventSecurityNullDacl, kSignalHalt, nullptr, 0},
    {"VORN_RESET_PART_%d", kEventNamePartition, kEventSecurityNullDacl, kSignalReset, nullptr, 0},
};

namespace {

// The wait set holds the wake-up event and at most this many registration
// events.
constexpr uint32_t kWaitSetLimit = 32;
constexpr size_t kEventNameSize = 256;
constexpr uint32_t kNoTimeout = 0xFFFFFFFF;
// The program name the library's own threads report under.
constexpr const char* kLibraryProgram = "VORN";

struct EventRegistration {
  EventRegistration* next;
  plat::PlatObjectHandle event;  // null for signals without an event object
  int32_t signal;
  uint32_t flags;
  EventCallback callback;
};

std::recursive_mutex g_list_mu;
EventRegistration* g_head = nullptr;
EventRegistration* g_initial = nullptr;  // the list head after events_init
EventRegistration* g_retired = nullptr;  // dropped registrations whose events the thread closes
plat::PlatObjectHandle g_wakeup = nullptr;
bool g_thread_started = false;
std::atomic<uint32_t> g_timeout{kNoTimeout};

// The work gate: the event thread holds it for each step it takes between
// its waits; the process's exit takes it and never gives it back, so the
// thread stops at its next step. The exit waits at most kExitGateWaitMs for
// a step (a callback may take long), and is not held up by the thread when
// the thread itself ends the process.
constexpr uint32_t kExitGateWaitMs = 2000;
std::timed_mutex& g_work_gate = *new std::timed_mutex;  // never destroyed
thread_local bool t_event_thread = false;
std::atomic<uint32_t> g_thread_process{0};  // the process the thread runs in

void close_work_gate() {
  // A forked child has no event thread (its copy of the gate may be held by
  // none of its threads).
  if (t_event_thread || g_thread_process.load() != plat::plat_process_current_id()) return;
  (void)g_work_gate.try_lock_for(std::chrono::milliseconds(kExitGateWaitMs));
}

std::mutex g_pending_mu;
bool g_pending_set = false;
PendingInterrupt g_pending{};

std::once_flag g_interrupt_once;
plat::PlatObjectHandle g_interrupt = nullptr;

bool is_callable(EventCallback cb) { return cb != event_callback_none() && cb != event_callback_ignore(); }

bool take_pending(PendingInterrupt& out) {
  std::lock_guard<std::mutex> g(g_pending_mu);
  if (!g_pending_set) return false;
  out = g_pending;
  g_pending_set = false;
  return true;
}

bool pending_waits() {
  std::lock_guard<std::mutex> g(g_pending_mu);
  return g_pending_set;
}

void make_pending(const EventRegistration* r) {
  PendingInterrupt rec{r->signal, r->flags, r->callback};
  set_pending_interrupt(&rec);
}

void set_interrupt() {
  if (plat::PlatObjectHandle h = interrupt_event()) plat::plat_event_set(h);
}

// Formats a table row's name for key into buf; false when it does not fit.
bool format_name(char* buf, size_t size, const char* format, uint32_t key) {
  int n = std::snprintf(buf, size, format, key);
  return n > 0 && static_cast<size_t>(n) < size;
}

// "Global\" + format(key) with the system-id suffix; false when too long.
bool global_name(char* buf, size_t size, const char* format, uint32_t key) {
  char base[kEventNameSize];
  if (!format_name(base, sizeof base, format, key)) return false;
  return object_name(buf, size, base, "Global\\", 7) != 0;
}

void close_retired_locked() {
  while (g_retired != nullptr) {
    EventRegistration* r = g_retired;
    g_retired = r->next;
    plat::plat_close_handle(r->event);
    heap_free2(r);
  }
}

// Unlinks and frees registrations from the head up to stop (exclusive).
void drop_until_locked(EventRegistration* stop) {
  while (g_head != nullptr && g_head != stop) {
    EventRegistration* r = g_head;
    g_head = r->next;
    if (r->event != nullptr && g_thread_started) {
      r->next = g_retired;
      g_retired = r;
      continue;
    }
    if (r->event != nullptr) plat::plat_close_handle(r->event);
    heap_free2(r);
  }
  if (stop == nullptr) g_initial = nullptr;
}

void event_thread_main() {
  t_event_thread = true;
  std::unique_lock<std::timed_mutex> gate(g_work_gate);
  CrashFrame frame{};
  crash_frame_enter(&frame, kEventThreadTitle, kLibraryProgram, nullptr, 0);
  // The time-out starts as none (statically): a time-out set between the
  // first registration and the thread's start is kept, not cleared here.
  uint32_t round = 0;
  for (;;) {
    plat::PlatObjectHandle set[kWaitSetLimit];
    uint32_t n = 0;
    {
      std::lock_guard<std::recursive_mutex> g(g_list_mu);
      close_retired_locked();
      set[n++] = g_wakeup;
      for (EventRegistration* r = g_head; r != nullptr && n < kWaitSetLimit; r = r->next)
        if (r->event != nullptr) set[n++] = r->event;
    }
    // A wait reports the lowest signalled index, so an event that is set
    // again and again would starve those after it: the registrations take
    // turns at the front. Which registration fired is found by its handle,
    // so the order changes nothing else.
    if (n > 2) std::rotate(set + 1, set + 1 + (round++ % (n - 1)), set + n);
    uint32_t timeout = g_timeout.load();
    gate.unlock();
    uint32_t w = plat::plat_wait_multiple(n, set, false, timeout == kNoTimeout ? INFINITE : timeout);
    gate.lock();
    if (w == WAIT_TIMEOUT) {
      {
        std::lock_guard<std::recursive_mutex> g(g_list_mu);
        for (EventRegistration* r = g_head; r != nullptr; r = r->next) {
          if (r->signal == kSignalTimeout) {
            make_pending(r);
            break;
          }
        }
        g_timeout.store(kNoTimeout);
      }
      set_interrupt();
      continue;
    }
    if (w == WAIT_FAILED || w >= WAIT_OBJECT_0 + n) {
      // The wait itself failed: callbacks can no longer be dispatched.
      crash_frame_pop(&frame);
      debugger_break();
      return;
    }
    if (w == WAIT_OBJECT_0) continue;  // the wake-up event: rebuild the set
    std::lock_guard<std::recursive_mutex> g(g_list_mu);
    // The registration behind index w, counted among those with an event. It
    // may have been dropped since the set was built: then nothing happens.
    plat::PlatObjectHandle fired = set[w];
    EventRegistration* hit = nullptr;
    for (EventRegistration* r = g_head; r != nullptr; r = r->next) {
      if (r->event == fired) {
        hit = r;
        break;
      }
    }
    if (hit == nullptr || hit->callback == event_callback_ignore()) continue;
    if (hit->signal == kSignalKill || hit->signal == kSignalEventMux)
      event_raise(hit->signal);
    else
      make_pending(hit);
    set_interrupt();
  }
}

// Creates the list's wake-up event and the event thread; under the list mutex.
void start_thread_locked() {
  if (g_wakeup == nullptr) g_wakeup = plat::plat_event_create(nullptr, false, false, false);
  if (g_thread_started || g_wakeup == nullptr) return;
  static const bool gate_at_exit = std::atexit(close_work_gate) == 0;
  if (!gate_at_exit) return;  // no thread that could outlive the exit unguarded
  try {
    g_thread_process.store(plat::plat_process_current_id());
    std::thread(event_thread_main).detach();
    g_thread_started = true;
  } catch (const std::system_error&) {
    // No thread: registrations still stand, and their signals can be raised
    // in the process; a later registration tries again.
  }
}

void wake_thread() {
  std::lock_guard<std::recursive_mutex> g(g_list_mu);
  if (g_wakeup != nullptr) plat::plat_event_set(g_wakeup);
}

}  // namespace

void event_register(plat::PlatObjectHandle event, int32_t signal, EventCallback callback, uint32_t flags) {
  if (signal == 0) {
    if (event != nullptr) plat::plat_close_handle(event);
    return;
  }
  std::lock_guard<std::recursive_mutex> g(g_list_mu);
  start_thread_locked();
  auto* r = static_cast<EventRegistration*>(heap_alloc2(sizeof(EventRegistration)));
  if (r == nullptr) {
    if (event != nullptr) plat::plat_close_handle(event);
    return;
  }
  *r = EventRegistration{g_head, event, signal, flags, callback};
  g_head = r;
  if (g_wakeup != nullptr) plat::plat_event_set(g_wakeup);
}

void events_create_named(int32_t n) {
  for (const SignalEventDef& row : signal_event_table) {
    bool partition_row = row.naming_kind == kEventNamePartition;
    if (partition_row != (n > 0)) continue;
    plat::PlatObjectHandle ev = nullptr;
    if (row.naming_kind != kEventNameNone) {
      char name[kEventNameSize];
      bool named = false;
      if (row.naming_kind == kEventNamePartition)
        named = global_name(name, sizeof name, row.name_format, static_cast<uint32_t>(n));
      else if (row.naming_kind == kEventNameProcess)
        named = format_name(name, sizeof name, row.name_format, plat::plat_process_current_id());
      else
        named = strlcpy_len(name, sizeof name, row.name_format) < sizeof name - 1;
      if (named) {
        if (row.security_kind == kEventSecurityNullDacl)
          ev = plat::plat_event_create(name, false, false, true);
        else
          ev = plat::plat_event_create(nullptr, false, false, false);
      }
    }
    event_register(ev, row.signal, row.callback, row.flags);
  }
}

void events_init() {
  std::lock_guard<std::recursive_mutex> g(g_list_mu);
  if (g_head != nullptr) return;
  events_create_named(0);
  g_initial = g_head;
}

void events_for_partition(int32_t n) {
  {
    std::lock_guard<std::recursive_mutex> g(g_list_mu);
    drop_until_locked(g_initial);
  }
  wake_thread();
  events_create_named(n);
}

void events_drop(int all) {
  {
    std::lock_guard<std::recursive_mutex> g(g_list_mu);
    drop_until_locked(all != 0 ? nullptr : g_initial);
  }
  wake_thread();
}

void events_drop_all() { events_drop(1); }

EventCallback event_set_callback(int32_t signal, EventCallback callback, uint32_t flags) {
  std::lock_guard<std::recursive_mutex> g(g_list_mu);
  EventCallback previous = event_callback_no_match();
  for (EventRegistration* r = g_head; r != nullptr; r = r->next) {
    if (r->signal != signal) continue;
    previous = r->callback;
    r->callback = callback;
    r->flags = flags;
  }
  return previous;
}

void event_raise(int32_t signal) {
  EventCallback cb = event_callback_none();
  uint32_t flags = 0;
  bool found = false;
  {
    std::lock_guard<std::recursive_mutex> g(g_list_mu);
    for (EventRegistration* r = g_head; r != nullptr; r = r->next) {
      if (r->signal == signal) {
        cb = r->callback;
        flags = r->flags;
        found = true;
        break;
      }
    }
  }
  if (!found) return;
  if (is_callable(cb)) cb(signal);
  if ((flags & kEventRestart) == 0) set_interrupt();
}

int event_signal_other(uint32_t key, int32_t naming_kind, int32_t signal) {
  for (const SignalEventDef& row : signal_event_table) {
    if (row.signal != signal || row.naming_kind != naming_kind || row.name_format == nullptr) continue;
    if (row.security_kind != kEventSecurityNullDacl) continue;
    char name[kEventNameSize];
    if (!global_name(name, sizeof name, row.name_format, key)) return -1;
    plat::PlatObjectHandle h = plat::plat_event_open(name);
    if (h == nullptr) return -1;
    plat::plat_event_set(h);
    plat::plat_close_handle(h);
    return 0;
  }
  return -1;
}

int signal_partition(int32_t partition, int32_t signal) {
  return event_signal_other(static_cast<uint32_t>(partition), kEventNamePartition, signal);
}

int signal_process(uint32_t pid, int32_t signal) { return event_signal_other(pid, kEventNameProcess, signal); }

int event_thread_set_timeout(uint32_t milliseconds) {
  g_timeout.store(milliseconds == 0 ? kNoTimeout : milliseconds);
  wake_thread();
  return 0;
}

int event_thread_set_timeout_s(uint32_t seconds) {
  // Seconds beyond what the millisecond word holds stay as long as it can.
  uint64_t ms = uint64_t{seconds} * 1000;
  return event_thread_set_timeout(ms >= kNoTimeout ? kNoTimeout - 1 : static_cast<uint32_t>(ms));
}

plat::PlatObjectHandle interrupt_event() {
  std::call_once(g_interrupt_once, [] { g_interrupt = plat::plat_event_create(nullptr, false, false, false); });
  return g_interrupt;
}

int event_pause() {
  wait_interruptible(nullptr, 0, INFINITE);
  return -1;
}

// Windows callers touch every registration here to keep the pages resident;
// nothing needs that on Linux, so only the pending interrupt is cleared.
void event_list_hold(int flag) {
  if (flag != 0) {
    g_list_mu.lock();
    return;
  }
  set_pending_interrupt(nullptr);
  g_list_mu.unlock();
}

void set_pending_interrupt(const PendingInterrupt* record) {
  std::lock_guard<std::mutex> g(g_pending_mu);
  g_pending_set = record != nullptr;
  if (record != nullptr) g_pending = *record;
}

uint32_t wait_interruptible(const plat::PlatObjectHandle* handles, uint32_t count, uint32_t timeout_ms) {
  plat::PlatObjectHandle set[MAXIMUM_WAIT_OBJECTS];
  if (count >= MAXIMUM_WAIT_OBJECTS || (count > 0 && handles == nullptr)) {
    plat::plat_set_last_error(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  plat::PlatObjectHandle irq = interrupt_event();
  if (irq == nullptr) return WAIT_FAILED;
  for (uint32_t i = 0; i < count; ++i) set[i] = handles[i];
  set[count] = irq;
  // A stale set of the interrupt event is dropped; an interrupt that is still
  // pending (it arrived while no thread waited) keeps it set, so this wait
  // handles it rather than losing it.
  plat::plat_event_reset(irq);
  if (pending_waits()) plat::plat_event_set(irq);
  for (;;) {
    uint32_t w = plat::plat_wait_multiple(count + 1, set, false, timeout_ms);
    if (w != WAIT_OBJECT_0 + count) return w;
    PendingInterrupt rec;
    if (!take_pending(rec)) return kWaitInterrupted;
    if (is_callable(rec.handler)) rec.handler(rec.argument);
    if ((rec.flags & kEventRestart) == 0) return kWaitInterrupted;
  }
}

}  // namespace vorn
