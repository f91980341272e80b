/*
 * Works on plain C strings: comparing, searching, copying, formatting, environment variables,
 * error texts, object names and paths. The bounded copies and formatters return the length they
 * kept, and the error, environment and object-name code builds on them. Two pieces of state last
 * for the whole process: the system id, which object_name appends to names, and the table of
 * environment blocks, which env_put fills and env_take_secret clears. Results made by
 * text_dup_rtrim and path_absolute belong to the caller and come from heap_alloc.
 */
#include "runtime/base/text.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_disk.h"
#include "platform/fs/plat_file.h"
#include "runtime/base/heap.h"

namespace vorn {
namespace {

// Zero means that no id is set, and object names then get no suffix. Relaxed order is enough,
// because no other data is published along with the number.
std::atomic<uint32_t> g_system_id{0};

// The assignment blocks handed to putenv, by variable name: a block belongs to
// the environment until the variable is assigned again or removed.
std::map<std::string, std::unique_ptr<char, decltype(&std::free)>>& env_blocks() {
  // The deleter is free because env_put takes the blocks from malloc.
  static std::map<std::string, std::unique_ptr<char, decltype(&std::free)>> blocks;
  return blocks;
}

// errno values that have a text of their own in the C run time.
constexpr int kErrnoTextCount = 134;

bool is_sep(char c) { return c == '/' || c == '\\'; }

// text contains needle case-blind.
bool contains_nocase(const char* text, const char* needle, size_t needle_len) {
  // The needle comes with a length and perhaps no terminator, while the search needs an end
  // character, hence the copy.
  std::string n(needle, needle_len);
  return text_find_nocase(text, '\0', n.c_str(), '\0') != nullptr;
}

const char* env_join(const char* name, size_t name_len, const char* first, const char* second) {
  // first or second may point into the variable's current block, which env_put releases, so the
  // joined value is built before that call. The result is fetched anew for the same reason.
  std::string value = std::string(first) + second;
  if (env_put(name, name_len, value.c_str(), value.size()) == nullptr) return nullptr;
  return std::getenv(std::string(name, name_len).c_str());
}

}  // namespace

int text_casecmp(const char* a, const char* b) {
  for (;; ++a, ++b) {
    // The casts matter: a plain char above 0x7F may be negative and would index in front of the
    // table.
    int d = kFoldTable[static_cast<unsigned char>(*a)] - kFoldTable[static_cast<unsigned char>(*b)];
    if (d != 0 || *a == '\0') return d;
  }
}

size_t text_replace_char(char* text, char from, char to) {
  if (text == nullptr) return 0;
  size_t count = 0;
  for (; *text != '\0'; ++text) {
    if (*text == from) {
      *text = to;
      ++count;
    }
  }
  return count;
}

// Goes by length and not by terminator, so a NUL inside the text is masked and counted too. The
// replacement is one byte for one, so the length stays the same.
size_t text_controls_mask(char* text, size_t length) {
  if (text == nullptr) return 0;
  size_t count = 0;
  for (size_t i = 0; i < length; ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Covers C0, DEL and C1 byte by byte, without decoding UTF-8: of the bytes E2 82 AC, the 82
    // falls in the C1 range and is replaced.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
      text[i] = kTextControlShown;
      ++count;
    }
  }
  return count;
}

int text_ncasecmp(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    int d = kFoldTable[static_cast<unsigned char>(a[i])] - kFoldTable[static_cast<unsigned char>(b[i])];
    // The check for the terminator lets n exceed both lengths: "abc" and "abc" with n = 10 stop at
    // index 3 and compare equal.
    if (d != 0 || a[i] == '\0') return d;
  }
  return 0;
}

