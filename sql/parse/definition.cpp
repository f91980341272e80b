// Definition contexts, the data-definition actions of the grammar and the
// completion of a column.
#include "sql/parse/definition.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/fs/plat_file.h"
#include "platform/fs/plat_fileinfo.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/base/text.h"
#include "sql/ddl/ddl_dictionary.h"
#include "sql/dict/dict.h"
#include "sql/lex/lexer.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/field/vdb_field.h"

namespace vorn {

// Non-zero limits names to 8 characters, stores range bounds through real_to_bcd and adds a
// dictionary key step to an index definition.
int ddl_short_names = 0;

namespace {

// Engine error numbers of the definition actions.
enum : int {
  kErrValidate = 419,
  kErrSerialColumn = 420,
  kErrStampName = 421,
  kErrStampMissing = 422,
  kErrExcludeName = 423,
  kErrNoRow = 426,
  kErrSecondIprefix = 427,
  kErrSecondName = 428,
  kErrSecondNoedit = 429,
  kErrSecondSerial = 430,
  kErrSecondStamp = 431,
  kErrStartByte = 432,
  kErrDisplay = 433,
  kErrOccurs = 434,
  kErrPriority = 435,
  kErrRange = 436,
  kErrPreval = 437,
  kErrPostval = 438,
  kErrSequence = 439,
  kErrOverlapOffset = 440,
  kErrVarcharLength = 441,
  kErrPrecision = 442,
  kErrIntegerLength = 443,
  kErrHexLength = 444,
  kErrDefaultType = 446,
  kErrNumericType = 448,
  kErrPacking = 449,
  kErrRows = 452,
  kErrExtent = 453,
  kErrPartition = 454,
  kErrType = 455,
  kErrReclen = 456,
  kErrBlocklen = 457,
  kErrOverlapsType7 = 461,
  kErrAliasType7 = 462,
  kErrPath = 463,
  kErrCase = 464,
  kErrUpdate = 465,
  kErrSerialType = 474,
  kErrDatestampType = 475,
  kErrUserstampType = 476,
  kErrTimestampType = 477,
  kErrTypestampType = 478,
  kErrDefaults = 491,
  kErrIndexName = 492,
  kErrIndexNameFormat = 493,
  kErrIndexNameRange = 494,
  kErrWordLength = 495,
  kErrIcu = 496,
  kErrNonalpha = 497,
  kErrDefaultSize = 500,
  kErrExcludeSecond = 501,
  kErrExcludeCount = 502,
  kErrExcludeHex = 503,
  kErrExcludeChar = 504,
  kErrExcludeType = 505,
  kErrTablespacePath1 = 512,
  kErrTablespacePath2 = 513,
  kErrSpecial = 528,
  kErrSubstrOffset = 530,
  kErrSubstrLength = 531,
  kErrNameLength = 535,
  kErrLanguage = 673,
  kErrContextMemory = 396,
  kErrColumnMemory = 397,
  kErrKeyMemory = 398,
};

// The innermost open definition. Each context points through parent to the one it was opened
// inside, so this is the top of a stack. The column, option and key actions find their target here
// instead of being given it.
DefinitionContext* g_current = nullptr;

// The release hook put into both column records and contexts. It frees the block alone and not the
// texts that a record points to; column_free deals with those first.
void release_block(void* block) { xfree(block); }

// Raises 396 when no definition is open, so callers use the result without a null test.
DefinitionContext* current() {
  if (g_current == nullptr) sql_raise(kErrContextMemory);  // no action runs without one
  return g_current;
}

// Gives the column being filled. A context opened by ddl_keys_open has no column, so one is made
// here when it is first asked for.
DictRecord* column() {
  DefinitionContext* c = current();
  if (c->current_column == nullptr) ddl_column_new(c);
  return c->current_column;
}

// Null becomes an empty text, so a field set through here is non-null afterwards. Callers that
// must keep an absent text apart from an empty one test for null themselves.
char* dup(const char* text) { return xstrdup(text != nullptr ? text : ""); }

// The old copy is freed before the new one is made, so text must not point into field.
void replace_text(char*& field, const char* text) {
  xfree(field);
  field = dup(text);
}

// Lengths and positions are held in three bytes, high byte first: 300 becomes 00 01 2C. Bits above
// the low 24 are dropped, so a value must be below 16777216 to survive.
void put3(uint8_t* field, uint32_t value) {
  field[0] = static_cast<uint8_t>(value >> 16);
  field[1] = static_cast<uint8_t>(value >> 8);
  field[2] = static_cast<uint8_t>(value);
}
uint32_t get3(const uint8_t* field) {
  return (static_cast<uint32_t>(field[0]) << 16) | (static_cast<uint32_t>(field[1]) << 8) | field[2];
}

size_t name_limit() { return ddl_short_names ? 8 : kDictNameWidth; }

// Copies up to width characters of text into a blank-padded field.
void fill_field(char* field, size_t width, const char* text) {
  // The padding goes in first and no terminator is written, so a reader needs the width. Text
  // longer than the field is cut without an error.
  std::memset(field, ' ', width);
  const size_t n = std::strlen(text);
  std::memcpy(field, text, n < width ? n : width);
}

// Length of a blank-padded field without its trailing blanks.
size_t field_length(const char* field, size_t width) {
  while (width > 0 && (field[width - 1] == ' ' || field[width - 1] == '\0')) --width;
  // Zero means the field holds nothing but blanks or NULs.
  return width;
}

// A number text of blanks and digits from low to high, else the error.
int32_t number_between(const char* text, int64_t low, int64_t high, int error) {
  // Reading in 64 bits makes a long digit string fail the upper limit instead of wrapping. Null
  // and foreign characters give -1, below both lows in use, 0 and 1. An empty or blank text reads
  // as 0, so it passes when low is 0 and fails when low is 1.
  const int64_t n = text != nullptr ? wide_decimal_value(text) : -1;
  if (n < low || n > high) sql_raise(error);
  return static_cast<int32_t>(n);
}

// A number text of blanks and digits that fits 32 bits, else the error.
int32_t checked_number(const char* text, int error) { return number_between(text, 0, INT32_MAX, error); }

// The record is initialised but not linked. The caller has to put it on the context's column
// chain, because releasing a context frees only the records it finds there.
DictRecord* column_new_record(DefinitionContext* owner) {
  auto* d = static_cast<DictRecord*>(xmalloc(sizeof(DictRecord)));
  dict_record_init(d);
  d->dr_release = release_block;
  d->dr_owner = owner;
  return d;
}

void column_free(DictRecord* d) {
  dict_record_free_texts(d);
  xfree(d);
}

// Zeroing gives a part with no name, no subscript, no substring and ascending order.
KeyPart* key_new() {
  auto* k = static_cast<KeyPart*>(xmalloc(sizeof(KeyPart)));
  std::memset(k, 0, sizeof *k);
  return k;
}

// The new part becomes chain.last, which is the part that the key setters fill. A further key
// therefore needs its part appended before its name is set.
void key_append(KeyChain& chain) {
  KeyPart* k = key_new();
  if (chain.last != nullptr)
    chain.last->next = k;
  else
    chain.first = k;
  chain.last = k;
}

// Each part is unlinked before it is freed and both ends finish as null, so a second call finds
// nothing and a later append starts afresh.
void keys_free(KeyChain& chain) {
  while (KeyPart* k = chain.first) {
    chain.first = k->next;
    xfree(k->name);
    xfree(k);
  }
  chain.last = nullptr;
}

// Opens a context without columns or keys on top of the stack. The presets that are not zero stand
// for an option not given: temporary kind 1, column mode 3 (LONG), update flag 'Y' and pctfree -1,
// since 0 is a value the statement can state.
DefinitionContext* push_bare(ParseContext* ctx) {
  auto* c = static_cast<DefinitionContext*>(xmalloc(sizeof(DefinitionContext)));
  std::memset(c, 0, sizeof *c);
  c->parent = g_current;
  c->alloc_hook = xmalloc;
  c->free_hook = release_block;
  c->temporary_kind = 1;
  c->col_mode = 3;
  c->update_flag = 'Y';
  c->pctfree = -1;
  g_current = c;
  if (ctx != nullptr) {
    if (ctx->definition != nullptr && ctx->definition != c->parent) sql_release_definition_context(ctx->definition);
    ctx->definition = c;
    // The mark speaks of the definition the parse now points at, so it starts again at 0.
    // ddl_context_handed sets it when a node takes the context.
    ctx->definition_claimed = 0;
  }
  return c;
}

// The column whose name equals name without regard to case; null if none.
DictRecord* column_find_blind(DefinitionContext* c, const char* name) {
  // The first match in definition order is taken. ddl_column_find, by contrast, tells upper and
  // lower case apart.
  for (DictRecord* d = c->first_column; d != nullptr; d = d->dr_next)
    if (text_casecmp(d->dr_name, name) == 0) return d;
  return nullptr;
}

// Roles are given to columns whose size is already part of the context's total, so the 5 extra go
// to both counts. A column size of 0 was cleared by ddl_pseudo_column and stays 0.
void role_set(DictRecord* d, uint32_t role) {
  d->dr_extra_number = role;
  if (d->dr_schema_size != 0) d->dr_schema_size += 5;
  current()->schema_size += 5;
}

// Moves the pending name list (or one copy of name_text) into names.
void names_take(DefinitionContext* c) {
  for (int i = 0; i < c->name_count; ++i) {
    xfree(c->names[i]);
    c->names[i] = nullptr;
  }
  c->name_count = 0;
  if (c->pending_count > 0) {
    for (int i = 0; i < c->pending_count; ++i) {
      // The pointers are moved and the pending slots nulled, so each text keeps a single owner.
      c->names[i] = c->pending_names[i];
      c->pending_names[i] = nullptr;
    }
    c->name_count = c->pending_count;
    c->pending_count = 0;
  } else if (c->name_text != nullptr && c->name_text[0] != '\0') {
    // No list is pending, so the single option text becomes the only name. An empty text leaves no
    // names at all.
    c->names[0] = dup(c->name_text);
    c->name_count = 1;
  }
}

// Precision and scale texts (scale may be null): 442 unless both are digits
// and p >= s.
// Both are at most kDefinitionMostDigits (the even IBMPACKED precision raised
// by one stays within it, the limit being odd).
void precision_scale(DictRecord* d, const char* p_text, const char* s_text, int raise_even) {
  int32_t p = number_between(p_text, 0, kDefinitionMostDigits, kErrPrecision);
  const int32_t s = s_text != nullptr ? number_between(s_text, 0, kDefinitionMostDigits, kErrPrecision) : 0;
  // The raise comes before the comparison with the scale. Precision 6 with scale 7 is accepted
  // when raise_even is set, because it has become 7 by then, and raises 442 otherwise.
  if (raise_even && p % 2 == 0) ++p;
  if (p < s) sql_raise(kErrPrecision);
  d->dr_digits = static_cast<uint32_t>(p);
  d->dr_decimals = static_cast<uint32_t>(s);
}

// Types P and K pass a length of 0 as a placeholder. numeric_picture works out their real length
// when the column is completed.
void type_set(DictRecord* d, char letter, uint32_t length) {
  d->dr_type = letter;
  put3(d->dr_length, length);
  d->dr_clause_flags |= kClauseType;
}

// The integer picture builder (types B, S, T); returns the display's length.
size_t integer_picture(DictRecord* d) {
  size_t n;
  if (d->dr_display_given == 0) {
    std::string display = d->dr_signed == 1 ? "-" : "";
    // Indexed by the length in bytes, so a signed 2-byte column gets "-#####". An unsigned 3-byte
    // column takes 8 places instead of 7, because its largest value 16777215 has 8 digits and the
    // signed limit 8388607 has 7.
    static const int kHashes[] = {0, 3, 5, 7, 10};
    const uint32_t length = get3(d->dr_length);
    if (length >= 1 && length <= 4) {
      int hashes = kHashes[length];
      if (length == 3 && d->dr_signed != 1) hashes = 8;
      display.append(static_cast<size_t>(hashes), '#');
    }
    fill_field(d->dr_display, kDictDisplayWidth, display.c_str());
    n = display.size();
  } else {
    n = field_length(d->dr_display, kDictDisplayWidth);
  }
  // The picture is the front part of the display, whether that was given or built here, so the
  // display field must be at least as wide as the picture field.
  std::memset(d->dr_picture, ' ', kDictPictureWidth);
  std::memcpy(d->dr_picture, d->dr_display, kDictPictureWidth);
  d->dr_schema_size += 6;
  return n;
}

// The numeric picture builder (types K and P): the length from precision
// and sign, a picture of '#' with the decimal point; returns its length.
size_t numeric_picture(DictRecord* d) {
  const uint32_t precision = d->dr_digits;
  const uint32_t scale = d->dr_decimals;
  // Two digits or a digit and the sign share a byte, rounded up: precision 7 unsigned gives (0 + 7
  // + 1) / 2 = 4 bytes, precision 8 signed gives (1 + 8 + 1) / 2 = 5.
  put3(d->dr_length, (d->dr_signed + precision + 1) / 2);
  // The point takes one more character and stands scale places from the end: precision 7 with
  // scale 2 starts as eight '#' and becomes "#####.##". precision_scale has refused a scale above
  // the precision, so the index cannot go below 0.
  std::string digits(precision + (scale > 0 ? 1 : 0), '#');
  if (scale > 0) digits[precision - scale] = '.';
  const std::string picture = (d->dr_signed == 1 ? "-" : "") + digits;
  fill_field(d->dr_picture, kDictPictureWidth, picture.c_str());
  if (d->dr_display_given == 0) fill_field(d->dr_display, kDictDisplayWidth, picture.substr(0, kDictPictureWidth).c_str());
  d->dr_schema_size += 6;
  return picture.size();
}

// Places the current column in the record (the group rule). A column that
// would end beyond the longest record raises 456: its position could not be
// kept, and no table could hold it.
void column_place(DefinitionContext* c, DictRecord* d) {
  int64_t p = get3(d->dr_position);
  // The field has no terminator, so it is copied by its width before atoi reads it. Blanks give 0,
  // which stands for a column that is not repeated.
  const int32_t o = std::atoi(std::string(d->dr_occurs, kDictOccursWidth).c_str());
  const int32_t n = static_cast<int32_t>(get3(d->dr_length));
  // A repeated column covers all its occurrences: 3 of 4 bytes take 12. The product is formed in
  // 64 bits so that the length test below sees its true size.
  const int64_t extent = o != 0 ? static_cast<int64_t>(o) * n : n;
  if (c->count == 1) {
    // The first column starts at position 2 unless a start byte was given, and it opens the group
    // that later columns are placed behind.
    if (p == kPositionNotGiven) p = 2;
    // The last byte in use is p + extent - 1: a 4-byte column at position 2 ends at 5.
    if (p + extent - 1 > kDefinitionLongestRecord) sql_raise(kErrReclen);
    put3(d->dr_position, static_cast<uint32_t>(p));
    group_start(c) = static_cast<int32_t>(p);
    c->group_length = n;
    c->group_occurs = o;
    return;
  }
  // The first position behind the group. A group that starts at 2 with 3 occurrences of 4 bytes
  // ends before 14.
  const int64_t end =
      group_start(c) + (c->group_occurs != 0 ? static_cast<int64_t>(c->group_occurs) * c->group_length : c->group_length);
  // A blank first byte means that ddl_overlaps stored no name, so the column simply follows the
  // group.
  if (d->dr_extra22[0] == ' ') {
    if (p == kPositionNotGiven) p = end;
  } else {
    const std::string over(reinterpret_cast<const char*>(d->dr_extra22), field_length(reinterpret_cast<const char*>(d->dr_extra22), kDictNameWidth));
    DictRecord* target = nullptr;
    // The search stops at the column itself, so only a column defined earlier can be overlapped.
    // Where several names match but for case, the last of them is taken.
    for (DictRecord* e = c->first_column; e != nullptr && e != d; e = e->dr_next)
      if (text_casecmp(e->dr_name, over.c_str()) == 0) target = e;
    if (target == nullptr) sql_raise(kErrNoRow);
    if (p == kPositionNotGiven) {
      // The offset counts from 1: offset 3 into a column at position 10 gives 10 + 3 - 1 = 12.
      const uint32_t offset = (static_cast<uint32_t>(d->dr_extra22[20]) << 8) | d->dr_extra22[21];
      p = get3(target->dr_position) + offset - 1;
    }
  }
  if (p == kPositionNotGiven) p = 0;
  if (p + extent - 1 > kDefinitionLongestRecord) sql_raise(kErrReclen);
  put3(d->dr_position, static_cast<uint32_t>(p));
  // The group moves on only if this column reaches at least as far as the old one. With the
  // group's end at 14, a 4-byte overlap at 6 stops short of it, so the group stays and the next
  // column still goes to 14.
  if (p + extent >= end) {
    group_start(c) = static_cast<int32_t>(p);
    c->group_length = n;
    c->group_occurs = o;
  }
}

// Removes the quotes of a text given as 'x'.
std::string unquote(const char* text) {
  std::string s = text != nullptr ? text : "";
  // A lone quote is too short to be a pair and stays. Quotes inside the text are left as they are.
  if (s.size() >= 2 && s.front() == '\'' && s.back() == '\'') s = s.substr(1, s.size() - 2);
  return s;
}

int hex_digit(int c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }

// Checks an EXCLUDE value text; returns it in upper case.
std::string exclude_values_check(const char* values) {
  std::string v = values;
  // Two digits make one value, so up to 16 values fit: "0d0a" is two of them and comes back as
  // "0D0A".
  if (v.size() > 32) sql_raise(kErrExcludeCount);
  if (v.size() % 2 != 0) sql_raise(kErrExcludeHex);
  for (char& ch : v) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    if (!hex_digit(ch)) sql_raise(kErrExcludeChar);
  }
  return v;
}

// The attribute record "$..." appended at the end of a table definition.
DictRecord* attribute_record(DefinitionContext* c, const char* name, int32_t size, int32_t context_size) {
  // ddl_column_new links the record at the end of the chain and also counts it, so
  // ddl_table_define puts the column count back afterwards. context_size is 5 more than size in
  // each call, the same surcharge that ddl_column_complete adds for an ordinary column.
  DictRecord* d = ddl_column_new(c);
  fill_field(d->dr_name, 0, "");
  std::snprintf(d->dr_name, sizeof d->dr_name, "%s", name);
  d->dr_schema_size = size;
  c->schema_size += context_size;
  return d;
}

// Case-blind comparison of the first n characters of index_name with table,
// then the suffix check.
int index_name_check(const char* index_name, const char* table, char letter, int highest, int32_t* number) {
  // For table EMP and index name emp_A3 the first 3 characters match and "_A3" goes on to the
  // suffix check, which stores 3. A name with another beginning returns before number is touched.
  const size_t n = std::strlen(table);
  if (std::strlen(index_name) < n || text_ncasecmp(index_name, table, n) != 0) return kErrIndexName;
  return ddl_index_suffix_check(index_name + n, letter, highest, number);
}

// The hand-over comes last, once the node holds the context and is in the tree. From then on the
// context is the node's and the enclosing definition is current again.
ParseNode* index_node(ParseContext* ctx, DefinitionContext* c, const char* table, int32_t number) {
  ParseNode* node = node_new(ctx, NODE_INDEX_REF, table);
  node->value = number;
  node->work = c;
  statement_tree_set(ctx, node);
  ddl_context_handed(ctx);
  return node;
}

}  // namespace

