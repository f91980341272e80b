// Word nodes, lists, hash sets and replace tables (see vdb_wordset.h).

#include "storage/words/vdb_wordset.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/base/heap.h"
#include "runtime/codec/utf8.h"

namespace vorn {
namespace {

// Keeps words in hash sets with chained nodes, fills those sets from lists or from packed texts,
// and builds and searches the table of replaced characters. wordset_build and wordset_from_texts
// size the bucket array through wordset_init and then pass each node to wordset_add, after which
// the node belongs to the set. Links inside a set are distances from the set's own address, so a
// WordSet copied elsewhere is usable only after wordset_relocate. A set must be zeroed or valid
// before its first use, because wordset_init begins by freeing it.
constexpr uint16_t kPrimes[] = {7, 13, 19, 29, 41, 79, 101, 131, 173, 199, 251};
constexpr uint16_t kPrimeAfterLast = 255;
constexpr uint16_t kLargeBuckets = 347;
// word_count has 16 bits, so this bound keeps the increment in wordset_add from wrapping to 0.
constexpr uint32_t kWordsetMaxWords = 65535;

int64_t* bucket_array(const WordSet* set) {
  if (set->buckets == 0) return nullptr;
  return reinterpret_cast<int64_t*>(reinterpret_cast<intptr_t>(set) + set->buckets);
}
WordNode* node_at(const WordSet* set, int64_t offset) {
  if (offset == 0) return nullptr;
  return reinterpret_cast<WordNode*>(reinterpret_cast<intptr_t>(set) + offset);
}
int64_t offset_of(const WordSet* set, const void* p) {
  return static_cast<int64_t>(reinterpret_cast<intptr_t>(p) - reinterpret_cast<intptr_t>(set));
}

}  // namespace

WordNode* word_node_new(const char* word, size_t length, uint8_t tag) {
  auto* n = static_cast<WordNode*>(heap_alloc(sizeof(WordNode)));
  if (n == nullptr) return nullptr;
  std::memset(n, 0, sizeof(WordNode));
  // Clipped to 16 bytes, the word leaves at least one of the 17 zeroed bytes behind it, and that
  // byte is its terminator.
  length = std::min<size_t>(length, kWordBytesMax);
  std::memcpy(n->word, word, length);
  n->length = static_cast<uint8_t>(length);
  n->tag = tag;
  return n;
}

void word_list_clear(WordList* list) {
  WordNode* n = list->head;
  while (n != nullptr) {
    WordNode* next = n->link.next;
    heap_free(n);
    n = next;
  }
  list->head = nullptr;
  list->count = 0;
}

// Works from 1.5 times the word count. For 10 words the limit is 15, and 13 is chosen because its
// successor 19 is the first above 15. 169 words give 253 and so 251 buckets, while 170 words give
// 255 and so 347. A set is not resized as it grows, so words beyond the expected number only
// lengthen the chains.
uint16_t wordset_hash_size(uint32_t count) {
  const auto limit = static_cast<uint16_t>((3 * count) / 2);
  if ((3 * count) / 2 >= kPrimeAfterLast) return kLargeBuckets;
  constexpr size_t n = sizeof(kPrimes) / sizeof(kPrimes[0]);
  for (size_t i = 0; i < n; ++i) {
    const uint16_t successor = i + 1 < n ? kPrimes[i + 1] : kPrimeAfterLast;
    if (successor > limit) return kPrimes[i];
  }
  return kLargeBuckets;
}

uint32_t wordset_hash(const char* word, uint32_t size) {
  uint32_t h = 0;
  for (const auto* p = reinterpret_cast<const unsigned char*>(word); *p != 0; ++p) h = h * 33 + *p;
  return size == 0 ? h : h % size;
}

StatusCode wordset_init(WordSet* set, uint32_t expected) {
  wordset_free(set);
  const uint16_t size = wordset_hash_size(expected);
  auto* array = static_cast<int64_t*>(heap_alloc(size * sizeof(int64_t)));
  if (array == nullptr) return kWordsetStatusBuckets;
  std::memset(array, 0, size * sizeof(int64_t));
  set->buckets = offset_of(set, array);
  set->bucket_count = size;
  set->word_count = 0;
  return kStatusOk;
}

// A node that is refused still belongs to the caller, who has to free it, as wordset_build does.
StatusCode wordset_add(WordSet* set, WordNode* node) {
  if (set->word_count >= kWordsetMaxWords) return kWordsetStatusFull;
  if (set->buckets == 0) {
    const StatusCode s = wordset_init(set, 1);
    if (s != kStatusOk) return s;
  }
  int64_t* array = bucket_array(set);
  const uint32_t b = wordset_hash(node->word, set->bucket_count);
  // The link is a union, so storing the offset destroys the node's list pointer. A caller walking
  // a list must have read next before this call.
  node->link.offset = array[b];
  array[b] = offset_of(set, node);
  ++set->word_count;
  return kStatusOk;
}

int wordset_contains(const WordSet* set, const char* word) {
  const int64_t* array = bucket_array(set);
  if (array == nullptr || set->word_count == 0) return 0;
  for (WordNode* n = node_at(set, array[wordset_hash(word, set->bucket_count)]); n != nullptr;
       n = node_at(set, n->link.offset)) {
    if (std::strcmp(n->word, word) == 0) return 1;
  }
  return 0;
}

int wordset_for_each(const WordSet* set, WordsetVisit fn, void* context) {
  const int64_t* array = bucket_array(set);
  if (array == nullptr) return 0;
  for (uint32_t b = 0; b < set->bucket_count; ++b) {
    int32_t position = 0;
    for (WordNode* n = node_at(set, array[b]); n != nullptr; ++position) {
      WordNode* next = node_at(set, n->link.offset);  // fn may free n
      if (context != nullptr) {
        auto* fields = static_cast<int32_t*>(context);
        fields[0] = static_cast<int32_t>(b);
        fields[1] = position;
      }
      const int r = fn(n, context);
      if (r != 0) return r;
      n = next;
    }
  }
  return 0;
}

void wordset_free(WordSet* set) {
  int64_t* array = bucket_array(set);
  if (array != nullptr) {
    for (uint32_t b = 0; b < set->bucket_count; ++b) {
      for (WordNode* n = node_at(set, array[b]); n != nullptr;) {
        WordNode* next = node_at(set, n->link.offset);
        heap_free(n);
        n = next;
      }
    }
    heap_free(array);
  }
  *set = WordSet{};
}

// An empty list leaves the set without a bucket array, which lookups and walks treat as an empty
// set. After a failure the set keeps the nodes added so far, and freeing them is up to the caller.
StatusCode wordset_build(WordList* list, WordSet* set, int move) {
  if (list->count == 0) {
    wordset_free(set);
    return kStatusOk;
  }
  StatusCode s = wordset_init(set, list->count);
  if (s != kStatusOk) return s;
  WordNode* n = list->head;
  while (n != nullptr) {
    WordNode* next = n->link.next;
    WordNode* entry = n;
    if (move) {
      // The node leaves the list before it is offered to the set, so no node ever belongs to both.
      // If the set refuses it, it is freed below and the list still holds the rest.
      list->head = next;
      --list->count;
    } else {
      entry = word_node_new(n->word, n->length, n->tag);
      if (entry == nullptr) return kWordsetStatusNodeCopy;
    }
    s = wordset_add(set, entry);
    if (s != kStatusOk) {
      heap_free(entry);
      return s;
    }
    n = next;
  }
  return kStatusOk;
}

// For "ab" and "c" packed into 5 bytes, the first text moves p to 3, the second to 5, and 5 is
// returned. p advances by the full text length even when the node keeps only its first 16 bytes.
long wordset_from_texts(const char* texts, WordSet* set, uint32_t count, size_t length) {
  StatusCode s = wordset_init(set, count);
  if (s != kStatusOk) return -1;
  const char* p = texts;
  for (uint32_t i = 0; i < count; ++i) {
    const size_t left = length - static_cast<size_t>(p - texts);
    const size_t n = strnlen(p, left);
    if (n == left) {  // no terminator before the end
      wordset_free(set);
      return -1;
    }
    WordNode* node = word_node_new(p, n, 0);
    if (node == nullptr || wordset_add(set, node) != kStatusOk) {
      heap_free(node);
      wordset_free(set);
      return -1;
    }
    p += n + 1;
  }
  return p - texts;
}

uint32_t wordset_count_bytes(const WordSet* set, uint32_t* total) {
  uint32_t bytes = 0;
  const int64_t* array = bucket_array(set);
  uint32_t words = 0;
  if (array != nullptr) {
    for (uint32_t b = 0; b < set->bucket_count; ++b) {
      for (WordNode* n = node_at(set, array[b]); n != nullptr; n = node_at(set, n->link.offset)) {
        bytes += n->length;
        ++words;
      }
    }
  }
  if (total != nullptr) *total = bytes;
  return words;
}

// Nodes and buckets keep their addresses, so a set that moved up is nearer to whatever lies above
// it. With the set moved from 1000 to 1200 and its array at 1500, the offset 500 becomes 300, and
// 1200 + 300 is 1500 again.
void wordset_relocate(WordSet* set, int64_t distance) {
  if (set->buckets == 0) return;
  set->buckets -= distance;
  int64_t* array = bucket_array(set);
  for (uint32_t b = 0; b < set->bucket_count; ++b) {
    if (array[b] == 0) continue;
    array[b] -= distance;
    for (WordNode* n = node_at(set, array[b]); n != nullptr; n = node_at(set, n->link.offset)) {
      // Corrected before the loop step reads it, so the step already counts from the set's new
      // address.
      if (n->link.offset != 0) n->link.offset -= distance;
    }
  }
}

// ---- Replace table ------------------------------------------------------------------

const char* replace_text_block(const ReplaceTable* table) {
  return reinterpret_cast<const char*>(reinterpret_cast<intptr_t>(table) + table->text_block);
}

long replace_table_make(const char* const* pairs, uint32_t count, ReplaceTable** out) {
  *out = nullptr;
  struct Pair {
    uint16_t cp;
    const char* in;
    const char* out;
  };
  std::vector<Pair> sorted;
  size_t text = 0;
  for (uint32_t i = 0; i < count; ++i) {
    const char* in = pairs[2 * i];
    const char* rep = pairs[2 * i + 1];
    uint32_t cp = 0;
    if (utf8_decode(&cp, in, static_cast<ptrdiff_t>(std::strlen(in))) < 0 || cp > 0xFFFF) return -1;
    sorted.push_back({static_cast<uint16_t>(cp), in, rep});
    text += std::strlen(in) + 1 + std::strlen(rep) + 1;
  }
  // Entries hold 16-bit offsets into the text block. The bound also limits count, because each
  // pair takes at least its two terminators, so at most 32767 pairs pass and the casts below lose
  // nothing.
  if (text > 0xFFFF) return -1;
  // Pairs with the same code point keep their input order, so the lower_bound in
  // replace_table_find reaches the one given first.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Pair& a, const Pair& b) { return a.cp < b.cp; });
  const size_t head = offsetof(ReplaceTable, entries) + std::max<uint32_t>(count, 1) * sizeof(ReplaceEntry);
  auto* t = static_cast<ReplaceTable*>(heap_alloc(head + text));
  if (t == nullptr) return -1;
  std::memset(t, 0, head + text);
  t->count = static_cast<uint16_t>(count);
  t->text_size = static_cast<uint16_t>(text);
  t->text_block = static_cast<int64_t>(head);
  char* block = reinterpret_cast<char*>(t) + head;
  size_t at = 0;
  for (uint32_t i = 0; i < count; ++i) {
    t->entries[i] = {sorted[i].cp, static_cast<uint16_t>(at)};
    const size_t a = std::strlen(sorted[i].in) + 1;
    std::memcpy(block + at, sorted[i].in, a);
    at += a;
    const size_t b = std::strlen(sorted[i].out) + 1;
    std::memcpy(block + at, sorted[i].out, b);
    at += b;
  }
  *out = t;
  return static_cast<long>(text);
}

// The entry's offset leads to the replaced text, and the replacement starts behind its terminator.
// For the pair "&" and "and" that is 2 bytes into the pair. Only the first character of the
// replaced text takes part in the match.
const char* replace_table_find(const ReplaceTable* table, uint32_t cp) {
  if (table == nullptr || table->count == 0) return nullptr;
  const ReplaceEntry* first = table->entries;
  const ReplaceEntry* last = table->entries + table->count;
  const ReplaceEntry* e =
      std::lower_bound(first, last, cp, [](const ReplaceEntry& a, uint32_t v) { return a.code_point < v; });
  if (e == last || e->code_point != cp) return nullptr;
  const char* in = replace_text_block(table) + e->text;
  return in + std::strlen(in) + 1;
}

}  // namespace vorn
