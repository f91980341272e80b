// tblupgrade run as a real program over sample databases that the fixture
// generator makes (storage/tests/fixtures/gen/sample_database.py: old tables
// of versions 2 to 6 with .dd and .sq dictionaries and two indexes each).
// The converted tables are read through the engine from both files, the old
// one kept as "<file>.bak": every live record must be in the new file with
// the same bytes.
//
// Each test works in a platform root of its own; the program finds the
// database through VORN_SOURCES=/vconf.xml there.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/plat_file.h"
#include "platform/plat_process.h"
#include "platform/plat_sys.h"
#include "platform/plat_time.h"
#include "platform/plat_wait.h"
#include "runtime/chan/channel.h"
#include "runtime/config/vconf.h"
#include "sql/db/database.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/catalog/vdb_catalogue_layout.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "testsupport/testsupport.h"
#include "tools/tblupgrade/tblupgrade.h"

namespace vorn {
namespace {

using test::read_file;
using test::TempDir;
using test::write_file;

struct SampleTable {
  std::string name;  // the catalogue name
  std::string file;  // root-relative, without the leading '/'
  std::string dictionary;
  std::string company_module;
  std::string new_file;  // where the converted table goes
};

struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

std::string new_file_of(const std::string& file) {
  const size_t slash = file.find_last_of('/');
  std::string name = file.substr(slash + 1);
  std::replace(name.begin(), name.end(), '.', '_');
  return file.substr(0, slash + 1) + name + ".vdb";
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string part; std::getline(in, part, sep);) out.push_back(part);
  return out;
}

std::vector<std::string> base_env(const std::string& root) {
  std::vector<std::string> env = {"VORN_PLATFORM_ROOT=" + root, "VORN_SOURCES=/vconf.xml"};
  for (const char* keep : {"PATH", "HOME", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TZ"})
    if (const char* value = std::getenv(keep); value != nullptr) env.push_back(std::string(keep) + "=" + value);
  return env;
}

// Starts program in root with args, its output into two files of the
// directory out_dir; the process handle.
plat::PlatObjectHandle start(const std::string& program, const std::string& root, const std::string& out_dir,
                             const std::vector<std::string>& args) {
  test::EnvVar no_root("VORN_PLATFORM_ROOT", nullptr);  // the paths below are real ones
  plat::PlatOpenOptions create;
  create.write = true;
  create.disposition = plat::PlatDisposition::kCreateAlways;
  plat::PlatHandle out;
  plat::PlatHandle err;
  EXPECT_TRUE(plat::plat_file_open(out_dir + "/stdout.txt", create, out));
  EXPECT_TRUE(plat::plat_file_open(out_dir + "/stderr.txt", create, err));
  std::vector<std::string> env = base_env(root);
  plat::PlatSpawnOptions options;
  options.env = &env;
  options.std_fds[1] = out.fd;
  options.std_fds[2] = err.fd;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  plat::PlatObjectHandle h = plat::plat_process_spawn(program, argv, &options, nullptr);
  plat::plat_handle_close(out);
  plat::plat_handle_close(err);
  return h;
}

ProgramRun finish(plat::PlatObjectHandle h, const std::string& out_dir) {
  ProgramRun run;
  if (h == nullptr) {
    ADD_FAILURE() << "the program did not start";
    return run;
  }
  EXPECT_EQ(plat::plat_wait(h, 120000), WAIT_OBJECT_0);
  uint32_t code = 0;
  EXPECT_TRUE(plat::plat_process_exit_code(h, &code));
  plat::plat_close_handle(h);
  run.exit_code = static_cast<int>(code);
  run.out = read_file(out_dir + "/stdout.txt");
  run.err = read_file(out_dir + "/stderr.txt");
  return run;
}

// The generator's sample database of rows record slots per table, made
// once per process; each test copies it.
const std::string& template_of(int rows) {
  static std::map<int, std::unique_ptr<TempDir>> made;
  std::unique_ptr<TempDir>& dir = made[rows];
  if (dir == nullptr) {
    dir = std::make_unique<TempDir>();
    const std::string command = std::string(VORN_PYTHON) + " " + VORN_FIXTURE_GEN +
                                "/sample_database.py --sample-database " + dir->path() + " " + std::to_string(rows) +
                                " > " + dir->file("tables.txt");
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
  return dir->path();
}

// A sample database in a root of its own.
class SampleDb {
 public:
  explicit SampleDb(int rows = 3000) {
    const std::string& from = template_of(rows);
    std::filesystem::copy(from, root_.path(), std::filesystem::copy_options::recursive);
    for (const std::string& line : split(read_file(from + "/tables.txt"), '\n')) {
      const std::vector<std::string> f = split(line, '|');
      if (f.size() != 6) continue;
      std::string name = f[0];
      std::transform(name.begin(), name.end(), name.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
      tables_.push_back(SampleTable{name, f[2], f[3], f[4] + f[5], new_file_of(f[2])});
    }
    std::filesystem::remove(root_.file("tables.txt"));
    EXPECT_EQ(tables_.size(), 5u);
  }

  const std::string& root() const { return root_.path(); }
  std::string file(const std::string& rel) const { return root_.file(rel); }
  const std::vector<SampleTable>& tables() const { return tables_; }
  const SampleTable& table(const std::string& name) const {
    for (const SampleTable& t : tables_)
      if (t.name == name) return t;
    ADD_FAILURE() << "no table " << name;
    return tables_.front();
  }

  ProgramRun tblupgrade(const std::vector<std::string>& args) const {
    return finish(start(VORN_TBLUPGRADE_EXE, root(), outputs_.path(), args), outputs_.path());
  }
  plat::PlatObjectHandle start_tblupgrade(const std::vector<std::string>& args) const {
    return start(VORN_TBLUPGRADE_EXE, root(), outputs_.path(), args);
  }
  ProgramRun wait_tblupgrade(plat::PlatObjectHandle h) const { return finish(h, outputs_.path()); }
  ProgramRun dictdump(const std::vector<std::string>& args) const {
    return finish(start(VORN_DICTDUMP_EXE, root(), outputs_.path(), args), outputs_.path());
  }

 private:
  TempDir root_;
  TempDir outputs_;
  std::vector<SampleTable> tables_;
};

// Every live record of the table file at the root-relative path, read
// through the engine in physical order, sorted; empty with a failure when
// the file does not open.
std::vector<std::string> live_records(const std::string& root, const std::string& rel, uint32_t* format = nullptr) {
  test::EnvVar in_root("VORN_PLATFORM_ROOT", root.c_str());
  std::vector<std::string> out;
  VdbTable* t = nullptr;
  EXPECT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
  const std::string path = "/" + rel;
  const StatusCode s = vdb_table_open(t, 'R', path.c_str(), 32766, 0, 0);
  EXPECT_EQ(s, kStatusOk) << path;
  if (s != kStatusOk) {
    vdb_table_free(t);
    return out;
  }
  if (format != nullptr) *format = t->format;
  std::vector<uint8_t> record(static_cast<size_t>(t->record_length) + 16);
  RowId id{};
  for (int restart = 1; t->ops->vdb_op_read_sequential(t, restart, record.data(), &id) == kStatusOk; restart = 0) {
    if (record[0] == 0xFF) continue;
    out.emplace_back(reinterpret_cast<const char*>(record.data()), static_cast<size_t>(t->record_length));
  }
  t->ops->vdb_op_close(t);
  vdb_table_free(t);
  std::sort(out.begin(), out.end());
  return out;
}

// The permission bits of a file (real path).
uint32_t file_mode(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0xFFFFFFFF;
  return st.st_mode & 0777;
}

uint32_t process_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

bool exists(const std::string& path) { return plat::plat_file_is_directory(path) == 0; }

// Whether the table was converted: the old file moved aside, the new one a
// type-7 table holding the old one's live records.
void expect_converted(const SampleDb& db, const SampleTable& t, const std::map<std::string, std::vector<std::string>>& before) {
  EXPECT_FALSE(exists(db.file(t.file))) << t.file;
  EXPECT_TRUE(exists(db.file(t.file + ".bak"))) << t.file;
  uint32_t format = 99;
  const std::vector<std::string> now = live_records(db.root(), t.new_file, &format);
  EXPECT_EQ(format, kVdbFormat7) << t.new_file;
  EXPECT_EQ(now.size(), before.at(t.name).size()) << t.name;
  EXPECT_TRUE(now == before.at(t.name)) << t.name << ": the records differ";
}

void expect_untouched(const SampleDb& db, const SampleTable& t) {
  EXPECT_TRUE(exists(db.file(t.file))) << t.file;
  EXPECT_FALSE(exists(db.file(t.file + ".bak"))) << t.file;
  EXPECT_FALSE(exists(db.file(t.new_file))) << t.new_file;
}

std::map<std::string, std::vector<std::string>> records_before(const SampleDb& db) {
  std::map<std::string, std::vector<std::string>> out;
  for (const SampleTable& t : db.tables()) out[t.name] = live_records(db.root(), t.file);
  return out;
}

// The catalogue entries of the sample database: name -> entry bytes.
std::map<std::string, std::string> catalogue_entries(const SampleDb& db) {
  test::EnvVar in_root("VORN_PLATFORM_ROOT", db.root().c_str());
  test::EnvVar sources("VORN_SOURCES", "/vconf.xml");
  vconf_forget_location();
  std::map<std::string, std::string> out;
  VdbDatabase* d = nullptr;
  const int32_t read_only[2] = {0, 0};
  EXPECT_EQ(db_open(nullptr, &d, "sample", "vcc", nullptr, read_only), kStatusOk);
  if (d == nullptr) return out;
  EXPECT_EQ(d->catalogue->ops->vdb_op_index_first(d->catalogue, 1), kStatusOk);
  char name[40];
  int32_t length = 0;
  uint8_t row[kOldCatEntrySize];
  while (d->catalogue_ops->catalogue_op_next(d, name, &length, nullptr, 0, row) == kStatusOk)
    out[name] = std::string(reinterpret_cast<const char*>(row), kOldCatEntrySize);
  db_close(d);
  vconf_forget_location();
  return out;
}

std::string trimmed_field(const std::string& entry, uint32_t at, uint32_t width) {
  std::string f = entry.substr(at, width);
  while (!f.empty() && f.back() == ' ') f.pop_back();
  return f;
}

int count_of(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The column lines of a dictdump text (between "(" and ")").
std::vector<std::string> column_lines(const std::string& text) {
  std::vector<std::string> out;
  bool in = false;
  for (std::string line : split(text, '\n')) {
    if (line == "(") {
      in = true;
      continue;
    }
    if (line == ")") break;
    if (!in) continue;
    if (!line.empty() && line.back() == ',') line.pop_back();
    out.push_back(line);
  }
  return out;
}

TEST(TblupgradeSample, ConvertsEveryTableOfTheSampleDatabaseWithEveryLiveRecord) {
  SampleDb db;
  const auto before = records_before(db);
  const auto entries_before = catalogue_entries(db);
  const ProgramRun run = db.tblupgrade({"-d", "sample", "*"});
  EXPECT_EQ(run.exit_code, kTblExitOk) << run.err;
  EXPECT_EQ(count_of(run.err, "successfully converted"), 5) << run.err;
  for (const SampleTable& t : db.tables()) {
    SCOPED_TRACE(t.name);
    EXPECT_FALSE(before.at(t.name).empty());
    expect_converted(db, t, before);
    EXPECT_NE(run.err.find("Table \"" + t.name + "\": 3000 records read, " +
                           std::to_string(before.at(t.name).size()) + " copied"),
              std::string::npos)
        << run.err;
  }
  // The new entries name the new files and keep the old naming mode,
  // company and module; the backup holds the catalogue as it was.
  const auto entries = catalogue_entries(db);
  ASSERT_EQ(entries.size(), 5u);
  for (const SampleTable& t : db.tables()) {
    SCOPED_TRACE(t.name);
    const std::string& e = entries.at(t.name);
    EXPECT_EQ(e.substr(kOldCatNameMode, 5), entries_before.at(t.name).substr(kOldCatNameMode, 5));
    EXPECT_EQ(e.substr(kOldCatCompany, 4), t.company_module);
    EXPECT_EQ(trimmed_field(e, kOldCatPath, kOldCatPathWidth), "/" + t.new_file);
  }
  EXPECT_EQ(read_file(db.file("sample/catalog.vdb.bak")).size(), read_file(db.file("sample/catalog.vdb")).size());
  EXPECT_FALSE(exists(db.file("sample/catalog.vdb.cvt")));
  // A second run finds every table in type 7 and changes nothing.
  const ProgramRun again = db.tblupgrade({"-d", "sample", "*"});
  EXPECT_EQ(again.exit_code, kTblExitOk);
  EXPECT_EQ(count_of(again.err, "is already type 7 !"), 5) << again.err;
}

TEST(TblupgradeSample, DictdumpShowsTheColumnsOfTheDictionaryInTheConvertedTable) {
  SampleDb db;
  ASSERT_EQ(db.tblupgrade({"-d", "sample", "*"}).exit_code, kTblExitOk);
  for (const SampleTable& t : db.tables()) {
    if (t.dictionary.substr(t.dictionary.size() - 3) != ".dd") continue;
    SCOPED_TRACE(t.name);
    const ProgramRun old_dump = db.dictdump({t.dictionary});
    const ProgramRun new_dump = db.dictdump({"-s", "/" + t.new_file});
    EXPECT_EQ(old_dump.exit_code, 0) << old_dump.err;
    EXPECT_EQ(new_dump.exit_code, 0) << new_dump.err;
    EXPECT_EQ(column_lines(new_dump.out), column_lines(old_dump.out)) << new_dump.out;
    EXPECT_EQ(column_lines(new_dump.out).size(), 3u) << new_dump.out;
  }
}

TEST(TblupgradeFile, ConvertsATableFileNamedDirectly) {
  SampleDb db;
  const auto before = records_before(db);
  for (const char* name : {"customers", "ledger", "stock"}) {
    const SampleTable& t = db.table(name);
    SCOPED_TRACE(name);
    const ProgramRun run = db.tblupgrade({"-f", "/" + t.file, "-s", t.dictionary});
    EXPECT_EQ(run.exit_code, kTblExitOk) << run.err;
    EXPECT_NE(run.err.find("File \"/" + t.file + "\" successfully converted"), std::string::npos) << run.err;
    expect_converted(db, t, before);
  }
  // The catalogue is not looked at in file mode, and no backup is made.
  EXPECT_FALSE(exists(db.file("sample/catalog.vdb.bak")));
  // A directory longer than 31 characters and a file name with a dot: the
  // new file lies beside the old one.
  const std::string dir = "sample/a folder name longer than thirty-one characters";
  std::filesystem::create_directories(db.file(dir));
  std::filesystem::copy_file(db.file(db.table("orders").file), db.file(dir + "/ORDERS.OLD"));
  const ProgramRun run = db.tblupgrade({"-f", "/" + dir + "/ORDERS.OLD", "-s", db.table("orders").dictionary});
  EXPECT_EQ(run.exit_code, kTblExitOk) << run.err;
  EXPECT_TRUE(exists(db.file(dir + "/ORDERS.OLD.bak")));
  EXPECT_TRUE(live_records(db.root(), dir + "/ORDERS_OLD.vdb") == before.at("orders"));
}

// The records of a table file in the key order of one index.
std::vector<std::string> records_in_key_order(const std::string& root, const std::string& rel, int32_t index) {
  test::EnvVar in_root("VORN_PLATFORM_ROOT", root.c_str());
  std::vector<std::string> out;
  VdbTable* t = nullptr;
  EXPECT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
  const std::string path = "/" + rel;
  EXPECT_EQ(vdb_table_open(t, 'R', path.c_str(), 32766, 0, 0), kStatusOk) << path;
  EXPECT_EQ(t->ops->vdb_op_index_first(t, index), kStatusOk) << path;
  std::vector<uint8_t> record(static_cast<size_t>(t->record_length) + 16);
  RowId id{};
  while (t->ops->vdb_op_next_record(t, index, 0, record.data(), &id) == kStatusOk)
    out.emplace_back(reinterpret_cast<const char*>(record.data()), static_cast<size_t>(t->record_length));
  t->ops->vdb_op_close(t);
  vdb_table_free(t);
  return out;
}

// The GRP field of a sample record (1-based positions 8 to 11).
std::string group_of(const std::string& record) { return record.substr(7, 4); }

TEST(TblupgradeIndexes, WithIndexesTheNewIndexesHoldTheOldRecordsInKeyOrder) {
  SampleDb db(1000);
  const SampleTable& t = db.table("orders");
  const std::vector<std::string> old_unique = records_in_key_order(db.root(), t.file, 1);
  const std::vector<std::string> old_groups = records_in_key_order(db.root(), t.file, 2);
  ASSERT_EQ(old_unique.size(), records_before(db).at("orders").size());
  const ProgramRun run = db.tblupgrade({"-i", "-f", "/" + t.file, "-s", t.dictionary});
  ASSERT_EQ(run.exit_code, kTblExitOk) << run.err;
  EXPECT_TRUE(records_in_key_order(db.root(), t.new_file, 1) == old_unique);
  // The index with duplicates: the same keys in the same order; among equal
  // keys the new index orders by row id, so the records are compared as sets.
  std::vector<std::string> new_groups = records_in_key_order(db.root(), t.new_file, 2);
  ASSERT_EQ(new_groups.size(), old_groups.size());
  for (size_t i = 0; i < new_groups.size(); ++i) ASSERT_EQ(group_of(new_groups[i]), group_of(old_groups[i])) << i;
  std::vector<std::string> sorted_old = old_groups;
  std::sort(sorted_old.begin(), sorted_old.end());
  std::sort(new_groups.begin(), new_groups.end());
  EXPECT_TRUE(new_groups == sorted_old);
  const ProgramRun dump = db.dictdump({"-s", "/" + t.new_file});
  EXPECT_NE(dump.out.find("CREATE UNIQUE INDEX \"orders3_A01\" ON orders3 (\"KEY\")"), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("\"orders3_A02\""), std::string::npos) << dump.out;
  // Without -i the index statements are parsed and skipped.
  SampleDb plain(100);
  ASSERT_EQ(plain.tblupgrade({"-f", "/" + t.file, "-s", t.dictionary}).exit_code, kTblExitOk);
  EXPECT_EQ(plain.dictdump({"-s", "/" + t.new_file}).out.find("INDEX"), std::string::npos);
}

// A converted table takes rows far beyond the record slots of the old file:
// its header lets it extend itself (byte 20: 50 %, mode 2). The schema text
// puts the index with duplicates (an index ending with the row id in type 7)
// before the unique one, so -i builds an index after it; both indexes then
// hold the old rows and the new ones.
TEST(TblupgradeGrowth, AConvertedTableGrowsBeyondItsOldSizeWithEveryIndex) {
  SampleDb db(100);  // 150 record slots
  const SampleTable& t = db.table("orders");
  ASSERT_TRUE(write_file(db.file("sample/dict/orders_dup_first.sq"),
                         "CREATE TABLE ORDERS\n(\n\"KEY\" CHAR(6) STARTBYTE 2,\n\"GRP\" CHAR(4) STARTBYTE 8,\n"
                         "\"TXT\" CHAR(4) STARTBYTE 12\n)\n\nCREATE INDEX ORDERS_A01 ON ORDERS (GRP)\n\n"
                         "CREATE UNIQUE INDEX ORDERS_A02 ON ORDERS (\"KEY\")\n"));
  const std::vector<std::string> old_rows = records_before(db).at("orders");
  const ProgramRun run = db.tblupgrade({"-i", "-f", "/" + t.file, "-s", "/sample/dict/orders_dup_first.sq"});
  ASSERT_EQ(run.exit_code, kTblExitOk) << run.err;
  const std::string converted = read_file(db.file(t.new_file));
  ASSERT_GT(converted.size(), 20u);
  EXPECT_EQ(static_cast<uint8_t>(converted[20]), 0x4A);

  constexpr int kNewRows = 2000;
  {
    test::EnvVar in_root("VORN_PLATFORM_ROOT", db.root().c_str());
    VdbTable* h = nullptr;
    ASSERT_EQ(vdb_table_new(nullptr, &h), kStatusOk);
    ASSERT_EQ(vdb_table_open(h, 'W', ("/" + t.new_file).c_str(), 32766, 0, 0), kStatusOk);
    ASSERT_EQ(h->record_length, 16);
    for (int n = 0; n < kNewRows; ++n) {
      char record[64];  // byte 0 (0: live), KEY, GRP and TXT: 16 bytes
      std::snprintf(record, sizeof record, "%cN%05dG%03dn%04d", 0, n, n % 7, n);
      RowId id{};
      ASSERT_EQ(h->ops->vdb_op_add_record(h, ByteSpan{reinterpret_cast<uint8_t*>(record), 16}, 0, &id), kStatusOk)
          << n;
    }
    EXPECT_EQ(h->ops->vdb_op_verify(h, 6), kStatusOk);
    h->ops->vdb_op_close(h);
    vdb_table_free(h);
  }
  const std::vector<std::string> by_key = records_in_key_order(db.root(), t.new_file, 2);
  ASSERT_EQ(by_key.size(), old_rows.size() + kNewRows);
  EXPECT_TRUE(std::is_sorted(by_key.begin(), by_key.end(),
                             [](const std::string& a, const std::string& b) { return a.substr(1, 6) < b.substr(1, 6); }));
  const std::vector<std::string> by_group = records_in_key_order(db.root(), t.new_file, 1);
  ASSERT_EQ(by_group.size(), by_key.size());
  EXPECT_TRUE(std::is_sorted(by_group.begin(), by_group.end(),
                             [](const std::string& a, const std::string& b) { return group_of(a) < group_of(b); }));
}

struct PatternCase {
  std::vector<std::string> patterns;
  std::vector<std::string> converted;
  int no_match_lines;
};

TEST(TblupgradePatterns, ConvertTheTablesWhoseNamesMatch) {
  const PatternCase cases[] = {
      {{"CUST*"}, {"customers"}, 0},                     // case-blind, over the whole name
      {{"cu"}, {}, 1},                                   // the whole name must match
      {{"?tock", "nothing*", "l*"}, {"stock", "ledger"}, 1},  // a pattern without a match goes on
      // A negated set; its members meet the name upper-cased.
      {{"[!CO]*"}, {"history", "ledger", "stock"}, 0},
      {{"*", "*"}, {"customers", "history", "ledger", "orders", "stock"}, 0},
      {{}, {}, 0},                                       // no pattern: only the backup
  };
  for (const PatternCase& c : cases) {
    SampleDb db(200);
    const auto before = records_before(db);
    std::vector<std::string> args = {"-d", "sample"};
    std::string shown;
    for (const std::string& p : c.patterns) {
      args.push_back(p);
      shown += p + " ";
    }
    SCOPED_TRACE(shown);
    const ProgramRun run = db.tblupgrade(args);
    EXPECT_EQ(run.exit_code, kTblExitOk) << run.err;
    EXPECT_EQ(count_of(run.err, "No table(s) found matching"), c.no_match_lines) << run.err;
    EXPECT_TRUE(exists(db.file("sample/catalog.vdb.bak")));
    for (const SampleTable& t : db.tables()) {
      if (std::find(c.converted.begin(), c.converted.end(), t.name) != c.converted.end())
        expect_converted(db, t, before);
      else
        expect_untouched(db, t);
    }
  }
}

struct SetupCase {
  const char* what;
  std::vector<std::string> args;
  int exit_code;
  const char* log_text;  // expected on the standard error ("" none)
  bool usage;
};

TEST(TblupgradeSetup, FailuresGiveTheirMessagesAndExitCodes) {
  const SetupCase cases[] = {
      {"-t is not accepted", {"-t", "5", "*"}, kTblExitSetup, "", true},
      {"an unknown option", {"-x"}, kTblExitSetup, "", true},
      {"-f without -s", {"-f", "/sample/data/cust2"}, kTblExitSetup, "Must have a tablename AND a .sq or .dd file\n", true},
      {"-s without -f", {"-s", "/sample/dict/customers.dd"}, kTblExitSetup,
       "Must have a tablename AND a .sq or .dd file\n", true},
      {"an unknown database", {"-d", "nosuch", "*"}, kTblExitSetup, "database 'nosuch' open failed 10039\n", false},
      {"a missing table file", {"-f", "/sample/data/missing", "-s", "/sample/dict/customers.dd"},
       kTblExitConversionFailed, "Conversion on file \"/sample/data/missing\" failed\n", false},
      {"a missing dictionary", {"-f", "/sample/data/ledger5", "-s", "/sample/dict/missing.dd"},
       kTblExitConversionFailed, "Conversion on file \"/sample/data/ledger5\" failed\n", false},
      {"a missing schema text", {"-f", "/sample/data/ledger5", "-s", "/sample/dict/missing.sq"},
       kTblExitConversionFailed, "Couldn't load sq file for \"ledger5\"", false},
      {"a schema that does not parse", {"-f", "/sample/data/ledger5", "-s", "/sample/data/bad.sq"},
       kTblExitConversionFailed, "Couldn't parse statement for ledger5, error Unexpected error parsing sql\n", false},
      {"an already converted file", {"-f", "/sample/data/cust2.vdb", "-s", "/sample/dict/customers.dd"},
       kTblExitOk, "Table \"/sample/data/cust2.vdb\" is already type 7 !\n", false},
  };
  SampleDb db(100);
  ASSERT_EQ(db.tblupgrade({"-d", "sample", "customers"}).exit_code, kTblExitOk);
  ASSERT_TRUE(write_file(db.file("sample/data/bad.sq"), "CREATE TABLE x ( A CHAR(2) STARTBYTE\n"));
  const std::regex line_start(R"(^[0-9]{2}:[0-9]{2}:[0-9]{2} \([0-9]+\) )");
  for (const SetupCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ProgramRun run = db.tblupgrade(c.args);
    // A failed file conversion leaves the file as it was.
    EXPECT_TRUE(exists(db.file("sample/data/ledger5")));
    EXPECT_FALSE(exists(db.file("sample/data/ledger5.vdb")));
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    if (c.log_text[0] != 0) {
      EXPECT_NE(run.err.find(c.log_text), std::string::npos) << run.err;
    }
    for (const std::string& line : split(run.err, '\n'))
      EXPECT_TRUE(std::regex_search(line, line_start)) << line;
    EXPECT_EQ(run.out.find("usage: tblupgrade [-i][-d database] [-l logfile] [-f filename] [-s .sq or .dd file] "
                           "tablenames\nrelease version 07.12.03.14250. Windows x86\n") == 0,
              c.usage)
        << run.out;
  }
}

TEST(TblupgradeSetup, AFailedTableEndsTheRunWithItsOwnExitCodeAndTheOthersConvert) {
  SampleDb db(300);
  const auto before = records_before(db);
  ASSERT_TRUE(plat::plat_file_delete(db.file("sample/dict/orders.sq")));
  const ProgramRun run = db.tblupgrade({"-d", "sample", "*"});
  EXPECT_EQ(run.exit_code, kTblExitConversionFailed) << run.err;
  EXPECT_NE(run.err.find("Couldn't load sq file for \"orders\""), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Conversion on table \"orders\" failed"), std::string::npos) << run.err;
  for (const SampleTable& t : db.tables()) {
    if (t.name == "orders")
      expect_untouched(db, t);
    else
      expect_converted(db, t, before);
  }
}

TEST(TblupgradeSetup, TheLogFileAndTheBackupAreMadeUnderTheCreationMask) {
  SampleDb db(50);
  const ProgramRun run = db.tblupgrade({"-l", "/upgrade.log", "-d", "sample", "customers"});
  EXPECT_EQ(run.exit_code, kTblExitOk);
  EXPECT_EQ(run.err, "");
  const std::string log = read_file(db.file("upgrade.log"));
  EXPECT_NE(log.find("Table \"customers\" successfully converted"), std::string::npos) << log;
  // The log is appended to by the next run.
  EXPECT_EQ(db.tblupgrade({"-l", "/upgrade.log", "-d", "sample", "customers"}).exit_code, kTblExitOk);
  EXPECT_NE(read_file(db.file("upgrade.log")).find("is already type 7"), std::string::npos);
  const uint32_t expected = 0666u & ~umask_get() & ~process_umask();
  EXPECT_EQ(file_mode(db.file("upgrade.log")), expected);
  EXPECT_EQ(file_mode(db.file("sample/catalog.vdb.bak")), expected);
}

// ---- The bytes of converted files --------------------------------------------------------------

// FNV-1a (64 bits) of a converted file's bytes, the two stamps that differ
// from run to run taken as zero: the header's index-change stamp (bytes
// 30-35: process tag and seconds) and the SCHEMA page's (page 1, bytes 11-16).
uint64_t converted_digest(const std::string& path, size_t* size) {
  std::string bytes = read_file(path);
  *size = bytes.size();
  for (size_t at : {size_t{30}, size_t{8192 + 11}})
    for (size_t i = at; i < at + 6 && i < bytes.size(); ++i) bytes[i] = 0;
  uint64_t h = 0xcbf29ce484222325ull;
  for (const char c : bytes) h = (h ^ static_cast<uint8_t>(c)) * 0x100000001b3ull;
  return h;
}

// Converted files are pinned byte for byte: the sample database's tables with
// their indexes (deleted records left out, so batches end in pages with
// room) and a table of 9,000 records, more than two batches, with its unique
// index; each header lets its file extend itself (byte 20: 50 %, mode 2). A
// change to how pages are taken, filled, linked or grown that moves a single
// byte fails here.
TEST(TblupgradeBytes, ConvertedFilesKeepTheirPinnedBytes) {
  struct Pinned {
    const char* file;
    size_t size;
    uint64_t digest;
  };
  SampleDb db(3000);
  ASSERT_EQ(db.tblupgrade({"-i", "-d", "sample", "*"}).exit_code, kTblExitOk);
  const std::string bench = db.file("bench");
  const std::string command =
      std::string(VORN_PYTHON) + " " + VORN_FIXTURE_GEN + "/sample_database.py --bench-table " + bench + " 9000";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  ASSERT_EQ(db.tblupgrade({"-i", "-f", "/bench", "-s", "/bench.sq"}).exit_code, kTblExitOk);
  const Pinned pinned[] = {
      {"sample/data/cust2.vdb", 221184, 0xe0b35dd543eefeefull},
      {"sample/data/orders3.vdb", 221184, 0xa8a0151a6ac2a9ceull},
      {"sample/data/STOCK4_VDB.vdb", 221184, 0xf045749e5707404cull},
      {"sample/data/ledger5.vdb", 221184, 0x1d4a77436af7b320ull},
      {"sample/data/hist6.vdb", 221184, 0xb185b416ab56e82dull},
      {"bench.vdb", 2105344, 0x8296122fcbbfc5f0ull},
  };
  for (const Pinned& p : pinned) {
    SCOPED_TRACE(p.file);
    size_t size = 0;
    const uint64_t digest = converted_digest(db.file(p.file), &size);
    EXPECT_EQ(size, p.size);
    EXPECT_EQ(digest, p.digest) << std::hex << digest;
  }
}

// Conversions killed with SIGKILL at random points, each followed by a run
// to the end: every table ends converted with every record.
TEST(LongTblupgradeKill, AKilledConversionIsCompletedByTheNextRun) {
  uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("VORN_TEST_SEED"); s != nullptr) seed = std::strtoull(s, nullptr, 10);
  std::printf("seed %llu (VORN_TEST_SEED)\n", static_cast<unsigned long long>(seed));
  std::mt19937_64 random(seed);
  // The time a whole run takes bounds the kill points.
  uint64_t full_ms = 0;
  std::map<std::string, std::vector<std::string>> before;  // the same for every copy
  {
    SampleDb db(600);
    before = records_before(db);
    const uint64_t t0 = plat::plat_perf_counter();
    ASSERT_EQ(db.tblupgrade({"-d", "sample", "*"}).exit_code, kTblExitOk);
    full_ms = (plat::plat_perf_counter() - t0) / 1000;
  }
  constexpr int kRuns = 20;
  int undone = 0;
  int finished = 0;
  for (int run = 0; run < kRuns; ++run) {
    SampleDb db(600);
    const uint64_t delay = random() % (full_ms + 1);
    SCOPED_TRACE("run " + std::to_string(run) + ", killed after " + std::to_string(delay) + " ms");
    plat::PlatObjectHandle h = db.start_tblupgrade({"-d", "sample", "*"});
    ASSERT_NE(h, nullptr);
    plat::plat_sleep_ms(delay);
    plat::plat_process_terminate(h, 9);
    db.wait_tblupgrade(h);
    const ProgramRun again = db.tblupgrade({"-d", "sample", "*"});
    EXPECT_EQ(again.exit_code, kTblExitOk) << again.err;
    undone += count_of(again.err, "the interrupted conversion was undone");
    finished += count_of(again.err, "the interrupted conversion was complete");
    for (const SampleTable& t : db.tables()) expect_converted(db, t, before);
    EXPECT_FALSE(exists(db.file("sample/catalog.vdb.cvt")));
    EXPECT_EQ(catalogue_entries(db).size(), 5u);
  }
  std::printf("%d runs: %d interrupted conversions undone, %d finished\n", kRuns, undone, finished);
}

}  // namespace
}  // namespace vorn
