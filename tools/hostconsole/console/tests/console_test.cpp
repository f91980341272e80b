// hostconsole run as a user runs it: the program in a process of its own, in
// a platform root of the test's own, with stand-in sessions that hold
// partitions of the root's process-status segment. Each case compares what
// the program wrote and its exit code with what the switch must give, and
// what the sessions received.
#include "tools/hostconsole/console/console.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/base/plat_sys.h"
#include "platform/eventlog/plat_eventlog.h"
#include "platform/logon/plat_account.h"
#include "platform/logon/tests/other_account.h"
#include "platform/proc/plat_process.h"
#include "platform/registry/plat_registry.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/pstat/pstat.h"
#include "testsupport/testsupport.h"
#include "tools/common/signal/sigsend.h"
#include "tools/common/tests/registry_driver.h"
#include "tools/common/tests/standin/standin_driver.h"

namespace vorn {
namespace {

constexpr int kPartitions = 8;

// A process that ends at once: its id then names no process.
VORN_TEST_CHILD(ends_at_once) { return 0; }

// The library's allocations come from the console's heap once it is
// installed.
VORN_TEST_CHILD(heap_hooks) {
  console_heap_install();
  if (console_heap_made()) return 1;
  void* block = heap_alloc(24);
  const bool made = console_heap_made();
  heap_free(block);
  return block != nullptr && made ? 0 : 2;
}

// The usage text, as the program must give it.
const char kUsage[] =
    "-m\tConnect to a different machine in an NT domain\n"
    "-s\tStart a service\n"
    "-t\tStop a service\n"
    "-i\tInstall a service\n"
    "-u\tUninstall a service\n"
    "-S\tStart all installed services\n"
    "-T\tStop all installed services\n"
    "-p <part>\tTerminate specified VORN partno\n"
    "-k <pid>\tTerminate a specified VORN process\n"
    "-K [partno:sig:action]\tTerminate all VORN processes\n"
    "-C\tClear all defunct VORN processes\n"
    "-b\tList partitions to stdout\n"
    "-a <servicename>\tAdd a new service specified by\n"
    "    -p <provider>\tservice\n"
    "    -l <port>\tlisten\n"
    "    -c <cmdline>\tcommand line\n"
    "    -L\t\tAcccept local connections only\n"
    "    -t\t\ttelnet\n"
    "-n <part>\tSnoop a specified VORN partition, text mode\n"
    "-N <pid>\tSnoop a specified VORN process, text mode\n"
    "-B <part> Send Broadcast message\r\n\tpart=0: signal all partitions\r\n\tpart>0: signal specified partition\r\n"
    "\tpart<0: signal all partitions except <part>\n"
    "\nValid signals for -K switch are\n"
    "2\tSIGINT\n102\tSIGQUIT\n16\tSIGUSR1\n17\tSIGUSR2\n15\tSIGTERM\n11\tSIGBUS\n103\tSIGKILL\n65\tSIGRTMIN+1\n"
    "\nValid signal actions for SIGUSR2 (17)\n"
    "1\tSnoop\n2\tPanic\n4\tPanic+\n8\tBroadcast\n16\tForm\n256\tStacktrace\n";

const char kNeedsDisplay[] =
    "hostconsole: needs a display to show its windows; give a command-line switch to work without one (-? lists "
    "them)\n";

// text padded to width, as "%-<width>s" pads it.
std::string pad(const std::string& text, size_t width) {
  return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// A platform root of the test's own, with the process-status segment made
// (kPartitions entries) and held by the test.
class Console : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(test::test_segment_attach(kPartitions), 0); }
  void TearDown() override { test::test_segment_detach(); }

  std::string file(const std::string& name) const { return root_.file(name); }

  test::ProgramRun run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    std::vector<std::string> all{"VORN_PLATFORM_ROOT=" + root_.path()};
    all.insert(all.end(), env.begin(), env.end());
    static int runs = 0;
    const std::string dir = file("run" + std::to_string(++runs));
    std::filesystem::create_directories(dir);
    return test::run_program(VORN_HOSTCONSOLE, args, all, dir, 60000);
  }

