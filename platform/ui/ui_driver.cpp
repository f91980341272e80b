// Input as a user gives it, the drivers' log and the reads of the model's
// state (see ui_driver.h).
//
// Mouse input is queued with the coordinates the controls' layout gives the
// item (ui_controls.h), key input to the focus of the target's thread.
// Choosing a combo box item takes two steps with the list in between (it
// must be dropped down before its items can be hit): on the owner thread the
// first click is run before the second is queued; from another thread both
// are sent, so each is done before the next is worked out.

#include <algorithm>

#include "platform/base/plat_error.h"
#include "platform/base/plat_procid.h"
#include "platform/ui/ui_controls_int.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_scroll.h"

namespace vorn::plat {

using namespace ui;

namespace {

// Decides how input is driven: on the owner thread the caller has to run the queue itself, on
// another thread the owner does that.
bool on_owner_thread(HWND window) { return plat_window_thread(window) == self_tid(); }

// Returns a copy made under the lock. A dead window gives an empty name, which matches none of the
// classes that queue_select handles.
std::string class_of(HWND window) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  return w != nullptr && w->cls != nullptr ? w->cls->name : std::string();
}

RECT client_of(HWND window) {
  RECT r{};
  plat_client_rect(window, r);
  return r;
}

POINT middle(const RECT& r) { return POINT{(r.left + r.right) / 2, (r.top + r.bottom) / 2}; }

// The top-level dialog a message's window lies in, or null.
HWND dialog_of(HWND window) {
  auto g = lock();
  PlatWindow* top = top_level_of_locked(live_locked(window));
  return top != nullptr && top->dialog ? top : nullptr;
}

// Where key input for window goes: the focus window of its thread, else
// window itself. False for a bad window.
bool key_target(HWND window, HWND& out) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) return bad_window();
  ThreadQueue* q = queue_of_locked(w->tid);
  // A focus handle that is no longer live counts as no focus, so the key goes to window.
  out = q != nullptr && live_locked(q->focus) != nullptr ? q->focus : window;
  return true;
}

// Whether the window's class asks for double clicks (CS_DBLCLKS).
bool takes_double_clicks(HWND window) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  return w != nullptr && w->cls != nullptr && (w->cls->style & CS_DBLCLKS) != 0;
}

// Returns only when the click has been handled, which queue_select needs because the place of a
// combo box item can be worked out only once the list is open.
bool click_now(HWND control, POINT p) {
  if (on_owner_thread(control)) {
    if (!queue_click(control, p, false, false)) return false;
    ui_drive_pump();
    return true;
  }
  plat_send_message(control, WM_LBUTTONDOWN, MK_LBUTTON, POINT_LPARAM(p.x, p.y));
  plat_send_message(control, WM_LBUTTONUP, 0, POINT_LPARAM(p.x, p.y));
  return true;
}

}  // namespace

