// tblupgrade run as a real program over sample databases that the fixture
// generator makes (storage/tests/fixtures/gen/sample_database.py: old tables
// of versions 2 to 6 with .dd and .sq dictionaries and two indexes each).
// The converted tables are read through the engine from both files, the old
// one kept as "<file>.bak": every live record must be in the new file with
// the same bytes.
//
// Each test works in a platform root of its own; the program finds the
// database through VORN_SOURCES=/vconf.xml there.

#include "tools/tblupgrade/tblupgrade.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/plat_sys.h"
#include "platform/base/plat_time.h"
#include "platform/fs/plat_file.h"
#include "platform/kobj/plat_wait.h"
#include "platform/logon/tests/other_account.h"
#include "platform/proc/plat_process.h"
#include "runtime/chan/channel.h"
#include "runtime/config/vconf.h"
#include "runtime/pstat/pstat.h"
#include "sql/db/database.h"
#include "sql/ddl/ddl_check.h"
#include "sql/ddl/execute.h"
#include "storage/catalog/vdb_catalogue.h"
#include "storage/catalog/vdb_catalogue_layout.h"
#include "storage/core/vdb_errors.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"
#include "tools/tblupgrade/conversion_journal.h"
#include "tools/tblupgrade/convert.h"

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

// Waits for the program (killing it when it has not ended within
// timeout_ms: a run that does not end is a failure, and leaves nothing
// running) and collects what it wrote.
ProgramRun finish(plat::PlatObjectHandle h, const std::string& out_dir, uint32_t timeout_ms = 120000) {
  ProgramRun run;
  if (h == nullptr) {
    ADD_FAILURE() << "the program did not start";
    return run;
  }
  if (plat::plat_wait(h, timeout_ms) != WAIT_OBJECT_0) {
    ADD_FAILURE() << "the program did not end within " << timeout_ms << " ms";
    plat::plat_process_terminate(h, 9);
    EXPECT_EQ(plat::plat_wait(h, 60000), WAIT_OBJECT_0);
  }
  uint32_t code = 0;
  EXPECT_TRUE(plat::plat_process_exit_code(h, &code));
  plat::plat_close_handle(h);
  run.exit_code = static_cast<int>(code);
  run.out = read_file(out_dir + "/stdout.txt");
  run.err = read_file(out_dir + "/stderr.txt");
  return run;
}

// A database the generator makes with the arguments kind ROOT and
// then more (the sample database: "--sample-database" with its record
// slots per table), made once per process; each test copies it.
const std::string& template_of(const std::string& kind, const std::string& more) {
  static std::map<std::string, std::unique_ptr<TempDir>> made;
  std::unique_ptr<TempDir>& dir = made[kind + " " + more];
  if (dir == nullptr) {
    dir = std::make_unique<TempDir>();
    const std::string command = std::string(VORN_PYTHON) + " " + VORN_FIXTURE_GEN + "/sample_database.py " + kind +
                                " " + dir->path() + " " + more + " > " + dir->file("tables.txt");
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
  }
  return dir->path();
}

// A sample database in a root of its own.
class SampleDb {
 public:
  explicit SampleDb(int rows = 3000) : SampleDb("--sample-database", std::to_string(rows)) {}

  // The catalogue of another system: names outside plain ASCII words, one
  // empty table (sample_database.py --foreign-catalogue).
  static SampleDb foreign() { return SampleDb("--foreign-catalogue", ""); }

  // Two tables of `rows` record slots whose catalogue entries name their
  // files relative to the folder /s, where the catalogue lies
  // (sample_database.py --tiny-catalogue).
  static SampleDb tiny(int rows) { return SampleDb("--tiny-catalogue", std::to_string(rows), 2, "/s/vconf.xml"); }

  SampleDb(const std::string& kind, const std::string& more, size_t tables = 5,
           const std::string& sources = "/vconf.xml")
      : from_(template_of(kind, more)), sources_(sources) {
    copy_template();
    for (const std::string& line : split(read_file(from_ + "/tables.txt"), '\n')) {
      const std::vector<std::string> f = split(line, '|');
      if (f.size() != 6) continue;
      std::string name = f[0];
      std::transform(name.begin(), name.end(), name.begin(), [](char c) { return static_cast<char>(std::tolower(c)); });
      tables_.push_back(SampleTable{name, f[2], f[3], f[4] + f[5], new_file_of(f[2])});
    }
    EXPECT_EQ(tables_.size(), tables);
  }

  // Puts every file of the root back as the generator made it (the root's
  // other contents removed).
  void reset() const {
    for (const auto& entry : std::filesystem::directory_iterator(root_.path())) std::filesystem::remove_all(entry);
    copy_template();
  }

  const std::string& root() const { return root_.path(); }
  // The configuration, as VORN_SOURCES names it from anywhere.
  const std::string& sources() const { return sources_; }
  std::string file(const std::string& rel) const { return root_.file(rel); }
  const std::vector<SampleTable>& tables() const { return tables_; }
  const SampleTable& table(const std::string& name) const {
    for (const SampleTable& t : tables_)
      if (t.name == name) return t;
    ADD_FAILURE() << "no table " << name;
    return tables_.front();
  }

  ProgramRun tblupgrade(const std::vector<std::string>& args, uint32_t timeout_ms = 120000) const {
    return finish(start(VORN_TBLUPGRADE_EXE, root(), outputs_.path(), args), outputs_.path(), timeout_ms);
  }
  plat::PlatObjectHandle start_tblupgrade(const std::vector<std::string>& args) const {
    return start(VORN_TBLUPGRADE_EXE, root(), outputs_.path(), args);
  }
  ProgramRun wait_tblupgrade(plat::PlatObjectHandle h) const { return finish(h, outputs_.path()); }
  ProgramRun dictdump(const std::vector<std::string>& args) const {
    return finish(start(VORN_DICTDUMP_EXE, root(), outputs_.path(), args), outputs_.path());
  }

 private:
  void copy_template() const {
    std::filesystem::copy(from_, root_.path(), std::filesystem::copy_options::recursive);
    std::filesystem::remove(root_.file("tables.txt"));
  }

