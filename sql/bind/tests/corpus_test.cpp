// The query corpus: each file of tests/corpus (*.sqlt) is one test case. A
// file opens with its setup, then holds queries each followed by what it
// must give, and statements that change rows each followed by what they
// changed. Adding a case is adding text.
//
//   # a comment (a line whose first non-blank character is '#')
//   service q7                  the database service (q7: type-7 catalogue,
//                               qold: old catalogue; query_tables.py)
//   user vcc                    the user (default vcc, the tool account)
//   tables PARTS                tables the file relies on; each must open
//
//   query SELECT PNO, QTY FROM PARTS WHERE PNO = 'P00002'
//   index                       optional: the planner made the WHERE
//                               condition the first table's index filter:
//                               the table is read through an index
//   bounds                      optional: the planner left the WHERE
//                               condition in place and read the first table
//                               through an index from the bounds the
//                               condition puts on the index's leading column
//   filter                      optional: the WHERE condition is hung on the
//                               first table as its index filter by hand (a
//                               range, or an OR of comparisons with values,
//                               which the planner leaves to the WHERE), the
//                               query otherwise as written: proves that the
//                               table access serves such a filter
//   join                        optional: the planner gave the FROM's top
//                               join its condition and an index join or a
//                               merge join
//   planned                     optional: the case pins what the planner
//                               does (an error it raises while planning), so
//                               it is asked with the planner on only
//   oracle                      optional: SQLite, loaded with the rows of the
//                               file's tables, gives the same rows (compared
//                               as multisets, or in order with "ordered"); a
//                               case where the dialect and SQLite differ says
//                               why in a comment instead
//   ordered                     optional: SQLite's rows are compared in their
//                               order (the rows listed are always compared in
//                               order)
//   rows                        the rows, one a line, values joined by '|',
//   P00002|7                    NULL for a NULL value, text without its
//   end                         trailing blanks, reals with 15 significant
//                               digits
//
//   query SELECT NOPE FROM PARTS
//   error 71                    the engine error the prepare raises ("error
//                               syntax": the text is no statement)
//
//   change DELETE FROM PARTS WHERE QTY > 5
//   count 2                     a statement that changes rows (INSERT,
//                               UPDATE, DELETE), prepared and executed: the
//                               rows it changed; or "error N", the engine
//                               error its prepare or execution raises (with
//                               "count N" too: the rows it changed before
//                               it failed). After it runs, whether it
//                               failed or not, the storage engine verifies
//                               the table it changed. "oracle" after a
//                               change runs the same statement in SQLite,
//                               so that later queries compare with SQLite
//                               the rows as changed.
//
// A statement is prepared through the prepare dispatch (parse, bind, the
// planner, output format). A query's rows are fetched through the statement
// interface and read through its output column descriptors. Every query is
// also run as written (optimisation level 1: no condition moved, every table
// scanned in the written order), and the planned query must give the same
// rows as a multiset: a plan changes how rows are found, never which.
//
// Every file runs twice: with the planner on (the default level), and with
// it off (the OPTIMIZATION setting 1 for the whole file, changes included).
// With the planner off a query's rows are compared with those listed as a
// multiset (an index no longer orders them), and "index", "bounds" and
// "join" are not asked.
#include "sql/bind/tests/query_fixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

#include "sql/bind/access_paths.h"
#include "sql/bind/tests/sqlite_oracle.h"
#include "sql/exec/access.h"
#include "sql/exec/dml.h"
#include "sql/exec/join.h"
#include "sql/exec/merge_join.h"
#include "storage/core/vdb_table.h"

