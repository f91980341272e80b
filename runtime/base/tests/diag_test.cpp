#include "runtime/base/diag.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "platform/plat_process.h"
#include "runtime/base/text.h"

namespace vorn {
namespace {

class EnvScope {
 public:
  EnvScope(const char* name, const char* value) : name_(name) {
    env_put(name, std::strlen(name), value, std::strlen(value));
  }
  ~EnvScope() { env_put(name_, std::strlen(name_), nullptr, 0); }

 private:
  const char* name_;
};

TEST(Debugger, NoneAttachedMeansNoBreakAndAnAnnouncedWait) {
  ASSERT_FALSE(debugger_attached());  // the test runs without a debugger
  EXPECT_EQ(debugger_break(), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_FALSE(debugger_wait_polls(1));
  const std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "Process " + std::to_string(plat::plat_process_current_id()) + " waiting to be debugged...\n");
}

TEST(Debugger, AvailabilityAndLaunchFollowMsvc) {
  EXPECT_FALSE(debugger_available());
  EXPECT_EQ(debugger_launch(), 0);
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
  EXPECT_FALSE(product_suite_has("Terminal Server"));
  EXPECT_FALSE(ts_probe(nullptr, 0, nullptr, 0));
}

}  // namespace
}  // namespace vorn
