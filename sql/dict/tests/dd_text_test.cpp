// Dictionary definition texts: the CREATE TABLE texts of ".sq" schema files
// and ".dd" dictionary texts read into definition contexts (the same column
// records the grammar's actions make), the errors of malformed texts with
// nothing left behind, and the storage engine's text route opening an
// old-format table's columns through the installed reader.
#include "sql/dict/dd_text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/base/heap.h"
#include "runtime/pstat/pstat.h"
#include "sql/parse/definition.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/catalog/vdb_database.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/schema/vdb_column.h"
#include "storage/schema/vdb_dict.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

// What the callback saw of each definition: the table name, the records
// handed to the storage engine, the size it reserves for the stored schema
// (the definition's running size and each column's name sub-record: 3 bytes
// and the name), the attribute members, and the definition context as the
// actions filled it.
struct Seen {
  std::vector<std::string> definitions;
  int refuse_first = 0;
};

StatusCode record_definition(void* user, TableDefinition* def, int32_t unused) {
  auto* seen = static_cast<Seen*>(user);
  std::string out = std::string(def->td_path != nullptr ? def->td_path : "?") + " [";
  for (const DictRecord* d = def->td_columns; d != nullptr; d = d->dr_next) {
    out += d->dr_name;
    if (d->dr_next != nullptr) out += ",";
  }
  out += "] " + std::to_string(def->td_schema_size) + " ";
  if (def->td_iprefix != nullptr) out += std::string("iprefix=") + def->td_iprefix + " ";
  if (def->td_edit != nullptr) out += std::string("edit=") + def->td_edit + " ";
  if (def->td_serial_mode != 0)
    out += std::string("serial=") + static_cast<char>(def->td_serial_mode) +
           (def->td_serial_text != nullptr ? def->td_serial_text : "") + " ";
  out += definition_dump(ddl_context_current());
  seen->definitions.push_back(out);
  if (unused != 0) return 1;
  return seen->refuse_first && seen->definitions.size() == 1 ? 1 : 0;
}

struct TextCase {
  const char* what;
  const char* text;
  std::vector<std::string> definitions;
};

