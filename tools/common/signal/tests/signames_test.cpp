/*
 * Checks the signal and action lookups in both directions, plus the report texts, against literal
 * numbers and strings, so an edited table row shows up as a failure. The tests call the functions
 * directly and need no segment, session or shared set-up. Loops over cases print the input text on
 * failure.
 */
#include "tools/common/signal/signames.h"

#include <gtest/gtest.h>

#include <cstring>

namespace vorn {
namespace {

TEST(SignalNames, SignalFromTextTakesNamesCaseBlindThenDecimal) {
  struct Case {
    const char* text;
    int number;
  } cases[] = {
      {"SIGTERM", 15}, {"sigterm", 15}, {"15", 15},     {"SigUsr2", 17}, {"SIGRTMIN+1", 65},
      {"SIGKILL", 103}, {"SIGTERMX", 0}, {"12abc", 12}, {"", 0},         {"99999999999", 0},
  };
  // "SIGTERMX" proves that a matching prefix is not enough, and "12abc" that digits count up to
  // the first other character.
  for (const Case& c : cases) EXPECT_EQ(signal_from_text(c.text), c.number) << c.text;
}

TEST(SignalNames, ActionFromTextTakesDigitsThenNames) {
  struct Case {
    const char* text;
    uint32_t bits;
  } cases[] = {
      {"Panic", 2}, {"panic+", 4}, {"PANIC+", 4}, {"Stacktrace", 256}, {"6", 6}, {"Panick", 0}, {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(sigusr2_action_from_text(c.text), c.bits) << c.text;
}

TEST(SignalNames, TextOfASignalNamesOneActionOrTheSignal) {
  EXPECT_EQ(signal_text(17, 3), nullptr);  // a combination has no single name
  EXPECT_STREQ(signal_text(17, 0), "Multiplexed signal");
  EXPECT_STREQ(signal_text(17, 4), "Panic+");
  // Bits left over from a multiplexed send must not change the text of another signal.
  EXPECT_STREQ(signal_text(15, 4), "Terminate");
  EXPECT_EQ(signal_text(99, 0), nullptr);
  EXPECT_STREQ(signal_name(11), "SIGBUS");
  EXPECT_EQ(sigusr2_action_name(3), nullptr);
}

TEST(SignalNames, StatusTexts) {
  EXPECT_STREQ(signal_status_text(0), "Success");
  EXPECT_STREQ(signal_status_text(1), "Permission denied");
  EXPECT_STREQ(signal_status_text(3), "Process no longer running");
  EXPECT_STREQ(signal_status_text(22), "Bad signal");
  EXPECT_STREQ(signal_status_text(5), "Unable to send signal");
}

}  // namespace
}  // namespace vorn
