// shmwatch run in real processes: two instances hold one segment, each set
// of the event ends one of them, and the segment goes with the last; the
// failures to create the segment or the event end it with -1 (read as 255)
// and 1, also when another account wrote into an object's file.

#include "tools/shmwatch/shmwatch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "platform/base/plat_error.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "platform/logon/tests/other_account.h"
#include "platform/proc/plat_process.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::spawn_child;
using test::TempDir;

VORN_TEST_CHILD(shmwatch_run) { return shmwatch_main(); }

// Whether process pid has the file of the named kernel object open (each
// named object is a file "G.<name>" in the platform's object folder).
bool holds_object(int pid, const std::string& name) {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::filesystem::path target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec && target.filename() == "G." + name) return true;
  }
  return false;
}

bool segment_exists(const std::string& name) {
  plat::PlatObjectHandle h = plat::plat_section_open(("Global\\" + name).c_str());
  if (h == nullptr) return false;  // the last error says why
  plat::plat_close_handle(h);
  return true;
}

// Waits until one of the two processes ends; its index, or -1.
int first_to_end(test::Child& a, test::Child& b) {
  plat::PlatObjectHandle hs[2] = {plat::plat_process_open(static_cast<uint32_t>(a.pid())),
                            plat::plat_process_open(static_cast<uint32_t>(b.pid()))};
  uint32_t w = plat::plat_wait_multiple(2, hs, false, 10000);
  plat::plat_close_handle(hs[0]);
  plat::plat_close_handle(hs[1]);
  return w <= WAIT_OBJECT_0 + 1 ? static_cast<int>(w - WAIT_OBJECT_0) : -1;
}

TEST(Shmwatch, TwoInstancesHoldOneSegmentUntilEachIsReleasedByTheEvent) {
  struct Case {
    const char* sysid;
    const char* segment;
    const char* other;  // the name the segment must not have
  };
  for (const Case& c : {Case{"12", "VORN_ODBC_SHMEM_SYSID_c", "VORN_ODBC_SHMEM"},
                        Case{nullptr, "VORN_ODBC_SHMEM", "VORN_ODBC_SHMEM_SYSID_c"}}) {
    SCOPED_TRACE(c.segment);
    TempDir root(true);
    test::EnvVar sysid("SYSTEMID", c.sysid);
    // With no object group set, the segment is every account's.
    test::EnvVar no_group("VORN_OBJECT_GROUP", nullptr);
    test::Child a = spawn_child("shmwatch_run", {"ignored", "arguments"});
    test::Child b = spawn_child("shmwatch_run");
    ASSERT_TRUE(test::wait_until([&] { return holds_object(a.pid(), c.segment) && holds_object(b.pid(), c.segment); },
                                 std::chrono::seconds(10)));
    EXPECT_FALSE(segment_exists(c.other));

    plat::PlatObjectHandle seg = plat::plat_section_open((std::string("Global\\") + c.segment).c_str());
    ASSERT_NE(seg, nullptr);
    EXPECT_EQ(plat::plat_section_size(seg), 0x8004u);
    uint32_t mode = 0, group = 0;
    EXPECT_TRUE(plat::plat_object_access(seg, &mode, &group));
    EXPECT_EQ(mode, 0666u);
    plat::plat_close_handle(seg);

    // The event never takes the system-id suffix. One set ends one instance.
    plat::PlatObjectHandle ev = plat::plat_event_create("Global\\VISERIAL_EVENT", false, false, true);
    ASSERT_NE(ev, nullptr);
    ASSERT_TRUE(plat::plat_event_set(ev));
    int first = first_to_end(a, b);
    ASSERT_GE(first, 0);
    test::Child& ended = first == 0 ? a : b;
    test::Child& running = first == 0 ? b : a;
    EXPECT_EQ(ended.wait(), 0);
    EXPECT_TRUE(holds_object(running.pid(), c.segment));
    EXPECT_TRUE(segment_exists(c.segment));

    ASSERT_TRUE(plat::plat_event_set(ev));
    EXPECT_EQ(running.wait(), 0);
    plat::plat_close_handle(ev);
    EXPECT_FALSE(segment_exists(c.segment));
    EXPECT_EQ(plat::plat_last_error(), ERROR_FILE_NOT_FOUND);
  }
}

