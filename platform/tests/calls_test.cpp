// The replaceable call table: the full-transfer helpers over kernels that
// return short or interrupted transfers, positional transfers that leave the
// file position alone, and failures injected through the table.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/plat_calls.h"
#include "platform/plat_error.h"
#include "platform/plat_file.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

// A kernel that moves at most 3 bytes a call and interrupts every other call.
int g_tick = 0;
// Exercises the transfer helpers through a replaced call table. stingy_calls copies the real table
// and overrides five transfer entries, which share the counter g_tick; a test installs the copy
// with plat_calls_replace and later puts back the pointer it was given. Errors at a chosen call
// come from test::FaultInjection instead, for the length of its scope. The files live in a
// temporary root, and their bytes come from pattern.
PlatCalls stingy_calls() {
  PlatCalls c = plat_calls_real();
  c.write = [](int fd, const void* b, size_t n) -> ssize_t {
    // The comma operator sets errno first and then yields -1. The counter is never reset, so which
    // call of a test is interrupted depends on those before it.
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
    // The caller's pieces stay unchanged; a shortened copy goes to the kernel. Pieces of 1, 0 and
    // 7 bytes become 1, 0 and 2, which uses up the room of 3.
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

PlatHandle open_file(const char* name) {
  PlatOpenOptions opts;
  opts.read = opts.write = true;
  opts.disposition = PlatDisposition::kCreateAlways;
  PlatHandle h;
  EXPECT_TRUE(plat_file_open(name, opts, h));
  return h;
}

// Neighbouring bytes differ (1, 8, 15, ...) and none repeats within 256, so a byte that lands in
// the wrong place shows up.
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
  const PlatCalls* before = plat_calls_replace(&stingy);
  size_t put = 0, got = 0;
  // At 3 bytes a call, 100 bytes need 34 successful transfers, with interruptions in between.
  EXPECT_TRUE(plat_write(h, data.data(), data.size(), put));
  EXPECT_EQ(put, data.size());
  std::vector<uint8_t> back(200);
  EXPECT_TRUE(plat_read_at(h, 0, back.data(), back.size(), got));  // stops at the end of the file
  EXPECT_EQ(got, data.size());
  EXPECT_TRUE(plat_write_at(h, 50, data.data(), 10, put));
  EXPECT_EQ(put, 10u);
  uint64_t pos = 0;
  // The first write left the position at 100, and plat_read starts from the position, so go back
  // to 0.
  EXPECT_TRUE(plat_seek(h, 0, 0, pos));
  EXPECT_TRUE(plat_read(h, back.data(), 100, got));
  // Restored before the ASSERT, which returns from the test on failure and would leave the stingy
  // table installed.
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
  EXPECT_TRUE(plat_read_at_vec(h, 60, pieces, 4, got));
  plat_calls_replace(real);
  EXPECT_EQ(got, 40u);
  EXPECT_EQ(a[0], want[60]);
  EXPECT_EQ(c, std::vector<uint8_t>(want.begin() + 61, want.begin() + 68));
  // Of the 40 bytes left, 1 + 0 + 7 go to the first pieces and 32 to d, so d[32] must still hold
  // its filler.
  EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.begin() + 32), std::vector<uint8_t>(want.begin() + 68, want.end()));
  EXPECT_EQ(d[32], 0xEE);
  EXPECT_TRUE(plat_handle_close(h));
}

TEST(PlatCalls, PositionalTransfersLeaveTheFilePositionAlone) {
  test::TempDir root(true);
  PlatHandle h = open_file("/f");
  const std::vector<uint8_t> data = pattern(64);
  size_t put = 0, got = 0;
  ASSERT_TRUE(plat_write(h, data.data(), 5, put));
  ASSERT_TRUE(plat_write_at(h, 20, data.data(), 30, put));
  uint8_t b[40];
  ASSERT_TRUE(plat_read_at(h, 20, b, sizeof b, got));
  EXPECT_EQ(got, 30u);
  uint64_t pos = 0;
  // Moving by 0 from the current position reports it: 5 from plat_write, with nothing added by the
  // 30 bytes written or read at 20.
  ASSERT_TRUE(plat_seek(h, 0, 1, pos));
  EXPECT_EQ(pos, 5u);
  PlatHandle null;
  ASSERT_TRUE(plat_file_open_null(true, true, null));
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
    // The second write fails and the third works: 3 calls, 1 failure, and 8 + 8 = 16 bytes in the
    // file. The failed call also resets put to 0.
    test::FaultInjection fault(test::FaultCall::kWrite, 2, ENOSPC);
    EXPECT_TRUE(plat_write(h, data.data(), 8, put));
    EXPECT_FALSE(plat_write(h, data.data(), 8, put));
    EXPECT_EQ(plat_last_error(), ERROR_DISK_FULL);
    EXPECT_EQ(put, 0u);
    EXPECT_TRUE(plat_write(h, data.data(), 8, put));
    EXPECT_EQ(fault.calls(), 3);
    EXPECT_EQ(fault.failed(), 1);
  }
  uint64_t size = 0;
  ASSERT_TRUE(plat_file_size(h, size));
  EXPECT_EQ(size, 16u);
  {
    test::FaultInjection fault(test::FaultCall::kRename, 1, EIO);
    EXPECT_FALSE(plat_file_rename("/f", "/g"));
  }
  EXPECT_TRUE(plat_file_rename("/f", "/g"));
  EXPECT_TRUE(plat_handle_close(h));
}

}  // namespace
}  // namespace vorn::plat
