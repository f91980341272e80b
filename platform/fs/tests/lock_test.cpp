#include <fcntl.h>
#include <sys/stat.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>
#include <thread>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/fs/plat_lock.h"
#include "platform/logon/tests/other_account.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

int open_rw(const std::string& path) { return ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); }

bool wait_for_file(const std::string& path) {
  return test::wait_until([&] { return ::access(path.c_str(), F_OK) == 0; }, std::chrono::seconds(10));
}

// args: path offset length [hold]. Exit 0: granted; 1: refused as a lock
// violation; 2: any other failure. With "hold" the lock is kept until the file
// path.go appears (path.ready tells the parent it is held).
// The body of the lock children: locks the region args[1], args[2] of the file
// args[0] open on fd and, with hold, keeps it as lock_child says.
int lock_in_child(int fd, const std::vector<std::string>& args, bool hold) {
  if (fd < 0) return 2;
  PlatLockOwner owner = plat_lock_owner_new();
  if (!plat_lock_region(fd, owner, std::stoull(args.at(1)), std::stoull(args.at(2))))
    return plat_last_error() == ERROR_LOCK_VIOLATION ? 1 : 2;
  if (hold) {
    test::write_file(args[0] + ".ready", "");
    if (!wait_for_file(args[0] + ".go")) return 2;
  }
  return 0;
}

VORN_TEST_CHILD(lock_child) { return lock_in_child(open_rw(args.at(0)), args, args.size() > 3); }

// 0 when another process can lock the region now, 1 when it is refused.
int other_process_try(const std::string& path, uint64_t offset, uint64_t length) {
  return test::spawn_child("lock_child", {path, std::to_string(offset), std::to_string(length)}).wait();
}

// The root-relative name of the lock file of the file st describes.
std::string lock_file_name(const struct stat& st) {
  char name[128];
  std::snprintf(name, sizeof name, "run/vorn/locks/%llx.%llx.%lx.%lx.%o", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long>(st.st_uid),
                static_cast<unsigned long>(st.st_gid), static_cast<unsigned>(st.st_mode & 07777));
  return name;
}

class LockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = dir_.file("table.vdb");
    fd1_ = open_rw(path_);
    fd2_ = open_rw(path_);
    ASSERT_GE(fd1_, 0);
    ASSERT_GE(fd2_, 0);
  }
  void TearDown() override {
    plat_lock_release_owner(a_);
    plat_lock_release_owner(b_);
    if (fd1_ >= 0) ::close(fd1_);
    if (fd2_ >= 0) ::close(fd2_);
  }

  test::TempDir dir_{true};  // the lock files live under the root
  std::string path_;
  int fd1_ = -1;
  int fd2_ = -1;
  PlatLockOwner a_ = plat_lock_owner_new();
  PlatLockOwner b_ = plat_lock_owner_new();
};

TEST_F(LockTest, HandlesOfOneProcessConflictOnAnyOverlap) {
  ASSERT_TRUE(plat_lock_region(fd1_, a_, 100, 50));
  struct Case {
    bool same_handle;
    uint64_t offset, length;
    bool granted;
  };
  const Case cases[] = {
      {false, 100, 50, false}, {false, 149, 1, false}, {false, 90, 11, false},
      {false, 0, 1000, false}, {true, 120, 5, false},  // the holder itself may not lock inside its region either
      {false, 150, 10, true},  {false, 90, 10, true},  {false, 120, 0, true},  // zero length never conflicts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    PlatLockOwner who = c.same_handle ? a_ : b_;
    int fd = c.same_handle ? fd1_ : fd2_;
    bool got = plat_lock_region(fd, who, c.offset, c.length);
    EXPECT_EQ(got, c.granted);
    if (got) {
      EXPECT_TRUE(plat_unlock_region(fd, who, c.offset, c.length));
    } else {
      EXPECT_EQ(plat_last_error(), ERROR_LOCK_VIOLATION);
    }
  }
}

