// SQL statements of our engine against SQLite, on the same rows with the same
// indexes in the same run: a point SELECT by a unique index, a range of 1% of
// a table through that index, a full scan with a predicate, an ORDER BY of
// every row, a GROUP BY with COUNT and SUM over the large table, a join of
// two tables, a join of the large table with itself through its unique
// index, a COUNT(*) of every row of the large table, a correlated EXISTS
// sub-query over the same two, the joins of a large and a small table by
// their unique indexes (a count of the matches, written in both FROM
// orders, and a join that returns its rows), an uncorrelated IN sub-query
// beside the same question written as EXISTS, a SELECT by an IN list of 100,000 values
// written in the statement (VORN_SQL_BENCH_IN_LIST sets another number, as
// 1,000,000), an INSERT of T's rows in one statement (INSERT ... SELECT), an
// UPDATE and a DELETE of 10% of the rows, an UPDATE of every row, and
// single-row INSERTs, UPDATEs and DELETEs, 10,000 of each, each statement in
// autocommit. Last, the memory one statement takes: an UPDATE of every row
// of U and the DELETE of 10%, each run in a child process forked for it (its
// peak resident size, what it grew by over the fork's start: the
// statement's own, and how much of that is anonymous and how much the
// table files' mapped pages), ours beside SQLite's. Their times hold the fork's copying of the parent's memory
// (SQLite's cache of every table): they are not compared.
//
// Sizes: T (the table most statements read) 100,000 rows (VORN_SQL_BENCH_ROWS
// sets another number, as 1,000,000; U and the rows I takes follow it); G
// (the GROUP BY's) 1,000,000 rows; J (the join's outer) 10,000 rows; D (the
// join's inner, and the EXISTS sub-query's table, read for every row of J)
// 1,000 rows. With VORN_BENCH_SMOKE=1: 2,000, 10,000, 1,000 and 1,000, and
// 200 single-row statements.
// Every table has the columns ID, GRP, VAL (4-byte integers) and LABEL (20
// characters); T, D, I (the INSERT's target) and U (the UPDATE's and DELETE's)
// have a unique index on ID. GRP holds 1,000 values spread evenly.
// P and Q, the tables of the joins users run (a large table and a small one,
// each with a unique index on ID), carry a fifth column AMT, DECIMAL(9,2),
// which no statement reads. P holds T's rows (as many); Q holds as many rows
// as J, their IDs 3, 23, 43, ... in a scattered order, so that half of them
// (those below P's row count) are P's and half are not; Q's GRP names one of
// P's IDs in every row.
//
// Ours, on three kinds of tables holding the same rows, each measured
// against the same SQLite database:
// - BM_Ours...: a type-7 database that the engine makes itself: CREATE
//   DATABASE over a configuration written into the run's root, CREATE TABLE
//   for every table, the rows written by the storage engine's bulk path
//   (slot 9 under the whole-file lock), then CREATE UNIQUE INDEX, which
//   builds each index from the rows.
// - BM_OursOld...: the tables as the old system's files hold them: an
//   old-format catalogue and version-6 tables with their unique indexes,
//   written by the fixture generator (sample_database.py
//   --records-database: its index leaves and nodes filled to three
//   quarters), with each table's schema text beside it. The files' page
//   cache is as that write left it, as after a copy of the old system's
//   files: the kernel holds it in large folios, and each small write walks
//   every block of the folio it falls in (SQLite's database, which SQLite
//   wrote a page at a time, is held in small ones). With
//   VORN_SQL_BENCH_OLD_CACHE=dropped each file is written back, its cache
//   dropped (posix_fadvise) and read back through a mapping, a byte of each
//   4 KB page, as on a machine the copy has left whose engine has read the
//   tables since: warm, in small folios.
// - BM_OursConverted...: the same files converted as a user converts a
//   database, by tblupgrade -i over every table of its catalogue (the main
//   job's conversion): type-7 tables with their indexes, the catalogue
//   still old-format.
// Every measured statement goes through the statement interface a
// caller uses: sql_prepare (parse, bind, plan, output format), sql_execute,
// sql_fetch, and every value of every fetched row read through the output
// column descriptors; all on one database connection, as a caller's would
// be. SQLite: sqlite3_prepare_v2, sqlite3_step and sqlite3_column_*, every
// value read the same way. Both sides prepare each statement's text in the
// timed section, except the forms named "prepared once": SQLite's "Bound"
// forms prepare once and bind each statement's values, and ours sets a
// statement's dynamic parameters where the engine can execute a statement
// again (the INSERT; a query runs once a prepare). A query's rows and a
// checksum of their values, and a change's rows changed, are compared
// between the two sides: a benchmark whose rows differ stops with an error.
//
// The guarantee both sides give: ours writes every change into the table
// file as it is made and never forces it to the disk (no fsync) and keeps no
// journal: a finished statement survives the process, not the machine.
// SQLite is given the same: synchronous=OFF and journal_mode=OFF, each
// single-row statement in autocommit (its own transaction); the single-row
// changes are measured a second time against a SQLite database in WAL mode
// (synchronous=OFF) holding T, I and U. Caches are warm on both sides: each
// query runs once before it is timed, and the tables the changes work on
// were made earlier in the same run; ours reads through the operating
// system's cache (it keeps no page cache of its own), SQLite through a page
// cache that holds every table (cache_size).
//
// Every query is planned as a caller's would be: the point SELECT, the
// single-row UPDATE and DELETE, the join and the EXISTS sub-query (keyed on
// the enclosing row's GRP) read through the unique index, and so does the 1%
// range (its bounds on ID).
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_program.h"
#include "bench/bench_ratio.h"
#include "bench/bench_table.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/config/vconf.h"
#include "sql/bind/binder.h"
#include "sql/db/database.h"
#include "sql/ddl/execute.h"
#include "sql/ddl/prepare.h"
#include "sql/ddl/runner.h"
#include "sql/exec/rowset.h"
#include "sql/stmt/execute.h"
#include "sql/stmt/statement.h"
#include "storage/catalog/vdb_database.h"
#include "storage/core/vdb_errors.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_table.h"
#include "storage/field/vdb_field.h"
#include "storage/schema/vdb_column.h"