namespace ui {

// Handles one message. False means stop: either the queue was empty or WM_QUIT was met, and only
// the latter sets quit.
bool pump_one(bool* quit) {
  MSG msg{};
  if (!plat_peek_message(msg, nullptr, 0, 0, PM_REMOVE)) return false;
  if (msg.message == WM_QUIT) {
    // Peeking removed the WM_QUIT, so it is posted again for the message loop outside; without
    // this, that loop would never learn that it should end.
    plat_post_quit_message(static_cast<int>(msg.wParam));
    if (quit != nullptr) *quit = true;
    return false;
  }
  HWND dlg = msg.hwnd != nullptr ? dialog_of(msg.hwnd) : nullptr;
  // The dialog gets the message first, for its keyboard handling; what it takes must not be
  // dispatched a second time.
  if (dlg == nullptr || !plat_is_dialog_message(dlg, msg)) {
    plat_translate_message(msg);
    plat_dispatch_message(msg);
  }
  return true;
}

// Queues press and release, and for a double click a second press and release after them. Nothing
// is run here; the callers decide whether to pump.
bool queue_click(HWND control, POINT p, bool right, bool dbl) {
  LPARAM at = POINT_LPARAM(p.x, p.y);
  UINT down = right ? WM_RBUTTONDOWN : WM_LBUTTONDOWN;
  UINT up = right ? WM_RBUTTONUP : WM_LBUTTONUP;
  WPARAM held = right ? MK_RBUTTON : MK_LBUTTON;
  if (!post_input(control, down, held, at) || !post_input(control, up, 0, at)) return false;
  if (dbl) {
    // A left double click is down, up, double-click, up for a class with CS_DBLCLKS, and down, up,
    // down, up for others.
    UINT second = takes_double_clicks(control) ? (right ? WM_RBUTTONDBLCLK : WM_LBUTTONDBLCLK) : down;
    if (!post_input(control, second, held, at) || !post_input(control, up, 0, at)) return false;
  }
  return true;
}

// The modifiers enclose the key and are released in reverse order: Shift down, Ctrl down, key
// down, key up, Ctrl up, Shift up. The target is chosen once, so all of them go to the same window
// even if the focus moves while they are handled.
bool queue_key(HWND window, int vk, bool shift, bool ctrl) {
  HWND target = nullptr;
  if (!key_target(window, target)) return false;
  bool ok = true;
  if (shift) ok = ok && post_input(target, WM_KEYDOWN, VK_SHIFT, plat_key_flags(false, false));
  if (ctrl) ok = ok && post_input(target, WM_KEYDOWN, VK_CONTROL, plat_key_flags(false, false));
  ok = ok && post_input(target, WM_KEYDOWN, static_cast<WPARAM>(vk), plat_key_flags(false, false));
  ok = ok && post_input(target, WM_KEYUP, static_cast<WPARAM>(vk), plat_key_flags(true, false));
  if (ctrl) ok = ok && post_input(target, WM_KEYUP, VK_CONTROL, plat_key_flags(true, false));
  if (shift) ok = ok && post_input(target, WM_KEYUP, VK_SHIFT, plat_key_flags(true, false));
  return ok;
}

bool queue_type(HWND control, std::string_view text) {
  // Focus can be set directly only for a window of the calling thread; for another thread's window
  // a click near the top left corner is queued instead.
  if (on_owner_thread(control)) {
    plat_set_focus(control);
  } else if (!queue_click(control, POINT{2, 2}, false, false)) {
    return false;
  }
  std::string cls = class_of(control);
  if (compare_nocase(cls, "ComboBox") == 0) {
    // Selects the whole text so that the typed characters replace it. A high word of 0xFFFF is -1,
    // meaning up to the end; EM_SETSEL below does the same with 0 and -1.
    plat_send_message(control, CB_SETEDITSEL, 0, MAKELPARAM(0, 0xFFFF));
  } else {
    plat_send_message(control, EM_SETSEL, 0, -1);
  }
  // With no characters to replace the selection, a backspace deletes it and leaves the control
  // empty.
  if (text.empty()) return post_input(control, WM_CHAR, VK_BACK, plat_key_flags(false, false));
  // The cast to unsigned char keeps a byte such as 0xE9 from being sign-extended into a huge
  // wParam.
  for (char c : text)
    if (!post_input(control, WM_CHAR, static_cast<unsigned char>(c), plat_key_flags(false, false))) return false;
  return true;
}

// Turns an item index into a click at the item's place, with one branch per class. A negative
// index or any other class gives false.
bool queue_select(HWND control, int index) {
  std::string cls = class_of(control);
  if (index < 0) return false;
  if (compare_nocase(cls, "ListBox") == 0) {
    if (index >= plat_send_message(control, LB_GETCOUNT, 0, 0)) return false;
    RECT r{};
    plat_send_message(control, LB_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&r));
    // An item that is not wholly in view is scrolled in first, and its rectangle must then be
    // asked for again because scrolling moved it. With a client height of 100, an item from 96 to
    // 112 takes this path.
    if (r.top < 0 || r.bottom > client_of(control).bottom) {
      plat_send_message(control, LB_SETTOPINDEX, static_cast<WPARAM>(index), 0);
      plat_send_message(control, LB_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&r));
    }
    return queue_click(control, middle(r), false, false);
  }
  if (compare_nocase(cls, "ComboBox") == 0) {
    if (index >= plat_send_message(control, CB_GETCOUNT, 0, 0)) return false;
    // Click the field only when the list is closed, since a click with the list open would close
    // it.
    if (plat_send_message(control, CB_GETDROPPEDSTATE, 0, 0) == 0 &&
        !click_now(control, POINT{client_of(control).right / 2, kComboFieldHeight / 2}))
      return false;
    POINT p{};
    if (!combo_item_point(control, index, p)) return false;
    // On the owner thread this last click is only queued and ui_drive_select pumps it; from
    // another thread it is sent.
    if (on_owner_thread(control)) return queue_click(control, p, false, false);
    return click_now(control, p);
  }
  if (compare_nocase(cls, "SysListView32") == 0) {
    if (index >= plat_send_message(control, LVM_GETITEMCOUNT, 0, 0)) return false;
    plat_send_message(control, LVM_ENSUREVISIBLE, static_cast<WPARAM>(index), 0);
    RECT r{};
    // LVM_GETITEMRECT reads from left which part of the item is wanted, then overwrites the
    // rectangle with the answer.
    r.left = LVIR_LABEL;
    if (plat_send_message(control, LVM_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&r)) == 0)
      return false;
    return queue_click(control, POINT{r.left + 2, (r.top + r.bottom) / 2}, false, false);
  }
  if (compare_nocase(cls, "SysTabControl32") == 0) {
    RECT r{};
    // No count is asked for here; a zero reply is what rejects an index past the last tab.
    if (plat_send_message(control, TCM_GETITEMRECT, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&r)) == 0)
      return false;
    return queue_click(control, middle(r), false, false);
  }
  return false;
}

}  // namespace ui

