// Record slots and record writes of type-7 tables: a random run of
// insertions and releases against a model, with every page of the file
// accounted for after each stretch (read from the file's bytes by a walker
// written from the layout, not by the engine); the edge cases of the slot
// lists; the batch load; the in-place rewrite with its BLOB columns; the
// serial counter; and an insertion whose key step fails leaving the file
// byte for byte as it was.
#include "storage/t7/vdb7_record.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/kobj/plat_wait.h"
#include "platform/logon/tests/other_account.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/bytes.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/core/vdb_undo.h"
#include "storage/schema/vdb_dict.h"
#include "storage/t7/vdb7_blob.h"
#include "storage/t7/vdb7_create.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"
#include "storage/t7/vdb7_open.h"
#include "storage/t7/vdb7_page.h"
#include "storage/tests/vdb7_accounting.h"
#include "storage/tests/vdb_new_table.h"
#include "storage/tests/vdb_old_test_file.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kPage = 8192;
constexpr uint32_t kRecord = 1000;  // 8 slots a page
constexpr uint32_t kSlots = (kPage - 22) / kRecord;

using test::accounted;
using test::be;
using test::Census;

Bytes record_of(uint32_t key, uint32_t length = kRecord) {
  Bytes r(length, 0);
  put_be(&r[1], key, 4);
  for (uint32_t i = 5; i < length; ++i) r[i] = static_cast<uint8_t>(key * 31 + i);
  return r;
}

class Vdb7Record : public ::testing::Test {
 protected:
  void make(uint32_t record_length = kRecord, const std::vector<uint8_t>& specs = {}) {
    length = record_length;
    ASSERT_EQ(table_file_create_t7(h.t, "/r.vdb", 100, static_cast<int32_t>(record_length),
                                   specs.empty() ? nullptr : specs.data(), static_cast<int32_t>(specs.size()), 8, 100,
                                   5, 7, nullptr, 0, 0),
              kStatusOk);
    h.t->header[kV7AutoExtend] = 0x40 | 4;
    ASSERT_EQ(vdb7_write_header(h.t, true), kStatusOk);
  }
  VdbTable* t() { return h.t; }
  Bytes file() const { return test::file_bytes(root.file("r.vdb")); }
  uint32_t hdr(uint32_t at) const { return get_be(h.t->header + at, 4); }
  // One insertion as a slot does it: header loaded under the lock, written
  // afterwards, the update ended.
  StatusCode insert(const Bytes& r, RowId* id) {
    StatusCode s = vdb7_load_header(t(), 1, 0);
    if (s != kStatusOk) return s;
    s = vdb7_insert_record(t(), ByteSpan{r.data(), static_cast<int32_t>(r.size())}, 0, id);
    const StatusCode w = vdb7_write_header(t(), false);
    vdb7_end_update(t(), s);
    return s != kStatusOk ? s : w;
  }
  StatusCode release(RowId id) {
    StatusCode s = vdb7_load_header(t(), 1, 0);
    if (s != kStatusOk) return s;
    s = vdb7_release_rowid(t(), id);
    const StatusCode w = vdb7_write_header(t(), false);
    vdb7_end_update(t(), s);
    return s != kStatusOk ? s : w;
  }

  test::TempDir root{true};
  test::NewTable h;
  uint32_t length = kRecord;
};

// ---- Slots ------------------------------------------------------------------------------------

// A random run of insertions and releases (seed printed; VORN_TEST_SEED
// repeats one): after every stretch the walker finds every page on one
// list and exactly the model's rows with their bytes.
TEST_F(Vdb7Record, EveryPageStaysAccountedForThroughInsertsAndReleases) {
  make();
  unsigned seed = std::random_device{}();
  if (const char* s = std::getenv("VORN_TEST_SEED")) seed = static_cast<unsigned>(std::stoul(s));
  std::printf("seed %u (VORN_TEST_SEED)\n", seed);
  SCOPED_TRACE(seed);
  std::mt19937 rng(seed);
  std::map<std::pair<uint32_t, uint32_t>, uint32_t> model;  // RowId -> key
  uint32_t next_key = 1;
  for (int step = 0; step < 1500; ++step) {
    // Grow for a while, then shrink to nothing, then grow again.
    const int phase = (step / 300) % 3;
    const bool add = model.empty() || (phase == 0 ? rng() % 4 != 0 : phase == 1 ? rng() % 4 == 0 : rng() % 2 == 0);
    if (add) {
      RowId id{};
      const uint32_t key = next_key++;
      ASSERT_EQ(insert(record_of(key), &id), kStatusOk);
      ASSERT_TRUE(model.emplace(std::make_pair(id.page, id.slot), key).second) << id.page << "/" << id.slot;
    } else {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      ASSERT_EQ(release(RowId{it->first.first, it->first.second}), kStatusOk);
      model.erase(it);
    }
    if (step % 50 == 49 || model.empty()) {
      Census c;
      ASSERT_TRUE(accounted(file(), kRecord, &c)) << "step " << step;
      ASSERT_EQ(c.rows.size(), model.size());
      for (const auto& [id, key] : model) {
        const Bytes want = record_of(key);
        ASSERT_EQ(c.rows[id], Bytes(want.begin(), want.begin() + 8)) << id.first << "/" << id.second;
      }
    }
  }
}

