// The old-format index rebuild, slot 13 (see vdb_old_verify.h).
//
// The full rebuild walks every record once (read in runs of neighbouring
// records): live records get flag byte 0 and one key record per index (kept
// in memory within the budget, on a work file beyond it), deleted records are
// chained from the highest down to the lowest, the next record number drops
// to just above the last live record. The key records are sorted and every index is
// laid out afresh from block 1 upward by the bulk builder.
#include <algorithm>
#include <cstring>
#include <ctime>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "storage/core/vdb_fsort.h"
#include "storage/core/vdb_notify.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_build.h"
#include "storage/old/vdb_old_index.h"
#include "storage/old/vdb_old_tree.h"
#include "storage/old/vdb_old_verify.h"
#include "storage/schema/vdb_schema_store.h"

namespace vorn {

namespace {

uint32_t hget(const VdbTable* t, int entry, int width) { return get_be(t->old_header + (*t->old_layout)[entry], width); }
void hput(VdbTable* t, int entry, int width, uint32_t value) {
  put_be(t->old_header + (*t->old_layout)[entry], value, width);
}

uint8_t* desc_of(VdbTable* t, uint32_t i) {
  return t->old_header + kOldDescriptors + i * static_cast<uint32_t>((*t->old_layout)[kOldLayDescSize]);
}

uint32_t index_slots(const VdbTable* t) {
  return std::min<uint32_t>(t->old_header[kOldIndexCount],
                            t->old_header[kOldVersion] == kOldVersionLarge ? kOld6MaxIndexes : kOld25MaxIndexes);
}

StatusCode write_stamp(VdbTable* t, uint32_t seconds) {
  put_be(t->old_header + kOldStampTag, vdb_process_tag(), 2);
  put_be(t->old_header + kOldStampSeconds, seconds, 4);
  return vdb_old_write_header(t);
}

// The work channel and key records of one full rebuild.
struct Work {
  Channel* channel = nullptr;
  FsortGather keys{};
  ~Work() {
    chan_close(channel);
    fsort_gather_release(&keys);
  }
};

StatusCode rebuild_full(VdbTable* t, OldBlockMap* m, int32_t budget, bool gather, Work* work) {
  StatusCode s = vdb_old_size_key_buffer(t);
  if (s != kStatusOk) return s;
  work->channel = chan_open(nullptr, CHAN_O_RDWR | CHAN_O_CREAT | CHAN_O_BINARY, 0666, nullptr);
  if (work->channel == nullptr) return kOldRebuildWorkOpen;
  const int rw = t->file_rowid_width;
  const uint32_t r = static_cast<uint32_t>(rw);
  uint32_t longest = 0;
  for (uint32_t i = 0; i < index_slots(t); ++i) longest = std::max<uint32_t>(longest, desc_of(t, i)[kOldDescKeyLength]);
  const uint32_t L = longest + r + 1;
  vdb_old_start_keys(&work->keys, work->channel, L, budget, kOldRebuildShortFull, kOldRebuildNoRecordBuffer);

  // The record pass. Record numbers beyond the capacity do not exist in the
  // file: the pass ends at the capacity, and the next record number drops
  // below them with the trim.
  const uint32_t next = hget(t, kOldLayNextRecord, rw);
  const uint32_t cap = hget(t, kOldLayRecordSlots, rw);
  const uint32_t end = std::min<uint64_t>(next == 0 ? 0 : next - 1, cap);
  const uint32_t reclen = static_cast<uint16_t>(t->record_length);
  const int32_t length = std::min<int32_t>(static_cast<int32_t>(reclen), t->key_buffer_length);
  uint32_t live = 0, last_live = 0, last_deleted = 0, deleted_before_last_live = 0;
  uint32_t keyed = 0;
  for (uint32_t i = 0; i < index_slots(t); ++i) keyed += desc_of(t, i)[kOldDescKeyLength] != 0 ? 1 : 0;
  work->keys.expected = (uint64_t{end} * keyed + 1) * L;
  OldRecordRun records(t, end, length);
  for (uint32_t d = 1; d <= end; ++d) {
    uint8_t* record = nullptr;
    s = records.get(d, &record);
    if (s != kStatusOk) return s;
    if (record[0] != 0xFF) {
      ++live;
      last_live = d;
      deleted_before_last_live = last_deleted;
      if (record[0] != 0) {
        const uint8_t zero = 0;
        s = vdb_old_write_record(t, RowId{0, d}, ByteSpan{&zero, 1});
        if (s != kStatusOk) return s;
        record[0] = 0;
      }
      for (uint32_t i = 0; i < index_slots(t); ++i) {
        uint8_t* const desc = desc_of(t, i);
        const uint32_t K = desc[kOldDescKeyLength];
        if (K == 0) continue;
        t->index_desc = desc;
        uint8_t* rec = nullptr;
        s = fsort_gather_next(&work->keys, &rec);
        if (s != kStatusOk) return s;
        std::memset(rec, 0, L);
        rec[0] = static_cast<uint8_t>(i);
        const RowId id{0, d};
        s = vdb_old_key_build(t, rec + 1, record, length, static_cast<int32_t>(i), &id);
        if (s != kStatusOk) return s;
        put_be(rec + 1 + K, d, rw);
      }
    } else {
      uint8_t link[8] = {0xFF};
      put_be(link + 1, last_deleted, rw);
      uint64_t at = 0;
      s = vdb_old_record_position(t, RowId{0, d}, &at);
      if (s == kStatusOk) s = vdb_file_pwrite(t, at, link, std::min(reclen, r + 1));
      if (s != kStatusOk) return s;
      last_deleted = d;
    }
  }
  // Trim and the free record chain.
  uint32_t head = last_deleted;
  if (uint64_t{last_live} + 1 < next) {
    hput(t, kOldLayNextRecord, rw, last_live + 1);
    head = last_live == 0 ? 0 : deleted_before_last_live;
  }
  hput(t, kOldLayFreeRecordHead, rw, head);
  hput(t, kOldLayLiveRecords, rw, live);
  s = vdb_old_write_header(t);
  if (s != kStatusOk) return s;
  if (gather) {
    // Kind 3: the data gathered into one extent; the index area the indexes
    // are laid out in afresh below is then the one extent's.
    s = vdb_old_gather_data(t);
    if (s != kStatusOk) return s;
    const uint32_t blocks = hget(t, kOldLayIndexBlocks, t->block_ref_width);
    if (blocks + 1 != m->size) {
      auto* map = static_cast<uint8_t*>(heap_realloc(m->map, size_t{blocks} + 1));
      if (map == nullptr) return kOldRebuildNoMap;
      m->map = map;
      m->size = blocks + 1;
    }
  }

  uint8_t* end_record = nullptr;
  s = fsort_gather_next(&work->keys, &end_record);
  if (s != kStatusOk) return s;
  std::memset(end_record, 0xFF, L);
  s = fsort_gather_sort(&work->keys, kOldRebuildShortLast, kOldRebuildRewind);
  if (s != kStatusOk) return s;
  // Every index is laid out afresh from block 1 upward.
  std::memset(m->map, 1, m->size);
  m->map[0] = 0;
  m->in_use = 0;
  m->cursor = 0;
  BuildLevel levels[kBuildLevels] = {};
  if (live == 0) {
    std::vector<uint8_t> leaf(static_cast<uint16_t>(t->block_size), 0);
    leaf[kOldBlockKind] = kOldLeafBit;
    for (uint32_t i = 0; i < index_slots(t); ++i) {
      uint8_t* const desc = desc_of(t, i);
      if (desc[kOldDescKeyLength] == 0) continue;
      t->index_desc = desc;
      OldTree x;
      s = old_tree_of(t, &x);
      if (s != kStatusOk) return s;
      const uint32_t b = vdb_old_take_block(m);
      if (b == 0) return kOldRebuildNoEmptyLeaf;
      if (vdb_old_write_block(t, b, leaf.data()) < 0) return kVdbStatusWriteShort;
      desc[kOldDescHeight] = 1;
      x.desc_put(kOldLayDescKeyCount, x.r, 0);
      x.desc_put(kOldLayDescFirstLeaf, x.w, b * x.unit);
      x.desc_put(kOldLayDescLastLeaf, x.w, b * x.unit);
      x.desc_put(kOldLayDescRoot, x.w, b * x.unit);
    }
    return vdb_old_chain_free_blocks(t, m);
  }
  const OldBuildStatuses st{kOldRebuildShortRead, kOldRebuildNoFirstLeaf, kOldRebuildNoNextLeaf};
  return vdb_old_build_sorted(t, &work->keys, L, m, levels, live, st, false);
}

// Gives back the index nodes of the tree below b: 1 when nodes were given
// back, 0 for a leaf, -1 for a reference of 0, an unreadable or free block,
// or a tree deeper than the descent allows (a circle).
int release_nodes(const OldTree& x, OldBlockMap* m, uint32_t b, uint32_t depth) {
  if (b == 0 || !x.in_area(b) || depth >= kOldMaxDepth) return -1;
  std::vector<uint8_t> node(x.bs);
  if (vdb_old_read_block(x.t, b, node.data()) == nullptr || node[kOldBlockKind] == kOldFreeBlockMark) return -1;
  if (OldTree::is_leaf(node.data())) return 0;
  const uint32_t k = OldTree::count(node.data());
  if (k > x.node_cap) return -1;
  if (m->map[b] == 0) {
    m->map[b] = 1;
    m->in_use -= 1;
  }
  m->cursor = std::min(m->cursor, b);
  for (uint32_t i = 0; i <= k; ++i) {
    const int r = release_nodes(x, m, x.child(node.data(), i), depth + 1);
    if (r < 0) return -1;
    if (r == 0) break;  // its siblings are leaves as well
  }
  return 1;
}

// New index nodes over the leaves as they stand (kind 0).
StatusCode rebuild_index_nodes(VdbTable* t, OldBlockMap* m) {
  const int rw = t->file_rowid_width;
  const uint32_t c = hget(t, kOldLayLiveRecords, rw);
  m->in_use = hget(t, kOldLayBlocksInUse, t->block_ref_width);
  StatusCode s = vdb_old_block_map(t, m, true);
  if (s != kStatusOk) return s;
  for (uint32_t i = 0; i < index_slots(t); ++i) {
    uint8_t* const desc = desc_of(t, i);
    if (desc[kOldDescKeyLength] == 0) continue;
    t->index_desc = desc;
    OldTree x;
    s = old_tree_of(t, &x);
    if (s != kStatusOk) return s;
    if (x.root() == 0) continue;
    if (x.desc_get(kOldLayDescKeyCount, x.r) != c) return kOldRebuildQuickKeyCount;
    if (release_nodes(x, m, x.root(), 0) < 0) return kOldRebuildQuickRelease;
  }
  m->in_use = 0;
  BuildLevel levels[kBuildLevels] = {};
  for (uint32_t i = 0; i < index_slots(t) && s == kStatusOk; ++i) {
    uint8_t* const desc = desc_of(t, i);
    if (desc[kOldDescKeyLength] == 0) continue;
    t->index_desc = desc;
    OldTree x;
    s = old_tree_of(t, &x);
    if (s != kStatusOk) break;
    std::vector<uint8_t> leaf(x.bs), other(x.bs), previous(x.K, 0);
    uint32_t p = 0, total = 0, sep = 0, walked = 0, kept_last = 0;
    uint8_t carried = 0;
    bool only_empty = false;
    uint32_t f = x.desc_get(kOldLayDescFirstLeaf, x.w) / x.unit;
    while (f != 0 && s == kStatusOk) {
      ++walked;
      if (walked > x.walk_bound(walked) ||
          old_read_checked(x, f, leaf.data(), kOldRebuildQuickLeafRead, OldBlockKind::kLeaf) != kStatusOk) {
        s = kOldRebuildQuickLeafRead;
        break;
      }
      if (m->map[f] != 0) {  // a leaf counts as in use
        m->map[f] = 0;
      }
      m->in_use += 1;
      if (x.ref(leaf.data() + x.prev_at) != p) {
        s = kOldRebuildQuickPrevLink;
        break;
      }
      const uint32_t n = OldTree::count(leaf.data());
      const uint32_t next = x.ref(leaf.data() + kOldLeafNext);
      if (n > 0) {
        if (carried == 0) {
          s = vdb_old_add_separator(t, x.leaf_entry(leaf.data(), 0), sep, f, 0, m, levels);
          if (s != kStatusOk) break;
          sep = f;
        }
        carried = leaf[x.cont_at];
        for (uint32_t e = 0; e < n && s == kStatusOk; ++e) {
          const uint8_t* key = x.leaf_entry(leaf.data(), e);
          const int cmp = std::memcmp(key, previous.data(), x.K);
          if (cmp < 0) s = kOldRebuildQuickKeyOrder;
          if (cmp == 0 && x.unique && total + e > 0) s = kOldRebuildQuickDuplicate;
          std::memcpy(previous.data(), key, x.K);
        }
        total += n;
        p = f;
        kept_last = f;
        f = next;
        continue;
      }
      // An empty leaf leaves the chain, unless it is the only leaf.
      if (p == 0 && next == 0) {
        only_empty = true;
        kept_last = f;
        break;
      }
      if (p == 0) x.desc_put(kOldLayDescFirstLeaf, x.w, next * x.unit);
      if (p != 0) {
        if (old_read_checked(x, p, other.data(), kOldRebuildQuickNeighbour, OldBlockKind::kLeaf) != kStatusOk) {
          s = kOldRebuildQuickNeighbour;
          break;
        }
        x.set_ref(other.data() + kOldLeafNext, next);
        s = old_write_checked(x, p, other.data());
        if (s != kStatusOk) break;
        if (next == 0) x.desc_put(kOldLayDescLastLeaf, x.w, p * x.unit);
      }
      if (next != 0) {
        if (old_read_checked(x, next, other.data(), kOldRebuildQuickNext, OldBlockKind::kLeaf) != kStatusOk) {
          s = kOldRebuildQuickNext;
          break;
        }
        if (x.ref(other.data() + x.prev_at) != f) {
          s = kOldRebuildQuickNextLink;
          break;
        }
        x.set_ref(other.data() + x.prev_at, p);
        s = old_write_checked(x, next, other.data());
        if (s != kStatusOk) break;
      }
      m->map[f] = 1;
      m->in_use -= 1;
      m->cursor = std::min(m->cursor, f);
      f = next;
    }
    if (s != kStatusOk) break;
    if (total != c) {
      s = kOldRebuildQuickTotal;
      break;
    }
    if (!only_empty && kept_last != x.desc_get(kOldLayDescLastLeaf, x.w) / x.unit) {
      s = kOldRebuildQuickLastLeaf;
      break;
    }
    s = vdb_old_finish_levels(t, levels);
  }
  vdb_old_free_levels(levels);
  if (s != kStatusOk) return s;
  return vdb_old_chain_free_blocks(t, m);
}

}  // namespace

StatusCode vdb_old_rebuild(VdbTable* t, int32_t kind, int32_t budget) {
  StatusCode s = vdb_old_load_header(t, 1, 0);
  if (s != kStatusOk) return s;
  // The marker first: a rebuild whose marker cannot be written changes
  // nothing else.
  s = write_stamp(t, kOldRebuildRunning);
  if (s != kStatusOk) return s;
  if (t->old_header[kOldVersion] == '4' && t->old_header[kOldFillPercent] == 0) t->old_header[kOldFillPercent] = 50;
  if (kind != 0 && kind != 1 && kind != 3) {
    // Nothing was laid out: the header as it was, with the time stamp.
    if (vdb_old_load_header(t, 1, 0) != kStatusOk) return kOldRebuildBadKind;
    s = write_stamp(t, static_cast<uint32_t>(std::time(nullptr)));
    return s != kStatusOk ? s : kOldRebuildBadKind;
  }
  OldBlockMap m;
  m.size = hget(t, kOldLayIndexBlocks, t->block_ref_width) + 1;
  m.map = static_cast<uint8_t*>(heap_alloc(m.size));
  if (m.map == nullptr) return kOldRebuildNoMap;
  uint8_t* const saved_desc = t->index_desc;
  s = kind == 0 ? rebuild_index_nodes(t, &m) : kOldRebuildBadKind;
  if (s != kStatusOk) {
    // Kind 0 falls back on the full rebuild, which lays every index out
    // afresh whatever the quick one left.
    Work work;
    s = rebuild_full(t, &m, budget, kind == 3, &work);
  }
  heap_free(m.map);
  t->index_desc = saved_desc;
  if (s != kStatusOk) {
    // The header in the file keeps the marker (and whatever counts the
    // record pass wrote under it); the buffer drops the rebuild's changes.
    vdb_old_load_header(t, 1, 0);
    return s;
  }
  return write_stamp(t, static_cast<uint32_t>(std::time(nullptr)));
}

StatusCode vdb_old_finish_stopped_rebuild(VdbTable* t) {
  if (!t->header_locked || t->old_header == nullptr || get_be(t->old_header + kOldStampSeconds, 4) != kOldRebuildRunning)
    return kStatusOk;
  // The marker does not say which kind stopped: kind 3 does what kind 1
  // does and also finishes a gathering of the data that stopped before its
  // header was written (in any other file it gathers nothing).
  return vdb_old_rebuild(t, 3, kOldRebuildDefaultBudget);
}

StatusCode vdb_old_rebuild_indexes(VdbTable* t, int32_t kind, int32_t, int32_t megabytes, int32_t notify) {
  const int32_t budget = megabytes > 0 ? std::min(megabytes, 2047) * 1048576 : kOldRebuildDefaultBudget;
  if (notify) {
    StatusCode s = vdb_notify_old_start(t, 8, megabytes, kind, 0);
    if (s == kStatusOk) s = vdb_notify_start();
    if (s != kStatusOk) return s;
  }
  StatusCode s = vdb_old_rebuild(t, kind, budget);
  if (s != kStatusOk || !notify) return s;
  s = vdb_notify_old_done(t);
  if (s == kStatusOk) s = vdb_notify_old_done(t);
  return s;
}

}  // namespace vorn
