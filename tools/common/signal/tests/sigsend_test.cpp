// Signals and -K against real stand-in sessions, each test in a platform root
// of its own (so the process-status segment and the events are its own).
#include "tools/common/signal/sigsend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "platform/base/plat_sys.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/bytes.h"
#include "runtime/base/syshelp.h"
#include "runtime/pstat/pstat.h"
#include "testsupport/testsupport.h"
#include "tools/common/signal/killcmd.h"
#include "tools/common/signal/sessproof.h"
#include "tools/common/tests/standin/standin_driver.h"

namespace vorn {
namespace {

// Some tests depend on this size: partition 9 must lie outside the segment, while 2 to 6 must
// exist so that entries can be planted there or found empty.
constexpr int kPartitions = 8;

// Gives 0 when attached. The ids are read before attaching, the same order that signal_all uses.
int attach_default() {
  pstat_read_ids();
  PstatOptions o{};
  return pstat_attach(&o);
}

// -K in a process of its own, answering on its standard output; its result
// as exit code (-1 reads as 255).
VORN_TEST_CHILD(kill_cmd) {
  // 200 and 201 differ from the command results expected by the tests (0, 1 and 255), so a failed
  // set-up cannot pass for an answer of the command.
  if (attach_default() != 0) return 200;
  // The sends require the lock and an attached segment from their caller. The parent test must
  // therefore not hold the lock while it waits for this child.
  if (pstat_lock(plat::plat_process_current_id()) == 0) return 201;
  const int r = command_kill(args.at(0).c_str(), 1);
  (void)pstat_unlock();
  pstat_detach();
  return r & 0xFF;
}

// A process that holds the segment (it maps it) and runs until it is ended.
VORN_TEST_CHILD(segment_holder) {
  // Attaching maps the segment but this child writes no entry, so its id appears only where a test
  // plants it. The ready file follows the attach: once it exists, the mapping does too.
  if (attach_default() != 0) return 200;
  (void)test::write_file(args.at(0), "ready");
  plat::plat_sleep_ms(60000);
  return 0;
}

// A process that has nothing to do with sessions.
VORN_TEST_CHILD(idle) {
  (void)test::write_file(args.at(0), "ready");
  plat::plat_sleep_ms(60000);
  return 0;
}

// Resolving the link gives the name of the real executable, whatever link it was started through.
std::string own_image_name() { return std::filesystem::canonical("/proc/self/exe").filename().string(); }

// Gives each test an attached segment and helpers to plant entries and run the kill command. root_
// is a member, so it is built before SetUp and destroyed only after TearDown has detached the
// segment.
class SessionSignals : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(test::test_segment_attach(kPartitions), 0);
    // Sessions started with "-p /panic" are expected to write their panic files here, inside the
    // test's root.
    std::filesystem::create_directories(root_.file("panic"));
  }
  void TearDown() override { test::test_segment_detach(); }

  std::string file(const std::string& name) const { return root_.file(name); }

  // Leaves an entry at partition n naming pid, as a session that died without
  // clearing it would.
  void plant(int n, uint32_t pid, uint8_t version = 'T') {
    // Released again before returning, because the kill child takes the same lock for itself.
    ASSERT_EQ(pstat_lock(plat::plat_process_current_id()), 1);
    uint8_t* e = pstat_entry(n);
    // Zeroing first leaves no terminal number, action bits or connection type from an earlier
    // holder. With the mark and id set below, entry_alive accepts the entry for as long as some
    // process has that id.
    std::memset(e, 0, pstat_layout().entry_size);
    e[kPeMark] = kPeMarkOwned;
    e[kPeVersion] = version;
    e[kPeState] = kPeStateAttached;
    put_le(e + kPePid, pid, 4);
    (void)pstat_unlock();
  }

  // Reads without the lock; the tests call it only after the kill or murder has finished.
  uint8_t mark(int n) { return pstat_entry(n)[kPeMark]; }

  struct KillRun {
    int code;
    std::string out;
  };
  KillRun kill(const std::string& argument, const std::string& answer = "") {
    // Numbers the output files, so a second kill in one test never reads the answer of the first.
    static int runs = 0;
    const std::string out = file("kill" + std::to_string(++runs) + ".out");
    std::string in;
    if (!answer.empty()) {
      in = file("answer.txt");
      (void)test::write_file(in, answer);
    }
    test::Started k(test::link_into_root("selftest", "/proc/self/exe"),
                    {"selftest", "--vorn-child", "kill_cmd", argument}, out, in);
    // Must exceed the longest wait inside the command: a kill alone may sleep 100 rounds of 100
    // ms, which is 10 seconds.
    const int code = k.wait_exit(60000);
    return {code, k.output()};
  }

  test::TempDir root_{true};
};