// Ends on an empty queue or on WM_QUIT. pump_one posts the quit again, so going on after it would
// take the same message forever.
void ui_drive_pump() {
  bool quit = false;
  while (pump_one(&quit)) {
  }
}

// Pumps at least once, even for 0 ms. The wait ends early when input arrives, so the time left is
// worked out anew from the fixed deadline on each round.
void ui_drive_pump_for(uint32_t ms) {
  int64_t until = now_ms() + ms;
  for (;;) {
    ui_drive_pump();
    int64_t left = until - now_ms();
    if (left <= 0) return;
    plat_msg_wait(0, nullptr, static_cast<uint32_t>(left), QS_ALLINPUT, 0);
  }
}

namespace {

// Runs what was queued when the caller owns the target.
bool then_pump(HWND target, bool queued) {
  // For another thread's window nothing is run: true then means only that the input was queued,
  // not that it has been handled.
  if (queued && on_owner_thread(target)) ui_drive_pump();
  return queued;
}

}  // namespace

// Only queues, never pumps, and refuses messages that are not input. The mouse range ends at
// WM_RBUTTONDBLCLK, so middle button messages are refused; the key range also covers WM_CHAR and
// the WM_SYSKEY messages.
bool ui_input_post(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  bool mouse = message >= WM_MOUSEMOVE && message <= WM_RBUTTONDBLCLK;
  bool key = message >= WM_KEYDOWN && message <= WM_SYSCHAR;
  bool scroll = message == WM_HSCROLL || message == WM_VSCROLL || message == WM_MOUSEWHEEL ||
                message == WM_MOUSEHWHEEL;
  if (!mouse && !key && !scroll) return plat_fail(ERROR_INVALID_PARAMETER);
  HWND target = window;
  // Only keys follow the focus; mouse and scroll messages stay with the window they were given
  // for.
  if (key && !key_target(window, target)) return false;
  // A class without CS_DBLCLKS gets a second press instead, as on Windows.
  if (message == WM_LBUTTONDBLCLK && !takes_double_clicks(window)) message = WM_LBUTTONDOWN;
  if (message == WM_RBUTTONDBLCLK && !takes_double_clicks(window)) message = WM_RBUTTONDOWN;
  return post_input(target, message, wparam, lparam);
}

