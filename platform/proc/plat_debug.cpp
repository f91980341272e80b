// Debugger presence from /proc/self/status (async-signal-safe); breaks by
// SIGTRAP.
#include "platform/proc/plat_debug.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/base/plat_calls.h"

namespace vorn::plat {

bool plat_debugger_present() {
  // open(2) and read(2) alone: the crash handler asks this too.
  char text[512];
  if (plat_read_text_file("/proc/self/status", text, sizeof text) <= 0) return false;
  const char* p = std::strstr(text, "TracerPid:");
  if (p == nullptr) return false;
  p += 10;
  while (*p == ' ' || *p == '\t') ++p;
  return *p >= '1' && *p <= '9';
}

void plat_debug_break() { std::raise(SIGTRAP); }

void plat_debug_output(const char* text) {
  if (text == nullptr) return;
  std::fprintf(stderr, "%s\n", text);
  std::fflush(stderr);
}

}  // namespace vorn::plat
