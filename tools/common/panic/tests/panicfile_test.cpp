/*
 * Checks how a panic's terminal, cause, message and program are taken from text and XML files, and
 * how the newest such file of a process is chosen. The parser tests run on memory alone and share
 * one table-driven helper, which parses, compares and then frees. The file tests use a fixture
 * that attaches process-status entries and a temporary root, because the newest-file search gets
 * the process id and the file type from a partition's entry. A second fixture builds on the first:
 * as root it makes a group-writable folder, lets a child under another account fill it, and then
 * runs the same functions over it.
 */
#include "tools/common/panic/panicfile.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/logon/plat_access.h"
#include "platform/logon/plat_account.h"
#include "platform/registry/plat_registry.h"
#include "runtime/base/bytes.h"
#include "runtime/pstat/pstat.h"
#include "testsupport/testsupport.h"
#include "tools/common/panic/tests/session_entries.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// Expected facts of one parse. A null member means that the fact must be absent, so an empty
// initializer expects none of the four.
struct Facts {
  const char* term;
  const char* cause;
  const char* message;
  const char* program;
};

void expect_facts(const PanicInfo& info, const Facts& want, const std::string& what) {
  // Null matches only null, and strcmp runs only when both texts exist. An empty text therefore
  // does not pass for a missing fact.
  auto same = [](const char* got, const char* expected) {
    return got == nullptr || expected == nullptr ? got == expected : std::strcmp(got, expected) == 0;
  };
  EXPECT_TRUE(same(info.term, want.term)) << what << ": term " << (info.term ? info.term : "(null)");
  EXPECT_TRUE(same(info.cause, want.cause)) << what << ": cause " << (info.cause ? info.cause : "(null)");
  EXPECT_TRUE(same(info.message, want.message)) << what << ": message " << (info.message ? info.message : "(null)");
  EXPECT_TRUE(same(info.program, want.program)) << what << ": program " << (info.program ? info.program : "(null)");
}

// Parses text from a heap block of exactly its size, so that a read past its
// end is caught.
void parse_exact(void (*parse)(PanicInfo*, const char*, const char*), const std::string& text, PanicInfo* info) {
  std::unique_ptr<char[]> bytes(new char[text.size() + 1]);
  std::memcpy(bytes.get(), text.data(), text.size());
  parse(info, bytes.get(), bytes.get() + text.size());
}

// The facts are borrowed pointers. Where one points into a std::string of the test, as the cut
// cause does, that string has to outlive the run over the table.
struct ParseCase {
  const char* what;
  std::string text;
  Facts facts;
};

void run_parse_cases(void (*parse)(PanicInfo*, const char*, const char*), const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    PanicInfo info;
    parse_exact(parse, c.text, &info);
    expect_facts(info, c.facts, c.what);
    // Comes after the comparison, which still reads the texts that info holds.
    panic_info_free(&info);
  }
}

TEST(PanicText, FactsFromTheFirstTwentyLines) {
  const std::string below(20, '\n');
  // A line keeps 81 characters and "Panic due to " takes 13 of them, which leaves 81 - 13 = 68 for
  // the cause.
  const std::string cut(68, 'c');
  // The expected message is the line right above the row of '=' signs, and it counts only after a
  // cause has been seen. For the client dump it is instead what follows the word "Exception",
  // colon included. A terminal number that is out of range yields no term at all, not a clamped
  // one.
  run_parse_cases(panic_txt_parse, {
      {"the worked example", "#TERM=12\r\nsession 7\r\nPanic due to stack overflow\r\n\r\nOut of memory\r\n======\r\n",
       {"12", "stack overflow", "Out of memory", nullptr}},
      {"case-blind keys, LF lines", "#term=-3\npanic DUE TO disk full\nlast words\n=======\n",
       {"-3", "disk full", "last words", nullptr}},
      {"a client dump names its exception", "Panic due to VClient dumped core\nException: access violation\n",
       {nullptr, "VClient dumped core", ": access violation", nullptr}},
      {"facts below line 20", below + "#TERM=5\nPanic due to x\ny\n======\n", {nullptr, nullptr, nullptr, nullptr}},
      {"a message before the cause is not one", "before\n======\nPanic due to late\n", {nullptr, "late", nullptr, nullptr}},
      {"a terminal number out of range", "#TERM=99999999999\n", {nullptr, nullptr, nullptr, nullptr}},
      {"a line is cut to 81 characters", "Panic due to " + std::string(100, 'c') + "\n",
       {nullptr, cut.c_str(), nullptr, nullptr}},
      {"no line break at all", std::string(4096, 'A'), {nullptr, nullptr, nullptr, nullptr}},
      {"empty", "", {nullptr, nullptr, nullptr, nullptr}},
  });
}

