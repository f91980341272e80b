// Fixed-buffer text building usable inside a signal handler.
#include "runtime/crash/safe_text.h"

namespace vorn {

// Room is tested as len_ + 1 < size_, which holds one byte back for the NUL: with size_ 4, three
// characters fit and a fourth is dropped silently.
SafeText& SafeText::ch(char c) {
  if (len_ + 1 < size_) {
    buf_[len_++] = c;
    buf_[len_] = '\0';
  }
  return *this;
}

SafeText& SafeText::str(const char* s) {
  if (s == nullptr) return *this;
  while (*s != '\0' && len_ + 1 < size_) buf_[len_++] = *s++;
  buf_[len_] = '\0';
  return *this;
}

// The count is tested before s[i] is read, so s needs no NUL when its first n characters are
// readable.
SafeText& SafeText::str_n(const char* s, size_t n) {
  if (s == nullptr) return *this;
  for (size_t i = 0; i < n && s[i] != '\0' && len_ + 1 < size_; ++i) buf_[len_++] = s[i];
  buf_[len_] = '\0';
  return *this;
}

// Digits are gathered lowest first and emitted in reverse after the padding: 0x1F with min_digits
// 4 gathers F, 1 and gives 001F.
SafeText& SafeText::hex(uint64_t v, int min_digits, bool lower) {
  const char* alphabet = lower ? "0123456789abcdef" : "0123456789ABCDEF";
  char digits[16];
  int n = 0;
  do {
    digits[n++] = alphabet[v & 0xF];
    v >>= 4;
  } while (v != 0 && n < 16);
  for (int i = n; i < min_digits && i < 16; ++i) ch('0');
  while (n > 0) ch(digits[--n]);
  return *this;
}

SafeText& SafeText::dec(int64_t v, int min_digits) {
  char digits[20];
  int n = 0;
  const bool negative = v < 0;
  // Work on the magnitude as unsigned so that the smallest value does not wrap.
  uint64_t m = negative ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  do {
    digits[n++] = static_cast<char>('0' + m % 10);
    m /= 10;
  } while (m != 0 && n < 20);
  // The sign precedes the padding and is not counted in it: -5 with min_digits 3 gives -005.
  if (negative) ch('-');
  for (int i = n; i < min_digits && i < 20; ++i) ch('0');
  while (n > 0) ch(digits[--n]);
  return *this;
}

SafeText& SafeText::format(const char* fmt, va_list ap) {
  if (fmt == nullptr) return *this;
  for (const char* p = fmt; *p != '\0'; ++p) {
    if (*p != '%') {
      ch(*p);
      continue;
    }
    const char* start = p;
    const bool is_long = p[1] == 'l';
    // Stepping over the 'l' leaves the conversion letter at p[1] for both lengths.
    if (is_long) ++p;
    switch (p[1]) {
      case 's':
        str(va_arg(ap, const char*));
        break;
      case 'c':
        ch(static_cast<char>(va_arg(ap, int)));
        break;
      case 'd':
        dec(is_long ? va_arg(ap, long) : va_arg(ap, int));
        break;
      case 'u':
        dec(static_cast<int64_t>(is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned)));
        break;
      case 'x':
      case 'X':
        hex(is_long ? va_arg(ap, unsigned long) : va_arg(ap, unsigned), 1, p[1] == 'x');
        break;
      case '%':
        ch('%');
        break;
      default:
        // Not ours: copied as it stands.
        str_n(start, static_cast<size_t>(p + 2 - start));
        // The format ended inside a conversion; the steps below would carry p past its NUL.
        if (p[1] == '\0') return *this;
        break;
    }
    ++p;
  }
  return *this;
}

}  // namespace vorn
