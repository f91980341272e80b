// The login dialogue (see telnet.h).

#include "tools/connhost/login/telnet.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "platform/base/plat_error.h"
#include "platform/base/plat_sys.h"
#include "platform/fs/plat_socket.h"
#include "platform/net/plat_listen.h"
#include "platform/svc/plat_svc.h"
#include "runtime/report/message.h"
#include "tools/connhost/ntlm/ntlm.h"

namespace vorn {
namespace {

// Message levels of print_message.
constexpr uint32_t kLevelInformation = 0;
constexpr uint32_t kLevelWarning = 2;
constexpr uint32_t kLevelError = 3;

constexpr char kPromptFormat[] = "\r\n%s on %s\r\n\r\nLogin:";
constexpr char kPasswordPrompt[] = "\r\nPassword:";
constexpr char kInvalidReply[] = "\r\nInvalid user/password\r\n";
constexpr char kExpiredReply[] = "\r\nVE:16700 Password expired\r\n";
constexpr char kMustChangeReply[] = "\r\nVE:16701 Must change password before logging in\r\n";
constexpr char kDisabledReply[] = "VE:19700User Account has been disabled\r\n";
constexpr char kChangeReplyFormat[] = "\r\n %s %s\r\n";
constexpr char kFailureFormat[] = "\r\nTelnet failure during logon dlrc=%d\r\n";
constexpr char kNewPasswordPrefixes[2][9] = {"VE:16700", "VE:16701"};
constexpr size_t kNewPasswordPrefixLen = 8;
// How long the dialogue's end waits for the client's last answers; for an
// echo answer of a client that has answered one before (it answers this
// one too, late when its machine or the link is slow), longer.
constexpr uint64_t kHandOverWaitMs = 250;
constexpr uint64_t kHandOverAnswerWaitMs = 5000;

// The dialogue's states.
enum DialogueState { kStLogin = 0, kStPassword = 1, kStLogon = 2, kStNewPassword = 3, kStChange = 4, kStPassThrough = 5, kStDone = 6 };

void wipe(char* buffer, size_t size) { ::explicit_bzero(buffer, size); }
void wipe(std::string& s) {
  if (!s.empty()) ::explicit_bzero(s.data(), s.size());
  s.clear();
}

bool write_all(Channel* ch, const void* data, size_t n) {
  return chan_write(ch, data, n) == static_cast<long>(n);
}

// Writes what the dialogue has waiting (echo, telnet commands) and text, in
// one write, so that a prompt and what precedes it leave together; false when
// it cannot be written.
bool dialogue_write(TelnetState* ts, std::string_view text) {
  ts->pending.append(text);
  const bool ok = ts->pending.empty() || write_all(ts->out, ts->pending.data(), ts->pending.size());
  ts->pending.clear();
  return ok;
}

// Formats into buf (at most kTelnetPrintfSize - 1 bytes, cut there): the
// text's length, or -1 when it cannot be formatted.
long format_text(char (&buf)[kTelnetPrintfSize], const char* format, va_list ap) {
  const int n = std::vsnprintf(buf, sizeof buf, format, ap);
  if (n < 0) return -1;
  return static_cast<long>(static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// dialogue_write of a formatted text (as telnet_printf formats it): its
// length, or -1 when it cannot be written.
long dialogue_printf(TelnetState* ts, const char* format, ...) __attribute__((format(printf, 2, 3)));
long dialogue_printf(TelnetState* ts, const char* format, ...) {
  char buf[kTelnetPrintfSize];
  va_list ap;
  va_start(ap, format);
  const long len = format_text(buf, format, ap);
  va_end(ap);
  if (len < 0) return -1;
  return dialogue_write(ts, std::string_view(buf, static_cast<size_t>(len))) ? len : -1;
}

// Asks the client to stop (off) or resume echoing what is typed (written
// with the dialogue's next output); its answer is counted until the reader
// or the hand-over takes it.
void client_echo_off(TelnetState* ts, bool off) {
  const char command[3] = {static_cast<char>(kIac), static_cast<char>(off ? kWill : kWont), static_cast<char>(kOptEcho)};
  ts->pending.append(command, sizeof command);
  ++ts->echo_answers;
}

bool name_char(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

uint64_t now_ms() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

// Pauses ms, ending at deadline_ms when that comes first (0: no deadline).
// The pause answers a caller who is there: on a socket it ends when the
// caller has left (its side shut down or closed), unless typed_ahead is set
// and what it sent before is still to be read (the dialogue reads that after
// the pause, as it would have without the caller leaving).
void pause_for_caller(const Channel* ch, uint32_t ms, uint64_t deadline_ms, bool typed_ahead) {
  const uint64_t start = now_ms();
  if (deadline_ms != 0) {
    if (start >= deadline_ms) return;
    if (deadline_ms - start < ms) ms = static_cast<uint32_t>(deadline_ms - start);
  }
  if (ch != nullptr && (ch->flags & CHAN_SOCKET) != 0) {
    const int gone = plat::plat_sock_wait_peer_gone(ch->handle, ms);
    if (gone == 0) return;  // the whole pause
    uint8_t next = 0;
    size_t got = 0;
    if (gone == 1 && (!typed_ahead || !plat::plat_sock_peek_nowait(ch->handle, &next, 1, got) || got == 0)) return;
    const uint64_t now = now_ms();
    ms = now - start >= ms ? 0 : static_cast<uint32_t>(ms - (now - start));
  }
  plat::plat_sleep_ms(ms);
}

// Writes prompt and reads one line into a buffer of size bytes (without
// echo, the client asked not to echo meanwhile): 1 when a line came, 0 when
// reading failed, -1 when the prompt could not be written.
int prompt_and_read(TelnetState* ts, const char* prompt, char* buffer, size_t size, bool echo) {
  if (!echo) client_echo_off(ts, true);
  if (dialogue_printf(ts, "%s", prompt) < 0) return -1;
  const int got = telnet_read_line(ts, buffer, size, echo);
  if (!echo) client_echo_off(ts, false);
  return got;
}

// The logon's asker: a module's own question goes to the client as a prompt
// on a line of its own, and the line typed is the answer.
bool ask_client(void* context, const std::string& question, bool echo, std::string& answer) {
  auto* ts = static_cast<TelnetState*>(context);
  char line[kPasswordLineSize] = {};
  const std::string prompt = "\r\n" + question;
  const bool ok = prompt_and_read(ts, prompt.c_str(), line, sizeof line, echo) == 1;
  if (ok) answer.assign(line);
  wipe(line, sizeof line);
  return ok;
}

// Logs a logon that failed with result r (PAM's result error): the failure,
// and for a disabled account that it was tried.
void log_logon_failure(const char* name, uint32_t r, uint32_t error) {
  print_message(kLevelInformation, "Login Error. User '%s' failed to log in. Error %d '%s'", name,
                static_cast<int>(error), plat::plat_logon_result_text(nullptr, static_cast<int>(error)).c_str());
  if (r == kLogonDisabled)
    print_message(kLevelError, "Login Error. User '%s' attempted to login using a disabled account", name);
}

// The logon context of the dialogue's connection.
LogonContext logon_context_of(TelnetState* ts) {
  LogonContext c;
  if (ts->in != nullptr && (ts->in->flags & CHAN_SOCKET) != 0) c.origin.rhost = plat::plat_sock_peer_text(ts->in->handle);
  c.origin.tty = kLogonTty;
  c.ask = ask_client;
  c.ask_context = ts;
  return c;
}

// Whether the dialogue reads a socket (and looks ahead in it).
bool reads_socket(const TelnetState* ts) { return ts->in != nullptr && (ts->in->flags & CHAN_SOCKET) != 0; }

// Takes from the socket the bytes looked at and read (the rest stay in it);
// false when the socket fails.
bool take_read_ahead(TelnetState* ts) {
  size_t left = ts->ahead_pos;
  ts->ahead_pos = ts->ahead_len = 0;
  uint8_t sink[kTelnetAheadSize];
  while (left > 0) {
    const long got = chan_read(ts->in, sink, left);
    if (got <= 0) return false;
    left -= static_cast<size_t>(got);
  }
  return true;
}

// Looks at the bytes waiting in the socket, waiting for some until the
// dialogue's deadline (without one, as long as it takes); false at the end
// of the input, when the time is up, or on a failure.
bool look_ahead(TelnetState* ts) {
  for (;;) {
    long wait_ms = -1;
    if (ts->deadline_ms != 0) {
      const uint64_t now = now_ms();
      if (now >= ts->deadline_ms) return false;
      wait_ms = static_cast<long>(ts->deadline_ms - now);
    }
    bool ready = false;
    if (plat::plat_sock_select_read(&ts->in->handle, 1, wait_ms, &ready) != 1) return false;
    size_t got = 0;
    if (plat::plat_sock_peek_nowait(ts->in->handle, ts->ahead, sizeof ts->ahead, got)) {
      ts->ahead_len = got;
      return got > 0;
    }
    if (plat::plat_last_error() != WSAEWOULDBLOCK) return false;
  }
}

// Takes the LF or NUL that follows a line's CR when it is already there, so
// that the byte never reaches the session; one that comes later is taken by
// the next read.
void take_line_end_pair(TelnetState* ts) {
  if (ts->pre_count > 0 || !reads_socket(ts)) return;
  uint8_t next = 0;
  size_t got = 0;
  if (!plat::plat_sock_peek_nowait(ts->in->handle, &next, 1, got) || got != 1) return;
  if (next != '\n' && next != 0) return;
  if (chan_read(ts->in, &next, 1) == 1) ts->after_cr = false;
}

// Before the session takes the connection: the last line's end and the
// client's answers to the echo requests that are still to come are taken,
// waiting at most kHandOverWaitMs for them (kHandOverAnswerWaitMs for an
// answer of a client that has answered before: one that came after the
// hand-over would reach the session as its input) and stopping at the first
// byte of data, which is the session's.
void settle_before_hand_over(TelnetState* ts) {
  if (ts->pre_count > 0 || !reads_socket(ts)) return;
  const uint64_t start = now_ms();
  while (ts->after_cr || ts->echo_answers > 0) {
    const uint64_t deadline =
        start + (ts->echo_answers > 0 && ts->echo_answered ? kHandOverAnswerWaitMs : kHandOverWaitMs);
    const uint64_t now = now_ms();
    if (now >= deadline) return;
    bool ready = false;
    if (plat::plat_sock_select_read(&ts->in->handle, 1, static_cast<long>(deadline - now), &ready) != 1) return;
    uint8_t next[3] = {};
    size_t got = 0;
    if (!plat::plat_sock_peek_nowait(ts->in->handle, next, sizeof next, got) || got == 0) return;
    if (ts->after_cr && (next[0] == '\n' || next[0] == 0)) {
      take_line_end_pair(ts);
      continue;
    }
    ts->after_cr = false;
    if (next[0] != kIac) return;  // data: the session's
    if (got < 3) continue;        // the rest of the command is on its way
    if (next[1] < kWill || next[1] > kDont) return;
    if (chan_read(ts->in, next, 3) != 3) return;
    if (next[2] == kOptEcho && (next[1] == kDo || next[1] == kDont)) {
      --ts->echo_answers;
      ts->echo_answered = true;
    }
  }
}

// The NTLM exchange on the dialogue's connection, its token lines read
// without echo by the dialogue's reader, then the account checks of the
// caller's local account. kLoginPassThrough when the caller was
// authenticated and its account may log on now (*token, when asked for,
// receives the logon), kLoginNtlmFailed when the exchange failed, kLoginFailed
// when the account checks refused it (*last_error: PAM's result).
int ntlm_login(TelnetState* ts, LogonToken** token, const LogonContext& context, uint32_t* last_error) {
  const NtlmIo io{ts,
                  [](void* state, char* buffer, uint32_t size) {
                    return telnet_read_line(static_cast<TelnetState*>(state), buffer, size, false);
                  },
                  [](void* state, const char* bytes, size_t n) {
                    return dialogue_write(static_cast<TelnetState*>(state), std::string_view(bytes, n));
                  }};
  NtlmAccount account{};
  const uint32_t key = ts->in != nullptr ? static_cast<uint32_t>(ts->in->handle.fd) : 0;
  if (ntlm_exchange(io, key, &account) != 1) return kLoginNtlmFailed;
  // The exchange proved who the caller is; whether the account may log on
  // now is for account management, as after a password.
  LogonToken* checked = nullptr;
  const uint32_t r = logon_account_checked(account.name, &checked, last_error, &context);
  if (r != kLogonOk) {
    log_logon_failure(account.name, r, *last_error);
    if (r == kLogonDisabled) {
      (void)dialogue_write(ts, kDisabledReply);
    } else if (r == kLogonPasswordExpired || r == kLogonMustChange) {
      // The exchange knows no password to change: the account is refused.
      (void)dialogue_write(ts, r == kLogonPasswordExpired ? kExpiredReply : kMustChangeReply);
    }
    return kLoginFailed;
  }
  // The account must still be the one the exchange mapped the caller to.
  if (checked->account.uid != account.uid || checked->account.gid != account.gid) {
    print_message(kLevelWarning, "Login Error. NTLM user %s is no longer a local account", account.name);
    logon_token_free(checked);
    return kLoginNtlmFailed;
  }
  if (token != nullptr) {
    *token = checked;
  } else {
    logon_token_free(checked);
  }
  return kLoginPassThrough;
}

}  // namespace

int telnet_read_byte(TelnetState* ts) {
  if (ts->pre_count > 0) {
    uint8_t b = *ts->pre++;
    --ts->pre_count;
    if (b == 0xFF && ts->pre_count > 0) {
      b = *ts->pre++;
      --ts->pre_count;
      if (b == 0x01) b = 0;
    }
    return b;
  }
  if (reads_socket(ts)) {
    // The echo so far is shown before the reader waits for more; nothing is
    // read after the dialogue's time is up.
    if (ts->ahead_pos == ts->ahead_len && (!take_read_ahead(ts) || !dialogue_write(ts, {}) || !look_ahead(ts))) return -1;
    return ts->ahead[ts->ahead_pos++];
  }
  uint8_t c = 0;
  return chan_read(ts->in, &c, 1) == 1 ? c : -1;
}

int telnet_read_line(TelnetState* ts, char* buffer, size_t size, bool echo) {
  size_t len = 0;
  if (size > 0) buffer[0] = '\0';
  for (;;) {
    const int b = telnet_read_byte(ts);
    if (b < 0) return 0;
    switch (ts->state) {
      case 0:
        if (b == kIac) {
          ts->state = 1;
          break;
        }
        if (ts->after_cr) {
          // CR LF and CR NUL end one line.
          ts->after_cr = false;
          if (b == '\n' || b == 0) break;
        }
        if (b == '\r' || b == '\n') {
          if (size > 0) buffer[len] = '\0';
          // The line's bytes are taken from the socket; what follows stays.
          if (reads_socket(ts) && !take_read_ahead(ts)) return 0;
          if (!dialogue_write(ts, {})) return 0;
          ts->after_cr = b == '\r';
          if (ts->after_cr) take_line_end_pair(ts);
          return 1;
        }
        if (len + 1 < size) {
          buffer[len++] = static_cast<char>(b);
          if (echo) ts->pending.push_back(static_cast<char>(b));
          if (!reads_socket(ts) && !dialogue_write(ts, {})) return 0;
        }
        break;
      case 1:
        ts->verb = static_cast<uint8_t>(b);
        ts->state = 2;
        break;
      case 2:
        if (b == kOptEcho && (ts->verb == kDo || ts->verb == kDont) && ts->echo_answers > 0) {
          --ts->echo_answers;
          ts->echo_answered = true;
        }
        if (ts->verb == kSb && b == kOptNaws) {
          ts->state = 3;
          ts->skip = kNawsSkip;
        } else {
          ts->state = 0;
        }
        break;
      default:
        if (--ts->skip <= 0) ts->state = 0;
        break;
    }
  }
}

long telnet_printf(Channel* ch, const char* format, ...) {
  char buf[kTelnetPrintfSize];
  va_list ap;
  va_start(ap, format);
  const long len = format_text(buf, format, ap);
  va_end(ap);
  if (len < 0) return -1;
  const long put = chan_write(ch, buf, static_cast<size_t>(len));
  return put == len ? put : -1;
}

Channel* telnet_channel_new(const plat::PlatHandle& socket, const char* name) {
  Channel* ch = chan_new_unlinked(socket, name);
  if (ch == nullptr) return nullptr;
  ch->flags = (ch->flags & ~CHAN_OWNS_HANDLE) | CHAN_READABLE | CHAN_WRITABLE | CHAN_SOCKET;
  return ch;
}

void telnet_channel_free(Channel* ch) {
  if (ch == nullptr) return;
  // The duplicate the channel layer made; the caller's socket stays open.
  if ((ch->flags & CHAN_OWNS_HANDLE) != 0 && ch->handle.valid()) (void)plat::plat_handle_close(ch->handle);
  chan_free_record(ch);
}

bool login_pair_allowed(const std::string& name, std::string_view allowed) {
  if (login_pair_refused(name)) return false;
  size_t at = 0;
  while (at < allowed.size()) {
    const size_t end = std::min(allowed.size(), allowed.find_first_of(" \t,", at));
    const std::string_view entry = allowed.substr(at, end - at);
    at = end + 1;
    if (entry.empty()) continue;
    if (entry.back() == '*' ? std::string_view(name).starts_with(entry.substr(0, entry.size() - 1)) : entry == name)
      return true;
  }
  return false;
}

bool login_pair_refused(const std::string& name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return true;
  for (char c : name)
    if (!name_char(c)) return true;
  // The loader's, the C library's and shells' switches, the identity the
  // account database gives, and the wrappers' and the platform's settings.
  static constexpr std::string_view kPrefixes[] = {"LD_", "MALLOC_", "GLIBC_", "PAM_WRAPPER", "NSS_WRAPPER",
                                                   "UID_WRAPPER", "SOCKET_WRAPPER", "RESOLV_WRAPPER", "VORN",
                                                   "ASAN_", "UBSAN_", "LSAN_"};
  static constexpr std::string_view kNames[] = {
      "GCONV_PATH", "GETCONF_DIR", "HOSTALIASES", "LOCALDOMAIN", "LOCPATH", "NIS_PATH", "NLSPATH",
      "RESOLV_HOST_CONF", "RES_OPTIONS", "TMPDIR", "TZDIR", "IFS", "ENV", "BASH_ENV", "SHELLOPTS", "BASHOPTS",
      "PS4", "PATH", "HOME", "USER", "LOGNAME", "SHELL", "CONNHOSTNAME", "SYSTEMID"};
  for (std::string_view p : kPrefixes)
    if (std::string_view(name).starts_with(p)) return true;
  for (std::string_view n : kNames)
    if (name == n) return true;
  return plat::plat_svc_platform_setting(name);
}

void login_line_split(const char* line, std::string& user, std::vector<LoginPair>& pairs) {
  std::string text = line;
  std::string rest;
  const size_t eq = text.find('=');
  if (eq != std::string::npos) {
    const size_t blank = text.rfind(' ', eq);
    if (blank == std::string::npos) {
      user.clear();
      rest = text;
    } else {
      user = text.substr(0, blank);
      rest = text.substr(blank + 1);
    }
  } else {
    for (char& c : text)
      if (c == '\t') c = ' ';
    const size_t blank = text.find(' ');
    user = text.substr(0, blank);
    rest = blank == std::string::npos ? std::string() : text.substr(blank + 1);
  }
  const size_t n = rest.size();
  size_t i = 0;
  while (i < n) {
    while (i < n && rest[i] == ' ') ++i;
    if (i >= n) break;
    if (rest[i] == '_') ++i;
    const size_t start = i;
    const size_t eq_at = rest.find('=', start);
    if (eq_at == std::string::npos || rest.compare(start, 6, "VTERM=") == 0) {
      const size_t blank = rest.find(' ', start);
      i = blank == std::string::npos ? n : blank;
      continue;
    }
    std::string name = rest.substr(start, eq_at - start);
    for (char& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    const size_t vstart = eq_at + 1;
    size_t vend = vstart;
    if (vstart < n && rest[vstart] == '"') {
      const size_t close = rest.find('"', vstart + 1);
      vend = close == std::string::npos ? n : close + 1;
    }
    const size_t blank = rest.find(' ', vend);
    vend = blank == std::string::npos ? n : blank;
    std::string value = rest.substr(vstart, vend - vstart);
    i = vend;
    if (!login_pair_refused(name)) pairs.push_back({std::move(name), std::move(value)});
  }
}

const char* login_status_text(int status) {
  switch (status) {
    case 1: return "Success, got process token";
    case 2: return "Success, got impersonation token";
    case -1: return "Expiry date passed";
    case -2: return "Failed to exchange NTLM token";
    case -3: return "Limited number of retries exceeded";
    case -4: return "Impersonation failed";
    case -5: return "Internal state sanity check";
    case -6: return "Login failed";
    case -10: return "Expiry date passed";
    case -11: return "Failed to write logon prompt";
    case -12: return "Failed to read user id";
    case -13: return "Failed to write password prompt";
    case -14: return "Failed to read password";
    case -15: return "Failed to write bad user id or password message";
    case -16: return "Failed to write pwd expired message";
    case -17: return "Failed to write password prompt";
    case -18: return "Failed to load netapi.dll. Write failed";
    default: return "Unknown error";
  }
}

void telnet_failure_send(Channel* ch, int status, uint64_t deadline_ms) {
  (void)telnet_printf(ch, kFailureFormat, status);
  pause_for_caller(ch, kFailurePauseMs, deadline_ms, false);
}

int telnet_login(Channel* in, Channel* out, const char* banner, char* user, size_t user_size, const uint8_t* pre,
                 size_t pre_count, LogonToken** token, std::vector<LoginPair>* pairs, uint32_t time_limit_ms) {
  TelnetState ts;
  ts.in = in;
  ts.out = out;
  ts.pre = pre;
  ts.pre_count = pre_count;
  if (time_limit_ms != 0) ts.deadline_ms = now_ms() + time_limit_ms;
  const LogonContext context = logon_context_of(&ts);
  if (token != nullptr) *token = nullptr;
  char host[kHostNameSize];
  plat::plat_computer_name(host, sizeof host);
  if (host[0] == '\0') std::snprintf(host, sizeof host, "Unknown host");
  const char* shown_banner = banner != nullptr && *banner != '\0' ? banner : "Server";

  char line[kLoginLineSize] = {};
  char password_line[kPasswordLineSize] = {};
  std::string name, domain, password, old_password;
  int status = kLoginSanity;
  int attempts = 0;
  uint32_t last_error = 0;
  int st = kStLogin;
  if (user_size > 0) user[0] = '\0';

  while (st != kStDone) {
    switch (st) {
      case kStLogin: {
        if (ts.pre_count == 0 && dialogue_printf(&ts, kPromptFormat, shown_banner, host) < 0) {
          status = kLoginWritePrompt;
          st = kStDone;
          break;
        }
        if (telnet_read_line(&ts, line, sizeof line, true) == 0) {
          status = kLoginReadUser;
          st = kStDone;
          break;
        }
        std::vector<LoginPair> read_pairs;
        login_line_split(line, name, read_pairs);
        if (user_size > 0) std::snprintf(user, user_size, "%s", name.c_str());
        if (pairs != nullptr) *pairs = std::move(read_pairs);
        if (name == kNtlmLoginName) {
          st = kStPassThrough;
          break;
        }
        const size_t slash = name.find('\\');
        if (slash != std::string::npos) {
          domain = name.substr(0, slash);
          name.erase(0, slash + 1);
        } else {
          domain = ".";
        }
        st = kStPassword;
        break;
      }
      case kStPassword:
      case kStNewPassword: {
        const int got = prompt_and_read(&ts, kPasswordPrompt, password_line, sizeof password_line, false);
        if (got < 0) {
          status = kLoginWritePasswordPrompt;
          st = kStDone;
          break;
        }
        if (got == 0) {
          status = kLoginReadPassword;
          st = kStDone;
          break;
        }
        if (st == kStNewPassword) {
          bool change = false;
          for (const char* prefix : kNewPasswordPrefixes)
            if (std::strncmp(password_line, prefix, kNewPasswordPrefixLen) == 0) change = true;
          if (change) {
            wipe(old_password);
            old_password = password;
            wipe(password);
            password.assign(password_line + kNewPasswordPrefixLen);
            wipe(password_line, sizeof password_line);
            st = kStChange;
            break;
          }
        }
        wipe(password);
        const size_t marker = sizeof kPasswordMarker - 1;
        password.assign(std::strncmp(password_line, kPasswordMarker, marker) == 0 ? password_line + marker
                                                                                   : password_line);
        wipe(password_line, sizeof password_line);
        // Every system logs the user on: there is no road without a password.
        st = kStLogon;
        break;
      }
      case kStLogon: {
        status = kLoginFailed;
        LogonToken* got = nullptr;
        const uint32_t r =
            logon_user_granting_right(name.c_str(), domain.c_str(), password.c_str(), &got, &last_error, &context);
        if (r != kLogonOk) log_logon_failure(name.c_str(), r, last_error);
        const char* reply = nullptr;
        int next = kStLogin;
        bool disabled = false;
        if (r == kLogonOk) {
          if (token != nullptr) {
            *token = got;
            status = kLoginProcessToken;
          } else {
            // This process does not act as the user on its own threads.
            logon_token_free(got);
            status = kLoginImpersonation;
          }
          st = kStDone;
          break;
        } else if (r == kLogonBadPassword) {
          reply = kInvalidReply;
        } else if (r == kLogonPasswordExpired || r == kLogonMustChange) {
          reply = r == kLogonPasswordExpired ? kExpiredReply : kMustChangeReply;
          next = kStNewPassword;
        } else if (r == kLogonDisabled) {
          reply = kDisabledReply;
          disabled = true;
        } else {
          status = kLoginFailed;
          st = kStDone;
          break;
        }
        if (!dialogue_write(&ts, reply)) {
          status = kLoginWriteInvalid;
          st = kStDone;
          break;
        }
        if (attempts++ >= kLoginAttemptsMax) {
          status = kLoginRetries;
          st = kStDone;
          break;
        }
        pause_for_caller(ts.pre_count > 0 ? nullptr : ts.in, kLoginPauseMs, ts.deadline_ms, true);
        if (disabled) {
          status = kLoginFailed;
          st = kStDone;
          break;
        }
        st = next;
        break;
      }
      case kStChange: {
        std::string text;
        const uint32_t rc =
            change_password_for(name.c_str(), domain.c_str(), old_password.c_str(), password.c_str(), &text, &context);
        if (rc == kChangeOk) {
          wipe(old_password);
          st = kStLogon;  // log on with the new password
          break;
        }
        const char* code = rc == kChangeHistoryConflict ? "VE:17701" : rc == kChangeTooShort ? "VE:17700" : "VE:18700";
        if (dialogue_printf(&ts, kChangeReplyFormat, code, text.c_str()) < 0) {
          status = kLoginWriteChangePrompt;
          st = kStDone;
          break;
        }
        wipe(password);
        password = old_password;  // the password typed last stays the one to change
        st = rc == kChangeFailed ? kStLogin : kStNewPassword;
        break;
      }
      case kStPassThrough:
        status = ntlm_login(&ts, token, context, &last_error);
        st = kStDone;
        break;
      default:
        st = kStDone;
        break;
    }
  }
  wipe(password);
  wipe(old_password);

  // What the dialogue has yet to say (the client may echo again) goes out.
  (void)dialogue_write(&ts, {});
  if (status == kLoginProcessToken || status == kLoginPassThrough) {
    // The session reads on from here: the last line's end goes with it.
    settle_before_hand_over(&ts);
    return status;
  }
  const char* shown = user_size > 0 ? user : "";
  if (status >= -9) {
    print_message(kLevelWarning, "Login Error. Logon of user %s failed. Error %d '%s', Windows last error=%d '%s'",
                  shown, status, login_status_text(status), static_cast<int>(last_error),
                  last_error != 0 ? plat::plat_logon_result_text(nullptr, static_cast<int>(last_error)).c_str()
                                  : "Unknown");
  } else {
    telnet_failure_send(out, status, ts.deadline_ms);
    print_message(kLevelWarning,
                  "Login Error. Connection dropped during logon of user %s after %d attempt(s). Error code %d '%s' "
                  "This may be because the user abandoned the login attempt.",
                  shown, attempts, status, login_status_text(status));
  }
  return status;
}

int telnet_login_simple(Channel* in, Channel* out, const char* banner, const uint8_t* pre, size_t pre_count,
                        LogonToken** token, std::vector<LoginPair>* pairs) {
  char user[kLoginLineSize] = {};
  return telnet_login(in, out, banner, user, sizeof user, pre, pre_count, token, pairs);
}

}  // namespace vorn
