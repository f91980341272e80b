// The process-status segment: exact header bytes of new segments, counts and
// entry sizes, claims by real processes racing on a fresh segment, reuse of a
// dead owner's entry, entry fields seen from another process, the lock per
// thread, initialisation under the mutex, damaged headers, user ids and the
// abnormal-end notice.

#include "runtime/pstat/pstat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/eventlog/plat_eventlog.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "platform/logon/tests/other_account.h"
#include "platform/proc/plat_process.h"
#include "platform/registry/plat_registry.h"
#include "runtime/base/bytes.h"
#include "runtime/base/session.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/base/text.h"
#include "runtime/report/message.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::EnvVar;
using test::spawn_child;
using test::TempDir;

// Bytes from a text of hexadecimal pairs (blanks ignored).
std::vector<uint8_t> hex_bytes(const char* text) {
  std::vector<uint8_t> out;
  // Digits sort below letters in ASCII, so the first test picks them out; or-ing 0x20 folds upper
  // case to lower. 'C' becomes 'c' and gives 12. Other characters are not rejected, so the text
  // must hold hexadecimal digits, blanks and newlines only.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (const char* p = text; *p != '\0';) {
    if (*p == ' ' || *p == '\n') {
      ++p;
      continue;
    }
    // A pair must stand together, since both digits are taken at once: "5c" gives 5 * 16 + 12 =
    // 92. Blanks may fall between pairs but not inside one.
    out.push_back(static_cast<uint8_t>(nib(p[0]) * 16 + nib(p[1])));
    p += 2;
  }
  return out;
}

// Writes marker files into the configuration folder under the root.
void write_markers(const TempDir& root, const std::vector<std::string>& names) {
  std::string dir = root.path() + "/var/lib/vorn/WDM/VORN";
  std::filesystem::create_directories(dir);
  // ASSERT_TRUE returns from the function it stands in, which is why this helper returns void. A
  // failed write ends the helper, not the test that called it.
  for (const auto& n : names) ASSERT_TRUE(test::write_file(dir + "/" + n, "#\n")) << n;
}

// The module under test keeps its state per process: open object handles, cached counts, the
// system id and the two configuration functions. Every test therefore starts and ends by clearing
// it, and works under a root folder of its own. The members are constructed before SetUp and
// destroyed after TearDown, so the root and the cleared environment are in place during both.
class PstatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pstat_close_objects();
    pstat_forget_cached_counts();
    sysid_set(0);
  }
  void TearDown() override {
    // The order matters when a test stopped half-way. The release needs the segment and answers -1
    // if nothing was claimed; the detach then serves tests that only attached. The lock may be
    // held several levels deep, hence the loop, and it has to be given up before the handles
    // behind it are closed.
    pstat_release_partition();
    pstat_detach();
    while (pstat_lock_held()) pstat_unlock();
    pstat_close_objects();
    pstat_forget_cached_counts();
    pstat_set_config_fn(nullptr);
    pstat_set_metric_mask_fn(nullptr);
    sysid_set(0);
  }
  TempDir root_{true};
  // A null value removes the variable for the length of the test, so settings of the machine
  // running the tests cannot change the expected counts, base address or object names.
  EnvVar no_size_{"VORN_PSTAT_SIZE", nullptr};
  EnvVar no_base_{"VORN_GLOBAL_BASE", nullptr};
  EnvVar no_sysid_{"SYSTEMID", nullptr};
};

// --- Exact bytes of a new segment -------------------------------------------

void mask_pattern(uint8_t* mask) {
  // Sixteen different bytes, 0xA0 to 0xAF, so that a mask stored one byte off or in the wrong
  // order shows in the comparison.
  for (int i = 0; i < 16; ++i) mask[i] = static_cast<uint8_t>(0xA0 + i);
}

// One new segment: what it is made from and what it must look like. An option of 0 leaves the
// choice to the defaults, as the first case shows, where four zeros give N 512, G 20, base
// 0x62000000 and size 0x1400000.
struct FreshCase {
  const char* label;
  std::vector<std::string> markers;
  uint32_t opt_partitions, opt_globals, opt_base, opt_size;
  uint32_t size, entries, part_words, mask;
  const char* header;  // the 128 header bytes
};

// The numbers follow from the layout's formulas. The defaults give 512*192 + 4*512 + 4*20 + 524 =
// 100956 = 0x18A5C, stored little-endian as 5c8a0100. In the small case the marker pstat_8 makes E
// 256, so the table starts at 464 + 8 = 472, the per-partition words at 472 + 768 = 1240, and the
// mask at 1240 + 12 + 16 + 28 = 1296; adding the mask's 16 bytes gives S = 1312.
TEST_F(PstatTest, NewSegmentHeaderAndTablePositionsAreExact) {
  // clang-format off
  const std::vector<FreshCase> cases = {
      {"defaults N512 G20 E192", {}, 0, 0, 0, 0, 100956, 544, 98848, 100940,
       "02000000 02000000 5c8a0100 80000000 14000000 d0000000 00010000 d0010000"
       "50000000 20020000 00020000 c0000000 20820100 00020000 00000000 00000000"
       "00000062 00004001 14000000 00000000 00000000 00000000 00000000 00000000"
       "00000000 00000000 00000000 4c8a0100 00000000 00000000 00000000 01000000"},
      {"small N3 G2 E256 with base and size", {"pstat_8", "readme.txt"}, 3, 2, 0x12345000, 0x2000,
       1312, 472, 1240, 1296,
       "02000000 02000000 20050000 80000000 02000000 88000000 00010000 88010000"
       "50000000 d8010000 03000000 00010000 d8040000 03000000 00000000 00000000"
       "00503412 00200000 02000000 00000000 00000000 00000000 00000000 00000000"
       "00000000 00000000 00000000 10050000 00000000 00000000 00000000 01000000"},
  };
  // clang-format on
  pstat_set_metric_mask_fn(mask_pattern);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A root for each case, hiding none of the fixture's work but replacing its folder: the
    // objects and marker files of one case must not be found by the next, or the attach would take
    // over the old segment instead of making one.
    TempDir root(true);
    write_markers(root, c.markers);
    PstatOptions opts{};
    // The options block uses the header's own offsets, so a wish for N sits where N sits in the
    // header.
    put_le(opts.bytes + kPstatHdrEntryCount, c.opt_partitions, 4);
    put_le(opts.bytes + kPstatHdrGlobalsCount, c.opt_globals, 4);
    put_le(opts.bytes + kPstatHdrGlobalBase, c.opt_base, 4);
    put_le(opts.bytes + kPstatHdrGlobalSize, c.opt_size, 4);
    ASSERT_EQ(pstat_attach(&opts), 0);
    const uint8_t* h = pstat_header();
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> expected = hex_bytes(c.header);
    ASSERT_EQ(expected.size(), kPstatHeaderSize);
    EXPECT_EQ(std::vector<uint8_t>(h, h + kPstatHeaderSize), expected);

    PstatLayout l = pstat_layout();
    EXPECT_EQ(l.size, c.size);
    EXPECT_EQ(l.entries_offset, c.entries);
    EXPECT_EQ(l.part_words_offset, c.part_words);
    EXPECT_EQ(l.metric_mask_offset, c.mask);
    EXPECT_EQ(pstat_entry(1), h + c.entries);
    // The mask the metric configuration gave, and zeros everywhere else.
    std::vector<uint8_t> rest(h + kPstatHeaderSize, h + c.size);
    for (size_t i = 0; i < rest.size(); ++i) {
      size_t off = i + kPstatHeaderSize;
      // Inside the mask the expected byte counts up from 0xA0, so offset 1297 of the small case
      // must hold 0xA1. Everything else past the header must be 0, the partition table included.
      uint8_t want = off >= c.mask && off < c.mask + 16 ? static_cast<uint8_t>(0xA0 + off - c.mask) : 0;
      ASSERT_EQ(rest[i], want) << "offset " << off;
    }
    pstat_detach();
  }
}