const char* text_find_nocase(const char* text, char text_end, const char* pattern, char pattern_end) {
  // This test must come before the one for an empty pattern: an empty text gives null whatever the
  // pattern is.
  if (*text == text_end) return nullptr;
  if (*pattern == pattern_end) return text;
  for (const char* t = text; *t != text_end; ++t) {
    const char* a = t;
    const char* p = pattern;
    while (*p != pattern_end && *a != text_end &&
           kFoldTable[static_cast<unsigned char>(*a)] == kFoldTable[static_cast<unsigned char>(*p)]) {
      ++a;
      ++p;
    }
    if (*p == pattern_end) return t;
    // Later starting points have even less text left, so the search can stop: "abc" in "ab" ends
    // on the first try.
    if (*a == text_end) return nullptr;  // the rest of the text is shorter than the pattern
  }
  return nullptr;
}

const char* text_find_nocase2(const char* text, char text_end, const char* pattern, char pattern_end) {
  return text_find_nocase(text, text_end, pattern, pattern_end);
}

size_t strlcpy_len(char* dest, size_t size, const char* src) {
  if (size == 0) return 0;
  size_t i = 0;
  // Comparing i + 1 with the size keeps one byte for the terminator, so a size of 4 copies at most
  // three characters.
  for (; i + 1 < size && src[i] != '\0'; ++i) dest[i] = src[i];
  dest[i] = '\0';
  return i;
}

size_t strlcpy_len2(char* dest, size_t size, const char* src) { return strlcpy_len(dest, size, src); }

// Takes no size: dest must have room for the text and its terminator, and must not overlap src.
size_t text_copy_len(char* dest, const char* src) {
  size_t n = std::strlen(src);
  std::memcpy(dest, src, n + 1);
  return n;
}

int vsnprintf_bounded(char* buf, long size, const char* fmt, va_list ap) {
  if (size < 0) return 0;
  // Cleared so that an EINVAL seen below comes from this call. Callers that still need the old
  // errno have to save it first.
  errno = 0;
  int n = std::vsnprintf(buf, static_cast<size_t>(size), fmt, ap);
  if (n < 0 && errno == EINVAL) return 0;
  // vsnprintf returns the length the full text would have had. Ten characters in a size of 10 give
  // n = 10, which fails this test, and the cut length of 9 is returned below.
  if (n >= 0 && n < size) return n;
  if (size == 0) return 0;
  buf[size - 1] = '\0';
  return static_cast<int>(size - 1);
}

int snprintf_bounded(char* buf, long size, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf_bounded(buf, size, fmt, ap);
  va_end(ap);
  return n;
}

const char* env_get(const char* name) { return std::getenv(name); }

