// Word sets: bucket sizing, the hash, membership, moving a set, building
// from lists and texts.

#include "storage/words/vdb_wordset.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/base/heap.h"

namespace vorn {
namespace {

TEST(WordSet, BucketCountFollowsTheWordCount) {
  // (3 n) / 2 against the successor of each prime; 347 from 255 on.
  const std::vector<std::pair<uint32_t, uint16_t>> cases = {
      {0, 7}, {5, 7}, {8, 7}, {9, 13}, {20, 29}, {27, 29}, {28, 41}, {160, 199}, {169, 251}, {170, 347}, {1000, 347}};
  for (const auto& [n, buckets] : cases) EXPECT_EQ(wordset_hash_size(n), buckets) << n;
}

TEST(WordSet, HashIsTimes33PlusByte) {
  EXPECT_EQ(wordset_hash("AB", 0), 65u * 33 + 66);
  EXPECT_EQ(wordset_hash("AB", 7), (65u * 33 + 66) % 7);
}

TEST(WordSet, BuiltSetHoldsItsWordsAndSurvivesAMove) {
  WordList list{};
  for (const char* w : {"ALPHA", "BETA", "GAMMA", "AL"}) {
    WordNode* n = word_node_new(w, std::strlen(w), 0);
    n->link.next = list.head;
    list.head = n;
    ++list.count;
  }
  // The set lives in a block that moves.
  auto* block = static_cast<WordSet*>(heap_alloc(sizeof(WordSet)));
  *block = WordSet{};
  ASSERT_EQ(wordset_build(&list, block, 0), kStatusOk);
  EXPECT_EQ(list.count, 4u);  // copied
  ASSERT_EQ(wordset_build(&list, block, 1), kStatusOk);
  EXPECT_EQ(list.count, 0u);  // moved
  auto* moved = static_cast<WordSet*>(heap_alloc(sizeof(WordSet)));
  std::memcpy(moved, block, sizeof(WordSet));
  heap_free(block);
  wordset_relocate(moved, reinterpret_cast<intptr_t>(moved) - reinterpret_cast<intptr_t>(block));
  EXPECT_EQ(moved->word_count, 4);
  for (const char* w : {"ALPHA", "BETA", "GAMMA", "AL"}) EXPECT_TRUE(wordset_contains(moved, w)) << w;
  EXPECT_FALSE(wordset_contains(moved, "ALP"));
  uint32_t total = 0;
  EXPECT_EQ(wordset_count_bytes(moved, &total), 4u);
  EXPECT_EQ(total, 16u);
  wordset_free(moved);
  heap_free(moved);
}

TEST(WordSet, TextsBuildASetAndReportTheBytesConsumed) {
  const char texts[] = "ONE\0TWO\0THREE\0rest";
  WordSet set{};
  EXPECT_EQ(wordset_from_texts(texts, &set, 3, sizeof texts), 14);
  EXPECT_TRUE(wordset_contains(&set, "THREE"));
  wordset_free(&set);
}

// Texts are read only inside the bytes given: a count beyond the texts they
// hold fails instead of reading on.
TEST(WordSet, ACountBeyondTheTextsGivenFailsWithoutReadingPastThem) {
  const char texts[] = {'O', 'N', 'E', '\0', 'T', 'W', 'O'};
  WordSet set{};
  EXPECT_EQ(wordset_from_texts(texts, &set, 1, sizeof texts), 4);
  wordset_free(&set);
  EXPECT_EQ(wordset_from_texts(texts, &set, 2, sizeof texts), -1);
  EXPECT_EQ(wordset_from_texts(texts, &set, 3, sizeof texts), -1);
}

}  // namespace
}  // namespace vorn