const TextCase kTexts[] = {
    {"a text without CREATE TABLE", "SELECT a FROM b; CREATE INDEX t_a1 ON t (a)", {}},
    {"a .dd table name loses its ending; columns follow from position 2",
     "CREATE TABLE orders.dd (a CHAR(10), b INTEGER(2))",
     {"ORDERS [A,B] 58 {A C@2/10 /0; B B@12/2 pic'#####' p5,0 /0; size=50 count=2 name='ORDERS'}"}},
    {"an empty column list", "create table t ()", {"T [] 0 {size=0 name='T'}"}},
    {"numeric kinds by the close token",
     "CREATE TABLE n (f NUMERIC(7,2)F, p NUMERIC(7), b NUMERIC(5,1)B UNSIGNED)",
     {"N [F,P,B] 108 {F P@2/4 pic'-#####.##' p7,2 formF /0; P P@6/4 pic'-#######' p7,0 formN /0; "
      "B P@10/3 pic'####.#' p5,1 formB /0; size=96 count=3 name='N'}"}},
    {"every type of the table; another word leaves the type unset",
     "CREATE TABLE t (a BCDDATE, b BCDDATE3, c BIT, d BLOB, e BOOL, f CBLOB, g VARCHAR(3), h VARCHAR2(2), i CLOB, "
     "j DATE, k DECIMAL(5), l HEX(2), m IBMPACKED(4,1), n INTERNAL_NUMBER(9,2), o OLD_DATE, p TIME, q STRANGE)",
     {"T [A,B,C,D,E,F,G,H,I,J,K,L,M,N,O,P,Q] 466 {A L@2/4 /0; B L@6/3 /0; C F@9/1 /0; D Q@10/6 /0; "
      "E G@16/1 /0; F Z@17/6 /0; G V@23/3 /0; H V@26/2 /0; I O@28/6 /0; J J@34/3 /0; "
      "K K@37/3 pic'-#####' p5,0 /0; L H@40/2 /0; M K@42/3 pic'-####.#' p5,1 /0; N N@45/8 p9,2 /0; "
      "O D@53/4 /0; P T@57/3 pic'-#######' p9,0 /0; Q -@60/0 /0; size=398 count=17 name='T'}"}},
    {"column options",
     "CREATE TABLE t (a CHAR(4) ALIAS al DEFAULT 'xy' DISPLAY '###' NAME 'Alpha' PREVAL 2 POSTVAL 3 SEQUENCE 9 "
     "SPECIAL 'sp' VALIDATE r 'ab' TOTALLED, b INTEGER(4) SIGNED RANGE (-1.5, 2e3) TOTALLED DEFAULT 12 OCCURS 3, "
     "c INTEGER(1) UNSIGNED DEFAULT NULL PRIORITY (,2,), d CHAR(2) DEFAULT USER STARTBYTE 40)",
     {"T [A,B,C,D] 215 {A C@2/4 disp'###' default3'xy' alias'AL' validateR'ab' title'Alpha' special'sp' "
      "val2,3 seq9 /0; B S@6/4 pic'-##########' p11,0 occurs3 default4'12' range totalled /0; "
      "C B@18/1 pic'###' p3,0 default1 prio' 2 ' /0; D C@40/2 default2 /0; size=184 count=4 name='T'}"}},
    {"OVERLAPS with a later OFFSET, and alone",
     "CREATE TABLE t (a CHAR(10), b CHAR(4) OVERLAPS a DISPLAY '#' OFFSET 3, c CHAR(2) OVERLAPS a, d CHAR(1))",
     {"T [A,B,C,D] 154 {A C@2/10 /0; B C@4/4 disp'#' over'A'+3 /0; C C@2/2 over'A'+1 /0; D C@12/1 /0; "
      "size=138 count=4 name='T'}"}},
    {"NAME lists of a column; a text that reads as a date is a text",
     "CREATE TABLE t (a CHAR(1) NAME <<'one','2024-01-02'>>, b CHAR(1) NAME << >>)",
     {"T [A,B] 72 {A C@2/1 title'one','2024-01-02' /0; B C@3/1 /0; size=64 count=2 name='T'}"}},
    {"$ pseudo-columns give the table attributes",
     "CREATE TABLE t (a CHAR(2), $I CHAR(1) NAME 'OR_', $E CHAR(1) NAME 'ed', $S CHAR(1) NAME 'AA', "
     "$N CHAR(1) NAME 'Orders')",
     {"T [A,$I,$E,$S,$N] 26 iprefix=OR_ edit=ed serial=AA {A C@2/2 /0; $I/0 'OR_'; $E/0 'ed'; $S/0 'AA'; "
      "$N/0 'Orders'; size=22 count=5 name='T' names='Orders' noedit='ed' iprefix='OR_' serial=A A}"}},
    {"table options make their $ records; other tokens are skipped",
     "CREATE TABLE t (a INTEGER(4), b CHAR(2)) ROWS 10 IPREFIX 'T_' NAME 'Tee' NOEDIT 'no' SERIAL A a",
     {"T [A,B,$IPREFIX,$NAME,$EDIT,$SERIAL] 115 iprefix=T_ edit=no serial=AA "
      "{A B@2/4 pic'##########' p11,0 role16 /0; B C@6/2 /0; $IPREFIX/5; $NAME/7 'Tee'; $EDIT/5; $SERIAL/5; "
      "size=107 count=2 name='T' noedit='no' iprefix='T_' serial=A A}"}},
    {"a NAME list as a table option, and SERIAL N followed by another option",
     "CREATE TABLE t (a CHAR(1)) NAME <<'x','yz'>> SERIAL N NOEDIT 'e'",
     {"T [A,$NAME,$SERIAL,$EDIT] 59 edit=e serial=N {A C@2/1 /0; $NAME/10 'x','yz'; $SERIAL/4; $EDIT/4; "
      "size=55 name='T' noedit='e' serial=N}"}},
    {"SERIAL N directly before the next definition leaves it whole",
     "CREATE TABLE a (x CHAR(1)) SERIAL N CREATE TABLE b (y CHAR(1))",
     {"A [X,$SERIAL] 35 serial=N {X C@2/1 /0; $SERIAL/4; size=31 name='A' serial=N}",
      "B [Y] 26 {Y C@2/1 /0; size=22 name='B'}"}},
    {"text between definitions is skipped; IPREFIX there belongs to the one before",
     "-- two tables\nCREATE TABLE a (x CHAR(1)) ; GRANT ALL IPREFIX 'A_' ; CREATE CREATE TABLE b (y CHAR(2))",
     {"A [X,$IPREFIX] 61 iprefix=A_ {X C@2/1 /0; $IPREFIX/5; size=57 name='A' iprefix='A_'}",
      "B [Y] 26 {Y C@2/2 /0; size=22 name='B'}"}},
};

