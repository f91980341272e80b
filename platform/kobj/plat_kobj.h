// Named kernel objects: events, mutexes, semaphores and shared-memory
// sections, with the lifetime, naming and access rules of the Windows object
// manager, shared between the processes that run under one platform root.
//
// Names
// - "Global\NAME" and a plain "NAME" are the same object: one machine-wide
//   namespace (per platform root). "Local\NAME" is private to the user that
//   runs the process (the object lives in that user's own namespace). The
//   prefixes are recognised case-blind; the name after them is case-exact.
// - A null or empty name makes an unnamed object, reachable only through the
//   handle (and not shared with other processes).
// - A name may not contain "\" after its prefix (ERROR_PATH_NOT_FOUND) and
//   may not exceed 260 characters (ERROR_FILENAME_EXCED_RANGE).
// - Events, mutexes, semaphores and sections share the namespace: creating an
//   event under a mutex's name fails with ERROR_INVALID_HANDLE.
//
// Create and open
// - plat_*_create either makes a new object or opens the existing one of that
//   name; the thread's last error then says which: ERROR_ALREADY_EXISTS when
//   the object existed (its own parameters stand, the caller's are ignored),
//   ERROR_SUCCESS when it is new. A new section is zero-filled.
// - plat_*_open opens an existing object only; a missing one fails with
//   ERROR_FILE_NOT_FOUND.
//
// Lifetime
// - An object exists while some process holds a handle to it (or, for a
//   section, a mapped view of it). When its last holder closes the handle or
//   dies, however it dies (SIGKILL included), the object is gone: an open of
//   its name fails and a create makes a new one, whichever account made the
//   old one (a vacant file another account left is taken over or replaced).
//
// Access
// - An object created with null_dacl (the Windows "NULL DACL": meant for
//   every account of the system) gets mode 0660 and the group named by the
//   setting VORN_OBJECT_GROUP (a group name or number). Without that setting
//   it gets mode 0666: every account of the machine may use it. When the
//   setting names a group that does not exist or that the creator cannot
//   give away, the object is created private (0600) rather than open to a
//   wrong group.
// - Every other object is private to its creator's account (0600).
// - Accounts that the mode does not admit cannot open the object
//   (ERROR_ACCESS_DENIED), so they can neither signal nor corrupt it.
// - A file another account put at the object's name is not taken as the
//   object unless any session could have made it (plat_shared_file_trusted):
//   a link, a FIFO, a second name of another file, or a private file of
//   another account (outside the object group; with no group set, any file
//   not open to every account) fails with ERROR_ACCESS_DENIED.
// - Creating, opening and closing wait at most 5 seconds for another holder
//   that keeps the object's guard (ERROR_TIMEOUT).
// - An account that may open an object may also write into its file. A file
//   that holds no object's record of its name (bytes another program wrote
//   into it) is refused to every creator and opener with ERROR_FILE_CORRUPT
//   while a process holds it; once none does, the next create makes the
//   object anew there (and an open finds none). Its holders keep what they
//   have: they are ended as any process is (a signal), not through the
//   damaged object.
//
// Realisation (see plat_kobj.cpp): one small file per named object under
// <root>/run/vorn/kobj, mapped shared by every holder; holders are counted by
// the kernel through open-file-description locks, so a dead holder needs no
// collection. Waiting on these objects is in plat_wait.h; how they pass from
// releasers to waiters, in plat_handover.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/base/plat_error.h"

