// dictdump run as a real program over dictionaries and table files made by
// the fixture generator (storage/tests/fixtures/gen/dict_fixtures.py and the
// type-7 table fixtures): its standard output against golden texts committed
// beside this test, its messages on the standard error and its exit codes.
//
// Each run gets a platform root of its own holding copies of the inputs; the
// operands are root-relative paths, so the messages name "/<file>".

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/logon/tests/other_account.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

std::string data_file(const std::string& name) { return std::string(VORN_DICTDUMP_TESTDATA) + "/" + name; }

// Copies the inputs into a fresh root and runs dictdump with args there.
test::ProgramRun run_dictdump(const std::vector<std::string>& inputs, const std::vector<std::string>& args) {
  TempDir root;
  for (const std::string& input : inputs) {
    const std::string name = input.substr(input.find_last_of('/') + 1);
    EXPECT_TRUE(write_file(root.file(name), read_file(input))) << input;
  }
  return test::run_program(VORN_DICTDUMP_EXE, args, {"VORN_PLATFORM_ROOT=" + root.path()}, root.path(), 60000);
}

const std::string kT7Table = std::string(VORN_STORAGE_FIXTURES) + "/t7_table_8k.vdb";

struct GoldenCase {
  const char* what;
  std::vector<std::string> inputs;
  std::vector<std::string> args;
  const char* golden;
};

// Every column type, keys, $NAME, $NOEDIT, $IPREFIX, $SERIAL (and an ignored
// $LOGGING), overlapping columns, a keyword and a digit-led column name; the
// stored schema of a type-7 table with its NAME lists and header indexes; a
// type-7 table's word indexes (one over a column, one over two, each with
// its ordering index and word lengths).
TEST(DictdumpGolden, PrintsTheExpectedSchemaText) {
  const std::vector<GoldenCase> cases = {
      {"dictionary", {data_file("orders.dd")}, {"/orders.dd"}, "orders.txt"},
      {"offsets and lengths", {data_file("orders.dd")}, {"-b", "-l", "/orders.dd"}, "orders_bl.txt"},
      {"test level changes nothing", {data_file("orders.dd")}, {"-t", "5", "/orders.dd"}, "orders.txt"},
      {"forced 200-byte records", {data_file("orders_short.dd")}, {"-f", "/orders_short.dd"}, "orders_short.txt"},
      {"stored type-7 schema", {kT7Table}, {"-s", "/t7_table_8k.vdb"}, "t7_table_8k.txt"},
      {"word indexes", {data_file("notes7.vdb")}, {"-s", "/notes7.vdb"}, "notes7.txt"},
      {"two operands", {data_file("orders.dd"), kT7Table}, {"-s", "/t7_table_8k.vdb", "/t7_table_8k.vdb"},
       "t7_table_8k_twice.txt"},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.what);
    test::ProgramRun run = run_dictdump(c.inputs, c.args);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, read_file(data_file(c.golden)));
  }
}

struct FailureCase {
  const char* what;
  std::vector<std::string> inputs;
  std::vector<std::string> args;
  std::string message;  // the whole standard error
  int exit_code;
};

// Damaged or unsuitable input: one clear line on the standard error, nothing
// on the standard output, and the failure's exit code (2 after a warning).
TEST(DictdumpFailure, DamagedInputGivesAClearMessageAndAFailingExitCode) {
  const std::vector<FailureCase> cases = {
      {"index defined twice", {data_file("orders_key_twice.dd")}, {"/orders_key_twice.dd"},
       "WARNING : index record $KEY<1> processed already dictionary </orders_key_twice.dd>\n", 2},
      {"unknown $ record", {data_file("orders_bad_dollar.dd")}, {"/orders_bad_dollar.dd"},
       "WARNING : bad $ record <$XYZ> dictionary\n", 2},
      {"record length not 256", {data_file("orders_short.dd")}, {"/orders_short.dd"},
       "WARNING : not a data dictionary\n", 2},
      {"file cut inside its records", {data_file("orders_cut.dd")}, {"/orders_cut.dd"},
       "WARNING : cannot find next record\n", 2},
      {"type-7 table without -s", {kT7Table}, {"/t7_table_8k.vdb"}, "WARNING : Type 7 file, use -s option\n", 2},
      {"missing file", {}, {"/nothing.dd"}, "WARNING : could not open dictionary </nothing.dd>\n", 2},
      {"dictionary has no stored schema", {data_file("orders.dd")}, {"-s", "/orders.dd"},
       "WARNING : could not open dictionary </orders.dd>\n", 2},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    test::ProgramRun run = run_dictdump(c.inputs, c.args);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.err, c.message);
    EXPECT_EQ(run.out, "");
  }
}

