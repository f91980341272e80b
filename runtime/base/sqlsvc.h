// Services of the SQL engine that the library and the storage engine call:
// the error raise, the raising allocator and two small byte helpers.
//
// The raise goes to the current statement. The SQL engine, when it makes a
// statement current, installs a raise handler that throws back to that
// statement's protected section; with no handler installed (no statement
// current) the raise prints "FATAL: err=%d, '%s'" (number and its engine error
// text), " '%s'" with the detail when one is given, and a line end to the
// error output, releases the process's partition slot and exits with code 98.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

// Raises an engine error; never returns.
[[noreturn]] void sql_raise(int number, const char* detail = nullptr);

// The handler of the current statement: throws, never returns normally. Null
// when no statement is current. Returns the handler installed before.
using SqlRaiseHandler = void (*)(int number, const char* detail);
SqlRaiseHandler sql_set_raise_handler(SqlRaiseHandler handler);

// Where the engine error texts come from (the engine error table fills this).
// Until one is registered every number reads "Bad error number".
using SqlErrorTextFn = const char* (*)(int number);
void sql_set_error_text_source(SqlErrorTextFn fn);
const char* sql_error_text(int number);

// Called before a fatal raise ends the process, to release the partition slot
// (the process-status code fills this). Default: nothing to release.
using SqlFatalReleaseFn = void (*)();
void sql_set_fatal_release(SqlFatalReleaseFn fn);

// Allocates count bytes (1 when count is 0) through heap_alloc; raises engine
// error 53 when that fails. Never returns null.
void* xmalloc(size_t count);

// The count bytes (1 to 4) most significant first.
uint32_t be_read(const void* bytes, int count);

// 1 when list is null or empty, or when one of its two-character patterns
// matches the first two characters of code ("?" matches any character);
// else 0.
int code_pair_match(const char* code, const char* list);

}  // namespace vorn