TEST(PanicXml, FactsFromTheBasicsElement) {
  // In the message over three lines the breaks vanish from the joined text. The references inside
  // the first line decode, while the "&lt;" that ends the second line is expected to stay as
  // written. An element that is never closed gives no fact, even when text was already gathered
  // for it.
  run_parse_cases(panic_xml_parse, {
      {"one line each",
       "<panic>\n<basics>\n<term>7</term>\n<cause>Out of &amp; memory</cause>\n<panicmsg>m</panicmsg>\n"
       "<program>MAIN.PRG</program>\n</basics>\n</panic>\n",
       {"7", "Out of & memory", "m", "MAIN.PRG"}},
      {"a message over three lines",
       "<basics>\r\n<panicmsg>a &lt;b&gt;\r\nsecond &lt;\r\nthird</panicmsg>\r\n</basics>\r\n",
       {nullptr, nullptr, "a <b>second &lt;third", nullptr}},
      {"reading stops at the end of basics", "<basics>\n<term>1</term>\n</basics>\n<cause>late</cause>\n",
       {"1", nullptr, nullptr, nullptr}},
      {"each fact is taken once", "<term>1</term>\n<term>2</term>\n", {"1", nullptr, nullptr, nullptr}},
      {"an element never closed", "<cause>open\nmore", {nullptr, nullptr, nullptr, nullptr}},
      {"a start tag without its end", "<cau", {nullptr, nullptr, nullptr, nullptr}},
      {"a reference cut by the end", "<cause>x&a", {nullptr, nullptr, nullptr, nullptr}},
      {"other elements in between", "<cause>c</cause>\n<other>\nzzz\n</other>\n<program>p</program>\n",
       {nullptr, "c", nullptr, "p"}},
  });
}

// Decimal and hexadecimal references decode with leading zeros and with digits of either case. One
// that does not fit a byte (300) or has no valid digits stays in the output unchanged, as does a
// lone '&' that starts no known reference.
TEST(PanicXml, ReferencesDecode) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"&#x41;&#x4a;&#x4A;", "AJJ"}, {"&#65;&#0066;", "AB"}, {"&lt;&gt;&quot;&amp;", "<>\"&"},
      {"it&apos;s", "it's"},         {"&ab", "'"},            {"&#300;", "&#300;"},
      {"&#xZZ;", "&#xZZ;"},          {"a&b", "a&b"},          {"stop\0here", "stop"},
  };
  for (const Case& c : cases) {
    char out[64];
    const int n = xml_entity_decode(c.in.c_str(), out, sizeof out, static_cast<long>(c.in.size()), 1);
    // A negative result becomes an empty text here; cast straight to size_t it would be an
    // enormous length.
    EXPECT_EQ(std::string(out, n < 0 ? 0 : static_cast<size_t>(n)), c.out) << c.in;
  }
  // Four bytes hold three characters and the terminator. The overflow is reported as -1, yet the
  // part that did fit is left behind terminated.
  char small[4];
  EXPECT_EQ(xml_entity_decode("abcdef", small, sizeof small, -1, 1), -1);
  EXPECT_STREQ(small, "abc");
}

TEST(PanicText, LineCopyStopsAtTheEnd) {
  // Holds both a CR LF pair and a lone CR. Each must count as one break, or the second copy would
  // return an empty line.
  const std::string text = "first\r\nsecond\rthird";
  char buf[8];
  const char* p = text.data();
  const char* end = p + text.size();
  p = text_line_copy(p, end, buf, sizeof buf);
  EXPECT_STREQ(buf, "first");
  p = text_line_copy(p, end, buf, sizeof buf);
  EXPECT_STREQ(buf, "second");
  // A size of 4 cuts "third" to "thi". The returned pointer still reaches the end, so the cut
  // remainder is skipped and does not come back as a further line.
  p = text_line_copy(p, end, buf, 4);
  EXPECT_STREQ(buf, "thi");
  EXPECT_EQ(p, end);
}

