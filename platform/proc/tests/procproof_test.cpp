// What a process can be proven to hold (a named object's file among its
// mappings), the calling process's own descriptors and groups, the
// termination request, opening without following links, and folders made for
// the object group.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/base/plat_sys.h"
#include "platform/fs/plat_file.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "platform/logon/plat_access.h"
#include "platform/logon/plat_account.h"
#include "platform/proc/plat_process.h"
#include "platform/proc/plat_procinfo.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

namespace fs = std::filesystem;

// Checks platform calls against live kernel objects, processes and files, after a table of sample
// lines for the mapping parser. Where another process is needed, a child body defined here brings
// itself into the wanted state and then writes a marker file; the parent waits for that marker
// before it looks or sends a signal. Refusals are checked by their result and, in most cases, by
// the last error read straight afterwards.
TEST(ProcMapsId, DeviceAndInodeOfAMappingLine) {
  struct Case {
    const char* line;
    bool ok;
    // Device numbers are read as hexadecimal and the inode as decimal: "fd:01 123456" gives 0xfd,
    // 1 and 123456.
    uint64_t major, minor, inode;
  } cases[] = {
      {"7f00-7f10 rw-s 00001000 fd:01 123456 /run/vorn/kobj/G.X", true, 0xfd, 1, 123456},
      {"7f00-7f10 r--p 0 00:00 0", true, 0, 0, 0},
      {"7f00-7f10 r--p 0 100000000:01 5 /x", false, 0, 0, 0},  // a device number beyond 32 bits
      {"7f00-7f10 r--p 0 0801 5 /x", false, 0, 0, 0},
      {"7f00-7f10 r--p 0 08:01 x /x", false, 0, 0, 0},
      {"7f10-7f00 r--p 0 08:01 5 /x", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    PlatFileId id;
    EXPECT_EQ(plat_proc_parse_maps_id(c.line, id), c.ok) << c.line;
    // A refused line promises nothing about id, so its fields are not compared.
    if (!c.ok) continue;
    EXPECT_EQ(id.dev_major, c.major) << c.line;
    EXPECT_EQ(id.dev_minor, c.minor) << c.line;
    EXPECT_EQ(id.inode, c.inode) << c.line;
  }
}

VORN_TEST_CHILD(map_section) {
  PlatObjectHandle h = plat_section_open(args.at(0).c_str());
  // Neither handle nor view is released, so the mapping lasts as long as the process. The marker
  // comes after it, so a parent that sees the marker can count on the mapping.
  if (h == nullptr || plat_section_map(h, nullptr) == nullptr) return 2;
  (void)test::write_file(args.at(1), "mapped");
  plat_sleep_ms(60000);
  return 0;
}

// The counterpart to map_section: it runs just as long but never opens the section.
VORN_TEST_CHILD(idle_proc) {
  (void)test::write_file(args.at(0), "idle");
  plat_sleep_ms(60000);
  return 0;
}

TEST(ProcMapsFile, OnlyAHolderOfTheObjectMapsItsFile) {
  test::TempDir root(true);
  PlatObjectHandle section = plat_section_create("Global\\PROOF_SECTION", 4096, false);
  ASSERT_NE(section, nullptr);
  PlatFileId id;
  ASSERT_TRUE(plat_object_file_id(section, &id));
  EXPECT_NE(id.inode, 0u);
  test::Child holder = test::spawn_child("map_section", {"Global\\PROOF_SECTION", root.file("holder")});
  test::Child idle = test::spawn_child("idle_proc", {root.file("idle")});
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(root.file("holder")) && fs::exists(root.file("idle")); },
                               std::chrono::seconds(20)));
  // The answer has three values: 1 for a process that maps the file, 0 for a live one that does
  // not, and -1 when the process cannot be examined.
  EXPECT_EQ(plat_proc_maps_file(static_cast<uint32_t>(holder.pid()), id), 1);
  EXPECT_EQ(plat_proc_maps_file(static_cast<uint32_t>(idle.pid()), id), 0);
  holder.kill();
  (void)holder.wait();
  EXPECT_EQ(plat_proc_maps_file(static_cast<uint32_t>(holder.pid()), id), -1);
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_PARAMETER);
  PlatObjectHandle unnamed = plat_event_create(nullptr, false, false, false);
  EXPECT_FALSE(plat_object_file_id(unnamed, &id));
  plat_close_handle(unnamed);
  plat_close_handle(section);
}

