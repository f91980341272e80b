// Signal and action names (see signames.h).
#include "tools/common/signal/signames.h"

#include <climits>

#include "runtime/base/text.h"

namespace vorn {

// Every lookup scans from the top and returns the first match, so numbers and names must stay
// unique. A list shorter than kSignalNameRows still compiles, but leaves null names for
// signal_from_text to compare.
const SignalName signal_name_table[kSignalNameRows] = {
    {2, "SIGINT", "Halt"},
    {102, "SIGQUIT", "Reset"},
    {16, "SIGUSR1", "Alert"},
    {17, "SIGUSR2", "Multiplexed signal"},
    {15, "SIGTERM", "Terminate"},
    {11, "SIGBUS", "Dump"},
    {103, "SIGKILL", "Kill"},
    {65, "SIGRTMIN+1", "Break HTTP loop"},
};

const Sigusr2Action sigusr2_action_table[kSigusr2ActionRows] = {
    {kActionSnoop, "Snoop"}, {kActionPanic, "Panic"}, {kActionPanicFatal, "Panic+"},
    {kActionBroadcast, "Broadcast"}, {kActionForm, "Form"}, {kActionStacktrace, "Stacktrace"},
};

namespace {

// The decimal number at the start of text (digits up to the first other
// character); 0 when there is none or it exceeds INT_MAX, so a number from
// the command line never wraps into another signal.
long leading_decimal(const char* text) {
  long v = 0;
  for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
    v = v * 10 + (*p - '0');
    // Tested after each digit: "99999999999" stops at the tenth, where 9999999999 exceeds
    // 2147483647.
    if (v > INT_MAX) return 0;
  }
  return v;
}

}  // namespace

int signal_from_text(const char* text) {
  if (text == nullptr) return 0;
  for (const SignalName& row : signal_name_table)
    if (text_casecmp(text, row.name) == 0) return row.number;
  // Reached only when no whole name matched, so "SIGTERMX" gives 0. The number needs no row:
  // "12abc" gives 12.
  return static_cast<int>(leading_decimal(text));
}

uint32_t sigusr2_action_from_text(const char* text) {
  if (text == nullptr) return 0;
  // A leading digit bypasses the names, which lets a caller pass a combination: "6" is Panic and
  // Panic+ together.
  if (*text >= '0' && *text <= '9') return static_cast<uint32_t>(leading_decimal(text));
  for (const Sigusr2Action& row : sigusr2_action_table)
    if (text_casecmp(text, row.name) == 0) return row.bit;
  return 0;
}

const char* sigusr2_action_name(uint32_t bit) {
  // Compares for equality and not by mask, so 3 gives null although bits 1 and 2 both have rows.
  for (const Sigusr2Action& row : sigusr2_action_table)
    if (row.bit == bit) return row.name;
  return nullptr;
}

const char* signal_name(int number) {
  for (const SignalName& row : signal_name_table)
    if (row.number == number) return row.name;
  return nullptr;
}

const char* signal_text(int number, uint32_t actions) {
  // Does not fall back to the description: 17 with 3 gives null. Other signals ignore actions, so
  // 15 with 4 is "Terminate".
  if (number == 17 && actions != 0) return sigusr2_action_name(actions);
  for (const SignalName& row : signal_name_table)
    if (row.number == number) return row.description;
  return nullptr;
}

const char* signal_status_text(int status) {
  switch (status) {
    case 0:
      return "Success";
    case 1:
      return "Permission denied";
    case 3:
      return "Process no longer running";
    case 22:
      return "Bad signal";
    default:
      return "Unable to send signal";
  }
}

}  // namespace vorn
