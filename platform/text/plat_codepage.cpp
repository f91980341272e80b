// Code pages over iconv(3) (see plat_codepage.h).
//
// iconv stops at the first byte it cannot convert, where the Windows calls
// replace it and go on; so each conversion runs iconv in a loop that steps
// over a rejected unit and puts the replacement in its place. Before the
// replacement, the descriptor gives up what it holds back (the composing
// sets CP1255 and CP1258 keep a character until they see what follows), so
// the text keeps its order. iconv descriptors may not be shared between
// threads, so each thread keeps its own per code page and direction.
//
// glibc does not always leave the input at the sequence it rejects: its CP949
// converter takes A2 E8 whole and only then reports it. So a rejection after
// the step consumed input is checked with a second descriptor of the same
// conversion (the probe): the unit at the input is skipped only when the
// probe rejects it too; otherwise the rejected sequence is already behind the
// input, and the input is the next character. A skip never passes the end of
// the input.

#include "platform/text/plat_codepage.h"

#include <iconv.h>
#include <strings.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "platform/base/plat_error.h"

namespace vorn::plat {
namespace {

// Whether the process asked for the locale's UTF-8 (plat_ansi_code_page_follow_locale).
std::atomic<bool> g_follow_locale{false};

static_assert(std::endian::native == std::endian::little, "UTF-16 units are handed to iconv as UTF-16LE");
static_assert(kPlatE2big == E2BIG && kPlatEinval == EINVAL);

struct CodePage {
  uint32_t number;
  const char* charset;
  uint32_t max_char_size;
  char16_t unicode_default_char;
  std::array<uint8_t, 4> lead_bytes;  // up to two ranges, zero when none
};

constexpr CodePage kCodePages[] = {
    {437, "CP437", 1, u'?', {}},
    {874, "CP874", 1, u'?', {}},
    {932, "CP932", 2, u'\u30FB', {0x81, 0x9F, 0xE0, 0xFC}},
    {936, "CP936", 2, u'?', {0x81, 0xFE}},
    {949, "CP949", 2, u'?', {0x81, 0xFE}},
    {950, "CP950", 2, u'?', {0x81, 0xFE}},
    {1250, "CP1250", 1, u'?', {}},
    {1251, "CP1251", 1, u'?', {}},
    {1252, "CP1252", 1, u'?', {}},
    {1253, "CP1253", 1, u'?', {}},
    {1254, "CP1254", 1, u'?', {}},
    {1255, "CP1255", 1, u'?', {}},
    {1256, "CP1256", 1, u'?', {}},
    {1257, "CP1257", 1, u'?', {}},
    {1258, "CP1258", 1, u'?', {}},
    {CP_UTF8, "UTF-8", 4, u'?', {}},
};
constexpr size_t kCodePageCount = sizeof kCodePages / sizeof kCodePages[0];
constexpr uint32_t kOemCodePage = 437;
constexpr char kUtf16[] = "UTF-16LE";
constexpr char16_t kReplacement = u'\uFFFD';
constexpr char kUtf8Replacement[] = "\xEF\xBF\xBD";

// The table row of a resolved code page, or null.
const CodePage* find_code_page(uint32_t number) {
  for (const CodePage& cp : kCodePages) {
    if (cp.number == number) return &cp;
  }
  return nullptr;
}

const iconv_t kNoIconv = reinterpret_cast<iconv_t>(-1);

// Longest input sequence of any character set iconv knows, with room to
// spare: what the probe is given.
constexpr size_t kProbeBytes = 16;

}  // namespace

// A conversion: its descriptor, and the probe (opened when first needed)
// that judges a rejection.
struct PlatIconvDesc {
  iconv_t cd = kNoIconv;
  iconv_t probe = kNoIconv;
  std::string to;
  std::string from;
  PlatIconvDesc(const char* to_set, const char* from_set) : to(to_set), from(from_set) {}
  ~PlatIconvDesc() {
    if (cd != kNoIconv) ::iconv_close(cd);
    if (probe != kNoIconv) ::iconv_close(probe);
  }
  PlatIconvDesc(const PlatIconvDesc&) = delete;
  PlatIconvDesc& operator=(const PlatIconvDesc&) = delete;
};

namespace {

// After a step failed with EILSEQ leaving the input at in (in_left bytes
// left): whether the unit there is the one rejected, by a step of the probe
// on the bytes from in alone. False when no input is left (the step took the
// rejected sequence whole) or the probe cannot be opened.
bool rejected_at(PlatIconvDesc& d, const char* in, size_t in_left) {
  if (in_left == 0) return false;
  if (d.probe == kNoIconv) d.probe = ::iconv_open(d.to.c_str(), d.from.c_str());
  if (d.probe == kNoIconv) return true;
  ::iconv(d.probe, nullptr, nullptr, nullptr, nullptr);
  char* ip = const_cast<char*>(in);
  size_t il = std::min(in_left, kProbeBytes);
  char out[8 * kProbeBytes];
  char* op = out;
  size_t ol = sizeof out;
  const size_t r = ::iconv(d.probe, &ip, &il, &op, &ol);
  return r == static_cast<size_t>(-1) && errno == EILSEQ && ip == in;
}

// This thread's conversions, opened on first use and closed when it ends.
struct ThreadDescriptors {
  std::array<std::unique_ptr<PlatIconvDesc>, kCodePageCount> to_wide;
  std::array<std::unique_ptr<PlatIconvDesc>, kCodePageCount> to_narrow;
};

// The conversion for the code page in one direction, its descriptor in its
// initial shift state; null when iconv cannot open it.
PlatIconvDesc* descriptor(const CodePage& cp, bool to_wide) {
  thread_local ThreadDescriptors mine;
  const size_t i = static_cast<size_t>(&cp - kCodePages);
  std::unique_ptr<PlatIconvDesc>& d = to_wide ? mine.to_wide[i] : mine.to_narrow[i];
  if (d == nullptr) {
    d = to_wide ? std::make_unique<PlatIconvDesc>(kUtf16, cp.charset) : std::make_unique<PlatIconvDesc>(cp.charset, kUtf16);
    d->cd = ::iconv_open(d->to.c_str(), d->from.c_str());
  } else if (d->cd != kNoIconv) {
    ::iconv(d->cd, nullptr, nullptr, nullptr, nullptr);
  }
  return d->cd != kNoIconv ? d.get() : nullptr;
}

int fail_int(uint32_t code) {
  plat_set_last_error(code);
  return 0;
}

// Copies the converted units or bytes to the caller's output under the
// Windows rules for its size.
template <typename Unit>
int deliver(const std::basic_string<Unit>& result, Unit* out, int out_size) {
  if (result.size() > static_cast<size_t>(INT_MAX)) return fail_int(ERROR_INVALID_PARAMETER);
  const int n = static_cast<int>(result.size());
  if (out_size == 0) return n;
  if (n > out_size) {
    std::memcpy(out, result.data(), static_cast<size_t>(out_size) * sizeof(Unit));
    return fail_int(ERROR_INSUFFICIENT_BUFFER);
  }
  std::memcpy(out, result.data(), static_cast<size_t>(n) * sizeof(Unit));
  return n;
}

// The table row for a conversion's code page when its arguments hold up: an
// input of -1 or more than 0 units, a size of 0 or more, an output when the
// size is not 0. Null otherwise.
template <typename In, typename Out>
const CodePage* checked_page(uint32_t code_page, const In* in, int in_len, const Out* out, int out_size) {
  if (in == nullptr || in_len == 0 || in_len < -1 || out_size < 0 || (out_size > 0 && out == nullptr)) return nullptr;
  return find_code_page(plat_code_page_resolve(code_page));
}

}  // namespace

void plat_ansi_code_page_follow_locale(bool on) { g_follow_locale.store(on, std::memory_order_relaxed); }

bool plat_locale_is_utf8() {
  const char* locale = nullptr;
  for (const char* name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(name);
    if (v != nullptr && v[0] != '\0') {
      locale = v;
      break;
    }
  }
  if (locale == nullptr) return false;
  const std::string_view text(locale);
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view after = text.substr(dot + 1);
  const std::string charset(after.substr(0, after.find('@')));
  return ::strcasecmp(charset.c_str(), "utf-8") == 0 || ::strcasecmp(charset.c_str(), "utf8") == 0;
}

uint32_t plat_ansi_code_page() {
  const uint32_t fallback =
      g_follow_locale.load(std::memory_order_relaxed) && plat_locale_is_utf8() ? CP_UTF8 : kDefaultAnsiCodePage;
  const char* text = std::getenv("VORN_ANSI_CODE_PAGE");
  if (text == nullptr || *text < '0' || *text > '9') return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || n > UINT32_MAX) return fallback;
  const uint32_t cp = static_cast<uint32_t>(n);
  if (cp == CP_ACP || cp == CP_OEMCP || cp == CP_THREAD_ACP || find_code_page(cp) == nullptr) return fallback;
  return cp;
}