// --- Counts ------------------------------------------------------------------

PstatConfigValues g_conf;
// The values come from a global so that each row of the table below can change what the
// configuration function hands out.
void test_config(PstatConfigValues* out) { *out = g_conf; }
std::string g_printed;
void capture_print(uint32_t, const char* text, int) { g_printed = text; }

// With no configuration function the options go first, then VORN_PSTAT_SIZE, then the defaults. A
// number out of range is passed over there: an option of 40000 yields to the size 100, and a size
// of 40000 to 512. Values read from the configuration are cut to the cap instead, 99999 to 32767
// and 300 to 255, while those not above zero give the default. Status 0 shuts out options and
// environment even if the section is missing; status 2 prints its message and falls back to them.
TEST_F(PstatTest, CountsFollowConfigurationThenOptionsThenEnvironment) {
  struct Case {
    const char* label;
    int status;  // -1: no configuration module at all
    std::optional<std::string> parts, globals;
    const char* env_size;
    uint32_t opt_parts;
    int32_t want_n, want_g;
  };
  using S = std::optional<std::string>;
  const std::vector<Case> cases = {
      {"no conf, size 40000", -1, {}, {}, "40000", 0, 512, 20},
      {"no conf, size 100", -1, {}, {}, "100", 0, 100, 20},
      {"no conf, options beat size", -1, {}, {}, "100", 7, 7, 20},
      {"no conf, options out of range", -1, {}, {}, "100", 40000, 100, 20},
      {"conf without section ignores size", 0, {}, {}, "100", 7, 512, 20},
      {"caps", 0, S("99999"), S("300"), nullptr, 0, 32767, 255},
      {"zero and garbage give defaults", 0, S("abc"), S("0"), nullptr, 0, 512, 20},
      {"negative gives default", 0, S("-5"), S("12"), nullptr, 0, 512, 12},
      {"plain values", 0, S("64"), S("3"), nullptr, 0, 64, 3},
      {"error status prints and falls back", 2, S("64"), S("3"), "100", 0, 100, 20},
  };
  // The hook is process-wide and the fixture does not restore it. The loop uses EXPECT checks
  // only, so a failing case still reaches the reset after it.
  set_message_output_hook(capture_print);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EnvVar size("VORN_PSTAT_SIZE", c.env_size);
    // Counts are cached within the process; without this a case could be answered with those of
    // the case before.
    pstat_forget_cached_counts();
    g_conf = PstatConfigValues{};
    g_conf.status = c.status;
    g_conf.message = "vorn.conf is broken";
    g_conf.max_partitions = c.parts;
    g_conf.max_globals = c.globals;
    pstat_set_config_fn(c.status < 0 ? nullptr : test_config);
    g_printed.clear();
    PstatOptions opts{};
    put_le(opts.bytes + kPstatHdrEntryCount, c.opt_parts, 4);
    PstatCounts counts{};
    int s = pstat_size(&opts, &counts);
    EXPECT_EQ(counts.partitions, c.want_n);
    EXPECT_EQ(counts.partition_words, c.want_n);
    EXPECT_EQ(counts.globals, c.want_g);
    EXPECT_EQ(counts.entry_size, 192);
    // The size returned has to agree with the counts filled in. For 7 partitions it is 7*192 + 28
    // + 80 + 524 = 1976.
    EXPECT_EQ(s, c.want_n * 192 + 4 * c.want_n + 4 * c.want_g + 524);
    EXPECT_EQ(g_printed, c.status == 2 ? "vorn.conf is broken" : "");
  }
  set_message_output_hook(nullptr);
}

// The number n in a file name pstat_n stands for 2 to the power n, held between 192 and 4096. So 8
// gives 256, 5 would give 32 and is raised to 192, and 13 would give 8192 and is cut to 4096. The
// largest marker wins, letter case is ignored, and a name without a number or with something
// before the prefix does not count.
TEST_F(PstatTest, EntrySizeComesFromTheLargestMarkerFile) {
  struct Case {
    std::vector<std::string> markers;
    int32_t want;
  };
  const std::vector<Case> cases = {
      {{}, 192},
      {{"pstat_8"}, 256},
      {{"pstat_5"}, 192},
      {{"pstat_13"}, 4096},
      {{"pstat_8", "pstat_10"}, 1024},
      {{"pstat_40"}, 256},  // 40 mod 32
      {{"pstat_x", "pstat_", "xpstat_9"}, 192},
      {{"PSTAT_9"}, 512},
  };
  for (const auto& c : cases) {
    TempDir root(true);
    write_markers(root, c.markers);
    PstatCounts counts{};
    // With no configuration function set the answer is false, yet the entry size is filled in all
    // the same, because it depends on the marker files alone.
    EXPECT_FALSE(pstat_config_counts(&counts));
    EXPECT_EQ(counts.entry_size, c.want) << (c.markers.empty() ? "none" : c.markers[0]);
  }
}

// --- Object names ------------------------------------------------------------

TEST_F(PstatTest, ASystemIdBeyond16BitsIsNoIdRatherThanItsLowBits) {
  // The id must fit in 16 bits. 65546 is 65536 + 10 and must give 0, not 10, or two systems would
  // share objects. Leading blanks are skipped and reading stops at the first character that is no
  // digit, so "12x" gives 12.
  const struct {
    const char* text;
    uint32_t want;
  } cases[] = {
      {"65535", 65535}, {"0", 0},  {"65536", 0}, {"65546", 0},  // 10 once cut to 16 bits
      {"-1", 0},        {" 12", 12}, {"12x", 12}, {"99999999999999999999999", 0},
  };
  for (const auto& c : cases) {
    EnvVar sys("SYSTEMID", c.text);
    // A value that no case expects, so a 0 afterwards shows that the read stored 0 and did not
    // merely leave the old id in place.
    sysid_set(77);
    pstat_read_ids();
    EXPECT_EQ(sysid_get(), c.want) << c.text;
  }
  sysid_set(0);
}

