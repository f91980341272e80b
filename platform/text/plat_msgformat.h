// Message texts with insertions, in the form FormatMessage reads (from a
// message table or a given pattern, with an argument array).
//
// A pattern is copied to the output except for these sequences:
//   %1 ... %99     the insertion of that argument (at most two digits: "%123"
//                  is insertion 12 followed by "3"), as text (!s!)
//   %k!form!       the insertion as printf's "%form" would write it; the form
//                  is flags (- + blank # 0), a width and a precision in
//                  digits, a size (h, l, ll, I32, I64) and one of the
//                  conversions d i u o x X c s p. Without I64 or ll a number
//                  is taken as the 32-bit value an argument array holds (h:
//                  16-bit); p writes the whole value as 16 upper-case
//                  hexadecimal digits. A '!' after the number that does
//                  not open such a form closed by a second '!' is text:
//                  "process %2!%n" writes the insertion, then "!".
//   %n             a line break, CR LF
//   %r             a carriage return alone
//   %t             a tab
//   %b             a blank
//   %0             ends the message here (nothing after it is written)
//   %<other>       that character alone (so "%%" is "%", "%." is ".",
//                  "%!" is "!", "% " is a blank)
//   % at the end   nothing
// Line breaks in the pattern itself are kept as they are.
//
// Unlike FormatMessage, which reads whatever memory an insertion number
// points it at, the arguments here are counted and typed: an insertion beyond
// the arguments, or a text where the form wants a number (or the other way
// round), is refused with ERROR_INVALID_PARAMETER, and nothing is written.
// Forms this list does not hold ("*" widths, floating point, printf's %n)
// are not forms: their '!' is text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace vorn::plat {

// One argument: a text (its bytes as they are) or a number (what a
// DWORD_PTR of the argument array holds).
struct MsgArg {
  enum class Kind : uint8_t { kText, kNumber };
  Kind kind = Kind::kText;
  std::string_view text;
  uint64_t number = 0;

  static MsgArg of_text(std::string_view t) { return MsgArg{Kind::kText, t, 0}; }
  static MsgArg of_number(uint64_t n) { return MsgArg{Kind::kNumber, {}, n}; }
};

// The most bytes a formatted message may take (FormatMessage's own limit);
// longer output fails with ERROR_MORE_DATA.
inline constexpr size_t kMsgFormatMax = 128 * 1024;

// Formats pattern with args into out (replacing its contents). max_size is
// the caller's buffer size in bytes with room for a terminator (0: no limit
// but kMsgFormatMax): a message of max_size bytes or more fails with
// ERROR_INSUFFICIENT_BUFFER. On failure out is empty and the last error set
// (ERROR_INVALID_PARAMETER, ERROR_INSUFFICIENT_BUFFER or ERROR_MORE_DATA).
bool plat_msg_format(std::string_view pattern, std::span<const MsgArg> args, size_t max_size, std::string& out);

}  // namespace vorn::plat