TEST_F(LockTest, UnlockMustNameExactlyAHeldRegion) {
  ASSERT_TRUE(plat_lock_region(fd1_, a_, 0, 10));
  ASSERT_TRUE(plat_lock_region(fd1_, a_, 10, 10));  // adjacent: the kernel merges these, we must not
  struct Case {
    bool other_handle;
    uint64_t offset, length;
  };
  const Case refused[] = {{false, 0, 20}, {false, 0, 9}, {false, 1, 9}, {false, 5, 10}, {true, 0, 10}, {false, 30, 1}};
  for (const auto& c : refused) {
    SCOPED_TRACE(std::to_string(c.offset) + "+" + std::to_string(c.length));
    EXPECT_FALSE(plat_unlock_region(c.other_handle ? fd2_ : fd1_, c.other_handle ? b_ : a_, c.offset, c.length));
    EXPECT_EQ(plat_last_error(), ERROR_NOT_LOCKED);
  }
  // Any descriptor of the file names it; the first region goes, the second stays.
  EXPECT_TRUE(plat_unlock_region(fd2_, a_, 0, 10));
  EXPECT_FALSE(plat_unlock_region(fd1_, a_, 0, 10));
  EXPECT_EQ(plat_last_error(), ERROR_NOT_LOCKED);
  EXPECT_EQ(other_process_try(path_, 0, 10), 0);
  EXPECT_EQ(other_process_try(path_, 10, 10), 1);
  EXPECT_EQ(other_process_try(path_, 19, 1), 1);
}

TEST_F(LockTest, LockSurvivesClosingAnotherHandleOfTheFile) {
  ASSERT_TRUE(plat_lock_region(fd1_, a_, 0, 512));
  ASSERT_TRUE(plat_lock_region(fd2_, b_, 1000, 8));
  // Handle b closes: its descriptor and its locks go, a's lock stays.
  ::close(fd2_);
  fd2_ = -1;
  plat_lock_release_owner(b_);
  EXPECT_EQ(other_process_try(path_, 0, 512), 1);
  EXPECT_EQ(other_process_try(path_, 1000, 8), 0);
  // Even closing the descriptor a's lock was taken through leaves it held.
  ::close(fd1_);
  fd1_ = -1;
  EXPECT_EQ(other_process_try(path_, 100, 1), 1);
  plat_lock_release_owner(a_);
  EXPECT_EQ(other_process_try(path_, 100, 1), 0);
}

TEST_F(LockTest, AnotherProcessHoldsTheRegionUntilItExits) {
  test::Child holder = test::spawn_child("lock_child", {path_, "0", "512", "hold"});
  ASSERT_TRUE(wait_for_file(path_ + ".ready"));
  EXPECT_FALSE(plat_lock_region(fd1_, a_, 500, 100));
  EXPECT_EQ(plat_last_error(), ERROR_LOCK_VIOLATION);
  EXPECT_TRUE(plat_lock_region(fd1_, a_, 512, 100));  // just past the child's region
  test::write_file(path_ + ".go", "");
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_TRUE(plat_lock_region(fd1_, a_, 0, 512));
}

TEST_F(LockTest, WaitingLockIsGrantedWhenTheOtherProcessLetsGo) {
  test::Child holder = test::spawn_child("lock_child", {path_, "0", "512", "hold"});
  ASSERT_TRUE(wait_for_file(path_ + ".ready"));
  std::thread releaser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    test::write_file(path_ + ".go", "");
  });
  EXPECT_TRUE(plat_lock_region(fd1_, a_, 0, 512, PlatLockWait::kWait));
  releaser.join();
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(other_process_try(path_, 0, 1), 1);
}