// The id is written into the names in hexadecimal, so 10 becomes _SYSID_a, and without an id there
// is no suffix at all. The segment, the mutex and the event have to agree on it, since processes
// of one system meet through these names.
TEST_F(PstatTest, SystemIdSuffixesEveryObjectName) {
  struct Case {
    const char* sysid;
    const char* suffix;
  };
  // With no object group set, the objects are every account's.
  EnvVar no_group("VORN_OBJECT_GROUP", nullptr);
  for (const Case& c : {Case{"10", "_SYSID_a"}, Case{nullptr, ""}}) {
    SCOPED_TRACE(c.suffix);
    TempDir root(true);
    EnvVar sys("SYSTEMID", c.sysid);
    sysid_set(0);
    // Handles kept from the former id must go before the new id is read; otherwise the attach and
    // the lock could go on using objects under the old names.
    pstat_close_objects();
    pstat_read_ids();
    ASSERT_EQ(pstat_attach(nullptr), 0);
    ASSERT_EQ(pstat_lock(1), 1);
    ASSERT_EQ(pstat_unlock(), 1);
    struct Object {
      const char* base;
      plat::PlatObjectHandle (*open)(const char*);
    };
    for (const Object& o :
         {Object{"VORN_PSTAT_SHMEM", plat::plat_section_open}, Object{"VORN_PSTAT_MUTEXT", plat::plat_mutex_open},
          Object{"VORN_PSTAT_EVENT", plat::plat_event_open}}) {
      std::string name = std::string("Global\\") + o.base + c.suffix;
      // The calls in the table open and do not create, so a wrong name gives null here instead of
      // quietly making a new object.
      plat::PlatObjectHandle h = o.open(name.c_str());
      ASSERT_NE(h, nullptr) << name;
      uint32_t mode = 0, group = 0;
      EXPECT_TRUE(plat::plat_object_access(h, &mode, &group));
      EXPECT_EQ(mode, 0666u) << name;
      plat::plat_close_handle(h);
    }
    pstat_detach();
  }
}

// --- Claims by real processes --------------------------------------------------

constexpr const char* kReady = "Global\\pstat_test_ready";
// Posted before the child tries to claim. It serves tests in which the child is meant to block on
// the mutex and so cannot report itself ready yet.
constexpr const char* kStarting = "Global\\pstat_test_starting";
constexpr const char* kDone = "Global\\pstat_test_done";

// The semaphores exist only while a Signals object lives in the parent. A child run without one
// gets null from the open and skips the release.
void post(const char* name) {
  plat::PlatObjectHandle s = plat::plat_semaphore_open(name);
  if (s != nullptr) plat::plat_semaphore_release(s, 1, nullptr);
  plat::plat_close_handle(s);
}

// Claims a partition and holds it until kDone is set; exits with its number.
// args: [user id [version byte [session uuid text]]].
VORN_TEST_CHILD(pstat_claim_hold) {
  // This has to come before the claim, which may block until the parent gives up the mutex; posted
  // later, the parent would wait for it in vain.
  post(kStarting);
  if (args.size() > 2) {
    Uuid u;
    if (!uuid_parse(&u, args[2].c_str())) return 201;
    // The session must be set before the claim, because it is the claim that copies it into the
    // entry; nothing later in this child writes those bytes.
    session_uuid_set(u.bytes);
  }
  int n = pstat_claim_partition();
  if (n < 1) return 200;
  if (!args.empty()) {
    // The entry is already owned, but changes to the segment are made under the lock all the same,
    // so that other processes do not meet a half-written user id.
    pstat_lock(plat::plat_process_current_id());
    uint8_t* e = pstat_entry(n);
    // Only the first character of the argument counts. 'T' is 0x54, below 0x60, and marks an owner
    // with 7-character ids; 'a' is 0x61 and marks one with 16.
    e[kPeVersion] = static_cast<uint8_t>(args.size() > 1 ? args[1][0] : 0);
    pstat_set_user_id(e, args[0].c_str());
    pstat_unlock();
  }
  // The event is opened before the child reports ready. Once the parent hears from it, the child
  // already holds the handle it will wait on.
  plat::PlatObjectHandle done = plat::plat_event_open(kDone);
  post(kReady);
  // The limit lets the child end by itself with 202 if the parent stops early and never sets the
  // event.
  uint32_t w = plat::plat_wait(done, 20000);
  plat::plat_close_handle(done);
  return w == WAIT_OBJECT_0 ? n : 202;
}

// The semaphores and the release event of one scenario.
struct Signals {
  // Children open these objects by name, so a test must build this before it spawns any. The event
  // stays set once it is set, and one call releases all the children waiting on it.
  Signals()
      : ready(plat::plat_semaphore_create(kReady, 0, 1000, false)),
        starting(plat::plat_semaphore_create(kStarting, 0, 1000, false)),
        done(plat::plat_event_create(kDone, true, false, false)) {}
  ~Signals() {
    plat::plat_close_handle(ready);
    plat::plat_close_handle(starting);
    plat::plat_close_handle(done);
  }
  // Each wait takes one count, so the call returns true only after that many posts. The 10 seconds
  // apply to each child, not to the whole group.
  bool wait_ready(int count) {
    for (int i = 0; i < count; ++i)
      if (plat::plat_wait(ready, 10000) != WAIT_OBJECT_0) return false;
    return true;
  }
  plat::PlatObjectHandle ready, starting, done;
};

// A claim scans from the highest entry down and takes the first that is free or whose owner is
// dead. With N = 8, five children fill 8 to 4 in whatever order they get the lock. After the owner
// of 6 is killed, the next claim passes the live owners of 8 and 7 and takes 6, although 3 to 1
// have never been used.
TEST_F(PstatTest, RacingProcessesClaimDistinctEntriesHighestFirstAndADeadOwnersEntryIsReused) {
  EnvVar size("VORN_PSTAT_SIZE", "8");
  Signals sig;
  // No segment exists yet: the children race to create and initialise it.
  std::vector<test::Child> kids;
  for (int i = 0; i < 5; ++i) kids.push_back(spawn_child("pstat_claim_hold"));
  ASSERT_TRUE(sig.wait_ready(5));
  ASSERT_EQ(pstat_attach(nullptr), 0);
  ASSERT_EQ(pstat_layout().partitions, 8u);
  std::set<int> numbers;
  int victim = -1;
  for (auto& k : kids) {
    int n = pstat_find_partition(static_cast<uint32_t>(k.pid()));
    numbers.insert(n);
    ASSERT_GE(n, 1);
    EXPECT_EQ(pstat_entry(n)[kPeMark], 'V');
    // Which child got entry 6 depends on the race, so its place in the list is found from its
    // address and not from the order of spawning.
    if (n == 6) victim = static_cast<int>(&k - kids.data());
  }
  EXPECT_EQ(numbers, (std::set<int>{4, 5, 6, 7, 8}));
  ASSERT_GE(victim, 0);

  // Killed while owning entry 6: the mark stays, and the next claim takes it.
  const uint32_t dead = static_cast<uint32_t>(kids[victim].pid());
  kids[victim].kill(9);
  // A child ended by a signal reports 128 plus the signal number, here 128 + 9.
  EXPECT_EQ(kids[victim].wait(), 137);
  // Nobody cleans up at the moment of death: the entry still carries the mark and the dead process
  // id until another claim comes by.
  EXPECT_EQ(pstat_find_partition(dead), 6);
  test::Child again = spawn_child("pstat_claim_hold");
  ASSERT_TRUE(sig.wait_ready(1));
  EXPECT_EQ(pstat_find_partition(static_cast<uint32_t>(again.pid())), 6);
  EXPECT_EQ(pstat_find_partition(dead), 0);

  plat::plat_event_set(sig.done);
  for (size_t i = 0; i < kids.size(); ++i) {
    if (static_cast<int>(i) != victim) {
      // The exit status can carry the entry number because the table has only 8 entries; the
      // failure codes start at 200.
      EXPECT_EQ(kids[i].wait(), pstat_find_partition(kids[i].pid()));
    }
  }
  EXPECT_EQ(again.wait(), 6);
}