namespace vorn::test {

namespace {

// One run of a corpus file: the file, and whether the planner is on.
struct CorpusRun {
  std::string file;
  bool planned;
};

std::vector<CorpusRun> corpus_runs() {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(VORN_SQL_BIND_CORPUS, ec))
    if (entry.path().extension() == ".sqlt") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  std::vector<CorpusRun> runs;
  for (bool planned : {true, false})
    for (const std::string& file : files) runs.push_back({file, planned});
  return runs;
}

std::string trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  const size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// "word rest" -> word, rest.
std::pair<std::string, std::string> split_word(const std::string& line) {
  const size_t space = line.find(' ');
  if (space == std::string::npos) return {line, ""};
  return {line.substr(0, space), trim(line.substr(space + 1))};
}

struct QueryCase {
  int line = 0;
  std::string text;
  bool change = false;
  bool expect_count = false;
  int64_t count = 0;
  bool index = false;
  bool bounds = false;
  bool filter = false;
  bool join = false;
  bool oracle = false;
  bool ordered = false;
  bool planned_only = false;
  bool expect_error = false;
  int error = 0;
  std::vector<std::string> rows;
};

void PrintTo(const CorpusRun& run, std::ostream* os) { *os << run.file << (run.planned ? "" : " (planner off)"); }

class Corpus : public QueryTest, public testing::WithParamInterface<CorpusRun> {
 protected:
  void TearDown() override {
    QueryTest::TearDown();
    sql_optimisation_level = 0;  // the setting a run with the planner off left
  }
  // The filter shape of a condition: a written OR chain groups to the right
  // (a OR (b OR c)), while the index access walks its alternatives through
  // left links from the last written one ((a OR b) OR c); the same nodes are
  // linked again in that shape. Anything else is kept as it stands.
  static ParseNode* filter_shape(ParseNode* condition) {
    if (condition->kind != NODE_OR) return condition;
    std::vector<ParseNode*> ors;
    std::vector<ParseNode*> alternatives;
    ParseNode* at = condition;
    for (; at->kind == NODE_OR; at = at->right) {
      ors.push_back(at);
      alternatives.push_back(at->left);
    }
    alternatives.push_back(at);
    ParseNode* chain = alternatives[0];
    for (size_t i = 0; i < ors.size(); ++i) {
      ParseNode* link = ors[i];
      link->left = chain;
      link->right = alternatives[i + 1];
      chain->parent = link;
      link->right->parent = link;
      chain = link;
    }
    chain->parent = nullptr;
    return chain;
  }
  // Hangs the WHERE condition of a query prepared as written on the first
  // table reference as its index filter (WHERE keeps TRUE) and binds the
  // evaluation functions again.
  void condition_to_filter() {
    ParseNode* where = clause_find(tree(), NODE_WHERE);
    ASSERT_NE(where, nullptr) << "a filter case needs WHERE";
    ParseNode* table = table_node();
    ASSERT_NE(table, nullptr);
    ParseNode* condition = where->right;
    ASSERT_NE(condition, nullptr);
    where->right = nullptr;
    node_link_right(where, node_new_detached(NODE_TRUE, nullptr, nullptr, 0));
    condition->parent = nullptr;
    table->work = filter_shape(condition);  // released with the table reference
    ASSERT_EQ(run([&] { bind_eval_functions(tree()); }), 0) << error_text();
    EXPECT_NE(table->evaluate, execTable) << "the table is still scanned";
  }
  // The planner made the first table's index filter.
  void expect_index_read() {
    ParseNode* table = table_node();
    ASSERT_NE(table, nullptr);
    EXPECT_NE(table->work, nullptr) << "the table has no index filter";
    EXPECT_NE(table->evaluate, execTable) << "the table is still scanned";
  }
  // The planner narrowed the first table's scan by bounds on an index.
  void expect_bounds_read() {
    ParseNode* table = table_node();
    ASSERT_NE(table, nullptr);
    const auto* rs = static_cast<const RowSet*>(table->result);
    ASSERT_NE(rs, nullptr);
    EXPECT_NE(rs->index_bounds, nullptr) << "the table is scanned whole";
  }
  // The planner gave the FROM's top join its condition and an index join
  // or a merge join.
  void expect_join_chosen() {
    ParseNode* from = clause_find(tree(), NODE_FROM);
    ASSERT_NE(from, nullptr);
    ParseNode* join = from->right;
    while (join != nullptr && join->kind == NODE_WHERE) join = join->left;
    ASSERT_NE(join, nullptr);
    ASSERT_EQ(join->kind, NODE_JOIN) << "a join case needs a join";
    EXPECT_NE(join->work, nullptr) << "the join has no condition";
    EXPECT_TRUE(join->evaluate == execIndexJoin || join->evaluate == merge_join_eval) << "a nested loop";
  }
  // Reads every row of table through the engine and copies them into the
  // oracle.
  void oracle_load(SqliteOracle& oracle, const std::string& table) {
    ASSERT_EQ(prepare("SELECT * FROM \"" + table + "\""), 0) << error_text();
    std::vector<std::pair<std::string, bool>> columns;
    std::vector<std::vector<std::string>> rows;
    each_row([&](ParseNode* top, const RowSet* rs) {
      if (columns.empty()) {
        for (int32_t i = 0; i < rowset_column_count(rs); ++i) {
          const char* name = column_name(&rs->columns[i].desc);
          const uint8_t type = rs->columns[i].desc.type;
          columns.emplace_back(name != nullptr ? name : "C" + std::to_string(i),
                               type == kColumnChar || type == kColumnVarchar);
        }
      }
      std::vector<std::string> row;
      for (int32_t i = 0; i < rowset_column_count(rs); ++i) row.push_back(value_text(top, rs, i));
      rows.push_back(row);
    });
    ASSERT_FALSE(columns.empty()) << table << ": no rows to load";
    oracle.load(table, columns, rows);
  }
};

}  // namespace

