// A word-index descriptor for the breaker's tests, built as an entry would
// build it but without a table.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "storage/words/vdb_wordbreak.h"
#include "storage/words/vdb_words_layout.h"

namespace vorn::test {

struct TestDesc {
  WordIndexDesc d{};
  TestDesc(uint32_t width, uint32_t min_length, uint32_t flags = 0, const char* extra = "") {
    d.width = width;
    d.min_length = min_length;
    d.flags = flags;
    std::strncpy(d.extra, extra, sizeof d.extra - 1);
    wsidx_build_char_map(&d);
  }
  ~TestDesc() { wsidx_desc_free(&d, 0); }
  TestDesc(const TestDesc&) = delete;
  TestDesc& operator=(const TestDesc&) = delete;
  void include(const char* word) { add(&d.include, word); }
  void exclude(const char* word) { add(&d.exclude, word); }
  static void add(WordSet* set, const char* word) { wordset_add(set, word_node_new(word, std::strlen(word), 0)); }
};

// The words of the scan's list, in list order.
inline std::vector<std::string> list_words(const WordScan& scan) {
  std::vector<std::string> out;
  for (const WordNode* n = scan.list.head; n != nullptr; n = n->link.next) out.emplace_back(n->word);
  return out;
}

}  // namespace vorn::test
