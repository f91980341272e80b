// The pages' dialog-template descriptors and their building.
#include "tools/hostconsole/processes/page_templates.h"

#include <iterator>

#include "platform/ui/ui_dlgtemplate.h"
#include "platform/ui/ui_types.h"
#include "tools/hostconsole/strings/strings.h"

namespace vorn {
namespace {

// Describes three dialogs as constant tables and turns one into template bytes on request.
// page_template finds the descriptor by number, and page_template_bytes copies it into a
// plat::DlgTemplate, looking up the texts at that moment, and hands it to dlg_template_build. The
// control ids are what the dialog procedures look their controls up by.
constexpr const char* kFace = "MS Shell Dlg";

// clang-format off
constexpr PageTemplateItem kProcessesItems[] = {
    {1014, "SysListView32", 208, 8, 8, 433, 144, 0x50A18001},
};
// Ids 1 and 2 are IDOK and IDCANCEL, which the system also sends for Enter and Escape.
constexpr PageTemplateItem kColumnsItems[] = {
    {1,    "button",  204,     8,   169, 50,  14,  0x50010000},
    {2,    "button",  205,     82,  169, 50,  14,  0x50010000},
    {1014, "listbox", kNoText, 8,   26,  197, 138, 0x50A10189},
    {1015, "static",  210,     8,   2,   193, 21,  0x50000000},
};
constexpr PageTemplateItem kPanicItems[] = {
    {1014, "SysListView32", kNoText, 8, 8, 333, 163, 0x50A10009},
};

constexpr PageTemplate kTemplates[] = {
    {kTemplateProcesses,  0,  0,  450, 160, 0x40000040, 0,       nullptr, 207, 8, kFace,
     kProcessesItems, std::size(kProcessesItems)},
    {kTemplateColumns,    0,  0,  214, 192, 0x90C82084, 0x401,   nullptr, 209, 8, kFace,
     kColumnsItems, std::size(kColumnsItems)},
    {kTemplatePanicFiles, 20, 60, 349, 179, 0x40000440, 0x10000, nullptr, 224, 8, kFace,
     kPanicItems, std::size(kPanicItems)},
};
// clang-format on

const char* text_of(int id) {
  // Both kNoText and an id without a string give an empty text, so the result is never null.
  const char* text = id == kNoText ? nullptr : string_get(id);
  return text != nullptr ? text : "";
}

// Null and empty text both give the default value, which stands for no name.
plat::DlgNameOrd name_of(const char* text) {
  if (text == nullptr || text[0] == '\0') return {};
  return {plat::DlgNameOrd::Kind::Text, 0, text};
}

}  // namespace

const PageTemplate* page_template(int number) {
  for (const PageTemplate& t : kTemplates)
    if (t.number == number) return &t;
  return nullptr;
}

std::vector<uint8_t> page_template_bytes(int number) {
  const PageTemplate* d = page_template(number);
  if (d == nullptr) return {};
  plat::DlgTemplate t;
  // The style bit tells the template's reader that a point size and face name follow, so it has to
  // agree with has_font below; a mismatch would shift everything read after the title.
  t.style = d->style | (d->face != nullptr ? DS_SETFONT : 0);
  t.ex_style = d->ex_style;
  t.x = d->x;
  t.y = d->y;
  t.cx = d->cx;
  t.cy = d->cy;
  t.cls = name_of(d->cls);
  t.title = text_of(d->title);
  t.has_font = d->face != nullptr;
  t.point_size = d->point_size;
  if (d->face != nullptr) t.face = d->face;
  // The order of the items is kept, since it sets the tab order of the controls.
  for (size_t i = 0; i < d->item_count; ++i) {
    const PageTemplateItem& s = d->items[i];
    plat::DlgItem it;
    it.id = s.id;
    it.style = s.style | WS_VISIBLE;
    it.x = s.x;
    it.y = s.y;
    it.cx = s.cx;
    it.cy = s.cy;
    it.cls = name_of(s.cls);
    it.title = name_of(text_of(s.title));
    t.items.push_back(std::move(it));
  }
  return plat::dlg_template_build(t);
}

}  // namespace vorn
