// Bulk builds of type-7 B+-trees: the trees a rebuild lays out from sorted
// keys against the trees the same rows built key by key; leaves filled to
// the packing; CREATE INDEX over equal keys leaving no trace of the index;
// packings without room refused before anything is written.
#include "storage/t7/vdb7_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/base/bytes.h"
#include "storage/old/vdb_old_create.h"
#include "storage/t7/vdb7_create.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_page.h"
#include "storage/t7/vdb7_record.h"
#include "storage/t7/vdb7_scan.h"
#include "storage/t7/vdb7_tree.h"
#include "storage/t7/vdb7_tree_maint.h"
#include "storage/t7/vdb7_verify.h"
#include "storage/tests/vdb_new_table.h"
#include "storage/tests/vdb_old_test_file.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;

// Records of 16 bytes: byte 0 status, positions 2-7 a unique key (index 1),
// 8-13 the same number written backwards (index 2), 14-15 a group of few
// values.
constexpr int32_t kRecordLength = 16;

Bytes make_record(uint32_t n, uint32_t group) {
  Bytes r(kRecordLength, 0);
  char k[16];
  std::snprintf(k, sizeof k, "%06u", n % 1000000);
  std::memcpy(&r[1], k, 6);
  for (int i = 0; i < 6; ++i) r[7 + i] = static_cast<uint8_t>(k[5 - i]);
  r[13] = static_cast<uint8_t>('A' + group % 26);
  r[14] = 'g';
  return r;
}

Bytes spec(uint16_t position, uint8_t length) {
  Bytes b(kV7SpecSize, 0);
  b[kV7SpecKind] = kV7SpecUnique;
  put_be(&b[kV7SpecParts], position, 2);
  b[kV7SpecParts + 2] = length;
  return b;
}

// One entry of a leaf: key, page, slot.
using Entry = std::tuple<Bytes, uint32_t, uint32_t>;

// The leaves of index i (0-based) along the chain.
std::vector<std::vector<Entry>> leaves_of(VdbTable* t, int32_t i) {
  std::vector<std::vector<Entry>> out;
  const uint8_t* d = vdb7_index_desc(t, i);
  const uint32_t k = d[kV7DescKeyLength];
  Bytes page(t->page_size);
  uint32_t p = get_be(d + kV7DescFirstLeaf, 4);
  while (p != 0 && out.size() < 100000) {
    EXPECT_EQ(vdb7_read_page(t, p, page.data()), kStatusOk);
    EXPECT_EQ(page[kV7TreeKind], kV7KindIndexLeaf);
    std::vector<Entry> leaf;
    for (uint32_t e = 0; e < get_be(&page[kV7TreeCount], 2); ++e) {
      const uint8_t* at = &page[kV7LeafEntries + e * (k + kV7LeafEntryExtra)];
      leaf.emplace_back(Bytes(at, at + k), get_be(at + k + kV7LeafEntryPage, 4), get_be(at + k + kV7LeafEntrySlot, 2));
    }
    out.push_back(leaf);
    p = get_be(&page[kV7LeafNext], 4);
  }
  return out;
}

// The pages of index i's tree: its leaves and the index-set nodes above them.
uint32_t tree_pages(VdbTable* t, int32_t i) {
  const uint8_t* d = vdb7_index_desc(t, i);
  const uint32_t k = d[kV7DescKeyLength];
  uint32_t pages = 0;
  Bytes page(t->page_size);
  std::vector<uint32_t> pending{get_be(d + kV7DescRoot, 4)};
  while (!pending.empty() && pages < 100000) {
    const uint32_t p = pending.back();
    pending.pop_back();
    EXPECT_EQ(vdb7_read_page(t, p, page.data()), kStatusOk);
    ++pages;
    if (page[kV7TreeKind] != kV7KindIndexNode) continue;
    pending.push_back(get_be(&page[kV7NodeChild0], 4));
    for (uint32_t e = 0; e < get_be(&page[kV7TreeCount], 2); ++e)
      pending.push_back(get_be(&page[kV7NodeEntries + e * (k + kV7NodeChildWidth) + k], 4));
  }
  return pages;
}

std::vector<Entry> flat(const std::vector<std::vector<Entry>>& leaves) {
  std::vector<Entry> out;
  for (const auto& l : leaves) out.insert(out.end(), l.begin(), l.end());
  return out;
}

class Vdb7Build : public ::testing::Test {
 protected:
  test::TempDir root{true};
  std::unique_ptr<test::NewTable> h = std::make_unique<test::NewTable>();
  VdbTable* t = nullptr;

