// The process-status segment: one named, machine-wide shared segment in which
// every running session of the runtime program and each database tool holds a
// partition entry while it runs (layout: runtime/pstat_layout.h).
//
// Calling order: pstat_read_ids, then pstat_attach (or pstat_claim_partition,
// which does both); pstat_lock ... pstat_unlock around every change of an
// entry or of the global holder table; pstat_detach (or
// pstat_release_partition) at the end.
//
// States of this process:
//   NOT ATTACHED -> ATTACHED        [pstat_attach, first pstat_claim_partition]
//   ATTACHED     -> HOLDING ENTRY   [pstat_claim_partition: pstat_partition_no >= 1]
//   HOLDING      -> NOT ATTACHED    [pstat_release_partition]
//   ATTACHED     -> NOT ATTACHED    [pstat_detach]
// Entries: FREE -> OWNED [claim, under the process-status mutex];
//          OWNED -> FREE [release, under the mutex; or the owner dies: an
//          owned entry whose process no longer runs counts as free].
//
// What holds:
// - A new segment is initialised under the process-status mutex, and its
//   format word is written last: a process that maps a segment whose format
//   word is still 0 takes the mutex and then either initialises it or finds it
//   initialised by the process that held the mutex before. No process ever
//   zero-fills a segment outside the mutex, so no claim is lost to a late
//   initialiser.
// - The header of a segment that another process initialised is checked
//   before use: every table it places must lie inside the mapped segment.
//   A header that fails the check is refused (pstat_attach gives
//   kPstatMapFailed) and nothing is written into that segment. The layout is
//   read once at attach and kept in this process, so a header changed later
//   cannot make this process index outside the segment.
// - The lock depth is counted per thread: a thread holds the lock only after
//   its own outermost pstat_lock has acquired the mutex, so two threads of
//   one process exclude each other as two processes do.
// - The segment, the mutex and the event are created with the null-DACL form
//   (mode 0660 with the object group, or 0666 for every account when no
//   group is set; see platform/kobj/plat_kobj.h). The mutex and the event
//   are kept to the end of the process, so their files stay after it,
//   vacant: the next process of any account that may use them takes them
//   over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "platform/kobj/plat_kobj.h"
#include "runtime/pstat/pstat_layout.h"

