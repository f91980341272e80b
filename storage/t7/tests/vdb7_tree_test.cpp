// Type-7 B+-trees: the generator's split tree read back entry for entry;
// insertion, deletion, key update and freeing against a std::map model
// (with a structure check of every node and leaf); the order of descending,
// case-blind and UTF-8 key parts; damaged trees giving their statuses; and a
// reader process that keeps finding every key while a writer process splits
// and merges nodes. Trees are driven through the key operations of a handle
// open on a file made by the type-7 creation; node capacities are set small
// in the descriptors where a test needs deep trees from few keys.
#include "storage/t7/vdb7_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/fs/plat_map.h"
#include "runtime/base/bytes.h"
#include "runtime/chan/channel.h"
#include "runtime/chan/filelock.h"
#include "runtime/pstat/pstat.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old_create.h"
#include "storage/schema/vdb_schema_store.h"
#include "storage/t7/vdb7_create.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_page.h"
#include "storage/t7/vdb7_scan.h"
#include "storage/t7/vdb7_tree_maint.h"
#include "storage/tests/vdb_new_table.h"
#include "storage/tests/vdb_old_test_file.h"
#include "storage/tests/vdb_table_root.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;
using Entry = std::pair<Bytes, RowId>;

// One key part as the descriptor stores it.
struct Part {
  uint16_t position;
  uint8_t length;
  uint8_t flags;
};

// An index of a test table: its parts and, when not 0, capacities smaller
// than a page allows, for deep trees from few keys.
struct IndexShape {
  std::vector<Part> parts;
  uint16_t node_cap = 0;
  uint16_t leaf_cap = 0;
};

uint32_t key_length(const IndexShape& s) {
  uint32_t k = 0;
  for (const Part& p : s.parts) k += p.length;
  return k;
}

// Keys are written into records by the tests; the creation takes specs of
// parts inside the record, so the descriptors are rewritten afterwards with
// the parts (RowId parts and flags included) and capacities wanted.
StatusCode make_table(VdbTable* t, const std::string& path, int32_t rows, int32_t record_length,
                      const std::vector<IndexShape>& indexes) {
  Bytes specs;
  for (size_t i = 0; i < indexes.size(); ++i) {
    Bytes b(kV7SpecSize, 0);
    b[kV7SpecKind] = 'N';
    put_be(&b[kV7SpecParts], 1, 2);
    b[kV7SpecParts + 2] = 1;
    specs.insert(specs.end(), b.begin(), b.end());
  }
  StatusCode s = table_file_create(t, path.c_str(), rows, record_length, specs.empty() ? nullptr : specs.data(),
                                   static_cast<int32_t>(specs.size()), 8, 100, 1, kCreateFormat7, nullptr, 0, 0, 0);
  if (s != kStatusOk) return s;
  for (size_t i = 0; i < indexes.size(); ++i) {
    uint8_t* d = vdb7_index_desc(t, static_cast<int32_t>(i));
    const uint32_t k = key_length(indexes[i]);
    d[kV7DescKeyLength] = static_cast<uint8_t>(k);
    d[kV7DescKeyPartCount] = static_cast<uint8_t>(indexes[i].parts.size());
    std::memset(d + kV7DescKeyParts, 0, kV7KeyPartsSize);
    for (size_t j = 0; j < indexes[i].parts.size(); ++j) {
      uint8_t* p = d + kV7DescKeyParts + j * kV7KeyPartSize;
      put_be(p + kV7KeyPartPosition, indexes[i].parts[j].position, 2);
      p[kV7KeyPartLen] = indexes[i].parts[j].length;
      p[kV7KeyPartFlags] = indexes[i].parts[j].flags;
    }
    const uint32_t node = indexes[i].node_cap ? indexes[i].node_cap : (t->page_size - 16) / (k + 4);
    const uint32_t leaf = indexes[i].leaf_cap ? indexes[i].leaf_cap : (t->page_size - 20) / (k + 7);
    put_be(d + kV7DescNodeCapacity, node, 2);
    put_be(d + kV7DescLeafCapacity, leaf, 2);
  }
  t->header[kV7AutoExtend] = 0x40 | 20;  // on, by 100 %: trees of small nodes take many pages
  return vdb7_write_header(t, true);
}

// A changing operation as a slot runs it on the creating handle: the
// operation, then the short header written.
StatusCode changed(VdbTable* t, StatusCode s) {
  const StatusCode w = vdb7_write_header(t, false);
  return s != kStatusOk ? s : w;
}

// The entries of index n (1-based) in the order of a cursor in the sign's
// direction; *status the status that ended the walk.
std::vector<Entry> walk(VdbTable* t, int32_t n, StatusCode* status) {
  std::vector<Entry> out;
  *status = vdb7_cursor_start(t, n);
  if (*status != kStatusOk) return out;
  const uint32_t k = vdb7_index_desc(t, (n < 0 ? -n : n) - 1)[kV7DescKeyLength];
  for (;;) {
    Bytes key(k + 3);
    RowId id{};
    *status = vdb7_read_next(t, 0, key.data(), static_cast<int32_t>(key.size()), 0, &id);
    if (*status != kStatusOk) break;
    EXPECT_EQ(key[k], ' ');  // a longer buffer is padded with blanks
    key.resize(k);
    out.emplace_back(key, id);
    if (out.size() > 10000000) break;
  }
  return out;
}

Bytes text_key(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---- Structure check -----------------------------------------------------------------------

// Checks every node and leaf of index (0-based) reachable from its root:
// kinds, counts within the capacities, keys ascending and within their
// subtree's bounds, every separator the first key of its right subtree,
// non-root nodes at least half full less one, every leaf at the depth the
// height gives, no empty leaf but the first, the leaf chain both ways the
// leaves in key order, first and last leaf and key count as the descriptor
// says. Returns "" or the first fault.
struct TreeCheck {
  TreeCheck(VdbTable* table, int32_t i) : t(table), index(i) {}
  VdbTable* t;
  int32_t index;
  uint32_t k = 0, node_cap = 0, leaf_cap = 0, height = 0;
  std::vector<uint32_t> leaves;
  uint64_t keys = 0;
  uint32_t nodes = 0;
  std::string fault;

  Bytes page(uint32_t p) {
    Bytes b(t->page_size);
    if (vdb7_read_page(t, p, b.data()) != kStatusOk) fault = "read of page " + std::to_string(p);
    return b;
  }
  // The first key of the subtree at p (empty when its leftmost leaf is empty).
  Bytes first_key(uint32_t p, uint32_t depth) {
    for (uint32_t d = depth; d + 1 < height; ++d) p = get_be(page(p).data() + kV7NodeChild0, 4);
    Bytes leaf = page(p);
    if (get_be(leaf.data() + kV7TreeCount, 2) == 0) return {};
    return Bytes(leaf.begin() + kV7LeafEntries, leaf.begin() + kV7LeafEntries + k);
  }
  void visit(uint32_t p, uint32_t depth, const Bytes* lo, const Bytes* hi) {
    if (!fault.empty()) return;
    Bytes b = page(p);
    const uint32_t c = get_be(b.data() + kV7TreeCount, 2);
    auto bad = [&](const std::string& what) {
      if (fault.empty()) fault = what + " at page " + std::to_string(p) + " depth " + std::to_string(depth);
    };
    if (b[kV7TreeIndex] != index) bad("index byte");
    if (depth + 1 < height) {
      if (b[kV7TreeKind] != kV7KindIndexNode) return bad("not a node");
      ++nodes;
      if (c > node_cap) return bad("node count above capacity");
      if (depth > 0 && c + 1 < node_cap / 2) return bad("node below half");
      if (depth == 0 && c == 0) return bad("empty root node");
      for (uint32_t i = 0; i <= c; ++i) {
        const uint8_t* e = b.data() + kV7NodeEntries + (i == 0 ? 0 : (i - 1) * (k + 4));
        Bytes key_i = i == 0 ? Bytes() : Bytes(e, e + k);
        Bytes key_next =
            i == c ? Bytes()
                   : Bytes(b.data() + kV7NodeEntries + i * (k + 4), b.data() + kV7NodeEntries + i * (k + 4) + k);
        const Bytes* l = i == 0 ? lo : &key_i;
        const Bytes* h = i == c ? hi : &key_next;
        if (l != nullptr && h != nullptr && !(*l < *h)) return bad("keys out of order");
        const uint32_t child = i == 0 ? get_be(b.data() + kV7NodeChild0, 4) : get_be(e + k, 4);
        if (i > 0 && first_key(child, depth + 1) != key_i) return bad("separator is not its leaf's first key");
        visit(child, depth + 1, l, h);
      }
      return;
    }
    if (b[kV7TreeKind] != kV7KindIndexLeaf) return bad("not a leaf");
    if (c > leaf_cap) return bad("leaf count above capacity");
    if (c == 0 && !leaves.empty()) return bad("empty leaf other than the first");
    for (uint32_t i = 0; i < c; ++i) {
      Bytes key(b.data() + kV7LeafEntries + i * (k + 7), b.data() + kV7LeafEntries + i * (k + 7) + k);
      if (lo != nullptr && key < *lo) return bad("leaf key below its bound");
      if (hi != nullptr && !(key < *hi)) return bad("leaf key above its bound");
      if (i > 0 && !(Bytes(b.data() + kV7LeafEntries + (i - 1) * (k + 7),
                           b.data() + kV7LeafEntries + (i - 1) * (k + 7) + k) < key))
        return bad("leaf keys out of order");
      if (b[kV7LeafEntries + i * (k + 7) + k] != 0) return bad("reserved byte");
    }
    keys += c;
    leaves.push_back(p);
  }
  std::string run() {
    const uint8_t* d = vdb7_index_desc(t, index);
    k = d[kV7DescKeyLength];
    height = d[kV7DescHeight];
    node_cap = get_be(d + kV7DescNodeCapacity, 2);
    leaf_cap = get_be(d + kV7DescLeafCapacity, 2);
    visit(get_be(d + kV7DescRoot, 4), 0, nullptr, nullptr);
    if (!fault.empty()) return fault;
    if (keys != get_be(d + kV7DescKeyCount, 4)) return "key count " + std::to_string(keys);
    if (leaves.front() != get_be(d + kV7DescFirstLeaf, 4)) return "first leaf";
    if (leaves.back() != get_be(d + kV7DescLastLeaf, 4)) return "last leaf";
    uint32_t prev = 0;
    for (size_t i = 0; i < leaves.size(); ++i) {
      Bytes b = page(leaves[i]);
      if (get_be(b.data() + kV7LeafPrev, 4) != prev) return "previous link of leaf " + std::to_string(leaves[i]);
      const uint32_t next = get_be(b.data() + kV7LeafNext, 4);
      if (next != (i + 1 < leaves.size() ? leaves[i + 1] : 0)) return "next link of leaf " + std::to_string(leaves[i]);
      prev = leaves[i];
    }
    return "";
  }
};

std::string check_tree(VdbTable* t, int32_t index) {
  TreeCheck c{t, index};
  return c.run();
}

class Vdb7BTree : public test::TableRootTest {
 protected:
  void TearDown() override {
    vdb_dirty_read_check = false;
    test::TableRootTest::TearDown();
  }
};
// Tests of more than a few seconds.
class LongVdb7BTree : public Vdb7BTree {};

// ---- The generator's tree ----------------------------------------------------------------

// The generator's file whose leaf split under a root of one key: every entry
// its manifest lists is found by its key with its RowId, and both cursor
// directions give the entries in order.
// The searches of a node's or leaf's entries find the key's place as the
// standard library's bounds over the same entries do, and the exact search
// the first entry equal to the key: every count up to some over a power of
// two, entry widths that compare in 4-byte, 8-byte and single-byte steps (a
// key compared on a prefix of the entry too, as nodes and leaves of 4-byte
// and 8-byte keys hold them), keys below, between, on runs of equal entries
// and above them.
TEST(Vdb7KeyPlace, EveryKeyFindsTheBoundsTheOrderGives) {
  struct Shape {
    uint32_t size;     // bytes of an entry
    uint32_t compare;  // bytes of it compared
  };
  for (const Shape shape : {Shape{4, 4}, Shape{10, 10}, Shape{16, 10}, Shape{13, 13}, Shape{3, 3}, Shape{8, 4},
                            Shape{11, 4}, Shape{12, 8}, Shape{15, 8}}) {
    for (uint32_t count = 0; count <= 70; ++count) {
      // Values 2, 4, ... with every third one repeated: entry i holds its
      // value in its last compared byte, the bytes before it equal.
      std::vector<uint32_t> values;
      for (uint32_t v = 2; values.size() < count; v += 2) {
        values.push_back(v);
        if (v % 3 == 0 && values.size() < count) values.push_back(v);
      }
      Bytes entries(std::max<uint32_t>(count, 1) * shape.size, 0x5A);
      for (uint32_t i = 0; i < count; ++i) {
        uint8_t* e = entries.data() + i * shape.size;
        std::memset(e, 0x11, shape.compare);
        e[shape.compare - 1] = static_cast<uint8_t>(values[i]);
      }
      for (uint32_t v = 0; v <= 2 * count + 3; ++v) {
        Bytes key(shape.compare, 0x11);
        key[shape.compare - 1] = static_cast<uint8_t>(v);
        const auto lower = std::lower_bound(values.begin(), values.end(), v) - values.begin();
        const auto upper = std::upper_bound(values.begin(), values.end(), v) - values.begin();
        SCOPED_TRACE(testing::Message() << "size " << shape.size << ", count " << count << ", key " << v);
        EXPECT_EQ(vdb7_leaf_lower_bound(entries.data(), shape.size, count, key.data(), shape.compare), lower);
        EXPECT_EQ(vdb7_node_upper_bound(entries.data(), shape.size, count, key.data(), shape.compare), upper);
        const uint8_t* equal = lower < upper ? entries.data() + lower * shape.size : nullptr;
        EXPECT_EQ(vdb7_node_find_exact(entries.data(), shape.size, count, key.data(), shape.compare), equal);
      }
    }
  }
}

// A row's key is told the same as the key built from it: for the key built
// (zero-filled to the length compared) and for each key that differs from
// it in one compared byte, whatever the parts take (plain bytes, case-blind
// or descending ones, the RowId, bytes past the row's end) and however
// many of the key's bytes are compared.
TEST(Vdb7KeyOfRecord, TellsEveryKeyAsTheKeyBuiltFromTheRecord) {
  struct Case {
    std::vector<Part> parts;
    int32_t record_length;
    uint32_t compared;
  };
  const Case cases[] = {
      {{{2, 4, 0}}, 14, 4},
      {{{1, 6, kV7KeyPartCaseBlind}, {9, 2, kV7KeyPartDescending}, {20, 8, 0}}, 14, 16},
      {{{3, 3, 0}, {1, 2, kV7KeyPartCaseBlind | kV7KeyPartDescending}, {15, 6, 0}}, 14, 11},
      {{{11, 8, 0}, {2, 3, 0}}, 14, 9},
      {{{2, 4, 0}, {7, 5, kV7KeyPartCaseBlind}}, 14, 6},
  };
  const Bytes rec = {'a', 'Z', '0', '9', 'x', '.', 'Q', 'b', '~', 'm', 0x00, 0x7F, 0xFF, 'k'};
  const RowId id{0x01020304, 0x0506};
  for (const Case& c : cases) {
    Bytes desc(kV7IndexDescSize, 0);
    desc[kV7DescKeyPartCount] = static_cast<uint8_t>(c.parts.size());
    for (size_t p = 0; p < c.parts.size(); ++p) {
      uint8_t* at = desc.data() + kV7DescKeyParts + p * kV7KeyPartSize;
      put_be(at + kV7KeyPartPosition, c.parts[p].position, 2);
      at[kV7KeyPartLen] = c.parts[p].length;
      at[kV7KeyPartFlags] = c.parts[p].flags;
    }
    SCOPED_TRACE(testing::Message() << "parts " << c.parts.size() << ", compared " << c.compared);
    Bytes built(kV7KeyLengthMax, 0);
    ASSERT_GE(vdb7_key_from_desc(desc.data(), built.data(), rec.data(), c.record_length, &id), 0);
    EXPECT_TRUE(vdb7_key_of_record_is(desc.data(), built.data(), c.compared, rec.data(), c.record_length, id));
    for (uint32_t b = 0; b < c.compared; ++b) {
      Bytes other = built;
      other[b] ^= 0x20;
      EXPECT_FALSE(vdb7_key_of_record_is(desc.data(), other.data(), c.compared, rec.data(), c.record_length, id)) << b;
    }
    Bytes beyond = built;
    beyond[c.compared] ^= 0x20;
    EXPECT_TRUE(vdb7_key_of_record_is(desc.data(), beyond.data(), c.compared, rec.data(), c.record_length, id));
  }
}

TEST_F(Vdb7BTree, GeneratorsSplitTreeIsReadEntryForEntry) {
  const std::string path = put("t7_split_8k.vdb", test::file_bytes(test::fixture_dir() + "/t7_split_8k.vdb"));
  std::vector<Entry> listed;
  std::ifstream in(test::fixture_dir() + "/t7_split_8k.txt");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string tag, index, hex;
    RowId id{};
    if (words >> tag >> index >> hex >> id.page >> id.slot && tag == "entry")
      listed.emplace_back(test::hex_bytes(hex), id);
  }
  ASSERT_EQ(listed.size(), 39u);
  ASSERT_TRUE(std::is_sorted(listed.begin(), listed.end(), [](auto& a, auto& b) { return a.first < b.first; }));
  VdbTable* t = nullptr;
  ASSERT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
  ASSERT_EQ(vdb_table_open(t, 'R', path.c_str(), 1, 0, 0), kStatusOk);
  EXPECT_EQ(check_tree(t, 0), "");
  for (const Entry& e : listed) {
    RowId id{};
    EXPECT_EQ(t->ops->vdb_op_find_key(t, 1, e.first.data(), static_cast<int32_t>(e.first.size()), 0, &id), kStatusOk);
    EXPECT_EQ(id, e.second);
  }
  // A short key is blank-padded: "K021" finds the stored "K021" + blanks.
  RowId id{};
  EXPECT_EQ(vdb7_find_key(t, 1, text_key("K021").data(), 4, 0, &id), kStatusOk);
  EXPECT_EQ(id, listed[20].second);  // K020 is not in the file
  EXPECT_EQ(Bytes(listed[20].first.begin(), listed[20].first.begin() + 4), text_key("K021"));
  EXPECT_EQ(vdb7_find_key(t, 1, text_key("K0215").data(), 5, 0, &id), kV7StatusKeyNotFound);
  StatusCode s;
  EXPECT_EQ(walk(t, 1, &s), listed);
  EXPECT_EQ(s, kV7StatusEndAscending);
  std::vector<Entry> back(listed.rbegin(), listed.rend());
  EXPECT_EQ(walk(t, -1, &s), back);
  EXPECT_EQ(s, kV7StatusEndDescending);
  // Slot 1 reads the record and checks its key against the index.
  Bytes rec(t->record_length);
  EXPECT_EQ(
      t->ops->vdb_op_read_record(t, listed[5].second, rec.data(), t->record_length, 1, 1, listed[5].first.data(), 200),
      kStatusOk);
  EXPECT_EQ(t->current_page, listed[5].second.page);
  EXPECT_EQ(
      t->ops->vdb_op_read_record(t, listed[5].second, rec.data(), t->record_length, 1, 1, listed[6].first.data(), 200),
      kV7StatusKeyDiffers);
  EXPECT_EQ(t->ops->vdb_op_read_record(t, RowId{1, 0}, rec.data(), t->record_length, 1, 1, nullptr, 0),
            kV7StatusNotDataSlot);
  EXPECT_EQ(t->ops->vdb_op_read_record(t, listed[5].second, nullptr, 10, 0, 0, nullptr, 0), kV7StatusNoBuffer);
  EXPECT_EQ(t->ops->vdb_op_close(t), kStatusOk);
  vdb_table_free(t);
}

