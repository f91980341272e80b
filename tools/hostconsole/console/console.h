// The console's start and its command-line mode: the process-wide state
// fixed at start-up, the private heap behind the library's allocator, the
// registration callback, and the walk over the command-line switches.
//
// Start-up, in this order (console_main): the private heap; the platform
// probe and the session identity; whether the administered machine's service
// manager opens with all access; the command line split, a registration
// switch running console_register and ending the program with 0; then the
// switches, one after the other. A program that ran a switch (any but -m)
// ends with 0, or with the index of a failing switch; one that ran none
// opens its main window, or says in one line that it needs a display.
//
// Exit codes: 0 for normal completion (also after a registration switch and
// after the usage text); i, the switch's index among the arguments, for a
// failing -m, -i, -s, -t, -u, -a or -r, and for a change (-i, -s, -t, -u,
// -S, -T, -r) the service manager refuses this account; 1 for a missing
// value of the -p or -l of -a and for -l without a service manager, and for
// a registration switch whose keys this account may not write; argc when -a
// has no -p or adding fails (also when it is refused); 1 when the main
// window cannot be shown (no display). A refused change is said in one line
// on the standard error and in the event log (console_report_refusal).
#pragma once

#include <cstddef>
#include <cstdint>

#include "tools/common/cmdline/cmdline.h"

namespace vorn {

// --- process-wide state ------------------------------------------------------------

// Whether the platform has no service manager (services then run in console
// mode). Set once at start-up.
bool scm_absent();
// Whether the administered machine's service manager opens with all access
// (with scm_absent: whether the caller administers, root or a member of the
// administration group). Gates every command that changes a service or a
// session.
bool scm_full_access();
// Sets both from the platform (console_main does this at start-up, and again
// after a change of the administered machine).
void console_probe_platform();
void console_probe_access();

// --- the private heap -------------------------------------------------------------

// The three functions installed behind the library's allocator: every block
// comes from the console's own heap, made at the first allocation.
void* console_heap_alloc(size_t size);
void* console_heap_realloc(void* block, size_t size);
void console_heap_free(void* block);
// Installs them (heap_set_hooks). Called first thing at start-up.
void console_heap_install();
// Whether the console's heap has been made (by a first allocation).
bool console_heap_made();

// --- registration -----------------------------------------------------------------

// The registration callback handed to the command-line splitter. Reads only
// the request's install flag. 0 when done; 1 when this account may not
// register (the console's Path, an administrators' key, cannot be written;
// for an unregistration, the service manager refuses it the changes), said
// by console_report_refusal.
uint32_t console_register(RegistrationRequest* request, uint32_t argument);

// Says that the change what (a switch as typed) is refused to this account:
// one line on the standard error and an error event.
void console_report_refusal(const char* what);

// Whether the administered machine's service manager refuses this account
// the changes (scm_full_access is false); when it does, says so about the
// change what (console_report_refusal).
bool console_change_refused(const char* what);

// The TCP keep-alive default of registration: the KeepAliveTime value of the
// TCP parameters key (without a service manager, of the console-mode one)
// written as 600000 (ms) when the key exists without one. The registry
// result (ERROR_SUCCESS when nothing had to be written).
uint32_t tcp_keepalive_default();

// --- command-line helpers ---------------------------------------------------------

// The argument after *arg (arg points into a null-terminated vector), or null
// when there is none or it begins with '-'.
const char* cmdline_option_value(char* const* arg);
// That argument read as a decimal number: its leading digits after optional
// blanks and a sign, in the range of int (a longer number is cut to the
// range); 0 under the same conditions as cmdline_option_value.
int cmdline_option_number(char* const* arg);
// The same reading of any text (null gives 0).
int cmdline_number(const char* text);

// Writes the usage text (see usage_text) in a message box with caption
// "Usage:" and an OK button and, where no display shows that box, on the
// standard output.
void usage_show();
// The usage text into buffer (at most size - 1 characters, at most 4095);
// its length.
size_t usage_text(char* buffer, size_t size);

// Writes "\r\n" to the standard output.
void stdout_newline();

// --- the program ------------------------------------------------------------------

// Runs the console over the process's own arguments; the exit code.
int console_main();

// Runs the switches of argv[0 .. argc-1] (argv[argc] null) after start-up;
// *worked tells whether any switch but -m ran. The exit code, or -1 when the
// walk ended without asking for one.
int console_run_switches(int argc, char** argv, bool* worked);

// The main window of a program that ran no switch: set by the window code
// when it is linked in. Without it, or without a display, console_main says
// so in one line on the standard error and ends with 1.
using ConsoleWindowFn = int (*)();
void console_set_window_fn(ConsoleWindowFn fn);

// Whether a display is there to show windows on: DISPLAY or WAYLAND_DISPLAY
// is set and not empty.
bool display_present();

}  // namespace vorn
