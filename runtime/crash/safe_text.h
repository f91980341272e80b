// A text builder for code that runs inside a crash handler: no heap, no
// stdio, no locale, no locks (so it is async-signal-safe). It writes into a
// caller's fixed buffer, always keeps the text NUL-terminated and cuts what
// does not fit.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

namespace vorn {

class SafeText {
 public:
  // buf receives the text; size counts the terminating NUL (at least 1).
  SafeText(char* buf, size_t size) : buf_(buf), size_(size) { buf_[0] = '\0'; }

  SafeText& str(const char* s);
  // s, at most n characters.
  SafeText& str_n(const char* s, size_t n);
  SafeText& ch(char c);
  // Hexadecimal with at least min_digits digits (zero-padded), upper case
  // unless lower is set.
  SafeText& hex(uint64_t v, int min_digits, bool lower = false);
  // Signed decimal; with min_digits, zero-padded to that width.
  SafeText& dec(int64_t v, int min_digits = 1);
  // A printf format with its arguments, as far as the crash reports use
  // them: %s, %c, %d, %u, %x, %X (32-bit arguments), %ld, %lu, %lx (long)
  // and %%; any other conversion is copied as it stands, taking no
  // argument.
  SafeText& format(const char* fmt, va_list ap);

  const char* text() const { return buf_; }
  size_t length() const { return len_; }

 private:
  char* buf_;
  size_t size_;
  size_t len_ = 0;
};

}  // namespace vorn
