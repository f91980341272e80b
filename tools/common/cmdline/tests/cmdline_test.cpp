// Argument vectors and registration switches: stored command texts split by
// the Windows rules (the documented cases and the line-break and quote rules
// of the text form), whole-word switch matching, the dispatch of a switch in
// the first argument only, the debugger wait of "--debug" arguments, and a
// program's own arguments taken byte for byte in real processes.

#include "tools/common/cmdline/cmdline.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs/plat_file.h"
#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_process.h"
#include "platform/registry/plat_registry.h"
#include "runtime/base/heap.h"
#include "testsupport/testsupport.h"
#include "tools/common/registry/sandbox.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

// The arguments of a block, checked for its layout: argc + 2 slots, slot argc
// null, the texts packed after the slots in argument order.
Args block_args(int argc, char** argv) {
  // Non-fatal EXPECT checks are used because the function returns a value, which gtest's ASSERT
  // macros do not allow. The explicit null test is therefore what stops the reads below when no
  // block was built.
  Args out;
  EXPECT_NE(argv, nullptr);
  if (argv == nullptr) return out;
  EXPECT_EQ(argv[argc], nullptr);
  // The slots and the texts share one block, so the first text must start right behind the last
  // slot. With argc 2 that is argv + 4: two arguments, the null at slot 2 and one more slot.
  const char* expect = reinterpret_cast<const char*>(argv + argc + 2);
  for (int i = 0; i < argc; ++i) {
    EXPECT_EQ(argv[i], expect) << "argument " << i << " is not packed in order";
    out.emplace_back(argv[i]);
    // The next text begins one past this terminator. An empty argument still takes one byte, so it
    // moves the expected address on by 1.
    expect = argv[i] + std::strlen(argv[i]) + 1;
  }
  return out;
}

// Runs the text form without a callback, so the answer must be 0 even if the text holds a
// registration word. The arguments are copied into strings before the block is freed, so callers
// own nothing from the heap.
Args split_text(const char* text, int prepend = 0) {
  int argc = -1;
  char** argv = nullptr;
  EXPECT_EQ(command_line_args_from_text(text, &argc, &argv, prepend, 0, nullptr), 0);
  Args out = block_args(argc, argv);
  heap_free(argv);
  return out;
}

