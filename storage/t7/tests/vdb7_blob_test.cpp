// BLOB storage: values of every size-class boundary, 0 bytes and 1 MB read
// back byte for byte; slot pages filling, leaving and rejoining their class
// list; the high-water mark and free-slot chain of a slot page; pages given
// back and taken again so that a file does not grow over rounds of writes
// and deletes; chained values handed out in page-sized pieces; and damaged
// slot pages and chains, damaged in the file at their named offsets, giving
// a status and never a loop. Files are made by the type-7 creation and read
// through the handle, which reads every page from the file.
#include "storage/t7/vdb7_blob.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/schema/vdb_dict.h"
#include "storage/t7/vdb7_create.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_page.h"
#include "storage/t7/vdb7_verify.h"
#include "storage/tests/vdb_new_table.h"
#include "storage/tests/vdb_old_test_file.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kPage = 8192;
constexpr uint32_t kPayload = kPage - 33;

Bytes pattern(uint32_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (uint32_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    b[i] = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

int collect(const uint8_t* bytes, uint32_t count, void* user) {
  auto* pieces = static_cast<std::vector<Bytes>*>(user);
  pieces->emplace_back(bytes, bytes + count);
  return 1;
}

class Vdb7Blob : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(table_file_create_t7(h.t, "/b.vdb", 10, 40, nullptr, 0, 8, 100, 5, 7, nullptr, 0, 0), kStatusOk);
    // Grow by 20 % whenever the file is full, so that the file's size shows
    // every page taken.
    h.t->header[kV7AutoExtend] = 0x40 | 4;
    ASSERT_EQ(vdb7_write_header(h.t, false), kStatusOk);
  }
  VdbTable* t() { return h.t; }
  uint32_t hdr(uint32_t at) const { return get_be(h.t->header + at, 4); }
  uint32_t high_water() const { return hdr(kV7HighWaterPage); }
  uint32_t class_head(uint32_t c) const { return hdr(kV7BlobFreeHeads + 4 * c); }
  std::string host() const { return root.file("b.vdb"); }
  uint64_t file_size() const { return test::file_bytes(host()).size(); }
  Bytes page(uint32_t p) const {
    const Bytes f = test::file_bytes(host());
    return Bytes(f.begin() + static_cast<long>(p) * kPage, f.begin() + static_cast<long>(p + 1) * kPage);
  }
  // Overwrites bytes of the file at page p, offset `at`.
  void poke(uint32_t p, uint32_t at, const Bytes& bytes) {
    std::fstream f(host(), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(p) * kPage + at);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  StatusCode write(const Bytes& value, BlobId* id, RowId owner = {3, 1}, int16_t offset = 8) {
    BlobColumn col{};
    col.value = value.data();
    col.value_length = static_cast<int32_t>(value.size());
    col.record_offset = offset;
    return blob_write(h.t, owner, &col, id);
  }
  // Writes the 110 values of 64 bytes that fill a class-1 page (values
  // pattern(64, i)); ids gets their references in order.
  void fill_class_1_page(std::vector<BlobId>* ids) {
    for (int i = 0; i < 110; ++i) {
      BlobId id;
      ASSERT_EQ(write(pattern(64, i), &id), kStatusOk);
      ids->push_back(id);
    }
  }
  StatusCode read(BlobId id, Bytes* out, std::vector<Bytes>* pieces = nullptr) {
    std::vector<Bytes> got;
    uint32_t total = 0xDEAD;
    const StatusCode s = blob_read_cb(h.t, id, collect, &got, &total);
    out->clear();
    for (const Bytes& p : got) out->insert(out->end(), p.begin(), p.end());
    if (s == kStatusOk) {
      EXPECT_EQ(total, out->size());
    }
    if (pieces != nullptr) *pieces = got;
    return s;
  }

  test::TempDir root{true};
  test::NewTable h;
};

// ---- Sizes -----------------------------------------------------------------------------

TEST_F(Vdb7Blob, SlotCountsFollowThePageSize) {
  EXPECT_EQ(t()->blob_slots_per_page[0], 15);
  EXPECT_EQ(t()->blob_slots_per_page[1], 110);
  EXPECT_EQ(t()->blob_slots_per_page[2], 3);
  const struct {
    uint32_t length, cls;
  } cases[] = {{0, 1}, {64, 1}, {65, 0}, {512, 0}, {513, 2}, {2048, 2}, {2049, 2}, {1u << 20, 2}};
  for (const auto& c : cases) EXPECT_EQ(blob_class_of_length(c.length), c.cls) << c.length;
}

// Every boundary of the three classes, either side of it, a chain of one
// full page and of a page and a byte, and 1 MB: each value reads back byte for
// byte, a slot value from the page of its class and a longer one from a
// chain whose pages carry the owner, the column and their sequence numbers.
TEST_F(Vdb7Blob, ValuesOfEveryClassBoundaryReadBackByteExact) {
  const struct {
    uint32_t length;
    int cls;  // -1: a chain
  } cases[] = {{0, 1},   {1, 1},    {63, 1},   {64, 1},    {65, 0},        {511, 0},           {512, 0},
               {513, 2}, {2047, 2}, {2048, 2}, {2049, -1}, {kPayload, -1}, {kPayload + 1, -1}, {1u << 20, -1}};
  std::vector<std::pair<BlobId, Bytes>> stored;
  uint32_t seed = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const Bytes value = pattern(c.length, seed++);
    BlobId id;
    ASSERT_EQ(write(value, &id, RowId{7, 3}, 12), kStatusOk);
    ASSERT_FALSE(blob_id_is_null(id));
    const Bytes first = page(id.page);
    if (c.cls >= 0) {
      EXPECT_EQ(first[0], 11);
      EXPECT_EQ(first[2], c.cls + 1);
    } else {
      EXPECT_EQ(id.slot, 0);
      EXPECT_EQ(first[0], 8);
      EXPECT_EQ(get_be(&first[1], 4), c.length);
      EXPECT_EQ(get_be(&first[21], 4), 1u);
      EXPECT_EQ(get_be(&first[29], 4), 0u);
    }
    RowId owner{};
    int32_t offset = 0;
    std::vector<uint8_t> buffer(kPage);
    ASSERT_EQ(blob_owner(t(), id, buffer.data(), &owner, &offset, nullptr), kStatusOk);
    EXPECT_EQ(owner, (RowId{7, 3}));
    EXPECT_EQ(offset, 12);
    stored.emplace_back(id, value);
  }
  // Read back after everything was written, so no value hides another.
  for (const auto& [id, value] : stored) {
    Bytes got;
    ASSERT_EQ(read(id, &got), kStatusOk) << value.size();
    EXPECT_TRUE(got == value) << value.size();
  }
  // The whole-buffer reader gives the chained 1 MB value too, and refuses a
  // buffer one byte short.
  const auto& [big, value] = stored.back();
  Bytes into(value.size()), work(kPage);
  uint32_t length = 0;
  ASSERT_EQ(blob_read_into(t(), big, work.data(), into.data(), static_cast<uint32_t>(into.size()), &length), kStatusOk);
  EXPECT_EQ(length, value.size());
  EXPECT_TRUE(into == value);
  EXPECT_EQ(blob_read_into(t(), big, work.data(), into.data(), static_cast<uint32_t>(into.size() - 1), &length),
            kBlobStatusShortBuffer);
}

