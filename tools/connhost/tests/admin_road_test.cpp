// The administration group's road, as a member that is no other group's
// takes it on a root made as the install makes it: the programs register
// themselves, the console configures, installs, stops, uninstalls and
// removes a service. A service that logs callers in runs as the account
// that starts it, so started by the member it stops with an event that says
// why; started by root it serves a login.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/base/plat_path.h"
#include "platform/logon/tests/other_account.h"
#include "testsupport/socket_pair.h"
#include "testsupport/testsupport.h"
#include "tools/connhost/tests/connhost_root.h"
#include "tools/connhost/tests/login_fixture.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using namespace vorn::test;

// The administration group, and a member of it alone.
constexpr uid_t kMember = plat::kTestSessionUids[0];
constexpr const char* kAdminGroup = "4350";

class LongAdministrationGroup : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
    ASSERT_TRUE(plat::test_open_to_others(root_.path()));
    // The platform's folders as `cmake --install` makes them, the programs
    // going into the root's bin.
    const ProgramRun made = run_program(
        VORN_CMAKE, {"-DCMAKE_INSTALL_PREFIX=" + root_.path(), "-P", VORN_INSTALL_FOLDERS},
        {"VORN_PLATFORM_ROOT=" + root_.path(), std::string("VORN_ADMIN_GROUP=") + kAdminGroup}, root_.path(), 60000);
    ASSERT_EQ(made.exit_code, 0) << made.out << made.err;
    // The programs in the root, as installed (a link would name the build
    // tree as the program's own path).
    for (const auto& [name, built] : {std::pair<std::string, std::string>{"connhost", VORN_CONNHOST},
                                      {"hostconsole", VORN_HOSTCONSOLE},
                                      {"vorn_standin", VORN_STANDIN}}) {
      std::filesystem::create_directories(root_.file("bin"));
      std::error_code ec;
      std::filesystem::create_hard_link(built, root_.file("bin/" + name), ec);
      if (ec) std::filesystem::copy_file(built, root_.file("bin/" + name));
    }
  }

  // Runs the program /bin/<name> of the root with args, as root (uid 0) or as
  // the account uid with the supplementary groups groups, with the wrappers'
  // variables for the service it may start.
  ProgramRun run_as(uid_t uid, const char* groups, const std::string& name, const std::vector<std::string>& args) {
    static int runs = 0;
    const auto vars = accounts_.for_start();
    std::vector<std::string> env{
        "VORN_PLATFORM_ROOT=" + root_.path(), std::string("VORN_ADMIN_GROUP=") + kAdminGroup,
        "VORN_SERVICE_PASSENV=ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS " + PamAccounts::pass_names()};
    for (const std::string& pass : {std::string("LD_PRELOAD"), std::string("PAM_WRAPPER"),
                                    std::string("PAM_WRAPPER_SERVICE_DIR"), std::string("PAM_WRAPPER_DISABLE_DEEPBIND"),
                                    std::string("UID_WRAPPER_DISABLE_DEEPBIND"), std::string("NSS_WRAPPER_PASSWD"),
                                    std::string("NSS_WRAPPER_GROUP"), std::string("NSS_WRAPPER_DISABLE_DEEPBIND")})
      if (const char* v = std::getenv(pass.c_str()); v != nullptr) env.push_back(pass + "=" + v);
    return plat::test_run_program_as(uid, groups, root_.file("bin/" + name), args, env,
                                     root_.file("out" + std::to_string(++runs)), 90000);
  }

  // The status word -e lists for the service Telnet ("" when not listed).
  std::string status_of_telnet() {
    const std::string listed = run_as(0, "", "hostconsole", {"-e"}).out;
    const size_t at = listed.find("\r\nTelnet ");
    if (at == std::string::npos) return "";
    const size_t from = listed.find_first_not_of(' ', at + 8);
    return listed.substr(from, listed.find("  ", from) - from);
  }

  std::string admin_value(const char* name) { return read_sz("SOFTWARE\\Wendmoor\\HostConsole", name); }

  TempDir root_{true};
  EnvVar admin_{"VORN_ADMIN_GROUP", kAdminGroup};
  EnvVar no_group_{"VORN_OBJECT_GROUP", nullptr};
  PamAccounts accounts_;
};

