// Facts about running processes, as the process-status tools of Windows give
// them (EnumProcesses, the process's parent, creation and processor times,
// working set, token user, program file and modules): the list of process
// ids, one process's facts, the files mapped into it, and the calling
// process's own argument vector.
//
// Linux publishes these as text files under /proc/<pid>, which another
// process's end can make vanish between two reads, and whose id a new process
// may take meanwhile. What stays true:
// - Every /proc file is read with a size bound, and its text is parsed as
//   untrusted: a field that is missing, not a number or out of range fails the
//   parse; nothing read sizes memory beyond the bound.
// - One process's facts are read between two readings of its start time
//   (/proc/<pid>/stat). When the second reading fails or differs, the process
//   ended during the read (and its id may already name another process): the
//   read fails as if the process had not run (ERROR_INVALID_PARAMETER, the
//   answer for an id no process has), so no record ever mixes two processes.
// - A fact the caller may not read (another account's program file) is left
//   out of a record whose other facts are read; a process whose start time
//   cannot be read at all is not there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/kobj/plat_kobj.h"

namespace vorn::plat {

// What plat_proc_read reads besides the parent and the start time.
inline constexpr uint32_t PLAT_PROC_TIMES = 0x1;   // processor times
inline constexpr uint32_t PLAT_PROC_USER = 0x2;    // effective user id
inline constexpr uint32_t PLAT_PROC_MEMORY = 0x4;  // resident and shared memory
inline constexpr uint32_t PLAT_PROC_IMAGE = 0x8;   // program file
inline constexpr uint32_t PLAT_PROC_ALL = 0xF;

// The bounds of the reads: the largest /proc file read whole, the largest
// module list read line by line, and the most process ids listed (the
// kernel's own limit on process ids).
inline constexpr size_t kPlatProcFileMax = 16384;
inline constexpr size_t kPlatProcMapsMax = size_t{64} << 20;
inline constexpr size_t kPlatProcIdsMax = size_t{1} << 22;

struct PlatProcRecord {
  uint32_t pid = 0;
  uint32_t parent = 0;        // 0 when it has none
  uint64_t start_ticks = 0;   // clock ticks after boot: with pid, the process's identity
  int64_t start_unix_ms = 0;  // when it started, ms since 1970-01-01 UTC
  uint64_t user_ms = 0;       // PLAT_PROC_TIMES: processor time in user mode
  uint64_t kernel_ms = 0;     // PLAT_PROC_TIMES: and in kernel mode
  bool has_user = false;      // PLAT_PROC_USER: uid holds the effective user id
  uint32_t uid = 0;
  bool has_memory = false;   // PLAT_PROC_MEMORY: the sizes below were read
  uint64_t resident_kb = 0;  // memory resident now (the working set)
  uint64_t shared_kb = 0;    // the part of it that maps files or shared memory
  bool has_image = false;    // PLAT_PROC_IMAGE: image holds the program file
  std::string image;         // root-relative (plat_path_from_native)
};

// The ids of the running processes, at most max of them, in the order /proc
// lists them (rising). False (last error set) when /proc cannot be listed.
bool plat_proc_ids(size_t max, std::vector<uint32_t>& out);

// Reads the facts named by what (PLAT_PROC_*) of process pid into out. False
// with ERROR_INVALID_PARAMETER when no process has the id or it ended during
// the read (see above); facts that could not be read have their has_ flag
// clear.
bool plat_proc_read(uint32_t pid, uint32_t what, PlatProcRecord& out);

// One file mapped into a process: its root-relative path and the span of its
// mappings (from the lowest address to the highest end).
struct PlatProcModule {
  std::string path;
  uint64_t size = 0;
};

// The files mapped into process pid (its program and libraries), each once,
// in the order of their first mapping, at most max of them. Lines of the
// module list that do not parse are passed over. False with
// ERROR_INVALID_PARAMETER when no process has the id or it ended during the
// read, ERROR_ACCESS_DENIED when the caller may not read its module list.
bool plat_proc_modules(uint32_t pid, size_t max, std::vector<PlatProcModule>& out);

// Whether process pid maps the file id (a named object's file, see
// plat_object_file_id): 1 when one of its mappings is of that file, 0 when
// none is, -1 when its mappings cannot be read (last error
// ERROR_INVALID_PARAMETER when no process has the id or it ended during the
// read, ERROR_ACCESS_DENIED when the caller may not read them). The answer is
// about the process that had the id while the list was read; a caller that
// must know it is still that process holds a process handle taken before.
int plat_proc_maps_file(uint32_t pid, const PlatFileId& id);

// The calling process's argument vector as the kernel keeps it (argv[0]
// included, each argument's bytes unchanged). False when it cannot be read.
bool plat_proc_self_args(std::vector<std::string>& args);

// ---- Parsers of the /proc texts (exposed for the tests and fuzz targets) ----

// The fields of /proc/<pid>/stat used here.
struct PlatProcStat {
  char state = 0;
  uint32_t parent = 0;
  uint32_t session = 0;  // the session id (its leader's process id)
  uint64_t utime = 0;  // clock ticks
  uint64_t stime = 0;  // clock ticks
  uint64_t start = 0;  // clock ticks after boot
};
// The command name (field 2) is taken as running to the last ')' of the text,
// since it may hold blanks and parentheses. False when a field is missing, a
// number is malformed or out of range.
bool plat_proc_parse_stat(std::string_view text, PlatProcStat& out);

// One reading of process pid's stat fields (its state, parent, processor
// times and start). False with ERROR_INVALID_PARAMETER when no process has
// the id.
bool plat_proc_stat(uint32_t pid, PlatProcStat& out);

// The effective user id of the "Uid:" line of /proc/<pid>/status.
bool plat_proc_parse_status_uid(std::string_view text, uint32_t& uid);

// The resident and shared page counts of /proc/<pid>/statm (its second and
// third numbers); false unless shared <= resident.
bool plat_proc_parse_statm(std::string_view text, uint64_t& resident, uint64_t& shared);

// One line of /proc/<pid>/maps (without its line end): the mapping's start
// and end address, its four permission letters ("r-xp") and its file's path
// (empty for a mapping of no file: an anonymous one, or one named in
// brackets). False unless start < end.
bool plat_proc_parse_maps_line(std::string_view line, uint64_t& start, uint64_t& end, std::string_view& perms,
                               std::string_view& path);

// The device (major and minor, hexadecimal) and inode fields of one line of
// /proc/<pid>/maps. False when the line is not a mapping line.
bool plat_proc_parse_maps_id(std::string_view line, PlatFileId& id);

// The NUL-separated arguments of /proc/<pid>/cmdline (a missing final NUL is
// tolerated).
void plat_proc_parse_cmdline(std::string_view text, std::vector<std::string>& args);

// The boot time, seconds since 1970, from the "btime" line of /proc/stat.
bool plat_proc_parse_boot_time(std::string_view line, int64_t& seconds);

}  // namespace vorn::plat