// Deleting below the mark chains the slot and the next insertion takes it;
// deleting the last live record of the file's last page gives the page back
// and lowers the high-water page; a full page rejoins the room list.
TEST_F(Vdb7Record, SlotListsFollowEachDeletion) {
  make();
  std::vector<RowId> ids;
  for (uint32_t k = 0; k < kSlots + 2; ++k) {
    RowId id{};
    ASSERT_EQ(insert(record_of(k + 1), &id), kStatusOk);
    ids.push_back(id);
  }
  const uint32_t first = ids[0].page, second = ids[kSlots].page;
  EXPECT_EQ(ids[kSlots - 1], (RowId{first, kSlots - 1}));
  EXPECT_EQ(hdr(kV7FullChainHead), first);
  EXPECT_EQ(hdr(kV7RoomChainHead), second);
  const uint32_t high = hdr(kV7HighWaterPage);
  EXPECT_EQ(high, second + 1);

  // A slot below the mark of the full page: chained, the page back on the room list.
  ASSERT_EQ(release(ids[3]), kStatusOk);
  EXPECT_EQ(hdr(kV7FullChainHead), 0u);
  EXPECT_EQ(hdr(kV7RoomChainHead), first);
  RowId again{};
  ASSERT_EQ(insert(record_of(99), &again), kStatusOk);
  EXPECT_EQ(again, ids[3]);
  EXPECT_EQ(hdr(kV7FullChainHead), first);
  ASSERT_TRUE(accounted(file(), kRecord));

  // The last page's two records: the page goes off the end of the file.
  ASSERT_EQ(release(ids[kSlots]), kStatusOk);
  ASSERT_EQ(release(ids[kSlots + 1]), kStatusOk);
  EXPECT_EQ(hdr(kV7HighWaterPage), high - 1);
  EXPECT_EQ(hdr(kV7RoomChainHead), 0u);
  EXPECT_EQ(hdr(kV7DataPages), 1u);
  ASSERT_TRUE(accounted(file(), kRecord));

  // The first page emptied while a later page exists: onto the free chain.
  RowId later{};
  for (uint32_t k = 0; k < 2; ++k) ASSERT_EQ(insert(record_of(200 + k), &later), kStatusOk);
  for (uint32_t k = 0; k < kSlots; ++k) ASSERT_EQ(release(RowId{first, k}), kStatusOk);
  EXPECT_EQ(hdr(kV7FreePageHead), first);
  ASSERT_TRUE(accounted(file(), kRecord));
  EXPECT_EQ(release(RowId{first, 0}), kV7StatusRoomPage);       // a free page holds no record
  EXPECT_EQ(release(RowId{later.page, 5}), kV7StatusRoomSlot);  // above the mark
}

// A slot whose page header and first byte lie in different 4 KB blocks is
// taken by an addition, and chained by a deletion, without an undo image:
// the slot's bytes go first in a write of their own, and the page's header
// after them, each write inside one block. The side file keeps the last
// image written before (the record of the slot that itself spans two
// blocks), not one spanning from the page's header to the slot.
TEST_F(Vdb7Record, TakingAndChainingASlotBeyondThePagesFirstBlockNeedsNoUndoImage) {
  constexpr uint32_t kShort = 100;  // slot 40 spans the 4 KB boundary; 41 on lie beyond it
  make(kShort);
  std::vector<RowId> ids;
  for (uint32_t k = 0; k < 48; ++k) {
    RowId id{};
    ASSERT_EQ(insert(record_of(k + 1, kShort), &id), kStatusOk);
    ids.push_back(id);
  }
  ASSERT_EQ(ids[47], (RowId{ids[0].page, 47}));
  const auto last_image = [&] {
    const Bytes side = test::file_bytes(root.file("r.vdb.undo"));
    EXPECT_GE(side.size(), 16u);
    return side.size() < 16 ? std::pair<uint64_t, uint32_t>{}
                            : std::pair<uint64_t, uint32_t>{get_be64(side.data() + 8), get_be(side.data() + 4, 4)};
  };
  const auto [position, span] = last_image();
  const uint64_t page_start = uint64_t{ids[0].page} * kPage;
  EXPECT_GE(position, page_start + kV7PageHeaderSize + 40 * kShort);
  EXPECT_LE(position + span, page_start + kV7PageHeaderSize + 41 * kShort);
  ASSERT_EQ(vdb7_delete_record(t(), ids[45], 1, 0), kStatusOk);
  EXPECT_EQ(last_image(), (std::pair<uint64_t, uint32_t>{position, span}));
  RowId again{};
  ASSERT_EQ(insert(record_of(99, kShort), &again), kStatusOk);
  EXPECT_EQ(again, ids[45]);
  EXPECT_EQ(last_image(), (std::pair<uint64_t, uint32_t>{position, span}));
  ASSERT_TRUE(accounted(file(), kShort));
}

