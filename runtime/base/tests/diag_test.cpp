/*
 * Checks debugger detection and launch, the remote session probes, the product suite lookup and
 * the start of the profiler. The answers depend on process-wide state: registry keys written
 * through reg_put and environment variables set for the length of a scope. A test therefore first
 * asks with the key or variable absent, then adds it and asks again. The profiler tests point PATH
 * at a temporary folder, which decides whether a tool is found and lets a script stand in for it.
 */
#include "runtime/base/diag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/proc/plat_process.h"
#include "platform/registry/plat_registry.h"
#include "runtime/base/text.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

// Sets a variable for the length of a scope. The destructor puts a null value instead of an
// earlier one, so a value from before the scope is not brought back.
class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) {
    env_put(name, std::strlen(name), value, std::strlen(value));
  }
  ~EnvScope() { env_put(name_, std::strlen(name_), nullptr, 0); }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers pass literals.
  const char* name_;
};

TEST(Debugger, NoneAttachedMeansNoBreakAndAnAnnouncedWait) {
  ASSERT_FALSE(debugger_attached());  // the test runs without a debugger
  EXPECT_EQ(debugger_break(), 0);
  ::testing::internal::CaptureStderr();
  // With one poll and no debugger the wait gives up and returns false, yet the announcement must
  // already have been written to stderr.
  EXPECT_FALSE(debugger_wait_polls(1));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "Process " + std::to_string(plat::plat_process_current_id()) + " waiting to be debugged...\n");
}

// Creates HKEY_LOCAL_MACHINE\path (and sets name to the value bytes when
// name is given).
void reg_put(const char* path, const char* name = nullptr, uint32_t type = REG_NONE, const std::string& value = {}) {
  // A failed ASSERT in this helper returns from the helper only; the calling test goes on.
  HKEY key = nullptr;
  ASSERT_EQ(plat::plat_reg_create_key_ex(HKEY_LOCAL_MACHINE, path, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // Without a name just the key is created, which is enough where its mere presence is tested. The
  // value's size is passed in full, so embedded nulls are stored.
  if (name != nullptr) {
    EXPECT_EQ(plat::plat_reg_set_value_ex(key, name, 0, type, value.data(), static_cast<uint32_t>(value.size())),
              ERROR_SUCCESS);
  }
  plat::plat_reg_close_key(key);
}

TEST(Debugger, AvailabilityFollowsMsvcOrTheRegisteredJitDebugger) {
  test::TempDir root(true);
  EXPECT_FALSE(debugger_available());
  EXPECT_EQ(debugger_launch(), 0);
  reg_put("SOFTWARE\\Microsoft\\VisualStudio\\Debugger\\JIT");
  EXPECT_TRUE(debugger_available());
  EXPECT_EQ(debugger_launch(), 0);  // nothing attached to break into
}

TEST(Debugger, AvailabilityAndLaunchFollowMsvc) {
  test::TempDir root(true);
  EXPECT_FALSE(debugger_available());
  EXPECT_EQ(debugger_launch(), 0);
  // Here the variable alone makes a debugger available, with no JIT key written in this test.
  EnvScope msvc("MSVC", "1");
  EXPECT_TRUE(debugger_available());
  EXPECT_EQ(debugger_launch(), 0);  // nothing attached to break into
  EnvScope off("VORN_DEBUG_DISABLE", "1");
  EXPECT_FALSE(debugger_attached());
}

TEST(RemoteSession, ProbesGiveTheLocalAnswerAndClearOutputs) {
  char name[16];
  unsigned char id[4];
  std::strcpy(name, "junk");
  // The 0xAA filler and the "junk" text show that the outputs are cleared even though the probe
  // returns false.
  std::memset(id, 0xAA, sizeof id);
  EXPECT_FALSE(ts_probe(name, sizeof name, id, sizeof id));
  EXPECT_STREQ(name, "");
  for (unsigned char b : id) EXPECT_EQ(b, 0);
  EXPECT_FALSE(terminal_session_remote());
  EXPECT_FALSE(ts_session_nonzero());
  std::strcpy(name, "junk");
  EXPECT_FALSE(ts_client_name(name, sizeof name));
  EXPECT_STREQ(name, "");
  EXPECT_FALSE(ts_client_hardware_id(id, sizeof id));
  EXPECT_FALSE(ts_client_ipv4(id));
  // Null outputs with zero sizes are accepted.
  EXPECT_FALSE(ts_probe(nullptr, 0, nullptr, 0));
}

TEST(ProductSuite, MatchesOneWholeNameOfTheList) {
  test::TempDir root(true);
  EXPECT_FALSE(product_suite_has("Terminal Server"));  // no key
  const char* key = "System\\CurrentControlSet\\Control\\ProductOptions";
  // The length is explicit because a plain conversion would stop at the first null: 11 bytes for
  // Enterprise, 16 for Terminal Server, each with its terminator, and 1 to end the list make 28.
  reg_put(key, "ProductSuite", REG_MULTI_SZ, std::string("Enterprise\0Terminal Server\0\0", 28));
  struct Case {
    const char* name;
    bool has;
  } cases[] = {
      {"Terminal Server", true}, {"Enterprise", true}, {"Terminal", false}, {"terminal server", false}, {"", false}};
  for (const auto& c : cases) EXPECT_EQ(product_suite_has(c.name), c.has) << c.name;
  // The last name without its terminator still counts; another type does not.
  reg_put(key, "ProductSuite", REG_MULTI_SZ, std::string("Enterprise\0Blade", 16));
  EXPECT_TRUE(product_suite_has("Blade"));
  reg_put(key, "ProductSuite", REG_SZ, std::string("Blade\0", 6));
  EXPECT_FALSE(product_suite_has("Blade"));
}

}  // namespace
}  // namespace vorn

