// The user's name: the account's name from the system, and the name the
// library remembers (USERNAME, else LOGNAME without a domain, else the
// account's name).
//
// Process-wide state (set once at start-up, one thread): the remembered user
// name.
#pragma once

#include <cstddef>

namespace vorn {

// The account's name into buffer (*size bytes in; out: the bytes written,
// terminator included), or "unknown" (cut to fit) when the system has none or
// the name does not fit. Returns buffer.
char* os_user_name(char* buffer, size_t* size);
// The remembered user name; first asked: USERNAME, else LOGNAME (without a
// domain), else the account's name (which LOGNAME is then set to). Null when
// none can be had.
const char* user_name();
// Remembers a copy of name when nothing is remembered; returns the remembered
// name.
const char* user_name_set_default(const char* name);
// When LOGNAME holds "\", sets LOGNAME to the part after the last "\"; returns
// LOGNAME's value (null when unset).
const char* logname_strip_domain();
// Sets LOGNAME to the account's name and remembers a copy when nothing is
// remembered; returns the environment entry, null when there is no name.
const char* logname_from_system();
// Forgets the remembered user name (for tests and for a program that re-reads
// its environment).
void user_name_forget();

}  // namespace vorn