uint32_t plat_code_page_resolve(uint32_t code_page) {
  if (code_page == CP_ACP || code_page == CP_THREAD_ACP) return plat_ansi_code_page();
  if (code_page == CP_OEMCP) return kOemCodePage;
  return find_code_page(code_page) != nullptr ? code_page : 0;
}

const char* plat_code_page_charset(uint32_t code_page) {
  const CodePage* cp = find_code_page(plat_code_page_resolve(code_page));
  return cp != nullptr ? cp->charset : nullptr;
}

int plat_multibyte_to_wide(uint32_t code_page, uint32_t flags, const char* in, int in_len, char16_t* out,
                           int out_size) {
  const CodePage* cp = checked_page(code_page, in, in_len, out, out_size);
  if (cp == nullptr) return fail_int(ERROR_INVALID_PARAMETER);
  PlatIconvDesc* d = descriptor(*cp, true);
  if (d == nullptr) return fail_int(ERROR_INVALID_PARAMETER);
  char* ip = const_cast<char*>(in);
  size_t il = in_len == -1 ? std::strlen(in) + 1 : static_cast<size_t>(in_len);
  std::u16string result;
  char buf[512];
  // The little-endian UTF-16 units iconv wrote into buf up to end.
  const auto take_units = [&](const char* end) {
    for (const char* p = buf; p + 1 < end; p += 2)
      result.push_back(static_cast<char16_t>(static_cast<uint8_t>(p[0]) | static_cast<uint8_t>(p[1]) << 8));
  };
  // Character sets that compose (CP1255, CP1258) hold the last character
  // back until they are told it is complete: at a rejected byte and at the
  // end of the input.
  const auto give_up_held = [&] {
    char* op = buf;
    size_t ol = sizeof buf;
    ::iconv(d->cd, nullptr, nullptr, &op, &ol);
    take_units(op);
  };
  while (il > 0) {
    char* op = buf;
    size_t ol = sizeof buf;
    char* const start = ip;
    const size_t r = ::iconv(d->cd, &ip, &il, &op, &ol);
    const int err = errno;
    take_units(op);
    if (r != static_cast<size_t>(-1) || err == E2BIG) continue;
    if (err != EILSEQ && err != EINVAL) return fail_int(ERROR_INVALID_PARAMETER);
    if (flags & kMbErrInvalidChars) return fail_int(ERROR_NO_UNICODE_TRANSLATION);
    give_up_held();
    result.push_back(kReplacement);
    if (err == EINVAL || ip == start || rejected_at(*d, ip, il)) {
      if (il == 0) break;
      ++ip;
      --il;
    }
  }
  give_up_held();
  return deliver(result, out, out_size);
}

