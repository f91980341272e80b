// Word search, word checks, dumps and the noise-word document (see
// vdb_wsearch.h).

#include "storage/words/vdb_wsearch.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/fs/plat_file.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/chan/channel.h"
#include "storage/core/vdb_table.h"
#include "storage/schema/vdb_column.h"
#include "storage/t7/vdb7_page.h"
#include "storage/t7/vdb7_tree.h"
#include "storage/words/vdb_words_layout.h"

namespace vorn {
namespace {

// Answers word queries with lists of row ids, builds index descriptors from a definition, checks
// and prints the words of a row, and writes the noise words as a document. wsidx_search breaks the
// query into words, collects the shortest run of row ids as heap items, narrows them by the other
// words, drops duplicates and orders them by sort key, leaving the result in the table's search
// state. Descriptors made by wsidx_desc_from_definition go to wsidx_search_scan instead, which
// tests the table's rows through the match hooks. The noise-word loader and the match hooks are
// shared by all tables and have to be set before the calls that depend on them.
SearchItem* search_item_new(const WordIndexDesc* d, const uint8_t* run_item) {
  // key_length is a single byte, so a longer sort key keeps its first 255 bytes, while the row id
  // is still read behind the full sort_length.
  const uint32_t k = std::min<uint32_t>(d->sort_length, 255);
  auto* it = static_cast<SearchItem*>(heap_alloc(offsetof(SearchItem, key) + std::max<uint32_t>(k, 1)));
  if (it == nullptr) return nullptr;
  std::memcpy(it->row_id, run_item + d->sort_length, kWsRowIdSize);
  it->mark = 0;
  it->key_length = static_cast<uint8_t>(k);
  if (k > 0) std::memcpy(it->key, run_item, k);
  return it;
}

int compare_item_row_id(const SearchItem* a, const SearchItem* b) {
  return std::memcmp(a->row_id, b->row_id, kWsRowIdSize);
}

// A walk callback can return only a bool, so the two flags carry the reason for stopping back to
// wsidx_search, which turns them into a status after the walk.
struct Collect {
  VdbTable* t;
  const WordIndexDesc* d;
  std::vector<SearchItem*>* items;
  bool failed;   // no memory for an item
  bool damaged;  // an item names no page in use
};

bool collect_item(const uint8_t* item, void* context) {
  auto* c = static_cast<Collect*>(context);
  // A row id of a page no row can be on is damage, never a row handed out.
  if (!vdb7_tree_page_ok(c->t, get_be(item + c->d->sort_length, 4))) {
    c->damaged = true;
    return false;
  }
  SearchItem* it = search_item_new(c->d, item);
  if (it == nullptr) {
    c->failed = true;
    return false;
  }
  c->items->push_back(it);
  return true;
}

struct MarkRun {
  uint32_t sort_length;
  std::vector<SearchItem*>* items;
};

// Needs the items sorted by row id in memcmp order, as wsidx_search leaves them, because it finds
// the row by binary search. The loop then marks each item with that row id, since duplicates are
// removed only later. It returns true even without a match so that the rest of the run is read.
bool mark_item(const uint8_t* item, void* context) {
  auto* m = static_cast<MarkRun*>(context);
  const uint8_t* id = item + m->sort_length;
  auto it = std::lower_bound(m->items->begin(), m->items->end(), id, [](const SearchItem* a, const uint8_t* b) {
    return std::memcmp(a->row_id, b, kWsRowIdSize) < 0;
  });
  for (; it != m->items->end() && std::memcmp((*it)->row_id, id, kWsRowIdSize) == 0; ++it) (*it)->mark = 1;
  return true;
}

void free_items(std::vector<SearchItem*>& items) {
  for (SearchItem* it : items) heap_free(it);
  items.clear();
}

// Puts the items into the list (the list's previous array must be gone).
StatusCode list_adopt(RowIdList* list, std::vector<SearchItem*>& items) {
  *list = RowIdList{};
  if (items.empty()) return kStatusOk;
  list->items = static_cast<SearchItem**>(heap_alloc(items.size() * sizeof(SearchItem*)));
  // The items are freed here on failure, so callers just return the status and must not free them
  // again.
  if (list->items == nullptr) {
    free_items(items);
    return kWsStatusKeepMemory;
  }
  std::copy(items.begin(), items.end(), list->items);
  list->count = static_cast<int32_t>(items.size());
  list->position = 0;
  // last is the index of the final item, not one past it, and row_id_list_release relies on that.
  list->last = list->count - 1;
  items.clear();
  return kStatusOk;
}

// The items of the list kept by keep(item); the others freed; marks cleared.
template <typename Keep>
int list_filter(std::vector<SearchItem*>& items, Keep keep) {
  // Kept items move down in place, which is sound because out never passes the read position, and
  // their order is preserved. Clearing the marks lets the next run mark the same items afresh.
  size_t out = 0;
  for (SearchItem* it : items) {
    if (keep(it)) {
      it->mark = 0;
      items[out++] = it;
    } else {
      heap_free(it);
    }
  }
  items.resize(out);
  return static_cast<int>(out);
}

}  // namespace

// Reads back the layout that scan_row writes: the page in the first four bytes, then the slot in
// two.
RowId search_item_row(const SearchItem* item) {
  return RowId{get_be(item->row_id, 4), static_cast<uint16_t>(get_be(item->row_id + 4, 2))};
}

// ---- Row-id lists -----------------------------------------------------------------------

void row_id_list_release(RowIdList* list) {
  if (list->items != nullptr) {
    // Frees from position through last only. With count 5, position 2 and last 4, items 2, 3 and 4
    // are freed and the first two are left alone.
    for (int32_t i = std::max(list->position, 0); i <= list->last && i < list->count; ++i) heap_free(list->items[i]);
    heap_free(list->items);
  }
  *list = RowIdList{};
}

// Unlike row_id_list_release this ignores position and last, so it fits only a list that still
// owns each of its items.
void row_id_list_free_items(RowIdList* list) {
  for (int32_t i = 0; i < list->count; ++i) heap_free(list->items[i]);
  heap_free(list->items);
  *list = RowIdList{};
}

// Compares neighbours only, so equal row ids must lie next to each other. Rows A, A, B get the
// marks 0, 1, 0 and the result is 1: the first of a group stays unmarked and survives
// row_id_list_keep_unmarked.
int row_id_list_mark_duplicates(RowIdList* list) {
  list->marked = 0;
  for (int32_t i = 0; i < list->count; ++i) {
    const bool dup = i > 0 && compare_item_row_id(list->items[i], list->items[i - 1]) == 0;
    list->items[i]->mark = dup ? 1 : 0;
    if (dup) ++list->marked;
  }
  return list->marked;
}

// Reuses the existing array, so it needs no new list memory. When nothing is kept, last becomes -1
// and a later release frees the array alone.
int row_id_list_keep_marked(RowIdList* list) {
  std::vector<SearchItem*> items(list->items, list->items + list->count);
  const int kept = list_filter(items, [](const SearchItem* it) { return it->mark != 0; });
  std::copy(items.begin(), items.end(), list->items);
  list->count = kept;
  list->position = 0;
  list->last = kept - 1;
  return kept;
}

StatusCode row_id_list_keep_unmarked(RowIdList* list) {
  // The pointers are saved first because the old array has to be gone before list_adopt allocates
  // a new one. If that allocation fails, the list is left empty and the items are freed.
  std::vector<SearchItem*> items(list->items, list->items + list->count);
  heap_free(list->items);
  *list = RowIdList{};
  list_filter(items, [](const SearchItem* it) { return it->mark == 0; });
  return list_adopt(list, items);
}

// ---- Search ----------------------------------------------------------------------------------

int row_has_all_words(VdbTable* t, const uint8_t* row, WordIndexDesc* d, const WordRun* runs, int n) {
  WordScan scan;
  word_scan_init(&scan, d, row);
  // A row whose words cannot be read counts as not matching. The function still runs on to its
  // single exit, where the scan is released.
  int all = words_of_row(t, &scan) == kStatusOk ? 1 : 0;
  for (int i = 0; i < n && all; ++i) {
    // Over the bytes the index keeps of a word, as the lookup compares.
    const size_t len = std::min<size_t>(std::strlen(runs[i].word), d->width);
    bool found = false;
    for (const WordNode* w = scan.list.head; w != nullptr && !found; w = w->link.next) {
      found = w->length >= len && std::memcmp(w->word, runs[i].word, len) == 0;
    }
    if (!found) all = 0;
  }
  word_scan_release(&scan);
  return all;
}

StatusCode wsidx_search(VdbTable* t, const char* text, size_t length, int n, int64_t* count) {
  *count = 0;
  StatusCode s = t->ops != nullptr ? t->ops->vdb_op_load_header(t, 0, 0) : kVdbStatusNotSupported;
  if (s != kStatusOk) return s;
  // The search state is opened on first use. It is tested again afterwards because a successful
  // open need not have created one.
  if (t->word_search_state == nullptr) {
    s = wsidx_open_all(t);
    if (s != kStatusOk) return s;
    if (t->word_search_state == nullptr) return kWsStatusNoState;
  }
  WordSearchState* state = t->word_search_state;
  // The size of n picks the index and its sign the direction, so -2 means index 2, descending.
  const int number = std::abs(n);
  WordIndexDesc* d = wsidx_refresh_entry(t, number);
  if (d == nullptr) return kWsStatusBadIndex;
  state->number = static_cast<uint8_t>(number);
  state->descending = n < 0 ? 1 : 0;
  // The former result is released only once the index is known to exist, so a bad index number
  // returns before this point.
  row_id_list_release(&state->list);

  WordScan scan;
  word_scan_init(&scan, d, nullptr);
  scan.mode = kScanModeQuery;
  WordStatusArea area{};
  words_of_text(&scan, text, length, 0, 0, &area);
  if (scan.list.count == 0) {
    word_scan_release(&scan);
    return area.status;
  }
  // Such a descriptor is searched by reading the table's rows, so no runs are looked up for it.
  if (d->from_definition) {
    s = wsidx_search_scan(t, &scan, &state->list, count);
    word_scan_release(&scan);
    return s;
  }
  std::vector<WordRun> runs;
  for (const WordNode* w = scan.list.head; w != nullptr && runs.size() < kWsQueryWordsMax; w = w->link.next) {
    WordRun r;
    s = wsidx_lookup(t, &r, d, w, 0);
    // A row must hold every word looked up, so one word without rows settles the search: the
    // status is kStatusOk and the count stays 0.
    if (s != kStatusOk || r.count == 0) {
      word_scan_release(&scan);
      return s;
    }
    runs.push_back(r);
  }
  word_scan_release(&scan);
  // Reported through the sign of the count: 500 rows left from a shortened run come back as -500.
  bool limited = false;
  if (runs.size() == 1) {
    // The table's limit cuts the run only in a search for one word. With several words the counts
    // stay whole, because the sort below and the cost estimate use them.
    if (runs[0].count > t->word_search_limit) {
      runs[0].count = t->word_search_limit;
      limited = true;
    }
  } else {
    // Starting from the shortest run keeps the fewest items in memory, since the other words can
    // only remove rows from it.
    std::sort(runs.begin(), runs.end(), [](const WordRun& a, const WordRun& b) { return a.count < b.count; });
  }
  uint32_t first = runs[0].count;
  if (first > static_cast<uint32_t>(kWsSearchCap)) {
    first = kWsSearchCap;
    limited = true;
  }
  std::vector<SearchItem*> items;
  items.reserve(first);
  Collect collect{t, d, &items, false, false};
  uint32_t m = 1;
  s = ws_run_walk(t, d, runs[0].run_page, runs[0].first_index, first, collect_item, &collect, &m);
  // The walk itself may succeed although the callback gave up, so the flags are looked at when the
  // status is good.
  if (s == kStatusOk && collect.failed) s = kWsStatusItemMemory;
  if (s == kStatusOk && collect.damaged) s = kWsStatusPageLink;
  if (s != kStatusOk) {
    free_items(items);
    return s;
  }
  // Both the binary search in mark_item and the neighbour test for duplicates depend on this
  // order.
  std::sort(items.begin(), items.end(),
            [](const SearchItem* a, const SearchItem* b) { return compare_item_row_id(a, b) < 0; });
  if (runs.size() > 1) {
    m = std::max<uint32_t>(m, 1);
    uint64_t estimate = 0;
    // Rounds each run's count up to whole units of m, a number the first walk hands back. With m =
    // 100, runs of 250 and 1000 give 3 + 10 = 13. With 12 items it is then cheaper to read the 12
    // rows, and from 13 items on the runs are walked. m is raised to at least 1 above because it
    // divides here.
    for (size_t j = 1; j < runs.size(); ++j) estimate += (runs[j].count + m - 1) / m;
    if (items.size() < estimate) {
      auto* row = static_cast<uint8_t*>(heap_alloc(static_cast<size_t>(std::max<int16_t>(t->record_length, 1))));
      if (row == nullptr) {
        free_items(items);
        return kWsStatusRowBuffer;
      }
      for (SearchItem* it : items) {
        s = vdb7_read_row(t, search_item_row(it), row, static_cast<uint32_t>(t->record_length));
        if (s != kStatusOk) break;
        // The first run is left out because each item came from it.
        it->mark = row_has_all_words(t, row, d, runs.data() + 1, static_cast<int>(runs.size() - 1)) ? 1 : 0;
      }
      heap_free(row);
      if (s != kStatusOk) {
        free_items(items);
        return s;
      }
      list_filter(items, [](const SearchItem* it) { return it->mark != 0; });
    } else {
      // Each round starts with all marks at 0, marks the items whose row is also in run j and
      // drops the rest. Items for rows 3, 5 and 9 against a run of 5, 7 and 9 leave 5 and 9, still
      // in row-id order for the next round.
      for (size_t j = 1; j < runs.size() && !items.empty(); ++j) {
        MarkRun mark{d->sort_length, &items};
        s = ws_run_walk(t, d, runs[j].run_page, runs[j].first_index, runs[j].count, mark_item, &mark);
        if (s != kStatusOk) {
          free_items(items);
          return s;
        }
        list_filter(items, [](const SearchItem* it) { return it->mark != 0; });
      }
    }
  }
  s = list_adopt(&state->list, items);
  if (s != kStatusOk) return s;
  RowIdList* list = &state->list;
  if (list->count == 0) return kStatusOk;
  // Has to come before the sort by key, which may separate equal row ids. The marks travel with
  // the items.
  row_id_list_mark_duplicates(list);
  if (list->count > 1 && d->sort_length > 0) {
    // Being stable, the sort leaves rows with equal keys in row-id order. Comparing over a's key
    // length is enough because the items share one descriptor and so one length.
    std::stable_sort(list->items, list->items + list->count, [](const SearchItem* a, const SearchItem* b) {
      return std::memcmp(a->key, b->key, a->key_length) < 0;
    });
  }
  s = row_id_list_keep_unmarked(list);
  if (s != kStatusOk) return s;
  *count = limited ? -static_cast<int64_t>(list->count) : list->count;
  return kStatusOk;
}

// ---- Descriptors from a definition -------------------------------------------------------------

namespace {

// Without a file the lists are simply empty. A named file needs a loader set through
// wsidx_set_noise_words_loader.
StatusCode default_noise_words(const char* file, NoiseWordLists* out) {
  *out = NoiseWordLists{};
  return file == nullptr ? kStatusOk : kVdbStatusNotSupported;
}
NoiseWordsLoadFn g_noise_loader = default_noise_words;
// Only the pointer is kept, so the hooks must outlive the searches that use them. While it is
// null, wsidx_search_scan answers kVdbStatusNotSupported.
const WordMatchHooks* g_match_hooks = nullptr;

// A set built from copies of the words.
StatusCode set_from_words(const std::vector<std::string>& words, WordSet* set) {
  WordList list{};
  for (const std::string& w : words) {
    WordNode* n = word_node_new(w.data(), w.size(), 0);
    if (n == nullptr) {
      word_list_clear(&list);
      return kWsStatusListNode;
    }
    n->link.next = list.head;
    list.head = n;
    ++list.count;
  }
  const StatusCode s = wordset_build(&list, set, 1);
  // After a success the list is already empty. After a failure it still holds the nodes that did
  // not reach the set, and they are freed here.
  word_list_clear(&list);
  return s;
}

}  // namespace

void wsidx_set_noise_words_loader(NoiseWordsLoadFn fn) { g_noise_loader = fn != nullptr ? fn : default_noise_words; }
void wsidx_set_match_hooks(const WordMatchHooks* hooks) { g_match_hooks = hooks; }

StatusCode wsidx_desc_from_definition(VdbTable* t, int k, const uint8_t* def, const char* file) {
  if (k < 1 || k > static_cast<int>(kWsMaxIndexes)) return kWsStatusBadIndex;
  auto* d = static_cast<WordIndexDesc*>(heap_alloc(sizeof(WordIndexDesc)));
  if (d == nullptr) return kWsStatusDefMemory;
  // The zeroing is needed and not just tidy: building the include and exclude sets first frees
  // them, and that would follow any offset left in their memory.
  std::memset(d, 0, sizeof(WordIndexDesc));
  d->number = k;
  d->min_length = def[kWsDefMinLength];
  d->width = def[kWsDefWidth];
  d->icu_version = def[kWsDefIcuVersion];
  // A width of 0 becomes 8 and a larger one is cut to the maximum. A minimum length of 0 becomes
  // 3, while 1 becomes 2.
  if (d->width == 0) d->width = 8;
  if (d->width > kWsWidthMax) d->width = kWsWidthMax;
  if (d->min_length == 0) d->min_length = 3;
  if (d->min_length < 2) d->min_length = 2;
  std::memcpy(d->extra, def + kWsDefExtra, kWsEntryExtraSize);
  d->extra[kWsEntryExtraSize] = 0;
  // Strips trailing blanks, so "abc  " is kept as "abc". strnlen is used because the field may be
  // filled to its end.
  for (size_t n = strnlen(d->extra, kWsEntryExtraSize); n > 0 && d->extra[n - 1] == ' '; --n) d->extra[n - 1] = 0;
  const uint32_t columns = std::min<uint32_t>(def[kWsDefColumnCount], kWsMaxColumns);
  for (uint32_t c = 0; c < columns; ++c) {
    const uint32_t number = get_be(def + kWsDefColumns + 2 * c, 2);
    // The first zero or unknown column number ends the list, and the columns before it stay. The
    // numbers 2, 5, 0, 7 give two columns.
    if (number == 0 || number > t->column_count) break;
    d->columns[c] = static_cast<uint16_t>(number);
    d->column_count = c + 1;
  }
  const uint32_t sorts = std::min<uint32_t>(def[kWsDefSortCount], kWsMaxSortParts);
  uint32_t total = 0;
  for (uint32_t c = 0; c < sorts; ++c) {
    const uint32_t number = get_be(def + kWsDefSortColumns + 2 * c, 2);
    if (number == 0 || number > t->column_count) break;
    const ColumnDesc& col = t->columns[number - 1];
    d->sort_columns[c] = static_cast<uint16_t>(number);
    d->sort_position[c] = col.position;
    d->sort_part_length[c] = static_cast<uint8_t>(std::clamp<int>(col.length, 0, 255));
    d->sort_count = c + 1;
    total += static_cast<uint32_t>(std::max<int>(col.length, 0));
  }
  // Parts of 4 and 300 bytes are stored as 4 and 255, and their total of 304 is cut to 255.
  // scan_row then fills the key with 4 + 251 bytes.
  d->sort_length = std::min<uint32_t>(total, 255);
  d->rowid_width = kWsRowIdWidth;
  NoiseWordLists lists;
  StatusCode s = g_noise_loader(file, &lists);
  if (s == kStatusOk) s = set_from_words(lists.include, &d->include);
  if (s == kStatusOk) s = set_from_words(lists.exclude, &d->exclude);
  if (s == kStatusOk && !lists.pairs.empty()) {
    std::vector<const char*> pairs;
    // These pointers reach into lists.pairs, which therefore has to stay unchanged until the table
    // is built.
    for (const std::string& p : lists.pairs) pairs.push_back(p.c_str());
    if (lists.pairs.size() % 2 != 0 ||
        replace_table_build(pairs.data(), static_cast<uint32_t>(pairs.size() / 2), d) < 0) {
      s = kWsStatusDefReplace;
    }
  }
  if (s != kStatusOk) {
    wsidx_desc_free(d, 1);
    return s;
  }
  d->from_definition = 1;
  wsidx_build_char_map(d);
  // The old descriptor goes only once the new one is complete, so a failure above leaves the
  // table's current index in place.
  wsidx_desc_free(t->word_indexes[k - 1], 1);
  t->word_indexes[k - 1] = d;
  return kStatusOk;
}

namespace {

struct ScanSearch {
  WordScan* scan;
  std::vector<SearchItem*>* items;
  uint32_t limit;
  StatusCode status;
};

// Ends the row scan early. wsidx_search_scan treats it as success, so callers do not see it.
constexpr StatusCode kScanFull = 0x7FFFFFFF;  // internal: the result array is full

StatusCode scan_row(VdbTable* t, const uint8_t* row, RowId id, void* context) {
  auto* c = static_cast<ScanSearch*>(context);
  if (c->items->size() >= c->limit) return kScanFull;
  WordIndexDesc* d = c->scan->desc;
  void* match = g_match_hooks->prepare(d, row, t->record_length);
  const StatusCode s = g_match_hooks->bind(t, match);
  // prepare has already produced the match object, so it is released on this path as well as after
  // the test.
  if (s != kStatusOk) {
    g_match_hooks->release(match);
    return s;
  }
  const int hit = g_match_hooks->test(c->scan, match);
  g_match_hooks->release(match);
  if (!hit) return kStatusOk;
  // Builds an item laid out like one of a run, sort key then row id, so that search_item_new
  // serves both searches. The zero fill stands for a key part that would reach beyond the record,
  // and at still advances past it, so later parts keep their places.
  std::vector<uint8_t> item(d->sort_length + kWsRowIdSize, 0);
  uint32_t at = 0;
  for (uint32_t k = 0; k < d->sort_count && at < d->sort_length; ++k) {
    const uint32_t len = std::min<uint32_t>(d->sort_part_length[k], d->sort_length - at);
    if (d->sort_position[k] + len <= static_cast<uint32_t>(t->record_length)) {
      std::memcpy(item.data() + at, row + d->sort_position[k], len);
    }
    at += len;
  }
  put_be(item.data() + d->sort_length, id.page, 4);
  put_be(item.data() + d->sort_length + 4, id.slot, 2);
  SearchItem* it = search_item_new(d, item.data());
  if (it == nullptr) return kWsStatusScanItem;
  c->items->push_back(it);
  return kStatusOk;
}

}  // namespace

StatusCode wsidx_search_scan(VdbTable* t, WordScan* scan, RowIdList* list, int64_t* count) {
  *count = 0;
  row_id_list_release(list);
  if (g_match_hooks == nullptr) return kVdbStatusNotSupported;
  std::vector<SearchItem*> items;
  try {
    // Reserving the whole limit first means scan_row, which stops at that size, never makes the
    // vector grow, so running out of memory for it is handled here alone.
    items.reserve(t->word_search_limit);
  } catch (const std::bad_alloc&) {
    return kWsStatusScanMemory;
  }
  ScanSearch c{scan, &items, t->word_search_limit, kStatusOk};
  uint32_t rows = 0;
  uint32_t pages = 0;
  StatusCode s = vdb7_scan_rows(t, scan_row, &c, &rows, &pages);
  if (s != kStatusOk && s != kScanFull) {
    free_items(items);
    return s;
  }
  s = list_adopt(list, items);
  if (s != kStatusOk) return s;
  *count = list->count;
  if (list->count == 0) return kStatusOk;
  row_id_list_mark_duplicates(list);
  if (scan->desc->sort_count > 0) {
    std::stable_sort(list->items, list->items + list->count, [](const SearchItem* a, const SearchItem* b) {
      return std::memcmp(a->key, b->key, a->key_length) < 0;
    });
  }
  return row_id_list_keep_unmarked(list);
}

// ---- Verification ------------------------------------------------------------------------------

void verify_word_message(WordVerifyReport* report, const WordNode* word, const WordRun* run, StatusCode status) {
  if (report == nullptr) return;
  int n = std::snprintf(report->message, sizeof report->message, "word '%s'", word->word);
  // snprintf returns the length it wanted to write, so an n at or above the buffer size means the
  // word already filled the message and there is no room to append.
  if (run != nullptr && n >= 0 && static_cast<size_t>(n) < sizeof report->message) {
    std::snprintf(report->message + n, sizeof report->message - static_cast<size_t>(n),
                  ", count = %d, run rowid=[%d.%d]", static_cast<int>(run->count), static_cast<int>(run->run_page),
                  static_cast<int>(run->first_index));
  }
  report->last_status = status;
}

namespace {
struct FindRow {
  uint32_t sort_length;
  const uint8_t* row_id;
  bool found;
};
bool find_row(const uint8_t* item, void* context) {
  auto* f = static_cast<FindRow*>(context);
  // Stops the walk at the first match, since one occurrence of the row in the run is enough.
  if (std::memcmp(item + f->sort_length, f->row_id, kWsRowIdSize) == 0) {
    f->found = true;
    return false;
  }
  return true;
}
}  // namespace

// Looks up each word of the row and searches its run for the row's id. At report level 9 a missing
// word or row id is printed and counted, the loop goes on, and the result can be kStatusOk with
// words_missing above 0. At other levels the first such case ends the check with its own status. A
// failing lookup or run read ends it at any level.
StatusCode wsidx_verify_row_words(VdbTable* t, WordIndexDesc* d, const uint8_t* row, RowId id,
                                  WordVerifyReport* report) {
  WordScan scan;
  word_scan_init(&scan, d, row);
  StatusCode s = words_of_row(t, &scan);
  if (s != kStatusOk) {
    word_scan_release(&scan);
    return s;
  }
  uint8_t row_id[kWsRowIdSize];
  // The id is written the way the runs store it, so find_row can compare plain bytes.
  put_be(row_id, id.page, 4);
  put_be(row_id + 4, id.slot, 2);
  const int number = d->number + 1;
  const bool printing = report != nullptr && report->level == 9;
  for (const WordNode* w = scan.list.head; w != nullptr; w = w->link.next) {
    WordRun run;
    s = wsidx_lookup(t, &run, d, w, 1);
    if (s != kStatusOk) {
      verify_word_message(report, w, nullptr, s);
      s = kWsVerifyLookup;
      break;
    }
    if (run.count == 0) {
      if (printing) {
        std::fprintf(stderr, "Word '%s' not found in WS index %d, rowid was [%d.%d]\n", w->word, number,
                     static_cast<int>(id.page), static_cast<int>(id.slot));
        ++report->words_missing;
        continue;
      }
      verify_word_message(report, w, &run, kStatusOk);
      s = kWsVerifyWordMissing;
      break;
    }
    FindRow f{d->sort_length, row_id, false};
    s = ws_run_walk(t, d, run.run_page, run.first_index, run.count, find_row, &f);
    if (s != kStatusOk) {
      // The report receives the underlying status, while the caller gets the general
      // kWsVerifyRunRead.
      verify_word_message(report, w, &run, s);
      s = kWsVerifyRunRead;
      break;
    }
    if (f.found) continue;
    if (printing) {
      std::fprintf(stderr, "Word '%s', rowid not found in run, WS index %d, rowid was [%d.%d], run length=%d\n",
                   w->word, number, static_cast<int>(id.page), static_cast<int>(id.slot), static_cast<int>(run.count));
      ++report->words_missing;
      continue;
    }
    verify_word_message(report, w, &run, kStatusOk);
    s = kWsVerifyRowIdMissing;
    break;
  }
  word_scan_release(&scan);
  return s;
}

StatusCode wsidx_dump_row(VdbTable* t, const uint8_t* row) {
  StatusCode s = kStatusOk;
  for (uint32_t i = 0; i < kWsMaxIndexes; ++i) {
    WordIndexDesc* d = t->word_indexes[i];
    if (d == nullptr) continue;
    std::printf("WS index #%d\n", static_cast<int>(i + 1));
    WordScan scan;
    word_scan_init(&scan, d, row);
    s = words_of_row(t, &scan);
    if (s == kStatusOk) {
      for (const WordNode* w = scan.list.head; w != nullptr; w = w->link.next) {
        // With its two quotes a word of 5 bytes takes 7 columns and stops short of the next tab
        // stop at 8, so it needs a second tab. A word of 6 bytes fills 8 and does not.
        std::printf("\t'%s'%s\tlen=%d\n", w->word, w->length <= 5 ? "\t" : "", static_cast<int>(w->length));
      }
    }
    word_scan_release(&scan);
  }
  std::fflush(stdout);
  return s;
}

// ---- Noise-word document ---------------------------------------------------------------------

size_t noise_words_escape(std::string_view text, char* out) {
  size_t n = 0;
  auto put = [&](const char* s) {
    const size_t k = std::strlen(s);
    if (out != nullptr) std::memcpy(out + n, s, k);
    n += k;
  };
  for (const char ch : text) {
    switch (ch) {
      case '&':
        put("&amp;");
        break;
      case '<':
        put("&lt;");
        break;
      case '>':
        put("&gt;");
        break;
      case '"':
        put("&quot;");
        break;
      case '\'':
        put("&apos;");
        break;
      default:
        if (out != nullptr) out[n] = ch;
        ++n;
    }
  }
  return n;
}

namespace {

constexpr const char* kRoot = "NoiseWords";

// The document as a string: measured first (out null), then written.
struct DocWriter {
  char* out;
  // Advances the same way in both passes, so the measuring pass gives exactly the size the writing
  // pass needs.
  size_t n;
  void raw(const char* s) {
    const size_t k = std::strlen(s);
    if (out != nullptr) std::memcpy(out + n, s, k);
    n += k;
  }
  void text(const char* s) { n += noise_words_escape(s, out != nullptr ? out + n : nullptr); }
};

// The two int32_t fields must stay first, because wordset_for_each writes the bucket index and the
// chain position over the start of its context. With the vector in front, it would be overwritten.
struct WordCollector {
  int32_t bucket;
  int32_t position;
  std::vector<const char*> words;
};

int wordset_collect_node(WordNode* node, void* context) {
  // Stores a pointer into the node and not a copy, so the set must not change while the collected
  // words are in use.
  static_cast<WordCollector*>(context)->words.push_back(node->word);
  return 0;
}

void write_set(DocWriter& w, const char* section, const WordSet& set) {
  WordCollector c{};
  wordset_for_each(&set, wordset_collect_node, &c);
  if (c.words.empty()) return;
  // Sorting makes the document independent of bucket count and insertion order. A set without
  // words writes no section at all.
  std::sort(c.words.begin(), c.words.end(), [](const char* a, const char* b) { return std::strcmp(a, b) < 0; });
  w.raw("\t<");
  w.raw(section);
  w.raw(">\n");
  for (const char* word : c.words) {
    w.raw("\t\t<Word>");
    w.text(word);
    w.raw("</Word>\n");
  }
  w.raw("\t</");
  w.raw(section);
  w.raw(">\n");
}

void write_replace(DocWriter& w, const ReplaceTable* table) {
  if (table == nullptr || table->count == 0) return;
  w.raw("\t<ReplaceList>\n");
  // Walks the text block from its start without using the entries' offsets, relying on the pairs
  // lying back to back, each text with its terminator.
  const char* p = replace_text_block(table);
  for (uint32_t i = 0; i < table->count; ++i) {
    const char* in = p;
    const char* rep = in + std::strlen(in) + 1;
    p = rep + std::strlen(rep) + 1;
    w.raw("\t\t<Pair>\n\t\t\t<in>");
    w.text(in);
    w.raw("</in><out>");
    w.text(rep);
    w.raw("</out>\n\t\t</Pair>\n");
  }
  w.raw("\t</ReplaceList>\n");
}

void write_document(DocWriter& w, const WordIndexDesc* d) {
  w.raw("<?xml version=\"1.0\"?>\n<!DOCTYPE NoiseWords>\n<");
  w.raw(kRoot);
  w.raw(">\n");
  write_set(w, "IncludeList", d->include);
  write_set(w, "ExcludeList", d->exclude);
  write_replace(w, d->replace);
  w.raw("</");
  w.raw(kRoot);
  w.raw(">\n");
}

}  // namespace

// Runs write_document twice over the same descriptor, first to measure and then to fill a buffer
// of that size plus a terminator. The length handed back leaves the terminator out. The caller
// owns the text and frees it with heap_free.
StatusCode noise_words_export(VdbTable* t, int k, char** text, size_t* length) {
  *text = nullptr;
  *length = 0;
  if (k < 1 || k > static_cast<int>(kWsMaxIndexes) || t->word_indexes[k - 1] == nullptr) return kWsStatusBadIndex;
  const WordIndexDesc* d = t->word_indexes[k - 1];
  DocWriter measure{nullptr, 0};
  write_document(measure, d);
  auto* out = static_cast<char*>(heap_alloc(measure.n + 1));
  if (out == nullptr) return kWsStatusDocMemory;
  DocWriter w{out, 0};
  write_document(w, d);
  out[w.n] = 0;
  *text = out;
  *length = w.n;
  return kStatusOk;
}

StatusCode noise_words_write_file(VdbTable* t, int k, const char* path) {
  char* text = nullptr;
  size_t length = 0;
  StatusCode s = noise_words_export(t, k, &text, &length);
  if (s != kStatusOk) return s;
  // The document is written under a temporary name and takes the place of path only when complete,
  // so a failed write leaves an existing file as it was.
  const std::string building = std::string(path) + ".~new";
  Channel* ch = chan_open(building.c_str(), CHAN_O_WRONLY | CHAN_O_CREAT | CHAN_O_TRUNC | CHAN_O_BINARY, 0666, nullptr);
  bool ok = ch != nullptr;
  if (ok) ok = chan_write(ch, text, length) == static_cast<long>(length);
  // A failed close counts as a failed write and keeps the temporary file from replacing path.
  if (ch != nullptr && chan_close(ch) != 0) ok = false;
  heap_free(text);
  if (ok) ok = plat::plat_file_replace(building, path);
  if (!ok) {
    plat::plat_file_delete(building);
    return kWsStatusDocWrite;
  }
  return kStatusOk;
}

}  // namespace vorn
