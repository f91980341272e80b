// Programs a benchmark starts and waits for (the table conversion, a peer),
// through the platform's process calls, inside the run's root.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "bench/bench_ratio.h"
#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_process.h"

namespace vorn::bench {

#ifdef VORN_TBLUPGRADE_EXE
// The tblupgrade program a benchmark converts with: the one built with it,
// or the one VORN_BENCH_TBLUPGRADE names (an absolute path), so that two
// builds are compared in one session.
inline std::string tblupgrade_exe() {
  const char* other = std::getenv("VORN_BENCH_TBLUPGRADE");
  return other != nullptr && other[0] == '/' ? std::string(other) : std::string(VORN_TBLUPGRADE_EXE);
}
#endif

// Runs argv (argv[0] an absolute path outside the run's root) as a process
// of the run's root and waits for it: true when it ends with exit code 0,
// else false with *error saying how it ended. The platform reads the
// program's path inside the run's root: a link there leads to it, made
// once.
inline bool run_program(const std::vector<std::string>& argv, std::string* error) {
  std::error_code ec;
  const std::filesystem::path link = native_path(argv[0]);
  if (!std::filesystem::exists(link, ec)) {
    std::filesystem::create_directories(link.parent_path(), ec);
    std::filesystem::create_symlink(argv[0], link, ec);
  }
  plat::PlatObjectHandle h = plat::plat_process_spawn(argv[0], argv, nullptr, nullptr);
  if (h == nullptr) {
    *error = argv[0] + " did not start";
    return false;
  }
  plat::plat_wait(h, 0xFFFFFFFF);
  uint32_t code = 1;
  plat::plat_process_exit_code(h, &code);
  plat::plat_close_handle(h);
  if (code == 0) return true;
  *error = argv[0] + " ended with exit code " + std::to_string(code);
  return false;
}

}  // namespace vorn::bench
