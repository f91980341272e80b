// Opening and closing tables through vdb_table_open and slot 23: the
// generator's files of both formats in every mode that applies, with the
// bytes a close leaves; the path rules (data directory, ".vdb", lengths,
// path components); flat files in mode 'F'; scratch tables; the file copy;
// and two real processes (one killed) sharing, refusing and overriding.
#include "storage/core/vdb_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/base/heap.h"
#include "runtime/pstat/pstat.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old.h"
#include "storage/schema/vdb_column.h"
#include "storage/t7/vdb7_clone.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_snapshot.h"
#include "storage/tests/vdb_old_test_file.h"
#include "storage/tests/vdb_table_root.h"
#include "storage/tests/vdb_test_opener.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::Bytes;

uint32_t be_at(const Bytes& b, size_t at, int n) {
  uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = (v << 8) | b[at + i];
  return v;
}

// A handle made by vdb_table_new, freed with vdb_table_free.
struct Handle {
  Handle() { EXPECT_EQ(vdb_table_new(nullptr, &t), kStatusOk); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { vdb_table_free(t); }
  StatusCode open(const std::string& path, char mode, int32_t partition, int32_t scratch = 0) {
    return vdb_table_open(t, mode, path.c_str(), partition, 0, scratch);
  }
  StatusCode close() { return t->ops->vdb_op_close(t); }
  VdbTable* t = nullptr;
};

class VdbOpen : public test::TableRootTest {
 protected:
  void TearDown() override {
    vdb_old_set_index_upkeep(true);
    vdb_set_database_links(nullptr);
    TableRootTest::TearDown();
  }
  std::string put_fixture(const std::string& fixture) {
    return put(fixture + ".vdb", test::file_bytes(test::fixture_dir() + "/" + fixture + ".vdb"));
  }
  bool exists(const std::string& name) { return std::filesystem::exists(root.file(name)); }
};

const char* const kT7Fixtures[] = {"t7_table_8k", "t7_table_64k", "t7_wide_8k", "t7_split_8k", "t7_emptied_8k"};

uint64_t manifest_number(const std::string& fixture, const std::string& key) {
  return test::fixture_manifest(fixture).num(key);
}


// ---- The generator's files ---------------------------------------------------------------

TEST_F(VdbOpen, TypeSevenFilesOpenInEveryModeDescribeTheirColumnsAndCloseToTheirOwnBytes) {
  for (const char* fixture : kT7Fixtures) {
    SCOPED_TRACE(fixture);
    const std::string path = put_fixture(fixture);
    const Bytes file = get(std::string(fixture) + ".vdb");
    // Reading: the columns as the stored schema lists them; nothing written.
    {
      Handle h;
      ASSERT_EQ(h.open(path, 'r', 7), kStatusOk);
      EXPECT_EQ(h.t->mode, 'R');
      EXPECT_EQ(h.t->state, kVdbStateOpen);
      EXPECT_EQ(h.t->ops, &kVdb7Ops);
      const std::vector<test::ManifestColumn> want = test::manifest_columns(fixture);
      ASSERT_EQ(h.t->column_count, static_cast<int>(want.size()));
      for (size_t i = 0; i < want.size(); ++i) {
        std::string lower = want[i].name;
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        EXPECT_STREQ(column_name(&h.t->columns[i]), lower.c_str()) << i;
        EXPECT_EQ(h.t->columns[i].position + 1u, want[i].position) << i;
        EXPECT_EQ(h.t->columns[i].length, want[i].length) << i;
      }
      EXPECT_EQ(h.close(), kStatusOk);
      EXPECT_EQ(h.t->state, kVdbStateFresh);
      EXPECT_EQ(h.close(), kCloseStatusNotOpen7);
    }
    EXPECT_EQ(get(std::string(fixture) + ".vdb"), file);
    {
      // A read-only channel cannot take the header the type-7 open writes:
      // mode 'D' is refused before anything is read beyond the first block.
      Handle d;
      EXPECT_EQ(d.open(path, 'D', 7), kVdbStatusNotSupported);
      EXPECT_EQ(d.t->state, kVdbStateFresh);
    }
    // Writing: the file opens, registers, and its close restores every byte.
    for (char mode : {'W', 'X', 'U'}) {
      SCOPED_TRACE(mode);
      Handle h;
      ASSERT_EQ(h.open(path, mode, 7), kStatusOk);
      const Bytes open_bytes = get(std::string(fixture) + ".vdb");
      EXPECT_EQ(be_at(open_bytes, 36, 2), 1u);                     // opener count
      EXPECT_EQ(be_at(open_bytes, 18, 2), mode == 'W' ? 0u : 7u);  // owner
      EXPECT_EQ(open_bytes[2713], 0x02);                          // partition 7's bit
      EXPECT_EQ(h.close(), kStatusOk);
      EXPECT_EQ(get(std::string(fixture) + ".vdb"), file);
    }
  }
}

TEST_F(VdbOpen, OldFilesOpenInEveryModeAndWritingWaitsForIndexMaintenance) {
  for (const char* fixture : test::kOldFixtures) {
    SCOPED_TRACE(fixture);
    const std::string name = std::string(fixture) + ".vdb";
    const std::string path = put_fixture(fixture);
    const Bytes file = get(name);
    const bool compact = std::string(fixture).find("compact") != std::string::npos;
    const bool normalised = std::string(fixture) == "old_v2" || std::string(fixture) == "old_v5";
    for (char mode : {'R', 'D', 'F'}) {
      SCOPED_TRACE(mode);
      Handle h;
      ASSERT_EQ(h.open(path, mode, 40), kStatusOk);
      EXPECT_EQ(h.t->ops, &kVdbOldOps);
      EXPECT_EQ(h.t->old_header[1], file[1]);
      EXPECT_EQ(h.t->record_length, static_cast<int16_t>(manifest_number(fixture, "record_length")));
      EXPECT_EQ(h.close(), kStatusOk);
      EXPECT_EQ(h.close(), kCloseStatusNotOpenOld);
      // 'R' and 'D' write nothing ('D' takes out its own bit, which is not
      // set, and its channel cannot write); 'F' writes the header back as
      // read, a compact version-6 file's extents in the 16-byte form, and the
      // bytes the parse of versions 2 and 5 normalises.
      if (mode != 'F' || !(compact || normalised)) {
        EXPECT_EQ(get(name), file);
      }
    }
    put_fixture(fixture);
    // Every old fixture has an index: with index maintenance switched off,
    // writing is refused, nothing written.
    vdb_old_set_index_upkeep(false);
    for (char mode : {'W', 'X', 'U'}) {
      Handle h;
      EXPECT_EQ(h.open(path, mode, 40), kVdbStatusNotSupported) << mode;
    }
    EXPECT_EQ(get(name), file);
  }
  // With index maintenance on (the default), a shared writer's close restores the
  // file (a compact version-6 file is rewritten to the 16-byte extent form at
  // the open, so it is left out here).
  vdb_old_set_index_upkeep(true);
  // (Versions 2 and 5 are left out: their parse stores a normalised extent
  // count or block-size byte in the header, which goes back with it.)
  for (const char* fixture : {"old_v3", "old_v4", "old_v6"}) {
    SCOPED_TRACE(fixture);
    const std::string name = std::string(fixture) + ".vdb";
    const std::string path = put_fixture(fixture);
    const Bytes file = get(name);
    Handle h;
    ASSERT_EQ(h.open(path, 'W', 40), kStatusOk);
    EXPECT_NE(get(name), file);  // partition 40 counted
    EXPECT_EQ(h.close(), kStatusOk);
    EXPECT_EQ(get(name), file);
  }
}

// ---- Arguments, paths and failures -------------------------------------------------------

// A path of n characters in components of at most 100.
std::string long_path(size_t n) {
  std::string p;
  while (p.size() < n) p += p.size() % 100 == 0 ? '/' : 'a';
  return p;
}

TEST_F(VdbOpen, RefusedOpensLeaveTheHandleFreshAndReusable) {
  const std::string path = put_fixture("t7_wide_8k");
  put("junk.vdb", Bytes(2000, 'Q'));
  put("short.vdb", Bytes(100, 'V'));
  struct Case {
    char mode;
    std::string path;
    int32_t partition;
    StatusCode want;
  };
  const Case cases[] = {
      {'Q', path, 1, kOpenStatusMode},
      {'\0', path, 1, kOpenStatusMode},
      {'W', path, 0x8000, kOpenStatusPartition},
      {'R', "/missing", 1, kOpenStatusNotFound},
      {'R', "/junk.vdb", 1, kOpenStatusNotTable},
      {'F', "/junk.vdb", 1, kOpenStatusNotTable},
      {'R', "/short.vdb", 1, kOpenStatusHeaderRead},
      {'R', long_path(kVdbPathMax + 1), 1, kOpenStatusPathLength},
      // Only the retry's ".vdb" makes the name too long: refused, not cut.
      {'R', long_path(kVdbPathMax - 3), 1, kOpenStatusPathLength},
      {'R', long_path(kVdbPathMax - 4), 1, kOpenStatusNotFound},
  };
  Handle h;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.substr(0, 20) + " " + c.mode);
    EXPECT_EQ(h.open(c.path, c.mode, c.partition), c.want);
    EXPECT_EQ(h.t->state, kVdbStateFresh);
    EXPECT_EQ(h.t->channel, nullptr);
    EXPECT_EQ(h.t->header_locked, 0);
  }
  ASSERT_EQ(h.open(path, 'W', 3), kStatusOk);
  EXPECT_EQ(h.open(path, 'R', 3), kVdbStatusNotFresh);
  EXPECT_EQ(h.t->state, kVdbStateOpen);
  EXPECT_EQ(h.close(), kStatusOk);
}

