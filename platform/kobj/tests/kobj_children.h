// A child process of the kernel objects' tests that more than one test
// program starts: include in one source of a program only.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {

// Takes the mutex named args[0], says so through the event "held", and ends
// as args[1] says: "exit" (a normal exit), "_exit" (no clean-up at all) or
// "hang" (until killed). "late" before it: ends only 150 ms after saying so,
// so the parent is already waiting.
VORN_TEST_CHILD(kobj_hold_mutex) {
  PlatObjectHandle m = plat_mutex_create(args[0].c_str(), false, false);
  PlatObjectHandle held = plat_event_open("held");
  if (m == nullptr || held == nullptr || plat_wait(m, INFINITE) != WAIT_OBJECT_0) return 2;
  plat_event_set(held);
  bool late = args.size() > 2 && args[2] == "late";
  if (late || args[1] == "hang") {
    PlatObjectHandle never = plat_event_create(nullptr, true, false, false);
    plat_wait(never, late ? 150 : INFINITE);
    plat_close_handle(never);
  }
  if (args[1] == "_exit") _exit(0);
  plat_close_handle(held);
  plat_close_handle(m);  // still owned: the exit hook abandons it
  std::exit(0);
}

}  // namespace vorn::plat
