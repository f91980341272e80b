// SQL statements killed at random moments: the demonstration driver runs
// INSERT, UPDATE and DELETE statements (some of many rows, whose writes are
// held and written together) on a type-7 table with two unique indexes (rows long enough that some run across a 4 KB boundary of the
// file) and is killed with SIGKILL part-way; a new process then runs the
// same statements to their end. After each round a full scan holds every
// unique key at most once, and every row is found through each unique index
// under its own key: a killed statement never lets a second row in under a
// key, nor leaves a row that a lookup misses.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/plat_time.h"
#include "sql/bind/tests/query_fixture.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"
#include "tools/sqldemo/sqldemo.h"

namespace vorn {
namespace {

constexpr int kRounds = 4;
constexpr int kRunsToKill = 3;  // runs of a round's statements, each with a kill, until one is killed
constexpr int kStatements = 25;  // a round's statements
constexpr size_t kLookups = 12;  // rows looked up by their keys after a round
constexpr int kKeys = 150;       // ID and the number in CODE take values 1 to kKeys

std::string u_of(int n) {
  char text[16];
  std::snprintf(text, sizeof text, "U%07d", n);
  return text;
}

std::string pad_of(int n) { return std::string(200, static_cast<char>('a' + n % 26)); }

std::string insert_of(int k, int u) {
  return "INSERT INTO STORM VALUES (" + std::to_string(k) + ", '" + u_of(u) + "', '" + pad_of(k + u) + "')";
}

// A round's statements: additions, updates of both keys and of the filler,
// deletions, each of a random key (many meet a key that is held), and
// updates of the filler and deletions of a run of keys.
std::vector<std::string> round_statements(std::mt19937& rng) {
  std::uniform_int_distribution<int> key(1, kKeys), kind(0, 5);
  std::vector<std::string> out;
  for (int i = 0; i < kStatements; ++i) {
    const int k = key(rng), u = key(rng);
    switch (kind(rng)) {
      case 0:
        out.push_back(insert_of(k, u));
        break;
      case 1:
        out.push_back("UPDATE STORM SET CODE = '" + u_of(u) + "', FILLER = '" + pad_of(u) +
                      "' WHERE ID = " + std::to_string(k));
        break;
      case 2:
        out.push_back("UPDATE STORM SET ID = " + std::to_string(u) + " WHERE ID = " + std::to_string(k));
        break;
      case 3:
        out.push_back("UPDATE STORM SET FILLER = '" + pad_of(u) + "' WHERE ID >= " + std::to_string(k) +
                      " AND ID < " + std::to_string(k + 10));
        break;
      case 4:
        out.push_back("DELETE FROM STORM WHERE ID >= " + std::to_string(k) + " AND ID < " + std::to_string(k + 3));
        break;
      default:
        out.push_back("DELETE FROM STORM WHERE ID = " + std::to_string(k));
        break;
    }
  }
  return out;
}

// The rows of an "ID | CODE" listing the driver printed: ID -> CODE.
std::vector<std::pair<int, std::string>> rows_of(const std::string& out) {
  std::vector<std::pair<int, std::string>> rows;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    const size_t bar = line.find(" | ");
    if (bar == std::string::npos || line.find("ID |") != std::string::npos) continue;
    rows.emplace_back(std::atoi(line.substr(0, bar).c_str()), line.substr(bar + 3));
  }
  return rows;
}

// The exit code a process killed by run_program_killed reads as: the
// terminating process sees the code it terminated it with.
constexpr int kKilled = 9;

class LongSqlDemoStorm : public test::QueryTest {
 protected:
  std::string database = "q7";  // the type-7 database, or "qold" (old-format tables)
  // What CREATE TABLE says after the columns in the database.
  std::string table_options() const { return database == "qold" ? " TYPE 6, PATH '/vornq'" : ""; }
  std::vector<std::string> env() const { return {"VORN_PLATFORM_ROOT=" + root.path(), "VORN_SOURCES=/vconf.xml"}; }
  test::ProgramRun demo(std::vector<std::string> statements) {
    statements.insert(statements.begin(), database);
    return test::run_program(VORN_SQL_DEMO_EXE, statements, env(), outputs.path());
  }
  test::ProgramRun demo_killed(std::vector<std::string> statements, uint32_t after_ms) {
    statements.insert(statements.begin(), database);
    return test::run_program_killed(VORN_SQL_DEMO_EXE, statements, env(), outputs.path(), after_ms);
  }

