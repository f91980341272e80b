// dataserve run as a real program next to the tests' core runtime library
// (tests/vcore_entry.cpp, copied in as libvcore.so): what the entry receives
// and what its result becomes, the loader's refusal without the library or
// its entry, a crash inside the entry, and the replay script run by dash and
// by bash. The launcher's own steps (the "--debug" wait, the entry that
// writes no script, an unnamed current directory) run in child processes of
// this test.

#include "tools/dataserve/dataserve.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs/plat_file.h"
#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_process.h"
#include "testsupport/testsupport.h"
#include "tools/common/cmdline/cmdline.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

// What the tests' entry recorded (see tests/vcore_entry.cpp).
struct EntryRecord {
  bool present = false;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::optional<std::string> cwd;
  bool null_end = false;
};

EntryRecord read_record(const std::string& path) {
  EntryRecord rec;
  if (!fs::exists(path)) return rec;
  rec.present = true;
  const std::string bytes = test::read_file(path);
  size_t at = 0;
  while (at < bytes.size()) {
    const char kind = bytes[at];
    if (kind == 'N' || bytes.compare(at, 3, "C-\n") == 0) {
      rec.null_end = rec.null_end || kind == 'N';
      at += kind == 'N' ? 2 : 3;
      continue;
    }
    const size_t colon = bytes.find(':', at);
    if (colon == std::string::npos) break;
    const size_t n = std::stoul(bytes.substr(at + 1, colon - at - 1));
    std::string item = bytes.substr(colon + 1, n);
    at = colon + 1 + n + 1;
    if (kind == 'A') rec.args.push_back(item);
    if (kind == 'E') rec.env.push_back(item);
    if (kind == 'C') rec.cwd = item;
  }
  return rec;
}

// dataserve and, unless library is null, that library as libvcore.so in the
// folder dir (made with its parents). Returns the program's path.
std::string install(const std::string& dir, const char* library) {
  fs::create_directories(dir);
  fs::copy_file(VORN_DATASERVE_EXE, dir + "/dataserve");
  if (library != nullptr) fs::copy_file(library, dir + "/libvcore.so");
  return dir + "/dataserve";
}

struct Outcome {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Starts program with exactly argv (argv[0] as given) and env in the real
// folder cwd, its output into files of out_dir; waits up to a minute.
Outcome run_program(const std::string& program, const std::vector<std::string>& argv,
                    const std::vector<std::string>& env, const std::string& cwd, const std::string& out_dir) {
  test::EnvVar no_root("VORN_PLATFORM_ROOT", nullptr);  // every path here is a real one
  Outcome r;
  plat::PlatOpenOptions create;
  create.write = true;
  create.disposition = plat::PlatDisposition::kCreateAlways;
  plat::PlatHandle out, err;
  if (!plat::plat_file_open(out_dir + "/out.txt", create, out) ||
      !plat::plat_file_open(out_dir + "/err.txt", create, err)) {
    ADD_FAILURE() << "no output files in " << out_dir;
    return r;
  }
  plat::PlatSpawnOptions options;
  options.env = &env;
  options.cwd = cwd.c_str();
  options.std_fds[1] = out.fd;
  options.std_fds[2] = err.fd;
  plat::PlatObjectHandle h = plat::plat_process_spawn(program, argv, &options, nullptr);
  plat::plat_handle_close(out);
  plat::plat_handle_close(err);
  if (h == nullptr) {
    ADD_FAILURE() << program << " did not start";
    return r;
  }
  if (plat::plat_wait(h, 60000) != WAIT_OBJECT_0) {
    ADD_FAILURE() << program << " did not end within a minute";
    plat::plat_process_terminate(h, 9);
    plat::plat_wait(h, 60000);
  }
  uint32_t code = 0;
  plat::plat_process_exit_code(h, &code);
  plat::plat_close_handle(h);
  r.exit_code = static_cast<int>(code);
  r.out = test::read_file(out_dir + "/out.txt");
  r.err = test::read_file(out_dir + "/err.txt");
  return r;
}

// The sanitizers' settings of this process, for the programs it starts.
std::vector<std::string> sanitizer_env() {
  std::vector<std::string> env;
  for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* value = std::getenv(name); value != nullptr) env.push_back(std::string(name) + "=" + value);
  return env;
}

