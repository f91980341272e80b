// The connection service as a program: installed, started and stopped by the
// service manager from this process, with the stand-in session program as
// its session (port 0); its console mode under the pre-NT setting, driven
// through its named events; its configuration failures, as event texts in
// the event log and error codes; and its registration switch.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"
#include "platform/eventlog/plat_eventlog.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "platform/logon/plat_account.h"
#include "platform/logon/tests/other_account.h"
#include "platform/proc/plat_process.h"
#include "platform/registry/plat_registry.h"
#include "platform/registry/tests/hive_plant.h"
#include "platform/svc/plat_svc.h"
#include "runtime/pstat/pstat.h"
#include "testsupport/testsupport.h"
#include "tools/common/tests/standin/standin_driver.h"
#include "tools/connhost/service/svccore.h"
#include "tools/connhost/tests/connhost_root.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using namespace vorn::test;

// The checks follow the service's life in order: running, session found through the service's
// process id, stop, session gone. The ids and the entry are read while the service runs, because
// the later checks need the session's pid after its parent has stopped.
TEST(ConnhostService, PortZeroRunsOneSessionUntilStopped) {
  // Declared first, so it is destroyed last, after everything below that works inside this root.
  ConnhostRoot root(false);
  Sc scm(plat::plat_svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_NE(scm.h, nullptr);
  // Only the low 16 bits of the port count: 65536 is port 0.
  Sc svc(install_and_start(scm.h, "StandInService", root, [](const std::string& key) {
    set_values(key, {{"Path", kProviderPath}, {"Command", "-w -u tester -f /service.fds"}},
               {{"Port", 65536}});
  }));
  ASSERT_NE(svc.h, nullptr);
  // The state that follows start-pending is returned whatever it is. A failed start would show as
  // stopped, and the assertion ends the test before a process id of no running service is used.
  const SERVICE_STATUS_PROCESS running = wait_leaving(svc.h, SERVICE_START_PENDING, 30000);
  ASSERT_EQ(running.dwCurrentState, SERVICE_RUNNING) << "the session's up event gives running";
  // Compared for equality, not as a mask: a service that also accepted pause or shutdown would
  // fail here.
  EXPECT_EQ(running.dwControlsAccepted, SERVICE_ACCEPT_STOP);
  EXPECT_TRUE(wait_event("StandInService", "The process has started successfully"));

  const uint32_t session = session_of(running.dwProcessId);
  ASSERT_NE(session, 0u);
  EXPECT_EQ(test::read_file(root.file("service.fds")), " 0 1 2") << "the session gets only the standard descriptors";
  // The line breaks on both ends make this match a whole entry, so a longer variable name ending
  // in CONNHOSTNAME, or a longer value, does not pass.
  EXPECT_NE(environ_of(session).find("\nCONNHOSTNAME=StandInService\n"), std::string::npos);
  EXPECT_GT(partition_of(session), 0) << "the session holds its entry";

  SERVICE_STATUS st{};
  ASSERT_TRUE(plat::plat_svc_control(svc.h, SERVICE_CONTROL_STOP, &st)) << plat::plat_last_error();
  const SERVICE_STATUS_PROCESS stopped = wait_leaving(svc.h, SERVICE_STOP_PENDING, 30000);
  EXPECT_EQ(stopped.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  // The entry is checked only after the process is seen to be gone; looked up earlier, it could
  // still belong to a session on its way out.
  EXPECT_TRUE(test::wait_until([&] { return !plat::plat_process_exists(session); }, 10s));
  EXPECT_EQ(partition_of(session), 0) << "the session ended on its terminate event and gave its entry back";
  // Absence is looked up without waiting. That is enough here because the service has already
  // reported stopped.
  EXPECT_FALSE(has_event("StandInService", "Unable to terminate"));
}

TEST(ConnhostService, ASessionThatEndsStopsTheServiceWithAWarning) {
  ConnhostRoot root(false);
  Sc scm(plat::plat_svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_NE(scm.h, nullptr);
  // Without -w the stand-in reads its input, the service's /dev/null, and
  // ends at once with exit code 0.
  Sc svc(install_and_start(scm.h, "ShortSession", root, [](const std::string& key) {
    set_values(key, {{"Path", kProviderPath}, {"Command", "-u short"}}, {{"Port", 0}});
  }));
  ASSERT_NE(svc.h, nullptr);
  SERVICE_STATUS_PROCESS s{};
  // Polls for the final state instead of waiting to leave start-pending: this session may end so
  // soon that running is seen briefly or not at all. A failed query counts as not yet, and s keeps
  // the last answer for the check below.
  ASSERT_TRUE(test::wait_until(
      [&] {
        uint32_t needed = 0;
        return plat::plat_svc_query_status_ex(svc.h, SC_STATUS_PROCESS_INFO, &s, sizeof s, &needed) &&
               s.dwCurrentState == SERVICE_STOPPED;
      },
      30s, 20ms));
  // A session that ends by itself is a normal stop for the service manager; the event below is
  // what tells of it. Configuration failures, in contrast, stop with a service-specific code.
  EXPECT_EQ(s.dwWin32ExitCode, 0u);
  EXPECT_TRUE(wait_event("ShortSession", "The process \"/bin/vorn_standin\" -u short ended with termination code 0"));
}

// The session is started with -i, so setting its terminate event has no effect and the service has
// to end the process itself. A session ended that way cannot give its entry back, which leaves the
// clearing to the service.
TEST(LongConnhostService, StopEndsASessionThatIgnoresItsTerminateEventAndClearsItsEntry) {
  ConnhostRoot root(false);
  Sc scm(plat::plat_svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_NE(scm.h, nullptr);
  Sc svc(install_and_start(scm.h, "HungSession", root, [](const std::string& key) {
    set_values(key, {{"Path", kProviderPath}, {"Command", "-w -i"}}, {{"Port", 0}});
  }));
  ASSERT_NE(svc.h, nullptr);
  const SERVICE_STATUS_PROCESS running = wait_leaving(svc.h, SERVICE_START_PENDING, 30000);
  ASSERT_EQ(running.dwCurrentState, SERVICE_RUNNING);
  const uint32_t session = session_of(running.dwProcessId);
  ASSERT_NE(session, 0u);
  const int partition = partition_of(session);
  ASSERT_GT(partition, 0);

  // Taken before the control is sent, so that the measured time includes the whole grace period.
  const auto begun = std::chrono::steady_clock::now();
  SERVICE_STATUS st{};
  ASSERT_TRUE(plat::plat_svc_control(svc.h, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOP_PENDING);
  // The limit must stay well above the grace period: 40 polls of 500 ms are 20 s, leaving 30 s for
  // ending the process and reporting the stop.
  const SERVICE_STATUS_PROCESS stopped = wait_leaving(svc.h, SERVICE_STOP_PENDING, 50000);
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(stopped.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  // One second below the full 20 s, as slack for timing. A service that killed the session at once
  // would be far below it.
  EXPECT_GE(took, 19s) << "the session was given its 40 polls of 500 ms";
  // Not polled, unlike the stop of a willing session: the service may report stopped only when the
  // process is gone.
  EXPECT_FALSE(plat::plat_process_exists(session));
  EXPECT_EQ(partition_of(session), 0) << "the ended session's entry was cleared";
}

TEST(ConnhostService, ConfigurationFailuresStopTheServiceWithTheirEventAndAnErrorCode) {
  ConnhostRoot root(false);
  // A provider key that exists but has no Path value, for the last case below; it gets past the
  // opening of the key and fails at the read.
  set_values("SOFTWARE\\Wendmoor\\HostConsole\\Servers\\NoProgram", {{"ServiceName", "none"}});
  Sc scm(plat::plat_svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_NE(scm.h, nullptr);
  // The cases fail one step further each: opening the Parameters key, reading its values, opening
  // the provider key, reading the provider's Path. The event codes rise by one in the same order.
  struct Case {
    const char* name;
    // Empty for the case whose Parameters key must not exist; the others write the key and leave
    // one thing wrong.
    std::function<void(const std::string&)> params;
    uint32_t event;
    // Matched as a part of the event's text, so a case may leave out the error that follows the
    // key's name.
    std::string text;
  } cases[] = {
      {"NoParameters", nullptr, 0xC0002725,
       "Failed to open service key 'System\\CurrentControlSet\\Services\\NoParameters\\Parameters', error File not found. (0x2)"},
      {"NoPath", [](const std::string& key) { set_values(key, {}, {{"Port", 0}}); }, 0xC0002726,
       "Failed to read values from service key 'System\\CurrentControlSet\\Services\\NoPath\\Parameters'"},
      {"PathWithoutKey", [](const std::string& key) { set_values(key, {{"Path", "StandIn"}}, {{"Port", 0}}); },
       0xC0002727, "Failed to open service provider key 'StandIn'"},
      {"ProviderWithoutProgram",
       [](const std::string& key) {
         // The setting names the key with its root, while the expected text for a failed read
         // names it without. A failed open quotes the setting as it was written.
         set_values(key, {{"Path", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wendmoor\\HostConsole\\Servers\\NoProgram"}},
                    {{"Port", 0}});
       },
       0xC0002728,
       "Failed to read value 'Path' from service provider key 'SOFTWARE\\Wendmoor\\HostConsole\\Servers\\NoProgram'"},
  };
  // Every case installs a service of its own name, so an event logged for one case cannot satisfy
  // the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sc svc(install_and_start(scm.h, c.name, root, c.params));
    ASSERT_NE(svc.h, nullptr);
    const SERVICE_STATUS_PROCESS s = wait_leaving(svc.h, SERVICE_START_PENDING, 30000);
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(s.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR) << "a failed service does not stop as a success";
    // This field has a meaning only when the Win32 exit code is ERROR_SERVICE_SPECIFIC_ERROR, so
    // the two are checked together. It repeats the id of the logged event.
    EXPECT_EQ(s.dwServiceSpecificExitCode, c.event);
    EXPECT_TRUE(wait_event(c.name, c.text));
  }
}

// Becomes another account (args[0]: its groups) and writes a provider key of
// its own into the machine hive's file: SOFTWARE\Planted\StandIn, whose
// Path is the stand-in. Exit: test_plant_in_hive's result, 64 when it could
// not become the account.
VORN_TEST_CHILD(connhost_plant_provider) {
  // The account is changed before the hive is touched, so the write succeeds only with that
  // account's rights. It happens in a child process because the test itself must remain root for
  // the rest of its work.
  if (!plat::test_become_other_account(args.at(0))) return 64;
  return plat::test_plant_in_hive(plat::test_machine_hive_file(),
                                  {{"SOFTWARE\\Planted\\StandIn", "Path", "/bin/vorn_standin"}});
}

// The provider key is named by text (Parameters\Path, or the console's
// Services value), and its Path is a program the service runs as root: a key
// of the machine hive, which every session's account may write, is refused,
// and nothing is started.
TEST(ConnhostService, AProviderKeyThatSessionsMayWriteIsRefusedOnBothRoads) {
  if (plat::plat_current_user_id() != 0) GTEST_SKIP() << "needs root to act as another account";
  // The same group number is handed to the planting child below, which makes the child one of the
  // accounts that may write the hive. It is set before either root is created.
  test::EnvVar objects("VORN_OBJECT_GROUP", "4242");
  constexpr char kPlanted[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Planted\\StandIn";
  // The error is part of the expected text: a key that was never planted would also fail to open,
  // but not with access denied.
  const std::string refused =
      std::string("Failed to open service provider key '") + kPlanted + "', error Access denied. (0x5)";
  for (bool pre_nt : {false, true}) {
    SCOPED_TRACE(pre_nt ? "console mode" : "service manager");
    // Each road gets a fresh root, so the key has to be planted again on each pass.
    ConnhostRoot root(pre_nt);
    // The child is no longer root when it writes, so it must be able to reach the hive's file
    // through this directory.
    ASSERT_TRUE(plat::test_open_to_others(root.file("")));
    ASSERT_EQ(test::spawn_child("connhost_plant_provider", {"4242"}).wait(), 0);
    if (!pre_nt) {
      Sc scm(plat::plat_svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
      ASSERT_NE(scm.h, nullptr);
      Sc svc(install_and_start(scm.h, "Planted", root, [&](const std::string& key) {
        set_values(key, {{"Path", kPlanted}, {"Command", "-w"}}, {{"Port", 0}});
      }));
      ASSERT_NE(svc.h, nullptr);
      const SERVICE_STATUS_PROCESS s = wait_leaving(svc.h, SERVICE_START_PENDING, 30000);
      EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
      EXPECT_EQ(s.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR);
      EXPECT_EQ(s.dwServiceSpecificExitCode, 0xC0002727u);
      EXPECT_TRUE(wait_event("Planted", refused));
    } else {
      // In console mode the settings are values of the service's key under Services, not of a
      // Parameters key.
      set_values("SOFTWARE\\Wendmoor\\HostConsole\\Services\\Planted", {{"Path", kPlanted}, {"Command", "-w"}});
      test::TempDir out;
      test::Started connhost(root.connhost(), {"connhost", "Planted"}, out.file("connhost.out"));
      ASSERT_TRUE(connhost.started());
      EXPECT_EQ(connhost.wait_exit(20000), kServiceFailedExitCode);
      // No waiting is needed: the program has exited, so whatever it logged is already there.
      EXPECT_TRUE(has_event("Planted", refused));
    }
  }
}

// --- console mode --------------------------------------------------------------

plat::PlatObjectHandle console_event(const char* format, const char* display) {
  // The display name goes into the event's name with its blanks kept. The test and the program
  // share the object by that name alone, so both must use the same format. The caller owns the
  // returned handle.
  char name[300];
  std::snprintf(name, sizeof name, format, display);
  return plat::plat_event_create(name, true, false, true);
}

TEST(ConnhostConsole, PreNtConsoleModeRunsTheSessionAndKillsItOnItsEvent) {
  ConnhostRoot root(true);
  // With -i the session ignores its terminate event, so its end below can come only from the kill.
  set_values("SOFTWARE\\Wendmoor\\HostConsole\\Services\\Stand In", {{"Path", kProviderPath}, {"Command", "-w -i -f /console.fds"}});
  test::TempDir out;
  // Created before the program starts, so the test has something to wait on however early the
  // session comes up.
  ObjectGuard start(console_event(kServiceStartEventFormat, "Stand In"));
  ASSERT_NE(start.h, nullptr);
  test::Started connhost(root.connhost(), {"connhost", "Stand In"}, out.file("connhost.out"));
  ASSERT_TRUE(connhost.started());
  ASSERT_EQ(plat::plat_wait(start.h, 20000), WAIT_OBJECT_0) << "the session's up event sets the start event";
  const uint32_t session = session_of(connhost.pid());
  ASSERT_NE(session, 0u);
  EXPECT_EQ(test::read_file(root.file("console.fds")), " 0 1 2");
  ASSERT_GT(partition_of(session), 0);

  // Opened before the kill is signalled: the handle keeps the object alive after the program
  // exits, and its state can still be read then.
  ObjectGuard stop(console_event(kServiceStopEventFormat, "Stand In"));
  ObjectGuard kill(console_event(kServiceKillEventFormat, "Stand In"));
  ASSERT_TRUE(plat::plat_event_set(kill.h));
  EXPECT_EQ(connhost.wait_exit(20000), 0);
  // A zero timeout only reads the state; the program has ended, so the event must already be set.
  EXPECT_EQ(plat::plat_wait(stop.h, 0), WAIT_OBJECT_0) << "the stop event tells the console";
  EXPECT_FALSE(plat::plat_process_exists(session));
  EXPECT_EQ(partition_of(session), 0) << "the killed session's entry was cleared";
  // The event source is the display name without its blank: Stand In logs as StandIn.
  EXPECT_FALSE(has_event("StandIn", "The process has started successfully")) << "only errors in console mode";
}

TEST(ConnhostConsole, ConfigurationFailureIsReportedAndEndsWithAnErrorCode) {
  ConnhostRoot root(true);
  test::TempDir out;
  // Missing One yields the service name MissingOne and fails at its key under Services. The name
  // with backslashes yields no service name, so its event comes from connhost.exe and quotes the
  // name as given instead of a path under Services.
  struct Case {
    const char* display;
    const char* source;  // the service's name, or the program's before one is known
    const char* text;
  } cases[] = {
      {"Missing One", "MissingOne", "Failed to open service key 'SOFTWARE\\Wendmoor\\HostConsole\\Services\\Missing One'"},
      {"..\\Servers\\StandIn", "connhost.exe", "Failed to open service key '..\\Servers\\StandIn', error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    test::Started connhost(root.connhost(), {"connhost", c.display}, out.file("connhost.out"));
    ASSERT_TRUE(connhost.started());
    EXPECT_EQ(connhost.wait_exit(20000), kServiceFailedExitCode);
    EXPECT_TRUE(has_event(c.source, c.text));
  }
}

// --- driven by the console's own code ----------------------------------------------

TEST(ConnhostByTheConsole, InstalledStartedAndStoppedOnBothRoads) {
  for (bool pre_nt : {false, true}) {
    SCOPED_TRACE(pre_nt ? "console mode" : "service manager");
    ConnhostRoot root(pre_nt);
    root.track("StandIn");
    set_values(kHostConsoleKeyPath, {{"ServicePath", root.connhost()}});
    ServiceProvider* providers = providers_load();
    ServiceProvider* provider = providers;
    while (provider != nullptr && std::strcmp(provider->key_name, "StandIn") != 0) provider = provider->next;
    ASSERT_NE(provider, nullptr);
    ASSERT_EQ(service_config_add(provider, "Stand In", "-w", "0", 1, 0), 0);
    // The provider found above points into this list, so the list is freed only after the service
    // has been configured from it.
    provider_list_free(providers);
    // Loaded after the service was added, so that the list contains it. The entry found below
    // belongs to the list and is valid until services_free.
    ServiceConfig* list = nullptr;
    char path[kServicePathSize];
    ASSERT_EQ(services_load(&list, path, sizeof path), 0);
    ServiceConfig* svc = service_find(list, "Stand In");
    ASSERT_NE(svc, nullptr);
    EXPECT_EQ(service_install(svc, list, root.connhost().c_str()), 0) << "running once the session is up";
    // Read without waiting, since the install returns only when the session is up.
    EXPECT_EQ(service_state(svc), kServiceRunning);
    EXPECT_EQ(service_stop(svc, 1), 0);
    // This stop also removes the service, so on both roads the state is not installed rather than
    // stopped.
    EXPECT_EQ(service_state(svc), kServiceNotInstalled);
    services_free(list);
  }
}

// --- registration ---------------------------------------------------------------

TEST(ConnhostProgram, RegisterRecordsItsPathAndUnregisterLeavesIt) {
  ConnhostRoot root(false);
  test::TempDir out;
  {
    // The two runs differ in switch sign and case: a slash with mixed case here, a dash with lower
    // case for the unregistering.
    test::Started reg(root.connhost(), {"connhost", "/RegServer"}, out.file("reg.out"));
    EXPECT_EQ(reg.wait_exit(20000), 0);
  }
  const std::string recorded = read_sz("SOFTWARE\\Wendmoor\\HostConsole", "ServicePath");
  // The canonical path has its links resolved, so the recorded value must be that of the real
  // program file, in the platform's form of a path.
  EXPECT_EQ(recorded, plat::plat_path_from_native(std::filesystem::canonical(VORN_CONNHOST).string()));
  // A marker replaces the recorded path, so that an unregistering that deleted the value or wrote
  // it anew would show.
  set_values("SOFTWARE\\Wendmoor\\HostConsole", {{"ServicePath", "kept"}});
  {
    test::Started unreg(root.connhost(), {"connhost", "-unregserver"}, out.file("unreg.out"));
    EXPECT_EQ(unreg.wait_exit(20000), 0);
  }
  EXPECT_EQ(read_sz("SOFTWARE\\Wendmoor\\HostConsole", "ServicePath"), "kept");
}

}  // namespace
}  // namespace vorn
