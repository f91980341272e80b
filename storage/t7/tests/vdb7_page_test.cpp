// Type-7 pages: the data page header bytes, page and record I/O and its
// refusals, allocation from the free chain and the high-water page, freeing,
// auto-extension with its messages, the buffer pools and the key buffer.
// Files are built here byte by byte from the layout tables (offsets written
// as numbers, not taken from the engine's constants).

#include "storage/t7/vdb7_page.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/base/plat_calls.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "runtime/report/message.h"
#include "storage/t7/vdb7_header.h"
#include "storage/tests/vdb_test_table.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

constexpr uint32_t kPage = 8192;

// Stores the low n bytes of v with the most significant byte first, filling from the last byte
// back: be(b, 38, 5, 4) leaves 00 00 00 05 at 38-41. Higher bits of v are dropped and the vector
// is not grown, so at + n has to lie within it.
void be(std::vector<uint8_t>& b, size_t at, uint32_t v, int n) {
  for (int i = n - 1; i >= 0; --i, v >>= 8) b[at + i] = static_cast<uint8_t>(v);
}
// Reads back what be() stores, up to four bytes. Used on header bytes from memory and from the
// file, so that a test can check the two separately.
uint32_t be_at(const std::vector<uint8_t>& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  return v;
}

// What a test varies in the header. The defaults give ten pages, an empty free chain (head 0),
// page 3 as the next page never used, and no auto-extension.
struct FileShape {
  uint32_t pages = 10;
  uint32_t free_head = 0;
  uint32_t high_water = 3;
  uint8_t autoextend = 0;
};

// A type-7 file: header at page 0 (record length 100, 8 KB pages) and
// `pages` zeroed pages; the handle's header buffer holds the same bytes.
class PageFile {
 public:
  // Builds the header once and gives the same bytes to the file and to the handle, so a later
  // difference between the two comes from the code under test or from a test that edits header().
  explicit PageFile(const FileShape& shape) : root_(true), tt_("/t7.vdb", kVdbFormat7), header_(kPage, 0) {
    t = tt_.t;
    header_[0] = 'V';
    header_[1] = '7';
    header_[2] = '4';
    header_[3] = 8;
    be(header_, 4, 100, 2);
    header_[20] = shape.autoextend;
    be(header_, 38, shape.free_head, 4);
    be(header_, 50, shape.high_water, 4);
    be(header_, 66, shape.pages, 4);
    std::vector<uint8_t> file(size_t{shape.pages} * kPage, 0);
    std::memcpy(file.data(), header_.data(), kPage);
    write_file(file);
    // The handle points into header_ itself, so an edit through header() is seen by the next
    // engine call without a reload, while the file keeps its old bytes.
    t->header = header_.data();
    t->record_length = 100;
    // Slots of 100 bytes follow the 22-byte page header. The last one, slot 80, takes bytes
    // 8022-8121; an 82nd would end at 8222, past the 8192 of the page.
    for (uint32_t i = 0; i < 81; ++i) offsets_[i] = static_cast<uint16_t>(22 + i * 100);
    t->slot_offsets = offsets_.data();
  }
  // The header and the slot offsets belong to this object, so the handle has to let go of them
  // before tt_ is destroyed. The key buffer is different: it is heap memory that
  // vdb7_key_buffer_ensure left on the handle, and it is freed here.
  ~PageFile() {
    t->header = nullptr;
    t->slot_offsets = nullptr;
    heap_free(t->key_buffer);
    t->key_buffer = nullptr;
  }

