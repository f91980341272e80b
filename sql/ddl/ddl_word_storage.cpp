// The storage engine's word-index operations for the word-index statements.
#include "sql/ddl/ddl_word_storage.h"

#include "storage/words/vdb_wordbreak.h"
#include "storage/words/vdb_wsidx.h"
#include "storage/words/vdb_wstree.h"

namespace vorn {

// Forwards word-index work to the storage engine and, for the record count, runs a row scan whose
// callback breaks each row into words and adds the list sizes to one shared RecordCount.
void ddl_word_entry_capacities(uint8_t* entry, uint32_t page_size) { wsidx_entry_capacities(entry, page_size); }

StatusCode ddl_word_indexes_reopen(VdbTable* t) {
  vdb7_wsindex_release(t);
  return wsidx_open_all(t);
}

namespace {

struct RecordCount {
  WordIndexDesc* d;
  uint64_t records;
};

StatusCode count_row_words(VdbTable* t, const uint8_t* row, RowId id, void* context) {
  auto* c = static_cast<RecordCount*>(context);
  WordScan scan;
  word_scan_init(&scan, c->d, row);
  StatusCode s = word_scan_set_row_id(&scan, t, id);
  if (s == kStatusOk) s = words_of_row(t, &scan);
  if (s == kStatusOk) c->records += scan.list.count;
  // Reached after a failed step too, so the scan is released whatever the status.
  word_scan_release(&scan);
  return s;
}

}  // namespace

StatusCode ddl_word_index_records(VdbTable* t, int i, uint64_t* records) {
  *records = 0;
  // The refresh takes a 1-based number: i = 0 asks for entry 1. A null descriptor yields zero
  // records and kStatusOk.
  WordIndexDesc* d = wsidx_refresh_entry(t, i + 1);
  if (d == nullptr) return kStatusOk;
  RecordCount c{d, 0};
  uint32_t rows = 0, pages = 0;
  const StatusCode s = vdb7_scan_rows(t, count_row_words, &c, &rows, &pages);
  *records = c.records;
  // After a failed scan *records holds the partial count.
  return s;
}

StatusCode ddl_word_index_build(VdbTable* t, int i) { return word_index_build(t, i); }

}  // namespace vorn
