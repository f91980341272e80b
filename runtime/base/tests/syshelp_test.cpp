/*
 * Tests the system helpers: soundex codes, mode bits turned into access rights and security
 * records, checks on processes and lock errors, and the loading and finding of shared libraries by
 * Windows-style names. The library tests share the DllTest fixture, which copies a test library
 * into the folder plug under a temporary root; a path such as \plug\testmod.dll is looked up below
 * that root. Libraries from dll_load join a linked list and go back through dll_unload. Search
 * variables, last error, locale and current directory belong to the whole process, so each test
 * sets up those it depends on.
 */
#include "runtime/base/syshelp.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/res/plat_dll.h"
#include "runtime/base/heap.h"
#include "runtime/base/security.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::EnvVar;

TEST(Soundex, CodesAndNumbers) {
  struct Case {
    const char* word;
    int n;
    const char* code;
    int number;
  };
  // The number packs the code: letter counted from 0, times 26, plus the first digit, then two
  // decimal digits. R163 gives ((17 * 26 + 1) * 10 + 6) * 10 + 3 = 44363. The limit n counts
  // characters after the first, so Z with 0 still gives Z000. Number 0 stands for A000 as well as
  // for a word that does not start with a letter; only the text tells them apart.
  const Case cases[] = {
      {"Robert", 10, "R163", ((17 * 26 + 1) * 10 + 6) * 10 + 3},
      {"robert", 10, "R163", ((17 * 26 + 1) * 10 + 6) * 10 + 3},
      {"Pfister", 10, "P236", ((15 * 26 + 2) * 10 + 3) * 10 + 6},  // f repeats P's digit
      {"Ashcraft", 10, "A226", ((0 * 26 + 2) * 10 + 2) * 10 + 6},  // h lets c's digit repeat
      {"Jackson", 10, "J250", ((9 * 26 + 2) * 10 + 5) * 10},
      {"Lloyd", 10, "L300", (11 * 26 + 3) * 100},
      {"Ab-b", 10, "A110", ((0 * 26 + 1) * 10 + 1) * 10},  // a non-letter lets a digit repeat
      {"Robert", 2, "R100", (17 * 26 + 1) * 100},          // only "ob" looked at
      {"A", 10, "A000", 0},
      {"Z", 0, "Z000", 25 * 2600},
      {"1abc", 10, "", 0},
      {"", 10, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    // Room for four characters and the NUL. The x fill makes a missing terminator show up.
    char out[5] = {'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(soundex(c.word, out, c.n), c.number);
    EXPECT_STREQ(out, c.code);
  }
}

// Letters are the 26 ASCII letters whatever the C library's character
// classes say: under a Latin-1 locale, where e-acute is a letter with an
// upper case, it is still a non-letter to the code. Needs localedef and the
// locale sources to build that locale; skipped without them.
TEST(Soundex, OnlyAsciiLettersCountUnderASingleByteLocale) {
  test::TempDir dir;
  const std::string cmd = "localedef -i en_US -f ISO-8859-1 '" + dir.file("en_US.ISO-8859-1") + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "cannot build a Latin-1 locale here";
  // LOCPATH has to name the folder before setlocale runs, since the C library looks there for the
  // new locale.
  EnvVar locpath("LOCPATH", dir.path().c_str());
  if (setlocale(LC_CTYPE, "en_US.ISO-8859-1") == nullptr) GTEST_SKIP() << "Latin-1 locale not loadable";
  struct Case {
    const char* word;
    const char* code;
    int number;
  };
  // Byte E9 is e-acute in Latin-1. "R\xE9" and "bert" are separate literals because a hex escape
  // takes in every hex digit after it, and b and e are hex digits.
  const Case cases[] = {
      {"\xE9t\xE9", "", 0},
      {"R\xE9" "bert", "R163", ((17 * 26 + 1) * 10 + 6) * 10 + 3},
      {"B\xE9\xE9" "b", "B100", (1 * 26 + 1) * 100},  // e-acute lets b's digit repeat
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    char out[5] = {'x', 'x', 'x', 'x', 'x'};
    EXPECT_EQ(soundex(c.word, out, 10), c.number);
    EXPECT_STREQ(out, c.code);
  }
  // The locale holds for the whole process, so later tests would run under Latin-1 without this.
  setlocale(LC_CTYPE, "C");
}

TEST(ModeBits, AccessForOwnerBits) {
  struct Case {
    uint32_t bits;
    uint32_t access;
  };
  // Read brings execute with it, so 0400 and 0500 are alike. Read and write together give
  // GENERIC_ALL even without the execute bit, while write alone brings nothing else.
  const Case cases[] = {
      {0700, GENERIC_ALL},
      {0600, GENERIC_ALL},
      {0400, GENERIC_READ | GENERIC_EXECUTE},
      {0500, GENERIC_READ | GENERIC_EXECUTE},
      {0200, GENERIC_WRITE},
      {0300, GENERIC_WRITE | GENERIC_EXECUTE},
      {0100, GENERIC_EXECUTE},
      {0, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(mode_to_access(c.bits), c.access) << std::oct << c.bits;
}

TEST(ModeBits, RecordFromModeListsTrusteesInOrder) {
  SecurityRecord* r = acl_from_mode(0640, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->mode, 0640u);
  EXPECT_EQ(r->attributes.length, 12u);
  EXPECT_EQ(r->attributes.inherit, 1);
  // The descriptor points into the record itself, so the attributes can be used only until
  // security_record_free.
  EXPECT_EQ(r->attributes.descriptor, &r->sd);
  ASSERT_NE(r->owner, nullptr);
  const uint32_t rx = GENERIC_READ | GENERIC_EXECUTE;
  // For mode 0640 the owner digit 6 gives GENERIC_ALL and the group digit 4 gives read and
  // execute. The last digit is 0, yet S-1-1-0 (everyone) still gets an entry, with no access.
  const struct {
    const char* sid;
    uint32_t access;
  } want[] = {{r->owner, GENERIC_ALL}, {"S-1-5-18", GENERIC_ALL}, {"S-1-5-32-544", GENERIC_ALL},
              {"S-1-5-32-545", rx},    {"S-1-5-32-547", rx},      {"S-1-5-11", rx},
              {"S-1-1-0", 0}};
  SecurityEntry* e = r->first;
  for (const auto& w : want) {
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->sid, w.sid);
    EXPECT_EQ(e->access, w.access) << w.sid;
    EXPECT_EQ(e->flags, 3u);
    EXPECT_EQ(e->kind, kSecurityAllow);
    e = e->next;
  }
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(r->sd.has_dacl, 1);
  security_record_free(r);

  SecurityAttributesRecord sa;
  security_null_dacl(&sa);
  EXPECT_EQ(sa.attributes.length, 12u);
  EXPECT_EQ(sa.attributes.inherit, 0);
  ASSERT_EQ(sa.attributes.descriptor, &sa.sd);
  EXPECT_EQ(sa.sd.null_dacl, 1);
  // Works on the record that security_null_dacl has just filled: the old descriptor pointer must
  // be cleared and the new inherit flag stored, although the result is null.
  EXPECT_EQ(security_attributes_init(&sa, 0, 1), nullptr);
  EXPECT_EQ(sa.attributes.descriptor, nullptr);
  EXPECT_EQ(sa.attributes.inherit, 1);
}

TEST(ProcessExists, LiveAndGoneProcesses) {
  // To kill() a pid of 0 means the caller's process group and -1, the signed form of 0xFFFFFFFF, a
  // whole set of processes. Neither names one process, so both must give 0.
  EXPECT_EQ(process_exists(0), 0);
  EXPECT_EQ(process_exists(static_cast<uint32_t>(getpid())), 1);
  EXPECT_EQ(process_exists(1), 1);  // init: alive, often another account's
  test::Child child = test::spawn_child("exit_at_once");
  // The pid is taken while the child is still to be waited for. Once wait() has collected it, the
  // number no longer names a process.
  int pid = child.pid();
  EXPECT_EQ(child.wait(), 0);
  EXPECT_EQ(process_exists(static_cast<uint32_t>(pid)), 0);
  EXPECT_EQ(process_exists(0xFFFFFFFFu), 0);  // not "every process"
}

VORN_TEST_CHILD(exit_at_once) { return 0; }

TEST(LockViolation, ReadsTheLastError) {
  plat::plat_set_last_error(ERROR_LOCK_VIOLATION);
  EXPECT_EQ(lock_violation_last(), 1);
  plat::plat_set_last_error(ERROR_SHARING_VIOLATION);
  EXPECT_EQ(lock_violation_last(), 0);
}

// A platform root holding the test library as "libtestmod.so", in a folder
// only its owner can write.
class DllTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Loading is refused when group or others can write the library or its folder, so the modes
    // are fixed at 0755 here. chmod follows mkdir because the umask cuts the mode given to mkdir.
    ASSERT_EQ(chmod(root_.path().c_str(), 0755), 0);
    ASSERT_EQ(mkdir(root_.file("plug").c_str(), 0755), 0);
    ASSERT_EQ(chmod(root_.file("plug").c_str(), 0755), 0);
    lib_ = root_.file("plug/libtestmod.so");
    ASSERT_TRUE(test::write_file(lib_, test::read_file(VORN_TESTMOD_PATH)));
    ASSERT_EQ(chmod(lib_.c_str(), 0755), 0);
  }

  // Gives -1 when the symbol is missing, which cannot be mistaken for the 42 expected from the
  // test library.
  static int answer(LoadedLibrary* lib) {
    auto fn = reinterpret_cast<int (*)()>(dll_symbol(lib, "vorn_testmod_answer"));
    return fn != nullptr ? fn() : -1;
  }

  test::TempDir root_{true};
  std::string lib_;
};

TEST_F(DllTest, LoadsByWindowsNameAndKeepsTheList) {
  // The file on disk is libtestmod.so: the Windows name gets lib in front, and .so takes the place
  // of .dll.
  LoadedLibrary* a = dll_load("\\plug\\testmod.dll");
  ASSERT_NE(a, nullptr) << plat::plat_dll_error_text();
  EXPECT_EQ(answer(a), 42);
  EXPECT_EQ(dll_symbol(a, "no_such_symbol"), nullptr);
  LoadedLibrary* b = dll_load("/plug/TESTMOD");  // no extension, other case
  ASSERT_NE(b, nullptr) << plat::plat_dll_error_text();
  EXPECT_STREQ(b->name, "/plug/TESTMOD");
  // A load keeps the name as it was given and leaves full_path null; dll_refresh_paths fills it in
  // later.
  EXPECT_EQ(b->full_path, nullptr);

  // Other libraries may be on the list already, so the walk searches for a instead of expecting it
  // at the head. b was loaded later and follows a.
  LoadedLibrary* first = dll_list_first();
  while (first != nullptr && first != a) first = first->next;
  ASSERT_EQ(first, a);
  EXPECT_EQ(a->next, b);
  EXPECT_EQ(b->prev, a);

  {
    // The first PATH entry does not exist, so the search has to go on to /plug. The other two
    // variables are unset to leave PATH as the only source.
    EnvVar path("PATH", (root_.path() + "/none:" + "/plug").c_str());
    EnvVar vpath("VORNPATH", nullptr);
    EnvVar vdir("VORNDIR", nullptr);
    dll_refresh_paths();
  }
  ASSERT_NE(a->full_path, nullptr);
  EXPECT_STREQ(a->full_path, "\\plug\\libtestmod.so");

  dll_unload(a);
  EXPECT_NE(b->prev, a);
  EXPECT_EQ(answer(b), 42);  // one load of the file remains
  dll_unload(b);
  // Both calls accept null.
  dll_unload(nullptr);
  dll_forget(nullptr);
}

TEST_F(DllTest, RefusesFilesAndFoldersOthersCanWrite) {
  struct Case {
    const char* what;
    const char* path;
    mode_t mode;
    bool loads;
  };
  // Each case loosens either the library or its folder and leaves the other at 0755. Under the
  // sticky bit users cannot replace files they do not own, which is why mode 01777 is accepted.
  const Case cases[] = {
      {"world-writable library", "plug/libtestmod.so", 0757, false},
      {"group-writable library", "plug/libtestmod.so", 0775, false},
      {"world-writable folder", "plug", 0777, false},
      {"group-writable folder", "plug", 0775, false},
      {"shared folder with the sticky bit", "plug", 01777, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string target = root_.file(c.path);
    struct stat st;
    ASSERT_EQ(stat(target.c_str(), &st), 0);
    ASSERT_EQ(chmod(target.c_str(), c.mode), 0);
    LoadedLibrary* lib = dll_load("\\plug\\testmod.dll");
    EXPECT_EQ(lib != nullptr, c.loads) << plat::plat_dll_error_text();
    if (lib == nullptr) {
      // The error must say access denied, which tells a refusal from a file that was not found.
      EXPECT_EQ(plat::plat_last_error(), ERROR_ACCESS_DENIED);
    }
    dll_unload(lib);
    // Without the old mode back, the next case could be refused because of this one's loose bits.
    ASSERT_EQ(chmod(target.c_str(), st.st_mode & 07777), 0);
  }
}

TEST_F(DllTest, NeverLoadsOrFindsFromTheCurrentDirectory) {
  char old_cwd[4096];
  ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
  // The library now lies in the current directory, so a lookup that went through "." or an empty
  // entry would find it.
  ASSERT_EQ(chdir(root_.file("plug").c_str()), 0);
  EnvVar vdir("VORNDIR", nullptr);
  {
    // None of these entries is an absolute folder, so each of them must be skipped.
    EnvVar vpath("VORNPATH", ";.;plug;");
    EXPECT_EQ(dll_load("testmod.dll"), nullptr);
    EXPECT_EQ(dll_load("libtestmod.so"), nullptr);
    EXPECT_EQ(dll_resolve("testmod", nullptr), nullptr);
    EXPECT_EQ(dll_resolve("testmod", "."), nullptr);
    char buf[256];
    EXPECT_EQ(dll_find(".;;", "libtestmod.so", buf, sizeof buf), 0);
  }
  {
    EnvVar vpath("VORNPATH", ";.;\\plug");  // the absolute entry is searched
    char* found = dll_resolve("testmod", nullptr);
    ASSERT_NE(found, nullptr);
    EXPECT_STREQ(found, "\\plug\\libtestmod.so");
    // dll_resolve hands back a heap block that the caller has to free.
    heap_free(found);
  }
  ASSERT_EQ(chdir(old_cwd), 0);
}

TEST_F(DllTest, SystemSearchIsRefusedWhenTheLoaderWouldSearchTheCurrentDirectory) {
  {
    EnvVar ld("LD_LIBRARY_PATH", nullptr);
    // Shows first that a plain name does reach the system search, so the failures below come from
    // the variable's value.
    LoadedLibrary* libc = dll_load("libc.so.6");
    ASSERT_NE(libc, nullptr) << plat::plat_dll_error_text();
    dll_unload(libc);
  }
  // The dynamic loader takes an empty entry, made by a leading, trailing or double colon, as the
  // current directory, and "." and "lib" are relative to it. One such entry is enough for a
  // refusal, even beside good ones.
  for (const char* bad : {":/usr/lib", "/usr/lib:", "/usr/lib::/lib", ".", "lib"}) {
    SCOPED_TRACE(bad);
    EnvVar ld("LD_LIBRARY_PATH", bad);
    EXPECT_EQ(dll_load("libc.so.6"), nullptr);
    EXPECT_EQ(plat::plat_last_error(), ERROR_ACCESS_DENIED);
  }
}

TEST_F(DllTest, ResolveAppliesTheNamingRule) {
  // None of the three variables leads to plug, so a hit can come only from the list argument or
  // from an absolute name.
  EnvVar vdir("VORNDIR", nullptr);
  EnvVar vpath("VORNPATH", nullptr);
  EnvVar path("PATH", "/usr/bin");
  struct Case {
    const char* name;
    const char* list;
    const char* found;  // null: not found
  };
  // The result is built from the name asked for, not from the directory entry: TestMod.DLL gives
  // libTestMod.so although the file is libtestmod.so. A closing backslash on a folder is not
  // doubled.
  const Case cases[] = {
      {"testmod", "\\none;\\plug", "\\plug\\libtestmod.so"},
      {"TestMod.DLL", "\\plug\\", "\\plug\\libTestMod.so"},       // found case-blind, named as asked
      {"\\plug\\testmod.DLL", nullptr, "\\plug\\libtestmod.so"},  // absolute
      {"/plug/libtestmod.so", nullptr, nullptr},                  // gets ".dll" appended: another file
      {"other", "\\plug", nullptr},
      {"testmod", "plug", nullptr},  // relative folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    char* got = dll_resolve(c.name, c.list);
    if (c.found == nullptr) {
      EXPECT_EQ(got, nullptr);
    } else {
      ASSERT_NE(got, nullptr);
      EXPECT_STREQ(got, c.found);
    }
    // In the not-found cases got is null, which heap_free has to accept.
    heap_free(got);
  }
  char buf[64];
  EXPECT_EQ(dll_find("\\plug", "libtestmod.so", buf, sizeof buf), 1);
  EXPECT_STREQ(buf, "\\plug\\libtestmod.so");
  // The path has 19 characters and needs 20 bytes with its NUL. With only 10 the call reports 0
  // instead of giving a cut path.
  EXPECT_EQ(dll_find("\\plug", "libtestmod.so", buf, 10), 0);  // does not fit
  // dll_find takes the file name as it stands and adds no lib or .so, unlike dll_resolve.
  EXPECT_EQ(dll_find("\\plug", "testmod", buf, sizeof buf), 0);
  EXPECT_EQ(dll_resolve(std::string(300, 'a').c_str(), "\\plug"), nullptr);
}

void* g_loader_module = nullptr;
std::string g_loader_args;
void* fake_product_loader(const char* key, const char* file) {
  // Records the split of the name: {WDM-ICU}/testmod.dll arrives as key WDM-ICU and file
  // testmod.dll, while empty braces arrive as a null key, noted as (none).
  g_loader_args = std::string(key != nullptr ? key : "(none)") + "|" + file;
  return g_loader_module;
}

TEST_F(DllTest, ProductKeyNamesGoToTheProductLoaderFirst) {
  dll_product_loader_set(fake_product_loader);
  g_loader_module = plat::plat_dll_open("\\plug\\testmod.dll");
  ASSERT_NE(g_loader_module, nullptr);
  LoadedLibrary* lib = dll_load("{WDM-ICU}/testmod.dll");
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(g_loader_args, "WDM-ICU|testmod.dll");
  // The symbol is found through the module that the loader returned, so dll_load has taken over
  // that handle.
  EXPECT_EQ(answer(lib), 42);
  EXPECT_STREQ(lib->name, "{WDM-ICU}/testmod.dll");
  dll_unload(lib);

  // Not installed: the same text is loaded as a plain name, which finds nothing.
  g_loader_module = nullptr;
  EXPECT_EQ(dll_load("{}/testmod.dll"), nullptr);
  EXPECT_EQ(g_loader_args, "(none)|testmod.dll");
  // The loader stays set after this test, so it is removed for those that follow.
  dll_product_loader_set(nullptr);
}

}  // namespace
}  // namespace vorn
