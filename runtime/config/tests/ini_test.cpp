/*
 * Pins down how INI text becomes a document of sections, keys and comments, and how that document
 * is searched, walked, edited and loaded from a file. Most tests parse a short text with parse()
 * and compare either the output of dump() or single lookups with a table of expected results.
 * Result variables often start with a value that no correct call leaves behind, so an output that
 * was not written shows up as a failure. Two tests change state shared by the whole process: the
 * allocation hooks are replaced in a child process, and the enciphered names are withdrawn again
 * before their test ends.
 */
#include "runtime/config/ini.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "runtime/codec/des.h"
#include "runtime/base/heap.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

// Lets a DocPtr free its document on every way out of a test, including the early return of a
// failed ASSERT.
struct DocFree {
  void operator()(IniDocument* d) const { ini_free(d); }
};
using DocPtr = std::unique_ptr<IniDocument, DocFree>;

// Parses text from an exactly sized, unterminated heap copy, so a read past
// its end is caught.
DocPtr parse(const std::string& text, int* rc_out = nullptr) {
  std::unique_ptr<char[]> copy(new char[text.size()]);
  std::memcpy(copy.get(), text.data(), text.size());
  // The source copy dies when this function returns while the document lives on, so its texts must
  // not point into the parsed text.
  DocPtr doc(ini_new_document());
  int rc = ini_parse(copy.get(), copy.get() + text.size(), doc.get());
  if (rc_out != nullptr) *rc_out = rc;
  return doc;
}

// "[name]{comment}" and "key=value{comment}" lines ("<none>" for no value).
std::string dump(const IniDocument* doc) {
  std::string out;
  for (const IniSection* s = doc->first; s != nullptr; s = s->next) {
    out += "[" + std::string(s->name) + "]";
    if (s->comment != nullptr) out += "{" + std::string(s->comment) + "}";
    out += "\n";
    for (const IniKey* k = s->first_key; k != nullptr; k = k->next) {
      out += std::string(k->name) + "=" + (k->value != nullptr ? k->value : "<none>");
      if (k->comment != nullptr) out += "{" + std::string(k->comment) + "}";
      out += "\n";
    }
  }
  return out;
}

