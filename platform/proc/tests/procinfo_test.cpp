// Process facts from /proc: the parsers over good and damaged texts, the
// calling process's own record and argument vector, and a process whose id
// names another process by the time its read ends.

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/proc/plat_process.h"
#include "platform/proc/plat_procinfo.h"
#include "testsupport/fault.h"

namespace vorn::plat {
namespace {

// A stat line with the given command name and, from field 3 on, the fields.
std::string stat_line(const std::string& comm, const std::string& rest) { return "4242 (" + comm + ") " + rest; }

// Changes only the first occurrence, in a copy, so kFields stays intact for the other rows. The
// searched text must occur, since std::string::replace throws when find returns npos.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  return text.replace(text.find(from), from.size(), to);
}

// Fields 3 to 22 of a stat line: state S, parent 17, utime 250, stime 40,
// start 9000.
const std::string kFields = "S 17 4242 4242 0 -1 4194560 100 0 0 0 250 40 0 0 20 0 1 0 9000 1000 50";

// A command name may hold blanks and parentheses, so only the last ")" marks where the fields
// begin: in "4242 (a) (b c)) S 17" the name is "a) (b c". The number rows sit one past their
// limits: 2147483648 is 2^31 for the parent and 18446744073709551616 is 2^64 for the start time.
// The substr(4) calls cut off "S 17", so that a row can put its own state and parent in front of
// the remaining fields.
TEST(ProcStatParse, FieldsAfterTheLastParenthesisAreRangeChecked) {
  struct Case {
    const char* label;
    std::string text;
    bool ok;
  } cases[] = {
      {"plain", stat_line("sleep", kFields), true},
      {"blanks and parentheses in the name", stat_line("a) (b c)", kFields), true},
      {"a line end after the fields", stat_line("x", kFields + "\n"), true},
      {"no parentheses", "4242 sleep " + kFields, false},
      {"no blank after the name", "4242 (x)" + kFields, false},
      {"cut before the start time", stat_line("x", kFields.substr(0, kFields.rfind(" 9000"))), false},
      {"a state of two letters", stat_line("x", "SS" + kFields.substr(1)), false},
      {"a negative parent", stat_line("x", "S -17" + kFields.substr(4)), false},
      {"a parent beyond 31 bits", stat_line("x", "S 2147483648" + kFields.substr(4)), false},
      {"a start time beyond 64 bits",
       stat_line("x", kFields.substr(0, kFields.rfind("9000")) + "18446744073709551616 1 2"), false},
      {"junk in the user time", stat_line("x", replaced(kFields, " 250 ", " 2x0 ")), false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    PlatProcStat st;
    ASSERT_EQ(plat_proc_parse_stat(c.text, st), c.ok) << c.text;
    // After a refusal the contents of st are not checked, so callers should not count on them.
    if (!c.ok) continue;
    EXPECT_EQ(st.state, 'S');
    EXPECT_EQ(st.parent, 17u);
    EXPECT_EQ(st.utime, 250u);
    EXPECT_EQ(st.stime, 40u);
    EXPECT_EQ(st.start, 9000u);
  }
}

TEST(ProcTextsParse, StatusStatmMapsCmdlineAndBootTime) {
  uint32_t uid = 0;
  // The Uid line gives the real, effective, saved and filesystem ids in that order. The second
  // differs from the rest here, so the check proves that the effective one is taken.
  EXPECT_TRUE(plat_proc_parse_status_uid("Name:\tx\nUid:\t1000\t1001\t1000\t1000\nGid:\t5\t5\t5\t5\n", uid));
  EXPECT_EQ(uid, 1001u);
  EXPECT_FALSE(plat_proc_parse_status_uid("Name:\tx\nGid:\t5\t5\t5\t5\n", uid));
  // 4294967296 is 2^32, one more than a uint32_t holds; it must be refused, not wrapped to 0,
  // which would be root's id.
  EXPECT_FALSE(plat_proc_parse_status_uid("Uid:\t1000\t4294967296\t0\t0\n", uid));
  EXPECT_FALSE(plat_proc_parse_status_uid("Uid:\t1000\n", uid));

  uint64_t resident = 0, shared = 0;
  // The first three numbers are size, resident and shared, and none may exceed the one before it:
  // 2000, 300, 120 passes, while 301 shared of 300 resident does not.
  EXPECT_TRUE(plat_proc_parse_statm("2000 300 120 5 0 80 0\n", resident, shared));
  EXPECT_EQ(resident, 300u);
  EXPECT_EQ(shared, 120u);
  EXPECT_FALSE(plat_proc_parse_statm("2000 300 301 5 0 80 0\n", resident, shared)) << "shared beyond resident";
  EXPECT_FALSE(plat_proc_parse_statm("200 300 1\n", resident, shared)) << "resident beyond the size";
  EXPECT_FALSE(plat_proc_parse_statm("2000 300", resident, shared));

  // The path is all that follows the inode and its padding, so inner blanks and "(deleted)" stay
  // in it and an anonymous mapping gives an empty one. The end must lie above the start, which
  // rules out the empty range 7f00-7f00 as well as the reversed one. Addresses are hexadecimal, so
  // 10000000000000000 is 2^64 and too large.
  struct Maps {
    const char* line;
    bool ok;
    uint64_t start, end;
    const char* perms;
    const char* path;
  } maps[] = {
      {"55d0c8a00000-55d0c8a21000 r-xp 00002000 08:01 131 /usr/bin/sleep", true, 0x55d0c8a00000, 0x55d0c8a21000, "r-xp",
       "/usr/bin/sleep"},
      {"7f00-8f00 rw-p 00000000 00:00 0 ", true, 0x7f00, 0x8f00, "rw-p", ""},
      {"7f00-8f00 rw-p 00000000 00:00 0          [heap]", true, 0x7f00, 0x8f00, "rw-p", ""},
      {"7f00-8f00 r--p 00000000 08:01 7 /opt/a dir/lib x.so (deleted)", true, 0x7f00, 0x8f00, "r--p",
       "/opt/a dir/lib x.so (deleted)"},
      {"8f00-7f00 r--p 00000000 08:01 7 /x", false, 0, 0, "", ""},
      {"7f00-7f00 r--p 00000000 08:01 7 /x", false, 0, 0, "", ""},
      {"7f00 r--p 00000000 08:01 7 /x", false, 0, 0, "", ""},
      {"7f00-8f00 r--pz 00000000 08:01 7 /x", false, 0, 0, "", ""},
      {"7f00-10000000000000000 r--p 0 08:01 7 /x", false, 0, 0, "", ""},
      {"7f00-8f00 r--p 00000000 0801 7 /x", false, 0, 0, "", ""},
      {"", false, 0, 0, "", ""},
  };
  for (const Maps& m : maps) {
    SCOPED_TRACE(m.line);
    uint64_t start = 0, end = 0;
    std::string_view perms, path;
    ASSERT_EQ(plat_proc_parse_maps_line(m.line, start, end, perms, path), m.ok);
    if (!m.ok) continue;
    EXPECT_EQ(start, m.start);
    EXPECT_EQ(end, m.end);
    EXPECT_EQ(perms, m.perms);
    EXPECT_EQ(path, m.path);
  }

  std::vector<std::string> args;
  // The explicit length 12 keeps the zero bytes, at the first of which a plain C string would end.
  // Each zero ends one argument, so two in a row yield an empty one.
  plat_proc_parse_cmdline(std::string("prog\0a b\0\0x\0", 12), args);
  EXPECT_EQ(args, (std::vector<std::string>{"prog", "a b", "", "x"}));
  // Without a closing zero the last argument still counts.
  plat_proc_parse_cmdline(std::string("prog\0tail", 9), args);
  EXPECT_EQ(args, (std::vector<std::string>{"prog", "tail"}));
  // args still holds two entries from the call before, so an empty result shows that the parser
  // clears the list first.
  plat_proc_parse_cmdline("", args);
  EXPECT_TRUE(args.empty());

  int64_t boot = 0;
  EXPECT_TRUE(plat_proc_parse_boot_time("btime 1700000000", boot));
  EXPECT_EQ(boot, 1700000000);
  EXPECT_FALSE(plat_proc_parse_boot_time("btime", boot));
  EXPECT_FALSE(plat_proc_parse_boot_time("btime 17x", boot));
  // This number would fit into an int64_t, so the parser's limit is tighter than the type's.
  EXPECT_FALSE(plat_proc_parse_boot_time("btime 99999999999999999", boot));
  EXPECT_FALSE(plat_proc_parse_boot_time("ctxt 12", boot));
}

TEST(ProcRead, TheCallingProcessReadsAsItself) {
  const uint32_t self = plat_process_current_id();
  PlatProcRecord r;
  ASSERT_TRUE(plat_proc_read(self, PLAT_PROC_ALL, r));
  EXPECT_EQ(r.pid, self);
  EXPECT_NE(r.parent, 0u);
  EXPECT_TRUE(r.has_user);
  EXPECT_TRUE(r.has_memory);
  EXPECT_GT(r.resident_kb, 0u);
  EXPECT_LE(r.shared_kb, r.resident_kb);
  ASSERT_TRUE(r.has_image);
  EXPECT_EQ(r.image, plat_process_program_path());
  // A lower bound that checks the unit: a current time left in seconds, such as 1700000000, would
  // fall far below it.
  EXPECT_GT(r.start_unix_ms, 1000000000000);

  std::vector<uint32_t> ids;
  ASSERT_TRUE(plat_proc_ids(kPlatProcIdsMax, ids));
  EXPECT_NE(std::find(ids.begin(), ids.end(), self), ids.end());
  // The list is reused, so a size of 1 shows that old ids are dropped. Reaching the limit still
  // counts as success.
  ASSERT_TRUE(plat_proc_ids(1, ids));
  EXPECT_EQ(ids.size(), 1u);

  std::vector<std::string> args;
  ASSERT_TRUE(plat_proc_self_args(args));
  ASSERT_FALSE(args.empty());

  EXPECT_FALSE(plat_proc_read(0, PLAT_PROC_ALL, r));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_PARAMETER);
  // 0x80000000 is 2^31, the first id beyond the positive range of a signed 32-bit pid.
  EXPECT_FALSE(plat_proc_read(0x80000000u, PLAT_PROC_ALL, r));
  std::vector<PlatProcModule> modules;
  EXPECT_FALSE(plat_proc_modules(0, 10, modules));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_PARAMETER);
}

