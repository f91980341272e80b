// Fuzz target: the texts of /proc that process information is read from. The
// whole input is parsed as a process's stat line, status text, statm text,
// argument list and a boot-time line, and each of its lines as a line of a
// module list; what a parser accepts must hold its own promises (a mapping's
// start below its end, four permission letters, a path that is empty or
// absolute; shared memory within the resident; device numbers of 32 bits).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc/plat_procinfo.h"

namespace vorn {
namespace {

void parse_all(std::string_view text) {
  plat::PlatProcStat st;
  (void)plat::plat_proc_parse_stat(text, st);
  uint32_t uid = 0;
  (void)plat::plat_proc_parse_status_uid(text, uid);
  uint64_t resident = 0, shared = 0;
  if (plat::plat_proc_parse_statm(text, resident, shared) && shared > resident) __builtin_trap();
  std::vector<std::string> args;
  plat::plat_proc_parse_cmdline(text, args);
  size_t total = 0;
  for (const auto& a : args) total += a.size() + 1;
  if (total > text.size() + 1) __builtin_trap();
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    uint64_t start = 0, end = 0;
    std::string_view perms, path;
    if (plat::plat_proc_parse_maps_line(line, start, end, perms, path)) {
      if (start >= end || perms.size() != 4 || (!path.empty() && path[0] != '/')) __builtin_trap();
    }
    plat::PlatFileId id;
    if (plat::plat_proc_parse_maps_id(line, id) && (id.dev_major > 0xFFFFFFFFu || id.dev_minor > 0xFFFFFFFFu))
      __builtin_trap();
    int64_t boot = 0;
    if (plat::plat_proc_parse_boot_time(line, boot) && boot < 0) __builtin_trap();
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::parse_all(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
