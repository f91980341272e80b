// The replaceable call table: the full-transfer helpers over kernels that
// return short or interrupted transfers, positional transfers that leave the
// file position alone, failures injected through the table, and a lock wait
// with a limit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/fs/plat_file.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

// A kernel that moves at most 3 bytes a call and interrupts every other call.
int g_tick = 0;
// Starts from the real table and replaces the five transfer calls, so opening, seeking and closing
// work as usual. The replacements share one counter, which is not reset: calls with an odd tick
// move data, those with an even tick fail with EINTR, whichever transfer they belong to.
PlatCalls stingy_calls() {
  PlatCalls c = plat_calls_real();
  c.write = [](int fd, const void* b, size_t n) -> ssize_t {
    if (++g_tick % 2 == 0) return errno = EINTR, -1;
    return plat_calls_real().write(fd, b, n < 3 ? n : 3);
  };
  c.read = [](int fd, void* b, size_t n) -> ssize_t {
    if (++g_tick % 2 == 0) return errno = EINTR, -1;
    return plat_calls_real().read(fd, b, n < 3 ? n : 3);
  };
  c.pwrite = [](int fd, const void* b, size_t n, off_t at) -> ssize_t {
    if (++g_tick % 2 == 0) return errno = EINTR, -1;
    return plat_calls_real().pwrite(fd, b, n < 3 ? n : 3, at);
  };
  c.pread = [](int fd, void* b, size_t n, off_t at) -> ssize_t {
    if (++g_tick % 2 == 0) return errno = EINTR, -1;
    return plat_calls_real().pread(fd, b, n < 3 ? n : 3, at);
  };
  // At most 3 bytes, across the pieces' boundaries.
  c.preadv = [](int fd, const struct iovec* iov, int n, off_t at) -> ssize_t {
    if (++g_tick % 2 == 0) return errno = EINTR, -1;
    // For pieces of 1, 0, 7 and 50 bytes the cut list is 1, 0 and 2: three bytes over three
    // entries, the empty piece using up one of them. The caller's own array is left unchanged.
    struct iovec cut[3];
    int k = 0;
    for (size_t room = 3; k < n && k < 3 && room > 0; ++k) {
      cut[k] = {iov[k].iov_base, iov[k].iov_len < room ? iov[k].iov_len : room};
      room -= cut[k].iov_len;
    }
    return plat_calls_real().preadv(fd, cut, k, at);
  };
  return c;
}

// The file starts out empty even if the name exists. EXPECT is used because ASSERT cannot stand in
// a function that returns a value.
PlatHandle open_file(const char* name) {
  PlatOpenOptions opts;
  opts.read = opts.write = true;
  opts.disposition = PlatDisposition::kCreateAlways;
  PlatHandle h;
  EXPECT_TRUE(plat_file_open(name, opts, h));
  return h;
}

// The values run 1, 8, 15 and so on. As 7 is odd, they repeat only after 256 bytes, so in the
// shorter buffers used here a byte that is lost, doubled or misplaced shows up.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 1);
  return v;
}

TEST(PlatCalls, ShortAndInterruptedTransfersAreCompletedOnce) {
  test::TempDir root(true);
  PlatHandle h = open_file("/f");
  const std::vector<uint8_t> data = pattern(100);
  const PlatCalls stingy = stingy_calls();
  // The table that was in use comes back as the return value and is put back further down.
  const PlatCalls* before = plat_calls_replace(&stingy);
  size_t put = 0, got = 0;
  // 100 bytes at 3 a call take 34 writes that move data, with interrupted ones in between. A
  // helper that gave up on a short write or on EINTR would fail here.
  EXPECT_TRUE(plat_write(h, data.data(), data.size(), put));
  EXPECT_EQ(put, data.size());
  std::vector<uint8_t> back(200);
  EXPECT_TRUE(plat_read_at(h, 0, back.data(), back.size(), got));  // stops at the end of the file
  EXPECT_EQ(got, data.size());
  // Overwrites bytes 50 to 59 with the first ten of the pattern, which differ from what stood
  // there.
  EXPECT_TRUE(plat_write_at(h, 50, data.data(), 10, put));
  EXPECT_EQ(put, 10u);
  uint64_t pos = 0;
  // The first write left the position at 100, and the positional calls do not move it, so the
  // sequential read has to go back to the start.
  EXPECT_TRUE(plat_seek(h, 0, 0, pos));
  EXPECT_TRUE(plat_read(h, back.data(), 100, got));
  // Put back before the first ASSERT, which would leave the test on failure with the stingy table
  // still installed.
  plat_calls_replace(before);
  ASSERT_EQ(got, 100u);
  std::vector<uint8_t> want = data;
  std::copy(data.begin(), data.begin() + 10, want.begin() + 50);
  EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.begin() + 100), want);

  // A scattering read: pieces of 1, 0, 7 and 50 bytes from byte 60 fill one
  // after another and stop at the end of the file (40 bytes on).
  std::vector<uint8_t> a(1), c(7), d(50, 0xEE);
  struct iovec pieces[] = {{a.data(), 1}, {nullptr, 0}, {c.data(), 7}, {d.data(), 50}};
  const PlatCalls* real = plat_calls_replace(&stingy);
  // The pieces ask for 58 bytes but just 40 remain: 1, 0 and 7 fill up and the last gets 32. Since
  // a call moves at most 3 bytes, the helper has to resume in the middle of a piece.
  EXPECT_TRUE(plat_read_at_vec(h, 60, pieces, 4, got));
  plat_calls_replace(real);
  EXPECT_EQ(got, 40u);
  EXPECT_EQ(a[0], want[60]);
  EXPECT_EQ(c, std::vector<uint8_t>(want.begin() + 61, want.begin() + 68));
  EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + 32), std::vector<uint8_t>(want.begin() + 68, want.end()));
  // The first byte past the data keeps its filler, so nothing was written beyond the count
  // reported.
  EXPECT_EQ(d[32], 0xEE);
  EXPECT_TRUE(plat_handle_close(h));
}

