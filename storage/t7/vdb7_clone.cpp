// A second handle on an open type-7 file (see vdb7_clone.h).
#include "storage/t7/vdb7_clone.h"

#include "runtime/base/heap.h"
#include "runtime/chan/channel.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_tree.h"

namespace vorn {
namespace {

// The copy of the source keeps the new handle's own list links, lock chain
// and identity, owns nothing of the source's and has its own texts.
StatusCode copy_handle(const VdbTable* source, VdbTable* c) {
  // The whole-struct assignment below overwrites these two links, so they are kept aside and put
  // back; otherwise c would carry the source's place in the handle list.
  VdbTable* next = c->next_handle;
  VdbTable* prev = c->prev_handle;
  *c = *source;
  c->next_handle = next;
  c->prev_handle = prev;
  c->older_same_file = nullptr;
  c->newer_same_file = nullptr;
  c->lock_chain = 0;
  c->file_identity = RowId{0, 0};
  // From here on, pointers copied from the source are cleared before anything below can fail. The
  // caller releases c on failure, and a pointer left over would make two handles own one buffer.
  c->extents = nullptr;
  c->data_extents = nullptr;
  c->key_buffer = nullptr;
  c->key_buffer_length = 0;
  c->default_record = nullptr;
  c->name_prefix = nullptr;
  c->work_record = nullptr;
  c->columns = nullptr;
  // Counts and sizes go to 0 together with their arrays, so that none describes an array c does
  // not have.
  c->column_count = 0;
  c->column_flags = 0;
  c->schema_text = nullptr;
  c->schema_borrowed = 0;
  c->index_keys = nullptr;
  c->index_key_count = 0;
  c->rowid_bytes = nullptr;
  c->blob_columns = nullptr;
  c->blob_column_count = 0;
  for (WordIndexDesc*& d : c->word_indexes) d = nullptr;
  c->word_search_state = nullptr;
  c->exclusion_values = nullptr;
  c->exclusion_count = 0;
  c->old_header = nullptr;
  c->header = nullptr;
  c->page_buffer_a = nullptr;
  c->page_buffer_b = nullptr;
  c->page_buffer_c = nullptr;
  c->slot_offsets = nullptr;
  vdb7_cursor_forget(c);
  c->metrics = nullptr;
  c->channel = nullptr;
  c->map_view = nullptr;  // the copy maps the file on its own
  c->map_length = 0;
  c->map_channel = nullptr;
  c->map_refused = 0;
  c->undo = nullptr;
  c->row_scratch = nullptr;
  c->row_scratch_size = 0;
  c->message = nullptr;
  c->snapshot_image = nullptr;
  c->snapshot_size = 0;
  c->header_locked = 0;
  c->header_lock_covered = 0;
  c->table_locked = 0;
  c->partition_registered = 0;
  // All three texts are cleared before the first copy: if copying table_name fails,
  // tablespace_name and path are already null instead of pointing at the source's strings.
  c->table_name = nullptr;
  c->tablespace_name = nullptr;
  c->path = nullptr;
  if (source->table_name != nullptr && (c->table_name = heap_strdup(source->table_name)) == nullptr)
    return kOpenStatusNoMemory;
  if (source->tablespace_name != nullptr && (c->tablespace_name = heap_strdup(source->tablespace_name)) == nullptr)
    return kOpenStatusNoMemory;
  if (source->path != nullptr && (c->path = heap_strdup(source->path)) == nullptr) return kOpenStatusNoMemory;
  return kStatusOk;
}

}  // namespace

StatusCode vdb7_clone(VdbTable* t, VdbTable** out) {
  if (t == nullptr) return kCloneStatusNoTable;
  const uint8_t in_memory = t->header_in_memory;
  if (in_memory) {
    // The flag is down during the write and stays down on success, as the file then holds the
    // header. Each later failure return puts the saved value back.
    t->header_in_memory = 0;
    const StatusCode s = vdb7_write_header(t, true);
    if (s != kStatusOk) {
      t->header_in_memory = in_memory;
      return s;
    }
  }
  VdbTable* c = nullptr;
  StatusCode s = vdb_table_new(nullptr, &c);
  if (s != kStatusOk) {
    t->header_in_memory = in_memory;
    return s;
  }
  // Freed before copy_handle, whose struct assignment would overwrite the only pointer to this
  // buffer.
  heap_free(c->old_header);
  c->old_header = nullptr;
  s = copy_handle(t, c);
  if (s == kStatusOk) {
    c->channel = chan_dup(t->channel);
    if (c->channel == nullptr) s = kOpenStatusFailed;
  }
  if (s == kStatusOk) {
    // The assignment also copied the source's state, so c is set back to fresh before it is
    // opened.
    c->state = kVdbStateFresh;
    s = vdb7_open(c);
  }
  if (s != kStatusOk) {
    vdb7_release(c);
    vdb_table_free(c);
    t->header_in_memory = in_memory;
    return s;
  }
  c->header_in_memory = 0;
  // Joined only once the open has succeeded, so the failure path above has no group membership to
  // undo.
  same_file_join(c, 0);
  *out = c;
  return kStatusOk;
}

}  // namespace vorn
