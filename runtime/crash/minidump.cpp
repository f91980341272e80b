// Minidumps: no dump place is known yet, so no dump is written.
#include "runtime/crash/minidump.h"

namespace vorn {

void minidump_prepare() {}

int minidump_write(CrashException*, CrashContext*, char* notice, CrashFrame*) {
  notice[0] = '\0';
  return 0;
}

}  // namespace vorn
