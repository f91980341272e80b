// Undo images of writes that span 4 KB blocks (see vdb_undo.h).
#include "storage/core/vdb_undo.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/base/plat_memory.h"
#include "platform/fs/plat_file.h"
#include "platform/fs/plat_fileinfo.h"
#include "platform/fs/plat_map.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "storage/core/vdb_batch.h"
#include "storage/core/vdb_map.h"
#include "storage/core/vdb_table.h"

namespace vorn {

// The handle's side file and the image it holds for the handle, if any.
struct VdbUndo {
  plat::PlatHandle file;  // invalid: none open
  uint8_t* mark = nullptr;  // a view of the file's first kViewSize bytes, or null
  uint64_t repairs = 0;     // plat_map_repairs when the view was last known whole
  bool refused = false;     // none could be opened or made since the last header lock
  bool foreign = false;     // what bears its name is not one a writer of the table made
  bool writer = false;      // the handle may write the table (it makes, mends and recovers)
  bool writable = false;    // the file is open for writing (images, the row count's state)
  bool pending = false;   // an image of this handle's is in the file
  uint64_t position = 0;  // its span
  uint64_t end = 0;
  // The row count's state through the current holding of the header lock:
  // its first write seen (touched), exact withdrawn by it (marked), a write
  // failed, the header (with rows and fingerprint) its last write so far.
  bool count_touched = false;
  bool count_marked = false;
  bool count_failed = false;
  bool count_header_last = false;
  bool count_mended = false;  // the taking found an image a cut write left
  uint32_t count_rows = 0;
  uint64_t count_print = 0;
  // The header last written was a batch's held one: its fingerprint is
  // taken as the batch is written out (vdb_batch_write_out notes the header
  // again then), not at each held write.
  bool count_print_owed = false;
  // Kept from one write to the next: the bytes a write replaces as the file
  // holds them, and an image as the side file gets it (or as read back).
  std::vector<uint8_t> filed;
  std::vector<uint8_t> image;
};

namespace {

constexpr uint64_t kBlock = kVdbUndoBlock;  // the unit a kill cannot cut
constexpr uint8_t kMagic[4] = {'V', 'U', 'N', 'D'};
constexpr uint8_t kHeldMagic[4] = {'V', 'U', 'N', 'B'};  // a batch's image (vdb_undo.h)
constexpr uint32_t kLengthAt = 4;
constexpr uint32_t kPositionAt = 8;
constexpr uint32_t kCheckAt = 16;
constexpr uint32_t kHashesAt = 24;
// The longest span an image holds: a page of the largest page size, and a
// block on either side of it.
constexpr uint32_t kSpanMax = 64 * 1024 + 2 * kBlock;
// The row count's state: past the longest image, mapped with the first bytes.
static_assert(kVdbUndoCountAt >= kHashesAt + 8 * (kSpanMax / kBlock + 1) + kSpanMax);
constexpr size_t kViewSize = kVdbUndoCountAt + kVdbUndoCountSize;
constexpr uint8_t kCountExact = 'E';
constexpr uint8_t kCountChanging = 'C';
constexpr uint8_t kCountUnknown = 0;
constexpr uint32_t kCountRowsAt = 4;
constexpr uint32_t kCountPrintAt = 8;
constexpr uint32_t kCountExactSize = 16;  // the state byte to the fingerprint
constexpr uint32_t kCountWritesAt = 16;

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ULL;
constexpr uint64_t kLaneA = 0x9E3779B185EBCA87ULL;
constexpr uint64_t kLaneB = 0xC2B2AE3D27D4EB4FULL;

constexpr uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

uint64_t word(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// The lanes of a hash (below) mixed into h, then the words and the last
// bytes of the n (< 32) bytes at p that no round took: its finish.
constexpr uint64_t lanes_mixed(uint64_t h, const uint64_t (&lane)[4]) {
  for (const uint64_t l : lane) h = mix(h ^ l) + kGolden;
  return h;
}
uint64_t tail_mixed(uint64_t h, const uint8_t* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) h = mix(h ^ word(p + i)) + kGolden;
  uint64_t tail = 0;
  for (size_t k = 0; i + k < n; ++k) tail |= uint64_t{p[i + k]} << (8 * k);
  return mix(h ^ tail);
}

// A 64-bit hash of n bytes (little-endian words), continuing from h: four
// lanes take 32 bytes a round, each word multiplied in with a rotation by 31
// between (the lanes run side by side in the processor); the lanes, the
// words left and the last bytes are then mixed in one after the other. The
// bytes may come in pieces of any lengths (add), in order, n in all: the
// hash (finish) is the one of all of them at once.
class HashStream {
 public:
  explicit HashStream(size_t n, uint64_t h = kGolden)
      : h_(h ^ n), lane_{h_ + kLaneA, h_ + kLaneB, h_, h_ - kLaneA}, left_(n) {}

  // What finish starts from for fewer than 32 bytes from kGolden (no round
  // taken): it depends on n alone.
  static constexpr uint64_t short_start(size_t n) {
    const uint64_t h = kGolden ^ n;
    const uint64_t lane[4] = {h + kLaneA, h + kLaneB, h, h - kLaneA};
    return lanes_mixed(h, lane);
  }

  void add(const uint8_t* p, size_t n) {
    if (n == 0) return;
    assert(n <= left_);
    left_ -= n;
    if (held_ > 0) {
      const size_t take = std::min(n, sizeof tail_ - held_);
      std::memcpy(tail_ + held_, p, take);
      held_ += take;
      p += take;
      n -= take;
      if (held_ < sizeof tail_) return;
      rounds(tail_, sizeof tail_);
      held_ = 0;
    }
    const size_t whole = n / sizeof tail_ * sizeof tail_;
    rounds(p, whole);
    if (n > whole) std::memcpy(tail_, p + whole, n - whole);
    held_ = n - whole;
  }

  uint64_t finish() const {
    assert(left_ == 0);
    return tail_mixed(lanes_mixed(h_, lane_), tail_, held_);
  }

 private:
  // The rounds of n bytes (a multiple of 32).
  void rounds(const uint8_t* p, size_t n) {
    uint64_t lane[4] = {lane_[0], lane_[1], lane_[2], lane_[3]};
    for (size_t i = 0; i + 32 <= n; i += 32) {
      uint64_t w[4];
      std::memcpy(w, p + i, sizeof w);
      for (size_t k = 0; k < 4; ++k) {
        const uint64_t x = lane[k] + w[k] * kLaneB;
        lane[k] = ((x << 31) | (x >> 33)) * kLaneA;
      }
    }
    std::memcpy(lane_, lane, sizeof lane);
  }

