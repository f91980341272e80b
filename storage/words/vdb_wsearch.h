// Reading a word index: the word search (rows holding every word of a query
// text, left in the handle's word-search state ordered by the index's sort
// key), the check of one row's words for verification, a dump of a row's
// words, and the noise-word document of a word index's lists.
//
// What stays true:
// - A search replaces the handle's previous result list; a failed search
//   leaves the list empty. The list owns its items from `position` to `last`.
// - Results are rows, each once, in ascending sort-key order (row-id order
//   when the index has no sort key).
// - One rule of word length on every way a search takes: a query word is
//   compared over at most the index's width W bytes, as the index keeps its
//   words. The lookup of a word's run and the check of a candidate row's
//   words (the rarer-word way of a search of several words) both take the
//   rows holding a word that begins with the query word's first min(m, W)
//   bytes, m its length; so a word longer than W bytes (an accented word of
//   W letters, in UTF-8) finds the same rows alone, beside a rarer word and
//   beside a commoner one.
// - The noise-word document escapes the XML characters of its words and
//   pairs, and a document written to a file replaces it in one step.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/base/status.h"
#include "storage/core/vdb_rowid.h"
#include "storage/words/vdb_wstree.h"

namespace vorn {

struct VdbTable;

inline constexpr StatusCode kWsStatusNoState = 0x002F0005;       // the table has no word index
inline constexpr StatusCode kWsStatusItemMemory = 0x4033000E;    // no memory for a search item
inline constexpr StatusCode kWsStatusKeepMemory = 0x40330011;    // no memory for the kept list
inline constexpr StatusCode kWsStatusRowBuffer = 0x400F002C;     // no memory for a row buffer
inline constexpr StatusCode kWsStatusDocMemory = 0x400F0015;     // no memory for the document text
inline constexpr StatusCode kWsStatusDocWrite = 0x0011005A;      // the document file cannot be written
inline constexpr StatusCode kWsVerifyLookup = 0x00300014;        // a row's word could not be looked up
inline constexpr StatusCode kWsVerifyWordMissing = 0x00300015;   // "Word in row not found in index"
inline constexpr StatusCode kWsVerifyRunRead = 0x00300017;       // "Problem reading run block"
inline constexpr StatusCode kWsVerifyRowIdMissing = 0x00300018;  // "Rowid not in run"

inline constexpr int32_t kWsSearchCap = 10000;            // candidates read from the rarest word's run
inline constexpr uint32_t kWsSearchLimitDefault = 10000;  // word_search_limit of a handle whose indexes open
inline constexpr int kWsQueryWordsMax = 64;

// One result row: row id (page 4 bytes, slot 2 bytes, big-endian), mark, K
// and the K sort-key bytes.
struct SearchItem {
  uint8_t row_id[kWsRowIdWidth];
  uint8_t mark;
  uint8_t key_length;
  uint8_t key[1];  // key_length bytes
};
// The row id of an item.
RowId search_item_row(const SearchItem* item);

// Searches word index |n| (1 to 4; n < 0 sets the descending flag) for the
// rows holding every word of the text (each word, over at most the index's
// width, as a prefix of a row's word). *count receives the number of rows, negated when the result was cut
// by word_search_limit or the 10000-row cap. Statuses: the header load's,
// the open's, kWsStatusNoState, kWsStatusBadIndex (no open word index |n|),
// the breaker's, the lookups' and run reads', kWsStatusPageLink (a row id
// of the rarest word's run names no page in use), kWsStatusItemMemory,
// kWsStatusKeepMemory, kWsStatusRowBuffer; kVdbStatusNotSupported for a
// descriptor built from a definition (its row test belongs to the SQL
// engine).
StatusCode wsidx_search(VdbTable* t, const char* text, size_t length, int n, int64_t* count);

// 1 when the first min(m, W) bytes of every word of runs[0..n) (m its
// length, W the index's width) begin some word of the row's list for d,
// else 0 (also when the row's words cannot be listed).
int row_has_all_words(VdbTable* t, const uint8_t* row, WordIndexDesc* d, const WordRun* runs, int n);

// ---- Descriptors from a definition ------------------------------------------------------------
// Definition record (offsets in bytes): 3 minimum word length (0 = 3), 4 word
// width W (0 = 8, above 16 = 16), 7 ICU version, 48-63 extra characters
// (trailing blanks cut), 64 number of word columns (up to 8), 65 number of
// sort columns (up to 16), 130 word-column numbers (2 bytes each, 1-based in
// the table's columns), 146 sort-column numbers (2 bytes each).
inline constexpr uint32_t kWsDefMinLength = 3;
inline constexpr uint32_t kWsDefWidth = 4;
inline constexpr uint32_t kWsDefIcuVersion = 7;
inline constexpr uint32_t kWsDefExtra = 48;
inline constexpr uint32_t kWsDefColumnCount = 64;
inline constexpr uint32_t kWsDefSortCount = 65;
inline constexpr uint32_t kWsDefColumns = 130;
inline constexpr uint32_t kWsDefSortColumns = 146;
inline constexpr uint32_t kWsDefSize = 178;
inline constexpr StatusCode kWsStatusDefMemory = 0x40330008;   // no memory for the descriptor
inline constexpr StatusCode kWsStatusDefReplace = 0x0012009D;  // "Invalid index descriptor": bad replace pairs
inline constexpr StatusCode kWsStatusScanMemory = 0x40330019;  // no memory for the scan's result array
inline constexpr StatusCode kWsStatusScanItem = 0x4033001A;    // no memory for a scan's result item

// The lists of a noise-word document: include words, exclude words and
// replace pairs (replaced text, replacement, one after the other).
struct NoiseWordLists {
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  std::vector<std::string> pairs;
};
// Reads the noise-word document `file` (the SQL engine parses it and
// registers its reader). The default answers empty lists when no file is
// named and kVdbStatusNotSupported for a file. Null restores the default.
using NoiseWordsLoadFn = StatusCode (*)(const char* file, NoiseWordLists* out);
void wsidx_set_noise_words_loader(NoiseWordsLoadFn fn);

// Builds descriptor k (1 to 4) of the handle from a definition record and a
// noise-word document (file may be null) and puts it in slot k - 1 (a
// previous descriptor there is freed). Statuses: kWsStatusDefMemory, the
// loader's, the sets', kWsStatusDefReplace; on failure nothing is put.
StatusCode wsidx_desc_from_definition(VdbTable* t, int k, const uint8_t* definition, const char* file);

// How a definition-built word index tests a row: the SQL engine's routines.
struct WordMatchHooks {
  void* (*prepare)(WordIndexDesc* d, const uint8_t* record, int32_t length);  // the match context
  StatusCode (*bind)(VdbTable* t, void* context);
  int (*test)(WordScan* scan, void* context);  // non-zero: the row matches
  void (*release)(void* context);
};
// Registers the hooks (null: none, the default).
void wsidx_set_match_hooks(const WordMatchHooks* hooks);
// The search of a definition-built word index: every row in physical order
// is tested through the hooks; at most word_search_limit rows are kept, each
// once, in sort-key order. *count is their number (never negated).
// Statuses: kVdbStatusNotSupported without hooks, kWsStatusScanMemory,
// kWsStatusScanItem, a bind's status, the row scan's.
StatusCode wsidx_search_scan(VdbTable* t, WordScan* scan, RowIdList* list, int64_t* count);

// ---- Row-id lists -----------------------------------------------------------------------
void row_id_list_release(RowIdList* list);
void row_id_list_free_items(RowIdList* list);
int row_id_list_mark_duplicates(RowIdList* list);
int row_id_list_keep_marked(RowIdList* list);
StatusCode row_id_list_keep_unmarked(RowIdList* list);

// ---- Verification -----------------------------------------------------------------------
// The part of the verification report the word check reads and writes.
struct WordVerifyReport {
  int32_t level;          // 9: print and count word problems, go on
  int32_t words_missing;  // problems printed at level 9
  StatusCode last_status;
  char message[256];
};
// Formats "word '%s'" (with a run: ", count = %d, run rowid=[%d.%d]") into
// the report's message and sets its last status. Nothing without a report.
void verify_word_message(WordVerifyReport* report, const WordNode* word, const WordRun* run, StatusCode status);
// Checks that every word of the row is in the index with the row id in its
// run. report may be null. Statuses: the breaker's, kWsVerifyLookup,
// kWsVerifyWordMissing, kWsVerifyRunRead, kWsVerifyRowIdMissing; at level 9
// the problems are printed on the standard error stream, counted and 0
// returned.
StatusCode wsidx_verify_row_words(VdbTable* t, WordIndexDesc* d, const uint8_t* row, RowId id,
                                  WordVerifyReport* report);

// Prints the row's words of every open word index on the standard output.
// Returns the status of listing the words for the last index dumped.
StatusCode wsidx_dump_row(VdbTable* t, const uint8_t* row);

// ---- Noise-word document ------------------------------------------------------------------
// The document of word index k (1 to 4): a heap text (the caller frees it
// with heap_free) and its length. kWsStatusBadIndex, kWsStatusDocMemory.
StatusCode noise_words_export(VdbTable* t, int k, char** text, size_t* length);
// Writes the document of word index k to path as a new file renamed over the
// old one. The export's statuses, kWsStatusDocWrite (the old file is then
// untouched).
StatusCode noise_words_write_file(VdbTable* t, int k, const char* path);
// Appends text to out escaping &, <, >, " and '; returns the characters
// appended.
size_t noise_words_escape(std::string_view text, char* out);

}  // namespace vorn
