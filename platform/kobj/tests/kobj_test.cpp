// Named kernel objects: naming, create-or-open, lifetime across real
// processes, abandoned mutexes and access modes.

#include "platform/kobj/plat_kobj.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/kobj/plat_kobj_int.h"
#include "platform/kobj/plat_wait.h"
#include "platform/kobj/tests/kobj_children.h"
#include "platform/kobj/tests/kobj_waiters.h"
#include "platform/logon/tests/other_account.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

using test::EnvVar;
using test::spawn_child;
using test::TempDir;

struct KindCase {
  const char* label;
  std::function<PlatObjectHandle(const char*)> create;
  std::function<PlatObjectHandle(const char*)> open;
};

std::vector<KindCase> kind_cases() {
  return {
      {"event", [](const char* n) { return plat_event_create(n, false, false, false); }, plat_event_open},
      {"mutex", [](const char* n) { return plat_mutex_create(n, false, false); }, plat_mutex_open},
      {"semaphore", [](const char* n) { return plat_semaphore_create(n, 0, 4, false); }, plat_semaphore_open},
      {"section", [](const char* n) { return plat_section_create(n, 100, false); }, plat_section_open},
  };
}

TEST(KernelObjects, CreateOrOpenTellsWhetherTheObjectExistedForEveryKind) {
  TempDir root(true);
  for (const auto& k : kind_cases()) {
    SCOPED_TRACE(k.label);
    std::string global = std::string("Global\\obj_") + k.label;
    std::string plain = std::string("obj_") + k.label;
    PlatObjectHandle a = k.create(global.c_str());
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(plat_last_error(), ERROR_SUCCESS);
    PlatObjectHandle b = k.create(plain.c_str());  // the same object: one namespace
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(plat_last_error(), ERROR_ALREADY_EXISTS);
    PlatObjectHandle c = k.open(global.c_str());
    EXPECT_NE(c, nullptr);
    std::string local = std::string("Local\\obj_") + k.label;
    PlatObjectHandle d = k.create(local.c_str());  // another namespace: a new object
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(plat_last_error(), ERROR_SUCCESS);
    for (PlatObjectHandle h : {a, b, c, d}) EXPECT_TRUE(plat_close_handle(h));
  }
}

TEST(KernelObjects, BadOpensAndNamesFailWithTheirErrors) {
  TempDir root(true);
  PlatObjectHandle ev = plat_event_create("Global\\taken", true, false, false);
  ASSERT_NE(ev, nullptr);
  struct Case {
    const char* label;
    std::function<PlatObjectHandle()> call;
    uint32_t error;
  } cases[] = {
      {"open missing", [] { return plat_event_open("Global\\missing"); }, ERROR_FILE_NOT_FOUND},
      {"mutex over event name", [] { return plat_mutex_create("taken", false, false); }, ERROR_INVALID_HANDLE},
      {"open event as section", [] { return plat_section_open("taken"); }, ERROR_INVALID_HANDLE},
      {"backslash in name", [] { return plat_event_create("Global\\a\\b", true, false, false); },
       ERROR_PATH_NOT_FOUND},
      {"name too long", [] { return plat_event_create(std::string(300, 'x').c_str(), true, false, false); },
       ERROR_FILENAME_EXCED_RANGE},
      {"semaphore initial above maximum", [] { return plat_semaphore_create("s", 3, 2, false); },
       ERROR_INVALID_PARAMETER},
      {"empty section", [] { return plat_section_create("z", 0, false); }, ERROR_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    plat_set_last_error(0);
    EXPECT_EQ(c.call(), nullptr);
    EXPECT_EQ(plat_last_error(), c.error);
  }
  EXPECT_FALSE(plat_close_handle(nullptr));
  EXPECT_TRUE(plat_close_handle(ev));
}

TEST(KernelObjects, LongNamesStayApart) {
  TempDir root(true);
  std::string a(250, 'a'), b(250, 'a');
  b[249] = 'b';
  PlatObjectHandle ha = plat_event_create(a.c_str(), true, false, false);
  PlatObjectHandle hb = plat_event_create(b.c_str(), true, false, false);
  ASSERT_NE(ha, nullptr);
  ASSERT_NE(hb, nullptr);
  EXPECT_EQ(plat_last_error(), ERROR_SUCCESS);
  EXPECT_TRUE(plat_event_set(ha));
  EXPECT_EQ(plat_wait(hb, 0), WAIT_TIMEOUT);
  plat_close_handle(ha);
  plat_close_handle(hb);
}

TEST(KernelObjects, ObjectVanishesWithItsLastHandleAndAViewKeepsASectionAlive) {
  TempDir root(true);
  PlatObjectHandle e1 = plat_event_create("ev", true, true, false);
  PlatObjectHandle e2 = plat_event_open("ev");
  ASSERT_NE(e2, nullptr);
  plat_close_handle(e1);
  PlatObjectHandle e3 = plat_event_open("ev");  // e2 still holds it
  ASSERT_NE(e3, nullptr);
  EXPECT_EQ(plat_wait(e3, 0), WAIT_OBJECT_0);  // the state survived
  plat_close_handle(e2);
  plat_close_handle(e3);
  EXPECT_EQ(plat_event_open("ev"), nullptr);
  EXPECT_EQ(plat_last_error(), ERROR_FILE_NOT_FOUND);

  PlatObjectHandle s = plat_section_create("seg", 5000, false);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(plat_section_size(s), 5000u);
  auto* p = static_cast<uint8_t*>(plat_section_map(s, nullptr));
  ASSERT_NE(p, nullptr);
  p[4999] = 0x5A;
  plat_close_handle(s);  // the view still holds the section
  PlatObjectHandle s2 = plat_section_create("seg", 9000, false);
  ASSERT_NE(s2, nullptr);
  EXPECT_EQ(plat_last_error(), ERROR_ALREADY_EXISTS);
  EXPECT_EQ(plat_section_size(s2), 5000u);  // the existing size stands
  auto* q = static_cast<uint8_t*>(plat_section_map(s2, nullptr));
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q[4999], 0x5A);
  EXPECT_TRUE(plat_section_unmap(p));
  EXPECT_TRUE(plat_section_unmap(q));
  EXPECT_FALSE(plat_section_unmap(q));
  plat_close_handle(s2);
  PlatObjectHandle s3 = plat_section_create("seg", 5000, false);
  EXPECT_EQ(plat_last_error(), ERROR_SUCCESS);
  auto* r = static_cast<uint8_t*>(plat_section_map(s3, nullptr));
  EXPECT_EQ(r[4999], 0);
  plat_section_unmap(r);
  plat_close_handle(s3);
}

