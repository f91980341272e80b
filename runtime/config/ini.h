// INI documents: sections of "key=value" lines with '#' comments, parsed from
// a whole file mapped read-only, then looked up and iterated. There is no
// writer.
//
// Every node and text of a document comes from two process-wide hooks
// (ini_set_alloc, ini_set_free); every text is its own NUL-terminated copy.
// A hook once installed is never replaced; the first allocation or free made
// without one installs the library heap's pair (heap_alloc, heap_free), so
// no call reaches a missing hook.
//
// Comments stay with the element that follows them: the run of '#' lines
// (with empty lines among them) that comes first after the previous element.
//
// Operations return small result codes (kIni*), or a node or text / null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace vorn {

struct Channel;

// Result codes.
inline constexpr int kIniOk = 0;
inline constexpr int kIniBufferTooSmall = 1;
inline constexpr int kIniNoSection = 4;
inline constexpr int kIniNoKey = 5;
inline constexpr int kIniNoMoreSections = 7;
inline constexpr int kIniNoMoreKeys = 8;
inline constexpr int kIniNotANumber = 9;
inline constexpr int kIniNoMemory = 10;
inline constexpr int kIniNullArgument = 12;

// IniKey::marks: set on the key that the enciphered-name lookup decoded.
inline constexpr uint32_t kIniKeyDecoded = 0x1;
// IniDocument::flags: the enciphered section A is present.
inline constexpr uint32_t kIniFlagSectionA = 0x4;

struct IniKey {
  char* comment;  // or null
  char* name;
  char* value;  // or null (a key built without a value)
  uint32_t marks;
  IniKey* next;
};

struct IniSection {
  uint32_t key_pos;  // ini_next_key's position; the caller resets it
  char* comment;     // or null
  char* name;
  IniKey* first_key;
  IniKey* last_key;
  IniSection* next;
};

struct IniDocument {
  uint32_t create;       // ini_load's create argument
  uint32_t section_pos;  // ini_next_section's position
  char* path;            // the path loaded from, or null
  IniSection* first;
  IniSection* last;
  uint8_t* decoded;  // the enciphered-name lookup's decoded block (NUL-terminated), or null
  uint32_t decoded_len;
  uint32_t decoded_present;  // 1 when a block of at least one byte was decoded
  uint32_t flags;            // kIniFlag*
};

// Allocation hooks. Each installs fn when no hook is installed yet and returns
// the hook in force.
using IniAllocFn = void* (*)(size_t size);
using IniFreeFn = void (*)(void* ptr);
IniAllocFn ini_set_alloc(IniAllocFn fn);
IniFreeFn ini_set_free(IniFreeFn fn);
void* ini_alloc(size_t size);
void ini_free_mem(void* ptr);

// A zeroed document, or null.
IniDocument* ini_new_document();
// A new section (key) with a copy of length characters of name, appended;
// null when memory runs out or the owner is null.
IniSection* ini_add_section(IniDocument* doc, const char* name, size_t length);
IniKey* ini_add_key(IniSection* section, const char* name, size_t length);
// Replace a text by a copy of length characters of text (the old one freed):
// kIniOk, kIniNoMemory (the old text kept), kIniNullArgument.
int ini_set_text(char** field, const char* text, size_t length);
int ini_set_value(IniKey* key, const char* text, size_t length);
int ini_set_name(IniKey* key, const char* name, size_t length);

// Parses [start, end) into doc, appending its sections: kIniOk, kIniNoMemory
// (the caller frees the partial document), kIniNullArgument. Never reads
// outside [start, end); the text need not be terminated.
int ini_parse(const char* start, const char* end, IniDocument* doc);
// Loads and parses the file at path, then runs the enciphered-name lookup.
// A file that does not open gives null, or an empty document when create is
// set; a file that opens but cannot be mapped (an empty one) or parsed, or
// out of memory, gives null. Free with ini_free.
IniDocument* ini_load(const char* path, int create);
// Maps the open channel read-only, parses it and closes the channel (in
// every case). The document, or null.
IniDocument* ini_load_channel(Channel* ch);
// Frees every node and text, the path, the decoded block and the document.
// Null is accepted.
void ini_free(IniDocument* doc);
void ini_free_sections(IniSection* first);

// Names of the enciphered-name lookup, each stored DES-enciphered with the
// name key (des_encipher_name): a section A whose presence sets
// kIniFlagSectionA, and a section B with a key C whose value is base64. A
// null name skips the part that needs it. The record must outlive its use.
struct IniEncipheredNames {
  const uint8_t* section_a;
  size_t section_a_len;
  const uint8_t* section_b;
  size_t section_b_len;
  const uint8_t* key_c;
  size_t key_c_len;
};
// Installs the names (null: none, the default, so the lookup finds nothing).
void ini_set_enciphered_names(const IniEncipheredNames* names);
// When section A exists, sets kIniFlagSectionA; when section B has a key C
// whose whole value decodes from base64 to at least one byte, keeps the
// block (decoded, decoded_len, decoded_present = 1) and marks the key.
void ini_lookup_enciphered(IniDocument* doc);

