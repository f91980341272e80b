// Running an entry as the launcher does (see dataserve.h): program id, crash
// frame, arguments, COM, replay script, the entry.

#include <cstring>
#include <string>

#include "platform/fs/plat_file.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/text.h"
#include "runtime/report/crashframe.h"
#include "tools/common/cmdline/cmdline.h"
#include "tools/dataserve/dataserve.h"

namespace vorn {
namespace {

// What the entry gets when the arguments cannot be read: no arguments, and
// the vector's null end.
char* g_no_arguments[1] = {nullptr};

}  // namespace

void launcher_init(LauncherRecord* record, const char* command_line, const char* entry_name) {
  record->argc = 0;
  record->argv = nullptr;
  record->command_line = command_line;
  record->entry_name = entry_name;
}

size_t launcher_program_id(char* id, size_t size, const char* module_path) {
  if (id == nullptr || size == 0) return 0;
  const char* path = module_path != nullptr ? module_path : "";
  const char* sep = path_last_sep(path);
  size_t n = strlcpy_len(id, size, sep != nullptr ? sep + 1 : path);
  n += strlcpy_len(id + n, size - n, " ");
  n += strlcpy_len(id + n, size - n, kLauncherRelease);
  return n;
}

void crash_print_text(CrashFrame* /*frame*/, const char* text) {
  if (text == nullptr) return;
  // Straight to descriptor 1 (no stdio: this runs inside the fault handler).
  const plat::PlatHandle out = plat::plat_std_handle(1);
  size_t put = 0;
  if (out.valid()) plat::plat_write(out, text, std::strlen(text), put);
}

int crash_append_line(char* buffer, int size, const char* line, int* count) {
  return report_line_crlf(buffer, size, line, count);
}

void launcher_com_init() {}
void launcher_com_uninit() {}

int32_t run_entry_point(LauncherRecord* record, LauncherEntry entry) {
  std::string module_path = plat::plat_process_program_path();
  if (module_path.size() > kPathMax) module_path.resize(kPathMax);  // the system's limit
  char program_id[kLauncherProgramIdSize];
  launcher_program_id(program_id, sizeof program_id, module_path.c_str());

  CrashFrame frame{};
  crash_frame_push(crash_append_line, crash_print_text, nullptr, &frame, program_id, nullptr, kCrashModeExit);

  // Without a registration callback: "--debug" still waits, no switch is
  // dispatched.
  int argc = 0;
  char** argv = nullptr;
  command_line_args(&argc, &argv, 0, nullptr);
  record->argc = argv != nullptr ? argc : 0;
  record->argv = argv != nullptr ? argv : g_no_arguments;

  launcher_com_init();
  if (record->entry_name == nullptr || std::strcmp(record->entry_name, kLauncherNoScriptEntry) != 0)
    write_debug_script(record->argc, record->argv);
  const int32_t result = entry(record->argc, record->argv);
  launcher_com_uninit();
  crash_frame_leave();
  return result;
}

}  // namespace vorn
