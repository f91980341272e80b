// Mappings over mmap, with SIGBUS from a shortened file turned into a mark on
// the view.
//
// Windows keeps a mapped file from shrinking below its views; Linux lets
// another process truncate it, and touching a page past the new end raises
// SIGBUS. The handler below repairs such a fault inside a registered view by
// mapping a private zero page over it (mmap is a plain system call, safe in a
// handler) and marking the view, so that the caller's read ends and can be
// reported as a read error instead of killing the process.
//
// The view table is a fixed array of atomics: the handler never takes a lock.

#include "platform/fs/plat_map.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"

namespace vorn::plat {

struct PlatMapObject {
  PlatHandle file;  // the object's own duplicate of the file's handle
  uint64_t size;
  bool writable;
};

namespace {

constexpr size_t kViewSlots = 1024;

struct ViewSlot {
  std::atomic<uintptr_t> begin{0};
  std::atomic<uintptr_t> end{0};
  std::atomic<uintptr_t> user{0};  // the address handed out (may lie inside the first page)
  std::atomic<bool> damaged{false};
};

ViewSlot g_views[kViewSlots];
std::atomic<uint64_t> g_repairs{0};
struct sigaction g_previous;
std::once_flag g_install_once;

size_t page_size() {
  static const size_t p = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  return p;
}

void sigbus_handler(int sig, siginfo_t* info, void* context) {
  if (plat_map_repair_fault(info->si_addr)) return;
  if (g_previous.sa_flags & SA_SIGINFO) {
    if (g_previous.sa_sigaction != nullptr) g_previous.sa_sigaction(sig, info, context);
    return;
  }
  if (g_previous.sa_handler != SIG_DFL && g_previous.sa_handler != SIG_IGN) {
    g_previous.sa_handler(sig);
    return;
  }
  // Not ours: restore the default action; the access faults again and ends
  // the process as it would have without us.
  ::signal(SIGBUS, SIG_DFL);
}

void install_handler() {
  struct sigaction sa {};
  sa.sa_sigaction = sigbus_handler;
  sa.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGBUS, &sa, &g_previous);
}

void register_view(uintptr_t begin, uintptr_t end, uintptr_t user) {
  std::call_once(g_install_once, install_handler);
  for (auto& s : g_views) {
    uintptr_t expected = 0;
    if (s.begin.compare_exchange_strong(expected, begin)) {
      s.damaged.store(false);
      s.user.store(user);
      s.end.store(end);
      return;
    }
  }
  // The table is full: the view works, but a shortened file ends the process.
}

ViewSlot* find_view_by_user(uintptr_t user) {
  for (auto& s : g_views)
    if (s.begin.load() != 0 && s.user.load() == user) return &s;
  return nullptr;
}

}  // namespace

bool plat_map_repair_fault(void* addr) {
  auto a = reinterpret_cast<uintptr_t>(addr);
  for (auto& s : g_views) {
    uintptr_t b = s.begin.load();
    if (b == 0 || a < b || a >= s.end.load()) continue;
    uintptr_t page = a & ~(static_cast<uintptr_t>(page_size()) - 1);
    void* r = plat_calls().mmap(reinterpret_cast<void*>(page), page_size(), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
    if (r == MAP_FAILED) return false;
    s.damaged.store(true);
    g_repairs.fetch_add(1);
    return true;
  }
  return false;
}

uint64_t plat_map_repairs() { return g_repairs.load(); }

PlatMapObject* plat_map_create(const PlatHandle& h, uint64_t max_size, bool writable) {
  if (!h.valid() || h.fd < 0) {
    plat_fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  struct stat st;
  if (plat_calls().fstat(h.fd, &st) != 0) {
    plat_set_last_error_from_errno();
    return nullptr;
  }
  uint64_t file_size = static_cast<uint64_t>(st.st_size);
  uint64_t size = max_size == 0 ? file_size : max_size;
  if (size == 0) {
    plat_fail(ERROR_FILE_INVALID);
    return nullptr;
  }
  if (size > file_size) {
    if (!writable) {
      plat_fail(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    if (!plat_file_set_size(h, size)) return nullptr;
  }
  PlatHandle dup;
  if (!plat_handle_dup(h, dup)) return nullptr;
  return new PlatMapObject{dup, size, writable};
}

void plat_map_close(PlatMapObject* m) {
  if (m == nullptr) return;
  // Closed as a handle, so a delete-on-close file goes with the last of its
  // handles and mapping objects.
  plat_handle_close(m->file);
  delete m;
}

uint64_t plat_map_size(const PlatMapObject* m) { return m == nullptr ? 0 : m->size; }

void* plat_map_view(PlatMapObject* m, uint64_t offset, size_t length, bool writable) {
  if (m == nullptr) {
    plat_fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (writable && !m->writable) {
    plat_fail(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  if (offset > m->size) {
    plat_fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (length == 0) length = static_cast<size_t>(m->size - offset);
  if (length == 0 || length > m->size - offset) {
    plat_fail(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uint64_t aligned = offset & ~static_cast<uint64_t>(page_size() - 1);
  size_t lead = static_cast<size_t>(offset - aligned);
  int prot = PROT_READ | (writable ? PROT_WRITE : 0);
  void* base = plat_calls().mmap(nullptr, length + lead, prot, MAP_SHARED, m->file.fd, static_cast<off_t>(aligned));
  if (base == MAP_FAILED) {
    plat_set_last_error_from_errno();
    return nullptr;
  }
  auto b = reinterpret_cast<uintptr_t>(base);
  register_view(b, b + length + lead, b + lead);
  return static_cast<char*>(base) + lead;
}

bool plat_map_random(void* view, size_t length) {
  if (view == nullptr || length == 0) return plat_fail(ERROR_INVALID_PARAMETER);
  auto v = reinterpret_cast<uintptr_t>(view);
  uintptr_t base = v & ~(static_cast<uintptr_t>(page_size()) - 1);
  if (::madvise(reinterpret_cast<void*>(base), length + (v - base), MADV_RANDOM) != 0) return plat_fail_errno();
  return true;
}

bool plat_map_unmap(void* view, size_t length) {
  if (view == nullptr) return plat_fail(ERROR_INVALID_PARAMETER);
  auto v = reinterpret_cast<uintptr_t>(view);
  uintptr_t base = v & ~(static_cast<uintptr_t>(page_size()) - 1);
  if (ViewSlot* s = find_view_by_user(v)) {
    s->end.store(0);
    s->user.store(0);
    s->begin.store(0);
  }
  if (plat_calls().munmap(reinterpret_cast<void*>(base), length + (v - base)) != 0) return plat_fail_errno();
  return true;
}

bool plat_map_guarded(const void* view) {
  return view != nullptr && find_view_by_user(reinterpret_cast<uintptr_t>(view)) != nullptr;
}

bool plat_map_damaged(const void* view) {
  ViewSlot* s = find_view_by_user(reinterpret_cast<uintptr_t>(view));
  return s != nullptr && s->damaged.load();
}

}  // namespace vorn::plat
