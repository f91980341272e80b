// Process facts over /proc (see plat_procinfo.h).
//
// Windows hands these out through a handle that keeps the process object
// alive while it is read; /proc files belong to the live process and vanish
// with it, and the id can be reused at once. So a record is read between two
// readings of /proc/<pid>/stat and kept only when both name the same start
// time: a process that ended (or whose id was taken) during the read is not
// reported at all, rather than reported with another process's facts.
//
// Every file goes through read_bounded (whole, at most a bound) or
// for_each_line (line by line, lines of more than kLineMax bytes passed over,
// at most a bound in all), and every number through parse_number, which
// refuses signs, junk and values beyond the field's range.

#include "platform/proc/plat_procinfo.h"

#include <linux/limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <unordered_map>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"

namespace vorn::plat {
namespace {

// The longest line of a line-by-line read (a module path is at most PATH_MAX).
constexpr size_t kLineMax = PATH_MAX + 256;
// The most bytes of /proc/stat read to find the boot time (its interrupt line
// grows with the processors and interrupts).
constexpr size_t kSystemStatMax = size_t{4} << 20;
// The most bytes of the calling process's argument list.
constexpr size_t kArgsMax = size_t{4} << 20;
// The most distinct files of one module list kept while it is read.
constexpr size_t kModuleFilesMax = 65536;

// The value of the digits of text in base, refusing an empty text, anything
// but digits and a value above max.
bool parse_number(std::string_view text, uint64_t max, uint64_t& out, int base = 10) {
  if (text.empty()) return false;
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, base);
  if (ec != std::errc() || end != text.data() + text.size() || v > max) return false;
  out = v;
  return true;
}

// a * b into out unless it exceeds max.
bool mul_within(uint64_t a, uint64_t b, uint64_t max, uint64_t& out) {
  uint64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r) || r > max) return false;
  out = r;
  return true;
}

// The next token of text after position at, tokens being separated by blanks,
// tabs and line ends; empty at the end.
std::string_view next_token(std::string_view text, size_t& at) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n'; };
  while (at < text.size() && blank(text[at])) ++at;
  const size_t begin = at;
  while (at < text.size() && !blank(text[at])) ++at;
  return text.substr(begin, at - begin);
}

// Reads the file at path whole into out, at most max bytes. Returns 0, the
// errno of a failed open or read, or EFBIG when the file holds more.
int read_bounded(const char* path, size_t max, std::string& out) {
  out.clear();
  const int fd = plat_open_fd(path, O_RDONLY, 0);
  if (fd < 0) return errno;
  int err = 0;
  size_t chunk = std::min<size_t>(max + 1, 4096);
  for (;;) {
    const size_t at = out.size();
    out.resize(at + chunk);
    const ssize_t n = plat_read_full(fd, out.data() + at, chunk);
    if (n < 0) {
      err = errno;
      out.resize(at);
      break;
    }
    out.resize(at + static_cast<size_t>(n));
    if (out.size() > max) {
      err = EFBIG;
      break;
    }
    if (static_cast<size_t>(n) < chunk) break;
    chunk = std::min(max + 1 - out.size(), out.size());
  }
  plat_calls().close(fd);
  return err;
}

// Calls line(text) for each line of the file at path, without its "\n", up to
// max bytes in all (a last line cut by the bound is passed over too). Returns
// 0, or the errno of a failed open or read.
template <typename Line>
int for_each_line(const char* path, size_t max, Line&& line) {
  const int fd = plat_open_fd(path, O_RDONLY, 0);
  if (fd < 0) return errno;
  std::vector<char> chunk(65536);
  std::string pending;
  bool too_long = false;
  size_t total = 0;
  int err = 0;
  bool at_end = false;
  while (!at_end && total < max) {
    const size_t want = std::min(chunk.size(), max - total);
    const ssize_t n = plat_read_full(fd, chunk.data(), want);
    if (n < 0) {
      err = errno;
      break;
    }
    total += static_cast<size_t>(n);
    at_end = static_cast<size_t>(n) < want;
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      const std::string_view piece = data.substr(0, nl);
      if (!too_long && pending.size() + piece.size() <= kLineMax) {
        pending.append(piece);
      } else {
        too_long = true;
      }
      if (nl == std::string_view::npos) break;
      if (!too_long) line(std::string_view(pending));
      pending.clear();
      too_long = false;
      data.remove_prefix(nl + 1);
    }
  }
  if (err == 0 && at_end && !pending.empty() && !too_long) line(std::string_view(pending));
  plat_calls().close(fd);
  return err;
}