TEST_F(VdbOpen, MissingPathIsRetriedWithTheSuffixUnderTheDataDirectory) {
  std::filesystem::create_directories(root.file("data"));
  test::put_file(root.file("data/orders.vdb"), test::file_bytes(test::fixture_dir() + "/t7_wide_8k.vdb"));
  static const char* directory = "/data";
  static int environment;
  static const VdbDatabaseLinks links = {
      [](void*) -> void* { return &environment; },
      [](const void*) -> const void* { return nullptr; },
      [](const void*) -> const char* { return directory; },
  };
  vdb_set_database_links(&links);
  int database = 0;
  for (const char* dir : {"/data", "/data/"}) {
    directory = dir;
    VdbTable* t = nullptr;
    ASSERT_EQ(vdb_table_new(&database, &t), kStatusOk);
    EXPECT_EQ(t->environment, &environment);
    ASSERT_EQ(vdb_table_open(t, 'R', "orders", 1, 0, 0), kStatusOk);
    EXPECT_STREQ(t->path, "/data/orders.vdb");
    EXPECT_EQ(t->ops->vdb_op_close(t), kStatusOk);
    // An absolute path is used as it stands.
    EXPECT_EQ(vdb_table_open(t, 'R', "/orders", 1, 0, 0), kOpenStatusNotFound);
    EXPECT_EQ(vdb_table_free(t), kStatusOk);
  }
}