// Files in a platform root of the test's own.
class PanicFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory must exist before put() writes into it.
    fs::create_directories(root_.file("panic"));
    pstat_close_objects();
    pstat_read_ids();
    PstatOptions o{};
    // Sets an entry count of 4 before attaching; the tests use entries 1 to 3.
    put_le(o.bytes + kPstatHdrEntryCount, 4, 4);
    ASSERT_EQ(pstat_attach(&o), 0);
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after a SetUp that failed or skipped, so this can be reached
    // with nothing attached.
    pstat_detach();
    pstat_close_objects();
  }
  // A file of the panic directory with these bytes and write time.
  std::string put(const std::string& name, const std::string& bytes, int age_s = 0) {
    // The file is written through its native path, but the returned path is relative to the
    // platform root, which is the form the panic functions are given.
    const std::string native = root_.file("panic/" + name);
    EXPECT_TRUE(test::write_file(native, bytes));
    fs::last_write_time(native, now_ - std::chrono::seconds(age_s));
    return "/panic/" + name;
  }
  // Makes entry n an owned one of process pid. The version decides which files the search looks
  // for: 'T' leads to .xml and 'S' to .txt.
  void entry(int n, uint32_t pid, uint8_t version) {
    uint8_t* e = pstat_entry(n);
    e[kPeMark] = kPeMarkOwned;
    e[kPeVersion] = version;
    put_le(e + kPePid, pid, 4);
  }
  test::TempDir root_{true};
  // Taken once per test, so files put with the same age have exactly equal write times and a tie
  // can be tested.
  const fs::file_time_type now_ = fs::file_time_type::clock::now();
};

TEST_F(PanicFiles, DamagedFilesGiveTheirAnswerWithoutACrash) {
  std::string binary;
  // 131 is odd, so the sequence passes through all 256 byte values before it repeats: 7, 138, 13
  // and so on. NUL, CR and '<' are thus among the bytes, and each run sees the same data.
  for (int i = 0; i < 5000; ++i) binary.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  std::string big = "<basics>\n<cause>";
  // Adds 10 MiB with neither a line break nor a closing tag.
  big.append(size_t{10} << 20, 'x');
  const std::string good = "#TERM=3\nPanic due to fault\nmsg\n======\n";
  const std::string good_path = put("panic12.txt", good);
  fs::create_symlink(root_.file("panic/panic12.txt"), root_.file("panic/panic13.txt"));
  // A result of 1 means that the file was read, even if it held no facts. The extension selects
  // the reader; without one, the name must begin with "panic" in any case.
  struct Case {
    const char* what;
    std::string path;
    int result;
    Facts facts;
  } cases[] = {
      {"a good text file", good_path, 1, {"3", "fault", "msg", nullptr}},
      {"a page without a line break", put("panic20.txt", std::string(4096, 'A')), 1, {}},
      {"binary bytes as text", put("panic21.txt", binary), 1, {}},
      {"binary bytes as XML", put("panic22.xml", binary), 1, {}},
      {"no bytes", put("panic23.txt", ""), 0, {}},
      {"10 MB in one element never closed", put("panic24.xml", big), 1, {}},
      {"a symbolic link to a good file", "/panic/panic13.txt", 0, {}},
      {"no extension, named panic", put("Panic99", good), 1, {"3", "fault", "msg", nullptr}},
      {"no extension, another name", put("notes", good), 0, {}},
      {"another extension", put("panic12.log", good), 0, {}},
      {"missing", "/panic/panic77.txt", 0, {}},
  };
  for (const Case& c : cases) {
    PanicInfo info;
    EXPECT_EQ(panic_file_read(&info, c.path.c_str()), c.result) << c.what;
    // Runs for refused files too, so a result of 0 must still leave all four facts null.
    expect_facts(info, c.facts, c.what);
    panic_info_free(&info);
  }
}

