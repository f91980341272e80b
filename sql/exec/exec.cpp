// The executor core's shared helpers.
#include "sql/exec/exec.h"

#include <cstring>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/sqlsvc.h"
#include "sql/stmt/statement.h"

namespace vorn {

int32_t sql_set_function_flag = 0;
int32_t sql_empty_input_flag = 0;

RowSet* value_rowset_new(ParseNode* node, int32_t type, int32_t length) {
  if (length == -1) {
    const auto* below = node->right != nullptr ? static_cast<const RowSet*>(node->right->result) : nullptr;
    length = below != nullptr && rowset_column_count(below) > 0 ? below->columns[0].desc.length : 0;
  }
  if (length < 0) length = 0;
  RowSet* rs = sql_colset_new(node);
  rs->columns = static_cast<RowSetColumn*>(xmalloc(sizeof(RowSetColumn)));
  std::memset(static_cast<void*>(rs->columns), 0, sizeof(RowSetColumn));
  rs->column_slots = 2;
  rs->columns[0].desc.type = static_cast<uint8_t>(type);
  rs->columns[0].desc.length = static_cast<int16_t>(length);
  rs->row_length = length;
  if (length != 0) {
    rs->row = static_cast<uint8_t*>(xmalloc(static_cast<size_t>(length)));
    std::memset(rs->row, 0, static_cast<size_t>(length));
  }
  node->result = rs;
  return rs;
}

void columns_copy(RowSetColumn* destination, const RowSetColumn* source, int32_t n) {
  for (int32_t i = 0; i < n; ++i) rowset_column_copy(&destination[i], &source[i]);
}

RowSetColumn* columns_clone(const RowSetColumn* entries, int32_t n) {
  if (n <= 0) return nullptr;
  const size_t size = sizeof(RowSetColumn) * static_cast<size_t>(n);
  auto* copy = static_cast<RowSetColumn*>(xmalloc(size));
  std::memset(static_cast<void*>(copy), 0, size);
  columns_copy(copy, entries, n);
  return copy;
}

RowSet* rowset_clone(ParseNode* owner, const RowSet* source) {
  RowSet* rs = sql_colset_new(owner);
  RowSet* const link = rs->next;  // the clone keeps its own place in the scope's list
  std::memcpy(static_cast<void*>(rs), source, sizeof(RowSet));
  rs->next = link;
  rs->owner = owner;
  rs->next_materialised = nullptr;
  // What the source owns stays the source's: the clone gets its own copies
  // of the name, the columns and the row, and holds no table, sort control or
  // buffer of the source's, so releasing both never frees one thing twice.
  rs->name = nullptr;
  if (source->name != nullptr) {
    const size_t size = std::strlen(source->name) + 1;
    rs->name = static_cast<char*>(xmalloc(size));
    std::memcpy(rs->name, source->name, size);
  }
  rs->sort_control = nullptr;
  rs->table = nullptr;
  rs->index_keys = nullptr;
  rs->key_buffer = nullptr;
  rs->first_item = nullptr;
  rs->row_borrowed = 0;
  rs->columns = columns_clone(source->columns, rowset_column_count(source));
  rs->row = nullptr;
  if (source->row != nullptr && source->row_length > 0) {
    rs->row = static_cast<uint8_t*>(heap_alloc(static_cast<size_t>(source->row_length)));
    if (rs->row != nullptr) std::memcpy(rs->row, source->row, static_cast<size_t>(source->row_length));
  }
  return rs;
}

void rowset_row_grow(RowSet* rs, int32_t length) {
  if (length < 0) length = 0;
  rs->row = static_cast<uint8_t*>(xrealloc(rs->row, static_cast<size_t>(length)));
  rs->row_length = length;
}

char* text_dup_heap(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t size = std::strlen(text) + 1;
  auto* copy = static_cast<char*>(heap_alloc(size));
  if (copy != nullptr) std::memcpy(copy, text, size);
  return copy;
}

StatusCode eval_until_status(ParseNode* node) {
  for (;;) {
    const StatusCode status = node->evaluate(node);
    if (status != 0) return status;
  }
}

TableIoTotals& io_counters() { return vdb_io_totals(); }

void io_counters_reset() {
  TableIoTotals& totals = vdb_io_totals();
  totals.reads = 0;
  totals.read_bytes = 0;
  totals.writes = 0;
  totals.write_bytes = 0;
}

void put_u32_be(void* bytes, uint32_t value) { put_be(bytes, value, 4); }

}  // namespace vorn
