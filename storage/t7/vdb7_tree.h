// Type-7 B+-tree search: index keys built from records and compared, the
// descent from the root, the exact search with its dirty-read retry, the
// index cursor of a table handle, and the reading operation slots (0 key
// search, 1 record read, 2 cursor step, 5 step and read). Maintenance
// (insertion, deletion, freeing) is in storage/t7/vdb7_tree_maint.h; the
// page layouts in storage/t7/vdb7_tree_layout.h.
//
// What stays true:
// - A tree read from the file is not trusted. Every page number taken from a
//   descriptor, a node or a leaf is checked to lie among the pages in use
//   (3 up to the high-water page) before it is read; a child that names a
//   page already on the descent path, a key count beyond the capacity or the
//   page, a page of the wrong kind or index, a path deeper than 20 levels
//   and a leaf chain longer than the file's pages each give a status. No
//   damaged tree makes a search crash or loop.
// - Keys are compared as unsigned byte strings; descending and case-blind
//   key parts are encoded when the key is built, so one comparison orders
//   every index.
// - The descent path is process-wide: descents never nest (one thread uses
//   the engine at a time). Entry d holds the image and page number of the
//   node at depth d of the last descent; the maintenance code changes those
//   images in place.
// - Search never changes the file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/base/bytes.h"
#include "runtime/base/status.h"
#include "storage/core/vdb_rowid.h"
#include "storage/t7/vdb7_tree_layout.h"