  // Leaves an entry at partition n naming pid, as a session that died
  // without clearing it would.
  uint8_t* plant(int n, uint32_t pid, uint8_t version = 'T') {
    uint8_t* e = pstat_entry(n);
    std::memset(e, 0, pstat_layout().entry_size);
    e[kPeVersion] = version;
    e[kPeState] = kPeStateAttached;
    put_le(e + kPePid, pid, 4);
    e[kPeMark] = kPeMarkOwned;
    return e;
  }

  static int count(const std::string& text, const std::string& what) {
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  // The id of a process that has ended.
  static uint32_t ended_pid() {
    test::Child c = test::spawn_child("ends_at_once");
    const uint32_t pid = static_cast<uint32_t>(c.pid());
    EXPECT_EQ(c.wait(), 0);
    return pid;
  }

  test::TempDir root_{true};
};

// --- start-up ---------------------------------------------------------------------------

TEST_F(Console, WithoutASwitchItNeedsADisplay) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"name", "other"}, {"-m"}}) {
    const test::ProgramRun r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, kNeedsDisplay);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ConsoleHeap, TheLibrarysAllocationsComeFromTheConsolesHeap) {
  EXPECT_EQ(test::spawn_child("heap_hooks").wait(), 0);
}

TEST_F(Console, AnUnknownSwitchGivesTheUsageAndTheOthersStillRun) {
  test::ProgramRun r = run({"-?"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kUsage);
  // The usage, then -i without its name ends the program with its index.
  r = run({"-x", "-i"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, kUsage);
}

TEST_F(Console, MissingValuesEndTheProgramWithTheirCodes) {
  const struct {
    std::vector<std::string> args;
    int code;
  } cases[] = {
      {{"-s", "-t", "name"}, 1},            // -s followed by a switch
      {{"-b", "-u"}, 2},                    // -u without a name
      {{"-t"}, 1},                          //
      {{"-a"}, 1},                          // -a without a name
      {{"-a", "svc", "-l", "23"}, 5},       // no -p: argc
      {{"-a", "svc", "-p"}, 1},             // -p without a provider
      {{"-a", "svc", "-p", "P", "-l"}, 1},  // -l without a port
      {{"-r"}, 1},                          // -r without a name
      {{"-C", "-m", "elsewhere"}, 2},       // another machine's registry cannot be reached
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : ""));
    EXPECT_EQ(run(c.args).exit_code, c.code);
  }
}

// --- sessions -----------------------------------------------------------------------------

TEST_F(Console, ListingShowsEverySessionColumnByColumn) {
  test::StandIn a({"-w"}, file("a.out"));
  test::StandIn b({"-w", "-u", "bob", "-t", "7", "-s", "D", "-g", "GLOBAL", "-v", "S"}, file("b.out"));
  ASSERT_TRUE(a.ready() && b.ready());
  const test::ProgramRun r = run({"-b"});
  EXPECT_EQ(r.exit_code, 0);
  std::string title = "\r\n";
  for (const auto& [t, w] : std::vector<std::pair<std::string, size_t>>{
           {" ", 4},         {"PART", 5},        {"TERM", 5},    {"USERMSG", 9}, {"USERID", 8}, {"@NAME", 9},
           {"VER", 3},       {" ERR", 7},        {"DEV", 3},     {" PID", 8},    {"CHILD", 6},  {"CHAIN", 6},
           {"Memory/kb", 6}, {"Last Access", 7}, {"GLOB", 5},    {"TEXT", 5},    {"DATA", 5},   {"S", 2},
           {"P", 2},         {"T", 2},           {"IPADDR", 16}, {"SERIAL", 7},  {"F", 1},      {"MAC Address", 13},
           {"VID", 7}}) {
    title += pad(t, w);
  }
  title += "\r\n";
  auto line = [&](int part, uint32_t pid, const std::string& term, const std::string& user, const std::string& name,
                  const std::string& version, const std::string& state) {
    return pad(" ", 4) + pad(std::to_string(part), 5) + pad(term, 5) + pad("", 9) + pad(user, 8) + pad(name, 9) +
           pad(version, 3) + pad("", 7) + pad("00", 3) + pad(std::to_string(pid), 8) + pad("0000", 6) + pad("0000", 6) +
           pad("", 6) + pad("", 7) + pad("0", 5) + pad("0", 5) + pad("0", 5) + pad(state, 2) + pad(" ", 2) +
           pad("0", 2) + pad("?", 16) + pad("", 7) + "?" + pad("", 13) + pad("0", 7) + "\r\n";
  };
  // Entries are listed in partition order; each stand-in claims the highest
  // free one.
  const int pa = a.partition();
  const int pb = b.partition();
  const std::string la = line(pa, a.pid(), "1", "standin", "        ", "54", "A");
  const std::string lb = line(pb, b.pid(), "7", "bob", "GLOBAL  ", "53", "D");
  EXPECT_EQ(r.out, title + (pa < pb ? la + lb : lb + la));
}

