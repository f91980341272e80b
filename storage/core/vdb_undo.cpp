// Undo images of writes that span 4 KB blocks (see vdb_undo.h).
#include "storage/core/vdb_undo.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/plat_file.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "storage/core/vdb_map.h"
#include "storage/core/vdb_table.h"

namespace vorn {

// The handle's side file and the image it holds for the handle, if any.
struct VdbUndo {
  plat::PlatHandle file;  // invalid: none open
  bool refused = false;   // none could be made
  bool pending = false;   // an image of this handle's is in the file
  uint64_t position = 0;  // its span
  uint64_t end = 0;
  // Kept from one write to the next: the bytes a write replaces as the file
  // holds them, and an image as the side file gets it.
  std::vector<uint8_t> filed;
  std::vector<uint8_t> image;
};

namespace {

constexpr uint64_t kBlock = 4096;  // the unit a kill cannot cut
constexpr uint8_t kMagic[4] = {'V', 'U', 'N', 'D'};
constexpr uint32_t kLengthAt = 4;
constexpr uint32_t kPositionAt = 8;
constexpr uint32_t kCheckAt = 16;
constexpr uint32_t kHashesAt = 24;
// The longest span an image holds: a page of the largest page size, and a
// block on either side of it.
constexpr uint32_t kSpanMax = 64 * 1024 + 2 * kBlock;

uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// A 64-bit hash of n bytes, eight at a time, continuing from h.
uint64_t hash_bytes(const uint8_t* p, size_t n, uint64_t h = 0x9E3779B97F4A7C15ULL) {
  h ^= n;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    h = mix(h ^ w) + 0x9E3779B97F4A7C15ULL;
  }
  uint64_t tail = 0;
  for (size_t k = 0; i + k < n; ++k) tail |= uint64_t{p[i + k]} << (8 * k);
  return mix(h ^ tail);
}

// The pieces of [position, end) that the 4 KB blocks of the file cut it in.
size_t block_count(uint64_t position, uint64_t end) { return (end - 1) / kBlock - position / kBlock + 1; }
uint64_t piece_end(uint64_t at, uint64_t end) { return std::min(end, (at / kBlock + 1) * kBlock); }

bool crosses(uint64_t position, uint32_t length) {
  return length > 1 && position / kBlock != (position + length - 1) / kBlock;
}

std::string side_path(const VdbTable* t) { return std::string(t->path) + kVdbUndoSuffix; }

// The handle's side state, null for a handle without one (scratch, no
// path, no memory).
VdbUndo* state(VdbTable* t) {
  if (t->undo == nullptr) {
    if (t->scratch || t->path == nullptr || t->channel == nullptr) return nullptr;
    void* p = heap_alloc(sizeof(VdbUndo));
    if (p == nullptr) return nullptr;
    t->undo = new (p) VdbUndo{};
  }
  return t->undo;
}

// The handle's side state with its file opened: made for an image (make),
// else opened only when it exists. The side file exists only while it holds
// an image.
VdbUndo* side(VdbTable* t, bool make) {
  VdbUndo* u = state(t);
  if (u == nullptr || u->file.valid() || (make && u->refused)) return u;
  plat::PlatOpenOptions o;
  o.write = true;
  o.disposition = make ? plat::PlatDisposition::kOpenAlways : plat::PlatDisposition::kOpenExisting;
  if (!plat::plat_file_open(side_path(t), o, u->file)) {
    u->file = plat::PlatHandle{};
    u->refused = make;
  }
  return u;
}

bool side_usable(const VdbUndo* u) { return u != nullptr && u->file.valid(); }

// Takes the image away: the side file is removed (emptied where it cannot
// be) and the handle's copy of it closed, so the next image makes it anew.
bool side_empty(VdbTable* t, VdbUndo* u) {
  u->pending = false;
  const bool ok = plat::plat_file_delete(side_path(t)) || plat::plat_file_set_size(u->file, 0);
  plat::plat_handle_close(u->file);
  u->file = plat::PlatHandle{};
  return ok;
}

// Empties the side file when the handle's image covers bytes of [position,
// end): a write over them would make the image wrong about what the file
// holds.
void settle_overlap(VdbTable* t, uint64_t position, uint64_t end) {
  VdbUndo* u = t->undo;
  if (u == nullptr || !u->pending || end <= u->position || position >= u->end) return;
  side_empty(t, u);
}

// The file's bytes at [position, position + length) into out; false when
// the file does not hold them all.
bool filed_bytes(VdbTable* t, uint64_t position, uint32_t length, uint8_t* out) {
  StatusCode s = kStatusOk;
  if (vdb_map_read(t, position, out, length, &s)) return s == kStatusOk;
  return chan_pread(t->channel, position, out, length) == static_cast<long>(length);
}

bool write_whole(VdbTable* t, uint64_t position, const uint8_t* bytes, uint64_t length) {
  return chan_pwrite(t->channel, position, bytes, length) == static_cast<long>(length);
}

// Puts the image of [position, end) into the side file: the hashes of the
// new bytes' pieces, the old bytes.
bool keep_image(VdbUndo* u, uint64_t position, uint64_t end, const uint8_t* fresh, const uint8_t* old) {
  const size_t n = static_cast<size_t>(end - position);
  const size_t b = block_count(position, end);
  std::vector<uint8_t>& image = u->image;
  image.assign(kHashesAt + 8 * b + n, 0);
  std::memcpy(image.data(), kMagic, 4);
  put_be(image.data() + kLengthAt, static_cast<uint32_t>(n), 4);
  put_be64(image.data() + kPositionAt, position);
  size_t k = 0;
  for (uint64_t at = position; at < end; at = piece_end(at, end), ++k)
    put_be64(image.data() + kHashesAt + 8 * k, hash_bytes(fresh + (at - position), piece_end(at, end) - at));
  std::memcpy(image.data() + kHashesAt + 8 * b, old, n);
  const uint64_t check = hash_bytes(image.data() + kHashesAt, image.size() - kHashesAt, hash_bytes(image.data(), 16));
  put_be64(image.data() + kCheckAt, check);
  size_t put = 0;
  if (!plat::plat_write_at(u->file, 0, image.data(), image.size(), put) || put != image.size()) return false;
  u->pending = true;
  u->position = position;
  u->end = end;
  return true;
}

// Without a side file: the changed bytes [first, last) of the write at
// position one 4 KB block at a time, the last block first and the first
// (which holds a page's header) last, blocks the file holds already left
// out; a kill between two blocks leaves only later bytes new. A block write
// that fails puts back the blocks written before it.
bool by_blocks(VdbTable* t, uint64_t position, const uint8_t* bytes, const uint8_t* filed, uint32_t first,
               uint32_t last) {
  std::vector<std::pair<uint64_t, uint64_t>> pieces;  // offsets into the write
  for (uint64_t at = position + first; at < position + last; at = piece_end(at, position + last))
    pieces.emplace_back(at - position, piece_end(at, position + last) - position);
  for (size_t k = pieces.size(); k-- > 0;) {
    const auto [a, b] = pieces[k];
    if (std::memcmp(bytes + a, filed + a, b - a) == 0) continue;
    if (write_whole(t, position + a, bytes + a, b - a)) continue;
    const int error = get_errno();
    for (size_t back = k + 1; back < pieces.size(); ++back)
      if (!write_whole(t, position + pieces[back].first, filed + pieces[back].first,
                       pieces[back].second - pieces[back].first))
        break;
    set_errno(error);
    return false;
  }
  return true;
}

}  // namespace