std::string recycled(uint32_t pid, const std::string& image) {
  return "Recycled process ID " + std::to_string(pid) + " detected, will not terminate program " + image + "\r\n";
}

// Plants four entries that each fail the proof differently (no process, no segment, wrong image,
// neither) beside one real session, and expects only the real one to be signalled.
TEST_F(SessionSignals, KillSignalsOnlyTheEntrysOwnSession) {
  // Started before anything is planted. Its partition must not be one of 2 to 5, or plant would
  // overwrite its entry.
  test::StandIn live({"-w"}, file("live.out"));
  ASSERT_TRUE(live.ready());
  const int live_part = live.partition();
  uint32_t dead_pid = 0;
  {
    test::StandIn gone({"-n", "-w"}, file("gone.out"));
    ASSERT_TRUE(gone.ready());
    dead_pid = gone.pid();
  }
  test::StandIn named({"-n", "-w"}, file("named.out"));  // a session's image, but no segment
  ASSERT_TRUE(named.ready());
  test::Child holder = test::spawn_child("segment_holder", {file("holder.ready")});  // the segment, another image
  test::Child idle = test::spawn_child("idle", {file("idle.ready")});                // neither
  // Without this wait the kill could run before the holder has mapped the segment, and the case
  // would no longer test the image alone.
  ASSERT_TRUE(
      test::wait_until([&] { return std::filesystem::exists(file("holder.ready")); }, std::chrono::seconds(20)));
  ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(file("idle.ready")); }, std::chrono::seconds(20)));
  plant(2, dead_pid);
  plant(3, named.pid());
  plant(4, static_cast<uint32_t>(holder.pid()));
  plant(5, static_cast<uint32_t>(idle.pid()));

  const std::string self = own_image_name();
  struct Case {
    const char* what;
    int partition;
    std::string out;
    int code;
  } cases[] = {
      {"dead", 2, "Partition or process doesn't exist\r\n", 1},
      {"named like a session, no segment", 3, recycled(named.pid(), "vorn_standin"), 1},
      {"holds the segment, image differs", 4, recycled(static_cast<uint32_t>(holder.pid()), self), 1},
      {"unrelated process", 5, recycled(static_cast<uint32_t>(idle.pid()), self), 1},
      {"live session", live_part, "Process " + std::to_string(live.pid()) + " received signal 15 successfully\r\n", 0},
  };
  for (const Case& c : cases) {
    const KillRun r = kill(std::to_string(c.partition) + ":SIGTERM");
    EXPECT_EQ(r.out, c.out) << c.what;
    EXPECT_EQ(r.code, c.code) << c.what;
  }
  EXPECT_EQ(live.wait_exit(), 0);
  EXPECT_TRUE(live.wait_output("STOP terminate"));
  // Nothing else was touched.
  EXPECT_TRUE(named.running());
  // Still running is not proof enough: a session could have received a signal that does not end
  // it.
  EXPECT_EQ(named.output().find("SIGNAL"), std::string::npos);
  EXPECT_TRUE(process_exists(static_cast<uint32_t>(holder.pid())));
  EXPECT_TRUE(process_exists(static_cast<uint32_t>(idle.pid())));
}

TEST_F(SessionSignals, KillTakesTheSignalByNameNumberOrLowerCaseName) {
  // Each spelling needs a fresh session, since the signal ends it.
  for (const char* signal : {"SIGTERM", "15", "sigterm"}) {
    test::StandIn s({"-w"}, file(std::string("s-") + signal + ".out"));
    ASSERT_TRUE(s.ready());
    const KillRun r = kill(std::to_string(s.partition()) + ":" + signal);
    EXPECT_EQ(r.code, 0) << signal;
    EXPECT_EQ(s.wait_exit(), 0) << signal;
    EXPECT_NE(s.output().find("SIGNAL 15\r\nSTOP terminate"), std::string::npos) << signal;
  }
}

// Covers an argument without a signal, one of 32 characters, a partition beyond the segment and an
// existing but empty one. The 255 results are -1 cut to a byte.
TEST_F(SessionSignals, KillArgumentsThatSignalNothing) {
  struct Case {
    std::string argument;
    std::string out;
    int code;
  } cases[] = {
      {"3", "", 1},
      {std::string(32, '1'), "Argument too long\r\n", 255},
      {"9:15", "Partition 9 does not exist!\r\n", 255},
      {"4:15", "Partition or process doesn't exist\r\n", 1},
  };
  for (const Case& c : cases) {
    const KillRun r = kill(c.argument);
    EXPECT_EQ(r.out, c.out) << c.argument;
    EXPECT_EQ(r.code, c.code) << c.argument;
  }
}