// The first failing operand ends the run: the operand after it is never read.
TEST(DictdumpFailure, OperandsAfterTheFirstFailureAreNotPrinted) {
  test::ProgramRun run = run_dictdump({data_file("orders_bad_dollar.dd"), data_file("orders.dd")},
                         {"/orders_bad_dollar.dd", "/orders.dd"});
  EXPECT_EQ(run.exit_code, 2);
  EXPECT_EQ(run.out, "");
}

// A session's account puts a link or a FIFO at an operand's name in a folder
// the sessions write (a database's tables usually lie in one), and root runs
// dictdump on it, under a time limit: a link is not followed (root's own
// dictionary or table behind it stays unread), a FIFO is not waited on, and
// the run fails at once with a line that says what the operand is.
TEST(DictdumpOperands, ALinkOrAFifoAtAnOperandsNameIsRefusedAtOnceWithItsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  struct Case {
    const plat::TestPlant& plant;
    std::vector<std::string> args;  // before the operand
    const char* operand;            // in the shared folder
    const char* planted;            // the name the plant takes there
    const char* said;
  };
  const char* kLink = " is a symbolic link, which is not followed\n";
  const char* kFifo = " is not a regular file (a FIFO, a socket or a device), which is not read\n";
  const Case cases[] = {
      {plat::kTestPlantLink, {}, "orders.dd", "orders.dd", kLink},
      {plat::kTestPlantFifo, {}, "orders.dd", "orders.dd", kFifo},
      {plat::kTestPlantLink, {"-s"}, "table.vdb", "table.vdb", kLink},
      {plat::kTestPlantFifo, {"-s"}, "table.vdb", "table.vdb", kFifo},
      // The engine tries a missing name again with ".vdb".
      {plat::kTestPlantLink, {"-s"}, "table", "table.vdb", kLink},
  };
  const plat::TestOtherAccount& session = plat::kTestOtherAccounts[0];
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.plant.label) + " at " + c.planted + (c.args.empty() ? "" : " with -s"));
    TempDir root;
    ASSERT_TRUE(plat::test_open_to_others(root.path()));
    // Root's own dictionary and table, in a folder of root's alone.
    ASSERT_EQ(::mkdir(root.file("private").c_str(), 0700), 0);
    const std::string victim = root.file(c.args.empty() ? "private/orders.dd" : "private/table.vdb");
    const std::string bytes = read_file(c.args.empty() ? data_file("orders.dd") : kT7Table);
    ASSERT_TRUE(write_file(victim, bytes));
    ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
    // The sessions' folder.
    const std::string shared = root.file("shared");
    ASSERT_EQ(::mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(::chown(shared.c_str(), 0, static_cast<gid_t>(std::stoul(session.groups))), 0);
    ASSERT_EQ(::chmod(shared.c_str(), 02770), 0);
    bool planted = false;
    (void)plat::test_plant_as(session, c.plant, shared + "/" + c.planted, victim, false, &planted);
    ASSERT_TRUE(planted);
    std::vector<std::string> args = c.args;
    args.push_back(std::string("/shared/") + c.operand);
    const test::ProgramRun run =
        test::run_program(VORN_DICTDUMP_EXE, args, {"VORN_PLATFORM_ROOT=" + root.path()}, root.path(), 60000);
    EXPECT_EQ(run.exit_code, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, std::string("dictdump: /shared/") + c.planted + c.said +
                           "WARNING : could not open dictionary </shared/" + c.operand + ">\n");
    EXPECT_EQ(read_file(victim), bytes);
  }
}

TEST(DictdumpUsage, NoOperandOrAnUnknownOptionPrintsTheUsageAndExits99) {
  const std::string usage_head =
      "usage: dictdump [-bstw] [data dictionary | table ]\n-b print byte offsets\n-l print column length\n"
      "-f force output\n-s print schema\n-t test_level\n";
  const std::string usage =
      usage_head + std::string(VORN_DICTDUMP_EXE) + " release version 07.12.03.14250 (protocol 2.4). Windows x86\n";
  const std::vector<std::vector<std::string>> command_lines = {
      {}, {"-x", "/orders.dd"}, {"-?"}, {"-b"}, {"-t", "2147483648", "/orders.dd"}, {"-t", "-2147483649", "/orders.dd"}};
  for (const auto& args : command_lines) {
    SCOPED_TRACE(args.empty() ? "(none)" : args[0] + (args.size() > 1 ? " " + args[1] : ""));
    test::ProgramRun run = run_dictdump({data_file("orders.dd")}, args);
    EXPECT_EQ(run.exit_code, 99);
    EXPECT_EQ(run.out, usage);
  }
}

}  // namespace
}  // namespace vorn
