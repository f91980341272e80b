// The programs' command lines: the argument vector a program starts with,
// command texts the system stores (a service's program and command, a
// console-mode start line) split into such vectors, and the COM-style
// registration switches ("/regserver", "-UnregisterUser", ...) that a program
// answers by running its registration callback and ending.
//
// On Linux a program's arguments arrive split by whoever started it, so they
// are taken byte for byte as they stand; only command texts are split, by the
// Windows rules, in the one place that does so (plat_command_split).
//
// Argument block: one block from heap_alloc that the caller owns and frees
// with heap_free (nothing here frees it). It begins with argc + 2 pointer
// slots; the argument texts follow one after another, each terminated. Slot i
// (0 to argc - 1) points at argument i; slot argc holds null.
//
// Every splitter then does the same two things:
// - Each argument whose first 7 characters are "--debug" (argv[0] too, and
//   longer words such as "--debugger") makes the program wait for a debugger
//   (debugger_wait) right after it is taken; it stays in the vector.
// - With a callback and at least two arguments, argv[1] (and only argv[1])
//   beginning with '/' or '-' followed by a whole registration word, in any
//   case, is a registration switch: for the sandbox forms the predefined
//   registry keys are redirected first (registry_sandbox_redirect, its result
//   not looked at), then the callback runs. The splitter answers 1; the caller
//   then ends the program. Any other word is an ordinary argument.
#pragma once

#include <cstdint>

namespace vorn {

// The flags a registration callback is given, all zeroed before matching.
struct RegistrationRequest {
  uint32_t install;   // 1 for a register switch, 0 for an unregister switch
  uint32_t per_user;  // 1 for the forms ending in "user"
  uint32_t sandbox;   // 1 for the forms ending in "sandbox"
};

// A program's registration callback: the request and the caller's argument;
// its result is handed back to the caller of the splitter.
using RegistrationCallback = uint32_t (*)(RegistrationRequest* request, uint32_t argument);

// 1 with *request filled when word (without its '/' or '-') equals a
// registration word, compared whole and case-blind through case_fold_table;
// else 0. The request is zeroed first; 0 at once without one (or without a
// word).
int registration_switch_match(const char* word, RegistrationRequest* request);

// Takes the argument vector argv[0 .. argc-1] as it stands into a new block
// (*out_argc, *out_argv), waits for a debugger where asked and dispatches a
// registration switch to callback (may be null: nothing is dispatched), its
// result stored through callback_result when given. Returns 1 when a
// registration switch was recognised and the callback ran, else 0. When the
// block cannot be allocated: 0, *out_argc 0 and *out_argv null.
int command_line_split(int argc, const char* const* argv, int* out_argc, char*** out_argv, uint32_t callback_argument,
                       RegistrationCallback callback, uint32_t* callback_result = nullptr);

// command_line_split over the process's own argument vector (as the kernel
// keeps it): what the programs call first at start-up. 0 with the outputs
// untouched when that vector cannot be read.
int command_line_args(int* out_argc, char*** out_argv, uint32_t callback_argument, RegistrationCallback callback,
                      uint32_t* callback_result = nullptr);

// The same without a callback: it only takes the arguments.
int command_line_argv(int* out_argc, char*** out_argv);

// Splits a stored command text by the Windows rules. With prepend_program the
// program's own path comes first (quoted when it holds a blank, so it stays
// one argument), then one blank, then the text. Line breaks are joined first:
// an LF is dropped, or becomes one blank when the next character is '-'; a CR
// before an LF is dropped; any other CR counts as an LF. When the joined text
// holds "-w '", every single quote from there to the end becomes a double
// quote. The result is split and handled as command_line_split does. 0 when a
// buffer cannot be allocated.
int command_line_args_from_text(const char* text, int* out_argc, char*** out_argv, int prepend_program,
                                uint32_t callback_argument, RegistrationCallback callback,
                                uint32_t* callback_result = nullptr);

// The function the splitters call for a "--debug" argument (debugger_wait
// unless replaced). Replacing it is for tests: it returns the function it
// replaces, and null restores debugger_wait.
using DebugWaitFn = void (*)();
DebugWaitFn command_line_set_debug_wait(DebugWaitFn fn);

}  // namespace vorn
