#include "runtime/report/msgq.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "platform/base/plat_path.h"
#include "runtime/base/syshelp.h"
#include "runtime/base/text.h"
#include "runtime/report/eventlog.h"
#include "runtime/report/tests/msgq_standin/standin_state.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

namespace fs = std::filesystem;

using test::EnvVar;

const uint8_t kSession[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t* test_session() { return kSession; }
const char* test_user() { return "jsm"; }
uint16_t test_partition() { return 7; }

// Turns a path as the client spells it into the host's path, for use with std::filesystem. It uses
// EXPECT because ASSERT cannot be used in a function that returns a value.
std::string native(const std::string& path) {
  std::string n;
  EXPECT_TRUE(plat::plat_native_path(path, n));
  return n;
}

// A private root with the configuration folder and a library folder "/lib"
// named by VORNDIR; the client starts undecided.
class MsgqTest : public ::testing::Test {
 protected:
  void SetUp() override {
    msgq_reset();
    char folder[260];
    ASSERT_NE(config_folder(folder, sizeof folder), 0u);
    // Folders only their owner can write, whatever the umask.
    conf_dir_ = native(folder);
    lib_dir_ = native("/lib");
    for (const std::string& dir : {conf_dir_, lib_dir_}) {
      fs::create_directories(dir);
      // Walks from the folder up to, but not including, the temporary root; comparing lengths is
      // enough because a parent path is always shorter. Under umask 002 create_directories would
      // leave 0775, and the client refuses a library in such a folder.
      for (fs::path p = dir; p.string().size() > root_.path().size(); p = p.parent_path())
        fs::permissions(p, fs::perms(0755));
    }
    event_log_set_session_uuid_fn(test_session);
    msgq_set_user_name_fn(test_user);
    msgq_set_partition_fn(test_partition);
  }
  // The functions set in SetUp are process-wide, so they are taken out again along with the test's
  // own hold on the library.
  void TearDown() override {
    dll_unload(state_lib_);
    msgq_reset();
    event_log_set_session_uuid_fn(nullptr);
    msgq_set_user_name_fn(nullptr);
    msgq_set_partition_fn(nullptr);
  }

  // The mode is set after the write, so the umask has no say in it. It matters to the client: 0666
  // is refused as insecure, 0640 is accepted.
  void write_conf(const std::string& name, unsigned mode = 0644) {
    std::string p = conf_dir_ + "/" + name;
    ASSERT_TRUE(test::write_file(p, "[perfmetric]\n"));
    fs::permissions(p, fs::perms(mode));
  }
  // Copies the built library under the file name the client looks for. Working on a copy lets a
  // test change the mode or remove the file without touching the build's own output.
  void install_library(const char* built = VORN_STANDIN_MSGQ, unsigned mode = 0755) {
    std::string p = lib_dir_ + "/libvmsgq.so";
    ASSERT_TRUE(test::write_file(p, test::read_file(built)));
    fs::permissions(p, fs::perms(mode));
  }
  // The state of the stand-in library the client has loaded.
  StandinState* standin() {
    // Loading the same file again yields the instance already in the process, and with it the
    // record the client's calls have filled. The handle is kept for later calls and released in
    // TearDown.
    if (state_lib_ == nullptr) state_lib_ = dll_load(lib_path().c_str());
    if (state_lib_ == nullptr) return nullptr;
    auto fn = reinterpret_cast<StandinState* (*)()>(dll_symbol(state_lib_, "standin_state"));
    return fn != nullptr ? fn() : nullptr;
  }
  // Number 0 reads the client's own reason text, with result 0. This holds while no library is
  // bound; once one is, msgq_get_text is answered by the library's slot.
  std::string reason() {
    char buf[kMsgqReasonSize];
    EXPECT_EQ(msgq_get_text(0, buf, sizeof buf), 0);
    return buf;
  }
  std::string lib_path() { return plat::plat_path_from_native(lib_dir_) + "/libvmsgq.so"; }

  test::TempDir root_{true};
  EnvVar vorndir_{"VORNDIR", "/lib"};
  EnvVar vornpath_{"VORNPATH", nullptr};
  EnvVar service_{"SERVICE", nullptr};
  EnvVar version_{"STANDIN_MSGQ_VERSION", nullptr};
  EnvVar open_{"STANDIN_MSGQ_OPEN", nullptr};
  std::string conf_dir_;
  std::string lib_dir_;
  LoadedLibrary* state_lib_ = nullptr;
};

TEST_F(MsgqTest, MissingConfigurationDecidesForGood) {
  install_library();
  EXPECT_EQ(msgq_available(), 0);
  const std::string path = msgq_config_path();
  EXPECT_NE(path.find("msgq.conf"), std::string::npos);
  EXPECT_EQ(reason(), path + " does not exist");
  // The file comes too late: the first call has already settled on "not available", and the log
  // and send calls that follow do nothing.
  write_conf("msgq.conf");
  EXPECT_EQ(msgq_available(), 0);
  msgq_log("vorn.udp.recv", nullptr);
  EXPECT_EQ(msgq_send_named(1, "queue", 0), 0);
}

TEST_F(MsgqTest, ServiceChoosesItsOwnConfigurationWhenPresent) {
  struct Case {
    const char* service;
    bool service_file;
    const char* chosen;
  };
  const Case cases[] = {
      {"X", false, "\\msgq.conf"}, {"X", true, "\\msgq.X.conf"},  {nullptr, true, "\\msgq.conf"},
      {"", true, "\\msgq.conf"},   {"../X", true, "\\msgq.conf"},
  };
  write_conf("msgq.conf");
  // No msgq_reset() is needed between rows, as msgq_check_config() makes its choice anew on every
  // call.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chosen);
    // An earlier row may have left the service's file behind, which would spoil a row that needs
    // it absent.
    fs::remove(conf_dir_ + "/msgq.X.conf");
    if (c.service_file) write_conf("msgq.X.conf");
    if (c.service != nullptr && std::strcmp(c.service, "../X") == 0) {
      // "msgq." + "../X" + ".conf" would name msgq../X.conf: make it exist.
      fs::create_directories(conf_dir_ + "/msgq..");
      write_conf("msgq../X.conf");
    }
    service_.set(c.service);
    EXPECT_EQ(msgq_check_config(), kMsgqConfigFound);
    std::string path = msgq_config_path();
    ASSERT_GE(path.size(), std::strlen(c.chosen));
    EXPECT_EQ(path.substr(path.size() - std::strlen(c.chosen)), c.chosen);
  }
}

