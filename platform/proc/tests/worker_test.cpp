// Worker processes forked by a helper of this program (plat_worker.h), and
// a process that adopts and reaps the descendants its children leave
// (plat_process.h).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_procid.h"
#include "platform/fs/plat_file.h"
#include "platform/fs/plat_socket.h"
#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_process.h"
#include "platform/proc/plat_worker.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

using namespace std::chrono_literals;

// What the test helper's workers do, as its environment says (each variable
// names a file or folder; unset: nothing):
//   READY    each worker's ready function leaves a file named by its id
//   GATE     ready first takes a shared lock on the file (waits while the test
//            holds it)
//   FAIL     while the file exists, ready ends the worker at once (exit code
//            7), after appending "<id> <monotonic ms>" to the file ATTEMPTS
//   RETIRED  a worker that ends without a request leaves a file named by its
//            id there
//   FAILING  the helper appends "<in a row> <killed> <code> <next fork ms>" for
//            each report of failed starts
//   START_LIMIT  the start limit, milliseconds
constexpr char kReadyFolder[] = "VORN_WORKER_TEST_READY";
constexpr char kGateFile[] = "VORN_WORKER_TEST_GATE";
constexpr char kFailFile[] = "VORN_WORKER_TEST_FAIL";
constexpr char kAttemptsFile[] = "VORN_WORKER_TEST_ATTEMPTS";
constexpr char kRetiredFolder[] = "VORN_WORKER_TEST_RETIRED";
constexpr char kFailingFile[] = "VORN_WORKER_TEST_FAILING";
constexpr char kStartLimit[] = "VORN_WORKER_TEST_START_LIMIT";

void append_line(const char* path, const std::string& line) {
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)plat_write_full(fd, text.data(), text.size());
  ::close(fd);
}

uint64_t monotonic_ms() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000 + static_cast<uint64_t>(ts.tv_nsec) / 1000000;
}

// The process that ran the pool's ready function last.
pid_t g_ready_in = 0;
void ready(void* /*context*/) {
  if (const char* gate = std::getenv(kGateFile)) {
    const int fd = ::open(gate, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) (void)plat_flock_within(fd, LOCK_SH, 60000);  // held until the worker ends
  }
  if (const char* fail = std::getenv(kFailFile); fail != nullptr && ::access(fail, F_OK) == 0) {
    append_line(std::getenv(kAttemptsFile), std::to_string(::getpid()) + " " + std::to_string(monotonic_ms()));
    std::_Exit(7);
  }
  g_ready_in = ::getpid();
  if (const char* dir = std::getenv(kReadyFolder))
    (void)test::write_file(std::string(dir) + "/" + std::to_string(::getpid()), "");
}

void retire(void* /*context*/) {
  if (const char* dir = std::getenv(kRetiredFolder))
    (void)test::write_file(std::string(dir) + "/" + std::to_string(::getpid()), "");
}

void failing(void* /*context*/, const PlatWorkerFailures& f) {
  if (const char* file = std::getenv(kFailingFile))
    append_line(file, std::to_string(f.in_a_row) + " " + (f.killed ? "1" : "0") + " " + std::to_string(f.code) + " " +
                          std::to_string(f.next_fork_ms));
}

// A worker: "report" writes "<its id> <its parent's id> <the exit code of a
// child it started and waited for> <its descriptors> <ready or unready: whether
// the ready function ran in this process>" to the request's descriptor;
// "hold" writes its id and then waits for the descriptor's end.
int work(std::span<const uint8_t> bytes, std::span<PlatHandle> handles, void* /*context*/) {
  if (handles.size() != 1) return 3;
  const std::string what(bytes.begin(), bytes.end());
  std::string text = std::to_string(::getpid());
  if (what == "report") {
    uint32_t code = 99;
    PlatObjectHandle h = plat_process_spawn("true", {"true"}, nullptr, nullptr);
    if (h != nullptr && plat_wait(h, 10000) == WAIT_OBJECT_0) (void)plat_process_exit_code(h, &code);
    if (h != nullptr) plat_close_handle(h);
    text += " " + std::to_string(::getppid()) + " " + std::to_string(code) + " ";
    for (int fd : plat_process_open_fds()) text += std::to_string(fd) + ",";
    text += g_ready_in == ::getpid() ? " ready" : " unready";
  }
  text += "\n";
  size_t put = 0;
  if (!plat_sock_send(handles[0], text.data(), text.size(), put)) return 4;
  if (what == "hold") {
    char c = 0;
    size_t got = 0;
    while (plat_sock_recv(handles[0], &c, 1, got) && got > 0) {
    }
  }
  return 0;
}

