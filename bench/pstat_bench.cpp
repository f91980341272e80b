// The process-status segment:
// - pstat_lock / pstat_unlock (a named kernel mutex plus the change event set
//   at every outermost unlock) against a bare robust process-shared pthread
//   mutex; both exclude other processes and survive a dead holder.
// - Claiming the last free entry of a full table (each owner's process is
//   asked about once per scan; here one process owns them all) against
//   claiming the first, in a process that is attached already.
// - A cold first claim: a fresh process (this program started again as a
//   peer) claims its entry once, timed from before it maps the segment to the
//   entry held (pstat_claim_partition: the ids read, the segment created or
//   opened and mapped, a new one initialised, the mutex taken, the scan from
//   the top, the mutex released). Once on the segment this program holds
//   (opened), once on a segment the peer makes itself (created and
//   initialised). The reference peer does the same with the bare facilities:
//   open (or create and size) a file of the same size, map all of it, take
//   an exclusive flock, read the top entry's mark and write the entry, unlock.
//   Neither side keeps anything between peers but the segment itself. The
//   time is the peer's wall clock; the counter cpu_us its processor time
//   (kernel time included), which a busy machine disturbs less.
//
// N is 32767 entries; VORN_BENCH_SMOKE=1 makes it 64 (and the peers few).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/bench_ratio.h"
#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/bytes.h"
#include "runtime/pstat/pstat.h"

namespace {

using namespace vorn;

uint32_t partitions() { return bench::smoke_run() ? 64 : 32767; }

// The system id under which a cold peer makes a segment of its own.
constexpr const char* kOwnSegmentSystemId = "4242";

void detach() {
  pstat_detach();
  pstat_close_objects();
}

// Attaches once, in the run's platform root, a segment of N entries.
bool attach_once() {
  static bool ok = [] {
    std::atexit(detach);
    PstatOptions opts{};
    put_le(opts.bytes + kPstatHdrEntryCount, partitions(), 4);
    return pstat_attach(&opts) == 0 && pstat_layout().partitions == partitions();
  }();
  return ok;
}

void BM_PstatLockUnlock(benchmark::State& state) {
  if (!attach_once()) {
    state.SkipWithError("no segment");
    return;
  }
  const uint32_t self = plat::plat_process_current_id();
  for (auto _ : state) {
    pstat_lock(self);
    pstat_unlock();
  }
}

void BM_RawRobustMutex(benchmark::State& state) {
  void* mem = ::mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (mem == MAP_FAILED) {
    state.SkipWithError("mmap");
    return;
  }
  auto* m = static_cast<pthread_mutex_t*>(mem);
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
  for (auto _ : state) {
    if (pthread_mutex_lock(m) == EOWNERDEAD) pthread_mutex_consistent(m);
    pthread_mutex_unlock(m);
  }
  pthread_mutex_destroy(m);
  ::munmap(mem, sizeof(pthread_mutex_t));
}

// Marks entries from..to as owned by this (running) process.
void own_entries(uint32_t from, uint32_t to) {
  const uint32_t self = plat::plat_process_current_id();
  for (uint32_t n = from; n <= to; ++n) {
    uint8_t* e = pstat_entry(static_cast<int>(n));
    e[kPeMark] = kPeMarkOwned;
    put_le(e + kPePid, self, 4);
  }
}

void clear_entries() {
  std::memset(pstat_entry(1), 0, uint64_t{pstat_layout().partitions} * pstat_layout().entry_size);
}

void claim_loop(benchmark::State& state, int expected) {
  const uint32_t self = plat::plat_process_current_id();
  pstat_lock(self);
  for (auto _ : state) {
    int n = pstat_claim_partition_for(self);
    if (n != expected) {
      state.SkipWithError("unexpected entry");
      break;
    }
    pstat_entry(n)[kPeMark] = 0;
  }
  pstat_unlock();
}

void BM_ClaimFirstFree(benchmark::State& state) {
  if (!attach_once()) {
    state.SkipWithError("no segment");
    return;
  }
  clear_entries();
  claim_loop(state, static_cast<int>(partitions()));
}

void BM_ClaimLastFree(benchmark::State& state) {
  if (!attach_once()) {
    state.SkipWithError("no segment");
    return;
  }
  clear_entries();
  own_entries(2, partitions());
  claim_loop(state, 1);
  clear_entries();
}

// ---- Cold claims: peers ---------------------------------------------------------

using Clock = std::chrono::steady_clock;

// The processor time the calling thread has used, in nanoseconds (kernel
// time included: page faults count): what the claim costs apart from waiting
// on a busy machine.
uint64_t thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// A peer's start: the wall clock and the thread's processor time.
struct Start {
  Clock::time_point wall = Clock::now();
  uint64_t cpu = thread_cpu_ns();
};

// Writes the wall and processor nanoseconds since start to the standard
// output (the parent's pipe); the peer's exit code.
int report_since(const Start& start) {
  const uint64_t cpu = thread_cpu_ns() - start.cpu;
  const uint64_t times[2] = {
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start.wall).count()),
      cpu};
  return ::write(1, times, sizeof times) == static_cast<ssize_t>(sizeof times) ? 0 : 3;
}

