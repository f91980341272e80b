/*
 * Collects formatted option texts in a linked list that hangs off the parse context. Adding and
 * taking both go through the same opener, so the record appears at first use and a statement
 * without options still hands over an empty one.
 */
#include "sql/parse/ddl_options.h"

#include <cstdarg>
#include <cstdio>

#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "sql/lex/lexer.h"
#include "sql/stmt/statement.h"

namespace vorn {

namespace {

DdlOptions* options_open(ParseContext* ctx) {
  if (ctx->options == nullptr) {
    auto* options = static_cast<DdlOptions*>(xmalloc(sizeof(DdlOptions)));
    *options = DdlOptions{nullptr, nullptr, 0};
    ctx->options = options;
  }
  return ctx->options;
}

}  // namespace

void ddl_options_add(ParseContext* ctx, const char* format, ...) {
  DdlOptions* options = options_open(ctx);
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  auto* entry = static_cast<DdlOptionEntry*>(xmalloc(sizeof(DdlOptionEntry)));
  entry->next = nullptr;
  // The entry is linked with a null text before the text is copied, so if the copy raises, the
  // entry can still be reached from the record.
  entry->text = nullptr;
  if (options->last != nullptr)
    options->last->next = entry;
  else
    options->first = entry;
  options->last = entry;
  ++options->entry_count;
  entry->text = xstrdup(buffer);
}

DdlOptions* ddl_options_take(ParseContext* ctx) {
  DdlOptions* options = options_open(ctx);
  ctx->options_claimed = 1;
  return options;
}

void ddl_options_release(DdlOptions* options) {
  if (options == nullptr) return;
  while (DdlOptionEntry* entry = options->first) {
    options->first = entry->next;
    xfree(entry->text);
    xfree(entry);
  }
  xfree(options);
}

}  // namespace vorn
