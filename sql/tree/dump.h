// A compact text form of a parse tree, for tests and diagnostics.
//
// Each node prints as KIND, then ":value" when the value is not 0 (a keyword
// or operator token by its text, a sign or arithmetic operator as its
// character), then its text in single quotes or its number, then its
// children in parentheses, "-" standing for an absent one. Scopes print their
// clauses in chain order inside braces, the scope's name in brackets; lists
// print their items in written order inside square brackets; a definition
// context prints its entries inside braces, separated by "; ".
#pragma once

#include <string>

namespace vorn {

struct ParseNode;

std::string node_dump(const ParseNode* node);

}  // namespace vorn
