/*
 * Gives test programs their main and the tools they share: child processes, a record pipe, scoped
 * environment variables and folders, views of /proc, and a loop-mounted ext4 that can lose its
 * power. A child is either forked to run a function or started as a second run of the same
 * executable, where main finds the named function in a registry and runs it in place of the tests.
 * Scoped objects undo their change when destroyed: children are killed and reaped, variables
 * restored, folders removed and disks unmounted.
 */
#include "testsupport/testsupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "platform/fs/plat_file.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_process.h"
#include "platform/res/plat_version.h"

extern char** environ;

namespace vorn::test {
namespace {

// A map built on first use lets static registrars in other source files add to it before main,
// whatever order they are initialized in.
std::map<std::string, ChildMain>& registry() {
  static std::map<std::string, ChildMain> r;
  return r;
}

}  // namespace

// Registering a name a second time replaces the earlier function.
ChildRegistrar::ChildRegistrar(const char* name, ChildMain fn) { registry()[name] = fn; }

Child::Child(Child&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is killed and reaped first; overwriting its pid would leave it running
    // with nobody to wait for it.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Gives the exit code, or 128 plus the signal number: a child killed by SIGKILL (9) gives 137.
// Without a child, or when the wait fails, it gives -1.
int Child::wait() {
  if (pid_ <= 0) return -1;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // Once reaped, the pid may be given to another process, so it is forgotten before the destructor
  // or kill() could signal it.
  pid_ = -1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// Polls for the child's end every 10 ms and reports it as wait() does. At the limit the child is
// killed and reaped, so no process is left behind in that case either.
int Child::wait_for(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  int st = 0;
  const bool ended = wait_until(
      [&] {
        const pid_t r = ::waitpid(pid_, &st, WNOHANG);
        // waitpid answers 0 while the child runs, which keeps the polling going, as an interrupted
        // call does.
        return r == pid_ || (r < 0 && errno != EINTR);
      },
      limit, std::chrono::milliseconds(10));
  if (!ended) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return kChildTimedOut;
  }
  pid_ = -1;
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

void Child::kill(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

Child spawn_child(const std::string& name, const std::vector<std::string>& args) {
  // Starts this same executable again; main recognizes the second argument and looks up the third
  // in the registry.
  std::vector<std::string> argv_s = {"/proc/self/exe", "--vorn-child", name};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argv_s, so they are taken after its last insertion: growing the vector
  // could move the strings.
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  Child c;
  pid_t pid = -1;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) == 0) c.pid_ = pid;
  return c;
}

Child fork_child(const std::function<int()>& fn) {
  Child c;
  pid_t pid = ::fork();
  // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent, whose
  // pending output would otherwise appear twice.
  if (pid == 0) ::_exit(fn());
  if (pid > 0) c.pid_ = pid;
  return c;
}

Pipe::Pipe() {
  int fds[2] = {-1, -1};
  // Nonblocking reads let take() return when the pipe is empty. Close-on-exec keeps the ends out
  // of programs started by exec, while forked children still share them.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    read_fd_ = fds[0];
    write_fd_ = fds[1];
  }
}

Pipe::~Pipe() {
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

bool Pipe::send(const std::string& record) const {
  // POSIX makes pipe writes of up to 512 bytes atomic, so records from several processes never
  // interleave, and a full pipe refuses a record whole rather than taking a part.
  if (write_fd_ < 0 || record.size() > 512) return false;
  for (;;) {
    const ssize_t n = ::write(write_fd_, record.data(), record.size());
    if (n == static_cast<ssize_t>(record.size())) return true;
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      // The pipe is full: the record is tried again each millisecond, without a limit, until a
      // reader makes room.
      if (errno == EAGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    return false;
  }
}

// Takes everything waiting in the pipe, returning when it is empty or at its end. Records come
// back joined, so a sender that needs them apart must put its own separator in.
std::string Pipe::take() {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(read_fd_, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return out;
  }
}

EnvVar::EnvVar(const char* name, const char* value) : name_(name) {
  // The old value is copied before set() changes it. An unset variable leaves old_ empty, and the
  // destructor then unsets it again rather than setting it to an empty string.
  if (const char* old = getenv(name)) old_ = old;
  set(value);
}

EnvVar::~EnvVar() { set(old_ ? old_->c_str() : nullptr); }

void EnvVar::set(const char* value) {
  if (value != nullptr)
    setenv(name_.c_str(), value, 1);
  else
    unsetenv(name_.c_str());
  // Called after the environment holds its new value, on the destructor's restore too.
  plat::plat_settings_changed();
}

TempDir::TempDir(bool set_root) {
  const char* base = getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vorn-test-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << strerror(errno);
  }
  // mkdtemp writes the chosen name over the X's in tmpl itself, so the path is taken only
  // afterwards.
  path_ = tmpl;
  if (set_root) root_ = std::make_unique<EnvVar>("VORN_PLATFORM_ROOT", path_.c_str());
}

TempDir::~TempDir() {
  // The variable gets its old value back before the folder it names disappears.
  root_.reset();
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout,
                std::chrono::milliseconds interval) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(interval);
  }
  // One last look after the deadline catches a condition that came true during the final sleep,
  // and gives a zero timeout its single check.
  return cond();
}