namespace vorn {
namespace {

TEST(Profiler, WithoutBcNothingIsStartedAndWithoutTheProfilerNothingIsWaitedFor) {
  test::EnvVar bc("BC", nullptr);
  EXPECT_EQ(profiler_attach(), nullptr);
  test::TempDir empty;
  // An empty folder as the whole PATH means the tool cannot be found; the value of BC is returned
  // all the same.
  test::EnvVar path("PATH", empty.path().c_str());
  bc.set("c:/perf/out");
  const char* got = profiler_attach();
  ASSERT_NE(got, nullptr);
  EXPECT_STREQ(got, "c:/perf/out");
}

TEST(LongProfiler, TheProfilerIsStartedOnThisProcessWithTheFolderInBackslashes) {
  test::TempDir bin;
  std::string record = bin.file("args");
  // The script stands in for the profiler and writes its arguments to the record file, each
  // followed by a bar, so that their number and order can be compared as one string.
  ASSERT_TRUE(test::write_file(bin.file("vsperfcmd"), "#!/bin/sh\nprintf '%s|' \"$@\" > '" + record + "'\n"));
  // Without the execute permission the script could not be started.
  std::filesystem::permissions(bin.file("vsperfcmd"), std::filesystem::perms::owner_all);
  test::EnvVar path("PATH", (bin.path() + ":/usr/bin:/bin").c_str());
  test::EnvVar bc("BC", "c:/perf/out");
  EXPECT_STREQ(profiler_attach(), "c:/perf/out");
  // The record is read straight after the call, so the tool must have finished by the time
  // profiler_attach returns. Only the argument has backslashes; the returned folder keeps its
  // forward slashes.
  EXPECT_EQ(test::read_file(record), "/start:sample|/output:c:\\perf\\out\\master\\perf|/attach:" +
                                         std::to_string(plat::plat_process_current_id()) + "|/timer:50000|");
}

}  // namespace
}  // namespace vorn
