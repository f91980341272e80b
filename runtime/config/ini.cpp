// INI documents: the bounded line scanner, the parser over a mapped file, the
// node constructors, lookups and iterators, and the enciphered-name lookup.
//
// Lines end at LF. The scanner only ever looks at [start, end): the mapped
// file is not terminated, and a malformed line (a '[' without ']', a key
// without '=', a name with a blank inside) is skipped, never an error.
#include "runtime/config/ini.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "runtime/codec/base64.h"
#include "runtime/chan/channel.h"
#include "runtime/codec/des.h"
#include "runtime/base/decimal.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"

namespace vorn {
namespace {

// Hooks shared by the whole process. Allocator and deallocator each latch on their own, so a
// custom pair has to be installed together before the first allocation; otherwise blocks from one
// may reach the other.
std::atomic<IniAllocFn> g_alloc{nullptr};
std::atomic<IniFreeFn> g_free{nullptr};
std::atomic<const IniEncipheredNames*> g_names{nullptr};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The start of the line after the one holding p (end when it is the last).
const char* next_line(const char* p, const char* end) {
  // p must not lie past end, since the count is unsigned. With p at end the count is 0, memchr
  // finds nothing and end comes back.
  const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
  return lf != nullptr ? static_cast<const char*>(lf) + 1 : end;
}

// The line's LF, or end.
const char* line_end(const char* p, const char* end) {
  const void* lf = std::memchr(p, '\n', static_cast<size_t>(end - p));
  return lf != nullptr ? static_cast<const char*>(lf) : end;
}

// The source need not be terminated, so slices of the mapped file can be passed. The copy comes
// from ini_alloc and is released with ini_free_mem.
char* copy_text(const char* text, size_t length) {
  char* t = static_cast<char*>(ini_alloc(length + 1));
  if (t == nullptr) return nullptr;
  // memcpy may not be given a null pointer even for zero bytes, and ini_set_text lets null text of
  // length 0 through to here.
  if (length != 0) std::memcpy(t, text, length);
  t[length] = '\0';
  return t;
}

void free_keys(IniKey* key) {
  while (key != nullptr) {
    // The link is read first because the node holding it is freed below.
    IniKey* next = key->next;
    ini_free_mem(key->comment);
    ini_free_mem(key->name);
    ini_free_mem(key->value);
    ini_free_mem(key);
    key = next;
  }
}

// The comment that follows p and ends before the element's line at element,
// stored in *field (left null when there is none).
bool attach_comment(char** field, const char* p, const char* end) {
  size_t len = 0;
  const char* c = ini_scan_comment(p, end, &len);
  if (c == nullptr) return true;
  // Both pointers are non-null here, so false can only mean that memory ran out.
  return ini_set_text(field, c, len) == kIniOk;
}

// The decimal number of text: leading white space, an optional sign, then
// digits up to the first other character; a text without digits reads as 0,
// as atoi would. kInside with *out, or kAbove / kBelow with *out untouched
// for a number beyond the int range, which is never cut or wrapped into it.
// A missing text gives kInside with *out untouched.
DecimalRange read_int(const char* text, int* out) {
  if (text == nullptr) return DecimalRange::kInside;
  int64_t v = 0;
  const DecimalRange range = text_decimal_number(text, text + std::strlen(text), INT_MIN, INT_MAX, &v, nullptr);
  if (range == DecimalRange::kInside) *out = static_cast<int>(v);
  return range;
}

}  // namespace

// ---------------------------------------------------------------------------
// Allocation hooks.

IniAllocFn ini_set_alloc(IniAllocFn fn) {
  // The first non-null function wins for good. Later calls change nothing and return the one in
  // force, so a caller compares the result with what it passed. Null only asks, and gets null
  // while none is installed.
  IniAllocFn expected = nullptr;
  if (fn != nullptr && g_alloc.compare_exchange_strong(expected, fn)) return fn;
  return g_alloc.load();
}

IniFreeFn ini_set_free(IniFreeFn fn) {
  IniFreeFn expected = nullptr;
  if (fn != nullptr && g_free.compare_exchange_strong(expected, fn)) return fn;
  return g_free.load();
}

void* ini_alloc(size_t size) {
  IniAllocFn fn = g_alloc.load();
  if (fn == nullptr) {
    // The deallocator is latched before the allocator, so a thread that finds the default
    // allocator in place also finds a deallocator. When another thread installs a hook first,
    // ini_set_alloc returns that one and it is used.
    ini_set_free(heap_free);
    fn = ini_set_alloc(heap_alloc);
  }
  return fn(size);
}

void ini_free_mem(void* ptr) {
  // Accepting null lets half-built nodes be freed field by field without tests.
  if (ptr == nullptr) return;
  IniFreeFn fn = g_free.load();
  // Freeing latches the default too, after which ini_set_free can no longer install another
  // function.
  if (fn == nullptr) fn = ini_set_free(heap_free);
  fn(ptr);
}

// ---------------------------------------------------------------------------
// Building and freeing.

IniDocument* ini_new_document() {
  auto* doc = static_cast<IniDocument*>(ini_alloc(sizeof(IniDocument)));
  // Zeroing gives an empty section list, no path, no decoded block and an iterator at the first
  // section.
  if (doc != nullptr) std::memset(doc, 0, sizeof *doc);
  return doc;
}

// Appends at the tail, keeping file order. The node is linked only once its name is copied, so a
// failure leaves the document as it was. A repeated name makes a second section, which
// ini_find_section does not reach.
IniSection* ini_add_section(IniDocument* doc, const char* name, size_t length) {
  if (doc == nullptr || name == nullptr) return nullptr;
  auto* s = static_cast<IniSection*>(ini_alloc(sizeof(IniSection)));
  if (s == nullptr) return nullptr;
  std::memset(s, 0, sizeof *s);
  s->name = copy_text(name, length);
  if (s->name == nullptr) {
    ini_free_mem(s);
    return nullptr;
  }
  if (doc->last != nullptr)
    doc->last->next = s;
  else
    doc->first = s;
  doc->last = s;
  return s;
}

// Works like ini_add_section, within one section. The value stays null until ini_set_value is
// called, so readers must expect a key without a value.
IniKey* ini_add_key(IniSection* section, const char* name, size_t length) {
  if (section == nullptr || name == nullptr) return nullptr;
  auto* k = static_cast<IniKey*>(ini_alloc(sizeof(IniKey)));
  if (k == nullptr) return nullptr;
  std::memset(k, 0, sizeof *k);
  k->name = copy_text(name, length);
  if (k->name == nullptr) {
    ini_free_mem(k);
    return nullptr;
  }
  if (section->last_key != nullptr)
    section->last_key->next = k;
  else
    section->first_key = k;
  section->last_key = k;
  return k;
}

int ini_set_text(char** field, const char* text, size_t length) {
  if (field == nullptr || (text == nullptr && length != 0)) return kIniNullArgument;
  // The copy is made before the old text is freed: on failure the field keeps its content, and
  // text may even point into the old string. Null text of length 0 stores an empty string, not
  // null.
  char* t = copy_text(text, length);
  if (t == nullptr) return kIniNoMemory;
  ini_free_mem(*field);
  *field = t;
  return kIniOk;
}

int ini_set_value(IniKey* key, const char* text, size_t length) {
  return key == nullptr ? kIniNullArgument : ini_set_text(&key->value, text, length);
}

int ini_set_name(IniKey* key, const char* name, size_t length) {
  return key == nullptr ? kIniNullArgument : ini_set_text(&key->name, name, length);
}

// The document's first and last pointers are not reset, so a caller that keeps the document must
// do that itself.
void ini_free_sections(IniSection* first) {
  while (first != nullptr) {
    IniSection* next = first->next;
    free_keys(first->first_key);
    ini_free_mem(first->comment);
    ini_free_mem(first->name);
    ini_free_mem(first);
    first = next;
  }
}

void ini_free(IniDocument* doc) {
  if (doc == nullptr) return;
  ini_free_sections(doc->first);
  ini_free_mem(doc->path);
  // This block came from ini_alloc, so it goes back through the same hooks as the nodes.
  ini_free_mem(doc->decoded);
  ini_free_mem(doc);
}

// ---------------------------------------------------------------------------
// Scanner and parser.

const char* ini_scan_section(const char* p, const char* end, const char** name, size_t* name_len, const char** next) {
  // p must be at the start of a line, as only the first byte of each line is tested. The name is
  // an unterminated slice of the input, and text after the bracket is ignored: "[main] x" gives
  // "main", length 4. Without a header the three outputs stay untouched.
  for (const char* q = p; q < end; q = next_line(q, end)) {
    if (*q != '[') continue;
    const char* le = line_end(q, end);
    // The search stops at this line's end, so a bracket on a later line cannot close the header.
    const void* close = std::memchr(q + 1, ']', static_cast<size_t>(le - (q + 1)));
    if (close == nullptr || close == q + 1) continue;  // "[bad" and "[]" are not headers
    *name = q + 1;
    *name_len = static_cast<size_t>(static_cast<const char*>(close) - (q + 1));
    *next = le < end ? le + 1 : end;
    return q;
  }
  return nullptr;
}

const char* ini_scan_key(const char* p, const char* end, size_t* name_len, const char** next) {
  for (const char* q = p; q < end; q = next_line(q, end)) {
    // Null with *next on the '[' tells the parser to try a header there; null with *next at end
    // means the input is used up. A malformed header stops the scan too, so the keys after it join
    // no section.
    if (*q == '[') {
      *next = q;
      return nullptr;
    }
    // A key must begin in the first column; an indented line is passed over.
    if (*q == '#' || is_blank(*q)) continue;
    const char* le = line_end(q, end);
    // In "width = 80" n stops after 5 characters and eq moves on to the '='. In "my key=1" eq
    // lands on 'k', so the line is skipped. A line starting with '=' is accepted with an empty
    // name.
    const char* n = q;
    while (n < le && *n != '=' && !is_blank(*n)) ++n;
    const char* eq = n;
    while (eq < le && is_blank(*eq)) ++eq;
    if (eq >= le || *eq != '=') continue;  // no '=' or a blank inside the name
    *name_len = static_cast<size_t>(n - q);
    *next = le < end ? le + 1 : end;
    return q;
  }
  *next = end;
  return nullptr;
}

// Blank lines before the comment are dropped and those between '#' lines are kept. If the first
// other line does not start with '#', there is no comment.
const char* ini_scan_comment(const char* p, const char* end, size_t* len) {
  const char* q = p;
  while (q < end && (*q == '\n' || *q == '\r')) q = next_line(q, end);
  if (q >= end || *q != '#') return nullptr;
  const char* start = q;
  const char* last = q;
  while (q < end) {
    if (*q == '#') {
      // Remembering the end of the latest '#' line leaves trailing blank lines out. The end is the
      // LF, so with CRLF input the final CR belongs to the comment.
      last = line_end(q, end);
    } else if (*q != '\n' && *q != '\r') {
      break;
    }
    q = next_line(q, end);
  }
  *len = static_cast<size_t>(last - start);
  return start;
}

// Stops at CR as well as LF, so CRLF input leaves no CR in the value. Blanks are kept: "k = v" has
// the value " v".
size_t ini_scan_value(const char* p, const char* end) {
  const char* q = p;
  while (q < end && *q != '\r' && *q != '\n') ++q;
  return static_cast<size_t>(q - p);
}

// Alternates between the two scanners: find a header, then take keys until the next '[' or the
// end. Lines before the first header yield no keys. When memory runs out, doc keeps what was built
// so far and the caller must free it.
int ini_parse(const char* start, const char* end, IniDocument* doc) {
  if (doc == nullptr || (start == nullptr && end != nullptr) || end < start) return kIniNullArgument;
  const char* p = start;
  // Kept apart from p because p alone advances to the '[' that ends a section. The text between
  // the last key and that header is then still searched for the new section's comment.
  const char* prev_end = start;  // where the previous element ended
  for (;;) {
    const char* name = nullptr;
    size_t name_len = 0;
    const char* next = nullptr;
    const char* header = ini_scan_section(p, end, &name, &name_len, &next);
    if (header == nullptr) return kIniOk;
    IniSection* s = ini_add_section(doc, name, name_len);
    if (s == nullptr || !attach_comment(&s->comment, prev_end, header)) return kIniNoMemory;
    prev_end = p = next;
    for (;;) {
      size_t key_len = 0;
      const char* line = ini_scan_key(p, end, &key_len, &next);
      if (line == nullptr) {
        p = next;  // a '[' line or the end
        break;
      }
      IniKey* k = ini_add_key(s, line, key_len);
      if (k == nullptr) return kIniNoMemory;
      // Cannot be null: ini_scan_key accepted the line only after finding '=' behind the name, and
      // next lies beyond it.
      const char* value = static_cast<const char*>(std::memchr(line + key_len, '=', static_cast<size_t>(next - line)));
      ++value;
      // "k=" stores an empty string, so a parsed key has a non-null value.
      if (ini_set_value(k, value, ini_scan_value(value, end)) != kIniOk) return kIniNoMemory;
      if (!attach_comment(&k->comment, prev_end, line)) return kIniNoMemory;
      prev_end = p = next;
    }
  }
}

// ---------------------------------------------------------------------------
// Loading.

IniDocument* ini_load_channel(Channel* ch) {
  // Takes over ch: once it is non-null, it is closed whether or not mapping and parsing succeed.
  if (ch == nullptr) return nullptr;
  // Zeroed because mapping_close receives it even when the mapping failed.
  FileMapping m{};
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  IniDocument* doc = nullptr;
  if (chan_map_readonly(ch, &m, &begin, &end)) {
    doc = ini_new_document();
    if (doc != nullptr) {
      int rc = ini_parse(reinterpret_cast<const char*>(begin), reinterpret_cast<const char*>(end), doc);
      // A file cut short by another process while we read it is no document.
      if (rc != kIniOk || chan_map_damaged(begin)) {
        ini_free(doc);
        doc = nullptr;
      }
    }
  }
  // The nodes hold copies of the text, so the document outlives the mapping.
  mapping_close(&m);
  chan_close(ch);
  return doc;
}

// With create set, a file that cannot be opened gives an empty document. One that opens but cannot
// be mapped or parsed still gives null.
IniDocument* ini_load(const char* path, int create) {
  if (path == nullptr) return nullptr;
  IniDocument* doc = nullptr;
  Channel* ch = chan_open(path, CHAN_O_RDONLY | CHAN_O_BINARY, 0, nullptr);
  if (ch != nullptr) {
    doc = ini_load_channel(ch);
  } else if (create) {
    doc = ini_new_document();
  }
  if (doc == nullptr) return nullptr;
  doc->create = static_cast<uint32_t>(create);
  doc->path = copy_text(path, std::strlen(path));
  if (doc->path == nullptr) {
    ini_free(doc);
    return nullptr;
  }
  ini_lookup_enciphered(doc);
  return doc;
}

// Only the pointer is kept, so the structure must stay alive while documents are being loaded.
// Null turns the lookup off.
void ini_set_enciphered_names(const IniEncipheredNames* names) { g_names.store(names); }

// Two independent lookups: section_a only sets a flag, while section_b and key_c lead to a Base64
// value that is decoded into the document. Any failure returns quietly and leaves an earlier
// decoded block in place.
void ini_lookup_enciphered(IniDocument* doc) {
  const IniEncipheredNames* names = g_names.load();
  if (doc == nullptr || names == nullptr) return;
  char name[256];
  if (names->section_a != nullptr &&
      des_decipher_name(names->section_a, names->section_a_len, name, sizeof name) != nullptr &&
      ini_find_section(doc, name) != nullptr) {
    doc->flags |= kIniFlagSectionA;
  }
  if (names->section_b == nullptr || names->key_c == nullptr) return;
  if (des_decipher_name(names->section_b, names->section_b_len, name, sizeof name) == nullptr) return;
  // The section is resolved before the buffer is reused for the key's name.
  const IniSection* b = ini_find_section(doc, name);
  if (b == nullptr || des_decipher_name(names->key_c, names->key_c_len, name, sizeof name) == nullptr) return;
  IniKey* c = ini_find_key(b, name);
  if (c == nullptr || c->value == nullptr) return;
  // Set as soon as the key is found, before decoding; decoded_present is what tells that a block
  // exists.
  c->marks |= kIniKeyDecoded;
  size_t len = std::strlen(c->value);
  long size = base64_decoded_size(len, c->value);
  if (size <= 0 || size > static_cast<long>(UINT32_MAX) - 1) return;
  auto* block = static_cast<uint8_t*>(ini_alloc(static_cast<size_t>(size) + 1));
  if (block == nullptr) return;
  size_t n = base64_decode(c->value, block, static_cast<size_t>(size) + 1, static_cast<long>(len), 1);
  if (n == 0) {
    ini_free_mem(block);
    return;
  }
  // The previous block goes only after the new one is complete, so the lookup can be repeated.
  ini_free_mem(doc->decoded);
  doc->decoded = block;
  doc->decoded_len = static_cast<uint32_t>(n);
  doc->decoded_present = 1;
}

// ---------------------------------------------------------------------------
// Lookups.

IniSection* ini_find_section(const IniDocument* doc, const char* name) {
  if (doc == nullptr || name == nullptr) return nullptr;
  for (IniSection* s = doc->first; s != nullptr; s = s->next) {
    if (text_casecmp(s->name, name) == 0) return s;
  }
  return nullptr;
}

// A null section gives null, so the result of ini_find_section can be passed in unchecked. Of
// several keys with one name, the first in file order is returned.
IniKey* ini_find_key(const IniSection* section, const char* name) {
  if (section == nullptr || name == nullptr) return nullptr;
  for (IniKey* k = section->first_key; k != nullptr; k = k->next) {
    if (text_casecmp(k->name, name) == 0) return k;
  }
  return nullptr;
}

// A null document or section name is reported as kIniNoSection and a null key name as kIniNoKey.
int ini_find(const IniDocument* doc, const char* section, const char* key, IniKey** out) {
  if (out == nullptr) return kIniNullArgument;
  *out = nullptr;
  const IniSection* s = ini_find_section(doc, section);
  if (s == nullptr) return kIniNoSection;
  *out = ini_find_key(s, key);
  return *out != nullptr ? kIniOk : kIniNoKey;
}

// The pointer belongs to the key and dies when the value is replaced or the document freed. A
// missing key and a key without a value look the same.
const char* ini_get_value(const IniSection* section, const char* name) {
  const IniKey* k = ini_find_key(section, name);
  return k != nullptr ? k->value : nullptr;
}

char* ini_get_value_copy(const IniSection* section, const char* name) {
  const char* v = ini_get_value(section, name);
  // Made by heap_strdup, not through the hooks, so with custom hooks installed it must not go to
  // ini_free_mem.
  return v != nullptr ? heap_strdup(v) : nullptr;
}

// *size is the room on entry and the size needed, terminator included, on return; a null buffer
// only asks for it. For "abc" and room 3 the buffer gets "ab", *size becomes 4 and the result is
// kIniBufferTooSmall. If the lookup fails, both stay untouched.
int ini_get_value_buffer(const IniDocument* doc, const char* section, const char* key, char* buffer, size_t* size) {
  if (size == nullptr) return kIniNullArgument;
  IniKey* k = nullptr;
  int rc = ini_find(doc, section, key, &k);
  if (rc != kIniOk) return rc;
  if (k->value == nullptr) {
    // Size 0 marks a key without a value; an empty value reports 1.
    if (buffer != nullptr && *size > 0) buffer[0] = '\0';
    *size = 0;
    return kIniOk;
  }
  size_t need = std::strlen(k->value) + 1;
  if (buffer == nullptr) {
    *size = need;
    return kIniOk;
  }
  if (*size >= need) {
    std::memcpy(buffer, k->value, need);
    *size = need;
    return kIniOk;
  }
  // With no room at all, *size - 1 would wrap round to a huge count.
  if (*size > 0) {
    std::memcpy(buffer, k->value, *size - 1);
    buffer[*size - 1] = '\0';
  }
  *size = need;
  return kIniBufferTooSmall;
}

int ini_get_int(const IniSection* section, const char* name) {
  int v = 0;
  return read_int(ini_get_value(section, name), &v) == DecimalRange::kInside ? v : 0;
}

// def covers a missing key or value and a number outside the int range. Text without digits still
// gives 0.
int ini_get_int_default(const IniSection* section, const char* name, int def) {
  int v = def;
  return read_int(ini_get_value(section, name), &v) == DecimalRange::kInside ? v : def;
}

// The cap applies to the default too: def 50 with cap 10 gives 10 for a missing key. There is no
// lower limit, so negative numbers pass.
int ini_get_int_capped(const IniSection* section, const char* name, int def, int cap) {
  int v = def;
  const DecimalRange range = read_int(ini_get_value(section, name), &v);
  // A number above the int range is above every cap.
  if (range == DecimalRange::kAbove) return cap;
  if (range == DecimalRange::kBelow) v = def;
  return v < cap ? v : cap;
}

// Only the number 1 counts, so "yes" and "2" are false, while "1x" is true because reading stops
// at the first non-digit.
bool ini_get_flag(const IniSection* section, const char* name) { return ini_get_int(section, name) == 1; }

// Reads up to a comma, a space or the end: "12,34" gives 12. Signs, a leading space and an "0x"
// prefix are refused, and *out is 0 after any failure.
int ini_parse_number(const char* text, uint32_t* out, int base) {
  if (out == nullptr) return kIniNullArgument;
  *out = 0;
  if (text == nullptr || (base != 10 && base != 16)) return kIniNotANumber;
  uint64_t v = 0;
  const char* p = text;
  for (; *p != '\0' && *p != ',' && *p != ' '; ++p) {
    int d;
    char c = *p;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return kIniNotANumber;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Tested after each digit, so the 64-bit value cannot wrap. For "4294967296" the first nine
    // digits give 429496729, and the last makes 4294967296, one above the limit.
    if (v > UINT32_MAX) return kIniNotANumber;
  }
  if (p == text) return kIniNotANumber;
  *out = static_cast<uint32_t>(v);
  return kIniOk;
}

// The part before the first '!' counts: "QUJD!x" gives length 4. *text points into the key's own
// value and is not terminated at that length.
size_t ini_key_value_part(const IniKey* key, const char** text) {
  if (text != nullptr) *text = nullptr;
  if (key == nullptr || key->value == nullptr) return 0;
  if (text != nullptr) *text = key->value;
  const char* bang = std::strchr(key->value, '!');
  return bang != nullptr ? static_cast<size_t>(bang - key->value) : std::strlen(key->value);
}

size_t ini_get_base64(const IniSection* section, const char* name, uint8_t** block) {
  if (block == nullptr) return 0;
  *block = nullptr;
  const char* text = nullptr;
  size_t len = ini_key_value_part(ini_find_key(section, name), &text);
  long size = base64_decoded_size(len, text);
  if (len == 0 || size <= 0) return 0;
  // Taken from heap_alloc whatever hooks are installed, unlike the document's decoded block; the
  // caller owns it.
  auto* out = static_cast<uint8_t*>(heap_alloc(static_cast<size_t>(size) + 1));
  if (out == nullptr) return 0;
  size_t n = base64_decode(text, out, static_cast<size_t>(size) + 1, static_cast<long>(len), 1);
  if (n == 0) {
    heap_free(out);
    return 0;
  }
  *block = out;
  return n;
}

// Returns the rest of the name behind the prefix: for a section "port7" and the prefix "port", a
// pointer to "7". A name equal to the prefix gives an empty string, not null.
const char* ini_section_prefix(const IniSection* section, const char* text, size_t length) {
  if (section == nullptr || text == nullptr) return nullptr;
  // Keeps name + length from pointing past the terminator.
  if (std::strlen(section->name) < length) return nullptr;
  return text_ncasecmp(section->name, text, length) == 0 ? section->name + length : nullptr;
}

// Reads YYYYMMDD as local midnight and ignores what follows the eighth digit. "20240315" gives
// tm_year 124, tm_mon 2 and tm_mday 15.
time_t ini_date_value(const char* text) {
  if (text == nullptr) return -1;
  int digits[8];
  for (int i = 0; i < 8; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;  // stops at the terminator too
    digits[i] = text[i] - '0';
  }
  int year = digits[0] * 1000 + digits[1] * 100 + digits[2] * 10 + digits[3];
  int month = digits[4] * 10 + digits[5];
  int day = digits[6] * 10 + digits[7];
  // The day is not checked against the month; mktime carries the excess over, so 20230230 becomes
  // 2 March 2023.
  if (month < 1 || month > 12 || day < 1 || day > 31) return -1;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  // Lets mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  return mktime(&tm);
}

// ---------------------------------------------------------------------------
// Iteration.

int ini_next_section(IniDocument* doc, IniSection** out) {
  // The position is an index kept in the document, so each call walks from the head and nested
  // walks over one document disturb each other. At the end it does not advance, so a section
  // appended later is still delivered.
  if (doc == nullptr || out == nullptr) return kIniNullArgument;
  IniSection* s = doc->first;
  for (uint32_t i = 0; s != nullptr && i < doc->section_pos; ++i) s = s->next;
  *out = s;
  if (s == nullptr) return kIniNoMoreSections;
  ++doc->section_pos;
  return kIniOk;
}

void ini_rewind(IniDocument* doc) {
  // Key positions are kept in the sections and are not reset here.
  if (doc != nullptr) doc->section_pos = 0;
}

int ini_next_key(IniSection* section, IniKey** out) {
  if (section == nullptr || out == nullptr) return kIniNullArgument;
  IniKey* k = section->first_key;
  for (uint32_t i = 0; k != nullptr && i < section->key_pos; ++i) k = k->next;
  *out = k;
  if (k == nullptr) return kIniNoMoreKeys;
  ++section->key_pos;
  return kIniOk;
}

// Shares key_pos with ini_next_key, so a match also moves that iteration past the keys skipped.
// With keys a, b, a, searching for "a" finds index 0, then index 2, then nothing. A failed search
// leaves the position alone, so another name can be tried from the same place.
int ini_next_key_named(IniSection* section, IniKey** out, const char* name) {
  if (section == nullptr || out == nullptr || name == nullptr) return kIniNullArgument;
  *out = nullptr;
  IniKey* k = section->first_key;
  uint32_t i = 0;
  for (; k != nullptr && i < section->key_pos; ++i) k = k->next;
  for (; k != nullptr; k = k->next, ++i) {
    if (text_casecmp(k->name, name) == 0) {
      *out = k;
      section->key_pos = i + 1;
      return kIniOk;
    }
  }
  return kIniNoMoreKeys;
}

}  // namespace vorn