// The generator's writer and the engine insert the same keys with the same
// RowIds into the same new table (8 KB pages, one index on 200 bytes, leaves
// of 39 entries): leaf splits under a root node of several keys give the same
// bytes in every page after the header and the same descriptor.
// The generator's split tree with its first leaf out of key order (the last
// entry overwritten by the first) and that leaf's next link naming a data
// page, so that reaching the leaf's end repositions the cursor from the root,
// just past the entry last passed: the cursor stops with a status in either
// direction instead of passing the same entries again and again.
TEST_F(Vdb7BTree, LeafOutOfKeyOrderStopsTheCursor) {
  test::Bytes file = test::file_bytes(test::fixture_dir() + "/t7_split_8k.vdb");
  constexpr uint32_t kPageSize = 8192, kFirstLeaf = 3, kDataPage = 4, kEntrySize = 200 + kV7LeafEntryExtra;
  uint8_t* leaf = file.data() + kFirstLeaf * kPageSize;
  ASSERT_EQ(get_be(leaf + kV7TreeCount, 2), 20u);
  std::memcpy(leaf + kV7LeafEntries + 19 * kEntrySize, leaf + kV7LeafEntries, kEntrySize);
  put_be(leaf + kV7LeafNext, kDataPage, 4);
  const std::string path = put("t7_split_8k.vdb", file);
  VdbTable* t = nullptr;
  ASSERT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
  ASSERT_EQ(vdb_table_open(t, 'R', path.c_str(), 1, 0, 0), kStatusOk);
  for (int32_t index : {1, -1}) {
    SCOPED_TRACE(index);
    ASSERT_EQ(vdb7_cursor_start(t, index), kStatusOk);
    // 39 entries in the file: a cursor still stepping after 200 goes round.
    StatusCode s = kStatusOk;
    int steps = 0;
    for (Bytes key(200); s == kStatusOk && steps < 200; ++steps) {
      s = vdb7_read_next(t, 0, key.data(), static_cast<int32_t>(key.size()), 0, nullptr);
    }
    EXPECT_EQ(s, kV7StatusTreeOrder) << "after " << steps << " steps";
  }
  EXPECT_EQ(t->ops->vdb_op_close(t), kStatusOk);
  vdb_table_free(t);
}

TEST_F(Vdb7BTree, LeafSplitsWriteTheBytesTheGeneratorWrites) {
  std::vector<uint32_t> order(150);
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), std::mt19937(5));
  std::string list;
  auto key_of = [](uint32_t n) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "K%03u", n);
    Bytes k(200, ' ');
    std::memcpy(k.data(), buf, 4);
    return k;
  };
  auto id_of = [](uint32_t n) { return RowId{4 + n / 39, n % 39}; };
  for (uint32_t n : order)
    list += std::to_string(n) + " " + std::to_string(id_of(n).page) + " " + std::to_string(id_of(n).slot) + "\n";
  ASSERT_TRUE(test::write_file(root.file("keys.txt"), list));
  const std::string script =
      "import sys; sys.path.insert(0, sys.argv[1]); import t7file\n"
      "t = t7file.Table(8, 205, rows=300, indexes=[[(2, 200)]], packing=100)\n"
      "for line in open(sys.argv[3]):\n"
      "    n, page, slot = line.split()\n"
      "    t.key_insert(0, ('K%03d' % int(n)).ljust(200).encode(), int(page), int(slot))\n"
      "t.write_header()\n"
      "open(sys.argv[2], 'wb').write(t.image())\n";
  const std::string cmd = "python3 -B -c \"" + script + "\" '" + test::fixture_dir() + "/gen' '" +
                          root.file("gen.vdb") + "' '" + root.file("keys.txt") + "' > '" + root.file("py.out") +
                          "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << test::read_file(root.file("py.out"));
  {
    test::NewTable h;
    Bytes spec(kV7SpecSize, 0);
    spec[kV7SpecKind] = 'N';
    put_be(&spec[kV7SpecParts], 2, 2);
    spec[kV7SpecParts + 2] = 200;
    ASSERT_EQ(table_file_create(h.t, "/engine", 300, 205, spec.data(), kV7SpecSize, 8, 100, 1, kCreateFormat7, nullptr,
                                0, 0, 0),
              kStatusOk);
    for (uint32_t n : order) ASSERT_EQ(vdb7_key_insert(h.t, key_of(n).data(), id_of(n), 0), kStatusOk);
    ASSERT_EQ(check_tree(h.t, 0), "");
    EXPECT_EQ(vdb7_index_desc(h.t, 0)[kV7DescHeight], 2);
    ASSERT_EQ(vdb7_write_header(h.t, true), kStatusOk);
  }
  const Bytes ours = get("engine");
  const Bytes theirs = get("gen.vdb");
  ASSERT_EQ(ours.size(), theirs.size());
  EXPECT_EQ(Bytes(ours.begin() + kV7IndexDescs, ours.begin() + kV7IndexDescs + kV7IndexDescSize),
            Bytes(theirs.begin() + kV7IndexDescs, theirs.begin() + kV7IndexDescs + kV7IndexDescSize));
  const size_t page = 8192;
  for (size_t p = 1; p < ours.size() / page; ++p)
    EXPECT_TRUE(std::equal(ours.begin() + p * page, ours.begin() + (p + 1) * page, theirs.begin() + p * page))
        << "page " << p;
}

// ---- Physical order -------------------------------------------------------------------------

