// Signal events: small signal numbers that processes of the system send one
// another through named auto-reset events, the event thread that turns a
// fired event into a callback, and the interruptible wait through which a
// waiting thread runs the callbacks meant for it.
//
// Who runs a callback
// - Signals 103 and 17: at once, on the event thread.
// - Every other signal: on the thread that is inside wait_interruptible (or
//   event_pause) when the signal arrives; the event thread stores the
//   registration as the pending interrupt and sets the interrupt event.
// - event_raise: on the calling thread.
//
// Naming (signal_event_table): kind 2 events are "Global\" + the format
// applied to a partition number, with the "_SYSID_" suffix of object_name;
// kind 3 events are the format applied to the process id, created under that
// plain name. "Global\" and plain names share one namespace here, so
// signal_process reaches a process-named event while SYSTEMID is not set.
// Every named event is created with the shared-object access of the platform
// layer (the system's group may signal it, other accounts may not).
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kobj/plat_kobj.h"

namespace vorn {

// A signal callback, called with the signal number.
using EventCallback = void (*)(int signal);

// The callback values with a meaning of their own: none, the ignore marker
// (the event is still waited on but its firing is dropped), and the answer of
// event_set_callback when no registration matches.
EventCallback event_callback_none();
EventCallback event_callback_ignore();
EventCallback event_callback_no_match();

// The restart flag of a registration: after its callback the interrupted wait
// continues instead of returning.
inline constexpr uint32_t kEventRestart = 0x1;

// The signals the table and the library use by number.
inline constexpr int kSignalTerminate = 15;
inline constexpr int kSignalAlert = 16;
inline constexpr int kSignalEventMux = 17;
inline constexpr int kSignalHalt = 2;
inline constexpr int kSignalTimeout = 100;
inline constexpr int kSignalReset = 102;
inline constexpr int kSignalKill = 103;
inline constexpr int kSignalReaderEnd = 104;

// Naming and security kinds of a table row.
inline constexpr int32_t kEventNameNone = 0;
inline constexpr int32_t kEventNameLiteral = 1;
inline constexpr int32_t kEventNamePartition = 2;
inline constexpr int32_t kEventNameProcess = 3;
inline constexpr int32_t kEventSecurityNullDacl = 2;

// One row of signal_event_table.
struct SignalEventDef {
  const char* name_format;  // null: no event object
  int32_t naming_kind;
  int32_t security_kind;
  int32_t signal;
  EventCallback callback;
  uint32_t flags;
};

inline constexpr size_t kSignalEventRows = 9;
extern const SignalEventDef signal_event_table[kSignalEventRows];

// The build banner of the event machinery (the event thread's frame title).
extern const char* const kEventThreadTitle;

// Creates the table's events and registers them. n == 0: the rows of naming
// kinds 0, 1 and 3; n > 0: the rows of naming kind 2, named for partition n.
// An event that cannot be created is registered without one.
void events_create_named(int32_t n);
// When nothing is registered: events_create_named(0), and remembers the list
// head as the initial set.
void events_init();
// Drops the registrations added after the initial set, then
// events_create_named(n).
void events_for_partition(int32_t n);
// Frees the registrations from the head up to the initial set, or all of them
// when all is nonzero, closing the events they hold.
void events_drop(int all);
void events_drop_all();

// Adds a registration (newest first) for handle (null: no event object) and
// starts the event thread on the first one. The list takes over the handle.
// A signal of 0 is ignored (and the handle is closed).
void event_register(plat::PlatObjectHandle event, int32_t signal, EventCallback callback, uint32_t flags);

// Sets callback and flags of every registration of signal. Returns the
// previous callback of the last matching registration (the oldest), or
// event_callback_no_match() when none matches.
EventCallback event_set_callback(int32_t signal, EventCallback callback, uint32_t flags);

// Runs the callback of the newest registration of signal on the calling
// thread (unless none or the ignore marker); when its restart flag is clear,
// sets the interrupt event. No registration: nothing happens.
void event_raise(int32_t signal);

// Opens the event of another process and sets it: the first table row with
// this signal, this naming kind and the null-DACL security kind, named
// "Global\" + format(key) with the system-id suffix. Returns 0, or -1 when no
// row fits or the event does not exist (the process ended, another
// partition, another system id).
int event_signal_other(uint32_t key, int32_t naming_kind, int32_t signal);
int signal_partition(int32_t partition, int32_t signal);
int signal_process(uint32_t pid, int32_t signal);

// Sets the event thread's one-shot time-out (0: none) and wakes the thread so
// that it takes the new value at once. After the time-out the signal-100
// registration becomes the pending interrupt. Return 0.
int event_thread_set_timeout(uint32_t milliseconds);
int event_thread_set_timeout_s(uint32_t seconds);

// The interrupt event (unnamed, auto reset), created on first use; null only
// when it cannot be created.
plat::PlatObjectHandle interrupt_event();

// Waits, without a time-out and with no handles of its own, until an
// interrupt arrives and its callback has run. Returns -1.
int event_pause();

// flag != 0: takes the list mutex (recursive per thread). flag == 0: clears
// the pending interrupt and releases it.
void event_list_hold(int flag);

// --- The interrupt hand-off ----------------------------------------------

// What an interrupted wait runs: the handler with its argument, then it waits
// again when flags has kEventRestart.
struct PendingInterrupt {
  int32_t argument;
  uint32_t flags;
  EventCallback handler;
};

// Stores a copy of record as the pending interrupt (null clears it).
void set_pending_interrupt(const PendingInterrupt* record);

// The result of wait_interruptible when an interrupt ended the wait.
inline constexpr uint32_t kWaitInterrupted = 0x10000;

// Waits for any of count handles (count <= 63; none is fine) or the
// interrupt event, for at most timeout_ms (INFINITE: no limit). Returns the
// platform wait's result for the caller's handles (WAIT_OBJECT_0 + i,
// WAIT_ABANDONED_0 + i, WAIT_TIMEOUT, WAIT_FAILED), or kWaitInterrupted after
// an interrupt whose callback has run and that does not ask to wait again.
// An interrupt that arrived while no thread waited is handled by the next
// wait.
uint32_t wait_interruptible(const plat::PlatObjectHandle* handles, uint32_t count, uint32_t timeout_ms);

}  // namespace vorn
