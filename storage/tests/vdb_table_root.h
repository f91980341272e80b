// A test whose table files live in a private platform root: files put into
// it and read back by name, and the process-status state this process took
// handed back after each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "runtime/pstat/pstat.h"
#include "storage/tests/vdb_old_test_file.h"
#include "testsupport/testsupport.h"

namespace vorn::test {

// Hands back what this process took of the process-status segment, so that
// nothing of it outlives a test's private root.
inline void release_process_status() {
  pstat_release_partition();
  pstat_detach();
  pstat_close_objects();
  pstat_forget_cached_counts();
}

class TableRootTest : public ::testing::Test {
 protected:
  void TearDown() override { release_process_status(); }
  // Writes bytes as the file name in the root; returns its root-relative path.
  std::string put(const std::string& name, const Bytes& bytes) {
    put_file(root.file(name), bytes);
    return "/" + name;
  }
  Bytes get(const std::string& name) { return file_bytes(root.file(name)); }

  TempDir root{true};
};

}  // namespace vorn::test