TEST_F(LockTest, WaitingLockInOneProcessWaitsForTheOtherHandle) {
  ASSERT_TRUE(plat_lock_region(fd1_, a_, 0, 10));
  std::thread waiter([&] { EXPECT_TRUE(plat_lock_region(fd2_, b_, 5, 10, PlatLockWait::kWait)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(plat_unlock_region(fd1_, a_, 0, 10));
  waiter.join();
  EXPECT_FALSE(plat_lock_region(fd1_, a_, 0, 10));
}

TEST_F(LockTest, RegionEndsAreClampedAtTheLargestOffset) {
  const uint64_t base = uint64_t{1} << 62;
  const uint64_t rest = 0x3FFFFFFFFFFFFFFFull;
  ASSERT_TRUE(plat_lock_region(fd1_, a_, base + 10, rest));  // would end past the largest offset
  EXPECT_FALSE(plat_lock_region(fd2_, b_, kPlatLockMaxEnd - 1, 1));
  EXPECT_TRUE(plat_lock_region(fd2_, b_, base, 10));
  EXPECT_EQ(other_process_try(path_, kPlatLockMaxEnd - 2, 1), 1);
  EXPECT_TRUE(plat_unlock_region(fd1_, a_, base + 10, rest));
  EXPECT_TRUE(plat_unlock_region(fd2_, b_, base, 10));
  EXPECT_TRUE(plat_lock_region(fd1_, a_, 0, 0xFFFFFFFFFFFFFFFFull));  // whole range from 0
  EXPECT_TRUE(plat_unlock_region(fd1_, a_, 0, 0xFFFFFFFFFFFFFFFFull));

  EXPECT_FALSE(plat_lock_region(fd1_, a_, kPlatLockMaxEnd, 1));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_PARAMETER);
  EXPECT_FALSE(plat_lock_region(-1, a_, 0, 1));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_HANDLE);
}

// Counts the calls of the lock layer's kind while it is in force.
struct CountedCalls {
  static inline std::atomic<int> fcntl_lock{0};
  static inline std::atomic<int> close{0};
  static inline std::atomic<int> fstat{0};
  static inline std::atomic<int> other{0};  // opens, names, folders, sleeps
  PlatCalls table = plat_calls_real();
  const PlatCalls* before;
  CountedCalls() {
    fcntl_lock = close = fstat = other = 0;
    table.fcntl_lock = [](int fd, int cmd, struct flock* l) { return ++fcntl_lock, plat_calls_real().fcntl_lock(fd, cmd, l); };
    table.close = [](int fd) { return ++close, plat_calls_real().close(fd); };
    table.fstat = [](int fd, struct stat* st) { return ++fstat, plat_calls_real().fstat(fd, st); };
    table.open = [](const char* p, int f, mode_t m) { return ++other, plat_calls_real().open(p, f, m); };
    table.stat = [](const char* p, struct stat* st) { return ++other, plat_calls_real().stat(p, st); };
    table.lstat = [](const char* p, struct stat* st) { return ++other, plat_calls_real().lstat(p, st); };
    table.mkdir = [](const char* p, mode_t m) { return ++other, plat_calls_real().mkdir(p, m); };
    table.chmod = [](const char* p, mode_t m) { return ++other, plat_calls_real().chmod(p, m); };
    table.fchmod = [](int fd, mode_t m) { return ++other, plat_calls_real().fchmod(fd, m); };
    table.fchown = [](int fd, uid_t u, gid_t g) { return ++other, plat_calls_real().fchown(fd, u, g); };
    table.fcntl = [](int fd, int cmd, long a) { return ++other, plat_calls_real().fcntl(fd, cmd, a); };
    table.nanosleep = [](const struct timespec* w, struct timespec* l) { return ++other, plat_calls_real().nanosleep(w, l); };
    before = plat_calls_replace(&table);
  }
  ~CountedCalls() { plat_calls_replace(before); }
};

// A probe sees every holder, takes nothing, and costs one kernel query.
TEST_F(LockTest, AProbeSeesHoldersHereAndElsewhereAndTakesNothing) {
  PlatLockFile* f = plat_lock_file_acquire(fd1_);
  ASSERT_NE(f, nullptr);
  test::Child holder = test::spawn_child("lock_child", {path_, "0", "512", "hold"});
  ASSERT_TRUE(wait_for_file(path_ + ".ready"));
  ASSERT_TRUE(plat_lock_region(fd2_, b_, 1000, 10));
  struct Case {
    uint64_t offset, length;
    bool held;
  };
  const Case cases[] = {
      {500, 100, true},              // another process's region
      {1005, 1, true},               // another handle of this process
      {512, 488, false},             // between them
      {2000, 0, false},              // zero length
      {600, kPlatLockMaxEnd, true},  // to the largest offset
  };
  {
    CountedCalls calls;
    for (const Case& c : cases) {
      bool held = !c.held;
      ASSERT_TRUE(plat_lock_region_held(f, c.offset, c.length, &held)) << c.offset;
      EXPECT_EQ(held, c.held) << c.offset;
    }
    EXPECT_EQ(calls.fcntl_lock, 2);  // in-process holders and empty regions need no query
    EXPECT_EQ(calls.fstat + calls.other, 0);
  }
  // Asked about other processes alone, a handle of this process does not count.
  bool elsewhere = true;
  ASSERT_TRUE(plat_lock_region_held(f, 1005, 1, &elsewhere, true));
  EXPECT_FALSE(elsewhere);
  ASSERT_TRUE(plat_lock_region_held(f, 500, 100, &elsewhere, true));
  EXPECT_TRUE(elsewhere);
  // Probing the free gap left it free for the other process too.
  EXPECT_EQ(other_process_try(path_, 512, 488), 0);
  test::write_file(path_ + ".go", "");
  EXPECT_EQ(holder.wait(), 0);
  bool held = true;
  ASSERT_TRUE(plat_lock_region_held(f, 0, 512, &held));
  EXPECT_FALSE(held);
  plat_lock_file_release(f);
}

// args: path value. Adds value to the shared word of the file at path and
// ends: 0 done, 2 no word.
VORN_TEST_CHILD(word_child) {
  const int fd = open_rw(args.at(0));
  PlatLockFile* f = fd >= 0 ? plat_lock_file_acquire(fd) : nullptr;
  uint64_t* w = plat_lock_file_word(f);
  if (w == nullptr) return 2;
  std::atomic_ref<uint64_t>(*w).fetch_add(std::stoull(args.at(1)));
  plat_lock_file_release(f);
  return 0;
}

// The shared word is one for every process and every handle of the file, and
// its lock file keeps it while no process holds a reference.
TEST_F(LockTest, TheSharedWordIsOneForEveryProcessThatLocksTheFile) {
  PlatLockFile* f = plat_lock_file_acquire(fd1_);
  ASSERT_NE(f, nullptr);
  uint64_t* w = plat_lock_file_word(f);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::atomic_ref<uint64_t>(*w).load(), 0u);
  std::atomic_ref<uint64_t>(*w).store(5);
  EXPECT_EQ(test::spawn_child("word_child", {path_, "10"}).wait(), 0);
  EXPECT_EQ(std::atomic_ref<uint64_t>(*w).load(), 15u);
  PlatLockFile* g = plat_lock_file_acquire(fd2_);
  EXPECT_EQ(plat_lock_file_word(g), w);  // the same file's word, already mapped
  plat_lock_file_release(g);
  plat_lock_file_release(f);  // the last reference: the word is unmapped
  EXPECT_EQ(test::spawn_child("word_child", {path_, "1"}).wait(), 0);
  f = plat_lock_file_acquire(fd1_);
  w = plat_lock_file_word(f);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(std::atomic_ref<uint64_t>(*w).load(), 16u);
  plat_lock_file_release(f);
  EXPECT_EQ(plat_lock_file_word(nullptr), nullptr);
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_HANDLE);
}

