// A table as one process of a test works on it: a handle opened on a file
// and closed again, and the files of the test's folder put back as they
// were between two processes that change them.
#pragma once

#include <cstdio>
#include <map>
#include <string>

#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "testsupport/testsupport.h"

namespace vorn::test {

// A new handle opened on the table file at path (root-relative) in mode on
// partition; the open's failure is a test failure (the handle is returned
// as the open left it).
inline VdbTable* open_table_at(const char* path, char mode, int32_t partition) {
  VdbTable* t = nullptr;
  EXPECT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
  EXPECT_EQ(vdb_table_open(t, mode, path, partition, 0, 0), kStatusOk);
  return t;
}

// Closes the handle and frees it; nothing for null.
inline void close_table_at(VdbTable* t) {
  if (t == nullptr) return;
  t->ops->vdb_op_close(t);
  vdb_table_free(t);
}

// The files below dir as `files` holds them (files_under's paths and
// bytes), those it does not name (a side file a killed writer left) removed.
inline void restore_files(const std::string& dir, const std::map<std::string, std::string>& files) {
  for (const auto& [path, bytes] : files_under(dir))
    if (files.count(path) == 0) std::remove((dir + path).c_str());
  for (const auto& [path, bytes] : files) ASSERT_TRUE(write_file(dir + path, bytes));
}

}  // namespace vorn::test