// The generator's file holds 39 live records on two data pages and one
// deleted slot: the sequential read, the batch read and the physical step
// of slot 2 each deliver the live ones in page and slot order.
TEST_F(Vdb7BTree, PhysicalReadsDeliverTheLiveRecordsInPageOrder) {
  const std::string path = put("t7_split_8k.vdb", test::file_bytes(test::fixture_dir() + "/t7_split_8k.vdb"));
  std::vector<RowId> live;
  std::ifstream in(test::fixture_dir() + "/t7_split_8k.txt");
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string tag, state;
    RowId id{};
    uint64_t offset = 0;
    if (words >> tag >> id.page >> id.slot >> offset >> state && tag == "record" && state == "live") live.push_back(id);
  }
  ASSERT_EQ(live.size(), 39u);
  VdbTable* t = nullptr;
  ASSERT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
  ASSERT_EQ(vdb_table_open(t, 'R', path.c_str(), 1, 0, 0), kStatusOk);
  const int32_t reclen = t->record_length;
  t->read_length = static_cast<int16_t>(reclen);
  Bytes rec(reclen), direct(reclen);
  // Sequential: every live record, then the end until restarted.
  for (int round = 0; round < 2; ++round) {
    std::vector<RowId> got;
    RowId id{};
    for (StatusCode s = vdb7_read_sequential(t, 1, rec.data(), &id); s == kStatusOk;
         s = vdb7_read_sequential(t, 0, rec.data(), &id)) {
      got.push_back(id);
      ASSERT_EQ(vdb7_read_record(t, id, direct.data(), reclen, 1, 0, nullptr, 0), kStatusOk);
      ASSERT_EQ(rec, direct);
    }
    EXPECT_EQ(got, live);
    EXPECT_EQ(t->ops->vdb_op_read_sequential(t, 0, rec.data(), &id), kV7StatusSequentialEnd);
    EXPECT_EQ(t->ops->vdb_op_read_sequential(t, 0, rec.data(), &id), kV7StatusSequentialEnd);
  }
  // Batches of 10 with their RowIds in 24-byte elements.
  Bytes buffer(10 * reclen);
  Bytes ids(10 * 24, 0xAA);
  RowIdArray array{ids.data(), 24, 10, 0};
  std::vector<RowId> got;
  int32_t n = 10;
  RowId last{};
  ASSERT_EQ(t->ops->vdb_op_read_batch(t, RowId{0, 1}, &n, buffer.data(), 10 * reclen, &array, &last), kStatusOk);
  EXPECT_EQ(n, 10);
  EXPECT_EQ(last, live[9]);
  for (int32_t i = 0; i < n; ++i) got.push_back(RowId{get_be(&ids[i * 24], 4), get_be(&ids[i * 24 + 4], 2)});
  EXPECT_EQ(Bytes(ids.begin() + 6, ids.begin() + 24), Bytes(18, 0));  // zero-padded to the element
  n = 10;
  EXPECT_EQ(vdb7_read_batch(t, RowId{0, 5}, &n, buffer.data(), 10 * reclen, &array, nullptr), kV7StatusBatchSequence);
  EXPECT_EQ(n, 0);
  // The next sequence number is the count delivered so far plus one.
  for (int calls = 0;; ++calls) {
    n = 10;
    const RowId seq{0, static_cast<uint32_t>(got.size()) + 1};
    const StatusCode s = vdb7_read_batch(t, seq, &n, buffer.data(), 10 * reclen, &array, nullptr);
    if (s == kV7StatusBatchEnded) break;
    ASSERT_EQ(s, kStatusOk);
    ASSERT_LE(calls, 4);
    for (int32_t i = 0; i < n; ++i) got.push_back(RowId{get_be(&ids[i * 24], 4), get_be(&ids[i * 24 + 4], 2)});
  }
  EXPECT_EQ(got, live);
  RowIdArray narrow{ids.data(), 10, 1, 0};
  EXPECT_EQ(vdb7_read_batch(t, RowId{0, 1}, &n, buffer.data(), 10 * reclen, &narrow, nullptr),
            kV7StatusRowIdArraySmall);
  // The physical step of slot 2.
  t->cur_index = 100;
  t->scan_page = 0;
  got.clear();
  RowId id{};
  StatusCode s;
  while ((s = t->ops->vdb_op_read_next(t, 0, nullptr, 0, 0, &id)) == kStatusOk) got.push_back(id);
  EXPECT_EQ(s, kV7StatusNoDataPage);
  EXPECT_EQ(got, live);
  EXPECT_EQ(t->ops->vdb_op_close(t), kStatusOk);
  vdb_table_free(t);
}

// ---- Key building and order ------------------------------------------------------------------

// Case-blind parts map only a-z; descending parts invert; a part beyond the
// record takes the RowId. The cursor gives the order those keys imply,
// written out here by hand, UTF-8 names included.
TEST_F(Vdb7BTree, DescendingCaseBlindAndUtf8KeysOrderAsSpecified) {
  test::NewTable h;
  // Record: name (1-12), number (13-14); index 1: name case-blind, number
  // descending, RowId; index 2: the number descending alone, then the RowId.
  ASSERT_EQ(make_table(h.t, "/order", 100, 14,
                       {{{{1, 12, kV7KeyPartCaseBlind}, {13, 2, kV7KeyPartDescending}, {15, 6, 0}}},
                        {{{13, 2, kV7KeyPartDescending}, {15, 6, 0}}}}),
            kStatusOk);
  struct Row {
    const char* name;
    uint16_t number;
  } rows[] = {{"apple", 1},
              {"Apple", 2},
              {"banana", 1},
              {"Zebra", 9},
              {"zoo", 3},
              {"\xC3\xA9"
               "clair",
               4},
              {"\xC3\x89"
               "clair",
               5},
              {"[bracket", 6},
              {"APPLE", 2},
              {"~tilde", 7}};
  VdbTable* t = h.t;
  for (uint32_t i = 0; i < std::size(rows); ++i) {
    Bytes rec(14, ' ');
    std::memcpy(rec.data(), rows[i].name, std::strlen(rows[i].name));
    put_be(&rec[12], rows[i].number, 2);
    const RowId id{3, i};
    for (int32_t x = 0; x < 2; ++x) {
      Bytes key(20);
      ASSERT_EQ(t->ops->vdb_op_key_build(t, key.data(), rec.data(), 14, x, &id), kStatusOk);
      ASSERT_EQ(changed(t, vdb7_key_insert(t, key.data(), id, x)), kStatusOk);
    }
  }
  // By name without regard to ASCII case (É and é are different bytes,
  // above every ASCII byte; '[' and '~' come after 'Z' by their byte
  // values), then by number from high to low, then by RowId.
  const std::vector<uint32_t> by_name = {1, 8, 0, 2, 3, 4, 7, 9, 6, 5};
  // By number from high to low, equal numbers by RowId.
  const std::vector<uint32_t> by_number = {3, 9, 7, 6, 5, 4, 1, 8, 0, 2};
  const std::vector<uint32_t>* want[] = {&by_name, &by_number};
  for (int32_t x = 0; x < 2; ++x) {
    StatusCode s;
    std::vector<uint32_t> got;
    for (const Entry& e : walk(t, x + 1, &s)) got.push_back(e.second.slot);
    EXPECT_EQ(got, *want[x]) << "index " << x + 1;
    std::vector<uint32_t> back;
    for (const Entry& e : walk(t, -(x + 1), &s)) back.push_back(e.second.slot);
    EXPECT_EQ(back, std::vector<uint32_t>(want[x]->rbegin(), want[x]->rend()));
  }
  // The bytes of one key: "APPLE" blank-padded, 2 inverted, then the RowId.
  Bytes key(20);
  const RowId id{3, 1};
  Bytes rec(14, ' ');
  std::memcpy(rec.data(), "Apple", 5);
  put_be(&rec[12], 2, 2);
  ASSERT_EQ(vdb7_key_build(t, key.data(), rec.data(), 14, 0, &id), kStatusOk);
  const Bytes expect = {'A', 'P', 'P', 'L', 'E', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 0xFF, 0xFD, 0, 0, 0, 3, 0, 1};
  EXPECT_EQ(key, expect);
  EXPECT_EQ(vdb7_key_build(t, key.data(), rec.data(), 14, 0, nullptr), kV7StatusRowIdNeeded);
  // A key that carries the RowId is no row's alone: no read by it.
  Bytes read(14);
  RowId read_id{};
  EXPECT_EQ(vdb7_read_by_key(t, 1, key.data(), 20, read.data(), &read_id), kVdbStatusNotSupported);
  EXPECT_EQ(vdb7_read_by_key(t, 2, key.data() + 12, 8, read.data(), &read_id), kVdbStatusNotSupported);
  EXPECT_EQ(vdb7_key_build(t, key.data(), nullptr, 14, 0, &id), kV7StatusNoRecord);
  EXPECT_EQ(vdb7_key_build(t, key.data(), rec.data(), 14, 2, &id), kV7StatusIndexNumber);
}

// ---- Maintenance edge cases ---------------------------------------------------------------------

class Vdb7BTreeSmall : public Vdb7BTree {
 protected:
  // One index of 4-byte keys, leaves of 4 entries, nodes of 4 keys.
  void SetUp() override {
    ASSERT_EQ(make_table(h.t, "/small", 1000, 8, {{{{1, 4, 0}}, 4, 4}}), kStatusOk);
    t = h.t;
  }
  static Bytes key_of(uint32_t n) {
    Bytes k(4);
    put_be(k.data(), n, 4);
    return k;
  }
  StatusCode insert(uint32_t n) { return changed(t, vdb7_key_insert(t, key_of(n).data(), RowId{3, n}, 0)); }
  // Keys 2, 4, .. 2 * count written, the file left without an owner: its bytes.
  void keys_left_whole(uint32_t count, Bytes* file) {
    for (uint32_t n = 1; n <= count; ++n) ASSERT_EQ(insert(n * 2), kStatusOk);
    vdb7_clear_owner(t, 0);
    ASSERT_EQ(vdb7_write_header(t, true), kStatusOk);
    vdb7_end_update(t, 0);
    *file = get("small");
  }
  StatusCode remove(uint32_t n) { return changed(t, vdb7_key_delete(t, key_of(n).data(), RowId{3, n}, 0)); }
  // Keys 10, 20, ... count * 10, the header written as a finished change
  // leaves it (for readers of other handles).
  void keys_written(uint32_t count) {
    for (uint32_t n = 1; n <= count; ++n) ASSERT_EQ(insert(n * 10), kStatusOk);
    vdb7_clear_owner(t, 0);
    ASSERT_EQ(vdb7_write_header(t, true), kStatusOk);
    vdb7_end_update(t, 0);
  }
  uint8_t height() const { return vdb7_index_desc(t, 0)[kV7DescHeight]; }
  uint32_t root() const { return get_be(vdb7_index_desc(t, 0) + kV7DescRoot, 4); }
  std::vector<uint32_t> keys() {
    StatusCode s;
    std::vector<uint32_t> out;
    for (const Entry& e : walk(t, 1, &s)) out.push_back(get_be(e.first.data(), 4));
    EXPECT_EQ(s, kV7StatusEndAscending);
    return out;
  }
  test::NewTable h;
  VdbTable* t = nullptr;
};

TEST_F(Vdb7BTreeSmall, OverflowingRootLeafSplitsUnderANewRootOfOneKey) {
  const uint32_t first = root();
  for (uint32_t n = 1; n <= 4; ++n) ASSERT_EQ(insert(n * 10), kStatusOk);
  EXPECT_EQ(height(), 1);
  EXPECT_EQ(root(), first);
  const uint32_t stamp_before = get_be(t->header + kV7StampSeconds, 4);
  ASSERT_EQ(insert(25), kStatusOk);
  EXPECT_EQ(height(), 2);
  Bytes node(t->page_size);
  ASSERT_EQ(vdb7_read_page(t, root(), node.data()), kStatusOk);
  EXPECT_EQ(node[kV7TreeKind], kV7KindIndexNode);
  EXPECT_EQ(get_be(node.data() + kV7TreeCount, 2), 1u);
  EXPECT_EQ(get_be(node.data() + kV7NodeChild0, 4), first);
  // The last 2 entries moved to the new leaf, whose first key is the
  // separator; 25 went into the old leaf.
  EXPECT_EQ(get_be(node.data() + kV7NodeEntries, 4), 30u);
  Bytes old_leaf(t->page_size);
  ASSERT_EQ(vdb7_read_page(t, first, old_leaf.data()), kStatusOk);
  EXPECT_EQ(get_be(old_leaf.data() + kV7TreeCount, 2), 3u);
  EXPECT_EQ(keys(), (std::vector<uint32_t>{10, 20, 25, 30, 40}));
  EXPECT_NE(get_be(t->header + kV7StampSeconds, 4), 0u);
  EXPECT_GE(get_be(t->header + kV7StampSeconds, 4), stamp_before);
  EXPECT_EQ(get_be(t->header + kV7StampTag, 2), vdb_process_tag());
  EXPECT_EQ(check_tree(t, 0), "");
}

