/*
 * Runs the grammar over a text and settles who owns what its actions built. sql_parse calls
 * sqlyyparse and measures the finished tree; sql_parse_run then clears the parse context's lists
 * so that the tree alone holds its nodes. sql_parse_condition parses a bare condition under a
 * statement record on its own stack, and on success either ends the parse or moves the tree into a
 * heap copy that sql_condition_free releases.
 */
#include "sql/parse/parser.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/base/heap.h"
#include "storage/core/vdb_errors.h"
#include "sql/parse/ddl_options.h"
#include "sql/parse/definition.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"

int sqlyyparse(vorn::ParseContext* ctx);

namespace vorn {

void sql_parse_error_hook(ParseContext*, const char*) {}

namespace {

// Whether the tree under root nests at most limit nodes deep, a value
// list's chain of cells counting as one; the walk keeps its own stack.
bool tree_depth_within(const ParseNode* root, int limit) {
  struct Step {
    const ParseNode* node;
    int depth;
  };
  std::vector<Step> pending{{root, 1}};
  while (!pending.empty()) {
    const Step step = pending.back();
    pending.pop_back();
    const ParseNode* node = step.node;
    if (node == nullptr || node->kind < 0 || node->kind >= kNodeKindCount) continue;
    // The root is at depth 1 and the limit itself is allowed: with 2000, a node at 2000 passes and
    // one at 2001 fails.
    if (step.depth > limit) return false;
    const uint32_t flags = node_kind_info(node->kind).flags;
    // A scope's left is its clause chain.
    const bool scope = node->kind == NODE_ROOT || node->kind == NODE_QUERY || node->kind == NODE_DERIVED_TABLE;
    if (scope || (flags & kNodeLeftChild) != 0) {
      // A cell reached from a cell keeps its depth: if the first cell is at 5, the tenth is also
      // at 5, and what is followed on the right of each is at 6.
      const bool next_cell = node->kind == NODE_VALUE_LIST && node->left != nullptr && node->left->kind == NODE_VALUE_LIST;
      pending.push_back({node->left, next_cell ? step.depth : step.depth + 1});
    }
    if (!scope && (flags & kNodeRightChild) != 0) pending.push_back({node->right, step.depth + 1});
  }
  return true;
}

}  // namespace

int sql_parse(ParseContext* ctx) {
  // Cleared first, since a leftover number would turn a plain syntax error into result 2 below.
  ctx->error_number = 0;
  const int result = sqlyyparse(ctx);
  if (result == 0) {
    // Measured before either caller clears made_nodes, so the nodes of a refused tree can still be
    // freed from that list.
    if (!tree_depth_within(ctx->root, kSqlParseDepthMax)) {
      char text[96];
      std::snprintf(text, sizeof text, "the statement nests more than %d levels deep", kSqlParseDepthMax);
      sql_throw(kSqlErrIncorrectSyntax, text);
    }
    return 0;
  }
  return ctx->error_number != 0 ? 2 : 1;
}

int sql_parse_run(ParseContext* ctx) {
  const int result = sql_parse(ctx);
  if (result == 0) {
    ctx->made_nodes = nullptr;
    // A context no node took declares nothing the statement uses.
    if (ctx->definition != nullptr && !ctx->definition_claimed) sql_release_definition_context(ctx->definition);
    ctx->definition = nullptr;
    // Output options of a query (FOR XML, FOR CHAR, FOR INSERT) stay with the root.
    if (ctx->options != nullptr && !ctx->options_claimed && ctx->root != nullptr) ctx->root->work = ctx->options;
    ctx->options = nullptr;
  }
  return result;
}

int sql_parse_condition(ConditionRequest* request, SqlStatement** statement_out) {
  if (statement_out != nullptr) *statement_out = nullptr;
  SqlStatement statement;
  std::memset(static_cast<void*>(&statement), 0, sizeof statement);
  SqlStatement* const outer = sql_current_statement();
  // Runs on every return, after the body has changed the current statement, so a condition parsed
  // while another statement is current gives that one back.
  struct RestoreOuter {
    SqlStatement* outer;
    ~RestoreOuter() { sql_make_current(outer); }  // ending the parse leaves none current
  } restore{outer};
  ParseContext* ctx = &statement.parse;
  int outcome = 0;
  int parsed = -1;
  // Tells the code after the protected section whether sql_lex_end is due; it stays false for a
  // mode other than 1 and for an error raised before sql_lex_begin returns.
  bool began = false;
  const int raised = sql_protected(&statement, [&] {
    sql_clear_current_error();
    sql_lex_init(ctx, request->text != nullptr ? request->text : "");
    if (request->mode != 1) return;
    sql_lex_begin(ctx, &statement);
    began = true;
    ctx->pending_token = kTokCondition;
    ctx->mode = kTokCondition;
    parsed = sql_parse(ctx);
    if (parsed == 0) {
      ctx->made_nodes = nullptr;
      request->parameter_count = static_cast<uint16_t>(scope_area(ctx->root)->parameter_count);
    }
  });
  if (raised != 0) {
    // Built before error_text is freed; the blank between the two parts is written even when there
    // is no error text.
    if (request->message != nullptr && request->message_size > 0)
      std::snprintf(request->message, request->message_size, "%s %s", error_message(raised),
                    statement.error_text != nullptr ? statement.error_text : "");
    if (began) sql_lex_end(ctx, 1);
    heap_free(statement.error_text);
    return 0;
  }
  if (!began) return 0;
  if (parsed == 1) {
    request->result_offset = static_cast<uint16_t>(ctx->scan - ctx->text_start);
    if (request->message != nullptr && request->message_size > 0)
      std::snprintf(request->message, request->message_size, "Syntax Error");
    sql_lex_end(ctx, 1);
    outcome = 0;
  } else if (parsed == 2) {
    sql_lex_end(ctx, 1);
    outcome = 0;
  } else if (statement_out != nullptr) {
    // Keep the tree: free the kept texts only, and hand out a copy.
    while (KeptText* cell = ctx->strings) {
      ctx->strings = cell->next;
      xfree(cell->text);
      xfree(cell);
    }
    sql_make_current(nullptr);
    auto* copy = static_cast<SqlStatement*>(heap_alloc(sizeof(SqlStatement)));
    if (copy != nullptr) {
      std::memcpy(static_cast<void*>(copy), &statement, sizeof statement);
      // The copy is bytewise, so both records hold the same error_text, which is freed below. The
      // root's owner must name the heap record, because the local one ends with this call.
      copy->error_text = nullptr;
      scope_area(copy->parse.root)->owner = copy;
      *statement_out = copy;
    } else {
      sql_current_root = ctx->root;
      node_release(ctx->root, 0);
    }
    sql_current_root = nullptr;
    sql_current_scope = nullptr;
    outcome = 1;
  } else {
    sql_lex_end(ctx, 1);
    outcome = 1;
  }
  heap_free(statement.error_text);
  return outcome;
}

void sql_condition_free(SqlStatement* statement) {
  if (statement == nullptr) return;
  sql_current_root = statement->parse.root;
  sql_current_scope = statement->parse.root;
  node_release(statement->parse.root, 0);
  sql_current_root = nullptr;
  sql_current_scope = nullptr;
  heap_free(statement->error_text);
  heap_free(statement);
}

}  // namespace vorn
