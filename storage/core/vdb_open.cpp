// Making, opening, closing and freeing table handles (see vdb_open.h).
//
// Order of an open:
//   mode, partition, freshness -> path (data directory joined) -> buffers
//   -> channel (".vdb" retry) -> scratch name unlinked -> metrics -> path kept
//   -> header lock (writing modes) -> header block -> flat file or magic
//   -> type 7: vdb7_open | old formats: index check, vdb_old_parse_header
// Every failure after the channel opened releases the handle, which closes
// the channel and leaves the handle fresh.
#include "storage/core/vdb_batch.h"
#include "storage/core/vdb_open.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_file.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "runtime/time/clock.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_map.h"
#include "storage/core/vdb_table.h"
#include "storage/core/vdb_undo.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_create.h"
#include "storage/old/vdb_old_layout.h"
#include "storage/schema/vdb_column.h"
#include "storage/t7/vdb7_blob.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_page.h"
#include "storage/t7/vdb7_tree.h"
#include "storage/words/vdb_wsidx.h"

namespace vorn {
namespace {

void* no_environment(void*) { return nullptr; }
const void* no_alt_interface(const void*) { return nullptr; }
const char* no_data_directory(const void*) { return nullptr; }
const VdbDatabaseLinks kNoDatabaseLinks = {no_environment, no_alt_interface, no_data_directory};
const VdbDatabaseLinks* g_links = &kNoDatabaseLinks;

bool g_old_index_upkeep = true;

void no_catalogue_use(VdbTable*) {}
void (*g_catalogue_use)(VdbTable*) = no_catalogue_use;

constexpr char kOpenModes[] = "RWXUDF";
constexpr int32_t kMaxPartition = 0x7FFF;
constexpr char kScratchPath[] = "###";
constexpr char kTableSuffix[] = ".vdb";
constexpr int kSeekEnd = 2;

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool reads_only(char mode) { return mode == 'R' || mode == 'D'; }
bool writes_rows(char mode) { return mode == 'W' || mode == 'X' || mode == 'U'; }

// The path an open uses: a relative path joined to the data directory with
// one separator. False when the result does not fit kVdbPathMax.
bool open_path(const VdbTable* t, const char* path, std::string* out) {
  out->clear();
  const char* dir = t->environment != nullptr ? g_links->data_directory(t->environment) : nullptr;
  if (dir != nullptr && dir[0] != '\0' && !path_is_absolute(path)) {
    out->assign(dir);
    if (!path_is_sep(out->back())) out->push_back('/');
  }
  out->append(path);
  return out->size() <= kVdbPathMax;
}

StatusCode open_errno_status(int error) {
  if (error == CHAN_EACCES) return kOpenStatusDenied;
  return kOpenStatusFailed;
}

void count_catalogue_use(VdbTable* t) {
  if (t->modified) g_catalogue_use(t);
}

void free_snapshot(VdbTable* t) {
  heap_free(t->snapshot_image);
  t->snapshot_image = nullptr;
  t->snapshot_size = 0;
}

// Releases a handle whose open failed in either format.
void release_failed(VdbTable* t) {
  if (t->format == kVdbFormat7) {
    vdb7_release(t);
  } else {
    vdb_table_release(t);
  }
}

// Drops a header lock the open took, then releases.
StatusCode fail_locked(VdbTable* t, StatusCode s) {
  if (t->header_locked && !t->scratch) vdb_old_unlock_header(t);
  vdb_table_release(t);
  return s;
}

}  // namespace

void vdb_set_database_links(const VdbDatabaseLinks* links) { g_links = links != nullptr ? links : &kNoDatabaseLinks; }

bool vdb_old_set_index_upkeep(bool present) {
  const bool previous = g_old_index_upkeep;
  g_old_index_upkeep = present;
  return previous;
}

void vdb_set_catalogue_use(void (*count_use)(VdbTable* t)) {
  g_catalogue_use = count_use != nullptr ? count_use : no_catalogue_use;
}

void vdb_table_count_use(VdbTable* t) {
  count_catalogue_use(t);
  t->modified = 0;
}

// ---- Handles ------------------------------------------------------------------------------

StatusCode vdb_table_new(void* database, VdbTable** out) {
  void* memory = heap_alloc(sizeof(VdbTable));
  if (memory == nullptr) return kOpenStatusNoMemory;
  auto* t = new (memory) VdbTable{};
  const StatusCode s = vdb_table_init(t);
  if (s != kStatusOk) {
    heap_free(t);
    *out = nullptr;
    return s;
  }
  t->state = kVdbStateFresh;
  vdb_old_set_ops(t);
  vdb_table_list_add(t);
  if (database != nullptr) {
    t->environment = g_links->environment(database);
    t->alt_interface = t->environment != nullptr ? g_links->alt_interface(t->environment) : nullptr;
  }
  *out = t;
  return kStatusOk;
}

void vdb_table_read_once(VdbTable* t) {
  vdb_map_drop(t);
  t->read_once = 1;
}

StatusCode vdb_table_open(VdbTable* t, char mode, const char* path, int32_t partition, int32_t /*unused*/,
                          int32_t scratch_allowed) {
  // 1. Mode, partition, freshness.
  t->mode = ascii_upper(mode);
  if (t->mode == '\0' || std::strchr(kOpenModes, t->mode) == nullptr) return kOpenStatusMode;
  if (partition > kMaxPartition) return kOpenStatusPartition;
  if (!(t->state & kVdbStateFresh)) return kVdbStatusNotFresh;
  // 2, 3.
  vdb_old_set_ops(t);
  t->partition = static_cast<int16_t>(partition);
  std::string name;
  if (path != nullptr && !open_path(t, path, &name)) return kOpenStatusPathLength;
  // 4.
  StatusCode s = vdb_table_init(t);
  if (s != kStatusOk) return s;
  // 5, 6.
  // Tables lie in folders that other accounts may change: a link at the
  // table's name is not followed (it could lead another account's change to
  // a file of the opener's), nor a FIFO waited on; only a regular file opens.
  uint32_t flags = (reads_only(t->mode) ? CHAN_O_RDONLY : CHAN_O_RDWR) | CHAN_O_BINARY | CHAN_O_REGULAR_NOFOLLOW;
  t->scratch = scratch_allowed && path != nullptr && is_scratch_name(name.c_str()) ? 1 : 0;
  const uint64_t start = vdb_metric_on(kMetricTableOpenClose) ? perf_counter_now() : 0;
  // 7. The channel; a missing file is tried once more with ".vdb".
  t->channel = chan_open(path != nullptr ? name.c_str() : nullptr, flags, 0, nullptr);
  if (t->channel == nullptr) {
    const int error = errno;
    if (error != CHAN_ENOENT || path == nullptr) {
      vdb_table_release_buffers(t);
      return open_errno_status(error);
    }
    name += kTableSuffix;
    if (name.size() > kVdbPathMax) {
      vdb_table_release_buffers(t);
      return kOpenStatusPathLength;
    }
    t->channel = chan_open(name.c_str(), flags, 0, nullptr);
    if (t->channel == nullptr) {
      vdb_table_release_buffers(t);
      return kOpenStatusNotFound;
    }
  }
  // A scratch file keeps no name: it goes with its last descriptor.
  if (t->scratch) chan_delete_file(t->channel);
  // 8, 9.
  const bool open_metric_due = vdb_metrics_attach(t, start);
  if (char* kept = heap_strdup(path != nullptr ? name.c_str() : kScratchPath)) {
    heap_free(t->path);
    t->path = kept;
  }
  // 10.
  if (!reads_only(t->mode)) {
    s = vdb_old_lock_header(t);
    if (s != kStatusOk) {
      vdb_table_release(t);
      return s;
    }
  }
  // 11.
  if (vdb_old_read_header(t, true) != kStatusOk) return fail_locked(t, kOpenStatusHeaderRead);
  // 12. A flat file in mode 'F': one record of the file's length.
  if (t->old_header[kOldMagic] != kOldMagicLetter) {
    if (t->old_header[kOldMagic] != 0 || t->mode != 'F') return fail_locked(t, kOpenStatusNotTable);
    const int64_t size = chan_seek64(t->channel, 0, kSeekEnd);
    if (size < 0 || static_cast<uint64_t>(size) > kVdbFlatMax) return fail_locked(t, kOpenStatusFlatTooLarge);
    t->state = kVdbStateFlatInMemory;
    t->mode = 'W';
    std::memset(t->old_header, 0, static_cast<size_t>(t->header_length));
    t->old_header[kOldVersion] = '2';
    put_be(t->old_header + kOldRecordLength, static_cast<uint32_t>(size), 2);
  }
  if (t->old_header[kOldVersion] == '7') {
    // 13. A 'D' channel reads only, and the type-7 open writes its header.
    if (t->mode == 'D') return fail_locked(t, kVdbStatusNotSupported);
    same_file_join(t, 0);
    s = vdb7_open(t);
    if (s != kStatusOk) {
      const int32_t blocking = t->blocking_pid;
      vdb7_release(t);
      t->blocking_pid = blocking;
      return s;
    }
  } else {
    // 14.
    if (t->scratch) t->header_in_memory = 1;
    if (writes_rows(t->mode) && t->state != kVdbStateFlatInMemory &&
        vdb_old_geometry(t->old_header[kOldVersion]) != nullptr && t->old_header[kOldIndexCount] != 0 &&
        !g_old_index_upkeep) {
      return fail_locked(t, kVdbStatusNotSupported);
    }
    s = vdb_old_parse_header(t);
    if (s != kStatusOk) {
      const int32_t blocking = t->blocking_pid;
      fail_locked(t, s);
      t->blocking_pid = blocking;
      return s;
    }
  }
  // 15.
  if (open_metric_due) vdb_metric_open(t, start);
  return kStatusOk;
}

// ---- Close and release -------------------------------------------------------------------

StatusCode vdb_old_close(VdbTable* t) {
  if (t->state & kVdbStateOpen) {
    vdb_old_partition_leave(t);  // 'W' and 'X' only; its result is not examined
  } else if (t->state != kVdbStateFlatInMemory) {
    return kCloseStatusNotOpenOld;
  }
  vdb_table_release(t);
  return kStatusOk;
}

StatusCode vdb_table_op_close(VdbTable* t) {
  if (t == nullptr) return kVdbStatusNoTable;
  if (t->ops == nullptr) return kVdbStatusNotSupported;
  return t->ops->vdb_op_close(t);
}

StatusCode vdb_table_free_checked(VdbTable* t) { return t != nullptr ? vdb_table_free(t) : kStatusOk; }

StatusCode vdb_old_close_checked(VdbTable* t) {
  if (t == nullptr || !((t->state & kVdbStateOpen) || t->state == kVdbStateFlatInMemory)) return kStatusOk;
  return vdb_old_close(t);
}

StatusCode vdb7_close(VdbTable* t) {
  if (!(t->state & kVdbStateOpen) && t->state != kVdbStateFlatInMemory) return kCloseStatusNotOpen7;
  count_catalogue_use(t);
  free_snapshot(t);
  if ((t->state & kVdbStateOpen) && blob_release_pending(t)) {
    // The BLOB values the handle's changes let go are freed before it goes.
    StatusCode s = vdb7_load_header(t, 1, 0);
    if (s == kStatusOk) s = blob_release_flush(t);
    vdb7_end_update(t, s);
  }
  if (t->state & kVdbStateOpen) {
    const StatusCode s = vdb7_partition_leave(t);
    if (s != kStatusOk && t->mode == 'W') return s;  // 'X': the write's status is not examined
  }
  vdb7_release(t, true);
  return kStatusOk;
}

void vdb_table_release(VdbTable* t) {
  if (t->channel != nullptr) {
    if (!t->scratch && t->header_locked) vdb_old_unlock_header(t);
    vdb_metric_io(t);
    vdb_metric_close(t);
    vdb_map_drop(t);
    chan_close(t->channel);
    t->channel = nullptr;
  }
  vdb_table_release_buffers(t);
}

void vdb7_release(VdbTable* t, bool closing) {
  if (!closing) count_catalogue_use(t);
  free_snapshot(t);
  if (t->channel != nullptr) {
    vdb7_unlock_header(t);
    vdb_metric_io(t);
    vdb_metric_close(t);
    vdb_map_drop(t);
    chan_close(t->channel);
    t->channel = nullptr;
  }
  vdb_table_release_buffers(t);
}

void vdb_table_release_buffers(VdbTable* t) { vdb_table_free_buffers(t); }

void vdb_table_free_buffers(VdbTable* t) {
  vdb_batch_drop(t);
  vdb_map_drop(t);
  vdb_undo_drop(t);
  vdb_table_row_scratch_free(t);
  heap_free(t->extents);
  t->extents = nullptr;
  t->data_extents = nullptr;
  heap_free(t->key_buffer);
  t->key_buffer = nullptr;
  t->key_buffer_length = 0;
  heap_free(t->leaf_block);
  t->leaf_block = nullptr;
  t->leaf_block_size = 0;
  t->index_desc = nullptr;
  heap_free(t->path);
  t->path = nullptr;
  heap_free(t->blob_columns);
  t->blob_columns = nullptr;
  t->blob_column_count = 0;
  blob_release_forget(t);
  heap_free(t->old_header);
  t->old_header = nullptr;
  heap_free(t->read_ahead);
  t->read_ahead = nullptr;
  t->read_ahead_count = 0;
  heap_free(t->slot_offsets);
  t->slot_offsets = nullptr;
  wsidx_release_all(t);
  vdb7_wsindex_release(t);
  vdb7_buffer_release(t, &t->page_buffer_a, kVdb7PoolPage2);
  vdb7_buffer_release(t, &t->page_buffer_b, kVdb7PoolPage1);
  vdb7_buffer_release(t, &t->page_buffer_c, kVdb7PoolPage2);
  vdb7_buffer_release(t, &t->header, kVdb7PoolHeader);
  vdb7_cursor_free(t);
  same_file_leave(t);
  t->older_same_file = nullptr;
  t->newer_same_file = nullptr;
  if (t->schema_borrowed) {
    t->name_prefix = nullptr;
    t->columns = nullptr;
    t->column_count = 0;
    t->column_flags = 0;
    t->schema_text = nullptr;
    t->index_keys = nullptr;
    t->index_key_count = 0;
    t->default_record = nullptr;
  } else {
    heap_free(t->name_prefix);
    t->name_prefix = nullptr;
    columns_free(t);
    heap_free(t->schema_text);
    t->schema_text = nullptr;
    index_keys_free(t);
    heap_free(t->default_record);
    t->default_record = nullptr;
  }
  heap_free(t->work_record);
  t->work_record = nullptr;
  vdb_metrics_free(t);
  t->header_locked = 0;
  t->partition_registered = 0;
  t->header_in_memory = 0;
  t->title_language = 0;
  t->state = kVdbStateFresh;
}

StatusCode vdb_table_free(VdbTable* t) {
  if (t == nullptr) return kStatusOk;
  heap_free(t->rowid_bytes);
  t->rowid_bytes = nullptr;
  if (t->channel != nullptr) {
    release_failed(t);  // a handle freed while open is released first
  } else {
    vdb_table_release_buffers(t);
  }
  heap_free(t->table_name);
  heap_free(t->tablespace_name);
  heap_free(t->message);
  vdb_table_list_remove(t);
  heap_free(t);
  return kStatusOk;
}

// ---- Paths -----------------------------------------------------------------------------

bool vdb_name_component_ok(const char* name) {
  if (name == nullptr || name[0] == '\0') return false;
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
  for (const char* p = name; *p != '\0'; ++p) {
    if (path_is_sep(*p)) return false;
  }
  return true;
}

StatusCode vdb_table_set_path(VdbTable* t, const char* name, const char* suffix) {
  if (name != nullptr && !vdb_name_component_ok(name)) return kOpenStatusBadName;
  if (suffix != nullptr && suffix[0] != '\0' && !vdb_name_component_ok(suffix)) return kOpenStatusBadName;
  std::string text = name != nullptr ? name : kScratchPath;
  if (suffix != nullptr) text += suffix;
  char* copy = heap_strdup(text.c_str());
  if (copy == nullptr) return kSetPathStatusNoMemory;
  heap_free(t->path);
  t->path = copy;
  return kStatusOk;
}

VdbTable* temp_table_find_numbered(int32_t /*number*/) { return nullptr; }
VdbTable* temp_table_find_named(const char* /*name*/) { return nullptr; }

// ---- File copy ------------------------------------------------------------------------------

namespace {

// Copies in to out in kVdbCopyPiece pieces: 0 or kCopyStatusIo.
StatusCode copy_pieces(Channel* in, Channel* out) {
  uint8_t piece[kVdbCopyPiece];
  for (;;) {
    const long got = vdb_file_read_counted(in, piece, sizeof piece);
    if (got == 0) return kStatusOk;
    if (got < 0 || vdb_file_write_counted(out, piece, static_cast<size_t>(got)) != got) return kCopyStatusIo;
  }
}

// One end of vdb_copy_file as a channel: the source opened for reading, or
// the destination made new (mode 0600 until it takes the source's access);
// in both, a link at the name is not followed and only a regular file is
// taken, without waiting for a FIFO. Null with the platform's last error.
Channel* copy_end(const char* path, bool destination) {
  plat::PlatOpenOptions o;
  o.no_follow = true;
  o.regular_only = true;
  if (destination) {
    o.write = true;
    o.disposition = plat::PlatDisposition::kCreateNew;
    o.mode = 0600;
  }
  plat::PlatHandle h;
  if (!plat::plat_file_open(path, o, h)) return nullptr;
  Channel* ch = chan_new(h, path);
  if (ch == nullptr) {
    plat::plat_handle_close(h);
    return nullptr;
  }
  ch->flags |= destination ? CHAN_READABLE | CHAN_WRITABLE : CHAN_READABLE;
  return ch;
}

}  // namespace

StatusCode vdb_copy_file(const char* source, const char* destination) {
  Channel* in = copy_end(source, false);
  if (in == nullptr) return kCopyStatusSource;
  Channel* out = copy_end(destination, true);
  if (out == nullptr) {
    const uint32_t error = plat::plat_last_error();
    chan_close(in);
    return error == ERROR_FILE_EXISTS ? kCopyStatusExists : kCopyStatusDestination;
  }
  StatusCode s = plat::plat_file_take_access(out->handle, in->handle) ? kStatusOk : kCopyStatusDestination;
  if (s == kStatusOk) s = copy_pieces(in, out);
  if (chan_close(out) != 0 && s == kStatusOk) s = kCopyStatusIo;
  chan_close(in);
  // The destination was made by this copy: a failed one leaves nothing.
  if (s != kStatusOk) plat::plat_file_delete(destination);
  return s;
}

StatusCode vdb_copy_file_new(const char* source, const char* destination) {
  Channel* in = chan_open(source, CHAN_O_RDONLY | CHAN_O_BINARY, 0, nullptr);
  if (in == nullptr) return kCopyStatusSource;
  std::string staged;
  Channel* out = create_building_file(destination, 0, 0, &staged);
  if (out == nullptr) {
    const bool exists = get_errno() == CHAN_EEXIST;
    chan_close(in);
    return exists ? kCopyStatusExists : kCopyStatusDestination;
  }
  StatusCode s = copy_pieces(in, out);
  chan_close(in);
  if (s == kStatusOk) {
    const int error = building_file_publish(out, staged, destination);
    if (error == CHAN_EEXIST) s = kCopyStatusExists;
    else if (error != 0) s = kCopyStatusIo;
  }
  if (chan_close(out) != 0 && s == kStatusOk) s = kCopyStatusIo;
  if (s != kStatusOk) plat::plat_file_delete(staged);
  return s;
}

StatusCode vdb_copy_table(const char* source, const char* destination, int32_t partition) {
  const StatusCode copied = vdb_copy_file_new(source, destination);
  if (copied != kStatusOk) return copied;
  // The copy carries the copier's own marks (its exclusive ownership, its
  // partition among the openers): a utility open clears them and its close
  // takes its own claim away again.
  VdbTable* t = nullptr;
  StatusCode s = vdb_table_new(nullptr, &t);
  if (s == kStatusOk) {
    s = vdb_table_open(t, 'U', destination, partition, 0, 0);
    if (s == kStatusOk) s = vdb_table_op_close(t);
  }
  vdb_table_free_checked(t);
  if (s != kStatusOk) plat::plat_file_delete(destination);
  return s;
}

}  // namespace vorn