  // Reads the whole file afresh at each call, past the engine and its buffers, so it shows what
  // really reached the file.
  std::vector<uint8_t> file() const {
    std::ifstream in(native(), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }
  // Replaces the start of a page; when fewer bytes than a page are given, the rest keeps what it
  // held. The page has to exist already, as the copy goes into the file's present bytes without a
  // range check.
  void put_page(uint32_t page, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> f = file();
    std::memcpy(f.data() + size_t{page} * kPage, bytes.data(), bytes.size());
    write_file(f);
  }
  std::vector<uint8_t>& header() { return header_; }

  VdbTable* t;

 private:
  std::string native() const { return root_.path() + "/t7.vdb"; }
  void write_file(const std::vector<uint8_t>& f) {
    // Opening for both input and output keeps the present contents and needs an existing file.
    // Bytes beyond the end of f are therefore left alone, not cut off.
    std::fstream out(native(), std::ios::binary | std::ios::in | std::ios::out);
    out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  }

  // Declared before tt_, so the directory is there before the table is set up and goes away after
  // it.
  test::TempDir root_;
  test::TestTable tt_;
  std::vector<uint8_t> header_;
  std::array<uint16_t, 81> offsets_{};
};

// A free page's first 13 bytes: kind 0, next free page in 9-12.
std::vector<uint8_t> free_link(uint32_t next, uint8_t kind = 0) {
  std::vector<uint8_t> b(13, 0);
  // A kind other than 0 makes a link that allocation has to refuse: the damaged-chain test passes
  // 4, the kind of a data page.
  b[0] = kind;
  be(b, 9, next, 4);
  return b;
}

TEST(Vdb7PageHeader, EncodesTheTwentyTwoBytesAtTheirOffsets) {
  const Vdb7PageHeader h{4, 0xFF, 0x01020304, 0x0A0B0C0D, 0x0102, 0x0304};
  std::array<uint8_t, 24> out;
  // The buffer is two bytes longer than the header, and the filler has to survive in them:
  // encoding writes 22 bytes however much room it is given.
  out.fill(0xEE);
  ASSERT_EQ(vdb7_page_header_encode(h, out.data(), out.size()), kStatusOk);
  // Kind at 0, full flag at 1, zeros in 2-9, next page in 10-13, previous page in 14-17, free slot
  // in 18-19, slots used in 20-21. The next page of a data page thus starts one byte later than
  // the link of a free page, which is at 9-12.
  const std::array<uint8_t, 24> want = {4,    0xFF, 0,    0,    0,    0,    0,    0,    0,    0,    1,    2,
                                        3,    4,    0x0A, 0x0B, 0x0C, 0x0D, 0x01, 0x02, 0x03, 0x04, 0xEE, 0xEE};
  EXPECT_EQ(out, want);
  Vdb7PageHeader back;
  ASSERT_EQ(vdb7_page_header_decode(out.data(), 22, &back), kStatusOk);
  EXPECT_EQ(back.next, h.next);
  EXPECT_EQ(back.prev, h.prev);
  EXPECT_EQ(back.free_slot, h.free_slot);
  EXPECT_EQ(back.slots_used, h.slots_used);
  // One byte less than the header takes is refused in both directions.
  EXPECT_EQ(vdb7_page_header_decode(out.data(), 21, &back), kV7StatusPageDamaged);
  EXPECT_EQ(vdb7_page_header_encode(h, out.data(), 21), kV7StatusPageDamaged);
}

// In the sound cases 0 stands for no neighbour page and 0xFFFF for no free slot. Slots count from
// 0, so with 7 used the slots handed out are 0-6 and a free slot of 7 is damage, while 2 is sound.
// Page 10 is the first beyond a 10-page file.
TEST(Vdb7PageHeader, CheckRefusesValuesOutsideTheFile) {
  struct Case {
    const char* name;
    Vdb7PageHeader h;
    StatusCode want;
  };
  // Page 5 of a 10-page file, 81 slots a page.
  const Case cases[] = {
      {"sound", {4, 0, 6, 3, 2, 7}, kStatusOk},
      {"sound full, no free slot", {4, 0xFF, 0, 0, 0xFFFF, 81}, kStatusOk},
      {"not a data page", {3, 0, 0, 0, 0xFFFF, 0}, kV7StatusPageDamaged},
      {"odd full flag", {4, 0x7F, 0, 0, 0xFFFF, 0}, kV7StatusPageDamaged},
      {"next beyond the file", {4, 0, 10, 0, 0xFFFF, 0}, kV7StatusPageDamaged},
      {"next is itself", {4, 0, 5, 0, 0xFFFF, 0}, kV7StatusPageDamaged},
      {"prev is a header page", {4, 0, 0, 2, 0xFFFF, 0}, kV7StatusPageDamaged},
      {"more slots than fit", {4, 0, 0, 0, 0xFFFF, 82}, kV7StatusPageDamaged},
      {"free slot never handed out", {4, 0, 0, 0, 7, 7}, kV7StatusPageDamaged},
  };
  for (const Case& c : cases) EXPECT_EQ(vdb7_page_header_check(c.h, 5, 81, 10), c.want) << c.name;
}

TEST(Vdb7PageIo, RefusesTheHeaderPageAndTheMagicLetter) {
  PageFile f({});
  std::vector<uint8_t> buf(kPage, 0);
  std::vector<uint8_t> magic(kPage, 0);
  // A file header begins with V, so a page beginning with that letter is refused even when it is
  // addressed to an ordinary page.
  magic[0] = 'V';
  VdbTable* t = f.t;
  struct Case {
    const char* name;
    StatusCode got;
    StatusCode want;
  };
  // The calls run in the order listed while the array is built; the loop below just compares
  // results. Slots run from 0 to 80, so 81 is refused. A part of 4 bytes at 8190 would end at
  // 8194, and 200 bytes from slot 80 would end at 8222, both past the page's 8192.
  const Case cases[] = {
      {"read page 0", vdb7_read_page(t, 0, buf.data()), kV7StatusReadAtZero},
      {"read header of page 0", vdb7_read_page_header(t, 0, buf.data()), kV7StatusReadAtZero},
      {"read head20 of page 0", vdb7_read_page_head20(t, 0, buf.data()), kV7StatusReadAtZero},
      {"read part of page 0", vdb7_read_page_part(t, 0, 100, 4, buf.data()), kV7StatusReadAtZero},
      {"read at 0", vdb7_read_at(t, 0, buf.data(), 4), kV7StatusReadAtZero},
      {"read row on page 0", vdb7_read_row(t, RowId{0, 1}, buf.data(), 100), kV7StatusReadAtZero},
      {"write page 0", vdb7_write_page(t, 0, buf.data()), kV7StatusWriteAtZero},
      {"write header of page 0", vdb7_write_page_header(t, 0, buf.data()), kV7StatusWriteAtZero},
      {"write at 0", vdb7_write_at(t, 0, buf.data(), 4), kV7StatusWriteAtZero},
      {"write row on page 0", vdb7_write_row(t, RowId{0, 1}, buf.data(), 100), kV7StatusWriteAtZero},
      {"write a page beginning V", vdb7_write_page(t, 4, magic.data()), kV7StatusMagicPage},
      {"write a header beginning V", vdb7_write_page_head20(t, 4, magic.data()), kV7StatusMagicPage},
      {"slot beyond the page", vdb7_read_row(t, RowId{4, 81}, buf.data(), 100), kStatusRowIdBadSlot},
      {"part past the page end", vdb7_read_page_part(t, 4, kPage - 2, 4, buf.data()), kV7StatusPageDamaged},
      {"write past the page end", vdb7_write_row(t, RowId{4, 80}, buf.data(), 200), kStatusRowIdBadSlot},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
  // Nothing of the header page changed.
  const std::vector<uint8_t> file = f.file();
  EXPECT_TRUE(std::equal(f.header().begin(), f.header().end(), file.begin()));
  // The refused writes to page 4 had a V as first byte, so a zero here shows that they were turned
  // down before anything was written.
  EXPECT_EQ(file[4 * kPage], 0);
}

TEST(Vdb7PageIo, RowsAndPagePartsLandAtTheirFileOffsets) {
  PageFile f({});
  std::vector<uint8_t> rec(100);
  // Each byte of the record differs from the others, so a record stored a byte too early or too
  // late would not compare equal.
  for (size_t i = 0; i < rec.size(); ++i) rec[i] = static_cast<uint8_t>(i + 1);
  // 4 * 8192 = 32768 for the page, 22 for its header and 2 * 100 for the slots before: byte 32990
  // of the file.
  EXPECT_EQ(vdb7_row_position(f.t, RowId{4, 2}), 4u * kPage + 22 + 200);
  ASSERT_EQ(vdb7_write_row(f.t, RowId{4, 2}, rec.data(), 100), kStatusOk);
  const std::vector<uint8_t> file = f.file();
  EXPECT_TRUE(std::equal(rec.begin(), rec.end(), file.begin() + 4 * kPage + 222));
  // The bytes just before and just after the record, 221 and 322 in the page, still hold zero: the
  // write did not spill into its neighbours.
  EXPECT_EQ(file[4 * kPage + 221], 0);
  EXPECT_EQ(file[4 * kPage + 322], 0);

  std::vector<uint8_t> back(100, 0);
  ASSERT_EQ(vdb7_read_row(f.t, RowId{4, 2}, back.data(), 100), kStatusOk);
  EXPECT_EQ(back, rec);
  std::array<uint8_t, 3> part{};
  ASSERT_EQ(vdb7_read_page_part(f.t, 4, 222, 3, part.data()), kStatusOk);
  EXPECT_EQ(part, (std::array<uint8_t, 3>{1, 2, 3}));
  EXPECT_EQ(vdb7_read_page(f.t, 10, back.data()), kVdbStatusReadShort);  // past the file's end
}

// A page of slots goes down one 4 KB block of the file at a time, the block with its
// header last, and blocks the file holds already are not written: a process
// killed before the page's second write leaves the header as it was. A
// write that fails puts back the blocks written before it.
TEST(Vdb7PageIo, APageIsWrittenBlockByBlockHeaderLastAndUnchangedBlocksAreLeftOut) {
  struct Case {
    const char* name;
    size_t change_at;  // the one byte changed besides the header's, or none
    int calls;         // writes the page takes
  };
  // The blocks divide the page at byte 4096. Byte 5000 is in the second block and the header byte
  // 8 in the first, which makes two writes; byte 300 shares the header's block, which makes one.
  const Case cases[] = {{"header and a slot in the page's second block", 5000, 2},
                        {"header and a slot in its first block", 300, 1},
                        {"the header alone", 0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageFile f({});
    std::vector<uint8_t> page(kPage, 0x31);
    page[0] = 4;
    f.put_page(5, page);
    std::vector<uint8_t> changed = page;
    changed[8] = 0x77;  // in the page header
    if (c.change_at != 0) changed[c.change_at] = 0x55;
    {
      // Just the second write is made to fail. In the two-write case the slot block is in the file
      // by then, and the write that puts it back still has to succeed. With one write the fault is
      // not reached and the call ends well.
      test::FaultInjection fail(test::FaultCall::kPwrite, 2, EIO);
      const StatusCode s = vdb7_write_slot_page(f.t, 5, changed.data());
      EXPECT_EQ(fail.failed() != 0, c.calls > 1);
      EXPECT_EQ(s == kStatusOk, c.calls == 1);
    }
    std::vector<uint8_t> file = f.file();
    EXPECT_TRUE(std::equal(page.begin(), page.end(), file.begin() + 5 * kPage) || c.calls == 1)
        << "a failed write leaves the page as it was";
    // The one-write cases have stored the changed page by now. The old page is put back so that
    // the child again finds blocks that differ and makes the same number of writes.
    f.put_page(5, page);
    // The kill takes the whole process, so it happens in a child; the parent then looks at the
    // file it left behind.
    test::Child child = test::fork_child([&] {
      test::CrashPoint crash(2);
      return vdb7_write_slot_page(f.t, 5, changed.data()) == kStatusOk ? 0 : 1;
    });
    // 128 + 9 is the usual code for a process ended by signal 9. With a single write the crash
    // point is not reached and the child returns 0.
    EXPECT_EQ(child.wait(), c.calls > 1 ? 128 + 9 : 0);
    file = f.file();
    EXPECT_EQ(file[5 * kPage + 8], c.calls == 1 ? 0x77 : 0x31) << "the header block goes last";
    if (c.change_at != 0) {
      // Unlike a failed write, a kill leaves no one to put blocks back: in the two-write case byte
      // 5000 is new while the header is still the old one.
      EXPECT_EQ(file[5 * kPage + c.change_at], 0x55);
    }
  }
}

// Writes of a row, a page header and a whole page are taken back, the last
// first, to the bytes the file held; writes after the take-back are not kept.
TEST(Vdb7WriteUndo, TakesThePageWritesBackToTheBytesTheFileHeld) {
  PageFile f({});
  std::vector<uint8_t> page(kPage);
  // Neighbouring bytes differ and the pattern repeats after 256 bytes, so bytes restored to a
  // wrong place in the row or header would show.
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 7 + 1);
  page[0] = 4;
  f.put_page(5, page);
  const std::vector<uint8_t> before = f.file();
  std::vector<uint8_t> rec(100, 0xAB), head(22, 0x11), whole(kPage, 0x22);
  // Made after the page is in place and `before` is read, so the state it goes back to is the one
  // compared below. It notes writes made through the handle; put_page does not go that way.
  Vdb7WriteUndo undo(f.t);
  ASSERT_EQ(vdb7_write_row(f.t, RowId{5, 3}, rec.data(), 100), kStatusOk);
  ASSERT_EQ(vdb7_write_page_header(f.t, 5, head.data()), kStatusOk);
  ASSERT_EQ(vdb7_write_page(f.t, 4, whole.data()), kStatusOk);
  const size_t made = undo.writes();
  // At least one entry for each of the three calls. The exact number is left open, as a call may
  // write in more than one piece.
  EXPECT_GE(made, 3u);
  EXPECT_NE(f.file(), before);
  size_t restored = 0;
  ASSERT_EQ(undo.take_back(&restored), kStatusOk);
  EXPECT_EQ(restored, made);
  EXPECT_EQ(f.file(), before);
  ASSERT_EQ(vdb7_write_row(f.t, RowId{5, 3}, rec.data(), 100), kStatusOk);
  EXPECT_EQ(undo.writes(), 0u);
}

// A take-back whose write fails stops there: the writes after it (taken
// back already) stay taken back, the ones before it stay as written.
TEST(Vdb7WriteUndo, AFailedWriteBackStopsTheTakeBack) {
  PageFile f({});
  const std::vector<uint8_t> before = f.file();
  std::vector<uint8_t> a(100, 0xA1), b(100, 0xB2);
  Vdb7WriteUndo undo(f.t);
  ASSERT_EQ(vdb7_write_row(f.t, RowId{4, 0}, a.data(), 100), kStatusOk);
  ASSERT_EQ(vdb7_write_row(f.t, RowId{6, 0}, b.data(), 100), kStatusOk);
  size_t restored = 0;
  {
    // Armed after both rows are written, so the count starts with the take-back's own writes. The
    // first puts back the row on page 6, the later of the two; the second, for page 4, fails.
    test::FaultInjection fail(test::FaultCall::kPwrite, 2, EIO);
    EXPECT_NE(undo.take_back(&restored), kStatusOk);
  }
  // Counts the writes put back before the failure, so a caller can tell how far the take-back
  // came.
  EXPECT_EQ(restored, 1u);
  std::vector<uint8_t> back(100);
  ASSERT_EQ(vdb7_read_row(f.t, RowId{6, 0}, back.data(), 100), kStatusOk);
  EXPECT_EQ(back, std::vector<uint8_t>(100, 0));
  ASSERT_EQ(vdb7_read_row(f.t, RowId{4, 0}, back.data(), 100), kStatusOk);
  EXPECT_EQ(back, a);
}

// Many writes, small and large, some over bytes an earlier one wrote: the
// take-back still walks them all, the last first, to the file's bytes.
TEST(Vdb7WriteUndo, TakesBackManyWritesOverTheSameBytes) {
  PageFile f({});
  std::vector<uint8_t> page(kPage);
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 5 + 3);
  page[0] = 4;
  f.put_page(5, page);
  const std::vector<uint8_t> before = f.file();
  Vdb7WriteUndo undo(f.t);
  size_t made = 0;
  for (uint32_t round = 0; round < 3; ++round) {
    for (uint32_t k = 0; k < 6; ++k) {
      // A different fill for each round and step, so bytes left over from a later write cannot
      // pass for earlier ones. The largest is 0x40 + 2 * 8 + 5 = 0x55, one below the letter V,
      // with which a page may not begin; more rounds or steps would reach it.
      std::vector<uint8_t> head(22, static_cast<uint8_t>(0x40 + round * 8 + k));
      std::vector<uint8_t> rec(100, static_cast<uint8_t>(0x90 + round * 8 + k));
      ASSERT_EQ(vdb7_write_page_header(f.t, 5, head.data()), kStatusOk);
      // k % 3 writes rows 0, 1 and 2 twice in a round, so the second write has to remember the
      // bytes of the first. Going back in any order but last to first would leave one of those in
      // the file.
      ASSERT_EQ(vdb7_write_row(f.t, RowId{5, k % 3}, rec.data(), 100), kStatusOk);
    }
    std::vector<uint8_t> whole(kPage, static_cast<uint8_t>(0x20 + round));
    // Rounds 0 and 2 overwrite page 4 and round 1 page 5, there over the headers and rows written
    // just before.
    ASSERT_EQ(vdb7_write_page(f.t, 4 + round % 2, whole.data()), kStatusOk);
    made = undo.writes();
  }
  // Three rounds of six headers, six rows and one page: 3 * 13 = 39 calls, each noted at least
  // once.
  EXPECT_GE(made, 39u);
  size_t restored = 0;
  ASSERT_EQ(undo.take_back(&restored), kStatusOk);
  EXPECT_EQ(restored, made);
  EXPECT_EQ(f.file(), before);
}

// The header names page 5, page 5 links to 7, and 7 ends the chain with 0. Each allocation moves
// the head on to the link of the page it takes. With the chain empty the third takes high-water
// page 8 and moves that mark to 9.
TEST(Vdb7Alloc, FollowsTheFreeChainThenTheHighWaterPage) {
  PageFile f({.pages = 10, .free_head = 5, .high_water = 8});
  f.put_page(5, free_link(7));
  f.put_page(7, free_link(0));
  uint32_t page = 0;
  ASSERT_EQ(vdb7_alloc_page(f.t, &page), kStatusOk);
  EXPECT_EQ(page, 5u);
  EXPECT_EQ(be_at(f.file(), 38, 4), 7u);  // the short header was written
  ASSERT_EQ(vdb7_alloc_page(f.t, &page), kStatusOk);
  EXPECT_EQ(page, 7u);
  ASSERT_EQ(vdb7_alloc_page(f.t, &page), kStatusOk);
  EXPECT_EQ(page, 8u);
  const std::vector<uint8_t> file = f.file();
  EXPECT_EQ(be_at(file, 38, 4), 0u);
  EXPECT_EQ(be_at(file, 50, 4), 9u);
}

TEST(Vdb7Alloc, DamagedFreeChainLeavesTheHeaderUnchanged) {
  struct Case {
    const char* name;
    uint32_t head;
    std::vector<uint8_t> link;  // written at page 5
  };
  // Page 10 is the first number out of range in a 10-page file, and a page linked to itself would
  // be handed out again and again. The link is written at page 5 in each case, also where the head
  // points elsewhere.
  const Case cases[] = {
      {"head names a data page", 5, free_link(0, 4)},
      {"head beyond the file", 12, free_link(0)},
      {"head names the header page", 0x00000001, free_link(0)},
      {"link beyond the file", 5, free_link(10)},
      {"link names itself", 5, free_link(5)},
  };
  for (const Case& c : cases) {
    PageFile f({.pages = 10, .free_head = c.head, .high_water = 8});
    f.put_page(5, c.link);
    const std::vector<uint8_t> before = f.header();
    uint32_t page = 0;
    EXPECT_EQ(vdb7_alloc_page(f.t, &page), kV7StatusFreeChain) << c.name;
    // Both copies of the header keep the old head. Had the head moved before the link was checked,
    // the handle would go on with a damaged chain.
    EXPECT_EQ(f.header(), before) << c.name;
    EXPECT_EQ(be_at(f.file(), 38, 4), c.head) << c.name;
  }
}

TEST(Vdb7Alloc, HighWaterPageZeroIsDamage) {
  // The free chain is empty, so allocation has to turn to the high-water page; 0 there would hand
  // out the header page.
  PageFile f({.pages = 10, .free_head = 0, .high_water = 0});
  uint32_t page = 0;
  EXPECT_EQ(vdb7_alloc_page(f.t, &page), kV7StatusHighWater);
}

TEST(Vdb7Free, FreedPageLinksThePreviousHead) {
  PageFile f({.pages = 10, .free_head = 7, .high_water = 9});
  std::vector<uint8_t> data(kPage, 0xAB);
  data[0] = 4;
  f.put_page(5, data);
  f.put_page(6, data);

  ASSERT_EQ(vdb7_free_page(f.t, 5), kStatusOk);
  EXPECT_EQ(be_at(f.header(), 38, 4), 5u);
  std::vector<uint8_t> file = f.file();
  // Without a caller's buffer the page is written as zeros but for the link: kind 0 at byte 0 and
  // the former head, 7, in bytes 9-12. The 0xAB filler has to be gone.
  std::vector<uint8_t> want(kPage, 0);
  be(want, 9, 7, 4);
  EXPECT_TRUE(std::equal(want.begin(), want.end(), file.begin() + 5 * kPage));

  // With the caller's buffer only byte 0 and bytes 9-12 change.
  ASSERT_EQ(vdb7_free_page_with(f.t, 6, data.data()), kStatusOk);
  EXPECT_EQ(be_at(f.header(), 38, 4), 6u);
  file = f.file();
  std::vector<uint8_t> want6(kPage, 0xAB);
  want6[0] = 0;
  // Page 5 became the head in the step before, so page 6 links to 5 and the chain now runs 6, 5,
  // 7.
  be(want6, 9, 5, 4);
  EXPECT_TRUE(std::equal(want6.begin(), want6.end(), file.begin() + 6 * kPage));

  EXPECT_EQ(vdb7_free_page(f.t, 0), kV7StatusFreeChain);
  EXPECT_EQ(vdb7_free_page(f.t, 10), kV7StatusFreeChain);
  EXPECT_EQ(vdb7_free_page(f.t, 6), kV7StatusFreeChain);  // already the head: the chain would loop
  EXPECT_EQ(be_at(f.header(), 38, 4), 6u);
}

// ---- Auto-extension ----------------------------------------------------------------

struct ExtendCall {
  int calls = 0;
  uint64_t position = 0;
  uint32_t pages = 0;
  bool sparse = false;
  // This default is the largest 32-bit count, so a request is never cut unless a test sets a
  // smaller grant.
  uint32_t grant = 0xFFFFFFFF;  // pages the volume allows
  StatusCode result = 0;
};
// The extension function has no parameter for a test's own data, so the request and the answer to
// give pass through this global. SetUp resets it for each test.
ExtendCall g_call;
// Takes the place of the real extension: notes the request and leaves the file as it is. `pages`
// works both ways, the number asked for on entry and the number granted on return.
StatusCode recording_extend(Channel*, uint64_t position, uint32_t* pages, uint32_t, bool sparse) {
  ++g_call.calls;
  g_call.position = position;
  g_call.pages = *pages;
  g_call.sparse = sparse;
  if (*pages > g_call.grant) *pages = g_call.grant;
  return g_call.result;
}

std::string g_messages;
void capture(uint32_t flags, const char* text, int length) {
  // One line for each message: the low byte of the flags, a colon and the text. The text is taken
  // by its length, not up to a terminator.
  g_messages += std::to_string(flags & 0xFF) + ":" + std::string(text, static_cast<size_t>(length)) + "\n";
}

class Vdb7Extend : public ::testing::Test {
 protected:
  void SetUp() override {
    g_call = {};
    g_messages.clear();
    previous_ = set_message_output_hook(capture);
  }
  void TearDown() override {
    // nullptr brings back the default extension, so a later test that installs none works on the
    // real file.
    vdb7_set_extend_file(nullptr);
    set_message_output_hook(previous_);
  }
  MessageOutputFn previous_ = nullptr;
};

TEST_F(Vdb7Extend, GrowsByThePercentageAndCountsThePagesAdded) {
  struct Case {
    const char* name;
    uint8_t byte20;
    uint32_t pages;
    uint32_t grant;
    StatusCode want;
    uint32_t asked;  // extension asked for
    uint32_t after;  // page count after
  };
  // Bit 6 of byte 20 switches extension on and the low five bits count steps of 5 %; one page is
  // added to the result. 4 gives 20 %, so 1000 pages grow by 200 + 1; 1 gives 5 %, and of 10 pages
  // that rounds down to 0 + 1. With bit 6 clear or the percentage 0 the file counts as full.
  const Case cases[] = {
      {"20 % of 1000", 0x40 | 4, 1000, 0xFFFFFFFF, kStatusOk, 201, 1201},
      {"5 % of 10", 0x40 | 1, 10, 0xFFFFFFFF, kStatusOk, 1, 11},
      {"155 % of 1000", 0x40 | 31, 1000, 0xFFFFFFFF, kStatusOk, 1551, 2551},
      {"volume gives fewer", 0x40 | 4, 1000, 50, kStatusOk, 201, 1050},
      {"percentage 0", 0x40, 1000, 0xFFFFFFFF, kV7StatusFileFull, 0, 1000},
      {"bit 6 clear", 0x20 | 4, 1000, 0xFFFFFFFF, kV7StatusFileFull, 0, 1000},
  };
  vdb7_set_extend_file(recording_extend);
  for (const Case& c : cases) {
    g_call = {};
    g_call.grant = c.grant;
    PageFile f({.pages = 10, .autoextend = c.byte20});
    // Raises the page count in memory alone; the file stays at ten pages. This works because the
    // recording function does not touch it.
    be(f.header(), 66, c.pages, 4);
    EXPECT_EQ(vdb7_auto_extend(f.t), c.want) << c.name;
    EXPECT_EQ(g_call.pages, c.asked) << c.name;
    if (c.asked != 0) {
      // New pages begin where the counted ones end: for 1000 pages at byte 8192000.
      EXPECT_EQ(g_call.position, uint64_t{c.pages} * kPage) << c.name;
    }
    EXPECT_EQ(be_at(f.header(), 66, 4), c.after) << c.name;
  }
  // The messages of all cases are gathered in one string, hence the search. The text gives the
  // pages asked for, 201, not the pages granted.
  EXPECT_NE(g_messages.find("2:VDB file full, auto-extending /t7.vdb, 1000 pages by 201\n"), std::string::npos)
      << g_messages;
}

TEST(Vdb7ExtensionPages, NeverPassesThePageLimit) {
  EXPECT_EQ(vdb7_extension_pages(4, 1000), 201u);
  // 155 % of 0x7FFFFFFF is about 3.33 billion pages, more than the 0x80000000 left below the
  // largest 32-bit count, so the answer is cut to that remainder. A file already at the limit gets
  // 0.
  EXPECT_EQ(vdb7_extension_pages(31, 0x7FFFFFFF), 0xFFFFFFFFu - 0x7FFFFFFFu);  // no 32-bit wrap
  EXPECT_EQ(vdb7_extension_pages(31, 0xFFFFFFFF), 0u);
}

TEST_F(Vdb7Extend, AllocationOnAFullFileExtendsTheRealFile) {
  // High-water page 10 equals the page count and there is no free chain, so nothing is left to
  // hand out. 5 % of 10 rounds down to 0, plus one: the file grows by page 10, which is handed out
  // at once, and both counters go to 11.
  PageFile f({.pages = 10, .high_water = 10, .autoextend = 0x40 | 1});
  uint32_t page = 0;
  ASSERT_EQ(vdb7_alloc_page(f.t, &page), kStatusOk);
  EXPECT_EQ(page, 10u);
  const std::vector<uint8_t> file = f.file();
  EXPECT_EQ(file.size(), 11u * kPage);
  EXPECT_EQ(be_at(file, 50, 4), 11u);
  EXPECT_EQ(be_at(file, 66, 4), 11u);
}

TEST_F(Vdb7Extend, FailedExtensionIsReportedAndChangesNothing) {
  vdb7_set_extend_file(recording_extend);
  // The message shows the two halves of the status in decimal: 0x0006 and 0x0010 become 6.16. The
  // caller gets the same status unchanged.
  g_call.result = 0x00060010;
  PageFile f({.pages = 10, .high_water = 10, .autoextend = 0x40 | 4});
  const std::vector<uint8_t> before = f.header();
  uint32_t page = 0;
  EXPECT_EQ(vdb7_alloc_page(f.t, &page), 0x00060010u);
  EXPECT_EQ(f.header(), before);
  EXPECT_EQ(be_at(f.file(), 50, 4), 10u);
  // The search stops before the amount of free space, which depends on the machine.
  EXPECT_NE(g_messages.find("3:Failed to auto-extend /t7.vdb, error = 6.16. Space available on / is "),
            std::string::npos)
      << g_messages;
}

TEST_F(Vdb7Extend, DefaultExtensionIsHeldToATenthOfTheFreeSpace) {
  PageFile f({.pages = 10});
  const Vdb7ExtendFileFn extend = vdb7_set_extend_file(nullptr);  // the default
  Channel* ch = f.t->channel;
  // A request the volume holds easily: every page written.
  uint32_t pages = 3;
  ASSERT_EQ(extend(ch, 10ull * kPage, &pages, kPage, false), kStatusOk);
  EXPECT_EQ(pages, 3u);
  EXPECT_EQ(chan_file_size(ch), 13ull * kPage);
  // A request beyond the volume: cut to a tenth of the free space (sparse, so
  // that only the last byte is written).
  uint64_t avail = 0;
  uint64_t total = 0;
  uint32_t word1 = 0;
  uint32_t word2 = 0;
  int remote = 0;
  ASSERT_EQ(disk_space(ch->name, &avail, &word1, &total, &word2, &remote), 0);
  // avail counts in units of 1 KB: 8192 / 1024 * 10 = 80 of them make ten pages, so the division
  // gives a tenth of the free space in pages. 8,000,000 units would give 100,001.
  const double want = static_cast<double>(avail / (kPage / 1024 * 10) + 1);
  pages = 0xFFFFFFFF;
  ASSERT_EQ(extend(ch, 13ull * kPage, &pages, kPage, true), kStatusOk);
  EXPECT_NEAR(pages, want, want / 100 + 2);  // other writers change the free space meanwhile
  // The size has to fit the number of pages reported back, not the estimate, which may be slightly
  // off.
  EXPECT_EQ(chan_file_size(ch), (13ull + pages) * kPage);
  // Cuts the very large sparse file back to 13 pages before the test ends.
  EXPECT_EQ(chan_truncate(ch, 13ull * kPage), 1);
}

// The default extension reserves its zero pages from the file system in one
// call; where the file system cannot reserve blocks it writes them, 1 MB to a
// write, and a failure in either way is reported with the pages added.
namespace extend_calls {
// The replacement calls are lambdas without captures, so their counts and the faults to make pass
// through these variables.
int g_allocates = 0;
int g_writes = 0;
int g_allocate_errno = 0;  // 0: the real call
int g_failing_write = 0;   // the write that fails with ENOSPC, 0 = none
}  // namespace extend_calls

TEST_F(Vdb7Extend, DefaultExtensionReservesItsZeroPagesOrWritesThemWhereItCannot) {
  namespace c = extend_calls;
  struct Case {
    const char* name;
    int allocate_errno;
    int failing_write;
    StatusCode want;
    uint32_t added;
    int allocates, writes;
  };
  constexpr uint32_t kAsked = 300;  // 2.4 MB of 8 KB pages: three zero writes of at most 1 MB
  // 1 MB holds 128 pages, so 300 pages go down as 128, 128 and 44. Only "not supported" leads to
  // writing; a full volume ends the extension at once. When the second write fails, the 128 pages
  // of the first are still reported.
  const Case cases[] = {
      {"reserved in one call", 0, 0, kStatusOk, kAsked, 1, 0},
      {"file system cannot reserve: written", EOPNOTSUPP, 0, kStatusOk, kAsked, 1, 3},
      {"reservation refused: nothing counted", ENOSPC, 0, kV7StatusExtendWrite, 0, 1, 0},
      {"second write fails: the first megabyte counted", EOPNOTSUPP, 2, kV7StatusExtendWrite, 128, 1, 2},
  };
  // Starts as a copy of the real calls, so the calls not replaced below work as usual.
  plat::PlatCalls table = plat::plat_calls_real();
  table.fallocate = [](int fd, int mode, off_t at, off_t n) {
    ++c::g_allocates;
    // The first case makes the real call, so it needs a temporary directory on a file system that
    // can reserve blocks.
    if (c::g_allocate_errno == 0) return plat::plat_calls_real().fallocate(fd, mode, at, n);
    errno = c::g_allocate_errno;
    return -1;
  };
  table.pwrite = [](int fd, const void* buf, size_t n, off_t at) -> ssize_t {
    // Descriptors 0-2 are the standard streams; output written there must not count as a write to
    // the table's file.
    if (fd < 3) return plat::plat_calls_real().pwrite(fd, buf, n, at);
    // The count is raised before it is compared, so the first write is number 1 and a
    // failing_write of 0 matches none.
    if (++c::g_writes == c::g_failing_write) {
      errno = ENOSPC;
      return -1;
    }
    return plat::plat_calls_real().pwrite(fd, buf, n, at);
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PageFile f({.pages = 10});
    const std::vector<uint8_t> before = f.file();
    uint32_t pages = kAsked;
    c::g_allocates = c::g_writes = 0;
    c::g_allocate_errno = k.allocate_errno;
    c::g_failing_write = k.failing_write;
    // Installed around this one call alone, so building the file is not counted, and taken out
    // again before the checks run.
    const plat::PlatCalls* previous = plat::plat_calls_replace(&table);
    const StatusCode s = vdb7_extend_file(f.t->channel, 10ull * kPage, &pages, kPage, false);
    plat::plat_calls_replace(previous);
    EXPECT_EQ(s, k.want);
    EXPECT_EQ(pages, k.added);
    EXPECT_EQ(c::g_allocates, k.allocates);
    EXPECT_EQ(c::g_writes, k.writes);
    const std::vector<uint8_t> after = f.file();
    // A lower bound, since a failed extension may leave more bytes than it counts. The exact size
    // is checked for the successful cases below.
    ASSERT_GE(after.size(), before.size() + size_t{k.added} * kPage);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
    EXPECT_TRUE(std::all_of(after.begin() + static_cast<std::ptrdiff_t>(before.size()), after.end(),
                            [](uint8_t b) { return b == 0; }));
    if (k.want == kStatusOk) {
      EXPECT_EQ(after.size(), before.size() + size_t{kAsked} * kPage);
    }
  }
}

// ---- Pools -------------------------------------------------------------------------------

TEST(Vdb7Pool, TheThirtyThirdTableTakesTheLeastRecentlyUsedBuffer) {
  // Sized once and not grown afterwards: the pool keeps the addresses of the `header` members, and
  // a vector that moved its elements would leave them pointing nowhere.
  std::vector<VdbTable> tables(33);
  for (VdbTable& t : tables) t.page_size = kPage;
  for (int i = 0; i < 32; ++i) ASSERT_EQ(vdb7_header_attach(&tables[i]), kStatusOk);
  // Entry 0 is the member used last and entry 31 the one next to be taken.
  EXPECT_EQ(vdb7_pool_entry(kVdb7PoolHeader, 0), &tables[31].header);
  EXPECT_EQ(vdb7_pool_entry(kVdb7PoolHeader, 31), &tables[0].header);

  // Using table 0 again makes table 1 the least recently used.
  uint8_t* const first = tables[0].header;
  ASSERT_EQ(vdb7_header_attach(&tables[0]), kStatusOk);
  EXPECT_EQ(tables[0].header, first);
  EXPECT_EQ(vdb7_pool_entry(kVdb7PoolHeader, 0), &tables[0].header);

  uint8_t* const taken = tables[1].header;
  ASSERT_EQ(vdb7_header_attach(&tables[32]), kStatusOk);
  EXPECT_EQ(tables[32].header, taken);
  // The pool clears the member it takes a buffer from, so the old owner sees null and cannot go on
  // using a buffer that now holds another table's header.
  EXPECT_EQ(tables[1].header, nullptr);
  EXPECT_EQ(vdb7_pool_entry(kVdb7PoolHeader, 0), &tables[32].header);

  // Released buffers leave empty entries that the next attach fills anew.
  EXPECT_EQ(vdb7_buffer_release(&tables[1], &tables[1].header, kVdb7PoolHeader), kStatusOk);  // holds nothing
  ASSERT_EQ(vdb7_buffer_release(&tables[5], &tables[5].header, kVdb7PoolHeader), kStatusOk);
  EXPECT_EQ(tables[5].header, nullptr);
  ASSERT_EQ(vdb7_header_attach(&tables[1]), kStatusOk);
  EXPECT_NE(tables[1].header, nullptr);
  EXPECT_NE(tables[6].header, nullptr);  // nobody lost a buffer
  // Frees the buffers and clears the members that held them. It has to come before `tables` is
  // destroyed, as the pool holds addresses into it.
  vdb7_pool_free_all(kVdb7PoolHeader);
  for (const VdbTable& t : tables) EXPECT_EQ(t.header, nullptr);
}

TEST(Vdb7Pool, LargerPageSizeGetsALargeEnoughBuffer) {
  std::vector<VdbTable> tables(33);
  for (VdbTable& t : tables) t.page_size = kPage;
  tables[32].page_size = 65536;
  // Table 32 comes last and takes the entry of table 0. That buffer was made for 8 KB, so passing
  // it on as it is would be too short for a 64 KB page.
  for (VdbTable& t : tables) ASSERT_EQ(vdb7_buffer_attach(&t, &t.page_buffer_b, kVdb7PoolPage1), kStatusOk);
  std::memset(tables[32].page_buffer_b, 0x5A, 65536);  // sanitizers catch a short buffer
  EXPECT_EQ(tables[0].page_buffer_b, nullptr);
  vdb7_pool_free_all(kVdb7PoolPage1);
}

TEST(Vdb7Pool, MembersOutsideThePoolAreRefused) {
  VdbTable t{};
  t.page_size = kPage;
  uint8_t foreign[16];
  t.page_buffer_a = foreign;
  // A member that is not null but unknown to the pool points to memory of someone else. Attach
  // must not replace it and release must not free it, so both refuse and leave the pointer alone.
  EXPECT_EQ(vdb7_buffer_attach(&t, &t.page_buffer_a, kVdb7PoolPage2), kV7StatusMemberMissing);
  EXPECT_EQ(vdb7_buffer_release(&t, &t.page_buffer_a, kVdb7PoolPage2), kV7StatusReleaseMissing);
  EXPECT_EQ(t.page_buffer_a, foreign);
  // Null marks a member that holds nothing, which attach may fill.
  t.page_buffer_a = nullptr;
  // Two members of one handle share pool 2.
  ASSERT_EQ(vdb7_buffer_attach(&t, &t.page_buffer_a, kVdb7PoolPage2), kStatusOk);
  ASSERT_EQ(vdb7_buffer_attach(&t, &t.page_buffer_c, kVdb7PoolPage2), kStatusOk);
  EXPECT_NE(t.page_buffer_a, t.page_buffer_c);
  EXPECT_EQ(vdb7_buffer_release(&t, &t.page_buffer_a, kVdb7PoolPage2), kStatusOk);
  EXPECT_EQ(vdb7_buffer_release(&t, &t.page_buffer_c, kVdb7PoolPage2), kStatusOk);
  // With both members released entry 0 is empty, so the pool keeps no address of the local handle.
  EXPECT_EQ(vdb7_pool_entry(kVdb7PoolPage2, 0), nullptr);
}

// ---- Key buffer ---------------------------------------------------------------------------

TEST(Vdb7KeyBuffer, CoversEveryKeyPartWordColumnAndBlobReference) {
  struct Case {
    const char* name;
    int16_t record_length;
    int16_t want;
  };
  // The length is the furthest byte a reference needs: 14 for the first key part (10 + 5 - 1), 49
  // for the word column, 66 for the BLOB column (60 plus a row id of 6). The record length caps
  // it, hence 50. If the unused word index counted, its end, 99, would win.
  const Case cases[] = {{"record longer than the references", 100, 66}, {"record shorter", 50, 50}};
  for (const Case& c : cases) {
    // A new handle for each case: one that already has a key buffer takes a different path, shown
    // in the next test.
    PageFile f({});
    std::vector<uint8_t>& h = f.header();
    h[70] = 1;                      // one index
    be(h, 71 + 26, 10, 2);          // key part: position 10, length 5 -> byte 14
    h[71 + 28] = 5;
    be(h, 71 + 30, 3, 2);           // second part: position 3, length 2
    h[71 + 32] = 2;
    h[1691] = 2;                    // two word indexes, the second not in use
    h[1692 + 26] = 8;               // in use
    be(h, 1692 + 61, 40, 2);        // column: position 40, length 10 -> byte 49
    be(h, 1692 + 63, 10, 2);
    be(h, 1692 + 166 + 61, 90, 2);  // entry not in use: ignored
    be(h, 1692 + 166 + 63, 10, 2);
    h[2696] = 1;
    be(h, 2697, 60, 2);  // BLOB column at 60 -> 66
    f.t->record_length = c.record_length;
    f.t->file_rowid_width = 6;
    ASSERT_EQ(vdb7_key_buffer_ensure(f.t), kStatusOk) << c.name;
    EXPECT_EQ(f.t->key_buffer_length, c.want) << c.name;
  }
}

TEST(Vdb7KeyBuffer, ExistingBufferAndDamagedCounts) {
  PageFile f({});
  f.t->file_rowid_width = 6;
  f.header()[1691] = 5;
  EXPECT_EQ(vdb7_key_buffer_ensure(f.t), kV7StatusWordIndexCount);
  EXPECT_EQ(f.t->key_buffer, nullptr);
  // Put back to 0 so that the index count is the one thing wrong in the next call.
  f.header()[1691] = 0;
  f.header()[70] = 19;
  EXPECT_EQ(vdb7_key_buffer_ensure(f.t), kV7StatusIndexCount);
  f.header()[70] = 0;
  ASSERT_EQ(vdb7_key_buffer_ensure(f.t), kStatusOk);
  EXPECT_EQ(f.t->key_buffer_length, 7);  // the row id and one byte
  // The buffer of the call before stays on the handle. Ensuring again with length 0 sets the
  // record length, 100, and not the 7 worked out from the header.
  f.t->key_buffer_length = 0;
  ASSERT_EQ(vdb7_key_buffer_ensure(f.t), kStatusOk);
  EXPECT_EQ(f.t->key_buffer_length, 100);
}

}  // namespace
}  // namespace vorn