// Clock ticks a second and the page size, read once.
uint64_t ticks_per_second() {
  static const uint64_t hz = [] {
    const long v = ::sysconf(_SC_CLK_TCK);
    return v > 0 ? static_cast<uint64_t>(v) : uint64_t{100};
  }();
  return hz;
}

uint64_t page_kb() {
  static const uint64_t kb = [] {
    const long v = ::sysconf(_SC_PAGESIZE);
    return v >= 1024 ? static_cast<uint64_t>(v) / 1024 : uint64_t{4};
  }();
  return kb;
}

// The boot time in seconds since 1970 (read once; -1 when it cannot be had).
int64_t boot_time() {
  static std::atomic<int64_t> cached{0};
  int64_t v = cached.load(std::memory_order_relaxed);
  if (v != 0) return v;
  int64_t found = -1;
  for_each_line("/proc/stat", kSystemStatMax, [&found](std::string_view line) {
    int64_t s = 0;
    if (found < 0 && plat_proc_parse_boot_time(line, s)) found = s;
  });
  if (found > 0) cached.store(found, std::memory_order_relaxed);
  return found;
}

// ms of clock ticks; false when the value does not fit.
bool ticks_to_ms(uint64_t ticks, uint64_t& ms) {
  uint64_t scaled = 0;
  if (!mul_within(ticks, 1000, UINT64_MAX, scaled)) return false;
  ms = scaled / ticks_per_second();
  return true;
}

std::string proc_path(uint32_t pid, const char* file) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/%s", pid, file);
  return path;
}

// The stat fields of pid: 0, or the errno of the read (EINVAL when the text
// does not parse).
int read_stat(uint32_t pid, PlatProcStat& st) {
  std::string text;
  const int e = read_bounded(proc_path(pid, "stat").c_str(), kPlatProcFileMax, text);
  if (e != 0) return e;
  return plat_proc_parse_stat(text, st) ? 0 : EINVAL;
}

bool valid_pid(uint32_t pid) { return pid > 0 && pid <= static_cast<uint32_t>(INT32_MAX); }

// Whether pid still runs with the start time it had: the closing reading of a
// bracketed read.
bool same_process(uint32_t pid, uint64_t start) {
  PlatProcStat again;
  return read_stat(pid, again) == 0 && again.start == start;
}

}  // namespace

bool plat_proc_parse_stat(std::string_view text, PlatProcStat& out) {
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos || text.find('(') > close) return false;
  const std::string_view rest = text.substr(close + 1);
  if (rest.empty() || rest[0] != ' ') return false;
  PlatProcStat st;
  size_t at = 0;
  // Field 3 is the state; the count goes on from there.
  for (int field = 3; field <= 22; ++field) {
    const std::string_view tok = next_token(rest, at);
    if (tok.empty()) return false;
    uint64_t v = 0;
    switch (field) {
      case 3:
        if (tok.size() != 1) return false;
        st.state = tok[0];
        break;
      case 4:
        if (!parse_number(tok, static_cast<uint64_t>(INT32_MAX), v)) return false;
        st.parent = static_cast<uint32_t>(v);
        break;
      case 6:
        if (!parse_number(tok, static_cast<uint64_t>(INT32_MAX), v)) return false;
        st.session = static_cast<uint32_t>(v);
        break;
      case 14:
        if (!parse_number(tok, UINT64_MAX, st.utime)) return false;
        break;
      case 15:
        if (!parse_number(tok, UINT64_MAX, st.stime)) return false;
        break;
      case 22:
        if (!parse_number(tok, UINT64_MAX, st.start)) return false;
        break;
      default:
        break;
    }
  }
  out = st;
  return true;
}

bool plat_proc_parse_status_uid(std::string_view text, uint32_t& uid) {
  size_t line = 0;
  while (line < text.size()) {
    size_t end = text.find('\n', line);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view l = text.substr(line, end - line);
    if (l.substr(0, 4) == "Uid:") {
      size_t at = 4;
      next_token(l, at);  // the real id
      uint64_t v = 0;
      if (!parse_number(next_token(l, at), UINT32_MAX, v)) return false;
      uid = static_cast<uint32_t>(v);
      return true;
    }
    line = end + 1;
  }
  return false;
}

bool plat_proc_parse_statm(std::string_view text, uint64_t& resident, uint64_t& shared) {
  size_t at = 0;
  uint64_t size = 0, res = 0, sh = 0;
  if (!parse_number(next_token(text, at), UINT64_MAX, size) || !parse_number(next_token(text, at), size, res) ||
      !parse_number(next_token(text, at), res, sh))
    return false;
  resident = res;
  shared = sh;
  return true;
}

