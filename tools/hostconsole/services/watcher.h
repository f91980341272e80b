// The watcher of the configured services: a thread that waits on the named
// event WendmoorServiceChange, which a console sets after changing the
// configured services, and posts kPageServicesChanged to its page.
//
// The event is manual-reset, made by the first console that starts, and
// only that console resets it, after posting. A console that opened it
// rests for the refresh period after each wake and then posts once more, so
// that an event left set by a console that has gone does not keep the
// others busy, and a change made during the rest still reaches its page.
#pragma once

#include "platform/ui/ui_types.h"

namespace vorn {

struct ServiceChangeWatcher;

// Opens the event, or makes it (open to every account of the system,
// manual-reset, not set) when there is none, and starts the thread for page.
// Null when there is no event or no thread.
ServiceChangeWatcher* service_change_watch_start(HWND page);
// Ends the thread (at its next wait) and closes the event. Null is ignored.
void service_change_watch_stop(ServiceChangeWatcher* watcher);
// Whether this console made the event.
bool service_change_watch_created(const ServiceChangeWatcher* watcher);

}  // namespace vorn
