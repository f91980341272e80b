// What the controls share (notifications, the drivers' log), and the two
// simplest controls: buttons and statics.
//
// Button states: unchecked / checked / indeterminate (check boxes and radio
// buttons), pushed while the left button or the space bar holds it. A click
// is a press and a release inside the button: an automatic check box flips,
// an automatic three-state box moves on, an automatic radio button checks
// itself and unchecks the automatic radio buttons of its group (its siblings
// between WS_GROUP marks); then BN_CLICKED goes to the parent. A checked
// radio button carries WS_TABSTOP, an unchecked one does not, so the Tab key
// lands on the checked button of a group.

#include <algorithm>
#include <cctype>

#include "platform/base/plat_procid.h"
#include "platform/ui/ui_controls_int.h"
#include "platform/ui/ui_dialog.h"

namespace vorn::plat {

using namespace ui;

namespace ui {

// Sends the controls' notifications, recording them when logging is on, and implements the button
// and static window procedures. Input reaches button_proc as mouse or key messages. A completed
// press goes to button_clicked, which updates the check marks and then calls notify_command.
// Functions ending in _locked expect the caller to hold the model lock, while the notify functions
// take it themselves and let it go before sending, since the receiver's procedure may call back
// into the control.
void log_locked(UiEvent e) {
  Model& m = model();
  if (m.logging) m.log.push_back(std::move(e));
}

// A window without a parent reports to its owner instead. Null means there is nobody to notify.
HWND parent_of_locked(HWND control) {
  PlatWindow* w = live_locked(control);
  if (w == nullptr) return nullptr;
  return w->parent != nullptr ? w->parent : w->owner;
}

int id_of_locked(HWND control) {
  PlatWindow* w = live_locked(control);
  return w != nullptr ? static_cast<int>(w->id) : 0;
}

// For a rectangle of {10, 20, 110, 220} and a frame of {1, 5, 2, 3} this gives 97 by 192. A window
// smaller than its frame gets 0 and not a negative size.
SIZE client_size_locked(PlatWindow* w) {
  return SIZE{std::max(0, w->rect.right - w->rect.left - w->frame.left - w->frame.right),
              std::max(0, w->rect.bottom - w->rect.top - w->frame.top - w->frame.bottom)};
}

// Reports a WM_COMMAND code to the parent. The entry is logged before the message goes out, so
// notifications caused by the parent's handler come after it in the log. Without a parent nothing
// is logged or sent.
void notify_command(HWND control, uint16_t code) {
  HWND parent = nullptr;
  int id = 0;
  {
    auto g = lock();
    parent = parent_of_locked(control);
    id = id_of_locked(control);
    if (parent == nullptr) return;
    UiEvent e;
    e.kind = UiEvent::Kind::Command;
    e.from = control;
    e.to = parent;
    e.id = id;
    e.code = code;
    log_locked(std::move(e));
  }
  // WM_COMMAND has 16 bits for the id, so an id of 0x10005 arrives as 5. The log entry keeps the
  // whole number.
  plat_send_message(parent, WM_COMMAND, MAKEWPARAM(static_cast<uint16_t>(id), code), reinterpret_cast<LPARAM>(control));
}

// Fills in the header and sends WM_NOTIFY, returning the receiver's answer. hdr is usually the
// start of a larger structure owned by the caller, and it has to stay alive until this returns.
LRESULT notify_from(HWND from, HWND to, NMHDR* hdr, UINT code, const NotifyInfo& info) {
  int id = 0;
  {
    auto g = lock();
    if (live_locked(to) == nullptr) return 0;
    id = id_of_locked(from);
  }
  // A caller can keep a notification out of the log, but it is sent all the same.
  if (info.logged) {
    auto g = lock();
    UiEvent e;
    e.kind = UiEvent::Kind::Notify;
    e.from = from;
    e.to = to;
    e.id = id;
    e.code = code;
    e.item = info.item;
    e.subitem = info.sub;
    e.new_state = info.new_state;
    e.old_state = info.old_state;
    e.changed = info.changed;
    log_locked(std::move(e));
  }
  hdr->hwndFrom = from;
  // Going through uint32_t keeps a negative id from being sign-extended: -1 becomes 0xFFFFFFFF and
  // not a value with all 64 bits set.
  hdr->idFrom = static_cast<UINT_PTR>(static_cast<uint32_t>(id));
  hdr->code = code;
  return plat_send_message(to, WM_NOTIFY, static_cast<WPARAM>(static_cast<uint32_t>(id)),
                           reinterpret_cast<LPARAM>(hdr));
}

LRESULT notify_parent(HWND control, NMHDR* hdr, UINT code, const NotifyInfo& info) {
  HWND parent = nullptr;
  {
    auto g = lock();
    parent = parent_of_locked(control);
  }
  if (parent == nullptr) return 0;
  return notify_from(control, parent, hdr, code, info);
}

// Compares c, ignoring case, with the letter after the first single ampersand. A doubled one
// stands for a literal character and is skipped, so "Save && E&xit" answers to x. A lone ampersand
// at the very end has no letter and is ignored.
bool has_mnemonic(std::string_view text, char c) {
  int want = std::tolower(static_cast<unsigned char>(c));
  for (size_t i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != '&') continue;
    if (text[i + 1] == '&') {
      ++i;
      continue;
    }
    return std::tolower(static_cast<unsigned char>(text[i + 1])) == want;
  }
  return false;
}

}  // namespace ui

