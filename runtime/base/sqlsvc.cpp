/*
 * Error raises, their texts and the last step before a fatal exit each go through a process-wide
 * atomic function pointer that starts null and is tested before the call. A raise therefore works
 * before anything is registered. xmalloc turns a failed allocation into such a raise.
 */
#include "runtime/base/sqlsvc.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"

namespace vorn {
namespace {

std::atomic<SqlRaiseHandler> g_raise_handler{nullptr};
std::atomic<SqlErrorTextFn> g_error_text{nullptr};
std::atomic<SqlFatalReleaseFn> g_fatal_release{nullptr};

constexpr int kErrOutOfMemory = 53;

}  // namespace

SqlRaiseHandler sql_set_raise_handler(SqlRaiseHandler handler) {
  // Statements are made current by one thread (every fetch sets and clears
  // the handler): a load and a store, no locked exchange.
  const SqlRaiseHandler before = g_raise_handler.load(std::memory_order_acquire);
  g_raise_handler.store(handler, std::memory_order_release);
  return before;
}

void sql_set_error_text_source(SqlErrorTextFn fn) { g_error_text.store(fn); }

const char* sql_error_text(int number) {
  SqlErrorTextFn fn = g_error_text.load();
  const char* text = fn != nullptr ? fn(number) : nullptr;
  return text != nullptr ? text : "Bad error number";
}

void sql_set_fatal_release(SqlFatalReleaseFn fn) { g_fatal_release.store(fn); }

void sql_raise(int number, const char* detail) {
  if (SqlRaiseHandler handler = g_raise_handler.load()) handler(number, detail);
  // No statement is current (or its handler returned, which it must not).
  std::fprintf(stderr, "FATAL: err=%d, '%s'", number, sql_error_text(number));
  if (detail != nullptr) std::fprintf(stderr, " '%s'", detail);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  if (SqlFatalReleaseFn release = g_fatal_release.load()) release();
  std::exit(98);
}

void* xmalloc(size_t count) {
  // A zero count asks for one byte, so null can only mean failure here.
  void* p = heap_alloc(count == 0 ? 1 : count);
  if (p == nullptr) sql_raise(kErrOutOfMemory);
  return p;
}

uint32_t be_read(const void* bytes, int count) { return get_be(bytes, count); }

int code_pair_match(const char* code, const char* list) {
  if (list == nullptr || list[0] == '\0') return 1;
  char c0 = code != nullptr ? code[0] : '\0';
  // code[1] is read only after a nonzero first character, so an empty code is not read past its
  // end.
  char c1 = c0 != '\0' ? code[1] : '\0';
  for (const char* p = list; *p != '\0'; p += 2) {
    // With list "42S?", code "S1" fails "42" and then matches "S?".
    if ((p[0] == '?' || p[0] == c0) && (p[1] == '?' || p[1] == c1)) return 1;
    // An odd-length list ends here, before p += 2 would step over the terminator.
    if (p[1] == '\0') break;
  }
  return 0;
}

}  // namespace vorn
