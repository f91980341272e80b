// Positioning and record locks of type-7 tables.

#include "storage/t7/vdb7_position.h"

#include <algorithm>
#include <cstring>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_table.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_tree.h"

namespace vorn {
namespace {

constexpr int32_t kPhysicalOrder = 100;  // cur_index of the physical order

// The cursor on a synthetic empty leaf whose next and previous leaves are
// given: the first step enters one of them (or ends the index at 0).
void empty_leaf(VdbTable* t, const Vdb7Tree& tr, uint32_t next, uint32_t prev, uint8_t fill) {
  uint8_t* img = t->leaf_image;
  std::memset(img, 0, kV7LeafEntries + tr.leaf_size);
  img[kV7TreeKind] = kV7KindIndexLeaf;
  img[kV7TreeIndex] = static_cast<uint8_t>(tr.index);
  std::memset(img + kV7LeafEntries, fill, tr.key_length);
  put_be(img + kV7LeafNext, next, 4);
  put_be(img + kV7LeafPrev, prev, 4);
  std::memset(t->saved_key, fill, static_cast<size_t>(t->saved_key_size));
  t->leaf_pos = 0;
  t->leaf_last = -1;
  t->leaf_first = 0;
  t->leaf_held_last = kV7AllHeld;
  t->leaf_page = 0;
}

// Adds 1 to K bytes as a big-endian number; false when all are 0xFF.
bool increase(uint8_t* key, uint32_t k) {
  for (uint32_t i = k; i-- > 0;) {
    if (++key[i] != 0) return true;
  }
  std::memset(key, 0xFF, k);
  return false;
}

// The search length of a key specification for tree tr (see the header).
StatusCode search_length(const Vdb7Tree& tr, const VdbKeySpec* spec, uint32_t* len, uint32_t* parts_length) {
  *parts_length = 0;
  const int64_t given = spec != nullptr && spec->key != nullptr && spec->key->bytes != nullptr
                            ? std::max<int64_t>(spec->key->length, 0)
                            : 0;
  const int32_t n = spec != nullptr ? spec->part_count : -1;
  if (n < 0) {
    *len = 0;
  } else if (n == 0) {
    *len = static_cast<uint32_t>(std::min<int64_t>(given, tr.key_length));
  } else {
    const uint8_t* desc = tr.desc;
    if (static_cast<uint32_t>(n) > std::min<uint32_t>(desc[kV7DescKeyPartCount], kV7KeyPartsMax))
      return kV7StatusTooManyParts;
    uint32_t l = 0;
    for (int32_t p = 0; p < n; ++p) l += desc[kV7DescKeyParts + p * kV7KeyPartSize + kV7KeyPartLen];
    l = std::min(l, tr.key_length);
    if (given < l) return kV7StatusKeyTooShort;
    *parts_length = l;
    *len = spec->whole_length != 0 ? static_cast<uint32_t>(std::min<int64_t>(given, tr.key_length)) : l;
  }
  return kStatusOk;
}

// Places the cursor of tree tr with the search key `key` (len bytes given).
StatusCode seek(VdbTable* t, const Vdb7Tree& tr, const uint8_t* key, uint32_t len, bool exclusive) {
  const uint32_t k = tr.key_length;
  const bool descending = t->cur_direction != 0;
  const uint32_t first = get_be(tr.desc + kV7DescFirstLeaf, 4), last = get_be(tr.desc + kV7DescLastLeaf, 4);
  uint8_t search[kV7KeyLengthMax];
  const uint32_t copy = std::min(len, k);
  if (copy > 0) std::memcpy(search, key, copy);
  // Without a key (len 0) there is nothing to exclude: the search starts at
  // the first key ascending and after the last descending.
  if (len == 0) exclusive = false;
  if (!descending) {
    std::memset(search + copy, exclusive ? 0xFF : 0x00, k - copy);
    if (len >= k && exclusive && !increase(search, k)) {
      empty_leaf(t, tr, 0, last, 0xFF);  // nothing lies above the largest key
      return kStatusOk;
    }
  } else {
    std::memset(search + copy, exclusive ? 0x00 : 0xFF, k - copy);
    if (!exclusive && !increase(search, k)) {
      empty_leaf(t, tr, first, last, 0xFF);  // at the end: the first step enters the last leaf
      return kStatusOk;
    }
  }
  // tr is the tree position_start worked out from the header as it stands.
  const StatusCode s = vdb7_tree_search(t, search, 0, t->leaf_image, descending ? kV7DescendLeaf : kV7DescendLeafFrom,
                                        nullptr, nullptr, tr.index, &tr);
  if (s != kStatusOk && status_module(s) != 1) return s;
  t->leaf_page = vdb7_path()[vdb7_path_depth()].page;
  const uint32_t c = std::min<uint32_t>(get_be(t->leaf_image + kV7TreeCount, 2), tr.leaf_cap);
  // Where the copy holds some entries only, it found the key's place.
  const Vdb7LeafHeld held = vdb7_leaf_held();
  const uint32_t at =
      held.place <= c ? held.place : vdb7_leaf_lower_bound(t->leaf_image + kV7LeafEntries, tr.leaf_size, c, search, k);
  t->leaf_first = static_cast<int32_t>(std::min(held.first, c));
  t->leaf_held_last = held.end < c ? static_cast<int32_t>(held.end) - 1 : kV7AllHeld;
  t->leaf_last = static_cast<int32_t>(c) - 1;
  t->leaf_pos = descending ? static_cast<int32_t>(at) : static_cast<int32_t>(at) - 1;
  // The entry passed: the search key with the lowest RowId, below every
  // entry from the key on (ascending) and above every entry before it.
  std::memcpy(t->saved_key, search, k);
  std::memset(t->saved_key + k, 0x00, tr.leaf_size - k);
  return kStatusOk;
}

// Header, selection and current index of a positioning: *tr the tree.
StatusCode position_start(VdbTable* t, int32_t index, Vdb7Tree* tr) {
  StatusCode s = vdb7_reload_header(t);
  if (s == kStatusOk) s = vdb7_index_check(t, index);
  if (s == kStatusOk) s = vdb7_tree_of(t, (index < 0 ? -index : index) - 1, tr);
  if (s != kStatusOk) return s;
  t->cur_index = tr->index;
  vdb7_range_end_clear(t);
  return kStatusOk;
}

const uint8_t* key_bytes(const VdbKeySpec* spec) {
  return spec != nullptr && spec->key != nullptr ? spec->key->bytes : nullptr;
}

}  // namespace

StatusCode vdb7_select_index(VdbTable* t, int32_t index) {
  const StatusCode s = vdb7_need_header(t, 0, 0);
  return s != kStatusOk ? s : vdb7_index_check(t, index);
}

StatusCode vdb7_index_first(VdbTable* t, int32_t index) {
  t->leaf_pos = 0;
  t->leaf_last = 0;
  StatusCode s = vdb7_load_header(t, 0, 0);
  if (s != kStatusOk) return s;
  if (index == 0) {
    t->cur_index = kPhysicalOrder;
    t->scan_page = 0;
    return kStatusOk;
  }
  s = vdb7_cursor_start(t, index);
  if (s == kStatusOk) vdb7_range_end_clear(t);
  return s;
}

StatusCode vdb7_range_start(VdbTable* t, int32_t index, const VdbKeySpec* key, int32_t end_flag, int32_t exclusive) {
  Vdb7Tree tr;
  StatusCode s = position_start(t, index, &tr);
  if (s != kStatusOk) return s;
  uint32_t len = 0, parts = 0;
  s = search_length(tr, key, &len, &parts);
  if (s != kStatusOk) return s;
  if (end_flag != 0 && key != nullptr && key->part_count > 0) {
    uint8_t* end = vdb7_range_end_buffer(t);
    if (end == nullptr) return kV7StatusEndKeyMemory;
    if (parts > 0) std::memcpy(end, key_bytes(key), parts);
    t->range_end_key = end;
    t->range_end_len = static_cast<int32_t>(parts);
  }
  s = vdb7_cursor_buffers(t, tr.key_length);
  if (s == kStatusOk) s = seek(t, tr, key_bytes(key), len, exclusive != 0);
  return s;
}

StatusCode vdb7_range_between(VdbTable* t, int32_t index, const VdbKeySpec* low, const VdbKeySpec* high,
                              int32_t exclusive) {
  Vdb7Tree tr;
  StatusCode s = position_start(t, index, &tr);
  if (s != kStatusOk) return s;
  uint32_t low_len = 0, high_len = 0, parts = 0;
  s = search_length(tr, low, &low_len, &parts);
  if (s == kStatusOk) s = search_length(tr, high, &high_len, &parts);
  if (s != kStatusOk) return s;
  uint8_t* end = vdb7_range_end_buffer(t);
  if (end == nullptr) return kV7StatusBoundMemory;
  const uint32_t copy = std::min(high_len, tr.key_length);
  if (copy > 0) std::memcpy(end, key_bytes(high), copy);
  std::memset(end + copy, t->cur_direction != 0 ? 0x00 : 0xFF, tr.key_length - copy);
  s = vdb7_cursor_buffers(t, tr.key_length);
  if (s != kStatusOk) return s;
  t->range_end_key = end;
  t->range_end_len = -1;
  return seek(t, tr, key_bytes(low), low_len, exclusive != 0);
}

StatusCode vdb7_read_locked(VdbTable* t, RowId id, uint8_t* buffer, int32_t length, int32_t) {
  const int32_t n = std::min<int32_t>(length, t->record_length);
  StatusCode s = vdb7_read_record(t, id, buffer, n, 1, 0, nullptr, 0);
  if (s != kStatusOk) return s;
  if (n > 0 && buffer[0] == kV7FreeSlotMark) return kV7StatusLockedDeleted;
  s = vdb7_lock_record(t, id);
  if (s != kStatusOk) vdb7_lock_test(t, id);
  return s;
}

StatusCode vdb7_unlock_record(VdbTable* t, RowId id) {
  const StatusCode s = vdb7_load_header(t, 0, 0);
  if (s != kStatusOk && t->state != kVdbStateFlatInMemory) return s;
  return vdb7_unlock_range(t, id);
}

}  // namespace vorn