// A leaf split that fails at any of its writes (header, the new leaf, the
// old leaf, the new root) leaves every key stored before it findable: the
// new leaf is written before the leaf that links to it, and a search moves
// right along the leaves when the root does not know the new one yet.
TEST_F(Vdb7BTreeSmall, SplitFailingAtAnyWriteKeepsEveryEarlierKeyFindable) {
  for (uint32_t n = 1; n <= 4; ++n) ASSERT_EQ(insert(n * 10), kStatusOk);
  ASSERT_EQ(vdb7_write_header(t, true), kStatusOk);
  const Bytes pristine = get("small");
  int writes = 0;
  {
    test::FaultInjection count(test::FaultCall::kPwrite, 1000, EIO);
    ASSERT_EQ(vdb7_key_insert(t, key_of(25).data(), RowId{3, 25}, 0), kStatusOk);
    writes = count.calls();
  }
  ASSERT_GE(writes, 4);
  for (int n = 1; n <= writes; ++n) {
    SCOPED_TRACE("write " + std::to_string(n) + " of " + std::to_string(writes) + " fails");
    put("small", pristine);
    ASSERT_EQ(vdb7_load_header(t, 0, 0), kStatusOk);
    {
      test::FaultInjection fail(test::FaultCall::kPwrite, n, EIO);
      EXPECT_NE(vdb7_key_insert(t, key_of(25).data(), RowId{3, 25}, 0), kStatusOk);
      EXPECT_EQ(fail.failed(), 1);
    }
    ASSERT_EQ(vdb7_load_header(t, 0, 0), kStatusOk);  // the slot writes no header after a failure
    for (uint32_t k = 10; k <= 40; k += 10) {
      RowId id{};
      EXPECT_EQ(vdb7_find_key(t, 1, key_of(k).data(), 4, 0, &id), kStatusOk) << k;
      EXPECT_EQ(id, (RowId{3, k}));
    }
  }
}

TEST_F(Vdb7BTreeSmall, ExistingKeyIsRefusedAndNothingChanges) {
  for (uint32_t n = 1; n <= 4; ++n) ASSERT_EQ(insert(n), kStatusOk);
  const Bytes before = get("small");
  const Bytes header_before(t->header, t->header + kV7HeaderShortSize);
  EXPECT_EQ(vdb7_key_insert(t, key_of(3).data(), RowId{3, 99}, 0), kV7StatusDuplicateKey);
  EXPECT_EQ(Bytes(t->header, t->header + kV7HeaderShortSize), header_before);
  EXPECT_EQ(get("small"), before);
}

