// Word-index descriptors, stored word lists, the row-exclusion rule and the
// bulk build (see vdb_wsidx.h).
//
// The bulk build: every row's words become fixed-length word records
// {word zero-padded to W, sort key (S), row id (6)}, sorted as bytes; the
// sorted records are then laid out left to right as WS leaves (one entry per
// distinct key, filled to the table's packing percentage) and one chain of
// run pages (one item per record), and the node levels are built over the
// leaves' first keys.

#include "storage/words/vdb_wsidx.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/codec/utf8.h"
#include "storage/core/vdb_fsort.h"
#include "storage/core/vdb_table.h"
#include "storage/schema/vdb_chars.h"
#include "storage/schema/vdb_column.h"
#include "storage/t7/vdb7_build.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_page.h"
#include "storage/words/vdb_wordbreak.h"
#include "storage/words/vdb_words_layout.h"
#include "storage/words/vdb_wsearch.h"
#include "storage/words/vdb_wstree.h"

namespace vorn {
namespace {

int default_tag_mode(const void*) { return kWsTagModeColumnBlind; }
// The pointer is never null: the setter turns null into default_tag_mode, so wsidx_tag_mode can
// call it without a test.
WordTagModeFn g_tag_mode = default_tag_mode;

// i counts from 0 and is not checked here. The address lies inside the header buffer, so it goes
// stale when that buffer is replaced; wsidx_refresh_entry takes it again.
uint8_t* entry_at(VdbTable* t, uint32_t i) { return t->header + kV7WordEntries + i * kV7WordEntrySize; }

// Sort parts of the entry: its own (byte 1 = 255) or those of the B+-tree
// index it names.
const uint8_t* sort_parts_of(VdbTable* t, const uint8_t* e, uint32_t* count) {
  // A number at or above kV7MaxIndexes names no descriptor, so the entry's own parts are used and
  // the address computed further down stays inside the descriptor table.
  if (e[kV7WordSortIndex] == kV7WordSortUpgraded || e[kV7WordSortIndex] >= kV7MaxIndexes) {
    *count = std::min<uint32_t>(e[kV7WordKeyPartCount], kWsMaxSortParts);
    return e + kV7WordKeyParts;
  }
  const uint8_t* d = t->header + kV7IndexDescs + e[kV7WordSortIndex] * kV7IndexDescSize;
  *count = std::min<uint32_t>(d[kV7DescKeyPartCount], kWsMaxSortParts);
  return d + kV7DescKeyParts;
}

}  // namespace

// ---- Tag mode ----------------------------------------------------------------------------

void wsidx_set_tag_mode_source(WordTagModeFn fn) { g_tag_mode = fn != nullptr ? fn : default_tag_mode; }

// A handle without an environment is column-blind whatever source is registered; the source is
// called only with a non-null environment.
int wsidx_tag_mode(const VdbTable* t) {
  if (t->environment == nullptr) return kWsTagModeColumnBlind;
  return g_tag_mode(t->environment);
}

// ---- Descriptors ---------------------------------------------------------------------------

uint16_t wsidx_find_column(const VdbTable* t, uint32_t position, uint32_t length) {
  // Position and length must both match, since a part that covers only some of a column is not
  // that column. The answer counts from 1, which leaves 0 for "no such column".
  for (uint32_t c = 0; c < t->column_count; ++c) {
    const ColumnDesc& col = t->columns[c];
    if (col.position == position && static_cast<uint32_t>(col.length) == length) return static_cast<uint16_t>(c + 1);
  }
  return 0;
}

// Both cases of an ASCII letter map to the upper-case one, and digits, '-' and '.' to themselves.
// The extra characters come last: ASCII ones enter the map, the others go to extra_points as code
// points. d->extra must be filled in before the call.
void wsidx_build_char_map(WordIndexDesc* d) {
  std::memset(d->char_map, 0, sizeof d->char_map);
  for (int c = 'A'; c <= 'Z'; ++c) {
    d->char_map[c] = static_cast<uint8_t>(c);
    d->char_map[c - 'A' + 'a'] = static_cast<uint8_t>(c);
  }
  for (int c = '0'; c <= '9'; ++c) d->char_map[c] = static_cast<uint8_t>(c);
  d->char_map[static_cast<uint8_t>('-')] = '-';
  d->char_map[static_cast<uint8_t>('.')] = '.';
  d->extra_point_count = 0;
  const size_t n = strnlen(d->extra, kWsEntryExtraSize);
  size_t i = 0;
  while (i < n) {
    const auto b = static_cast<uint8_t>(d->extra[i]);
    if (b < 0x80) {
      d->char_map[b] = b;
      ++i;
      continue;
    }
    uint32_t cp = 0;
    const int k = utf8_decode(&cp, d->extra + i, static_cast<ptrdiff_t>(n - i));
    if (k < 0) break;  // an undecodable sequence ends the text
    // The list holds 16-bit values, so a code point above 0xFFFF is passed over, as is any point
    // once the list is full. The loop still goes on, because later ASCII characters belong in the
    // map.
    if (d->extra_point_count < kWsExtraPointsMax && cp <= 0xFFFF) {
      d->extra_points[d->extra_point_count++] = static_cast<uint16_t>(cp);
    }
    i += static_cast<size_t>(k);
  }
}

// The result belongs to the caller and keeps a pointer to e, so e has to lie in the live header.
// The word lists are not read here; wsidx_open_all loads them afterwards. Null means that memory
// ran out.
WordIndexDesc* wsidx_desc_from_entry(VdbTable* t, uint8_t* e) {
  auto* d = static_cast<WordIndexDesc*>(heap_alloc(sizeof(WordIndexDesc)));
  if (d == nullptr) return nullptr;
  // Zeroing leaves the sets and the replace table empty and both borrowed and from_definition
  // false, so the descriptor can be freed even if a list load fails.
  std::memset(d, 0, sizeof(WordIndexDesc));
  d->number = e[kWsEntryNumber];
  // One byte holds the width in its high bits and the flags in its low bits. The clamp keeps the
  // width between 1 and kWsWidthMax even when the stored byte gives another value.
  d->width = std::clamp<uint32_t>(e[kV7WordWidthFlags] >> kWsWidthShift, 1, kWsWidthMax);
  d->flags = e[kV7WordWidthFlags] & kWsFlagsMask;
  d->min_length = e[kWsEntryMinLength];
  d->column_count = std::min<uint32_t>(e[kV7WordColumnCount], kWsMaxColumns);
  for (uint32_t k = 0; k < d->column_count; ++k) {
    const uint8_t* c = e + kV7WordColumns + k * kV7WordColumnSize;
    // Stored positions count from 1 and 0 means unset. A column number of 0 in the descriptor
    // therefore stands for either an unset reference or one that fits no column of the table.
    const uint32_t pos = get_be(c, 2);
    d->columns[k] = pos == 0 ? 0 : wsidx_find_column(t, pos - 1, get_be(c + kWsColumnRefLength, 2));
  }
  d->sort_length = e[kWsEntrySortLength];
  uint32_t parts = 0;
  const uint8_t* sp = sort_parts_of(t, e, &parts);
  uint32_t total = 0;
  for (uint32_t k = 0; k < parts; ++k) {
    const uint32_t pos = get_be(sp + k * kV7KeyPartSize, 2);
    // The first zero position ends the list, so sort_count covers only the parts before it.
    if (pos == 0) break;
    const uint8_t len = sp[k * kV7KeyPartSize + kWsSortPartLength];
    d->sort_position[k] = static_cast<uint16_t>(pos - 1);
    d->sort_part_length[k] = len;
    d->sort_columns[k] = wsidx_find_column(t, pos - 1, len);
    d->sort_count = k + 1;
    total += len;
  }
  // A stored length is kept only when the parts can supply it. With parts of 4 and 2 bytes, a
  // stored 5 stays 5, while 0 or 10 becomes 6. The cap of 255 keeps the length within one byte.
  if (d->sort_length == 0 || d->sort_length > total) d->sort_length = std::min<uint32_t>(total, 255);
  // This has to follow the sort length, because the size of a run item, and so the number that fit
  // a page, depends on it.
  d->run_capacity = ws_capacity(get_be(e + kWsEntryRunCapacity, 2), ws_run_capacity(t->page_size, d->sort_length));
  d->rowid_width = kWsRowIdWidth;
  std::memcpy(d->extra, e + kWsEntryExtraChars, kWsEntryExtraSize);
  // The stored field may fill all its bytes without a terminator, so one is added behind it.
  d->extra[kWsEntryExtraSize] = 0;
  wsidx_build_char_map(d);
  d->entry = e;
  return d;
}

// Collects the chain's data into one text buffer, then builds the sets or the replace table from
// it by the kind the first page gives. A zero chain field means no list and succeeds. The buffer
// is freed on every path; what was built stays in d.
StatusCode wsidx_load_word_list(VdbTable* t, const uint8_t* chain_field, WordIndexDesc* d) {
  uint32_t page = get_be(chain_field, 4);
  if (page == 0) return kStatusOk;
  std::vector<uint8_t> buf(t->page_size);
  StatusCode s = vdb7_read_page(t, page, buf.data());
  if (s != kStatusOk) return s;
  if (buf[kWsPageKind] != kV7KindWordList) return kWsStatusListDamaged;
  const uint32_t total = get_be(buf.data() + kWsListTotal, 4);
  const uint8_t kind = buf[kWsListKind];
  const uint32_t per_page = t->page_size - kWsListData;
  const uint32_t file_pages = vdb7_pages_held(t);
  // With 4000 data bytes a page and a file of 10 pages, a total of 39999 passes (9 < 10) and 40000
  // is refused.
  if (total / per_page >= file_pages) return kWsStatusListDamaged;  // longer than the file could hold
  // The buffer grows with the pages read, not with the length the first page
  // claims: a damaged length sizes nothing, and its chain ends at the file's
  // pages.
  char* data = nullptr;
  size_t capacity = 0;
  uint32_t have = 0;
  for (uint32_t pages = 1;; ++pages) {
    // The last page gives only what is still missing. The extra byte in need is for the
    // terminator, and it also makes an empty list allocate a buffer, so data is not null after the
    // loop.
    const uint32_t n = std::min(per_page, total - have);
    const size_t need = size_t{have} + n + 1;
    if (need > capacity) {
      // At least doubling keeps the copying in proportion to the list. With 4000 bytes a page the
      // needs 4001, 8001 and 12001 give capacities 4001, 8002 and 16004, and the fourth page then
      // fits without growing.
      const size_t more = std::max(need, 2 * capacity);
      auto* grown = static_cast<char*>(heap_realloc(data, more));
      if (grown == nullptr) {
        heap_free(data);
        return kWsStatusListBuffer;
      }
      data = grown;
      capacity = more;
    }
    std::memcpy(data + have, buf.data() + kWsListData, n);
    have += n;
    const uint32_t next = get_be(buf.data() + kWsListNext, 4);
    if (have >= total || next == 0) break;
    if (pages >= file_pages) {
      heap_free(data);
      return kWsStatusListDamaged;
    }
    s = vdb7_read_page(t, next, buf.data());
    if (s == kStatusOk && buf[kWsPageKind] != kV7KindWordList) s = kWsStatusListDamaged;
    if (s != kStatusOk) {
      heap_free(data);
      return s;
    }
  }
  // This terminator ends a last text that has none of its own; the section walk and the strlen
  // calls rely on it.
  data[have] = 0;
  if (have < total) {
    heap_free(data);
    return kWsStatusListDamaged;
  }
  if (kind == kWsListInclude || kind == kWsListExclude) {
    WordList list{};
    // Words lie in slots of fixed size, and a remainder shorter than a slot is ignored. strnlen is
    // needed because a word may fill its slot without a terminator.
    for (uint32_t at = 0; at + kWsListWordSize <= total; at += kWsListWordSize) {
      WordNode* node = word_node_new(data + at, strnlen(data + at, kWsListWordSize), 0);
      if (node == nullptr) {
        word_list_clear(&list);
        heap_free(data);
        return kWsStatusListNode;
      }
      utf8_upper(node->word);
      // Upper-casing can change the number of bytes a character takes in UTF-8, so the length is
      // measured again.
      node->length = static_cast<uint8_t>(std::strlen(node->word));
      node->link.next = list.head;
      list.head = node;
      ++list.count;
    }
    s = wordset_build(&list, kind == kWsListInclude ? &d->include : &d->exclude, 1);
    word_list_clear(&list);
  } else if (kind == kWsListCombined) {
    // Three sections: a letter, a count (2 bytes), NUL-terminated texts.
    uint32_t at = 0;
    // Fewer than three bytes cannot hold a section head, so such a remainder ends the walk without
    // an error.
    while (s == kStatusOk && at + 3 <= total) {
      const uint8_t letter = static_cast<uint8_t>(data[at]);
      const uint32_t count = get_be(data + at + 1, 2);
      at += 3;
      // Every text must end inside the data.
      uint32_t end = at;
      // A replace section counts pairs, so it holds twice as many texts.
      const uint32_t texts = letter == kWsListReplace ? 2 * count : count;
      uint32_t ended = 0;
      // end may reach total + 1, when the last text is closed only by the added terminator. With
      // total 10 and an unclosed text of 3 bytes at 7, end becomes 7 + 3 + 1 = 11, which is still
      // accepted.
      for (; ended < texts && end <= total; ++ended) end += static_cast<uint32_t>(strnlen(data + end, total - end)) + 1;
      // A count beyond the texts the data holds is damage, not a reason to
      // read on behind them.
      if (ended < texts || end > total + 1) {
        s = kWsStatusListDamaged;
        break;
      }
      if (letter == kWsListInclude || letter == kWsListExclude) {
        if (wordset_from_texts(data + at, letter == kWsListInclude ? &d->include : &d->exclude, count, end - at) < 0) {
          s = kWsStatusListNode;
        }
      } else if (letter == kWsListReplace) {
        // The pointers lead into data and are good only until it is freed below. strlen stays
        // inside the buffer because the walk above has found the end of every text.
        std::vector<const char*> pairs;
        const char* p = data + at;
        for (uint32_t k = 0; k < texts; ++k) {
          pairs.push_back(p);
          p += std::strlen(p) + 1;
        }
        if (replace_table_build(pairs.data(), count, d) < 0) s = kWsStatusListNode;
      }
      // A section with an unknown letter builds nothing, but its texts were measured like the
      // others, so the walk steps over it to the next head.
      at = end;
    }
  }
  heap_free(data);
  return s;
}

// The old table is freed only after the new one has been made, so a failure leaves d as it was. A
// further call replaces the earlier pairs and does not add to them.
long replace_table_build(const char* const* pairs, uint32_t count, WordIndexDesc* d) {
  ReplaceTable* table = nullptr;
  const long size = replace_table_make(pairs, count, &table);
  if (size < 0) return size;
  heap_free(d->replace);
  d->replace = table;
  return size;
}

// n counts from 1; a number out of range and an empty slot both give null. A descriptor built from
// a definition has no entry in the header, so its entry pointer is left alone.
WordIndexDesc* wsidx_refresh_entry(VdbTable* t, int n) {
  if (n < 1 || n > static_cast<int>(kWsMaxIndexes)) return nullptr;
  WordIndexDesc* d = t->word_indexes[n - 1];
  if (d != nullptr && !d->from_definition && t->header != nullptr) d->entry = entry_at(t, static_cast<uint32_t>(n - 1));
  return d;
}

// With free_record 0 the contents go and the record stays with its owner. A borrowed descriptor is
// left untouched, since its sets and table belong to another holder.
void wsidx_desc_free(WordIndexDesc* d, int free_record) {
  if (d == nullptr || d->borrowed) return;
  wordset_free(&d->include);
  wordset_free(&d->exclude);
  heap_free(d->replace);
  d->replace = nullptr;
  if (free_record) heap_free(d);
}

void wsidx_relocate_all(VdbTable* t, int64_t distance) {
  for (WordIndexDesc* d : t->word_indexes) {
    if (d == nullptr) continue;
    wordset_relocate(&d->include, distance);
    wordset_relocate(&d->exclude, distance);
  }
}

// Borrowed descriptors are dropped from their slots without being freed. The search state stays,
// and while it exists wsidx_open_all returns at once, so reloading the indexes also takes
// vdb7_wsindex_release.
void wsidx_release_all(VdbTable* t) {
  for (WordIndexDesc*& d : t->word_indexes) {
    if (d != nullptr && !d->borrowed) wsidx_desc_free(d, 1);
    d = nullptr;
  }
  heap_free(t->exclusion_values);
  t->exclusion_values = nullptr;
  t->exclusion_count = 0;
}

// The list's items go before the state that holds the list. The cleared pointer is what lets the
// next wsidx_open_all do its work again.
void vdb7_wsindex_release(VdbTable* t) {
  if (t->word_search_state == nullptr) return;
  row_id_list_release(&t->word_search_state->list);
  heap_free(t->word_search_state);
  t->word_search_state = nullptr;
}

StatusCode wsidx_load_exclusions(VdbTable* t) {
  heap_free(t->exclusion_values);
  t->exclusion_values = nullptr;
  const uint32_t n = std::min<uint32_t>(t->header[kV7ExclusionCount], kV7ExclusionValuesMax);
  // The count stays 0 until the values are copied, so when memory runs out the handle has neither
  // values nor a count.
  t->exclusion_count = 0;
  if (n == 0) return kStatusOk;
  t->exclusion_values = static_cast<uint8_t*>(heap_alloc(n));
  if (t->exclusion_values == nullptr) return kWsStatusExclusionMemory;
  std::memcpy(t->exclusion_values, t->header + kV7ExclusionValues, n);
  t->exclusion_count = static_cast<uint8_t>(n);
  return kStatusOk;
}

// The column is a byte position counted from 1: with exclusion_column 5 and the value 'D', a row
// whose row[4] is 'D' gives 0. Without a column or values, or with a column beyond the record,
// every row is indexable.
int row_is_indexable(const VdbTable* t, const uint8_t* row) {
  const uint32_t column = t->exclusion_column;
  if (column == 0 || t->exclusion_values == nullptr || column > static_cast<uint32_t>(t->record_length)) return 1;
  const uint8_t b = row[column - 1];
  for (uint32_t i = 0; i < t->exclusion_count; ++i) {
    if (t->exclusion_values[i] == b) return 0;
  }
  return 1;
}

// The search state doubles as the mark that the indexes are open, so repeated calls cost nothing.
// On failure the state is released, and a later call starts over; descriptors already in their
// slots stay there and are freed when their entry is loaded again.
StatusCode wsidx_open_all(VdbTable* t) {
  if (t->word_search_state != nullptr || t->header == nullptr || t->header[kV7WordIndexCount] == 0) return kStatusOk;
  StatusCode s = wsidx_load_exclusions(t);
  if (s != kStatusOk) return s;
  // The columns must be known before a descriptor is made, because wsidx_find_column looks them up
  // and would otherwise give 0 for each reference.
  if (t->column_count == 0) {
    s = vdb7_ensure_schema(t);
    if (s != kStatusOk) return s;
  }
  auto* state = static_cast<WordSearchState*>(heap_alloc(sizeof(WordSearchState)));
  if (state == nullptr) return kWsStatusStateMemory;
  std::memset(state, 0, sizeof(WordSearchState));
  t->word_search_state = state;
  if (t->word_search_limit == 0) t->word_search_limit = kWsSearchLimitDefault;
  for (uint32_t i = 0; i < kWsMaxIndexes && s == kStatusOk; ++i) {
    uint8_t* e = entry_at(t, i);
    // An entry not in use is skipped without touching its slot, so a descriptor put there by other
    // means survives the open.
    if (e[kV7WordWidthFlags] <= kV7WordInUseAbove) continue;
    wsidx_desc_free(t->word_indexes[i], 1);
    WordIndexDesc* d = wsidx_desc_from_entry(t, e);
    // The descriptor goes into its slot before its lists are read, so the handle owns it when a
    // load fails.
    t->word_indexes[i] = d;
    if (d == nullptr) {
      s = kWsStatusDescMemory;
      break;
    }
    s = wsidx_load_word_list(t, e + kV7WordChainA, d);
    if (s == kStatusOk) s = wsidx_load_word_list(t, e + kV7WordChainB, d);
  }
  if (s != kStatusOk) vdb7_wsindex_release(t);
  return s;
}

// ---- Row scan ------------------------------------------------------------------------------

StatusCode vdb7_scan_rows(VdbTable* t, RowVisit fn, void* context, uint32_t* rows, uint32_t* pages) {
  *rows = 0;
  *pages = 0;
  const uint32_t file_pages = vdb7_pages_held(t);
  std::vector<uint8_t> buf(t->page_size);
  // Data pages hang on two chains, and both are walked to reach every row. The row handed to fn
  // points into buf and is good only during that call; a status other than kStatusOk from fn stops
  // the scan and is passed on.
  for (const uint32_t head : {kV7FullChainHead, kV7RoomChainHead}) {
    uint32_t page = get_be(t->header + head, 4);
    while (page != 0) {
      // The count runs over both chains together, so the scan reads no more pages than the file
      // holds.
      if (*pages >= file_pages) return kWsStatusDataPage;  // a chain that loops
      StatusCode s = vdb7_read_page(t, page, buf.data());
      if (s != kStatusOk) return s;
      Vdb7PageHeader h;
      s = vdb7_page_header_decode(buf.data(), buf.size(), &h);
      // The header is checked before its slots_used bounds the slot loop and its next is followed.
      if (s == kStatusOk) s = vdb7_page_header_check(h, page, t->slots_per_page, file_pages);
      if (s != kStatusOk) return kWsStatusDataPage;
      ++*pages;
      for (uint16_t slot = 0; slot < h.slots_used; ++slot) {
        const uint8_t* row = buf.data() + kV7PageHeaderSize + static_cast<size_t>(slot) * t->record_length;
        if (row[0] == kV7FreeSlotMark) continue;
        ++*rows;
        s = fn(t, row, RowId{page, slot}, context);
        if (s != kStatusOk) return s;
      }
      page = h.next;
    }
  }
  return kStatusOk;
}

// ---- Bulk build ----------------------------------------------------------------------------

namespace {

// The word records of a bulk build: written a row at a time to the work
// file, then sorted there.
struct BuildRecords {
  WordIndexDesc* d;
  uint32_t record_length;
  Channel* work;
  uint64_t total;     // records written
  uint8_t* row;       // room for one row's records
};

// With W 8 and a sort key of 4 bytes a record has 18: the word at 0, the key at 8, the row id at
// 12. "CAT" is followed by five zero bytes, so it sorts before "CATS". All records of a row share
// its sort key and row id.
StatusCode emit_word_keys(VdbTable* t, const uint8_t* row, RowId id, void* context) {
  auto* b = static_cast<BuildRecords*>(context);
  WordScan scan;
  word_scan_init(&scan, b->d, row);
  StatusCode s = word_scan_set_row_id(&scan, t, id);
  if (s == kStatusOk) s = words_of_row(t, &scan);
  if (s == kStatusOk) {
    const uint32_t w = b->d->width;
    uint32_t n = 0;
    // The row buffer has room for kWsRowWordsMax records, so the loop stops there whatever the
    // length of the list.
    for (const WordNode* node = scan.list.head; node != nullptr && n < kWsRowWordsMax; node = node->link.next, ++n) {
      uint8_t* rec = b->row + size_t{n} * b->record_length;
      std::memset(rec, 0, b->record_length);
      std::memcpy(rec, node->word, std::min<uint32_t>(node->length, w));
      if (b->d->sort_length > 0) std::memcpy(rec + w, scan.sort_key, b->d->sort_length);
      std::memcpy(rec + w + b->d->sort_length, scan.row_id, kWsRowIdSize);
    }
    const size_t bytes = size_t{n} * b->record_length;
    if (n > 0 && vdb_file_write_counted(b->work, b->row, bytes) != static_cast<long>(bytes)) s = kWsStatusWordWrite;
    b->total += n;
  }
  word_scan_release(&scan);
  return s;
}

// Sorted word records read back from the work file a stretch at a time.
class SortedRecords {
 public:
  // Reading starts at the channel's current position, so the caller has to rewind the work file
  // first. A record returned by next is good only until the following call, which may refill the
  // buffer.
  SortedRecords(Channel* work, uint32_t record_length, uint64_t total)
      : work_(work), length_(record_length), left_(total) {}
  // The next record, or null with *s set when it cannot be read.
  const uint8_t* next(StatusCode* s) {
    if (at_ == held_) {
      // A total of 2500 is read as 1024, 1024 and 452 records. Asking for more than total finds n
      // at 0 and reports a read error.
      const uint64_t n = std::min<uint64_t>(left_, kStretch);
      buffer_.resize(static_cast<size_t>(n) * length_);
      if (n == 0 || vdb_file_read_counted(work_, buffer_.data(), buffer_.size()) != static_cast<long>(buffer_.size())) {
        *s = kWsStatusWordRead;
        return nullptr;
      }
      left_ -= n;
      held_ = static_cast<uint32_t>(n);
      at_ = 0;
    }
    return buffer_.data() + size_t{at_++} * length_;
  }

