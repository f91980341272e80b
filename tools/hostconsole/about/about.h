// The About box: the dialog class "WendmoorAbout", the About dialog
// (dialog resource 29999 of the program) with its picture, its version text
// and the maker's link, and the reading of version resources.
//
// The version text shows, from the version resource of the request's module:
// FileDescription, "Version: " and DisplayVersion, LegalCopyright,
// CopyrightStatement and OtherCopyright, each value of the string table
// that suits the user's language best; the caption becomes the dialog's own
// text, a blank and the FileDescription. A module without a version resource
// leaves the caption and the text as the template has them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "platform/res/plat_resource.h"
#include "platform/ui/ui_types.h"
#include "tools/hostconsole/about/splash.h"

namespace vorn {

inline constexpr const char* kAboutClass = "WendmoorAbout";
inline constexpr uint16_t kAboutDialogId = 29999;
inline constexpr int kAboutPicture = 29994;
inline constexpr int kAboutText = 29998;
inline constexpr uint16_t kAboutProgramBitmap = 2;
// The About class's window data past the dialog's: the palette handle.
inline constexpr int kAboutPaletteOffset = DLGWINDOWEXTRA;

// What the caller shows: the module whose version resource is read, and the
// picture (a bitmap, or else a DIB header with its bits).
struct AboutRequest {
  const plat::ResModule* module;
  const SplashPicture* bitmap;
  const SplashPicture* dib_header;
  const void* dib_bits;
};

// Registers (register_it non-zero) or unregisters the class for instance.
extern "C" int RegisterVornDlgControl(HINSTANCE instance, int register_it);

LRESULT about_class_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
INT_PTR about_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

// Runs the About dialog modally over owner from the dialog template of
// template_module (resource 29999): the dialog's result (1 when closed), -1
// when the template is missing or the dialog could not be made.
INT_PTR about_run(HWND owner, const plat::ResModule* template_module, const AboutRequest& request);
// The same with the program's own template.
INT_PTR about_show(HWND owner, const AboutRequest& request);
// The version of module, no picture.
INT_PTR about_show_module(HWND owner, const plat::ResModule* module);
// The program's own version and its bitmap 2 (the Help menu's About).
INT_PTR about_show_program(HWND owner);

// The version block of module into block (a view valid while the module is
// open); false when it has none.
bool version_info_module(const plat::ResModule* module, std::span<const uint8_t>& block);

// Appends the value name of the block's string table that suits the user's
// language best (3: the language, 2: its primary language, 1: any) to out,
// with "\r\n" unless no_newline. False (out unchanged) when no table has it.
bool version_value_append(std::string& out, std::span<const uint8_t> block, const char* name, bool no_newline);

// The DisplayVersion value into buffer (cut to size); 1 when found.
int version_display_version(const plat::ResModule* module, char* buffer, size_t size);

// The index-th translation (from 1) of module's version resource: its code
// page, with the language in *language; 0 for index 0 or past the list.
uint32_t version_translation(const plat::ResModule* module, int index, uint16_t* language);

// The About text of a version block (see the header comment).
std::string about_version_text(std::span<const uint8_t> block);

}  // namespace vorn