namespace vorn {

struct Channel;

// The counts an attach uses.
struct PstatCounts {
  int32_t partitions;       // N
  int32_t partition_words;  // always N
  int32_t globals;          // G
  int32_t entry_size;       // E
};

// A record in the header layout through which a caller asks for values; only
// 0x10 (G, used when 1..255), 0x28 (N, used when 1..32767), 0x40 (global base,
// used when not 0) and 0x44 (global size, used when not 0) are read. Build it
// zeroed and set fields with put_le at the header's offsets.
struct PstatOptions {
  uint8_t bytes[kPstatHeaderSize];
};

// The failure result of pstat_open, pstat_attach and pstat_claim_partition
// when no segment could be made, opened, mapped or accepted.
inline constexpr int kPstatMapFailed = -5;

// Object names (before the "Global\" or "Local\" prefix and the system-id
// suffix that object_name adds). The mutex's trailing T is part of its name.
inline constexpr const char* kPstatSegmentName = "VORN_PSTAT_SHMEM";
inline constexpr const char* kPstatMutexName = "VORN_PSTAT_MUTEXT";
inline constexpr const char* kPstatEventName = "VORN_PSTAT_EVENT";
// The longest object name built here, with its terminator.
inline constexpr size_t kPstatNameSize = 64;

// Reads CPUID (its first character times 256 becomes the CPU id) and SYSTEMID
// (its decimal value, as a 16-bit number, becomes the system id of
// object_name) when they are set. Must run before the first object name is
// built.
void pstat_read_ids();
// The CPU id read by pstat_read_ids (0 until CPUID was seen).
uint32_t pstat_cpu_id();

// The environment variable name read as a decimal number: that number when it
// lies in 1..max, else def.
int env_int_bounded(const char* name, int max, int def);
// The partition count from VORN_PSTAT_SIZE (1..32767, else def), computed on
// the first call and then kept for the process.
int pstat_partition_count(int def);
// Forgets the kept VORN_PSTAT_SIZE count, so the next use reads it again. For
// tests and for a process that has changed its environment.
void pstat_forget_cached_counts();

// The preferred base of the runtime's global shared memory: VORN_GLOBAL_BASE
// from the environment (hexadecimal; a value reading as 0 gives the default),
// else the machine's environment value VORN_GLOBAL_BASE in the registry when
// it reads as nonzero, else 0x62000000.
uint32_t global_base_address();

// Counts from the configuration: [PSTAT] MaxPartitions and MaxGlobals of
// vorn.conf (a missing key gives 512 or 20, a value above 32767 or 255 gives
// that cap, a value below 1 the default), the entry size from the
// "pstat_<n>" marker files of the configuration folder, and partition_words =
// partitions. True when vorn.conf was read without an error status; the entry
// size is set in every case.
bool pstat_config_counts(PstatCounts* out);

// The counts an attach with these options would use (options' counts and
// VORN_PSTAT_SIZE only when the configuration was not read), and the segment
// size S = N*E + 4*N + 4*G + 524.
int pstat_size(const PstatOptions* options, PstatCounts* out);

// Creates or opens the segment ("Global\" name, else the "Local\" name unless
// the process runs in a remote terminal session) and maps all of it. Returns
// S when the header still has to be initialised (format word 0), 0 when it
// is initialised already, kPstatMapFailed when nothing could be opened or
// mapped or the segment is smaller than a header. A process that is attached
// already is detached first. Does not initialise: pstat_attach does that.
int pstat_open(const PstatOptions* options, PstatCounts* out);

// Creates or opens the segment of size bytes and maps it, at preferred when
// that range is free; returns the address without attaching this process
// (the view keeps the segment until the process ends). Null on failure. A
// segment backed by a channel's file is not available on this platform: a
// channel gives null with ERROR_NOT_SUPPORTED.
void* pstat_open_at(Channel* channel, uint32_t size, void* preferred);

// Opens the shared segment name or, when there is none, creates it with
// size bytes (zero-filled) and the null-DACL form. On success *handle holds
// the segment and *created tells whether this call made it. A channel's file
// as backing is not available (false, ERROR_NOT_SUPPORTED).
bool shmem_open_or_create(Channel* channel, const char* name, uint32_t size, bool* created, plat::PlatObjectHandle* handle);

// Attaches this process to the segment: 0 when attached (a new segment is
// initialised under the mutex), kPstatMapFailed when it cannot be opened or
// mapped, when the mutex for the initialisation cannot be had, when this
// process's size does not fit an uninitialised segment, or when the header of
// an initialised segment is damaged (nothing is then written).
int pstat_attach(const PstatOptions* options);
// Unmaps the segment and closes its handle; nothing happens when not attached.
void pstat_detach();
// Zeroes the four words after the per-partition words (when attached).
void pstat_reset_areas();

// Takes the process-status lock for the calling thread: 1 when acquired (or
// when this thread holds it already: nested), 0 when the mutex cannot be made
// or waited for, or another process has held it for 10 seconds of this wait
// (the depth is then unchanged). The outermost acquisition
// writes pid into header word 0x50 when attached. A mutex whose previous
// holder died counts as acquired.
int pstat_lock(uint32_t pid);
// Leaves one level of the calling thread's lock: 1 while still nested; at the
// outermost level clears word 0x50 (when attached), releases the mutex (the
// result: 1 released, 0 failed or no mutex) and sets the change event. A call
// without a matching pstat_lock does nothing and gives 0.
int pstat_unlock();
// True while the calling thread holds the lock.
bool pstat_lock_held();
// The name of the change event that pstat_unlock sets (an auto-reset event
// in the global namespace, with the system-id suffix), for a process that
// watches the table: its length, 0 when it does not fit size.
size_t pstat_change_event_name(char* buf, size_t size);
// Closes the kept mutex and event handles; the next pstat_lock and
// pstat_unlock make them again under the names of that moment. Only while no
// thread holds the lock. For tests and for a process that changes its system
// id or platform root.
void pstat_close_objects();
// Always 1.
int pstat_lock_available();

// This process's partition number (1..N): the number held already, or a newly
// claimed entry (the highest-numbered free one). kPstatMapFailed (with the
// message "Failed to map in shared memory for SYSTEMID %d, error = %d") when
// the segment cannot be attached; -1 (with "No free partitions left for
// SYSTEMID %d, max #PART = %d") when no entry is free or the lock fails.
int pstat_claim_partition();
// Why this process's last pstat_claim_partition that failed could have no
// entry (the last step of attaching, locking or claiming that failed in the
// process), as a sentence fragment for a message: the object that could not
// be opened, made, mapped or locked with the platform's text of the error
// ("the shared segment Global\VORN_PSTAT_SHMEM cannot be opened or made:
// Access denied. (error 5)"), a damaged header, or a full table. Empty when
// no claim has failed.
std::string pstat_claim_failure();

// Claims an entry for process pid; the caller must be attached and hold the
// lock on this thread (-1 otherwise). The entry's number, or -1 when none is
// free. Leaves this process's own partition number alone.
int pstat_claim_partition_for(uint32_t pid);
// Clears this process's entry under the lock (left as it is when the lock
// fails), detaches and forgets the number: 0, or -1 when not attached or no
// entry is held.
int pstat_release_partition();
// The number of the first entry whose process id is pid; 0 for pid 0, when
// none has it, or when not attached.
int pstat_find_partition(uint32_t pid);

// The user id of an entry into buf (at most size - 1 characters): characters
// 1-7, and when the version byte is 0x60 or above characters 8-16; a zero
// byte ends it; trailing blanks are removed except the first character.
// Returns its length (0 for a null entry or buffer or size 0).
int pstat_get_user_id(const uint8_t* entry, char* buf, size_t size);
// The same text under the name the console's code gives it: the terminal
// name its session lists show for an entry.
inline int pstat_get_terminal_name(const uint8_t* entry, char* buf, size_t size) {
  return pstat_get_user_id(entry, buf, size);
}
// Stores up to 16 characters of text into the entry's user-id fields; bytes
// past the end of the text keep their contents. Returns the number stored (0
// when entry or text is null).
int pstat_set_user_id(uint8_t* entry, const char* text);
// Writes the abnormal-termination notice of an entry to the event log:
// "NOTICE vorn[user,uuid,pid]: PC=... PART=n TERM=t. Abnormal termination."
// (the UUID when attached with entries of 176 bytes or more), and
// " Last access = <date>" when the entry's last-access time is not 0.
void pstat_report_abnormal_end(const uint8_t* entry, int n);

// --- This process's view -------------------------------------------------

// The mapped segment (its header), null while not attached.
uint8_t* pstat_header();
// The handle of the mapped segment, null while not attached. Owned by this
// module (not to be closed); its file identity (plat_object_file_id) names the
// segment in the mapping lists of the processes that hold it.
plat::PlatObjectHandle pstat_section();
// The base the header's positions count from (mapping address - bias).
uint8_t* pstat_base();
// This process's partition number, -1 while none is held.
int pstat_partition_no();
// The layout read at attach (all 0 while not attached).
struct PstatLayout {
  uint32_t size;            // S
  uint32_t globals_offset;  // offsets from the mapping address
  uint32_t globals;         // G
  uint32_t entries_offset;
  uint32_t partitions;  // N
  uint32_t entry_size;  // E
  uint32_t part_words_offset;
  uint32_t part_words;
  uint32_t metric_mask_offset;  // 0: the segment has no global mask
};
PstatLayout pstat_layout();
// The address of entry n (1..N) of the attached segment, null otherwise.
uint8_t* pstat_entry(int n);
// The global metric mask (16 bytes), null when not attached or absent.
uint8_t* pstat_global_metric_mask();
// The process's own entry for the metric test (set by the runtime program;
// null by default and again after pstat_detach).
uint8_t* pstat_own_entry();
void pstat_set_own_entry(uint8_t* entry);

// --- Calls into the configuration, metric and diagnostics modules ----------
// Each is replaced by the module that owns it at start-up; null restores the
// default.

// What vorn.conf says for the counts. status: 0 read, 1 not available (no
// configuration file), 2 an error whose text is in message (printed). The
// values are the key texts as written, absent when the key is missing.
struct PstatConfigValues {
  int status = 1;
  std::string message;
  std::optional<std::string> max_partitions;
  std::optional<std::string> max_globals;
};
// Default: vorn_pstat_counts, which reads vorn.conf.
using PstatConfigFn = void (*)(PstatConfigValues* out);
void pstat_set_config_fn(PstatConfigFn fn);

// Fills the 16-byte global metric mask of a segment being initialised from
// the metric configuration. Default: metric_mask_fill, which reads the
// [perfmetric] section of the message-queue configuration.
using PstatMetricMaskFn = void (*)(uint8_t* mask);
void pstat_set_metric_mask_fn(PstatMetricMaskFn fn);

// Registers a mapped range with the crash-dump writer. Default: nothing to
// register with.
using PstatDumpRegionFn = void (*)(const void* base, size_t size);
void pstat_set_dump_region_fn(PstatDumpRegionFn fn);

// Whether the process runs in a remote terminal session (then no "Local\"
// fallback is tried). Default (also for null): terminal_session_remote.
using PstatRemoteSessionFn = bool (*)();
void pstat_set_remote_session_fn(PstatRemoteSessionFn fn);

}  // namespace vorn