// The side file holds bytes of the table: whoever makes it gives it the
// table file's access (its group and permission bits), not the umask's.
TEST_F(Vdb7Record, TheSideFileTakesTheTablesAccess) {
  const struct {
    mode_t mode;
    bool other_group;  // the table in a group the test's account is not in
  } cases[] = {{0640, false}, {0604, true}};
  make();
  const std::string table = root.file("r.vdb");
  const std::string side = table + ".undo";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    if (c.other_group && ::geteuid() != 0) continue;  // only root gives a group it is not in
    const gid_t group = c.other_group ? 4343 : ::getegid();
    ASSERT_EQ(::chown(table.c_str(), static_cast<uid_t>(-1), group), 0);
    ASSERT_EQ(::chmod(table.c_str(), c.mode), 0);
    std::filesystem::remove(side);
    test::NewTable other;
    ASSERT_EQ(vdb_table_open(other.t, 'W', "/r.vdb", 7, 0, 0), kStatusOk);
    ASSERT_EQ(vdb7_load_header(other.t, 1, 0), kStatusOk);
    vdb7_end_update(other.t, kStatusOk);
    struct stat st {};
    ASSERT_EQ(::stat(side.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(st.st_gid, group);
  }
}

// As another account ("nobody"): plants what args[1] names at the native
// path args[0]: a link to args[2], a FIFO, or a file of its own that every
// account may write.
VORN_TEST_CHILD(side_file_plant) {
  if (!plat::test_become_other_account("")) return 3;
  const std::string& at = args.at(0);
  const std::string& kind = args.at(1);
  if (kind == "link") return ::symlink(args.at(2).c_str(), at.c_str()) == 0 ? 0 : 4;
  if (kind == "fifo") return ::mkfifo(at.c_str(), 0666) == 0 ? 0 : 4;
  if (!test::write_file(at, "planted")) return 4;
  return ::chmod(at.c_str(), 0666) == 0 ? 0 : 4;
}

// Adds a record to the type-7 table at the library path args[0] through a
// handle of its own, as another account ("nobody" with the groups args[1])
// when args[1] is given: exit 0 when it was added while the handle had its
// side file for images, 5 when it was added without one, 1 when the change
// was refused.
VORN_TEST_CHILD(side_file_change) {
  if (args.size() > 1 && !plat::test_become_other_account(args.at(1))) return 3;
  VdbTable* t = nullptr;
  StatusCode s = vdb_table_new(nullptr, &t);
  if (s == kStatusOk) s = vdb_table_open(t, 'W', args.at(0).c_str(), 7, 0, 0);
  bool protected_change = false;
  if (s == kStatusOk) {
    s = vdb7_load_header(t, 1, 0);
    protected_change = s == kStatusOk && vdb_undo_side_ready(t);
    vdb7_end_update(t, s);
  }
  if (s == kStatusOk) {
    const Bytes r = record_of(77);
    RowId id{};
    s = t->ops->vdb_op_add_record(t, ByteSpan{r.data(), static_cast<int32_t>(r.size())}, 0, &id);
    const StatusCode closed = t->ops->vdb_op_close(t);
    if (s == kStatusOk) s = closed;
  }
  vdb_table_free(t);
  if (s != kStatusOk) return 1;
  return protected_change ? 0 : 5;
}

// A shared folder (any account may add to it, sticky when asked) under a
// root other accounts may reach, with a type-7 table r.vdb of mode 0640 in
// it and no side file yet.
struct SharedTable {
  explicit SharedTable(bool sticky) : root(true) {
    EXPECT_TRUE(plat::test_open_to_others(root.path()));
    std::filesystem::create_directory(folder);
    EXPECT_EQ(::chmod(folder.c_str(), sticky ? 01777 : 0777), 0);
    {
      test::NewTable h;
      EXPECT_EQ(table_file_create_t7(h.t, "/shared/r.vdb", 100, static_cast<int32_t>(kRecord), nullptr, 0, 8, 100, 5,
                                     7, nullptr, 0, 0),
                kStatusOk);
      // Root's first lock makes the platform's lock folder.
      test::NewTable opened;
      EXPECT_EQ(vdb_table_open(opened.t, 'W', "/shared/r.vdb", 7, 0, 0), kStatusOk);
    }
    std::filesystem::remove(side);
    EXPECT_EQ(::chmod(table.c_str(), 0640), 0);
  }
  // Runs side_file_change on the table (as another account with groups when
  // given) within a time limit; its exit code, or -1 when it did not end.
  int change(const std::vector<std::string>& account = {}) {
    std::vector<std::string> args{"/shared/r.vdb"};
    args.insert(args.end(), account.begin(), account.end());
    test::Child child = test::spawn_child("side_file_change", args);
    plat::PlatObjectHandle h = plat::plat_process_open(static_cast<uint32_t>(child.pid()));
    EXPECT_NE(h, nullptr);
    const bool ended = h != nullptr && plat::plat_wait(h, kChangeLimitMs) == WAIT_OBJECT_0;
    plat::plat_close_handle(h);
    const int code = child.wait();
    return ended ? code : -1;
  }
  static constexpr uint32_t kChangeLimitMs = 20000;
  test::TempDir root;
  const std::string folder = root.file("shared");
  const std::string table = folder + "/r.vdb";
  const std::string side = table + ".undo";
};

struct PlantedSideFile {
  const char* what;
  const char* kind;  // what another account plants at the side file's name ("": nothing)
};

// Another account, which may write the table's folder, plants a link to a
// file of root's, a FIFO or a file of its own at the table's side-file name;
// root's change of the table then takes the name away and makes its own
// side file there, without following the link (the file it leads to keeps
// its bytes), without waiting on the FIFO and without writing into the
// planted file: the change goes through with its protection, and the side
// file is the table's, with its owner, mode and group.
TEST(Vdb7SideFile, ALinkFifoOrFilePlantedAtItsNameIsReplacedNeverWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  const PlantedSideFile cases[] = {
      {"nothing", ""}, {"a link to root's file", "link"}, {"a FIFO", "fifo"}, {"a file of its own", "file"}};
  for (const PlantedSideFile& c : cases) {
    SCOPED_TRACE(c.what);
    SharedTable shared(false);
    const std::string target = shared.root.file("roots_own");
    ASSERT_TRUE(test::write_file(target, "root's own bytes"));
    ASSERT_EQ(::chmod(target.c_str(), 0600), 0);
    if (c.kind[0] != 0) {
      ASSERT_EQ(test::spawn_child("side_file_plant", {shared.side, c.kind, target}).wait(), 0);
    }
    EXPECT_EQ(shared.change(), 0) << "root's change is refused, waits, or goes without its side file";
    EXPECT_TRUE(test::read_file(target) == "root's own bytes") << "root's file behind the link was written";
    struct stat st {}, t {};
    ASSERT_EQ(::lstat(shared.side.c_str(), &st), 0);
    ASSERT_EQ(::stat(shared.table.c_str(), &t), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, t.st_uid);
    EXPECT_EQ(st.st_gid, t.st_gid);
    EXPECT_EQ(st.st_mode & 07777, t.st_mode & 07777);
    EXPECT_TRUE(test::read_file(shared.side).find("planted") == std::string::npos);
  }
}

// In a folder where the writer may not take another account's name away
// (sticky), a file planted at the side file's name that no writer of the
// table made refuses the change, rather than letting it go on without its
// side file; the planted file keeps its bytes.
TEST(Vdb7SideFile, APlantTheWriterCannotTakeAwayRefusesTheChange) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  SharedTable shared(true);
  struct passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::chown(shared.table.c_str(), pw->pw_uid, pw->pw_gid), 0);  // the writer's own table
  ASSERT_TRUE(test::write_file(shared.side, "planted"));                // root's file there
  ASSERT_EQ(::chmod(shared.side.c_str(), 0666), 0);
  EXPECT_EQ(shared.change({""}), 1) << "the change went on without its protection";
  EXPECT_TRUE(test::read_file(shared.side) == "planted");
  // Once the name is free, the writer makes its own and changes the table.
  ASSERT_EQ(::unlink(shared.side.c_str()), 0);
  EXPECT_EQ(shared.change({""}), 0);
}

