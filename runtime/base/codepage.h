// The library's two conversion entry points between narrow text and UTF-16,
// and the iconv layer that can take over the conversions of one code page.
//
// States, process-wide:
//   UNBOUND -> SYSTEM    [cp_bind_mb_to_wide / cp_bind_wide_to_mb: the first
//                         conversion of each direction binds the system's]
//   any -> REDIRECTED    [iconv_init: one code page goes to iconv with the
//                         caller's character set, every other to the system]
//   REDIRECTED -> SYSTEM [iconv_restore_mb_to_wide / _wide_to_mb with force,
//                         one direction each]
// The redirected code page changes at any time through iconv_set_code_page,
// iconv_redirect_code_page and cp_set_current.
//
// The system's converters are the platform's (platform/text/plat_codepage.h, over
// glibc's iconv). The iconv layer uses glibc's iconv too: where a separate
// conversion library would be loaded at run time, the layer checks instead
// that iconv accepts the caller's character set, and it binds its entry
// points to the platform's iconv calls (glibc has no list entry point, so
// that member stays null; it is never called).
//
// Nothing here takes a lock: iconv_init, the code-page setters and the hook
// setter change state that conversions in other threads read; call them at
// start-up. The two entry points themselves may be bound by two threads at
// once (both store the same function).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "platform/text/plat_codepage.h"