TEST_F(VdbOpen, FlatFilesOpenAsOneRecordInModeFAndCloseWithoutWriting) {
  struct Case {
    size_t size;
    char mode;
    StatusCode want;
  };
  const Case cases[] = {
      {1040, 'F', kStatusOk},          {32768, 'F', kStatusOk},
      {32769, 'F', kOpenStatusFlatTooLarge}, {1039, 'F', kOpenStatusHeaderRead},
      {2000, 'R', kOpenStatusNotTable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Bytes flat(c.size, 0x41);
    flat[0] = 0;
    const std::string path = put("flat.txt", flat);
    Handle h;
    ASSERT_EQ(h.open(path, c.mode, 5), c.want);
    if (c.want != kStatusOk) continue;
    EXPECT_EQ(h.t->state, kVdbStateFlatInMemory);
    EXPECT_EQ(h.t->mode, 'W');
    EXPECT_EQ(h.t->old_header[1], '2');
    EXPECT_EQ(h.t->old_fields.record_slots, 1u);
    EXPECT_EQ(h.t->old_fields.live_records, 1u);
    EXPECT_EQ(h.t->old_fields.next_record, 2u);
    EXPECT_EQ(be_at(Bytes(h.t->old_header, h.t->old_header + 6), 4, 2), c.size & 0xFFFF);
    EXPECT_EQ(h.close(), kStatusOk);
    EXPECT_EQ(get("flat.txt"), flat);
  }
}

TEST_F(VdbOpen, SetPathRefusesNamesThatAreNotOneComponent) {
  Handle h;
  ASSERT_EQ(vdb_table_set_path(h.t, nullptr, ".vdb"), kStatusOk);
  EXPECT_STREQ(h.t->path, "###.vdb");
  ASSERT_EQ(vdb_table_set_path(h.t, "orders", ".vdb"), kStatusOk);
  EXPECT_STREQ(h.t->path, "orders.vdb");
  for (const char* bad : {"..", "a/b", "a\\b", "", "/etc"}) {
    EXPECT_EQ(vdb_table_set_path(h.t, bad, nullptr), kOpenStatusBadName) << bad;
    EXPECT_STREQ(h.t->path, "orders.vdb");
  }
  EXPECT_EQ(temp_table_find_numbered(3), nullptr);
  EXPECT_EQ(temp_table_find_named("###x"), nullptr);
}

TEST_F(VdbOpen, CopyFileCopiesEveryByteAndReportsItsEnds) {
  for (size_t size : {size_t{0}, size_t{8192}, size_t{20000}}) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7);
    put("src", b);
    const std::string dst = "dst" + std::to_string(size);
    ASSERT_EQ(vdb_copy_file("/src", ("/" + dst).c_str()), kStatusOk);
    EXPECT_EQ(get(dst), b);
  }
  EXPECT_EQ(vdb_copy_file("/none", "/dst"), kCopyStatusSource);
  EXPECT_EQ(vdb_copy_file("/src", "/no/such/dir/dst"), kCopyStatusDestination);
}

