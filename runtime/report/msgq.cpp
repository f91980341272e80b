// The message-queue client (see msgq.h for the states and the rules).
//
// Concurrency: the first msgq_available is expected before threads log, but
// the decision runs under a mutex and the bound table is published through an
// atomic, so a late first call from several threads is safe too.

#include "runtime/report/msgq.h"

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"
#include "platform/fs/plat_folders.h"
#include "platform/proc/plat_process.h"
#include "platform/res/plat_dll.h"
#include "runtime/base/syshelp.h"
#include "runtime/base/text.h"
#include "runtime/config/secure_config.h"
#include "runtime/files/username.h"
#include "runtime/report/eventlog.h"

namespace vorn {
namespace {

std::mutex g_mu;  // the decision, binding and unbinding
// Once true, msgq_available answers from g_ops alone, without the mutex and without looking at the
// configuration again.
std::atomic<bool> g_decided{false};
std::atomic<const MsgQueueOps*> g_ops{nullptr};
LoadedLibrary* g_lib = nullptr;
int g_config_result = -1;
// Rewritten with g_mu held, also by the library's own open, so msgq_get_text copies it out under
// that lock.
char g_reason[kMsgqReasonSize] = "";
char g_config_path[260] = "";
std::atomic<MsgqUserNameFn> g_user_fn{nullptr};
std::atomic<MsgqPartitionFn> g_partition_fn{nullptr};

const char* queue_user_name() {
  MsgqUserNameFn fn = g_user_fn.load();
  const char* u = fn != nullptr ? fn() : vorn::user_name();
  return u != nullptr ? u : "";
}

uint16_t partition_number() {
  MsgqPartitionFn fn = g_partition_fn.load();
  return fn != nullptr ? fn() : 0;
}

// Splits a folder list at ";" and at ":" (except the ":" of a drive letter).
void split_folders(const char* list, std::vector<std::string>& out) {
  if (list == nullptr) return;
  std::string cur;
  for (const char* p = list;; ++p) {
    // A colon after a single letter belongs to a drive: "C:\x;D:\y:/opt" gives "C:\x", "D:\y" and
    // "/opt".
    bool drive = *p == ':' && cur.size() == 1 && ((cur[0] >= 'A' && cur[0] <= 'Z') || (cur[0] >= 'a' && cur[0] <= 'z'));
    if (*p == '\0' || *p == ';' || (*p == ':' && !drive)) {
      out.push_back(cur);
      cur.clear();
      if (*p == '\0') break;
    } else {
      cur += *p;
    }
  }
}

// The library file in the first folder of the search list that holds one.
bool find_library(std::string& path) {
  std::vector<std::string> folders;
  if (const char* d = env_get("VORNDIR"); d != nullptr) folders.emplace_back(d);
  std::string program = plat::plat_process_program_path();
  if (size_t slash = program.find_last_of("/\\"); slash != std::string::npos)
    folders.push_back(program.substr(0, slash));
  const char* list = env_get("VORNPATH");
  split_folders(list != nullptr ? list : env_get("PATH"), folders);
  const std::string file = plat::plat_dll_file_name(kMsgqLibraryName);
  for (std::string f : folders) {
    if (!plat::plat_path_is_absolute(f)) continue;
    while (f.size() > 1 && (f.back() == '/' || f.back() == '\\')) f.pop_back();
    // Only the root still ends in a separator here and gets no second one: "/usr/lib//" leads to
    // "/usr/lib/" plus the file name, "/" to "/" plus the file name.
    std::string candidate = f + (f == "/" ? "" : "/") + file;
    if (plat::plat_regular_file(candidate)) {
      path = candidate;
      return true;
    }
  }
  return false;
}

// The configuration file check: kMsgqConfigFound when the file exists and
// neither it nor a folder on the way to it can be written by accounts other
// than its owner and root.
int config_file_check(const char* path) {
  std::string native;
  // Only the success of the conversion matters. Its failure answers 3, neither found nor missing,
  // which keeps msgq_available undecided.
  if (!plat::plat_native_path(path, native)) return 3;
  if (!plat::plat_regular_file(path)) return kMsgqConfigMissing;
  switch (config_file_security(path)) {
    case 0: return kMsgqConfigFound;
    case 1: return kMsgqConfigInsecure;
    default: return 3;
  }
}

// The binding steps; g_mu held.
int bind_library() {
  // Both are set when an earlier call bound the library but its open slot then failed; a retry
  // reuses it instead of loading it again.
  if (g_lib != nullptr && g_ops.load() != nullptr) return 1;
  std::string path;
  if (!find_library(path)) {
    snprintf_bounded(g_reason, sizeof g_reason, "Cannot find %s", kMsgqLibraryName);
    return 0;
  }
  LoadedLibrary* lib = dll_load(path.c_str());
  if (lib == nullptr) {
    snprintf_bounded(g_reason, sizeof g_reason, "Failed to load message queue library %s: %s", path.c_str(),
                     plat::plat_dll_error_text().c_str());
    return 0;
  }
  auto init = reinterpret_cast<MsgQueueInitFn>(dll_symbol(lib, kMsgqEntryName));
  if (init == nullptr) {
    snprintf_bounded(g_reason, sizeof g_reason, "Function %s missing from library %s", kMsgqEntryName, path.c_str());
    dll_unload(lib);
    return 0;
  }
  const MsgQueueOps* ops = init(kMsgqInterfaceVersion);
  if (ops == nullptr) {
    snprintf_bounded(g_reason, sizeof g_reason, "%s library version is different, require %d", path.c_str(),
                     kMsgqInterfaceVersion);
    dll_unload(lib);
    return 0;
  }
  g_lib = lib;
  // Published last, when the binding is complete, because other threads load g_ops without the
  // mutex.
  g_ops.store(ops);
  return 1;
}

// The configuration steps; g_mu held.
int check_config() {
  char folder[260];
  size_t n = config_folder(folder, sizeof folder);
  g_config_path[0] = '\0';
  int r = kMsgqConfigMissing;
  if (n != 0) {
    const char* service = env_get("SERVICE");
    // The service name is one path component: one holding a separator or
    // naming a parent folder is not used.
    bool usable = service != nullptr && *service != '\0' && std::strpbrk(service, "/\\") == nullptr &&
                  std::strcmp(service, "..") != 0;
    r = kMsgqConfigMissing;
    if (usable) {
      int len = snprintf_bounded(g_config_path, sizeof g_config_path, "%s\\msgq.%s.conf", folder, service);
      // A path that fills the buffer, 259 characters or more, may have been cut short, so it is
      // not checked; r stays missing and msgq.conf gets its turn.
      if (static_cast<size_t>(len) < sizeof g_config_path - 1) r = config_file_check(g_config_path);
    }
    // Only a missing service file falls back. An insecure or unusable one ends the search, so
    // msgq.conf cannot stand in for it.
    if (r == kMsgqConfigMissing) {
      snprintf_bounded(g_config_path, sizeof g_config_path, "%s\\msgq.conf", folder);
      r = config_file_check(g_config_path);
    }
  }
  g_config_result = r;
  if (r == kMsgqConfigMissing)
    snprintf_bounded(g_reason, sizeof g_reason, "%s does not exist", g_config_path);
  else if (r == kMsgqConfigInsecure)
    snprintf_bounded(g_reason, sizeof g_reason, "Insecure access permissions on %s", g_config_path);
  else
    g_reason[0] = '\0';
  return r;
}

const MsgQueueOps* available_ops() { return msgq_available() != 0 ? g_ops.load() : nullptr; }

// The member pointer lets one body serve slots 3, 8 and 9; a slot the library left null answers 0,
// like an absent queue.
intptr_t pass(MsgqPassFn MsgQueueOps::*slot, intptr_t a, intptr_t b, intptr_t c, intptr_t d) {
  const MsgQueueOps* ops = available_ops();
  if (ops == nullptr || ops->*slot == nullptr) return 0;
  return (ops->*slot)(a, b, c, d);
}

}  // namespace

int msgq_available() {
  // The acquire pairs with the release stores below, so a thread that sees the decision also sees
  // the g_ops stored before it.
  if (g_decided.load(std::memory_order_acquire)) return g_ops.load() != nullptr ? 1 : 0;
  std::lock_guard<std::mutex> g(g_mu);
  if (g_decided.load()) return g_ops.load() != nullptr ? 1 : 0;
  int r = check_config();
  if (r == kMsgqConfigMissing) {
    g_decided.store(true, std::memory_order_release);
    return 0;
  }
  // Insecure or unusable is not recorded as decided: the next call checks the files again, so
  // corrected permissions take effect without a restart.
  if (r != kMsgqConfigFound) return 0;
  if (bind_library() == 0) {
    g_decided.store(true, std::memory_order_release);
    return 0;
  }
  const MsgQueueOps* ops = g_ops.load();
  // If open refuses, the library stays bound but undecided, so the next call repeats the
  // configuration check and open, not the loading. open runs with g_mu held and must not call back
  // into functions here that lock it.
  if (ops->open == nullptr || ops->open(0, event_log_session_uuid(), g_reason, kMsgqReasonSize) == 0) return 0;
  g_decided.store(true, std::memory_order_release);
  return 1;
}

void msgq_log(const char* name, const MsgQueueAttr* attrs) {
  // Taken before available_ops, since a first call may check files and load a library, which can
  // change errno.
  int saved = get_errno();
  if (const MsgQueueOps* ops = available_ops(); ops != nullptr && ops->log != nullptr)
    ops->log(queue_user_name(), event_log_session_uuid(), partition_number(), name, attrs);
  set_errno(saved);
}

intptr_t msgq_send_named(intptr_t number, const char* name, intptr_t arg) {
  if (name == nullptr) return 0;
  const MsgQueueOps* ops = available_ops();
  if (ops == nullptr || ops->send_named == nullptr) return 0;
  // Case-blind on the first four characters: "VornStart" is refused, while "vortex" and the
  // shorter "vor" go through.
  if (std::strlen(name) >= 4 && text_ncasecmp(name, "vorn", 4) == 0) return 0;
  return ops->send_named(queue_user_name(), event_log_session_uuid(), partition_number(), number, name, arg);
}

int msgq_get_text(intptr_t number, char* buf, int size) {
  if (buf != nullptr && size > 0) buf[0] = '\0';
  const MsgQueueOps* ops = available_ops();
  if (ops == nullptr) {
    if (buf != nullptr && size > 0) {
      // msgq_available has released g_mu by now, so it can be taken again; it keeps the reason
      // from changing during the copy.
      std::lock_guard<std::mutex> g(g_mu);
      strlcpy_len(buf, static_cast<size_t>(size), g_reason);
    }
    return 0;
  }
  return ops->get_text != nullptr ? ops->get_text(number, buf, size) : 0;
}

int msgq_open_text(intptr_t number, int size, const char* format, ...) {
  const MsgQueueOps* ops = available_ops();
  if (ops == nullptr || ops->open == nullptr || size <= 0) return 0;
  // size counts the terminator, so 10 leaves room for nine characters. The buffer dies on return,
  // so the slot must copy any text it wants to keep.
  std::vector<char> text(static_cast<size_t>(size));
  va_list ap;
  va_start(ap, format);
  vsnprintf_bounded(text.data(), size, format, ap);
  va_end(ap);
  return ops->open(number, text.data(), nullptr, 0);
}

int msgq_op0(intptr_t number, const void* arg, char* buf, int size) {
  const MsgQueueOps* ops = available_ops();
  return ops != nullptr && ops->open != nullptr ? ops->open(number, arg, buf, size) : 0;
}

intptr_t msgq_op3(intptr_t a, intptr_t b, intptr_t c, intptr_t d) { return pass(&MsgQueueOps::slot3, a, b, c, d); }
intptr_t msgq_op8(intptr_t a, intptr_t b, intptr_t c, intptr_t d) { return pass(&MsgQueueOps::slot8, a, b, c, d); }
intptr_t msgq_op9(intptr_t a, intptr_t b, intptr_t c, intptr_t d) { return pass(&MsgQueueOps::slot9, a, b, c, d); }

// Leaves g_decided alone: if the decision was already made, a successful bind makes msgq_available
// answer 1 at once, without the open call.
int msgq_load_library() {
  std::lock_guard<std::mutex> g(g_mu);
  return bind_library();
}

int msgq_check_config() {
  std::lock_guard<std::mutex> g(g_mu);
  return check_config();
}

void msgq_unload() {
  std::lock_guard<std::mutex> g(g_mu);
  // Cleared before the library goes, so that later loads of g_ops do not find its table. If
  // already decided, the queue stays unavailable until a new bind or msgq_reset.
  g_ops.store(nullptr);
  dll_unload(g_lib);
  g_lib = nullptr;
}

void msgq_reset() {
  std::lock_guard<std::mutex> g(g_mu);
  g_ops.store(nullptr);
  dll_unload(g_lib);
  g_lib = nullptr;
  // Makes the next msgq_available start over; the user name and partition hooks are kept.
  g_decided.store(false);
  g_config_result = -1;
  g_reason[0] = '\0';
  g_config_path[0] = '\0';
}

// Points into the static buffer, so the text changes with the next check or reset.
const char* msgq_config_path() { return g_config_path; }

void msgq_set_user_name_fn(MsgqUserNameFn fn) { g_user_fn.store(fn); }
void msgq_set_partition_fn(MsgqPartitionFn fn) { g_partition_fn.store(fn); }

int process_cpu_times(uint64_t* user_us, uint64_t* kernel_us) {
  return plat::plat_process_cpu_times(user_us, kernel_us) ? 1 : 0;
}

// Whole microseconds, rounded down: 19 units give 1.
uint64_t filetime_to_us(uint64_t units) { return units / 10; }

// buf needs room for count + 1 bytes. The ranges overlap, hence memmove; byte 0 keeps its value,
// so "abc" with count 3 becomes "aabc".
void text_shift_right(char* buf, int count) {
  if (buf != nullptr && count > 0) std::memmove(buf + 1, buf, static_cast<size_t>(count));
}

}  // namespace vorn