VORN_TEST_CHILD(worker_helper) {
  PlatWorkerHooks hooks{.work = work, .ready = ready, .retire = retire, .failing = failing};
  if (const char* limit = std::getenv(kStartLimit)) hooks.start_limit_ms = static_cast<uint32_t>(std::stoul(limit));
  return plat_worker_serve(hooks);
}

const std::vector<std::string> kHelperArgs = {"worker-test", "--vorn-child", "worker_helper"};

// Hands a request with one end of a socket pair to the pool; the other end.
PlatHandle submit(PlatWorkerPool* pool, const std::string& what) {
  PlatHandle mine, theirs;
  if (!plat_sock_pair(mine, theirs)) return {};
  const PlatHandle handles[1] = {theirs};
  const bool ok = plat_worker_submit(
      pool, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(what.data()), what.size()), handles);
  (void)plat_handle_close(theirs);
  if (!ok) (void)plat_handle_close(mine);
  return ok ? mine : PlatHandle{};
}

// The worker's first line (within a minute: the helper may be waiting
// before it forks again).
std::vector<std::string> first_line(const PlatHandle& h) {
  std::string text;
  char buf[256];
  size_t got = 0;
  bool readable = false;
  while (text.find('\n') == std::string::npos && plat_sock_select_read(&h, 1, 60000, &readable) == 1 &&
         plat_sock_recv(h, buf, sizeof buf, got) && got > 0)
    text.append(buf, got);
  std::istringstream in(text.substr(0, text.find('\n')));
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// A "report" worker's words (empty when the request failed).
std::vector<std::string> report_of(PlatWorkerPool* pool) {
  PlatHandle h = submit(pool, "report");
  if (!h.valid()) return {};
  std::vector<std::string> words = first_line(h);
  (void)plat_handle_close(h);
  return words;
}

// The processes whose parent is pid, ended ones not yet reaped included.
std::vector<uint32_t> children_of(uint32_t pid) { return test::child_processes(pid, true); }

// Whether each worker has left its file in dir.
bool all_left(const test::TempDir& dir, const std::vector<uint32_t>& workers) {
  return std::all_of(workers.begin(), workers.end(),
                     [&](uint32_t w) { return std::filesystem::exists(dir.file(std::to_string(w))); });
}

TEST(WorkerPool, EachRequestRunsInAWorkerOfItsOwnThatTheHelperReaps) {
  PlatWorkerPool* pool = plat_worker_pool_start(kHelperArgs);
  ASSERT_NE(pool, nullptr) << plat_last_error();
  const uint32_t helper = plat_worker_pool_helper_id(pool);
  ASSERT_NE(helper, 0u);
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    const std::vector<std::string> w = report_of(pool);
    ASSERT_EQ(w.size(), 5u) << plat_last_error();
    EXPECT_EQ(w[1], std::to_string(helper)) << "the helper forked it";
    EXPECT_EQ(w[2], "0") << "a worker waits for its own children";
    EXPECT_EQ(std::count(w[3].begin(), w[3].end(), ','), 4) << w[3] << ": the standard ones and the request's only";
    EXPECT_TRUE(w[3].starts_with("0,1,2,")) << w[3];
    EXPECT_EQ(std::find(seen.begin(), seen.end(), w[0]), seen.end()) << "each worker is a process of its own";
    seen.push_back(w[0]);
  }
  // Only the workers waiting for the next requests are left: ended ones are
  // reaped.
  std::vector<uint32_t> waiting;
  EXPECT_TRUE(test::wait_until([&] { return (waiting = children_of(helper)).size() == kPlatWorkerIdle; }, 10s, 10ms))
      << waiting.size();
  plat_worker_pool_stop(pool);
  EXPECT_FALSE(plat_process_exists(helper)) << "the helper ends with the pool";
  EXPECT_TRUE(test::wait_until(
      [&] { return std::none_of(waiting.begin(), waiting.end(), [](uint32_t w) { return plat_process_exists(w); }); },
      10s, 10ms))
      << "and so do the workers that waited";
}

