// The picture-and-link control (see splash.h).
#include "tools/hostconsole/about/splash.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "platform/res/plat_resource.h"
#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_window.h"
#include "tools/hostconsole/about/help.h"

namespace vorn {
namespace {

// Builds a window class on top of the system's "static" class. RegisterVornAboutControl has to run
// first: it stores static's procedure and the offset of the record pointer that the other
// functions use. WM_CREATE makes the record, the control messages fill it, WM_PAINT reads it
// through splash_picture_rect and WM_NCDESTROY frees it. Messages not fully answered here go on to
// static's procedure through pass.
WNDPROC g_static_proc = nullptr;
int g_record_offset = 0;

// The style is read at each use and not stored, so a changed style switches the mode from the next
// message on.
bool picture_mode(HWND window) {
  return (static_cast<uint32_t>(plat::plat_window_long(window, GWL_STYLE)) & kSplashPictureStyles) != 0;
}

LRESULT pass(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return g_static_proc != nullptr ? plat::plat_call_window_proc(g_static_proc, window, message, wparam, lparam)
                                  : plat::plat_def_window_proc(window, message, wparam, lparam);
}

// The caption comes from strdup and so goes to free. The bitmap, the palette, the DIB bits and a
// DIB that is not owned belong to whoever set them and are left alone.
void record_free(SplashRecord* r) {
  if (r == nullptr) return;
  if (r->dib_owned) delete r->dib;
  std::free(r->caption);
  delete r->caption_face;
  delete r;
}

// "face,height,weight,colour": the face and the decimal numbers; false
// without a face and a height.
bool set_caption_font(SplashRecord* r, const char* text) {
  if (text == nullptr) return false;
  std::string parts[4];
  int n = 0;
  // n counts finished parts: "Arial,14" ends with n = 2, leaving weight and colour 0. Text after a
  // fourth comma is ignored.
  for (const char* p = text; n < 4; ++p) {
    if (*p == ',' || *p == '\0') {
      ++n;
      if (*p == '\0') break;
      continue;
    }
    parts[n].push_back(*p);
  }
  // Refused before the record is touched, so a bad text leaves the earlier caption font in force.
  if (n < 2 || parts[0].empty() || parts[1].empty()) return false;
  if (r->caption_face == nullptr) r->caption_face = new std::string;
  *r->caption_face = parts[0];
  r->caption_height = std::atoi(parts[1].c_str());
  r->caption_weight = n > 2 ? std::atoi(parts[2].c_str()) : 0;
  r->caption_colour = n > 3 ? static_cast<COLORREF>(std::strtoul(parts[3].c_str(), nullptr, 10)) : 0;
  r->font = plat::plat_font_default();
  return true;
}

// One axis of the target rectangle: [*from, *to) inside [0, room) for a
// picture of size.
void place(int align, int32_t room, int32_t size, int32_t* from, int32_t* to) {
  // With room 200 and size 50, centre gives [75, 125) and end gives [150, 200). Any value other
  // than these three fills the whole room.
  switch (align) {
    case kAlignStart:
      *from = 0;
      break;
    case kAlignCentre:
      *from = (room - size) / 2;
      break;
    case kAlignEnd:
      *from = room - size;
      break;
    default:
      *from = 0;
      *to = room;
      return;
  }
  // A picture larger than the room starts at 0 and keeps its size: room 100 and size 160, centred,
  // gives -30, then [0, 160).
  if (*from < 0) *from = 0;
  *to = *from + size;
}

}  // namespace

SplashRecord* splash_record(HWND window) {
  return reinterpret_cast<SplashRecord*>(plat::plat_window_long(window, g_record_offset));
}

const SplashPicture* splash_bitmap_resource(const void* module, uint16_t id) {
  static std::mutex mu;
  static std::map<std::pair<const void*, uint16_t>, SplashPicture> kept;
  const auto* m = static_cast<const plat::ResModule*>(module);
  plat::ResPicture pic;
  if (m == nullptr || !plat::plat_res_picture(m, plat::kResBitmap, id, plat::kResLangAny, pic)) return nullptr;
  std::lock_guard<std::mutex> g(mu);
  // Map nodes do not move, so pointers handed out earlier stay valid as pictures are added. Asking
  // again for the same module and id refreshes the same node and returns the same address.
  SplashPicture& p = kept[{module, id}];
  p = SplashPicture{pic.width, pic.height, pic.png.data(), pic.png.size()};
  return &p;
}

bool splash_picture_rect(HWND window, RECT& out, bool& stretched) {
  const SplashRecord* r = splash_record(window);
  if (r == nullptr) return false;
  // A bitmap takes precedence over a DIB, as in WM_PAINT; the two choices must agree, or the
  // picture is drawn in the other one's rectangle.
  const SplashPicture* pic = r->bitmap != nullptr ? r->bitmap : r->dib;
  RECT client{};
  if (pic == nullptr || !plat::plat_client_rect(window, client)) return false;
  place(r->halign, client.right, static_cast<int32_t>(pic->width), &out.left, &out.right);
  place(r->valign, client.bottom, static_cast<int32_t>(pic->height), &out.top, &out.bottom);
  stretched = r->halign == kAlignFill || r->valign == kAlignFill;
  return true;
}

LRESULT splash_wnd_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  // At WM_NCCREATE no record exists yet, so the window data is not read.
  SplashRecord* r = message == WM_NCCREATE ? nullptr : splash_record(window);
  switch (message) {
    case WM_CREATE: {
      // The record starts zeroed, and 0 is kAlignFill: until kSplashSetAlign comes, a picture is
      // stretched both ways.
      auto* rec = new SplashRecord{};
      (void)plat::plat_set_window_long(window, g_record_offset, reinterpret_cast<intptr_t>(rec));
      const auto* cs = reinterpret_cast<const CREATESTRUCTA*>(lparam);
      // Any non-null creation parameter keeps the default picture from being loaded.
      if (cs != nullptr && cs->lpCreateParams == nullptr) {
        plat::ResPicture pic;
        if (plat::plat_res_picture(plat::plat_res_self(), plat::kResBitmap, kSplashDefaultBitmapId, plat::kResLangAny,
                                   pic)) {
          rec->dib = new SplashPicture{pic.width, pic.height, pic.png.data(), pic.png.size()};
          rec->dib_owned = true;
        }
      }
      break;
    }
    case WM_SETTEXT:
      // In picture mode the text becomes the record's caption and static does not see it. In link
      // mode it goes on to static, where the click handler reads it back.
      if (r != nullptr && picture_mode(window)) {
        std::free(r->caption);
        const char* text = reinterpret_cast<const char*>(lparam);
        r->caption = text != nullptr ? strdup(text) : nullptr;
        return 0;
      }
      break;
    case WM_PAINT:
      if (r != nullptr && picture_mode(window) && (r->bitmap != nullptr || r->dib != nullptr)) {
        // The picture where its alignments put it, stretched when either is
        // kAlignFill.
        const SplashPicture* pic = r->bitmap != nullptr ? r->bitmap : r->dib;
        PAINTSTRUCT ps{};
        HDC dc = plat::plat_begin_paint(window, ps);
        RECT dest{};
        bool stretched = false;
        if (dc != nullptr && splash_picture_rect(window, dest, stretched))
          (void)plat::plat_draw_picture(dc, dest, pic->png, pic->png_size);
        (void)plat::plat_end_paint(window, ps);
        return 0;
      }
      break;
    case WM_ERASEBKGND:
      // A non-zero answer says the background is done, which avoids a flash before the picture is
      // painted.
      if (picture_mode(window)) return 1;
      break;
    case WM_SETCURSOR:
      // The low word is the hit-test code; HTCLIENT in its place makes the default handling show
      // the class cursor over the link. The high word is kept.
      if (!picture_mode(window)) return pass(window, message, wparam, (lparam & ~LPARAM{0xFFFF}) | HTCLIENT);
      break;
    case WM_SETFONT:
      // Only the first font is recorded; later ones still reach static.
      if (r != nullptr && !picture_mode(window) && r->font == nullptr) {
        r->font = reinterpret_cast<HFONT>(wparam);
        r->underlined = true;
      }
      break;
    case WM_LBUTTONDOWN:
      if (!picture_mode(window) && (wparam & MK_LBUTTON) != 0) {
        // A link text longer than 64 characters is cut to fit before it is opened.
        char text[kSplashLinkTextMax + 1] = "";
        (void)plat::plat_get_window_text(window, text, sizeof text);
        (void)shell_open(text);
      }
      break;
    case WM_NCDESTROY:
      // WM_NCDESTROY is the last message a window gets. The slot is zeroed after the free so that
      // a later splash_record finds null.
      record_free(r);
      (void)plat::plat_set_window_long(window, g_record_offset, 0);
      break;
    case kSplashSetPalette:
      if (r != nullptr) r->palette = reinterpret_cast<void*>(lparam);
      return 0;
    case kSplashSetDib:
      if (r != nullptr) {
        // The default picture is freed before it is replaced. The new one stays the sender's and
        // must live as long as the control uses it.
        if (r->dib_owned) delete r->dib;
        r->dib_owned = false;
        r->dib = reinterpret_cast<const SplashPicture*>(lparam);
        r->dib_bits = reinterpret_cast<const void*>(wparam);
        (void)plat::plat_invalidate_rect(window, nullptr, true);
      }
      return 0;
    case kSplashSetFont:
      return r != nullptr && set_caption_font(r, reinterpret_cast<const char*>(lparam)) ? 1 : 0;
    case kSplashSetBitmap: {
      if (r == nullptr) return 0;
      // The earlier bitmap is handed back because the control does not own it; the sender decides
      // what becomes of it.
      const SplashPicture* previous = r->bitmap;
      r->bitmap = reinterpret_cast<const SplashPicture*>(lparam);
      (void)plat::plat_invalidate_rect(window, nullptr, true);
      return reinterpret_cast<LRESULT>(previous);
    }
    case kSplashSetAlign:
      if (r != nullptr) {
        // An lParam of 0x00020001 means left (1) and vertically centred (2).
        r->halign = LOWORD(static_cast<uintptr_t>(lparam));
        r->valign = HIWORD(static_cast<uintptr_t>(lparam));
        (void)plat::plat_invalidate_rect(window, nullptr, true);
      }
      return 0;
    default:
      break;
  }
  return pass(window, message, wparam, lparam);
}