TEST_F(SessionSignals, KillWithAnUnsendableSignalSaysSoAndFails) {
  test::StandIn s({"-w"}, file("s.out"));
  ASSERT_TRUE(s.ready());
  // 11 has a row in signal_name_table (SIGBUS), so this shows that a known name does not make a
  // signal sendable.
  const KillRun r = kill(std::to_string(s.partition()) + ":11");
  EXPECT_EQ(r.out, "11 is not a valid signal\r\n");
  EXPECT_EQ(r.code, 255);
  EXPECT_TRUE(s.running());
}

TEST_F(SessionSignals, PanicActionsReachTheSessionThroughItsEntry) {
  test::StandIn s({"-w", "-p", "/panic"}, file("s.out"));
  ASSERT_TRUE(s.ready());
  const int p = s.partition();
  KillRun r = kill(std::to_string(p) + ":17:Panic");
  EXPECT_EQ(r.out, "Process " + std::to_string(s.pid()) + " received signal 17 successfully\r\n");
  EXPECT_EQ(r.code, 0);
  const std::string panic = "PANIC /panic/panic" + std::to_string(s.pid()) + ".xml";
  // This wait must come before the check of the entry: the send returns without waiting for the
  // session to take its bits, since only bits of exactly 4 start the wait.
  ASSERT_TRUE(s.wait_output("ACTIONS 2\r\n" + panic));
  EXPECT_TRUE(std::filesystem::exists(file("panic/panic" + std::to_string(s.pid()) + ".xml")));
  EXPECT_EQ(entry_actions(pstat_entry(p)), 0u);  // the session took them
  EXPECT_TRUE(s.running());

  // Panic+ ends the session; the kill waits for it and clears its entry.
  r = kill(std::to_string(p) + ":SIGUSR2:Panic+");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(s.wait_exit(), 9);
  EXPECT_TRUE(s.wait_output("ACTIONS 4\r\nPANIC /panic/panic" + std::to_string(s.pid()) + "_1.xml\r\nSTOP panic"));
  EXPECT_EQ(mark(p), 0);
}

TEST_F(SessionSignals, KillSignalEndsTheSessionAndClearsItsEntry) {
  test::StandIn s({"-w", "-t", "0"}, file("s.out"));
  ASSERT_TRUE(s.ready());
  const int p = s.partition();
  // The name gives 103, delivered through the partition's event and not as the system's own
  // SIGKILL, so the session can still write "STOP kill" before it exits with 9.
  const KillRun r = kill(std::to_string(p) + ":SIGKILL");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(s.wait_exit(), 9);
  EXPECT_TRUE(s.wait_output("STOP kill"));
  EXPECT_EQ(mark(p), 0);
}

TEST_F(SessionSignals, AnOlderSessionIsTerminatedThroughItsProcessEvent) {
  // Version 'S' is below 'T', so the terminate signal goes to the event named after the process id
  // instead of the partition's event.
  test::StandIn s({"-w", "-v", "S"}, file("s.out"));
  ASSERT_TRUE(s.ready());
  const KillRun r = kill(std::to_string(s.partition()) + ":SIGTERM");
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(s.wait_exit(), 0);
  EXPECT_TRUE(s.wait_output("SIGNAL 15\r\nSTOP terminate"));
}

TEST_F(SessionSignals, MultiplexedBitsAreOredIntoTheEntryAndSignalled) {
  test::StandIn s({"-w"}, file("s.out"));
  ASSERT_TRUE(s.ready());
  const int p = s.partition();
  ASSERT_EQ(pstat_lock(plat::plat_process_current_id()), 1);
  // 0x108 splits into 0x08 for the low byte and 0x01 for the high one; the session joins them
  // again as 8 + 256 = 264.
  EXPECT_EQ(signal_partition_send(p, 17, 0x108), 1);  // Broadcast and Stacktrace: both action bytes
  (void)pstat_unlock();
  EXPECT_TRUE(s.wait_output("ACTIONS 264"));

  // A partition without a live process gets nothing and status 3.
  ASSERT_EQ(pstat_lock(plat::plat_process_current_id()), 1);
  // Starts at a value that is no send status, so the 3 must come from the call.
  int status = -1;
  // Entry 6 is unmarked, so the send fails at entry_alive, before entry_add_actions; that is why
  // its bits stay 0.
  EXPECT_EQ(session_signal_send(6, pstat_entry(6), 17, 8, &status), 0);
  EXPECT_EQ(status, 3);
  EXPECT_EQ(entry_actions(pstat_entry(6)), 0u);
  (void)pstat_unlock();
}