namespace vorn {

// The arguments and result of MultiByteToWideChar and WideCharToMultiByte.
using MbToWideFn = int (*)(uint32_t code_page, uint32_t flags, const char* in, int in_len, char16_t* out, int out_size);
using WideToMbFn = int (*)(uint32_t code_page, uint32_t flags, const char16_t* in, int in_len, char* out, int out_size,
                           const char* default_char, int* used_default);
using CpStackBufferHook = void* (*)(void* buffer, size_t size);

// The two entry points; at start the binders below.
extern std::atomic<MbToWideFn> cp_mb_to_wide;
extern std::atomic<WideToMbFn> cp_wide_to_mb;
// The code page the library's own conversions pass; 0 (ANSI) at start.
extern std::atomic<uint32_t> cp_current;
// A caller that has taken a scratch buffer for a conversion passes it through
// this hook and uses what it returns; cp_stack_buffer_identity at start.
extern std::atomic<CpStackBufferHook> cp_stack_buffer_hook;

// Calls through the entry points (what the rest of the system calls).
int cp_multibyte_to_wide(uint32_t code_page, uint32_t flags, const char* in, int in_len, char16_t* out, int out_size);
int cp_wide_to_multibyte(uint32_t code_page, uint32_t flags, const char16_t* in, int in_len, char* out, int out_size,
                         const char* default_char, int* used_default);

// The binders: bind the system converter into the process-wide converter's
// saved member and the entry point, then convert; once bound, call through
// the entry point.
int cp_bind_mb_to_wide(uint32_t code_page, uint32_t flags, const char* in, int in_len, char16_t* out, int out_size);
int cp_bind_wide_to_mb(uint32_t code_page, uint32_t flags, const char16_t* in, int in_len, char* out, int out_size,
                       const char* default_char, int* used_default);

// The iconv layer's state; one process-wide instance (iconv_converter), all
// zero at start.
struct IconvConverter {
  bool library;  // true once iconv accepted the character set
  // The entry points: list (none with glibc, never called), open, close (bound,
  // never called) and the conversion step.
  void* list;
  plat::PlatIconv (*open)(const char* to, const char* from);
  void (*close)(plat::PlatIconv cd);
  size_t (*step)(plat::PlatIconv cd, char** in, size_t* in_left, char** out, size_t* out_left);
  plat::PlatIconv to_wide;    // from the character set to UTF-16LE
  plat::PlatIconv to_narrow;  // from UTF-16LE to the character set
  int* (*error_number)();     // where the step reports its error number
  MbToWideFn saved_mb_to_wide;
  WideToMbFn saved_wide_to_mb;
  uint32_t code_page;       // the redirected code page
  uint8_t locked;           // 1 when the code page was set explicitly
  plat::PlatCpInfoEx info;  // the redirected code page's record
  char replacement[64];     // empty unless the initialisation was given one
};

// The process-wide converter.
IconvConverter& iconv_converter();

// Initialises the process-wide converter (iconv_converter_init).
int iconv_init(const char* charset, const char* replacement);

// Initialises conv for the character set: 0 done; 1 iconv does not accept
// the set (nothing changes); 2 a descriptor failed to open (the entry points
// stay as they were). On 0 both entry points lead to the process-wide
// iconv_process_mb_to_wide and iconv_process_wide_to_mb; the redirected code
// page becomes 0 unless one was set explicitly; a replacement text that is
// given, not empty and does not begin with a blank is kept (at most 63
// characters).
int iconv_converter_init(IconvConverter* conv, const char* charset, const char* replacement);

// Code page equal to the redirected one: through iconv (the flags, default
// character and used-default flag are not used); any other: the saved system
// function with all arguments.
int iconv_mb_to_wide(IconvConverter* conv, uint32_t code_page, uint32_t flags, const char* in, int in_len,
                     char16_t* out, int out_size);
int iconv_wide_to_mb(IconvConverter* conv, uint32_t code_page, uint32_t flags, const char16_t* in, int in_len,
                     char* out, int out_size, const char* default_char, int* used_default);
// The same on the process-wide converter (the redirected entry points).
int iconv_process_mb_to_wide(uint32_t code_page, uint32_t flags, const char* in, int in_len, char16_t* out,
                             int out_size);
int iconv_process_wide_to_mb(uint32_t code_page, uint32_t flags, const char16_t* in, int in_len, char* out,
                             int out_size, const char* default_char, int* used_default);

// Converts in_len bytes (-1: the text and its terminator) through cd. With an
// output and out_size > 0: returns the UTF-16 units written; a rejected byte
// is skipped and the code page record's Unicode default character written
// in its place; a full output or an incomplete sequence at the end stops the
// conversion with what was produced. Without an output (or size 0): returns
// the units the conversion writes given room enough, rejected bytes and
// their replacements counted as it counts them (measuring never stops at a
// rejected byte, so a text measured first converts whole into that size).
int iconv_narrow_to_wide(IconvConverter* conv, plat::PlatIconv cd, const char* in, int in_len, char16_t* out,
                         int out_size);
// The other direction, counted in UTF-16 units (-1: with the terminator) and
// bytes; a rejected unit is skipped and the record's default character (its
// bytes up to the first zero, at most two) written while room remains.
// Measuring (no output, or size 0) counts as the first does.
int iconv_wide_to_narrow(IconvConverter* conv, plat::PlatIconv cd, const char16_t* in, int in_len, char* out,
                         int out_size);

// With keep set and the locked flag set: no change (1). Otherwise the locked
// flag becomes !keep, the code page is stored and its record read; 0 only when
// the record cannot be read.
int iconv_set_code_page(IconvConverter* conv, uint32_t code_page, int keep);
// Process-wide: locks and stores the code page and reads its record; the
// result is whether the record could be read.
bool iconv_redirect_code_page(uint32_t code_page);
// When the saved system function is missing, or force is set: binds it again
// and points the entry point at it, ending that direction's redirection.
void iconv_restore_mb_to_wide(IconvConverter* conv, int force);
void iconv_restore_wide_to_mb(IconvConverter* conv, int force);
// The process-wide replacement text, or null when empty.
const char* iconv_replacement_text();

// The per-unit steps: advance by one byte (narrow) or two (wide) and lower
// the remaining byte count by the same; never past the end (what is left at
// most).
void iconv_step_narrow(char** at, size_t* left);
void iconv_step_wide(char** at, size_t* left);
// Lengths without the terminator: bytes, or UTF-16 units.
size_t iconv_length_narrow(const char* text);
size_t iconv_length_wide(const char16_t* text);

// Sets cp_current and redirects the same code page (iconv_redirect_code_page).
void cp_set_current(uint32_t code_page);
// Sets cp_current to 65001; the redirected code page stays.
void cp_set_current_utf8();
// The default scratch-buffer hook: returns buffer.
void* cp_stack_buffer_identity(void* buffer, size_t size);
// Replaces cp_stack_buffer_hook.
void cp_set_stack_buffer_hook(CpStackBufferHook hook);
// The Unicode default character of cp_current ("?" when its record cannot be
// read), cached until cp_current changes.
char16_t cp_unicode_default_char();

}  // namespace vorn
