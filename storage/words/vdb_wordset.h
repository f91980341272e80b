// Words in memory: the word node, singly linked word lists, the hash set of
// words that holds a word index's include and exclude lists, and the replace
// table of characters replaced by a text while words are broken.
//
// What stays true:
// - A WordSet addresses its bucket array and its chained nodes by byte
//   offsets from the set's own address (0 = none), so a set can sit inside a
//   block that moves (wordset_relocate). The offsets are kept 64 bits wide in
//   memory: the set and its nodes are separate heap blocks, which in a 64-bit
//   process may lie further apart than a 32-bit offset reaches.
// - A set owns its bucket array and its nodes; a list owns its nodes.
// - A ReplaceTable is one heap block: header, entries sorted by code point,
//   then the text block of NUL-terminated pairs (replaced, replacement).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

inline constexpr StatusCode kWordsetStatusFull = 0x0005001F;      // a set already holds 65535 words
inline constexpr StatusCode kWordsetStatusBuckets = 0x400F0080;   // no memory for the bucket array
inline constexpr StatusCode kWordsetStatusNodeCopy = 0x400F000B;  // no memory for a copied node

inline constexpr uint32_t kWordBytesMax = 16;

// One word. In a list the link is a pointer to the next node; in a set it is
// the offset of the next node from the set's address (0 ends the chain).
struct WordNode {
  union {
    WordNode* next;
    int64_t offset;
  } link;
  char word[kWordBytesMax + 1];  // NUL-terminated
  uint8_t length;                // bytes
  uint8_t tag;                   // the column within the word index
  uint8_t spare;
};

// A singly linked list of nodes with its count.
struct WordList {
  WordNode* head;
  uint32_t count;
};

struct WordSet {
  int64_t buckets;  // offset of the bucket array (int64_t offsets) from this set; 0 none
  uint16_t bucket_count;
  uint16_t word_count;
};

// Makes a zero-filled node holding the first length bytes of word (at most
// 16), or null when no memory.
WordNode* word_node_new(const char* word, size_t length, uint8_t tag);
// Frees every node of the list and empties it.
void word_list_clear(WordList* list);

// Bucket count for n words (the smallest listed prime whose successor exceeds
// 1.5 n, or 347).
uint16_t wordset_hash_size(uint32_t count);
// h = h * 33 + byte over the NUL-terminated word, modulo size.
uint32_t wordset_hash(const char* word, uint32_t size);
// Sets the set up empty with a zeroed bucket array for `expected` words
// (kWordsetStatusBuckets). Any previous content is freed first.
StatusCode wordset_init(WordSet* set, uint32_t expected);
// Adds the node at the head of its bucket's chain; the set takes it.
// kWordsetStatusFull at 65535 words; a set without a bucket array gets one
// sized for one word first (kWordsetStatusBuckets).
StatusCode wordset_add(WordSet* set, WordNode* node);
// 1 when a byte-wise equal word is in the set, else 0.
int wordset_contains(const WordSet* set, const char* word);
// Calls fn for each node, bucket by bucket and along each chain, and stops at
// the first non-zero result, which it returns. When context is non-null its
// first two int32_t fields receive the bucket index and the chain position.
using WordsetVisit = int (*)(WordNode* node, void* context);
int wordset_for_each(const WordSet* set, WordsetVisit fn, void* context);
// Frees the nodes and the bucket array; the set becomes empty.
void wordset_free(WordSet* set);
// Sizes the set for the list's count and inserts every node: move = 1 takes
// the nodes out of the list (left empty), move = 0 copies each
// (kWordsetStatusNodeCopy). kWordsetStatusBuckets, kWordsetStatusFull.
StatusCode wordset_build(WordList* list, WordSet* set, int move);
// Builds the set from count NUL-terminated texts lying one after another in
// the `length` bytes at texts. Returns the bytes consumed, or -1 on a failure
// (the set then freed), among them a text that does not end inside them.
long wordset_from_texts(const char* texts, WordSet* set, uint32_t count, size_t length);
// Number of words, with their total length in bytes in *total.
uint32_t wordset_count_bytes(const WordSet* set, uint32_t* total);
// The set's block moved by distance bytes while its buckets and nodes did
// not: every stored offset is corrected.
void wordset_relocate(WordSet* set, int64_t distance);

// ---- Replace table -----------------------------------------------------------------
struct ReplaceEntry {
  uint16_t code_point;  // first character of the replaced text
  uint16_t text;        // offset of the pair in the text block
};
struct ReplaceTable {
  uint16_t count;
  uint16_t text_size;
  int64_t text_block;  // offset of the text block from this table
  ReplaceEntry entries[1];
};
// The text block of the table.
const char* replace_text_block(const ReplaceTable* table);
// Builds a table from count pairs (replaced, replacement), sorted by the
// code point of each replaced text's first character. Returns the text size
// (>= 0) with *out set (owned by the caller, free with heap_free), or -1 for
// no memory or a text whose first character does not decode or lies above
// U+FFFF, or a text block longer than 65535 bytes.
long replace_table_make(const char* const* pairs, uint32_t count, ReplaceTable** out);
// The replacement of cp, or null.
const char* replace_table_find(const ReplaceTable* table, uint32_t cp);

}  // namespace vorn
