// Inside the window model only: the control procedures and what they share
// (their state records, notifications to the parent, the dialog's default
// procedure that the dialog class uses).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_int.h"

namespace vorn::plat::ui {

LRESULT button_proc(HWND w, UINT m, WPARAM wp, LPARAM lp);
LRESULT static_proc(HWND w, UINT m, WPARAM wp, LPARAM lp);
LRESULT edit_proc(HWND w, UINT m, WPARAM wp, LPARAM lp);
LRESULT listbox_proc(HWND w, UINT m, WPARAM wp, LPARAM lp);
LRESULT combobox_proc(HWND w, UINT m, WPARAM wp, LPARAM lp);
LRESULT listview_proc(HWND w, UINT m, WPARAM wp, LPARAM lp);
LRESULT header_proc(HWND w, UINT m, WPARAM wp, LPARAM lp);
LRESULT tab_proc(HWND w, UINT m, WPARAM wp, LPARAM lp);
LRESULT statusbar_proc(HWND w, UINT m, WPARAM wp, LPARAM lp);
LRESULT tooltip_proc(HWND w, UINT m, WPARAM wp, LPARAM lp);

// The state record of type T (a ControlState of kind T::kKind) of a live
// window, made on first use; null when the window is gone or keeps a state
// of another kind (lock held).
template <class T>
T* state_locked(HWND h) {
  static_assert(std::is_base_of_v<ControlState, T>);
  PlatWindow* w = live_locked(h);
  if (w == nullptr) return nullptr;
  if (!w->control) w->control = std::make_unique<T>();
  if (w->control->kind != T::kKind) return nullptr;
  return static_cast<T*>(w->control.get());
}

// The state record of type T of a live window that has one (not made
// here), for the drivers' reads; null otherwise (lock held).
template <class T>
T* existing_state_locked(HWND h) {
  PlatWindow* w = live_locked(h);
  if (w == nullptr || !w->control || w->control->kind != T::kKind) return nullptr;
  return static_cast<T*>(w->control.get());
}

// Copies a whole text and its terminator to out (when not null), as the
// item-text messages of list and combo boxes and status bars do: the caller
// sized out with the matching length message. The text's length.
inline LRESULT copy_whole_text(const std::string& text, LPARAM out) {
  char* p = reinterpret_cast<char*>(out);
  if (p != nullptr) {
    text.copy(p, text.size());
    p[text.size()] = '\0';
  }
  return static_cast<LRESULT>(text.size());
}

// The parent a control reports to, and its id (lock held).
HWND parent_of_locked(HWND control);
int id_of_locked(HWND control);

// WM_COMMAND (id, code) from control to its parent, logged for drivers.
void notify_command(HWND control, uint16_t code);
// WM_NOTIFY to the parent with hdr's header filled in (hwndFrom, idFrom,
// code), logged for drivers; the parent's answer. from: the control named
// in the header (the control itself, or e.g. a list view's header control);
// to: the window that receives it.
// item, sub, new_state, old_state, changed: what the log records of it.
struct NotifyInfo {
  int item = -1;
  int sub = -1;
  UINT new_state = 0;
  UINT old_state = 0;
  UINT changed = 0;
  bool logged = true;  // false for a hop inside a control (a header to its list view)
};
LRESULT notify_from(HWND from, HWND to, NMHDR* hdr, UINT code, const NotifyInfo& info = {});
LRESULT notify_parent(HWND control, NMHDR* hdr, UINT code, const NotifyInfo& info = {});

// Coordinates of a mouse message in a control's client area.
inline POINT mouse_point(LPARAM lp) { return POINT{GET_X_LPARAM(lp), GET_Y_LPARAM(lp)}; }

// The client size of a live window (lock held).
SIZE client_size_locked(PlatWindow* w);

// Text passed in an lParam (null: empty).
inline std::string text_arg(LPARAM lp) {
  const char* t = reinterpret_cast<const char*>(lp);
  return t != nullptr ? std::string(t) : std::string();
}

// List and combo boxes: the first item after start (from the top for an
// invalid start, wrapping) whose text begins with (exact: equals) text,
// case-blind; -1 when none. Items are records with a `text` member.
template <class Items>
int find_item_text(const Items& items, WPARAM start, std::string_view text, bool exact) {
  int n = static_cast<int>(items.size());
  if (n == 0) return -1;
  int first = static_cast<intptr_t>(start) < 0 || start >= items.size() ? 0 : static_cast<int>(start) + 1;
  for (int k = 0; k < n; ++k) {
    int i = (first + k) % n;
    const std::string& t = items[static_cast<size_t>(i)].text;
    if (exact ? compare_nocase(t, text) == 0 : starts_nocase(t, text)) return i;
  }
  return -1;
}

// Where a sorted list places text: after every item that is not greater
// (case-blind).
template <class Items>
int sorted_item_position(const Items& items, std::string_view text) {
  int pos = 0;
  int n = static_cast<int>(items.size());
  while (pos < n && compare_nocase(items[static_cast<size_t>(pos)].text, text) <= 0) ++pos;
  return pos;
}

// Where a click chooses item index of a dropped-down combo box (its list
// scrolled so that the item shows); false for a bad index.
bool combo_item_point(HWND combo, int index, POINT& out);

// Whether a text carries the mnemonic "&c" for character c (case-blind).
bool has_mnemonic(std::string_view text, char c);

}  // namespace vorn::plat::ui