// The stat file is opened twice in one read, and the injected ENOENT hits the first opening or the
// second. The second stands for a process that ends while its other facts are being read; the
// whole record must then be refused, with the same error as for an id of 0.
TEST(ProcRead, AProcessGoneBeforeTheClosingReadingIsNotReported) {
  const uint32_t self = plat_process_current_id();
  // The leading slash makes the suffix match the whole id: "/42/stat" does not match "/142/stat".
  const std::string stat = "/" + std::to_string(self) + "/stat";
  for (int nth : {1, 2}) {
    SCOPED_TRACE(nth);
    test::FaultInjection gone(test::FaultCall::kOpen, nth, ENOENT);
    gone.only_paths_ending(stat);
    PlatProcRecord r;
    EXPECT_FALSE(plat_proc_read(self, PLAT_PROC_ALL, r));
    EXPECT_EQ(plat_last_error(), ERROR_INVALID_PARAMETER);
  }
  test::FaultInjection gone(test::FaultCall::kOpen, 2, ENOENT);
  gone.only_paths_ending(stat);
  std::vector<PlatProcModule> modules;
  EXPECT_FALSE(plat_proc_modules(self, 10, modules));
  // The first reading succeeded here, so no part of a list may remain after the second one fails.
  EXPECT_TRUE(modules.empty());
}

}  // namespace
}  // namespace vorn::plat
