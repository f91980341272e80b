// Service configuration and administration against the platform's real
// service control manager and registry, with a stand-in for the connection
// service (tests/stand_in) started on both roads.

#include "tools/common/service/service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/eventlog/plat_eventlog.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/logon/plat_account.h"
#include "platform/logon/tests/other_account.h"
#include "platform/proc/plat_process.h"
#include "platform/registry/plat_registry.h"
#include "platform/res/plat_resource.h"
#include "platform/svc/plat_svc.h"
#include "runtime/files/makedirs.h"
#include "testsupport/testsupport.h"
#include "tools/common/service/evsource.h"
#include "tools/common/service/svcadmin.h"
#include "tools/common/tests/registry_driver.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using plat::plat_reg_close_key;
using plat::plat_reg_create_key_ex;
using plat::plat_reg_open_key_ex;
using plat::plat_reg_query_value_ex;
using plat::plat_reg_set_value_ex;

// These are paths as the code under test names them. The files themselves lie beneath the
// temporary directory, at root_.file() of the same path.
constexpr char kConnhost[] = "/opt/vorn/connhost";
constexpr char kConsole[] = "/opt/vorn/hostconsole";
constexpr char kSession[] = "/opt/vorn/session";

using test::get_value;
using test::key_exists;
using test::set_dword;
using test::set_sz;
using test::set_value;
using test::Value;

// Takes the service name, such as MyService, and not the display name "My Service".
std::string parameters_key(const std::string& service_name) {
  return "SYSTEM\\CurrentControlSet\\Services\\" + service_name + "\\Parameters";
}

// Built from the service name as well. The same string serves provider_register, which takes the
// event source as a key path.
std::string event_source_key(const std::string& service_name) {
  return std::string(kEventSourceRootPath) + "\\" + service_name;
}

// --- the platform root ----------------------------------------------------------------

// A platform root with the stand-in as the connection service and as the
// console (whose message table it carries), a session program and the
// provider "Telnet"; the caller an administrator; a report folder for the
// stand-in. pre_nt: a system without a service control manager.
// admin_group: the administration group (null: the caller's own group, or
// none for root).
class ServiceRoot {
 public:
  // The initialisers run in the order of the member declarations, so root_ exists when report_
  // takes its path. The std::to_string temporary lives only until the end of the admin_
  // initialiser, so EnvVar must be done with that pointer when its constructor returns.
  explicit ServiceRoot(bool pre_nt = false, const char* admin_group = nullptr)
      : pre_nt_("VORN_WINDOWS_PRE_NT", pre_nt ? "1" : nullptr),
        admin_("VORN_ADMIN_GROUP", admin_group != nullptr ? admin_group
                                   : plat::plat_current_user_id() == 0
                                       ? nullptr
                                       : std::to_string(plat::plat_current_group_id()).c_str()),
        report_("VORN_STAND_IN_REPORT", root_.path().c_str()),
        mode_("VORN_STAND_IN_MODE", nullptr),
        pass_("VORN_SERVICE_PASSENV", "VORN_STAND_IN_REPORT VORN_STAND_IN_MODE") {
    // The directories come first because the programs and the session file below are put into
    // them. The three paths share /opt/vorn, so one call serves all.
    EXPECT_EQ(make_dirs(kConnhost), 1);
    EXPECT_TRUE(plat::test_link_program(VORN_CONNHOST_STAND_IN, root_.file(kConnhost)));
    EXPECT_TRUE(plat::test_link_program(VORN_CONNHOST_STAND_IN, root_.file(kConsole)));
    EXPECT_TRUE(test::write_file(root_.file(kSession), "session program\n"));
    // ServicePath is the program that gets started as the connection service. Path, set next, is
    // the console's program, which the event sources name as their message file.
    EXPECT_EQ(set_sz(kHostConsoleKeyPath, "ServicePath", kConnhost), ERROR_SUCCESS);
    EXPECT_EQ(set_sz(kHostConsoleKeyPath, "Path", kConsole), ERROR_SUCCESS);
    const std::string telnet = std::string(kServersKeyPath) + "\\Telnet";
    EXPECT_EQ(set_sz(telnet, "Path", kSession), ERROR_SUCCESS);
    EXPECT_EQ(set_sz(telnet, "ServiceName", "Telnet Server"), ERROR_SUCCESS);
    // This port is the default of the provider: a service configured with an empty port text loads
    // with 23.
    EXPECT_EQ(set_dword(telnet, "Port", 23), ERROR_SUCCESS);
    EXPECT_EQ(set_dword(telnet, "Listen", 1), ERROR_SUCCESS);
  }
  // The body runs before the members are destroyed, so the report folder can still be read here.
  ~ServiceRoot() {
    // A stand-in a failed test left running.
    const uint32_t pid = stand_in_pid();
    // A pid of 0 also means that the test has taken the pid already, since stand_in_pid empties
    // the file. A test that relies on this cleanup must therefore leave the pid unread.
    if (pid != 0) {
      if (plat::PlatObjectHandle p = plat::plat_process_open(pid)) {
        plat::plat_process_terminate(p, 9);
        plat::plat_close_handle(p);
      }
    }
    services_free(list_);
  }
  const test::TempDir& root() const { return root_; }
  void set_mode(const char* mode) { mode_.set(mode); }

  // The process id the stand-in wrote last (0: none), and forgets it.
  uint32_t stand_in_pid() {
    // The newline is the end mark. A file that holds "123" without it may be the beginning of
    // "1234\n", so it counts as no pid and callers poll again.
    const std::string text = test::read_file(root_.file("pid"));
    if (text.empty() || text.back() != '\n') return 0;  // not written whole yet
    // Emptying the file tells one start from the next: after a restart, a pid other than 0 can
    // only come from the new process.
    test::write_file(root_.file("pid"), "");
    return static_cast<uint32_t>(std::stoul(text));
  }