TEST_F(PstatTest, AnotherProcessSeesTheOwnersUserIdPidAndSession) {
  struct Case {
    const char* user;
    const char* version;
    const char* uuid;
  };
  const std::vector<Case> cases = {
      {"alice77", "T", "00112233-4455-6677-8899-aabbccddeeff"},
      {"abcdefghijklmnop", "a", "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.user);
    // In a new root the table is empty again, so each child gets the top entry, 512.
    TempDir root(true);
    Signals sig;
    // The version byte decides how much of the id can be read back: 'T' goes with a 7-character
    // id, 'a' with one of 16, so both come back whole.
    test::Child kid = spawn_child("pstat_claim_hold", {c.user, c.version, c.uuid});
    ASSERT_TRUE(sig.wait_ready(1));
    ASSERT_EQ(pstat_attach(nullptr), 0);
    int n = pstat_find_partition(static_cast<uint32_t>(kid.pid()));
    ASSERT_EQ(n, 512);
    const uint8_t* e = pstat_entry(n);
    char user[32];
    EXPECT_EQ(pstat_get_user_id(e, user, sizeof user), static_cast<int>(std::strlen(c.user)));
    EXPECT_STREQ(user, c.user);
    EXPECT_EQ(get_le(e + kPePid, 4), static_cast<uint32_t>(kid.pid()));
    char text[kUuidTextSize];
    uuid_text36(text, sizeof text, e + kPeSessionUuid);
    EXPECT_STREQ(text, c.uuid);
    plat::plat_event_set(sig.done);
    // An exit status keeps 8 bits, so the entry number 512 arrives as 0. It still differs from the
    // child's failure codes 200 to 202.
    EXPECT_EQ(kid.wait(), 512 % 256);
    pstat_detach();
  }
}

// The mutex decides who initialises. This process holds it while a segment with a format word of 0
// exists, so the child may map the segment but has to wait. The header written here with N = 4 is
// then the one the child finds: entry 4 is taken and owned by a live process, which leaves 3 for
// the child.
TEST_F(PstatTest, AProcessFindingAnUninitialisedSegmentWaitsForTheMutexHolder) {
  Signals sig;
  // The segment exists, still all zero, while this process holds the mutex.
  ASSERT_EQ(pstat_lock(plat::plat_process_current_id()), 1);
  // The size has to suit the options given to the attach below: 4*192 + 16 + 80 + 524 = 1388
  // bytes.
  plat::PlatObjectHandle raw = plat::plat_section_create("Global\\VORN_PSTAT_SHMEM", pstat_total_size(4, 20, 192), true);
  ASSERT_NE(raw, nullptr);
  test::Child kid = spawn_child("pstat_claim_hold");
  ASSERT_EQ(plat::plat_wait(sig.starting, 10000), WAIT_OBJECT_0);
  // Give the child time to map the segment and reach the mutex.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  PstatOptions opts{};
  put_le(opts.bytes + kPstatHdrEntryCount, 4, 4);
  ASSERT_EQ(pstat_attach(&opts), 0);
  EXPECT_EQ(pstat_claim_partition_for(plat::plat_process_current_id()), 4);
  // The lock was taken before there was a mapped header to note it in, so the holder's id must
  // have been entered since, during the attach or the claim.
  EXPECT_EQ(get_le(pstat_header() + kPstatHdrLockHolder, 4), plat::plat_process_current_id());
  ASSERT_EQ(pstat_unlock(), 1);
  // The waiting child may take the lock at once: the holder is no longer us.
  EXPECT_NE(get_le(pstat_header() + kPstatHdrLockHolder, 4), plat::plat_process_current_id());

  // The child used this process's header and left entry 4 alone.
  ASSERT_TRUE(sig.wait_ready(1));
  // The number 3 shows two things at once: the child saw N = 4 and not the default 512, and it
  // respected the entry claimed before it.
  EXPECT_EQ(pstat_find_partition(static_cast<uint32_t>(kid.pid())), 3);
  EXPECT_EQ(pstat_find_partition(plat::plat_process_current_id()), 4);
  EXPECT_EQ(get_le(pstat_header() + kPstatHdrEntryCount, 4), 4u);
  plat::plat_event_set(sig.done);
  EXPECT_EQ(kid.wait(), 3);
  plat::plat_close_handle(raw);
}

// Every session may take the process-status mutex (it is made for every
// account): one that keeps it holds a program running as root, which takes
// it for every change of the segment, up for a limited time only; the lock
// then fails as a mutex that cannot be waited for does. An account in no
// group cannot open the mutex to take it.
VORN_TEST_CHILD(pstat_lock_once) { return pstat_lock(plat::plat_process_current_id()); }

class LongPstatLock : public PstatTest {};

// The exit status of the child is the result of pstat_lock: 0 if the wait ran out, 1 if the lock
// was got. A member of the object group can open the mutex and hold it, so the child fails after
// its limited wait. An account outside the group cannot open it, plants nothing, and the child
// gets the lock.
TEST_F(LongPstatLock, AnotherAccountHoldingTheMutexHoldsTheLockUpForALimitedTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  EnvVar group("VORN_OBJECT_GROUP", plat::kTestObjectGroup);
  ASSERT_TRUE(plat::test_open_to_others(root_.path()));
  ASSERT_EQ(pstat_lock(plat::plat_process_current_id()), 1);  // makes the mutex, for every session
  ASSERT_EQ(pstat_unlock(), 1);
  const plat::TestPlant hold{
      "the mutex, held",
      [](const std::string& at, const std::string&) {
        // The mutex is opened, not created, so it must already exist: the lock and unlock at the
        // start of the test see to that. The .ready file tells the parent that the mutex is really
        // held, and is written only after the wait succeeded.
        plat::PlatObjectHandle m = plat::plat_mutex_open("Global\\VORN_PSTAT_MUTEXT");
        if (m == nullptr || plat::plat_wait(m, 10000) != WAIT_OBJECT_0 || !test::write_file(at + ".ready", ""))
          return 1;
        // Returning would end the process and with it the hold on the mutex, so it sleeps until it
        // is ended from outside.
        for (;;) ::pause();
      },
      true};
  for (const plat::TestOtherAccount& account : plat::kTestOtherAccounts) {
    SCOPED_TRACE(account.label);
    const std::string at = root_.path() + "/run/vorn/kobj/held-" + std::to_string(account.member);
    bool planted = false;
    test::Child holder = plat::test_plant_as(account, hold, at, "", false, &planted);
    EXPECT_EQ(planted, account.member);
    // The child is given 60 seconds, so that the lock's own time limit can run out and be reported
    // as a result instead of a hang.
    EXPECT_EQ(spawn_child("pstat_lock_once").wait_for(std::chrono::seconds(60)), account.member ? 0 : 1);
  }
}

// Stale bytes in a segment that was never initialised: an owned mark and a
// process id in the entry below the top one (the top one is what a claim
// takes), and a per-partition word.
constexpr uint32_t kStaleN = 4, kStaleG = 20, kStaleE = 192;
// Fills a segment with leftovers at places a claim of the top entry does not touch. Entries count
// from 1 and entry n lies at (n-1)*E, so with N = 4 the factor 2 addresses entry 3. Its process id
// belongs to no running process.
void write_stale(uint8_t* view, bool initialisation_begun) {
  uint8_t* below_top = view + pstat_entries_pos(kStaleG) + (kStaleN - 2) * kStaleE;
  below_top[kPeMark] = kPeMarkOwned;
  put_le(below_top + kPePid, 0x7FFFFFF0, 4);
  put_le(view + pstat_part_words_pos(kStaleN, kStaleG, kStaleE), 0xDEADBEEF, 4);
  if (initialisation_begun) {
    // Only the second format word is set. The first one, written last by an initialisation, stays
    // 0, and that is what marks the segment as not initialised.
    put_le(view + kPstatHdrFormat2, kPstatFormatValue, 4);
    // Sixteen bytes before the mask lies in the 28 reserved bytes: the mask is at 1372, the
    // reserved bytes run from 1344 to 1371, and this word is at 1356.
    put_le(view + pstat_metric_mask_pos(kStaleN, kStaleG, kStaleE) - 16, 0xFFFFFFFF, 4);
  }
}
// Whether every byte of the attached segment past its header is zero, but
// for the global metric mask and the entries that claims took (the first
// taken count from the top).
::testing::AssertionResult zero_but_mask_and_claims(int claimed) {
  const PstatLayout l = pstat_layout();
  const uint8_t* h = pstat_header();
  // Claims come from the top, so the skipped range is the last entries of the table. For one claim
  // it runs from 544 + 3*192 = 1120 to 1312. The count must not exceed the number of partitions,
  // since the subtraction is unsigned.
  const uint64_t claims_from = l.entries_offset + uint64_t{l.partitions - static_cast<uint32_t>(claimed)} * l.entry_size;
  const uint64_t claims_to = l.entries_offset + uint64_t{l.partitions} * l.entry_size;
  for (uint64_t off = kPstatHeaderSize; off < l.size; ++off) {
    if (off >= l.metric_mask_offset && off < l.metric_mask_offset + kPstatMetricMaskSize) continue;
    if (off >= claims_from && off < claims_to) continue;
    if (h[off] != 0) return ::testing::AssertionFailure() << "byte " << off << " is " << int{h[off]};
  }
  return ::testing::AssertionSuccess();
}

// A format word of 0 says nothing about the other bytes, so an initialisation has to clear the
// segment even if this process did not create it. Otherwise entry 3 would keep an owner that never
// claimed it, and the per-partition words would start with garbage.
TEST_F(PstatTest, AnUninitialisedSegmentThisProcessOpenedIsZeroedWhenItIsInitialised) {
  struct Case {
    const char* label;
    bool initialisation_begun;
  };
  const std::vector<Case> cases = {
      {"never initialised", false},
      {"an initialisation begun and abandoned", true},
  };
  pstat_set_metric_mask_fn(mask_pattern);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    plat::PlatObjectHandle raw =
        plat::plat_section_create("Global\\VORN_PSTAT_SHMEM", pstat_total_size(kStaleN, kStaleG, kStaleE), true);
    ASSERT_NE(raw, nullptr);
    auto* view = static_cast<uint8_t*>(plat::plat_section_map(raw, nullptr));
    ASSERT_NE(view, nullptr);
    write_stale(view, c.initialisation_begun);
    PstatOptions opts{};
    put_le(opts.bytes + kPstatHdrEntryCount, kStaleN, 4);
    ASSERT_EQ(pstat_attach(&opts), 0);
    EXPECT_TRUE(zero_but_mask_and_claims(0));
    ASSERT_EQ(pstat_lock(plat::plat_process_current_id()), 1);
    // The top entry was left clean by the leftovers, so the claim must return it whether or not
    // the one below was cleared; the zero check before it covers that one.
    EXPECT_EQ(pstat_claim_partition_for(plat::plat_process_current_id()), static_cast<int>(kStaleN));
    pstat_unlock();
    pstat_detach();
    // The next case needs a segment whose format word is 0 again. A mapping or handle kept here
    // would keep this initialised one in being.
    plat::plat_section_unmap(view);
    plat::plat_close_handle(raw);
  }
}

