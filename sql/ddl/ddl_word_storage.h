// The storage engine's word-index operations that the word-index statements
// call.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct VdbTable;

// The node and leaf capacities of a new word-index entry (its word width set,
// its capacities zero): what a WS node and a WS leaf of page_size bytes hold
// (wsidx_entry_capacities).
void ddl_word_entry_capacities(uint8_t* entry, uint32_t page_size);
// The handle's word-index descriptors released and opened again from the
// header buffer (vdb7_wsindex_release, wsidx_open_all); the open's status.
StatusCode ddl_word_indexes_reopen(VdbTable* t);
// The number of word entries (one per word of each row) that word index i
// (0-based, its descriptor open) gets from the table's rows: the row scan's
// and the breaker's statuses.
StatusCode ddl_word_index_records(VdbTable* t, int i, uint64_t* records);
// Builds word index i (0-based) from the table's rows (word_index_build).
StatusCode ddl_word_index_build(VdbTable* t, int i);

}  // namespace vorn
