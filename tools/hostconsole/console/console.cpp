// The console's start-up, its process-wide state, its private heap, its
// registration callback and the walk over the command-line switches.
#include "tools/hostconsole/console/console.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_folders.h"
#include "platform/logon/plat_access.h"
#include "platform/registry/plat_registry.h"
#include "platform/svc/plat_svc.h"
#include "platform/ui/plat_dialog.h"
#include "platform/ui/ui_dialog.h"
#include "runtime/base/heap.h"
#include "runtime/base/session.h"
#include "runtime/base/text.h"
#include "runtime/base/winprobe.h"
#include "runtime/chan/channel.h"
#include "runtime/report/message.h"
#include "runtime/signal/events.h"
#include "tools/common/panic/panicfile.h"
#include "tools/common/procinfo/procinfo.h"
#include "tools/common/registry/reghelp.h"
#include "tools/common/service/evsource.h"
#include "tools/common/service/service.h"
#include "tools/common/service/svcadmin.h"
#include "tools/common/signal/signames.h"
#include "tools/common/signal/sigsend.h"
#include "tools/hostconsole/console/admin.h"
#include "tools/hostconsole/console/sessions.h"
#include "tools/hostconsole/strings/strings.h"

namespace vorn {
namespace {

// Both flags are set by the two probes below. g_scm_absent has to be settled first, because
// console_probe_access picks its test by it.
bool g_scm_absent = false;
bool g_scm_full_access = false;
std::atomic<bool> g_heap_made{false};
ConsoleWindowFn g_window_fn = nullptr;

constexpr size_t kUsageMax = 4096;
constexpr size_t kModulePathSize = 261;

// Registration's registry places and values.
constexpr char kEventSourceName[] = "Wendmoor Service";
constexpr char kEventLoggingKeyPath[] = "SOFTWARE\\Wendmoor\\EventLogging";
constexpr char kEventLogFileName[] = "Event.log";
constexpr char kTcpParametersKeyPath[] = "System\\CurrentControlSet\\Services\\TCPIP\\Parameters";
constexpr char kTcpConsoleKeyPath[] = "System\\CurrentControlSet\\Services\\VxD\\MSTCP";
constexpr uint32_t kKeepAliveMs = 600000;
// The message printer's level of a refused change (an error).
constexpr uint32_t kRefusalLevel = 3;

// The heap is the process's: the C allocator, which serialises itself as a
// Win32 heap does. It is made ready at its first use.
void heap_ready() { g_heap_made.store(true, std::memory_order_relaxed); }

// Writes the REG_SZ value name of key with text (terminator counted).
uint32_t set_string(HKEY key, const char* name, const char* text) {
  return plat::plat_reg_set_value_ex(key, name, 0, REG_SZ, text, static_cast<uint32_t>(std::strlen(text) + 1));
}
uint32_t set_dword(HKEY key, const char* name, uint32_t value) {
  return plat::plat_reg_set_value_ex(key, name, 0, REG_DWORD, &value, sizeof value);
}

// Without a service manager: a log file is configured unless the logging
// key of the administered root has one.
void event_log_file_default() {
  HKEY key = nullptr;
  bool has_file = false;
  if (plat::plat_reg_open_key_ex(admin_root_key(), kEventLoggingKeyPath, 0, KEY_READ, &key) == ERROR_SUCCESS) {
    uint32_t size = 0;
    // Asking for the size with no data buffer only tests whether the value exists, so a LogFile
    // that is present but empty counts as well and is kept.
    has_file = plat::plat_reg_query_value_ex(key, "LogFile", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS;
    (void)plat::plat_reg_close_key(key);
  }
  if (has_file) return;
  if (registry_create_key(admin_root_key(), kEventLoggingKeyPath, &key) != 1) return;
  // The name is appended without a separator, so this relies on plat_temp_dir giving a path that
  // ends in one.
  const std::string file = plat::plat_temp_dir() + kEventLogFileName;
  (void)set_string(key, "LogFile", file.c_str());
  (void)set_dword(key, "Enabled", 1);
  registry_close_key(key);
}

// With a service manager: an event source for every service provider.
void provider_event_sources_register() {
  HKEY servers = nullptr;
  if (plat::plat_reg_open_key_ex(admin_root_key(), kServersKeyPath, 0, KEY_READ, &servers) != ERROR_SUCCESS) return;
  char name[kServersSubkeyMax + 1];
  for (uint32_t index = 0;; ++index) {
    // The call takes the buffer's size in and, by the registry's convention, hands the name's
    // length back, so size is set again on each turn. Left at a short name's length, it would make
    // a longer next name look too big for the buffer.
    uint32_t size = sizeof name;
    const uint32_t r = plat::plat_reg_enum_key_ex(servers, index, name, &size);
    if (r == ERROR_MORE_DATA) continue;
    if (r != ERROR_SUCCESS) break;
    (void)event_source_register(name);
  }
  (void)plat::plat_reg_close_key(servers);
}

// Registers the console; false when its Path could not be written (the
// administrators' key is refused to this account), and nothing else is
// then tried.
bool register_install() {
  char path[kModulePathSize] = "";
  (void)own_image_path(path, sizeof path);
  HKEY key = nullptr;
  if (registry_create_key(HKEY_LOCAL_MACHINE, kHostConsoleKeyPath, &key) != 1) return false;
  // Writing Path doubles as the test of rights, so it comes before the other steps. Once it has
  // succeeded, the results of the later steps are dropped: one that fails neither stops the others
  // nor turns the answer false.
  const bool written = set_string(key, "Path", path) == ERROR_SUCCESS;
  registry_close_key(key);
  if (!written) return false;
  if (!scm_absent()) {
    (void)event_source_register(kEventSourceName);
    provider_event_sources_register();
  } else {
    event_log_file_default();
  }
  (void)tcp_keepalive_default();
  (void)app_path_add();
  (void)panic_dir_key_create();  // so that the panic directory can be chosen
  return true;
}

// Unregisters the console; false when the service manager refuses this
// account the changes (nothing is then tried).
bool register_uninstall() {
  // Reads the flag that console_probe_access sets, which is why console_main probes before it has
  // the command line split.
  if (!scm_full_access()) return false;
  (void)services_uninstall_all();
  (void)app_path_remove();
  return true;
}

void write_stderr(const char* text) {
  (void)chan_init_std();
  (void)chan_write(chan_stderr(), text, std::strlen(text));
}

// Adds text at offset at and answers the new end, at most size - 1. snprintf returns the length it
// wanted, not the length it wrote, so a cut shows in the sum: with size 10, at 7 and a six-letter
// text, two letters are written, 7 + 6 is not below 10, and the answer is 9. Later calls then
// return at unchanged, so callers can go on appending without testing for a full buffer.
size_t append(char* buffer, size_t size, size_t at, const char* text) {
  if (at + 1 >= size || text == nullptr) return at;
  const int n = std::snprintf(buffer + at, size - at, "%s", text);
  return n < 0 ? at : (at + static_cast<size_t>(n) < size ? at + static_cast<size_t>(n) : size - 1);
}

}  // namespace

// --- state ---------------------------------------------------------------------------

bool scm_absent() { return g_scm_absent; }
bool scm_full_access() { return g_scm_full_access; }

void console_probe_platform() { g_scm_absent = !os_version_at_least(0, 0); }

void console_probe_access() {
  // Without a service manager the services are the RunServices values and
  // the console-mode events: administrators' keys and root's objects, the
  // administrators' to change as a manager's services are.
  if (g_scm_absent) {
    g_scm_full_access = plat::plat_caller_is_admin();
    return;
  }
  // The handle is opened only to learn whether all access is granted and is closed at once. The
  // answer holds for the machine admin_machine_name gives now, so the probe has to run again when
  // that machine changes.
  SC_HANDLE manager = plat::plat_svc_open_manager(admin_machine_name(), nullptr, SC_MANAGER_ALL_ACCESS);
  g_scm_full_access = manager != nullptr;
  if (manager != nullptr) (void)plat::plat_svc_close_handle(manager);
}

// --- heap ------------------------------------------------------------------------------

void* console_heap_alloc(size_t size) {
  heap_ready();
  return std::malloc(size == 0 ? 1 : size);
}

void* console_heap_realloc(void* block, size_t size) {
  heap_ready();
  // A size of 0 becomes 1, as in console_heap_alloc: the C functions may answer null for 0, which
  // would look like a failure, and realloc may free the block as well. When the allocation does
  // fail, the old block stays valid and still belongs to the caller.
  return std::realloc(block, size == 0 ? 1 : size);
}

void console_heap_free(void* block) { std::free(block); }

// The three are installed together so that a block is resized and released by the allocator that
// made it. This is why console_main does it before anything that may allocate through the library.
void console_heap_install() { heap_set_hooks(console_heap_alloc, console_heap_realloc, console_heap_free); }

bool console_heap_made() { return g_heap_made.load(std::memory_order_relaxed); }

// --- registration ----------------------------------------------------------------------

uint32_t console_register(RegistrationRequest* request, uint32_t) {
  if (request == nullptr) return 0;
  if (request->install != 0 ? register_install() : register_uninstall()) return 0;
  console_report_refusal(request->install != 0 ? "/RegServer" : "/UnregServer");
  return 1;
}

void console_report_refusal(const char* what) {
  char text[512];
  std::snprintf(text, sizeof text,
                "hostconsole %s: refused (Access denied): only root and the members of the administration group "
                "(VORN_ADMIN_GROUP) may register the console and change services",
                what);
  write_stderr(text);
  write_stderr("\n");
  (void)print_message(kRefusalLevel, "%s", text);
}

bool console_change_refused(const char* what) {
  if (scm_full_access()) return false;
  console_report_refusal(what);
  return true;
}

uint32_t tcp_keepalive_default() {
  const char* path = scm_absent() ? kTcpConsoleKeyPath : kTcpParametersKeyPath;
  HKEY key = nullptr;
  // The key is opened, not created: where it is missing, the open error is returned and nothing is
  // written. A KeepAliveTime that is already there is left as it is, whatever its value.
  uint32_t r = plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, path, 0, KEY_READ | KEY_WRITE, &key);
  if (r != ERROR_SUCCESS) return r;
  uint32_t size = 0;
  if (plat::plat_reg_query_value_ex(key, "KeepAliveTime", nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS) {
    r = scm_absent() ? set_string(key, "KeepAliveTime", "600000") : set_dword(key, "KeepAliveTime", kKeepAliveMs);
  }
  (void)plat::plat_reg_close_key(key);
  return r;
}

// --- command-line helpers --------------------------------------------------------------

const char* cmdline_option_value(char* const* arg) {
  if (arg == nullptr || arg[0] == nullptr) return nullptr;
  const char* next = arg[1];
  // A value cannot begin with a minus sign: for -p -3 this answers null and cmdline_option_number
  // 0. A switch that takes negative numbers has to read the vector itself, as -B does.
  return next == nullptr || next[0] == '-' ? nullptr : next;
}

int cmdline_option_number(char* const* arg) { return cmdline_number(cmdline_option_value(arg)); }

int cmdline_number(const char* text) {
  if (text == nullptr) return 0;
  while (*text == ' ' || *text == '\t') ++text;
  bool negative = false;
  if (*text == '+' || *text == '-') negative = *text++ == '-';
  long long value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    value = value * 10 + (*text - '0');
    // The cap is one above the largest int so that the lowest int stays reachable: -2147483648
    // comes out exact, while the same digits without a sign are cut to 2147483647 at the end.
    // Capping after each digit also keeps the multiplication within long long, however many digits
    // follow.
    if (value > 2147483648LL) value = 2147483648LL;
  }
  if (negative) return static_cast<int>(-value);
  return static_cast<int>(value > 2147483647LL ? 2147483647LL : value);
}

size_t usage_text(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  if (size > kUsageMax) size = kUsageMax;
  // Terminated before the first append, because append leaves the buffer untouched when a string
  // is null or no room is left, as with size 1.
  buffer[0] = '\0';
  size_t at = 0;
  auto lines = [&](int first, int last) {
    for (int id = first; id <= last; ++id) {
      at = append(buffer, size, at, string_get(id));
      at = append(buffer, size, at, "\n");
    }
  };
  lines(kStrUsageFirst, kStrUsageLast);
  lines(kStrUsageMoreFirst, kStrUsageMoreLast);
  at = append(buffer, size, at, "\nValid signals for -K switch are\n");
  char line[96];
  for (const SignalName& s : signal_name_table) {
    std::snprintf(line, sizeof line, "%d\t%s\n", s.number, s.name);
    at = append(buffer, size, at, line);
  }
  std::snprintf(line, sizeof line, "\nValid signal actions for SIGUSR2 (%d)\n", kSignalEventMux);
  at = append(buffer, size, at, line);
  for (const Sigusr2Action& a : sigusr2_action_table) {
    std::snprintf(line, sizeof line, "%u\t%s\n", a.bit, a.name);
    at = append(buffer, size, at, line);
  }
  return at;
}

void usage_show() {
  char text[kUsageMax];
  const size_t length = usage_text(text, sizeof text);
  (void)plat::plat_message_box(nullptr, text, string_get(kStrUsageCaption), MB_OK);
  // Without a display nobody sees the box: the text goes to the standard
  // output as well.
  if (!plat::plat_dialog_interactive()) {
    (void)chan_init_std();
    (void)chan_write(chan_stdout(), text, length);
  }
}

void stdout_newline() {
  (void)chan_init_std();
  (void)chan_write(chan_stdout(), "\r\n", 2);
}

// --- the walk ---------------------------------------------------------------------------

int console_run_switches(int argc, char** argv, bool* worked) {
  // Each switch acts as the walk reaches it, so -m affects only the switches after it, and a
  // failing switch leaves the work of the earlier ones done. Counting from 1 also keeps a failing
  // switch's index apart from the exit code 0. *worked is set here but not cleared, so the caller
  // has to start it at false.
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    // A switch's value is usually not stepped over by the switch that read it; it is passed over
    // here, since cmdline_option_value accepts only text without a leading minus sign.
    if (arg == nullptr || arg[0] != '-') continue;
    const char letter = arg[1];
    if (letter != 'm') *worked = true;
    int code = -1;
    switch (letter) {
      case 'm':
        // Without a value -m does nothing. With one, a failure ends the walk, because the switches
        // after it would otherwise act on the machine administered before.
        if (const char* machine = cmdline_option_value(&argv[i]); machine != nullptr) {
          if (scm_absent() || admin_connect(nullptr, machine) != 1) code = i;
        }
        break;
      case 'i':
      case 's':
      case 't':
      case 'u':
        code = switch_service_one(letter, argv, i);
        break;
      case 'S':
      case 'T':
        // switch_services_all returns nothing, so the refusal has to be tested before it is
        // called.
        if (console_change_refused(letter == 'S' ? "-S" : "-T")) return i;
        switch_services_all(letter == 'S');
        break;
      case 'a':
        return switch_service_add(argc, argv, i);
      case 'r':
        code = switch_service_remove(argv, i);
        break;
      case 'e':
        switch_services_list();
        break;
      case 'p':
        (void)session_terminate_partition(cmdline_option_number(&argv[i]));
        break;
      case 'k':
        (void)session_terminate_pid(static_cast<uint32_t>(cmdline_option_number(&argv[i])));
        break;
      case 'n':
        (void)session_snoop_partition(cmdline_option_number(&argv[i]));
        break;
      case 'N':
        (void)session_snoop_pid(static_cast<uint32_t>(cmdline_option_number(&argv[i])));
        break;
      case 'K':
        if (const char* value = cmdline_option_value(&argv[i]); value != nullptr) {
          session_kill_command(value);
        } else {
          signal_all(kSignalTerminate, 0);
        }
        break;
      case 'C':
        (void)sessions_clear_defunct(0);
        break;
      case 'b':
        partitions_print();
        break;
      case 'd':
        pstat_dump();
        break;
      case 'B': {
        // The next argument, whatever it begins with, is the partition.
        int partition = 0;
        // Stepping i past the number keeps the walk from taking it for a switch: after -B -3 the
        // loop would otherwise meet -3 next and show the usage text. With no next argument
        // partition stays 0, which addresses all partitions.
        if (i + 1 < argc) partition = cmdline_number(argv[++i]);
        sessions_broadcast(partition);
        break;
      }
      // A lone minus sign also lands here, its letter being the terminator. Since *worked is
      // already set, an unknown switch shows the usage text and opens no window afterwards.
      default:
        usage_show();
        break;
    }
    if (code >= 0) return code;
  }
  return -1;
}

