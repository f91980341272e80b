// Row-id codecs: the plain and checked old-format forms and the type-7 form.
#include "storage/core/vdb_rowid.h"

#include <atomic>
#include <cassert>
#include <cstring>

#include "runtime/base/bytes.h"
#include "runtime/base/text.h"
#include "storage/t7/vdb7_layout.h"

namespace vorn {
namespace {

constexpr uint32_t kCheckedMarks = 0x80000001u;  // bits 31 and 0 of a non-zero checked form

// Constant-initialized to null, so it is ready before any dynamic initializer runs. The table
// module relies on this: it registers its function from such an initializer, and no later start-up
// step resets the pointer.
std::atomic<Vdb7RowIdLimitsFn> g_limits_source{nullptr};

// The 3-byte form shared by both old-format pairs. The bytes are written
// before the range check, so a refused number leaves them in the buffer.
StatusCode put_short(uint8_t* buffer, uint32_t number) {
  put_be(buffer, number, kRowIdShortLength);
  return number > kRowIdShortMax ? kStatusRowIdTooBig : kStatusOk;
}

}  // namespace

StatusCode vdb_rowid_put(const VdbTable*, uint8_t* buffer, int32_t length, RowId id) {
  if (buffer == nullptr || length < kRowIdShortLength) return kStatusRowIdBufferShort;
  // Only a length of exactly 3 selects the short form. A longer buffer gets four bytes and
  // anything past them stays as it was; id.page is not stored.
  if (length == kRowIdShortLength) return put_short(buffer, id.slot);
  put_be(buffer, id.slot, kRowIdLongLength);
  return kStatusOk;
}

StatusCode vdb_rowid_get(const VdbTable*, ByteSpan stored, RowId* out) {
  assert(out != nullptr);
  if (stored.bytes == nullptr || stored.length < kRowIdShortLength) return kStatusRowIdShort;
  // Extra bytes are ignored: a span of 6 is read from its first four.
  int n = stored.length == kRowIdShortLength ? kRowIdShortLength : kRowIdLongLength;
  *out = RowId{0, get_be(stored.bytes, n)};
  return kStatusOk;
}

StatusCode vdb_rowid_put_checked(const VdbTable*, uint8_t* buffer, int32_t length, RowId id) {
  if (buffer == nullptr || length < kRowIdShortLength) return kStatusRowIdBufferShort;
  if (length == kRowIdShortLength) return put_short(buffer, id.slot);
  uint32_t n = id.slot;
  // Must come before the shift. Without it 0x40000000 would shift to 0x80000000, be stored as
  // 0x80000001 and decode as record 0.
  if (n > kRowIdCheckedMax) return kStatusRowIdCheckedTooBig;
  // Record 5 becomes 10, then 0x8000000B with the marks. Zero is stored bare, which the decoder
  // accepts as a special case.
  put_be(buffer, n == 0 ? 0 : (n << 1) | kCheckedMarks, kRowIdLongLength);
  return kStatusOk;
}

StatusCode vdb_rowid_get_checked(const VdbTable*, ByteSpan stored, RowId* out) {
  assert(out != nullptr);
  if (stored.bytes == nullptr || stored.length < kRowIdShortLength) return kStatusRowIdCheckedShort;
  // The short form carries no marks, so any three bytes are accepted here, just as in the plain
  // pair.
  if (stored.length == kRowIdShortLength) {
    *out = RowId{0, get_be(stored.bytes, kRowIdShortLength)};
    return kStatusOk;
  }
  uint32_t value = get_be(stored.bytes, kRowIdLongLength);
  // Both marks must be present, so 0x0000000B is refused. For 0x8000000B the shift gives
  // 0x40000005, and the mask drops the moved top mark, leaving 5.
  if (value != 0 && (value & kCheckedMarks) != kCheckedMarks) return kStatusRowIdCheckedBad;
  *out = RowId{0, (value >> 1) & kRowIdCheckedMax};
  return kStatusOk;
}

StatusCode vdb7_rowid_put(const VdbTable*, uint8_t* buffer, int32_t length, RowId id) {
  // Length is tested before the pointer, so a null buffer with a short length still reports the
  // short length.
  if (length < kVdb7RowIdLength) return kStatusVdb7RowIdPutShort;
  if (buffer == nullptr) return kStatusOk;
  // Two bytes hold the slot; a wider one would be stored as another row's id.
  if (id.slot > 0xFFFFu) return kStatusRowIdBadSlot;
  put_be(buffer, id.page, 4);
  put_be(buffer + kVdb7RowIdSlotOffset, id.slot, 2);
  // The length check above keeps this difference from going negative; a length of 10 clears four
  // bytes, a length of 6 none.
  std::memset(buffer + kVdb7RowIdLength, 0, static_cast<size_t>(length - kVdb7RowIdLength));
  return kStatusOk;
}

StatusCode vdb7_rowid_decode(ByteSpan stored, const Vdb7RowIdLimits& limits, RowId* out) {
  assert(out != nullptr);
  if (stored.bytes == nullptr || stored.length < kVdb7RowIdLength) return kStatusVdb7RowIdGetShort;
  uint32_t page = get_be(stored.bytes, 4);
  uint32_t slot = get_be(stored.bytes + kVdb7RowIdSlotOffset, 2);
  // Both upper limits are exclusive. With limits {10, 20} pages 3 to 9 and slots 0 to 19 pass, and
  // *out is written only after both tests.
  if (page < kV7FirstDataPage || page >= limits.high_water_page) return kStatusRowIdBadPage;
  if (slot >= limits.slots_per_page) return kStatusRowIdBadSlot;
  *out = RowId{page, slot};
  return kStatusOk;
}

StatusCode vdb7_rowid_get(const VdbTable* table, ByteSpan stored, RowId* out) {
  Vdb7RowIdLimits limits{0, 0};
  // Loaded once into a local, so the pointer tested is the pointer called even if another thread
  // swaps the source in between.
  Vdb7RowIdLimitsFn source = g_limits_source.load();
  if (source != nullptr && table != nullptr) limits = source(table);
  return vdb7_rowid_decode(stored, limits, out);
}

Vdb7RowIdLimitsFn vdb7_rowid_set_limits_source(Vdb7RowIdLimitsFn fn) { return g_limits_source.exchange(fn); }

// The order must match the kRowIdCodec index constants, which are used to pick an entry.
const RowIdCodec kRowIdCodecs[3] = {
    {.put = vdb_rowid_put, .get = vdb_rowid_get},
    {.put = vdb_rowid_put_checked, .get = vdb_rowid_get_checked},
    {.put = vdb7_rowid_put, .get = vdb7_rowid_get},
};

const RowIdCodec* vdb_rowid_codec() {
  // A function-local static is initialized once, even with concurrent first calls, so every
  // old-format handle gets the same pair.
  static const RowIdCodec* const chosen =
      &kRowIdCodecs[env_get("VDBROWIDCHECK") != nullptr ? kRowIdCodecChecked : kRowIdCodecPlain];
  return chosen;
}

// The signed casts make kRowIdWholeTable print as [-1.-1]. The longest text has two 11-character
// numbers and three punctuation marks, 25 in all, which with the terminator gives kRowIdTextSize.
int vdb_rowid_text(char* buf, size_t size, RowId id) {
  return snprintf_bounded(buf, static_cast<long>(size), "[%d.%d]", static_cast<int32_t>(id.page),
                          static_cast<int32_t>(id.slot));
}

}  // namespace vorn
