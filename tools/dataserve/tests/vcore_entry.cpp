// The tests' core runtime library: an entry DoDataserve that records what it
// was given and answers as the test asks, through its environment:
//   VORN_TEST_ENTRY_DUMP    file that receives the record (replaced)
//   VORN_TEST_ENTRY_RESULT  the result (decimal; default 0)
//   VORN_TEST_ENTRY_CRASH   set: the entry reads address 0 instead
// The record: "A<length>:<bytes>\n" for each argument (argv[0] first), then
// "E<length>:<bytes>\n" for each environment text in order, then
// "C<length>:<bytes>\n" with the current directory ("C-\n" when it has no
// name), then "N\n" when argv[argc] was null.

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

extern char** environ;

namespace {

void put(std::string& out, char kind, const char* bytes, size_t n) {
  out += kind;
  out += std::to_string(n);
  out += ':';
  out.append(bytes, n);
  out += '\n';
}

[[gnu::noinline]] void read_null() { asm volatile("movl (%0), %%eax" : : "r"(0ul) : "eax", "memory"); }

}  // namespace

extern "C" int DoDataserve(int argc, char** argv) {
  if (std::getenv("VORN_TEST_ENTRY_CRASH") != nullptr) read_null();
  std::string record;
  for (int i = 0; i < argc; ++i) put(record, 'A', argv[i], std::strlen(argv[i]));
  for (char** e = environ; *e != nullptr; ++e) put(record, 'E', *e, std::strlen(*e));
  std::error_code ec;
  const std::string cwd = std::filesystem::current_path(ec).string();
  if (ec)
    record += "C-\n";
  else
    put(record, 'C', cwd.data(), cwd.size());
  if (argv[argc] == nullptr) record += "N\n";
  if (const char* dump = std::getenv("VORN_TEST_ENTRY_DUMP"); dump != nullptr) {
    std::ofstream out(dump, std::ios::binary | std::ios::trunc);
    out << record;
  }
  const char* result = std::getenv("VORN_TEST_ENTRY_RESULT");
  return result != nullptr ? std::atoi(result) : 0;
}
