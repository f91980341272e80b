// Argument vectors, stored command texts and registration switches (see
// cmdline.h). All three splitters end in take_arguments, which builds the
// block, waits for a debugger where asked and dispatches a switch.

#include "tools/common/cmdline/cmdline.h"

#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "platform/proc/plat_process.h"
#include "platform/proc/plat_procinfo.h"
#include "platform/text/plat_cmdline.h"
#include "runtime/base/diag.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "tools/common/registry/sandbox.h"

namespace vorn {
namespace {

struct RegistrationSwitch {
  const char* word;
  uint32_t install;
  uint32_t per_user;
  uint32_t sandbox;
};

// Searched in this order; there is no sandbox form of the unregister words.
constexpr RegistrationSwitch kRegistrationSwitches[] = {
    {"register", 1, 0, 0},        {"regserver", 1, 0, 0},        {"registeruser", 1, 1, 0}, {"regserveruser", 1, 1, 0},
    {"registersandbox", 1, 0, 1}, {"regserversandbox", 1, 0, 1}, {"unregister", 0, 0, 0},   {"unregserver", 0, 0, 0},
    {"unregisteruser", 0, 1, 0},  {"unregserveruser", 0, 1, 0},
};

constexpr std::string_view kDebugPrefix = "--debug";
// The program path's buffer of the text form: 260 characters and the
// terminator; a longer path is cut there, as the system's call cuts it.
constexpr size_t kProgramPathMax = 260;

std::atomic<DebugWaitFn> g_debug_wait{nullptr};

void debug_wait() {
  DebugWaitFn fn = g_debug_wait.load();
  (fn != nullptr ? fn : debugger_wait)();
}

// Whole-word, case-blind: folded bytes equal up to and including the
// terminator.
bool word_equals(const char* word, const char* table_word) {
  for (size_t i = 0;; ++i) {
    const auto a = static_cast<unsigned char>(word[i]);
    const auto b = static_cast<unsigned char>(table_word[i]);
    if (case_fold_table[a] != case_fold_table[b]) return false;
    if (a == '\0') return true;
  }
}

// Builds the block from args, then the debugger waits and the switch
// dispatch of cmdline.h.
template <typename Arg>
int take_arguments(const std::vector<Arg>& args, int* out_argc, char*** out_argv, uint32_t callback_argument,
                   RegistrationCallback callback, uint32_t* callback_result) {
  const size_t argc = args.size();
  size_t bytes = (argc + 2) * sizeof(char*);
  for (const auto& a : args) bytes += std::string_view(a).size() + 1;
  auto* block = static_cast<char**>(argc < static_cast<size_t>(INT32_MAX) ? heap_alloc(bytes) : nullptr);
  if (block == nullptr) {
    *out_argc = 0;
    *out_argv = nullptr;
    return 0;
  }
  char* text = reinterpret_cast<char*>(block + argc + 2);
  for (size_t i = 0; i < argc; ++i) {
    const std::string_view a(args[i]);
    std::memcpy(text, a.data(), a.size());
    text[a.size()] = '\0';
    block[i] = text;
    text += a.size() + 1;
    if (a.substr(0, kDebugPrefix.size()) == kDebugPrefix) debug_wait();
  }
  block[argc] = nullptr;
  block[argc + 1] = nullptr;
  *out_argc = static_cast<int>(argc);
  *out_argv = block;

  if (callback == nullptr || argc < 2) return 0;
  const char* first = block[1];
  RegistrationRequest request;
  if ((first[0] != '/' && first[0] != '-') || !registration_switch_match(first + 1, &request)) return 0;
  if (request.sandbox != 0) registry_sandbox_redirect(nullptr);
  const uint32_t result = callback(&request, callback_argument);
  if (callback_result != nullptr) *callback_result = result;
  return 1;
}

// The text with its line breaks joined (see cmdline.h).
std::string join_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool has_next = i + 1 < text.size();
    if (c == '\r' && has_next && text[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      if (has_next && text[i + 1] == '-') out.push_back(' ');
      continue;
    }
    out.push_back(c);
  }
  return out;
}

}  // namespace

int registration_switch_match(const char* word, RegistrationRequest* request) {
  if (request == nullptr) return 0;
  *request = RegistrationRequest{0, 0, 0};
  if (word == nullptr) return 0;
  for (const RegistrationSwitch& row : kRegistrationSwitches) {
    if (word_equals(word, row.word)) {
      *request = RegistrationRequest{row.install, row.per_user, row.sandbox};
      return 1;
    }
  }
  return 0;
}

int command_line_split(int argc, const char* const* argv, int* out_argc, char*** out_argv, uint32_t callback_argument,
                       RegistrationCallback callback, uint32_t* callback_result) {
  std::vector<const char*> args;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) args.push_back(argv[i]);
  return take_arguments(args, out_argc, out_argv, callback_argument, callback, callback_result);
}

int command_line_args(int* out_argc, char*** out_argv, uint32_t callback_argument, RegistrationCallback callback,
                      uint32_t* callback_result) {
  std::vector<std::string> args;
  if (!plat::plat_proc_self_args(args)) return 0;
  return take_arguments(args, out_argc, out_argv, callback_argument, callback, callback_result);
}

int command_line_argv(int* out_argc, char*** out_argv) { return command_line_args(out_argc, out_argv, 0, nullptr); }

int command_line_args_from_text(const char* text, int* out_argc, char*** out_argv, int prepend_program,
                                uint32_t callback_argument, RegistrationCallback callback, uint32_t* callback_result) {
  std::string line;
  if (prepend_program != 0) {
    std::string program = plat::plat_process_program_path();
    if (program.size() > kProgramPathMax) program.resize(kProgramPathMax);
    // A path with a blank is quoted, so that it stays one argument (a path
    // with a quote cannot be, and is taken as it stands).
    const bool quote = program.find_first_of(" \t") != std::string::npos && program.find('"') == std::string::npos;
    line = quote ? "\"" + program + "\" " : program + " ";
  }
  line += join_lines(text != nullptr ? std::string_view(text) : std::string_view());
  const size_t w = line.find("-w '");
  if (w != std::string::npos) text_replace_char(line.data() + w, '\'', '"');
  return take_arguments(plat::plat_command_split(line), out_argc, out_argv, callback_argument, callback,
                        callback_result);
}

DebugWaitFn command_line_set_debug_wait(DebugWaitFn fn) { return g_debug_wait.exchange(fn); }

}  // namespace vorn
