// vorn_standin: a stand-in session program for the tests of the service
// programs (the console's signals and panic files, the connection service's
// sessions, the console's session lists). It does what a session does towards
// those programs, and nothing else:
// - it holds a process-status entry (unless -n) with the version byte, state
//   character, names and numbers given on its command line;
// - it runs the event thread on its partition's events and on its process's
//   CONNHOST_TERMINATE_<pid in hex> event, and ends on a terminate event, on
//   SIGTERM, and at once (without releasing its entry, as a killed session)
//   on the kill event; a session of a version below T also ends on the event
//   VORN_PART_EVENT_<pid>;
// - on a multiplexed signal it reads and clears the action bits of its entry;
//   Panic (2) writes a panic file, Panic+ (4) writes one and ends at once;
// - at start it sets the event CONNHOST_EVENT_<pid as 8 upper-case hex
//   digits> (made by it, or by the connection service first) and holds it;
// - its program file carries the capability resource 29765 (socket as it is,
//   login requested: words 1 1);
// - it echoes its input and answers commands about itself;
// - as a provider program, it registers itself with the connection services
//   when its first argument is a registration switch (below).
//
// Registration: "vorn_standin /RegServer" (any install form of the switch)
// registers the program as the provider Standin (provider_register): the key
// HKLM\SOFTWARE\Wendmoor\HostConsole\Servers\Standin with Path (this
// program), ServiceName "Stand-in session", Port 2323, Listen 1, Direct 0, and
// its event source (which needs the console registered first: the source
// names the console's program as its message file). "/UnregServer" removes
// the provider key that names this program and the event source. Both write
// administrators' keys, so they need root or the administration group. Exit
// code 0 when done, 1 when the registration failed; no session starts.
//
// Command line (options first; any other word is kept and reported):
//   -v C     version byte of the entry (default T)
//   -s C     state character (default A)
//   -g NAME  global name, up to 8 characters (default blanks)
//   -u TEXT  user id / terminal name, up to 16 characters (default standin)
//   -t N     terminal number (default 1)
//   -c N     connection type (default 0)
//   -h N     terminal-file hash (default 0)
//   -p DIR   panic directory (default: none; a panic then writes no file)
//   -n       no process-status entry
//   -w       do not read the standard input: wait for a stop only
//   -i       ignore the terminate event (reported, not obeyed), as a hung
//            session does
//   -f FILE  write the descriptors open when the program began (before it
//            opened any), blank-separated, into FILE (a new file)
//   -r       report itself at start, before the STANDIN line: "uid <n>",
//            "gid <n>", "groups ...", "fds ..." (the descriptors open when it
//            began), "cwd <native folder>", then its environment in order
//            ("env NAME=VALUE" lines, then "env.")
//
// Output: lines ending in CR LF on the standard output, each whole:
//   STANDIN pid=<pid> part=<n or -1> args=<the kept words, blank-separated>
//                                   once at start, when ready for signals
//   SIGNAL <n>                      a signal event arrived (2, 15, 16, 102)
//   ACTIONS <bits>                  a multiplexed signal with these action bits
//   PANIC <path>|none               the panic file written (or none)
//   STOP <reason>                   before ending: terminate, sigterm, kill,
//                                   panic, exit, eof
// Input: lines ending in LF (a CR before it is dropped). A line beginning
// with "." is a command; any other line is echoed back as it is.
//   .uid .gid                  "uid <n>", "gid <n>" (effective ids)
//   .groups                    "groups <g1> <g2> ..." (supplementary groups)
//   .env                       "env NAME=VALUE" per variable, then "env."
//   .fds                       "fds <fd> <fd> ..." (open descriptors)
//   .cwd                       "cwd <native folder>" (the working folder)
//   .umask                     "umask <octal>" (the file-creation mask)
//   .limits                    "limits nofile <soft> <hard> nproc <soft> <hard>"
//                              (the resource limits, "unlimited" or a number)
//   .part                      "part <n>"
//   .leave N                   starts "sleep N" and leaves it running when
//                              the session ends ("left <pid>"; "left 0" when
//                              it cannot be started)
//   .leave-apart N             the same, the sleep in a session of its own
//   .exit N                    "STOP exit", releases the entry, ends with N
// End of input: "STOP eof", releases the entry, ends with 0.
// Exit codes: 0 (or the .exit code) after an orderly stop; 9 after the kill
// event or Panic+; 2 for a bad command line or an entry that cannot be had.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/fs/plat_file.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "platform/logon/plat_account.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/pstat/pstat.h"
#include "runtime/signal/events.h"
#include "tools/common/cmdline/cmdline.h"
#include "tools/common/service/evsource.h"

