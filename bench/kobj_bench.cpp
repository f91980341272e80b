// Named kernel objects against the raw Linux facilities they stand on.
//
// - Event ping-pong between two processes (one round trip: set the peer's
//   event, wait for ours) against an eventfd ping-pong between the same kind
//   of two processes.
// - Named mutex wait + release on one thread against a robust, process-shared
//   pthread mutex in shared memory.
// The references use system calls directly: they are what our objects cost
// above the bare facility.
#include <pthread.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_process.h"

namespace {

using namespace vorn;
using namespace vorn::plat;

// Starts this program again as a peer with role (the run's platform root
// holds a link to it and is inherited).
PlatObjectHandle start_peer(const char* role) {
  std::string exe = plat_process_program_path();
  return plat_process_spawn(exe, {exe, role}, nullptr, nullptr);
}

// The peer of the event ping-pong: answers every "ping" with "pong" until
// "stop" is set.
int pong_events() {
  // The events are made by the parent once this peer runs: create-or-open.
  PlatObjectHandle ping = plat_event_create("bench_ping", false, false, false);
  PlatObjectHandle pong = plat_event_create("bench_pong", false, false, false);
  PlatObjectHandle stop = plat_event_create("bench_stop", true, false, false);
  if (ping == nullptr || pong == nullptr || stop == nullptr) return 2;
  for (;;) {
    if (plat_wait(ping, INFINITE) != WAIT_OBJECT_0) return 3;
    if (plat_wait(stop, 0) == WAIT_OBJECT_0) break;
    plat_event_set(pong);
  }
  for (PlatObjectHandle h : {ping, pong, stop}) plat_close_handle(h);
  return 0;
}

// The peer of the eventfd ping-pong: reads a count from its standard input
// and writes one to its standard output until it reads the stop value.
int pong_eventfd() {
  for (;;) {
    uint64_t v = 0;
    if (::read(0, &v, sizeof v) != sizeof v) return 3;
    if (v >= 2) return 0;
    v = 1;
    if (::write(1, &v, sizeof v) != sizeof v) return 4;
  }
}

void BM_EventPingPong(benchmark::State& state) {
  PlatObjectHandle peer = start_peer("--pong-events");
  PlatObjectHandle ping = plat_event_create("bench_ping", false, false, false);
  PlatObjectHandle pong = plat_event_create("bench_pong", false, false, false);
  PlatObjectHandle stop = plat_event_create("bench_stop", true, false, false);
  if (peer == nullptr) {
    state.SkipWithError("cannot start the peer");
    return;
  }
  for (auto _ : state) {
    plat_event_set(ping);
    plat_wait(pong, INFINITE);
  }
  plat_event_set(stop);
  plat_event_set(ping);
  plat_wait(peer, INFINITE);
  for (PlatObjectHandle h : {ping, pong, stop, peer}) plat_close_handle(h);
}

void BM_EventfdPingPong(benchmark::State& state) {
  int ping = ::eventfd(0, EFD_CLOEXEC);
  int pong = ::eventfd(0, EFD_CLOEXEC);
  PlatSpawnOptions opt;
  opt.std_fds[0] = ping;
  opt.std_fds[1] = pong;
  std::string exe = plat_process_program_path();
  PlatObjectHandle peer = plat_process_spawn(exe, {exe, "--pong-eventfd"}, &opt, nullptr);
  if (peer == nullptr) {
    state.SkipWithError("cannot start the peer");
    return;
  }
  for (auto _ : state) {
    uint64_t v = 1;
    benchmark::DoNotOptimize(::write(ping, &v, sizeof v));
    benchmark::DoNotOptimize(::read(pong, &v, sizeof v));
  }
  uint64_t v = 2;
  benchmark::DoNotOptimize(::write(ping, &v, sizeof v));
  plat_wait(peer, INFINITE);
  plat_close_handle(peer);
  ::close(ping);
  ::close(pong);
}

void BM_NamedMutexWaitRelease(benchmark::State& state) {
  PlatObjectHandle m = plat_mutex_create("Global\\bench_mutex", false, true);
  for (auto _ : state) {
    plat_wait(m, INFINITE);
    plat_mutex_release(m);
  }
  plat_close_handle(m);
}

void BM_RobustMutexLockUnlock(benchmark::State& state) {
  void* mem = ::mmap(nullptr, sizeof(pthread_mutex_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  auto* m = static_cast<pthread_mutex_t*>(mem);
  pthread_mutexattr_t a;
  ::pthread_mutexattr_init(&a);
  ::pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  ::pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  ::pthread_mutex_init(m, &a);
  ::pthread_mutexattr_destroy(&a);
  for (auto _ : state) {
    if (::pthread_mutex_lock(m) == EOWNERDEAD) ::pthread_mutex_consistent(m);
    ::pthread_mutex_unlock(m);
  }
  ::pthread_mutex_destroy(m);
  ::munmap(mem, sizeof(pthread_mutex_t));
}

// Under VORN_BENCH_SMOKE the runs are cut to a few iterations.
bool smoke() {
  const char* s = std::getenv("VORN_BENCH_SMOKE");
  return s != nullptr && std::strcmp(s, "1") == 0;
}

void register_all() {
  auto* a = benchmark::RegisterBenchmark("BM_EventPingPong", BM_EventPingPong);
  auto* b = benchmark::RegisterBenchmark("BM_EventfdPingPong", BM_EventfdPingPong);
  auto* c = benchmark::RegisterBenchmark("BM_NamedMutexWaitRelease", BM_NamedMutexWaitRelease);
  auto* d = benchmark::RegisterBenchmark("BM_RobustMutexLockUnlock", BM_RobustMutexLockUnlock);
  if (smoke()) {
    a->Iterations(200);
    b->Iterations(200);
    c->Iterations(2000);
    d->Iterations(2000);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--pong-events") == 0) return pong_events();
  if (argc > 1 && std::strcmp(argv[1], "--pong-eventfd") == 0) return pong_eventfd();
  register_all();
  return vorn::bench::run_with_ratios(argc, argv,
                                      {{"BM_EventPingPong", "BM_EventfdPingPong"},
                                       {"BM_NamedMutexWaitRelease", "BM_RobustMutexLockUnlock"}});
}