long vdb_undo_pwrite(VdbTable* t, uint64_t position, const void* buffer, uint32_t length) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  if (t->scratch || !crosses(position, length) || length > kSpanMax) {
    settle_overlap(t, position, position + length);
    return chan_pwrite(t->channel, position, buffer, length);
  }
  VdbUndo* const u = state(t);
  std::vector<uint8_t> own;  // a handle without a side state (no path, no memory)
  std::vector<uint8_t>& filed = u != nullptr ? u->filed : own;
  filed.resize(length);
  if (!filed_bytes(t, position, length, filed.data())) {
    // Bytes past the file's end: nothing names them yet.
    settle_overlap(t, position, position + length);
    return chan_pwrite(t->channel, position, buffer, length);
  }
  uint32_t first = 0, last = length;
  while (first < length && bytes[first] == filed[first]) ++first;
  if (first == length) return length;  // the file holds these bytes already
  while (bytes[last - 1] == filed[last - 1]) --last;
  const uint64_t from = position + first, to = position + last;
  settle_overlap(t, from, to);
  if (crosses(from, last - first)) {
    VdbUndo* const kept = t->header_locked ? side(t, true) : nullptr;
    if (!side_usable(kept)) return by_blocks(t, position, bytes, filed.data(), first, last) ? length : -1;
    if (!keep_image(kept, from, to, bytes + first, filed.data() + first)) return -1;
  }
  if (write_whole(t, from, bytes + first, last - first)) return length;
  // A failed write leaves the bytes as they were where it can.
  const int error = get_errno();
  write_whole(t, from, filed.data() + first, last - first);
  set_errno(error);
  return -1;
}

