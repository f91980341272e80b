// Table handles kept open across statements (see table_cache.h).
#include "sql/bind/table_cache.h"

#include <cstdint>
#include <string>
#include <vector>

#include "platform/base/plat_path.h"
#include "platform/fs/plat_fileinfo.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "storage/catalog/vdb_database.h"
#include "storage/core/vdb_definition.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"

namespace vorn {
namespace {

struct Entry {
  VdbDatabase* db = nullptr;
  std::string name;
  char letter = 0;
  VdbTable* t = nullptr;
  std::string definition;  // vdb_table_definition when first opened
  uint32_t volume = 0;     // the file the handle has open
  uint64_t inode = 0;
  std::string native;  // the path's translation when it was exact, else empty
};

std::vector<Entry> g_kept;  // idle, the longest unused first
std::vector<Entry> g_lent;  // in use by a statement

void close_handle(VdbTable* t) {
  vdb_table_op_close(t);
  vdb_table_free(t);
}

// Whether the path still names the file the handle has open and its header,
// read again now, defines rows and keys as it did.
bool still_same(const Entry& e) {
  VdbTable* t = e.t;
  if ((t->state & kVdbStateOpen) == 0 || t->path == nullptr || t->ops == nullptr) return false;
  // An exact translation names the path's file for as long as it names an
  // entry: one call for the file's identity instead of the path's
  // translation again.
  uint32_t volume = 0;
  uint64_t inode = 0;
  bool found = false;
  if (e.native.empty()) {
    plat::PlatFileInfo now;
    found = plat::plat_file_info_path(t->path, now);
    volume = now.volume_serial;
    inode = now.file_index;
  } else {
    found = plat::plat_file_identity_native(e.native, volume, inode);
  }
  if (!found || volume != e.volume || inode != e.inode) return false;
  if (t->ops->vdb_op_load_header(t, 0, 0) != kStatusOk) return false;
  std::string definition;
  vdb_table_definition(t, &definition);
  return !definition.empty() && definition == e.definition;
}

void trim_to_budget() {
  while (g_kept.size() > kTableCacheBudget) {
    close_handle(g_kept.front().t);
    g_kept.erase(g_kept.begin());
  }
}

}  // namespace

VdbTable* table_cache_take(VdbDatabase* db, const char* name, char letter) {
  for (size_t i = g_kept.size(); i-- > 0;) {
    Entry& e = g_kept[i];
    if (e.db != db || e.letter != letter || text_casecmp(e.name.c_str(), name) != 0) continue;
    Entry taken = std::move(e);
    g_kept.erase(g_kept.begin() + static_cast<std::ptrdiff_t>(i));
    if (!still_same(taken)) {
      close_handle(taken.t);
      continue;
    }
    vdb_database_make_current(db);
    VdbTable* t = taken.t;
    g_lent.push_back(std::move(taken));
    return t;
  }
  return nullptr;
}

void table_cache_lend(VdbDatabase* db, const char* name, char letter, VdbTable* t) {
  if ((letter != 'R' && letter != 'W') || t == nullptr || t->channel == nullptr || t->path == nullptr) return;
  Entry e;
  plat::PlatFileInfo info;
  if (!plat::plat_file_info_handle(t->channel->handle, info)) return;
  vdb_table_definition(t, &e.definition);
  if (e.definition.empty()) return;
  e.db = db;
  e.name = name;
  e.letter = letter;
  e.t = t;
  e.volume = info.volume_serial;
  e.inode = info.file_index;
  bool exact = false;
  if (!plat::plat_native_path(t->path, e.native, &exact) || !exact) e.native.clear();
  g_lent.push_back(std::move(e));
}

bool table_cache_give_back(VdbTable* t) {
  for (size_t i = 0; i < g_lent.size(); ++i) {
    if (g_lent[i].t != t) continue;
    Entry e = std::move(g_lent[i]);
    g_lent.erase(g_lent.begin() + static_cast<std::ptrdiff_t>(i));
    if ((t->state & kVdbStateOpen) == 0 || t->header_locked != 0 || t->table_locked != 0) return false;
    vdb_table_count_use(t);
    g_kept.push_back(std::move(e));
    trim_to_budget();
    return true;
  }
  return false;
}

void table_cache_close(VdbDatabase* db) {
  for (size_t i = 0; i < g_kept.size();) {
    if (g_kept[i].db != db) {
      ++i;
      continue;
    }
    VdbTable* t = g_kept[i].t;
    g_kept.erase(g_kept.begin() + static_cast<std::ptrdiff_t>(i));
    close_handle(t);
  }
  std::erase_if(g_lent, [db](const Entry& e) { return e.db == db; });
}

size_t table_cache_kept() { return g_kept.size(); }

}  // namespace vorn
