// A second handle on an open type-7 file.
//
// The clone shares the file through a duplicated descriptor, so it works also
// for a scratch table, whose name is gone once it is open. It owns none of the
// source's memory: every buffer, list and lock entry it needs is its own, and
// it has no columns until its schema is loaded (slot 27).
#pragma once

#include "runtime/base/status.h"

namespace vorn {

struct VdbTable;

// Makes *out a new handle on t's file, opened with vdb7_open on a duplicate of
// t's channel, in the same-file group. A header kept only in memory
// (header_in_memory) is written first so that the clone reads it. Statuses:
// kCloneStatusNoTable (null t), the header write's (t unchanged),
// vdb_table_new's, kOpenStatusFailed when the channel cannot be duplicated,
// vdb7_open's (the clone freed, *out untouched).
StatusCode vdb7_clone(VdbTable* t, VdbTable** out);

}  // namespace vorn
