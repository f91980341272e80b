// The files a PAM service's stack is read from, and whether they have changed
// since a moment.
//
// PAM reads a service's stack when a transaction starts: the service's file
// of the configuration folders (the first of them that has one; the service
// "other" when none has), and every file that file includes ("@include name",
// and the controls "include" and "substack"), each name looked up the same
// way (an absolute name as it stands). A transaction begun ahead keeps the
// stack of its start, whatever the administrator changed since. A mark
// records every file so looked up, a missing one too, with its identity
// (device, inode, size, modification and change times) and a digest of its
// bytes, so that a later look tells whether a transaction started now would
// read the stack the marked one read.
//
// What holds:
// - The configuration folders are /etc/pam.d, then the vendor's /usr/lib/pam.d;
//   under the test wrapper pam_wrapper (PAM_WRAPPER=1) only the folder that
//   PAM_WRAPPER_SERVICE_DIR names, which it gives PAM.
// - A walk reads at most kPamStackFilesMax files, kPamStackFileBytesMax bytes
//   each, kPamStackDepthMax includes deep (PAM's own limit); a file is read
//   only when it is a regular file, without waiting (a FIFO at its name is
//   never opened). A walk that met a limit, or a file it could not read, is
//   incomplete: its mark never counts as unchanged.
// - The digest is the process's own (std::hash): a mark is compared in the
//   process that took it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::plat {

inline constexpr size_t kPamStackFilesMax = 64;
inline constexpr size_t kPamStackFileBytesMax = 64 * 1024;
inline constexpr size_t kPamStackDepthMax = 16;

// One file of a stack as a walk found it (present false: no file at the
// name).
struct PlatPamStackFile {
  std::string path;
  bool present = false;
  uint64_t device = 0;
  uint64_t inode = 0;
  uint64_t size = 0;
  int64_t modified_ns = 0;
  int64_t changed_ns = 0;
  uint64_t digest = 0;  // of its bytes (a regular file's)
  bool operator==(const PlatPamStackFile&) const = default;
};

// The files of a service's stack at a moment, in the order they were looked
// up (the service's file first).
struct PlatPamStackMark {
  std::vector<PlatPamStackFile> files;
  bool complete = false;  // every file was read within the limits
};

// The configuration folders PAM reads stacks from, in the order it looks.
std::vector<std::string> plat_pam_config_folders();

// Marks the stack of service as the folders hold it now.
PlatPamStackMark plat_pam_stack_mark(const char* service, const std::vector<std::string>& folders);

// Whether every file of a complete mark is as it was marked (so the stack is
// the marked one); false for an incomplete mark.
bool plat_pam_stack_unchanged(const PlatPamStackMark& mark);

// The names a stack file's text includes, in order: the argument of each
// "@include" line and the module argument of each line whose control is
// "include" or "substack" (comments from '#' dropped, a line ending in '\'
// continued on the next, as PAM reads them).
std::vector<std::string> plat_pam_stack_includes(std::string_view text);

}  // namespace vorn::plat