namespace vorn {
namespace plat {

// A handle to a kernel object, a process (plat_process.h) or a descriptor
// wrapped for waiting (plat_wait.h). Null is no handle. Every handle is
// closed with plat_close_handle.
struct PlatObject;
using PlatObjectHandle = PlatObject*;

// Closes a handle. For a kernel object, the object disappears when this was
// its last holder in the system. Returns false (ERROR_INVALID_HANDLE) for a
// null or unknown handle.
bool plat_close_handle(PlatObjectHandle h);

// --- Events --------------------------------------------------------------

// Creates or opens an event. A manual-reset event stays set until reset; an
// auto-reset event is reset by the one wait it satisfies. initial_state: set
// when created. Null on failure (last error set); see the header comment for
// ERROR_ALREADY_EXISTS.
PlatObjectHandle plat_event_create(const char* name, bool manual_reset, bool initial_state, bool null_dacl);

// Opens an existing event. Null with ERROR_FILE_NOT_FOUND when there is none;
// ERROR_INVALID_HANDLE when the name belongs to another kind of object.
PlatObjectHandle plat_event_open(const char* name);

// Sets the event: a manual-reset event releases every waiter and stays set; an
// auto-reset event releases exactly one waiter, or stays set (latched) until
// one comes. Returns false on a bad handle.
bool plat_event_set(PlatObjectHandle h);

// Resets the event. Returns false on a bad handle.
bool plat_event_reset(PlatObjectHandle h);

// Releases the waiters waiting at this moment (manual reset: all of them;
// auto reset: one) and leaves the event reset; with nobody waiting it only
// resets. Returns false on a bad handle.
bool plat_event_pulse(PlatObjectHandle h);

// --- Mutexes -------------------------------------------------------------

// Creates or opens a mutex. A mutex belongs to a thread and may be taken
// again by its owner (each wait must be matched by a release). With
// initial_owner the calling thread owns a mutex this call creates; an
// existing mutex is opened without taking it.
PlatObjectHandle plat_mutex_create(const char* name, bool initial_owner, bool null_dacl);

// Opens an existing mutex (as plat_event_open).
PlatObjectHandle plat_mutex_open(const char* name);

// Releases one level of ownership. False with ERROR_NOT_OWNER when the calling
// thread does not own the mutex.
// A mutex whose owning thread ends, or whose owning process dies, while it is
// held is abandoned: the next wait that gets it returns WAIT_ABANDONED
// (+ index) and then owns it normally.
bool plat_mutex_release(PlatObjectHandle h);

// Who holds the mutex at this moment, as a token that tells the holdings of
// different threads apart (process and thread id); 0 when it is free, or
// for a handle that is no mutex. A glance, for a waiter that judges whether
// one holder keeps the mutex or holders follow one another.
uint64_t plat_mutex_holder(PlatObjectHandle h);

// --- Semaphores ----------------------------------------------------------

// Creates or opens a semaphore with initial count 0 <= initial <= maximum and
// maximum >= 1 (ERROR_INVALID_PARAMETER otherwise). Each satisfied wait takes
// one count.
PlatObjectHandle plat_semaphore_create(const char* name, int32_t initial, int32_t maximum, bool null_dacl);

// Opens an existing semaphore (as plat_event_open).
PlatObjectHandle plat_semaphore_open(const char* name);

// Adds count (>= 1) to the semaphore, releasing as many waiters. previous, when
// not null, receives the count before the release. False with
// ERROR_TOO_MANY_POSTS, and no change, when the count would exceed the
// maximum; ERROR_INVALID_PARAMETER for count < 1.
bool plat_semaphore_release(PlatObjectHandle h, int32_t count, int32_t* previous);

// --- Shared-memory sections ----------------------------------------------

// Creates or opens a section of size bytes (size >= 1; an existing section
// keeps its own size). A new section is zero-filled.
PlatObjectHandle plat_section_create(const char* name, uint64_t size, bool null_dacl);

// Opens an existing section (as plat_event_open).
PlatObjectHandle plat_section_open(const char* name);

// The size of the section in bytes; 0 on a bad handle.
uint64_t plat_section_size(PlatObjectHandle h);

// Maps the whole section for reading and writing. preferred, when not null,
// is tried as the address (a hint: when that range is taken the view goes
// elsewhere). The view keeps the section alive until plat_section_unmap, also
// after its handle is closed. Null on failure (last error set).
void* plat_section_map(PlatObjectHandle h, void* preferred);

// Unmaps a view returned by plat_section_map. False (ERROR_INVALID_PARAMETER)
// for an address that is not the start of a view.
bool plat_section_unmap(void* view);

// --- Inspection ----------------------------------------------------------

// The access mode bits (e.g. 0660) and group id that a named kernel object was
// given. False for a bad handle or an unnamed object.
bool plat_object_access(PlatObjectHandle h, uint32_t* mode, uint32_t* group);

// The identity of the file that holds a named object: its device (major and
// minor number) and inode, as /proc/<pid>/maps names the file in every
// process that holds the object (each holder maps it). False for a bad handle
// or an unnamed object.
struct PlatFileId {
  uint64_t dev_major = 0;
  uint64_t dev_minor = 0;
  uint64_t inode = 0;
};
bool plat_object_file_id(PlatObjectHandle h, PlatFileId* id);

}  // namespace plat
}  // namespace vorn