// A 10,000-byte value takes two pages of 8159 and 1841 bytes and reaches the
// reader in those two pieces; a 3000-byte one in one piece; a reader that
// answers 0 gets no further piece.
TEST_F(Vdb7Blob, ChainedValueReachesTheReaderPageByPage) {
  BlobId id, small;
  ASSERT_EQ(write(pattern(10000, 9), &id), kStatusOk);
  const Bytes first = page(id.page);
  const uint32_t second = get_be(&first[25], 4);
  ASSERT_NE(second, 0u);
  const Bytes next = page(second);
  EXPECT_EQ(get_be(&next[21], 4), 2u);
  EXPECT_EQ(get_be(&next[25], 4), 0u);
  EXPECT_EQ(get_be(&next[29], 4), id.page);
  Bytes got;
  std::vector<Bytes> pieces;
  ASSERT_EQ(read(id, &got, &pieces), kStatusOk);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].size(), 8159u);
  EXPECT_EQ(pieces[1].size(), 1841u);
  ASSERT_EQ(write(pattern(3000, 10), &small), kStatusOk);
  ASSERT_EQ(read(small, &got, &pieces), kStatusOk);
  EXPECT_EQ(pieces.size(), 1u);

  int calls = 0;
  auto stop = [](const uint8_t*, uint32_t, void* user) -> int {
    ++*static_cast<int*>(user);
    return 0;
  };
  uint32_t total = 0;
  ASSERT_EQ(blob_read_cb(t(), id, stop, &calls, &total), kStatusOk);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(total, 10000u);
}

TEST_F(Vdb7Blob, NullReferenceReadsEmptyAndDeletesWithoutEffect) {
  const Bytes before = test::file_bytes(host());
  Bytes got{1, 2};
  EXPECT_EQ(read(BlobId{}, &got), kStatusOk);
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(blob_delete(t(), BlobId{}), kStatusOk);
  EXPECT_EQ(test::file_bytes(host()), before);
  uint8_t six[6] = {0};
  EXPECT_EQ(blob_id_is_null(blob_id_get(six)), 1);
  blob_id_put(six, BlobId{0x01020304, 0x0506});
  EXPECT_EQ(Bytes(six, six + 6), (Bytes{1, 2, 3, 4, 5, 6}));
}

