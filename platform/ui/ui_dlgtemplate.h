// Dialog templates in memory: the byte layout of a dialog box and its
// controls that the dialog functions (ui_dialog.h) build windows from, its
// reader, which checks every length and count against the bytes it is given,
// and a writer of the standard form.
//
// All numbers are little-endian. A text is UTF-16, ended by a 0 unit. A
// "name or ordinal" is one of: a single 0 unit (none); 0xFFFF followed by a
// 16-bit ordinal; or a text.
//
// Standard template: header, then cdit items, each starting at a 4-byte
// boundary counted from the template's first byte.
//   offset  size  field
//   0       4     style (WS_*, DS_*)
//   4       4     extended style (WS_EX_*)
//   8       2     cdit: number of items
//   10      2     x   (dialog units, signed)
//   12      2     y
//   14      2     cx  (the client area's width)
//   16      2     cy  (its height)
//   18      var   menu: name or ordinal of a menu resource
//   ..      var   class: name or ordinal (none: the dialog class "#32770")
//   ..      var   title: text
//   ..      2     point size            (only when style has DS_SETFONT)
//   ..      var   typeface: text        (only when style has DS_SETFONT)
// Standard item:
//   0       4     style
//   4       4     extended style
//   8       2     x, 10 2 y, 12 2 cx, 14 2 cy (dialog units, signed)
//   16      2     id
//   18      var   class: name or ordinal (0x80 Button, 0x81 Edit, 0x82 Static,
//                 0x83 ListBox, 0x84 ScrollBar, 0x85 ComboBox)
//   ..      var   title: name or ordinal (an ordinal names a resource, e.g. an
//                 icon of a static)
//   ..      2     n: bytes of creation data that follow
//   ..      n     creation data
//
// Extended template (signature 0xFFFF at offset 2):
//   0       2     dlgVer: 1
//   2       2     signature: 0xFFFF
//   4       4     help id
//   8       4     extended style
//   12      4     style
//   16      2     cDlgItems
//   18      2     x, 20 2 y, 22 2 cx, 24 2 cy
//   26      var   menu, class, title as above
//   ..      2     point size, 2 weight, 1 italic, 1 character set, var
//                 typeface (only with DS_SETFONT)
// Extended item (4-byte aligned):
//   0       4     help id
//   4       4     extended style
//   8       4     style
//   12      2     x, 14 2 y, 16 2 cx, 18 2 cy
//   20      4     id
//   24      var   class, title as in a standard item
//   ..      2     n: bytes of creation data that follow, then n bytes
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vorn {

// Dialog styles.
inline constexpr uint32_t DS_ABSALIGN = 0x0001;
inline constexpr uint32_t DS_SYSMODAL = 0x0002;
inline constexpr uint32_t DS_3DLOOK = 0x0004;
inline constexpr uint32_t DS_FIXEDSYS = 0x0008;
inline constexpr uint32_t DS_NOFAILCREATE = 0x0010;
inline constexpr uint32_t DS_LOCALEDIT = 0x0020;
inline constexpr uint32_t DS_SETFONT = 0x0040;
inline constexpr uint32_t DS_MODALFRAME = 0x0080;
inline constexpr uint32_t DS_NOIDLEMSG = 0x0100;
inline constexpr uint32_t DS_SETFOREGROUND = 0x0200;
inline constexpr uint32_t DS_CONTROL = 0x0400;
inline constexpr uint32_t DS_CENTER = 0x0800;
inline constexpr uint32_t DS_CENTERMOUSE = 0x1000;
inline constexpr uint32_t DS_CONTEXTHELP = 0x2000;
inline constexpr uint32_t DS_SHELLFONT = DS_SETFONT | DS_FIXEDSYS;

namespace plat {

// Offsets of the fixed parts (see the table above).
inline constexpr size_t kDlgStyle = 0;
inline constexpr size_t kDlgExStyle = 4;
inline constexpr size_t kDlgCount = 8;
inline constexpr size_t kDlgX = 10;
inline constexpr size_t kDlgY = 12;
inline constexpr size_t kDlgCx = 14;
inline constexpr size_t kDlgCy = 16;
inline constexpr size_t kDlgHeaderSize = 18;  // fixed part of a standard header

inline constexpr size_t kDlgExVersion = 0;
inline constexpr size_t kDlgExSignature = 2;
inline constexpr size_t kDlgExHelpId = 4;
inline constexpr size_t kDlgExExStyle = 8;
inline constexpr size_t kDlgExStyleOff = 12;
inline constexpr size_t kDlgExCount = 16;
inline constexpr size_t kDlgExX = 18;
inline constexpr size_t kDlgExY = 20;
inline constexpr size_t kDlgExCx = 22;
inline constexpr size_t kDlgExCy = 24;
inline constexpr size_t kDlgExHeaderSize = 26;
static_assert(kDlgExCy + 2 == kDlgExHeaderSize);
static_assert(kDlgCy + 2 == kDlgHeaderSize);

inline constexpr size_t kItemStyle = 0;
inline constexpr size_t kItemExStyle = 4;
inline constexpr size_t kItemX = 8;
inline constexpr size_t kItemY = 10;
inline constexpr size_t kItemCx = 12;
inline constexpr size_t kItemCy = 14;
inline constexpr size_t kItemId = 16;
inline constexpr size_t kItemFixedSize = 18;
static_assert(kItemId + 2 == kItemFixedSize);

inline constexpr size_t kItemExHelpId = 0;
inline constexpr size_t kItemExExStyle = 4;
inline constexpr size_t kItemExStyleOff = 8;
inline constexpr size_t kItemExX = 12;
inline constexpr size_t kItemExY = 14;
inline constexpr size_t kItemExCx = 16;
inline constexpr size_t kItemExCy = 18;
inline constexpr size_t kItemExId = 20;
inline constexpr size_t kItemExFixedSize = 24;
static_assert(kItemExId + 4 == kItemExFixedSize);

inline constexpr uint16_t kDlgExSignatureValue = 0xFFFF;
inline constexpr uint16_t kDlgOrdinalMark = 0xFFFF;
inline constexpr size_t kDlgItemAlign = 4;

// The ordinals of the predefined control classes.
inline constexpr uint16_t kDlgClassButton = 0x0080;
inline constexpr uint16_t kDlgClassEdit = 0x0081;
inline constexpr uint16_t kDlgClassStatic = 0x0082;
inline constexpr uint16_t kDlgClassListBox = 0x0083;
inline constexpr uint16_t kDlgClassScrollBar = 0x0084;
inline constexpr uint16_t kDlgClassComboBox = 0x0085;

// A name or ordinal as read.
struct DlgNameOrd {
  enum class Kind { None, Ordinal, Text } kind = Kind::None;
  uint16_t ordinal = 0;
  std::string text;  // in the ANSI code page
};

struct DlgItem {
  uint32_t help_id = 0;
  uint32_t style = 0;
  uint32_t ex_style = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  uint32_t id = 0;
  DlgNameOrd cls;
  DlgNameOrd title;
  // The creation data as a control receives it in WM_CREATE (the 16-bit
  // count first, then the bytes); empty when there are none.
  std::vector<uint8_t> data;
};

struct DlgTemplate {
  bool extended = false;
  uint32_t help_id = 0;
  uint32_t style = 0;
  uint32_t ex_style = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  DlgNameOrd menu;
  DlgNameOrd cls;
  std::string title;
  bool has_font = false;
  uint16_t point_size = 0;
  uint16_t weight = 0;
  uint8_t italic = 0;
  uint8_t charset = 0;
  std::string face;
  std::vector<DlgItem> items;
};

// What the reader found wrong. Each names the first check that failed.
enum class DlgStatus {
  Ok,
  Truncated,     // a fixed field, a text or the creation data runs past the end
  BadVersion,    // an extended template whose dlgVer is not 1
  BadCount,      // more items than the bytes left could hold
  Unterminated,  // a text without its 0 unit before the end
  BadText,       // a text that does not convert to the ANSI code page
};

// Reads a template of size bytes at data into out. Every field is read at its
// offset only after checking that it lies inside the bytes; an item count is
// checked against the smallest size an item can have before anything is
// reserved for it. On failure out is left in a valid but unspecified state.
DlgStatus dlg_template_parse(const void* data, size_t size, DlgTemplate& out);

// A short text for a status ("truncated template" ...).
const char* dlg_status_text(DlgStatus s);

// Writes t in the standard form (t.extended is ignored; help ids, weight,
// italic and character set are not written; an item's data is written as
// its bytes after the count, and its first two bytes when present are the
// count itself, so data must be empty or begin with its own length - 2).
// Texts are converted from the ANSI code page to UTF-16. Empty for a
// template whose style's high word is 0xFFFF: in the standard form it would
// read as the signature of an extended template.
std::vector<uint8_t> dlg_template_build(const DlgTemplate& t);

}  // namespace plat
}  // namespace vorn
