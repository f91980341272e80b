// Fuzz target: stored command texts (a service's command, a console-mode
// start line). The input, up to its first zero byte, is split as the text
// form does it (line breaks joined, the "-w '" quotes, the Windows rules),
// with a registration callback; the argument block must be whole: argc + 2
// slots, slot argc null, the texts packed after the slots, and no line break
// left in any argument. A sandbox switch's redirection is ended after each
// input; debugger waits are counted, not waited.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/base/heap.h"
#include "tools/common/cmdline/cmdline.h"
#include "tools/common/registry/sandbox.h"

namespace vorn {
namespace {

void no_wait() {}

uint32_t accept_switch(RegistrationRequest* request, uint32_t argument) {
  if (request->install > 1 || request->per_user > 1 || request->sandbox > 1) __builtin_trap();
  return argument;
}

void split(const std::string& text) {
  int argc = -1;
  char** argv = nullptr;
  uint32_t result = 0;
  const int r = command_line_args_from_text(text.c_str(), &argc, &argv, 0, 7, accept_switch, &result);
  if (argv == nullptr || argc < 0) __builtin_trap();
  if (argv[argc] != nullptr) __builtin_trap();
  const char* at = reinterpret_cast<const char*>(argv + argc + 2);
  for (int i = 0; i < argc; ++i) {
    if (argv[i] != at || std::strpbrk(argv[i], "\r\n") != nullptr) __builtin_trap();
    at += std::strlen(argv[i]) + 1;
  }
  if (r == 1 && result != 7) __builtin_trap();
  heap_free(argv);
  registry_sandbox_restore();
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = [] {
    vorn::fuzz::fuzz_root();  // a sandbox switch writes keys: into the run's own root
    vorn::command_line_set_debug_wait(vorn::no_wait);
    return true;
  }();
  (void)ready;
  const std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
  vorn::split(text);
  return 0;
}