TEST_F(LockTest, ALockAndAnUnlockThroughAFileReferenceAreOneKernelCallEach) {
  PlatLockFile* f = plat_lock_file_acquire(fd1_);
  ASSERT_NE(f, nullptr);
  ASSERT_TRUE(plat_lock_region(f, a_, 0, 512, 0));  // the first lock opens the lock file
  ASSERT_TRUE(plat_unlock_region(f, a_, 0, 512));
  {
    CountedCalls calls;
    for (int i = 0; i < 10; ++i) {
      ASSERT_TRUE(plat_lock_region(f, a_, 0, 512, 0));
      ASSERT_TRUE(plat_unlock_region(f, a_, 0, 512));
    }
    EXPECT_EQ(calls.fcntl_lock, 20);
    EXPECT_EQ(calls.close + calls.fstat + calls.other, 0);

    // Another handle of the file finds the same state (one fstat) and shares
    // the descriptor; its locks still conflict with the first handle's.
    PlatLockFile* g = plat_lock_file_acquire(fd2_);
    EXPECT_EQ(g, f);
    EXPECT_EQ(calls.fstat, 1);
    ASSERT_TRUE(plat_lock_region(f, a_, 0, 10, 0));
    EXPECT_FALSE(plat_lock_region(g, b_, 5, 10, 0));
    EXPECT_EQ(plat_last_error(), ERROR_LOCK_VIOLATION);
    ASSERT_TRUE(plat_lock_region(g, b_, 10, 10, 0));
    EXPECT_EQ(calls.fcntl_lock, 22);
    EXPECT_EQ(calls.other, 0);

    // The lock file closes with the last reference once no region is held.
    plat_lock_file_release(g);
    plat_lock_file_release(f);
    EXPECT_EQ(calls.close, 0) << "regions are still held";
    plat_lock_release_owner(a_);
    EXPECT_EQ(calls.close, 0);
    plat_lock_release_owner(b_);
    EXPECT_EQ(calls.close, 1);
  }
  EXPECT_EQ(other_process_try(path_, 0, 20), 0);
}