 private:
  static constexpr uint32_t kStretch = 1024;  // records a read
  Channel* work_;
  uint32_t length_;
  uint64_t left_;
  uint32_t held_ = 0;
  uint32_t at_ = 0;
  std::vector<uint8_t> buffer_;
};

// The work file and row buffer of a build, released on every path.
struct BuildFiles {
  Channel* work = nullptr;
  uint8_t* row = nullptr;
  ~BuildFiles() {
    chan_close(work);
    heap_free(row);
  }
};

// The WS level builder of a bulk build: one open node per level above the
// leaves, each filled to `fill` keys. A leaf is handed over as it is
// finished, so node pages are taken between the leaf and run pages, in the
// order the leaves call for them.
class WsLevels {
 public:
  WsLevels(VdbTable* t, uint8_t number, uint32_t width, uint32_t fill)
      : t_(t), number_(number), width_(width), fill_(fill) {}

  // Enters key with its right page into level `level`; nothing for the first
  // node or leaf of the level below (left 0). A full node takes a new page,
  // hands the key one level up with (itself, the new page), is written and
  // starts again empty with right as child 0: the key itself goes up only.
  StatusCode add(const uint8_t* key, uint32_t left, uint32_t right, size_t level = 0) {
    // The first leaf has no left neighbour and makes no node. It becomes child 0 when the second
    // leaf arrives, so an index of one leaf has no node level at all.
    if (left == 0) return kStatusOk;
    if (level == nodes_.size()) {
      Node n{0, std::vector<uint8_t>(t_->page_size, 0)};
      const StatusCode s = vdb7_alloc_page(t_, &n.page);
      if (s != kStatusOk) return s;
      start(n.buf, left);
      nodes_.push_back(std::move(n));
    }
    uint8_t* b = nodes_[level].buf.data();
    const uint32_t count = get_be(b + kWsPageCount, 2);
    if (count < fill_) {
      uint8_t* at = b + kWsNodeEntries + count * (width_ + kWsNodeChildSize);
      std::memcpy(at, key, width_);
      put_be(at + width_, right, 4);
      put_be(b + kWsPageCount, count + 1, 2);
      return kStatusOk;
    }
    // With fill 2 and leaves A to D, node N holds A as child 0 and the keys of B and C. The key of
    // D then finds N full: a new page M is taken, D's key goes one level up between N and M, and M
    // starts with D as child 0. A full node thus has fill + 1 children.
    uint32_t fresh = 0;
    StatusCode s = vdb7_alloc_page(t_, &fresh);
    if (s == kStatusOk) s = add(key, nodes_[level].page, fresh, level + 1);
    if (s != kStatusOk) return s;
    // The node is indexed again because the call for the level above may have grown nodes_ and
    // moved its elements; b must not be used after that call.
    if (vdb7_write_page(t_, nodes_[level].page, nodes_[level].buf.data()) != kStatusOk) return kWsStatusSeparatorWrite;
    nodes_[level].page = fresh;
    start(nodes_[level].buf, right);
    return kStatusOk;
  }