// Whether creating the section name of size bytes (for every account with
// null_dacl) makes it anew, not an open of an existing one, with every byte
// zero.
::testing::AssertionResult section_made_anew(const char* name, uint64_t size, bool null_dacl) {
  PlatObjectHandle s = plat_section_create(name, size, null_dacl);
  if (s == nullptr) return ::testing::AssertionFailure() << "not created: error " << plat_last_error();
  const uint32_t created = plat_last_error();
  const uint64_t got = plat_section_size(s);
  auto* p = static_cast<uint8_t*>(plat_section_map(s, nullptr));
  const int64_t zeros = p != nullptr ? std::count(p, p + size, 0) : -1;
  if (p != nullptr) plat_section_unmap(p);
  plat_close_handle(s);
  if (created != ERROR_SUCCESS || got != size || zeros != static_cast<int64_t>(size))
    return ::testing::AssertionFailure() << "error " << created << ", size " << got << ", " << zeros << " zeros";
  return ::testing::AssertionSuccess();
}

// A holder killed before it removed its object leaves the file with the
// section's bytes and nobody holding it: a create over it starts the section
// again from zeros, as a fresh one, whether the file left is shorter than
// the section's, as long, longer, or longer than the bytes written over
// with zeros instead of cut.
TEST(KernelObjects, ASectionCreatedOverAVacantFileWithBytesLeftInItIsZeroFilled) {
  TempDir root(true);
  PlatObjectHandle made = plat_section_create("left", 5000, false);  // makes the object folder
  ASSERT_NE(made, nullptr);
  plat_close_handle(made);
  const std::string file = root.path() + "/run/vorn/kobj/G.left";
  for (const size_t left_bytes : {kobj::kStateBytes + 100, kobj::kStateBytes + 8192, kobj::kStateBytes + 20000,
                                  size_t{3} << 20}) {
    SCOPED_TRACE(left_bytes);
    {
      FILE* f = std::fopen(file.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      const std::vector<uint8_t> left(left_bytes, 0xAB);
      ASSERT_EQ(std::fwrite(left.data(), 1, left.size(), f), left.size());
      std::fclose(f);
      ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    }
    EXPECT_TRUE(section_made_anew("left", 5000, false));
  }
}

TEST(KernelObjects, SectionMapsAtAPreferredFreeAddressAndElsewhereWhenTaken) {
  TempDir root(true);
  PlatObjectHandle s = plat_section_create(nullptr, 8192, false);
  ASSERT_NE(s, nullptr);
  void* probe = plat_section_map(s, nullptr);  // find a free range, then free it
  ASSERT_NE(probe, nullptr);
  plat_section_unmap(probe);
  void* at = plat_section_map(s, probe);
  EXPECT_EQ(at, probe);
  void* other = plat_section_map(s, probe);  // taken now: mapped elsewhere
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, probe);
  static_cast<uint8_t*>(at)[10] = 7;
  EXPECT_EQ(static_cast<uint8_t*>(other)[10], 7);
  plat_section_unmap(at);
  plat_section_unmap(other);
  plat_close_handle(s);
}

