/*
 * Evaluates string scalar functions over hand-built call nodes and compares the published bytes,
 * integer, NULL flag or engine error. Each table case names a shape, which decides where its
 * arguments hang under the function node, and its wanted ending decides which fields of the
 * outcome are looked at; some are also checked against SQLite. Later tests cover a trim character
 * given as a literal, a node evaluated again with a changed count, the argument checks of
 * BLOBDATA, and the copy, length and search helpers called directly.
 */
#include <cstdint>
#include <limits>
#include <string>

#include "sql/func/tests/scalar_harness.h"
#include "storage/core/vdb_table.h"

namespace vorn {
namespace {

// Used as a count, start and length; start plus length, as in SUBSTRING with both at this value,
// overflows 32 bits unless the function guards the sum.
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// How a string case's node is built from its arguments (call order).
enum class Shape {
  // Here f's left slot stays null, which is also how TRIM without a character is built.
  kOne,       // f (a): a in right
  kTwo,       // f (a, b): a in right, b in left
  // The string sits in left, unlike the other functions, whose first argument is in right.
  kRepeat,    // REPEAT (s, n): s in left, n in right
  // The left slot is null, which marks the call as having no start argument.
  kLocate2,   // LOCATE (search, target): right = TWO_EXPR
  kLocate3,   // LOCATE (search, target, start): left = start
  kGroup3,    // SUBSTRING / REPLACE (s, x, y): right = s, left = TWO_EXPR (x, y)
  kInsert,    // INSERT (s, start, len, t): right = s, left = THREE_EXPR
  // Lets the functions that expect a group prove that they check for it before following it:
  // LOCATE expects it in right, SUBSTRING in left.
  kFlatPair,  // a function needing a group, given two plain operands
};

struct StringCase {
  const char* keyword;
  Shape shape;
  std::vector<Val> args;
  Want want;
  // Not looked at for a NULL or error case, so what such a row holds here has no effect.
  std::string answer;  // text (whole, with its blanks) or the decimal integer
  // Compared only when the case wants an error.
  int error = 0;
  const char* sqlite = nullptr;  // the same call in SQLite, compared without trailing blanks
};

class ScalarString : public ScalarTest {
 protected:
  // Each argument becomes an operand node pointing at its value in the fixture's deque, which
  // keeps those addresses valid while more values are added. The argument count is not checked, so
  // a row must supply as many as its shape reads.
  ParseNode* build(const StringCase& c) {
    const auto& a = c.args;
    switch (c.shape) {
      case Shape::kOne:
        return call1(c.keyword, a[0]);
      case Shape::kTwo:
        return call2(c.keyword, a[0], a[1]);
      case Shape::kRepeat:
        // The arguments are passed in call order, yet fn takes left first, so s lands in left and
        // n in right.
        return fn(c.keyword, val(a[0]), val(a[1]));
      case Shape::kLocate2:
        // Within the group the search text is on the left and the target on the right.
        return fn(c.keyword, nullptr, two(val(a[0]), val(a[1])));
      case Shape::kLocate3:
        // The start is not part of the group; it stands alone in left.
        return fn(c.keyword, val(a[2]), two(val(a[0]), val(a[1])));
      case Shape::kGroup3:
        return fn(c.keyword, two(val(a[1]), val(a[2])), val(a[0]));
      case Shape::kInsert:
        // A group of three is nested: start on its left, and on its right a group of two with the
        // length and the inserted text.
        return fn(c.keyword, three(val(a[1]), val(a[2]), val(a[3])), val(a[0]));
      case Shape::kFlatPair:
        // The same layout as kTwo, with a name of its own because here the missing group is the
        // point of the case.
        return fn(c.keyword, val(a[1]), val(a[0]));
    }
    // Not reached for a listed shape; it gives the function a value on every path.
    return nullptr;
  }
};

// Two of these together exceed kScalarResultMax, so CONCAT, HEX, REPLACE and INSERT must cut their
// results at the limit.
const std::string kLong(20000, 'q');

// Text answers include the blank padding, so they also fix the result length. CONCAT gives the sum
// of both lengths: 'ab  ' and 'cd' make six bytes, 'abcd' and two blanks. INSERT adds the length
// of the new text to that of the old, so 'abcdef' with 'X' is seven bytes even when two characters
// are dropped.
TEST_F(ScalarString, EveryStringFunctionWithNullsBoundsAndTypeErrors) {
  // A NULL integer does not act alike everywhere: LEFT then gives blanks and INSERT leaves the
  // text as it was, while SUBSTRING and LOCATE become NULL. CHAR uses the low byte, so 321, which
  // is 256 + 65, is 'A'. BIT counts from the lowest bit: 'A' is 0x41, with bits 0 and 6 set.
  const StringCase cases[] = {
      {"ASCII", Shape::kOne, {T("A")}, Want::kInt, "65", 0, "unicode('A')"},
      {"ASCII", Shape::kOne, {T("\xe9")}, Want::kInt, "233"},
      {"ASCII", Shape::kOne, {T("")}, Want::kNull, ""},
      {"ASCII", Shape::kOne, {NullT()}, Want::kNull, ""},
      {"ASCII", Shape::kOne, {I(1)}, Want::kError, "", kSqlErrAsciiType},
      {"CHAR", Shape::kOne, {I(65)}, Want::kText, "A", 0, "char(65)"},
      {"CHAR", Shape::kOne, {I(321)}, Want::kText, "A"},
      {"CHAR", Shape::kOne, {T("66")}, Want::kText, "B"},
      {"CHAR", Shape::kOne, {NullI()}, Want::kNull, ""},
      {"CHAR", Shape::kOne, {R(65)}, Want::kError, "", kSqlErrCharType},
      {"BIT", Shape::kTwo, {T("A"), I(0)}, Want::kText, "1"},
      {"BIT", Shape::kTwo, {T("A"), I(1)}, Want::kText, "0"},
      {"BIT", Shape::kTwo, {T("A"), I(38)}, Want::kText, "1"},    // 38 & 31 = 6
      {"BIT", Shape::kTwo, {T("A"), NullI()}, Want::kText, "0"},  // bit 31 of a byte
      {"BIT", Shape::kTwo, {NullT(), I(0)}, Want::kNull, " "},
      {"BIT", Shape::kTwo, {T(""), I(0)}, Want::kNull, " "},
      {"BIT", Shape::kTwo, {T("A"), Tm(0)}, Want::kError, "", kSqlErrLeftType1},
      {"BIT", Shape::kTwo, {I(1), I(0)}, Want::kError, "", kSqlErrLeftType2},
      {"CONCAT", Shape::kTwo, {T("ab  "), T("cd")}, Want::kText, "abcd  ", 0, "rtrim('ab  ') || 'cd'"},
      {"CONCAT", Shape::kTwo, {T("    "), T("x")}, Want::kText, " x   "},
      {"CONCAT", Shape::kTwo, {T(""), T("x")}, Want::kText, "x"},
      {"CONCAT", Shape::kTwo, {NullT(), T("x")}, Want::kNull, ""},
      {"CONCAT", Shape::kTwo, {T("x"), NullT()}, Want::kNull, ""},
      {"CONCAT", Shape::kTwo, {T(kLong), T(kLong)}, Want::kText, kLong + std::string(kScalarResultMax - 20000, 'q')},
      {"CONCAT", Shape::kTwo, {I(1), T("x")}, Want::kError, "", kSqlErrConcatType1},
      {"CONCAT", Shape::kTwo, {T("x"), I(1)}, Want::kError, "", kSqlErrConcatType2},
      {"LCASE", Shape::kOne, {T("AbC1\xc9")}, Want::kText, "abc1\xc9", 0, nullptr},
      {"LOWER", Shape::kOne, {T("AbC1 ")}, Want::kText, "abc1 ", 0, "lower('AbC1')"},
      {"LCASE", Shape::kOne, {T("")}, Want::kText, ""},
      {"LCASE", Shape::kOne, {NullT()}, Want::kNull, ""},
      {"LCASE", Shape::kOne, {I(1)}, Want::kError, "", kSqlErrLcaseType},
      {"UPPER", Shape::kOne, {T("aBc1")}, Want::kText, "ABC1", 0, "upper('aBc1')"},
      {"UCASE", Shape::kOne, {I(1)}, Want::kError, "", kSqlErrUcaseType},
      {"HEX", Shape::kOne, {T("a\xff")}, Want::kText, "61FF", 0, "hex('a') || 'FF'"},
      {"HEX",
       Shape::kOne,
       {T(kLong)},
       Want::kText,
       [] {
         std::string s;
         // Each 'q' is 0x71, so the result is a run of '71' pairs. Only whole pairs fit; the odd
         // byte left at the limit is a blank, not half a pair.
         for (int i = 0; i < kScalarResultMax / 2; ++i) s += "71";
         return s + " ";
       }()},
      {"HEX", Shape::kOne, {NullT()}, Want::kNull, ""},
      {"HEX", Shape::kOne, {I(1)}, Want::kError, "", kSqlErrHexType},
      {"LEFT", Shape::kTwo, {T("abcdef"), I(2)}, Want::kText, "ab    ", 0, "substr('abcdef', 1, 2)"},
      {"LEFT", Shape::kTwo, {T("abc"), I(10)}, Want::kText, "abc"},
      {"LEFT", Shape::kTwo, {T("abc"), I(-1)}, Want::kText, "   "},
      {"LEFT", Shape::kTwo, {T("abc"), I(-kMax)}, Want::kText, "   "},
      {"LEFT", Shape::kTwo, {T("abc"), NullI()}, Want::kText, "   "},
      {"LEFT", Shape::kTwo, {NullT(), I(1)}, Want::kNull, ""},
      {"LEFT", Shape::kTwo, {T("abc"), Tm(1)}, Want::kError, "", kSqlErrLeftType1},
      {"LEFT", Shape::kTwo, {I(1), I(1)}, Want::kError, "", kSqlErrLeftType2},
      {"RIGHT", Shape::kTwo, {T("abc   "), I(2)}, Want::kText, "bc    "},
      {"RIGHT", Shape::kTwo, {T("abcdef"), I(2)}, Want::kText, "ef    ", 0, "substr('abcdef', -2)"},
      {"RIGHT", Shape::kTwo, {T("ab"), I(5)}, Want::kText, "ab"},
      {"RIGHT", Shape::kTwo, {T("a    "), I(3)}, Want::kText, "a    "},
      {"RIGHT", Shape::kTwo, {T("abc"), I(-1)}, Want::kText, "   "},
      {"RIGHT", Shape::kTwo, {T(""), I(3)}, Want::kText, ""},
      {"RIGHT", Shape::kTwo, {NullT(), I(1)}, Want::kNull, ""},
      {"RIGHT", Shape::kTwo, {T("abc"), Tm(1)}, Want::kError, "", kSqlErrRightType1},
      {"RIGHT", Shape::kTwo, {I(1), I(1)}, Want::kError, "", kSqlErrRightType2},
      {"LENGTH", Shape::kOne, {T("abc  ")}, Want::kInt, "3", 0, "length(rtrim('abc  '))"},
      {"LENGTH", Shape::kOne, {T("   ")}, Want::kInt, "1"},
      {"LENGTH", Shape::kOne, {T("")}, Want::kInt, "1"},
      {"LENGTH", Shape::kOne, {NullT()}, Want::kNull, ""},
      {"LENGTH", Shape::kOne, {I(1)}, Want::kError, "", kSqlErrLengthType},
      {"LTRIM", Shape::kOne, {T("  ab ")}, Want::kText, "ab   ", 0, "ltrim('  ab ')"},
      {"LTRIM", Shape::kOne, {T("    ")}, Want::kText, "    "},
      {"RTRIM", Shape::kOne, {T("  ab ")}, Want::kText, "  ab ", 0, "rtrim('  ab ')"},
      {"TRIM", Shape::kOne, {T("  ab  ")}, Want::kText, "ab    ", 0, "trim('  ab  ')"},
      {"TRIM", Shape::kOne, {T("")}, Want::kText, ""},
      {"TRIM", Shape::kOne, {NullT()}, Want::kNull, ""},
      {"LTRIM", Shape::kOne, {I(1)}, Want::kError, "", kSqlErrTrimType},
      {"SPACE", Shape::kOne, {I(2)}, Want::kText, "  "},
      {"SPACE", Shape::kOne, {I(-3)}, Want::kText, ""},
      {"SPACE", Shape::kOne, {NullI()}, Want::kText, ""},
      {"SPACE", Shape::kOne, {I(kMax)}, Want::kText, std::string(kScalarResultMax, ' ')},
      {"REPEAT", Shape::kRepeat, {T("xyz"), I(3)}, Want::kText, "xxx"},
      {"REPEAT", Shape::kRepeat, {T("xyz"), I(-2)}, Want::kText, ""},
      {"REPEAT", Shape::kRepeat, {T(""), I(2)}, Want::kText, "  "},
      {"REPEAT", Shape::kRepeat, {T("x"), I(kMax)}, Want::kText, std::string(kScalarResultMax, 'x')},
      {"REPEAT", Shape::kRepeat, {NullT(), I(2)}, Want::kNull, "  "},
      {"REPEAT", Shape::kRepeat, {I(1), I(2)}, Want::kError, "", kSqlErrRepeatType},
      {"SOUNDEX", Shape::kOne, {T("Robert")}, Want::kText, "R163"},
      {"SOUNDEX", Shape::kOne, {T("Tymczak  ")}, Want::kText, "T522"},
      {"SOUNDEX", Shape::kOne, {T("1abc")}, Want::kNull, ""},
      {"SOUNDEX", Shape::kOne, {T("")}, Want::kNull, ""},
      {"SOUNDEX", Shape::kOne, {I(1)}, Want::kError, "", kSqlErrSoundexType},
      {"DIFFERENCE", Shape::kTwo, {T("Robert"), T("Rupert")}, Want::kInt, "0"},
      {"DIFFERENCE", Shape::kTwo, {T("A"), T("B")}, Want::kInt, "2600"},
      {"DIFFERENCE", Shape::kTwo, {T("A"), T("1")}, Want::kNull, ""},
      {"DIFFERENCE", Shape::kTwo, {NullT(), T("B")}, Want::kNull, ""},
      {"DIFFERENCE", Shape::kTwo, {I(1), T("B")}, Want::kError, "", kSqlErrDifferenceType1},
      {"DIFFERENCE", Shape::kTwo, {T("B"), I(1)}, Want::kError, "", kSqlErrDifferenceType2},
      {"LOCATE", Shape::kLocate2, {T("b"), T("abc")}, Want::kInt, "2", 0, "instr('abc', 'b')"},
      {"LOCATE", Shape::kLocate3, {T("bcb"), T("abcbcb"), I(2)}, Want::kInt, "1"},
      {"LOCATE", Shape::kLocate3, {T("bc"), T("abc"), I(3)}, Want::kInt, "0"},
      {"LOCATE", Shape::kLocate3, {T("bc"), T("abc"), I(0)}, Want::kInt, "0"},
      {"LOCATE", Shape::kLocate3, {T("bc"), T("abc"), I(-kMax)}, Want::kInt, "0"},
      {"LOCATE", Shape::kLocate2, {T("z"), T("abc")}, Want::kInt, "0", 0, "instr('abc', 'z')"},
      {"LOCATE", Shape::kLocate2, {T("abcd"), T("abc")}, Want::kInt, "0"},
      {"LOCATE", Shape::kLocate2, {T(""), T("abc")}, Want::kInt, "0"},
      {"LOCATE", Shape::kLocate2, {T("b"), T("")}, Want::kInt, "0"},
      {"LOCATE", Shape::kLocate3, {T("b"), T("abc"), NullI()}, Want::kNull, ""},
      {"LOCATE", Shape::kLocate2, {NullT(), T("abc")}, Want::kNull, ""},
      {"LOCATE", Shape::kFlatPair, {T("b"), T("abc")}, Want::kError, "", kSqlErrTwoExpr1},
      {"LOCATE", Shape::kLocate2, {I(1), T("abc")}, Want::kError, "", kSqlErrLocateType1},
      {"LOCATE", Shape::kLocate2, {T("b"), I(1)}, Want::kError, "", kSqlErrLocateType2},
      {"LOCATE", Shape::kLocate3, {T("b"), T("abc"), Tm(1)}, Want::kError, "", kSqlErrLocateType3},
      {"SUBSTRING", Shape::kGroup3, {T("abcdef"), I(2), I(3)}, Want::kText, "bcd   ", 0, "substr('abcdef', 2, 3)"},
      {"SUBSTR", Shape::kGroup3, {T("abcdef"), I(4), I(3)}, Want::kText, "def   ", 0, "substr('abcdef', 4, 3)"},
      {"SUBSTRING", Shape::kGroup3, {T("abcdef"), I(2), I(0)}, Want::kText, "      "},
      {"SUBSTRING", Shape::kGroup3, {T("abcdef"), I(0), I(2)}, Want::kError, "", kSqlErrSubstringRange},
      {"SUBSTRING", Shape::kGroup3, {T("abcdef"), I(5), I(3)}, Want::kError, "", kSqlErrSubstringRange},
      {"SUBSTRING", Shape::kGroup3, {T("abcdef"), I(2), I(-1)}, Want::kError, "", kSqlErrSubstringRange},
      {"SUBSTRING", Shape::kGroup3, {T("abcdef"), I(kMax), I(kMax)}, Want::kError, "", kSqlErrSubstringRange},
      {"SUBSTRING", Shape::kGroup3, {T("abcdef"), I(2), NullI()}, Want::kNull, ""},
      {"SUBSTRING", Shape::kGroup3, {NullT(), I(2), I(1)}, Want::kNull, ""},
      {"SUBSTRING", Shape::kFlatPair, {T("abcdef"), I(2)}, Want::kError, "", kSqlErrTwoExpr2},
      {"SUBSTRING", Shape::kGroup3, {T("abcdef"), Tm(2), I(1)}, Want::kError, "", kSqlErrSubstringType1},
      {"SUBSTRING", Shape::kGroup3, {I(1), I(2), I(1)}, Want::kError, "", kSqlErrSubstringType2},
      {"REPLACE",
       Shape::kGroup3,
       {T("abcabc"), T("b"), T("xy")},
       Want::kText,
       "axycaxyc    ",
       0,
       "replace('abcabc', 'b', 'xy')"},
      {"REPLACE", Shape::kGroup3, {T("aaa"), T("a"), T("")}, Want::kText, "   ", 0, "replace('aaa', 'a', '')"},
      {"REPLACE", Shape::kGroup3, {T("abc"), T(""), T("x")}, Want::kText, "abc", 0, "replace('abc', '', 'x')"},
      {"REPLACE", Shape::kGroup3, {T("abab"), T("ab"), T("c")}, Want::kText, "cc  ", 0, "replace('abab', 'ab', 'c')"},
      {"REPLACE", Shape::kGroup3, {T(kLong), T("q"), T("qq")}, Want::kText, std::string(kScalarResultMax, 'q')},
      {"REPLACE", Shape::kGroup3, {T("abc"), NullT(), T("x")}, Want::kNull, ""},
      {"REPLACE", Shape::kGroup3, {I(1), T("a"), T("b")}, Want::kError, "", kSqlErrReplaceType1},
      {"REPLACE", Shape::kGroup3, {T("a"), I(1), T("b")}, Want::kError, "", kSqlErrReplaceType2},
      {"REPLACE", Shape::kGroup3, {T("a"), T("b"), I(1)}, Want::kError, "", kSqlErrReplaceType3},
      {"INSERT", Shape::kInsert, {T("abcdef"), I(1), I(2), T("X")}, Want::kText, "abcdef "},
      {"INSERT", Shape::kInsert, {T("abcdef"), I(3), I(2), T("X  ")}, Want::kText, "abXef    "},
      {"INSERT", Shape::kInsert, {T("abcdef"), I(3), I(-5), T("X")}, Want::kText, "abXcdef"},
      {"INSERT", Shape::kInsert, {T("abcdef"), I(3), I(100), T("X")}, Want::kText, "abX    "},
      {"INSERT", Shape::kInsert, {T("abcdef"), I(5), I(3), T("XY")}, Want::kText, "abcdXY  "},
      {"INSERT", Shape::kInsert, {T("abcdef"), I(kMax), I(kMax), T("XY")}, Want::kText, "abcdef  "},
      {"INSERT", Shape::kInsert, {T("abcdef"), NullI(), I(1), T("XY")}, Want::kText, "abcdef  "},
      {"INSERT",
       Shape::kInsert,
       {T(kLong), I(2), I(0), T(kLong)},
       Want::kText,
       "q" + kLong + std::string(kScalarResultMax - 20001, 'q')},
      {"INSERT", Shape::kInsert, {NullT(), I(1), I(1), T("X")}, Want::kNull, ""},
      {"INSERT", Shape::kGroup3, {T("abc"), I(1), I(1)}, Want::kError, "", kSqlErrThreeExpr1},
      {"INSERT", Shape::kInsert, {T("abc"), Tm(1), I(1), T("x")}, Want::kError, "", kSqlErrSubstringType1},
      {"INSERT", Shape::kInsert, {T("abc"), I(1), I(1), I(1)}, Want::kError, "", kSqlErrSubstringType2},
  };
  for (const StringCase& c : cases) {
    // Answers can be as long as the result limit, so the trace shows only their first 40
    // characters.
    SCOPED_TRACE(std::string(c.keyword) + " answering '" + c.answer.substr(0, 40) + "' / " + std::to_string(c.error));
    ParseNode* node = build(c);
    Out out;
    const int error = eval(node, &out);
    if (c.want == Want::kError) {
      // A case that raises nothing fails here as well, because eval then returns 0.
      EXPECT_EQ(error, c.error);
      continue;
    }
    // On an error Out keeps its defaults, so the checks below would judge an empty value; the
    // assertion ends the test instead.
    ASSERT_EQ(error, 0);
    if (c.want == Want::kNull) {
      // Only the flag counts for NULL; the bytes and their length are left unchecked.
      EXPECT_TRUE(out.null);
      continue;
    }
    EXPECT_FALSE(out.null);
    if (c.want == Want::kInt) {
      EXPECT_EQ(out.type, kSqlTypeInternalInt);
      // The answer must be decimal digits with an optional sign, since std::stoi throws on
      // anything else.
      EXPECT_EQ(out.integer(), std::stoi(c.answer));
      if (c.sqlite != nullptr) {
        EXPECT_EQ(out.integer(), static_cast<int32_t>(oracle_real(c.sqlite)));
      }
      continue;
    }
    // All published bytes are compared, so padding that is missing or too long fails here even
    // where SQLite would agree.
    EXPECT_EQ(out.bytes, c.answer);
    if (c.sqlite != nullptr) {
      // A blank-padded text equals SQLite's without the trailing blanks.
      const std::string answer = oracle_text(c.sqlite);
      // Both sides lose their trailing blanks. For an all-blank or empty text find_last_not_of
      // returns npos, and npos + 1 wraps to 0, giving an empty string: REPLACE of every 'a' in
      // 'aaa' by nothing is three blanks here and an empty text in SQLite, and the two match.
      EXPECT_EQ(out.trimmed(), answer.substr(0, answer.find_last_not_of(' ') + 1));
    }
  }
}

// The function's token carries the side and its left operand the character. The result keeps the
// length of the source, so trimming 'x' from both ends of 'xxabxx' gives 'ab' and four blanks, and
// 'xxxx' becomes four blanks.
TEST_F(ScalarString, TrimTakesItsSideAndCharacterFromTheCall) {
  const struct {
    const char* keyword;  // the side the grammar encodes: LTRIM leading, RTRIM trailing, TRIM both
    const char* character;
    const char* text;
    const char* answer;
  } cases[] = {
      {"TRIM", "x", "xxabxx", "ab    "}, {"LTRIM", "x", "xxabxx", "abxx  "}, {"RTRIM", "x", "xxabxx", "xxab  "},
      {"TRIM", "x", "xxxx", "    "},     {"TRIM", "xy", "yxaxy", "yxaxy"},  // only the literal's first character trims
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.keyword) + " " + c.text);
    // The character is supplied as a string literal node, as the grammar would, not as a fixed
    // value like the text.
    ParseNode* literal = text_leaf(NODE_STRING, execString, c.character);
    Out out;
    ASSERT_EQ(eval(fn(c.keyword, literal, val(T(c.text))), &out), 0);
    EXPECT_EQ(out.bytes, c.answer);
  }
}

