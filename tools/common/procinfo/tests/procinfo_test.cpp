// Process information against the system's own answers: a spawned child's
// record checked against /proc and ps (id, parent, program, account, start),
// children and ancestors, modules, a process of an account without a name,
// processes that end while they are read (injected, and real ones coming and
// going), and the small members.

#include "tools/common/procinfo/procinfo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/kobj/plat_wait.h"
#include "platform/logon/plat_account.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/heap.h"
#include "runtime/base/pathcmp.h"
#include "runtime/time/clock.h"
#include "testsupport/fault.h"
#include "testsupport/testsupport.h"
#include "tools/common/lists/list.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// A child running "sleep 60", killed and reaped at the end.
struct Sleeper {
  // Stays null when the spawn fails, and the destructor then has nothing to end or close.
  plat::PlatObjectHandle handle = nullptr;
  uint32_t pid = 0;
  // The first element of argv is the program to start. It may be a wrapper that turns into sleep
  // by exec, which keeps the process id, so pid and handle remain right for the final program.
  explicit Sleeper(const std::vector<std::string>& argv = {"sleep", "60"}) {
    handle = plat::plat_process_spawn(argv[0], argv, nullptr, &pid);
    EXPECT_NE(handle, nullptr);
    // It runs its program once its program file is sleep (after any exec).
    EXPECT_TRUE(test::wait_until(
        [this] {
          // With an error code the read does not throw while the link cannot be read. It gives an
          // empty path instead, which is not "sleep", so the wait goes on polling.
          std::error_code ec;
          return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename() == "sleep";
        },
        std::chrono::seconds(30)));
  }
  ~Sleeper() {
    if (handle == nullptr) return;
    // The order matters: without the kill the wait could last the whole 60 seconds, and the handle
    // must stay open until the wait is over.
    plat::plat_process_terminate(handle, 1);
    plat::plat_wait(handle, INFINITE);
    plat::plat_close_handle(handle);
  }
};

// One line of ps about pid with the given fields, in UTC.
std::string ps(uint32_t pid, const std::string& fields) {
  test::TempDir out;
  // The callers end each field with "=", which gives it an empty header, so ps prints the value
  // alone. TZ=UTC makes its start time comparable with lstart_text, which applies no time zone.
  const test::ProgramRun r = test::run_program("ps", {"-o", fields, "-p", std::to_string(pid)}, {"TZ=UTC"}, out.path());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string s = r.out;
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  while (!s.empty() && s.front() == ' ') s.erase(0, 1);
  // Only the padding at both ends is gone. Inner spaces stay, since a start time such as "Feb  6"
  // has two of them.
  return s;
}

// ps's start text ("Tue Feb  6 10:12:03 2024") of a day-count time.
std::string lstart_text(int64_t ms) {
  static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  DateTimeFields f;
  ms_to_fields(ms, &f);
  // The remainder picks the name directly: day 1 gives kDays[1], "Mon", day 7 gives kDays[0],
  // "Sun", and day 8 is "Mon" again.
  const int64_t day = ms / kMsPerDay;  // day 1 (0001-01-01) was a Monday
  char text[64];
  // The day of the month is padded with a space as ps does it, so 6 becomes " 6" and not "06".
  // Months count from 1, hence the minus one: month 2 reads kMonths[1], "Feb".
  std::snprintf(text, sizeof text, "%s %s %2d %02d:%02d:%02d %d", kDays[day % 7], kMonths[f.month - 1], f.day, f.hour,
                f.minute, f.second, f.year);
  return text;
}

