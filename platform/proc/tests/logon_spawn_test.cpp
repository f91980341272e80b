// Starting a program as another account (the process module's own start, not
// posix_spawn) and the listeners on the resolver's addresses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/fs/plat_file.h"
#include "platform/fs/plat_socket.h"
#include "platform/kobj/plat_wait.h"
#include "platform/logon/plat_account.h"
#include "platform/net/plat_listen.h"
#include "platform/proc/plat_process.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

// Starts programs under a given uid, gid, group list and home, checks what they see or why they
// fail, and separately binds listeners on one shared port. The tests that need a successful start
// go through run_as, which hands back the program's output and the start's error. The failure
// table calls plat_process_spawn itself, because it also compares the caller's state before and
// after. Three of the account tests are skipped unless run as root, and the one about missing
// privilege is skipped for root, so no single run covers them all.
constexpr uint32_t kNobody = 65534;

// Runs /bin/sh -c script as identity with its output in a file; the output.
// (The paths are native ones, whatever platform root the caller's
// environment names.)
std::string run_as(const PlatSpawnIdentity& identity, const std::string& script, const test::TempDir& dir,
                   uint32_t* error) {
  test::EnvVar native_paths("VORN_PLATFORM_ROOT", nullptr);
  const std::string out = dir.file("out");
  // The caller opens the file and the program only inherits the descriptor, so the other account
  // needs no right to create files in the directory.
  const int fd = plat_open_fd(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  PlatSpawnOptions options;
  options.identity = &identity;
  // Standard error shares the file, so a complaint from the shell or its commands shows up in the
  // compared text.
  options.std_fds[1] = options.std_fds[2] = fd;
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin"};
  options.env = &env;
  PlatObjectHandle h = plat_process_spawn("/bin/sh", {"sh", "-c", script}, &options, nullptr);
  *error = h == nullptr ? plat_last_error() : 0;
  // The error has been read by now, so closing cannot disturb it. The close comes before the early
  // return because the caller's descriptor must go on both paths.
  plat_calls().close(fd);
  if (h == nullptr) return {};
  // The file is complete only once the shell has ended, so the wait must come before the read.
  EXPECT_EQ(plat_wait(h, 20000), WAIT_OBJECT_0);
  plat_close_handle(h);
  return test::read_file(out);
}

TEST(SpawnAsAccount, TheProgramRunsWithTheAccountsIdsGroupsAndHomeOnly) {
  if (plat_current_user_id() != 0) GTEST_SKIP() << "starting a program as another account needs root";
  test::TempDir dir;
  // The directory serves as the account's home, so an id other than its owner must be able to
  // enter it.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0777));
  // A descriptor of this process without close-on-exec: the program must
  // not see it.
  const int leaked = ::dup(0);
  PlatSpawnIdentity identity;
  identity.uid = kNobody;
  identity.gid = kNobody;
  // The primary group is listed here too, yet id -G is expected to print it once: "65534 4243".
  identity.groups = {kNobody, 4243};
  identity.home = dir.path();
  uint32_t error = 0;
  const std::string out =
      run_as(identity, "id -u; id -g; id -G; pwd; ls /proc/self/fd | sort -n | tr '\\n' ' '; echo", dir, &error);
  ::close(leaked);
  ASSERT_EQ(error, 0u);
  // Had the duplicate of descriptor 0 come through, the listing would hold a number more than
  // these four.
  EXPECT_EQ(out, "65534\n65534\n65534 4243\n" + dir.path() + "\n0 1 2 3 \n") << "(3 is ls's own listing)";
}

TEST(SpawnAsAccount, AHomeTheAccountCannotEnterLeavesItInTheRoot) {
  if (plat_current_user_id() != 0) GTEST_SKIP() << "starting a program as another account needs root";
  test::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0777));
  std::filesystem::create_directories(dir.file("closed"));
  // The test runs as root, so 0700 shuts kNobody out. The start must still succeed, with "/" as
  // the working directory.
  std::filesystem::permissions(dir.file("closed"), std::filesystem::perms(0700));
  PlatSpawnIdentity identity;
  identity.uid = identity.gid = kNobody;
  identity.home = dir.file("closed");
  uint32_t error = 0;
  EXPECT_EQ(run_as(identity, "pwd", dir, &error), "/\n");
  EXPECT_EQ(error, 0u);
}