  // The order the rows are loaded in, by their first key (in key order but
  // one: the row half-way swapped with the last).
  enum class Order { kShuffled, kAscending, kDescending, kAscendingButOne };

  // A table of rows records (loaded without keys) with the two unique
  // indexes, at packing; a table made before is closed and a new one made.
  void make(uint32_t rows, int32_t pack, unsigned seed, Order order = Order::kShuffled) {
    if (t != nullptr) h = std::make_unique<test::NewTable>();
    Bytes specs = spec(2, 6);
    const Bytes second = spec(8, 6);
    specs.insert(specs.end(), second.begin(), second.end());
    const std::string name = "/built" + std::to_string(++made_);
    ASSERT_EQ(table_file_create(h->t, made_ == 1 ? "/built" : name.c_str(), static_cast<int32_t>(rows + 10),
                                kRecordLength, specs.data(), static_cast<int32_t>(specs.size()), 8, pack, 1,
                                kCreateFormat7, nullptr, 0, 0, 0),
              kStatusOk);
    t = h->t;
    t->header[kV7AutoExtend] = 0x40 | 20;
    ASSERT_EQ(vdb7_write_header(t, true), kStatusOk);
    std::vector<uint32_t> keys(rows);
    for (uint32_t i = 0; i < rows; ++i) keys[i] = i * 13 + 1;
    std::mt19937 rng(seed);
    if (order == Order::kShuffled) std::shuffle(keys.begin(), keys.end(), rng);
    if (order == Order::kDescending) std::reverse(keys.begin(), keys.end());
    if (order == Order::kAscendingButOne && rows > 1) std::swap(keys[rows / 2], keys[rows - 1]);
    Bytes all;
    for (uint32_t i = 0; i < rows; ++i) {
      const Bytes r = make_record(keys[i], i % 3);
      all.insert(all.end(), r.begin(), r.end());
    }
    if (rows > 0) {
      int32_t count = static_cast<int32_t>(rows);
      ASSERT_EQ(vdb7_write_batch(t, RowId{}, &count, all.data(), static_cast<int32_t>(all.size())), kStatusOk);
      ASSERT_EQ(count, static_cast<int32_t>(rows));
    }
    ASSERT_EQ(vdb7_read_header(t, true), kStatusOk);
  }
  int made_ = 0;
  // A third index (0-based 2) over length bytes from position, filled into
  // the header buffer as CREATE INDEX fills it before the build.
  void describe_third_index(uint16_t position, uint8_t length) {
    t->header[kV7IndexCount] = 3;
    uint8_t* d = vdb7_index_desc(t, 2);
    std::memset(d, 0, kV7IndexDescSize);
    d[kV7DescIndexNumber] = 2;
    d[kV7DescKeyLength] = length;
    d[kV7DescKeyPartCount] = 1;
    put_be(d + kV7DescKeyParts + kV7KeyPartPosition, position, 2);
    d[kV7DescKeyParts + kV7KeyPartLen] = length;
    put_be(d + kV7DescNodeCapacity, (t->page_size - 16) / (length + 4u), 2);
    put_be(d + kV7DescLeafCapacity, (t->page_size - 20) / (length + 7u), 2);
  }

  // The file cut or grown to hold `spare` pages beyond its high-water page,
  // as CREATE INDEX grows it for a new index.
  void spare_pages(uint32_t spare) {
    const uint32_t pages = get_be(t->header + kV7HighWaterPage, 4) + spare;
    std::error_code error;
    std::filesystem::resize_file(root.file(std::string(t->path).substr(1)), uint64_t{pages} * t->page_size, error);
    ASSERT_FALSE(error) << error.message();
    put_be(t->header + kV7FilePages, pages, 4);
    ASSERT_EQ(vdb7_write_header(t, false), kStatusOk);
  }

  // Every row's keys inserted one by one into indexes 0 and 1, the rows
  // taken in the order of the data-page chains.
  void key_by_key() {
    static std::vector<std::pair<Bytes, RowId>>* rows;
    std::vector<std::pair<Bytes, RowId>> found;
    rows = &found;
    IndexBuild b{};
    b.key_callback = [](VdbTable* table, IndexBuild*, const uint8_t* row, RowId id) {
      rows->emplace_back(Bytes(row, row + table->record_length), id);
      return kStatusOk;
    };
    ASSERT_EQ(vdb7_scan_data_chain(t, &b, true), kStatusOk);
    ASSERT_EQ(vdb7_scan_data_chain(t, &b, false), kStatusOk);
    ASSERT_EQ(found.size(), b.rows);
    for (const auto& [record, id] : found) {
      for (int32_t i = 0; i < 2; ++i) {
        Bytes key(6);
        ASSERT_EQ(vdb7_key_build(t, key.data(), record.data(), kRecordLength, i, &id), kStatusOk);
        ASSERT_EQ(vdb7_key_insert(t, key.data(), id, i), kStatusOk);
      }
      ASSERT_EQ(vdb7_write_header(t, false), kStatusOk);
    }
  }
};