// The first evaluation creates the row set with a length taken from its count, and later
// evaluations reuse it. A larger count must therefore be cut to that length, or the fill would run
// past the row.
TEST_F(ScalarString, SpaceAndRepeatNeverWriteBeyondTheFirstRowsLength) {
  values_.push_back(I(2));
  // The test keeps this pointer to change the count between evaluations; the operand reads the
  // value afresh each time.
  Val* count = &values_.back();
  ParseNode* n = make(NODE_JOIN, fixed_eval);
  n->work = count;
  ParseNode* space = fn("SPACE", nullptr, n);
  Out out;
  ASSERT_EQ(eval(space, &out), 0);
  EXPECT_EQ(out.bytes, "  ");
  *count = I(5000);
  // 5000 blanks would overrun a row made for two, so the output stays at two.
  ASSERT_EQ(eval(space, &out), 0);
  EXPECT_EQ(out.bytes, "  ");
  *count = I(-1);
  // A negative count writes nothing, yet the column keeps its two bytes, which must still be
  // blanks.
  ASSERT_EQ(eval(space, &out), 0);
  EXPECT_EQ(out.bytes, "  ");
}

TEST_F(ScalarString, BlobdataRefusesANonBlobAnUnboundColumnAndACountOutOfRange) {
  // Gives the binding a non-null, aligned table address without opening a table, which is enough
  // for calls that must end before any read.
  alignas(8) static unsigned char table_bytes[sizeof(VdbTable)] = {};
  RowSet bound{};
  bound.table = reinterpret_cast<VdbTable*>(table_bytes);
  const Val blob{kColumnBlob, std::string(6, '\0'), false};
  // Builds a new column and function node for every call and returns the engine error. The operand
  // is a column node because BLOBDATA needs the column's binding to reach the table.
  auto blobdata = [&](const Val& value, RowSet* binding, int64_t count) {
    values_.push_back(value);
    ParseNode* column = make(NODE_COLUMN, fixed_eval);
    column->work = &values_.back();
    column->binding = binding;
    ParseNode* node = fn("BLOBDATA", nullptr, column);
    // The byte count is carried by the node itself and is not an operand; it is 64 bits wide, so
    // the range has to be checked before it is narrowed.
    node->aux = count;
    return eval(node, nullptr);
  };
  // From here each call breaks just one condition, so the error can come only from the check
  // meant: type, then binding, then count.
  EXPECT_EQ(blobdata(T("abc"), &bound, 4), kSqlErrBlobdataType1);
  EXPECT_EQ(blobdata(blob, nullptr, 4), kSqlErrBlobdataType2);
  EXPECT_EQ(blobdata(blob, &bound, 0), kSqlErrBlobdataType2);
  EXPECT_EQ(blobdata(blob, &bound, -5), kSqlErrBlobdataType2);
  // The first count above the limit; the sum is done in 64 bits, so it cannot overflow.
  EXPECT_EQ(blobdata(blob, &bound, int64_t{kScalarResultMax} + 1), kSqlErrBlobdataType2);
  // Cut to 32 bits this would become -1, so the test covers a count that does not fit the narrower
  // type.
  EXPECT_EQ(blobdata(blob, &bound, std::numeric_limits<int64_t>::max()), kSqlErrBlobdataType2);
  // A reference that holds no BLOB is NULL, without a read.
  values_.push_back(blob);
  // Built by hand because the helper above returns only the error, and here the published value is
  // needed.
  ParseNode* column = make(NODE_COLUMN, fixed_eval);
  column->work = &values_.back();
  column->binding = &bound;
  ParseNode* node = fn("BLOBDATA", nullptr, column);
  node->aux = 4;
  Out out;
  ASSERT_EQ(eval(node, &out), 0);
  EXPECT_TRUE(out.null);
  // Even a NULL result has the requested width, so its column length is 4.
  EXPECT_EQ(out.bytes.size(), 4u);
}

