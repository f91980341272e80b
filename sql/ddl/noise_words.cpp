// The NoiseWords document reader: words into lists, replace pairs into one
// sorted buffer.
#include "sql/ddl/noise_words.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "runtime/base/heap.h"
#include "runtime/chan/channel.h"
#include "runtime/codec/utf8.h"
#include "runtime/config/xml.h"
#include "runtime/files/fileutil.h"
#include "storage/schema/vdb_chars.h"
#include "storage/words/vdb_wsearch.h"

namespace vorn {

namespace {

// The elements of a list: its first child named first_name and every element
// that follows it (comments skipped), whatever its name.
std::vector<XmlNode*> list_items(XmlNode* list, const char* first_name) {
  // The pointers borrow nodes of the parsed tree, so the result must not outlive the document.
  std::vector<XmlNode*> items;
  XmlNode* first = xml_child(list, first_name);
  // With no child of that name the loop does not run and the vector stays empty;
  // noise_word_list_add then adds nothing, while replace_list_load answers kXmlNotFound.
  for (XmlNode* n = first; n != nullptr; n = n->next)
    if (n->kind == kXmlElement) items.push_back(n);
  return items;
}

// The element's text as a terminated library-heap copy, or null when it has
// none (or it is empty).
char* element_text(const XmlNode* node) {
  char* copy = nullptr;
  int32_t length = 0;
  // An empty text may still have been allocated, so the copy goes back to the heap on this path
  // too.
  if (xml_node_text(node, &copy, &length) != 0 || length == 0) {
    heap_free(copy);
    return nullptr;
  }
  return copy;
}

// Two library-heap texts of one Pair; replace_list_load owns them until text_upper_copy frees each
// one.
struct ReplacePair {
  char* in;
  char* out;
};

// Parses the mapped document and hands its NoiseWords element to use.
template <class Use>
StatusCode with_document(const char* path, Use&& use) {
  FileMapping mapping{};
  if (map_file_readonly(path, &mapping) != 0) {
    mapping_close(&mapping);
    return kNoiseStatusOpen;
  }
  XmlNode* document = nullptr;
  StatusCode s = xml_parse_buffer(static_cast<const char*>(mapping.view), static_cast<int32_t>(mapping.view_length),
                                  &document, nullptr, path);
  if (s == 0) {
    XmlNode* root = nullptr;
    // The root lies inside the document tree, which is freed below, so use must copy whatever it
    // keeps.
    s = xml_find_element(document, &root, "NoiseWords", nullptr, -1);
    if (s == 0) s = use(root);
  }
  xml_free_tree(document);
  mapping_close(&mapping);
  return s;
}

}  // namespace

void noise_word_list_free(NoiseWordList* list) {
  while (list->head != nullptr) {
    // The link is read before its entry is freed. The word sits inside the entry, so one free per
    // entry is enough.
    NoiseWord* next = list->head->next;
    heap_free(list->head);
    list->head = next;
  }
  list->count = 0;
}

// Only kStatusReadFailed becomes 507; any other failure counts as a missing file. The mapping is
// not closed here on any outcome, so it stays with the caller.
int noise_file_read(const char* path, FileMapping* mapping) {
  const StatusCode s = map_file_readonly(path, mapping);
  if (s == 0) return 0;
  return s == kStatusReadFailed ? kErrNoiseFileRead : kErrNoiseFileMissing;
}

StatusCode noise_word_list_add(XmlNode* element, const char* list_name, NoiseWordList* list) {
  XmlNode* list_element = xml_child(element, list_name);
  if (list_element == nullptr) return 0;
  for (XmlNode* item : list_items(list_element, "Word")) {
    char* text = element_text(item);
    // Elements without text are passed over and do not raise the count.
    if (text == nullptr) continue;
    auto* entry = static_cast<NoiseWord*>(heap_alloc(sizeof(NoiseWord)));
    if (entry == nullptr) {
      heap_free(text);
      continue;
    }
    std::memset(entry, 0, sizeof *entry);
    const size_t length = std::strlen(text);
    // Only the entry's room is upper-cased and kept: a longer word is cut
    // before the case mapping so that nothing beyond the room is touched.
    char room[kNoiseWordBytes + 1] = {};
    // The array has one byte more than the entry's room, so a word cut at 16 bytes is still
    // terminated when utf8_upper walks it.
    std::memcpy(room, text, std::min(length, kNoiseWordBytes));
    utf8_upper(room);
    // All 16 bytes are copied, with zero padding after a short word. A word that fills the room
    // has no terminator in the entry, so readers must bound their scan with kNoiseWordBytes.
    std::memcpy(entry->word, room, kNoiseWordBytes);
    // The length is taken from the uncut text: a 20-byte word stores 16 bytes and length 20, and a
    // 300-byte word stores length 255.
    entry->length = static_cast<uint8_t>(std::min<size_t>(length, 255));
    heap_free(text);
    entry->next = list->head;
    list->head = entry;
    ++list->count;
  }
  return 0;
}

// Takes ownership of text. The caller must supply room for the upper-cased bytes and the zero.
size_t text_upper_copy(char* buffer, char* text) {
  utf8_upper(text);
  // Measured after the case mapping, so the returned size matches the bytes written.
  const size_t length = std::strlen(text);
  std::memcpy(buffer, text, length + 1);
  heap_free(text);
  return length + 1;
}

uint32_t replace_pair_key(const char* in) {
  uint32_t cp = 0;
  // Four bytes hold the longest UTF-8 character, and strnlen stops earlier at the end of a short
  // text.
  const size_t length = strnlen(in, 4);
  if (length == 0) return 0;
  // The cast to unsigned char keeps a high byte positive: 0xE9 gives 233, not a huge value from
  // sign extension.
  if (utf8_decode(&cp, in, static_cast<ptrdiff_t>(length)) < 0) return static_cast<unsigned char>(in[0]);
  // Characters beyond the case table keep their code, since the table cannot be asked about them.
  return cp < kCaseTableSize ? unicode_upper_char(cp) : cp;
}

// The keys are compared rather than subtracted, because an unsigned difference would wrap and give
// the wrong sign.
int replace_pair_compare(const void* a, const void* b) {
  const uint32_t x = replace_pair_key(static_cast<const ReplacePair*>(a)->in);
  const uint32_t y = replace_pair_key(static_cast<const ReplacePair*>(b)->in);
  return x < y ? -1 : (x > y ? 1 : 0);
}

StatusCode replace_list_load(XmlNode* element, char** buffer, int32_t* count) {
  *buffer = nullptr;
  *count = 0;
  XmlNode* list = xml_child(element, "ReplaceList");
  if (list == nullptr) return 0;
  const std::vector<XmlNode*> items = list_items(list, "Pair");
  // A ReplaceList that is present but holds no Pair is a failure, unlike a missing list.
  if (items.empty()) return kXmlNotFound;
  // First pass: the room the counted pairs need.
  size_t total = 0;
  int32_t pairs = 0;
  for (XmlNode* item : items) {
    XmlTextSpan in{};
    XmlTextSpan out{};
    // A pair lacking either text is left out of both the room and the count.
    if (xml_child_text_span(item, "in", &in) != 0 || xml_child_text_span(item, "out", &out) != 0) continue;
    if (in.text == nullptr || out.text == nullptr) continue;
    // The 2 is for the two zero bytes: "ab" and "x" need 2 + 1 + 2 = 5 bytes, written as AB, zero,
    // X, zero.
    total += static_cast<size_t>(in.length) + static_cast<size_t>(out.length) + 2;
    ++pairs;
  }
  // Each counted pair adds at least 2, so zero means that no pair was usable; that is success
  // without a buffer.
  if (total == 0) return 0;
  // Checked before anything is allocated; exactly 65535 bytes still pass.
  if (total > kNoiseReplaceMax) return kNoiseStatusReplaceTooLong;
  auto* array = static_cast<ReplacePair*>(heap_alloc(sizeof(ReplacePair) * static_cast<size_t>(pairs)));
  if (array == nullptr) return kNoiseStatusPairMemory;
  auto* out_buffer = static_cast<char*>(heap_alloc(total));
  if (out_buffer == nullptr) {
    heap_free(array);
    return kNoiseStatusBufferMemory;
  }
  // Second pass: the texts, sorted, then written upper-cased.
  int32_t n = 0;
  for (XmlNode* item : items) {
    // The array has room for the pairs counted in the first pass, so filling stops there.
    if (n == pairs) break;
    char* in = nullptr;
    char* out = nullptr;
    int32_t length = 0;
    if (xml_child_text(item, "in", &in, &length) != 0 || xml_child_text(item, "out", &out, &length) != 0) {
      // One of the two texts may have been read before the other failed, so both are released.
      heap_free(in);
      heap_free(out);
      continue;
    }
    array[n++] = {in, out};
  }
  // Only the first character of each in text decides the order. A stable sort keeps pairs with
  // equal keys, such as "ab" and "Ac", in document order.
  std::stable_sort(array, array + n,
                   [](const ReplacePair& a, const ReplacePair& b) { return replace_pair_compare(&a, &b) < 0; });
  size_t at = 0;
  for (int32_t i = 0; i < n; ++i) {
    // Each call returns the size with its zero, so the next text starts right after it; the call
    // also frees the source text.
    at += text_upper_copy(out_buffer + at, array[i].in);
    at += text_upper_copy(out_buffer + at, array[i].out);
  }
  // Only the array is left to free here, as the texts went one by one above.
  heap_free(array);
  *buffer = out_buffer;
  *count = n;
  return 0;
}

StatusCode noise_words_load(const char* path, NoiseWordList* include, NoiseWordList* exclude, char** replace,
                            int32_t* replace_count) {
  *replace = nullptr;
  *replace_count = 0;
  if (path == nullptr) return 0;
  // The lists are read in a fixed order and the first failure stops the rest, so a bad ReplaceList
  // still leaves the include and exclude words in the caller's lists.
  return with_document(path, [&](XmlNode* root) {
    StatusCode s = noise_word_list_add(root, "IncludeList", include);
    if (s == 0) s = noise_word_list_add(root, "ExcludeList", exclude);
    if (s == 0) s = replace_list_load(root, replace, replace_count);
    return s;
  });
}

StatusCode noise_words_lists(const char* file, NoiseWordLists* out) {
  *out = NoiseWordLists{};
  if (file == nullptr) return 0;
  NoiseWordList include{};
  NoiseWordList exclude{};
  char* replace = nullptr;
  int32_t count = 0;
  StatusCode s = noise_words_load(file, &include, &exclude, &replace, &count);
  // After a failure the plain lists stay empty, even if some words had been read.
  if (s == 0) {
    // The lists hold the words newest first; the plain lists keep document order.
    for (const NoiseWord* w = include.head; w != nullptr; w = w->next)
      out->include.emplace(out->include.begin(), w->word, strnlen(w->word, kNoiseWordBytes));
    for (const NoiseWord* w = exclude.head; w != nullptr; w = w->next)
      out->exclude.emplace(out->exclude.begin(), w->word, strnlen(w->word, kNoiseWordBytes));
    const char* p = replace;
    // Each pair is two texts, so a count of 2 walks four: in, out, in, out.
    for (int32_t i = 0; i < 2 * count; ++i) {
      out->pairs.emplace_back(p);
      // Steps over the text and its zero: after "AB" at offset 0 the next text begins at offset 3.
      p += std::strlen(p) + 1;
    }
  }
  // The temporary lists and the buffer are released on success and failure alike, as the plain
  // lists hold their own copies.
  noise_word_list_free(&include);
  noise_word_list_free(&exclude);
  heap_free(replace);
  return s;
}

}  // namespace vorn
