// The console mode of the services (see svcadmin.h): the RunServices value,
// starting the connection service and driving it through its three events.
//
// What this process keeps: the connection services it started, by display
// name (their process handles, so a stop or a state reading sees a process
// that died), and at most one console start thread. Both under g_mu.
// Named events vanish with their last holder: a connection service that
// died leaves no start or stop event behind unless another process holds
// one.

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "tools/common/registry/reghelp.h"
#include "tools/common/service/svcadmin.h"

namespace vorn {
namespace {

using Process = std::shared_ptr<plat::PlatObject>;

struct Started {
  std::string display;
  Process process;
};

struct StartThread {
  std::thread thread;
  std::atomic<bool> done{false};
};

std::mutex g_mu;
// Kept for the life of the process: never destroyed, so no thread is left
// joinable at exit.
std::vector<Started>* g_started = new std::vector<Started>();
StartThread* g_start_thread = nullptr;

Process process_handle(plat::PlatObjectHandle h) {
  return Process(h, [](plat::PlatObjectHandle p) {
    if (p != nullptr) plat::plat_close_handle(p);
  });
}

void remember(const char* display, Process process) {
  std::lock_guard<std::mutex> g(g_mu);
  for (Started& s : *g_started) {
    if (s.display == display) {
      s.process = std::move(process);
      return;
    }
  }
  g_started->push_back(Started{display, std::move(process)});
}

// The process this console started last for display (null: none).
Process started_process(const char* display) {
  std::lock_guard<std::mutex> g(g_mu);
  for (const Started& s : *g_started)
    if (s.display == display) return s.process;
  return nullptr;
}

bool has_ended(const Process& p) {
  uint32_t code = 0;
  return plat::plat_process_exit_code(p.get(), &code) && code != STILL_ACTIVE;
}

// Whether this console started a process for display that has ended since.
bool started_process_ended(const char* display) {
  const Process p = started_process(display);
  return p != nullptr && has_ended(p);
}

// Whether a start thread runs; one that has ended is joined and forgotten.
bool start_thread_running() {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_start_thread == nullptr) return false;
  if (!g_start_thread->done.load()) return true;
  g_start_thread->thread.join();
  delete g_start_thread;
  g_start_thread = nullptr;
  return false;
}

std::string event_name(const char* format, const char* display) {
  char name[kServiceTextSize + 32];
  snprintf_bounded(name, sizeof name, format, display);
  return name;
}

plat::PlatObjectHandle open_event(const char* format, const char* display) {
  return plat::plat_event_open(event_name(format, display).c_str());
}

bool is_set(plat::PlatObjectHandle event) { return event != nullptr && plat::plat_wait(event, 0) == WAIT_OBJECT_0; }

void close_event(plat::PlatObjectHandle event) {
  if (event != nullptr) plat::plat_close_handle(event);
}

// The body of the console start thread: runs the service of its own copy of
// the record.
void console_start_thread(ServiceConfig* copy, StartThread* self) {
  console_service_run(copy);
  heap_free(copy);
  self->done.store(true);
}

}  // namespace

int runservices_write(ServiceConfig* service) {
  if (service_display_name_usable(service->display_name) == 0) return 5;
  char path[kServicePathSize];
  uint32_t size = sizeof path;
  if (service_path_read(path, &size) == 0) return 5;
  // Default security: the value is a command line, the administrators' alone.
  HKEY key = nullptr;
  if (registry_create_key(admin_root_key(), kRunServicesKeyPath, &key) == 0) return 5;
  const std::string line = std::string(path) + " " + service->display_name;
  const uint32_t r = plat::plat_reg_set_value_ex(key, service->display_name, 0, REG_SZ, line.data(),
                                                 static_cast<uint32_t>(line.size()));
  registry_close_key(key);
  return r == ERROR_SUCCESS ? 0 : 5;
}

