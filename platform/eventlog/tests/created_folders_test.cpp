// The folders that the platform's several parts make for themselves.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/eventlog/plat_eventlog.h"
#include "platform/fs/plat_folders.h"
#include "platform/registry/plat_registry.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

// The folders the platform makes on its way to a special folder, the event
// log's and the registry's hives: each 0755 whatever the umask.
TEST(PlatCreatedFolders, AreWritableByTheirOwnerAloneWhateverTheUmask) {
  const struct {
    const char* what;
    std::function<bool()> make;
    // Relative to the test's root. The log's own folder, var/log/vorn, is left out of its case
    // because sessions share it and it has a wider mode.
    std::vector<const char*> folders;
  } cases[] = {
      {"the common application-data folder",
       [] {
         std::string path;
         return plat_special_folder(kFolderCommonAppData | kFolderCreate, path);
       },
       {"var", "var/lib", "var/lib/vorn"}},
      {"the event log",
       [] {
         EventLog* log = plat_eventlog_open(nullptr, "Application");
         return log != nullptr && plat_eventlog_close(log);
       },
       {"var", "var/log"}},
      {"a machine key",
       [] {
         HKEY key = nullptr;
         const uint32_t r =
             plat_reg_create_key_ex(HKEY_LOCAL_MACHINE, "SOFTWARE\\Folders", 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
         if (r == ERROR_SUCCESS) plat_reg_close_key(key);
         return r == ERROR_SUCCESS;
       },
       {"var", "var/lib", "var/lib/vorn"}},
  };
  for (const auto& c : cases) {
    // Each mask exposes a different slip: 0777 under 002 would leave 0775, writable by the group,
    // and 0755 under 077 would leave 0700, closed to others.
    for (const mode_t mask : {mode_t{002}, mode_t{077}}) {
      SCOPED_TRACE(std::string(c.what) + ", umask " + std::to_string(mask));
      // A fresh root for each pass, since folders left from the first mask would already exist
      // under the second.
      test::TempDir root(true);
      const mode_t before = ::umask(mask);
      // The result is kept so that the process-wide umask is restored before ASSERT_TRUE can
      // return from the test.
      const bool made = c.make();
      ::umask(before);
      ASSERT_TRUE(made);
      for (const char* folder : c.folders) {
        struct stat st;
        ASSERT_EQ(stat(root.file(folder).c_str(), &st), 0) << folder;
        // 07777 also covers the set-id and sticky bits, so 02755 would fail.
        EXPECT_EQ(st.st_mode & 07777, 0755u) << folder;
      }
    }
  }
}

}  // namespace
}  // namespace vorn::plat
