// Word indexes of a type-7 table: the in-memory descriptor of each word
// index (made from its 166-byte header entry, storage/words/vdb_words_layout.h),
// the stored word-list chains loaded into its include and exclude sets and
// replace table, opening and releasing the descriptors of a handle, the
// row-exclusion rule and the bulk build of a word index from the table's rows.
//
// What stays true:
// - A handle's word_indexes[i] is the descriptor of header entry i, or null
//   when that entry is not in use. A descriptor's entry pointer points into
//   the handle's header buffer; wsidx_refresh_entry renews it after the
//   buffer was re-read or moved.
// - word_search_state exists from the first wsidx_open_all of a handle that
//   has word indexes until vdb7_wsindex_release; its existence means "opened".
// - A borrowed descriptor is never freed here.
// - The bulk build writes each leaf and run page once, left to right; a failed
//   build leaves the pages written so far (the caller frees and builds again).
#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "storage/core/vdb_rowid.h"
#include "storage/words/vdb_wordset.h"

namespace vorn {

struct VdbTable;
struct SearchItem;

// ---- Statuses -----------------------------------------------------------------------
inline constexpr StatusCode kWsStatusExclusionMemory = 0x40330021;  // no memory for the exclusion values
inline constexpr StatusCode kWsStatusStateMemory = 0x40330001;      // no memory for the word-search state
inline constexpr StatusCode kWsStatusDescMemory = 0x4033000D;       // no memory for a descriptor
inline constexpr StatusCode kWsStatusListBuffer = 0x400F0082;       // no memory for a stored list's data
inline constexpr StatusCode kWsStatusListNode = 0x400F0083;         // no memory for a stored list's word
inline constexpr StatusCode kWsStatusListDamaged = 0x002E0027;      // a word-list chain page is not one
inline constexpr StatusCode kWsStatusBuildBuffer = 0x400F0028;      // no memory for the word records
inline constexpr StatusCode kWsStatusCountsDiffer = 0x002E0019;     // rows or data pages differ from the header
inline constexpr StatusCode kWsStatusEmptyLeaf = 0x00140019;        // the empty leaf cannot be written
inline constexpr StatusCode kWsStatusLeafWrite = 0x00110055;        // a full leaf cannot be written
inline constexpr StatusCode kWsStatusRunWrite = 0x00110056;         // a full run page cannot be written
inline constexpr StatusCode kWsStatusLastRunWrite = 0x00110057;     // the last run page cannot be written
inline constexpr StatusCode kWsStatusLastLeafWrite = 0x00110058;    // the last leaf cannot be written
inline constexpr StatusCode kWsStatusSeparatorWrite = 0x00340065;   // a full node of the upper levels cannot be written
inline constexpr StatusCode kWsStatusLevelWrite = 0x00340067;       // an open node cannot be written at the end
inline constexpr StatusCode kWsStatusNodeMemory = 0x4033000F;       // a word node cannot be had while breaking a row
inline constexpr StatusCode kWsStatusBadIndex = 0x002F0004;         // no such word index
inline constexpr StatusCode kWsStatusDataPage = 0x002E0028;         // a data page of the row scan is damaged
inline constexpr StatusCode kWsStatusWorkOpen = 0x00080019;         // the build's work file cannot be opened
inline constexpr StatusCode kWsStatusWordWrite = 0x0011004A;        // short write of a row's word records
inline constexpr StatusCode kWsStatusWorkRewind = 0x0011003B;       // the sorted work file cannot be rewound
inline constexpr StatusCode kWsStatusWordRead = 0x00110054;         // short read of a sorted word record

inline constexpr uint32_t kWsMaxIndexes = 4;
inline constexpr uint32_t kWsRowWordsMax = 64;  // words of one row a bulk build indexes
inline constexpr uint32_t kWsMaxColumns = 8;
inline constexpr uint32_t kWsMaxSortParts = 16;
inline constexpr uint32_t kWsExtraPointsMax = 32;
inline constexpr uint32_t kWsRowIdWidth = 6;
inline constexpr int kWsTagModeColumnBlind = 3;

// Sets the node capacity (entry bytes 10-11) and the leaf capacity (12-13) of
// word-index entry e for pages of page_size bytes and the entry's word width
// W: a stored value that a page can hold stays; any other (0 included)
// becomes what a page holds, (P - 16) / (W + 4) keys of a WS node and
// (P - 20) / (W + 12) entries of a WS leaf. The statement that makes an
// entry (its capacities zero) and the build both set them here.
void wsidx_entry_capacities(uint8_t* e, uint32_t page_size);

// The in-memory descriptor of one word index.
struct WordIndexDesc {
  int32_t number;            // 0-based (entry byte 0)
  int32_t icu_version;       // 0: the built-in breaker
  uint32_t width;            // W, 1 to 16
  uint32_t min_length;       // bytes
  uint32_t flags;            // kWsFlag*
  uint32_t width_normalise;  // narrow full-width characters first
  uint32_t column_count;
  uint16_t columns[kWsMaxColumns];  // 1-based in the table's columns; 0 no match
  uint32_t sort_length;             // S
  uint32_t sort_count;
  uint16_t sort_columns[kWsMaxSortParts];  // 1-based; 0 no match
  // The sort parts as byte ranges of the record (0-based position, length);
  // the sort key is their bytes concatenated.
  uint16_t sort_position[kWsMaxSortParts];
  uint8_t sort_part_length[kWsMaxSortParts];
  uint32_t run_capacity;
  uint32_t rowid_width;  // 6
  uint8_t char_map[128];
  char extra[17];  // the entry's 16 bytes and a terminator
  uint16_t extra_points[kWsExtraPointsMax];
  uint32_t extra_point_count;
  uint8_t from_definition;
  uint8_t borrowed;
  uint8_t* entry;  // the header entry, or null
  WordSet include;
  WordSet exclude;
  ReplaceTable* replace;
};

// The row-id list of a search and the handle's word-search state.
struct RowIdList {
  SearchItem** items;
  int32_t count;
  int32_t position;
  int32_t last;
  int32_t marked;
};
struct WordSearchState {
  uint8_t number;      // 1 to 4
  uint8_t descending;  // the number was given negated
  uint8_t spare[2];
  RowIdList list;
};

// ---- Opening and releasing ------------------------------------------------------------
// Opens every word index of an open type-7 handle (see the algorithm in the
// source): exclusion values, columns, the word-search state and one
// descriptor per entry in use with its stored lists. 0 when already opened
// or the header counts no word index. Statuses: kWsStatusExclusionMemory,
// the column load's, kWsStatusStateMemory, kWsStatusDescMemory, the list
// loads'. On failure the state is freed again; descriptors placed stay. A
// handle whose word_search_limit is 0 when the state is made gets
// kWsSearchLimitDefault (10000); a caller may set it afterwards (0 makes a
// one-word search hand back no row).
StatusCode wsidx_open_all(VdbTable* t);
// A descriptor of the entry, or null when no memory. The caller owns it.
WordIndexDesc* wsidx_desc_from_entry(VdbTable* t, uint8_t* entry);
// Loads the chain whose first page number lies at chain_field (4 bytes) into
// the descriptor's sets; nothing when it is 0. Statuses: page reads',
// kWsStatusListDamaged, kWsStatusListBuffer, kWsStatusListNode and the sets'.
StatusCode wsidx_load_word_list(VdbTable* t, const uint8_t* chain_field, WordIndexDesc* d);
// Points descriptor n (1 to 4) at its header entry again; null when there is
// none.
WordIndexDesc* wsidx_refresh_entry(VdbTable* t, int n);
// Frees both sets and the replace table and, with free_record, the
// descriptor; nothing for a borrowed descriptor or null.
void wsidx_desc_free(WordIndexDesc* d, int free_record);
// Every descriptor's sets moved by distance bytes with the block holding
// them (wordset_relocate on both sets of each descriptor).
void wsidx_relocate_all(VdbTable* t, int64_t distance);
// Frees every non-borrowed descriptor and empties the four slots.
void wsidx_release_all(VdbTable* t);
// Frees the word-search state with its row-id list.
void vdb7_wsindex_release(VdbTable* t);
// Copies the header's exclusion values to the handle.
StatusCode wsidx_load_exclusions(VdbTable* t);
// 1 when the row gets words: no exclusion column, or its byte matches no
// exclusion value.
int row_is_indexable(const VdbTable* t, const uint8_t* row);
// The 1-based column lying at record offset `position` (0-based) with
// `length` bytes, or 0.
uint16_t wsidx_find_column(const VdbTable* t, uint32_t position, uint32_t length);
// Builds the ASCII map and the extra code-point list of a descriptor from its
// extra-character text.
void wsidx_build_char_map(WordIndexDesc* d);
// Copies the pairs into a new replace table attached to the descriptor (any
// previous one freed). Returns the text size, or -1.
long replace_table_build(const char* const* pairs, uint32_t count, WordIndexDesc* d);

// Where the environment's word-tag mode comes from: the SQL engine registers
// its answer; the default answers kWsTagModeColumnBlind for every
// environment, as for a table without one. Null restores the default.
using WordTagModeFn = int (*)(const void* environment);
void wsidx_set_tag_mode_source(WordTagModeFn fn);
int wsidx_tag_mode(const VdbTable* t);

// ---- Bulk build -------------------------------------------------------------------------
// Fills word index i (0-3) from the table's rows; the index must be empty
// (its old pages freed by the caller). The rows are read from the data-page
// chains (full pages first, then pages with room); the first
// kWsRowWordsMax words of each row's word list are indexed, the others not.
// The word records go through a temporary work file and the external sort,
// whose memory stays within `budget` bytes (0: the bulk build's default).
// Statuses: the open's, kWsStatusWorkOpen, kWsStatusBuildBuffer, the row
// scan's, kWsStatusWordWrite, kWsStatusCountsDiffer, the breaker's, the
// sort's, kWsStatusWorkRewind, kWsStatusWordRead, the allocations',
// kWsStatusEmptyLeaf, kWsStatusLeafWrite, kWsStatusRunWrite,
// kWsStatusLastRunWrite, kWsStatusLastLeafWrite, kWsStatusSeparatorWrite,
// kWsStatusLevelWrite. The caller writes the header. REQUIRES: the header
// lock or mode 'X'.
StatusCode word_index_build(VdbTable* t, int i, int32_t budget);
// word_index_build with the default budget.
StatusCode word_index_build(VdbTable* t, int i);

// Calls fn for every live row of the data-page chains (full pages first, then
// pages with room), with the counts of rows and pages seen. Stops at fn's
// first non-zero status and returns it. kWsStatusDataPage for a damaged page.
using RowVisit = StatusCode (*)(VdbTable* t, const uint8_t* row, RowId id, void* context);
StatusCode vdb7_scan_rows(VdbTable* t, RowVisit fn, void* context, uint32_t* rows, uint32_t* pages);

}  // namespace vorn