  // The table STORM with its two unique indexes, rows with ID and CODE
  // 1, 1 + step, ... up to last.
  void make_storm(int last, int step = 1) {
    const test::ProgramRun made =
        demo({"CREATE TABLE STORM (ID INTEGER(4), CODE CHAR(8), FILLER CHAR(200))" + table_options(),
              "CREATE UNIQUE INDEX STORM_A1 ON STORM (ID)", "CREATE UNIQUE INDEX STORM_A2 ON STORM (CODE)"});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    std::vector<std::string> load;
    for (int k = 1; k <= last; k += step) load.push_back(insert_of(k, k));
    ASSERT_EQ(demo(load).exit_code, 0);
  }

  // Puts the platform root's files back as they were (files_under), taking
  // away those made since.
  void restore(const std::map<std::string, std::string>& pristine) {
    for (const auto& [path, bytes] : test::files_under(root.path()))
      if (pristine.count(path) == 0) std::remove((root.path() + path).c_str());
    for (const auto& [path, bytes] : pristine) ASSERT_TRUE(test::write_file(root.path() + path, bytes));
  }

  // Every row of the table by a full scan, each key held once, each row
  // found through both unique indexes under its keys.
  void check(const std::string& when) {
    SCOPED_TRACE(when);
    const test::ProgramRun scan = demo({"SELECT ID, CODE FROM STORM"});
    ASSERT_EQ(scan.exit_code, 0) << scan.err;
    const auto rows = rows_of(scan.out);
    std::set<int> ks;
    std::set<std::string> us;
    std::vector<std::string> lookups;
    std::vector<std::pair<int, std::string>> expected;
    const size_t every = rows.size() / kLookups + 1;  // a sample of the rows, spread over the table
    for (size_t i = 0; i < rows.size(); ++i) {
      const auto& [k, u] = rows[i];
      EXPECT_TRUE(ks.insert(k).second) << "ID " << k << " held twice";
      EXPECT_TRUE(us.insert(u).second) << "CODE " << u << " held twice";
      if (i % every != 0) continue;
      lookups.push_back("SELECT ID, CODE FROM STORM WHERE CODE = '" + u + "'");
      lookups.push_back("SELECT ID, CODE FROM STORM WHERE ID = " + std::to_string(k));
      expected.emplace_back(k, u);
      expected.emplace_back(k, u);
    }
    if (lookups.empty()) return;
    const test::ProgramRun found = demo(lookups);
    ASSERT_EQ(found.exit_code, 0) << found.err;
    EXPECT_EQ(rows_of(found.out), expected) << "a row not found under its key, or found under another";
  }

  test::TempDir outputs;
};

TEST_F(LongSqlDemoStorm, AKilledStatementNeverLetsASecondRowInUnderAUniqueKey) {
  uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("VORN_TEST_SEED"); s != nullptr) seed = std::strtoull(s, nullptr, 10);
  std::printf("seed %llu (VORN_TEST_SEED)\n", static_cast<unsigned long long>(seed));
  std::mt19937 rng(static_cast<unsigned>(seed));
  make_storm(kKeys, 2);
  if (HasFatalFailure()) return;
  check("loaded");
  // The time a whole round takes bounds the kill points.
  const std::vector<std::string> first = round_statements(rng);
  const uint64_t t0 = plat::plat_perf_counter();
  demo(first);
  const uint64_t full_ms = (plat::plat_perf_counter() - t0) / 1000 + 1;
  int killed = 0;
  for (int round = 0; round < kRounds && !HasFatalFailure(); ++round) {
    const std::vector<std::string> statements = round_statements(rng);
    // A run that ends before its kill (the first round's time is only an
    // estimate) runs again, killed within the time it took.
    uint64_t window_ms = full_ms;
    uint32_t after = 0;
    for (int run = 0; run < kRunsToKill; ++run) {
      after = static_cast<uint32_t>(rng() % window_ms);
      const uint64_t started = plat::plat_perf_counter();
      const test::ProgramRun cut = demo_killed(statements, after);
      if (cut.exit_code == kKilled) {
        ++killed;
        break;
      }
      window_ms = (plat::plat_perf_counter() - started) / 1000 + 1;
    }
    demo(statements);  // the same statements, to their end
    check("round " + std::to_string(round) + ", killed after " + std::to_string(after) + " ms");
  }
  std::printf("%d of %d rounds killed part-way\n", killed, kRounds);
  EXPECT_GE(killed, kRounds / 3);
}

