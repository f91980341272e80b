// The bytes of a table file's header that define its records and keys.
//
// A handle kept open from one statement to the next compares them with the
// header as it reads now: a file whose records or keys were redefined since
// the handle opened it (an index made or dropped, the record changed) is
// opened again rather than read with the old definition.
#pragma once

#include <cstdint>
#include <string>

namespace vorn {

struct VdbTable;

// Sets *out to the bytes of t's header (as last read) that define its rows
// and keys: the format and record length, the page or block size, the serial
// column, each index descriptor's key length, kind and key parts, and for
// type 7 the word indexes' columns and key parts and the special and BLOB
// columns. Counters, chains, tree roots and heights, stamps, opener counts
// and partition marks, which the changes of rows move, are left out. Empty
// for a handle that holds no header.
void vdb_table_definition(const VdbTable* t, std::string* out);

// The flags byte of key part `part` (0-based) of index `index` (0-based) as
// t's header holds them: 0 for a part whose key bytes are the record's bytes
// in ascending order; -1 when the index or the part does not exist.
int32_t vdb_index_part_flags(const VdbTable* t, int32_t index, int32_t part);

}  // namespace vorn
