// Test probes into a kernel object's state page: how many threads wait on it.
#pragma once

#include <chrono>

#include "platform/kobj/plat_handover.h"
#include "platform/kobj/plat_kobj.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {

// Number of threads (in all processes) blocked on the object behind h.
inline int waiting_on(PlatObjectHandle h) {
  kobj::State* st = h->file->st;
  kobj::state_lock(st);
  int n = 0;
  for (const auto& s : st->slots) n += s.state == kobj::kSlotWaiting ? 1 : 0;
  kobj::state_unlock(st);
  return n;
}

// Polls until n threads wait on h; false after about five seconds.
inline bool until_waiting(PlatObjectHandle h, int n) {
  return test::wait_until([&] { return waiting_on(h) == n; }, std::chrono::seconds(5));
}

}  // namespace vorn::plat