// Takes one record of a live child and holds each field against a second source, then asks the
// single-value functions the same questions and expects the same answers.
TEST(ProcessInfo, ASpawnedChildsRecordAgreesWithProcAndPs) {
  Sleeper child;
  ASSERT_NE(child.pid, 0u);
  ProcessInfo* info = process_info_get(child.pid);
  ASSERT_NE(info, nullptr);
  const std::string exe = fs::read_symlink("/proc/" + std::to_string(child.pid) + "/exe").string();
  EXPECT_EQ(info->pid, child.pid);
  EXPECT_EQ(std::to_string(info->pid), ps(child.pid, "pid="));
  EXPECT_EQ(info->parent_pid, plat::plat_process_current_id());
  EXPECT_EQ(std::to_string(info->parent_pid), ps(child.pid, "ppid="));
  ASSERT_NE(info->image_path, nullptr);
  EXPECT_EQ(std::string(info->image_path), exe);
  EXPECT_STREQ(info->image_name, "sleep");
  EXPECT_EQ(ps(child.pid, "comm="), "sleep");
  ASSERT_NE(info->user_name, nullptr);
  // The width of 64 keeps ps from shortening a long account name or showing the number in its
  // place.
  EXPECT_EQ(std::string(info->user_name), ps(child.pid, "user:64="));
  EXPECT_EQ(lstart_text(info->start_ms), ps(child.pid, "lstart="));
  EXPECT_GT(info->working_set_kb, 0u);
  EXPECT_EQ(info->working_set_kb, info->shared_kb + info->private_kb);
  EXPECT_EQ(info->cpu_total_ms, info->cpu_user_ms + info->cpu_kernel_ms);
  EXPECT_LE(info->start_ms, time_now_ms());
  // The child was started moments ago, so a start time more than ten minutes (600000 ms) back
  // means a wrong time base.
  EXPECT_GT(info->start_ms, time_now_ms() - 600000);

  char buf[4096];
  EXPECT_EQ(process_image_path(child.pid, buf, sizeof buf), exe.size());
  EXPECT_EQ(std::string(buf), exe);
  EXPECT_EQ(process_handle_image_path(child.handle, buf, sizeof buf), exe.size());
  // Six bytes hold five characters and the terminator: "/usr/bin/sleep" would come out as "/usr/".
  // The result counts what was written, not the full length.
  EXPECT_EQ(process_image_path(child.pid, buf, 6), 5u) << "cut to the buffer";
  EXPECT_EQ(std::string(buf), exe.substr(0, 5));
  ASSERT_EQ(process_image_name(child.pid, buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "sleep");
  char* user = process_user_name(child.handle);
  ASSERT_NE(user, nullptr);
  EXPECT_STREQ(user, info->user_name);
  heap_free(user);
  // The preset values cannot pass by themselves: if the call left them alone, the total of -1
  // would differ from the sum of -2.
  ProcessTimes times{-1, -1, -1};
  EXPECT_NE(process_times(child.pid, &times), 0);
  EXPECT_EQ(times.total_ms, times.user_ms + times.kernel_ms);
  ProcessInfo memory{};
  EXPECT_EQ(process_working_set(child.handle, &memory), 1);
  EXPECT_GT(memory.working_set_kb, 0u);
  process_info_list_free(info);
}

TEST(ProcessInfo, ChildrenListsAndAncestors) {
  const uint32_t self = plat::plat_process_current_id();
  // This holds only while the test process has no other live child, so each test must have ended
  // and reaped its own before this one runs.
  EXPECT_EQ(process_has_child(self), 0);
  Sleeper a, b;
  EXPECT_EQ(process_has_child(self), 1);
  // Starts at a value no list can have, so a call that does not set the count is noticed.
  int count = -1;
  ProcessInfo* kids = process_list(self, &count);
  EXPECT_EQ(count, 2);
  EXPECT_EQ(process_list_contains(kids, a.pid), 1);
  EXPECT_EQ(process_list_contains(kids, b.pid), 1);
  process_info_list_free(kids);

  // Id 0 asks for a list that is not limited to one parent's children, so the test process itself
  // is expected in it.
  ProcessInfo* all = process_list(0, &count);
  EXPECT_EQ(process_list_contains(all, self), 1);
  EXPECT_EQ(process_list_contains(all, a.pid), 1);
  process_info_list_free(all);

  // The chain ends with the process; the test process precedes it when the
  // snapshot lists it later (ids given in rising order, the list reversed).
  ProcessInfo* chain = process_ancestors(a.pid);
  ASSERT_NE(chain, nullptr);
  std::vector<uint32_t> ids;
  for (const ProcessInfo* p = chain; p != nullptr; p = p->next) ids.push_back(p->pid);
  EXPECT_EQ(ids.back(), a.pid);
  // Process ids wrap around, so a child can have a lower id than its parent, and the parent's
  // place is then not checked. With ids 100 and 105 the chain must end in 100, 105.
  if (self < a.pid) {
    // The index below is unsigned, so a chain of one record must stop the test before 2 is
    // subtracted from its size.
    ASSERT_GE(ids.size(), 2u);
    EXPECT_EQ(ids[ids.size() - 2], self);
  }
  process_info_list_free(chain);

  // A child that has ended is no child any more, reaped or not.
  plat::plat_process_terminate(a.handle, 1);
  plat::plat_process_terminate(b.handle, 1);
  plat::plat_wait(a.handle, INFINITE);
  plat::plat_wait(b.handle, INFINITE);
  EXPECT_EQ(process_has_child(self), 0) << "two children waiting to be reaped";
  // A null buffer of size 0 is a valid call here and yields 0.
  EXPECT_EQ(process_handle_image_path(a.handle, nullptr, 0), 0u);
  char buf[64];
  EXPECT_EQ(process_handle_image_path(a.handle, buf, sizeof buf), 0u) << "the process behind the handle ended";
  EXPECT_EQ(process_user_name(a.handle), nullptr);
}

TEST(ProcessInfo, AProcessThatDoesNotRunHasNoRecord) {
  // Cleared first, so that the 2 (ENOENT) found afterwards must come from this call.
  errno = 0;
  EXPECT_EQ(process_info_get(0), nullptr);
  EXPECT_EQ(errno, 2);
  errno = 0;
  // The id lies far above the highest one Linux gives out, so no process can have it by chance.
  EXPECT_EQ(process_ancestors(0x7FFFFFF0u), nullptr);
  EXPECT_EQ(errno, 2);
  EXPECT_EQ(process_parent_id(0), 0u);
  // Preset to 5 to show that a failed call clears the total and does not leave old values behind.
  ProcessTimes t{5, 5, 5};
  EXPECT_EQ(process_times(0x7FFFFFF0u, &t), 0);
  EXPECT_EQ(t.total_ms, 0);
  char buf[8] = "x";
  EXPECT_EQ(process_image_name(0x7FFFFFF0u, buf, sizeof buf), 0);
  EXPECT_STREQ(buf, "");
}

TEST(ProcessInfo, AProcessOfAnAccountWithoutANameStillGetsARecord) {
  if (plat::plat_current_user_id() != 0) GTEST_SKIP() << "needs root to start a process as another account";
  std::string name;
  if (plat::plat_account_user_name(54321, name)) GTEST_SKIP() << "uid 54321 has a name here";
  // By the time the program file is sleep, setpriv has already changed the account, so the record
  // is read under uid 54321.
  Sleeper child({"setpriv", "--reuid=54321", "--regid=54321", "--clear-groups", "sleep", "60"});
  ProcessInfo* info = process_info_get(child.pid);
  ASSERT_NE(info, nullptr);
  // An account without a name gives a null text; the rest of the record is still filled.
  EXPECT_EQ(info->user_name, nullptr);
  EXPECT_STREQ(info->image_name, "sleep");
  process_info_list_free(info);
}

TEST(ProcessInfo, AProcessEndingDuringTheReadIsLeftOut) {
  Sleeper child;
  // The leading slash keeps ids apart: "/12/stat" is not the end of "/proc/112/stat".
  const std::string stat = "/" + std::to_string(child.pid) + "/stat";
  {
    // The closing reading of its start time finds it gone.
    test::FaultInjection gone(test::FaultCall::kOpen, 3, ENOENT);
    // Other opens go through as usual; only the child's own stat file is affected.
    gone.only_paths_ending(stat);
    EXPECT_EQ(process_info_get(child.pid), nullptr);
  }
  {
    // The same failure during a list: the child is dropped from it and not counted, and no
    // half-filled record remains.
    test::FaultInjection gone(test::FaultCall::kOpen, 3, ENOENT);
    gone.only_paths_ending(stat);
    int count = -1;
    ProcessInfo* kids = process_list(plat::plat_process_current_id(), &count);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(kids, nullptr);
    process_info_list_free(kids);
  }
  // Both injections ended with their blocks and the child still runs, so the null results above
  // came from the injected failure alone.
  ProcessInfo* info = process_info_get(child.pid);
  EXPECT_NE(info, nullptr) << "read again once it is there";
  process_info_list_free(info);
}

TEST(ProcessInfo, ListsTakenWhileChildrenComeAndGoHoldOnlyWholeRecords) {
  const uint32_t self = plat::plat_process_current_id();
  const std::string own = plat::plat_process_program_path();
  std::atomic<bool> stop{false};
  // Forks and reaps children without a pause, so that the lists below often meet one that is just
  // starting or ending.
  std::thread churn([&stop] {
    while (!stop.load()) {
      test::Child c = test::fork_child([] { return 0; });
      c.wait();
    }
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  int lists = 0;
  while (std::chrono::steady_clock::now() < until) {
    int count = 0;
    ProcessInfo* kids = process_list(self, &count);
    for (const ProcessInfo* p = kids; p != nullptr; p = p->next) {
      EXPECT_EQ(p->parent_pid, self);
      ASSERT_NE(p->image_path, nullptr);
      // The forked child executes no other program, so its program file is the test's own. An
      // empty or different path would be a record read from a process already gone.
      EXPECT_EQ(std::string(p->image_path), own);
    }
    process_info_list_free(kids);
    ++lists;
  }
  // Must be set before the join, which would otherwise wait for a loop that does not end.
  stop = true;
  churn.join();
  // Without a single list taken the checks in the loop would have passed unseen.
  EXPECT_GT(lists, 0);
}

TEST(ProcessModules, TheProgramAndItsLibrariesSortedByPath) {
  plat::PlatObjectHandle self = plat::plat_process_open(plat::plat_process_current_id());
  ASSERT_NE(self, nullptr);
  ModuleNode* modules = process_module_list(self);
  // Closed before the list is walked: the nodes must not need the handle.
  plat::plat_close_handle(self);
  ASSERT_NE(modules, nullptr);
  const std::string own = plat::plat_process_program_path();
  bool program = false, libc = false;
  for (const ModuleNode* m = modules; m != nullptr; m = m->next) {
    if (m->next != nullptr) {
      // Neighbours may compare equal, so a path that occurs twice does not break the order.
      EXPECT_LE(path_compare(m->path, m->next->path), 0);
    }
    EXPECT_GT(m->image_size, 0u) << m->path;
    program = program || own == m->path;
    // The slash and ".so" keep out other libraries whose names merely begin with libc, such as
    // libcrypt.
    libc = libc || std::string(m->path).find("/libc.so") != std::string::npos;
  }
  EXPECT_TRUE(program);
  EXPECT_TRUE(libc);
  list_free_nodes(modules);
}

TEST(ProcessInfoMembers, CopiesHashesAndSignedSums) {
  ProcessInfo* list = nullptr;
  // The new record is put on the list whose head is passed in, so freeing the list later also
  // frees this record.
  ProcessInfo* a = process_info_new(&list);
  ASSERT_NE(a, nullptr);
  a->pid = 7;
  a->image_name = heap_strdup("x");
  a->user_name = heap_strdup("u");
  a->start_ms = 123;
  ProcessInfo* copy = process_info_copy(a);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->next, nullptr);
  // Different pointers with equal text: the copy owns its strings, and the two lists can be freed
  // one after the other.
  EXPECT_NE(copy->image_name, a->image_name);
  EXPECT_STREQ(copy->image_name, "x");
  EXPECT_EQ(copy->image_path, nullptr);
  EXPECT_EQ(copy->start_ms, 123);
  EXPECT_EQ(process_list_contains(list, 7), 1);
  EXPECT_EQ(process_list_contains(list, 8), 0);
  process_info_list_free(copy);
  process_info_list_free(list);

  // The values pin the hash exactly. "ab" is 160 and not the plain sum 97 + 98 = 195, and "\xFF"
  // is 255, so bytes count as unsigned; a signed -1 would give 65535.
  struct Hash {
    const char* text;
    uint16_t hash;
  } hashes[] = {{"", 0}, {"a", 97}, {"ab", 160}, {"SOFTWARE\\Wendmoor\\TermFile", 0x14F9}, {"\xFF", 255}};
  for (const Hash& h : hashes) EXPECT_EQ(string_hash16(h.text), h.hash) << h.text;

  int64_t out = 0;
  // The return value tells whether the result is negative: 5 + -7 is -2 and gives 1, while 5 - -7
  // is 12 and gives 0.
  EXPECT_EQ(int64_add_sign(5, -7, &out), 1);
  EXPECT_EQ(out, -2);
  EXPECT_EQ(int64_sub_sign(5, -7, &out), 0);
  EXPECT_EQ(out, 12);
  // The sum wraps to the lowest value, and the sign is taken from that wrapped result.
  EXPECT_EQ(int64_add_sign(INT64_MAX, 1, &out), 1) << "two's complement";
  EXPECT_EQ(out, INT64_MIN);
}

}  // namespace
}  // namespace vorn
