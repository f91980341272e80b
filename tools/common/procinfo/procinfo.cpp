// Process information over the platform's process facts (see procinfo.h).
//
// Where Windows binds psapi and ntdll per call and opens each process with
// query and read rights, the facts come from plat_proc_read here, which reads
// a process between two readings of its start time; a process handle (a
// pidfd) is checked to still run after its facts were read by id, so a reused
// id never answers for it.

#include "tools/common/procinfo/procinfo.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/logon/plat_account.h"
#include "platform/proc/plat_process.h"
#include "platform/proc/plat_procinfo.h"
#include "runtime/base/heap.h"
#include "runtime/base/pathcmp.h"
#include "runtime/base/syshelp.h"
#include "runtime/base/text.h"
#include "runtime/time/clock.h"
#include "runtime/time/datetext.h"
#include "tools/common/lists/list.h"

namespace vorn {
namespace {

// 1970-01-01 on the library's day count.
constexpr int64_t kUnixEpochMs = kFileTimeEpochMs + kUnixEpochFileTimeSeconds * 1000;
constexpr int kNoSuchProcess = 2;  // errno ENOENT: no such process

// Whether the process behind a handle still runs: facts read by its id
// belong to it only then.
bool handle_runs(plat::PlatObjectHandle process) {
  uint32_t code = 0;
  return plat::plat_process_exit_code(process, &code) && code == STILL_ACTIVE;
}

// The facts named by what of the process behind a handle.
bool read_handle(plat::PlatObjectHandle process, uint32_t what, plat::PlatProcRecord& record) {
  const uint32_t pid = plat::plat_process_id(process);
  // On failure the record may already hold facts, so callers must look at the result before using
  // it.
  return pid != 0 && plat::plat_proc_read(pid, what, record) && handle_runs(process);
}

// Returns 0 for a missing or zero-sized buffer, the same value the callers give for an unreadable
// path.
size_t copy_bounded(const std::string& text, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  return strlcpy_len(buffer, size, text.c_str());
}

// Saturates instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
uint32_t clamp32(uint64_t v) { return v > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(v); }

// Working set, shared and private KB of a record whose memory was read.
void set_memory(const plat::PlatProcRecord& r, ProcessInfo* info) {
  const uint64_t shared = r.shared_kb;
  // The subtraction is unsigned and relies on that check. With 1000 KB resident and 300 KB shared,
  // 700 KB are private and the working set is 1000 KB.
  const uint64_t own = r.resident_kb - r.shared_kb;  // shared <= resident (checked when read)
  uint64_t working = r.resident_kb;
  if (shared + own > working) working = shared + own;
  info->working_set_kb = clamp32(working);
  info->shared_kb = clamp32(shared);
  info->private_kb = clamp32(own);
}

// Gives a new heap text that the caller owns: "tool" for "/bin/tool", and the whole path when it
// has no separator.
char* base_name_copy(const char* path) {
  const char* sep = path_last_sep(path);
  return heap_strdup(sep != nullptr ? sep + 1 : path);
}

}  // namespace

uint32_t process_parent_id(uint32_t pid) {
  plat::PlatProcStat st;
  return plat::plat_proc_stat(pid, st) ? st.parent : 0;
}

int process_has_child(uint32_t pid) {
  // Id 0 also stands for "no parent", so without this test every parentless process would count as
  // a child of 0.
  if (pid == 0) return 0;
  std::vector<uint32_t> ids;
  if (!plat::plat_proc_ids(plat::kPlatProcIdsMax, ids)) return 0;
  for (uint32_t id : ids) {
    plat::PlatProcStat st;
    // A process that ended after the ids were listed fails the stat call and is passed over. 'Z'
    // and 'X' are the Linux states of a zombie and a dead process.
    if (plat::plat_proc_stat(id, st) && st.parent == pid && st.state != 'Z' && st.state != 'X') return 1;
  }
  return 0;
}

size_t process_handle_image_path(plat::PlatObjectHandle process, char* buffer, size_t size) {
  plat::PlatProcRecord r;
  // A failure here leaves buffer as it was, unlike process_image_path, which empties it first. The
  // caller has to test for 0 before reading it.
  if (!read_handle(process, plat::PLAT_PROC_IMAGE, r) || !r.has_image) return 0;
  return copy_bounded(r.image, buffer, size);
}

size_t own_image_path(char* buffer, size_t size) {
  const std::string path = plat::plat_process_program_path();
  return path.empty() ? 0 : copy_bounded(path, buffer, size);
}

size_t process_image_path(uint32_t pid, char* buffer, size_t size) {
  // Done before the read so that every failure leaves an empty text in a usable buffer.
  if (buffer != nullptr && size > 0) buffer[0] = '\0';
  plat::PlatProcRecord r;
  if (!plat::plat_proc_read(pid, plat::PLAT_PROC_IMAGE, r) || !r.has_image) return 0;
  return copy_bounded(r.image, buffer, size);
}

int process_image_name(uint32_t pid, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  buffer[0] = '\0';
  plat::PlatProcRecord r;
  if (!plat::plat_proc_read(pid, plat::PLAT_PROC_IMAGE, r) || !r.has_image) return 0;
  const char* sep = path_last_sep(r.image.c_str());
  // A name longer than the buffer is cut, and the result is still 1.
  strlcpy_len(buffer, size, sep != nullptr ? sep + 1 : r.image.c_str());
  return 1;
}

char* process_user_name(plat::PlatObjectHandle process) {
  plat::PlatProcRecord r;
  std::string name;
  // Evaluated left to right: the uid is looked up only once the handle is known to have been
  // running after the read. A uid without an account name gives null as well.
  if (!read_handle(process, plat::PLAT_PROC_USER, r) || !r.has_user || !plat::plat_account_user_name(r.uid, name))
    return nullptr;
  return heap_strdup(name.c_str());
}

// Expects a fresh record from process_info_new: the text pointers are overwritten without being
// freed, and fields that are not reached keep the zeros they started with.
int process_info_fill(uint32_t pid, ProcessInfo* info, uint32_t parent_id) {
  plat::PlatProcRecord r;
  if (!plat::plat_proc_read(pid, plat::PLAT_PROC_ALL, r)) return 0;
  std::string name;
  // A missing account name is not a failure; it is stored as null and does not affect the result.
  info->user_name = r.has_user && plat::plat_account_user_name(r.uid, name) ? heap_strdup(name.c_str()) : nullptr;
  info->pid = pid;
  info->parent_pid = parent_id;
  int result = 0;
  if (r.has_image) {
    info->image_path = heap_strdup(r.image.c_str());
    info->image_name = base_name_copy(r.image.c_str());
    // If either copy fails the result is 0, but the other text may already be in info. The caller
    // releases it by freeing the record.
    result = info->image_path != nullptr && info->image_name != nullptr ? 1 : 0;
  }
  if (!r.has_memory) return result;
  set_memory(r, info);
  info->cpu_user_ms = static_cast<int64_t>(r.user_ms);
  info->cpu_kernel_ms = static_cast<int64_t>(r.kernel_ms);
  info->cpu_total_ms = info->cpu_user_ms + info->cpu_kernel_ms;
  // An unknown start stays 0 and is not shifted to the 1970 day, which the share below relies on
  // to skip it.
  info->start_ms = r.start_unix_ms != 0 ? r.start_unix_ms + kUnixEpochMs : 0;
  const int64_t now = time_now_ms();
  const int64_t elapsed = now != 0 && info->start_ms != 0 ? now - info->start_ms : 0;
  // 500 ms of processor time over 2000 ms since the start give 0.25. Several threads running at
  // once can bring the share above 1. A start that is unknown, or not before now, gives 0 and
  // avoids the division.
  info->cpu_share = elapsed > 0 ? static_cast<float>(static_cast<double>(info->cpu_total_ms) / elapsed) : 0.0f;
  return result;
}

ProcessInfo* process_info_get(uint32_t pid) {
  // Tested separately so that errno 2 marks a missing process. A process that exists but cannot be
  // read also returns null, without errno being set here.
  if (process_exists(pid) == 0) {
    set_errno(kNoSuchProcess);
    return nullptr;
  }
  ProcessInfo* info = process_info_new(nullptr);
  if (info == nullptr) return nullptr;
  if (process_info_fill(pid, info, process_parent_id(pid)) == 0) {
    // Also frees the texts that a partly successful fill has stored.
    process_info_list_free(info);
    return nullptr;
  }
  return info;
}

int process_times(uint32_t pid, ProcessTimes* times) {
  plat::PlatProcRecord r;
  if (!plat::plat_proc_read(pid, plat::PLAT_PROC_TIMES, r)) {
    *times = ProcessTimes{0, 0, 0};
    return 0;
  }
  times->user_ms = static_cast<int64_t>(r.user_ms);
  times->kernel_ms = static_cast<int64_t>(r.kernel_ms);
  times->total_ms = times->user_ms + times->kernel_ms;
  return 1;
}

int process_working_set(plat::PlatObjectHandle process, ProcessInfo* info) {
  plat::PlatProcRecord r;
  // Both conditions are tested before info is written, so a failure leaves the caller's values
  // alone.
  if (!read_handle(process, plat::PLAT_PROC_MEMORY, r) || !r.has_memory) return 0;
  set_memory(r, info);
  return 1;
}

ModuleNode* process_module_list(plat::PlatObjectHandle process) {
  const uint32_t pid = plat::plat_process_id(process);
  std::vector<plat::PlatProcModule> modules;
  if (pid == 0 || !plat::plat_proc_modules(pid, kModuleListMax, modules) || !handle_runs(process)) return nullptr;
  ModuleNode* list = nullptr;
  int count = 0;
  for (const plat::PlatProcModule& m : modules) {
    ModuleNode* node = module_node_new(&list);
    // When memory runs out, the modules gathered so far are still sorted and returned.
    if (node == nullptr) break;
    strlcpy_len(node->path, sizeof node->path, m.path.c_str());
    node->image_size = clamp32(m.size);
    ++count;
  }
  // Nodes were pushed at the head and so stand in reverse order until this sort; count must equal
  // the number of nodes linked.
  list_sort(&list, count, module_node_compare, 0);
  return list;
}

ProcessInfo* process_list(uint32_t parent_filter, int* count) {
  ProcessInfo* list = nullptr;
  int n = 0;
  std::vector<uint32_t> ids;
  if (plat::plat_proc_ids(plat::kPlatProcIdsMax, ids)) {
    for (uint32_t pid : ids) {
      // Keeps an id that is listed twice from getting two records.
      if (process_list_contains(list, pid) != 0) continue;
      plat::PlatProcStat st;
      if (!plat::plat_proc_stat(pid, st)) continue;  // ended since it was listed
      // Tested before a record is allocated, so processes outside the filter cost only the stat
      // call.
      if (parent_filter != 0 && st.parent != parent_filter) continue;
      ProcessInfo* info = process_info_new(&list);
      if (info == nullptr) break;
      if (process_info_fill(pid, info, st.parent) == 0) {
        // The failed record is the head, since process_info_new pushed it there. It has to be
        // unlinked and its next cleared first, because process_info_list_free follows next and
        // would otherwise free the records collected so far.
        list = info->next;
        info->next = nullptr;
        process_info_list_free(info);
        continue;
      }
      ++n;
    }
  }
  if (count != nullptr) *count = n;
  return list;
}

ProcessInfo* process_ancestors(uint32_t pid) {
  ProcessInfo* snapshot = process_list(0, nullptr);
  ProcessInfo* result = process_info_get(pid);
  if (result == nullptr) {
    // Saved because freeing the snapshot may change errno, and the caller needs the value from
    // process_info_get.
    const int err = get_errno();
    process_info_list_free(snapshot);
    set_errno(err);
    return nullptr;
  }
  const ProcessInfo* last = result;
  // One pass is enough only when each parent comes after its child. If ids 1, 40 and 90 were
  // listed in that order, the snapshot runs 90, 40, 1; starting from 90 the loop meets 40 and then
  // 1, and returns 1, 40, 90.
  for (const ProcessInfo* p = snapshot; p != nullptr; p = p->next) {
    if (p->pid != last->parent_pid) continue;
    ProcessInfo* copy = process_info_copy(p);
    // When memory runs out the chain stays shorter, but it is still valid and is returned.
    if (copy == nullptr) break;
    copy->next = result;
    result = copy;
    last = copy;
  }
  // The result shares nothing with the snapshot, because each ancestor in it is a copy with its
  // own texts.
  process_info_list_free(snapshot);
  return result;
}

ProcessInfo* process_info_new(ProcessInfo** list) {
  auto* info = static_cast<ProcessInfo*>(heap_alloc(sizeof(ProcessInfo)));
  if (info == nullptr) return nullptr;
  // The zeros matter to later code: null texts and a null next let a half-filled record be freed.
  std::memset(info, 0, sizeof *info);
  if (list != nullptr) {
    info->next = *list;
    *list = info;
  }
  return info;
}

ModuleNode* module_node_new(ModuleNode** list) {
  auto* node = static_cast<ModuleNode*>(heap_alloc(sizeof(ModuleNode)));
  if (node == nullptr) return nullptr;
  std::memset(node, 0, sizeof *node);
  if (list != nullptr) {
    node->next = *list;
    *list = node;
  }
  return node;
}

ProcessInfo* process_info_copy(const ProcessInfo* info) {
  ProcessInfo* copy = process_info_new(nullptr);
  if (copy == nullptr) return nullptr;
  *copy = *info;
  // The struct assignment also copied next and the three text pointers. All four are replaced
  // before the failure check, so freeing the copy there cannot reach the original's texts or list.
  copy->next = nullptr;
  copy->image_name = heap_strdup(info->image_name);
  copy->image_path = heap_strdup(info->image_path);
  copy->user_name = heap_strdup(info->user_name);
  // A null text in the original is no failure; only a text that existed and was not duplicated is.
  if ((info->image_name != nullptr && copy->image_name == nullptr) ||
      (info->image_path != nullptr && copy->image_path == nullptr) ||
      (info->user_name != nullptr && copy->user_name == nullptr)) {
    process_info_list_free(copy);
    return nullptr;
  }
  return copy;
}

void process_info_list_free(ProcessInfo* list) {
  while (list != nullptr) {
    // Read before the record is freed, since the link lies inside it.
    ProcessInfo* next = list->next;
    heap_free(list->image_name);
    heap_free(list->image_path);
    heap_free(list->user_name);
    heap_free(list);
    list = next;
  }
}

int process_list_contains(const ProcessInfo* list, uint32_t pid) {
  for (; list != nullptr; list = list->next)
    if (list->pid == pid) return 1;
  return 0;
}

int module_node_compare(ModuleNode* const* a, ModuleNode* const* b) { return path_compare((*a)->path, (*b)->path); }

int64_t time_now_ms() {
  DateTimeFields f;
  // 0 doubles as the failure value, and process_info_fill tests for it before computing the share.
  if (time_now_fields(&f, 0) == 0) return 0;
  return fields_to_ms(&f, kJdnOffset);
}

// The sum is formed in unsigned arithmetic, where overflow wraps and is well defined. INT64_MAX +
// 1 gives INT64_MIN, and the result is then 1.
int int64_add_sign(int64_t a, int64_t b, int64_t* out) {
  *out = static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
  return *out < 0 ? 1 : 0;
}

// Wraps in the same way: 3 - 5 gives -2 and returns 1, while INT64_MIN - 1 gives INT64_MAX and
// returns 0.
int int64_sub_sign(int64_t a, int64_t b, int64_t* out) {
  *out = static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
  return *out < 0 ? 1 : 0;
}

uint16_t string_hash16(const char* text) {
  uint32_t h = 0;
  // For "ab", h is 97 and then 194 XOR 98 = 160. Each step shifts older bytes up and the mask
  // drops what passes bit 15, so only the last 16 bytes affect the result. The unsigned cast keeps
  // bytes from 0x80 up from being sign-extended. A null or empty text gives 0.
  for (const char* p = text; p != nullptr && *p != '\0'; ++p) h = ((h * 2) ^ static_cast<unsigned char>(*p)) & 0xFFFF;
  return static_cast<uint16_t>(h);
}

}  // namespace vorn
