// The options of the database, tablespace and word-index change statements
// (CREATE/DROP DATABASE, CREATE TABLESPACE, ALTER WORD INDEX), collected by
// the grammar's actions as texts in the order they were read: the action's
// name followed by its values ("database D 1", "size 10"). Their statements'
// execution reads them from the node that holds the record.
//
// A record is owned by the parse context until a node takes it (its work
// field), then by that node. Texts are the record's own copies.
#pragma once

#include <cstdint>

namespace vorn {

struct ParseContext;

struct DdlOptionEntry {
  DdlOptionEntry* next;
  char* text;
};

struct DdlOptions {
  DdlOptionEntry* first;
  DdlOptionEntry* last;
  int32_t entry_count;
};

// Appends one entry formatted from format (at most 1023 characters) to the
// parse's options record, opening it when needed. May raise 53.
void ddl_options_add(ParseContext* ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The parse's options record (opened when it has none), handed to a node:
// a parse that fails still releases it, one that succeeds leaves it to the node.
DdlOptions* ddl_options_take(ParseContext* ctx);
// Frees a record and its entries; null is ignored.
void ddl_options_release(DdlOptions* options);

}  // namespace vorn