namespace vorn {
namespace {

constexpr int kExitKilled = 9;
constexpr int kExitUsage = 2;
constexpr uint32_t kActionPanic = 2;
constexpr uint32_t kActionPanicFatal = 4;

// What the registration switches write.
constexpr char kProviderKeyPath[] = "SOFTWARE\\Wendmoor\\HostConsole\\Servers\\Standin";
constexpr char kProviderBanner[] = "Stand-in session";
constexpr char kProviderEventSource[] = "Standin";
constexpr uint32_t kProviderPort = 2323;

struct Options {
  uint8_t version = 'T';
  uint8_t state = 'A';
  std::string global_name;
  std::string user = "standin";
  uint32_t terminal = 1;
  uint32_t connection_type = 0;
  uint32_t term_hash = 0;
  std::string panic_dir;
  bool no_entry = false;
  bool no_input = false;
  bool ignore_terminate = false;
  bool report = false;
  std::string fds_file;
  std::vector<std::string> words;
};

Options g_options;
std::mutex g_out_mu;
std::atomic<int> g_stop{0};  // a signal number that asks for the stop, 0 none
int g_partition = -1;
plat::PlatObjectHandle g_up_event = nullptr;  // kept for the life of the process

void out_line(const std::string& line) {
  std::lock_guard<std::mutex> g(g_out_mu);
  std::string text = line + "\r\n";
  size_t put = 0;
  plat::PlatHandle h = plat::plat_std_handle(1);
  (void)plat::plat_write(h, text.data(), text.size(), put);
}

// Ends at once, as a killed session: the entry stays for the console to clear.
[[noreturn]] void end_now(const char* reason) {
  out_line(std::string("STOP ") + reason);
  std::_Exit(kExitKilled);
}

std::string panic_file_text(uint32_t pid, uint32_t actions) {
  char buf[1024];
  if (g_options.version > 'S') {
    std::snprintf(buf, sizeof buf,
                  "<?xml version=\"1.0\"?>\r\n<panic>\r\n<basics>\r\n<term>%u</term>\r\n"
                  "<cause>Console request &amp; signal</cause>\r\n<panicmsg>Panic actions %u\r\n"
                  "of process %u</panicmsg>\r\n<program>standin</program>\r\n</basics>\r\n</panic>\r\n",
                  g_options.terminal, actions, pid);
  } else {
    std::snprintf(buf, sizeof buf,
                  "#TERM=%u\r\nProcess %u\r\nPanic due to console request\r\n\r\nPanic actions %u\r\n"
                  "======\r\n",
                  g_options.terminal, pid, actions);
  }
  return buf;
}

// Writes text into a new file at path (never through a link, never over a
// file): true when all of it was written; false with the last error
// (ERROR_FILE_EXISTS when the name is taken).
bool write_new_file(const std::string& path, const std::string& text, uint32_t mode) {
  plat::PlatOpenOptions opts;
  opts.read = false;
  opts.write = true;
  opts.disposition = plat::PlatDisposition::kCreateNew;
  opts.no_follow = true;
  opts.mode = mode;
  plat::PlatHandle h;
  if (!plat::plat_file_open(path, opts, h)) return false;
  size_t put = 0;
  const bool ok = plat::plat_write(h, text.data(), text.size(), put) && put == text.size();
  plat::plat_handle_close(h);
  return ok;
}

// Writes a new panic file into the panic directory; its path, or "none".
std::string write_panic_file(uint32_t actions) {
  if (g_options.panic_dir.empty()) return "none";
  const uint32_t pid = plat::plat_process_current_id();
  const char* ext = g_options.version > 'S' ? ".xml" : ".txt";
  const std::string text = panic_file_text(pid, actions);
  for (int n = 0; n < 100; ++n) {
    std::string path = g_options.panic_dir + "/panic" + std::to_string(pid);
    if (n > 0) path += "_" + std::to_string(n);
    path += ext;
    if (write_new_file(path, text, 0660)) return path;
    if (plat::plat_last_error() != ERROR_FILE_EXISTS) return "none";
  }
  return "none";
}

// Takes the entry's action bits, each byte exchanged with 0 in one atomic
// step. Not under the lock: the console holds it while it waits for a
// session that Panic+ ends.
uint32_t take_actions() {
  uint8_t* e = g_partition > 0 ? pstat_entry(g_partition) : nullptr;
  if (e == nullptr) return 0;
  const uint32_t low = std::atomic_ref<uint8_t>(e[kPeActionsLow]).exchange(0);
  const uint32_t high = std::atomic_ref<uint8_t>(e[kPeActionsHigh]).exchange(0);
  return low | (high << 8);
}

// On the event thread.
void on_mux(int) {
  const uint32_t actions = take_actions();
  out_line("ACTIONS " + std::to_string(actions));
  if ((actions & (kActionPanic | kActionPanicFatal)) != 0) {
    out_line("PANIC " + write_panic_file(actions));
    if ((actions & kActionPanicFatal) != 0) end_now("panic");
  }
}

void on_kill(int) { end_now("kill"); }

// On the main thread, inside its interruptible wait.
void on_signal(int signal) {
  out_line("SIGNAL " + std::to_string(signal));
  if (signal == kSignalTerminate && !g_options.ignore_terminate) g_stop.store(signal);
}

bool parse_number(const char* text, uint32_t max, uint32_t& out) {
  if (text == nullptr || *text == '\0') return false;
  uint64_t v = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    v = v * 10 + static_cast<uint64_t>(*p - '0');
    if (v > max) return false;
  }
  out = static_cast<uint32_t>(v);
  return true;
}

bool parse_args(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    auto take = [&]() { ++i; };
    if (a == "-n") {
      g_options.no_entry = true;
    } else if (a == "-w") {
      g_options.no_input = true;
    } else if (a == "-i") {
      g_options.ignore_terminate = true;
    } else if (a == "-r") {
      g_options.report = true;
    } else if ((a == "-v" || a == "-s") && value != nullptr && std::strlen(value) == 1) {
      (a == "-v" ? g_options.version : g_options.state) = static_cast<uint8_t>(value[0]);
      take();
    } else if (a == "-g" && value != nullptr && std::strlen(value) <= kPeGlobalNameLen) {
      g_options.global_name = value;
      take();
    } else if (a == "-u" && value != nullptr && std::strlen(value) <= kPeUserIdMax) {
      g_options.user = value;
      take();
    } else if (a == "-t" || a == "-c" || a == "-h") {
      uint32_t* field = a == "-t" ? &g_options.terminal : a == "-c" ? &g_options.connection_type : &g_options.term_hash;
      if (!parse_number(value, a == "-c" ? 255 : 65535, *field)) return false;
      take();
    } else if (a == "-f" && value != nullptr) {
      g_options.fds_file = value;
      take();
    } else if (a == "-p" && value != nullptr) {
      g_options.panic_dir = value;
      take();
    } else {
      g_options.words.push_back(a);
    }
  }
  return true;
}