TEST(Shmwatch, NamesTakenByOtherObjectsEndItAtOnce) {
  struct Case {
    const char* label;
    std::function<plat::PlatObjectHandle()> squat;
    int exit_code;
  };
  const std::vector<Case> cases = {
      // The segment cannot be created: -1, which a waiter reads as 255.
      {"segment name held by an event",
       [] { return plat::plat_event_create("Global\\VORN_ODBC_SHMEM", true, false, false); }, 255},
      // The event cannot be created: 1 at once, and the segment is let go.
      {"event name held by a mutex", [] { return plat::plat_mutex_create("Global\\VISERIAL_EVENT", false, false); }, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir root(true);
    plat::PlatObjectHandle squatter = c.squat();
    ASSERT_NE(squatter, nullptr);
    test::Child kid = spawn_child("shmwatch_run");
    EXPECT_EQ(kid.wait(), c.exit_code);
    if (c.exit_code == kShmwatchNoEvent) {
      EXPECT_FALSE(segment_exists("VORN_ODBC_SHMEM"));
    }
    plat::plat_close_handle(squatter);
  }
}

TEST(Shmwatch, EventPrefixFollowsTheReportedWindowsVersion) {
  struct Case {
    const char* version;
    const char* pre_nt;
    bool global;
  } cases[] = {{nullptr, nullptr, true}, {"5.0", nullptr, true}, {"4.0", nullptr, false}, {nullptr, "1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version != nullptr ? c.version : c.pre_nt != nullptr ? "pre-NT" : "default");
    test::EnvVar version("VORN_WINDOWS_VERSION", c.version);
    test::EnvVar pre_nt("VORN_WINDOWS_PRE_NT", c.pre_nt);
    EXPECT_EQ(shmwatch_event_global(), c.global);
  }
}

TEST(Shmwatch, AFailureIsSaidInOneLineOnTheStandardError) {
  struct Case {
    const char* label;
    bool root_is_file;  // a root it cannot use
    const char* squat;  // a name held by a mutex, or null
    int result;
    const char* said;
  } cases[] = {
      {"root is a file", true, nullptr, -1, "shmwatch: cannot create the shared segment \"Global\\VORN_ODBC_SHMEM\": "},
      {"segment name taken", false, "Global\\VORN_ODBC_SHMEM", -1,
       "shmwatch: cannot create the shared segment \"Global\\VORN_ODBC_SHMEM\": "},
      {"event name taken", false, "Global\\VISERIAL_EVENT", kShmwatchNoEvent,
       "shmwatch: cannot create the event \"Global\\VISERIAL_EVENT\": "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir(false);
    TempDir root(!c.root_is_file);
    std::unique_ptr<test::EnvVar> file_root;
    if (c.root_is_file) {
      std::FILE* f = std::fopen(dir.file("plain").c_str(), "w");
      ASSERT_NE(f, nullptr);
      std::fclose(f);
      file_root = std::make_unique<test::EnvVar>("VORN_PLATFORM_ROOT", dir.file("plain").c_str());
    }
    plat::PlatObjectHandle squatter = c.squat != nullptr ? plat::plat_mutex_create(c.squat, false, false) : nullptr;
    ::testing::internal::CaptureStderr();
    int result = shmwatch_main();
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, c.result);
    EXPECT_EQ(said.rfind(c.said, 0), 0u) << said;
    EXPECT_EQ(said.find('\n'), said.size() - 1) << "one line: " << said;
    if (squatter != nullptr) plat::plat_close_handle(squatter);
  }
}

// Another account writes over the state page of one of shmwatch's objects
// while an instance holds it: a member of the object group may open the
// object files, an account in no group may not. A new instance is refused
// the damaged object at once, says why on one line and ends with its failure
// code; the running one still ends on SIGTERM; once no process holds the
// file, the next instance makes the object anew and its event ends it.
TEST(LongShmwatchDamagedObjects, ANewInstanceIsRefusedTheDamagedObjectAndTheRunningOneEndsOnSigterm) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  const std::string damaged =
      ": The file is damaged. (error 1392); another program wrote into its object file, which is made anew once no "
      "process holds it (a running shmwatch ends on SIGTERM)\n";
  struct Case {
    const char* object;
    int exit_code;
    std::string said;
  };
  const Case cases[] = {
      {"VISERIAL_EVENT", kShmwatchNoEvent, "shmwatch: cannot create the event \"Global\\VISERIAL_EVENT\"" + damaged},
      {"VORN_ODBC_SHMEM", 255, "shmwatch: cannot create the shared segment \"Global\\VORN_ODBC_SHMEM\"" + damaged},
  };
  auto set_event = [] {
    plat::PlatObjectHandle ev = plat::plat_event_create("Global\\VISERIAL_EVENT", false, false, true);
    EXPECT_NE(ev, nullptr);
    EXPECT_TRUE(plat::plat_event_set(ev));
    plat::plat_close_handle(ev);
  };
  for (const plat::TestOtherAccount& account : plat::kTestOtherAccounts) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(account.label) + " writes into " + c.object);
      TempDir root(true);
      ASSERT_TRUE(plat::test_open_to_others(root.path()));
      test::EnvVar group("VORN_OBJECT_GROUP", plat::kTestObjectGroup);
      test::Child running = spawn_child("shmwatch_run");
      ASSERT_TRUE(test::wait_until([&] { return holds_object(running.pid(), "VISERIAL_EVENT"); },
                                   std::chrono::seconds(30)));
      const std::string file = root.file(std::string("run/vorn/kobj/G.") + c.object);
      const int wrote = test::fork_child([&] {
                          if (!plat::test_become_other_account(account.groups)) return 3;
                          const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
                          if (fd < 0) return 1;
                          const std::string garbage(4096, '\xA5');
                          return ::pwrite(fd, garbage.data(), garbage.size(), 0) == 4096 ? 0 : 2;
                        }).wait();
      if (!account.member) {
        EXPECT_EQ(wrote, 1) << "the object files are closed to it";
        set_event();
        EXPECT_EQ(running.wait_for(std::chrono::seconds(30)), 0);
        continue;
      }
      ASSERT_EQ(wrote, 0);
      const test::ProgramRun second =
          test::run_program(VORN_SHMWATCH_EXE, {},
                            {"VORN_PLATFORM_ROOT=" + root.path(), std::string("VORN_OBJECT_GROUP=") + plat::kTestObjectGroup},
                            root.path(), 60000);
      EXPECT_EQ(second.exit_code, c.exit_code);
      EXPECT_EQ(second.err, c.said);
      running.kill(SIGTERM);
      EXPECT_EQ(running.wait_for(std::chrono::seconds(30)), 128 + SIGTERM);
      test::Child third = spawn_child("shmwatch_run");
      ASSERT_TRUE(
          test::wait_until([&] { return holds_object(third.pid(), "VISERIAL_EVENT"); }, std::chrono::seconds(30)));
      set_event();
      EXPECT_EQ(third.wait_for(std::chrono::seconds(30)), 0);
    }
  }
}

}  // namespace
}  // namespace vorn