// A platform root in dir/root and the entry's record in dir/record.
std::vector<std::string> base_env(const test::TempDir& dir) {
  fs::create_directories(dir.file("root"));
  std::vector<std::string> env = {"VORN_PLATFORM_ROOT=" + dir.file("root"),
                                  "VORN_TEST_ENTRY_DUMP=" + dir.file("record")};
  for (const std::string& e : sanitizer_env()) env.push_back(e);
  return env;
}

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every byte but the zero byte, once.
std::string all_bytes() {
  std::string s;
  for (int c = 1; c < 256; ++c) s += static_cast<char>(c);
  return s;
}

TEST(DataserveProgram, TheEntryReceivesTheArgumentsExactlyAndItsResultIsTheExitCode) {
  test::TempDir dir;
  const std::string exe = install(dir.file("bin"), VORN_TEST_VCORE);
  const struct Case {
    std::vector<std::string> args;
    const char* result;
    int exit_code;
  } cases[] = {
      {{}, "0", 0},
      {{"a b", "", "\"q\"", "it's", "$HOME", "`id`", "x\ny", "\\", all_bytes()}, "7", 7},
      // No registration switch is dispatched; only the low 8 bits of a result travel.
      {{"/regserver"}, "300", 44},
      {{"-UnregisterUser", "x"}, "-1", 255},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    fs::remove(dir.file("record"));
    const std::vector<std::string> argv = with({exe}, c.args);
    const Outcome r = run_program(exe, argv, with(base_env(dir), {std::string("VORN_TEST_ENTRY_RESULT=") + c.result}),
                                  dir.path(), dir.path());
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    const EntryRecord rec = read_record(dir.file("record"));
    ASSERT_TRUE(rec.present);
    EXPECT_EQ(rec.args, argv);
    EXPECT_TRUE(rec.null_end);
    EXPECT_EQ(r.out, "");
  }
}

// Without the library, or with a library lacking the entry, the loader stops
// the program before any of its code runs: no entry, no replay script. The
// link-time stand-in beside the built program is never loaded.
TEST(DataserveProgram, TheLoaderRefusesToStartItWithoutTheLibraryOrItsEntry) {
  const struct Case {
    bool copy;  // false: the program as built
    const char* library;
    const char* named;  // in the loader's message
  } cases[] = {
      {false, nullptr, "libvcore.so"},
      {true, nullptr, "libvcore.so"},
      {true, VORN_TEST_VCORE_NOENTRY, "DoDataserve"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.named);
    test::TempDir dir;
    const std::string exe = c.copy ? install(dir.file("bin"), c.library) : std::string(VORN_DATASERVE_EXE);
    const Outcome r =
        run_program(exe, {exe, "x"}, with(base_env(dir), {"VORN_DEBUG_SCRIPT=/script"}), dir.path(), dir.path());
    EXPECT_EQ(r.exit_code, 127);
    EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.file("record")));
    EXPECT_FALSE(fs::exists(dir.file("root/script")));
  }
}