// --- across processes -----------------------------------------------------

constexpr int kCounterProcs = 8;
constexpr int kCounterIncrements = 10000;

VORN_TEST_CHILD(kobj_counter) {
  PlatObjectHandle m = plat_mutex_create("Global\\counter_mutex", false, false);
  PlatObjectHandle s = plat_section_create("Global\\counter_seg", 64, false);
  if (m == nullptr || s == nullptr) return 2;
  auto* counter = static_cast<volatile uint64_t*>(plat_section_map(s, nullptr));
  if (counter == nullptr) return 3;
  for (int i = 0; i < kCounterIncrements; ++i) {
    if (plat_wait(m, INFINITE) != WAIT_OBJECT_0) return 4;
    *counter = *counter + 1;
    if (!plat_mutex_release(m)) return 5;
  }
  plat_section_unmap(const_cast<uint64_t*>(counter));
  plat_close_handle(s);
  plat_close_handle(m);
  return 0;
}

TEST(KernelObjectsAcrossProcesses, NamedMutexKeepsASharedCounterExact) {
  TempDir root(true);
  PlatObjectHandle s = plat_section_create("Global\\counter_seg", 64, false);
  ASSERT_NE(s, nullptr);
  std::vector<test::Child> kids;
  for (int i = 0; i < kCounterProcs; ++i) kids.push_back(spawn_child("kobj_counter"));
  for (auto& k : kids) EXPECT_EQ(k.wait(), 0);
  auto* counter = static_cast<uint64_t*>(plat_section_map(s, nullptr));
  ASSERT_NE(counter, nullptr);
  EXPECT_EQ(*counter, uint64_t{kCounterProcs} * kCounterIncrements);
  plat_section_unmap(counter);
  plat_close_handle(s);
}

TEST(KernelObjectsAcrossProcesses, MutexOfAnOwnerThatEndsIsAbandonedToTheNextWaiter) {
  struct Case {
    const char* how;
    bool kill;
    bool late;
  } cases[] = {
      {"exit", false, false}, {"_exit", false, false}, {"hang", true, false},
      {"exit", false, true},  {"_exit", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.how) + (c.late ? " while the parent waits" : ""));
    TempDir root(true);
    PlatObjectHandle held = plat_event_create("held", false, false, false);
    PlatObjectHandle m = plat_mutex_create("Global\\abandon", false, false);
    std::vector<std::string> args = {"Global\\abandon", c.how};
    if (c.late) args.push_back("late");
    test::Child kid = spawn_child("kobj_hold_mutex", args);
    ASSERT_EQ(plat_wait(held, 5000), WAIT_OBJECT_0);
    if (c.kill) kid.kill();
    if (!c.late) kid.wait();
    EXPECT_EQ(plat_wait(m, 5000), WAIT_ABANDONED);
    EXPECT_TRUE(plat_mutex_release(m));
    EXPECT_EQ(plat_wait(m, 0), WAIT_OBJECT_0);  // abandoned once only
    EXPECT_TRUE(plat_mutex_release(m));
    kid.wait();
    plat_close_handle(m);
    plat_close_handle(held);
  }
}

TEST(KernelObjects, MutexOfAThreadThatEndsIsAbandoned) {
  TempDir root(true);
  PlatObjectHandle m = plat_mutex_create(nullptr, false, false);
  std::thread t([m] { EXPECT_EQ(plat_wait(m, 0), WAIT_OBJECT_0); });
  t.join();
  EXPECT_FALSE(plat_mutex_release(m));
  EXPECT_EQ(plat_last_error(), ERROR_NOT_OWNER);
  EXPECT_EQ(plat_wait(m, 0), WAIT_ABANDONED);
  EXPECT_TRUE(plat_mutex_release(m));
  plat_close_handle(m);
}

// Waits up to args[0] ms on the event "go"; exit 0 when it came, 1 if not.
VORN_TEST_CHILD(kobj_wait_go) {
  PlatObjectHandle go = plat_event_open("go");
  if (go == nullptr) return 2;
  uint32_t r = plat_wait(go, static_cast<uint32_t>(std::stoul(args[0])));
  plat_close_handle(go);
  return r == WAIT_OBJECT_0 ? 0 : r == WAIT_TIMEOUT ? 1 : 3;
}

