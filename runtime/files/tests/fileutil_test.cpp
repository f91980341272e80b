/*
 * Checks the helpers that tell facts about a file, by path or from an open channel, and those that
 * take in a whole file, by mapping it or by loading it into heap memory. Library paths such as
 * "/d" or "C:\d" resolve under the temporary root, where the files were made natively. The loading
 * tests also depend on process-wide state: the remembered installation directory, environment
 * variables and the configuration hook. They set that state before a call and clear or restore it
 * at the end. Text from load_text_file belongs to the caller, who frees it with heap_free.
 */
#include "runtime/files/fileutil.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/files/searchpath.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

TEST(StatPath, DirectoriesFilesAndMissingPaths) {
  test::TempDir root(true);
  fs::create_directories(root.file("d"));
  ASSERT_TRUE(test::write_file(root.file("d/f.txt"), "12345"));
  StatInfo st;
  ASSERT_EQ(stat_path("C:\\d", &st), 1);
  // Octal as in stat: 040000 marks a directory and 0100000 a regular file, with the permission
  // bits below.
  EXPECT_EQ(st.mode, 040777);
  ASSERT_EQ(stat_path("/d/F.TXT", &st), 1);  // found case-blind
  EXPECT_EQ(st.mode, 0100777);
  EXPECT_EQ(st.size, 5);
  EXPECT_EQ(st.device, st.rdev);
  EXPECT_EQ(st.uid, 0);
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  EXPECT_LE(std::abs(st.mtime - now.count()), 60);
  fs::permissions(root.file("d/f.txt"), fs::perms::owner_read | fs::perms::group_read);
  ASSERT_EQ(stat_path("/d/f.txt", &st), 1);
  EXPECT_EQ(st.mode, 0100555);  // read-only
  EXPECT_EQ(stat_path("/d/missing", &st), 0);
  // 2 is ENOENT.
  EXPECT_EQ(get_errno(), 2);
  EXPECT_TRUE(path_missing("/d/missing"));
  EXPECT_FALSE(path_missing("/d/f.txt"));
  EXPECT_FALSE(path_missing("/d"));

  int type = -1;
  EXPECT_EQ(path_type("/d", &type), 1);
  EXPECT_EQ(type, kFileTypeDirectory);
  EXPECT_EQ(path_type("/d/f.txt", &type), 1);
  EXPECT_EQ(type, kFileTypeRegular);
  EXPECT_EQ(path_type("/dev/null", &type), 0);  // under the root: not there
  EXPECT_EQ(is_regular_file("/d"), 0);
  // All bits set is the Win32 answer for attributes that could not be had, so no type can be
  // derived from it.
  EXPECT_EQ(type_from_attributes(0xFFFFFFFFu, &type), 0);

  // An array and not a literal, because the name is rewritten in place.
  char name[] = "/D/F.TXT";
  EXPECT_EQ(fix_name_case(name), 1);
  EXPECT_STREQ(name, "/D/f.txt");  // only the last component takes the entry's spelling
  EXPECT_EQ(file_hide("/d/f.txt"), 1);
  EXPECT_EQ(file_hide("/d/none"), 0);
}

TEST(StatChannel, FromAnOpenChannel) {
  test::TempDir root(true);
  ASSERT_TRUE(test::write_file(root.file("f"), "abc"));
  Channel* ch = chan_open("/f", CHAN_O_RDONLY, 0, nullptr);
  ASSERT_NE(ch, nullptr);
  StatInfo st;
  EXPECT_EQ(stat_channel(ch, &st), 1);
  EXPECT_EQ(st.size, 3);
  uint64_t size = 0;
  int type = -1;
  EXPECT_EQ(chan_size_type(ch, &size, &type), 1);
  EXPECT_EQ(size, 3u);
  EXPECT_EQ(type, kFileTypeRegular);
  chan_close(ch);
  EXPECT_EQ(stat_channel(nullptr, &st), 0);
}