TEST_F(SessionSignals, SignalAllReachesEveryLiveSession) {
  test::StandIn a({"-w"}, file("a.out"));
  test::StandIn b({"-w", "-s", "D", "-g", "GLOBAL"}, file("b.out"));
  ASSERT_TRUE(a.ready());
  ASSERT_TRUE(b.ready());
  // Called without the lock, because signal_all takes it itself.
  signal_all(16, 0);
  EXPECT_TRUE(a.wait_output("SIGNAL 16"));
  EXPECT_TRUE(b.wait_output("SIGNAL 16"));
}

TEST_F(SessionSignals, MurderEndsOnlyAProvenSession) {
  test::StandIn s({"-w"}, file("s.out"));
  test::StandIn named({"-n", "-w"}, file("named.out"));
  ASSERT_TRUE(s.ready());
  ASSERT_TRUE(named.ready());
  const int p = s.partition();
  plant(2, named.pid());
  ASSERT_EQ(pstat_lock(plat::plat_process_current_id()), 1);
  // The process has a session's image but does not map the segment, so it is left alone and its
  // entry keeps the mark.
  EXPECT_EQ(session_murder(2), 0);
  EXPECT_EQ(session_murder(p), 1);
  (void)pstat_unlock();
  // The murdering process reads the exit code it gave (-1).
  EXPECT_EQ(static_cast<uint32_t>(s.wait_exit()), 0xFFFFFFFFu);
  EXPECT_EQ(mark(p), 0);
  EXPECT_EQ(mark(2), kPeMarkOwned);
  EXPECT_TRUE(named.running());
}

TEST_F(SessionSignals, ProofReadsTheImageAndTheMappingOfTheHandlesProcess) {
  test::StandIn s({"-w"}, file("s.out"));
  ASSERT_TRUE(s.ready());
  // Owns the handle from the check and closes it when the test ends, so the id must be read from
  // it before then.
  SessionProcess proc;
  EXPECT_EQ(session_process_check(pstat_entry(s.partition()), &proc), SessionCheck::kSession);
  EXPECT_STREQ(proc.image, "vorn_standin");
  EXPECT_TRUE(proc.maps_segment);
  EXPECT_EQ(plat::plat_process_id(proc.process), s.pid());
  // A legacy client's entry needs the client's image.
  pstat_entry(s.partition())[kPeConnType] = kPeConnTypeLegacyClient;
  // A fresh object, so its null handle comes from the refused check and not from the earlier
  // success. "vorn_standin" does not begin with the "vclien" that this connection type needs.
  SessionProcess other;
  EXPECT_EQ(session_process_check(pstat_entry(s.partition()), &other), SessionCheck::kNotSession);
  EXPECT_EQ(other.process, nullptr);
}

TEST(SessionImage, FirstCharactersCaseBlind) {
  EXPECT_EQ(image_name_is_session("vorn", 0), 1);
  EXPECT_EQ(image_name_is_session("VORNclient", 0), 1);
  EXPECT_EQ(image_name_is_session("vor", 0), 0);
  EXPECT_EQ(image_name_is_session("vclient", 0), 0);
  EXPECT_EQ(image_name_is_session("VCLIENT32", 2), 1);
  EXPECT_EQ(image_name_is_session("vorn", 2), 0);
}

// Signalling all partitions asks first, then signals the foreground,
// background and global partitions in turn (with a pause of three seconds).
class LongSessionSignals : public SessionSignals {};

TEST_F(LongSessionSignals, KillAllAsksThenSignalsEachKind) {
  test::StandIn fg({"-w"}, file("fg.out"));
  test::StandIn bg({"-w", "-s", "B"}, file("bg.out"));
  test::StandIn gl({"-w", "-s", "D", "-g", "GNAME"}, file("gl.out"));
  ASSERT_TRUE(fg.ready() && bg.ready() && gl.ready());

  // Refusing must leave all three sessions unsignalled, since the next run expects to count and
  // signal each of them.
  KillRun r = kill("0:16", "n");
  EXPECT_EQ(r.out, "This will signal ALL partitions!\nAre you sure (Y|N) : ");
  EXPECT_EQ(r.code, 1);

  r = kill("0:SIGUSR1", "y");
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("About to signal all foreground partitions with 16 ... \r\n"), std::string::npos);
  EXPECT_NE(r.out.find("Signalled 1 out of 1 foreground partitions\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("Signalled 1 out of 1 background partitions\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("Signalled 1 out of 1 global partitions\r\n"), std::string::npos);
  EXPECT_NE(r.out.find("A total of 3 out of 3 partitions were signalled\r\n"), std::string::npos);
  for (test::StandIn* s : {&fg, &bg, &gl}) EXPECT_TRUE(s->wait_output("SIGNAL 16"));
  // Looks for two reports directly after each other, in the foreground session's output only.
  EXPECT_EQ(fg.output().find("SIGNAL 16\r\nSIGNAL 16"), std::string::npos);  // each once
}

}  // namespace
}  // namespace vorn
