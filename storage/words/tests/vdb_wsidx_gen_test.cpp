// The word-index bulk build against the independent generator
// (storage/tests/fixtures/gen/t7words.py): the generator builds the same word
// index over the same rows into the same free pages, and every word-index page
// and the header entry must match byte for byte (no byte of these pages is
// the writer's choice); the generator's reader then walks the index the
// engine wrote and must find each row's words with their row ids.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "storage/t7/vdb7_header.h"
#include "storage/words/tests/ws_test_table.h"
#include "storage/words/vdb_wsidx.h"
#include "storage/words/vdb_words_layout.h"

namespace vorn {
namespace {

using test::EntrySpec;
using test::Bytes;
using test::WordTable;

class WordIndexGenerator : public WordTable {
 protected:
  // Runs a python script with the generator's folder first on its path;
  // returns its output, or a message with the output when it fails.
  std::string python(const std::string& script, const std::string& args, bool* ok) {
    const std::string out = root.file("py.out");
    EXPECT_TRUE(test::write_file(root.file("script.py"), script));
    const std::string cmd = "python3 -B '" + root.file("script.py") + "' '" + test::fixture_dir() + "/gen' " + args +
                            " > '" + out + "' 2>&1";
    *ok = std::system(cmd.c_str()) == 0;
    return test::read_file(out);
  }
  // The table as the generator takes it: page size, packing, first free
  // page, exclusion column and values, entry 0, then one row a line.
  std::string rows_file() {
    std::string s = std::to_string(t->page_size) + " " + std::to_string(t->header[kV7Packing]) + " " +
                    std::to_string(get_be(t->header + kV7HighWaterPage, 4)) + " " +
                    std::to_string(get_be(t->header + kV7ExclusionColumn, 2)) + " " +
                    hex(t->header + kV7ExclusionValues, t->header[kV7ExclusionCount]) + "\n" +
                    hex(entry(0), kV7WordEntrySize) + "\n";
    for (const auto& [id, rec] : rows)
      s += std::to_string(id.first) + " " + std::to_string(id.second) + " " +
           hex(reinterpret_cast<const uint8_t*>(rec.data()), rec.size()) + "\n";
    return s;
  }
  static std::string hex(const uint8_t* p, size_t n) {
    std::string s;
    char b[3];
    for (size_t k = 0; k < n; ++k) {
      std::snprintf(b, sizeof b, "%02x", p[k]);
      s += b;
    }
    return s.empty() ? "-" : s;
  }

