// A type-7 table file with word indexes for the word-index tests: created by
// the engine, given columns, word-index entries and rows laid into its data
// pages the way the record code lays them (a test stand-in: the rows are
// written straight into data pages, kept on the chain of pages with room).
//
// Record layout (200 bytes): 0 status ' ', 1-4 rank (sort key, CHAR 4),
// 5-44 title (CHAR 40), 45-164 body (CHAR 120), 165-168 number (INTEGER),
// 169 exclusion byte ('X' excludes the row).
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runtime/base/bytes.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old_create.h"
#include "storage/schema/vdb_column.h"
#include "storage/t7/vdb7_create.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_page.h"
#include "storage/tests/vdb_new_table.h"
#include "storage/tests/vdb_table_root.h"
#include "storage/words/vdb_words_layout.h"
#include "storage/words/vdb_wsearch.h"
#include "storage/words/vdb_wsidx.h"

namespace vorn::test {

inline constexpr int32_t kWsRecord = 200;
// Each field starts where the one before it ends: 5 + 40 = 45, 45 + 120 = 165, 165 + 4 = 169.
// Changing a length means moving all later positions. Positions are 0-based here, while the table
// header holds them 1-based, hence the + 1 wherever one is stored there.
inline constexpr uint32_t kRankPos = 1, kRankLen = 4;
inline constexpr uint32_t kTitlePos = 5, kTitleLen = 40;
inline constexpr uint32_t kBodyPos = 45, kBodyLen = 120;
inline constexpr uint32_t kNumberPos = 165, kNumberLen = 4;
inline constexpr uint32_t kExclusionPos = 169;
inline constexpr uint8_t kExcluded = 'X';

using RowKey = std::pair<uint32_t, uint16_t>;
// A pair has an ordering, so it can key the `rows` map, which then runs by page and by slot within
// a page.
inline RowKey key_of(RowId id) { return {id.page, id.slot}; }

// One word index's entry, as the SQL engine's CREATE WORD INDEX fills it.
struct EntrySpec {
  // Width and flags end up in one header byte, so flags must stay below bit kWsWidthShift.
  uint32_t width, min_length, flags;
  std::vector<std::pair<uint32_t, uint32_t>> columns;  // 0-based position, length
  std::vector<std::pair<uint32_t, uint32_t>> sort;     // 0-based position, length
  std::string extra;
};

// Fixture whose SetUp leaves an empty table. A test describes its indexes with set_entry, adds
// lists with store_list and fills in data with add_row, while `rows` mirrors what was written so
// that results can be checked against it.
class WordTable : public TableRootTest {
 protected:
  void SetUp() override {
    ASSERT_EQ(table_file_create_t7(h.t, "/words", 20000, kWsRecord, nullptr, 0, 8, 80, 1, 0, nullptr, 0, 0), kStatusOk);
    t = h.t;
    t->header[kV7AutoExtend] = 0x40 | 20;  // auto-extend by 100 %
    cols[0] = ColumnDesc{0, 0, 1, 0, 1, 0, 0, 0, kColumnChar, 0, 0, 0};
    cols[1] = ColumnDesc{0, 0, 1, kRankPos, kRankLen, 0, 0, 0, kColumnChar, 0, 0, 0};
    cols[2] = ColumnDesc{0, 0, 1, kTitlePos, kTitleLen, 0, 0, 0, kColumnChar, 0, 0, 0};
    cols[3] = ColumnDesc{0, 0, 1, kBodyPos, kBodyLen, 0, 0, 0, kColumnChar, 0, 0, 0};
    cols[4] = ColumnDesc{0, 0, 1, kNumberPos, kNumberLen, 0, 0, 0, kColumnInteger, 0, 0, kColumnFlagBinary};
    cols[5] = ColumnDesc{0, 0, 1, kExclusionPos, 1, 0, 0, 0, kColumnChar, 0, 0, 0};
    // The table only borrows this array, which lives in the fixture; TearDown detaches it again.
    t->columns = cols;
    t->column_count = 6;
    // Stored 1-based: position 169 becomes 170. The copy in t->exclusion_column below has to hold
    // the same value.
    put_be(t->header + kV7ExclusionColumn, kExclusionPos + 1, 2);
    t->header[kV7ExclusionCount] = 1;
    t->header[kV7ExclusionValues] = kExcluded;
    t->exclusion_column = kExclusionPos + 1;
  }
  void TearDown() override {
    // Both releases need the table, so they run before the base class takes it down.
    wsidx_release_all(t);
    vdb7_wsindex_release(t);
    t->columns = nullptr;
    t->column_count = 0;
    TableRootTest::TearDown();
  }

