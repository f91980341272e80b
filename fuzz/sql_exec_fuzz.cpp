// Fuzz target: SQL statements executed against a small database of each
// table format. The input is statements separated by ";". Each input runs
// on the two parts databases of the query tests as generated (the
// fixture generator's query_tables.py, run once at start-up): on the type-7
// catalogue "q7" as written, and on the old catalogue "qold" with the tables
// named as that catalogue names them (PARTS, ORDERS and EMPTY7 become
// PARTS_OLD, ORDERS_OLD and EMPTY_OLD); one of the two runs is planned and
// the other unplanned (as written), as the input's first byte chooses.
// Every statement is prepared (parsed, bound, checked or planned); a query's
// rows are fetched and a data-manipulation statement is executed; the
// data-definition statements are only prepared.
//
// The work of one input is bounded so that every input ends in time: a
// statement naming the tables more than four times (a join of many tables,
// nested sub-queries), which could read millions of row combinations, is
// left out, a query's rows are fetched up to 2,000, and an input longer than
// 64 KB (a statement as long as its lists or chains are written) runs on the
// type-7 catalogue only, planned.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz/fuzz_support.h"
#include "runtime/base/heap.h"
#include "runtime/base/session.h"
#include "runtime/config/vconf.h"
#include "sql/bind/tests/query_config.h"
#include "sql/bind/binder.h"
#include "sql/db/database.h"
#include "sql/ddl/prepare.h"
#include "sql/stmt/execute.h"
#include "sql/stmt/statement.h"
#include "storage/catalog/vdb_database.h"
#include "storage/core/vdb_errors.h"

namespace vorn {
namespace {

constexpr int kTableMentionsMax = 4;
constexpr size_t kLongInput = 64 * 1024;
constexpr int kRowsMax = 2000;
constexpr int32_t kKindQuery = 5;
constexpr int32_t kFirstDmlStep = 10;
constexpr int32_t kLastDmlStep = 17;

// The databases' files as generated (root-relative path -> bytes).
std::map<std::string, std::string>& pristine() {
  static std::map<std::string, std::string> files;
  return files;
}

[[noreturn]] void give_up(const std::string& what) {
  std::fprintf(stderr, "sql_exec_fuzz: %s\n", what.c_str());
  std::abort();
}

void write_whole(const std::filesystem::path& path, const std::string& bytes) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) give_up("cannot write " + path.string());
}

// Makes the databases once: the generator writes them into the run's root,
// and their bytes are kept to lay them out again for every input.
void databases_make() {
  const std::string& root = fuzz::fuzz_root();
  const std::string command =
      "python3 -B '" VORN_SQL_STORAGE_FIXTURES "/gen/query_tables.py' '" + root + "' > /dev/null";
  if (std::system(command.c_str()) != 0) give_up("the fixture generator failed: " + command);
  write_whole(root + "/vconf.xml", test::kQueryConfig);
  std::error_code ec;
  for (const char* folder : {"/db7q", "/vornq", "/vconf.xml"}) {
    const std::filesystem::path top = root + folder;
    if (std::filesystem::is_regular_file(top, ec)) {
      std::ifstream in(top, std::ios::binary);
      pristine()[folder] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      continue;
    }
    for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (!it->is_regular_file(ec)) continue;
      std::ifstream in(it->path(), std::ios::binary);
      const std::string relative = it->path().string().substr(root.size());
      pristine()[relative] = std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
  }
  if (pristine().size() < 10) give_up("the generator wrote too few files under " + root);
}

// Whether a data-manipulation statement ran since the databases were laid
// out (only those change them).
bool g_changed = true;

// Lays the databases out as generated when a statement changed them.
void databases_restore() {
  if (!g_changed) return;
  const std::string& root = fuzz::fuzz_root();
  std::error_code ec;
  for (const char* folder : {"/db7q", "/vornq"}) std::filesystem::remove_all(root + folder, ec);
  for (const auto& [path, bytes] : pristine()) write_whole(root + path, bytes);
  g_changed = false;
}

