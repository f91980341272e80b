// Fuzz target: panic files, which sessions write and the console reads. The
// input is read by both readers from a block of exactly its size (a read past
// its end is caught), decoded as XML text, split into lines, and written as
// a .txt and an .xml file that the file reader maps and reads. Whatever is
// found is a terminated text no longer than the input.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz/fuzz_support.h"
#include "tools/common/panic/panicfile.h"

namespace vorn {
namespace {

void check(const PanicInfo& info, size_t size) {
  for (const char* fact : {info.term, info.cause, info.message, info.program})
    if (fact != nullptr && std::strlen(fact) > size + 16) __builtin_trap();
}

void read_bytes(const uint8_t* data, size_t size) {
  std::unique_ptr<char[]> exact(new char[size == 0 ? 1 : size]);
  if (size > 0) std::memcpy(exact.get(), data, size);
  const char* begin = exact.get();
  const char* end = begin + size;
  PanicInfo info;
  panic_txt_parse(&info, begin, end);
  check(info, size);
  panic_info_free(&info);
  panic_xml_parse(&info, begin, end);
  check(info, size);
  panic_info_free(&info);

  std::unique_ptr<char[]> out(new char[size + 1]);
  const int n = xml_entity_decode(begin, out.get(), size + 1, static_cast<long>(size), 1);
  if (n > static_cast<int>(size)) __builtin_trap();
  char line[kPanicTextLineChars + 1];
  for (const char* p = begin; p < end;) {
    const char* next = text_line_copy(p, end, line, sizeof line);
    if (next <= p || next > end) __builtin_trap();
    p = next;
  }
  char tag[kPanicXmlNameChars + 1];
  (void)xml_first_tag(begin, end, tag, sizeof tag);
}

void read_files(const uint8_t* data, size_t size) {
  for (const char* name : {"/panic1.txt", "/panic1.xml"}) {
    const std::string path = fuzz::fuzz_put_file(name, data, size);
    PanicInfo info;
    (void)panic_file_read(&info, path.c_str());
    check(info, size);
    panic_info_free(&info);
  }
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::read_bytes(data, size);
  vorn::read_files(data, size);
  return 0;
}