// In "p -x\r\n\r\n-y" both CRs are dropped, the first LF goes because a CR follows it, and only
// the second LF sees '-' and becomes a blank, which gives three arguments. "x -w'y'" keeps its
// single quotes because the search needs the blank between -w and the quote.
TEST(CommandLineText, SplitsStoredCommandTextsByTheWindowsRules) {
  struct Case {
    const char* text;
    Args args;
  } cases[] = {
      // The program name alone.
      {"prog", {"prog"}},
      {"\"C:\\Program Files\\connhost.exe\" Svc", {"C:\\Program Files\\connhost.exe", "Svc"}},
      // The documented cases of the Windows rules, after a program name.
      {"p \"abc\" d e", {"p", "abc", "d", "e"}},
      {"p a\\\\b d\"e f\"g h", {"p", "a\\\\b", "de fg", "h"}},
      {"p a\\\\\\\"b c d", {"p", "a\\\"b", "c", "d"}},
      {"p a\\\\\\\\\"b c\" d e", {"p", "a\\\\b c", "d", "e"}},
      {"p a\"b\"\" c d", {"p", "ab\"", "c", "d"}},
      {"p \"\" x", {"p", "", "x"}},
      {"p \t a \t ", {"p", "a"}},
      // Line breaks are joined: a blank where the next line begins with '-'.
      {"a\r\n-b", {"a", "-b"}},
      {"a\nb", {"ab"}},
      {"a\r-b", {"a", "-b"}},
      {"a\rb", {"ab"}},
      {"p -x\r\n\r\n-y", {"p", "-x", "-y"}},
      {"p x\n", {"p", "x"}},
      // From "-w '" on, single quotes are double quotes; before it they stay.
      {"x -w 'y'", {"x", "-w", "y"}},
      {"x 'q' -w 'y z' 'w v'", {"x", "'q'", "-w", "y z", "w v"}},
      {"x -w'y'", {"x", "-w'y'"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    // PrintToString shows line breaks, tabs and quotes as escapes, so a failing case can be read
    // in the trace.
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(split_text(c.text), c.args);
  }
}

TEST(CommandLineText, ThePrependedProgramIsTheFirstArgument) {
  const std::string self = plat::plat_process_program_path();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(split_text("-s \"Service One\"", 1), (Args{self, "-s", "Service One"}));
  // With an empty text the line is the program path and the blank after it. That trailing blank
  // must not produce an empty second argument.
  EXPECT_EQ(split_text("", 1), (Args{self}));
}

// Splits its argument with the program prepended and checks the program
// stays one argument, though its path holds a blank.
VORN_TEST_CHILD(prepend_from_folder_with_blank) {
  int argc = 0;
  char** argv = nullptr;
  command_line_args_from_text(args[0].c_str(), &argc, &argv, 1, 0, nullptr);
  const std::string self = plat::plat_process_program_path();
  // argc is tested first, so argv is not read when the split failed and left it null. The text
  // given must come back as the only argument after the path.
  const bool one = argc == 2 && self == argv[0] && std::string(argv[1]) == args[0];
  heap_free(argv);
  // Exit code 2 means the path held no blank, so the quoting was never exercised; 3 means the
  // split was wrong. Keeping them apart stops a badly placed copy from passing as a success.
  if (self.find(' ') == std::string::npos) return 2;
  return one ? 0 : 3;
}

// The prepended path is that of the running program, so the quoting can only be tested by running
// a copy of this test program from a folder whose name holds a blank.
TEST(CommandLineText, AProgramPathWithABlankStaysOneArgument) {
  test::EnvVar native_paths("VORN_PLATFORM_ROOT", nullptr);  // the copy's path is a native one
  test::TempDir dir;
  const std::string copy = dir.path() + "/with blank/prog";
  fs::create_directories(dir.path() + "/with blank");
  fs::copy_file("/proc/self/exe", copy);
  plat::PlatObjectHandle h =
      plat::plat_process_spawn(copy, {copy, "--vorn-child", "prepend_from_folder_with_blank", "-x"}, nullptr, nullptr);
  ASSERT_NE(h, nullptr);
  ASSERT_EQ(plat::plat_wait(h, 60000), WAIT_OBJECT_0);
  // Starts at a value the child never returns, so a failed query of the exit code cannot look like
  // success.
  uint32_t code = 99;
  plat::plat_process_exit_code(h, &code);
  plat::plat_close_handle(h);
  EXPECT_EQ(code, 0u);
}

TEST(RegistrationSwitch, MatchesWholeWordsInAnyCase) {
  struct Case {
    const char* word;
    int match;
    RegistrationRequest request;
  } cases[] = {
      {"register", 1, {1, 0, 0}},
      {"regserver", 1, {1, 0, 0}},
      {"RegServer", 1, {1, 0, 0}},
      {"REGSERVER", 1, {1, 0, 0}},
      {"registeruser", 1, {1, 1, 0}},
      {"RegServerUser", 1, {1, 1, 0}},
      {"registersandbox", 1, {1, 0, 1}},
      {"regserverSandbox", 1, {1, 0, 1}},
      {"unregister", 1, {0, 0, 0}},
      {"UnRegServer", 1, {0, 0, 0}},
      {"unregisteruser", 1, {0, 1, 0}},
      {"unregserveruser", 1, {0, 1, 0}},
      {"unregistersandbox", 0, {0, 0, 0}},
      {"registerx", 0, {0, 0, 0}},
      {"regist", 0, {0, 0, 0}},
      {"", 0, {0, 0, 0}},
      {"regserver ", 0, {0, 0, 0}},
      {"r\xC9gserver", 0, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // Filled with 7s so that the zeros expected for a word that does not match prove the request
    // was cleared, not merely left alone.
    RegistrationRequest r{7, 7, 7};
    EXPECT_EQ(registration_switch_match(c.word, &r), c.match);
    EXPECT_EQ(r.install, c.request.install);
    EXPECT_EQ(r.per_user, c.request.per_user);
    EXPECT_EQ(r.sandbox, c.request.sandbox);
  }
  // Without a request the answer is 0 even for a valid word, because nothing could receive the
  // flags.
  EXPECT_EQ(registration_switch_match("register", nullptr), 0);
}

// The callback is a plain function pointer and cannot capture, so what it saw is kept at file
// level and reset before each case.
struct CallbackLog {
  int calls = 0;
  RegistrationRequest request{};
  uint32_t argument = 0;
};
CallbackLog g_log;

uint32_t record_callback(RegistrationRequest* request, uint32_t argument) {
  ++g_log.calls;
  // The request is a local of the splitter, so its contents are copied here; the pointer would
  // dangle after the call.
  g_log.request = *request;
  g_log.argument = argument;
  return 0x5A5A;
}

// "--regserver" is not dispatched because only one leading '-' is removed, leaving "-regserver",
// which is no registration word. In the case with "x" first, the switch stands at argv[2], which
// is not looked at.
TEST(CommandLineSplit, OnlyASwitchInTheFirstArgumentIsDispatched) {
  struct Case {
    Args argv;
    bool callback;
    int result;
    RegistrationRequest request;
  } cases[] = {
      {{"prog", "/regserver"}, true, 1, {1, 0, 0}},
      {{"prog", "-RegServer", "more"}, true, 1, {1, 0, 0}},
      {{"prog", "-unregisteruser"}, true, 1, {0, 1, 0}},
      {{"prog", "x", "/regserver"}, true, 0, {}},
      {{"prog", "regserver"}, true, 0, {}},
      {{"prog", "--regserver"}, true, 0, {}},
      {{"prog", "/registerx"}, true, 0, {}},
      {{"prog"}, true, 0, {}},
      {{"prog", "/regserver"}, false, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.argv));
    std::vector<const char*> argv;
    // The pointers borrow from the case's own strings, which outlive the call; the block holds
    // copies of them.
    for (const auto& a : c.argv) argv.push_back(a.c_str());
    g_log = CallbackLog{};
    int argc = -1;
    char** out = nullptr;
    uint32_t result = 0;
    EXPECT_EQ(command_line_split(static_cast<int>(argv.size()), argv.data(), &argc, &out, 41,
                                 c.callback ? record_callback : nullptr, &result),
              c.result);
    EXPECT_EQ(block_args(argc, out), c.argv) << "the arguments stay as given";
    // The splitter answers 1 exactly when it ran the callback, so the expected result doubles as
    // the expected number of calls.
    EXPECT_EQ(g_log.calls, c.result);
    if (c.result == 1) {
      EXPECT_EQ(result, 0x5A5Au);
      EXPECT_EQ(g_log.argument, 41u);
      EXPECT_EQ(g_log.request.install, c.request.install);
      EXPECT_EQ(g_log.request.per_user, c.request.per_user);
      EXPECT_EQ(g_log.request.sandbox, c.request.sandbox);
    } else {
      // The result is stored only after a dispatch, so here it must still hold its starting 0.
      EXPECT_EQ(result, 0u);
    }
    heap_free(out);
  }
}

// Writes a value into HKEY_LOCAL_MACHINE while the callback runs.
uint32_t write_machine_value(RegistrationRequest*, uint32_t) {
  HKEY key = nullptr;
  // This names the machine key as an ordinary program would. Where the key really lands depends on
  // the redirection made before the callback, and the test looks for it afterwards in both places.
  if (plat::plat_reg_create_key_ex(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe", 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
      ERROR_SUCCESS)
    return 1;
  plat::plat_reg_close_key(key);
  return 0;
}

TEST(CommandLineSplit, ASandboxSwitchRedirectsThePredefinedKeysBeforeTheCallback) {
  test::TempDir root(true);
  const char* argv[] = {"prog", "-RegisterSandbox"};
  int argc = 0;
  char** out = nullptr;
  // Starts at 7 so that the 0 checked below must have come from the callback.
  uint32_t result = 7;
  EXPECT_EQ(command_line_split(2, argv, &argc, &out, 0, write_machine_value, &result), 1);
  EXPECT_EQ(result, 0u);
  // The redirection has to be undone before the lookups. While it lasts, HKEY_LOCAL_MACHINE would
  // lead to the sandbox and the first lookup would find the key there.
  EXPECT_EQ(registry_sandbox_restore(), 1);
  heap_free(out);
  HKEY key = nullptr;
  EXPECT_EQ(plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "SOFTWARE\\Probe", 0, KEY_READ, &key), ERROR_FILE_NOT_FOUND);
  ASSERT_EQ(plat::plat_reg_open_key_ex(HKEY_CURRENT_USER,
                                       "SOFTWARE\\Wendmoor\\setup\\sandbox\\HKEY_LOCAL_MACHINE\\SOFTWARE\\Probe", 0,
                                       KEY_READ, &key),
            ERROR_SUCCESS);
  plat::plat_reg_close_key(key);
}

int g_debug_waits = 0;
void count_debug_wait() { ++g_debug_waits; }

// The prefix test is case-sensitive and needs all seven characters, so "-debug", "--DEBUG" and
// "--debu" do not wait. argv[1] is "x", so the callback given is not run and the answer is 0.
TEST(CommandLineSplit, EachDebugArgumentWaitsOnceAndStays) {
  const DebugWaitFn old = command_line_set_debug_wait(count_debug_wait);
  const Args given = {"--debug", "x", "--debugger", "-debug", "--DEBUG", "--debu", "--debug"};
  std::vector<const char*> argv;
  for (const auto& a : given) argv.push_back(a.c_str());
  g_debug_waits = 0;
  int argc = 0;
  char** out = nullptr;
  EXPECT_EQ(command_line_split(static_cast<int>(argv.size()), argv.data(), &argc, &out, 0, record_callback), 0);
  EXPECT_EQ(g_debug_waits, 3) << "argv[0], --debugger and the last --debug";
  EXPECT_EQ(block_args(argc, out), given);
  heap_free(out);
  // The hook is shared by the whole process, so the earlier function is put back for the tests
  // that follow.
  command_line_set_debug_wait(old);
}

// Checks that the process's own arguments come back byte for byte; the
// expected ones follow the child's name.
VORN_TEST_CHILD(own_arguments) {
  int argc = 0;
  char** argv = nullptr;
  if (command_line_argv(&argc, &argv) != 0 || argv == nullptr) return 2;
  // The process's own vector also holds the program and the two words that select this child, so
  // they are placed ahead of the arguments passed to it.
  const Args expected = [&] {
    Args e = {"/proc/self/exe", "--vorn-child", "own_arguments"};
    e.insert(e.end(), args.begin(), args.end());
    return e;
  }();
  const bool same = block_args(argc, argv) == expected;
  heap_free(argv);
  return same ? 0 : 3;
}

TEST(CommandLineArgs, AProgramsOwnArgumentsAreTakenAsTheyStand) {
  // An empty argument, quotes, a trailing backslash and bytes that are not UTF-8 would be changed
  // or lost if the vector were joined and split again. "/regserver" stays an ordinary argument, as
  // no callback is given.
  auto child = test::spawn_child("own_arguments", {"a b", "", "\"q\"", "back\\slash\\", "\xFC\xFF", "/regserver"});
  EXPECT_EQ(child.wait(), 0);
}

// Splits its own command line, which holds a --debug argument.
VORN_TEST_CHILD(debug_argument) {
  int argc = 0;
  char** argv = nullptr;
  // The child is a fresh process with no replacement hook set, so "--debugme", which begins with
  // the prefix, reaches the real debugger_wait. The call is not expected to return during the
  // test.
  command_line_args(&argc, &argv, 0, nullptr);
  return 0;
}

TEST(CommandLineArgs, ADebugArgumentMakesTheProgramWaitForADebugger) {
  test::EnvVar native_paths("VORN_PLATFORM_ROOT", nullptr);  // the output's path is a native one
  test::TempDir dir;
  const std::string err = dir.file("err.txt");
  plat::PlatHandle out;
  plat::PlatOpenOptions opts;
  opts.write = true;
  opts.disposition = plat::PlatDisposition::kCreateAlways;
  ASSERT_TRUE(plat::plat_file_open(err, opts, out));
  plat::PlatSpawnOptions spawn;
  // Slot 2 is standard error, where the waiting message is looked for.
  spawn.std_fds[2] = out.fd;
  uint32_t pid = 0;
  plat::PlatObjectHandle h = plat::plat_process_spawn(
      "/proc/self/exe", {"/proc/self/exe", "--vorn-child", "debug_argument", "--debugme"}, &spawn, &pid);
  // Closed before the handle is checked, so the file is not left open here if the spawn failed.
  plat::plat_handle_close(out);
  ASSERT_NE(h, nullptr);
  // The message carries the child's process id, so it can only be matched once the id is known
  // from the spawn.
  const std::string line = "Process " + std::to_string(pid) + " waiting to be debugged...";
  EXPECT_TRUE(
      test::wait_until([&] { return test::read_file(err).find(line) != std::string::npos; }, std::chrono::seconds(60)))
      << test::read_file(err);
  // It polls for a debugger instead of going on.
  EXPECT_EQ(plat::plat_wait(h, 300), WAIT_TIMEOUT);
  plat::plat_process_terminate(h, 1);
  // The child must really have ended before the handle is closed and the folder with its output
  // file goes away.
  plat::plat_wait(h, INFINITE);
  plat::plat_close_handle(h);
}

}  // namespace
}  // namespace vorn
