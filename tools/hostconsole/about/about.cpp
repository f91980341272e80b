// The About box and the version-resource readers (see about.h).
#include "tools/hostconsole/about/about.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/res/plat_verinfo.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_window.h"

namespace vorn {
namespace {

// Shows the About box as a modal dialog and reads strings from a module's version resource. The
// show functions fill an AboutRequest and end in about_run, which finds the dialog template and
// passes the request's address along; the dialog procedure hands that to init, which sets picture,
// position, caption and text. The text and the version readers share version_value_append, which
// picks one language's string. Registering the window class is a separate entry point.
constexpr uint32_t kAboutClassStyle = CS_GLOBALCLASS | CS_HREDRAW | CS_VREDRAW;
constexpr uintptr_t kColorBtnFace = 15;
constexpr LPARAM kAlignTopLeft = 0x00010001;
// The user's language as the version text chooses by it.
constexpr uint16_t kUserLanguage = plat::kResLangEnglishUs;
// The low ten bits of a language id are the primary language, the rest the sublanguage: 0x0809 and
// 0x0409 both give 0x009.
constexpr uint16_t kPrimaryMask = 0x3FF;
constexpr size_t kCaptionSize = 256;

// Leaves the dialog where it is when there is no owner or a rectangle cannot be read. With an
// owner from 100 to 500 and a dialog 200 wide, the left edge becomes 100 + (400 - 200) / 2 = 200.
void centre_over_owner(HWND dialog) {
  HWND owner = plat::plat_get_window(dialog, GW_OWNER);
  RECT o{};
  RECT d{};
  if (owner == nullptr || !plat::plat_window_rect(owner, o) || !plat::plat_window_rect(dialog, d)) return;
  const int32_t w = d.right - d.left;
  const int32_t h = d.bottom - d.top;
  (void)plat::plat_set_window_pos(dialog, nullptr, o.left + (o.right - o.left - w) / 2,
                                  o.top + (o.bottom - o.top - h) / 2, 0, 0, SWP_NOSIZE | SWP_NOZORDER);
}

// Without a version block the dialog keeps its template texts. A missing description skips only
// the caption change; the text control is still filled.
void show_version(HWND dialog, const plat::ResModule* module) {
  std::span<const uint8_t> block;
  if (!version_info_module(module, block)) return;
  std::string description;
  if (version_value_append(description, block, "FileDescription", true)) {
    char caption[kCaptionSize] = "";
    (void)plat::plat_get_window_text(dialog, caption, sizeof caption);
    (void)plat::plat_set_window_text(dialog, (std::string(caption) + " " + description).c_str());
  }
  (void)plat::plat_set_dlg_item_text(dialog, kAboutText, about_version_text(block).c_str());
}

void init(HWND dialog, const AboutRequest* request) {
  // Only the pointer is stored, so the request must outlive the dialog.
  plat::plat_set_window_long(dialog, DWLP_USER, reinterpret_cast<intptr_t>(request));
  HWND picture = plat::plat_get_dlg_item(dialog, kAboutPicture);
  // A bitmap takes precedence over a DIB, and a DIB needs both header and bits. With neither, or
  // with a null request, the picture control gets no image.
  if (request != nullptr && request->bitmap != nullptr) {
    (void)plat::plat_send_message(picture, kSplashSetBitmap, 0, reinterpret_cast<LPARAM>(request->bitmap));
  } else if (request != nullptr && request->dib_header != nullptr && request->dib_bits != nullptr) {
    (void)plat::plat_send_message(picture, kSplashSetDib, reinterpret_cast<WPARAM>(request->dib_bits),
                                  reinterpret_cast<LPARAM>(request->dib_header));
  }
  centre_over_owner(dialog);
  if (request != nullptr) show_version(dialog, request->module);
  (void)plat::plat_send_message(picture, kSplashSetAlign, 0, kAlignTopLeft);
  (void)plat::plat_set_focus(plat::plat_get_dlg_item(dialog, IDCANCEL));
}

}  // namespace

extern "C" int RegisterVornDlgControl(HINSTANCE instance, int register_it) {
  if (register_it == 0) return plat::plat_unregister_class(kAboutClass, instance) ? 1 : 0;
  WNDCLASSEXA cls{};
  cls.cbSize = sizeof cls;
  cls.style = kAboutClassStyle;
  cls.lpfnWndProc = about_class_proc;
  // The extra bytes end just after the pointer-sized slot at kAboutPaletteOffset, which the class
  // procedure clears on WM_DESTROY.
  cls.cbWndExtra = kAboutPaletteOffset + static_cast<int32_t>(sizeof(void*));
  cls.hInstance = instance;
  // A class background may be a system colour index plus one instead of a brush handle; the one
  // keeps index 0 distinct from null.
  cls.hbrBackground = reinterpret_cast<HBRUSH>(kColorBtnFace + 1);
  cls.lpszClassName = kAboutClass;
  return plat::plat_register_class(cls) != 0 ? 1 : 0;
}

LRESULT about_class_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_DESTROY:
      (void)plat::plat_set_window_long(window, kAboutPaletteOffset, 0);
      break;
    case WM_QUERYNEWPALETTE:
    case WM_PALETTECHANGED:
      // The model keeps no palettes: there is nothing to realise.
      return 0;
    default:
      break;
  }
  return plat::plat_def_dlg_proc(window, message, wparam, lparam);
}

