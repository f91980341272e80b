// The parser: runs the engine's grammar over one statement text and leaves
// the statement's kind, its parse tree under the root node and, for a
// data-definition statement, its definition context.
#pragma once

#include <cstdint>

#include "sql/lex/lexer.h"

namespace vorn {

struct SqlStatement;

// Engine error number of an index key list longer than 16 keys.
inline constexpr int kSqlErrTooManyIndexSegments = 459;
// Entries of the parser's state and value stacks.
inline constexpr int kSqlParseStackDepth = 1024;
// The deepest an accepted statement's tree may nest (nodes on a path from
// the root), so that every walk over a tree recurses at most this deep. The
// grammar's left-recursive rules (arithmetic, select lists, FROM lists)
// build chains as deep as they are long, which the parser's stack does not
// bound. The cells of a value list (IN, INSERT VALUES) do not count: every
// walk follows such a chain without recursing, so a list may be long.
inline constexpr int kSqlParseDepthMax = 2000;
// Engine error of a deeper tree: "incorrect syntax", with a text that says
// why.
inline constexpr int kSqlErrIncorrectSyntax = 62;

// The parser itself: 0 accepted, 1 syntax error (a failed check in an action
// and a stack overflow included), 2 stopped by an action with an engine error
// number left in ctx->error_number. Engine errors raised by actions leave
// through the current statement's protected section instead, and so does 62
// for an accepted tree deeper than kSqlParseDepthMax (its nodes stay on the
// made-node list, which ending the parse frees without a deep walk).
int sql_parse(ParseContext* ctx);
// sql_parse; on success the made-node list is cleared and the definition
// context handed to the tree, so ending the parse frees neither.
int sql_parse_run(ParseContext* ctx);
// The parser's error report ("syntax error", "yacc stack overflow", the LIKE
// ESCAPE text); nothing is done with it.
void sql_parse_error_hook(ParseContext* ctx, const char* message);

// A search condition parsed alone (condition mode).
struct ConditionRequest {
  const char* text;
  uint16_t result_offset;    // position of a syntax error from the start of the text
  uint16_t parameter_count;  // set on success
  int32_t mode;              // must be 1
  char* message;             // optional message buffer
  uint32_t message_size;
};

// Parses request->text as a condition under a statement record of its own.
// Returns 1 on success and 0 on failure. With statement_out, on success the
// caller receives a heap copy of the statement record holding the tree
// (release it with sql_condition_free); else the tree is released.
int sql_parse_condition(ConditionRequest* request, SqlStatement** statement_out);
// Releases a statement handed out by sql_parse_condition.
void sql_condition_free(SqlStatement* statement);

}  // namespace vorn
