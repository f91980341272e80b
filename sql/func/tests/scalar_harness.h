// Function nodes built by hand: operand nodes whose test-local evaluation
// publishes a given value (type, bytes, NULL flag) in a one-column row set,
// the function node over them, and the value it publishes.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/time/clock.h"
#include "sql/exec/tests/exec_harness.h"
#include "sql/func/scalar.h"
#include "sql/lex/keywords.h"
#include "sql/lex/lexer.h"

namespace vorn {

// A value an operand node publishes.
struct Val {
  uint8_t type = 0;
  std::string bytes;
  bool null = false;
};
inline Val T(const std::string& text) { return {kColumnChar, text, false}; }
inline Val I(int64_t v) {
  Val val{kSqlTypeInternalInt, std::string(4, '\0'), false};
  put_be(val.bytes.data(), static_cast<uint32_t>(v), 4);
  return val;
}
inline Val R(double v) {
  Val val{kColumnReal, std::string(8, '\0'), false};
  std::memcpy(val.bytes.data(), &v, 8);
  return val;
}
inline Val D(int32_t jdn) {
  Val val{kSqlTypeInternalDate, std::string(4, '\0'), false};
  put_be(val.bytes.data(), static_cast<uint32_t>(jdn), 4);
  return val;
}
inline Val Tm(int32_t seconds) {
  Val val{kColumnTime, std::string(3, '\0'), false};
  put_be(val.bytes.data(), static_cast<uint32_t>(seconds), 3);
  return val;
}
inline Val Ts(int64_t ms) {
  Val val{kColumnTimestamp, std::string(6, '\0'), false};
  int_to_be48(val.bytes.data(), static_cast<uint64_t>(ms));
  return val;
}
inline Val Bit(char c) { return {kColumnBit, std::string(1, c), false}; }
// A NULL of the type v has.
inline Val Null(Val v) {
  v.null = true;
  return v;
}
inline Val NullT() { return Null(T("    ")); }
inline Val NullI() { return Null(I(0)); }
inline Val NullR() { return Null(R(0)); }

// Publishes the Val in node->work, again on every call (a test may change it
// between calls).
inline StatusCode fixed_eval(ParseNode* node) {
  const auto* v = static_cast<const Val*>(node->work);
  if (node->result == nullptr) value_rowset_new(node, v->type, static_cast<int32_t>(v->bytes.size()));
  auto* rs = static_cast<RowSet*>(node->result);
  if (!v->bytes.empty()) std::memcpy(rs->row, v->bytes.data(), v->bytes.size());
  rs->columns[0].null_flag = v->null ? 1 : 0;
  return 0;
}

// What a function node published.
struct Out {
  bool null = false;
  uint8_t type = 0;
  std::string bytes;
  int32_t integer() const { return bytes.size() == 4 ? static_cast<int32_t>(get_be(bytes.data(), 4)) : 0; }
  double real() const {
    double v = 0;
    if (bytes.size() == 8) std::memcpy(&v, bytes.data(), 8);
    return v;
  }
  std::string trimmed() const { return bytes.substr(0, bytes.find_last_not_of(' ') + 1); }
};

// Ways a case can end.
enum class Want { kReal, kInt, kText, kNull, kError };

class ScalarTest : public ExecStatement {
 protected:
  void TearDown() override {
    ExecStatement::TearDown();
    if (db_ != nullptr) sqlite3_close(db_);
  }
  ParseNode* val(const Val& v) {
    values_.push_back(v);
    ParseNode* node = make(NODE_JOIN, fixed_eval);
    node->work = &values_.back();
    return node;
  }
  // A function node of the keyword's token with its evaluation.
  ParseNode* fn(const char* keyword, ParseNode* left, ParseNode* right) {
    const int32_t token = keyword_token_of(keyword);
    return make(NODE_FUNCTION, scalar_eval_for_token(token), left, right, token);
  }
  // One-argument and two-argument calls as the grammar places them.
  ParseNode* call1(const char* keyword, const Val& a) { return fn(keyword, nullptr, val(a)); }
  ParseNode* call2(const char* keyword, const Val& a, const Val& b) { return fn(keyword, val(b), val(a)); }
  ParseNode* two(ParseNode* a, ParseNode* b) { return make(NODE_FUNCTION, nullptr, a, b, kTokTwoExpr); }
  ParseNode* three(ParseNode* a, ParseNode* b, ParseNode* c) {
    return make(NODE_FUNCTION, nullptr, a, two(b, c), kTokThreeExpr);
  }
  // Evaluates the node once: the engine error raised (0 none); *out gets the
  // value.
  int eval(ParseNode* node, Out* out, StatusCode* status = nullptr) {
    StatusCode s = 0;
    const int error = run([&] { s = node->evaluate(node); });
    if (status != nullptr) *status = s;
    if (error == 0 && out != nullptr && node->result != nullptr) {
      const auto* rs = static_cast<const RowSet*>(node->result);
      out->null = rs->columns[0].null_flag != 0;
      out->type = rs->columns[0].desc.type;
      const int32_t length = rs->columns[0].desc.length;
      out->bytes = length > 0 ? std::string(reinterpret_cast<const char*>(rs->row), static_cast<size_t>(length)) : "";
    }
    return error;
  }
  // SQLite's answer to "SELECT expression" as a real, an integer or a text.
  sqlite3_stmt* oracle(const char* expression) {
    if (db_ == nullptr) {
      EXPECT_EQ(sqlite3_open(":memory:", &db_), SQLITE_OK);
    }
    sqlite3_stmt* st = nullptr;
    const std::string sql = std::string("SELECT ") + expression;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql << ": " << sqlite3_errmsg(db_);
    if (st != nullptr) {
      EXPECT_EQ(sqlite3_step(st), SQLITE_ROW) << sql;
    }
    return st;
  }
  double oracle_real(const char* expression) {
    sqlite3_stmt* st = oracle(expression);
    const double v = st != nullptr ? sqlite3_column_double(st, 0) : 0;
    sqlite3_finalize(st);
    return v;
  }
  std::string oracle_text(const char* expression) {
    sqlite3_stmt* st = oracle(expression);
    std::string v;
    if (st != nullptr && sqlite3_column_text(st, 0) != nullptr)
      v = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    return v;
  }

  std::deque<Val> values_;
  sqlite3* db_ = nullptr;
};

}  // namespace vorn
