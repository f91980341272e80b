// The library-wide message printer: every diagnostic of the library and the
// engines goes through print_message, which offers it to a replaceable filter
// and output hook, turns lone LF and CR into CR LF, and reports it to the
// event log (runtime/eventlog.h).
#pragma once

#include <cstdint>

namespace vorn {

// The filter: non-zero to print a message with these flags. The default (and
// a null filter) passes every message.
using MessageFilterFn = int (*)(uint32_t flags);
// The output hook: receives each message that passes the filter, as
// formatted (before line ends are changed). None by default.
using MessageOutputFn = void (*)(uint32_t flags, const char* text, int length);

// The size of the formatting buffer: a message has at most 2047 characters.
inline constexpr int kMessageBufferSize = 2048;

// Prints one message: asks the filter (0: nothing happens, result 0), formats
// at most 2047 characters, calls the output hook, normalises line ends and
// writes the text to the event log with the flags (low byte the severity,
// 0x100/0x200/0x400 a category). Returns the event log's result (1 written,
// 0 not).
int print_message(uint32_t flags, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Replace the filter (returns the function given) and the output hook
// (returns the previous hook). Process-wide; set them before threads print.
MessageFilterFn set_message_filter_hook(MessageFilterFn fn);
MessageOutputFn set_message_output_hook(MessageOutputFn fn);

// Line-end normalisation: copies text (length n) into out with each LF that
// does not follow a CR preceded by a CR and each CR that is not followed by a
// LF followed by a LF. out needs room for 2 * n + 1 bytes; returns the new
// length (out is terminated).
int message_crlf(const char* text, int n, char* out);

}  // namespace vorn