  uint64_t h_;
  uint64_t lane_[4];
  size_t left_;       // bytes still to come
  uint8_t tail_[32];  // the bytes of a round not complete yet
  size_t held_ = 0;   // of them
};

// HashStream::short_start of each n below 32.
constexpr auto kShortStarts = [] {
  std::array<uint64_t, 32> starts{};
  for (size_t n = 0; n < starts.size(); ++n) starts[n] = HashStream::short_start(n);
  return starts;
}();

uint64_t hash_bytes(const uint8_t* p, size_t n, uint64_t h = kGolden) {
  // A few bytes (a run of an image, most often) skip the stream's steps.
  if (h == kGolden && n < kShortStarts.size()) return tail_mixed(kShortStarts[n], p, n);
  HashStream stream(n, h);
  stream.add(p, n);
  return stream.finish();
}

// The pieces of [position, end) that the 4 KB blocks of the file cut it in.
size_t block_count(uint64_t position, uint64_t end) { return (end - 1) / kBlock - position / kBlock + 1; }
uint64_t piece_end(uint64_t at, uint64_t end) { return std::min(end, (at / kBlock + 1) * kBlock); }

// How many of the first n bytes of a and b agree, and how many of the last:
// compared a run at a time (memcmp), then a word at a time inside the run
// that differs (the words' lowest bytes come first), then byte by byte.
static_assert(std::endian::native == std::endian::little, "a word's first byte is its lowest");
constexpr size_t kRun = 64;
size_t same_before(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  while (i + kRun <= n && std::memcmp(a + i, b + i, kRun) == 0) i += kRun;
  for (; i + 8 <= n; i += 8) {
    const uint64_t x = word(a + i) ^ word(b + i);
    if (x != 0) return i + static_cast<size_t>(std::countr_zero(x)) / 8;
  }
  while (i < n && a[i] == b[i]) ++i;
  return i;
}
size_t same_after(const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  while (i + kRun <= n && std::memcmp(a + n - i - kRun, b + n - i - kRun, kRun) == 0) i += kRun;
  while (i < n && a[n - i - 1] == b[n - i - 1]) ++i;
  return i;
}

bool crosses(uint64_t position, uint32_t length) {
  return length > 1 && !vdb_undo_in_one_block(position, length);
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

// Opens the side file of t as a writer of the table finds or makes it (see
// vdb_undo.h): made when missing, with the table's owner (when made by root),
// group and permission bits before anything is written into it; one found is
// taken only when a writer of the table made it so (plat_file_fits_model).
// What else bears the name (a link, a FIFO, another account's file) is taken
// away and a new one made in its place when replace is set (the caller holds
// the header lock, so that no other writer makes one meanwhile); otherwise,
// or when that fails, u->foreign is set and nothing is opened.
void side_open_writer(VdbTable* t, VdbUndo* u, bool replace) {
  const std::string path = side_path(t);
  plat::PlatOpenOptions o;
  o.write = true;
  o.disposition = plat::PlatDisposition::kOpenAlways;
  // It lies in the table's folder, which other accounts may write: a link
  // at its name is not followed, nor a FIFO waited on, and only a regular
  // file is taken (plat_file_open refuses the rest).
  o.no_follow = true;
  o.regular_only = true;
  o.mode = 0600;  // private until it has the table's access
  u->foreign = false;
  if (plat::plat_file_open(path, o, u->file)) {
    if (plat::plat_last_error() != ERROR_ALREADY_EXISTS) {
      (void)plat::plat_file_take_access(u->file, t->channel->handle);
      return;
    }
    if (plat::plat_file_fits_model(u->file, t->channel->handle)) return;
    plat::plat_handle_close(u->file);
    u->foreign = true;
  } else {
    // Nothing opened: a folder the writer may not add to (then it goes on
    // without one), or something at the name that is no side file.
    plat::PlatFileInfo info;
    u->foreign = plat::plat_file_info_entry(path, info);
  }
  u->file = plat::PlatHandle{};
  if (!u->foreign || !replace) return;
  // Only what no writer of the table can have made goes: its name is taken
  // away (a link itself, never what it leads to) and a new file made there
  // exclusively, so that the table's writers keep their protection.
  o.disposition = plat::PlatDisposition::kCreateNew;
  if (!plat::plat_file_delete(path) || !plat::plat_file_open(path, o, u->file)) {
    u->file = plat::PlatHandle{};
    return;
  }
  (void)plat::plat_file_take_access(u->file, t->channel->handle);
  u->foreign = false;
}

// Opens the side file of t for a handle that only reads the table: an
// existing one that a writer made (plat_file_fits_model), for writing when
// the account may write it (it may write the table then: the row count's
// state a count proves goes there), else for reading; none is made.
void side_open_reader(VdbTable* t, VdbUndo* u) {
  plat::PlatOpenOptions o;
  o.no_follow = true;
  o.regular_only = true;
  for (const bool write : {true, false}) {
    o.write = write;
    if (!plat::plat_file_open(side_path(t), o, u->file)) continue;
    if (plat::plat_file_fits_model(u->file, t->channel->handle)) {
      u->writable = write;
      return;
    }
    plat::plat_handle_close(u->file);
    break;
  }
  u->file = plat::PlatHandle{};
}

// The handle's side state with its file opened, or made when missing, and
// its first bytes mapped; kept open with the handle. A refusal is
// remembered until the next header lock (retry), which tries again, taking
// away what wrongly bears the side file's name. A handle that only reads
// the table opens an existing side file (side_open_reader) and makes none.
// Without the view (no mapping could be made, or a file open for reading)
// the first bytes are read and written through the file.
VdbUndo* side(VdbTable* t, bool retry) {
  VdbUndo* u = state(t);
  if (u == nullptr || u->file.valid() || (u->refused && !retry)) return u;
  u->writer = (t->channel->flags & CHAN_WRITABLE) != 0;
  u->writable = u->writer;
  if (u->writer)
    side_open_writer(t, u, retry);
  else
    side_open_reader(t, u);
  u->refused = !u->file.valid();
  if (u->refused || !u->writable) return u;
  // A file shorter than the view grows to it, with zeros: no image still,
  // and the row count's state unknown.
  if (plat::PlatMapObject* m = plat::plat_map_create(u->file, kViewSize, true)) {
    u->mark = static_cast<uint8_t*>(plat::plat_map_view(m, 0, kViewSize, true));
    u->repairs = plat::plat_map_repairs();
    plat::plat_map_close(m);
  }
  return u;
}

// Whether images and the row count's state may be written (a writer's side
// file is open); side_readable: whether the state may be read.
bool side_usable(const VdbUndo* u) { return u != nullptr && u->file.valid() && u->writable; }
bool side_readable(const VdbUndo* u) { return u != nullptr && u->file.valid(); }

void unmap_mark(VdbUndo* u) {
  if (u->mark != nullptr) plat::plat_map_unmap(u->mark, kViewSize);
  u->mark = nullptr;
}

// True when the view still shows the file: no read of it has met a page
// past the file's end (a file shortened under it, by someone else) since it
// was last known whole. A view that did is dropped for good.
bool mark_whole(VdbUndo* u) {
  if (u->mark == nullptr) return false;
  const uint64_t repairs = plat::plat_map_repairs();
  if (repairs == u->repairs) return true;
  if (plat::plat_map_damaged(u->mark)) {
    unmap_mark(u);
    return false;
  }
  u->repairs = repairs;
  return true;
}

// True when the side file's first bytes are not the mark of an image, as
// seen through the view (no system call); false when they are, or when
// only the file can tell.
bool seen_empty(VdbUndo* u) {
  if (u->mark == nullptr) return false;
  const bool empty = std::memcmp(u->mark, kMagic, sizeof kMagic) != 0 &&
                     std::memcmp(u->mark, kHeldMagic, sizeof kHeldMagic) != 0;
  return mark_whole(u) && empty;
}

// Takes the image away: zeros over its first four bytes, in place, through
// the view (a store into the page the file's first bytes are in: no system
// call, and kept by the kernel when the process is killed) or written.
bool side_empty(VdbUndo* u) {
  u->pending = false;
  static constexpr uint8_t kNone[sizeof kMagic] = {};
  if (mark_whole(u)) {
    std::memcpy(u->mark, kNone, sizeof kNone);
    return true;
  }
  size_t put = 0;
  return plat::plat_write_at(u->file, 0, kNone, sizeof kNone, put) && put == sizeof kNone;
}

// The row count's state as the side file holds it (its bytes into out,
// the state byte first, read before the rest): through the view, else read;
// unknown (zeros) when neither can tell.
void count_load(VdbUndo* u, uint8_t* out) {
  std::memset(out, 0, kVdbUndoCountSize);
  if (mark_whole(u)) {
    const uint8_t* at = u->mark + kVdbUndoCountAt;
    out[0] = std::atomic_ref<uint8_t>(*const_cast<uint8_t*>(at)).load(std::memory_order_acquire);
    std::memcpy(out + 1, at + 1, kVdbUndoCountSize - 1);
    // A view found spoilt by the reads (a file shortened by someone else)
    // read zeros in part.
    if (!mark_whole(u)) std::memset(out, 0, kVdbUndoCountSize);
    return;
  }
  size_t got = 0;
  if (!plat::plat_read_at(u->file, kVdbUndoCountAt, out, kVdbUndoCountSize, got) || got != kVdbUndoCountSize)
    std::memset(out, 0, kVdbUndoCountSize);
}

uint8_t count_state(VdbUndo* u) {
  uint8_t bytes[kVdbUndoCountSize];
  count_load(u, bytes);
  return bytes[0];
}

// Stores the state byte alone (exact withdrawn, or unknown): a store into
// the view, else a write.
void count_store_state(VdbUndo* u, uint8_t state) {
  if (mark_whole(u)) {
    std::atomic_ref<uint8_t>(u->mark[kVdbUndoCountAt]).store(state, std::memory_order_seq_cst);
    return;
  }
  size_t put = 0;
  (void)plat::plat_write_at(u->file, kVdbUndoCountAt, &state, 1, put);
}

// Stores exact with rows and fingerprint: unknown first, the fields, then
// the state byte, so that a kill between the stores leaves no 'E' beside
// fields of another time.
void count_store_exact(VdbUndo* u, uint32_t rows, uint64_t fingerprint) {
  uint8_t bytes[kCountExactSize] = {};
  bytes[0] = kCountExact;
  put_be(bytes + kCountRowsAt, rows, 4);
  put_be64(bytes + kCountPrintAt, fingerprint);
  if (mark_whole(u)) {
    count_store_state(u, kCountUnknown);
    std::memcpy(u->mark + kVdbUndoCountAt + 1, bytes + 1, kCountExactSize - 1);
    count_store_state(u, kCountExact);
    return;
  }
  // One write inside one block: whole or not at all.
  size_t put = 0;
  (void)plat::plat_write_at(u->file, kVdbUndoCountAt, bytes, kCountExactSize, put);
}

// Counts a write made without the header lock (several processes may: one
// step through the view, else read and written).
void count_unlocked_write(VdbUndo* u) {
  if (mark_whole(u)) {
    std::atomic_ref<uint32_t> word(*reinterpret_cast<uint32_t*>(u->mark + kVdbUndoCountAt + kCountWritesAt));
    uint32_t seen = word.load();
    for (;;) {
      uint8_t b[4];
      std::memcpy(b, &seen, 4);
      put_be(b, get_be(b, 4) + 1, 4);
      uint32_t next = 0;
      std::memcpy(&next, b, 4);
      if (word.compare_exchange_weak(seen, next)) return;
    }
  }
  uint8_t bytes[4] = {};
  size_t got = 0, put = 0;
  if (!plat::plat_read_at(u->file, kVdbUndoCountAt + kCountWritesAt, bytes, 4, got)) return;
  put_be(bytes, get_be(bytes, 4) + 1, 4);
  (void)plat::plat_write_at(u->file, kVdbUndoCountAt + kCountWritesAt, bytes, 4, put);
}

// A holding of the header lock begins: nothing of it seen yet.
void count_holding_reset(VdbUndo* u) {
  u->count_touched = u->count_marked = u->count_failed = u->count_header_last = u->count_mended = false;
  u->count_print_owed = false;
}

// Before each write of the table file: the holder of the header lock
// withdraws exact at its first write; any other writer (a handle open
// alone, which writes without the lock, or one holding the whole file)
// makes the state unknown. The store comes before the write reaches the
// file.
void count_before_write(VdbTable* t) {
  if (t->header_locked) {
    VdbUndo* u = t->undo;
    if (u == nullptr) return;
    u->count_header_last = false;
    if (u->count_touched) return;
    u->count_touched = true;
    if (!side_usable(u) || count_state(u) != kCountExact) return;
    count_store_state(u, kCountChanging);
    u->count_marked = true;
    return;
  }
  // (The side file the handle opened with its first header lock: a table
  // being made has none, and gets none here.)
  VdbUndo* u = t->undo;
  if (!side_usable(u)) return;
  if (count_state(u) != kCountUnknown) count_store_state(u, kCountUnknown);
  count_unlocked_write(u);
}

// After each write: r its result.
long count_after_write(VdbTable* t, long r, uint32_t length) {
  if (r != static_cast<long>(length) && t->undo != nullptr) t->undo->count_failed = true;
  return r;
}

// Empties the side file when the handle's image covers bytes of [position,
// end): a write over them would make the image wrong about what the file
// holds.
// False when it could not be emptied (the write is then not made, with
// errno set).
bool settle_overlap(VdbTable* t, uint64_t position, uint64_t end) {
  VdbUndo* u = t->undo;
  if (u == nullptr || !u->pending || end <= u->position || position >= u->end) return true;
  return side_empty(u);
}

// The file's bytes at [position, position + length) into out; false when
// the file does not hold them all, unless zeros_past_end (those it does not
// hold are then zeros). An old-format file's are read through the channel
// (vdb_file_pread_mapped says why).
bool filed_bytes(VdbTable* t, uint64_t position, uint32_t length, uint8_t* out, bool zeros_past_end = false) {
  StatusCode s = kStatusOk;
  if (t->format == kVdbFormat7 && vdb_map_read(t, position, out, length, &s)) return s == kStatusOk;
  const long got = chan_pread(t->channel, position, out, length);
  if (got == static_cast<long>(length)) return true;
  if (!zeros_past_end || got < 0 || got > static_cast<long>(length)) return false;
  std::memset(out + got, 0, length - static_cast<uint32_t>(got));
  return true;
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

namespace {

long guarded_pwrite(VdbTable* t, uint64_t position, const void* buffer, uint32_t length) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  if (t->scratch || !crosses(position, length) || length > kSpanMax) {
    if (!settle_overlap(t, position, position + length)) return -1;
    return chan_pwrite(t->channel, position, buffer, length);
  }
  VdbUndo* const u = state(t);
  std::vector<uint8_t> own;  // a handle without a side state (no path, no memory)
  std::vector<uint8_t>& filed = u != nullptr ? u->filed : own;
  filed.resize(length);
  if (!filed_bytes(t, position, length, filed.data())) {
    // Bytes past the file's end: nothing names them yet.
    if (!settle_overlap(t, position, position + length)) return -1;
    return chan_pwrite(t->channel, position, buffer, length);
  }
  const uint32_t first = static_cast<uint32_t>(same_before(bytes, filed.data(), length));
  if (first == length) return length;  // the file holds these bytes already
  const uint32_t last = length - static_cast<uint32_t>(same_after(bytes + first, filed.data() + first, length - first));
  const uint64_t from = position + first, to = position + last;
  if (!settle_overlap(t, from, to)) return -1;
  if (crosses(from, last - first)) {
    VdbUndo* const kept = t->header_locked ? side(t, false) : nullptr;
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

// New bytes reach the file in pieces that each end at a multiple of
// kFreshPiece (the last at the write's end), in order. The kernel caches
// bytes it has not cached yet in units as long as the write that brings
// them (up to 2 MB), and every later write into a unit, of however few
// bytes, walks the records of all of the unit's 4 KB blocks: a row's
// deletion or a link's change in a page written by a long run would cost
// that many steps. Pieces in order leave after a kill what a kill inside the
// one long write leaves (its beginning, up to a 4 KB boundary); a piece
// that fails ends the write with the bytes that went before it counted.
constexpr uint64_t kFreshPiece = 64 * 1024;

// The pieces' writes alone.
long pieces_pwrite(VdbTable* t, uint64_t position, const void* buffer, uint32_t length) {
  const auto* bytes = static_cast<const uint8_t*>(buffer);
  const uint64_t end = position + length;
  for (uint64_t at = position; at < end;) {
    const uint64_t stop = std::min(end, (at / kFreshPiece + 1) * kFreshPiece);
    const long r = chan_pwrite(t->channel, at, bytes + (at - position), static_cast<size_t>(stop - at));
    if (r != static_cast<long>(stop - at)) {
      const long before = static_cast<long>(at - position);
      return r > 0 ? before + r : (before > 0 ? before : r);
    }
    at = stop;
  }
  return static_cast<long>(length);
}

long fresh_pwrite(VdbTable* t, uint64_t position, const void* buffer, uint32_t length) {
  if (!settle_overlap(t, position, position + length)) return -1;
  return pieces_pwrite(t, position, buffer, length);
}

// ---- Held writes ----

constexpr uint32_t kHeldRunHead = 20;  // a run's position, length and hash
constexpr uint64_t kHeldWriteMax = 2u << 20;  // the longest write of held spans

// This thread's buffer for a write of held spans, kHeldWriteMax bytes: a
// work area (plat_vm_work_alloc), kept for the next write-out. Null without
// memory.
uint8_t* joined_buffer() {
  struct Joined {
    void* bytes = nullptr;
    size_t mapped = 0;
    ~Joined() { plat::plat_vm_work_free(bytes, mapped); }
  };
  static thread_local Joined joined;
  if (joined.bytes == nullptr) joined.bytes = plat::plat_vm_work_alloc(kHeldWriteMax, &joined.mapped);
  return static_cast<uint8_t*>(joined.bytes);
}

// Changed runs of a span closer than this are one run of the image.
constexpr size_t kHeldRunGap = 24;

// The end of the changed run of a and b that starts at i (a[i] != b[i],
// i < n): the first of the first kHeldRunGap agreeing bytes in a row after
// it, else of the agreeing bytes that reach n. *next gets where the search
// for the next run goes on: past the run, with only agreeing bytes between.
size_t run_end(const uint8_t* a, const uint8_t* b, size_t i, size_t n, size_t* next) {
  size_t j = i + 1, same = 0;  // same: the agreeing bytes just before j
  for (; j + 8 <= n; j += 8) {
    const uint64_t x = word(a + j) ^ word(b + j);
    if (x == 0) {
      same += 8;
    } else {
      const auto first = static_cast<size_t>(std::countr_zero(x)) / 8;  // agreeing bytes at the word's start
      if (same + first >= kHeldRunGap) break;
      same = static_cast<size_t>(std::countl_zero(x)) / 8;  // and at its end
      continue;
    }
    if (same >= kHeldRunGap) {
      *next = j + 8;
      return j + 8 - same;
    }
  }
  if (j + 8 <= n) {  // the gap reached inside the word at j
    *next = j;
    return j - same;
  }
  for (; j < n && same < kHeldRunGap; ++j) same = a[j] == b[j] ? same + 1 : 0;
  *next = j;
  return j - same;
}

// Calls run(from, to) for each run of changed bytes of the n bytes now
// against was (a span at position of the file), in the image's order:
// [from, to) of the span, inside one 4 KB block.
template <class Run>
void span_runs(uint64_t position, const uint8_t* now, const uint8_t* was, size_t n, Run&& run) {
  const uint64_t end = position + n;
  for (uint64_t p = position; p < end; p = piece_end(p, end)) {
    // The block's part of the span, cut into runs of changed bytes.
    const size_t block_end = static_cast<size_t>(piece_end(p, end) - position);
    size_t i = static_cast<size_t>(p - position);
    while (i < block_end) {
      i += same_before(now + i, was + i, block_end - i);
      if (i == block_end) break;
      size_t next = 0;
      const size_t to = run_end(now, was, i, block_end, &next);
      run(i, to);
      i = next;
    }
  }
}

// The longest piece of an image that keep_held_image hands the side file at
// once when no larger buffer is at hand: one run, its head and the count.
// It is also the least an image is read back through.
constexpr size_t kHeldPieceMin = 4 + kHeldRunHead + kBlock;
// The most bytes of an image written, or read back, at once
// (vdb_undo_set_image_piece).
std::atomic<size_t> g_image_piece{kHeldWriteMax};

// The buffer an image goes to or comes from the side file through: the
// thread's buffer for held writes (*capacity: the pieces
// vdb_undo_set_image_piece allows), else a small one kept in own; null
// without memory.
uint8_t* image_buffer(std::unique_ptr<uint8_t[]>& own, size_t* capacity) {
  if (uint8_t* joined = joined_buffer()) {
    *capacity = std::clamp(g_image_piece.load(), kHeldPieceMin, size_t{kHeldWriteMax});
    return joined;
  }
  own.reset(new (std::nothrow) uint8_t[kHeldPieceMin]);
  *capacity = own != nullptr ? kHeldPieceMin : 0;
  return own.get();
}

// The bytes the table file holds under the held pages as a write-out
// begins: the bytes the batch took each page with (only the batch's holder
// of the header lock writes the file), bytes past the file's end zeros.
// Looked at in the handle's mapping where it serves them, without a copy;
// else read, a page at a time, into a buffer of the write-out's own. A
// page's bytes hold until the next page is asked for, and only until the
// write-out's first write of the table file: a shared mapping shows the
// file as it is written.
class FiledPages {
 public:
  explicit FiledPages(VdbTable* t) : t_(t), mark_(vdb_map_mark()) {}

  // The page's bytes; null (errno set) when the file could not give them.
  const uint8_t* of(const VdbHeldSpan& page) {
    const uint8_t* at = nullptr;
    if (vdb_map_span(t_, page.position, page.length, &at)) return at;
    if (read_.size() < page.length) read_.resize(page.length);
    const long got = chan_pread(t_->channel, page.position, read_.data(), page.length);
    if (got < 0 || got > static_cast<long>(page.length)) return nullptr;
    std::memset(read_.data() + got, 0, page.length - static_cast<size_t>(got));
    return read_.data();
  }

  // Whether the bytes looked at in the mapping were all the file's (none
  // met a page the file had lost under it).
  bool intact() { return vdb_map_intact(t_, mark_); }

 private:
  VdbTable* t_;
  uint64_t mark_;
  std::vector<uint8_t> read_;
};

// A run of changed bytes of a span: [from, to) of it.
struct HeldRun {
  uint32_t from, to;
};
// The most runs the count of an image keeps for its writing (1 MB of them;
// vdb_undo_set_runs_kept): the spans whose runs lie past them are cut into
// runs again.
std::atomic<size_t> g_runs_kept{size_t{1} << 17};

// The runs of the image counted: how many, the image's length, how many the
// spans up to each one hold (to), and the first of them in order (found, up
// to g_runs_kept).
struct HeldRuns {
  uint64_t count = 0, size = 4;
  std::vector<uint64_t> to;
  std::vector<HeldRun> found;
};

// Puts the image of the spans that are not fresh into the side file (their
// runs of changed bytes, each with the hash of the run as written and its
// bytes as they were: of[k] the held page of spans[k], the bytes it had
// told by filed), then the first bytes that name it. The runs were counted
// (runs); they are written through buffer (capacity bytes, at least
// kHeldPieceMin) as it fills, so that the image takes no memory of its own
// length, however many pages are held.
bool keep_held_image(VdbUndo* u, const std::vector<VdbHeldSpan>& spans, const std::vector<const VdbHeldSpan*>& of,
                     FiledPages& filed, const HeldRuns& runs, uint8_t* buffer, size_t capacity) {
  const uint64_t size = runs.size;
  if (size > kVdbUndoHeldMax || capacity < kHeldPieceMin) return false;
  uint8_t head[kHashesAt] = {};
  std::memcpy(head, kHeldMagic, 4);
  put_be(head + kLengthAt, static_cast<uint32_t>(size), 4);
  put_be64(head + kPositionAt, kVdbUndoHeldAt);
  HashStream check(static_cast<size_t>(size), hash_bytes(head, 16));
  uint64_t written = 0;
  size_t used = 0;
  bool ok = true;
  const auto flush = [&] {
    size_t put = 0;
    ok = ok && plat::plat_write_at(u->file, kVdbUndoHeldAt + written, buffer, used, put) && put == used;
    check.add(buffer, used);
    written += used;
    used = 0;
  };
  put_be(buffer, static_cast<uint32_t>(runs.count), 4);
  used = 4;
  for (size_t k = 0; k < spans.size() && ok; ++k) {
    const VdbHeldSpan& s = spans[k];
    if (s.fresh) continue;
    const uint8_t* page = filed.of(*of[k]);
    if (page == nullptr) {
      ok = false;
      break;
    }
    const uint8_t* was = page + (s.position - of[k]->position);
    const auto put = [&](size_t from, size_t to) {
      const size_t n = to - from;
      if (!ok) return;
      if (capacity - used < kHeldRunHead + n) flush();
      uint8_t* out = buffer + used;
      put_be64(out, s.position + from);
      put_be(out + 8, static_cast<uint32_t>(n), 4);
      put_be64(out + 12, hash_bytes(s.now + from, n));
      std::memcpy(out + kHeldRunHead, was + from, n);
      used += kHeldRunHead + n;
    };
    if (runs.to[k] <= runs.found.size()) {
      for (uint64_t r = k == 0 ? 0 : runs.to[k - 1]; r < runs.to[k]; ++r) put(runs.found[r].from, runs.found[r].to);
    } else {
      span_runs(s.position, s.now, was, s.length, put);
    }
  }
  if (ok) flush();
  if (!ok || written != size) return false;
  put_be64(head + kCheckAt, check.finish());
  size_t put = 0;
  if (!plat::plat_write_at(u->file, 0, head, sizeof head, put) || put != sizeof head) return false;
  u->pending = true;
  u->position = 0;
  u->end = UINT64_MAX;  // any later write of the holding empties it first
  return true;
}

// Reads the runs of a batch's image (n bytes, at least 4, at kVdbUndoHeldAt
// of the side file) back through buffer (capacity bytes, at least
// kHeldPieceMin), a piece at a time, and calls run(position, length, hash,
// bytes) for each in order: bytes are the run's bytes before the
// write-out, hash the hash of them as it leaves them. check, when given,
// takes every byte of the image, in order. False when the image could not
// be read whole, when a run does not lie inside it and inside one 4 KB
// block, or when run returned false (which stops the reading); the runs
// before were called.
template <class Run>
bool read_held_runs(VdbUndo* u, uint32_t n, uint8_t* buffer, size_t capacity, HashStream* check, Run&& run) {
  uint64_t read = 0;        // of the image, so far
  size_t have = 0, at = 0;  // bytes in buffer; where the next run's head lies there
  // Makes sure the buffer holds `need` bytes from at on.
  const auto fill = [&](size_t need) {
    if (have - at >= need) return true;
    std::memmove(buffer, buffer + at, have - at);
    have -= at;
    at = 0;
    const auto want = static_cast<size_t>(std::min<uint64_t>(capacity - have, n - read));
    size_t got = 0;
    if (want > 0 && (!plat::plat_read_at(u->file, kVdbUndoHeldAt + read, buffer + have, want, got) || got != want))
      return false;
    if (check != nullptr) check->add(buffer + have, want);
    read += want;
    have += want;
    return have >= need;
  };
  if (!fill(4)) return false;
  const uint32_t count = get_be(buffer, 4);
  at = 4;
  if (count > (n - 4) / kHeldRunHead) return false;
  for (uint32_t k = 0; k < count; ++k) {
    if (!fill(kHeldRunHead)) return false;
    const uint64_t position = get_be64(buffer + at);
    const uint32_t length = get_be(buffer + at + 8, 4);
    if (length == 0 || length > kBlock || position > UINT64_MAX - length ||
        block_count(position, position + length) != 1 || !fill(kHeldRunHead + length))
      return false;
    if (!run(position, length, get_be64(buffer + at + 12), buffer + at + kHeldRunHead)) return false;
    at += kHeldRunHead + length;
  }
  // Bytes after the last run are the check's too.
  while (check != nullptr && read < n) {
    at = have;
    if (!fill(1)) return false;
  }
  return true;
}

// Puts the first `runs` runs of a batch's image (n bytes) back into the
// table file as they were, the image read back from the side file through
// buffer (capacity bytes): one write a run, in the image's order, going on
// past a write that fails. False when a write failed or the image could not
// be read.
bool put_back_held(VdbTable* t, VdbUndo* u, uint32_t n, uint64_t runs, uint8_t* buffer, size_t capacity) {
  uint64_t k = 0;
  bool back = true;
  const bool whole =
      runs == 0 || read_held_runs(u, n, buffer, capacity, nullptr,
                                  [&](uint64_t position, uint32_t length, uint64_t, const uint8_t* old) {
                                    back = write_whole(t, position, old, length) && back;
                                    return ++k < runs;
                                  });
  return back && (whole || k == runs);
}

// A batch's image the side file holds (its first bytes read into head):
// when the table file holds some of its runs as written and others as they
// were, they all go back. False when they could not be put back.
bool recover_held(VdbTable* t, VdbUndo* u, const uint8_t* head) {
  const uint32_t n = get_be(head + kLengthAt, 4);
  if (n < 4 || n > kVdbUndoHeldMax || get_be64(head + kPositionAt) != kVdbUndoHeldAt) return true;
  std::unique_ptr<uint8_t[]> own;
  size_t capacity = 0;
  uint8_t* const buffer = image_buffer(own, &capacity);
  if (buffer == nullptr) return false;  // it stays for a writer with the memory to read it
  // Each run, checked to lie inside the image and inside one block, as the
  // file holds it: as the write-out leaves it, or as it was.
  HashStream check(n, hash_bytes(head, 16));
  bool any_new = false, any_old = false;
  uint8_t now[kBlock];
  const bool sound = read_held_runs(
      u, n, buffer, capacity, &check, [&](uint64_t position, uint32_t length, uint64_t hash, const uint8_t* old) {
        if (!filed_bytes(t, position, length, now, true)) return false;
        const bool was = std::memcmp(now, old, length) == 0;
        const bool is = hash_bytes(now, length) == hash;
        any_old = any_old || (was && !is);
        any_new = any_new || (is && !was);
        return was || is;  // neither: not the file the image was taken of
      });
  if (!sound || get_be64(head + kCheckAt) != check.finish() || !any_new || !any_old) return true;
  return put_back_held(t, u, n, UINT64_MAX, buffer, capacity);
}
}  // namespace

long vdb_undo_pwrite(VdbTable* t, uint64_t position, const void* buffer, uint32_t length) {
  if (t->batch != nullptr) {
    if (t->undo != nullptr) t->undo->count_header_last = false;
    return vdb_batch_pwrite(t, position, buffer, length);
  }
  count_before_write(t);
  return count_after_write(t, guarded_pwrite(t, position, buffer, length), length);
}

long vdb_undo_pwrite_fresh(VdbTable* t, uint64_t position, const void* buffer, uint32_t length) {
  if (t->batch != nullptr) {
    if (t->undo != nullptr) t->undo->count_header_last = false;
    return vdb_batch_pwrite(t, position, buffer, length);
  }
  count_before_write(t);
  return count_after_write(t, fresh_pwrite(t, position, buffer, length), length);
}

bool vdb_undo_image_seen(VdbTable* t) {
  VdbUndo* u = side(t, false);
  return side_usable(u) && !seen_empty(u);
}

bool vdb_undo_side_ready(VdbTable* t) { return t->header_locked && side_usable(side(t, false)); }

StatusCode vdb_undo_write_held(VdbTable* t, const std::vector<VdbHeldSpan>& pages) {
  VdbUndo* const u = t->header_locked ? side(t, false) : nullptr;
  const auto refuse = [u] {
    if (u != nullptr) u->count_failed = true;
    return kVdbStatusWriteShort;
  };
  // Each page's changed bytes against the file's, and the page they lie in;
  // the image's runs counted as they come, with how many of them the spans
  // up to each one hold, the first of them kept.
  FiledPages filed(t);
  std::vector<VdbHeldSpan> spans;
  std::vector<const VdbHeldSpan*> of;
  HeldRuns runs;
  const size_t runs_kept = g_runs_kept.load();
  for (const VdbHeldSpan& p : pages) {
    const uint8_t* was = filed.of(p);
    if (was == nullptr) return refuse();
    const auto first = static_cast<uint32_t>(same_before(p.now, was, p.length));
    if (first == p.length) continue;
    const auto last = p.length - static_cast<uint32_t>(same_after(p.now + first, was + first, p.length - first));
    spans.push_back(VdbHeldSpan{p.position + first, last - first, p.now + first, p.fresh});
    of.push_back(&p);
    if (!p.fresh)
      span_runs(p.position + first, p.now + first, was + first, last - first, [&](size_t from, size_t to) {
        if (runs.found.size() == runs.count && runs.count < runs_kept)
          runs.found.push_back(HeldRun{static_cast<uint32_t>(from), static_cast<uint32_t>(to)});
        ++runs.count;
        runs.size += kHeldRunHead + (to - from);
      });
    runs.to.push_back(runs.count);
  }
  if (spans.empty()) return filed.intact() ? kStatusOk : refuse();
  // The held writes' own account of the row count's state stands (the
  // header last or not); exact is withdrawn before the first write.
  const bool header_last = u != nullptr && u->count_header_last;
  count_before_write(t);
  if (u != nullptr) u->count_header_last = header_last;
  size_t named = 0, single = spans.size();
  bool one_block = true;
  for (size_t k = 0; k < spans.size(); ++k) {
    if (spans[k].fresh) continue;
    ++named;
    single = k;
    one_block = one_block && !crosses(spans[k].position, spans[k].length);
  }
  const bool imaged = named > 1 || !one_block;
  // The image goes to the side file through the buffer the writes below
  // gather their spans in (or a small one of its own, without it). Without
  // one, a single change inside one block is kept here for its put-back.
  uint8_t* const joined = joined_buffer();
  uint8_t kept[kBlock];
  if (imaged) {
    std::unique_ptr<uint8_t[]> own;
    size_t capacity = 0;
    uint8_t* const buffer = image_buffer(own, &capacity);
    if (!side_usable(u) || !settle_overlap(t, 0, UINT64_MAX) ||
        !keep_held_image(u, spans, of, filed, runs, buffer, capacity))
      return refuse();
  } else {
    if (!settle_overlap(t, 0, UINT64_MAX)) return refuse();
    if (single < spans.size()) {
      const uint8_t* page = filed.of(*of[single]);
      if (page == nullptr) return refuse();
      std::memcpy(kept, page + (spans[single].position - of[single]->position), spans[single].length);
    }
  }
  // What the mapping showed was the file's: else nothing is written.
  if (!filed.intact()) {
    if (imaged) side_empty(u);
    return refuse();
  }
  // Spans of pages next to each other (of the same kind) go down in one
  // write, gathered here, up to kHeldWriteMax bytes (each span alone
  // without the buffer's memory).
  size_t done = 0;
  while (done < spans.size()) {
    size_t end = done + 1;
    while (joined != nullptr && end < spans.size() && spans[end].fresh == spans[done].fresh &&
           of[end]->position == of[end - 1]->position + of[end - 1]->length &&
           spans[end].position + spans[end].length - spans[done].position <= kHeldWriteMax)
      ++end;
    const uint64_t from = spans[done].position;
    const uint64_t to = spans[end - 1].position + spans[end - 1].length;
    const uint8_t* bytes = spans[done].now;
    if (end > done + 1) {
      for (size_t k = done; k < end; ++k) {
        // The page's part: from the first span's first change or the page's
        // start, to the last span's last change or the page's end.
        const VdbHeldSpan& s = spans[k];
        const VdbHeldSpan& page = *of[k];
        const uint64_t a = k == done ? s.position : page.position;
        const uint64_t b = k + 1 == end ? s.position + s.length : page.position + page.length;
        std::memcpy(joined + (a - from), page.now + (a - page.position), static_cast<size_t>(b - a));
      }
      bytes = joined;
    }
    // Bytes the file names nowhere yet go in pieces (fresh_pwrite says
    // why); bytes it holds already go in one write, which walks each of the
    // kernel's units it touches once, however long the units are.
    const auto length = static_cast<uint32_t>(to - from);
    const bool written = spans[done].fresh ? pieces_pwrite(t, from, bytes, length) == static_cast<long>(length)
                                           : write_whole(t, from, bytes, length);
    if (!written) {
      done = end - 1;  // the spans of the failed write go back with the rest
      break;
    }
    done = end;
  }
  if (done == spans.size()) {
    if (imaged) side_empty(u);
    return kStatusOk;
  }
  // The spans written, and the one that failed, go back as they were: the
  // image's runs of them, read back from the side file (the writes' buffer
  // is free now), or the single change kept. Fresh spans need none.
  const int error = get_errno();
  bool back = true;
  if (imaged) {
    std::unique_ptr<uint8_t[]> own;
    size_t capacity = 0;
    uint8_t* const buffer = image_buffer(own, &capacity);
    back = buffer != nullptr && put_back_held(t, u, static_cast<uint32_t>(runs.size), runs.to[done], buffer, capacity);
  } else if (single <= done) {
    back = write_whole(t, spans[single].position, kept, spans[single].length);
  }
  if (back && imaged) side_empty(u);
  // An image whose spans could not all go back stays for the next writer,
  // which puts them back as it takes the header lock.
  if (!back && u != nullptr) u->pending = false;
  if (u != nullptr) u->count_failed = true;
  set_errno(error);
  return kVdbStatusWriteShort;
}

StatusCode vdb_undo_recover(VdbTable* t) {
  VdbUndo* u = side(t, true);
  if (u != nullptr) count_holding_reset(u);
  // Something no writer made holds the side file's name and could not be
  // taken away: the writer does not go on without its protection.
  if (u != nullptr && u->writer && u->foreign) return kVdbUndoStatusSideForeign;
  if (!side_usable(u)) return kStatusOk;
  // A writer stopped in its change (killed, or failed), or cut inside a
  // write (below): the count is not known. Most often all there is to it:
  // the first bytes say no image is pending.
  const uint8_t state = count_state(u);
  if (state == kCountChanging) count_store_state(u, kCountUnknown);
  if (seen_empty(u)) return kStatusOk;
  std::vector<uint8_t>& image = u->image;
  image.resize(kHashesAt);
  size_t got = 0;
  const bool read = plat::plat_read_at(u->file, 0, image.data(), kHashesAt, got);
  const bool held = read && got >= kHashesAt && std::memcmp(image.data(), kHeldMagic, sizeof kHeldMagic) == 0;
  if (read && !held && (got < sizeof kMagic || std::memcmp(image.data(), kMagic, sizeof kMagic) != 0))
    return kStatusOk;
  u->count_mended = true;
  if (state == kCountExact) count_store_state(u, kCountUnknown);
  if (held) {
    uint8_t head[kHashesAt];
    std::memcpy(head, image.data(), sizeof head);
    if (!recover_held(t, u, head)) return kVdbStatusWriteShort;
    return side_empty(u) ? kStatusOk : kVdbStatusWriteShort;
  }
  // An image cut short, damaged, or of a length no write has: no write
  // followed it, or it is not one; it goes.
  const uint32_t n = read && got >= kHashesAt ? get_be(image.data() + kLengthAt, 4) : 0;
  const uint64_t position = read && got >= kHashesAt ? get_be64(image.data() + kPositionAt) : 0;
  // The image is what its header says it is; an earlier, longer image may
  // lie on behind it.
  const size_t whole = n >= 2 && n <= kSpanMax && position <= UINT64_MAX - n
                           ? kHashesAt + 8 * block_count(position, position + n) + n
                           : 0;
  bool sound = whole != 0;
  if (sound) {
    image.resize(whole);
    size_t rest = 0;
    sound = plat::plat_read_at(u->file, kHashesAt, image.data() + kHashesAt, whole - kHashesAt, rest) &&
            rest == whole - kHashesAt &&
            get_be64(image.data() + kCheckAt) ==
                hash_bytes(image.data() + kHashesAt, whole - kHashesAt, hash_bytes(image.data(), 16));
  }
  if (sound) {
    const uint64_t end = position + n;
    const uint8_t* old = image.data() + kHashesAt + 8 * block_count(position, end);
    std::vector<uint8_t>& now = u->filed;
    now.resize(n);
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
  return side_empty(u) ? kStatusOk : kVdbStatusWriteShort;
}

void vdb_undo_settle(VdbTable* t) {
  VdbUndo* u = t->undo;
  if (u == nullptr) return;
  if (u->pending) side_empty(u);
  // The holding's change is whole when no write of it failed and the header
  // came after its last page: the header's count is the rows' again (a
  // batch dropped before its write-out leaves no fingerprint to store).
  if (u->count_marked && !u->count_failed && u->count_header_last && !u->count_print_owed)
    count_store_exact(u, u->count_rows, u->count_print);
  count_holding_reset(u);
}

uint64_t vdb_undo_fingerprint(const uint8_t* bytes, size_t length) { return hash_bytes(bytes, length); }

void vdb_undo_count_header(VdbTable* t, uint32_t rows, const uint8_t* header, size_t length) {
  VdbUndo* u = t->undo;
  if (u == nullptr || !t->header_locked || !u->count_marked) return;
  u->count_header_last = true;
  u->count_rows = rows;
  u->count_print_owed = t->batch != nullptr;
  if (!u->count_print_owed) u->count_print = vdb_undo_fingerprint(header, length);
}

void vdb_undo_count_withdraw(VdbTable* t) { count_before_write(t); }

void vdb_undo_count_check(VdbTable* t, uint32_t rows, const uint8_t* header, size_t length) {
  VdbUndo* u = t->undo;
  // A batch's reads hold its own changes: the header it read as it began
  // was checked.
  if (!t->header_locked || t->batch != nullptr || !side_usable(u)) return;
  uint8_t bytes[kVdbUndoCountSize];
  count_load(u, bytes);
  if (bytes[0] != kCountExact) return;
  const bool same =
      get_be(bytes + kCountRowsAt, 4) == rows && get_be64(bytes + kCountPrintAt) == vdb_undo_fingerprint(header, length);
  if (!same) count_store_state(u, kCountUnknown);
}

VdbCountSeen vdb_undo_count_seen(VdbTable* t) {
  VdbCountSeen seen;
  VdbUndo* u = side(t, false);
  if (!side_readable(u)) return seen;
  uint8_t bytes[kVdbUndoCountSize];
  count_load(u, bytes);
  seen.state = bytes[0] == kCountExact ? VdbCountState::kExact : VdbCountState::kNotExact;
  seen.rows = get_be(bytes + kCountRowsAt, 4);
  seen.fingerprint = get_be64(bytes + kCountPrintAt);
  seen.unlocked_writes = get_be(bytes + kCountWritesAt, 4);
  return seen;
}

void vdb_undo_count_proved(VdbTable* t, const VdbCountSeen& seen, uint32_t rows, uint64_t fingerprint) {
  VdbUndo* u = t->undo;
  // A taking that put a cut write back changed what the walk saw.
  if (!t->header_locked || !side_usable(u) || seen.state == VdbCountState::kNoSide || u->count_mended) return;
  uint8_t bytes[kVdbUndoCountSize];
  count_load(u, bytes);
  if (get_be(bytes + kCountWritesAt, 4) != seen.unlocked_writes) return;
  count_store_exact(u, rows, fingerprint);
  // A later write of the same holding withdraws it again.
  count_holding_reset(u);
}

void vdb_undo_drop(VdbTable* t) {
  VdbUndo* u = t->undo;
  if (u == nullptr) return;
  unmap_mark(u);
  if (u->file.valid()) plat::plat_handle_close(u->file);
  u->~VdbUndo();
  heap_free(u);
  t->undo = nullptr;
}

void vdb_undo_remove(const std::string& path) { plat::plat_file_delete(path + kVdbUndoSuffix); }

size_t vdb_undo_set_image_piece(size_t bytes) { return g_image_piece.exchange(bytes); }

size_t vdb_undo_set_runs_kept(size_t runs) { return g_runs_kept.exchange(runs); }

}  // namespace vorn