TEST(DdParseText, DefinitionsAreReadIntoTheirRecords) {
  for (const TextCase& c : kTexts) {
    SCOPED_TRACE(c.what);
    Seen seen;
    EXPECT_EQ(dd_parse_text(c.text, record_definition, &seen), 1);
    EXPECT_EQ(seen.definitions, c.definitions);
    EXPECT_EQ(ddl_context_current(), nullptr);
  }
}

// A column of a text gets the record (type, place, picture, clauses) that
// the same column of a CREATE TABLE statement gets from the grammar.
TEST(DdParseText, ColumnsMatchThoseOfTheSameCreateTableStatement) {
  const char* const texts[] = {
      "CREATE TABLE t (a CHAR(10), b INTEGER(3) SIGNED, c NUMERIC(7,2)F, d DECIMAL(6,2), e IBMPACKED(6))",
      "CREATE TABLE t (a CHAR(3) OCCURS 4, b CHAR(1), c HEX(4) STARTBYTE 30, d VARCHAR(5) ALIAS x DISPLAY '##')",
      "CREATE TABLE t (a INTEGER(2) RANGE (-1, 9) TOTALLED PRIORITY (1, N, 3) NAME 'Amount' SPECIAL 'sp')",
  };
  // Per-column sizes differ on purpose: a text's column gives its size to
  // the definition and keeps none. A text's context also names its table.
  const std::regex column_size(" ?/[0-9]+(;|\\})");
  const std::regex table_name(" name='T'");
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    SqlCursor cursor{};
    char* message = nullptr;
    ASSERT_EQ(sql_prepare(&cursor, text, std::strlen(text), nullptr, &message), 0u);
    heap_free(message);
    const auto* grammar = static_cast<const DefinitionContext*>(cursor.statement->parse.root->left->work);
    const std::string expected = std::regex_replace(definition_dump(grammar), column_size, "$1");
    sql_close_statement(&cursor, 1);
    Seen seen;
    ASSERT_EQ(dd_parse_text(text, record_definition, &seen), 1);
    ASSERT_EQ(seen.definitions.size(), 1u);
    const std::string& got = seen.definitions[0];
    EXPECT_EQ(std::regex_replace(std::regex_replace(got.substr(got.find('{')), column_size, "$1"), table_name, ""),
              expected);
  }
}

struct ErrorCase {
  const char* what;
  const char* text;
  int error;
  size_t accepted;  // definitions the callback saw before the error
};