TEST(WorkerPool, AWorkerGetsReadyWhileNoRequestWaitsAndABurstIsTakenAsItComes) {
  test::TempDir dir;
  ASSERT_EQ(::setenv(kReadyFolder, dir.path().c_str(), 1), 0);
  PlatWorkerPool* pool = plat_worker_pool_start(kHelperArgs);
  ::unsetenv(kReadyFolder);
  ASSERT_NE(pool, nullptr) << plat_last_error();
  auto ready_count = [&] {
    return std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator{});
  };
  EXPECT_TRUE(test::wait_until([&] { return ready_count() == static_cast<long>(kPlatWorkerIdle); }, 10s, 10ms))
      << ready_count() << " workers got ready while no request came";
  const std::vector<std::string> w = report_of(pool);
  ASSERT_EQ(w.size(), 5u) << plat_last_error();
  EXPECT_EQ(w[4], "ready") << "a waiting worker got ready in its own process";
  EXPECT_TRUE(std::filesystem::exists(dir.file(w[0])));
  // Twelve requests at once: each is answered, ready or not.
  std::vector<PlatHandle> burst;
  for (int i = 0; i < 12; ++i) burst.push_back(submit(pool, "report"));
  for (PlatHandle& h : burst) {
    ASSERT_TRUE(h.valid()) << plat_last_error();
    EXPECT_EQ(first_line(h).size(), 5u);
    (void)plat_handle_close(h);
  }
  // The workers left waiting got ready, those that met a request of the
  // burst and saw another worker take it too.
  const uint32_t helper = plat_worker_pool_helper_id(pool);
  std::vector<uint32_t> waiting;
  EXPECT_TRUE(test::wait_until(
      [&] {
        waiting = test::child_processes(helper, false);
        return waiting.size() == kPlatWorkerIdle && all_left(dir, waiting);
      },
      30s, 10ms))
      << testing::PrintToString(waiting);
  plat_worker_pool_stop(pool);
}

TEST(WorkerPool, AnEndedHelperIsReplacedAndRunningWorkersOutliveTheStop) {
  PlatWorkerPool* pool = plat_worker_pool_start(kHelperArgs);
  ASSERT_NE(pool, nullptr);
  PlatHandle held = submit(pool, "hold");
  ASSERT_TRUE(held.valid());
  const std::vector<std::string> w = first_line(held);
  ASSERT_EQ(w.size(), 1u);
  const uint32_t worker = static_cast<uint32_t>(std::stoul(w[0]));

  const uint32_t helper = plat_worker_pool_helper_id(pool);
  PlatObjectHandle h = plat_process_open(helper);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(plat_process_terminate(h, 9));
  EXPECT_EQ(plat_wait(h, 10000), WAIT_OBJECT_0);
  plat_close_handle(h);
  const std::vector<std::string> w2 = report_of(pool);
  ASSERT_EQ(w2.size(), 5u) << plat_last_error();
  EXPECT_NE(w2[1], std::to_string(helper)) << "a new helper took the request";

  plat_worker_pool_stop(pool);
  EXPECT_TRUE(plat_process_exists(worker)) << "a worker is not the helper's to end";
  (void)plat_handle_close(held);
  EXPECT_TRUE(test::wait_until([&] { return !plat_process_exists(worker); }, 10s, 10ms));
}

TEST(WorkerPool, RequestsOverTheLimitsAreRefused) {
  PlatWorkerPool* pool = plat_worker_pool_start(kHelperArgs);
  ASSERT_NE(pool, nullptr);
  const std::vector<uint8_t> big(kPlatWorkerBytesMax + 1, 'x');
  EXPECT_FALSE(plat_worker_submit(pool, big, {}));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_PARAMETER);
  PlatHandle a, b;
  ASSERT_TRUE(plat_sock_pair(a, b));
  const std::vector<PlatHandle> many(kPlatWorkerHandlesMax + 1, a);
  EXPECT_FALSE(plat_worker_submit(pool, std::vector<uint8_t>{'x'}, many));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_PARAMETER);
  (void)plat_handle_close(a);
  (void)plat_handle_close(b);
  plat_worker_pool_stop(pool);
}

