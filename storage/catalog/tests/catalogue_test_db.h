// Helpers of the catalogue tests: the database record's user and its two
// tables.
#pragma once

#include <algorithm>
#include <cstring>

#include "storage/catalog/vdb_database.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"

namespace vorn::test {

// Names user as the database's user: the permission key is blanks behind the
// lead byte 0, the user's first width characters in front.
inline void database_user_set(VdbDatabase& db, const char* user, size_t width) {
  db.user_name = user;
  std::memset(db.permission_key, ' ', sizeof db.permission_key);
  db.permission_key[0] = 0;
  std::memcpy(db.permission_key + 1, user, std::min(std::strlen(user), width));
}

// Closes (when open) and frees the catalogue and permissions tables.
inline void database_tables_free(VdbDatabase& db) {
  for (VdbTable* t : {db.catalogue, db.permissions}) {
    if (t == nullptr) continue;
    if (t->state == kVdbStateOpen) t->ops->vdb_op_close(t);
    vdb_table_free(t);
  }
}

}  // namespace vorn::test