// ---- Slot pages ------------------------------------------------------------------------

// 110 values of 64 bytes fill a class-1 page, which then leaves its list
// (byte 1 0xFF); the 111th starts a second page. Freeing a slot of the full
// page brings it back to the head of the list and the next value takes that
// slot.
TEST_F(Vdb7Blob, FullSlotPageLeavesItsListAndComesBackWhenASlotIsFreed) {
  std::vector<BlobId> ids;
  ASSERT_NO_FATAL_FAILURE(fill_class_1_page(&ids));
  const uint32_t first = ids[0].page;
  EXPECT_EQ(ids[109], (BlobId{first, 109}));
  EXPECT_EQ(page(first)[1], 0xFF);
  EXPECT_EQ(class_head(1), 0u);
  BlobId id111;
  ASSERT_EQ(write(pattern(64, 111), &id111), kStatusOk);
  EXPECT_NE(id111.page, first);
  EXPECT_EQ(id111.slot, 0);
  EXPECT_EQ(class_head(1), id111.page);

  ASSERT_EQ(blob_delete(t(), ids[40]), kStatusOk);
  const Bytes back = page(first);
  EXPECT_EQ(back[1], 0);
  EXPECT_EQ(class_head(1), first);
  EXPECT_EQ(get_be(&back[11], 4), id111.page);         // next: the old head
  EXPECT_EQ(get_be(&page(id111.page)[15], 4), first);  // whose previous is this page
  BlobId again;
  ASSERT_EQ(write(pattern(64, 200), &again), kStatusOk);
  EXPECT_EQ(again, ids[40]);
  EXPECT_EQ(page(first)[1], 0xFF);
  EXPECT_EQ(class_head(1), id111.page);
  Bytes got;
  ASSERT_EQ(read(ids[39], &got), kStatusOk);
  EXPECT_TRUE(got == pattern(64, 39));
}

// A page that filled up at the head of its class list, whose writer was
// stopped before it took the page off (the page not marked full, still the
// head), gets a slot freed: it stays where it is with its links, and leaves
// the list when the slot is taken again.
TEST_F(Vdb7Blob, AFullPageAStoppedWriterLeftAtTheHeadKeepsItsLinksWhenASlotIsFreed) {
  std::vector<BlobId> ids;
  ASSERT_NO_FATAL_FAILURE(fill_class_1_page(&ids));
  const uint32_t first = ids[0].page;
  ASSERT_EQ(class_head(1), 0u);
  poke(first, 1, {0});  // the full mark not yet written
  put_be(t()->header + kV7BlobFreeHeads + 4, first, 4);
  ASSERT_EQ(vdb7_write_header(t(), false), kStatusOk);

  ASSERT_EQ(blob_delete(t(), ids[40]), kStatusOk);
  EXPECT_EQ(class_head(1), first);
  EXPECT_EQ(get_be(&page(first)[11], 4), 0u);  // next: still none, not itself
  BlobId again;
  ASSERT_EQ(write(pattern(64, 200), &again), kStatusOk);
  EXPECT_EQ(again, ids[40]);
  EXPECT_EQ(page(first)[1], 0xFF);
  EXPECT_EQ(class_head(1), 0u);
  BlobId next;
  ASSERT_EQ(write(pattern(64, 201), &next), kStatusOk);
  EXPECT_NE(next.page, first);
}

// Freeing the top slot lowers the high-water mark instead of chaining it,
// and drops the free slots directly below out of the rebuilt chain: slot 5
// freed with mark 6 while 1, 3 and 4 are free leaves mark 3 and chain 1.
TEST_F(Vdb7Blob, FreeingTheTopSlotLowersTheMarkOverFreeSlotsBelow) {
  std::vector<BlobId> ids;
  for (int i = 0; i < 6; ++i) {
    BlobId id;
    ASSERT_EQ(write(pattern(100, i), &id), kStatusOk);
    ids.push_back(id);
  }
  const uint32_t p = ids[0].page;
  for (int i : {3, 1, 4}) ASSERT_EQ(blob_delete(t(), ids[i]), kStatusOk);
  Bytes pg = page(p);
  const uint32_t slot_size = 522;
  EXPECT_EQ(get_be(&pg[21], 2), 6u);
  EXPECT_EQ(get_be(&pg[19], 2), 4u);  // the last freed first: 4 -> 1 -> 3
  EXPECT_EQ(get_be(&pg[23 + 4 * slot_size + 1], 2), 1u);
  ASSERT_EQ(blob_delete(t(), ids[5]), kStatusOk);
  pg = page(p);
  EXPECT_EQ(get_be(&pg[21], 2), 3u);
  EXPECT_EQ(get_be(&pg[19], 2), 1u);
  EXPECT_EQ(pg[23 + 1 * slot_size], 0xFF);
  EXPECT_EQ(get_be(&pg[23 + 1 * slot_size + 1], 2), 0xFFFFu);
  // The next value takes slot 1, the two after it go above the mark.
  for (uint16_t want : {1, 3, 4}) {
    BlobId id;
    ASSERT_EQ(write(pattern(100, 50 + want), &id), kStatusOk);
    EXPECT_EQ(id, (BlobId{p, want}));
  }
}

