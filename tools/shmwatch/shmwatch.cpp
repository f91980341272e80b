// shmwatch's logic; main.cpp only calls shmwatch_main.

#include "tools/shmwatch/shmwatch.h"

#include <cstdio>
#include <cstring>

#include "platform/base/plat_error.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "runtime/base/security.h"
#include "runtime/base/text.h"
#include "runtime/base/winprobe.h"
#include "runtime/pstat/pstat.h"

namespace vorn {
namespace {

// One line on the standard error: what could not be done with which object,
// and why. An object whose file another program wrote into is refused while
// a process holds it: the line says how it comes back.
void say_failure(const char* doing, const char* what, const char* name) {
  const uint32_t err = plat::plat_last_error();
  const char* text = plat::plat_error_message(err);
  std::fprintf(stderr, "shmwatch: cannot %s %s \"%s\": %s (error %u)%s\n", doing, what, name,
               text != nullptr ? text : "unknown error", static_cast<unsigned>(err),
               err == ERROR_FILE_CORRUPT ? "; another program wrote into its object file, which is made anew once no "
                                           "process holds it (a running shmwatch ends on SIGTERM)"
                                         : "");
}

}  // namespace

bool shmwatch_event_global() { return os_version_at_least(5, 0); }

uint32_t shmwatch_wait_event() {
  char name[64];
  snprintf_bounded(name, sizeof name, "%s%s", shmwatch_event_global() ? "Global\\" : "", kShmwatchEventName);
  SecurityAttributesRecord sa;
  security_null_dacl(&sa);
  plat::PlatObjectHandle ev = plat::plat_event_create(name, false, false, sa.sd.null_dacl != 0);
  if (ev == nullptr) {
    say_failure("create", "the event", name);
    return WAIT_FAILED;
  }
  const uint32_t r = plat::plat_wait(ev, INFINITE);
  if (r != WAIT_OBJECT_0) say_failure("wait for", "the event", name);
  plat::plat_close_handle(ev);
  return r;
}

int shmwatch_main() {
  SecurityAttributesRecord sa;
  security_null_dacl(&sa);
  pstat_read_ids();
  // At most 63 characters; a name that does not fit is a failure (an empty
  // name would make a private, unnamed segment).
  char name[64];
  if (object_name(name, sizeof name, kShmwatchSegmentName, "Global\\", 7) == 0) {
    std::fprintf(stderr, "shmwatch: the name of the shared segment is longer than 63 characters\n");
    return kShmwatchNoSegment;
  }
  plat::PlatObjectHandle segment = plat::plat_section_create(name, kShmwatchSegmentSize, sa.sd.null_dacl != 0);
  if (segment == nullptr) {
    say_failure("create", "the shared segment", name);
    return kShmwatchNoSegment;
  }
  const uint32_t waited = shmwatch_wait_event();
  plat::plat_close_handle(segment);
  return waited == WAIT_OBJECT_0 ? 0 : kShmwatchNoEvent;
}

}  // namespace vorn