// The copy is made new: whatever bears the destination's name is left as
// it is (a file, a link to a file, a dangling link: nothing is written
// through it); a source that is a link, a FIFO or a folder is not read (and
// the FIFO not waited on). The copy opens its bytes to no one the source
// does not: it takes the source's group and permission bits.
TEST_F(VdbOpen, CopyFileMakesOnlyANewFileFromARegularOneWithTheSourcesAccess) {
  namespace fs = std::filesystem;
  put("src", Bytes(100, 7));
  put("victim", Bytes(5, 9));
  const struct {
    const char* what;
    void (*plant)(const std::string& at, const std::string& victim);
    bool at_source;
    StatusCode status;
  } cases[] = {
      {"a file at the destination", [](const std::string& at, const std::string&) { test::put_file(at, Bytes(3, 1)); },
       false, kCopyStatusExists},
      {"a link to a file at the destination",
       [](const std::string& at, const std::string& victim) { fs::create_symlink(victim, at); }, false,
       kCopyStatusExists},
      {"a dangling link at the destination",
       [](const std::string& at, const std::string& victim) { fs::create_symlink(victim + ".none", at); }, false,
       kCopyStatusExists},
      {"a link as the source",
       [](const std::string& at, const std::string& victim) { fs::create_symlink(victim, at); }, true,
       kCopyStatusSource},
      {"a FIFO as the source", [](const std::string& at, const std::string&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       true, kCopyStatusSource},
      {"a folder as the source", [](const std::string& at, const std::string&) { fs::create_directory(at); }, true,
       kCopyStatusSource},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string at = root.file("planted");
    c.plant(at, root.file("victim"));
    const std::string before = fs::is_regular_file(fs::symlink_status(at)) ? test::read_file(at) : "";
    EXPECT_EQ(c.at_source ? vdb_copy_file("/planted", "/copy") : vdb_copy_file("/src", "/planted"), c.status);
    EXPECT_EQ(get("victim"), Bytes(5, 9));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root.file("copy"))));
    if (!before.empty()) {
      EXPECT_EQ(test::read_file(at), before);
    }
    fs::remove(at);
  }
  for (const mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0664}}) {
    ASSERT_EQ(::chmod(root.file("src").c_str(), mode), 0);
    const std::string copy = "copy" + std::to_string(mode);
    ASSERT_EQ(vdb_copy_file("/src", ("/" + copy).c_str()), kStatusOk);
    struct stat st {};
    ASSERT_EQ(::stat(root.file(copy).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode);
    EXPECT_EQ(get(copy), Bytes(100, 7));
  }
}