TEST(KernelObjectsAcrossProcesses, AutoResetEventWakesOneOfTwoWaitersAndManualResetWakesBoth) {
  for (bool manual : {false, true}) {
    SCOPED_TRACE(manual ? "manual reset" : "auto reset");
    TempDir root(true);
    PlatObjectHandle go = plat_event_create("go", manual, false, false);
    test::Child a = spawn_child("kobj_wait_go", {"5000"});
    test::Child b = spawn_child("kobj_wait_go", {"5000"});
    ASSERT_TRUE(until_waiting(go, 2));
    EXPECT_TRUE(plat_event_set(go));
    if (manual) {
      EXPECT_EQ(a.wait(), 0);
      EXPECT_EQ(b.wait(), 0);
    } else {
      ASSERT_TRUE(until_waiting(go, 1));
      EXPECT_EQ(plat_wait(go, 0), WAIT_TIMEOUT);  // the set was used up by one waiter
      EXPECT_EQ(waiting_on(go), 1);               // and the other still waits
      EXPECT_TRUE(plat_event_set(go));
      EXPECT_EQ(a.wait(), 0);
      EXPECT_EQ(b.wait(), 0);
    }
    plat_close_handle(go);
  }
}

// Creates the event "doomed" (set) and the section "doomed_seg" with 0xAB in
// its first byte, then waits to be killed.
VORN_TEST_CHILD(kobj_hold_objects) {
  PlatObjectHandle e = plat_event_create("Global\\doomed", true, true, false);
  PlatObjectHandle s = plat_section_create("Global\\doomed_seg", 32772, false);
  if (e == nullptr || s == nullptr) return 2;
  auto* p = static_cast<uint8_t*>(plat_section_map(s, nullptr));
  p[0] = 0xAB;
  PlatObjectHandle ready = plat_event_open("ready");
  plat_event_set(ready);
  PlatObjectHandle never = plat_event_create(nullptr, true, false, false);
  plat_wait(never, INFINITE);
  return 0;
}

TEST(KernelObjectsAcrossProcesses, ObjectsOfAKilledHolderAreGone) {
  TempDir root(true);
  PlatObjectHandle ready = plat_event_create("ready", true, false, false);
  test::Child kid = spawn_child("kobj_hold_objects");
  ASSERT_EQ(plat_wait(ready, 5000), WAIT_OBJECT_0);
  PlatObjectHandle e = plat_event_open("doomed");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(plat_wait(e, 0), WAIT_OBJECT_0);
  plat_close_handle(e);
  PlatObjectHandle s = plat_section_open("doomed_seg");
  ASSERT_NE(s, nullptr);
  auto* p = static_cast<uint8_t*>(plat_section_map(s, nullptr));
  EXPECT_EQ(p[0], 0xAB);
  plat_section_unmap(p);
  plat_close_handle(s);

  kid.kill();
  EXPECT_EQ(kid.wait(), 128 + 9);
  EXPECT_EQ(plat_event_open("Global\\doomed"), nullptr);
  EXPECT_EQ(plat_last_error(), ERROR_FILE_NOT_FOUND);
  PlatObjectHandle fresh = plat_section_create("Global\\doomed_seg", 32772, false);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(plat_last_error(), ERROR_SUCCESS);
  auto* q = static_cast<uint8_t*>(plat_section_map(fresh, nullptr));
  EXPECT_EQ(q[0], 0);
  plat_section_unmap(q);
  plat_close_handle(fresh);
  plat_close_handle(ready);
}

// --- access ---------------------------------------------------------------

// A group that exists on every Debian system and that this process is not
// necessarily a member of.
constexpr const char* kGroup = "daemon";

gid_t group_id(const char* name) {
  struct group* g = ::getgrnam(name);
  return g == nullptr ? static_cast<gid_t>(-1) : g->gr_gid;
}

