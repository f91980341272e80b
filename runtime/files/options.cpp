// Option parsing, pattern matching and variable expansion.
//
// glob_match keeps, instead of recursing at every any-run character, only the
// latest one seen and the text position it was last tried at: when the rest of
// the pattern fails, that run takes one more character and the rest is tried
// again. An earlier run never needs to be revisited (the latest one can absorb
// whatever a longer earlier run would have), so the result is that of trying
// every split, in at most (text length + 1) * pattern length steps.

#include "runtime/files/options.h"

#include <cstring>
#include <string>

#include "runtime/base/text.h"

namespace vorn {

int optind = 1;
const char* optarg = nullptr;
int optopt = 0;
int opt_cluster_index = 0;
int opt_cluster_pos = 0;

namespace {

bool is_alnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_name_char(char c) { return is_alnum(c) || c == '_'; }

char upper(char c, int fold) { return fold != 0 && c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

void clear_cluster() {
  opt_cluster_index = 0;
  opt_cluster_pos = 0;
}

// Matches the set at p (just after "[") against c. Returns the position after
// the closing "]" and sets matched, or null when the set has no "]".
const char* match_set(const char* p, const char* pe, char c, char negation, bool& matched) {
  bool negated = false;
  if (p < pe && (*p == negation || *p == '!')) {
    negated = true;
    ++p;
  }
  bool hit = false;
  bool any = false;
  bool first = true;
  while (p < pe) {
    char m = *p;
    if (m == ']' && !first) break;
    first = false;
    any = true;
    if (p + 2 < pe && p[1] == '-' && p[2] != ']') {
      if (c >= m && c <= p[2]) hit = true;
      p += 3;
    } else {
      if (c == m) hit = true;
      ++p;
    }
  }
  if (p >= pe) return nullptr;  // no closing "]"
  matched = any && (negated ? !hit : hit);
  return p + 1;
}

}  // namespace

int getopt_long(int argc, char* const argv[], const char* shortopts, const LongOption* longopts, int* longindex) {
  optarg = nullptr;
  if (optind < 1) {
    optind = 1;
    clear_cluster();
  }
  if (optind >= argc || argv == nullptr || argv[optind] == nullptr) return -1;

  const char* arg = argv[optind];
  if (opt_cluster_pos > 0 && opt_cluster_index == optind && arg[opt_cluster_pos] != '\0') {
    char c = arg[opt_cluster_pos];
    if (is_alnum(arg[opt_cluster_pos + 1])) {
      ++opt_cluster_pos;
    } else {
      clear_cluster();
      ++optind;
    }
    return static_cast<unsigned char>(c);
  }
  clear_cluster();

  if (arg[0] != '-' || arg[1] == '\0') return -1;  // an operand, or a lone "-"

  if (arg[1] != '-') {
    char x = arg[1];
    const char* spec = (shortopts != nullptr && x != ':') ? std::strchr(shortopts, x) : nullptr;
    if (spec == nullptr) {
      ++optind;
      optopt = static_cast<unsigned char>(x);
      return '?';
    }
    if (spec[1] == ':') {
      ++optind;
      if (arg[2] != '\0') {
        optarg = arg + 2;
      } else if (optind < argc && argv[optind] != nullptr) {
        optarg = argv[optind];
        ++optind;
      } else {
        optopt = static_cast<unsigned char>(x);
        return '?';
      }
      return static_cast<unsigned char>(x);
    }
    if (is_alnum(arg[2])) {
      opt_cluster_index = optind;
      opt_cluster_pos = 2;
    } else {
      ++optind;
    }
    return static_cast<unsigned char>(x);
  }

  // "--" and long options. Options end after a bare "--" (or any "--..."
  // without a long table); the argument after it is an operand and stays.
  ++optind;
  if (arg[2] == '\0' || longopts == nullptr) return -1;
  const char* name = arg + 2;
  for (int i = 0; longopts[i].name != nullptr; ++i) {
    if (std::strcmp(longopts[i].name, name) != 0) continue;
    if (longopts[i].has_arg != 0) {
      if (optind >= argc || argv[optind] == nullptr) return '?';
      optarg = argv[optind];
      ++optind;
    }
    if (longindex != nullptr) *longindex = i;
    if (longopts[i].flag != nullptr) {
      *longopts[i].flag = longopts[i].val;
      return 0;
    }
    return longopts[i].val;
  }
  return '?';
}

char fold_upper_opt(const char* c, int fold) { return upper(*c, fold); }

int glob_match(const char* text, const char* text_end, const char* pattern, const char* pattern_end, int fold,
               const char* meta) {
  if (text == nullptr || pattern == nullptr || meta == nullptr) return 0;
  if (text_end == nullptr) text_end = text + std::strlen(text);
  if (pattern_end == nullptr) pattern_end = pattern + std::strlen(pattern);
  const char any_run = meta[0], one = meta[1], negation = meta[2];
  const char* t = text;
  const char* p = pattern;
  const char* star_p = nullptr;  // the pattern after the latest any-run
  const char* star_t = nullptr;  // where that run's match was last tried
  for (;;) {
    bool ok;
    if (t == text_end) {
      while (p < pattern_end && *p == any_run) ++p;
      if (p == pattern_end) return 1;
      ok = false;
    } else if (p == pattern_end) {
      const char* q = t;
      while (q < text_end && *q == ' ') ++q;
      if (q == text_end) return 1;
      ok = false;
    } else if (*p == one) {
      ++p;
      ++t;
      continue;
    } else if (*p == '[') {
      bool matched = false;
      const char* after = p + 1 < pattern_end ? match_set(p + 1, pattern_end, upper(*t, fold), negation, matched)
                                              : nullptr;
      ok = after != nullptr && matched;
      if (ok) {
        p = after;
        ++t;
        continue;
      }
    } else if (*p == any_run) {
      while (p < pattern_end && *p == any_run) ++p;
      if (p == pattern_end) return 1;
      star_p = p;
      star_t = t;
      continue;
    } else {
      ok = upper(*p, fold) == upper(*t, fold);
      if (ok) {
        ++p;
        ++t;
        continue;
      }
    }
    // The rest failed here: let the latest any-run take one more character.
    if (star_p == nullptr || star_t + 1 >= text_end) return 0;
    t = ++star_t;
    p = star_p;
  }
}

// --- expansion -------------------------------------------------------------------

const char* expand_lookup_env(void*, const char* name, void*, char*, size_t*) { return env_get(name); }

namespace {

ExpandLookup g_lookup = expand_lookup_env;

struct Expansion {
  ExpandLookup lookup;
  void* record;
  void* user;
  bool braced = false;
};

// Expands [s, se) into dest[len..cap-1), leaving room for the terminator.
int expand(Expansion& x, const char* s, const char* se, char* dest, size_t cap, size_t& len) {
  int flag = 1;
  char name[kExpandNameMax + 1];
  char scratch[kExpandScratch];
  while (s < se && len + 1 < cap) {
    char c = *s;
    if (c == '\\' && s + 1 < se && s[1] == '$') {
      dest[len++] = '$';
      s += 2;
      continue;
    }
    if (c == '}') {
      ++s;
      continue;
    }
    if (c != '$') {
      dest[len++] = c;
      ++s;
      continue;
    }
    ++s;
    if (s < se && *s == '{') {
      x.braced = true;
      ++s;
    }
    const char* n0 = s;
    while (s < se && is_name_char(*s)) ++s;
    size_t n = static_cast<size_t>(s - n0);
    const char* value = nullptr;
    if (n <= kExpandNameMax) {
      std::memcpy(name, n0, n);
      name[n] = '\0';
      size_t scratch_size = kExpandScratch;
      value = x.lookup(x.user, name, x.record, scratch, &scratch_size);
    }
    bool has_value = value != nullptr && *value != '\0';
    if (has_value) {
      size_t vlen = std::strlen(value);
      size_t room = cap - 1 - len;
      if (vlen > room) vlen = room;
      std::memcpy(dest + len, value, vlen);
      len += vlen;
    }
    if (x.braced && s < se && *s == '-') {
      ++s;
      // With a value the default is passed over. Without one the default is
      // the rest of the source, which this same loop expands ("}" dropped on
      // the way): no stack per nested default, and its references count
      // towards the flag together with the earlier ones.
      if (has_value)
        while (s < se && *s != '}') ++s;
    } else if (!has_value) {
      flag = 0;
    }
  }
  return flag;
}

int expand_into(const char* source, char* dest, size_t* size, ExpandLookup lookup, void* record, void* user) {
  if (dest == nullptr || size == nullptr || *size == 0) {
    if (size != nullptr) *size = 0;
    return source == nullptr ? 1 : 0;
  }
  size_t len = 0;
  int flag = 1;
  if (source != nullptr) {
    Expansion x{lookup != nullptr ? lookup : expand_lookup_env, record, user};
    flag = expand(x, source, source + std::strlen(source), dest, *size, len);
  }
  dest[len] = '\0';
  *size = len;
  return flag;
}

}  // namespace

int expand_vars_env(const char* source, char* dest, size_t* size) {
  return expand_into(source, dest, size, expand_lookup_env, nullptr, nullptr);
}

int expand_vars_cb(const char* source, char* dest, size_t* size, ExpandLookup lookup, void* record, void* user) {
  return expand_into(source, dest, size, lookup, record, user);
}

size_t expand_vars_text(char* dest, size_t capacity, const char* source, size_t source_len, void* record,
                        void* user) {
  std::string copy(source != nullptr ? source : "", source != nullptr ? source_len : 0);
  size_t size = capacity;
  expand_into(copy.c_str(), dest, &size, g_lookup, record, user);
  return size;
}

ExpandLookup set_expand_lookup(ExpandLookup lookup) {
  ExpandLookup old = g_lookup;
  g_lookup = lookup != nullptr ? lookup : expand_lookup_env;
  return old;
}

}  // namespace vorn
