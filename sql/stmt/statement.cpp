// Statement life (create, prepare, close, reuse) and the raising of engine
// errors.
//
// The raise reaches the current statement through the library's raise
// handler: making a statement current installs the handler, making none
// current removes it, so a raise with no statement current takes the
// library's FATAL road (message, partition slot released, exit code 98).
#include "sql/stmt/statement.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "runtime/base/diag.h"
#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/pstat/pstat.h"
#include "runtime/pstat/pstat_layout.h"
#include "runtime/report/msgq.h"
#include "storage/core/vdb_errors.h"
#include "sql/exec/rowset.h"
#include "sql/parse/parser.h"
#include "sql/tree/node.h"

namespace vorn {
namespace {

// The statement that takes raised errors. It is a borrowed pointer, written only by
// sql_make_current so that it and the raise handler change together.
SqlStatement* g_current = nullptr;

// Only text is folded to upper case, so prefix must already be upper case: 'a' (97) less 32
// matches 'A' (65). It reads n bytes of both without a length check, so the caller makes sure text
// has that many.
bool starts_case_blind(const char* text, const char* prefix, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    int a = static_cast<unsigned char>(text[i]);
    if (a >= 'a' && a <= 'z') a -= 'a' - 'A';
    if (a != static_cast<unsigned char>(prefix[i])) return false;
  }
  return true;
}
}  // namespace

int32_t sql_optimisation_level = 0;

namespace {

SqlDebugTrapFn g_debug_trap = nullptr;
char g_status_text[256];

constexpr size_t kErrorTextMax = 255;
// Counts the terminator, so a parse message keeps at most 199 characters and the rest is cut.
constexpr size_t kParseTextBuffer = 200;
// Serves both as the longest text one sql_text_append call takes and as the step by which its
// buffer grows.
constexpr size_t kTextChunk = 2048;

// Metric bits of the second word of the metric mask.
constexpr uint32_t kMetricFetchTiming = 0x4000000;
constexpr uint32_t kMetricOption25 = 0x2000000;
constexpr uint32_t kMetricOption28 = 0x10000000;
constexpr uint32_t kMetricOption27 = 0x8000000;

void engine_texts_register() {
  static const bool registered = [] {
    vdb_errors_register();
    return true;
  }();
  (void)registered;
}

// The text taken literally: at most 255 characters, control bytes as '?'.
char* error_text_copy(const char* text) {
  const size_t n = std::min(std::strlen(text), kErrorTextMax);
  auto* copy = static_cast<char*>(heap_alloc(n + 1));
  if (copy == nullptr) return nullptr;
  // The cast keeps bytes from 128 up as they are; where char is signed they would compare as
  // negative and turn into '?'.
  for (size_t i = 0; i < n; ++i) copy[i] = static_cast<unsigned char>(text[i]) < 32 ? '?' : text[i];
  copy[n] = '\0';
  return copy;
}

// The old text is freed before the new one is copied, so text must not point into the statement's
// own error_text. When the copy gets no memory the statement is left without a text, which
// sql_parse_error_text allows for.
void replace_error_text(SqlStatement* statement, const char* text) {
  heap_free(statement->error_text);
  statement->error_text = text != nullptr ? error_text_copy(text) : nullptr;
}

// Steps every raise takes before it is delivered.
void raise_prologue() {
  debugger_break();
  if (g_debug_trap != nullptr) g_debug_trap(0);
  // A raise can come from inside a nested scope, whose remaining steps are skipped by the throw,
  // so the scope goes back to the root here.
  sql_current_scope = sql_current_root;
}

// The handler sql_make_current installs. It records text and number in the statement before
// throwing, so whoever catches the SqlError finds both there.
void raise_to_current(int number, const char* detail) {
  raise_prologue();
  SqlStatement* statement = g_current;
  if (statement == nullptr) return;  // the library's FATAL road follows
  replace_error_text(statement, detail);
  statement->error_number = number;
  throw SqlError{statement, number};
}

int32_t metric_flag(uint32_t word, uint32_t bit) { return (word & bit) != 0 ? 1 : 0; }

// Releases what the statement owns but not the record itself; sql_close_statement then frees or
// zeroes that.
void close_statement_record(SqlStatement* statement) {
  // Comes before the tree is released because the metric reports the root's address as its plan.
  if (statement->fetch_start != 0) sql_emit_fetch_metric(0, statement);
  // Code reached from node_release may work on the current root, so this tree is made current
  // before it is taken down.
  sql_current_root = statement->parse.root;
  sql_current_scope = statement->parse.root;
  if (statement->parse.root != nullptr) node_release(statement->parse.root, 0);
  statement->parse.root = nullptr;
  heap_free(statement->text);
  statement->text = nullptr;
  heap_free(statement->error_text);
  statement->error_text = nullptr;
}

// Hands the same heap copy back twice, as the result and through out when given. It is one block,
// to be freed once with heap_free.
char* heap_text(const char* text, char** out) {
  char* copy = heap_strdup(text);
  if (out != nullptr) *out = copy;
  return copy;
}

}  // namespace