// A key placed by the insertion's descent ahead of its RowId goes in where
// the place stands, and after a descent of its own where the tree changed
// since or the path ends elsewhere: the keys come out in order either way.
TEST_F(Vdb7BTreeSmall, KeyPlacedAheadGoesInInOrderWhateverHappenedSince) {
  struct Case {
    const char* name;
    std::vector<uint32_t> before;
    uint32_t placed;
    std::function<void()> between;
    std::vector<uint32_t> after;
  };
  const std::vector<Case> cases = {
      {"nothing", {10, 20, 30}, 25, [] {}, {10, 20, 25, 30}},
      {"a key into the same leaf", {10, 20}, 35, [&] { ASSERT_EQ(insert(33), kStatusOk); }, {10, 20, 33, 35}},
      {"a deletion and an insertion in the same leaf",
       {10, 20, 30},
       25,
       [&] {
         ASSERT_EQ(remove(10), kStatusOk);
         ASSERT_EQ(insert(15), kStatusOk);
       },
       {15, 20, 25, 30}},
      // Leaves [10 20] and [30 40 50]: the path ends at the second with as
      // many entries as the first had.
      {"a deletion in another leaf",
       {10, 20, 30, 40, 50},
       15,
       [&] { ASSERT_EQ(remove(50), kStatusOk); },
       {10, 15, 20, 30, 40}},
      {"a search ending in the leaf",
       {10, 20, 30},
       25,
       [&] {
         RowId id{};
         ASSERT_EQ(vdb7_find_key(t, 1, key_of(20).data(), 4, 0, &id), kStatusOk);
       },
       {10, 20, 25, 30}},
      {"a split of the leaf", {10, 20, 30, 40}, 25, [&] { ASSERT_EQ(insert(35), kStatusOk); }, {10, 20, 25, 30, 35, 40}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    test::NewTable own;
    t = own.t;
    ASSERT_EQ(make_table(t, "/placed" + std::to_string(i), 1000, 8, {{{{1, 4, 0}}, 4, 4}}), kStatusOk);
    for (uint32_t n : c.before) ASSERT_EQ(insert(n), kStatusOk);
    RowId holder{};
    Vdb7KeyPlace place;
    ASSERT_EQ(vdb7_key_place(t, key_of(c.placed).data(), 0, &holder, &place), kV7StatusKeyNotFound);
    c.between();
    ASSERT_EQ(changed(t, vdb7_key_insert_at(t, key_of(c.placed).data(), RowId{3, c.placed}, 0, place)), kStatusOk);
    EXPECT_EQ(keys(), c.after);
    EXPECT_EQ(check_tree(t, 0), "");
    for (uint32_t n : c.after) {
      RowId id{};
      EXPECT_EQ(vdb7_find_key(t, 1, key_of(n).data(), 4, 0, &id), kStatusOk) << n;
      EXPECT_EQ(id, (RowId{3, n}));
    }
    // A key held is found with its row, and leaves no place.
    EXPECT_EQ(vdb7_key_place(t, key_of(c.placed).data(), 0, &holder, &place), kStatusOk);
    EXPECT_EQ(holder, (RowId{3, c.placed}));
    EXPECT_EQ(place.index, -1);
    t = h.t;
  }
}

TEST_F(Vdb7BTreeSmall, DeletionsFollowTheRulesOfTheFirstLeafOtherLeavesAndTheRoot) {
  // The only key of the first leaf: the leaf stays, empty, the shape unchanged.
  ASSERT_EQ(insert(7), kStatusOk);
  const uint32_t first = root();
  ASSERT_EQ(remove(7), kStatusOk);
  EXPECT_EQ(root(), first);
  EXPECT_EQ(height(), 1);
  EXPECT_EQ(keys(), std::vector<uint32_t>{});
  RowId id{};
  EXPECT_EQ(vdb7_find_key(t, 1, key_of(7).data(), 4, 0, &id), kV7StatusKeyNotFound);
  // A wrong RowId deletes nothing; a missing key is not found.
  ASSERT_EQ(insert(8), kStatusOk);
  EXPECT_EQ(vdb7_key_delete(t, key_of(8).data(), RowId{3, 9}, 0), kV7StatusOtherRowId);
  EXPECT_EQ(vdb7_key_delete(t, key_of(9).data(), RowId{3, 9}, 0), kV7StatusKeyNotFound);
  EXPECT_EQ(keys(), std::vector<uint32_t>{8});
  ASSERT_EQ(remove(8), kStatusOk);
  // Grow to four levels and more, then delete from the left all but the
  // smallest key (leaves that are a node's child 0 are freed: the node
  // borrows its left neighbour's last child), then from the right (nodes
  // merge and redistribute) until the root node has no key and the first
  // leaf is the root again.
  std::vector<uint32_t> all;
  for (uint32_t n = 1; n <= 200; ++n) {
    ASSERT_EQ(insert(n * 3 % 601), kStatusOk);
    all.push_back(n * 3 % 601);
  }
  std::sort(all.begin(), all.end());
  EXPECT_GE(height(), 4);
  EXPECT_EQ(check_tree(t, 0), "");
  uint32_t pages_before = get_be(t->header + kV7HighWaterPage, 4);
  std::vector<uint32_t> order(all.begin() + 1, all.begin() + 100);
  order.insert(order.end(), all.rbegin(), all.rend() - 100);
  for (uint32_t n : order) {
    ASSERT_EQ(remove(n), kStatusOk) << n;
    ASSERT_EQ(check_tree(t, 0), "") << "after deleting " << n;
  }
  EXPECT_EQ(keys(), std::vector<uint32_t>{all.front()});
  EXPECT_EQ(root(), first);
  EXPECT_EQ(height(), 1);
  EXPECT_EQ(get_be(t->header + kV7HighWaterPage, 4), pages_before);  // nothing new was taken
  EXPECT_NE(get_be(t->header + kV7FreePageHead, 4), 0u);             // the freed pages are on the chain
}

TEST_F(Vdb7BTreeSmall, KeyUpdateReplacesDifferingKeysAndPutsTheOldOneBackOnADuplicate) {
  // Two indexes over one record of 8 bytes: bytes 1-4 and bytes 5-8.
  test::NewTable h2;
  VdbTable* u = h2.t;
  ASSERT_EQ(make_table(u, "/two", 100, 8, {{{{1, 4, 0}}, 4, 4}, {{{5, 4, 0}}, 4, 4}}), kStatusOk);
  auto rec = [](uint32_t a, uint32_t b) {
    Bytes r(8);
    put_be(r.data(), a, 4);
    put_be(r.data() + 4, b, 4);
    return r;
  };
  for (uint32_t n = 0; n < 20; ++n) {
    const Bytes r = rec(n, 100 + n);
    for (int32_t x = 0; x < 2; ++x)
      ASSERT_EQ(changed(u, vdb7_key_insert(u, r.data() + 4 * x, RowId{3, n}, x)), kStatusOk);
  }
  int32_t failed = -1;
  // Only the second key differs: index 1 is left alone.
  EXPECT_EQ(changed(u, vdb7_keys_update(u, RowId{3, 5}, rec(5, 500).data(), rec(5, 105).data(), &failed)), kStatusOk);
  RowId id{};
  EXPECT_EQ(vdb7_find_key(u, 2, rec(0, 500).data() + 4, 4, 0, &id), kStatusOk);
  EXPECT_EQ(id, (RowId{3, 5}));
  EXPECT_EQ(vdb7_find_key(u, 2, rec(0, 105).data() + 4, 4, 0, &id), kV7StatusKeyNotFound);
  // The new first key is another record's: refused, the old key back in place.
  EXPECT_EQ(changed(u, vdb7_keys_update(u, RowId{3, 6}, rec(7, 106).data(), rec(6, 106).data(), &failed)),
            kV7StatusDuplicateKey);
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(vdb7_find_key(u, 1, rec(6, 0).data(), 4, 0, &id), kStatusOk);
  EXPECT_EQ(id, (RowId{3, 6}));
  EXPECT_EQ(check_tree(u, 0), "");
  EXPECT_EQ(check_tree(u, 1), "");
}

TEST_F(Vdb7BTreeSmall, FreeingATreeReturnsEveryPageToTheFreeChain) {
  for (uint32_t n = 1; n <= 300; ++n) ASSERT_EQ(insert(n), kStatusOk);
  TreeCheck c{t, 0};
  ASSERT_EQ(c.run(), "");
  const size_t tree_pages = c.nodes + c.leaves.size();
  ASSERT_EQ(vdb7_index_free_tree(t, 0), kStatusOk);
  ASSERT_EQ(vdb7_index_free_chain(t, vdb7_index_desc(t, 0)), kStatusOk);
  ASSERT_EQ(vdb7_write_header(t, false), kStatusOk);
  const uint8_t* d = vdb7_index_desc(t, 0);
  EXPECT_EQ(get_be(d + kV7DescRoot, 4), 0u);
  EXPECT_EQ(d[kV7DescHeight], 1);
  EXPECT_EQ(get_be(d + kV7DescKeyCount, 4), 0u);
  EXPECT_EQ(get_be(d + kV7DescFirstLeaf, 4), 0u);
  EXPECT_EQ(get_be(d + kV7DescLastLeaf, 4), 0u);
  std::set<uint32_t> chain;
  for (uint32_t p = get_be(t->header + kV7FreePageHead, 4); p != 0 && chain.insert(p).second;) {
    uint8_t link[kV7FreeLinkSize];
    ASSERT_EQ(vdb7_read_page_part(t, p, 0, kV7FreeLinkSize, link), kStatusOk);
    ASSERT_EQ(link[kV7PageKind], kV7KindFree);
    p = get_be(link + kV7FreeNext, 4);
  }
  EXPECT_EQ(chain.size(), tree_pages);
}

// ---- Damaged trees -----------------------------------------------------------------------------------

// A three-level tree with one byte range of one page altered per case: the
// search, the walk, an insertion and a deletion each end with a status (the
// damage's own where it is met), never a crash or an endless loop.
TEST_F(Vdb7BTreeSmall, EachKindOfDamagedNodeGivesItsStatus) {
  for (uint32_t n = 1; n <= 20; ++n) ASSERT_EQ(insert(n * 2), kStatusOk);
  ASSERT_EQ(height(), 3);
  ASSERT_EQ(vdb7_write_header(t, true), kStatusOk);
  const Bytes pristine = get("small");
  const uint32_t ps = t->page_size;
  const uint32_t root_page = root();
  Bytes rootb(pristine.begin() + root_page * ps, pristine.begin() + (root_page + 1) * ps);
  const uint32_t mid = get_be(rootb.data() + kV7NodeChild0, 4);  // leftmost node of level 1
  Bytes midb(pristine.begin() + mid * ps, pristine.begin() + (mid + 1) * ps);
  const uint32_t leaf = get_be(midb.data() + kV7NodeChild0, 4);  // the first leaf
  ASSERT_EQ(leaf, get_be(vdb7_index_desc(t, 0) + kV7DescFirstLeaf, 4));
  const uint32_t high = get_be(t->header + kV7HighWaterPage, 4);
  struct Case {
    const char* what;
    uint32_t page;    // 0: the header's descriptor
    uint32_t offset;  // in the page (or the descriptor)
    uint32_t value;
    int width;
    StatusCode search;  // finding key 2 (in the first leaf)
    bool chain_intact;  // the leaf chain, which the cursor follows, is undamaged
  } cases[] = {
      {"root outside the file", 0, kV7DescRoot, high + 5, 4, kV7StatusTreeLink, true},
      {"root on the header page", 0, kV7DescRoot, 0, 4, kV7StatusTreeLink, true},
      {"child outside the pages in use", root_page, kV7NodeChild0, high, 4, kV7StatusTreeLink, true},
      {"child back up the path", mid, kV7NodeChild0, root_page, 4, kV7StatusTreeLink, true},
      {"child names itself", mid, kV7NodeChild0, mid, 4, kV7StatusTreeLink, true},
      {"node count beyond capacity", mid, kV7TreeCount, 5, 2, kV7StatusNodeCount, true},
      {"node count beyond the page", root_page, kV7TreeCount, 0xFFFF, 2, kV7StatusNodeCount, true},
      {"leaf count beyond capacity", leaf, kV7TreeCount, 5, 2, kV7StatusLeafCount, false},
      {"leaf count beyond the page", leaf, kV7TreeCount, 0xFFFF, 2, kV7StatusLeafCount, false},
      {"child is a free page", mid, kV7TreeKind, kV7KindFree, 1, kV7StatusTreePage, true},
      {"node of another index", mid, kV7TreeIndex, 3, 1, kV7StatusTreePage, true},
      {"leaf capacity beyond the page", 0, kV7DescLeafCapacity, 2000, 2, kV7StatusTreeDesc, false},
      {"node capacity of 1", 0, kV7DescNodeCapacity, 1, 2, kV7StatusTreeDesc, false},
      {"key length above 200", 0, kV7DescKeyLength, 201, 1, kV7StatusTreeDesc, false},
  };
  StatusCode s = kStatusOk;
  const std::vector<Entry> all = walk(t, 1, &s);
  ASSERT_EQ(all.size(), 20u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes file = pristine;
    uint8_t* at = c.page == 0 ? &file[kV7IndexDescs + c.offset] : &file[c.page * ps + c.offset];
    put_be(at, c.value, c.width);
    put("small", file);
    ASSERT_EQ(vdb7_load_header(t, 0, 0), kStatusOk);
    RowId id{};
    EXPECT_EQ(vdb7_find_key(t, 1, key_of(2).data(), 4, 0, &id), c.search);
    // The cursor steps along the leaf chain: whole while the chain is, else
    // stopped by a status.
    const std::vector<Entry> up = walk(t, 1, &s);
    if (c.chain_intact) {
      EXPECT_EQ(s, kV7StatusEndAscending);
      EXPECT_EQ(up, all);
    } else {
      EXPECT_NE(s, kV7StatusEndAscending);
    }
    walk(t, -1, &s);
    EXPECT_EQ(s == kV7StatusEndDescending, c.chain_intact);
    EXPECT_NE(vdb7_key_insert(t, key_of(1).data(), RowId{3, 1}, 0), kStatusOk);
    EXPECT_NE(vdb7_key_delete(t, key_of(2).data(), RowId{3, 2}, 0), kStatusOk);
  }
  // A chain of 20 index-set nodes, each child 0 the next: the 20th level is
  // refused before its page is read.
  put("small", pristine);
  ASSERT_EQ(vdb7_load_header(t, 0, 0), kStatusOk);
  std::vector<uint32_t> chain(21);
  for (uint32_t& p : chain) ASSERT_EQ(vdb7_alloc_page(t, &p), kStatusOk);
  Bytes node(ps, 0);
  node[kV7TreeKind] = kV7KindIndexNode;
  for (size_t i = 0; i < chain.size(); ++i) {
    put_be(node.data() + kV7NodeChild0, i + 1 < chain.size() ? chain[i + 1] : leaf, 4);
    ASSERT_EQ(vdb7_write_page(t, chain[i], node.data()), kStatusOk);
  }
  put_be(vdb7_index_desc(t, 0) + kV7DescRoot, chain[0], 4);
  ASSERT_EQ(vdb7_write_header(t, false), kStatusOk);
  RowId id{};
  EXPECT_EQ(vdb7_find_key(t, 1, key_of(2).data(), 4, 0, &id), kV7StatusTooDeep);
  EXPECT_EQ(vdb7_key_insert(t, key_of(1).data(), RowId{3, 1}, 0), kV7StatusTooDeep);
  // A leaf chain that loops: stepping on meets the earlier leaf again and
  // ends with a status.
  put("small", pristine);
  ASSERT_EQ(vdb7_load_header(t, 0, 0), kStatusOk);
  Bytes file = pristine;
  const uint32_t second = get_be(&file[leaf * ps + kV7LeafNext], 4);
  put_be(&file[second * ps + kV7LeafNext], leaf, 4);
  put("small", file);
  walk(t, 1, &s);
  EXPECT_EQ(s, kV7StatusTreeLink);
  // The same loop through empty leaves: the search moving right stops.
  put_be(&file[leaf * ps + kV7TreeCount], 0, 2);
  put_be(&file[second * ps + kV7TreeCount], 0, 2);
  put("small", file);
  EXPECT_EQ(vdb7_find_key(t, 1, key_of(2).data(), 4, 0, &id), kV7StatusTreeCycle);
  walk(t, 1, &s);
  EXPECT_EQ(s, kV7StatusTreeCycle);
  // A leaf with one entry linked to itself both ways: the cursor meets its
  // entry again, which is damage, not the next entry (it handed it out for
  // ever before). Repositioning from the root may find other leaves; no
  // entry comes twice.
  for (const int32_t index : {1, -1}) {
    SCOPED_TRACE(index);
    Bytes ring = pristine;
    put_be(&ring[leaf * ps + kV7TreeCount], 1, 2);
    put_be(&ring[leaf * ps + kV7LeafNext], leaf, 4);
    put_be(&ring[leaf * ps + kV7LeafPrev], leaf, 4);
    put_be(&ring[kV7IndexDescs + kV7DescFirstLeaf], leaf, 4);
    put_be(&ring[kV7IndexDescs + kV7DescLastLeaf], leaf, 4);
    put("small", ring);
    ASSERT_EQ(vdb7_load_header(t, 0, 0), kStatusOk);
    const std::vector<Entry> got = walk(t, index, &s);
    EXPECT_EQ(s, kV7StatusTreeLink);
    std::set<Bytes> keys;
    for (const Entry& e : got) EXPECT_TRUE(keys.insert(e.first).second);
  }
  // And under a header claiming 2^32 - 1 pages in use and held: the walks
  // are bounded by the pages the file holds, not by the claim (which would
  // let them go round the two leaves for billions of steps).
  put_be(&file[kV7HighWaterPage], 0xFFFFFFFFu, 4);
  put_be(&file[kV7FilePages], 0xFFFFFFFFu, 4);
  put("small", file);
  ASSERT_EQ(vdb7_load_header(t, 0, 0), kStatusOk);
  EXPECT_EQ(vdb7_find_key(t, 1, key_of(2).data(), 4, 0, &id), kV7StatusTreeCycle);
  walk(t, 1, &s);
  EXPECT_EQ(s, kV7StatusTreeCycle);
}

// ---- A reader beside a writer -----------------------------------------------------------------

// The table of the two-process test: 4-byte keys in leaves and nodes of 4;
// the stable keys are the even numbers 0 .. 2 (n - 1), each with RowId
// {3, key}; the writer's keys are odd.
constexpr uint32_t kStableKeys = 200;
constexpr uint32_t kChurnKeys = 400;

Bytes key4(uint32_t n) {
  Bytes k(4);
  put_be(k.data(), n, 4);
  return k;
}

// A writing open of a file with indexes needs the key-part lists, which the
// tree operations do not use: the children register a builder with none.
const Vdb7OpenParts kNoKeyLists = {.key_lists = [](VdbTable*) -> StatusCode { return kStatusOk; }};

// Opens path in mode on a partition of its own; null on failure.
VdbTable* child_open(const std::string& path, char mode) {
  pstat_read_ids();
  const int me = pstat_claim_partition();
  if (me <= 0) return nullptr;
  vdb7_set_open_parts(&kNoKeyLists);
  VdbTable* t = nullptr;
  if (vdb_table_new(nullptr, &t) != kStatusOk) return nullptr;
  const StatusCode s = vdb_table_open(t, mode, path.c_str(), me, 0, 0);
  if (s != kStatusOk) {
    std::fprintf(stderr, "open of %s in mode %c: status 0x%08X\n", path.c_str(), mode, s);
    return nullptr;
  }
  return t;
}

// Writer: args path, rounds, report file. Each round inserts the odd keys in
// a shuffled order and deletes them again in another, each key in a changing
// operation of its own (header lock, operation, header written, lock
// released). Reports the greatest height; exit 0, or 10 + the failing step.
VORN_TEST_CHILD(tree_writer) {
  VdbTable* t = child_open(args.at(0), 'W');
  if (t == nullptr) return 10;
  std::mt19937 rng(static_cast<unsigned>(std::stoul(args.at(1))));
  std::vector<uint32_t> keys;
  for (uint32_t i = 0; i < kChurnKeys; ++i)
    keys.push_back(2 * (i % kStableKeys) + 1 + (i >= kStableKeys ? 2 * kStableKeys : 0));
  uint32_t height = 0;
  const int rounds = std::stoi(args.at(1));
  for (int r = 0; r < rounds; ++r) {
    for (int phase = 0; phase < 2; ++phase) {
      std::shuffle(keys.begin(), keys.end(), rng);
      for (uint32_t k : keys) {
        if (vdb7_load_header(t, 1, 0) != kStatusOk) return 11;
        StatusCode s = phase == 0 ? vdb7_key_insert(t, key4(k).data(), RowId{3, k}, 0)
                                  : vdb7_key_delete(t, key4(k).data(), RowId{3, k}, 0);
        height = std::max<uint32_t>(height, vdb7_index_desc(t, 0)[kV7DescHeight]);
        if (s == kStatusOk) s = vdb7_write_header(t, false);
        vdb7_end_update(t, s);
        if (s != kStatusOk) return 12 + phase;
      }
    }
  }
  test::write_file(args.at(2), std::to_string(height));
  const StatusCode s = t->ops->vdb_op_close(t);
  vdb_table_free(t);
  pstat_release_partition();
  return s == kStatusOk ? 0 : 14;
}

// Reader: args path, ready file, stop file, report file. Opens for reading
// with the dirty-read check on and looks every stable key up, again and
// again, until the stop file appears. Reports the lookups made; exit 0, or
// 1 with the key and status that failed in the report.
VORN_TEST_CHILD(tree_reader) {
  VdbTable* t = child_open(args.at(0), 'R');
  if (t == nullptr) return 10;
  vdb_dirty_read_check = true;
  test::write_file(args.at(1), "ready");
  uint64_t lookups = 0;
  while (test::read_file(args.at(2)).empty()) {
    for (uint32_t i = 0; i < kStableKeys; ++i) {
      RowId id{};
      const StatusCode s = vdb7_find_key(t, 1, key4(2 * i).data(), 4, 0, &id);
      ++lookups;
      if (s != kStatusOk || !(id == RowId{3, 2 * i})) {
        test::write_file(args.at(3), "key " + std::to_string(2 * i) + " status " + std::to_string(s) + " page " +
                                         std::to_string(id.page) + " slot " + std::to_string(id.slot));
        return 1;
      }
    }
  }
  test::write_file(args.at(3), std::to_string(lookups));
  t->ops->vdb_op_close(t);
  vdb_table_free(t);
  pstat_release_partition();
  return 0;
}

// While one process splits and merges nodes at every level, another keeps
// finding every key that stays: a search that meets a changed tree moves
// right along the leaves or, the index-change stamp being recent, tries
// again.
TEST_F(LongVdb7BTree, ReaderKeepsFindingEveryKeyWhileAWriterSplitsAndMerges) {
  {
    test::NewTable h;
    ASSERT_EQ(make_table(h.t, "/shared", 1000, 8, {{{{1, 4, 0}}, 4, 4}}), kStatusOk);
    for (uint32_t i = 0; i < kStableKeys; ++i)
      ASSERT_EQ(changed(h.t, vdb7_key_insert(h.t, key4(2 * i).data(), RowId{3, 2 * i}, 0)), kStatusOk);
    vdb7_clear_owner(h.t, 0);  // the creator's ownership ends with it
    ASSERT_EQ(vdb7_write_header(h.t, true), kStatusOk);
    ASSERT_EQ(h.t->ops->vdb_op_close(h.t), kStatusOk);
  }
  const std::string ready = root.file("ready"), stop = root.file("stop");
  const std::string read_report = root.file("reader.out"), write_report = root.file("writer.out");
  test::Child reader = test::spawn_child("tree_reader", {"/shared", ready, stop, read_report});
  ASSERT_TRUE(test::wait_until([&] { return !test::read_file(ready).empty(); }, std::chrono::seconds(20)));
  test::Child writer = test::spawn_child("tree_writer", {"/shared", "6", write_report});
  EXPECT_EQ(writer.wait(), 0);
  test::write_file(stop, "stop");
  EXPECT_EQ(reader.wait(), 0) << test::read_file(read_report);
  EXPECT_GT(std::stoull("0" + test::read_file(read_report)), uint64_t{kStableKeys});
  EXPECT_GE(std::stoul("0" + test::read_file(write_report)), 4u);  // nodes split and merged
  VdbTable* t = nullptr;
  ASSERT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
  ASSERT_EQ(vdb_table_open(t, 'R', "/shared", 1, 0, 0), kStatusOk);
  EXPECT_EQ(check_tree(t, 0), "");
  StatusCode s;
  EXPECT_EQ(walk(t, 1, &s).size(), kStableKeys);
  EXPECT_EQ(t->ops->vdb_op_close(t), kStatusOk);
  vdb_table_free(t);
}

// ---- A rebuild's mark left behind --------------------------------------------------------------

// A stand-in for a running rebuild: args path, ready file, page, file of
// that page's bytes. Holds the header lock, says so, and after a second and
// a half writes the page back, stamps the header with the time and lets go.
VORN_TEST_CHILD(tree_rebuilder) {
  VdbTable* t = child_open(args.at(0), 'W');
  if (t == nullptr) return 10;
  if (vdb7_load_header(t, 1, 0) != kStatusOk) return 11;
  test::write_file(args.at(1), "ready");
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const std::string page = test::read_file(args.at(3));
  if (vdb7_write_page(t, std::stoul(args.at(2)), reinterpret_cast<const uint8_t*>(page.data())) != kStatusOk) {
    return 12;
  }
  vdb7_set_index_stamp(t);
  if (vdb7_write_header(t, false) != kStatusOk) return 13;
  vdb7_end_update(t, 0);
  const StatusCode s = t->ops->vdb_op_close(t);
  vdb_table_free(t);
  pstat_release_partition();
  return s == kStatusOk ? 0 : 14;
}

// A reader that may not lock meets a changed leaf chain under the
// rebuild-running mark. With nobody holding the header lock no rebuild is
// running: the damage is reported at once. While a rebuild holds it, the
// reader waits for it and then goes on.
TEST_F(Vdb7BTreeSmall, AReaderReportsARebuildMarkLeftBehindAtOnceAndWaitsOutARunningRebuild) {
  for (uint32_t n = 1; n <= 20; ++n) ASSERT_EQ(insert(n), kStatusOk);
  put_be(t->header + kV7StampSeconds, 0xFFFFFFFFu, 4);
  vdb7_clear_owner(t, 0);
  ASSERT_EQ(vdb7_write_header(t, true), kStatusOk);
  vdb7_end_update(t, 0);
  const uint32_t ps = t->page_size;
  const Bytes pristine = get("small");
  const uint32_t first = get_be(vdb7_index_desc(t, 0) + kV7DescFirstLeaf, 4);
  const uint32_t second = get_be(&pristine[first * ps + kV7LeafNext], 4);
  ASSERT_NE(second, 0u);
  Bytes file = pristine;
  file[second * ps + kV7TreeKind] = kV7KindFree;
  // The mark as another process leaves it: a reader waits only for others.
  put_be(&file[kV7StampTag], static_cast<uint16_t>(vdb_process_tag() ^ 0x5A5Au), 2);
  const Bytes page(pristine.begin() + second * ps, pristine.begin() + (second + 1) * ps);
  const std::string ready = TableRootTest::root.file("ready"), page_file = TableRootTest::root.file("page");
  test::put_file(page_file, page);
  for (const bool running : {false, true}) {
    SCOPED_TRACE(running ? "a rebuild running" : "no rebuild running");
    put("small", file);
    test::Child rebuilder;
    if (running) {
      rebuilder = test::spawn_child("tree_rebuilder", {"/small", ready, std::to_string(second), page_file});
      ASSERT_TRUE(test::wait_until([&] { return !test::read_file(ready).empty(); }, std::chrono::seconds(20)));
    }
    VdbTable* r = nullptr;
    ASSERT_EQ(vdb_table_new(nullptr, &r), kStatusOk);
    ASSERT_EQ(vdb_table_open(r, 'R', "/small", 2, 0, 0), kStatusOk);
    const auto start = std::chrono::steady_clock::now();
    StatusCode s = kStatusOk;
    const std::vector<Entry> seen = walk(r, 1, &s);
    const auto waited = std::chrono::steady_clock::now() - start;
    if (running) {
      EXPECT_EQ(s, kV7StatusEndAscending);
      EXPECT_EQ(seen.size(), 20u);
      EXPECT_GE(waited, std::chrono::seconds(1));
      EXPECT_EQ(rebuilder.wait(), 0);
    } else {
      EXPECT_EQ(s, kV7StatusRebuildLeft);
      EXPECT_LT(waited, std::chrono::seconds(1));
      // A search that meets the freed leaf does not wait for the rebuild
      // either: it reports the mark left behind at once.
      const bool dirty = vdb_dirty_read_check;
      vdb_dirty_read_check = true;
      int left_behind = 0;
      for (uint32_t n = 1; n <= 20; ++n) {
        RowId id{};
        const auto asked = std::chrono::steady_clock::now();
        const StatusCode f = vdb7_find_key(r, 1, key_of(n).data(), 4, 0, &id);
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(1)) << n;
        if (f == kV7StatusRebuildLeft)
          ++left_behind;
        else
          EXPECT_EQ(f, kStatusOk) << n;
      }
      EXPECT_GT(left_behind, 0);
      vdb_dirty_read_check = dirty;
    }
    EXPECT_EQ(r->ops->vdb_op_close(r), kStatusOk);
    vdb_table_free(r);
  }
}

