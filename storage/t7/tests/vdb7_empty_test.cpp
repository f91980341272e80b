// Emptying and describing type-7 tables: a table with rows, BLOBs and an
// index emptied with its SCHEMA chain stored out of order (1 -> 5 -> 3),
// after which the stream reads back whole from a packed chain, every page is
// accounted for and the columns load again; a new file's emptying before its
// schema is stored; another process's open kept counted; the refusals; and
// the TableInfo record.
#include "storage/t7/vdb7_empty.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/schema/vdb_dict.h"
#include "storage/schema/vdb_schema_store.h"
#include "storage/t7/vdb7_blob.h"
#include "storage/t7/vdb7_create.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_record.h"
#include "storage/tests/vdb7_accounting.h"
#include "storage/tests/vdb_new_table.h"
#include "storage/tests/vdb_old_test_file.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;
using test::be;
constexpr uint32_t kPage = 8192;
constexpr int kColumns = 650;  // a stored schema of three SCHEMA pages
constexpr int32_t kRecord = 1 + 8 + kColumns;

// A definition of a key column and kColumns one-byte columns C0001, ...
struct Definition {
  std::vector<DictRecord> entries;
  TableDefinition def{};
  char path[16] = "/e.vdb";
  Definition() {
    entries.resize(kColumns + 1);
    for (size_t i = 0; i < entries.size(); ++i) {
      DictRecord& d = entries[i];
      dict_record_clear(&d);
      std::snprintf(d.dr_name, sizeof d.dr_name, i == 0 ? "CUSTNO" : "C%04d", static_cast<int>(i % 10000));
      d.dr_type = 'C';
      put_be(d.dr_position, i == 0 ? 2 : 9 + static_cast<uint32_t>(i), 3);
      put_be(d.dr_length, i == 0 ? 8 : 1, 3);
      if (i + 1 < entries.size()) d.dr_next = &entries[i + 1];
    }
    def.td_columns = entries.data();
    def.td_schema_size = 1 << 20;
    def.td_path = path;
  }
};

class Vdb7Empty : public ::testing::Test {
 public:
  std::string host() const { return root.file("e.vdb"); }
  Bytes file() const { return test::file_bytes(host()); }
  void put(const Bytes& f) { test::put_file(host(), f); }
  // Creates the table (one index on the key), stores its schema, closes it.
  void make() {
    Bytes spec(65, 0);
    spec[0] = 'N';
    put_be(&spec[1], 2, 2);
    spec[3] = 8;
    test::NewTable n;
    ASSERT_EQ(table_file_create_t7(n.t, "/e.vdb", 200, kRecord, spec.data(), 65, 8, 100, 5, 7, nullptr, 0, 0),
              kStatusOk);
    ASSERT_EQ(n.t->ops->vdb_op_close(n.t), kStatusOk);
    ASSERT_EQ(table_schema_write(nullptr, &definition.def), kStatusOk);
  }
  // The SCHEMA chain from page 1 of f: page numbers and the stream it carries.
  static std::vector<uint32_t> chain(const Bytes& f, Bytes* stream) {
    std::vector<uint32_t> pages;
    stream->clear();
    const uint32_t total = be(f, kPage + 7, 4);
    for (uint32_t p = 1; p != 0 && pages.size() < 16; p = be(f, size_t{p} * kPage + 27, 4)) {
      pages.push_back(p);
      const uint8_t* payload = f.data() + size_t{p} * kPage + 31;
      const size_t n = std::min<size_t>(kPage - 31, total - stream->size());
      stream->insert(stream->end(), payload, payload + n);
    }
    return pages;
  }
  void open(char mode) {
    ASSERT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
    ASSERT_EQ(vdb_table_open(t, mode, "/e.vdb", 7, 0, 0), kStatusOk);
  }
  void close() {
    if (t == nullptr) return;
    t->ops->vdb_op_close(t);
    vdb_table_free(t);
    t = nullptr;
  }
  void SetUp() override { allow_index_writes(); }
  void TearDown() override {
    close();
    vdb7_set_key_parts(nullptr);
    vdb7_set_open_parts(nullptr);
  }
  // The key lists of an index are not needed here: a writing open goes ahead.
  static void allow_index_writes() {
    static Vdb7OpenParts parts;
    parts.key_lists = [](VdbTable*) -> StatusCode { return kStatusOk; };
    vdb7_set_open_parts(&parts);
  }

  test::TempDir root{true};
  Definition definition;
  VdbTable* t = nullptr;
};

StatusCode keys_ok(VdbTable*, const uint8_t*, RowId, int32_t* done) {
  *done = 1;
  return kStatusOk;
}
StatusCode keys_gone(VdbTable*, const uint8_t*, RowId, int32_t) { return kStatusOk; }