// Our peer: one claim, then the entry released outside the timing.
int cold_claim_peer(bool own_segment) {
  if (own_segment) env_put("SYSTEMID", 8, kOwnSegmentSystemId, std::strlen(kOwnSegmentSystemId));
  const Start start;
  const int n = pstat_claim_partition();
  const int rc = n >= 1 ? report_since(start) : 2;
  pstat_release_partition();
  return rc;
}

// The raw file standing in for the segment, by the run's root (inherited).
std::string raw_segment_path(bool own_segment) {
  const char* root = std::getenv("VORN_PLATFORM_ROOT");
  return std::string(root != nullptr ? root : "/tmp") + (own_segment ? "/raw_own.seg" : "/raw_shared.seg");
}

// The reference peer: the same bytes through open, mmap and flock.
int cold_raw_peer(bool own_segment) {
  const uint64_t size = pstat_total_size(partitions(), kPstatDefaultGlobals, kPstatMinEntrySize);
  const uint64_t top = pstat_entries_pos(kPstatDefaultGlobals) + uint64_t{partitions() - 1} * kPstatMinEntrySize;
  const std::string path = raw_segment_path(own_segment);
  const Start start;
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (own_segment ? O_CREAT | O_EXCL : 0), 0600);
  if (fd < 0) return 2;
  if (own_segment && ::ftruncate(fd, static_cast<off_t>(size)) != 0) return 2;
  void* mem = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (mem == MAP_FAILED || ::flock(fd, LOCK_EX) != 0) return 2;
  auto* entry = static_cast<uint8_t*>(mem) + top;
  if (entry[kPeMark] == kPeMarkOwned) return 2;
  entry[kPeMark] = kPeMarkOwned;
  put_le(entry + kPePid, static_cast<uint32_t>(::getpid()), 4);
  ::flock(fd, LOCK_UN);
  const int rc = report_since(start);
  std::memset(entry, 0, kPstatMinEntrySize);
  ::munmap(mem, size);
  ::close(fd);
  if (own_segment) ::unlink(path.c_str());
  return rc;
}

// ---- Cold claims: the parent --------------------------------------------------------

// Starts this program again with role and arg, takes the times it reports
// (wall and processor seconds), and waits for it. False when the peer failed.
bool run_peer(const char* role, bool own_segment, double* seconds, double* cpu_seconds) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  plat::PlatSpawnOptions opt;
  opt.std_fds[1] = fds[1];
  const std::string exe = plat::plat_process_program_path();
  plat::PlatObjectHandle peer =
      plat::plat_process_spawn(exe, {exe, role, own_segment ? "own" : "shared"}, &opt, nullptr);
  ::close(fds[1]);
  uint64_t ns[2] = {0, 0};
  const bool got = peer != nullptr && ::read(fds[0], ns, sizeof ns) == static_cast<ssize_t>(sizeof ns);
  ::close(fds[0]);
  uint32_t code = 1;
  if (peer != nullptr) {
    plat::plat_wait(peer, INFINITE);
    plat::plat_process_exit_code(peer, &code);
    plat::plat_close_handle(peer);
  }
  *seconds = static_cast<double>(ns[0]) / 1e9;
  *cpu_seconds = static_cast<double>(ns[1]) / 1e9;
  return got && code == 0;
}