namespace {

// pushed is the look of being held down, by mouse, space bar or BM_SETSTATE. captured is set by a
// mouse press alone, and WM_LBUTTONUP needs it before it will consider a click.
struct ButtonState : ControlState {
  static constexpr ControlKind kKind = ControlKind::Button;
  ButtonState() : ControlState(kKind) {}
  UINT check = BST_UNCHECKED;
  bool pushed = false;
  bool captured = false;
  bool focused = false;
  void* image = nullptr;
};

// image is a handle given by message. image_resource is the resource number the control was
// created with, or 0 if it got none.
struct StaticState : ControlState {
  static constexpr ControlKind kKind = ControlKind::Static;
  StaticState() : ControlState(kKind) {}
  void* image = nullptr;
  uint16_t image_resource = 0;
};

// Takes the lock itself. A window that is gone gives 0, the same value as a plain push button.
uint32_t button_type(HWND h) {
  auto g = lock();
  PlatWindow* w = live_locked(h);
  return w != nullptr ? (w->style & BS_TYPEMASK) : 0;
}

bool is_checkable(uint32_t type) {
  return type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_RADIOBUTTON || type == BS_3STATE ||
         type == BS_AUTO3STATE || type == BS_AUTORADIOBUTTON;
}

bool is_radio(uint32_t type) { return type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON; }

// Sets a button's check (lock held); radio buttons carry WS_TABSTOP when checked.
void set_check_locked(HWND h, UINT check) {
  PlatWindow* w = live_locked(h);
  ButtonState* s = state_locked<ButtonState>(h);
  if (w == nullptr || s == nullptr) return;
  uint32_t type = w->style & BS_TYPEMASK;
  if (!is_checkable(type)) return;
  // A two-state button has no third look, so a request for indeterminate becomes checked. Numbers
  // above the known states become checked as well.
  if (check == BST_INDETERMINATE && type != BS_3STATE && type != BS_AUTO3STATE) check = BST_CHECKED;
  s->check = check > BST_INDETERMINATE ? BST_CHECKED : check;
  if (is_radio(type)) {
    if (s->check != BST_UNCHECKED) {
      w->style |= WS_TABSTOP;
    } else {
      w->style &= ~WS_TABSTOP;
    }
  }
  touch_locked(w);
}

// The automatic radio buttons of h's group other than h (lock held).
std::vector<HWND> radio_group_locked(HWND h) {
  std::vector<HWND> out;
  PlatWindow* w = live_locked(h);
  // Groups are formed among siblings, so a button without a parent has no others to uncheck.
  if (w == nullptr || w->parent == nullptr) return out;
  const auto& sib = w->parent->children;
  auto pos = std::find(sib.begin(), sib.end(), h);
  if (pos == sib.end()) return out;
  auto first = pos;
  // Walks back to the sibling that opens the group, or to the first child if none is marked. If h
  // carries WS_GROUP itself, the walk stops at once.
  while (first != sib.begin()) {
    PlatWindow* f = live_locked(*first);
    if (f != nullptr && (f->style & WS_GROUP) != 0) break;
    --first;
  }
  for (auto it = first; it != sib.end(); ++it) {
    PlatWindow* c = live_locked(*it);
    if (c == nullptr) continue;
    // The first button may carry the mark that opens this group, so only a later mark ends it.
    // With siblings A (marked), B, C, D (marked) and h being C, the result is A and B.
    if (it != first && (c->style & WS_GROUP) != 0) break;
    // The class must match because the low style bits mean something else in other kinds of
    // window. A static could otherwise pass for a radio button.
    if (*it != h && (c->style & BS_TYPEMASK) == BS_AUTORADIOBUTTON && c->cls == w->cls) out.push_back(*it);
  }
  return out;
}

// Changes the check first and notifies afterwards, so a handler of BN_CLICKED that asks for the
// state already reads the new one.
void button_clicked(HWND h) {
  {
    auto g = lock();
    PlatWindow* w = live_locked(h);
    ButtonState* s = state_locked<ButtonState>(h);
    if (w == nullptr || s == nullptr) return;
    switch (w->style & BS_TYPEMASK) {
      case BS_AUTOCHECKBOX:
        set_check_locked(h, s->check == BST_UNCHECKED ? BST_CHECKED : BST_UNCHECKED);
        break;
      case BS_AUTO3STATE:
        set_check_locked(h, (s->check + 1) % 3);
        // Steps through unchecked 0, checked 1 and indeterminate 2, then back to 0.
        break;
      case BS_AUTORADIOBUTTON:
        set_check_locked(h, BST_CHECKED);
        for (HWND other : radio_group_locked(h)) set_check_locked(other, BST_UNCHECKED);
        break;
      // Push buttons have no check, and the non-automatic check boxes and radio buttons leave it
      // to the parent to set one in reply to BN_CLICKED.
      default:
        break;
    }
  }
  notify_command(h, BN_CLICKED);
}

}  // namespace

