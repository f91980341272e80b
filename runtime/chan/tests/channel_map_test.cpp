// Mappings through channels, including a file shortened by another process
// while it is mapped.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/chan/channel.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

std::string digits(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('0' + i % 10);
  return s;
}

TEST(ChannelMap, ReadOnlyMappingOutlivesItsChannel) {
  test::TempDir root(true);
  test::write_file(root.file("m"), "mapped bytes");
  Channel* ch = chan_open("/m", CHAN_O_RDONLY, 0, nullptr);
  ASSERT_NE(ch, nullptr);
  FileMapping m{};
  const uint8_t *begin = nullptr, *end = nullptr;
  ASSERT_EQ(chan_map_readonly(ch, &m, &begin, &end), 1);
  EXPECT_EQ(end - begin, 12);
  chan_close(ch);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(begin), 12), "mapped bytes");
  mapping_close(&m);
  EXPECT_EQ(m.view, nullptr);
  EXPECT_EQ(m.mapping, nullptr);
}

TEST(ChannelMap, AccessDecidesWhichMapCallApplies) {
  test::TempDir root(true);
  test::write_file(root.file("m"), digits(100));
  struct Row {
    uint32_t oflags;
    int read_ok;
    int write_ok;
    int readonly_ok;
  } rows[] = {{CHAN_O_RDONLY, 1, 0, 1}, {CHAN_O_RDWR, 0, 1, 1}, {CHAN_O_WRONLY, 0, 1, 0}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.oflags);
    Channel* ch = chan_open("/m", r.oflags, 0, nullptr);
    ASSERT_NE(ch, nullptr);
    void* view = nullptr;
    FileMapping a{}, b{}, c{};
    EXPECT_EQ(chan_map_read(ch, &a, &view, 10), r.read_ok);
    EXPECT_EQ(chan_map_write(ch, &b, &view, 10), r.write_ok);
    const uint8_t *begin, *end;
    EXPECT_EQ(chan_map_readonly(ch, &c, &begin, &end), r.readonly_ok);
    mapping_close(&a);
    mapping_close(&b);
    mapping_close(&c);
    chan_close(ch);
  }
}

TEST(ChannelMap, OwnMappingWritesThroughAndIsReleasedAtClose) {
  test::TempDir root(true);
  test::write_file(root.file("m"), digits(10));
  Channel* ch = chan_open("/m", CHAN_O_RDWR, 0, nullptr);
  void* view = nullptr;
  ASSERT_EQ(chan_map_write(ch, nullptr, &view, 10), 1);
  EXPECT_TRUE(ch->flags & CHAN_MAPPED);
  EXPECT_EQ(ch->view, view);
  std::memcpy(view, "AB", 2);
  char buf[3] = {};
  EXPECT_EQ(chan_pread(ch, 0, buf, 2), 2);
  EXPECT_STREQ(buf, "AB");
  EXPECT_EQ(chan_close(ch), 0);
  EXPECT_EQ(test::read_file(root.file("m")), "AB23456789");
}

TEST(ChannelMap, WindowsAreClampedToTheMaximum) {
  test::TempDir root(true);
  test::write_file(root.file("w"), digits(9000));
  Channel* ch = chan_open("/w", CHAN_O_RDWR, 0, nullptr);
  struct Row {
    uint32_t length;
    uint64_t offset;
    uint64_t maximum;
    uint32_t mapped;
  } rows[] = {
      {50, 100, 120, 20},     // cut at the maximum
      {50, 100, 9000, 50},    // inside
      {10, 8195, 9000, 10},   // not on a page boundary, second page
      {50, 120, 120, 0},      // nothing left
      {50, 200, 120, 0},      // past the maximum: nothing, not a huge window
  };
  FileMapping m{};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.offset);
    mapping_close(&m);  // each maximum makes its own mapping object
    void* view = nullptr;
    EXPECT_EQ(chan_map_window(ch, &m, &view, r.length, r.offset, r.maximum), r.mapped);
    if (r.mapped > 0) {
      ASSERT_NE(view, nullptr);
      EXPECT_EQ(std::string(static_cast<char*>(view), r.mapped), digits(9000).substr(r.offset, r.mapped));
    }
  }
  mapping_close(&m);
  // A read/write window copies the data into the file, clamped the same way.
  FileMapping w{};
  EXPECT_EQ(chan_map_write_window(ch, &w, "XYZ", 3, 8998, 9000), 2);
  mapping_close(&w);
  char tail[3] = {};
  EXPECT_EQ(chan_pread(ch, 8997, tail, 3), 3);
  EXPECT_EQ(std::string(tail, 3), "7XY");
  chan_close(ch);
}