// Peers started per benchmark run: a process start costs tens of milliseconds.
int64_t peer_runs() { return bench::smoke_run() ? 2 : 40; }

// Runs the peers of one benchmark: the wall time of each is the iteration's
// time; the counter cpu_us is the mean processor time of one claim.
void run_peers(benchmark::State& state, const char* role, bool own) {
  double cpu_total = 0;
  for (auto _ : state) {
    double seconds = 0, cpu_seconds = 0;
    if (!run_peer(role, own, &seconds, &cpu_seconds)) return state.SkipWithError("the peer failed");
    state.SetIterationTime(seconds);
    cpu_total += cpu_seconds;
  }
  state.counters["cpu_us"] = cpu_total * 1e6 / static_cast<double>(state.iterations());
}

// state.range(0): 1 when the peer makes its own segment, 0 when it opens this
// program's.
void BM_ColdClaim(benchmark::State& state) {
  const bool own = state.range(0) == 1;
  if (!own) {
    if (!attach_once()) return state.SkipWithError("no segment");
    clear_entries();
  }
  const std::string count = std::to_string(partitions());
  env_put("VORN_PSTAT_SIZE", std::strlen("VORN_PSTAT_SIZE"), count.c_str(), count.size());
  run_peers(state, "--cold-claim", own);
}

void BM_ColdClaimRaw(benchmark::State& state) {
  const bool own = state.range(0) == 1;
  const std::string path = raw_segment_path(own);
  ::unlink(path.c_str());
  if (!own) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    const uint64_t size = pstat_total_size(partitions(), kPstatDefaultGlobals, kPstatMinEntrySize);
    const bool made = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    if (fd >= 0) ::close(fd);
    if (!made) return state.SkipWithError("no file");
  }
  run_peers(state, "--cold-raw", own);
  ::unlink(path.c_str());
}

BENCHMARK(BM_PstatLockUnlock);
BENCHMARK(BM_RawRobustMutex);
BENCHMARK(BM_ClaimFirstFree);
BENCHMARK(BM_ClaimLastFree);
BENCHMARK(BM_ColdClaim)->ArgName("own_segment")->Arg(0)->Arg(1)->Iterations(peer_runs())->UseManualTime()->Unit(
    benchmark::kMicrosecond);
BENCHMARK(BM_ColdClaimRaw)->ArgName("own_segment")->Arg(0)->Arg(1)->Iterations(peer_runs())->UseManualTime()->Unit(
    benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--cold-claim") == 0) return cold_claim_peer(std::strcmp(argv[2], "own") == 0);
  if (argc == 3 && std::strcmp(argv[1], "--cold-raw") == 0) return cold_raw_peer(std::strcmp(argv[2], "own") == 0);
  return vorn::bench::run_with_ratios(
      argc, argv,
      {{"BM_PstatLockUnlock", "BM_RawRobustMutex",
        "lock and unlock, excluding other processes, a dead holder's lock taken over: ours (named mutex, holder word, "
        "change event) vs a robust process-shared pthread mutex"},
       {"BM_ClaimLastFree", "BM_ClaimFirstFree",
        "claim in an attached process under the lock: the last free entry of a full table vs the first"},
       {"BM_ColdClaim", "BM_ColdClaimRaw",
        "first claim in a fresh process, from before the first map to the entry held, nothing kept between "
        "processes but the segment: ours (pstat_claim_partition) vs open+mmap+flock of a file of the same size and "
        "one entry written"}});
}
