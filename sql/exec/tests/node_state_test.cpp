// The release of a tree's execution state: the whole release frees the
// parameters' values as well, the release between runs keeps them; a node
// kind no tree holds is refused. (What each executing node kind leaves and
// gets back is proved by running queries again: sql/bind/tests.)
#include "sql/exec/node_state.h"

#include <gtest/gtest.h>

#include "sql/exec/exec.h"
#include "sql/exec/tests/exec_harness.h"

namespace vorn {
namespace {

class ExecNodeState : public ExecStatement {};

TEST_F(ExecNodeState, TheWholeReleaseFreesTheParametersValuesAndTheReleaseBetweenRunsKeepsThem) {
  ParseNode* parameter = make(NODE_PARAMETER, execParameter);
  ASSERT_EQ(run([&] { value_rowset_new(parameter, kSqlTypeInternalInt, 4); }), 0);
  ParseNode** slots = sql_parameter_table(root());
  ASSERT_NE(slots, nullptr);
  slots[0] = parameter;
  ParseNode* where = make(NODE_WHERE, execWhere, nullptr, parameter);
  ASSERT_EQ(run([&] { node_state_release(where); }), 0);
  EXPECT_NE(parameter->result, nullptr) << "the caller's value stays for the next run";
  ASSERT_EQ(run([&] { sql_release_node_state(where); }), 0);
  EXPECT_EQ(parameter->result, nullptr);
  EXPECT_EQ(run([&] { sql_release_node_state(where); }), 98) << "a parameter without a value";
  slots[0] = nullptr;
}

TEST_F(ExecNodeState, ANodeKindAboveTheLastIsRefused) {
  ParseNode* stray = make(NODE_DERIVED_TABLE + 1, nullptr);
  ParseNode* where = make(NODE_WHERE, execWhere, stray, nullptr);
  EXPECT_EQ(run([&] { node_state_release(where); }), kSqlErrNodeKind);
}

}  // namespace
}  // namespace vorn