// The SCHEMA chain rearranged to 1 -> 5 -> 3 behind rows and a BLOB: the
// emptying reads page 3 before it writes page 5's content there, so the
// stream comes back whole from 1 -> 3 -> 4; the index has a new empty root
// behind it; every page below the high-water page is accounted for; the
// table reopens with its columns.
TEST_F(Vdb7Empty, OutOfOrderSchemaChainIsPackedWithoutLosingAPage) {
  make();
  Bytes f = file();
  Bytes stream;
  const std::vector<uint32_t> stored = chain(f, &stream);
  ASSERT_EQ(stored.size(), 3u);
  ASSERT_GE(stream.size(), 2 * (kPage - 31));

  // Rows and a BLOB first, so that pages 3 to 5 and more are in use.
  static const Vdb7KeyParts parts{keys_ok, keys_gone, nullptr};
  vdb7_set_key_parts(&parts);
  open('W');
  for (int k = 0; k < 20; ++k) {
    Bytes r(kRecord, 'a' + k % 26);
    r[0] = 0;
    RowId id{};
    ASSERT_EQ(vdb7_load_header(t, 1, 0), kStatusOk);
    StatusCode s = vdb7_insert_record(t, ByteSpan{r.data(), kRecord}, 0, &id);
    if (s == kStatusOk) s = vdb7_write_header(t, false);
    vdb7_end_update(t, s);
    ASSERT_EQ(s, kStatusOk);
  }
  close();

  // The chain's second and third pages moved: page 5 holds the second and
  // links to page 3, which holds the third.
  f = file();
  ASSERT_GT(be(f, 50, 4), 6u);
  const Bytes second(f.begin() + stored[1] * kPage, f.begin() + (stored[1] + 1) * kPage);
  const Bytes third(f.begin() + stored[2] * kPage, f.begin() + (stored[2] + 1) * kPage);
  std::copy(second.begin(), second.end(), f.begin() + 5 * kPage);
  std::copy(third.begin(), third.end(), f.begin() + 3 * kPage);
  put_be(&f[1 * kPage + 27], 5, 4);
  put_be(&f[5 * kPage + 27], 3, 4);
  put_be(&f[3 * kPage + 27], 0, 4);
  put(f);

  open('W');
  ASSERT_EQ(t->ops->vdb_op_empty_table(t, 0, 0, 1), kStatusOk);
  EXPECT_EQ(t->header_locked, 0);
  EXPECT_EQ(t->table_locked, 0);
  close();

  f = file();
  Bytes after;
  EXPECT_EQ(chain(f, &after), (std::vector<uint32_t>{1, 3, 4}));
  EXPECT_EQ(after, stream);
  EXPECT_EQ(be(f, 8, 4), 0u);   // rows
  EXPECT_EQ(be(f, 24, 4), 1u);  // serial counter
  EXPECT_EQ(be(f, 62, 4), 2u);  // default-record page
  const uint8_t* d = f.data() + 71;
  EXPECT_EQ(d[2], 1);                // height
  EXPECT_EQ(be(f, 71 + 5, 4), 0u);   // keys
  EXPECT_EQ(be(f, 71 + 21, 4), 5u);  // the root behind the packed chain
  EXPECT_EQ(f[5 * kPage], 3);        // an empty leaf
  EXPECT_EQ(be(f, 50, 4), 6u);       // high-water page
  ASSERT_TRUE(test::accounted(f, kRecord));

  open('R');
  EXPECT_EQ(t->column_count, kColumns + 1);
}

// A new file's header names no SCHEMA page yet: the emptying packs nothing
// and leaves page 1 as it is, whatever it holds.
TEST_F(Vdb7Empty, NewFileWithoutSchemaIsEmptiedWithoutTouchingPageOne) {
  test::NewTable n;
  ASSERT_EQ(table_file_create_t7(n.t, "/e.vdb", 200, 40, nullptr, 0, 8, 100, 5, 7, nullptr, 0, 0), kStatusOk);
  Bytes f = file();
  f[kPage] = 9;  // not a SCHEMA page
  put_be(&f[kPage + 27], 7, 4);
  put(f);
  ASSERT_EQ(n.t->ops->vdb_op_empty_table(n.t, 0, 0, 0), kStatusOk);
  const Bytes g = file();
  EXPECT_EQ(Bytes(g.begin() + kPage, g.begin() + 2 * kPage), Bytes(f.begin() + kPage, f.begin() + 2 * kPage));
  EXPECT_EQ(be(g, 58, 4), 0u);
  EXPECT_EQ(be(g, 50, 4), 3u);
}

