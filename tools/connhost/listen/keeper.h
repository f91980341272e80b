// Keepers: each login, and the session of a user who logged on, in a process
// of its own.
//
// The service serves its connections on threads of one process. A login runs
// PAM, whose session modules change the process they run in (resource
// limits, the file-creation mask, the login uid, keyrings), and a user's PAM
// session stays open until the last process of the session has ended. So
// each login runs in a keeper, forked for its connection by a helper (this
// program started once more when the listener starts; platform/proc/plat_worker.h)
// and reporting to the connection's thread:
//
//   listener                                keeper
//   dialogue slot taken, keeper_hand_over ->  dialogue (its time limit), logon
//   connection thread
//                                      <-   kKeeperDialogueEnded, status
//   dialogue slot given back                PAM session opened, session started
//                                      <-   kKeeperSessionStarted, process id
//   desktop slot taken                      session waited for
//                                      <-   kKeeperSessionEnded, exit code
//   connection closed                       the processes the session left
//                                           waited for (the keeper adopts
//                                           them), PAM session closed, end
//
// A keeper that cannot report (the service has let its connection go, or
// has stopped) starts no session. A keeper lives on after the service stops:
// the PAM session of a session still running is closed when it ends.
//
// A report, over a local socket pair (little-endian):
//   offset  size  field
//   0       1     kind: kKeeperDialogueEnded, kKeeperSessionStarted or
//                 kKeeperSessionEnded (each at most once, in that order)
//   1       1     flags: kKeeperUserSession (a started session of another
//                 account than the service's, which takes a desktop slot);
//                 0 in the other kinds
//   2       2     zero
//   4       4     the login status, the session's process id, or its exit
//                 code
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/fs/plat_file.h"
#include "tools/connhost/listen/session.h"
#include "tools/connhost/service/svccore.h"

namespace vorn {

inline constexpr size_t kKeeperReportKind = 0;   // 1 byte
inline constexpr size_t kKeeperReportFlags = 1;  // 1 byte
inline constexpr size_t kKeeperReportValue = 4;  // 4 bytes
inline constexpr size_t kKeeperReportSize = 8;
static_assert(kKeeperReportValue + 4 == kKeeperReportSize);

inline constexpr uint8_t kKeeperDialogueEnded = 'D';
inline constexpr uint8_t kKeeperSessionStarted = 'S';
inline constexpr uint8_t kKeeperSessionEnded = 'E';
inline constexpr uint8_t kKeeperUserSession = 1;

// The name the helper shows (and its keepers while they wait for a
// connection), and the name a keeper shows once it has one.
inline constexpr char kKeeperHelperName[] = "connhost-keepers";
inline constexpr char kKeeperWorkingName[] = "connhost-login";

// The request handed to the helper: one byte, with the connection's socket
// and the keeper's end of the reports pair.
inline constexpr uint8_t kKeeperRequestLogin = 'L';

struct KeeperReport {
  uint8_t kind = 0;
  uint8_t flags = 0;
  uint32_t value = 0;
};

// Starts the helper that forks the keepers of the service with settings and
// login; false (reported) when it cannot be started. Until keepers_stop.
bool keepers_start(const ServiceSettings& settings, const LoginSettings& login);
// Stops the helper (keepers running go on).
void keepers_stop();
// The helper's process id (0 when none runs).
uint32_t keepers_helper_id();

// Forks a keeper for the connection socket; *reports receives this side of
// the keeper's reports (closed by the caller). False with the last error set
// when no keeper could be asked for (the caller reports it: a want of
// descriptors is reported at most once in an interval).
bool keeper_hand_over(const plat::PlatHandle& socket, plat::PlatHandle* reports);

// Sends one report; false when it cannot be delivered.
bool keeper_report_send(const plat::PlatHandle& reports, uint8_t kind, uint32_t value, uint8_t flags = 0);

// Reads the next report, waiting at most timeout_ms (INFINITE: no limit).
// False when none came in time, the keeper's end closed, or the bytes are no
// report.
bool keeper_report_read(const plat::PlatHandle& reports, uint32_t timeout_ms, KeeperReport* out);

// Whether this process is the keepers' helper, and its main function (the
// arguments keepers_start gave). The helper's exit code.
bool keeper_helper_role();
int keeper_helper_main(int argc, char** argv);

}  // namespace vorn