// A reader of another account (root, opening the table to read it) makes
// the side file for the table's owner: with the owner's account, group and
// mode, so that the owner's next change keeps its protection.
TEST(Vdb7SideFile, AReadByAnotherAccountLeavesTheSideFileTheOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  SharedTable shared(false);
  struct passwd* pw = ::getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::chown(shared.table.c_str(), pw->pw_uid, pw->pw_gid), 0);
  ASSERT_EQ(::chmod(shared.table.c_str(), 0600), 0);
  {
    test::NewTable reader;
    ASSERT_EQ(vdb_table_open(reader.t, 'W', "/shared/r.vdb", 7, 0, 0), kStatusOk);
    ASSERT_EQ(vdb7_load_header(reader.t, 1, 0), kStatusOk);
    vdb7_end_update(reader.t, kStatusOk);
  }
  struct stat st {};
  ASSERT_EQ(::stat(shared.side.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, pw->pw_uid);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(shared.change({""}), 0) << "the owner's change lost its side file";
}

// ---- Batch --------------------------------------------------------------------------------------

// A batch of two pages' worth and three more, with two records marked
// deleted: the whole pages go to the full list, the rest to a page with
// room; the deleted ones are skipped and the count is of those written; a
// count beyond the buffer is cut to it.
TEST_F(Vdb7Record, BatchFillsWholePagesThenPagesWithRoom) {
  make();
  const uint32_t n = 2 * kSlots + 5;
  Bytes buffer;
  for (uint32_t k = 0; k < n; ++k) {
    Bytes r = record_of(k + 1);
    if (k == 4 || k == n - 1) r[0] = 0xFF;
    buffer.insert(buffer.end(), r.begin(), r.end());
  }
  int32_t count = static_cast<int32_t>(n) + 10;
  ASSERT_EQ(t()->ops->vdb_op_write_batch(t(), RowId{}, &count, buffer.data(), static_cast<int32_t>(buffer.size())),
            kStatusOk);
  EXPECT_EQ(count, static_cast<int32_t>(n - 2));
  EXPECT_EQ(t()->header_locked, 0);
  Census c;
  const Bytes f = file();
  ASSERT_TRUE(accounted(f, kRecord, &c));
  EXPECT_EQ(c.rows.size(), n - 2);
  EXPECT_EQ(c.data_pages, 3u);
  // Written in order, the deleted ones left out.
  std::vector<uint32_t> keys;
  for (const auto& [id, bytes] : c.rows) keys.push_back(be(bytes, 1, 4));
  std::vector<uint32_t> want;
  for (uint32_t k = 0; k < n; ++k)
    if (k != 4 && k != n - 1) want.push_back(k + 1);
  EXPECT_EQ(keys, want);

  // A second batch fills the page with room first.
  const uint32_t room = get_be(&f[42], 4);
  Bytes one = record_of(500);
  count = 1;
  ASSERT_EQ(vdb7_write_batch(t(), RowId{}, &count, one.data(), static_cast<int32_t>(one.size())), kStatusOk);
  EXPECT_EQ(count, 1);
  ASSERT_TRUE(accounted(file(), kRecord, &c));
  EXPECT_EQ(c.rows.count({room, 3}), 1u);  // 19 live records: 2 pages and 3
}

