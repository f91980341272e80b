// A stand-in for the connection service in the service tests: a real
// service through the dispatcher where there is a service control manager,
// and the console mode's three events where there is none. It also carries
// the console's event-message table, so the tests read event texts from its
// file as the event log reads them from the console's.
//
//   stand_in                  (started by the service control manager)
//   stand_in DISPLAY-NAME     (console mode)
//
// Settings from the environment:
//   VORN_STAND_IN_REPORT  a native folder: "pid" gets the process id
//   VORN_STAND_IN_MODE    "exit": ends at once with exit code 3;
//                         "no-start": in console mode, never sets the start
//                         event (it still stops when killed);
//                         "hang": in console mode, takes no notice of the
//                         kill event
// As a service it reports running (accepting stop and pause/continue),
// writes the event 0x40002734 with its service name and the insertion
// "8000" to the event log, and stops when told to. In console mode it sets
// VADMIN_SERVICESTART_<name>, waits for VADMIN_SERVICEKILL_<name>, then sets
// VADMIN_SERVICESTOP_<name>. Every wait ends after 60 s.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>

#include "platform/eventlog/plat_eventlog.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_process.h"
#include "platform/svc/plat_svc.h"
#include "runtime/base/winprobe.h"

namespace {

constexpr uint32_t kLimitMs = 60000;
constexpr uint32_t kListeningEvent = 0x40002734;

std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false;
vorn::SERVICE_STATUS_HANDLE g_status = nullptr;
vorn::SERVICE_STATUS g_now{vorn::SERVICE_WIN32_OWN_PROCESS, vorn::SERVICE_START_PENDING, 0, 0, 0, 0, 0};

std::string setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

void write_pid() {
  const std::string dir = setting("VORN_STAND_IN_REPORT");
  if (dir.empty()) return;
  std::ofstream(dir + "/pid") << vorn::plat::plat_process_current_id() << "\n";
}

void report(uint32_t state, uint32_t accepted) {
  g_now.dwCurrentState = state;
  g_now.dwControlsAccepted = accepted;
  vorn::plat::plat_svc_set_status(g_status, &g_now);
}

constexpr uint32_t kAccepts = vorn::SERVICE_ACCEPT_STOP | vorn::SERVICE_ACCEPT_PAUSE_CONTINUE;

uint32_t handler(uint32_t control, uint32_t, void*, void*) {
  switch (control) {
    case vorn::SERVICE_CONTROL_STOP: {
      report(vorn::SERVICE_STOP_PENDING, 0);
      std::lock_guard<std::mutex> g(g_mu);
      g_stop = true;
      g_cv.notify_all();
      return vorn::ERROR_SUCCESS;
    }
    case vorn::SERVICE_CONTROL_PAUSE:
      report(vorn::SERVICE_PAUSED, kAccepts);
      return vorn::ERROR_SUCCESS;
    case vorn::SERVICE_CONTROL_CONTINUE:
      report(vorn::SERVICE_RUNNING, kAccepts);
      return vorn::ERROR_SUCCESS;
    case vorn::SERVICE_CONTROL_INTERROGATE:
      report(g_now.dwCurrentState, g_now.dwControlsAccepted);
      return vorn::ERROR_SUCCESS;
    default:
      return vorn::ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void service_main(uint32_t argc, char** argv) {
  const std::string name = argc > 0 ? argv[0] : "";
  g_status = vorn::plat::plat_svc_register_handler_ex(name.c_str(), handler, nullptr);
  if (g_status == nullptr) return;
  write_pid();
  report(vorn::SERVICE_RUNNING, kAccepts);
  if (vorn::plat::EventLog* log = vorn::plat::plat_eventlog_register_source(nullptr, name.c_str())) {
    const char* strings[] = {name.c_str(), "8000"};
    vorn::plat::plat_eventlog_report(log, vorn::plat::kEventInformation, 0, kListeningEvent, nullptr, 0, strings, 2,
                                     nullptr, 0);
    vorn::plat::plat_eventlog_close(log);
  }
  {
    std::unique_lock<std::mutex> g(g_mu);
    g_cv.wait_for(g, std::chrono::milliseconds(kLimitMs), [] { return g_stop; });
  }
  report(vorn::SERVICE_STOPPED, 0);
}

int console_mode(const std::string& display) {
  using vorn::plat::plat_event_create;
  vorn::plat::PlatObjectHandle start = plat_event_create(("VADMIN_SERVICESTART_" + display).c_str(), true, false, false);
  vorn::plat::PlatObjectHandle stop = plat_event_create(("VADMIN_SERVICESTOP_" + display).c_str(), true, false, false);
  vorn::plat::PlatObjectHandle kill = plat_event_create(("VADMIN_SERVICEKILL_" + display).c_str(), true, false, false);
  int result = 2;
  if (start != nullptr && stop != nullptr && kill != nullptr) {
    write_pid();
    if (setting("VORN_STAND_IN_MODE") != "no-start") vorn::plat::plat_event_set(start);
    vorn::plat::plat_wait(setting("VORN_STAND_IN_MODE") == "hang" ? stop : kill, kLimitMs);
    vorn::plat::plat_event_set(stop);
    result = 0;
  }
  for (vorn::plat::PlatObjectHandle h : {start, stop, kill})
    if (h != nullptr) vorn::plat::plat_close_handle(h);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  if (setting("VORN_STAND_IN_MODE") == "exit") return 3;
  if (!vorn::os_is_nt()) return argc > 1 ? console_mode(argv[1]) : 1;
  const vorn::SERVICE_TABLE_ENTRY table[] = {{"", service_main}, {nullptr, nullptr}};
  return vorn::plat::plat_svc_start_dispatcher(table) ? 0 : 1;
}