const ErrorCase kErrors[] = {
    {"DEFAULT followed by another keyword", "CREATE TABLE t (a CHAR(2) DEFAULT SELECT)", 446, 0},
    {"DEFAULT at the end of the text", "CREATE TABLE t (a CHAR(2) DEFAULT", 446, 0},
    {"an unknown column option", "CREATE TABLE t (a CHAR(2) WIDTH 3)", 445, 0},
    {"a column list cut short", "CREATE TABLE t (a CHAR(2) NAME <<'x',", 445, 0},
    {"a list item that is no string", "CREATE TABLE t (a CHAR(2) NAME <<'x', y>>)", 445, 0},
    {"thirteen NAME texts",
     "CREATE TABLE t (a CHAR(2) NAME <<'1','2','3','4','5','6','7','8','9','10','11','12','13'>>)", 445, 0},
    {"a ',' without a column after it", "CREATE TABLE t (a CHAR(2),)", 445, 0},
    {"no column list", "CREATE TABLE t a CHAR(2)", 445, 0},
    {"a CHAR without its length", "CREATE TABLE t (a CHAR)", 445, 0},
    {"a NUMERIC with another close", "CREATE TABLE t (a NUMERIC(5,2]", 445, 0},
    {"PRIORITY of two items", "CREATE TABLE t (a CHAR(1) PRIORITY (1,2))", 445, 0},
    {"OFFSET without OVERLAPS", "CREATE TABLE t (a CHAR(1) OFFSET 2)", 445, 0},
    {"a table NAME that is no text", "CREATE TABLE t (a CHAR(1)) NAME 5", 445, 0},
    {"IPREFIX at the end of the text", "CREATE TABLE t (a CHAR(1)) IPREFIX", 445, 0},
    {"a refused length, from the grammar's action", "CREATE TABLE t (a CHAR(0))", 441, 0},
    {"a column name too long", "CREATE TABLE t (abcdefghijklmnopqrstu CHAR(1))", 535, 0},
    {"a SERIAL column that does not exist", "CREATE TABLE t (a INTEGER(4)) SERIAL A b", 420, 0},
    {"an error in the second definition", "CREATE TABLE t (a CHAR(1)) CREATE TABLE u (b CHAR(1) BAD)", 445, 1},
};

// A malformed text gives its error number and leaves nothing behind: no
// definition context, and the caller's statement, root and scope nodes are
// current again (the sanitizers find no leak).
TEST(DdParseText, MalformedTextsGiveTheirErrorAndLeaveNothingBehind) {
  SqlStatement outer{};
  ParseNode sentinel{};
  for (const ErrorCase& c : kErrors) {
    SCOPED_TRACE(c.what);
    Seen seen;
    int result = 0;
    sql_current_root = &sentinel;
    sql_current_scope = &sentinel;
    const int raised = sql_protected(&outer, [&] {
      result = dd_parse_text(c.text, record_definition, &seen);
      EXPECT_EQ(sql_current_statement(), &outer);
    });
    EXPECT_EQ(raised, 0);
    EXPECT_EQ(result, c.error);
    EXPECT_EQ(seen.definitions.size(), c.accepted);
    EXPECT_EQ(ddl_context_current(), nullptr);
    EXPECT_EQ(sql_current_root, &sentinel);
    EXPECT_EQ(sql_current_scope, &sentinel);
  }
  sql_current_root = nullptr;
  sql_current_scope = nullptr;
  EXPECT_EQ(sql_current_statement(), nullptr);
}

// Texts made by cutting, dropping, repeating, swapping and inserting tokens
// of the texts above: each either gives its definitions or an engine error
// number, never a crash or a leak, and leaves nothing current.
// VORN_TEST_SEED sets the seed (printed either way).
TEST(DdParseText, MutatedTextsGiveDefinitionsOrAnErrorAndLeaveNothingBehind) {
  uint64_t seed = std::random_device{}();
  if (const char* env = std::getenv("VORN_TEST_SEED")) seed = std::strtoull(env, nullptr, 0);
  std::printf("DdParseText seed %llu (VORN_TEST_SEED)\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 rng(seed);
  std::vector<std::vector<std::string>> bases;
  std::vector<std::string> vocabulary;
  auto split = [](const std::string& text) {
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;) words.push_back(w);
    return words;
  };
  for (const TextCase& c : kTexts) bases.push_back(split(c.text));
  for (const ErrorCase& c : kErrors) bases.push_back(split(c.text));
  for (const auto& b : bases) vocabulary.insert(vocabulary.end(), b.begin(), b.end());
  for (const char* extra : {"(", ")", ",", "<<", ">>", "$", "-", "'", ")F", "CREATE", "TABLE", "''"})
    vocabulary.push_back(extra);
  for (int run = 0; run < 2000; ++run) {
    std::vector<std::string> words = bases[rng() % bases.size()];
    for (int m = static_cast<int>(rng() % 4); m >= 0 && !words.empty(); --m) {
      const size_t at = rng() % words.size();
      switch (rng() % 5) {
        case 0:
          words.erase(words.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        case 1:
          words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), words[at]);
          break;
        case 2:
          std::swap(words[at], words[rng() % words.size()]);
          break;
        case 3:
          words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), vocabulary[rng() % vocabulary.size()]);
          break;
        default:
          words.resize(at);
          break;
      }
    }
    std::string text;
    for (const std::string& w : words) text += w + " ";
    Seen seen;
    const int result = dd_parse_text(text.c_str(), record_definition, &seen);
    EXPECT_TRUE(result == 1 || (result >= 53 && result <= kDdErrRefused)) << result << ": " << text;
    ASSERT_EQ(ddl_context_current(), nullptr) << text;
    ASSERT_EQ(sql_current_statement(), nullptr) << text;
  }
}

