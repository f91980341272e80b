// The console's dialog templates: one descriptor per dialog (numbers 1 to 8;
// 6 is not one of them), the builder that turns a descriptor into an
// in-memory dialog template for the current language, and the calls that
// show it as a modeless or a modal dialog.
//
// A descriptor gives the dialog's geometry and styles, its class, its title
// and font, and its controls (id, geometry, styles, class, title). Titles
// are string ids, so they follow the language (strings/strings.h); geometry
// is given for English_UK, which every language uses. Coordinates are dialog
// units. Every control is made visible (WS_VISIBLE is added when built); a
// descriptor that names a font face gets DS_SETFONT, with the point size the
// caller gives (0: the descriptor's) and the face of the default GUI font.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_types.h"

namespace vorn {

// The templates.
inline constexpr int kTemplateServiceDialog = 1;  // Add/Edit Service
inline constexpr int kTemplateProcessesPage = 2;
inline constexpr int kTemplateSelectColumns = 3;
inline constexpr int kTemplateServicesPage = 4;
inline constexpr int kTemplateMainWindow = 5;
inline constexpr int kTemplateSelectServer = 7;
inline constexpr int kTemplatePanicFilesPage = 8;
inline constexpr int kTemplateFirst = 1;
inline constexpr int kTemplateLast = 8;

// The face name of the default GUI font.
inline constexpr char kDefaultGuiFontFace[] = "MS Shell Dlg";

struct DialogItemDescriptor {
  uint16_t id;
  int16_t x, y, cx, cy;
  uint32_t style;
  uint32_t ex_style;
  const char* cls;
  int title;  // string id (-1: none)
};

struct DialogDescriptor {
  int number;
  int16_t x, y, cx, cy;
  uint32_t style;
  uint32_t ex_style;
  const char* cls;  // null: the dialog class
  int title;        // string id (-1: none)
  uint16_t font_size;
  const char* font_face;  // null: no font; otherwise it only switches the font on
  const DialogItemDescriptor* items;
  size_t item_count;
};

// The descriptor of a template number; null outside 1 to 8 and for 6.
const DialogDescriptor* dialog_descriptor(int number);

// The template of a descriptor in language (1 to 24; texts of a language
// without its own come from English_UK). font_size 0: the descriptor's.
// Empty for a null descriptor.
std::vector<uint8_t> dialog_template_build(const DialogDescriptor* descriptor, int language, uint16_t font_size);
// The same in the process's language (language_index).
std::vector<uint8_t> dialog_template_alloc(int number, uint16_t font_size);

// Flags of dialog_template_show.
inline constexpr uint32_t kTemplateFontSize = 1;  // use the given font size
inline constexpr uint32_t kTemplateModal = 16;    // run it modally

// Builds template number and shows it: modeless (the dialog window is
// answered, as an INT_PTR) or, with kTemplateModal, modally (the dialog's
// result). 0 for a number without a descriptor (a modal dialog that cannot
// be made answers -1).
INT_PTR dialog_template_show(HINSTANCE instance, int number, HWND owner, DLGPROC procedure, LPARAM parameter,
                             uint16_t font_size, uint32_t flags);

// Modeless and modal wrappers (the descriptor's font size).
HWND dialog_create(HINSTANCE instance, int number, HWND owner, DLGPROC procedure);
HWND dialog_create_param(HINSTANCE instance, int number, HWND owner, DLGPROC procedure, LPARAM parameter);
INT_PTR dialog_run(HINSTANCE instance, int number, HWND owner, DLGPROC procedure);
INT_PTR dialog_run_param(HINSTANCE instance, int number, HWND owner, DLGPROC procedure, LPARAM parameter);

}  // namespace vorn