// The same live records through slot 9 and laid out by the caller as page
// images: both files hold the same data pages, lists and counts, for less
// than a page of records, whole pages only, and whole pages with a rest.
TEST_F(Vdb7Record, PageImagesStoreWhatSlotNineStoresForTheSameRecords) {
  for (const uint32_t n : {3u, 2 * kSlots, 2 * kSlots + 3}) {
    SCOPED_TRACE(n);
    test::NewTable batch, images;
    for (const auto& [table, name] : {std::pair{&batch, "/a.vdb"}, std::pair{&images, "/b.vdb"}}) {
      std::filesystem::remove(root.file(name + 1));
      ASSERT_EQ(table_file_create_t7(table->t, name, 100, kRecord, nullptr, 0, 8, 100, 5, 7, nullptr, 0, 0), kStatusOk);
    }
    Bytes records, laid(size_t{(n + kSlots - 1) / kSlots} * kPage, 0xAB);
    for (uint32_t k = 0; k < n; ++k) {
      const Bytes r = record_of(k + 1);
      records.insert(records.end(), r.begin(), r.end());
      std::copy(r.begin(), r.end(), laid.begin() + (k / kSlots) * kPage + 22 + (k % kSlots) * kRecord);
    }
    int32_t count = static_cast<int32_t>(n);
    ASSERT_EQ(vdb7_write_batch(batch.t, RowId{}, &count, records.data(), static_cast<int32_t>(records.size())),
              kStatusOk);
    ASSERT_EQ(count, static_cast<int32_t>(n));
    count = -1;
    ASSERT_EQ(vdb7_write_page_images(images.t, laid.data(), n, &count), kStatusOk);
    EXPECT_EQ(count, static_cast<int32_t>(n));
    EXPECT_EQ(images.t->header_locked, 0);
    const Bytes a = test::file_bytes(root.file("a.vdb")), b = test::file_bytes(root.file("b.vdb"));
    ASSERT_EQ(a.size(), b.size());
    EXPECT_TRUE(std::equal(a.begin() + kV7FirstDataPage * kPage, a.end(), b.begin() + kV7FirstDataPage * kPage));
    for (const uint32_t at : {kV7RowCount, kV7DataPages, kV7FullChainHead, kV7RoomChainHead, kV7HighWaterPage})
      EXPECT_EQ(be(a, at, 4), be(b, at, 4)) << at;
    Census c;
    ASSERT_TRUE(accounted(b, kRecord, &c));
    EXPECT_EQ(c.rows.size(), n);
  }
}

// Batches of whole pages taken from the free chain and then at the high-water
// page (consecutive ones written together) go onto the full list in the
// order of their records, each batch's first page linked back from the
// previous head.
TEST_F(Vdb7Record, BatchesOfWholePagesFromTheFreeChainAndTheHighWaterPageListInRecordOrder) {
  make();
  ASSERT_EQ(vdb7_load_header(t(), 1, 0), kStatusOk);
  uint32_t freed[3];
  for (uint32_t& n : freed) ASSERT_EQ(vdb7_alloc_page(t(), &n), kStatusOk);
  for (uint32_t n : freed) ASSERT_EQ(vdb7_free_page(t(), n), kStatusOk);
  ASSERT_EQ(vdb7_write_header(t(), false), kStatusOk);
  vdb7_end_update(t(), kStatusOk);
  uint32_t key = 1;
  for (int batch = 0; batch < 2; ++batch) {
    Bytes buffer;
    for (uint32_t k = 0; k < 4 * kSlots; ++k) {
      const Bytes r = record_of(key++);
      buffer.insert(buffer.end(), r.begin(), r.end());
    }
    int32_t count = static_cast<int32_t>(4 * kSlots);
    ASSERT_EQ(vdb7_write_batch(t(), RowId{}, &count, buffer.data(), static_cast<int32_t>(buffer.size())), kStatusOk);
    EXPECT_EQ(count, static_cast<int32_t>(4 * kSlots));
  }
  const Bytes f = file();
  Census c;
  ASSERT_TRUE(accounted(f, kRecord, &c));
  EXPECT_EQ(c.data_pages, 8u);
  EXPECT_EQ(be(f, 38, 4), 0u);  // the free chain used up
  // From the head of the full list, newest first: each page holds the
  // records before those of the page ahead of it.
  std::vector<uint32_t> first_keys;
  for (uint32_t p = be(f, 46, 4); p != 0; p = be(f, size_t{p} * kPage + 10, 4))
    first_keys.push_back(be(f, size_t{p} * kPage + 22 + 1, 4));
  std::vector<uint32_t> want;
  for (uint32_t k = 8; k > 0; --k) want.push_back((k - 1) * kSlots + 1);
  EXPECT_EQ(first_keys, want);
  // The freed pages were taken first, the last freed first.
  EXPECT_EQ(be(c.rows.at({freed[2], 0}), 1, 4), 1u);
  EXPECT_EQ(be(c.rows.at({freed[1], 0}), 1, 4), kSlots + 1);
  EXPECT_EQ(be(c.rows.at({freed[0], 0}), 1, 4), 2 * kSlots + 1);
}

// ---- Serial counter ---------------------------------------------------------------------------------

TEST_F(Vdb7Record, SerialCounterAndItsColumn) {
  make(40);
  uint32_t counter = 0;
  ASSERT_EQ(t()->ops->vdb_op_next_serial(t(), &counter), kStatusOk);
  EXPECT_EQ(counter, 1u);  // a new file's counter
  ASSERT_EQ(t()->ops->vdb_op_next_serial(t(), &counter), kStatusOk);
  EXPECT_EQ(counter, 2u);
  const struct {
    uint32_t position;
    StatusCode want;
  } positions[] = {{1, kV7StatusSerialPosition},
                   {38, kV7StatusSerialPosition},
                   {37, kStatusOk},
                   {2, kStatusOk},
                   {0, kStatusOk},
                   {5, kStatusOk}};
  for (const auto& p : positions) {
    EXPECT_EQ(t()->ops->vdb_op_set_serial(t(), 100, p.position), p.want) << p.position;
    EXPECT_EQ(t()->header_locked, 0);
  }
  EXPECT_EQ(get_be(file().data() + 28, 2), 5u);
  EXPECT_EQ(t()->ops->vdb_op_next_serial(t(), &counter), kV7StatusSerialRefused);
  // An insertion stores the counter at the column and advances it.
  RowId id{};
  ASSERT_EQ(insert(record_of(7, 40), &id), kStatusOk);
  ASSERT_EQ(insert(record_of(8, 40), &id), kStatusOk);
  Census c;
  ASSERT_TRUE(accounted(file(), 40, &c));
  EXPECT_EQ(get_be(file().data() + 24, 4), 102u);
  const Bytes f = file();
  EXPECT_EQ(get_be(&f[size_t{id.page} * kPage + 22 + 40 * id.slot + 4], 4), 101u);
}