  // Configures the service display of the provider Telnet and loads every
  // configured service; the record of display.
  ServiceConfig* configure(const char* display, const char* port_text, int port_given = 1) {
    // The provider list is needed for the add alone and is freed before the reload. The record
    // returned belongs to list_, not to this list.
    ServiceProvider* providers = providers_load();
    EXPECT_NE(providers, nullptr);
    // The last argument is the bind-local flag. It is 0 here, which is why an installed service
    // shows BindLocal 0 in its Parameters.
    EXPECT_EQ(service_config_add(providers, display, "-x", port_text, port_given, 0), 0);
    provider_list_free(providers);
    return reload(display);
  }
  // Frees the whole list before loading it again, so each record handed out earlier by configure
  // or reload is dangling afterwards. A test that still needs another service must look it up
  // again with service_find.
  ServiceConfig* reload(const char* display) {
    services_free(list_);
    // Cleared so that a load that fails before it sets the list does not leave the destructor a
    // pointer that was freed already.
    list_ = nullptr;
    char path[kServicePathSize];
    EXPECT_EQ(services_load(&list_, path, sizeof path), 0);
    EXPECT_STREQ(path, kConnhost);
    return service_find(list_, display);
  }
  ServiceConfig* list() const { return list_; }

 private:
  // Declared before the variables because report_ is built from its path. It is also destroyed
  // after them.
  test::TempDir root_{true};
  test::EnvVar pre_nt_, admin_, report_, mode_, pass_;
  ServiceConfig* list_ = nullptr;
};

// --- names and configuration -------------------------------------------------------

TEST(ServiceNames, NamesThatCannotBeKeysAreRefused) {
  ServiceRoot root;
  // The longest name that fits the record: kServiceTextSize counts the terminator too.
  const std::string longest(kServiceTextSize - 1, 'n');
  const struct {
    std::string display;
    int usable;
  } cases[] = {
      {"My Service", 1}, {longest, 1}, {"", 0},    {"a\\b", 0},        {"a/b", 0},
      {"..", 0},         {". .", 0},   {"   ", 0}, {longest + "n", 0}, {"..x", 1},
  };
  ServiceProvider* providers = providers_load();
  ASSERT_NE(providers, nullptr);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    // The first call judges the text alone, the second also asks whether the name is taken. No
    // service is configured yet, so the two must agree in each case.
    EXPECT_EQ(service_display_name_usable(c.display.c_str()), c.usable);
    EXPECT_EQ(service_name_available(c.display.c_str()), c.usable);
    if (c.usable == 0) {
      // The port text "1" is valid, so the 4 can only come from the name.
      EXPECT_EQ(service_config_add(providers, c.display.c_str(), "", "1", 1, 0), 4);
    }
  }
  // A name too long for the record is refused, not cut into another name.
  EXPECT_EQ(service_config_add(providers, (longest + "cut").c_str(), "", "1", 1, 0), 4);
  EXPECT_FALSE(key_exists(kServicesKeyPath)) << "nothing was written for a refused name";
  provider_list_free(providers);

  ServiceConfig* svc = root.configure("My Service", "8000");
  ASSERT_NE(svc, nullptr);
  // The service name is the display name with its space dropped. From here on the name is taken,
  // so service_name_available turns to 0 although the text itself is still usable.
  EXPECT_STREQ(svc->service_name, "MyService");
  EXPECT_EQ(service_name_available("My Service"), 0);
  EXPECT_EQ(service_name_available("my service"), 0) << "key names are case-blind";
}

