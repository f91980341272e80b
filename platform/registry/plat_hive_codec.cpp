// The hive text codec (the format is described in plat_hive_codec.h).

#include "platform/registry/plat_hive_codec.h"

#include <algorithm>
#include <cstring>

#include "platform/base/plat_error.h"
#include "platform/registry/plat_registry.h"

namespace vorn::plat {

// Turns a HiveNode tree into hive text and back. hive_encode writes the header line and lets
// put_node walk the tree, while hive_decode checks the header, then rebuilds the tree line by line
// and merges repeated values at the end. The line readers share a cursor: each one moves the
// position past what it took, and the caller checks that the line was used up. Both directions
// rely on the same type table and the same quoting, which keeps line breaks and quotes inside
// names or data from ending a line or a text early.
std::string hive_fold(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// Folds byte by byte without building copies. The folding has to stay the same as in hive_fold and
// name_hash, or key lookup, value lookup and the search for repeats would disagree about which
// names are equal.
bool hive_same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

uint32_t hive_split_path(const char* subkey, std::vector<std::string>& parts) {
  parts.clear();
  if (subkey == nullptr) return ERROR_SUCCESS;
  std::string_view s(subkey);
  size_t i = 0;
  while (i < s.size()) {
    size_t j = s.find('\\', i);
    if (j == std::string_view::npos) j = s.size();
    if (j > i) {
      // The depth is tested before the append, so 512 components pass and the 513th fails. On
      // failure parts keeps the components found so far.
      if (j - i > kHiveMaxKeyName || parts.size() == kHiveMaxDepth) return ERROR_INVALID_PARAMETER;
      parts.emplace_back(s.substr(i, j - i));
    }
    // May step one past the end, which ends the loop. "\a\\b\" gives just "a" and "b".
    i = j + 1;
  }
  return ERROR_SUCCESS;
}

namespace {

struct TypeName {
  uint32_t type;
  const char* name;
};
// Used in both directions: put_node looks up the name by number, hive_decode the number by exact,
// case-sensitive name. A type without a row travels as a decimal number.
constexpr TypeName kTypeNames[] = {
    {REG_NONE, "REG_NONE"},           {REG_SZ, "REG_SZ"},
    {REG_EXPAND_SZ, "REG_EXPAND_SZ"}, {REG_BINARY, "REG_BINARY"},
    {REG_DWORD, "REG_DWORD"},         {REG_DWORD_BIG_ENDIAN, "REG_DWORD_BIG_ENDIAN"},
    {REG_LINK, "REG_LINK"},           {REG_MULTI_SZ, "REG_MULTI_SZ"},
    {REG_QWORD, "REG_QWORD"},
};

// Takes an unsigned char so that bytes from 0x80 up compare as large values, not negative ones.
bool plain_byte(unsigned char c) { return c >= 0x20 && c <= 0x7E && c != '%' && c != '"'; }

// Appends the quoted form of bytes (written through a raw pointer: hives are
// rewritten whole on every change, so this loop is the cost of a change).
void put_quoted(std::string& out, std::string_view bytes) {
  static const char kHex[] = "0123456789ABCDEF";
  size_t at = out.size();
  // Room for the worst case, three characters a byte and two quotes; the last resize cuts it back.
  // The 7 bytes of "C:\dir" with its terminator reserve 23 characters and use 11.
  out.resize(at + bytes.size() * 3 + 2);
  char* w = out.data() + at;
  const auto* r = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = r + bytes.size();
  *w++ = '"';
  for (; r < end; ++r) {
    unsigned char c = *r;
    if (plain_byte(c)) {
      *w++ = static_cast<char>(c);
    } else {
      w[0] = '%';
      w[1] = kHex[c >> 4];
      w[2] = kHex[c & 15];
      w += 3;
    }
  }
  *w++ = '"';
  out.resize(static_cast<size_t>(w - out.data()));
}

// A key's values must come out before its subkeys, because the decoder gives a value to the latest
// key line. Nodes hold only their own name, so the full path is passed down the recursion.
void put_node(std::string& out, const HiveNode& n, const std::string& path) {
  out += "key ";
  put_quoted(out, path);
  out += " owner ";
  out += std::to_string(n.owner);
  if (n.open) out += " open";
  out += '\n';
  for (const auto& v : n.values) {
    out += "value ";
    put_quoted(out, v.name);
    out += ' ';
    const char* tn = nullptr;
    for (const auto& row : kTypeNames)
      if (row.type == v.type) tn = row.name;
    if (tn != nullptr)
      out += tn;
    else
      out += std::to_string(v.type);
    out += ' ';
    put_quoted(out, v.data);
    out += '\n';
  }
  for (const auto& [folded, kid] : n.kids) put_node(out, *kid, path.empty() ? kid->name : path + "\\" + kid->name);
}

// The text of a hive, into out (a buffer kept between calls: a hive is

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads a quoted text at s[pos] into out; pos moves past the closing quote.
bool get_quoted(std::string_view s, size_t& pos, std::string& out) {
  if (pos >= s.size() || s[pos] != '"') return false;
  const char* p = s.data() + pos + 1;
  const char* end = s.data() + s.size();
  // The decoded text is never longer than the quoted one.
  const char* close = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)));
  // The first quote found is the closing one, since a quote inside the text is written as %22.
  if (close == nullptr) return false;
  out.resize(static_cast<size_t>(close - p));
  char* w = out.data();
  char* w0 = w;
  for (; p < close; ++p) {
    if (*p != '%') {
      *w++ = *p;
      continue;
    }
    // The count includes the '%' itself: "%4" before the closing quote leaves 2 and fails.
    if (close - p < 3) return false;
    int hi = hex_digit(p[1]), lo = hex_digit(p[2]);
    if (hi < 0 || lo < 0) return false;
    *w++ = static_cast<char>(hi * 16 + lo);
    p += 2;
  }
  out.resize(static_cast<size_t>(w - w0));
  pos = static_cast<size_t>(close + 1 - s.data());
  return true;
}