// ---- Scratch tables, clone, snapshot --------------------------------------------------------

TEST_F(VdbOpen, ScratchTableKeepsNoNameNoLockNoPartitionAndCloneSharesIt) {
  const Bytes file = test::file_bytes(test::fixture_dir() + "/t7_wide_8k.vdb");
  const std::string path = put("###tmp.vdb", file);
  Handle h;
  ASSERT_EQ(h.open(path, 'W', 9, 1), kStatusOk);
  EXPECT_EQ(h.t->scratch, 1);
  EXPECT_FALSE(exists("###tmp.vdb"));  // gone at once: only the descriptor holds it
  // A second handle through the descriptor sees the same rows.
  VdbTable* c = nullptr;
  ASSERT_EQ(vdb7_clone(h.t, &c), kStatusOk);
  EXPECT_EQ(c->state, kVdbStateOpen);
  EXPECT_EQ(c->record_length, h.t->record_length);
  EXPECT_NE(c->channel, h.t->channel);
  EXPECT_EQ(c->column_count, h.t->column_count);  // its own, from the stored schema
  EXPECT_NE(c->columns, h.t->columns);
  EXPECT_EQ(c->ops->vdb_op_close(c), kStatusOk);
  EXPECT_EQ(vdb_table_free(c), kStatusOk);
  // The snapshot keeps the used pages and puts them back.
  ASSERT_EQ(vdb7_snapshot(h.t, kSnapshotTake), kStatusOk);
  EXPECT_EQ(vdb7_snapshot(h.t, kSnapshotTake), kSnapshotStatusExists);
  EXPECT_EQ(h.t->snapshot_size, uint64_t{be_at(file, 50, 4)} * 8192);
  EXPECT_EQ(vdb7_snapshot(h.t, kSnapshotRestore), kStatusOk);
  EXPECT_EQ(vdb7_snapshot(h.t, kSnapshotDrop), kStatusOk);
  EXPECT_EQ(vdb7_snapshot(h.t, kSnapshotDrop), kSnapshotStatusNoDrop);
  EXPECT_EQ(vdb7_snapshot(h.t, kSnapshotRestore), kSnapshotStatusNoImage);
  EXPECT_EQ(h.close(), kStatusOk);
  // Without scratch allowed the same name is an ordinary table.
  put("###tmp.vdb", file);
  ASSERT_EQ(h.open(path, 'W', 9, 0), kStatusOk);
  EXPECT_EQ(h.t->scratch, 0);
  EXPECT_TRUE(exists("###tmp.vdb"));
  EXPECT_EQ(h.close(), kStatusOk);
  EXPECT_EQ(get("###tmp.vdb"), file);
}

// ---- Two processes ----------------------------------------------------------------------------

class VdbOpenProcesses : public VdbOpen {
 protected:
  void SetUp() override {
    pstat_read_ids();
    me = pstat_claim_partition();
    ASSERT_GT(me, 0);
    path = put("p.vdb", test::file_bytes(test::fixture_dir() + "/t7_wide_8k.vdb"));
  }
  test::Child start(const std::string& mode, const std::string& tag, const std::string& extra = "") {
    std::vector<std::string> args = {path, mode, root.file(tag), root.file(tag + ".go")};
    if (!extra.empty()) args.push_back(extra);
    test::Child c = test::spawn_child("table_opener", args);
    test::wait_for_file(root.file(tag));
    return c;
  }
  int me = 0;
  std::string path;
};