// ---- Killed at each write ------------------------------------------------------------------------

// The blocks of a listing the driver printed, one a statement ("SQL> ..."
// and what it printed).
std::vector<std::string> blocks_of(const std::string& text) {
  std::vector<std::string> blocks;
  for (size_t at = text.find("SQL> "); at != std::string::npos;) {
    const size_t next = text.find("SQL> ", at + 5);
    blocks.push_back(text.substr(at, next == std::string::npos ? std::string::npos : next - at));
    at = next;
  }
  return blocks;
}

// The driver's main with the statements in this process (a child process
// of the test's), its standard output into the file out, while `fault`
// (made after the outputs are opened) lives; its exit code.
template <typename Fault>
int demo_in_process(const std::string& root, const std::string& database, const std::vector<std::string>& statements,
                    const std::string& out, const Fault& fault) {
  ::setenv("VORN_PLATFORM_ROOT", root.c_str(), 1);
  ::setenv("VORN_SOURCES", "/vconf.xml", 1);
  if (std::freopen(out.c_str(), "w", stdout) == nullptr) return 99;
  if (std::freopen("/dev/null", "w", stderr) == nullptr) return 99;
  std::vector<std::string> args = {"vorn_sql_demo", database};
  args.insert(args.end(), statements.begin(), statements.end());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto held = fault();
  const int code = sqldemo_main(static_cast<int>(args.size()), argv.data());
  std::fflush(stdout);
  return code;
}

// demo_in_process with a kill inside the n-th file change when n > 0.
int demo_here(const std::string& root, const std::vector<std::string>& statements, int n, const std::string& out,
              const std::string& database = "q7") {
  return demo_in_process(root, database, statements, out, [n] {
    return n > 0 ? std::make_unique<test::CrashPoint>(n, test::CrashWhen::kInside) : nullptr;
  });
}

// Statements run, killed inside their first file change, then inside
// their second, ... until they run to their end. After each kill the same
// statements run from a new process to their end; then the table holds each
// unique key once, and every row is found under its keys.
class LongSqlDemoCut : public LongSqlDemoStorm {
 protected:
  void kill_inside_each_write(const std::vector<std::string>& statements) {
    make_storm(40);
    if (HasFatalFailure()) return;
    // What a new process runs after the kill: the statements, a full scan,
    // then a lookup of every ID and every CODE the statements touch.
    std::vector<std::string> again = statements;
    again.push_back("SELECT ID, CODE FROM STORM");
    const int touched[] = {3, 20, 21, 22, 23, 41};
    for (const int k : touched) {
      again.push_back("SELECT ID, CODE FROM STORM WHERE ID = " + std::to_string(k));
      again.push_back("SELECT ID, CODE FROM STORM WHERE CODE = '" + u_of(k) + "'");
    }
    const std::map<std::string, std::string> pristine = test::files_under(root.path());
    const std::string listing = outputs.file("listing.txt");
    // Some statements are refused by design: a run to the end counts as done
    // unless the driver could not start.
    const auto back = [&] { restore(pristine); };
    const auto cut = [&](int n) {
      return demo_here(root.path(), statements, n, "/dev/null") == kSqlDemoExitSetup ? kSqlDemoExitSetup : 0;
    };
    test::kill_at_each_change(back, cut, [&](int n, bool) {
      SCOPED_TRACE("change " + std::to_string(n));
      test::Child rerun = test::fork_child([&] { return demo_here(root.path(), again, 0, listing); });
      rerun.wait();
      // The listing's blocks after the statements: the scan, then the lookups.
      const std::string text = test::read_file(listing);
      const std::vector<std::string> blocks = blocks_of(text);
      ASSERT_EQ(blocks.size(), again.size()) << text;
      const auto rows = rows_of(blocks[statements.size()]);
      std::set<int> ids;
      std::set<std::string> codes;
      for (const auto& [k, u] : rows) {
        EXPECT_TRUE(ids.insert(k).second) << "ID " << k << " held twice";
        EXPECT_TRUE(codes.insert(u).second) << "CODE " << u << " held twice";
      }
      for (size_t i = statements.size() + 1; i < blocks.size(); ++i) {
        const auto found = rows_of(blocks[i]);
        EXPECT_LE(found.size(), 1u) << again[i];
        for (const auto& row : found) {
          EXPECT_NE(std::find(rows.begin(), rows.end(), row), rows.end())
              << again[i] << ": a row the scan does not hold";
        }
      }
      size_t looked_up = 0, held = 0;
      for (size_t i = statements.size() + 1; i < blocks.size(); ++i) looked_up += rows_of(blocks[i]).size();
      for (const auto& [k, u] : rows) {
        held += std::count(std::begin(touched), std::end(touched), k);
        held += std::count_if(std::begin(touched), std::end(touched), [&](int c) { return u_of(c) == u; });
      }
      EXPECT_EQ(looked_up, held) << "a row not found under one of its keys";
    });
  }
};

