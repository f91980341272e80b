// Debugger presence from /proc/self/status; breaks by SIGTRAP.
#include "platform/plat_debug.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vorn::plat {

bool plat_debugger_present() {
  FILE* f = std::fopen("/proc/self/status", "re");
  // An unreadable status file counts as no debugger.
  if (f == nullptr) return false;
  char line[256];
  bool traced = false;
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      // strtol skips the tab after the ten-character label: a value of 0 means no tracer, while
      // 4321 makes the result true.
      traced = std::strtol(line + 10, nullptr, 10) != 0;
      break;
    }
  }
  std::fclose(f);
  return traced;
}

// Without a debugger or a SIGTRAP handler, the signal's default action ends the process.
void plat_debug_break() { std::raise(SIGTRAP); }

void plat_debug_output(const char* text) {
  if (text == nullptr) return;
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
}

}  // namespace vorn::plat
