// Channel records and opening: every name form of chan_open, the open errors,
// temporary files, the list, the creation mask and the file helpers.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/chan/channel.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// A failed read ends the loop just as the end of the data does, so the caller gets what came
// before and cannot tell the two apart. Data longer than 64 bytes is gathered over several reads.
std::string read_all(Channel* ch) {
  std::string out;
  char buf[64];
  for (;;) {
    long n = chan_read(ch, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // Only the pointer to the name is kept, so the name must outlive the guard; string literals do.
  // The old value is copied, so later calls of set cannot disturb it.
  explicit EnvGuard(const char* name) : name_(name) {
    const char* v = env_get(name);
    // Keeps a variable that was not set apart from one set to an empty string; old_ is empty in
    // both cases.
    had_ = v != nullptr;
    if (had_) old_ = v;
  }
  ~EnvGuard() {
    if (had_)
      env_put(name_, std::strlen(name_), old_.c_str(), old_.size());
    else
      env_put(name_, std::strlen(name_), nullptr, 0);
  }
  void set(const std::string& v) { env_put(name_, std::strlen(name_), v.c_str(), v.size()); }

 private:
  const char* name_;
  bool had_;
  std::string old_;
};

// One row of the table below. A null write skips the writing step, and write_result then plays no
// part.
struct OpenCase {
  const char* label;
  const char* fixture;  // bytes of root/t.txt before the open; null: no file
  const char* name;
  uint32_t oflags;
  const char* write;   // written once after the open
  long write_result;   // what chan_write returns
  const char* read;    // what a read from position 0 returns; null: the read fails with errno 9
  const char* on_disk; // root/t.txt afterwards; null: not looked at
  // Checked as a subset: further bits in the record do not fail the row, and 0 demands nothing.
  uint32_t flags;      // flag bits the record must carry
};

// Each row runs in its own root: lay down the fixture, open, try one write, go back to the start,
// read everything, close, and only then look at the bytes on disk.
TEST(ChannelOpen, EveryNameFormOpensReadsAndWritesAsItsFlagsSay) {
  // A literal name carries its own data: four slashes and five more characters are skipped and the
  // rest is read, so "////12345abc" gives "abc". "////1" ends inside that prefix and reads as
  // empty.
  const OpenCase cases[] = {
      {"read-only file", "hello", "/t.txt", CHAN_O_RDONLY, "x", -1, "hello", "hello", CHAN_READABLE},
      {"create read-write", nullptr, "/t.txt", CHAN_O_RDWR | CHAN_O_CREAT, "abc", 3, "abc", "abc",
       CHAN_READABLE | CHAN_WRITABLE},
      {"truncate write-only", "old data", "/t.txt", CHAN_O_WRONLY | CHAN_O_TRUNC, "new", 3, nullptr, "new",
       CHAN_WRITABLE},
      {"create and truncate", "zzzz", "/t.txt", CHAN_O_RDWR | CHAN_O_CREAT | CHAN_O_TRUNC, "q", 1, "q", "q",
       CHAN_READABLE | CHAN_WRITABLE},
      {"append", "ab", "/t.txt", CHAN_O_WRONLY | CHAN_O_APPEND, "cd", 2, nullptr, "abcd",
       CHAN_WRITABLE | CHAN_APPEND},
      {"backslashes and case", "x", "\\T.TXT", CHAN_O_RDONLY, nullptr, 0, "x", "x", CHAN_READABLE},
      // The second read-write form marks the record but asks the system for reading only.
      {"read-write second form", "hi", "/t.txt", CHAN_O_RDWR2, "x", 0, "hi", "hi", CHAN_READABLE | CHAN_WRITABLE},
      {"both access bits", "hi", "/t.txt", 3, "x", -1, nullptr, "hi", 0},
      {"text wins over binary", nullptr, "/t.txt", CHAN_O_RDWR | CHAN_O_CREAT | CHAN_O_TEXT | CHAN_O_BINARY, "a\nb",
       4, "a\nb", "a\r\nb", CHAN_TEXT},
      {"NUL device", nullptr, "/dev/nul", CHAN_O_RDWR, "abc", 3, "", nullptr, CHAN_READABLE | CHAN_WRITABLE},
      {"NUL device, capitals and one more l", nullptr, "/DEV/NULL", CHAN_O_WRONLY, "abc", 3, nullptr, nullptr,
       CHAN_WRITABLE},
      {"literal", nullptr, "////12345abc", CHAN_O_RDONLY, "x", -1, "abc", nullptr, CHAN_LITERAL | CHAN_READABLE},
      {"literal shorter than its prefix", nullptr, "////1", CHAN_O_RDONLY, nullptr, 0, "", nullptr, CHAN_LITERAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir root(true);
    if (c.fixture != nullptr) {
      ASSERT_TRUE(test::write_file(root.file("t.txt"), c.fixture));
    }
    Channel* ch = chan_open(c.name, c.oflags, 0666, nullptr);
    ASSERT_NE(ch, nullptr) << "errno " << errno;
    EXPECT_EQ(ch->flags & c.flags, c.flags);
    if (c.write != nullptr) {
      // Cleared so that an error number left by an earlier call cannot satisfy the check below.
      errno = 0;
      // The result counts bytes as stored, not as passed in. The text row passes the 3 bytes of
      // "a\nb" and expects 4, because the line end goes to disk as "\r\n"; reading turns it back
      // into "\n".
      EXPECT_EQ(chan_write(ch, c.write, std::strlen(c.write)), c.write_result);
      if (c.write_result < 0) {
        EXPECT_EQ(errno, CHAN_EBADF);
      }
    }
    // The write left the position at its end, so without this the "abc" row would read back
    // nothing. Literals and the NUL device are no files and are left as they are; nothing has been
    // read from the literal yet.
    if (!(ch->flags & CHAN_LITERAL) && ch->handle.kind == plat::PlatKind::kFile) chan_seek(ch, 0, 0, 0);
    if (c.read != nullptr) {
      EXPECT_EQ(read_all(ch), c.read);
    } else {
      char b;
      errno = 0;
      EXPECT_EQ(chan_read(ch, &b, 1), -1);
      EXPECT_EQ(errno, CHAN_EBADF);
    }
    // The file is compared after the close, so the check covers what the channel finally leaves
    // behind.
    chan_close(ch);
    if (c.on_disk != nullptr) {
      EXPECT_EQ(test::read_file(root.file("t.txt")), c.on_disk);
    }
  }
}

// The NUL device is found whatever the case of its letters and with one further l of either case.
// The record then carries a fixed name instead of the one passed in. The five characters after a
// literal's slashes need not be digits.
TEST(ChannelOpen, SpecialNamesCarryTheirRecordNames) {
  test::TempDir root(true);
  struct Row {
    const char* name;
    const char* record_name;
  } rows[] = {{"/dev/nul", "NUL"}, {"/Dev/Nul", "NUL"}, {"/dev/nulL", "NUL"}, {"////abcdeTEXT", "literal"}};
  for (const auto& r : rows) {
    Channel* ch = chan_open(r.name, CHAN_O_RDONLY, 0, nullptr);
    ASSERT_NE(ch, nullptr) << r.name;
    EXPECT_STREQ(ch->name, r.record_name);
    chan_close(ch);
  }
  // Any other character after "/dev/nul" is an ordinary file name.
  fs::create_directories(root.file("dev"));
  ASSERT_TRUE(test::write_file(root.file("dev/nulx"), "file"));
  Channel* ch = chan_open("/dev/nulx", CHAN_O_RDONLY, 0, nullptr);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(read_all(ch), "file");
  chan_close(ch);
}

// Every row must fail with its own error number, leave the number of records unchanged and leave
// the existing file's bytes alone. The last point matters most for the row that asks for both
// exclusive creation and truncation: it must be refused before anything is emptied.
TEST(ChannelOpen, FailuresGiveErrnoAndLeaveNoRecord) {
  struct Row {
    const char* label;
    const char* name;
    uint32_t oflags;
    int err;
  } rows[] = {
      {"missing file", "/missing.txt", CHAN_O_RDONLY, CHAN_ENOENT},
      {"missing folder on the way", "/no/such/dir/f", CHAN_O_RDWR | CHAN_O_CREAT, CHAN_ENOENT},
      {"truncating a missing file", "/missing.txt", CHAN_O_WRONLY | CHAN_O_TRUNC, CHAN_ENOENT},
      {"overlapped never creates", "/missing.txt", CHAN_O_RDWR | CHAN_O_CREAT | CHAN_O_OVERLAPPED, CHAN_ENOENT},
      {"exclusive create of an existing file", "/exists.txt", CHAN_O_RDWR | CHAN_O_CREAT | CHAN_O_EXCL, CHAN_EEXIST},
      {"exclusive wins over truncate", "/exists.txt", CHAN_O_RDWR | CHAN_O_CREAT | CHAN_O_TRUNC | CHAN_O_EXCL,
       CHAN_EEXIST},
      {"a folder", "/folder", CHAN_O_RDONLY, CHAN_EACCES},
      {"a name on another machine", "\\\\host\\share\\f", CHAN_O_RDONLY, CHAN_EACCES},
      {"a pipe nobody serves", "\\\\.\\pipe\\nobody", CHAN_O_RDWR, CHAN_ENOENT},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    test::TempDir root(true);
    ASSERT_TRUE(test::write_file(root.file("exists.txt"), "keep"));
    fs::create_directory(root.file("folder"));
    // The count is compared rather than expected to be a fixed number, as the list also holds the
    // standard records.
    int before = chan_count();
    errno = 0;
    EXPECT_EQ(chan_open(r.name, r.oflags, 0666, nullptr), nullptr);
    EXPECT_EQ(errno, r.err);
    EXPECT_EQ(chan_count(), before);
    EXPECT_EQ(test::read_file(root.file("exists.txt")), "keep");
  }
}

TEST(ChannelOpen, LiteralReadsInPiecesThenEndsAndClosesWithMinusOne) {
  Channel* ch = chan_open("////12345hello", CHAN_O_RDONLY, 0, nullptr);
  ASSERT_NE(ch, nullptr);
  char buf[8];
  long got[4];
  // The five bytes of "hello" come in pieces of two, so the results are 2, 2, 1 and then 0 at the
  // end.
  for (long& g : got) g = chan_read(ch, buf, 2);
  EXPECT_EQ(got[0], 2);
  EXPECT_EQ(got[1], 2);
  EXPECT_EQ(got[2], 1);
  EXPECT_EQ(got[3], 0);
  // The third read put its single byte at the front of the buffer, and the read that returned 0
  // left it there.
  EXPECT_EQ(buf[0], 'o');
  int before = chan_count();
  // A literal has no system handle to close, so -1 is the normal result here; the record still
  // leaves the list, as the count shows.
  EXPECT_EQ(chan_close(ch), -1);
  EXPECT_EQ(chan_count(), before - 1);
}

TEST(ChannelOpen, TemporaryFileLivesInTheWorkspaceUntilClosed) {
  test::TempDir root(true);
  fs::create_directory(root.file("work"));
  EnvGuard ws("WORKSPACE");
  ws.set("/work");
  // A null name asks for a temporary file, which is made in the folder that WORKSPACE gives, seen
  // from the test's root.
  Channel* ch = chan_open(nullptr, CHAN_O_RDWR | CHAN_O_CREAT, 0666, nullptr);
  ASSERT_NE(ch, nullptr);
  // Copied because the name is needed after the close, when the record is gone.
  std::string name = fs::path(ch->name).filename().string();
  EXPECT_EQ(name.substr(0, 3), "VCC");
  EXPECT_EQ(name.substr(name.size() - 4), ".TMP");
  EXPECT_EQ(std::string(ch->name).rfind("/work/", 0), 0u) << ch->name;
  EXPECT_TRUE(fs::exists(root.file("work/" + name)));
  EXPECT_EQ(chan_write(ch, "scratch", 7), 7);
  // A read of no bytes returns 0 and accepts a null buffer.
  EXPECT_EQ(chan_pread(ch, 0, nullptr, 0), 0);
  char buf[8] = {};
  // Eight bytes are asked for and seven exist. The last byte of the buffer stays zero and ends the
  // string for the comparison below.
  EXPECT_EQ(chan_pread(ch, 0, buf, sizeof buf), 7);
  EXPECT_STREQ(buf, "scratch");
  EXPECT_EQ(chan_close(ch), 0);
  EXPECT_FALSE(fs::exists(root.file("work/" + name)));
  EXPECT_TRUE(fs::is_empty(root.file("work")));
}

TEST(ChannelOpen, TemporaryFileInAFreshRootGoesToItsTemporaryFolderMadeOnDemand) {
  test::TempDir root(true);
  test::EnvVar ws("WORKSPACE", nullptr);
  test::EnvVar tmpdir("TMPDIR", nullptr);
  // Makes sure that the folder found later was made by the open and not by the test's setup.
  ASSERT_FALSE(fs::exists(root.file("tmp")));
  Channel* ch = chan_open(nullptr, CHAN_O_RDWR | CHAN_O_CREAT, 0666, nullptr);
  ASSERT_NE(ch, nullptr) << errno;
  EXPECT_EQ(std::string(ch->name).rfind("/tmp/VCC", 0), 0u) << ch->name;
  EXPECT_TRUE(fs::is_directory(root.file("tmp")));
  // The sticky bit keeps users of a shared folder from removing each other's files.
  EXPECT_EQ(fs::status(root.file("tmp")).permissions() & fs::perms::sticky_bit, fs::perms::sticky_bit);
  EXPECT_EQ(chan_close(ch), 0);
}

TEST(ChannelOpen, TemporaryFolderOverrideComesFirst) {
  test::TempDir root(true);
  fs::create_directory(root.file("over"));
  fs::create_directory(root.file("work"));
  EnvGuard ws("WORKSPACE");
  ws.set("/work");
  static const char kOverride[] = "/over";
  set_temp_dir(kOverride);
  char buf[300];
  // With a last argument of 1 the call gives just the folder; with 0 it makes a new file there and
  // gives its name.
  EXPECT_STREQ(temp_file_name(buf, sizeof buf, 1), "/over");
  temp_file_name(buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf).rfind("/over/VCC", 0), 0u) << buf;
  EXPECT_TRUE(fs::exists(root.path() + buf));  // the name is made as a file
  // Without the override the folder comes from WORKSPACE again, as the next line shows. Left in
  // place, it would steer the tests that run afterwards.
  set_temp_dir(nullptr);
  // Four bytes hold three characters of "/work" and the closing zero.
  EXPECT_STREQ(temp_file_name(buf, 4, 1), "/wo");  // cut to the buffer
}

TEST(ChannelOpen, TemporaryNameThatDoesNotFitTheBufferMakesNoFile) {
  test::TempDir root(true);
  fs::create_directory(root.file("over"));
  fs::create_directory(root.file("ov"));  // what the folder's name cut short would name
  static const char kOverride[] = "/over";
  set_temp_dir(kOverride);
  // Sizes too small for the folder, and for the file's name in it.
  for (size_t size : {size_t{4}, size_t{12}}) {
    // Size 4 has room for just "/ov", the second folder's name. Size 12 holds "/over" but not a
    // file in it: "/over/", "VCC" and ".TMP" alone take 13 characters.
    SCOPED_TRACE(size);
    char buf[32];
    // Filled with a visible character so that zeros already in the buffer cannot pass for the
    // empty result.
    std::memset(buf, '?', sizeof buf);
    EXPECT_STREQ(temp_file_name(buf, size, 0), "");
  }
  set_temp_dir(nullptr);
  EXPECT_TRUE(fs::is_empty(root.file("over")));
  EXPECT_TRUE(fs::is_empty(root.file("ov")));
}

// Both flags are held to the same rule: the file goes with the last channel on it, not with the
// first close.
TEST(ChannelOpen, DeleteOnCloseFlagsRemoveTheFileAtClose) {
  for (uint32_t flag : {CHAN_O_TEMPORARY, CHAN_O_DELETE_ON_CLOSE}) {
    test::TempDir root(true);
    Channel* ch = chan_open("/scratch.vdb", CHAN_O_RDWR | CHAN_O_CREAT | CHAN_O_EXCL | flag, 0666, nullptr);
    ASSERT_NE(ch, nullptr);
    EXPECT_TRUE(fs::exists(root.file("scratch.vdb")));
    Channel* dup = chan_dup(ch);
    ASSERT_NE(dup, nullptr);
    chan_close(ch);
    EXPECT_TRUE(fs::exists(root.file("scratch.vdb"))) << "a duplicate still holds the file";
    chan_close(dup);
    EXPECT_FALSE(fs::exists(root.file("scratch.vdb")));
  }
}

TEST(ChannelOpen, CreationModeIsMaskedByTheChannelMaskAndTheProcessUmask) {
  test::TempDir root(true);
  // The process umask, read from a file made with 0666.
  { std::ofstream(root.file("probe")) << ""; }
  // The probe is made without execute bits, so these always count as masked: a umask of 022 gives
  // a probe of 0644 and a value of 0133. The rows' modes must therefore hold no execute bits.
  auto process_umask = ~static_cast<unsigned>(fs::status(root.file("probe")).permissions()) & 0777u;
  EnvGuard env("UMASK");
  uint32_t saved = umask_get();
  // The text is read as octal. Text with a stray character, such as "777x", or a value above 0777,
  // such as "1000", gives a mask of 0.
  struct Row {
    const char* umask_text;
    uint32_t expect_mask;
    uint32_t mode;
  } rows[] = {{"027", 027, 0666}, {"0", 0, 0666}, {"777x", 0, 0644}, {"1000", 0, 0600}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.umask_text);
    // Clears the mask of the row before, so that 027 cannot linger into rows that expect 0.
    umask_set(0);
    env.set(r.umask_text);
    // The variable's text is returned even when it is no usable mask.
    EXPECT_STREQ(umask_from_env(), r.umask_text);
    EXPECT_EQ(umask_get(), r.expect_mask);
    // A mode applies only when a file is created, so the last row's file has to go first.
    fs::remove(root.file("m"));
    Channel* ch = chan_open("/m", CHAN_O_RDWR | CHAN_O_CREAT, r.mode, nullptr);
    ASSERT_NE(ch, nullptr);
    chan_close(ch);
    auto perms = static_cast<unsigned>(fs::status(root.file("m")).permissions()) & 0777u;
    // In the first row 0666 without the bits of 027 is 0640, and a process umask of 022 takes
    // nothing more away.
    EXPECT_EQ(perms, r.mode & ~r.expect_mask & ~process_umask);
  }
  // 512 is 01000 in octal, the first value above the largest mask, 0777.
  EXPECT_EQ(umask_set(512), 0u);  // refused: returns the mask and keeps it
  EXPECT_EQ(umask_get(), 0u);
  umask_set(saved);
}

// New records go in at the front, so following next leads from the newest to the three standard
// records. Literals are used because they need no file.
TEST(ChannelList, NewestFirstWithTheStandardRecordsAtTheOldEnd) {
  test::TempDir root(true);
  int before = chan_count();
  Channel* a = chan_open("////12345a", 0, 0, nullptr);
  Channel* b = chan_open("////12345b", 0, 0, nullptr);
  EXPECT_EQ(chan_first(), b);
  EXPECT_EQ(b->next, a);
  EXPECT_EQ(a->prev, b);
  EXPECT_EQ(chan_count(), before + 2);
  Channel* last = chan_first();
  while (last->next != nullptr) last = last->next;
  EXPECT_STREQ(last->name, "stderr");
  EXPECT_STREQ(last->prev->name, "stdout");
  EXPECT_STREQ(last->prev->prev->name, "stdin");
  EXPECT_EQ(last->prev->prev->flags, CHAN_STATIC | CHAN_READABLE | CHAN_STDIN);
  chan_close(a);
  // With the first literal gone, the second must link straight to stdin. This holds only while no
  // other channel is open, so a test that leaves one behind makes this one fail.
  EXPECT_EQ(b->next, last->prev->prev);
  chan_discard(b);
  EXPECT_EQ(chan_count(), before);
}

// The record to move sits between two others, so both neighbours' links have to follow it to its
// new address.
TEST(ChannelList, RelocateMovesTheRecordAndItsNameAndMendsTheLinks) {
  Channel* older = chan_open("////12345o", 0, 0, nullptr);
  Channel* ch = chan_open("////12345m", 0, 0, nullptr);
  chan_set_name(ch, "moved-name");
  Channel* newer = chan_open("////12345n", 0, 0, nullptr);
  // Names are shorter than a record; copy a record's worth only for records.
  auto relocate = [](void* block, void* arg) -> void* {
    // The callback is handed the record as well as its name. The argument is the record's old
    // address, which tells the two blocks apart and so gives the size to copy.
    auto* rec = static_cast<Channel*>(arg);
    size_t size = block == rec ? sizeof(Channel) : std::strlen(static_cast<char*>(block)) + 1;
    void* moved = heap_alloc2(size);
    std::memcpy(moved, block, size);
    heap_free2(block);
    return moved;
  };
  // The record is passed twice, once as the one to move and once as the callback's argument. The
  // old block is freed on the way, so from here on only the returned pointer may be used.
  Channel* moved = chan_relocate(ch, ch, relocate);
  EXPECT_EQ(newer->next, moved);
  EXPECT_EQ(older->prev, moved);
  EXPECT_STREQ(moved->name, "moved-name");
  chan_close(newer);
  chan_close(moved);
  chan_close(older);
}

TEST(ChannelRecords, DupSharesTheFileWithItsOwnHandle) {
  test::TempDir root(true);
  ASSERT_TRUE(test::write_file(root.file("d"), "0123456789"));
  Channel* ch = chan_open("/d", CHAN_O_RDWR | CHAN_O_TEXT, 0, nullptr);
  ASSERT_NE(ch, nullptr);
  Channel* dup = chan_dup(ch);
  ASSERT_NE(dup, nullptr);
  EXPECT_STREQ(dup->name, "/d");
  // The same text at a different address: each record has its own name, and closing one leaves the
  // other's usable.
  EXPECT_NE(dup->name, ch->name);
  // CHAN_WAS_READ is left out of the comparison, so the two records may differ in it.
  EXPECT_EQ(dup->flags & ~CHAN_WAS_READ, ch->flags & ~CHAN_WAS_READ);
  EXPECT_NE(chan_fd(dup), chan_fd(ch));
  chan_close(ch);
  char buf[4] = {};
  // The original is already closed, so this read shows that the duplicate's handle works by
  // itself.
  EXPECT_EQ(chan_pread(dup, 6, buf, 3), 3);
  EXPECT_STREQ(buf, "678");
  chan_close(dup);
  // Records without an OS object have nothing to duplicate.
  Channel* lit = chan_open("////12345x", 0, 0, nullptr);
  errno = 0;
  EXPECT_EQ(chan_dup(lit), nullptr);
  EXPECT_EQ(errno, CHAN_EBADF);
  chan_close(lit);
}

TEST(ChannelHelpers, FilesEqualTouchAndDelete) {
  test::TempDir root(true);
  test::write_file(root.file("a"), "same bytes here");
  test::write_file(root.file("b"), "same bytes here");
  // As long as the first two files, so only comparing the bytes can tell it apart.
  test::write_file(root.file("c"), "same bytes HERE");
  test::write_file(root.file("e1"), "");
  test::write_file(root.file("e2"), "");
  fs::create_directory(root.file("tmp"));  // a temporary folder, so that a missing name could make a file
  // The result is 1 for equal files, 0 for different ones and 2 when either name is null or
  // missing.
  struct Row {
    const char* a;
    const char* b;
    int result;
  } rows[] = {{"/a", "/a", 1}, {"/a", "/b", 1}, {"/a", "/c", 0}, {"/a", "/e1", 0},
              {"/e1", "/e2", 1}, {"/a", "/missing", 2}, {"/missing", "/a", 2},
              {nullptr, "/e1", 2}, {"/e1", nullptr, 2}};
  int before = chan_count();
  for (const auto& r : rows)
    EXPECT_EQ(files_equal(r.a, r.b), r.result) << (r.a ? r.a : "(null)") << " " << (r.b ? r.b : "(null)");
  // The rows that fail on one side must also close the channel of the other.
  EXPECT_EQ(chan_count(), before);

  auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
  fs::last_write_time(root.file("a"), old_time);
  EXPECT_EQ(file_touch("/a"), 1);
  // The file was set back 48 hours, so its new time must be less than an hour old. The hour leaves
  // room for small differences between clocks.
  EXPECT_GT(fs::last_write_time(root.file("a")), old_time + std::chrono::hours(47));
  EXPECT_EQ(file_touch("/missing"), 0);

  Channel* ch = chan_open("/c", CHAN_O_RDONLY, 0, nullptr);
  ASSERT_NE(ch, nullptr);
  EXPECT_EQ(chan_file_size(ch), 15u);
  // The name disappears while the channel is still open; the close afterwards only lets go of the
  // record.
  EXPECT_EQ(chan_delete_file(ch), 1);
  EXPECT_FALSE(fs::exists(root.file("c")));
  chan_close(ch);
}

// Records that did not open a file by their name delete nothing, not even a
// file that happens to carry the record's name in the current folder.
TEST(ChannelHelpers, DeleteFileLeavesFilesNamedLikeRecordsThatAreNoFiles) {
  test::TempDir root(true);
  // The current folder belongs to the whole process. It is moved to the root so that a bare record
  // name would lead to the file made below, and put back at the end.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(root.path());
  // Four kinds of record that stand for no named file: a literal, an anonymous record, the NUL
  // device and the server end of a pipe.
  Channel* records[] = {chan_open("////12345abc", CHAN_O_RDONLY, 0, nullptr), chan_new_anon(),
                        chan_open("/dev/nul", CHAN_O_RDWR, 0, nullptr),
                        chan_open("keep", CHAN_O_RDWR | CHAN_O_PIPE_SERVER, 0600, nullptr)};
  for (Channel* ch : records) {
    ASSERT_NE(ch, nullptr);
    SCOPED_TRACE(ch->name);
    // Made after the record was opened, under whatever name the record carries, so a deletion by
    // name alone would hit it.
    test::write_file(root.file(ch->name), "precious");
    EXPECT_EQ(chan_delete_file(ch), 0);
    EXPECT_EQ(test::read_file(root.file(ch->name)), "precious");
    chan_close(ch);
  }
  fs::current_path(old_cwd);
}

TEST(ChannelStd, StandardRecordsFetchTheirHandles) {
  EXPECT_EQ(chan_init_std(), 1);
  EXPECT_EQ(chan_fd(chan_stdin()), 0);
  EXPECT_EQ(chan_fd(chan_stdout()), 1);
  EXPECT_EQ(chan_fd(chan_stderr()), 2);
  EXPECT_TRUE(chan_stdout()->handle.inherit);
  // Closing a static record leaves it alive; it is never freed.
  EXPECT_EQ(chan_stderr()->flags & CHAN_OWNS_HANDLE, 0u);
}

// Run in a process of its own, because in the test process an earlier test may already have
// fetched the handle. It exits with 0 only if all four bytes were written.
VORN_TEST_CHILD(write_stdout) {
  // Writes through the standard-output record before any explicit fetch.
  return stdout_write("out\n", 4) == 4 ? 0 : 1;
}

TEST(ChannelStd, StdoutWriteFetchesTheHandleOnFirstUse) {
  auto child = test::spawn_child("write_stdout");
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace vorn