TEST(SpawnAsAccount, AProgramThatCannotStartFailsWithItsReasonAndLeavesTheCallerAsItWas) {
  if (plat_current_user_id() != 0) GTEST_SKIP() << "starting a program as another account needs root";
  test::TempDir dir;
  // The account must be able to pass through the directory, or "missing" would fail with a denied
  // access instead of a file not found.
  std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
  test::EnvVar native_paths("VORN_PLATFORM_ROOT", nullptr);  // the programs' paths are native ones
  test::write_file(dir.file("plain"), "#!/bin/sh\necho ran\n");  // not executable
  test::write_file(dir.file("private"), "#!/bin/sh\necho ran\n");
  std::filesystem::permissions(dir.file("private"), std::filesystem::perms(0700));  // root's alone
  struct Case {
    const char* name;
    std::string program;
    uint32_t error;
  } const cases[] = {
      {"missing", dir.file("missing"), ERROR_FILE_NOT_FOUND},
      {"not executable", dir.file("plain"), ERROR_ACCESS_DENIED},
      {"not the account's to run", dir.file("private"), ERROR_ACCESS_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The thread's signal mask is taken before and after, so a start that blocks signals on its
    // way and fails must put them back.
    sigset_t before, after;
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &before), 0);
    const std::vector<uint32_t> children = test::child_processes(static_cast<uint32_t>(::getpid()), true);
    PlatSpawnIdentity identity;
    identity.uid = identity.gid = kNobody;
    identity.home = dir.path();
    PlatSpawnOptions options;
    options.identity = &identity;
    uint32_t pid = 0;
    EXPECT_EQ(plat_process_spawn(c.program, {"x"}, &options, &pid), nullptr);
    EXPECT_EQ(plat_last_error(), c.error);
    EXPECT_EQ(pid, 0u);
    ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &after), 0);
    // sigset_t has no comparison operator, so the masks are compared signal by signal, from 1
    // because 0 is no signal.
    for (int s = 1; s < NSIG; ++s) EXPECT_EQ(sigismember(&before, s), sigismember(&after, s)) << "signal " << s;
    EXPECT_EQ(test::child_processes(static_cast<uint32_t>(::getpid()), true), children) << "the failed child is reaped";
  }
}

TEST(SpawnAsAccount, WithoutThePrivilegeTheStartFailsAndNothingRuns) {
  if (plat_current_user_id() == 0) GTEST_SKIP() << "root may become any account";
  test::TempDir dir;
  PlatSpawnIdentity identity;
  // Only the user id differs from the caller's; the group stays the same, so the refusal is about
  // becoming another user.
  identity.uid = plat_current_user_id() + 1;
  identity.gid = plat_current_group_id();
  uint32_t error = 0;
  // run_as returns an empty text without reading the file when the start fails. The error below
  // tells that apart from a program that ran and printed nothing.
  EXPECT_EQ(run_as(identity, "echo ran", dir, &error), "");
  EXPECT_EQ(error, ERROR_ACCESS_DENIED);
}

TEST(Listeners, LocalAddressesAreLoopbackAndIpv6ListenersLeaveIpv4ThePort) {
  std::vector<PlatSockAddr> addrs;
  ASSERT_TRUE(plat_addr_passive(true, 0, addrs));
  ASSERT_FALSE(addrs.empty());
  // Bind every address on one port: the IPv6 one is IPv6 only.
  uint16_t port = 0;
  std::vector<PlatHandle> made;
  for (PlatSockAddr a : addrs) {
    if (port != 0) {
      // The port goes into the address's bytes (the same place for both families).
      a.bytes[2] = static_cast<uint8_t>(port >> 8);
      // The port is stored high byte first: 50000 is 0xC350, so byte 2 gets 0xC3 and byte 3 gets
      // 0x50.
      a.bytes[3] = static_cast<uint8_t>(port & 0xFF);
    }
    PlatHandle h;
    ASSERT_TRUE(plat_sock_stream_for(a, h));
    EXPECT_TRUE(plat_sock_reuse_address(h));
    ASSERT_TRUE(plat_sock_bind(h, a)) << plat_last_error();
    ASSERT_TRUE(plat_sock_listen_backlog(h, 4));
    // The first address is bound with port 0, which lets the system choose. The choice is read
    // back only after the bind, and the later rounds write it into their addresses.
    if (port == 0) port = plat_sock_local_port(h);
    made.push_back(h);
  }
  PlatHandle client;
  // Nothing accepts the connection: the kernel completes it from the listen backlog, which is
  // enough to show that the IPv4 listener answers on the shared port.
  ASSERT_TRUE(plat_sock_connect("127.0.0.1", port, client));
  EXPECT_EQ(plat_sock_peer_text(client), "127.0.0.1");
  (void)plat_handle_close(client);
  for (PlatHandle& h : made) (void)plat_handle_close(h);
}

}  // namespace
}  // namespace vorn::plat