// Attaches (creating the segment: the test holds the mutex meanwhile), claims
// an entry and holds it until kDone is set; exits with its number.
VORN_TEST_CHILD(pstat_attach_claim_hold) {
  PstatOptions opts{};
  // N is asked for so that the segment has exactly the layout the parent's leftovers are placed
  // by; G 20 and E 192 are the defaults.
  put_le(opts.bytes + kPstatHdrEntryCount, kStaleN, 4);
  if (pstat_attach(&opts) != 0) return 200;
  const uint32_t self = plat::plat_process_current_id();
  // The attach does not leave the lock held, and pstat_claim_partition_for refuses a caller
  // without it, so the lock is taken again around the claim.
  if (pstat_lock(self) != 1) return 201;
  int n = pstat_claim_partition_for(self);
  pstat_unlock();
  if (n < 1) return 202;
  post(kReady);
  plat::PlatObjectHandle done = plat::plat_event_open(kDone);
  uint32_t w = plat::plat_wait(done, 20000);
  plat::plat_close_handle(done);
  return w == WAIT_OBJECT_0 ? n : 203;
}

// Having created the segment is no proof that it is still all zero once the mutex is obtained.
// Between the child's creating and its locking, another process may have begun to write, so the
// clearing must not be skipped for a segment made by the child itself.
TEST_F(PstatTest, ASegmentCreatedHereWhoseInitialisationAnotherProcessBeganIsZeroedAgain) {
  Signals sig;
  // The child creates the segment and waits for the mutex this process
  // holds; meanwhile an initialisation "begins" and is abandoned.
  ASSERT_EQ(pstat_lock(plat::plat_process_current_id()), 1);
  test::Child kid = spawn_child("pstat_attach_claim_hold");
  plat::PlatObjectHandle raw = nullptr;
  // The segment appears only when the child has got that far, so its name is tried every 10 ms,
  // for about 10 seconds at most.
  for (int i = 0; i < 1000 && raw == nullptr; ++i) {
    raw = plat::plat_section_open("Global\\VORN_PSTAT_SHMEM");
    if (raw == nullptr) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(raw, nullptr);
  auto* view = static_cast<uint8_t*>(plat::plat_section_map(raw, nullptr));
  ASSERT_NE(view, nullptr);
  write_stale(view, true);
  // Give the child time to reach the mutex.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(pstat_unlock(), 1);

  ASSERT_TRUE(sig.wait_ready(1));
  PstatOptions opts{};
  put_le(opts.bytes + kPstatHdrEntryCount, kStaleN, 4);
  ASSERT_EQ(pstat_attach(&opts), 0);
  EXPECT_EQ(pstat_find_partition(static_cast<uint32_t>(kid.pid())), static_cast<int>(kStaleN));
  // The child's claim of the top entry is left out of the check; everything else outside the mask
  // must have been cleared after the leftovers were written.
  EXPECT_TRUE(zero_but_mask_and_claims(1));
  plat::plat_event_set(sig.done);
  EXPECT_EQ(kid.wait(), static_cast<int>(kStaleN));
  pstat_detach();
  plat::plat_section_unmap(view);
  plat::plat_close_handle(raw);
}

// --- The lock ------------------------------------------------------------------

TEST_F(PstatTest, TwoThreadsOfOneProcessExcludeEachOther) {
  // The numbers 111 and 222 need not be real process ids: the lock writes what it is given into
  // the holder word, which lets the two threads be told apart.
  ASSERT_EQ(pstat_attach(nullptr), 0);
  ASSERT_EQ(pstat_lock(111), 1);
  std::atomic<bool> got{false};
  std::atomic<int> held_before{-1};  // -1: the thread has not looked yet
  std::thread other([&] {
    // Asked before locking: whether the lock is held is a matter of the calling thread, so this
    // must be false although the main thread holds it.
    held_before = pstat_lock_held() ? 1 : 0;
    if (pstat_lock(222) == 1) got = true;
    EXPECT_EQ(get_le(pstat_header() + kPstatHdrLockHolder, 4), 222u);
    EXPECT_EQ(pstat_unlock(), 1);
    EXPECT_FALSE(pstat_lock_held());
  });
  EXPECT_TRUE(test::wait_until([&] { return held_before.load() != -1; }, std::chrono::seconds(30)));
  EXPECT_EQ(held_before.load(), 0) << "the lock is the process's, not the thread's";
  // The pause gives the other thread time to run into the mutex. A slow thread can only let the
  // next check pass without proving much; it cannot make it fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(got.load()) << "the second thread must wait for the mutex";
  EXPECT_EQ(get_le(pstat_header() + kPstatHdrLockHolder, 4), 111u);
  // This must come before the join, because the other thread cannot end while it waits for the
  // mutex.
  ASSERT_EQ(pstat_unlock(), 1);
  other.join();
  EXPECT_TRUE(got.load());
}

// The lock counts its depth. Of two locks, the first unlock returns 1 but changes nothing others
// can see: the holder's id stays and the event is not set. The second clears the holder word,
// frees the mutex and sets the event. An unlock with nothing held returns 0.
TEST_F(PstatTest, NestedLockReleasesOnlyAtTheOutermostUnlockAndThenSetsTheEvent) {
  ASSERT_EQ(pstat_attach(nullptr), 0);
  plat::PlatObjectHandle ev = plat::plat_event_create("Global\\VORN_PSTAT_EVENT", false, false, true);
  ASSERT_NE(ev, nullptr);
  plat::plat_event_reset(ev);  // set by the attach's own unlock
  const uint32_t self = plat::plat_process_current_id();
  EXPECT_EQ(pstat_unlock(), 0);  // nothing held: nothing happens
  ASSERT_EQ(pstat_lock(self), 1);
  ASSERT_EQ(pstat_lock(self), 1);
  EXPECT_EQ(pstat_unlock(), 1);
  EXPECT_TRUE(pstat_lock_held());
  EXPECT_EQ(get_le(pstat_header() + kPstatHdrLockHolder, 4), self);
  // A wait of 0 ms only asks for the event's state: it must still be unset after the inner unlock.
  EXPECT_EQ(plat::plat_wait(ev, 0), WAIT_TIMEOUT);
  EXPECT_EQ(pstat_unlock(), 1);
  EXPECT_FALSE(pstat_lock_held());
  EXPECT_EQ(get_le(pstat_header() + kPstatHdrLockHolder, 4), 0u);
  EXPECT_EQ(plat::plat_wait(ev, 0), WAIT_OBJECT_0);
  EXPECT_EQ(pstat_unlock(), 0);
  plat::plat_close_handle(ev);
}

// --- Damaged headers -------------------------------------------------------------

TEST_F(PstatTest, AnExistingSegmentWithADamagedHeaderIsRefusedAndLeftAlone) {
  // A sound default segment is made first. The raw handle and view opened next keep it in being
  // after the detach, so that each case can damage it and look at it from outside.
  ASSERT_EQ(pstat_attach(nullptr), 0);
  plat::PlatObjectHandle raw = plat::plat_section_open("Global\\VORN_PSTAT_SHMEM");
  ASSERT_NE(raw, nullptr);
  auto* view = static_cast<uint8_t*>(plat::plat_section_map(raw, nullptr));
  ASSERT_NE(view, nullptr);
  pstat_detach();
  const uint32_t s = 100956;
  ASSERT_EQ(plat::plat_section_size(raw), s);
  struct Case {
    const char* label;
    uint32_t offset, value;
  };
  // Each value breaks one rule on its own. Entries of 100 bytes end before the user id does at
  // 108, and 512 entries of 4096 bytes exceed the segment. A mask at s - 8 has room for 8 of its
  // 16 bytes. The holder count 0x40000000 times 4 is 2 to the power 32, which would become 0 in
  // 32-bit arithmetic, so the sum has to be made wider. A bias of 65536 puts the holder table, at
  // position 128, before the mapping.
  const std::vector<Case> cases = {
      {"size beyond the segment", kPstatHdrTotalSize, s + 4},
      {"size below a header", kPstatHdrTotalSize, 64},
      {"no partitions", kPstatHdrEntryCount, 0},
      {"too many partitions", kPstatHdrEntryCount, 40000},
      {"entries too small for the fixed fields", kPstatHdrEntrySize, 100},
      {"entries too large for the segment", kPstatHdrEntrySize, 4096},
      {"partition table past the end", kPstatHdrEntriesPos, s - 100},
      {"partition table inside the header", kPstatHdrEntriesPos, 16},
      {"per-partition words past the end", kPstatHdrPartWordsPos, s},
      {"per-partition word count too large", kPstatHdrPartWordsCount, 0x10000000},
      {"metric mask past the end", kPstatHdrMetricMaskPos, s - 8},
      {"global table too large", kPstatHdrGlobalsCount, 0x40000000},
      {"area A past the end", kPstatHdrAreaASize, s},
      {"bias above every position", kPstatHdrBias, 0x10000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The old word is put back at the end of the case, so there is never more than one damaged
    // word and each refusal has a single cause.
    const uint32_t saved = static_cast<uint32_t>(get_le(view + c.offset, 4));
    put_le(view + c.offset, c.value, 4);
    // Copied after the damage is done, so any difference later was made by the refused attach.
    std::vector<uint8_t> before(view, view + s);
    EXPECT_EQ(pstat_attach(nullptr), kPstatMapFailed);
    EXPECT_EQ(pstat_header(), nullptr);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), view)) << "the refused segment was written";
    put_le(view + c.offset, saved, 4);
  }
  // Repaired, it is accepted again.
  EXPECT_EQ(pstat_attach(nullptr), 0);
  pstat_detach();
  plat::plat_section_unmap(view);
  plat::plat_close_handle(raw);
}

