#include "testsupport/fault.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/plat_calls.h"

namespace vorn::test {
namespace {

struct State {
  FaultCall call{};
  int first = 0;
  int last = 0;
  int error = 0;
  int min_fd = 3;
  std::string suffix;  // counted paths end with it; empty: every call counts
  std::atomic<int> count{0};
  std::atomic<int> failed{0};
  bool active = false;
  bool no_reservation = false;  // fallocate answers EOPNOTSUPP
};

State g_state;
plat::PlatCalls g_table;
const plat::PlatCalls* g_previous = nullptr;

// True when this call (of the injected kind, on descriptor fd or on path) is
// to fail; errno is then set.
bool hit(int fd, const char* path = nullptr) {
  if (fd >= 0 && fd < g_state.min_fd) return false;
  if (!g_state.suffix.empty()) {
    const std::string& s = g_state.suffix;
    const std::string p = path != nullptr ? path : "";
    if (p.size() < s.size() || p.compare(p.size() - s.size(), s.size(), s) != 0) return false;
  }
  int n = g_state.count.fetch_add(1) + 1;
  if (n < g_state.first || n > g_state.last) return false;
  g_state.failed.fetch_add(1);
  errno = g_state.error;
  return true;
}

const plat::PlatCalls& real() { return plat::plat_calls_real(); }

}  // namespace

FaultInjection::FaultInjection(FaultCall call, int first, int error, int times, int min_fd) {
  if (g_state.active) std::abort();  // one injection at a time
  g_state.call = call;
  g_state.first = first;
  g_state.last = first + times - 1;
  g_state.error = error;
  g_state.min_fd = min_fd;
  g_state.suffix.clear();
  g_state.count = 0;
  g_state.failed = 0;
  g_state.no_reservation = false;
  g_state.active = true;
  g_table = real();
  g_table.fallocate = [](int fd, int mode, off_t at, off_t n) {
    if (g_state.no_reservation && fd >= g_state.min_fd) {
      errno = EOPNOTSUPP;
      return -1;
    }
    return real().fallocate(fd, mode, at, n);
  };
  switch (call) {
    case FaultCall::kOpen:
      g_table.open = [](const char* path, int flags, mode_t mode) {
        return hit(-1, path) ? -1 : real().open(path, flags, mode);
      };
      break;
    case FaultCall::kWrite:
      g_table.write = [](int fd, const void* buf, size_t n) -> ssize_t { return hit(fd) ? -1 : real().write(fd, buf, n); };
      break;
    case FaultCall::kPwrite:
      g_table.pwrite = [](int fd, const void* buf, size_t n, off_t at) -> ssize_t {
        return hit(fd) ? -1 : real().pwrite(fd, buf, n, at);
      };
      break;
    case FaultCall::kFsync:
      g_table.fsync = [](int fd) { return hit(fd) ? -1 : real().fsync(fd); };
      g_table.fdatasync = [](int fd) { return hit(fd) ? -1 : real().fdatasync(fd); };
      break;
    case FaultCall::kFtruncate:
      g_table.ftruncate = [](int fd, off_t n) { return hit(fd) ? -1 : real().ftruncate(fd, n); };
      break;
    case FaultCall::kFallocate:
      g_table.fallocate = [](int fd, int mode, off_t at, off_t n) {
        return hit(fd) ? -1 : real().fallocate(fd, mode, at, n);
      };
      break;
    case FaultCall::kRename:
      g_table.rename = [](const char* a, const char* b) { return hit(-1, a) ? -1 : real().rename(a, b); };
      g_table.renameat2 = [](int da, const char* a, int db, const char* b, unsigned f) {
        return hit(-1, a) ? -1 : real().renameat2(da, a, db, b, f);
      };
      break;
    case FaultCall::kUnlink:
      g_table.unlink = [](const char* p) { return hit(-1, p) ? -1 : real().unlink(p); };
      break;
    case FaultCall::kAccess:
      g_table.faccessat = [](int dir, const char* p, int mode, int flags) {
        return hit(-1, p) ? -1 : real().faccessat(dir, p, mode, flags);
      };
      break;
  }
  g_previous = plat::plat_calls_replace(&g_table);
}

FaultInjection::~FaultInjection() {
  plat::plat_calls_replace(g_previous);
  g_state.active = false;
}

void FaultInjection::only_paths_ending(const std::string& suffix) { g_state.suffix = suffix; }

void FaultInjection::without_reservation() { g_state.no_reservation = true; }

int FaultInjection::calls() const { return g_state.count.load(); }
int FaultInjection::failed() const { return g_state.failed.load(); }

}  // namespace vorn::test