TEST(ServiceConfigure, PortTextsAndTheRecordsLoaded) {
  ServiceRoot root;
  ServiceProvider* providers = providers_load();
  ASSERT_NE(providers, nullptr);
  // The number before the last is the expected result and the last is the port loaded. 65536 is
  // one past the largest port. 4294967297 is 2^32 + 1, which would wrap to the valid port 1 in 32
  // bits, so it must give 2. An empty text takes the provider's 23, and with port_given 0 the text
  // "8000" is ignored and the port loads as 0.
  const struct {
    const char* display;
    const char* port_text;
    int port_given;
    int result;
    int32_t port;  // as loaded
  } cases[] = {
      {"Letters", "80a", 1, 2, 0}, {"Too Big", "65536", 1, 2, 0}, {"Wrapping", "4294967297", 1, 2, 0},
      {"Default", "", 1, 0, 23},   {"Given", "8000", 1, 0, 8000}, {"No Port", "8000", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(service_config_add(providers, c.display, "-x", c.port_text, c.port_given, 1), c.result);
  }
  // No provider list gives 1, a code of its own beside 2 for the port and 4 for the name.
  EXPECT_EQ(service_config_add(nullptr, "None", "", "1", 1, 0), 1);
  provider_list_free(providers);

  ServiceConfig* list = nullptr;
  char path[kServicePathSize];
  ASSERT_EQ(services_load(&list, path, sizeof path), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    ServiceConfig* svc = service_find(list, c.display);
    if (c.result != 0) {
      EXPECT_EQ(svc, nullptr) << "a refused port writes nothing";
      continue;
    }
    ASSERT_NE(svc, nullptr);
    EXPECT_EQ(svc->port, c.port);
    // Bind-local was asked for in each case, but it loads as 1 only where there is a port to bind.
    EXPECT_EQ(svc->bind_local, c.port != 0 ? 1 : 0);
    EXPECT_STREQ(svc->command, "-x");
    EXPECT_STREQ(svc->provider_key, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wendmoor\\HostConsole\\Servers\\Telnet");
    ASSERT_NE(svc->provider, nullptr);
    EXPECT_STREQ(svc->provider->banner_name, "Telnet Server");
    EXPECT_STREQ(svc->provider->path, kSession);
    EXPECT_EQ(svc->provider->loaded, -1);
    // Loading does not fill in the state. It stays unknown until a caller asks for it, as
    // service_state_update does when it stores its answer in the record.
    EXPECT_EQ(svc->state, kServiceUnknown);
  }
  // Indices count in load order from the end of the list.
  EXPECT_EQ(list->index, 2);
  services_free(list);
}

TEST(ServiceConfigure, MissingProviderIsAPlaceholderAndCannotBeInstalled) {
  ServiceRoot root;
  // The empty port text takes the port from the provider, which still exists at this point.
  ServiceConfig* svc = root.configure("Orphan", "");
  ASSERT_NE(svc, nullptr);
  // The provider key goes: the service loads with a placeholder.
  HKEY servers = nullptr;
  ASSERT_EQ(plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, kServersKeyPath, 0, KEY_ALL_ACCESS, &servers), ERROR_SUCCESS);
  ASSERT_EQ(plat::plat_reg_delete_key(servers, "Telnet"), ERROR_SUCCESS);
  plat_reg_close_key(servers);
  // The reload frees the record that svc pointed to, so the pointer is replaced.
  svc = root.reload("Orphan");
  ASSERT_NE(svc, nullptr);
  ASSERT_NE(svc->provider, nullptr);
  // The placeholder's banner is the name of the lost key in parentheses. Its null path is how it
  // differs from a provider with a program.
  EXPECT_STREQ(svc->provider->banner_name, "(Telnet)");
  EXPECT_EQ(svc->provider->path, nullptr);
  // Returns 1 and must leave no system service behind, which the state on the next line confirms.
  EXPECT_EQ(service_install(svc, root.list(), kConnhost), 1);
  EXPECT_EQ(service_state(svc), kServiceNotInstalled);
}

// Values longer than the records' buffers are refused, never cut into them
// or written past them.
TEST(ServiceConfigure, LongRegistryValuesAreRefused) {
  ServiceRoot root;
  // 305 characters, against a buffer that holds 255 and the terminator.
  const std::string long_path = "/opt/" + std::string(300, 'p');
  ASSERT_EQ(set_sz(kHostConsoleKeyPath, "ServicePath", long_path), ERROR_SUCCESS);
  char path[kServicePathSize];
  uint32_t size = sizeof path;
  EXPECT_EQ(service_path_read(path, &size), 0);
  // A refused value leaves an empty string, so a caller that overlooks the result does not find
  // the front part of a path.
  EXPECT_STREQ(path, "");
  ServiceConfig* list = nullptr;
  // Without a usable ServicePath the load ends with 8 and gives no list at all. An over-long value
  // in a service's own key, tried further down, gives 6 and a list.
  EXPECT_EQ(services_load(&list, path, sizeof path), 8);
  EXPECT_EQ(list, nullptr);

  // Exactly 255 characters and the terminator fit.
  const std::string fits = "/opt/" + std::string(kServicePathSize - 6, 'f');
  // The prefix has 5 characters and the filler 256 - 6 = 250, which makes 255.
  ASSERT_EQ(set_sz(kHostConsoleKeyPath, "ServicePath", fits), ERROR_SUCCESS);
  // The size is passed by pointer, so it is set to the whole buffer again before each call.
  size = sizeof path;
  EXPECT_EQ(service_path_read(path, &size), 1);
  EXPECT_EQ(std::string(path), fits);

  // Written straight into the registry, since service_config_add refuses names of this length.
  const std::string services = std::string(kServicesKeyPath) + "\\Long";
  ASSERT_EQ(set_sz(services, "ServiceName", std::string(300, 's')), ERROR_SUCCESS);
  ASSERT_EQ(set_sz(services, "Path", "HKEY_LOCAL_MACHINE\\x\\" + std::string(300, 'k')), ERROR_SUCCESS);
  ASSERT_EQ(set_sz(services, "Command", std::string(5000, 'c')), ERROR_SUCCESS);
  ASSERT_EQ(set_dword(services, "Port", 0), ERROR_SUCCESS);
  const std::string telnet = std::string(kServersKeyPath) + "\\Telnet";
  ASSERT_EQ(set_sz(telnet, "Path", "/opt/" + std::string(300, 'q')), ERROR_SUCCESS);
  // The load reports 6 but still hands out the record, so the list must be freed in spite of the
  // error. The fields that did not fit are empty.
  EXPECT_EQ(services_load(&list, path, sizeof path), 6);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->display_name, "");
  EXPECT_STREQ(list->provider_key, "");
  EXPECT_EQ(std::strlen(list->command), 5000u) << "the command has any length";
  services_free(list);
  ServiceProvider* providers = providers_load();
  ASSERT_NE(providers, nullptr);
  // Values are refused one by one: the over-long path becomes null while the banner of the same
  // provider is kept.
  EXPECT_EQ(providers->path, nullptr);
  EXPECT_STREQ(providers->banner_name, "Telnet Server");
  provider_list_free(providers);
}

