// Fuzz target: a PAM service's stack file. The input is read as the text
// whose include lines are listed, and written as the service's file of a
// configuration folder (with a file of each included name that is a plain
// word, holding the input's second part after "\n--\n") whose stack is
// marked and looked at again: the names are words of the text, the walk stays
// within its limits, and an untouched stack counts as unchanged exactly when
// its walk was complete.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/logon/plat_pam_stack.h"

namespace vorn {
namespace {

bool plain_word(const std::string& name) {
  if (name.empty() || name.size() > 32 || name == "." || name == "..") return false;
  for (char c : name)
    if (c == '/' || c == '\0') return false;
  return true;
}

void read_stack(const uint8_t* data, size_t size) {
  std::string text, included;
  fuzz::fuzz_split(data, size, "\n--\n", text, included);
  const std::vector<std::string> names = plat::plat_pam_stack_includes(text);
  for (const std::string& n : names)
    if (n.empty() || text.find(n) == std::string::npos) __builtin_trap();

  const std::string folder = "/pam.d";
  (void)fuzz::fuzz_put_file(folder + "/svc", reinterpret_cast<const uint8_t*>(text.data()), text.size());
  size_t written = 0;
  for (const std::string& n : names) {
    if (!plain_word(n) || n == "svc" || ++written > 8) continue;
    (void)fuzz::fuzz_put_file(folder + "/" + n, reinterpret_cast<const uint8_t*>(included.data()), included.size());
  }
  const plat::PlatPamStackMark mark = plat::plat_pam_stack_mark("svc", {fuzz::fuzz_root() + folder});
  if (mark.files.size() > plat::kPamStackFilesMax || mark.files.empty() || !mark.files[0].present) __builtin_trap();
  if (plat::plat_pam_stack_unchanged(mark) != mark.complete) __builtin_trap();
  for (const std::string& n : names)
    if (plain_word(n) && n != "svc") (void)std::remove((fuzz::fuzz_root() + folder + "/" + n).c_str());
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::read_stack(data, size);
  return 0;
}
