// The telnet-style login dialogue on an accepted connection: a banner and the
// "Login:" prompt, a login line (the user name, then NAME=VALUE pairs), the
// "Password:" prompt read without echo, the logon, and for an expired
// password the change exchange whose replies begin with "VE:" codes.
//
// Dialogue states: 0 login -> 1 password -> 2 logon -> 6 done; 2 -> 3 (the
// password expired: the new one is asked) -> 4 change -> 2 (log on with the
// new password) or back to 3 / 0; 0 -> 5 pass-through ("NTLM:LOGNAME": the
// NTLM token exchange authenticates the caller, tools/connhost/ntlm).
// A failure reply goes back to 0 after a pause; the sixth ends the dialogue.
// A pause ends early when the caller has left and nothing it sent is left
// to read: a dialogue whose caller has gone ends at once.
//
// What holds:
// - A line ends at CR, LF, CR LF or CR NUL (one end each); telnet commands
//   are skipped. While the password is read the client is asked not to echo
//   (IAC WILL ECHO before the prompt, IAC WONT ECHO after the line).
// - A dialogue with a time limit ends at it, its pauses included: a read
//   that would wait beyond it fails (as the client's leaving does), and no
//   pause lasts beyond it.
// - The logon's PAM transaction sees where the connection comes from
//   (PAM_RHOST, PAM_TTY kLogonTty); a module's own question is shown to the
//   client and its answer read (without echo for a hidden one).
// - A caller whose identity the NTLM exchange proved passes the account
//   checks (PAM account management) as a password logon does, and is refused
//   as it is.
// - Login pairs go only into the list handed back, never into this process's
//   environment; which of them reach a session decides
//   login_pair_allowed.
// - Passwords are wiped from the buffers once used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/chan/channel.h"
#include "tools/connhost/login/logon.h"

