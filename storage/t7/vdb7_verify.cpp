// Verification of type-7 table files (see vdb7_verify.h).
#include "storage/t7/vdb7_verify.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/base/bytes.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_notify.h"
#include "storage/core/vdb_table.h"
#include "storage/schema/vdb_column.h"
#include "storage/schema/vdb_default.h"
#include "storage/t7/vdb7_blob.h"
#include "storage/t7/vdb7_blob_layout.h"
#include "storage/t7/vdb7_build.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_page.h"
#include "storage/t7/vdb7_tree.h"
#include "storage/t7/vdb7_tree_layout.h"
#include "storage/words/vdb_words_layout.h"
#include "storage/words/vdb_wsearch.h"
#include "storage/words/vdb_wsidx.h"

namespace vorn {

namespace {

uint32_t hdr32(const VdbTable* t, uint32_t at) { return get_be(t->header + at, 4); }
uint32_t row_count(const VdbTable* t) { return hdr32(t, kV7RowCount); }
// The pages below the high-water page that the file holds.
uint32_t page_count(const VdbTable* t) { return std::min(hdr32(t, kV7HighWaterPage), vdb7_pages_held(t)); }
uint32_t index_count(const VdbTable* t) { return std::min<uint32_t>(t->header[kV7IndexCount], kV7MaxIndexes); }

void set_index(VdbTable* t, int32_t i) {
  t->cur_index = i;
  if (t->verify_status != nullptr) t->verify_status->current_index = i + 1;
}
void clear_index(VdbTable* t) {
  t->cur_index = 0;
  if (t->verify_status != nullptr) t->verify_status->current_index = 0;
}
void record_row(VdbTable* t, RowId id) {
  if (t->verify_status != nullptr) t->verify_status->row_id = id;
}
void record_second(VdbTable* t, RowId id) {
  if (t->verify_status != nullptr) t->verify_status->second_row_id = id;
}

// Runs fn(i, tree) for every index with a key; the first failure returned.
template <typename Fn>
StatusCode each_index(VdbTable* t, Fn fn) {
  for (uint32_t i = 0; i < index_count(t); ++i) {
    if (vdb7_index_desc(t, static_cast<int32_t>(i))[kV7DescKeyLength] == 0) continue;
    Vdb7Tree tr;
    StatusCode s = vdb7_tree_of(t, static_cast<int32_t>(i), &tr);
    if (s != kStatusOk) return s;
    set_index(t, static_cast<int32_t>(i));
    s = fn(static_cast<int32_t>(i), tr);
    if (s != kStatusOk) return s;
  }
  return kStatusOk;
}

// The word-index entry i (0-based) when its word width is set, else null.
uint8_t* ws_entry(VdbTable* t, uint32_t i) {
  uint8_t* e = t->header + kV7WordEntries + i * kV7WordEntrySize;
  return e[kV7WordWidthFlags] > kV7WordInUseAbove ? e : nullptr;
}
uint32_t ws_width(const uint8_t* e) { return e[kV7WordWidthFlags] >> kWsWidthShift; }

template <typename Fn>
StatusCode each_word_index(VdbTable* t, Fn fn) {
  for (uint32_t i = 0; i < kV7MaxWordIndexes; ++i) {
    uint8_t* e = ws_entry(t, i);
    if (e == nullptr) continue;
    set_index(t, static_cast<int32_t>(i));
    const StatusCode s = fn(i, e);
    if (s != kStatusOk) return s;
  }
  return kStatusOk;
}


// A word: no blank before its first zero byte, only zero bytes after it.
bool word_well_formed(const uint8_t* w, uint32_t n) {
  uint32_t i = 0;
  for (; i < n && w[i] != 0; ++i) {
    if (w[i] == ' ') return false;
  }
  for (; i < n; ++i) {
    if (w[i] != 0) return false;
  }
  return true;
}

// Counts of the row scan.
struct ScanState {
  uint32_t rows = 0;
  uint32_t pages = 0;
  bool check_keys = false;
  bool check_words = false;
  std::vector<uint8_t> key;
  std::vector<uint8_t> leaf;
  std::vector<uint8_t> blob_page;
  std::vector<uint8_t> on_chain;  // the free-slot chain of the page in hand
  // The census: per page below the file's pages in use, whether a data chain
  // or a row's BLOB chain reached it, and how many slots of a BLOB slot
  // page rows name.
  std::vector<uint8_t> reached;
  std::vector<uint16_t> slots_named;
  // Per page below the file's pages in use, whether a BLOB class list
  // reached it.
  std::vector<uint8_t> listed;
};

void mark_reached(ScanState* st, uint32_t page) {
  if (page < st->reached.size()) st->reached[page] = 1;
}

// The pages of the chained BLOB whose first page is in `first` (page
// number bid.page), as a reader and the BLOB code rely on them
// (blob_chain_check), each reached by no other BLOB before: each is marked
// reached.
bool reach_chain_page(uint32_t page, void* user) {
  auto* st = static_cast<ScanState*>(user);
  if (page < st->reached.size() && st->reached[page] != 0) return false;
  mark_reached(st, page);
  return true;
}

StatusCode verify_chain(VdbTable* t, BlobId bid, const uint8_t* first, ScanState* st) {
  std::vector<uint8_t> page(t->page_size);
  return blob_chain_check(t, bid.page, first, page.data(), reach_chain_page, st) == kStatusOk ? kStatusOk
                                                                                              : kV7VerifyBlobChain;
}

// A BLOB reader's callback that takes every piece and asks for the next.
int read_on(const uint8_t*, uint32_t, void*) { return 1; }

StatusCode verify_blob(VdbTable* t, const uint8_t* row, RowId id, ScanState* st) {
  const uint32_t b = std::min<uint32_t>(t->header[kV7BlobColumnCount], kV7BlobColumnsMax);
  for (uint32_t j = 0; j < b; ++j) {
    const uint32_t d = get_be(t->header + kV7BlobColumns + 2 * j, 2);
    if (d + kBlobIdSize > static_cast<uint16_t>(t->record_length)) continue;
    const BlobId bid = blob_id_get(row + d);
    if (blob_id_is_null(bid)) continue;
    RowId owner{};
    int32_t column = 0;
    uint8_t* slot = nullptr;
    const StatusCode s = blob_owner(t, bid, st->blob_page.data(), &owner, &column, &slot);
    StatusCode r = kStatusOk;
    StatusCode chain = kStatusOk;
    if (s == kStatusOk && slot == nullptr) {
      // A chained value: its pages read as the readers read them, and the
      // fields the BLOB code relies on.
      uint32_t total = 0;
      chain = blob_read_cb(t, bid, read_on, nullptr, &total);
      if (chain == kStatusOk) chain = verify_chain(t, bid, st->blob_page.data(), st);
    } else if (s == kStatusOk && bid.page < st->slots_named.size()) {
      st->slots_named[bid.page] += 1;
    }
    if (s != kStatusOk) {
      if (t->verify_status != nullptr) t->verify_status->last_status = s;
      verify_message(t, "BLOB %d, offset %d", static_cast<int>(j + 1), static_cast<int>(d));
      r = verify_report(t, kV7VerifyBlobUnreadable);
    } else if (static_cast<uint32_t>(column) != d || !(owner == id)) {
      verify_message(t, "BLOB %d, offset %d, BID [%d.%d] has rowid [%d.%d] and offset %d", static_cast<int>(j + 1),
                     static_cast<int>(d), static_cast<int>(bid.page), static_cast<int>(bid.slot),
                     static_cast<int>(owner.page), static_cast<int>(owner.slot), static_cast<int>(column));
      r = verify_report(t, kV7VerifyBlobOwner);
    } else if (chain != kStatusOk) {
      if (t->verify_status != nullptr) t->verify_status->last_status = chain;
      verify_message(t, "BLOB %d, offset %d, BID [%d.%d] chain", static_cast<int>(j + 1), static_cast<int>(d),
                     static_cast<int>(bid.page), static_cast<int>(bid.slot));
      r = verify_report(t, kV7VerifyBlobChain);
    } else {
      continue;
    }
    return r;  // either ends the check of this row's BLOBs
  }
  return kStatusOk;
}

// The columns of the stored schema: the ROWID column a handle may have
// appended stands behind the record and is no column of the file.
uint32_t stored_columns(const VdbTable* t) {
  return t->column_count - ((t->column_flags & kColumnsRowidAdded) != 0 && t->column_count > 0 ? 1 : 0);
}

// The columns of the stored schema, each within the record (a reader of a
// column reaches its position plus its length into the row).
StatusCode verify_columns(VdbTable* t) {
  const uint32_t length = static_cast<uint16_t>(t->record_length);
  const uint32_t stored = stored_columns(t);
  for (uint32_t c = 0; c < stored; ++c) {
    const ColumnDesc& col = t->columns[c];
    if (col.length >= 1 && uint32_t{col.position} + static_cast<uint32_t>(col.length) <= length) continue;
    verify_message(t, "column %u at %u, %d bytes, in a record of %u", c + 1, col.position, col.length, length);
    return kV7VerifyColumns;
  }
  return kStatusOk;
}

// The header's special columns: where each keeps its position (1-based, 0 =
// none) and the field the writers stamp or read there.
struct SpecialColumn {
  uint32_t at;     // header offset of the position
  uint32_t width;  // bytes of the field (the least, for the list column)
  bool exact;      // the column is exactly that wide
  const char* name;
};
constexpr SpecialColumn kSpecialColumns[] = {
    {kV7SerialColumn, kV7SerialWidth, true, "serial"},
    {kV7ModTimeColumn, kV7ModTimeWidth, true, "modification-time"},
    {kV7ListColumn, kV7ListWidthMin, false, "list"},
    {kV7ExclusionColumn, kV7ExclusionWidth, true, "exclusion"},
    {kV7MillisColumn, kV7MillisWidth, true, "millisecond timestamp"},
};

// Each special column in use a field behind the row's marker byte and within
// the record, apart from the others: an insertion or update stamps the
// serial number, the time and the millisecond timestamp there, so a
// position over the marker, the keys of other columns or another special
// column turns every later change into a duplicate key or a lost value.
StatusCode verify_special_positions(VdbTable* t) {
  const uint32_t length = static_cast<uint16_t>(t->record_length);
  const auto position = [&](const SpecialColumn& c) { return get_be(t->header + c.at, 2); };
  for (const SpecialColumn& c : kSpecialColumns) {
    const uint32_t p = position(c);
    if (p == 0) continue;
    if (p < 2 || p - 1 + c.width > length) {
      verify_message(t, "%s column at %u in a record of %u", c.name, p, length);
      return kV7VerifySpecialColumn;
    }
    for (const SpecialColumn& o : kSpecialColumns) {
      const uint32_t q = position(o);
      if (&o == &c || q == 0 || p + c.width <= q || q + o.width <= p) continue;
      verify_message(t, "%s column at %u over the %s column at %u", c.name, p, o.name, q);
      return kV7VerifySpecialColumn;
    }
  }
  return kStatusOk;
}

// Each special column in use a column of the stored schema that begins at
// its position and is as wide as its field: a stamp into part of another
// column changes that column's value behind the user's back.
StatusCode verify_special_columns(VdbTable* t) {
  const uint32_t stored = stored_columns(t);
  for (const SpecialColumn& c : kSpecialColumns) {
    const uint32_t p = get_be(t->header + c.at, 2);
    if (p == 0) continue;
    const auto fits = [&](const ColumnDesc& col) {
      const auto n = static_cast<uint32_t>(std::max<int16_t>(col.length, 0));
      return uint32_t{col.position} + 1 == p && (c.exact ? n == c.width : n >= c.width);
    };
    if (stored == 0 || std::any_of(t->columns, t->columns + stored, fits)) continue;  // no schema, no columns
    verify_message(t, "%s column at %u is no column of %u bytes", c.name, p, c.width);
    return kV7VerifySpecialColumn;
  }
  return kStatusOk;
}

// The default-record block: where the header names one (page 2), its kind,
// record offset and length as the default-record code reads it back, the
// record whole for this record length.
StatusCode verify_default_block(VdbTable* t) {
  const uint32_t page = hdr32(t, kV7DefaultPage);
  if (page == 0) return kStatusOk;
  uint8_t want[kV7DefaultHeaderSize], got[kV7DefaultHeaderSize];
  vdb7_default_block_header(t, want);
  const bool read = vdb7_read_page_part(t, page, 0, sizeof got, got) == kStatusOk;
  // A file not yet given its schema has no block written either.
  if (read && hdr32(t, kV7SchemaPage) == 0 && std::all_of(got, got + sizeof got, [](uint8_t b) { return b == 0; }))
    return kStatusOk;
  if (page != kV7DefaultRecordPage || !read || std::memcmp(got, want, kV7DefaultOffset + 4) != 0) {
    verify_message(t, "default-record block on page %u", page);
    return kV7VerifyDefaultBlock;
  }
  return kStatusOk;
}

// The free-slot chain of a BLOB slot page of class cls (image in page): every
// slot on it below the high-water mark, marked free and on it once. The
// writer takes the chain's head for the next value of the class.
bool blob_free_slots_ok(const uint8_t* page, uint32_t cls, uint32_t high, std::vector<uint8_t>* on) {
  on->assign(high, 0);
  for (uint32_t slot = get_be(page + kBlobSlotFreeHead, 2); slot != kBlobSlotNone;) {
    const uint8_t* at = page + kBlobSlotPageHeaderSize + slot * blob_slot_size(cls);
    if (slot >= high || at[kBlobSlotFreeMark] != kBlobFreeSlotMark || (*on)[slot] != 0) return false;
    (*on)[slot] = 1;
    slot = get_be(at + kBlobSlotFreeNext, 2);
  }
  return true;
}

// The three BLOB class lists from the header: each page a slot page of its
// list's class, marked as on the list, with room for a value, its previous
// link naming the page before it, its free-slot chain sound. The writer
// stores the next value of a class in the list's head without looking
// further, so a head naming a full page or a page of another class breaks it.
StatusCode verify_blob_lists(VdbTable* t, ScanState* st) {
  uint8_t* page = st->blob_page.data();
  for (uint32_t cls = 0; cls < kBlobClassCount; ++cls) {
    const uint32_t head = hdr32(t, kV7BlobFreeHeads + 4 * cls);
    const uint32_t per_page = t->blob_slots_per_page[cls];
    uint32_t before = 0;
    Vdb7Walk walk = vdb7_walk_begin(t);
    for (uint32_t p = head; p != 0;) {
      auto fail = [&](StatusCode status) {
        t->current_page = p;
        verify_message(t, "BLOB class %u, page %u", cls, p);
        return status;
      };
      const StatusCode bad = p == head ? kV7VerifyBlobListHead : kV7VerifyBlobList;
      if (!vdb7_tree_page_ok(t, p) || !vdb7_walk_step(&walk) || vdb7_read_page(t, p, page) != kStatusOk) {
        return fail(bad);
      }
      const uint32_t high = get_be(page + kBlobSlotHighWater, 2);
      const bool room = get_be(page + kBlobSlotFreeHead, 2) != kBlobSlotNone || high < per_page;
      if (page[kBlobSlotKind] != kV7KindBlobSlot || page[kBlobSlotClass] != cls + 1 || page[kBlobSlotFull] != 0 ||
          high > per_page || !room) {
        return fail(bad);
      }
      if (get_be(page + kBlobSlotPrev, 4) != before) return fail(kV7VerifyBlobList);
      if (!blob_free_slots_ok(page, cls, high, &st->on_chain)) return fail(kV7VerifyBlobSlots);
      if (p < st->listed.size()) st->listed[p] = 1;
      before = p;
      p = get_be(page + kBlobSlotNext, 4);
    }
  }
  return kStatusOk;
}

// The chain of run pages of word index i (entry e) from the entry's first run
// page: each a run page of this word index holding no more items than a page
// takes, its previous link naming the page before it. Every run of the index
// lies along this chain, and the run code relinks its neighbours by these
// links when it frees or splits a page.
StatusCode verify_run_chain(VdbTable* t, uint32_t i, const uint8_t* e, std::vector<uint8_t>* run) {
  const uint32_t cap = ws_run_capacity(t->page_size, e[kWsEntrySortLength]);
  uint32_t before = 0;
  Vdb7Walk walk = vdb7_walk_begin(t);
  for (uint32_t p = get_be(e + kWsEntryFirstRun, 4); p != 0;) {
    if (!vdb7_tree_page_ok(t, p) || !vdb7_walk_step(&walk) || vdb7_read_page(t, p, run->data()) != kStatusOk ||
        (*run)[kWsPageKind] != kV7KindWordRun || (*run)[kWsPageIndex] != i ||
        get_be(run->data() + kWsRunCount, 2) > cap || get_be(run->data() + kWsRunPrev, 4) != before) {
      t->current_page = p;
      verify_message(t, "WS index %u, run page %u, previous %u", i + 1, p, before);
      return kV7VerifyRunChain;
    }
    before = p;
    p = get_be(run->data() + kWsRunNext, 4);
  }
  return kStatusOk;
}

// A row's serial number, with a serial column, lies below the header's
// counter: the next addition is handed the counter, and the one after it
// the counter + 1, so a number at or above it would be handed out again.
StatusCode verify_serial(VdbTable* t, const uint8_t* row) {
  const uint32_t column = get_be(t->header + kV7SerialColumn, 2);
  if (column == 0 || column - 1 + 4 > static_cast<uint16_t>(t->record_length)) return kStatusOk;
  const uint32_t serial = get_be(row + column - 1, 4), counter = hdr32(t, kV7SerialCounter);
  if (serial < counter) return kStatusOk;
  verify_message(t, "serial number %u, counter %u", serial, counter);
  return verify_report(t, kV7VerifySerial);
}

StatusCode verify_row(VdbTable* t, const uint8_t* row, RowId id, ScanState* st) {
  record_row(t, id);
  if (t->verify_status != nullptr) {
    t->verify_status->rows_checked += 1;
    t->verify_status->row_valid = 1;
  }
  StatusCode s = verify_serial(t, row);
  if (s != kStatusOk) return s;
  if (st->check_keys) {
    s = each_index(t, [&](int32_t i, const Vdb7Tree& tr) -> StatusCode {
      StatusCode r = vdb7_key_build(t, st->key.data(), row, t->record_length, i, &id);
      if (r != kStatusOk) return r;
      RowId found{};
      uint8_t* entry = nullptr;
      r = vdb7_tree_search(t, st->key.data(), static_cast<int32_t>(tr.key_length), st->leaf.data(), kV7DescendExact,
                           &entry, &found, i);
      if (status_module(r) == status_module(kV7StatusKeyNotFound)) {
        verify_format_key(t, st->key.data(), tr.key_length);
        return verify_report(t, kV7VerifyRowNotInIndex);
      }
      if (r != kStatusOk) return r;
      if (!(found == id)) {
        record_second(t, found);
        verify_format_key(t, st->key.data(), tr.key_length);
        return verify_report(t, kV7VerifyRowIdWrong);
      }
      return kStatusOk;
    });
    if (s != kStatusOk) return s;
  }
  if (st->check_words) {
    for (uint32_t i = 0; i < kV7MaxWordIndexes; ++i) {
      WordIndexDesc* d = t->word_indexes[i];
      if (d == nullptr) continue;
      set_index(t, static_cast<int32_t>(i));
      VerifyStatus* v = t->verify_status;
      WordVerifyReport report{};
      if (v != nullptr) {
        report.level = v->level;
        report.words_missing = v->words_missing;
      }
      s = wsidx_verify_row_words(t, d, row, id, v != nullptr ? &report : nullptr);
      if (v != nullptr) {
        v->words_missing = report.words_missing;
        if (report.message[0] != '\0') {
          std::memcpy(v->message, report.message, std::min(sizeof report.message, sizeof v->message));
          v->message[kVerifyMessageSize - 1] = '\0';
        }
        if (report.last_status != 0) v->last_status = report.last_status;
      }
      if (s != kStatusOk) return s;
    }
  }
  clear_index(t);
  return verify_blob(t, row, id, st);
}

// The free-slot chain of data page p (its image in page, `used` slots handed
// out): every slot on it below the mark and deleted, none twice, and every
// deleted slot below the mark on it. The record code takes the chain's head
// for a new row, and a deleted slot off the chain is never reused.
StatusCode verify_free_slots(VdbTable* t, uint32_t p, const uint8_t* page, uint32_t used, ScanState* st) {
  st->on_chain.assign(used, 0);
  for (uint32_t slot = get_be(page + kV7PageFreeSlot, 2); slot != kV7SlotNone;) {
    if (slot >= used || page[t->slot_offsets[slot]] != kV7FreeSlotMark || st->on_chain[slot] != 0) {
      record_row(t, RowId{p, slot});
      verify_message(t, "page %u, free slot %u", p, slot);
      return verify_report(t, kV7VerifyFreeSlots);
    }
    st->on_chain[slot] = 1;
    slot = get_be(page + t->slot_offsets[slot] + kV7FreeSlotNext, 2);
  }
  for (uint32_t slot = 0; slot < used; ++slot) {
    if (page[t->slot_offsets[slot]] == kV7FreeSlotMark && st->on_chain[slot] == 0) {
      record_row(t, RowId{p, slot});
      verify_message(t, "page %u, deleted slot %u not on the free-slot chain", p, slot);
      return verify_report(t, kV7VerifyFreeSlotLost);
    }
  }
  return kStatusOk;
}

// The shortest value a slot of class cls holds: one longer than the class
// searched before it (a value goes to the first class that holds it).
uint32_t blob_class_lower(uint32_t cls) {
  uint32_t lower = 0;
  for (const BlobSizeClass& c : kBlobSizeClasses) {
    if (c.cls == cls) break;
    lower = c.upper + 1;
  }
  return lower;
}

// A BLOB slot page (number p, its image in st->blob_page) as the writers and
// readers of values take it: its class byte; its slots handed out within
// the page, the last of them in use (freeing the last slot lowers the mark
// over the free ones below it); every free slot below the mark on the
// free-slot chain and nothing else on it; each slot in use holding a length
// of its class; its flag 0xFF on a full page and 0 on a page with room,
// which its class list reaches (the writer finds room through the list
// alone, and freeing a slot of a page it takes for full puts the page on
// the list a second time); no more slots in use than rows name.
StatusCode verify_slot_page(VdbTable* t, uint32_t p, ScanState* st) {
  const uint8_t* page = st->blob_page.data();
  const uint32_t c = page[kBlobSlotClass];
  if (c < 1 || c > kBlobClassCount) {
    verify_message(t, "BLOB slot page %u of class byte %u", p, c);
    return kV7VerifyBlobSlotPage;
  }
  const uint32_t cls = c - 1, size = blob_slot_size(cls), per_page = t->blob_slots_per_page[cls];
  const uint32_t high = get_be(page + kBlobSlotHighWater, 2);
  const auto slot = [&](uint32_t i) { return page + kBlobSlotPageHeaderSize + i * size; };
  if (high > per_page || (high > 0 && slot(high - 1)[kBlobSlotFreeMark] == kBlobFreeSlotMark)) {
    verify_message(t, "BLOB slot page %u hands out %u slots of %u", p, high, per_page);
    return kV7VerifyBlobSlotPage;
  }
  if (!blob_free_slots_ok(page, cls, high, &st->on_chain)) {
    verify_message(t, "BLOB slot page %u: free-slot chain", p);
    return kV7VerifyBlobSlotPage;
  }
  uint32_t used = 0, free = 0;
  for (uint32_t i = 0; i < high; ++i) {
    if (slot(i)[kBlobSlotFreeMark] == kBlobFreeSlotMark) {
      free += 1;
      if (st->on_chain[i] != 0) continue;
      verify_message(t, "BLOB slot page %u: free slot %u off the free-slot chain", p, i);
      return kV7VerifyBlobSlotPage;
    }
    const uint32_t length = get_be(slot(i) + kBlobSlotLength, 2);
    if (length < blob_class_lower(cls) || length > kBlobClassUpper[cls]) {
      verify_message(t, "BLOB slot page %u: slot %u holds %u bytes, class %u", p, i, length, cls);
      return kV7VerifyBlobSlotPage;
    }
    used += 1;
  }
  const bool room = free > 0 || high < per_page;
  if (page[kBlobSlotFull] != (room ? 0 : kBlobSlotFullMark)) {
    verify_message(t, "BLOB slot page %u: flag %u, %s", p, page[kBlobSlotFull], room ? "room" : "full");
    return kV7VerifyBlobSlotPage;
  }
  if (room && (p >= st->listed.size() || st->listed[p] == 0)) {
    verify_message(t, "BLOB slot page %u with room on no class list", p);
    return kV7VerifyBlobOffList;
  }
  if (used > st->slots_named[p]) {
    verify_message(t, "BLOB slot page %u: %u slots in use, %u named by rows", p, used,
                   static_cast<unsigned>(st->slots_named[p]));
    return kV7VerifyBlobOrphan;
  }
  return kStatusOk;
}

// The pages the chains and the rows did not reach: a data page on neither
// data chain (its rows are seen by a scan in physical order, by no index
// and no verification of them), a page of a BLOB chain that no row's
// chain reached, and a BLOB slot page with slots in use that no row names:
// each a page of its kind that nothing leads to.
StatusCode verify_census(VdbTable* t, ScanState* st) {
  uint8_t head[std::max(kBlobSlotPageHeaderSize, kBlobChainHeaderSize)];
  for (uint32_t p = kV7FirstDataPage; p < st->reached.size(); ++p) {
    if (st->reached[p] != 0) continue;
    if (vdb7_read_page_part(t, p, 0, sizeof head, head) != kStatusOk) return kV7VerifyDataRead;
    StatusCode found = kStatusOk;
    if (head[kV7PageKind] == kV7KindData) {
      verify_message(t, "data page %u on neither data page chain", p);
      found = kV7VerifyDataOffChain;
    } else if (head[kV7PageKind] == kV7KindBlobChain) {
      verify_message(t, "BLOB chain page %u, sequence %u, that no row's BLOB reaches", p,
                     static_cast<unsigned>(get_be(head + kBlobChainSequence, 4)));
      found = kV7VerifyBlobOrphan;
    } else if (head[kV7PageKind] == kV7KindBlobSlot) {
      if (vdb7_read_page(t, p, st->blob_page.data()) != kStatusOk) return kV7VerifyDataRead;
      found = verify_slot_page(t, p, st);
    }
    if (found == kStatusOk) continue;
    t->current_page = p;
    const StatusCode r = verify_report(t, found);
    if (r != kStatusOk) return r;
  }
  return kStatusOk;
}

StatusCode verify_data_chain(VdbTable* t, uint32_t first, bool full, ScanState* st, uint8_t expected) {
  VerifyStatus* v = t->verify_status;
  if (v != nullptr) v->rows_checked = st->rows;
  std::vector<uint8_t> page(t->page_size);
  StatusCode s = kStatusOk;
  uint32_t before = 0;
  Vdb7Walk walk = vdb7_walk_begin(t);
  for (uint32_t p = first; p != 0 && s == kStatusOk;) {
    if (!vdb7_tree_page_ok(t, p)) {
      s = kV7VerifyDataRange;
      break;
    }
    if (!vdb7_walk_step(&walk)) {
      s = kV7VerifyDataLoop;
      break;
    }
    if (vdb7_read_page(t, p, page.data()) != kStatusOk) {
      s = kV7VerifyDataRead;
      break;
    }
    if (page[kV7PageKind] != kV7KindData) {
      s = kV7VerifyNotData;
      break;
    }
    mark_reached(st, p);
    if (page[kV7PageFullFlag] != expected) {
      s = kV7VerifyFullFlag;
      break;
    }
    if (get_be(page.data() + kV7PagePrev, 4) != before) {
      // A writer that unlinks this page follows this link back.
      verify_message(t, "page %u, previous %u, expected %u", p, get_be(page.data() + kV7PagePrev, 4), before);
      s = kV7VerifyDataPrev;
      break;
    }
    const uint32_t next = get_be(page.data() + kV7PageNext, 4);
    if (next == p) {
      s = kV7VerifyDataLoop;
      break;
    }
    if (++st->pages > hdr32(t, kV7DataPages)) {
      s = kV7VerifyTooManyPages;
      break;
    }
    if (get_be(page.data() + kV7PageSlotsUsed, 2) > t->slots_per_page) {
      verify_message(t, "page %u hands out %u slots of %u", p, get_be(page.data() + kV7PageSlotsUsed, 2),
                     static_cast<unsigned>(t->slots_per_page));
      s = kV7VerifySlotCount;
      break;
    }
    const uint32_t slots = get_be(page.data() + kV7PageSlotsUsed, 2);
    for (uint32_t i = 0; i < slots && s == kStatusOk; ++i) {
      const uint8_t* row = page.data() + t->slot_offsets[i];
      if (row[0] == kV7FreeSlotMark) {
        if (full) {
          record_row(t, RowId{p, i});
          s = kV7VerifyEmptySlot;  // ends the check even when going on is allowed
        }
        continue;
      }
      st->rows += 1;
      s = verify_row(t, row, RowId{p, i}, st);
    }
    if (s == kStatusOk) s = verify_free_slots(t, p, page.data(), slots, st);
    before = p;
    p = next;
  }
  if (v != nullptr) {
    if (s == kStatusOk) v->row_valid = 0;
    v->last_status = s;
  }
  return s;
}

// One descent of the ordered index sets: a page buffer per level, the pages
// reached so far (a tree reaches each page once, so a page reached again is a
// shared sub-tree or a cycle, and the walk stays linear in the file's pages),
// and the height the anchor claims.
struct Descent {
  std::vector<uint8_t> buffers;
  std::vector<uint8_t> seen;  // one byte a page below the high-water page
  uint32_t height = 0;
  std::vector<uint32_t> leaves;  // the leaves in the order the descent meets them
};

Descent descent_of(const VdbTable* t) {
  Descent d;
  d.buffers.assign(size_t{kV7TreeMaxDepth} * t->page_size, 0);
  d.seen.assign(page_count(t), 0);
  return d;
}

// False when the page was reached before in this descent.
bool first_visit(Descent* d, uint32_t page) {
  if (page >= d->seen.size() || d->seen[page] != 0) return false;
  d->seen[page] = 1;
  return true;
}

// The keys a subtree may hold: from low (inclusive) to high (exclusive),
// either end open when null; n bytes compared.
struct Bounds {
  const uint8_t* low;
  const uint8_t* high;
  uint32_t n;
  bool holds(const uint8_t* key) const {
    return (low == nullptr || std::memcmp(key, low, n) >= 0) && (high == nullptr || std::memcmp(key, high, n) < 0);
  }
};

// Whether the n keys of a leaf (width bytes compared), from `first` and
// `size` bytes apart, lie within bounds; the first that does not is named.
bool keys_within(VdbTable* t, const uint8_t* first, uint32_t n, uint32_t size, uint32_t width, const Bounds& bounds) {
  for (uint32_t e = 0; e < n; ++e) {
    const uint8_t* key = first + e * size;
    if (bounds.holds(key)) continue;
    verify_format_key(t, key, width);
    return false;
  }
  return true;
}

// Whether the chain of leaves from `first` holds the leaves the descent met,
// in the same order, and no other leaf with entries. Index and word-index
// leaves keep their count and links at the same places.
static_assert(kWsPageCount == kV7TreeCount && kWsLeafEntries == kV7LeafEntries && kWsLeafNext == kV7LeafNext);
bool chain_is(VdbTable* t, uint32_t first, const std::vector<uint32_t>& leaves) {
  uint8_t head[kV7LeafEntries];
  uint32_t l = first;
  size_t k = 0;
  Vdb7Walk walk = vdb7_walk_begin(t);
  while (l != 0) {
    if (!vdb7_tree_page_ok(t, l) || !vdb7_walk_step(&walk) ||
        vdb7_read_page_part(t, l, 0, sizeof head, head) != kStatusOk)
      return false;
    if (k < leaves.size() && l == leaves[k]) {
      ++k;
    } else if (get_be(head + kV7TreeCount, 2) != 0) {
      return false;  // an empty leaf no descent reaches is passed over, as the searches pass it
    }
    l = get_be(head + kV7LeafNext, 4);
  }
  return k == leaves.size();
}

// Checks the subtree of page: the separators a node holds rise and lie
// within the bounds its parent gives it (a descent follows them: an insertion
// put under the wrong separator lands in the wrong leaf), every key of a leaf
// lies within them, each page belongs to the index.
StatusCode verify_index_node(VdbTable* t, const Vdb7Tree& tr, uint32_t page, uint32_t depth, Bounds bounds,
                             Descent* d) {
  if (page == 0 || depth >= kV7TreeMaxDepth) return kV7VerifyNodeZero;
  if (!vdb7_tree_page_ok(t, page)) return kV7VerifyNodeRange;
  if (!first_visit(d, page)) {
    t->current_page = page;
    return kV7VerifyNodeZero;
  }
  uint8_t* b = d->buffers.data() + size_t{depth} * t->page_size;
  if (vdb7_read_page(t, page, b) != kStatusOk) return kV7VerifyNodeRead;
  if (b[kV7TreeIndex] != static_cast<uint8_t>(tr.index)) {
    t->current_page = page;
    return kV7VerifyNodeKind;
  }
  const uint32_t k = tr.key_length;
  const uint32_t c = get_be(b + kV7TreeCount, 2);
  if (b[kV7TreeKind] == kV7KindIndexLeaf) {
    d->leaves.push_back(page);
    t->current_page = page;
    if (depth + 1 != d->height) {
      verify_message(t, "height %u, leaf at level %u", d->height, depth + 1);
      return kV7VerifyNodeHeight;
    }
    const bool within = keys_within(t, b + kV7LeafEntries, std::min(c, tr.leaf_cap), tr.leaf_size, k, bounds);
    return within ? kStatusOk : kV7VerifyNodeBounds;
  }
  if (b[kV7TreeKind] != kV7KindIndexNode || c > tr.node_cap) return kV7VerifyNodeKind;
  for (uint32_t i = 0; i < c; ++i) {
    const uint8_t* key = b + kV7NodeEntries + i * tr.node_size;
    if (i > 0 && std::memcmp(key - tr.node_size, key, k) >= 0) {
      t->current_page = page;
      return kV7VerifyNodeOrder;
    }
    if (!bounds.holds(key) || (bounds.low != nullptr && std::memcmp(key, bounds.low, k) == 0)) {
      t->current_page = page;
      verify_format_key(t, key, k);
      return kV7VerifyNodeBounds;
    }
  }
  for (uint32_t i = 0; i <= c; ++i) {
    const uint32_t child =
        get_be(i == 0 ? b + kV7NodeChild0 : b + kV7NodeEntries + (i - 1) * tr.node_size + k, kV7NodeChildWidth);
    const Bounds inner{i == 0 ? bounds.low : b + kV7NodeEntries + (i - 1) * tr.node_size,
                       i == c ? bounds.high : b + kV7NodeEntries + i * tr.node_size, k};
    const StatusCode s = verify_index_node(t, tr, child, depth + 1, inner, d);
    if (s != kStatusOk) return s;
  }
  return kStatusOk;
}

StatusCode verify_ws_node(VdbTable* t, uint32_t index, uint32_t w, uint32_t cap, uint32_t page, uint32_t depth,
                          Bounds bounds, Descent* d) {
  if (page == 0 || depth >= kV7TreeMaxDepth) return kV7VerifyWsNodeZero;
  if (!vdb7_tree_page_ok(t, page)) return kV7VerifyWsNodeRange;
  if (!first_visit(d, page)) {
    t->current_page = page;
    return kV7VerifyWsNodeZero;
  }
  uint8_t* b = d->buffers.data() + size_t{depth} * t->page_size;
  if (vdb7_read_page(t, page, b) != kStatusOk) return kV7VerifyWsNodeRead;
  if (b[kWsPageIndex] != index) {
    t->current_page = page;
    return kV7VerifyWsNodeKind;
  }
  if (b[kWsPageKind] == kV7KindWordLeaf) {
    d->leaves.push_back(page);
    t->current_page = page;
    if (depth + 1 != d->height) {
      verify_message(t, "height %u, leaf at level %u", d->height, depth + 1);
      return kV7VerifyWsHeight;
    }
    const uint32_t n = std::min<uint32_t>(get_be(b + kWsPageCount, 2), ws_leaf_capacity(t->page_size, w));
    return keys_within(t, b + kWsLeafEntries, n, w + kWsLeafTail, w, bounds) ? kStatusOk : kV7VerifyWsBounds;
  }
  if (b[kWsPageKind] != kV7KindWordNode) return kV7VerifyWsNodeKind;
  const uint32_t c = get_be(b + kWsPageCount, 2);
  if (c > cap) return kV7VerifyWsNodeKind;
  const uint32_t size = w + kWsNodeChildSize;
  for (uint32_t i = 0; i < c; ++i) {
    const uint8_t* word = b + kWsNodeEntries + i * size;
    if (i > 0 && std::memcmp(word - size, word, w) >= 0) {
      t->current_page = page;
      verify_format_key(t, word, w);
      const StatusCode s = verify_report(t, kV7VerifyWsNodeOrder);
      if (s != kStatusOk) return s;
    }
    if (!bounds.holds(word) || (bounds.low != nullptr && std::memcmp(word, bounds.low, w) == 0)) {
      t->current_page = page;
      verify_format_key(t, word, w);
      return kV7VerifyWsBounds;
    }
  }
  for (uint32_t i = 0; i <= c; ++i) {
    const uint32_t child = get_be(i == 0 ? b + kWsNodeChild0 : b + kWsNodeEntries + (i - 1) * size + w, 4);
    const Bounds inner{i == 0 ? bounds.low : b + kWsNodeEntries + (i - 1) * size,
                       i == c ? bounds.high : b + kWsNodeEntries + i * size, w};
    const StatusCode s = verify_ws_node(t, index, w, cap, child, depth + 1, inner, d);
    if (s != kStatusOk) return s;
  }
  return kStatusOk;
}

// The key parts a descriptor or a word-index entry lists (position not 0,
// at most 16): false when their count is not `count` or their lengths do
// not add up to `length`.
bool parts_add_up(const uint8_t* parts, uint32_t count, uint32_t length) {
  uint32_t n = 0, sum = 0;
  for (; n < kV7KeyPartsMax; ++n) {
    const uint8_t* part = parts + n * kV7KeyPartSize;
    if (get_be(part + kV7KeyPartPosition, 2) == 0) break;
    sum += part[kV7KeyPartLen];
  }
  return n == count && sum == length;
}

// What is wrong with the descriptor of index slot i (in use) of a file of
// page size p, or null: the slot number it carries, its key parts (their
// count, their lengths adding up to the key length every key of the tree
// has), its node and leaf capacities (what a page of its keys holds: the
// tree code splits a node or leaf at them), its height, and a tree of one
// level whose root is not its leaf.
const char* index_desc_wrong(const uint8_t* d, uint32_t i, uint32_t p) {
  if (d[kV7DescIndexNumber] != i) return "slot number";
  if (!parts_add_up(d + kV7DescKeyParts, d[kV7DescKeyPartCount], d[kV7DescKeyLength]) || d[kV7DescKeyPartCount] == 0)
    return "key parts";
  const uint32_t k = d[kV7DescKeyLength];
  if (get_be(d + kV7DescNodeCapacity, 2) != (p - kV7NodeOverhead) / (k + kV7NodeChildWidth) ||
      get_be(d + kV7DescLeafCapacity, 2) != (p - kV7LeafOverhead) / (k + kV7LeafEntryExtra))
    return "capacities";
  if (d[kV7DescHeight] == 0) return "height 0";
  if (d[kV7DescHeight] == 1 && get_be(d + kV7DescRoot, 4) != get_be(d + kV7DescFirstLeaf, 4))
    return "root of one level";
  return nullptr;
}

// Whether a word index's stored capacity lies from `least` up to what a
// page holds (the word-index code takes more as the page's).
bool ws_capacity_fits(const uint8_t* e, uint32_t at, uint32_t least, uint32_t page_limit) {
  const uint32_t stored = get_be(e + at, 2);
  return stored >= least && stored <= page_limit;
}

// The word columns of entry e: from 1 to 8, each a field within a record of
// `length` bytes behind the row's marker, and no reference in use beyond
// the count.
bool word_columns_fit(const uint8_t* e, uint32_t length) {
  const uint32_t n = e[kV7WordColumnCount];
  if (n == 0 || n > kV7WordColumnsMax) return false;
  for (uint32_t k = 0; k < kV7WordColumnsMax; ++k) {
    const uint8_t* c = e + kV7WordColumns + k * kV7WordColumnSize;
    const uint32_t pos = get_be(c, 2), len = get_be(c + kWsColumnRefLength, 2);
    if (k >= n ? pos != 0 : pos < 2 || len == 0 || pos - 1 + len > length) return false;
  }
  return true;
}

// The same for word-index entry i (in use) of a file of page size p and
// records of `length` bytes: its number, its sort key's length against its
// sort parts, its node, leaf and run capacities, its word columns, the
// height of a built index (one that names a root).
const char* word_entry_wrong(const uint8_t* e, uint32_t i, uint32_t p, uint32_t length) {
  if (e[kWsEntryNumber] != i) return "number";
  if (!parts_add_up(e + kV7WordKeyParts, e[kV7WordKeyPartCount], e[kWsEntrySortLength])) return "sort parts";
  const uint32_t w = ws_width(e);
  // A run capacity of 0 stands for the page's.
  if (!ws_capacity_fits(e, kWsEntryNodeCapacity, 1, ws_node_capacity(p, w)) ||
      !ws_capacity_fits(e, kWsEntryLeafCapacity, 1, ws_leaf_capacity(p, w)) ||
      !ws_capacity_fits(e, kWsEntryRunCapacity, 0, ws_run_capacity(p, e[kWsEntrySortLength])))
    return "capacities";
  if (!word_columns_fit(e, length)) return "word columns";
  if (e[kWsEntryHeight] == 0 && get_be(e + kWsEntryRoot, 4) != 0) return "height 0";
  return nullptr;
}

// The header's page counts and the anchors of the trees, as every reader
// takes them before it reads a page: the high-water page from 3 up to the
// page count, which the file holds; no index or word index in use beyond
// the header's count of them (the engine never reads those, so their trees
// would go unkept); each in-use anchor sound.
StatusCode verify_anchors(VdbTable* t) {
  const uint32_t high = hdr32(t, kV7HighWaterPage), pages = hdr32(t, kV7FilePages);
  if (high < kV7FirstDataPage || high > pages || vdb7_pages_held(t) < pages) {
    verify_message(t, "high-water page %u, %u pages, the file holds %u", high, pages, vdb7_pages_held(t));
    return kV7VerifyPageCounts;
  }
  const StatusCode s = verify_special_positions(t);
  if (s != kStatusOk) return s;
  for (uint32_t i = 0; i < kV7MaxIndexes; ++i) {
    const uint8_t* d = vdb7_index_desc(t, static_cast<int32_t>(i));
    if (d[kV7DescKeyLength] == 0) continue;
    const char* wrong =
        i >= t->header[kV7IndexCount] ? "in use beyond the count" : index_desc_wrong(d, i, t->page_size);
    if (wrong == nullptr) continue;
    set_index(t, static_cast<int32_t>(i));
    verify_message(t, "index %u: %s", i + 1, wrong);
    return kV7VerifyIndexDesc;
  }
  for (uint32_t i = 0; i < kV7MaxWordIndexes; ++i) {
    const uint8_t* e = t->header + kV7WordEntries + i * kV7WordEntrySize;
    if (e[kV7WordWidthFlags] <= kV7WordInUseAbove) continue;
    const char* wrong = i >= t->header[kV7WordIndexCount]
                            ? "in use beyond the count"
                            : word_entry_wrong(e, i, t->page_size, static_cast<uint16_t>(t->record_length));
    if (wrong == nullptr) continue;
    set_index(t, static_cast<int32_t>(i));
    verify_message(t, "WS index %u: %s", i + 1, wrong);
    return kV7VerifyWordDesc;
  }
  return kStatusOk;
}

}  // namespace

StatusCode vdb7_verify_index_controls(VdbTable* t) {
  const StatusCode s = verify_anchors(t);
  if (s != kStatusOk) return s;
  return each_index(t, [&](int32_t, const Vdb7Tree& tr) {
    return get_be(tr.desc + kV7DescKeyCount, 4) == row_count(t) ? kStatusOk : kV7VerifyIndexControls;
  });
}

StatusCode vdb7_verify_sequence_sets(VdbTable* t, bool deep) {
  verify_phase(t, "sequence set");
  if (deep) {
    const StatusCode s = vdb7_key_buffer_ensure(t);
    if (s != kStatusOk) return s;
  }
  std::vector<uint8_t> leaf(t->page_size), row(static_cast<uint16_t>(t->record_length)), built(kV7KeyLengthMax);
  bool phase_over = false;
  const StatusCode result = each_index(t, [&](int32_t i, const Vdb7Tree& tr) -> StatusCode {
    if (phase_over) return kStatusOk;
    const uint32_t k = tr.key_length;
    std::vector<uint8_t> previous(k, 0);
    RowId previous_id{};
    uint32_t previous_leaf = 0, found = 0;
    Vdb7Walk walk = vdb7_walk_begin(t);
    StatusCode s = kStatusOk;
    for (uint32_t l = get_be(tr.desc + kV7DescFirstLeaf, 4); l != 0;) {
      if (!vdb7_tree_page_ok(t, l)) return kV7VerifyLeafRange;
      if (!vdb7_walk_step(&walk)) return kV7VerifyLeafPrev;  // a chain that runs in a circle
      if (vdb7_read_page(t, l, leaf.data()) != kStatusOk) return kV7VerifyLeafRead;
      const uint32_t count = get_be(&leaf[kV7TreeCount], 2);
      if (leaf[kV7TreeKind] != kV7KindIndexLeaf || count > tr.leaf_cap) return kV7VerifyNotLeaf;
      if (leaf[kV7LeafIndex] != static_cast<uint8_t>(i)) {
        t->current_page = l;
        return kV7VerifyLeafIndex;  // a leaf of another index: every reader of this one refuses it
      }
      if (get_be(&leaf[kV7LeafPrev], 4) != previous_leaf) return kV7VerifyLeafPrev;
      for (uint32_t e = 0; e < count; ++e) {
        const uint8_t* entry = &leaf[kV7LeafEntries + e * tr.leaf_size];
        const RowId id = vdb7_leaf_entry_row(entry, k);
        const int c = std::memcmp(entry, previous.data(), k);
        if (c < 0) {
          record_row(t, id);
          verify_format_key(t, entry, k);
          s = verify_report(t, kV7VerifyKeyOrder);
        } else if (c == 0 && found > 0) {
          record_row(t, id);
          record_second(t, previous_id);
          verify_format_key(t, entry, k);
          s = verify_report(t, kV7VerifyDuplicate);
        }
        if (s != kStatusOk) return s;
        if (deep) {
          record_row(t, id);
          s = vdb7_read_record(t, id, row.data(), t->record_length, 1, 0, nullptr, 0);
          if (s == kStatusOk && row[0] == kV7FreeSlotMark) s = kV7StatusDeletedRecord;
          if (s != kStatusOk) {
            s = verify_report(t, s);
          } else {
            std::fill(built.begin(), built.end(), 0);
            s = vdb7_key_build(t, built.data(), row.data(), t->record_length, i, &id);
            if (s != kStatusOk) return s;
            if (std::memcmp(built.data(), entry, k) != 0) {
              verify_format_key(t, entry, k);
              s = verify_report(t, kV7VerifyRecordNotFound);
            }
          }
          if (s != kStatusOk) return s;
        }
        ++found;
        std::memcpy(previous.data(), entry, k);
        previous_id = id;
      }
      previous_leaf = l;
      l = get_be(&leaf[kV7LeafNext], 4);
    }
    if (found != row_count(t)) {
      verify_message(t, "index controls count, found=%d, expected=%d", static_cast<int>(found),
                     static_cast<int>(row_count(t)));
      s = verify_report(t, kV7VerifyLeafCount);
      if (s != kStatusOk) return s;
      phase_over = true;  // the remaining indexes are not checked
      return kStatusOk;
    }
    return previous_leaf == get_be(tr.desc + kV7DescLastLeaf, 4) ? kStatusOk : kV7VerifyLastLeaf;
  });
  if (result == kStatusOk) clear_index(t);
  return result;
}

StatusCode vdb7_verify_free_chain(VdbTable* t) {
  verify_phase(t, "free page chain");
  uint8_t link[kV7FreeLinkSize];
  uint32_t before = 0;
  Vdb7Walk walk = vdb7_walk_begin(t);
  for (uint32_t p = hdr32(t, kV7FreePageHead); p != 0;) {
    if (!vdb7_tree_page_ok(t, p)) return kV7VerifyFreeRange;
    // A chain longer than the pages in use runs in a circle.
    if (!vdb7_walk_step(&walk)) return kV7VerifyFreePage;
    if (vdb7_read_page_part(t, p, 0, kV7FreeLinkSize, link) != kStatusOk) return kV7VerifyFreeRead;
    const uint32_t next = get_be(link + kV7FreeNext, 4);
    if (link[kV7PageKind] != kV7KindFree || (next != 0 && next == before) || next == p) return kV7VerifyFreePage;
    before = p;
    p = next;
  }
  return kStatusOk;
}

namespace {

// A place in a word index's run pages: run page and item.
struct RunPlace {
  uint32_t page;
  uint32_t at;
  friend bool operator==(const RunPlace&, const RunPlace&) = default;
};

// vdb7_verify_ws_run; *end (when given) gets the place of the item after
// the run's last one (the next run page's first when the run ends its page).
StatusCode verify_run(VdbTable* t, uint32_t page, uint32_t start, uint32_t count, uint32_t width, RunPlace* end) {
  std::vector<uint8_t> run(t->page_size), previous(width, 0);
  const uint32_t size = width + kWsRowIdSize;
  if (!vdb7_tree_page_ok(t, page) || vdb7_read_page(t, page, run.data()) != kStatusOk) return kV7VerifyRunRead;
  if (run[kWsPageKind] != kV7KindWordRun) return kV7VerifyRunKind;
  const uint32_t cap = (t->page_size - kWsRunItems) / size;
  uint32_t at = start;
  Vdb7Walk walk = vdb7_walk_begin(t);
  for (uint32_t done = 0; done < count; ++done) {
    while (at >= std::min<uint32_t>(get_be(&run[kWsRunCount], 2), cap)) {
      const uint32_t next = get_be(&run[kWsRunNext], 4);
      if (next == 0) return kV7VerifyRunNext;
      if (!vdb7_walk_step(&walk) || !vdb7_tree_page_ok(t, next) || vdb7_read_page(t, next, run.data()) != kStatusOk) {
        return kV7VerifyRunNextRead;
      }
      if (run[kWsPageKind] != kV7KindWordRun) return kV7VerifyRunNextKind;
      if (get_be(&run[kWsRunPrev], 4) != page) return kV7VerifyRunBack;
      page = next;
      at = 0;
    }
    const uint8_t* item = &run[kWsRunItems + at * size];
    if (width != 0) {  // a word index without a sort key has nothing to order its runs by
      if (std::memcmp(item, previous.data(), width) < 0) return kV7VerifyRunOrder;
      std::memcpy(previous.data(), item, width);
    }
    ++at;
  }
  if (end != nullptr) {
    *end = at < std::min<uint32_t>(get_be(&run[kWsRunCount], 2), cap) ? RunPlace{page, at}
                                                                      : RunPlace{get_be(&run[kWsRunNext], 4), 0};
  }
  return kStatusOk;
}

}  // namespace

StatusCode vdb7_verify_ws_run(VdbTable* t, uint32_t page, uint32_t start, uint32_t count, uint32_t width) {
  return verify_run(t, page, start, count, width, nullptr);
}

StatusCode vdb7_verify_ws_set(VdbTable* t, bool deep) {
  verify_phase(t, "WS sequence set");
  std::vector<uint8_t> leaf(t->page_size);
  bool phase_over = false;
  const StatusCode result = each_word_index(t, [&](uint32_t i, uint8_t* e) -> StatusCode {
    if (phase_over) return kStatusOk;
    if (deep) {
      const StatusCode s = verify_run_chain(t, i, e, &leaf);
      if (s != kStatusOk) return s;
    }
    const uint32_t w = ws_width(e);
    const uint32_t size = w + kWsLeafTail;
    const uint32_t cap = ws_leaf_capacity(t->page_size, w);
    std::vector<uint8_t> previous(w, 0);
    uint32_t previous_leaf = 0, found = 0;
    RunPlace next_run{get_be(e + kWsEntryFirstRun, 4), 0};
    Vdb7Walk walk = vdb7_walk_begin(t);
    for (uint32_t l = get_be(e + kWsEntryFirstLeaf, 4); l != 0;) {
      if (!vdb7_tree_page_ok(t, l)) return kV7VerifyWsLeafRange;
      if (!vdb7_walk_step(&walk)) return kV7VerifyWsLeafPrev;
      if (vdb7_read_page(t, l, leaf.data()) != kStatusOk) return kV7VerifyWsLeafRead;
      const uint32_t count = get_be(&leaf[kWsPageCount], 2);
      if (leaf[kWsPageKind] != kV7KindWordLeaf || count > cap) return kV7VerifyWsNotLeaf;
      if (leaf[kWsPageIndex] != i) {
        t->current_page = l;
        return kV7VerifyWsPage;
      }
      if (get_be(&leaf[kWsLeafPrev], 4) != previous_leaf) return kV7VerifyWsLeafPrev;
      for (uint32_t n = 0; n < count; ++n) {
        const uint8_t* entry = &leaf[kWsLeafEntries + n * size];
        StatusCode bad = kStatusOk;
        const int c = std::memcmp(entry, previous.data(), w);
        if (!word_well_formed(entry, w)) {
          bad = kV7VerifyWsCharacter;
        } else if (c < 0) {
          bad = kV7VerifyWsKeyOrder;
        } else if (c == 0 && found > 0) {
          bad = kV7VerifyWsDuplicate;
        }
        if (bad != kStatusOk) {
          verify_format_key(t, entry, w);
          const StatusCode s = verify_report(t, bad);
          if (s != kStatusOk) return s;
          break;  // the rest of the leaf is passed over
        }
        if (deep) {
          // The words' runs follow one another along the run pages, each
          // where the one before it ended: a word naming another place
          // reads other words' row ids.
          const RunPlace start{get_be(entry + w + kWsTailRunPage, 4), get_be(entry + w + kWsTailRunIndex, 2)};
          const uint32_t ids = get_be(entry + w + kWsTailCount, 4);
          const RunPlace expected = next_run;
          const StatusCode s = verify_run(t, start.page, start.at, ids, e[kWsEntrySortLength], &next_run);
          if (s != kStatusOk) return s;
          if (!(start == expected) || ids == 0) {
            t->current_page = l;
            verify_format_key(t, entry, w);
            return kV7VerifyWsRuns;
          }
        }
        ++found;
        std::memcpy(previous.data(), entry, w);
      }
      previous_leaf = l;
      l = get_be(&leaf[kWsLeafNext], 4);
    }
    if (deep && found > 0 && !(next_run == RunPlace{0, 0})) {
      // Items behind the last word's run: no word reads them.
      verify_message(t, "WS index %u: run items behind the last word, page %u item %u", i + 1, next_run.page,
                     next_run.at);
      return kV7VerifyWsRuns;
    }
    const uint32_t expected = get_be(e + kWsEntryWordCount, 4);
    if (found != expected) {
      verify_message(t, "WS index controls count, found=%d, expected=%d", static_cast<int>(found),
                     static_cast<int>(expected));
      const StatusCode s = verify_report(t, kV7VerifyWsCount);
      if (s != kStatusOk) return s;
      phase_over = true;
      return kStatusOk;
    }
    return previous_leaf == get_be(e + kWsEntryLastLeaf, 4) ? kStatusOk : kV7VerifyWsLastLeaf;
  });
  if (result == kStatusOk) clear_index(t);
  return result;
}

StatusCode vdb7_verify_rows(VdbTable* t, bool check_keys, bool check_words) {
  verify_phase(t, "scan rows");
  ScanState st;
  st.check_keys = check_keys;
  st.check_words = check_words;
  st.key.assign(kV7KeyLengthMax, 0);
  st.leaf.assign(t->page_size, 0);
  st.blob_page.assign(t->page_size, 0);
  StatusCode s = vdb7_ensure_schema(t);
  if (s != kStatusOk) return s;
  if (check_words && t->header[kV7WordIndexCount] > 0) {
    s = wsidx_open_all(t);
    if (s != kStatusOk) return s;
  }
  s = verify_default_block(t);
  if (s == kStatusOk) s = verify_columns(t);
  if (s == kStatusOk) s = verify_special_columns(t);
  if (s != kStatusOk) return s;
  // 1. The BLOB columns of the schema against the header's list.
  const uint32_t listed = t->header[kV7BlobColumnCount];
  uint32_t blobs = 0;
  for (uint32_t c = 0; c < t->column_count; ++c) {
    const ColumnDesc& col = t->columns[c];
    if (col.type != kColumnClob && col.type != kColumnCblob && col.type != kColumnBlob) continue;
    const uint32_t at = kV7BlobColumns + 2 * std::min(blobs, kV7BlobColumnsMax - 1);
    if (blobs >= kV7BlobColumnsMax || col.position != get_be(t->header + at, 2) ||
        col.length != static_cast<int16_t>(kBlobIdSize)) {
      s = verify_report(t, kV7VerifyBlobColumn);
      if (s != kStatusOk) return s;
      blobs = listed;  // the column check ends here
      break;
    }
    ++blobs;
  }
  if (blobs != listed) {
    s = verify_report(t, kV7VerifyBlobColumns);
    if (s != kStatusOk) return s;
  }
  // The lists of BLOB slot pages with room.
  st.listed.assign(page_count(t), 0);
  s = verify_blob_lists(t, &st);
  if (s != kStatusOk) return s;
  // 2. The full chain, then the chain with room.
  st.reached.assign(page_count(t), 0);
  st.slots_named.assign(page_count(t), 0);
  s = verify_data_chain(t, hdr32(t, kV7FullChainHead), true, &st, kV7PageFullMark);
  if (s == kStatusOk) s = verify_data_chain(t, hdr32(t, kV7RoomChainHead), false, &st, 0);
  if (s != kStatusOk) return s;
  // 3. The counts.
  if (st.pages != hdr32(t, kV7DataPages)) {
    verify_message(t, "found=%d, expected=%d", static_cast<int>(st.pages), static_cast<int>(hdr32(t, kV7DataPages)));
    s = verify_report(t, kV7VerifyDataPages);
    if (s != kStatusOk) return s;
  }
  if (st.rows != row_count(t)) {
    verify_message(t, "found=%d, expected=%d", static_cast<int>(st.rows), static_cast<int>(row_count(t)));
    s = verify_report(t, kV7VerifyRows);
    if (s != kStatusOk) return s;
  }
  // 4. What no chain and no row reached. The values this handle's own
  // changes let go and it has not freed yet (blob_release) count as named.
  for (const BlobId held : blob_release_held(t)) {
    uint8_t* slot_at = nullptr;
    if (blob_owner(t, held, st.blob_page.data(), nullptr, nullptr, &slot_at) != kStatusOk) continue;
    if (slot_at != nullptr) {
      if (held.page < st.slots_named.size()) st.slots_named[held.page] += 1;
    } else {
      std::vector<uint8_t> page(t->page_size);
      blob_chain_check(t, held.page, st.blob_page.data(), page.data(), reach_chain_page, &st);
    }
  }
  return verify_census(t, &st);
}

StatusCode vdb7_verify_index_set(VdbTable* t) {
  verify_phase(t, "ordered index set");
  Descent d = descent_of(t);
  const StatusCode s = each_index(t, [&](int32_t, const Vdb7Tree& tr) {
    d.height = tr.desc[kV7DescHeight];
    d.leaves.clear();
    const StatusCode r = verify_index_node(t, tr, get_be(tr.desc + kV7DescRoot, 4), 0, Bounds{nullptr, nullptr, 0}, &d);
    if (r != kStatusOk) return r;
    // A leaf of the chain that no descent reaches holds keys no search finds.
    if (!chain_is(t, get_be(tr.desc + kV7DescFirstLeaf, 4), d.leaves)) {
      verify_message(t, "the leaves under the root are not the chain of leaves");
      return kV7VerifyNodeBounds;
    }
    return kStatusOk;
  });
  if (s == kStatusOk) clear_index(t);
  return s;
}

StatusCode vdb7_verify_ws_index_set(VdbTable* t) {
  verify_phase(t, "ordered WS index set");
  Descent d = descent_of(t);
  const StatusCode s = each_word_index(t, [&](uint32_t i, uint8_t* e) {
    const uint32_t w = ws_width(e);
    d.height = e[kWsEntryHeight];
    d.leaves.clear();
    const StatusCode r = verify_ws_node(t, i, w, ws_node_capacity(t->page_size, w), get_be(e + kWsEntryRoot, 4), 0,
                                        Bounds{nullptr, nullptr, 0}, &d);
    if (r != kStatusOk) return r;
    if (!chain_is(t, get_be(e + kWsEntryFirstLeaf, 4), d.leaves)) {
      verify_message(t, "the leaves under the root are not the chain of leaves");
      return kV7VerifyWsBounds;
    }
    return kStatusOk;
  });
  if (s == kStatusOk) clear_index(t);
  return s;
}

StatusCode vdb7_verify(VdbTable* t, int32_t level) {
  StatusCode s = t->ops->vdb_op_load_header(t, t->mode == 'R' ? 0 : 1, 0);
  if (s == kStatusOk) {
    verify_phase(t, "index controls");
    s = hdr32(t, kV7StampSeconds) == kV7RebuildRunning ? kV7VerifyRebuildRunning : vdb7_verify_index_controls(t);
  }
  if (s == kStatusOk && level == 9) {
    s = vdb7_verify_rows(t, false, true);
  } else if (s == kStatusOk && level >= 2) {
    const bool deep = level >= 4;
    s = vdb7_verify_sequence_sets(t, deep);
    if (s == kStatusOk) s = vdb7_verify_free_chain(t);
    if (s == kStatusOk) s = vdb7_verify_ws_set(t, deep);
    if (s == kStatusOk && level >= 3) s = vdb7_verify_rows(t, true, level >= 7);
    if (s == kStatusOk && level >= 6) s = vdb7_verify_index_set(t);
    if (s == kStatusOk && level >= 6) s = vdb7_verify_ws_index_set(t);
  }
  vdb_notify_verify_done(t, level, s);
  t->ops->vdb_op_end_update(t, s);
  return s;
}

}  // namespace vorn