namespace {

// The fields of one /proc/<pid>/maps line: start-end perms offset dev inode
// [path]. False when a field is missing or malformed, or start >= end.
struct MapsFields {
  uint64_t start = 0, end = 0;
  std::string_view perms;
  PlatFileId id;
  std::string_view path;  // empty for a mapping of no file
};

bool parse_maps_fields(std::string_view line, MapsFields& f) {
  size_t at = 0;
  const std::string_view range = next_token(line, at);
  const size_t dash = range.find('-');
  if (dash == std::string_view::npos) return false;
  uint64_t v = 0;
  if (!parse_number(range.substr(0, dash), UINT64_MAX, f.start, 16) ||
      !parse_number(range.substr(dash + 1), UINT64_MAX, f.end, 16) || f.start >= f.end)
    return false;
  f.perms = next_token(line, at);
  if (f.perms.size() != 4) return false;
  if (!parse_number(next_token(line, at), UINT64_MAX, v, 16)) return false;  // offset
  const std::string_view dev = next_token(line, at);
  const size_t colon = dev.find(':');
  if (colon == std::string_view::npos || !parse_number(dev.substr(0, colon), UINT32_MAX, f.id.dev_major, 16) ||
      !parse_number(dev.substr(colon + 1), UINT32_MAX, f.id.dev_minor, 16))
    return false;
  if (!parse_number(next_token(line, at), UINT64_MAX, f.id.inode)) return false;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) ++at;
  const std::string_view name = line.substr(at);
  f.path = !name.empty() && name[0] == '/' ? name : std::string_view();
  return true;
}

}  // namespace

bool plat_proc_parse_maps_line(std::string_view line, uint64_t& start, uint64_t& end, std::string_view& perms,
                               std::string_view& path) {
  MapsFields f;
  if (!parse_maps_fields(line, f)) return false;
  start = f.start;
  end = f.end;
  perms = f.perms;
  path = f.path;
  return true;
}

bool plat_proc_parse_maps_id(std::string_view line, PlatFileId& id) {
  MapsFields f;
  if (!parse_maps_fields(line, f)) return false;
  id = f.id;
  return true;
}

void plat_proc_parse_cmdline(std::string_view text, std::vector<std::string>& args) {
  args.clear();
  while (!text.empty()) {
    const size_t nul = text.find('\0');
    args.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) break;
    text.remove_prefix(nul + 1);
  }
}

bool plat_proc_parse_boot_time(std::string_view line, int64_t& seconds) {
  if (line.substr(0, 6) != "btime ") return false;
  size_t at = 6;
  uint64_t v = 0;
  if (!parse_number(next_token(line, at), static_cast<uint64_t>(INT64_MAX / 1000), v) || !next_token(line, at).empty())
    return false;
  seconds = static_cast<int64_t>(v);
  return true;
}

bool plat_proc_ids(size_t max, std::vector<uint32_t>& out) {
  out.clear();
  DIR* dir = plat_calls().opendir("/proc");
  if (dir == nullptr) return plat_fail_errno();
  while (out.size() < max) {
    errno = 0;
    const struct dirent* d = plat_calls().readdir(dir);
    if (d == nullptr) break;
    uint64_t pid = 0;
    if (parse_number(d->d_name, static_cast<uint64_t>(INT32_MAX), pid) && pid > 0)
      out.push_back(static_cast<uint32_t>(pid));
  }
  const int err = errno;
  plat_calls().closedir(dir);
  if (err != 0 && out.size() < max) {
    errno = err;
    return plat_fail_errno();
  }
  return true;
}

bool plat_proc_stat(uint32_t pid, PlatProcStat& out) {
  if (!valid_pid(pid) || read_stat(pid, out) != 0) return plat_fail(ERROR_INVALID_PARAMETER);
  return true;
}

