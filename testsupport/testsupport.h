// Test support shared by every test program: a main() that can also run a
// registered function as a child process, helpers to start and reap such
// children, and a private platform root per test.
//
// Cross-process behaviour is tested with real processes: a test starts its own
// executable again with "--vorn-child NAME ARGS..." and the child runs the
// function registered under NAME instead of the test cases.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <map>
#include <string>
#include <vector>

namespace vorn::test {

// The exit code of a test program whose every selected test was skipped
// (CTest's SKIP_RETURN_CODE, set in cmake/VornModule.cmake).
inline constexpr int kSkippedExit = 77;

// What Child::wait_for returns for a child that outlived its time.
inline constexpr int kChildTimedOut = -2;

using ChildMain = int (*)(const std::vector<std::string>& args);

// Registers fn under name at static-initialisation time.
struct ChildRegistrar {
  ChildRegistrar(const char* name, ChildMain fn);
};

#define VORN_TEST_CHILD(name)                                              \
  static int vorn_child_##name(const std::vector<std::string>& args);      \
  static ::vorn::test::ChildRegistrar vorn_child_reg_##name(#name,         \
                                                            vorn_child_##name); \
  static int vorn_child_##name([[maybe_unused]] const std::vector<std::string>& args)

// A started child; reap it with wait() or it is killed and reaped on destruction.
class Child {
 public:
  Child() = default;
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child();

  int pid() const { return pid_; }
  // Waits for the child. Returns its exit code, or 128 + signal number when a
  // signal ended it.
  int wait();
  // Waits at most limit for the child. Returns as wait() does, or
  // kChildTimedOut when the child still ran then (it is killed and reaped).
  int wait_for(std::chrono::milliseconds limit);
  // Sends a signal (SIGKILL by default) without reaping.
  void kill(int sig = 9);

 private:
  friend Child spawn_child(const std::string&, const std::vector<std::string>&);
  friend Child fork_child(const std::function<int()>&);
  int pid_ = -1;
};

// Starts this executable again running the child registered under name.
Child spawn_child(const std::string& name, const std::vector<std::string>& args = {});

// Forks this process; the child runs fn and ends with its result (_exit: no
// exit handlers, no static destructors). For starting many short-lived
// processes quickly (an exec of a sanitizer build takes a third of a second).
// The child shares every open file description of the caller: call it from a
// process that holds no kernel objects the children must own themselves (a
// child started with spawn_child is such a process).
Child fork_child(const std::function<int()>& fn);

// A pipe from the children a test forks to the test: each child writes
// records of at most 512 bytes, each in one write (so that records of
// several children never mix, and a child killed between two records leaves
// whole records only); the test reads what has arrived without waiting.
class Pipe {
 public:
  Pipe();
  ~Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  // Writes one record (a child's call); false when it could not be written
  // whole or is longer than 512 bytes.
  bool send(const std::string& record) const;
  // The bytes written so far and not yet taken (the test's call).
  std::string take();

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;
};

// Sets an environment variable (null: removes it; "" sets it empty) for the
// life of the object; the previous value, or its absence, is restored
// afterwards. set() changes the value again within that life.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value);
  ~EnvVar();
  EnvVar(const EnvVar&) = delete;
  EnvVar& operator=(const EnvVar&) = delete;
  void set(const char* value);

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// A fresh directory under the system temporary folder, removed with its
// contents on destruction. With set_root, VORN_PLATFORM_ROOT points at it for
// the life of the object (the previous value is restored afterwards).
class TempDir {
 public:
  explicit TempDir(bool set_root = false);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
  std::unique_ptr<EnvVar> root_;  // VORN_PLATFORM_ROOT while set_root
};

// Polls cond every interval until it holds or timeout has passed; whether it
// held (cond is asked once more at the deadline). For waiting on another
// thread or process without a fixed sleep.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval = std::chrono::milliseconds(2));

// Lowers this process's limit of open descriptors (soft and hard) to n, as
// "ulimit -n n" does; meant for a child process. False when it cannot.
bool limit_descriptors(int n);

// What a program started by run_program did: its exit code (-1 when it did
// not start) and what it wrote on its standard output and error.
struct ProgramRun {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs program (argv[0] is program itself, then args) with the environment
// env plus PATH, HOME, TZ and the sanitizers' options of this process, its
// standard output and error going to files in the real folder out_dir (the
// paths are taken without VORN_PLATFORM_ROOT). Waits up to timeout_ms; a
// program still running then is killed and reaped, and the test fails.
ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& out_dir,
                       uint32_t timeout_ms = 120000);
// The same, the program killed with SIGKILL when it still runs kill_ms
// milliseconds after its start (its exit code then reads 9, the code this
// process terminated it with).
ProgramRun run_program_killed(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env, const std::string& out_dir, uint32_t kill_ms);

// Reads a whole file (empty when it cannot be read).
std::string read_file(const std::string& path);
// The processes whose parent is pid, from /proc; those that have ended and
// wait to be reaped only when with_ended.
std::vector<uint32_t> child_processes(uint32_t pid, bool with_ended);
// The fields of /proc/<pid>/stat after the program's name, the state first;
// empty when they cannot be read.
std::vector<std::string> process_stat_fields(uint32_t pid);
// The processor time (user and system) process pid has used, in
// milliseconds; 0 when it cannot be read.
uint64_t process_cpu_ms(uint32_t pid);
// The lowest descriptor number process pid has free, from /proc (reading it
// takes no descriptor of the caller's).
int lowest_free_descriptor(uint32_t pid);
// Writes a whole file, replacing it; returns false on failure.
bool write_file(const std::string& path, const std::string& bytes);
// The regular files below dir (their paths from dir on, e.g. "/db/t.vdb")
// with their bytes, the platform's run folder ("/run/", lock files) left out.
std::map<std::string, std::string> files_under(const std::string& dir);

// A parameterised case's test name: the letters and digits of its
// description.
std::string case_name(const char* text);

// A file system of its own under a folder, whose power a test can cut: an
// ext4 image on a loop device, mounted over the folder, with the files the
// folder held (files_under) copied onto it and on the disk. cut_power()
// stops the file system at once without writing its journal out
// (EXT4_IOC_SHUTDOWN: what reached the disk stays, what only the page cache
// held is lost, as in a power loss) and mounts it again from what the disk
// holds. Needs root, a free loop device, mkfs.ext4, losetup and mount;
// why_not() says what was missing when the file system could not be made.
class PowerCutDisk {
 public:
  explicit PowerCutDisk(const std::string& over);
  ~PowerCutDisk();
  PowerCutDisk(const PowerCutDisk&) = delete;
  PowerCutDisk& operator=(const PowerCutDisk&) = delete;

  // Empty when the file system is mounted, else why not.
  const std::string& why_not() const { return why_; }
  // Cuts the power and mounts the file system again; false when a step
  // failed.
  bool cut_power();
  // Starts writing out the changed pages of the file at path (a real path
  // on this file system) in [offset, offset + length) (length 0: to the
  // end) without waiting, as the kernel's own write-back does, at a moment
  // and in an order of its choosing: a page that a process changes while the
  // write-out runs reaches the disk as the write-out meets it, before or
  // after the change. False when the file cannot be opened.
  static bool write_out(const std::string& path, uint64_t offset = 0, uint64_t length = 0);

 private:
  bool mount();

  std::string over_;
  TempDir images_;
  std::string device_;
  std::string why_;
  bool mounted_ = false;
};

}  // namespace vorn::test