TEST_F(Console, ListingShowsADamagedEntryWithoutACrash) {
  uint8_t* e = plant(3, plat::plat_process_current_id(), 0x60);
  std::memset(e + kPeClientAddr, 'N', kPeClientAddrLen);  // no end within its field
  put_le(e + kPeTerminal, 0xFFFF, 2);                     // past the per-partition table
  std::memset(e + kPeUserId1, 'U', kPeUserId1Len);
  std::memset(e + kPeGlobalName, 'G', kPeGlobalNameLen);
  const test::ProgramRun r = run({"-b"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find(pad("GGGGGGGG", 9) + "60 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::string(kPeClientAddrLen, 'N') + pad("", 7) + "?"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(pad("3", 5) + pad("65535", 5)), std::string::npos) << r.out;
}

// A session of another account (a member of the object group, as every
// session's account is) writes escape sequences and other controls into the
// texts of its entry: its user id, its global name and its state. The
// listing shows each control byte as '?', so nothing a session writes acts
// on the terminal of the console's user.
class ConsoleWithAnotherAccountsSession : public Console {
 protected:
  test::EnvVar group_{"VORN_OBJECT_GROUP", plat::kTestObjectGroup};
};

// Whether text holds a byte a terminal takes as a control, but for the
// "\r\n" that ends each line.
::testing::AssertionResult no_controls_but_line_ends(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool line_end = (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ||
                          (c == '\n' && i > 0 && text[i - 1] == '\r');
    if (!line_end && (c < 0x20 || (c >= 0x7F && c <= 0x9F)))
      return ::testing::AssertionFailure() << "byte " << static_cast<int>(c) << " at " << i << " of " << text;
  }
  return ::testing::AssertionSuccess();
}

TEST_F(ConsoleWithAnotherAccountsSession, ListingShowsTheControlsASessionWroteAsQuestionMarks) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other accounts";
  ASSERT_TRUE(plat::test_open_to_others(root_.path()));
  test::OtherAccountStandIn session(plat::kTestObjectGroup, test::kStandInControlArgs, file("session.out"));
  ASSERT_TRUE(session.ready()) << test::read_file(file("session.out"));
  const test::ProgramRun r = run({"-b"}, {std::string("VORN_OBJECT_GROUP=") + plat::kTestObjectGroup});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_TRUE(no_controls_but_line_ends(r.out));
  EXPECT_EQ(count(r.out, "\r\n"), 3) << "a blank line, the titles and the session's line";
  const std::string shown = pad(std::to_string(session.partition()), 5) + pad("1", 5) + pad("", 9) +
                            test::kStandInControlUserShown + pad(test::kStandInControlNameShown, 9) + pad("61", 3);
  EXPECT_NE(r.out.find(shown), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(pad(std::to_string(session.pid()), 8) + "0000  0000  "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(pad("0", 5) + pad("?", 2) + pad(" ", 2)), std::string::npos) << r.out;  // GLOB.. then S and P
}

TEST_F(Console, DumpWritesTheWholeSegment) {
  test::StandIn a({"-w"}, file("a.out"));
  ASSERT_TRUE(a.ready());
  const test::ProgramRun r = run({"-d"});
  EXPECT_EQ(r.exit_code, 0);
  const uint32_t size = pstat_layout().size;
  ASSERT_EQ(r.out.size(), size);
  ASSERT_EQ(get_le(r.out.data() + kPstatHdrTotalSize, 4), size);
  std::string segment(reinterpret_cast<const char*>(pstat_header()), size);
  // The dump is taken under the lock, whose holder the header names.
  std::memcpy(segment.data() + kPstatHdrLockHolder, r.out.data() + kPstatHdrLockHolder, 4);
  EXPECT_EQ(r.out, segment);
}

TEST_F(Console, ClearRemovesOnlyTheEntriesOfEndedProcesses) {
  test::StandIn live({"-w"}, file("live.out"));
  ASSERT_TRUE(live.ready());
  const uint32_t gone = ended_pid();
  plant(1, gone);
  plant(2, 0);
  plant(3, gone);
  const test::ProgramRun r = run({"-C"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(pstat_entry(1)[kPeMark], 0);
  EXPECT_EQ(pstat_entry(3)[kPeMark], 0);
  EXPECT_EQ(pstat_entry(2)[kPeMark], kPeMarkOwned);  // no process named: left alone
  EXPECT_EQ(pstat_entry(live.partition())[kPeMark], kPeMarkOwned);
}

TEST_F(Console, BroadcastReachesTheAttachedSessionsAsked) {
  test::StandIn a({"-w"}, file("a.out"));
  test::StandIn b({"-w"}, file("b.out"));
  test::StandIn c({"-w"}, file("c.out"));
  test::StandIn detached({"-w", "-s", "D"}, file("d.out"));
  ASSERT_TRUE(a.ready() && b.ready() && c.ready() && detached.ready());
  test::StandIn* all[] = {&a, &b, &c, &detached};
  int received[4] = {};
  const struct {
    std::vector<std::string> args;
    bool expect[4];
  } cases[] = {
      {{"-B"}, {true, true, true, false}},
      {{"-B", "-" + std::to_string(b.partition())}, {true, false, true, false}},
      {{"-B", std::to_string(c.partition())}, {false, false, true, false}},
      {{"-B", std::to_string(detached.partition())}, {false, false, false, false}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.args.size() > 1 ? k.args[1] : "all");
    EXPECT_EQ(run(k.args).exit_code, 0);
    for (int i = 0; i < 4; ++i) {
      if (k.expect[i]) {
        ++received[i];
        EXPECT_TRUE(test::wait_until([&] { return count(all[i]->output(), "ACTIONS 8\r\n") == received[i]; },
                                     std::chrono::seconds(20)))
            << i;
      } else {
        // The bits are set before the event: none set means none sent.
        EXPECT_EQ(entry_actions(pstat_entry(all[i]->partition())), 0u) << i;
        EXPECT_EQ(count(all[i]->output(), "ACTIONS"), received[i]) << i;
      }
    }
  }
}

TEST_F(Console, OneSessionByPartitionOrProcessId) {
  test::StandIn a({"-w"}, file("a.out"));
  test::StandIn b({"-w"}, file("b.out"));
  ASSERT_TRUE(a.ready() && b.ready());
  EXPECT_EQ(run({"-n", std::to_string(a.partition())}).exit_code, 0);
  EXPECT_TRUE(a.wait_output("ACTIONS 1\r\n"));
  EXPECT_EQ(run({"-N", std::to_string(b.pid())}).exit_code, 0);
  EXPECT_TRUE(b.wait_output("ACTIONS 1\r\n"));
  // Nothing to act on: partition 0, an id no session has.
  EXPECT_EQ(run({"-p", "0", "-k", std::to_string(ended_pid()), "-n", "0"}).exit_code, 0);
  EXPECT_TRUE(a.running() && b.running());
  EXPECT_EQ(run({"-p", std::to_string(a.partition())}).exit_code, 0);
  EXPECT_TRUE(a.wait_output("STOP terminate"));
  EXPECT_EQ(a.wait_exit(), 0);
  EXPECT_TRUE(b.running());
  EXPECT_EQ(run({"-k", std::to_string(b.pid())}).exit_code, 0);
  EXPECT_TRUE(b.wait_output("STOP terminate"));
  EXPECT_EQ(b.wait_exit(), 0);
}

TEST_F(Console, KillSwitchSignalsOnePartitionOrAll) {
  test::StandIn a({"-w"}, file("a.out"));
  test::StandIn b({"-w", "-s", "D", "-g", "GLOBAL"}, file("b.out"));
  ASSERT_TRUE(a.ready() && b.ready());
  test::ProgramRun r = run({"-K", std::to_string(a.partition()) + ":SIGUSR1"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Process " + std::to_string(a.pid()) + " received signal 16 successfully\r\n");
  EXPECT_TRUE(a.wait_output("SIGNAL 16\r\n"));
  r = run({"-K", std::string(32, '1')});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "Argument too long\r\n");
  // Without a value: SIGTERM to every live session, without a question.
  r = run({"-K"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(a.wait_output("STOP terminate"));
  EXPECT_TRUE(b.wait_output("STOP terminate"));
}

// --- services -------------------------------------------------------------------------------

// The registry of a root with the stand-in connection service as ServicePath
// and the provider "Telnet"; pre_nt: a system without a service manager.
class ConsoleServices : public Console, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    Console::SetUp();
    pre_nt_ = GetParam();
    const std::string connhost = test::link_into_root("connhost", VORN_CONNHOST_STAND_IN);
    const std::string console = test::link_into_root("hostconsole", VORN_HOSTCONSOLE);
    ASSERT_TRUE(test::write_file(file("session"), "session program\n"));
    ASSERT_EQ(test::set_sz("SOFTWARE\\Wendmoor\\HostConsole", "ServicePath", connhost), ERROR_SUCCESS);
    ASSERT_EQ(test::set_sz("SOFTWARE\\Wendmoor\\HostConsole", "Path", console), ERROR_SUCCESS);
    const std::string telnet = "SOFTWARE\\Wendmoor\\HostConsole\\Servers\\Telnet";
    ASSERT_EQ(test::set_sz(telnet, "Path", "/session"), ERROR_SUCCESS);
    ASSERT_EQ(test::set_sz(telnet, "ServiceName", "Telnet Server"), ERROR_SUCCESS);
    ASSERT_EQ(test::set_dword(telnet, "Port", 23), ERROR_SUCCESS);
  }
  void TearDown() override {
    // A stand-in service a failed case left running.
    const std::string pid = test::read_file(file("pid"));
    if (!pid.empty() && pid.back() == '\n') {
      if (plat::PlatObjectHandle p = plat::plat_process_open(static_cast<uint32_t>(std::stoul(pid)))) {
        (void)plat::plat_process_terminate(p, 9);
        plat::plat_close_handle(p);
      }
    }
    Console::TearDown();
  }

  test::ProgramRun console(const std::vector<std::string>& args) {
    std::vector<std::string> env{"VORN_STAND_IN_REPORT=" + root_.path(), "VORN_SERVICE_PASSENV=VORN_STAND_IN_REPORT"};
    if (pre_nt_) env.push_back("VORN_WINDOWS_PRE_NT=1");
    if (plat::plat_current_user_id() != 0) {
      env.push_back("VORN_ADMIN_GROUP=" + std::to_string(plat::plat_current_group_id()));
    }
    return run(args, env);
  }

  // console() as the account uid, in a process of its own that took the
  // account first.
  test::ProgramRun console_as(uid_t uid, const std::vector<std::string>& args) {
    std::vector<std::string> env{"VORN_PLATFORM_ROOT=" + root_.path(), "VORN_STAND_IN_REPORT=" + root_.path(),
                                 "VORN_SERVICE_PASSENV=VORN_STAND_IN_REPORT"};
    if (pre_nt_) env.push_back("VORN_WINDOWS_PRE_NT=1");
    static int runs = 0;
    return plat::test_run_program_as(uid, "", VORN_HOSTCONSOLE, args, env, file("as" + std::to_string(++runs)), 60000);
  }

  // The listing of one configured service as -e gives it.
  static std::string listing(const std::string& name, const std::string& status, const std::string& port,
                             const std::string& command) {
    return "\r\n" + pad("Name", 12) + " " + pad("Status", 15) + " " + pad("Port", 6) + " " + pad("Server", 10) +
           " CmdLine\r\n" + pad(name, 12) + " " + pad(status, 15) + " " + pad(port, 6) + " " +
           pad("Telnet Server", 10) + " " + command + "\r\n";
  }

  bool pre_nt_ = false;
};

// Each step waits for the stand-in service to start or stop.
class LongConsoleServices : public ConsoleServices {};

TEST_P(LongConsoleServices, AddInstallStartStopUninstallRemove) {
  const std::string name = "My Svc";
  // A listening port needs a service manager.
  const std::vector<std::string> port = pre_nt_ ? std::vector<std::string>{} : std::vector<std::string>{"-l", "8000"};
  std::vector<std::string> add{"-a", name, "-p", "Telnet", "-c", "-x y"};
  add.insert(add.end(), port.begin(), port.end());
  EXPECT_EQ(console(add).exit_code, 0);
  EXPECT_EQ(console(add).exit_code, 1) << "a second service of that name";
  if (pre_nt_) {
    EXPECT_EQ(console({"-a", "Other", "-p", "Telnet", "-l", "23"}).exit_code, 1);
  }
  const std::string p = pre_nt_ ? "" : "8000";
  const std::string running = pre_nt_ ? "Running" : "Listening";

  const struct {
    std::vector<std::string> args;
    std::string status;
  } steps[] = {
      {{}, "Not Installed"},           {{"-i", name}, running}, {{"-t", name}, "Not Running"},
      {{"-s", name}, running},         {{"-T"}, "Not Running"}, {{"-S"}, running},
      {{"-u", name}, "Not Installed"}, {{"-s", name}, running},  // installs it first
      {{"-u", name}, "Not Installed"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args.empty() ? "-e" : step.args.front());
    std::vector<std::string> args = step.args;
    args.push_back("-e");
    const test::ProgramRun r = console(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, listing(name, step.status, p, "-x y"));
  }
  // Removing the configuration is a success, and the key is gone.
  EXPECT_EQ(console({"-r", name}).exit_code, 0);
  EXPECT_FALSE(test::key_exists("SOFTWARE\\Wendmoor\\HostConsole\\Services\\" + name));
  const test::ProgramRun r = console({"-e"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(console({"-r", name}).exit_code, 1) << "nothing configured";
}

TEST_P(ConsoleServices, RemovingAnInstalledServiceIsRefused) {
  EXPECT_EQ(console({"-a", "Kept", "-p", "Telnet"}).exit_code, 0);
  EXPECT_EQ(console({"-i", "Kept"}).exit_code, 0);
  EXPECT_EQ(console({"-b", "-r", "Kept"}).exit_code, 2);
  EXPECT_TRUE(test::key_exists("SOFTWARE\\Wendmoor\\HostConsole\\Services\\Kept"));
  EXPECT_EQ(console({"-u", "Kept", "-r", "Kept"}).exit_code, 0);
  EXPECT_FALSE(test::key_exists("SOFTWARE\\Wendmoor\\HostConsole\\Services\\Kept"));
}

TEST_P(ConsoleServices, ANameAsLongAsAKeyNameIsListedAndRemovedAsAdded) {
  // Past 128 characters up to the 255 a key name holds; a longer name is
  // refused (exit code: the argument count), not cut into another name.
  const std::string long_name = "Long " + std::string(195, 'n');
  const std::string longest(255, 'm');
  for (const std::string& name : {long_name, longest}) {
    SCOPED_TRACE(name.size());
    ASSERT_EQ(console({"-a", name, "-p", "Telnet"}).exit_code, 0);
    EXPECT_EQ(console({"-e"}).out, listing(name, "Not Installed", "", ""));
    EXPECT_EQ(console({"-r", name}).exit_code, 0);
    EXPECT_FALSE(test::key_exists("SOFTWARE\\Wendmoor\\HostConsole\\Services\\" + name));
  }
  EXPECT_EQ(console({"-a", longest + "cut", "-p", "Telnet"}).exit_code, 5);
  EXPECT_FALSE(test::key_exists("SOFTWARE\\Wendmoor\\HostConsole\\Services\\" + longest)) << "no cut name";
}

TEST_P(LongConsoleServices, RegistrationRecordsTheProgramItsEventSourcesAndTheKeepAlive) {
  const std::string tcp = pre_nt_ ? "System\\CurrentControlSet\\Services\\VxD\\MSTCP"
                                  : "System\\CurrentControlSet\\Services\\TCPIP\\Parameters";
  ASSERT_EQ(test::set_dword(tcp, "Other", 1), ERROR_SUCCESS);
  test::ProgramRun r = console({"-RegServer", "-b"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");  // -b did not run
  const test::Value path = test::get_value("SOFTWARE\\Wendmoor\\HostConsole", "Path");
  EXPECT_EQ(path.type, REG_SZ);
  EXPECT_NE(path.text().find("hostconsole"), std::string::npos) << path.text();
  EXPECT_TRUE(test::key_exists("SOFTWARE\\Wendmoor\\VORN")) << "the panic directory's key, so it can be chosen";
  const std::string sources = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";
  const test::Value keep_alive = test::get_value(tcp, "KeepAliveTime");
  if (pre_nt_) {
    EXPECT_FALSE(test::key_exists(sources + "Wendmoor Service"));
    EXPECT_EQ(test::get_value("SOFTWARE\\Wendmoor\\EventLogging", "LogFile").text(), "/tmp/Event.log");
    EXPECT_EQ(test::get_value("SOFTWARE\\Wendmoor\\EventLogging", "Enabled").dword(), 1u);
    EXPECT_EQ(keep_alive.type, REG_SZ);
    EXPECT_EQ(keep_alive.text(), "600000");
  } else {
    EXPECT_EQ(test::get_value(sources + "Wendmoor Service", "").text(), "Wendmoor Event Source");
    EXPECT_EQ(test::get_value(sources + "Telnet", "").text(), "Wendmoor Event Source");
    EXPECT_EQ(test::get_value("SOFTWARE\\Wendmoor\\EventLogging", "LogFile").type, REG_NONE);
    EXPECT_EQ(keep_alive.type, REG_DWORD);
    EXPECT_EQ(keep_alive.dword(), 600000u);
  }
  // An existing keep-alive time stays.
  ASSERT_EQ(test::set_dword(tcp, "KeepAliveTime", 5), ERROR_SUCCESS);
  EXPECT_EQ(console({"/regserveruser"}).exit_code, 0);
  EXPECT_EQ(test::get_value(tcp, "KeepAliveTime").dword(), 5u);
  // Unregistering stops and removes the installed services.
  EXPECT_EQ(console({"-a", "Svc", "-p", "Telnet"}).exit_code, 0);
  EXPECT_EQ(console({"-i", "Svc"}).exit_code, 0);
  r = console({"-UnregServer", "-e"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(console({"-e"}).out, listing("Svc", "Not Installed", "", ""));
}

TEST_P(ConsoleServices, SessionsOfAnotherAdministeredMachineAreLeftAlone) {
  test::StandIn a({"-w"}, file("a.out"));
  ASSERT_TRUE(a.ready());
  ASSERT_EQ(console({"-a", "Svc", "-p", "Telnet"}).exit_code, 0);
  // This machine reached by its name is administered as another machine is.
  char host[256] = "";
  plat::plat_computer_name(host, sizeof host);
  const std::string part = std::to_string(a.partition());
  test::ProgramRun r = console({"-m", host, "-b", "-B", "-n", part, "-p", part});
  if (pre_nt_) {
    // Without a service manager no other machine is administered.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
  } else {
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(count(r.out, "\r\n"), 2) << r.out;  // the titles alone
  }
  EXPECT_EQ(entry_actions(pstat_entry(a.partition())), 0u);
  EXPECT_TRUE(a.running());
  // And an unknown machine ends the program at the index of -m.
  EXPECT_EQ(console({"-b", "-m", "elsewhere", "-p", part}).exit_code, 2);
  EXPECT_TRUE(a.running());
}

TEST_P(ConsoleServices, AddWithoutAKnownProviderOrWithABadPortFails) {
  // argc is the exit code.
  EXPECT_EQ(console({"-a", "Svc", "-p", "Missing"}).exit_code, 5);
  if (!pre_nt_) {
    EXPECT_EQ(console({"-a", "Svc", "-p", "Telnet", "-l", "8x"}).exit_code, 7);
  }
  EXPECT_FALSE(test::key_exists("SOFTWARE\\Wendmoor\\HostConsole\\Services\\Svc"));
}

// A change by an account that may not administer services (neither root nor
// a member of the administration group) is refused before anything changes:
// the switch ends the program with its code, and says so on the standard
// error and in the event log.
TEST_P(LongConsoleServices, ChangesByAnAccountThatMayNotAdministerAreRefusedAndSaid) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another account";
  ASSERT_TRUE(plat::test_open_to_others(root_.path()));
  // The event log as the platform makes it, before the account writes to it.
  plat::EventLog* log = plat::plat_eventlog_open(nullptr, "Application");
  ASSERT_NE(log, nullptr);
  plat::plat_eventlog_close(log);
  ASSERT_EQ(console({"-a", "Kept", "-p", "Telnet"}).exit_code, 0);
  ASSERT_EQ(console({"-i", "Kept"}).exit_code, 0);
  const std::string kept = listing("Kept", "Running", "", "");
  ASSERT_EQ(console({"-e"}).out, kept);
  const test::Value path = test::get_value("SOFTWARE\\Wendmoor\\HostConsole", "Path");
  const struct {
    std::vector<std::string> args;
    int exit_code;
    const char* said;  // the switch as the refusal names it
  } cases[] = {
      {{"-a", "Other", "-p", "Telnet"}, 5, "-a"},
      {{"-r", "Kept"}, 1, "-r"},
      {{"-i", "Kept"}, 1, "-i"},
      {{"-e", "-s", "Kept"}, 2, "-s"},
      {{"-t", "Kept"}, 1, "-t"},
      {{"-u", "Kept"}, 1, "-u"},
      {{"-b", "-S"}, 2, "-S"},
      {{"-T"}, 1, "-T"},
      {{"/RegServer"}, 1, "/RegServer"},
      {{"-UnregServer"}, 1, "/UnregServer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    const test::ProgramRun r = console_as(plat::kTestSessionUids[0], c.args);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    const std::string said = std::string("hostconsole ") + c.said + ": refused (Access denied)";
    EXPECT_EQ(r.err.rfind(said, 0), 0u) << r.err;
    EXPECT_NE(test::read_file(file("var/log/vorn/Application.evt")).find(said), std::string::npos);
  }
  EXPECT_EQ(console({"-e"}).out, kept) << "nothing changed";
  EXPECT_EQ(test::get_value("SOFTWARE\\Wendmoor\\HostConsole", "Path").text(), path.text());
  EXPECT_EQ(console({"-u", "Kept", "-r", "Kept"}).exit_code, 0);
}

std::string road_name(const ::testing::TestParamInfo<bool>& road) {
  return road.param ? "ConsoleMode" : "ServiceManager";
}
INSTANTIATE_TEST_SUITE_P(BothRoads, ConsoleServices, ::testing::Values(false, true), road_name);
INSTANTIATE_TEST_SUITE_P(LongBothRoads, LongConsoleServices, ::testing::Values(false, true), road_name);

}  // namespace
}  // namespace vorn
