// Byte-range locks on channels: conflicts between channels of one process and
// between processes, the waiting mode's retry callback, the region layout,
// and lock lifetime across closes. (The file-lock event: filelock_event_test.)

#include "runtime/chan/filelock.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include "platform/base/plat_error.h"
#include "runtime/chan/channel.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

Channel* open_rw(const std::string& path) {
  Channel* ch = chan_open(path.c_str(), CHAN_O_RDWR | CHAN_O_CREAT | CHAN_O_BINARY, 0666, nullptr);
  EXPECT_NE(ch, nullptr) << path;
  return ch;
}

// Waits (bounded) until a file exists.
bool wait_for_file(const std::string& path) {
  return test::wait_until([&] { return fs::exists(path); }, std::chrono::seconds(10));
}

// Restores the process's retry interval.
struct RetryInterval {
  explicit RetryInterval(uint32_t ms) : before(file_lock_set_retry_interval(ms)) {}
  ~RetryInterval() { file_lock_set_retry_interval(before); }
  uint32_t before;
};

// Child: locks (offset, length) of the file, announces it with a marker file,
// holds the lock until a "go" file appears, then ends (the exit drops it).
// Arguments: the file's root-relative path, the marker base (a real path),
// offset, length.
VORN_TEST_CHILD(filelock_holder) {
  Channel* ch = chan_open(args.at(0).c_str(), CHAN_O_RDWR | CHAN_O_BINARY, 0, nullptr);
  if (ch == nullptr) return 2;
  if (file_lock64(ch, kFileLockOnce, std::stoull(args.at(2)), std::stoull(args.at(3)), nullptr) != 0) return 3;
  test::write_file(args.at(1) + ".ready", "");
  if (!wait_for_file(args.at(1) + ".go")) return 4;
  return 0;
}

// Every test runs under a private platform root; files are named from it.
class FileLock : public ::testing::Test {
 protected:
  test::TempDir root{true};
  const std::string path = "/t.vdb";
  std::string real(const std::string& name = "t.vdb") const { return root.file(name); }
};

struct LockCase {
  const char* what;
  int mode;
  uint64_t offset, length;
  int result;  // file_lock's result
  int err;     // errno when the result is -1
};

// The holder keeps [100, 110) locked; each case runs against it.
const LockCase kAgainstHeld[] = {
    {"lock once, overlapping", kFileLockOnce, 105, 10, -1, 13},
    {"lock once, rest of range from below", kFileLockOnce, 50, 0, -1, 13},
    {"lock once, adjacent", kFileLockOnce, 110, 10, 0, 0},
    {"test, overlapping", kFileLockTest, 100, 1, 0, 0},
    {"test, free", kFileLockTest, 200, 10, 1, 0},
    {"wait without callback", kFileLockWait, 100, 10, -1, 13},
    {"unlock of a region held elsewhere", kFileUnlock, 100, 10, -1, 0},
};

void run_cases(Channel* ch) {
  for (const LockCase& c : kAgainstHeld) {
    errno = 0;
    EXPECT_EQ(file_lock64(ch, c.mode, c.offset, c.length, nullptr), c.result) << c.what;
    if (c.result == -1) {
      EXPECT_EQ(errno, c.err) << c.what;
    }
    if (c.mode == kFileLockOnce && c.result == 0) {
      EXPECT_EQ(file_lock64(ch, kFileUnlock, c.offset, c.length, nullptr), 0) << c.what;
    }
  }
  // A probe answers as the test mode does.
  EXPECT_EQ(file_lock_probe(ch, 100, 1), 0);
  EXPECT_EQ(plat::plat_last_error(), ERROR_LOCK_VIOLATION);
  EXPECT_EQ(file_lock_probe(ch, 50, 0), 0);  // rest of range from below
  EXPECT_EQ(file_lock_probe(ch, 110, 10), 1);
  // A test or a probe of a free region leaves it free.
  EXPECT_EQ(file_lock_probe(ch, 200, 10), 1);
  EXPECT_EQ(file_lock64(ch, kFileLockOnce, 200, 10, nullptr), 0);
  EXPECT_EQ(file_lock64(ch, kFileUnlock, 200, 10, nullptr), 0);
}

