// The NoiseWords document of a full-text word index: the words an index
// includes and excludes, and the texts it replaces.
//
// The document is XML with the root element NoiseWords and up to three
// children: IncludeList and ExcludeList, each holding Word elements (one word
// each, as text), and ReplaceList, holding Pair elements of an `in` and an
// `out` text.
//
// What stays true:
// - A word entry keeps at most its first kNoiseWordBytes bytes, upper-cased;
//   a longer word is cut there and never read or written past that room. Its
//   length member keeps the text's full length (at most 255).
// - New words go to the head of their list, so a list holds its words in
//   reverse document order.
// - The replace buffer holds each pair as the upper-cased `in` text, a zero
//   byte, the upper-cased `out` text and a zero byte, the pairs ordered by the
//   upper-cased first character of their `in` texts; it never exceeds
//   kNoiseReplaceMax bytes.
// - The reader returns statuses and never raises; on failure the lists keep
//   the words added before it and the caller frees them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

struct FileMapping;
struct NoiseWordLists;
struct XmlNode;

inline constexpr size_t kNoiseWordBytes = 16;
inline constexpr size_t kNoiseReplaceMax = 65535;

inline constexpr StatusCode kNoiseStatusOpen = 0x00080033;            // the file cannot be opened or mapped
inline constexpr StatusCode kNoiseStatusReplaceTooLong = 0x00050020;  // the pairs need more than 65535 bytes
inline constexpr StatusCode kNoiseStatusPairMemory = 0x4033001E;
inline constexpr StatusCode kNoiseStatusBufferMemory = 0x4033001F;

// Engine errors of noise_file_read.
inline constexpr int kErrNoiseFileMissing = 506;  // "Noise file does not exist"
inline constexpr int kErrNoiseFileRead = 507;     // "Could not read noise file"

// One word (library heap, zero-filled when made).
struct NoiseWord {
  NoiseWord* next;
  char word[kNoiseWordBytes];  // upper-cased, zero-padded; not terminated at 16 bytes
  uint8_t length;              // the text's length in bytes, not cut to 16 (at most 255)
};

struct NoiseWordList {
  NoiseWord* head;
  int32_t count;
};

// Frees every entry and empties the list.
void noise_word_list_free(NoiseWordList* list);

// Reads the document at path into include, exclude and the replace buffer
// (library heap, heap_free; *replace null when the document has no pairs)
// with its pair count. A null path gives 0 and nothing. Statuses:
// kNoiseStatusOpen, the parse's, a ReplaceList without a Pair element
// kXmlNotFound, kNoiseStatusReplaceTooLong, kNoiseStatusPairMemory,
// kNoiseStatusBufferMemory. A missing list element is not a failure.
StatusCode noise_words_load(const char* path, NoiseWordList* include, NoiseWordList* exclude, char** replace,
                            int32_t* replace_count);

// Maps the file read-only into mapping: 0, kErrNoiseFileMissing when it
// cannot be opened, kErrNoiseFileRead when it cannot be mapped.
int noise_file_read(const char* path, FileMapping* mapping);

// Adds the words under element's child list_name to list: its first Word
// child and every element after it (comments skipped), each with a text. A
// missing list or one without a Word gives 0. An entry that cannot be
// allocated is skipped.
StatusCode noise_word_list_add(XmlNode* element, const char* list_name, NoiseWordList* list);

// The ReplaceList of element into a new buffer and its pair count (see
// noise_words_load). A missing ReplaceList gives 0 with no buffer.
StatusCode replace_list_load(XmlNode* element, char** buffer, int32_t* count);

// Writes text upper-cased and a zero byte into buffer, frees text (library
// heap) and returns the bytes written with the zero.
size_t text_upper_copy(char* buffer, char* text);

// The order key of a pair: the first character of its in text decoded from
// UTF-8 and upper-cased; a byte that does not decode is taken as it is.
uint32_t replace_pair_key(const char* in);
// Order of two pairs (each two text pointers: in, out) by that key.
int replace_pair_compare(const void* a, const void* b);

// The storage engine's reader of a word index's noise-word document
// (wsidx_set_noise_words_loader): the same document as plain lists, the
// pairs as in and out texts one after the other. No file: empty lists.
StatusCode noise_words_lists(const char* file, NoiseWordLists* out);

}  // namespace vorn
