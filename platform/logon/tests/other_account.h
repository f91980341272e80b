// For tests that act as another account: a child process (running as root)
// drops to the account "nobody" with the given supplementary groups; the
// test lets that account reach its platform root and the programs in it.
#pragma once

#include <sys/stat.h>

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "testsupport/testsupport.h"

namespace vorn::plat {

// Becomes the account uid with the group gid and the comma-separated group
// numbers in groups as its only supplementary groups (empty: none). Root may
// take any number, with or without an entry in the user database. False
// when it could not.
inline bool test_become_account(uid_t uid, gid_t gid, const std::string& groups) {
  std::vector<gid_t> list;
  size_t pos = 0;
  while (pos < groups.size()) {
    size_t comma = groups.find(',', pos);
    if (comma == std::string::npos) comma = groups.size();
    list.push_back(static_cast<gid_t>(std::stoul(groups.substr(pos, comma - pos))));
    pos = comma + 1;
  }
  return ::setgroups(list.size(), list.data()) == 0 && ::setgid(gid) == 0 && ::setuid(uid) == 0 && ::geteuid() == uid;
}

// Becomes "nobody" with the comma-separated group numbers in groups as its
// only supplementary groups (empty: none). False when it could not.
inline bool test_become_other_account(const std::string& groups) {
  struct passwd* pw = ::getpwnam("nobody");
  return pw != nullptr && test_become_account(pw->pw_uid, pw->pw_gid, groups);
}

// Accounts of sessions that run one after another or at once, distinct from
// each other, from root and from "nobody", each its own group: what the
// tests of shared state with no object group set run as.
inline constexpr uid_t kTestSessionUids[] = {4301, 4302};

// Runs program with args and env (test::run_program, its output in out_dir,
// made here open to every account) as the account uid, its own group, with
// the comma-separated supplementary groups groups, in a process of its own
// that took the account first; uid 0 runs it from this process. The exit
// code is 200 when the account could not be taken.
inline test::ProgramRun test_run_program_as(uid_t uid, const std::string& groups, const std::string& program,
                                            const std::vector<std::string>& args, const std::vector<std::string>& env,
                                            const std::string& out_dir, uint32_t limit_ms) {
  ::mkdir(out_dir.c_str(), 0777);
  ::chmod(out_dir.c_str(), 0777);
  if (uid == 0) return test::run_program(program, args, env, out_dir, limit_ms);
  test::Child child = test::fork_child([&] {
    if (!test_become_account(uid, uid, groups)) return 200;
    return test::run_program(program, args, env, out_dir, limit_ms).exit_code;
  });
  test::ProgramRun run;
  run.exit_code = child.wait_for(std::chrono::milliseconds(limit_ms) + std::chrono::seconds(30));
  run.out = test::read_file(out_dir + "/stdout.txt");
  run.err = test::read_file(out_dir + "/stderr.txt");
  return run;
}

// Lets other accounts reach and read the native folder or file path (mode
// 0755). False when it could not.
inline bool test_open_to_others(const std::string& path) { return ::chmod(path.c_str(), 0755) == 0; }

// Makes the native path link a symbolic link to the native path target (a
// program placed in a platform root). False when it could not.
inline bool test_link_program(const std::string& target, const std::string& link) {
  return ::symlink(target.c_str(), link.c_str()) == 0;
}

// Makes a FIFO at the native path (mode 0660), as another account may leave
// one where a program looks for files. False when it could not.
inline bool test_make_fifo(const std::string& path) { return ::mkfifo(path.c_str(), 0660) == 0; }

// The accounts a boundary of a program running as root is tried as: a
// session's (a member of the object group kTestObjectGroup, set as
// VORN_OBJECT_GROUP, which may write the shared state) and an account in no
// group.
inline constexpr const char* kTestObjectGroup = "4243";
struct TestOtherAccount {
  const char* label;
  const char* groups;  // for test_become_other_account
  bool member;         // of the object group
};
inline constexpr TestOtherAccount kTestOtherAccounts[] = {
    {"a session's account", kTestObjectGroup, true},
    {"an account in no group", "", false},
};

// What another account puts at a name (at) in a folder it may add to, for
// the tests of what a program running as root then does with the name. make
// runs as that account, with a file of root's that a link may lead to
// (victim), and returns 0 once its thing is there. A plant that holds keeps
// what it made (an object, a lock) until its process is killed, and makes
// the file at + ".ready" once it holds.
struct TestPlant {
  const char* label;
  int (*make)(const std::string& at, const std::string& victim);
  bool holds = false;
};
inline int test_plant_link(const std::string& at, const std::string& victim) {
  return test_link_program(victim, at) ? 0 : 1;
}
inline int test_plant_fifo(const std::string& at, const std::string&) { return test_make_fifo(at) ? 0 : 1; }
inline constexpr TestPlant kTestPlantLink{"a link to root's file", test_plant_link};
inline constexpr TestPlant kTestPlantFifo{"a FIFO", test_plant_fifo};

// Puts plant at at as account, in a process of its own, after removing what
// bears the name (when there is something) with replace. Returns that
// process, still running for a plant that holds, once the plant is there or
// has failed; *planted says which.
inline test::Child test_plant_as(const TestOtherAccount& account, const TestPlant& plant, const std::string& at,
                                 const std::string& victim, bool replace, bool* planted) {
  test::Child child = test::fork_child([&] {
    if (!test_become_other_account(account.groups)) return 3;
    if (replace && ::unlink(at.c_str()) != 0 && errno != ENOENT) return 1;
    return plant.make(at, victim) == 0 ? 0 : 1;
  });
  if (plant.holds)
    *planted = test::wait_until([&] { return ::access((at + ".ready").c_str(), F_OK) == 0; }, std::chrono::seconds(10));
  else
    *planted = child.wait() == 0;
  return child;
}

}  // namespace vorn::plat
