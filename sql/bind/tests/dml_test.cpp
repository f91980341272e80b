// Data-manipulation statements through the statement interface on both table
// formats: a write failing part-way is reported with the rows changed so far,
// and leaves the table verifying with every index consistent with its rows,
// with the gathered rows in memory or in the work file; a change waits for
// another process's statement on the same table rather than fail.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <limits>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/plat_calls.h"
#include "sql/bind/tests/query_fixture.h"
#include "sql/exec/dml.h"
#include "storage/core/vdb_table.h"
#include "testsupport/fault.h"

namespace vorn::test {
namespace {

struct Service {
  const char* name;
  const char* table;
};

void PrintTo(const Service& s, std::ostream* os) { *os << s.name; }

class DmlWriteFailures : public QueryTest, public testing::WithParamInterface<Service> {
 protected:
  void SetUp() override {
    QueryTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(reopen());
  }
  // The generated tables as they were, and the database opened again.
  void reopen() {
    close_statement();
    db_close(db);
    db = nullptr;
    const std::string copy = "cp -a '" + generated->path() + "/.' '" + root.path() + "'";
    ASSERT_EQ(std::system(copy.c_str()), 0) << copy;
    ASSERT_NO_FATAL_FAILURE(open(GetParam().name));
    db->partition = 1;  // a table opened for changing takes a partition
  }
  // The statement text with '@' standing for the service's parts table.
  std::string sql(const std::string& text) const {
    std::string out;
    for (char ch : text) {
      if (ch == '@') {
        out += GetParam().table;
      } else {
        out += ch;
      }
    }
    return out;
  }
  // Prepares and executes text: 0 or the engine error number raised.
  int change(const std::string& text) {
    const int error = prepare(text);
    if (error != 0) return error;
    const StatusCode s = sql_execute(&cursor);
    return s == kSqlExecuteRaised ? cursor.statement->error_number : static_cast<int>(s);
  }
  // The table the prepared change works on verifies in full.
  void expect_target_verifies() {
    const auto* target = static_cast<const DmlTarget*>(tree()->binding);
    ASSERT_NE(target, nullptr);
    VdbTable* t = target->table->table;
    EXPECT_EQ(t->ops->vdb_op_verify(t, 6), kStatusOk) << "the table does not verify";
  }
  // The table a query reads verifies in full.
  void expect_read_table_verifies(const std::string& text) {
    ASSERT_EQ(prepare(text), 0) << error_text();
    ParseNode* table = table_node();
    ASSERT_TRUE(table != nullptr && table->table != nullptr);
    EXPECT_EQ(table->table->ops->vdb_op_verify(table->table, 6), kStatusOk) << "the table does not verify";
  }
  // The rows of a query, through the statement interface.
  std::vector<std::string> select(const std::string& text) {
    EXPECT_EQ(prepare(text), 0) << error_text();
    return output_rows();
  }
};

struct FailingCase {
  const char* setup;      // run first without a failure (null: none)
  const char* statement;  // '@' stands for the table
  const char* changed;    // a query whose rows are the rows the statement changed
  int64_t rows;           // rows the statement changes when nothing fails
};

const FailingCase kFailingCases[] = {
    {nullptr, "DELETE FROM @ WHERE QTY > 4", "SELECT PNO FROM @ WHERE QTY > 4", 3},
    {nullptr, "UPDATE @ SET PDESC = 'x', QTY = QTY + 100 WHERE QTY > 4", "SELECT PNO FROM @ WHERE PDESC = 'x'", 3},
    {nullptr, "UPDATE @ SET PDESC = 'y'", "SELECT PNO FROM @ WHERE PDESC = 'y'", 4},
    {"DELETE FROM @ WHERE QTY = 9", "INSERT INTO @ (PNO, QTY) VALUES ('P00077', 77)",
     "SELECT PNO FROM @ WHERE QTY = 77", 1},
};

// The gathered rows a statement keeps in memory: as the engine sets it
// (0), and so few that every statement's rows go through the work file,
// a chunk of one or two rows at a time.
constexpr int64_t kGatherMemories[] = {0, 40};

// The gathering memory set for a scope, and put back after it.
struct GatherMemory {
  int64_t before;
  explicit GatherMemory(int64_t bytes) : before(dml_set_gather_memory(bytes)) {}
  ~GatherMemory() { dml_set_gather_memory(before); }
  GatherMemory(const GatherMemory&) = delete;
  GatherMemory& operator=(const GatherMemory&) = delete;
};

TEST_P(DmlWriteFailures, AWriteFailingPartWayReportsTheRowsChangedAndLeavesTheTableConsistent) {
  for (const auto& [gather_memory, c] : [] {
         std::vector<std::pair<int64_t, FailingCase>> all;
         for (const int64_t memory : kGatherMemories)
           for (const FailingCase& c : kFailingCases) all.emplace_back(memory, c);
         return all;
       }()) {
    const GatherMemory memory(gather_memory);
    bool finished = false;
    for (int n = 1; n < 400 && !finished; ++n) {
      SCOPED_TRACE(std::string(c.statement) + ", gathered in memory " + std::to_string(gather_memory) +
                   ", failing change " + std::to_string(n));
      ASSERT_NO_FATAL_FAILURE(reopen());
      if (c.setup != nullptr) {
        ASSERT_EQ(change(sql(c.setup)), 0) << error_text();
      }
      ASSERT_EQ(prepare(sql(c.statement)), 0) << error_text();
      StatusCode s = 0;
      int failed = 0;
      {
        FaultInjection fault(FaultCall::kChange, n, EIO);
        s = sql_execute(&cursor);
        failed = fault.failed();
      }
      const int64_t changed = cursor.statement->rows_changed;
      ASSERT_NO_FATAL_FAILURE(expect_target_verifies());
      if (s == 0) {
        EXPECT_EQ(failed, 0) << "a failed write went unreported";
        EXPECT_EQ(changed, c.rows);
        finished = true;
      } else {
        ASSERT_EQ(s, kSqlExecuteRaised);
        // The last row's change may have been made before a write after it
        // failed: it is counted.
        EXPECT_GE(changed, 0);
        EXPECT_LE(changed, c.rows);
        EXPECT_NE(error_text().find(std::to_string(changed) + " rows changed"), std::string::npos) << error_text();
      }
      EXPECT_EQ(static_cast<int64_t>(select(sql(c.changed)).size()),
                std::string(c.statement).rfind("DELETE", 0) == 0 ? c.rows - changed : changed);
    }
    EXPECT_TRUE(finished) << c.statement << " never finished";
  }
}

INSTANTIATE_TEST_SUITE_P(LongBothFormats, DmlWriteFailures,
                         testing::Values(Service{"q7", "PARTS"}, Service{"qold", "PARTS_OLD"}),
                         [](const testing::TestParamInfo<Service>& param) { return std::string(param.param.name); });

// ---- Many rows at once ------------------------------------------------------------------------

class DmlManyRows : public DmlWriteFailures {
 protected:
  void every_row_changed_once();
};

// An UPDATE and a DELETE with a WHERE gather every row before changing any:
// three hundred rows' images take a gathering buffer several times the size
// it starts at, and each row is changed once. (The old-format table here is
// made full.)
TEST_P(DmlManyRows, EveryRowGatheredIsChangedOnce) {
  for (const int64_t gather_memory : kGatherMemories) {
    SCOPED_TRACE("gathered in memory " + std::to_string(gather_memory));
    const GatherMemory memory(gather_memory);
    ASSERT_NO_FATAL_FAILURE(reopen());
    ASSERT_NO_FATAL_FAILURE(every_row_changed_once());
  }
}

void DmlManyRows::every_row_changed_once() {
  const std::vector<std::string> first = select(sql("SELECT QTY FROM @ ORDER BY QTY"));
  const auto before = static_cast<int64_t>(first.size());
  ASSERT_GT(before, 0);
  // Rows of odd QTY above every QTY the table holds (the originals' are below 1000).
  constexpr int kAdded = 300;
  for (int i = 0; i < kAdded; ++i) {
    char text[120];
    std::snprintf(text, sizeof text, "INSERT INTO @ (PNO, QTY, PDESC) VALUES ('Q%05d', %d, 'one')", i, 1001 + 2 * i);
    ASSERT_EQ(change(sql(text)), 0) << i << ": " << error_text();
  }
  const int64_t rows = before + kAdded;
  ASSERT_EQ(change(sql("UPDATE @ SET PDESC = 'many', QTY = QTY + 1 WHERE QTY >= 0")), 0) << error_text();
  EXPECT_EQ(cursor.statement->rows_changed, rows);
  ASSERT_NO_FATAL_FAILURE(expect_target_verifies());
  EXPECT_EQ(select(sql("SELECT COUNT(*) FROM @ WHERE PDESC = 'many'")), std::vector<std::string>{std::to_string(rows)});
  // Each row once: every QTY went up by one, not more.
  std::vector<std::string> raised;
  for (const std::string& qty : first) raised.push_back(std::to_string(std::stoi(qty) + 1));
  EXPECT_EQ(select(sql("SELECT QTY FROM @ WHERE QTY < 1000 ORDER BY QTY")), raised);
  EXPECT_EQ(select(sql("SELECT PNO FROM @ WHERE QTY = 1002 OR QTY = 1599")), std::vector<std::string>{"Q00000"});
  // Every row again, without a WHERE: each QTY up by one more.
  ASSERT_EQ(change(sql("UPDATE @ SET QTY = QTY + 1")), 0) << error_text();
  EXPECT_EQ(cursor.statement->rows_changed, rows);
  EXPECT_EQ(select(sql("SELECT PNO FROM @ WHERE QTY = 1003 OR QTY = 1600")), std::vector<std::string>{"Q00000"});
  ASSERT_EQ(change(sql("DELETE FROM @ WHERE QTY > 1000")), 0) << error_text();
  EXPECT_EQ(cursor.statement->rows_changed, kAdded);
  ASSERT_NO_FATAL_FAILURE(expect_target_verifies());
  EXPECT_EQ(select(sql("SELECT COUNT(*) FROM @")), std::vector<std::string>{std::to_string(before)});
}

INSTANTIATE_TEST_SUITE_P(Type7, DmlManyRows, testing::Values(Service{"q7", "PARTS"}),
                         [](const testing::TestParamInfo<Service>& param) { return std::string(param.param.name); });

// ---- Two writers -----------------------------------------------------------------------------

// The files through which the paused DELETE and the test meet.
std::string g_paused_file;
std::string g_go_file;
bool g_paused = false;

// The process's first lock for writing of a region that runs to the largest
// offset (a whole-table lock) makes the paused file and waits for the go file
// before it is taken.
int lock_pausing_at_table_lock(int fd, int cmd, struct flock* lock) {
  const bool to_the_end = lock->l_len == 0 || lock->l_start + lock->l_len == std::numeric_limits<off_t>::max();
  if (!g_paused && cmd == F_OFD_SETLK && lock->l_type == F_WRLCK && to_the_end) {
    g_paused = true;
    write_file(g_paused_file, "paused");
    wait_until([] { return !read_file(g_go_file).empty(); }, std::chrono::seconds(60));
  }
  return plat::plat_calls_real().fcntl_lock(fd, cmd, lock);
}

// A DELETE that pauses where it takes its table lock. Arguments: the
// service, the statement, the file it makes when it pauses, the file it
// waits for. Exits with the rows it deleted, or 100 + 1 when the database
// does not open, 100 + 2 when the statement does not prepare, 100 + 3 when
// it raised.
VORN_TEST_CHILD(sql_delete_pausing_at_its_lock) {
  vconf_forget_location();
  vdb_errors_register();
  sql_bind_install();
  g_paused_file = args.at(2);
  g_go_file = args.at(3);
  VdbDatabase* db = nullptr;
  const int32_t write[2] = {1, 0};
  if (db_open(nullptr, &db, args.at(0).c_str(), "vcc", nullptr, write) != kStatusOk) return 101;
  db->partition = 2;  // a table opened for changing takes a partition: the test's is 1
  SqlConnection connection{db};
  SqlCursor cursor{nullptr, &connection};
  char* message = nullptr;
  const std::string& text = args.at(1);
  if (sql_prepare(&cursor, text.c_str(), text.size(), sql_prepare_dispatch, &message) != 0) return 102;
  heap_free(message);
  plat::PlatCalls calls = plat::plat_calls_real();
  calls.fcntl_lock = lock_pausing_at_table_lock;
  const plat::PlatCalls* before = plat::plat_calls_replace(&calls);
  const StatusCode s = sql_execute(&cursor);
  plat::plat_calls_replace(before);
  const int64_t deleted = cursor.statement->rows_changed;
  sql_close_statement(&cursor, 1);
  db_close(db);
  return s == 0 ? static_cast<int>(deleted) : 103;
}

class DmlTwoWriters : public DmlWriteFailures {
 protected:
  std::string orders() const { return GetParam().name == std::string("q7") ? "ORDERS" : "ORDERS_OLD"; }
};

// While a DELETE finds its rows, another writer deletes one of them and adds
// a row, which may take the freed row's place: the DELETE holds the table
// from before it finds its rows, so the other writer's changes come either
// wholly before it (here: the DELETE pauses before it takes its lock) and
// the new row, which the DELETE's condition does not take, stays.
TEST_P(DmlTwoWriters, ADeleteHoldsTheTableBeforeItFindsItsRowsSoAnotherWritersNewRowStays) {
  const std::string paused = root.file("paused");
  const std::string go = root.file("go");
  Child other = spawn_child("sql_delete_pausing_at_its_lock",
                            {GetParam().name, "DELETE FROM " + orders() + " WHERE AMT = 10", paused, go});
  ASSERT_TRUE(wait_until([&] { return !read_file(paused).empty(); }, std::chrono::seconds(60)))
      << "the DELETE never took its lock";
  // Row 7 is one of the DELETE's two rows (AMT 10); row 20 is not.
  EXPECT_EQ(change("DELETE FROM " + orders() + " WHERE ONO = 7"), 0) << error_text();
  EXPECT_EQ(change("INSERT INTO " + orders() + " (ONO, PNO, AMT) VALUES (20, 'P00020', 55)"), 0) << error_text();
  ASSERT_TRUE(write_file(go, "go"));
  EXPECT_EQ(other.wait(), 1) << "the rows the DELETE deleted (100 + n: it failed)";
  EXPECT_EQ(select("SELECT ONO, AMT FROM " + orders() + " WHERE AMT = 10 OR ONO = 20"),
            std::vector<std::string>{"20|55"});
  expect_read_table_verifies("SELECT ONO FROM " + orders());
}

INSTANTIATE_TEST_SUITE_P(BothFormats, DmlTwoWriters,
                         testing::Values(Service{"q7", "PARTS"}, Service{"qold", "PARTS_OLD"}),
                         [](const testing::TestParamInfo<Service>& param) { return std::string(param.param.name); });

// ---- A bulk statement beside single-row changes ----------------------------------------------

// Runs a statement again and again until the stop file appears (at most
// 400 times). Arguments: the service, the statement, the stop file, the
// file it makes once the first run ended. Exits with 0, or 100 + 1 when the
// database does not open, 100 + 2 when the statement does not prepare,
// 100 + 3 when a run raised.
VORN_TEST_CHILD(sql_bulk_until_stopped) {
  vconf_forget_location();
  vdb_errors_register();
  sql_bind_install();
  VdbDatabase* db = nullptr;
  const int32_t write[2] = {1, 0};
  if (db_open(nullptr, &db, args.at(0).c_str(), "vcc", nullptr, write) != kStatusOk) return 101;
  db->partition = 2;  // the test's is 1
  SqlConnection connection{db};
  SqlCursor cursor{nullptr, &connection};
  char* message = nullptr;
  const std::string& text = args.at(1);
  if (sql_prepare(&cursor, text.c_str(), text.size(), sql_prepare_dispatch, &message) != 0) return 102;
  heap_free(message);
  int result = 0;
  for (int run = 0; run < 400 && result == 0 && read_file(args.at(2)).empty(); ++run) {
    if (sql_execute(&cursor) != 0) result = 103;
    if (run == 0) write_file(args.at(3), "ran");
  }
  sql_close_statement(&cursor, 1);
  db_close(db);
  return result;
}

class DmlBesideBulk : public DmlWriteFailures {};

// While another process updates every row of a table again and again, each
// of this process's single-row changes of the same table waits for the
// other's statement to end and then succeeds: none fails for want of a lock
// the other was letting go.
TEST_P(DmlBesideBulk, ASingleRowChangeWaitsForAnotherProcesssBulkStatementAndSucceeds) {
  if (GetParam().name == std::string("q7")) {
    // Some 300 rows: every run of the bulk statement takes a while. (The
    // old-format table is made full: its few rows are changed as often.)
    for (int i = 0; i < 300; ++i) {
      char text[120];
      std::snprintf(text, sizeof text, "INSERT INTO @ (PNO, QTY, PDESC) VALUES ('B%05d', %d, 'more')", i, 5000 + i);
      ASSERT_EQ(change(sql(text)), 0) << i << ": " << error_text();
    }
  }
  const std::vector<std::string> rows = select(sql("SELECT PNO, QTY FROM @ WHERE QTY < 1000 ORDER BY QTY"));
  ASSERT_GE(rows.size(), 2u);
  // The first row is changed in place; the last is deleted and added again.
  const std::string first_qty = rows.front().substr(rows.front().find('|') + 1);
  const std::string last_pno = rows.back().substr(0, rows.back().find('|'));
  const std::string last_qty = rows.back().substr(rows.back().find('|') + 1);
  const std::string stop = root.file("stop");
  const std::string ran = root.file("ran");
  Child bulk = spawn_child("sql_bulk_until_stopped", {GetParam().name, sql("UPDATE @ SET PDESC = 'bulk'"), stop, ran});
  ASSERT_TRUE(wait_until([&] { return !read_file(ran).empty(); }, std::chrono::seconds(120)))
      << "the bulk statement never ran";
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(change(sql("UPDATE @ SET PDESC = 'one' WHERE QTY = " + first_qty)), 0) << error_text();
    EXPECT_EQ(cursor.statement->rows_changed, 1);
    EXPECT_EQ(change(sql("DELETE FROM @ WHERE QTY = " + last_qty)), 0) << error_text();
    EXPECT_EQ(cursor.statement->rows_changed, 1);
    EXPECT_EQ(change(sql("INSERT INTO @ (PNO, QTY, PDESC) VALUES ('" + last_pno + "', " + last_qty + ", 'back')")), 0)
        << error_text();
  }
  ASSERT_TRUE(write_file(stop, "stop"));
  EXPECT_EQ(bulk.wait(), 0) << "100 + n: the bulk statement failed";
  expect_read_table_verifies(sql("SELECT PNO FROM @"));
}

INSTANTIATE_TEST_SUITE_P(LongBothFormats, DmlBesideBulk,
                         testing::Values(Service{"q7", "PARTS"}, Service{"qold", "PARTS_OLD"}),
                         [](const testing::TestParamInfo<Service>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vorn::test
