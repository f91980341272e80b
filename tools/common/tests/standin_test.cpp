// The stand-in session program itself: what later tests rely on it to do.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/logon/plat_account.h"
#include "platform/registry/plat_registry.h"
#include "platform/res/plat_res_layout.h"
#include "platform/res/plat_resource.h"
#include "runtime/pstat/pstat.h"
#include "testsupport/testsupport.h"
#include "tools/common/registry/reghelp.h"
#include "tools/common/tests/standin/standin_driver.h"

namespace vorn {
namespace {

class StandInProgram : public ::testing::Test {
 protected:
  void SetUp() override { pstat_close_objects(); }
  void TearDown() override { pstat_close_objects(); }
  std::string file(const std::string& name) const { return root_.file(name); }
  test::TempDir root_{true};
};

TEST_F(StandInProgram, EchoesItsInputAndAnswersAboutItself) {
  (void)test::write_file(file("in.txt"), "hello there\r\n.uid\n.gid\n.groups\n.fds\n.env\n.part\n");
  test::EnvVar marker("STANDIN_MARKER", "m1");
  test::StandIn s({"-n", "-net", "x y"}, file("out.txt"), file("in.txt"));
  ASSERT_TRUE(s.started());
  EXPECT_EQ(s.wait_exit(), 0);
  const std::string out = s.output();
  // The -n is absent from the echoed arguments and part is -1; the remaining arguments are joined
  // by single spaces, so "-net" and "x y" read as "-net x y".
  EXPECT_NE(out.find("STANDIN pid=" + std::to_string(s.pid()) + " part=-1 args=-net x y\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\r\nhello there\r\n"), std::string::npos);
  EXPECT_NE(out.find("uid " + std::to_string(plat::plat_current_user_id()) + "\r\n"), std::string::npos);
  EXPECT_NE(out.find("gid " + std::to_string(plat::plat_current_group_id()) + "\r\n"), std::string::npos);
  EXPECT_NE(out.find("\r\ngroups"), std::string::npos);
  // Started through the platform layer, it holds the standard descriptors
  // and only what it opened itself (the kernel objects of its events).
  EXPECT_NE(out.find("fds 0 1 2 "), std::string::npos);
  EXPECT_NE(out.find("env STANDIN_MARKER=m1\r\n"), std::string::npos);
  // One contiguous string, so it also proves the order: the environment list closes with "env.",
  // the .part answer follows directly, and nothing comes between it and the stop line.
  EXPECT_NE(out.find("env.\r\npart -1\r\nSTOP eof\r\n"), std::string::npos);
}

TEST_F(StandInProgram, ExitCommandEndsWithItsCodeAndReleasesTheEntry) {
  (void)test::write_file(file("in.txt"), ".exit 7\n");
  test::StandIn s({}, file("out.txt"), file("in.txt"));
  ASSERT_TRUE(s.ready());
  EXPECT_EQ(s.wait_exit(), 7);
  EXPECT_NE(s.output().find("STOP exit"), std::string::npos);
  // The entry is looked up only after wait_exit, since a running session could still hold it. A
  // result of 0 means that no entry carries this pid any more.
  pstat_read_ids();
  PstatOptions o{};
  ASSERT_EQ(pstat_attach(&o), 0);
  EXPECT_EQ(pstat_find_partition(s.pid()), 0);
  pstat_detach();
}

TEST_F(StandInProgram, SetsTheConnectionServicesUpEventAndHonoursItsTerminateEvent) {
  test::StandIn s({"-n", "-w"}, file("out.txt"));
  ASSERT_TRUE(s.ready());
  char name[32];
  // The two names format the pid differently: 43981 gives CONNHOST_EVENT_0000ABCD here but
  // CONNHOST_TERMINATE_abcd below. The longer form needs at most 28 bytes with its terminator, so
  // both fit.
  std::snprintf(name, sizeof name, "CONNHOST_EVENT_%08X", s.pid());
  plat::PlatObjectHandle up = plat::plat_event_create(name, true, false, true);
  ASSERT_NE(up, nullptr);
  // A zero timeout only polls, so the event must already be set by the time ready() has returned.
  EXPECT_EQ(plat::plat_wait(up, 0), WAIT_OBJECT_0);  // set by the session, latched until taken
  plat::plat_close_handle(up);
  std::snprintf(name, sizeof name, "CONNHOST_TERMINATE_%x", s.pid());
  plat::PlatObjectHandle ev = plat::plat_event_open(name);
  ASSERT_NE(ev, nullptr);
  EXPECT_TRUE(plat::plat_event_set(ev));
  plat::plat_close_handle(ev);
  EXPECT_EQ(s.wait_exit(), 0);
  EXPECT_NE(s.output().find("SIGNAL 15\r\nSTOP terminate"), std::string::npos);
}

// The text value name of the key path under HKEY_LOCAL_MACHINE; "(missing)"
// when the key or the value cannot be read.
std::string machine_text(const char* path, const char* name) {
  HKEY key = nullptr;
  if (plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS) return "(missing)";
  char text[512];
  uint32_t size = sizeof text;
  // Unlike the registry calls around it, this one reports success as nonzero; text is used only
  // then, because it is otherwise uninitialised.
  const int read = registry_read_string(key, name, nullptr, text, &size);
  plat::plat_reg_close_key(key);
  return read != 0 ? std::string(text) : "(missing)";
}

TEST_F(StandInProgram, RegistersItselfAsAProviderAndUnregisters) {
  constexpr char kProvider[] = "SOFTWARE\\Wendmoor\\HostConsole\\Servers\\Standin";
  constexpr char kEventSource[] = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Standin";
  // The console's path, which the provider's event source names as its message file.
  HKEY console = nullptr;
  ASSERT_EQ(plat::plat_reg_create_key_ex(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wendmoor\\HostConsole", 0, KEY_ALL_ACCESS,
                                         nullptr, &console, nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(registry_set_string(console, "Path", "/bin/hostconsole"), ERROR_SUCCESS);
  plat::plat_reg_close_key(console);

  // The two switches differ in prefix and letter case, so both spellings are covered.
  test::StandIn reg({"/RegServer"}, file("reg.txt"));
  EXPECT_EQ(reg.wait_exit(), 0) << reg.output();
  EXPECT_EQ(reg.output().find("STANDIN"), std::string::npos);  // no session started
  // The registered path must be the canonical one, with symbolic links resolved.
  EXPECT_EQ(machine_text(kProvider, "Path"), std::filesystem::canonical(VORN_STANDIN).string());
  EXPECT_EQ(machine_text(kProvider, "ServiceName"), "Stand-in session");
  HKEY source = nullptr;
  // Shows that the source key exists now; without this, its absence after unregistering would
  // prove nothing.
  ASSERT_EQ(plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, kEventSource, 0, KEY_READ, &source), ERROR_SUCCESS);
  plat::plat_reg_close_key(source);

  test::StandIn unreg({"-unregserver"}, file("unreg.txt"));
  EXPECT_EQ(unreg.wait_exit(), 0) << unreg.output();
  HKEY gone = nullptr;
  // The exact error matters: a key that is still there but refuses access would fail the check.
  EXPECT_EQ(plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, kProvider, 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, kEventSource, 0, KEY_READ, &gone), ERROR_FILE_NOT_FOUND);
}

TEST_F(StandInProgram, EndsOnSigterm) {
  test::StandIn s({"-w"}, file("out.txt"));
  // A SIGTERM that arrives before a handler is installed ends a process by default, with no stop
  // line, so the signal waits for ready().
  ASSERT_TRUE(s.ready());
  EXPECT_EQ(test::run_program("/bin/kill", {"-TERM", std::to_string(s.pid())}, {}, root_.path()).exit_code, 0);
  EXPECT_EQ(s.wait_exit(), 0);
  EXPECT_NE(s.output().find("STOP sigterm"), std::string::npos);
}

TEST_F(StandInProgram, CarriesTheCapabilityResource) {
  plat::ResModule* m = plat::plat_res_open_file(test::link_into_root("vorn_standin", VORN_STANDIN));
  ASSERT_NE(m, nullptr);
  std::span<const uint8_t> cap;
  ASSERT_TRUE(plat::plat_res_find(m, plat::kResRcdata, 29765, plat::kResLangAny, cap));
  // The span does not own its bytes, so they are compared before the module is closed. The match
  // is exact in length as well as content.
  EXPECT_EQ(std::vector<uint8_t>(cap.begin(), cap.end()), (std::vector<uint8_t>{1, 0, 1, 0}));
  plat::plat_res_close(m);
}

}  // namespace
}  // namespace vorn