TEST_F(Vdb7Build, RebuiltTreesHoldTheKeyByKeyEntriesInKeyOrderInFewerFullerLeaves) {
  make(3000, 90, 1717);
  key_by_key();
  const auto by_key0 = leaves_of(t, 0), by_key1 = leaves_of(t, 1);
  ASSERT_EQ(vdb7_rebuild_btrees(t, 0, 0), kStatusOk);
  ASSERT_EQ(vdb7_write_header(t, false), kStatusOk);
  const std::vector<std::vector<Entry>>* before[] = {&by_key0, &by_key1};
  for (int32_t i = 0; i < 2; ++i) {
    SCOPED_TRACE("index " + std::to_string(i + 1));
    const auto built = leaves_of(t, i);
    EXPECT_EQ(flat(built), flat(*before[i]));
    EXPECT_EQ(flat(built).size(), 3000u);
    EXPECT_LT(built.size(), before[i]->size());
    const uint32_t fill = get_be(vdb7_index_desc(t, i) + kV7DescLeafCapacity, 2) * 90 / 100;
    for (size_t l = 0; l + 1 < built.size(); ++l) EXPECT_EQ(built[l].size(), fill) << "leaf " << l;
    EXPECT_EQ(get_be(vdb7_index_desc(t, i) + kV7DescKeyCount, 4), 3000u);
    // Every key is found through the new tree.
    for (const Entry& e : flat(built)) {
      RowId id{};
      ASSERT_EQ(vdb7_find_key(t, i + 1, std::get<0>(e).data(), 6, 0, &id), kStatusOk);
      EXPECT_EQ(id.page, std::get<1>(e));
      EXPECT_EQ(id.slot, std::get<2>(e));
    }
  }
}

