// Sorting, DISTINCT and work files (see sort.h).
//
// States of a sorting node: NEW (result null) -> DELIVERING [first call:
// gather, then end_of_input]; DELIVERING -> NEW-again when a consumer sets
// the binding to 0 [restart: the old sort row set is freed and the input is
// gathered again into the same output row set].
#include "sql/exec/sort.h"

#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "platform/fs/plat_file.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "runtime/report/message.h"
#include "sql/exec/exec.h"
#include "sql/lex/keywords.h"
#include "sql/stmt/statement.h"
#include "storage/field/vdb_field.h"
#include "storage/schema/vdb_column.h"

namespace vorn {

size_t sort_compare_length = 0;

namespace {

size_t g_budget = kSortDefaultBudget;

static_assert(kWorkfileFlags == (CHAN_O_RDWR | CHAN_O_CREAT | CHAN_O_TRUNC));
// Bytes a run reads or writes at a time.
constexpr uint32_t kRunBlock = 65536;
// The engine's event-log levels.
constexpr uint32_t kLevelWarning = 2;
constexpr uint32_t kLevelError = 3;
constexpr uint8_t kNullByte = 0xFF;
// A packed NUMBER's sign bit in its first byte, and a DECIMAL's in its last.
constexpr uint8_t kNumberSignBit = 0x10;
constexpr uint8_t kDecimalSignBit = 0x01;
constexpr int32_t kGroupMark = -1;
constexpr int kRowNumberBytes = 4;
// How many rows ahead delivery from memory fetches a row into the cache.
constexpr uint32_t kDeliverAhead = 8;
// An item's value: the DESC keyword's token when it sorts descending.
constexpr int32_t kTokDescending = keyword_token_of("DESC");

const SortControlReleaseFn kReleaseBefore = rowset_set_sort_release(sort_control_release);

// The work memory kept between sorts (sort_work_take, sort_work_give).
struct WorkBlock {
  void* block;  // null: an empty place
  size_t size;
};
constexpr int kKeptBlocks = 8;
std::mutex g_work_lock;
WorkBlock g_work[kKeptBlocks];
size_t g_work_bytes = 0;

void keys_release(SortControl* c) {
  sort_work_give(c->keys, c->keys_block);
  c->keys = nullptr;
  c->keys_block = 0;
}
void index_release(SortControl* c) {
  sort_work_give(c->index, c->index_block);
  c->index = nullptr;
  c->index_block = 0;
}

// What kind of node gathers: the sizes of its run records and what they
// compare.
struct RunShape {
  uint32_t record;   // bytes of a run record
  uint32_t compare;  // leading bytes compared
  int writes;        // write count a record adds (a sort writes key and row apart)
  int error_open, error_write, error_seek;
};

RunShape sort_shape(const SortControl* c) {
  return {static_cast<uint32_t>(c->key_length + c->record_length),
          static_cast<uint32_t>(c->key_length),
          2,
          kSqlErrSortOpen,
          kSqlErrSortWriteKey,
          kSqlErrSortSeek};
}
RunShape distinct_shape(const SortControl* c) {
  return {static_cast<uint32_t>(c->record_length),
          static_cast<uint32_t>(c->record_length),
          1,
          kSqlErrDistinctOpen,
          kSqlErrDistinctWrite,
          kSqlErrDistinctSeek};
}

int compare_bytes(const uint8_t* a, const uint8_t* b, size_t n) { return std::memcmp(a, b, n); }

// ---- Run I/O ----------------------------------------------------------------------------------

// Collects records and writes them to a work file in blocks.
// The block buffer is the run's own (its read buffer later), so that it
// goes with the run whatever is raised.
struct RunWriter {
  SortRun* run;
  const RunShape* shape;
  uint32_t fill;
  bool first;  // the next record is the run's first: it stays in memory
};

void writer_flush(RunWriter* w) {
  if (w->fill == 0) return;
  const long written = chan_write(w->run->channel, w->run->block, w->fill);
  if (written != static_cast<long>(w->fill)) sql_throw(w->shape->error_write, w->run->channel->name);
  w->fill = 0;
}

// Appends one record (its pieces a and b, b may be empty).
void writer_put(RunWriter* w, const uint8_t* a, uint32_t na, const uint8_t* b, uint32_t nb) {
  if (w->first) {
    std::memcpy(w->run->record, a, na);
    if (nb > 0) std::memcpy(w->run->record + na, b, nb);
    w->first = false;
    return;
  }
  if (w->fill + na + nb > w->run->block_size) writer_flush(w);
  std::memcpy(w->run->block + w->fill, a, na);
  if (nb > 0) std::memcpy(w->run->block + w->fill + na, b, nb);
  w->fill += na + nb;
  TableIoTotals& io = io_counters();
  io.writes += static_cast<uint32_t>(w->shape->writes);
  io.write_bytes += na + nb;
}

// Opens a new run into run with room for one record; the writer appends to
// it.
RunWriter writer_begin(SortRun* run, const RunShape* shape) {
  std::memset(run, 0, sizeof *run);
  run->record = static_cast<uint8_t*>(xmalloc(shape->record));
  // A block holds at least one record.
  run->block_size = std::max(kRunBlock, shape->record);
  run->block = static_cast<uint8_t*>(xmalloc(run->block_size));
  workfile_open(run, kWorkfileFlags, kWorkfileMode, shape->error_open);
  return RunWriter{run, shape, 0, true};
}

// Writes what is left and seeks the work file back to its start.
void writer_end(RunWriter* w) {
  writer_flush(w);
  w->run->block_fill = 0;
  w->run->block_at = 0;
  if (chan_seek64(w->run->channel, 0, 0) != 0) sql_throw(w->shape->error_seek, w->run->channel->name);
}

void run_close(SortRun* run) {
  if (run->channel != nullptr) chan_close(run->channel);
  xfree(run->record);
  xfree(run->block);
  std::memset(run, 0, sizeof *run);
}

// Reads the run's next record into its current-record buffer. False at the
// run's end (the work file is closed and the run emptied). A read that fails,
// or a file that ends inside a record, raises the shape's write error: the
// rows of the run cannot be had.
bool run_next(SortRun* run, const RunShape* shape) {
  uint32_t got = 0;
  while (got < shape->record) {
    if (run->block_at == run->block_fill) {
      const long n = chan_read(run->channel, run->block, run->block_size);
      if (n < 0 || (n == 0 && got > 0)) sql_throw(shape->error_write, "temporary file read");
      if (n == 0) {
        run_close(run);
        return false;
      }
      run->block_fill = static_cast<uint32_t>(n);
      run->block_at = 0;
    }
    const uint32_t take = std::min(shape->record - got, run->block_fill - run->block_at);
    std::memcpy(run->record + got, run->block + run->block_at, take);
    run->block_at += take;
    got += take;
  }
  TableIoTotals& io = io_counters();
  io.reads += 1;
  io.read_bytes += shape->record;
  return true;
}

// Drops the emptied runs from the control's list, keeping the others in order.
void runs_compact(SortControl* c) {
  int32_t kept = 0;
  for (int32_t i = 0; i < c->run_count; ++i) {
    if (c->runs[i].channel == nullptr) continue;
    if (kept != i) {
      c->runs[kept] = c->runs[i];
      std::memset(&c->runs[i], 0, sizeof c->runs[i]);
    }
    ++kept;
  }
  c->run_count = kept;
}

// The open run whose current record is smallest (the earliest run on equal
// records), or -1.
int32_t smallest_run(const SortControl* c, uint32_t compare) {
  int32_t best = -1;
  for (int32_t i = 0; i < c->run_count; ++i) {
    if (c->runs[i].channel == nullptr) continue;
    if (best < 0 || compare_bytes(c->runs[i].record, c->runs[best].record, compare) < 0) best = i;
  }
  return best;
}

// Merges every run into one, so that a new run can be opened without passing
// the bound of open work files.
void runs_merge(SortControl* c, const RunShape* shape) {
  RunWriter w = writer_begin(&c->merged, shape);
  for (int32_t i; (i = smallest_run(c, shape->compare)) >= 0;) {
    writer_put(&w, c->runs[i].record, shape->record, nullptr, 0);
    run_next(&c->runs[i], shape);
  }
  writer_end(&w);
  runs_compact(c);
  c->runs[0] = c->merged;
  std::memset(&c->merged, 0, sizeof c->merged);
  c->run_count = 1;
}

// ---- Sort items and keys ------------------------------------------------------------------------

bool equal_case_blind(const char* a, const char* b) {
  for (;; ++a, ++b) {
    char x = *a;
    char y = *b;
    if (x >= 'a' && x <= 'z') x = static_cast<char>(x - 'a' + 'A');
    if (y >= 'a' && y <= 'z') y = static_cast<char>(y - 'a' + 'A');
    if (x != y) return false;
    if (x == '\0') return true;
  }
}

// The column of the sort row set an item names, or raises.
int32_t item_column(const ParseNode* item, const RowSet* rs) {
  const int32_t columns = rowset_column_count(rs);
  if (item->kind == NODE_ORDER_POSITION) {
    const ParseNode* literal = item->right;
    const int64_t position = literal != nullptr && literal->kind == NODE_INTEGER ? literal->aux : 0;
    if (position < 1 || position > columns) sql_raise(kSqlErrSortBadColumn);
    return static_cast<int32_t>(position - 1);
  }
  if (item->kind != NODE_ORDER_NAME) sql_raise(kSqlErrSortItemKind);
  const ParseNode* reference = item->right;
  const char* name = node_text(reference);
  // A qualified name (g.GRP) takes the column of the table it names, so that
  // the tables of a join that have columns of one name group and sort by the
  // one written; otherwise, and when no column is the named table's, the
  // first column of that name.
  const char* qualifier = reference != nullptr && reference->left != nullptr ? node_text(reference->left) : nullptr;
  int32_t first = -1;
  if (name != nullptr) {
    for (int32_t i = 0; i < columns; ++i) {
      const char* column = column_name(&rs->columns[i].desc);
      if (column == nullptr || !equal_case_blind(column, name)) continue;
      if (rowset_column_owner_named(rs->columns[i], qualifier)) return i;
      if (first < 0) first = i;
    }
  }
  if (first >= 0) return first;
  sql_raise(kSqlErrSortNotFound, name);
}

// Fills the control's items from the node's item list (first written first)
// and its key length.
void items_build(SortControl* c, const ParseNode* list, const RowSet* rs) {
  c->item_count = 0;
  c->key_length = 0;
  for (const ParseNode* item = list; item != nullptr; item = item->left) {
    if (c->item_count == kSortMaxItems) sql_raise(kSqlErrSortTooMany);
    const int32_t column = item_column(item, rs);
    const ColumnDesc& d = rs->columns[column].desc;
    SortItem& it = c->items[c->item_count++];
    it.type = d.type;
    it.flags = static_cast<uint8_t>(d.flags);
    it.offset = d.position;
    it.length = d.length + (d.type == kColumnDecimal ? 1 : 0);
    it.descending = item->value == kTokDescending ? 1 : 0;
    it.column = column;
    switch (d.type) {
      case kColumnReal:
        if (d.length != 8) sql_raise(kSqlErrSortRealSize);
        break;
      case kSqlTypeInternalDate:
      case kSqlTypeInternalInt:
        if (d.length != 4) sql_raise(kSqlErrSortIntSize);
        break;
      case kSqlTypeNoValue:
      case kColumnClob:
      case kColumnCblob:
      case kColumnBlob:
        sql_raise(kSqlErrSortBadType);
      default:
        if (d.type >= kSqlTypeCodes) sql_raise(kSqlErrSortBadType);
    }
    c->key_length += it.length;
  }
}

// True when the item's value in the gathered row is NULL: by the NULL flag
// kept with the row, or by its stored NULL form.
bool item_is_null(const SortItem& it, const ColumnDesc& d, const uint8_t* record, int32_t row_length) {
  if (record[row_length + it.column] != 0) return true;
  ColumnDesc at = d;
  at.position = static_cast<uint16_t>(it.offset);
  return field_is_null(record, &at) != 0;
}

// Writes the item's key bytes for the gathered row at out: bytes that
// compare as unsigned bytes in the value's own order.
void item_encode(const SortItem& it, const ColumnDesc& d, const uint8_t* record, int32_t row_length, uint8_t* out) {
  const uint8_t* field = record + it.offset;
  const auto n = static_cast<size_t>(it.length);
  const bool is_unsigned = (it.flags & kColumnFlagUnsigned) != 0;
  if (item_is_null(it, d, record, row_length)) {
    std::memset(out, kNullByte, n);
  } else {
    switch (it.type) {
      case kColumnNumber:
        // Leading sign nibble: a negative value's digits complemented below
        // every positive value's first byte, which gets its high bits set.
        std::memcpy(out, field, n);
        if (!is_unsigned && n > 0) {
          if (field[0] & kNumberSignBit) {
            out[0] = static_cast<uint8_t>(~field[0] & 0x0F);
            for (size_t i = 1; i < n; ++i) out[i] = static_cast<uint8_t>(~field[i]);
          } else {
            out[0] = static_cast<uint8_t>(field[0] | 0xF0);
          }
        }
        break;
      case kColumnDecimal: {
        // A leading byte orders the signs; a negative value's digits are
        // complemented so that larger amounts sort first.
        const size_t m = n - 1;
        const bool negative = !is_unsigned && m > 0 && (field[m - 1] & kDecimalSignBit) != 0;
        out[0] = negative ? 0 : 1;
        for (size_t i = 0; i < m; ++i) out[1 + i] = negative ? static_cast<uint8_t>(~field[i]) : field[i];
        break;
      }
      case kColumnInteger:
        // A signed 4-byte integer: the sign bit flipped puts negatives first.
        std::memcpy(out, field, n);
        if (!is_unsigned && n == 4) out[0] ^= 0x80;
        break;
      case kSqlTypeInternalInt:
        std::memcpy(out, field, n);
        out[0] ^= 0x80;
        break;
      case kColumnBcdDate3: {
        // Two-digit years wrap at the century: the day number keeps the order.
        int32_t jdn = 0;
        if (field_decode_bcd_date(record, &jdn, &d) < 0) {
          std::memset(out, kNullByte, n);
        } else {
          put_be(out, static_cast<uint32_t>(jdn), static_cast<int>(n));
        }
        break;
      }
      case kColumnReal: {
        // Little-endian double: the sign bit set flips every bit, clear
        // flips the sign bit alone; then most significant byte first.
        uint64_t bits = 0;
        for (int i = 7; i >= 0; --i) bits = bits << 8 | field[i];
        bits = (bits >> 63) != 0 ? ~bits : bits | (uint64_t{1} << 63);
        for (int i = 7; i >= 0; --i) {
          out[i] = static_cast<uint8_t>(bits);
          bits >>= 8;
        }
        break;
      }
      default:
        // Texts, hexadecimal, bits, times, DATE, BCDDATE, timestamps and the
        // internal day number: their stored bytes are in their order.
        std::memcpy(out, field, n);
    }
  }
  if (it.descending)
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(~out[i]);
}

}  // namespace

int sort_compare(const void* a, const void* b) {
  const int r = std::memcmp(a, b, sort_compare_length);
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

namespace {

// A key of at most 16 bytes as two numbers, its bytes most significant first
// and zeros after its end: the numbers order as the bytes do.
struct PackedKey {
  uint64_t high;
  uint64_t low;
};
constexpr size_t kPackedKeyBytes = 16;

uint8_t packed_byte(const PackedKey& k, size_t i) {
  return static_cast<uint8_t>(i < 8 ? k.high >> (56 - 8 * i) : k.low >> (56 - 8 * (i - 8)));
}

// Sorts count keys of width bytes into ascending order of their bytes
// compared unsigned, as sort_compare orders them. The keys come in the order
// of their row numbers (their last bytes), so a stable sort on the key bytes
// before them gives that order: a radix sort, last byte first, that passes
// over the bytes in which every key is alike. Keys too long to pack go to
// the library sort.
void keys_sort(uint8_t* keys, uint32_t count, size_t width) {
  if (width > kPackedKeyBytes) {
    sort_compare_length = width;
    std::qsort(keys, count, width, sort_compare);
    return;
  }
  const size_t sorted = width - kRowNumberBytes;
  size_t from_block = 0;
  size_t to_block = 0;
  auto* from = static_cast<PackedKey*>(sort_work_take(sizeof(PackedKey) * count, &from_block));
  auto* to = static_cast<PackedKey*>(sort_work_take(sizeof(PackedKey) * count, &to_block));
  for (uint32_t r = 0; r < count; ++r) {
    uint8_t bytes[kPackedKeyBytes] = {};
    std::memcpy(bytes, keys + width * r, width);
    from[r] = PackedKey{get_be64(bytes), get_be64(bytes + 8)};
  }
  for (size_t i = sorted; i-- > 0;) {
    uint32_t start[256] = {};
    for (uint32_t r = 0; r < count; ++r) ++start[packed_byte(from[r], i)];
    if (count > 0 && start[packed_byte(from[0], i)] == count) continue;  // every key alike here
    uint32_t at = 0;
    for (uint32_t& s : start) at += std::exchange(s, at);
    for (uint32_t r = 0; r < count; ++r) to[start[packed_byte(from[r], i)]++] = from[r];
    std::swap(from, to);
    std::swap(from_block, to_block);
  }
  for (uint32_t r = 0; r < count; ++r) {
    uint8_t bytes[kPackedKeyBytes];
    put_be64(bytes, from[r].high);
    put_be64(bytes + 8, from[r].low);
    std::memcpy(keys + width * r, bytes, width);
  }
  sort_work_give(from, from_block);
  sort_work_give(to, to_block);
}

// Builds the items and the sorted keys of the count rows of the buffer (key
// length + 4 bytes each: the items' encodings, then the row number) and the
// index: row numbers in key order; with group, -1 after each group of equal
// keys, the last included (c->size becomes rows + groups). The keys stay in
// c->keys.
void sort_build_keys(SortControl* c, const RowSet* rs, const ParseNode* list, bool group) {
  items_build(c, list, rs);
  const uint32_t rows = c->count;
  const size_t width = static_cast<size_t>(c->key_length) + kRowNumberBytes;
  keys_release(c);
  index_release(c);
  c->keys = static_cast<uint8_t*>(sort_work_take(width * rows, &c->keys_block));
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* record = rs->row + static_cast<size_t>(r) * static_cast<size_t>(c->record_length);
    uint8_t* key = c->keys + width * r;
    uint8_t* at = key;
    for (int32_t i = 0; i < c->item_count; ++i) {
      const SortItem& it = c->items[i];
      item_encode(it, rs->columns[it.column].desc, record, rs->row_length, at);
      at += it.length;
    }
    put_be(at, r, kRowNumberBytes);
  }
  // The row number takes part: equal keys keep the order of their rows.
  keys_sort(c->keys, rows, width);
  sort_compare_length = static_cast<size_t>(c->key_length);
  uint32_t groups = 0;
  if (group)
    for (uint32_t r = 0; r < rows; ++r)
      if (r + 1 == rows || compare_bytes(c->keys + width * r, c->keys + width * (r + 1), c->key_length) != 0) ++groups;
  c->size = rows + groups;
  c->index = static_cast<int32_t*>(sort_work_take(sizeof(int32_t) * c->size, &c->index_block));
  uint32_t e = 0;
  for (uint32_t r = 0; r < rows; ++r) {
    const uint8_t* key = c->keys + width * r;
    c->index[e++] = static_cast<int32_t>(get_be(key + c->key_length, kRowNumberBytes));
    if (group && (r + 1 == rows || compare_bytes(key, key + width, c->key_length) != 0)) c->index[e++] = kGroupMark;
  }
}

const uint8_t* record_at(const RowSet* rs, const SortControl* c, uint32_t row) {
  return rs->row + static_cast<size_t>(row) * static_cast<size_t>(c->record_length);
}

// Writes the buffer of a sorting node as a sorted run.
void sort_write_run(ParseNode* node, RowSet* rs, SortControl* c) {
  if (c->run_count == kSortOpenRuns) {
    const RunShape merge_shape = sort_shape(c);
    runs_merge(c, &merge_shape);
  }
  sort_build_keys(c, rs, node->right, false);
  const RunShape shape = sort_shape(c);
  SortRun* run = &c->runs[c->run_count];
  RunWriter w = writer_begin(run, &shape);
  const size_t width = static_cast<size_t>(c->key_length) + kRowNumberBytes;
  for (uint32_t r = 0; r < c->count; ++r) {
    const uint8_t* key = c->keys + width * r;
    writer_put(&w, key, static_cast<uint32_t>(c->key_length), record_at(rs, c, get_be(key + c->key_length, 4)),
               static_cast<uint32_t>(c->record_length));
  }
  ++c->run_count;
  writer_end(&w);
  keys_release(c);
  index_release(c);
  c->count = 0;
  c->size = 0;
}

// Writes the buffer of a DISTINCT node as a sorted run (equal rows once).
void distinct_write_run(SortControl* c, RowSet* rs) {
  const RunShape shape = distinct_shape(c);
  if (c->run_count == kSortOpenRuns) runs_merge(c, &shape);
  sort_compare_length = static_cast<size_t>(c->record_length);
  std::qsort(rs->row, c->count, static_cast<size_t>(c->record_length), sort_compare);
  SortRun* run = &c->runs[c->run_count];
  RunWriter w = writer_begin(run, &shape);
  for (uint32_t r = 0; r < c->count; ++r) {
    const uint8_t* record = record_at(rs, c, r);
    if (r > 0 && compare_bytes(record, record_at(rs, c, r - 1), shape.record) == 0) continue;
    writer_put(&w, record, shape.record, nullptr, 0);
  }
  ++c->run_count;
  writer_end(&w);
  c->count = 0;
  c->size = 0;
}

// Makes room for one more row in a full buffer: grows it within the budget,
// or (past the budget, or when memory ran short) writes a run.
void buffer_full(ParseNode* node, RowSet* rs, SortControl* c, bool distinct) {
  const size_t grown = c->buffer_size + kSortBufferStep;
  if (grown <= g_budget && c->growth_failed == 0) {
    // A block taken from the work memory may hold the growth already.
    void* moved = grown <= c->buffer_block ? rs->row : heap_realloc(rs->row, grown);
    if (moved != nullptr) {
      rs->row = static_cast<uint8_t*>(moved);
      c->buffer = rs->row;
      c->buffer_block = std::max(c->buffer_block, grown);
      c->buffer_size = grown;
      c->capacity = static_cast<uint32_t>(grown / static_cast<size_t>(c->record_length));
      return;
    }
    print_message(kLevelWarning, distinct ? "dataserve running low on memory 2" : "dataserve running low on memory 1");
    c->growth_failed = 1;
  }
  if (distinct) {
    distinct_write_run(c, rs);
  } else {
    sort_write_run(node, rs, c);
  }
}

// The sort row set of node: every column of the source, a control, and a
// gathering buffer within the budget that holds at least one row.
RowSet* sort_rowset_new(ParseNode* node, const RowSet* source) {
  const int32_t columns = rowset_column_count(source);
  RowSet* rs = sql_colset_new(node);
  rs->columns = columns_clone(source->columns, columns);
  rs->column_slots = columns + 1;
  rs->row_length = source->row_length;
  auto* c = static_cast<SortControl*>(xmalloc(sizeof(SortControl)));
  std::memset(static_cast<void*>(c), 0, sizeof *c);
  rs->sort_control = c;
  c->record_length = source->row_length + columns;
  if (c->record_length <= 0) c->record_length = 1;
  size_t size = std::min(kSortBufferStep, g_budget);
  if (size < static_cast<size_t>(c->record_length)) size = static_cast<size_t>(c->record_length);
  // The buffer is the control's: it goes back to the work memory with it.
  rs->row = static_cast<uint8_t*>(sort_work_take(size, &c->buffer_block, true));
  rs->row_borrowed = 1;
  c->buffer = rs->row;
  c->buffer_size = size;
  c->capacity = static_cast<uint32_t>(size / static_cast<size_t>(c->record_length));
  node->binding = rs;
  return rs;
}

// Copies the source's current row and NULL flags into the buffer's next
// slot. A column NULL by its flag gets 0xFF bytes, whatever bytes it held,
// so that equal rows compare equal.
void gather_row(RowSet* rs, SortControl* c, const RowSet* source) {
  uint8_t* slot = rs->row + static_cast<size_t>(c->count) * static_cast<size_t>(c->record_length);
  if (source->row_length > 0) std::memcpy(slot, source->row, static_cast<size_t>(source->row_length));
  const int32_t columns = rowset_column_count(source);
  for (int32_t i = 0; i < columns; ++i) {
    const RowSetColumn& col = source->columns[i];
    slot[source->row_length + i] = col.null_flag != 0 ? 1 : 0;
    if (col.null_flag != 0 && col.desc.length > 0 && col.desc.position + col.desc.length <= source->row_length)
      std::memset(slot + col.desc.position, kNullByte, static_cast<size_t>(col.desc.length));
  }
  ++c->count;
}

// Gathers the source's current row and every following one: 0 at the end
// of the input, else the source's status (the node stays half gathered).
StatusCode gather_rest(ParseNode* node, RowSet* rs, const RowSet* source_rows, bool distinct) {
  SortControl* c = rs->sort_control;
  for (;;) {
    if (c->count == c->capacity) buffer_full(node, rs, c, distinct);
    gather_row(rs, c, source_rows);
    const StatusCode s = node->left->evaluate(node->left);
    if (s == 0) continue;
    return status_is_end_of_data(s) ? 0 : s;
  }
}

// The output row set of node: the first `shown` columns of the source, one
// after the other (each is copied from its own place in the gathered row).
RowSet* output_rowset_new(ParseNode* node, const RowSet* source, int32_t shown) {
  shown = std::max(0, shown);
  RowSet* out = sql_colset_new(node);
  out->columns = columns_clone(source->columns, shown);
  out->column_slots = shown + 1;
  int32_t offset = 0;
  for (int32_t i = 0; i < shown; ++i) {
    out->columns[i].desc.position = static_cast<uint16_t>(offset);
    offset += std::max<int32_t>(0, out->columns[i].desc.length);
  }
  out->row_length = offset;
  out->row = static_cast<uint8_t*>(xmalloc(offset > 0 ? static_cast<size_t>(offset) : 1));
  node->result = out;
  return out;
}

// Frees the sort row set a restarted node made before (it is on the current
// scope's list when the node runs in the scope it ran in before).
void old_sort_rowset_free(const ParseNode* node) {
  if (sql_current_scope == nullptr) return;
  for (auto* rs = static_cast<RowSet*>(sql_current_scope->right_block); rs != nullptr; rs = rs->next) {
    if (rs->owner == node && rs->sort_control != nullptr && rs != node->result) {
      rowset_free(rs);
      return;
    }
  }
}

// The smallest current key among the memory part (at the delivery position)
// and the runs, or null.
// On equal keys the earliest run wins, and any run wins over the memory
// part, whose rows came last: equal keys keep their input order.
const uint8_t* smallest_key(const SortControl* c, int32_t* run) {
  const auto kl = static_cast<size_t>(c->key_length);
  *run = smallest_run(c, static_cast<uint32_t>(kl));
  const uint8_t* best = *run >= 0 ? c->runs[*run].record : nullptr;
  if (c->count < c->size) {
    const uint8_t* memory = c->keys + (kl + kRowNumberBytes) * c->count;
    if (best == nullptr || compare_bytes(memory, best, kl) < 0) {
      best = memory;
      *run = -1;
    }
  }
  return best;
}

// Places a gathered record in the output row: each output column's bytes
// from its place in the gathered row (the hidden columns left out wherever
// the source put them), and its NULL flag (a NULL date, BCD date or short
// BCD date is delivered as zero bytes, its flag set).
void deliver_record(ParseNode* node, const RowSet* rs, const uint8_t* record) {
  auto* out = static_cast<RowSet*>(node->result);
  const uint8_t* flags = record + rs->row_length;
  for (int32_t i = 0; i < rowset_column_count(out); ++i) {
    RowSetColumn& col = out->columns[i];
    const ColumnDesc& from = rs->columns[i].desc;
    if (col.desc.length > 0)
      std::memcpy(out->row + col.desc.position, record + from.position, static_cast<size_t>(col.desc.length));
    col.null_flag = flags[i];
    const uint8_t type = col.desc.type;
    if ((type == kColumnDate || type == kColumnBcdDate || type == kColumnBcdDate3) &&
        field_is_null(out->row, &col.desc) != 0) {
      std::memset(out->row + col.desc.position, 0, static_cast<size_t>(col.desc.length));
      col.null_flag = 1;
    }
  }
}

// The first call of a sorting node: gathers the input; 0 when rows are ready
// to deliver, else the status to return.
StatusCode sort_gather(ParseNode* node) {
  ParseNode* source = node->left;
  const StatusCode first = source->evaluate(source);
  if (first != 0) return first;
  const auto* src = static_cast<const RowSet*>(source->result);
  if (src == nullptr) sql_raise(kSqlErrSortByNull);
  const bool group = node->kind == NODE_GROUP_BY;
  if (node->result == nullptr) {
    // The output: the source's columns less the hidden ones.
    node->work = reinterpret_cast<void*>(static_cast<intptr_t>(hidden_columns_length(node)));
    RowSet* out = output_rowset_new(node, src, rowset_column_count(src) - std::max(0, node->value));
    if (group) sql_grouping_rowset = out;
  }
  RowSet* rs = sort_rowset_new(node, src);
  SortControl* c = rs->sort_control;
  const StatusCode s = gather_rest(node, rs, src, false);
  if (s != 0) return s;
  // The end of the input.
  if (c->run_count == 0) {
    sort_build_keys(c, rs, node->right, group);
    keys_release(c);
  } else {
    if (c->count > 0) sort_build_keys(c, rs, node->right, false);
    c->size = c->count;
    c->count = 0;
    c->last_key = static_cast<uint8_t*>(xmalloc(static_cast<size_t>(c->key_length > 0 ? c->key_length : 1)));
    int32_t run = -1;
    const uint8_t* key = smallest_key(c, &run);
    if (key != nullptr) {
      std::memcpy(c->last_key, key, static_cast<size_t>(c->key_length));
    } else {
      std::memset(c->last_key, kNullByte, static_cast<size_t>(c->key_length));
    }
  }
  c->count = 0;
  return 0;
}

StatusCode sort_deliver(ParseNode* node) {
  auto* rs = static_cast<RowSet*>(node->binding);
  SortControl* c = rs->sort_control;
  sort_compare_length = static_cast<size_t>(c->key_length);
  const bool group = node->kind == NODE_GROUP_BY;
  if (c->run_count == 0) {
    if (c->count >= c->size) return kSqlEndSort;
    // The rows lie in the buffer in input order: the one delivered a few
    // calls from now is fetched into the cache while this one is copied.
    if (c->count + kDeliverAhead < c->size && c->index[c->count + kDeliverAhead] != kGroupMark)
      __builtin_prefetch(record_at(rs, c, static_cast<uint32_t>(c->index[c->count + kDeliverAhead])));
    const int32_t e = c->index[c->count++];
    if (e == kGroupMark) return kSqlGroupEnd;
    deliver_record(node, rs, record_at(rs, c, static_cast<uint32_t>(e)));
    return 0;
  }
  int32_t run = -1;
  const uint8_t* key = smallest_key(c, &run);
  if (key == nullptr) return kSqlEndSortRuns;
  const auto kl = static_cast<size_t>(c->key_length);
  if (group && compare_bytes(key, c->last_key, kl) != 0) {
    std::memcpy(c->last_key, key, kl);
    return run >= 0 ? kSqlGroupEndRun : kSqlGroupEndMemory;
  }
  if (run >= 0) {
    deliver_record(node, rs, c->runs[run].record + kl);
    const RunShape shape = sort_shape(c);
    run_next(&c->runs[run], &shape);
  } else {
    deliver_record(node, rs, record_at(rs, c, static_cast<uint32_t>(c->index[c->count])));
    ++c->count;
  }
  return 0;
}

// ---- DISTINCT ----------------------------------------------------------------------------

StatusCode distinct_gather(ParseNode* node) {
  ParseNode* source = node->left;
  const StatusCode first = source->evaluate(source);
  if (first != 0) return first;
  const auto* src = static_cast<const RowSet*>(source->result);
  if (src == nullptr) sql_raise(kSqlErrDistinctNotInit);
  if (node->result == nullptr) output_rowset_new(node, src, rowset_column_count(src));
  RowSet* rs = sort_rowset_new(node, src);
  SortControl* c = rs->sort_control;
  c->last_row = static_cast<uint8_t*>(xmalloc(static_cast<size_t>(c->record_length)));
  const StatusCode s = gather_rest(node, rs, src, true);
  if (s != 0) return s;
  sort_compare_length = static_cast<size_t>(c->record_length);
  std::qsort(rs->row, c->count, static_cast<size_t>(c->record_length), sort_compare);
  c->size = c->count;
  c->count = 0;
  return 0;
}

// Delivers record unless it equals the last row delivered; true when it did.
bool distinct_offer(ParseNode* node, SortControl* c, const RowSet* rs, const uint8_t* record) {
  const auto n = static_cast<size_t>(c->record_length);
  if (c->delivered != 0 && compare_bytes(record, c->last_row, n) == 0) return false;
  std::memcpy(c->last_row, record, n);
  c->delivered = 1;
  deliver_record(node, rs, record);
  return true;
}

StatusCode distinct_deliver(ParseNode* node) {
  auto* rs = static_cast<RowSet*>(node->binding);
  SortControl* c = rs->sort_control;
  const RunShape shape = distinct_shape(c);
  for (;;) {
    int32_t best = -1;  // -2 the memory part
    const uint8_t* record = nullptr;
    if (c->count < c->size) {
      record = record_at(rs, c, c->count);
      best = -2;
    }
    // Runs hold earlier rows: they win equal records.
    const int32_t run = smallest_run(c, shape.compare);
    if (run >= 0 && (record == nullptr || compare_bytes(c->runs[run].record, record, shape.compare) <= 0)) {
      record = c->runs[run].record;
      best = run;
    }
    if (record == nullptr) return c->run_count > 0 ? kSqlEndDistinctRuns : kSqlEndDistinct;
    const bool delivered = distinct_offer(node, c, rs, record);
    if (best == -2) {
      ++c->count;
    } else {
      run_next(&c->runs[best], &shape);
    }
    if (delivered) return 0;
  }
}

}  // namespace

int32_t hidden_columns_length(const ParseNode* node) {
  const auto* src = node->left != nullptr ? static_cast<const RowSet*>(node->left->result) : nullptr;
  if (src == nullptr || node->value <= 0) return 0;
  const int32_t columns = rowset_column_count(src);
  int32_t length = 0;
  for (int32_t i = columns - node->value; i < columns; ++i)
    if (i >= 0) length += src->columns[i].desc.length;
  return length;
}

size_t sort_set_buffer_limit(size_t bytes) {
  const size_t before = g_budget;
  g_budget = bytes;
  return before;
}

StatusCode execSort(ParseNode* node) {
  if (node->binding == nullptr) {
    if (node->result != nullptr) old_sort_rowset_free(node);
    const StatusCode s = sort_gather(node);
    if (s != 0) return s;
  }
  return sort_deliver(node);
}

StatusCode execDistinct(ParseNode* node) {
  if (node->binding == nullptr) {
    if (node->result != nullptr) old_sort_rowset_free(node);
    const StatusCode s = distinct_gather(node);
    if (s != 0) return s;
  }
  return distinct_deliver(node);
}

void workfile_open(SortRun* run, uint32_t flags, uint32_t mode, int error) {
  char folder[1024];
  temp_file_name(folder, sizeof folder, 1);
  uint64_t avail_kb = 0;
  uint64_t total_kb = 0;
  uint32_t word1 = 0;
  uint32_t word2 = 0;
  int remote = 0;
  if (disk_space(folder, &avail_kb, &word1, &total_kb, &word2, &remote) != 0 || !workfile_space_enough(avail_kb)) {
    print_message(kLevelError, "Not enough space (%" PRIu64 " Kb, %" PRIu64 " inodes) in '%s' for temporary file",
                  avail_kb, uint64_t{0}, folder);
    sql_raise(kSqlErrWorkspaceFull);
  }
  run->channel = chan_open(nullptr, flags, mode, nullptr);
  if (run->channel == nullptr) sql_throw(error, "temporary file");
  // The name goes now: nothing else opens a work file, and its space is
  // given back when it is closed or the process ends, however it ends.
  plat::plat_file_unlink_open(run->channel->handle);
}

void* sort_work_take(size_t bytes, size_t* block_size, bool largest) {
  {
    const std::lock_guard<std::mutex> hold(g_work_lock);
    WorkBlock* best = nullptr;
    for (WorkBlock& kept : g_work)
      if (kept.block != nullptr && kept.size >= bytes &&
          (best == nullptr || (largest ? kept.size > best->size : kept.size < best->size)))
        best = &kept;
    if (best != nullptr) {
      void* block = std::exchange(best->block, nullptr);
      *block_size = best->size;
      g_work_bytes -= best->size;
      return block;
    }
  }
  *block_size = bytes > 0 ? bytes : 1;
  return xmalloc(*block_size);
}

void sort_work_give(void* block, size_t block_size) {
  if (block == nullptr) return;
  if (block_size >= kSortKeptMinimum && block_size <= kSortKeptBytes) {
    const std::lock_guard<std::mutex> hold(g_work_lock);
    // Room is made by freeing smaller kept blocks: a large block saves more
    // faults than the small ones it displaces.
    for (;;) {
      WorkBlock* empty = nullptr;
      WorkBlock* smallest = nullptr;
      for (WorkBlock& kept : g_work) {
        if (kept.block == nullptr) {
          empty = &kept;
        } else if (smallest == nullptr || kept.size < smallest->size) {
          smallest = &kept;
        }
      }
      if (empty != nullptr && g_work_bytes + block_size <= kSortKeptBytes) {
        *empty = WorkBlock{block, block_size};
        g_work_bytes += block_size;
        return;
      }
      if (smallest == nullptr || smallest->size >= block_size) break;
      xfree(std::exchange(smallest->block, nullptr));
      g_work_bytes -= smallest->size;
    }
  }
  xfree(block);
}

void sort_control_release(SortControl* control) {
  if (control == nullptr) return;
  for (auto& run : control->runs) run_close(&run);
  run_close(&control->merged);
  sort_work_give(control->buffer, control->buffer_block);
  index_release(control);
  keys_release(control);
  xfree(control->last_key);
  xfree(control->last_row);
  xfree(control);
}

}  // namespace vorn