TEST(KernelObjectAccess, NullDaclObjectsGetGroupModeAndOthersArePrivate) {
  TempDir root(true);
  gid_t daemon_gid = group_id(kGroup);
  if (daemon_gid == static_cast<gid_t>(-1)) GTEST_SKIP() << "no group " << kGroup;
  struct Case {
    const char* label;
    const char* setting;  // "#": the configured group's number
    bool null_dacl;
    uint32_t mode;
    gid_t group;
    bool needs_root;  // giving an object to a group we are not in
  } cases[] = {
      {"null DACL, configured group", kGroup, true, 0660, daemon_gid, true},
      {"null DACL, group by number", "#", true, 0660, daemon_gid, true},
      {"null DACL, no setting: every account's", nullptr, true, 0666, ::getegid(), false},
      {"null DACL, unknown group", "no-such-group-here", true, 0600, ::getegid(), false},
      {"default security", kGroup, false, 0600, ::getegid(), false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.needs_root && ::geteuid() != 0) continue;
    std::string setting = c.setting == nullptr ? "" : c.setting;
    if (setting == "#") setting = std::to_string(daemon_gid);
    EnvVar env("VORN_OBJECT_GROUP", c.setting == nullptr ? nullptr : setting.c_str());
    std::string name = "acc" + std::to_string(n++);
    PlatObjectHandle h = plat_event_create(name.c_str(), true, false, c.null_dacl);
    ASSERT_NE(h, nullptr);
    uint32_t mode = 0, group = 0;
    ASSERT_TRUE(plat_object_access(h, &mode, &group));
    EXPECT_EQ(mode, c.mode);
    EXPECT_EQ(group, c.group);
    plat_close_handle(h);
  }
}

// Becomes nobody (with the group args[1] as its only group when given) and
// tries to open the event args[0]: exit 0 when it opened, 1 on
// ERROR_ACCESS_DENIED, 2 otherwise.
VORN_TEST_CHILD(kobj_open_as_nobody) {
  struct passwd* pw = ::getpwnam("nobody");
  if (pw == nullptr) return 3;
  std::vector<gid_t> groups;
  if (args.size() > 1) groups.push_back(static_cast<gid_t>(std::stoul(args[1])));
  if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(pw->pw_gid) != 0 || ::setuid(pw->pw_uid) != 0)
    return 4;
  PlatObjectHandle h = plat_event_open(args[0].c_str());
  if (h != nullptr) {
    bool set = plat_event_set(h);
    plat_close_handle(h);
    return set ? 0 : 2;
  }
  return plat_last_error() == ERROR_ACCESS_DENIED ? 1 : 2;
}

TEST(KernelObjectAccess, OnlyTheGroupReachesANullDaclObject) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  gid_t daemon_gid = group_id(kGroup);
  if (daemon_gid == static_cast<gid_t>(-1) || ::getpwnam("nobody") == nullptr) GTEST_SKIP();
  TempDir root(true);
  ::chmod(root.path().c_str(), 0755);  // let other accounts reach the object folder
  EnvVar env("VORN_OBJECT_GROUP", kGroup);
  PlatObjectHandle shared = plat_event_create("Global\\shared", true, false, true);
  PlatObjectHandle mine = plat_event_create("Global\\mine", true, false, false);
  ASSERT_NE(shared, nullptr);
  ASSERT_NE(mine, nullptr);
  std::string gid = std::to_string(daemon_gid);
  struct Case {
    const char* label;
    std::vector<std::string> args;
    int exit_code;
  } cases[] = {
      {"group member opens the shared event", {"Global\\shared", gid}, 0},
      {"outsider is refused the shared event", {"Global\\shared"}, 1},
      {"group member is refused a private event", {"Global\\mine", gid}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(spawn_child("kobj_open_as_nobody", c.args).wait(), c.exit_code);
  }
  EXPECT_EQ(plat_wait(shared, 0), WAIT_OBJECT_0);  // the member's set arrived
  EXPECT_EQ(plat_wait(mine, 0), WAIT_TIMEOUT);
  plat_close_handle(shared);
  plat_close_handle(mine);
}

// What a step of a session's life did to an object: made it anew, opened the
// one that was there, or failed with ERROR_ACCESS_DENIED or another error.
enum StepResult { kMadeAnew = 0, kOpenedExisting = 1, kRefused = 2, kOtherError = 3, kNoAccount = 4 };

// As the account uid in a process of its own, creates (or opens) the event
// name for every account and sets it.
int create_and_set_as(uid_t uid, const char* name) {
  test::Child step = test::fork_child([=] {
    if (!test_become_account(uid, uid, "")) return int{kNoAccount};
    PlatObjectHandle h = plat_event_create(name, true, false, true);
    if (h == nullptr) return int{plat_last_error() == ERROR_ACCESS_DENIED ? kRefused : kOtherError};
    const int result = plat_last_error() == ERROR_ALREADY_EXISTS ? kOpenedExisting : kMadeAnew;
    return plat_event_set(h) ? result : int{kOtherError};
  });
  return step.wait_for(std::chrono::seconds(30));
}