std::string joined(const std::vector<uint32_t>& values) {
  std::string s;
  for (uint32_t v : values) s += " " + std::to_string(v);
  return s;
}

std::vector<uint32_t> open_fds();

// Writes the descriptors open now into a new file at path.
void write_start_fds(const std::string& path) { (void)write_new_file(path, joined(open_fds()), 0600); }

// Claims the entry and fills it; the partition number, or -1.
int claim_entry() {
  pstat_read_ids();
  const int n = pstat_claim_partition();
  if (n <= 0) return -1;
  if (pstat_lock(plat::plat_process_current_id()) == 0) return -1;
  uint8_t* e = pstat_entry(n);
  e[kPeVersion] = g_options.version;
  e[kPeState] = g_options.state;
  std::memset(e + kPeGlobalName, ' ', kPeGlobalNameLen);
  std::memcpy(e + kPeGlobalName, g_options.global_name.data(), g_options.global_name.size());
  (void)pstat_set_user_id(e, g_options.user.c_str());
  put_le(e + kPeTerminal, g_options.terminal, 2);
  put_le(e + kPeTermHash, g_options.term_hash, 2);
  e[kPeConnType] = static_cast<uint8_t>(g_options.connection_type);
  (void)pstat_unlock();
  return n;
}

void set_up_events() {
  events_init();
  if (g_partition > 0) events_for_partition(g_partition);
  for (int s : {kSignalHalt, kSignalTerminate, kSignalAlert, kSignalReset}) (void)event_set_callback(s, on_signal, 0);
  (void)event_set_callback(kSignalEventMux, on_mux, 0);
  (void)event_set_callback(kSignalKill, on_kill, 0);
  // An older session (version below T) is asked to end through an event
  // named after its process id.
  char name[32];
  if (g_options.version < 'T') {
    std::snprintf(name, sizeof name, "VORN_PART_EVENT_%u", plat::plat_process_current_id());
    event_register(plat::plat_event_create(name, false, false, true), kSignalTerminate, on_signal, 0);
  }
  // Tell a connection service waiting for this session that it is up: the
  // event is made (or opened, when the service made it first) and set, and
  // kept for the life of the session, so that a service that opens it only
  // after this finds it set. Auto-reset: one wait takes the set.
  std::snprintf(name, sizeof name, "CONNHOST_EVENT_%08X", plat::plat_process_current_id());
  g_up_event = plat::plat_event_create(name, false, false, true);
  if (g_up_event != nullptr) (void)plat::plat_event_set(g_up_event);
}

