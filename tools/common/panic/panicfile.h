// Panic files: what a session writes into the panic directory when it panics,
// and what the console reads back from them.
//
// A panic file is named "panic" + the session's process id + anything +
// ".txt" (older sessions: lines of text) or ".xml" (sessions of version 'T'
// and later). The console finds a partition's newest file and reads four
// facts from a file: the terminal, the cause, the panic message and the
// program.
//
// Panic files are outside data, written by the sessions at any time into a
// folder they may write, and read and deleted by a console running as root:
// - the folder is opened once and its files are reached relative to it by
//   names of one component: a name holding "/" or "\" (a Linux name may
//   hold "\", which paths here take as a separator) is not a panic file;
// - only regular files are listed, read or deleted: a symbolic link is never
//   followed (a session could otherwise show the console any file it may
//   read, or have it deleted), a FIFO is never waited on, and a file with
//   another name elsewhere (a hard link) is not read;
// - a file is read through one read-only mapping of at most its first
//   kPanicReadLimit bytes, and every scan is bounded by the mapping's end (a
//   file without a line break, or one that is all binary, ends the scan at
//   its last byte);
// - a file that another process cuts short while it is read gives the
//   failure result, as one that could not be mapped;
// - the file name's number must be the process id whole: "panic12x.txt"
//   belongs to process 12, "panic123.txt" does not.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/fs/plat_dirlist.h"