INT_PTR about_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG:
      init(dialog, reinterpret_cast<const AboutRequest*>(lparam));
      // Zero tells the dialog manager to keep the focus that init has just set.
      return 0;
    case WM_COMMAND:
      // Esc and the close box also arrive as IDCANCEL, so this one test covers every usual way
      // out.
      if (LOWORD(wparam) == IDCANCEL) {
        (void)plat::plat_end_dialog(dialog, 1);
        return 1;
      }
      return 0;
    default:
      return 0;
  }
}

// Returns -1 when the module has no such template. Otherwise the result is the dialog's own, 1
// after a normal close.
INT_PTR about_run(HWND owner, const plat::ResModule* template_module, const AboutRequest& request) {
  std::span<const uint8_t> tmpl;
  if (!plat::plat_res_find(template_module, plat::kResDialog, kAboutDialogId, plat::kResLangAny, tmpl)) return -1;
  return plat::plat_dialog_box_indirect(nullptr, tmpl.data(), tmpl.size(), owner, about_dialog_proc,
                                        reinterpret_cast<LPARAM>(&request));
}

INT_PTR about_show(HWND owner, const AboutRequest& request) { return about_run(owner, plat::plat_res_self(), request); }

INT_PTR about_show_module(HWND owner, const plat::ResModule* module) {
  return about_show(owner, AboutRequest{module, nullptr, nullptr, nullptr});
}

INT_PTR about_show_program(HWND owner) {
  const AboutRequest request{plat::plat_res_self(), splash_bitmap_resource(plat::plat_res_self(), kAboutProgramBitmap),
                             nullptr, nullptr};
  return about_show(owner, request);
}

bool version_info_module(const plat::ResModule* module, std::span<const uint8_t>& block) {
  return module != nullptr && plat::plat_res_version(module, plat::kResLangAny, block);
}

// Appends the value from the best-scoring translation; out is untouched on failure. Equal scores
// keep the earlier one.
bool version_value_append(std::string& out, std::span<const uint8_t> block, const char* name, bool no_newline) {
  std::vector<uint32_t> translations;
  if (!plat::plat_ver_translations(block, translations)) return false;
  int best = 0;
  std::string value;
  bool found = false;
  for (uint32_t t : translations) {
    const auto language = static_cast<uint16_t>(t & 0xFFFF);
    const auto code_page = static_cast<uint16_t>(t >> 16);
    const int score = language == kUserLanguage                                        ? 3
                      : (language & kPrimaryMask) == (kUserLanguage & kPrimaryMask) ? 2
                                                                                       : 1;
    // The best score rises only after a string is found, so if US English (3) lacks the name,
    // British English (2) can still supply it.
    if (score <= best) continue;
    // The fixed part takes 25 characters, leaving 38 for the name; snprintf cuts a longer one.
    char path[64];
    // Translation 0x04B00409 gives "\StringFileInfo\040904b0\" and the name.
    std::snprintf(path, sizeof path, "\\StringFileInfo\\%04x%04x\\%s", language, code_page, name);
    std::string text;
    if (!plat::plat_ver_text(block, path, text)) continue;
    best = score;
    value = std::move(text);
    found = true;
  }
  if (!found) return false;
  out += value;
  if (!no_newline) out += "\r\n";
  return true;
}

int version_display_version(const plat::ResModule* module, char* buffer, size_t size) {
  std::span<const uint8_t> block;
  std::string value;
  if (buffer == nullptr || size == 0 || !version_info_module(module, block) ||
      !version_value_append(value, block, "DisplayVersion", true))
    return 0;
  // Cuts to fit and still reports success: with size 8, a ten-character value yields 7 characters
  // and the terminator.
  const size_t n = value.size() < size ? value.size() : size - 1;
  std::memcpy(buffer, value.data(), n);
  buffer[n] = '\0';
  return 1;
}

// Index counts from 1. Returns the code page, or 0 on failure, when language is left unwritten.
uint32_t version_translation(const plat::ResModule* module, int index, uint16_t* language) {
  std::span<const uint8_t> block;
  std::vector<uint32_t> translations;
  if (index < 1 || !version_info_module(module, block) || !plat::plat_ver_translations(block, translations) ||
      static_cast<size_t>(index) > translations.size())
    return 0;
  const uint32_t t = translations[static_cast<size_t>(index) - 1];
  if (language != nullptr) *language = static_cast<uint16_t>(t & 0xFFFF);
  return t >> 16;
}

std::string about_version_text(std::span<const uint8_t> block) {
  std::string text;
  (void)version_value_append(text, block, "FileDescription", false);
  // A description already ends its own line, so this break leaves an empty one. The label stays
  // even when no version is found.
  text += "\r\nVersion: ";
  (void)version_value_append(text, block, "DisplayVersion", false);
  (void)version_value_append(text, block, "LegalCopyright", false);
  text += "\r\n";
  (void)version_value_append(text, block, "CopyrightStatement", false);
  text += "\r\n";
  (void)version_value_append(text, block, "OtherCopyright", false);
  return text;
}

}  // namespace vorn
