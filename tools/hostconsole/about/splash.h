// The picture-and-link control class "WendmoorSplash": a copy of the system
// class "static" with a record of its own per window (kept in the window
// data after static's own bytes). Picture mode (any of the style bits 0x0E):
// it shows a picture (a bitmap or a DIB) aligned or stretched in its client
// area, with an optional caption over it; link mode (otherwise): its text is
// a link, drawn with an underlined copy of its font, that a left click opens
// through the desktop's opener (shell_open).
//
// The window model keeps no pixels: a picture is a SplashPicture (the PNG
// bytes and size of a picture resource), passed where a bitmap handle or a
// DIB header goes; painting draws it where splash_picture_rect puts it
// (plat_draw_picture), which a renderer shows. Palettes are kept as opaque
// handles only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/ui/ui_types.h"

namespace vorn {

inline constexpr const char* kSplashClass = "WendmoorSplash";
inline constexpr uint32_t kSplashPictureStyles = 0x0E;
inline constexpr uint32_t kSplashClassStyle = CS_GLOBALCLASS | CS_HREDRAW | CS_VREDRAW;
inline constexpr uint16_t kSplashCursorId = 29997;
inline constexpr uint16_t kSplashDefaultBitmapId = 29995;
inline constexpr size_t kSplashLinkTextMax = 64;

// Control messages.
inline constexpr UINT kSplashSetPalette = 0x500;  // lParam: palette
inline constexpr UINT kSplashSetDib = 0x501;      // lParam: header (SplashPicture*), wParam: bits
inline constexpr UINT kSplashSetFont = 0x502;     // lParam: "face,height,weight,colour"
inline constexpr UINT kSplashSetBitmap = 0x503;   // lParam: bitmap; answers the previous one
inline constexpr UINT kSplashSetAlign = 0x504;    // lParam: low word horizontal, high word vertical

// Alignments.
inline constexpr int kAlignFill = 0;
inline constexpr int kAlignStart = 1;  // top or left
inline constexpr int kAlignCentre = 2;
inline constexpr int kAlignEnd = 3;  // bottom or right

// A picture as the model keeps it.
struct SplashPicture {
  uint32_t width;
  uint32_t height;
  const uint8_t* png;
  size_t png_size;
};

// A control's record.
struct SplashRecord {
  HFONT font;
  bool underlined;  // link mode: the font is the underlined copy
  void* palette;
  const SplashPicture* dib;
  const void* dib_bits;
  bool dib_owned;  // the default picture, freed with the record
  const SplashPicture* bitmap;
  char* caption;
  COLORREF caption_colour;
  int caption_height;
  int caption_weight;
  std::string* caption_face;
  int valign;
  int halign;
};

// Registers (register_it non-zero) or unregisters the class for instance: 1
// when it was registered, or the unregistration's result.
extern "C" int RegisterVornAboutControl(HINSTANCE instance, int register_it);

// The class's window procedure.
LRESULT splash_wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The control's record, or null.
SplashRecord* splash_record(HWND window);

// Where the picture goes in the client area, and whether it is stretched
// (either alignment is kAlignFill). False without a picture.
bool splash_picture_rect(HWND window, RECT& out, bool& stretched);

// The picture resource id of module (plat_res_picture of type bitmap) as a
// SplashPicture that lives as long as the process; null when there is none.
const SplashPicture* splash_bitmap_resource(const void* module, uint16_t id);

}  // namespace vorn