// Freeing the only slot of the file's last page gives the page back by
// lowering the high-water page; of a page below others, onto the free-page
// chain, from which the next page is taken.
TEST_F(Vdb7Blob, EmptiedSlotPageGoesBackToTheFile) {
  const uint32_t high = high_water();
  BlobId a;
  ASSERT_EQ(write(pattern(10, 1), &a), kStatusOk);
  EXPECT_EQ(high_water(), high + 1);
  ASSERT_EQ(blob_delete(t(), a), kStatusOk);
  EXPECT_EQ(high_water(), high);
  EXPECT_EQ(class_head(1), 0u);

  BlobId low, above;
  ASSERT_EQ(write(pattern(10, 2), &low), kStatusOk);
  ASSERT_EQ(write(pattern(600, 3), &above), kStatusOk);  // class 2, a page of its own
  ASSERT_EQ(blob_delete(t(), low), kStatusOk);
  EXPECT_EQ(high_water(), high + 2);
  EXPECT_EQ(hdr(kV7FreePageHead), low.page);
  EXPECT_EQ(page(low.page)[0], 0);
  BlobId reuse;
  ASSERT_EQ(write(pattern(10, 4), &reuse), kStatusOk);
  EXPECT_EQ(reuse.page, low.page);
  EXPECT_EQ(hdr(kV7FreePageHead), 0u);
}

// Ten rounds of writing values of every class and chains up to 1 MB and
// deleting them all (in an order that frees pages below others): after the
// first round neither the file nor its high-water page grows, and every
// class list is empty again.
TEST_F(Vdb7Blob, FileDoesNotGrowOverRoundsOfWriteAndDelete) {
  const std::vector<uint32_t> lengths = {0, 64, 65,  512, 513, 2048, 2049, 20000, 1u << 20, 70,    700,   7,
                                         1, 33, 100, 300, 600, 1500, 2047, 3000,  9000,     16318, 16319, 5};
  uint64_t size_after_first = 0;
  uint32_t high_after_first = 0;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::pair<BlobId, Bytes>> ids;
    for (uint32_t i = 0; i < lengths.size(); ++i) {
      const Bytes v = pattern(lengths[i], round * 100 + i);
      BlobId id;
      ASSERT_EQ(write(v, &id), kStatusOk);
      ids.emplace_back(id, v);
    }
    for (size_t i = 0; i < ids.size(); i += 7) {
      Bytes got;
      ASSERT_EQ(read(ids[i].first, &got), kStatusOk);
      EXPECT_TRUE(got == ids[i].second);
    }
    for (size_t k = 0; k < ids.size(); ++k) {
      const size_t i = (k * 7) % ids.size();  // 7 and 24 are coprime: every value once
      ASSERT_EQ(blob_delete(t(), ids[i].first), kStatusOk);
    }
    ASSERT_EQ(vdb7_write_header(t(), false), kStatusOk);
    for (uint32_t c = 0; c < 3; ++c) EXPECT_EQ(class_head(c), 0u);
    if (round == 0) {
      size_after_first = file_size();
      high_after_first = high_water();
    } else {
      EXPECT_EQ(file_size(), size_after_first);
      EXPECT_LE(high_water(), high_after_first);
    }
  }
}

// A chained write whose n-th file write fails, for every n it makes: the
// status comes back, no page of the value stays a chained page, and every
// page taken is back on the free chain or below the high-water page, so
// that the same write afterwards fits in the same pages.
TEST_F(Vdb7Blob, FailedChainWriteKeepsNoPage) {
  const Bytes value = pattern(3 * kPayload, 5);  // three pages
  int writes = 0;
  {
    test::FaultInjection count(test::FaultCall::kPwrite, 1 << 30, 0);
    BlobId probe;
    ASSERT_EQ(write(value, &probe), kStatusOk);
    writes = count.calls();
    ASSERT_EQ(blob_delete(t(), probe), kStatusOk);
    ASSERT_EQ(vdb7_write_header(t(), false), kStatusOk);
  }
  ASSERT_GT(writes, 3);
  const uint32_t high = high_water();
  for (int n = 1; n <= writes; ++n) {
    SCOPED_TRACE(n);
    StatusCode s;
    BlobId id;
    {
      test::FaultInjection fail(test::FaultCall::kPwrite, n, ENOSPC);
      s = write(value, &id);
    }
    if (s == kStatusOk) {
      ASSERT_EQ(blob_delete(t(), id), kStatusOk);
    }
    ASSERT_EQ(vdb7_write_header(t(), false), kStatusOk);
    const Bytes f = test::file_bytes(host());
    for (uint32_t p = 3; p < high_water(); ++p) EXPECT_NE(f[size_t{p} * kPage], 8) << "page " << p;
    EXPECT_LE(high_water(), high);
    // The free chain holds every page above the fixed ones.
    uint32_t free_pages = 0;
    for (uint32_t p = hdr(kV7FreePageHead); p != 0 && free_pages < 100; p = get_be(&f[size_t{p} * kPage + 9], 4))
      ++free_pages;
    EXPECT_EQ(free_pages + 3, high_water());
  }
}