// ---- Readers of the mapped file ----------------------------------------------------------------------

// Counts the pauses of the process (every sleep goes through the platform's
// nanosleep) while it lives.
class PauseCount {
 public:
  PauseCount() {
    calls_ = plat::plat_calls_real();
    calls_.nanosleep = [](const struct timespec* want, struct timespec* left) {
      ++g_pauses;
      return plat::plat_calls_real().nanosleep(want, left);
    };
    g_pauses = 0;
    before_ = plat::plat_calls_replace(&calls_);
  }
  ~PauseCount() { plat::plat_calls_replace(before_); }
  PauseCount(const PauseCount&) = delete;
  PauseCount& operator=(const PauseCount&) = delete;
  int pauses() const { return g_pauses; }

 private:
  static inline int g_pauses = 0;
  plat::PlatCalls calls_{};
  const plat::PlatCalls* before_ = nullptr;
};

// A handle open in mode 'R' on /small, closed and freed with the object.
struct ReadOnly {
  VdbTable* t = nullptr;
  // once: a handle for one operation (read with pread, never mapped).
  StatusCode open(char mode = 'R', bool once = false) {
    const StatusCode s = vdb_table_new(nullptr, &t);
    if (s != kStatusOk) return s;
    if (once) vdb_table_read_once(t);
    return vdb_table_open(t, mode, "/small", 2, 0, 0);
  }
  ~ReadOnly() {
    if (t == nullptr) return;
    t->ops->vdb_op_close(t);
    vdb_table_free(t);
  }
};

// Holds the header lock of the file args[0] (root-relative) from another
// process: locks it, writes "ready" into the file args[1] (host path) and
// lets go when the file args[1].go appears. Exit 0, or 1 when it could not
// lock.
VORN_TEST_CHILD(header_lock_holder) {
  Channel* ch = chan_open(args.at(0).c_str(), CHAN_O_RDWR | CHAN_O_BINARY, 0, nullptr);
  if (ch == nullptr || file_lock64(ch, kFileLockOnce, 0, kHeaderLockLength, nullptr) != 0) return 1;
  test::write_file(args.at(1), "ready");
  test::wait_until([&] { return !test::read_file(args.at(1) + ".go").empty(); }, std::chrono::seconds(60));
  chan_close(ch);
  return 0;
}

// A read-only reader cannot take the header lock to tell damage from a
// writer's change in progress. With no other process holding the header
// lock after its descent, and the header and what it read the same when
// read again, no writer was at work: it reports the damage without pausing.
// While a writer of another process holds the lock it pauses between
// rounds until the writer lets go (it never takes a read it could not
// prove), and then reports what it finds.
TEST_F(Vdb7BTreeSmall, AReadOnlyReaderReportsADamagedTreeAtOnceUnlessAWriterIsAtWork) {
  for (uint32_t n = 1; n <= 20; ++n) ASSERT_EQ(insert(n * 2), kStatusOk);
  ASSERT_EQ(height(), 3);
  vdb7_clear_owner(t, 0);
  ASSERT_EQ(vdb7_write_header(t, true), kStatusOk);
  vdb7_end_update(t, 0);
  const Bytes pristine = get("small");
  const uint32_t ps = t->page_size;
  const uint32_t mid = get_be(&pristine[root() * ps + kV7NodeChild0], 4);
  const uint32_t leaf = get_be(&pristine[mid * ps + kV7NodeChild0], 4);
  const uint32_t high = get_be(t->header + kV7HighWaterPage, 4);
  struct Case {
    const char* what;
    uint32_t page;
    uint32_t offset;
    uint32_t value;
    int width;
    StatusCode search;  // finding key 2 (in the first leaf)
  } cases[] = {
      {"child is a free page", mid, kV7TreeKind, kV7KindFree, 1, kV7StatusTreePage},
      {"child outside the pages in use", root(), kV7NodeChild0, high, 4, kV7StatusTreeLink},
      {"leaf count beyond capacity", leaf, kV7TreeCount, 5, 2, kV7StatusLeafCount},
  };
  for (const Case& c : cases) {
    for (const bool writer_at_work : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (writer_at_work ? ", header lock held" : ", no writer"));
      Bytes file = pristine;
      put_be(&file[c.page * ps + c.offset], c.value, c.width);
      put("small", file);
      ReadOnly r;
      ASSERT_EQ(r.open(), kStatusOk);
      const std::string held = TableRootTest::root.file("held");
      std::filesystem::remove(held);
      std::filesystem::remove(held + ".go");
      test::Child holder;
      if (writer_at_work) {
        holder = test::spawn_child("header_lock_holder", {"/small", held});
        ASSERT_TRUE(test::wait_until([&] { return !test::read_file(held).empty(); }, std::chrono::seconds(60)));
      }
      StatusCode s = kStatusOk;
      int pauses = 0;
      std::thread letting_go;
      if (writer_at_work) {
        letting_go = std::thread([&] {
          std::this_thread::sleep_for(std::chrono::milliseconds(300));
          test::write_file(held + ".go", "go");
        });
      }
      {
        PauseCount count;
        RowId id{};
        s = vdb7_find_key(r.t, 1, key_of(2).data(), 4, 0, &id);
        pauses = count.pauses();
      }
      if (writer_at_work) {
        letting_go.join();
        EXPECT_EQ(holder.wait(), 0);
      }
      EXPECT_EQ(s, c.search);
      if (writer_at_work) {
        EXPECT_GT(pauses, 0);
      } else {
        EXPECT_EQ(pauses, 0);
      }
    }
  }
  put("small", pristine);
}

// Another handle shortens the file under a reader, mapped or reading with
// pread: the reader's next search meets pages the file no longer has, and
// reports a read error instead of ending the process (a mapped reader
// through the fault handler, which marks the mapping); with the file whole
// again, the reader reads it again and finds every key.
TEST_F(Vdb7BTreeSmall, AFileShortenedUnderAReaderGivesAReadErrorAndNotACrash) {
  Bytes pristine;
  ASSERT_NO_FATAL_FAILURE(keys_left_whole(20, &pristine));
  for (const bool once : {false, true}) {
    for (const char mode : {'R', 'W'}) {
      SCOPED_TRACE(std::string("mode ") + mode + (once ? ", one operation" : ", mapped"));
      ReadOnly r;
      ASSERT_EQ(r.open(mode, once), kStatusOk);
      RowId id{};
      ASSERT_EQ(vdb7_find_key(r.t, 1, key_of(2).data(), 4, 0, &id), kStatusOk);
      ASSERT_EQ(r.t->map_view == nullptr, once);
      std::filesystem::resize_file(TableRootTest::root.file("small"), t->page_size);  // the header page alone
      const uint64_t repairs = plat::plat_map_repairs();
      EXPECT_EQ(vdb7_find_key(r.t, 1, key_of(2).data(), 4, 0, &id), kV7StatusNodeRead);
      if (!once) {
        EXPECT_GT(plat::plat_map_repairs(), repairs);  // the mapping met the missing page
      }
      put("small", pristine);
      for (uint32_t n = 1; n <= 20; ++n) {
        EXPECT_EQ(vdb7_find_key(r.t, 1, key_of(n * 2).data(), 4, 0, &id), kStatusOk) << n;
        EXPECT_EQ(id, (RowId{3, n * 2})) << n;
      }
      EXPECT_EQ(r.t->map_view == nullptr, once);
    }
  }
}

