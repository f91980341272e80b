// dataserve: passes its arguments to the data-server entry DoDataserve of the
// core runtime library (libvcore.so, found in the program's own folder) and
// ends with the entry's result as its exit code. See dataserve.h.

#include <string>

#include "platform/proc/plat_process.h"
#include "tools/dataserve/dataserve.h"

namespace vorn {

// The program's entry with its command text. The record (and with it the
// argument block) lives as long as the process.
int dataserve_main(const char* command_line) {
  static LauncherRecord record;
  launcher_init(&record, command_line, kDataserveEntryName);
  return run_entry_point(&record, DoDataserve);
}

}  // namespace vorn

int main() {
  static const std::string command_line = vorn::plat::plat_process_command_line();
  return vorn::dataserve_main(command_line.c_str());
}
