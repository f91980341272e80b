#include "sql/parse/definition.h"

#include <cstdarg>
#include <cstdio>

#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "sql/lex/lexer.h"
#include "sql/stmt/statement.h"

namespace vorn {

DefinitionContext* definition_open(ParseContext* ctx) {
  if (ctx->definition == nullptr) {
    auto* context = static_cast<DefinitionContext*>(xmalloc(sizeof(DefinitionContext)));
    *context = DefinitionContext{nullptr, nullptr, 1, 0};
    ctx->definition = context;
  }
  return ctx->definition;
}

void definition_add(ParseContext* ctx, const char* format, ...) {
  DefinitionContext* context = definition_open(ctx);
  char buffer[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  auto* entry = static_cast<DefinitionEntry*>(xmalloc(sizeof(DefinitionEntry)));
  entry->next = nullptr;
  entry->text = nullptr;
  if (context->last != nullptr)
    context->last->next = entry;
  else
    context->first = entry;
  context->last = entry;
  ++context->entry_count;
  entry->text = xstrdup(buffer);
}

void definition_claim(ParseContext* ctx) { ctx->definition_claimed = 1; }

void definition_release(DefinitionContext* context) {
  if (context == nullptr) return;
  while (DefinitionEntry* entry = context->first) {
    context->first = entry->next;
    xfree(entry->text);
    xfree(entry);
  }
  xfree(context);
}

}  // namespace vorn