// ---- Damage ----------------------------------------------------------------------------------

struct Damage {
  const char* name;
  bool chain;      // a chained value of three pages (else a slot value)
  int which_page;  // chain: 0, 1 or 2; slot: 0
  uint32_t at;     // offset in the page
  Bytes bytes;     // written there; "self" / "first" links are filled below
  int link;        // 1: a link to the page itself, 2: to the chain's first page
  StatusCode want;
};

// Chains of three pages and slot values, each damaged at one field: every
// reader and the delete answer a status and come back.
TEST_F(Vdb7Blob, DamagedBlobPagesGiveAStatusNeverALoop) {
  const std::vector<Damage> cases = {
      {"chain next 0 before the end", true, 1, 25, {0, 0, 0, 0}, 0, kBlobStatusChainEnd},
      {"chain next to itself", true, 1, 25, {}, 1, kBlobStatusPageKind},
      {"chain next back to the first", true, 1, 25, {}, 2, kBlobStatusPageKind},
      {"chain next beyond the file", true, 0, 25, {0, 0xFF, 0, 0}, 0, kBlobStatusBeyondFile},
      {"chain previous wrong", true, 1, 29, {0, 0, 0, 1}, 0, kBlobStatusChainLink},
      {"chain sequence wrong", true, 2, 21, {0, 0, 0, 9}, 0, kBlobStatusPageKind},
      {"chain page kind", true, 1, 0, {4}, 0, kBlobStatusPageKind},
      {"first page not a BLOB page", true, 0, 0, {0}, 0, kBlobStatusPageKind},
      {"slot class 0", false, 0, 2, {0}, 0, kBlobStatusPageKind},
      {"slot class 4", false, 0, 2, {4}, 0, kBlobStatusPageKind},
      {"slot above the mark", false, 0, 21, {0, 1}, 0, kBlobStatusSlotDamaged},
      {"mark above the page", false, 0, 21, {0x7F, 0xFF}, 0, kBlobStatusSlotDamaged},
      {"slot marked free", false, 0, 23 + 74, {0xFF}, 0, kBlobStatusSlotDamaged},
      {"slot length beyond its class", false, 0, 23 + 74, {0x08, 0x01}, 0, kBlobStatusSlotDamaged},
  };
  for (const Damage& d : cases) {
    SCOPED_TRACE(d.name);
    BlobId id;
    std::vector<uint32_t> pages;
    put_be(t()->header + kV7BlobFreeHeads + 4, 0, 4);  // a fresh class-1 page for each case
    if (d.chain) {
      ASSERT_EQ(write(pattern(2 * kPayload + 100, 1), &id), kStatusOk);
      for (uint32_t p = id.page; p != 0; p = get_be(&page(p)[25], 4)) pages.push_back(p);
      ASSERT_EQ(pages.size(), 3u);
    } else {
      BlobId other;
      ASSERT_EQ(write(pattern(30, 1), &other), kStatusOk);
      ASSERT_EQ(write(pattern(30, 2), &id), kStatusOk);  // slot 1
      ASSERT_EQ(id.slot, 1);
      pages.push_back(id.page);
    }
    Bytes bytes = d.bytes;
    if (d.link != 0) {
      bytes.assign(4, 0);
      put_be(bytes.data(), d.link == 1 ? pages[d.which_page] : pages[0], 4);
    }
    poke(pages[d.which_page], d.at, bytes);
    Bytes got;
    EXPECT_EQ(read(id, &got), d.want);
    Bytes into(3 * kPage), work(kPage);
    uint32_t length = 0;
    if (d.chain) {
      const StatusCode s =
          blob_read_into(t(), id, work.data(), into.data(), static_cast<uint32_t>(into.size()), &length);
      if (d.want != kBlobStatusChainEnd) {
        EXPECT_NE(s, kStatusOk);
      }
    }
    // A chain that ends early is freed as far as it goes.
    if (d.want == kBlobStatusChainEnd) {
      EXPECT_EQ(blob_delete(t(), id), kStatusOk);
    } else {
      EXPECT_NE(blob_delete(t(), id), kStatusOk);
    }
    // The next value still finds room.
    BlobId next;
    EXPECT_EQ(write(pattern(3000, 3), &next), kStatusOk);
  }
}