TEST_F(FileLock, ConflictsWithAnotherChannelOfThisProcess) {
  Channel* holder = open_rw(path);
  Channel* other = open_rw(path);
  ASSERT_EQ(file_lock64(holder, kFileLockOnce, 100, 10, nullptr), 0);
  run_cases(other);
  // The holder itself cannot lock an overlapping region twice either.
  EXPECT_EQ(file_lock64(holder, kFileLockOnce, 100, 10, nullptr), -1);
  EXPECT_EQ(errno, 13);
  EXPECT_EQ(plat::plat_last_error(), ERROR_LOCK_VIOLATION);
  EXPECT_EQ(file_lock_probe(holder, 100, 10), 0);  // its own hold counts too
  EXPECT_EQ(file_lock_probe(other, 100, 10, true), 1);  // but not when asking about other processes
  EXPECT_EQ(file_lock64(holder, kFileUnlock, 100, 10, nullptr), 0);
  EXPECT_EQ(file_lock64(other, kFileLockTest, 100, 10, nullptr), 1);
  chan_close(holder);
  chan_close(other);
}

TEST_F(FileLock, ConflictsWithAnotherProcess) {
  test::write_file(real(), "");
  auto child = test::spawn_child("filelock_holder", {path, real(), "100", "10"});
  ASSERT_TRUE(wait_for_file(real() + ".ready"));
  Channel* ch = open_rw(path);
  run_cases(ch);
  EXPECT_EQ(file_lock_probe(ch, 100, 10, true), 0);  // held by another process
  test::write_file(real() + ".go", "");
  EXPECT_EQ(child.wait(), 0);
  // Gone with the process.
  EXPECT_EQ(file_lock64(ch, kFileLockOnce, 100, 10, nullptr), 0);
  chan_close(ch);
}

Channel* g_release_holder = nullptr;
int g_retry_calls = 0;

// Returns 1 three times, releasing the holder's lock on the third call.
int retry_three_times(int reason) {
  EXPECT_EQ(reason, kFileLockReasonBusy);
  if (++g_retry_calls == 3) {
    EXPECT_EQ(file_lock64(g_release_holder, kFileUnlock, 0, 512, nullptr), 0);
  }
  return 1;
}
int retry_never(int) {
  ++g_retry_calls;
  return 0;
}

TEST_F(FileLock, WaitingModeRetriesThroughTheCallback) {
  Channel* holder = open_rw(path);
  Channel* waiter = open_rw(path);
  ASSERT_EQ(file_lock64(holder, kFileLockOnce, 0, 512, nullptr), 0);
  // Each try after a callback waits one interval for the holder, which only
  // the callback lets go here.
  RetryInterval interval(20);

  g_retry_calls = 0;
  errno = 0;
  EXPECT_EQ(file_lock64(waiter, kFileLockWait, 0, 512, retry_never), -1);
  EXPECT_EQ(errno, 13);
  EXPECT_EQ(g_retry_calls, 1);

  g_retry_calls = 0;
  g_release_holder = holder;
  EXPECT_EQ(file_lock64(waiter, kFileLockWait, 0, 512, retry_three_times), 0);
  EXPECT_EQ(g_retry_calls, 3);
  EXPECT_EQ(file_lock64(holder, kFileLockTest, 0, 1, nullptr), 0);
  chan_close(holder);
  chan_close(waiter);
}