// ---- contexts -------------------------------------------------------------------------------

DefinitionContext* ddl_context_open(ParseContext* ctx, int schema_only) {
  DefinitionContext* c = push_bare(ctx);
  c->schema_only = static_cast<uint8_t>(schema_only);
  c->first_column = c->current_column = column_new_record(c);
  // The first record was made directly and not by ddl_column_new, so it is counted here.
  // column_place takes a count of 1 as the sign of the first column.
  c->count = 1;
  return c;
}

// The first part is there from the start because ddl_key_add fills the last part. ddl_key_next
// belongs between two keys; a call before the first would leave an empty part in the chain.
DefinitionContext* ddl_keys_open(ParseContext* ctx) {
  DefinitionContext* c = push_bare(ctx);
  key_append(c->keys);
  return c;
}

void ddl_key_next() { key_append(current()->keys); }
// ddl_order_key_set appends a part only to an empty chain, so opening and then setting gives one
// part and not two.
void ddl_order_keys_open() { key_append(current()->order_keys); }
void ddl_order_key_next() { key_append(current()->order_keys); }

// A null context means the current one. The end of the chain is found by walking it, and the new
// record becomes the column that the following actions fill.
DictRecord* ddl_column_new(DefinitionContext* context) {
  DefinitionContext* c = context != nullptr ? context : current();
  DictRecord* d = column_new_record(c);
  if (c->first_column == nullptr) {
    c->first_column = d;
  } else {
    DictRecord* last = c->first_column;
    while (last->dr_next != nullptr) last = last->dr_next;
    last->dr_next = d;
  }
  c->current_column = d;
  // In a context opened for keys the count starts at 0, so its first column brings it to 1 as
  // well.
  ++c->count;
  return d;
}

