// Helpers shared by the tests of the file helpers: files under the platform
// root, environment variables and the current directory.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/base/text.h"
#include "testsupport/testsupport.h"

namespace vorn::files_test {

namespace fs = std::filesystem;

inline void touch(const std::string& native) {
  fs::create_directories(fs::path(native).parent_path());
  ASSERT_TRUE(test::write_file(native, "x"));
}

inline void unset(const char* name) { env_put(name, std::strlen(name), nullptr, 0); }
inline void set(const char* name, const std::string& v) { env_put(name, std::strlen(name), v.data(), v.size()); }

// Runs with the current directory inside the temporary root.
class InCurrentDir {
 public:
  explicit InCurrentDir(const std::string& dir) : old_(fs::current_path()) {
    fs::create_directories(dir);
    fs::current_path(dir);
  }
  ~InCurrentDir() { fs::current_path(old_); }

 private:
  fs::path old_;
};

}  // namespace vorn::files_test
