// Slot 27 of the old formats: a table's columns from its stored SCHEMA, from
// the data dictionary its catalogue entry names, or from a dictionary text,
// then its per-index key lists.
//
// Routes of slot 27, tried in this order:
//   SCHEMA      the table stores its own schema (slot 20 answers 0)
//   dictionary  the catalogue entry's dictionary path opened as a table,
//               whose rows give the columns (vdb_dict_rows.h)
//   text        when that open fails as "not a table" (module 9) or "unable
//               to open" (module 8): the path (or, without a catalogue, the
//               table's own name) loaded as a dictionary text and read by
//               the definition reader (dd_parse_text); a missing ".dd" text
//               is tried as ".sq"
// Whatever the route, the key lists follow from the header's index
// descriptors; a key part that no column starts at gets a placeholder column
// "_UNKNOWN<n>", so that every key stays usable.
//
// Not thread-safe: one thread uses a handle at a time.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "storage/core/vdb_rowid.h"

namespace vorn {

struct VdbTable;
struct VdbDatabase;
struct TableDefinition;

// ---- Statuses ------------------------------------------------------------------
inline constexpr StatusCode kOldLoadStatusSeek = 0x00360017;         // no schema area to seek to
inline constexpr StatusCode kOldLoadStatusMarkerShort = 0x0036000F;  // the 31-byte marker read short
inline constexpr StatusCode kOldLoadStatusNoMarker = 0x00360010;     // no "SCHEMA" in the marker
inline constexpr StatusCode kOldLoadStatusStreamShort = 0x00360011;  // the stream read short or too long
inline constexpr StatusCode kOldLoadStatusNoMemory = 0x400F003F;     // the stream
inline constexpr StatusCode kOldLoadStatusKeyMemory = 0x400F0060;    // the key lists
inline constexpr StatusCode kOldLoadStatusNoText = 0x00010017;       // no dictionary text could be had
inline constexpr StatusCode kOldLoadStatusNameMemory = 0x400F004A;   // the ".sq" name
inline constexpr StatusCode kOldLoadStatusDictMemory = 0x400F001D;   // the dictionary's columns
// The definition reader is not linked in: a dictionary text cannot be read.
inline constexpr StatusCode kOldLoadStatusNoReader = 0x00260039;

// The partition a dictionary table is opened with.
inline constexpr int32_t kDictionaryPartition = 32766;

// ---- The definition reader ---------------------------------------------------------
// The callback dd_parse_text calls for each table definition of a text.
using DictDefinitionCallback = StatusCode (*)(void* context, TableDefinition* definition, int32_t unused);
// The SQL engine's definition reader: 1 when every definition was read and
// the callback returned 0 for each, 665 when a callback failed, the engine
// error number when the text does not parse.
using DdParseTextFn = int (*)(const char* text, DictDefinitionCallback callback, void* context);
// Registers the reader; null (the default) leaves none, and the text route
// answers kOldLoadStatusNoReader.
void vdb_set_dd_parse_text(DdParseTextFn fn);

// The callback of the text route: context is the VdbTable being loaded. Sets
// its title language to 1 when it is 0 or above 12, builds the definition's
// stream and loads it as the table's columns.
StatusCode dict_text_callback(void* context, TableDefinition* definition, int32_t unused);

// ---- Slots -------------------------------------------------------------------------
// 27: the columns by the first route that applies, the key lists, and with
// with_rowid a ROWID column (INTEGER, 4 bytes, at the record length).
// Statuses: those of the route, kOldLoadStatusKeyMemory, the column array's.
StatusCode vdb_old_load_schema(VdbTable* t, int32_t with_rowid);
// The SCHEMA route alone.
StatusCode vdb_old_schema_marker_load(VdbTable* t);
// The text route alone, with the permission level given.
StatusCode vdb_old_columns_from_text(VdbTable* t, const char* path, char level);
// The key lists from the old header's index descriptors.
StatusCode vdb_old_key_lists_build(VdbTable* t);

}  // namespace vorn
