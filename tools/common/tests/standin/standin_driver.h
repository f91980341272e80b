// Starting and watching the stand-in session program (standin.cpp) and other
// programs from a test whose platform root is a temporary folder.
//
// Programs are started through the platform layer, which takes every absolute
// path from the platform root: a program outside the root is reached through
// a symbolic link made in <root>/bin, so its process still runs the program's
// own file (and /proc names that file as its image).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_path.h"
#include "platform/kobj/plat_wait.h"
#include "platform/logon/tests/other_account.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/bytes.h"
#include "runtime/pstat/pstat.h"
#include "testsupport/testsupport.h"

namespace vorn::test {

// Makes <root>/bin/<name> a link to the native file target (replacing one
// made before) and answers the library path "/bin/<name>".
inline std::string link_into_root(const std::string& name, const std::string& target) {
  const std::filesystem::path dir = std::filesystem::path(plat::plat_root()) / "bin";
  std::filesystem::create_directories(dir);
  std::error_code ec;
  std::filesystem::remove(dir / name, ec);
  std::filesystem::create_symlink(std::filesystem::canonical(target), dir / name);
  return "/bin/" + name;
}

// Attaches this process to the process-status segment of the test's
// platform root, made with partitions entries when it does not exist yet
// (the lock's objects are made anew for the root): pstat_attach's result.
inline int test_segment_attach(int partitions) {
  pstat_close_objects();
  pstat_read_ids();
  PstatOptions options{};
  put_le(options.bytes + kPstatHdrEntryCount, static_cast<uint64_t>(partitions), 4);
  return pstat_attach(&options);
}

// Detaches and closes the lock's objects again.
inline void test_segment_detach() {
  pstat_detach();
  pstat_close_objects();
}

// A program started with its standard output (and error) in a file of the
// test's own, and its standard input from a file (or the test's own).
// Destruction ends a program still running.
class Started {
 public:
  // program: a library path (see link_into_root). out: a native file path.
  // in: a native file path or empty.
  Started(const std::string& program, const std::vector<std::string>& argv, const std::string& out,
          const std::string& in = "")
      : out_(out) {
    const int out_fd = plat::plat_open_fd(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
    const int in_fd = in.empty() ? -1 : plat::plat_open_fd(in.c_str(), O_RDONLY, 0);
    plat::PlatSpawnOptions options;
    options.std_fds[0] = in_fd;
    options.std_fds[1] = options.std_fds[2] = out_fd;
    handle_ = plat::plat_process_spawn(program, argv, &options, &pid_);
    if (out_fd >= 0) plat::plat_calls().close(out_fd);
    if (in_fd >= 0) plat::plat_calls().close(in_fd);
  }
  ~Started() {
    if (handle_ != nullptr) {
      (void)plat::plat_process_terminate(handle_, 1);
      (void)plat::plat_wait(handle_, 10000);
      plat::plat_close_handle(handle_);
    }
  }
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;

  bool started() const { return handle_ != nullptr; }
  uint32_t pid() const { return pid_; }
  plat::PlatObjectHandle handle() const { return handle_; }
  std::string output() const { return read_file(out_); }

  // Whether the output holds text within limit_ms.
  bool wait_output(const std::string& text, int limit_ms = 20000) const {
    return wait_until([&] { return output().find(text) != std::string::npos; }, std::chrono::milliseconds(limit_ms),
                      std::chrono::milliseconds(10));
  }
  // The exit code once the program ended within limit_ms, else -1.
  int wait_exit(uint32_t limit_ms = 20000) const {
    if (plat::plat_wait(handle_, limit_ms) != WAIT_OBJECT_0) return -1;
    uint32_t code = 0;
    return plat::plat_process_exit_code(handle_, &code) ? static_cast<int>(code) : -1;
  }
  bool running() const {
    uint32_t code = 0;
    return plat::plat_process_exit_code(handle_, &code) && code == STILL_ACTIVE;
  }

 private:
  std::string out_;
  plat::PlatObjectHandle handle_ = nullptr;
  uint32_t pid_ = 0;
};

// Whether the stand-in whose output goes to the native file out wrote its
// start line within 20 seconds.
inline bool standin_ready(const std::string& out) {
  return wait_until([&] { return read_file(out).find("STANDIN pid=") != std::string::npos; },
                    std::chrono::seconds(20), std::chrono::milliseconds(10));
}
// The partition number of a stand-in's start line in output, or -1.
inline int standin_partition(const std::string& output) {
  const size_t at = output.find(" part=");
  return at == std::string::npos ? -1 : std::atoi(output.c_str() + at + 6);
}

// The stand-in session program, started with args and its output in out
// (a native path). ready() waits for its start line; partition() then reads
// the partition number from it.
class StandIn : public Started {
 public:
  StandIn(const std::vector<std::string>& args, const std::string& out, const std::string& in = "")
      : Started(link_into_root("vorn_standin", VORN_STANDIN), with_name(args), out, in) {}
  bool ready() const { return wait_output("STANDIN pid="); }
  int partition() const { return standin_partition(output()); }

 private:
  static std::vector<std::string> with_name(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"vorn_standin"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

// The command line of a stand-in whose entry's texts hold controls, as a
// hostile session's may: an escape sequence that erases the line and moves
// up in its user id (version 'a': all 16 characters of it count), an 8-bit
// CSI, DEL, a backspace and a tab in its global name, ESC as its state. And
// the user id and global name as the console shows them.
inline const std::vector<std::string> kStandInControlArgs = {
    "-w", "-v", "a", "-u", "\x1b[2K\x1b[1Aroot", "-g", "\x9b" "2J\x7f\b\t", "-s", "\x1b"};
inline constexpr const char* kStandInControlUserShown = "?[2K?[1Aroot";
inline constexpr const char* kStandInControlNameShown = "?2J???  ";

// The stand-in session program run by another account, as a session of
// another user is: a child of the test takes the account (groups as
// plat::test_become_other_account takes them: the object group for a
// session's account) and runs the program with args, its output going to
// the native file out (made by the test's account). The platform root must
// be open to that account (plat::test_open_to_others). The program is
// killed with the object, as a session that dies.
class OtherAccountStandIn {
 public:
  OtherAccountStandIn(const std::string& groups, const std::vector<std::string>& args, const std::string& out)
      : out_(out) {
    const std::string program = std::filesystem::canonical(VORN_STANDIN).string();
    std::vector<std::string> argv{"vorn_standin"};
    argv.insert(argv.end(), args.begin(), args.end());
    child_ = fork_child([&] {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600);
      if (fd < 0 || ::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) return 125;
      if (!plat::test_become_other_account(groups)) return 126;
      std::vector<char*> pointers;
      for (std::string& a : argv) pointers.push_back(a.data());
      pointers.push_back(nullptr);
      ::execv(program.c_str(), pointers.data());
      return 127;
    });
  }
  bool ready() const { return standin_ready(out_); }
  int partition() const { return standin_partition(read_file(out_)); }
  uint32_t pid() const { return static_cast<uint32_t>(child_.pid()); }

 private:
  std::string out_;
  Child child_;
};

}  // namespace vorn::test
