// A small service program for the service manager's tests: a real service
// through the dispatcher, the control handler and SetServiceStatus, which
// writes what it finds into a report folder.
//
//   vorn_svc_test_service REPORT-DIR [MODE]
//
// REPORT-DIR is a native folder path; the program writes there
//   pid     its process id
//   fds     the descriptors open when the program began, one a line
//   env     its environment, one NAME=VALUE a line
//   args    the arguments of its main function, one a line
//   events  the controls its handler was given, one a line
//   late    what SetServiceStatus said to a second stopped state, then to a
//           running one, after the service stopped, and the last error
// MODE:
//   (none)         starts (start pending with a wait hint, then running,
//                  accepting stop and pause/continue); pause, continue and
//                  interrogate act at once; stop reports stop pending, then
//                  stopped
//   slow-stop      stop takes 6 steps of 150 ms, each advancing the
//                  checkpoint under a wait hint of 400 ms
//   hang-stop      stop reports stop pending (wait hint 300 ms) and nothing
//                  more
//   exit           ends at once with exit code 3, without a dispatcher
//   no-dispatcher  sleeps 60 s without calling the dispatcher
// Control 200 is answered with ERROR_CALL_NOT_IMPLEMENTED from the handler.
// The program ends with exit code 0 after stopping, 1 when the dispatcher
// fails (its error on the standard error).
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/plat_error.h"
#include "platform/svc/plat_svc.h"

extern char** environ;

namespace {

std::string g_dir;
std::string g_mode;
vorn::SERVICE_STATUS_HANDLE g_status = nullptr;
vorn::SERVICE_STATUS g_now{vorn::SERVICE_WIN32_OWN_PROCESS, vorn::SERVICE_START_PENDING, 0, 0, 0, 0, 0};
std::mutex g_mu;
std::condition_variable g_cv;
bool g_stop = false;

void append(const char* file, const std::string& line) {
  std::ofstream out(g_dir + "/" + file, std::ios::app);
  out << line << "\n";
}

void report(uint32_t state, uint32_t accepted, uint32_t checkpoint, uint32_t hint) {
  g_now.dwCurrentState = state;
  g_now.dwControlsAccepted = accepted;
  g_now.dwCheckPoint = checkpoint;
  g_now.dwWaitHint = hint;
  vorn::plat::plat_svc_set_status(g_status, &g_now);
}

constexpr uint32_t kAccepts = vorn::SERVICE_ACCEPT_STOP | vorn::SERVICE_ACCEPT_PAUSE_CONTINUE;

uint32_t handler(uint32_t control, uint32_t, void*, void*) {
  append("events", std::to_string(control));
  switch (control) {
    case vorn::SERVICE_CONTROL_STOP: {
      report(vorn::SERVICE_STOP_PENDING, 0, 1, g_mode == "slow-stop" ? 400 : 300);
      if (g_mode == "hang-stop") return vorn::ERROR_SUCCESS;
      std::lock_guard<std::mutex> g(g_mu);
      g_stop = true;
      g_cv.notify_all();
      return vorn::ERROR_SUCCESS;
    }
    case vorn::SERVICE_CONTROL_PAUSE:
      report(vorn::SERVICE_PAUSE_PENDING, kAccepts, 1, 1000);
      report(vorn::SERVICE_PAUSED, kAccepts, 0, 0);
      return vorn::ERROR_SUCCESS;
    case vorn::SERVICE_CONTROL_CONTINUE:
      report(vorn::SERVICE_CONTINUE_PENDING, kAccepts, 1, 1000);
      report(vorn::SERVICE_RUNNING, kAccepts, 0, 0);
      return vorn::ERROR_SUCCESS;
    case vorn::SERVICE_CONTROL_INTERROGATE:
      report(g_now.dwCurrentState, g_now.dwControlsAccepted, g_now.dwCheckPoint, g_now.dwWaitHint);
      return vorn::ERROR_SUCCESS;
    default:
      return vorn::ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void service_main(uint32_t argc, char** argv) {
  for (uint32_t i = 0; i < argc; ++i) append("args", argv[i]);
  g_status = vorn::plat::plat_svc_register_handler_ex("TestService", handler, nullptr);
  if (g_status == nullptr) return;
  report(vorn::SERVICE_START_PENDING, 0, 1, 3000);
  report(vorn::SERVICE_RUNNING, kAccepts, 0, 0);
  {
    std::unique_lock<std::mutex> g(g_mu);
    g_cv.wait(g, [] { return g_stop; });
  }
  if (g_mode == "slow-stop") {
    for (uint32_t step = 2; step <= 7; ++step) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      report(vorn::SERVICE_STOP_PENDING, 0, step, 400);
    }
  }
  report(vorn::SERVICE_STOPPED, 0, 0, 0);
  // Once stopped: a stopped state again is taken, any other refused.
  const bool again = vorn::plat::plat_svc_set_status(g_status, &g_now);
  g_now.dwCurrentState = vorn::SERVICE_RUNNING;
  const bool running = vorn::plat::plat_svc_set_status(g_status, &g_now);
  append("late", std::to_string(again) + " " + std::to_string(running) + " " +
                     std::to_string(vorn::plat::plat_last_error()));
}

void write_fds() {
  // The folder's own descriptor is left out of the list.
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return;
  std::string lines;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.' || std::atoi(e->d_name) == ::dirfd(d)) continue;
    lines += std::string(e->d_name) + "\n";
  }
  ::closedir(d);
  std::ofstream(g_dir + "/fds") << lines;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  g_dir = argv[1];
  g_mode = argc > 2 ? argv[2] : "";
  write_fds();
  std::ofstream(g_dir + "/pid") << ::getpid() << "\n";
  {
    std::ofstream env(g_dir + "/env");
    for (char** e = environ; *e != nullptr; ++e) env << *e << "\n";
  }
  if (g_mode == "exit") return 3;
  if (g_mode == "no-dispatcher") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  const vorn::SERVICE_TABLE_ENTRY table[] = {{"TestService", service_main}, {nullptr, nullptr}};
  if (!vorn::plat::plat_svc_start_dispatcher(table)) {
    std::fprintf(stderr, "dispatcher: %u\n", vorn::plat::plat_last_error());
    return 1;
  }
  return 0;
}
