// Data-manipulation statements (see dml.h).
#include "sql/exec/dml.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "sql/bind/binder.h"
#include "sql/bind/eval_bind.h"
#include "sql/exec/exec.h"
#include "sql/exec/rowset.h"
#include "sql/exec/sort.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "storage/core/vdb_batch.h"
#include "storage/core/vdb_fsort.h"
#include "storage/core/vdb_table.h"
#include "storage/field/vdb_dates.h"
#include "storage/field/vdb_field.h"
#include "storage/field/vdb_value.h"
#include "storage/schema/vdb_column.h"
#include "storage/core/vdb_lock.h"
#include "storage/t7/vdb7_layout.h"

namespace vorn {

namespace {

constexpr int32_t kRowIdBytes7 = 6;
constexpr int32_t kRowIdBytesOld = 4;
constexpr int32_t kSlotBytes7 = 2;
// "column not found 7": a parameter's column is not in the table.
constexpr int kDmlErrParameterColumn = 8;

bool is_type7(const VdbTable* t) { return t->format == kVdbFormat7; }

DmlTarget* target_of(ParseNode* p) {
  auto* target = static_cast<DmlTarget*>(p->binding);
  if (target == nullptr || target->table == nullptr || target->table->table == nullptr) sql_raise(kSqlErrRootFirstCall);
  return target;
}

VdbTable* table_of(ParseNode* p) { return target_of(p)->table->table; }

// The rows the running statement changed so far.
void changed_set(int64_t rows) {
  if (SqlStatement* s = sql_current_statement()) s->rows_changed = rows;
}

// Raises number with a text that says what failed and how many rows the
// statement changed before it.
[[noreturn]] void raise_after(int number, int64_t changed, const char* what, StatusCode status = 0) {
  changed_set(changed);
  char text[200];
  if (status != 0) {
    std::snprintf(text, sizeof text, "%s (status %d.%d); %lld rows changed", what, status_module(status),
                  status_code(status), static_cast<long long>(changed));
  } else {
    std::snprintf(text, sizeof text, "%s; %lld rows changed", what, static_cast<long long>(changed));
  }
  sql_throw(number, text);
}

// The first clause of kind in the root's chain, or null.
ParseNode* clause_find(ParseNode* p, int32_t kind) {
  for (ParseNode* c = p->left; c != nullptr; c = c->left)
    if (c->kind == kind) return c;
  return nullptr;
}

bool where_before_from(ParseNode* p) {
  for (ParseNode* c = p->left; c != nullptr; c = c->left) {
    if (c->kind == NODE_FROM) return false;
    if (c->kind == NODE_WHERE) return true;
  }
  return false;
}

// The target's row set: the result of FROM's table reference.
RowSet* from_rowset(ParseNode* p) {
  ParseNode* from = clause_find(p, NODE_FROM);
  ParseNode* table = from != nullptr ? from->right : nullptr;
  if (table != nullptr && table->kind == NODE_CORRELATION) table = table->left;
  if (table == nullptr || table->kind != NODE_TABLE_NAME || table->result == nullptr) sql_raise(kSqlErrFromFirstCall);
  return static_cast<RowSet*>(table->result);
}

// Makes the target on the root, checks that the table was opened for
// changing (else `rights`) and binds the evaluation functions.
void target_make(ParseNode* p, ParseNode* columns, ParseNode* values, int rights) {
  RowSet* rs = from_rowset(p);
  const char mode = rs->table != nullptr ? rs->table->mode : 0;
  if (mode != 'W' && mode != 'X' && mode != 'U') {
    char text[300];
    std::snprintf(text, sizeof text, "%s (open mode %c)", rs->name != nullptr ? rs->name : "", mode != 0 ? mode : '-');
    sql_throw(rights, text);
  }
  auto* target = static_cast<DmlTarget*>(xmalloc(sizeof(DmlTarget)));
  *target = DmlTarget{columns, values, rs};
  p->binding = target;
  // The assignments find their columns in the row set the root holds.
  p->result = rs;
  sql_plan(p);
}

// The cells of a list built left-recursively (the last item on top), as
// items in written order.
std::vector<ParseNode*> items_in_order(ParseNode* list, int32_t cell_kind) {
  std::vector<ParseNode*> items;
  for (ParseNode* at = list; at != nullptr;) {
    if (at->kind != cell_kind) {
      items.push_back(at);
      break;
    }
    if (at->right != nullptr) items.push_back(at->right);
    at = at->left;
  }
  return std::vector<ParseNode*>(items.rbegin(), items.rend());
}

// The columns of a table row set that lie in the record (the ROWID column
// behind it excluded).
int32_t record_columns(const RowSet* rs, const VdbTable* t) {
  int32_t n = rowset_column_count(rs);
  while (n > 0) {
    const ColumnDesc& c = rs->columns[n - 1].desc;
    const char* name = column_name(&c);
    if (static_cast<int32_t>(c.position) + c.length <= t->record_length &&
        (name == nullptr || text_casecmp(name, "ROWID") != 0))
      break;
    --n;
  }
  return n;
}

// The row identifier of the current row, from the ROWID column's bytes.
RowId rowid_of(const RowSet* rs, const ColumnDesc* rowid, const VdbTable* t) {
  const int32_t width = is_type7(t) ? kRowIdBytes7 : kRowIdBytesOld;
  if (static_cast<int32_t>(rowid->position) + width > rs->row_length) sql_raise(kSqlErrRootFirstCall);
  const uint8_t* at = rs->row + rowid->position;
  RowId id{};
  if (is_type7(t)) {
    rowid6_read(at, &id);
  } else {
    id.page = 0;
    id.slot = static_cast<uint32_t>(get_be(at, kRowIdBytesOld));
  }
  return id;
}

// The statement's row producer: the root's clause chain.
StatusCode next_row(ParseNode* p) {
  ParseNode* head = p->left;
  if (head == nullptr || head->evaluate == nullptr) sql_raise(kSqlErrRootFirstCall);
  return head->evaluate(head);
}

int64_t table_row_count(VdbTable* t) {
  if (is_type7(t)) return t->header != nullptr ? static_cast<int64_t>(get_be(t->header + kV7RowCount, 4)) : 0;
  return static_cast<int64_t>(t->old_fields.live_records);
}

int64_t g_gather_memory = kDmlGatherMemory;

// The entries (each `entry` bytes) a change gathers before it changes any,
// bounded by the gathering limit. Up to kDmlGatherMemory bytes of them are
// in memory; beyond, they go in chunks of that size to a work file (gone
// when it is closed or the process ends) and come back one chunk at a time
// as they are walked, so the memory a change holds does not grow with the
// rows it changes.
class Gathered {
 public:
  explicit Gathered(size_t entry)
      : entry_(entry), chunk_(std::max<size_t>(1, static_cast<size_t>(g_gather_memory) / entry) * entry) {}
  ~Gathered() { run_close(); }
  Gathered(const Gathered&) = delete;
  Gathered& operator=(const Gathered&) = delete;

