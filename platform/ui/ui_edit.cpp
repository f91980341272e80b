// Edit fields: the text (the window's own text), a selection between an
// anchor and the caret, a length limit, a read-only mark, a changed mark and
// one level of undo.
//
// What a user does (typing, Backspace and Delete, cutting and pasting) is
// refused on a read-only field, kept within the limit (EN_MAXTEXT when it
// would pass it), restricted to digits with ES_NUMBER, and reported with
// EN_UPDATE then EN_CHANGE. WM_SETTEXT replaces the text whatever the limit,
// clears the changed mark and, for a one-line field, reports EN_UPDATE and
// EN_CHANGE too. Positions count bytes.

#include <algorithm>
#include <cctype>

#include "platform/ui/ui_controls_int.h"

namespace vorn::plat {

using namespace ui;

namespace {

// Both selection ends are byte offsets into the window's text, which lives in the PlatWindow and
// not here, so they can go stale when that text shrinks; code that slices the text calls
// clamp_selection first.
struct EditState : ControlState {
  static constexpr ControlKind kKind = ControlKind::Edit;
  EditState() : ControlState(kKind) {}
  // The anchor stays put while the caret moves, so the caret may lie on either side of it. Equal
  // values mean no selection; sel_lo and sel_hi give the ordered range.
  uint32_t anchor = 0;
  uint32_t caret = 0;
  uint32_t limit = kEditDefaultLimit;
  bool modified = false;
  // Zero means the text shows as it is; any other value is the character that stands in for each
  // byte.
  char password = 0;
  // This flag alone decides whether EM_UNDO acts. undo_text can still hold an old copy while it is
  // false, as after EM_REPLACESEL with wp 0.
  bool can_undo = false;
  std::string undo_text;
  bool focused = false;
};

uint32_t sel_lo(const EditState& s) { return std::min(s.anchor, s.caret); }
uint32_t sel_hi(const EditState& s) { return std::max(s.anchor, s.caret); }

// Pulls both ends back inside a text of len bytes. With anchor 3, caret 9 and len 5 the selection
// becomes 3 to 5. Without this, substr and replace could be given a start past the end and throw.
void clamp_selection(EditState& s, size_t len) {
  uint32_t n = static_cast<uint32_t>(std::min<size_t>(len, UINT32_MAX));
  s.anchor = std::min(s.anchor, n);
  s.caret = std::min(s.caret, n);
}

// What an edit did: nothing; a change; nothing, as the limit was reached;
// a change cut short by the limit.
enum class Edit { None, Changed, MaxText, ChangedMax };

// Replaces the selection with text as an edit by the user or by
// EM_REPLACESEL (lock held). Keeps the limit: only what fits is inserted.
Edit replace_selection_locked(PlatWindow* w, EditState& s, std::string text, bool user) {
  // This must come before lo and hi are taken: hi - lo is subtracted from the text size below, and
  // a stale end would make that wrap round.
  clamp_selection(s, w->text.size());
  uint32_t lo = sel_lo(s);
  uint32_t hi = sel_hi(s);
  size_t kept = w->text.size() - (hi - lo);
  Edit result = Edit::Changed;
  // The limit applies to what remains after the selection goes. With limit 5, "abcd" and "bc"
  // selected, inserting "xyzw" gives kept 2 and room 3, so "xyz" goes in and the text becomes
  // "axyzd" with the caret at 4.
  if (kept + text.size() > s.limit) {
    // WM_SETTEXT may have left more text than the limit allows, so kept can exceed it; the test
    // keeps the unsigned subtraction from wrapping.
    size_t room = s.limit > kept ? s.limit - kept : 0;
    text.resize(room);
    result = Edit::ChangedMax;
    // With nothing to insert and nothing selected, this returns before the undo copy and the
    // changed mark are touched, so a refused keystroke doesn't cost the user the last undo.
    if (text.empty() && lo == hi) return Edit::MaxText;
  }
  // Case folding applies to the user's edits only; text a program puts in through EM_REPLACESEL
  // keeps its case.
  if (user && (w->style & ES_UPPERCASE) != 0)
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (user && (w->style & ES_LOWERCASE) != 0)
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The whole text is saved, replacing the copy from the edit before. After typing "a" and then
  // "b", one undo takes back only the "b".
  s.undo_text = w->text;
  s.can_undo = true;
  w->text.replace(lo, hi - lo, text);
  s.anchor = s.caret = lo + static_cast<uint32_t>(text.size());
  s.modified = true;
  touch_locked(w);
  return result;
}

// Turns an edit's outcome into the parent's notifications: MaxText sends EN_MAXTEXT alone,
// ChangedMax sends it ahead of EN_UPDATE and EN_CHANGE. Callers here let go of the model lock
// first, since a parent may answer by sending the field further messages.
void report(HWND h, Edit e) {
  if (e == Edit::MaxText || e == Edit::ChangedMax) notify_command(h, EN_MAXTEXT);
  if (e == Edit::None || e == Edit::MaxText) return;
  notify_command(h, EN_UPDATE);
  notify_command(h, EN_CHANGE);
}

// A user's replacement of the selection (typing, pasting, deleting).
Edit user_replace(HWND h, const std::string& text, bool allow_empty_selection_delete = true) {
  auto g = lock();
  PlatWindow* w = live_locked(h);
  EditState* s = state_locked<EditState>(h);
  if (w == nullptr || s == nullptr || (w->style & ES_READONLY) != 0) return Edit::None;
  // Deleting with nothing selected is no edit at all: it sends no notification and leaves the undo
  // copy and changed mark alone.
  if (text.empty() && sel_lo(*s) == sel_hi(*s) && allow_empty_selection_delete) return Edit::None;
  return replace_selection_locked(w, *s, text, true);
}

// Selects one character before (back) or after the caret when nothing is
// selected, so that a deletion takes it (lock held). False when there is none.
bool select_neighbour_locked(PlatWindow* w, EditState& s, bool back) {
  // The selection is made by moving the anchor, not the caret. In "abc" with the caret at 2,
  // Backspace sets the anchor to 1 and "b" is taken; Delete sets it to 3 and "c" is taken. An
  // existing selection is kept and deleted as it stands.
  clamp_selection(s, w->text.size());
  if (s.anchor != s.caret) return true;
  if (back) {
    if (s.caret == 0) return false;
    s.anchor = s.caret - 1;
  } else {
    if (s.caret >= w->text.size()) return false;
    s.anchor = s.caret + 1;
  }
  return true;
}

Edit delete_char(HWND h, bool back) {
  auto g = lock();
  PlatWindow* w = live_locked(h);
  EditState* s = state_locked<EditState>(h);
  if (w == nullptr || s == nullptr || (w->style & ES_READONLY) != 0) return Edit::None;
  if (!select_neighbour_locked(w, *s, back)) return Edit::None;
  return replace_selection_locked(w, *s, std::string(), true);
}

// A field with a password character yields an empty string, which makes copy_selection return
// before it opens the clipboard, so the clipboard keeps what it had.
std::string selected_text(HWND h) {
  auto g = lock();
  PlatWindow* w = live_locked(h);
  EditState* s = state_locked<EditState>(h);
  if (w == nullptr || s == nullptr || s->password != 0) return std::string();
  clamp_selection(*s, w->text.size());
  return w->text.substr(sel_lo(*s), sel_hi(*s) - sel_lo(*s));
}

void copy_selection(HWND h) {
  std::string text = selected_text(h);
  if (text.empty()) return;
  if (!plat_clipboard_open(h)) return;
  plat_clipboard_empty();
  // The size counts the terminating NUL, which CF_TEXT data must end with; paste cuts at the first
  // NUL on the way back.
  plat_clipboard_set(CF_TEXT, text.c_str(), text.size() + 1);
  plat_clipboard_close();
}

void paste(HWND h) {
  std::string text;
  if (!plat_clipboard_get(CF_TEXT, text)) return;
  // When there is no NUL, find returns npos and substr keeps the whole string; the line-break cut
  // below relies on the same thing.
  text = text.substr(0, text.find('\0'));
  bool multi = false;
  {
    auto g = lock();
    PlatWindow* w = live_locked(h);
    multi = w != nullptr && (w->style & ES_MULTILINE) != 0;
  }
  // A one-line field takes only the first line: "one\r\ntwo" pastes as "one".
  if (!multi) text = text.substr(0, text.find_first_of("\r\n"));
  report(h, user_replace(h, text));
}

// Handles one WM_CHAR. The style is copied under the lock, which is then released, because the
// branches below take the lock themselves and notify the parent.
void type_char(HWND h, unsigned char ch) {
  uint32_t style = 0;
  {
    auto g = lock();
    PlatWindow* w = live_locked(h);
    if (w == nullptr) return;
    style = w->style;
  }
  // Ctrl with a letter arrives as the letter's place in the alphabet: C is 3, V is 22, X is 24, Z
  // is 26. These cases come before the ES_NUMBER test, so Backspace and the clipboard keys work in
  // a digits-only field too.
  switch (ch) {
    case 8:
      report(h, delete_char(h, true));
      return;
    case 3:
      copy_selection(h);
      return;
    case 22:
      paste(h);
      return;
    case 24:
      copy_selection(h);
      report(h, user_replace(h, std::string()));
      return;
    case 26:
      plat_send_message(h, EM_UNDO, 0, 0);
      return;
    case '\r':
      // A line break is stored as the two bytes CR LF, the pair that line_count and line_bounds
      // search for. Without both styles Enter is swallowed.
      if ((style & ES_MULTILINE) != 0 && (style & ES_WANTRETURN) != 0) report(h, user_replace(h, "\r\n"));
      return;
    default:
      break;
  }
  // Control codes not handled above, such as Tab, never reach the text.
  if (ch < 0x20) return;
  if ((style & ES_NUMBER) != 0 && !std::isdigit(ch)) return;
  report(h, user_replace(h, std::string(1, static_cast<char>(ch))));
}

// Movement starts from the caret even when text is selected. With anchor 2 and caret 5, Left gives
// caret 4; with extend the selection is then 2 to 4, without it the anchor follows and the
// selection is gone. Other keys return before anything is touched.
void move_caret(HWND h, int vk, bool extend) {
  auto g = lock();
  PlatWindow* w = live_locked(h);
  EditState* s = state_locked<EditState>(h);
  if (w == nullptr || s == nullptr) return;
  clamp_selection(*s, w->text.size());
  uint32_t len = static_cast<uint32_t>(w->text.size());
  uint32_t c = s->caret;
  switch (vk) {
    case VK_LEFT:
      c = c > 0 ? c - 1 : 0;
      break;
    case VK_RIGHT:
      c = std::min(len, c + 1);
      break;
    case VK_HOME:
      c = 0;
      break;
    case VK_END:
      c = len;
      break;
    default:
      return;
  }
  s->caret = c;
  if (!extend) s->anchor = c;
  touch_locked(w);
}

// Counts CR LF pairs plus one, so an empty text has one line and a text ending in CR LF has an
// empty last line.
int line_count(const std::string& text) {
  int n = 1;
  for (size_t p = text.find("\r\n"); p != std::string::npos; p = text.find("\r\n", p + 2)) ++n;
  return n;
}

// The [begin, end) of line number line, or of the line holding byte index.
std::pair<size_t, size_t> line_bounds(const std::string& text, size_t line) {
  size_t begin = 0;
  for (size_t i = 0; i < line; ++i) {
    size_t p = text.find("\r\n", begin);
    if (p == std::string::npos) return {text.size(), text.size()};
    begin = p + 2;
  }
  size_t end = text.find("\r\n", begin);
  return {begin, end == std::string::npos ? text.size() : end};
}

}  // namespace

namespace ui {

LRESULT edit_proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_NCCREATE: {
      auto g = lock();
      PlatWindow* w = live_locked(h);
      EditState* s = state_locked<EditState>(h);
      if (w != nullptr && s != nullptr && (w->style & ES_PASSWORD) != 0) s->password = '*';
      // Leaves the switch instead of returning, so the default procedure still handles the message
      // and decides its result.
      break;
    }
    case WM_GETDLGCODE: {
      auto g = lock();
      PlatWindow* w = live_locked(h);
      LRESULT code = DLGC_WANTCHARS | DLGC_HASSETSEL | DLGC_WANTARROWS;
      // Asks the dialog for every key, so that Enter reaches type_char as a line break and doesn't
      // press the default button.
      if (w != nullptr && (w->style & ES_MULTILINE) != 0 && (w->style & ES_WANTRETURN) != 0) code |= DLGC_WANTALLKEYS;
      return code;
    }
    case WM_SETTEXT: {
      bool multi = false;
      {
        auto g = lock();
        PlatWindow* w = live_locked(h);
        EditState* s = state_locked<EditState>(h);
        if (w == nullptr || s == nullptr) return 0;
        w->text = text_arg(lp);
        s->anchor = s->caret = 0;
        s->modified = false;
        s->can_undo = false;
        s->undo_text.clear();
        multi = (w->style & ES_MULTILINE) != 0;
        touch_locked(w);
      }
      // Sent only once the inner scope has released the lock.
      if (!multi) report(h, Edit::Changed);
      return 1;
    }
    case EM_GETSEL: {
      auto g = lock();
      PlatWindow* w = live_locked(h);
      EditState* s = state_locked<EditState>(h);
      if (w == nullptr || s == nullptr) return 0;
      clamp_selection(*s, w->text.size());
      uint32_t lo = sel_lo(*s);
      uint32_t hi = sel_hi(*s);
      if (wp != 0) *reinterpret_cast<uint32_t*>(wp) = lo;
      if (lp != 0) *reinterpret_cast<uint32_t*>(lp) = hi;
      // Packs start into the low word and end into the high one: 2 and 5 give 0x50002. Offsets
      // above 0xFFFF don't fit and give -1, but the pointers above have already received the full
      // values.
      return (lo > 0xFFFF || hi > 0xFFFF) ? -1 : static_cast<LRESULT>(lo | (hi << 16));
    }
    case EM_SETSEL: {
      auto g = lock();
      PlatWindow* w = live_locked(h);
      EditState* s = state_locked<EditState>(h);
      if (w == nullptr || s == nullptr) return 0;
      uint32_t len = static_cast<uint32_t>(w->text.size());
      auto start = static_cast<int64_t>(static_cast<intptr_t>(wp));
      auto end = static_cast<int64_t>(lp);
      // A start of -1 drops the selection. Otherwise a negative end means the end of the text, so
      // 0 and -1 select everything. A start beyond the end is kept in that order, leaving the
      // caret before the anchor.
      if (start == -1) {
        s->anchor = s->caret;  // no selection; the caret stays
      } else {
        s->anchor = static_cast<uint32_t>(std::clamp<int64_t>(start, 0, len));
        s->caret = end < 0 ? len : static_cast<uint32_t>(std::min<int64_t>(end, len));
      }
      touch_locked(w);
      return 0;
    }
    case EM_REPLACESEL: {
      Edit e = Edit::None;
      {
        auto g = lock();
        PlatWindow* w = live_locked(h);
        EditState* s = state_locked<EditState>(h);
        if (w == nullptr || s == nullptr) return 0;
        // The program's own edit: it skips the read-only test that user_replace makes, but the
        // length limit still holds.
        e = replace_selection_locked(w, *s, text_arg(lp), false);
        if (wp == 0) s->can_undo = false;
      }
      report(h, e);
      return 0;
    }
    case EM_LIMITTEXT: {
      auto g = lock();
      EditState* s = state_locked<EditState>(h);
      // Zero asks for the largest limit. Text already longer than the new limit isn't cut; only
      // later insertions are held to it.
      if (s != nullptr) s->limit = wp == 0 ? kEditMaxLimit : static_cast<uint32_t>(std::min<WPARAM>(wp, kEditMaxLimit));
      return 0;
    }
    case EM_GETLIMITTEXT: {
      auto g = lock();
      EditState* s = state_locked<EditState>(h);
      return s != nullptr ? s->limit : 0;
    }
    case EM_SETREADONLY: {
      auto g = lock();
      PlatWindow* w = live_locked(h);
      if (w == nullptr) return 0;
      if (wp != 0) {
        w->style |= ES_READONLY;
      } else {
        w->style &= ~ES_READONLY;
      }
      touch_locked(w);
      return 1;
    }
    case EM_GETMODIFY: {
      auto g = lock();
      EditState* s = state_locked<EditState>(h);
      return s != nullptr && s->modified ? 1 : 0;
    }
    case EM_SETMODIFY: {
      auto g = lock();
      EditState* s = state_locked<EditState>(h);
      if (s != nullptr) s->modified = wp != 0;
      return 0;
    }
    case EM_CANUNDO: {
      auto g = lock();
      EditState* s = state_locked<EditState>(h);
      return s != nullptr && s->can_undo ? 1 : 0;
    }
    case EM_EMPTYUNDOBUFFER: {
      auto g = lock();
      EditState* s = state_locked<EditState>(h);
      if (s != nullptr) {
        s->can_undo = false;
        s->undo_text.clear();
      }
      return 0;
    }
    case EM_UNDO:
    case WM_UNDO: {
      {
        auto g = lock();
        PlatWindow* w = live_locked(h);
        EditState* s = state_locked<EditState>(h);
        if (w == nullptr || s == nullptr || !s->can_undo) return 0;
        // Swapping keeps the undone text as the next undo copy, so a second undo is a redo: "ab"
        // typed on to "abc" goes back to "ab", then to "abc" again. can_undo stays set for this.
        std::swap(w->text, s->undo_text);
        s->anchor = 0;
        s->caret = static_cast<uint32_t>(w->text.size());
        s->modified = true;
        touch_locked(w);
      }
      report(h, Edit::Changed);
      return 1;
    }
    case EM_SETPASSWORDCHAR: {
      auto g = lock();
      EditState* s = state_locked<EditState>(h);
      if (s != nullptr) s->password = static_cast<char>(wp);
      touch_locked(live_locked(h));
      return 0;
    }
    case EM_GETPASSWORDCHAR: {
      auto g = lock();
      EditState* s = state_locked<EditState>(h);
      return s != nullptr ? static_cast<unsigned char>(s->password) : 0;
    }
    case EM_GETLINECOUNT: {
      auto g = lock();
      PlatWindow* w = live_locked(h);
      if (w == nullptr) return 0;
      return (w->style & ES_MULTILINE) != 0 ? line_count(w->text) : 1;
    }
    case EM_LINELENGTH: {
      auto g = lock();
      PlatWindow* w = live_locked(h);
      if (w == nullptr) return 0;
      if ((w->style & ES_MULTILINE) == 0) return static_cast<LRESULT>(w->text.size());
      size_t at = static_cast<intptr_t>(wp) < 0 ? 0 : std::min<size_t>(wp, w->text.size());
      size_t line = static_cast<size_t>(line_count(w->text.substr(0, at)) - 1);
      auto [b, e] = line_bounds(w->text, line);
      return static_cast<LRESULT>(e - b);
    }
    case EM_GETLINE: {
      auto g = lock();
      PlatWindow* w = live_locked(h);
      char* out = reinterpret_cast<char*>(lp);
      if (w == nullptr || out == nullptr) return 0;
      // The caller puts the buffer's size in its first two bytes, low byte first, so it must be
      // read before the copy overwrites them. Bytes 0x10 and 0x01 mean room for 272.
      uint16_t room =
          static_cast<uint16_t>(static_cast<unsigned char>(out[0]) | (static_cast<unsigned char>(out[1]) << 8));
      size_t line = (w->style & ES_MULTILINE) != 0 ? wp : 0;
      auto [b, e] = line_bounds(w->text, line);
      size_t n = std::min<size_t>(e - b, room);
      // No terminating NUL is written; the caller must go by the returned count.
      w->text.copy(out, n, b);
      return static_cast<LRESULT>(n);
    }
    case WM_CHAR:
      type_char(h, static_cast<unsigned char>(wp));
      return 0;
    case WM_KEYDOWN: {
      if (wp == VK_DELETE) {
        report(h, delete_char(h, false));
        return 0;
      }
      move_caret(h, static_cast<int>(wp), (plat_key_state(VK_SHIFT) & kKeyDown) != 0);
      return 0;
    }
    case WM_CLEAR:
      report(h, user_replace(h, std::string()));
      return 0;
    case WM_CUT:
      copy_selection(h);
      report(h, user_replace(h, std::string()));
      return 0;
    case WM_COPY:
      copy_selection(h);
      return 0;
    case WM_PASTE:
      paste(h);
      return 0;
    case WM_LBUTTONDOWN: {
      // The focus is moved before the lock is taken, as the change sends messages whose handlers
      // take the lock and notify parents. The window is looked up only afterwards, since those
      // handlers may have destroyed it.
      plat_set_focus(h);
      auto g = lock();
      PlatWindow* w = live_locked(h);
      EditState* s = state_locked<EditState>(h);
      if (w == nullptr || s == nullptr) return 0;
      // The caret goes after the characters that lie wholly left of the
      // click, as the font measures the text shown.
      const int32_t x = std::max(0, mouse_point(lp).x);
      // The mask has one character per byte of text, so a position measured in it is also the
      // offset in the real text.
      const std::string shown = s->password != 0 ? std::string(w->text.size(), s->password) : w->text;
      size_t at = 0;
      while (at < shown.size() && text_width(std::string_view(shown).substr(0, at + 1)) <= x) ++at;
      s->anchor = s->caret = static_cast<uint32_t>(at);
      touch_locked(w);
      return 0;
    }
    case WM_SETFOCUS:
    case WM_KILLFOCUS: {
      {
        auto g = lock();
        EditState* s = state_locked<EditState>(h);
        if (s != nullptr) s->focused = m == WM_SETFOCUS;
        touch_locked(live_locked(h));
      }
      notify_command(h, m == WM_SETFOCUS ? EN_SETFOCUS : EN_KILLFOCUS);
      return 0;
    }
    default:
      break;
  }
  return plat_def_window_proc(h, m, wp, lp);
}

}  // namespace ui

bool ui_edit_state(HWND edit, UiEditState& out) {
  auto g = lock();
  EditState* s = existing_state_locked<EditState>(edit);
  if (s == nullptr) return false;
  PlatWindow* w = live_locked(edit);
  clamp_selection(*s, w->text.size());
  // The real text is returned even when password_char is set, so a renderer has to do the masking
  // itself.
  out.text = w->text;
  out.sel_start = sel_lo(*s);
  out.sel_end = sel_hi(*s);
  out.read_only = (w->style & ES_READONLY) != 0;
  out.modified = s->modified;
  out.limit = s->limit;
  out.password_char = s->password;
  return true;
}

}  // namespace vorn::plat
