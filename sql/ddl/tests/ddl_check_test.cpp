// CREATE TABLE preparation (defaults, limits, column order, table names) and
// the prepare dispatch: each kind's branch, the seams' refusal while no
// database layer is registered, and execution refused without an executor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/base/heap.h"
#include "sql/ddl/ddl_check.h"
#include "sql/ddl/prepare.h"
#include "sql/parse/definition.h"
#include "sql/stmt/statement.h"
#include "sql/tree/dump.h"
#include "sql/tree/node.h"

namespace vorn {
namespace {

// Seams standing in for the database layer: they accept, and record what
// they were asked.
struct SeamLog {
  int catalogue = 0;
  int tablespace = 0;
  std::vector<int32_t> steps;
};
SeamLog g_log;

StatusCode accept_catalogue(SqlCursor*, ParseNode*) {
  ++g_log.catalogue;
  return 0;
}
StatusCode accept_tablespace(SqlCursor*, ParseNode*, DefinitionContext*) {
  ++g_log.tablespace;
  return 0;
}
StatusCode accept_step(SqlCursor*, int32_t kind, ParseNode*) {
  g_log.steps.push_back(kind);
  return 0;
}

class SqlDdlPrepare : public testing::Test {
 protected:
  void SetUp() override {
    g_log = SeamLog{};
    const PrepareSeams seams{accept_catalogue, accept_tablespace, accept_step, accept_step};
    sql_set_prepare_seams(&seams);
  }
  void TearDown() override {
    sql_set_prepare_seams(nullptr);
    sql_set_ddl_executor(nullptr);
    ddl_upgrade_switch = 0;
  }
};

struct Prepared {
  StatusCode status = 0;
  int kind = 0;
  int error = 0;
  std::string definition;
};

Prepared prepare(const std::string& text) {
  Prepared out;
  SqlCursor cursor{};
  char* message = nullptr;
  out.status = sql_prepare(&cursor, text.data(), text.size(), sql_prepare_dispatch, &message);
  if (message != nullptr) {
    const std::string m = message;
    const size_t at = m.find("error ");
    if (at != std::string::npos) out.error = std::atoi(m.c_str() + at + 6);
  }
  heap_free(message);
  if (cursor.statement != nullptr) {
    out.kind = cursor.statement->parse.kind;
    const ParseNode* root = cursor.statement->parse.root;
    if (out.status == 0 && root != nullptr && root->left != nullptr && root->left->work != nullptr &&
        root->left->kind == NODE_DDL_TABLE)
      out.definition = definition_dump(static_cast<const DefinitionContext*>(root->left->work));
  }
  sql_close_statement(&cursor, 1);
  return out;
}

struct DefaultsCase {
  const char* text;
  const char* definition;
};

const DefaultsCase kDefaults[] = {
    // No options: type 7 with its page size and packing; RECLEN is the end
    // of the last column.
    {"CREATE TABLE t (a CHAR(10), b INTEGER(2))",
     "{A C@2/10 /17; B B@12/2 pic'#####' p5,0 /23; size=50 count=2 rows=100 reclen=13 type=7 packing=75 blocklen=8}"},
    {"CREATE TABLE t (a CHAR(10)) TYPE 6", "{A C@2/10 /17; size=22 rows=100 reclen=11 type=6 packing=50 blocklen=4}"},
    // The last column's occurrences count.
    {"CREATE TABLE t (a CHAR(3) OCCURS 5) RECLEN 40, ROWS 7, PACKING 100, PCTFREE 100",
     "{A C@2/3 occurs5 /21; size=26 rows=7 reclen=40 type=7 packing=100 blocklen=8 pctfree=100}"},
    // 1024 - 22 bytes fit a one-kilobyte type-7 page.
    {"CREATE TABLE t (a CHAR(1001)) BLOCKLEN 1", "{A C@2/1001 /17; size=22 rows=100 reclen=1002 type=7 packing=75 blocklen=1}"},
    // Columns out of order are sorted by position, ties by length; the "$"
    // records stay last.
    {"CREATE TABLE t (a CHAR(4) STARTBYTE 10, b CHAR(2) STARTBYTE 2, c CHAR(1) STARTBYTE 2) NAME 'x'",
     "{C C@2/1 /17; B C@2/2 /17; A C@10/4 /17; $NAME/5 'x'; size=76 count=3 rows=100 reclen=13 type=7 packing=75 "
     "blocklen=8 name='x'}"},
};

TEST_F(SqlDdlPrepare, CreateTableGetsItsDefaultsAndColumnOrder) {
  for (const DefaultsCase& c : kDefaults) {
    const Prepared out = prepare(c.text);
    EXPECT_EQ(out.status, 0u) << c.text << " error " << out.error;
    EXPECT_EQ(out.kind, 22) << c.text;
    EXPECT_EQ(out.definition, c.definition) << c.text;
  }
  EXPECT_EQ(g_log.catalogue, 5);
  EXPECT_EQ(g_log.tablespace, 5);
}

struct RefusedCase {
  const char* text;
  int error;
};

const RefusedCase kRefused[] = {
    {"CREATE TABLE t (a CHAR(10)) RECLEN 10", 456},
    {"CREATE TABLE t (a CHAR(1002)) BLOCKLEN 1", 458},
    {"CREATE TABLE t (a CHAR(1)) PACKING 101", 449},
    {"CREATE TABLE t (a CHAR(1)) PCTFREE 101", 450},
    {"CREATE TABLE t (d INTEGER(4)) TYPE 6, DATESTAMP d", 424},
    {"CREATE TABLE t (u CHAR(4)) TYPE 6, USERSTAMP u", 425},
    {"CREATE TABLE t (u CHAR(4)) TYPE 3, IPREFIX 'p'", 425},
    // Table names become file names: no folder separators and no dots.
    {"CREATE TABLE \"a.b\" (a CHAR(1))", 529},
    {"CREATE TABLE \"..\" (a CHAR(1))", 529},
    {"CREATE TABLE \"a/b\" (a CHAR(1))", 529},
    {"CREATE TABLE \"a\\b\" (a CHAR(1))", 529},
    // Nor an empty or blank name, which would name a file by its extension.
    {"CREATE TABLE \"\" (a CHAR(1))", 529},
    {"CREATE TABLE \"  \" (a CHAR(1))", 529},
};

TEST_F(SqlDdlPrepare, CreateTableLimitsAndNamesAreRefused) {
  for (const RefusedCase& c : kRefused) {
    const Prepared out = prepare(c.text);
    EXPECT_EQ(out.status, kSqlPrepareRaised) << c.text;
    EXPECT_EQ(out.error, c.error) << c.text;
  }
}

TEST_F(SqlDdlPrepare, TheUpgradeSwitchSkipsTheCatalogueStep) {
  ddl_upgrade_switch = 1;
  EXPECT_EQ(prepare("CREATE TABLE t (a CHAR(1))").status, 0u);
  EXPECT_EQ(g_log.catalogue, 0);
  EXPECT_EQ(g_log.tablespace, 1);
  // CREATE TABLE ... AS SELECT still binds its source there.
  EXPECT_EQ(prepare("CREATE TABLE n AS SELECT * FROM src").status, 0u);
  EXPECT_EQ(g_log.catalogue, 1);
}

struct DispatchCase {
  const char* text;
  int kind;
  StatusCode status;
  int32_t step;  // the kind handed to the database or query seam, 0 for none
};

const DispatchCase kDispatch[] = {
    {"# nothing", 3, 0, 0},
    {"SELECT a FROM t", 5, 0, 5},
    {"DELETE FROM t", 6, 0, 6},
    {"CREATE DATABASE d TYPE VDB", 21, 0, 21},
    {"CREATE UNIQUE INDEX t_a1 ON t (a)", 23, 0, 23},
    {"CREATE WORD INDEX t_w1 ON t (a)", 24, 0, 24},
    {"DROP TABLE t", 25, 0, 25},
    {"DROP INDEX T_A1", 26, 0, 26},
    {"DROP WORD INDEX T_W1", 27, 0, 27},
    {"ALTER WORD INDEX t_w1 UPDATE INDEX", 28, kSqlFunctionNotSupported, 0},
    {"ALTER TABLE t NOLOGGING", 29, 0, 29},
    {"CREATE TABLESPACE s 'p'", 34, 0, 34},
    {"DROP TABLESPACE s", 35, kSqlFunctionNotSupported, 0},
    {"DROP DATABASE d", 36, 0, 36},
    {"RENAME t TO u", 37, 0, 37},
    {"ALTER TABLESPACE s LOGGING", 38, 0, 0},
    {"ALTER TABLE t MODIFY a CHAR(2)", 39, 0, 0},
    {"ALTER CATALOG ADD TABLE 't'", 40, kSqlCatalogueNotSupported, 0},
    {"ALTER SESSION SET EVENTS 'e'", 42, 0, 0},
};

TEST_F(SqlDdlPrepare, EachKindTakesItsBranch) {
  for (const DispatchCase& c : kDispatch) {
    g_log.steps.clear();
    const Prepared out = prepare(c.text);
    EXPECT_EQ(out.status, c.status) << c.text << " error " << out.error;
    EXPECT_EQ(out.kind, c.kind) << c.text;
    if (c.step != 0) {
      EXPECT_EQ(g_log.steps, std::vector<int32_t>{c.step}) << c.text;
    } else {
      EXPECT_TRUE(g_log.steps.empty()) << c.text;
    }
  }
}

// Without a database layer every step that needs one refuses the statement
// with a clear status, and the local checks that came before still ran.
TEST(SqlDdlPrepareWithoutDatabase, StepsNeedingADatabaseAreRefused) {
  sql_set_prepare_seams(nullptr);
  for (const char* text : {"CREATE TABLE t (a CHAR(1))", "CREATE INDEX t_a1 ON t (a)", "DROP TABLE t", "SELECT a FROM t",
                           "CREATE DATABASE d TYPE SQL"})
    EXPECT_EQ(prepare(text).status, kSqlFunctionNotSupported) << text;
  const Prepared refused = prepare("CREATE TABLE \"x/y\" (a CHAR(1))");
  EXPECT_EQ(refused.error, 529);
}

// The data-definition and the query preparations register their seams one
// after the other: the second registration keeps the first one's members.
TEST(SqlDdlPrepareSeams, ARegistrationKeepsTheMembersItLeavesNull) {
  g_log = SeamLog{};
  const PrepareSeams definitions{accept_catalogue, accept_tablespace, nullptr, nullptr};
  const PrepareSeams queries{nullptr, nullptr, accept_step, accept_step};
  sql_set_prepare_seams(&definitions);
  sql_set_prepare_seams(&queries);
  EXPECT_EQ(prepare("SELECT a FROM t").status, 0);
  EXPECT_EQ(prepare("CREATE TABLE t (a CHAR(1))").status, 0);
  EXPECT_EQ(g_log.catalogue, 1);
  EXPECT_EQ(g_log.steps, std::vector<int32_t>{5});
  sql_set_prepare_seams(nullptr);
  EXPECT_EQ(prepare("SELECT a FROM t").status, kSqlFunctionNotSupported);
}

StatusCode g_executed_kind = 0;
std::string g_executed_tree;
StatusCode record_execution(SqlCursor*, int32_t kind, ParseNode* tree) {
  g_executed_kind = static_cast<StatusCode>(kind);
  g_executed_tree = node_dump(tree);
  return 0;
}

// A prepared data-definition statement runs only through a registered
// executor; without one it is refused and nothing is done.
TEST_F(SqlDdlPrepare, ExecutionGoesThroughTheExecutorOnly) {
  SqlCursor cursor{};
  char* message = nullptr;
  const std::string text = "DROP TABLE t";
  ASSERT_EQ(sql_prepare(&cursor, text.data(), text.size(), sql_prepare_dispatch, &message), 0u);
  heap_free(message);
  EXPECT_EQ(sql_execute_ddl(&cursor), kSqlFunctionNotSupported);
  sql_set_ddl_executor(record_execution);
  EXPECT_EQ(sql_execute_ddl(&cursor), 0u);
  EXPECT_EQ(g_executed_kind, 25u);
  EXPECT_EQ(g_executed_tree, "DROP_TABLE:1'T'");
  sql_close_statement(&cursor, 1);
  // A query is not data definition.
  const std::string query = "SELECT a FROM t";
  ASSERT_EQ(sql_prepare(&cursor, query.data(), query.size(), sql_prepare_dispatch, &message), 0u);
  heap_free(message);
  EXPECT_EQ(sql_execute_ddl(&cursor), kSqlFunctionNotSupported);
  sql_close_statement(&cursor, 1);
}

}  // namespace
}  // namespace vorn
