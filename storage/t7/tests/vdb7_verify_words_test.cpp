// Verification of a type-7 file's word index: a table of deliberate damages
// to a bulk-built word index (a two-level WS tree over leaves of at most 30
// words, runs of at most 7 row ids a page), each made at the offsets of the
// word-index layout, found by the phases that walk the WS sequence set deep
// and the WS index set, and mended by rebuilding the word indexes, after
// which both phases are clean.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "storage/core/vdb_table.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_page.h"
#include "storage/t7/vdb7_rebuild.h"
#include "storage/t7/vdb7_verify.h"
#include "storage/words/tests/ws_test_table.h"
#include "storage/words/vdb_words_layout.h"
#include "storage/words/vdb_wsidx.h"

namespace vorn {
namespace {

constexpr uint32_t kWidth = 8;  // the word width

class Vdb7VerifyWords : public test::WordTable {
 public:
  using WordTable::entry;
  using WordTable::t;

 protected:
  void SetUp() override {
    WordTable::SetUp();
    // Words of the title (width 8), sorted by rank.
    const test::EntrySpec spec{kWidth, 2, 0, {{test::kTitlePos, test::kTitleLen}}, {{test::kRankPos, test::kRankLen}},
                               ""};
    set_entry(0, spec);
    put_be(entry(0) + kWsEntryLeafCapacity, 30, 2);
    put_be(entry(0) + kWsEntryRunCapacity, 7, 2);
    for (int k = 0; k < 20; ++k) add_row(record("AAAA", "alpha", "", 0));
    for (int k = 0; k < 90; ++k) {
      const std::string word = {'w', static_cast<char>('a' + k / 26), static_cast<char>('a' + k % 26)};
      add_row(record("BBBB", word + " alpha", "", 0));
    }
    ASSERT_EQ(wsidx_open_all(t), kStatusOk);
    ASSERT_EQ(word_index_build(t, 0), kStatusOk);
    ASSERT_GE(entry(0)[kWsEntryHeight], 2);
  }

 public:
  // The run-page chain's pages, in order.
  std::vector<uint32_t> runs() {
    std::vector<uint32_t> out;
    std::vector<uint8_t> page(t->page_size);
    for (uint32_t p = get_be(entry(0) + kWsEntryFirstRun, 4); p != 0 && out.size() < 1000;) {
      out.push_back(p);
      EXPECT_EQ(vdb7_read_page(t, p, page.data()), kStatusOk);
      p = get_be(page.data() + kWsRunNext, 4);
    }
    return out;
  }
  // Reads page p, lets `change` alter its bytes and writes it back.
  void alter(uint32_t p, const std::function<void(uint8_t*)>& change) {
    std::vector<uint8_t> page(t->page_size);
    ASSERT_EQ(vdb7_read_page(t, p, page.data()), kStatusOk);
    change(page.data());
    ASSERT_EQ(vdb7_write_page(t, p, page.data()), kStatusOk);
  }
  // Changes the 4 bytes at `at` of page p.
  void poke32(uint32_t p, uint32_t at, uint32_t value) {
    alter(p, [&](uint8_t* page) { put_be(page + at, value, 4); });
  }
  // The word index's root node.
  uint32_t root() { return get_be(entry(0) + kWsEntryRoot, 4); }
  // The phases that walk the word index: the first status either gives.
  StatusCode verify() {
    StatusCode s = vdb7_verify_ws_set(t, true);
    if (s == kStatusOk) s = vdb7_verify_ws_index_set(t);
    return s;
  }
};

struct WordDamage {
  const char* name;
  std::function<void(Vdb7VerifyWords*)> make;
  StatusCode found;
};

class Vdb7VerifyWordsTable : public Vdb7VerifyWords, public ::testing::WithParamInterface<WordDamage> {};

TEST_P(Vdb7VerifyWordsTable, DamageIsFoundAndMendedByRebuildingTheWordIndex) {
  ASSERT_EQ(verify(), kStatusOk);
  GetParam().make(this);
  EXPECT_EQ(verify(), GetParam().found);
  ASSERT_EQ(vdb7_rebuild_word_indexes(t, 0), kStatusOk);
  EXPECT_EQ(verify(), kStatusOk);
}

const WordDamage kWordDamages[] = {
    {"RunPageWithAWrongPreviousLink",
     [](Vdb7VerifyWords* f) {
       const std::vector<uint32_t> r = f->runs();
       ASSERT_GE(r.size(), 3u);
       f->poke32(r[2], kWsRunPrev, r[0]);
     },
     kV7VerifyRunChain},
    {"RunPageOfAnotherWordIndex",
     [](Vdb7VerifyWords* f) { f->alter(f->runs().back(), [](uint8_t* page) { page[kWsPageIndex] = 3; }); },
     kV7VerifyRunChain},
    {"HeightOneTooMany", [](Vdb7VerifyWords* f) { f->entry(0)[kWsEntryHeight] += 1; }, kV7VerifyWsHeight},
    {"NodeWhoseChildrenNameOneLeaf",
     [](Vdb7VerifyWords* f) {
       f->alter(f->root(), [](uint8_t* node) {
         ASSERT_EQ(node[kWsPageKind], kV7KindWordNode);
         put_be(node + kWsNodeEntries + kWidth, get_be(node + kWsNodeChild0, 4), 4);  // child 1 = child 0
       });
     },
     kV7VerifyWsNodeZero},
    {"SeparatorAboveTheFirstWordOfItsRightChild",
     [](Vdb7VerifyWords* f) {
       // The root's first separator one up in its last letter: the words from
       // the old separator on now lie below the new one, under it.
       f->alter(f->root(), [](uint8_t* node) {
         ASSERT_EQ(node[kWsPageKind], kV7KindWordNode);
         uint8_t* separator = node + kWsNodeEntries;
         uint32_t last = kWidth;
         while (last > 0 && separator[last - 1] == 0) --last;
         ASSERT_GT(last, 0u);
         separator[last - 1] += 1;
       });
     },
     kV7VerifyWsBounds},
    {"NodeOfAnotherWordIndex",
     [](Vdb7VerifyWords* f) { f->alter(f->root(), [](uint8_t* node) { node[kWsPageIndex] = 2; }); },
     kV7VerifyWsNodeKind},
};

INSTANTIATE_TEST_SUITE_P(Damages, Vdb7VerifyWordsTable, ::testing::ValuesIn(kWordDamages),
                         [](const ::testing::TestParamInfo<WordDamage>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace vorn
