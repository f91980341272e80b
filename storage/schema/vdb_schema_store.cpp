// The stored schema stream in its file: the SCHEMA page chain of type-7
// files and the SCHEMA marker of the old formats (layouts in
// vdb_schema_store.h).

#include "storage/schema/vdb_schema_store.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_set>
#include <vector>

#include "platform/proc/plat_process.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/time/datetext.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_layout.h"
#include "storage/schema/vdb_chars.h"
#include "storage/schema/vdb_schema.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_page.h"

namespace vorn {

namespace {

struct HeapFree {
  void operator()(void* p) const { heap_free(p); }
};
using HeapBlock = std::unique_ptr<uint8_t, HeapFree>;

uint32_t header_u32(const VdbTable* t, uint32_t offset) { return get_be(t->header + offset, 4); }

uint32_t payload_of(const VdbTable* t) { return t->page_size - kSchemaPageHeaderSize; }

bool has_text(const uint8_t* record) { return std::memcmp(record + kSchemaPageText, kSchemaText, 6) == 0; }

// Fills the 17 bytes both records begin with: kind, "SCHEMA", length, tag, time.
void put_record_head(uint8_t* out, uint8_t kind, uint32_t length) {
  out[kSchemaPageKind] = kind;
  std::memcpy(out + kSchemaPageText, kSchemaText, 6);
  put_be(out + kSchemaPageTotal, length, 4);
  put_be(out + kSchemaPageTag, vdb_process_tag(), 2);
  put_be(out + kSchemaPageTime, static_cast<uint32_t>(unix_time_now()), 4);
}
static_assert(kSchemaPageTotal == kSchemaMarkerLength && kSchemaPageTag == kSchemaMarkerTag &&
              kSchemaPageTime == kSchemaMarkerTime);

// A stored chain as read: the stream (extra bytes in front) and its pages.
struct Chain {
  HeapBlock stream;
  uint32_t length = 0;
  std::vector<uint32_t> pages;
};

// Reads and checks the whole chain named by the header. Returns 1 or an
// engine error number.
int chain_read(VdbTable* t, uint32_t extra, Chain* out) {
  if (t->header == nullptr || t->page_size <= kSchemaPageHeaderSize) return kSchemaErrorFirstRead;
  const uint32_t file_pages = header_u32(t, kV7FilePages);
  const uint32_t first = header_u32(t, kV7SchemaPage);
  if (first == 0 || first >= file_pages) return kSchemaErrorFirstRead;
  StatusCode s = vdb7_buffer_attach(t, &t->page_buffer_a, kVdb7PoolPage2);
  if (s != kStatusOk) return kSchemaErrorFirstRead;
  uint8_t* page = t->page_buffer_a;
  if (vdb7_read_page(t, first, page) != kStatusOk) return kSchemaErrorFirstRead;
  if (!has_text(page)) return kSchemaErrorNoText;
  const uint32_t total = get_be(page + kSchemaPageTotal, 4);
  const uint32_t payload = payload_of(t);
  // More bytes than every page of the file could carry is damage: the pages
  // the file holds, not only those its header claims, size the stream.
  const uint32_t pages = vdb7_pages_held(t);
  if (pages == 0 || uint64_t{total} > uint64_t{pages - 1} * payload) return kSchemaErrorFirstRead;
  if (uint64_t{extra} + total > UINT32_MAX) return kSchemaErrorMemory;
  HeapBlock block(static_cast<uint8_t*>(heap_alloc(size_t{extra} + total)));
  if (block == nullptr) return kSchemaErrorMemory;
  std::memset(block.get(), 0, size_t{extra} + total);
  std::unordered_set<uint32_t> seen{first};
  out->pages.assign(1, first);
  uint32_t done = 0;
  for (;;) {
    const uint32_t piece = std::min(payload, total - done);
    std::memcpy(block.get() + extra + done, page + kSchemaPageHeaderSize, piece);
    done += piece;
    if (done == total) break;
    const uint32_t next = get_be(page + kSchemaPageNext, 4);
    if (next < kV7FirstDataPage || next >= file_pages || !seen.insert(next).second) return kSchemaErrorNextRead;
    if (vdb7_read_page(t, next, page) != kStatusOk) return kSchemaErrorNextRead;
    if (!has_text(page)) return kSchemaErrorNextText;
    out->pages.push_back(next);
  }
  out->stream = std::move(block);
  out->length = total;
  return 1;
}

// Frees the pages (best effort) and writes the header; the first failure.
StatusCode pages_free(VdbTable* t, const uint32_t* pages, size_t count) {
  StatusCode first = kStatusOk;
  for (size_t i = 0; i < count; ++i) {
    const StatusCode s = vdb7_free_page(t, pages[i]);
    if (s != kStatusOk && first == kStatusOk) first = s;
  }
  if (count == 0) return first;
  const StatusCode s = vdb7_write_header(t, false);
  return first != kStatusOk ? first : s;
}

}  // namespace

uint16_t vdb_process_tag() {
  static const uint16_t tag = static_cast<uint16_t>(plat::plat_process_current_id() & 0xFFFF);
  return tag;
}

// ---- Type 7 -------------------------------------------------------------------------------

StatusCode vdb7_schema_pages_write(VdbTable* t, const uint8_t* stream, uint32_t length) {
  if (length == 0) return kStatusOk;
  if (t->header == nullptr || t->page_size <= kSchemaPageHeaderSize) return kV7StatusBufferBad;
  const uint32_t payload = payload_of(t);
  const uint32_t stored_first = header_u32(t, kV7SchemaPage);
  const uint32_t first = stored_first == 0 ? 1 : stored_first;
  if (first >= header_u32(t, kV7FilePages)) return kSchemaStatusPageWrite;
  StatusCode s = vdb7_buffer_attach(t, &t->page_buffer_a, kVdb7PoolPage2);
  if (s != kStatusOk) return s;

  // The chain's pages: the first, then one allocated page per further piece.
  const uint32_t count = (length - 1) / payload + 1;
  std::vector<uint32_t> chain(count, 0);
  chain[0] = first;
  for (uint32_t i = 1; i < count; ++i) {
    s = vdb7_alloc_page(t, &chain[i]);
    if (s != kStatusOk) {
      pages_free(t, chain.data() + 1, i - 1);
      return s;
    }
  }

  uint8_t head[kSchemaPageHeaderSize] = {};
  put_record_head(head, kV7KindSchema, length);
  head[kSchemaPageCount] = static_cast<uint8_t>(length / payload + 1);
  uint8_t* page = t->page_buffer_a;
  // Last page first: the first page, written last, makes the chain current.
  for (uint32_t i = count; i-- > 0;) {
    const uint32_t at = i * payload;
    std::memset(page, 0, t->page_size);
    std::memcpy(page + kSchemaPageHeaderSize, stream + at, std::min(payload, length - at));
    std::memcpy(page, head, kSchemaPageHeaderSize);
    page[kSchemaPageSequence] = static_cast<uint8_t>(i + 1);
    put_be(page + kSchemaPageNext, i + 1 < count ? chain[i + 1] : 0, 4);
    if (vdb7_write_page(t, chain[i], page) != kStatusOk) {
      pages_free(t, chain.data() + 1, count - 1);
      return kSchemaStatusPageWrite;
    }
  }
  if (stored_first != 0) return kStatusOk;
  // The header names the new first page now, so that the pages allocated for
  // the chain are never left unnamed by a later failure of the caller.
  put_be(t->header + kV7SchemaPage, first, 4);
  s = vdb7_write_header(t, false);
  if (s != kStatusOk) {
    put_be(t->header + kV7SchemaPage, 0, 4);
    pages_free(t, chain.data() + 1, count - 1);
  }
  return s;
}

StatusCode vdb7_schema_rewrite(VdbTable* t, const uint8_t* stream, uint32_t length) {
  Chain old;
  if (chain_read(t, 0, &old) != 1) return kSchemaStatusUnreadable;
  old.stream.reset();
  StatusCode s = vdb7_schema_pages_write(t, stream, length);
  if (s != kStatusOk) return s;
  // The new chain is in place; the old following pages are no longer named.
  StatusCode freed = kStatusOk;
  for (size_t i = 1; i < old.pages.size(); ++i) {
    const StatusCode f = vdb7_free_page(t, old.pages[i]);
    if (f != kStatusOk && freed == kStatusOk) freed = f;
  }
  if (vdb7_write_header(t, false) != kStatusOk) return kSchemaStatusHeaderWrite;
  return freed;
}

int schema_text_read(VdbTable* t, uint8_t** out, uint32_t* length, uint32_t extra) {
  Chain chain;
  const int r = chain_read(t, extra, &chain);
  if (r != 1) return r;
  *out = chain.stream.release();
  *length = chain.length;
  return 1;
}

StatusCode vdb7_schema_check(VdbTable* t) {
  if (t->header == nullptr) return kSchemaStatusCheckRead7;
  const uint32_t first = header_u32(t, kV7SchemaPage);
  if (first == 0) return kSchemaStatusNoSchema7;
  uint8_t head[kSchemaPageHeaderSize];
  const uint64_t at = uint64_t{first} * t->page_size;
  if (first >= header_u32(t, kV7FilePages) || vdb7_read_at(t, at, head, sizeof head) != kStatusOk) {
    return kSchemaStatusCheckRead7;
  }
  return has_text(head) ? kStatusOk : kSchemaStatusNoSchema7;
}

// ---- Logging pairs --------------------------------------------------------------------------

namespace {

uint8_t* stream_realloc(uint8_t* buffer, size_t length) { return static_cast<uint8_t*>(heap_realloc(buffer, length)); }

struct PairSide {
  VdbTable* t;
  HeapBlock stream;
  uint32_t length = 0;
  HeapBlock changed;
  uint32_t changed_length = 0;
};

// The side's changed stream; false when it has none to store (or no memory: *s).
bool pair_change(PairSide& side, int kind, int role, const char* partner, StatusCode* s) {
  auto* copy = static_cast<uint8_t*>(heap_alloc(side.length == 0 ? 1 : side.length));
  if (copy == nullptr) {
    *s = kSchemaStatusNoMemory;
    return false;
  }
  std::memcpy(copy, side.stream.get(), side.length);
  size_t n = 0;
  if (kind == kLogPairAdd) {
    n = schema_append_logging_pair(&copy, side.length, 0, role, partner, stream_realloc);
    if (n == 0 && copy == nullptr) *s = kSchemaStatusNoMemory;
  } else {
    n = schema_remove_logging_pair(copy, side.length, 0);
  }
  side.changed.reset(copy);
  side.changed_length = static_cast<uint32_t>(n);
  return n != 0;
}

}  // namespace

StatusCode logging_pair_apply(VdbTable* first, const char* first_name, VdbTable* second, const char* second_name,
                              int kind) {
  if (first->format != kVdbFormat7) return kLogPairStatusFirstNot7;
  if (second->format != kVdbFormat7) return kLogPairStatusSecondNot7;
  PairSide sides[2] = {{first, nullptr, 0, nullptr, 0}, {second, nullptr, 0, nullptr, 0}};
  const StatusCode read_status[2] = {kLogPairStatusFirstRead, kLogPairStatusSecondRead};
  for (int i = 0; i < 2; ++i) {
    uint8_t* stream = nullptr;
    if (schema_text_read(sides[i].t, &stream, &sides[i].length, 0) != 1) return read_status[i];
    sides[i].stream.reset(stream);
  }
  if (kind == kLogPairAdd && (schema_find_logging_pair(sides[0].stream.get(), sides[0].length) != nullptr ||
                              schema_find_logging_pair(sides[1].stream.get(), sides[1].length) != nullptr)) {
    return kStatusOk;  // already paired: nothing done
  }
  StatusCode s = kStatusOk;
  const bool change[2] = {pair_change(sides[0], kind, 1, second_name, &s),
                          pair_change(sides[1], kind, 0, first_name, &s)};
  if (s != kStatusOk) return s;
  // A failed store may have replaced its stream already (the first page is
  // written before the old pages are freed): a failure puts back every
  // stream stored so far, its own included.
  for (int i = 0; i < 2; ++i) {
    if (!change[i]) continue;
    s = vdb7_schema_rewrite(sides[i].t, sides[i].changed.get(), sides[i].changed_length);
    if (s == kStatusOk) continue;
    for (int j = i; j >= 0; --j) {
      if (change[j]) vdb7_schema_rewrite(sides[j].t, sides[j].stream.get(), sides[j].length);
    }
    return s;
  }
  return kStatusOk;
}

// ---- Old formats --------------------------------------------------------------------------

namespace {

bool old_is_v6(const VdbTable* t) { return t->old_header[kOldVersion] == kOldVersionLarge; }

uint32_t old_field(const VdbTable* t, int entry) {
  return get_be(t->old_header + (*t->old_layout)[entry], t->block_ref_width);
}

// The schema area's position, or a status when the first index extent
// leaves none before the data.
StatusCode old_area(VdbTable* t, uint64_t* position) {
  if (t->old_header == nullptr || t->old_layout == nullptr) return kSchemaStatusNoArea;
  return vdb_old_position_data_end(t, position) == 1 ? kStatusOk : kSchemaStatusNoArea;
}

// Reads the marker; its stream length in *length.
StatusCode old_marker_read(VdbTable* t, uint64_t* position, uint8_t* marker, uint32_t* length) {
  StatusCode s = old_area(t, position);
  if (s != kStatusOk) return s;
  if (vdb_file_pread(t, *position, marker, kSchemaMarkerSize) != kStatusOk) return kSchemaStatusCheckRead;
  *length = get_be(marker + kSchemaMarkerLength, 4);
  return *length == 0 ? kSchemaStatusNoneStored : kStatusOk;
}

}  // namespace

StatusCode vdb_old_schema_make_room(VdbTable* t, uint8_t* marker, uint32_t length) {
  if (t->old_header == nullptr || t->old_layout == nullptr || t->extents == nullptr || t->extents->index_count == 0 ||
      t->block_size <= 0) {
    return kSchemaStatusNoArea;
  }
  VdbOldExtent& first = t->extents->items[0];
  const uint32_t in_use = old_field(t, kOldLayBlocksInUse);
  const uint32_t blocks = old_field(t, kOldLayIndexBlocks);
  const uint32_t d = first.count;
  if (d < in_use) return kSchemaStatusBlocksInUse;
  const uint64_t bs = static_cast<uint64_t>(t->block_size);
  uint64_t g = get_be(t->old_header + kOldRecordLength, 2) + 2 * uint64_t{length};
  if ((d - in_use) * bs <= g) return kSchemaStatusNoRoom;
  g /= bs;  // whole blocks; g + 1 <= d - in_use
  if (blocks < g + 1) return kSchemaStatusNoRoom;
  // The area must hold the marker, the stream and the default record behind
  // it before the first data extent; otherwise they would overwrite records.
  const uint64_t area = first.base + (uint64_t{d} - g) * bs;
  const uint64_t need = kSchemaMarkerSize + uint64_t{length} + get_be(t->old_header + kOldRecordLength, 2);
  if (t->extents->data_count == 0 || area + need > t->extents->data()[0].base) return kSchemaStatusNoRoom;

  const size_t header_bytes = static_cast<size_t>(t->header_length);
  std::vector<uint8_t> saved(t->old_header, t->old_header + header_bytes);
  const VdbOldExtent saved_first = first;
  const VdbOldHeader saved_fields = t->old_fields;
  first.count = d - static_cast<uint32_t>(g + 1);
  put_be(t->old_header + (*t->old_layout)[kOldLayIndexBlocks], blocks - static_cast<uint32_t>(g + 1),
         t->block_ref_width);
  const StatusCode s = old_is_v6(t) ? vdb_old_write_header_extents(t) : vdb_old_write_header(t);
  if (s != kStatusOk) {
    std::memcpy(t->old_header, saved.data(), header_bytes);
    first = saved_first;
    t->old_fields = saved_fields;
    return s;
  }
  uint64_t position = 0;
  if (vdb_old_position_data_end(t, &position) != 1) return kSchemaStatusSeek;
  if (marker != nullptr) {
    std::memset(marker, 0, kSchemaMarkerSize);
    put_record_head(marker, kSchemaMarkerKindValue, length);
  }
  return kStatusOk;
}

StatusCode vdb_old_schema_write(VdbTable* t, const uint8_t* stream, uint32_t length) {
  uint8_t marker[kSchemaMarkerSize];
  StatusCode s = vdb_old_schema_make_room(t, marker, length);
  if (s != kStatusOk) return s;
  uint64_t position = 0;
  if (vdb_old_position_data_end(t, &position) != 1) return kSchemaStatusSeek;
  // The stream first: the marker is what announces it.
  if (length != 0 && vdb_file_pwrite(t, position + kSchemaMarkerSize, stream, length) != kStatusOk) {
    return kSchemaStatusStreamWrite;
  }
  if (vdb_file_pwrite(t, position, marker, kSchemaMarkerSize) != kStatusOk) return kSchemaStatusMarkerWrite;
  return kStatusOk;
}

StatusCode vdb_old_schema_check(VdbTable* t) {
  uint64_t position = 0;
  uint8_t marker[kSchemaMarkerSize];
  uint32_t length = 0;
  return old_marker_read(t, &position, marker, &length);
}

StatusCode vdb_old_schema_read(VdbTable* t, uint8_t** out, uint32_t* length, uint32_t extra) {
  uint64_t position = 0;
  uint8_t marker[kSchemaMarkerSize];
  uint32_t n = 0;
  StatusCode s = old_marker_read(t, &position, marker, &n);
  if (s != kStatusOk) return s;
  if (!has_text(marker)) return kSchemaStatusUnreadable;
  // The stream lies inside the schema area, before the first data extent.
  if (position + kSchemaMarkerSize + n > t->extents->data()[0].base) return kSchemaStatusUnreadable;
  HeapBlock block(static_cast<uint8_t*>(heap_alloc(size_t{extra} + n)));
  if (block == nullptr) return kSchemaStatusNoMemory;
  std::memset(block.get(), 0, extra);
  if (vdb_file_pread(t, position + kSchemaMarkerSize, block.get() + extra, n) != kStatusOk) {
    return kSchemaStatusUnreadable;
  }
  *out = block.release();
  *length = n;
  return kStatusOk;
}

}  // namespace vorn
