// The query corpus: each file of tests/corpus (*.sqlt) is one test case. A
// file opens with its setup, then holds queries each followed by what it
// must give. Adding a case is adding text.
//
//   # a comment (a line whose first non-blank character is '#')
//   service q7                  the database service (q7: type-7 catalogue,
//                               qold: old catalogue; query_tables.py)
//   user vcc                    the user (default vcc, the tool account)
//   tables PARTS                tables the file relies on; each must open
//
//   query SELECT PNO, QTY FROM PARTS
//   filter PNO = 'P00002'       optional: the index filter the planner would
//                               hang on the first table: alternatives
//                               COLUMN = 'text' or COLUMN = number joined by OR
//   rows                        the rows, one a line, values joined by '|',
//   P00002|7                    NULL for a NULL value, text without its
//   end                         trailing blanks
//
//   query SELECT NOPE FROM PARTS
//   error 71                    the engine error the prepare raises
//
// The statement is prepared through the prepare dispatch (parse, bind,
// evaluation binding), the filter hung and its table's access chosen by the
// filter's shape, and the rows fetched from the query's top clause.
#include "sql/bind/tests/query_fixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vorn::test {

namespace {

std::vector<std::string> corpus_files() {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(VORN_SQL_BIND_CORPUS, ec))
    if (entry.path().extension() == ".sqlt") files.push_back(entry.path().string());
  std::sort(files.begin(), files.end());
  return files;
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
  std::string filter;
  bool expect_error = false;
  int error = 0;
  std::vector<std::string> rows;
};

class Corpus : public QueryTest, public testing::WithParamInterface<std::string> {
 protected:
  // One alternative "COLUMN = value" as a stand-in comparison.
  ParseNode* alternative(const std::string& text) {
    const size_t eq = text.find('=');
    if (eq == std::string::npos) {
      ADD_FAILURE() << "a filter alternative without '=': " << text;
      return nullptr;
    }
    const std::string name = trim(text.substr(0, eq));
    const std::string value = trim(text.substr(eq + 1));
    ParseNode* operand = nullptr;
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
      operand = this->text(value.substr(1, value.size() - 2).c_str());
    } else {
      operand = integer(std::stoll(value));
    }
    return equal(column(name.c_str()), operand);
  }
  ParseNode* filter_of(const std::string& text) {
    std::vector<std::string> parts;
    std::string rest = text;
    for (;;) {
      std::string upper = rest;
      std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
      const size_t at = upper.find(" OR ");
      if (at == std::string::npos) break;
      parts.push_back(rest.substr(0, at));
      rest = rest.substr(at + 4);
    }
    parts.push_back(rest);
    ParseNode* filter = nullptr;
    for (const std::string& part : parts) {
      ParseNode* alt = alternative(part);
      if (alt == nullptr) return nullptr;
      filter = filter == nullptr ? alt : either(filter, alt);
    }
    return filter;
  }
};

}  // namespace

TEST_P(Corpus, EveryQueryGivesItsRows) {
  std::ifstream in(GetParam());
  ASSERT_TRUE(in) << GetParam();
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
    } else if (word == "query") {
      cases.push_back(QueryCase{number, rest, "", false, 0, {}});
    } else if (word == "filter" && !cases.empty()) {
      cases.back().filter = rest;
    } else if (word == "rows" && !cases.empty()) {
      in_rows = true;
    } else if (word == "error" && !cases.empty()) {
      cases.back().expect_error = true;
      cases.back().error = std::stoi(rest);
    } else {
      FAIL() << GetParam() << ":" << number << ": not understood: " << t;
    }
  }
  ASSERT_FALSE(in_rows) << GetParam() << ": rows without their end";
  ASSERT_FALSE(cases.empty()) << GetParam() << ": no query";
  ASSERT_NO_FATAL_FAILURE(open(service.c_str(), user.c_str()));
  for (const std::string& table : tables)
    ASSERT_EQ(prepare("SELECT * FROM \"" + table + "\""), 0) << "setup table " << table << ": " << error_text();
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(GetParam() + ":" + std::to_string(c.line) + ": " + c.text);
    const int error = prepare(c.text);
    if (c.expect_error) {
      EXPECT_EQ(error, c.error) << error_text();
      continue;
    }
    ASSERT_EQ(error, 0) << error_text() << " " << last_message;
    if (!c.filter.empty()) {
      ParseNode* filter = filter_of(c.filter);
      ASSERT_NE(filter, nullptr);
      ASSERT_NO_FATAL_FAILURE(hang(filter));
    }
    EXPECT_EQ(rows(), c.rows);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Corpus, testing::ValuesIn(corpus_files()),
                         [](const testing::TestParamInfo<std::string>& param) {
                           std::string name = std::filesystem::path(param.param).stem().string();
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

}  // namespace vorn::test