namespace {

using namespace vorn;

// ---- The rows ----------------------------------------------------------------------------

// T's rows (and U's, and the rows I may hold): 10^5, or VORN_SQL_BENCH_ROWS.
uint32_t table_rows() {
  if (bench::smoke_run()) return 2000;
  const char* rows = std::getenv("VORN_SQL_BENCH_ROWS");
  const long n = rows != nullptr ? std::strtol(rows, nullptr, 10) : 0;
  return n >= 1000 && n <= 10000000 ? static_cast<uint32_t>(n) : 100000;
}
// Whether the old-format files' page cache is dropped after they are written
// (VORN_SQL_BENCH_OLD_CACHE=dropped).
bool old_cache_dropped() {
  const char* cache = std::getenv("VORN_SQL_BENCH_OLD_CACHE");
  return cache != nullptr && std::strcmp(cache, "dropped") == 0;
}
uint32_t group_rows() { return bench::smoke_run() ? 10000 : 1000000; }
uint32_t join_rows() { return bench::smoke_run() ? 1000 : 10000; }
constexpr uint32_t kGroups = 1000;  // distinct GRP values, and D's rows

// The record of every table: the live mark, then the columns at the start
// bytes the CREATE TABLE text gives them (1-based there, 0-based here).
constexpr uint32_t kIdAt = 1;
constexpr uint32_t kGrpAt = 5;
constexpr uint32_t kValAt = 9;
constexpr uint32_t kNameAt = 13;
constexpr uint32_t kNameLength = 20;
constexpr uint32_t kRecord = kNameAt + kNameLength;
static_assert(kGrpAt == kIdAt + 4 && kValAt == kGrpAt + 4 && kNameAt == kValAt + 4);
// P's and Q's records go on with AMT, DECIMAL(9,2): nine digits and the sign
// in five bytes.
constexpr uint32_t kAmtAt = kRecord;
constexpr int kAmtPrecision = 9;
constexpr int kAmtScale = 2;
constexpr uint32_t kAmtLength = (kAmtPrecision + 2) / 2;
constexpr uint32_t kWideRecord = kAmtAt + kAmtLength;

struct Row {
  uint32_t id, grp, val;
  char name[kNameLength + 1];
};

// Row i of a table of n rows: the IDs 0 to n - 1 in a scattered order (7919
// is prime to every size here), GRP and VAL spread by multiplicative hashes.
Row row_of(uint32_t i, uint32_t n) {
  Row r{};
  r.id = static_cast<uint32_t>((uint64_t{i} * 7919 + 13) % n);
  r.grp = static_cast<uint32_t>((uint64_t{r.id} * 2654435761u >> 7) % kGroups);
  r.val = static_cast<uint32_t>((uint64_t{r.id} * 40503u + 7) % 100000);
  std::snprintf(r.name, sizeof r.name, "N%08u", r.id);
  return r;
}
// Row i of D: ID i, the group's label.
Row dimension_row(uint32_t i, uint32_t) {
  Row r{};
  r.id = i;
  r.grp = i;
  r.val = i;
  std::snprintf(r.name, sizeof r.name, "GROUP%05u", i);
  return r;
}
// Row i of Q (of n rows): ID 20 k + 3 for k = 0 to n - 1 in a scattered
// order, GRP one of P's IDs.
Row probe_row(uint32_t i, uint32_t n) {
  Row r{};
  const uint32_t k = static_cast<uint32_t>((uint64_t{i} * 7919 + 13) % n);
  r.id = 20 * k + 3;
  r.grp = static_cast<uint32_t>((uint64_t{r.id} * 7) % table_rows());
  r.val = static_cast<uint32_t>((uint64_t{r.id} * 40503u + 7) % 100000);
  std::snprintf(r.name, sizeof r.name, "Q%08u", r.id);
  return r;
}
using RowMaker = Row (*)(uint32_t, uint32_t);

// A row's AMT: its VAL in hundredths, as a number of currency.
double amount_of(const Row& r) { return static_cast<double>(r.val) / 100.0; }

// Writes r's record (wide: with AMT).
void record_of(const Row& r, uint8_t* out, bool wide = false) {
  out[0] = 0;
  put_be(out + kIdAt, r.id, 4);
  put_be(out + kGrpAt, r.grp, 4);
  put_be(out + kValAt, r.val, 4);
  const size_t n = std::strlen(r.name);
  std::memset(out + kNameAt, ' ', kNameLength);
  std::memcpy(out + kNameAt, r.name, n);
  if (wide)
    field_encode_real(RealFieldAttrs{kAmtPrecision, kAmtScale, kAmtLength, false}, out + kAmtAt, amount_of(r), true);
}

struct TableDef {
  const char* name;
  uint32_t (*rows)();  // rows loaded at setup (0: none)
  RowMaker make;
  bool indexed;  // a unique index on ID
  bool wide;     // the column AMT follows LABEL
  uint32_t record() const { return wide ? kWideRecord : kRecord; }
};
uint32_t no_rows() { return 0; }
uint32_t dimension_rows() { return kGroups; }
const TableDef kTables[] = {
    {"T", table_rows, row_of, true, false}, {"G", group_rows, row_of, false, false},
    {"J", join_rows, row_of, false, false}, {"D", dimension_rows, dimension_row, true, false},
    {"I", no_rows, row_of, true, false},    {"U", table_rows, row_of, true, false},
    {"P", table_rows, row_of, true, true},  {"Q", join_rows, probe_row, true, true},
};

// What a statement gave: its rows, and a checksum of their values (integers
// as numbers, texts as their bytes without trailing blanks).
struct Outcome {
  int64_t rows = 0;
  int64_t sum = 0;
  bool operator==(const Outcome&) const = default;
};
void add_text(Outcome* o, const uint8_t* text, size_t n) {
  while (n > 0 && text[n - 1] == ' ') --n;
  for (size_t i = 0; i < n; ++i) o->sum += static_cast<int64_t>(text[i]) * static_cast<int64_t>(i + 1);
}

void fail(benchmark::State& state, const std::string& what) { state.SkipWithError(what.c_str()); }

// ---- Ours --------------------------------------------------------------------------------

// The configuration of the run: a global "system" tablespace (where a new
// database's catalogue goes) and "main" (the tables), and a database without
// tables from which the benchmark's database is created.
constexpr const char* kConfig = R"(<?xml version="1.0"?>
<vconf>
  <serial>1</serial>
  <tablespaces>
    <tablespace><name>system</name><location>/sys</location><type>flat</type></tablespace>
    <tablespace><name>MAIN</name><location>/data</location><type>flat</type></tablespace>
  </tablespaces>
  <services>
    <service><name>boot</name><type>virtual</type><default>MAIN</default></service>
    <service><name>old</name><catalogue>/old/catalog.vdb</catalogue></service>
    <service><name>conv</name><catalogue>/conv/catalog.vdb</catalogue></service>
  </services>
</vconf>
)";
constexpr const char* kUser = "vcc";  // the tool account: the database's administrator

// The database, open for the whole run and closed at its end.
struct Ours {
  VdbDatabase* db = nullptr;
  std::string error;  // why the setup failed; empty when it did not
  Ours() = default;
  Ours(Ours&& other) noexcept : db(other.db), error(std::move(other.error)) { other.db = nullptr; }
  Ours& operator=(Ours&&) = delete;
  ~Ours() { db_close(db); }
};

bool write_text(const std::string& path, const std::string& text) {
  std::FILE* f = std::fopen(bench::native_path(path).c_str(), "wb");
  if (f == nullptr) return false;
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  return std::fclose(f) == 0 && ok;
}

VdbDatabase* database_open(const char* service) {
  VdbDatabase* db = nullptr;
  const int32_t write[2] = {1, 0};
  if (db_open(nullptr, &db, service, kUser, nullptr, write) != kStatusOk) return nullptr;
  return db;
}

// Runs data-definition text against db; false with *error set on failure.
bool run_definition(VdbDatabase* db, const std::string& text, std::string* error) {
  SqlRunReport report;
  if (sql_run_text(db, text.c_str(), &report) == 0) return true;
  *error = text + ": " + std::to_string(report.error_number) + " " + report.message;
  return false;
}

std::string create_table_text(const TableDef& def, uint32_t rows) {
  char text[300];
  std::snprintf(text, sizeof text,
                "CREATE TABLE %s (ID INTEGER(4) STARTBYTE %u, GRP INTEGER(4) STARTBYTE %u, VAL INTEGER(4) STARTBYTE "
                "%u, LABEL CHAR(%u) STARTBYTE %u",
                def.name, kIdAt + 1, kGrpAt + 1, kValAt + 1, kNameLength, kNameAt + 1);
  std::string out = text;
  if (def.wide) {
    std::snprintf(text, sizeof text, ", AMT DECIMAL(%d,%d) STARTBYTE %u", kAmtPrecision, kAmtScale, kAmtAt + 1);
    out += text;
  }
  return out + ") ROWS " + std::to_string(rows < 1 ? 1 : rows);
}

