// Listening on the service's port and starting one session per connection:
// the listener (service thread), one thread per accepted connection, the
// login when the session program asks for one, the session's start (as the
// logged-on user, or the ordinary way), and the end of the connection.
//
// Per connection: accepted -> [login] -> session running -> ended ->
// connection closed [connection_thread]. The listener stops accepting when
// the stop event is set; sessions already running go on.
//
// A login runs in a keeper, a process of its own for the connection
// (keeper.h): the dialogue, the PAM transaction and a user's session, which
// the keeper starts, waits for, and whose PAM session it closes once the
// last process the session left has ended. This process never runs PAM.
//
// What holds:
// - A session gets the connection as its descriptors 0-2 and no other
//   descriptor (no listening socket, no other connection).
// - A login that fails, or a logged-on user whose session cannot be started,
//   starts nothing: the connection is closed.
// - A caller authenticated through NTLM ("NTLM:LOGNAME") is a user whose
//   account passed the PAM account checks; its session runs as its local
//   account with a PAM session, as a password logon's does.
// - A user's session runs as the user (groups, group and user set and
//   checked in the child), in the user's home directory, with the user's
//   environment and the login pairs the LoginVariables setting allows at its
//   end; this process's working directory, environment, limits and
//   file-creation mask never change for it.
// - Sessions started without a login get this process's environment less
//   the dynamic loader's and the test wrappers' variables.
// - The PAM session of a user stays open until the last process of the
//   user's session has ended, also when the service stops meanwhile.
// - At most LoginDialogues dialogues run at once, and at most
//   LoginDialoguesPerSource of them from one source (the caller's address
//   block, plat_sock_peer_block): more connections are refused and the
//   refusals logged. Each lasts at most LoginTimeLimit seconds; one whose
//   caller has left ends at once (its pauses end when the caller leaves).
//   The descriptors and threads of a connection end with it.
// - A listener out of descriptors waits a growing pause before it accepts
//   again, and says so at most once in an interval (plat_accept.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fs/plat_file.h"
#include "platform/kobj/plat_kobj.h"
#include "tools/connhost/login/logon.h"
#include "tools/connhost/login/telnet.h"
#include "tools/connhost/service/svccore.h"