SqlStatement* sql_current_statement() { return g_current; }

// Returns the statement that was current before, so a caller can put it back later, as sql_prepare
// does with its outer statement.
SqlStatement* sql_make_current(SqlStatement* statement) {
  SqlStatement* before = g_current;
  g_current = statement;
  if (statement != nullptr) engine_texts_register();
  sql_set_raise_handler(statement != nullptr ? raise_to_current : nullptr);
  return before;
}

void sql_set_debug_trap(SqlDebugTrapFn hook) { g_debug_trap = hook; }

SqlStatement* sql_statement_new() {
  engine_texts_register();
  auto* statement = static_cast<SqlStatement*>(heap_alloc(sizeof(SqlStatement)));
  if (statement == nullptr) return nullptr;
  // The heap block is raw. Zeroing it gives null pointers and a zero fetch_start, which lets a
  // statement that never reached the parser be closed like any other.
  std::memset(static_cast<void*>(statement), 0, sizeof *statement);
  // Each option is set when its bit is set in the second 32-bit word of the
  // segment's global metric mask, else in that of the process's own entry
  // (entries of 192 bytes or more); the segment is little-endian.
  const auto second_word = [](const uint8_t* mask) {
    // Bytes 4 to 7 are joined lowest first: 00 00 00 04 gives 0x04000000, the fetch timing bit.
    return static_cast<uint32_t>(mask[4]) | static_cast<uint32_t>(mask[5]) << 8 | static_cast<uint32_t>(mask[6]) << 16 |
           static_cast<uint32_t>(mask[7]) << 24;
  };
  uint32_t word = 0;
  if (const uint8_t* mask = pstat_global_metric_mask()) word |= second_word(mask);
  if (const uint8_t* entry = pstat_own_entry(); entry != nullptr && pstat_layout().entry_size >= kPeMaskMinEntrySize)
    word |= second_word(entry + kPeMetricMask);
  statement->fetch_timing = metric_flag(word, kMetricFetchTiming);
  statement->option_25 = metric_flag(word, kMetricOption25);
  statement->option_28 = metric_flag(word, kMetricOption28);
  statement->option_27 = metric_flag(word, kMetricOption27);
  return statement;
}