TEST_F(LockTest, TimedWaitTakesTheRegionOnceFreeAndGivesUpAtItsLimit) {
  struct Case {
    const char* what;
    bool other_process;  // the holder: another process, or another handle here
    int release_after;   // ms; 0: holds on
    uint32_t limit_ms;
    bool granted;
  } cases[] = {
      {"another handle lets go after 30 ms", false, 30, 20000, true},
      {"another process lets go after 30 ms", true, 30, 20000, true},
      {"another handle holds on", false, 0, 100, false},
      {"another process holds on", true, 0, 100, false},
  };
  PlatLockFile* f = plat_lock_file_acquire(fd2_);
  ASSERT_NE(f, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink((path_ + ".go").c_str());
    ::unlink((path_ + ".ready").c_str());
    test::Child holder;
    if (c.other_process) {
      holder = test::spawn_child("lock_child", {path_, "0", "512", "hold"});
      ASSERT_TRUE(wait_for_file(path_ + ".ready"));
    } else {
      ASSERT_TRUE(plat_lock_region(fd1_, a_, 0, 512));
    }
    std::thread releaser;
    if (c.release_after > 0) {
      releaser = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(c.release_after));
        if (c.other_process)
          test::write_file(path_ + ".go", "");
        else
          EXPECT_TRUE(plat_unlock_region(fd1_, a_, 0, 512));
      });
    }
    const auto start = std::chrono::steady_clock::now();
    const bool got = plat_lock_region(f, b_, 100, 10, c.limit_ms);
    const auto waited = std::chrono::steady_clock::now() - start;
    if (releaser.joinable()) releaser.join();
    EXPECT_EQ(got, c.granted);
    if (got) {
      // A behaviour check, not a timing: taken soon after the release, not
      // at the limit (the bound leaves room for a loaded machine).
      EXPECT_LT(waited, std::chrono::milliseconds(5000));
      EXPECT_TRUE(plat_unlock_region(f, b_, 100, 10));
    } else {
      EXPECT_EQ(plat_last_error(), ERROR_LOCK_VIOLATION);
      EXPECT_GE(waited, std::chrono::milliseconds(c.limit_ms));
    }
    if (c.other_process) {
      if (c.release_after == 0) test::write_file(path_ + ".go", "");
      EXPECT_EQ(holder.wait(), 0);
    } else if (c.release_after == 0) {
      EXPECT_TRUE(plat_unlock_region(fd1_, a_, 0, 512));
    }
  }
  // A wait that ran out leaves nothing behind once the holder let go.
  EXPECT_TRUE(plat_lock_region(f, b_, 100, 10, 5000));
  EXPECT_TRUE(plat_unlock_region(f, b_, 100, 10));
  EXPECT_EQ(other_process_try(path_, 0, 512), 0);
  plat_lock_file_release(f);
}