// --- Entries ----------------------------------------------------------------------

TEST_F(PstatTest, ClaimAndReleaseInOneProcess) {
  EnvVar size("VORN_PSTAT_SIZE", "3");
  // The claim attaches by itself, and with N = 3 the first number from the top is 3.
  ASSERT_EQ(pstat_claim_partition(), 3);
  EXPECT_EQ(pstat_claim_partition(), 3);  // held: the same number
  EXPECT_EQ(pstat_partition_no(), 3);
  EXPECT_EQ(pstat_find_partition(plat::plat_process_current_id()), 3);
  // Unused entries hold process id 0, yet a search for 0 must not return one of them as owned.
  EXPECT_EQ(pstat_find_partition(0), 0);
  EXPECT_EQ(pstat_claim_partition_for(4242), -1) << "the caller must hold the lock";
  ASSERT_EQ(pstat_lock(plat::plat_process_current_id()), 1);
  // Process ids that no process has: their entries count as free again.
  EXPECT_EQ(pstat_claim_partition_for(0x7FFFFFF0), 2);
  // The entry just claimed for an id without a process is taken over at once, so the number is 2
  // again and not 1.
  EXPECT_EQ(pstat_claim_partition_for(0x7FFFFFF1), 2);
  pstat_unlock();
  EXPECT_EQ(pstat_release_partition(), 0);
  // Releasing gives up the mapping along with the entry, so there is no header left, and a second
  // release finds nothing and returns -1.
  EXPECT_EQ(pstat_header(), nullptr);
  EXPECT_EQ(pstat_partition_no(), -1);
  EXPECT_EQ(pstat_release_partition(), -1);
}

