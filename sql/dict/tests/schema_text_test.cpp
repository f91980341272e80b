// The schema text writer over small hand-made dictionaries: the edge cases of
// the column line, placement, quoting, indexes and the growing text.

#include "sql/dict/schema_text.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "sql/dict/dict.h"
#include "sql/parse/definition.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/core/vdb_errors.h"
#include "storage/field/vdb_field.h"

namespace vorn {
namespace {

// Builds small dictionaries in memory, has schema_write_create_table turn them into CREATE TABLE
// text, and compares that text, or the error number, with what is expected. Dictionary owns the
// context and the records; its write method runs the writer into a SchemaText and returns a copy.
// The column tests run tables of cases, a fresh Dictionary for each, while other tests call the
// append and quoting functions directly. The last test feeds the written text to sql_prepare and
// compares the parsed columns with the originals. Some output depends on global switches, which
// Settings sets for one scope.
DictRecord* column(const char* name, char type, uint32_t position, uint32_t length) {
  DictRecord* d = dict_record_new();
  std::snprintf(d->dr_name, sizeof d->dr_name, "%s", name);
  d->dr_type = type;
  put_be(d->dr_position, position, 3);
  put_be(d->dr_length, length, 3);
  return d;
}

// Pads with blanks and writes no terminator, as the field is read by its width. The picture must
// not be longer than kDictPictureWidth, since the length is not checked.
void set_picture(DictRecord* d, const char* picture) {
  std::memset(d->dr_picture, ' ', kDictPictureWidth);
  std::memcpy(d->dr_picture, picture, std::strlen(picture));
}

// Owns the context and the list and frees both at the end of its scope. Pass it by reference, as
// the cases do: a copy would free the same records a second time.
struct Dictionary {
  DictContext context{};
  DictRecord* list = nullptr;
  Dictionary() { dict_init(&context, "C:\\data\\orders.vdb"); }
  ~Dictionary() {
    dict_context_free(&context);
    dict_free(list);
  }
  // Appends at the end, so columns are written in the order they were added. The list takes over
  // the record; the returned pointer is for setting more fields while the Dictionary lives.
  DictRecord* add(DictRecord* d) {
    DictRecord** tail = &list;
    while (*tail != nullptr) tail = &(*tail)->dr_next;
    *tail = d;
    return d;
  }
  // Lays out an index definition as a block of blanks with a kind byte and one slot of
  // kDictNameWidth for each column name. Numbers count from 1 and the array from 0, so index 7
  // goes to indexes[6]. Use a number once per Dictionary, because a definition already there is
  // not freed.
  void index(int number, char kind, std::vector<const char*> columns) {
    auto* def = static_cast<uint8_t*>(heap_alloc(kDictIndexDefSize));
    std::memset(def, ' ', kDictIndexDefSize);
    def[kDictIndexKind] = static_cast<uint8_t>(kind);
    for (size_t i = 0; i < columns.size(); ++i)
      std::memcpy(def + kDictIndexColumns + i * kDictNameWidth, columns[i], std::strlen(columns[i]));
    context.indexes[number - 1] = def;
  }
  // The whole text for path, or "<failed r>".
  std::string write(const char* path = "C:\\data\\orders.vdb", size_t limit = 0) {
    SchemaText text;
    text.limit = limit;
    int r = schema_write_create_table(SchemaWriteRequest{path, list, &context, &text});
    // The text is copied before schema_text_free releases its buffer. After a failure the part
    // written so far is dropped and the result number takes its place, so one string comparison
    // covers both outcomes.
    std::string out = r == 1 ? std::string(text.data, text.length) : "<failed " + std::to_string(r) + ">";
    schema_text_free(&text);
    return out;
  }
};

// The switches are globals that the writer reads. The destructor sets them to 0 and not to their
// former values, so two Settings must not be nested.
struct Settings {
  Settings(int offsets, int lengths, int full) {
    schema_show_offsets = offsets;
    schema_show_lengths = lengths;
    schema_full = full;
  }
  ~Settings() { schema_show_offsets = schema_show_lengths = schema_full = 0; }
};

struct WriterCase {
  const char* what;
  std::function<void(Dictionary&)> build;
  std::string expected_columns;  // the column lines between "(\n" and "\n)\n"
};

TEST(SchemaTextColumns, ColumnLinesFollowTheDictionary) {
  vdb_errors_register();
  const std::vector<WriterCase> cases = {
      {"keyword quoted, plain name after a blank, both padded to 22",
       [](Dictionary& d) {
         // The opening quote takes the place of the blank before a plain name, so the types of
         // both lines begin in the same column.
         d.add(column("ORDER", 'C', 1, 4));
         d.add(column("CUSTNO", 'C', 5, 8));
       },
       "\"ORDER\"                CHAR(4) STARTBYTE 1,\n CUSTNO                CHAR(8)"},
      {"integer RANGE limits beyond every integer type are written whole",
       [](Dictionary& d) {
         DictRecord* r = d.add(column("LIMITED", 'B', 1, 4));
         // -5.5 loses its fraction and is written as -5. 1e20 lies above the largest unsigned
         // 64-bit value, about 1.8e19, so its 21 digits cannot come from a conversion to an
         // integer type.
         const double limits[] = {-5.5, 1e20};
         for (int i = 0; i < 2; ++i) {
           // The double is first placed in the record and then packed where it stands: real_to_bcd
           // replaces the same 8 bytes. The low limit goes to offset 0, the high one to offset 8.
           std::memcpy(r->dr_extra16 + 8 * i, &limits[i], 8);
           real_to_bcd(r->dr_extra16 + 8 * i);
         }
       },
       " LIMITED               INTEGER(4) RANGE(-5,100000000000000000000) STARTBYTE 1"},
      {"a damaged length and count whose span passes 32 bits are written as stored",
       [](Dictionary& d) {
         // Close to the largest three-byte length, 16777215. Repeated 615 times it spans
         // 10317985995 bytes, more than the 4294967295 that 32 bits hold.
         DictRecord* r = d.add(column("HUGE", 'C', 1, 16777213));
         std::memcpy(r->dr_occurs, "615", 3);
       },
 " HUGE                  CHAR(16777213) STARTBYTE 1 OCCURS 615"},
      {"a gap gives STARTBYTE, a direct follower none",
       [](Dictionary& d) {
         // A covers bytes 1 to 4 and B starts at 5, so B needs no position. B ends at 6 and C
         // starts at 10 instead of 7, so C must state it.
         d.add(column("A", 'C', 1, 4));
         d.add(column("B", 'C', 5, 2));
         d.add(column("C", 'C', 10, 2));
       },
       " A                     CHAR(4) STARTBYTE 1,\n B                     CHAR(2),\n"
       " C                     CHAR(2) STARTBYTE 10"},
      {"a column inside a longer one overlaps it, offset from 1",
       [](Dictionary& d) {
         // WHOLE covers bytes 1 to 10. PART starts on its fourth byte, so the offset is 4 - 1 + 1
         // = 4; a column starting together with WHOLE would have offset 1.
         d.add(column("WHOLE", 'C', 1, 10));
         d.add(column("PART", 'C', 4, 3));
       },
       " WHOLE                 CHAR(10) STARTBYTE 1,\n PART                  CHAR(3) OVERLAPS WHOLE OFFSET 4"},
      {"NUMERIC(6,2)B UNSIGNED from the picture",
       [](Dictionary& d) {
         DictRecord* r = d.add(column("AMT", 'P', 2, 4));
         // Six digits, two of them after the point, give (6,2), and the lack of a minus sign gives
         // UNSIGNED. The stored length of 4 does not appear in the line.
         set_picture(r, "####.##");
         // With the display text equal to the picture, the line carries no DISPLAY clause.
         std::memcpy(r->dr_display, r->dr_picture, kDictPictureWidth);
         r->dr_numeric_form = 'B';
       },
       " AMT                   NUMERIC(6,2)B UNSIGNED STARTBYTE 2"},
      {"BIT always validates C 'YN'",
       [](Dictionary& d) {
         DictRecord* r = d.add(column("FLAG", 'F', 2, 1));
         // The record's own check, kind R with "0-9", must not reach the text: for type F the
         // writer puts the fixed YN list in its place.
         r->dr_validate_kind = 'R';
         std::memcpy(r->dr_validate_list, "0-9", 3);
       },
       " FLAG                  BIT STARTBYTE 2 VALIDATE C 'YN'"},
      {"apostrophe in a description becomes a blank",
       [](Dictionary& d) {
         DictRecord* r = d.add(column("CUST", 'C', 2, 4));
         // Double quotes turn into blanks too, so the result has two blanks before "no" and one
         // after it.
         std::snprintf(r->dr_title, sizeof r->dr_title, "%s", "Cust's \"no\"");
       },
       " CUST                  CHAR(4) STARTBYTE 2 NAME 'Cust s  no '"},
      {"empty name is a quote, a blank and a quote", [](Dictionary& d) { d.add(column("", 'C', 2, 1)); },
       "\" \"                     CHAR(1) STARTBYTE 2"},
      {"default kinds",
       [](Dictionary& d) {
         DictRecord* a = d.add(column("A", 'C', 2, 1));
         a->dr_default_kind = kDictDefaultNull;
         DictRecord* b = d.add(column("B", 'C', 3, 3));
         b->dr_default_kind = kDictDefaultText;
         // On the heap because the text then belongs to the record, which is freed with the list.
         b->dr_default_text = static_cast<char*>(heap_alloc(8));
         std::strcpy(b->dr_default_text, "a b");
       },
       " A                     CHAR(1) DEFAULT NULL STARTBYTE 2,\n B                     CHAR(3) DEFAULT 'a b'"},
      {"a display text is always a string, also one that needs no quotes as a name",
       [](Dictionary& d) {
         DictRecord* r = d.add(column("DISC", 'S', 2, 2));
         std::memcpy(r->dr_display, "ZZ9", 3);
       },
       " DISC                  INTEGER(2) SIGNED STARTBYTE 2 DISPLAY 'ZZ9'"},
      {"INTERNAL_NUMBER with an unsigned picture says UNSIGNED; without digits nothing",
       [](Dictionary& d) {
         // The DISPLAY text comes from the picture here, as dr_display is left unset. A signed
         // picture adds no word to the type, and a record without a picture gives a precision of
         // 0.
         set_picture(d.add(column("U", 'N', 2, 8)), "###.###");
         set_picture(d.add(column("S", 'N', 10, 8)), "-###.###");
         d.add(column("N", 'N', 18, 8));
       },
       " U                     INTERNAL_NUMBER(6,3) UNSIGNED STARTBYTE 2 DISPLAY '###.###',\n"
       " S                     INTERNAL_NUMBER(6,3) DISPLAY '-###.###',\n"
       " N                     INTERNAL_NUMBER(0)"},
      {"three priority characters",
       [](Dictionary& d) { std::memcpy(d.add(column("P", 'C', 2, 1))->dr_priority, " 2 ", 3); },
       " P                     CHAR(1) STARTBYTE 2 PRIORITY ( ,2, )"},
  };
  for (const WriterCase& c : cases) {
    SCOPED_TRACE(c.what);
    Dictionary d;
    c.build(d);
    // The table name is the path without its directory and .vdb. The blank lines at the end are
    // there even though these tables have no options or indexes.
    EXPECT_EQ(d.write(), "CREATE TABLE orders\n(\n" + c.expected_columns + "\n)\n\n\n");
  }
}

// Columns that cannot be written end the text with their error: a bad type
// letter, a bad numeric kind, a default kind above 5, an overlap that names
// no column or has no offset.
TEST(SchemaTextColumns, InvalidColumnsStopTheTextWithTheirError) {
  vdb_errors_register();
  // Each change spoils one thing in a column that could otherwise be written, so the number
  // belongs to that fault. The bad numeric kind has its own number, 655; the others give 2.
  const std::vector<std::pair<std::function<void(DictRecord*)>, std::string>> cases = {
      {[](DictRecord* r) { r->dr_type = 'X'; }, "<failed 2>"},
      {[](DictRecord* r) {
         r->dr_type = 'P';
         r->dr_numeric_form = 'Q';
       },
       "<failed 655>"},
      {[](DictRecord* r) { r->dr_default_kind = 6; }, "<failed 2>"},
      {[](DictRecord* r) {
         // dr_extra22 holds the name of the overlapped column, kDictNameWidth wide, and then a
         // two-byte offset. The offset of 1 is valid, which leaves the unknown name as the error.
         std::memcpy(r->dr_extra22, "NOSUCH", 6);
         put_be(r->dr_extra22 + kDictNameWidth, 1, 2);
       },
       "<failed 2>"},
      {[](DictRecord* r) {
         // The name exists this time, and the offset of 0 is the error, because offsets count from
         // 1.
         std::memcpy(r->dr_extra22, "A", 1);
         put_be(r->dr_extra22 + kDictNameWidth, 0, 2);
       },
       "<failed 2>"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    Dictionary d;
    cases[i].first(d.add(column("A", 'C', 1, 4)));
    EXPECT_EQ(d.write(), cases[i].second);
  }
}

TEST(SchemaTextTable, TableNameIndexesAndOptions) {
  Dictionary d;
  d.add(column("ID", 'C', 1, 4));
  d.add(column("NAM", 'C', 5, 4));
  // Index 7 is defined before index 2, yet the text lists 2 first: the writer goes by number, not
  // by the order of definition.
  d.index(7, 'U', {"ID", "NAM"});
  d.index(2, 'N', {"NAM"});
  d.context.name_text = static_cast<char*>(heap_alloc(16));
  // In the table's name the apostrophe is doubled and so survives, unlike in a column's
  // description, where it becomes a blank.
  std::strcpy(d.context.name_text, "Bob's");
  d.context.index_count = 3;
  // The directory is removed but the upper-case .VDB stays, and its dot is what makes the table
  // and index names need quotes.
  EXPECT_EQ(d.write("/x/ORDERS.VDB"),
            "CREATE TABLE \"ORDERS.VDB\"\n(\n ID                    CHAR(4) STARTBYTE 1,\n NAM                   CHAR(4)\n)\n"
            "NAME 'Bob''s'\n\nCREATE INDEX \"ORDERS.VDB_A02\" ON \"ORDERS.VDB\" (NAM)"
            "\n\nCREATE UNIQUE INDEX \"ORDERS.VDB_A07\" ON \"ORDERS.VDB\" (ID,NAM)\n\n");
  // NOEDIT and IPREFIX are texts, in apostrophes however plain; the stamp and
  // exclude columns are column names, quoted only when they must be.
  auto set = [](char*& field, const char* value) {
    // The copy is on the heap because the context is freed with its texts. The old pointer is
    // overwritten without being freed, so use it on a field that is still empty.
    field = static_cast<char*>(heap_alloc(std::strlen(value) + 1));
    std::strcpy(field, value);
  };
  set(d.context.noedit_text, "NE");
  set(d.context.iprefix_text, "OR_");
  set(d.context.datestamp_column, "ID");
  set(d.context.userstamp_column, "ORDER");
  set(d.context.exclude_column, "NAM");
  d.context.exclude_count = 2;
  // The bytes are written as two hex digits each, with a leading zero where needed: 0x0A and 0x1B
  // become '0A1B'.
  d.context.exclude_bytes[0] = 0x0A;
  d.context.exclude_bytes[1] = 0x1B;
  EXPECT_NE(d.write().find(")\nNAME 'Bob''s', NOEDIT 'NE', IPREFIX 'OR_', DATESTAMP ID, USERSTAMP \"ORDER\", "
                           "EXCLUDE COLUMN NAM '0A1B'\n\nCREATE INDEX"),
            std::string::npos)
      << d.write();
  // From here to the end of the test the full form is on. With index_count at 3, the numbers 1 and
  // 3 that have no definition get a DELETE line, while 4 to 6 lie above the count and get none.
  // Index 7 is written because it is defined.
  Settings full(0, 0, 1);
  const std::string text = d.write();
  EXPECT_NE(text.find("\n\nINDEX orders_A01 DELETE\n\nCREATE INDEX \"orders_A02\""), std::string::npos) << text;
  EXPECT_NE(text.find("\n\nINDEX orders_A03 DELETE\n\nCREATE UNIQUE INDEX \"orders_A07\""), std::string::npos)
      << text;
}

// The text grows as far as it needs; one that may not grow enough fails with
// 663 and never holds more than its limit.
TEST(SchemaTextGrowth, TextGrowsOrFailsAtItsLimit) {
  Dictionary d;
  for (int i = 0; i < 200; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "COL%03d", i);
    // The columns follow one another without a gap, 1, 11, 21 and so on, so STARTBYTE appears just
    // on the first. A line takes 33 bytes with its comma and newline, about 6600 for all 200.
    d.add(column(name, 'C', 1 + 10 * i, 10));
  }
  const std::string whole = d.write();
  ASSERT_GT(whole.size(), 4096u);
  EXPECT_TRUE(whole.ends_with(",\n COL199                CHAR(10)\n)\n\n\n")) << whole;
  // A limit equal to the length is enough, so a terminator does not count towards it. One byte
  // less must fail.
  EXPECT_EQ(d.write("C:\\data\\orders.vdb", whole.size()), whole);
  EXPECT_EQ(d.write("C:\\data\\orders.vdb", whole.size() - 1), "<failed 663>");

  SchemaText text;
  // Eight characters fit into 10. The next three would make 11 and are refused whole, not cut.
  // After that even "z" is not added, although 9 would fit: once failed is set the text stays as
  // it is, so a writer may check once at the end.
  text.limit = 10;
  schema_text_append(&text, "%s", "12345678");
  schema_text_append(&text, "%s", "abc");
  schema_text_append(&text, "%s", "z");
  EXPECT_TRUE(text.failed);
  EXPECT_EQ(std::string(text.data, text.length), "12345678");
  schema_text_free(&text);
}

TEST(SchemaTextQuoting, NamesAreQuotedWhenTheyMustBe) {
  // ORDER needs quotes because it is a keyword. A '$' may stand inside a name, as in A_B$, but not
  // begin one, as in $X.
  const std::vector<std::pair<const char*, int>> cases = {
      {"CUSTNO", 0}, {"ORDER", 1}, {"1ST", 1}, {"$X", 1}, {"A B", 1}, {"A.B", 1}, {"A/B", 1}, {"A\\B", 1},
      {"A_B$", 0},
      // A name the reader would not take as one word: it begins with no
      // letter, or holds anything but letters, digits, '_' and '$'.
      {"AB'C", 1}, {"_X", 1}, {"A-B", 1}, {"A%", 1}, {"\xC4RGER", 1}, {"CAF\xC9", 1},
  };
  for (const auto& [name, needed] : cases) EXPECT_EQ(dict_quote_needed(name), needed) << name;
  SchemaText text;
  // With 0 as the quote no quotes are put around the name, but its apostrophe is still doubled.
  // The three results are appended to one text without a separator, so the expected string is
  // their plain concatenation.
  schema_quote_name(&text, "O'NEIL", 0);
  schema_quote_name(&text, "A B'", '"');
  schema_quote_name(&text, "NE", '\'');  // a text: always a string
  // Inside double quotes a name is read as it stands: its apostrophe is not
  // doubled there.
  EXPECT_EQ(std::string(text.data, text.length), "O''NEIL\"A B'\"'NE'");
  schema_text_free(&text);
}

// What the writer writes reads back as the same table: names that need
// quoting for the reader (a byte above 127, an apostrophe, a hyphen, a
// leading '_'), and number defaults (a negative one, an exponent) come back
// with the same names, types, lengths and defaults; a number default stored
// as text no number could be read from comes back as that text.
TEST(SchemaTextRoundTrip, AWrittenTextParsesBackToTheSameTable) {
  Dictionary d;
  d.add(column("CUSTNO", 'C', 2, 6));
  d.add(column("\xC4RGER", 'C', 8, 4));
  d.add(column("O'NEIL", 'C', 12, 3));
  d.add(column("A-B", 'V', 15, 2));
  d.add(column("_X", 'C', 17, 1));
  struct Default {
    const char* name;
    const char* value;
    uint32_t kind_back;  // the kind it reads back with
  };
  // N5 and N6 are the texts that are not numbers. They are stored with the number kind like the
  // rest, so the writer has to look at the text itself and put quotes around what would not read
  // back as a number.
  const Default defaults[] = {
      {"N1", "12", kDictDefaultNumber},   {"N2", "-3.5", kDictDefaultNumber},
      {"N3", "1E5", kDictDefaultNumber},  {"N4", "-2.5E-3", kDictDefaultNumber},
      {"N5", "1 2", kDictDefaultText},    {"N6", "--1", kDictDefaultText},
  };
  // The five columns above fill bytes 2 to 17 without a gap: 2+6 = 8, then 12, 15, 17 and 18. The
  // default columns go on from there, 4 bytes each.
  uint32_t at = 18;
  for (const Default& def : defaults) {
    DictRecord* n = d.add(column(def.name, 'B', at, 4));
    n->dr_default_kind = kDictDefaultNumber;
    n->dr_default_text = static_cast<char*>(heap_alloc(std::strlen(def.value) + 1));
    std::strcpy(n->dr_default_text, def.value);
    at += 4;
  }
  const std::string statement = d.write();
  SqlCursor cursor{};
  char* message = nullptr;
  // sql_prepare returns 0 on success, unlike the dictionary calls, which return 1. Its message
  // explains a failure and is freed by the caller.
  ASSERT_EQ(sql_prepare(&cursor, statement.data(), statement.size(), nullptr, &message), 0u)
      << (message != nullptr ? message : "") << "\n" << statement;
  heap_free(message);
  // The parsed columns hang on the cursor's statement, so the comparison has to be finished before
  // sql_close_statement.
  const ParseNode* tree = cursor.statement->parse.root->left;
  ASSERT_NE(tree, nullptr);
  const auto* parsed = static_cast<const DefinitionContext*>(tree->work);
  const DictRecord* back = parsed->first_column;
  // Both lists are walked in step, so a lost or reordered column shows as a wrong name. The check
  // for null has to come before the first use of back.
  for (const DictRecord* was = d.list; was != nullptr; was = was->dr_next, back = back->dr_next) {
    ASSERT_NE(back, nullptr) << was->dr_name;
    EXPECT_STREQ(back->dr_name, was->dr_name);
    EXPECT_EQ(back->dr_type, was->dr_type) << was->dr_name;
    EXPECT_EQ(dict_length(back), dict_length(was)) << was->dr_name;
    EXPECT_EQ(dict_position(back), dict_position(was)) << was->dr_name;
    if (was->dr_default_text == nullptr) continue;
    // The expected kind is looked up by column name, because the list also holds the five columns
    // without a default.
    const Default* def = nullptr;
    for (const Default& x : defaults)
      if (std::strcmp(x.name, was->dr_name) == 0) def = &x;
    ASSERT_NE(def, nullptr);
    EXPECT_EQ(back->dr_default_kind, def->kind_back) << was->dr_name;
    ASSERT_NE(back->dr_default_text, nullptr) << was->dr_name;
    // The text must come back as it was written and not as a recomputed value: 1E5 stays 1E5 and
    // does not become 100000.
    EXPECT_STREQ(back->dr_default_text, was->dr_default_text);
  }
  sql_close_statement(&cursor, 1);
}

}  // namespace
}  // namespace vorn
