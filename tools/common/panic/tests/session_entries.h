// For tests of the console against what a session's account leaves in the
// panic folder. The folder is made as the console makes it (02770, the
// sessions' group), beside it a folder "victim" of root's with files only
// root may read; a child process that has become a session's account (the
// account "nobody" in the group kSessionGroup) then leaves in the panic
// folder a panic file of its own and one hostile entry named like a panic
// file:
//   climb   a regular file named "panic<pid>\..\..\victim\important<ext>",
//           beside a folder "panic<pid>": joined to the folder's path, the
//           name leads to the victim
//   link    a symbolic link "panic<pid>_link<ext>" to the victim
//   fifo    a FIFO "panic<pid>_fifo<ext>", which a reader opening it
//           plainly waits on for ever
//   sparse  "panic<pid>_big<ext>": kSparseSize bytes, almost all a hole,
//           whose facts (the cause "beyond") lie past what is read
// The victim's files hold facts too (the term 66 and the cause "secret"), so
// a console that reads one shows them.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/logon/tests/other_account.h"
#include "testsupport/testsupport.h"

namespace vorn::test {

inline constexpr const char* kSessionGroup = "4242";
inline constexpr uint64_t kSparseSize = uint64_t{64} << 20;
inline constexpr const char* kHostileKinds[] = {"climb", "link", "fifo", "sparse"};
inline constexpr const char* kVictimCause = "secret";
inline constexpr const char* kBeyondCause = "beyond";

// The victim's bytes: facts for either reader.
inline const char kVictimText[] =
    "#TERM=66\nPanic due to secret\nsecret words\n======\n<basics>\n<cause>secret</cause>\n"
    "</basics>\n";

// The session's own panic file (cause "own").
inline const char kOwnPanicText[] =
    "#TERM=5\nPanic due to own\nown words\n======\n<basics>\n<cause>own</cause>\n"
    "</basics>\n";

// The name of a hostile entry of kind for process pid with extension ext
// (".txt" or ".xml"); the session's own file is "panic<pid><ext>".
inline std::string hostile_name(const std::string& kind, uint32_t pid, const std::string& ext) {
  const std::string panic = "panic" + std::to_string(pid);
  if (kind == "climb") return panic + "\\..\\..\\victim\\important" + ext;
  if (kind == "link") return panic + "_link" + ext;
  if (kind == "fifo") return panic + "_fifo" + ext;
  return panic + "_big" + ext;
}

// Makes root's victim files "victim/important.txt" and ".xml" (mode 0600)
// under the native folder root, the newest files of the test.
inline void make_victims(const std::string& root) {
  std::filesystem::create_directories(root + "/victim");
  for (const char* ext : {".txt", ".xml"}) {
    const std::string path = root + "/victim/important" + ext;
    (void)write_file(path, kVictimText);
    std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

// Whether both victim files are there with their bytes.
inline bool victims_intact(const std::string& root) {
  return read_file(root + "/victim/important.txt") == kVictimText &&
         read_file(root + "/victim/important.xml") == kVictimText;
}

// As a session's account: args are the groups, the panic folder (native),
// the kind, the process id and the extension. Leaves the session's own panic
// file (5 minutes old) and the hostile entry. Exit 0; 64 when the account
// could not be taken; 1 when an entry could not be made.
VORN_TEST_CHILD(panic_entries_as_session) {
  if (!plat::test_become_other_account(args.at(0))) return 64;
  namespace fs = std::filesystem;
  const std::string folder = args.at(1);
  const std::string& kind = args.at(2);
  const auto pid = static_cast<uint32_t>(std::stoul(args.at(3)));
  const std::string& ext = args.at(4);
  const std::string own = folder + "/panic" + std::to_string(pid) + ext;
  if (!write_file(own, kOwnPanicText)) return 1;
  std::error_code ec;
  fs::last_write_time(own, fs::file_time_type::clock::now() - std::chrono::minutes(5), ec);
  const std::string path = folder + "/" + hostile_name(kind, pid, ext);
  if (kind == "climb") {
    fs::create_directory(folder + "/panic" + std::to_string(pid), ec);
    return write_file(path, "x") ? 0 : 1;
  }
  if (kind == "link") {
    fs::create_symlink(fs::path(folder).parent_path() / ("victim/important" + ext), path, ec);
    return ec ? 1 : 0;
  }
  if (kind == "fifo") return plat::test_make_fifo(path) ? 0 : 1;
  const std::string head = ext == ".xml" ? "<basics>\n<cause>" : "#TERM=1\n";
  const std::string tail = ext == ".xml" ? "\nbeyond</cause>\n</basics>\n" : "\nPanic due to beyond\n";
  if (!write_file(path, head)) return 1;
  fs::resize_file(path, kSparseSize - tail.size(), ec);
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << tail;
  return ec || !out.flush() ? 1 : 0;
}

// Runs panic_entries_as_session for the panic folder (native) and waits for
// it: its exit code.
inline int leave_panic_entries(const std::string& folder, const std::string& kind, uint32_t pid,
                               const std::string& ext) {
  return spawn_child("panic_entries_as_session", {kSessionGroup, folder, kind, std::to_string(pid), ext}).wait();
}

}  // namespace vorn::test