bool limit_descriptors(int n) {
  struct rlimit limit;
  limit.rlim_cur = static_cast<rlim_t>(n);
  // The hard limit is lowered as well, so a process without privileges cannot raise it again; the
  // limit stays for the rest of its life.
  limit.rlim_max = static_cast<rlim_t>(n);
  return setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

std::vector<uint32_t> child_processes(uint32_t pid, bool with_ended) {
  std::vector<uint32_t> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const uint32_t child = static_cast<uint32_t>(std::stoul(name));
    const std::vector<std::string> fields = process_stat_fields(child);
    // A process that ended since the folder was listed reads as an empty stat and is skipped here.
    // Field 0 is the state, field 1 the parent's pid.
    if (fields.size() < 2 || fields[1] != std::to_string(pid)) continue;
    if (with_ended || fields[0] != "Z") out.push_back(child);
  }
  return out;
}

std::vector<std::string> process_stat_fields(uint32_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or a ')', so the split
  // starts after the last one. For "12 (a) b) S 1" the fields are "S" and "1": field k of the
  // whole line lands at index k - 3.
  const size_t paren = stat.rfind(')');
  std::vector<std::string> fields;
  if (paren == std::string::npos || paren + 2 > stat.size()) return fields;
  std::istringstream in(stat.substr(paren + 2));
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

uint64_t process_cpu_ms(uint32_t pid) {
  // utime and stime, in clock ticks: fields 14 and 15 of the whole line.
  const std::vector<std::string> fields = process_stat_fields(pid);
  if (fields.size() < 13) return 0;
  // Fields 14 and 15 sit at 11 and 12 here. At 100 ticks a second, 250 ticks give 2500 ms;
  // multiplying before dividing keeps the fractions of a second.
  const uint64_t ticks = std::stoull(fields[11]) + std::stoull(fields[12]);
  return ticks * 1000 / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
}

// Tries the process's descriptor entries from 0 upwards until one is absent. NOFOLLOW asks about
// the entry itself, not about what it points to. A process that is gone answers 0.
int lowest_free_descriptor(uint32_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0;; ++fd)
    if (faccessat(AT_FDCWD, (folder + std::to_string(fd)).c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0) return fd;
}

// A file that cannot be opened reads as an empty string, just like an empty file.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

std::map<std::string, std::string> files_under(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    // Names keep their leading slash when dir has none at its end: under "/tmp/d", the file
    // "/tmp/d/a/b" becomes "/a/b". The test for "/run/" below depends on that slash.
    const std::string name = entry.path().string().substr(dir.size());
    if (name.rfind("/run/", 0) == 0) continue;
    files[name] = read_file(entry.path().string());
  }
  return files;
}

// Keeps letters and digits only: "read, then write-2" becomes "readthenwrite2". Texts that differ
// just in punctuation give the same name.
std::string case_name(const char* text) {
  std::string name;
  for (const char* c = text; *c != '\0'; ++c) {
    if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
  }
  return name;
}

