// The WS tree and the row-id runs of a word index: the descent with its node
// splits, entering and removing one (word, row) pair, a row's change of words,
// and the lookup of a word or a word prefix.
//
// What stays true (between the operations of one handle):
// - The leaves hold each word once, in ascending order of its key (the word
//   zero-padded to W bytes), with its row-id count and the position {run
//   page, index} of its first item; a word with no rows has no entry.
// - Each word's items are consecutive along the chain of run pages, sorted by
//   sort key and row id, and the runs follow each other in key order; the
//   entry's first run page (bytes 54-57) is the chain's first page.
// - The tree grows only at the root; emptied leaves stay in the tree.
// - Keys are compared over their whole W bytes, zero padding included, both
//   in the nodes and the leaves; a prefix lookup descends with the prefix
//   padded by zeros, the smallest key it begins.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "storage/core/vdb_rowid.h"
#include "storage/words/vdb_wordbreak.h"

namespace vorn {

struct VdbTable;

// ---- Statuses -----------------------------------------------------------------------------
inline constexpr StatusCode kWsStatusPathMemory = 0x40330003;    // no buffer for a descent level
inline constexpr StatusCode kWsStatusTreeRead = 0x002F0001;      // a tree page cannot be read
inline constexpr StatusCode kWsStatusPageKind = 0x00300001;      // a tree page of another kind
inline constexpr StatusCode kWsStatusNodeCount = 0x00300050;     // a node's key count above its capacity
inline constexpr StatusCode kWsStatusTooDeep = 0x00300051;       // more than 19 node levels
inline constexpr StatusCode kWsStatusSplitNew = 0x00340079;      // a split node's new page cannot be written
inline constexpr StatusCode kWsStatusSplitOld = 0x00340052;      // a split node cannot be written
inline constexpr StatusCode kWsStatusLeafPut = 0x00340053;       // a leaf with a new entry cannot be written
inline constexpr StatusCode kWsStatusNextLeafRead = 0x002F0002;  // leaf split: the next leaf cannot be read
inline constexpr StatusCode kWsStatusNextLeafWrite = 0x00340054;
inline constexpr StatusCode kWsStatusSplitLeafOld = 0x00340055;
inline constexpr StatusCode kWsStatusSplitLeafNew = 0x00340056;
inline constexpr StatusCode kWsStatusRunRead = 0x00340004;  // a run page cannot be read
inline constexpr StatusCode kWsStatusRunPut = 0x0034003F;   // a run page with a new item cannot be written
inline constexpr StatusCode kWsStatusRunSplitNew = 0x0034003D;
inline constexpr StatusCode kWsStatusRunSplitOld = 0x0034003E;
inline constexpr StatusCode kWsStatusRunRelink = 0x0034003C;
inline constexpr StatusCode kWsStatusFirstRunWrite = 0x00340040;
inline constexpr StatusCode kWsStatusFirstRunLeaf = 0x00340041;
inline constexpr StatusCode kWsStatusShiftLeafWrite = 0x00340057;
inline constexpr StatusCode kWsStatusShiftLeafRead = 0x0034002D;
inline constexpr StatusCode kWsStatusWordMissing = 0x0032000B;   // a deleted word is not in the index
inline constexpr StatusCode kWsStatusRowIdMissing = 0x00310003;  // a deleted row id is not in the word's run
inline constexpr StatusCode kWsStatusRunEnds = 0x00310002;       // a run ends before its count
inline constexpr StatusCode kWsStatusDeleteRead = 0x00340001;
inline constexpr StatusCode kWsStatusDeleteWrite = 0x0034000A;
inline constexpr StatusCode kWsStatusDeleteRelink = 0x00340007;
inline constexpr StatusCode kWsStatusDeleteLeaf = 0x0034000B;
inline constexpr StatusCode kWsStatusLookupNext = 0x002F000D;     // lookup: the next leaf cannot be read
inline constexpr StatusCode kWsStatusSortKeyMemory = 0x40330007;  // no memory for the sort-key copy
inline constexpr StatusCode kWsStatusLeafSearch = 0x00320001;     // a leaf's entry count above its capacity
inline constexpr StatusCode kWsStatusRunCount = 0x00300052;       // a run page's item count above its capacity
inline constexpr StatusCode kWsStatusRunCycle = 0x00300053;       // a run chain longer than the file's pages
inline constexpr StatusCode kWsStatusPageLink = 0x00300054;       // a link names no page in use
inline constexpr StatusCode kWsStatusRunPlace = 0x00300055;       // a word's run place past its page's items
inline constexpr StatusCode kWsStatusRunOrder = 0x00300056;       // a word's run out of order
inline constexpr StatusCode kWsStatusLeafCycle = 0x00300057;      // a chain of leaves longer than the file's pages
inline constexpr StatusCode kWsStatusDeleteRunEnds = 0x00370005;  // deletion: a run ends before its count

inline constexpr int kWsDescendSearch = 2;
inline constexpr int kWsDescendInsert = 3;

// The run of a word or of every word beginning with it.
struct WordRun {
  uint32_t run_page;
  uint32_t first_index;
  uint32_t count;
  char word[20];
};
static_assert(sizeof(WordRun) == 32);

// The text of the last maintenance message ("del word '%s' not in index ...");
// the SQL engine's table message takes it over once it exists.
const char* wsidx_message();

// Copies the row id into the scan and builds its sort-key copy from the scan's
// row (kWsStatusSortKeyMemory).
StatusCode word_scan_set_row_id(WordScan* scan, VdbTable* t, RowId id);

// Enters / removes the scan's row under key (W bytes, zero-padded, in a
// 16-byte buffer). REQUIRES: the header lock or mode 'X'; the caller writes
// the header.
StatusCode wsidx_word_insert(VdbTable* t, WordScan* scan, const uint8_t* key);
StatusCode wsidx_word_delete(VdbTable* t, WordScan* scan, const uint8_t* key);

using WordAction = StatusCode (*)(VdbTable* t, WordScan* scan, const uint8_t* key);
// Applies action to each word of the list before stop; when one fails, applies
// undo (when not null) to the words before it and returns the failure.
StatusCode word_list_apply(VdbTable* t, WordScan* scan, WordAction action, const WordNode* stop, WordAction undo);
// Drops the words both lists hold with the same tag, unless both rows have
// sort keys and they differ.
void word_lists_drop_common(WordScan* a, WordScan* b);

// Brings word index i (0-3) from the old row's words to the new row's (either
// row may be null: insertion, deletion). A failure leaves the index as it was
// before the call, as far as undoing succeeds; a failure to list a row's
// words (an ICU failure, a word node that cannot be had) changes nothing.
// The header (word count, tree fields) is updated in t->header; the caller
// writes it. Every page the change follows is checked first (a page in use,
// of the index and the kind the link leads to, a run in order and as long
// as its count): a change that meets damage (a status of modules 0x30 to
// 0x32 or 0x37) fails with it, and the handle's message and the event log
// name the table, the index and the damage (a rebuild of the index mends
// it). REQUIRES: the header lock or mode 'X'.
StatusCode wsidx_row_change(VdbTable* t, int i, const uint8_t* new_row, int32_t new_length, const uint8_t* old_row,
                            int32_t old_length, RowId id);

// The run of the word (exact) or of all words beginning with it (prefix):
// count 0 when none.
StatusCode wsidx_lookup(VdbTable* t, WordRun* out, const WordIndexDesc* d, const WordNode* word, int exact);

// Walks `count` items of a run from {page, index}, calling fn with each
// item (S + 6 bytes) until fn returns false. 0x002F0006 when the chain
// ends first, 0x00110049 for a page that cannot be read.
// *last_page_count (when not null) receives the item count of the last page
// loaded.
using RunItemVisit = bool (*)(const uint8_t* item, void* context);
StatusCode ws_run_walk(VdbTable* t, const WordIndexDesc* d, uint32_t page, uint32_t index, uint32_t count,
                       RunItemVisit fn, void* context, uint32_t* last_page_count = nullptr);

}  // namespace vorn