int runservices_delete(ServiceConfig* service) {
  HKEY key = nullptr;
  if (plat::plat_reg_open_key_ex(admin_root_key(), kRunServicesKeyPath, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
    return 0;
  const bool deleted = plat::plat_reg_delete_value(key, service->display_name) == ERROR_SUCCESS;
  plat::plat_reg_close_key(key);
  return deleted ? 1 : 0;
}

ConsoleRun console_service_run(ServiceConfig* service) {
  if (service_display_name_usable(service->display_name) == 0) return kConsoleRunNotStarted;
  char path[kServicePathSize];
  uint32_t size = sizeof path;
  if (service_path_read(path, &size) == 0) return kConsoleRunNotStarted;
  plat::PlatObjectHandle start =
      plat::plat_event_create(event_name(kServiceStartEventFormat, service->display_name).c_str(), true, false, false);
  if (start == nullptr) return kConsoleRunNotStarted;
  // The program gets the display name as one argument and only the standard
  // descriptors.
  const std::vector<std::string> argv = {path, service->display_name};
  plat::PlatObjectHandle child = plat::plat_process_spawn(path, argv, nullptr, nullptr);
  if (child == nullptr) {
    plat::plat_close_handle(start);
    return kConsoleRunNotStarted;
  }
  Process process = process_handle(child);
  remember(service->display_name, process);
  const plat::PlatObjectHandle handles[2] = {start, process.get()};
  const uint32_t r = plat::plat_wait_multiple(2, handles, false, kServiceStartLimitMs);
  plat::plat_close_handle(start);
  if (r == WAIT_OBJECT_0) return kConsoleRunStarted;
  if (r == WAIT_OBJECT_0 + 1) return kConsoleRunEnded;
  return r == WAIT_TIMEOUT ? kConsoleRunTimedOut : kConsoleRunNotStarted;
}

int console_service_start(ServiceConfig* service, HWND window, ServiceStartCallback callback) {
  if (window == nullptr) return console_service_run(service) == kConsoleRunStarted ? 0 : 7;
  if (callback != nullptr) callback(window);
  if (start_thread_running()) return 7;  // one start at a time
  auto* copy = static_cast<ServiceConfig*>(heap_alloc(sizeof(ServiceConfig)));
  if (copy == nullptr) return 7;
  std::memset(copy, 0, sizeof *copy);
  std::memcpy(copy->display_name, service->display_name, sizeof copy->display_name);
  std::memcpy(copy->service_name, service->service_name, sizeof copy->service_name);
  copy->port = service->port;
  std::lock_guard<std::mutex> g(g_mu);
  auto* self = new StartThread();
  try {
    self->thread = std::thread(console_start_thread, copy, self);
  } catch (const std::system_error&) {
    delete self;
    heap_free(copy);
    return 7;
  }
  g_start_thread = self;
  return 0;
}

int console_service_stop_wait(ServiceConfig* service) {
  plat::PlatObjectHandle stop = open_event(kServiceStopEventFormat, service->display_name);
  plat::PlatObjectHandle kill = open_event(kServiceKillEventFormat, service->display_name);
  const Process process = started_process(service->display_name);
  if (kill != nullptr) {
    plat::plat_event_set(kill);
    plat::plat_close_handle(kill);
  }
  // The process this console started has ended: no one is left to set the
  // stop event.
  if (process != nullptr && has_ended(process)) {
    close_event(stop);
    return 1;
  }
  plat::PlatObjectHandle handles[2];
  uint32_t count = 0;
  if (stop != nullptr) handles[count++] = stop;
  if (process != nullptr) handles[count++] = process.get();
  if (count == 0) return 1;  // nothing of the service is left
  const uint32_t r = plat::plat_wait_multiple(count, handles, false, kServiceStopLimitMs);
  close_event(stop);
  return r < WAIT_OBJECT_0 + count ? 1 : 0;
}

int console_service_kill(ServiceConfig* service) {
  console_service_stop_wait(service);
  return 1;
}

int console_service_state(ServiceConfig* service, SERVICE_STATUS* status) {
  plat::PlatObjectHandle start = open_event(kServiceStartEventFormat, service->display_name);
  plat::PlatObjectHandle stop = open_event(kServiceStopEventFormat, service->display_name);
  const bool starting = start_thread_running();
  if (starting) {
    status->dwCurrentState = SERVICE_START_PENDING;
  } else if (start == nullptr && stop == nullptr) {
    status->dwCurrentState = SERVICE_STOPPED;
  }
  if (is_set(start)) status->dwCurrentState = SERVICE_RUNNING;
  if (is_set(stop)) status->dwCurrentState = SERVICE_STOPPED;
  if (!starting && started_process_ended(service->display_name)) status->dwCurrentState = SERVICE_STOPPED;
  close_event(start);
  close_event(stop);
  return 1;
}

}  // namespace vorn