TEST(PlatCalls, PositionalTransfersLeaveTheFilePositionAlone) {
  test::TempDir root(true);
  PlatHandle h = open_file("/f");
  const std::vector<uint8_t> data = pattern(64);
  size_t put = 0, got = 0;
  ASSERT_TRUE(plat_write(h, data.data(), 5, put));
  // Writes bytes 20 to 49, past the end of the 5-byte file, so the file now ends at 50 and the
  // read of 40 below gets 30.
  ASSERT_TRUE(plat_write_at(h, 20, data.data(), 30, put));
  uint8_t b[40];
  ASSERT_TRUE(plat_read_at(h, 20, b, sizeof b, got));
  EXPECT_EQ(got, 30u);
  uint64_t pos = 0;
  // A move of 0 from the current position reports the position: still 5, where the sequential
  // write left it.
  ASSERT_TRUE(plat_seek(h, 0, 1, pos));
  EXPECT_EQ(pos, 5u);
  PlatHandle null;
  ASSERT_TRUE(plat_file_open_null(true, true, null));
  // The null device handle is refused for positional reads, even though it was opened for reading.
  EXPECT_FALSE(plat_read_at(null, 0, b, 1, got));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_HANDLE);
  EXPECT_TRUE(plat_handle_close(null));
  EXPECT_TRUE(plat_handle_close(h));
}

TEST(PlatCalls, AnInjectedFailureReachesTheCallerAsItsLastError) {
  test::TempDir root(true);
  PlatHandle h = open_file("/f");
  const std::vector<uint8_t> data = pattern(16);
  size_t put = 0;
  {
    // The second write fails and the others reach the kernel. The three writes below make three
    // calls in total, so the failed one is not retried.
    test::FaultInjection fault(test::FaultCall::kWrite, 2, ENOSPC);
    EXPECT_TRUE(plat_write(h, data.data(), 8, put));
    EXPECT_FALSE(plat_write(h, data.data(), 8, put));
    EXPECT_EQ(plat_last_error(), ERROR_DISK_FULL);
    // The count is set to 0 on failure; the 8 of the write before does not linger.
    EXPECT_EQ(put, 0u);
    EXPECT_TRUE(plat_write(h, data.data(), 8, put));
    EXPECT_EQ(fault.calls(), 3);
    EXPECT_EQ(fault.failed(), 1);
  }
  uint64_t size = 0;
  ASSERT_TRUE(plat_file_size(h, size));
  // Two writes of 8 bytes; the failed one in between added nothing.
  EXPECT_EQ(size, 16u);
  {
    test::FaultInjection fault(test::FaultCall::kRename, 1, EIO);
    EXPECT_FALSE(plat_file_rename("/f", "/g"));
  }
  // The injection ended with its block. That this rename works shows the failed one left "/f" in
  // place.
  EXPECT_TRUE(plat_file_rename("/f", "/g"));
  EXPECT_TRUE(plat_handle_close(h));
}

// Another process that takes the flock(2) lock of the native file path,
// says so on ready, and holds it for hold_ms (or until it is killed).
test::Child calls_flock_holder(const std::string& path, const test::Pipe& ready, int hold_ms) {
  return test::fork_child([&path, &ready, hold_ms] {
    // The child opens the file for itself because a flock belongs to the open file description. A
    // descriptor inherited from the test would share its lock and not conflict with it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The message goes out after the lock is taken, so a parent that has read it knows the lock is
    // held.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || !ready.send("held")) return 1;
    ::usleep(static_cast<useconds_t>(hold_ms) * 1000);
    return 0;
  });
}