DefinitionContext* ddl_context_current() { return g_current; }

// Takes the context off the stack without freeing it, because a node holds it now.
// definition_claimed records that for the end of the parse.
void ddl_context_handed(ParseContext* ctx) {
  if (g_current != nullptr) g_current = g_current->parent;
  if (ctx != nullptr) ctx->definition_claimed = 1;
}

void ddl_context_release_current() {
  DefinitionContext* c = g_current;
  if (c == nullptr) return;
  sql_release_definition_context(c);  // takes back a dictionary the statement wrote
  g_current = nullptr;
}

// Frees a context with everything it owns; null is ignored. Column records and keys go with it, so
// no pointer into them may be used afterwards.
void sql_release_definition_context(DefinitionContext* c) {
  if (c == nullptr) return;
  // Only a context on top of the stack is popped. When another one is released, the current
  // definition stays as it is.
  if (g_current == c) g_current = c->parent;
  // The undo is given the whole context, so it has to run before the texts are freed.
  ddl_dictionary_undo(c);
  // partition_column is not in this list, because it points at a record of the column chain and
  // goes with that.
  for (char** field : {&c->nonalpha, &c->name_text, &c->exclude_values, &c->noedit_text, &c->serial_column,
                       &c->tablespace, &c->iprefix_text, &c->timestamp_column, &c->userstamp_column,
                       &c->typestamp_column, &c->exclude_column, &c->attribute_text, &c->dictionary_path, &c->path,
                       &c->noise_file, &c->catalogue_name, &c->replace_pairs})
    xfree(*field);
  // All slots are visited, whatever the counts say: push_bare zeroed them, and names that were
  // moved elsewhere left null behind.
  for (int i = 0; i < kDefinitionNames; ++i) {
    xfree(c->names[i]);
    xfree(c->pending_names[i]);
  }
  while (DictRecord* d = c->first_column) {
    c->first_column = d->dr_next;
    column_free(d);
  }
  keys_free(c->keys);
  keys_free(c->order_keys);
  xfree(c);
}

// ---- helpers --------------------------------------------------------------------------------

int ddl_name_fits(size_t length) { return length > name_limit() ? kErrNameLength : 0; }

// An exact search that respects case. A name over the length limit gives null, just like one that
// is not defined.
DictRecord* ddl_column_find(const char* name) {
  if (ddl_name_fits(std::strlen(name)) != 0) return nullptr;
  for (DictRecord* d = current()->first_column; d != nullptr; d = d->dr_next)
    if (std::strcmp(d->dr_name, name) == 0) return d;
  return nullptr;
}

// Empty and blank texts pass, so a caller that needs a real number must also test the range: an
// empty start byte passes here and then fails as 0.
int text_is_number(const char* text) {
  if (text == nullptr) return 0;
  for (const char* p = text; *p != '\0'; ++p)
    if (*p != ' ' && (*p < '0' || *p > '9')) return 0;
  return 1;
}

// strchr also finds the terminator of its list, hence the separate test for an empty text. Only
// the first character is looked at.
int priority_char_ok(const char* text) { return text[0] != '\0' && std::strchr(" 0123456789N#", text[0]) != nullptr; }

// Tests the characters and their order after leading blanks: one point at most and none behind the
// exponent, one exponent, and a sign only in front or straight after e or E. So "-1.5e-3" passes,
// while "1-2" and "1e2.5" do not.
int number_text_ok(const char* text) {
  const char* p = text;
  while (*p == ' ') ++p;
  int dots = 0, exponents = 0;
  for (const char* q = p; *q != '\0'; ++q) {
    const char ch = *q;
    if (std::strchr("0123456789eE-+.", ch) == nullptr) return 0;
    if (ch == '+' || ch == '-') {
      if (q != p && q[-1] != 'e' && q[-1] != 'E') return 0;
    } else if (ch == '.') {
      if (++dots > 1 || exponents > 0) return 0;
    } else if (ch == 'e' || ch == 'E') {
      if (++exponents > 1) return 0;
    }
  }
  return 1;
}

// Blanks are skipped wherever they stand, so "1 2" reads as 12 and an empty text as 0. Any other
// character that is not a digit gives -1.
int64_t wide_decimal_value(const char* text) {
  int64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ' ') continue;
    if (*p < '0' || *p > '9') return -1;
    // The value sticks at INT64_MAX instead of overflowing. The 9 taken off the limit leaves room
    // for the largest digit, and once the maximum is reached each further digit keeps it there.
    v = v > (INT64_MAX - 9) / 10 ? INT64_MAX : v * 10 + (*p - '0');
  }
  return v;
}

// Reads a text as wide_decimal_value does, but holds the result at 2147483647, so a range test in
// the caller still refuses a number that is too large.
int32_t decimal_value(const char* text) {
  int64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == ' ') continue;
    if (*p < '0' || *p > '9') return -1;
    // Below the 32-bit limit one more digit gives at most 21474836469, which 64 bits hold easily.
    // Later digits are no longer added, but a foreign character behind them still gives -1.
    if (v < 0x7FFFFFFF) v = v * 10 + (*p - '0');
  }
  return v > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int32_t>(v);
}

// Reads g_current directly because having no definition is no error here; there is then no list to
// clear.
void ddl_pending_clear() {
  DefinitionContext* c = g_current;
  if (c == nullptr) return;
  for (int i = 0; i < c->pending_count; ++i) {
    xfree(c->pending_names[i]);
    c->pending_names[i] = nullptr;
  }
  c->pending_count = 0;
}