// Claims a partition, then raises an engine error with no statement current.
VORN_TEST_CHILD(pstat_claim_then_raise) {
  if (pstat_claim_partition() < 1) return 200;
  // This call does not come back, so the child has no return after it; the process ends inside the
  // error handling.
  sql_raise(53);
}

TEST_F(PstatTest, AFatalEngineErrorReleasesThePartitionBeforeTheProcessEnds) {
  // The parent attaches first so that the segment outlives the child and its table can still be
  // read.
  ASSERT_EQ(pstat_attach(nullptr), 0);
  test::Child kid = spawn_child("pstat_claim_then_raise");
  EXPECT_EQ(kid.wait(), 98);
  EXPECT_EQ(pstat_find_partition(static_cast<uint32_t>(kid.pid())), 0);
  // The child got the top entry, 512. A mark of 0 shows that it was released on the way out, in
  // contrast to a killed owner, whose mark stays.
  EXPECT_EQ(pstat_entry(512)[kPeMark], 0);
}

// An id is split over three fields: "abcdefghijklmnop" puts abcdefg at 29, h at 91 and ijklmnop at
// 100. Storing ignores the version byte and returns the characters stored, 16 at most; reading
// goes by the version and returns the length after trimming. A buffer of 10 takes 9 characters and
// the NUL. Trimming stops at the first character, so an id of blanks reads as one blank.
TEST(PstatUserId, StoredAndReadInTheSplitFields) {
  struct Case {
    const char* label;
    const char* text;
    uint8_t version;
    size_t buf;
    int stored;
    const char* read;
  };
  const std::vector<Case> cases = {
      {"20 characters store 16", "abcdefghijklmnopqrst", 'a', 32, 16, "abcdefghijklmnop"},
      {"old version reads 7", "abcdefghijklmnop", 'T', 32, 16, "abcdefg"},
      {"version 0x60 reads 16", "abcdefghijklmnop", 0x60, 32, 16, "abcdefghijklmnop"},
      {"short buffer", "abcdefghijklmnop", 'a', 10, 16, "abcdefghi"},
      {"trailing blanks removed", "bob    ", 'a', 32, 7, "bob"},
      {"the first character stays", "       ", 'a', 32, 7, " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    uint8_t entry[192] = {};
    entry[kPeVersion] = c.version;
    EXPECT_EQ(pstat_set_user_id(entry, c.text), c.stored);
    std::vector<char> buf(c.buf);
    EXPECT_EQ(pstat_get_user_id(entry, buf.data(), buf.size()), static_cast<int>(std::strlen(c.read)));
    EXPECT_STREQ(buf.data(), c.read);
  }
  // The fields are fixed width: a NUL inside them does not end the id, and
  // NUL padding goes like blanks.
  struct Raw {
    const char* label;
    // Lengths are given explicitly where these are filled, because a NUL inside the literal would
    // otherwise end the string early.
    std::string field1, field8, field9;
    std::string read;
  } raws[] = {
      {"NUL inside the first field", std::string("ab\0defg", 7), "h", "ijklmnop", std::string("ab\0defghijklmnop", 16)},
      {"NUL padding", std::string("bob\0\0\0\0", 7), std::string(1, '\0'), std::string(8, '\0'), "bob"},
      {"blanks then NULs", std::string("bob  \0\0", 7), " ", std::string(8, '\0'), "bob"},
  };
  for (const auto& r : raws) {
    SCOPED_TRACE(r.label);
    uint8_t entry[192] = {};
    entry[kPeVersion] = 'a';
    std::memcpy(entry + kPeUserId1, r.field1.data(), kPeUserId1Len);
    entry[kPeUserId8] = static_cast<uint8_t>(r.field8[0]);
    std::memcpy(entry + kPeUserId9, r.field9.data(), kPeUserId9Len);
    char buf[32];
    ASSERT_EQ(pstat_get_user_id(entry, buf, sizeof buf), static_cast<int>(r.read.size()));
    // Compared with its length, as a plain C string comparison would stop at the NUL inside the
    // first case.
    EXPECT_EQ(std::string(buf, r.read.size()), r.read);
    EXPECT_EQ(buf[r.read.size()], '\0');
  }
  // A short text leaves the bytes after it as they were; nulls give 0.
  uint8_t entry[192];
  // A filler that is neither 0 nor a blank shows which bytes the store leaves alone: after "abc"
  // the rest of the first field and character 8 are still x.
  std::memset(entry, 'x', sizeof entry);
  EXPECT_EQ(pstat_set_user_id(entry, "abc"), 3);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(entry) + kPeUserId1, 7), "abcxxxx");
  EXPECT_EQ(entry[kPeUserId8], 'x');
  EXPECT_EQ(pstat_set_user_id(nullptr, "abc"), 0);
  EXPECT_EQ(pstat_set_user_id(entry, nullptr), 0);
  char b[4];
  EXPECT_EQ(pstat_get_user_id(entry, b, 0), 0);
}

// The last string of the newest Application record.
std::string newest_event_text() {
  plat::EventLog* h = plat::plat_eventlog_open(nullptr, "Application");
  if (h == nullptr) return "";
  std::vector<uint8_t> buf(0x40000);
  uint32_t got = 0, needed = 0;
  std::string out;
  // Reading backwards puts the newest record first in the buffer, and only that first one is
  // parsed. An empty string comes back if the log cannot be opened or read.
  if (plat::plat_eventlog_read(h, plat::kEventReadSequential | plat::kEventReadBackwards, 0, buf.data(), buf.size(),
                               &got, &needed)) {
    plat::EventRecord r;
    if (plat::plat_eventlog_parse(buf.data(), got, r) && !r.strings.empty()) out = r.strings.back();
    EXPECT_EQ(r.event_type, 4);  // information
  }
  plat::plat_eventlog_close(h);
  return out;
}