// A file deleted when closed goes with the last of its channel and its
// mappings, however the two are closed, and a mapping leaves nothing behind
// that could delete the file's name later.
TEST(ChannelMap, DeleteOnCloseFileGoesWithTheLastOfChannelAndMapping) {
  enum Order { kOwnMapping, kMappingFirst, kChannelFirst };
  for (Order order : {kOwnMapping, kMappingFirst, kChannelFirst}) {
    SCOPED_TRACE(order);
    test::TempDir root(true);
    Channel* ch = chan_open("/scratch", CHAN_O_RDWR | CHAN_O_CREAT | CHAN_O_DELETE_ON_CLOSE, 0666, nullptr);
    ASSERT_NE(ch, nullptr);
    ASSERT_EQ(chan_write(ch, "0123456789", 10), 10);
    FileMapping m{};
    void* view = nullptr;
    ASSERT_EQ(chan_map_write(ch, order == kOwnMapping ? nullptr : &m, &view, 10), 1);
    if (order == kMappingFirst) mapping_close(&m);
    chan_close(ch);
    if (order == kChannelFirst) {
      EXPECT_TRUE(fs::exists(root.file("scratch"))) << "the mapping still holds the file";
      mapping_close(&m);
    }
    EXPECT_FALSE(fs::exists(root.file("scratch")));
    // A file of the same name made afterwards is left alone by later closes.
    test::write_file(root.file("scratch"), "keep");
    Channel* other = chan_open("/other", CHAN_O_RDWR | CHAN_O_CREAT, 0666, nullptr);
    ASSERT_NE(other, nullptr);
    Channel* copy = chan_dup(other);
    chan_close(other);
    chan_close(copy);
    EXPECT_EQ(test::read_file(root.file("scratch")), "keep");
  }
}

VORN_TEST_CHILD(truncate_file) {
  Channel* ch = chan_open(args[0].c_str(), CHAN_O_RDWR, 0, nullptr);
  if (ch == nullptr) return 1;
  int ok = chan_truncate(ch, 0);
  chan_close(ch);
  return ok == 1 ? 0 : 2;
}

TEST(ChannelMap, FileShortenedByAnotherProcessReadsAsAnErrorNotACrash) {
  test::TempDir root(true);
  const size_t size = 3 * system_page_size();
  test::write_file(root.file("t"), std::string(size, 'x'));
  Channel* ch = chan_open("/t", CHAN_O_RDONLY, 0, nullptr);
  FileMapping m{};
  const uint8_t *begin, *end;
  ASSERT_EQ(chan_map_readonly(ch, &m, &begin, &end), 1);
  EXPECT_EQ(begin[0], 'x');
  EXPECT_EQ(chan_map_damaged(begin), 0);
  auto child = test::spawn_child("truncate_file", {"/t"});
  ASSERT_EQ(child.wait(), 0);
  // The pages past the new end read as zeros and the view says so.
  EXPECT_EQ(begin[size - 1], 0);
  EXPECT_EQ(chan_map_damaged(begin), 1);
  mapping_close(&m);
  chan_close(ch);

  // Mappings made afterwards work as before.
  test::write_file(root.file("a"), std::string(size, 'y'));
  EXPECT_EQ(files_equal("/a", "/a"), 1);
}

}  // namespace
}  // namespace vorn