bool word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// How often the text names one of the tables (case-blind, whole words).
int table_mentions(std::string_view text) {
  int n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!word_char(text[i]) || (i > 0 && word_char(text[i - 1]))) continue;
    size_t end = i;
    while (end < text.size() && word_char(text[end])) ++end;
    std::string word(text.substr(i, end - i));
    for (char& c : word) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (word.rfind("PARTS", 0) == 0 || word.rfind("ORDERS", 0) == 0 || word.rfind("EMPTY", 0) == 0) ++n;
    i = end - 1;
  }
  return n;
}

// The text with the tables named as the old catalogue names them.
std::string old_names(std::string_view text) {
  static const std::pair<std::string_view, std::string_view> kNames[] = {
      {"PARTS", "PARTS_OLD"}, {"ORDERS", "ORDERS_OLD"}, {"EMPTY7", "EMPTY_OLD"}};
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (i == 0 || !word_char(text[i - 1])) {
      for (const auto& [from, to] : kNames) {
        const size_t end = i + from.size();
        if (end > text.size() || (end < text.size() && word_char(text[end]))) continue;
        bool same = true;
        for (size_t k = 0; k < from.size() && same; ++k)
          same = std::toupper(static_cast<unsigned char>(text[i + k])) == from[k];
        if (!same) continue;
        out += to;
        i = end;
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// Prepares one statement and runs it as its kind asks.
void statement_run(VdbDatabase* db, const std::string& text) {
  SqlConnection connection{db};
  SqlCursor cursor{nullptr, &connection};
  char* message = nullptr;
  const StatusCode prepared = sql_prepare(&cursor, text.data(), text.size(), sql_prepare_dispatch, &message);
  heap_free(message);
  if (prepared == kStatusOk && cursor.statement != nullptr) {
    const int32_t kind = cursor.statement->parse.kind;
    if (kind == kKindQuery) {
      for (int row = 0; row < kRowsMax && sql_fetch(&cursor) == kStatusOk; ++row) {
      }
    } else if (kind >= kFirstDmlStep && kind <= kLastDmlStep) {
      g_changed = true;
      (void)sql_execute(&cursor);
    }
  }
  if (cursor.statement != nullptr) sql_close_statement(&cursor, 1);
}

// Runs every statement of the input on the service at the optimisation level.
void input_run(const char* service, int32_t level, std::string_view input, bool old) {
  VdbDatabase* db = nullptr;
  const int32_t write[2] = {1, 0};
  if (db_open(nullptr, &db, service, "vcc", nullptr, write) != kStatusOk) give_up(std::string("cannot open ") + service);
  db->partition = 1;  // a table opened for changing takes a partition
  for (std::string_view rest = input;;) {
    const size_t end = rest.find(';');
    const std::string_view text = rest.substr(0, end);
    if (table_mentions(text) <= kTableMentionsMax) {
      sql_optimisation_level = level;
      statement_run(db, old ? old_names(text) : std::string(text));
    }
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  sql_optimisation_level = 0;
  db_close(db);
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vorn::fuzz::fuzz_root();
  vorn::env_set_value("VORN_SOURCES", "/vconf.xml");
  vorn::vconf_forget_location();
  vorn::vdb_errors_register();
  vorn::sql_bind_install();
  vorn::databases_make();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  constexpr int32_t kPlanned = 0;  // read as the default level
  constexpr int32_t kAsWritten = 1;
  const bool type7_planned = size == 0 || (data[0] & 1) == 0 || size > vorn::kLongInput;
  vorn::databases_restore();
  vorn::input_run("q7", type7_planned ? kPlanned : kAsWritten, input, false);
  if (size > vorn::kLongInput) return 0;
  vorn::databases_restore();
  vorn::input_run("qold", type7_planned ? kAsWritten : kPlanned, input, true);
  return 0;
}