TEST_F(PanicFiles, NewestFileOfAPartitionMatchesItsWholeProcessId) {
  // Both entries have process id 12 and differ only in version, so the .xml and .txt files of one
  // process are counted apart.
  entry(1, 12, 'T');
  entry(2, 12, 'S');
  put("panic12.xml", "x", 300);
  put("panic12_b.xml", "x", 100);
  put("panic123.xml", "x", 0);  // process 123's, newer than both
  put("panic12_e.xml", "", 0);  // empty: passed over
  put("panic12.txt", "x", 50);
  put("PANIC12_A.TXT", "x", 50);  // the same time: the names decide ('.' before '_')
  // Neither the link nor the directory below may be counted, though both names match. Partition 1
  // is left with panic12.xml and the newer panic12_b.xml, hence the count of 2.
  fs::create_symlink(root_.file("panic/panic12.xml"), root_.file("panic/panic12_z.xml"));
  fs::create_directories(root_.file("panic/panic12_dir.xml"));
  struct Case {
    int partition;
    const char* dir;
    int result;
    const char* name;
    int count;
  } cases[] = {
      {1, "/panic", 1, "panic12_b.xml", 2},
      {2, "/panic", 1, "panic12.txt", 2},
      {3, "/panic", 0, "", 0},  // an entry of process 0
      {1, "/nowhere", 0, "", 0},
      {1, "", 0, "", 0},
  };
  for (const Case& c : cases) {
    // The starting values show whether a failed search really empties the name and sets the count
    // to 0.
    char name[64] = "junk";
    int count = -1;
    EXPECT_EQ(panic_file_newest(c.partition, c.dir, name, sizeof name, &count), c.result) << c.partition << c.dir;
    // With an empty directory name only the result and the count are checked, not the name buffer.
    if (c.dir[0] != '\0') {
      EXPECT_STREQ(name, c.name) << c.partition << c.dir;
    }
    EXPECT_EQ(count, c.count) << c.partition << c.dir;
  }
  // A name that does not fit is dropped whole, not cut, while the result stays 1. The null count
  // shows that this output is optional.
  char tiny[4];
  EXPECT_EQ(panic_file_newest(1, "/panic", tiny, sizeof tiny, nullptr), 1);
  EXPECT_STREQ(tiny, "");  // the name did not fit
}

// The character after the digits decides: '.' and '-' end the number, while the '3' of "panic123"
// continues it.
TEST(PanicNames, NumberMustBeTheWholeProcessId) {
  EXPECT_EQ(panic_name_matches("panic12.txt", 12, ".txt"), 1);
  EXPECT_EQ(panic_name_matches("panic12-1.txt", 12, ".txt"), 1);
  EXPECT_EQ(panic_name_matches("PANIC12.TXT", 12, ".txt"), 1);
  EXPECT_EQ(panic_name_matches("panic123.txt", 12, ".txt"), 0);
  EXPECT_EQ(panic_name_matches("panic12.xml", 12, ".txt"), 0);
  EXPECT_EQ(panic_name_matches("panic1.txt", 12, ".txt"), 0);
}

TEST_F(PanicFiles, DirectoryIsMadeForTheSessionsGroupAlone) {
  test::EnvVar group("VORN_OBJECT_GROUP", "0");
  EXPECT_EQ(panic_dir_create("/made"), 1);
  const fs::perms p = fs::status(root_.file("made")).permissions();
  // The mask covers all twelve mode bits, so any access for others or a sticky bit would fail as
  // well. The expected mode is 02770, whose set-group-id bit makes new entries inherit the
  // folder's group.
  EXPECT_EQ(p & fs::perms::mask, fs::perms::owner_all | fs::perms::group_all | fs::perms::set_gid);
  // A folder that is already there gives 0.
  EXPECT_EQ(panic_dir_create("/made"), 0);
}

