// Type-7 B+-tree maintenance: insertion with splits, deletion with
// rebalancing, key update and freeing trees.

#include "storage/t7/vdb7_tree_maint.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/time/datetext.h"
#include "storage/core/vdb_table.h"
#include "storage/schema/vdb_schema_store.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_page.h"
#include "storage/t7/vdb7_tree.h"

namespace vorn {
namespace {

// Keeps each index's B+-tree ordered as record keys come and go, working on the page images of one
// shared descent path. An insertion descends to a leaf and either shifts entries there or splits
// it and hands a separator to the parent level. A deletion runs the other way: it finds the entry
// through the path, then repairs separators and underfull nodes from the leaf's parent towards the
// root. Path images must be filled before a step edits them, and a step that changes which page a
// level holds also updates that path entry. Descriptor fields are edited through pointers into the
// in-memory header, so most calls rely on the caller to write it.
struct HeapDeleter {
  void operator()(uint8_t* p) const { heap_free(p); }
};
using PageBuffer = std::unique_ptr<uint8_t, HeapDeleter>;

// A zeroed page buffer, or null.
PageBuffer page_buffer(const VdbTable* t) {
  auto* b = static_cast<uint8_t*>(heap_alloc(t->page_size));
  // Splits and new roots fill only part of the buffer and then write the whole page, so zeroing
  // makes the unused tail reach the file as zeros.
  if (b != nullptr) std::memset(b, 0, t->page_size);
  return PageBuffer(b);
}

uint32_t count_of(const uint8_t* page) { return get_be(page + kV7TreeCount, 2); }
void set_count(uint8_t* page, uint32_t c) { put_be(page + kV7TreeCount, c, 2); }
// Entries count from 0 here, while child_at counts children, so the key of entry i stands between
// child i and child i + 1.
uint8_t* node_entry(uint8_t* node, uint32_t i, uint32_t size) { return node + kV7NodeEntries + i * size; }
uint8_t* leaf_entry(uint8_t* leaf, uint32_t i, uint32_t size) { return leaf + kV7LeafEntries + i * size; }

// Child `pos` of a node (0: child 0; i: the child of entry i, 1-based).
uint32_t child_at(const uint8_t* node, uint32_t pos, uint32_t k) {
  // A node with c keys has c + 1 children, so pos runs from 0 to c. Child 2, for example, is
  // stored after the key of the second entry, at entry offset 1 * (k + kV7NodeChildWidth) plus k.
  return pos == 0 ? get_be(node + kV7NodeChild0, 4)
                  : get_be(node + kV7NodeEntries + (pos - 1) * (k + kV7NodeChildWidth) + k, 4);
}

// A delta of -1 becomes 0xFFFFFFFF and relies on unsigned wraparound: 5 + 0xFFFFFFFF gives 4.
void add_key_count(uint8_t* desc, int32_t delta) {
  put_be(desc + kV7DescKeyCount, get_be(desc + kV7DescKeyCount, 4) + static_cast<uint32_t>(delta), 4);
}

// Rewrites the named link (kV7LeafNext or kV7LeafPrev) in the first 20 bytes
// of leaf `page`.
StatusCode relink(VdbTable* t, uint32_t page, uint32_t field, uint32_t value) {
  // The page number comes from a link stored in another page, so it is checked before it is used
  // for a read. The kind is checked after the read, so that link bytes are not written into a page
  // that is not a leaf.
  if (!vdb7_tree_page_ok(t, page)) return kV7StatusTreeLink;
  uint8_t head[kV7PageHead20Size];
  StatusCode s = vdb7_read_page_head20(t, page, head);
  if (s != kStatusOk) return s;
  if (head[kV7TreeKind] != kV7KindIndexLeaf) return kV7StatusTreePage;
  put_be(head + field, value, 4);
  return vdb7_write_page_head20(t, page, head);
}

// Reads an index-set node of tree tr into buf and checks it.
StatusCode read_node(VdbTable* t, const Vdb7Tree& tr, uint32_t page, uint8_t* buf) {
  if (!vdb7_tree_page_ok(t, page)) return kV7StatusTreeLink;
  StatusCode s = vdb7_read_page(t, page, buf);
  if (s != kStatusOk) return s;
  // The index number is compared in its stored width of one byte. A page of the right kind that
  // belongs to another index is refused too.
  if (buf[kV7TreeKind] != kV7KindIndexNode || buf[kV7TreeIndex] != static_cast<uint8_t>(tr.index))
    return kV7StatusTreePage;
  // Callers compute entry addresses and copy lengths from this count, so one above the capacity
  // must stop here.
  if (count_of(buf) > tr.node_cap) return kV7StatusNodeCount;
  return kStatusOk;
}

// Splits the full leaf at the path's end and puts `entry` (key, 0, RowId) in.
StatusCode split_leaf(VdbTable* t, const Vdb7Tree& tr, const uint8_t* entry) {
  // The path still ends at the left half afterwards. The new right half is known to the tree only
  // through the leaf links and the separator handed to the parent at the end.
  const int32_t d = vdb7_path_depth();
  Vdb7PathEntry& at = vdb7_path()[d];
  uint8_t* leaf = at.image;
  const uint32_t k = tr.key_length;
  const uint32_t size = tr.leaf_size;
  PageBuffer fresh = page_buffer(t);
  if (!fresh) return kV7StatusLeafSplitMemory;
  uint8_t* right = fresh.get();
  const uint32_t following = get_be(leaf + kV7LeafNext, 4);
  // Checked before a page is allocated, so that a bad link ends the split with nothing taken or
  // written.
  if (following != 0 && !vdb7_tree_page_ok(t, following)) return kV7StatusTreeLink;
  uint32_t page = 0;
  StatusCode s = vdb7_alloc_page(t, &page);
  if (s != kStatusOk) return s;
  if (following != 0) {
    s = relink(t, following, kV7LeafPrev, page);
    if (s != kStatusOk) return s;
  }
  right[kV7TreeKind] = kV7KindIndexLeaf;
  right[kV7TreeIndex] = static_cast<uint8_t>(tr.index);
  put_be(right + kV7LeafNext, following, 4);
  put_be(right + kV7LeafPrev, at.page, 4);
  put_be(leaf + kV7LeafNext, page, 4);
  const uint32_t c = count_of(leaf);
  // The left leaf keeps the odd entry: with c = 5, two entries move and three stay. The new entry
  // is then added to one of the halves.
  const uint32_t moved = c / 2;
  const uint32_t kept = c - moved;
  std::memcpy(leaf_entry(right, 0, size), leaf_entry(leaf, kept, size), moved * size);
  set_count(right, moved);
  set_count(leaf, kept);
  // The first key that moved decides the side. A key below it goes into the left leaf, possibly as
  // its last entry; any other key goes into the right leaf.
  uint8_t* target = std::memcmp(entry, leaf_entry(right, 0, size), k) < 0 ? leaf : right;
  const uint32_t n = count_of(target);
  // The place found in the full leaf no longer applies after the split, so it is searched again
  // within the chosen half.
  const uint32_t pos = vdb7_node_upper_bound(leaf_entry(target, 0, size), size, n, entry, k);
  std::memmove(leaf_entry(target, pos + 1, size), leaf_entry(target, pos, size), (n - pos) * size);
  std::memcpy(leaf_entry(target, pos, size), entry, size);
  set_count(target, n + 1);
  // The new leaf is written before the leaf that links to it, so that a
  // failed write never leaves a link to a page that is not yet a leaf.
  s = vdb7_write_page(t, page, right);
  // Only the header and the counted entries are written, because the left leaf's image comes from
  // the descent and need not hold the rest of the page.
  if (s == kStatusOk) s = vdb7_write_page_front(t, at.page, leaf, kV7LeafEntries + count_of(leaf) * size);
  if (s != kStatusOk) return s;
  // With no following leaf the new one is the right end of the chain, and the descriptor must name
  // it as the last leaf.
  if (following == 0) put_be(tr.desc + kV7DescLastLeaf, page, 4);
  add_key_count(tr.desc, 1);
  uint8_t separator[kV7KeyLengthMax];
  // Read after the new entry is in, so the separator equals the first key the right leaf really
  // holds.
  std::memcpy(separator, leaf_entry(right, 0, size), k);
  return vdb7_tree_insert_separator(t, d, separator, page, tr.index, tr.desc, k, kV7KindIndexNode);
}

// Frees the index-set nodes below and at `page` (depth d), depth first.
StatusCode free_nodes(VdbTable* t, const Vdb7Tree& tr, uint32_t page, uint32_t d, uint8_t* buf,
                      std::unordered_set<uint32_t>& seen) {
  // Three things end a branch quietly: too great a depth, a page number out of range, and a page
  // met before. The set of seen pages keeps a damaged tree with shared or circular links from
  // freeing a page twice.
  if (d >= kV7TreeMaxDepth || !vdb7_tree_page_ok(t, page) || !seen.insert(page).second) return kStatusOk;
  StatusCode s = vdb7_read_page(t, page, buf);
  if (s != kStatusOk) return s;
  // Leaves end the recursion unfreed; they are released through their chain by
  // vdb7_index_free_chain.
  if (buf[kV7TreeKind] != kV7KindIndexNode) return kStatusOk;
  // The stored count is capped by the number of entries that physically fit in a page, so a
  // damaged count cannot make child_at read past the buffer.
  const uint32_t c = std::min(count_of(buf), (t->page_size - kV7NodeOverhead) / tr.node_size);
  // All levels of the recursion share buf, so the child numbers are copied out before the first
  // recursive call overwrites it.
  std::vector<uint32_t> children(c + 1);
  for (uint32_t i = 0; i <= c; ++i) children[i] = child_at(buf, i, tr.key_length);
  for (uint32_t child : children) {
    s = free_nodes(t, tr, child, d + 1, buf, seen);
    if (s != kStatusOk) return s;
  }
  // By now buf holds some descendant's bytes. It is cleared and reused as the image for freeing
  // this page.
  std::memset(buf, 0, t->page_size);
  return vdb7_free_page_with(t, page, buf);
}

}  // namespace

void vdb7_set_index_stamp(VdbTable* t) {
  put_be(t->header + kV7StampTag, vdb_process_tag(), 2);
  // Only the low 32 bits of the time are stored.
  put_be(t->header + kV7StampSeconds, static_cast<uint32_t>(unix_time_now()), 4);
}

// ---- Insertion --------------------------------------------------------------------------------

namespace {

// Where key goes among the c entries of leaf: the first entry not below it;
// *found tells whether that entry holds the key.
uint32_t place_in_leaf(const Vdb7Tree& tr, uint8_t* leaf, uint32_t c, const uint8_t* key, bool* found) {
  // When every key is below the new one, pos equals c, so the bound must be tested before the
  // entry there is compared.
  const uint32_t pos = vdb7_leaf_lower_bound(leaf_entry(leaf, 0, tr.leaf_size), tr.leaf_size, c, key, tr.key_length);
  *found = pos < c && std::memcmp(leaf_entry(leaf, pos, tr.leaf_size), key, tr.key_length) == 0;
  return pos;
}

// The insertion's descent: the tree of index in *tr, the path ending at the
// key's leaf (its image holding the header and the entries counted), *pos
// the key's place there; *found tells whether the entry there holds the key.
StatusCode descend_to_place(VdbTable* t, const uint8_t* key, int32_t index, Vdb7Tree* tr, uint32_t* pos,
                            bool* found) {
  StatusCode s = vdb7_tree_of(t, index, tr);
  if (s == kStatusOk) s = vdb7_buffer_attach(t, &t->page_buffer_b, kVdb7PoolPage1);
  // Descending in insert mode splits full nodes on the way, so if the leaf has to split later its
  // parent has room for one more separator.
  if (s == kStatusOk) s = vdb7_tree_search(t, key, 0, t->page_buffer_b, kV7DescendInsert, nullptr, nullptr, index, tr);
  if (s != kStatusOk) return s;
  uint8_t* leaf = vdb7_path()[vdb7_path_depth()].image;
  *pos = place_in_leaf(*tr, leaf, count_of(leaf), key, found);
  return kStatusOk;
}

// Puts entry (key, id) at pos of the path's leaf, whose key is not there.
StatusCode put_entry(VdbTable* t, const Vdb7Tree& tr, const uint8_t* key, RowId id, uint32_t pos) {
  const uint32_t k = tr.key_length;
  const uint32_t size = tr.leaf_size;
  Vdb7PathEntry& at = vdb7_path()[vdb7_path_depth()];
  uint8_t* leaf = at.image;
  const uint32_t c = count_of(leaf);
  // Sized for the longest key, so one fixed buffer serves all indexes. The entry is the key, a
  // reserved zero byte, then the RowId as a 4-byte page and a 2-byte slot, both big-endian.
  uint8_t entry[kV7KeyLengthMax + kV7LeafEntryExtra];
  std::memcpy(entry, key, k);
  entry[k + kV7LeafEntryReserved] = 0;
  put_be(entry + k + kV7LeafEntryPage, id.page, 4);
  put_be(entry + k + kV7LeafEntrySlot, id.slot, 2);
  // pos is not passed on, since it counts within the undivided leaf.
  if (c >= tr.leaf_cap) return split_leaf(t, tr, entry);
  std::memmove(leaf_entry(leaf, pos + 1, size), leaf_entry(leaf, pos, size), (c - pos) * size);
  std::memcpy(leaf_entry(leaf, pos, size), entry, size);
  set_count(leaf, c + 1);
  // The path's leaf holds the header and the entries counted (the rest of
  // the page stays as the file holds it).
  const StatusCode s = vdb7_write_page_front(t, at.page, leaf, kV7LeafEntries + (c + 1) * size);
  if (s != kStatusOk) return s;
  // The count rises only after the leaf is written. On the split path split_leaf does this itself.
  add_key_count(tr.desc, 1);
  return kStatusOk;
}

}  // namespace

StatusCode vdb7_key_insert(VdbTable* t, const uint8_t* key, RowId id, int32_t index) {
  Vdb7Tree tr;
  uint32_t pos = 0;
  bool found = false;
  const StatusCode s = descend_to_place(t, key, index, &tr, &pos, &found);
  if (s != kStatusOk) return s;
  // A duplicate leaves the entries alone, although the descent may already have split full nodes
  // above the leaf.
  return found ? kV7StatusDuplicateKey : put_entry(t, tr, key, id, pos);
}

// kV7StatusKeyNotFound is the result that lets an insertion go ahead. With 0, place keeps index
// -1, which matches no real index, so passing it on to vdb7_key_insert_at leads to a fresh
// descent.
StatusCode vdb7_key_place(VdbTable* t, const uint8_t* key, int32_t index, RowId* holder, Vdb7KeyPlace* place) {
  *place = Vdb7KeyPlace{};
  Vdb7Tree tr;
  uint32_t pos = 0;
  bool found = false;
  const StatusCode s = descend_to_place(t, key, index, &tr, &pos, &found);
  if (s != kStatusOk) return s;
  const int32_t d = vdb7_path_depth();
  uint8_t* leaf = vdb7_path()[d].image;
  if (found) {
    *holder = vdb7_leaf_entry_row(leaf_entry(leaf, pos, tr.leaf_size), tr.key_length);
    return kStatusOk;
  }
  *place = Vdb7KeyPlace{index, d, vdb7_path()[d].page, count_of(leaf)};
  return kV7StatusKeyNotFound;
}

StatusCode vdb7_key_insert_at(VdbTable* t, const uint8_t* key, RowId id, int32_t index, const Vdb7KeyPlace& place) {
  // A descent since the place was found that ended at the same leaf read
  // its image again or left it as it was (viewed: not filled); a change of
  // the leaf since changed its count or wrote its image.
  const int32_t d = vdb7_path_depth();
  const Vdb7PathEntry& at = vdb7_path()[d];
  // Any mismatch falls back to a full insertion, so an outdated place costs a second descent but
  // does not put the entry in the wrong leaf.
  if (place.index != index || d != place.depth || at.page != place.leaf || at.viewed || at.image == nullptr ||
      count_of(at.image) != place.count)
    return vdb7_key_insert(t, key, id, index);
  Vdb7Tree tr;
  const StatusCode s = vdb7_tree_of(t, index, &tr);
  if (s != kStatusOk) return s;
  bool found = false;
  // Searched again with the key given now, because place records the leaf and its count but not
  // the position within it.
  const uint32_t pos = place_in_leaf(tr, at.image, place.count, key, &found);
  return found ? kV7StatusDuplicateKey : put_entry(t, tr, key, id, pos);
}

// An entry carries the child to the right of its key, so the split node keeps its own slot and the
// new page lands just after it. With keys 20, 40 and children A, B, C, splitting B into B and N at
// key 30 gives keys 20, 30, 40 and children A, B, N, C.
StatusCode vdb7_tree_insert_separator(VdbTable* t, int32_t level, const uint8_t* key, uint32_t page, int32_t index,
                                      uint8_t* desc, uint32_t key_length, uint8_t root_kind) {
  const uint32_t size = key_length + kV7NodeChildWidth;
  Vdb7PathEntry* path = vdb7_path();
  if (level == 0) {
    PageBuffer fresh = page_buffer(t);
    if (!fresh) return kV7StatusSplitMemory;
    uint32_t root = 0;
    StatusCode s = vdb7_alloc_page(t, &root);
    if (s != kStatusOk) return s;
    uint8_t* r = fresh.get();
    r[kV7TreeKind] = root_kind;
    r[kV7TreeIndex] = static_cast<uint8_t>(index);
    set_count(r, 1);
    // The old root becomes child 0, covering all keys below the separator, and the new page
    // becomes the child of the only entry.
    put_be(r + kV7NodeChild0, path[0].page, 4);
    std::memcpy(r + kV7NodeEntries, key, key_length);
    put_be(r + kV7NodeEntries + key_length, page, 4);
    // The root page is written before the descriptor names it, so the header does not lead to an
    // unwritten page.
    if (vdb7_write_page(t, root, r) != kStatusOk) return kV7StatusSplitWrite;
    put_be(desc + kV7DescRoot, root, 4);
    desc[kV7DescHeight] = static_cast<uint8_t>(desc[kV7DescHeight] + 1);
    // The new root reaches the file before the page below it loses the half
    // that moved: a writer stopped between them leaves a tree that leads to
    // every key.
    vdb7_set_index_stamp(t);
    if (vdb7_write_header(t, false) != kStatusOk) return kV7StatusSplitWrite;
  } else {
    // The descent may have left this level without a filled image of its own. The node is changed
    // in place and written whole, so it has to be filled first.
    if (vdb7_path_image(t, level - 1) != kStatusOk) return kV7StatusNodeRead;
    Vdb7PathEntry& p = path[level - 1];
    uint8_t* node = p.image;
    const uint32_t c = count_of(node);
    const uint32_t cap = get_be(desc + kV7DescNodeCapacity, 2);
    // The capacity comes from the descriptor. Without this test the shift below could push the
    // last entry past the node's end.
    if (c >= cap) return kV7StatusNodeCount;
    const uint32_t pos = vdb7_node_upper_bound(node_entry(node, 0, size), size, c, key, key_length);
    std::memmove(node_entry(node, pos + 1, size), node_entry(node, pos, size), (c - pos) * size);
    std::memcpy(node_entry(node, pos, size), key, key_length);
    put_be(node_entry(node, pos, size) + key_length, page, 4);
    set_count(node, c + 1);
    if (vdb7_write_page(t, p.page, node) != kStatusOk) return kV7StatusSplitWrite;
  }
  vdb7_set_index_stamp(t);
  return kStatusOk;
}

// ---- Deletion ----------------------------------------------------------------------------------

StatusCode vdb7_key_delete(VdbTable* t, const uint8_t* key, RowId id, int32_t index) {
  // There are three outcomes: the leaf's only entry goes and the leaf is freed, the leaf's first
  // entry goes and its separator changes, or an entry is simply closed over. The first leaf takes
  // the last course in every case, since no separator names it, and it may become empty.
  Vdb7Tree tr;
  StatusCode s = vdb7_tree_of(t, index, &tr);
  if (s == kStatusOk) s = vdb7_buffer_attach(t, &t->page_buffer_b, kVdb7PoolPage1);
  uint8_t* found = nullptr;
  RowId stored{};
  if (s == kStatusOk) s = vdb7_tree_find_in_path(t, key, t->page_buffer_b, &found, &stored, index, &tr);
  if (s != kStatusOk) return s;
  // The key was found but belongs to another record. This is tested before anything is changed.
  if (!(stored == id)) return kV7StatusOtherRowId;
  const uint32_t k = tr.key_length;
  const uint32_t size = tr.leaf_size;
  const int32_t d = vdb7_path_depth();
  Vdb7PathEntry& at = vdb7_path()[d];
  uint8_t* leaf = at.image;
  const uint32_t c = count_of(leaf);
  // found points into the leaf's image, so its distance from the first entry divided by the entry
  // size is its index.
  const uint32_t pos = static_cast<uint32_t>(found - (leaf + kV7LeafEntries)) / size;
  const bool first_leaf = at.page == get_be(tr.desc + kV7DescFirstLeaf, 4);
  if (!first_leaf && d == 0) return kV7StatusTreeLink;  // a root leaf is the first leaf
  if (!first_leaf && (c == 1 || pos == 0)) {
    // A separator changes: the nodes of the path are searched and changed
    // in their images, filled before anything is written.
    for (int32_t lv = 0; lv < d; ++lv)
      if (vdb7_path_image(t, lv) != kStatusOk) return kV7StatusNodeRead;
  }
  uint8_t removed[kV7KeyLengthMax];
  // The key is saved because the leaf's image is cleared or shifted below, while the separator
  // search still needs the old value.
  std::memcpy(removed, leaf_entry(leaf, pos, size), k);
  if (c == 1 && !first_leaf) {
    const uint32_t prev = get_be(leaf + kV7LeafPrev, 4);
    const uint32_t next = get_be(leaf + kV7LeafNext, 4);
    // The right neighbour is checked before the left one is rewritten, so a bad link is refused
    // while the chain is still whole.
    if (next != 0 && !vdb7_tree_page_ok(t, next)) return kV7StatusTreeLink;
    s = relink(t, prev, kV7LeafNext, next);
    if (s == kStatusOk && next != 0) s = relink(t, next, kV7LeafPrev, prev);
    if (s != kStatusOk) return s;
    if (next == 0) put_be(tr.desc + kV7DescLastLeaf, prev, 4);
    // The leaf's image has served its purpose and doubles as the cleared page handed to the free
    // call.
    std::memset(leaf, 0, t->page_size);
    s = vdb7_free_page_with(t, at.page, leaf);
    if (s != kStatusOk) return s;
    add_key_count(tr.desc, -1);
    return vdb7_node_remove_separator(t, removed, k, index, d - 1);
  }
  if (pos == 0 && !first_leaf && c > 1) {
    // The second entry is about to become the first, so the separator takes its key. Deleting 30
    // from a leaf holding 30 and 35 changes separator 30 to 35.
    s = vdb7_replace_separator(t, removed, leaf_entry(leaf, 1, size), k, d - 1);
    if (s != kStatusOk) return s;
  }
  // Closes the gap: with c = 5 and pos = 1, three entries move down. For the last entry the length
  // is zero.
  std::memmove(leaf_entry(leaf, pos, size), leaf_entry(leaf, pos + 1, size), (c - pos - 1) * size);
  set_count(leaf, c - 1);
  // The count and the entries moved down are all that changed (the last
  // entry's old bytes stay past the count, as on file).
  s = vdb7_write_page_front(t, at.page, leaf, kV7LeafEntries + (c - 1) * size);
  if (s != kStatusOk) return s;
  add_key_count(tr.desc, -1);
  return kStatusOk;
}

// The images of path levels 0 to level must be filled on entry, because they are searched without
// being read here. vdb7_key_delete does this before it writes anything.
StatusCode vdb7_node_remove_separator(VdbTable* t, const uint8_t* key, uint32_t key_length, int32_t index,
                                      int32_t level) {
  Vdb7Tree tr;
  StatusCode s = vdb7_tree_of(t, index, &tr);
  if (s != kStatusOk) return s;
  const uint32_t k = key_length;
  const uint32_t size = tr.node_size;
  Vdb7PathEntry* path = vdb7_path();
  uint8_t* node = path[level].image;
  const uint32_t c = count_of(node);
  const uint8_t* hit = vdb7_node_find_exact(node_entry(node, 0, size), size, c, key, k);
  if (hit != nullptr) {
    const uint32_t i = static_cast<uint32_t>(hit - node_entry(node, 0, size)) / size;
    // Removing the entry drops the key together with the child after it, which is the freed leaf.
    std::memmove(node_entry(node, i, size), node_entry(node, i + 1, size), (c - i - 1) * size);
    set_count(node, c - 1);
  } else {
    // The freed leaf was child 0 of this node: its separator lies in an
    // ancestor. Walk down the subtree left of that separator to this level;
    // its last child becomes this node's child 0 and its last key the new
    // separator.
    int32_t a = level - 1;
    const uint8_t* sep = nullptr;
    // The step down also runs after a hit, so a ends one below the match. A hit at level 0 leaves
    // a at -1, and the increment after the loop restores 0.
    for (; a >= 0 && sep == nullptr; --a)
      sep = vdb7_node_find_exact(node_entry(path[a].image, 0, size), size, count_of(path[a].image), key, k);
    if (sep == nullptr) return kV7StatusSeparatorMissing;
    ++a;  // the ancestor holding it
    const uint32_t j = static_cast<uint32_t>(sep - node_entry(path[a].image, 0, size)) / size;  // 0-based entry
    PageBuffer saved = page_buffer(t);
    if (!saved) return kV7StatusBorrowMemory;
    // The walk below reads the left neighbour into this level's image, so the node that lost its
    // child 0 is kept aside first.
    std::memcpy(saved.get(), node, t->page_size);
    const uint32_t self = path[level].page;
    // Child j lies to the left of 0-based entry j, so the walk starts in the subtree just before
    // the separator and then follows last children.
    uint32_t child = child_at(path[a].image, j, k);
    for (int32_t lv = a + 1; lv <= level; ++lv) {
      // A child that already appears higher on the path would mean the links form a loop.
      for (int32_t up = 0; up < lv; ++up)
        if (path[up].page == child) return kV7StatusTreeLink;
      s = read_node(t, tr, child, path[lv].image);
      if (s != kStatusOk) return s;
      path[lv].page = child;
      child = child_at(path[lv].image, count_of(path[lv].image), k);
    }
    uint8_t* left = path[level].image;
    const uint32_t lc = count_of(left);
    // The neighbour must have a key to give up, and must be a different node from the one that
    // borrows.
    if (lc == 0 || path[level].page == self) return kV7StatusTreePage;
    uint8_t up_key[kV7KeyLengthMax];
    std::memcpy(up_key, node_entry(left, lc - 1, size), k);
    const uint32_t last_child = child_at(left, lc, k);
    // Suppose the ancestor holds 50, the left node has keys 20, 30 with children A, B, C, and the
    // leaf for 50 was freed. The ancestor's 50 becomes 30, C becomes child 0 of the right node,
    // and the left node keeps 20 with A and B.
    s = vdb7_replace_separator(t, key, up_key, k, level - 1);
    if (s != kStatusOk) return s;
    put_be(saved.get() + kV7NodeChild0, last_child, 4);
    // The borrowing node is written from the saved copy, since the path level now stands for the
    // left node. Its key count is unchanged, so it needs no rebalancing.
    s = vdb7_write_page(t, self, saved.get());
    if (s != kStatusOk) return s;
    // The left node is the one that shrank, so it is tested against half below and written there
    // or by the rebalance.
    set_count(left, lc - 1);
  }
  vdb7_set_index_stamp(t);
  const uint32_t half = tr.node_cap / 2;
  if (count_of(path[level].image) < half) return vdb7_node_rebalance(t, level, k, size, index, half);
  return vdb7_write_page(t, path[level].page, path[level].image);
}

// The image at level arrives changed but unwritten, and each way out either writes it or frees its
// page. All levels reuse the one sibling buffer.
StatusCode vdb7_node_rebalance(VdbTable* t, int32_t level, uint32_t key_length, uint32_t entry_size, int32_t index,
                               uint32_t half) {
  Vdb7Tree tr;
  StatusCode s = vdb7_tree_of(t, index, &tr);
  if (s != kStatusOk) return s;
  const uint32_t k = key_length;
  const uint32_t size = entry_size;
  Vdb7PathEntry* path = vdb7_path();
  PageBuffer sibling = page_buffer(t);
  if (!sibling) return kV7StatusMergeMemory;
  for (int32_t lv = level;; --lv) {
    uint8_t* r = path[lv].image;
    if (lv == 0) {
      // The root is exempt from the half-full rule; one key is enough.
      if (count_of(r) >= 1) return vdb7_write_page(t, path[0].page, r);
      // A root without keys has a single child left, which takes its place and lowers the tree by
      // one level.
      const uint32_t only = get_be(r + kV7NodeChild0, 4);
      if (!vdb7_tree_page_ok(t, only)) return kV7StatusTreeLink;
      const uint32_t old_root = path[0].page;
      std::memset(r, 0, t->page_size);
      s = vdb7_free_page_with(t, old_root, r);
      if (s != kStatusOk) return s;
      put_be(tr.desc + kV7DescRoot, only, 4);
      tr.desc[kV7DescHeight] = static_cast<uint8_t>(tr.desc[kV7DescHeight] - 1);
      vdb7_set_index_stamp(t);
      return kStatusOk;
    }
    uint8_t* p = path[lv - 1].image;
    const uint32_t pc = count_of(p);
    // A parent without keys has r as its only child: there is no partner to
    // merge with or borrow from. The bulk build leaves such nodes at the
    // right end of a level; r stays as it is, underfull but whole.
    if (pc == 0) return vdb7_write_page(t, path[lv].page, r);
    // The node is located among its parent's pc + 1 children by page number, so no key comparison
    // is needed.
    uint32_t j = 0;
    while (j <= pc && child_at(p, j, k) != path[lv].page) ++j;
    if (j > pc) return kV7StatusSeparatorMissing;
    // The last child pairs with its left neighbour, any other with its right one. With pc = 3,
    // child 3 pairs with child 2 across entry 2, and child 1 pairs with child 2 across entry 1.
    const bool r_is_right = j == pc;
    const uint32_t sib_page = child_at(p, r_is_right ? j - 1 : j + 1, k);
    s = read_node(t, tr, sib_page, sibling.get());
    if (s != kStatusOk) return s;
    uint8_t* left = r_is_right ? sibling.get() : r;
    uint8_t* right = r_is_right ? r : sibling.get();
    const uint32_t left_page = r_is_right ? sib_page : path[lv].page;
    const uint32_t right_page = r_is_right ? path[lv].page : sib_page;
    const uint32_t e = r_is_right ? j - 1 : j;  // 0-based entry of p holding the separator
    uint8_t* sep = node_entry(p, e, size);
    const uint32_t l = count_of(left);
    const uint32_t f = count_of(right);
    // The extra one is the parent's separator, which comes down into the merged node. With half =
    // 4, nodes of 3 and 4 keys give 8 and merge, while 4 and 5 give 10 and are redistributed.
    const uint32_t total = l + f + 1;
    if (total <= 2 * half) {
      uint8_t* tail = node_entry(left, l, size);
      std::memcpy(tail, sep, k);
      // The right node's child 0 has no key of its own, so it is paired with the separator that
      // stood before it.
      std::memcpy(tail + k, right + kV7NodeChild0, kV7NodeChildWidth);
      std::memcpy(tail + size, node_entry(right, 0, size), f * size);
      set_count(left, total);
      s = vdb7_write_page(t, left_page, left);
      if (s != kStatusOk) return s;
      std::memset(right, 0, t->page_size);
      s = vdb7_free_page_with(t, right_page, right);
      if (s != kStatusOk) return s;
      // The removed entry holds both the separator and the right node's page number, so the parent
      // loses its link to the freed page. Its image is not written until the next turn of the
      // loop.
      std::memmove(sep, sep + size, (pc - e - 1) * size);
      set_count(p, pc - 1);
      vdb7_set_index_stamp(t);
      continue;  // the parent is rebalanced in turn
    }
    uint8_t new_sep[kV7KeyLengthMax];
    if (l < f) {
      // With l = 3 and f = 8, m is 2: the left node takes the separator and two entries for 6
      // keys, the right node's entry 2 goes up, and 5 keys stay on the right.
      const uint32_t m = (f - l) / 2;
      uint8_t* tail = node_entry(left, l, size);
      std::memcpy(tail, sep, k);
      std::memcpy(tail + k, right + kV7NodeChild0, kV7NodeChildWidth);
      std::memcpy(tail + size, node_entry(right, 0, size), m * size);
      set_count(left, l + 1 + m);
      const uint8_t* up = node_entry(right, m, size);
      std::memcpy(new_sep, up, k);
      // The child of the key that goes up becomes the right node's child 0. It is copied before
      // the shift below overwrites that entry.
      std::memcpy(right + kV7NodeChild0, up + k, kV7NodeChildWidth);
      std::memmove(node_entry(right, 0, size), node_entry(right, m + 1, size), (f - m - 1) * size);
      set_count(right, f - m - 1);
    } else {
      // The mirror case, also used for equal counts. With l = 8 and f = 3, v is 2: the right node
      // takes the separator and two entries for 6 keys, entry 5 of the left node goes up, and 5
      // keys stay on the left.
      const uint32_t v = (l - f) / 2;
      std::memmove(node_entry(right, v + 1, size), node_entry(right, 0, size), f * size);
      uint8_t* mid = node_entry(right, v, size);
      std::memcpy(mid, sep, k);
      // The old child 0 moves behind the separator first, because the key going up supplies a new
      // child 0 further down.
      std::memcpy(mid + k, right + kV7NodeChild0, kV7NodeChildWidth);
      std::memcpy(node_entry(right, 0, size), node_entry(left, l - v, size), v * size);
      const uint8_t* up = node_entry(left, l - v - 1, size);
      std::memcpy(new_sep, up, k);
      std::memcpy(right + kV7NodeChild0, up + k, kV7NodeChildWidth);
      set_count(left, l - v - 1);
      set_count(right, f + v + 1);
    }
    // The parent's key is swapped in place and its count stays the same, so nothing above it needs
    // rebalancing and the loop ends here.
    std::memcpy(sep, new_sep, k);
    if (vdb7_write_page(t, left_page, left) != kStatusOk) return kV7StatusLeftWrite;
    if (vdb7_write_page(t, right_page, right) != kStatusOk) return kV7StatusRightWrite;
    vdb7_set_index_stamp(t);
    return vdb7_write_page(t, path[lv - 1].page, p);
  }
}

// The path images are searched as they stand, so the caller must have filled them up to level. A
// negative level searches nothing and reports the separator missing.
StatusCode vdb7_replace_separator(VdbTable* t, const uint8_t* old_key, const uint8_t* new_key, uint32_t key_length,
                                  int32_t level) {
  const uint32_t size = key_length + kV7NodeChildWidth;
  Vdb7PathEntry* path = vdb7_path();
  for (int32_t lv = level; lv >= 0; --lv) {
    uint8_t* node = path[lv].image;
    auto* hit = const_cast<uint8_t*>(
        vdb7_node_find_exact(node_entry(node, 0, size), size, count_of(node), old_key, key_length));
    if (hit == nullptr) continue;
    // Only the key bytes change. The child number after them stays, since the separator still
    // leads to the same page.
    std::memmove(hit, new_key, key_length);
    return vdb7_write_page(t, path[lv].page, node);
  }
  return kV7StatusSeparatorMissing;
}

// ---- Key update -------------------------------------------------------------------------------------

StatusCode vdb7_keys_update(VdbTable* t, RowId id, const uint8_t* new_image, const uint8_t* old_image,
                            int32_t* failed) {
  if (t->header == nullptr) return kV7StatusBufferBad;
  // The stored count is limited to kV7MaxIndexes, so a damaged header byte cannot lead past the
  // descriptors.
  const int32_t used = std::min<int32_t>(t->header[kV7IndexCount], static_cast<int32_t>(kV7MaxIndexes));
  for (int32_t i = 0; i < used; ++i) {
    const uint8_t* desc = vdb7_index_desc(t, i);
    // A key length of 0 marks a descriptor that is not in use.
    if (desc[kV7DescKeyLength] == 0) continue;
    uint8_t old_key[kV7KeyLengthMax];
    uint8_t new_key[kV7KeyLengthMax];
    const int32_t n_old = vdb7_key_from_desc(desc, old_key, old_image, t->record_length, &id);
    const int32_t n_new = vdb7_key_from_desc(desc, new_key, new_image, t->record_length, &id);
    if (n_old != n_new || n_old < 0) return kV7StatusRowIdNeeded;
    // An index whose key did not change is left untouched, which spares it a delete and an
    // insertion.
    if (std::memcmp(old_key, new_key, static_cast<size_t>(n_old)) == 0) continue;
    StatusCode s = vdb7_key_delete(t, old_key, id, i);
    if (s == kStatusOk) {
      s = vdb7_key_insert(t, new_key, id, i);
      const uint32_t module = status_module(s);
      // The status of the failed insertion is kept in s and returned, whatever comes of putting
      // the old key back.
      if (s != kStatusOk && (module == 4 || module == 5)) vdb7_key_insert(t, old_key, id, i);
    }
    if (s != kStatusOk) {
      if (failed != nullptr) *failed = i;
      return s;
    }
  }
  return kStatusOk;
}

// ---- Freeing ------------------------------------------------------------------------------------------

StatusCode vdb7_index_free_tree(VdbTable* t, int32_t index) {
  Vdb7Tree tr;
  StatusCode s = vdb7_tree_of(t, index, &tr);
  if (s != kStatusOk) return s;
  PageBuffer buf = page_buffer(t);
  if (!buf) return kV7StatusFreeMemory;
  std::unordered_set<uint32_t> seen;
  s = free_nodes(t, tr, get_be(tr.desc + kV7DescRoot, 4), 0, buf.get(), seen);
  if (s != kStatusOk) return s;
  // The first and last leaf fields are left alone, so vdb7_index_free_chain can still find the
  // leaves afterwards.
  put_be(tr.desc + kV7DescRoot, 0, 4);
  tr.desc[kV7DescHeight] = 1;
  put_be(tr.desc + kV7DescKeyCount, 0, 4);
  return kStatusOk;
}

StatusCode vdb7_index_free_chain(VdbTable* t, uint8_t* desc) {
  PageBuffer buf = page_buffer(t);
  if (!buf) return kV7StatusFreeMemory;
  Vdb7Walk walk = vdb7_walk_begin(t);
  uint32_t page = get_be(desc + kV7DescFirstLeaf, 4);
  // The walk counter is a second end condition beside the zero link, for a chain whose links run
  // in a circle.
  while (page != 0 && vdb7_tree_page_ok(t, page) && vdb7_walk_step(&walk)) {
    uint8_t head[kV7PageHead20Size];
    StatusCode s = vdb7_read_page_head20(t, page, head);
    if (s != kStatusOk) return s;
    if (head[kV7TreeKind] != kV7KindIndexLeaf) break;
    // The link is taken before the page is freed, because freeing replaces the page's contents.
    const uint32_t next = get_be(head + kV7LeafNext, 4);
    // Cleared again for each page, since the free call is handed the buffer to work with.
    std::memset(buf.get(), 0, t->page_size);
    s = vdb7_free_page_with(t, page, buf.get());
    if (s != kStatusOk) return s;
    page = next;
  }
  put_be(desc + kV7DescFirstLeaf, 0, 4);
  put_be(desc + kV7DescLastLeaf, 0, 4);
  return kStatusOk;
}

}  // namespace vorn