// A row's page shortened away under a mapped reader: its page's header and
// the row, read as one from the mapping, come back as a read error (the mapping met
// the missing page), not as the zeros it served; with the file whole again
// they are the row's once more.
TEST_F(Vdb7BTreeSmall, ARowPageShortenedUnderAMappedReaderGivesAReadError) {
  Bytes pristine;
  ASSERT_NO_FATAL_FAILURE(keys_left_whole(4, &pristine));
  ReadOnly r;
  ASSERT_EQ(r.open(), kStatusOk);
  RowId id{};
  ASSERT_EQ(vdb7_find_key(r.t, 1, key_of(4).data(), 4, 0, &id), kStatusOk);
  ASSERT_NE(r.t->map_view, nullptr);
  const auto length = static_cast<uint32_t>(r.t->record_length);
  Bytes head(kV7PageHeaderSize), row(length), first_head(kV7PageHeaderSize), first_row(length);
  ASSERT_EQ(vdb7_read_head_and_row(r.t, id, first_head.data(), first_row.data(), length), kStatusOk);
  ASSERT_NE(first_head, Bytes(kV7PageHeaderSize, 0));
  std::filesystem::resize_file(TableRootTest::root.file("small"), uint64_t{id.page} * t->page_size);
  EXPECT_EQ(vdb7_read_head_and_row(r.t, id, head.data(), row.data(), length), kVdbStatusReadShort);
  put("small", pristine);
  ASSERT_EQ(vdb7_read_head_and_row(r.t, id, head.data(), row.data(), length), kStatusOk);
  EXPECT_EQ(head, first_head);
  EXPECT_EQ(row, first_row);
}

// A mapped reader's reads go through its channel from the moment a read
// hook is set on the channel (the hook sees every read), or the handle is
// made one for a single operation (its mapping goes); the keys are found
// all the same.
TEST_F(Vdb7BTreeSmall, AMappedReaderReadsThroughItsChannelOnceAHookOrASingleOperationAsksIt) {
  Bytes pristine;
  ASSERT_NO_FATAL_FAILURE(keys_left_whole(8, &pristine));
  // The reads of a whole page (a node's or a leaf's) the hook sees.
  static long page_size = 0;
  static int hooked_reads = 0;
  const std::vector<std::pair<const char*, std::function<void(VdbTable*)>>> ways = {
      {"a read hook",
       [](VdbTable* table) {
         page_size = table->page_size;
         table->channel->read_hook = [](const void*, long result) { hooked_reads += result == page_size ? 1 : 0; };
       }},
      {"one operation", [](VdbTable* table) { vdb_table_read_once(table); }}};
  for (const auto& [name, way] : ways) {
    SCOPED_TRACE(name);
    ReadOnly r;
    ASSERT_EQ(r.open(), kStatusOk);
    RowId id{};
    ASSERT_EQ(vdb7_find_key(r.t, 1, key_of(4).data(), 4, 0, &id), kStatusOk);
    ASSERT_NE(r.t->map_view, nullptr);
    hooked_reads = 0;
    way(r.t);
    for (uint32_t n = 1; n <= 8; ++n) {
      ASSERT_EQ(vdb7_find_key(r.t, 1, key_of(n * 2).data(), 4, 0, &id), kStatusOk) << n;
      EXPECT_EQ(id, (RowId{3, n * 2}));
    }
    if (r.t->channel->read_hook != nullptr) {
      EXPECT_GE(hooked_reads, 8) << "a page read from the mapping, past the hook";
      r.t->channel->read_hook = nullptr;
    } else {
      EXPECT_EQ(r.t->map_view, nullptr) << "a handle for one operation kept its mapping";
    }
  }
}

// A reader's header copy found to be the file's own while nobody held the
// header lock is settled: its positionings compare it no more until a
// process takes the lock. A writer that splits the root under the lock is
// seen at the reader's next header reload: the reader's copy is the
// writer's header again, and every key is found through the new root.
TEST_F(Vdb7BTreeSmall, AReaderWhoseHeaderIsSettledSeesTheNextChangeMadeUnderTheLock) {
  ASSERT_NO_FATAL_FAILURE(keys_written(4));
  ReadOnly r;
  ASSERT_EQ(r.open(), kStatusOk);
  // The row of key n through a range of that key, or the read's status.
  const auto found = [&](uint32_t n) -> testing::AssertionResult {
    const Bytes k = key_of(n);
    const ByteSpan key{k.data(), 4};
    const VdbKeySpec spec{&key, 1, 0};
    RowId id{};
    StatusCode s = r.t->ops->vdb_op_range_start(r.t, 1, &spec, 1, 0);
    if (s == kStatusOk) s = vdb7_read_next(r.t, 1, nullptr, 0, 0, &id);
    if (s != kStatusOk) return testing::AssertionFailure() << "status " << s;
    if (!(id == RowId{3, n})) return testing::AssertionFailure() << "slot " << id.slot;
    return testing::AssertionSuccess();
  };
  EXPECT_TRUE(found(20));
  EXPECT_TRUE(found(40));
  EXPECT_NE(r.t->header_settled, 0);
  const uint32_t first_root = root();
  ASSERT_EQ(vdb7_lock_header(t), kStatusOk);
  for (uint32_t n = 5; n <= 40; ++n) ASSERT_EQ(insert(n * 10), kStatusOk);
  vdb7_end_update(t, 0);
  ASSERT_NE(root(), first_root);
  ASSERT_EQ(vdb7_reload_header(r.t), kStatusOk);
  EXPECT_EQ(std::memcmp(r.t->header, t->header, kV7HeaderShortSize), 0);
  for (uint32_t n = 1; n <= 40; ++n) EXPECT_TRUE(found(n * 10)) << n;
  EXPECT_NE(r.t->header_settled, 0);
}

// The small tree with leaves of 32 entries.
class Vdb7BTreeWideLeaf : public Vdb7BTreeSmall {
 protected:
  void SetUp() override {
    ASSERT_EQ(make_table(h.t, "/small", 1000, 8, {{{{1, 4, 0}}, 4, 32}}), kStatusOk);
    t = h.t;
  }
};

