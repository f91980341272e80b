// The WS tree and the row-id runs (see vdb_wstree.h).
//
// Page buffers are the operation's own; the descent path holds one buffer per
// node level from the root down, so that a split can put its separator into
// the parent it came through.

#include "storage/words/vdb_wstree.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <tuple>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/report/message.h"
#include "storage/core/vdb_errors.h"
#include "storage/core/vdb_table.h"
#include "storage/t7/vdb7_page.h"
#include "storage/t7/vdb7_tree.h"
#include "storage/words/vdb_words_layout.h"

namespace vorn {
namespace {

constexpr int kMaxNodeLevels = 19;
constexpr uint8_t kStaleTailMark = 0x58;
char g_message[256];

using Page = std::vector<uint8_t>;

// The geometry of one word index.
struct Ws {
  VdbTable* t;
  const WordIndexDesc* d;
  uint8_t* e;  // header entry
  uint32_t w, s, p, node_cap, leaf_cap, run_cap, esz, isz;
  uint8_t n;
};

Ws ws_of(VdbTable* t, const WordIndexDesc* d) {
  Ws c{};
  c.t = t;
  c.d = d;
  c.e = d->entry;
  c.w = d->width;
  c.s = d->sort_length;
  c.p = t->page_size;
  c.node_cap = ws_capacity(get_be(c.e + kWsEntryNodeCapacity, 2), ws_node_capacity(c.p, c.w));
  c.leaf_cap = ws_capacity(get_be(c.e + kWsEntryLeafCapacity, 2), ws_leaf_capacity(c.p, c.w));
  c.run_cap = std::max<uint32_t>(1, d->run_capacity);
  c.esz = c.w + kWsLeafTail;
  c.isz = c.s + kWsRowIdSize;
  c.n = static_cast<uint8_t>(d->number);
  return c;
}

uint32_t u16(const uint8_t* p) { return get_be(p, 2); }
uint32_t u32(const uint8_t* p) { return get_be(p, 4); }

// A link the word index may follow: a page in use (not the header).
bool link_ok(const Ws& c, uint32_t page) { return vdb7_tree_page_ok(c.t, page); }
// A page of this word index of the kind, as its first bytes say.
bool own_page(const Ws& c, const uint8_t* head, uint8_t kind) {
  return head[kWsPageKind] == kind && head[kWsPageIndex] == c.n;
}

// Reads page `page` whole (or its first 20 bytes: head20), which a link of
// the index says is one of its pages of the kind, and checks that it is:
// kWsStatusPageLink, `unreadable`, kWsStatusPageKind.
StatusCode read_own(const Ws& c, uint32_t page, uint8_t kind, uint8_t* into, StatusCode unreadable,
                    bool head20 = false) {
  if (!link_ok(c, page)) return kWsStatusPageLink;
  const StatusCode s = head20 ? vdb7_read_page_head20(c.t, page, into) : vdb7_read_page(c.t, page, into);
  if (s != kStatusOk) return unreadable;
  return own_page(c, into, kind) ? kStatusOk : kWsStatusPageKind;
}
StatusCode read_own_head(const Ws& c, uint32_t page, uint8_t kind, uint8_t* head, StatusCode unreadable) {
  return read_own(c, page, kind, head, unreadable, true);
}

// ---- Leaf entries ----
uint8_t* lent(const Ws& c, Page& leaf, uint32_t k) { return leaf.data() + kWsLeafEntries + k * c.esz; }
uint32_t lcount(const Page& b) { return u16(b.data() + kWsPageCount); }
uint32_t e_count(const Ws& c, const uint8_t* en) { return u32(en + c.w + kWsTailCount); }
uint32_t e_page(const Ws& c, const uint8_t* en) { return u32(en + c.w + kWsTailRunPage); }
uint32_t e_index(const Ws& c, const uint8_t* en) { return u16(en + c.w + kWsTailRunIndex); }
void set_e_count(const Ws& c, uint8_t* en, uint32_t v) { put_be(en + c.w + kWsTailCount, v, 4); }
void set_e_pos(const Ws& c, uint8_t* en, uint32_t page, uint32_t index) {
  put_be(en + c.w + kWsTailRunPage, page, 4);
  put_be(en + c.w + kWsTailRunIndex, index, 2);
}

// First entry whose key is not below key (W bytes).
uint32_t leaf_lower_bound(const Ws& c, Page& leaf, uint32_t count, const uint8_t* key) {
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (std::memcmp(lent(c, leaf, mid), key, c.w) < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// ---- Nodes ----
uint8_t* nent(const Ws& c, Page& node, uint32_t k) {
  return node.data() + kWsNodeEntries + k * (c.w + kWsNodeChildSize);
}
// The number of node keys not above key.
uint32_t node_upper_bound(const Ws& c, Page& node, uint32_t count, const uint8_t* key) {
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    const uint32_t mid = (lo + hi) / 2;
    if (std::memcmp(nent(c, node, mid), key, c.w) <= 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}
uint32_t node_child(const Ws& c, Page& node, uint32_t i) {
  return i == 0 ? u32(node.data() + kWsNodeChild0) : u32(nent(c, node, i - 1) + c.w);
}

void page_start(Page& b, uint32_t size, uint8_t kind, uint8_t n) {
  b.assign(size, 0);
  b[kWsPageKind] = kind;
  b[kWsPageIndex] = n;
}

struct Path {
  int depth = 0;
  std::array<uint32_t, kMaxNodeLevels + 2> page{};
  std::array<Page, kMaxNodeLevels + 2> buf;
};

// Puts {key, page} into the parent of the page at `level` of the path, or
// makes a new root above it when it is the root (the path then grows by one
// level at the top).
StatusCode insert_separator(Ws& c, Path& path, int level, const uint8_t* key, uint32_t new_page, uint32_t old_page) {
  if (level == 0) {
    if (path.depth >= kMaxNodeLevels) return kWsStatusTooDeep;
    uint32_t root = 0;
    StatusCode s = vdb7_alloc_page(c.t, &root);
    if (s != kStatusOk) return s;
    Page r;
    page_start(r, c.p, kV7KindWordNode, c.n);
    put_be(r.data() + kWsPageCount, 1, 2);
    put_be(r.data() + kWsNodeChild0, old_page, 4);
    std::memcpy(nent(c, r, 0), key, c.w);
    put_be(nent(c, r, 0) + c.w, new_page, 4);
    if (vdb7_write_page(c.t, root, r.data()) != kStatusOk) return kWsStatusSplitNew;
    for (int k = path.depth; k > 0; --k) {
      path.page[k] = path.page[k - 1];
      path.buf[k] = std::move(path.buf[k - 1]);
    }
    path.page[0] = root;
    path.buf[0] = std::move(r);
    ++path.depth;
    c.e[kWsEntryHeight] = static_cast<uint8_t>(c.e[kWsEntryHeight] + 1);
    put_be(c.e + kWsEntryRoot, root, 4);
    return kStatusOk;
  }
  Page& parent = path.buf[level - 1];
  const uint32_t count = u16(parent.data() + kWsPageCount);
  if (count >= c.node_cap) return kWsStatusNodeCount;  // split on the way down: never full here
  const uint32_t at = node_upper_bound(c, parent, count, key);
  const uint32_t esz = c.w + kWsNodeChildSize;
  std::memmove(nent(c, parent, at + 1), nent(c, parent, at), (count - at) * esz);
  std::memcpy(nent(c, parent, at), key, c.w);
  put_be(nent(c, parent, at) + c.w, new_page, 4);
  put_be(parent.data() + kWsPageCount, count + 1, 2);
  if (vdb7_write_page(c.t, path.page[level - 1], parent.data()) != kStatusOk) return kWsStatusSplitOld;
  return kStatusOk;
}

// Splits the full node at path level `level`; continues the path in the half
// the key belongs to.
StatusCode split_node(Ws& c, Path& path, int level, const uint8_t* key) {
  Page& old = path.buf[level];
  const uint32_t cnt = u16(old.data() + kWsPageCount);
  const uint32_t upper = cnt / 2;
  const uint32_t mid = cnt - upper - 1;
  uint32_t np = 0;
  StatusCode s = vdb7_alloc_page(c.t, &np);
  if (s != kStatusOk) return s;
  const uint32_t esz = c.w + kWsNodeChildSize;
  Page nb;
  page_start(nb, c.p, kV7KindWordNode, c.n);
  put_be(nb.data() + kWsPageCount, upper, 2);
  put_be(nb.data() + kWsNodeChild0, u32(nent(c, old, mid) + c.w), 4);
  std::memcpy(nent(c, nb, 0), nent(c, old, mid + 1), upper * esz);
  std::array<uint8_t, kWsWidthMax> mid_key{};
  std::memcpy(mid_key.data(), nent(c, old, mid), c.w);
  put_be(old.data() + kWsPageCount, mid, 2);
  std::memset(nent(c, old, mid), 0, (cnt - mid) * esz);
  if (vdb7_write_page(c.t, np, nb.data()) != kStatusOk) return kWsStatusSplitNew;
  if (vdb7_write_page(c.t, path.page[level], old.data()) != kStatusOk) return kWsStatusSplitOld;
  const int depth_before = path.depth;
  s = insert_separator(c, path, level, mid_key.data(), np, path.page[level]);
  if (s != kStatusOk) return s;
  if (path.depth != depth_before) ++level;  // a new root went on top
  if (std::memcmp(key, mid_key.data(), c.w) >= 0) {
    path.page[level] = np;
    path.buf[level] = std::move(nb);
  }
  return kStatusOk;
}

// Walks from the root to the leaf for key; in insert mode full nodes are
// split on the way. path.depth is the leaf's level; the leaf is in `leaf`.
StatusCode descend(Ws& c, const uint8_t* key, int mode, Path& path, Page& leaf, uint32_t* leaf_page) {
  path.depth = 0;
  uint32_t page = u32(c.e + kWsEntryRoot);
  for (;;) {
    Page& b = path.buf[path.depth];
    b.resize(c.p);
    if (page == 0) return kWsStatusTreeRead;
    if (!link_ok(c, page)) return kWsStatusPageLink;
    if (vdb7_read_page(c.t, page, b.data()) != kStatusOk) return kWsStatusTreeRead;
    path.page[path.depth] = page;
    if (own_page(c, b.data(), kV7KindWordLeaf)) {
      leaf = b;
      *leaf_page = page;
      return kStatusOk;
    }
    if (!own_page(c, b.data(), kV7KindWordNode)) return kWsStatusPageKind;
    const uint32_t cnt = u16(b.data() + kWsPageCount);
    if (cnt > c.node_cap) return kWsStatusNodeCount;
    if (mode == kWsDescendInsert && cnt >= c.node_cap) {
      const int before = path.depth;
      StatusCode s = split_node(c, path, path.depth, key);
      if (s != kStatusOk) return s;
      if (path.depth != before) {
        // A new root went on top: the node now sits one level lower.
      }
    }
    Page& cur = path.buf[path.depth];
    const uint32_t i = node_upper_bound(c, cur, u16(cur.data() + kWsPageCount), key);
    page = node_child(c, cur, i);
    if (path.depth + 1 > kMaxNodeLevels) return kWsStatusTooDeep;
    ++path.depth;
  }
}

void add_word_count(Ws& c, int delta) {
  put_be(c.e + kWsEntryWordCount, static_cast<uint32_t>(static_cast<int64_t>(u32(c.e + kWsEntryWordCount)) + delta), 4);
}

// Finds or creates the entry of key; leaf, leaf_page and k describe it.
StatusCode leaf_insert(Ws& c, const uint8_t* key, Path& path, Page& leaf, uint32_t* leaf_page, uint32_t* k) {
  StatusCode s = descend(c, key, kWsDescendInsert, path, leaf, leaf_page);
  if (s != kStatusOk) return s;
  const uint32_t h = lcount(leaf);
  if (h > c.leaf_cap) return kWsStatusLeafSearch;
  uint32_t pos = leaf_lower_bound(c, leaf, h, key);
  if (pos < h && std::memcmp(lent(c, leaf, pos), key, c.w) == 0) {
    *k = pos;
    return kStatusOk;
  }
  if (h < c.leaf_cap) {
    std::memmove(lent(c, leaf, pos + 1), lent(c, leaf, pos), (h - pos) * c.esz);
    std::memset(lent(c, leaf, pos), 0, c.esz);
    std::memcpy(lent(c, leaf, pos), key, c.w);
    put_be(leaf.data() + kWsPageCount, h + 1, 2);
    if (vdb7_write_page(c.t, *leaf_page, leaf.data()) != kStatusOk) return kWsStatusLeafPut;
    add_word_count(c, 1);
    *k = pos;
    return kStatusOk;
  }
  // Split the full leaf.
  const uint32_t lp = *leaf_page;
  const uint32_t next = u32(leaf.data() + kWsLeafNext);
  uint8_t head[kV7PageHead20Size];
  if (next != 0) {
    s = read_own_head(c, next, kV7KindWordLeaf, head, kWsStatusNextLeafRead);
    if (s != kStatusOk) return s;
  }
  uint32_t np = 0;
  s = vdb7_alloc_page(c.t, &np);
  if (s != kStatusOk) return s;
  if (next != 0) {
    put_be(head + kWsLeafPrev, np, 4);
    if (vdb7_write_page_head20(c.t, next, head) != kStatusOk) return kWsStatusNextLeafWrite;
  }
  const uint32_t upper = h / 2;
  const uint32_t lower = h - upper;
  Page nb;
  page_start(nb, c.p, kV7KindWordLeaf, c.n);
  put_be(nb.data() + kWsLeafNext, next, 4);
  put_be(nb.data() + kWsLeafPrev, lp, 4);
  std::memcpy(lent(c, nb, 0), lent(c, leaf, lower), upper * c.esz);
  put_be(nb.data() + kWsPageCount, upper, 2);
  put_be(leaf.data() + kWsLeafNext, np, 4);
  put_be(leaf.data() + kWsPageCount, lower, 2);
  std::memset(lent(c, leaf, lower), 0, c.p - (kWsLeafEntries + lower * c.esz));
  const bool into_new = std::memcmp(key, lent(c, nb, 0), c.w) >= 0;
  Page& target = into_new ? nb : leaf;
  const uint32_t tc = lcount(target);
  pos = leaf_lower_bound(c, target, tc, key);
  std::memmove(lent(c, target, pos + 1), lent(c, target, pos), (tc - pos) * c.esz);
  std::memset(lent(c, target, pos), 0, c.esz);
  std::memcpy(lent(c, target, pos), key, c.w);
  put_be(target.data() + kWsPageCount, tc + 1, 2);
  if (vdb7_write_page(c.t, lp, leaf.data()) != kStatusOk) return kWsStatusSplitLeafOld;
  if (vdb7_write_page(c.t, np, nb.data()) != kStatusOk) return kWsStatusSplitLeafNew;
  if (next == 0) put_be(c.e + kWsEntryLastLeaf, np, 4);
  add_word_count(c, 1);
  std::array<uint8_t, kWsWidthMax> first{};
  std::memcpy(first.data(), lent(c, nb, 0), c.w);
  s = insert_separator(c, path, path.depth, first.data(), np, lp);
  if (s != kStatusOk) return s;
  if (into_new) {
    leaf = std::move(nb);
    *leaf_page = np;
  }
  *k = pos;
  return kStatusOk;
}

// ---- Run pages ----
struct RunPos {
  uint32_t page;
  uint32_t index;
};

// Reads run page `page` of the index into b and checks it: a page in use,
// of this index's runs, holding no more items than a run page does, and
// `index` not past its items. Its item count into *items.
StatusCode read_run_page(Ws& c, uint32_t page, uint32_t index, Page& b, uint32_t* items, StatusCode unreadable) {
  const StatusCode s = read_own(c, page, kV7KindWordRun, b.data(), unreadable);
  if (s != kStatusOk) return s;
  *items = u16(b.data() + kWsRunCount);
  if (*items > c.run_cap) return kWsStatusRunCount;
  return index > *items ? kWsStatusRunPlace : kStatusOk;
}

// The position n items past pos; an index at a page's end moves to the next
// page's first item when there is one.
StatusCode run_advance(Ws& c, RunPos* pos, uint32_t n) {
  uint32_t idx = pos->index + n;
  uint32_t page = pos->page;
  Vdb7Walk walk = vdb7_walk_begin(c.t);
  for (;;) {
    uint8_t head[kV7PageHead20Size];
    const StatusCode s = read_own_head(c, page, kV7KindWordRun, head, kWsStatusRunRead);
    if (s != kStatusOk) return s;
    const uint32_t count = u16(head + kWsRunCount);
    if (count > c.run_cap) return kWsStatusRunCount;
    const uint32_t next = u32(head + kWsRunNext);
    if (idx < count) break;
    if (next == 0) {
      if (idx > count) return kWsStatusRunEnds;  // the chain ends before the place
      break;
    }
    if (!vdb7_walk_step(&walk)) return kWsStatusRunCycle;
    idx -= count;
    page = next;
  }
  *pos = {page, idx};
  return kStatusOk;
}

// Applies fn to the run position of every entry from entry k of the leaf on
// (then along the next leaves) whose first run page is `run_page`, stopping at
// the first entry with another run page. The caller's leaf is changed in its
// buffer (the caller writes it); later leaves are written here.
template <typename Fn>
StatusCode shift_following(Ws& c, Page& leaf, uint32_t k, uint32_t run_page, Fn fn) {
  Page* cur = &leaf;
  Page other;
  bool own = false;
  uint32_t cur_page = 0;
  Vdb7Walk walk = vdb7_walk_begin(c.t);
  for (;;) {
    const uint32_t count = lcount(*cur);
    if (count > c.leaf_cap) return kWsStatusLeafSearch;
    bool changed = false;
    for (; k < count; ++k) {
      uint8_t* en = lent(c, *cur, k);
      if (e_page(c, en) != run_page) {
        if (own && changed && vdb7_write_page(c.t, cur_page, cur->data()) != kStatusOk) return kWsStatusShiftLeafWrite;
        return kStatusOk;
      }
      uint32_t page = run_page;
      uint32_t index = e_index(c, en);
      fn(&page, &index);
      set_e_pos(c, en, page, index);
      changed = true;
    }
    if (own && changed && vdb7_write_page(c.t, cur_page, cur->data()) != kStatusOk) return kWsStatusShiftLeafWrite;
    const uint32_t next = u32(cur->data() + kWsLeafNext);
    if (next == 0) return kStatusOk;
    if (!vdb7_walk_step(&walk)) return kWsStatusLeafCycle;
    other.resize(c.p);
    const StatusCode s = read_own(c, next, kV7KindWordLeaf, other.data(), kWsStatusShiftLeafRead);
    if (s != kStatusOk) return s;
    cur = &other;
    own = true;
    cur_page = next;
    k = 0;
  }
}

// Inserts the item at pos for entry k of the leaf (see run_item_insert).
StatusCode run_item_insert(Ws& c, RunPos pos, const uint8_t* item, Page& leaf, uint32_t leaf_page, uint32_t k) {
  Page rb(c.p);
  uint32_t e = 0;
  StatusCode s = read_run_page(c, pos.page, pos.index, rb, &e, kWsStatusRunRead);
  if (s != kStatusOk) return s;
  const uint32_t u = pos.index;
  uint8_t* en = lent(c, leaf, k);
  const bool had_run = e_page(c, en) != 0;
  auto item_at = [&](Page& b, uint32_t i) { return b.data() + kWsRunItems + i * c.isz; };
  if (e < c.run_cap) {
    std::memmove(item_at(rb, u + 1), item_at(rb, u), (e - u) * c.isz);
    std::memcpy(item_at(rb, u), item, c.isz);
    put_be(rb.data() + kWsRunCount, e + 1, 2);
    if (vdb7_write_page(c.t, pos.page, rb.data()) != kStatusOk) return kWsStatusRunPut;
    if (!had_run) set_e_pos(c, en, pos.page, u);
    set_e_count(c, en, e_count(c, en) + 1);
    s = shift_following(c, leaf, k + 1, pos.page, [](uint32_t*, uint32_t* index) { ++*index; });
  } else {
    const uint32_t next = u32(rb.data() + kWsRunNext);
    uint8_t head[kV7PageHead20Size];
    if (next != 0) {
      s = read_own_head(c, next, kV7KindWordRun, head, kWsStatusRunRead);
      if (s != kStatusOk) return s;
    }
    uint32_t np = 0;
    s = vdb7_alloc_page(c.t, &np);
    if (s != kStatusOk) return s;
    if (next != 0) {
      put_be(head + kWsRunPrev, np, 4);
      if (vdb7_write_page_head20(c.t, next, head) != kStatusOk) return kWsStatusRunRelink;
    }
    Page nb;
    page_start(nb, c.p, kV7KindWordRun, c.n);
    put_be(nb.data() + kWsRunNext, next, 4);
    put_be(nb.data() + kWsRunPrev, pos.page, 4);
    put_be(rb.data() + kWsRunNext, np, 4);
    uint32_t at_page = pos.page;
    uint32_t at_index = u;
    if (u == e) {  // after the last item of a full page: the new page's first item
      std::memcpy(item_at(nb, 0), item, c.isz);
      put_be(nb.data() + kWsRunCount, 1, 2);
      at_page = np;
      at_index = 0;
    } else {
      std::memcpy(item_at(nb, 0), item_at(rb, u), (e - u) * c.isz);
      put_be(nb.data() + kWsRunCount, e - u, 2);
      std::memcpy(item_at(rb, u), item, c.isz);
      std::memset(item_at(rb, u + 1), 0, c.p - (kWsRunItems + (u + 1) * c.isz));
      put_be(rb.data() + kWsRunCount, u + 1, 2);
    }
    if (vdb7_write_page(c.t, np, nb.data()) != kStatusOk) return kWsStatusRunSplitNew;
    if (vdb7_write_page(c.t, pos.page, rb.data()) != kStatusOk) return kWsStatusRunSplitOld;
    if (!had_run) set_e_pos(c, en, at_page, at_index);
    set_e_count(c, en, e_count(c, en) + 1);
    if (u < e) {
      s = shift_following(c, leaf, k + 1, pos.page, [np, u](uint32_t* page, uint32_t* index) {
        *page = np;
        *index -= u;
      });
    }
  }
  if (s != kStatusOk) return s;
  if (vdb7_write_page(c.t, leaf_page, leaf.data()) != kStatusOk) return kWsStatusShiftLeafWrite;
  return kStatusOk;
}

void make_item(const Ws& c, const WordScan* scan, uint8_t* item) {
  if (c.s > 0) std::memcpy(item, scan->sort_key, c.s);
  std::memcpy(item + c.s, scan->row_id, kWsRowIdSize);
}

// From the first of a word's `count` items at *pos, the place of the first
// one greater than item (sort key and row id, as bytes), or the place after
// the last of them (the next page's first item when that is a page's end):
// where item goes in the run. A run that ends before its count, or whose
// items are out of order (it reads other words' items), is damage.
StatusCode run_insert_place(Ws& c, RunPos* pos, uint32_t count, const uint8_t* item) {
  Page rb(c.p);
  uint32_t loaded = 0, items = 0;
  std::array<uint8_t, 255 + kWsRowIdSize> before{};
  Vdb7Walk walk = vdb7_walk_begin(c.t);
  for (uint32_t step = 0;;) {
    if (pos->page != loaded) {
      const StatusCode s = read_run_page(c, pos->page, pos->index, rb, &items, kWsStatusRunRead);
      if (s != kStatusOk) return s;
      loaded = pos->page;
    }
    const uint32_t next = u32(rb.data() + kWsRunNext);
    if (pos->index >= items && next != 0) {
      if (!vdb7_walk_step(&walk)) return kWsStatusRunCycle;
      *pos = {next, 0};
      continue;
    }
    if (step == count) return kStatusOk;
    if (pos->index >= items) return kWsStatusRunEnds;
    const uint8_t* there = rb.data() + kWsRunItems + pos->index * c.isz;
    if (step > 0 && std::memcmp(there, before.data(), c.isz) < 0) return kWsStatusRunOrder;
    if (std::memcmp(there, item, c.isz) > 0) return kStatusOk;
    std::memcpy(before.data(), there, c.isz);
    ++pos->index;
    ++step;
  }
}

void set_message(const char* fmt, const char* word, uint32_t a, uint32_t b, uint32_t cc, uint32_t d, uint32_t e) {
  std::snprintf(g_message, sizeof g_message, fmt, word, a, b, cc, d, e);
}

// The modules of the statuses that say a word index's pages are not as its
// maintenance left them: a malformed page, a row id or a word not where it
// should be, a run that ends before its count.
constexpr uint32_t kDamageModules[] = {0x30, 0x31, 0x32, 0x37};
constexpr uint32_t kMessageError = 3;  // print_message's severity of an error

bool is_damage(StatusCode s) {
  const uint32_t m = status_module(s);
  return std::find(std::begin(kDamageModules), std::end(kDamageModules), m) != std::end(kDamageModules);
}

// What a damage status says was met, or null.
const char* damage_text(StatusCode s) {
  switch (s) {
    case kWsStatusWordMissing:
    case kWsStatusRowIdMissing:
      return g_message;
    case kWsStatusPageKind:
      return "a page of another kind or index where a link leads";
    case kWsStatusPageLink:
      return "a link to no page in use";
    case kWsStatusNodeCount:
      return "a node holding more keys than it can";
    case kWsStatusLeafSearch:
      return "a leaf holding more words than it can";
    case kWsStatusTooDeep:
      return "a tree of more node levels than it can have";
    case kWsStatusRunCount:
      return "a run page holding more row ids than it can";
    case kWsStatusRunCycle:
      return "a chain of run pages longer than the file";
    case kWsStatusLeafCycle:
      return "a chain of leaves longer than the file";
    case kWsStatusRunPlace:
      return "a word's run starting past its page's row ids";
    case kWsStatusRunOrder:
      return "a word's run out of order";
    case kWsStatusRunEnds:
    case kWsStatusDeleteRunEnds:
      return "a word's run ending before its count";
    default:
      return nullptr;
  }
}

// Says that the change of word index i of t met damage s: the handle's
// message and the event log name the table, the index and what was met,
// so that whoever sees the change fail knows to rebuild that index.
void report_damage(VdbTable* t, int i, StatusCode s) {
  const char* met = damage_text(s);
  vdb_table_set_message(t, "Word search index %d of %s is damaged, error = %u.%u (%s)%s%s", i + 1,
                        t->path != nullptr ? t->path : "", status_module(s), status_code(s), error_status_text(s),
                        met != nullptr ? ": " : "", met != nullptr ? met : "");
  print_message(kMessageError, "%s", t->message != nullptr ? t->message : "Word search index damaged");
}

void key_of(const WordIndexDesc* d, const WordNode* n, uint8_t* key16) {
  std::memset(key16, 0, kWsWidthMax);
  std::memcpy(key16, n->word, std::min<uint32_t>(n->length, d->width));
}

}  // namespace

const char* wsidx_message() { return g_message; }

StatusCode word_scan_set_row_id(WordScan* scan, VdbTable* t, RowId id) {
  put_be(scan->row_id, id.page, 4);
  put_be(scan->row_id + 4, id.slot, 2);
  const WordIndexDesc* d = scan->desc;
  heap_free(scan->sort_key);
  scan->sort_key = nullptr;
  if (d->sort_length == 0) return kStatusOk;
  scan->sort_key = static_cast<uint8_t*>(heap_alloc(d->sort_length));
  if (scan->sort_key == nullptr) return kWsStatusSortKeyMemory;
  std::memset(scan->sort_key, 0, d->sort_length);
  if (scan->row == nullptr) return kStatusOk;
  uint32_t at = 0;
  for (uint32_t k = 0; k < d->sort_count && at < d->sort_length; ++k) {
    const uint32_t pos = d->sort_position[k];
    const uint32_t len = std::min<uint32_t>(d->sort_part_length[k], d->sort_length - at);
    if (pos + len <= static_cast<uint32_t>(t->record_length)) std::memcpy(scan->sort_key + at, scan->row + pos, len);
    at += len;
  }
  return kStatusOk;
}

StatusCode wsidx_word_insert(VdbTable* t, WordScan* scan, const uint8_t* key) {
  Ws c = ws_of(t, scan->desc);
  Path path;
  Page leaf;
  uint32_t leaf_page = 0;
  uint32_t k = 0;
  StatusCode s = leaf_insert(c, key, path, leaf, &leaf_page, &k);
  if (s != kStatusOk) return s;
  std::array<uint8_t, 255 + kWsRowIdSize> item{};
  make_item(c, scan, item.data());
  uint8_t* en = lent(c, leaf, k);
  const uint32_t h = lcount(leaf);
  // A word has a run when it has rows, and only then.
  if ((e_page(c, en) == 0) != (e_count(c, en) == 0)) return kWsStatusRunPlace;
  RunPos pos{};
  if (e_page(c, en) != 0) {
    pos = {e_page(c, en), e_index(c, en)};
    s = run_insert_place(c, &pos, e_count(c, en), item.data());
    if (s != kStatusOk) return s;
    return run_item_insert(c, pos, item.data(), leaf, leaf_page, k);
  }
  if (k + 1 == h && k > 0) {  // after the run of the entry before
    const uint8_t* before = lent(c, leaf, k - 1);
    pos = {e_page(c, before), e_index(c, before)};
    s = run_advance(c, &pos, e_count(c, before));
    if (s != kStatusOk) return s;
    return run_item_insert(c, pos, item.data(), leaf, leaf_page, k);
  }
  if (k + 1 < h) {  // at the first item of the entry after
    const uint8_t* after = lent(c, leaf, k + 1);
    pos = {e_page(c, after), e_index(c, after)};
    return run_item_insert(c, pos, item.data(), leaf, leaf_page, k);
  }
  // The leaf's only entry: the nearest word with rows in the leaves after,
  // else before.
  Page other(c.p);
  Vdb7Walk ahead = vdb7_walk_begin(t);
  for (uint32_t next = u32(leaf.data() + kWsLeafNext); next != 0;) {
    if (!vdb7_walk_step(&ahead)) return kWsStatusLeafCycle;
    s = read_own(c, next, kV7KindWordLeaf, other.data(), 0x0034002E);
    if (s != kStatusOk) return s;
    if (lcount(other) > c.leaf_cap) return kWsStatusLeafSearch;
    if (lcount(other) > 0) {
      const uint8_t* first = lent(c, other, 0);
      return run_item_insert(c, {e_page(c, first), e_index(c, first)}, item.data(), leaf, leaf_page, k);
    }
    next = u32(other.data() + kWsLeafNext);
  }
  Vdb7Walk behind = vdb7_walk_begin(t);
  for (uint32_t prev = u32(leaf.data() + kWsLeafPrev); prev != 0;) {
    if (!vdb7_walk_step(&behind)) return kWsStatusLeafCycle;
    s = read_own(c, prev, kV7KindWordLeaf, other.data(), 0x0034002F);
    if (s != kStatusOk) return s;
    const uint32_t oc = lcount(other);
    if (oc > c.leaf_cap) return kWsStatusLeafSearch;
    if (oc > 0) {
      const uint8_t* last = lent(c, other, oc - 1);
      pos = {e_page(c, last), e_index(c, last)};
      s = run_advance(c, &pos, e_count(c, last));
      if (s != kStatusOk) return s;
      return run_item_insert(c, pos, item.data(), leaf, leaf_page, k);
    }
    prev = u32(other.data() + kWsLeafPrev);
  }
  // The first word with rows: a new chain.
  uint32_t rp = 0;
  s = vdb7_alloc_page(t, &rp);
  if (s != kStatusOk) return s;
  Page rb;
  page_start(rb, c.p, kV7KindWordRun, c.n);
  put_be(rb.data() + kWsRunCount, 1, 2);
  std::memcpy(rb.data() + kWsRunItems, item.data(), c.isz);
  put_be(c.e + kWsEntryFirstRun, rp, 4);
  set_e_pos(c, en, rp, 0);
  set_e_count(c, en, 1);
  if (vdb7_write_page(t, rp, rb.data()) != kStatusOk) return kWsStatusFirstRunWrite;
  if (vdb7_write_page(t, leaf_page, leaf.data()) != kStatusOk) return kWsStatusFirstRunLeaf;
  return kStatusOk;
}

StatusCode wsidx_word_delete(VdbTable* t, WordScan* scan, const uint8_t* key) {
  Ws c = ws_of(t, scan->desc);
  Path path;
  Page leaf;
  uint32_t leaf_page = 0;
  StatusCode s = descend(c, key, kWsDescendSearch, path, leaf, &leaf_page);
  if (s != kStatusOk) return s;
  const uint32_t h = lcount(leaf);
  if (h > c.leaf_cap) return kWsStatusLeafSearch;
  const uint32_t k = leaf_lower_bound(c, leaf, h, key);
  char word[kWsWidthMax + 1] = {};
  std::memcpy(word, key, c.w);
  const uint32_t row_page = u32(scan->row_id);
  const uint32_t row_slot = u16(scan->row_id + 4);
  if (k >= h || std::memcmp(lent(c, leaf, k), key, c.w) != 0) {
    set_message("del word '%s' not in index for rowid [%d.%d]", word, row_page, row_slot, 0, 0, 0);
    return kWsStatusWordMissing;
  }
  uint8_t* en = lent(c, leaf, k);
  const uint32_t count = e_count(c, en);
  if ((e_page(c, en) == 0) != (count == 0)) return kWsStatusRunPlace;
  RunPos pos{e_page(c, en), e_index(c, en)};
  Page rb(c.p);
  uint32_t loaded = 0;
  uint32_t items = 0;
  uint32_t step = 0;
  Vdb7Walk walk = vdb7_walk_begin(t);
  bool found = false;
  for (; step < count; ++step) {
    if (pos.page != loaded) {
      s = read_run_page(c, pos.page, pos.index, rb, &items, kWsStatusDeleteRead);
      if (s != kStatusOk) return s;
      loaded = pos.page;
    }
    if (pos.index >= items) {
      const uint32_t next = u32(rb.data() + kWsRunNext);
      if (next == 0) return kWsStatusDeleteRunEnds;
      // Each move goes to another page of the chain: no more moves than the
      // file has pages (an empty page naming itself would spin here).
      if (!vdb7_walk_step(&walk)) return kWsStatusRunCycle;
      pos = {next, 0};
      --step;
      continue;
    }
    if (std::memcmp(rb.data() + kWsRunItems + pos.index * c.isz + c.s, scan->row_id, kWsRowIdSize) == 0) {
      found = true;
      break;
    }
    ++pos.index;
  }
  if (!found) {
    set_message("del word '%s' not in run %d [%d.%d] for rowid [%d.%d]", word, count, pos.page, pos.index, row_page,
                row_slot);
    return kWsStatusRowIdMissing;
  }
  const uint32_t f = pos.page;
  const uint32_t i = pos.index;
  const uint32_t fcount = u16(rb.data() + kWsRunCount);
  const uint32_t f_next = u32(rb.data() + kWsRunNext);
  const uint32_t f_prev = u32(rb.data() + kWsRunPrev);
  const bool freed = fcount == 1;
  const bool last_of_page = i + 1 == fcount;
  if (freed) {
    // Both neighbours are read and checked before either is written.
    uint8_t next_head[kV7PageHead20Size], prev_head[kV7PageHead20Size];
    for (const auto& [page, head, unreadable] :
         {std::tuple{f_next, next_head, 0x00340006u}, std::tuple{f_prev, prev_head, 0x00340008u}}) {
      if (page == 0) continue;
      s = read_own_head(c, page, kV7KindWordRun, head, unreadable);
      if (s != kStatusOk) return s;
    }
    if (f_next != 0) {
      put_be(next_head + kWsRunPrev, f_prev, 4);
      if (vdb7_write_page_head20(t, f_next, next_head) != kStatusOk) return kWsStatusDeleteRelink;
    }
    if (f_prev != 0) {
      put_be(prev_head + kWsRunNext, f_next, 4);
      if (vdb7_write_page_head20(t, f_prev, prev_head) != kStatusOk) return 0x00340009;
    } else {
      put_be(c.e + kWsEntryFirstRun, f_next, 4);
    }
    s = vdb7_free_page(t, f);
    if (s != kStatusOk) return s;
  } else {
    uint8_t* at = rb.data() + kWsRunItems;
    std::memmove(at + i * c.isz, at + (i + 1) * c.isz, (fcount - i - 1) * c.isz);
    std::memset(at + (fcount - 1) * c.isz, 0, c.isz);
    put_be(rb.data() + kWsRunCount, fcount - 1, 2);
    if (vdb7_write_page(t, f, rb.data()) != kStatusOk) return kWsStatusDeleteWrite;
  }
  uint32_t follow = k + 1;
  if (count == 1) {
    std::memmove(lent(c, leaf, k), lent(c, leaf, k + 1), (h - k - 1) * c.esz);
    uint8_t* stale = lent(c, leaf, h - 1);
    std::memset(stale, 0, c.esz);
    if (k + 1 == h) stale[c.w] = stale[c.w + 1] = kStaleTailMark;
    put_be(leaf.data() + kWsPageCount, h - 1, 2);
    add_word_count(c, -1);
    follow = k;
  } else {
    set_e_count(c, en, count - 1);
    if (step == 0 && (last_of_page || freed)) set_e_pos(c, en, f_next, 0);
  }
  if (!freed) {
    s = shift_following(c, leaf, follow, f, [](uint32_t*, uint32_t* index) { --*index; });
    if (s != kStatusOk) return s;
  }
  if (vdb7_write_page(t, leaf_page, leaf.data()) != kStatusOk) return kWsStatusDeleteLeaf;
  return kStatusOk;
}

StatusCode word_list_apply(VdbTable* t, WordScan* scan, WordAction action, const WordNode* stop, WordAction undo) {
  uint8_t key[kWsWidthMax];
  for (const WordNode* n = scan->list.head; n != stop && n != nullptr; n = n->link.next) {
    key_of(scan->desc, n, key);
    const StatusCode s = action(t, scan, key);
    if (s == kStatusOk) continue;
    if (undo != nullptr) {
      for (const WordNode* m = scan->list.head; m != n; m = m->link.next) {
        key_of(scan->desc, m, key);
        undo(t, scan, key);
      }
    }
    return s;
  }
  return kStatusOk;
}

void word_lists_drop_common(WordScan* a, WordScan* b) {
  const uint32_t sk = a->desc->sort_length;
  if (sk > 0 && a->sort_key != nullptr && b->sort_key != nullptr && std::memcmp(a->sort_key, b->sort_key, sk) != 0) {
    return;
  }
  WordNode** pa = &a->list.head;
  WordNode** pb = &b->list.head;
  while (*pa != nullptr && *pb != nullptr) {
    int cmp = word_compare_desc((*pa)->word, (*pb)->word);
    if (cmp == 0) cmp = static_cast<int>((*pb)->tag) - static_cast<int>((*pa)->tag);
    if (cmp < 0) {
      pa = &(*pa)->link.next;
    } else if (cmp > 0) {
      pb = &(*pb)->link.next;
    } else {
      WordNode* x = *pa;
      WordNode* y = *pb;
      *pa = x->link.next;
      *pb = y->link.next;
      heap_free(x);
      heap_free(y);
      --a->list.count;
      --b->list.count;
    }
  }
}

StatusCode wsidx_row_change(VdbTable* t, int i, const uint8_t* new_row, int32_t /*new_length*/, const uint8_t* old_row,
                            int32_t /*old_length*/, RowId id) {
  if (i < 0 || i >= static_cast<int>(kWsMaxIndexes) || t->word_indexes[i] == nullptr) return kStatusOk;
  WordIndexDesc* d = wsidx_refresh_entry(t, i + 1);
  WordScan a;
  WordScan b;
  word_scan_init(&a, d, new_row);
  word_scan_init(&b, d, old_row);
  StatusCode s = kStatusOk;
  if (new_row != nullptr) {
    s = word_scan_set_row_id(&a, t, id);
    if (s == kStatusOk) s = words_of_row(t, &a);
  }
  if (s == kStatusOk && old_row != nullptr) {
    s = word_scan_set_row_id(&b, t, id);
    if (s == kStatusOk) s = words_of_row(t, &b);
  }
  if (s == kStatusOk) {
    word_lists_drop_common(&a, &b);
    s = word_list_apply(t, &b, wsidx_word_delete, nullptr, wsidx_word_insert);
    if (s == kStatusOk) {
      s = word_list_apply(t, &a, wsidx_word_insert, nullptr, wsidx_word_delete);
      if (s != kStatusOk) word_list_apply(t, &b, wsidx_word_insert, nullptr, nullptr);
    }
    if (is_damage(s)) report_damage(t, i, s);
  }
  word_scan_release(&a);
  word_scan_release(&b);
  return s;
}

StatusCode wsidx_lookup(VdbTable* t, WordRun* out, const WordIndexDesc* d, const WordNode* word, int exact) {
  *out = WordRun{};
  std::memcpy(out->word, word->word, std::min<size_t>(word->length, sizeof out->word - 1));
  Ws c = ws_of(t, d);
  uint8_t key[kWsWidthMax];
  key_of(d, word, key);
  const uint32_t m = word->length;
  const uint32_t l = std::min(m, c.w);
  Path path;
  Page leaf;
  uint32_t leaf_page = 0;
  StatusCode s = descend(c, key, kWsDescendSearch, path, leaf, &leaf_page);
  if (s != kStatusOk) return s;
  uint32_t h = lcount(leaf);
  if (h > c.leaf_cap) return kWsStatusLeafSearch;
  uint32_t k = leaf_lower_bound(c, leaf, h, key);
  // Past the leaf's end: the word, or the first word it begins, is in a
  // later leaf (emptied leaves are passed over).
  for (Vdb7Walk walk = vdb7_walk_begin(t); k >= h;) {
    if (m >= c.w && exact) return kStatusOk;
    const uint32_t next = u32(leaf.data() + kWsLeafNext);
    if (next == 0 || !vdb7_walk_step(&walk)) return kStatusOk;
    s = read_own(c, next, kV7KindWordLeaf, leaf.data(), kWsStatusLookupNext);
    if (s != kStatusOk) return s;
    h = lcount(leaf);
    if (h > c.leaf_cap) return kWsStatusLeafSearch;
    k = 0;
  }
  const uint8_t* en = lent(c, leaf, k);
  if (std::memcmp(en, word->word, l) != 0) return kStatusOk;
  out->run_page = e_page(c, en);
  out->first_index = e_index(c, en);
  if (exact) {
    if (m >= c.w || en[l] == 0) out->count = e_count(c, en);
    return kStatusOk;
  }
  uint64_t total = 0;
  for (Vdb7Walk walk = vdb7_walk_begin(t);;) {
    for (; k < h; ++k) {
      en = lent(c, leaf, k);
      if (std::memcmp(en, word->word, l) != 0) {
        out->count = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
        return kStatusOk;
      }
      total += e_count(c, en);
    }
    const uint32_t next = u32(leaf.data() + kWsLeafNext);
    if (next == 0 || !vdb7_walk_step(&walk)) break;
    s = read_own(c, next, kV7KindWordLeaf, leaf.data(), 0x002F000E);
    if (s != kStatusOk) return s;
    h = lcount(leaf);
    if (h > c.leaf_cap) return kWsStatusLeafSearch;
    k = 0;
  }
  out->count = static_cast<uint32_t>(std::min<uint64_t>(total, UINT32_MAX));
  return kStatusOk;
}

StatusCode ws_run_walk(VdbTable* t, const WordIndexDesc* d, uint32_t page, uint32_t index, uint32_t count,
                       RunItemVisit fn, void* context, uint32_t* last_page_count) {
  if (count == 0) return kStatusOk;
  Ws c = ws_of(t, d);
  Page rb(c.p);
  Vdb7Walk walk = vdb7_walk_begin(t);
  if (page == 0) return 0x002F0006;
  StatusCode s = read_own(c, page, kV7KindWordRun, rb.data(), 0x00110049);
  if (s != kStatusOk) return s;
  for (uint32_t done = 0; done < count;) {
    const uint32_t n = std::min<uint32_t>(u16(rb.data() + kWsRunCount), c.run_cap);
    if (last_page_count != nullptr) *last_page_count = n;
    if (index >= n) {
      page = u32(rb.data() + kWsRunNext);
      if (page == 0 || !vdb7_walk_step(&walk)) return 0x002F0006;
      s = read_own(c, page, kV7KindWordRun, rb.data(), 0x00110049);
      if (s != kStatusOk) return s;
      index = 0;
      continue;
    }
    if (!fn(rb.data() + kWsRunItems + index * c.isz, context)) return kStatusOk;
    ++index;
    ++done;
  }
  return kStatusOk;
}

}  // namespace vorn