// Reads a blank-separated word at s[pos] (after one blank).
bool get_word(std::string_view s, size_t& pos, std::string_view& word) {
  if (pos >= s.size() || s[pos] != ' ') return false;
  ++pos;
  size_t end = s.find(' ', pos);
  if (end == std::string_view::npos) end = s.size();
  word = s.substr(pos, end - pos);
  // Stops on the blank, not after it, because the next get_word expects to find one there. Two
  // blanks in a row therefore give an empty word and fail.
  pos = end;
  return !word.empty();
}

bool parse_number(std::string_view w, uint64_t& n) {
  // Nineteen digits are at most 9999999999999999999, which fits in 64 bits, so the loop cannot
  // overflow.
  if (w.empty() || w.size() > 19) return false;
  n = 0;
  for (char c : w) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return true;
}

uint64_t name_hash(std::string_view name) {
  uint64_t h = 1469598103934665603ull;
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // Without the unsigned cast, a byte from 0x80 up could be sign-extended and change the high
    // bits of the hash.
    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  }
  return h;
}

// A hand-edited hive may name a value twice in one key: the last one wins, in
// the first one's place. Repeats are found through sorted name hashes, so the
// usual hive (no repeats) costs one sort per key.
void drop_repeated_values(HiveNode& n) {
  if (n.values.size() > 1) {
    std::vector<uint64_t> hashes;
    hashes.reserve(n.values.size());
    for (const auto& v : n.values) hashes.push_back(name_hash(v.name));
    std::sort(hashes.begin(), hashes.end());
    // Equal hashes are only a hint; the names themselves are compared below, so a collision loses
    // no value. With A=1, B=2, a=3 the result is A=3, B=2.
    if (std::adjacent_find(hashes.begin(), hashes.end()) != hashes.end()) {
      std::vector<HiveValue> kept;
      for (auto& v : n.values) {
        if (HiveValue* first = [&]() -> HiveValue* {
              for (auto& k : kept)
                if (hive_same_name(k.name, v.name)) return &k;
              return nullptr;
            }()) {
          first->type = v.type;
          first->data = std::move(v.data);
        } else {
          kept.push_back(std::move(v));
        }
      }
      n.values = std::move(kept);
    }
  }
  for (auto& [folded, kid] : n.kids) drop_repeated_values(*kid);
}

}  // namespace