void console_set_window_fn(ConsoleWindowFn fn) { g_window_fn = fn; }

bool display_present() {
  const char* x = env_get("DISPLAY");
  const char* wayland = env_get("WAYLAND_DISPLAY");
  return (x != nullptr && x[0] != '\0') || (wayland != nullptr && wayland[0] != '\0');
}

int console_main() {
  console_heap_install();
  console_probe_platform();
  session_uuid_init();
  console_probe_access();
  int argc = 0;
  char** argv = nullptr;
  uint32_t registration = 0;
  // A non-zero answer ends the program before any switch or window. The callback's result, left in
  // registration, then decides between exit codes 0 and 1.
  if (command_line_args(&argc, &argv, 0, console_register, &registration) != 0) return registration != 0 ? 1 : 0;
  if (argv == nullptr) argc = 0;
  bool worked = false;
  const int code = console_run_switches(argc, argv, &worked);
  console_services_free();
  // Freed only after the walk, since the switches read their values out of argv.
  heap_free(argv);
  if (code >= 0) return code;
  // -m does not count as work, so a command line with nothing but -m selects the machine and goes
  // on to the window.
  if (worked) return 0;
  // A dialog script answers the windows where no display shows them.
  if (!display_present() && env_get("VORN_DIALOG_SCRIPT") == nullptr) {
    write_stderr(
        "hostconsole: needs a display to show its windows; give a command-line switch to work without one (-? lists "
        "them)\n");
    return 1;
  }
  if (g_window_fn == nullptr) {
    write_stderr("hostconsole: this build has no windows; give a command-line switch (-? lists them)\n");
    return 1;
  }
  return g_window_fn();
}

}  // namespace vorn