// Writes the table's rows through the bulk path: batches of records appended
// under the whole-file lock.
bool bulk_load(const TableDef& def, std::string* error) {
  const std::string path = std::string("/data/") + def.name + ".vdb";
  VdbTable* t = bench::table_open_writing(path);
  if (t == nullptr) {
    *error = path + ": cannot be opened";
    return false;
  }
  bool took = false;
  bool ok = vdb_file_lock_take(t, &took) == kStatusOk;
  const uint32_t n = def.rows();
  constexpr uint32_t kBatch = 4096;
  const uint32_t length = def.record();
  std::vector<uint8_t> records(size_t{kBatch} * length);
  for (uint32_t first = 0; ok && first < n; first += kBatch) {
    const uint32_t count = n - first < kBatch ? n - first : kBatch;
    for (uint32_t i = 0; i < count; ++i) record_of(def.make(first + i, n), &records[size_t{i} * length], def.wide);
    int32_t written = static_cast<int32_t>(count);
    ok = t->ops->vdb_op_write_batch(t, RowId{0, 0}, &written, records.data(), static_cast<int32_t>(count * length)) ==
             kStatusOk &&
         written == static_cast<int32_t>(count);
  }
  vdb_file_lock_drop(t, took);
  bench::table_close(t);
  if (!ok) *error = path + ": the rows were not written";
  return ok;
}

// Writes the run's configuration once; false with *error set when it cannot.
bool configured(std::string* error) {
  static const bool written = [] {
    vdb_errors_register();
    ddl_install();
    vconf_forget_location();
    env_put("VORN_SOURCES", std::strlen("VORN_SOURCES"), "/vconf.xml", std::strlen("/vconf.xml"));
    std::filesystem::create_directories(bench::native_path("/sys"));
    std::filesystem::create_directories(bench::native_path("/data"));
    return write_text("/vconf.xml", kConfig);
  }();
  if (!written) *error = "the configuration cannot be written";
  return written;
}

Ours make_ours() {
  Ours ours;
  if (!configured(&ours.error)) return ours;
  ddl_install();  // the statements below define the database
  VdbDatabase* boot = database_open("boot");
  if (boot == nullptr) {
    ours.error = "the database without tables does not open";
    return ours;
  }
  const bool made = run_definition(boot, "CREATE DATABASE bench TYPE VDB DEFAULT TABLESPACE MAIN", &ours.error);
  db_close(boot);
  if (!made) return ours;
  ours.db = database_open("bench");
  if (ours.db == nullptr) {
    ours.error = "the new database does not open";
    return ours;
  }
  ours.db->partition = 1;  // a table opened for changing takes a partition
  for (const TableDef& def : kTables) {
    const uint32_t rows = def.rows() > 0 ? def.rows() : table_rows();
    if (!run_definition(ours.db, create_table_text(def, rows), &ours.error)) return ours;
    if (def.rows() > 0 && !bulk_load(def, &ours.error)) return ours;
    if (def.indexed &&
        !run_definition(ours.db, std::string("CREATE UNIQUE INDEX ") + def.name + "_A1 ON " + def.name + " (ID)",
                        &ours.error))
      return ours;
  }
  // From here on only queries and data-manipulation statements are prepared.
  sql_bind_install();
  return ours;
}

// Writes the file at path back, drops its page cache and reads it back
// through a mapping, a byte of each 4 KB page.
bool drop_and_read_back(const std::string& path) {
  const int fd = ::open(bench::native_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && ::fdatasync(fd) == 0 && ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0;
  const auto size = static_cast<size_t>(st.st_size);
  void* map = ok && size > 0 ? ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0) : MAP_FAILED;
  if (map != MAP_FAILED) {
    const auto* bytes = static_cast<const volatile uint8_t*>(map);
    uint8_t sum = 0;
    for (size_t at = 0; at < size; at += 4096) sum = static_cast<uint8_t>(sum + bytes[at]);
    benchmark::DoNotOptimize(sum);
    ::munmap(map, size);
  }
  ::close(fd);
  return ok && (size == 0 || map != MAP_FAILED);
}

// The rows of every table as the old system's files hold them, written by
// the fixture generator (an old-format catalogue and version-6 tables, each
// indexed table with a unique index on ID, its leaves filled to three
// quarters as inserts leave them) below folder, the database service; with
// convert set, the database is then converted as a user converts one:
// tblupgrade -i over every table of its catalogue (the tables become type 7
// with their indexes; the catalogue keeps its old format).
Ours make_from_old_files(const char* service, bool convert) {
  Ours o;
  if (!configured(&o.error)) return o;
  const std::string folder = std::string("/") + service;
  std::filesystem::create_directories(bench::native_path(folder));
  std::string command = std::string(VORN_PYTHON) + " " + VORN_FIXTURE_GEN + "/sample_database.py --records-database " +
                        bench::run_root() + " " + folder;
  std::vector<uint8_t> record(kWideRecord);
  for (const TableDef& def : kTables) {
    std::string lower = def.name;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    const std::string records = folder + "/" + lower + ".rec";
    std::string bytes;
    const uint32_t n = def.rows();
    bytes.reserve(size_t{n} * def.record());
    for (uint32_t i = 0; i < n; ++i) {
      record_of(def.make(i, n), record.data(), def.wide);
      bytes.append(reinterpret_cast<const char*>(record.data()), def.record());
    }
    std::string schema = create_table_text(def, 0);
    schema = schema.substr(0, schema.rfind(" ROWS")) + "\n";
    if (def.indexed) schema += std::string("\nCREATE UNIQUE INDEX ") + def.name + "_A1 ON " + def.name + " (ID)\n";
    if (!write_text(records, bytes) || !write_text(folder + "/" + lower + ".sq", schema)) {
      o.error = folder + ": the records cannot be written";
      return o;
    }
    command += " " + std::string(def.name) + ":" + bench::native_path(records) + ":" + std::to_string(def.record()) +
               ":" + std::to_string(n > 0 ? n : table_rows()) +
               (def.indexed ? ":" + std::to_string(kIdAt + 1) + "-4" : "");
  }
  if (std::system(command.c_str()) != 0) {
    o.error = "the fixture generator failed: " + command;
    return o;
  }
  for (const TableDef& def : kTables) {
    std::string lower = def.name;
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    std::filesystem::remove(bench::native_path(folder + "/" + lower + ".rec"));
    if (!convert && old_cache_dropped() && !drop_and_read_back(folder + "/" + lower + ".vdb")) {
      o.error = folder + "/" + lower + ".vdb: its page cache cannot be dropped and read back";
      return o;
    }
  }
  if (convert && !bench::run_program({bench::tblupgrade_exe(), "-i", "-l", folder + "/upgrade.log", "-d", service, "*"},
                                     &o.error))
    return o;
  o.db = database_open(service);
  if (o.db == nullptr) {
    o.error = std::string("the database ") + service + " does not open";
    return o;
  }
  o.db->partition = 1;
  sql_bind_install();  // only queries and data-manipulation statements from here on
  return o;
}

enum class Side { kOurs, kOursOld, kOursConverted, kLite, kLiteWal };

bool is_ours(Side side) { return side == Side::kOurs || side == Side::kOursOld || side == Side::kOursConverted; }

// Our database of the side: the one the engine made, the old system's
// files, or those files converted.
Ours& ours(Side side = Side::kOurs) {
  if (side == Side::kOurs) {
    static Ours made = make_ours();
    return made;
  }
  if (side == Side::kOursOld) {
    static Ours old = make_from_old_files("old", false);
    return old;
  }
  static Ours converted = make_from_old_files("conv", true);
  return converted;
}

// A statement of ours: prepared on construction, closed on destruction.
class OurStatement {
 public:
  OurStatement(VdbDatabase* db, const std::string& text) : connection_{db} {
    cursor_ = SqlCursor{nullptr, &connection_};
    char* message = nullptr;
    status_ = sql_prepare(&cursor_, text.c_str(), text.size(), sql_prepare_dispatch, &message);
    if (status_ != 0) error_ = text + ": " + describe(status_) + (message != nullptr ? std::string(" ") + message : "");
    heap_free(message);
  }
  ~OurStatement() {
    if (cursor_.statement != nullptr) sql_close_statement(&cursor_, 1);
  }
  OurStatement(const OurStatement&) = delete;
  OurStatement& operator=(const OurStatement&) = delete;

