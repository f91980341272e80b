// The dialog descriptors and the template builder.
#include "tools/hostconsole/resources/templates.h"

#include <iterator>

#include "tools/hostconsole/resources/languages.h"
#include "tools/hostconsole/resources/uitext.h"

namespace vorn {
namespace {

// Holds the console's dialogs as constant tables and turns one of them, on request, into the bytes
// of an in-memory dialog template. A template number is looked up in kDescriptors, string ids
// become texts in the wanted language, and plat::dlg_template_build packs the result.
// dialog_template_show is the common path of the four create and run wrappers: it looks up,
// builds, then hands the bytes to the modal or the modeless platform call. The tables are constant
// and nothing built is cached, so each dialog takes the language that holds when it is built.
constexpr int kNoText = -1;

// clang-format off
// Add/Edit Service.
constexpr DialogItemDescriptor kServiceDialogItems[] = {
    {1001, 4,   4,   60,  8,  0x50000000, 0, "static",   191},
    {1002, 4,   14,  152, 12, 0x50810080, 0, "edit",     192},
    {1003, 4,   32,  60,  8,  0x50000000, 0, "static",   193},
    {1004, 4,   41,  152, 99, 0x50210103, 0, "combobox", kNoText},
    {1005, 4,   61,  60,  8,  0x50000000, 0, "static",   195},
    {1006, 4,   71,  152, 12, 0x50810080, 0, "edit",     196},
    {1007, 4,   88,  152, 76, 0x50020007, 0, "button",   197},
    {1008, 12,  100, 60,  12, 0x50010009, 0, "button",   198},
    {1009, 12,  112, 60,  12, 0x50010009, 0, "button",   199},
    {1010, 12,  127, 45,  8,  0x50000000, 0, "static",   200},
    {1011, 60,  125, 36,  12, 0x50812080, 0, "edit",     201},
    {1012, 162, 142, 50,  14, 0x50010000, 0, "button",   203},
    {1013, 12,  142, 120, 12, 0x40010002, 0, "button",   202},
    {1,    162, 4,   50,  14, 0x50010300, 0, "BUTTON",   204},
    {2,    162, 24,  50,  14, 0x50010300, 0, "BUTTON",   205},
    {9,    162, 44,  50,  14, 0x50010300, 0, "BUTTON",   206},
};
// VORN Processes page.
constexpr DialogItemDescriptor kProcessesPageItems[] = {
    {1014, 8, 8, 433, 144, 0x50A18001, 0, "SysListView32", 208},
};
// Select Columns.
constexpr DialogItemDescriptor kSelectColumnsItems[] = {
    {1,    8,  169, 50,  14,  0x50010000, 0, "button",  204},
    {2,    82, 169, 50,  14,  0x50010000, 0, "button",  205},
    {1014, 8,  26,  197, 138, 0x50A10189, 0, "listbox", kNoText},
    {1015, 8,  2,   193, 21,  0x50000000, 0, "static",  210},
};
// Services page.
constexpr DialogItemDescriptor kServicesPageItems[] = {
    {1014, 8,   8,   333, 141, 0x50A18009, 0, "SysListView32", kNoText},
    {1016, 8,   154, 40,  14,  0x50010000, 0, "button",        212},
    {1017, 58,  154, 40,  14,  0x50010000, 0, "button",        213},
    {1018, 114, 154, 40,  14,  0x50010000, 0, "button",        214},
    {1019, 164, 154, 40,  14,  0x50010000, 0, "button",        215},
    {1020, 320, 154, 21,  20,  0x50000003, 0, "STATIC",        216},
};
// Main window.
constexpr DialogItemDescriptor kMainWindowItems[] = {
    {1021, 5,   4,   403, 187, 0x50010008, 0, "SysTabControl32",    218},
    {1022, 205, 194, 0,   0,   0x50000000, 0, "msctls_statusbar32", 219},
};
// Select server.
constexpr DialogItemDescriptor kSelectServerItems[] = {
    {1,    12,  48, 50,  14, 0x50010300, 0, "BUTTON", 204},
    {2,    72,  48, 50,  14, 0x50010300, 0, "BUTTON", 205},
    {9,    164, 48, 50,  14, 0x50010300, 0, "BUTTON", 206},
    {1023, 12,  24, 136, 12, 0x50810008, 0, "edit",   116},
    {1024, 12,  9,  60,  8,  0x50000000, 0, "static", 222},
    {1025, 164, 22, 50,  14, 0x50010300, 0, "button", 223},
};
// Panic Files page.
constexpr DialogItemDescriptor kPanicFilesPageItems[] = {
    {1014, 8, 8, 333, 163, 0x50A10009, 0, "SysListView32", kNoText},
};

// Entries are found by their number field, not by position, so the gap at 6 needs no placeholder
// and the order is free. Each item count is taken with std::size from the same array as the items
// pointer, so a control added to an array needs no second edit here.
constexpr DialogDescriptor kDescriptors[] = {
    {kTemplateServiceDialog,  120, 20, 217, 168, 0x90C82884, 0x401,   nullptr, 190, 8, kDefaultGuiFontFace,
     kServiceDialogItems, std::size(kServiceDialogItems)},
    {kTemplateProcessesPage,  0,   0,  450, 160, 0x40000040, 0,       nullptr, 207, 8, kDefaultGuiFontFace,
     kProcessesPageItems, std::size(kProcessesPageItems)},
    {kTemplateSelectColumns,  0,   0,  214, 192, 0x90C82084, 0x401,   nullptr, 209, 8, kDefaultGuiFontFace,
     kSelectColumnsItems, std::size(kSelectColumnsItems)},
    {kTemplateServicesPage,   20,  60, 349, 179, 0x40000440, 0x10000, nullptr, 211, 8, kDefaultGuiFontFace,
     kServicesPageItems, std::size(kServicesPageItems)},
    {kTemplateMainWindow,     0,   0,  412, 206, 0x80CF0040, 0x10000, nullptr, 217, 8, kDefaultGuiFontFace,
     kMainWindowItems, std::size(kMainWindowItems)},
    {kTemplateSelectServer,   0,   0,  222, 70,  0x90C82084, 0x401,   nullptr, 221, 8, kDefaultGuiFontFace,
     kSelectServerItems, std::size(kSelectServerItems)},
    {kTemplatePanicFilesPage, 20,  60, 349, 179, 0x40000440, 0x10000, nullptr, 224, 8, kDefaultGuiFontFace,
     kPanicFilesPageItems, std::size(kPanicFilesPageItems)},
};
// clang-format on

// A text of the template: the string's text, or none.
plat::DlgNameOrd template_text(int id, int language) {
  // kNoText gets no test of its own: it takes the same lookup as other ids and relies on a null
  // answer for an id without a text.
  const char* text = string_get_lang(id, language);
  if (text == nullptr) return {};
  return {plat::DlgNameOrd::Kind::Text, 0, text};
}

}  // namespace

// The answer points into the constant table, so it stays valid for the whole run and must not be
// freed.
const DialogDescriptor* dialog_descriptor(int number) {
  for (const DialogDescriptor& d : kDescriptors) {
    if (d.number == number) return &d;
  }
  return nullptr;
}

std::vector<uint8_t> dialog_template_build(const DialogDescriptor* descriptor, int language, uint16_t font_size) {
  // Lets dialog_template_alloc pass a failed lookup straight in: number 6 gives a null descriptor
  // and so an empty vector.
  if (descriptor == nullptr) return {};
  plat::DlgTemplate t;
  t.style = descriptor->style;
  t.ex_style = descriptor->ex_style;
  t.x = descriptor->x;
  t.y = descriptor->y;
  t.cx = descriptor->cx;
  t.cy = descriptor->cy;
  // A null class leaves t.cls at its default; every entry of kDescriptors takes that way.
  if (descriptor->cls != nullptr) t.cls = {plat::DlgNameOrd::Kind::Text, 0, descriptor->cls};
  if (const char* title = string_get_lang(descriptor->title, language); title != nullptr) t.title = title;
  if (descriptor->font_face != nullptr) {
    // The style bit and has_font must be set together: in the Windows template format the point
    // size and face are present only when DS_SETFONT is. For the Add/Edit Service dialog
    // 0x90C82884 becomes 0x90C828C4; styles that already carry the bit are unchanged.
    t.style |= DS_SETFONT;
    t.has_font = true;
    // With font_size 0 the tables' 8 points are used; a caller's 10 would replace them. The item
    // geometry stays as it is, because dialog units scale with the font.
    t.point_size = font_size != 0 ? font_size : descriptor->font_size;
    t.face = kDefaultGuiFontFace;
  }
  t.items.reserve(descriptor->item_count);
  for (size_t i = 0; i < descriptor->item_count; ++i) {
    const DialogItemDescriptor& d = descriptor->items[i];
    plat::DlgItem item;
    item.id = d.id;
    item.x = d.x;
    item.y = d.y;
    item.cx = d.cx;
    item.cy = d.cy;
    // Item 1013 of the Add/Edit Service dialog is the one whose table style lacks the bit:
    // 0x40010002 becomes 0x50010002. To start a control hidden, hide it after creation, as
    // clearing the bit in the table has no effect.
    item.style = d.style | WS_VISIBLE;
    item.ex_style = d.ex_style;
    item.cls = {plat::DlgNameOrd::Kind::Text, 0, d.cls};
    item.title = template_text(d.title, language);
    t.items.push_back(std::move(item));
  }
  return plat::dlg_template_build(t);
}

std::vector<uint8_t> dialog_template_alloc(int number, uint16_t font_size) {
  return dialog_template_build(dialog_descriptor(number), language_index(), font_size);
}

// Modal and modeless results share one INT_PTR, so the caller must know from its own flags whether
// to read a window handle or a dialog result.
INT_PTR dialog_template_show(HINSTANCE instance, int number, HWND owner, DLGPROC procedure, LPARAM parameter,
                             uint16_t font_size, uint32_t flags) {
  const DialogDescriptor* descriptor = dialog_descriptor(number);
  if (descriptor == nullptr) return 0;
  // Without kTemplateFontSize the font_size argument is ignored: it is passed on as 0, which
  // selects the descriptor's size.
  const std::vector<uint8_t> bytes =
      dialog_template_build(descriptor, language_index(), (flags & kTemplateFontSize) != 0 ? font_size : 0);
  if (bytes.empty()) return 0;
  if ((flags & kTemplateModal) != 0) {
    return plat::plat_dialog_box_indirect(instance, bytes.data(), bytes.size(), owner, procedure, parameter);
  }
  // The bytes are freed on return although the modeless dialog lives on; Windows reads the
  // template only while it creates the dialog.
  return reinterpret_cast<INT_PTR>(
      plat::plat_create_dialog_indirect(instance, bytes.data(), bytes.size(), owner, procedure, parameter));
}

HWND dialog_create(HINSTANCE instance, int number, HWND owner, DLGPROC procedure) {
  return dialog_create_param(instance, number, owner, procedure, 0);
}

HWND dialog_create_param(HINSTANCE instance, int number, HWND owner, DLGPROC procedure, LPARAM parameter) {
  // The cast back to HWND holds because flags 0 always takes the modeless path; a 0 for an unknown
  // number becomes a null handle.
  return reinterpret_cast<HWND>(dialog_template_show(instance, number, owner, procedure, parameter, 0, 0));
}

INT_PTR dialog_run(HINSTANCE instance, int number, HWND owner, DLGPROC procedure) {
  return dialog_run_param(instance, number, owner, procedure, 0);
}

INT_PTR dialog_run_param(HINSTANCE instance, int number, HWND owner, DLGPROC procedure, LPARAM parameter) {
  // The result is the value the dialog procedure ends the dialog with. A procedure that ends with
  // 0 on Cancel cannot be told apart here from a number without a descriptor.
  return dialog_template_show(instance, number, owner, procedure, parameter, 0, kTemplateModal);
}

}  // namespace vorn
