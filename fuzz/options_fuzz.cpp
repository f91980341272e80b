// Fuzz target: command-line option and pattern texts. The input is lines: the
// first is the short-option specification, the second a glob pattern, the
// rest the arguments. The arguments are parsed with getopt_long (and a fixed
// table of long options) to the end, every argument is matched against the
// pattern (case-blind and not), and every argument is expanded as a
// configuration value whose variables are looked up in a fixed table.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/files/options.h"

namespace vorn {
namespace {

const LongOption kLongOptions[] = {{"file", 1, nullptr, 'f'}, {"quiet", 0, nullptr, 'q'},
                                   {"level", 1, nullptr, 'l'}, {"x", 0, nullptr, 'x'},
                                   {nullptr, 0, nullptr, 0}};

// A fixed lookup: names of one letter have a value, "EMPTY" the empty one.
const char* lookup(void*, const char* name, void*, char* scratch, size_t* scratch_size) {
  if (std::strcmp(name, "EMPTY") == 0) return "";
  if (std::strlen(name) != 1) return nullptr;
  std::strncpy(scratch, "${A}value", *scratch_size);
  scratch[*scratch_size - 1] = '\0';
  return scratch;
}

void parse_options(const std::string& spec, std::vector<std::string> args) {
  args.insert(args.begin(), "prog");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  optind = 0;  // restart
  optopt = 0;
  const int argc = static_cast<int>(args.size());
  // Every call consumes an argument or a letter of one, so this many calls
  // reach the end; more means the parser no longer advances.
  size_t bound = 2;
  for (const auto& a : args) bound += a.size() + 1;
  for (size_t call = 0; call < bound; ++call) {
    int index = -1;
    if (getopt_long(argc, argv.data(), spec.c_str(), kLongOptions, &index) == -1) return;
  }
  __builtin_trap();  // the parser never ended
}

void match_and_expand(const std::string& pattern, const std::vector<std::string>& args) {
  for (const auto& a : args) {
    for (int fold = 0; fold <= 1; ++fold) {
      (void)glob_match(a.data(), a.data() + a.size(), pattern.data(), pattern.data() + pattern.size(), fold, "*?!");
    }
    (void)glob_match(a.c_str(), nullptr, pattern.c_str(), nullptr, 1, "*?!");
    char out[256];
    size_t size = sizeof out;
    (void)expand_vars_cb(a.c_str(), out, &size, lookup, nullptr, nullptr);
  }
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> lines(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += static_cast<char>(data[i]);
    }
  }
  // Arguments are C texts: each ends at its first zero byte.
  for (auto& line : lines) line.resize(std::strlen(line.c_str()));
  const std::string spec = lines[0];
  const std::string pattern = lines.size() > 1 ? lines[1] : "";
  const std::vector<std::string> args(lines.begin() + (lines.size() > 1 ? 2 : 1), lines.end());
  vorn::parse_options(spec, args);
  vorn::match_and_expand(pattern, args);
  return 0;
}