// Unlike a missing file, bad permissions do not settle the matter: once the mode is mended, the
// next call binds without a reset.
TEST_F(MsgqTest, InsecureConfigurationIsRetriedUntilMended) {
  install_library();
  write_conf("msgq.conf", 0666);
  EXPECT_EQ(msgq_available(), 0);
  EXPECT_EQ(reason(), std::string("Insecure access permissions on ") + msgq_config_path());
  fs::permissions(conf_dir_ + "/msgq.conf", fs::perms(0640));
  EXPECT_EQ(msgq_available(), 1);
}

TEST_F(MsgqTest, BoundQueueGetsEachSlotsArguments) {
  install_library();
  write_conf("msgq.conf");
  ASSERT_EQ(msgq_available(), 1);
  StandinState* st = standin();
  ASSERT_NE(st, nullptr);
  // Binding calls slot 0 once, with number 0, the session identity and a 256-byte buffer for a
  // reason.
  EXPECT_EQ(st->calls[0], 1);
  EXPECT_EQ(st->open_number, 0);
  EXPECT_EQ(st->open_size, 256);
  EXPECT_EQ(std::memcmp(st->open_session, kSession, 16), 0);

  MsgQueueAttr port{nullptr, "port=5"};
  MsgQueueAttr handle{&port, "handle=3"};
  errno = 1234;
  msgq_log("vorn.udp.recv", &handle);
  EXPECT_EQ(errno, 1234);
  EXPECT_EQ(st->calls[4], 1);
  EXPECT_STREQ(st->log_user, "jsm");
  EXPECT_EQ(std::memcmp(st->log_session, kSession, 16), 0);
  EXPECT_EQ(st->log_partition, 7u);
  EXPECT_STREQ(st->log_name, "vorn.udp.recv");
  EXPECT_STREQ(st->log_attrs, "handle=3,port=5");

  // Names beginning with "vorn" in any case are never sent.
  struct Case {
    const char* name;
    intptr_t result;
  };
  const Case cases[] = {{"vornq", 0}, {"VORN", 0}, {"VoRn.x", 0}, {"vor", 70}, {"queue1", 70}, {"", 70}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int before = st->calls[7];
    EXPECT_EQ(msgq_send_named(42, c.name, 99), c.result);
    EXPECT_EQ(st->calls[7] - before, c.result != 0 ? 1 : 0);
  }
  // These are the values of the last row sent, hence the empty name.
  EXPECT_STREQ(st->send_user, "jsm");
  EXPECT_EQ(st->send_partition, 7u);
  EXPECT_EQ(st->send_number, 42);
  EXPECT_STREQ(st->send_name, "");
  EXPECT_EQ(st->send_arg, 99);

  char buf[32] = "old";
  EXPECT_EQ(msgq_get_text(12, buf, sizeof buf), 6);
  EXPECT_STREQ(buf, "text 12");

  // Size 8 includes the terminating NUL, so ten formatted characters are cut to seven before they
  // reach slot 0.
  EXPECT_EQ(msgq_open_text(5, 8, "%s", "abcdefghij"), 77);
  EXPECT_EQ(st->open_number, 5);
  EXPECT_STREQ(st->open_text, "abcdefg");

  struct Pass {
    intptr_t (*op)(intptr_t, intptr_t, intptr_t, intptr_t);
    int slot;
  };
  for (const Pass& p : {Pass{msgq_op3, 3}, Pass{msgq_op8, 8}, Pass{msgq_op9, 9}}) {
    SCOPED_TRACE(p.slot);
    // The first argument is the slot's own number and the answer is ten times that, so a call
    // routed to the wrong slot shows in the result, the count and the arguments.
    EXPECT_EQ(p.op(p.slot, 2, 3, 4), p.slot * 10);
    EXPECT_EQ(st->calls[p.slot], 1);
    EXPECT_EQ(st->pass_args[0], p.slot);
    EXPECT_EQ(st->pass_args[3], 4);
  }

  msgq_unload();
  EXPECT_EQ(msgq_available(), 0);
  EXPECT_EQ(msgq_op3(1, 2, 3, 4), 0);
}