  // Writes entry i of the header.
  void set_entry(uint32_t i, const EntrySpec& s) {
    uint8_t* e = t->header + kV7WordEntries + i * kV7WordEntrySize;
    // Wipes the whole entry, including any list page number put there by store_list, so for a
    // given i call set_entry first and store_list after it.
    std::memset(e, 0, kV7WordEntrySize);
    e[kWsEntryNumber] = static_cast<uint8_t>(i);
    e[kV7WordSortIndex] = kV7WordSortUpgraded;
    e[kV7WordWidthFlags] = static_cast<uint8_t>(s.width << kWsWidthShift | s.flags);
    e[kWsEntryMinLength] = static_cast<uint8_t>(s.min_length);
    // Longer text is cut at kWsEntryExtraSize; shorter text is followed by the zeros from the
    // memset.
    std::memcpy(e + kWsEntryExtraChars, s.extra.data(), std::min<size_t>(s.extra.size(), kWsEntryExtraSize));
    e[kV7WordColumnCount] = static_cast<uint8_t>(s.columns.size());
    for (size_t k = 0; k < s.columns.size(); ++k) {
      // The body column, given as {45, 120}, is stored as position 46 and length 120.
      put_be(e + kV7WordColumns + k * kV7WordColumnSize, s.columns[k].first + 1, 2);
      put_be(e + kV7WordColumns + k * kV7WordColumnSize + kWsColumnRefLength, s.columns[k].second, 2);
    }
    uint32_t total = 0;
    e[kV7WordKeyPartCount] = static_cast<uint8_t>(s.sort.size());
    for (size_t k = 0; k < s.sort.size(); ++k) {
      put_be(e + kV7WordKeyParts + k * kV7KeyPartSize, s.sort[k].first + 1, 2);
      // A sort part's length has a single byte, so it can be at most 255.
      e[kV7WordKeyParts + k * kV7KeyPartSize + kWsSortPartLength] = static_cast<uint8_t>(s.sort[k].second);
      total += s.sort[k].second;
    }
    // The sum of the part lengths, also in one byte: rank and title together give 4 + 40 = 44.
    e[kWsEntrySortLength] = static_cast<uint8_t>(total);
    // Taking the maximum lets entries be set in any order: setting entry 2 and then entry 0 leaves
    // the count at 3.
    t->header[kV7WordIndexCount] = static_cast<uint8_t>(std::max<uint32_t>(t->header[kV7WordIndexCount], i + 1));
  }
  uint8_t* entry(uint32_t i) { return t->header + kV7WordEntries + i * kV7WordEntrySize; }

  // Stores a word-list chain of one page (kind 'I', 'E' or 'M') and names it
  // in chain field `field` of entry i.
  void store_list(uint32_t i, uint32_t field, uint8_t kind, const std::string& data) {
    uint32_t page = 0;
    ASSERT_EQ(vdb7_alloc_page(t, &page), kStatusOk);
    // The list has to fit this one page: kWsListData + data.size() may not exceed page_size.
    std::vector<uint8_t> b(t->page_size, 0);
    b[kWsPageKind] = kV7KindWordList;
    put_be(b.data() + kWsListTotal, static_cast<uint32_t>(data.size()), 4);
    b[kWsListIndex] = static_cast<uint8_t>(i);
    b[kWsListKind] = kind;
    std::memcpy(b.data() + kWsListData, data.data(), data.size());
    ASSERT_EQ(vdb7_write_page(t, page, b.data()), kStatusOk);
    // Reached only once the page is written, since a failed ASSERT returns early and leaves the
    // entry's field as it was.
    put_be(entry(i) + field, page, 4);
  }

