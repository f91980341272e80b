// vorn_pstat_demo: a demo helper for scripts/main.sh, not one of the system's
// programs. It shows the process-status segment and shmwatch at work:
//   vorn_pstat_demo hold USER   claim a partition entry with that user id, hold
//                               it until the event VORN_DEMO_DONE is set
//   vorn_pstat_demo list        print the segment's layout and its used entries
//   vorn_pstat_demo signal NAME set the auto-reset event "Global\NAME"
//   vorn_pstat_demo has NAME    say whether the shared segment "Global\NAME"
//                               exists (exit code 0) or not (1)

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/bytes.h"
#include "runtime/base/session.h"
#include "runtime/base/text.h"
#include "runtime/pstat/pstat.h"

namespace {

using namespace vorn;

int hold(const char* user) {
  session_uuid_init();
  int n = pstat_claim_partition();
  if (n < 1) return 1;
  pstat_lock(plat::plat_process_current_id());
  uint8_t* e = pstat_entry(n);
  e[kPeVersion] = 'a';
  pstat_set_user_id(e, user);
  pstat_unlock();
  std::printf("%s holds partition %d (pid %u)\n", user, n, plat::plat_process_current_id());
  std::fflush(stdout);
  plat::PlatObjectHandle done = plat::plat_event_create("Global\\VORN_DEMO_DONE", true, false, true);
  if (done != nullptr) plat::plat_wait(done, INFINITE);
  plat::plat_close_handle(done);
  pstat_release_partition();
  return 0;
}

int list() {
  pstat_read_ids();
  if (pstat_attach(nullptr) != 0) {
    std::printf("no process-status segment\n");
    return 1;
  }
  PstatLayout l = pstat_layout();
  std::printf("process-status segment: %u bytes, %u partitions of %u bytes, table at %u\n", l.size, l.partitions,
              l.entry_size, l.entries_offset);
  for (uint32_t n = 1; n <= l.partitions; ++n) {
    const uint8_t* e = pstat_entry(static_cast<int>(n));
    if (e[kPeMark] != kPeMarkOwned) continue;
    char user[17];
    char uuid[kUuidTextSize];
    (void)text_controls_mask(user, static_cast<size_t>(pstat_get_user_id(e, user, sizeof user)));
    uuid_text36(uuid, sizeof uuid, e + kPeSessionUuid);
    std::printf("  partition %u: user %s, pid %u, session %s\n", n, user, static_cast<unsigned>(get_le(e + kPePid, 4)),
                uuid);
  }
  pstat_detach();
  return 0;
}

int set_event(const char* name) {
  std::string full = std::string("Global\\") + name;
  plat::PlatObjectHandle ev = plat::plat_event_create(full.c_str(), false, false, true);
  if (ev == nullptr) return 1;
  plat::plat_event_set(ev);
  plat::plat_close_handle(ev);
  return 0;
}

int has_segment(const char* name) {
  std::string full = std::string("Global\\") + name;
  plat::PlatObjectHandle h = plat::plat_section_open(full.c_str());
  std::printf("  segment %s: %s\n", name, h != nullptr ? "exists" : "gone");
  if (h == nullptr) return 1;
  plat::plat_close_handle(h);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "hold") == 0) return hold(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "list") == 0) return list();
  if (argc == 3 && std::strcmp(argv[1], "signal") == 0) return set_event(argv[2]);
  if (argc == 3 && std::strcmp(argv[1], "has") == 0) return has_segment(argv[2]);
  std::fprintf(stderr, "usage: vorn_pstat_demo hold USER | list | signal NAME | has NAME\n");
  return 2;
}
