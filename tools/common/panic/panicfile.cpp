// Panic files (see panicfile.h).
//
// Every reader here works on a range [begin, end) and never looks at a byte
// at or past end: a mapping holds exactly the file's bytes, with no
// terminator after them.
#include "tools/common/panic/panicfile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/plat_path.h"
#include "platform/fs/plat_dirlist.h"
#include "platform/fs/plat_file.h"
#include "platform/fs/plat_fileinfo.h"
#include "platform/registry/plat_registry.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/pathcmp.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "runtime/files/options.h"
#include "runtime/pstat/pstat.h"
#include "tools/common/lists/list.h"
#include "tools/common/registry/reghelp.h"

namespace vorn {

namespace {

// Finds the panic files of a session process and extracts up to four texts from a file. A search
// lists a folder, keeps the non-empty regular files whose names carry the process id, and sorts
// them newest first. A read splits the path into folder and name, maps the file, and runs the text
// or XML parser over the mapped bytes. The parsers zero the PanicInfo and fill it with heap texts,
// which the caller releases with panic_info_free. The XML parser carries its state from line to
// line, since one element's text may span several.
constexpr const char* kPanicKey = "SOFTWARE\\Wendmoor\\VORN";
constexpr const char* kPanicDirValue = "PanicDir";
constexpr uint8_t kXmlFilesFromVersion = 'S';  // version bytes above it write .xml files
// Ample for the longest pattern: "panic", ten digits of a 32-bit id, '*', a four-character
// extension and the terminator make 21 bytes.
constexpr size_t kPatternSize = 64;

bool starts_nocase(const char* text, const char* prefix) {
  return text_ncasecmp(text, prefix, std::strlen(prefix)) == 0;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A heap copy of [begin, end) with a terminator; null when memory runs out.
char* heap_copy(const char* begin, const char* end) {
  const auto n = static_cast<size_t>(end - begin);
  auto* p = static_cast<char*>(heap_alloc(n + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, begin, n);
  p[n] = '\0';
  return p;
}

char* heap_copy(const char* text) { return heap_copy(text, text + std::strlen(text)); }

// The decimal number after "#TERM=" as "%d": an optional sign and digits;
// null when there are none or the number leaves the range of an int.
char* term_text(const char* digits) {
  const char* p = digits;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  if (!is_digit(*p)) return nullptr;
  long long v = 0;
  for (; is_digit(*p); ++p) {
    v = v * 10 + (*p - '0');
    if (v > 2147483648LL) return nullptr;
  }
  if (negative) v = -v;
  if (v > 2147483647LL) return nullptr;
  char buf[16];
  std::snprintf(buf, sizeof buf, "%d", static_cast<int>(v));
  return heap_copy(buf);
}

// The mapping of one panic file, released with the object.
struct MappedFile {
  Channel* channel = nullptr;
  FileMapping mapping{};
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  MappedFile() = default;
  // A copy would close the same mapping and channel a second time.
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  // Also runs when map_file gave up halfway, so it must cope with a mapping still zeroed and a
  // channel still null. The view goes before the channel it was made from.
  ~MappedFile() {
    mapping_close(&mapping);
    if (channel != nullptr) chan_close(channel);
  }
};

// Opens the regular file name of folder for reading (never following a
// link, never waiting on a FIFO) and maps its first kPanicReadLimit bytes. A
// file with another name elsewhere is refused: a hard link a session made to
// a file it may not read is not read for it.
bool map_file(const plat::PlatFolder& folder, const char* name, MappedFile& f) {
  plat::PlatHandle h;
  if (!plat::plat_folder_file_open(folder, name, h)) return false;
  plat::PlatFileInfo st;
  // The checks are made on the open handle, not on the name, so they describe the very file that
  // is mapped below even if the name is replaced meanwhile.
  if (!plat::plat_file_info_handle(h, st) || st.links != 1) {
    plat::plat_handle_close(h);
    return false;
  }
  // Until the channel exists the handle must be closed by hand; once it does, every later failure
  // just returns and leaves the release to the destructor of f.
  f.channel = chan_new(h, name);
  if (f.channel == nullptr) {
    plat::plat_handle_close(h);
    return false;
  }
  f.channel->flags |= CHAN_READABLE;
  // The cap of 1 MiB also keeps the narrowing to uint32_t below lossless. An empty file counts as
  // a failure.
  const uint64_t size = std::min(chan_file_size(f.channel), kPanicReadLimit);
  if (size == 0) return false;
  const void* view = chan_map(f.channel, &f.mapping, static_cast<uint32_t>(size), CHAN_MAP_READ, CHAN_PAGE_READONLY);
  if (view == nullptr) return false;
  f.begin = static_cast<const uint8_t*>(view);
  f.end = f.begin + size;
  return true;
}

using Parser = void (*)(PanicInfo*, const char*, const char*);

int read_with(PanicInfo* info, const plat::PlatFolder& folder, const char* name, Parser parse) {
  std::memset(info, 0, sizeof *info);
  MappedFile f;
  if (name == nullptr || !map_file(folder, name, f)) return 0;
  // The parser copies what it keeps onto the heap, so info stays valid after f is unmapped on
  // return. The damage check has to come after parsing, to cover every byte read, and before f
  // goes away, while its address still names the mapping.
  parse(info, reinterpret_cast<const char*>(f.begin), reinterpret_cast<const char*>(f.end));
  // A file cut short while it was read: what was read of it is not trusted.
  if (chan_map_damaged(f.begin) != 0) {
    // Facts may already have been stored, so they are freed as well as zeroed.
    panic_info_free(info);
    return 0;
  }
  return 1;
}

// The reader a name's extension chooses (case-blind): ".xml" XML, ".txt"
// text, no extension text when the name holds "panic"; null for any other.
Parser parser_for(const char* name) {
  // Only the last dot counts: "panic12.xml.bak" has the extension ".bak" and gets no reader. The
  // dot must be looked for in the base name, as callers do, or a dot in a folder name would be
  // taken for an extension.
  const char* dot = std::strrchr(name, '.');
  if (dot == nullptr) {
    for (const char* c = name; *c != '\0'; ++c)
      if (starts_nocase(c, "panic")) return panic_txt_parse;
    return nullptr;
  }
  if (text_casecmp(dot, ".xml") == 0) return panic_xml_parse;
  if (text_casecmp(dot, ".txt") == 0) return panic_txt_parse;
  return nullptr;
}

// Reads the file at path with parse (null: the one its name chooses): its
// folder is opened and the last component read in it.
int read_path(PanicInfo* info, const char* path, Parser parse) {
  // Zeroed before any early return, so that panic_info_free is harmless after a failure. Whatever
  // info held before is overwritten, not freed.
  std::memset(info, 0, sizeof *info);
  if (path == nullptr) return 0;
  const char* sep = path_last_sep(path);
  const char* name = sep != nullptr ? sep + 1 : path;
  if (parse == nullptr) parse = parser_for(name);
  if (parse == nullptr) return 0;
  // "logs/panic12.xml" gives the folder "logs", "/panic12.xml" gives "/", and a bare "panic12.xml"
  // gives ".". Without the middle case a file in the root would yield an empty folder name.
  const std::string directory = sep == nullptr ? std::string(".")
                                : sep == path  ? std::string("/")
                                               : std::string(path, static_cast<size_t>(sep - path));
  plat::PlatFolder folder;
  if (!plat::plat_folder_open(directory, folder)) return 0;
  return read_with(info, folder, name, parse);
}

int pattern(char* buffer, size_t size, uint32_t pid, const char* ext) {
  // snprintf returns the length the whole text needs, so a result of size or more means it was
  // cut, and a cut pattern is reported as 0.
  const int n = std::snprintf(buffer, size, "panic%u*%s", pid, ext);
  return n > 0 && static_cast<size_t>(n) < size ? 1 : 0;
}

// Orders the later write time first, so the head of the sorted list is the newest file; equal
// times fall back to the names, which keeps the choice independent of the folder's listing order.
int node_compare(PanicNode* const* a, PanicNode* const* b) {
  if ((*a)->write_time != (*b)->write_time) return (*a)->write_time > (*b)->write_time ? -1 : 1;
  return path_compare((*a)->name, (*b)->name);
}

// --- The XML reader's state ------------------------------------------------

enum Fact { kTerm, kCause, kMessage, kProgram, kFacts };
// Indexed by Fact, so the order here must follow the enum.
constexpr const char* kFactElements[kFacts] = {"term", "cause", "panicmsg", "program"};

// Between elements, element is empty, fact is -1 and text is null. While a fact is being read,
// text belongs to this state and length leaves out the terminator; finish_element passes the text
// on to info, and drop_element frees it.
struct XmlState {
  PanicInfo* info;
  char element[kPanicXmlNameChars + 1] = "";
  int fact = -1;         // the element being read, -1 none
  char* text = nullptr;  // its text so far
  size_t length = 0;
  size_t capacity = 0;
};

// Any value outside the first three lands on program, even -1, so callers must have made sure that
// fact is set.
char** fact_slot(PanicInfo* info, int fact) {
  switch (fact) {
    case kTerm:
      return &info->term;
    case kCause:
      return &info->cause;
    case kMessage:
      return &info->message;
    default:
      return &info->program;
  }
}

// Back to the state between elements. Unfinished text is lost, and the fact stays null in info
// unless a later element supplies it.
void drop_element(XmlState& s) {
  heap_free(s.text);
  s.text = nullptr;
  s.length = s.capacity = 0;
  s.fact = -1;
  s.element[0] = '\0';
}

// Makes room for n more bytes and a terminator; false (the fact dropped) when
// memory runs out.
bool reserve(XmlState& s, size_t n) {
  if (s.length + n + 1 <= s.capacity) return true;
  // Doubles from 64 so that many short lines cost few reallocations: a need of 150 bytes gives
  // 256. The old block stays valid when heap_realloc fails, which is why drop_element can still
  // free it.
  size_t want = s.capacity == 0 ? 64 : s.capacity;
  while (want < s.length + n + 1) want *= 2;
  auto* p = static_cast<char*>(heap_realloc(s.text, want));
  if (p == nullptr) {
    drop_element(s);
    return false;
  }
  s.text = p;
  s.capacity = want;
  return true;
}

bool append_raw(XmlState& s, const char* begin, const char* end) {
  const auto n = static_cast<size_t>(end - begin);
  if (!reserve(s, n)) return false;
  std::memcpy(s.text + s.length, begin, n);
  s.length += n;
  s.text[s.length] = '\0';
  return true;
}

bool append_decoded(XmlState& s, const char* begin, const char* end) {
  const auto n = static_cast<size_t>(end - begin);
  // Decoding never makes text longer.
  if (!reserve(s, n)) return false;
  // The size n + 1 leaves n characters beside the terminator, just what reserve provided, so the
  // result cannot run out of room.
  const int got = xml_entity_decode(begin, s.text + s.length, n + 1, static_cast<long>(n), 1);
  if (got < 0) {
    drop_element(s);
    return false;
  }
  s.length += static_cast<size_t>(got);
  return true;
}

void finish_element(XmlState& s) {
  // Hands the text over to info. The state's pointer is cleared before drop_element, which would
  // otherwise free the text info now holds.
  char** slot = fact_slot(s.info, s.fact);
  if (s.text == nullptr) s.text = heap_copy("");
  *slot = s.text;
  s.text = nullptr;
  drop_element(s);
}

bool all_known(const PanicInfo* i) {
  return i->term != nullptr && i->cause != nullptr && i->message != nullptr && i->program != nullptr;
}

// One line [begin, end) of an XML panic file; false when reading stops.
bool xml_line(XmlState& s, const char* begin, const char* end) {
  // Nothing further can be learned once all four facts are set, and the "</basics>" line ends the
  // part that is searched.
  if (all_known(s.info)) return false;
  if (mem_find("</basics>", begin, end) != nullptr) return false;
  char name[kPanicXmlNameChars + 1];
  if (xml_first_tag(begin, end, name, sizeof name) != 0) {
    // A new start tag abandons a fact whose end tag has not come. The drop must precede the copy
    // of the new name, because it empties element.
    if (s.fact >= 0) drop_element(s);
    strlcpy_len(s.element, sizeof s.element, name);
  } else if (s.element[0] == '\0') {
    // Outside any element, a line without a start tag has nothing to offer.
    return true;
  }
  if (s.fact < 0) {
    for (int f = 0; f < kFacts; ++f)
      if (std::strcmp(s.element, kFactElements[f]) == 0) s.fact = f;
    // Elements that are no fact are passed over, and so is a fact already known: the first
    // complete one wins, and its slot is never overwritten, which would leak the earlier text.
    if (s.fact < 0 || *fact_slot(s.info, s.fact) != nullptr) {
      drop_element(s);
      return true;
    }
  }
  const char* text = nullptr;
  const char* end_tag = nullptr;
  (void)xml_find_tags(begin, end, s.element, &text, &end_tag);
  // An end tag ahead of the start tag closes something earlier. Left in place, it would make the
  // length computed from text to end_tag wrap to a huge size.
  if (end_tag != nullptr && text != nullptr && end_tag < text) end_tag = nullptr;
  if (text != nullptr) {
    heap_free(s.text);
    s.text = nullptr;
    s.length = s.capacity = 0;
    // When memory runs out only this fact is dropped; the lines after it are still read.
    if (!append_decoded(s, text, end_tag != nullptr ? end_tag : end)) return true;
    if (end_tag != nullptr) finish_element(s);
    return true;
  }
  // A continuation line that holds the end tag: "<cause>disk" followed by "full</cause>" stores
  // "diskfull", as the line break itself is not part of either range.
  if (end_tag != nullptr) {
    if (append_raw(s, begin, end_tag)) finish_element(s);
    return true;
  }
  (void)append_raw(s, begin, end);
  return true;
}

// The end of the line at p: its first CR or LF, or end.
const char* line_end(const char* p, const char* end) {
  while (p < end && *p != '\r' && *p != '\n') ++p;
  return p;
}

// Past one line break (CR, LF or CR LF) at p.
const char* skip_break(const char* p, const char* end) {
  // Testing CR first and LF second takes CR LF as one break, while LF LF loses only its first, so
  // an empty line still counts as a line.
  if (p < end && *p == '\r') ++p;
  if (p < end && *p == '\n') ++p;
  return p;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool has_at(const char* p, const char* end, const char* text) {
  const size_t n = std::strlen(text);
  // The length is compared first, so memcmp never reads past end.
  return static_cast<size_t>(end - p) >= n && std::memcmp(p, text, n) == 0;
}

}  // namespace

// --- The panic directory ------------------------------------------------------

int panic_dir_set(const char* directory) {
  // Both steps must succeed for a 1: the key is created or opened, then the value is written. The
  // key is closed whether or not the write worked.
  HKEY key = nullptr;
  if (directory == nullptr || registry_create_key(HKEY_LOCAL_MACHINE, kPanicKey, &key) == 0) return 0;
  const uint32_t rc = registry_set_string(key, kPanicDirValue, directory);
  registry_close_key(key);
  return rc == ERROR_SUCCESS ? 1 : 0;
}

int panic_dir_key_create() {
  HKEY key = nullptr;
  if (registry_create_key(HKEY_LOCAL_MACHINE, kPanicKey, &key) == 0) return 0;
  registry_close_key(key);
  return 1;
}

int panic_dir_create(const char* directory) {
  return directory != nullptr && plat::plat_dir_create_group(directory) ? 1 : 0;
}

// --- Finding files ----------------------------------------------------------------

int panic_pattern_xml(char* buffer, size_t size, uint32_t pid) { return pattern(buffer, size, pid, ".xml"); }
int panic_pattern_txt(char* buffer, size_t size, uint32_t pid) { return pattern(buffer, size, pid, ".txt"); }

int panic_pattern_for(char* buffer, size_t size, int partition) {
  const uint8_t* entry = pstat_entry(partition);
  if (entry == nullptr) return 0;
  // The process id is read from the entry as four little-endian bytes.
  const auto pid = static_cast<uint32_t>(get_le(entry + kPePid, 4));
  return entry[kPeVersion] > kXmlFilesFromVersion ? panic_pattern_xml(buffer, size, pid)
                                                  : panic_pattern_txt(buffer, size, pid);
}

int panic_name_matches(const char* name, uint32_t pid, const char* ext) {
  char pat[kPatternSize];
  if (name == nullptr || pattern(pat, sizeof pat, pid, ext) == 0) return 0;
  // "*?!" names the wildcard characters to glob_match. Passing this test means the name covers the
  // pattern's fixed start, so the index used below lies inside the name.
  if (glob_match(name, nullptr, pat, nullptr, 1, "*?!") == 0) return 0;
  // The pattern's text before '*' is "panic" and the digits: the character
  // after them must not continue the number.
  const size_t digits_end = std::strchr(pat, '*') - pat;
  return is_digit(name[digits_end]) ? 0 : 1;
}

PanicNode* panic_node_new(PanicNode** list, const char* name) {
  auto* node = static_cast<PanicNode*>(heap_alloc(sizeof(PanicNode)));
  if (node == nullptr) return nullptr;
  *node = PanicNode{};
  // The node keeps its own copy of the name. It is linked in only after that copy succeeded, so a
  // failure leaves *list as it was. A null list gives a node standing alone.
  node->name = heap_copy(name);
  if (node->name == nullptr) {
    heap_free(node);
    return nullptr;
  }
  if (list != nullptr) {
    node->next = *list;
    if (*list != nullptr) (*list)->prev = node;
    *list = node;
  }
  return node;
}

int panic_name_listed(const char* name) {
  if (name == nullptr || !plat::plat_path_is_component(name)) return 0;
  const size_t n = std::strlen(name);
  // Seven is "pan" plus a four-character extension; the check also keeps name + n - 4 from
  // pointing before the name.
  if (n < 7 || !starts_nocase(name, "pan")) return 0;
  const char* ext = name + n - 4;
  return text_casecmp(ext, ".txt") == 0 || text_casecmp(ext, ".xml") == 0 ? 1 : 0;
}

int panic_file_is_file(const char* directory, const char* name) {
  plat::PlatFolder folder;
  plat::PlatFileInfo info;
  return directory != nullptr && name != nullptr && plat::plat_folder_open(directory, folder) &&
                 plat::plat_folder_entry_info(folder, name, info) && plat::plat_file_info_is_file(info)
             ? 1
             : 0;
}

void panic_list_free(PanicNode* list) {
  // The names go first, while the nodes that lead to them still exist.
  for (PanicNode* n = list; n != nullptr; n = n->next) heap_free(n->name);
  list_free_nodes(list);
}

// Works on the partition's live entry; a partition without one passes null on and gives 0.
int panic_file_newest(int partition, const char* directory, char* name, size_t size, int* count) {
  return panic_file_newest_of(pstat_entry(partition), directory, name, size, count);
}

int panic_file_newest_of(const uint8_t* entry, const char* directory, char* name, size_t size, int* count) {
  // Cleared ahead of every check, so a caller never sees a stale number after a 0.
  if (count != nullptr) *count = 0;
  if (directory == nullptr || *directory == '\0') return 0;
  if (name != nullptr && size > 0) name[0] = '\0';
  if (entry == nullptr) return 0;
  const auto pid = static_cast<uint32_t>(get_le(entry + kPePid, 4));
  const char* ext = entry[kPeVersion] > kXmlFilesFromVersion ? ".xml" : ".txt";
  plat::PlatFolder folder;
  std::vector<std::string> names;
  if (!plat::plat_folder_open(directory, folder) || !plat::plat_folder_names(folder, names)) return 0;
  PanicNode* list = nullptr;
  int found = 0;
  for (const std::string& n : names) {
    if (panic_name_matches(n.c_str(), pid, ext) == 0) continue;
    plat::PlatFileInfo info;
    if (!plat::plat_folder_entry_info(folder, n, info) || !plat::plat_file_info_is_file(info) || info.size == 0)
      continue;
    PanicNode* node = panic_node_new(&list, n.c_str());
    // Out of memory ends the search but not the call: the answer is then the newest of the files
    // gathered so far.
    if (node == nullptr) break;
    node->write_time = info.write_time;
    // Counted only once the node is in the list, so found equals the list's length. The sort is
    // given this number and refuses a count that differs, which would leave the list in listing
    // order.
    ++found;
  }
  if (found == 0) return 0;
  (void)list_sort(&list, found, node_compare, 1);
  // A name that does not fit is not cut, since a cut name would point to no file or another one.
  // The result is still 1, with name left empty, so callers should check for that.
  if (name != nullptr && std::strlen(list->name) < size) strlcpy_len(name, size, list->name);
  if (count != nullptr) *count = found;
  // The head's name is copied out before this releases it.
  panic_list_free(list);
  return 1;
}

// --- Reading files -----------------------------------------------------------------

void panic_txt_parse(PanicInfo* info, const char* begin, const char* end) {
  // Overwrites info without freeing, so texts from an earlier read must have been released first.
  std::memset(info, 0, sizeof *info);
  char previous[kPanicTextLineChars + 1] = "";
  char line[kPanicTextLineChars + 1];
  const char* p = begin;
  for (int n = 0; n < kPanicTextLines && p < end; ++n) {
    p = text_line_copy(p, end, line, sizeof line);
    // Each fact is tried only while it is missing, so the first match is kept. A "#TERM=" line
    // with an unusable number leaves term null and a later one may still fill it.
    if (info->term == nullptr && starts_nocase(line, "#TERM=")) {
      info->term = term_text(line + 6);
    } else if (info->cause == nullptr && starts_nocase(line, "Panic due to ")) {
      // The 13 skips "Panic due to ". Being part of the same else-if chain, this line is not
      // itself looked at for the message.
      info->cause = heap_copy(line + 13);
    } else if (info->cause != nullptr && info->message == nullptr) {
      // The message stands just above the row of equals signs, which is why the previous line is
      // kept: "bad page" followed by "======" gives "bad page". A cause starting with "VClient
      // dumped" may instead take it from the rest of an "Exception" line.
      if (std::strncmp(line, "======", 6) == 0)
        info->message = heap_copy(previous);
      else if (starts_nocase(info->cause, "VClient dumped") && starts_nocase(line, "Exception"))
        info->message = heap_copy(line + 9);
    }
    std::memcpy(previous, line, sizeof previous);
  }
}

void panic_xml_parse(PanicInfo* info, const char* begin, const char* end) {
  std::memset(info, 0, sizeof *info);
  XmlState s{info};
  const char* p = begin;
  while (p < end) {
    // Passing the line without its break keeps CR and LF out of the texts.
    const char* le = line_end(p, end);
    if (!xml_line(s, p, le)) break;
    p = skip_break(le, end);
  }
  // An element still open when reading stops has its text freed here, and its fact stays null.
  drop_element(s);
}

int panic_txt_read(PanicInfo* info, const char* path) { return read_path(info, path, panic_txt_parse); }
int panic_xml_read(PanicInfo* info, const char* path) { return read_path(info, path, panic_xml_parse); }
int panic_file_read(PanicInfo* info, const char* path) { return read_path(info, path, nullptr); }

int panic_file_read_in(PanicInfo* info, const plat::PlatFolder& folder, const char* name) {
  std::memset(info, 0, sizeof *info);
  if (name == nullptr) return 0;
  const Parser parse = parser_for(name);
  return parse != nullptr ? read_with(info, folder, name, parse) : 0;
}

void panic_info_free(PanicInfo* info) {
  if (info == nullptr) return;
  heap_free(info->term);
  heap_free(info->cause);
  heap_free(info->message);
  heap_free(info->program);
  // With the pointers cleared, a second call frees nothing twice.
  std::memset(info, 0, sizeof *info);
}

// --- Text helpers ---------------------------------------------------------------------

int xml_entity_decode(const char* source, char* destination, size_t size, long length, int terminate) {
  if (source == nullptr || destination == nullptr || size == 0) return -1;
  const char* end = length < 0 ? source + std::strlen(source) : source + length;
  // One byte is held back for the terminator: size 4 leaves room for three characters, so "abc"
  // returns 3 while "abcd" returns -1 with "abc" in the buffer.
  const size_t room = terminate != 0 ? size - 1 : size;
  size_t out = 0;
  const char* p = source;
  while (p < end && *p != '\0') {
    if (out >= room) {
      if (terminate != 0) destination[out] = '\0';
      return -1;
    }
    // The default is to copy one byte as it stands; a branch below changes this only when it
    // recognises a complete reference. For "&amp;" the character is already right and only the
    // step grows.
    char c = *p;
    size_t used = 1;
    if (c == '&') {
      // Must be tested before the looser "&a" branch, which would otherwise take it.
      if (has_at(p, end, "&amp;")) {
        used = 5;
      } else if (end - p >= 2 && p[1] == 'a') {
        // "&a" not followed by 'm': an apostrophe, in the six characters of
        // "&apos;" or what is left of the source.
        c = '\'';
        used = static_cast<size_t>(end - p) < 6 ? static_cast<size_t>(end - p) : 6;
      } else if (has_at(p, end, "&lt;")) {
        c = '<';
        used = 4;
      } else if (has_at(p, end, "&gt;")) {
        c = '>';
        used = 4;
      } else if (has_at(p, end, "&quot;")) {
        c = '"';
        used = 6;
      } else if (end - p >= 6 && p[1] == '#' && p[2] == 'x' && hex_value(p[3]) >= 0 && hex_value(p[4]) >= 0 &&
                 p[5] == ';') {
        // "&#x41;" gives 4 * 16 + 1 = 65, the letter A.
        c = static_cast<char>(hex_value(p[3]) * 16 + hex_value(p[4]));
        used = 6;
      } else if (end - p >= 4 && p[1] == '#' && is_digit(p[2])) {
        const char* q = p + 2;
        int v = 0;
        while (q < end && is_digit(*q) && v <= 255) v = v * 10 + (*q++ - '0');
        // The digit loop stops as soon as v passes 255, so a long run of digits cannot overflow
        // it. "&#65;" gives 65 and takes five characters; "&#300;" is out of range, so its '&' is
        // copied and the rest follows as plain text.
        if (q < end && *q == ';' && v <= 255) {
          c = static_cast<char>(v);
          used = static_cast<size_t>(q + 1 - p);
        }
      }
    }
    destination[out++] = c;
    p += used;
  }
  if (terminate != 0) destination[out] = '\0';
  return static_cast<int>(out);
}

const char* mem_find(const char* text, const char* begin, const char* end) {
  const size_t n = std::strlen(text);
  // An empty text is never found, and a range shorter than the text ends here before any byte is
  // compared.
  if (n == 0 || begin == nullptr || end < begin || static_cast<size_t>(end - begin) < n) return nullptr;
  for (const char* p = begin; p + n <= end; ++p)
    if (*p == *text && std::memcmp(p, text, n) == 0) return p;
  return nullptr;
}

int xml_find_tags(const char* begin, const char* end, const char* name, const char** start_text,
                  const char** end_tag) {
  // Fits "</", a name of 63 characters, ">" and the terminator. A longer name would be cut and its
  // tag not matched, so names must stay within kPanicXmlNameChars.
  char tag[kPanicXmlNameChars + 4];
  std::snprintf(tag, sizeof tag, "<%s>", name);
  const char* s = mem_find(tag, begin, end);
  std::snprintf(tag, sizeof tag, "</%s>", name);
  const char* e = mem_find(tag, begin, end);
  // The 2 stands for '<' and '>': after "<term>" the text starts six characters on.
  if (start_text != nullptr) *start_text = s != nullptr ? s + std::strlen(name) + 2 : nullptr;
  if (end_tag != nullptr) *end_tag = e;
  return s != nullptr || e != nullptr ? 1 : 0;
}

int xml_first_tag(const char* begin, const char* end, char* buffer, size_t size) {
  for (const char* p = begin; p < end; ++p) {
    if (*p != '<' || p + 1 >= end || p[1] == '/') continue;
    const char* close = p + 1;
    while (close < end && *close != '>') ++close;
    // With no '>' left in the range, no later '<' could be closed either, so the search ends.
    if (close >= end) return 0;
    const char* name_end = p + 1;
    while (name_end < close && *name_end != ' ' && *name_end != '\t' && *name_end != '/') ++name_end;
    // The name stops at a blank, tab or slash: "<br/>" gives "br". An over-long name is cut to
    // fit, and a size of 0 reports the tag without writing.
    size_t n = static_cast<size_t>(name_end - (p + 1));
    if (size == 0) return 1;
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, p + 1, n);
    buffer[n] = '\0';
    return 1;
  }
  return 0;
}

const char* text_line_copy(const char* text, const char* end, char* buffer, size_t size) {
  // The end of the line is found before the copy is cut, so the return value skips the whole line
  // even when the buffer takes only part of it.
  const char* le = line_end(text, end);
  if (size > 0) {
    size_t n = static_cast<size_t>(le - text);
    if (n > size - 1) n = size - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
  }
  return skip_break(le, end);
}

}  // namespace vorn
