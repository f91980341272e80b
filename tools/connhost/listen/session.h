// Listening on the service's port and starting one session per connection:
// the listener (service thread), one thread per accepted connection, the
// login when the session program asks for one, the session's start (as the
// logged-on user, or the ordinary way), and the end of the connection.
//
// Per connection: accepted -> [login] -> session running -> ended ->
// connection closed [connection_thread]. The listener stops accepting when
// the stop event is set; sessions already running go on.
//
// What holds:
// - A session gets the connection as its descriptors 0-2 and no other
//   descriptor (no listening socket, no other connection).
// - A login that fails, or a logged-on user whose session cannot be started,
//   starts nothing: the connection is closed.
// - A caller authenticated through NTLM ("NTLM:LOGNAME") is a user whose
//   session runs as its local account, without a PAM session.
// - A user's session runs as the user (groups, group and user set and
//   checked in the child), in the user's home directory, with the user's
//   environment and the login pairs at its end; this process's working
//   directory and environment never change for it.
// - Sessions started without a login get this process's environment less
//   the dynamic loader's and the test wrappers' variables.
// - The PAM session of a user stays open until the last process of the
//   user's session has ended.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/plat_file.h"
#include "platform/plat_kobj.h"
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

// How often a user's session is checked for processes left behind.
inline constexpr uint32_t kSessionSweepMs = 1000;

// One connection's session.
struct SessionProcess {
  plat::PlatObjectHandle process = nullptr;
  uint32_t pid = 0;
  plat::PlatHandle socket;                     // handed to the session as 0-2
  LogonToken* token = nullptr;                 // the logged-on user
  bool profile = false;                        // the user's PAM session is open
  plat::PlatObjectHandle desktop_slot = nullptr;  // the desktop semaphore whose slot it holds
};

// The listener; registered with the service core at start-up. 0, or the
// failure's event (reported).
uint32_t run_listener(ServiceSettings* settings);

// Opens up to max listening sockets on port (its low 16 bits) on the
// resolver's addresses ("localhost" when bind_local is not 0). The number
// opened (0 on failure, reported); out holds them, the rest invalid.
size_t open_listen_sockets(plat::PlatHandle* out, size_t max, uint32_t port, uint32_t bind_local, uint32_t* failure);

// One connection, on its own thread: the session started and waited for,
// then the connection closed.
void start_session_process(const ServiceSettings& settings, plat::PlatHandle accepted);

// Waits for the session, reports a failing exit code, closes the connection
// and releases the user and the desktop slot.
void session_wait_and_close(SessionProcess* session);

// 1 when some blank-separated word of command_line is exactly "-b".
int command_has_b_word(const char* command_line);

// The login and the start: 1 when a session was started (as the user who
// logged on with a password or through NTLM, or with " -ntlm" as the
// pass-through account for a pass-through login), else 0.
int login_and_start(const ServiceSettings& settings, const std::string& command_line, SessionProcess* session);

// Starts the session of the logged-on user in session->token (see the header
// comment): 1 when it runs, else 0 (the token is then released).
int start_process_as_user(const char* exe, const std::string& command_line, SessionProcess* session,
                          const std::vector<LoginPair>& pairs);

// Ends the user's PAM session and logon (once no process of the session is
// left; see session_wait_and_close).
void session_user_release(SessionProcess* session);

// The environment of a user's session (see the header comment).
std::vector<std::string> session_environment(const plat::PlatUserAccount& account,
                                             const std::vector<std::string>& pam_variables,
                                             const std::vector<LoginPair>& pairs);
// This process's environment less the loader's and the wrappers' variables.
std::vector<std::string> ordinary_environment();

// The desktops, made once (1 once made).
int init_process_desktops();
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