// A line that fits no rule is dropped and does not make the parse fail: one before the first
// section, one that starts with a blank, one without "=". A line such as "[bad" also ends the
// current section, so "j=2" after it belongs nowhere and vanishes until "[c]" opens the next one.
TEST(IniParse, SectionsKeysAndComments) {
  struct Case {
    const char* text;
    const char* want;
  };
  // The key name ends at its first blank, and only blanks may follow before the "=". So "n \t=x=y"
  // gives the key "n" with the value "x=y", split at the first "=", whereas "k v=1" is dropped.
  const Case cases[] = {
      // Values keep their blanks; comments keep inner line ends and a CR before the last LF.
      {"[a]\r\nk1 = one \r\n# note\r\nk2=two\r\n", "[a]\nk1= one \nk2=two{# note\r}\n"},
      {"[a]\nfoo bar\nk=v\n", "[a]\nk=v\n"},
      {"x=1\n[a]\ny=2\n", "[a]\ny=2\n"},
      {"[a]\n  k=v\n\tj=w\n", "[a]\n"},
      {"[]\n[b]\n", "[b]\n"},
      {"[a] trailing\n", "[a]\n"},
      {"[a]\nk=1\n[bad\nj=2\n[c]\nm=3\n", "[a]\nk=1\n[c]\nm=3\n"},
      {"[a]\nk=1\nk=2\n[a]\n", "[a]\nk=1\nk=2\n[a]\n"},
      {"[a b]x]\n", "[a b]\n"},
      // Keys: '=' at the end, a blank inside the name, blanks before '='.
      {"[a]\nk=\nk v=1\nn \t=x=y\n", "[a]\nk=\nn=x=y\n"},
      // The last line may lack its line end; a CR alone does not end a line.
      {"[a]\nk=v", "[a]\nk=v\n"},
      {"[a]\r\nk=v\r", "[a]\nk=v\n"},
      {"[s]", "[s]\n"},
      // Comment runs: empty lines skipped before, kept inside, dropped after.
      {"\n\n# c1\n\n# c2\n\n[a]\n", "[a]{# c1\n\n# c2}\n"},
      {"# head\nignored\n[a]\n", "[a]{# head}\n"},  // an ignored line may stand between
      {"[a]\nk=1\n# about b\n[b]\n", "[a]\nk=1\n[b]{# about b}\n"},
      {"[a]\n# not mine\n\n", "[a]\n"},
      {"[a]\nk=1\n[bad\n# c\n[c]\n", "[a]\nk=1\n[c]\n"},  // the first line after k is not a comment
      // Nothing to parse.
      {"", ""},
      {"no sections\n# at all\n", ""},
      {"[", ""},
      {"[\n]", ""},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the input text is
  // printed to identify the case.
  for (const auto& c : cases) {
    int rc = -1;
    DocPtr doc = parse(c.text, &rc);
    EXPECT_EQ(kIniOk, rc) << c.text;
    EXPECT_EQ(c.want, dump(doc.get())) << c.text;
  }
}

TEST(IniParse, RandomBytesNeverReadOutsideTheText) {
  // The seed is fixed and printed, so a failing text can be produced again.
  const unsigned seed = 20240611;
  std::mt19937 rng(seed);
  // Mostly characters with a meaning in the syntax, so that short texts of 0 to 39 characters
  // often hit brackets, comments and line ends in odd places. The "- 1" below keeps the terminator
  // of this array out of the choice.
  const char alphabet[] = "[]=#\r\n \tka!";
  for (int i = 0; i < 2000; ++i) {
    std::string text(rng() % 40, ' ');
    for (auto& ch : text) ch = alphabet[rng() % (sizeof alphabet - 1)];
    int rc = -1;
    DocPtr doc = parse(text, &rc);
    ASSERT_EQ(kIniOk, rc) << "seed " << seed << " text " << text;
  }
}

TEST(IniParse, NullArguments) {
  const char t[] = "[a]";
  EXPECT_EQ(kIniNullArgument, ini_parse(t, t + 3, nullptr));
  DocPtr doc(ini_new_document());
  // An end before the start is refused with the same code as a null document, while two null
  // pointers count as an empty text.
  EXPECT_EQ(kIniNullArgument, ini_parse(t + 3, t, doc.get()));
  EXPECT_EQ(kIniOk, ini_parse(nullptr, nullptr, doc.get()));
  EXPECT_EQ(nullptr, ini_add_section(nullptr, "a", 1));
  EXPECT_EQ(nullptr, ini_add_key(nullptr, "a", 1));
  EXPECT_EQ(kIniNullArgument, ini_set_value(nullptr, "a", 1));
  ini_free(nullptr);
}

// Allocation failing after a budget, in a child process (the hooks are
// installed once per process). Exits 0 when each budget ends with 10 and the
// partial document frees cleanly (LeakSanitizer checks at exit).
int g_budget = 0;
// Grants g_budget allocations and then refuses. The counter goes on below zero, so every further
// request fails as well until it is set again.
void* budget_alloc(size_t n) { return g_budget-- > 0 ? std::malloc(n) : nullptr; }

VORN_TEST_CHILD(ini_out_of_memory) {
  // Must come before any other INI call in the child: the first installation wins.
  ini_set_alloc(budget_alloc);
  ini_set_free(std::free);
  const char text[] = "# c\n[a]\nk=v\n# d\nj=w\n[b]\nm=\n";
  bool saw_ok = false;
  // Budget 0 fails at the first allocation of the parse, budget 1 at the second, and so on until a
  // budget is large enough. That takes the parser through each of its failure points in turn. The
  // limit of 40 only stops the loop if success never comes.
  for (int budget = 0; budget < 40 && !saw_ok; ++budget) {
    // The document gets an allocation of its own, so the budget set below counts the parser's
    // allocations alone.
    g_budget = 1;  // the document itself
    IniDocument* doc = ini_new_document();
    if (doc == nullptr) return 2;
    g_budget = budget;
    int rc = ini_parse(text, text + sizeof text - 1, doc);
    if (rc == kIniOk)
      saw_ok = true;
    else if (rc != kIniNoMemory)
      return 3;
    // Runs for partial and complete documents alike, so a block lost on a failure path shows up as
    // a leak.
    ini_free(doc);
  }
  if (!saw_ok) return 4;
  g_budget = 0;
  if (ini_new_document() != nullptr) return 5;
  // A failed ini_set_value must leave a null value null and not half set. Each check in this child
  // has its own exit code (2 to 6), which tells the parent where it stopped.
  IniKey key{};
  key.value = nullptr;
  if (ini_set_value(&key, "x", 1) != kIniNoMemory || key.value != nullptr) return 6;
  return 0;
}

TEST(IniParse, OutOfMemoryStopsWithTenAndFreesCleanly) {
  // The name must match the VORN_TEST_CHILD above.
  EXPECT_EQ(0, test::spawn_child("ini_out_of_memory", {}).wait());
}

// Shared by the lookup tests, which depend on details: "Name" and "name" differ only in case, so
// the first must win; "Big" exceeds an int; "B64" has text after a "!"; "Odd" has 3 characters
// before its "!", which is not a whole base64 group. The section name "queue:orders" serves the
// prefix test.
const char kSample[] =
    "[Main]\n"
    "Name=first\n"
    "name=second\n"
    "Count=42\n"
    "Big=99999999999\n"
    "Neg=-7\n"
    "Word=abc\n"
    "On=1\n"
    "B64=QUJDREU=!rest\n"
    "Odd=QUJ!x\n"
    "Empty=\n"
    "[queue:orders]\n"
    "k=v\n";

TEST(IniLookup, FindCodesAndCaseBlindFirstMatch) {
  DocPtr doc = parse(kSample);
  struct Case {
    const char* section;
    const char* key;
    int rc;
    const char* value;
  };
  const Case cases[] = {
      {"main", "NAME", kIniOk, "first"},    {"MAIN", "count", kIniOk, "42"}, {"nope", "Name", kIniNoSection, nullptr},
      {"Main", "nope", kIniNoKey, nullptr}, {"Main", "Empty", kIniOk, ""},
  };
  for (const auto& c : cases) {
    // An address that is never read. A failed lookup must replace it with null, so a caller that
    // checks only the pointer is not misled by an old one.
    IniKey* k = reinterpret_cast<IniKey*>(1);
    EXPECT_EQ(c.rc, ini_find(doc.get(), c.section, c.key, &k)) << c.section << "/" << c.key;
    if (c.value == nullptr) {
      EXPECT_EQ(nullptr, k);
    } else {
      ASSERT_NE(nullptr, k);
      EXPECT_STREQ(c.value, k->value);
    }
  }
  IniSection* main = ini_find_section(doc.get(), "main");
  EXPECT_EQ(nullptr, ini_get_value(main, "missing"));
  EXPECT_EQ(nullptr, ini_get_value(nullptr, "Name"));
  // The copy belongs to the caller, unlike the results of ini_get_value, which point into the
  // document.
  char* copy = ini_get_value_copy(main, "name");
  EXPECT_STREQ("first", copy);
  heap_free(copy);
}

TEST(IniLookup, ValueIntoBuffer) {
  // The line "n" has no "=" and yields no key, so text cannot produce a key without a value. The
  // next line adds one by hand.
  DocPtr doc = parse("[s]\nk=abcdef\nn\n");
  IniKey* bare = ini_add_key(doc->first, "bare", 4);  // a key without a value
  ASSERT_NE(nullptr, bare);
  struct Case {
    const char* key;
    size_t size_in;
    bool with_buffer;
    int rc;
    size_t size_out;
    const char* text;
  };
  // The size goes in as the room in the buffer and comes out as the room needed with the
  // terminator: 7 for "abcdef". With 4 the text is cut to "abc" and still terminated; with 0
  // nothing is written and "zz" survives. A null buffer with size 0 asks for the size and counts
  // as success. An unknown key leaves the size alone.
  const Case cases[] = {
      {"k", 7, true, kIniOk, 7, "abcdef"},       {"k", 4, true, kIniBufferTooSmall, 7, "abc"},
      {"k", 1, true, kIniBufferTooSmall, 7, ""}, {"k", 0, true, kIniBufferTooSmall, 7, "zz"},
      {"k", 0, false, kIniOk, 7, nullptr},       {"bare", 8, true, kIniOk, 0, ""},
      {"none", 8, true, kIniNoKey, 8, "zz"},
  };
  for (const auto& c : cases) {
    char buf[16] = "zz";
    size_t size = c.size_in;
    EXPECT_EQ(c.rc, ini_get_value_buffer(doc.get(), "s", c.key, c.with_buffer ? buf : nullptr, &size)) << c.key;
    EXPECT_EQ(c.size_out, size) << c.key << " " << c.size_in;
    if (c.text != nullptr) {
      EXPECT_STREQ(c.text, buf) << c.key << " " << c.size_in;
    }
  }
  size_t size = 4;
  EXPECT_EQ(kIniNoSection, ini_get_value_buffer(doc.get(), "x", "k", nullptr, &size));
}

TEST(IniLookup, NumbersBeyondTheIntRangeAreNeitherCutNorWrapped) {
  // The three readers differ once a number leaves the int range. For 2147483648 the plain one
  // gives 0, the second its default 5 and the capped one its cap 100; for -2147483649 the capped
  // one falls back to 5. The cap is an upper limit only, so INT_MIN passes through. Text without
  // digits reads as 0 and not as the default, because the key does exist.
  const struct {
    const char* value;
    int get;      // ini_get_int
    int deflt;    // ini_get_int_default, default 5
    int capped;   // ini_get_int_capped, default 5, cap 100
  } cases[] = {
      {"2147483647", 2147483647, 2147483647, 100},
      {"2147483648", 0, 5, 100},
      {"4294967301", 0, 5, 100},  // 5 after a 32-bit wrap
      {"999999999999999999999999999999", 0, 5, 100},
      {"-2147483648", INT_MIN, INT_MIN, INT_MIN},
      {"-2147483649", 0, 5, 5},
      {" \t+12", 12, 12, 12},
      {"12abc", 12, 12, 12},
      {"-", 0, 0, 0},
      {"abc", 0, 0, 0},
  };
  for (const auto& c : cases) {
    DocPtr doc = parse(std::string("[Main]\nK=") + c.value + "\n");
    IniSection* s = ini_find_section(doc.get(), "Main");
    EXPECT_EQ(ini_get_int(s, "K"), c.get) << c.value;
    EXPECT_EQ(ini_get_int_default(s, "K", 5), c.deflt) << c.value;
    EXPECT_EQ(ini_get_int_capped(s, "K", 5, 100), c.capped) << c.value;
  }
}

TEST(IniLookup, Numbers) {
  DocPtr doc = parse(kSample);
  IniSection* s = ini_find_section(doc.get(), "Main");
  EXPECT_EQ(42, ini_get_int(s, "Count"));
  EXPECT_EQ(0, ini_get_int(s, "missing"));
  EXPECT_EQ(0, ini_get_int(s, "Word"));
  EXPECT_EQ(-7, ini_get_int(s, "Neg"));
  EXPECT_EQ(0, ini_get_int(s, "Big"));  // beyond the int range: neither cut nor wrapped
  EXPECT_EQ(5, ini_get_int_default(s, "missing", 5));
  EXPECT_EQ(42, ini_get_int_default(s, "Count", 5));
  // 42 is lowered to the cap 10, while a missing key gives the default 5, which lies below the
  // cap.
  EXPECT_EQ(10, ini_get_int_capped(s, "Count", 5, 10));
  EXPECT_EQ(5, ini_get_int_capped(s, "missing", 5, 10));
  EXPECT_TRUE(ini_get_flag(s, "On"));
  // Only the value 1 counts as on here; 42 does not, although secure_config_flag would accept it.
  EXPECT_FALSE(ini_get_flag(s, "Count"));
  EXPECT_FALSE(ini_get_flag(s, "missing"));

  struct Case {
    const char* text;
    int base;
    int rc;
    uint32_t value;
  };
  // Stricter than the int readers: the number must end at the end of the text, a comma or a blank,
  // so "12ab" fails while "1f,2" gives 31 in base 16. FFFFFFFF is the largest value that fits and
  // one more is refused. "12" would be valid octal, so its failure shows that base 8 itself is not
  // accepted.
  const Case cases[] = {
      {"12ab", 10, kIniNotANumber, 0},
      {"1f,2", 16, kIniOk, 31},
      {"42 x", 10, kIniOk, 42},
      {"FFFFFFFF", 16, kIniOk, 0xFFFFFFFFu},
      {"100000000", 16, kIniNotANumber, 0},
      {"4294967296", 10, kIniNotANumber, 0},
      {"", 10, kIniNotANumber, 0},
      {",1", 10, kIniNotANumber, 0},
      {"-1", 10, kIniNotANumber, 0},
      {"12", 8, kIniNotANumber, 0},
  };
  for (const auto& c : cases) {
    // 77 shows that a failed parse writes 0 and does not leave the old value.
    uint32_t v = 77;
    EXPECT_EQ(c.rc, ini_parse_number(c.text, &v, c.base)) << c.text;
    EXPECT_EQ(c.value, v) << c.text;
  }
}

TEST(IniLookup, ValuePartsAndBase64) {
  DocPtr doc = parse(kSample);
  IniSection* s = ini_find_section(doc.get(), "Main");
  const char* text = nullptr;
  // The length covers the part before the "!", 8 for "QUJDREU=", but the pointer still gives the
  // whole value. Callers must use the length and not look for the terminator.
  EXPECT_EQ(8u, ini_key_value_part(ini_find_key(s, "B64"), &text));
  EXPECT_STREQ("QUJDREU=!rest", text);
  EXPECT_EQ(5u, ini_key_value_part(ini_find_key(s, "Name"), &text));
  EXPECT_EQ(0u, ini_key_value_part(nullptr, &text));
  EXPECT_EQ(nullptr, text);

  uint8_t* block = nullptr;
  // Eight base64 characters are two groups, or 6 bytes, less 1 for the single "=", which leaves 5.
  // Comparing the block as a string also needs a terminator after those bytes.
  ASSERT_EQ(5u, ini_get_base64(s, "b64", &block));
  EXPECT_STREQ("ABCDE", reinterpret_cast<char*>(block));
  heap_free(block);
  for (const char* key : {"Odd", "Empty", "missing"}) {
    block = reinterpret_cast<uint8_t*>(1);
    EXPECT_EQ(0u, ini_get_base64(s, key, &block)) << key;
    EXPECT_EQ(nullptr, block) << key;
  }
}

TEST(IniLookup, SectionPrefixAndDates) {
  DocPtr doc = parse(kSample);
  IniSection* q = ini_find_section(doc.get(), "queue:orders");
  // The prefix is compared without regard to case, and the result is the rest of the name after
  // its 6 characters.
  EXPECT_STREQ("orders", ini_section_prefix(q, "QUEUE:", 6));
  EXPECT_EQ(nullptr, ini_section_prefix(q, "main", 4));
  EXPECT_EQ(nullptr, ini_section_prefix(q, "queue:orders\0xyz", 16));  // longer than the name

  // The expected times are midnights in UTC; in another time zone a local midnight would be hours
  // off.
  test::EnvVar tz("TZ", "UTC0");
  tzset();
  EXPECT_EQ(86400 * 365, ini_date_value("19710101"));
  // 29 February 2000 exists because 2000 is a leap year, and text after the eight digits is
  // ignored. The bad dates below are one digit short, contain a letter, name month 13 or day 0, or
  // are empty.
  EXPECT_EQ(951782400, ini_date_value("20000229 extra"));
  for (const char* bad : {"2000022", "2000a229", "20001301", "20000100", ""}) {
    EXPECT_EQ(-1, ini_date_value(bad)) << bad;
  }
}

TEST(IniIterate, SectionsKeysAndNamedKeys) {
  DocPtr doc = parse("[a]\nx=1\ny=2\nX=3\n[b]\n");
  std::string seen;
  IniSection* s = nullptr;
  while (ini_next_section(doc.get(), &s) == kIniOk) seen += s->name;
  EXPECT_EQ("ab", seen);
  // The position stays at the end, so asking again gives the same code until ini_rewind.
  EXPECT_EQ(kIniNoMoreSections, ini_next_section(doc.get(), &s));
  ini_rewind(doc.get());
  ASSERT_EQ(kIniOk, ini_next_section(doc.get(), &s));
  EXPECT_STREQ("a", s->name);

  IniKey* k = nullptr;
  seen.clear();
  while (ini_next_key(s, &k) == kIniOk) seen += k->value;
  EXPECT_EQ("123", seen);
  EXPECT_EQ(kIniNoMoreKeys, ini_next_key(s, &k));
  EXPECT_EQ(kIniNullArgument, ini_next_key(nullptr, &k));

  // The position in a section is a plain index into its keys; setting it to 0 starts the walk
  // again.
  s->key_pos = 0;
  seen.clear();
  while (ini_next_key_named(s, &k, "x") == kIniOk) seen += k->value;
  EXPECT_EQ("13", seen);
  // The search moves past keys that do not match as well: x, y and X are all consumed, so the
  // index is 3 after two hits.
  EXPECT_EQ(3u, s->key_pos);
}

TEST(IniBuild, SettersReplaceTexts) {
  DocPtr doc(ini_new_document());
  // The length decides how much is taken: 3 of "sec!" gives "sec", and below 2 of "v1xx" gives
  // "v1". The texts need no terminator.
  IniSection* s = ini_add_section(doc.get(), "sec!", 3);
  ASSERT_NE(nullptr, s);
  EXPECT_STREQ("sec", s->name);
  IniKey* k = ini_add_key(s, "key", 3);
  ASSERT_NE(nullptr, k);
  EXPECT_EQ(nullptr, k->value);
  EXPECT_EQ(kIniOk, ini_set_value(k, "v1xx", 2));
  // Setting a value or name again replaces the old text, which the library has to free; the dump
  // shows only the last ones.
  EXPECT_EQ(kIniOk, ini_set_value(k, "value2", 6));
  EXPECT_EQ(kIniOk, ini_set_name(k, "other", 5));
  EXPECT_EQ(kIniOk, ini_set_text(&s->comment, "# c", 3));
  EXPECT_EQ("[sec]{# c}\nother=value2\n", dump(doc.get()));
  EXPECT_EQ(kIniNullArgument, ini_set_text(nullptr, "x", 1));
}

TEST(IniLoad, FilesMissingEmptyAndCreated) {
  test::TempDir root(true);
  ASSERT_TRUE(test::write_file(root.file("app.conf"), "[a]\nk=v"));
  ASSERT_TRUE(test::write_file(root.file("empty.conf"), ""));

  DocPtr doc(ini_load("/app.conf", 0));
  ASSERT_NE(nullptr, doc);
  EXPECT_EQ("[a]\nk=v\n", dump(doc.get()));
  EXPECT_STREQ("/app.conf", doc->path);
  EXPECT_EQ(0u, doc->create);

  EXPECT_EQ(nullptr, ini_load("/missing.conf", 0));
  // The second argument turns a missing file into an empty document that remembers its path and
  // has create set. It does not help with a file that exists but is empty: that gives null either
  // way.
  DocPtr created(ini_load("/missing.conf", 1));
  ASSERT_NE(nullptr, created);
  EXPECT_EQ(nullptr, created->first);
  EXPECT_EQ(1u, created->create);
  EXPECT_STREQ("/missing.conf", created->path);
  EXPECT_EQ(nullptr, ini_load("/empty.conf", 1));
  EXPECT_EQ(nullptr, ini_load(nullptr, 1));
  EXPECT_EQ(nullptr, ini_load_channel(nullptr));
}

TEST(IniLoad, EncipheredNamesFindTheirSectionAndDecodeTheKey) {
  test::TempDir root(true);
  // The table holds pointers to these arrays, so they must stay alive until the names are
  // withdrawn at the end of the test.
  uint8_t a[16], b[16], c[16];
  IniEncipheredNames names{a, des_encipher_name("Licence", a, sizeof a), b, des_encipher_name("Keys", b, sizeof b),
                           c, des_encipher_name("Token", c, sizeof c)};
  ini_set_enciphered_names(&names);
  struct Case {
    const char* text;
    uint32_t flags;
    const char* block;  // null: none decoded
    bool marked;
  };
  // The flag reports that section A is present, wherever it stands in the file. The key is marked
  // as soon as it is found, even when its value does not decode: "QUJ" has 3 characters and "" has
  // none, so both give a marked key without a block. "QUI=" decodes to the 2 bytes "AB". A key
  // with another name in the right section is left unmarked.
  const Case cases[] = {
      {"[licence]\n[KEYS]\ntoken=QUJD\n", kIniFlagSectionA, "ABC", true},
      {"[keys]\ntoken=QUI=\n", 0, "AB", true},
      {"[keys]\ntoken=QUJ\n", 0, nullptr, true},  // not a multiple of 4
      {"[keys]\ntoken=\n", 0, nullptr, true},
      {"[keys]\nother=QUJD\n[Licence]\n", kIniFlagSectionA, nullptr, false},
  };
  for (const auto& cs : cases) {
    ASSERT_TRUE(test::write_file(root.file("x.conf"), cs.text));
    DocPtr doc(ini_load("/x.conf", 0));
    ASSERT_NE(nullptr, doc) << cs.text;
    EXPECT_EQ(cs.flags, doc->flags) << cs.text;
    if (cs.block == nullptr) {
      EXPECT_EQ(nullptr, doc->decoded) << cs.text;
      EXPECT_EQ(0u, doc->decoded_present) << cs.text;
    } else {
      ASSERT_NE(nullptr, doc->decoded) << cs.text;
      EXPECT_STREQ(cs.block, reinterpret_cast<char*>(doc->decoded));
      EXPECT_EQ(std::strlen(cs.block), doc->decoded_len);
      EXPECT_EQ(1u, doc->decoded_present);
    }
    // Stays null when the section has no such key, which the check below treats as not marked.
    IniKey* k = nullptr;
    ini_find(doc.get(), "keys", "token", &k);
    EXPECT_EQ(cs.marked, k != nullptr && (k->marks & kIniKeyDecoded) != 0) << cs.text;
  }
  // The names are shared by the whole process, so they are withdrawn before other tests load
  // files. The load that follows shows that "[licence]" then has no special meaning.
  ini_set_enciphered_names(nullptr);
  ASSERT_TRUE(test::write_file(root.file("x.conf"), "[licence]\n"));
  DocPtr doc(ini_load("/x.conf", 0));
  EXPECT_EQ(0u, doc->flags);
}

}  // namespace
}  // namespace vorn