bool plat_proc_read(uint32_t pid, uint32_t what, PlatProcRecord& out) {
  PlatProcStat st;
  if (!valid_pid(pid) || read_stat(pid, st) != 0) return plat_fail(ERROR_INVALID_PARAMETER);
  PlatProcRecord r;
  r.pid = pid;
  r.parent = st.parent;
  r.start_ticks = st.start;
  uint64_t since_boot_ms = 0;
  const int64_t boot = boot_time();
  if (boot > 0 && ticks_to_ms(st.start, since_boot_ms) && since_boot_ms <= static_cast<uint64_t>(INT64_MAX / 2))
    r.start_unix_ms = boot * 1000 + static_cast<int64_t>(since_boot_ms);
  if ((what & PLAT_PROC_TIMES) != 0 && !(ticks_to_ms(st.utime, r.user_ms) && ticks_to_ms(st.stime, r.kernel_ms)))
    r.user_ms = r.kernel_ms = 0;
  std::string text;
  if ((what & PLAT_PROC_USER) != 0 && read_bounded(proc_path(pid, "status").c_str(), kPlatProcFileMax, text) == 0)
    r.has_user = plat_proc_parse_status_uid(text, r.uid);
  if ((what & PLAT_PROC_MEMORY) != 0 && read_bounded(proc_path(pid, "statm").c_str(), kPlatProcFileMax, text) == 0) {
    uint64_t resident = 0, shared = 0;
    r.has_memory = plat_proc_parse_statm(text, resident, shared) &&
                   mul_within(resident, page_kb(), UINT64_MAX, r.resident_kb) &&
                   mul_within(shared, page_kb(), UINT64_MAX, r.shared_kb);
    if (!r.has_memory) r.resident_kb = r.shared_kb = 0;
  }
  if ((what & PLAT_PROC_IMAGE) != 0) {
    char target[PATH_MAX];
    const ssize_t n = plat_calls().readlink(proc_path(pid, "exe").c_str(), target, sizeof target);
    // A link that fills the buffer may have been cut.
    if (n > 0 && static_cast<size_t>(n) < sizeof target) {
      r.has_image = true;
      r.image = plat_path_from_native(std::string_view(target, static_cast<size_t>(n)));
    }
  }
  if (!same_process(pid, st.start)) return plat_fail(ERROR_INVALID_PARAMETER);
  out = std::move(r);
  return true;
}

bool plat_proc_modules(uint32_t pid, size_t max, std::vector<PlatProcModule>& out) {
  out.clear();
  PlatProcStat st;
  if (!valid_pid(pid) || read_stat(pid, st) != 0) return plat_fail(ERROR_INVALID_PARAMETER);
  struct File {
    std::string path;
    uint64_t low, high;
    bool code;  // one of its mappings may be executed: a program or library
  };
  std::vector<File> files;
  std::unordered_map<std::string, size_t> seen;
  const int err = for_each_line(proc_path(pid, "maps").c_str(), kPlatProcMapsMax, [&](std::string_view line) {
    uint64_t start = 0, end = 0;
    std::string_view perms, path;
    if (!plat_proc_parse_maps_line(line, start, end, perms, path) || path.empty()) return;
    const bool exec = perms[2] == 'x';
    const auto it = seen.find(std::string(path));
    if (it != seen.end()) {
      File& f = files[it->second];
      f.low = std::min(f.low, start);
      f.high = std::max(f.high, end);
      f.code = f.code || exec;
    } else if (files.size() < kModuleFilesMax) {
      seen.emplace(std::string(path), files.size());
      files.push_back(File{std::string(path), start, end, exec});
    }
  });
  if (err == EACCES || err == EPERM) return plat_fail(ERROR_ACCESS_DENIED);
  if (err != 0 || !same_process(pid, st.start)) return plat_fail(ERROR_INVALID_PARAMETER);
  for (const File& f : files) {
    if (out.size() >= max) break;
    if (f.code) out.push_back(PlatProcModule{plat_path_from_native(f.path), f.high - f.low});
  }
  return true;
}

int plat_proc_maps_file(uint32_t pid, const PlatFileId& id) {
  PlatProcStat st;
  if (!valid_pid(pid) || read_stat(pid, st) != 0) {
    plat_set_last_error(ERROR_INVALID_PARAMETER);
    return -1;
  }
  bool found = false;
  const int err = for_each_line(proc_path(pid, "maps").c_str(), kPlatProcMapsMax, [&](std::string_view line) {
    PlatFileId m;
    if (!found && plat_proc_parse_maps_id(line, m) && m.inode == id.inode && m.inode != 0 &&
        m.dev_major == id.dev_major && m.dev_minor == id.dev_minor)
      found = true;
  });
  if (err == EACCES || err == EPERM) {
    plat_set_last_error(ERROR_ACCESS_DENIED);
    return -1;
  }
  if (err != 0 || !same_process(pid, st.start)) {
    plat_set_last_error(ERROR_INVALID_PARAMETER);
    return -1;
  }
  return found ? 1 : 0;
}

bool plat_proc_self_args(std::vector<std::string>& args) {
  std::string text;
  const int e = read_bounded("/proc/self/cmdline", kArgsMax, text);
  if (e != 0) {
    errno = e;
    return plat_fail_errno();
  }
  plat_proc_parse_cmdline(text, args);
  return true;
}

}  // namespace vorn::plat
