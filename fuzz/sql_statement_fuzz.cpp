// Fuzz target: SQL statement text. The input is statements separated by ";":
// each is prepared (lexed and parsed into its tree) and closed, an accepted
// statement's tree is dumped, and the text after its first WHERE (or the
// whole text) is also parsed as a search condition alone.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/base/heap.h"
#include "sql/parse/parser.h"
#include "sql/stmt/statement.h"
#include "sql/tree/dump.h"

namespace vorn {
namespace {

void prepare(const std::string& text) {
  SqlCursor cursor{};
  char* message = nullptr;
  const StatusCode status = sql_prepare(&cursor, text.data(), text.size(), nullptr, &message);
  heap_free(message);
  if (status == kStatusOk && cursor.statement != nullptr && cursor.statement->parse.root != nullptr) {
    (void)node_dump(cursor.statement->parse.root);
  }
  sql_close_statement(&cursor, 1);

  const size_t where = text.find("WHERE ");
  const std::string condition = where != std::string::npos ? text.substr(where + 6) : text;
  char buffer[64];
  ConditionRequest request{condition.c_str(), 0, 0, 1, buffer, sizeof buffer};
  SqlStatement* kept = nullptr;
  if (sql_parse_condition(&request, &kept) == 1) sql_condition_free(kept);
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  for (;;) {
    const size_t end = rest.find(';');
    vorn::prepare(std::string(rest.substr(0, end)));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return 0;
}
