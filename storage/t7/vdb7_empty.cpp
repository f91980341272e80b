// Emptying and describing type-7 tables.

#include "storage/t7/vdb7_empty.h"

#include <cstring>
#include <set>
#include <vector>

#include "runtime/base/bytes.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_notify.h"
#include "storage/core/vdb_table.h"
#include "storage/schema/vdb_schema_store.h"
#include "storage/t7/vdb7_blob.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_page.h"
#include "storage/t7/vdb7_tree_layout.h"

namespace vorn {
namespace {

// Both fixed SCHEMA and default-record pages lie below the first page that emptying hands out, so
// they never move.
constexpr uint32_t kFirstSchemaPage = 1;
// The high-water page is an exclusive bound: read_schema_chain refuses a link at or above it. A
// value of 3 therefore means that nothing behind page 2 is in use.
constexpr uint32_t kEmptyHighWater = kV7FirstDataPage;
constexpr uint8_t kRootHeight = 1;

uint32_t h32(const VdbTable* t, uint32_t at) { return get_be(t->header + at, 4); }

// Reads the SCHEMA chain from page 1, every page of it, before anything is
// written: until a link of 0, or until the chain holds the page count of
// the page last read (byte 18). A link outside the used pages or back into
// the chain ends it as damaged.
StatusCode read_schema_chain(VdbTable* t, std::vector<std::vector<uint8_t>>* pages) {
  // Taken while the header still holds the old high-water page. After the reset in
  // vdb7_empty_layout the bound would be 3 and every link would be refused.
  const uint32_t high = h32(t, kV7HighWaterPage);
  std::set<uint32_t> seen;
  uint32_t p = kFirstSchemaPage;
  for (;;) {
    std::vector<uint8_t> page(t->page_size);
    const bool first = pages->empty();
    if (vdb7_read_page(t, p, page.data()) != kStatusOk)
      return first ? kV7StatusEmptyFirstRead : kV7StatusEmptyChainRead;
    if (page[kSchemaPageKind] != kV7KindSchema) return first ? kV7StatusEmptyFirstKind : kV7StatusEmptyChainKind;
    seen.insert(p);
    const uint32_t next = get_be(page.data() + kSchemaPageNext, 4);
    // The count byte also bounds the walk: with a count of 3 the third page ends it even when its
    // link is not 0. vdb7_empty_layout later gives that last page a link of 0.
    const uint32_t count = page[kSchemaPageCount];
    pages->push_back(std::move(page));
    if (next == 0 || pages->size() >= count) return kStatusOk;
    // In a loop such as 1 -> 5 -> 3 -> 5 the second 5 is found in the set of pages seen. Links to
    // pages 1 and 2 fail the lower bound.
    if (next < kV7FirstDataPage || next >= high || seen.count(next) != 0) return kV7StatusEmptyChainKind;
    p = next;
  }
}

}  // namespace

StatusCode vdb7_empty_layout(VdbTable* t) {
  uint8_t* h = t->header;
  const uint32_t schema = h32(t, kV7SchemaPage), defaults = h32(t, kV7DefaultPage);
  if (schema != 0 && schema != kFirstSchemaPage) return kV7StatusEmptySchemaPage;
  if (defaults != 0 && defaults != kV7DefaultRecordPage) return kV7StatusEmptyDefaultPage;
  if (h[kV7WordIndexCount] != 0) return kVdbStatusNotSupported;
  // The buffer is obtained before the first header byte changes, so a failure here leaves the
  // header as it was.
  StatusCode s = vdb7_buffer_attach(t, &t->page_buffer_a, kVdb7PoolPage2);
  if (s != kStatusOk) return s;
  // A new file's header names no SCHEMA page yet: nothing to pack.
  std::vector<std::vector<uint8_t>> chain;
  if (schema != 0) {
    s = read_schema_chain(t, &chain);
    if (s != kStatusOk) return s;
  }

  for (uint32_t at : {kV7RowCount, kV7FreePageHead, kV7RoomChainHead, kV7FullChainHead, kV7DataPages})
    put_be(h + at, 0, 4);
  for (uint32_t c = 0; c < kV7BlobClasses; ++c) put_be(h + kV7BlobFreeHeads + 4 * c, 0, 4);
  put_be(h + kV7HighWaterPage, kEmptyHighWater, 4);
  put_be(h + kV7DefaultPage, kV7DefaultRecordPage, 4);
  put_be(h + kV7SerialCounter, 1, 4);

  // Page 1 stays; page k of the chain goes to page 2 + k. All were read above.
  for (size_t k = 0; k < chain.size(); ++k) {
    // With the chain 1 -> 5 -> 3, page 1 stays and links to 3, old page 5 goes to page 3 with link
    // 4, and old page 3 goes to page 4 with link 0. Overwriting page 3 loses nothing, since its
    // bytes are held in memory.
    const uint32_t next = k + 1 < chain.size() ? static_cast<uint32_t>(kEmptyHighWater + k) : 0;
    put_be(chain[k].data() + kSchemaPageNext, next, 4);
    const uint32_t place = k == 0 ? kFirstSchemaPage : static_cast<uint32_t>(kEmptyHighWater + k - 1);
    if (vdb7_write_page(t, place, chain[k].data()) != kStatusOk)
      return k == 0 ? kV7StatusEmptyLinkWrite : kV7StatusEmptyMovedWrite;
  }
  // Three chain pages give a high-water page of 5. This has to stand before the root leaves are
  // allocated, so that they land behind the packed chain.
  if (chain.size() > 1) put_be(h + kV7HighWaterPage, static_cast<uint32_t>(kEmptyHighWater + chain.size() - 1), 4);

  uint8_t* leaf = t->page_buffer_a;
  for (uint32_t i = 0; i < h[kV7IndexCount] && i < kV7MaxIndexes; ++i) {
    uint8_t* d = h + kV7IndexDescs + i * kV7IndexDescSize;
    // A key length of 0 marks a slot without an index. It gets no leaf but keeps its number, so
    // the leaf's index byte is the zero-based slot number.
    if (d[kV7DescKeyLength] == 0) continue;
    uint32_t page = 0;
    s = vdb7_alloc_page(t, &page);
    if (s != kStatusOk) return s;
    std::memset(leaf, 0, t->page_size);
    leaf[kV7PageKind] = kV7KindIndexLeaf;
    leaf[kV7LeafIndex] = static_cast<uint8_t>(i);
    s = vdb7_write_page(t, page, leaf);
    if (s != kStatusOk) return s;
    d[kV7DescHeight] = kRootHeight;
    put_be(d + kV7DescKeyCount, 0, 4);
    for (uint32_t at : {kV7DescFirstLeaf, kV7DescLastLeaf, kV7DescRoot}) put_be(d + at, page, 4);
  }
  return kStatusOk;
}

StatusCode vdb7_empty_table(VdbTable* t, int32_t after_hook, int32_t before_hook, int32_t table_lock) {
  if (t->mode == 'R') return kV7StatusEmptyReadOnly;
  StatusCode s = kStatusOk;
  if (table_lock != 0) {
    s = vdb7_lock_table(t, 1);
    if (s != kStatusOk) return s;
  }
  s = vdb7_load_header(t, 1, 1);
  if (s == kStatusOk) {
    vdb_notify_empty_before(t, false, before_hook != 0, after_hook != 0);
    // The row locks go before the layout is reset, because the rows they name stop existing there.
    s = lock_list_release_rows(t);
    if (s == kStatusOk) s = vdb7_empty_layout(t);
    if (s == kStatusOk) blob_release_forget(t);  // the values held went with every other page
    if (s == kStatusOk) s = vdb7_write_header(t, true);
    // The hook's return value replaces the status, and that value is what ends the update and
    // reaches the caller. A failed header load skips both hooks and vdb7_end_update.
    s = vdb_notify_empty_after(t, false, after_hook != 0, s);
    vdb7_end_update(t, s);
  }
  if (table_lock != 0) vdb7_lock_table(t, 0);
  return s;
}

StatusCode vdb7_describe(VdbTable* t, int32_t index, uint8_t* out, int32_t length, int32_t options) {
  if (index < 0 || t->state != kVdbStateOpen || t->header == nullptr) return kStatusOk;
  const uint8_t* h = t->header;
  // Index numbers are 1-based here, so an index equal to the count is still accepted.
  if (index > 0) return static_cast<uint32_t>(index) > h[kV7IndexCount] ? kV7StatusDescribeIndex : kStatusOk;
  if (out == nullptr || length < static_cast<int32_t>(kTableInfoSize)) return kV7StatusDescribeRecord;
  std::memcpy(out + kTableInfoIdentity, h, 4);
  out[kTableInfoIndexes] = h[kV7IndexCount];
  out[kTableInfoWordIndexes] = h[kV7WordIndexCount];
  put_be(out + kTableInfoSerial, h32(t, kV7SerialCounter), 4);
  put_be(out + kTableInfoSerialColumn, get_be(h + kV7SerialColumn, 2), 2);
  put_be(out + kTableInfoOwner, get_be(h + kV7Owner, 2), 2);
  const uint32_t rows = h32(t, kV7RowCount);
  uint32_t shown = 0;
  // Higher option bits are ignored: 11 acts as 3 and yields 1 for a table with rows, while 10 acts
  // as 2 and yields 0.
  switch (options & 7) {
    case 0:
    case 1:
    case 4:
      shown = rows;
      break;
    case 3:
      shown = rows != 0 ? 1 : 0;
      break;
    default:
      break;
  }
  put_be(out + kTableInfoRows, shown, 4);
  put_be(out + kTableInfoHighWater, h32(t, kV7HighWaterPage), 4);
  put_be(out + kTableInfoPages, h32(t, kV7FilePages), 4);
  put_be(out + kTableInfoZero, 0, 4);
  // Five digit characters without a terminating zero, which would fall beyond the record's 575
  // bytes.
  std::memcpy(out + kTableInfoZeros, "00000", 5);
  return kStatusOk;
}

}  // namespace vorn