// The partition number in the notice is the argument 7, the other fields come from the entry. The
// nine characters of opsuser12 spread over all three id fields, and 513 = 0x201 has two bytes that
// are not 0, so a field read only in part would show. The session appears only while attached.
TEST_F(PstatTest, AbnormalEndNoticeCarriesTheEntrysFields) {
  // The last access is printed as local time, so the zone is fixed to make 1000000000 read as
  // 01:46:40 on 9 September 2001.
  EnvVar tz("TZ", "UTC");
  struct Case {
    const char* label;
    bool attached;
    uint32_t last_access;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"attached with a last access", true, 1000000000,
       "NOTICE vorn[opsuser12,00112233-4455-6677-8899-aabbccddeeff,4321]: PC=10.1.2.3 PART=7 TERM=513. "
       "Abnormal termination. Last access = Sun Sep  9 01:46:40 2001"},
      {"attached without a last access", true, 0,
       "NOTICE vorn[opsuser12,00112233-4455-6677-8899-aabbccddeeff,4321]: PC=10.1.2.3 PART=7 TERM=513. "
       "Abnormal termination."},
      {"not attached: no session", false, 741398948,
       "NOTICE vorn[opsuser12,4321]: PC=10.1.2.3 PART=7 TERM=513. Abnormal termination. "
       "Last access = Wed Jun 30 00:09:08 1993"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    if (c.attached) {
      ASSERT_EQ(pstat_attach(nullptr), 0);
    }
    // The entry is a local copy outside any segment; its zero bytes also end the client address
    // copied without a NUL.
    uint8_t entry[192] = {};
    entry[kPeVersion] = 'a';
    pstat_set_user_id(entry, "opsuser12");
    put_le(entry + kPePid, 4321, 4);
    put_le(entry + kPeTerminal, 513, 2);
    std::memcpy(entry + kPeClientAddr, "10.1.2.3", 8);
    put_le(entry + kPeLastAccess, c.last_access, 4);
    Uuid u;
    ASSERT_TRUE(uuid_parse(&u, "00112233-4455-6677-8899-aabbccddeeff"));
    std::memcpy(entry + kPeSessionUuid, u.bytes, 16);
    pstat_report_abnormal_end(entry, 7);
    EXPECT_EQ(newest_event_text(), c.want);
    // Needed for the last case, which must run with no segment attached.
    pstat_detach();
  }
}

// A segment with 128-byte entries, as an older runtime initialises it: N 4,
// G 20, E 128, S 1132 (header words written straight from the layout).
TEST_F(PstatTest, EntriesTooShortForTheSessionHoldNoUuidAndTheNoticeLeavesItOut) {
  // 4*128 + 16 + 80 + 524 = 1132. The entries end at 128, before the session field at 160. Written
  // all the same, entry 3's session would land at offset 32 of entry 4 and run over its process id
  // at 36; entry 4's would land behind the table.
  const uint32_t s = 1132;
  plat::PlatObjectHandle raw = plat::plat_section_create("Global\\VORN_PSTAT_SHMEM", s, true);
  ASSERT_NE(raw, nullptr);
  auto* view = static_cast<uint8_t*>(plat::plat_section_map(raw, nullptr));
  ASSERT_NE(view, nullptr);
  // clang-format off
  const std::vector<uint8_t> header = hex_bytes(
      "02000000 02000000 6c040000 80000000 14000000 d0000000 00010000 d0010000"
      "50000000 20020000 04000000 80000000 20040000 04000000 00000000 00000000"
      "00000062 00004001 14000000 00000000 00000000 00000000 00000000 00000000"
      "00000000 00000000 00000000 5c040000 00000000 00000000 00000000 01000000");
  // clang-format on
  ASSERT_EQ(header.size(), kPstatHeaderSize);
  // The format word is 2 from the start, so the attach takes the header as it is, with E = 128,
  // and does not initialise anything.
  std::memcpy(view, header.data(), header.size());

  Uuid u;
  ASSERT_TRUE(uuid_parse(&u, "00112233-4455-6677-8899-aabbccddeeff"));
  // A session has to be set, or a claim would have nothing to write and the checks below would
  // prove little.
  session_uuid_set(u.bytes);
  ASSERT_EQ(pstat_attach(nullptr), 0);
  ASSERT_EQ(pstat_layout().entry_size, 128u);
  // Both entries are owned by this (live) process, so the second claim
  // cannot take entry 4 again.
  const uint32_t self = plat::plat_process_current_id();
  ASSERT_EQ(pstat_lock(self), 1);
  ASSERT_EQ(pstat_claim_partition_for(self), 4);
  ASSERT_EQ(pstat_claim_partition_for(self), 3);
  pstat_unlock();
  // Claiming entry 3 wrote nothing into entry 4, nor past the table.
  const uint8_t* e4 = view + 544 + 3 * 128;
  EXPECT_EQ(e4[kPeMark], 'V');
  EXPECT_EQ(get_le(e4 + kPePid, 4), self);
  // Only the mark and the four bytes of the process id may differ from 0 in entry 4.
  for (uint32_t off = 0; off < 128; ++off) {
    if (off != kPeMark && (off < kPePid || off >= kPePid + 4)) {
      ASSERT_EQ(e4[off], 0) << "entry 4 offset " << off;
    }
  }
  // From the end of the table at 1056 to the end of the segment. The metric mask there is 0 too,
  // since this segment was not initialised by the attach.
  for (uint32_t off = 544 + 4 * 128; off < s; ++off) ASSERT_EQ(view[off], 0) << "offset " << off;

  uint8_t* e3 = pstat_entry(3);
  e3[kPeVersion] = 'T';
  pstat_set_user_id(e3, "opsuser");
  put_le(e3 + kPeTerminal, 2, 2);
  std::memcpy(e3 + kPeClientAddr, "10.9.8.7", 8);
  pstat_report_abnormal_end(e3, 3);
  EXPECT_EQ(newest_event_text(), "NOTICE vorn[opsuser," + std::to_string(self) +
                                     "]: PC=10.9.8.7 PART=3 TERM=2. Abnormal termination.");
  // The session belongs to the process and the fixture does not clear it, so it would otherwise
  // carry over into later tests.
  session_uuid_clear();
  pstat_detach();
  plat::plat_section_unmap(view);
  plat::plat_close_handle(raw);
}

// The environment goes before the registry and the registry before the default 0x62000000. The
// text is hexadecimal, with or without 0x. A variable that is set but useless leads straight to
// the default: the registry still holds 63000000 during the last cases, and none of them returns
// it.
TEST_F(PstatTest, GlobalBaseFromEnvironmentRegistryOrDefault) {
  EXPECT_EQ(global_base_address(), 0x62000000u);
  {
    EnvVar base("VORN_GLOBAL_BASE", "6a000000");
    EXPECT_EQ(global_base_address(), 0x6a000000u);
  }
  HKEY key = nullptr;
  ASSERT_EQ(plat::plat_reg_create_key_ex(HKEY_LOCAL_MACHINE,
                                         "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment", 0,
                                         KEY_ALL_ACCESS, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  // The length counts the closing NUL: eight digits and one byte more.
  ASSERT_EQ(plat::plat_reg_set_value_ex(key, "VORN_GLOBAL_BASE", 0, REG_SZ, "63000000", 9), ERROR_SUCCESS);
  plat::plat_reg_close_key(key);
  EXPECT_EQ(global_base_address(), 0x63000000u);
  {
    EnvVar base("VORN_GLOBAL_BASE", "zz");  // reads as 0: the default, not the registry
    EXPECT_EQ(global_base_address(), 0x62000000u);
  }
  // A base beyond 32 bits is no base: never held at the top of the range.
  const struct {
    const char* text;
    uint32_t want;
  } cases[] = {
      {"0xFFFFFFFF", 0xFFFFFFFFu},
      {"100000000", 0x62000000u},
      {"0x1000000006a000000", 0x62000000u},  // 0x6a000000 once cut to 32 bits
      {"fffffffffffffffffffffffffff", 0x62000000u},
  };
  // 0xFFFFFFFF is the largest base accepted. 100000000 is one more and gives the default, as does
  // a number whose low 32 bits alone would look like a usable base.
  for (const auto& c : cases) {
    EnvVar base("VORN_GLOBAL_BASE", c.text);
    EXPECT_EQ(global_base_address(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace vorn