  // ---- The row store ----
  RowId add_row(const std::string& record) {
    // Page 0 means no data page yet; reporting it as full makes the first row allocate one.
    const uint32_t used = last_page_ == 0 ? t->slots_per_page : slots_used(last_page_);
    if (used >= t->slots_per_page) {
      uint32_t page = 0;
      EXPECT_EQ(vdb7_alloc_page(t, &page), kStatusOk);
      Vdb7PageHeader ph;
      ph.prev = last_page_;
      uint8_t head[kV7PageHeaderSize];
      vdb7_page_header_encode(ph, head, sizeof head);
      EXPECT_EQ(vdb7_write_page_header(t, page, head), kStatusOk);
      // The new page goes to the tail of the chain. Only the first page is named in the table
      // header; later ones are reached through their predecessor's next field.
      if (last_page_ != 0)
        set_next(last_page_, page);
      else
        put_be(t->header + kV7RoomChainHead, page, 4);
      put_be(t->header + kV7DataPages, get_be(t->header + kV7DataPages, 4) + 1, 4);
      last_page_ = page;
    }
    // Slots count from 0, so the number in use is also the next free slot: with 3 used, the row
    // takes slot 3 and the count becomes 4.
    const uint16_t slot = static_cast<uint16_t>(slots_used(last_page_));
    set_slots_used(last_page_, slot + 1);
    const RowId id{last_page_, slot};
    // Reads kWsRecord bytes whatever the string's size, so pass a full-length record such as
    // record() builds.
    EXPECT_EQ(vdb7_write_row(t, id, reinterpret_cast<const uint8_t*>(record.data()), kWsRecord), kStatusOk);
    put_be(t->header + kV7RowCount, get_be(t->header + kV7RowCount, 4) + 1, 4);
    rows[key_of(id)] = record;
    return id;
  }
  // Rewrites the row in place: its RowId and the header's row count stay the same.
  void update_row(RowId id, const std::string& record) {
    EXPECT_EQ(vdb7_write_row(t, id, reinterpret_cast<const uint8_t*>(record.data()), kWsRecord), kStatusOk);
    rows[key_of(id)] = record;
  }
  void delete_row(RowId id) {
    // Only one byte, the mark, is written. The page's slot count is not lowered, so add_row does
    // not hand the slot out again.
    const uint8_t mark = kV7FreeSlotMark;
    EXPECT_EQ(vdb7_write_row(t, id, &mark, 1), kStatusOk);
    put_be(t->header + kV7RowCount, get_be(t->header + kV7RowCount, 4) - 1, 4);
    rows.erase(key_of(id));
  }
  static std::string record(const std::string& rank, const std::string& title, const std::string& body, uint32_t number,
                            bool excluded = false) {
    std::string r(kWsRecord, ' ');
    // Pads or cuts to exactly four characters: "7" becomes "7   " and "12345" becomes "1234".
    r.replace(kRankPos, kRankLen, (rank + "    ").substr(0, kRankLen));
    // The replaced span and the inserted text are cut to the same length, so the record stays 200
    // bytes and a short title keeps its trailing blanks.
    r.replace(kTitlePos, std::min<size_t>(title.size(), kTitleLen), title.substr(0, kTitleLen));
    r.replace(kBodyPos, std::min<size_t>(body.size(), kBodyLen), body.substr(0, kBodyLen));
    uint8_t n[4];
    put_be(n, number, 4);
    r.replace(kNumberPos, 4, reinterpret_cast<const char*>(n), 4);
    r[kExclusionPos] = excluded ? static_cast<char>(kExcluded) : ' ';
    return r;
  }

  NewTable h;
  VdbTable* t = nullptr;
  ColumnDesc cols[6]{};
  // The expected content of the live rows, kept in step by add_row, update_row and delete_row.
  std::map<RowKey, std::string> rows;

 private:
  uint32_t slots_used(uint32_t page) {
    uint8_t head[kV7PageHeaderSize];
    EXPECT_EQ(vdb7_read_page_header(t, page, head), kStatusOk);
    return get_be(head + kV7PageSlotsUsed, 2);
  }
  void set_slots_used(uint32_t page, uint32_t n) {
    // Reads the header, changes one field and writes it back, so the page's chain links survive.
    uint8_t head[kV7PageHeaderSize];
    EXPECT_EQ(vdb7_read_page_header(t, page, head), kStatusOk);
    put_be(head + kV7PageSlotsUsed, n, 2);
    EXPECT_EQ(vdb7_write_page_header(t, page, head), kStatusOk);
  }
  void set_next(uint32_t page, uint32_t next) {
    uint8_t head[kV7PageHeaderSize];
    EXPECT_EQ(vdb7_read_page_header(t, page, head), kStatusOk);
    put_be(head + kV7PageNext, next, 4);
    EXPECT_EQ(vdb7_write_page_header(t, page, head), kStatusOk);
  }
  // Tail of the data page chain, where add_row puts the next row; 0 until the first row is added.
  uint32_t last_page_ = 0;
};

}  // namespace vorn::test