TEST_F(LongAdministrationGroup, AMemberTakesEveryStepAndAServiceThatLogsCallersInMustBeStartedByRoot) {
  const uint16_t port = free_port();
  const struct {
    std::vector<std::string> args;
    const char* program;
  } steps[] = {
      {{"/RegServer"}, "connhost"},
      {{"/RegServer"}, "hostconsole"},
      {{"/RegServer"}, "vorn_standin"},
      {{"-a", "Telnet", "-p", "Standin", "-l", std::to_string(port), "-L"}, "hostconsole"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(std::string(step.program) + " " + step.args.front());
    const ProgramRun r = run_as(kMember, kAdminGroup, step.program, step.args);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  }
  EXPECT_EQ(admin_value("ServicePath"), "/bin/connhost");
  EXPECT_EQ(admin_value("Path"), "/bin/hostconsole");
  EXPECT_EQ(read_sz("SOFTWARE\\Wendmoor\\HostConsole\\Servers\\Standin", "Path"), "/bin/vorn_standin");
  EXPECT_EQ(status_of_telnet(), "Not Installed");

  // Installed and started by the member, the service runs as the member: it
  // says why it cannot serve and stops.
  EXPECT_EQ(run_as(kMember, kAdminGroup, "hostconsole", {"-i", "Telnet"}).exit_code, 0);
  EXPECT_TRUE(wait_event("Telnet", "Service Telnet cannot log callers in: it runs as the account 4301"))
      << events_of("Telnet");
  EXPECT_EQ(status_of_telnet(), "Not Running");

  // Started by root, it serves.
  EXPECT_EQ(run_as(0, "", "hostconsole", {"-s", "Telnet"}).exit_code, 0);
  EXPECT_EQ(status_of_telnet(), "Listening") << events_of("Telnet");
  DialogueClient c;
  EXPECT_TRUE(log_in(c, port, "tester", "secret")) << c.seen << events_of("Telnet");
  ASSERT_TRUE(c.send_line(".exit 0") && c.closed(20000)) << c.seen;

  // And the member stops, uninstalls and removes it.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"-t", "Telnet"}, {"-u", "Telnet"}}) {
    SCOPED_TRACE(args.front());
    EXPECT_EQ(run_as(kMember, kAdminGroup, "hostconsole", args).exit_code, 0);
  }
  EXPECT_EQ(status_of_telnet(), "Not Installed");
  EXPECT_EQ(run_as(kMember, kAdminGroup, "hostconsole", {"-r", "Telnet"}).exit_code, 0);
  EXPECT_EQ(status_of_telnet(), "");
}

// Neither root nor a member: the registrations are refused with an error
// and write nothing.
TEST_F(LongAdministrationGroup, RegistrationsOfAnAccountOutsideTheGroupAreRefused) {
  const uid_t outsider = plat::kTestSessionUids[1];
  for (const char* program : {"connhost", "hostconsole", "vorn_standin"}) {
    SCOPED_TRACE(program);
    const ProgramRun r = run_as(outsider, "", program, {"/RegServer"});
    EXPECT_EQ(r.exit_code, 1) << r.err;
    if (std::string(program) == "connhost") {
      EXPECT_EQ(r.err.rfind("connhost: cannot record ServicePath", 0), 0u) << r.err;
    }
  }
  EXPECT_EQ(admin_value("ServicePath"), "");
  EXPECT_EQ(admin_value("Path"), "");
  EXPECT_EQ(read_sz("SOFTWARE\\Wendmoor\\HostConsole\\Servers\\Standin", "Path"), "");
}

}  // namespace
}  // namespace vorn
