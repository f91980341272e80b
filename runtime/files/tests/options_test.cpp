/*
 * Checks option parsing, wildcard matching, upper-case folding and the expansion of variable
 * references, mostly against tables of inputs and expected results. The helpers parse, match and
 * expand call the tested function and, for parse and expand, join its outputs into text, so that
 * one comparison covers result, flag and position. Fixed cases first check glob_match and the
 * recursive reference_match side by side; the reference then supplies the expected answers for
 * random inputs. Several tests change process-wide state (optind, the environment, the installed
 * lookup), so they set what they need before reading it.
 */
#include "runtime/files/options.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/text.h"

namespace vorn {
namespace {

// Runs getopt_long over args (argv[0] is added) and records each result as
// "c" or "c=arg", "?q" for an unknown q, "-1@n" for the end with optind n.
std::vector<std::string> parse(std::vector<std::string> args, const char* spec, const LongOption* longs = nullptr) {
  // The program name goes in before any pointer is taken, because inserting moves the strings.
  // From the next loop on, argv points into args, which must stay unchanged.
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // The closing null is not counted in the argc passed below, as with main's own argv.
  argv.push_back(nullptr);
  optind = 0;  // restart
  // Cleared because a "?" result below adds optopt's letter only when it is nonzero; a letter left
  // from an earlier parse would otherwise appear in a long option's error.
  optopt = 0;
  std::vector<std::string> out;
  // A parser that never reports the end stops after 20 results without a "-1@n" entry, so the
  // comparison fails instead of the test hanging.
  for (int guard = 0; guard < 20; ++guard) {
    int idx = -1;
    int c = getopt_long(static_cast<int>(args.size()), argv.data(), spec, longs, &idx);
    if (c == -1) {
      out.push_back("-1@" + std::to_string(optind));
      break;
    }
    // A result of 0 is written as the digit, since the character 0 would put a NUL into the text.
    std::string r = c == 0 ? "0" : std::string(1, static_cast<char>(c));
    if (c == '?' && optopt != 0) r += static_cast<char>(optopt);
    if (optarg != nullptr) r += "=" + std::string(optarg);
    // idx stays -1 unless the call stores a table index, so "#n" marks results that came from the
    // long table.
    if (idx >= 0) r += "#" + std::to_string(idx);
    out.push_back(r);
  }
  return out;
}

using V = std::vector<std::string>;

// The number after "-1@" counts the program name as 0. In the first row "x" is argument 5, so
// parsing ends with optind 5. The row with "x" before "-a" ends at 1: the first operand stops the
// parse and arguments are not reordered.
TEST(GetoptLong, ShortOptionsClustersAndErrors) {
  struct Case {
    V args;
    const char* spec;
    V want;
  } cases[] = {
      {{"-i", "-d", "db", "-lfile", "x"}, "id:t:l:f:s:", {"i", "d=db", "l=file", "-1@5"}},
      {{"-ab"}, "ab", {"a", "b", "-1@2"}},
      {{"-az"}, "a", {"a", "z", "-1@2"}},  // later letters of a cluster are not looked up
      {{"-q", "x"}, "ab", {"?q", "-1@2"}},
      {{"-d"}, "id:", {"?d", "-1@2"}},  // argument missing
      {{"-a-"}, "a", {"a", "-1@2"}},     // a cluster continues only over letters and digits
      {{"x", "-a"}, "a", {"-1@1"}},
      {{"-", "-a"}, "a", {"-1@1"}},  // a lone "-" is an operand
      {{"-a", "--", "-b", "x"}, "ab", {"a", "-1@3"}},  // the argument after "--" stays an operand
      {{"--long"}, "a", {"-1@2"}},                      // no long table
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.args, c.spec), c.want) << c.args[0] << " " << c.spec;
}

TEST(GetoptLong, LongOptions) {
  int flag = 0;
  // An entry with a flag pointer stores its value there and yields 0; one without yields the value
  // itself, here 'f'. The entry with a null name ends the table.
  const LongOption longs[] = {{"verbose", 0, &flag, 7}, {"file", 1, nullptr, 'f'}, {nullptr, 0, nullptr, 0}};
  EXPECT_EQ(parse({"--verbose", "--file", "x.txt", "-a", "y"}, "a", longs), (V{"0#0", "f=x.txt#1", "a", "-1@5"}));
  EXPECT_EQ(flag, 7);
  EXPECT_EQ(parse({"--Verbose"}, "a", longs), (V{"?", "-1@2"}));       // case-sensitive
  EXPECT_EQ(parse({"--file=x"}, "a", longs), (V{"?", "-1@2"}));        // not split at "="
  EXPECT_EQ(parse({"--file"}, "a", longs), (V{"?", "-1@2"}));          // argument missing
}

// A direct transcription of the recursive matching rules, for comparison.
int reference_match(const char* t, const char* te, const char* p, const char* pe, int fold, const char* m) {
  // In m, the first character matches any run, the second any single character, and the third
  // negates a set; "!" negates a set whatever m holds. Folding touches only a to z.
  auto up = [fold](char c) { return fold && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  for (;;) {
    // With the text used up, only run characters may remain in the pattern, since they alone match
    // nothing. Testing this first also means that the steps below have a character at t.
    if (t == te) {
      while (p < pe && *p == m[0]) ++p;
      return p == pe;
    }
    if (p == pe) {
      while (t < te && *t == ' ') ++t;
      return t == te;
    }
    if (*p == m[1]) {
      ++p, ++t;
      continue;
    }
    if (*p == '[') {
      const char* q = p + 1;
      bool neg = false;
      if (q < pe && (*q == m[2] || *q == '!')) neg = true, ++q;
      bool hit = false, any = false, first = true;
      char c = up(*t);
      // The first member never closes the set: in "[]]" the first "]" is a member and the second
      // ends it.
      while (q < pe && (*q != ']' || first)) {
        first = false;
        any = true;
        // A range needs a character on both sides of "-" and the right one must not be "]". So
        // "[x-]" falls to the other branch twice and holds "x" and "-".
        if (q + 2 < pe && q[1] == '-' && q[2] != ']') {
          hit |= c >= q[0] && c <= q[2];
          q += 3;
        } else {
          hit |= c == *q;
          ++q;
        }
      }
      // A set that is never closed fails the whole match. Otherwise hit and neg must differ: for
      // "D" against "[!A-C]" hit is false and neg true, so the character is accepted.
      if (q >= pe || !any || hit == neg) return 0;
      p = q + 1;
      ++t;
      continue;
    }
    // Adjacent run characters count as one, and a run that ends the pattern takes all the text
    // left.
    if (*p == m[0]) {
      while (p < pe && *p == m[0]) ++p;
      if (p == pe) return 1;
      // Recursion starts only where the character after the run could match. The end of the text
      // needs no try, because that character requires one of the text's. The cost can grow
      // exponentially with the number of runs, so this suits short inputs only.
      for (; t < te; ++t)
        if ((*p == m[1] || *p == '[' || up(*p) == up(*t)) && reference_match(t, te, p, pe, fold, m)) return 1;
      return 0;
    }
    if (up(*p) != up(*t)) return 0;
    ++p, ++t;
  }
}

// Passes explicit ends, so an empty string is a range of length zero and not a null end, which
// would mean a terminated text.
int match(const std::string& text, const std::string& pattern, int fold = 0) {
  return glob_match(text.data(), text.data() + text.size(), pattern.data(), pattern.data() + pattern.size(), fold,
                    "*?!");
}

TEST(GlobMatch, Cases) {
  struct Case {
    const char* text;
    const char* pattern;
    int fold;
    int want;
  } cases[] = {
      {"customer   ", "CUST*", 1, 1},
      {"customer", "CUST*", 0, 0},
      {"ABC", "A?C", 0, 1},
      {"BX", "[!A-C]X", 0, 0},
      {"DX", "[!A-C]X", 0, 1},
      {"", "*", 0, 1},
      {"", "**", 0, 1},
      {"", "?", 0, 0},
      {"ABC  ", "ABC", 0, 1},  // blanks after the pattern's end
      {"ABC D", "ABC", 0, 0},
      {"pstat_12", "pstat_[0-9]*", 0, 1},
      {"pstat_x", "pstat_[0-9]*", 0, 0},
      {"a]b", "a[]]b", 0, 1},     // "]" first is a member
      {"a-b", "a[x-]b", 0, 1},    // "-" last is a member
      {"abc", "a[b", 0, 0},       // no closing "]"
      {"abc", "abc[", 0, 0},
      {"a", "[a-z]", 1, 0},       // set members are not folded, the text is
      {"A", "[A-Z]", 1, 1},
      {"xaybzc", "*a*b*c", 0, 1},
      {"xaybz", "*a*b*c", 0, 0},
      {"mississippi", "*sip*", 0, 1},
      {"mississippi", "m*iss*ppi", 0, 1},
      {"abcabd", "*abd", 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match(c.text, c.pattern, c.fold), c.want) << c.text << " ~ " << c.pattern;
    // The reference must give the listed answer too, since the random test below takes its word
    // for what is right.
    EXPECT_EQ(reference_match(c.text, c.text + std::strlen(c.text), c.pattern, c.pattern + std::strlen(c.pattern),
                              c.fold, "*?!"),
              c.want)
        << "reference: " << c.text << " ~ " << c.pattern;
  }
  // Null ends mean terminated texts; other metacharacters.
  EXPECT_EQ(glob_match("ac", nullptr, "a%.c", nullptr, 0, "%.^"), 0);
  // "%." needs at least one character between "a" and "c". Here "%" takes "b" and "." takes "x";
  // "ac" above has nothing to give.
  EXPECT_EQ(glob_match("abxc", nullptr, "a%.c", nullptr, 0, "%.^"), 1);
  EXPECT_EQ(glob_match("aXc", nullptr, "a[^x]c", nullptr, 0, "%.^"), 1);
}

TEST(GlobMatch, AgreesWithTheRecursiveRulesOnRandomInputs) {
  // The seed is fixed and mt19937's sequence is defined by the standard, so a failure comes back
  // with the same inputs on every run.
  const unsigned seed = 20240611;
  std::mt19937 rng(seed);
  // Few letters, in both cases, make matches and near matches frequent; the pattern's alphabet
  // adds the metacharacters.
  const char alphabet_text[] = "abAB -";
  const char alphabet_pat[] = "abAB *?[]!-";
  for (int i = 0; i < 20000; ++i) {
    std::string t, p;
    // Lengths run from 0 to 7, which keeps the recursive reference fast. The "- 1" leaves out the
    // array's terminator.
    for (int n = rng() % 8; n > 0; --n) t += alphabet_text[rng() % (sizeof alphabet_text - 1)];
    for (int n = rng() % 8; n > 0; --n) p += alphabet_pat[rng() % (sizeof alphabet_pat - 1)];
    int fold = static_cast<int>(rng() % 2);
    int want = reference_match(t.data(), t.data() + t.size(), p.data(), p.data() + p.size(), fold, "*?!");
    ASSERT_EQ(match(t, p, fold), want) << "seed " << seed << " text '" << t << "' pattern '" << p << "' fold "
                                       << fold;
  }
}

TEST(GlobMatch, ManyRunsWithoutAMatchFinish) {
  // Tried split by split this takes exponential time in the number of runs.
  std::string text(4000, 'a');
  std::string pattern;
  for (int i = 0; i < 60; ++i) pattern += "a*";
  pattern += "b";
  // Without a "b" in the text every way of sharing the 4000 letters among 60 runs fails. The next
  // call adds the "b" and must still match.
  EXPECT_EQ(match(text, pattern), 0);
  EXPECT_EQ(match(text + "b", pattern), 1);
}

TEST(FoldUpperOpt, FoldsOnlyLowerCaseLettersWhenAsked) {
  // "{" directly follows "z" in ASCII, so it tests the upper bound of the folded range.
  const char s[] = "az{A";
  EXPECT_EQ(fold_upper_opt(s, 1), 'A');
  EXPECT_EQ(fold_upper_opt(s + 1, 1), 'Z');
  EXPECT_EQ(fold_upper_opt(s + 2, 1), '{');
  EXPECT_EQ(fold_upper_opt(s, 0), 'a');
}

// Expands with the environment and returns "text|flag|length".
std::string expand(const char* source, size_t size = 256) {
  // The "#" filling makes bytes that the call did not write visible in the returned text.
  std::vector<char> buf(size + 1, '#');
  // n goes in as the room, terminator included, and comes back as the length without it: "/h/x"
  // gives 4.
  size_t n = size;
  int flag = expand_vars_env(source, buf.data(), &n);
  return std::string(buf.data()) + "|" + std::to_string(flag) + "|" + std::to_string(n);
}

TEST(ExpandVars, EnvironmentReferences) {
  env_put("HOME", 4, "/h", 2);
  // A null value leaves the name without one, which the rows using NOPE depend on.
  env_put("NOPE", 4, nullptr, 0);
  env_put("EMPTYISH", 8, nullptr, 0);
  struct Case {
    const char* source;
    const char* want;
  } cases[] = {
      {"${HOME}/x", "/h/x|1|4"},
      {"$HOME/x", "/h/x|1|4"},
      {"${NOPE-def}/x", "def/x|1|5"},
      {"$NOPE/x", "/x|0|2"},
      {"\\$X", "$X|1|2"},
      {"a}b", "ab|1|2"},
      {"${HOME-def}/x", "/h/x|1|4"},         // a value: the default is passed over
      {"${NOPE-${HOME}}/y", "/h/y|1|4"},     // a default is expanded in turn
      {"${NOPE-${NOPE}}/y", "/y|0|2"},
      {"$NOPE/${NOPE-def}", "/def|0|4"},  // a later default does not excuse an earlier miss
      {"${NOPE-a}$NOPE", "a|0|1"},
      {"$", "|0|0"},
  };
  // The flag turns 0 once a reference has neither value nor default. "${NOPE-${HOME}}/y" finds no
  // NOPE, expands the default to "/h" and goes on with "/y", giving "/h/y", flag 1, length 4.
  for (const auto& c : cases) EXPECT_EQ(expand(c.source), c.want) << c.source;
}

TEST(ExpandVars, OutputIsBoundedAndAlwaysTerminated) {
  env_put("HOME", 4, "/home/someone", 13);
  // Room for 6 leaves 5 characters and the terminator, so the cut falls inside HOME's value.
  // Cutting does not clear the flag.
  EXPECT_EQ(expand("${HOME}/x", 6), "/home|1|5");
  EXPECT_EQ(expand("abcdef", 4), "abc|1|3");
  std::string long_name = "$" + std::string(300, 'N');
  EXPECT_EQ(expand(long_name.c_str()), "|0|0");  // an overlong name resolves to nothing
}

TEST(ExpandVars, DeeplyNestedDefaultsNeedNoStackPerLevel) {
  env_put("NOPE", 4, nullptr, 0);
  std::string source;
  // The 200000 references are never closed; the end of the source ends them all. An expansion that
  // called itself for each default would need as many stack frames.
  for (int i = 0; i < 200000; ++i) source += "${NOPE-";
  source += "x";
  EXPECT_EQ(expand(source.c_str()), "x|1|1");
}

// Answers only "DB", built from the user pointer's text. It also checks that record arrives
// unchanged; 0x5 is only compared, never read through.
const char* table_lookup(void* user, const char* name, void* record, char* scratch, size_t* size) {
  EXPECT_EQ(*size, kExpandScratch);
  EXPECT_EQ(record, reinterpret_cast<void*>(0x5));
  if (std::strcmp(name, "DB") != 0) return nullptr;
  std::snprintf(scratch, *size, "%s-db", static_cast<const char*>(user));
  return scratch;
}

TEST(ExpandVars, InstalledLookupServesCountedTexts) {
  char out[64];
  char user[] = "svc";
  // The previous lookup is kept and put back below, or later expansions in this process would go
  // through table_lookup.
  ExpandLookup old = set_expand_lookup(table_lookup);
  // The count 7 covers exactly "${DB}/t", so " and more" is not read. The result 8 is the length
  // of "svc-db/t" without its terminator.
  EXPECT_EQ(expand_vars_text(out, sizeof out, "${DB}/t and more", 7, reinterpret_cast<void*>(0x5), user), 8u);
  EXPECT_STREQ(out, "svc-db/t");
  EXPECT_EQ(set_expand_lookup(old), table_lookup);
  size_t n = sizeof out;
  // Here the lookup is passed with the call, so it works although the installed one has just been
  // restored.
  EXPECT_EQ(expand_vars_cb("$DB", out, &n, table_lookup, reinterpret_cast<void*>(0x5), user), 1);
  EXPECT_STREQ(out, "svc-db");
}

}  // namespace
}  // namespace vorn
