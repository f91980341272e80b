// Message texts with insertions (see plat_msgformat.h for the sequences).
//
// Message texts come from other programs' files, so a pattern is outside
// data: every insertion number is checked against the argument count, every
// width and precision against the room left, and the printf call made for a
// form is built here from the parts this file accepts, never passed through.

#include "platform/text/plat_msgformat.h"

#include <cinttypes>
#include <cstdio>

#include "platform/base/plat_error.h"

namespace vorn::plat {
namespace {

constexpr int kMaxInsertion = 99;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The parts of one "!form!".
struct Form {
  std::string flags;
  size_t width = 0;
  bool has_precision = false;
  size_t precision = 0;
  int bits = 32;  // 16, 32 or 64: how much of a number is used
  char conversion = 's';
};

// Reads a decimal number of at most the room left; false when it is larger.
bool read_count(std::string_view s, size_t& i, size_t room, size_t& value) {
  value = 0;
  while (i < s.size() && is_digit(s[i])) {
    value = value * 10 + static_cast<size_t>(s[i] - '0');
    if (value > room) return false;
    ++i;
  }
  return true;
}

enum class FormResult { kOk, kBad, kTooLong };

// Parses the form between the two '!' (text is the whole form); a width or
// precision above room is too long.
FormResult parse_form(std::string_view text, size_t room, Form& f) {
  size_t i = 0;
  while (i < text.size() && std::string_view("-+ #0").find(text[i]) != std::string_view::npos) {
    if (f.flags.find(text[i]) == std::string::npos) f.flags += text[i];
    ++i;
  }
  if (!read_count(text, i, room, f.width)) return FormResult::kTooLong;
  if (i < text.size() && text[i] == '.') {
    ++i;
    f.has_precision = true;
    if (!read_count(text, i, room, f.precision)) return FormResult::kTooLong;
  }
  std::string_view rest = text.substr(i);
  struct Size {
    std::string_view prefix;
    int bits;
  };
  constexpr Size kSizes[] = {{"I64", 64}, {"I32", 32}, {"ll", 64}, {"h", 16}, {"l", 32}};
  for (const Size& s : kSizes) {
    if (rest.substr(0, s.prefix.size()) == s.prefix) {
      f.bits = s.bits;
      rest.remove_prefix(s.prefix.size());
      break;
    }
  }
  if (rest.size() != 1 || std::string_view("diuoxXcsp").find(rest[0]) == std::string_view::npos)
    return FormResult::kBad;
  f.conversion = rest[0];
  // '#' means something only for o, x and X (elsewhere printf leaves it
  // undefined).
  if (std::string_view("oxX").find(f.conversion) == std::string_view::npos) std::erase(f.flags, '#');
  return FormResult::kOk;
}

// Pads text to the form's width (left-aligned with '-').
void put_padded(std::string& out, std::string_view text, const Form& f) {
  const size_t pad = f.width > text.size() ? f.width - text.size() : 0;
  const bool left = f.flags.find('-') != std::string::npos;
  if (!left) out.append(pad, ' ');
  out.append(text);
  if (left) out.append(pad, ' ');
}

// Writes one insertion; false when the argument does not fit the form.
bool put_insertion(std::string& out, const MsgArg& arg, const Form& f) {
  if (f.conversion == 's') {
    if (arg.kind != MsgArg::Kind::kText) return false;
    std::string_view t = arg.text;
    if (f.has_precision && t.size() > f.precision) t = t.substr(0, f.precision);
    put_padded(out, t, f);
    return true;
  }
  if (arg.kind != MsgArg::Kind::kNumber) return false;
  char text[64];
  int n;
  if (f.conversion == 'p') {
    n = std::snprintf(text, sizeof text, "%016" PRIX64, arg.number);
  } else if (f.conversion == 'c') {
    text[0] = static_cast<char>(arg.number & 0xFF);
    n = 1;
  } else {
    // A printf form of our own making: flags from the accepted set, the
    // precision (at most the room left, checked) and a 64-bit conversion of
    // the value cut to the form's size; the width is added below.
    std::string fmt = "%" + f.flags;
    if (f.has_precision) fmt += "." + std::to_string(f.precision);
    const bool is_signed = f.conversion == 'd' || f.conversion == 'i';
    uint64_t v = arg.number;
    if (f.bits == 16) v &= 0xFFFF;
    if (f.bits == 32) v &= 0xFFFFFFFF;
    int64_t sv = static_cast<int64_t>(v);
    if (is_signed && f.bits == 16) sv = static_cast<int16_t>(v);
    if (is_signed && f.bits == 32) sv = static_cast<int32_t>(v);
    switch (f.conversion) {
      case 'o':
        fmt += PRIo64;
        break;
      case 'x':
        fmt += PRIx64;
        break;
      case 'X':
        fmt += PRIX64;
        break;
      case 'u':
        fmt += PRIu64;
        break;
      default:
        fmt += PRId64;
        break;
    }
    // The precision may ask for up to kMsgFormatMax digits.
    std::string buf(f.precision + 64, '\0');
    n = is_signed ? std::snprintf(buf.data(), buf.size(), fmt.c_str(), sv)
                  : std::snprintf(buf.data(), buf.size(), fmt.c_str(), v);
    if (n < 0 || static_cast<size_t>(n) >= buf.size()) return false;
    // The width: zero-padding goes after a sign or "0x", as printf puts it.
    std::string_view digits(buf.data(), static_cast<size_t>(n));
    if (f.width > digits.size() && f.flags.find('0') != std::string::npos && f.flags.find('-') == std::string::npos &&
        !f.has_precision) {
      size_t lead = 0;
      if (!digits.empty() && (digits[0] == '-' || digits[0] == '+' || digits[0] == ' ')) lead = 1;
      if (digits.size() >= lead + 2 && digits[lead] == '0' && (digits[lead + 1] == 'x' || digits[lead + 1] == 'X'))
        lead += 2;
      out.append(digits.substr(0, lead));
      out.append(f.width - digits.size(), '0');
      out.append(digits.substr(lead));
      return true;
    }
    put_padded(out, digits, f);
    return true;
  }
  if (n < 0 || static_cast<size_t>(n) >= sizeof text) return false;
  put_padded(out, std::string_view(text, static_cast<size_t>(n)), f);
  return true;
}

}  // namespace

bool plat_msg_format(std::string_view pattern, std::span<const MsgArg> args, size_t max_size, std::string& out) {
  out.clear();
  auto fail = [&out](uint32_t code) {
    out.clear();
    return plat_fail(code);
  };
  size_t i = 0;
  while (i < pattern.size()) {
    // Text up to the next '%' goes as it is.
    size_t pct = pattern.find('%', i);
    if (pct == std::string_view::npos) pct = pattern.size();
    out.append(pattern.substr(i, pct - i));
    i = pct;
    if (out.size() > kMsgFormatMax) return fail(ERROR_MORE_DATA);
    if (i >= pattern.size()) break;
    ++i;  // past the '%'
    if (i >= pattern.size()) break;
    const char c = pattern[i];
    if (c == '0') break;
    if (is_digit(c)) {
      int number = c - '0';
      ++i;
      if (i < pattern.size() && is_digit(pattern[i]) && number * 10 + (pattern[i] - '0') <= kMaxInsertion) {
        number = number * 10 + (pattern[i] - '0');
        ++i;
      }
      Form form;
      // A '!' that does not open a form closed by another '!' is text.
      const size_t close = i < pattern.size() && pattern[i] == '!' ? pattern.find('!', i + 1) : std::string_view::npos;
      if (close != std::string_view::npos) {
        Form parsed;
        switch (parse_form(pattern.substr(i + 1, close - i - 1), kMsgFormatMax - out.size(), parsed)) {
          case FormResult::kOk:
            form = parsed;
            i = close + 1;
            break;
          case FormResult::kBad:
            break;
          case FormResult::kTooLong:
            return fail(ERROR_MORE_DATA);
        }
      }
      if (static_cast<size_t>(number) > args.size()) return fail(ERROR_INVALID_PARAMETER);
      if (!put_insertion(out, args[static_cast<size_t>(number) - 1], form)) return fail(ERROR_INVALID_PARAMETER);
      if (out.size() > kMsgFormatMax) return fail(ERROR_MORE_DATA);
      continue;
    }
    switch (c) {
      case 'n':
        out += "\r\n";
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'b':
        out += ' ';
        break;
      default:
        out += c;
        break;
    }
    ++i;
  }
  if (out.size() > kMsgFormatMax) return fail(ERROR_MORE_DATA);
  if (max_size != 0 && out.size() + 1 > max_size) return fail(ERROR_INSUFFICIENT_BUFFER);
  return true;
}

}  // namespace vorn::plat
