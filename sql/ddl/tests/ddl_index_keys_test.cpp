// Index key parts resolved against a table's columns: plain, subscripted and
// SUBSTRING parts, occurring columns expanded into their occurrences, and
// the errors of each rule with the failing column's name. The key lists come
// from the grammar (CREATE INDEX texts), the columns are given by hand.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "sql/ddl/ddl_index.h"
#include "sql/parse/definition.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/core/vdb_table.h"
#include "storage/schema/vdb_column.h"

namespace vorn {

// How a failing comparison shows a span.
void PrintTo(const KeySpan& s, std::ostream* os) { *os << "{" << s.start << ", " << s.length << "}"; }

namespace {

struct Column {
  const char* name;
  uint8_t type;
  uint16_t position;  // 0-based
  int16_t length;     // the whole column (all occurrences)
  int16_t occurs;
};

// A handle holding only columns.
class Columns {
 public:
  explicit Columns(const std::vector<Column>& columns) {
    EXPECT_EQ(colmeta_grow(&t, static_cast<int>(columns.size())), kStatusOk);
    column_hash_init(&t);
    for (const Column& c : columns) {
      ColumnDesc* d = &t.columns[t.column_count++];
      column_set_name(d, c.name);
      d->type = c.type;
      d->position = c.position;
      d->length = c.length;
      d->occurs = c.occurs;
      column_hash_add(&t, d, 0);
    }
  }
  ~Columns() { columns_free(&t); }
  VdbTable t{};
};

const std::vector<Column> kTable = {
    {"A", kColumnChar, 0, 20, 1},     {"B", kColumnChar, 10, 8, 1},   {"N", kColumnInteger, 30, 4, 1},
    {"TAGS", kColumnChar, 40, 10, 5}, {"NUMS", kColumnInteger, 50, 8, 2}, {"WIDE", kColumnChar, 60, 300, 1},
    {"H", kColumnHex, 400, 6, 1},     {"D", kColumnDate, 410, 4, 1},
};

struct Resolved {
  int error = 0;
  std::string failing;
  std::vector<KeySpan> spans;
  int32_t total = 0;
};

// Parses the CREATE INDEX text and resolves its keys against kTable.
Resolved resolve(const std::string& keys, int expand = 1) {
  Resolved out;
  Columns columns(kTable);
  SqlCursor cursor{};
  const std::string text = "CREATE UNIQUE INDEX t_a1 ON t (" + keys + ")";
  EXPECT_EQ(sql_prepare(&cursor, text.data(), text.size(), nullptr, nullptr), kStatusOk) << text;
  auto* c = static_cast<DefinitionContext*>(cursor.statement->parse.root->left->work);
  const char* failing = nullptr;
  const auto each = [](void* user, const KeyPart*, KeySpan span, int32_t) {
    static_cast<Resolved*>(user)->spans.push_back(span);
    return 0;
  };
  out.error = index_key_walk(&columns.t, &c->keys, each, &out, expand, &out.total, &failing);
  if (failing != nullptr) out.failing = failing;
  sql_close_statement(&cursor, 1);
  return out;
}

TEST(SqlDdlIndexKeys, EachPartCoversItsColumnElementOrSubstring) {
  struct Case {
    const char* keys;
    std::vector<KeySpan> spans;
  };
  const Case cases[] = {
      {"a, b DESC", {{1, 20}, {11, 8}}},
      {"tags(2)", {{43, 2}}},                   // the second 2-byte occurrence
      {"tags", {{41, 2}, {43, 2}, {45, 2}, {47, 2}, {49, 2}}},
      {"SUBSTR(b, -2)", {{16, 3}}},             // position 10 + (-2) + 8
      {"SUBSTR(b, 3, 4)", {{13, 4}}},
      {"SUBSTR(b, 3)", {{13, 6}}},              // to the column's end
      {"SUBSTRING(h, 0, 6)", {{401, 6}}},       // a start of 0 is 1; HEX takes SUBSTRING
      {"SUBSTR(tags(3), 2, 1)", {{46, 1}}},     // within the element
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    const Resolved r = resolve(c.keys);
    EXPECT_EQ(r.error, 0) << r.failing;
    EXPECT_EQ(r.spans, c.spans);
  }
}

TEST(SqlDdlIndexKeys, EachRuleRefusesWithItsErrorAndTheFailingColumn) {
  struct Case {
    const char* keys;
    int expand;
    int error;
    const char* failing;
  };
  const Case cases[] = {
      {"a, nothing", 1, 72, "nothing"},
      {"tags(6)", 1, 72, "tags"},                 // no sixth occurrence
      {"SUBSTR(n, 1, 2)", 1, 74, "n"},            // not character or HEX
      {"SUBSTR(d, 1, 2)", 1, 74, "d"},
      {"SUBSTR(b, 9)", 1, 73, "b"},               // a start beyond the column
      {"SUBSTR(b, -9)", 1, 73, "b"},
      {"SUBSTR(b, 3, 7)", 1, 73, "b"},            // 8 - 3 + 1 bytes remain
      {"SUBSTR(tags, 1, 1)", 1, 73, "tags"},      // an occurring column to be expanded
      {"nums", 1, 330, "nums"},                   // occurring, not character
      // 5 occurrences and 12 other parts make 17.
      {"tags, a, b, n, h, d, a, b, n, h, d, a, b", 1, 459, "b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    const Resolved r = resolve(c.keys, c.expand);
    EXPECT_EQ(r.error, c.error);
    EXPECT_STRCASEEQ(r.failing.c_str(), c.failing);
  }
  // Without expansion an occurring column is one part: the whole column.
  const Resolved whole = resolve("nums", 0);
  EXPECT_EQ(whole.error, 0);
  EXPECT_EQ(whole.spans, (std::vector<KeySpan>{{51, 8}}));
}

TEST(SqlDdlIndexKeys, TheKeyLengthLimitIs200AndTheResolverStatusesNameTheirRule) {
  EXPECT_EQ(resolve("wide").total, 300);
  EXPECT_EQ(key_length_check(resolve("a, a, a, a, a, a, a, a, a, a").total), 0);     // 200
  EXPECT_EQ(key_length_check(resolve("a, a, a, a, a, a, a, a, a, a, h").total), 192);  // 206
  struct Case {
    const char* keys;
    StatusCode status;
  };
  const Case cases[] = {{"a", 0},
                        {"nothing", 0x36003E},
                        {"SUBSTR(b, 9)", 0x36003F},
                        {"nums", 0x360041},
                        {"tags, a, b, n, h, d, a, b, n, h, d, a, b", 0x360040},
                        {"SUBSTR(n, 1, 1)", 0x36003D}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    Columns columns(kTable);
    SqlCursor cursor{};
    const std::string text = std::string("CREATE UNIQUE INDEX t_a1 ON t (") + c.keys + ")";
    ASSERT_EQ(sql_prepare(&cursor, text.data(), text.size(), nullptr, nullptr), kStatusOk);
    auto* d = static_cast<DefinitionContext*>(cursor.statement->parse.root->left->work);
    const char* failing = nullptr;
    EXPECT_EQ(index_key_status(&columns.t, &d->keys, 1, &failing), c.status);
    sql_close_statement(&cursor, 1);
  }
}

TEST(SqlDdlIndexKeys, WordColumnsAreOfTheCharacterAndNumberTypes) {
  for (uint8_t type = 0; type <= kColumnVarchar; ++type) {
    ColumnDesc c{};
    c.type = type;
    KeyPart k{};
    k.column = &c;
    const bool allowed = type == 0 || type == 1 || type == 2 || type == 6 || type == 8 || type == 20;
    EXPECT_EQ(word_column_type_check(&k), allowed ? 0 : 541) << int{type};
  }
}

TEST(SqlDdlIndexKeys, AnOccurrenceNameIsTheColumnNameAndThreeDigits) {
  char buffer[65];
  EXPECT_STREQ(occurrence_column_name(nullptr, buffer, sizeof buffer, "TAGS", 2), "TAGS002");
  EXPECT_STREQ(occurrence_column_name(nullptr, buffer, 5, "TAGS", 12), "TAGS");
}

}  // namespace
}  // namespace vorn