// A plain text comes back without its quotes and leaves nothing pending. A list such as <<'A',B>>
// puts A and B into the current context's pending names, where ddl_column_title and names_take
// find them, and gives back A. The result is a kept text, so it lives until the parse ends.
const char* ddl_list_value(ParseContext* ctx, const char* text) {
  std::string s = text != nullptr ? text : "";
  // Four characters are the least in which the two pairs do not share any. The shortest list,
  // <<>>, has an empty body and still gives one item, the empty text.
  if (s.size() < 4 || s.compare(0, 2, "<<") != 0 || s.compare(s.size() - 2, 2, ">>") != 0) {
    ddl_pending_clear();
    return sql_token_keep(ctx, unquote(s.c_str()).c_str())->text;
  }
  DefinitionContext* c = current();
  ddl_pending_clear();
  const std::string body = s.substr(2, s.size() - 4);
  std::string first;
  size_t at = 0;
  for (int i = 0;; ++i) {
    const size_t comma = body.find(',', at);
    std::string item = unquote(body.substr(at, comma == std::string::npos ? std::string::npos : comma - at).c_str());
    // A long item is cut and items beyond kDefinitionNames are dropped, both without an error.
    if (item.size() > kDefinitionListItem) item.resize(kDefinitionListItem);
    if (i == 0) first = item;
    if (c->pending_count < kDefinitionNames) c->pending_names[c->pending_count++] = dup(item.c_str());
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return sql_token_keep(ctx, first.c_str())->text;
}

// ---- column actions -------------------------------------------------------------------------

void ddl_column_name(const char* name) {
  // Tested before the copy, so a name over the limit raises 535 instead of being cut.
  if (ddl_name_fits(std::strlen(name)) != 0) sql_raise(kErrNameLength);
  std::snprintf(column()->dr_name, sizeof column()->dr_name, "%s", name);
}

void ddl_column_listed(ParseContext* ctx, const char* name) {
  // A definition is also opened when the parse's own is not the current one, so that listed names
  // do not land in an enclosing definition.
  if (ctx->definition == nullptr || g_current != ctx->definition) ddl_context_open(ctx, 0);
  DefinitionContext* c = current();
  // The record made with the context has no name yet, so the first listed name fills it and only
  // later names get a record of their own.
  if (c->current_column != nullptr && c->current_column->dr_name[0] != '\0') ddl_column_new(c);
  ddl_column_name(name);
}

void ddl_type_char(char letter, const char* length) {
  const int32_t n = number_between(length, 1, kDefinitionLongestRecord, kErrVarcharLength);
  type_set(column(), letter, static_cast<uint32_t>(n));
}

void ddl_type_hex(const char* length) {
  const int32_t n = number_between(length, 1, kDefinitionLongestRecord, kErrHexLength);
  type_set(column(), 'H', static_cast<uint32_t>(n));
}

void ddl_type_integer(const char* length) {
  // Digits by length in bytes. n is between 1 and 4 by the time it is used, so the 0 in front only
  // keeps the index direct.
  static const uint32_t kPrecision[] = {0, 3, 5, 9, 11};
  const int32_t n = number_between(length, 1, 4, kErrIntegerLength);
  DictRecord* d = column();
  // The column starts as the unsigned type B. ddl_signed turns it into S when it is called after
  // this.
  type_set(d, 'B', static_cast<uint32_t>(n));
  d->dr_signed = 0;
  d->dr_digits = kPrecision[n];
  d->dr_decimals = 0;
}

void ddl_type_numeric(const char* precision, const char* scale, int close) {
  static const char kKinds[] = {'N', 'B', 'F'};
  // Tested before close serves as the index into kKinds.
  if (close < 0 || close > 2) sql_raise(kErrNumericType);
  DictRecord* d = column();
  type_set(d, 'P', 0);
  d->dr_numeric_form = kKinds[close];
  d->dr_schema_size += 4;
  precision_scale(d, precision, scale, 0);
}

// With ibm set, an even precision goes up by one, so 8 becomes 9. An odd precision takes the same
// number of bytes with and without a sign: for 9 that is (0 + 9 + 1) / 2 and (1 + 9 + 1) / 2, both
// 5.
void ddl_type_packed(const char* precision, const char* scale, int ibm) {
  DictRecord* d = column();
  type_set(d, 'K', 0);
  precision_scale(d, precision, scale, ibm);
}

void ddl_type_internal(const char* precision, const char* scale) {
  DictRecord* d = column();
  // The length is 8 whatever the precision. Digits of 0 mean that none was stated, and
  // ddl_column_complete then adds nothing to the size.
  type_set(d, 'N', 8);
  if (precision != nullptr) {
    precision_scale(d, precision, scale, 0);
  } else {
    d->dr_digits = 0;
    d->dr_decimals = 0;
  }
}

void ddl_type_fixed(char letter, int32_t length) {
  DictRecord* d = column();
  // A negative length asks for the size of a blob symbol, which is looked up when the action runs.
  type_set(d, letter, static_cast<uint32_t>(length < 0 ? blob_symbol_length() : length));
  if (letter == 'T') {
    d->dr_digits = 9;
    d->dr_decimals = 0;
  }
}

void ddl_signed(int is_signed) {
  DictRecord* d = column();
  d->dr_clause_flags |= kClauseType;
  d->dr_signed = static_cast<uint8_t>(is_signed != 0);
  // B and S are the unsigned and signed letters of the integer type. Other types keep their letter
  // and carry the sign in dr_signed alone, which numeric_picture counts into the length.
  if (is_signed && d->dr_type == 'B') d->dr_type = 'S';
}

void ddl_alias(const char* name) {
  DictRecord* d = column();
  std::memset(d->dr_alias, ' ', kDictAliasWidth);
  const size_t n = std::strlen(name);
  // At most 7 characters are kept and the rest of the field stays blank.
  std::memcpy(d->dr_alias, name, n < 7 ? n : 7);
  d->dr_schema_size += 11;
  // Kept for ddl_table_define, which refuses aliases when the table type is above 6.
  current()->alias_used = 1;
}

void ddl_startbyte(const char* value) {
  if (!text_is_number(value)) sql_raise(kErrStartByte);
  const int32_t n = decimal_value(value);
  if (n < 1 || n > 65534) sql_raise(kErrStartByte);
  DictRecord* d = column();
  put3(d->dr_position, static_cast<uint32_t>(n));
  d->dr_clause_flags |= kClauseStartByte;
}

void ddl_display(const char* text) {
  for (const char* p = text; *p != '\0'; ++p)
    if (std::strchr(" 0#-+.,", *p) == nullptr) sql_raise(kErrDisplay);
  DictRecord* d = column();
  fill_field(d->dr_display, kDictDisplayWidth, text);
  // Makes the picture builders keep this text, so it has to be set before ddl_column_complete.
  // integer_picture then copies it into the picture as well, while numeric_picture still builds
  // the picture from the precision.
  d->dr_display_given = 1;
}

void ddl_occurs(const char* value) {
  const int32_t n = checked_number(value, kErrOccurs);
  if (n > 999) sql_raise(kErrOccurs);
  DictRecord* d = column();
  std::memset(d->dr_occurs, ' ', kDictOccursWidth);
  // 0 leaves the field blank, which column_place reads as not repeated. Otherwise the size grows
  // by the digits and 3, so 12 occurrences add 5.
  if (n != 0) {
    char digits[8];
    const int len = std::snprintf(digits, sizeof digits, "%d", n);
    std::memcpy(d->dr_occurs, digits, static_cast<size_t>(len));
    d->dr_schema_size += len + 3;
  } else {
    d->dr_schema_size += 3;
  }
  d->dr_clause_flags |= kClauseOccurs;
}

void ddl_range(int low_sign, const char* low, int high_sign, const char* high) {
  if (!number_text_ok(low) || !number_text_ok(high)) sql_raise(kErrRange);
  double lo = std::strtod(low, nullptr);
  double hi = std::strtod(high, nullptr);
  // The sign arrives apart from the number, so it is applied after the conversion and before the
  // two bounds are compared.
  if (low_sign == '-') lo = -lo;
  if (high_sign == '-') hi = -hi;
  // The scaled values are tested because they are what the long form stores: 1e305 is finite, but
  // 10000 times that is not. Equal bounds are accepted.
  if (hi < lo || !std::isfinite(lo * 10000) || !std::isfinite(hi * 10000)) sql_raise(kErrRange);
  DictRecord* d = column();
  // Each bound takes 8 bytes, the low one first. The short form converts the plain value in place;
  // the long form stores 10000 times the value, so 1.5 goes in as 15000.
  if (ddl_short_names) {
    std::memcpy(d->dr_extra16, &lo, 8);
    real_to_bcd(d->dr_extra16);
    std::memcpy(d->dr_extra16 + 8, &hi, 8);
    real_to_bcd(d->dr_extra16 + 8);
  } else {
    lo *= 10000;
    hi *= 10000;
    double_to_be(d->dr_extra16, &lo);
    double_to_be(d->dr_extra16 + 8, &hi);
  }
  d->dr_extra16_set = 'Y';
  d->dr_schema_size += 19;
  d->dr_clause_flags |= kClauseRange;
}

// Records that the clause was given and that it sets no bounds. The clause flag is what tells this
// from a column whose range was not mentioned.
void ddl_range_all() {
  DictRecord* d = column();
  d->dr_extra16_set = ' ';
  d->dr_clause_flags |= kClauseRange;
}

void ddl_totalled(int on) {
  DictRecord* d = column();
  d->dr_totalled = ' ';
  // Other types are left without totals and raise nothing. The blank in the list lets a column
  // pass whose type has not been set.
  if (on && std::strchr("PKBS ", d->dr_type) != nullptr) {
    d->dr_totalled = 'Y';
    d->dr_schema_size += 4;
  }
  d->dr_clause_flags |= kClauseTotalled;
}

void ddl_priority(const char* a, const char* b, const char* c) {
  // All three are tested before the first is stored, so a bad one leaves the column's priority as
  // it was.
  for (const char* t : {a, b, c})
    if (!priority_char_ok(t)) sql_raise(kErrPriority);
  DictRecord* d = column();
  d->dr_priority[0] = a[0];
  d->dr_priority[1] = b[0];
  d->dr_priority[2] = c[0];
  d->dr_schema_size += 6;
  d->dr_clause_flags |= kClausePriority;
}

void ddl_column_title(const char* text) {
  DefinitionContext* c = current();
  DictRecord* d = column();
  // This field keeps only the first 20 characters. The full text goes into dr_titles.
  std::snprintf(d->dr_title, sizeof d->dr_title, "%.20s", text);
  if (d->dr_titles != nullptr) {
    for (int i = 0; i < d->dr_title_count; ++i) xfree(d->dr_titles[i]);
    xfree(d->dr_titles);
  }
  // Several titles come from the list that ddl_list_value left pending; without one, text is the
  // only title. The list is copied and stays pending.
  const int count = c->pending_count > 0 ? c->pending_count : 1;
  d->dr_titles = static_cast<char**>(xmalloc(sizeof(char*) * static_cast<size_t>(count)));
  d->dr_title_count = count;
  if (c->pending_count > 0) {
    // A list adds 3 and then 1 plus the length for each title: AB and C add 3 + 3 + 2 = 8. A
    // single title AB adds 2 + 4 = 6, the same as a list of one.
    d->dr_schema_size += 3;
    for (int i = 0; i < count; ++i) {
      d->dr_titles[i] = dup(c->pending_names[i]);
      d->dr_schema_size += 1 + static_cast<int32_t>(std::strlen(d->dr_titles[i]));
    }
  } else {
    d->dr_titles[0] = dup(text);
    d->dr_schema_size += static_cast<int32_t>(std::strlen(text)) + 4;
  }
  d->dr_clause_flags |= kClauseName;
}

void ddl_special(const char* text) {
  const size_t n = std::strlen(text);
  if (n > kDictSpecialWidth) sql_raise(kErrSpecial);
  DictRecord* d = column();
  fill_field(d->dr_special, kDictSpecialWidth, text);
  d->dr_schema_size += static_cast<int32_t>(n) + 3;
  d->dr_clause_flags |= kClauseSpecial;
}

void ddl_preval(const char* value) {
  const int32_t n = decimal_value(value);
  // decimal_value gives -1 for foreign characters and 0 for an empty text, so this one test
  // refuses those along with numbers that do not fit 16 bits.
  if (n <= 0 || n > 0xFFFF) sql_raise(kErrPreval);
  column()->dr_preval = static_cast<uint16_t>(n);
}

void ddl_postval(const char* value) {
  const int32_t n = decimal_value(value);
  if (n <= 0 || n > 0xFFFF) sql_raise(kErrPostval);
  column()->dr_postval = static_cast<uint16_t>(n);
}

void ddl_validate(const char* kind, const char* text) {
  char letter = kind[0];
  if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 'a' + 'A');
  // The terminator counts as found by strchr, so an empty kind has to be refused separately.
  if (std::strchr("CRTUV", letter) == nullptr || letter == '\0' || std::strlen(text) > kDictValidateWidth)
    sql_raise(kErrValidate);
  DictRecord* d = column();
  d->dr_validate_kind = letter;
  fill_field(d->dr_validate_list, kDictValidateWidth, text);
  const size_t n = std::strlen(text);
  // An empty list is counted as if it held one character.
  d->dr_schema_size += n == 0 ? 5 : static_cast<int32_t>(n) + 4;
  d->dr_clause_flags |= kClauseValidate;
}

