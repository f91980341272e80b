// Inside the platform layer only: the shared state record of a kernel object
// and the handle record, shared by plat_kobj.cpp (objects and their files),
// plat_handover.cpp (waiter slots and hand-over), plat_wait.cpp and
// plat_process.cpp. Nothing outside platform/ includes this file.
//
// The state record lives in the first page of the object's file and is
// mapped shared by every holder; it is not a file format (it never outlives
// its holders), so it is a C++ struct with atomics and a robust pthread mutex.
// Every field is read and written under `lock` except a slot's grant word,
// which its waiter reads (and sleeps on) without the lock.
//
// Waiter slots: a thread that blocks takes a slot in each object it waits on.
//   FREE -> WAITING            [slot_alloc, by the waiter]
//   WAITING -> GRANTED         [hand_over, by a releaser: the object is taken
//                               for the waiter (event reset, count taken) and
//                               the grant word written; a free mutex only
//                               writes kRecheck to its first live waiter]
//   WAITING/GRANTED -> FREE    [slot_free, by the waiter; a granted slot is
//                               collected as a successful wait; or by anyone
//                               who finds the waiter gone (plat_handover.h)]
// Mode GRANT slots belong to one-object waits and receive hand-overs. Mode
// POKE slots belong to waits on several objects: releasers only ring their
// doorbells, and the waiter takes the object itself.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/kobj/plat_kobj.h"

namespace vorn::plat {

enum class ObjKind : uint32_t { Event = 1, Mutex = 2, Semaphore = 3, Section = 4, Process = 5, Descriptor = 6 };

namespace kobj {

inline constexpr uint32_t kStateMagic = 0x424F4B56;  // set last when a state record is initialised
inline constexpr uint32_t kStateVersion = 2;
inline constexpr int kSlots = 64;
// Byte kSlotLockBase + i of the object file is write-locked (an open-file-
// description lock) by the waiter that has slot i, while it has it. Bytes 0
// and 1 are the holders' and the guard's (plat_kobj.cpp).
inline constexpr int64_t kSlotLockBase = 64;
inline constexpr size_t kStateBytes = 4096;  // the state page; section data follows it
inline constexpr size_t kNameMax = 260;

enum : uint32_t { kSlotFree = 0, kSlotWaiting = 1, kSlotGranted = 2 };
enum : uint32_t { kModeGrant = 1, kModePoke = 2 };
enum : uint32_t { kGrantNone = 0, kGranted = 1, kGrantedAbandoned = 2, kRecheck = 3 };
// A GRANT waiter sleeps on its grant word for a short time only (bounded), or
// in poll(2) on its doorbell and the mutex owner's pidfd (watch), or on its
// grant word without a time limit (unbounded: an event, a semaphore, or a
// mutex whose owner is a thread of the waiter's process).
enum : uint32_t { kSleepBounded = 0, kSleepWatch = 1, kSleepUnbounded = 2 };

struct Slot {
  uint32_t state;               // kSlot*
  std::atomic<uint32_t> grant;  // kGrant*: the waiter's futex word
  int32_t pid;                  // waiting process and thread
  int32_t tid;
  uint32_t mode;     // kMode*
  uint32_t reg_gen;  // the event's pulse generation when the slot was taken
  uint64_t token;    // doorbell to ring on a hand-over or recheck; 0: none
  uint64_t ticket;   // arrival order
  uint32_t sleep;    // kSleep*: how a GRANT waiter sleeps
  uint32_t pad;
};

struct State {
  uint32_t magic;
  uint32_t kind;  // ObjKind
  uint32_t version;
  uint32_t name_len;
  int32_t name_uid;  // owner of a "Local\" name; -1 for the global namespace
  char name[kNameMax + 4];
  pthread_mutex_t lock;  // robust, process-shared
  uint64_t next_ticket;
  uint32_t waiting;  // slots in state WAITING
  uint32_t pad0;
  // event
  uint32_t signaled;
  uint32_t manual;
  uint32_t pulse_gen;
  uint32_t pulse_pending;  // an auto-reset pulse not yet taken by a several-object wait
  // mutex: owner_pid 0 free, -1 free and abandoned, else the owning thread
  int32_t owner_pid;
  int32_t owner_tid;
  uint64_t owner_start;
  uint32_t recursion;
  // semaphore
  int32_t count;
  int32_t maximum;
  // section
  uint64_t size;
  Slot slots[kSlots];
};
static_assert(sizeof(State) <= kStateBytes);

// An open object file: one per handle (and shared with the section views made
// through that handle), counted in this process.
struct KFile {
  int fd = -1;
  State* st = nullptr;
  bool named = false;
  std::string path;
  uint64_t dev = 0;
  uint64_t ino = 0;
  std::atomic<int> refs{1};
};

void kfile_ref(KFile* f);
void kfile_unref(KFile* f);

}  // namespace kobj

// A handle.
struct PlatObject {
  uint32_t magic = kMagic;
  ObjKind kind;
  kobj::KFile* file = nullptr;  // events, mutexes, semaphores, sections
  int fd = -1;                  // pidfd, or the wrapped descriptor
  uint32_t what = 0;            // descriptor: PLAT_WAIT_* mask
  uint32_t pid = 0;             // process
  bool spawned = false;         // process: started by this process (reaped here)
  static constexpr uint32_t kMagic = 0x4C444E48;
};

// The handle h when it is live and of kind k (any waitable kind when k is
// null); else null with ERROR_INVALID_HANDLE.
PlatObject* handle_get(PlatObjectHandle h);
PlatObject* handle_get(PlatObjectHandle h, ObjKind k);

// Process handles: the exit state of the process behind a pidfd.
// Closing a process handle (called by plat_close_handle).
void process_handle_close(PlatObject* o);

}  // namespace vorn::plat