// Takes a new frame rectangle and show state for a window without a parent; a child window is
// refused.
bool ui_input_frame(HWND window, const RECT& rect, int show) {
  bool queue = false;
  {
    auto g = lock();
    PlatWindow* w = live_locked(window);
    if (w == nullptr) return bad_window();
    if (w->parent != nullptr) return plat_fail(ERROR_INVALID_PARAMETER);
    // While a frame message is pending, later calls only overwrite the stored values: three calls
    // in a row queue one kMsgFrameInput, and the last rectangle counts.
    queue = !w->frame_input;
    w->frame_input = true;
    w->frame_input_rect = rect;
    w->frame_input_show = show;
  }
  // Posted after the block above has released the lock.
  return !queue || post_input(window, kMsgFrameInput, 0, 0);
}

bool ui_drive_click(HWND control) { return ui_drive_click_at(control, middle(client_of(control))); }

bool ui_drive_click_at(HWND control, POINT client) {
  return then_pump(control, queue_click(control, client, false, false));
}

bool ui_drive_double_click_at(HWND control, POINT client) {
  return then_pump(control, queue_click(control, client, false, true));
}

bool ui_drive_right_click_at(HWND control, POINT client) {
  return then_pump(control, queue_click(control, client, true, false));
}

bool ui_drive_mouse_move(HWND control, POINT client) {
  return then_pump(control, post_input(control, WM_MOUSEMOVE, 0, POINT_LPARAM(client.x, client.y)));
}

bool ui_drive_key(HWND window, int virtual_key, bool shift, bool ctrl) {
  return then_pump(window, queue_key(window, virtual_key, shift, ctrl));
}

bool ui_drive_type(HWND control, std::string_view text) { return then_pump(control, queue_type(control, text)); }

bool ui_drive_select(HWND control, int index) { return then_pump(control, queue_select(control, index)); }

bool ui_drive_menu(HWND window, UINT command) {
  // A command that is not available is refused before anything is posted.
  if (!menu_command_available(window, command)) return false;
  // A zero high word and a zero lParam mark the WM_COMMAND as coming from a menu, not from a
  // control or an accelerator.
  return then_pump(window, plat_post_message(window, WM_COMMAND, MAKEWPARAM(static_cast<uint16_t>(command), 0), 0));
}

bool ui_drive_resize(HWND window, int32_t width, int32_t height) {
  RECT r{};
  if (!plat_window_rect(window, r)) return false;
  // The top left corner stays in place: with left at 50, a width of 300 puts the right edge at
  // 350.
  frame_drag(window, RECT{r.left, r.top, r.left + width, r.top + height});
  return then_pump(window, true);
}

bool ui_drive_menu_open(HWND window, HMENU popup) { return menu_popup_open(window, popup); }

bool ui_drive_scroll(HWND window, int bar, uint16_t code, int32_t pos) {
  const UINT message = bar == SB_HORZ ? WM_HSCROLL : WM_VSCROLL;
  // Any bar other than SB_HORZ is taken as vertical. The zero lParam says that the window's own
  // scroll bar is meant, not a scroll bar control.
  return then_pump(window, ui_input_post(window, message, MAKEWPARAM(code, static_cast<uint16_t>(pos)), 0));
}

bool ui_drive_wheel(HWND window, int delta, bool horizontal) {
  POINT at{0, 0};
  // Wheel messages carry screen coordinates, unlike the other mouse messages here, so the client
  // area's origin is converted first.
  if (!plat_client_to_screen(window, at)) return false;
  // The delta travels as a signed 16-bit value in the high word: -120 becomes 0xFF88.
  const WPARAM wp = MAKEWPARAM(0, static_cast<uint16_t>(static_cast<int16_t>(delta)));
  return then_pump(window,
                   ui_input_post(window, horizontal ? WM_MOUSEHWHEEL : WM_MOUSEWHEEL, wp, POINT_LPARAM(at.x, at.y)));
}