// As with ddl_range_all, the flag says that the clause was given and the blank kind that nothing
// is checked.
void ddl_no_validate() {
  DictRecord* d = column();
  d->dr_validate_kind = ' ';
  d->dr_clause_flags |= kClauseValidate;
}

void ddl_sequence(const char* value) {
  const int32_t n = decimal_value(value);
  if (n < 1 || n > 65535) sql_raise(kErrSequence);
  column()->dr_sequence = static_cast<uint16_t>(n);
}

void ddl_overlaps(const char* name, const char* offset) {
  // Without an offset the column lies over the other from its first byte.
  int32_t n = 1;
  if (offset != nullptr) {
    n = decimal_value(offset);
    if (n <= 0 || n > 0xFFFF) sql_raise(kErrOverlapOffset);
  }
  DictRecord* d = column();
  // The name and the offset share one field: the blank-padded name in front and the offset in
  // bytes 20 and 21, high byte first, so 300 is stored as 1 and 44. column_place reads them from
  // the same bytes.
  fill_field(reinterpret_cast<char*>(d->dr_extra22), kDictNameWidth, name);
  d->dr_extra22[20] = static_cast<uint8_t>(n >> 8);
  d->dr_extra22[21] = static_cast<uint8_t>(n);
  d->dr_schema_size += 25;
  current()->overlaps_used = 1;
}

void ddl_nullability(int not_null) {
  DictRecord* d = column();
  // 0 remains for a column without the clause, so both answers need a value of their own.
  d->dr_nullability = not_null ? 2 : 1;
  d->dr_clause_flags |= kClauseNull;
}

// The type and length must be set before this, because they decide which values are accepted.
void ddl_default(uint32_t kind, const char* text) {
  DictRecord* d = column();
  // A column takes one default; a second raises 491 even if it is the same.
  if (d->dr_default_kind != kDictDefaultNone) sql_raise(kErrDefaults);
  std::string value = text != nullptr ? text : "";
  const bool has_value = kind >= kDictDefaultText;
  if (has_value) {
    const char t = d->dr_type;
    if (std::strchr("BFGJKMPST ", t) != nullptr) {
      // any value
    } else if (t == 'H') {
      // Two hex digits make one byte, so "FF00" needs a length of at least 2.
      if (value.size() % 2 != 0) sql_raise(kErrDefaultType);
      for (char ch : value)
        if (!hex_digit(ch)) sql_raise(kErrDefaultType);
      kind = kDictDefaultHex;
      if (value.size() / 2 > get3(d->dr_length)) sql_raise(kErrDefaultSize);
    } else if (t == 'C' || t == 'V') {
      if (value.size() > get3(d->dr_length)) sql_raise(kErrDefaultSize);
    } else {
      // The types left over, N among them, accept no default value. Kinds below kDictDefaultText
      // do not come here.
      sql_raise(kErrDefaultType);
    }
  }
  d->dr_default_kind = kind;
  d->dr_default_text = has_value ? dup(value.c_str()) : nullptr;
  d->dr_schema_size += 4 + static_cast<int32_t>(value.size());
  d->dr_clause_flags |= kClauseDefault;
}

void ddl_language() {
  DictRecord* d = column();
  if (d->dr_type != 'C' && d->dr_type != 'V') sql_raise(kErrLanguage);
  d->dr_clause_flags |= kClauseType;
  // Only the column's own size grows, because ddl_column_complete adds it to the context's total
  // later. role_set, which runs after that step, has to raise both.
  d->dr_schema_size += 5;
  d->dr_extra_number = kRoleLanguage;
}

// Runs once for each column, after its clauses: the builders need the type, precision, sign and
// display, and for K and P they set the length that column_place works with. A second call would
// add the column's size to the total again.
void ddl_column_complete(int layout) {
  DefinitionContext* c = current();
  DictRecord* d = column();
  switch (d->dr_type) {
    case 'B': case 'S': case 'T': integer_picture(d); break;
    case 'K': case 'P': numeric_picture(d); break;
    case 'N':
      if (d->dr_digits != 0) d->dr_schema_size += 6;
      break;
    default: break;
  }
  if (layout) column_place(c, d);
  c->schema_size += d->dr_schema_size + 5;
}

// Fills only the short title, which is where ddl_pseudo_column looks for the value of a '$'
// column.
void ddl_description_set(const char* text) { std::snprintf(column()->dr_title, sizeof column()->dr_title, "%.20s", text); }

// An ordinary column is completed and placed. For one whose name starts with '$' the next letter
// picks an option of the context and the title supplies its value. Either way a new record is
// opened for the column that follows, unless keep is set.
void ddl_pseudo_column(int keep) {
  DefinitionContext* c = current();
  DictRecord* d = column();
  if (d->dr_name[0] != '$') {
    ddl_column_complete(1);
  } else {
    const std::string text(d->dr_title);
    switch (d->dr_name[1]) {
      case 'A': replace_text(c->attribute_text, text.substr(0, kDictNameWidth).c_str()); break;
      case 'E': replace_text(c->noedit_text, text.c_str()); break;
      case 'I': replace_text(c->iprefix_text, text.c_str()); break;
      case 'N':
        for (int i = 0; i < c->name_count; ++i) {
          xfree(c->names[i]);
          c->names[i] = nullptr;
        }
        c->names[0] = dup(text.c_str());
        c->name_count = 1;
        break;
      case 'S':
        // The first character is the kind and up to 19 behind it are the column's name: "AORDERNO"
        // gives kind A and column ORDERNO. Kind N leaves the name alone.
        c->serial_kind = text.empty() ? ' ' : text[0];
        if (c->serial_kind != 'N') replace_text(c->serial_column, text.size() > 1 ? text.substr(1, 19).c_str() : "");
        break;
      case 'T': c->temporary_kind = text.empty() ? 0 : static_cast<unsigned char>(text[0]); break;
      case 'U': c->use_vrcn = text.empty() ? 0 : static_cast<uint8_t>(text[0]); break;
      case 'X': replace_text(c->exclude_values, text.c_str()); break;
      default: break;
    }
  }
  // Cleared for ordinary columns too, once their size is in the total. role_set sees the 0 and
  // leaves it.
  d->dr_schema_size = 0;
  if (!keep) ddl_column_new(c);
}

// ---- table options --------------------------------------------------------------------------

void ddl_option_rows(const char* value) { current()->rows = checked_number(value, kErrRows); }
void ddl_option_reclen(const char* value) { current()->reclen = checked_number(value, kErrReclen); }
void ddl_option_extent(const char* value) {
  const int32_t n = checked_number(value, kErrExtent);
  if (n > 155) sql_raise(kErrExtent);
  current()->extent = n;
}
// Limited here only to a number that fits 32 bits. ddl_table_define later compares it with 6.
void ddl_option_type(const char* value) { current()->type = checked_number(value, kErrType); }
void ddl_option_packing(const char* value) { current()->packing = checked_number(value, kErrPacking); }
void ddl_option_blocklen(const char* value) { current()->blocklen = checked_number(value, kErrBlocklen); }
void ddl_option_pctfree(const char* value) { current()->pctfree = checked_number(value, kErrPacking); }

void ddl_table_name_text(const char* text, int alter) {
  DefinitionContext* c = current();
  // An ALTER finds a repeated clause by its flag and a CREATE by the text already being there.
  // replace_text stores no null, so even an empty name counts as given.
  if (alter) {
    if (c->alter_flags & kAlterName) sql_raise(kErrSecondName);
    c->alter_flags |= kAlterName;
  } else if (c->name_text != nullptr) {
    sql_raise(kErrSecondName);
  }
  replace_text(c->name_text, text);
  // Comes after replace_text because names_take falls back on name_text when no list is pending.
  names_take(c);
}

