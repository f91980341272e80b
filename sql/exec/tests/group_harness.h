// Builders for the tests of the set functions and grouping: a row source of
// one-column or two-column rows, set-function nodes over its columns, a
// stand-in for the GROUP BY sort that delivers scripted rows and statuses,
// and the text of a value.
#pragma once

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "sql/exec/aggregate.h"
#include "sql/exec/grouping.h"
#include "sql/exec/tests/exec_harness.h"
#include "storage/field/vdb_value.h"

namespace vorn {

// Field bytes of test rows.
inline std::vector<uint8_t> int4(int32_t v) {
  std::vector<uint8_t> b(4);
  put_be(b.data(), static_cast<uint32_t>(v), 4);
  return b;
}
inline std::vector<uint8_t> real8(double v) {
  std::vector<uint8_t> b(8);
  std::memcpy(b.data(), &v, 8);
  return b;
}
inline std::vector<uint8_t> ff(size_t n) { return std::vector<uint8_t>(n, 0xFF); }
inline std::vector<uint8_t> join(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  std::vector<uint8_t> out(a.size() + b.size());
  if (!a.empty()) std::memcpy(out.data(), a.data(), a.size());
  if (!b.empty()) std::memcpy(out.data() + a.size(), b.data(), b.size());
  return out;
}

// One step of the GROUP BY stand-in: a row (status 0) or a status.
struct GroupStep {
  StatusCode status;
  std::vector<uint8_t> row;
};
struct GroupScript {
  RowSet* rs = nullptr;
  std::vector<GroupStep> steps;
  size_t next = 0;
};
// The stand-in sort: it publishes its row set as the grouping row set, as
// the sort does, and after its script repeats the last status.
inline StatusCode group_script_eval(ParseNode* node) {
  auto* s = static_cast<GroupScript*>(node->work);
  node->result = s->rs;
  sql_grouping_rowset = s->rs;
  if (s->next >= s->steps.size()) return s->steps.empty() ? 0x2000F : s->steps.back().status;
  const GroupStep& step = s->steps[s->next++];
  if (step.status == 0) std::memcpy(s->rs->row, step.row.data(), step.row.size());
  return step.status;
}

class GroupTest : public ExecStatement {
 protected:
  void TearDown() override {
    sql_set_function_flag = 0;
    sql_empty_input_flag = 0;
    sql_grouping_rowset = nullptr;
    ExecStatement::TearDown();
  }
  // A plain row source (no grouping) over the given columns.
  ParseNode* rows_source(const std::vector<ColumnSpec>& columns, std::vector<std::vector<uint8_t>> rows) {
    ParseNode* node = make(NODE_JOIN, test_rows_eval);
    TestRows& t = rows_.emplace_back();
    EXPECT_EQ(run([&] { t.rs = test_rowset(node, columns); }), 0);
    t.rows = std::move(rows);
    node->work = &t;
    return node;
  }
  // The GROUP BY stand-in over the given columns.
  ParseNode* group_source(const std::vector<ColumnSpec>& columns, std::vector<GroupStep> steps) {
    ParseNode* node = make(NODE_GROUP_BY, group_script_eval);
    GroupScript& s = scripts_.emplace_back();
    EXPECT_EQ(run([&] { s.rs = test_rowset(node, columns); }), 0);
    s.steps = std::move(steps);
    node->work = &s;
    return node;
  }
  static RowSet* rowset_of_source(ParseNode* source) {
    if (source->kind == NODE_GROUP_BY) return static_cast<GroupScript*>(source->work)->rs;
    return static_cast<TestRows*>(source->work)->rs;
  }
  ParseNode* column(ParseNode* source, const char* name) {
    ParseNode* c = text_leaf(NODE_COLUMN, execColumn, name);
    c->binding = rowset_of_source(source);
    return c;
  }
  // A set function of kind over argument (null for COUNT(*)), with the first
  // call binding gives it.
  ParseNode* set_function(int32_t kind, ParseNode* argument) {
    NodeEvaluate first = nullptr;
    switch (kind) {
      case NODE_COUNT_STAR: first = execCountStar; break;
      case NODE_COUNT: first = execCount; break;
      case NODE_COUNT_DISTINCT: first = execCountDistinct; break;
      case NODE_SUM: first = execSum; break;
      case NODE_SUM_DISTINCT: first = execSumDistinct; break;
      case NODE_AVG: first = agg_avg_first; break;
      case NODE_AVG_DISTINCT: first = agg_avg_distinct_first; break;
      case NODE_MAX: case NODE_MAX_DISTINCT: first = agg_max_first; break;
      default: first = agg_min_first; break;
    }
    ParseNode* node = make(kind, first, nullptr, argument);
    if (argument != nullptr) node->binding = argument->binding;
    return node;
  }
  // A select-item chain as the grammar builds it: the last written first.
  ParseNode* items(const std::vector<ParseNode*>& written) {
    ParseNode* chain = written.front();
    for (size_t i = 1; i < written.size(); ++i) chain = make(NODE_LIST, nullptr, chain, written[i]);
    return chain;
  }
  // The text of column i of the node's result: NULL, an integer or a real.
  static std::string text(const ParseNode* node, int32_t i = 0) {
    const RowSet* rs = static_cast<const RowSet*>(node->result);
    if (rs == nullptr) return "(none)";
    if (rs->columns[i].null_flag != 0) return "NULL";
    if (rs->columns[i].desc.type == kColumnReal) {
      double x = 0;
      if (value_get_real(node, i, &x) != 0) return "NULL";
      char buffer[32];
      std::snprintf(buffer, sizeof buffer, "%.6g", x);
      return buffer;
    }
    const uint8_t* field = rs->row + rs->columns[i].desc.position;
    const int32_t length = rs->columns[i].desc.length;
    if (length == 6) {
      uint64_t ms = 0;
      for (int k = 0; k < 6; ++k) ms = ms << 8 | field[k];
      return std::to_string(ms);
    }
    return std::to_string(static_cast<int32_t>(get_be(field, length > 4 ? 4 : length)));
  }
  // Every row the node delivers, its columns joined by '|'; the final status
  // in *end; the engine error raised in *raised (0: none).
  std::vector<std::string> fetch_all(ParseNode* node, StatusCode* end = nullptr, int* raised = nullptr) {
    std::vector<std::string> out;
    StatusCode status = 0;
    const int number = run([&] {
      for (int guard = 0; guard < 1000; ++guard) {
        status = node->evaluate(node);
        if (status != 0) return;
        const RowSet* rs = static_cast<const RowSet*>(node->result);
        std::string row;
        for (int32_t i = 0; i < rowset_column_count(rs); ++i) row += (i > 0 ? "|" : "") + text(node, i);
        out.push_back(row);
      }
    });
    if (end != nullptr) *end = status;
    if (raised != nullptr)
      *raised = number;
    else
      EXPECT_EQ(number, 0);
    return out;
  }

  std::deque<TestRows> rows_;
  std::deque<GroupScript> scripts_;
};

}  // namespace vorn