TEST_F(LongSqlDemoCut, ADeleteAndARefusedInsertKilledInsideAnyWriteNeverLetASecondRowInUnderAUniqueKey) {
  kill_inside_each_write({"DELETE FROM STORM WHERE ID = 20", insert_of(20, 21) /* refused: CODE 21 is held */});
}

TEST_F(LongSqlDemoCut, AnUpdateOfBothKeysAndARefusedUpdateKilledInsideAnyWriteNeverLetASecondRowInUnderAUniqueKey) {
  kill_inside_each_write({
      "UPDATE STORM SET ID = 41, CODE = '" + u_of(41) + "', FILLER = '" + pad_of(3) + "' WHERE ID = 21",
      "UPDATE STORM SET CODE = '" + u_of(22) + "' WHERE ID = 23",  // refused: CODE 22 is held
  });
}

TEST_F(LongSqlDemoCut, AnInsertKilledInsideAnyWriteNeverLetsASecondRowInUnderAUniqueKey) {
  kill_inside_each_write({insert_of(41, 41)});
}

// demo_in_process with the n-th write of a file (pwrite, from descriptor 3
// on) and the times - 1 after it failing with ENOSPC: 1 when a write
// failed, else 0 (the statements ran without one).
int demo_failing(const std::string& root, const std::string& database, const std::vector<std::string>& statements,
                 int n, int times) {
  // The injection's count of failed writes, taken as it ends.
  struct Counted {
    test::FaultInjection fault;
    int* failed;
    ~Counted() { *failed = fault.failed(); }
  };
  int failed = 0;
  demo_in_process(root, database, statements, "/dev/null", [&] {
    return std::unique_ptr<Counted>(new Counted{{test::FaultCall::kPwrite, n, ENOSPC, times}, &failed});
  });
  return failed > 0 ? 1 : 0;
}

// Statements that change many rows each (an INSERT ... SELECT, a DELETE and
// an UPDATE of a key), stopped at each of their writes: a new process finds
// each statement done whole or not at all, in order, every row under both
// its keys, and writes on. On type-7 tables and on old-format ones.
class LongSqlDemoManyRows : public LongSqlDemoCut, public testing::WithParamInterface<const char*> {
 protected:
  void SetUp() override {
    LongSqlDemoCut::SetUp();
    database = GetParam();
    make_storm(40);
    if (HasFatalFailure()) return;
    ASSERT_EQ(demo({"CREATE TABLE GUST (ID INTEGER(4), CODE CHAR(8), FILLER CHAR(200))" + table_options(),
                    "CREATE UNIQUE INDEX GUST_A1 ON GUST (ID)"})
                  .exit_code,
              0);
    for (int k = 1; k <= 40; ++k) all.insert(k);
    for (int k = 1; k <= 30; ++k) kept.insert(k), moved.insert(k + 100);
  }