namespace vorn {

inline constexpr size_t kListenSocketsMax = 8;
// The listen backlog: larger than the historical 4, so that a burst of
// connections is queued rather than left to the clients' SYN retries.
inline constexpr int kListenBacklog = 128;
inline constexpr int kLingerSeconds = 30;
inline constexpr char kSuffixNet[] = " -net";
inline constexpr char kSuffixListen[] = " -listen";
inline constexpr char kSuffixNtlm[] = " -ntlm";
inline constexpr char kFailureToExecute[] = "Failure to execute %s (%d: %s)\r\n";
inline constexpr char kProcessErrorFormat[] = "Process %d returned an error code of %d";

// Desktops: their number (ProcessDesktops when from 3 to 16, else 2) and the
// slots of each.
inline constexpr uint32_t kDesktopsDefault = 2;
inline constexpr uint32_t kDesktopsMin = 3;
inline constexpr uint32_t kDesktopsMax = 16;
inline constexpr int32_t kDesktopSlots = 128;
inline constexpr char kDesktopNameFormat[] = "desktop_%d";
inline constexpr char kWindowStationName[] = "VORNWS0";

// The login settings, from the service's Parameters key (which only
// administrators may change):
//   LoginTimeLimit  REG_DWORD  seconds a login dialogue may last, pauses
//                              included (kLoginTimeLimitMin to
//                              kLoginTimeLimitMax; default
//                              kLoginTimeLimitDefault)
//   LoginDialogues  REG_DWORD  login dialogues at once (1 to
//                              kLoginDialoguesMax; default
//                              kLoginDialoguesDefault)
//   LoginDialoguesPerSource
//                   REG_DWORD  login dialogues at once from one source (1
//                              to kLoginDialoguesMax, at most
//                              LoginDialogues; default LoginDialogues /
//                              kLoginDialoguesShareDivisor, at least 1)
//   LoginVariables  REG_SZ     the login pairs that reach a user's session
//                              (default kLoginVariablesDefault, telnet.h)
// A value out of range or of another type counts as missing.
inline constexpr uint32_t kLoginTimeLimitDefault = 60;
inline constexpr uint32_t kLoginTimeLimitMin = 1;
inline constexpr uint32_t kLoginTimeLimitMax = 3600;
inline constexpr uint32_t kLoginDialoguesDefault = 64;
inline constexpr uint32_t kLoginDialoguesMax = 4096;
inline constexpr uint32_t kLoginDialoguesShareDivisor = 4;
inline constexpr size_t kLoginVariablesSize = 1024;
// How long after its time limit a dialogue's keeper may take to say that it
// ended and to start the session.
inline constexpr uint32_t kKeeperGraceMs = 30000;
// A refused connection is logged at most once in this time for each limit
// (with the count).
inline constexpr uint32_t kRefusalLogIntervalMs = 10000;

struct LoginSettings {
  uint32_t time_limit_s = kLoginTimeLimitDefault;
  uint32_t dialogues_max = kLoginDialoguesDefault;
  uint32_t dialogues_per_source = kLoginDialoguesDefault / kLoginDialoguesShareDivisor;
  std::string variables = kLoginVariablesDefault;
};

// One connection's hold on a slot of the running login dialogues (in all,
// and in its source's share).
struct DialogueHold {
  bool held = false;
  std::string source;  // the caller's address block
};

// The running service's login settings (see above).
LoginSettings login_settings_read();

// One connection's session.
struct SessionProcess {
  plat::PlatObjectHandle process = nullptr;    // started here: its handle
  uint32_t pid = 0;
  plat::PlatHandle socket;                     // handed to the session as 0-2
  plat::PlatHandle reports;                    // started by a keeper: its reports
  LogonToken* token = nullptr;                 // the logged-on user (in the keeper)
  bool profile = false;                        // the user's PAM session is open (in the keeper)
  plat::PlatObjectHandle desktop_slot = nullptr;  // the desktop semaphore whose slot it holds
};

// The failure of a service that would log callers in but was not started
// by root (its service-specific code; the event says why).
inline constexpr uint32_t kLoginNeedsRootFailure = ERROR_PRIVILEGE_NOT_HELD;

// The listener; registered with the service core at start-up. 0, or the
// failure's event (reported); kLoginNeedsRootFailure when the service would
// log callers in and does not run as root.
uint32_t run_listener(ServiceSettings* settings);

// Opens up to max listening sockets on port (its low 16 bits) on the
// resolver's addresses ("localhost" when bind_local is not 0). The number
// opened (0 on failure, reported); out holds them, the rest invalid.
size_t open_listen_sockets(plat::PlatHandle* out, size_t max, uint32_t port, uint32_t bind_local, uint32_t* failure);

// One connection, on its own thread: the session started and waited for,
// then the connection closed. For a login the listener has handed the
// connection to a keeper already: reports are its reports (owned from here
// on), and *dialogue says whether the connection holds a slot of the running
// login dialogues (given back, and cleared, once the dialogue has ended).
void start_session_process(const ServiceSettings& settings, const LoginSettings& login, plat::PlatHandle accepted,
                           DialogueHold* dialogue, plat::PlatHandle reports);

// Waits for the session (a keeper's report of its end, or its process),
// reports a failing exit code, closes the connection and releases the
// desktop slot.
void session_wait_and_close(SessionProcess* session);

// 1 when some blank-separated word of command_line is exactly "-b".
int command_has_b_word(const char* command_line);

// The login, on the connection's thread, of a connection handed to a keeper
// (session->reports): waits until the dialogue has ended (then
// release_dialogue runs, once) and the session has started. 1 with
// session->pid set when a session runs, else 0 (session->reports closed; the
// connection is then to be closed).
int login_in_keeper(const LoginSettings& login, SessionProcess* session, void (*release_dialogue)(void*),
                    void* release_context);

// The login and the start, in the keeper: the dialogue on session->socket,
// its end reported on reports, then the session of the logged-on user
// started. 1 when a session was started (session->process and pid set), else
// 0.
int login_and_start(const ServiceSettings& settings, const LoginSettings& login, SessionProcess* session,
                    const plat::PlatHandle& reports);

// Starts the session of the logged-on user in session->token (see the header
// comment), in the keeper: 1 when it runs, else 0 (the token is then
// released). allowed: the LoginVariables setting.
int start_process_as_user(const char* exe, const std::string& command_line, SessionProcess* session,
                          const std::vector<LoginPair>& pairs, std::string_view allowed);

// Ends the user's PAM session and logon (once no process of the session is
// left), in the keeper.
void session_user_release(SessionProcess* session);

// The environment of a user's session (see the header comment): the
// account's variables, the PAM modules', this system's settings, then the
// login pairs allowed names (login_pair_allowed).
std::vector<std::string> session_environment(const plat::PlatUserAccount& account,
                                             const std::vector<std::string>& pam_variables,
                                             const std::vector<LoginPair>& pairs, std::string_view allowed);
// This process's environment less the loader's and the wrappers' variables.
std::vector<std::string> ordinary_environment();

// The desktops, made once (1 once made).
int init_process_desktops();
// Takes one slot of the least loaded desktop for a session that has started:
// the desktop's semaphore, or null (no desktops, or none has a free slot).
plat::PlatObjectHandle desktop_slot_take();
// The number of desktops as ProcessDesktops gives it.
uint32_t process_desktops_count();
// The index of the desktop with the most free slots (0 when none has any);
// -1 without desktops.
int desktop_least_loaded();
// The desktop semaphore of index i (null without desktops).
plat::PlatObjectHandle desktop_semaphore(int index);
// The free slots of semaphore (taken and given back at once; 0 when none).
int32_t desktop_free_slots(plat::PlatObjectHandle semaphore);

}  // namespace vorn