// Prepares text on the cursor's statement, creating or reusing the record. A message, if one is
// made, belongs to the caller, who frees it with heap_free. After a failed parse the statement
// stays on the cursor with its error, until it is prepared again or closed.
StatusCode sql_prepare(SqlCursor* cursor, const char* text, size_t length, SqlDispatchFn dispatch, char** out_message) {
  if (out_message != nullptr) *out_message = nullptr;
  if (text == nullptr) return kSqlPrepareEmpty;
  // The text need not end in NUL, so length is tested before each character is read.
  while (length > 0 && (*text == ' ' || *text == '\t' || *text == '\r' || *text == '\n')) {
    ++text;
    --length;
  }
  // Empty text returns before the cursor is touched, so a statement prepared earlier stays usable.
  if (length == 0 || *text == '\0') return kSqlPrepareEmpty;

  SqlStatement* statement = cursor->statement;
  if (statement != nullptr) {
    sql_close_statement(cursor, 0);
  } else {
    statement = sql_statement_new();
    if (statement == nullptr) return kSqlPrepareNoMemory;
    cursor->statement = statement;
  }
  // Set after the close above, which zeroes a reused record and the database pointer with it.
  statement->database = cursor->connection != nullptr ? cursor->connection->database : nullptr;

  // Text after '!' is only classified, not parsed: "!select 1" gives kind 5 and "!drop x" gives
  // 18. No tree is built, so sql_execute and sql_fetch answer kSqlExecuteNothing for it.
  if (text[0] == '!') {
    const char* rest = text + 1;
    const size_t n = length - 1;
    statement->parse.kind = n >= 7 && starts_case_blind(rest, "SELECT ", 7) ? 5 : 18;
    return 0;
  }

  // The lexer scans this terminated copy, so the caller's text is not needed once the call
  // returns.
  statement->text = static_cast<char*>(heap_alloc(length + 1));
  if (statement->text == nullptr) return kSqlPrepareNoMemory;
  std::memcpy(statement->text, text, length);
  statement->text[length] = '\0';

  ParseContext* ctx = &statement->parse;
  SqlStatement* const outer = sql_current_statement();  // a prepare inside another protected section
  StatusCode result = 0;
  char* message = nullptr;
  // The dispatch runs inside the protected section too, so an error it raises ends as
  // kSqlPrepareRaised just like one from the parser.
  const int raised = sql_protected(statement, [&] {
    sql_lex_init(ctx, statement->text);
    sql_lex_begin(ctx, statement);
    sql_clear_current_error();
    const int parsed = sql_parse_run(ctx);
    if (parsed == 0) {
      result = dispatch != nullptr ? dispatch(cursor) : 0;
    } else if (parsed == 1) {
      sql_parse_failed_text(ctx, &message);
      result = kSqlPrepareSyntaxError;
    } else {
      sql_parse_error_text(statement, ctx->error_number, &message);
      result = kSqlPrepareParseError;
    }
  });
  if (raised != 0) {
    // The raise may have come after a message was written; that one is freed before pointer and
    // result are replaced.
    heap_free(message);
    sql_parse_error_text(statement, raised, &message);
    result = kSqlPrepareRaised;
  }
  // The messages above read the scan position and text start from ctx, so they are built before
  // the scan is ended.
  sql_lex_end(ctx, result != 0);
  // Ending the parse leaves no statement current; an enclosing section's
  // statement is current again, so its raises still reach it.
  sql_make_current(outer);
  if (out_message != nullptr)
    *out_message = message;
  else
    heap_free(message);
  return result;
}

// With release nonzero the record is freed and the cursor emptied; with 0 the record is zeroed and
// keeps its address for the next prepare. Either way the tree is gone, and with it the output
// format and column names taken from it.
void sql_close_statement(SqlCursor* cursor, int release) {
  SqlStatement* statement = cursor->statement;
  if (statement != nullptr) {
    close_statement_record(statement);
    if (release) {
      // Otherwise the handler would go on writing errors into freed memory.
      if (g_current == statement) sql_make_current(nullptr);
      heap_free(statement);
      cursor->statement = nullptr;
    } else {
      std::memset(static_cast<void*>(statement), 0, sizeof *statement);
    }
  }
  // Cleared even if another statement's tree was current, so code working on an outer tree has to
  // restore its own root and scope, as run_protected does.
  sql_current_root = nullptr;
  sql_current_scope = nullptr;
}