  const std::string& error() const { return error_; }

  // Fetches every row, reading each value through the output column
  // descriptors; false (error() says why) on failure.
  bool fetch_all(Outcome* out) {
    if (!error_.empty()) return false;
    const int32_t n = sql_output_column_count(&cursor_);
    std::vector<SqlColumnInfo> columns(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) sql_output_column(&cursor_, i, &columns[static_cast<size_t>(i)]);
    StatusCode s;
    while ((s = sql_fetch(&cursor_)) == 0) {
      const RowSet* format = sql_output_format(&cursor_);
      for (int32_t i = 0; i < n; ++i) {
        if (format->columns[i].null_flag != 0) continue;
        const SqlColumnInfo& c = columns[static_cast<size_t>(i)];
        const uint8_t* value = format->row + c.offset;
        if (c.type == kColumnChar || c.type == kColumnVarchar) {
          add_text(out, value, static_cast<size_t>(c.length));
        } else if (c.type == kColumnReal && c.length == 8) {
          out->sum += std::llround(std::bit_cast<double>(static_cast<uint64_t>(get_le(value, 8))));
        } else if (c.length == 4) {
          out->sum += static_cast<int32_t>(get_be(value, 4));
        } else {
          error_ = "column " + std::string(c.name != nullptr ? c.name : "?") + ": type " + std::to_string(c.type) +
                   " length " + std::to_string(c.length) + " is not read here";
          return false;
        }
      }
      ++out->rows;
    }
    if (status_is_end_of_data(s)) return true;
    error_ = "fetch: " + describe(s);
    return false;
  }
  // Sets dynamic parameter number (1-based); false (error() says why) when
  // refused.
  bool set(int32_t number, const SqlValue& value) {
    if (!error_.empty()) return false;
    const StatusCode s = sql_set_parameter(&cursor_, number, value);
    if (s != 0) error_ = "parameter " + std::to_string(number) + ": " + describe(s);
    return s == 0;
  }
  // Executes a data-manipulation statement; its rows changed in out->rows.
  bool execute(Outcome* out) {
    if (!error_.empty()) return false;
    const StatusCode s = sql_execute(&cursor_);
    if (s != 0) {
      error_ = "execute: " + describe(s);
      return false;
    }
    out->rows += cursor_.statement->rows_changed;
    return true;
  }

 private:
  std::string describe(StatusCode s) const {
    char text[40];
    std::snprintf(text, sizeof text, "status %x", s);
    std::string d = text;
    if (cursor_.statement != nullptr && cursor_.statement->error_number != 0) {
      d += " error " + std::to_string(cursor_.statement->error_number);
      if (cursor_.statement->error_text != nullptr) d += std::string(" ") + cursor_.statement->error_text;
    }
    return d;
  }

  SqlConnection connection_;
  SqlCursor cursor_{nullptr, nullptr};
  StatusCode status_ = 0;
  std::string error_;
};

// Runs count INSERTs of rows row_of(0..count - 1) into I through one
// statement prepared once with four dynamic parameters; false with *error.
bool ours_insert_prepared(Side side, uint32_t count, Outcome* out, std::string* error) {
  if (!ours(side).error.empty()) {
    *error = ours(side).error;
    return false;
  }
  OurStatement statement(ours(side).db, "INSERT INTO I (ID, GRP, VAL, LABEL) VALUES (?, ?, ?, ?)");
  for (uint32_t i = 0; i < count; ++i) {
    const Row r = row_of(i, table_rows());
    if (!statement.set(1, sql_value_integer(r.id)) || !statement.set(2, sql_value_integer(r.grp)) ||
        !statement.set(3, sql_value_integer(r.val)) || !statement.set(4, sql_value_text(r.name)) ||
        !statement.execute(out)) {
      *error = statement.error();
      return false;
    }
  }
  return true;
}

// Runs one query (or, with change set, one data-manipulation statement) of
// ours, adding to *out; false with *error set on failure.
bool ours_run(Side side, const std::string& text, bool change, Outcome* out, std::string* error) {
  if (!ours(side).error.empty()) {
    *error = ours(side).error;
    return false;
  }
  OurStatement statement(ours(side).db, text);
  const bool ok = change ? statement.execute(out) : statement.fetch_all(out);
  if (!ok) *error = statement.error();
  return ok;
}

// ---- SQLite ------------------------------------------------------------------------------

struct Lite {
  sqlite3* db = nullptr;
  std::string error;
  Lite() = default;
  Lite(Lite&& other) noexcept : db(other.db), error(std::move(other.error)) { other.db = nullptr; }
  Lite& operator=(Lite&&) = delete;
  ~Lite() { sqlite3_close(db); }
};

bool lite_exec(sqlite3* db, const std::string& text, std::string* error) {
  char* message = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return true;
  *error = text + ": " + (message != nullptr ? message : "");
  sqlite3_free(message);
  return false;
}

// Steps a prepared INSERT of the four columns (wide: and AMT) with r's
// values bound.
bool lite_insert_row(sqlite3_stmt* st, const Row& r, bool wide = false) {
  sqlite3_bind_int64(st, 1, r.id);
  sqlite3_bind_int64(st, 2, r.grp);
  sqlite3_bind_int64(st, 3, r.val);
  sqlite3_bind_text(st, 4, r.name, -1, SQLITE_TRANSIENT);
  if (wide) sqlite3_bind_double(st, 5, amount_of(r));
  const bool ok = sqlite3_step(st) == SQLITE_DONE;
  sqlite3_reset(st);
  return ok;
}

bool lite_load(sqlite3* db, const TableDef& def, std::string* error) {
  if (!lite_exec(db,
                 std::string("CREATE TABLE ") + def.name + " (ID INTEGER, GRP INTEGER, VAL INTEGER, LABEL TEXT" +
                     (def.wide ? ", AMT REAL)" : ")"),
                 error))
    return false;
  sqlite3_stmt* st = nullptr;
  const std::string insert =
      std::string("INSERT INTO ") + def.name + (def.wide ? " VALUES (?, ?, ?, ?, ?)" : " VALUES (?, ?, ?, ?)");
  if (!lite_exec(db, "BEGIN", error) || sqlite3_prepare_v2(db, insert.c_str(), -1, &st, nullptr) != SQLITE_OK)
    return false;
  bool ok = true;
  const uint32_t n = def.rows();
  for (uint32_t i = 0; i < n && ok; ++i) {
    ok = lite_insert_row(st, def.make(i, n), def.wide);
  }
  sqlite3_finalize(st);
  if (!ok) *error = insert + ": " + sqlite3_errmsg(db);
  if (!lite_exec(db, "COMMIT", error) || !ok) return false;
  return !def.indexed ||
         lite_exec(db, std::string("CREATE UNIQUE INDEX ") + def.name + "_A1 ON " + def.name + " (ID)", error);
}

