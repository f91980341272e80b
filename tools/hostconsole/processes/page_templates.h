// The dialog templates of the Processes page (2), the Select Columns dialog
// (3) and the Panic Files page (8), as descriptors: position and size in
// dialog units, styles, class, title by string id, font, and the controls.
// page_template_bytes builds one into an in-memory dialog template: the
// font's style bit (DS_SETFONT) added when a face is named, every control
// made visible (WS_VISIBLE), texts from the string table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn {

inline constexpr int kTemplateProcesses = 2;
inline constexpr int kTemplateColumns = 3;
inline constexpr int kTemplatePanicFiles = 8;

// A string id of none: no text.
inline constexpr int kNoText = -1;

struct PageTemplateItem {
  uint16_t id;
  const char* cls;
  int title;  // string id, or kNoText
  int16_t x, y, cx, cy;
  uint32_t style;
};

struct PageTemplate {
  int number;
  int16_t x, y, cx, cy;
  uint32_t style;
  uint32_t ex_style;
  const char* cls;  // null: the dialog class
  int title;        // string id, or kNoText
  uint16_t point_size;
  const char* face;  // null: no font
  const PageTemplateItem* items;
  size_t item_count;
};

// The descriptor of template number (2, 3 or 8), or null.
const PageTemplate* page_template(int number);

// The template's bytes in the standard form; empty for another number.
std::vector<uint8_t> page_template_bytes(int number);

}  // namespace vorn
