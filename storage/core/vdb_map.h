// The read-only shared mapping that a table handle reads its file through:
// every read of a type-7 file that is not a scan, and the reads of an
// old-format file's index steps (its header, the blocks of an index search or
// step, a record read by its number; vdb_file_pread_mapped).
//
// What stays true:
// - A handle maps its whole file at most once at a time, read-only and
//   shared, from its own channel's handle. A shared mapping shows the page
//   cache that pwrite writes into, so every write of this process or another
//   is seen by the next read, as a pread would see it. Writes stay pwrite.
// - A read is served from the mapping only when every byte of it lies inside
//   the mapping. A read beyond it remaps to the file's size as it is now; a
//   read beyond the file's end goes to the channel as before (and comes back
//   short there). Nothing is ever read past the mapping.
// - A file shortened under the mapping: the platform's fault handler gives
//   the missing pages as zeros and marks the mapping; the read that met them
//   reports kVdbStatusReadShort, and the mapping is undone (the next read
//   maps the file again).
// - A mapping that cannot be made (or that the fault handler would not
//   guard) leaves the handle reading through its channel until it closes.
// - A handle for one operation (vdb_table_read_once) is never mapped: it
//   reads through its channel.
// - The mapping is undone before the channel it came from is closed
//   (vdb_map_drop in every release of the channel), and a mapping made from
//   another channel than the handle's is never read.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct VdbTable;

// Reads length bytes at position of t's file from its mapping, mapping the
// file first when it has none or the bytes lie beyond it. True when the
// mapping answered: *status is kStatusOk with the bytes in buffer, or
// kVdbStatusReadShort when the file was shortened under the read (buffer
// then holds zeros where the file had no bytes). False when the mapping does
// not serve this read (not a handle on a plain file, no mapping to be had,
// bytes past the file's end, length 0): the caller reads through the
// channel; buffer is untouched.
bool vdb_map_read(VdbTable* t, uint64_t position, void* buffer, uint32_t length, StatusCode* status);
// vdb_map_read of bytes the mapping holds as it stands (vdb_map_holds),
// mapping nothing: false, buffer untouched, when it does not hold them.
bool vdb_map_read_held(VdbTable* t, uint64_t position, void* buffer, uint32_t length, StatusCode* status);

// Where length bytes at position of t's file lie in its mapping, mapping or
// remapping the file as vdb_map_read does: true with *at pointing at them,
// false (as vdb_map_read) when the mapping does not serve them. The bytes
// are the file's as other processes write them, so they may change while
// the caller reads them; *at holds until the handle's next read or the
// mapping's drop. Whoever reads through *at takes vdb_map_mark before and
// asks vdb_map_intact after.
bool vdb_map_span(VdbTable* t, uint64_t position, uint32_t length, const uint8_t** at);

// Whether t's mapping as it stands holds length bytes at position: a read of
// them through vdb_map_read maps nothing (again).
bool vdb_map_holds(const VdbTable* t, uint64_t position, uint32_t length);

// Of count items of size bytes from position, the first *held that t's
// mapping as it stands holds for views counted together (vdb_block_views
// counted): where the first lies in the mapping, or null with *held 0 (no
// mapping, a read hook, a batch, a channel that times each read, or none
// held). The pointers hold as vdb_map_span's do, until the handle's next
// read of other bytes; whoever reads through them takes vdb_map_mark before
// and asks vdb_map_intact after.
const uint8_t* vdb_map_run(const VdbTable* t, uint64_t position, uint32_t size, uint32_t count, uint32_t* held);

// A mark for vdb_map_intact, taken before reading through a span.
uint64_t vdb_map_mark();

// Whether no read through t's mapping since mark met a page missing from
// the file (such a page reads as zeros). On false the mapping is dropped:
// the next read maps the file again.
bool vdb_map_intact(VdbTable* t, uint64_t mark);

// Undoes the handle's mapping (nothing when it has none) and forgets an
// earlier refusal. Call before the handle's channel is closed or replaced.
void vdb_map_drop(VdbTable* t);

}  // namespace vorn