TEST_F(PanicFiles, DirectoryIsStoredInTheMachineKey) {
  ASSERT_EQ(panic_dir_set("/panic"), 1);
  HKEY key = nullptr;
  ASSERT_EQ(plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "SOFTWARE\\Wendmoor\\VORN", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  char value[64] = {};
  // Goes in as the capacity of value, here 64 bytes.
  uint32_t size = sizeof value;
  uint32_t type = 0;
  EXPECT_EQ(plat::plat_reg_query_value_ex(key, "PanicDir", nullptr, &type, value, &size), ERROR_SUCCESS);
  EXPECT_EQ(type, REG_SZ);
  EXPECT_STREQ(value, "/panic");
  plat::plat_reg_close_key(key);
}

// The console's functions, as root, over a panic folder a session's account
// wrote: the folder as the console makes it, a victim folder of root's
// beside it (session_entries.h).
class PanicFolderOfSessions : public PanicFiles {
 protected:
  void SetUp() override {
    // Skipping returns from this function at once, and GoogleTest then leaves out the test body.
    if (plat::plat_current_user_id() != 0) GTEST_SKIP() << "needs root to act as a session's account";
    PanicFiles::SetUp();
    ASSERT_TRUE(plat::test_open_to_others(root_.path()));
    // Has to be set before the folder is made, because the child gets its write access through
    // this group.
    test::EnvVar group("VORN_OBJECT_GROUP", test::kSessionGroup);
    ASSERT_EQ(panic_dir_create("/spool"), 1);
    test::make_victims(root_.path());
  }
  // The session of process pid leaves its own file and a hostile entry.
  void leave(const std::string& kind, uint32_t pid, const std::string& ext) {
    ASSERT_EQ(test::leave_panic_entries(root_.file("spool"), kind, pid, ext), 0) << kind << ext;
  }
};

TEST_F(PanicFolderOfSessions, NewestFileIsARegularFileOfTheFolderItself) {
  // Raised before each use, so the eight rounds run as processes 4001 to 4008. Files of earlier
  // rounds stay in the folder but belong to other ids.
  uint32_t pid = 4000;
  for (const char* kind : test::kHostileKinds) {
    for (const uint8_t version : {'S', 'T'}) {
      const std::string ext = version == 'S' ? ".txt" : ".xml";
      SCOPED_TRACE(std::string(kind) + ext);
      leave(kind, ++pid, ext);
      entry(1, pid, version);
      // The large file is a panic file of the session's like any other, and
      // the newer one.
      const bool sparse = std::string(kind) == "sparse";
      char name[300] = "";
      int count = 0;
      // The session's own file is five minutes old and the hostile entry is newer, so wrongly
      // accepting that entry would change both the name and the count.
      EXPECT_EQ(panic_file_newest(1, "/spool", name, sizeof name, &count), 1);
      EXPECT_EQ(std::string(name), sparse ? test::hostile_name(kind, pid, ext) : "panic" + std::to_string(pid) + ext);
      EXPECT_EQ(count, sparse ? 2 : 1);
    }
  }
  EXPECT_TRUE(test::victims_intact(root_.path()));
}

TEST_F(PanicFolderOfSessions, ReadingNeitherFollowsALinkNorReadsPastTheLimit) {
  constexpr uint32_t kPid = 5000;
  for (const char* ext : {".txt", ".xml"}) {
    SCOPED_TRACE(ext);
    leave("link", kPid, ext);
    leave("sparse", kPid, ext);
    PanicInfo info;
    EXPECT_EQ(panic_file_read(&info, ("/spool/" + test::hostile_name("link", kPid, ext)).c_str()), 0);
    panic_info_free(&info);
    // The sparse file is 64 MiB and its cause sits in the last bytes. Reading succeeds on the
    // leading part alone.
    EXPECT_EQ(panic_file_read(&info, ("/spool/" + test::hostile_name("sparse", kPid, ext)).c_str()), 1);
    EXPECT_TRUE(info.cause == nullptr) << info.cause;  // the cause lies past the limit
    panic_info_free(&info);
  }
  EXPECT_TRUE(test::victims_intact(root_.path()));
}

// The reading runs in a child with a time limit: a reader that waits on the
// FIFO never ends. Exit 0 when the FIFO was refused.
TEST_F(PanicFolderOfSessions, ReadingNeverWaitsOnAFifo) {
  constexpr uint32_t kPid = 5001;
  for (const char* ext : {".txt", ".xml"}) leave("fifo", kPid, ext);
  // The lambda's return value becomes the child's exit code. It sums both reads, so it is 0 only
  // if the text and the XML FIFO were both refused.
  test::Child reader = test::fork_child([] {
    int read = 0;
    for (const char* ext : {".txt", ".xml"}) {
      PanicInfo info;
      read += panic_file_read(&info, ("/spool/" + test::hostile_name("fifo", kPid, ext)).c_str());
      panic_info_free(&info);
    }
    return read;
  });
  EXPECT_EQ(reader.wait_for(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace vorn