namespace ui {

LRESULT button_proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  uint32_t type = button_type(h);
  switch (m) {
    case WM_NCCREATE: {
      auto g = lock();
      state_locked<ButtonState>(h);
      break;
    }
    case WM_GETDLGCODE:
      if (type == BS_GROUPBOX) return DLGC_STATIC;
      if (is_radio(type)) return DLGC_BUTTON | DLGC_RADIOBUTTON;
      if (type == BS_DEFPUSHBUTTON) return DLGC_BUTTON | DLGC_DEFPUSHBUTTON;
      if (type == BS_PUSHBUTTON) return DLGC_BUTTON | DLGC_UNDEFPUSHBUTTON;
      return DLGC_BUTTON;
    case BM_GETCHECK: {
      auto g = lock();
      ButtonState* s = state_locked<ButtonState>(h);
      return s != nullptr && is_checkable(type) ? s->check : 0;
    }
    // Sets this button alone and sends nothing. Other radio buttons of the group keep their check,
    // so the sender has to clear them itself.
    case BM_SETCHECK: {
      auto g = lock();
      set_check_locked(h, static_cast<UINT>(wp));
      return 0;
    }
    case BM_GETSTATE: {
      auto g = lock();
      ButtonState* s = state_locked<ButtonState>(h);
      if (s == nullptr) return 0;
      // The check takes the lowest bits and the flags lie above it: checked, pushed and focused
      // together give 1 + 4 + 8 = 13.
      return (is_checkable(type) ? s->check : 0) | (s->pushed ? BST_PUSHED : 0) | (s->focused ? BST_FOCUS : 0);
    }
    case BM_SETSTATE: {
      auto g = lock();
      ButtonState* s = state_locked<ButtonState>(h);
      // Only the look changes here. captured stays as it was, so a later mouse release does not
      // turn this into a click.
      if (s != nullptr) s->pushed = wp != 0;
      touch_locked(live_locked(h));
      return 0;
    }
    case BM_SETSTYLE: {
      auto g = lock();
      PlatWindow* w = live_locked(h);
      if (w != nullptr) {
        // The low 16 bits hold the button's own style and the high ones the general window style,
        // which must survive. 0x50010000 with wp 1 becomes 0x50010001, a default push button.
        w->style = (w->style & 0xFFFF0000u) | static_cast<uint32_t>(wp & 0xFFFF);
        touch_locked(w);
      }
      return 0;
    }
    case BM_CLICK:
      if (!plat_is_window_enabled(h)) return 0;
      // Runs the same path as a real click, so checks, focus and notification all follow. The
      // position 0 in lp is the top left corner, which WM_LBUTTONUP counts as inside.
      call_window(h, WM_LBUTTONDOWN, MK_LBUTTON, 0);
      call_window(h, WM_LBUTTONUP, 0, 0);
      return 0;
    case BM_SETIMAGE: {
      auto g = lock();
      ButtonState* s = state_locked<ButtonState>(h);
      if (s == nullptr) return 0;
      void* old = s->image;
      // The handle is only stored. The previous one goes back to the sender, and nothing here
      // frees it.
      s->image = reinterpret_cast<void*>(lp);
      touch_locked(live_locked(h));
      return reinterpret_cast<LRESULT>(old);
    }
    case BM_GETIMAGE: {
      auto g = lock();
      ButtonState* s = state_locked<ButtonState>(h);
      return s != nullptr ? reinterpret_cast<LRESULT>(s->image) : 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      if (type == BS_GROUPBOX) return 0;
      bool notify_dbl = false;
      {
        auto g = lock();
        PlatWindow* w = live_locked(h);
        notify_dbl = m == WM_LBUTTONDBLCLK && w != nullptr && (w->style & BS_NOTIFY) != 0;
      }
      // Both calls are made without the lock, as a focus change sends messages to this and other
      // windows. The capture makes sure the release comes here even when the pointer has left the
      // button.
      plat_set_focus(h);
      plat_set_capture(h);
      {
        auto g = lock();
        ButtonState* s = state_locked<ButtonState>(h);
        if (s != nullptr) {
          s->pushed = true;
          s->captured = true;
        }
        touch_locked(live_locked(h));
      }
      if (notify_dbl) notify_command(h, BN_DOUBLECLICKED);
      return 0;
    }
    case WM_LBUTTONUP: {
      bool click = false;
      {
        auto g = lock();
        PlatWindow* w = live_locked(h);
        ButtonState* s = state_locked<ButtonState>(h);
        // A release without a press that began on this button is ignored.
        if (w == nullptr || s == nullptr || !s->captured) return 0;
        SIZE cs = client_size_locked(w);
        POINT p = mouse_point(lp);
        // Losing the focus in the meantime clears pushed, and then the release is no click. The
        // size counts as at least 1 by 1, so that BM_CLICK also works on a button with no area.
        click = s->pushed && p.x >= 0 && p.y >= 0 && p.x < std::max(1, cs.cx) && p.y < std::max(1, cs.cy);
        s->pushed = false;
        s->captured = false;
        touch_locked(w);
      }
      // The capture is given up before the click is reported, so a handler that opens another
      // window does not find the mouse still tied to this button.
      plat_release_capture();
      if (click) button_clicked(h);
      return 0;
    }
    case WM_KEYDOWN:
      // Pressing the space bar only marks the button, and the click follows on release. Key repeat
      // sets the same flag again and has no further effect.
      if (wp == VK_SPACE && type != BS_GROUPBOX) {
        auto g = lock();
        ButtonState* s = state_locked<ButtonState>(h);
        if (s != nullptr) s->pushed = true;
        touch_locked(live_locked(h));
      }
      return 0;
    case WM_KEYUP:
      if (wp == VK_SPACE) {
        bool click = false;
        {
          auto g = lock();
          ButtonState* s = state_locked<ButtonState>(h);
          // If the focus was lost while the key was down, pushed is already false and the release
          // does nothing.
          if (s != nullptr && s->pushed) {
            s->pushed = false;
            click = true;
          }
          touch_locked(live_locked(h));
        }
        if (click) button_clicked(h);
      }
      return 0;
    case WM_CHAR:
      return 0;
    case WM_SETFOCUS:
    case WM_KILLFOCUS: {
      bool notify = false;
      {
        auto g = lock();
        PlatWindow* w = live_locked(h);
        ButtonState* s = state_locked<ButtonState>(h);
        if (s != nullptr) {
          s->focused = m == WM_SETFOCUS;
          if (!s->focused) s->pushed = false;
        }
        notify = w != nullptr && (w->style & BS_NOTIFY) != 0;
        touch_locked(w);
      }
      if (notify) notify_command(h, m == WM_SETFOCUS ? BN_SETFOCUS : BN_KILLFOCUS);
      return 0;
    }
    default:
      break;
  }
  return plat_def_window_proc(h, m, wp, lp);
}

