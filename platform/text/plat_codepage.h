// Code pages: the system's conversions between narrow text and UTF-16
// (MultiByteToWideChar, WideCharToMultiByte, GetCPInfoEx) over glibc's
// iconv(3), and iconv(3) itself for converters that name their own character
// set.
//
// Linux has no code pages: narrow text is whatever the program says it is.
// The conversions therefore take the Windows code-page numbers and map each
// to the iconv character set of the same table:
//
//   code page                     character set
//   0 (ANSI), 3 (thread ANSI)     the ANSI code page setting (below)
//   1 (OEM)                       CP437
//   874                           CP874 (Thai)
//   932                           CP932 (Japanese, double-byte)
//   936                           CP936 (Simplified Chinese, double-byte)
//   949                           CP949 (Korean, double-byte)
//   950                           CP950 (Traditional Chinese, double-byte)
//   1250 to 1258                  CP1250 to CP1258
//   65001                         UTF-8
//
// The ANSI code page is the setting VORN_ANSI_CODE_PAGE (a decimal number of
// the table other than 0, 1 or 3); unset or anything else gives 1252, or,
// in a process that asked for it (plat_ansi_code_page_follow_locale), 65001
// while the locale's character set is UTF-8.
//
// What holds, as with the Windows calls:
// - An input length of -1 converts the text up to and including its
//   terminator; an output size of 0 asks for the size needed. An output that
//   is too small gives 0 with ERROR_INSUFFICIENT_BUFFER (its contents are then
//   undefined); a bad argument or an unknown code page 0 with
//   ERROR_INVALID_PARAMETER.
// - Narrow to wide: a byte or sequence the code page does not define becomes
//   U+FFFD, one for each byte skipped, unless kMbErrInvalidChars is given:
//   then the call fails with ERROR_NO_UNICODE_TRANSLATION.
// - Wide to narrow: a character the code page cannot express (a surrogate
//   pair counts as one) becomes the default character (the caller's, else the
//   code page's "?") and sets *used_default. For UTF-8 the default character
//   and used_default must be null (ERROR_INVALID_PARAMETER otherwise) and a
//   lone surrogate becomes U+FFFD, or fails with ERROR_NO_UNICODE_TRANSLATION
//   under kWcErrInvalidChars.
// Every call is safe in several threads (iconv descriptors are per thread).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

inline constexpr uint32_t CP_ACP = 0;
inline constexpr uint32_t CP_OEMCP = 1;
inline constexpr uint32_t CP_THREAD_ACP = 3;
inline constexpr uint32_t CP_UTF8 = 65001;

inline constexpr uint32_t ERROR_NO_UNICODE_TRANSLATION = 1113;

namespace plat {

inline constexpr uint32_t kMbErrInvalidChars = 0x08;  // MB_ERR_INVALID_CHARS
inline constexpr uint32_t kWcErrInvalidChars = 0x80;  // WC_ERR_INVALID_CHARS
inline constexpr uint32_t kDefaultAnsiCodePage = 1252;

// What GetCPInfoExA tells about a code page.
struct PlatCpInfoEx {
  uint32_t max_char_size;         // bytes of the longest character: 1, 2 or 4
  uint8_t default_char[2];        // the narrow default character, zero-padded
  uint8_t lead_byte[12];          // lead-byte ranges as pairs, ending in 0, 0
  char16_t unicode_default_char;  // what an undefined narrow character reads as
  uint32_t code_page;             // the code page itself (0 and 3 resolved)
  char name[260];                 // "<number> (<character set>)"
};

// The ANSI code page from the setting (see above).
uint32_t plat_ansi_code_page();

// With on, the ANSI code page of this process (not of the programs it
// starts) is UTF-8 (65001) where VORN_ANSI_CODE_PAGE gives none and the
// locale's character set is UTF-8: the first of LC_ALL, LC_CTYPE and LANG
// that is set and not empty names a locale whose character set (after its
// ".") is "UTF-8" or "utf8", in any case. A program whose narrow text meets
// a desktop's or a terminal's (which hand it the locale's bytes) asks for it
// before it converts any text; with off, the default is 1252 again.
void plat_ansi_code_page_follow_locale(bool on);

// Whether the locale of the environment (as above) has the character set
// UTF-8.
bool plat_locale_is_utf8();

// The code page a number stands for (0 and 3: the ANSI code page, 1: 437), or
// 0 when the table above does not hold it.
uint32_t plat_code_page_resolve(uint32_t code_page);

// The iconv character set of a code page of the table, or null.
const char* plat_code_page_charset(uint32_t code_page);

// MultiByteToWideChar: see the rules above. Returns the UTF-16 units written
// (or needed when out_size is 0), 0 on failure with the last error set.
int plat_multibyte_to_wide(uint32_t code_page, uint32_t flags, const char* in, int in_len, char16_t* out, int out_size);

// WideCharToMultiByte: see the rules above. Returns the bytes written (or
// needed when out_size is 0), 0 on failure with the last error set.
// default_char and used_default may be null.
int plat_wide_to_multibyte(uint32_t code_page, uint32_t flags, const char16_t* in, int in_len, char* out, int out_size,
                           const char* default_char, int* used_default);

// GetCPInfoExA: fills info; false with ERROR_INVALID_PARAMETER for a code page
// outside the table.
bool plat_cp_info_ex(uint32_t code_page, PlatCpInfoEx& info);

// ---- iconv(3) --------------------------------------------------------------
// A conversion descriptor; kPlatIconvNone when it could not be opened.
struct PlatIconvDesc;
using PlatIconv = PlatIconvDesc*;
inline PlatIconv const kPlatIconvNone = reinterpret_cast<PlatIconv>(~uintptr_t{0});

// iconv_open(to, from): kPlatIconvNone (errno set) for a set iconv does not know.
PlatIconv plat_iconv_open(const char* to, const char* from);
// iconv(3) with its arguments, result and errno (E2BIG: output full, EINVAL:
// incomplete sequence at the end of the input, EILSEQ: invalid input). Null in
// and out reset the shift state.
size_t plat_iconv(PlatIconv cd, char** in, size_t* in_left, char** out, size_t* out_left);
// After plat_iconv failed with EILSEQ, its input left at in with in_left
// bytes: true when the unit at in is the one rejected (the caller skips it).
// False when the step took the rejected sequence whole before reporting it
// (glibc's CP949 does so with A2 E8) and in is the next input, or none is
// left. Judged on a second descriptor of the same conversion; cd's own state
// is untouched.
bool plat_iconv_rejected_at(PlatIconv cd, const char* in, size_t in_left);
// iconv_close; null and kPlatIconvNone are ignored.
void plat_iconv_close(PlatIconv cd);
// The address of the calling thread's errno, where plat_iconv reports.
int* plat_errno_location();

inline constexpr int kPlatE2big = 7;    // E2BIG: the output is full
inline constexpr int kPlatEinval = 22;  // EINVAL: an incomplete sequence ends the input

}  // namespace plat
}  // namespace vorn
