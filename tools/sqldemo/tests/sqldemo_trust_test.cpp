// vorn_sql_demo run by root over the query databases (as sqldemo_test) in a
// folder another account may write (a session's account: "nobody" in the
// object group), with what that account puts there: a link or a FIFO at a
// table file's name, a file at a new table's name, a folder link in a tree
// tablespace, a lock held on a table it may read, a FIFO at a lock file's
// name. Each run has a time limit; the statements after a refused one run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/logon/tests/other_account.h"
#include "runtime/chan/channel.h"
#include "runtime/chan/filelock.h"
#include "sql/bind/tests/query_fixture.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

constexpr uint32_t kRunLimitMs = 60000;
const plat::TestOtherAccount& kSession = plat::kTestOtherAccounts[0];

// As the session's account: opens the table at the library path args[0]
// for reading and holds its header lock (the region a writer takes first)
// until it is killed; args[0] + ".ready" (native args[1]) once it holds.
VORN_TEST_CHILD(trust_hold_header) {
  if (!plat::test_become_other_account(kSession.groups)) return 3;
  VdbTable* t = nullptr;
  if (vdb_table_new(nullptr, &t) != kStatusOk || vdb_table_open(t, 'R', args.at(0).c_str(), 7, 0, 0) != kStatusOk)
    return 4;
  if (file_lock64(t->channel, kFileLockOnce, 0, 512, nullptr) != 0) return 5;
  if (!test::write_file(args.at(1), "")) return 6;
  for (;;) ::pause();
}

class SqlDemoTrust : public test::QueryTest {
 protected:
  void SetUp() override {
    test::QueryTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
    // The database's folders are the sessions' to add to, as a shared
    // database folder is; the session's account reaches them.
    ASSERT_TRUE(plat::test_open_to_others(root.path()));
    ASSERT_TRUE(plat::test_open_to_others(root.file("db7q")));
    for (const char* folder : {"db7q/flat", "db7q/tree"}) {
      ASSERT_EQ(::chown(root.file(folder).c_str(), static_cast<uid_t>(-1), 4243), 0);
      ASSERT_EQ(::chmod(root.file(folder).c_str(), 02775), 0);
    }
  }
  test::ProgramRun run_demo(const std::vector<std::string>& statements, const std::vector<std::string>& env = {}) {
    std::vector<std::string> args{"-u", "dba", "q7"};
    args.insert(args.end(), statements.begin(), statements.end());
    std::vector<std::string> all{"VORN_PLATFORM_ROOT=" + root.path(), "VORN_SOURCES=/vconf.xml"};
    all.insert(all.end(), env.begin(), env.end());
    return test::run_program(VORN_SQL_DEMO_EXE, args, all, outputs.path(), kRunLimitMs);
  }
  // Puts plant at the native path at as the session's account (replacing
  // what bears the name); victim is what a link leads to.
  void plant(const plat::TestPlant& what, const std::string& at, const std::string& victim) {
    bool planted = false;
    test::Child child = plat::test_plant_as(kSession, what, at, victim, true, &planted);
    ASSERT_TRUE(planted) << what.label << " at " << at;
  }
  test::TempDir outputs;
};

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

constexpr const char* kCountOrders = "SELECT COUNT(*) FROM ORDERS";

// A link or a FIFO at a table file's name: root's DELETE through it is
// refused at once (the link is not followed: the table it leads to keeps
// every row), and the next statement runs.
TEST_F(SqlDemoTrust, ALinkOrFifoAtATableFilesNameIsRefused) {
  const test::ProgramRun before = run_demo({kCountOrders});
  ASSERT_EQ(before.exit_code, 0) << before.err;
  for (const plat::TestPlant& what : {plat::kTestPlantLink, plat::kTestPlantFifo}) {
    SCOPED_TRACE(what.label);
    plant(what, root.file("db7q/flat/EMPTY7.vdb"), root.file("db7q/flat/ORDERS.vdb"));
    const test::ProgramRun run = run_demo({"DELETE FROM EMPTY7", kCountOrders});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_TRUE(has(run.err, "error 85: open failed, bad permissions")) << run.err;
    EXPECT_TRUE(has(run.out, before.out.substr(before.out.find('\n') + 1))) << run.out;
  }
}