// ---- Insertion undo -----------------------------------------------------------------------------

StatusCode duplicate_key(VdbTable*, const uint8_t*, RowId, int32_t* done) {
  *done = 0;
  return 0x0004000C;
}
StatusCode no_keys(VdbTable*, const uint8_t*, RowId, int32_t) { return kStatusOk; }

// A table with an index whose key step refuses the record: the file is
// byte for byte as before, whether the slot came from a new page, from a
// page's mark or from its free chain.
TEST_F(Vdb7Record, RefusedInsertionLeavesTheFileAsItWas) {
  Bytes spec(65, 0);
  spec[0] = 'N';
  put_be(&spec[1], 2, 2);
  spec[3] = 4;
  make(kRecord, spec);
  RowId id{};
  Vdb7KeyParts ok{};
  ok.insert_keys = [](VdbTable*, const uint8_t*, RowId, int32_t* done) -> StatusCode {
    *done = 1;
    return kStatusOk;
  };
  ok.delete_keys = no_keys;
  Vdb7KeyParts refuse{};
  refuse.insert_keys = duplicate_key;
  refuse.delete_keys = no_keys;
  const Vdb7KeyParts* old = vdb7_set_key_parts(&refuse);
  const auto attempt = [&](const char* where) {
    vdb7_set_key_parts(&refuse);
    const Bytes b = file();
    RowId none{};
    EXPECT_EQ(insert(record_of(77), &none), 0x0004000Cu) << where;
    EXPECT_EQ(file(), b) << where;
    vdb7_set_key_parts(&ok);
  };
  attempt("new page");
  std::vector<RowId> ids;
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(insert(record_of(10 + k), &id), kStatusOk);
    ids.push_back(id);
  }
  attempt("the mark");
  ASSERT_EQ(release(ids[1]), kStatusOk);
  attempt("the free chain");
  ASSERT_TRUE(accounted(file(), kRecord));
  vdb7_set_key_parts(old);
}

StatusCode refused_key_deletion(VdbTable*, const uint8_t*, RowId, int32_t) { return 0x000B0010; }

// A deletion's first write marks its slot and, where that write stays
// inside one 4 KB block, gives the slot its link on the page's free-slot
// chain. Either way a deletion whose key step fails leaves the file byte
// for byte as it was, and the chain ends as the deletions made it: the
// additions that follow take the slots last deleted first.
TEST_F(Vdb7Record, ADeletionChainsItsSlotWhereverItsFirstBytesLie) {
  constexpr uint32_t kTiny = 8;
  constexpr uint32_t kSlots8 = (kPage - kV7PageHeaderSize) / kTiny;
  constexpr uint32_t kAcross = (4094 - kV7PageHeaderSize) / kTiny;  // its mark and link run across 4096
  static_assert(kV7PageHeaderSize + kAcross * kTiny == 4094);
  Bytes keyed(65, 0);  // an index on bytes 2 to 5
  keyed[0] = 'N';
  put_be(&keyed[1], 2, 2);
  keyed[3] = 4;
  make(kTiny, keyed);
  std::vector<RowId> ids;
  for (uint32_t k = 0; k < kSlots8; ++k) {
    RowId id{};
    ASSERT_EQ(insert(record_of(k + 1, kTiny), &id), kStatusOk);
    ids.push_back(id);
  }
  const uint32_t page = ids[0].page;
  ASSERT_EQ(ids.back(), (RowId{page, kSlots8 - 1}));
  ASSERT_EQ(hdr(kV7FullChainHead), page);

  Vdb7KeyParts refuse{};
  refuse.delete_keys = refused_key_deletion;
  const Vdb7KeyParts* old = vdb7_set_key_parts(&refuse);
  for (const uint32_t slot : {3u, kAcross}) {
    const Bytes before = file();
    EXPECT_EQ(vdb7_delete_record(t(), ids[slot], 1, 0), 0x000B0010u) << slot;
    EXPECT_EQ(file(), before) << slot;
  }
  vdb7_set_key_parts(old);

  const uint32_t order[] = {3, kAcross - 1, kAcross, kAcross + 1, kSlots8 - 2};
  for (const uint32_t slot : order) ASSERT_EQ(vdb7_delete_record(t(), ids[slot], 1, 0), kStatusOk) << slot;
  EXPECT_EQ(hdr(kV7FullChainHead), 0u);
  EXPECT_EQ(hdr(kV7RoomChainHead), page);
  ASSERT_TRUE(accounted(file(), kTiny));
  for (size_t i = std::size(order); i-- > 0;) {
    RowId again{};
    ASSERT_EQ(insert(record_of(5000 + static_cast<uint32_t>(i), kTiny), &again), kStatusOk);
    EXPECT_EQ(again, ids[order[i]]);
  }
  EXPECT_EQ(hdr(kV7FullChainHead), page);
  ASSERT_TRUE(accounted(file(), kTiny));
}

// ---- In-place rewrite ------------------------------------------------------------------------------