  // Appends one entry and returns its bytes, for the caller to fill; null
  // beyond the gathering limit. A work file that cannot be opened raises
  // `error`; one that cannot be written raises `error` too.
  uint8_t* add(int error) {
    if (static_cast<int64_t>(total_ + entry_) > kDmlGatherLimit) return nullptr;
    if (filled_ + entry_ > chunk_) spill(error);
    if (filled_ + entry_ > room_) {
      const size_t grown = room_ == 0                                    ? static_cast<size_t>(kDmlGatherFirst)
                           : room_ < static_cast<size_t>(kDmlGatherStep) ? 2 * room_
                                                                         : chunk_;
      grow(std::min(chunk_, std::max(grown, filled_ + entry_)));
    }
    uint8_t* entry = bytes_.get() + filled_;
    filled_ += entry_;
    total_ += entry_;
    return entry;
  }

  int64_t rows() const { return static_cast<int64_t>(total_ / entry_); }

  // Entry i (below rows()), the chunk that holds it brought into memory;
  // with change set, the chunk is written back before another comes in.
  // Null when the work file could not give or take a chunk (*status says
  // which).
  uint8_t* at(int64_t i, StatusCode* status, bool change = false) {
    const size_t position = static_cast<size_t>(i) * entry_;
    const size_t chunk = position / chunk_;
    if (chunk != window_) {
      if (!swap_in(chunk, status)) return nullptr;
    }
    changed_ = changed_ || change;
    return bytes_.get() + (position - chunk * chunk_);
  }

 private:
  // Room for size bytes (more than room_), the chunk's bytes kept.
  void grow(size_t size) {
    std::unique_ptr<uint8_t[]> more(new uint8_t[size]);
    if (filled_ > 0) std::memcpy(more.get(), bytes_.get(), filled_);
    bytes_ = std::move(more);
    room_ = size;
  }

  // The bytes chunk `index` holds.
  size_t chunk_length(size_t index) const { return std::min(chunk_, total_ - index * chunk_); }

  // The gathered chunk in memory, full, goes to the work file.
  void spill(int error) {
    if (run_.channel == nullptr) workfile_open(&run_, kWorkfileFlags, kWorkfileMode, error);
    if (chan_pwrite(run_.channel, window_ * chunk_, bytes_.get(), filled_) != static_cast<long>(filled_))
      raise_after(error, 0, "the rows do not fit the temporary file");
    ++window_;
    filled_ = 0;
  }

  bool swap_in(size_t chunk, StatusCode* status) {
    // The chunk in memory goes back first when it changed, or when it is
    // the last, which only memory held so far.
    const bool last_unwritten = window_ == (total_ - 1) / chunk_ && spilled_last_ == false;
    if (changed_ || last_unwritten) {
      if (run_.channel == nullptr ||
          chan_pwrite(run_.channel, window_ * chunk_, bytes_.get(), filled_) != static_cast<long>(filled_)) {
        *status = kFsortRunWrite;
        return false;
      }
      if (last_unwritten) spilled_last_ = true;
      changed_ = false;
    }
    const size_t length = chunk_length(chunk);
    filled_ = 0;
    if (room_ < length) grow(length);
    filled_ = length;
    if (chan_pread(run_.channel, chunk * chunk_, bytes_.get(), length) != static_cast<long>(length)) {
      // The chunk in memory is no chunk now: nothing more is taken from it.
      window_ = SIZE_MAX;
      *status = kFsortRunRead;
      return false;
    }
    window_ = chunk;
    return true;
  }

  void run_close() {
    if (run_.channel != nullptr) chan_close(run_.channel);
    run_.channel = nullptr;
  }

