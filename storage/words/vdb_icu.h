// The ICU binding of the word breaker: the ICU common library, loaded at run
// time through the library loader on the first use in the process, and the
// entry points the breaker calls, each looked up under its name with "_" and
// the ICU version appended ("ubrk_open_72").
//
// Library names tried, in order, for version v: the product library
// "{5B3B4F55-05BC-4D46-859E-8A8061648B33}/icuuc<v>.dll" (the installation's own
// copy), then the system's versioned library, by default "libicuuc.so.<v>"
// (a Debian system names its ICU libraries by version that way, not by the
// Windows name).
//
// States: UNLOADED -> BOUND [icu_binding: library and every entry found];
// UNLOADED -> UNLOADED [no library: kIcuStatusLoad, the next call tries
// again]; UNLOADED -> BROKEN [an entry missing: kIcuStatusEntry, for good].
// The first version that asks decides which library is loaded. The binding is
// a process global written on first use without a lock (one thread uses the
// engine at a time).
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

inline constexpr StatusCode kIcuStatusLoad = 0x002F0015;   // the ICU library failed to load
inline constexpr StatusCode kIcuStatusEntry = 0x002F0016;  // an ICU entry point is missing

// ICU's C types as the entries take them: UChar is 16 bits, UErrorCode and
// UBreakIteratorType are enums of int size.
struct IcuEntries {
  void* (*ubrk_open)(int type, const char* locale, const uint16_t* text, int32_t length, int* error);
  int32_t (*ubrk_first)(void* iterator);
  int32_t (*ubrk_next)(void* iterator);
  int32_t (*ubrk_getRuleStatus)(void* iterator);
  char* (*u_strToUTF8WithSub)(char* dest, int32_t capacity, int32_t* dest_length, const uint16_t* src,
                              int32_t src_length, int32_t sub, int32_t* substitutions, int* error);
  uint16_t* (*u_strFromUTF8WithSub)(uint16_t* dest, int32_t capacity, int32_t* dest_length, const char* src,
                                    int32_t src_length, int32_t sub, int32_t* substitutions, int* error);
  int32_t (*u_strFoldCase)(uint16_t* dest, int32_t capacity, const uint16_t* src, int32_t src_length, uint32_t options,
                           int* error);
  // Closes an iterator; the breaker closes each iterator it opened.
  void (*ubrk_close)(void* iterator);
};

inline constexpr int kIcuBreakWord = 1;     // UBRK_WORD
inline constexpr int32_t kIcuDone = -1;     // UBRK_DONE
inline constexpr int32_t kIcuWordNone = 1;  // rule statuses below this are not words

// The bound entries for ICU version `version` (loading the library on the
// first call), or null with *status set to kIcuStatusLoad or kIcuStatusEntry.
const IcuEntries* icu_binding(int version, StatusCode* status);

// Replaces the system library name pattern (one "%d" for the version); null
// restores "libicuuc.so.%d". Takes effect at the next load attempt.
void icu_set_library_pattern(const char* pattern);

}  // namespace vorn