std::vector<uint32_t> open_fds() {
  std::vector<uint32_t> fds;
  for (int fd : plat::plat_process_open_fds()) fds.push_back(static_cast<uint32_t>(fd));
  return fds;
}

// The words after the label of the line of text that begins with label
// (the process's status and limits files); empty when there is none.
std::vector<std::string> proc_line_words(const char* file, const std::string& label) {
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(label, 0) != 0) continue;
    std::istringstream rest(line.substr(label.size()));
    std::vector<std::string> words;
    for (std::string w; rest >> w;) words.push_back(w);
    return words;
  }
  return {};
}

// "<soft> <hard>" of the resource limit labelled label, or "? ?".
std::string limit_pair(const char* label) {
  const std::vector<std::string> w = proc_line_words("/proc/self/limits", label);
  return w.size() >= 2 ? w[0] + " " + w[1] : "? ?";
}

// Answers the commands that report the process itself (.uid, .gid, .groups,
// .cwd, .env, .umask, .limits); false for any other line.
bool report_fact(const std::string& command) {
  if (command == ".uid") {
    out_line("uid " + std::to_string(plat::plat_current_user_id()));
  } else if (command == ".gid") {
    out_line("gid " + std::to_string(plat::plat_current_group_id()));
  } else if (command == ".groups") {
    out_line("groups" + joined(plat::plat_current_groups()));
  } else if (command == ".cwd") {
    std::string dir;
    out_line("cwd " + (plat::plat_file_current_dir_native(dir) ? dir : std::string("?")));
  } else if (command == ".umask") {
    const std::vector<std::string> w = proc_line_words("/proc/self/status", "Umask:");
    out_line("umask " + (w.empty() ? std::string("?") : w[0]));
  } else if (command == ".limits") {
    out_line("limits nofile " + limit_pair("Max open files") + " nproc " + limit_pair("Max processes"));
  } else if (command == ".env") {
    for (const std::string& v : plat::plat_process_environment()) out_line("env " + v);
    out_line("env.");
  } else {
    return false;
  }
  return true;
}

// Handles one input line; false when the program is to end (with *code).
bool handle_line(std::string line, int* code) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (line.empty() || line[0] != '.') {
    out_line(line);
    return true;
  }
  if (report_fact(line)) {
  } else if (line == ".fds") {
    out_line("fds" + joined(open_fds()));
  } else if (line.rfind(".leave ", 0) == 0 || line.rfind(".leave-apart ", 0) == 0) {
    // A process of this session's, or one that left it (setsid), that this
    // program never waits for.
    const bool apart = line.rfind(".leave-apart ", 0) == 0;
    const std::string seconds = line.substr(line.find(' ') + 1);
    std::vector<std::string> argv = {"sleep", seconds};
    if (apart) argv.insert(argv.begin(), "setsid");
    uint32_t pid = 0;
    plat::PlatObjectHandle h = plat::plat_process_spawn(argv[0], argv, nullptr, &pid);
    if (h == nullptr) {
      pid = 0;
    } else {
      plat::plat_close_handle(h);
    }
    out_line("left " + std::to_string(pid));
  } else if (line == ".part") {
    out_line("part " + std::to_string(g_partition));
  } else if (line.rfind(".exit", 0) == 0) {
    uint32_t v = 0;
    *code = line.size() > 6 && parse_number(line.c_str() + 6, 255, v) ? static_cast<int>(v) : 0;
    out_line("STOP exit");
    return false;
  } else {
    out_line("unknown command " + line);
  }
  return true;
}

