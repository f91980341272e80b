// SQLite as the oracle of the query tests: an in-memory database that holds
// copies of the test tables and gives the rows of the same query text in the
// text form the tests compare (values joined by '|', NULL for a NULL value,
// text without its trailing blanks), and the comparison of two row lists as
// multisets or in order.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vorn::test {

class SqliteOracle {
 public:
  // How a real is written; integers are written exactly.
  using RealText = std::string (*)(double);

  explicit SqliteOracle(RealText real) : real_(real) {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) ADD_FAILURE() << "sqlite3_open";
    // The dialect's LIKE tells case apart.
    exec("PRAGMA case_sensitive_like = ON");
  }
  ~SqliteOracle() { sqlite3_close(db_); }
  SqliteOracle(const SqliteOracle&) = delete;
  SqliteOracle& operator=(const SqliteOracle&) = delete;

  // Runs sql (one statement or several); false, with a test failure, when
  // SQLite refuses it.
  bool exec(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) ADD_FAILURE() << "sqlite: " << (message != nullptr ? message : "") << ": " << sql;
    sqlite3_free(message);
    return rc == SQLITE_OK;
  }
  // Makes table name with the columns given (name, is text: TEXT, else
  // NUMERIC) and inserts rows (one value a column; "NULL" for NULL).
  void load(const std::string& name, const std::vector<std::pair<std::string, bool>>& columns,
            const std::vector<std::vector<std::string>>& rows) {
    std::string create = "CREATE TABLE \"" + name + "\" (";
    std::string insert = "INSERT INTO \"" + name + "\" VALUES (";
    for (size_t i = 0; i < columns.size(); ++i) {
      create += (i > 0 ? ", \"" : "\"") + columns[i].first + (columns[i].second ? "\" TEXT" : "\" NUMERIC");
      insert += i > 0 ? ", ?" : "?";
    }
    if (!exec(create + ")")) return;
    sqlite3_stmt* statement = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(db_, (insert + ")").c_str(), -1, &statement, nullptr), SQLITE_OK);
    for (const auto& row : rows) {
      sqlite3_reset(statement);
      for (size_t i = 0; i < row.size(); ++i) {
        const int at = static_cast<int>(i) + 1;
        if (row[i] == "NULL") {
          sqlite3_bind_null(statement, at);
        } else {
          sqlite3_bind_text(statement, at, row[i].c_str(), -1, SQLITE_TRANSIENT);
        }
      }
      EXPECT_EQ(sqlite3_step(statement), SQLITE_DONE) << sqlite3_errmsg(db_);
    }
    sqlite3_finalize(statement);
  }
  // The rows of query in the tests' text form; false, with a test failure,
  // when SQLite refuses the query.
  bool rows(const std::string& query, std::vector<std::string>* out) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, query.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "sqlite: " << sqlite3_errmsg(db_) << ": " << query;
      return false;
    }
    int rc = 0;
    while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
      std::string row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        if (i > 0) row += "|";
        switch (sqlite3_column_type(statement, i)) {
          case SQLITE_NULL:
            row += "NULL";
            break;
          case SQLITE_INTEGER:
            row += std::to_string(sqlite3_column_int64(statement, i));
            break;
          case SQLITE_FLOAT:
            row += real_(sqlite3_column_double(statement, i));
            break;
          default: {
            std::string text = reinterpret_cast<const char*>(sqlite3_column_text(statement, i));
            while (!text.empty() && text.back() == ' ') text.pop_back();
            row += text;
          }
        }
      }
      out->push_back(row);
    }
    const bool done = rc == SQLITE_DONE;
    if (!done) ADD_FAILURE() << "sqlite: " << sqlite3_errmsg(db_) << ": " << query;
    sqlite3_finalize(statement);
    return done;
  }

 private:
  sqlite3* db_ = nullptr;
  RealText real_;
};

// True when the two row lists hold the same rows: in the same order when
// ordered, else as multisets.
inline bool same_rows(std::vector<std::string> ours, std::vector<std::string> theirs, bool ordered) {
  if (!ordered) {
    std::sort(ours.begin(), ours.end());
    std::sort(theirs.begin(), theirs.end());
  }
  return ours == theirs;
}

}  // namespace vorn::test