TEST(ServiceState, SystemStatesMapToTheConsolesCodes) {
  // SERVICE_RUNNING is the one state that depends on the port: with port 0 it reads as running,
  // with 8000 as listening. The codes 0 and 99 lie on either side of the system's range of 1 to 7
  // and must both come out as unknown.
  const struct {
    uint32_t state;
    int32_t port;
    ServiceState code;
  } cases[] = {
      {SERVICE_STOPPED, 0, kServiceStopped},
      {SERVICE_START_PENDING, 0, kServiceStarting},
      {SERVICE_STOP_PENDING, 0, kServiceStopping},
      {SERVICE_RUNNING, 0, kServiceRunning},
      {SERVICE_RUNNING, 8000, kServiceListening},
      {SERVICE_CONTINUE_PENDING, 0, kServiceContinuing},
      {SERVICE_PAUSE_PENDING, 0, kServicePausing},
      {SERVICE_PAUSED, 0, kServicePaused},
      {0, 0, kServiceUnknown},
      {99, 0, kServiceUnknown},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    EXPECT_EQ(service_state_from_system(c.state, c.port), c.code);
  }
  EXPECT_EQ(service_state(nullptr), kServiceUnknown);
  // Starts with "x" so that the check below proves that the text was written. A null status gives
  // the text "Not Installed" here, whereas service_state gives kServiceUnknown for a null record.
  char text[32] = "x";
  EXPECT_EQ(service_state_text(nullptr, 0, text, sizeof text), 0);
  EXPECT_STREQ(text, "Not Installed");
  SERVICE_STATUS running{SERVICE_WIN32_OWN_PROCESS, SERVICE_RUNNING, 0, 0, 0, 0, 0};
  EXPECT_EQ(service_state_text(&running, 8000, text, sizeof text), 1);
  EXPECT_STREQ(text, "Listening");
  EXPECT_EQ(service_state_text(&running, 0, text, sizeof text), 1);
  EXPECT_STREQ(text, "Running");
}

// --- the service control manager's road ------------------------------------------

std::vector<plat::EventRecord> application_records() {
  std::vector<plat::EventRecord> out;
  plat::EventLog* log = plat::plat_eventlog_open(nullptr, "Application");
  // A log that cannot be opened counts as empty. The caller polls, so it simply asks again.
  if (log == nullptr) return out;
  std::vector<uint8_t> buf(0x40000);
  uint32_t got = 0;
  uint32_t needed = 0;
  // One read may return many records. Sequential reading goes on where the last read ended, so the
  // loop takes batch after batch until a read fails, which is also how the end of the log shows.
  while (plat::plat_eventlog_read(log, plat::kEventReadSequential | plat::kEventReadForwards, 0, buf.data(), buf.size(),
                                  &got, &needed)) {
    size_t at = 0;
    while (at < got) {
      plat::EventRecord r;
      // Without a parsed length the start of the next record is unknown, so the rest of this batch
      // is given up.
      if (!plat::plat_eventlog_parse(buf.data() + at, got - at, r)) break;
      // Records vary in length, so each one's own length leads to the next.
      at += r.length;
      out.push_back(r);
    }
  }
  plat::plat_eventlog_close(log);
  return out;
}