// Child: locks (offset, length) of the file, announces it with a marker file
// and holds the lock for a number of milliseconds, then ends (the exit drops
// it). Arguments: the file's root-relative path, the marker base (a real
// path), offset, length, milliseconds.
VORN_TEST_CHILD(filelock_holder_for) {
  Channel* ch = chan_open(args.at(0).c_str(), CHAN_O_RDWR | CHAN_O_BINARY, 0, nullptr);
  if (ch == nullptr) return 2;
  if (file_lock64(ch, kFileLockOnce, std::stoull(args.at(2)), std::stoull(args.at(3)), nullptr) != 0) return 3;
  test::write_file(args.at(1) + ".ready", "");
  std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(args.at(4))));
  return 0;
}

int g_waits = 0;
int g_give_up_at = 0;  // the call that answers 0; 0: never

int retry_counting(int reason) {
  EXPECT_EQ(reason, kFileLockReasonBusy);
  ++g_waits;
  return g_waits == g_give_up_at ? 0 : 1;
}

TEST_F(FileLock, WaitingLockEndsWhenTheOtherProcessLetsGoOrDiesOrTheCallbackGivesUp) {
  struct Case {
    const char* what;
    int hold_ms;     // the holder's own hold; 0: until killed or told to go
    int kill_after;  // ms after it holds that the holder gets SIGKILL; 0: never
    int give_up_at;  // the callback's call that gives up; 0: never
    uint32_t interval_ms;
    int result, err, waits;
    int at_least_ms, below_ms;  // the waiter's time
  } cases[] = {
      // A behaviour check, not a timing: no waiter sits out the retry
      // interval (ten seconds) after the region came free; the bound leaves
      // room for a loaded machine (a sanitized holder may take a second to
      // die) and still tells the two apart.
      {"lets go after 100 ms", 100, 0, 0, 10000, 0, 0, 1, 0, 5000},
      {"is killed after 30 ms", 0, 30, 0, 10000, 0, 0, 1, 0, 5000},
      {"lets go after 100 ms; no limit", 100, 0, 0, kFileLockWaitForever, 0, 0, 1, 0, 5000},
      {"is killed after 30 ms; no limit", 0, 30, 0, kFileLockWaitForever, 0, 0, 1, 0, 5000},
      // The limit is the callback's: three calls, two intervals waited.
      {"holds on; the third call gives up", 0, 0, 3, 20, -1, 13, 3, 40, 5000},
  };
  test::write_file(real(), "");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string base = real() + ".wait" + std::to_string(n++);
    test::Child child = c.hold_ms > 0 ? test::spawn_child("filelock_holder_for",
                                                          {path, base, "0", "512", std::to_string(c.hold_ms)})
                                      : test::spawn_child("filelock_holder", {path, base, "0", "512"});
    ASSERT_TRUE(wait_for_file(base + ".ready"));
    Channel* waiter = open_rw(path);
    RetryInterval interval(c.interval_ms == kFileLockWaitForever ? 0 : c.interval_ms);
    std::thread killer;
    if (c.kill_after > 0) {
      killer = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.kill_after));
        child.kill(SIGKILL);
      });
    }
    g_waits = 0;
    g_give_up_at = c.give_up_at;
    errno = 0;
    const auto start = std::chrono::steady_clock::now();
    const int r = c.interval_ms == kFileLockWaitForever
                      ? file_lock_waiting(waiter, 0, 512, retry_counting, kFileLockWaitForever)
                      : file_lock64(waiter, kFileLockWait, 0, 512, retry_counting);
    const auto waited = std::chrono::steady_clock::now() - start;
    if (killer.joinable()) killer.join();
    EXPECT_EQ(r, c.result);
    if (r != 0) {
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(g_waits, c.waits);
    EXPECT_GE(waited, std::chrono::milliseconds(c.at_least_ms));
    EXPECT_LT(waited, std::chrono::milliseconds(c.below_ms));
    chan_close(waiter);
    if (c.hold_ms == 0 && c.kill_after == 0) test::write_file(base + ".go", "");
    const int status = child.wait();
    EXPECT_EQ(status, c.kill_after > 0 ? 128 + SIGKILL : 0);
  }
}

int retry_always(int) { return 1; }