// The registration callback: 1 when the provider was registered (or
// unregistered), else 0.
uint32_t register_provider(RegistrationRequest* request, uint32_t) {
  if (request->install == 0) return static_cast<uint32_t>(provider_unregister(kProviderEventSource, nullptr));
  const std::string event_key = std::string(kEventSourceRootPath) + "\\" + kProviderEventSource;
  return static_cast<uint32_t>(
      provider_register(kProviderKeyPath, kProviderBanner, kProviderPort, 1, 0, event_key.c_str(), nullptr));
}

int run(int argc, char** argv) {
  {
    int split_argc = 0;
    char** split_argv = nullptr;
    uint32_t registered = 0;
    const int handled = command_line_split(argc, argv, &split_argc, &split_argv, 0, register_provider, &registered);
    heap_free(split_argv);
    if (handled != 0) return registered != 0 ? 0 : 1;
  }
  if (!parse_args(argc, argv)) {
    out_line("usage: vorn_standin [-v C] [-s C] [-g NAME] [-u TEXT] [-t N] [-c N] [-h N] [-p DIR] [-n] [-w] [-i] [-r] [-f FILE]");
    return kExitUsage;
  }
  const std::vector<uint32_t> start_fds = open_fds();
  if (!g_options.fds_file.empty()) write_start_fds(g_options.fds_file);
  if (g_options.report) {
    for (const char* fact : {".uid", ".gid", ".groups"}) (void)report_fact(fact);
    out_line("fds" + joined(start_fds));
    for (const char* fact : {".cwd", ".env"}) (void)report_fact(fact);
  }
  plat::PlatObjectHandle term = plat::plat_termination_request();
  if (!g_options.no_entry) {
    g_partition = claim_entry();
    if (g_partition <= 0) {
      out_line("STOP no entry");
      return kExitUsage;
    }
  }
  set_up_events();
  std::string words;
  for (const std::string& w : g_options.words) words += (words.empty() ? "" : " ") + w;
  out_line("STANDIN pid=" + std::to_string(plat::plat_process_current_id()) + " part=" +
           std::to_string(g_partition) + " args=" + words);

  plat::PlatObjectHandle input = g_options.no_input ? nullptr : plat::plat_descriptor_handle(0, plat::PLAT_WAIT_READ);
  std::vector<plat::PlatObjectHandle> waits;
  if (term != nullptr) waits.push_back(term);
  if (input != nullptr) waits.push_back(input);
  std::string pending;
  int code = 0;
  const char* reason = nullptr;
  while (reason == nullptr) {
    const uint32_t w = wait_interruptible(waits.data(), static_cast<uint32_t>(waits.size()), INFINITE);
    if (g_stop.load() != 0) {
      reason = "terminate";
    } else if (w == kWaitInterrupted) {
      continue;
    } else if (term != nullptr && w == WAIT_OBJECT_0) {
      reason = "sigterm";
    } else if (input != nullptr && w == WAIT_OBJECT_0 + waits.size() - 1) {
      char buf[4096];
      size_t got = 0;
      if (!plat::plat_read(plat::plat_std_handle(0), buf, sizeof buf, got) || got == 0) {
        reason = "eof";
        out_line("STOP eof");
        break;
      }
      pending.append(buf, got);
      for (size_t nl; reason == nullptr && (nl = pending.find('\n')) != std::string::npos;) {
        const std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!handle_line(line, &code)) reason = "exit";
      }
    } else {
      reason = "wait failed";
    }
  }
  if (std::strcmp(reason, "exit") != 0 && std::strcmp(reason, "eof") != 0) out_line(std::string("STOP ") + reason);
  if (input != nullptr) plat::plat_close_handle(input);
  if (g_partition > 0) (void)pstat_release_partition();
  return code;
}

}  // namespace
}  // namespace vorn

int main(int argc, char** argv) { return vorn::run(argc, argv); }
