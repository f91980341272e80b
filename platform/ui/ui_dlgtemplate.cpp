// The dialog-template reader and writer (layout in ui_dlgtemplate.h).
//
// The reader walks the bytes with a cursor that never passes the end: each
// read first checks the bytes left, so a damaged count or an unterminated
// text ends the walk with a status instead of a read past the buffer.

#include "platform/ui/ui_dlgtemplate.h"

#include "platform/text/plat_codepage.h"

namespace vorn::plat {
namespace {

// The smallest sizes an item can have: the fixed part, a one-unit class, a
// one-unit title and the creation-data count.
constexpr size_t kMinItem = kItemFixedSize + 2 + 2 + 2;
// Comes to 30 bytes, against 24 for a standard item. The padding between items is left out because
// the last item needs none after it, so both values stay true lower bounds; a larger value would
// make dlg_template_parse refuse valid templates.
constexpr size_t kMinItemEx = kItemExFixedSize + 2 + 2 + 2;

// Borrows the bytes, so the buffer must outlive the reader. pos_ counts from the template's first
// byte, which align depends on, and pos_ <= n_ must hold after each method, or the unsigned
// subtraction in left() would wrap to a huge number.
class Reader {
 public:
  Reader(const uint8_t* p, size_t n) : p_(p), n_(n) {}

  size_t pos() const { return pos_; }
  size_t left() const { return n_ - pos_; }

  bool u8(uint8_t& v) {
    if (left() < 1) return false;
    v = p_[pos_++];
    return true;
  }
  bool u16(uint16_t& v) {
    if (left() < 2) return false;
    // Built from single bytes, so neither the address's alignment nor the host's byte order
    // matters.
    v = static_cast<uint16_t>(p_[pos_] | (p_[pos_ + 1] << 8));
    pos_ += 2;
    return true;
  }
  bool s16(int16_t& v) {
    uint16_t u = 0;
    if (!u16(u)) return false;
    v = static_cast<int16_t>(u);
    return true;
  }
  bool u32(uint32_t& v) {
    if (left() < 4) return false;
    // The casts come before the shifts because a byte is promoted to a signed int, and a top byte
    // of 0x80 or more shifted by 24 would reach the sign bit.
    v = static_cast<uint32_t>(p_[pos_]) | (static_cast<uint32_t>(p_[pos_ + 1]) << 8) |
        (static_cast<uint32_t>(p_[pos_ + 2]) << 16) | (static_cast<uint32_t>(p_[pos_ + 3]) << 24);
    pos_ += 4;
    return true;
  }
  // Moves to the next multiple of a from the template's start.
  bool align(size_t a) {
    // At position 45 the remainder is 1, so 3 bytes are skipped to reach 48. Padding that is cut
    // off counts as a failure.
    size_t r = pos_ % a;
    if (r == 0) return true;
    if (left() < a - r) return false;
    pos_ += a - r;
    return true;
  }
  bool bytes(size_t count, std::vector<uint8_t>& out) {
    // Comparing count with left() avoids the sum pos_ + count, which could overflow. The bytes are
    // appended, so what the caller already put in out stays in front.
    if (left() < count) return false;
    out.insert(out.end(), p_ + pos_, p_ + pos_ + count);
    pos_ += count;
    return true;
  }

  // A UTF-16 text ended by a 0 unit, converted to the ANSI code page.
  DlgStatus text(std::string& out) {
    std::u16string units;
    for (;;) {
      uint16_t u = 0;
      if (!u16(u)) return DlgStatus::Unterminated;
      if (u == 0) break;
      units.push_back(static_cast<char16_t>(u));
    }
    out.clear();
    // Must return before the conversion, since a length of 0 from the measuring call below is
    // taken as a failure.
    if (units.empty()) return DlgStatus::Ok;
    int len = static_cast<int>(units.size());
    int need = plat_wide_to_multibyte(CP_ACP, 0, units.data(), len, nullptr, 0, nullptr, nullptr);
    if (need <= 0) return DlgStatus::BadText;
    out.resize(static_cast<size_t>(need));
    // The first call, with no buffer, only measured; this one fills the buffer and has to produce
    // exactly the measured length.
    if (plat_wide_to_multibyte(CP_ACP, 0, units.data(), len, out.data(), need, nullptr, nullptr) != need)
      return DlgStatus::BadText;
    return DlgStatus::Ok;
  }