// As the account uid (0: root) in a process of its own, creates the event
// name (for every account, or private) and ends without closing it, as a
// process ends: the object is left vacant.
int create_and_end_as(uid_t uid, const char* name, bool null_dacl) {
  test::Child step = test::fork_child([=] {
    if (uid != 0 && !test_become_account(uid, uid, "")) return int{kNoAccount};
    PlatObjectHandle h = plat_event_create(name, true, false, null_dacl);
    if (h == nullptr) return int{plat_last_error() == ERROR_ACCESS_DENIED ? kRefused : kOtherError};
    return int{plat_last_error() == ERROR_ALREADY_EXISTS ? kOpenedExisting : kMadeAnew};
  });
  return step.wait_for(std::chrono::seconds(30));
}

// With no object group set, an object meant for every account is every
// account's: the vacant file that a process of any account left behind
// (root's included, as the process-status lock is kept to its holder's end)
// never blocks the next creator of any account, who makes the object anew
// over it: in place where the sticky folder keeps the file its owner's, as
// root a file of its own. A private object is never another account's file.
TEST(KernelObjectAccess, WithoutAGroupAVacantObjectOfAnyAccountIsMadeAnewByTheNext) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  TempDir root(true);
  ASSERT_TRUE(test_open_to_others(root.path()));
  EnvVar group("VORN_OBJECT_GROUP", nullptr);
  const uid_t a = kTestSessionUids[0], b = kTestSessionUids[1];
  const struct {
    const char* label;
    uid_t uid;
    bool null_dacl;
    int result;
    uid_t owner;  // of the object's file afterwards
  } steps[] = {
      {"root makes it", 0, true, kMadeAnew, 0},
      {"a session after root", a, true, kMadeAnew, 0},
      {"another session's after the first", b, true, kMadeAnew, 0},
      {"root after the sessions", 0, true, kMadeAnew, 0},
      {"a session's private object over root's file", a, false, kRefused, 0},
  };
  const std::string file = root.file("run/vorn/kobj/G.shared");
  for (const auto& step : steps) {
    SCOPED_TRACE(step.label);
    EXPECT_EQ(create_and_end_as(step.uid, "Global\\shared", step.null_dacl), step.result);
    struct stat st;
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, step.owner);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
  }
  // A file a session made: another session takes it over in place, root
  // replaces it with its own.
  ASSERT_EQ(::unlink(file.c_str()), 0);
  EXPECT_EQ(create_and_end_as(a, "Global\\shared", true), kMadeAnew);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, a);
  EXPECT_EQ(create_and_end_as(b, "Global\\shared", true), kMadeAnew) << "taken over in place";
  EXPECT_EQ(create_and_end_as(0, "Global\\shared", true), kMadeAnew);
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u) << "root made its own";
}