// Drags the divider at the column's right edge. For a column from 100 to 180 and a width of 120,
// the press is at 180 and the move and release are at 220.
bool ui_drive_header_drag(HWND list_view, int column, int width) {
  HWND header = reinterpret_cast<HWND>(plat_send_message(list_view, LVM_GETHEADER, 0, 0));
  RECT r{};
  if (header == nullptr ||
      plat_send_message(header, HDM_GETITEMRECT, static_cast<WPARAM>(column), reinterpret_cast<LPARAM>(&r)) == 0)
    return false;
  int32_t y = kHeaderHeight / 2;
  bool ok = post_input(header, WM_LBUTTONDOWN, MK_LBUTTON, POINT_LPARAM(r.right, y)) &&
            post_input(header, WM_MOUSEMOVE, MK_LBUTTON, POINT_LPARAM(r.left + width, y)) &&
            post_input(header, WM_LBUTTONUP, 0, POINT_LPARAM(r.left + width, y));
  return then_pump(header, ok);
}

void ui_log_start() {
  auto g = lock();
  model().logging = true;
  model().log.clear();
}

// The events gathered so far are kept, so ui_log_take can still fetch them after the stop.
void ui_log_stop() {
  auto g = lock();
  model().logging = false;
}

std::vector<UiEvent> ui_log_take() {
  auto g = lock();
  std::vector<UiEvent> out;
  // Swapping with an empty vector hands over the events and clears the log in one step under the
  // lock, so no event is lost or returned twice.
  out.swap(model().log);
  return out;
}

// Takes everything under one lock, so the fields belong to the same moment. For a dead window out
// is left untouched.
bool ui_window_info(HWND window, UiWindowInfo& out) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) return false;
  out = UiWindowInfo{};
  out.class_name = w->cls != nullptr ? w->cls->name : std::string();
  out.text = w->text;
  out.style = w->style;
  out.ex_style = w->ex_style;
  out.id = w->id;
  POINT origin{0, 0};
  // A child's rectangle is relative to its parent's client area: with that origin at (100, 130), a
  // left top of (10, 20) is reported as (110, 150).
  if (w->parent != nullptr) origin = client_origin_locked(w->parent);
  out.rect = {origin.x + w->rect.left, origin.y + w->rect.top, origin.x + w->rect.right, origin.y + w->rect.bottom};
  POINT c = client_origin_locked(w);
  SIZE cs = client_size_locked(w);
  out.client = {c.x, c.y, c.x + cs.cx, c.y + cs.cy};
  // Visible means that the window and all its parents have WS_VISIBLE, while enabled below looks
  // only at the window's own style.
  out.visible = true;
  for (PlatWindow* up = w; up != nullptr; up = up->parent)
    if ((up->style & WS_VISIBLE) == 0) out.visible = false;
  out.enabled = (w->style & WS_DISABLED) == 0;
  ThreadQueue* q = queue_of_locked(w->tid);
  // This is the focus within the window's own thread, so windows of different threads can report
  // it at the same time.
  out.focused = q != nullptr && q->focus == window;
  out.parent = w->parent;
  out.owner = w->owner;
  out.menu = w->menu;
  out.maximized = w->maximized;
  out.minimized = w->minimized;
  // The order must match w->bars, where index 0 is the horizontal bar and 1 the vertical one.
  UiScrollBar* bars[2] = {&out.hscroll, &out.vscroll};
  for (int b = 0; b < 2; ++b) {
    const ScrollBar& in = w->bars[b];
    *bars[b] = UiScrollBar{in.shown, in.min, in.max, in.page, in.pos};
  }
  out.generation = w->generation;
  return true;
}

bool ui_window_pictures(HWND window, std::vector<UiPicture>& out) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) return false;
  out = w->pictures;
  return true;
}

// A copy of the direct children only. It is made under the lock, but a handle in it may have died
// by the time the caller uses it.
std::vector<HWND> ui_children(HWND window) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  return w != nullptr ? w->children : std::vector<HWND>();
}

// Reads the number kept for the whole model; ui_window_info reports the one kept for a single
// window.
uint64_t ui_model_generation() {
  auto g = lock();
  return model().generation;
}

}  // namespace vorn::plat