TEST_F(Vdb7Blob, ReferenceBeyondTheFileIsRefused) {
  Bytes got;
  std::vector<uint8_t> work(kPage);
  const BlobId beyond{high_water(), 0};
  EXPECT_EQ(read(beyond, &got), kBlobStatusBeyondFile);
  EXPECT_EQ(blob_owner(t(), beyond, work.data(), nullptr, nullptr, nullptr), kBlobStatusBeyondFile);
  EXPECT_EQ(blob_delete(t(), beyond), kBlobStatusBeyondFile);
}

// ---- Column list -----------------------------------------------------------------------------

// A table whose stored schema has a CHAR, a CLOB and a BLOB column opens for
// writing with its BLOB column list built from the header's positions, in
// record order with their ordinals, and stores values through that handle
// under the header lock.
TEST(Vdb7BlobColumns, WritingOpenBuildsTheListFromTheHeader) {
  test::TempDir root(true);
  {
    test::NewTable h;
    ASSERT_EQ(table_file_create_t7(h.t, "/c.vdb", 10, 40, nullptr, 0, 8, 100, 5, 7, nullptr, 0, 0), kStatusOk);
    ASSERT_EQ(h.t->ops->vdb_op_close(h.t), kStatusOk);
  }
  const struct {
    const char* name;
    char type;
    uint32_t position, length;
  } columns[] = {{"CODE", 'C', 2, 8}, {"MEMO", 'O', 10, 6}, {"PIC", 'Q', 20, 8}};
  std::vector<DictRecord> entries(3);
  for (size_t i = 0; i < entries.size(); ++i) {
    DictRecord& d = entries[i];
    dict_record_clear(&d);
    std::snprintf(d.dr_name, sizeof d.dr_name, "%s", columns[i].name);
    d.dr_type = columns[i].type;
    put_be(d.dr_position, columns[i].position, 3);
    put_be(d.dr_length, columns[i].length, 3);
    if (i + 1 < entries.size()) d.dr_next = &entries[i + 1];
  }
  TableDefinition def{};
  def.td_columns = entries.data();
  def.td_schema_size = 4096;
  char path[] = "/c.vdb";
  def.td_path = path;
  ASSERT_EQ(table_schema_write(nullptr, &def), kStatusOk);

  VdbTable* t = nullptr;
  ASSERT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
  ASSERT_EQ(vdb_table_open(t, 'W', "/c.vdb", 7, 0, 0), kStatusOk);
  ASSERT_EQ(t->blob_column_count, 2);
  const BlobColumn* a = blob_columns_first(t);
  ASSERT_NE(a, nullptr);
  const BlobColumn* b = a->next;
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->next, nullptr);
  EXPECT_EQ(a->record_offset, 9);
  EXPECT_EQ(a->column_number, 2);
  EXPECT_EQ(a->ordinal, 0);
  EXPECT_EQ(a->clob, 1u);
  EXPECT_EQ(a->field_length, 6);
  EXPECT_EQ(b->record_offset, 19);
  EXPECT_EQ(b->column_number, 3);
  EXPECT_EQ(b->ordinal, 1);
  EXPECT_EQ(b->clob, 0u);
  EXPECT_EQ(b->field_length, 8);

  ASSERT_EQ(t->ops->vdb_op_load_header(t, 1, 0), kStatusOk);
  const Bytes value = pattern(5000, 4);
  BlobColumn col = *b;
  col.value = value.data();
  col.value_length = static_cast<int32_t>(value.size());
  BlobId id;
  StatusCode s = blob_write(t, RowId{3, 0}, &col, &id);
  if (s == kStatusOk) s = vdb7_write_header(t, false);
  t->ops->vdb_op_end_update(t, s);
  ASSERT_EQ(s, kStatusOk);
  std::vector<Bytes> pieces;
  uint32_t total = 0;
  ASSERT_EQ(blob_read_cb(t, id, collect, &pieces, &total), kStatusOk);
  EXPECT_EQ(total, value.size());
  ASSERT_EQ(t->ops->vdb_op_close(t), kStatusOk);
  vdb_table_free(t);
}

// ---- Against the generator ------------------------------------------------------------------

// The generator's value of n bytes for a seed (the script below makes the same).
Bytes generator_value(uint32_t n, uint32_t seed) {
  Bytes b(n);
  for (uint32_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed * 31 + i * 7 + (i >> 8));
  return b;
}