// A statement refused at execution (a file the session put at a new table's
// name) ends as that statement's error; the driver goes on.
TEST_F(SqlDemoTrust, AStatementRefusedAtExecutionEndsAsItsOwnError) {
  const plat::TestPlant file{"a file of its own", [](const std::string& at, const std::string&) {
                               return test::write_file(at, "the session's") ? 0 : 1;
                             }};
  plant(file, root.file("db7q/flat/NEWT.vdb"), "");
  plant(file, root.file("db7q/flat/NEWR.vdb"), "");
  const test::ProgramRun run = run_demo(
      {"CREATE TABLE NEWT (X CHAR(2) STARTBYTE 2)", "RENAME EMPTY7 TO NEWR", "SELECT COUNT(*) FROM EMPTY7"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_TRUE(has(run.err, "error 471")) << run.err;
  EXPECT_TRUE(has(run.err, "error 487")) << run.err;
  EXPECT_FALSE(has(run.err, "FATAL")) << run.err;
  EXPECT_TRUE(has(run.out, "SQL> SELECT COUNT(*) FROM EMPTY7\nEXPR_1\n------\n     0\n(1 row)")) << run.out;
  EXPECT_EQ(test::read_file(root.file("db7q/flat/NEWT.vdb")), "the session's");
}

// A table made in a tree tablespace, named in lower case, is found again by
// the statements that follow.
TEST_F(SqlDemoTrust, ATableMadeInATreeTablespaceIsUsedAfterwards) {
  const test::ProgramRun run = run_demo({"CREATE TABLE ab_cd_cust (X CHAR(2) STARTBYTE 2) TABLESPACE branches",
                                         "INSERT INTO ab_cd_cust VALUES ('xy')", "SELECT COUNT(*) FROM ab_cd_cust"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(has(run.out, "     1\n(1 row)")) << run.out;
}

// A folder link the session put in a tree tablespace (for the company's
// folder, or for the module's inside it): CREATE TABLE fails with a clear
// error and writes nothing where the link leads; the next statement runs.
TEST_F(SqlDemoTrust, AFolderLinkInATreeTablespaceFailsCreateTable) {
  const std::string outside = root.file("outside");
  ASSERT_TRUE(std::filesystem::create_directory(outside));
  ASSERT_EQ(::chmod(outside.c_str(), 0700), 0);
  const plat::TestPlant folder{"a folder of its own", [](const std::string& at, const std::string&) {
                                 return ::mkdir(at.c_str(), 0775) == 0 ? 0 : 1;
                               }};
  struct Case {
    const char* table;
    const char* link;  // where the link stands in the tablespace
  } cases[] = {{"xy_zz_one", "XY"}, {"qq_zz_two", "QQ/ZZ"}};
  plant(folder, root.file("db7q/tree/QQ"), "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    plant(plat::kTestPlantLink, root.file(std::string("db7q/tree/") + c.link), outside);
    const test::ProgramRun run = run_demo(
        {std::string("CREATE TABLE ") + c.table + " (X CHAR(2) STARTBYTE 2) TABLESPACE branches", kCountOrders});
    EXPECT_EQ(run.exit_code, 1) << run.err;
    EXPECT_TRUE(has(run.err, "a folder is a symbolic link")) << run.err;
    EXPECT_TRUE(has(run.out, "(1 row)")) << run.out;
    EXPECT_TRUE(std::filesystem::is_empty(outside)) << "written through the link";
  }
}

// The session's account may read ORDERS and holds its header lock: root's
// UPDATE waits up to the lock-wait limit (VORN_LOCK_WAIT, 1 second here),
// then fails with the header lock's status and the table's name.
TEST_F(SqlDemoTrust, AHeldHeaderLockEndsAWriterAtTheLimitNamingTheTable) {
  const std::string table = root.file("db7q/flat/ORDERS.vdb");
  ASSERT_EQ(run_demo({kCountOrders}).exit_code, 0);  // makes the lock folder
  ASSERT_EQ(::chown(table.c_str(), static_cast<uid_t>(-1), 4243), 0);
  ASSERT_EQ(::chmod(table.c_str(), 0640), 0);
  const std::string ready = root.file("db7q/flat/held");
  test::Child holder = test::spawn_child("trust_hold_header", {"/db7q/flat/ORDERS.vdb", ready});
  if (!test::wait_until([&] { return ::access(ready.c_str(), F_OK) == 0; }, std::chrono::seconds(20))) {
    holder.kill();
    FAIL() << "the holder did not take the lock: " << holder.wait();
  }
  const test::ProgramRun run =
      run_demo({"UPDATE ORDERS SET AMT = 1 WHERE ONO = 2", "SELECT COUNT(*) FROM EMPTY7"}, {"VORN_LOCK_WAIT=1"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_TRUE(has(run.err, "VDB controls lock failed (26.3): ORDERS")) << run.err;
  EXPECT_TRUE(has(run.out, "(1 row)")) << run.out;
  holder.kill();
  (void)holder.wait();
  EXPECT_EQ(run_demo({"UPDATE ORDERS SET AMT = 1 WHERE ONO = 2"}).exit_code, 0);
}

// A FIFO the session put at the name of a table's lock file (the folder is
// everyone's) is refused, not waited on: root's statement on the table fails
// at once saying the file cannot be locked, naming the table.
TEST_F(SqlDemoTrust, AFifoAtALockFilesNameIsRefusedNamingTheTable) {
  const std::string table = root.file("db7q/flat/ORDERS.vdb");
  ASSERT_EQ(run_demo({kCountOrders}).exit_code, 0);  // makes the lock folder
  ASSERT_EQ(::chmod(table.c_str(), 0640), 0);         // a lock file not made yet
  struct stat st {};
  ASSERT_EQ(::stat(table.c_str(), &st), 0);
  char name[128];
  std::snprintf(name, sizeof name, "run/vorn/locks/%llx.%llx.%lx.%lx.%o", static_cast<unsigned long long>(st.st_dev),
                static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long>(st.st_uid),
                static_cast<unsigned long>(st.st_gid), static_cast<unsigned>(st.st_mode & 07777));
  const std::string lock_file = root.file(name);
  plant(plat::kTestPlantFifo, lock_file, "");
  const test::ProgramRun run = run_demo({"UPDATE ORDERS SET AMT = 1 WHERE ONO = 2", "SELECT COUNT(*) FROM EMPTY7"});
  EXPECT_EQ(run.exit_code, 1) << run.err;
  EXPECT_TRUE(has(run.err, "File not lockable (26.0): ORDERS")) << run.err;
  EXPECT_TRUE(has(run.out, "(1 row)")) << run.out;
}

}  // namespace
}  // namespace vorn
