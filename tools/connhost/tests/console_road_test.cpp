// The connection service administered by the console program as an
// administrator runs it: hostconsole in processes of its own, configuring,
// installing, starting, listing and stopping services whose program is
// connhost and whose session is the stand-in (port 0: one session for the
// service's life). Every name of this machine reaches its services; another
// machine's name is refused. Service names of every length a service may
// have install and run; a longer one is refused when it is configured.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/base/plat_path.h"
#include "platform/logon/plat_account.h"
#include "testsupport/testsupport.h"
#include "tools/common/service/service.h"
#include "tools/connhost/tests/connhost_root.h"

namespace vorn {
namespace {

using namespace vorn::test;

// The host name the console runs under in a namespace of its own, when the
// test may make one (as root): a name with a domain, whose first part is a
// name of this machine too.
constexpr char kNamespaceHost[] = "vornbox.example.test";

class ConsoleRoad {
 public:
  ConsoleRoad() {
    set_values(kHostConsoleKeyPath, {{"ServicePath", root_.connhost()}});
    std::filesystem::create_directories(out_.path());
  }

  // Runs hostconsole with args; with host, in a host-name namespace of its
  // own whose host name is host.
  ProgramRun run(const std::vector<std::string>& args, const std::string& host = "") {
    std::vector<std::string> env{"VORN_PLATFORM_ROOT=" + plat::plat_root(),
                                 std::string("VORN_SERVICE_PASSENV=") + std::getenv("VORN_SERVICE_PASSENV")};
    if (const char* admin = std::getenv("VORN_ADMIN_GROUP"); admin != nullptr)
      env.push_back(std::string("VORN_ADMIN_GROUP=") + admin);
    std::string program = VORN_HOSTCONSOLE;
    std::vector<std::string> all = args;
    if (!host.empty()) {
      program = "/usr/bin/unshare";
      all = {"--uts", "/bin/sh", "-c", "hostname \"$0\" && exec \"$@\"", host, VORN_HOSTCONSOLE};
      all.insert(all.end(), args.begin(), args.end());
    }
    return run_program(program, all, env, out_.path(), 120000);
  }

  // The Status column of the service display in a listing of -e ("" when it
  // is not listed).
  static std::string status_in(const std::string& listing, const std::string& display) {
    for (size_t at = 0; at < listing.size();) {
      size_t end = listing.find('\n', at);
      if (end == std::string::npos) end = listing.size();
      const std::string line = listing.substr(at, end - at);
      at = end + 1;
      if (line.rfind(display + " ", 0) != 0) continue;
      // The name's column is padded; the status ends at the next two blanks.
      const size_t from = line.find_first_not_of(' ', display.size());
      if (from == std::string::npos) return "";
      return line.substr(from, line.find("  ", from) - from);
    }
    return "";
  }

  std::string status(const std::string& display) { return status_in(run({"-e"}).out, display); }

  void track(const std::string& service_name) const { root_.track(service_name); }

 private:
  ConnhostRoot root_{false};
  TempDir out_;
};

// --- this machine --------------------------------------------------------------------

TEST(LongConsoleMachines, EveryNameOfThisMachineReachesItsServicesAndAnotherIsRefused) {
  ConsoleRoad road;
  road.track("ByName");
  ASSERT_EQ(road.run({"-a", "ByName", "-p", "StandIn", "-c", "-w"}).exit_code, 0);
  ASSERT_EQ(road.run({"-i", "ByName"}).exit_code, 0);
  ASSERT_EQ(road.status("ByName"), "Running");

  // As root the console runs under a host name with a domain of its own;
  // otherwise under this machine's, whose first part is a row only when it
  // has a domain.
  const bool own_host = plat::plat_current_user_id() == 0;
  const std::string host = own_host ? kNamespaceHost : plat::plat_machine_name();
  const size_t dot = host.find('.');
  const struct {
    const char* what;
    std::string name;
    bool local;
  } cases[] = {
      {"a dot", ".", true},
      {"localhost", "localhost", true},
      {"LOCALHOST", "LOCALHOST", true},
      {"the host name", host, true},
      {"the first part of the host name", dot == std::string::npos ? "" : host.substr(0, dot), true},
      {"another name", "otherbox", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.name.empty()) {
      std::printf("(no row for the first part of a host name: %s has no domain)\n", host.c_str());
      continue;
    }
    if (road.status("ByName") != "Running") {
      ASSERT_EQ(road.run({"-s", "ByName"}).exit_code, 0);
    }
    ASSERT_EQ(road.status("ByName"), "Running");
    const std::string ns = own_host ? host : "";
    const ProgramRun listed = road.run({"-m", c.name, "-e"}, ns);
    const ProgramRun stopped = road.run({"-m", c.name, "-t", "ByName"}, ns);
    if (c.local) {
      EXPECT_EQ(listed.exit_code, 0) << listed.err;
      EXPECT_EQ(ConsoleRoad::status_in(listed.out, "ByName"), "Running") << listed.out;
      EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
      EXPECT_EQ(road.status("ByName"), "Not Running") << "-t stopped the service";
    } else {
      EXPECT_EQ(listed.exit_code, 1) << "exit code: the index of -m";
      EXPECT_EQ(listed.out, "");
      EXPECT_EQ(stopped.exit_code, 1);
      EXPECT_EQ(road.status("ByName"), "Running") << "another machine's -t stops nothing here";
    }
  }
  EXPECT_EQ(road.run({"-u", "ByName"}).exit_code, 0);
  EXPECT_EQ(road.status("ByName"), "Not Installed");
}

// --- names at their limits -----------------------------------------------------------

TEST(LongConsoleNames, NamesOfEveryLengthAServiceMayHaveInstallAndRunAndLongerAreRefused) {
  ConsoleRoad road;
  const size_t lengths[] = {87, 88, 100, 101, 219, 255, 256};
  char letter = 'a';
  for (size_t length : lengths) {
    const std::string name(length, letter++);
    SCOPED_TRACE(std::to_string(length) + " characters");
    road.track(name);
    const std::vector<std::string> add{"-a", name, "-p", "StandIn", "-c", "-w"};
    const ProgramRun added = road.run(add);
    if (length > kServiceTextSize - 1) {
      EXPECT_EQ(added.exit_code, static_cast<int>(add.size() + 1)) << "refused: the argument count";
      EXPECT_EQ(road.run({"-i", name}).exit_code, 0);
      EXPECT_EQ(road.run({"-s", name}).exit_code, 0);
      EXPECT_EQ(road.status(name), "") << "nothing was configured, installed or started";
      continue;
    }
    ASSERT_EQ(added.exit_code, 0) << added.err;
    EXPECT_EQ(road.status(name), "Not Installed");
    EXPECT_EQ(road.run({"-i", name}).exit_code, 0);
    EXPECT_EQ(road.status(name), "Running") << "installed and started";
    EXPECT_EQ(road.run({"-t", name}).exit_code, 0);
    EXPECT_EQ(road.status(name), "Not Running");
    EXPECT_EQ(road.run({"-s", name}).exit_code, 0);
    EXPECT_EQ(road.status(name), "Running") << "started again";
    EXPECT_EQ(road.run({"-u", name}).exit_code, 0);
    EXPECT_EQ(road.status(name), "Not Installed");
    EXPECT_FALSE(has_event(name, "Start service ctrl dispatcher failed"));
  }
}

}  // namespace
}  // namespace vorn