// With no object group set, sessions of two accounts hold one object at
// once: the second opens the first's and its set reaches the first.
TEST(KernelObjectAccess, WithoutAGroupSessionsOfTwoAccountsShareAnObject) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  TempDir root(true);
  ASSERT_TRUE(test_open_to_others(root.path()));
  EnvVar group("VORN_OBJECT_GROUP", nullptr);
  PlatObjectHandle first_made = plat_event_create("first", true, false, true);  // makes the object folder
  ASSERT_NE(first_made, nullptr);
  plat_close_handle(first_made);
  const std::string shared = root.file("shared");  // where the first says it holds the object
  ASSERT_EQ(::mkdir(shared.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(shared.c_str(), 0777), 0);
  const std::string ready = shared + "/ready";
  test::Child first = test::fork_child([&] {
    if (!test_become_account(kTestSessionUids[0], kTestSessionUids[0], "")) return 4;
    PlatObjectHandle h = plat_event_create("Global\\together", true, false, true);
    if (h == nullptr || plat_last_error() == ERROR_ALREADY_EXISTS) return 3;
    if (!test::write_file(ready, "")) return 2;
    return plat_wait(h, 30000) == WAIT_OBJECT_0 ? 0 : 1;
  });
  ASSERT_TRUE(test::wait_until([&] { return ::access(ready.c_str(), F_OK) == 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(create_and_set_as(kTestSessionUids[1], "Global\\together"), kOpenedExisting);
  EXPECT_EQ(first.wait_for(std::chrono::seconds(40)), 0);
}

// A private root that other accounts may reach, with the object group set:
// the object folder is open to every account to add to (sticky).
struct SharedObjectRoot {
  TempDir root{true};
  EnvVar group{"VORN_OBJECT_GROUP", kTestObjectGroup};
  std::string folder;
  SharedObjectRoot() {
    EXPECT_TRUE(test_open_to_others(root.path()));
    PlatObjectHandle first = plat_event_create("first", true, false, true);  // makes the object folder
    EXPECT_NE(first, nullptr);
    plat_close_handle(first);
    folder = root.path() + "/run/vorn/kobj";
  }
  std::string file(const char* name) const { return folder + "/G." + name; }
};

// As a program running as root would, in a process of its own (a wait that
// never ends is cut off): creates the section name for every account and
// opens it. Bit 0 of the result: the create gave a handle; bit 1: the open
// did; bit 2: one failed with another error than want.
int root_creates_and_opens(const char* name, uint32_t want) {
  test::Child root = test::fork_child([name, want] {
    int result = 0;
    const std::string global = std::string("Global\\") + name;
    PlatObjectHandle made = plat_section_create(global.c_str(), 100, true);
    if (made != nullptr) {
      result |= 1;
      plat_close_handle(made);
    } else if (plat_last_error() != want) {
      result |= 4;
    }
    PlatObjectHandle opened = plat_section_open(global.c_str());
    if (opened != nullptr) {
      result |= 2;
      plat_close_handle(opened);
    } else if (plat_last_error() != want) {
      result |= 4;
    }
    return result;
  });
  return root.wait_for(std::chrono::seconds(30));
}

// Any account may put a file at an object's name before the object is made
// (the folder is everyone's, as /dev/shm is): a program running as root
// takes none of it as the object, so that no account makes the system's
// object one of its own (whose state it would then write), nor has root
// clear a file of its own through a link.
TEST(KernelObjectAccess, WhatAnotherAccountPutsAtAnObjectsNameIsNotTakenAsTheObject) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no account nobody";
  const TestPlant plants[] = {
      {"an object of its own, held",
       [](const std::string& at, const std::string&) {
         PlatObjectHandle own = plat_section_create("Global\\planted", 100, false);
         if (own == nullptr || !test::write_file(at + ".ready", "")) return 1;
         for (;;) ::pause();
       },
       true},
      {"a file of its own",
       [](const std::string& at, const std::string&) {
         const int fd = ::open(at.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
         return fd >= 0 && ::ftruncate(fd, 8192) == 0 ? 0 : 1;
       }},
      kTestPlantLink,
      kTestPlantFifo,
  };
  for (const TestOtherAccount& account : kTestOtherAccounts) {
    for (const TestPlant& plant : plants) {
      SCOPED_TRACE(std::string(account.label) + " puts " + plant.label);
      SharedObjectRoot shared;
      const std::string victim = shared.root.file("victim");
      ASSERT_TRUE(test::write_file(victim, "root's own bytes"));
      bool planted = false;
      test::Child planter = test_plant_as(account, plant, shared.file("planted"), victim, false, &planted);
      ASSERT_TRUE(planted);
      EXPECT_EQ(root_creates_and_opens("planted", ERROR_ACCESS_DENIED), 0);
      EXPECT_EQ(test::read_file(victim), "root's own bytes");
    }
  }
}

// A session may open a shared object's file, and so write anything into it.
// While a process holds the object, a file whose state page is no longer the
// record of its name is refused to a program running as root, with its own
// status (a whole record of another kind of object is that kind's); once
// its holder is gone (killed, so the file stays), the next create makes the
// object anew over it.
TEST(LongKernelObjectAccess, AnObjectFileAnotherAccountWroteIntoIsRefusedWhileHeldAndMadeAnewAfter) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no account nobody";
  // Writes value's bytes at offset.
  auto poke = [](int fd, size_t offset, uint64_t value, size_t width) {
    return ::pwrite(fd, &value, width, static_cast<off_t>(offset)) == static_cast<ssize_t>(width);
  };
  struct Case {
    const char* label;
    std::function<bool(int)> damage;  // on the file, as the other account
    uint32_t error;
  };
  using kobj::State;
  const Case cases[] = {
      {"mark", [&](int fd) { return poke(fd, offsetof(State, magic), 0xFFFFFFFF, 4); }, ERROR_FILE_CORRUPT},
      {"version", [&](int fd) { return poke(fd, offsetof(State, version), 99, 4); }, ERROR_FILE_CORRUPT},
      {"kind no object has", [&](int fd) { return poke(fd, offsetof(State, kind), 77, 4); }, ERROR_FILE_CORRUPT},
      {"name", [&](int fd) { return poke(fd, offsetof(State, name), 'X', 1); }, ERROR_FILE_CORRUPT},
      {"name's length", [&](int fd) { return poke(fd, offsetof(State, name_len), 2, 4); }, ERROR_FILE_CORRUPT},
      {"namespace", [&](int fd) { return poke(fd, offsetof(State, name_uid), 0, 4); }, ERROR_FILE_CORRUPT},
      {"section size past the file", [&](int fd) { return poke(fd, offsetof(State, size), 1 << 20, 8); },
       ERROR_FILE_CORRUPT},
      {"section size 0", [&](int fd) { return poke(fd, offsetof(State, size), 0, 8); }, ERROR_FILE_CORRUPT},
      {"cut short", [](int fd) { return ::ftruncate(fd, 100) == 0; }, ERROR_FILE_CORRUPT},
      {"every byte of the state page",
       [](int fd) {
         const std::string garbage(kobj::kStateBytes, '\xA5');
         return ::pwrite(fd, garbage.data(), garbage.size(), 0) == static_cast<ssize_t>(garbage.size());
       },
       ERROR_FILE_CORRUPT},
      // A whole record, of an event: the name is an event's.
      {"kind of another object",
       [&](int fd) { return poke(fd, offsetof(State, kind), static_cast<uint32_t>(ObjKind::Event), 4); },
       ERROR_INVALID_HANDLE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    SharedObjectRoot shared;
    const std::string file = shared.file("damaged");
    test::Child holder = test::fork_child([&] {
      PlatObjectHandle held = plat_section_create("Global\\damaged", 100, true);
      if (held == nullptr || !test::write_file(file + ".ready", "")) return 1;
      for (;;) ::pause();
    });
    ASSERT_TRUE(
        test::wait_until([&] { return ::access((file + ".ready").c_str(), F_OK) == 0; }, std::chrono::seconds(10)));
    const int wrote = test::fork_child([&] {
                        if (!test_become_other_account(kTestObjectGroup)) return 3;
                        const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
                        return fd >= 0 && c.damage(fd) ? 0 : 1;
                      }).wait();
    ASSERT_EQ(wrote, 0);
    EXPECT_EQ(root_creates_and_opens("damaged", c.error), 0);
    holder.kill();
    EXPECT_EQ(holder.wait(), 128 + 9);
    EXPECT_TRUE(section_made_anew("Global\\damaged", 100, true));
  }
}

// A second name of another file at an object's name: where the system lets
// no account link a file it may not write (Linux's protected hard links),
// only root could make one; elsewhere any account could. Root stands for it
// here: the file it names is not cleared as a vacant object's.
TEST(KernelObjectAccess, AnotherFilesSecondNameAtAnObjectsNameIsNotTakenAsTheObject) {
  SharedObjectRoot shared;
  const std::string victim = shared.root.file("victim");
  ASSERT_TRUE(test::write_file(victim, std::string(8192, 'r')));
  ASSERT_EQ(::chmod(victim.c_str(), 0600), 0);
  ASSERT_EQ(::link(victim.c_str(), shared.file("linked").c_str()), 0);
  EXPECT_EQ(root_creates_and_opens("linked", ERROR_ACCESS_DENIED), 0);
  EXPECT_EQ(test::read_file(victim), std::string(8192, 'r'));
}

// A session may open a shared object's file and lock its guard for ever; a
// program running as root then waits for it a few seconds only. An account
// in no group cannot open the file.
TEST(LongKernelObjectAccess, AnotherAccountHoldingAnObjectsGuardHoldsCreatorsAndOpenersUpForALimitedTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  if (::getpwnam("nobody") == nullptr) GTEST_SKIP() << "no account nobody";
  for (const TestOtherAccount& account : kTestOtherAccounts) {
    SCOPED_TRACE(account.label);
    SharedObjectRoot shared;
    PlatObjectHandle held = plat_section_create("Global\\held", 100, true);
    ASSERT_NE(held, nullptr);
    const std::string file = shared.file("held");
    test::Child holder = test::fork_child([&] {
      if (!test_become_other_account(account.groups)) return 3;
      const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
      if (fd < 0) return 1;
      struct flock fl = {};
      fl.l_type = F_WRLCK;
      fl.l_whence = SEEK_SET;
      fl.l_start = 1;  // the guard
      fl.l_len = 1;
      if (::fcntl(fd, F_OFD_SETLK, &fl) != 0 || !test::write_file(file + ".ready", "")) return 2;
      for (;;) ::pause();
    });
    if (account.member) {
      ASSERT_TRUE(
          test::wait_until([&] { return ::access((file + ".ready").c_str(), F_OK) == 0; }, std::chrono::seconds(10)));
      EXPECT_EQ(root_creates_and_opens("held", ERROR_TIMEOUT), 0);
    } else {
      EXPECT_EQ(holder.wait(), 1);
      EXPECT_EQ(root_creates_and_opens("held", ERROR_SUCCESS), 3);
    }
    holder.kill();
    plat_close_handle(held);
  }
}

}  // namespace
}  // namespace vorn::plat