void ddl_noedit(const char* text, int alter) {
  DefinitionContext* c = current();
  if (alter) {
    if (c->alter_flags & kAlterNoedit) sql_raise(kErrSecondNoedit);
    c->alter_flags |= kAlterNoedit;
  } else if (c->noedit_text != nullptr) {
    sql_raise(kErrSecondNoedit);
  }
  replace_text(c->noedit_text, text);
}

void ddl_path(const char* directory) {
  DefinitionContext* c = current();
  // PATH and TABLESPACE exclude each other in either order. Each action tests the other's field
  // and has its own error number, 513 here and 512 in ddl_tablespace.
  if (c->tablespace != nullptr) sql_raise(kErrTablespacePath2);
  // The folder must be one the process can change into: a folder without
  // search access cannot hold the table's file for it.
  if (plat::plat_file_is_directory(directory) != 1 || !plat::plat_file_access(directory, plat::kPlatAccessSearch))
    sql_raise(kErrPath);
  std::string text = directory;
  // A relative folder is stored with the current directory in front, so it still means the same
  // place if the process changes directory later: t under /data becomes /data/t. A leading
  // backslash counts as absolute too.
  if (text[0] != '/' && text[0] != '\\') {
    std::string here;
    if (!plat::plat_file_current_dir(here)) sql_raise(kErrPath);
    text = here + (here.empty() || here.back() != '/' ? "/" : "") + text;
  }
  replace_text(c->path, text.c_str());
}

void ddl_tablespace(const char* name) {
  DefinitionContext* c = current();
  if (c->path != nullptr) sql_raise(kErrTablespacePath1);
  replace_text(c->tablespace, name);
}

void ddl_iprefix(const char* text, int alter) {
  DefinitionContext* c = current();
  if (alter) {
    if (c->alter_flags & kAlterIprefix) sql_raise(kErrSecondIprefix);
    c->alter_flags |= kAlterIprefix;
  } else if (c->iprefix_text != nullptr) {
    sql_raise(kErrSecondIprefix);
  }
  replace_text(c->iprefix_text, text);
}

void ddl_case(const char* text, int alter) {
  // The numbers do not follow one pattern: lower comes before upper for SHORT (1, 2) but after it
  // for LONG (5, 4). Mode 3 is also the preset of a new context.
  static const struct {
    const char* name;
    uint8_t mode;
  } kModes[] = {{"SHORT", 0}, {"SHORT_LOWER", 1}, {"SHORT_UPPER", 2}, {"LONG", 3}, {"LONG_LOWER", 5}, {"LONG_UPPER", 4}};
  DefinitionContext* c = current();
  for (const auto& m : kModes) {
    if (text_casecmp(text, m.name) == 0) {
      c->col_mode = m.mode;
      if (alter) c->alter_flags |= kAlterCase;
      return;
    }
  }
  sql_raise(kErrCase);
}

void ddl_update(const char* text, int alter) {
  DefinitionContext* c = current();
  // Only the first character counts. strchr matches the terminator as well, so without the second
  // test an empty text would pass as 'N'.
  if (std::strchr("0Nn", text[0]) != nullptr && text[0] != '\0')
    c->update_flag = 'N';
  else if (std::strchr("1Yy", text[0]) != nullptr && text[0] != '\0')
    c->update_flag = 'Y';
  else
    sql_raise(kErrUpdate);
  if (alter) c->alter_flags |= kAlterUpdate;
}

namespace {
// Only the first character counts. An empty kind gives a NUL, which both callers refuse as an
// unknown kind.
char serial_letter(const char* kind) {
  char k = kind[0];
  if (k >= 'a' && k <= 'z') k = static_cast<char>(k - 'a' + 'A');
  return k;
}
}  // namespace

// The columns must be defined before this. Kinds A and P need an existing 4-byte integer column,
// which gets the serial role; N must have no column; M takes a name or none and does not look it
// up.
void ddl_serial(const char* kind, const char* column_name) {
  DefinitionContext* c = current();
  if (c->serial_kind != 0) sql_raise(kErrSecondSerial);
  const char k = serial_letter(kind);
  if (k == 'A' || k == 'P') {
    if (column_name == nullptr || ddl_name_fits(std::strlen(column_name)) != 0) sql_raise(kErrSerialColumn);
    DictRecord* d = ddl_column_find(column_name);
    if (d == nullptr) sql_raise(kErrSerialColumn);
    if ((d->dr_type != 'S' && d->dr_type != 'B') || get3(d->dr_length) != 4) sql_raise(kErrSerialType);
    role_set(d, kRoleSerial);
  } else if (k == 'N') {
    if (column_name != nullptr) sql_raise(kErrSerialColumn);
  } else if (k != 'M') {
    sql_raise(kErrSerialColumn);
  }
  c->serial_kind = k;
  xfree(c->serial_column);
  // A missing name stays null here, where dup would have made it an empty text.
  c->serial_column = column_name != nullptr ? dup(column_name) : nullptr;
}

// Only records the clause: the column is neither looked up nor checked for its type. Unlike in
// ddl_serial, kind M needs a column name here.
void ddl_schema_serial(const char* kind, const char* column_name, int default_mark) {
  DefinitionContext* c = current();
  if (c->alter_flags & kAlterSerial) sql_raise(kErrSecondSerial);
  const char k = serial_letter(kind);
  if (k == 'A' || k == 'M' || k == 'P') {
    if (column_name == nullptr) sql_raise(kErrSerialColumn);
  } else if (k == 'N') {
    if (column_name != nullptr) sql_raise(kErrSerialColumn);
  } else {
    sql_raise(kErrSerialColumn);
  }
  c->alter_flags |= kAlterSerial;
  c->serial_kind = k;
  xfree(c->serial_column);
  c->serial_column = column_name != nullptr ? dup(column_name) : nullptr;
  c->serial_default = default_mark;
}

// Ties a stamp to a column that has already been placed, because the column's position is copied
// into the context at the end. The checks come first, so a refused column gets neither the role
// nor the position.
void ddl_stamp(uint32_t role, const char* column_name) {
  DefinitionContext* c = current();
  int32_t* position = role == kRoleDateStamp   ? &c->datestamp_pos
                      : role == kRoleUserStamp ? &c->userstamp_pos
                      : role == kRoleTimeStamp ? &c->timestamp_pos
                                               : &c->typestamp_pos;
  // A stamp without a column changes nothing.
  if (column_name == nullptr) return;
  if (ddl_name_fits(std::strlen(column_name)) != 0) sql_raise(kErrStampName);
  DictRecord* d = column_find_blind(c, column_name);
  if (d == nullptr) sql_raise(kErrStampMissing);
  // A position other than 0 means that this kind of stamp already has its column.
  if (*position != 0) sql_raise(kErrSecondStamp);
  const uint32_t length = get3(d->dr_length);
  switch (role) {
    case kRoleDateStamp:
      if ((d->dr_type != 'S' && d->dr_type != 'B') || length != 4) sql_raise(kErrDatestampType);
      break;
    case kRoleUserStamp:
      if (d->dr_type != 'C' && d->dr_type != 'V') sql_raise(kErrUserstampType);
      c->userstamp_length = static_cast<uint8_t>(length % 255);
      break;
    case kRoleTimeStamp:
      if (d->dr_type != 'M' || length != 6) sql_raise(kErrTimestampType);
      break;
    default:
      if (d->dr_type != 'B' || length != 1 || d->dr_signed != 0) sql_raise(kErrTypestampType);
      break;
  }
  role_set(d, role);
  *position = static_cast<int32_t>(get3(d->dr_position));
}

void ddl_schema_stamp(uint32_t role, const char* column_name) {
  DefinitionContext* c = current();
  // Roles other than the time and user stamps are taken as the type stamp, so a date stamp must
  // not be passed in.
  const uint32_t bit = role == kRoleTimeStamp ? kAlterTimeStamp : role == kRoleUserStamp ? kAlterUserStamp : kAlterTypeStamp;
  if (c->alter_flags & bit) sql_raise(kErrSecondStamp);
  c->alter_flags |= bit;
  char*& field = role == kRoleTimeStamp ? c->timestamp_column : role == kRoleUserStamp ? c->userstamp_column : c->typestamp_column;
  xfree(field);
  field = column_name != nullptr ? dup(column_name) : nullptr;
}

void ddl_exclude(const char* column_name, const char* values) {
  DefinitionContext* c = current();
  if (c->exclude_values != nullptr) sql_raise(kErrExcludeSecond);
  const std::string v = exclude_values_check(values);
  DictRecord* d = column_find_blind(c, column_name);
  if (d == nullptr) sql_raise(kErrExcludeName);
  if ((d->dr_type != 'C' && d->dr_type != 'V') || get3(d->dr_length) != 1) sql_raise(kErrExcludeType);
  // The position is copied, so the column has to be placed before the exclusion is read.
  c->exclude_pos = static_cast<int32_t>(get3(d->dr_position));
  role_set(d, kRoleExclude);
  // Stored last, since a non-null value is what marks the exclusion as given.
  c->exclude_values = dup(v.c_str());
}

void ddl_schema_exclude(const char* column_name, const char* values) {
  DefinitionContext* c = current();
  if (c->alter_flags & kAlterExclude) sql_raise(kErrExcludeSecond);
  c->alter_flags |= kAlterExclude;
  xfree(c->exclude_values);
  xfree(c->exclude_column);
  // Nulled straight after the release: the checks below can raise, and the context is still
  // released after that, which would free the old texts a second time.
  c->exclude_values = c->exclude_column = nullptr;
  // Without a column the exclusion is removed: the flag is set and both texts stay null.
  if (column_name == nullptr) return;
  c->exclude_values = dup(exclude_values_check(values).c_str());
  c->exclude_column = dup(column_name);
}