// Values of every class and chains written, a class-1 page filled and a
// second begun, slots freed below and at the high-water mark, a full page
// relinked, chains and whole pages given back, then more values taking the
// freed room: the file is byte for byte the one the generator's writer makes
// by the same steps from the layout tables (its chained pages with their
// check values).
TEST(Vdb7BlobFormat, PagesAreTheGeneratorsByteForByte) {
  test::TempDir root(true);
  test::NewTable h;
  ASSERT_EQ(table_file_create_t7(h.t, "/g.vdb", 40000, 40, nullptr, 0, 8, 100, 5, 7, nullptr, 0, 0), kStatusOk);
  struct Op {
    char kind;  // 'w' write (length, seed), 'd' delete (the n-th reference)
    uint32_t a, b;
  };
  std::vector<Op> ops;
  for (uint32_t n : {0u, 64u, 65u, 512u, 513u, 2048u, 2049u, 10000u, 20000u}) ops.push_back({'w', n, n % 97});
  for (uint32_t k = 0; k < 112; ++k) ops.push_back({'w', 30 + k % 20, k});  // fills the first class-1 page
  for (uint32_t d : {5u, 7u, 20u, 120u, 119u, 2u, 30u, 31u, 29u}) ops.push_back({'d', d, 0});
  for (uint32_t n : {100u, 3000u, 600u, 10u, 9000u}) ops.push_back({'w', n, n % 89});
  for (uint32_t d : {4u, 6u, 8u, 123u, 124u}) ops.push_back({'d', d, 0});
  ops.push_back({'w', 1500, 3});

  std::vector<BlobId> refs;
  std::string script_ops;
  for (const Op& op : ops) {
    if (op.kind == 'w') {
      const Bytes v = generator_value(op.a, op.b);
      BlobColumn col{};
      col.value = v.data();
      col.value_length = static_cast<int32_t>(v.size());
      col.record_offset = 8;
      BlobId id;
      ASSERT_EQ(blob_write(h.t, RowId{3, static_cast<uint32_t>(refs.size())}, &col, &id), kStatusOk);
      refs.push_back(id);
    } else {
      ASSERT_EQ(blob_delete(h.t, refs.at(op.a)), kStatusOk) << op.a;
    }
    ASSERT_EQ(vdb7_write_header(h.t, false), kStatusOk);
    script_ops +=
        std::string(script_ops.empty() ? "" : ";") + op.kind + " " + std::to_string(op.a) + " " + std::to_string(op.b);
  }
  const std::string made = root.file("g.vdb"), expected = root.file("g.gen"), log = root.file("python.out");
  const std::string script =
      "import sys; sys.path.insert(0, sys.argv[1]); import t7file\n"
      "t = t7file.Table(8, 40, rows=40000, indexes=[], packing=100, checked_chains=True)\n"
      "t.set(\"owner\", 5); t.write_header()\n"
      "refs = []\n"
      "for op in sys.argv[3].split(\";\"):\n"
      "    k, a, b = op.split(); a, b = int(a), int(b)\n"
      "    if k == \"w\":\n"
      "        v = bytes((b * 31 + i * 7 + (i >> 8)) & 0xFF for i in range(a))\n"
      "        refs.append(t.blob_write((3, len(refs)), 8, v))\n"
      "    else:\n"
      "        t.blob_delete(refs[a])\n"
      "open(sys.argv[2], \"wb\").write(t.image())\n"
      "sys.exit(t7file.main([\"t7file\", \"--compare\", sys.argv[4], sys.argv[2]]))\n";
  const std::string cmd = "python3 -B -c '" + script + "' '" + test::fixture_dir() + "/gen' '" + expected + "' '" +
                          script_ops + "' '" + made + "' > '" + log + "' 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << test::read_file(log);
}

// ---- Chained pages of the generator's files ------------------------------------------------

// t7_blobs_8k and t7_blobs_checked_8k: the same steps, the first writing its
// chained pages without check values (as the format's other writers do),
// the second with them. Row N09 (page 4, slot 8) names the value of 9000
// bytes chained over pages 10 (8159 bytes) and 11 (841).
constexpr RowId kN09{4, 8};
constexpr uint32_t kMemoOffset = 9;
constexpr uint32_t kN09First = 10, kN09Second = 11;

// The generator's value n of length bytes (t7_table_fixtures.blob_value).
Bytes fixture_value(uint32_t n, uint32_t length) {
  Bytes v(length);
  for (uint32_t i = 0; i < length; ++i) v[i] = static_cast<uint8_t>(n * 7 + i * 3);
  return v;
}

