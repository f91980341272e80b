// Type-7 B+-tree maintenance: inserting a key with leaf and node splits,
// deleting a key with leaf removal, separator replacement and rebalancing of
// the index-set nodes, replacing the keys of a changed record, and freeing
// whole trees. Layouts: storage/t7/vdb7_tree_layout.h; descent and path:
// storage/t7/vdb7_tree.h.
//
// What stays true (the tree invariants kept here):
// - Keys are unique within an index; an index that allows equal column
//   values carries the RowId as its last key part.
// - Every leaf other than the first is reachable through a separator equal to
//   its first key, held by the lowest ancestor of which it is not the
//   leftmost descendant.
// - No leaf but the first is empty after a deletion; leaves are never merged.
//   Index-set nodes other than the root hold at least half their capacity
//   after a deletion; an empty root node gives way to its only child.
// - Every change of the tree's shape (a separator added or removed, a node
//   merged or redistributed, a root added or removed) sets the header's
//   index-change stamp, so that readers in other processes retry a search
//   that failed while the shape changed.
//
// Every operation here runs under the header lock of a changing slot (or in
// mode 'X'), with a current header in t->header. Descriptor changes (root,
// height, key count, first and last leaf) and the stamp are made in the
// in-memory header, which the calling slot writes at its end. A failure in
// the middle of a split or a rebalance leaves the pages written so far.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"
#include "storage/core/vdb_rowid.h"

namespace vorn {

struct VdbTable;

// ---- Statuses ---------------------------------------------------------------------------
inline constexpr StatusCode kV7StatusDuplicateKey = 0x0004000C;      // the key is stored already
inline constexpr StatusCode kV7StatusOtherRowId = 0x0001001D;        // the key belongs to another RowId
inline constexpr StatusCode kV7StatusSeparatorMissing = 0x0014001A;  // no separator equal to the key
inline constexpr StatusCode kV7StatusSplitWrite = 0x00340073;        // a node write after a split failed
inline constexpr StatusCode kV7StatusLeftWrite = 0x000B002D;         // redistribution: left node not written
inline constexpr StatusCode kV7StatusRightWrite = 0x000B002E;        // redistribution: right node not written
inline constexpr StatusCode kV7StatusLeafSplitMemory = 0x400F006F;   // no buffer for a leaf split
inline constexpr StatusCode kV7StatusBorrowMemory = 0x400F0074;      // no buffer to borrow a left child
inline constexpr StatusCode kV7StatusMergeMemory = 0x400F005F;       // no buffer for a sibling
inline constexpr StatusCode kV7StatusFreeMemory = 0x400F005E;        // no buffer to free pages with

// Inserts one leaf entry (key of K bytes, id) into index (0-based),
// splitting full nodes on the way down and a full leaf. 0, or
// kV7StatusDuplicateKey (nothing changed), the descent's statuses, the page
// allocation's and writes', kV7StatusLeafSplitMemory.
StatusCode vdb7_key_insert(VdbTable* t, const uint8_t* key, RowId id, int32_t index);

// The place of a key in its index, as an insertion's descent found it (full
// nodes split on the way): the leaf at the end of the descent path, with the
// entries it counted then. Good for vdb7_key_insert_at while the path still
// ends there as the descent left it.
struct Vdb7KeyPlace {
  int32_t index = -1;  // none
  int32_t depth = 0;
  uint32_t leaf = 0;
  uint32_t count = 0;
};
// The insertion's descent for key (K bytes) in index (0-based), made ahead
// of the entry's RowId: kV7StatusKeyNotFound with *place filled when the
// index does not hold the key; 0 with *holder the entry's RowId when it
// does (place left empty); the descent's statuses.
StatusCode vdb7_key_place(VdbTable* t, const uint8_t* key, int32_t index, RowId* holder, Vdb7KeyPlace* place);
// vdb7_key_insert of key into index, into the leaf of place where place is
// of that index and the descent path still ends there as vdb7_key_place
// left it (the same depth and leaf, its image the leaf's as read or written
// since, with the count found); else after a descent of its own.
StatusCode vdb7_key_insert_at(VdbTable* t, const uint8_t* key, RowId id, int32_t index, const Vdb7KeyPlace& place);

// Puts separator `key` with child `page` (the new right node of a split of the
// node at path depth `level`) into the parent at level - 1, which has room;
// at level 0 a new root of page kind root_kind (2) with one key is made
// above the old root, and the descriptor `desc` gets that root and one more
// level. Sets the index-change stamp. Statuses: kV7StatusSplitWrite, the
// allocation's, kV7StatusNodeCount when the parent is full (a damaged path).
StatusCode vdb7_tree_insert_separator(VdbTable* t, int32_t level, const uint8_t* key, uint32_t page, int32_t index,
                                      uint8_t* desc, uint32_t key_length, uint8_t root_kind);

// Removes the entry of `key` (K bytes) whose RowId is id from index
// (0-based). The search's statuses (kV7StatusKeyNotFound ...),
// kV7StatusOtherRowId (nothing changed), kV7StatusSeparatorMissing, the page
// reads', writes' and frees'.
StatusCode vdb7_key_delete(VdbTable* t, const uint8_t* key, RowId id, int32_t index);

// Removes the separator of a freed leaf whose only key was `key` from the
// index-set node at path depth `level`, borrowing the left neighbour's last
// child when the leaf was that node's child 0, then rebalances.
StatusCode vdb7_node_remove_separator(VdbTable* t, const uint8_t* key, uint32_t key_length, int32_t index,
                                      int32_t level);

// Rebalances the index-set node at path depth `level` with a sibling (merge
// when both fit in one node of 2 x half keys, else redistribution), going up
// after a merge; an empty root gives way to its child 0.
StatusCode vdb7_node_rebalance(VdbTable* t, int32_t level, uint32_t key_length, uint32_t entry_size, int32_t index,
                               uint32_t half);

// Overwrites the first separator equal to old_key found on the descent path
// from `level` up to the root with new_key and writes that node.
// kV7StatusSeparatorMissing when there is none.
StatusCode vdb7_replace_separator(VdbTable* t, const uint8_t* old_key, const uint8_t* new_key, uint32_t key_length,
                                  int32_t level);

// For every index in use whose key differs between the two record images
// (record length bytes each; the record's RowId supplies the RowId key
// parts), deletes the old key and inserts the new one. On failure *failed
// (may be null) receives the 0-based index that failed and its status is
// returned; a failed insertion with a status of module 4 or 5 (a duplicate
// key) puts that index's old key back first. Indexes before it stay changed:
// the record operation undoes them.
StatusCode vdb7_keys_update(VdbTable* t, RowId id, const uint8_t* new_image, const uint8_t* old_image, int32_t* failed);

// Frees every index-set node of index (0-based), from the root down; a page
// of another kind ends a branch. The descriptor then names no root, height
// 1, 0 keys. Page links outside the pages in use are not followed and no page
// is freed twice.
StatusCode vdb7_index_free_tree(VdbTable* t, int32_t index);
// Frees the leaf chain of the descriptor `desc` from its first leaf while the
// pages are leaves; first and last leaf become 0.
StatusCode vdb7_index_free_chain(VdbTable* t, uint8_t* desc);

// Sets the header's index-change stamp (in t->header): this process's tag
// and the time now.
void vdb7_set_index_stamp(VdbTable* t);

}  // namespace vorn
