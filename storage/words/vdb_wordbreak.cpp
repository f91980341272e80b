// Word breaking (see vdb_wordbreak.h).

#include "storage/words/vdb_wordbreak.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "runtime/base/heap.h"
#include "runtime/codec/utf8.h"
#include "storage/core/vdb_table.h"
#include "storage/field/vdb_field.h"
#include "storage/schema/vdb_chars.h"
#include "storage/schema/vdb_column.h"
#include "storage/words/vdb_words_layout.h"

namespace vorn {
namespace {

// Turns column values or a query text into a linked list of word nodes. words_of_row makes a text
// of each usable column and passes it to words_of_text, which sets it on the scan, pulls words
// with next_word until none is left, filters them and pushes the kept ones; the row's list is then
// sorted once. The WordScan carries the shared state: the text, the read position, the ICU
// iterator and the list. It must be initialised before use and released afterwards, also after a
// failure, because words already pushed stay in its list.
constexpr uint32_t kReplaceLimit = 1414;  // replace entries exist for code points up to here
constexpr int32_t kIcuSubstitute = 0x20;
constexpr uint32_t kUtf8BytesPerUnit = 3;  // most UTF-8 bytes one UTF-16 unit can need

bool is_white(uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The positions start at -1 because 0 is a valid byte position. The ICU path leaves these values
// as they are, so words_of_text never moves the position back for it.
void stats_init(WordStats* s) { *s = WordStats{0, 0, 0, 0, -1, -1}; }

void close_iterator(WordScan* scan) {
  if (scan->iterator != nullptr && scan->icu != nullptr) scan->icu->ubrk_close(scan->iterator);
  scan->iterator = nullptr;
}

// Reads one word from the position on, counting characters against the width and bytes against the
// room. Separators before the first character are skipped; the first one after it ends the word.
// With 3-byte characters and 16 bytes of room, five fit (15 bytes) and the sixth, needing 18, is
// passed over.
size_t next_word_plain(WordScan* scan, WordStats* st, char* word, size_t capacity) {
  const WordIndexDesc* d = scan->desc;
  const size_t room = std::min<size_t>(capacity, kWordBytesMax);
  const uint32_t width = d->width;
  const char* text = scan->text;
  const size_t n = scan->text_length;
  size_t pos = scan->position;
  size_t len = 0;
  // Once set, the remaining word characters are read but not stored, so the tail of a cut word
  // does not come back as a word of its own.
  bool full = false;
  auto note_first = [&](size_t at) {
    if (st->first < 0) st->first = static_cast<int32_t>(at);
  };
  while (pos < n) {
    const auto c = static_cast<uint8_t>(text[pos]);
    if (is_white(c)) {
      ++pos;
      if (st->chars > 0) break;
      continue;
    }
    if (c < 0x80) {
      // The map gives the byte to store, not just a yes or no; 0 makes the character a separator.
      const uint8_t m = d->char_map[c];
      if (m == 0) {
        ++pos;
        if (st->chars > 0) break;
        continue;
      }
      // The position is not advanced, so this character starts the next word. After a single wide
      // character it would join the word instead.
      if (st->wide >= 2) break;  // stays for the next word
      if (!full && (st->chars >= width || len >= room)) full = true;
      if (full) {
        ++pos;
        continue;
      }
      note_first(pos);
      word[len++] = static_cast<char>(m);
      ++st->chars;
      if (is_dash_or_dot(m)) {
        ++st->dashes;
        if (st->first_dash < 0) st->first_dash = static_cast<int32_t>(pos);
      }
      if (is_digit_or_dot(m)) ++st->digits;
      ++pos;
      continue;
    }
    uint32_t cp = 0;
    const int k = utf8_decode(&cp, text + pos, static_cast<ptrdiff_t>(n - pos));
    if (k < 0) {  // an invalid sequence is a separator
      ++pos;
      if (st->chars > 0) break;
      continue;
    }
    size_t rep_length = 0;
    const char* rep = replace_lookup(cp, d, &rep_length);
    if (rep != nullptr) {
      if (!full && (st->chars >= width || len >= room)) full = true;
      if (!full) {
        // A replacement that does not fit in the room left is passed over;
        // the word goes on with the characters after it.
        const ptrdiff_t rc = utf8_count(rep, static_cast<ptrdiff_t>(rep_length));
        if (rc >= 0 && st->chars + static_cast<uint32_t>(rc) <= width && len + rep_length <= room) {
          note_first(pos);
          std::memcpy(word + len, rep, rep_length);
          len += rep_length;
          st->chars = static_cast<uint8_t>(st->chars + rc);
        }
      }
      pos += static_cast<size_t>(k);
      continue;
    }
    // The separator is consumed even when it ends the word, so the next call starts behind it.
    if (!is_word_char(cp, d)) {
      pos += static_cast<size_t>(k);
      if (st->chars > 0) break;
      continue;
    }
    const uint32_t u = unicode_upper_char(cp);
    const int ulen = utf8_len(u);
    if (!full && (st->chars >= width || len >= room)) full = true;
    // A character whose upper-case form does not fit in the room left is
    // passed over like a replacement that does not fit.
    if (full || ulen < 0 || len + static_cast<size_t>(ulen) > room) {
      pos += static_cast<size_t>(k);
      continue;
    }
    const bool wide = is_wide_char(u) != 0;
    // Also leaves the position alone: two letters followed by a wide character give the letters
    // now and the wide character on the next call. A word holding wide characters therefore begins
    // with one.
    if (wide && st->chars > 0 && st->wide == 0) break;  // the word ends before it
    note_first(pos);
    len += static_cast<size_t>(utf8_encode(word + len, static_cast<ptrdiff_t>(room - len), u));
    ++st->chars;
    pos += static_cast<size_t>(k);
    if (wide) {
      ++st->wide;
      if ((d->flags & kWsFlagWideAlone) != 0) break;
    }
  }
  scan->position = pos;
  return len;
}

// Opens the iterator on the first call for a text and returns one segment per call after that.
// Here the position counts UTF-16 units of the folded text, not bytes of the original.
size_t next_word_icu(WordScan* scan, char* word, size_t capacity, WordStatusArea* area) {
  if (scan->icu == nullptr) {
    StatusCode s = kStatusOk;
    scan->icu = icu_binding(scan->desc->icu_version, &s);
    if (scan->icu == nullptr) {
      area->status = s;
      return 0;
    }
  }
  const IcuEntries* icu = scan->icu;
  if (scan->iterator == nullptr) {
    uint16_t units[kIcuUnits];
    int32_t count = 0;
    int error = 0;
    const auto src_length = static_cast<int32_t>(std::min<size_t>(scan->text_length, INT32_MAX));
    icu->u_strFromUTF8WithSub(units, kIcuUnits, &count, scan->text, src_length, kIcuSubstitute, nullptr, &error);
    // ICU reports the length the whole text needs, even beyond the buffer: a text of 100 units
    // reports 100 and is taken as 32.
    count = std::clamp<int32_t>(count, 0, kIcuUnits);
    // Reset before each call, because ICU functions do nothing when they are entered with a
    // failure code.
    error = 0;
    int32_t folded = icu->u_strFoldCase(scan->folded, kIcuUnits, units, count, 0, &error);
    scan->folded_length = std::clamp<int32_t>(folded, 0, kIcuUnits);
    error = 0;
    // The iterator works on the scan's own buffer, which has to stay in place and unchanged until
    // the iterator is closed.
    scan->iterator = icu->ubrk_open(kIcuBreakWord, "", scan->folded, scan->folded_length, &error);
    if (scan->iterator == nullptr) return 0;
    scan->position = static_cast<size_t>(std::max<int32_t>(icu->ubrk_first(scan->iterator), 0));
  }
  for (;;) {
    const int32_t next = icu->ubrk_next(scan->iterator);
    if (next == kIcuDone) return 0;
    const auto from = static_cast<int32_t>(scan->position);
    // Moved before the test below, so a skipped segment also shifts the start of the next one.
    scan->position = static_cast<size_t>(next);
    if (icu->ubrk_getRuleStatus(scan->iterator) < kIcuWordNone || next <= from) continue;
    // The conversion writes whole characters only and reports the length the
    // whole segment needs, so a segment longer than the word is converted
    // whole and cut at the last character that ends within the word.
    char whole[kIcuUnits * kUtf8BytesPerUnit];
    int32_t out = 0;
    int error = 0;
    const int32_t units = std::min<int32_t>(next, static_cast<int32_t>(kIcuUnits)) - from;
    if (units <= 0) return 0;
    icu->u_strToUTF8WithSub(whole, static_cast<int32_t>(sizeof whole), &out, scan->folded + from, units,
                            kIcuSubstitute, nullptr, &error);
    const size_t cap = std::min<size_t>(capacity, kWordBytesMax);
    const size_t got = static_cast<size_t>(std::clamp<int32_t>(out, 0, static_cast<int32_t>(sizeof whole)));
    size_t length = 0;
    while (length < got) {
      const auto lead = static_cast<unsigned char>(whole[length]);
      const int step = lead < 0x80 ? 1 : utf8_seq_len(lead);
      // Stops before a character that would cross the limit: with a cap of 16, 3-byte characters
      // end at 15 bytes.
      if (step <= 0 || length + static_cast<size_t>(step) > cap || length + static_cast<size_t>(step) > got) break;
      length += static_cast<size_t>(step);
    }
    std::memcpy(word, whole, length);
    return length;
  }
}

// Adds a node for every run of digits and points of the word at least
// `minimum` long. False when a node cannot be had.
bool push_digit_runs(WordScan* scan, const char* word, size_t length, uint32_t minimum, uint8_t tag, int* added) {
  size_t i = 0;
  while (i < length) {
    if (!is_digit_or_dot(static_cast<uint8_t>(word[i]))) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < length && is_digit_or_dot(static_cast<uint8_t>(word[j]))) ++j;
    if (j - i >= minimum) {
      if (!word_list_push(scan, word + i, j - i, tag)) return false;
      ++*added;
    }
    i = j;
  }
  return true;
}

}  // namespace

// ---- Character tests -------------------------------------------------------------------

int is_word_char(uint32_t cp, const WordIndexDesc* d) {
  if (unicode_is_alphabetic(cp)) return 1;
  for (uint32_t i = 0; i < d->extra_point_count; ++i) {
    if (d->extra_points[i] == cp) return 1;
  }
  return 0;
}

const char* replace_lookup(uint32_t cp, const WordIndexDesc* d, size_t* length) {
  // The limit applies to cp itself, before its upper-case form is taken for the lookup.
  if (cp > kReplaceLimit || d->replace == nullptr) return nullptr;
  const char* r = replace_table_find(d->replace, unicode_upper_char(cp));
  if (r != nullptr && length != nullptr) *length = std::strlen(r);
  return r;
}

int is_dash_or_dot(uint8_t byte) { return byte == '-' || byte == '.'; }
int is_digit_or_dot(uint8_t byte) { return (byte >= '0' && byte <= '9') || byte == '.'; }

int word_compare_asc(const char* a, const char* b) { return std::strcmp(a, b); }
int word_compare_desc(const char* a, const char* b) { return std::strcmp(b, a); }

int word_nodes_match(const WordNode* a, const WordNode* b, int exact) {
  if (exact) return a->tag == b->tag && std::strcmp(a->word, b->word) == 0;
  return std::strncmp(a->word, b->word, a->length) == 0;
}

// ---- Scans -----------------------------------------------------------------------------

void word_scan_init(WordScan* scan, WordIndexDesc* desc, const uint8_t* row) {
  // Zeroing gives null pointers, an empty list and index mode. A scan in use must be released
  // first, or its list, buffers and iterator are lost.
  std::memset(scan, 0, sizeof(WordScan));
  scan->desc = desc;
  scan->row = row;
}

void word_list_free(WordScan* scan) { word_list_clear(&scan->list); }

void word_scan_release(WordScan* scan) {
  word_list_free(scan);
  close_iterator(scan);
  heap_free(scan->sort_key);
  scan->sort_key = nullptr;
  heap_free(scan->text_copy);
  scan->text_copy = nullptr;
}

bool word_list_push(WordScan* scan, const char* bytes, size_t length, uint8_t tag) {
  WordNode* n = word_node_new(bytes, length, tag);
  if (n == nullptr) return false;
  // Nodes go in front, so until word_list_sort runs the list is in reverse order of discovery.
  n->link.next = scan->list.head;
  scan->list.head = n;
  ++scan->list.count;
  return true;
}

bool scan_set_text(WordScan* scan, const char* text, size_t length, uint8_t tag) {
  // next_word_icu opens an iterator only when there is none, so one left over would go on breaking
  // the previous text.
  close_iterator(scan);
  heap_free(scan->text_copy);
  scan->text_copy = nullptr;
  if (scan->desc->width_normalise != 0 && length > 0) {
    auto* copy = static_cast<char*>(heap_alloc(length + 1));
    if (copy == nullptr) return false;
    std::memcpy(copy, text, length);
    copy[length] = 0;
    width_normalise(copy, &length, 0);
    scan->text_copy = copy;
    text = copy;
  }
  // Without normalising, the scan only points at the caller's bytes, which must stay valid while
  // words are read.
  scan->text = text;
  scan->text_length = length;
  scan->tag = tag;
  scan->position = 0;
  return true;
}

size_t next_word(WordScan* scan, WordStats* stats, char* word, size_t capacity, WordStatusArea* area) {
  stats_init(stats);
  if (scan->desc->icu_version != 0) return next_word_icu(scan, word, capacity, area);
  return next_word_plain(scan, stats, word, capacity);
}

// Breaks one text, decides for each word whether to keep it, and in index mode may move the
// position back so that later parts of a compound are found as words too.
int words_of_text(WordScan* scan, const char* text, size_t length, int numeric, uint8_t tag, WordStatusArea* area) {
  std::memset(area, 0, sizeof(WordStatusArea));
  if (!scan_set_text(scan, text, length, tag)) {
    area->status = kWsStatusNodeMemory;
    return 0;
  }
  const WordIndexDesc* d = scan->desc;
  const bool wide_alone = (d->flags & kWsFlagWideAlone) != 0;
  const bool query = scan->mode == kScanModeQuery;
  int added = 0;
  // Holds the first short word a query would lose, for use when nothing else is kept.
  char remembered[kWordBytesMax + 1] = {};
  size_t remembered_length = 0;
  for (;;) {
    WordStats st;
    char word[kWordBytesMax + 1] = {};
    // The array is one byte longer than the capacity passed, which leaves room for the terminator
    // the set lookups need.
    const size_t len = next_word(scan, &st, word, kWordBytesMax, area);
    if (len == 0) break;
    word[len] = 0;
    // Not reset between words, so after a wide character the later words of a query skip the
    // length test.
    if (query && st.wide > 0) scan->text_had_wide = 1;
    const bool all_digits = st.digits == st.chars;
    bool keep;
    // These words are kept unless excluded, whatever their length. A lone wide character or a word
    // below the minimum length is kept only if the include set names it.
    if (numeric || all_digits || (query && scan->text_had_wide) || st.wide >= 2 || (st.wide >= 1 && wide_alone)) {
      keep = !wordset_contains(&d->exclude, word);
    } else if (st.wide == 1 && st.chars == 1) {
      keep = wordset_contains(&d->include, word);
    } else if (len < d->min_length) {
      keep = wordset_contains(&d->include, word);
      if (!keep && query && remembered_length == 0) {
        std::memcpy(remembered, word, len + 1);
        remembered_length = len;
      }
    } else {
      keep = !wordset_contains(&d->exclude, word);
    }
    if (keep) {
      if (!word_list_push(scan, word, len, tag)) {
        area->status = kWsStatusNodeMemory;
        return added;
      }
      ++added;
      // The total digit count is a cheap first test: no single run can reach the minimum when all
      // digits together do not.
      if (!query && !all_digits && st.digits >= d->min_length &&
          !push_digit_runs(scan, word, len, d->min_length, tag, &added)) {
        area->status = kWsStatusNodeMemory;
        return added;
      }
    }
    if (!query) {
      if (st.wide > 2 || (st.wide > 0 && st.wide < st.chars)) {
        // One byte on is inside the first wide character, whose remaining bytes are passed as
        // invalid. If three wide characters fit the width, the first word has all three and the
        // second the last two; with exactly two wide characters nothing is read again.
        scan->position = static_cast<size_t>(st.first) + 1;  // overlapping pieces of wide text
      } else if (st.dashes > 0 && st.dashes < st.chars && st.first_dash >= 0 &&
                 static_cast<size_t>(st.first_dash) + 1 < scan->text_length) {
        // If the map keeps letters and dashes, "A-B-C" gives "A-B-C", then "B-C", then "C". Each
        // restart lies behind the dash, so the loop ends.
        scan->position = static_cast<size_t>(st.first_dash) + 1;
      }
    }
  }
  // A length of 0 also means an ICU failure, which must not be hidden by adding the remembered
  // word.
  if (area->status != kStatusOk) return added;
  // A query made only of short words outside the include set still yields its first one.
  if (query && added == 0 && remembered_length > 0) {
    if (!word_list_push(scan, remembered, remembered_length, tag)) {
      area->status = kWsStatusNodeMemory;
      return 0;
    }
    return 1;
  }
  return added;
}

StatusCode words_of_row(VdbTable* t, WordScan* scan) {
  const bool blind = wsidx_tag_mode(t) == kWsTagModeColumnBlind;
  if (scan->row == nullptr || !row_is_indexable(t, scan->row)) return kStatusOk;
  const WordIndexDesc* d = scan->desc;
  WordStatusArea area{};
  for (uint32_t k = 0; k < d->column_count && k < kWsMaxColumns; ++k) {
    const uint16_t col = d->columns[k];
    // Column references are 1-based, and 0 marks none.
    if (col == 0 || col > t->column_count) continue;
    const ColumnDesc* c = &t->columns[col - 1];
    // Keeps every read below inside the record.
    if (c->length <= 0 || c->position + c->length > t->record_length) continue;
    // The tag is the place in the index's column list, not the table's column number.
    const auto tag = static_cast<uint8_t>(blind ? 0 : k);
    const char* field = reinterpret_cast<const char*>(scan->row) + c->position;
    char number[64];
    switch (c->type) {
      case kColumnChar:
      case kColumnLongChar:
      case kColumnVarchar: {
        if (c->occurs < 0) break;
        const int n = c->occurs > 0 ? c->occurs : 1;
        // An array column is broken element by element: length 60 with 3 occurrences gives three
        // texts of 20 bytes, so no word spans two elements.
        const size_t each = static_cast<size_t>(c->length / n);
        for (int e = 0; e < n && each > 0; ++e) {
          words_of_text(scan, field + e * each, each, 0, tag, &area);
          if (area.status != kStatusOk) return area.status;
        }
        break;
      }
      case kColumnNumber:
      case kColumnDecimal: {
        double v = 0;
        const int r =
            c->type == kColumnNumber ? field_decode_number(scan->row, &v, c) : field_decode_decimal(scan->row, &v, c);
        if (r != 0) break;
        // The absolute value keeps a minus sign out of the word. With precision 8 and scale 2,
        // -12.5 becomes "12.50" padded to 9 characters, and the leading blanks are skipped as
        // white space.
        std::snprintf(number, sizeof number, "%*.*f", c->precision + 1, c->scale, std::fabs(v));
        words_of_text(scan, number, std::strlen(number), 1, tag, &area);
        if (area.status != kStatusOk) return area.status;
        break;
      }
      case kColumnInteger: {
        std::snprintf(number, sizeof number, "%u", field_get_binary(scan->row, c));
        words_of_text(scan, number, std::strlen(number), 1, tag, &area);
        if (area.status != kStatusOk) return area.status;
        break;
      }
      default:
        break;
    }
  }
  word_list_sort(scan, blind ? 1 : 0);
  return kStatusOk;
}

void word_list_sort(WordScan* scan, int column_blind) {
  if (scan->list.count < 2) return;
  std::vector<WordNode*> nodes;
  nodes.reserve(scan->list.count);
  for (WordNode* n = scan->list.head; n != nullptr; n = n->link.next) nodes.push_back(n);
  // Equal words are ordered by descending tag, so nodes equal in both word and tag end up side by
  // side.
  std::sort(nodes.begin(), nodes.end(), [column_blind](const WordNode* a, const WordNode* b) {
    const int c = word_compare_desc(a->word, b->word);
    if (c != 0) return c < 0;
    return column_blind ? false : a->tag > b->tag;
  });
  WordNode* head = nullptr;
  WordNode* tail = nullptr;
  uint32_t kept = 0;
  for (WordNode* n : nodes) {
    // Comparing with the last kept node is enough, because descending order puts the words
    // starting with a prefix directly before it. Column-blind, "CATS", "CATALOG", "CAT" keeps the
    // first two and drops "CAT".
    const bool drop =
        tail != nullptr && n->tag == tail->tag &&
        (std::strcmp(n->word, tail->word) == 0 || (column_blind && std::strncmp(n->word, tail->word, n->length) == 0));
    if (drop) {
      heap_free(n);
      continue;
    }
    // Cuts the old link, which may lead to a node freed in this loop, and ends the list if no
    // further node is kept.
    n->link.next = nullptr;
    if (tail == nullptr)
      head = n;
    else
      tail->link.next = n;
    tail = n;
    ++kept;
  }
  scan->list.head = head;
  scan->list.count = kept;
}

}  // namespace vorn
