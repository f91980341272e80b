// The console's -K command (see killcmd.h).
#include "tools/common/signal/killcmd.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "platform/proc/plat_process.h"
#include "runtime/base/bytes.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "runtime/pstat/pstat.h"
#include "tools/common/chanwait/chanwait.h"
#include "tools/common/procinfo/procinfo.h"
#include "tools/common/signal/sessproof.h"
#include "tools/common/signal/signames.h"
#include "tools/common/signal/sigsend.h"

namespace vorn {

namespace {

constexpr size_t kConsoleBufferSize = 8192;
constexpr const char* kDefaultTermFile = "SOFTWARE\\Wendmoor\\TermFile";
// Length of the wait between the background pass and the global pass in kill_all, in milliseconds.
constexpr long kGlobalPassPauseMs = 3000;

uint32_t entry_pid(const uint8_t* entry) { return static_cast<uint32_t>(get_le(entry + kPePid, 4)); }

// True when the whole global-name field holds only spaces and zero bytes. The scan does not stop
// at the first zero byte, so a name that starts with a zero byte but has a letter after it still
// counts as set.
bool global_name_blank(const uint8_t* entry) {
  for (uint32_t i = 0; i < kPeGlobalNameLen; ++i) {
    const uint8_t c = entry[kPeGlobalName + i];
    if (c != ' ' && c != '\0') return false;
  }
  return true;
}

// These three tests pick the entries of the three passes in kill_all, and no entry satisfies two
// of them. Attached entries are foreground whatever their global name; the others are split by
// that name. A blank name with any other nonzero state is background, while a set name counts as
// global only in the detached state.
bool is_foreground(const uint8_t* e) { return e[kPeState] == kPeStateAttached; }
bool is_background(const uint8_t* e) {
  return e[kPeState] != 0 && e[kPeState] != kPeStateAttached && global_name_blank(e);
}
bool is_global(const uint8_t* e) { return e[kPeState] == kPeStateDetached && !global_name_blank(e); }

// Says that pid is no longer the session's process; its program's name is
// the process's own (any account may name its program), shown with its
// controls masked.
void say_recycled(uint32_t pid, SessionProcess& proc) {
  (void)text_controls_mask(proc.image, strnlen(proc.image, sizeof proc.image));
  (void)console_printf("Recycled process ID %d detected, will not terminate program %s\r\n", static_cast<int>(pid),
                       proc.image);
}

// Sums over the three passes of kill_all, whose return value compares the two fields.
struct PassTotals {
  int signalled = 0;
  int asked = 0;
};

// One pass of the all-partitions signal over the live entries that pick
// chooses.
void signal_pass(bool (*pick)(const uint8_t*), int signal, uint32_t actions, const char* announce,
                 const char* summary, PassTotals& totals) {
  (void)console_printf(announce, signal);
  // Counts of this pass alone, for its summary line, which takes signalled first and asked second.
  // They are added to the totals at the end.
  int asked = 0;
  int signalled = 0;
  const int n = static_cast<int>(pstat_layout().partitions);
  for (int p = 1; p <= n; ++p) {
    const uint8_t* e = pstat_entry(p);
    // Dead entries and those of another group are not counted as asked, so they cannot make
    // kill_all report an incomplete run.
    if (!entry_alive(e) || !pick(e)) continue;
    ++asked;
    if (session_signal_report(p, signal, actions) == 1) ++signalled;
  }
  (void)console_printf(summary, signalled, asked);
  totals.signalled += signalled;
  totals.asked += asked;
}

// Needs a partition of at least 1, which command_kill ensures; only the upper bound is tested
// here.
int kill_one(int partition, int signal, uint32_t actions) {
  if (pstat_header() == nullptr || static_cast<uint32_t>(partition) > pstat_layout().partitions) {
    (void)console_printf("Partition %d does not exist!\r\n", partition);
    return -1;
  }
  const uint8_t* entry = pstat_entry(partition);
  if (!entry_alive(entry)) {
    (void)console_printf("Partition or process doesn't exist\r\n");
    return 1;
  }
  const uint32_t pid = entry_pid(entry);
  {
    // The process handle that a successful check leaves in proc is closed by its destructor when
    // this block ends, on the early returns too.
    SessionProcess proc;
    switch (session_process_check(entry, &proc)) {
      case SessionCheck::kSession:
        break;
      case SessionCheck::kGone:
        (void)console_printf("Partition or process doesn't exist\r\n");
        return 1;
      case SessionCheck::kUnreadable:
        return 1;
      case SessionCheck::kNotSession:
        say_recycled(pid, proc);
        return 1;
    }
  }
  const int sent = session_signal_report(partition, signal, actions);
  // The message is chosen by the errno that the send leaves behind, so no other call may come
  // between the two. The return value depends on sent instead.
  switch (errno) {
    case 1:
      (void)console_printf("Do not have permission to kill process %d\r\n", static_cast<int>(pid));
      break;
    case 3:
      (void)console_printf("Process %d doesn't exist\r\n", static_cast<int>(pid));
      break;
    case 22:
      (void)console_printf("%d is not a valid signal\r\n", signal);
      break;
    case 103:
      (void)console_printf("Partition %d is no longer running", partition);
      break;
    default:
      (void)console_printf("Process %d received signal %d successfully\r\n", static_cast<int>(pid), signal);
      break;
  }
  return sent == 1 ? 0 : -1;
}

int kill_all(int signal, uint32_t actions, int all) {
  // The hash serves only the parent check below, and there only when all is 0; the passes do not
  // filter by it. It stays 0 when VORN_NO_TERMFILE is set to a non-empty value.
  uint16_t filter = 0;
  const char* no_termfile = env_get("VORN_NO_TERMFILE");
  if (no_termfile == nullptr || *no_termfile == '\0') {
    const char* termfile = env_get("TERMFILE");
    filter = string_hash16(termfile != nullptr ? termfile : kDefaultTermFile);
  }
  uint32_t parent_pid = 0;
  int parent_partition = 0;
  // Refuses before anything is signalled when this command was started from a live partition,
  // since the passes would pick that partition's entry like the others.
  if (console_parent_partition(all, filter, &parent_pid, &parent_partition) != 0) {
    (void)console_printf("Partent process %d is VORN partition %d.\r\nCannot signal\r\n", static_cast<int>(parent_pid),
                         parent_partition);
    return 1;
  }
  (void)console_printf("This will signal ALL partitions!\nAre you sure (Y|N) : ");
  char answer = 0;
  // Only one byte is read. End of input, a failed read or any byte but y or Y ends the command
  // with no signal sent.
  if (chan_read(chan_stdin(), &answer, 1) != 1 || (answer != 'y' && answer != 'Y')) return 1;
  PassTotals totals;
  signal_pass(is_foreground, signal, actions, "\r\nAbout to signal all foreground partitions with %d ... \r\n",
              "Signalled %d out of %d foreground partitions\r\n", totals);
  signal_pass(is_background, signal, actions, "About to signal background partitions with %d ... \r\n",
              "Signalled %d out of %d background partitions\r\n", totals);
  (void)channels_wait(nullptr, 0, kGlobalPassPauseMs);
  signal_pass(is_global, signal, actions, "About to signal global partitions with %d ... \r\n",
              "Signalled %d out of %d global partitions\r\n", totals);
  (void)console_printf("A total of %d out of %d partitions were signalled\r\n", totals.signalled, totals.asked);
  // With no live partitions both totals are 0 and the result is 0; 3 signalled out of 4 asked
  // gives 1.
  return totals.signalled == totals.asked ? 0 : 1;
}

}  // namespace

int console_printf(const char* format, ...) {
  char buffer[kConsoleBufferSize];
  va_list ap;
  va_start(ap, format);
  int n = std::vsnprintf(buffer, sizeof buffer, format, ap);
  va_end(ap);
  if (n < 0) return -1;
  // vsnprintf returns the length the full text would have had, so a 9000-character text is cut to
  // the 8191 that the buffer really holds before the terminator.
  if (static_cast<size_t>(n) >= sizeof buffer) n = static_cast<int>(sizeof buffer - 1);
  return chan_write(chan_stdout(), buffer, static_cast<size_t>(n)) < 0 ? -1 : n;
}

int image_is_session(const uint8_t* entry) {
  SessionProcess proc;
  const SessionCheck c = session_process_check(entry, &proc);
  // Only this result prints, as the check has filled in proc.image by then. A process that is gone
  // or unreadable gives 0 silently.
  if (c == SessionCheck::kNotSession)
    say_recycled(entry_pid(entry), proc);
  return c == SessionCheck::kSession ? 1 : 0;
}

int console_parent_partition(int all, uint16_t hash, uint32_t* pid, int* partition) {
  const uint32_t parent = process_parent_id(plat::plat_process_current_id());
  const int p = pstat_find_partition(parent);
  const uint8_t* e = pstat_entry(p);
  // On every return of 0 the caller's pid and partition are left untouched.
  if (p <= 0 || !entry_alive(e)) return 0;
  if (all == 0 && static_cast<uint16_t>(get_le(e + kPeTermHash, 2)) != hash) return 0;
  if (pid != nullptr) *pid = parent;
  if (partition != nullptr) *partition = p;
  return 1;
}

int kill_report_status(int partition, int signal, uint32_t actions) {
  return session_signal_report(partition, signal, actions) == 1 ? 0 : -1;
}

int command_kill(const char* argument, int all) {
  if (argument == nullptr) return 1;
  // Tested before the copy, so text always holds the whole argument: 31 characters and the
  // terminator.
  if (std::strlen(argument) > static_cast<size_t>(kKillArgumentMax)) {
    (void)console_printf("Argument too long\r\n");
    return -1;
  }
  char text[kKillArgumentMax + 1];
  strlcpy_len(text, sizeof text, argument);
  char* colon = std::strchr(text, ':');
  if (colon == nullptr) return 1;
  *colon = '\0';
  // The text is cut in place at the colons: "3:15:2" becomes "3", "15" and "2". Without a second
  // colon the signal text runs to the end and actions is 0.
  char* action = std::strchr(colon + 1, ':');
  if (action != nullptr) *action++ = '\0';
  int partition = 0;
  // Stops once the value exceeds kPstatMaxPartitions, so a long run of digits cannot overflow the
  // int; kill_one then checks the number against the real partition count.
  for (const char* p = text; *p >= '0' && *p <= '9' && partition <= kPstatMaxPartitions; ++p)
    partition = partition * 10 + (*p - '0');
  const int signal = signal_from_text(colon + 1);
  const uint32_t actions = action != nullptr ? sigusr2_action_from_text(action) : 0;
  if (partition >= 1) return kill_one(partition, signal, actions);
  return kill_all(signal, actions, all);
}

}  // namespace vorn