const char* env_put(const char* name, size_t name_len, const char* value, size_t value_len) {
  if (value == nullptr) value_len = 0;
  // The two extra bytes are for '=' and the terminator.
  auto* block = static_cast<char*>(std::malloc(name_len + value_len + 2));
  if (block == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  std::memcpy(block, name, name_len);
  block[name_len] = '=';
  if (value_len != 0) std::memcpy(block + name_len + 1, value, value_len);
  block[name_len + 1 + value_len] = '\0';
  std::string n(name, name_len);
  // "name=" removes the variable; the block still answers the caller.
  if (value_len == 0 ? ::unsetenv(n.c_str()) != 0 : ::putenv(block) != 0) {
    // The environment did not take the block, so it is still ours to free.
    std::free(block);
    return nullptr;
  }
  auto& blocks = env_blocks();
  // Assigning releases the variable's previous block, which is allowed only now that the
  // environment no longer points to it. On removal the new block is kept as well, so that the
  // returned pointer stays valid until the variable is next assigned or taken.
  blocks.insert_or_assign(n, std::unique_ptr<char, decltype(&std::free)>(block, &std::free));
  return block;
}

void secret_wipe(void* p, size_t n) {
  // Volatile: the stores must happen although nothing reads them here.
  volatile auto* v = static_cast<volatile char*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = '\0';
}

bool env_take_secret(const char* name, char* out, size_t size) {
  // Emptied first, so that a missing variable or a value too long leaves an empty string behind.
  if (size > 0) out[0] = '\0';
  char* value = std::getenv(name);
  if (value == nullptr) return false;
  const size_t n = std::strlen(value);
  const bool fits = n < size;
  if (fits) std::memcpy(out, value, n + 1);
  // The value is wiped and the variable removed even when it did not fit, so a caller cannot retry
  // with a larger buffer. The table entry is erased last, since the environment points into that
  // block until unsetenv has run.
  secret_wipe(value, n);
  ::unsetenv(name);
  // A block env_put made for the variable goes with it.
  env_blocks().erase(name);
  return fits;
}

const char* env_putf(const char* name, const char* fmt, ...) {
  char value[8192];
  va_list ap;
  va_start(ap, fmt);
  size_t name_len = std::strlen(name);
  // Limits the whole assignment, terminator included, to 8192 bytes: a name of 10 leaves 8181 for
  // the value and its terminator.
  long room = static_cast<long>(sizeof value) - static_cast<long>(name_len) - 1;
  int n = vsnprintf_bounded(value, room > 0 ? room : 0, fmt, ap);
  va_end(ap);
  // Tested after va_end, so that the argument list is closed on this path too.
  if (room <= 0) {
    errno = EINVAL;
    return nullptr;
  }
  return env_put(name, name_len, value, static_cast<size_t>(n));
}

const char* env_append(const char* name, size_t name_len, const char* text, size_t text_len) {
  std::string n(name, name_len);
  const char* cur = std::getenv(n.c_str());
  // Looks for a substring without regard to case, so "/opt/bin" counts as present in "a:/Opt/Bin".
  // No separator is added on joining; the caller puts it into text.
  if (cur != nullptr && contains_nocase(cur, text, text_len)) return cur;
  return env_join(name, name_len, cur != nullptr ? cur : "", std::string(text, text_len).c_str());
}

const char* env_prepend(const char* name, size_t name_len, const char* text, size_t text_len) {
  std::string n(name, name_len);
  const char* cur = std::getenv(n.c_str());
  if (cur != nullptr && contains_nocase(cur, text, text_len)) return cur;
  return env_join(name, name_len, std::string(text, text_len).c_str(), cur != nullptr ? cur : "");
}

int get_errno() { return errno; }
void set_errno(int value) { errno = value; }

uint64_t errno_pair_get() {
  // The cast to 32 bits keeps a negative errno from spreading its sign into the upper half, which
  // belongs to the system error.
  return static_cast<uint32_t>(errno) | (static_cast<uint64_t>(plat::plat_last_error()) << 32);
}

void errno_pair_set(int err, uint32_t system_error) {
  errno = err;
  plat::plat_set_last_error(system_error);
}

// The system error decides first: its own message if there is one, otherwise its number, with the
// errno text in front when err has one. Only a zero system error leaves the errno text alone, and
// with err not above 0 the result is empty.
char* error_text(int err, uint32_t system_error, char* buf, size_t size) {
  if (buf == nullptr || size == 0) return buf;
  buf[0] = '\0';
  if (system_error != 0) {
    if (const char* sys = plat::plat_error_message(system_error)) {
      // Every CR LF followed by more text becomes one blank; a CR LF at the
      // very end is dropped.
      std::string text;
      for (const char* p = sys; *p != '\0'; ++p) {
        if (p[0] == '\r' && p[1] == '\n') {
          if (p[2] != '\0') text += ' ';
          // Steps over the CR, and the loop's own step then passes the LF. "a\r\nb\r\n" comes out
          // as "a b".
          ++p;
          continue;
        }
        text += *p;
      }
      strlcpy_len(buf, size, text.c_str());
    } else if (err <= 0 || err >= kErrnoTextCount) {
      snprintf_bounded(buf, static_cast<long>(size), "errno=%d, NT error=0x%X", err, system_error);
    } else {
      snprintf_bounded(buf, static_cast<long>(size), "%s, [0x%X]", std::strerror(err), system_error);
    }
    return buf;
  }
  if (err > 0) strlcpy_len(buf, size, std::strerror(err));
  return buf;
}

void trap_unreachable() {
  std::raise(SIGTRAP);
  std::abort();  // the trap is not continuable
}

uint32_t sysid_get() { return g_system_id.load(std::memory_order_relaxed); }
void sysid_set(uint32_t id) { g_system_id.store(id, std::memory_order_relaxed); }

size_t object_name(char* buf, size_t size, const char* name, const char* prefix, size_t prefix_len) {
  if (buf == nullptr || size == 0) return 0;
  buf[0] = '\0';
  // A prefix that would leave no room for a terminator is dropped whole, and the name alone is
  // tried.
  if (prefix_len < size) {
    std::memcpy(buf, prefix, prefix_len);
  } else {
    prefix_len = 0;
  }
  size_t room = size - prefix_len;
  size_t name_len = std::strlen(name);
  uint32_t id = sysid_get();
  if (id != 0) {
    // The whole name must fit: a cut name would name another object.
    char suffix[32];
    int suffix_len = snprintf_bounded(suffix, sizeof suffix, "_SYSID_%x", id);
    // The first test asks for at least 11 characters of suffix room, even for a short id. The
    // second handles longer ones: with a name of 17 and room of 30, an eight-digit id passes the
    // first (28) but not the second (32).
    if (name_len + 11 >= room || name_len + static_cast<size_t>(suffix_len) >= room) {
      buf[0] = '\0';
      return 0;
    }
    std::memcpy(buf + prefix_len, name, name_len);
    std::memcpy(buf + prefix_len + name_len, suffix, static_cast<size_t>(suffix_len) + 1);
    return prefix_len + name_len + static_cast<size_t>(suffix_len);
  }
  if (name_len >= room) {
    buf[0] = '\0';
    return 0;
  }
  std::memcpy(buf + prefix_len, name, name_len + 1);
  return prefix_len + name_len;
}

// path[1] is read only when path[0] is a separator, so an empty string is not read past its end.
int is_unc_path(const char* path) { return path != nullptr && is_sep(path[0]) && is_sep(path[1]) ? 1 : 0; }

const char* path_last_sep(const char* path) {
  if (path == nullptr) return nullptr;
  const char* last = nullptr;
  for (const char* p = path; *p != '\0'; ++p)
    if (is_sep(*p)) last = p;
  return last;
}

char* path_strip_last(char* path) {
  char* sep = const_cast<char*>(path_last_sep(path));
  if (sep == nullptr) return nullptr;
  size_t pos = static_cast<size_t>(sep - path);
  if ((pos == 0 || pos == 2) && sep[1] != '\0') {
    sep[1] = '\0';  // keep the root separator: /dir -> /, C:\dir -> C:\ .
    return path;
  }
  *sep = '\0';
  // The buffer has already been cut when null is returned here: "C:\" is left as "C:". Without a
  // separator the text stays untouched.
  if (path[0] == '\0' || (pos == 2 && path[1] == ':')) return nullptr;  // only the root remained
  return path;
}

int disk_space(const char* path, uint64_t* avail_kb, uint32_t* word1, uint64_t* total_kb, uint32_t* word2,
               int* remote) {
  // The volume: a UNC path itself; the current folder for no path or one that
  // begins with "."; a drive's root for a drive path; otherwise the path
  // itself (one file system tree: the volume is the one holding the path).
  std::string volume;
  if (path == nullptr || path[0] == '\0' || path[0] == '.') {
    volume = "";
  } else if (is_unc_path(path)) {
    volume = path;
  } else if (path[1] == ':') {
    // Only the drive letter counts, so the rest of the path need not exist.
    volume = std::string(1, path[0]) + ":\\";
  } else {
    volume = path;
  }
  plat::PlatDiskSpace space{};
  bool ok = plat::plat_disk_space(volume, space);
  // remote and the two words are written even on failure, while the two sizes are left as they
  // were.
  if (remote != nullptr) *remote = space.remote ? 1 : 0;
  if (word1 != nullptr) *word1 = 0;
  if (word2 != nullptr) *word2 = 0;
  if (!ok) {
    errno = plat::plat_errno_from_error(plat::plat_last_error());
    return -1;
  }
  // Bytes become units of 1024, rounded down.
  if (avail_kb != nullptr) *avail_kb = space.available_bytes / 1024;
  if (total_kb != nullptr) *total_kb = space.total_bytes / 1024;
  return 0;
}

// ---- Fixed-width texts ---------------------------------------------------------

void text_copy_n(char* destination, const char* source, int n) {
  int i = 0;
  for (; i < n && source[i] != '\0'; ++i) destination[i] = source[i];
  // A source of n or more characters leaves no terminator, so the reader must know the width.
  if (i < n) destination[i] = '\0';
}

void text_copy_padded(char* destination, int size, const void* source, int n) {
  // Capping at the size first and at zero second also covers a negative size, for which nothing is
  // written.
  if (n > size) n = size;
  if (n < 0) n = 0;
  if (n > 0) std::memcpy(destination, source, static_cast<size_t>(n));
  if (n < size) std::memset(destination + n, ' ', static_cast<size_t>(size - n));
}

uint32_t parse_decimal_n(const char* text, int n) {
  // Held in 64 bits and stopped at the 32-bit top, so that a number beyond
  // it never wraps to a small one a reader would take for a count.
  constexpr uint64_t kTop = UINT32_MAX;
  uint64_t value = 0;
  for (int i = 0; i < n; ++i) {
    char c = text[i];
    // Blanks are skipped wherever they stand, not just in front: "1 2" reads as 12.
    if (c == ' ') continue;
    if (c < '0' || c > '9') break;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    // Holding the value one above the top keeps the next step, about ten times as much, far inside
    // 64 bits, however many digits follow.
    if (value > kTop) value = kTop + 1;
  }
  return value > kTop ? static_cast<uint32_t>(kTop) : static_cast<uint32_t>(value);
}

// ---------------------------------------------------------------------------
// Name and path helpers of the channel layer.

int is_pipe_name(const char* text) {
  if (text == nullptr) return 0;
  // Both prefixes are 9 characters long. The separators must be all of one kind; a mixture matches
  // neither.
  return text_ncasecmp(text, "//./pipe/", 9) == 0 || text_ncasecmp(text, "\\\\.\\pipe\\", 9) == 0 ? 1 : 0;
}

int is_scratch_name(const char* path) {
  if (path == nullptr) return 0;
  // Starts at the whole text, so a name without separators is judged as it is. After a trailing
  // separator it points at the terminator, and the answer is 0.
  const char* last = path;
  for (const char* p = path; *p != '\0'; ++p)
    if (*p == '/' || *p == '\\') last = p + 1;
  return std::strncmp(last, "###", 3) == 0 ? 1 : 0;
}

char* text_dup_rtrim(const char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') --n;
  // The length is that of the trimmed text, so a text of blanks gives an empty string and not
  // null.
  auto* out = static_cast<char*>(heap_alloc(n + 1));
  if (out == nullptr) return nullptr;
  std::memcpy(out, text, n);
  out[n] = '\0';
  return out;
}

char* path_absolute(const char* path) {
  if (path == nullptr) return nullptr;
  std::string joined;
  if (path_is_absolute(path)) {
    joined = path;
  } else {
    std::string cwd;
    if (!plat::plat_file_current_dir(cwd) || cwd.size() > kPathMax - 1) return nullptr;
    joined = cwd;
    // Which separator is added does not matter, since backslashes are turned into slashes below.
    if (joined.empty() || (joined.back() != '/' && joined.back() != '\\')) joined += '\\';
    joined += path;
    if (joined.size() > kPathMax - 1) return nullptr;
  }
  char* out = text_dup_rtrim(joined.c_str());
  if (out == nullptr) return nullptr;
  size_t n = std::strlen(out);
  for (size_t i = 0; i < n; ++i)
    if (out[i] == '\\') out[i] = '/';
  if (n > 1 && out[n - 1] == '/') out[n - 1] = '\0';
  return out;
}

}  // namespace vorn
