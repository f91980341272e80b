// The names of the signals that the console sends to sessions, and of the
// actions a multiplexed signal (SIGUSR2, 17) carries in a partition's entry.
// Pure tables and lookups: nothing here touches the process-status segment.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

// One signal the console offers: its number, its name and what it does.
struct SignalName {
  int number;
  const char* name;
  const char* description;
};
inline constexpr size_t kSignalNameRows = 8;
extern const SignalName signal_name_table[kSignalNameRows];

// One action bit of a multiplexed signal and its name.
struct Sigusr2Action {
  uint32_t bit;
  const char* name;
};
inline constexpr size_t kSigusr2ActionRows = 6;
extern const Sigusr2Action sigusr2_action_table[kSigusr2ActionRows];

// The action bits.
inline constexpr uint32_t kActionSnoop = 1;
inline constexpr uint32_t kActionPanic = 2;
inline constexpr uint32_t kActionPanicFatal = 4;
inline constexpr uint32_t kActionBroadcast = 8;
inline constexpr uint32_t kActionForm = 16;
inline constexpr uint32_t kActionStacktrace = 256;

// The number of the table name that equals text case-blind (the whole text),
// else the text's decimal value (0 when it has none). Null gives 0.
int signal_from_text(const char* text);

// Action bits from text: a text beginning with a digit gives its decimal
// value; else the bit of the action name that equals it case-blind; else 0.
uint32_t sigusr2_action_from_text(const char* text);

// The name of one action bit, or of a signal number; null when unknown.
const char* sigusr2_action_name(uint32_t bit);
const char* signal_name(int number);

// What a signal with these action bits does: for 17 with non-zero bits the
// name of exactly that one action (null for a combination or an unknown bit);
// otherwise the signal's description; null for an unknown signal.
const char* signal_text(int number, uint32_t actions);

// The report text of a send status: 0 "Success", 1 "Permission denied", 3
// "Process no longer running", 22 "Bad signal", any other "Unable to send
// signal".
const char* signal_status_text(int status);

}  // namespace vorn