  // What a new process finds after the statements stopped (done_all: they
  // said they were done; in_order: a statement that stopped stopped those
  // after it).
  void check_after(bool done_all, bool in_order) {
    const test::ProgramRun scans = demo({"SELECT ID, CODE FROM GUST", "SELECT ID, CODE FROM STORM"});
    ASSERT_EQ(scans.exit_code, 0) << scans.err;
    const std::vector<std::string> blocks = blocks_of(scans.out);
    ASSERT_EQ(blocks.size(), 2u) << scans.out;
    const auto gust = rows_of(blocks[0]);
    const auto storm = rows_of(blocks[1]);
    std::set<int> ids;
    std::set<std::string> codes;
    for (const auto& [k, u] : storm) {
      EXPECT_TRUE(ids.insert(k).second) << "ID " << k << " held twice";
      EXPECT_TRUE(codes.insert(u).second) << "CODE " << u << " held twice";
    }
    // (A failed DELETE followed by a whole UPDATE moves the rows it left.)
    std::set<int> all_moved;
    for (const int k : all) all_moved.insert(k <= 30 ? k + 100 : k);
    const int done = ids == all ? 0 : ids == kept ? 1 : ids == moved ? 2 : !in_order && ids == all_moved ? 3 : -1;
    ASSERT_NE(done, -1) << "STORM half changed:\n" << blocks[1];
    EXPECT_TRUE(gust.size() == 0 || gust.size() == 40) << "GUST half filled:\n" << blocks[0];
    if (done > 0 && in_order) {
      EXPECT_EQ(gust.size(), 40u) << "a later statement done before an earlier one";
    }
    if (done_all) {
      EXPECT_EQ(done, 2);
      EXPECT_EQ(gust.size(), 40u);
    }
    // Every row under both its keys, then a change of the table.
    std::vector<std::string> lookups;
    std::vector<std::pair<int, std::string>> expected;
    for (const auto& [k, u] : storm) {
      lookups.push_back("SELECT ID, CODE FROM STORM WHERE ID = " + std::to_string(k));
      lookups.push_back("SELECT ID, CODE FROM STORM WHERE CODE = '" + u + "'");
      expected.emplace_back(k, u);
      expected.emplace_back(k, u);
    }
    lookups.push_back(insert_of(500, 500));
    lookups.push_back("SELECT ID, CODE FROM STORM WHERE ID = 500");
    expected.emplace_back(500, u_of(500));
    const test::ProgramRun found = demo(lookups);
    ASSERT_EQ(found.exit_code, 0) << found.err;
    EXPECT_EQ(rows_of(found.out), expected) << "a row not found under its key, or the table refused a change";
  }

  const std::vector<std::string> statements = {
      "INSERT INTO GUST (ID, CODE, FILLER) SELECT ID, CODE, FILLER FROM STORM", "DELETE FROM STORM WHERE ID > 30",
      "UPDATE STORM SET ID = ID + 100 WHERE ID <= 30"};
  // STORM's IDs after none, one, two and three of the statements.
  std::set<int> all, kept, moved;
};

TEST_P(LongSqlDemoManyRows, KilledInsideAnyWriteTheyAreDoneWholeOrNotAtAll) {
  const std::map<std::string, std::string> pristine = test::files_under(root.path());
  const auto back = [&] { restore(pristine); };
  const auto cut = [&](int n) {
    return demo_here(root.path(), statements, n, "/dev/null", database) == kSqlDemoExitSetup ? kSqlDemoExitSetup : 0;
  };
  test::kill_at_each_change(back, cut, [&](int n, bool acknowledged) {
    SCOPED_TRACE("change " + std::to_string(n) + (acknowledged ? ", acknowledged" : ""));
    check_after(acknowledged, true);
  });
}

