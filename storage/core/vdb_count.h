// The looks of a whole-table count (both formats): each answers a state
// that writers left.
//
// A look reads the file's header into the handle (the walk's bounds are
// that header's: its record counter and extents, or its high-water page),
// then answers the header's row count when the row count's state is exact
// of that header, else walks every row. Writers change the rows and the
// header only holding the header lock (or the whole file), or count their
// writes made without it in the side file (vdb_undo.h); so a look made
// after a quiet mark (nobody held the header lock), after which nobody took
// it and nobody wrote without it before the look ended, saw one state a
// writer left. A look that met a writer is made again; after
// kVdbCountQuietLooks looks (writers kept meeting them) the last one is
// made holding the header, which writers wait for, so a count ends:
//
//   VdbCountLook look{t, ...};
//   for (;;) {
//     if (!vdb_count_look_begin(&look)) continue;  // a round whose mark was not quiet
//     ... load the header; seen = vdb_count_look_seen(&look); answer or walk ...
//     if (vdb_count_look_end(&look, proof)) return ...;  // stands
//   }
//
// ROUND i < kVdbCountQuietLooks -> mark taken [vdb_count_look_begin];
//   the look stands when unmet [vdb_count_look_end], else the next round.
// ROUND kVdbCountQuietLooks -> header held (or the look unchecked, below)
//   [vdb_count_look_begin]; it stands, the header let go [vdb_count_look_end].
#pragma once

#include <cstdint>

#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_undo.h"

namespace vorn {

struct VdbTable;

// Looks made while nobody holds the header lock before one is made holding
// it.
inline constexpr int kVdbCountQuietLooks = 2;

// A count's looks at one table (see above). Set t; with unshared, no other
// handle can change what the look reads (a table kept in memory): its
// first look stands, made without marks or holds.
struct VdbCountLook {
  VdbTable* t = nullptr;
  bool unshared = false;
  int round = 0;
  VdbHeaderMark mark;      // quiet, for a look made without holding the header
  VdbCountSeen seen;       // the row count's state, as the look read it
  bool held = false;       // the look is made with no writer able to meet it
  bool locked = false;     // by this handle's header lock, taken for the look
  bool read_held = false;  // by the header's byte range, held for reading
};

// Begins the next look. False when this round's mark was not quiet (the
// caller goes on to the next round; nothing was read). The last round always
// begins: holding the header lock (modes that write), the header's byte
// range (modes that read), or nothing when this handle or another handle of
// this process holds either (one engine thread: that holder is not writing
// now, and no other process can). Where the header cannot be held at all
// (the file's lock state cannot be had, so no writer can hold it either)
// that look is made unchecked.
bool vdb_count_look_begin(VdbCountLook* look);

// The row count's state for the look, read after the look read the header
// (so that a writer without the header lock, which withdraws the state
// before its first write, is seen).
const VdbCountSeen& vdb_count_look_seen(VdbCountLook* look);

// What a walk that found the header's count proves: that count, and the
// fingerprint of the header it is of.
struct VdbCountProof {
  uint32_t rows = 0;
  uint64_t fingerprint = 0;
};

// Ends the look. True when it stands (it met no writer, or was made holding
// the header): its answer and status are the count's. Then a walk that found
// the header's count (proof, or null) proves it (vdb_undo_count_proved):
// under the header lock the look holds, or by vdb_header_prove_count after
// a quiet look. A held header is let go either way.
bool vdb_count_look_end(VdbCountLook* look, const VdbCountProof* proof);

}  // namespace vorn