Lite make_lite() {
  Lite lite;
  if (sqlite3_open(bench::native_path("/lite.sqlite").c_str(), &lite.db) != SQLITE_OK) {
    lite.error = "sqlite3_open";
    return lite;
  }
  // No journal and no fsync, as ours; a page cache (in KiB) that holds every table.
  if (!lite_exec(lite.db, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA cache_size=-1048576", &lite.error))
    return lite;
  for (const TableDef& def : kTables)
    if (!lite_load(lite.db, def, &lite.error)) return lite;
  return lite;
}

Lite& lite() {
  static Lite l = make_lite();
  return l;
}

// The tables the single-row changes work on (T, I and U), in a second
// database in WAL mode: every change appended to the log, no fsync.
Lite make_lite_wal() {
  Lite lite;
  if (sqlite3_open(bench::native_path("/lite_wal.sqlite").c_str(), &lite.db) != SQLITE_OK) {
    lite.error = "sqlite3_open";
    return lite;
  }
  if (!lite_exec(lite.db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA cache_size=-1048576",
                 &lite.error))
    return lite;
  for (const TableDef& def : kTables) {
    const std::string name = def.name;
    if ((name == "T" || name == "I" || name == "U") && !lite_load(lite.db, def, &lite.error)) return lite;
  }
  return lite;
}

Lite& lite_wal() {
  static Lite l = make_lite_wal();
  return l;
}

Lite& lite_of(Side side) { return side == Side::kLiteWal ? lite_wal() : lite(); }

// Reads every column of the current row as the caller would.
void lite_read_row(sqlite3_stmt* st, Outcome* out) {
  const int n = sqlite3_column_count(st);
  for (int i = 0; i < n; ++i) {
    switch (sqlite3_column_type(st, i)) {
      case SQLITE_INTEGER:
        out->sum += sqlite3_column_int64(st, i);
        break;
      case SQLITE_FLOAT:
        out->sum += std::llround(sqlite3_column_double(st, i));
        break;
      case SQLITE_TEXT:
        add_text(out, sqlite3_column_text(st, i), static_cast<size_t>(sqlite3_column_bytes(st, i)));
        break;
      default:
        break;
    }
  }
  ++out->rows;
}

// Runs one statement through a statement prepared from its text; a query's
// rows read, a change's rows changed counted.
bool lite_run(Side side, const std::string& text, bool change, Outcome* out, std::string* error) {
  Lite& lite = lite_of(side);
  if (!lite.error.empty()) {
    *error = lite.error;
    return false;
  }
  sqlite3* db = lite.db;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, text.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    *error = text + ": " + sqlite3_errmsg(db);
    return false;
  }
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) lite_read_row(st, out);
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) {
    *error = text + ": " + sqlite3_errmsg(db);
    return false;
  }
  if (change) out->rows += sqlite3_changes(db);
  return true;
}

// ---- The statements ----------------------------------------------------------------------

std::string point_text(uint32_t k) { return "SELECT ID, GRP, VAL, LABEL FROM T WHERE ID = " + std::to_string(k); }
// The k-th range: 1% of T's IDs.
std::string range_text(uint32_t k) {
  const uint32_t width = table_rows() / 100;
  const uint32_t low = (k * 37 % 97) * width;
  return "SELECT ID, GRP, VAL, LABEL FROM T WHERE ID >= " + std::to_string(low) + " AND ID < " +
         std::to_string(low + width);
}
std::string scan_text(uint32_t) { return "SELECT ID, VAL FROM T WHERE VAL < 5000"; }
std::string order_text(uint32_t) { return "SELECT ID, VAL, LABEL FROM T ORDER BY VAL, ID"; }
std::string group_text(uint32_t) { return "SELECT GRP, COUNT(*), SUM(VAL) FROM G GROUP BY GRP"; }
std::string join_text(uint32_t) { return "SELECT J.ID, J.VAL, D.LABEL FROM J, D WHERE J.GRP = D.ID"; }
std::string self_join_text(uint32_t) { return "SELECT A.ID, B.LABEL FROM T A, T B WHERE A.VAL = B.ID"; }
std::string count_text(uint32_t) { return "SELECT COUNT(*) FROM T"; }
std::string exists_text(uint32_t) {
  return "SELECT J.ID, J.VAL FROM J WHERE EXISTS (SELECT * FROM D WHERE D.ID = J.GRP)";
}
// The joins of P and Q: the count of Q's IDs that are P's, in both FROM
// orders, and Q's rows with the label of the P row their GRP names.
std::string join_count_text(uint32_t) { return "SELECT COUNT(*) FROM P, Q WHERE P.ID = Q.ID"; }
std::string join_count_swapped_text(uint32_t) { return "SELECT COUNT(*) FROM Q, P WHERE Q.ID = P.ID"; }
std::string join_rows_text(uint32_t) { return "SELECT Q.ID, Q.VAL, P.LABEL FROM Q, P WHERE Q.GRP = P.ID"; }
// Q's rows whose GRP is the ID of a P row with VAL below 50,000 (about half
// of P's rows), asked with an uncorrelated IN sub-query and with EXISTS.
std::string in_query_text(uint32_t) {
  return "SELECT Q.ID, Q.VAL FROM Q WHERE Q.GRP IN (SELECT P.ID FROM P WHERE P.VAL < 50000)";
}
std::string in_exists_text(uint32_t) {
  return "SELECT Q.ID, Q.VAL FROM Q WHERE EXISTS (SELECT * FROM P WHERE P.ID = Q.GRP AND P.VAL < 50000)";
}
// An IN list as long as the one a caller might write out of its own keys:
// 100,000 values (2,000 in a smoke run; VORN_SQL_BENCH_IN_LIST sets another
// number), every seventh ID, over D.
uint32_t in_list_items() {
  if (bench::smoke_run()) return 2000;
  const char* items = std::getenv("VORN_SQL_BENCH_IN_LIST");
  const long n = items != nullptr ? std::strtol(items, nullptr, 10) : 0;
  return n >= 1 && n <= 10000000 ? static_cast<uint32_t>(n) : 100000;
}
std::string in_list_text(uint32_t) {
  const uint32_t n = in_list_items();
  std::string text = "SELECT ID, VAL FROM D WHERE ID IN (";
  for (uint32_t i = 0; i < n; ++i) text += (i > 0 ? ", " : "") + std::to_string(i * 7);
  return text + ")";
}
std::string insert_text(uint32_t i) {
  const Row r = row_of(i, table_rows());
  return "INSERT INTO I (ID, GRP, VAL, LABEL) VALUES (" + std::to_string(r.id) + ", " + std::to_string(r.grp) + ", " +
         std::to_string(r.val) + ", '" + r.name + "')";
}
std::string insert_select_text(uint32_t) {
  return "INSERT INTO I (ID, GRP, VAL, LABEL) SELECT ID, GRP, VAL, LABEL FROM T";
}
std::string update_text(uint32_t) { return "UPDATE U SET VAL = VAL + 1 WHERE GRP < 100"; }
std::string update_all_text(uint32_t) { return "UPDATE U SET VAL = VAL + 1"; }
std::string delete_text(uint32_t) { return "DELETE FROM U WHERE GRP >= 900"; }
// What puts U back after the DELETE, and empties I after the INSERTs (untimed).
std::string restore_text(uint32_t) {
  return "INSERT INTO U (ID, GRP, VAL, LABEL) SELECT ID, GRP, VAL, LABEL FROM T WHERE GRP >= 900";
}
std::string empty_text(uint32_t) { return "DELETE FROM I"; }
// The k-th single-row UPDATE and DELETE, each found through the unique index.
std::string point_update_text(uint32_t k) { return "UPDATE U SET VAL = VAL + 1 WHERE ID = " + std::to_string(k); }
std::string point_delete_text(uint32_t k) { return "DELETE FROM I WHERE ID = " + std::to_string(k); }
using TextFn = std::string (*)(uint32_t);

// Runs statements text(0) to text(count - 1) on one side; false with *error.
bool run_side(Side side, TextFn text, uint32_t count, bool change, Outcome* out, std::string* error) {
  for (uint32_t k = 0; k < count; ++k) {
    const bool ok = is_ours(side) ? ours_run(side, text(k), change, out, error)
                                        : lite_run(side, text(k), change, out, error);
    if (!ok) return false;
  }
  return true;
}