  size_t entry_;
  size_t chunk_;
  std::unique_ptr<uint8_t[]> bytes_;  // chunk window_ (while gathering: the last, unwritten), room_ bytes
  size_t room_ = 0;
  size_t filled_ = 0;  // of bytes_, the chunk's
  size_t total_ = 0;   // bytes gathered
  size_t window_ = 0;           // the chunk in memory
  bool changed_ = false;        // the chunk in memory changed since it came in
  bool spilled_last_ = false;   // the last chunk is in the work file too
  SortRun run_{};               // the work file (channel null: none)
};

// Rewrites rowid width bytes into a RowId in the form rowid_of reads.
void rowid_put(uint8_t* at, RowId id, const VdbTable* t) {
  if (is_type7(t)) {
    put_be(at, id.page, 4);
    put_be(at + 4, id.slot, kSlotBytes7);
  } else {
    put_be(at, id.slot, kRowIdBytesOld);
  }
}
RowId rowid_get(const uint8_t* at, const VdbTable* t) {
  RowId id{};
  if (is_type7(t)) {
    rowid6_read(at, &id);
  } else {
    id.slot = static_cast<uint32_t>(get_be(at, kRowIdBytesOld));
  }
  return id;
}

// The whole-table lock for a statement that changes many rows: slot 35,
// which every record operation of this handle honours as holding each row.
// It waits for another process's statement to let the table go, as the
// header lock waits for its holder (up to the same limit).
struct TableLock {
  VdbTable* t;
  bool held = false;
  explicit TableLock(VdbTable* table) : t(table) {}
  StatusCode take() {
    const StatusCode s = t->ops->vdb_op_lock_table(t, kVdbLockTableWait);
    held = s == kStatusOk;
    return s;
  }
  void release() {
    if (held) t->ops->vdb_op_lock_table(t, 0);
    held = false;
  }
  ~TableLock() { release(); }
};

// A statement's writes of many rows held and written together
// (storage/core/vdb_batch.h) where the table allows it: begun before the
// first row changes, ended before the table lock goes. `written` counts the
// rows on file as of the last write-out.
struct HeldWrites {
  VdbTable* t;
  bool on = false;
  int64_t written = 0;
  HeldWrites(VdbTable* table, int64_t rows) : t(table) {
    StatusCode s = kStatusOk;
    on = rows > 1 && vdb_batch_begin(t, &s);
  }
  // After row `rows` changed: the held pages written out when they grow
  // too many.
  StatusCode row_done(int64_t rows) {
    if (!on) {
      written = rows;
      return kStatusOk;
    }
    if (!vdb_batch_full(t)) return kStatusOk;
    const StatusCode s = vdb_batch_write_out(t);
    if (s == kStatusOk) written = rows;
    return s;
  }
  // The batch written out and ended, with `rows` changed in all.
  StatusCode end(int64_t rows) {
    if (!on) {
      written = rows;
      return kStatusOk;
    }
    on = false;
    const StatusCode s = vdb_batch_end(t);
    if (s == kStatusOk) written = rows;
    return s;
  }
  ~HeldWrites() {
    if (on) vdb_batch_end(t);
  }
  HeldWrites(const HeldWrites&) = delete;
  HeldWrites& operator=(const HeldWrites&) = delete;
};

// The text of a refused NULL: the column cannot hold one.
const char* no_null_text(char* text, size_t size, const char* name) {
  std::snprintf(text, size, "column %s: a NULL cannot be stored in this column", name != nullptr ? name : "");
  return text;
}

// ---- Values ---------------------------------------------------------------------------------

// A value: column `column` of a node's result row set.
struct ValueRef {
  ParseNode* node;
  int32_t column;
};

const RowSet* value_rowset(const ValueRef& value) {
  const auto* rs = static_cast<const RowSet*>(value.node->result);
  if (rs == nullptr || value.column < 0 || value.column >= rowset_column_count(rs)) sql_raise(kSqlErrRootFirstCall);
  const ColumnDesc& c = rs->columns[value.column].desc;
  if (c.length < 0 || static_cast<int32_t>(c.position) + c.length > rs->row_length) sql_raise(kSqlErrRootFirstCall);
  return rs;
}

const RowSetColumn& value_entry(const ValueRef& value) { return value_rowset(value)->columns[value.column]; }

bool entry_is_null(const RowSetColumn& c) { return c.desc.type == kSqlTypeNoValue || c.null_flag != 0; }

bool value_is_null(const ValueRef& value) { return entry_is_null(value_entry(value)); }

bool is_text_type(uint8_t type) { return type == kColumnChar || type == kColumnLongChar || type == kColumnVarchar; }

// The value's text without its trailing blanks.
std::string value_text(const ValueRef& value) {
  const RowSet* rs = value_rowset(value);
  const ColumnDesc& c = rs->columns[value.column].desc;
  std::string text(reinterpret_cast<const char*>(rs->row + c.position), static_cast<size_t>(c.length));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\0')) text.pop_back();
  return text;
}

// An integer from a value (rs its row set, value_rowset's), range-checked:
// 1 with *out, 0 for NULL, -1 when the value is no integer (a text that is
// not digits, a real that is not finite or beyond 64 bits).
int rowset_value_integer(const ValueRef& value, const RowSet* rs, int64_t* out) {
  const RowSetColumn& entry = rs->columns[value.column];
  if (entry_is_null(entry)) return 0;
  const uint8_t type = entry.desc.type;
  if (rowset_binary_integer(type) && rs->row != nullptr) {
    // The field lies inside the row (value_rowset).
    *out = static_cast<int32_t>(field_get_binary(rs->row, &entry.desc));
    return 1;
  }
  if (is_text_type(type)) {
    const std::string text = value_text(value);
    size_t i = 0;
    while (i < text.size() && text[i] == ' ') ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
    if (i >= text.size()) return -1;
    int64_t v = 0;
    for (; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return -1;
      if (v > (std::numeric_limits<int64_t>::max() - 9) / 10) return -1;
      v = v * 10 + (text[i] - '0');
    }
    *out = negative ? -v : v;
    return 1;
  }
  if (type == kColumnNumber || type == kColumnDecimal || type == kColumnReal) {
    double x = 0;
    if (value_get_real(value.node, value.column, &x) != 0) return 0;
    if (!std::isfinite(x) || std::fabs(x) >= 9.0e18) return -1;
    *out = static_cast<int64_t>(std::trunc(x));
    return 1;
  }
  int32_t v = 0;
  if (convertToInt(value.node, value.column, &v) == 0) return 0;
  *out = v;
  return 1;
}

int value_integer(const ValueRef& value, int64_t* out) { return rowset_value_integer(value, value_rowset(value), out); }

// Stores v big-endian over the field: a 4-byte field holds any 32-bit signed
// number, a shorter one 0 to its largest unsigned number, a longer one 0 to
// the largest 32-bit unsigned number.
int put_integer(uint8_t* record, const ColumnDesc& c, int64_t v) {
  if (c.length <= 0) return kDmlOutOfRange;
  if (c.length == 4) {
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return kDmlOutOfRange;
  } else if (c.length < 4) {
    if (v < 0 || v >= (int64_t{1} << (8 * c.length))) return kDmlOutOfRange;
  } else if (v < 0 || v > std::numeric_limits<uint32_t>::max()) {
    return kDmlOutOfRange;
  }
  return field_put_binary(record, &c, static_cast<uint32_t>(v)) == 0 ? kDmlAssigned : kDmlOutOfRange;
}

// A day number from a value: 1 with *out, 0 for NULL, kDmlBadDate.
int value_day(const ValueRef& value, int32_t* out) {
  if (value_is_null(value)) return 0;
  const uint8_t type = value_entry(value).desc.type;
  if (is_text_type(type)) {
    const std::string text = value_text(value);
    const int32_t day = parse_date_text(text.c_str());
    if (day <= 0) return kDmlBadDate;
    *out = day;
    return 1;
  }
  if (type == kColumnDate || type == kSqlTypeInternalDate || type == kColumnBcdDate || type == kColumnBcdDate3) {
    int32_t v = 0;
    if (convertToInt(value.node, value.column, &v) == 0) return 0;
    if (v <= 0) return kDmlBadDate;
    *out = v;
    return 1;
  }
  int64_t v = 0;
  const int r = value_integer(value, &v);
  if (r <= 0) return r == 0 ? 0 : kDmlBadDate;
  if (v <= 0 || v > std::numeric_limits<int32_t>::max()) return kDmlBadDate;
  *out = static_cast<int32_t>(v);
  return 1;
}

// Seconds of the day from a value: 1 with *out, 0 for NULL, kDmlBadTime.
int value_seconds(const ValueRef& value, int32_t* out) {
  if (value_is_null(value)) return 0;
  const uint8_t type = value_entry(value).desc.type;
  int64_t v = 0;
  if (is_text_type(type)) {
    const std::string text = value_text(value);
    v = parse_time_text(text.c_str());
  } else if (type == kColumnTime) {
    v = converttotime(value.node, value.column);
  } else {
    const int r = value_integer(value, &v);
    if (r <= 0) return r == 0 ? 0 : kDmlBadTime;
  }
  if (v < 0 || v >= 86400) return kDmlBadTime;
  *out = static_cast<int32_t>(v);
  return 1;
}

// The rows gathered for a change: the identifier, then (UPDATE) the new
// record image.
struct RowStore {
  VdbTable* t;
  int32_t width;
  int32_t image;
  Gathered buffer;
  RowStore(VdbTable* table, int32_t id_width, int32_t image_length)
      : t(table), width(id_width), image(image_length), buffer(static_cast<size_t>(id_width + image_length)) {}
  int64_t rows() const { return buffer.rows(); }
  uint8_t* at(int64_t i, StatusCode* status, bool change = false) { return buffer.at(i, status, change); }
};

// Gathers every row the root produces: its identifier and, with assign set,
// the new record image. Raises too_many on the limit; returns the final
// status.
template <class Assign>
StatusCode gather(ParseNode* p, StatusCode first, RowStore* store, const ColumnDesc* rowid_column, int too_many,
                  Assign&& assign) {
  const RowSet* rs = target_of(p)->table;
  std::vector<uint8_t> beyond;  // the entry of a row past the limit, made before the limit is raised
  StatusCode status = first;
  while (status == 0) {
    uint8_t* entry = store->buffer.add(too_many);
    if (entry == nullptr) {
      beyond.resize(static_cast<size_t>(store->width + store->image));
      entry = beyond.data();
    }
    rowid_put(entry, rowid_of(rs, rowid_column, store->t), store->t);
    if (store->image > 0) assign(entry + store->width);
    if (!beyond.empty()) raise_after(too_many, 0, "the rows do not fit the buffer");
    status = next_row(p);
  }
  return status;
}

// Applies the assignments (the SET list's items in order) to a copy of the
// current row's record: byte 0 the live mark 0, then the row's record bytes.
void assignments_apply(ParseNode* p, const std::vector<ParseNode*>& assignments, uint8_t* image, int assign_error,
                       int changed) {
  RowSet* rs = target_of(p)->table;
  VdbTable* t = rs->table;
  std::memcpy(image, rs->row, static_cast<size_t>(t->record_length));
  image[0] = 0;
  for (ParseNode* assignment : assignments) {
    ParseNode* column = assignment->left;
    if (column == nullptr || column->value <= 0 || column->value > rowset_column_count(rs))
      raise_after(kDmlErrUpdateNoColumn, changed, "assignment without its column");
    const int r = dml_assign(rs, image, assignment->right, column->value - 1);
    if (r == kDmlAssigned) continue;
    char text[160];
    const char* name = column_name(&rs->columns[column->value - 1].desc);
    switch (r) {
      case kDmlBadDate:
        std::snprintf(text, sizeof text, "column %s: not a date", name != nullptr ? name : "");
        raise_after(kDmlErrDate, changed, text);
      case kDmlBadTime:
        std::snprintf(text, sizeof text, "column %s: not a time", name != nullptr ? name : "");
        raise_after(kDmlErrTime, changed, text);
      case kDmlNoNull:
        raise_after(assign_error, changed, no_null_text(text, sizeof text, name));
      default:
        std::snprintf(text, sizeof text, "column %s: the value does not fit", name != nullptr ? name : "");
        raise_after(assign_error, changed, text);
    }
  }
}

// Compares the first row's record with its stored record: a row set whose
// layout is not the file's would write the wrong bytes.
void verify_first_row(ParseNode* p, const ColumnDesc* rowid_column) {
  RowSet* rs = target_of(p)->table;
  VdbTable* t = rs->table;
  const RowId id = rowid_of(rs, rowid_column, t);
  std::vector<uint8_t> stored(static_cast<size_t>(t->record_length));
  const StatusCode s =
      t->ops->vdb_op_read_record(t, id, stored.data(), t->record_length, 0, 0, nullptr, 0);
  if (s != kStatusOk) raise_after(kDmlErrUpdateVerifyRead, 0, "the first row cannot be read", s);
  if (t->record_length > 1 && std::memcmp(stored.data() + 1, rs->row + 1, static_cast<size_t>(t->record_length - 1)) != 0)
    raise_after(kDmlErrUpdateSchema, 0, "the first row differs from its stored record");
}

}  // namespace

// ---- Helpers ---------------------------------------------------------------------------------

int64_t dml_set_gather_memory(int64_t bytes) {
  const int64_t before = g_gather_memory;
  g_gather_memory = bytes > 0 ? bytes : kDmlGatherMemory;
  return before;
}

ColumnDesc* column_find_by_name(RowSet* rs, const char* name, int32_t* index) {
  if (rs == nullptr || name == nullptr) return nullptr;
  for (int32_t i = 0; i < rowset_column_count(rs); ++i) {
    const char* candidate = column_name(&rs->columns[i].desc);
    if (candidate != nullptr && text_casecmp(candidate, name) == 0) {
      if (index != nullptr) *index = i;
      return &rs->columns[i].desc;
    }
  }
  return nullptr;
}

ColumnDesc* rowid_column_find(ParseNode* node) { return node != nullptr ? rowid_column_in(static_cast<RowSet*>(node->result)) : nullptr; }

ColumnDesc* rowid_column_in(RowSet* rs) {
  if (rs == nullptr) return nullptr;
  for (int32_t i = rowset_column_count(rs) - 1; i >= 0; --i) {
    const char* name = column_name(&rs->columns[i].desc);
    if (name != nullptr && text_casecmp(name, "ROWID") == 0) return &rs->columns[i].desc;
  }
  return nullptr;
}

void rowid6_read(const uint8_t* bytes, RowId* out) {
  out->page = static_cast<uint32_t>(get_be(bytes, 4));
  out->slot = static_cast<uint32_t>(get_be(bytes + 4, kSlotBytes7));
}

uint8_t bcd_byte(int32_t n) { return static_cast<uint8_t>(n / 10 * 6 + n); }

int dml_null_field(uint8_t* record, RowSet* rs, int32_t column) {
  RowSetColumn& c = rs->columns[column];
  // An INTEGER or HEX field holds a value in every bit pattern: a NULL
  // written there would leave the record's bytes, which read as a value.
  const uint8_t type = c.desc.type;
  const bool no_stored_null = type == kColumnInteger || type == kColumnHex || type == kSqlTypeInternalInt;
  const int r = no_stored_null ? 0 : column_null_fill(record + c.desc.position, &c);
  c.null_flag = r;
  return r;
}

int dml_assign(RowSet* rs, uint8_t* record, ParseNode* value_node, int32_t column) {
  return dml_assign_from(rs, record, value_node, 0, column);
}

int dml_assign_from(RowSet* rs, uint8_t* record, ParseNode* value_node, int32_t value_column, int32_t column) {
  const ValueRef value{value_node, value_column};
  const ColumnDesc& c = rs->columns[column].desc;
  const uint8_t t = c.type;
  if (t == kSqlTypeInternalDate || t == kSqlTypeNoValue || t >= kSqlTypeCodes) return kDmlNoValue;
  const RowSet* v = value_rowset(value);
  if (entry_is_null(v->columns[value_column])) return dml_null_field(record, rs, column) != 0 ? kDmlAssigned : kDmlNoNull;
  rs->columns[column].null_flag = 0;
  const ColumnDesc& vc = v->columns[value_column].desc;
  const uint8_t* bytes = v->row + vc.position;
  uint8_t* field = record + c.position;
  switch (t) {
    case kColumnChar:
    case kColumnHex:
    case kColumnLongChar:
    case kColumnVarchar: {
      int32_t n = vc.length;
      // Trailing blanks are padding, not text: only the rest must fit.
      if (is_text_type(vc.type))
        while (n > c.length && bytes[n - 1] == ' ') --n;
      if (n > c.length) return kDmlTooLong;
      std::memset(field, ' ', static_cast<size_t>(c.length));
      if (n > 0) std::memcpy(field, bytes, static_cast<size_t>(n));
      return kDmlAssigned;
    }
    case kColumnNumber:
    case kColumnDecimal: {
      double x = 0;
      if (value_get_real(value.node, value.column, &x) != 0) return kDmlNotAValue;
      const RealFieldAttrs attrs{c.precision, c.scale, c.length, (c.flags & kColumnFlagUnsigned) != 0};
      return field_encode_real(attrs, field, x, t == kColumnDecimal) == 0 ? kDmlAssigned : kDmlOutOfRange;
    }
    case kColumnReal: {
      // A real column holds the double itself.
      double x = 0;
      if (value_get_real(value.node, value.column, &x) != 0) return kDmlNotAValue;
      if (c.length != 8) return kDmlOutOfRange;
      return field_put_real(record, &c, x) == 0 ? kDmlAssigned : kDmlOutOfRange;
    }
    case kColumnDate: {
      int32_t day = 0;
      const int r = value_day(value, &day);
      if (r < 0) return r;
      return put_integer(record, c, day);
    }
    case kColumnTime: {
      int32_t seconds = 0;
      const int r = value_seconds(value, &seconds);
      if (r < 0) return r;
      return put_integer(record, c, seconds);
    }
    case kColumnInteger:
    case kSqlTypeInternalInt: {
      int64_t n = 0;
      const int r = rowset_value_integer(value, v, &n);
      if (r < 0) return kDmlNotAValue;
      return put_integer(record, c, n);
    }
    case kColumnBit:
    case kColumnBool: {
      int64_t n = 0;
      int r = 1;
      if (is_text_type(vc.type) || vc.type == kColumnBit || vc.type == kColumnBool) {
        const int truth = converttobit(value.node, value.column);
        if (truth == kTruthNeither) r = -1;
        n = truth == kTruthTrue ? 1 : 0;
      } else {
        r = value_integer(value, &n);
      }
      // Only 0 and 1 are truth values; anything else is refused, not stored
      // as NULL.
      if (r < 0 || (n != 0 && n != 1) || c.length < 1) return kDmlNotAValue;
      field[0] = n == 1 ? '1' : '0';
      return kDmlAssigned;
    }
    case kColumnTimestamp: {
      double x = 0;
      if (value_get_real(value.node, value.column, &x) != 0) return kDmlNotAValue;
      if (!std::isfinite(x) || x < 0 || x >= 281474976710656.0 || c.length != 6) return kDmlOutOfRange;
      return field_put_timestamp(record, &c, static_cast<uint64_t>(x)) == 0 ? kDmlAssigned : kDmlOutOfRange;
    }
    case kColumnBcdDate:
    case kColumnBcdDate3: {
      if (vc.type == t && vc.length == c.length) {
        std::memcpy(field, bytes, static_cast<size_t>(c.length));
        return kDmlAssigned;
      }
      int32_t day = 0;
      const int r = value_day(value, &day);
      if (r < 0) return r;
      return field_encode_bcd_date(record, &c, day) == 0 ? kDmlAssigned : kDmlBadDate;
    }
    case kColumnClob:
    case kColumnCblob:
    case kColumnBlob:
      if (vc.length > c.length) return kDmlTooLong;
      std::memset(field, 0, static_cast<size_t>(c.length));
      if (vc.length > 0) std::memcpy(field, bytes, static_cast<size_t>(vc.length));
      return kDmlAssigned;
    default:
      return kDmlNoValue;
  }
}

// ---- Evaluation functions --------------------------------------------------------------------

StatusCode dml_columns_eval(ParseNode* node) {
  // The column list names the targets; only the values are evaluated.
  ParseNode* values = node->left;
  if (values == nullptr || values->evaluate == nullptr) return 0;
  return values->evaluate(values);
}

StatusCode dml_set_list_eval(ParseNode* node) {
  if (node->left != nullptr && node->left->evaluate != nullptr) {
    const StatusCode s = node->left->evaluate(node->left);
    if (s != 0) return s;
    if (node->result == nullptr) node->result = node->left->result;
  }
  if (node->right != nullptr && node->right->evaluate != nullptr) return node->right->evaluate(node->right);
  return 0;
}

StatusCode dml_assign_eval(ParseNode* node) {
  ParseNode* column = node->left;
  if (column == nullptr || node->right == nullptr) sql_raise(kDmlErrUpdateColumn);
  if (column->value == 0) {
    auto* rs = sql_current_root != nullptr ? static_cast<RowSet*>(sql_current_root->result) : nullptr;
    int32_t index = 0;
    if (column_find_by_name(rs, node_text(column), &index) == nullptr) sql_throw(kDmlErrUpdateColumn, node_text(column));
    column->value = index + 1;
  }
  ParseNode* value = node->right;
  return value->evaluate != nullptr ? value->evaluate(value) : 0;
}

StatusCode dml_value_list_eval(ParseNode* node) {
  // A value list's cells are followed in a loop, each item evaluated before
  // the rest of the list: a list may be as long as written.
  for (ParseNode* at = node; at != nullptr;) {
    if (at->right != nullptr && at->right->evaluate != nullptr) {
      const StatusCode s = at->right->evaluate(at->right);
      if (s != 0) return s;
    }
    if (at->kind != NODE_VALUE_LIST || at->left == nullptr || at->left->evaluate == nullptr) return 0;
    if (at->left->kind != NODE_VALUE_LIST) return at->left->evaluate(at->left);
    at = at->left;
  }
  return 0;
}

StatusCode dml_null_eval(ParseNode* node) {
  if (node->result == nullptr) {
    RowSet* rs = value_rowset_new(node, kSqlTypeNoValue, 0);
    rs->columns[0].null_flag = 1;
  }
  return 0;
}

// ---- Preparation ---------------------------------------------------------------------------

int32_t dml_prepare_delete(ParseNode* p) {
  const bool where = where_before_from(p);
  sql_bind_walk(p);
  target_make(p, nullptr, nullptr, kDmlErrDeleteRights);
  return where ? kDmlStepDeleteWhere : kDmlStepDeleteAll;
}

int32_t dml_prepare_update(ParseNode* p) {
  const bool where = where_before_from(p);
  sql_bind_walk(p);
  ParseNode* set = clause_find(p, NODE_UPDATE_SET);
  target_make(p, set != nullptr ? set->right : nullptr, nullptr, kDmlErrUpdateRights);
  return where ? kDmlStepUpdateWhere : kDmlStepUpdateAll;
}

int32_t dml_prepare_insert(ParseNode* p) {
  ParseNode* columns = nullptr;
  ParseNode* values = nullptr;
  int32_t column_count = 0;
  int32_t value_count = 0;
  bool query = false;
  for (ParseNode* c = p->left; c != nullptr; c = c->left) {
    if (c->kind == NODE_QUERY) {
      query = true;
      break;
    }
    if (c->kind == NODE_INSERT_COLUMNS) {
      columns = c->right;
      column_count = static_cast<int32_t>(items_in_order(columns, NODE_LIST).size());
    } else if (c->kind == NODE_INSERT_VALUES) {
      values = c->right;
      if (values != nullptr && values->kind == NODE_QUERY) {
        query = true;
        break;
      }
      value_count = static_cast<int32_t>(items_in_order(values, NODE_VALUE_LIST).size());
      break;
    }
  }
  if (!query && columns != nullptr && values != nullptr && column_count != value_count) sql_raise(kDmlErrInsertCount);
  sql_bind_walk(p);
  if (!query && values != nullptr) {
    const std::vector<ParseNode*> value_items = items_in_order(values, NODE_VALUE_LIST);
    const std::vector<ParseNode*> column_items = items_in_order(columns, NODE_LIST);
    RowSet* rs = from_rowset(p);
    for (size_t i = 0; i < value_items.size(); ++i) {
      ParseNode* value = value_items[i];
      if (value->kind != NODE_PARAMETER) continue;
      if (columns == nullptr) sql_raise(kDmlErrInsertParameters);
      int32_t index = 0;
      if (i >= column_items.size() || column_find_by_name(rs, node_text(column_items[i]), &index) == nullptr)
        sql_raise(kDmlErrParameterColumn);
      value->right = reinterpret_cast<ParseNode*>(&rs->columns[index]);
    }
  }
  target_make(p, columns, query ? nullptr : values, kDmlErrInsertRights);
  if (query) return columns != nullptr ? kDmlStepInsertQueryColumns : kDmlStepInsertQuery;
  return columns != nullptr ? kDmlStepInsertColumns : kDmlStepInsertValues;
}

// ---- Execution -------------------------------------------------------------------------------

int64_t dml_execute(ParseNode* p, int32_t step) {
  changed_set(0);
  switch (step) {
    case kDmlStepInsertColumns:
      return dml_insert_columns(p);
    case kDmlStepInsertValues:
      return dml_insert_values(p);
    case kDmlStepInsertQueryColumns:
    case kDmlStepInsertQuery:
      return dml_insert_query(p);
    case kDmlStepUpdateAll:
      return dml_update_scan(p);
    case kDmlStepUpdateWhere:
      return dml_update_gather(p);
    case kDmlStepDeleteAll:
      return dml_delete_all(p);
    case kDmlStepDeleteWhere:
      return dml_delete_rows(p);
    default:
      sql_raise(kSqlErrRootBadType);
  }
}

int64_t dml_delete_all(ParseNode* p) {
  VdbTable* t = table_of(p);
  t->modified = 1;
  StatusCode s = t->ops->vdb_op_load_header(t, 0, 0);
  const int64_t rows = s == kStatusOk ? table_row_count(t) : 0;
  if (s == kStatusOk) s = t->ops->vdb_op_empty_table(t, 0, 0, 1);
  if (s != kStatusOk) raise_after(kDmlErrDeleteAll, 0, t->table_name != nullptr ? t->table_name : "", s);
  changed_set(rows);
  return rows;
}

int64_t dml_delete_rows(ParseNode* p) {
  VdbTable* t = table_of(p);
  t->modified = 1;
  // The whole table is held from before the rows are found until they are
  // gone: another writer's delete and insert in between could put a new row
  // into a slot whose identifier was gathered, and that row would go.
  TableLock lock(t);
  const StatusCode s = lock.take();
  if (s != kStatusOk) raise_after(kDmlErrDeleteLockTable, 0, "the table lock", s);
  StatusCode status = next_row(p);
  if (status_module(status) == 2) return 0;
  if (status != 0) raise_after(kDmlErrDelete1, 0, "the rows to delete", status);
  const ColumnDesc* rowid_column = rowid_column_in(target_of(p)->table);
  if (rowid_column == nullptr) sql_raise(kDmlErrDeleteRowId);
  RowStore store(t, is_type7(t) ? kRowIdBytes7 : kRowIdBytesOld, 0);
  status = gather(p, status, &store, rowid_column, kDmlErrDeleteTooMany, [](uint8_t*) {});
  if (status_module(status) != 2) raise_after(kDmlErrDelete2, 0, "the rows to delete", status);
  const int64_t rows = store.rows();
  int64_t deleted = 0;
  HeldWrites held(t, rows);
  for (int64_t i = 0; i < rows; ++i) {
    // Each failure ends the statement: what was deleted stays deleted, and
    // the count says how much that is (a failed delete left its row).
    StatusCode d = kStatusOk;
    const uint8_t* entry = store.at(i, &d);
    if (entry != nullptr) d = t->ops->vdb_op_delete_record(t, rowid_get(entry, t), 1, 0);
    if (d == kStatusOk) changed_set(++deleted);
    if (d == kStatusOk) d = held.row_done(deleted);
    if (d != kStatusOk) {
      held.end(deleted);
      lock.release();
      raise_after(kDmlErrDeleteSome, held.written, "a row was not deleted", d);
    }
  }
  const StatusCode w = held.end(deleted);
  if (w != kStatusOk) {
    lock.release();
    raise_after(kDmlErrDeleteSome, held.written, "the rows deleted were not written", w);
  }
  return deleted;
}

namespace {

// The engine errors of an INSERT with and without its column list.
struct InsertErrors {
  int list, type, assign, null_pattern, row;
};
InsertErrors insert_errors(bool with_columns) {
  if (with_columns)
    return {kDmlErrInsertValues2, kDmlErrInsertType2, kDmlErrInsertAssign2, kDmlErrInsertNull2, kDmlErrInsertRow2};
  return {kDmlErrInsertValues1, kDmlErrInsertType1, kDmlErrInsertAssign1, kDmlErrInsertNull1, kDmlErrInsertRow1};
}

// The target columns of an INSERT: the column list's, by name, or the
// table's in order for `count` values (more than the table has raise 362).
std::vector<int32_t> insert_targets(RowSet* rs, int32_t n, ParseNode* column_list, size_t count) {
  std::vector<int32_t> targets;
  if (column_list == nullptr) {
    if (static_cast<int64_t>(count) > n) sql_raise(kDmlErrInsertValueCount);
    for (size_t k = 0; k < count; ++k) targets.push_back(static_cast<int32_t>(k));
    return targets;
  }
  for (ParseNode* column : items_in_order(column_list, NODE_LIST)) {
    const char* name = node_text(column);
    int32_t index = 0;
    if (column_find_by_name(rs, name, &index) == nullptr || index >= n) sql_throw(kDmlErrInsertColumn, name);
    targets.push_back(index);
  }
  return targets;
}

// Fills record with the table's NULL patterns and value k (a node and a
// column of its result) assigned to column targets[k].
void insert_record(RowSet* rs, int32_t n, const std::vector<std::pair<ParseNode*, int32_t>>& values,
                   const std::vector<int32_t>& targets, const InsertErrors& errors, int64_t added,
                   std::vector<uint8_t>& record) {
  VdbTable* t = rs->table;
  record.assign(static_cast<size_t>(t->record_length), 0);
  const size_t given = std::min(values.size(), targets.size());
  char text[160];
  for (int32_t i = 0; i < n; ++i) {
    // A column left out holds NULL; one that cannot hold a NULL must be given
    // a value.
    const bool targeted = std::find(targets.begin(), targets.begin() + static_cast<std::ptrdiff_t>(given), i) !=
                          targets.begin() + static_cast<std::ptrdiff_t>(given);
    if (dml_null_field(record.data(), rs, i) == 0 && !targeted)
      raise_after(errors.null_pattern, added, no_null_text(text, sizeof text, column_name(&rs->columns[i].desc)));
  }
  for (size_t k = 0; k < given; ++k) {
    const int32_t index = targets[k];
    const ValueRef value{values[k].first, values[k].second};
    const int32_t column_type = rs->columns[index].desc.type;
    const int32_t value_type = value_entry(value).desc.type;
    const char* name = column_name(&rs->columns[index].desc);
    if (value_type != kSqlTypeNoValue && value_type != column_type && checkTypes(column_type, value_type) == 0)
      raise_after(errors.type, added, name != nullptr ? name : "");
    const int r = dml_assign_from(rs, record.data(), value.node, value.column, index);
    if (r == kDmlAssigned) continue;
    if (r == kDmlNoNull) raise_after(errors.null_pattern, added, no_null_text(text, sizeof text, name));
    if (r == kDmlBadDate || r == kDmlBadTime) {
      std::snprintf(text, sizeof text, "column %s: not a %s", name != nullptr ? name : "",
                    r == kDmlBadDate ? "date" : "time");
      raise_after(r == kDmlBadDate ? kDmlErrDate : kDmlErrTime, added, text);
    }
    std::snprintf(text, sizeof text, "column %s: the value does not fit", name != nullptr ? name : "");
    raise_after(errors.assign, added, text);
  }
  record[0] = 0;
}

// The INSERT of one row: the values evaluated, a record of NULL patterns,
// each value assigned to its column, the record added.
int64_t insert_row(ParseNode* p, bool with_columns) {
  DmlTarget* target = target_of(p);
  RowSet* rs = target->table;
  VdbTable* t = rs->table;
  t->modified = 1;
  const InsertErrors errors = insert_errors(with_columns);
  if (next_row(p) != 0) sql_raise(errors.list);
  if (t->record_length <= 0) sql_raise(errors.row);
  const int32_t n = record_columns(rs, t);
  std::vector<std::pair<ParseNode*, int32_t>> values;
  for (ParseNode* value : items_in_order(target->values, NODE_VALUE_LIST)) values.emplace_back(value, 0);
  const std::vector<int32_t> targets = insert_targets(rs, n, target->columns, values.size());
  std::vector<uint8_t> record;
  insert_record(rs, n, values, targets, errors, 0, record);
  RowId id{};
  const StatusCode s = t->ops->vdb_op_add_record(t, ByteSpan{record.data(), t->record_length}, 0, &id);
  if (s != kStatusOk) raise_after(errors.row, 0, "the row was not added", s);
  changed_set(1);
  return 1;
}

// Makes the query node the current scope for its evaluation and restores
// the one before, whichever way the evaluation ends.
struct ScopeHeld {
  ParseNode* saved;
  explicit ScopeHeld(ParseNode* scope) : saved(sql_current_scope) { sql_current_scope = scope; }
  ~ScopeHeld() { sql_current_scope = saved; }
  ScopeHeld(const ScopeHeld&) = delete;
  ScopeHeld& operator=(const ScopeHeld&) = delete;
};

}  // namespace

int64_t dml_insert_columns(ParseNode* p) { return insert_row(p, true); }
int64_t dml_insert_values(ParseNode* p) { return insert_row(p, false); }

int64_t dml_insert_query(ParseNode* p) {
  DmlTarget* target = target_of(p);
  RowSet* rs = target->table;
  VdbTable* t = rs->table;
  t->modified = 1;
  const bool with_columns = target->columns != nullptr;
  const InsertErrors errors = insert_errors(with_columns);
  ParseNode* clause = clause_find(p, NODE_INSERT_VALUES);
  ParseNode* query = clause != nullptr ? clause->right : nullptr;
  if (query == nullptr || query->kind != NODE_QUERY || query->left == nullptr || query->left->evaluate == nullptr)
    sql_raise(errors.list);
  if (t->record_length <= 0) sql_raise(errors.row);
  ParseNode* top = query->left;
  const int32_t n = record_columns(rs, t);
  // Every record is made before the first is added: a query that reads the
  // target table never meets the rows this statement adds.
  Gathered records(static_cast<size_t>(t->record_length));
  std::vector<int32_t> targets;
  std::vector<std::pair<ParseNode*, int32_t>> values;  // each column of the query's row
  std::vector<uint8_t> record;
  StatusCode status = 0;
  {
    const ScopeHeld scope(query);
    for (bool first = true;; first = false) {
      status = top->evaluate(top);
      if (status != 0) break;
      const auto* row = static_cast<const RowSet*>(top->result);
      if (row == nullptr) sql_raise(errors.list);
      const int32_t count = rowset_column_count(row);
      if (first) {
        targets = insert_targets(rs, n, target->columns, static_cast<size_t>(count));
        if (static_cast<int32_t>(targets.size()) != count) sql_raise(kDmlErrInsertCount);
      }
      if (static_cast<int32_t>(values.size()) != count) {
        values.clear();
        for (int32_t k = 0; k < count; ++k) values.emplace_back(top, k);
      }
      insert_record(rs, n, values, targets, errors, 0, record);
      uint8_t* entry = records.add(errors.row);
      if (entry == nullptr) raise_after(errors.row, 0, "the rows do not fit the buffer");
      std::memcpy(entry, record.data(), record.size());
    }
  }
  if (!status_is_end_of_data(status)) raise_after(errors.list, 0, "the rows to insert", status);
  int64_t added = 0;
  HeldWrites held(t, records.rows());
  for (int64_t i = 0; i < records.rows(); ++i) {
    RowId id{};
    StatusCode s = kStatusOk;
    const uint8_t* at = records.at(i, &s);
    if (at != nullptr) s = t->ops->vdb_op_add_record(t, ByteSpan{at, t->record_length}, 0, &id);
    if (s == kStatusOk) changed_set(++added);
    if (s == kStatusOk) s = held.row_done(added);
    if (s != kStatusOk) {
      held.end(added);
      raise_after(errors.row, held.written, "a row was not added", s);
    }
  }
  const StatusCode w = held.end(added);
  if (w != kStatusOk) raise_after(errors.row, held.written, "the rows added were not written", w);
  return added;
}

namespace {

// The engine errors of UPDATE without and with WHERE.
struct UpdateErrors {
  int lock, first, rowid, assign, last;
};
constexpr UpdateErrors kUpdateScanErrors{kDmlErrUpdateLock2, kDmlErrUpdate2, kDmlErrUpdateRowId2, kDmlErrUpdateAssign2,
                                         kDmlErrUpdate4};
constexpr UpdateErrors kUpdateGatherErrors{kDmlErrUpdateLock1, kDmlErrUpdate1, kDmlErrUpdateRowId1,
                                           kDmlErrUpdateAssign1, kDmlErrUpdate3};

// Takes the table lock and gathers every row's identifier and new record
// image: the first row checked against its stored record, the assignments
// applied. False when there is no row. The images are gathered before any
// is written, so a rewritten record never meets the scan again.
bool update_images(ParseNode* p, TableLock* lock, const UpdateErrors& errors, RowStore* store) {
  VdbTable* t = store->t;
  t->modified = 1;
  const StatusCode s = lock->take();
  if (s != kStatusOk) raise_after(errors.lock, 0, "the table lock", s);
  StatusCode status = next_row(p);
  if (status_module(status) == 2) return false;
  if (status != 0) raise_after(errors.first, 0, "the rows to update", status);
  const ColumnDesc* rowid_column = rowid_column_in(target_of(p)->table);
  if (rowid_column == nullptr) sql_raise(errors.rowid);
  verify_first_row(p, rowid_column);
  const std::vector<ParseNode*> assignments = items_in_order(target_of(p)->columns, NODE_SET_LIST);
  status = gather(p, status, store, rowid_column, kDmlErrUpdateTooMany,
                  [&](uint8_t* image) { assignments_apply(p, assignments, image, errors.assign, 0); });
  if (status_module(status) != 2) raise_after(errors.last, 0, "the rows to update", status);
  return true;
}

}  // namespace

int64_t dml_update_scan(ParseNode* p) {
  VdbTable* t = table_of(p);
  TableLock lock(t);
  RowStore store(t, is_type7(t) ? kRowIdBytes7 : kRowIdBytesOld, t->record_length);
  if (!update_images(p, &lock, kUpdateScanErrors, &store)) return 0;
  int64_t updated = 0;
  HeldWrites held(t, store.rows());
  for (int64_t i = 0; i < store.rows(); ++i) {
    StatusCode s = kStatusOk;
    const uint8_t* entry = store.at(i, &s);
    if (entry != nullptr)
      s = t->ops->vdb_op_update_record(t, rowid_get(entry, t), ByteSpan{entry + store.width, t->record_length}, 0);
    if (s == kStatusOk) changed_set(++updated);
    if (s == kStatusOk) s = held.row_done(updated);
    if (s != kStatusOk) {
      // A failed update left its row as it was.
      held.end(updated);
      lock.release();
      raise_after(kDmlErrUpdateSome, held.written, "a row was not updated", s);
    }
  }
  const StatusCode w = held.end(updated);
  if (w != kStatusOk) {
    lock.release();
    raise_after(kDmlErrUpdateSome, held.written, "the rows updated were not written", w);
  }
  return updated;
}

int64_t dml_update_gather(ParseNode* p) {
  VdbTable* t = table_of(p);
  TableLock lock(t);
  RowStore store(t, is_type7(t) ? kRowIdBytes7 : kRowIdBytesOld, t->record_length);
  if (!update_images(p, &lock, kUpdateGatherErrors, &store)) return 0;
  StatusCode s = kStatusOk;
  std::vector<uint8_t> saved(static_cast<size_t>(t->record_length));
  int64_t updated = 0;
  HeldWrites held(t, store.rows());
  for (int64_t i = 0; i < store.rows(); ++i) {
    uint8_t* entry = store.at(i, &s, true);
    const RowId id = entry != nullptr ? rowid_get(entry, t) : RowId{};
    if (entry != nullptr) s = t->ops->vdb_op_read_record(t, id, saved.data(), t->record_length, 0, 0, nullptr, 0);
    if (s == kStatusOk) s = t->ops->vdb_op_update_record(t, id, ByteSpan{entry + store.width, t->record_length}, 0);
    if (s == kStatusOk) {
      // The old record takes the new image's place: the undo's image.
      std::memcpy(entry + store.width, saved.data(), saved.size());
      entry[store.width] = 0;
      changed_set(++updated);
      s = held.row_done(updated);
      if (s == kStatusOk) continue;
      ++i;  // the row whose held pages could not be written is undone too
    }
    // Undo: the rows already changed get their old records back, last first
    // (the failed update left its row as it was).
    StatusCode undo = kStatusOk;
    for (int64_t k = i - 1; k >= 0; --k) {
      StatusCode u = kStatusOk;
      const uint8_t* done = store.at(k, &u);
      if (done != nullptr)
        u = t->ops->vdb_op_update_record(t, rowid_get(done, t), ByteSpan{done + store.width, t->record_length}, 0);
      if (u == kStatusOk) {
        --updated;
      } else {
        undo = u;
      }
    }
    if (undo == kStatusOk) undo = held.end(0);
    if (undo != kStatusOk) held.end(updated);
    lock.release();
    if (undo == kStatusOk) raise_after(kDmlErrUpdateUndone, 0, "a row was not updated; every change was undone", s);
    raise_after(kDmlErrUpdateUndoFailed, updated, "a row was not updated and the undo failed", undo);
  }
  const StatusCode w = held.end(updated);
  if (w != kStatusOk) {
    lock.release();
    if (held.written == 0) raise_after(kDmlErrUpdateUndone, 0, "the rows updated were not written", w);
    raise_after(kDmlErrUpdateUndoFailed, held.written, "the rows updated were not all written", w);
  }
  return updated;
}

}  // namespace vorn