// Lookups; names compare case-blind and the first match wins.
IniSection* ini_find_section(const IniDocument* doc, const char* name);
IniKey* ini_find_key(const IniSection* section, const char* name);
// kIniOk with *out set, kIniNoSection or kIniNoKey (*out null).
int ini_find(const IniDocument* doc, const char* section, const char* key, IniKey** out);
// The value, or null when the key is missing or has none.
const char* ini_get_value(const IniSection* section, const char* name);
// A heap_alloc copy of the value (heap_free), or null.
char* ini_get_value_copy(const IniSection* section, const char* name);
// Copies the value into buffer. *size in: the buffer's size; out: the value's
// length + 1 (0 for a key without value, which copies an empty text). A
// buffer too small gets *size - 1 characters and a NUL (nothing for size 0)
// and kIniBufferTooSmall; a null buffer only sets *size. kIniNoSection,
// kIniNoKey, kIniNullArgument (null size).
int ini_get_value_buffer(const IniDocument* doc, const char* section, const char* key, char* buffer, size_t* size);
// The value as a decimal number (leading blanks and sign allowed, the digits
// up to the first other character; none read as 0), 0 when missing or when
// the number is beyond the int range (never cut or wrapped into it).
int ini_get_int(const IniSection* section, const char* name);
// The number, or def when the key is missing, has no value or its number is
// beyond the int range.
int ini_get_int_default(const IniSection* section, const char* name, int def);
// The smaller of ini_get_int_default and cap; cap for a number above the int
// range.
int ini_get_int_capped(const IniSection* section, const char* name, int def, int cap);
// True when the value reads as the number 1.
bool ini_get_flag(const IniSection* section, const char* name);
// The characters of text before its end, the first ',' or the first ' ' must
// be one or more digits of base (10 or 16): kIniOk with *out the number;
// otherwise (also when it exceeds 32 bits) *out = 0 and kIniNotANumber.
int ini_parse_number(const char* text, uint32_t* out, int base);
// The key's value in *text and the length of its part before the first '!'
// (the whole length when there is none); 0 and null for no value or key.
size_t ini_key_value_part(const IniKey* key, const char** text);
// The value's part before its first '!' decoded from base64 into a new
// heap_alloc block of the decoded length + 1, NUL-terminated (*block; free
// with heap_free). Returns the length, 0 (*block null) when the key is
// missing, the part is empty, its length is not a multiple of 4 or memory runs
// out.
size_t ini_get_base64(const IniSection* section, const char* name, uint8_t** block);
// The rest of the section's name after its first length characters when they
// equal text case-blind; null otherwise (also when the name is shorter).
const char* ini_section_prefix(const IniSection* section, const char* text, size_t length);
// "YYYYMMDD..." as the calendar time of local midnight of that day (daylight
// saving decided by the system); -1 when the first 8 characters are not all
// digits or the date cannot be represented.
time_t ini_date_value(const char* text);

// Iteration. ini_next_section: the section at the document's position,
// advancing it (kIniOk, kIniNoMoreSections; kIniNullArgument for null).
int ini_next_section(IniDocument* doc, IniSection** out);
void ini_rewind(IniDocument* doc);
// The key at the section's position, advancing it: kIniOk, kIniNoMoreKeys,
// kIniNullArgument for a null section.
int ini_next_key(IniSection* section, IniKey** out);
// From the position on, the next key of that name; the position moves past
// it. kIniOk, kIniNoMoreKeys, kIniNullArgument.
int ini_next_key_named(IniSection* section, IniKey** out, const char* name);

// The parser's scanner steps, each over [p, end).
// The next section header line at or after p (a line starting with '['
// with a ']' on it and at least one character between): its line start, or
// null. *name and *name_len give its name, *next the start of the next line
// (or end).
const char* ini_scan_section(const char* p, const char* end, const char** name, size_t* name_len, const char** next);
// The next key line at or after p and before the next line starting with '[':
// its line start, or null (then *next is where the section ends). *name_len
// is the name's length; *next the start of the next line.
const char* ini_scan_key(const char* p, const char* end, size_t* name_len, const char** next);
// The comment block that follows p (after empty lines): its start (a '#')
// with *len its length, or null.
const char* ini_scan_comment(const char* p, const char* end, size_t* len);
// The length of the value that starts at p: up to CR, LF or end.
size_t ini_scan_value(const char* p, const char* end);

}  // namespace vorn