int plat_wide_to_multibyte(uint32_t code_page, uint32_t flags, const char16_t* in, int in_len, char* out, int out_size,
                           const char* default_char, int* used_default) {
  const CodePage* cp = checked_page(code_page, in, in_len, out, out_size);
  if (cp == nullptr) return fail_int(ERROR_INVALID_PARAMETER);
  const bool utf8 = cp->number == CP_UTF8;
  if (utf8 && (default_char != nullptr || used_default != nullptr)) return fail_int(ERROR_INVALID_PARAMETER);
  PlatIconvDesc* d = descriptor(*cp, false);
  if (d == nullptr) return fail_int(ERROR_INVALID_PARAMETER);
  std::string fallback = "?";
  if (default_char != nullptr) {
    fallback.assign(default_char, strnlen(default_char, cp->max_char_size < 2 ? 1 : 2));
    if (fallback.empty()) fallback.assign(1, '\0');
  }
  size_t units = 0;
  if (in_len == -1) {
    while (in[units] != 0) ++units;
    ++units;
  } else {
    units = static_cast<size_t>(in_len);
  }
  if (used_default != nullptr) *used_default = 0;
  char* ip = reinterpret_cast<char*>(const_cast<char16_t*>(in));
  size_t il = units * 2;
  std::string result;
  char buf[512];
  while (il > 0) {
    char* op = buf;
    size_t ol = sizeof buf;
    char* const start = ip;
    const size_t r = ::iconv(d->cd, &ip, &il, &op, &ol);
    const int err = errno;
    result.append(buf, static_cast<size_t>(op - buf));
    if (r != static_cast<size_t>(-1) || err == E2BIG) continue;
    if (err != EILSEQ && err != EINVAL) return fail_int(ERROR_INVALID_PARAMETER);
    if (utf8) {
      if (flags & kWcErrInvalidChars) return fail_int(ERROR_NO_UNICODE_TRANSLATION);
      result.append(kUtf8Replacement);
    } else {
      result.append(fallback);
      if (used_default != nullptr) *used_default = 1;
    }
    if (err == EILSEQ && ip != start && !rejected_at(*d, ip, il)) continue;
    // The rejected character: one unit, or both units of a surrogate pair
    // (never more than the input holds).
    const char16_t* at = reinterpret_cast<const char16_t*>(ip);
    size_t skip = std::min<size_t>(2, il);
    if (il >= 4 && at[0] >= 0xD800 && at[0] <= 0xDBFF && at[1] >= 0xDC00 && at[1] <= 0xDFFF) skip = 4;
    ip += skip;
    il -= skip;
  }
  char* op = buf;
  size_t ol = sizeof buf;
  ::iconv(d->cd, nullptr, nullptr, &op, &ol);
  result.append(buf, static_cast<size_t>(op - buf));
  return deliver(result, out, out_size);
}