namespace vorn {

// Login statuses (login_status_text).
inline constexpr int kLoginProcessToken = 1;   // logged on: a token for the user's session
inline constexpr int kLoginPassThrough = 2;    // the session authenticates the caller itself
inline constexpr int kLoginExpired = -1;
inline constexpr int kLoginNtlmFailed = -2;
inline constexpr int kLoginRetries = -3;
inline constexpr int kLoginImpersonation = -4;
inline constexpr int kLoginSanity = -5;
inline constexpr int kLoginFailed = -6;
inline constexpr int kLoginExpired2 = -10;
inline constexpr int kLoginWritePrompt = -11;
inline constexpr int kLoginReadUser = -12;
inline constexpr int kLoginWritePasswordPrompt = -13;
inline constexpr int kLoginReadPassword = -14;
inline constexpr int kLoginWriteInvalid = -15;
inline constexpr int kLoginWriteExpired = -16;
inline constexpr int kLoginWriteChangePrompt = -17;
inline constexpr int kLoginNetapi = -18;

inline constexpr size_t kLoginLineSize = 256;
inline constexpr size_t kPasswordLineSize = 256;
inline constexpr size_t kHostNameSize = 256;
inline constexpr size_t kTelnetPrintfSize = 1024;
inline constexpr int kLoginAttemptsMax = 5;          // failures before the one that ends it
inline constexpr uint32_t kLoginPauseMs = 3000;      // after each failure reply
inline constexpr uint32_t kFailurePauseMs = 5000;    // after the "Telnet failure" line
// A password line that begins with this marker carries the password after it.
inline constexpr char kPasswordMarker[] = "PWmK01!";
static_assert(sizeof kPasswordMarker - 1 == 7);

// Telnet bytes.
inline constexpr uint8_t kIac = 255;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kOptEcho = 1;
inline constexpr uint8_t kOptNaws = 31;
inline constexpr int kNawsSkip = 6;  // the window size and IAC SE

// One NAME=VALUE pair of the login line, the name upper-cased.
struct LoginPair {
  std::string name;
  std::string value;
};

// The most bytes of a socket the reader looks at ahead at once.
inline constexpr size_t kTelnetAheadSize = 512;

// The reader's state of one dialogue. On a socket the reader looks at the
// bytes waiting (without taking them) and takes from the socket only what a
// line used, at the line's end: what follows the dialogue's last line stays
// in the socket for the session. What the dialogue says between two waits
// for the client (echo, telnet commands, a reply and the next prompt) leaves
// in one write.
struct TelnetState {
  Channel* in = nullptr;
  Channel* out = nullptr;
  int state = 0;       // 0 data, 1 after IAC, 2 after IAC and a verb, 3 skipping
  uint8_t verb = 0;
  int skip = 0;        // bytes still to skip in state 3
  const uint8_t* pre = nullptr;  // bytes already read by the caller
  size_t pre_count = 0;
  bool after_cr = false;  // the last line ended at a CR: a LF or NUL next is its end too
  int echo_answers = 0;   // the client's answers to our echo requests still to come
  bool echo_answered = false;  // the client has answered one
  uint64_t deadline_ms = 0;  // the dialogue's end (steady clock, ms), 0 without a limit
  uint8_t ahead[kTelnetAheadSize] = {};  // bytes looked at: [0, ahead_pos) read, the rest still to read
  size_t ahead_len = 0;
  size_t ahead_pos = 0;
  std::string pending;  // what the dialogue has yet to write: the echo, telnet commands
};

// A Channel over a connection's socket that the caller keeps owning (the
// dialogue's own record): readable, writable, a socket. The channel layer
// works on a duplicate of the socket that it makes on first use;
// telnet_channel_free closes that duplicate, never shutting the connection
// down, and frees the record. Null when no record can be made.
Channel* telnet_channel_new(const plat::PlatHandle& socket, const char* name);
void telnet_channel_free(Channel* ch);

// The next byte (0-255), or -1 at the end of the input, on a read failure or
// when an echo waiting to be written cannot be. Pre-read bytes come first
// (0xFF and a byte stand for that byte, 0xFF 0x01 for 0).
int telnet_read_byte(TelnetState* ts);

// Reads one line into buffer (size bytes, terminated; bytes beyond it are
// dropped), writing the stored bytes back when echo is set (on a socket what
// arrived together, in one write). 1 when a line was read; 0 at the end of
// the input or when the echo failed.
int telnet_read_line(TelnetState* ts, char* buffer, size_t size, bool echo);

// Formats (at most kTelnetPrintfSize - 1 bytes) and writes to ch: the bytes
// written, or a negative value.
long telnet_printf(Channel* ch, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Splits a login line: the user name (cut at the last blank before the first
// '=' when the line has one, else at the first blank or tab), then the pairs
// (see the dialogue's rules), refused names left out. user receives the name.
void login_line_split(const char* line, std::string& user, std::vector<LoginPair>& pairs);

// Whether a login pair of this (upper-cased) name is refused whatever a
// setting allows: names of the dynamic loader, the C library's and the test
// wrappers' switches, the platform's own settings, the account's identity,
// and names that are not NAME characters.
bool login_pair_refused(const std::string& name);

// The names of login pairs that reach a user's session when no setting says
// otherwise (blank-separated; a name ending in '*' stands for every name that
// begins with the rest).
inline constexpr char kLoginVariablesDefault[] = "TERM LANG LANGUAGE LC_* TZ COLUMNS LINES DISPLAY";

// Whether a login pair of this name reaches the session: allowed names the
// list (kLoginVariablesDefault's form) and login_pair_refused does not refuse
// it.
bool login_pair_allowed(const std::string& name, std::string_view allowed);

// The text of a login status ("Unknown error" for any other code).
const char* login_status_text(int status);

// The dialogue (see the header comment). banner: null or empty gives
// "Server". user receives the login name as read (at most user_size - 1
// bytes). token: receives the logon of status kLoginProcessToken, or with
// kLoginPassThrough the logon of the caller the NTLM exchange authenticated
// and the account checks passed (the caller ends either). pairs: receives
// the login pairs. time_limit_ms: the dialogue's time limit (0: none).
// Returns a login status.
int telnet_login(Channel* in, Channel* out, const char* banner, char* user, size_t user_size, const uint8_t* pre,
                 size_t pre_count, LogonToken** token, std::vector<LoginPair>* pairs, uint32_t time_limit_ms = 0);

// telnet_login with a user buffer of its own.
int telnet_login_simple(Channel* in, Channel* out, const char* banner, const uint8_t* pre, size_t pre_count,
                        LogonToken** token, std::vector<LoginPair>* pairs);

// Sends "\r\nTelnet failure during logon dlrc=%d\r\n" on ch and pauses
// kFailurePauseMs (no later than deadline_ms when it is not 0); on a socket
// the pause ends as soon as the caller has left.
void telnet_failure_send(Channel* ch, int status, uint64_t deadline_ms = 0);

}  // namespace vorn