// args: path offset length groups [hold]. As another account with the groups
// (comma-separated), opens path for reading only and locks the region. Exit 0:
// granted; 1: refused as a lock violation; 2: any other failure. "hold" as
// for lock_child.
VORN_TEST_CHILD(lock_read_only_as_other) {
  if (!test_become_other_account(args.at(3))) return 3;
  return lock_in_child(::open(args.at(0).c_str(), O_RDONLY | O_CLOEXEC), args, args.size() > 4);
}

TEST_F(LockTest, AnAccountThatMayOnlyReadLocksThroughAReadHandle) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  const char* kGroup = "4243";
  ::chmod(dir_.path().c_str(), 0777);  // the other account reaches the file and leaves its signals
  // The group may only read the file; others may not open it.
  ASSERT_EQ(::chown(path_.c_str(), static_cast<uid_t>(-1), 4243), 0);
  ASSERT_EQ(::chmod(path_.c_str(), 0640), 0);
  ASSERT_TRUE(plat_lock_region(fd1_, a_, 0, 512));
  struct stat st;
  ASSERT_EQ(::fstat(fd1_, &st), 0);
  ASSERT_EQ(::stat(dir_.file(lock_file_name(st)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_EQ(st.st_gid, 4243u);

  auto as_other = [&](uint64_t offset, uint64_t length, const char* groups) {
    return test::spawn_child("lock_read_only_as_other",
                             {path_, std::to_string(offset), std::to_string(length), groups})
        .wait();
  };
  EXPECT_EQ(as_other(100, 10, kGroup), 1) << "the writer's lock holds against the reader";
  EXPECT_EQ(as_other(1024, 100, kGroup), 0) << "a free region is granted";
  EXPECT_EQ(as_other(1024, 100, ""), 2) << "an account that may not open the file cannot lock";

  // The reader's lock holds against a writing handle until the reader lets go.
  test::Child holder =
      test::spawn_child("lock_read_only_as_other", {path_, "2048", "16", kGroup, "hold"});
  ASSERT_TRUE(wait_for_file(path_ + ".ready"));
  EXPECT_FALSE(plat_lock_region(fd2_, b_, 2050, 1));
  EXPECT_EQ(plat_last_error(), ERROR_LOCK_VIOLATION);
  test::write_file(path_ + ".go", "");
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_TRUE(plat_lock_region(fd2_, b_, 2050, 1));
}

// The lock file of a file gives read and write to each class of accounts
// that may open the file at all, the file's group, and nothing to the
// rest; root makes it the file owner's. A file whose access changed gets a
// lock file of its own (the one made before is left alone).
// A locker killed while it makes a file's lock file, at the moment it gives
// the lock file its access, leaves no lock file at the name: the next locker
// makes its own and locks (a lock file left at the name with other access
// would be refused by every locker after it).
TEST_F(LockTest, ALockerKilledWhileItMakesTheLockFileKeepsNoLockerOut) {
  for (const bool at_owner : {false, true}) {
    SCOPED_TRACE(at_owner ? "killed at the owner" : "killed at the mode");
    const std::string path = dir_.file(at_owner ? "owner.vdb" : "mode.vdb");
    const int fd = open_rw(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchmod(fd, 0664), 0);
    test::Child killed = test::fork_child([&] {
      static PlatCalls table = plat_calls_real();
      if (at_owner)
        table.fchown = [](int, uid_t, gid_t) { return ::raise(SIGKILL); };
      else
        table.fchmod = [](int, mode_t) { return ::raise(SIGKILL); };
      plat_calls_replace(&table);
      PlatLockOwner owner = plat_lock_owner_new();
      return plat_lock_region(fd, owner, 0, 1) ? 0 : 1;
    });
    EXPECT_EQ(killed.wait(), 128 + SIGKILL);
    EXPECT_TRUE(plat_lock_region(fd, a_, 0, 1)) << plat_last_error();
    struct stat file, lock;
    ASSERT_EQ(::fstat(fd, &file), 0);
    ASSERT_EQ(::stat(dir_.file(lock_file_name(file)).c_str(), &lock), 0);
    EXPECT_EQ(lock.st_mode & 07777, 0666u);
    EXPECT_TRUE(plat_unlock_region(fd, a_, 0, 1));
    ::close(fd);
  }
}

TEST_F(LockTest, TheLockFileFollowsTheLockedFilesAccess) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another account";
  struct passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::chown(path_.c_str(), pw->pw_uid, 4243), 0);
  const struct {
    mode_t mode;
    mode_t lock_mode;
  } cases[] = {{0600, 0600}, {0640, 0660}, {0620, 0660}, {0604, 0606}, {0664, 0666}, {0400, 0600}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(path_.c_str(), c.mode), 0);
    ASSERT_TRUE(plat_lock_region(fd1_, a_, 0, 1));
    struct stat st;
    ASSERT_EQ(::fstat(fd1_, &st), 0);
    ASSERT_EQ(::stat(dir_.file(lock_file_name(st)).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.lock_mode);
    EXPECT_EQ(st.st_uid, pw->pw_uid);
    EXPECT_EQ(st.st_gid, 4243u);
    ASSERT_TRUE(plat_unlock_region(fd1_, a_, 0, 1));
  }
}

