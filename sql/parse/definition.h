// The definition context: the record into which the grammar's actions collect
// what a data-definition statement declares. Each action appends one entry,
// the action's name followed by the values the grammar hands it, as a text
// ("column A", "type C 10", "index-key A 0 0 0 0"), in the order the
// statement was read; the data-definition records are built from these
// entries when the statement is prepared.
//
// A context is opened by the parse that needs one and is owned by the parse
// context until the parse succeeds, then by the statement's tree (the node
// whose work field holds it). Texts are the context's own copies.
#pragma once

#include <cstdint>

namespace vorn {

struct ParseContext;

struct DefinitionEntry {
  DefinitionEntry* next;
  char* text;
};

struct DefinitionContext {
  DefinitionEntry* first;
  DefinitionEntry* last;
  int32_t temporary_kind;  // 1 ON COMMIT DELETE ROWS or none, 2 ON COMMIT PRESERVE ROWS
  int32_t entry_count;
};

// The parse's definition context, opened when it has none. May raise 53.
DefinitionContext* definition_open(ParseContext* ctx);
// Appends one entry formatted from format (at most 1023 characters) to the
// parse's definition context, opening it when needed. May raise 53.
void definition_add(ParseContext* ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Marks the parse's definition context as held by a node of the tree (its
// work field), so a successful parse hands it to that node.
void definition_claim(ParseContext* ctx);
// Frees a context and its entries; null is ignored.
void definition_release(DefinitionContext* context);

}  // namespace vorn