TEST(DataserveProgram, ACrashInsideTheEntryPrintsTheReportAndEndsWith255) {
  test::TempDir dir;
  const std::string exe = install(dir.file("bin"), VORN_TEST_VCORE);
  const Outcome r = run_program(exe, {exe}, with(base_env(dir), {"VORN_TEST_ENTRY_CRASH=1"}), dir.path(), dir.path());
  EXPECT_EQ(r.exit_code, 255) << r.err;
  EXPECT_EQ(r.out.rfind("dataserve 07.12.03, ", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("\r\nException ACCESS_VIOLATION at address 0x"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("END\r\n")) << r.out;
}

// The environment texts whose names are in names left out, the rest sorted.
std::vector<std::string> without(std::vector<std::string> env, const std::vector<std::string>& names) {
  std::erase_if(env, [&](const std::string& e) {
    return std::find(names.begin(), names.end(), e.substr(0, e.find('='))) != names.end();
  });
  std::sort(env.begin(), env.end());
  return env;
}

// The program lives in, and runs from, a folder whose name holds quotes, "$",
// a backquote, a backslash and a line break; its arguments and environment
// hold those and every other byte. Run from "/" with an empty environment,
// the script starts the same program with the same arguments in the same
// folder and environment, less what is left out and what the shell adds.
TEST(DataserveReplay, DashAndBashReplayArgumentsEnvironmentFolderAndProgramByteForByte) {
  test::TempDir dir;
  const std::string odd = dir.file("it's \"q\" $HOME `id` \\ \n end");
  const std::string exe = install(odd + "/bin", VORN_TEST_VCORE);
  const std::vector<std::string> args = {"",   "it's", "$HOME ${PATH} $(id)", "`id`", "a\nb\n", all_bytes(), "*", "~",
                                         "-x", "'"};
  const std::vector<std::string> env =
      with(base_env(dir), {"QUOTES=it's \"q\"", "DOLLAR=$HOME ${PATH} $(id)", "BACK=`id` \\", "NEWLINE=a\nb\n",
                           "EMPTY=", "ALL=" + all_bytes(), "EQ=a=b", "A-B=not a shell name", "1X=not a shell name",
                           "FUNC=(left out", "VORN_DEBUG_SCRIPT=/script"});
  // The layer reads a backslash in a path it is given as a separator: the
  // program is started and placed through links; argv[0] stays the odd path.
  fs::create_symlink(exe, dir.file("exe-link"));
  fs::create_symlink(odd, dir.file("cwd-link"));
  const Outcome first = run_program(dir.file("exe-link"), with({exe}, args), env, dir.file("cwd-link"), dir.path());
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const EntryRecord original = read_record(dir.file("record"));
  ASSERT_TRUE(original.present);
  ASSERT_EQ(original.cwd, fs::canonical(odd).string());
  const std::string script = dir.file("root/script");
  ASSERT_TRUE(fs::exists(script));
  EXPECT_EQ(fs::status(script).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  const std::vector<std::string> left_out = {"VORN_DEBUG_SCRIPT", "A-B", "1X", "FUNC"};
  const std::vector<std::string> shell_own = {"PWD", "OLDPWD", "SHLVL", "_"};
  for (const char* shell : {"/bin/dash", "/bin/bash"}) {
    SCOPED_TRACE(shell);
    fs::remove(dir.file("record"));
    const Outcome replay = run_program(shell, {shell, script}, {}, "/", dir.path());
    EXPECT_EQ(replay.exit_code, 0) << replay.err;
    EXPECT_EQ(replay.err, "");
    const EntryRecord again = read_record(dir.file("record"));
    ASSERT_TRUE(again.present);
    EXPECT_EQ(again.args, original.args);
    EXPECT_EQ(again.cwd, original.cwd);
    EXPECT_EQ(without(again.env, shell_own), without(original.env, left_out));
    for (const std::string& name : left_out) EXPECT_EQ(without(again.env, {name}).size(), again.env.size()) << name;
  }
}

// The script's text for a known run, byte for byte.
TEST(DataserveReplay, ScriptTextForAKnownRun) {
  char a0[] = "/opt/it's/dataserve";
  char a1[] = "x y";
  char a2[] = "$1";
  char* argv[] = {a0, a1, a2, nullptr};
  const std::vector<std::string> env = {
      "PLAIN=v", "NOEQUALS", "=C:=C:\\", "EMPTY=", "_x1=it's", "FUNC=() {}", "VORN_DEBUG_SCRIPT=/s %",
      "A.B=1",   "LINE=a\nb"};
  const struct Case {
    const char* cwd;
    const char* prefix;
    const char* text;
  } cases[] = {
      {"/home/o'k", nullptr,
       "# Generated\n"
       "cd '/home/o'\\''k'\n"
       "export PLAIN='v'\n"
       "export EMPTY=''\n"
       "export _x1='it'\\''s'\n"
       "export LINE='a\nb'\n"
       "'/opt/it'\\''s/dataserve' 'x y' '$1'\n"},
      {nullptr, "gdb --args",
       "# Generated\n"
       "\n"
       "echo 'WARNING: Current working directory not known!!'\n"
       "\n"
       "export PLAIN='v'\n"
       "export EMPTY=''\n"
       "export _x1='it'\\''s'\n"
       "export LINE='a\nb'\n"
       "gdb --args '/opt/it'\\''s/dataserve' 'x y' '$1'\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(debug_script_text(env, c.cwd, c.prefix, 3, argv), c.text);
}

// Runs the program with the argument "x", the setting and the entry's result.
void script_of_run(const test::TempDir& dir, const std::string& exe, const std::string& setting,
                   const char* result = "0") {
  const Outcome r = run_program(
      exe, {exe, "x"},
      with(base_env(dir), {"VORN_DEBUG_SCRIPT=" + setting, std::string("VORN_TEST_ENTRY_RESULT=") + result}),
      dir.path(), dir.path());
  EXPECT_EQ(r.exit_code, std::atoi(result)) << r.err;
}

// Numbered names: each run takes the first free number; a file or a link
// (even a dangling one) holds its number and is left as it is; with all
// thousand taken nothing is written, and the entry runs all the same.
TEST(DataserveReplay, NumberedScriptsTakeTheFirstFreeNameAndLeaveTakenOnesAlone) {
  test::TempDir dir;
  const std::string exe = install(dir.file("bin"), VORN_TEST_VCORE);
  const std::string root = dir.file("root");
  fs::create_directories(root);
  const std::string tail = "env VORN_REPLAYED=1 '" + exe + "' 'x'\n";
  script_of_run(dir, exe, "/run% env VORN_REPLAYED=1");
  script_of_run(dir, exe, "/run% env VORN_REPLAYED=1");
  for (const char* name : {"/run%0", "/run%1"}) {
    const std::string text = test::read_file(root + name);
    EXPECT_TRUE(text.starts_with("# Generated\n")) << name;
    EXPECT_TRUE(text.ends_with(tail)) << name << ": " << text;
  }
  fs::create_symlink(root + "/victim", root + "/run%2");
  test::write_file(root + "/run%3", "kept");
  script_of_run(dir, exe, "/run% env VORN_REPLAYED=1", "5");
  EXPECT_TRUE(test::read_file(root + "/run%4").ends_with(tail));
  EXPECT_FALSE(fs::exists(root + "/victim"));
  EXPECT_EQ(test::read_file(root + "/run%3"), "kept");

  fs::create_directories(root + "/full");
  for (int n = 0; n < kDebugScriptNumbers; ++n) test::write_file(root + "/full/s%" + std::to_string(n), "");
  script_of_run(dir, exe, "/full/s% p", "3");
  for (const auto& entry : fs::directory_iterator(root + "/full"))
    EXPECT_EQ(fs::file_size(entry.path()), 0u) << entry.path();
  EXPECT_EQ(std::distance(fs::directory_iterator(root + "/full"), fs::directory_iterator()), kDebugScriptNumbers);
}

// A name that is taken (a file, a link to a file, a dangling link, a folder)
// gets no script: nothing is followed or overwritten.
TEST(DataserveReplay, AnExistingFileOrLinkAtTheScriptsPathIsNeverFollowedOrOverwritten) {
  test::TempDir dir;
  const std::string exe = install(dir.file("bin"), VORN_TEST_VCORE);
  const std::string root = dir.file("root");
  fs::create_directories(root + "/folder");
  test::write_file(root + "/file", "kept");
  test::write_file(root + "/target", "target kept");
  fs::create_symlink(root + "/target", root + "/link");
  fs::create_symlink(root + "/nothing", root + "/dangling");
  for (const char* name : {"/file", "/link", "/dangling", "/folder"}) script_of_run(dir, exe, name, "9");
  EXPECT_EQ(test::read_file(root + "/file"), "kept");
  EXPECT_EQ(test::read_file(root + "/target"), "target kept");
  EXPECT_FALSE(fs::exists(root + "/nothing"));
  EXPECT_TRUE(fs::is_symlink(root + "/dangling"));
  EXPECT_TRUE(fs::is_empty(root + "/folder"));
}

// ---- The launcher's steps, in child processes of this test ----

int g_debug_waits = 0;
void count_debug_wait() { ++g_debug_waits; }

std::vector<std::string> g_entry_args;
int record_entry(int argc, char** argv) {
  g_entry_args.assign(argv, argv + argc);
  return argv[argc] == nullptr ? 42 : 1;
}

// args: the entry's name, the file that gets the waits and the entry's
// arguments (one a line), then arguments that only the entry looks at.
VORN_TEST_CHILD(launch) {
  command_line_set_debug_wait(count_debug_wait);
  static LauncherRecord record;
  launcher_init(&record, "", args.at(0).c_str());
  const int result = run_entry_point(&record, record_entry);
  std::string report = "waits=" + std::to_string(g_debug_waits) + "\n";
  for (size_t i = 1; i < g_entry_args.size(); ++i) report += g_entry_args[i] + "\n";
  test::write_file(args.at(1), report);
  return result;
}

TEST(DataserveLauncher, DebugArgumentsWaitAndReachTheEntryAndDoVMakeWritesNoScript) {
  const struct Case {
    const char* entry;
    std::vector<std::string> more;
    int waits;
    bool script;
  } cases[] = {
      {"DoDataserve", {"--debugger", "x"}, 1, true},
      {"DoVMake", {"y"}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    test::TempDir root(true);
    test::EnvVar setting("VORN_DEBUG_SCRIPT", "/script");
    const std::string report = root.file("report");
    test::Child child = test::spawn_child("launch", with({c.entry, report}, c.more));
    EXPECT_EQ(child.wait(), 42);
    // The entry gets this program's own arguments after argv[0].
    std::string expected = "waits=" + std::to_string(c.waits) + "\n";
    for (const std::string& a : with({"--vorn-child", "launch", c.entry, report}, c.more)) expected += a + "\n";
    EXPECT_EQ(test::read_file(report), expected);
    EXPECT_EQ(fs::exists(root.file("script")), c.script);
  }
}

// args: the script's folder. The current directory is removed before the
// script is written.
VORN_TEST_CHILD(script_without_directory) {
  const std::string gone = args.at(0) + "/gone";
  fs::create_directory(gone);
  fs::current_path(gone);
  fs::remove(gone);
  char a0[] = "prog";
  char* argv[] = {a0, nullptr};
  write_debug_script(1, argv);
  return 0;
}

TEST(DataserveLauncher, AnUnnamedCurrentDirectoryWritesTheWarningInsteadOfCd) {
  test::TempDir root(true);
  test::EnvVar setting("VORN_DEBUG_SCRIPT", "/script");
  EXPECT_EQ(test::spawn_child("script_without_directory", {root.path()}).wait(), 0);
  const std::string text = test::read_file(root.file("script"));
  EXPECT_TRUE(text.starts_with("# Generated\n\necho 'WARNING: Current working directory not known!!'\n\nexport "))
      << text;
  EXPECT_TRUE(text.ends_with("\n'prog'\n")) << text;
}

// A setting of 1024 characters or more is ignored; 1023 still counts.
TEST(DataserveLauncher, ASettingOf1024CharactersWritesNoScript) {
  char a0[] = "prog";
  char* argv[] = {a0, nullptr};
  for (size_t length : {size_t{1023}, size_t{1024}}) {
    test::TempDir root(true);
    const std::string setting = "/script " + std::string(length - 8, 'p');
    ASSERT_EQ(setting.size(), length);
    test::EnvVar var("VORN_DEBUG_SCRIPT", setting.c_str());
    write_debug_script(1, argv);
    EXPECT_EQ(fs::exists(root.file("script")), length < kDebugScriptValueMax) << length;
  }
}

TEST(DataserveLauncher, ProgramIdIsTheFileNameABlankAndTheReleaseCutToFit) {
  const std::string name30(30, 'n');
  const std::string name40(40, 'n');
  const std::string name22(22, 'n');
  const struct Case {
    std::string path;
    std::string id;
  } cases[] = {
      {"/usr/lib/vorn/dataserve", "dataserve 07.12.03"},
      {"C:\\Vorn\\bin\\dataserve.exe", "dataserve.exe 07.12.03"},
      {"dataserve", "dataserve 07.12.03"},
      {"", " 07.12.03"},
      {"/x/" + name22, name22 + " 07.12.03"},
      {"/x/" + name30, name30 + " "},
      {"/x/" + name40, std::string(31, 'n')},
      {"/x/" + std::string(25, 'n'), std::string(25, 'n') + " 07.12"},
  };
  for (const Case& c : cases) {
    char id[kLauncherProgramIdSize];
    EXPECT_EQ(launcher_program_id(id, sizeof id, c.path.c_str()), c.id.size()) << c.path;
    EXPECT_EQ(std::string(id), c.id) << c.path;
  }
}

}  // namespace
}  // namespace vorn
