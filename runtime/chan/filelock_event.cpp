// The file-lock event "VORN_FILE_LOCK" (see filelock.h): opened or created
// on the first lock call, manual reset, initially set. Created with the
// shared access form (mode 0660 and the system's object group, never open to
// every account). Two threads racing to create it may each get a handle; the
// loser closes its own.

#include <atomic>

#include "platform/plat_error.h"
#include "platform/plat_kobj.h"
#include "runtime/chan/filelock.h"
#include "runtime/chan/filelock_internal.h"
#include "runtime/base/text.h"

namespace vorn {
namespace {

std::atomic<plat::PlatObjectHandle> g_event{nullptr};

}  // namespace

plat::PlatObjectHandle file_lock_event() { return g_event.load(); }

namespace filelock_detail {

void event_ensure() {
  if (g_event.load() != nullptr) return;
  char name[300];
  if (object_name(name, sizeof name, kFileLockEventName, "Global\\", 7) == 0) return;
  uint32_t saved = plat::plat_last_error();
  plat::PlatObjectHandle h = plat::plat_event_create(name, /*manual_reset=*/true, /*initial_state=*/true,
                                               /*null_dacl=*/true);
  plat::plat_set_last_error(saved);
  if (h == nullptr) return;
  plat::PlatObjectHandle expected = nullptr;
  if (!g_event.compare_exchange_strong(expected, h)) plat::plat_close_handle(h);
}

void event_signal(bool on) {
  plat::PlatObjectHandle h = g_event.load();
  if (h == nullptr) return;
  uint32_t saved = plat::plat_last_error();
  if (on)
    plat::plat_event_set(h);
  else
    plat::plat_event_reset(h);
  plat::plat_set_last_error(saved);
}

}  // namespace filelock_detail
}  // namespace vorn