TEST(PlatCalls, AFlockWaitEndsAtItsLimitOrWhenTheHolderLetsGo) {
  test::TempDir dir;
  const std::string path = dir.file("lock");
  ASSERT_TRUE(test::write_file(path, ""));
  struct stat st;
  const int fd = plat_open_regular_fd(path.c_str(), O_RDONLY, 0, st);
  ASSERT_GE(fd, 0);
  const int signo = plat_flock_timer_signal();
  using Clock = std::chrono::steady_clock;
  test::Pipe ready;
  {
    SCOPED_TRACE("held past the limit, by a caller that blocks the timer's signal");
    // The 60 seconds are far beyond the 300 ms limit, so the lock cannot come free during the
    // wait; the holder is killed at the end of the block.
    test::Child holder = calls_flock_holder(path, ready, 60000);
    ASSERT_TRUE(test::wait_until([&] { return ready.take() == "held"; }, std::chrono::seconds(20)));
    sigset_t just, before, after, pending;
    sigemptyset(&just);
    sigaddset(&just, signo);
    // With the signal blocked by the caller, the wait must still be ended by its timer and must
    // put this mask back afterwards.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &just, &before), 0);
    const auto began = Clock::now();
    errno = 0;
    EXPECT_EQ(plat_flock_within(fd, LOCK_EX, 300), -1);
    EXPECT_EQ(errno, ETIMEDOUT);
    const auto took = Clock::now() - began;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    // A generous bound for a slow machine, yet far below the time the holder keeps the lock.
    EXPECT_LT(took, std::chrono::seconds(5));
    // With a null new set the call changes nothing and just reads the mask.
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    EXPECT_TRUE(sigismember(&after, signo)) << "the caller's mask is as it was";
    // A timer signal left over would stay pending while blocked and be delivered once the mask is
    // restored below.
    ASSERT_EQ(::sigpending(&pending), 0);
    EXPECT_FALSE(sigismember(&pending, signo)) << "no signal of the timer is left";
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, &before, nullptr), 0);
    // A timer that cannot be made: its error, at once.
    PlatCalls no_timer = plat_calls_real();
    // The lock is still held, so a result of EAGAIN instead of ETIMEDOUT shows that the wait was
    // not started without its limit.
    no_timer.timer_create = [](clockid_t, struct sigevent*, timer_t*) { return errno = EAGAIN, -1; };
    const PlatCalls* real = plat_calls_replace(&no_timer);
    EXPECT_EQ(plat_flock_within(fd, LOCK_EX, 300), -1);
    EXPECT_EQ(errno, EAGAIN);
    plat_calls_replace(real);
    holder.kill();
    // Once the holder has been reaped its descriptors are closed and the lock is free for the next
    // block.
    holder.wait();
  }
  {
    SCOPED_TRACE("let go within the limit");
    test::Child holder = calls_flock_holder(path, ready, 200);
    ASSERT_TRUE(test::wait_until([&] { return ready.take() == "held"; }, std::chrono::seconds(20)));
    const auto began = Clock::now();
    // The holder lets go after about 200 ms, so success well before the 20-second limit shows that
    // the wait ends with the release.
    EXPECT_EQ(plat_flock_within(fd, LOCK_EX, 20000), 0);
    EXPECT_LT(Clock::now() - began, std::chrono::seconds(10));
    EXPECT_EQ(holder.wait(), 0);
    EXPECT_EQ(::flock(fd, LOCK_UN), 0);
  }
  ::close(fd);
}

// A file made for other accounts where the file system has no unnamed files:
// made at its name, and where its access cannot be given, gone again, so that
// the next maker finds the name free.
PlatCalls no_unnamed_files() {
  PlatCalls c = plat_calls_real();
  c.open = [](const char* path, int flags, mode_t mode) -> int {
    // O_TMPFILE contains the O_DIRECTORY bit, so the whole mask is compared; a plain test for
    // nonzero would also refuse ordinary folder opens.
    if ((flags & O_TMPFILE) == O_TMPFILE) return errno = EOPNOTSUPP, -1;
    return plat_calls_real().open(path, flags, mode);
  };
  return c;
}

TEST(PlatCalls, AFileMadeAtItsNameIsRemovedWhenItsAccessCannotBeGiven) {
  test::TempDir dir;
  const std::string path = dir.file("made");
  const PlatCalls plain = no_unnamed_files();
  const struct {
    const char* name;
    bool access_given;
  } cases[] = {{"access given", true}, {"access refused", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PlatCalls* real = plat_calls_replace(&plain);
    // The callback stands for the step that gives access to the new file; false with errno set
    // makes the whole call fail.
    const int fd = plat_make_regular_fd_with(dir.path().c_str(), path.c_str(), [&](int) {
      if (!c.access_given) errno = EPERM;
      return c.access_given;
    });
    // Copied at once, because putting the table back and the lstat below may change errno.
    const int e = errno;
    plat_calls_replace(real);
    struct stat st;
    if (c.access_given) {
      ASSERT_GE(fd, 0);
      EXPECT_EQ(::lstat(path.c_str(), &st), 0);
      ::close(fd);
      // Frees the name, so that the refused case starts without a file and its lstat check means
      // something.
      EXPECT_EQ(::unlink(path.c_str()), 0);
    } else {
      EXPECT_EQ(fd, -1);
      // The callback's own error must survive the closing and removal of the file.
      EXPECT_EQ(e, EPERM);
      EXPECT_NE(::lstat(path.c_str(), &st), 0) << "a private file was left at the name";
    }
  }
}

}  // namespace
}  // namespace vorn::plat