TEST_F(ScalarString, BlobChunksFillTheResultAndStopWhenItIsFull) {
  uint8_t out[6] = {};
  // Holds the target buffer, its size and the number of bytes copied so far; that last field
  // carries the position from one chunk to the next.
  ScalarBlobFill fill{out, 6, 0};
  // Three of six bytes are used, so 1 asks for the next chunk.
  EXPECT_EQ(blob_chunk_copy(reinterpret_cast<const uint8_t*>("abc"), 3, &fill), 1);
  // Five bytes are offered but only three fit: 'def' is copied, 'gh' is dropped, and 0 tells the
  // reader to stop.
  EXPECT_EQ(blob_chunk_copy(reinterpret_cast<const uint8_t*>("defgh"), 5, &fill), 0);
  EXPECT_EQ(fill.filled, 6);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), "abcdef");
  // A full buffer takes nothing more and keeps answering 0, so an extra call does no harm to the
  // bytes or the count.
  EXPECT_EQ(blob_chunk_copy(reinterpret_cast<const uint8_t*>("z"), 1, &fill), 0);
  EXPECT_EQ(fill.filled, 6);
}

TEST_F(ScalarString, ReplaceLengthAndLocateHelpers) {
  RowSetColumn s{};
  RowSetColumn a{};
  RowSetColumn b{};
  const struct {
    int16_t s, a, b;
    int32_t length;
  } lengths[] = {{6, 1, 2, 12}, {6, 2, 1, 6}, {6, 0, 3, 6}, {7, 2, 5, 16}, {30000, 1, 3, kScalarResultMax}};
  for (const auto& l : lengths) {
    s.desc.length = l.s;
    a.desc.length = l.a;
    b.desc.length = l.b;
    // The worst case is a text made up of matches. Length 7 with a search of 2 and a replacement
    // of 5 has three matches and one byte over: 3 * 5 + 1 = 16. A shorter replacement keeps the
    // old length, as 6, 2, 1 gives 6, and so does an empty search. 30000 by 3 would be 90000,
    // beyond int16_t, and is held at the limit.
    EXPECT_EQ(replace_result_length(&s, &a, &b), l.length) << l.s << " " << l.a << " " << l.b;
  }
  const auto* abc = reinterpret_cast<const uint8_t*>("abc");
  // Positions count from 1, so 'b' in 'abc' is at 2.
  EXPECT_EQ(locate_text(abc + 1, 1, abc, 3, 1), 2);
  // -1 marks arguments that cannot be searched with, such as start 0 or an empty search text, and
  // 0 means not found; the LOCATE cases above expect 0 from SQL for both.
  EXPECT_EQ(locate_text(abc + 1, 1, abc, 3, 0), -1);
  EXPECT_EQ(locate_text(abc + 1, 1, abc, 3, 2), -1);  // the start exceeds the search text's length
  EXPECT_EQ(locate_text(abc, 0, abc, 3, 1), -1);
  // Only the first two bytes are searched, so the 'c' that follows in memory must not be found.
  EXPECT_EQ(locate_text(abc + 2, 1, abc, 2, 1), 0);
  // Four code characters, as in R163, and the terminating zero.
  char code[5];
  // With no text there is no code: the return is 0 and the buffer must still be a terminated,
  // empty string.
  EXPECT_EQ(soundex_text(abc, code, 0), 0);
  EXPECT_STREQ(code, "");
  // One side without a code makes the difference -1, the counterpart of the NULL that DIFFERENCE
  // of 'A' and '1' gives in the table.
  EXPECT_EQ(difference_value(abc, 3, abc, 0), -1);
}

}  // namespace
}  // namespace vorn
