// The conversion entry points and the iconv layer (see codepage.h).

#include "runtime/base/codepage.h"

#include <algorithm>
#include <cstring>

namespace vorn {

std::atomic<MbToWideFn> cp_mb_to_wide{cp_bind_mb_to_wide};
std::atomic<WideToMbFn> cp_wide_to_mb{cp_bind_wide_to_mb};
std::atomic<uint32_t> cp_current{CP_ACP};
std::atomic<CpStackBufferHook> cp_stack_buffer_hook{cp_stack_buffer_identity};

namespace {

IconvConverter g_converter{};

// The Unicode default character cache: the character (0: not computed) and the
// code page it was computed for.
std::atomic<uint32_t> g_default_char_cache{0};
std::atomic<uint32_t> g_default_char_page{0};

constexpr size_t kMeasurePiece = 256;    // input units fed per measuring step
constexpr size_t kMeasureScratch = 256;  // bytes of scratch output per step
constexpr size_t kReplacementMax = sizeof(IconvConverter::replacement) - 1;

// One conversion step through the converter, with its error number cleared
// first; the error number after a failure (0 when the converter cannot tell).
size_t converter_step(IconvConverter* conv, plat::PlatIconv cd, char** in, size_t* in_left, char** out,
                      size_t* out_left, int& error) {
  int* where = conv->error_number != nullptr ? conv->error_number() : nullptr;
  if (where != nullptr) *where = 0;
  const size_t r = conv->step(cd, in, in_left, out, out_left);
  error = where != nullptr ? *where : 0;
  return r;
}

// Ends a conversion whose input is all consumed: character sets that compose
// (CP1255, CP1258) hold their last character back until told so.
void flush(IconvConverter* conv, plat::PlatIconv cd, char** out, size_t* out_left) {
  conv->step(cd, nullptr, nullptr, out, out_left);
}

// Whether a conversion can run: an input, a length of -1 or more, a size of
// 0 or more, a conversion step and an open descriptor (a converter that was
// never initialised has none).
template <typename Unit>
bool usable(const IconvConverter* conv, plat::PlatIconv cd, const Unit* in, int in_len, int out_size) {
  return in != nullptr && in_len >= -1 && out_size >= 0 && conv->step != nullptr && cd != nullptr &&
         cd != plat::kPlatIconvNone;
}

// Converts in_bytes at in (units of unit_bytes) through cd. With out: into
// room bytes there, and a full output stops the conversion. Without out
// (measuring): into a scratch output, the input fed in pieces of at most
// kMeasurePiece units (a character cut by a piece's end is fed again with
// the next piece), counting what each step produced; a full scratch output
// goes on. Either way a unit the converter rejects is skipped with skip and
// the replacement put in its place, so that measuring counts exactly what
// converting into room enough writes: when writing, all of the replacement
// or nothing (whole) or byte by byte while room remains; when measuring,
// all of it. An incomplete sequence at the end of the input stops. A step
// that consumed input before its rejection may have taken the rejected
// sequence whole (glibc's CP949 does with A2 E8): then nothing is skipped,
// and no skip passes the end of the input. Returns the bytes produced.
size_t convert(IconvConverter* conv, plat::PlatIconv cd, const char* in, size_t in_bytes, size_t unit_bytes,
               char* out, size_t room, void (*skip)(char**, size_t*), const char* replacement,
               size_t replacement_size, bool whole) {
  const bool measuring = out == nullptr;
  char scratch[kMeasureScratch];
  char* ip = const_cast<char*>(in);
  size_t il = in_bytes;
  char* op = measuring ? scratch : out;
  size_t ol = measuring ? sizeof scratch : room;
  size_t counted = 0;  // measuring: the bytes of the scratch outputs gone by
  conv->step(cd, nullptr, nullptr, nullptr, nullptr);
  while (il > 0) {
    size_t piece = il;
    if (measuring) {
      piece = std::min(il, kMeasurePiece * unit_bytes);
      piece -= piece % unit_bytes;
      if (piece == 0) piece = il;  // a part of a unit: the converter tells
    }
    char* const start = ip;
    size_t piece_left = piece;
    int error = 0;
    const size_t r = converter_step(conv, cd, &ip, &piece_left, &op, &ol, error);
    il -= piece - piece_left;
    size_t step_output = 0;
    if (measuring) {
      step_output = sizeof scratch - ol;
      counted += step_output;
      op = scratch;
      ol = sizeof scratch;
    }
    if (r != static_cast<size_t>(-1)) continue;
    if (error == plat::kPlatE2big) {
      if (measuring && (ip != start || step_output > 0)) continue;
      break;
    }
    if (error == plat::kPlatEinval) {
      if (measuring && il > piece_left) continue;  // cut by the piece, not by the input's end
      break;
    }
    if (ip == start || plat::plat_iconv_rejected_at(cd, ip, il)) skip(&ip, &il);
    if (measuring) {
      counted += replacement_size;
      continue;
    }
    const size_t n = whole ? (ol >= replacement_size ? replacement_size : 0) : std::min(ol, replacement_size);
    std::memcpy(op, replacement, n);
    op += n;
    ol -= n;
  }
  if (il == 0) flush(conv, cd, &op, &ol);
  if (measuring) return counted + (sizeof scratch - ol);
  return room - ol;
}

}  // namespace

int cp_multibyte_to_wide(uint32_t code_page, uint32_t flags, const char* in, int in_len, char16_t* out, int out_size) {
  return cp_mb_to_wide.load(std::memory_order_acquire)(code_page, flags, in, in_len, out, out_size);
}

int cp_wide_to_multibyte(uint32_t code_page, uint32_t flags, const char16_t* in, int in_len, char* out, int out_size,
                         const char* default_char, int* used_default) {
  return cp_wide_to_mb.load(std::memory_order_acquire)(code_page, flags, in, in_len, out, out_size, default_char,
                                                       used_default);
}

int cp_bind_mb_to_wide(uint32_t code_page, uint32_t flags, const char* in, int in_len, char16_t* out, int out_size) {
  MbToWideFn fn = g_converter.saved_mb_to_wide;
  if (fn == nullptr) {
    fn = plat::plat_multibyte_to_wide;
    g_converter.saved_mb_to_wide = fn;
    cp_mb_to_wide.store(fn, std::memory_order_release);
  } else {
    MbToWideFn entry = cp_mb_to_wide.load(std::memory_order_acquire);
    if (entry != cp_bind_mb_to_wide) fn = entry;
  }
  return fn(code_page, flags, in, in_len, out, out_size);
}

int cp_bind_wide_to_mb(uint32_t code_page, uint32_t flags, const char16_t* in, int in_len, char* out, int out_size,
                       const char* default_char, int* used_default) {
  WideToMbFn fn = g_converter.saved_wide_to_mb;
  if (fn == nullptr) {
    fn = plat::plat_wide_to_multibyte;
    g_converter.saved_wide_to_mb = fn;
    cp_wide_to_mb.store(fn, std::memory_order_release);
  } else {
    WideToMbFn entry = cp_wide_to_mb.load(std::memory_order_acquire);
    if (entry != cp_bind_wide_to_mb) fn = entry;
  }
  return fn(code_page, flags, in, in_len, out, out_size, default_char, used_default);
}

IconvConverter& iconv_converter() { return g_converter; }

int iconv_init(const char* charset, const char* replacement) {
  return iconv_converter_init(&g_converter, charset, replacement);
}

int iconv_converter_init(IconvConverter* conv, const char* charset, const char* replacement) {
  if (charset == nullptr) return 1;
  // The conversion library is the C library's own: "found" means that it
  // accepts the character set.
  plat::PlatIconv probe = plat::plat_iconv_open("UTF-16LE", charset);
  if (probe == plat::kPlatIconvNone) return 1;
  plat::plat_iconv_close(probe);
  conv->library = true;
  conv->list = nullptr;
  conv->open = plat::plat_iconv_open;
  conv->close = plat::plat_iconv_close;
  conv->step = plat::plat_iconv;
  conv->error_number = plat::plat_errno_location;
  plat::PlatIconv to_narrow = conv->open(charset, "UTF-16LE");
  plat::PlatIconv to_wide = conv->open("UTF-16LE", charset);
  if (to_narrow == plat::kPlatIconvNone || to_wide == plat::kPlatIconvNone) {
    plat::plat_iconv_close(to_narrow);
    plat::plat_iconv_close(to_wide);
    return 2;
  }
  // A converter initialised again converts with the new character set; the
  // descriptors of the old one are closed (initialisation happens at start-up,
  // before conversions run in other threads).
  if (conv->to_narrow != nullptr) plat::plat_iconv_close(conv->to_narrow);
  if (conv->to_wide != nullptr) plat::plat_iconv_close(conv->to_wide);
  conv->to_narrow = to_narrow;
  conv->to_wide = to_wide;
  conv->saved_wide_to_mb = plat::plat_wide_to_multibyte;
  conv->saved_mb_to_wide = plat::plat_multibyte_to_wide;
  cp_mb_to_wide.store(iconv_process_mb_to_wide, std::memory_order_release);
  cp_wide_to_mb.store(iconv_process_wide_to_mb, std::memory_order_release);
  if (conv->locked == 0) {
    conv->code_page = CP_ACP;
    plat::plat_cp_info_ex(CP_ACP, conv->info);
  }
  if (replacement != nullptr && replacement[0] != '\0' && replacement[0] != ' ') {
    const size_t n = strnlen(replacement, kReplacementMax);
    std::memcpy(conv->replacement, replacement, n);
    conv->replacement[n] = '\0';
  }
  return 0;
}

int iconv_mb_to_wide(IconvConverter* conv, uint32_t code_page, uint32_t flags, const char* in, int in_len,
                     char16_t* out, int out_size) {
  if (code_page == conv->code_page) return iconv_narrow_to_wide(conv, conv->to_wide, in, in_len, out, out_size);
  if (conv->saved_mb_to_wide == nullptr) conv->saved_mb_to_wide = plat::plat_multibyte_to_wide;
  return conv->saved_mb_to_wide(code_page, flags, in, in_len, out, out_size);
}

int iconv_wide_to_mb(IconvConverter* conv, uint32_t code_page, uint32_t flags, const char16_t* in, int in_len,
                     char* out, int out_size, const char* default_char, int* used_default) {
  if (code_page == conv->code_page) return iconv_wide_to_narrow(conv, conv->to_narrow, in, in_len, out, out_size);
  if (conv->saved_wide_to_mb == nullptr) conv->saved_wide_to_mb = plat::plat_wide_to_multibyte;
  return conv->saved_wide_to_mb(code_page, flags, in, in_len, out, out_size, default_char, used_default);
}

int iconv_process_mb_to_wide(uint32_t code_page, uint32_t flags, const char* in, int in_len, char16_t* out,
                             int out_size) {
  return iconv_mb_to_wide(&g_converter, code_page, flags, in, in_len, out, out_size);
}

int iconv_process_wide_to_mb(uint32_t code_page, uint32_t flags, const char16_t* in, int in_len, char* out,
                             int out_size, const char* default_char, int* used_default) {
  return iconv_wide_to_mb(&g_converter, code_page, flags, in, in_len, out, out_size, default_char, used_default);
}

int iconv_narrow_to_wide(IconvConverter* conv, plat::PlatIconv cd, const char* in, int in_len, char16_t* out,
                         int out_size) {
  if (!usable(conv, cd, in, in_len, out_size)) return 0;
  const size_t in_bytes = in_len == -1 ? iconv_length_narrow(in) + 1 : static_cast<size_t>(in_len);
  // A rejected byte gives one whole UTF-16 unit: the code page's Unicode
  // default character.
  const char16_t unit = conv->info.unicode_default_char != 0 ? conv->info.unicode_default_char : u'?';
  char replacement[2];
  std::memcpy(replacement, &unit, sizeof unit);
  const bool measuring = out == nullptr || out_size == 0;
  const size_t produced =
      convert(conv, cd, in, in_bytes, 1, measuring ? nullptr : reinterpret_cast<char*>(out),
              measuring ? 0 : static_cast<size_t>(out_size) * 2, iconv_step_narrow, replacement, 2, true);
  return static_cast<int>(produced / 2);
}

int iconv_wide_to_narrow(IconvConverter* conv, plat::PlatIconv cd, const char16_t* in, int in_len, char* out,
                         int out_size) {
  if (!usable(conv, cd, in, in_len, out_size)) return 0;
  const size_t in_bytes = (in_len == -1 ? iconv_length_wide(in) + 1 : static_cast<size_t>(in_len)) * 2;
  const char* bytes = reinterpret_cast<const char*>(in);
  // A rejected unit gives the default character's bytes up to the first zero
  // byte, at most two, each while room remains.
  const char* replacement = reinterpret_cast<const char*>(conv->info.default_char);
  const size_t replacement_size = strnlen(replacement, sizeof conv->info.default_char);
  const bool measuring = out == nullptr || out_size == 0;
  return static_cast<int>(convert(conv, cd, bytes, in_bytes, 2, measuring ? nullptr : out,
                                  measuring ? 0 : static_cast<size_t>(out_size), iconv_step_wide, replacement,
                                  replacement_size, false));
}

int iconv_set_code_page(IconvConverter* conv, uint32_t code_page, int keep) {
  if (keep != 0 && conv->locked != 0) return 1;
  conv->locked = keep != 0 ? 0 : 1;
  conv->code_page = code_page;
  return plat::plat_cp_info_ex(code_page, conv->info) ? 1 : 0;
}

bool iconv_redirect_code_page(uint32_t code_page) {
  g_converter.locked = 1;
  g_converter.code_page = code_page;
  return plat::plat_cp_info_ex(code_page, g_converter.info);
}

void iconv_restore_mb_to_wide(IconvConverter* conv, int force) {
  if (conv->saved_mb_to_wide != nullptr && force == 0) return;
  conv->saved_mb_to_wide = plat::plat_multibyte_to_wide;
  cp_mb_to_wide.store(conv->saved_mb_to_wide, std::memory_order_release);
}

void iconv_restore_wide_to_mb(IconvConverter* conv, int force) {
  if (conv->saved_wide_to_mb != nullptr && force == 0) return;
  conv->saved_wide_to_mb = plat::plat_wide_to_multibyte;
  cp_wide_to_mb.store(conv->saved_wide_to_mb, std::memory_order_release);
}

const char* iconv_replacement_text() { return g_converter.replacement[0] != '\0' ? g_converter.replacement : nullptr; }

void iconv_step_narrow(char** at, size_t* left) {
  const size_t n = std::min<size_t>(*left, 1);
  *at += n;
  *left -= n;
}

void iconv_step_wide(char** at, size_t* left) {
  const size_t n = std::min<size_t>(*left, 2);
  *at += n;
  *left -= n;
}

size_t iconv_length_narrow(const char* text) { return std::strlen(text); }

size_t iconv_length_wide(const char16_t* text) {
  size_t n = 0;
  while (text[n] != 0) ++n;
  return n;
}

void cp_set_current(uint32_t code_page) {
  cp_current.store(code_page);
  iconv_redirect_code_page(code_page);
}

void cp_set_current_utf8() { cp_current.store(CP_UTF8); }

void* cp_stack_buffer_identity(void* buffer, size_t /*size*/) { return buffer; }

void cp_set_stack_buffer_hook(CpStackBufferHook hook) { cp_stack_buffer_hook.store(hook); }

char16_t cp_unicode_default_char() {
  const uint32_t page = cp_current.load();
  const uint32_t cached = g_default_char_cache.load();
  if (cached != 0 && g_default_char_page.load() == page) return static_cast<char16_t>(cached);
  g_default_char_page.store(page);
  plat::PlatCpInfoEx info;
  const char16_t c = plat::plat_cp_info_ex(page, info) ? info.unicode_default_char : u'?';
  g_default_char_cache.store(c);
  return c;
}

}  // namespace vorn