// A query benchmark: count statements of text a run, once untimed first (the
// warm cache) and checked against SQLite's rows, which are computed once.
void query_bench(benchmark::State& state, Side side, TextFn text) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  std::string error;
  Outcome expected;
  if (!run_side(Side::kLite, text, count, false, &expected, &error)) return fail(state, error);
  Outcome warm;
  if (!run_side(side, text, count > 1 ? 1 : count, false, &warm, &error)) return fail(state, error);
  for (auto _ : state) {
    Outcome got;
    if (!run_side(side, text, count, false, &got, &error)) return fail(state, error);
    if (!(got == expected))
      return fail(state, "rows " + std::to_string(got.rows) + " sum " + std::to_string(got.sum) + ", SQLite: rows " +
                             std::to_string(expected.rows) + " sum " + std::to_string(expected.sum));
    benchmark::DoNotOptimize(got);
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// A data-manipulation benchmark: count statements of text, timed; before
// each run (untimed) `before`, when given, readies the table, and after it
// `after` puts the table back. The rows changed are compared between the
// sides.
void change_bench(benchmark::State& state, Side side, TextFn text, TextFn before, TextFn after,
                  Outcome* expected_rows) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  // The side's database is made before the first timed run.
  std::string error = is_ours(side) ? ours(side).error : lite_of(side).error;
  if (!error.empty()) return fail(state, error);
  for (auto _ : state) {
    if (before != nullptr) {
      state.PauseTiming();
      Outcome readied;
      const bool ready = run_side(side, before, 1, true, &readied, &error);
      state.ResumeTiming();
      if (!ready) return fail(state, error);
    }
    Outcome changed;
    if (!run_side(side, text, count, true, &changed, &error)) return fail(state, error);
    state.PauseTiming();
    Outcome restored;
    const bool ready = after == nullptr || run_side(side, after, 1, true, &restored, &error);
    if (expected_rows->rows == 0) expected_rows->rows = changed.rows;
    const bool same = changed.rows == expected_rows->rows;
    state.ResumeTiming();
    if (!ready) return fail(state, error);
    if (!same)
      return fail(state, "rows changed " + std::to_string(changed.rows) + ", the other side " +
                             std::to_string(expected_rows->rows));
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// The rows each data-manipulation statement changed on the side that ran it
// first.
Outcome g_update_rows, g_update_all_rows, g_delete_rows, g_insert_rows, g_insert_select_rows, g_point_update_rows,
    g_point_delete_rows;

// The number of point SELECTs, ranges and INSERTs a run makes.
int64_t indexed_lookups() { return bench::smoke_run() ? 50 : 10000; }
int64_t ranges() { return bench::smoke_run() ? 3 : 20; }
int64_t inserts() { return bench::smoke_run() ? 200 : 10000; }

// Each statement on one side (the Side given).
void point_select(benchmark::State& s, Side side) { query_bench(s, side, point_text); }
void range(benchmark::State& s, Side side) { query_bench(s, side, range_text); }
void scan(benchmark::State& s, Side side) { query_bench(s, side, scan_text); }
void order_by(benchmark::State& s, Side side) { query_bench(s, side, order_text); }
void group_by(benchmark::State& s, Side side) { query_bench(s, side, group_text); }
void join(benchmark::State& s, Side side) { query_bench(s, side, join_text); }
void self_join(benchmark::State& s, Side side) { query_bench(s, side, self_join_text); }
void count(benchmark::State& s, Side side) { query_bench(s, side, count_text); }
void exists(benchmark::State& s, Side side) { query_bench(s, side, exists_text); }
void join_count(benchmark::State& s, Side side) { query_bench(s, side, join_count_text); }
void join_count_swapped(benchmark::State& s, Side side) { query_bench(s, side, join_count_swapped_text); }
void join_rows(benchmark::State& s, Side side) { query_bench(s, side, join_rows_text); }
void in_query(benchmark::State& s, Side side) { query_bench(s, side, in_query_text); }
void in_exists(benchmark::State& s, Side side) { query_bench(s, side, in_exists_text); }
void in_list(benchmark::State& s, Side side) { query_bench(s, side, in_list_text); }

// Single-row changes in autocommit: each statement a change of its own,
// complete in the file (ours) or the database (SQLite) when it returns.
void insert(benchmark::State& s, Side side) { change_bench(s, side, insert_text, nullptr, empty_text, &g_insert_rows); }
void point_update(benchmark::State& s, Side side) {
  change_bench(s, side, point_update_text, nullptr, nullptr, &g_point_update_rows);
}
// I holds T's rows before each run (untimed) and none after it.
void point_delete(benchmark::State& s, Side side) {
  change_bench(s, side, point_delete_text, insert_select_text, empty_text, &g_point_delete_rows);
}
void insert_select(benchmark::State& s, Side side) {
  change_bench(s, side, insert_select_text, nullptr, empty_text, &g_insert_select_rows);
}
void update(benchmark::State& s, Side side) { change_bench(s, side, update_text, nullptr, nullptr, &g_update_rows); }
void update_all(benchmark::State& s, Side side) {
  change_bench(s, side, update_all_text, nullptr, nullptr, &g_update_all_rows);
}
void remove(benchmark::State& s, Side side) { change_bench(s, side, delete_text, nullptr, restore_text, &g_delete_rows); }

// ---- The memory one statement takes ------------------------------------------------------

// Resident kilobytes of this process now (/proc/self/statm), 0 when unknown.
long resident_kb() {
  long pages = 0, resident = 0;
  FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
  std::fclose(f);
  return got == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

// The anonymous and the file-backed resident kilobytes of this process now
// (RssAnon and RssFile of /proc/self/status; shared memory counts with the
// files), 0 each when unknown.
void resident_split_kb(long* anon, long* file) {
  *anon = *file = 0;
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return;
  char line[256];
  long kb = 0;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "RssAnon: %ld", &kb) == 1) *anon = kb;
    if (std::sscanf(line, "RssFile: %ld", &kb) == 1) *file += kb;
    if (std::sscanf(line, "RssShmem: %ld", &kb) == 1) *file += kb;
  }
  std::fclose(f);
}

// One statement of text run in a child process of this one (which shares
// the tables, the connections and the caches made so far), and the child's
// peak resident size and its growth over what it started with: what the
// statement itself took. Of the growth, what the statement's end finds
// anonymous (its own memory: the heap, work areas, pages it copied) and
// file-backed (the table files' pages it mapped and touched, which the page
// cache holds for every process whether or not this one maps them; ru_maxrss
// counts both). `after` puts the table back (untimed, here). The counters
// are megabytes; the time is the child's run.
void memory_bench(benchmark::State& state, Side side, TextFn text, TextFn after, Outcome* expected_rows) {
  std::string error = is_ours(side) ? ours(side).error : lite_of(side).error;
  if (!error.empty()) return fail(state, error);
  double peak_mb = 0, growth_mb = 0, anon_mb = 0, file_mb = 0;
  for (auto _ : state) {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return fail(state, "pipe");
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return fail(state, "fork");
    if (pid == 0) {
      close(pipe_fds[0]);
      long report[5] = {resident_kb(), 0, -1, 0, 0};
      long anon_before = 0, file_before = 0;
      resident_split_kb(&anon_before, &file_before);
      Outcome changed;
      std::string child_error;
      if (run_side(side, text, 1, true, &changed, &child_error)) report[2] = changed.rows;
      resident_split_kb(&report[3], &report[4]);
      report[3] -= anon_before;
      report[4] -= file_before;
      rusage usage{};
      getrusage(RUSAGE_SELF, &usage);
      report[1] = usage.ru_maxrss;
      const bool sent = write(pipe_fds[1], report, sizeof report) == static_cast<ssize_t>(sizeof report);
      _exit(sent ? 0 : 1);
    }
    close(pipe_fds[1]);
    long report[5] = {0, 0, -1, 0, 0};
    const bool got = read(pipe_fds[0], report, sizeof report) == static_cast<ssize_t>(sizeof report);
    close(pipe_fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    state.PauseTiming();
    if (!got || report[2] < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
      return fail(state, "the statement failed in its process");
    peak_mb = static_cast<double>(report[1]) / 1024;
    growth_mb = static_cast<double>(report[1] - report[0]) / 1024;
    anon_mb = static_cast<double>(report[3]) / 1024;
    file_mb = static_cast<double>(report[4]) / 1024;
    Outcome restored;
    const bool ready = after == nullptr || run_side(side, after, 1, true, &restored, &error);
    if (expected_rows->rows == 0) expected_rows->rows = report[2];
    const bool same = report[2] == expected_rows->rows;
    state.ResumeTiming();
    if (!ready) return fail(state, error);
    if (!same)
      return fail(state, "rows changed " + std::to_string(report[2]) + ", the other side " +
                             std::to_string(expected_rows->rows));
  }
  state.counters["peak_MB"] = peak_mb;
  state.counters["grew_MB"] = growth_mb;
  state.counters["anon_MB"] = anon_mb;
  state.counters["file_MB"] = file_mb;
}

Outcome g_update_all_memory_rows, g_delete_memory_rows;

void update_all_memory(benchmark::State& s, Side side) {
  memory_bench(s, side, update_all_text, nullptr, &g_update_all_memory_rows);
}
void delete_memory(benchmark::State& s, Side side) {
  memory_bench(s, side, delete_text, restore_text, &g_delete_memory_rows);
}

// SQLite as a caller that prepares a statement once and binds each
// statement's values (no text to parse per statement): the point SELECTs and
// the INSERTs, for comparison with the forms above.
void sqlite_point_select_bound(benchmark::State& state) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  std::string error;
  Outcome expected;
  if (!run_side(Side::kLite, point_text, count, false, &expected, &error)) return fail(state, error);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(lite().db, "SELECT ID, GRP, VAL, LABEL FROM T WHERE ID = ?", -1, &st, nullptr) != SQLITE_OK)
    return fail(state, sqlite3_errmsg(lite().db));
  for (auto _ : state) {
    Outcome got;
    for (uint32_t k = 0; k < count; ++k) {
      sqlite3_bind_int64(st, 1, k);
      while (sqlite3_step(st) == SQLITE_ROW) lite_read_row(st, &got);
      sqlite3_reset(st);
    }
    if (!(got == expected)) {
      sqlite3_finalize(st);
      return fail(state, "the bound statements give other rows");
    }
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * count);
}