  DlgStatus name_or_ordinal(DlgNameOrd& out) {
    out = DlgNameOrd{};
    uint16_t first = 0;
    if (!u16(first)) return DlgStatus::Truncated;
    if (first == 0) return DlgStatus::Ok;
    if (first == kDlgOrdinalMark) {
      // The bytes FF FF 80 00 give ordinal 0x80.
      if (!u16(out.ordinal)) return DlgStatus::Truncated;
      out.kind = DlgNameOrd::Kind::Ordinal;
      return DlgStatus::Ok;
    }
    // The unit just read is the first character of the text, so step back and let text() read it
    // again.
    pos_ -= 2;
    out.kind = DlgNameOrd::Kind::Text;
    return text(out.text);
  }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

// Returns from the function that uses it. The do/while form makes it a single statement, so it can
// be the unbraced body of an if or a for.
#define DLG_TRY(expr)                   \
  do {                                  \
    DlgStatus s_ = (expr);              \
    if (s_ != DlgStatus::Ok) return s_; \
  } while (0)
#define DLG_NEED(expr)                        \
  do {                                        \
    if (!(expr)) return DlgStatus::Truncated; \
  } while (0)

// Fills one item and leaves the cursor just after its creation data, which may be an odd position;
// the next call's align makes up for it. The && chains read left to right, so the order of the
// operands is the byte order of the template, and the two forms place style and ex_style
// differently.
DlgStatus read_item(Reader& r, bool extended, DlgItem& it) {
  DLG_NEED(r.align(kDlgItemAlign));
  if (extended) {
    DLG_NEED(r.u32(it.help_id) && r.u32(it.ex_style) && r.u32(it.style));
    DLG_NEED(r.s16(it.x) && r.s16(it.y) && r.s16(it.cx) && r.s16(it.cy));
    DLG_NEED(r.u32(it.id));
  } else {
    DLG_NEED(r.u32(it.style) && r.u32(it.ex_style));
    DLG_NEED(r.s16(it.x) && r.s16(it.y) && r.s16(it.cx) && r.s16(it.cy));
    uint16_t id = 0;
    DLG_NEED(r.u16(id));
    it.id = id;
  }
  DLG_TRY(r.name_or_ordinal(it.cls));
  DLG_TRY(r.name_or_ordinal(it.title));
  uint16_t n = 0;
  DLG_NEED(r.u16(n));
  it.data.clear();
  if (n > 0) {
    // The count is put back in front of the bytes: n = 3 gives 03 00 and then three bytes, 5 in
    // all.
    it.data.push_back(static_cast<uint8_t>(n & 0xFF));
    it.data.push_back(static_cast<uint8_t>(n >> 8));
    DLG_NEED(r.bytes(n, it.data));
  }
  return DlgStatus::Ok;
}

void put16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v & 0xFF));
  b.push_back(static_cast<uint8_t>(v >> 8));
}

void put32(std::vector<uint8_t>& b, uint32_t v) {
  put16(b, static_cast<uint16_t>(v & 0xFFFF));
  put16(b, static_cast<uint16_t>(v >> 16));
}

// Writes the 0 unit in each case, so an empty text is just two zero bytes.
void put_text(std::vector<uint8_t>& b, const std::string& text) {
  if (!text.empty()) {
    int len = static_cast<int>(text.size());
    int need = plat_multibyte_to_wide(CP_ACP, 0, text.data(), len, nullptr, 0);
    std::u16string w(static_cast<size_t>(need > 0 ? need : 0), u'\0');
    if (need > 0) plat_multibyte_to_wide(CP_ACP, 0, text.data(), len, w.data(), need);
    for (char16_t c : w) put16(b, static_cast<uint16_t>(c));
  }
  put16(b, 0);
}

// The counterpart of Reader::name_or_ordinal. A Text kind with an empty string comes out as a
// single 0 unit and therefore reads back as None.
void put_name_or_ordinal(std::vector<uint8_t>& b, const DlgNameOrd& v) {
  switch (v.kind) {
    case DlgNameOrd::Kind::None:
      put16(b, 0);
      break;
    case DlgNameOrd::Kind::Ordinal:
      put16(b, kDlgOrdinalMark);
      put16(b, v.ordinal);
      break;
    case DlgNameOrd::Kind::Text:
      put_text(b, v.text);
      break;
  }
}

}  // namespace

