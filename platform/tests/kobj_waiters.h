// Test probes into a kernel object's state page: how many threads wait on it.
#pragma once

#include <chrono>
#include <thread>

#include "platform/plat_kobj.h"
#include "platform/plat_kobj_int.h"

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
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    if (waiting_on(h) == n) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return waiting_on(h) == n;
}

}  // namespace vorn::plat