// In a CREATE the bits of several clauses add up, so 1 and then 4 give 5. In an ALTER the value is
// replaced and the last clause counts.
void ddl_revoke(int32_t privileges, int alter) {
  DefinitionContext* c = current();
  if (alter) {
    c->privileges = static_cast<uint8_t>(privileges);
    c->alter_flags |= kAlterRevoke;
  } else {
    c->privileges = static_cast<uint8_t>(c->privileges | privileges);
  }
}

void ddl_partition(const char* column_name, const char* value) {
  DefinitionContext* c = current();
  const int32_t n = checked_number(value, kErrPartition);
  if (ddl_name_fits(std::strlen(column_name)) != 0) sql_raise(kErrStampName);
  DictRecord* d = column_find_blind(c, column_name);
  if (d == nullptr) sql_raise(kErrStampMissing);
  if (std::strchr("PBS", d->dr_type) == nullptr || d->dr_type == '\0') sql_raise(kErrUserstampType);
  c->partition_value = n;
  // Points into the column chain and owns nothing, so it is valid only as long as the context
  // keeps its columns.
  c->partition_column = d;
  role_set(d, kRolePartition);
}

void ddl_row_dependencies(int on) { current()->row_dependencies = static_cast<uint8_t>(on != 0); }

void ddl_use_vrcn(int on, int alter) {
  DefinitionContext* c = current();
  c->use_vrcn = static_cast<uint8_t>(on != 0);
  if (alter) c->alter_flags |= kAlterUseVrcn;
}

// ---- indexes and word indexes ---------------------------------------------------------------

int ddl_index_suffix_check(const char* suffix, char letter, int highest, int32_t* value) {
  // Takes '_', the letter in either case and a number. With letter A and highest 18, "_a7" stores
  // 7 and returns 0, "_B7" returns 493 and "_A19" returns 494. value is written only on success.
  if (suffix[0] != '_') return kErrIndexNameFormat;
  char l = suffix[1];
  if (l >= 'a' && l <= 'z') l = static_cast<char>(l - 'a' + 'A');
  if (l != letter || suffix[2] == '\0') return kErrIndexNameFormat;
  const int32_t n = decimal_value(suffix + 2);
  // decimal_value skips blanks, so they are looked for separately; "_A1 2" would otherwise pass as
  // 12.
  if (n < 0 || std::strchr(suffix + 2, ' ') != nullptr) return kErrIndexNameFormat;
  if (n < 1 || n > highest) return kErrIndexNameRange;
  *value = n;
  return 0;
}

// Returns the error number instead of raising it. It fills the last part of the chain, so a second
// call without ddl_key_next in between overwrites the first key.
int ddl_key_add(const char* name, int32_t subscript, int descending) {
  if (ddl_name_fits(std::strlen(name)) != 0) return kErrNameLength;
  DefinitionContext* c = current();
  if (c->keys.last == nullptr) key_append(c->keys);
  KeyPart* k = c->keys.last;
  replace_text(k->name, name);
  k->subscript = subscript;
  k->descending = descending != 0;
  return 0;
}

void ddl_key_substring(const char* name, int32_t subscript, int32_t offset, int32_t length, int descending) {
  if (offset < -127 || offset > 127) sql_raise(kErrSubstrOffset);
  if (length >= 256) sql_raise(kErrSubstrLength);
  // Comes before the substring fields are set, because it makes the part when the chain is still
  // empty.
  if (const int e = ddl_key_add(name, subscript, descending); e != 0) sql_raise(e);
  KeyPart* k = current()->keys.last;
  k->substring = 1;
  k->offset = offset;
  k->substring_length = length;
}

void ddl_order_key_set(const char* name, int32_t subscript, int check) {
  // With check 0 a name over the length limit is accepted.
  if (check && ddl_name_fits(std::strlen(name)) != 0) sql_raise(kErrNameLength);
  DefinitionContext* c = current();
  if (c->order_keys.last == nullptr) key_append(c->order_keys);
  replace_text(c->order_keys.last->name, name);
  c->order_keys.last->subscript = subscript;
}

ParseNode* ddl_index_define(ParseContext* ctx, int32_t uniqueness, const char* index_name, const char* table_name,
                            int32_t compression, const char* tablespace) {
  DefinitionContext* c = current();
  int32_t number = 0;
  // The index name is the table's name, "_A" and a number from 1 to 18, so EMP_A3 on table EMP
  // gives 3.
  if (const int e = index_name_check(index_name, table_name, 'A', 18, &number); e != 0) sql_raise(e);
  // In an index definition count holds the index number and not a number of columns.
  // definition_dump prints it as "index" and duplicates as "kind".
  c->count = number;
  c->duplicates = uniqueness;
  c->packing = compression;
  if (tablespace != nullptr) replace_text(c->tablespace, tablespace);
  if (ddl_short_names) {
    replace_text(c->dictionary_path, table_name);
    // This step takes no argument, so it runs while the context is still the current one;
    // index_node takes it off the stack.
    ddl_dictionary_key();
  }
  return index_node(ctx, c, table_name, number);
}

void ddl_word_max(const char* value) {
  const int32_t n = checked_number(value, kErrWordLength);
  if (n > 16) sql_raise(kErrWordLength);
  current()->max_word = n;
}

void ddl_word_min(const char* value) {
  const int32_t n = checked_number(value, kErrWordLength);
  if (n < 2) sql_raise(kErrWordLength);
  current()->min_word = n;
}

void ddl_word_icu(const char* value) {
  const int32_t n = checked_number(value, kErrIcu);
  if (n <= 0) sql_raise(kErrIcu);
  current()->icu_version = n;
}

void ddl_word_nonalpha(const char* text) {
  if (std::strlen(text) > 16) sql_raise(kErrNonalpha);
  // An empty text is stored as one blank, so a given option is not empty.
  replace_text(current()->nonalpha, text[0] == '\0' ? " " : text);
}

void ddl_word_noise(const char* text) { replace_text(current()->noise_file, text); }
void ddl_word_break() { current()->break_flags |= 1; }
void ddl_word_normalize() { current()->normalize_flags |= 1; }

ParseNode* ddl_word_index_define(ParseContext* ctx, const char* index_name, const char* table_name, int order,
                                 const char* order_name) {
  DefinitionContext* c = current();
  int32_t number = 0;
  if (const int e = index_name_check(index_name, table_name, 'W', 4, &number); e != 0) sql_raise(e);
  int32_t ordering = 0;
  // With order 0 the word index follows an index of the same table: its name must end in "_A" and
  // 1 to 18, that number is kept and the order keys are dropped. Any other value keeps the keys
  // and leaves the number at 0. Every fault in the name is reported as 492.
  if (order == 0) {
    if (index_name_check(order_name, table_name, 'A', 18, &ordering) != 0) sql_raise(kErrIndexName);
    keys_free(c->order_keys);
  }
  replace_text(c->dictionary_path, table_name);
  // A word index keeps its own number and that of its ordering index in two fields which a table
  // definition uses for its options.
  c->extent = number;
  c->rows = ordering;
  // 0 stands for a limit not given, so a stated maximum of 0 becomes 8 too. The comparison follows
  // the defaults: a minimum of 9 alone fails against the 8.
  if (c->min_word == 0) c->min_word = 3;
  if (c->max_word == 0) c->max_word = 8;
  if (c->max_word < c->min_word) sql_raise(kErrWordLength);
  return index_node(ctx, c, table_name, number);
}

// ---- table definition -----------------------------------------------------------------------

ParseNode* ddl_table_define(ParseContext* ctx, const char* table_name, ParseNode* node, int temporary) {
  DefinitionContext* c = current();
  // Tested at the end because the type need not be known yet while the columns are being read.
  if (c->type > 6) {
    if (c->overlaps_used) sql_raise(kErrOverlapsType7);
    if (c->alias_used) sql_raise(kErrAliasType7);
  }
  DictRecord* last = c->first_column;
  while (last != nullptr && last->dr_next != nullptr) last = last->dr_next;
  c->current_column = last;
  const int32_t count = c->count;  // the "$" records are not columns
  if (c->name_count > 0) {
    // 3 plus each name's length and 1: the names AB and C give 3 + 3 + 2 = 8, and the context's
    // total grows by 13.
    int32_t size = 3;
    for (int i = 0; i < c->name_count; ++i) size += static_cast<int32_t>(std::strlen(c->names[i])) + 1;
    DictRecord* d = attribute_record(c, "$NAME", size, size + 5);
    d->dr_titles = static_cast<char**>(xmalloc(sizeof(char*) * static_cast<size_t>(c->name_count)));
    for (int i = 0; i < c->name_count; ++i) {
      // The texts move to the record and the slots are nulled, so each text is freed once.
      d->dr_titles[i] = c->names[i];
      c->names[i] = nullptr;
    }
    d->dr_title_count = c->name_count;
    c->name_count = 0;
  }
  auto text_record = [c](const char* name, const char* text) {
    // Neither an absent nor an empty text leaves a record.
    if (text == nullptr || text[0] == '\0') return;
    const int32_t n = static_cast<int32_t>(std::strlen(text));
    attribute_record(c, name, n + 3, n + 8);
  };
  text_record("$IPREFIX", c->iprefix_text);
  text_record("$EDIT", c->noedit_text);
  text_record("$XCLUDE", c->exclude_values);
  if (c->serial_kind != 0) {
    const int32_t n = c->serial_column != nullptr ? static_cast<int32_t>(std::strlen(c->serial_column)) : 0;
    attribute_record(c, "$SERIAL", n + 4, n + 9);
  }
  // Set before the "$ATTRIBUTE" record is made, so row dependencies take the place of an attribute
  // text given earlier.
  if (c->row_dependencies) replace_text(c->attribute_text, "ROWDEPENDENCIES");
  text_record("$ATTRIBUTE", c->attribute_text);
  if (c->use_vrcn) attribute_record(c, "$USE_VRCN", 4, 9);
  if (temporary) attribute_record(c, "$TEMP", 4, 9);
  c->count = count;
  // Without a node from the caller a new one is made and becomes the statement's tree. A node
  // passed in only receives the context.
  if (node == nullptr) {
    node = node_new_op(ctx, NODE_DDL_TABLE, nullptr, nullptr, 0);
    node->left_block = text_dup(table_name);
    statement_tree_set(ctx, node);
  }
  node->work = c;
  ddl_context_handed(ctx);
  return node;
}

