// The two operation tables: old formats and type 7. Each is complete and
// constant; a handle points to one of them from its open to its release.

#include <vector>

#include "storage/catalog/vdb_old_schema.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_index.h"
#include "storage/old/vdb_old_scan.h"
#include "storage/old/vdb_old_verify.h"
#include "storage/schema/vdb_default.h"
#include "storage/schema/vdb_schema_load.h"
#include "storage/schema/vdb_schema_store.h"
#include "storage/t7/vdb7_build.h"
#include "storage/t7/vdb7_empty.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_position.h"
#include "storage/t7/vdb7_rebuild.h"
#include "storage/t7/vdb7_record.h"
#include "storage/t7/vdb7_scan.h"
#include "storage/t7/vdb7_tree.h"
#include "storage/t7/vdb7_verify.h"

namespace vorn {
namespace {

// The old formats have no positioning between two keys.
StatusCode vdb_old_range_between(VdbTable*, int32_t, const VdbKeySpec*, const VdbKeySpec*, int32_t) {
  // Neither the handle nor the keys are looked at, so an old-format handle gets this status
  // whatever it is asked. The stub gives the old table an entry to call: a caller going through
  // vdb_op_range_between gets a status back instead of jumping through a null pointer.
  return kVdbStatusNotSupported;
}

}  // namespace

// Picks the counting routine by comparing the address in t->ops with the two tables, and hands
// back that routine's status. Both t and count must be non-null, since they are used before any
// check. The count is cleared first, so a refused handle leaves 0 there and not the caller's old
// value.
StatusCode vdb_sequential_count(VdbTable* t, uint64_t* count) {
  *count = 0;
  // Type 7 is tested first and goes straight to its routine, so the record_length condition below
  // applies to old-format handles alone.
  if (t->ops == &kVdb7Ops) return vdb7_sequential_count(t, count);
  // Refuses a handle whose ops is null or some other table, and an old-format one without a
  // positive record length. With record_length 0 the caller gets kVdbStatusNotSupported and a
  // count of 0; with 128 the old-format count runs.
  if (t->ops != &kVdbOldOps || t->record_length <= 0) return kVdbStatusNotSupported;
  return vdb_old_count_sequential(t, count);
}

// Makes the same choice by table address as vdb_sequential_count. The keyed read has no entry of
// its own in VdbOps, so a further format would need a branch here as well as a table. Arguments
// and the returned status pass through unchanged.
StatusCode vdb_read_by_key(VdbTable* t, int32_t index, const uint8_t* key, int32_t key_length, uint8_t* record,
                           RowId* out) {
  if (t->ops == &kVdb7Ops) return vdb7_read_by_key(t, index, key, key_length, record, out);
  if (t->ops == &kVdbOldOps) return vdb_old_read_by_key(t, index, key, key_length, record, out);
  // Reached when ops is null or points to neither table; record and out have not been touched at
  // this point.
  return kVdbStatusNotSupported;
}

// vdb_old_set_ops stores this address in a handle together with the old-format codec and format
// value. Code tells formats apart by that address, so a handle given a copy of the table would
// fail those tests. The designated initializers must keep the order in which VdbOps declares its
// members, and a member left out would become null without a compile error unless it has a
// default.
const VdbOps kVdbOldOps = {
    .vdb_op_find_key = vdb_old_find_key,
    .vdb_op_read_record = vdb_old_read_record,
    .vdb_op_read_next = vdb_old_read_next,
    .vdb_op_read_locked = vdb_old_read_locked,
    .vdb_op_range_start = vdb_old_range_start,
    .vdb_op_next_record = vdb_old_next_record,
    .vdb_op_read_batch = vdb_old_read_batch,
    .vdb_op_read_sequential = vdb_old_read_sequential,
    .vdb_op_write_record = vdb_old_write_record,
    .vdb_op_write_batch = vdb_old_write_batch,
    .vdb_op_index_first = vdb_old_index_first,
    .vdb_op_add_record = vdb_old_add_record,
    .vdb_op_grow_rows = vdb_old_grow_rows,
    .vdb_op_rebuild_indexes = vdb_old_rebuild_indexes,
    .vdb_op_delete_record = vdb_old_delete_record,
    .vdb_op_update_record = vdb_old_update_record,
    .vdb_op_load_header = vdb_old_load_header,
    .vdb_op_need_header = vdb_old_need_header,
    .vdb_op_select_index = vdb_old_select_index,
    .vdb_op_key_build = vdb_old_key_build,
    .vdb_op_schema_check = vdb_old_schema_check,
    .vdb_op_end_update = vdb_old_end_update,
    .vdb_op_set_autoextend = vdb_old_set_autoextend,
    .vdb_op_close = vdb_old_close,
    .vdb_op_set_serial = vdb_old_set_serial,
    .vdb_op_describe = vdb_old_describe,
    .vdb_op_verify = vdb_old_verify,
    .vdb_op_load_schema = vdb_old_load_schema,
    .vdb_op_default_record = vdb_old_default_record,
    .vdb_op_unlock_record = vdb_old_unlock_record,
    .vdb_op_empty_table = vdb_old_empty_table,
    .vdb_op_open_count = vdb_old_open_count,
    .vdb_op_next_serial = vdb_old_next_serial,
    .vdb_op_lock_record = vdb_old_lock_record,
    .vdb_op_range_between = vdb_old_range_between,
    .vdb_op_lock_table = vdb_old_lock_table,
    .vdb_op_partition_map = vdb_old_partition_map,
};

// Type-7 counterpart, installed by vdb7_set_ops. It fills the same members as kVdbOldOps, so
// callers need not test the format before calling through a handle; a member added to VdbOps needs
// an entry in both tables. Here vdb_op_range_between leads to a type-7 routine and not to a stub
// that refuses.
const VdbOps kVdb7Ops = {
    .vdb_op_find_key = vdb7_find_key,
    .vdb_op_read_record = vdb7_read_record,
    .vdb_op_read_next = vdb7_read_next,
    .vdb_op_read_locked = vdb7_read_locked,
    .vdb_op_range_start = vdb7_range_start,
    .vdb_op_next_record = vdb7_next_record,
    .vdb_op_read_batch = vdb7_read_batch,
    .vdb_op_read_sequential = vdb7_read_sequential,
    .vdb_op_write_record = vdb7_write_record,
    .vdb_op_write_batch = vdb7_write_batch,
    .vdb_op_index_first = vdb7_index_first,
    .vdb_op_add_record = vdb7_add_record,
    .vdb_op_grow_rows = vdb7_grow_rows,
    .vdb_op_rebuild_indexes = vdb7_rebuild_indexes,
    .vdb_op_delete_record = vdb7_delete_record,
    .vdb_op_update_record = vdb7_update_record,
    .vdb_op_load_header = vdb7_load_header,
    .vdb_op_need_header = vdb7_need_header,
    .vdb_op_select_index = vdb7_select_index,
    .vdb_op_key_build = vdb7_key_build,
    .vdb_op_schema_check = vdb7_schema_check,
    .vdb_op_end_update = vdb7_end_update,
    .vdb_op_set_autoextend = vdb7_set_autoextend,
    .vdb_op_close = vdb7_close,
    .vdb_op_set_serial = vdb7_set_serial,
    .vdb_op_describe = vdb7_describe,
    .vdb_op_verify = vdb7_verify,
    .vdb_op_load_schema = vdb7_load_schema,
    .vdb_op_default_record = vdb7_default_record,
    .vdb_op_unlock_record = vdb7_unlock_record,
    .vdb_op_empty_table = vdb7_empty_table,
    .vdb_op_open_count = vdb7_open_count,
    .vdb_op_next_serial = vdb7_next_serial,
    .vdb_op_lock_record = vdb7_lock_record,
    .vdb_op_range_between = vdb7_range_between,
    .vdb_op_lock_table = vdb7_lock_table,
    .vdb_op_partition_map = vdb7_partition_map,
};

}  // namespace vorn
