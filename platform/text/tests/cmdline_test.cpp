/*
 * Checks command-line splitting and joining against each other. A fixed table pins what the
 * splitter makes of quotes, blanks and backslashes, and the joiner is then judged only by whether
 * the splitter gives its arguments back. The joiner may therefore quote as it likes, but an error
 * in the splitter can mislead both tests.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/text/plat_cmdline.h"

namespace vorn::plat {
namespace {

using Args = std::vector<std::string>;

TEST(PlatCommandSplit, FollowsTheQuoteAndBackslashRules) {
  struct Case {
    const char* text;
    Args args;
  };
  // Four backslashes before a quote give two and let the quote group; three give one and a literal
  // quote. Inside quotes, a doubled quote gives one quote and ends the group, so the blank in
  // "a""b c" separates, while a third quote opens it again.
  const Case cases[] = {
      // The program argument: quotes only around it, backslashes ordinary.
      {"prog", {"prog"}},
      {"\"C:\\Program Files\\connhost.exe\" -x", {"C:\\Program Files\\connhost.exe", "-x"}},
      {"C:\\dir\\prog.exe a", {"C:\\dir\\prog.exe", "a"}},
      {"pro\"g a", {"pro\"g", "a"}},
      {"\"a b\"c d", {"a b", "c", "d"}},
      {"\"unterminated prog", {"unterminated prog"}},
      {"  \t prog  ", {"prog"}},
      {"", {}},
      {"   ", {}},
      // Later arguments: blanks and tabs separate, quotes group.
      {"p a\tb   c", {"p", "a", "b", "c"}},
      {"p \"hello there.txt\"", {"p", "hello there.txt"}},
      {"p \"C:\\Hello there.txt\"", {"p", "C:\\Hello there.txt"}},
      {"p a\"b c\"d", {"p", "ab cd"}},
      // Backslashes before a quote.
      {"p \"hello\\\"there\"", {"p", "hello\"there"}},
      {"p \"hello\\\\\"", {"p", "hello\\"}},
      {"p a\\\\\\b", {"p", "a\\\\\\b"}},
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},
      {"p a\\\\\\\\\"b c\"", {"p", "a\\\\b c"}},
      {"p \\\"", {"p", "\""}},
      // Empty arguments and doubled quotes.
      {"p \"\" x", {"p", "", "x"}},
      {"p \"\"", {"p", ""}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},
      {"p \"a\"\"b c\"", {"p", "a\"b", "c"}},
      {"p \"a\"\"\"b c\"", {"p", "a\"b c"}},
      {"p \"unterminated arg", {"p", "unterminated arg"}},
      {"p a\\", {"p", "a\\"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plat_command_split(c.text), c.args) << "[" << c.text << "]";
  }
}

TEST(PlatCommandJoin, SplitsBackIntoTheSameArguments) {
  // The empty program name must be written as quotes, since leading blanks are skipped and "x"
  // would become the program.
  const Args tables[] = {
      {"prog"},
      {"/usr/lib/vorn/connhost", "Service One"},
      {"C:\\Program Files\\x.exe", "", "a b", "tab\there", "q\"uote", "end\\", "both\\\" ", "\\\\"},
      {"", "x"},
  };
  for (const auto& args : tables) {
    std::string text;
    ASSERT_TRUE(plat_command_join(args, text));
    EXPECT_EQ(plat_command_split(text), args) << text;
  }
  // A refused join must leave its output as it was.
  std::string text = "kept";
  EXPECT_FALSE(plat_command_join({"bad\"program"}, text));
  EXPECT_EQ(text, "kept");

  // Random arguments over the characters that matter.
  std::mt19937 rng(7);
  const std::string alphabet = "ab \t\"\\";
  for (int round = 0; round < 2000; ++round) {
    // The program stays fixed because it follows other quoting rules than later arguments.
    Args args{"p"};
    const int n = static_cast<int>(rng() % 4);
    for (int k = 0; k < n; ++k) {
      std::string a;
      // Length 0 is included, so empty arguments occur too.
      const int len = static_cast<int>(rng() % 7);
      for (int j = 0; j < len; ++j) a += alphabet[rng() % alphabet.size()];
      args.push_back(a);
    }
    // text still holds the previous result, so a join that appended would fail here.
    ASSERT_TRUE(plat_command_join(args, text));
    ASSERT_EQ(plat_command_split(text), args) << text;
  }
}

}  // namespace
}  // namespace vorn::plat