  // Writes the open nodes level by level; the height counts them and the leaf
  // level, the root is the highest node (first_leaf when there is none).
  StatusCode finish(uint8_t* entry, uint32_t first_leaf) {
    for (const Node& n : nodes_) {
      if (vdb7_write_page(t_, n.page, n.buf.data()) != kStatusOk) return kWsStatusLevelWrite;
    }
    // No node gives height 1 with the leaf as root; two node levels give 3.
    entry[kWsEntryHeight] = static_cast<uint8_t>(nodes_.size() + 1);
    put_be(entry + kWsEntryRoot, nodes_.empty() ? first_leaf : nodes_.back().page, 4);
    return kStatusOk;
  }

 private:
  struct Node {
    uint32_t page;
    std::vector<uint8_t> buf;
  };
  void start(std::vector<uint8_t>& buf, uint32_t child0) const {
    // The zero fill also sets the key count to 0.
    std::fill(buf.begin(), buf.end(), 0);
    buf[kWsPageKind] = kV7KindWordNode;
    buf[kWsPageIndex] = number_;
    put_be(buf.data() + kWsNodeChild0, child0, 4);
  }

  VdbTable* t_;
  uint8_t number_;
  uint32_t width_;
  uint32_t fill_;
  std::vector<Node> nodes_;
};

}  // namespace

void wsidx_entry_capacities(uint8_t* e, uint32_t page_size) {
  const uint32_t w = e[kV7WordWidthFlags] >> kWsWidthShift;
  put_be(e + kWsEntryNodeCapacity, ws_capacity(get_be(e + kWsEntryNodeCapacity, 2), ws_node_capacity(page_size, w)), 2);
  put_be(e + kWsEntryLeafCapacity, ws_capacity(get_be(e + kWsEntryLeafCapacity, 2), ws_leaf_capacity(page_size, w)), 2);
}

StatusCode word_index_build(VdbTable* t, int i) { return word_index_build(t, i, 0); }

// i counts from 0, while wsidx_refresh_entry counts from 1. The steps are scan, sort and layout;
// index pages are taken only after the first two succeed. The entry is changed in the header in
// memory, and writing the header is left to the caller. An empty slot is a success with nothing
// built.
StatusCode word_index_build(VdbTable* t, int i, int32_t budget) {
  StatusCode s = wsidx_open_all(t);
  if (s != kStatusOk) return s;
  if (i < 0 || i >= static_cast<int>(kWsMaxIndexes)) return kWsStatusBadIndex;
  WordIndexDesc* d = wsidx_refresh_entry(t, i + 1);
  if (d == nullptr) return kStatusOk;
  uint8_t* e = d->entry;
  const uint32_t w = d->width;
  const uint32_t sk = d->sort_length;
  const uint32_t rl = w + sk + kWsRowIdSize;
  BuildFiles files;
  files.row = static_cast<uint8_t*>(heap_alloc(size_t{kWsRowWordsMax} * rl));
  if (files.row == nullptr) return kWsStatusBuildBuffer;
  files.work = chan_open(nullptr, CHAN_O_RDWR | CHAN_O_CREAT | CHAN_O_BINARY, 0600, nullptr);
  if (files.work == nullptr) return kWsStatusWorkOpen;
  BuildRecords b{d, rl, files.work, 0, files.row};
  uint32_t rows = 0;
  uint32_t pages = 0;
  s = vdb7_scan_rows(t, emit_word_keys, &b, &rows, &pages);
  if (s != kStatusOk) return s;
  // The scan must have met exactly the rows and data pages the header counts; otherwise the index
  // would disagree with the table, so the build stops before taking a page.
  if (rows != get_be(t->header + kV7RowCount, 4) || pages != get_be(t->header + kV7DataPages, 4)) {
    return kWsStatusCountsDiffer;
  }
  const uint64_t count = b.total;
  if (count > static_cast<uint64_t>(INT32_MAX)) return kFsortRunTooLarge;
  if (count > 0) {
    Channel* merge = nullptr;
    void* memory = nullptr;
    s = fsort_records(static_cast<int32_t>(rl), static_cast<int32_t>(count), files.work, &merge, &memory,
                      budget != 0 ? budget : kV7BuildDefaultBudget);
    // Both are released before the status is looked at, so a failed sort leaves neither behind.
    chan_close(merge);
    vm_free_accounted(memory);
    if (s != kStatusOk) return s;
    if (chan_seek(files.work, 0, 0, 0) != 0) return kWsStatusWorkRewind;
  }
  SortedRecords sorted(files.work, rl, count);
  const uint32_t p = t->page_size;
  wsidx_entry_capacities(e, p);
  const uint32_t node_cap = get_be(e + kWsEntryNodeCapacity, 2);
  const uint32_t leaf_cap = get_be(e + kWsEntryLeafCapacity, 2);
  const uint32_t run_cap = d->run_capacity;
  put_be(e + kWsEntryRunCapacity, run_cap, 2);
  const auto number = static_cast<uint8_t>(i);
  std::vector<uint8_t> leaf(p, 0);
  // An index without words still has one empty leaf, which is first leaf, last leaf and root at
  // once. It has no run page.
  if (count == 0) {
    uint32_t page = 0;
    s = vdb7_alloc_page(t, &page);
    if (s != kStatusOk) return s;
    leaf[kWsPageKind] = kV7KindWordLeaf;
    leaf[kWsPageIndex] = number;
    if (vdb7_write_page(t, page, leaf.data()) != kStatusOk) return kWsStatusEmptyLeaf;
    e[kWsEntryHeight] = 1;
    put_be(e + kWsEntryWordCount, 0, 4);
    put_be(e + kWsEntryFirstLeaf, page, 4);
    put_be(e + kWsEntryLastLeaf, page, 4);
    put_be(e + kWsEntryRoot, page, 4);
    put_be(e + kWsEntryFirstRun, 0, 4);
    return kStatusOk;
  }
  const uint32_t packing = t->header[kV7Packing];
  // A leaf capacity of 150 at packing 80 gives 120 entries. Packing 0 or above 100 means full
  // leaves, and the lower bound of 1 covers a small capacity whose share rounds down to 0.
  const uint32_t fill = std::max<uint32_t>(1, packing == 0 || packing > 100 ? leaf_cap : leaf_cap * packing / 100);
  const uint32_t entry_size = w + kWsLeafTail;
  const uint32_t item_size = sk + kWsRowIdSize;
  std::vector<uint8_t> run(p, 0);
  uint32_t leaf_page = 0;
  uint32_t run_page = 0;
  s = vdb7_alloc_page(t, &leaf_page);
  if (s == kStatusOk) s = vdb7_alloc_page(t, &run_page);
  if (s != kStatusOk) return s;
  put_be(e + kWsEntryFirstLeaf, leaf_page, 4);
  put_be(e + kWsEntryFirstRun, run_page, 4);
  auto start_page = [&](std::vector<uint8_t>& buf, uint8_t kind, uint32_t prev) {
    std::fill(buf.begin(), buf.end(), 0);
    buf[kWsPageKind] = kind;
    buf[kWsPageIndex] = number;
    put_be(buf.data() + (kind == kV7KindWordLeaf ? kWsLeafPrev : kWsRunPrev), prev, 4);
  };
  start_page(leaf, kV7KindWordLeaf, 0);
  start_page(run, kV7KindWordRun, 0);
  const uint32_t keys_per_node =
      std::max<uint32_t>(1, packing == 0 || packing > 100 ? node_cap : node_cap * packing / 100);
  WsLevels levels(t, number, w, keys_per_node);
  uint32_t prev_leaf = 0;
  uint32_t leaf_entries = 0;
  uint32_t run_items = 0;
  uint32_t words = 0;
  // It points into the leaf buffer, so a word's count has to be entered before that leaf is
  // written and cleared.
  uint8_t* current = nullptr;  // the current leaf entry
  uint32_t current_count = 0;
  for (uint64_t k = 0; k < count; ++k) {
    const uint8_t* rec = sorted.next(&s);
    if (rec == nullptr) return s;
    // Sorting has put equal words side by side, so a change in the first W bytes marks a new word
    // and each word gets one entry.
    if (current == nullptr || std::memcmp(current, rec, w) != 0) {
      if (current != nullptr) put_be(current + w + kWsTailCount, current_count, 4);
      if (leaf_entries >= fill) {
        // The full leaf goes to the level builder before the next leaf page is taken.
        put_be(leaf.data() + kWsPageCount, leaf_entries, 2);
        s = levels.add(leaf.data() + kWsLeafEntries, prev_leaf, leaf_page);
        uint32_t next = 0;
        if (s == kStatusOk) s = vdb7_alloc_page(t, &next);
        if (s != kStatusOk) return s;
        // The next page number has to be known before the leaf is written, so each leaf is written
        // once with both links in place.
        put_be(leaf.data() + kWsLeafNext, next, 4);
        if (vdb7_write_page(t, leaf_page, leaf.data()) != kStatusOk) return kWsStatusLeafWrite;
        start_page(leaf, kV7KindWordLeaf, leaf_page);
        prev_leaf = leaf_page;
        leaf_page = next;
        leaf_entries = 0;
      }
      current = leaf.data() + kWsLeafEntries + leaf_entries * entry_size;
      std::memcpy(current, rec, w);
      // The entry records where the word's first item will lie; the others follow in order, across
      // pages if needed. With 100 items a page, a first word of 130 rows starts at item 0, fills
      // that page and puts 30 items on the next, where the second word starts at item 30.
      put_be(current + w + kWsTailRunPage, run_page, 4);
      put_be(current + w + kWsTailRunIndex, run_items, 2);
      current_count = 0;
      ++leaf_entries;
      ++words;
    }
    std::memcpy(run.data() + kWsRunItems + run_items * item_size, rec + w, item_size);
    ++run_items;
    ++current_count;
    // The full page is changed right away, so a word's start index is below run_cap. The second
    // test takes no page after the last record, so the chain does not end in an empty page.
    if (run_items >= run_cap && k + 1 < count) {
      uint32_t next = 0;
      s = vdb7_alloc_page(t, &next);
      if (s != kStatusOk) return s;
      put_be(run.data() + kWsRunCount, run_items, 2);
      put_be(run.data() + kWsRunNext, next, 4);
      if (vdb7_write_page(t, run_page, run.data()) != kStatusOk) return kWsStatusRunWrite;
      start_page(run, kV7KindWordRun, run_page);
      run_page = next;
      run_items = 0;
    }
  }
  put_be(run.data() + kWsRunCount, run_items, 2);
  if (vdb7_write_page(t, run_page, run.data()) != kStatusOk) return kWsStatusLastRunWrite;
  // The loop enters a word's count only when the next word begins, so the last word's count is
  // entered here, before its leaf is written.
  put_be(current + w + kWsTailCount, current_count, 4);
  put_be(leaf.data() + kWsPageCount, leaf_entries, 2);
  if (vdb7_write_page(t, leaf_page, leaf.data()) != kStatusOk) return kWsStatusLastLeafWrite;
  put_be(e + kWsEntryLastLeaf, leaf_page, 4);
  // The last leaf goes to the level builder like the full ones. If it is also the first, prev_leaf
  // is 0, no node is made and finish takes the leaf as root.
  s = levels.add(leaf.data() + kWsLeafEntries, prev_leaf, leaf_page);
  if (s == kStatusOk) s = levels.finish(e, get_be(e + kWsEntryFirstLeaf, 4));
  if (s != kStatusOk) return s;
  put_be(e + kWsEntryWordCount, words, 4);
  return kStatusOk;
}

}  // namespace vorn