// A refused definition makes the result 665, and the reading goes on.
TEST(DdParseText, RefusedDefinitionGives665AndTheNextIsStillRead) {
  Seen seen;
  seen.refuse_first = 1;
  EXPECT_EQ(dd_parse_text("CREATE TABLE a (x CHAR(1)) CREATE TABLE b (y CHAR(1))", record_definition, &seen),
            kDdErrRefused);
  ASSERT_EQ(seen.definitions.size(), 2u);
  EXPECT_EQ(seen.definitions[1].substr(0, 5), "B [Y]");
}

// Without a user argument the reader reports its progress.
TEST(DdParseText, WithoutUserTheProgressIsPrinted) {
  static int calls = 0;
  calls = 0;
  auto count = [](void* user, TableDefinition*, int32_t) -> StatusCode {
    if (user == nullptr) ++calls;
    return 0;
  };
  testing::internal::CaptureStdout();
  EXPECT_EQ(dd_parse_text("CREATE TABLE cust.dd (a CHAR(1))", count, nullptr), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Processing columns\nFor table CUST\n");
  EXPECT_EQ(calls, 1);
}

// ---- the storage engine's text route ----------------------------------------------------------

// The database of the route: a catalogue and a permissions table made by the
// independent generator (storage/tests/fixtures/gen/catalogue.py), reached
// from each table through its environment.
struct RouteEnvironment {
  VdbDatabase* current = nullptr;
};
void* env_of(void* database) { return static_cast<VdbDatabase*>(database)->environment; }
const void* no_alt(const void*) { return nullptr; }
const char* data_dir(const void*) { return "/"; }
const VdbDatabaseLinks kLinks = {env_of, no_alt, data_dir};
VdbDatabase* current_of(void* env) { return static_cast<RouteEnvironment*>(env)->current; }
void set_current(void* env, VdbDatabase* db) { static_cast<RouteEnvironment*>(env)->current = db; }
const VdbEnvironmentLinks kEnvLinks = {current_of, set_current};

class DdTextRoute : public ::testing::Test {
 protected:
  void SetUp() override {
    vdb_set_database_links(&kLinks);
    vdb_set_environment_links(&kEnvLinks);
    const std::string cmd =
        "python3 -B '" VORN_SQL_STORAGE_FIXTURES "/gen/catalogue.py' '" + root.path() + "' > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    db.environment = reinterpret_cast<DbEnvironment*>(&env);  // opaque to the engine
    env.current = &db;
    db.old_rowid_width = 4;
    db.user_name = "alice";
    std::memset(db.permission_key, ' ', sizeof db.permission_key);
    db.permission_key[0] = 0;
    std::memcpy(db.permission_key + 1, "alice", 5);
    ASSERT_EQ(vdb_table_new(&db, &db.catalogue), kStatusOk);
    ASSERT_EQ(vdb_table_open(db.catalogue, 'R', "/vorn/catalog.vdb", kDictionaryPartition, 0, 0), kStatusOk);
    ASSERT_EQ(vdb_table_new(&db, &db.permissions), kStatusOk);
    ASSERT_EQ(vdb_table_open(db.permissions, 'R', "/vorn/perms.vdb", 1, 0, 0), kStatusOk);
  }
  void TearDown() override {
    for (VdbTable* t : {table, db.catalogue, db.permissions}) {
      if (t == nullptr) continue;
      if (t->state == kVdbStateOpen) t->ops->vdb_op_close(t);
      vdb_table_free(t);
    }
    vdb_set_dd_parse_text(nullptr);
    vdb_set_environment_links(nullptr);
    vdb_set_database_links(nullptr);
    pstat_release_partition();
    pstat_detach();
    pstat_close_objects();
    pstat_forget_cached_counts();
  }
  // CUST_V2: an old-format table that stores no schema; its catalogue entry
  // names the dictionary "C:\VORN\DICT\CUST.dd", which does not exist.
  VdbTable* open_customers() {
    EXPECT_EQ(vdb_table_new(&db, &table), kStatusOk);
    EXPECT_EQ(vdb_table_open(table, 'R', R"(C:\VORN\DATA\CUST2.VDB)", 1, 0, 0), kStatusOk);
    table->table_name = heap_strdup("cust_v2");
    return table;
  }

  test::TempDir root{true};
  test::EnvVar drive_d{"VORN_DRIVE_D", "vorn"};
  RouteEnvironment env;
  VdbDatabase db{};
  VdbTable* table = nullptr;
};

std::vector<std::string> column_names(const VdbTable* t) {
  std::vector<std::string> out;
  for (uint16_t i = 0; i < t->column_count; ++i) out.push_back(column_name(&t->columns[i]));
  return out;
}

// The ".sq" text beside the missing dictionary is read by the installed
// reader: the table's columns are the text's, placed as the text says and
// named with the text's IPREFIX, less the column above alice's level (7) for
// the entry's company and module; the
// header's first index key (6 bytes from byte 2) covers KEYA and KEYB, the
// second starts where no column does and gets a placeholder.
TEST_F(DdTextRoute, OldTableColumnsComeFromItsSchemaText) {
  std::filesystem::create_directories(root.file("vorn/dict"));
  ASSERT_TRUE(
      test::write_file(root.file("vorn/dict/cust.sq"),
                       "# customers\nCREATE TABLE cust.dd (keya CHAR(4) NAME 'Key', keyb CHAR(2),\n"
                       "  secret CHAR(4) STARTBYTE 12 PRIORITY (,,8), note VARCHAR(9) NAME <<'Note','Notiz'>>)\n"
                       "  IPREFIX 'CU_' NAME 'Customers'\n"));
  VdbTable* t = open_customers();
  // Without the reader the route cannot read the text.
  EXPECT_EQ(t->ops->vdb_op_load_schema(t, 0), kOldLoadStatusNoReader);
  dd_text_install();
  ASSERT_EQ(t->ops->vdb_op_load_schema(t, 1), kStatusOk);
  EXPECT_EQ(t->permission, '7');
  const std::vector<std::string> names = column_names(t);
  ASSERT_EQ(names.size(), 5u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "CU_KEYA");
  EXPECT_EQ(names[1], "CU_KEYB");
  EXPECT_EQ(names[2], "CU_NOTE");
  EXPECT_EQ(names[3].rfind("_UNKNOWN", 0), 0u);
  EXPECT_EQ(names[4], "ROWID");
  const int positions[] = {1, 5, 15};  // 0-based
  const int lengths[] = {4, 2, 9};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(t->columns[i].position, positions[i]) << names[i];
    EXPECT_EQ(t->columns[i].length, lengths[i]) << names[i];
  }
  ASSERT_EQ(t->index_key_count, 2);
  ASSERT_EQ(t->index_keys[0].part_count, 2);
  EXPECT_EQ(t->index_keys[0].parts[0].column, 1);
  EXPECT_EQ(t->index_keys[0].parts[1].column, 2);
}

// A text that does not parse leaves the table without the text's columns
// (the route does not look at the reader's result).
TEST_F(DdTextRoute, MalformedTextGivesNoColumns) {
  std::filesystem::create_directories(root.file("vorn/dict"));
  ASSERT_TRUE(test::write_file(root.file("vorn/dict/cust.sq"), "CREATE TABLE cust (keya CHAR(4) WIDTH 3)\n"));
  dd_text_install();
  VdbTable* t = open_customers();
  ASSERT_EQ(t->ops->vdb_op_load_schema(t, 0), kStatusOk);
  for (const std::string& name : column_names(t)) EXPECT_EQ(name.rfind("_UNKNOWN", 0), 0u) << name;
}

}  // namespace
}  // namespace vorn