class Vdb7BlobFixture : public test::FixtureRoot, public ::testing::Test {
 protected:
  void TearDown() override { close(); }
  // Opens the root's copy of fixture name.
  void open(const std::string& name) {
    close();
    ASSERT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
    ASSERT_EQ(vdb_table_open(t, 'W', ("/" + name + ".vdb").c_str(), 7, 0, 0), kStatusOk);
  }
  void close() {
    if (t == nullptr) return;
    t->ops->vdb_op_close(t);
    vdb_table_free(t);
    t = nullptr;
  }
  // The value row id names: its bytes, or none.
  std::pair<bool, Bytes> value_of(RowId row) {
    Bytes r(t->record_length), out;
    EXPECT_EQ(t->ops->vdb_op_read_record(t, row, r.data(), t->record_length, 0, 0, nullptr, 0), kStatusOk);
    const BlobId id = blob_id_get(&r[kMemoOffset]);
    if (blob_id_is_null(id)) return {false, {}};
    std::vector<Bytes> pieces;
    uint32_t total = 0;
    EXPECT_EQ(blob_read_cb(t, id, collect, &pieces, &total), kStatusOk);
    for (const Bytes& p : pieces) out.insert(out.end(), p.begin(), p.end());
    return {true, out};
  }
  StatusCode rebuild(int32_t kind) {
    const StatusCode s = t->ops->vdb_op_rebuild_indexes(t, kind, 0, 0, 0);
    t->ops->vdb_op_end_update(t, s);
    return s;
  }
  VdbTable* t = nullptr;
};

// Both files verify clean at every level and keep N09's value whole through
// the page-chain pass: a page without a check value is taken on its
// structure, as the format's other writers leave it.
TEST_F(Vdb7BlobFixture, ChainedPagesWithAndWithoutCheckValuesReadWholeAndSurviveThePass) {
  for (const char* name : {"t7_blobs_8k", "t7_blobs_checked_8k"}) {
    SCOPED_TRACE(name);
    copy(name);
    ASSERT_NO_FATAL_FAILURE(open(name));
    EXPECT_EQ(t->ops->vdb_op_verify(t, 10), kStatusOk);
    EXPECT_EQ(value_of(kN09), std::make_pair(true, fixture_value(8, 9000)));
    EXPECT_EQ(rebuild(3), kStatusOk);
    EXPECT_EQ(rebuild(1), kStatusOk);
    EXPECT_EQ(t->ops->vdb_op_verify(t, 10), kStatusOk);
    EXPECT_EQ(value_of(kN09), std::make_pair(true, fixture_value(8, 9000)));
  }
}

// The engine's check value of each chained page is the generator's.
TEST_F(Vdb7BlobFixture, TheCheckValueIsTheGeneratorsCrc32c) {
  copy("t7_blobs_checked_8k");
  ASSERT_NO_FATAL_FAILURE(open("t7_blobs_checked_8k"));
  const Bytes f = test::file_bytes(host("t7_blobs_checked_8k"));
  for (const uint32_t p : {kN09First, kN09Second}) {
    const uint8_t* page = f.data() + uint64_t{p} * kPage;
    EXPECT_EQ(page[kBlobChainCheckMark], kBlobChainChecked) << p;
    EXPECT_EQ(blob_chain_check_value(t, page), get_be(page + kBlobChainCheck, 4)) << p;
  }
}

// A chained page whose bytes are not those its check value was made of (a
// value byte in either 4 KB block, as a write cut by a power loss leaves
// one of them old; its check value; its mark) is found by verification at
// level 3, and after the page-chain pass N09 has no value, the rest of the
// file verifies clean and every other row keeps its value.
TEST_F(Vdb7BlobFixture, AChainedPageNotAsItsCheckValueSaysLeavesItsRowNoValue) {
  const struct {
    const char* name;
    uint32_t page, at;
    uint8_t value;
  } cases[] = {
      {"a value byte of the first 4 KB block", kN09First, 2000, 0x00},
      {"a value byte of the second 4 KB block", kN09First, 4096 + 100, 0x00},
      {"the last value byte of the last page", kN09Second, kBlobChainHeaderSize + 840, 0xEE},
      {"the check value", kN09First, kBlobChainCheck + 3, 0x00},
      {"the check mark", kN09Second, kBlobChainCheckMark, 2},
      {"a zero byte beside the mark", kN09First, kBlobChainZero, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    close();
    copy("t7_blobs_checked_8k");
    Bytes f = test::file_bytes(host("t7_blobs_checked_8k"));
    uint8_t& b = f[uint64_t{c.page} * kPage + c.at];
    ASSERT_NE(b, c.value);
    b = c.value;
    test::put_file(host("t7_blobs_checked_8k"), f);
    ASSERT_NO_FATAL_FAILURE(open("t7_blobs_checked_8k"));
    EXPECT_EQ(t->ops->vdb_op_verify(t, 2), kStatusOk);
    EXPECT_EQ(t->ops->vdb_op_verify(t, 3), kV7VerifyBlobChain);
    EXPECT_EQ(rebuild(3), kStatusOk);
    EXPECT_EQ(rebuild(1), kStatusOk);
    EXPECT_EQ(t->ops->vdb_op_verify(t, 10), kStatusOk);
    EXPECT_FALSE(value_of(kN09).first);
    EXPECT_EQ(value_of(RowId{4, 1}), std::make_pair(true, fixture_value(1, 300)));  // N02's
  }
}

}  // namespace
}  // namespace vorn
