// The reader of dictionary definition texts (see dd_text.h).
//
// One definition, as the reader takes it:
//   CREATE TABLE name ( [column {, column}] ) {table option or other token}
//   column: name type {column option}
// A table name ending in ".dd" loses that ending. The table options run up
// to the end of the text or the next CREATE; tokens there that are no option
// are skipped, and after each token the definition's stored-schema size
// grows by the current record's size + 5.
#include "sql/dict/dd_text.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/base/text.h"
#include "sql/dict/dict.h"
#include "sql/lex/keywords.h"
#include "sql/lex/lexer.h"
#include "sql/parse/definition.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/schema/vdb_dict.h"
#include "storage/schema/vdb_schema.h"

namespace vorn {
namespace {

constexpr int kKwAlias = keyword_token_of("ALIAS");
constexpr int kKwBcddate = keyword_token_of("BCDDATE");
constexpr int kKwBcddate3 = keyword_token_of("BCDDATE3");
constexpr int kKwBit = keyword_token_of("BIT");
constexpr int kKwBlob = keyword_token_of("BLOB");
constexpr int kKwBool = keyword_token_of("BOOL");
constexpr int kKwCblob = keyword_token_of("CBLOB");
constexpr int kKwChar = keyword_token_of("CHAR");
constexpr int kKwClob = keyword_token_of("CLOB");
constexpr int kKwCreate = keyword_token_of("CREATE");
constexpr int kKwDate = keyword_token_of("DATE");
constexpr int kKwDecimal = keyword_token_of("DECIMAL");
constexpr int kKwDefault = keyword_token_of("DEFAULT");
constexpr int kKwDisplay = keyword_token_of("DISPLAY");
constexpr int kKwHex = keyword_token_of("HEX");
constexpr int kKwIbmpacked = keyword_token_of("IBMPACKED");
constexpr int kKwInteger = keyword_token_of("INTEGER");
constexpr int kKwInternalNumber = keyword_token_of("INTERNAL_NUMBER");
constexpr int kKwIprefix = keyword_token_of("IPREFIX");
constexpr int kKwName = keyword_token_of("NAME");
constexpr int kKwNoedit = keyword_token_of("NOEDIT");
constexpr int kKwNull = keyword_token_of("NULL");
constexpr int kKwNumeric = keyword_token_of("NUMERIC");
constexpr int kKwOccurs = keyword_token_of("OCCURS");
constexpr int kKwOffset = keyword_token_of("OFFSET");
constexpr int kKwOldDate = keyword_token_of("OLD_DATE");
constexpr int kKwOverlaps = keyword_token_of("OVERLAPS");
constexpr int kKwPostval = keyword_token_of("POSTVAL");
constexpr int kKwPreval = keyword_token_of("PREVAL");
constexpr int kKwPriority = keyword_token_of("PRIORITY");
constexpr int kKwRange = keyword_token_of("RANGE");
constexpr int kKwSequence = keyword_token_of("SEQUENCE");
constexpr int kKwSerial = keyword_token_of("SERIAL");
constexpr int kKwSigned = keyword_token_of("SIGNED");
constexpr int kKwSpecial = keyword_token_of("SPECIAL");
constexpr int kKwStartbyte = keyword_token_of("STARTBYTE");
constexpr int kKwTable = keyword_token_of("TABLE");
constexpr int kKwTime = keyword_token_of("TIME");
constexpr int kKwTotalled = keyword_token_of("TOTALLED");
constexpr int kKwUnsigned = keyword_token_of("UNSIGNED");
constexpr int kKwUser = keyword_token_of("USER");
constexpr int kKwValidate = keyword_token_of("VALIDATE");
constexpr int kKwVarchar = keyword_token_of("VARCHAR");
constexpr int kKwVarchar2 = keyword_token_of("VARCHAR2");

constexpr char kDictSuffix[] = ".dd";
constexpr size_t kDictSuffixLength = sizeof kDictSuffix - 1;

// A word: an identifier in any of the lexer's classes, or a keyword.
bool is_word(int token) {
  return token == kTokName || token == kTokTable || token == kTokOwner || token == kTokCorrelation ||
         token == kTokAlias || (token >= kKeywordFirstToken && token <= kKeywordLastToken);
}

bool is_number(int token) { return token == kTokInteger || token == kTokDecimal || token == kTokFloat; }

// A string literal; the lexer gives one that reads as a date or time its own
// kind.
bool is_string(int token) {
  return token == kTokString || token == kTokDate || token == kTokTime || token == kTokTimestamp;
}

[[noreturn]] void syntax_error() { sql_raise(kDdErrSyntax); }

const char* keep(ParseContext* ctx, const std::string& text) { return sql_token_keep(ctx, text.c_str())->text; }

// The name at token: a word, or '$' directly followed by one (the lexer
// does not start a word with '$'; the pseudo-columns "$A" ... are such
// names).
std::string word_at(ParseContext* ctx, int token) {
  if (token == '$') {
    const int next = dd_scan(ctx);
    if (!is_word(next)) syntax_error();
    return std::string("$") + ctx->token;
  }
  if (!is_word(token)) syntax_error();
  return ctx->token;
}

// The table name after CREATE TABLE: a word (a word followed by '.' and
// another is one name, "orders.dd"); ".dd" at its end is dropped.
std::string table_name(ParseContext* ctx) {
  const int token = dd_scan(ctx);
  std::string name = word_at(ctx, token);
  if (token == kTokTable || token == kTokOwner) {
    if (dd_scan(ctx) != '.' || !is_word(dd_scan(ctx))) syntax_error();
    name += '.';
    name += ctx->token;
  }
  if (name.size() > kDictSuffixLength && text_casecmp(name.c_str() + name.size() - kDictSuffixLength, kDictSuffix) == 0)
    name.resize(name.size() - kDictSuffixLength);
  return name;
}

void expect(ParseContext* ctx, int token) {
  if (dd_scan(ctx) != token) syntax_error();
}

// A value inside parentheses: any token but the end of the text and the
// punctuation around it; its text is kept.
const char* paren_value(ParseContext* ctx) {
  const int token = dd_scan(ctx);
  if (token == kTokEnd || token == ',' || token == ')' || token == '(') syntax_error();
  return keep(ctx, ctx->token);
}

// ---- types -------------------------------------------------------------------------------

void char_action(const char* length, void* letter) { ddl_type_char(*static_cast<const char*>(letter), length); }
void packed_action(const char* precision, const char* scale) { ddl_type_packed(precision, scale, 0); }
void ibm_packed_action(const char* precision, const char* scale) { ddl_type_packed(precision, scale, 1); }

// NUMERIC: "(" p ["," s] then ")" (plain), ")B" or ")F".
void numeric_type(ParseContext* ctx) {
  expect(ctx, '(');
  const char* precision = paren_value(ctx);
  const char* scale = nullptr;
  int close = dd_scan(ctx);
  if (close == ',') {
    scale = paren_value(ctx);
    close = dd_scan(ctx);
  }
  if (close == ')')
    ddl_type_numeric(precision, scale, 0);
  else if (close == kTokCloseB)
    ddl_type_numeric(precision, scale, 1);
  else if (close == kTokCloseF)
    ddl_type_numeric(precision, scale, 2);
  else
    syntax_error();
}

// The types of one keyword and no operands: type letter and length (-1: the
// in-row BLOB reference).
struct FixedType {
  int token;
  char letter;
  int32_t length;
};
constexpr FixedType kFixedTypes[] = {
    {kKwBcddate, 'L', 4}, {kKwBcddate3, 'L', 3}, {kKwBit, 'F', 1},  {kKwBlob, 'Q', -1},   {kKwBool, 'G', 1},
    {kKwCblob, 'Z', -1},  {kKwClob, 'O', -1},    {kKwDate, 'J', 3}, {kKwOldDate, 'D', 4}, {kKwTime, 'T', 3},
};

// The type at token. Returns 0 when the token was taken (a type, or another
// word), or the token itself when it ends the column (',' or ')').
int column_type(ParseContext* ctx, int token) {
  static const char kChar = 'C';
  static const char kVarchar = 'V';
  for (const FixedType& f : kFixedTypes) {
    if (token == f.token) {
      ddl_type_fixed(f.letter, f.length);
      return 0;
    }
  }
  switch (token) {
    case kKwChar:
      dd_paren_apply_user(ctx, char_action, const_cast<char*>(&kChar));
      break;
    case kKwVarchar:
    case kKwVarchar2:
      dd_paren_apply_user(ctx, char_action, const_cast<char*>(&kVarchar));
      break;
    case kKwHex:
      dd_paren_apply(ctx, ddl_type_hex);
      break;
    case kKwInteger:
      dd_paren_apply(ctx, ddl_type_integer);
      break;
    case kKwDecimal:
      dd_paren_pair_apply(ctx, packed_action);
      break;
    case kKwIbmpacked:
      dd_paren_pair_apply(ctx, ibm_packed_action);
      break;
    case kKwInternalNumber:
      dd_paren_pair_apply(ctx, ddl_type_internal);
      break;
    case kKwNumeric:
      numeric_type(ctx);
      break;
    case ',':
    case ')':
      return token;  // no type: the column ends
    default:
      // Any other word leaves the type as the column record began it.
      if (!is_word(token)) syntax_error();
      break;
  }
  return 0;
}

// ---- column options --------------------------------------------------------------------------

void default_option(ParseContext* ctx) {
  const int token = dd_scan(ctx);
  if (token == kKwNull) {
    ddl_default(kDictDefaultNull, nullptr);
  } else if (token == kKwUser) {
    ddl_default(kDictDefaultUser, nullptr);
  } else if (is_number(token)) {
    ddl_default(kDictDefaultNumber, keep(ctx, ctx->token));
  } else if (is_string(token)) {
    ddl_default(kDictDefaultText, keep(ctx, ctx->token));
  } else {
    sql_raise(kDdErrDefault);
  }
}

// NAME of a column or of the table (its "$NAME" record): one string
// literal, or a "<<" list.
void name_option(ParseContext* ctx) {
  const int token = dd_scan(ctx);
  if (is_string(token)) {
    ddl_pending_clear();
    ddl_column_title(keep(ctx, ctx->token));
  } else if (token == kTokListOpen) {
    dd_read_name_list(ctx);
  } else {
    syntax_error();
  }
}

// PRIORITY "(" a "," b "," c ")": each an integer literal, a word, or empty.
void priority_option(ParseContext* ctx) {
  expect(ctx, '(');
  const char* items[3];
  for (int i = 0; i < 3; ++i) {
    int token = dd_scan(ctx);
    if (token == ',' || token == ')') {
      items[i] = " ";
    } else if (token == kTokInteger || is_word(token)) {
      items[i] = keep(ctx, ctx->token);
      token = dd_scan(ctx);
    } else {
      syntax_error();
    }
    if (token != (i < 2 ? ',' : ')')) syntax_error();
  }
  ddl_priority(items[0], items[1], items[2]);
}

// RANGE "(" [-] low "," [-] high ")".
void range_option(ParseContext* ctx) {
  expect(ctx, '(');
  int signs[2] = {0, 0};
  const char* values[2];
  for (int i = 0; i < 2; ++i) {
    int token = dd_scan(ctx);
    if (token == '-') {
      signs[i] = '-';
      token = dd_scan(ctx);
    }
    if (!is_number(token)) syntax_error();
    values[i] = keep(ctx, ctx->token);
    expect(ctx, i == 0 ? ',' : ')');
  }
  ddl_range(signs[0], values[0], signs[1], values[1]);
}

// The options of one column, up to ',' or ')', which is returned. token is
// the first one, already read.
int column_options(ParseContext* ctx, int token) {
  const char* overlapped = nullptr;  // OVERLAPS waiting for its OFFSET
  for (;; token = dd_scan(ctx)) {
    if (token == ',' || token == ')') break;
    if (token == kKwAlias) {
      dd_scan_apply(ctx, ddl_alias);
    } else if (token == kKwDefault) {
      default_option(ctx);
    } else if (token == kKwDisplay) {
      dd_scan_apply(ctx, ddl_display);
    } else if (token == kKwName) {
      name_option(ctx);
    } else if (token == kKwOccurs) {
      dd_scan_apply(ctx, ddl_occurs);
    } else if (token == kKwOverlaps) {
      const int name = dd_scan(ctx);
      overlapped = keep(ctx, word_at(ctx, name));
    } else if (token == kKwOffset) {
      if (overlapped == nullptr) syntax_error();
      const char* offset = nullptr;
      if (dd_scan_keep(ctx, &offset) == kTokEnd) syntax_error();
      ddl_overlaps(overlapped, offset);
      overlapped = nullptr;
    } else if (token == kKwPostval) {
      dd_scan_apply(ctx, ddl_postval);
    } else if (token == kKwPreval) {
      dd_scan_apply(ctx, ddl_preval);
    } else if (token == kKwPriority) {
      priority_option(ctx);
    } else if (token == kKwRange) {
      range_option(ctx);
    } else if (token == kKwSequence) {
      dd_scan_apply(ctx, ddl_sequence);
    } else if (token == kKwSigned) {
      ddl_signed(1);
    } else if (token == kKwSpecial) {
      dd_scan_apply(ctx, ddl_special);
    } else if (token == kKwStartbyte) {
      dd_scan_apply(ctx, ddl_startbyte);
    } else if (token == kKwTotalled) {
      ddl_totalled(1);
    } else if (token == kKwUnsigned) {
      ddl_signed(0);
    } else if (token == kKwValidate) {
      const char* kind = nullptr;
      if (dd_scan_keep(ctx, &kind) == kTokEnd) syntax_error();
      const char* text = nullptr;
      if (dd_scan_keep(ctx, &text) == kTokEnd) syntax_error();
      ddl_validate(kind, text);
    } else {
      syntax_error();
    }
  }
  if (overlapped != nullptr) ddl_overlaps(overlapped, nullptr);
  return token;
}

// ---- table options ---------------------------------------------------------------------------

void iprefix_action(const char* text) { ddl_iprefix(text, 0); }
void noedit_action(const char* text) { ddl_noedit(text, 0); }

// SERIAL kind [column]. Returns the token to look at next: the one after the
// kind when it is no column name, else none (kTokNone).
int serial_option(ParseContext* ctx) {
  DictRecord* d = dd_new_named_record("$SERIAL");
  const char* kind = nullptr;
  if (dd_scan_keep(ctx, &kind) == kTokEnd) syntax_error();
  const int next = dd_scan(ctx);
  if (next == kTokName) {
    const char* column = keep(ctx, ctx->token);
    ddl_serial(kind, column);
    d->dr_schema_size += static_cast<int32_t>(std::strlen(column)) + 4;
    return kTokNone;
  }
  ddl_serial(kind, nullptr);
  d->dr_schema_size += 4;
  // A token after the kind that names no column (the next option, or the
  // CREATE of the next definition) is looked at again.
  return next;
}

// The table options after the column list, up to the end of the text or the
// next CREATE, which is returned.
int table_options(ParseContext* ctx) {
  DefinitionContext* c = ddl_context_current();
  int token = dd_scan(ctx);
  for (;;) {
    if (token == kTokEnd || token == kKwCreate) return token;
    int next = kTokNone;
    if (token == kKwIprefix) {
      if (dd_attribute_record(ctx, "$IPREFIX", iprefix_action) == kTokEnd) syntax_error();
    } else if (token == kKwName) {
      dd_new_named_record("$NAME");
      name_option(ctx);
    } else if (token == kKwNoedit) {
      if (dd_attribute_record(ctx, "$EDIT", noedit_action) == kTokEnd) syntax_error();
    } else if (token == kKwSerial) {
      next = serial_option(ctx);
    }
    c->schema_size += c->current_column->dr_schema_size + 5;
    token = next != kTokNone ? next : dd_scan(ctx);
  }
}

// The reader's work inside its protected section.
int read_text(ParseContext* ctx, DictDefinitionCallback callback, void* user) {
  int result = 1;
  const int verbose = user == nullptr;
  int token = dd_scan(ctx);
  while (token != kTokEnd) {
    if (token != kKwCreate) {
      token = dd_scan(ctx);
      continue;
    }
    token = dd_scan(ctx);
    if (token != kKwTable) continue;  // looked at again: it may be CREATE
    token = dd_read_columns(ctx, verbose);
    DefinitionContext* c = ddl_context_current();
    TableDefinition def = dd_table_definition(c);
    if (callback(user, &def, 0) != 0) result = kDdErrRefused;
    sql_release_definition_context(c);
    ctx->definition = nullptr;
  }
  return result;
}

}  // namespace

TableDefinition dd_table_definition(DefinitionContext* c) {
  TableDefinition def{};
  def.td_path = c->name_text;
  def.td_columns = c->first_column;
  if (def.td_columns != nullptr && def.td_columns->dr_name[0] == '\0') def.td_columns = def.td_columns->dr_next;
  uint32_t size = c->schema_size > 0 ? static_cast<uint32_t>(c->schema_size) : 0;
  // The running sizes leave out each column's name sub-record (its header
  // and the name) and its PREVAL, POSTVAL and SEQUENCE sub-records (a header
  // and a 2-byte number each); without them the stored schema would not fit.
  constexpr uint32_t kNumberItem = kSchemaItemValue + 2;
  for (const DictRecord* d = def.td_columns; d != nullptr; d = d->dr_next) {
    if (d->dr_name[0] == '$') continue;
    size += static_cast<uint32_t>(kSchemaItemValue + std::strlen(d->dr_name));
    for (const uint16_t number : {d->dr_preval, d->dr_postval, d->dr_sequence})
      if (number != 0) size += kNumberItem;
  }
  def.td_schema_size = size;
  def.td_exclude = c->exclude_values;
  def.td_edit = c->noedit_text;
  def.td_serial_text = c->serial_column;
  def.td_iprefix = c->iprefix_text;
  def.td_serial_mode = static_cast<uint8_t>(c->serial_kind);
  def.td_use_vrcn = c->use_vrcn;
  def.td_attribute = c->attribute_text;
  def.td_temp = static_cast<uint8_t>(c->temporary_kind);
  return def;
}

// ---- token helpers ----------------------------------------------------------------------------

int dd_scan(ParseContext* ctx) { return sql_scan_token(ctx); }

int dd_scan_keep(ParseContext* ctx, const char** text) {
  const int token = dd_scan(ctx);
  *text = keep(ctx, ctx->token);
  return token;
}

int dd_scan_apply(ParseContext* ctx, DdAction action) {
  const char* text = nullptr;
  const int token = dd_scan_keep(ctx, &text);
  if (token == kTokEnd) syntax_error();
  action(text);
  return token;
}

void dd_paren_apply(ParseContext* ctx, DdAction action) {
  expect(ctx, '(');
  const char* value = paren_value(ctx);
  expect(ctx, ')');
  action(value);
}

void dd_paren_apply_user(ParseContext* ctx, DdUserAction action, void* user) {
  expect(ctx, '(');
  const char* value = paren_value(ctx);
  expect(ctx, ')');
  action(value, user);
}

void dd_paren_pair_apply(ParseContext* ctx, DdPairAction action) {
  expect(ctx, '(');
  const char* first = paren_value(ctx);
  const char* second = nullptr;
  int token = dd_scan(ctx);
  if (token == ',') {
    second = paren_value(ctx);
    token = dd_scan(ctx);
  }
  if (token != ')') syntax_error();
  action(first, second);
}

DictRecord* dd_new_named_record(const char* name) {
  DefinitionContext* c = ddl_context_current();
  const int32_t count = c->count;  // a "$" record is no column
  DictRecord* d = ddl_column_new(c);
  c->count = count;
  std::snprintf(d->dr_name, sizeof d->dr_name, "%s", name);
  d->dr_schema_size = 0;
  return d;
}

int dd_attribute_record(ParseContext* ctx, const char* name, DdAction action) {
  DictRecord* d = dd_new_named_record(name);
  const char* text = nullptr;
  const int token = dd_scan_keep(ctx, &text);
  if (token == kTokEnd) return token;
  action(text);
  d->dr_schema_size += static_cast<int32_t>(std::strlen(text)) + 3;
  return token;
}

void dd_protect_save(DdProtectSlot* slot) {
  slot->root = sql_current_root;
  slot->scope = sql_current_scope;
  slot->statement = sql_make_current(nullptr);
}

void dd_protect_restore(const DdProtectSlot* slot) {
  sql_current_root = slot->root;
  sql_current_scope = slot->scope;
  sql_make_current(slot->statement);
}

// ---- the reader ------------------------------------------------------------------------------

int dd_read_name_list(ParseContext* ctx) {
  DictRecord* d = ddl_context_current()->current_column;
  if (d->dr_titles != nullptr) {
    for (int i = 0; i < d->dr_title_count; ++i) xfree(d->dr_titles[i]);
    xfree(d->dr_titles);
    d->dr_titles = nullptr;
  }
  d->dr_title_count = 0;
  int token = dd_scan(ctx);
  if (token == kTokListClose) return 0;
  d->dr_titles = static_cast<char**>(xmalloc(sizeof(char*) * kDictNameListMax));
  for (;;) {
    if (!is_string(token) || d->dr_title_count == kDictNameListMax) syntax_error();
    const size_t length = std::strlen(ctx->token);
    auto* text = static_cast<char*>(xmalloc(length + 1));
    std::memcpy(text, ctx->token, length + 1);
    if (d->dr_title_count == 0) std::snprintf(d->dr_title, sizeof d->dr_title, "%.20s", text);
    d->dr_titles[d->dr_title_count++] = text;
    d->dr_schema_size += static_cast<int32_t>(length) + 1;
    token = dd_scan(ctx);
    if (token == ',') {
      d->dr_schema_size += 1;
      token = dd_scan(ctx);
    } else if (token == kTokListClose) {
      d->dr_schema_size += 1 + 3;
      break;
    } else {
      syntax_error();
    }
  }
  d->dr_clause_flags |= kClauseName;
  return d->dr_title_count;
}

int dd_read_columns(ParseContext* ctx, int verbose) {
  if (verbose) std::printf("Processing columns\n");
  const std::string name = table_name(ctx);
  if (verbose) std::printf("For table %s\n", name.c_str());
  DefinitionContext* c = ddl_context_open(ctx, 0);
  c->name_text = xstrdup(name.c_str());  // the table's name until a file path replaces it
  expect(ctx, '(');
  int token = dd_scan(ctx);
  while (token != ')') {
    ddl_column_name(word_at(ctx, token).c_str());
    token = column_type(ctx, dd_scan(ctx));
    if (token == 0) token = column_options(ctx, dd_scan(ctx));
    ddl_pseudo_column(token == ')');
    if (token == ',') {
      token = dd_scan(ctx);
      if (token == ')') syntax_error();  // a ',' announces another column
    }
  }
  return table_options(ctx);
}

int dd_parse_text(const char* text, DictDefinitionCallback callback, void* user) {
  // The reader's own statement; however the section is left, its parse is
  // ended and the caller's state put back.
  struct Section {
    SqlStatement statement;
    DdProtectSlot slot;
    Section() {
      dd_protect_save(&slot);
      std::memset(static_cast<void*>(&statement), 0, sizeof statement);
    }
    ~Section() {
      sql_lex_end(&statement.parse, 1);
      sql_clear_statement_error(&statement);
      dd_protect_restore(&slot);
    }
  } section;
  SqlStatement* statement = &section.statement;
  sql_lex_init(&statement->parse, text != nullptr ? text : "");
  int result = 1;
  const int raised = sql_protected(statement, [&] {
    sql_lex_begin(&statement->parse, statement);
    result = read_text(&statement->parse, callback, user);
  });
  return raised != 0 ? raised : result;
}

void dd_text_install() { vdb_set_dd_parse_text(dd_parse_text); }

}  // namespace vorn
