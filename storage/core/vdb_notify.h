// Operation notification hooks around the whole-table operations (creating a
// table file, growing its data area, rebuilding its indexes, verifying it,
// emptying it), and table-file helpers (read or write ending the update
// bracket, copy, remove, move).
//
// What stays true:
// - Every hook returns 0 whatever it is given; no operation's outcome depends
//   on them. An observer (vdb_notify_set_observer) sees each call with its
//   arguments; none is installed by default.
// - Which hook an operation calls, when, and with which values is fixed in one
//   place: the vdb_notify_<operation>_before / _after brackets below. Each
//   whole-table operation calls its pair instead of the hooks themselves.
//
// Operation codes and values (signed values are widened by sign extension):
//   6  create      before: start (both formats, always)
//                  after success: complete(size, rows, 0); old formats only
//                  when the creation is not quiet
//   8  rebuild     before (with the notify argument): old old_start(mb, kind,
//                  0) then start; type 7 start
//                  after success (with the notify argument): old old_done
//                  twice, first non-zero result returned; type 7
//                  complete(mb, kind, result)
//   9  verify      type 7 only, just before the update ends, on success and
//                  failure: complete(level, status, 0)
//   10 empty       before (with the before-hook flag): old old_start(0, 0, 0)
//                  when the after-hook flag is set too, then start; type 7
//                  start
//                  after (with the after-hook flag): old after success
//                  old_done twice; type 7 whatever the result
//                  complete(status zero-extended, 0, 0)
//   18 grow        before: start (slot functions always; their twins that
//                  take a third argument only when it is non-zero)
//                  after success (slot functions only): complete(mode, rows, 0)
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct VdbTable;

inline constexpr int32_t kNotifyCreate = 6;
inline constexpr int32_t kNotifyRebuild = 8;
inline constexpr int32_t kNotifyVerify = 9;
inline constexpr int32_t kNotifyEmpty = 10;
inline constexpr int32_t kNotifyGrow = 18;

// ---- The hooks ------------------------------------------------------------------
StatusCode vdb_notify_start();
StatusCode vdb_notify_complete(VdbTable* t, int32_t operation, int64_t value1, int32_t value2, int32_t value3);
StatusCode vdb_notify_old_start(VdbTable* t, int32_t operation, int64_t value1, int32_t value2, int32_t value3);
StatusCode vdb_notify_old_done(VdbTable* t);

// What an observer sees of one hook call.
enum class NotifyHook { kStart, kComplete, kOldStart, kOldDone };
struct NotifyCall {
  NotifyHook hook;
  VdbTable* table;  // null for kStart
  int32_t operation;
  int64_t value1;
  int32_t value2;
  int32_t value3;
};
using NotifyObserver = void (*)(const NotifyCall& call);
// Installs an observer of every hook call (null removes it).
void vdb_notify_set_observer(NotifyObserver observer);

// ---- Brackets of the whole-table operations ----------------------------------------
// old_format: the table is of an old format (else type 7).
void vdb_notify_create_before();
void vdb_notify_create_after(VdbTable* t, bool old_format, bool quiet, int64_t file_size, int32_t rows);

void vdb_notify_rebuild_before(VdbTable* t, bool old_format, bool notify, int64_t megabytes, int32_t kind);
// After success only. Returns the result the operation returns: old formats
// the first non-zero result of old_done, type 7 0.
StatusCode vdb_notify_rebuild_after(VdbTable* t, bool old_format, bool notify, int64_t megabytes, int32_t kind,
                                    StatusCode result);

// Type 7, on success and failure, before the update ends.
void vdb_notify_verify_done(VdbTable* t, int32_t level, StatusCode status);

void vdb_notify_empty_before(VdbTable* t, bool old_format, bool before_hook, bool after_hook);
// Returns the operation's result: status unchanged, except that an old format
// after success returns the first non-zero old_done result.
StatusCode vdb_notify_empty_after(VdbTable* t, bool old_format, bool after_hook, StatusCode status);

// twin: the variant taking a third argument, with that argument's value.
void vdb_notify_grow_before(bool twin, int32_t twin_argument);
// Slot functions after success (twins call no completion hook).
void vdb_notify_grow_after(VdbTable* t, int32_t mode, int32_t rows);

// A format's growth of t (rows, mode) run between the grow hooks: the slot
// function calls the completion hook after success; its twin, given the
// hooks' third argument, calls none. Returns grow's status.
using VdbGrowFn = StatusCode (*)(VdbTable* t, uint32_t rows, int32_t mode);
StatusCode vdb_notify_grow(VdbTable* t, uint32_t rows, int32_t mode, VdbGrowFn grow);
StatusCode vdb_notify_grow_twin(VdbTable* t, uint32_t rows, int32_t mode, int32_t twin_argument, VdbGrowFn grow);

// ---- Table-file helpers ---------------------------------------------------------------
// Reads through vdb_file_pread, ends the update (slot 21) with its status and
// returns it.
StatusCode vdb_file_read_end(VdbTable* t, uint64_t position, void* buffer, uint32_t length);
// Writes through vdb_file_pwrite at position, or at the file's end when both
// 32-bit halves of the position are all ones; ends the update with the
// write's status and returns it.
StatusCode vdb_file_write_end(VdbTable* t, uint64_t position, const void* buffer, uint32_t length);
// Copies source to destination (created or truncated, mode 0666 less the
// creation masks) in 8192-byte pieces: 0; 0x80005 source cannot be opened;
// 0x80006 destination cannot be opened; 0x11000B a read failed or a write
// came back short. Both files are closed in every case.
StatusCode vdb_file_copy(const char* source, const char* destination);
// Deletes the file: 0, or 0x80001.
StatusCode vdb_file_remove(const char* path);
// Renames source to destination; when that fails, copies it (the copy's
// failure returned) and deletes the source: 0, or 0x80003 when the source
// stays (the copy is left in place).
StatusCode vdb_file_move(const char* source, const char* destination);
// Does nothing; 0.
StatusCode vdb_file_noop();

inline constexpr StatusCode kVdbStatusRemoveFailed = 0x00080001;
inline constexpr StatusCode kVdbStatusMoveSourceKept = 0x00080003;
inline constexpr StatusCode kVdbStatusCopySource = 0x00080005;
inline constexpr StatusCode kVdbStatusCopyDestination = 0x00080006;
inline constexpr StatusCode kVdbStatusCopyIo = 0x0011000B;

}  // namespace vorn
