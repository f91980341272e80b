// The openers of a table file that are alive.
//
// The header's opener count, its partition bitmap and its exclusive owner
// say which processes opened the file for writing and have not closed it;
// a process killed before its close leaves them there for good. So each
// handle that registers as an opener (modes 'W' and 'X', under the header
// lock) also marks the file (runtime/chan/filelock.h: file_opener_mark)
// until it leaves: the kernel drops a dead process's marks with its locks.
// An open that finds openers counted or an owner named while no handle of
// any process marks the file knows that all of them are gone; it takes the
// file's bookkeeping for nobody's and counts again from none.
//
// A handle registers [vdb_opener_mark] after the header counts it, and
// leaves [vdb_opener_unmark] after the header no longer does, both under
// the header lock; so while the header lock is held, a handle counted and
// alive holds its mark.
#pragma once

#include "runtime/base/status.h"

namespace vorn {

struct VdbTable;

// Marks the file for t, a handle the header now counts as an opener (under
// the header lock). 0, or kLockStatusRangeFailed when the mark cannot be
// had (the open then fails: an opener without a mark could be taken for a
// dead one).
StatusCode vdb_opener_mark(VdbTable* t);

// Lets t's mark go: t leaves the openers (under the header lock). Nothing
// when t holds none.
void vdb_opener_unmark(VdbTable* t);

// Whether every opener that the header counts or names is gone: no handle
// of any process (this one's included) marks the file. Asked under the
// header lock. False when a handle marks it, and when that cannot be told.
bool vdb_openers_gone(VdbTable* t);

// Whether an open's status refuses it because other processes have the
// file open: an exclusive open beside openers, or an open for writing beside
// an exclusive owner (either format).
bool vdb_open_refused_by_others(StatusCode s);

}  // namespace vorn