// Single-row INSERTs through one statement prepared once, each in
// autocommit: SQLite binding each row's values, ours setting the statement's
// dynamic parameters.
void insert_prepared_bench(benchmark::State& state, Side side) {
  const uint32_t count = static_cast<uint32_t>(state.range(0));
  std::string error = is_ours(side) ? ours(side).error : lite_of(side).error;
  if (!error.empty()) return fail(state, error);
  sqlite3* db = is_ours(side) ? nullptr : lite_of(side).db;
  sqlite3_stmt* st = nullptr;
  if (db != nullptr &&
      sqlite3_prepare_v2(db, "INSERT INTO I (ID, GRP, VAL, LABEL) VALUES (?, ?, ?, ?)", -1, &st, nullptr) != SQLITE_OK)
    return fail(state, sqlite3_errmsg(db));
  for (auto _ : state) {
    Outcome inserted;
    bool ok = true;
    if (db == nullptr) {
      ok = ours_insert_prepared(side, count, &inserted, &error);
    } else {
      for (uint32_t i = 0; i < count && ok; ++i) ok = lite_insert_row(st, row_of(i, table_rows()));
      if (!ok) error = sqlite3_errmsg(db);
      inserted.rows = count;
    }
    state.PauseTiming();
    Outcome emptied;
    ok = ok && inserted.rows == count && run_side(side, empty_text, 1, true, &emptied, &error) &&
         emptied.rows == count;
    state.ResumeTiming();
    if (!ok) {
      sqlite3_finalize(st);
      return fail(state, "the prepared inserts failed: " + error);
    }
  }
  sqlite3_finalize(st);
  state.SetItemsProcessed(state.iterations() * count);
}
// The names of our three table kinds' benchmarks begin with these.
constexpr const char* kMadePrefix = "BM_Ours";
constexpr const char* kOldPrefix = "BM_OursOld";
constexpr const char* kConvertedPrefix = "BM_OursConverted";

using SideBench = void (*)(benchmark::State&, Side);

// Registers fn for each side of sides under prefix + name (the prefixes in
// the order of the sides), with the argument arg; once makes each run one
// iteration.
void register_sides(const std::string& name, SideBench fn, int64_t arg, bool once,
                    std::initializer_list<std::pair<const char*, Side>> sides) {
  for (const auto& [prefix, side] : sides) {
    benchmark::internal::Benchmark* b =
        benchmark::RegisterBenchmark((prefix + name).c_str(), [fn, side = side](benchmark::State& st) { fn(st, side); });
    b->Arg(arg)->Unit(benchmark::kMillisecond)->UseRealTime();
    if (once) b->Iterations(1);
  }
}

// Every statement on our three table kinds and SQLite's, in turn (the
// single-row changes also against SQLite in WAL mode).
void register_all() {
  const std::initializer_list<std::pair<const char*, Side>> journal_off = {
      {kMadePrefix, Side::kOurs},
      {kOldPrefix, Side::kOursOld},
      {kConvertedPrefix, Side::kOursConverted},
      {"BM_Sqlite", Side::kLite}};
  const std::initializer_list<std::pair<const char*, Side>> with_wal = {{kMadePrefix, Side::kOurs},
                                                                        {kOldPrefix, Side::kOursOld},
                                                                        {kConvertedPrefix, Side::kOursConverted},
                                                                        {"BM_Sqlite", Side::kLite},
                                                                        {"BM_SqliteWal", Side::kLiteWal}};
  register_sides("PointSelect", point_select, indexed_lookups(), false, journal_off);
  benchmark::RegisterBenchmark("BM_SqlitePointSelectBound", sqlite_point_select_bound)
      ->Arg(indexed_lookups())
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  register_sides("Range", range, ranges(), false, journal_off);
  register_sides("Scan", scan, 1, false, journal_off);
  register_sides("OrderBy", order_by, 1, false, journal_off);
  register_sides("GroupBy", group_by, 1, false, journal_off);
  register_sides("Join", join, 1, false, journal_off);
  register_sides("SelfJoin", self_join, 1, false, journal_off);
  register_sides("Count", count, 1, false, journal_off);
  register_sides("Exists", exists, 1, false, journal_off);
  register_sides("JoinCount", join_count, 1, false, journal_off);
  register_sides("JoinCountSwapped", join_count_swapped, 1, false, journal_off);
  register_sides("JoinRows", join_rows, 1, false, journal_off);
  register_sides("InQuery", in_query, 1, false, journal_off);
  register_sides("InExists", in_exists, 1, false, journal_off);
  register_sides("InList", in_list, 1, false, journal_off);
  register_sides("Insert", insert, inserts(), true, with_wal);
  register_sides("InsertPrepared", insert_prepared_bench, inserts(), true,
                 {{kMadePrefix, Side::kOurs}, {kOldPrefix, Side::kOursOld}, {kConvertedPrefix, Side::kOursConverted}});
  register_sides("InsertBound", insert_prepared_bench, inserts(), true,
                 {{"BM_Sqlite", Side::kLite}, {"BM_SqliteWal", Side::kLiteWal}});
  register_sides("PointUpdate", point_update, inserts(), true, with_wal);
  register_sides("PointDelete", point_delete, inserts(), true, with_wal);
  register_sides("InsertSelect", insert_select, 1, true, journal_off);
  register_sides("Update", update, 1, true, journal_off);
  register_sides("UpdateAll", update_all, 1, true, journal_off);
  register_sides("Delete", remove, 1, true, journal_off);
  // Last: each changes the tables in a process of its own.
  register_sides("UpdateAllMemory", update_all_memory, 1, true, journal_off);
  register_sides("DeleteMemory", delete_memory, 1, true, journal_off);
}

}  // namespace

// What every pair below compares under, after what it measures.
#define VORN_SQL_GUARANTEE \
  "; both: no fsync, no journal (SQLite synchronous=OFF, journal_mode=OFF); warm caches; every value read"
