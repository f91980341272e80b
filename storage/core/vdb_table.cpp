// The table handle's format choice and checks, the counted file I/O and the
// per-table metrics (see vdb_table.h).
//
// Counting: every transfer adds to TableIoTotals before it runs (with the
// length asked for), then, when more than 0 bytes moved and the channel has
// a ChannelPerf, to the process's table-file statistics. The data and index
// groups of TableMetrics take the difference of the ChannelPerf counters
// across the transfer, so they hold exactly what the channel layer measured.
// Type-7 reads are served from the file's mapping where it can (vdb_map.h);
// such a read counts on the channel's statistics as the channel's own read
// would, so every count above stays what it was.

#include "storage/core/vdb_table.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/fs/plat_file.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/chan/channel.h"
#include "runtime/config/msgq_conf.h"
#include "runtime/pstat/pstat.h"
#include "runtime/pstat/pstat_layout.h"
#include "runtime/report/msgq.h"
#include "storage/core/vdb_batch.h"
#include "storage/core/vdb_map.h"
#include "storage/core/vdb_undo.h"
#include "storage/t7/vdb7_layout.h"

namespace vorn {
namespace {

TableIoTotals g_totals{};
TableFileStats g_file_stats{};

// ---- Default metric source ------------------------------------------------------------
// The process's performance settings (zero while msgq.conf has no
// [perfmetric] queue).
uint64_t logperiod_configured() { return static_cast<uint64_t>(perf_settings()->logperiod_us); }
uint32_t iotimerfreq_configured() { return static_cast<uint32_t>(perf_settings()->iotimerfreq); }
int32_t chandle_zero(const void*) { return 0; }

void send_msgq(const char* name, const char* const* items, int count) {
  MsgQueueAttr attrs[24];
  if (count > 24) count = 24;
  for (int i = 0; i < count; ++i) {
    attrs[i].text = items[i];
    attrs[i].next = i + 1 < count ? &attrs[i + 1] : nullptr;
  }
  msgq_log(name, count > 0 ? attrs : nullptr);
}

constexpr VdbMetricSource kMetricsDefault = {.metric_on = vdb_metric_on_pstat,
                                             .logperiod = logperiod_configured,
                                             .iotimerfreq = iotimerfreq_configured,
                                             .chandle = chandle_zero,
                                             .send = send_msgq};
const VdbMetricSource* g_metrics = &kMetricsDefault;

Vdb7RowIdLimits limits_of(const VdbTable* t) { return vdb7_rowid_limits(t); }

// Registers the type-7 limits source with the codec before main runs.
const bool g_limits_registered = [] {
  vdb7_rowid_set_limits_source(limits_of);
  return true;
}();

// The first `count` of the six ChannelPerf counters of a channel (read
// bytes, time and operations, then the same of writes), or zeros. A read
// changes only the first three; a write (which may read an undo image
// first) any of them.
constexpr int kReadCounters = 3;
constexpr int kAllCounters = 6;
struct PerfSnapshot {
  uint64_t v[kAllCounters];
};
PerfSnapshot perf_snapshot(const Channel* ch, int count) {
  PerfSnapshot s{};
  if (ch != nullptr && ch->perf != nullptr) {
    const ChannelPerf* p = ch->perf;
    const uint64_t all[kAllCounters] = {p->read.bytes,  p->read.time_us,  p->read.count,
                                        p->write.bytes, p->write.time_us, p->write.count};
    for (int i = 0; i < count; ++i) s.v[i] = all[i];
  }
  return s;
}

// The process statistics step.
void process_step(const Channel* ch, long result, bool write) {
  if (result <= 0 || ch == nullptr || ch->perf == nullptr) return;
  if (write) {
    g_file_stats.write_bytes += static_cast<uint64_t>(result);
    ++g_file_stats.write_count;
  } else {
    g_file_stats.read_bytes += static_cast<uint64_t>(result);
    ++g_file_stats.read_count;
  }
}

enum class Group { kData, kIndex };

void add_group(VdbTable* t, const PerfSnapshot& before, Group group, int count) {
  if (t->metrics == nullptr || t->channel == nullptr || t->channel->perf == nullptr) return;
  const PerfSnapshot after = perf_snapshot(t->channel, count);
  uint64_t* d = group == Group::kData ? &t->metrics->readbytesdata : &t->metrics->readbytesidx;
  for (int i = 0; i < count; ++i) d[i] += after.v[i] - before.v[i];
}

// A read the handle's mapping serves, timed from its start and added to the
// channel's statistics at its end as the channel's own read would be.
struct MappedRead {
  ChannelPerf* perf;
  uint64_t start;
  explicit MappedRead(const Channel* ch)
      : perf(ch != nullptr ? ch->perf : nullptr), start(perf != nullptr && perf->timing ? chan_clock_now() : 0) {}
  long done(Channel* ch, uint32_t length) const {
    ch->flags |= CHAN_WAS_READ;
    if (perf != nullptr) iostat_add(&perf->read, length, perf->timing ? chan_clock_elapsed_us(start) : 0);
    return static_cast<long>(length);
  }
};

// The one read of a table file: from the handle's mapping when it serves
// the bytes (vdb_map.h; an old-format handle's only where `mapped` says so),
// else by the channel. The result is chan_pread's (the bytes read, or -1); a
// read from the mapping adds to the channel's statistics as the channel's
// own read would. With `view`, bytes the mapping serves are not copied:
// *view points at them there (else at buffer, which then holds them).
long table_pread(VdbTable* t, uint64_t position, void* buffer, uint32_t length, const uint8_t** view,
                 bool mapped = false) {
  Channel* ch = t->channel;
  // Bytes within one page the batch holds are that page's, found once;
  // others the batch has a page of are pieced together by it.
  const uint8_t* held = t->batch != nullptr ? vdb_batch_view(t, position, length) : nullptr;
  if (held != nullptr || (t->batch != nullptr && vdb_batch_covers(t, position, length))) {
    const MappedRead read(ch);
    long r = static_cast<long>(length);
    if (held == nullptr)
      r = vdb_batch_pread(t, position, buffer, length, view);
    else if (view != nullptr)
      *view = held;
    else
      std::memcpy(buffer, held, length);
    return r == static_cast<long>(length) ? read.done(ch, length) : r;
  }
  if (!mapped && t->format != kVdbFormat7) {
    if (view != nullptr) *view = static_cast<const uint8_t*>(buffer);
    return chan_pread(ch, position, buffer, length);
  }
  const MappedRead read(ch);
  if (view != nullptr) {
    *view = static_cast<const uint8_t*>(buffer);
    const uint8_t* at = nullptr;
    if (!vdb_map_span(t, position, length, &at)) return chan_pread(ch, position, buffer, length);
    *view = at;
  } else {
    StatusCode s = kStatusOk;
    if (!vdb_map_read(t, position, buffer, length, &s)) return chan_pread(ch, position, buffer, length);
    if (s != kStatusOk) {
      ch->flags |= CHAN_WAS_READ;
      return -1;
    }
  }
  return read.done(ch, length);
}

// table_pread of two pieces, the second not before the first: both from the
// mapping's one span where it holds them (without a batch), or from one page
// a batch holds, else each as table_pread reads it.
// The bytes read (both lengths), or what the failing piece's read gave.
long table_pread_pair(VdbTable* t, uint64_t first_position, void* first, uint32_t first_length,
                      uint64_t second_position, void* second, uint32_t second_length) {
  const uint64_t gap = second_position - first_position;
  if (second_position >= first_position && gap <= UINT32_MAX - second_length) {
    const auto span = static_cast<uint32_t>(gap + second_length);
    const uint8_t* at = t->batch != nullptr ? vdb_batch_view(t, first_position, span) : nullptr;
    const bool mapped = t->batch == nullptr && vdb_map_span(t, first_position, span, &at);
    if (at != nullptr) {
      Channel* ch = t->channel;
      const MappedRead read(ch);
      const uint64_t mark = vdb_map_mark();
      std::memcpy(first, at, first_length);
      std::memcpy(second, at + gap, second_length);
      // A file shortened under the mapping leaves zeros where it had no bytes.
      if (mapped && !vdb_map_intact(t, mark)) {
        ch->flags |= CHAN_WAS_READ;
        return -1;
      }
      return read.done(ch, first_length + second_length);
    }
  }
  const long r = table_pread(t, first_position, first, first_length, nullptr);
  if (r != static_cast<long>(first_length)) return r;
  const long q = table_pread(t, second_position, second, second_length, nullptr);
  return q == static_cast<long>(second_length) ? r + q : q;
}

// One read of length bytes, made by read() (the channel's result).
template <typename Read>
StatusCode counted_read_by(VdbTable* t, uint64_t length, Group group, bool tick, Read read) {
  ++g_totals.reads;
  g_totals.read_bytes += length;
  const auto done = [length](long r) {
    return r >= 0 && static_cast<uint64_t>(r) == length ? kStatusOk : kVdbStatusReadShort;
  };
  // A channel without statistics: the totals are all there is to add to.
  if (t->channel == nullptr || t->channel->perf == nullptr) return done(read());
  const PerfSnapshot before = perf_snapshot(t->channel, kReadCounters);
  const long r = read();
  process_step(t->channel, r, false);
  add_group(t, before, group, kReadCounters);
  if (tick) vdb_metric_tick(t);
  return done(r);
}

StatusCode counted_read(VdbTable* t, uint64_t position, void* buffer, uint32_t length, Group group, bool tick,
                        const uint8_t** view = nullptr, bool direct = false, bool mapped = false) {
  return counted_read_by(t, length, group, tick, [&] {
    if (direct && t->batch != nullptr && vdb_batch_covers(t, position, length))
      return vdb_batch_pread(t, position, buffer, length, nullptr);
    return direct ? chan_pread(t->channel, position, buffer, length)
                  : table_pread(t, position, buffer, length, view, mapped);
  });
}

// A read of length (> 0) bytes the handle's mapping holds as it stands,
// counted as counted_read_by counts it. Without the channel's statistics
// (their usual state) the totals and the channel's mark are all it adds to.
[[gnu::noinline]] StatusCode counted_mapped_timed(VdbTable* t, uint32_t length, Group group, bool tick) {
  return counted_read_by(t, length, group, tick, [t, length] {
    const MappedRead read(t->channel);
    return read.done(t->channel, length);
  });
}
// Reads the mapping served to a channel without statistics: the totals and
// the channel's mark.
[[gnu::always_inline]] inline void mapped_reads_counted(Channel* ch, uint32_t reads, uint64_t bytes) {
  g_totals.reads += reads;
  g_totals.read_bytes += bytes;
  ch->flags |= CHAN_WAS_READ;
}
[[gnu::always_inline]] inline StatusCode counted_mapped(VdbTable* t, uint32_t length, Group group, bool tick) {
  Channel* ch = t->channel;
  if (ch->perf != nullptr) return counted_mapped_timed(t, length, group, tick);
  mapped_reads_counted(ch, 1, length);
  return kStatusOk;
}

[[gnu::noinline]] StatusCode counted_view_read(VdbTable* t, uint64_t position, void* buffer, uint32_t length,
                                               const uint8_t** bytes, Group group, bool tick, bool mapped) {
  return counted_read(t, position, buffer, length, group, tick, bytes, false, mapped);
}

// A view of length bytes (table_pread's `view`): where the handle's mapping
// holds them as it stands, and the handle reads through it (type 7, or
// `mapped`), counted as any read the mapping serves without table_pread's
// steps to find them; else as counted_read reads them. The first is the
// most of a lookup's reads: it is made in the caller's own code.
[[gnu::always_inline]] inline StatusCode counted_view(VdbTable* t, uint64_t position, void* buffer, uint32_t length,
                                                      const uint8_t** bytes, Group group, bool tick, bool mapped) {
  if ((mapped || t->format == kVdbFormat7) && length != 0 && vdb_map_holds(t, position, length)) {
    *bytes = t->map_view + position;
    return counted_mapped(t, length, group, tick);
  }
  return counted_view_read(t, position, buffer, length, bytes, group, tick, mapped);
}

StatusCode counted_write(VdbTable* t, uint64_t position, const void* buffer, uint32_t length, Group group, bool tick,
                         bool fresh = false) {
  ++g_totals.writes;
  g_totals.write_bytes += length;
  const auto write = [&] {
    return fresh ? vdb_undo_pwrite_fresh(t, position, buffer, length) : vdb_undo_pwrite(t, position, buffer, length);
  };
  const auto done = [length](long r) { return r == static_cast<long>(length) ? kStatusOk : kVdbStatusWriteShort; };
  // A channel without statistics: the totals are all there is to add to.
  if (t->channel == nullptr || t->channel->perf == nullptr) return done(write());
  const PerfSnapshot before = perf_snapshot(t->channel, kAllCounters);
  const long r = write();
  process_step(t->channel, r, true);
  add_group(t, before, group, kAllCounters);
  if (tick) vdb_metric_tick(t);
  return done(r);
}

// ---- Metric items -------------------------------------------------------------------------
struct Items {
  char text[24][96];
  const char* ptr[24];
  int count = 0;
  template <typename... A>
  void add(const char* fmt, A... args) {
    if (count >= 24) return;
    std::snprintf(text[count], sizeof text[count], fmt, args...);
    ptr[count] = text[count];
    ++count;
  }
};

// The table item needs the whole path, which may be longer than one piece.
struct TableItem {
  char* text = nullptr;
  explicit TableItem(const char* path) {
    size_t n = std::strlen(path) + 9;
    text = static_cast<char*>(heap_alloc(n));
    if (text != nullptr) std::snprintf(text, n, "table=\"%s\"", path);
  }
  ~TableItem() { heap_free(text); }
};

char mode_letter(const VdbTable* t) { return t->mode != 0 ? t->mode : 'W'; }

long chandle_of(const VdbTable* t) { return g_metrics->chandle(t->environment); }

bool perf_with_path(const VdbTable* t) {
  return t->channel != nullptr && t->channel->perf != nullptr && t->channel->perf->name != nullptr;
}

// Sends name with the table item first and the rest after it.
void send_items(const char* name, const TableItem& table, const Items& rest) {
  if (table.text == nullptr) return;
  const char* all[25];
  all[0] = table.text;
  for (int i = 0; i < rest.count; ++i) all[i + 1] = rest.ptr[i];
  g_metrics->send(name, all, rest.count + 1);
}

}  // namespace

bool vdb_dirty_read_check = false;

// ---- Format choice and checks ---------------------------------------------------------------

void vdb7_set_ops(VdbTable* t) {
  t->ops = &kVdb7Ops;
  t->rowid_codec = vdb7_rowid_codec();
  t->format = kVdbFormat7;
}

void vdb_old_set_ops(VdbTable* t) {
  t->ops = &kVdbOldOps;
  t->rowid_codec = vdb_rowid_codec();
  t->format = kVdbFormatOld;
}

bool vdb_table_is_old_format(const VdbTable* t) { return t != nullptr && t->ops == &kVdbOldOps; }

StatusCode vdb_table_init(VdbTable* t) {
  if (t->old_header == nullptr) {
    auto* header = static_cast<uint8_t*>(heap_alloc(kOld6HeaderLength + kOldHeaderReadExtra));
    if (header == nullptr) return kVdbStatusNoMemInit;
    std::memset(header, 0, kOld6HeaderLength + kOldHeaderReadExtra);
    t->old_header = header;
  }
  t->format = kVdbFormatOld;
  t->header_length = static_cast<int16_t>(kOld6HeaderLength);
  t->channel = nullptr;
  t->modified = 0;
  t->usage_count = 0;
  return kStatusOk;
}

StatusCode vdb_table_check_state(const VdbTable* t, int want_open) {
  if (t == nullptr) return kVdbStatusNoTable;
  if (want_open == 1 && t->state != kVdbStateOpen) return kVdbStatusNotOpen;
  if (want_open == 0 && (t->state & kVdbStateFresh) == 0) return kVdbStatusNotFresh;
  return kStatusOk;
}

StatusCode vdb7_ensure_schema(VdbTable* t) {
  if (t == nullptr || t->format != kVdbFormat7 || t->columns != nullptr || t->ops == nullptr) return kStatusOk;
  return t->ops->vdb_op_load_schema(t, 0);
}

void record_image_copy(VdbTable*, uint8_t* destination, const uint8_t* source, int32_t length, int32_t, int32_t copy) {
  if (copy && length > 0) std::memcpy(destination, source, static_cast<size_t>(length));
}

Vdb7RowIdLimits vdb7_rowid_limits(const VdbTable* t) {
  if (t == nullptr || t->header == nullptr) return Vdb7RowIdLimits{0, 0};
  return Vdb7RowIdLimits{get_be(t->header + kV7HighWaterPage, 4), t->slots_per_page};
}

// ---- Counted I/O ---------------------------------------------------------------------------

StatusCode vdb_file_pread(VdbTable* t, uint64_t position, void* buffer, uint32_t length) {
  return counted_read(t, position, buffer, length, Group::kData, true);
}
StatusCode vdb_file_pread_mapped(VdbTable* t, uint64_t position, void* buffer, uint32_t length) {
  return counted_read(t, position, buffer, length, Group::kData, true, nullptr, false, true);
}
StatusCode vdb_file_preadv(VdbTable* t, uint64_t position, const struct iovec* iov, int n) {
  uint64_t length = 0;
  for (int i = 0; i < n; ++i) length += iov[i].iov_len;
  return counted_read_by(t, length, Group::kData, true, [&] {
    if (t->batch == nullptr || !vdb_batch_covers(t, position, length)) return chan_preadv(t->channel, position, iov, n);
    // Held pages among the bytes: each piece as a read of its own.
    long done = 0;
    for (int i = 0; i < n; ++i) {
      const auto piece = static_cast<uint32_t>(iov[i].iov_len);
      const long r = vdb_batch_pread(t, position + static_cast<uint64_t>(done), iov[i].iov_base, piece, nullptr);
      if (r != static_cast<long>(piece)) return r < 0 && done == 0 ? r : done + std::max(r, 0L);
      done += r;
    }
    return done;
  });
}
StatusCode vdb_file_pread_pair(VdbTable* t, uint64_t first_position, void* first, uint32_t first_length,
                               uint64_t second_position, void* second, uint32_t second_length) {
  return counted_read_by(t, uint64_t{first_length} + second_length, Group::kData, true, [&] {
    return table_pread_pair(t, first_position, first, first_length, second_position, second, second_length);
  });
}
bool vdb_file_view_pair(VdbTable* t, uint64_t first_position, uint32_t first_length, uint64_t second_position,
                        uint32_t second_length, const uint8_t** first, const uint8_t** second) {
  const uint64_t gap = second_position - first_position;
  if (t->format != kVdbFormat7 || t->batch != nullptr || second_position < first_position ||
      gap > UINT32_MAX - second_length || !vdb_map_holds(t, first_position, static_cast<uint32_t>(gap + second_length)))
    return false;
  counted_mapped(t, first_length + second_length, Group::kData, true);
  *first = t->map_view + first_position;
  *second = *first + gap;
  return true;
}
StatusCode vdb_file_pread_direct(VdbTable* t, uint64_t position, void* buffer, uint32_t length) {
  return counted_read(t, position, buffer, length, Group::kData, true, nullptr, true);
}
StatusCode vdb_file_view(VdbTable* t, uint64_t position, void* buffer, uint32_t length, const uint8_t** bytes) {
  // Bytes the handle's mapping holds as it stands (the most of a type-7
  // handle's views: a lookup's nodes and leaves) are served as they lie.
  return counted_view(t, position, buffer, length, bytes, Group::kData, true, false);
}
StatusCode vdb_file_view_mapped(VdbTable* t, uint64_t position, void* buffer, uint32_t length, const uint8_t** bytes) {
  return counted_view(t, position, buffer, length, bytes, Group::kData, true, true);
}
StatusCode vdb_file_pwrite(VdbTable* t, uint64_t position, const void* buffer, uint32_t length) {
  return counted_write(t, position, buffer, length, Group::kData, true);
}
StatusCode vdb_file_pwrite_fresh(VdbTable* t, uint64_t position, const void* buffer, uint32_t length) {
  return counted_write(t, position, buffer, length, Group::kData, true, true);
}
StatusCode vdb_block_pread(VdbTable* t, uint64_t position, void* buffer, uint32_t length) {
  return counted_read(t, position, buffer, length, Group::kIndex, false);
}
StatusCode vdb_block_pread_mapped(VdbTable* t, uint64_t position, void* buffer, uint32_t length) {
  return counted_read(t, position, buffer, length, Group::kIndex, false, nullptr, false, true);
}
StatusCode vdb_block_view_mapped(VdbTable* t, uint64_t position, void* buffer, uint32_t length, const uint8_t** bytes) {
  // An old-format lookup's blocks, where the mapping holds them, as they lie.
  return counted_view(t, position, buffer, length, bytes, Group::kIndex, false, true);
}
void vdb_block_views_counted(VdbTable* t, uint32_t views, uint32_t length) {
  if (views != 0) mapped_reads_counted(t->channel, views, uint64_t{views} * length);
}
StatusCode vdb_block_pwrite(VdbTable* t, uint64_t position, const void* buffer, uint32_t length) {
  return counted_write(t, position, buffer, length, Group::kIndex, false);
}

StatusCode vdb_header_pread(VdbTable* t, uint64_t position, void* buffer, uint32_t length, uint32_t counted) {
  ++g_totals.reads;
  g_totals.read_bytes += counted;
  const long r = table_pread(t, position, buffer, length, nullptr);
  process_step(t->channel, r, false);
  return r == static_cast<long>(length) ? kStatusOk : kVdbStatusReadShort;
}

StatusCode vdb_header_pwrite(VdbTable* t, uint64_t position, const void* buffer, uint32_t length, uint32_t counted) {
  ++g_totals.writes;
  g_totals.write_bytes += counted;
  const long r = vdb_undo_pwrite(t, position, buffer, length);
  process_step(t->channel, r, true);
  return r == static_cast<long>(length) ? kStatusOk : kVdbStatusWriteShort;
}

StatusCode vdb_table_flush(VdbTable* t) {
  if (t == nullptr || t->channel == nullptr) return kVdbStatusWriteShort;
  return plat::plat_file_flush(t->channel->handle) ? kStatusOk : kVdbStatusWriteShort;
}

long vdb_chan_pread_counted(Channel* ch, uint64_t position, void* buffer, size_t length) {
  long r = chan_pread(ch, position, buffer, length);
  process_step(ch, r, false);
  return r;
}
long vdb_table_pread_counted(VdbTable* t, uint64_t position, void* buffer, uint32_t length) {
  // Bytes the mapping holds as it stands, for a channel that keeps no
  // statistics (the record a lookup checks): the copy is the whole read.
  Channel* ch = t->channel;
  StatusCode s = kStatusOk;
  if (ch != nullptr && ch->perf == nullptr && vdb_map_read_held(t, position, buffer, length, &s)) {
    ch->flags |= CHAN_WAS_READ;
    return s == kStatusOk ? static_cast<long>(length) : -1;
  }
  const long r = table_pread(t, position, buffer, length, nullptr, true);
  process_step(t->channel, r, false);
  return r;
}
long vdb_chan_pwrite_counted(Channel* ch, uint64_t position, const void* buffer, size_t length) {
  long r = chan_pwrite(ch, position, buffer, length);
  process_step(ch, r, true);
  return r;
}
long vdb_file_read_counted(Channel* ch, void* buffer, size_t length) {
  long r = chan_read(ch, buffer, length);
  process_step(ch, r, false);
  return r;
}
long vdb_file_write_counted(Channel* ch, const void* buffer, size_t length) {
  long r = chan_write(ch, buffer, length);
  process_step(ch, r, true);
  return r;
}

TableIoTotals& vdb_io_totals() { return g_totals; }

int vdb_table_set_message(VdbTable* t, const char* format, ...) {
  if (t == nullptr) return 0;
  heap_free(t->message);
  t->message = nullptr;
  if (format == nullptr) return 0;
  char text[256];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return 0;
  const size_t length = std::strlen(text);  // at most 255: the rest is cut
  t->message = static_cast<char*>(heap_alloc(length + 1));
  if (t->message == nullptr) return 0;
  std::memcpy(t->message, text, length + 1);
  return static_cast<int>(length);
}
uint8_t* vdb_table_row_scratch(VdbTable* t, uint32_t n) {
  if (t->row_scratch == nullptr || t->row_scratch_size < n) {
    heap_free(t->row_scratch);
    t->row_scratch = static_cast<uint8_t*>(heap_alloc(std::max<uint32_t>(n, 1)));
    t->row_scratch_size = t->row_scratch != nullptr ? std::max<uint32_t>(n, 1) : 0;
  }
  return t->row_scratch;
}

void vdb_table_row_scratch_free(VdbTable* t) {
  heap_free(t->row_scratch);
  t->row_scratch = nullptr;
  t->row_scratch_size = 0;
}

TableFileStats& vdb_file_stats() { return g_file_stats; }

// ---- Metrics -------------------------------------------------------------------------------

int vdb_metric_on_pstat(int n) { return metric_enabled(n) ? 1 : 0; }

int vdb_metric_on(int metric) { return g_metrics->metric_on(metric); }

const VdbMetricSource* vdb_set_metric_source(const VdbMetricSource* source) {
  const VdbMetricSource* old = g_metrics;
  g_metrics = source != nullptr ? source : &kMetricsDefault;
  return old;
}

bool vdb_metrics_attach(VdbTable* t, uint64_t start) {
  const bool io_on = g_metrics->metric_on(kMetricTableIo) != 0;
  bool with_path = true;
  if (start == 0 && g_metrics->metric_on(kMetricTableOpenClose) == 0 && !io_on &&
      g_metrics->metric_on(kMetricDupIndexIo) == 0) {
    if (g_metrics->metric_on(kMetricTotalIo) == 0) return false;
    with_path = false;
  }
  if (t->channel != nullptr) {
    ChannelPerf* p = chan_perf_push(t->channel);
    if (p != nullptr) {
      if (with_path) {
        char* abs = (t->channel->flags & CHAN_NOT_PLAIN_FILE) == 0 && t->channel->name != nullptr
                        ? path_absolute(t->channel->name)
                        : nullptr;
        p->name = abs != nullptr ? abs : t->channel->name;
      }
      p->handle_number = t->handle_number;
      p->timing = io_on ? 1 : 0;
    }
  }
  if (t->metrics == nullptr) {
    t->metrics = static_cast<TableMetrics*>(heap_alloc(sizeof(TableMetrics)));
    if (t->metrics != nullptr) *t->metrics = TableMetrics{};
  }
  return start != 0;
}

void vdb_metric_open(VdbTable* t, uint64_t start) {
  if (!perf_with_path(t)) return;
  const ChannelPerf* p = t->channel->perf;
  TableItem table(p->name);
  Items rest;
  rest.add("handle=%ld", static_cast<long>(p->handle_number));
  rest.add("chandle=%ld", chandle_of(t));
  rest.add("mode=\"%c\"", mode_letter(t));
  rest.add("time=%" PRIu64, chan_clock_elapsed_us(start));
  send_items("vorn.vdb.open", table, rest);
}

void vdb_metric_dupidx(VdbTable* t, const uint8_t* key, uint32_t key_length, int add, uint32_t records,
                       uint32_t record_length, uint64_t blocks, int64_t bytes) {
  if (!perf_with_path(t)) return;
  const ChannelPerf* p = t->channel->perf;
  TableItem table(p->name);
  // The key item may be longer than one piece: built apart.
  std::string keyval = "keyval=\"";
  char hex[3];
  for (uint32_t i = 0; i < key_length; ++i) {
    std::snprintf(hex, sizeof hex, "%02X", key[i]);
    keyval += hex;
  }
  keyval += "\"";
  Items rest;
  rest.add("handle=%ld", static_cast<long>(p->handle_number));
  rest.add("chandle=%ld", chandle_of(t));
  Items tail;
  tail.add("add=%ld", static_cast<long>(add));
  tail.add("reccnt=%u", records);
  tail.add("reclen=%u", record_length);
  tail.add("idxblocks=%" PRIu64, blocks);
  tail.add("idxbytes=%" PRId64, bytes);
  if (table.text == nullptr) return;
  const char* all[9] = {table.text, rest.ptr[0], rest.ptr[1], keyval.c_str(), tail.ptr[0],
                        tail.ptr[1], tail.ptr[2], tail.ptr[3], tail.ptr[4]};
  g_metrics->send("vorn.vdb.dupidxio", all, 9);
}

void vdb_metric_io(VdbTable* t) {
  if (t->channel == nullptr || t->channel->perf == nullptr) return;
  const ChannelPerf* p = t->channel->perf;
  if (!p->timing || p->start == t->metric_report_stamp || p->name == nullptr || t->metrics == nullptr ||
      g_metrics->metric_on(kMetricTableIo) == 0) {
    return;
  }
  const TableMetrics& m = *t->metrics;
  TableItem table(p->name);
  Items rest;
  rest.add("handle=%ld", static_cast<long>(p->handle_number));
  rest.add("chandle=%ld", chandle_of(t));
  rest.add("nread=%" PRIu64, p->read.count);
  rest.add("readbytes=%" PRId64, static_cast<int64_t>(p->read.bytes));
  rest.add("readtime=%" PRIu64, p->read.time_us);
  rest.add("nwrite=%" PRIu64, p->write.count);
  rest.add("writebytes=%" PRId64, static_cast<int64_t>(p->write.bytes));
  rest.add("writetime=%" PRIu64, p->write.time_us);
  rest.add("nreadidx=%" PRIu64, m.nreadidx);
  rest.add("readbytesidx=%" PRId64, static_cast<int64_t>(m.readbytesidx));
  rest.add("readtimeidx=%" PRIu64, m.readtimeidx);
  rest.add("nwriteidx=%" PRIu64, m.nwriteidx);
  rest.add("writebytesidx=%" PRId64, static_cast<int64_t>(m.writebytesidx));
  rest.add("writetimeidx=%" PRIu64, m.writetimeidx);
  rest.add("nreaddata=%" PRIu64, m.nreaddata);
  rest.add("readbytesdata=%" PRId64, static_cast<int64_t>(m.readbytesdata));
  rest.add("readtimedata=%" PRIu64, m.readtimedata);
  rest.add("nwritedata=%" PRIu64, m.nwritedata);
  rest.add("writebytesdata=%" PRId64, static_cast<int64_t>(m.writebytesdata));
  rest.add("writetimedata=%" PRIu64, m.writetimedata);
  rest.add("mode=\"%c\"", mode_letter(t));
  send_items("vorn.vdb.io", table, rest);
}

void vdb_metric_close(VdbTable* t) {
  if (t->metrics != nullptr && perf_with_path(t) && g_metrics->metric_on(kMetricTableOpenClose) != 0) {
    const ChannelPerf* p = t->channel->perf;
    TableItem table(p->name);
    Items rest;
    rest.add("handle=%ld", static_cast<long>(p->handle_number));
    rest.add("chandle=%ld", chandle_of(t));
    send_items("vorn.vdb.close", table, rest);
  }
  perf_log_tick(g_metrics->logperiod(), chan_clock_now());
}

void vdb_metric_tick(VdbTable* t) {
  if (t->channel == nullptr || t->channel->perf == nullptr) return;
  const ChannelPerf* p = t->channel->perf;
  const uint64_t logperiod = g_metrics->logperiod();
  if (p->timing && logperiod != 0 && p->start - t->metric_report_stamp > logperiod) {
    vdb_metric_io(t);
    t->metric_report_stamp = p->start;
  }
  // A frequency of 0 means no periodic log tick.
  const uint32_t freq = g_metrics->iotimerfreq();
  if (freq != 0 && (p->read.count + p->write.count) % freq == 0) {
    perf_log_tick(logperiod, p->timing ? p->start : chan_clock_now());
  }
}

void vdb_metrics_free(VdbTable* t) {
  heap_free(t->metrics);
  t->metrics = nullptr;
}

}  // namespace vorn