  // Reads the rows file and loads the generator.
  static constexpr const char* kPrelude =
      "import sys\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "import t7words\n"
      "lines = open(sys.argv[2]).read().split('\\n')\n"
      "page_size, packing, first, excl_pos, excl = lines[0].split()\n"
      "page_size, packing, first = int(page_size), int(packing), int(first)\n"
      "exclusion = (int(excl_pos), b'' if excl == '-' else bytes.fromhex(excl))\n"
      "entry = bytearray.fromhex(lines[1])\n"
      "rows = [(int(a), int(b), bytes.fromhex(c)) for a, b, c in (l.split() for l in lines[2:] if l)]\n";
};

// Entry 0: words of the title and body (W = 8, at least 3 bytes), sorted by
// the rank; node capacity 3, leaf capacity 5, run capacity 7, so that at
// packing 80 leaves take 4 words and nodes 2 keys and the tree has three
// node levels over a dozen leaves. The rows hold prefix pairs (CAT and
// CATALOGUE in one row), words longer than W, short words, punctuation and
// one excluded row; rows sharing a word span run pages.
TEST_F(WordIndexGenerator, BulkBuildWritesTheGeneratorsPagesAndItsReaderReadsThem) {
  set_entry(0, EntrySpec{8, 3, 0, {{test::kTitlePos, test::kTitleLen}, {test::kBodyPos, test::kBodyLen}},
                         {{test::kRankPos, test::kRankLen}}, ""});
  put_be(entry(0) + kWsEntryNodeCapacity, 3, 2);
  put_be(entry(0) + kWsEntryLeafCapacity, 5, 2);
  put_be(entry(0) + kWsEntryRunCapacity, 7, 2);
  ASSERT_EQ(t->header[kV7Packing], 80);
  const char* vocabulary[] = {"amber",  "birch",   "cat",   "catalogue", "cedar", "delta",  "ember",    "fern",
                              "garnet", "harbour", "iris",  "juniper",   "kelp",  "lumen",  "meadowlark", "nectar",
                              "onyx",   "pebble",  "quartz", "rowan",    "sable", "thistle", "umber",   "violet",
                              "willow", "xenon",   "yarrow", "zephyr",   "ash",   "bramble", "clover",  "dune",
                              "elm",    "flint",   "glade",  "heath",    "ivy",   "jade",    "knoll",   "larch",
                              "moss",   "nettle",  "oak",    "pine"};
  const size_t n = sizeof vocabulary / sizeof vocabulary[0];
  for (uint32_t r = 0; r < 40; ++r) {
    std::string title = std::string(vocabulary[r % n]) + ", " + vocabulary[(r * 7 + 3) % n] + " of";
    std::string body = std::string(vocabulary[(r * 5 + 1) % n]) + " cat catalogue; " + vocabulary[(r * 11 + 2) % n];
    char rank[8];
    std::snprintf(rank, sizeof rank, "%04u", (r * 37) % 100);
    add_row(record(rank, title, body, r, r == 17));
  }
  const uint32_t first_free = get_be(t->header + kV7HighWaterPage, 4);
  ASSERT_EQ(get_be(t->header + kV7FreePageHead, 4), 0u);
  ASSERT_TRUE(test::write_file(root.file("rows.txt"), rows_file()));

  bool ok = false;
  const std::string built = python(std::string(kPrelude) +
                                       "store = t7words.PageStore(page_size, first)\n"
                                       "t7words.build(store, entry, packing, rows, exclusion)\n"
                                       "out = bytes(entry)\n"
                                       "for p in range(first, store.next_page):\n"
                                       "    out += store.pages[p]\n"
                                       "open(sys.argv[3], 'wb').write(out)\n",
                                   "'" + root.file("rows.txt") + "' '" + root.file("gen.bin") + "'", &ok);
  ASSERT_TRUE(ok) << built;
  const Bytes gen = get("gen.bin");
  ASSERT_GE(gen.size(), kV7WordEntrySize);
  const size_t gen_pages = (gen.size() - kV7WordEntrySize) / t->page_size;

  ASSERT_EQ(wsidx_open_all(t), kStatusOk);
  ASSERT_EQ(word_index_build(t, 0), kStatusOk);
  EXPECT_EQ(entry(0)[kWsEntryHeight], 4);
  EXPECT_EQ(Bytes(entry(0), entry(0) + kV7WordEntrySize), Bytes(gen.begin(), gen.begin() + kV7WordEntrySize));
  ASSERT_EQ(get_be(t->header + kV7HighWaterPage, 4), first_free + gen_pages);
  std::vector<uint8_t> page(t->page_size);
  for (size_t k = 0; k < gen_pages; ++k) {
    ASSERT_EQ(vdb7_read_page(t, static_cast<uint32_t>(first_free + k), page.data()), kStatusOk);
    const auto at = gen.begin() + static_cast<std::ptrdiff_t>(kV7WordEntrySize + k * t->page_size);
    EXPECT_TRUE(std::equal(page.begin(), page.end(), at)) << "page " << first_free + k << " kind " << int{page[0]}
                                                          << ", the generator's kind " << int{*at};
  }

  // The generator's file reader walks the engine's file, the word index with
  // it, and finds what the rows hold.
  ASSERT_EQ(vdb7_write_header(t, true), kStatusOk);
  const std::string read = python(std::string(kPrelude) +
                                      "import t7file\n"
                                      "f = t7file.decode(open(sys.argv[3], 'rb').read())\n"
                                      "words = f['words'][0]\n"
                                      "print(sorted(set(v for v in f['reached'].values() if v.startswith('word'))))\n"
                                      "want = t7words.expected_words(entry, rows, exclusion)\n"
                                      "print(t7words.manifest(words))\n"
                                      "sys.exit(0 if words == want else 'the index differs from the rows')\n",
                                  "'" + root.file("rows.txt") + "' '" + root.file("words") + "'", &ok);
  EXPECT_TRUE(ok) << read;
  EXPECT_NE(read.find("word CATALOGU count 39\n"), std::string::npos) << read;  // cut to W, excluded row left out
  EXPECT_EQ(read.find("word CAT count"), std::string::npos) << read;           // a prefix of CATALOGU
  EXPECT_EQ(read.find("word OF count"), std::string::npos) << read;            // shorter than 3
}

// The capacities a new entry gets (its capacity fields zero) are what the
// generator's pages hold: a WS node key of W + 4 bytes from byte 16, a WS
// leaf entry of W + 12 bytes from byte 20; a stored capacity a page holds is
// kept, a larger one cut to the page's.
TEST_F(WordIndexGenerator, EntryCapacitiesAreWhatTheGeneratorsPagesHold) {
  struct Case {
    uint32_t page_size, width, stored_node, stored_leaf;
  };
  const Case cases[] = {{8192, 8, 0, 0},   {8192, 1, 0, 0}, {8192, 16, 0, 0},  {65536, 16, 0, 0},
                        {8192, 8, 584, 409}, {8192, 8, 3, 5}, {8192, 8, 700, 500}};
  std::string args;
  for (const Case& c : cases)
    args += " " + std::to_string(c.page_size) + " " + std::to_string(c.width) + " " + std::to_string(c.stored_node) +
            " " + std::to_string(c.stored_leaf);
  bool ok = false;
  const std::string gen = python(
      "import sys\n"
      "sys.path.insert(0, sys.argv[1])\n"
      "import t7words\n"
      "v = [int(a) for a in sys.argv[2:]]\n"
      "for p, w, n, l in zip(v[0::4], v[1::4], v[2::4], v[3::4]):\n"
      "    print(t7words.capacity(n, t7words.node_capacity(p, w)), t7words.capacity(l, t7words.leaf_capacity(p, w)))\n",
      args, &ok);
  ASSERT_TRUE(ok) << gen;
  std::string engine;
  for (const Case& c : cases) {
    uint8_t e[kV7WordEntrySize] = {};
    e[kV7WordWidthFlags] = static_cast<uint8_t>(c.width << kWsWidthShift);
    put_be(e + kWsEntryNodeCapacity, c.stored_node, 2);
    put_be(e + kWsEntryLeafCapacity, c.stored_leaf, 2);
    wsidx_entry_capacities(e, c.page_size);
    engine += std::to_string(get_be(e + kWsEntryNodeCapacity, 2)) + " " +
              std::to_string(get_be(e + kWsEntryLeafCapacity, 2)) + "\n";
  }
  EXPECT_EQ(engine, gen);
  EXPECT_EQ(engine.substr(0, engine.find('\n')), "681 408");  // (8192 - 16) / (8 + 4), (8192 - 20) / (8 + 12)
}

}  // namespace
}  // namespace vorn
