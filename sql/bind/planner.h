// The query planner: rewrites a bound statement tree in place before its
// evaluation functions are set.
//
// optimize_query reads the optimisation level (0 is read as 9 and stored).
// At every level a set function in the WHERE clause or an ON condition of
// any query of the statement is refused (168), and one in an UPDATE's SET
// list (97). At level 2 and above the WHERE condition is simplified (double negations
// and negated ORs rewritten, TRUE and FALSE folded; a WHERE left TRUE is
// removed). At level 3 and above a conjunct that reads no table, holds no
// sub-query and calls no RAND is evaluated while planning, unless the
// statement has dynamic parameters: TRUE drops it, FALSE or UNKNOWN leaves
// the WHERE clause FALSE, so that the query delivers no row. At levels 3 and
// 4 a conjunct over one table of the FROM tree moves onto that table (a
// WHERE node over it) and every other conjunct stays in the WHERE clause;
// when nothing stays, the tables' index filters are chosen; the join order
// and the joins stay as written. At level 4 and above the conjuncts of every
// AND chain the planner leaves (in the WHERE clause and over the tables and
// joins) are evaluated most selective first, and the disjuncts of every OR
// chain most likely true first, equal estimates in their former order. At
// level 5 and above a condition over the rows of one table, or of an inner
// join chain, is moved into the FROM tree, each conjunct above the lowest
// join (or the table) that reads every table it names, and the access paths
// are chosen from it (index filters on the tables, index joins or merge
// joins on the joins). When a conjunct joins two tables of the chain, the
// tables are first ordered: at level 5 by their estimated rows, the smallest
// read first; at level 6 and above by the cheapest estimated order (every
// order over table sets up to six tables, greedily past that). A statement
// whose name (its leading comment) holds "ORDERED", or whose select list
// takes every column (a star), keeps the written table order. A conjunct
// holding a sub-query stays in the WHERE clause, tested on the rows the FROM
// clause delivers, while the others are planned. An outer join keeps its ON
// condition at the join; a conjunct naming only its preserved input's table
// goes below it on that side (and may become that table's index filter),
// while one naming the other input's table stays above it and tests the
// joined rows, NULL-supplied values included. In a join chain an outer join
// is one input, moved as a whole and estimated by its preserved input's
// rows. Each query of a UNION or UNION ALL, nested ones too, is planned on
// its own, and so is the query of each sub-query (under a comparison,
// EXISTS, IN, ALL or ANY) and of each derived table. In a sub-query a column
// of an enclosing query's table holds one value per run: a conjunct of it
// and one own table goes to that table and may key its index (the access
// builds its key again when the sub-query starts again for the next row);
// one reading no own table stays above the sub-query's FROM tree. A derived
// table in a FROM tree is an input no index serves: a conjunct naming only
// it goes into a WHERE node directly above it, one naming it and another
// input stays in the WHERE clause, and its join chain keeps the written
// order.
#pragma once

#include <cstdint>

namespace vorn {

struct ParseNode;

// Engine errors of the planner.
inline constexpr int kPlanErrCorruptAnd = 164;  // "internal: corrupt AND"
inline constexpr int kPlanErrCorruptOr = 165;   // "internal: corrupt OR"
inline constexpr int kPlanErrCorruptNot = 166;  // "internal: corrupt NOT"
// A set function in a WHERE clause or an ON condition (any query of the
// statement, at every level).
inline constexpr int kPlanErrSetFunctionInWhere = 168;  // "aggregate in WHERE"
// A set function in an UPDATE's SET list (at every level): its text names
// the SET list.
inline constexpr int kPlanErrSetFunctionInSet = 97;  // "set_and_non-set_mixture"
// A conjunct evaluated while planning returned a status: the last conjunct
// of its chain raises the second, any other the first.
inline constexpr int kPlanErrExecutePred1 = 181;  // "internal: execute pred 1"
inline constexpr int kPlanErrExecutePred2 = 182;  // "internal: execute pred 2"

// Plans the statement under root (a query root or a query node) and binds
// its evaluation functions. Returns 0 or raises through the statement's
// error trap; the tree may then be partly rewritten and goes with the
// statement.
int optimize_query(ParseNode* root);

// Simplifies a condition in place until nothing changes and returns the
// new top of the condition (the caller relinks it).
ParseNode* pred_simplify(ParseNode* condition);

// The percent of rows the condition lets through, as the planner estimates
// it (an "=" comparison 5, "<" 25, BETWEEN 6, ...; AND and OR combined).
int32_t condition_selectivity(const ParseNode* condition);

}  // namespace vorn