LRESULT static_proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_NCCREATE: {
      const auto* cs = reinterpret_cast<const CREATESTRUCTA*>(lp);
      auto g = lock();
      StaticState* s = state_locked<StaticState>(h);
      // A title can be a resource number packed into the pointer. It must be recognised before
      // anyone reads it as a string, since it points to no text.
      if (s != nullptr && cs != nullptr && cs->lpszName != nullptr && IS_INTRESOURCE(cs->lpszName))
        s->image_resource = static_cast<uint16_t>(reinterpret_cast<uintptr_t>(cs->lpszName));
      break;
    }
    case WM_GETDLGCODE:
      return DLGC_STATIC;
    case WM_NCHITTEST: {
      auto g = lock();
      PlatWindow* w = live_locked(h);
      // Without SS_NOTIFY the static lets the mouse through to the window beneath it, so it gets
      // no clicks of its own.
      return w != nullptr && (w->style & SS_NOTIFY) != 0 ? HTCLIENT : HTTRANSPARENT;
    }
    case STM_SETICON:
    case STM_SETIMAGE: {
      auto g = lock();
      StaticState* s = state_locked<StaticState>(h);
      if (s == nullptr) return 0;
      void* old = s->image;
      // The two messages carry the handle in different parameters, the icon in wp and the image in
      // lp. Both end up in one field, so either get message returns what was set last.
      s->image = m == STM_SETICON ? reinterpret_cast<void*>(wp) : reinterpret_cast<void*>(lp);
      touch_locked(live_locked(h));
      return reinterpret_cast<LRESULT>(old);
    }
    case STM_GETICON:
    case STM_GETIMAGE: {
      auto g = lock();
      StaticState* s = state_locked<StaticState>(h);
      return s != nullptr ? reinterpret_cast<LRESULT>(s->image) : 0;
    }
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK: {
      bool notify = false;
      {
        auto g = lock();
        PlatWindow* w = live_locked(h);
        notify = w != nullptr && (w->style & SS_NOTIFY) != 0;
      }
      if (notify) notify_command(h, m == WM_LBUTTONDOWN ? STN_CLICKED : STN_DBLCLK);
      return 0;
    }
    default:
      break;
  }
  return plat_def_window_proc(h, m, wp, lp);
}

}  // namespace ui

// Reports the state without sending a message, so a replaced window procedure cannot alter the
// answer. is_default is derived from the current type and therefore follows BM_SETSTYLE. A window
// without button state gives false and leaves out alone.
bool ui_button_state(HWND button, UiButtonState& out) {
  auto g = lock();
  ButtonState* s = existing_state_locked<ButtonState>(button);
  if (s == nullptr) return false;
  PlatWindow* w = live_locked(button);
  out.type = w->style & BS_TYPEMASK;
  out.check = s->check;
  out.pushed = s->pushed;
  out.is_default = out.type == BS_DEFPUSHBUTTON;
  return true;
}

// The counterpart for statics: image is the handle set by message and image_resource the number
// from creation, and setting one does not clear the other.
bool ui_static_state(HWND control, UiStaticState& out) {
  auto g = lock();
  StaticState* s = existing_state_locked<StaticState>(control);
  if (s == nullptr) return false;
  PlatWindow* w = live_locked(control);
  out.type = w->style & SS_TYPEMASK;
  out.image = s->image;
  out.image_resource = s->image_resource;
  return true;
}

}  // namespace vorn::plat
