// The watcher of the configured services.
#include "tools/hostconsole/services/watcher.h"

#include <thread>

#include "platform/base/plat_error.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "platform/ui/ui_message.h"
#include "tools/common/service/service.h"
#include "tools/hostconsole/window/pages.h"

namespace vorn {

struct ServiceChangeWatcher {
  plat::PlatObjectHandle event = nullptr;
  plat::PlatObjectHandle stop = nullptr;  // unnamed, manual-reset: set to end the thread
  HWND page = nullptr;
  bool created_here = false;
  std::thread thread;
};

namespace {

void watch(ServiceChangeWatcher* w) {
  const plat::PlatObjectHandle handles[2] = {w->event, w->stop};
  for (;;) {
    const uint32_t r = plat::plat_wait_multiple(2, handles, false, INFINITE);
    if (r != WAIT_OBJECT_0) return;  // stopped, or the wait failed
    (void)plat::plat_post_message(w->page, kPageServicesChanged, 0, 0);
    if (w->created_here) {
      (void)plat::plat_event_reset(w->event);
      continue;
    }
    // Rest for the refresh period: an event that its maker can no longer
    // reset would otherwise wake this thread at once, again and again.
    if (plat::plat_wait(w->stop, refresh_ms()) != WAIT_TIMEOUT) return;
    // A change made during the rest may have been set and reset unseen.
    (void)plat::plat_post_message(w->page, kPageServicesChanged, 0, 0);
  }
}

}  // namespace

ServiceChangeWatcher* service_change_watch_start(HWND page) {
  auto* w = new ServiceChangeWatcher;
  w->page = page;
  w->event = plat::plat_event_open(kServiceChangeEvent);
  if (w->event == nullptr) {
    w->event = plat::plat_event_create(kServiceChangeEvent, true, false, true);
    w->created_here = w->event != nullptr && plat::plat_last_error() != ERROR_ALREADY_EXISTS;
  }
  w->stop = plat::plat_event_create(nullptr, true, false, false);
  if (w->event == nullptr || w->stop == nullptr) {
    service_change_watch_stop(w);
    return nullptr;
  }
  w->thread = std::thread(watch, w);
  return w;
}

void service_change_watch_stop(ServiceChangeWatcher* watcher) {
  if (watcher == nullptr) return;
  if (watcher->thread.joinable()) {
    (void)plat::plat_event_set(watcher->stop);
    watcher->thread.join();
  }
  if (watcher->stop != nullptr) (void)plat::plat_close_handle(watcher->stop);
  if (watcher->event != nullptr) (void)plat::plat_close_handle(watcher->event);
  delete watcher;
}

bool service_change_watch_created(const ServiceChangeWatcher* watcher) {
  return watcher != nullptr && watcher->created_here;
}

}  // namespace vorn