TEST(ServiceManagerRoad, InstallStartStopRemoveWithTheStandIn) {
  ServiceRoot root;
  ServiceConfig* svc = root.configure("My Service", "8000");
  ASSERT_NE(svc, nullptr);
  // Its event source names the console's program as the message file.
  EXPECT_EQ(get_value(event_source_key("MyService"), "").text(), "Wendmoor Event Source");
  EXPECT_EQ(get_value(event_source_key("MyService"), "EventMessageFile").type, REG_EXPAND_SZ);
  EXPECT_EQ(get_value(event_source_key("MyService"), "EventMessageFile").text(), kConsole);
  EXPECT_EQ(get_value(event_source_key("MyService"), "CategoryMessageFile").text(), kConsole);
  EXPECT_EQ(get_value(event_source_key("MyService"), "CategoryCount").dword(), 3u);
  // 7 is 1 | 2 | 4, the event types error, warning and information.
  EXPECT_EQ(get_value(event_source_key("MyService"), "TypesSupported").dword(), 7u);

  EXPECT_EQ(service_state(svc), kServiceNotInstalled);
  EXPECT_EQ(service_installed(svc), 0);
  // Installing also starts the service and waits for it, so the state can be checked at once
  // without polling.
  ASSERT_EQ(service_install(svc, root.list(), kConnhost), 0);
  EXPECT_EQ(service_installed(svc), 1);
  EXPECT_EQ(service_state_update(svc), kServiceListening);
  EXPECT_EQ(svc->state, kServiceListening);
  // The pid can be taken only once per start, so it is kept here for the status report and for the
  // check that the process ends.
  const uint32_t pid = root.stand_in_pid();
  ASSERT_NE(pid, 0u);

  // The system service as installed, and its Parameters.
  SC_HANDLE scm = plat::plat_svc_open_manager(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(scm, nullptr);
  // Opened by service name. The handle stays open until the end of the test, so the removal below
  // happens while it is held.
  SC_HANDLE h = plat::plat_svc_open(scm, "MyService", SERVICE_ALL_ACCESS);
  ASSERT_NE(h, nullptr);
  plat::PlatSvcConfig config;
  ASSERT_TRUE(plat::plat_svc_query_config(h, config));
  EXPECT_EQ(config.type, SERVICE_WIN32_OWN_PROCESS);
  EXPECT_EQ(config.start_type, SERVICE_AUTO_START);
  EXPECT_EQ(config.error_control, SERVICE_ERROR_NORMAL);
  // The bare program path, without the display name as an argument. The console mode differs here:
  // its RunServices line carries the name after the path.
  EXPECT_EQ(config.binary_path, kConnhost);
  EXPECT_EQ(config.display_name, "My Service");
  EXPECT_EQ(config.description, "WMR Telnet Server");
  EXPECT_EQ(config.dependencies, std::vector<std::string>{"Tcpip"});
  EXPECT_EQ(get_value(parameters_key("MyService"), "Port").dword(), 8000u);
  EXPECT_EQ(get_value(parameters_key("MyService"), "BindLocal").dword(), 0u);
  // Path in the Parameters is the registry key of the provider, not a program file.
  EXPECT_EQ(get_value(parameters_key("MyService"), "Path").text(), svc->provider_key);
  EXPECT_EQ(get_value(parameters_key("MyService"), "Command").text(), "-x");

  // The status report carries the process id.
  advapi_bind();
  SERVICE_STATUS seen{};
  // A lambda without captures, so that it can serve as a plain function pointer. The result
  // therefore travels through the out argument, which is &seen.
  auto callback = [](const SERVICE_STATUS* s, int32_t port, void* out, void*, void*) {
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(port, 8000);
    *static_cast<SERVICE_STATUS*>(out) = *s;
  };
  EXPECT_EQ(service_status_report(svc, callback, &seen, nullptr, nullptr), 0);
  EXPECT_EQ(seen.dwCurrentState, SERVICE_RUNNING);
  EXPECT_EQ(svc->process_id, pid);

  // The stand-in's event, its text read from the console's file.
  std::string text;
  // The event is written by another process, so it may reach the log later than the running state.
  ASSERT_TRUE(test::wait_until(
      [&] {
        // The source is compared first, so text is filled only from a record of this service.
        for (const plat::EventRecord& r : application_records())
          if (r.source == "MyService" && plat::plat_eventlog_text("Application", r, text)) return true;
        return false;
      },
      10s));
  EXPECT_EQ(text, "Service MyService\r\n\r\nThe service is listening for connections on port 8000\r\n");

  // Paused and continued: 6, then 2 again.
  SERVICE_STATUS st{};
  ASSERT_TRUE(plat::plat_svc_control(h, SERVICE_CONTROL_PAUSE, &st));
  EXPECT_EQ(service_state(svc), kServicePaused);
  ASSERT_TRUE(plat::plat_svc_control(h, SERVICE_CONTROL_CONTINUE, &st));
  EXPECT_EQ(service_state(svc), kServiceListening);

  // A second service on the same port is refused and creates nothing.
  ServiceConfig* twin = root.configure("Twin", "8000");
  // Configuring Twin reloaded the list and freed the old record, so svc is looked up again. Both
  // records now belong to the same list.
  svc = service_find(root.list(), "My Service");
  ASSERT_NE(twin, nullptr);
  // The list is what lets the install see that My Service already has port 8000.
  EXPECT_EQ(service_install(twin, root.list(), kConnhost), 4);
  EXPECT_EQ(service_installed(twin), 0);
  EXPECT_EQ(service_config_delete(svc), 0) << "installed: its configuration stays";

  // The second argument chooses whether the service is also removed: 0 stops it and leaves it
  // installed, 1 stops and removes it.
  EXPECT_EQ(service_stop(svc, 0), 0);
  EXPECT_EQ(service_state(svc), kServiceStopped);
  // It reports the stop before its process ends.
  EXPECT_TRUE(test::wait_until([&] { return !plat::plat_process_exists(pid); }, 10s));
  EXPECT_EQ(service_stop(svc, 0), 6) << "not running, nothing to remove";
  EXPECT_EQ(service_start(svc, root.list(), nullptr, nullptr), 0);
  EXPECT_EQ(service_state(svc), kServiceListening);
  EXPECT_EQ(service_stop(svc, 1), 0);
  EXPECT_EQ(service_state(svc), kServiceNotInstalled);
  // Once the service is removed there is nothing to start, which gives 6, the same code as a stop
  // with nothing to do.
  EXPECT_EQ(service_start(svc, root.list(), nullptr, nullptr), 6);
  EXPECT_EQ(service_config_delete(svc), 1);
  EXPECT_FALSE(key_exists(std::string(kServicesKeyPath) + "\\My Service"));
  EXPECT_FALSE(key_exists(event_source_key("MyService")));
  plat::plat_svc_close_handle(h);
  plat::plat_svc_close_handle(scm);
}

TEST(ServiceManagerRoad, PortZeroRunsAndAServiceThatEndsAtOnceFails) {
  ServiceRoot root;
  ServiceConfig* svc = root.configure("Single", "0");
  ASSERT_NE(svc, nullptr);
  ASSERT_EQ(service_install(svc, root.list(), kConnhost), 0);
  EXPECT_EQ(service_state(svc), kServiceRunning);
  EXPECT_EQ(service_stop(svc, 1), 0);

  root.set_mode("exit");
  ServiceConfig* quits = root.configure("Quits", "0");
  ASSERT_NE(quits, nullptr);
  // A failed start gives 7 but does not undo the installation. The service reads as stopped rather
  // than not installed, and the removal below still has work to do.
  EXPECT_EQ(service_install(quits, root.list(), kConnhost), 7);
  EXPECT_EQ(service_state(quits), kServiceStopped);
  // Succeeds although the service is not running, because it is removed. A stop without removal
  // gave 6 in that situation.
  EXPECT_EQ(service_stop(quits, 1), 0);
  // Unlike the failed start, a program path that does not exist gives 8 and leaves nothing
  // installed.
  EXPECT_EQ(service_install(quits, root.list(), "/opt/vorn/missing"), 8);
  EXPECT_EQ(service_installed(quits), 0);
}

// --- the console mode ---------------------------------------------------------------

TEST(ConsoleModeRoad, InstallStartStopRemoveWithTheStandIn) {
  ServiceRoot root(true);
  // No port is given, so the record has port 0 and the service reads as running instead of
  // listening.
  ServiceConfig* svc = root.configure("My Service", nullptr, 0);
  ASSERT_NE(svc, nullptr);
  EXPECT_FALSE(key_exists(event_source_key("MyService"))) << "no event sources without a service manager";
  EXPECT_EQ(service_state(svc), kServiceNotInstalled);

  ASSERT_EQ(service_install(svc, root.list(), kConnhost), 0);
  const Value line = get_value(kRunServicesKeyPath, "My Service");
  EXPECT_EQ(line.type, REG_SZ);
  EXPECT_EQ(line.bytes, std::string(kConnhost) + " My Service") << "stored without its terminator";
  EXPECT_EQ(service_installed(svc), 1);
  EXPECT_EQ(service_state(svc), kServiceRunning);
  uint32_t pid = root.stand_in_pid();
  ASSERT_NE(pid, 0u);

  EXPECT_EQ(service_stop(svc, 0), 0);
  // The stop returns as soon as the stop event is set, which may be shortly before the process is
  // gone, so its end is polled for.
  EXPECT_TRUE(test::wait_until([&] { return !plat::plat_process_exists(pid); }, 10s));
  // The RunServices value is still there, which makes this stopped and not uninstalled.
  EXPECT_EQ(service_state(svc), kServiceStopped);

  EXPECT_EQ(service_start(svc, root.list(), nullptr, nullptr), 0);
  EXPECT_EQ(service_state(svc), kServiceRunning);
  pid = root.stand_in_pid();
  ASSERT_NE(pid, 0u);
  // console_service_kill returns 1 whatever its wait gave, so only the end of the process, checked
  // next, shows that it worked.
  EXPECT_EQ(console_service_kill(svc), 1);
  EXPECT_TRUE(test::wait_until([&] { return !plat::plat_process_exists(pid); }, 10s));
  EXPECT_EQ(service_state(svc), kServiceStopped);

  // The service is stopped already, but its value is deleted, and that counts as success.
  EXPECT_EQ(service_stop(svc, 1), 0);
  // REG_NONE stands here for a value that does not exist.
  EXPECT_EQ(get_value(kRunServicesKeyPath, "My Service").type, REG_NONE);
  EXPECT_EQ(service_state(svc), kServiceNotInstalled);
  EXPECT_EQ(service_stop(svc, 1), 6) << "no value left to delete";
  EXPECT_EQ(service_config_delete(svc), 1);
}

TEST(ConsoleModeRoad, ServiceThatEndsBeforeRunningFailsTheStart) {
  ServiceRoot root(true);
  ServiceConfig* svc = root.configure("Quits", nullptr, 0);
  ASSERT_NE(svc, nullptr);
  root.set_mode("exit");
  EXPECT_EQ(service_install(svc, root.list(), kConnhost), 7);
  // The process handle is the second of the two handles waited on. It is signalled while the start
  // event is still unset, so the wait gives WAIT_OBJECT_0 + 1 and the run reports ended without
  // using up the start limit.
  EXPECT_EQ(console_service_run(svc), kConsoleRunEnded);
  EXPECT_EQ(service_start(svc, root.list(), nullptr, nullptr), 7);
  EXPECT_EQ(service_state(svc), kServiceStopped);
  // Without ServicePath nothing starts, and that is no success.
  HKEY key = nullptr;
  ASSERT_EQ(plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, kHostConsoleKeyPath, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  ASSERT_EQ(plat::plat_reg_delete_value(key, "ServicePath"), ERROR_SUCCESS);
  plat_reg_close_key(key);
  // The path is read before the event and the process are created, so this attempt leaves neither
  // behind.
  EXPECT_EQ(console_service_run(svc), kConsoleRunNotStarted);
  EXPECT_EQ(service_start(svc, root.list(), nullptr, nullptr), 7);
}

// A console that stops a service whose process died returns at once, though
// the stop event outlives the process (another console holds it).
TEST(ConsoleModeRoad, StopOfADeadServiceReturnsWithinTheLimit) {
  ServiceRoot root(true);
  root.set_mode("no-start");
  ServiceConfig* svc = root.configure("Dies", nullptr, 0);
  ASSERT_NE(svc, nullptr);
  // Written directly, because service_install would also start the service and block this thread.
  ASSERT_EQ(runservices_write(svc), 0);
  // The run blocks until the process dies, so it gets its own thread while this one plays the
  // other console.
  std::thread runner([&] { EXPECT_EQ(console_service_run(svc), kConsoleRunEnded); });
  uint32_t pid = 0;
  // Until the join only EXPECT checks are used: a failing ASSERT would return with runner still
  // joinable, and destroying such a thread ends the whole test program.
  EXPECT_TRUE(test::wait_until([&] { return (pid = root.stand_in_pid()) != 0; }, 10s));
  plat::PlatObjectHandle stop = nullptr;
  EXPECT_TRUE(
      test::wait_until([&] { return (stop = plat::plat_event_open("VADMIN_SERVICESTOP_Dies")) != nullptr; }, 10s));
  plat::PlatObjectHandle process = plat::plat_process_open(pid);
  EXPECT_NE(process, nullptr);
  // Signals the process handle that runner is waiting on, so its run returns as ended.
  EXPECT_TRUE(plat::plat_process_terminate(process, 9));
  plat::plat_close_handle(process);
  runner.join();
  ASSERT_NE(stop, nullptr);

  const auto began = std::chrono::steady_clock::now();
  // The stop event exists but no one will set it. The stop returns early only because
  // console_service_stop_wait finds the remembered process ended before it begins to wait.
  EXPECT_EQ(service_stop(svc, 0), 0);
  EXPECT_EQ(console_service_stop_wait(svc), 1);
  // Two stops together must stay under a quarter of the limit. A single one that waited on the
  // event would take the full limit.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(kServiceStopLimitMs / 4));
  // The held stop event is open but not set, so the events alone would not give this state. It
  // comes from the remembered process having ended.
  EXPECT_EQ(service_state(svc), kServiceStopped);
  plat::plat_close_handle(stop);
}

// With a window, the start runs on the console start thread; the state reads
// starting until the service runs.
TEST(ConsoleModeRoad, StartWithAWindowRunsOnTheStartThread) {
  ServiceRoot root(true);
  ServiceConfig* svc = root.configure("Windowed", nullptr, 0);
  ASSERT_NE(svc, nullptr);
  ASSERT_EQ(runservices_write(svc), 0);
  // Static, so that the lambda below can write it without a capture and still convert to a
  // function pointer.
  static HWND called = nullptr;
  // The console mode hands the window to the callback only.
  HWND window = reinterpret_cast<HWND>(uintptr_t{0x1000});
  // The 0 says only that the start thread was launched, not that the service runs. The callback is
  // called on this thread before that, so its effect can be checked without waiting.
  EXPECT_EQ(service_start(svc, root.list(), window, [](HWND w) { called = w; }), 0);
  EXPECT_EQ(called, window);
  // Each reading also tends the start thread: once that is done, start_thread_running joins and
  // frees it. Until then another start with a window would be refused with 7.
  EXPECT_TRUE(test::wait_until([&] { return service_state(svc) == kServiceRunning; }, 20s));
  EXPECT_EQ(service_stop(svc, 1), 0);
  EXPECT_EQ(service_state(svc), kServiceNotInstalled);
}

// --- event sources and the message table -------------------------------------------

TEST(EventSources, TheMessageTableHoldsEveryEventOfTheConsole) {
  ServiceRoot root;
  plat::ResModule* module = plat::plat_res_open_file(kConsole);
  ASSERT_NE(module, nullptr) << plat::plat_last_error();
  std::vector<uint32_t> ids;
  // 1033 is the language id of US English.
  ASSERT_TRUE(plat::plat_res_message_ids(module, 1033, ids));
  EXPECT_EQ(ids.size(), 40u);
  // The texts are the raw templates, with %1 and %n still unreplaced. The top two bits of an id
  // are its severity: 0x4 begins an informational message, 0x8 a warning and 0xC an error.
  const struct {
    uint32_t id;
    const char* text;
  } cases[] = {
      {1, "Panic\r\n"},
      {3, "User\r\n"},
      {0x4000272E, "Service %1%n%nThe process has started successfully\r\n"},
      {0x8000271C, "Service %1%n%nThis will shut down any running services!%n%nAre you sure?\r\n"},
      {0xC0002722, "Service %1%n%nUnable to start monitor thread, error %\r\n"},
      {0xC0002733, "Service %1%n%nApplication generated event (from WRITE LOG statement):%n%n%2\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // A view that owns no text, so it is compared while the module is still open.
    std::string_view text;
    ASSERT_TRUE(plat::plat_res_message(module, c.id, 1033, text));
    EXPECT_EQ(text, c.text);
  }
  plat::plat_res_close(module);
}

TEST(EventSources, ProvidersRegisterThemselvesAndASecondProgramGetsAVersionMark) {
  ServiceRoot root;
  // Registration stores the path of the running program, which here is the test program itself.
  const std::string own = plat::plat_process_program_path();
  const std::string demo = std::string(kServersKeyPath) + "\\Demo";
  // The 1 and 0 after the port are stored as Listen and Direct.
  ASSERT_EQ(provider_register(demo.c_str(), "Demo Server", 2323, 1, 0, event_source_key("Demo").c_str(), "cfg"), 1);
  EXPECT_EQ(get_value(demo, "Path").text(), own);
  EXPECT_EQ(get_value(demo, "ServiceName").text(), "Demo Server");
  EXPECT_EQ(get_value(demo, "Port").dword(), 2323u);
  EXPECT_EQ(get_value(demo, "Listen").dword(), 1u);
  EXPECT_EQ(get_value(demo, "Direct").dword(), 0u);
  EXPECT_EQ(get_value(demo, "ConfigArg").text(), "cfg");
  // The message file is the console's program even for a provider registered by another program.
  EXPECT_EQ(get_value(event_source_key("Demo"), "EventMessageFile").text(), kConsole);
  // Again from the same program: the same key.
  ASSERT_EQ(provider_register(demo.c_str(), "Demo Server", 2323, 1, 0, event_source_key("Demo").c_str(), nullptr), 1);
  EXPECT_FALSE(key_exists(demo + "_07.12"));
  // The key is another program's: this one's gets the version mark.
  ASSERT_EQ(set_sz(demo, "Path", "/opt/other"), ERROR_SUCCESS);
  ASSERT_EQ(provider_register(demo.c_str(), "Demo Server", 2323, 1, 0, event_source_key("Demo").c_str(), nullptr), 1);
  EXPECT_EQ(get_value(demo + "_07.12", "ServiceName").text(), "Demo Server Version 07.12");
  // Ownership is judged by Path: /opt/other in the plain key does not match this program, so the
  // registration goes to the marked key beside it.
  EXPECT_EQ(get_value(demo + "_07.12", "Path").text(), own);

  // Takes the bare name, not a key path, and removes the key whose Path is this program's, here
  // the marked one.
  ASSERT_EQ(provider_unregister("Demo", nullptr), 1);
  EXPECT_FALSE(key_exists(demo + "_07.12"));
  EXPECT_TRUE(key_exists(demo)) << "the other program's key stays";
  EXPECT_FALSE(key_exists(event_source_key("Demo")));

  // Without the console's Path there is no message file: nothing is written.
  HKEY key = nullptr;
  ASSERT_EQ(plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, kHostConsoleKeyPath, 0, KEY_ALL_ACCESS, &key), ERROR_SUCCESS);
  ASSERT_EQ(plat::plat_reg_delete_value(key, "Path"), ERROR_SUCCESS);
  plat_reg_close_key(key);
  EXPECT_EQ(event_source_register("Lone"), 0);
  EXPECT_FALSE(key_exists(event_source_key("Lone")));
  // A backslash would make two key levels out of one name, so it is refused like the names of
  // services.
  EXPECT_EQ(event_source_register("a\\b"), 0);
  // An empty name would lead to the root of the event sources instead of one source, so the delete
  // must refuse it.
  EXPECT_EQ(event_source_delete(HKEY_LOCAL_MACHINE, ""), 0);
}

// A service that takes no notice of the kill: the stop gives up at its limit
// and says so.
TEST(LongConsoleModeRoad, StopOfAHungServiceEndsAtTheLimitAndFails) {
  ServiceRoot root(true);
  root.set_mode("hang");
  ServiceConfig* svc = root.configure("Hangs", nullptr, 0);
  ASSERT_NE(svc, nullptr);
  ASSERT_EQ(service_install(svc, root.list(), kConnhost), 0);
  const auto began = std::chrono::steady_clock::now();
  // Neither the stop event nor the process handle is signalled, so the wait times out,
  // console_service_stop_wait returns 0 and the stop turns that into 6.
  EXPECT_EQ(service_stop(svc, 0), 6);
  const auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::milliseconds(kServiceStopLimitMs));
  // The extra 10 seconds allow for a slow machine. The lower bound above is exact, because giving
  // up early would be wrong too.
  EXPECT_LT(took, std::chrono::milliseconds(kServiceStopLimitMs + 10000));
  // The process lives and still holds its start event set, so a failed stop must not read as
  // stopped. The test leaves the pid unread, so the destructor can find the process.
  EXPECT_EQ(service_state(svc), kServiceRunning);
  EXPECT_EQ(runservices_delete(svc), 1);  // the stand-in is ended with the root
}

// --- who may change what the service runs -----------------------------------------

// Becomes another account (args[0]: its groups) and tries to change the
// Parameters key and the RunServices value, by the console's calls and
// directly. Exit: a bit for each change that went through (1 Parameters by
// service_parameters_write, 2 RunServices by runservices_write, 4 a
// Parameters value set directly, 8 a new service's Parameters created), or
// 64 when it could not become the account.
VORN_TEST_CHILD(svc_change_as_other) {
  if (!plat::test_become_other_account(args.at(0))) return 64;
  // Filled by hand because this child has no loaded list. The command points to a local array, so
  // the record must not go to services_free.
  ServiceConfig svc{};
  std::strcpy(svc.display_name, "Guarded Service");
  // Derives GuardedService from the display name, so the writes aim at the keys that the parent
  // prepared.
  service_name_from_display(&svc);
  std::strcpy(svc.provider_key, "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wendmoor\\HostConsole\\Servers\\Evil");
  char command[] = "-evil";
  svc.command = command;
  svc.port = 1;
  int changed = 0;
  // The two calls report success in opposite ways: service_parameters_write returns nonzero,
  // runservices_write returns 0.
  if (service_parameters_write(&svc) != 0) changed |= 1;
  if (runservices_write(&svc) == 0) changed |= 2;
  if (set_sz(parameters_key("GuardedService"), "Command", "-direct") == ERROR_SUCCESS) changed |= 4;
  // Tries a key that does not exist yet, since a guarded key for one service would not prove that
  // new ones cannot be created.
  if (set_sz(parameters_key("Other"), "Path", "x") == ERROR_SUCCESS) changed |= 8;
  return changed;
}

TEST(ServiceAccess, OnlyAdministratorsChangeParametersAndRunServices) {
  if (plat::plat_current_user_id() != 0) GTEST_SKIP() << "needs root to act as another account";
  // Two separate groups: 4242 for the shared objects and 4343 for administration. Belonging to the
  // first must not give the rights of the second.
  test::EnvVar objects("VORN_OBJECT_GROUP", "4242");
  ServiceRoot root(false, "4343");
  // Without this the child could fail merely because it cannot reach the folder, and the zeros
  // below would prove nothing about the keys.
  ASSERT_TRUE(plat::test_open_to_others(root.root().path()));
  ServiceConfig* svc = root.configure("Guarded Service", "8000");
  ASSERT_NE(svc, nullptr);
  // The values must exist before the children run, so that each attempt is a change to something
  // guarded.
  ASSERT_EQ(service_parameters_write(svc), 1);
  ASSERT_EQ(runservices_write(svc), 0);

  // 0 means that no change went through. A child that could not become the account exits with 64
  // and fails the check as well.
  EXPECT_EQ(test::spawn_child("svc_change_as_other", {"4242"}).wait(), 0) << "a session's account";
  EXPECT_EQ(test::spawn_child("svc_change_as_other", {""}).wait(), 0) << "an account outside both groups";
  EXPECT_EQ(get_value(parameters_key("GuardedService"), "Command").text(), "-x");
  EXPECT_EQ(get_value(parameters_key("GuardedService"), "Port").dword(), 8000u);
  EXPECT_EQ(get_value(kRunServicesKeyPath, "Guarded Service").bytes, std::string(kConnhost) + " Guarded Service");
  EXPECT_FALSE(key_exists(parameters_key("Other")));

  // The counterpart to the zeros above: with the administration group added, the same four
  // attempts give 1 + 2 + 4 + 8 = 15, so it was the group that decided.
  EXPECT_EQ(test::spawn_child("svc_change_as_other", {"4242,4343"}).wait(), 1 | 2 | 4 | 8) << "an administrator";
  // The child wrote "-evil" through service_parameters_write first and "-direct" afterwards, so
  // the later value remains.
  EXPECT_EQ(get_value(parameters_key("GuardedService"), "Command").text(), "-direct");
}

}  // namespace
}  // namespace vorn