#define VORN_SQL_AUTOCOMMIT \
  "; both: each statement a change of its own, in the file when it returns, no fsync; SQLite autocommit, " \
  "synchronous=OFF, "
#define VORN_SQL_JOURNAL_OFF VORN_SQL_AUTOCOMMIT "journal_mode=OFF"
#define VORN_SQL_WAL VORN_SQL_AUTOCOMMIT "journal_mode=WAL (ours keeps no journal)"

namespace {

// Each pair of ours on the tables the engine made, then on the old system's
// files and on those files converted, each saying which tables ours read.
std::vector<vorn::bench::RatioPair> on_every_kind(const std::vector<vorn::bench::RatioPair>& pairs) {
  std::vector<vorn::bench::RatioPair> out;
  for (const vorn::bench::RatioPair& p : pairs) {
    const std::string name = p.ours.substr(std::strlen(kMadePrefix));
    out.emplace_back(p.ours, p.ref, p.guarantee + "; ours: type-7 tables the engine made");
    out.emplace_back(kOldPrefix + name, p.ref,
                     p.guarantee + "; ours: old-format tables (version 6, the old system's files, same rows" +
                         (old_cache_dropped() ? "; their page cache dropped after they were written)" : ")"));
    out.emplace_back(kConvertedPrefix + name, p.ref,
                     p.guarantee + "; ours: those old-format files converted by tblupgrade -i (type 7)");
  }
  return out;
}

// Pairs of two of our own benchmarks on each table kind: the uncorrelated
// IN sub-query against the same question written as EXISTS.
std::vector<vorn::bench::RatioPair> ours_against_ours(std::vector<vorn::bench::RatioPair> pairs) {
  for (const char* prefix : {kMadePrefix, kOldPrefix, kConvertedPrefix})
    pairs.emplace_back(std::string(prefix) + "InQuery", std::string(prefix) + "InExists",
                       "ours: the IN sub-query (read once) against the same question written as EXISTS, P looked up "
                       "through its unique index for each row of Q; no fsync, no journal, warm caches");
  return pairs;
}

}  // namespace

int main(int argc, char** argv) {
  register_all();
  return vorn::bench::run_with_ratios(argc, argv, ours_against_ours(on_every_kind({
    {"BM_OursPointSelect", "BM_SqlitePointSelect",
     "point SELECT by ID, each statement prepared from its text, both through the unique index" VORN_SQL_GUARANTEE},
    {"BM_OursPointSelect", "BM_SqlitePointSelectBound",
     "point SELECT by ID: ours each prepared from its text, vs SQLite prepared once and bound per "
     "statement" VORN_SQL_GUARANTEE},
    {"BM_OursRange", "BM_SqliteRange",
     "SELECT of a 1% range of IDs, both through the unique index" VORN_SQL_GUARANTEE},
    {"BM_OursScan", "BM_SqliteScan", "full scan of T with a predicate on VAL (no index)" VORN_SQL_GUARANTEE},
    {"BM_OursOrderBy", "BM_SqliteOrderBy", "ORDER BY VAL, ID of every row of T" VORN_SQL_GUARANTEE},
    {"BM_OursGroupBy", "BM_SqliteGroupBy",
     "GROUP BY GRP with COUNT(*) and SUM(VAL) over every row of G" VORN_SQL_GUARANTEE},
    {"BM_OursJoin", "BM_SqliteJoin",
     "join of J with D on D's unique ID: each side's own plan" VORN_SQL_GUARANTEE},
    {"BM_OursSelfJoin", "BM_SqliteSelfJoin",
     "join of T with itself, every row's VAL with the unique ID (as many rows as T): each side's own "
     "plan" VORN_SQL_GUARANTEE},
    {"BM_OursCount", "BM_SqliteCount", "COUNT(*) of every row of T, no WHERE" VORN_SQL_GUARANTEE},
    {"BM_OursExists", "BM_SqliteExists",
     "rows of J with an EXISTS sub-query over D correlated on D's unique ID: both look D up through that index "
     "for each row of J" VORN_SQL_GUARANTEE},
    {"BM_OursJoinCount", "BM_SqliteJoinCount",
     "SELECT COUNT(*) FROM P, Q WHERE P.ID = Q.ID: P 100,000 rows, Q 10,000 of which half are P's, both with a "
     "unique index on ID: each side's own plan" VORN_SQL_GUARANTEE},
    {"BM_OursJoinCountSwapped", "BM_SqliteJoinCountSwapped",
     "the same count written FROM Q, P: each side's own plan" VORN_SQL_GUARANTEE},
    {"BM_OursJoinRows", "BM_SqliteJoinRows",
     "the 10,000 rows of Q with the label of the P row its GRP names (three columns), P read through its unique "
     "index" VORN_SQL_GUARANTEE},
    {"BM_OursInQuery", "BM_SqliteInQuery",
     "Q's rows whose GRP is in an uncorrelated sub-query of P (about 50,000 IDs)" VORN_SQL_GUARANTEE},
    {"BM_OursInExists", "BM_SqliteInExists",
     "the same question as EXISTS, correlated on P's unique ID" VORN_SQL_GUARANTEE},
    {"BM_OursInList", "BM_SqliteInList",
     "SELECT of D's rows whose ID is in a list of 100,000 values (or VORN_SQL_BENCH_IN_LIST) written in the "
     "statement, each side prepared from its text" VORN_SQL_GUARANTEE},
    {"BM_OursInsert", "BM_SqliteInsert",
     "single-row INSERT into I (unique index), 10,000 statements, each prepared from its text" VORN_SQL_JOURNAL_OFF},
    {"BM_OursInsert", "BM_SqliteWalInsert",
     "single-row INSERT into I (unique index), 10,000 statements, each prepared from its text" VORN_SQL_WAL},
    {"BM_OursInsertPrepared", "BM_SqliteInsertBound",
     "single-row INSERT into I, 10,000 executions of one statement prepared once, each row's values bound (ours: "
     "dynamic parameters)" VORN_SQL_JOURNAL_OFF},
    {"BM_OursInsertPrepared", "BM_SqliteWalInsertBound",
     "single-row INSERT into I, 10,000 executions of one statement prepared once, each row's values bound (ours: "
     "dynamic parameters)" VORN_SQL_WAL},
    {"BM_OursPointUpdate", "BM_SqlitePointUpdate",
     "single-row UPDATE of U by ID through the unique index, 10,000 statements, each prepared from its "
     "text" VORN_SQL_JOURNAL_OFF},
    {"BM_OursPointUpdate", "BM_SqliteWalPointUpdate",
     "single-row UPDATE of U by ID through the unique index, 10,000 statements, each prepared from its "
     "text" VORN_SQL_WAL},
    {"BM_OursPointDelete", "BM_SqlitePointDelete",
     "single-row DELETE from I by ID through the unique index, 10,000 statements, each prepared from its "
     "text" VORN_SQL_JOURNAL_OFF},
    {"BM_OursPointDelete", "BM_SqliteWalPointDelete",
     "single-row DELETE from I by ID through the unique index, 10,000 statements, each prepared from its "
     "text" VORN_SQL_WAL},
    {"BM_OursInsertSelect", "BM_SqliteInsertSelect",
     "one INSERT ... SELECT of T's rows into I (unique index)" VORN_SQL_GUARANTEE},
    {"BM_OursUpdate", "BM_SqliteUpdate", "UPDATE of 10% of U's rows (U scanned)" VORN_SQL_GUARANTEE},
    {"BM_OursUpdateAll", "BM_SqliteUpdateAll", "UPDATE of every row of U, no WHERE" VORN_SQL_GUARANTEE},
    {"BM_OursDelete", "BM_SqliteDelete", "DELETE of 10% of U's rows (U scanned)" VORN_SQL_GUARANTEE}})));
}
