// Splitting and joining of Windows-form command texts; the rules are stated
// in the header. Nothing here reaches the operating system.
#include "platform/text/plat_cmdline.h"

namespace vorn::plat {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Reads the program argument at text[i...]; returns the index after it.
size_t read_program(std::string_view text, size_t i, std::string& out) {
  if (i < text.size() && text[i] == '"') {
    ++i;
    while (i < text.size() && text[i] != '"') out += text[i++];
    if (i < text.size()) ++i;  // the closing quote
    return i;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) > ' ') out += text[i++];
  return i;
}

// Reads one later argument at text[i...] (not at a blank); returns the index
// after it.
size_t read_argument(std::string_view text, size_t i, std::string& out) {
  bool quoted = false;
  while (i < text.size()) {
    const char c = text[i];
    if (!quoted && is_blank(c)) break;
    if (c == '\\') {
      size_t n = 0;
      while (i < text.size() && text[i] == '\\') {
        ++n;
        ++i;
      }
      if (i < text.size() && text[i] == '"') {
        out.append(n / 2, '\\');
        if (n % 2 == 1) {
          out += '"';
          ++i;
        }
        // With an even count the quote is read by the next round.
      } else {
        out.append(n, '\\');
      }
      continue;
    }
    if (c == '"') {
      ++i;
      if (quoted && i < text.size() && text[i] == '"') {
        out += '"';
        ++i;
        quoted = false;
      } else {
        quoted = !quoted;
      }
      continue;
    }
    out += c;
    ++i;
  }
  return i;
}

}  // namespace

std::vector<std::string> plat_command_split(std::string_view text) {
  std::vector<std::string> args;
  size_t i = 0;
  while (i < text.size() && is_blank(text[i])) ++i;
  if (i == text.size()) return args;
  std::string program;
  i = read_program(text, i, program);
  args.push_back(std::move(program));
  for (;;) {
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i == text.size()) break;
    std::string arg;
    i = read_argument(text, i, arg);
    args.push_back(std::move(arg));
  }
  return args;
}

bool plat_command_join(const std::vector<std::string>& args, std::string& text) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (k == 0) {
      if (a.find('"') != std::string::npos) return false;
      bool plain = !a.empty();
      for (char c : a) plain = plain && static_cast<unsigned char>(c) > ' ';
      if (plain) {
        out += a;
      } else {
        out += '"';
        out += a;
        out += '"';
      }
      continue;
    }
    out += ' ';
    if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) {
      out += a;
      continue;
    }
    out += '"';
    size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        out.append(2 * backslashes + 1, '\\');
      } else {
        out.append(backslashes, '\\');
      }
      backslashes = 0;
      out += c;
    }
    out.append(2 * backslashes, '\\');  // before the closing quote
    out += '"';
  }
  text = std::move(out);
  return true;
}

}  // namespace vorn::plat