TEST(ProcessSelf, OpenDescriptorsAndGroups) {
  const std::vector<int> before = plat_process_open_fds();
  ASSERT_FALSE(before.empty());
  EXPECT_EQ(before.front(), 0);
  PlatObjectHandle ev = plat_event_create(nullptr, false, false, false);  // holds a descriptor
  const std::vector<int> after = plat_process_open_fds();
  EXPECT_EQ(after.size(), before.size() + 1);
  plat_close_handle(ev);
  // The lists are compared whole, so closing the event must give back its descriptor and leave the
  // order unchanged.
  EXPECT_EQ(plat_process_open_fds(), before);
  (void)plat_current_groups();  // whatever the account has; must not fail
}

VORN_TEST_CHILD(term_request) {
  PlatObjectHandle t = plat_termination_request();
  // The request must exist before the marker is written: the parent sends SIGTERM on seeing it,
  // and the default action would end the process.
  if (t == nullptr || plat_wait(t, 0) != WAIT_TIMEOUT) return 2;
  (void)test::write_file(args.at(0), "waiting");
  // The second wait, with no timeout, shows that the request stays signalled after a wait has seen
  // it.
  return plat_wait(t, 30000) == WAIT_OBJECT_0 && plat_wait(t, 0) == WAIT_OBJECT_0 ? 7 : 3;
}

TEST(ProcessSelf, SigtermBecomesAWaitableRequest) {
  test::TempDir dir;
  test::Child c = test::spawn_child("term_request", {dir.file("ready")});
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(dir.file("ready")); }, std::chrono::seconds(20)));
  c.kill(15);
  // Only the child's own return gives 7; death by the signal would not.
  EXPECT_EQ(c.wait(), 7);
}

TEST(FileOpen, NoFollowRefusesALinkButNotAFile) {
  test::TempDir root(true);
  ASSERT_TRUE(test::write_file(root.file("real.txt"), "x"));
  fs::create_symlink(root.file("real.txt"), root.file("link.txt"));
  PlatOpenOptions opts;
  opts.no_follow = true;
  PlatHandle h;
  EXPECT_FALSE(plat_file_open("/link.txt", opts, h));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_NAME);
  ASSERT_TRUE(plat_file_open("/real.txt", opts, h));
  plat_handle_close(h);
  // The same link now opens, so the earlier refusal came from no_follow and not from a broken
  // link.
  opts.no_follow = false;
  ASSERT_TRUE(plat_file_open("/link.txt", opts, h));
  plat_handle_close(h);
}

TEST(FolderCreate, ForTheCallerAndTheObjectGroupAlone) {
  test::TempDir root(true);
  struct Case {
    const char* group;
    // A usable group gives mode 2770; an unknown name still gets the folder made, but with 0700.
    fs::perms mode;
  } cases[] = {
      {"0", fs::perms::owner_all | fs::perms::group_all | fs::perms::set_gid},
      {"", fs::perms::owner_all | fs::perms::group_all | fs::perms::set_gid},
      {"no-such-group-here", fs::perms::owner_all},
  };
  int n = 0;
  for (const Case& c : cases) {
    test::EnvVar group("VORN_OBJECT_GROUP", c.group);
    // A fresh name each round, since the folder from the round before still exists.
    const std::string name = "/made" + std::to_string(++n);
    ASSERT_TRUE(plat_dir_create_group(name)) << c.group;
    // The mask keeps the set-group-id bit, so it is compared along with the permissions.
    EXPECT_EQ(fs::status(root.file(name.substr(1))).permissions() & fs::perms::mask, c.mode) << c.group;
    EXPECT_FALSE(plat_dir_create_group(name));
    EXPECT_EQ(plat_last_error(), ERROR_ALREADY_EXISTS);
  }
}

}  // namespace
}  // namespace vorn::plat