TEST_F(VdbOpenProcesses, TwoWritersShareAndExclusiveIsRefusedWhileEitherHasTheFile) {
  test::Child other = start("W", "w");
  Handle w;
  ASSERT_EQ(w.open(path, 'W', me), kStatusOk);
  EXPECT_EQ(be_at(get("p.vdb"), 36, 2), 2u);
  Handle x;
  EXPECT_EQ(x.open(path, 'X', me), kV7StatusOthersOpen);
  EXPECT_EQ(x.t->state, kVdbStateFresh);
  EXPECT_EQ(w.close(), kStatusOk);
  EXPECT_EQ(x.open(path, 'X', me), kV7StatusOthersOpen);  // the child still has it
  test::write_file(root.file("w.go"), "1");
  EXPECT_EQ(other.wait(), 0);
  ASSERT_EQ(x.open(path, 'X', me), kStatusOk);
  EXPECT_EQ(x.close(), kStatusOk);
  EXPECT_EQ(get("p.vdb"), test::file_bytes(test::fixture_dir() + "/t7_wide_8k.vdb"));
}

TEST_F(VdbOpenProcesses, UpdateModeClearsWhatAKilledOpenerLeft) {
  test::Child other = start("W", "w");
  other.kill();
  other.wait();
  EXPECT_EQ(be_at(get("p.vdb"), 36, 2), 1u);  // the dead opener is still counted
  Handle u;
  ASSERT_EQ(u.open(path, 'U', me), kStatusOk);
  EXPECT_EQ(u.t->mode, 'X');  // once the stale state is cleared it is an exclusive open
  const Bytes owned = get("p.vdb");
  EXPECT_EQ(be_at(owned, 36, 2), 1u);
  EXPECT_EQ(be_at(owned, 18, 2), static_cast<uint32_t>(me));
  EXPECT_EQ(u.close(), kStatusOk);
  EXPECT_EQ(be_at(get("p.vdb"), 36, 2), 0u);
  EXPECT_EQ(be_at(get("p.vdb"), 18, 2), 0u);
}

// Openers of both formats killed with the file open leave their count
// (and their bits) in the header, but keep no exclusive open out: nobody
// alive marks the file, so it counts again from none and takes the file.
// A live opener keeps it out; a live exclusive owner keeps a writer out and
// is named, and a killed one keeps nobody out.
TEST_F(VdbOpenProcesses, KilledOpenersKeepNoExclusiveOpenOut) {
  const struct {
    const char* fixture;
    size_t count_at;               // the opener count's offset in the header
    size_t owner_high, owner_low;  // the exclusive owner's two bytes
    StatusCode others_open, owner_present;
  } cases[] = {
      {"t7_wide_8k", 36, 18, 19, kV7StatusOthersOpen, kV7StatusOwnerPresent},
      {"old_v6", 62, 13, 2, kOldStatusOthersOpen, kOldStatusOwnerPresent},
      {"old_v3", 62, 13, 2, kOldStatusOthersOpen, kOldStatusOwnerPresent},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fixture);
    path = put_fixture(c.fixture);
    Handle w;
    ASSERT_EQ(w.open(path, 'U', me), kStatusOk);  // the fixture's own counts cleared
    ASSERT_EQ(w.close(), kStatusOk);
    const std::string base = std::string(c.fixture) + "-";
    for (int i = 0; i < 5; ++i) {
      test::Child killed = start("W", base + std::to_string(i));
      killed.kill();
      killed.wait();
    }
    EXPECT_EQ(be_at(get(c.fixture + std::string(".vdb")), c.count_at, 2), 5u);
    {
      test::Child live = start("W", base + "live");
      Handle x;
      EXPECT_EQ(x.open(path, 'X', me), c.others_open);
      test::write_file(root.file(base + "live.go"), "1");
      EXPECT_EQ(live.wait(), 0);
    }
    Handle x;
    ASSERT_EQ(x.open(path, 'X', me), kStatusOk);
    Bytes held = get(c.fixture + std::string(".vdb"));
    EXPECT_EQ(be_at(held, c.count_at, 2), 1u);
    EXPECT_EQ(held[c.owner_high] * 256u + held[c.owner_low], static_cast<uint32_t>(me));
    ASSERT_EQ(x.close(), kStatusOk);
    EXPECT_EQ(be_at(get(c.fixture + std::string(".vdb")), c.count_at, 2), 0u);
    // An exclusive owner keeps writers out while it lives, and no longer.
    test::Child owner = start("X", base + "owner");
    Handle o;
    EXPECT_EQ(o.open(path, 'W', me), c.owner_present);
    EXPECT_EQ(o.t->blocking_pid, owner.pid());
    owner.kill();
    owner.wait();
    ASSERT_EQ(o.open(path, 'W', me), kStatusOk);
    held = get(c.fixture + std::string(".vdb"));
    EXPECT_EQ(held[c.owner_high] * 256u + held[c.owner_low], 0u);
    EXPECT_EQ(be_at(held, c.count_at, 2), 1u);
    ASSERT_EQ(o.close(), kStatusOk);
  }
}

