// Fuzz target: .dd dictionaries and stored schemas. The input is read three
// ways, each followed by the schema text writer on what was read: as a .dd
// dictionary file (with its record length checked and forced), as the schema
// stored in a table file, and as the bytes of a stored schema alone.
#include <cstddef>
#include <cstdint>

#include "fuzz/fuzz_support.h"
#include "sql/dict/dict.h"
#include "sql/dict/schema_text.h"

namespace vorn {
namespace {

constexpr int kOk = 1;

void write_text(const char* path, DictRecord* list, DictContext* context) {
  SchemaText text;
  (void)schema_write_create_table(SchemaWriteRequest{path, list, context, &text});
  schema_text_free(&text);
}

void read_dictionary(const char* path, int force) {
  DictContext context;
  if (dict_init(&context, path) != kOk) return;
  DictRecord* list = nullptr;
  if (dict_load(path, &list, force, nullptr) == kOk && dict_process_indices(&context, list) == kOk) {
    write_text(path, list, &context);
  }
  dict_context_free(&context);
  dict_free(list);
}

void read_stored_schema(const char* path) {
  DictContext context;
  if (dict_init(&context, path) != kOk) return;
  DictRecord* list = nullptr;
  if (dict_load_from_table(path, &list, &context) == kOk) write_text(path, list, &context);
  dict_context_free(&context);
  dict_free(list);
}

void decode_schema_bytes(const uint8_t* data, size_t size) {
  if (size > UINT32_MAX) return;
  DictContext context;
  if (dict_init(&context, "/schema") != kOk) return;
  DictRecord* list = nullptr;
  if (dict_schema_decode(nullptr, data, static_cast<uint32_t>(size), &list, &context) == kOk) {
    write_text("/schema", list, &context);
  }
  dict_context_free(&context);
  dict_free(list);
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = vorn::fuzz::fuzz_put_file("/in.dd", data, size);
  vorn::read_dictionary(path.c_str(), 0);
  vorn::read_dictionary(path.c_str(), 1);
  vorn::read_stored_schema(path.c_str());
  vorn::decode_schema_bytes(data, size);
  return 0;
}
