// The lexer's scanner and the life of a parse context.
//
// Reading a character at the end of the text sets the end flag and leaves the
// scan position on the NUL, so every later read gives 0 again and no loop can
// run past the text: each loop below ends on a NUL or on a length limit.
// Look-aheads never move the scan position for good: they read through a
// pointer of their own or restore the position and the end flag.
#include "sql/lex/lexer.h"

#include <cstring>

#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "sql/exec/rowset.h"
#include "sql/lex/keywords.h"
#include "sql/parse/ddl_options.h"
#include "sql/parse/definition.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"

namespace vorn {
namespace {

// The limits are tested with > after a character is added, so a 250-character word passes and the
// 251st character gives kTokTooLong.
constexpr int kWordMax = 250;        // longest word, number or look-ahead
constexpr int kStringMax = 254;      // longest string literal
constexpr int kCommentMax = 254;     // longest comment text
constexpr const char kVendorPrefix[] = "(*Vendor(Microsoft),product(ODBC)";
constexpr size_t kVendorPrefixLength = sizeof(kVendorPrefix) - 1;
static_assert(kVendorPrefixLength == 33);

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_letter(int c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
int upper(int c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; }
int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int get_char(ParseContext* ctx) {
  if (ctx->end_reached) return 0;
  const int c = static_cast<unsigned char>(*ctx->scan);
  if (c == 0) {
    ctx->end_reached = 1;
    return 0;
  }
  ++ctx->scan;
  return c;
}

// Undoes the get_char just made. At the end of the text get_char did not advance, so stepping back
// there would hand out the last real character a second time.
void unget_char(ParseContext* ctx) {
  if (!ctx->end_reached) --ctx->scan;
}

int peek_char(const ParseContext* ctx) { return ctx->end_reached ? 0 : static_cast<unsigned char>(*ctx->scan); }

// token_length goes on counting when the buffer is full, so the callers' length tests see the true
// length while the stored text stays cut and NUL-terminated.
void add_char(ParseContext* ctx, int c) {
  if (ctx->token_length < static_cast<int32_t>(kTokenTextSize) - 1) {
    ctx->token[ctx->token_length] = static_cast<char>(c);
    ctx->token[ctx->token_length + 1] = '\0';
  }
  ++ctx->token_length;
}

void set_token(ParseContext* ctx, const char* p, size_t n) {
  if (n > kTokenTextSize - 1) n = kTokenTextSize - 1;
  std::memcpy(ctx->token, p, n);
  ctx->token[n] = '\0';
  ctx->token_length = static_cast<int32_t>(n);
}

// Returns the first character that is not a space, already consumed. A newline on the way sets
// line_start, which lets sql_scan_token take a following '#' as a comment line.
int skip_space(ParseContext* ctx) {
  int c = get_char(ctx);
  while (is_space(c)) {
    if (c == '\n') ctx->line_start = 1;
    c = get_char(ctx);
  }
  return c;
}

bool digits_at(const char* p, int n) {
  for (int i = 0; i < n; ++i)
    if (!is_digit(static_cast<unsigned char>(p[i]))) return false;
  return true;
}
// Tests the shape alone, not the ranges: 2024-99-99 passes as a date.
bool date_at(const char* p) { return digits_at(p, 4) && p[4] == '-' && digits_at(p + 5, 2) && p[7] == '-' && digits_at(p + 8, 2); }
bool time_at(const char* p) { return digits_at(p, 2) && p[2] == ':' && digits_at(p + 3, 2) && p[5] == ':' && digits_at(p + 6, 2); }

// The date, time or timestamp literal at p ended by term: its token and its
// length, or 0. Reads stop at the first character that does not fit, so a
// NUL inside the pattern ends the test.
int date_time_kind(const char* p, char term, size_t* length) {
  if (date_at(p)) {
    if (p[10] == term) {
      *length = 10;
      return kTokDate;
    }
    // One character other than term or NUL separates date and time. For 2024-01-31 10:20:30.25 n
    // starts at 19, steps over the period and two digits, and ends at 22, where term must stand.
    if (p[10] != '\0' && time_at(p + 11)) {
      size_t n = 19;
      if (p[n] == '.') {
        ++n;
        while (is_digit(static_cast<unsigned char>(p[n]))) ++n;
      }
      if (p[n] == term) {
        *length = n;
        return kTokTimestamp;
      }
    }
    return 0;
  }
  if (time_at(p) && p[8] == term) {
    *length = 8;
    return kTokTime;
  }
  return 0;
}

// text is in upper case because escape_search upper-cases the input alone. given_back counts the
// trailing characters of text that are neither compared nor consumed, so a quote after the keyword
// is left for the next scan.
struct EscapeRow {
  const char* text;
  int brace_token;
  int vendor_token;  // 0: none
  int escape_kind;
  int given_back;
};

// The first fitting row wins, so order matters. The row "T'" compares just the T; placed before
// "TS'", it would claim the T of TS'10:20' and give the wrong token.
constexpr EscapeRow kEscapeTable[] = {
    {"D ", kTokEscD, kTokVendorD, 1, 0},   {"TS ", kTokEscTs, kTokVendorTs, 1, 0}, {"T ", kTokEscT, kTokVendorT, 1, 0},
    {"J ", kTokEscJ, 0, 0, 0},             {"OJ ", kTokEscOj, kTokVendorOj, 0, 0}, {"FN ", kTokEscFn, kTokVendorFn, 0, 0},
    {"D'", kTokEscD, kTokVendorD, 1, 1},   {"TS'", kTokEscTs, kTokVendorTs, 1, 1}, {"T'", kTokEscT, kTokVendorT, 1, 1},
};

// Matches at the scan position itself, without skipping spaces. Nothing is consumed unless a row
// fits and has a token for the form asked for.
int escape_search(ParseContext* ctx, bool vendor) {
  for (const EscapeRow& row : kEscapeTable) {
    const size_t n = std::strlen(row.text) - static_cast<size_t>(row.given_back);
    size_t i = 0;
    while (i < n && ctx->scan[i] != '\0' && upper(static_cast<unsigned char>(ctx->scan[i])) == row.text[i]) ++i;
    if (i != n) continue;
    const int token = vendor ? row.vendor_token : row.brace_token;
    if (token == 0) return kTokBad;
    ctx->scan += n;
    ctx->escape_kind = row.escape_kind;
    set_token(ctx, ctx->token_start, static_cast<size_t>(ctx->scan - ctx->token_start));
    return token;
  }
  return kTokBad;
}

int scan_number(ParseContext* ctx, int first) {
  // While a date or time escape is open, digits are read as one whole literal, from token_start
  // because the first character is already consumed.
  if (ctx->escape_kind != 0) {
    size_t n = 0;
    // The brace is tried first: in 2024-01-31 10:20:30} a search for a closing space would stop
    // after the date and give kTokDate.
    int kind = date_time_kind(ctx->token_start, '}', &n);
    if (kind == 0) kind = date_time_kind(ctx->token_start, ' ', &n);
    if (kind == 0) return kTokBad;
    set_token(ctx, ctx->token_start, n);
    // The terminator stays unread; a closing brace has to pass through scan_other to clear
    // escape_kind.
    ctx->scan = ctx->token_start + n;
    return kind;
  }
  // These two flags decide the class: 12 is an integer, 12.5 and .5 are decimals, 1.5e-3 is a
  // float stored as 1.5E-3. A second period ends the number, so 1.2.3 gives 1.2 and then .3.
  bool period = first == '.';
  bool exponent = false;
  add_char(ctx, first);
  for (;;) {
    const int c = get_char(ctx);
    if (is_digit(c)) {
      add_char(ctx, c);
    } else if (c == '.' && !period && !exponent) {
      period = true;
      add_char(ctx, c);
    } else if ((c == 'E' || c == 'e') && !exponent) {
      exponent = true;
      add_char(ctx, 'E');
      // A character after the E that is no sign goes back and is judged by the next turn of the
      // loop.
      const int sign = get_char(ctx);
      if (sign == '+' || sign == '-')
        add_char(ctx, sign);
      else
        unget_char(ctx);
    } else {
      unget_char(ctx);
      break;
    }
    if (ctx->token_length > kWordMax) return kTokTooLong;
  }
  return exponent ? kTokFloat : period ? kTokDecimal : kTokInteger;
}

// The opening quote is already read, and neither delimiter is stored. An unclosed literal ends as
// kTokTooLong, because add_char keeps counting the NULs get_char returns.
int scan_string(ParseContext* ctx) {
  for (;;) {
    const int c = get_char(ctx);
    if (c == '\'') {
      // A doubled quote stands for one quote: 'it''s' is stored as it's. Another character after
      // the quote goes back and closes the literal.
      if (get_char(ctx) != '\'') {
        unget_char(ctx);
        break;
      }
      add_char(ctx, '\'');
    } else if (c == '\\' && peek_char(ctx) == 'x') {
      get_char(ctx);
      // Two hex digits must follow: \x41 adds 4 * 16 + 1 = 65, an A. A backslash without the x is
      // stored as it stands.
      const int h = hex_value(get_char(ctx));
      const int l = hex_value(get_char(ctx));
      if (h < 0 || l < 0) return kTokBad;
      add_char(ctx, h * 16 + l);
    } else {
      add_char(ctx, c);  // the text's NUL does not end a literal: the length limit does
    }
    if (ctx->token_length > kStringMax) return kTokTooLong;
  }
  // With NUL as the terminator the whole literal must fit the pattern: '2024-01-31' is a date,
  // '2024-01-31 x' remains a string.
  if (is_digit(static_cast<unsigned char>(ctx->token[0]))) {
    size_t n = 0;
    const int kind = date_time_kind(ctx->token, '\0', &n);
    if (kind != 0) return kind;
  }
  return kTokString;
}

int scan_hash_literal(ParseContext* ctx) {
  size_t n = 0;
  // The scan position is just past the opening '#'. Without a full literal closed by a second '#',
  // the token is the '#' character alone.
  const int kind = ctx->end_reached ? 0 : date_time_kind(ctx->scan, '#', &n);
  if (kind == 0) {
    set_token(ctx, ctx->token_start, 1);
    return '#';
  }
  // A timestamp's fraction may run on; a literal longer than a string may be
  // is too long, as a string literal is, rather than cut to the token buffer.
  if (n > static_cast<size_t>(kStringMax)) return kTokTooLong;
  set_token(ctx, ctx->scan, n);
  // The extra one steps over the closing '#', which is not part of the token text.
  ctx->scan += n + 1;
  return kind;
}

// Leaves the comment's text in the token, without its leading spaces, and returns it as a token of
// its own instead of skipping it.
int scan_comment(ParseContext* ctx) {
  get_char(ctx);  // the '*'
  int c = get_char(ctx);
  while (is_space(c)) c = get_char(ctx);
  for (;;) {
    if (c == 0) return kTokTooLong;
    if (c == '*' && peek_char(ctx) == '/') {
      get_char(ctx);
      return kTokComment;
    }
    add_char(ctx, c);
    if (ctx->token_length > kCommentMax) return kTokTooLong;
    c = get_char(ctx);
  }
}

// A word followed by a period: 0 for no further period, 1 for one, 2 for
// more, kTokBad or kTokTooLong. Reads through its own pointer.
int count_qualifier_periods(const ParseContext* ctx) {
  // The scan position is on the period that follows the word; that period is stepped over and not
  // counted. For A.B.C scanned at A the result is 1, at B it is 0.
  const char* p = ctx->scan + 1;
  while (is_space(static_cast<unsigned char>(*p))) ++p;
  int periods = 0;
  bool in_quote = false;
  for (int n = 0;; ++n, ++p) {
    if (n > kWordMax) return kTokTooLong;
    const int c = static_cast<unsigned char>(*p);
    // Periods inside double quotes belong to a name and do not count. A quote still open at the
    // NUL makes the word bad.
    if (in_quote) {
      if (c == 0) return kTokBad;
      if (c == '"') in_quote = false;
      continue;
    }
    if (c == '"') {
      in_quote = true;
    } else if (c == '.') {
      ++periods;
    } else if (!sql_is_identifier_char(c)) {
      break;
    }
  }
  return periods > 1 ? 2 : periods;
}

// Decides a name's role by what follows it. Outside table name mode A.B.C gives owner, table,
// name; in table name mode A.B gives owner, table, and a third part is bad.
int classify_word(ParseContext* ctx, bool led_by_period) {
  int token;
  if (peek_char(ctx) != '.') {
    // In table name mode a word straight after a table token is its correlation name, which is why
    // last_token must still hold the previous token here.
    if (ctx->table_name_mode)
      token = ctx->last_token == kTokTable ? kTokCorrelation : kTokTable;
    else
      token = ctx->alias_mode ? kTokAlias : kTokName;
  } else {
    const int periods = count_qualifier_periods(ctx);
    if (periods == kTokBad || periods == kTokTooLong) return periods;
    if (periods == 0)
      token = ctx->table_name_mode ? kTokOwner : kTokTable;
    else if (periods == 1)
      token = ctx->table_name_mode ? kTokBad : kTokOwner;
    else
      token = kTokBad;
  }
  // Applies to plain names alone: a word led by a period that was classed as a table, owner or
  // alias keeps that class.
  if (led_by_period && token == kTokName) token = kTokField;
  return token;
}

// TYPE stays a keyword only before TREE, VIRTUAL, FLAT, VDB, TEMPORARY, SQL or
// an integer; the next token is read on a scratch copy of the context.
int classify_type(const ParseContext* ctx) {
  // This test also bounds the recursion: in a run of TYPE words the look-ahead goes one word deep
  // instead of copying the context once per word.
  if (ctx->scratch != 0) return kKwType;  // a scratch scan only needs the word's class
  // Position, end flag, token text and last_token change in the copy alone. The list pointers are
  // shared, so scanning must not add to ctx->strings: the new cell would be linked in the copy and
  // lost.
  ParseContext scratch = *ctx;
  scratch.scratch = 1;
  const int next = sql_scan_token(&scratch);
  static constexpr int kAfterType[] = {keyword_token_of("TREE"), keyword_token_of("VIRTUAL"), keyword_token_of("FLAT"),
                                       keyword_token_of("VDB"),  keyword_token_of("TEMPORARY"), keyword_token_of("SQL"),
                                       kTokInteger};
  for (int t : kAfterType)
    if (next == t) return kKwType;
  return kTokName;
}

// Stores the word in upper case, which the exact keyword search relies on. A leading period is
// stored too, so .name becomes .NAME.
int scan_word(ParseContext* ctx, int first) {
  const bool led_by_period = first == '.';
  bool dollar = false;
  add_char(ctx, upper(first));
  for (;;) {
    const int c = get_char(ctx);
    if (!sql_is_identifier_char(c)) {
      // The '@' is consumed but not stored, and it ends the word before the keyword search, so
      // even a keyword followed by '@' gives kTokDatabase.
      if (c == '@') return kTokDatabase;
      unget_char(ctx);
      break;
    }
    if (c == '$') dollar = true;
    add_char(ctx, upper(c));
    if (ctx->token_length > kWordMax) return kTokTooLong;
  }
  // A word led by a period skips the keyword search, so .DATE can be a field although DATE is a
  // keyword.
  if (!dollar && !led_by_period) {
    const int keyword = keyword_token(ctx->token);
    if (keyword == kKwType) return classify_type(ctx);
    if (keyword != 0) return keyword;
  }
  return classify_word(ctx, led_by_period);
}

int scan_quoted_word(ParseContext* ctx, int open) {
  // A quoted word keeps its case and skips the keyword search, so "date" is classified as a name.
  // The flag is cleared at the start of the next scan.
  ctx->quoted = 1;
  for (;;) {
    const int c = get_char(ctx);
    if (c == 0) return kTokBad;
    if (c == open) break;
    add_char(ctx, c);
    if (ctx->token_length > kWordMax) return kTokTooLong;
  }
  return classify_word(ctx, false);
}

int scan_less(ParseContext* ctx) {
  const int c = get_char(ctx);
  if (c == '=') return kTokLessEqual;
  if (c == '>') return kTokNotEqual;
  if (c == '<') return kTokListOpen;
  unget_char(ctx);
  // After a field in condition mode, <12> is a subscript with the token text 12. The digits are
  // read through p, so without the closing '>' the scan position stays after the '<' and this is a
  // plain less-than.
  if (sql_lex_in_condition_mode(ctx) && ctx->last_token == kTokField && is_digit(peek_char(ctx))) {
    const char* digits = ctx->scan;
    const char* p = digits;
    while (is_digit(static_cast<unsigned char>(*p)) && p - digits <= kWordMax) ++p;
    if (*p == '>') {
      set_token(ctx, digits, static_cast<size_t>(p - digits));
      ctx->scan = p + 1;
      return kTokSubscript;
    }
  }
  return kTokLess;
}

int scan_vendor(ParseContext* ctx) {
  // The first '-' is read; a second one and the vendor prefix open an escape.
  if (peek_char(ctx) != '-') return '-';
  // Steps over the second '-'. The prefix is compared without regard to case, and on a mismatch
  // nothing is consumed, so each dash becomes a token of its own.
  const char* p = ctx->scan + 1;
  for (size_t i = 0; i < kVendorPrefixLength; ++i)
    if (p[i] == '\0' || upper(static_cast<unsigned char>(p[i])) != upper(kVendorPrefix[i])) return '-';
  ctx->scan = p + kVendorPrefixLength;
  // skip_space consumes the first character after the spaces; it goes back because escape_search
  // starts matching at the scan position.
  skip_space(ctx);
  unget_char(ctx);
  return escape_search(ctx, true);
}

int scan_other(ParseContext* ctx, int c) {
  switch (c) {
    case '!':
      if (get_char(ctx) == '=') return kTokNotEqual;
      unget_char(ctx);
      return '!';
    case '"':
    case '[':
      return scan_quoted_word(ctx, c);
    case '#':
      return scan_hash_literal(ctx);
    case '\'':
      return scan_string(ctx);
    case ')': {
      const int l = upper(peek_char(ctx));
      // The letter counts only when it stands alone: )B is one token, while )BETWEEN is ')'
      // followed by the keyword. Reading scan[1] is within the text because scan[0] is a letter
      // here.
      if ((l == 'B' || l == 'F') && !sql_is_identifier_char(static_cast<unsigned char>(ctx->scan[1]))) {
        get_char(ctx);
        return l == 'B' ? kTokCloseB : kTokCloseF;
      }
      return ')';
    }
    case '*':
      // strcmp compares the whole rest of the text, so the vendor close is recognized only as the
      // very last characters; otherwise the '*' stands alone.
      if (!ctx->end_reached && std::strcmp(ctx->scan, ")--") == 0) {
        ctx->scan += 3;
        return kTokVendorClose;
      }
      return '*';
    case '-':
      return scan_vendor(ctx);
    case '.':
      // A period before a digit does not get here, as sql_scan_token has already sent it to
      // scan_number.
      if (sql_lex_in_condition_mode(ctx) && is_letter(peek_char(ctx))) return scan_word(ctx, '.');
      return '.';
    case '/':
      if (peek_char(ctx) == '*') return scan_comment(ctx);
      return '/';
    case '<':
      return scan_less(ctx);
    case '>': {
      const int n = get_char(ctx);
      if (n == '=') return kTokGreaterEqual;
      if (n == '>') return kTokListClose;
      unget_char(ctx);
      return kTokGreater;
    }
    case '{':
      return escape_search(ctx, false);
    case '}':
      // Ends the reading of digits as date or time literals that escape_search switched on.
      ctx->escape_kind = 0;
      return '}';
    default:
      // A character without a case is its own token number. It is at most 255, so it cannot meet
      // the keyword tokens, which start at 257.
      return c;
  }
}

}  // namespace

// False for NUL and for bytes above 127, so both end a word.
bool sql_is_identifier_char(int c) { return is_letter(c) || is_digit(c) || c == '_' || c == '$'; }

bool sql_lex_in_condition_mode(const ParseContext* ctx) { return ctx->mode == kTokCondition; }

// Keeps a pointer to the text, not a copy, so the text must outlive the scanning. The memset drops
// list pointers without freeing them; a context that was in use must go through sql_lex_free
// first.
void sql_lex_init(ParseContext* ctx, const char* text) {
  std::memset(static_cast<void*>(ctx), 0, sizeof *ctx);
  ctx->text_start = text;
  ctx->scan = text;
}

int sql_scan_token(ParseContext* ctx) {
  ctx->token[0] = '\0';
  ctx->token_length = 0;
  ctx->quoted = 0;
  int c = skip_space(ctx);
  // A '#' opens a comment line as the first token of the text, where token_start is still null, or
  // as the first on a line. Elsewhere it can open a date literal.
  while (c == '#' && (ctx->token_start == nullptr || ctx->line_start)) {
    while (c != '\n' && c != 0) c = get_char(ctx);
    // The newline goes back so that skip_space reads it and sets line_start again; otherwise a
    // second '#' line in a row would not be skipped.
    if (c == '\n') unget_char(ctx);
    c = skip_space(ctx);
  }
  ctx->line_start = 0;
  if (c == 0) {
    ctx->token_start = ctx->scan;
    ctx->last_token = 0;
    return 0;
  }
  ctx->token_start = ctx->scan - 1;
  int token;
  if (is_digit(c) || (c == '.' && is_digit(peek_char(ctx)))) {
    token = scan_number(ctx, c);
  } else if (is_letter(c)) {
    token = scan_word(ctx, c);
  } else {
    token = scan_other(ctx, c);
    // Gives single-character tokens their text; a scanner that has already stored text is left
    // alone.
    if (ctx->token_length == 0 && token < 256) set_token(ctx, ctx->token_start, 1);
  }
  // Set after the scan, because classify_word and scan_less read it as the token before the
  // current one.
  ctx->last_token = token;
  return token;
}

// Copies text into memory owned by the context. The copy outlives the next scan, which overwrites
// ctx->token, and is freed by sql_lex_free, so callers must not free it.
KeptText* sql_token_keep(ParseContext* ctx, const char* text) {
  if (text == nullptr) return nullptr;
  auto* cell = static_cast<KeptText*>(xmalloc(sizeof(KeptText)));
  // The cell is complete and on the list before the second xmalloc, so it can still be found there
  // if that call does not return.
  cell->text = nullptr;
  cell->next = ctx->strings;
  ctx->strings = cell;
  cell->length = std::strlen(text);
  cell->text = static_cast<char*>(xmalloc(cell->length + 1));
  std::memcpy(cell->text, text, cell->length + 1);
  return cell;
}

KeptText* sql_token_keep_current(ParseContext* ctx) { return sql_token_keep(ctx, ctx->token); }

// Hands out zeroed memory that hangs on the same list as the kept texts and lives until
// sql_lex_free; callers must not free it themselves.
void* sql_parse_block(ParseContext* ctx, size_t size) {
  auto* cell = static_cast<KeptText*>(xmalloc(sizeof(KeptText)));
  cell->text = nullptr;
  cell->length = size;
  cell->next = ctx->strings;
  ctx->strings = cell;
  cell->text = static_cast<char*>(xmalloc(size));
  std::memset(cell->text, 0, size);
  return cell->text;
}

// Prepares a context for building a tree. It leaves text, scan position and mode as they are, and
// clears the string list without freeing it, so earlier contents must have been released.
void sql_lex_begin(ParseContext* ctx, SqlStatement* statement) {
  ctx->token[0] = '\0';
  ctx->token_length = 0;
  ctx->strings = nullptr;
  ctx->table_name_mode = 0;
  ctx->alias_mode = 0;
  ctx->escape_kind = 0;
  ctx->kind = 1;
  ctx->definition = nullptr;
  ctx->definition_claimed = 0;
  ctx->options = nullptr;
  ctx->options_claimed = 0;
  ctx->key_count = 0;
  pending_ddl_take(nullptr);
  sql_grouping_rowset = nullptr;  // a new statement starts without a grouping
  ParseNode* root = node_new_op(ctx, NODE_ROOT, nullptr, nullptr, 0);
  ctx->root = root;
  // Root and scope are globals, so they point into this context's tree until sql_lex_free or
  // another parse changes them.
  sql_current_root = root;
  sql_current_scope = root;
  scope_area(root)->owner = statement;
}

// Clears what it frees, so a second call finds nothing to free twice. With failed 0 and no
// made_nodes the root stays in place for the caller.
void sql_lex_free(ParseContext* ctx, int failed) {
  while (KeptText* cell = ctx->strings) {
    ctx->strings = cell->next;
    xfree(cell->text);
    xfree(cell);
  }
  if (ctx->made_nodes != nullptr) {
    // Nodes are freed one by one along the creation list, which also reaches those not linked into
    // the tree. The link is read before its node is freed.
    while (ParseNode* node = ctx->made_nodes) {
      ctx->made_nodes = node->next_created;
      node_free_single(node);
    }
    ctx->root = nullptr;
    sql_current_root = nullptr;
    sql_current_scope = nullptr;
  } else if (failed && ctx->root != nullptr) {
    // The release runs with the globals set to the tree being released, whatever they held before;
    // afterwards they are cleared so they do not point at freed nodes.
    sql_current_root = ctx->root;
    sql_current_scope = ctx->root;
    node_release(ctx->root, 0);
    ctx->root = nullptr;
    sql_current_root = nullptr;
    sql_current_scope = nullptr;
  }
  if (ctx->definition != nullptr) {
    sql_release_definition_context(ctx->definition);
    ctx->definition = nullptr;
  }
  ddl_options_release(ctx->options);
  ctx->options = nullptr;
}

// Frees the parse data first and drops the current setting last, so the release of nodes and
// definition still runs with it in place.
void sql_lex_end(ParseContext* ctx, int failed) {
  sql_lex_free(ctx, failed);
  sql_make_current(nullptr);
}

}  // namespace vorn