namespace vorn {

// The four facts of a panic file, each a heap text (heap_alloc) or null when
// not found. Free with panic_info_free.
struct PanicInfo {
  char* term;
  char* cause;
  char* message;
  char* program;
};

// One panic file found in the directory (a doubly linked list).
struct PanicNode {
  PanicNode* next;
  PanicNode* prev;
  char* name;          // heap text
  int64_t write_time;  // last change, seconds since 1970
};

// The facts of a text panic file lie within its first lines, each cut there.
inline constexpr int kPanicTextLines = 20;
inline constexpr size_t kPanicTextLineChars = 81;
// The longest element name the XML reader keeps.
inline constexpr size_t kPanicXmlNameChars = 63;
// The bytes of a panic file that are read: its first MiB (a panic report is
// a few kilobytes; facts beyond are not found).
inline constexpr uint64_t kPanicReadLimit = uint64_t{1} << 20;

// --- The panic directory ------------------------------------------------------

// Stores directory as the machine's panic directory (PanicDir under
// SOFTWARE\Wendmoor\VORN). 1 on success.
int panic_dir_set(const char* directory);
// Creates the key that holds PanicDir when it is missing (the console's
// registration does, so that a fresh installation can choose its panic
// directory): 1 when the key exists afterwards.
int panic_dir_key_create();

// Creates the panic directory for this account and the sessions' group
// alone (mode 02770 with the object group; plat_dir_create_group). 1 when it
// was made, 0 (last error set) when it exists already or cannot be made.
int panic_dir_create(const char* directory);

// --- Finding files ----------------------------------------------------------------

// The name pattern of a process's panic files: "panic<pid>*.xml" or
// "panic<pid>*.txt". 1 when it fitted buffer.
int panic_pattern_xml(char* buffer, size_t size, uint32_t pid);
int panic_pattern_txt(char* buffer, size_t size, uint32_t pid);
// The pattern of a partition's entry: .xml for a version byte above 'S', else
// .txt. 0 when the partition has no entry (or this process is not attached).
int panic_pattern_for(char* buffer, size_t size, int partition);

// 1 when name is a panic file of process pid with the extension ext (".txt"
// or ".xml"): it matches the pattern case-blind and the digits after "panic"
// are pid's whole (not followed by another digit).
int panic_name_matches(const char* name, uint32_t pid, const char* ext);

// The newest panic file of a partition's process in directory: its name is
// copied into name (when it fits size; name may be null), *count (when given)
// receives the number of that process's panic files. 1 when at least one
// exists, else 0 (also for an empty directory text, a missing directory, or a
// partition without an entry). The caller is attached to the segment. Entries
// of size 0, "." and "..", and symbolic links are passed over; of equal times
// the names decide (path_compare).
int panic_file_newest(int partition, const char* directory, char* name, size_t size, int* count);
// The same for the process an entry names (its process id and version byte),
// such as a copy kept of an entry that has since been cleared.
int panic_file_newest_of(const uint8_t* entry, const char* directory, char* name, size_t size, int* count);

// 1 when name is one of the console's panic files: it begins with "pan" and
// ends in ".txt" or ".xml" (case-blind), and is one path component.
int panic_name_listed(const char* name);

// 1 when name is a regular file of directory (one component, looked up in
// the folder without following a symbolic link), else 0.
int panic_file_is_file(const char* directory, const char* name);

// A new node for name, pushed at the head of *list; null when memory runs out.
PanicNode* panic_node_new(PanicNode** list, const char* name);
// Frees a list with its names.
void panic_list_free(PanicNode* list);

// --- Reading files -----------------------------------------------------------------

// Reads the facts of the file at path by its extension (case-blind): ".xml"
// the XML reader, ".txt" the text reader; a name without an extension is read
// as text when its base name contains "panic"; any other gives 0. 1 when the
// file could be opened and mapped (facts not found stay null), else 0 with
// info zeroed: also for anything but a regular file with one name (a
// symbolic link at the path's last component, a FIFO, a device, a folder).
// The path's folder is opened and the file read in it (panic_file_read_in).
int panic_file_read(PanicInfo* info, const char* path);
int panic_txt_read(PanicInfo* info, const char* path);
int panic_xml_read(PanicInfo* info, const char* path);
// The same for the entry name of a folder held open (a name of one
// component; any other gives 0).
int panic_file_read_in(PanicInfo* info, const plat::PlatFolder& folder, const char* name);

// The readers over bytes already in memory, [begin, end): the facts into info
// (zeroed first). The file readers map the file and call these.
void panic_txt_parse(PanicInfo* info, const char* begin, const char* end);
void panic_xml_parse(PanicInfo* info, const char* begin, const char* end);

// Frees the four texts and zeroes the record.
void panic_info_free(PanicInfo* info);

// --- Text helpers ---------------------------------------------------------------------

// Decodes XML references of source (length bytes; negative: up to its NUL)
// into destination (size bytes), stopping at the source's end or its first
// NUL, with a terminator when terminate is set. Returns the bytes written
// (without the terminator), or -1 when the destination filled before the
// source ended. "&amp;" '&', "&lt;" '<', "&gt;" '>', "&quot;" '"', "&a" with
// anything but 'm' after it an apostrophe (the six characters of "&apos;"
// taken, or what is left of the source), "&#x" two hexadecimal digits ";"
// and "&#" decimal digits (0-255) ";" that byte; any other '&' as it is.
int xml_entity_decode(const char* source, char* destination, size_t size, long length, int terminate);

// The first position of text (its length) in [begin, end), or null.
const char* mem_find(const char* text, const char* begin, const char* end);

// In [begin, end): *start_text the position after "<name>", *end_tag the
// position of "</name>" (either null when not there). 1 when either was
// found.
int xml_find_tags(const char* begin, const char* end, const char* name, const char** start_text,
                  const char** end_tag);

// The name of the first start tag (not an end tag) in [begin, end), cut to
// size - 1 characters; 1 when found.
int xml_first_tag(const char* begin, const char* end, char* buffer, size_t size);

// Copies the line at text (up to the first CR or LF, or end) into buffer, at
// most size - 1 characters, terminated; returns the start of the next line,
// after one CR, LF or CR LF (end when the text ends first).
const char* text_line_copy(const char* text, const char* end, char* buffer, size_t size);

}  // namespace vorn