// ---- dump -----------------------------------------------------------------------------------

namespace {

std::string field_text(const char* field, size_t width) { return std::string(field, field_length(field, width)); }

void add_option(std::string& out, const char* name, const std::string& value) {
  out += ' ';
  out += name;
  out += '=';
  out += value;
}

// Appends one column and leaves out what has no value. A column QTY of type S at position 2 with
// length 4 begins "QTY S@2/4", and the line ends with the column's size.
void dump_column(const DictRecord* d, std::string& out) {
  out += d->dr_name;
  // The '$' records have no layout worth showing, only a size and, for "$NAME", the names.
  if (d->dr_name[0] == '$') {
    out += "/" + std::to_string(d->dr_schema_size);
    for (int i = 0; i < d->dr_title_count; ++i) out += std::string(i == 0 ? " '" : ",'") + d->dr_titles[i] + "'";
    return;
  }
  out += ' ';
  out += d->dr_type == ' ' ? '-' : d->dr_type;
  const uint32_t position = get3(d->dr_position);
  out += '@' + (position == kPositionNotGiven ? std::string("-") : std::to_string(position)) + '/' +
         std::to_string(get3(d->dr_length));
  const std::string picture = field_text(d->dr_picture, kDictPictureWidth);
  if (!picture.empty()) out += " pic'" + picture + "'";
  const std::string display = field_text(d->dr_display, kDictDisplayWidth);
  // Shown only where it differs from the picture, which the builders often make equal.
  if (!display.empty() && display != picture) out += " disp'" + display + "'";
  if (d->dr_digits != 0 || d->dr_decimals != 0)
    out += " p" + std::to_string(d->dr_digits) + "," + std::to_string(d->dr_decimals);
  if (d->dr_numeric_form != ' ') out += std::string(" form") + d->dr_numeric_form;
  const std::string occurs = field_text(d->dr_occurs, kDictOccursWidth);
  if (!occurs.empty()) out += " occurs" + occurs;
  if (d->dr_extra_number != 0) out += " role" + std::to_string(d->dr_extra_number);
  if (d->dr_nullability != 0) out += d->dr_nullability == 2 ? " notnull" : " null";
  if (d->dr_default_kind != 0)
    out += " default" + std::to_string(d->dr_default_kind) + (d->dr_default_text != nullptr ? std::string("'") + d->dr_default_text + "'" : "");
  const std::string alias = field_text(d->dr_alias, kDictAliasWidth);
  if (!alias.empty()) out += " alias'" + alias + "'";
  if (d->dr_extra22[0] != ' ')
    out += " over'" + field_text(reinterpret_cast<const char*>(d->dr_extra22), kDictNameWidth) + "'+" +
           std::to_string((d->dr_extra22[20] << 8) | d->dr_extra22[21]);
  if (d->dr_extra16_set == 'Y') out += " range";
  if (d->dr_totalled == 'Y') out += " totalled";
  if (d->dr_validate_kind != ' ') out += std::string(" validate") + d->dr_validate_kind + "'" + field_text(d->dr_validate_list, kDictValidateWidth) + "'";
  if (d->dr_priority[0] != ' ' || d->dr_priority[1] != ' ' || d->dr_priority[2] != ' ')
    out += " prio'" + std::string(d->dr_priority, kDictPriorityWidth) + "'";
  if (d->dr_title[0] != '\0') {
    out += " title";
    for (int i = 0; i < d->dr_title_count; ++i) out += std::string(i == 0 ? "'" : ",'") + d->dr_titles[i] + "'";
  }
  const std::string special = field_text(d->dr_special, kDictSpecialWidth);
  if (!special.empty()) out += " special'" + special + "'";
  if (d->dr_preval != 0 || d->dr_postval != 0) out += " val" + std::to_string(d->dr_preval) + "," + std::to_string(d->dr_postval);
  if (d->dr_sequence != 0) out += " seq" + std::to_string(d->dr_sequence);
  out += " /" + std::to_string(d->dr_schema_size);
}

void dump_keys(const char* label, const KeyChain& chain, std::string& out) {
  if (chain.first == nullptr) return;
  out += std::string(" ") + label + "(";
  for (const KeyPart* k = chain.first; k != nullptr; k = k->next) {
    // A part that was appended but not yet filled has no name.
    out += k->name != nullptr ? k->name : "?";
    if (k->subscript != 0) out += "(" + std::to_string(k->subscript) + ")";
    if (k->substring) out += " substr" + std::to_string(k->offset) + "," + std::to_string(k->substring_length);
    if (k->descending) out += " desc";
    if (k->next != nullptr) out += ", ";
  }
  out += ")";
}

}  // namespace

// Writes a definition as one line of text. Options that still have their preset are left out, so
// the unset values used here have to agree with push_bare: case 3, pctfree -1, temporary 1 and
// update 'Y'.
std::string definition_dump(const DefinitionContext* c) {
  std::string out = "{";
  if (c == nullptr) return out + "}";
  bool first = true;
  for (const DictRecord* d = c->first_column; d != nullptr; d = d->dr_next) {
    if (d->dr_name[0] == '\0' && d->dr_type == ' ') continue;  // a record no column filled
    if (!first) out += "; ";
    first = false;
    dump_column(d, out);
  }
  out += first ? "size=" : "; size=";
  out += std::to_string(c->schema_size);
  auto text_opt = [&out](const char* name, const char* text) {
    if (text != nullptr) add_option(out, name, std::string("'") + text + "'");
  };
  auto num_opt = [&out](const char* name, int32_t value, int32_t unset) {
    if (value != unset) add_option(out, name, std::to_string(value));
  };
  // Left out without columns, because count is then the index number, which is printed further
  // down.
  if (c->first_column != nullptr) num_opt("count", c->count, 1);
  num_opt("rows", c->rows, 0);
  num_opt("reclen", c->reclen, 0);
  num_opt("extent", c->extent, 0);
  num_opt("type", c->type, 0);
  num_opt("packing", c->packing, 0);
  num_opt("blocklen", c->blocklen, 0);
  num_opt("pctfree", c->pctfree, -1);
  text_opt("name", c->name_text);
  for (int i = 0; i < c->name_count; ++i) text_opt("names", c->names[i]);
  text_opt("noedit", c->noedit_text);
  text_opt("path", c->path);
  text_opt("tablespace", c->tablespace);
  text_opt("iprefix", c->iprefix_text);
  num_opt("case", c->col_mode, 3);
  if (c->update_flag != 'Y') add_option(out, "update", std::string(1, static_cast<char>(c->update_flag)));
  if (c->serial_kind != 0) add_option(out, "serial", std::string(1, c->serial_kind) + (c->serial_column != nullptr ? std::string(" ") + c->serial_column : ""));
  num_opt("serialdefault", c->serial_default, 0);
  num_opt("datestamp", c->datestamp_pos, 0);
  num_opt("userstamp", c->userstamp_pos, 0);
  num_opt("userstamplen", c->userstamp_length, 0);
  num_opt("timestamp", c->timestamp_pos, 0);
  num_opt("typestamp", c->typestamp_pos, 0);
  text_opt("timestampcol", c->timestamp_column);
  text_opt("userstampcol", c->userstamp_column);
  text_opt("typestampcol", c->typestamp_column);
  text_opt("exclude", c->exclude_values);
  num_opt("excludepos", c->exclude_pos, 0);
  text_opt("excludecol", c->exclude_column);
  num_opt("revoke", c->privileges, 0);
  if (c->partition_column != nullptr) add_option(out, "partition", std::string(c->partition_column->dr_name) + " " + std::to_string(c->partition_value));
  text_opt("attribute", c->attribute_text);
  num_opt("vrcn", c->use_vrcn, 0);
  num_opt("temporary", c->temporary_kind, 1);
  if (c->alter_flags != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", c->alter_flags);
    add_option(out, "alter", hex);
  }
  num_opt("schemaonly", c->schema_only, 0);
  dump_keys("keys", c->keys, out);
  // A word index sets dictionary_path and keeps its number in extent, so it is not printed here.
  if (c->keys.first != nullptr && c->dictionary_path == nullptr) {
    add_option(out, "index", std::to_string(c->count));
    add_option(out, "kind", std::to_string(c->duplicates));
  }
  dump_keys("order", c->order_keys, out);
  num_opt("min", c->min_word, 0);
  num_opt("max", c->max_word, 0);
  num_opt("icu", c->icu_version, 0);
  num_opt("break", c->break_flags, 0);
  num_opt("normalize", c->normalize_flags, 0);
  text_opt("nonalpha", c->nonalpha);
  text_opt("noise", c->noise_file);
  text_opt("table", c->dictionary_path);
  return out + "}";
}

}  // namespace vorn
