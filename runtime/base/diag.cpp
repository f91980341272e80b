// Debugger attach over the platform's debugger presence, the registry probes
// (just-in-time debugger, product suite) and the remote-session probes' Linux
// answers (see diag.h).
#include "runtime/base/diag.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/base/plat_sys.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/proc/plat_debug.h"
#include "platform/proc/plat_process.h"
#include "platform/registry/plat_registry.h"
#include "runtime/base/text.h"

namespace vorn {
namespace {

// How long a started profiler is given to attach to the process.
constexpr uint64_t kProfilerAttachMs = 10000;

}  // namespace

// The environment variable overrides a debugger that is present. Breaking, launching and waiting
// all ask here, so it turns them all off.
bool debugger_attached() {
  if (env_get("VORN_DEBUG_DISABLE") != nullptr) return false;
  return plat::plat_debugger_present();
}

int debugger_break() {
  if (!debugger_attached()) return 0;
  plat::plat_debug_break();
  return 1;
}

// Either sign is enough. The registry key only has to open; its values are not read, so it is
// closed at once.
bool debugger_available() {
  if (env_get("MSVC") != nullptr) return true;
  HKEY key = nullptr;
  if (plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "SOFTWARE\\Microsoft\\VisualStudio\\Debugger\\JIT", 0, KEY_READ,
                                 &key) != ERROR_SUCCESS)
    return false;
  plat::plat_reg_close_key(key);
  return true;
}

// Availability only gates the break: the result is 1 just when a debugger is already attached.
int debugger_launch() {
  if (!debugger_available()) return 0;
  return debugger_break();
}

bool debugger_wait_polls(uint32_t polls) {
  // Tried before the message, so a process already under a debugger breaks without announcing
  // itself or sleeping.
  if (debugger_break() == 1) return true;
  // The fixed text takes 34 characters, a 32-bit number at most 11 and the terminator 1: 46 of the
  // 64 bytes.
  char text[64];
  snprintf_bounded(text, sizeof text, "Process %d waiting to be debugged...",
                   static_cast<int>(plat::plat_process_current_id()));
  plat::plat_debug_output(text);
  for (uint32_t i = 0; i < polls; ++i) {
    plat::plat_sleep_ms(100);
    if (debugger_break() == 1) return true;
  }
  return false;
}

// 1200 polls of 100 ms wait about two minutes, then the caller goes on with or without a debugger.
void debugger_wait() { debugger_wait_polls(1200); }

const char* profiler_attach() {
  const char* bc = env_get("BC");
  if (bc == nullptr) return nullptr;
  char dir[261];
  strlcpy_len(dir, sizeof dir, bc);
  // Only the copy gets backslashes; the pointer returned at the end still shows the variable's own
  // text.
  for (char* p = dir; *p != '\0'; ++p)
    if (*p == '/') *p = '\\';
  // Room for the longest directory: 8 + 260 + 12 characters and the terminator make 281.
  char output[300];
  char attach[32];
  snprintf_bounded(output, sizeof output, "/output:%s\\master\\perf", dir);
  snprintf_bounded(attach, sizeof attach, "/attach:%d", static_cast<int>(plat::plat_process_current_id()));
  std::vector<std::string> argv = {"vsperfcmd", "/start:sample", output, attach, "/timer:50000"};
  plat::PlatObjectHandle h = plat::plat_process_spawn("vsperfcmd", argv, nullptr, nullptr);
  if (h != nullptr) {
    // The handle isn't needed for waiting, as the attach gets a fixed time instead. When the start
    // fails there is no pause.
    plat::plat_close_handle(h);
    plat::plat_sleep_ms(kProfilerAttachMs);
  }
  return bc;
}

void ts_bind() {}

// Outputs are cleared although the answer is false, so a caller that ignores the result reads an
// empty name and a zero id.
bool ts_probe(char* name, size_t size, void* id, size_t id_size) {
  if (name != nullptr && size > 0) name[0] = '\0';
  if (id != nullptr && id_size > 0) std::memset(id, 0, id_size);
  return false;
}

bool terminal_session_remote() { return ts_probe(nullptr, 0, nullptr, 0); }

bool ts_session_nonzero() { return false; }

bool ts_client_name(char* buf, size_t size) {
  if (buf != nullptr && size > 0) buf[0] = '\0';
  return false;
}

bool ts_client_hardware_id(void* out, size_t size) {
  // At most four bytes are zeroed: a size of 2 clears two, a size of 16 clears the first four.
  if (out != nullptr && size > 0) std::memset(out, 0, size < 4 ? size : 4);
  return false;
}

bool ts_client_ipv4(void* /*out*/) { return false; }

bool product_suite_has(const char* name) {
  if (name == nullptr) return false;
  HKEY key = nullptr;
  if (plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\ProductOptions", 0,
                                 KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
    return false;
  uint32_t type = 0, size = 0;
  std::string suite;
  // The first query passes no buffer and fetches only type and size; the second fills a buffer of
  // that size.
  bool read = plat::plat_reg_query_value_ex(key, "ProductSuite", nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
              type == REG_MULTI_SZ;
  if (read) {
    suite.resize(size);
    read = plat::plat_reg_query_value_ex(key, "ProductSuite", nullptr, &type, suite.data(), &size) == ERROR_SUCCESS;
    // The second query reports the size anew, so a value that shrank in between leaves no stale
    // tail to search.
    suite.resize(size);
  }
  plat::plat_reg_close_key(key);
  if (!read) return false;
  // A list of NUL-terminated names ended by an empty one; the last name may
  // lack its terminator.
  for (size_t pos = 0; pos < suite.size();) {
    size_t end = suite.find('\0', pos);
    if (end == std::string::npos) end = suite.size();
    if (end == pos) break;
    // Whole names are compared, case included. For "AB\0CD\0\0" the loop tests AB at 0 and CD at
    // 3, then stops at the empty name at 6; an empty name therefore never matches.
    if (suite.compare(pos, end - pos, name) == 0) return true;
    pos = end + 1;
  }
  return false;
}

}  // namespace vorn
