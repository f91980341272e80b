// Assertions and panics: each reports itself through the crash machinery as
// an access violation, which writes a dump carrying the assertion or panic
// text, and, for a panic in a program that has a foreground window, shows
// the fatal-error window that lets the user resume. Either way the call
// returns and the program goes on.
#pragma once

namespace vorn {

// Reports a failed assertion: at most three reports per process (later
// failures do nothing). The text is "\nASSERT: '<expression>'\non line
// <line> of <file>\n", reported without a window under the title "ASSERT".
void assert_failed(const char* expression, const char* file, int line);

// Formats the text (at most 1023 characters), appends "\nVORN build
// 07.12.03.14250" and reports it with a window under title.
void panic_message(const char* title, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Reports text under title through the crash machinery: a frame with the
// text as its comment, and the dump writer called as for an access
// violation. With with_window and a foreground window in the process, the
// dump's progress shows the resumable fatal-error window; otherwise nothing
// is shown.
void diagnostic_report(int with_window, const char* title, const char* text);

// Whether the process has a foreground window (the window model answers;
// without one, no process has a window). Returns the probe replaced; null
// restores the default.
using ForegroundProbe = bool (*)();
ForegroundProbe diagnostic_set_foreground_probe(ForegroundProbe probe);

}  // namespace vorn
