// A private platform root with the configuration folder, for the tests of the
// configuration classes: the folders are writable only by their owner, so
// the classes' access check passes unless a test loosens it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/base/plat_path.h"
#include "runtime/report/eventlog.h"
#include "testsupport/testsupport.h"

namespace vorn::test {

class ConfigFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char folder[260];
    ASSERT_NE(config_folder(folder, sizeof folder), 0u);
    folder_ = folder;
    ASSERT_TRUE(plat::plat_native_path(folder_, dir_));
    std::filesystem::create_directories(dir_);
    for (std::filesystem::path p = dir_; p.string().size() > root_.path().size(); p = p.parent_path())
      std::filesystem::permissions(p, std::filesystem::perms(0755));
  }
  // Writes a file of the configuration folder with the given mode.
  void put(const std::string& name, const std::string& text, unsigned mode = 0644) {
    ASSERT_TRUE(write_file(dir_ + "/" + name, text));
    std::filesystem::permissions(dir_ + "/" + name, std::filesystem::perms(mode));
  }
  // The library's path of a file of the configuration folder.
  std::string path_of(const std::string& name) const { return folder_ + "\\" + name; }

  TempDir root_{true};
  std::string folder_;  // as the library names it
  std::string dir_;     // native
};

}  // namespace vorn::test
