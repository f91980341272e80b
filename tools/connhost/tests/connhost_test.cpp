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

#include "platform/plat_account.h"
#include "platform/plat_error.h"
#include "platform/plat_eventlog.h"
#include "platform/plat_kobj.h"
#include "platform/plat_path.h"
#include "platform/plat_process.h"
#include "platform/plat_registry.h"
#include "platform/plat_svc.h"
#include "platform/plat_wait.h"
#include "runtime/pstat/pstat.h"
#include "testsupport/testsupport.h"
#include "tools/common/tests/standin/standin_driver.h"
#include "tools/connhost/service/svccore.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;

constexpr char kProviderKey[] = "SOFTWARE\\Wendmoor\\HostConsole\\Servers\\StandIn";
constexpr char kProviderPath[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wendmoor\\HostConsole\\Servers\\StandIn";

void set_values(const std::string& key_path, const std::vector<std::pair<std::string, std::string>>& texts,
                const std::vector<std::pair<std::string, uint32_t>>& numbers = {}) {
  HKEY key = nullptr;
  ASSERT_EQ(plat::plat_reg_create_key_ex(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_ALL_ACCESS, nullptr, &key,
                                         nullptr),
            ERROR_SUCCESS)
      << key_path;
  for (const auto& [name, text] : texts)
    EXPECT_EQ(plat::plat_reg_set_value_ex(key, name.c_str(), 0, REG_SZ, text.c_str(),
                                          static_cast<uint32_t>(text.size() + 1)),
              ERROR_SUCCESS);
  for (const auto& [name, value] : numbers)
    EXPECT_EQ(plat::plat_reg_set_value_ex(key, name.c_str(), 0, REG_DWORD, &value, 4), ERROR_SUCCESS);
  plat::plat_reg_close_key(key);
}

std::string read_sz(const std::string& key_path, const char* name) {
  HKEY key = nullptr;
  if (plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  char buf[512] = {};
  uint32_t size = sizeof buf - 1;
  uint32_t type = 0;
  const uint32_t rc = plat::plat_reg_query_value_ex(key, name, nullptr, &type, buf, &size);
  plat::plat_reg_close_key(key);
  return rc == ERROR_SUCCESS ? std::string(buf) : std::string();
}

// The texts (strings joined) of the Application log's records of source.
std::vector<std::string> event_texts(const std::string& source) {
  std::vector<std::string> out;
  plat::EventLog* log = plat::plat_eventlog_open(nullptr, "Application");
  if (log == nullptr) return out;
  std::vector<uint8_t> buf(1 << 16);
  uint32_t got = 0, needed = 0;
  while (plat::plat_eventlog_read(log, plat::kEventReadSequential | plat::kEventReadForwards, 0, buf.data(),
                                  buf.size(), &got, &needed)) {
    for (size_t at = 0; at < got;) {
      plat::EventRecord r;
      if (!plat::plat_eventlog_parse(buf.data() + at, got - at, r) || r.length == 0) break;
      if (r.source == source) {
        std::string text;
        for (const std::string& s : r.strings) text += s + "\n";
        out.push_back(text);
      }
      at += r.length;
    }
  }
  plat::plat_eventlog_close(log);
  return out;
}

bool has_event(const std::string& source, const std::string& fragment) {
  for (const std::string& t : event_texts(source))
    if (t.find(fragment) != std::string::npos) return true;
  return false;
}

bool wait_event(const std::string& source, const std::string& fragment) {
  return test::wait_until([&] { return has_event(source, fragment); }, 20s, 20ms);
}

// The processes whose parent is pid.
std::vector<uint32_t> children_of(uint32_t pid) {
  std::vector<uint32_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = test::read_file("/proc/" + name + "/stat");
    const size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream in(stat.substr(paren + 2));
    std::string state;
    uint32_t ppid = 0;
    in >> state >> ppid;
    if (ppid == pid && state != "Z") out.push_back(static_cast<uint32_t>(std::stoul(name)));
  }
  return out;
}

std::string environ_of(uint32_t pid) {
  std::string env = test::read_file("/proc/" + std::to_string(pid) + "/environ");
  for (char& c : env)
    if (c == '\0') c = '\n';
  return env;
}

// The partition whose entry names pid (0: none), read under the lock.
int partition_of(uint32_t pid) {
  if (pstat_lock(plat::plat_process_current_id()) == 0) return -1;
  pstat_read_ids();
  PstatOptions options{};
  int n = -1;
  if (pstat_attach(&options) == 0) {
    n = pstat_find_partition(pid);
    pstat_detach();
  }
  (void)pstat_unlock();
  return n;
}

void end_process(uint32_t pid) {
  plat::PlatObjectHandle h = plat::plat_process_open(pid);
  if (h == nullptr) return;
  (void)plat::plat_process_terminate(h, 1);
  plat::plat_close_handle(h);
}

// A platform root with the connection service, the stand-in session program
// and the console's message file in /bin, the stand-in registered as the
// provider StandIn, and the caller an administrator.
class ConnhostRoot {
 public:
  explicit ConnhostRoot(bool pre_nt)
      : admin_("VORN_ADMIN_GROUP", plat::plat_current_user_id() == 0 ? nullptr
                                                        : std::to_string(plat::plat_current_group_id()).c_str()),
        pre_nt_("VORN_WINDOWS_PRE_NT", pre_nt ? "1" : nullptr),
        pass_("VORN_SERVICE_PASSENV", "ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS") {
    connhost_ = test::link_into_root("connhost", VORN_CONNHOST);
    standin_ = test::link_into_root("vorn_standin", VORN_STANDIN);
    set_values("SOFTWARE\\Wendmoor\\HostConsole",
               {{"Path", test::link_into_root("hostconsole", VORN_CONNHOST_MESSAGE_FILE)}});
    set_values(kProviderKey, {{"Path", standin_}, {"ServiceName", "Stand-in"}});
  }
  // Ends the processes of the services a failed test left running.
  ~ConnhostRoot() {
    SC_HANDLE scm = plat::plat_svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    for (const std::string& name : services_) {
      SC_HANDLE h = scm == nullptr ? nullptr : plat::plat_svc_open(scm, name.c_str(), SERVICE_ALL_ACCESS);
      SERVICE_STATUS_PROCESS s{};
      uint32_t needed = 0;
      if (h != nullptr && plat::plat_svc_query_status_ex(h, SC_STATUS_PROCESS_INFO, &s, sizeof s, &needed) &&
          s.dwProcessId != 0) {
        for (uint32_t kid : children_of(s.dwProcessId)) end_process(kid);
        end_process(s.dwProcessId);
      }
      if (h != nullptr) plat::plat_svc_close_handle(h);
    }
    if (scm != nullptr) plat::plat_svc_close_handle(scm);
    pstat_close_objects();
  }
  const std::string& connhost() const { return connhost_; }
  // A file of the root, by its native path.
  std::string file(const std::string& name) const { return root_.file(name); }
  void track(const std::string& name) const { services_.push_back(name); }

 private:
  test::TempDir root_{true};
  test::EnvVar admin_, pre_nt_, pass_;
  std::string connhost_, standin_;
  mutable std::vector<std::string> services_;
};

struct Sc {
  SC_HANDLE h = nullptr;
  explicit Sc(SC_HANDLE handle) : h(handle) {}
  Sc(const Sc&) = delete;
  Sc& operator=(const Sc&) = delete;
  ~Sc() {
    if (h != nullptr) plat::plat_svc_close_handle(h);
  }
};

// Installs the service name running connhost (its Parameters as given:
// nothing when params is empty) and starts it; the service's handle.
SC_HANDLE install_and_start(SC_HANDLE scm, const std::string& name, const ConnhostRoot& root,
                            const std::function<void(const std::string&)>& params) {
  SC_HANDLE h = plat::plat_svc_create(scm, name.c_str(), nullptr, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, root.connhost().c_str(), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
  if (h == nullptr) return nullptr;
  root.track(name);
  if (params) params("System\\CurrentControlSet\\Services\\" + name + "\\Parameters");
  if (!plat::plat_svc_start(h, 0, nullptr)) ADD_FAILURE() << "start: " << plat::plat_last_error();
  return h;
}

SERVICE_STATUS_PROCESS wait_leaving(SC_HANDLE h, uint32_t pending, uint32_t limit_ms) {
  SERVICE_STATUS_PROCESS s{};
  EXPECT_TRUE(plat::plat_svc_wait_status(h, pending, limit_ms, &s)) << plat::plat_last_error();
  return s;
}

// The service's one session process, once it is up.
uint32_t session_of(uint32_t service_pid) {
  std::vector<uint32_t> kids;
  EXPECT_TRUE(test::wait_until([&] { return (kids = children_of(service_pid)).size() == 1; }, 20s, 10ms));
  return kids.empty() ? 0 : kids[0];
}

TEST(ConnhostService, PortZeroRunsOneSessionUntilStopped) {
  ConnhostRoot root(false);
  Sc scm(plat::plat_svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_NE(scm.h, nullptr);
  // Only the low 16 bits of the port count: 65536 is port 0.
  Sc svc(install_and_start(scm.h, "StandInService", root, [](const std::string& key) {
    set_values(key, {{"Path", kProviderPath}, {"Command", "-w -u tester -f /service.fds"}},
               {{"Port", 65536}});
  }));
  ASSERT_NE(svc.h, nullptr);
  const SERVICE_STATUS_PROCESS running = wait_leaving(svc.h, SERVICE_START_PENDING, 30000);
  ASSERT_EQ(running.dwCurrentState, SERVICE_RUNNING) << "the session's up event gives running";
  EXPECT_EQ(running.dwControlsAccepted, SERVICE_ACCEPT_STOP);
  EXPECT_TRUE(wait_event("StandInService", "The process has started successfully"));

  const uint32_t session = session_of(running.dwProcessId);
  ASSERT_NE(session, 0u);
  EXPECT_EQ(test::read_file(root.file("service.fds")), " 0 1 2") << "the session gets only the standard descriptors";
  EXPECT_NE(environ_of(session).find("\nCONNHOSTNAME=StandInService\n"), std::string::npos);
  EXPECT_GT(partition_of(session), 0) << "the session holds its entry";

  SERVICE_STATUS st{};
  ASSERT_TRUE(plat::plat_svc_control(svc.h, SERVICE_CONTROL_STOP, &st)) << plat::plat_last_error();
  const SERVICE_STATUS_PROCESS stopped = wait_leaving(svc.h, SERVICE_STOP_PENDING, 30000);
  EXPECT_EQ(stopped.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_TRUE(test::wait_until([&] { return !plat::plat_process_exists(session); }, 10s));
  EXPECT_EQ(partition_of(session), 0) << "the session ended on its terminate event and gave its entry back";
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
  ASSERT_TRUE(test::wait_until(
      [&] {
        uint32_t needed = 0;
        return plat::plat_svc_query_status_ex(svc.h, SC_STATUS_PROCESS_INFO, &s, sizeof s, &needed) &&
               s.dwCurrentState == SERVICE_STOPPED;
      },
      30s, 20ms));
  EXPECT_EQ(s.dwWin32ExitCode, 0u);
  EXPECT_TRUE(wait_event("ShortSession", "The process \"/bin/vorn_standin\" -u short ended with termination code 0"));
}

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

  const auto begun = std::chrono::steady_clock::now();
  SERVICE_STATUS st{};
  ASSERT_TRUE(plat::plat_svc_control(svc.h, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOP_PENDING);
  const SERVICE_STATUS_PROCESS stopped = wait_leaving(svc.h, SERVICE_STOP_PENDING, 50000);
  const auto took = std::chrono::steady_clock::now() - begun;
  EXPECT_EQ(stopped.dwCurrentState, SERVICE_STOPPED);
  EXPECT_EQ(stopped.dwWin32ExitCode, 0u);
  EXPECT_GE(took, 19s) << "the session was given its 40 polls of 500 ms";
  EXPECT_FALSE(plat::plat_process_exists(session));
  EXPECT_EQ(partition_of(session), 0) << "the ended session's entry was cleared";
}

TEST(ConnhostService, ConfigurationFailuresStopTheServiceWithTheirEventAndAnErrorCode) {
  ConnhostRoot root(false);
  set_values("SOFTWARE\\Wendmoor\\HostConsole\\Servers\\NoProgram", {{"ServiceName", "none"}});
  Sc scm(plat::plat_svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
  ASSERT_NE(scm.h, nullptr);
  struct Case {
    const char* name;
    std::function<void(const std::string&)> params;
    uint32_t event;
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
         set_values(key, {{"Path", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wendmoor\\HostConsole\\Servers\\NoProgram"}},
                    {{"Port", 0}});
       },
       0xC0002728,
       "Failed to read value 'Path' from service provider key 'SOFTWARE\\Wendmoor\\HostConsole\\Servers\\NoProgram'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sc svc(install_and_start(scm.h, c.name, root, c.params));
    ASSERT_NE(svc.h, nullptr);
    const SERVICE_STATUS_PROCESS s = wait_leaving(svc.h, SERVICE_START_PENDING, 30000);
    EXPECT_EQ(s.dwCurrentState, SERVICE_STOPPED);
    EXPECT_EQ(s.dwWin32ExitCode, ERROR_SERVICE_SPECIFIC_ERROR) << "a failed service does not stop as a success";
    EXPECT_EQ(s.dwServiceSpecificExitCode, c.event);
    EXPECT_TRUE(wait_event(c.name, c.text));
  }
}

// --- console mode --------------------------------------------------------------

plat::PlatObjectHandle console_event(const char* format, const char* display) {
  char name[300];
  std::snprintf(name, sizeof name, format, display);
  return plat::plat_event_create(name, true, false, true);
}

TEST(ConnhostConsole, PreNtConsoleModeRunsTheSessionAndKillsItOnItsEvent) {
  ConnhostRoot root(true);
  set_values("SOFTWARE\\Wendmoor\\HostConsole\\Services\\Stand In", {{"Path", kProviderPath}, {"Command", "-w -i -f /console.fds"}});
  test::TempDir out;
  ObjectGuard start(console_event(kServiceStartEventFormat, "Stand In"));
  ASSERT_NE(start.h, nullptr);
  test::Started connhost(root.connhost(), {"connhost", "Stand In"}, out.file("connhost.out"));
  ASSERT_TRUE(connhost.started());
  ASSERT_EQ(plat::plat_wait(start.h, 20000), WAIT_OBJECT_0) << "the session's up event sets the start event";
  const uint32_t session = session_of(connhost.pid());
  ASSERT_NE(session, 0u);
  EXPECT_EQ(test::read_file(root.file("console.fds")), " 0 1 2");
  ASSERT_GT(partition_of(session), 0);

  ObjectGuard stop(console_event(kServiceStopEventFormat, "Stand In"));
  ObjectGuard kill(console_event(kServiceKillEventFormat, "Stand In"));
  ASSERT_TRUE(plat::plat_event_set(kill.h));
  EXPECT_EQ(connhost.wait_exit(20000), 0);
  EXPECT_EQ(plat::plat_wait(stop.h, 0), WAIT_OBJECT_0) << "the stop event tells the console";
  EXPECT_FALSE(plat::plat_process_exists(session));
  EXPECT_EQ(partition_of(session), 0) << "the killed session's entry was cleared";
  EXPECT_FALSE(has_event("StandIn", "The process has started successfully")) << "only errors in console mode";
}

TEST(ConnhostConsole, ConfigurationFailureIsReportedAndEndsWithAnErrorCode) {
  ConnhostRoot root(true);
  test::TempDir out;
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
    provider_list_free(providers);
    ServiceConfig* list = nullptr;
    char path[kServicePathSize];
    ASSERT_EQ(services_load(&list, path, sizeof path), 0);
    ServiceConfig* svc = service_find(list, "Stand In");
    ASSERT_NE(svc, nullptr);
    EXPECT_EQ(service_install(svc, list, root.connhost().c_str()), 0) << "running once the session is up";
    EXPECT_EQ(service_state(svc), kServiceRunning);
    EXPECT_EQ(service_stop(svc, 1), 0);
    EXPECT_EQ(service_state(svc), kServiceNotInstalled);
    services_free(list);
  }
}

// --- registration ---------------------------------------------------------------

TEST(ConnhostProgram, RegisterRecordsItsPathAndUnregisterLeavesIt) {
  ConnhostRoot root(false);
  test::TempDir out;
  {
    test::Started reg(root.connhost(), {"connhost", "/RegServer"}, out.file("reg.out"));
    EXPECT_EQ(reg.wait_exit(20000), 0);
  }
  const std::string recorded = read_sz("SOFTWARE\\Wendmoor\\HostConsole", "ServicePath");
  EXPECT_EQ(recorded, plat::plat_path_from_native(std::filesystem::canonical(VORN_CONNHOST).string()));
  set_values("SOFTWARE\\Wendmoor\\HostConsole", {{"ServicePath", "kept"}});
  {
    test::Started unreg(root.connhost(), {"connhost", "-unregserver"}, out.file("unreg.out"));
    EXPECT_EQ(unreg.wait_exit(20000), 0);
  }
  EXPECT_EQ(read_sz("SOFTWARE\\Wendmoor\\HostConsole", "ServicePath"), "kept");
}

}  // namespace
}  // namespace vorn