long vdb_undo_pwrite_fresh(VdbTable* t, uint64_t position, const void* buffer, uint32_t length) {
  settle_overlap(t, position, position + length);
  return chan_pwrite(t->channel, position, buffer, length);
}

StatusCode vdb_undo_recover(VdbTable* t) {
  VdbUndo* u = side(t, false);
  if (!side_usable(u)) return kStatusOk;
  uint64_t size = 0;
  if (!plat::plat_file_size(u->file, size) || size == 0) return kStatusOk;
  // An image cut short, damaged, or of a length no write has: no write
  // followed it, or it is not one; it goes.
  std::vector<uint8_t> image(static_cast<size_t>(std::min<uint64_t>(size, kHashesAt + 8 * 20 + kSpanMax + 1)));
  size_t got = 0;
  const bool read = plat::plat_read_at(u->file, 0, image.data(), image.size(), got);
  const uint32_t n = got >= kHashesAt ? get_be(image.data() + kLengthAt, 4) : 0;
  const uint64_t position = got >= kHashesAt ? get_be64(image.data() + kPositionAt) : 0;
  // The image is what its header says it is; an earlier, longer image may
  // lie on behind it.
  const size_t whole = n >= 2 && n <= kSpanMax && position <= UINT64_MAX - n
                           ? kHashesAt + 8 * block_count(position, position + n) + n
                           : 0;
  const bool sound = read && got >= kHashesAt && std::memcmp(image.data(), kMagic, 4) == 0 && whole != 0 &&
                     got >= whole &&
                     get_be64(image.data() + kCheckAt) ==
                         hash_bytes(image.data() + kHashesAt, whole - kHashesAt, hash_bytes(image.data(), 16));
  if (sound) {
    const uint64_t end = position + n;
    const uint8_t* old = image.data() + kHashesAt + 8 * block_count(position, end);
    std::vector<uint8_t> now(n);
    if (filed_bytes(t, position, n, now.data())) {
      // Each piece as the write leaves it or as it was; at least one of
      // each: the write was cut, and the new pieces go back.
      bool any_new = false, any_old = false, matches = true;
      size_t k = 0;
      for (uint64_t at = position; at < end && matches; at = piece_end(at, end), ++k) {
        const size_t off = static_cast<size_t>(at - position), len = static_cast<size_t>(piece_end(at, end) - at);
        const bool was = std::memcmp(now.data() + off, old + off, len) == 0;
        const bool is = hash_bytes(now.data() + off, len) == get_be64(image.data() + kHashesAt + 8 * k);
        any_old = any_old || (was && !is);
        any_new = any_new || (is && !was);
        matches = was || is;
      }
      if (matches && any_new && any_old && !write_whole(t, position, old, n)) return kVdbStatusWriteShort;
    }
  }
  return side_empty(t, u) ? kStatusOk : kVdbStatusWriteShort;
}

void vdb_undo_settle(VdbTable* t) {
  VdbUndo* u = t->undo;
  if (u != nullptr && u->pending) side_empty(t, u);
}

void vdb_undo_drop(VdbTable* t) {
  VdbUndo* u = t->undo;
  if (u == nullptr) return;
  if (u->file.valid()) plat::plat_handle_close(u->file);
  u->~VdbUndo();
  heap_free(u);
  t->undo = nullptr;
}

void vdb_undo_remove(const std::string& path) { plat::plat_file_delete(path + kVdbUndoSuffix); }

}  // namespace vorn
