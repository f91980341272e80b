// The NoiseWords reader: words cut to their room without reading past it,
// list order, the sorted replace buffer and the statuses of bad documents.
#include "sql/ddl/noise_words.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/heap.h"
#include "runtime/chan/channel.h"
#include "runtime/config/xml.h"
#include "storage/words/vdb_wsearch.h"
#include "testsupport/testsupport.h"

namespace vorn {
namespace {

using test::TempDir;
using test::write_file;

struct Loaded {
  StatusCode status = 0;
  NoiseWordList include{};
  NoiseWordList exclude{};
  std::string replace;  // the buffer's bytes
  int32_t pairs = 0;
  ~Loaded() {
    noise_word_list_free(&include);
    noise_word_list_free(&exclude);
  }
};

class NoiseWords : public testing::Test {
 protected:
  void load(const std::string& document, Loaded* out) {
    ASSERT_TRUE(write_file(root.file("noise.xml"), document));
    char* buffer = nullptr;
    out->status = noise_words_load("/noise.xml", &out->include, &out->exclude, &buffer, &out->pairs);
    if (buffer != nullptr) {
      size_t length = 0;
      for (int32_t i = 0; i < 2 * out->pairs; ++i) length += std::strlen(buffer + length) + 1;
      out->replace.assign(buffer, length);
    }
    heap_free(buffer);
  }
  TempDir root{true};
};

std::vector<std::string> words(const NoiseWordList& list) {
  std::vector<std::string> out;
  for (const NoiseWord* w = list.head; w != nullptr; w = w->next)
    out.push_back(std::string(w->word, strnlen(w->word, kNoiseWordBytes)) + "/" + std::to_string(w->length));
  return out;
}

// A word longer than the entry's room is cut to 16 bytes, upper-cased, with
// its full length kept; nothing past the room is touched (the sanitizer
// build would report a read or write beyond the 16 bytes).
TEST_F(NoiseWords, LongWordIsCutToItsRoomAndKeepsItsLength) {
  Loaded out;
  load(
      "<NoiseWords><IncludeList><Word>abcdefghijklmnopqrstuvwxyz0123456789</Word><Word>the</Word>"
      "<Word></Word><Word>exactlysixteench</Word></IncludeList></NoiseWords>",
      &out);
  ASSERT_EQ(out.status, 0u);
  EXPECT_EQ(out.include.count, 3);
  // Newest first: document order reversed; the empty word is skipped.
  EXPECT_EQ(words(out.include), (std::vector<std::string>{"EXACTLYSIXTEENCH/16", "THE/3", "ABCDEFGHIJKLMNOP/36"}));
  EXPECT_EQ(out.exclude.count, 0);
}

// Pairs are ordered by the upper-cased first character of their in texts
// and stored upper-cased, each text followed by a zero byte.
TEST_F(NoiseWords, ReplacePairsAreSortedAndUpperCased) {
  Loaded out;
  load(
      "<NoiseWords><ExcludeList><Word>of</Word></ExcludeList><ReplaceList>"
      "<Pair><in>Bee</in><out>b</out></Pair><Pair><in>ant</in><out>a</out></Pair>"
      "<Pair><in>half</in></Pair><Pair><in>cat</in><out>c</out></Pair></ReplaceList></NoiseWords>",
      &out);
  ASSERT_EQ(out.status, 0u);
  EXPECT_EQ(out.pairs, 3);
  EXPECT_EQ(out.replace, std::string("ANT\0A\0BEE\0B\0CAT\0C\0", 18));
  EXPECT_EQ(words(out.exclude), (std::vector<std::string>{"OF/2"}));
}

TEST_F(NoiseWords, DocumentsThatFailAndDocumentsThatDoNot) {
  const std::string big_pair =
      "<Pair><in>" + std::string(40000, 'x') + "</in><out>" + std::string(30000, 'y') + "</out></Pair>";
  struct Case {
    const char* what;
    std::string document;
    StatusCode status;
  };
  const Case cases[] = {
      {"an empty ReplaceList", "<NoiseWords><ReplaceList></ReplaceList></NoiseWords>", kXmlNotFound},
      {"pairs of 65536 bytes or more", "<NoiseWords><ReplaceList>" + big_pair + "</ReplaceList></NoiseWords>",
       kNoiseStatusReplaceTooLong},
      {"no lists at all", "<NoiseWords/>", 0},
      {"empty word lists", "<NoiseWords><IncludeList/><ExcludeList></ExcludeList></NoiseWords>", 0},
      {"not XML", "<NoiseWords>", kXmlParseFailed},
  };
  for (const Case& c : cases) {
    Loaded out;
    load(c.document, &out);
    EXPECT_EQ(out.status, c.status) << c.what;
  }
  NoiseWordList include{};
  NoiseWordList exclude{};
  char* buffer = nullptr;
  int32_t count = 0;
  EXPECT_EQ(noise_words_load("/missing.xml", &include, &exclude, &buffer, &count), kNoiseStatusOpen);
  EXPECT_EQ(noise_words_load(nullptr, &include, &exclude, &buffer, &count), 0u);
  FileMapping mapping{};
  EXPECT_EQ(noise_file_read("/missing.xml", &mapping), kErrNoiseFileMissing);
}

// The storage engine's reader gets the same words in document order.
TEST_F(NoiseWords, StorageReaderGetsTheListsInDocumentOrder) {
  ASSERT_TRUE(write_file(root.file("noise.xml"),
                         "<NoiseWords><IncludeList><Word>one</Word><Word>two</Word></IncludeList>"
                         "<ReplaceList><Pair><in>x</in><out>y</out></Pair></ReplaceList></NoiseWords>"));
  NoiseWordLists lists;
  ASSERT_EQ(noise_words_lists("/noise.xml", &lists), 0u);
  EXPECT_EQ(lists.include, (std::vector<std::string>{"ONE", "TWO"}));
  EXPECT_TRUE(lists.exclude.empty());
  EXPECT_EQ(lists.pairs, (std::vector<std::string>{"X", "Y"}));
}

}  // namespace
}  // namespace vorn