class Vdb7Rewrite : public ::testing::Test {
 protected:
  // A table of 40-byte records with a CHAR column at 2 and BLOB columns at
  // offsets 9 (6 bytes) and 19 (8 bytes, as under VORN_BLOBSYM), open for writing.
  void SetUp() override {
    {
      test::NewTable n;
      ASSERT_EQ(table_file_create_t7(n.t, "/w.vdb", 2000, 40, nullptr, 0, 8, 100, 5, 7, nullptr, 0, 0), kStatusOk);
      ASSERT_EQ(n.t->ops->vdb_op_close(n.t), kStatusOk);
    }
    const struct {
      const char* name;
      char type;
      uint32_t position, length;
    } columns[] = {{"CODE", 'C', 2, 8}, {"MEMO", 'O', 10, 6}, {"PIC", 'Q', 20, 8}};
    std::vector<DictRecord> entries(3);
    for (size_t i = 0; i < entries.size(); ++i) {
      dict_record_clear(&entries[i]);
      std::snprintf(entries[i].dr_name, sizeof entries[i].dr_name, "%s", columns[i].name);
      entries[i].dr_type = columns[i].type;
      put_be(entries[i].dr_position, columns[i].position, 3);
      put_be(entries[i].dr_length, columns[i].length, 3);
      if (i + 1 < entries.size()) entries[i].dr_next = &entries[i + 1];
    }
    TableDefinition def{};
    def.td_columns = entries.data();
    def.td_schema_size = 4096;
    char path[] = "/w.vdb";
    def.td_path = path;
    ASSERT_EQ(table_schema_write(nullptr, &def), kStatusOk);
    ASSERT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
    ASSERT_EQ(vdb_table_open(t, 'W', "/w.vdb", 7, 0, 0), kStatusOk);
    memo = blob_columns_first(t);
    pic = memo->next;
  }
  void TearDown() override {
    if (t != nullptr) {
      t->ops->vdb_op_close(t);
      vdb_table_free(t);
    }
  }
  Bytes row(RowId id) {
    Bytes r(40);
    EXPECT_EQ(vdb7_read_row(t, id, r.data(), 40), kStatusOk);
    return r;
  }
  Bytes value(const Bytes& r, uint32_t offset) {
    std::vector<Bytes> pieces;
    uint32_t total = 0;
    auto collect = [](const uint8_t* b, uint32_t n, void* u) -> int {
      static_cast<std::vector<Bytes>*>(u)->emplace_back(b, b + n);
      return 1;
    };
    EXPECT_EQ(blob_read_cb(t, blob_id_get(&r[offset]), collect, &pieces, &total), kStatusOk);
    Bytes out;
    for (const Bytes& p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
  }
  // Frees the values the handle's changes let go (blob_release), as its
  // next flush of them does.
  void flush_released() {
    EXPECT_TRUE(blob_release_pending(t));
    ASSERT_EQ(vdb7_load_header(t, 1, 0), kStatusOk);
    EXPECT_EQ(blob_release_flush(t), kStatusOk);
    vdb7_end_update(t, kStatusOk);
    EXPECT_FALSE(blob_release_pending(t));
  }
  // Binds a value (an empty one at an address of its own), or unbinds.
  void bind(BlobColumn* c, const Bytes* v) {
    static const uint8_t nothing = 0;
    c->value = v == nullptr ? nullptr : v->empty() ? &nothing : v->data();
    c->value_length = v != nullptr ? static_cast<int32_t>(v->size()) : 0;
  }

  test::TempDir root{true};
  VdbTable* t = nullptr;
  BlobColumn* memo = nullptr;
  BlobColumn* pic = nullptr;
};

TEST_F(Vdb7Rewrite, RewriteKeepsReplacesAndClearsBlobColumns) {
  // A batch of one record writes its bound values with it.
  const Bytes memo1(100, 'm'), pic1(5000, 'p');
  bind(memo, &memo1);
  bind(pic, &pic1);
  Bytes r(40, 0);
  std::memcpy(&r[1], "KEY00001", 8);
  r[25] = 0xAB;  // byte 6 of the 8-byte reference field: the caller's
  r[26] = 0xCD;
  int32_t count = 1;
  ASSERT_EQ(t->ops->vdb_op_write_batch(t, RowId{}, &count, r.data(), 40), kStatusOk);
  ASSERT_EQ(count, 1);
  const RowId id{t->last_page, 0};
  Bytes stored = row(id);
  EXPECT_EQ(value(stored, 9), memo1);
  EXPECT_EQ(value(stored, 19), pic1);
  EXPECT_EQ(stored[25], 0xAB);
  EXPECT_EQ(stored[26], 0xCD);
  const BlobId old_pic = blob_id_get(&stored[19]);

  // Refused: a wrong length, a record not marked live.
  EXPECT_EQ(t->ops->vdb_op_write_record(t, id, ByteSpan{r.data(), 39}), kV7StatusBadRewrite);
  r[0] = 0xFF;
  EXPECT_EQ(t->ops->vdb_op_write_record(t, id, ByteSpan{r.data(), 40}), kV7StatusBadRewrite);
  r[0] = 0;
  // Nor a page outside the used pages: the header, or beyond the high-water page.
  const uint64_t size = test::file_bytes(root.file("w.vdb")).size();
  for (uint32_t page : {0u, 2u, get_be(t->header + 50, 4)}) {
    EXPECT_EQ(t->ops->vdb_op_write_record(t, RowId{page, 0}, ByteSpan{r.data(), 40}), kStatusRowIdBadPage) << page;
  }
  EXPECT_EQ(test::file_bytes(root.file("w.vdb")).size(), size);

  // MEMO unbound keeps its value, PIC gets a new one; the old one is let go
  // and freed by the handle's next flush of the values it holds.
  const Bytes pic2(70, 'q');
  bind(memo, nullptr);
  bind(pic, &pic2);
  std::memcpy(&r[1], "KEY00002", 8);
  std::memset(&r[9], 0x11, 6);  // whatever the caller's reference bytes say
  ASSERT_EQ(t->ops->vdb_op_write_record(t, id, ByteSpan{r.data(), 40}), kStatusOk);
  EXPECT_EQ(t->header_locked, 0);
  stored = row(id);
  EXPECT_EQ(Bytes(&stored[1], &stored[9]), Bytes(&r[1], &r[9]));
  EXPECT_EQ(value(stored, 9), memo1);
  EXPECT_EQ(value(stored, 19), pic2);
  std::vector<uint8_t> work(8192);
  EXPECT_EQ(blob_owner(t, old_pic, work.data(), nullptr, nullptr, nullptr), kStatusOk);  // kept until the flush
  ASSERT_NO_FATAL_FAILURE(flush_released());
  EXPECT_NE(blob_owner(t, old_pic, work.data(), nullptr, nullptr, nullptr), kStatusOk);  // chain freed

  // MEMO bound to an empty value: cleared, its slot freed.
  const Bytes empty;
  bind(memo, &empty);
  bind(pic, nullptr);
  const BlobId old_memo = blob_id_get(&stored[9]);
  ASSERT_EQ(t->ops->vdb_op_write_record(t, id, ByteSpan{r.data(), 40}), kStatusOk);
  stored = row(id);
  EXPECT_EQ(blob_id_is_null(blob_id_get(&stored[9])), 1);
  EXPECT_EQ(value(stored, 19), pic2);
  ASSERT_NO_FATAL_FAILURE(flush_released());
  EXPECT_NE(blob_owner(t, old_memo, work.data(), nullptr, nullptr, nullptr), kStatusOk);  // its page given back
  Census c;
  ASSERT_TRUE(accounted(test::file_bytes(root.file("w.vdb")), 40, &c));
  EXPECT_EQ(c.rows.size(), 1u);
}

// ---- A batch writer killed ----------------------------------------------------------------------

constexpr uint32_t kKillRecord = 100;

Bytes batch_record(uint32_t generation, uint32_t i) {
  Bytes r(kKillRecord);
  r[0] = 0;
  put_be(&r[1], generation, 4);
  put_be(&r[5], i, 4);
  for (uint32_t k = 9; k < kKillRecord; ++k) r[k] = static_cast<uint8_t>(generation * 7 + i * 13 + k);
  return r;
}

// Records of a batch: two whole pages and part of a third, so that a batch
// crosses pages (whole pages straight onto the full list, the rest into a
// page with room).
constexpr uint32_t kKillBatch = 2 * ((kPage - 22) / kKillRecord) + 38;

// Writes batches of kKillBatch records into /k.vdb until it is killed;
// args[0] is made after the first batch.
VORN_TEST_CHILD(batch_writer) {
  VdbTable* t = nullptr;
  if (vdb_table_new(nullptr, &t) != kStatusOk) return 1;
  if (vdb_table_open(t, 'W', "/k.vdb", 9, 0, 0) != kStatusOk) return 2;
  for (uint32_t g = 1;; ++g) {
    Bytes batch;
    for (uint32_t i = 0; i < kKillBatch; ++i) {
      const Bytes r = batch_record(g, i);
      batch.insert(batch.end(), r.begin(), r.end());
    }
    int32_t count = kKillBatch;
    if (t->ops->vdb_op_write_batch(t, RowId{}, &count, batch.data(), static_cast<int32_t>(batch.size())) != kStatusOk)
      return 3;
    if (g == 1) std::fopen(args.at(0).c_str(), "w");
  }
}

// A writer killed with SIGKILL while it loads batches leaves a file that
// reopens for writing and whose every live row is one whole record of a
// batch, never a mixture.
TEST(Vdb7RecordKill, WriterKilledMidBatchLeavesWholeRows) {
  test::TempDir root(true);
  {
    test::NewTable n;
    ASSERT_EQ(table_file_create_t7(n.t, "/k.vdb", 2000, kKillRecord, nullptr, 0, 8, 100, 5, 7, nullptr, 0, 0),
              kStatusOk);
    n.t->header[kV7AutoExtend] = 0x40 | 10;
    ASSERT_EQ(vdb7_write_header(n.t, false), kStatusOk);
    ASSERT_EQ(n.t->ops->vdb_op_close(n.t), kStatusOk);
  }
  const std::string started = root.file("started");
  test::Child child = test::spawn_child("batch_writer", {started});
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(started); }, std::chrono::seconds(30)));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  child.kill();
  EXPECT_EQ(child.wait(), 128 + 9);

  VdbTable* t = nullptr;
  ASSERT_EQ(vdb_table_new(nullptr, &t), kStatusOk);
  ASSERT_EQ(vdb_table_open(t, 'W', "/k.vdb", 7, 0, 0), kStatusOk);
  const Bytes f = test::file_bytes(root.file("k.vdb"));
  const uint32_t slots = (kPage - 22) / kKillRecord;
  uint32_t rows = 0;
  for (size_t p = 3; (p + 1) * kPage <= f.size(); ++p) {
    const uint8_t* page = f.data() + p * kPage;
    if (page[0] != 4) continue;
    const uint32_t used = std::min<uint32_t>(be(Bytes(page, page + 22), 20, 2), slots);
    for (uint32_t s = 0; s < used; ++s) {
      const uint8_t* r = page + 22 + s * kKillRecord;
      if (r[0] == 0xFF) continue;
      const Bytes got(r, r + kKillRecord);
      ASSERT_EQ(got, batch_record(be(got, 1, 4), be(got, 5, 4))) << "page " << p << " slot " << s;
      ++rows;
    }
  }
  EXPECT_GE(rows, kKillBatch);
  t->ops->vdb_op_close(t);
  vdb_table_free(t);
}

}  // namespace
}  // namespace vorn