TEST_P(Corpus, EveryQueryGivesItsRows) {
  const std::string& file = GetParam().file;
  const bool planned = GetParam().planned;
  std::ifstream in(file);
  ASSERT_TRUE(in) << file;
  std::string service = "q7";
  std::string user = "vcc";
  std::vector<std::string> tables;
  std::vector<QueryCase> cases;
  std::string line;
  int number = 0;
  bool in_rows = false;
  while (std::getline(in, line)) {
    ++number;
    const std::string t = in_rows ? line : trim(line);
    if (in_rows) {
      if (trim(line) == "end") {
        in_rows = false;
      } else {
        cases.back().rows.push_back(line);
      }
      continue;
    }
    if (t.empty() || t[0] == '#') continue;
    const auto [word, rest] = split_word(t);
    if (word == "service") {
      service = rest;
    } else if (word == "user") {
      user = rest;
    } else if (word == "tables") {
      std::istringstream names(rest);
      for (std::string name; names >> name;) tables.push_back(name);
    } else if (word == "query" || word == "change") {
      QueryCase c;
      c.line = number;
      c.text = rest;
      c.change = word == "change";
      cases.push_back(c);
    } else if (word == "count" && !cases.empty() && cases.back().change) {
      cases.back().expect_count = true;
      cases.back().count = std::stoll(rest);
    } else if (word == "index" && rest.empty() && !cases.empty()) {
      cases.back().index = true;
    } else if (word == "bounds" && rest.empty() && !cases.empty()) {
      cases.back().bounds = true;
    } else if (word == "filter" && rest.empty() && !cases.empty()) {
      cases.back().filter = true;
    } else if (word == "join" && rest.empty() && !cases.empty()) {
      cases.back().join = true;
    } else if (word == "oracle" && rest.empty() && !cases.empty()) {
      cases.back().oracle = true;
    } else if (word == "ordered" && rest.empty() && !cases.empty()) {
      cases.back().ordered = true;
    } else if (word == "planned" && rest.empty() && !cases.empty()) {
      cases.back().planned_only = true;
    } else if (word == "rows" && !cases.empty() && !cases.back().change) {
      in_rows = true;
    } else if (word == "error" && !cases.empty()) {
      cases.back().expect_error = true;
      cases.back().error = rest == "syntax" ? -static_cast<int>(kSqlPrepareSyntaxError) : std::stoi(rest);
    } else {
      FAIL() << file << ":" << number << ": not understood: " << t;
    }
  }
  ASSERT_FALSE(in_rows) << file << ": rows without their end";
  ASSERT_FALSE(cases.empty()) << file << ": no query";
  // The planner off: the setting the database reads when it is opened.
  EnvVar optimization("OPTIMIZATION", planned ? nullptr : "1");
  ASSERT_NO_FATAL_FAILURE(open(service.c_str(), user.c_str()));
  ASSERT_TRUE(planned || sql_optimisation_level == 1);
  // A table opened for changing takes a partition.
  if (std::any_of(cases.begin(), cases.end(), [](const QueryCase& c) { return c.change; })) db->partition = 1;
  const bool any_oracle = std::any_of(cases.begin(), cases.end(), [](const QueryCase& c) { return c.oracle; });
  // The oracle writes reals as the corpus does.
  SqliteOracle oracle(real_text);
  for (const std::string& table : tables) {
    if (any_oracle) {
      ASSERT_NO_FATAL_FAILURE(oracle_load(oracle, table)) << "setup table " << table;
    } else {
      ASSERT_EQ(prepare("SELECT * FROM \"" + table + "\""), 0) << "setup table " << table << ": " << error_text();
    }
  }
  for (const QueryCase& c : cases) {
    if (c.planned_only && !planned) continue;
    SCOPED_TRACE(file + ":" + std::to_string(c.line) + ": " + c.text + (planned ? "" : " (planner off)"));
    int error = prepare(c.text);
    if (c.change) {
      if (error == 0) {
        const StatusCode s = sql_execute(&cursor);
        if (s == kSqlExecuteRaised) error = cursor.statement->error_number;
        EXPECT_TRUE(s == 0 || s == kSqlExecuteRaised) << std::hex << s;
        const auto* target = static_cast<const DmlTarget*>(tree()->binding);
        ASSERT_NE(target, nullptr);
        VdbTable* t = target->table->table;
        EXPECT_EQ(t->ops->vdb_op_verify(t, 6), kStatusOk) << "the table does not verify";
      }
      EXPECT_EQ(error, c.expect_error ? c.error : 0) << error_text() << " " << last_message;
      if (c.expect_count && cursor.statement != nullptr) {
        EXPECT_EQ(cursor.statement->rows_changed, c.count);
      }
      if (c.oracle) oracle.exec(c.text);
      continue;
    }
    if (c.expect_error) {
      EXPECT_EQ(error, c.error) << error_text();
      continue;
    }
    ASSERT_EQ(error, 0) << error_text() << " " << last_message;
    std::vector<std::string> written;
    if (!c.filter) {
      ASSERT_EQ(prepare_as_written(c.text), 0) << error_text();
      written = output_rows();
      std::sort(written.begin(), written.end());
      ASSERT_EQ(prepare(c.text), 0) << error_text();
    } else {
      ASSERT_EQ(prepare_as_written(c.text), 0) << error_text();
      ASSERT_NO_FATAL_FAILURE(condition_to_filter());
    }
    if (c.index && planned) {
      ASSERT_NO_FATAL_FAILURE(expect_index_read());
    }
    if (c.bounds && planned) {
      ASSERT_NO_FATAL_FAILURE(expect_bounds_read());
    }
    if (c.join && planned) {
      ASSERT_NO_FATAL_FAILURE(expect_join_chosen());
    }
    const std::vector<std::string> got = output_rows();
    std::vector<std::string> got_sorted = got;
    std::sort(got_sorted.begin(), got_sorted.end());
    if (planned) {
      EXPECT_EQ(got, c.rows);
    } else {
      std::vector<std::string> listed = c.rows;
      std::sort(listed.begin(), listed.end());
      EXPECT_EQ(got_sorted, listed);
    }
    if (!c.filter) {
      EXPECT_EQ(got_sorted, written) << "the planned query gives other rows than the query as written";
    }
    if (c.oracle) {
      std::vector<std::string> expected;
      if (oracle.rows(c.text, &expected)) {
        EXPECT_TRUE(same_rows(got, expected, c.ordered))
            << "SQLite gives other rows: " << testing::PrintToString(expected) << ", ours "
            << testing::PrintToString(got);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Corpus, testing::ValuesIn(corpus_runs()),
                         [](const testing::TestParamInfo<CorpusRun>& param) {
                           std::string name = std::filesystem::path(param.param.file).stem().string() +
                                              (param.param.planned ? "" : "_planner_off");
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace vorn::test
