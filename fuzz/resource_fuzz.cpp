// Fuzz target: program files read as data files for their resources. The
// input is written as a file and opened as a data file; every resource the
// directory lists is then read as its type says: strings, every message of
// the message table (formatted with a fixed set of insertions), pictures,
// the version block (fixed part, translations, the texts the programs read),
// and raw bytes for the rest. The input is also formatted as a message
// pattern itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/res/plat_resource.h"
#include "platform/res/plat_verinfo.h"
#include "platform/text/plat_msgformat.h"

namespace vorn {
namespace {

// Insertions %1 to %99: texts at odd numbers, numbers at even ones.
const std::vector<plat::MsgArg>& insertions() {
  static const std::vector<plat::MsgArg> args = [] {
    std::vector<plat::MsgArg> a;
    for (int i = 1; i <= 99; ++i)
      a.push_back(i % 2 != 0 ? plat::MsgArg::of_text("insertion") : plat::MsgArg::of_number(0xFFFFFFFF80000000 + i));
    return a;
  }();
  return args;
}

// Touches every byte of a view, so a view past the bytes it may see shows.
void touch(std::string_view bytes) {
  volatile unsigned sum = 0;
  for (char c : bytes) sum = sum + static_cast<unsigned char>(c);
}
void touch(std::span<const uint8_t> bytes) {
  touch(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

void read_version(std::span<const uint8_t> block) {
  plat::VerFixedInfo fixed;
  (void)plat::plat_ver_fixed(block, fixed);
  std::vector<uint32_t> translations;
  (void)plat::plat_ver_translations(block, translations);
  std::string text;
  for (const char* name : {"CompanyName", "FileDescription", "FileVersion", "DisplayVersion", "LegalCopyright"})
    if (plat::plat_ver_string(block, name, text)) touch(text);
  plat::VerValue value;
  if (plat::plat_ver_query(block, "\\VarFileInfo\\Translation", value)) touch(value.bytes);
}

void read_resources(const uint8_t* data, size_t size) {
  const std::string path = fuzz::fuzz_put_file("/in.exe", data, size);
  plat::ResModule* m = plat::plat_res_open_file(path);
  if (m == nullptr) return;
  std::string text;
  for (const plat::ResEntryInfo& e : plat::plat_res_list(m)) {
    std::span<const uint8_t> bytes;
    if (!plat::plat_res_find(m, e.type, e.id, e.language, bytes)) __builtin_trap();  // a listed resource is found
    touch(bytes);
    switch (e.type) {
      case plat::kResString: {
        std::string_view s;
        if (plat::plat_res_string(m, e.id, e.language, s)) touch(s);
        break;
      }
      case plat::kResMessageTable: {
        std::vector<uint32_t> ids;
        (void)plat::plat_res_message_ids(m, e.language, ids);
        for (uint32_t id : ids) {
          std::string_view pattern;
          if (plat::plat_res_message(m, id, e.language, pattern)) touch(pattern);
          (void)plat::plat_res_format_message(m, id, e.language, insertions(), 512, text);
        }
        break;
      }
      case plat::kResBitmap:
      case plat::kResIcon:
      case plat::kResCursor: {
        plat::ResPicture picture;
        if (plat::plat_res_picture(m, e.type, e.id, e.language, picture)) touch(picture.png);
        break;
      }
      case plat::kResVersion:
        read_version(bytes);
        break;
      default:
        break;
    }
  }
  plat::plat_res_close(m);
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::read_resources(data, size);
  std::string text;
  (void)vorn::plat::plat_msg_format(std::string_view(reinterpret_cast<const char*>(data), size), vorn::insertions(), 0,
                                    text);
  return 0;
}