  // The test hands native paths, whatever platform root the caller's
  // environment names; it names the database's root where it means it.
  test::EnvVar native_paths_{"VORN_PLATFORM_ROOT", nullptr};
  std::string from_;
  std::string sources_;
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
  test::EnvVar sources("VORN_SOURCES", db.sources().c_str());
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

// The catalogue entries with their fields only: byte 0 of a record is its
// status byte, which the engine sets to 0 when it adds the record.
std::map<std::string, std::string> entry_fields(const SampleDb& db) {
  std::map<std::string, std::string> out = catalogue_entries(db);
  for (auto& [name, entry] : out) entry[0] = ' ';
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

// The engine's deepest verification of a table file (every row's key found
// in each index, the indexes in order, the counts agreeing).
StatusCode deepest_verification(const std::string& root, const std::string& rel) {
  test::EnvVar in_root("VORN_PLATFORM_ROOT", root.c_str());
  VdbTable* h = nullptr;
  StatusCode s = vdb_table_new(nullptr, &h);
  if (s == kStatusOk) s = vdb_table_open(h, 'R', ("/" + rel).c_str(), 32766, 0, 0);
  if (s != kStatusOk) {
    vdb_table_free(h);
    return s;
  }
  s = h->ops->vdb_op_verify(h, 6);
  h->ops->vdb_op_close(h);
  vdb_table_free(h);
  return s;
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

// A table of 9,000 records (more than two batches) converted with its unique
// index, its old records lying in key order and in an order that is not: the
// new file passes the engine's deepest verification (every row's key found
// in the index, the index in order, the counts agreeing) and the index
// gives every old record once, in key order.
struct IndexedOrderCase {
  const char* name;
  const char* order;  // the generator's order argument
};

TEST(TblupgradeIndexes, AnIndexBuiltWithTheConversionVerifiesForOrderedAndShuffledTables) {
  const IndexedOrderCase cases[] = {{"ordered", ""}, {"shuffled", " --shuffled"}};
  constexpr int kRows = 9000;
  for (const IndexedOrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    SampleDb db(100);
    const std::string command = std::string(VORN_PYTHON) + " " + VORN_FIXTURE_GEN +
                                "/sample_database.py --bench-table " + db.file("bench") + " " +
                                std::to_string(kRows) + c.order;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const std::vector<std::string> old_rows = live_records(db.root(), "bench");
    ASSERT_EQ(old_rows.size(), static_cast<size_t>(kRows));
    const ProgramRun run = db.tblupgrade({"-i", "-f", "/bench", "-s", "/bench.sq"});
    ASSERT_EQ(run.exit_code, kTblExitOk) << run.err;
    EXPECT_EQ(deepest_verification(db.root(), "bench.vdb"), kStatusOk);
    // The records hold their key at the front, so key order is byte order.
    EXPECT_TRUE(records_in_key_order(db.root(), "bench.vdb", 1) == old_rows);
  }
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
      {"an unknown database", {"-d", "nosuch", "*"}, kTblExitSetup,
       "database 'nosuch' open failed 10039\n", false},
      {"an unknown database is explained", {"-d", "nosuch", "*"}, kTblExitSetup,
       "vconf.xml has no service 'nosuch': -d names the database's service (default system)\n", false},
      {"a missing table file", {"-f", "/sample/data/missing", "-s", "/sample/dict/customers.dd"},
       kTblExitConversionFailed, "Conversion on file \"/sample/data/missing\" failed\n", false},
      {"a missing table file is named, with the status's text",
       {"-f", "/sample/data/missing", "-s", "/sample/dict/customers.dd"}, kTblExitConversionFailed,
       "Failed to open file \"/sample/data/missing\", error 80004: Unable to open table\n", false},
      {"a missing dictionary", {"-f", "/sample/data/ledger5", "-s", "/sample/dict/missing.dd"},
       kTblExitConversionFailed, "Conversion on file \"/sample/data/ledger5\" failed\n", false},
      {"a missing dictionary is named",
       {"-f", "/sample/data/ledger5", "-s", "/sample/dict/missing.dd"}, kTblExitConversionFailed,
       "Couldn't load dictionary for \"ledger5\", error Wcould not open dictionary, file /sample/dict/missing.dd\n",
       false},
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

TEST(TblupgradeSetup, AMissingConfigurationIsExplained) {
  SampleDb db(10);
  ASSERT_TRUE(plat::plat_file_delete(db.file("vconf.xml")));
  const ProgramRun run = db.tblupgrade({"*"});
  EXPECT_EQ(run.exit_code, kTblExitSetup);
  for (const char* line : {"database 'system' open failed 10007\n",
                           ") Unable to find database configuration file\n",
                           ") The database configuration file (the service configuration vconf.xml) is looked for at "
                           "the path VORN_SOURCES names, "})
    EXPECT_NE(run.err.find(line), std::string::npos) << run.err;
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

// The log file is made under the creation masks; the catalogue's backup
// takes the catalogue's own mode (whatever the masks), so that it opens the
// catalogue's bytes to no one the catalogue does not.
TEST(TblupgradeSetup, TheLogFileIsMadeUnderTheCreationMaskAndTheBackupTakesTheCataloguesMode) {
  SampleDb db(50);
  ASSERT_EQ(::chmod(db.file("sample/catalog.vdb").c_str(), 0640), 0);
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
  EXPECT_EQ(file_mode(db.file("sample/catalog.vdb.bak")), 0640u);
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

// ---- Catalogue names and the catalogue walk -----------------------------------------------------

struct ForeignCase {
  std::vector<std::string> patterns;
  std::vector<std::string> converted;
};

// Another system's catalogue: a name with a letter outside ASCII, one whose
// key holds a blank for its apostrophe, and an empty table under a
// company/module name. Each matching table converts exactly once (the walk
// goes on after it and ends), its new entry is found by its own name and
// keeps the old entry's company and module, and the empty one converts too.
TEST(TblupgradeForeignCatalogue, EachMatchingTableConvertsOnceWhateverItsName) {
  const ForeignCase cases[] = {
      {{"M*"}, {"müller"}},
      {{"o*"}, {"o'brien"}},
      {{"AB_CD_*"}, {"ab_cd_notes"}},
      {{"*"}, {"müller", "o'brien", "accounts", "ab_cd_notes", "items"}},
  };
  for (const ForeignCase& c : cases) {
    SampleDb db = SampleDb::foreign();
    SCOPED_TRACE(c.patterns[0]);
    const auto before = records_before(db);
    ASSERT_TRUE(before.at("ab_cd_notes").empty());
    std::vector<std::string> args = {"-d", "sample"};
    args.insert(args.end(), c.patterns.begin(), c.patterns.end());
    const ProgramRun run = db.tblupgrade(args, 60000);
    EXPECT_EQ(run.exit_code, kTblExitOk) << run.err;
    EXPECT_EQ(count_of(run.err, "successfully converted"), static_cast<int>(c.converted.size())) << run.err;
    EXPECT_EQ(count_of(run.err, "already type 7"), 0) << run.err;
    const auto entries = catalogue_entries(db);
    EXPECT_EQ(entries.size(), 5u);
    for (const SampleTable& t : db.tables()) {
      SCOPED_TRACE(t.name);
      if (std::find(c.converted.begin(), c.converted.end(), t.name) == c.converted.end()) {
        expect_untouched(db, t);
        continue;
      }
      expect_converted(db, t, before);
      ASSERT_EQ(entries.count(t.name), 1u);
      EXPECT_EQ(trimmed_field(entries.at(t.name), kOldCatPath, kOldCatPathWidth), "/" + t.new_file);
      EXPECT_EQ(entries.at(t.name).substr(kOldCatCompany, 4), t.company_module);
    }
    const ProgramRun again = db.tblupgrade(args, 60000);
    EXPECT_EQ(again.exit_code, kTblExitOk) << again.err;
    EXPECT_EQ(count_of(again.err, "is already type 7 !"), static_cast<int>(c.converted.size())) << again.err;
  }
}

// A database whose "catalogue" is an ordinary table: the walk meets each of
// its records once, each fails to convert, and the run ends.
TEST(TblupgradeWalk, AFileThatIsNoCatalogueIsWalkedOnceToItsEnd) {
  SampleDb db(50);
  std::filesystem::copy_file(db.file(db.table("customers").file), db.file("sample/plain.vdb"));
  std::string config = read_file(db.file("vconf.xml"));
  const std::string service = "    <service>\n      <name>plain</name>\n      <catalogue>/sample/plain.vdb</catalogue>\n"
                              "    </service>\n";
  config.insert(config.find("  </services>"), service);
  ASSERT_TRUE(write_file(db.file("vconf.xml"), config));
  const size_t live = records_before(db).at("customers").size();
  const ProgramRun run = db.tblupgrade({"-d", "plain", "*"}, 60000);
  EXPECT_EQ(run.exit_code, kTblExitConversionFailed) << run.err;
  EXPECT_EQ(count_of(run.err, "Conversion on table"), static_cast<int>(live)) << run.err;
  for (const SampleTable& t : db.tables()) expect_untouched(db, t);
}

// ---- Schema texts ---------------------------------------------------------------------------------

struct SplitCase {
  const char* what;
  std::string text;
  std::vector<std::string> starts;  // what each statement begins with
};

TEST(TblupgradeSchema, CommentsOfTheSchemaTextHideTheirQuotesAndWords) {
  const SplitCase cases[] = {
      {"comment lines with apostrophes",
       "# the table's columns\nCREATE TABLE t\n(A CHAR(2))\n# it's indexed\nCREATE INDEX i ON t (A)\n",
       {"CREATE TABLE t", "CREATE INDEX i"}},
      {"an indented comment line", "  # don't\nCREATE TABLE t (A CHAR(2))\n\nCREATE INDEX i ON t (A)\n",
       {"CREATE TABLE t", "CREATE INDEX i"}},
      {"a comment block", "CREATE TABLE t (A CHAR(2))\n/* it's\nCREATE INDEX x ON t (A)\n*/\nCREATE INDEX i ON t (A)\n",
       {"CREATE TABLE t", "CREATE INDEX i"}},
      {"a '#' inside a text", "CREATE TABLE t (A CHAR(2) NAME 'a # b')\nCREATE INDEX i ON t (A)\n",
       {"CREATE TABLE t", "CREATE INDEX i"}},
      {"a doubled quote", "CREATE TABLE t (A CHAR(2) NAME 'it''s')\n# done\nCREATE INDEX i ON t (A)\n",
       {"CREATE TABLE t", "CREATE INDEX i"}},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.what);
    size_t starts[8];
    const size_t n = schema_statement_starts(c.text.c_str(), starts, 8);
    ASSERT_EQ(n, c.starts.size());
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(c.text.substr(starts[i], c.starts[i].size()), c.starts[i]);
  }
}

TEST(TblupgradeIndexes, AnApostropheInACommentLineHidesNoIndex) {
  SampleDb db(100);
  const SampleTable& t = db.table("orders");
  std::string text = read_file(db.file(t.dictionary.substr(1)));
  text.insert(text.find("CREATE UNIQUE INDEX"), "# the order's key\n");
  ASSERT_TRUE(write_file(db.file("sample/dict/commented.sq"), text));
  const ProgramRun run = db.tblupgrade({"-i", "-f", "/" + t.file, "-s", "/sample/dict/commented.sq"});
  ASSERT_EQ(run.exit_code, kTblExitOk) << run.err;
  const ProgramRun dump = db.dictdump({"-s", "/" + t.new_file});
  EXPECT_NE(dump.out.find("CREATE UNIQUE INDEX \"orders3_A01\""), std::string::npos) << dump.out;
  EXPECT_NE(dump.out.find("\"orders3_A02\""), std::string::npos) << dump.out;
}

struct NoTableCase {
  const char* what;
  const char* text;
};

// A conversion that makes no table has failed: the old entry and file stay,
// nothing is renamed, and the catalogue (so the next run's backup) keeps the
// table.
TEST(TblupgradeSchema, ASchemaThatCreatesNoTableFailsAndKeepsTheTable) {
  const NoTableCase cases[] = {
      {"an empty text", ""},
      {"comment lines only", "# the orders table\n# none here\n"},
      {"blank lines only", "\n  \n\t\n"},
      {"an index statement only", "CREATE INDEX ORDERS_A02 ON ORDERS (GRP)\n"},
  };
  for (const NoTableCase& c : cases) {
    SCOPED_TRACE(c.what);
    SampleDb db(100);
    const SampleTable& orders = db.table("orders");
    ASSERT_TRUE(write_file(db.file(orders.dictionary.substr(1)), c.text));
    const auto entries_before = entry_fields(db);
    const ProgramRun run = db.tblupgrade({"-d", "sample", "orders"});
    EXPECT_EQ(run.exit_code, kTblExitConversionFailed) << run.err;
    EXPECT_NE(run.err.find("the schema holds no CREATE TABLE"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("Conversion on table \"orders\" failed"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("successfully converted"), std::string::npos) << run.err;
    expect_untouched(db, orders);
    EXPECT_TRUE(entry_fields(db) == entries_before);
    EXPECT_FALSE(exists(db.file("sample/catalog.vdb.cvt")));
    // File mode fails the same way.
    const ProgramRun file = db.tblupgrade({"-f", "/" + orders.file, "-s", orders.dictionary});
    EXPECT_EQ(file.exit_code, kTblExitConversionFailed) << file.err;
    expect_untouched(db, orders);
    EXPECT_FALSE(exists(db.file(orders.file + ".cvt")));
  }
}

// ---- The conversion journal -----------------------------------------------------------------------

// The identity of the file at a real path (unknown when nothing is there).
FileIdentity identity_at(const std::string& path) {
  plat::PlatFileInfo info;
  return plat::plat_file_info_native(path, info) ? file_identity(info) : FileIdentity{};
}

// The journal a catalogue conversion of customers writes before it deletes
// the old entry.
ConversionJournal customers_journal(const SampleDb& db) {
  ConversionJournal j;
  j.has_entry = true;
  const std::string entry = catalogue_entries(db).at("customers");
  std::memcpy(j.entry, entry.data(), kOldCatEntrySize);
  j.catalogue = identity_at(db.file("sample/catalog.vdb"));
  j.old_file = identity_at(db.file(db.table("customers").file));
  j.table_name = "customers";
  j.old_path = "/" + db.table("customers").file;
  j.new_path = "/" + db.table("customers").new_file;
  return j;
}

struct RefusedJournalCase {
  const char* what;
  bool file_mode;
  void (*change)(ConversionJournal& j);
};

void set_entry_path(ConversionJournal& j, const char* path) {
  std::memset(j.entry + kOldCatPath, ' ', kOldCatPathWidth);
  std::memcpy(j.entry + kOldCatPath, path, std::strlen(path));
}

// A journal is acted on only for the files its own conversion could have
// touched: one that names any other file (or another table's entry) is
// left alone, nothing is changed, and the run stops with exit code 99.
TEST(TblupgradeJournal, AJournalNamingOtherFilesIsRefusedAndTouchesNothing) {
  const RefusedJournalCase cases[] = {
      {"a new file that is not the old file's converted name", false,
       [](ConversionJournal& j) { j.new_path = "/victim.txt"; }},
      {"a finished conversion of a file that is not the entry's", false,
       [](ConversionJournal& j) {
         j.phase = kJournalRebuilt;
         j.old_path = "/victim.txt";
         j.new_path = convert_new_path("/victim.txt");
       }},
      {"a table name that is not the entry's", false, [](ConversionJournal& j) { j.table_name = "orders"; }},
      {"an entry naming another file than the catalogue's entry", false,
       [](ConversionJournal& j) {
         set_entry_path(j, "/victim.txt");
         j.old_path = "/victim.txt";
         j.new_path = "/victim_txt.vdb";
       }},
      {"file mode: a new file that is not the converted name", true,
       [](ConversionJournal& j) {
         j.has_entry = false;
         j.table_name = "cust2";
         j.new_path = "/victim.txt";
       }},
      {"file mode: a finished conversion of another file", true,
       [](ConversionJournal& j) {
         j.has_entry = false;
         j.phase = kJournalRebuilt;
         j.old_path = "/victim.txt";
         j.new_path = convert_new_path("/victim.txt");
       }},
      {"file mode: a journal with a catalogue entry", true, [](ConversionJournal&) {}},
  };
  for (const RefusedJournalCase& c : cases) {
    SCOPED_TRACE(c.what);
    SampleDb db(50);
    const SampleTable& customers = db.table("customers");
    ASSERT_TRUE(write_file(db.file("victim.txt"), "keep me"));
    ASSERT_TRUE(write_file(db.file("victim_txt.vdb"), "keep me too"));
    ConversionJournal j = customers_journal(db);
    c.change(j);
    const std::string journal = db.file(c.file_mode ? customers.file + ".cvt" : "sample/catalog.vdb.cvt");
    ASSERT_TRUE(journal_write(journal, j));
    const auto entries_before = catalogue_entries(db);
    const ProgramRun run = c.file_mode ? db.tblupgrade({"-f", "/" + customers.file, "-s", customers.dictionary})
                                       : db.tblupgrade({"-d", "sample", "customers"});
    EXPECT_EQ(run.exit_code, kTblExitSetup) << run.err;
    EXPECT_NE(run.err.find(".cvt is left alone: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(".cvt and run tblupgrade again"), std::string::npos) << run.err;
    EXPECT_EQ(read_file(db.file("victim.txt")), "keep me");
    EXPECT_EQ(read_file(db.file("victim_txt.vdb")), "keep me too");
    EXPECT_TRUE(exists(journal));
    expect_untouched(db, customers);
    EXPECT_TRUE(catalogue_entries(db) == entries_before);
  }
}

// A journal that says the records were all copied, over a new file whose
// bytes never reached the disk (zeros, as a power cut leaves a file that
// was never flushed): the next run trusts the old file instead, brings it
// back from ".bak", puts the old entry back, and converts the table again.
TEST(TblupgradeJournal, AFinishedJournalOverANewFileThatIsNoTableIsUndoneAndTheTableConvertedAgain) {
  SampleDb db(50);
  const SampleTable& customers = db.table("customers");
  const auto before = records_before(db);
  ConversionJournal j = customers_journal(db);
  ASSERT_EQ(db.tblupgrade({"-d", "sample", "customers"}).exit_code, kTblExitOk);
  const std::string new_file = db.file(customers.new_file);
  ASSERT_TRUE(write_file(new_file, std::string(read_file(new_file).size(), '\0')));
  j.new_file = identity_at(new_file);
  j.phase = kJournalRebuilt;
  const std::string journal = db.file("sample/catalog.vdb.cvt");
  ASSERT_TRUE(journal_write(journal, j));
  const ProgramRun run = db.tblupgrade({"-d", "sample", "customers"});
  EXPECT_EQ(run.exit_code, kTblExitOk) << run.err;
  EXPECT_NE(run.err.find("is not a sound table; the interrupted conversion is undone"), std::string::npos) << run.err;
  expect_converted(db, customers, before);
  EXPECT_FALSE(exists(journal));
}

struct DamagedJournalCase {
  const char* what;
  std::string (*bytes)(const std::string& valid);
  const char* held;  // what the message says the file held
};

// A journal that cannot be read stops the run before anything changes (the
// backup of the interrupted run included), says which file it is, what it
// held and how to go on; once it is removed, the run converts.
TEST(TblupgradeJournal, ADamagedJournalStopsTheRunAndSaysWhatItHeld) {
  const DamagedJournalCase cases[] = {
      {"an empty file", [](const std::string&) { return std::string(); }, "it is empty"},
      {"text", [](const std::string&) { return std::string("not a journal\n"); },
       "its 14 bytes do not begin with a journal header"},
      {"an unknown phase",
       [](const std::string& v) {
         std::string b = v;
         b[kJournalPhase] = 7;
         return b;
       },
       "its phase byte is 7, neither 1 nor 2"},
      {"a cut journal", [](const std::string& v) { return v.substr(0, v.size() - 3); },
       "bytes end before, or go on after, its three names"},
  };
  for (const DamagedJournalCase& c : cases) {
    SCOPED_TRACE(c.what);
    SampleDb db(50);
    const SampleTable& customers = db.table("customers");
    const std::string journal = db.file("sample/catalog.vdb.cvt");
    ASSERT_TRUE(journal_write(journal, customers_journal(db)));
    ASSERT_TRUE(write_file(journal, c.bytes(read_file(journal))));
    ASSERT_TRUE(write_file(db.file("sample/catalog.vdb.bak"), "the backup of the interrupted run"));
    const ProgramRun run = db.tblupgrade({"-d", "sample", "customers"});
    EXPECT_EQ(run.exit_code, kTblExitSetup) << run.err;
    EXPECT_NE(run.err.find("Conversion journal /sample/catalog.vdb.cvt is left alone: "), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find(c.held), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("remove /sample/catalog.vdb.cvt and run tblupgrade again"), std::string::npos)
        << run.err;
    EXPECT_EQ(read_file(db.file("sample/catalog.vdb.bak")), "the backup of the interrupted run");
    expect_untouched(db, customers);
    ASSERT_TRUE(plat::plat_file_delete(journal));
    const ProgramRun after = db.tblupgrade({"-d", "sample", "customers"});
    EXPECT_EQ(after.exit_code, kTblExitOk) << after.err;
  }
  // File mode: the journal beside the file.
  SampleDb db(50);
  const SampleTable& customers = db.table("customers");
  ASSERT_TRUE(write_file(db.file(customers.file + ".cvt"), ""));
  const ProgramRun run = db.tblupgrade({"-f", "/" + customers.file, "-s", customers.dictionary});
  EXPECT_EQ(run.exit_code, kTblExitSetup) << run.err;
  EXPECT_NE(run.err.find("/" + customers.file + ".cvt is left alone: it is empty"), std::string::npos) << run.err;
  expect_untouched(db, customers);
}

// The engine set up as the program sets it up, in this process, with the
// sample database open for writing.
class InProcessConversion {
 public:
  explicit InProcessConversion(const SampleDb& db)
      : root_("VORN_PLATFORM_ROOT", db.root().c_str()), sources_("VORN_SOURCES", "/vconf.xml") {
    vconf_forget_location();
    vdb_errors_register();
    ddl_install();
    ddl_upgrade_switch = 1;
    partition_ = pstat_claim_partition();
    const int32_t writing[2] = {1, 0};
    EXPECT_EQ(db_open(nullptr, &db_, "sample", "vcc", nullptr, writing), kStatusOk);
    if (db_ != nullptr) db_->partition = static_cast<int16_t>(partition_);
  }
  ~InProcessConversion() {
    if (db_ != nullptr) db_close(db_);
    if (partition_ > 0) pstat_release_partition();
    ddl_upgrade_switch = 0;
    vconf_forget_location();
  }
  VdbDatabase* db() const { return db_; }

 private:
  test::EnvVar root_;
  test::EnvVar sources_;
  int partition_ = -1;
  VdbDatabase* db_ = nullptr;
};

// When the journal cannot be marked complete, the old file is not moved:
// the conversion is undone while everything is in its place, so that no
// later recovery can take back a finished conversion whose old file is gone.
TEST(TblupgradeJournal, AJournalThatCannotBeMarkedCompleteUndoesTheConversion) {
  SampleDb db(50);
  const SampleTable& customers = db.table("customers");
  const auto entries_before = entry_fields(db);
  {
    InProcessConversion run(db);
    ASSERT_NE(run.db(), nullptr);
    // The third journal write marks it complete (the first records the
    // conversion, the second the new file CREATE TABLE made).
    test::FaultInjection fault(test::FaultCall::kRename, 3, EIO);
    fault.only_paths_ending(".cvt.tmp");
    EXPECT_EQ(convert_table(run.db(), "customers", 0), kConvertJournalWrite);
    EXPECT_EQ(fault.failed(), 1);
  }
  expect_untouched(db, customers);
  EXPECT_FALSE(exists(db.file("sample/catalog.vdb.cvt")));
  EXPECT_TRUE(entry_fields(db) == entries_before);
}

// A flush of the new file that fails undoes the conversion: the one that
// starts once the records are copied (while the indexes are built) as much
// as the one before the journal says the copy is done. A failed flush
// reports its error once, so the later one alone would pass over the first.
TEST(TblupgradeJournal, AFailedFlushOfTheNewFileUndoesTheConversion) {
  for (int k = 1;; ++k) {
    SCOPED_TRACE(k);
    SampleDb db(50);
    const SampleTable& customers = db.table("customers");
    const auto entries_before = entry_fields(db);
    int failed = 0;
    {
      InProcessConversion run(db);
      ASSERT_NE(run.db(), nullptr);
      test::FaultInjection fault(test::FaultCall::kFsync, k, EIO);
      fault.only_files_ending(customers.new_file);
      const StatusCode s = convert_table(run.db(), "customers", 1);
      failed = fault.failed();
      EXPECT_EQ(s == kStatusOk, failed == 0);
    }
    if (failed == 0) {
      EXPECT_EQ(k, 3);  // the early flush and the last one
      EXPECT_TRUE(exists(db.file(customers.new_file)));
      break;
    }
    expect_untouched(db, customers);
    EXPECT_TRUE(entry_fields(db) == entries_before);
  }
}

// The backup is the catalogue as it was before the run, byte for byte.
TEST(TblupgradeSetup, TheCatalogueBackupHoldsTheCatalogueAsItWas) {
  SampleDb db(50);
  const std::string before = read_file(db.file("sample/catalog.vdb"));
  ASSERT_EQ(db.tblupgrade({"-d", "sample"}).exit_code, kTblExitOk);
  EXPECT_TRUE(read_file(db.file("sample/catalog.vdb.bak")) == before);
  EXPECT_TRUE(read_file(db.file("sample/catalog.vdb")) == before);
  ASSERT_EQ(db.tblupgrade({"-d", "sample", "customers"}).exit_code, kTblExitOk);
  EXPECT_TRUE(read_file(db.file("sample/catalog.vdb.bak")) == before);
}

// A backup that holds the catalogue's bytes already is kept as it is (the
// same file, not written again); one that differs in its length or in one
// byte is replaced by the catalogue's bytes.
TEST(TblupgradeSetup, ABackupHoldingTheCatalogueIsKeptAndAnyOtherReplaced) {
  SampleDb db(50);
  const std::string catalogue = read_file(db.file("sample/catalog.vdb"));
  const std::string backup = db.file("sample/catalog.vdb.bak");
  auto inode = [&] {
    struct stat st {};
    return stat(backup.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  ASSERT_EQ(db.tblupgrade({"-d", "sample"}).exit_code, kTblExitOk);
  const ino_t made = inode();
  ASSERT_NE(made, ino_t{0});
  ASSERT_EQ(db.tblupgrade({"-d", "sample", "nothing"}).exit_code, kTblExitOk);
  EXPECT_EQ(inode(), made);
  EXPECT_TRUE(read_file(backup) == catalogue);
  std::string one_byte = catalogue;
  one_byte[one_byte.size() / 2] ^= 1;
  for (const std::string& stale : {std::string("another backup"), one_byte}) {
    ASSERT_TRUE(write_file(backup, stale));
    ASSERT_EQ(db.tblupgrade({"-d", "sample"}).exit_code, kTblExitOk);
    EXPECT_TRUE(read_file(backup) == catalogue) << stale.size();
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

// Adds an entry to db's catalogue: the entry of `like` with another name
// and table path.
void add_catalogue_entry(const SampleDb& db, const std::string& like, const std::string& name,
                         const std::string& path) {
  std::string entry = catalogue_entries(db).at(like);
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  auto put = [&](uint32_t at, uint32_t width, const std::string& text) {
    entry.replace(at, width, (text + std::string(width, ' ')).substr(0, width));
  };
  put(kOldCatName, kOldCatNameWidth, upper);
  put(kOldCatPath, kOldCatPathWidth, path);
  put(kOldCatGivenName, kOldCatGivenNameWidth, name);
  put(kOldCatLowerName, kOldCatNameWidth, name);
  entry[0] = 0;
  test::EnvVar in_root("VORN_PLATFORM_ROOT", db.root().c_str());
  VdbTable* t = nullptr;
  ASSERT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
  ASSERT_EQ(vdb_table_open(t, 'W', "/s/catalog.vdb", 32766, 0, 0), kStatusOk);
  RowId id{};
  EXPECT_EQ(t->ops->vdb_op_add_record(t, ByteSpan{reinterpret_cast<uint8_t*>(entry.data()), kOldCatEntrySize}, 0, &id),
            kStatusOk);
  t->ops->vdb_op_close(t);
  vdb_table_free(t);
}

// ---- Folders other accounts may write ------------------------------------------------------------

// A database as the sessions share it: its catalogue, tables and
// dictionaries belong to the tables' owner, an account of the object group
// (as the sessions' accounts are), in folders the group may write (02775).
// Outside it lie what a run must never touch: a private file of root's in a
// folder of root's alone, and a private table of a third account in a
// folder of its own. tblupgrade runs as root or as the tables' owner, as a
// real process under a time limit.
constexpr uint32_t kTableOwner = 4244;
constexpr uint32_t kThirdAccount = 4245;
constexpr int kRunLimitSeconds = 90;

uint32_t object_group() { return static_cast<uint32_t>(std::stoul(plat::kTestObjectGroup)); }

struct Runner {
  const char* label;
  bool root;
};
constexpr Runner kRunners[] = {{"root", true}, {"the tables' owner", false}};

// What a file is: its bytes, permission bits and owners (or that nothing,
// not even a link, bears the name).
struct FileState {
  bool exists = false;
  std::string bytes;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  bool operator==(const FileState&) const = default;
};

FileState file_state(const std::string& path) {
  FileState f;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return f;
  f.exists = true;
  f.mode = st.st_mode & 07777;
  f.uid = st.st_uid;
  f.gid = st.st_gid;
  if (S_ISREG(st.st_mode)) f.bytes = read_file(path);
  return f;
}

bool set_owner(const std::string& path, uint32_t uid, uint32_t gid, mode_t mode) {
  return ::chown(path.c_str(), uid, gid) == 0 && ::chmod(path.c_str(), mode) == 0;
}

class SharedDatabase {
 public:
  SharedDatabase() {
    const uint32_t group = object_group();
    EXPECT_TRUE(plat::test_open_to_others(db_.root()));
    for (const char* folder : {"sample", "sample/data", "sample/dict"})
      EXPECT_TRUE(set_owner(db_.file(folder), kTableOwner, group, 02775)) << folder;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(db_.file("sample")))
      if (entry.is_regular_file()) {
        EXPECT_TRUE(set_owner(entry.path().string(), kTableOwner, group, 0664));
      }
    std::filesystem::create_directories(db_.file("private"));
    EXPECT_TRUE(write_file(db_.file("private/secret"), "root's own\n"));
    EXPECT_TRUE(set_owner(db_.file("private/secret"), 0, 0, 0600));
    EXPECT_TRUE(set_owner(db_.file("private"), 0, 0, 0700));
    std::filesystem::create_directories(db_.file("home/acca"));
    EXPECT_TRUE(write_file(db_.file("home/acca/ledger.vdb"), read_file(db_.file(db_.table("ledger").file))));
    EXPECT_TRUE(set_owner(db_.file("home/acca/ledger.vdb"), kThirdAccount, kThirdAccount, 0600));
    EXPECT_TRUE(set_owner(db_.file("home/acca"), kThirdAccount, kThirdAccount, 0700));
    // The run folders of the platform as a run of root's makes them, for
    // the owner's runs to find (the root of a test is root's alone).
    const ProgramRun first = run(kRunners[0], {"-d", "sample", "nothing"});
    EXPECT_EQ(first.exit_code, kTblExitOk) << first.err;
    std::filesystem::remove(db_.file("sample/catalog.vdb.bak"));
  }

  const SampleDb& db() const { return db_; }
  std::string file(const std::string& rel) const { return db_.file(rel); }

  // The files outside the database, as they are.
  std::map<std::string, FileState> outside() const {
    std::map<std::string, FileState> out;
    for (const char* rel : {"private", "private/secret", "home/acca", "home/acca/ledger.vdb", "home/acca/ledger"})
      out[rel] = file_state(db_.file(rel));
    return out;
  }

  // Runs tblupgrade with args as who, in a process of its own, killed when
  // it has not ended within the limit (a failure: a run waited). The
  // standard error and the log file /sample/upgrade.log (when it is a
  // regular file) are what the run said.
  ProgramRun run(const Runner& who, const std::vector<std::string>& args) const {
    ProgramRun r;
    const std::string out_path = outputs_.file("stdout.txt");
    const std::string err_path = outputs_.file("stderr.txt");
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    std::vector<std::string> env = base_env(db_.root());
    env.push_back(std::string("VORN_OBJECT_GROUP=") + plat::kTestObjectGroup);
    std::vector<std::string> words = {VORN_TBLUPGRADE_EXE};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const gid_t group = object_group();
    test::Child child = test::fork_child([&] {
      if (::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) return 120;
      if (!who.root && (::setgroups(1, &group) != 0 || ::setgid(group) != 0 || ::setuid(kTableOwner) != 0)) return 121;
      ::execve(argv[0], argv.data(), envp.data());
      return 122;
    });
    ::close(out);
    ::close(err);
    r.exit_code = child.wait_for(std::chrono::seconds(kRunLimitSeconds));
    EXPECT_NE(r.exit_code, test::kChildTimedOut) << "the run as " << who.label << " did not end within "
                                                 << kRunLimitSeconds << " s";
    r.out = read_file(out_path);
    r.err = read_file(err_path);
    struct stat st {};
    if (::lstat(db_.file("sample/upgrade.log").c_str(), &st) == 0 && S_ISREG(st.st_mode))
      r.err += read_file(db_.file("sample/upgrade.log"));
    return r;
  }

 private:
  SampleDb db_{50};
  TempDir outputs_;
};

// A plant another account makes with the bytes of the file given as its
// "victim": a copy (a journal of its own making).
int plant_copy(const std::string& at, const std::string& source) {
  const std::string bytes = read_file(source);
  const int fd = ::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return 1;
  const bool written = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  return ::close(fd) == 0 && written ? 0 : 1;
}
constexpr plat::TestPlant kPlantCopy{"a copy", plant_copy};

// A journal another account writes naming a table of a third account's
// (a private file in its private folder) as the conversion's: the journal
// of an earlier release, which knows no identity, for the table "acca".
std::string foreign_journal(const SharedDatabase& shared) {
  ConversionJournal j = customers_journal(shared.db());
  j.table_name = "acca";
  uint8_t key[kOldCatKeyLength];
  vdb_old_catalogue_key("acca", key);
  std::memcpy(j.entry + kOldCatName, key, kOldCatKeyLength);
  set_entry_path(j, "/home/acca/ledger");
  j.old_path = "/home/acca/ledger";
  j.new_path = "/home/acca/ledger.vdb";
  const std::string path = shared.file("journal-source");
  EXPECT_TRUE(journal_write(path, j));
  std::string bytes = read_file(path);
  bytes.replace(0, 4, "VCVJ");
  bytes.erase(kJournalIdentities, kJournalTexts - kJournalIdentities);
  return bytes;
}

// The journal a conversion of customers writes, as another account writes it.
std::string customers_journal_bytes(const SharedDatabase& shared) {
  const std::string path = shared.file("journal-source");
  EXPECT_TRUE(journal_write(path, customers_journal(shared.db())));
  return read_file(path);
}

struct SharedPlant {
  const char* label;
  const char* at;  // root-relative
  plat::TestPlant plant;
  bool replace;       // it takes the place of the file there
  std::string (*source)(const SharedDatabase&);  // the bytes a copy plant copies
  bool file_mode;     // -f /sample/data/ledger5 -s /sample/data/ledger5.sq
  const char* pattern;  // catalogue mode
  int exit_code;
  const char* said;   // in the log or on the standard error
};

const SharedPlant kSharedPlants[] = {
    {"a link at the backup's temporary name", "sample/catalog.vdb.bak.tmp", plat::kTestPlantLink, false, nullptr, false,
     "customers", kTblExitSetup, "catalog.vdb.bak.tmp is taken by a symbolic link"},
    {"a link at the backup's name", "sample/catalog.vdb.bak", plat::kTestPlantLink, false, nullptr, false, "customers",
     kTblExitOk, "Table \"customers\" successfully converted"},
    {"a link at the journal's temporary name", "sample/catalog.vdb.cvt.tmp", plat::kTestPlantLink, false, nullptr,
     false, "customers", kTblExitConversionFailed, "catalog.vdb.cvt.tmp is taken by a symbolic link"},
    {"a link at the journal's name", "sample/catalog.vdb.cvt", plat::kTestPlantLink, false, nullptr, false, "customers",
     kTblExitSetup, "catalog.vdb.cvt is left alone: it is a symbolic link"},
    {"a FIFO at the journal's name", "sample/catalog.vdb.cvt", plat::kTestPlantFifo, false, nullptr, false, "customers",
     kTblExitSetup, "catalog.vdb.cvt is left alone: it is neither a regular file nor a folder"},
    {"a link at a file journal's temporary name", "sample/data/ledger5.cvt.tmp", plat::kTestPlantLink, false, nullptr,
     true, nullptr, kTblExitConversionFailed, "ledger5.cvt.tmp is taken by a symbolic link"},
    {"a link at a file journal's name", "sample/data/ledger5.cvt", plat::kTestPlantLink, false, nullptr, true, nullptr,
     kTblExitSetup, "ledger5.cvt is left alone: it is a symbolic link"},
    {"a FIFO at a file journal's name", "sample/data/ledger5.cvt", plat::kTestPlantFifo, false, nullptr, true, nullptr,
     kTblExitSetup, "ledger5.cvt is left alone: it is neither a regular file nor a folder"},
    {"a link at the log's name", "sample/upgrade.log", plat::kTestPlantLink, false, nullptr, false, "customers",
     kTblExitOk, "The log file /sample/upgrade.log is refused (it is a symbolic link"},
    {"a FIFO at the log's name", "sample/upgrade.log", plat::kTestPlantFifo, false, nullptr, false, "customers",
     kTblExitOk, "The log file /sample/upgrade.log is refused (it is neither a regular file"},
    {"a link in place of the -f file", "sample/data/ledger5", plat::kTestPlantLink, true, nullptr, true, nullptr,
     kTblExitConversionFailed, "/sample/data/ledger5, is refused: it is a symbolic link"},
    {"a FIFO in place of the -f file", "sample/data/ledger5", plat::kTestPlantFifo, true, nullptr, true, nullptr,
     kTblExitConversionFailed, "/sample/data/ledger5, is refused: it is neither a regular file"},
    {"a link in place of a schema text", "sample/data/ledger5.sq", plat::kTestPlantLink, true, nullptr, false,
     "ledger", kTblExitConversionFailed, "ledger5.sq is refused: it is a symbolic link"},
    {"a FIFO in place of a schema text", "sample/data/ledger5.sq", plat::kTestPlantFifo, true, nullptr, false,
     "ledger", kTblExitConversionFailed, "ledger5.sq is refused: it is neither a regular file"},
    {"a FIFO in place of the -s schema text", "sample/data/ledger5.sq", plat::kTestPlantFifo, true, nullptr, true,
     nullptr, kTblExitConversionFailed, "ledger5.sq is refused: it is neither a regular file"},
    {"a link in place of a dictionary", "sample/dict/customers.dd", plat::kTestPlantLink, true, nullptr, false,
     "customers", kTblExitConversionFailed, "/sample/dict/customers.dd, is refused: it is a symbolic link"},
    {"a FIFO in place of a dictionary", "sample/dict/customers.dd", plat::kTestPlantFifo, true, nullptr, false,
     "customers", kTblExitConversionFailed, "/sample/dict/customers.dd, is refused: it is neither a regular file"},
    {"a link at the new table's name", "sample/data/cust2.vdb", plat::kTestPlantLink, false, nullptr, false,
     "customers", kTblExitConversionFailed, "the new file /sample/data/cust2.vdb exists already (a symbolic link)"},
    {"a journal naming a third account's table", "sample/catalog.vdb.cvt", kPlantCopy, false, foreign_journal, false,
     "customers", kTblExitSetup, "catalog.vdb.cvt is left alone: it belongs to account 65534"},
    {"a journal of another account's making", "sample/catalog.vdb.cvt", kPlantCopy, false, customers_journal_bytes,
     false, "customers", kTblExitSetup, "catalog.vdb.cvt is left alone: it belongs to account 65534"},
};

void PrintTo(const SharedPlant& plant, std::ostream* os) { *os << plant.label; }

class LongTblupgradeSharedFolder : public ::testing::TestWithParam<SharedPlant> {};

// A session's account puts its plant at a name tblupgrade makes or reads in
// the shared database, then root and the tables' owner each run tblupgrade
// over it: no run waits past its limit; nothing outside the database
// changes (root's private file and the third account's table keep their
// bytes, modes and owners); the plant, where it is refused, is left where it
// is; and the run completes the conversion or refuses with its message.
TEST_P(LongTblupgradeSharedFolder, APlantOfAnotherAccountIsNeitherFollowedNorWaitedOnNorActedOn) {
  const SharedPlant& c = GetParam();
  const plat::TestOtherAccount& session = plat::kTestOtherAccounts[0];
  for (const Runner& who : kRunners) {
    SCOPED_TRACE(who.label);
    SharedDatabase shared;
    const auto before = shared.outside();
    std::string victim = shared.file("private/secret");
    if (c.source != nullptr) {
      victim = shared.file("plant-source");
      ASSERT_TRUE(write_file(victim, c.source(shared)));
      ASSERT_EQ(::chmod(victim.c_str(), 0644), 0);
    }
    bool planted = false;
    test::Child planter = plat::test_plant_as(session, c.plant, shared.file(c.at), victim, c.replace, &planted);
    ASSERT_TRUE(planted);
    const FileState plant = file_state(shared.file(c.at));
    std::vector<std::string> args = {"-l", "/sample/upgrade.log"};
    if (c.file_mode) {
      args.insert(args.end(), {"-f", "/sample/data/ledger5", "-s", "/sample/data/ledger5.sq"});
    } else {
      args.insert(args.end(), {"-d", "sample", c.pattern});
    }
    const ProgramRun run = shared.run(who, args);
    EXPECT_EQ(run.exit_code, c.exit_code) << run.err;
    EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
    EXPECT_TRUE(shared.outside() == before) << "a file outside the database changed";
    if (c.exit_code != kTblExitOk) {
      EXPECT_TRUE(file_state(shared.file(c.at)) == plant) << "the plant was touched";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(, LongTblupgradeSharedFolder, ::testing::ValuesIn(kSharedPlants),
                         [](const ::testing::TestParamInfo<SharedPlant>& p) { return test::case_name(p.param.label); });

struct AccessCase {
  const char* table;
  uint32_t mode;
  bool other_group;  // in a group of its own (else the object group)
};

// A converted table keeps its old file's owner, group and mode: a 0600 table
// stays readable by its owner alone, 0640 by its group, and a table the
// group shares (0664) stays shared, whoever converts it (root gives the new
// file the owner's account; the owner's own run makes it its own). The
// catalogue's backup keeps the catalogue's owner, group and mode. The side
// file the engine keeps beside the new file gives no one access the table
// does not.
TEST(LongTblupgradeAccess, AConvertedTableKeepsItsOldFilesOwnerGroupAndMode) {
  const AccessCase cases[] = {
      {"customers", 0600, false},
      {"orders", 0640, false},
      {"ledger", 0664, false},
      {"history", 0640, true},
  };
  constexpr uint32_t kOwnGroup = 4246;
  for (const Runner& who : kRunners) {
    SCOPED_TRACE(who.label);
    SharedDatabase shared;
    const uint32_t group = object_group();
    ASSERT_TRUE(set_owner(shared.file("sample/catalog.vdb"), kTableOwner, group, 0640));
    for (const AccessCase& c : cases) {
      const std::string old_file = shared.file(shared.db().table(c.table).file);
      ASSERT_TRUE(set_owner(old_file, kTableOwner, c.other_group ? kOwnGroup : group, c.mode)) << c.table;
    }
    const ProgramRun run = shared.run(who, {"-d", "sample", "customers", "orders", "ledger", "history"});
    EXPECT_EQ(run.exit_code, kTblExitOk) << run.err;
    const FileState backup = file_state(shared.file("sample/catalog.vdb.bak"));
    EXPECT_EQ(backup.uid, kTableOwner);
    EXPECT_EQ(backup.gid, group);
    EXPECT_EQ(backup.mode, 0640u);
    for (const AccessCase& c : cases) {
      SCOPED_TRACE(c.table);
      const SampleTable& t = shared.db().table(c.table);
      const FileState made = file_state(shared.file(t.new_file));
      ASSERT_TRUE(made.exists) << run.err;
      EXPECT_EQ(made.uid, kTableOwner);
      // An owner outside the table's group cannot give it that group: the
      // group then keeps no access rather than another group's.
      const bool group_kept = who.root || !c.other_group;
      EXPECT_EQ(made.gid, group_kept ? (c.other_group ? kOwnGroup : group) : group);
      EXPECT_EQ(made.mode, group_kept ? c.mode : c.mode & ~0070u);
      EXPECT_EQ(file_state(shared.file(t.file + ".bak")).mode, c.mode);
      const FileState side = file_state(shared.file(t.new_file + ".undo"));
      if (side.exists) {
        std::printf("%s, converted by %s: table %o %u:%u, its side file %o %u:%u\n", c.table, who.label, made.mode,
                    made.uid, made.gid, side.mode, side.uid, side.gid);
        EXPECT_EQ(side.mode & 0007u & ~made.mode, 0u) << "the side file gives others more than the table";
        if (side.gid != made.gid) {
          EXPECT_EQ(side.mode & 0070u, 0u) << "the side file gives another group access";
        }
      }
    }
  }
}

// ---- Killed at any call of a run ------------------------------------------------------------------

// A run of tblupgrade with args in a child process of this one (forked: no
// program start a run), in db's root from its folder /s, where the tiny
// database's configuration, catalogue and tables are found by relative
// paths, its log appended to /s/run.log; with kill_at > 0 the child is
// killed instead of its kill_at-th call of the platform layer. Returns the
// exit code (run in the child).
int tblupgrade_in_child(const SampleDb& db, const std::vector<std::string>& args, int kill_at) {
  ::setenv("VORN_PLATFORM_ROOT", db.root().c_str(), 1);
  ::setenv("VORN_SOURCES", "vconf.xml", 1);
  if (::chdir(db.file("s").c_str()) != 0) return 120;
  vconf_forget_location();
  std::vector<std::string> words = {"tblupgrade", "-l", "/s/run.log"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::optional<test::CrashPoint> crash;
  if (kill_at > 0) crash.emplace(kill_at, test::CrashWhen::kInstead, test::FaultCall::kEvery);
  return tblupgrade_main(static_cast<int>(words.size()), argv.data());
}

// What each table of a database held before any run: its live records, and
// in the key order of its two indexes.
struct TableSource {
  std::vector<std::string> records;
  std::vector<std::string> by_key;
  std::vector<std::string> by_group;
};

std::map<std::string, TableSource> table_sources(const SampleDb& db) {
  std::map<std::string, TableSource> out;
  for (const SampleTable& t : db.tables())
    out[t.name] = TableSource{live_records(db.root(), t.file), records_in_key_order(db.root(), t.file, 1),
                              records_in_key_order(db.root(), t.file, 2)};
  return out;
}

// Every table of db converted whole: the old file kept as ".bak", the new
// file holding each live record of the old one and, when indexes were
// built, indexes giving them in the old indexes' key order and passing the
// engine's deepest verification; the catalogue's entry of each names its
// new file; no journal is left.
void expect_whole(const SampleDb& db, const std::map<std::string, TableSource>& sources, bool indexes) {
  std::map<std::string, std::vector<std::string>> before;
  for (const auto& [name, source] : sources) before[name] = source.records;
  const std::map<std::string, std::string> entries = catalogue_entries(db);
  EXPECT_EQ(entries.size(), db.tables().size());
  for (const SampleTable& t : db.tables()) {
    SCOPED_TRACE(t.name);
    expect_converted(db, t, before);
    const auto entry = entries.find(t.name);
    EXPECT_TRUE(entry != entries.end() &&
                trimmed_field(entry->second, kOldCatPath, kOldCatPathWidth) == "/" + t.new_file);
    if (!indexes) continue;
    EXPECT_EQ(deepest_verification(db.root(), t.new_file), kStatusOk);
    EXPECT_TRUE(records_in_key_order(db.root(), t.new_file, 1) == sources.at(t.name).by_key);
    std::vector<std::string> groups = records_in_key_order(db.root(), t.new_file, 2);
    const std::vector<std::string>& old_groups = sources.at(t.name).by_group;
    ASSERT_EQ(groups.size(), old_groups.size());
    for (size_t i = 0; i < groups.size(); ++i) ASSERT_EQ(group_of(groups[i]), group_of(old_groups[i])) << i;
  }
  EXPECT_FALSE(exists(db.file("s/catalog.vdb.cvt")));
}

// The largest number of calls a run of the tiny database may make.
constexpr int kMostCalls = 200000;

// Kills catalogue-mode runs (with -i when indexes) over the tiny database
// at their calls first, first + stride, ... of the platform layer until a
// run ends by itself; after each, a run to the end exits 0 with every table
// whole.
void kill_at_calls(bool indexes, int first, int stride) {
  SampleDb db = SampleDb::tiny(40);
  const std::map<std::string, TableSource> sources = table_sources(db);
  std::vector<std::string> args = {"-d", "sample", "*"};
  if (indexes) args.insert(args.begin(), "-i");
  int points = 0;
  int undone = 0;
  int finished = 0;
  test::kill_at_each_change([&] { db.reset(); }, [&](int n) { return tblupgrade_in_child(db, args, n); },
                            [&](int n, bool) {
                              ++points;
                              const int rc = test::fork_child([&] { return tblupgrade_in_child(db, args, 0); }).wait();
                              const std::string log = read_file(db.file("s/run.log"));
                              undone += count_of(log, "the interrupted conversion was undone");
                              finished += count_of(log, "the interrupted conversion was complete");
                              EXPECT_EQ(rc, kTblExitOk);
                              expect_whole(db, sources, indexes);
                              if (::testing::Test::HasFailure())
                                FAIL() << "the run killed at call " << n << " and the next:\n" << log;
                            },
                            kMostCalls, first, stride);
  std::printf("%s: %d runs killed; the next run undid %d interrupted conversions and finished %d\n",
              indexes ? "with -i" : "without -i", points - 1, undone, finished);
}

// The stride of the kill test that does not kill at every call (a run
// makes some 1,400 calls of the platform layer, with -i some 1,700), and
// the first call it kills at (from VORN_TEST_SEED when set).
constexpr int kKillStride = 97;

int first_kill_point() {
  uint64_t seed = std::random_device{}();
  if (const char* s = std::getenv("VORN_TEST_SEED"); s != nullptr) seed = std::strtoull(s, nullptr, 10);
  std::printf("seed %llu (VORN_TEST_SEED)\n", static_cast<unsigned long long>(seed));
  return 1 + static_cast<int>(seed % kKillStride);
}

// The catalogue's own entry is never converted, however the entry spells
// the catalogue's file: relative to the folder a run starts in, or from
// the root. The catalogue keeps its file and every entry.
TEST(TblupgradeSetup, TheCataloguesOwnEntryIsRefusedHoweverItIsSpelled) {
  SampleDb db = SampleDb::tiny(20);
  add_catalogue_entry(db, "customers", "selfrel", "catalog.vdb");
  add_catalogue_entry(db, "customers", "selfabs", "/s/catalog.vdb");
  const auto entries = catalogue_entries(db);
  ASSERT_EQ(entries.size(), 4u);
  const int rc = test::fork_child([&] { return tblupgrade_in_child(db, {"-d", "sample", "self*"}, 0); }).wait();
  EXPECT_EQ(rc, kTblExitOk);
  const std::string log = read_file(db.file("s/run.log"));
  EXPECT_EQ(count_of(log, "Can't convert the catalogue to type 7"), 2) << log;
  EXPECT_TRUE(exists(db.file("s/catalog.vdb")));
  EXPECT_FALSE(exists(db.file("s/catalog_vdb.vdb")));
  EXPECT_TRUE(catalogue_entries(db) == entries);
}

// A catalogue-mode run killed at one call in every kKillStride of the
// platform layer, with and without -i (every call: the long tests below).
TEST(TblupgradeKillAtCalls, ARunKilledAtAnyCallIsCompletedByTheNextRun) {
  const int first = first_kill_point();
  for (bool indexes : {false, true}) {
    SCOPED_TRACE(indexes ? "with -i" : "without -i");
    kill_at_calls(indexes, first, kKillStride);
    if (HasFailure()) return;
  }
}

// A catalogue-mode run killed at every call of the platform layer, with
// and without -i, each way in kShares shares of the calls (share k: calls
// k, k + kShares, k + 2 kShares, ...), each share a test of its own.
constexpr int kShares = 4;

struct KillShare {
  bool indexes;
  int first;
};

std::vector<KillShare> kill_shares() {
  std::vector<KillShare> out;
  for (bool indexes : {false, true})
    for (int first = 1; first <= kShares; ++first) out.push_back(KillShare{indexes, first});
  return out;
}

class LongTblupgradeKillAtCalls : public ::testing::TestWithParam<KillShare> {};

TEST_P(LongTblupgradeKillAtCalls, ARunKilledAtEachCallOfTheShareIsCompletedByTheNextRun) {
  // Some 3,100 killed runs, each followed by one to the end: 20 minutes of
  // a processor with the sanitizers. The suite's run samples them (above);
  // every call is tried where VORN_TEST_EVERY_CALL is set.
  if (std::getenv("VORN_TEST_EVERY_CALL") == nullptr) GTEST_SKIP() << "set VORN_TEST_EVERY_CALL to kill at every call";
  kill_at_calls(GetParam().indexes, GetParam().first, kShares);
}

INSTANTIATE_TEST_SUITE_P(, LongTblupgradeKillAtCalls, ::testing::ValuesIn(kill_shares()),
                         [](const ::testing::TestParamInfo<KillShare>& share) {
                           return std::string(share.param.indexes ? "WithIndexes" : "WithoutIndexes") + "Share" +
                                  std::to_string(share.param.first);
                         });

// ---- Power lost after a run -----------------------------------------------------------------------

// A run that reported success, then the power cut: every table is
// converted (its new file whole, read back record for record, named by its
// catalogue entry) and every old file is there as ".bak"; a run after it
// finds nothing left to do or undo.
TEST(LongTblupgradePowerLoss, ASuccessfulRunSurvivesAPowerCutWhole) {
  SampleDb db(600);
  const auto before = records_before(db);
  test::PowerCutDisk disk(db.root());
  if (!disk.why_not().empty()) GTEST_SKIP() << "no file system to cut the power of: " << disk.why_not();
  const ProgramRun run = db.tblupgrade({"-d", "sample", "*"});
  ASSERT_EQ(run.exit_code, kTblExitOk) << run.err;
  ASSERT_TRUE(disk.cut_power());
  for (const SampleTable& t : db.tables()) expect_converted(db, t, before);
  EXPECT_FALSE(exists(db.file("sample/catalog.vdb.cvt")));
  const std::map<std::string, std::string> entries = catalogue_entries(db);
  EXPECT_EQ(entries.size(), db.tables().size());
  for (const SampleTable& t : db.tables()) {
    const auto it = entries.find(t.name);
    ASSERT_NE(it, entries.end()) << t.name;
    EXPECT_EQ(trimmed_field(it->second, kOldCatPath, kOldCatPathWidth), "/" + t.new_file) << t.name;
  }
  const ProgramRun again = db.tblupgrade({"-d", "sample", "*"});
  EXPECT_EQ(again.exit_code, kTblExitOk) << again.err;
  EXPECT_EQ(count_of(again.err, "interrupted conversion"), 0) << again.err;
}

// Whether a run of the tiny database stopped while it copied a table whose
// new catalogue entry CREATE TABLE had added: its journal says a
// conversion is under way, the table's new file lies beside its old one,
// and the catalogue's entry of the table names the new file.
bool stopped_in_a_copy(const SampleDb& db) {
  ConversionJournal journal;
  if (journal_read(db.file("s/catalog.vdb.cvt"), &journal) != 1 || journal.phase != kJournalRebuilding) return false;
  const std::map<std::string, std::string> entries = catalogue_entries(db);
  for (const SampleTable& t : db.tables()) {
    const auto entry = entries.find(t.name);
    if (exists(db.file(t.new_file)) && exists(db.file(t.file)) && entry != entries.end() &&
        trimmed_field(entry->second, kOldCatPath, kOldCatPathWidth) == "/" + t.new_file)
      return true;
  }
  return false;
}

// What of a killed run's writes the kernel had put on the disk when the
// power was cut.
enum class WrittenBack { kNothing, kTheCatalogue, kEverything };

struct PowerCutCase {
  const char* what;
  WrittenBack written;
};

// Runs over the tiny database killed while they copy a table (see
// stopped_in_a_copy), then the power cut, with nothing, the catalogue alone
// or everything of what they wrote on the disk by then: the next run finds
// only what reached the disk, exits 0 and leaves every table whole. With
// and without -i; the kill points step through the run, and those that
// fall in a copy are cut, each with the next of the cases.
TEST(LongTblupgradePowerLoss, ARunCutDuringATablesCopyIsCompletedByTheNextRun) {
  constexpr int kCutsEach = 2;
  constexpr int kStep = 7;
  const PowerCutCase cases[] = {{"nothing written back", WrittenBack::kNothing},
                                {"the catalogue written back", WrittenBack::kTheCatalogue},
                                {"everything written back", WrittenBack::kEverything}};
  constexpr int kCuts = kCutsEach * static_cast<int>(std::size(cases));
  for (bool indexes : {false, true}) {
    SCOPED_TRACE(indexes ? "with -i" : "without -i");
    SampleDb db = SampleDb::tiny(40);
    const std::map<std::string, TableSource> sources = table_sources(db);
    test::PowerCutDisk disk(db.root());
    if (!disk.why_not().empty()) GTEST_SKIP() << "no file system to cut the power of: " << disk.why_not();
    std::vector<std::string> args = {"-d", "sample", "*"};
    if (indexes) args.insert(args.begin(), "-i");
    int cuts = 0;
    for (int n = 1; cuts < kCuts; n += kStep) {
      db.reset();
      ::sync();
      const int rc = test::fork_child([&] { return tblupgrade_in_child(db, args, n); }).wait();
      ASSERT_EQ(rc, 128 + SIGKILL) << "only " << cuts << " runs stopped in a copy before a run ended at call " << n;
      if (!stopped_in_a_copy(db)) continue;
      const PowerCutCase& c = cases[cuts % std::size(cases)];
      SCOPED_TRACE(c.what);
      if (c.written == WrittenBack::kTheCatalogue) {
        test::EnvVar in_root("VORN_PLATFORM_ROOT", db.root().c_str());
        ASSERT_TRUE(plat::plat_file_flush_path("/s/catalog.vdb"));
      } else if (c.written == WrittenBack::kEverything) {
        ::sync();
      }
      ASSERT_TRUE(disk.cut_power());
      ++cuts;
      const int again = test::fork_child([&] { return tblupgrade_in_child(db, args, 0); }).wait();
      EXPECT_EQ(again, kTblExitOk);
      expect_whole(db, sources, indexes);
      if (HasFailure())
        FAIL() << "the run killed at call " << n << ", the power cut, and the next run:\n"
               << read_file(db.file("s/run.log"));
    }
  }
}

}  // namespace
}  // namespace vorn