// The rebuild against the key-by-key trees of the same rows, whatever order
// the rows came in, whether the key records stay in memory or a small budget
// sends them through the work file, and with a key part in descending order.
TEST_F(Vdb7Build, ABulkBuildHoldsTheKeyByKeyEntriesWhateverTheRowOrderBudgetOrKeyDirection) {
  struct Case {
    const char* name;
    Order order;
    int32_t budget;  // 0: the build's default
    bool descending;
    int32_t rebuilt;  // the index rebuilt (1-based), 0 both
  } cases[] = {
      {"rows in key order", Order::kAscending, 0, false, 0},
      {"rows in key order, the first index alone", Order::kAscending, 0, false, 1},
      {"rows in reverse key order", Order::kDescending, 0, false, 0},
      {"rows in reverse key order, the second index alone", Order::kDescending, 0, false, 2},
      {"rows shuffled", Order::kShuffled, 0, false, 0},
      {"a budget that sends the keys through the work file", Order::kShuffled, 4096, false, 0},
      {"rows in key order through the work file", Order::kAscending, 4096, false, 1},
      {"a descending key part", Order::kShuffled, 0, true, 0},
      {"a descending key part, rows in reverse, through the work file", Order::kDescending, 4096, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(2000, 90, 1730, c.order);
    if (c.descending) {
      vdb7_index_desc(t, 1)[kV7DescKeyParts + kV7KeyPartFlags] |= kV7KeyPartDescending;
      ASSERT_EQ(vdb7_write_header(t, false), kStatusOk);
    }
    key_by_key();
    const auto by_key0 = flat(leaves_of(t, 0)), by_key1 = flat(leaves_of(t, 1));
    ASSERT_EQ(vdb7_rebuild_btrees(t, c.rebuilt, c.budget), kStatusOk);
    EXPECT_EQ(flat(leaves_of(t, 0)), by_key0);
    EXPECT_EQ(flat(leaves_of(t, 1)), by_key1);
    EXPECT_EQ(by_key1.size(), 2000u);
    // Descending, the leaves begin with the largest key: its bytes stored
    // inverted.
    if (c.descending) {
      Bytes first = std::get<0>(by_key1.front()), last = std::get<0>(by_key1.back());
      for (auto* k : {&first, &last})
        for (uint8_t& byte : *k) byte = static_cast<uint8_t>(~byte);
      EXPECT_GT(first, last);
    }
  }
}

// Equal keys in one index: the rebuild reports them, and the index holds
// every row, equal keys ordered by their row ids; the same through the work
// file.
TEST_F(Vdb7Build, EqualKeysAreOrderedByRowIdInMemoryAndThroughTheWorkFile) {
  for (const int32_t budget : {0, 2048}) {
    SCOPED_TRACE(budget == 0 ? "in memory" : "through the work file");
    make(900, 80, 1731);
    // Index 2 on the group byte (three values).
    uint8_t* d = vdb7_index_desc(t, 1);
    put_be(d + kV7DescKeyParts + kV7KeyPartPosition, 14, 2);
    d[kV7DescKeyParts + kV7KeyPartLen] = 1;
    d[kV7DescKeyLength] = 1;
    put_be(d + kV7DescNodeCapacity, (t->page_size - 16) / (1 + 4u), 2);
    put_be(d + kV7DescLeafCapacity, (t->page_size - 20) / (1 + 7u), 2);
    std::vector<Entry> expect;
    static std::vector<Entry>* rows;
    rows = &expect;
    IndexBuild b{};
    b.key_callback = [](VdbTable*, IndexBuild*, const uint8_t* row, RowId id) {
      rows->emplace_back(Bytes(row + 13, row + 14), id.page, id.slot);
      return kStatusOk;
    };
    ASSERT_EQ(vdb7_scan_data_chain(t, &b, true), kStatusOk);
    ASSERT_EQ(vdb7_scan_data_chain(t, &b, false), kStatusOk);
    std::sort(expect.begin(), expect.end());
    EXPECT_EQ(vdb7_rebuild_btrees(t, 2, budget), kV7BuildDuplicates);
    EXPECT_EQ(flat(leaves_of(t, 1)), expect);
  }
}

TEST_F(Vdb7Build, LeavesOfAHundredAtHalfPackingGiveFiftyFiftyTwentyUnderOneNode) {
  make(120, 50, 1718);
  uint8_t* d = vdb7_index_desc(t, 0);
  put_be(d + kV7DescLeafCapacity, 100, 2);
  ASSERT_EQ(vdb7_rebuild_btrees(t, 1, 0), kStatusOk);
  const auto leaves = leaves_of(t, 0);
  ASSERT_EQ(leaves.size(), 3u);
  EXPECT_EQ(leaves[0].size(), 50u);
  EXPECT_EQ(leaves[1].size(), 50u);
  EXPECT_EQ(leaves[2].size(), 20u);
  EXPECT_EQ(d[kV7DescHeight], 2);
  Bytes node(t->page_size);
  ASSERT_EQ(vdb7_read_page(t, get_be(d + kV7DescRoot, 4), node.data()), kStatusOk);
  EXPECT_EQ(node[kV7TreeKind], kV7KindIndexNode);
  EXPECT_EQ(get_be(&node[kV7TreeCount], 2), 2u);
  EXPECT_EQ(get_be(&node[kV7NodeChild0], 4), get_be(d + kV7DescFirstLeaf, 4));
  EXPECT_EQ(Bytes(&node[kV7NodeEntries], &node[kV7NodeEntries + 6]), std::get<0>(leaves[1][0]));
  EXPECT_EQ(Bytes(&node[kV7NodeEntries + 10], &node[kV7NodeEntries + 16]), std::get<0>(leaves[2][0]));
  // A fill of exactly the rows: one leaf, the root.
  put_be(d + kV7DescLeafCapacity, 240, 2);
  ASSERT_EQ(vdb7_rebuild_btrees(t, 1, 0), kStatusOk);
  EXPECT_EQ(leaves_of(t, 0).size(), 1u);
  EXPECT_EQ(d[kV7DescHeight], 1);
  EXPECT_EQ(get_be(d + kV7DescRoot, 4), get_be(d + kV7DescFirstLeaf, 4));
}

// Nodes and leaves of two: 22 rows give 11 leaves under nodes of 2, 2, 2
// and 1 keys, those under nodes of 2 keys and none, under a root of one
// key. Emptying the last leaf leaves its node without keys under a parent
// without keys: the node has no partner to merge with and stays as it is.
TEST_F(Vdb7Build, ADeletionUnderANodeWithoutKeysLeavesTheNodeAndKeepsEveryOtherKey) {
  make(22, 100, 1725);
  uint8_t* d = vdb7_index_desc(t, 0);
  put_be(d + kV7DescLeafCapacity, 2, 2);
  put_be(d + kV7DescNodeCapacity, 2, 2);
  ASSERT_EQ(vdb7_rebuild_btrees(t, 1, 0), kStatusOk);
  ASSERT_EQ(d[kV7DescHeight], 4);
  Bytes node(t->page_size);
  ASSERT_EQ(vdb7_read_page(t, get_be(d + kV7DescRoot, 4), node.data()), kStatusOk);
  ASSERT_EQ(get_be(&node[kV7TreeCount], 2), 1u);
  const uint32_t bare = get_be(&node[kV7NodeEntries + 6], 4);  // the root's last child
  ASSERT_EQ(vdb7_read_page(t, bare, node.data()), kStatusOk);
  ASSERT_EQ(get_be(&node[kV7TreeCount], 2), 0u);
  const auto before = flat(leaves_of(t, 0));
  ASSERT_EQ(before.size(), 22u);
  for (size_t i = 20; i < 22; ++i) {
    const auto& [key, page, slot] = before[i];
    ASSERT_EQ(vdb7_key_delete(t, key.data(), RowId{page, slot}, 0), kStatusOk) << i;
    ASSERT_EQ(vdb7_write_header(t, false), kStatusOk);
  }
  const std::vector<Entry> kept(before.begin(), before.begin() + 20);
  EXPECT_EQ(flat(leaves_of(t, 0)), kept);
  for (const auto& [key, page, slot] : kept) {
    RowId id{};
    ASSERT_EQ(vdb7_find_key(t, 1, key.data(), 6, 0, &id), kStatusOk);
    EXPECT_EQ(id, (RowId{page, slot}));
  }
}

TEST_F(Vdb7Build, CreateIndexOverEqualKeysLeavesNoTraceOfTheIndexAndAUniqueOneIsBuilt) {
  make(500, 80, 1719);
  const Bytes filed(t->header, t->header + t->header_short_size);
  const uint32_t free_head = get_be(t->header + kV7FreePageHead, 4), high = get_be(t->header + kV7HighWaterPage, 4);
  (void)free_head;
  // A third index on the group byte: equal keys.
  const auto fill_desc = [&](uint16_t position, uint8_t length) { describe_third_index(position, length); };
  fill_desc(14, 1);
  EXPECT_EQ(vdb7_index_build(t, 2), kV7BuildCreateDuplicates);
  ASSERT_EQ(vdb7_write_header(t, false), kStatusOk);
  // The slot and the count as before; the pages the tree took are free again
  // (the high-water page moved, the pages sit on the free chain).
  Bytes now(t->page_size);
  EXPECT_EQ(t->header[kV7IndexCount], filed[kV7IndexCount]);
  EXPECT_EQ(Bytes(vdb7_index_desc(t, 2), vdb7_index_desc(t, 2) + kV7IndexDescSize),
            Bytes(filed.begin() + kV7IndexDescs + 2 * kV7IndexDescSize,
                  filed.begin() + kV7IndexDescs + 3 * kV7IndexDescSize));
  uint32_t freed = 0;
  for (uint32_t p = get_be(t->header + kV7FreePageHead, 4); p != 0 && freed < 100000; ++freed) {
    ASSERT_EQ(vdb7_read_page(t, p, now.data()), kStatusOk);
    p = get_be(&now[kV7FreeNext], 4);
  }
  EXPECT_EQ(freed, get_be(t->header + kV7HighWaterPage, 4) - high);
  // On the unique key, positions 2-7: built, the same entries as index 1.
  fill_desc(2, 6);
  ASSERT_EQ(vdb7_index_build(t, 2), kStatusOk);
  EXPECT_EQ(flat(leaves_of(t, 2)).size(), 500u);
  ASSERT_EQ(vdb7_rebuild_btrees(t, 1, 0), kStatusOk);
  EXPECT_EQ(flat(leaves_of(t, 2)), flat(leaves_of(t, 0)));
}

TEST_F(Vdb7Build, APackingWithoutRoomIsRefusedBeforeAnythingIsWrittenAndNoRowsGiveEmptyLeaves) {
  make(50, 80, 1720);
  t->header[kV7Packing] = 0;
  const Bytes before = test::file_bytes(root.file("built.vdb"));
  EXPECT_EQ(vdb7_rebuild_btrees(t, 0, 0), kV7BuildPacking);
  EXPECT_EQ(test::file_bytes(root.file("built.vdb")), before);
  EXPECT_EQ(vdb7_rebuild_btrees(t, 3, 0), kV7BuildIndexNumber);
  test::NewTable empty;
  const Bytes s1 = spec(2, 6);
  ASSERT_EQ(table_file_create(empty.t, "/empty", 10, kRecordLength, s1.data(), kV7SpecSize, 8, 80, 1, kCreateFormat7,
                              nullptr, 0, 0, 0),
            kStatusOk);
  ASSERT_EQ(vdb7_rebuild_btrees(empty.t, 0, 0), kStatusOk);
  const uint8_t* d = vdb7_index_desc(empty.t, 0);
  EXPECT_EQ(d[kV7DescHeight], 1);
  EXPECT_EQ(get_be(d + kV7DescKeyCount, 4), 0u);
  EXPECT_NE(get_be(d + kV7DescRoot, 4), 0u);
  EXPECT_EQ(get_be(d + kV7DescRoot, 4), get_be(d + kV7DescFirstLeaf, 4));
  EXPECT_EQ(get_be(d + kV7DescRoot, 4), get_be(d + kV7DescLastLeaf, 4));
}

// A packing above 100 would fill leaves and nodes past their pages: the
// header read refuses it as damaged, and a build from a header changed in
// memory refuses it too, before anything is written.
TEST_F(Vdb7Build, APackingAbove100IsRefusedAsDamageBeforeAnythingIsWritten) {
  make(300, 80, 1724);
  const Bytes clean = test::file_bytes(root.file("built.vdb"));
  for (const uint8_t packing : {uint8_t{101}, uint8_t{255}}) {
    SCOPED_TRACE(packing);
    test::put_file(root.file("built.vdb"), clean);
    ASSERT_EQ(vdb7_write_at(t, kV7Packing, &packing, 1), kStatusOk);
    const Bytes damaged = test::file_bytes(root.file("built.vdb"));
    EXPECT_EQ(t->ops->vdb_op_rebuild_indexes(t, 1, 0, 0, 0), kV7StatusPacking);
    t->ops->vdb_op_end_update(t, 0);
    EXPECT_EQ(test::file_bytes(root.file("built.vdb")), damaged);
    test::put_file(root.file("built.vdb"), clean);
    ASSERT_EQ(vdb7_read_header(t, true), kStatusOk);
    t->header[kV7Packing] = packing;
    EXPECT_EQ(vdb7_rebuild_btrees(t, 0, 0), kV7StatusPacking);
    EXPECT_EQ(test::file_bytes(root.file("built.vdb")), clean);
  }
}

// Slot 13: the running marker from the start; the time of the rebuild only
// when it completes.
TEST_F(Vdb7Build, RebuildSlotLeavesTheRunningMarkerWhenItFailsAndTheTimeWhenItCompletes) {
  make(200, 80, 1722);
  const auto file_stamp = [&] {
    uint8_t b[4];
    EXPECT_EQ(vdb7_read_at(t, kV7StampSeconds, b, 4), kStatusOk);
    return get_be(b, 4);
  };
  ASSERT_EQ(t->ops->vdb_op_rebuild_indexes(t, 1, 0, 0, 0), kStatusOk);
  t->ops->vdb_op_end_update(t, 0);
  EXPECT_NE(file_stamp(), kV7RebuildRunning);
  EXPECT_EQ(flat(leaves_of(t, 0)).size(), 200u);
  EXPECT_EQ(t->ops->vdb_op_rebuild_indexes(t, 5, 3, 0, 0), kV7BuildIndexNumber);
  t->ops->vdb_op_end_update(t, 0);
  EXPECT_EQ(file_stamp(), kV7RebuildRunning);
  // A second rebuild completes it.
  ASSERT_EQ(t->ops->vdb_op_rebuild_indexes(t, 5, 2, 0, 0), kStatusOk);
  t->ops->vdb_op_end_update(t, 0);
  EXPECT_NE(file_stamp(), kV7RebuildRunning);
  EXPECT_EQ(flat(leaves_of(t, 1)).size(), 200u);
}

TEST_F(Vdb7Build, CreateIndexWhoseWriteFailsLeavesTheSlotAsFiledAndBuildsWholeAfterwards) {
  // 20,000 rows give forty leaves on neighbouring pages under one node; each
  // round fails the next write of the build, until a build makes fewer
  // writes than the round's number. Shuffled rows go through the work file;
  // rows in key order, with room in the file for the tree, are laid out in
  // the leaves as they come.
  for (const Order order : {Order::kShuffled, Order::kAscending}) {
    SCOPED_TRACE(order == Order::kShuffled ? "rows shuffled" : "rows in key order");
    bool completed = false;
    for (int failing = 1; failing <= 50 && !completed; ++failing) {
      SCOPED_TRACE(failing);
      make(20000, 80, 1725, order);
      ASSERT_EQ(vdb7_rebuild_btrees(t, 0, 0), kStatusOk);
      if (order == Order::kAscending) spare_pages(100);
      const Bytes filed(vdb7_index_desc(t, 2), vdb7_index_desc(t, 2) + kV7IndexDescSize);
      const uint8_t filed_count = t->header[kV7IndexCount];
      describe_third_index(2, 6);
      {
        test::FaultInjection fail(test::FaultCall::kPwrite, failing, EIO);
        const StatusCode s = vdb7_index_build(t, 2);
        completed = fail.failed() == 0;
        if (completed) {
          EXPECT_EQ(s, kStatusOk);
          continue;
        }
        EXPECT_NE(s, kStatusOk);
      }
      EXPECT_EQ(t->header[kV7IndexCount], filed_count);
      EXPECT_EQ(Bytes(vdb7_index_desc(t, 2), vdb7_index_desc(t, 2) + kV7IndexDescSize), filed);
      describe_third_index(2, 6);
      ASSERT_EQ(vdb7_index_build(t, 2), kStatusOk);
      ASSERT_EQ(vdb7_write_header(t, false), kStatusOk);
      EXPECT_EQ(flat(leaves_of(t, 2)).size(), 20000u);
      EXPECT_EQ(flat(leaves_of(t, 2)), flat(leaves_of(t, 0)));
      EXPECT_EQ(vdb7_verify_sequence_sets(t, true), kStatusOk);
    }
    EXPECT_TRUE(completed);
  }
}

// CREATE INDEX on a file without free pages, over rows in key order, over
// rows in key order but one half-way, on a file that holds fewer pages than
// the tree takes, and over shuffled rows: the index holds every row in key
// order, and its tree takes the pages from the high-water page on, no page
// more (none is lost to a layout begun as the rows came and then given up).
TEST_F(Vdb7Build, CreateIndexTakesEveryRowInKeyOrderAndNoPageBeyondItsTreeWhateverTheRowOrder) {
  struct Case {
    const char* name;
    Order order;
    uint32_t spare_pages;  // the pages the file holds beyond its high-water page (the tree takes 41)
  } cases[] = {
      {"rows in key order", Order::kAscending, 100},
      {"rows in key order but one half-way", Order::kAscendingButOne, 100},
      {"rows in key order, the file three pages short of the tree", Order::kAscending, 3},
      {"rows shuffled", Order::kShuffled, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    make(20000, 80, 1726, c.order);
    ASSERT_EQ(vdb7_rebuild_btrees(t, 0, 0), kStatusOk);
    ASSERT_EQ(get_be(t->header + kV7FreePageHead, 4), 0u);
    const uint32_t high = get_be(t->header + kV7HighWaterPage, 4);
    spare_pages(c.spare_pages);
    describe_third_index(2, 6);
    ASSERT_EQ(vdb7_index_build(t, 2), kStatusOk);
    ASSERT_EQ(vdb7_write_header(t, false), kStatusOk);
    const auto entries = flat(leaves_of(t, 2));
    EXPECT_EQ(entries.size(), 20000u);
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
    EXPECT_EQ(entries, flat(leaves_of(t, 0)));
    EXPECT_EQ(vdb7_verify_sequence_sets(t, true), kStatusOk);
    EXPECT_EQ(get_be(t->header + kV7HighWaterPage, 4) - high, tree_pages(t, 2));
    EXPECT_EQ(get_be(t->header + kV7FreePageHead, 4), 0u);
  }
}

TEST_F(Vdb7Build, RebuildWhoseMarkerWriteFailsWritesTheHeaderOnceMore) {
  make(200, 80, 1724);
  const auto file_stamp = [&] {
    uint8_t b[4];
    EXPECT_EQ(vdb7_read_at(t, kV7StampSeconds, b, 4), kStatusOk);
    return get_be(b, 4);
  };
  StatusCode s = kStatusOk;
  {
    test::FaultInjection fail(test::FaultCall::kPwrite, 1, EIO);
    s = t->ops->vdb_op_rebuild_indexes(t, 1, 0, 0, 0);
    EXPECT_EQ(fail.failed(), 1);
    EXPECT_EQ(fail.calls(), 2);
  }
  EXPECT_NE(s, kStatusOk);
  t->ops->vdb_op_end_update(t, 0);
  EXPECT_EQ(file_stamp(), kV7RebuildRunning);
}

TEST_F(Vdb7Build, AnEmptySlotOnAFullPageIsAFaultOfTheChainNotItsEnd) {
  make(3000, 90, 1723);
  const uint32_t full = get_be(t->header + kV7FullChainHead, 4);
  ASSERT_NE(full, 0u);
  const uint8_t deleted = 0xFF;
  ASSERT_EQ(vdb7_write_at(t, uint64_t{full} * t->page_size + t->slot_offsets[3], &deleted, 1), kStatusOk);
  IndexBuild b{};
  b.key_callback = [](VdbTable*, IndexBuild*, const uint8_t*, RowId) { return kStatusOk; };
  EXPECT_EQ(vdb7_scan_data_chain(t, &b, true), kV7BuildDataChain);
  EXPECT_EQ(b.rows, 3u);  // the rows before the empty slot, and no further
}

// A chain of full pages laid out by batch loads is read from its lowest page
// up; one whose run of pages is broken by a link (a page left out of the
// chain) is walked as a chain instead, in memory and through the work file,
// and the index holds the rows of the chain, none of the page left out.
TEST_F(Vdb7Build, AFullChainWhoseRunOfPagesIsBrokenByALinkIsIndexedAsTheChainHoldsIt) {
  for (const int32_t budget : {0, 4096}) {
    SCOPED_TRACE("budget " + std::to_string(budget));
    make(3000, 90, 1731, Order::kAscending);
    const uint32_t head = get_be(t->header + kV7FullChainHead, 4);
    ASSERT_GE(head, kV7FirstDataPage + 4);
    // The page below the head links past the next one down.
    uint8_t next[4];
    put_be(next, head - 3, 4);
    ASSERT_EQ(vdb7_write_at(t, uint64_t{head - 1} * t->page_size + kV7PageNext, next, 4), kStatusOk);
    IndexBuild walk{};
    walk.key_callback = [](VdbTable*, IndexBuild*, const uint8_t*, RowId) { return kStatusOk; };
    ASSERT_EQ(vdb7_scan_data_chain(t, &walk, true), kStatusOk);
    ASSERT_EQ(vdb7_scan_data_chain(t, &walk, false), kStatusOk);
    ASSERT_LT(walk.rows, 3000u);
    ASSERT_EQ(vdb7_rebuild_btrees(t, 1, budget), kStatusOk);
    const auto entries = flat(leaves_of(t, 0));
    EXPECT_EQ(entries.size(), walk.rows);
    EXPECT_EQ(get_be(vdb7_index_desc(t, 0) + kV7DescKeyCount, 4), walk.rows);
    EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
    for (const Entry& e : entries) ASSERT_NE(std::get<1>(e), head - 2);
  }
}

// The handle that created the file reads whole records in physical order
// after a batch load: every row, with its RowId, none of them zero.
TEST_F(Vdb7Build, TheCreatingHandleReadsEveryBatchLoadedRowInPhysicalOrder) {
  make(500, 80, 1724);
  // The unique keys (bytes 1-6) of the rows loaded.
  std::vector<Bytes> expected;
  for (uint32_t i = 0; i < 500; ++i) {
    const Bytes r = make_record(i * 13 + 1, 0);
    expected.emplace_back(r.begin() + 1, r.begin() + 7);
  }
  std::sort(expected.begin(), expected.end());
  std::vector<Bytes> read;
  Bytes rec(kRecordLength, 0);
  RowId id{};
  for (StatusCode s = t->ops->vdb_op_read_sequential(t, 1, rec.data(), &id); s == kStatusOk;
       s = t->ops->vdb_op_read_sequential(t, 0, rec.data(), &id)) {
    ASSERT_GE(id.page, kV7FirstDataPage);
    Bytes stored(kRecordLength);
    ASSERT_EQ(vdb7_read_row(t, id, stored.data(), kRecordLength), kStatusOk);
    EXPECT_EQ(rec, stored);
    read.emplace_back(rec.begin() + 1, rec.begin() + 7);
    ASSERT_LE(read.size(), 500u);
  }
  std::sort(read.begin(), read.end());
  EXPECT_EQ(read, expected);
}

}  // namespace
}  // namespace vorn