// The same with the n-th write failing, once (the writes that put back
// what a failed write-out wrote succeed) and for good (they fail too, and
// the next process puts it back).
TEST_P(LongSqlDemoManyRows, AFailedWriteLeavesThemDoneWholeOrNotAtAll) {
  const std::map<std::string, std::string> pristine = test::files_under(root.path());
  for (const int times : {1, 1000}) {
    for (int n = 1; n < 400 && !HasFatalFailure(); ++n) {
      SCOPED_TRACE("write " + std::to_string(n) + " failing" + (times > 1 ? " with every one after it" : ""));
      restore(pristine);
      test::Child child = test::fork_child([&] { return demo_failing(root.path(), database, statements, n, times); });
      const int failed = child.wait();
      ASSERT_TRUE(failed == 0 || failed == 1) << failed;
      check_after(failed == 0, false);
      if (failed == 0) break;  // the statements ran past their last write
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, LongSqlDemoManyRows, testing::Values("q7", "qold"));

// RENAME killed inside its first file change, then inside its second, ...:
// a new process finds the table under one name, the old or the new (the new
// once the RENAME was acknowledged), with every row, and no table under the
// other; the same RENAME run again, or the first run to its end, leaves the
// table under the new name alone: its file has no second name, and a new
// table can be made under the old name.
TEST_F(LongSqlDemoCut, ARenameKilledInsideAnyChangeLeavesTheTableUnderOneName) {
  make_storm(30);
  if (HasFatalFailure()) return;
  const std::map<std::string, std::string> pristine = test::files_under(root.path());
  const std::string listing = outputs.file("listing.txt");
  const std::vector<std::string> after = {"SELECT ID FROM STORM", "SELECT ID FROM GALE",
                                          "RENAME STORM TO GALE", "SELECT ID FROM STORM",
                                          "SELECT ID FROM GALE",  "CREATE TABLE STORM (ID INTEGER(4))",
                                          "SELECT ID FROM STORM"};
  const auto back = [&] { restore(pristine); };
  const auto cut = [&](int n) { return demo_here(root.path(), {"RENAME STORM TO GALE"}, n, "/dev/null"); };
  test::kill_at_each_change(back, cut, [&](int n, bool acknowledged) {
    SCOPED_TRACE("change " + std::to_string(n) + (acknowledged ? ", acknowledged" : ""));
    test::Child rerun = test::fork_child([&] { return demo_here(root.path(), after, 0, listing); });
    rerun.wait();
    const std::vector<std::string> blocks = blocks_of(test::read_file(listing));
    ASSERT_EQ(blocks.size(), after.size()) << test::read_file(listing);
    const auto whole = [](const std::string& block) { return block.find("(30 rows)") != std::string::npos; };
    const auto listed = [](const std::string& block) { return block.find(" rows)") != std::string::npos; };
    EXPECT_NE(whole(blocks[0]), whole(blocks[1])) << "not one table under one name:\n" << blocks[0] << blocks[1];
    EXPECT_EQ(listed(blocks[0]) + listed(blocks[1]), 1) << blocks[0] << blocks[1];
    if (acknowledged) {
      EXPECT_TRUE(whole(blocks[1])) << "an acknowledged RENAME is not in the catalogue";
    }
    EXPECT_EQ(blocks[2].find("done") != std::string::npos, !acknowledged && whole(blocks[0])) << blocks[2];
    EXPECT_FALSE(listed(blocks[3])) << blocks[3];
    EXPECT_TRUE(whole(blocks[4])) << blocks[4];
    EXPECT_NE(blocks[5].find("done"), std::string::npos) << blocks[5];
    EXPECT_NE(blocks[6].find("(0 rows)"), std::string::npos) << blocks[6];
    for (const auto& [path, bytes] : test::files_under(root.path())) {
      if (path.ends_with("GALE.vdb")) {
        EXPECT_EQ(std::filesystem::hard_link_count(root.path() + path), 1u) << path << " has a second name";
      }
    }
  });
}

// An acknowledged RENAME, then the power cut: the table is under its new
// name alone, with every row.
TEST_F(LongSqlDemoStorm, AnAcknowledgedRenameSurvivesAPowerCut) {
  make_storm(30);
  if (HasFatalFailure()) return;
  test::PowerCutDisk disk(root.path());
  if (!disk.why_not().empty()) GTEST_SKIP() << "no file system to cut the power of: " << disk.why_not();
  const test::ProgramRun renamed = demo({"RENAME STORM TO GALE"});
  ASSERT_EQ(renamed.exit_code, 0) << renamed.out << renamed.err;
  ASSERT_TRUE(disk.cut_power());
  const test::ProgramRun after = demo({"SELECT ID FROM STORM", "SELECT ID FROM GALE"});
  const std::vector<std::string> blocks = blocks_of(after.out);
  ASSERT_EQ(blocks.size(), 2u) << after.out;
  EXPECT_EQ(blocks[0].find(" rows)"), std::string::npos) << blocks[0];
  EXPECT_NE(blocks[1].find("(30 rows)"), std::string::npos) << blocks[1] << after.err;
}

}  // namespace
}  // namespace vorn