TEST_F(VdbOpenProcesses, ReadersNeverBlockAWriter) {
  vdb_old_set_index_upkeep(true);
  // A type-7 file read in mode 'R' and an old-format file in mode 'D' by
  // another process: an exclusive writer here opens and closes meanwhile.
  const struct {
    const char* fixture;
    const char* mode;
  } cases[] = {{"t7_wide_8k", "R"}, {"old_v6_compact_le", "D"}, {"old_v6_compact_le", "R"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " " + c.mode);
    path = put_fixture(c.fixture);
    const std::string tag = std::string(c.mode) + c.fixture;
    test::Child reader = start(c.mode, tag);
    Handle x;
    ASSERT_EQ(x.open(path, 'X', me), kStatusOk);
    EXPECT_EQ(x.close(), kStatusOk);
    test::write_file(root.file(tag + ".go"), "1");
    EXPECT_EQ(reader.wait(), 0);
  }
}

// A handle kept open to the end of its process (as the SQL engine keeps
// table handles) is closed by an exit handler, after the thread's own
// storage is gone: its close still writes the header, and leaves the file
// as it was before the open.
VdbTable* g_closed_at_exit = nullptr;

TEST_F(VdbOpenProcesses, AWriterClosedAtItsProcessExitLeavesTheFileWhole) {
  const Bytes before = get("p.vdb");
  test::Child child = test::fork_child([&] {
    if (vdb_table_new(nullptr, &g_closed_at_exit) != kStatusOk ||
        vdb_table_open(g_closed_at_exit, 'W', path.c_str(), me, 0, 0) != kStatusOk)
      return 2;
    std::atexit([] {
      if (vdb_table_op_close(g_closed_at_exit) != kStatusOk) std::_Exit(3);
      vdb_table_free(g_closed_at_exit);
    });
    std::exit(0);
  });
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(get("p.vdb"), before);
}

TEST_F(VdbOpenProcesses, AScratchTableIsGoneAfterItsCloseAndAfterItsProcessIsKilled) {
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill);
    const std::string tag = kill ? "k" : "c";
    path = put("###scratch.vdb", test::file_bytes(test::fixture_dir() + "/t7_wide_8k.vdb"));
    test::Child c = start("W", tag, "s");
    // Unlinked at the open: while the child runs, only its descriptor holds
    // the file, so neither its close nor its death can leave it behind.
    EXPECT_FALSE(exists("###scratch.vdb"));
    if (kill) {
      c.kill();
      c.wait();
    } else {
      test::write_file(root.file(tag + ".go"), "1");
      EXPECT_EQ(c.wait(), 0);
    }
    EXPECT_FALSE(exists("###scratch.vdb"));
  }
}

}  // namespace
}  // namespace vorn