// Any account may add to the lock folder, also a file at the name of a lock
// file not made yet: a program running as root locks no file through it,
// so that no account holds or sees root's locks of a file it may not even
// read (nor writes the words the lockers share).
TEST_F(LockTest, WhatAnotherAccountPutsAtALockFilesNameIsNotTakenAsTheLockFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  test::EnvVar env("VORN_OBJECT_GROUP", kTestObjectGroup);
  ASSERT_TRUE(test_open_to_others(dir_.path()));
  const std::string other = dir_.file("other.vdb");
  const int other_fd = open_rw(other);
  ASSERT_TRUE(plat_lock_region(other_fd, b_, 0, 1));  // makes the lock folder
  ::close(other_fd);
  ASSERT_EQ(::chmod(path_.c_str(), 0600), 0);  // root's private file
  struct stat st;
  ASSERT_EQ(::fstat(fd1_, &st), 0);
  const std::string lock_file = dir_.file(lock_file_name(st));
  const TestPlant plants[] = {
      {"a file of its own, with a lock held on it",
       [](const std::string& at, const std::string&) {
         const int fd = ::open(at.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         struct flock fl = {};
         fl.l_type = F_WRLCK;
         fl.l_whence = SEEK_SET;
         fl.l_start = 100;
         fl.l_len = 10;
         if (fd < 0 || ::fcntl(fd, F_OFD_SETLK, &fl) != 0 || !test::write_file(at + ".ready", "")) return 1;
         for (;;) ::pause();
       },
       true},
      kTestPlantLink,
      kTestPlantFifo,
  };
  for (const TestOtherAccount& account : kTestOtherAccounts) {
    for (const TestPlant& plant : plants) {
      SCOPED_TRACE(std::string(account.label) + " puts " + plant.label);
      bool planted = false;
      test::Child planter = test_plant_as(account, plant, lock_file, path_, false, &planted);
      ASSERT_TRUE(planted);
      EXPECT_FALSE(plat_lock_region(fd1_, a_, 100, 10));
      EXPECT_EQ(plat_last_error(), ERROR_ACCESS_DENIED);
      planter.kill();
      (void)planter.wait();
      ASSERT_EQ(::unlink(lock_file.c_str()), 0);
      (void)::unlink((lock_file + ".ready").c_str());
    }
  }
  // Once the name is free again, the lock file is made as the shared one.
  EXPECT_TRUE(plat_lock_region(fd1_, a_, 100, 10));
}

}  // namespace
}  // namespace vorn::plat