// The lines of a file.
std::vector<std::string> lines_of(const std::string& path) {
  std::vector<std::string> lines;
  std::istringstream in(test::read_file(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

bool has(const std::vector<uint32_t>& set, uint32_t pid) { return std::find(set.begin(), set.end(), pid) != set.end(); }

void kill_process(uint32_t pid) {
  PlatObjectHandle h = plat_process_open(pid);
  ASSERT_NE(h, nullptr) << pid;
  EXPECT_TRUE(plat_process_terminate(h, 9));
  plat_close_handle(h);
}

// Waits until the helper's children (ended ones not yet reaped included)
// are kPlatWorkerIdle workers, none of them one of gone; they.
std::vector<uint32_t> workers_besides(uint32_t helper, const std::vector<uint32_t>& gone) {
  std::vector<uint32_t> now;
  EXPECT_TRUE(test::wait_until(
      [&] {
        now = children_of(helper);
        return now.size() == kPlatWorkerIdle &&
               std::none_of(now.begin(), now.end(), [&](uint32_t w) { return has(gone, w); });
      },
      30s, 10ms))
      << testing::PrintToString(now) << " besides " << testing::PrintToString(gone);
  return now;
}

// A worker ended while it starts (at its ready function), while it waits for
// a request, or while it works: each is reaped at once (never left ended and
// unreaped) and another takes its place, and the next request is served.
TEST(WorkerPool, AWorkerEndedAtAnyPointOfItsLifeIsReapedAndReplaced) {
  test::TempDir dir;
  const std::string gate = dir.file("gate");
  ASSERT_TRUE(test::write_file(gate, ""));
  const int held = ::open(gate.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  PlatWorkerPool* pool = nullptr;
  {
    test::EnvVar g(kGateFile, gate.c_str()), r(kReadyFolder, dir.path().c_str());
    pool = plat_worker_pool_start(kHelperArgs);
  }
  ASSERT_NE(pool, nullptr) << plat_last_error();
  const uint32_t helper = plat_worker_pool_helper_id(pool);

  // Starting: both wait at the gate. One tries in their place first (the
  // helper tries one at a time while starts fail), at the gate too.
  const std::vector<uint32_t> starting = workers_besides(helper, {});
  for (uint32_t w : starting) kill_process(w);
  std::vector<uint32_t> gone = starting;
  EXPECT_TRUE(test::wait_until(
      [&] {
        const std::vector<uint32_t> now = children_of(helper);
        return now.size() == 1 && !has(gone, now[0]);
      },
      30s, 10ms));
  // Waiting for a request.
  ::close(held);
  const std::vector<uint32_t> waiting = workers_besides(helper, gone);
  ASSERT_TRUE(test::wait_until([&] { return all_left(dir, waiting); }, 30s, 10ms));
  for (uint32_t w : waiting) kill_process(w);
  gone.insert(gone.end(), waiting.begin(), waiting.end());
  const std::vector<uint32_t> next = workers_besides(helper, gone);

  // Working.
  PlatHandle h = submit(pool, "hold");
  ASSERT_TRUE(h.valid()) << plat_last_error();
  const std::vector<std::string> w = first_line(h);
  ASSERT_EQ(w.size(), 1u);
  const uint32_t working = static_cast<uint32_t>(std::stoul(w[0]));
  kill_process(working);
  char c = 0;
  size_t got = 1;
  EXPECT_TRUE(plat_sock_recv(h, &c, 1, got) && got == 0) << "the connection ends with the worker";
  (void)plat_handle_close(h);
  EXPECT_TRUE(test::wait_until([&] { return !has(children_of(helper), working); }, 30s, 10ms)) << "reaped";

  const std::vector<std::string> served = report_of(pool);
  ASSERT_EQ(served.size(), 5u) << plat_last_error();
  EXPECT_EQ(served[1], std::to_string(helper));
  EXPECT_FALSE(has(gone, static_cast<uint32_t>(std::stoul(served[0]))));
  plat_worker_pool_stop(pool);
}

// Workers that end each time at their start (a PAM stack that kills each
// process that begins a transaction, say): the third failure in a row is
// reported, once; the helper forks ever less often (each wait twice the last,
// from kPlatWorkerBackoffMinMs), and serves again as soon as a worker gets
// through its start; failures after that are counted (and reported) afresh.
TEST(LongWorkerPool, WorkersThatKeepFailingAtTheirStartAreReportedOnceAndForkedEverLessOften) {
  test::TempDir dir;
  const std::string fail = dir.file("fail"), attempts = dir.file("attempts"), reports = dir.file("failing");
  ASSERT_TRUE(test::write_file(fail, ""));
  PlatWorkerPool* pool = nullptr;
  {
    test::EnvVar f(kFailFile, fail.c_str()), a(kAttemptsFile, attempts.c_str()), r(kFailingFile, reports.c_str()),
        ready(kReadyFolder, dir.path().c_str());
    pool = plat_worker_pool_start(kHelperArgs);
  }
  ASSERT_NE(pool, nullptr) << plat_last_error();
  ASSERT_TRUE(test::wait_until([&] { return lines_of(attempts).size() >= 5; }, 60s, 10ms)) << lines_of(attempts).size();
  EXPECT_EQ(lines_of(reports), std::vector<std::string>{"3 0 7 1000"}) << "reported once, at the third";
  const std::vector<std::string> tried = lines_of(attempts);
  uint64_t last = 0;
  for (size_t i = 0; i < tried.size(); ++i) {
    const uint64_t at = std::stoull(tried[i].substr(tried[i].find(' ') + 1));
    // Two start at once; after that each fork waits for the one before it
    // has ended, and then twice as long as the wait before.
    if (i >= 2) {
      const uint64_t wait = std::min<uint64_t>(uint64_t{kPlatWorkerBackoffMinMs} << (i - 1), kPlatWorkerBackoffMaxMs);
      EXPECT_GE(at + 2, last + wait) << "attempt " << i;
    }
    last = at;
  }

  ASSERT_EQ(::unlink(fail.c_str()), 0);
  EXPECT_EQ(report_of(pool).size(), 5u) << "served once a worker starts again";
  const uint32_t helper = plat_worker_pool_helper_id(pool);
  std::vector<uint32_t> idle;
  ASSERT_TRUE(test::wait_until(
      [&] { return (idle = children_of(helper)).size() == kPlatWorkerIdle && all_left(dir, idle); }, 30s, 10ms));
  ASSERT_TRUE(test::write_file(fail, ""));
  for (uint32_t w : idle) kill_process(w);
  EXPECT_TRUE(test::wait_until([&] { return lines_of(reports).size() == 2; }, 60s, 10ms));
  EXPECT_EQ(lines_of(reports), (std::vector<std::string>{"3 0 7 1000", "3 0 7 1000"}));
  plat_worker_pool_stop(pool);
}

// A worker that never gets through its start does not hold its place: it is
// killed at the start limit (and counts as a failed start), and once workers
// can start again, requests are served.
TEST(WorkerPool, AWorkerStuckInItsStartIsKilledAtTheLimit) {
  test::TempDir dir;
  const std::string gate = dir.file("gate"), reports = dir.file("failing");
  ASSERT_TRUE(test::write_file(gate, ""));
  const int held = ::open(gate.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  PlatWorkerPool* pool = nullptr;
  {
    test::EnvVar g(kGateFile, gate.c_str()), r(kFailingFile, reports.c_str()), l(kStartLimit, "300");
    pool = plat_worker_pool_start(kHelperArgs);
  }
  ASSERT_NE(pool, nullptr) << plat_last_error();
  EXPECT_TRUE(test::wait_until([&] { return !lines_of(reports).empty(); }, 60s, 10ms));
  EXPECT_EQ(lines_of(reports), std::vector<std::string>{"3 1 9 1000"});
  ::close(held);
  EXPECT_EQ(report_of(pool).size(), 5u) << plat_last_error();
  plat_worker_pool_stop(pool);
}

// Workers waiting when the pool stops run the retire hook and end; a worker
// that had a request does not retire.
TEST(WorkerPool, WaitingWorkersRetireWhenThePoolStops) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.file("retired"));
  PlatWorkerPool* pool = nullptr;
  {
    test::EnvVar r(kReadyFolder, dir.path().c_str()), t(kRetiredFolder, dir.file("retired").c_str());
    pool = plat_worker_pool_start(kHelperArgs);
  }
  ASSERT_NE(pool, nullptr) << plat_last_error();
  const uint32_t helper = plat_worker_pool_helper_id(pool);
  const std::vector<std::string> w = report_of(pool);
  ASSERT_EQ(w.size(), 5u);
  const uint32_t served = static_cast<uint32_t>(std::stoul(w[0]));
  // The workers that got ready and wait (the one that served may not have
  // been reaped yet).
  std::vector<uint32_t> waiting;
  ASSERT_TRUE(test::wait_until(
      [&] {
        waiting.clear();
        for (uint32_t p : children_of(helper))
          if (p != served && all_left(dir, {p})) waiting.push_back(p);
        return waiting.size() == kPlatWorkerIdle;
      },
      60s, 10ms))
      << testing::PrintToString(children_of(helper)) << " served by " << served;
  plat_worker_pool_stop(pool);
  EXPECT_TRUE(test::wait_until(
      [&] { return std::none_of(waiting.begin(), waiting.end(), [](uint32_t p) { return plat_process_exists(p); }); },
      30s, 10ms));
  for (uint32_t p : waiting) EXPECT_TRUE(std::filesystem::exists(dir.file("retired/" + std::to_string(p)))) << p;
  EXPECT_FALSE(std::filesystem::exists(dir.file("retired/" + std::to_string(served))));
}

// Adopts what its children leave, starts a shell that leaves "sleep 30"
// running (its id written to args[0]), and reaps every child it has.
VORN_TEST_CHILD(adopter) {
  if (!plat_process_adopt_descendants()) return 2;
  const int fd = ::open(args.at(0).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return 3;
  PlatSpawnOptions options;
  options.std_fds[1] = fd;
  PlatObjectHandle sh =
      plat_process_spawn("sh", {"sh", "-c", "sleep 30 </dev/null >/dev/null 2>&1 & echo $!"}, &options, nullptr);
  ::close(fd);
  if (sh == nullptr) return 4;
  (void)plat_wait(sh, 10000);
  plat_close_handle(sh);
  plat_process_reap_children();
  return 0;
}

TEST(AdoptDescendants, AProcessLeftBehindIsAdoptedAndWaitedFor) {
  test::TempDir dir;
  const std::string file = dir.file("left");
  test::Child adopter = test::spawn_child("adopter", {file});
  ASSERT_GT(adopter.pid(), 0);
  uint32_t left = 0;
  ASSERT_TRUE(test::wait_until(
      [&] {
        const std::string text = test::read_file(file);
        if (text.empty() || text.back() != '\n') return false;
        left = static_cast<uint32_t>(std::stoul(text));
        return true;
      },
      10s, 10ms));
  auto parent_of_left = [&] {
    const std::string stat = test::read_file("/proc/" + std::to_string(left) + "/stat");
    std::istringstream in(stat.substr(stat.rfind(')') + 2));
    std::string state;
    int ppid = 0;
    in >> state >> ppid;
    return ppid;
  };
  // Once the shell has ended, its child is the adopter's.
  EXPECT_TRUE(test::wait_until([&] { return parent_of_left() == adopter.pid(); }, 10s, 10ms)) << parent_of_left();
  EXPECT_FALSE(
      test::wait_until([&] { return !plat_process_exists(static_cast<uint32_t>(adopter.pid())); }, 300ms, 10ms))
      << "the adopter waits while it runs";
  PlatObjectHandle h = plat_process_open(left);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(plat_process_terminate(h, 9));
  plat_close_handle(h);
  EXPECT_EQ(adopter.wait(), 0);
}

}  // namespace
}  // namespace vorn::plat
