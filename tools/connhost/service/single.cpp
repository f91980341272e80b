// The single-process mode (port 0) and the stop sequence of a session
// process, shared with the console mode.

#include <cstdio>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_process.h"
#include "platform/svc/plat_svc.h"
#include "platform/text/plat_cmdline.h"
#include "runtime/pstat/pstat.h"
#include "runtime/signal/events.h"
#include "tools/common/signal/sigsend.h"
#include "tools/connhost/service/svccore.h"
#include "tools/connhost/service/svcevent.h"

namespace vorn {
namespace {

// Zero-fills the process-status entry of process pid, whole, under the lock.
// Called while this process still holds the ended process's handle, so the
// id cannot have passed to another process.
void entry_of_process_clear(uint32_t pid) {
  if (pstat_lock(plat::plat_process_current_id()) == 0) return;
  pstat_read_ids();
  PstatOptions options{};
  if (pstat_attach(&options) == 0) {
    const int partition = pstat_find_partition(pid);
    if (partition > 0) entry_clear(pstat_entry(partition));
    pstat_detach();
  }
  (void)pstat_unlock();
}

}  // namespace

int process_wait_20s(plat::PlatObjectHandle process) {
  for (uint32_t poll = 0; poll < kChildWaitPolls; ++poll) {
    // Each poll ends early when the process ends.
    const uint32_t w = plat::plat_wait(process, kChildWaitPollMs);
    uint32_t code = 0;
    if (w == WAIT_OBJECT_0 || (plat::plat_process_exit_code(process, &code) && code != STILL_ACTIVE)) return 1;
    if (w == WAIT_FAILED) return 0;
  }
  return 0;
}

int signal_child_and_wait(plat::PlatObjectHandle child, int signal) {
  if (signal_process(plat::plat_process_id(child), signal) != 0) return 0;
  return process_wait_20s(child);
}

int child_terminate_and_clear(plat::PlatObjectHandle child, uint32_t exit_code, uint32_t* error) {
  if (!plat::plat_process_terminate(child, exit_code)) {
    if (error != nullptr) *error = plat::plat_last_error();
    return 0;
  }
  // The kill is delivered; the entry is cleared once the process is gone, so
  // that it cannot write it again.
  (void)plat::plat_wait(child, kChildWaitPolls * kChildWaitPollMs);
  entry_of_process_clear(plat::plat_process_id(child));
  return 1;
}

uint32_t run_single_process(ServiceSettings* settings) {
  (void)service_set_status(SERVICE_START_PENDING, 0, kStartWaitHintMs);
  // Only descriptors 0-2 reach the session, and the environment with
  // CONNHOSTNAME.
  const std::vector<std::string> argv = plat::plat_command_split(settings->command_line);
  uint32_t pid = 0;
  ObjectGuard child(plat::plat_process_spawn(settings->path, argv, nullptr, &pid));
  if (child.h == nullptr) {
    report_service_event(kEvtCreateProcessFailed, kEvtError,
                         {EventInsert::of_text(settings->path), EventInsert::of_text(settings->command_line),
                          EventInsert::of_error(plat::plat_last_error())});
    return kEvtCreateProcessFailed;
  }
  char name[32];
  std::snprintf(name, sizeof name, kUpEventFormat, pid);
  ObjectGuard up(plat::plat_event_create(name, true, false, true));

  plat::PlatObjectHandle waits[3] = {child.h, service_stop_event(), up.h};
  uint32_t count = up.h != nullptr ? 3 : 2;
  for (;;) {
    // The service's life: ended by the session's end or the stop control.
    const uint32_t w = plat::plat_wait_multiple(count, waits, false, INFINITE);
    if (w == WAIT_OBJECT_0 + 2) {
      (void)service_set_status(SERVICE_RUNNING, 0, kStartWaitHintMs);
      report_service_event(kEvtProcessStarted, kEvtInformation, {});
      count = 2;  // the up event stays set
      continue;
    }
    if (w == WAIT_OBJECT_0) {
      uint32_t code = 0;
      (void)plat::plat_process_exit_code(child.h, &code);
      report_service_event(kEvtProcessEnded, kEvtWarning,
                           {EventInsert::of_text(settings->command_line), EventInsert::of_number(code)});
      break;
    }
    if (w == WAIT_OBJECT_0 + 1) {
      if (signal_child_and_wait(child.h, kSignalTerminate) == 1) break;
      if (signal_child_and_wait(child.h, kSignalKill) == 1) break;
      uint32_t error = 0;
      if (child_terminate_and_clear(child.h, 0, &error) == 0)
        report_service_event(kEvtTerminateFailed, kEvtWarning, {EventInsert::of_number(error)});
      break;
    }
    break;  // the wait failed
  }
  return 0;
}

}  // namespace vorn