TEST(WholeFiles, MapAndLoad) {
  test::TempDir root(true);
  ASSERT_TRUE(test::write_file(root.file("text.txt"), "line one\nline two\n"));
  ASSERT_TRUE(test::write_file(root.file("empty.txt"), ""));
  FileMapping m;
  ASSERT_EQ(map_file_readonly("/text.txt", &m), kStatusOk);
  EXPECT_EQ(std::string(static_cast<const char*>(m.view), m.view_length), "line one\nline two\n");
  mapping_close(&m);
  // An empty file cannot be mapped and counts as a failed read, whereas load_text_file below
  // returns it as an empty string.
  EXPECT_EQ(map_file_readonly("/empty.txt", &m), kStatusReadFailed);
  EXPECT_EQ(m.view, nullptr);
  EXPECT_EQ(map_file_readonly("/missing.txt", &m), kStatusOpenFailed);

  char* text = reinterpret_cast<char*>(1);
  ASSERT_EQ(load_text_file("/text.txt", &text, 0), kStatusOk);
  EXPECT_STREQ(text, "line one\nline two\n");
  heap_free(text);
  ASSERT_EQ(load_text_file("/empty.txt", &text, 0), kStatusOk);
  EXPECT_STREQ(text, "");
  heap_free(text);
  EXPECT_EQ(load_text_file("missing.txt", &text, 0), kStatusNotFound);
  // Before the call text still held the pointer just freed, so null shows that a failure
  // overwrites the result.
  EXPECT_EQ(text, nullptr);
  // The installation directory is searched before VORNPATH, so one remembered earlier could change
  // the outcome.
  install_dir_forget();
  env_put("VORNPATH", 8, "/nowhere", 8);
  // A last argument of 1 turns on the search, and a miss then has its own status instead of
  // kStatusNotFound.
  EXPECT_EQ(load_text_file("missing.txt", &text, 1), kStatusSearchFailed);
  env_put("VORNPATH", 8, "/", 1);
  ASSERT_EQ(load_text_file("text.txt", &text, 1), kStatusOk);  // found along the search path
  heap_free(text);
  env_put("VORNPATH", 8, nullptr, 0);
  install_dir_forget();
}

// The hook is a plain function and can carry no state of its own, so it leaves the path here.
std::string g_offered;
void remember(const char* path) { g_offered = path; }

TEST(WholeFiles, OnlyAConfigurationDocumentIsOfferedAsTheConfigurationLocation) {
  test::TempDir root(true);
  ASSERT_TRUE(test::write_file(root.file("schema.sq"), "CREATE TABLE t"));
  ASSERT_TRUE(test::write_file(root.file("VCONF.XML"), "<vconf/>"));
  // The location is offered only while VORN_SOURCES is unset; a variable left over from the
  // environment would silence the hook.
  env_put("VORN_SOURCES", 12, nullptr, 0);
  g_offered.clear();
  ConfigPathHook old = set_config_path_hook(remember);
  char* text = nullptr;
  ASSERT_EQ(load_text_file("/schema.sq", &text, 0), kStatusOk);
  heap_free(text);
  EXPECT_EQ(g_offered, "");  // a schema text is no configuration
  ASSERT_EQ(load_text_file("/VCONF.XML", &text, 0), kStatusOk);
  heap_free(text);
  EXPECT_EQ(g_offered, "/VCONF.XML");
  g_offered.clear();
  env_put("VORN_SOURCES", 12, "/elsewhere.xml", 14);
  ASSERT_EQ(load_text_file("/VCONF.XML", &text, 0), kStatusOk);
  heap_free(text);
  EXPECT_EQ(g_offered, "");  // already located
  env_put("VORN_SOURCES", 12, nullptr, 0);
  // Setting a hook returns the previous one, so this call both restores the old hook and proves
  // which one was in place.
  EXPECT_EQ(set_config_path_hook(old), remember);
}

TEST(TextEnd, PointsAtTheTerminator) {
  const char t[] = "abc";
  EXPECT_EQ(text_end(t), t + 3);
  EXPECT_EQ(text_end(nullptr), nullptr);
}

}  // namespace
}  // namespace vorn