void hive_encode(const HiveNode& root, uint64_t generation, std::string& out) {
  out.clear();
  out += kHiveMagic;
  out += " generation ";
  out += std::to_string(generation);
  out += '\n';
  put_node(out, root, "");
}

bool hive_decode_header(std::string_view line, uint64_t& generation) {
  // Only a prefix test: "vorn-registry-hive 12" passes here but fails in get_word, which wants a
  // blank after the 1.
  if (line.substr(0, kHiveMagic.size()) != kHiveMagic) return false;
  size_t pos = kHiveMagic.size();
  std::string_view w;
  generation = 0;
  if (pos == line.size()) return true;
  return get_word(line, pos, w) && w == "generation" && get_word(line, pos, w) && parse_number(w, generation) &&
         pos == line.size();
}

bool hive_decode(std::string_view text, uint32_t root_owner, std::unique_ptr<HiveNode>& root, uint64_t& generation) {
  size_t eol = text.find('\n');
  if (eol == std::string_view::npos || !hive_decode_header(text.substr(0, eol), generation)) return false;
  root = std::make_unique<HiveNode>();
  // Stands until a key line with the empty path replaces it.
  root->owner = root_owner;
  HiveNode* cur = nullptr;
  size_t pos = eol + 1;
  std::string a;
  while (pos < text.size()) {
    eol = text.find('\n', pos);
    // The last line may lack its line break; the header may not.
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (line.empty() || line[0] == '#') continue;
    size_t p = 0;
    std::string_view w;
    if (line.substr(0, 4) == "key ") {
      p = 4;
      std::string_view owner_word;
      uint64_t owner = 0;
      if (!get_quoted(line, p, a) || !get_word(line, p, w) || w != "owner" || !get_word(line, p, owner_word) ||
          !parse_number(owner_word, owner) || owner > 0xFFFFFFFFu)
        return false;
      bool open = false;
      if (p < line.size()) {
        if (!get_word(line, p, w) || w != "open" || p != line.size()) return false;
        open = true;
      }
      std::vector<std::string> parts;
      if (hive_split_path(a.c_str(), parts) != ERROR_SUCCESS) return false;
      HiveNode* n = root.get();
      for (const auto& part : parts) {
        // A parent without a line of its own is made here with owner 0 and not open. A repeated
        // key line finds the same node, replaces its owner and open flag, and adds to its values.
        auto& slot = n->kids[hive_fold(part)];
        if (!slot) {
          slot = std::make_unique<HiveNode>();
          slot->name = part;
        }
        n = slot.get();
      }
      n->owner = static_cast<uint32_t>(owner);
      n->open = open;
      cur = n;
    } else if (line.substr(0, 6) == "value ") {
      p = 6;
      // A value line before the first key line has no key to belong to.
      if (cur == nullptr) return false;
      cur->values.emplace_back();
      HiveValue& v = cur->values.back();
      if (!get_quoted(line, p, v.name) || !get_word(line, p, w) || p >= line.size() || line[p] != ' ') return false;
      bool known = false;
      for (const auto& row : kTypeNames)
        if (w == row.name) {
          v.type = row.type;
          known = true;
        }
      uint64_t n = 0;
      if (!known) {
        // Checked before the cast, which would otherwise cut a larger number to 32 bits.
        if (!parse_number(w, n) || n > 0xFFFFFFFFu) return false;
        v.type = static_cast<uint32_t>(n);
      }
      ++p;
      if (!get_quoted(line, p, v.data) || p != line.size()) return false;
    } else {
      return false;
    }
  }
  // Runs after the last line, because several key lines may have added values to one key.
  drop_repeated_values(*root);
  return true;
}

}  // namespace vorn::plat
