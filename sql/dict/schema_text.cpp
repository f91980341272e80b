// The schema text writer.
//
// The writer keeps the current outer column (the column with the highest end
// seen so far, in whose bytes later columns may lie) in the context's group
// fields: a column that starts inside it is written as OVERLAPS that column.
#include "sql/dict/schema_text.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "sql/lex/keywords.h"
#include "sql/lex/lexer.h"

namespace vorn {

// The three switches only add to the text. This one writes STARTBYTE for each column that is not
// refused, where otherwise only a column that does not start at the current group's end gets it.
int schema_show_offsets = 0;
// Adds LENGTH to each column; the number covers all occurrences, so 4 bytes with OCCURS 3 gives
// LENGTH 12.
int schema_show_lengths = 0;
// Writes whole name lists in place of the single NAME text, and an INDEX ... DELETE line for each
// empty slot up to the context's index_count.
int schema_full = 0;

namespace {

constexpr int kOk = 1;
constexpr int kErrBadType = 636;
constexpr int kErrBadTotalled = 637;
constexpr int kErrOverlapOffset = 638;
constexpr int kErrOverlapMissing = 639;
constexpr int kErrNumericKind = 655;
constexpr int kErrDefaultKind = 658;

// The n characters of text with trailing blanks and NULs cut.
std::string trim(const char* text, size_t n) {
  // strnlen bounds the scan for a field that fills its width without a NUL, and cuts at the first
  // NUL; blanks before that NUL go in the loop below.
  n = strnlen(text, n);
  while (n > 0 && text[n - 1] == ' ') --n;
  return std::string(text, n);
}

// Apostrophes and double quotes turned into blanks.
std::string unquote(std::string s) {
  // The result is set between apostrophes by the callers, so a quote inside it would end the text
  // early. Each is replaced one for one: CUST'S becomes CUST S.
  for (char& c : s)
    if (c == '\'' || c == '"') c = ' ';
  return s;
}

bool blank(const char* text, size_t n) { return dict_is_blank(text, static_cast<int>(n)) != 0; }

void write_name(SchemaText* text, const std::string& name, char quote) { schema_quote_name(text, name.c_str(), quote); }

// The types whose TOTALLED flag is looked at; 'N' is not among them, though it too is written with
// digits and decimals.
bool is_scaled_or_integer(char type) { return type == 'P' || type == 'K' || type == 'S' || type == 'B'; }

// Takes the size from the picture, not from the record's length. The decimals are left out when
// there are none, so a picture of four '#' gives NUMERIC(4).
void write_scaled_type(const char* type_name, const DictRecord* d, SchemaText* text) {
  int32_t digits = 0;
  int32_t decimals = 0;
  dict_picture_digits(d, &digits, &decimals);
  schema_text_append(text, " %s(%d", type_name, digits);
  if (decimals > 0) schema_text_append(text, ",%d", decimals);
  schema_text_append(text, ")");
}

// The 16 bytes hold the low limit, then the high one, 8 bytes each. Two equal limits count as no
// range, and so do 16 blank or NUL bytes, which are never decoded.
void write_range(const DictRecord* d, SchemaText* text) {
  if (blank(reinterpret_cast<const char*>(d->dr_extra16), kDictExtra16Width)) return;
  const double low = dict_bcd_to_real(d->dr_extra16);
  const double high = dict_bcd_to_real(d->dr_extra16 + 8);
  if (d->dr_type == 'B' || d->dr_type == 'S') {
    // The integer parts; a stored limit may lie beyond any integer type, so
    // they are kept as doubles and written whole ("+ 0.0" makes -0 read 0).
    const double low_int = std::trunc(low) + 0.0;
    const double high_int = std::trunc(high) + 0.0;
    // The comparison is made after truncation: limits 1.2 and 1.9 both become 1 and give no
    // clause, while 1.5 and 9.7 give RANGE(1,9).
    if (low_int != high_int) schema_text_append(text, " RANGE(%.0f,%.0f)", low_int, high_int);
  } else if (low != high) {
    schema_text_append(text, " RANGE (%G,%G)", low, high);
  }
}

// Whether a stored number default, written as it is after DEFAULT, reads
// back as the same number: an optional '-' and one number token (which the
// statement reader keeps but for the case of its exponent letter).
bool default_number_reads_back(const char* value) {
  const char* digits = value[0] == '-' ? value + 1 : value;
  // The first character after the sign must be a digit, which turns away an empty text, a lone
  // '-', ".5" and a leading blank before the scanner runs.
  if (digits[0] < '0' || digits[0] > '9') return false;
  ParseContext ctx;
  sql_lex_init(&ctx, digits);
  const int token = sql_scan_token(&ctx);
  if (token != kTokInteger && token != kTokDecimal && token != kTokFloat) return false;
  // The token must be the whole text, not just its start: "12 " scans as 12 but differs from the
  // stored text, so it is refused.
  if (text_casecmp(ctx.token, digits) != 0) return false;
  return sql_scan_token(&ctx) == 0;
}

// Reads digits up to the first other character: "012" gives 12, while blanks give 0, which the
// callers take as no OCCURS clause.
int occurs_count(const DictRecord* d) {
  int n = 0;
  for (int i = 0; i < kDictOccursWidth && d->dr_occurs[i] >= '0' && d->dr_occurs[i] <= '9'; ++i)
    n = n * 10 + (d->dr_occurs[i] - '0');
  return n;
}

// Null entries are skipped, so the form depends on the names present and not on count: one gives
// NAME 'A', two give NAME <<'A','B'>>. count must not exceed the entries of names.
void write_name_list(SchemaText* text, char* const* names, int count) {
  schema_text_append(text, "NAME ");
  int present = 0;
  for (int i = 0; i < count; ++i) present += names[i] != nullptr;
  if (present == 1) {
    for (int i = 0; i < count; ++i)
      if (names[i] != nullptr) schema_text_append(text, "'%s'", names[i]);
    return;
  }
  schema_text_append(text, "<<");
  bool first = true;
  for (int i = 0; i < count; ++i) {
    if (names[i] == nullptr) continue;
    schema_text_append(text, first ? "'%s'" : ",'%s'", names[i]);
    first = false;
  }
  schema_text_append(text, ">>");
}

// The index name "<table>_A<nn>" as written inside double quotes (where the
// table name stands as it is).
void write_index_name(SchemaText* text, const char* table, int number) {
  schema_text_append(text, "%s", table);
  // Two digits are always written, so slot 3 gives _A03 and slot 18 gives _A18; the arithmetic
  // holds for 0 to 99.
  schema_text_append(text, "_A%c%c", '0' + number / 10, '0' + number % 10);
}

// The non-blank key-column names of the first eight of def's names.
void write_key_columns(SchemaText* text, const uint8_t* names) {
  // Tracks whether a name has been written, not the position, so a blank slot at the start or in
  // the middle leaves no stray comma.
  bool first = true;
  for (int i = 0; i < kDictIndexColumnsWritten; ++i) {
    const char* name = reinterpret_cast<const char*>(names + i * kDictNameWidth);
    if (blank(name, kDictNameWidth)) continue;
    if (!first) schema_text_append(text, ",");
    write_name(text, trim(name, kDictNameWidth), '"');
    first = false;
  }
}

}  // namespace

// ---- The text ----------------------------------------------------------------------

void schema_text_append(SchemaText* text, const char* format, ...) {
  // A failure sticks: later calls do nothing, so the writers need not test each append and
  // schema_write_create_table looks at the flag once at the end.
  if (text->failed) return;
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring call below uses up args, so the call that writes needs a copy of its own; every
  // path out must end that copy.
  va_copy(again, args);
  const int n = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (n < 0) {
    text->failed = true;
    va_end(again);
    return;
  }
  const size_t need = text->length + static_cast<size_t>(n);
  // The limit counts characters without the closing NUL, and 0 means no limit. A piece that would
  // pass it is dropped whole, and the text before it stays as it was.
  if (text->limit != 0 && need > text->limit) {
    text->failed = true;
    va_end(again);
    return;
  }
  // One byte more than the text is kept for the NUL. Capacity doubles from 256, so a need of 600
  // characters goes through 512 to 1024.
  if (need + 1 > text->capacity) {
    size_t capacity = text->capacity == 0 ? 256 : text->capacity;
    while (capacity < need + 1) capacity *= 2;
    auto* grown = static_cast<char*>(heap_realloc(text->data, capacity));
    // text->data still names the old block here, as it is replaced only after success, so
    // schema_text_free can release it.
    if (grown == nullptr) {
      text->failed = true;
      va_end(again);
      return;
    }
    text->data = grown;
    text->capacity = capacity;
  }
  // Starts on the NUL of the text so far and overwrites it, which joins the pieces into one
  // string.
  std::vsnprintf(text->data + text->length, text->capacity - text->length, format, again);
  va_end(again);
  text->length = need;
}

// Clears the failure flag as well but leaves the limit, so the same SchemaText can be filled again
// under the same bound.
void schema_text_free(SchemaText* text) {
  heap_free(text->data);
  text->data = nullptr;
  text->length = 0;
  text->capacity = 0;
  text->failed = false;
}

// ---- Names -------------------------------------------------------------------------

int dict_quote_needed(const char* name) {
  const unsigned char first = static_cast<unsigned char>(name[0]);
  if (first >= '0' && first <= '9') return 1;
  // strchr also finds the closing NUL of its set, so an empty name is kept out here; it gets its 1
  // from the letter test further down.
  if (first != '\0' && std::strchr("@*#?-$!;&()|^<>.", first) != nullptr) return 1;
  if (keyword_is_reserved(name)) return 1;
  for (const char* c = name; *c != '\0'; ++c)
    if (*c == ' ' || *c == '.' || *c == '/' || *c == '\\') return 1;
  // Beyond those: a name the statement reader would not take as one word
  // (one that does not begin with a letter, or holds anything but letters,
  // digits, '_' and '$', a byte above 127 included) is quoted too, so that
  // every written name reads back as the same name.
  if (!((first >= 'A' && first <= 'Z') || (first >= 'a' && first <= 'z'))) return 1;
  for (const char* c = name; *c != '\0'; ++c)
    if (!sql_is_identifier_char(static_cast<unsigned char>(*c))) return 1;
  return 0;
}

// The quote argument picks one of three forms. An apostrophe always encloses and doubles inner
// ones: O'Neil gives 'O''Neil'. A double quote encloses only when dict_quote_needed says so and
// doubles nothing. Zero doubles but encloses nothing, for a caller that writes the surrounding
// apostrophes itself.
void schema_quote_name(SchemaText* text, const char* name, char quote) {
  // An empty name is written as one blank, so the quotes never stand empty.
  if (name[0] == '\0') {
    if (quote != 0)
      schema_text_append(text, "%c %c", quote, quote);
    else
      schema_text_append(text, " ");
    return;
  }
  const bool enclose = quote == '\'' || (quote != 0 && dict_quote_needed(name));
  std::string out;
  if (enclose) out += quote;
  for (const char* c = name; *c != '\0'; ++c) {
    out += *c;
    // A quoted name is read to the next double quote as it stands: its
    // apostrophes are not doubled (a name with one is always quoted).
    if (*c == '\'' && quote != '"') out += '\'';
  }
  if (enclose) out += quote;
  // The name goes in as an argument and never as the format, since it may hold a '%'.
  schema_text_append(text, "%s", out.c_str());
}

// ---- Columns -------------------------------------------------------------------------

int schema_write_placement(DictRecord* list, DictRecord* column, DictContext* c, uint32_t length, SchemaText* text) {
  // Positions count from 1, and end below is the first byte after the column: start 11, length 4
  // and OCCURS 3 give a span of 12 and an end of 23.
  const int32_t s = static_cast<int32_t>(dict_position(column));
  const int32_t len = static_cast<int32_t>(length);
  const int32_t occurs = occurs_count(column);
  // A damaged dictionary may give any length and count: the span is
  // reckoned in 64 bits and the group's end held at the largest position.
  const int64_t span = int64_t{occurs != 0 ? occurs : 1} * len;
  const auto end = static_cast<int32_t>(std::min<int64_t>(int64_t{s} + span, INT32_MAX));
  const std::string overlaps = trim(reinterpret_cast<const char*>(column->dr_extra22), kDictNameWidth);
  auto start_and_length = [&](bool force_start) {
    if (schema_show_offsets || force_start) schema_text_append(text, " STARTBYTE %d", s);
    if (schema_show_lengths) schema_text_append(text, " LENGTH %lld", static_cast<long long>(span));
  };
  if (overlaps.empty()) {
    // Without a named overlapped column, the place follows from the group: a start before it, at
    // its end or beyond stands on its own. Byte 1 can never lie inside an earlier column's tail,
    // so it is settled first.
    if (s < 2 || s < c->group_start || s >= c->group_end) {
      // A column that starts right at the group's end needs no STARTBYTE. With a group over bytes
      // 1 to 10 the end is 11: a column at 11 follows on, one at 15 gets STARTBYTE 15.
      start_and_length(s != c->group_end);
    } else {
      start_and_length(false);
      schema_text_append(text, " OVERLAPS ");
      write_name(text, trim(c->group_name, kDictGroupNameSize - 1), '"');
      // OFFSET counts from 1: a column at byte 13 in a group that starts at 11 has OFFSET 3.
      schema_text_append(text, " OFFSET %d", s - c->group_start + 1);
    }
  } else {
    // The stored offset counts from 1 as well, so 0 means that the record names an overlapped
    // column without a place in it.
    const uint32_t offset = dict_overlap_offset(column);
    if (offset < 1) return kErrOverlapOffset;
    char key[kDictNameWidth + 1];
    // dict_find may look at 20 characters, so the name is padded with blanks to that width.
    std::snprintf(key, sizeof key, "%-20s", overlaps.c_str());
    if (dict_find(list, key) == nullptr) return kErrOverlapMissing;
    start_and_length(false);
    schema_text_append(text, " OVERLAPS ");
    write_name(text, overlaps, '"');
    schema_text_append(text, " OFFSET %u", offset);
  }
  // An equal end also takes over, so of two columns that end at the same byte the later one
  // becomes the group. This runs for overlapping columns too, and must come after the clauses
  // above, which still need the old group.
  if (end >= c->group_end) {
    std::snprintf(c->group_name, kDictGroupNameSize, "%s", column->dr_name);
    c->group_start = s;
    c->group_length = len;
    c->group_occurs = occurs;
    c->group_end = end;
  }
  return kOk;
}

// Writes one column's clauses in a fixed order and returns 1 when the column is complete. A
// failure leaves the clauses already written in the text, so the caller must not use that text as
// a schema.
int schema_write_column(DictContext* c, DictRecord* list, DictRecord* d, SchemaText* text) {
  // The name in a 22-character field.
  const std::string name = trim(d->dr_name, kDictNameWidth);
  const int n = static_cast<int>(name.size());
  if (dict_quote_needed(name.c_str()) || name.empty()) {
    write_name(text, name, '"');
    // Both branches fill 22 characters: the quotes take two here, and the other branch starts with
    // a blank, so CUST is a blank, the name and 17 blanks.
    schema_text_append(text, "%*s", n < 20 ? 20 - n : 0, "");
  } else {
    schema_text_append(text, " ");
    write_name(text, name, '"');
    schema_text_append(text, "%*s", n < 21 ? 21 - n : 0, "");
  }

  const uint32_t len = dict_length(d);
  // The bytes one occurrence takes, handed to schema_write_placement below. It starts as the
  // stored length, and types with a size of their own replace it in the switch.
  uint32_t used = len;
  const char type = d->dr_type;
  switch (type) {
    case 'B':
      schema_text_append(text, " INTEGER(%u)", len);
      write_range(d, text);
      break;
    case 'C': schema_text_append(text, " CHAR(%u)", len); break;
    case 'D': schema_text_append(text, " OLD_DATE"); break;
    case 'F': schema_text_append(text, " BIT"); used = 1; break;
    case 'G': schema_text_append(text, " BOOL"); used = 1; break;
    case 'H': schema_text_append(text, " HEX(%u)", len); break;
    case 'J': schema_text_append(text, " DATE"); used = 3; break;
    case 'K':
    case 'P': {
      write_scaled_type(type == 'K' ? "IBMPACKED" : "NUMERIC", d, text);
      // Only NUMERIC carries a form letter, written straight after the parenthesis as in
      // NUMERIC(6,2)B; N, a blank and NUL add nothing.
      if (type == 'P') {
        const char kind = d->dr_numeric_form;
        if (kind == 'B' || kind == 'b')
          schema_text_append(text, "B");
        else if (kind == 'F' || kind == 'f')
          schema_text_append(text, "F");
        else if (kind != '\0' && kind != ' ' && kind != 'N' && kind != 'n')
          return kErrNumericKind;
      }
      write_range(d, text);
      int32_t digits = 0;
      int32_t decimals = 0;
      dict_picture_digits(d, &digits, &decimals);
      used = static_cast<uint32_t>((digits + 1) / 2);
      break;
    }
    // A BCDDATE takes 3 or 4 bytes; any other stored length is reckoned as 4.
    case 'L': schema_text_append(text, " BCDDATE"); used = (len == 3 || len == 4) ? len : 4; break;
    case 'M': schema_text_append(text, " TIMESTAMP"); used = 6; break;
    case 'N':
      write_scaled_type("INTERNAL_NUMBER", d, text);
      write_range(d, text);
      used = 8;
      break;
    case 'O': schema_text_append(text, " CLOB"); used = 4; break;
    case 'Q': schema_text_append(text, " BLOB"); used = 4; break;
    case 'S':
      schema_text_append(text, " INTEGER(%u) SIGNED", len);
      write_range(d, text);
      break;
    case 'T': schema_text_append(text, " TIME"); used = 3; break;
    case 'V': schema_text_append(text, " VARCHAR(%u)", len); break;
    case 'Z': schema_text_append(text, " CBLOB"); used = 4; break;
    // dict_message gives -1 or 2, never 1, so returning its result always stops the caller.
    default: return dict_message(kErrBadType, type, name.c_str(), c->table_path != nullptr ? c->table_path : "");
  }

  // An INTERNAL_NUMBER is signed unless it says otherwise, like NUMERIC and
  // IBMPACKED; one with digits in an unsigned picture says so too.
  const bool unsigned_picture = std::memchr(d->dr_picture, '-', kDictPictureWidth) == nullptr;
  // The sign is read from the picture: "####" in a 'P' column adds UNSIGNED, "-####" does not. An
  // 'N' column whose picture has no '#' says nothing about its sign.
  if (unsigned_picture &&
      (type == 'P' || type == 'K' || (type == 'N' && std::memchr(d->dr_picture, '#', kDictPictureWidth) != nullptr)))
    schema_text_append(text, " UNSIGNED");
  if (!blank(d->dr_alias, kDictAliasWidth)) {
    schema_text_append(text, " ALIAS ");
    write_name(text, trim(d->dr_alias, kDictAliasWidth), '"');
  }
  // A missing text is treated as empty, which a number or text default then writes as a quoted
  // blank.
  const char* default_text = d->dr_default_text != nullptr ? d->dr_default_text : "";
  switch (d->dr_default_kind) {
    case kDictDefaultNone: break;
    case kDictDefaultNull: schema_text_append(text, " DEFAULT NULL"); break;
    case kDictDefaultUser: schema_text_append(text, " DEFAULT USER"); break;
    case kDictDefaultNumber:
      // A stored number goes back as the number the statement reads; any
      // other text stored as one (blanks, a lower-case exponent, junk) could
      // not be read back as written, and goes back as a text.
      if (default_number_reads_back(default_text)) {
        schema_text_append(text, " DEFAULT %s", default_text);
      } else {
        schema_text_append(text, " DEFAULT ");
        schema_quote_name(text, default_text, '\'');
      }
      break;
    case kDictDefaultText:
    case kDictDefaultHex:
      schema_text_append(text, " DEFAULT ");
      schema_quote_name(text, default_text, '\'');
      break;
    default: return dict_message(kErrDefaultKind);
  }

  // Besides writing the clause this moves the group on, so it must run once for each column, in
  // list order.
  int r = schema_write_placement(list, d, c, used, text);
  if (r != kOk) return dict_message(r);

  // Display format.
  char display[kDictDisplayWidth];
  // Works on a copy, because a blank display is filled in below and the record must stay as it
  // was.
  std::memcpy(display, d->dr_display, sizeof display);
  const bool integer = type == 'S' || type == 'B';
  bool write_display = false;
  // For other types DISPLAY is left out only when the format begins with the picture. A blank
  // format beside a picture of "####" is written as DISPLAY '####'.
  if (!integer && std::memcmp(display, d->dr_picture, kDictPictureWidth) != 0) {
    if (blank(display, kDictDisplayWidth)) {
      std::memcpy(display, d->dr_picture, kDictPictureWidth);
      std::memset(display + kDictPictureWidth, ' ', kDictDisplayWidth - kDictPictureWidth);
    }
    write_display = true;
  } else if (integer && !blank(display, kDictDisplayWidth)) {
    // For integers the picture plays no part: a format is written when there is one.
    write_display = true;
  }
  if (write_display) {
    schema_text_append(text, " DISPLAY ");
    write_name(text, trim(display, kDictDisplayWidth), '\'');
  }

  if (int occurs = occurs_count(d); occurs != 0) schema_text_append(text, " OCCURS %d", occurs);
  if (is_scaled_or_integer(type)) {
    // A bad flag is only reported; the result of dict_message is dropped and the column goes on
    // without TOTALLED.
    const char t = d->dr_totalled;
    if (t == 'Y' || t == 'y')
      schema_text_append(text, " TOTALLED");
    else if (t != '\0' && t != ' ' && t != 'N' && t != 'n')
      dict_message(kErrBadTotalled, t, name.c_str(), c->table_path != nullptr ? c->table_path : "");
  }
  if (std::memcmp(d->dr_priority, "   ", kDictPriorityWidth) != 0)
    schema_text_append(text, " PRIORITY (%c,%c,%c)", d->dr_priority[0], d->dr_priority[1], d->dr_priority[2]);
  // The list replaces the single title and is not written beside it; a column without a list falls
  // back to the title even in a full text.
  if (schema_full && d->dr_titles != nullptr && d->dr_title_count > 0) {
    schema_text_append(text, " ");
    write_name_list(text, d->dr_titles, d->dr_title_count);
  } else if (!blank(d->dr_title, kDictTitleWidth)) {
    schema_text_append(text, " NAME '%s'", unquote(trim(d->dr_title, kDictTitleWidth)).c_str());
  }
  if (!blank(d->dr_special, kDictSpecialWidth))
    schema_text_append(text, " SPECIAL '%s'", unquote(trim(d->dr_special, kDictSpecialWidth)).c_str());
  if (d->dr_preval != 0) schema_text_append(text, " PREVAL %d", d->dr_preval);
  if (d->dr_postval != 0) schema_text_append(text, " POSTVAL %d", d->dr_postval);
  // A BIT column always gets this check, whatever validation its record holds.
  if (type == 'F') {
    schema_text_append(text, " VALIDATE C 'YN'");
  } else if (d->dr_validate_kind != '\0' && std::strchr("CRTUVcrtuv", d->dr_validate_kind) != nullptr) {
    schema_text_append(text, " VALIDATE %c", d->dr_validate_kind);
    // The kind must be followed by a text, so an empty list is written as a quoted blank. A kind
    // outside the set above writes no clause at all.
    if (blank(d->dr_validate_list, kDictValidateWidth))
      schema_text_append(text, " ' '");
    else
      schema_text_append(text, " '%s'", unquote(trim(d->dr_validate_list, kDictValidateWidth)).c_str());
  }
  if (d->dr_sequence != 0) schema_text_append(text, " SEQUENCE %d", d->dr_sequence);
  return kOk;
}

// ---- Table options and indexes ----------------------------------------------------------

void schema_write_table_options(const char* /*table*/, DictContext* c, SchemaText* text) {
  bool first = true;
  // Puts the separator before every option but the first, so each option must call it exactly
  // once, ahead of its own words.
  auto next = [&] {
    if (!first) schema_text_append(text, ", ");
    first = false;
  };
  if (schema_full && c->name_count > 0) {
    next();
    write_name_list(text, c->name_list, c->name_count);
  } else if (c->name_text != nullptr) {
    next();
    schema_text_append(text, "NAME '");
    // The apostrophes around the text are written here, so the call passes 0 and only has the
    // inner ones doubled.
    schema_quote_name(text, c->name_text, 0);
    schema_text_append(text, "'");
  }
  if (c->type != 0) {
    next();
    schema_text_append(text, "TYPE %d", c->type);
  }
  // NOEDIT and IPREFIX take a text; the stamps and the exclude column name a
  // column.
  const struct {
    const char* word;
    const char* value;
    char quote;
  } options[] = {{"NOEDIT ", c->noedit_text, '\''},
                 {"IPREFIX ", c->iprefix_text, '\''},
                 {"DATESTAMP ", c->datestamp_column, '"'},
                 {"USERSTAMP ", c->userstamp_column, '"'}};
  for (const auto& o : options) {
    // A null value means that the table does not have the option; an empty text is still written,
    // as a blank.
    if (o.value == nullptr) continue;
    next();
    schema_text_append(text, "%s", o.word);
    schema_quote_name(text, o.value, o.quote);
  }
  if (c->exclude_column != nullptr) {
    next();
    schema_text_append(text, "EXCLUDE COLUMN ");
    schema_quote_name(text, c->exclude_column, '"');
    schema_text_append(text, " '");
    // Two hex digits for each byte with nothing between them: bytes 65 and 10 give '410A'. The
    // array size bounds the loop beside the count.
    for (int i = 0; i < c->exclude_count && i < kDictExcludeMax; ++i)
      schema_text_append(text, "%02X", c->exclude_bytes[i]);
    schema_text_append(text, "'");
  }
  if (c->serial_kind != 0) {
    next();
    schema_text_append(text, "SERIAL %c ", c->serial_kind);
    schema_quote_name(text, c->serial_column != nullptr ? c->serial_column : "", '"');
  }
}

// The slot number makes the index name, so a gap in the slots leaves a gap in the names. Slot 1
// with kind 'U' gives CREATE UNIQUE INDEX "CUST_A01" ON CUST (CUST_NO).
void schema_write_indexes(const char* table, DictContext* c, SchemaText* text) {
  for (int i = 1; i <= kDictIndexSlots; ++i) {
    const uint8_t* def = c->indexes[i - 1];
    if (def != nullptr) {
      const char kind = static_cast<char>(def[kDictIndexKind]);
      schema_text_append(text, "\n\nCREATE %sINDEX \"", kind == 'P' || kind == 'U' ? "UNIQUE " : "");
      write_index_name(text, table, i);
      schema_text_append(text, "\" ON ");
      schema_quote_name(text, table, '"');
      schema_text_append(text, " (");
      write_key_columns(text, def + kDictIndexColumns);
      schema_text_append(text, ")");
    } else if (schema_full && i <= c->index_count) {
      schema_text_append(text, "\n\nINDEX ");
      schema_quote_name(text, table, '"');
      schema_text_append(text, "_A%c%c DELETE", '0' + i / 10, '0' + i % 10);
    }
  }
}

void schema_write_word_indexes(const char* table, DictContext* c, SchemaText* text) {
  for (int i = 1; i <= kDictWordIndexSlots; ++i) {
    const uint8_t* def = c->word_indexes[i - 1];
    if (def == nullptr) continue;
    schema_text_append(text, "\n\nCREATE WORD INDEX \"%s", table);
    schema_text_append(text, "_W%c\" ON ", '0' + i);
    schema_quote_name(text, table, '"');
    schema_text_append(text, " (");
    write_key_columns(text, def + kDictWordColumns);
    schema_text_append(text, ") ORDER BY \"%s", table);
    // The definition counts the ordering index from 0 and names count from 1, so a stored 0 gives
    // _A01. The remainders below keep both characters digits even for a byte of 255.
    const int order = def[kDictWordOrder] + 1;
    schema_text_append(text, "_A%c%c\" ", '0' + order / 10 % 10, '0' + order % 10);
    schema_text_append(text, "MIN %d, MAX %d", def[kDictWordMin], def[kDictWordMax]);
    // The lead range is written only when both ends are set; a zero at either end drops the pair.
    if (def[kDictWordDbcsStart] != 0 && def[kDictWordDbcsEnd] != 0)
      schema_text_append(text, ", DBCSSTART %d, DBCSEND %d", def[kDictWordDbcsStart], def[kDictWordDbcsEnd]);
    const char* set = reinterpret_cast<const char*>(def + kDictWordNonAlpha);
    if (!blank(set, kDictWordNonAlphaWidth)) {
      std::string chars;
      for (int k = 0; k < kDictWordNonAlphaWidth; ++k)
        if (set[k] != ' ' && set[k] != '\0') chars += set[k];
      schema_text_append(text, ", NONALPHA '%s'", chars.c_str());
    }
  }
}

// Uses the context's group fields as working state, so one context can serve only one text at a
// time. A column's failure is returned at once and leaves a partial text in request.text.
int schema_write_create_table(const SchemaWriteRequest& request) {
  const char* path = request.path;
  const char* base = path;
  // Both kinds of slash end a directory, so data/cust.vdb gives cust. The suffix is cut only when
  // it is exactly ".vdb" in lower case.
  for (const char* p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  std::string table(base);
  if (table.size() >= 4 && table.compare(table.size() - 4, 4, ".vdb") == 0) table.resize(table.size() - 4);
  SchemaText* text = request.text;
  // Every text starts without an outer column, so writing a dictionary again
  // gives the same text.
  DictContext* c = request.context;
  if (c->group_name != nullptr) c->group_name[0] = '\0';
  c->group_start = c->group_length = c->group_occurs = c->group_end = 0;
  schema_text_append(text, "CREATE TABLE ");
  schema_quote_name(text, table.c_str(), '"');
  schema_text_append(text, "\n(\n");
  for (DictRecord* d = request.list; d != nullptr; d = d->dr_next) {
    // "$" records hold table attributes, which come from the context further down, so they are not
    // written as columns.
    if (d->dr_name[0] == '$') continue;
    int r = schema_write_column(request.context, request.list, d, text);
    if (r != kOk) return r;
    // The comma depends only on whether another record follows, so "$" records must stand before
    // the columns, the order dict_load gives.
    schema_text_append(text, d->dr_next != nullptr ? ",\n" : "\n");
  }
  schema_text_append(text, ")\n");
  schema_write_table_options(table.c_str(), request.context, text);
  schema_write_indexes(table.c_str(), request.context, text);
  schema_write_word_indexes(table.c_str(), request.context, text);
  schema_text_append(text, "\n\n");
  // The one place where a failed append shows: a text that ran out of memory or passed its limit
  // is reported here, after all writers have run.
  return text->failed ? kSchemaTextNoRoom : kOk;
}

}  // namespace vorn