namespace vorn {

struct VdbTable;

// ---- Statuses ------------------------------------------------------------------------------
inline constexpr StatusCode kV7StatusKeyNotFound = 0x0001001A;     // no entry with the key
inline constexpr StatusCode kV7StatusEndDescending = 0x0002001D;   // cursor passed the first key
inline constexpr StatusCode kV7StatusEndAscending = 0x0002001E;    // cursor passed the last key
inline constexpr StatusCode kV7StatusRangeEnd = 0x00020027;        // the range scan's end condition met
inline constexpr StatusCode kV7StatusNotPositioned = 0x00030006;   // step on an index that is not current
inline constexpr StatusCode kV7StatusIndexNumber = 0x00030007;     // index number out of range
inline constexpr StatusCode kV7StatusIndexDropped = 0x000B0054;    // the index has key length 0
inline constexpr StatusCode kV7StatusNodeRead = 0x000B0020;        // node read failed in a descent
inline constexpr StatusCode kV7StatusLeafReadDesc = 0x000B001E;    // leaf read failed stepping back
inline constexpr StatusCode kV7StatusLeafReadAsc = 0x000B001F;     // leaf read failed stepping on
inline constexpr StatusCode kV7StatusRowIdNeeded = 0x000B0053;     // a key part needs the RowId
inline constexpr StatusCode kV7StatusNodeCount = 0x0014000F;       // node key count above its capacity
inline constexpr StatusCode kV7StatusTooDeep = 0x00140010;         // a 20th level reached
inline constexpr StatusCode kV7StatusLeafCount = 0x00140011;       // leaf entry count above its capacity
inline constexpr StatusCode kV7StatusNotDataSlot = 0x002E0023;     // RowId not a slot of a data page
inline constexpr StatusCode kV7StatusDeletedRecord = 0x002E0027;   // the record's first byte is 0xFF
inline constexpr StatusCode kV7StatusKeyDiffers = 0x002E002D;      // the record's key is not the given one
inline constexpr StatusCode kV7StatusNoRecord = 0x401C0018;        // key build without a record
inline constexpr StatusCode kV7StatusNoBuffer = 0x401C0019;        // record read without a buffer
inline constexpr StatusCode kV7StatusKeyBufferShort = 0x401C003F;  // key buffer shorter than the key
inline constexpr StatusCode kV7StatusPathMemory = 0x400F005A;      // no descent-path buffer
inline constexpr StatusCode kV7StatusSplitMemory = 0x400F005D;     // no buffer for a node split
inline constexpr StatusCode kV7StatusPadMemory = 0x400F0040;       // no pad_key
inline constexpr StatusCode kV7StatusCursorMemory = 0x400F0079;    // no leaf_image
inline constexpr StatusCode kV7StatusSavedKeyMemory = 0x400F004F;  // no saved_key
// A damaged tree (module 0x14, each its own code).
inline constexpr StatusCode kV7StatusTreeLink =
    status_make(0x14, 0x50, 0);  // a page link outside the pages in use, or back up the path
inline constexpr StatusCode kV7StatusTreePage =
    status_make(0x14, 0x51, 0);  // a linked page is not a node or leaf of the index
inline constexpr StatusCode kV7StatusTreeDesc =
    status_make(0x14, 0x52, 0);  // descriptor: key length or capacity beyond a page
inline constexpr StatusCode kV7StatusTreeCycle =
    status_make(0x14, 0x53, 0);  // a leaf chain longer than the file's pages
inline constexpr StatusCode kV7StatusRebuildLeft =
    status_make(0x14, 0x54, 0);  // the rebuild-running mark, with no rebuild running
inline constexpr StatusCode kV7StatusTreeOrder =
    status_make(0x14, 0x55, 0);  // a leaf's entries out of key order
inline constexpr StatusCode kV7StatusUnproved =
    status_make(0x14, 0x56, 0);  // mode 'R': no read of a tree page proved within a minute

// ---- Descent modes ---------------------------------------------------------------------------
inline constexpr int32_t kV7DescendExact = 1;   // search for an equal key
inline constexpr int32_t kV7DescendInsert = 3;  // split full nodes on the way
inline constexpr int32_t kV7DescendLeaf = 0;    // (any other value) down to the leaf
// Down to the leaf, whose copy may hold only its header and a few entries
// from the last one below the key on (vdb7_leaf_held): an ascending range's
// positioning, whose steps read the leaf again before they leave them.
inline constexpr int32_t kV7DescendLeafFrom = 2;

// ---- The index descriptor ---------------------------------------------------------------------
// Descriptor slot `index` (0-based) in the handle's header buffer.
uint8_t* vdb7_index_desc(const VdbTable* t, int32_t index);

// The geometry of one index, checked against the page size: key length 1 to
// 200, both capacities from 2 up to what a page holds.
struct Vdb7Tree {
  uint8_t* desc;        // into t->header
  int32_t index;        // 0-based
  uint32_t key_length;  // K
  uint32_t node_cap;    // entries of an index-set node
  uint32_t leaf_cap;    // entries of a leaf
  uint32_t node_size;   // K + 4
  uint32_t leaf_size;   // K + 7
};
// Fills *tree for index (0-based). kV7StatusIndexNumber when index is not
// below the header's slots in use; kV7StatusIndexDropped for key length 0;
// kV7StatusTreeDesc when a capacity is 0 or beyond what a page holds.
StatusCode vdb7_tree_of(const VdbTable* t, int32_t index, Vdb7Tree* tree);

// ---- Keys ---------------------------------------------------------------------------------------
// Slot 19: the key of `record` (record_length bytes of image) for index
// (0-based) into key (K bytes). A part whose position lies beyond the image
// takes its bytes from the RowId as 6 big-endian bytes (kV7StatusRowIdNeeded
// when id is null); the copy of a part stops early where the image ends, so
// the key may come out shorter than K. Case-blind bytes are mapped a-z to
// A-Z, then descending bytes inverted. kV7StatusNoRecord without a record;
// the descriptor statuses of vdb7_tree_of.
StatusCode vdb7_key_build(VdbTable* t, uint8_t* key, const uint8_t* record, int32_t record_length, int32_t index,
                          const RowId* id);
// The key parts of a descriptor applied to a record image: the body of
// vdb7_key_build for callers that hold the descriptor bytes. Returns the
// number of key bytes written (at most 200) or a negative value for "RowId
// needed".
int32_t vdb7_key_from_desc(const uint8_t* desc, uint8_t* key, const uint8_t* record, int32_t record_length,
                           const RowId* id);
// Whether the key vdb7_key_from_desc builds from a record image for id,
// zero-filled to key_length bytes, orders as the first key_length bytes of
// key do: without building the parts that the image holds as they are.
bool vdb7_key_of_record_is(const uint8_t* desc, const uint8_t* key, uint32_t key_length, const uint8_t* record,
                           int32_t record_length, RowId id);
// True when every key part of a descriptor reads the same bytes of records a
// and b (record_length bytes of image each): the keys of the two for one
// RowId are then the same. False says nothing (case-blind parts may still
// make the same key of different bytes).
bool vdb7_key_bytes_same(const uint8_t* desc, const uint8_t* a, const uint8_t* b, int32_t record_length);

// ---- Node searches (entries: the first entry's bytes; size: bytes per entry) ----------
// The first entry whose key is greater than key over n bytes (count when none).
uint32_t vdb7_node_upper_bound(const uint8_t* entries, uint32_t size, uint32_t count, const uint8_t* key, uint32_t n);
// The first entry whose key equals key over n bytes, or null.
const uint8_t* vdb7_node_find_exact(const uint8_t* entries, uint32_t size, uint32_t count, const uint8_t* key,
                                    uint32_t n);
// The RowId a leaf entry (its key k bytes) names.
inline RowId vdb7_leaf_entry_row(const uint8_t* entry, uint32_t k) {
  return RowId{get_be(entry + k + kV7LeafEntryPage, 4), get_be(entry + k + kV7LeafEntrySlot, 2)};
}
// The first entry whose key is not below key over n bytes (count when none).
uint32_t vdb7_leaf_lower_bound(const uint8_t* entries, uint32_t size, uint32_t count, const uint8_t* key, uint32_t n);

// ---- The descent path ---------------------------------------------------------------------------
struct Vdb7PathEntry {
  uint8_t* image;  // heap, `size` bytes: the page as last read or changed
  uint32_t size;
  uint32_t page;
  bool viewed;  // the descent searched the page in the file's mapping: image not filled
};
// The 20 entries and the depth of the last descent (the leaf's entry).
Vdb7PathEntry* vdb7_path();
int32_t& vdb7_path_depth();
// What the last descent's leaf copy holds: the entries from first up to
// (not with) end of those its count holds, and the key's place there (the
// first entry not below it). Only in mode kV7DescendLeafFrom are entries
// left out (those before first lie below the key), and only there is the
// place found (else kV7NoPlace); end is kV7NoPlace where the copy holds
// every entry from first on.
inline constexpr uint32_t kV7NoPlace = 0xFFFFFFFFu;
struct Vdb7LeafHeld {
  uint32_t first;
  uint32_t end;
  uint32_t place;
};
Vdb7LeafHeld vdb7_leaf_held();

// Called by a cursor step with the number of the leaf it moves to, just
// before it reads that leaf; null (the default) calls nothing. Tests set it
// to make another process change the file at that moment. Returns the
// previous hook.
using Vdb7StepHook = void (*)(uint32_t page);
Vdb7StepHook vdb7_set_step_hook(Vdb7StepHook hook);
// Called by a descent with the page number of the child it chose at a node,
// just before it reads that child; as the step hook, for tests.
Vdb7StepHook vdb7_set_descent_hook(Vdb7StepHook hook);
// The cursor's leaf_held_last when leaf_image holds every entry of its leaf.
inline constexpr int32_t kV7AllHeld = 0x7FFFFFFF;
// Makes entry d hold a buffer of the table's page size (kV7StatusPathMemory).
StatusCode vdb7_path_buffer(const VdbTable* t, int32_t d);
// Makes entry d's image hold its page: read again when the descent searched
// it in the file's mapping (kV7StatusNodeRead when that fails).
StatusCode vdb7_path_image(VdbTable* t, int32_t d);
// Frees the path's buffers.
void vdb7_path_free();

// Whether a page number may be followed: 3 up to (not including) the
// header's high-water page.
bool vdb7_tree_page_ok(const VdbTable* t, uint32_t page);

// ---- Descent and exact search ------------------------------------------------------------------
// Descends index (0-based) from its root with key, comparing compare_length
// bytes (0 or more than K: K). Mode kV7DescendExact: the leaf holding an
// equal key is copied whole into page_buffer, *entry (may be null) points at
// that entry in the copy and *id (may be null) receives its RowId; the
// search moves right along the leaf chain while the key lies beyond a leaf's
// last entry; kV7StatusKeyNotFound when there is no equal key. Mode
// kV7DescendInsert splits every full index-set node on the way down (the
// caller holds the header lock; the descriptor in t->header changes with a
// new root); a node it does not split is searched where the file's mapping
// holds it, its path entry left viewed (vdb7_path_image fills it), and the
// leaf's header and the entries its count holds are read into its path
// entry only (the rest of that image is not the page's). Other modes: the leaf the key
// belongs in is copied into page_buffer. The path's entries describe the
// nodes passed, the leaf last (vdb7_path_depth()). Statuses: kV7StatusNodeRead, kV7StatusNodeCount,
// kV7StatusLeafCount, kV7StatusTooDeep, the damaged-tree statuses, the
// descriptor statuses, memory statuses, and a split's statuses.
StatusCode vdb7_tree_descend(VdbTable* t, const uint8_t* key, int32_t compare_length, uint8_t* page_buffer,
                             int32_t mode, uint8_t** entry, RowId* id, int32_t index);
// The descent followed by the dirty-read retry: a failure of a handle that
// does not hold the header lock is retried when another process changed the
// tree in the last 10 seconds (the header's index-change stamp) and
// vdb_dirty_read_check is on — a writing handle under the header lock, a
// handle in mode 'R' in rounds of a second, at most 60. The header is
// reloaded for the check (its status returned when that fails).
// Before that, a descent made without the header lock counts only once it is
// proved not to have overlapped a writer of another process: that process
// did not hold the header lock after it, and the header and a second descent
// came to the same. One not proved is made again, a few times; then under
// the header lock, or, in mode 'R', after pauses (at most 8, the first of a
// millisecond, doubling), and then its last answer is taken. A handle in
// mode 'X' has no such writer beside it. A proved descent that meets what a
// writer's change left (a page that is no node or leaf of the index, a count
// beyond its capacity, a leaf that does not hold the key's place) is made
// once more under the header lock; in mode 'R' such a leaf is searched again
// without that check, and the rest is reported. So a healthy tree never
// reads as damaged to a reader while another process changes it. In the
// modes that copy the leaf (neither exact nor an insertion) the index-set
// nodes are searched where the file's mapping holds them (their path entries
// left viewed) and the leaf is copied from there into page_buffer once; the
// proving descent compares the leaf there with that copy. tree, when not
// null, is index's tree as vdb7_tree_of gives it for the header as it stands
// (the caller loaded nothing since): the first descent takes it, and every
// descent after a load of the header works it out again.
StatusCode vdb7_tree_search(VdbTable* t, const uint8_t* key, int32_t compare_length, uint8_t* page_buffer, int32_t mode,
                            uint8_t** entry, RowId* id, int32_t index, const Vdb7Tree* tree = nullptr);
// The row a whole key names, found as vdb7_tree_search in mode
// kV7DescendExact finds it, with the pages searched where the file's mapping
// holds them: page_buffer need not hold the leaf afterwards.
StatusCode vdb7_tree_find(VdbTable* t, const uint8_t* key, uint8_t* page_buffer, RowId* id, int32_t index);
// The entry of a whole key, found as vdb7_tree_search in mode
// kV7DescendExact finds it, for a change of its leaf: *entry points into
// the leaf's path entry (vdb7_path()[vdb7_path_depth()].image), which holds
// the leaf, and page_buffer need not. Under the header lock the index-set
// nodes are searched where the file's mapping (or a held write) holds them,
// their path entries left viewed: vdb7_path_image fills one before it is
// changed or searched.
StatusCode vdb7_tree_find_in_path(VdbTable* t, const uint8_t* key, uint8_t* page_buffer, uint8_t** entry, RowId* id,
                                  int32_t index, const Vdb7Tree* tree);

// ---- Entries that name no row of their key ---------------------------------------------------
// A change of rows and keys is ordered so that a live row always has its
// entries: a new row turns live only once its keys are in, a deleted one is
// marked deleted before its keys go, an updated one gets its new keys before
// its new bytes and loses its old keys after them. A writer stopped on the
// way (killed) can so leave entries that name a slot that is no live row of
// their key: a deleted or released slot, a page that is no data page any
// more, a row whose key is another. Such an entry counts as absent: lookups,
// cursor steps and the unique check pass over it, and the next writer that
// meets it in the unique check removes it.
//
// Whether the entry {key (K bytes), id} of index (0-based) is such an entry:
// its slot lies on a data page in use (else false: a damaged link, for the
// search and verification to report; a stopped change leaves entries on
// data pages only, whose slots stay off the free-slot chains until the
// page-chain pass) and is no live row holding key. *row_read, when asked
// for, tells whether the handle's row scratch (vdb_table_row_scratch) holds
// the slot's record length bytes as the check read them.
bool vdb7_entry_stale(VdbTable* t, int32_t index, const uint8_t* key, RowId id, bool* row_read = nullptr);

// ---- The cursor -------------------------------------------------------------------------------------
// Makes sure leaf_image (a page) and saved_key (K + 7 bytes) exist, resized
// when K changed. kV7StatusCursorMemory, kV7StatusSavedKeyMemory.
StatusCode vdb7_cursor_buffers(VdbTable* t, uint32_t key_length);
// Frees the cursor's buffers (leaf_image, saved_key, range_end_key,
// scan_image, pad_key) and clears their members.
void vdb7_cursor_free(VdbTable* t);
// Clears the cursor's buffer members without freeing them (a copy of a
// handle that must not share them).
void vdb7_cursor_forget(VdbTable* t);
// The block a range's end key is kept in (kV7KeyLengthMax bytes, made once
// and kept with the cursor's buffers), or null without memory.
uint8_t* vdb7_range_end_buffer(VdbTable* t);
// Sets no end of a range: the cursor's steps go on to the index's end.
void vdb7_range_end_clear(VdbTable* t);
// Checks a signed index (1 .. the header's slots in use; the sign the
// direction) and records the direction in cur_direction. kV7StatusIndexNumber
// (0 too), kV7StatusIndexDropped; nothing changes on failure.
StatusCode vdb7_index_check(VdbTable* t, int32_t index);
// Makes index |index| current in the sign's direction and places the cursor
// before its first key (descending: after its last): a synthetic empty leaf
// whose next and previous leaves are the descriptor's first and last leaf.
// The header must be current. Statuses: vdb7_index_check's and the buffers'.
StatusCode vdb7_cursor_start(VdbTable* t, int32_t index);
// Places the cursor of the current index so that the next step yields the
// first entry above key (ascending) or the last entry below it (descending),
// key being K bytes: how a step continues after the entry last passed over
// when the leaf chain changed under it. Statuses: the descent's.
StatusCode vdb7_cursor_seek(VdbTable* t, const uint8_t* key, bool descending);

// ---- Reading slots --------------------------------------------------------------------------------
// Slot 0: exact search of index |index| (blank-padded to K in pad_key when
// shorter; compared over K when longer) with the header loaded, under the
// header lock when header_lock is set (released again on failure). *out the
// RowId. The cursor does not move.
StatusCode vdb7_find_key(VdbTable* t, int32_t index, const uint8_t* key, int32_t key_length, int32_t header_lock,
                         RowId* out);
// Slot 1: reads min(length, record length) bytes of the record at id into
// buffer (kV7StatusNoBuffer for a null buffer or length 0), recording the
// RowId (current_page, current_record, rowid_bytes). With check, the page
// must be a data page and the slot a slot of it (kV7StatusNotDataSlot). With
// expected_key, the key of index key_index (0: the current index; ±n index
// n) built from the bytes read must equal it over min(K, expected_length)
// bytes (kV7StatusKeyDiffers).
StatusCode vdb7_read_record(VdbTable* t, RowId id, uint8_t* buffer, int32_t length, int32_t check, int32_t key_index,
                            const uint8_t* expected_key, int32_t expected_length);
// Slot 2: steps the cursor of the current index one entry (index 0: in the
// chosen direction; ±n: n must be the current index, the sign giving this
// step's direction; index 0 while cur_index is 100: the physical step of
// storage/t7/vdb7_scan.h) and returns the entry's RowId in *out (may be
// null) and
// its key in key_buffer (may be null; blank-padded to key_length, which must
// be at least K). Statuses: kV7StatusNotPositioned, kV7StatusKeyBufferShort,
// kV7StatusEndAscending / kV7StatusEndDescending, kV7StatusRangeEnd, leaf
// reads, a repositioning's. Every failure releases the header lock. An
// ascending step that returns an entry sets the handle's next_step_status
// to kV7StatusRangeEnd where its copy of the leaf already shows that the
// next step ends the range (the next entry held there, in order and past the
// end), else to 0; the next step still finds the end itself.
StatusCode vdb7_read_next(VdbTable* t, int32_t index, uint8_t* key_buffer, int32_t key_length, int32_t header_lock,
                          RowId* out);
// Slot 5: (with restart, slot 10 first) steps the index and reads the
// entry's record into record with the handle's read_length.
StatusCode vdb7_next_record(VdbTable* t, int32_t index, int32_t restart, uint8_t* record, RowId* out);
// Reads the row of index index (1-based, ascending) whose key is the K bytes
// of key, where the index's key does not carry the RowId (it then holds a
// key once): the row its entry names, read into record with the handle's
// read_length as the entry's check read it. kV7StatusRangeEnd when no row
// has that key (no entry, or one that names no row of it), as the range of
// the key would end. kVdbStatusNotSupported, before anything is read, for
// a key_length other than K or a key that carries the RowId. The cursor
// does not move.
StatusCode vdb7_read_by_key(VdbTable* t, int32_t index, const uint8_t* key, int32_t key_length, uint8_t* record,
                            RowId* out);

}  // namespace vorn
