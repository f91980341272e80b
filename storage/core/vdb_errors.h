// The engine error table: the message text and SQLSTATE of every engine error
// number (0 to 673) that the SQL engine and the dictionary and schema readers
// raise, and the text of a status for the engine's error messages.
//
// Texts are constant and static; callers never free them. Texts that carry
// printf placeholders ("<%c>", "<%s>", "<%d>") are shown after the caller has
// filled them; the leading blank or the leading "W"/"F" of some texts belongs
// to them.
#pragma once

#include <cstdint>

#include "runtime/base/status.h"

namespace vorn {

// Engine error numbers run from 0 to kEngineErrorLast.
inline constexpr int kEngineErrorLast = 673;

// The message of an engine error number: "" for 0; "Bad error number" for any
// number outside 0 to 673, negative numbers included.
const char* error_message(int number);

// The five-character SQLSTATE of an engine error number ("00000" for 0, mostly
// "S1000"); "99999" for any number outside 0 to 673.
const char* error_sqlstate(int number);

// The status text of (module, code) as status_message gives it (the module's
// generic text for a code without its own), or "" when there is none.
const char* error_status_text(uint32_t module, uint32_t code);
// The same for a whole status (its module and code; the system flag is ignored).
const char* error_status_text(StatusCode status);

// Debug output of the engine: when level is at most the process's debug
// level (0: nothing in this system raises it), formats the text (at most 1021
// characters, cut beyond), appends a newline and writes it to the standard
// output channel. Returns level.
int debug_print(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Makes error_message the source of the texts that sql_raise prints when no
// statement is current ("FATAL: err=53, 'malloc error'"). Programs and tests
// that raise engine errors call it once at start-up; calling it again is
// harmless.
void vdb_errors_register();

}  // namespace vorn