// A reader placed ascending in a leaf copies a few of its entries, from the
// last one below its key on; a step to an entry before or after them reads
// the leaf again and goes on from the entry it stands on, also when a writer
// changed the leaf since (an entry added shifts the entries; the entry
// itself removed sends the cursor past it from the root). Keys 10 to 200 in
// one leaf, the cursor placed at 30. Each sequence: 'f' a step ascending,
// 'b' one descending, each with the key it reads (0: the index's end); '+'
// and '-' the writer adds or removes a key.
TEST_F(Vdb7BTreeWideLeaf, ACursorSteppingOutOfItsLeafCopyReadsTheLeafAgain) {
  struct Step {
    char op;
    uint32_t key;
  };
  using Steps = std::vector<Step>;
  // Ascending steps reading the keys from .. to by 10, then the end.
  const auto ascending = [](uint32_t from, uint32_t to) {
    Steps out;
    for (uint32_t k = from; k <= to; k += 10) out.push_back({'f', k});
    return out;
  };
  const auto join = [](std::initializer_list<Steps> parts) {
    Steps out;
    for (const Steps& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const struct {
    const char* name;
    Steps steps;
  } cases[] = {
      {"on to the end", join({ascending(30, 200), {{'f', 0}}})},
      {"back to the start", {{'f', 30}, {'b', 20}, {'b', 10}, {'b', 0}}},
      {"back and on", join({{{'f', 30}, {'b', 20}, {'b', 10}}, ascending(20, 200), {{'f', 0}}})},
      {"added after the copy", join({{{'f', 30}, {'+', 105}}, ascending(40, 100), {{'f', 105}}, ascending(110, 120)})},
      {"added before", {{'f', 30}, {'+', 15}, {'b', 20}, {'b', 15}, {'b', 10}, {'b', 0}}},
      {"own entry removed, on", join({ascending(30, 100), {{'-', 100}}, ascending(110, 200), {{'f', 0}}})},
      {"own entry removed, back", {{'f', 30}, {'b', 20}, {'-', 20}, {'b', 10}, {'b', 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(keys_written(20));
    ReadOnly r;
    ASSERT_EQ(r.open(), kStatusOk);
    const Bytes from = key_of(30);
    const ByteSpan key{from.data(), 4};
    const VdbKeySpec spec{&key, 1, 0};
    ASSERT_EQ(r.t->ops->vdb_op_range_start(r.t, 1, &spec, 0, 0), kStatusOk);
    // The copy holds a few entries from 20 on.
    EXPECT_EQ(r.t->leaf_first, 1);
    EXPECT_LT(r.t->leaf_held_last, 19);
    for (const Step& step : c.steps) {
      if (step.op == '+' || step.op == '-') {
        ASSERT_EQ(vdb7_lock_header(t), kStatusOk);
        ASSERT_EQ(step.op == '+' ? insert(step.key) : remove(step.key), kStatusOk);
        vdb7_end_update(t, 0);
        continue;
      }
      RowId id{};
      const StatusCode s = vdb7_read_next(r.t, step.op == 'f' ? 1 : -1, nullptr, 0, 0, &id);
      if (step.key == 0) {
        EXPECT_EQ(s, step.op == 'f' ? kV7StatusEndAscending : kV7StatusEndDescending);
      } else {
        ASSERT_EQ(s, kStatusOk) << step.op << step.key;
        EXPECT_EQ(id, (RowId{3, step.key})) << step.op << step.key;
      }
    }
    ASSERT_EQ(vdb7_lock_header(t), kStatusOk);
    for (const uint32_t n : keys()) ASSERT_EQ(remove(n), kStatusOk);
    vdb7_end_update(t, 0);
  }
}

// An index of two 2-byte parts with leaves of 4 entries: a range of the
// first part's value holds as many entries as the keys written with it.
class Vdb7BTreeTwoParts : public Vdb7BTreeSmall {
 protected:
  void SetUp() override {
    ASSERT_EQ(make_table(h.t, "/small", 1000, 8, {{{{1, 2, 0}, {3, 2, 0}}, 4, 4}}), kStatusOk);
    t = h.t;
  }
  StatusCode insert_pair(uint32_t a, uint32_t b) {
    return changed(t, vdb7_key_insert(t, key_of(a << 16 | b).data(), RowId{3, a * 10 + b}, 0));
  }
  StatusCode remove_pair(uint32_t a, uint32_t b) {
    return changed(t, vdb7_key_delete(t, key_of(a << 16 | b).data(), RowId{3, a * 10 + b}, 0));
  }
};

// A step that returns an entry of a range says when the cursor's copy of the
// leaf already shows that the next step ends the range, and the next step
// then ends it: for ranges of one entry and of several spanning two leaves,
// ending inside a leaf or at its last entry (where the copy cannot show the
// end: the next step reads the next leaf), also when a writer adds an entry
// of the range to the leaf between the two steps (the step reads the copy,
// as it did before it said anything).
TEST_F(Vdb7BTreeTwoParts, ARangesEndSeenInTheLeafCopyIsWhereTheNextStepEnds) {
  // First-part values and the entries of each.
  const struct {
    uint32_t a;
    uint32_t count;
  } groups[] = {{1, 1}, {2, 3}, {3, 1}, {4, 5}, {5, 2}, {6, 1}, {7, 6}, {8, 1}};
  for (const auto& g : groups)
    for (uint32_t b = 1; b <= g.count; ++b) ASSERT_EQ(insert_pair(g.a, b), kStatusOk);
  vdb7_clear_owner(t, 0);
  ASSERT_EQ(vdb7_write_header(t, true), kStatusOk);
  vdb7_end_update(t, 0);
  int said = 0;      // steps that said the next one ends the range
  int unsaid = 0;    // ranges ended by a step nothing said so of
  for (const bool writer : {false, true}) {
    for (const auto& g : groups) {
      SCOPED_TRACE(std::to_string(g.a) + (writer ? " with a writer" : ""));
      ReadOnly r;
      ASSERT_EQ(r.open(), kStatusOk);
      const Bytes from = key_of(g.a << 16);
      const ByteSpan key{from.data(), 4};
      const VdbKeySpec spec{&key, 1, 0};
      ASSERT_EQ(r.t->ops->vdb_op_range_start(r.t, 1, &spec, 1, 0), kStatusOk);
      // The second parts read: 1 to count, then the writer's 9 where a
      // step reads it from a leaf read after it was added.
      std::vector<uint32_t> read;
      StatusCode told = kStatusOk;
      for (;;) {
        RowId id{};
        const StatusCode s = vdb7_read_next(r.t, 1, nullptr, 0, 0, &id);
        if (told != kStatusOk) {
          EXPECT_EQ(s, told) << read.size();
        }
        if (s != kStatusOk) {
          // The last range ends with the index.
          EXPECT_EQ(s, g.a == 8 ? kV7StatusEndAscending : kV7StatusRangeEnd);
          if (told == kStatusOk) ++unsaid;
          break;
        }
        ASSERT_LE(read.size(), g.count);
        ASSERT_EQ(id.page, 3u);
        read.push_back(id.slot - g.a * 10);
        told = r.t->next_step_status;
        if (told != kStatusOk) {
          EXPECT_EQ(told, kV7StatusRangeEnd);
          ++said;
        }
        if (writer && read.size() == 1) {
          ASSERT_EQ(vdb7_lock_header(t), kStatusOk);
          ASSERT_EQ(insert_pair(g.a, 9), kStatusOk);
          vdb7_end_update(t, 0);
        }
      }
      std::vector<uint32_t> written;
      for (uint32_t b = 1; b <= g.count; ++b) written.push_back(b);
      if (writer && read.size() > g.count) written.push_back(9);
      EXPECT_EQ(read, written);
      if (writer) {
        ASSERT_EQ(vdb7_lock_header(t), kStatusOk);
        ASSERT_EQ(remove_pair(g.a, 9), kStatusOk);
        vdb7_end_update(t, 0);
      }
    }
  }
  EXPECT_GT(said, 0);
  EXPECT_GT(unsaid, 0);
  EXPECT_EQ(check_tree(t, 0), "");
}

// The mapping belongs to the handle: closing the handle undoes it with the
// file's channel, and a handle opened afterwards maps the file anew.
TEST_F(Vdb7BTreeSmall, ClosingAHandleUndoesItsMapping) {
  for (uint32_t n = 1; n <= 4; ++n) ASSERT_EQ(insert(n * 2), kStatusOk);
  vdb7_clear_owner(t, 0);
  ASSERT_EQ(vdb7_write_header(t, true), kStatusOk);
  vdb7_end_update(t, 0);
  const void* views[2] = {};
  for (const void*& view : views) {
    ReadOnly r;
    ASSERT_EQ(r.open(), kStatusOk);
    RowId id{};
    ASSERT_EQ(vdb7_find_key(r.t, 1, key_of(2).data(), 4, 0, &id), kStatusOk);
    view = r.t->map_view;
    ASSERT_NE(view, nullptr);
    EXPECT_TRUE(plat::plat_map_guarded(view));
    EXPECT_EQ(r.t->ops->vdb_op_close(r.t), kStatusOk);
    EXPECT_EQ(r.t->map_view, nullptr);
    EXPECT_EQ(r.t->channel, nullptr);
    EXPECT_FALSE(plat::plat_map_guarded(view));  // unmapped, out of the fault handler's table
    vdb_table_free(r.t);
    r.t = nullptr;
  }
}

// With every mapping of a file refused, a reader reads through its channel:
// every key is found and both walks are whole.
TEST_F(Vdb7BTreeSmall, AReaderWhoseMappingIsRefusedReadsThroughItsChannel) {
  for (uint32_t n = 1; n <= 20; ++n) ASSERT_EQ(insert(n * 2), kStatusOk);
  vdb7_clear_owner(t, 0);
  ASSERT_EQ(vdb7_write_header(t, true), kStatusOk);
  vdb7_end_update(t, 0);
  test::FaultInjection refused(test::FaultCall::kMmap, 1, ENOMEM, 1000000);
  ReadOnly r;
  ASSERT_EQ(r.open(), kStatusOk);
  for (uint32_t n = 1; n <= 20; ++n) {
    RowId id{};
    EXPECT_EQ(vdb7_find_key(r.t, 1, key_of(n * 2).data(), 4, 0, &id), kStatusOk) << n;
    EXPECT_EQ(id, (RowId{3, n * 2})) << n;
  }
  for (const int32_t index : {1, -1}) {
    StatusCode s = kStatusOk;
    EXPECT_EQ(walk(r.t, index, &s).size(), 20u);
    EXPECT_EQ(s, index > 0 ? kV7StatusEndAscending : kV7StatusEndDescending);
  }
  EXPECT_GT(refused.failed(), 0);
  EXPECT_EQ(r.t->map_view, nullptr);
}

// ---- The model test -------------------------------------------------------------------------------

uint64_t test_seed(uint64_t fallback) {
  uint64_t seed = fallback;
  if (const char* s = std::getenv("VORN_TEST_SEED")) seed = std::strtoull(s, nullptr, 0);
  std::printf("seed %llu (VORN_TEST_SEED)\n", static_cast<unsigned long long>(seed));
  return seed;
}

// 200,000 random insertions, deletions and key updates of records (100,000
// in the sanitizer build, whose page reads cost several times more) over two
// indexes — a unique one on 12 bytes of the record, and one on a 2-byte
// value that many records share, made unique by the RowId as its last part —
// checked against std::map after every 1,000 operations and after the file
// is closed and opened again. The capacities are small (leaves of 12 and 10
// entries, nodes of 6 and 5 keys) so that a thousand or two keys make trees
// of five levels and more, and every split, borrow, merge and redistribution
// runs often.
TEST_F(LongVdb7BTree, RandomOperationsMatchAStdMapModel) {
  std::mt19937_64 rng(test_seed(20261213));
#if defined(__SANITIZE_ADDRESS__)
  constexpr int kOps = 100000;  // the sanitizer build runs half, to stay well under a minute
#else
  constexpr int kOps = 200000;
#endif
  constexpr uint32_t kRecord = 16;
  test::NewTable h;
  VdbTable* t = h.t;
  ASSERT_EQ(make_table(t, "/model", 20000, kRecord,
                       {{{{1, 12, 0}}, 6, 12}, {{{13, 2, kV7KeyPartDescending}, {17, 6, 0}}, 5, 10}}),
            kStatusOk);
  struct Rec {
    std::string name;
    uint16_t group;
  };
  struct Live {
    RowId id;
    Rec rec;
  };
  std::vector<Live> live;  // the records, in no order: one picked at random
  std::map<Bytes, RowId> model[2];
  auto image = [&](const Rec& r) {
    Bytes b(kRecord, 0);
    std::memcpy(b.data(), r.name.data(), r.name.size());
    put_be(&b[12], r.group, 2);
    return b;
  };
  auto key = [&](int32_t x, const Bytes& img, RowId id) {
    Bytes k(x == 0 ? 12 : 8);
    EXPECT_EQ(vdb7_key_build(t, k.data(), img.data(), kRecord, x, &id), kStatusOk);
    return k;
  };
  auto random_name = [&] {
    char buf[16];
    std::snprintf(buf, sizeof buf, "N%07u", static_cast<unsigned>(rng() % 30000));
    return std::string(buf) + std::string(4, static_cast<char>('a' + rng() % 3));
  };
  // The cursor's walk against the model, entry by entry.
  auto compare = [&](const char* when) {
    for (int32_t x = 0; x < 2; ++x) {
      ASSERT_EQ(vdb7_cursor_start(t, x + 1), kStatusOk);
      uint8_t got[kV7KeyLengthMax];
      size_t n = 0;
      for (const auto& [k, id] : model[x]) {
        RowId got_id{};
        ASSERT_EQ(vdb7_read_next(t, 0, got, kV7KeyLengthMax, 0, &got_id), kStatusOk) << when << " entry " << n;
        ASSERT_TRUE(std::memcmp(got, k.data(), k.size()) == 0 && got_id == id)
            << when << " index " << x + 1 << " entry " << n;
        ++n;
      }
      ASSERT_EQ(vdb7_read_next(t, 0, got, kV7KeyLengthMax, 0, nullptr), kV7StatusEndAscending) << when;
      ASSERT_EQ(get_be(vdb7_index_desc(t, x) + kV7DescKeyCount, 4), model[x].size()) << when;
    }
  };
  uint32_t next_slot = 0;
  uint32_t max_height = 0;
  for (int op = 1; op <= kOps; ++op) {
    const uint64_t r = rng() % 100;
    const size_t target = 1500;
    if (live.empty() || r < (live.size() < target ? 55u : 40u)) {
      const Rec rec{random_name(), static_cast<uint16_t>(rng() % 40)};
      const RowId id{3 + next_slot / 200, next_slot % 200};
      ++next_slot;
      const Bytes img = image(rec);
      const Bytes k0 = key(0, img, id);
      const StatusCode s = vdb7_key_insert(t, k0.data(), id, 0);
      if (model[0].count(k0)) {
        ASSERT_EQ(s, kV7StatusDuplicateKey) << "op " << op;
        continue;
      }
      ASSERT_EQ(s, kStatusOk) << "op " << op;
      const Bytes k1 = key(1, img, id);
      ASSERT_EQ(vdb7_key_insert(t, k1.data(), id, 1), kStatusOk) << "op " << op;
      model[0][k0] = id;
      model[1][k1] = id;
      live.push_back({id, rec});
    } else {
      const size_t pick = rng() % live.size();
      const RowId id = live[pick].id;
      const Bytes old_img = image(live[pick].rec);
      if (r < 75) {
        for (int32_t x = 0; x < 2; ++x) {
          const Bytes k = key(x, old_img, id);
          ASSERT_EQ(vdb7_key_delete(t, k.data(), id, x), kStatusOk) << "op " << op;
          model[x].erase(k);
        }
        live[pick] = live.back();
        live.pop_back();
      } else {
        Rec rec = live[pick].rec;
        if (r < 90) rec.name = random_name();
        if (r >= 85) rec.group = static_cast<uint16_t>(rng() % 40);
        const Bytes new_img = image(rec);
        int32_t failed = -1;
        const StatusCode s = vdb7_keys_update(t, id, new_img.data(), old_img.data(), &failed);
        const Bytes k0 = key(0, new_img, id);
        auto other = model[0].find(k0);
        if (other != model[0].end() && !(other->second == id)) {
          ASSERT_EQ(s, kV7StatusDuplicateKey) << "op " << op;
          ASSERT_EQ(failed, 0);
          continue;
        }
        ASSERT_EQ(s, kStatusOk) << "op " << op;
        for (int32_t x = 0; x < 2; ++x) {
          model[x].erase(key(x, old_img, id));
          model[x][key(x, new_img, id)] = id;
        }
        live[pick].rec = rec;
      }
    }
    for (int32_t x = 0; x < 2; ++x) max_height = std::max<uint32_t>(max_height, vdb7_index_desc(t, x)[kV7DescHeight]);
    if (op % 1000 == 0) {
      compare(("op " + std::to_string(op)).c_str());
      if (HasFatalFailure()) return;
      // Spot checks through the key search slot, which reads the header as
      // the operations left it.
      ASSERT_EQ(vdb7_write_header(t, false), kStatusOk);
      for (int32_t x = 0; x < 2 && !model[x].empty(); ++x) {
        auto it = model[x].begin();
        std::advance(it, static_cast<long>(rng() % model[x].size()));
        RowId id{};
        ASSERT_EQ(vdb7_find_key(t, x + 1, it->first.data(), static_cast<int32_t>(it->first.size()), 0, &id), kStatusOk);
        ASSERT_EQ(id, it->second);
      }
    }
    if (op % 20000 == 0) {
      for (int32_t x = 0; x < 2; ++x) ASSERT_EQ(check_tree(t, x), "") << "op " << op << " index " << x + 1;
    }
  }
  EXPECT_GE(max_height, 5u);
  ASSERT_EQ(vdb7_write_header(t, true), kStatusOk);
  // Closed and opened again for reading: the same trees.
  ASSERT_EQ(t->ops->vdb_op_close(t), kStatusOk);
  VdbTable* r = nullptr;
  ASSERT_EQ(vdb_table_new(nullptr, &r), kStatusOk);
  ASSERT_EQ(vdb_table_open(r, 'R', "/model", 1, 0, 0), kStatusOk);
  t = r;
  compare("after reopening");
  for (int32_t x = 0; x < 2; ++x) {
    EXPECT_EQ(check_tree(r, x), "") << "index " << x + 1;
    StatusCode s;
    std::vector<Entry> back = walk(r, -(x + 1), &s);
    EXPECT_EQ(s, kV7StatusEndDescending);
    EXPECT_EQ(back, std::vector<Entry>(model[x].rbegin(), model[x].rend()));
  }
  EXPECT_EQ(r->ops->vdb_op_close(r), kStatusOk);
  vdb_table_free(r);
}

}  // namespace
}  // namespace vorn
