// Service events: formatting from the console's message table and printing.

#include "tools/connhost/service/svcevent.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/proc/plat_process.h"
#include "platform/registry/plat_registry.h"
#include "platform/res/plat_resource.h"
#include "runtime/report/message.h"
#include "tools/common/registry/reghelp.h"

namespace vorn {
namespace {

// Turns a message id and its inserts into one line of text and hands it to print_message.
// report_service_event writes each insert as a string, puts the service's name in front, and
// formats the message from the module that message_file locates. The name is a plain buffer with
// no lock, so it has to be set before other threads report; the console flag is atomic.
constexpr size_t kNameSize = 256;
constexpr uint32_t kMessageFileSize = 261;
constexpr char kConsoleProgram[] = "hostconsole";

char g_name[kNameSize] = "Unknown";
std::atomic<bool> g_console{false};

// The console's program: its registered Path, else beside this program.
std::string message_file() {
  char path[kMessageFileSize];
  uint32_t size = sizeof path;
  if (hostconsole_path_get(HKEY_LOCAL_MACHINE, path, &size) == 1) return path;
  std::string own = plat::plat_process_program_path();
  const size_t slash = own.find_last_of("/\\");
  // The slash is kept: "/bin/connhost" gives "/bin/hostconsole", and a path without one gives the
  // bare program name.
  return (slash == std::string::npos ? std::string() : own.substr(0, slash + 1)) + kConsoleProgram;
}

}  // namespace

const char* service_name() { return g_name; }

void service_name_set(const char* name) { std::snprintf(g_name, sizeof g_name, "%s", name); }

bool service_console_mode() { return g_console.load(); }
void service_console_mode_set(bool on) { g_console.store(on); }

void error_text(uint32_t code, char* buffer, size_t size) {
  const char* text = plat::plat_error_message(code);
  size_t n = text == nullptr ? 0 : std::strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
  // The length is tested after trimming, so "Access denied.\r\n" for code 5 becomes "Access
  // denied. (0x5)". A null text also has n == 0, hence its own test.
  if (text == nullptr || n > kErrorTextMax)
    std::snprintf(buffer, size, "%d", static_cast<int>(code));
  else
    std::snprintf(buffer, size, "%.*s (0x%x)", static_cast<int>(n), text, code);
}

int report_service_event(uint32_t message_id, int level, std::initializer_list<EventInsert> inserts) {
  if (service_console_mode() && level != kEvtError) return 0;
  // The texts of the insertions live here while the message is formatted.
  std::vector<std::string> texts;
  // With room for every insert, emplace_back never reallocates, so strings already handed to args
  // stay where they are.
  texts.reserve(kEventInsertsMax);
  std::vector<plat::MsgArg> args{plat::MsgArg::of_text(g_name)};
  for (const EventInsert& in : inserts) {
    // args already holds the name, so size 5 means four inserts are in and further ones are
    // dropped.
    if (args.size() > kEventInsertsMax) break;
    // The longest error text needs 242 + 13 for " (0xffffffff)" + 1 for the terminator, 256 of 274
    // bytes.
    char buf[kErrorTextMax + 32];
    switch (in.kind) {
      case EventInsert::kText:
        texts.emplace_back(in.text != nullptr ? in.text : "");
        break;
      case EventInsert::kError:
        error_text(in.value, buf, sizeof buf);
        texts.emplace_back(buf);
        break;
      default:
        std::snprintf(buf, sizeof buf, "%d", static_cast<int>(in.value));
        texts.emplace_back(buf);
        break;
    }
    args.push_back(plat::MsgArg::of_text(texts.back()));
  }
  plat::ResModule* module = plat::plat_res_open_file(message_file());
  if (module == nullptr) return 0;
  std::string text;
  const bool formatted = plat::plat_res_format_message(module, message_id, plat::kResLangAny, args, kEventTextSize, text);
  plat::plat_res_close(module);
  if (!formatted || text.empty()) return 0;
  // Passed through "%s" so that a percent sign in the text is not read as a format.
  print_message(static_cast<uint32_t>(level), "%s", text.c_str());
  return 1;
}

}  // namespace vorn