namespace {

// run_program, and with a kill time (kill_ms) the program killed with
// SIGKILL once it has run that long.
ProgramRun run_until(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env, const std::string& out_dir, uint32_t timeout_ms,
                     const uint32_t* kill_ms) {
  ProgramRun run;
  const std::string out_path = out_dir + "/stdout.txt";
  const std::string err_path = out_dir + "/stderr.txt";
  plat::PlatObjectHandle h = nullptr;
  {
    EnvVar no_root("VORN_PLATFORM_ROOT", nullptr);  // the output paths are real ones
    plat::PlatOpenOptions create;
    create.write = true;
    create.disposition = plat::PlatDisposition::kCreateAlways;
    plat::PlatHandle out;
    plat::PlatHandle err;
    EXPECT_TRUE(plat::plat_file_open(out_path, create, out)) << out_path;
    EXPECT_TRUE(plat::plat_file_open(err_path, create, err)) << err_path;
    // The program gets env and the few variables named below, not the rest of this process's
    // environment.
    std::vector<std::string> full_env = env;
    for (const char* keep : {"PATH", "HOME", "TZ", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (const char* value = std::getenv(keep); value != nullptr) full_env.push_back(std::string(keep) + "=" + value);
    plat::PlatSpawnOptions options;
    options.env = &full_env;
    // Output goes to files, so a program that prints a lot cannot stall on a full pipe while it is
    // being waited for.
    options.std_fds[1] = out.fd;
    options.std_fds[2] = err.fd;
    std::vector<std::string> argv = {program};
    argv.insert(argv.end(), args.begin(), args.end());
    h = plat::plat_process_spawn(program, argv, &options, nullptr);
    plat::plat_handle_close(out);
    plat::plat_handle_close(err);
  }
  if (h == nullptr) {
    ADD_FAILURE() << program << " did not start";
    return run;
  }
  // A program that ends before kill_ms is not killed and keeps its own exit code.
  if (kill_ms != nullptr && plat::plat_wait(h, *kill_ms) != WAIT_OBJECT_0) plat::plat_process_terminate(h, 9);
  // This limit starts only after any wait for the kill time. Overrunning it fails the test, and
  // the program is then terminated so that its exit code and output can still be collected.
  if (plat::plat_wait(h, timeout_ms) != WAIT_OBJECT_0) {
    ADD_FAILURE() << program << " did not end within " << timeout_ms << " ms";
    plat::plat_process_terminate(h, 9);
    EXPECT_EQ(plat::plat_wait(h, 60000), WAIT_OBJECT_0);
  }
  uint32_t code = 0;
  EXPECT_TRUE(plat::plat_process_exit_code(h, &code));
  plat::plat_close_handle(h);
  run.exit_code = static_cast<int>(code);
  run.out = read_file(out_path);
  run.err = read_file(err_path);
  return run;
}

}  // namespace

ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, const std::string& out_dir, uint32_t timeout_ms) {
  return run_until(program, args, env, out_dir, timeout_ms, nullptr);
}

ProgramRun run_program_killed(const std::string& program, const std::vector<std::string>& args,
                              const std::vector<std::string>& env, const std::string& out_dir, uint32_t kill_ms) {
  // The 120 seconds bound how long the program may take to end after the kill.
  return run_until(program, args, env, out_dir, 120000, &kill_ms);
}

namespace {

// Runs a shell command with its output thrown away; whether it exited 0.
bool quietly(const std::string& command) { return std::system(("(" + command + ") > /dev/null 2>&1").c_str()) == 0; }

}  // namespace

PowerCutDisk::PowerCutDisk(const std::string& over) : over_(over) {
  // Read before mounting, because the mounted file system hides what the folder holds. Each later
  // step runs only if the ones before it succeeded, and the first failure is kept in why_.
  const std::map<std::string, std::string> files = files_under(over);
  if (::geteuid() != 0) {
    why_ = "not running as root";
  } else if (!std::filesystem::exists("/dev/loop-control")) {
    why_ = "no loop devices (/dev/loop-control)";
  } else if (!quietly("command -v mkfs.ext4 && command -v losetup && command -v mount")) {
    why_ = "mkfs.ext4, losetup or mount missing";
  } else if (const std::string image = images_.file("ext4.img");
             !quietly("truncate -s 96M " + image + " && mkfs.ext4 -q -F -b 4096 " + image)) {
    why_ = "mkfs.ext4 failed";
  } else if (!quietly("losetup --find --show " + image + " > " + images_.file("device"))) {
    why_ = "no free loop device";
  } else {
    // The inner redirection put losetup's answer in this file; the line end is cut so that the
    // name fits into later commands. A name in device_ also tells the destructor to detach it.
    device_ = read_file(images_.file("device"));
    device_ = device_.substr(0, device_.find('\n'));
    if (!mount()) why_ = "mounting " + device_ + " failed";
  }
  if (!why_.empty()) return;
  // The folder's earlier files are put back on the new file system and then synced, so a later
  // power cut starts from them already on disk.
  for (const auto& [path, bytes] : files) {
    std::filesystem::create_directories(std::filesystem::path(over + path).parent_path());
    if (!write_file(over + path, bytes)) why_ = "copying " + path + " onto the file system failed";
  }
  ::sync();
}

PowerCutDisk::~PowerCutDisk() {
  // Unmounting comes before detaching, as the mount holds the loop device. If the folder is busy,
  // the lazy unmount still takes it out of the tree.
  if (mounted_) quietly("umount " + over_ + " || umount -l " + over_);
  if (!device_.empty()) quietly("losetup -d " + device_);
}

// Shuts the file system down without flushing its journal, then unmounts and mounts it again, so
// what was only in memory is lost and the journal is replayed as after a real cut. Files still
// open on it make the unmount fail, and the answer is then false.
bool PowerCutDisk::cut_power() {
  constexpr unsigned long kShutdown = _IOR('X', 125, uint32_t);  // EXT4_IOC_SHUTDOWN
  uint32_t no_log_flush = 2;                                     // EXT4_GOING_FLAGS_NOLOGFLUSH
  const int fd = ::open(over_.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  const int r = ::ioctl(fd, kShutdown, &no_log_flush);
  ::close(fd);
  if (r != 0 || !quietly("umount " + over_)) return false;
  // Cleared only once the unmount succeeded; after a failure the destructor still has to unmount.
  mounted_ = false;
  return mount();
}

bool PowerCutDisk::write_out(const std::string& path, uint64_t offset, uint64_t length) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Starts writing the range's dirty pages without waiting for them and without committing
  // metadata such as a new file size, so true does not mean the bytes are durable. A length of 0
  // reaches to the end of the file.
  const int r = ::sync_file_range(fd, static_cast<off64_t>(offset), static_cast<off64_t>(length), SYNC_FILE_RANGE_WRITE);
  ::close(fd);
  return r == 0;
}

bool PowerCutDisk::mount() {
  mounted_ = quietly("mount -t ext4 " + device_ + " " + over_);
  return mounted_;
}

}  // namespace vorn::test

int main(int argc, char** argv) {
  // Checked before GoogleTest starts, so a child run executes its function and no tests. The
  // function's result becomes the exit code that Child::wait() reports.
  if (argc >= 3 && std::strcmp(argv[1], "--vorn-child") == 0) {
    auto& r = vorn::test::registry();
    auto it = r.find(argv[2]);
    if (it == r.end()) {
      std::fprintf(stderr, "no child function named %s\n", argv[2]);
      return 127;
    }
    std::vector<std::string> args(argv + 3, argv + argc);
    return it->second(args);
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  if (RUN_ALL_TESTS() != 0) {
    return 1;
  }
  // A run whose every test was skipped (nothing it needs is present) says so
  // by its exit code, which CTest reports as skipped; a skipped test among
  // others that passed leaves the run passed.
  const auto* unit = ::testing::UnitTest::GetInstance();
  // RUN_ALL_TESTS also succeeds when the filter leaves nothing to run; failing here keeps a
  // mistyped filter from passing.
  if (unit->test_to_run_count() == 0) {
    std::fprintf(stderr, "no test matches the filter\n");
    return 1;
  }
  return unit->successful_test_count() == 0 && unit->skipped_test_count() > 0 ? vorn::test::kSkippedExit
                                                                               : 0;
}
