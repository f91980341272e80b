// Word breaking: a row (or a query text) turned into the sorted word list of
// one word index. Each word column's text, or the text form of a number
// column, is broken into words by the descriptor's character rules (ASCII
// map, Unicode letters, extra characters, replace list) or, for a descriptor
// naming an ICU version, by ICU's word break iterator; words are folded to
// upper case (ICU: ICU case folding), cut to the word width W and 16 bytes,
// filtered by the minimum length and the include and exclude sets, and sorted
// descending with duplicates removed.
//
// What stays true:
// - A word is never longer than W characters nor 16 bytes; over-long words
//   are cut, never refused.
// - A word node that cannot be allocated fails the text with
//   kWsStatusNodeMemory in the status area: a row is never indexed with
//   words silently missing.
// - An ICU iterator belongs to the text it was opened on: each new text
//   closes the scan's iterator, and the scan's release closes the last.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/base/status.h"
#include "storage/words/vdb_icu.h"
#include "storage/words/vdb_wsidx.h"

namespace vorn {

struct VdbTable;

inline constexpr uint32_t kIcuUnits = 32;  // UTF-16 units of a text ICU breaks

// The state of breaking one row (or query) for one word index.
struct WordScan {
  WordList list;
  WordIndexDesc* desc;
  const uint8_t* row;
  const char* text;
  size_t text_length;
  char* text_copy;    // heap: the width-normalised text
  uint8_t* sort_key;  // heap, S bytes (maintenance)
  uint8_t row_id[kWsRowIdWidth];
  size_t position;  // next byte of the text; with ICU the last boundary
  uint8_t tag;
  void* iterator;  // ICU break iterator on `folded`
  uint16_t folded[kIcuUnits];
  int32_t folded_length;
  const IcuEntries* icu;
  int mode;               // 0 index, 1 query
  uint8_t text_had_wide;  // query mode: the text had wide characters so far
};

inline constexpr int kScanModeIndex = 0;
inline constexpr int kScanModeQuery = 1;

struct WordStats {
  uint8_t chars;
  uint8_t digits;  // digits and '.'
  uint8_t wide;
  uint8_t dashes;      // '-' and '.'
  int32_t first;       // byte position of the first character, -1 none
  int32_t first_dash;  // byte position of the first '-' or '.', -1 none
};

// The 260-byte status area of words_of_text; its first word receives a
// StatusCode.
struct WordStatusArea {
  StatusCode status;
  uint8_t rest[256];
};

void word_scan_init(WordScan* scan, WordIndexDesc* desc, const uint8_t* row);
// Frees the list, the sort-key copy and the text copy; closes the iterator.
void word_scan_release(WordScan* scan);
void word_list_free(WordScan* scan);
// Sets the current text (with the width-normalising copy when the descriptor
// asks for it). false when the copy cannot be had.
bool scan_set_text(WordScan* scan, const char* text, size_t length, uint8_t tag);

// The next word of the current text into word (capacity bytes, at most 16
// used, no terminator); returns its byte length, 0 at the end of the text or
// on an ICU failure (written into area).
size_t next_word(WordScan* scan, WordStats* stats, char* word, size_t capacity, WordStatusArea* area);
// Breaks one text and adds the words kept to the head of the scan's list.
// Returns the number of words added; area->status is 0 or the failure
// (kIcuStatusLoad, kIcuStatusEntry, kWsStatusNodeMemory).
int words_of_text(WordScan* scan, const char* text, size_t length, int numeric, uint8_t tag, WordStatusArea* area);
// The word list of the scan's row for its descriptor, sorted; an empty list
// when the row is excluded. Statuses: the area's.
StatusCode words_of_row(VdbTable* t, WordScan* scan);
// Sorts descending and drops duplicates (column-blind: also prefixes of a
// kept word).
void word_list_sort(WordScan* scan, int column_blind);

// Byte order with a word sorting before each of its prefixes (descending),
// and its ascending twin (a prefix first).
int word_compare_desc(const char* a, const char* b);
int word_compare_asc(const char* a, const char* b);

// A Unicode letter or one of the descriptor's extra code points.
int is_word_char(uint32_t cp, const WordIndexDesc* d);
// The replacement of cp (looked up by its upper-case form, cp up to 1414), or
// null; *length its byte length.
const char* replace_lookup(uint32_t cp, const WordIndexDesc* d, size_t* length);
int is_dash_or_dot(uint8_t byte);
int is_digit_or_dot(uint8_t byte);
// Same tag and word (exact), or the first a prefix of the second.
int word_nodes_match(const WordNode* a, const WordNode* b, int exact);
// Pushes a new node at the head of the list; false when no memory.
bool word_list_push(WordScan* scan, const char* bytes, size_t length, uint8_t tag);

}  // namespace vorn