DlgStatus dlg_template_parse(const void* data, size_t size, DlgTemplate& out) {
  out = DlgTemplate{};
  if (data == nullptr) return DlgStatus::Truncated;
  Reader r(static_cast<const uint8_t*>(data), size);
  uint16_t count = 0;
  uint16_t version = 0;
  uint16_t signature = 0;
  DLG_NEED(r.u16(version) && r.u16(signature));
  out.extended = signature == kDlgExSignatureValue;
  if (out.extended) {
    if (version != 1) return DlgStatus::BadVersion;
    DLG_NEED(r.u32(out.help_id) && r.u32(out.ex_style) && r.u32(out.style) && r.u16(count));
  } else {
    // In the standard form these two words are the halves of the style: 0x0040 and 0x80C8 make
    // 0x80C80040.
    out.style = static_cast<uint32_t>(version) | (static_cast<uint32_t>(signature) << 16);
    DLG_NEED(r.u32(out.ex_style) && r.u16(count));
  }
  DLG_NEED(r.s16(out.x) && r.s16(out.y) && r.s16(out.cx) && r.s16(out.cy));
  DLG_TRY(r.name_or_ordinal(out.menu));
  DLG_TRY(r.name_or_ordinal(out.cls));
  DLG_TRY(r.text(out.title));
  if ((out.style & DS_SETFONT) != 0) {
    out.has_font = true;
    DLG_NEED(r.u16(out.point_size));
    if (out.extended) DLG_NEED(r.u16(out.weight) && r.u8(out.italic) && r.u8(out.charset));
    DLG_TRY(r.text(out.face));
  }
  size_t min_item = out.extended ? kMinItemEx : kMinItem;
  // Bounds the resize below by the real input: 100 standard items need at least 2400 bytes left.
  // With a 16-bit count the product stays under 2 million and cannot overflow.
  if (static_cast<size_t>(count) * min_item > r.left()) return DlgStatus::BadCount;
  out.items.resize(count);
  for (DlgItem& it : out.items) DLG_TRY(read_item(r, out.extended, it));
  return DlgStatus::Ok;
}

const char* dlg_status_text(DlgStatus s) {
  switch (s) {
    case DlgStatus::Ok:
      return "template read";
    case DlgStatus::Truncated:
      return "template truncated";
    case DlgStatus::BadVersion:
      return "extended template of an unknown version";
    case DlgStatus::BadCount:
      return "more template items than the template holds";
    case DlgStatus::Unterminated:
      return "template text without its end";
    case DlgStatus::BadText:
      return "template text that the ANSI code page cannot hold";
  }
  // Reached only by a value outside the enumeration.
  return "template damaged";
}

std::vector<uint8_t> dlg_template_build(const DlgTemplate& t) {
  std::vector<uint8_t> b;
  // has_font decides the bit, whatever t.style says, so the style always agrees with whether the
  // font fields are written below.
  uint32_t style = t.has_font ? (t.style | DS_SETFONT) : (t.style & ~DS_SETFONT);
  if ((style >> 16) == kDlgExSignatureValue) return b;  // it would read as an extended template
  put32(b, style);
  put32(b, t.ex_style);
  put16(b, static_cast<uint16_t>(t.items.size()));
  put16(b, static_cast<uint16_t>(t.x));
  put16(b, static_cast<uint16_t>(t.y));
  put16(b, static_cast<uint16_t>(t.cx));
  put16(b, static_cast<uint16_t>(t.cy));
  put_name_or_ordinal(b, t.menu);
  put_name_or_ordinal(b, t.cls);
  put_text(b, t.title);
  if (t.has_font) {
    put16(b, t.point_size);
    put_text(b, t.face);
  }
  // b starts at the template's first byte, so its size is the offset that Reader::align will see.
  for (const DlgItem& it : t.items) {
    while (b.size() % kDlgItemAlign != 0) b.push_back(0);
    put32(b, it.style);
    put32(b, it.ex_style);
    put16(b, static_cast<uint16_t>(it.x));
    put16(b, static_cast<uint16_t>(it.y));
    put16(b, static_cast<uint16_t>(it.cx));
    put16(b, static_cast<uint16_t>(it.cy));
    put16(b, static_cast<uint16_t>(it.id));
    put_name_or_ordinal(b, it.cls);
    put_name_or_ordinal(b, it.title);
    // The data already starts with its own count, so it is copied as it is; without data a count
    // of 0 is still required.
    if (it.data.size() >= 2) {
      b.insert(b.end(), it.data.begin(), it.data.end());
    } else {
      put16(b, 0);
    }
  }
  return b;
}

}  // namespace vorn::plat
