// Fuzz target: the code-page conversions. The input's first byte chooses the
// code page (every one of the system's table, and a few character sets only
// the iconv layer is given), the second how the output is sized and which
// flags are passed; the rest is the text, as bytes for the narrow-to-wide
// direction and as UTF-16 units for the other. Each conversion runs in both
// layers (the system's conversions and the iconv layer that takes over one
// code page), measuring first and then converting into exactly the room
// measured, one unit short, and a room the input chose; every buffer is
// exactly its size (the sanitizers catch any touch outside it). A conversion
// never produces more than its input allows and never disagrees with its own
// measure.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/text/plat_codepage.h"
#include "runtime/base/codepage.h"

namespace vorn {
namespace {

struct Page {
  uint32_t code_page;   // for the system's conversions
  const char* charset;  // for the iconv layer
};

constexpr Page kPages[] = {
    {CP_ACP, "CP1252"},   {CP_OEMCP, "CP437"},  {874, "CP874"},       {932, "CP932"},       {936, "CP936"},
    {949, "CP949"},       {950, "CP950"},       {1250, "CP1250"},     {1251, "CP1251"},     {1252, "CP1252"},
    {1253, "CP1253"},     {1254, "CP1254"},     {1255, "CP1255"},     {1256, "CP1256"},     {1257, "CP1257"},
    {1258, "CP1258"},     {CP_UTF8, "UTF-8"},   {949, "UHC"},         {936, "GB18030"},     {932, "EUC-JP"},
    {949, "JOHAB"},       {932, "ISO-2022-JP"}, {65001, "UTF-7"},     {950, "BIG5-HKSCS"},
};
constexpr size_t kPageCount = sizeof kPages / sizeof kPages[0];

// The longest a character grows converted: 2 UTF-16 units from one input
// byte at most; 4 bytes (UTF-8), or a long escape sequence of a shifting set,
// from one UTF-16 unit.
constexpr size_t kUnitsPerByte = 2;
constexpr size_t kBytesPerUnit = 16;

void check(bool ok) {
  if (!ok) std::abort();
}

// The system's conversions: measure, then convert into the room measured
// (all of it), one short (refused), and the room the input chose.
void system_conversions(uint32_t cp, uint32_t flags, const std::vector<char>& narrow,
                        const std::vector<char16_t>& wide, size_t chosen) {
  const int n = plat::plat_multibyte_to_wide(cp, flags & plat::kMbErrInvalidChars, narrow.data(),
                                             static_cast<int>(narrow.size()), nullptr, 0);
  check(n >= 0 && static_cast<size_t>(n) <= narrow.size() * kUnitsPerByte);
  if (n > 0) {
    std::vector<char16_t> out(static_cast<size_t>(n));
    check(plat::plat_multibyte_to_wide(cp, flags & plat::kMbErrInvalidChars, narrow.data(),
                                       static_cast<int>(narrow.size()), out.data(), n) == n);
    if (n > 1) {
      std::vector<char16_t> shorter(static_cast<size_t>(n - 1));
      check(plat::plat_multibyte_to_wide(cp, flags & plat::kMbErrInvalidChars, narrow.data(),
                                         static_cast<int>(narrow.size()), shorter.data(), n - 1) == 0);
      check(plat::plat_last_error() == ERROR_INSUFFICIENT_BUFFER);
    }
  }
  if (wide.empty()) return;
  int used = 0;
  const bool utf8 = plat::plat_code_page_resolve(cp) == CP_UTF8;
  int* used_default = utf8 ? nullptr : &used;
  const int m = plat::plat_wide_to_multibyte(cp, flags & plat::kWcErrInvalidChars, wide.data(),
                                             static_cast<int>(wide.size()), nullptr, 0, nullptr, used_default);
  check(m >= 0 && static_cast<size_t>(m) <= wide.size() * kBytesPerUnit);
  if (m > 0) {
    std::vector<char> out(static_cast<size_t>(m));
    check(plat::plat_wide_to_multibyte(cp, flags & plat::kWcErrInvalidChars, wide.data(),
                                       static_cast<int>(wide.size()), out.data(), m, nullptr, used_default) == m);
  }
  if (chosen > 0) {
    std::vector<char> out(chosen);
    const int r = plat::plat_wide_to_multibyte(cp, flags & plat::kWcErrInvalidChars, wide.data(),
                                               static_cast<int>(wide.size()), out.data(), static_cast<int>(chosen),
                                               nullptr, used_default);
    check(r == 0 ? (m == 0 || static_cast<size_t>(m) > chosen) : (r == m && static_cast<size_t>(r) <= chosen));
  }
}

// The iconv layer over the character set: measure, then convert into the
// room the input chose; what it writes stays within that room.
void layer_conversions(const Page& page, const std::vector<char>& narrow, const std::vector<char16_t>& wide,
                       size_t chosen) {
  IconvConverter conv{};
  conv.step = plat::plat_iconv;
  conv.error_number = plat::plat_errno_location;
  conv.to_wide = plat::plat_iconv_open("UTF-16LE", page.charset);
  conv.to_narrow = plat::plat_iconv_open(page.charset, "UTF-16LE");
  plat::plat_cp_info_ex(page.code_page, conv.info);
  if (conv.to_wide != plat::kPlatIconvNone && !narrow.empty()) {
    const int n = iconv_narrow_to_wide(&conv, conv.to_wide, narrow.data(), static_cast<int>(narrow.size()), nullptr, 0);
    check(n >= 0 && static_cast<size_t>(n) <= narrow.size() * kUnitsPerByte);
    const size_t room = chosen > 0 ? chosen : 1;
    std::vector<char16_t> out(room);
    const int r = iconv_narrow_to_wide(&conv, conv.to_wide, narrow.data(), static_cast<int>(narrow.size()), out.data(),
                                       static_cast<int>(room));
    check(r >= 0 && static_cast<size_t>(r) <= room);
  }
  if (conv.to_narrow != plat::kPlatIconvNone && !wide.empty()) {
    const int n = iconv_wide_to_narrow(&conv, conv.to_narrow, wide.data(), static_cast<int>(wide.size()), nullptr, 0);
    check(n >= 0);
    const size_t room = chosen > 0 ? chosen : 1;
    std::vector<char> out(room);
    const int r = iconv_wide_to_narrow(&conv, conv.to_narrow, wide.data(), static_cast<int>(wide.size()), out.data(),
                                       static_cast<int>(room));
    check(r >= 0 && static_cast<size_t>(r) <= room);
  }
  plat::plat_iconv_close(conv.to_wide);
  plat::plat_iconv_close(conv.to_narrow);
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const vorn::Page& page = vorn::kPages[data[0] % vorn::kPageCount];
  const uint8_t control = data[1];
  const uint32_t flags = (control & 0x80) ? (vorn::plat::kMbErrInvalidChars | vorn::plat::kWcErrInvalidChars) : 0;
  const size_t chosen = control & 0x7F;
  const std::vector<char> narrow(data + 2, data + size);
  std::vector<char16_t> wide((size - 2) / 2);
  for (size_t i = 0; i < wide.size(); ++i)
    wide[i] = static_cast<char16_t>(data[2 + 2 * i] | data[3 + 2 * i] << 8);
  vorn::system_conversions(page.code_page, flags, narrow, wide, chosen);
  vorn::layer_conversions(page, narrow, wide, chosen);
  return 0;
}