TEST_F(Vdb7Empty, RefusesReadersAndForeignFixedPages) {
  make();
  open('R');
  EXPECT_EQ(t->ops->vdb_op_empty_table(t, 0, 0, 0), kV7StatusEmptyReadOnly);
  close();
  const struct {
    const char* name;
    size_t at;
    uint32_t value;
    int width;
    StatusCode want;
  } cases[] = {
      {"SCHEMA page 2", 58, 2, 4, kV7StatusEmptySchemaPage},
      {"default page 3", 62, 3, 4, kV7StatusEmptyDefaultPage},
      {"page 1 not SCHEMA", kPage, 4, 1, kV7StatusEmptyFirstKind},
      {"chain into a data page", kPage + 27, 2, 4, kV7StatusEmptyChainKind},
      {"chain back to page 1", kPage + 27, 1, 4, kV7StatusEmptyChainKind},
      {"chain beyond the file", kPage + 27, 0x00FFFFFF, 4, kV7StatusEmptyChainKind},
  };
  open('W');
  const Bytes base = file();  // with this handle counted as an opener
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes f = base;
    put_be(&f[c.at], c.value, c.width);
    put(f);
    EXPECT_EQ(t->ops->vdb_op_empty_table(t, 0, 0, 0), c.want);
    EXPECT_EQ(t->header_locked, 0);
    EXPECT_EQ(file(), f);  // nothing written
  }
}

// Another process holding the file open for writing stays counted.
VORN_TEST_CHILD(hold_open) {
  Vdb7Empty::allow_index_writes();
  VdbTable* t = nullptr;
  if (vdb_table_new(nullptr, &t) != kStatusOk) return 1;
  if (vdb_table_open(t, 'W', "/e.vdb", 9, 0, 0) != kStatusOk) return 2;
  std::ofstream(args.at(0)) << "open";
  if (!test::wait_until([&] { return std::filesystem::exists(args.at(1)); }, std::chrono::seconds(30))) return 3;
  t->ops->vdb_op_close(t);
  vdb_table_free(t);
  return 0;
}

TEST_F(Vdb7Empty, OtherOpenersStayCounted) {
  make();
  const std::string opened = root.file("opened"), done = root.file("done");
  test::Child child = test::spawn_child("hold_open", {opened, done});
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(opened); }, std::chrono::seconds(30)));
  open('W');
  EXPECT_EQ(be(file(), 36, 2), 2u);
  ASSERT_EQ(t->ops->vdb_op_empty_table(t, 0, 0, 0), kStatusOk);
  EXPECT_EQ(be(file(), 36, 2), 2u);
  close();
  std::ofstream(done) << "done";
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(be(file(), 36, 2), 0u);
}

TEST_F(Vdb7Empty, DescribeFillsTableInfo) {
  make();
  open('W');
  ASSERT_EQ(t->ops->vdb_op_set_serial(t, 77, 3), kStatusOk);
  ASSERT_EQ(vdb7_load_header(t, 0, 0), kStatusOk);
  Bytes info(600, 0xEE);
  EXPECT_EQ(t->ops->vdb_op_describe(t, 0, info.data(), 574, 0), kV7StatusDescribeRecord);
  EXPECT_EQ(info, Bytes(600, 0xEE));
  EXPECT_EQ(t->ops->vdb_op_describe(t, 2, info.data(), 600, 0), kV7StatusDescribeIndex);
  EXPECT_EQ(t->ops->vdb_op_describe(t, 1, info.data(), 600, 0), kStatusOk);
  EXPECT_EQ(t->ops->vdb_op_describe(t, -1, info.data(), 600, 0), kStatusOk);
  EXPECT_EQ(info, Bytes(600, 0xEE));
  ASSERT_EQ(t->ops->vdb_op_describe(t, 0, info.data(), 600, 0), kStatusOk);
  EXPECT_EQ(Bytes(info.begin(), info.begin() + 4), (Bytes{'V', '7', '4', 8}));
  EXPECT_EQ(info[4], 0xEE);
  EXPECT_EQ(info[6], 1);
  EXPECT_EQ(info[7], 0);
  EXPECT_EQ(be(info, 9, 4), 77u);
  EXPECT_EQ(be(info, 14, 2), 3u);
  EXPECT_EQ(be(info, 72, 4), 0u);
  EXPECT_EQ(be(info, 99, 4), get_be(t->header + 50, 4));
  EXPECT_EQ(be(info, 103, 4), get_be(t->header + 66, 4));
  EXPECT_EQ(be(info, 406, 4), 0u);
  EXPECT_EQ(std::string(info.begin() + 570, info.begin() + 575), "00000");
  EXPECT_EQ(info[575], 0xEE);
  // The row field by option, with rows present.
  put_be(t->header + 8, 12, 4);
  const struct {
    int32_t option;
    uint32_t rows;
  } options[] = {{0, 12}, {1, 12}, {4, 12}, {3, 1}, {2, 0}, {5, 0}, {6, 0}, {7, 0}, {8 + 3, 1}};
  for (const auto& o : options) {
    ASSERT_EQ(t->ops->vdb_op_describe(t, 0, info.data(), 600, o.option), kStatusOk);
    EXPECT_EQ(be(info, 72, 4), o.rows) << o.option;
  }
}

}  // namespace
}  // namespace vorn
