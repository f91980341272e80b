// Small text services: case-blind comparison through one folding table,
// bounded copying and formatting that always terminate, the environment,
// errno and the system's last error as one pair with a printable text,
// kernel-object names with the system id, path pieces and disk space.
#pragma once

#include <array>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace vorn {

// Case folding: "A" to "Z" map to "a" to "z"; every other byte to itself.
inline constexpr std::array<unsigned char, 256> kFoldTable = [] {
  std::array<unsigned char, 256> t{};
  for (int i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(i >= 'A' && i <= 'Z' ? i + 32 : i);
  return t;
}();

inline unsigned char text_fold_char(unsigned char c) { return kFoldTable[c]; }
// The table under the name the programs' code uses for it.
inline constexpr const std::array<unsigned char, 256>& case_fold_table = kFoldTable;

// folded a[i] - folded b[i] at the first difference; 0 when equal up to and
// including the terminator of a.
int text_casecmp(const char* a, const char* b);
// The same over at most n bytes, stopping after a terminator of a.
int text_ncasecmp(const char* a, const char* b, size_t n);
// The first place where pattern matches text case-blind. Both texts end at
// their given end character (not necessarily the zero byte). Null at once when
// text is empty; an empty pattern matches the first position.
const char* text_find_nocase(const char* text, char text_end, const char* pattern, char pattern_end);
const char* text_find_nocase2(const char* text, char text_end, const char* pattern, char pattern_end);

// Replaces every byte of text equal to from by to; returns how many were
// replaced (0 for null or an empty text).
size_t text_replace_char(char* text, char from, char to);

// What text_controls_mask puts in place of a control character.
inline constexpr char kTextControlShown = '?';

// Makes a text that another account wrote (a session's entry, a panic file,
// an event record) safe to show on a terminal or in a window: every byte of
// text[0, length) that a terminal takes as a control is replaced, in place,
// by kTextControlShown. Those are C0 (0x00-0x1F, with ESC), DEL (0x7F) and
// C1 (0x80-0x9F): a terminal of an 8-bit character set takes those bytes as
// controls themselves (0x9B as CSI), and in UTF-8 they are the second byte
// of every C1 code point and of the format characters U+2000-U+206F (the
// direction marks, overrides and isolates among them). Every other byte is
// kept, so the text keeps its length and a listing its columns. Returns the
// number of bytes replaced (0 for a null text).
size_t text_controls_mask(char* text, size_t length);

// Copies at most size - 1 characters and terminates when size > 0; returns the
// number of characters copied.
size_t strlcpy_len(char* dest, size_t size, const char* src);
size_t strlcpy_len2(char* dest, size_t size, const char* src);
// Copies src with its terminator; returns its length.
size_t text_copy_len(char* dest, const char* src);

// Formats into size bytes. The result is the length of the output when it
// fits with its terminator; otherwise (and when formatting fails other than
// with EINVAL) the buffer is cut and terminated and the result is size - 1
// (0 for size 0). A negative size writes nothing and gives 0; an EINVAL
// failure gives 0.
int snprintf_bounded(char* buf, long size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
int vsnprintf_bounded(char* buf, long size, const char* fmt, va_list ap) __attribute__((format(printf, 3, 0)));

// The environment. env_put builds "name=value" in a block that stays with the
// environment on success; an empty or null value removes the variable (the
// assignment "name=" removes it, as on the system the library was built for).
// Returns the assignment text, or null on failure. Callers set variables from
// one thread, at start-up or while starting children.
const char* env_get(const char* name);
const char* env_put(const char* name, size_t name_len, const char* value, size_t value_len);
// name, "=" and the formatted value (at most 8191 characters in all).
const char* env_putf(const char* name, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Appends (prepends) text to the variable unless its value already contains
// text case-blind; returns the current or new value, or null on failure.
const char* env_append(const char* name, size_t name_len, const char* text, size_t text_len);
const char* env_prepend(const char* name, size_t name_len, const char* text, size_t text_len);
// Takes a secret out of the environment: copies the value of name into out
// (size bytes, terminated), then overwrites the value's bytes where the
// environment holds them (the process's initial environment block, which
// /proc/<pid>/environ shows, or a block set later) and removes the variable,
// so neither the process's memory nor its children keep it. Returns true
// when the variable was set and its value fit (a value too long is removed
// all the same, and out is left empty).
bool env_take_secret(const char* name, char* out, size_t size);
// Overwrites n bytes at p with zeros, also where nothing reads them after.
void secret_wipe(void* p, size_t n);

// errno and the system's last error.
int get_errno();
void set_errno(int value);
// errno in the low 32 bits, the last error in the high 32 bits.
uint64_t errno_pair_get();
void errno_pair_set(int err, uint32_t system_error);
// A printable text for an errno value and a system error, in buf (always
// terminated when size > 0). Returns buf.
char* error_text(int err, uint32_t system_error, char* buf, size_t size);
// For a case that cannot occur: raises a breakpoint trap; never returns.
[[noreturn]] void trap_unreachable();

// The process-wide system id (from SYSTEMID; 0 when unset).
uint32_t sysid_get();
void sysid_set(uint32_t id);

// The name of a kernel object shared between processes: the prefix (dropped
// when prefix_len >= size), then the name, with "_SYSID_" and the system id in
// hexadecimal when the system id is not 0. Returns the length, or 0 when it
// does not fit.
size_t object_name(char* buf, size_t size, const char* name, const char* prefix, size_t prefix_len);

// Path pieces; "/" and "\" both separate.
int is_unc_path(const char* path);
const char* path_last_sep(const char* path);
// Cuts the last component off path in place (keeping a root separator); null
// when nothing but the root would remain or there is no separator.
char* path_strip_last(char* path);

// Space of the volume holding path, in kilobytes. The two word outputs are set
// to 0; remote is 1 for a network volume. Returns 0, or -1 when the space
// cannot be had (errno and last error set).
int disk_space(const char* path, uint64_t* avail_kb, uint32_t* word1, uint64_t* total_kb, uint32_t* word2,
               int* remote);

// ---- Fixed-width texts ---------------------------------------------------------
// Copies at most n bytes of source, up to its NUL, and NUL-terminates when
// fewer than n were copied.
void text_copy_n(char* destination, const char* source, int n);
// Copies n bytes of source (n cut to size; none when negative) and pads
// destination with blanks to size bytes. No terminator.
void text_copy_padded(char* destination, int size, const void* source, int n);
// The value of up to n decimal characters: blanks are skipped, the first other
// non-digit ends the number; 0 when n is not positive. A number beyond 32
// bits gives 4294967295 (never a wrapped, smaller number), which no count a
// reader accepts can be.
uint32_t parse_decimal_n(const char* text, int n);

// Name and path helpers of the channel layer and the file helpers.
inline constexpr size_t kPathMax = 260;  // path buffers: 260 bytes, 261 where filled by the system
// Whether c separates path components ("/" and "\" both do).
inline bool path_is_sep(char c) { return c == '/' || c == '\\'; }
// Whether path is absolute: it begins with a separator or a drive letter.
inline bool path_is_absolute(const char* path) { return path_is_sep(path[0]) || (path[0] != '\0' && path[1] == ':'); }
// 1 when text begins, case-blind, with "//./pipe/" or "\\.\pipe\" (a pipe name).
int is_pipe_name(const char* text);
// 1 when the last component of path begins with "###" (a scratch file).
int is_scratch_name(const char* path);
// A library-heap copy (heap_free) of text without its trailing blanks; null
// for null or when memory runs out.
char* text_dup_rtrim(const char* text);
// The absolute form of path in a library-heap text: a relative path is joined
// to the current directory with "\", trailing blanks go, "\" becomes "/" and a
// trailing "/" goes (except for the root). Null when the current directory
// cannot be had or the result would exceed 259 characters.
char* path_absolute(const char* path);

}  // namespace vorn