extern "C" int RegisterVornAboutControl(HINSTANCE instance, int register_it) {
  if (register_it == 0) return plat::plat_unregister_class(kSplashClass, instance) ? 1 : 0;
  WNDCLASSEXA base{};
  base.cbSize = sizeof base;
  if (!plat::plat_class_info(nullptr, "static", base)) return 0;
  g_static_proc = base.lpfnWndProc;
  g_record_offset = base.cbWndExtra;
  plat::ResPicture cursor;
  WNDCLASSEXA cls{};
  cls.cbSize = sizeof cls;
  cls.style = kSplashClassStyle;
  cls.lpfnWndProc = splash_wnd_proc;
  // One pointer more than static asks for: if static used 8 bytes, the record pointer would sit at
  // offset 8 and a 64-bit build would ask for 16.
  cls.cbWndExtra = base.cbWndExtra + static_cast<int32_t>(sizeof(void*));
  cls.hInstance = instance;
  if (plat::plat_res_picture(plat::plat_res_self(), plat::kResCursor, kSplashCursorId, plat::kResLangAny, cursor))
    cls.hCursor = const_cast<uint8_t*>(cursor.png.data());
  cls.lpszClassName = kSplashClass;
  return plat::plat_register_class(cls) != 0 ? 1 : 0;
}

}  // namespace vorn
