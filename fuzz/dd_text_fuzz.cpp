// Fuzz target: dictionary-definition text (the CREATE TABLE statements of a
// schema text). The input, terminated, is read with every definition handed
// to a callback that walks its columns and accepts it, then read again with
// the first definition refused.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "sql/dict/dd_text.h"

namespace vorn {
namespace {

struct Reading {
  int definitions = 0;
  bool refuse_first = false;
};

StatusCode take_definition(void* user, TableDefinition* definition, int32_t) {
  auto* reading = static_cast<Reading*>(user);
  size_t names = 0;
  for (const DictRecord* d = definition->td_columns; d != nullptr; d = d->dr_next) names += std::strlen(d->dr_name);
  if (definition->td_path != nullptr) names += std::strlen(definition->td_path);
  (void)names;
  return reading->refuse_first && reading->definitions++ == 0 ? 1 : 0;
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  vorn::Reading accept_all;
  (void)vorn::dd_parse_text(text.c_str(), vorn::take_definition, &accept_all);
  vorn::Reading refuse_first{0, true};
  (void)vorn::dd_parse_text(text.c_str(), vorn::take_definition, &refuse_first);
  return 0;
}
