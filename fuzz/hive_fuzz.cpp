// Fuzz target: registry hive files. The input is a hive file's text: its
// header line is read, the whole text decoded, and a tree that decodes is
// encoded again; that text must decode to a tree that encodes the same way
// (what the registry writes, it reads back unchanged).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/registry/plat_hive_codec.h"

namespace vorn {
namespace {

void decode_and_round_trip(std::string_view text) {
  uint64_t generation = 0;
  (void)plat::hive_decode_header(text.substr(0, text.find('\n')), generation);
  std::unique_ptr<plat::HiveNode> root;
  if (!plat::hive_decode(text, 1000, root, generation) || root == nullptr) return;
  std::string once;
  plat::hive_encode(*root, generation, once);
  std::unique_ptr<plat::HiveNode> again;
  uint64_t generation_again = 0;
  if (!plat::hive_decode(once, 1000, again, generation_again) || again == nullptr) __builtin_trap();
  std::string twice;
  plat::hive_encode(*again, generation_again, twice);
  if (twice != once) __builtin_trap();
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::decode_and_round_trip(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