bool plat_cp_info_ex(uint32_t code_page, PlatCpInfoEx& info) {
  const CodePage* cp = find_code_page(plat_code_page_resolve(code_page));
  if (cp == nullptr) return plat_fail(ERROR_INVALID_PARAMETER);
  std::memset(&info, 0, sizeof info);
  info.max_char_size = cp->max_char_size;
  info.default_char[0] = '?';
  std::memcpy(info.lead_byte, cp->lead_bytes.data(), cp->lead_bytes.size());
  info.unicode_default_char = cp->unicode_default_char;
  info.code_page = cp->number;
  std::snprintf(info.name, sizeof info.name, "%u (%s)", cp->number, cp->charset);
  return true;
}

PlatIconv plat_iconv_open(const char* to, const char* from) {
  iconv_t cd = ::iconv_open(to, from);
  if (cd == kNoIconv) return kPlatIconvNone;
  auto* d = new (std::nothrow) PlatIconvDesc(to, from);
  if (d == nullptr) {
    ::iconv_close(cd);
    errno = ENOMEM;
    return kPlatIconvNone;
  }
  d->cd = cd;
  return d;
}

size_t plat_iconv(PlatIconv cd, char** in, size_t* in_left, char** out, size_t* out_left) {
  return ::iconv(cd->cd, in, in_left, out, out_left);
}

bool plat_iconv_rejected_at(PlatIconv cd, const char* in, size_t in_left) {
  return cd != nullptr && cd != kPlatIconvNone && rejected_at(*cd, in, in_left);
}

void plat_iconv_close(PlatIconv cd) {
  if (cd != nullptr && cd != kPlatIconvNone) delete cd;
}

int* plat_errno_location() { return &errno; }

}  // namespace vorn::plat
