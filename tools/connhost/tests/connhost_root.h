// Helpers of the connection service's tests: a platform root with the
// service, the stand-in session program and the console's message file; the
// service installed and started through the service manager from the test's
// process; the event log's texts; the processes a service started.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"
#include "platform/eventlog/plat_eventlog.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "platform/logon/plat_account.h"
#include "platform/proc/plat_process.h"
#include "platform/registry/plat_registry.h"
#include "platform/svc/plat_svc.h"
#include "runtime/pstat/pstat.h"
#include "testsupport/testsupport.h"
#include "tools/common/tests/standin/standin_driver.h"
#include "tools/connhost/listen/keeper.h"
#include "tools/connhost/service/svccore.h"

namespace vorn::test {

using namespace std::chrono_literals;

inline constexpr char kProviderKey[] = "SOFTWARE\\Wendmoor\\HostConsole\\Servers\\StandIn";
inline constexpr char kProviderPath[] = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Wendmoor\\HostConsole\\Servers\\StandIn";

inline void set_values(const std::string& key_path, const std::vector<std::pair<std::string, std::string>>& texts,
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

inline std::string read_sz(const std::string& key_path, const char* name) {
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
inline std::vector<std::string> event_texts(const std::string& source) {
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

inline bool has_event(const std::string& source, const std::string& fragment) {
  for (const std::string& t : event_texts(source))
    if (t.find(fragment) != std::string::npos) return true;
  return false;
}

inline bool wait_event(const std::string& source, const std::string& fragment) {
  return test::wait_until([&] { return has_event(source, fragment); }, 20s, 20ms);
}

// The running processes whose parent is pid.
inline std::vector<uint32_t> children_of(uint32_t pid) { return test::child_processes(pid, false); }

// Every process below pid (children before their own children).
inline std::vector<uint32_t> descendants_of(uint32_t pid) {
  std::vector<uint32_t> out = children_of(pid);
  for (size_t i = 0; i < out.size(); ++i)
    for (uint32_t kid : children_of(out[i])) out.push_back(kid);
  return out;
}

// Whether pid is the helper that forks a service's keepers (or one of the
// keepers, which show the helper's name).
inline bool keeper_process(uint32_t pid) {
  const std::string cmd = test::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  return cmd.substr(0, cmd.find('\0')) == kKeeperHelperName;
}

// What a service runs for its connections: its children other than the
// keepers' helper, and the keepers the helper forked that have a connection
// (not those waiting for one).
inline std::vector<uint32_t> sessions_of(uint32_t service_pid) {
  std::vector<uint32_t> out;
  for (uint32_t kid : children_of(service_pid)) {
    if (!keeper_process(kid)) {
      out.push_back(kid);
      continue;
    }
    for (uint32_t keeper : children_of(kid)) {
      std::string name = test::read_file("/proc/" + std::to_string(keeper) + "/comm");
      if (!name.empty() && name.back() == '\n') name.pop_back();
      if (name == kKeeperWorkingName) out.push_back(keeper);
    }
  }
  return out;
}

inline std::string environ_of(uint32_t pid) {
  std::string env = test::read_file("/proc/" + std::to_string(pid) + "/environ");
  for (char& c : env)
    if (c == '\0') c = '\n';
  return env;
}

// The partition whose entry names pid (0: none), read under the lock.
inline int partition_of(uint32_t pid) {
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

inline void end_process(uint32_t pid) {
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
  // extra_pass: more variables the service receives from the test.
  explicit ConnhostRoot(bool pre_nt, const std::string& extra_pass = "")
      : admin_("VORN_ADMIN_GROUP", plat::plat_current_user_id() == 0 ? nullptr
                                                        : std::to_string(plat::plat_current_group_id()).c_str()),
        pre_nt_("VORN_WINDOWS_PRE_NT", pre_nt ? "1" : nullptr),
        pass_("VORN_SERVICE_PASSENV", ("ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS " + extra_pass).c_str()) {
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
        for (uint32_t kid : descendants_of(s.dwProcessId)) end_process(kid);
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
inline SC_HANDLE install_and_start(SC_HANDLE scm, const std::string& name, const ConnhostRoot& root,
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

inline SERVICE_STATUS_PROCESS wait_leaving(SC_HANDLE h, uint32_t pending, uint32_t limit_ms) {
  SERVICE_STATUS_PROCESS s{};
  EXPECT_TRUE(plat::plat_svc_wait_status(h, pending, limit_ms, &s)) << plat::plat_last_error();
  return s;
}

// The service's one session process, once it is up.
inline uint32_t session_of(uint32_t service_pid) {
  std::vector<uint32_t> kids;
  EXPECT_TRUE(test::wait_until([&] { return (kids = children_of(service_pid)).size() == 1; }, 20s, 10ms));
  return kids.empty() ? 0 : kids[0];
}

}  // namespace vorn::test