void sql_emit_fetch_metric(int, SqlStatement* statement) {
  char plan[32];
  char rows[32];
  char time[32];
  std::snprintf(plan, sizeof plan, "plan=0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(statement->parse.root)));
  std::snprintf(rows, sizeof rows, "rows=%llu", static_cast<unsigned long long>(statement->fetch_rows));
  std::snprintf(time, sizeof time, "time=%llu", static_cast<unsigned long long>(statement->fetch_time));
  // The attributes are linked from last to first since each needs the address of the next; the log
  // receives plan, rows, time.
  MsgQueueAttr a3{nullptr, time};
  MsgQueueAttr a2{&a3, rows};
  MsgQueueAttr a1{&a2, plan};
  msgq_log("vorn.vdb.fetch", &a1);
}

void sql_throw(int number, const char* text) {
  // With a statement current, raise_to_current runs the prologue and sql_make_current has
  // registered the texts. Without one no handler is installed, so both happen here, and the
  // prologue runs once either way.
  if (g_current == nullptr) {
    raise_prologue();
    engine_texts_register();
  }
  sql_raise(number, text);
}

void sql_throw_status(StatusCode status, const char* text) {
  engine_texts_register();
  sql_throw_status_as(status, error_status_text(status), text);
}

void sql_throw_status_as(StatusCode status, const char* status_text, const char* text) {
  std::snprintf(g_status_text, sizeof g_status_text, "%s (%d.%d): %s", status_text,
                static_cast<int>(status_module(status)), static_cast<int>(status_code(status)),
                text != nullptr ? text : "Bad text");
  sql_throw(kSqlErrVdb, g_status_text);
}

int sql_set_error_text(const char* format, ...) {
  SqlStatement* statement = g_current;
  if (statement == nullptr) return 0;
  if (format == nullptr) {
    replace_error_text(statement, nullptr);
    return 0;
  }
  char buffer[kErrorTextMax + 1];
  va_list args;
  va_start(args, format);
  // Formatting finishes before the old text is freed, so an argument may point into the current
  // error text. The result of vsnprintf is the uncut length, hence the cap at 255 in the return
  // value.
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  replace_error_text(statement, buffer);
  return n < 0 ? 0 : std::min(n, static_cast<int>(kErrorTextMax));
}

void sql_clear_statement_error(SqlStatement* statement) {
  statement->error_number = 0;
  heap_free(statement->error_text);
  statement->error_text = nullptr;
}

void sql_clear_current_error() {
  if (g_current != nullptr) sql_clear_statement_error(g_current);
}

void sql_clear_error(SqlStatement* statement) {
  sql_lex_end(&statement->parse, 1);
  sql_clear_statement_error(statement);
}

// Records an error without raising it: control returns to the caller, and the text is the number's
// general message.
void sql_set_error_number(SqlStatement* statement, int number) {
  engine_texts_register();
  statement->error_number = number;
  replace_error_text(statement, error_message(number));
}

char* sql_parse_error_text(const SqlStatement* statement, int number, char** out) {
  engine_texts_register();
  char buffer[kParseTextBuffer];
  int n = std::snprintf(buffer, sizeof buffer, "VDB SQL parse error %d '%s'", number, error_message(number));
  const ParseContext& ctx = statement->parse;
  // n is the length the whole text would have had, so a value of 200 or more means the buffer is
  // already full and nothing further is appended.
  if (ctx.last_token != 0 && ctx.text_start != nullptr && n >= 0 && static_cast<size_t>(n) < sizeof buffer)
    n += std::snprintf(buffer + n, sizeof buffer - n, " at offset %d", static_cast<int>(ctx.scan - ctx.text_start));
  if (statement->error_text != nullptr && n >= 0 && static_cast<size_t>(n) < sizeof buffer)
    std::snprintf(buffer + n, sizeof buffer - n, ": %s", statement->error_text);
  return heap_text(buffer, out);
}

char* sql_parse_failed_text(const ParseContext* ctx, char** out) {
  char buffer[kParseTextBuffer];
  const int offset = static_cast<int>(ctx->scan - ctx->text_start);
  // Keeps the excerpt from starting before the text: offset 3 shows 3 characters, offset 25 shows
  // 10.
  const int before = std::min(offset, 10);
  // The ten characters from the position, cut at the text's end.
  const int after = static_cast<int>(strnlen(ctx->scan, 10));
  std::snprintf(buffer, sizeof buffer, "VDB SQL parse failed %d near '%*.*s><%*.*s, at offset %d", ctx->error_number, before,
                before, ctx->scan - before, 10, after, ctx->scan, offset);
  return heap_text(buffer, out);
}

void* xrealloc(void* pointer, size_t size) {
  // A size of 0 is raised to 1 because a reallocation to nothing may return null, which would look
  // like a failure.
  void* p = heap_realloc(pointer, size == 0 ? 1 : size);
  if (p == nullptr) sql_raise(kSqlErrRealloc);
  return p;
}

void xfree(void* pointer) { heap_free(pointer); }

// Keeps the low 16 bits and drops the module above them: 0x280021 gives 0x21, or 33.
uint32_t sql_status_code(StatusCode status) { return status & 0xFFFFu; }

// Gives 0 both without a current root and when no parameter is counted yet; a count of 3 gives 4.
int sql_next_parameter_number() {
  if (sql_current_root == nullptr) return 0;
  const int32_t count = scope_area(sql_current_root)->parameter_count;
  return count > 0 ? count + 1 : 0;
}

// Empties the node's slot without moving the others, so loops over the table have to skip null
// slots. In condition mode the table is left alone; otherwise a node that is not in it raises.
void sql_remove_parameter(ParseNode* node) {
  if (sql_current_root == nullptr) return;
  ScopeArea* area = scope_area(sql_current_root);
  if (area->owner != nullptr && sql_lex_in_condition_mode(&area->owner->parse)) return;
  for (int i = 0; i < kParameterSlots; ++i) {
    if (area->parameters[i] == node) {
      area->parameters[i] = nullptr;
      return;
    }
  }
  sql_raise(kSqlErrRemoveParam);
}

ParseNode** sql_parameter_table(ParseNode* root) { return root != nullptr ? scope_area(root)->parameters : nullptr; }

ParseNode** sql_current_parameter_table() { return sql_parameter_table(sql_current_root); }

// Frees the parameters' values but keeps their nodes in the table. A parameter without a value
// raises at its slot, when the values in earlier slots have already been freed.
void sql_release_parameters() {
  ParseNode** slots = sql_current_parameter_table();
  if (slots == nullptr) return;
  for (int i = 0; i < kParameterSlots; ++i) {
    ParseNode* parameter = slots[i];
    if (parameter == nullptr) continue;
    if (parameter->result == nullptr) sql_raise(kSqlErrParamMissed);
    rowset_free(static_cast<RowSet*>(parameter->result));
    parameter->result = nullptr;
  }
}

// Appends at *end, which counts the text without its terminator: with "ab" and end 2, adding "cd"
// copies three bytes and leaves end at 4. The buffer may move, so pointers into it do not outlast
// a call.
void sql_text_append(size_t* capacity, char** buffer, size_t* end, const char* format, ...) {
  char chunk[kTextChunk + 1];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(chunk, sizeof chunk, format, args);
  va_end(args);
  // vsnprintf reports the length it needed, so a larger n means the chunk was cut. The whole
  // buffer is given up rather than keeping a partial text, and the caller's pointer is nulled
  // before the raise.
  if (n < 0 || static_cast<size_t>(n) > kTextChunk) {
    xfree(*buffer);
    *buffer = nullptr;
    *capacity = 0;
    *end = 0;
    sql_raise(kSqlErrTextOverwrite);
  }
  if (*buffer == nullptr || *end + static_cast<size_t>(n) + 1 > *capacity) {
    const size_t grown = *capacity + kTextChunk;
    void* p = heap_realloc(*buffer, grown);
    // A failed reallocation leaves the old block allocated, so it is freed here before the raise.
    if (p == nullptr) {
      xfree(*buffer);
      *buffer = nullptr;
      sql_raise(kSqlErrTextNoMemory);
    }
    // A first append starts at 0, whatever *end held before.
    if (*buffer == nullptr) *end = 0;
    *buffer = static_cast<char*>(p);
    *capacity = grown;
  }
  std::memcpy(*buffer + *end, chunk, static_cast<size_t>(n) + 1);
  *end += static_cast<size_t>(n);
}

}  // namespace vorn
