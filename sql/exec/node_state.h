// Releasing what execution attached to a statement's tree, so that the tree
// can run again from its first row and give the rows its tables hold then.
//
// Evaluation leaves state in the nodes it runs: the started markers of the
// row sources (table accesses, joins, WHERE, UNION, sorts), the positions and
// key bytes of the table accesses, the sort row sets of ORDER BY, DISTINCT
// and GROUP BY with their work files, the results of the set functions and
// of the select lists that read them, the row copies of a sub-query, the
// state of a merge join, the counts of TOP, and the value row sets of the
// dynamic parameters. The release walks the tree by node kind and frees or
// resets that state; the row sets the binder made (a table's row set, the
// output format) and the value holders of plain expressions stay, so the
// nodes that read them keep reading the same places.
//
// A row set made while a scope was current is on that scope's list: the walk
// makes each sub-query and derived table the current scope while it walks
// it, and the caller makes the statement's root the current root and scope.
// Errors are raised through the statement's error trap (41 for a node kind
// above 89, 98 for a parameter without a value, 118 for a row set its scope
// does not hold).
#pragma once

namespace vorn {

struct ParseNode;

// Engine error of the release walk.
inline constexpr int kSqlErrNodeKind = 41;  // "internal: node"

// Releases the execution state of the tree under node (null is ignored) and
// the value row sets of the parameters registered with the current root, so
// that the tree can run again. REQUIRES: the statement's root is the current
// root and the current scope.
void sql_release_node_state(ParseNode* node);

// The same walk, keeping the parameters' values: a caller that runs a
// statement again supplies its parameters for the next run before it starts.
void node_state_release(ParseNode* node);

// A sub-query whose rows depend on the row of an enclosing query (its scope
// carries kScopeOuterReferences) is made to run again from its first row:
// the rows it kept from its last pass and the state of its tree are
// released. Returns 1 when it was restarted, 0 for any other sub-query (it
// replays the rows of its first pass) or one that has not run yet.
int query_restart_if_correlated(ParseNode* query);

// Releases the state of the sub-query query's tree (and any row copies it
// kept), whether or not it ran, so that its next read starts from its first
// row.
void query_pass_release(ParseNode* query);

}  // namespace vorn
