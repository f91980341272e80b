// Process information of the service programs: one process's image, parent,
// account, memory and processor times, the list of processes (all, or the
// children of one), a process's ancestors and its modules, read from the
// platform's process facts (/proc).
//
// What stays true:
// - A process that ends while it is read is left out (a list skips it, a
//   single query answers its failure value); no record mixes two processes
//   that had the same id one after the other.
// - Records and their texts come from the library heap; a list owns its
//   records' texts (process_info_list_free frees both).
// - Processes that may not be inspected (another account's program file,
//   without privilege) are passed over by the lists, as ones that could not
//   be opened.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/kobj/plat_kobj.h"

namespace vorn {

// One process. Times are ms; start_ms is on the library's day count (see
// runtime/time/clock.h).
struct ProcessInfo {
  ProcessInfo* next;
  char* image_name;  // the program file's name, without its folder
  char* image_path;  // the program file's root-relative path
  uint32_t pid;
  uint32_t parent_pid;
  char* user_name;  // the account the process runs as; null when it has no name
  uint32_t working_set_kb;
  int64_t cpu_total_ms;
  int64_t cpu_user_ms;
  int64_t cpu_kernel_ms;
  int64_t start_ms;
  float cpu_share;      // total processor ms over the ms since the start
  uint32_t shared_kb;   // of the working set: memory that maps files or is shared
  uint32_t private_kb;  // of the working set: the process's own
};

// One module (program or library file) of a process: its root-relative path
// (cut to 259 characters) and the span its mappings cover (bytes, at most
// 4 GiB - 1).
inline constexpr size_t kModulePathSize = 260;
struct ModuleNode {
  ModuleNode* next;
  char path[kModulePathSize];
  uint32_t image_size;
};

struct ProcessTimes {
  int64_t user_ms;
  int64_t kernel_ms;
  int64_t total_ms;
};

// The most modules process_module_list gives.
inline constexpr size_t kModuleListMax = 1024;

// ---- Single processes -------------------------------------------------------

// The parent of process pid, or 0 when it has none or cannot be read.
uint32_t process_parent_id(uint32_t pid);

// 1 when a running process (not one that has ended and waits to be reaped)
// names pid as its parent, else 0.
int process_has_child(uint32_t pid);

// The program file of the process behind a process handle, copied into
// buffer (at most size - 1 characters, cut there, terminated). The length
// copied, or 0 when it cannot be read (also when that process has ended).
size_t process_handle_image_path(plat::PlatObjectHandle process, char* buffer, size_t size);
// The same for the calling process.
size_t own_image_path(char* buffer, size_t size);
// The same for process pid (buffer emptied first).
size_t process_image_path(uint32_t pid, char* buffer, size_t size);
// Only the file name of process pid's program, copied like the path: 1, or 0
// (buffer emptied) when it cannot be read.
int process_image_name(uint32_t pid, char* buffer, size_t size);

// The account name of the process behind a process handle (its effective
// user), as a new heap text; null when it cannot be had.
char* process_user_name(plat::PlatObjectHandle process);

// Fills info for process pid, with parent_id stored as its parent: the
// account name, then the image (path and name: the result becomes 1), then
// the memory (when it cannot be read the filling ends there), then the
// processor times, the start and the processor share. 0 when the image could
// not be read, or the process does not run or ended meanwhile.
int process_info_fill(uint32_t pid, ProcessInfo* info, uint32_t parent_id);

// A new record of process pid (free it with process_info_list_free). Null
// with errno 2 when no such process runs; null when it cannot be read.
ProcessInfo* process_info_get(uint32_t pid);

// The processor times of process pid: non-zero, or 0 with *times zeroed.
int process_times(uint32_t pid, ProcessTimes* times);

// The working set of the process behind a process handle into info (its
// working-set, shared and private KB): 1, or 0 (info untouched) when it
// cannot be read.
int process_working_set(plat::PlatObjectHandle process, ProcessInfo* info);

// The modules of the process behind a process handle (at most
// kModuleListMax), sorted by path_compare. Null when there are none or they
// cannot be read; free with list_free_nodes.
ModuleNode* process_module_list(plat::PlatObjectHandle process);

// ---- Lists ------------------------------------------------------------------

// Every process whose program can be read, or (parent_filter not 0) only
// those whose parent is parent_filter, the last listed first; *count (when
// given) receives their number.
ProcessInfo* process_list(uint32_t parent_filter, int* count);

// Process pid's record preceded by those of its ancestors, taken from one
// snapshot of process_list in its order: a snapshot record whose id is the
// parent of the record added last goes to the front and becomes the record
// added last (so an ancestor listed before its child in the snapshot is not
// found). Null with errno 2 when pid does not run.
ProcessInfo* process_ancestors(uint32_t pid);

// ---- Small members ----------------------------------------------------------

// A zeroed node, pushed at the head of *list when list is given; null when
// memory runs out.
ProcessInfo* process_info_new(ProcessInfo** list);
ModuleNode* module_node_new(ModuleNode** list);
// A copy of a record with its texts duplicated, next null (null when memory
// runs out).
ProcessInfo* process_info_copy(const ProcessInfo* info);
// Frees a list of records with their texts.
void process_info_list_free(ProcessInfo* list);
// 1 when a record of the list has process id pid.
int process_list_contains(const ProcessInfo* list, uint32_t pid);
// path_compare of two modules' paths (list_sort's comparison).
int module_node_compare(ModuleNode* const* a, ModuleNode* const* b);
// The current UTC time in ms on the library's day count; 0 when the clock
// cannot be read.
int64_t time_now_ms();
// a + b (a - b) into *out, as two's-complement 64-bit numbers; 1 when the
// result is negative.
int int64_add_sign(int64_t a, int64_t b, int64_t* out);
int int64_sub_sign(int64_t a, int64_t b, int64_t* out);
// From 0, for each byte h = (h * 2) XOR byte, kept to 16 bits.
uint16_t string_hash16(const char* text);

}  // namespace vorn