// Child: takes the region at offset 0 (512 bytes) over and over as a writer
// that inserts row after row does: waits for it without a limit, holds it
// for about 20 microseconds, lets it go and at once takes it again, until
// the file args[1].stop appears (at most 20 seconds). It announces its first
// taking with args[1].ready. Arguments: the file's root-relative path, the
// marker base (a real path).
VORN_TEST_CHILD(filelock_busy_writer) {
  Channel* ch = chan_open(args.at(0).c_str(), CHAN_O_RDWR | CHAN_O_BINARY, 0, nullptr);
  if (ch == nullptr) return 2;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (bool first = true; !fs::exists(args.at(1) + ".stop") && std::chrono::steady_clock::now() < end;
       first = false) {
    if (file_lock_waiting(ch, 0, 512, retry_always, kFileLockWaitForever) != 0) return 3;
    if (first) test::write_file(args.at(1) + ".ready", "");
    const auto work = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (std::chrono::steady_clock::now() < work) {
    }
    if (file_lock64(ch, kFileUnlock, 0, 512, nullptr) != 0) return 4;
  }
  chan_close(ch);
  return 0;
}

// Writers take turns at the header lock: a waiter gets the region at offset
// 0 each time it asks, although its holder in another process takes it
// again the moment it let it go. A behaviour check, not a timing: the bound
// is far below the holder's run and leaves room for a loaded, sanitized
// machine.
TEST_F(FileLock, AWaiterForTheHeadIsHandedItByAHolderThatKeepsTakingItAgain) {
  test::write_file(real(), "");
  const std::string base = real() + ".busy";
  test::Child child = test::spawn_child("filelock_busy_writer", {path, base});
  ASSERT_TRUE(wait_for_file(base + ".ready"));
  Channel* waiter = open_rw(path);
  for (int turn = 0; turn < 5; ++turn) {
    SCOPED_TRACE(turn);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(file_lock_waiting(waiter, 0, 512, retry_always, kFileLockWaitForever), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    ASSERT_EQ(file_lock64(waiter, kFileUnlock, 0, 512, nullptr), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  chan_close(waiter);
  test::write_file(base + ".stop", "");
  EXPECT_EQ(child.wait(), 0);
}

// A wait with a limit ends at the limit while another process keeps the
// region, whatever the retry callback says (the header, waited for on its
// shared word, and any other region alike): it fails as a refusal, not
// before the limit; the holder keeps the region.
TEST_F(FileLock, AWaitWithALimitEndsThereWhileTheRegionStaysHeld) {
  test::write_file(real(), "");
  constexpr uint32_t kLimitMs = 300;
  const struct {
    uint64_t offset, length;
  } regions[] = {{0, 512}, {4096, 16}};
  for (const auto& r : regions) {
    SCOPED_TRACE(r.offset);
    const std::string base = real() + ".limit" + std::to_string(r.offset);
    test::Child holder =
        test::spawn_child("filelock_holder", {path, base, std::to_string(r.offset), std::to_string(r.length)});
    ASSERT_TRUE(wait_for_file(base + ".ready"));
    Channel* waiter = open_rw(path);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(file_lock_waiting(waiter, r.offset, r.length, retry_always, kFileLockWaitForever, kLimitMs), -1);
    EXPECT_EQ(plat::plat_last_error(), ERROR_LOCK_VIOLATION);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kLimitMs));
    EXPECT_EQ(file_lock64(waiter, kFileLockTest, r.offset, r.length, nullptr), 0) << "the holder lost the region";
    chan_close(waiter);
    test::write_file(base + ".go", "");
    EXPECT_EQ(holder.wait(), 0);
  }
}

// Child: locks (offset, length) of the file, holds the lock for 20 ms and
// unlocks it. Arguments: the file's root-relative path, offset, length.
VORN_TEST_CHILD(filelock_lock_unlock) {
  Channel* ch = chan_open(args.at(0).c_str(), CHAN_O_RDWR | CHAN_O_BINARY, 0, nullptr);
  if (ch == nullptr) return 2;
  const uint64_t offset = std::stoull(args.at(1)), length = std::stoull(args.at(2));
  if (file_lock64(ch, kFileLockOnce, offset, length, nullptr) != 0) return 3;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return file_lock64(ch, kFileUnlock, offset, length, nullptr) == 0 ? 0 : 4;
}

// The head mark: taken while nobody holds the region at offset 0, it tells
// afterwards whether anyone took that region since, in this process or
// another, and nothing else moves it.
TEST_F(FileLock, TheHeadMarkTellsWhetherAnyoneTookTheRegionAtOffsetZeroSinceItWasTaken) {
  test::write_file(real(), "");
  Channel* reader = open_rw(path);
  Channel* other = open_rw(path);
  const auto lock_and_unlock = [&](uint64_t offset, uint64_t length) {
    EXPECT_EQ(file_lock64(other, kFileLockOnce, offset, length, nullptr), 0);
    EXPECT_EQ(file_lock64(other, kFileUnlock, offset, length, nullptr), 0);
  };
  const auto in_another_process = [&](uint64_t offset, uint64_t length) {
    auto child = test::spawn_child("filelock_lock_unlock", {path, std::to_string(offset), std::to_string(length)});
    EXPECT_EQ(child.wait(), 0);
  };
  struct Case {
    const char* what;
    std::function<void()> meanwhile;
    bool unchanged;
  } cases[] = {
      {"nothing", [] {}, true},
      {"a record lock taken and let go", [&] { lock_and_unlock(8192, 10); }, true},
      {"a test of the header lock", [&] { EXPECT_EQ(file_lock64(other, kFileLockTest, 0, 512, nullptr), 1); }, true},
      {"a lock beside the head", [&] { lock_and_unlock(512, 10); }, true},
      {"the header lock taken and let go here", [&] { lock_and_unlock(0, 512); }, false},
      {"the whole file locked and let go here", [&] { lock_and_unlock(0, 0); }, false},
      {"the header lock taken and let go by another process", [&] { in_another_process(0, 512); }, false},
      {"a record lock of another process", [&] { in_another_process(8192, 10); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FileLockHeadMark mark;
    ASSERT_EQ(file_lock_head_mark(reader, &mark), 1);
    c.meanwhile();
    EXPECT_EQ(file_lock_head_unchanged(mark), c.unchanged);
  }
  chan_close(other);
  chan_close(reader);
}

// A mark is taken on the file of the channel it is asked for, also after the
// channel asked about before was closed and a channel on another file took
// its place in memory: the second file's head taken and let go moves its
// mark, and the first file's does not.
TEST_F(FileLock, AHeadMarkFollowsTheFileOfTheChannelItIsAskedFor) {
  test::write_file(real(), "");
  test::write_file(real("u.vdb"), "");
  const std::string paths[] = {path, "/u.vdb"};
  Channel* other[] = {open_rw(paths[0]), open_rw(paths[1])};
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const int f = round % 2;
    Channel* reader = open_rw(paths[f]);
    FileLockHeadMark mark;
    ASSERT_EQ(file_lock_head_mark(reader, &mark), 1);
    ASSERT_EQ(file_lock64(other[1 - f], kFileLockOnce, 0, 512, nullptr), 0);
    ASSERT_EQ(file_lock64(other[1 - f], kFileUnlock, 0, 512, nullptr), 0);
    EXPECT_TRUE(file_lock_head_unchanged(mark));
    ASSERT_EQ(file_lock64(other[f], kFileLockOnce, 0, 512, nullptr), 0);
    ASSERT_EQ(file_lock64(other[f], kFileUnlock, 0, 512, nullptr), 0);
    EXPECT_FALSE(file_lock_head_unchanged(mark));
    chan_close(reader);
  }
  chan_close(other[0]);
  chan_close(other[1]);
}

// While the region at offset 0 is held (here or elsewhere) the mark cannot be
// taken; a holder killed while it held the region leaves it so until the
// region's next holder lets go.
TEST_F(FileLock, NoHeadMarkIsTakenWhileTheRegionAtOffsetZeroIsHeldOrItsHolderDiedHoldingIt) {
  test::write_file(real(), "");
  Channel* reader = open_rw(path);
  Channel* holder = open_rw(path);
  FileLockHeadMark mark;
  ASSERT_EQ(file_lock64(holder, kFileLockOnce, 0, 512, nullptr), 0);
  EXPECT_EQ(file_lock_head_mark(reader, &mark), 0);  // this process's own hold counts
  ASSERT_EQ(file_lock64(holder, kFileUnlock, 0, 512, nullptr), 0);
  EXPECT_EQ(file_lock_head_mark(reader, &mark), 1);

  auto child = test::spawn_child("filelock_holder", {path, real(), "0", "0"});
  ASSERT_TRUE(wait_for_file(real() + ".ready"));
  EXPECT_EQ(file_lock_head_mark(reader, &mark), 0);
  child.kill(SIGKILL);
  EXPECT_EQ(child.wait(), 128 + SIGKILL);
  EXPECT_EQ(file_lock_head_mark(reader, &mark), 0);  // the killed holder never let go
  EXPECT_EQ(file_lock_probe(reader, 0, 512), 1);     // though the kernel dropped its lock

  // A channel closed while it holds the region lets it go as an unlock does.
  ASSERT_EQ(file_lock64(holder, kFileLockOnce, 0, 512, nullptr), 0);
  chan_close(holder);
  EXPECT_EQ(file_lock_head_mark(reader, &mark), 1);
  chan_close(reader);
}

TEST_F(FileLock, RegionLayoutFollowsTheWindowsVersion) {
  struct Case {
    const char* pre_nt;  // the platform's setting
    uint64_t start, length;
  } cases[] = {
      {nullptr, (uint64_t{1} << 62) + 10, 0x3FFFFFFFFFFFFFFFull},
      {"1", 0x80000000ull + 10, 0x7FFFFFFFull},
  };
  for (const Case& c : cases) {
    test::EnvVar pre_nt("VORN_WINDOWS_PRE_NT", c.pre_nt);
    FileLockRegion r = file_lock_region(10, 0);
    EXPECT_EQ(r.start, c.start);
    EXPECT_EQ(r.length, c.length);
    EXPECT_EQ(file_lock_region(10, 7).length, 7u);
  }

  // The rest of the range from offset 10 reaches the largest offset but not
  // below 10.
  Channel* a = open_rw(path);
  Channel* b = open_rw(path);
  ASSERT_EQ(file_lock64(a, kFileLockOnce, 10, 0, nullptr), 0);
  EXPECT_EQ(file_lock64(b, kFileLockTest, 9, 1, nullptr), 1);
  EXPECT_EQ(file_lock64(b, kFileLockTest, 10, 1, nullptr), 0);
  EXPECT_EQ(file_lock64(b, kFileLockTest, uint64_t{1} << 61, 1, nullptr), 0);
  chan_close(a);
  chan_close(b);
}

TEST_F(FileLock, ClosingAChannelDropsOnlyItsOwnLocks) {
  Channel* a = open_rw(path);
  Channel* b = open_rw(path);
  Channel* c = open_rw(path);
  ASSERT_EQ(file_lock64(a, kFileLockOnce, 0, 512, nullptr), 0);
  ASSERT_EQ(file_lock64(c, kFileLockOnce, 1000, 10, nullptr), 0);
  chan_close(c);  // another channel of the same file goes away
  EXPECT_EQ(file_lock64(b, kFileLockTest, 0, 512, nullptr), 0) << "a's lock must survive";
  EXPECT_EQ(file_lock64(b, kFileLockTest, 1000, 10, nullptr), 1) << "c's lock went with c";
  chan_close(a);
  EXPECT_EQ(file_lock64(b, kFileLockTest, 0, 512, nullptr), 1);
  chan_close(b);
}

}  // namespace
}  // namespace vorn
