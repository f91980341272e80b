// The cost of a claim in a nearly full process-status table: the scan asks
// about each owner's process once, however many entries it owns (counted
// through the platform's call table: every question about a process goes to
// /proc).

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/base/plat_calls.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/bytes.h"
#include "runtime/pstat/pstat.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

int g_proc_calls = 0;

bool under_proc(const char* path) { return std::strncmp(path, "/proc/", 6) == 0; }

// The real calls, counting those that name a file under /proc.
plat::PlatCalls counting_calls() {
  plat::PlatCalls c = plat::plat_calls_real();
  c.open = [](const char* path, int flags, mode_t mode) {
    g_proc_calls += under_proc(path) ? 1 : 0;
    return plat::plat_calls_real().open(path, flags, mode);
  };
  c.readlink = [](const char* path, char* buf, size_t size) {
    g_proc_calls += under_proc(path) ? 1 : 0;
    return plat::plat_calls_real().readlink(path, buf, size);
  };
  c.stat = [](const char* path, struct stat* st) {
    g_proc_calls += under_proc(path) ? 1 : 0;
    return plat::plat_calls_real().stat(path, st);
  };
  return c;
}

TEST(PstatClaimScan, EachOwnersProcessIsAskedAboutOncePerScan) {
  test::TempDir root(true);
  test::EnvVar size("VORN_PSTAT_SIZE", "200");
  ASSERT_EQ(pstat_attach(nullptr), 0);
  const uint32_t self = plat::plat_process_current_id();
  // Entries 2..200 owned by two running processes, in turns; entry 1 free.
  for (int n = 2; n <= 200; ++n) {
    uint8_t* e = pstat_entry(n);
    e[kPeMark] = kPeMarkOwned;
    put_le(e + kPePid, n % 2 == 0 ? self : 1u, 4);
  }
  ASSERT_EQ(pstat_lock(self), 1);
  const plat::PlatCalls counting = counting_calls();
  g_proc_calls = 0;
  const plat::PlatCalls* before = plat::plat_calls_replace(&counting);
  int claimed = pstat_claim_partition_for(4242);
  plat::plat_calls_replace(before);
  pstat_unlock();
  EXPECT_EQ(claimed, 1);
  // Two owners: one question each (two files at most, for a process whose
  // executable link may not be read).
  EXPECT_LE(g_proc_calls, 4);
  EXPECT_GE(g_proc_calls, 2);
  pstat_detach();
  pstat_close_objects();
}

}  // namespace
}  // namespace vorn