// A library that loads but declines to start leaves its own text as the reason, and the next
// msgq_available() tries again.
TEST_F(MsgqTest, FailingOpenSlotLeavesTheClientUndecided) {
  install_library();
  write_conf("msgq.conf");
  open_.set("0");
  EXPECT_EQ(msgq_available(), 0);
  EXPECT_EQ(reason(), "queue down");
  open_.set(nullptr);
  EXPECT_EQ(msgq_available(), 1);
}

TEST_F(MsgqTest, BindingFailuresLeaveTheReasonAndDecideForGood) {
  write_conf("msgq.conf");
  struct Case {
    const char* name;
    const char* library;  // null: none installed
    unsigned file_mode;
    unsigned folder_mode;
    const char* version;
    // An expected reason that ends in a space is only the start of the message; the loader's
    // wording follows it.
    std::string reason;
  };
  const std::string path = lib_path();
  const Case cases[] = {
      {"none", nullptr, 0755, 0755, nullptr, "Cannot find vmsgq.dll"},
      {"version", VORN_STANDIN_MSGQ, 0755, 0755, "9", path + " library version is different, require 8"},
      {"entry", VORN_STANDIN_MSGQ_NOENTRY, 0755, 0755, nullptr, "Function vMsgQueueInit missing from library " + path},
      {"world-writable file", VORN_STANDIN_MSGQ, 0757, 0755, nullptr,
       "Failed to load message queue library " + path + ": "},
      {"group-writable folder", VORN_STANDIN_MSGQ, 0755, 0775, nullptr,
       "Failed to load message queue library " + path + ": "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The row before has settled the client's decision, so without a reset this row would only see
    // the old answer.
    msgq_reset();
    fs::remove(lib_dir_ + "/libvmsgq.so");
    if (c.library != nullptr) install_library(c.library, c.file_mode);
    fs::permissions(lib_dir_, fs::perms(c.folder_mode));
    version_.set(c.version);
    EXPECT_EQ(msgq_available(), 0);
    // A failed load names the path, then the loader's own description.
    const std::string why = reason();
    EXPECT_EQ(why.substr(0, c.reason.size()), c.reason);
    // Rows ending in a space must have more text after the prefix. The others must have none,
    // which together with the line above makes them exact matches.
    EXPECT_EQ(why.size() > c.reason.size(), c.reason.back() == ' ');
    // Decided: even a usable library is not bound now.
    fs::permissions(lib_dir_, fs::perms(0755));
    version_.set(nullptr);
    install_library();
    EXPECT_EQ(msgq_available(), 0);
  }
}

TEST_F(MsgqTest, CurrentDirectoryAndRelativeFoldersAreNeverSearched) {
  write_conf("msgq.conf");
  install_library();
  vorndir_.set(nullptr);
  // With the current directory set to the library folder, "." names a folder that does hold the
  // library, so the failure comes from the client's refusal of relative entries and not from a
  // missing file.
  vornpath_.set(".;lib;:");
  fs::path old = fs::current_path();
  fs::current_path(lib_dir_);
  int available = msgq_available();
  std::string why = reason();
  fs::current_path(old);
  EXPECT_EQ(available, 0);
  EXPECT_EQ(why, "Cannot find vmsgq.dll");

  // The same folder named absolutely in VORNPATH is found.
  msgq_reset();
  // A folder without the library does not end the search; the entry after it is still tried.
  vornpath_.set(("C:\\nothing;" + plat::plat_path_from_native(lib_dir_)).c_str());
  EXPECT_EQ(msgq_available(), 1);
}

TEST(MsgqHelpers, TimesAndTextShift) {
  uint64_t user = 1;
  uint64_t kernel = 1;
  EXPECT_EQ(process_cpu_times(&user, &kernel), 1);
  // A FILETIME counts units of 100 ns, so ten make a microsecond. The remainder is dropped:
  // 12345679 gives 1234567, where rounding would give 1234568.
  EXPECT_EQ(filetime_to_us(12345679), 1234567u);
  char buf[8] = "abc\0xyz";
  // Moves the first three characters one place right and leaves the first as it was: "abc" becomes
  // "aabc", the c lands on the old NUL, and the x at index 4 stays untouched.
  text_shift_right(buf, 3);
  EXPECT_EQ(std::string(buf, 4), "aabc");
  EXPECT_EQ(buf[4], 'x');
}

}  // namespace
}  // namespace vorn
