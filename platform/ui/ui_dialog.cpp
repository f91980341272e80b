// Dialog boxes: creation from templates, the default dialog procedure, the
// dialog keyboard interface, item helpers, the modal loop with its scripted
// answers, and message boxes (see ui_dialog.h).
//
// Modal loop states, per dialog:
//   STEPS     -> the entry's steps play, one whenever the queue is empty
//                [run_modal: run_step]
//   DEFAULT   -> the default button is clicked            [stage 0]
//   CANCEL    -> WM_COMMAND IDCANCEL                      [stage 1]
//   FORCED    -> the dialog is ended with 0               [stage 2]
//   WAITING   -> no answers (interactive mode, a "none" step): the loop only
//                waits for input
// and any state ends when plat_end_dialog is called or the dialog is gone.

#include "platform/ui/ui_dialog.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>

#include "platform/base/plat_error.h"
#include "platform/base/plat_procid.h"
#include "platform/ui/plat_dialog.h"
#include "platform/ui/ui_controls_int.h"
#include "platform/ui/ui_menu.h"

namespace vorn::plat {

using namespace ui;

namespace {

// Set by each create_dialog call on this thread, to Ok as well, and read by
// plat_dialog_template_error. It tells a bad template apart from the other causes of a null
// dialog.
thread_local DlgStatus t_template_error = DlgStatus::Ok;

// Messages whose answer is the dialog procedure's return value itself. For the others
// plat_def_dlg_proc takes a non-zero return as "handled" and reads the answer from DWLP_MSGRESULT.
bool returns_own_value(UINT m) {
  return (m >= WM_CTLCOLORMSGBOX && m <= WM_CTLCOLORSTATIC) || m == WM_INITDIALOG || m == 0x0039 /*COMPAREITEM*/ ||
         m == 0x002E /*VKEYTOITEM*/ || m == 0x002F /*CHARTOITEM*/ || m == 0x0037 /*QUERYDRAGICON*/;
}

// The dialog procedure of a dialog: DWLP_DLGPROC when the window has the
// room for it, else the one it was made with (lock held).
DLGPROC dialog_proc_locked(PlatWindow* w) {
  // Read afresh for each message, so a program that stores another procedure in DWLP_DLGPROC gets
  // it called from the next message on.
  if (w->extra.size() >= static_cast<size_t>(DWLP_DLGPROC) + sizeof(DLGPROC)) {
    DLGPROC p = nullptr;
    std::memcpy(&p, w->extra.data() + DWLP_DLGPROC, sizeof p);
    return p;
  }
  return w->dialog ? w->dialog->proc : nullptr;
}

// Null both for a window that is gone and for one that has no dialog record, so callers need a
// single test. The pointer is good only while the lock is held.
DialogInfo* info_locked(HWND dialog) {
  PlatWindow* w = live_locked(dialog);
  return w != nullptr ? w->dialog.get() : nullptr;
}

const char* class_for_ordinal(uint16_t ordinal) {
  switch (ordinal) {
    case kDlgClassButton:
      return "Button";
    case kDlgClassEdit:
      return "Edit";
    case kDlgClassStatic:
      return "Static";
    case kDlgClassListBox:
      return "ListBox";
    case kDlgClassScrollBar:
      return "ScrollBar";
    case kDlgClassComboBox:
      return "ComboBox";
    default:
      // An ordinal outside the list is passed on as an atom in the pointer's low word; it must not
      // be read as a string.
      return reinterpret_cast<const char*>(static_cast<uintptr_t>(ordinal));
  }
}

// The focus moves to a control of a dialog as the dialog manager moves it:
// an edit field gets all its text selected.
void focus_control(HWND control) {
  if (control == nullptr) return;
  // Must run without the lock, as these messages reach window procedures that may take it
  // themselves.
  LRESULT code = plat_send_message(control, WM_GETDLGCODE, 0, 0);
  if ((code & DLGC_HASSETSEL) != 0) plat_send_message(control, EM_SETSEL, 0, -1);
  plat_set_focus(control);
}

// The controls of a dialog in tab order (descending into control parents),
// visible and enabled; with tab_stops, only those with WS_TABSTOP (lock held).
void tab_order_locked(HWND parent, bool tab_stops, std::vector<HWND>& out) {
  PlatWindow* p = live_locked(parent);
  if (p == nullptr) return;
  for (HWND c : p->children) {
    PlatWindow* w = live_locked(c);
    // A hidden or disabled container is skipped with everything inside it, since the descent below
    // is not reached.
    if (w == nullptr || (w->style & WS_VISIBLE) == 0 || (w->style & WS_DISABLED) != 0) continue;
    // A control parent is replaced in the list by its own controls and does not appear itself,
    // even with WS_TABSTOP.
    if ((w->ex_style & WS_EX_CONTROLPARENT) != 0) {
      tab_order_locked(c, tab_stops, out);
      continue;
    }
    if (!tab_stops || (w->style & WS_TABSTOP) != 0) out.push_back(c);
  }
}

// Builds the dialog hidden, attaches its record, makes the controls, sends WM_INITDIALOG and only
// then shows it if the template asks for that. Returns null with the last error set when the
// template is bad, the window cannot be made, or the dialog is gone after WM_INITDIALOG.
HWND create_dialog(HINSTANCE instance, const void* tmpl, size_t size, HWND owner, DLGPROC proc, LPARAM param,
                   bool modal) {
  DlgTemplate t;
  t_template_error = dlg_template_parse(tmpl, size, t);
  if (t_template_error != DlgStatus::Ok) {
    plat_set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A template that names a menu is refused before anything is created.
  if (t.menu.kind != DlgNameOrd::Kind::None) {
    plat_set_last_error(ERROR_RESOURCE_NAME_NOT_FOUND);
    return nullptr;
  }
  uint32_t style = t.style;
  uint32_t ex = t.ex_style;
  // A DS_CONTROL dialog is a page inside another dialog: it loses its caption, and
  // WS_EX_CONTROLPARENT lets tab_order_locked of the outer dialog descend into it.
  if ((style & DS_CONTROL) != 0) {
    style &= ~(WS_CAPTION | WS_SYSMENU);
    ex |= WS_EX_CONTROLPARENT;
  }
  if ((style & DS_MODALFRAME) != 0) ex |= WS_EX_DLGMODALFRAME;
  bool child = (style & WS_CHILD) != 0;
  RECT frame = frame_for_style(style, ex, false);
  // The template gives the client size, so the frame is added on both sides. A width of 40 units
  // is 10 average characters plus the left and right frame.
  int32_t w = dlu_to_px_x(t.cx) + frame.left + frame.right;
  int32_t h = dlu_to_px_y(t.cy) + frame.top + frame.bottom;
  int32_t x = dlu_to_px_x(t.x);
  int32_t y = dlu_to_px_y(t.y);
  if (!child) {
    // Centring on the screen wins over centring on the mouse, and both override the template's
    // position. A child dialog skips this block and keeps its position relative to its parent.
    if ((style & DS_CENTER) != 0) {
      x = (plat_system_metric(SM_CXSCREEN) - w) / 2;
      y = (plat_system_metric(SM_CYSCREEN) - h) / 2;
    } else if ((style & DS_CENTERMOUSE) != 0) {
      POINT c{};
      plat_cursor_pos(c);
      x = c.x - w / 2;
      // Otherwise the position counts from the owner's client corner, unless DS_ABSALIGN says that
      // it is already a screen position.
      y = c.y - h / 2;
    } else if (owner != nullptr && (style & DS_ABSALIGN) == 0) {
      POINT o{0, 0};
      plat_client_to_screen(owner, o);
      x += o.x;
      y += o.y;
    }
  }
  std::string cls_name;
  const char* cls = "#32770";
  if (t.cls.kind == DlgNameOrd::Kind::Text) {
    cls_name = t.cls.text;
    cls = cls_name.c_str();
  } else if (t.cls.kind == DlgNameOrd::Kind::Ordinal) {
    cls = class_for_ordinal(t.cls.ordinal);
  }
  // WS_VISIBLE is held back so that the dialog does not appear before its controls exist and
  // WM_INITDIALOG has run.
  HWND dlg = create_window(ex, cls, t.title.c_str(), style & ~WS_VISIBLE, x, y, w, h, owner, nullptr, instance,
                           reinterpret_cast<void*>(param), nullptr);
  if (dlg == nullptr) return nullptr;
  {
    auto g = lock();
    PlatWindow* wr = live_locked(dlg);
    // Procedures run during the creation and can destroy the window, so the handle is looked up
    // again.
    if (wr == nullptr) return nullptr;
    // The record has to be in place before the controls are made, because the default button found
    // among them is noted in it.
    wr->dialog = std::make_unique<DialogInfo>();
    wr->dialog->proc = proc;
    wr->dialog->modal = modal;
    wr->dialog->point_size = t.has_font ? t.point_size : 0;
    if (wr->extra.size() >= static_cast<size_t>(DWLP_DLGPROC) + sizeof(DLGPROC))
      std::memcpy(wr->extra.data() + DWLP_DLGPROC, &proc, sizeof proc);
  }
  HFONT font = t.has_font ? plat_font_default() : nullptr;
  if (font != nullptr) plat_send_message(dlg, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
  for (const DlgItem& it : t.items) {
    std::string item_cls_name;
    const char* item_cls = nullptr;
    if (it.cls.kind == DlgNameOrd::Kind::Ordinal) {
      item_cls = class_for_ordinal(it.cls.ordinal);
    } else {
      // The string is held in a local because item_cls points into it while create_window runs;
      // title_text below does the same for the title.
      item_cls_name = it.cls.text;
      item_cls = item_cls_name.c_str();
    }
    std::string title_text;
    const char* title = "";
    if (it.title.kind == DlgNameOrd::Kind::Text) {
      title_text = it.title.text;
      title = title_text.c_str();
    } else if (it.title.kind == DlgNameOrd::Kind::Ordinal) {
      // An ordinal title, such as an icon's resource number, travels as a small integer in the
      // pointer.
      title = reinterpret_cast<const char*>(static_cast<uintptr_t>(it.title.ordinal));
    }
    // The creation data points into the parsed template and is valid only during this call; a
    // control that needs it later has to copy it.
    void* data = it.data.empty() ? nullptr : const_cast<uint8_t*>(it.data.data());
    HWND c = create_window(it.ex_style | WS_EX_NOPARENTNOTIFY, item_cls, title, it.style | WS_CHILD, dlu_to_px_x(it.x),
                           dlu_to_px_y(it.y), dlu_to_px_x(it.cx), dlu_to_px_y(it.cy), dlg,
                           reinterpret_cast<HMENU>(static_cast<uintptr_t>(it.id & 0xFFFF)), instance, data, nullptr);
    if (c == nullptr) {
      // With DS_NOFAILCREATE a control that cannot be made is left out and the dialog goes on
      // without it.
      if ((style & DS_NOFAILCREATE) != 0) continue;
      // The error is saved because destroying the half-made dialog may overwrite it.
      uint32_t err = plat_last_error();
      plat_destroy_window(dlg);
      plat_set_last_error(err);
      return nullptr;
    }
    if (font != nullptr) plat_send_message(c, WM_SETFONT, reinterpret_cast<WPARAM>(font), 0);
    auto g = lock();
    PlatWindow* cw = live_locked(c);
    DialogInfo* info = info_locked(dlg);
    // The default id comes from the button that was really created. If the template marks several
    // as default, the last one is kept.
    if (cw != nullptr && info != nullptr && cw->cls != nullptr && compare_nocase(cw->cls->name, "Button") == 0 &&
        (cw->style & BS_TYPEMASK) == BS_DEFPUSHBUTTON)
      info->default_id = static_cast<UINT>(it.id & 0xFFFF);
  }
  // The first tab stop, or null when the dialog has none.
  HWND first = plat_next_dlg_tab_item(dlg, nullptr, false);
  // A non-zero answer asks for the focus to be put on first; zero means that the procedure has
  // placed the focus itself.
  LRESULT focus = call_window(dlg, WM_INITDIALOG, reinterpret_cast<WPARAM>(first), param);
  bool ended = false;
  {
    auto g = lock();
    DialogInfo* info = info_locked(dlg);
    // The procedure may have destroyed the dialog while handling WM_INITDIALOG.
    if (info == nullptr) {
      bad_window();
      return nullptr;
    }
    ended = info->ended;
  }
  if (focus != 0 && first != nullptr && plat_is_window(first)) focus_control(first);
  // A dialog that was ended in WM_INITDIALOG stays hidden, yet its handle is returned so that a
  // modal caller can still fetch the result. A child dialog is shown without being activated.
  if ((t.style & WS_VISIBLE) != 0 && !ended) plat_show_window(dlg, child ? SW_SHOWNA : SW_SHOWNORMAL);
  return dlg;
}

// --- The modal loop's answers -----------------------------------------------------------

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A "%" without two hex digits after it is kept as it stands. "a%3Bb" becomes "a;b", which is
    // how a text can hold the semicolon that separates steps; "100%" stays unchanged.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool parse_int(std::string_view s, long& out) {
  // Takes one to ten digits and nothing else, no sign or spaces; out is left alone on failure.
  if (s.empty() || s.size() > 10) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

// Tries the names, then f1 to f12, then a plain key code from 1 to 255. "f5" gives VK_F1 + 4, "65"
// gives 65, and "f13" gives 0, which means unknown.
int key_from_name(std::string_view name) {
  struct Named {
    const char* name;
    int vk;
  };
  static const Named kNames[] = {{"tab", VK_TAB},     {"enter", VK_RETURN}, {"escape", VK_ESCAPE}, {"space", VK_SPACE},
                                 {"up", VK_UP},       {"down", VK_DOWN},    {"left", VK_LEFT},     {"right", VK_RIGHT},
                                 {"home", VK_HOME},   {"end", VK_END},      {"delete", VK_DELETE}, {"back", VK_BACK},
                                 {"prior", VK_PRIOR}, {"next", VK_NEXT}};
  for (const Named& n : kNames)
    if (compare_nocase(name, n.name) == 0) return n.vk;
  long v = 0;
  if ((name.size() == 2 || name.size() == 3) && (name[0] == 'f' || name[0] == 'F') && parse_int(name.substr(1), v) &&
      v >= 1 && v <= 12)
    return VK_F1 + static_cast<int>(v) - 1;
  if (parse_int(name, v) && v > 0 && v < 256) return static_cast<int>(v);
  return 0;
}

struct ModalState {
  std::vector<std::string> steps;
  // Index into steps of the one to play next; once it reaches the end, default_answer takes over.
  size_t next = 0;
  bool waiting = false;  // no answers: only real input
  int stage = 0;         // default answers given so far
  // Time on the now_ms clock before which no further step is played; 0 when there is no wait.
  int64_t wait_until = 0;
};

// Plays one step of a dialog's entry (see ui_dialog.h for the forms).
void run_step(HWND dlg, const std::string& step, ModalState& ms) {
  if (step == "none") {
    ms.waiting = true;
    return;
  }
  size_t c1 = step.find(':');
  // Splits at the first two colons only, so later ones stay in the text. "text:12:a%3Bb" gives the
  // verb "text", first "12" and tail "a;b".
  std::string verb = step.substr(0, c1);
  std::string rest = c1 == std::string::npos ? std::string() : step.substr(c1 + 1);
  size_t c2 = rest.find(':');
  std::string first = rest.substr(0, c2);
  std::string tail = c2 == std::string::npos ? std::string() : percent_decode(rest.substr(c2 + 1));
  long id = 0;
  if (c1 == std::string::npos) {
    // A step without a colon is a control id. A button gets a click in its middle; for another
    // control, or an id that no control has, the dialog is sent the command such a click would
    // cause.
    if (!parse_int(verb, id)) return;
    HWND ctrl = find_control(dlg, static_cast<int>(id));
    if (ctrl != nullptr && (plat_send_message(ctrl, WM_GETDLGCODE, 0, 0) & DLGC_BUTTON) != 0) {
      RECT r{};
      plat_client_rect(ctrl, r);
      queue_click(ctrl, POINT{r.right / 2, r.bottom / 2}, false, false);
    } else {
      plat_post_message(dlg, WM_COMMAND, MAKEWPARAM(static_cast<uint16_t>(id), BN_CLICKED),
                        reinterpret_cast<LPARAM>(ctrl));
    }
    return;
  }
  if (verb == "wait") {
    // Only the time is noted here; run_modal does the waiting and goes on handling messages
    // meanwhile.
    if (parse_int(rest, id)) ms.wait_until = now_ms() + id;
    return;
  }
  if (verb == "key") {
    int vk = key_from_name(rest);
    if (vk != 0) queue_key(dlg, vk, false, false);
    return;
  }
  if (verb == "folder") {
    // The pointer is copied under the lock and called after its release, so the function is free
    // to use the window model.
    void (*folder_step)(HWND, const std::string&) = nullptr;
    {
      auto g = lock();
      DialogInfo* info = info_locked(dlg);
      if (info != nullptr) folder_step = info->folder_step;
    }
    if (folder_step != nullptr) folder_step(dlg, percent_decode(rest));
    return;
  }
  // The remaining verbs start with an id; a step without a valid one is dropped silently.
  if (!parse_int(first, id)) return;
  if (verb == "menu") {
    HWND top = dlg;
    // A menu belongs to a top-level window, so the climb goes on only while the window at hand is
    // a child.
    while (HWND p = plat_get_parent(top)) {
      if ((plat_window_long(top, GWL_STYLE) & WS_CHILD) == 0) break;
      top = p;
    }
    // The command is posted only if the menu offers it at this moment.
    if (menu_command_available(top, static_cast<UINT>(id)))
      plat_post_message(top, WM_COMMAND, MAKEWPARAM(static_cast<uint16_t>(id), 0), 0);
    return;
  }
  if (verb == "command") {
    plat_post_message(dlg, WM_COMMAND, MAKEWPARAM(static_cast<uint16_t>(id), 0), 0);
    return;
  }
  // The control may sit inside a nested page, as find_control looks below the direct children as
  // well.
  HWND ctrl = find_control(dlg, static_cast<int>(id));
  if (ctrl == nullptr) return;
  RECT r{};
  plat_client_rect(ctrl, r);
  if (verb == "click") {
    queue_click(ctrl, POINT{r.right / 2, r.bottom / 2}, false, false);
  } else if (verb == "dblclick") {
    queue_click(ctrl, POINT{r.right / 2, r.bottom / 2}, false, true);
  } else if (verb == "text") {
    queue_type(ctrl, tail);
  } else if (verb == "select") {
    // The index has to be plain digits, so -1 cannot be given to clear a selection.
    long index = 0;
    if (parse_int(tail, index)) queue_select(ctrl, static_cast<int>(index));
  }
}

// The next default answer of a dialog whose steps are used up.
void default_answer(HWND dlg, ModalState& ms) {
  // The stage advances even when a case does nothing. run_modal calls this only when the queue is
  // empty, so each answer is processed before the next, stronger one is tried.
  switch (ms.stage++) {
    case 0: {
      LRESULT def = plat_send_message(dlg, DM_GETDEFID, 0, 0);
      // Without a default button this stage passes, and the next call goes on to cancel.
      if (HIWORD(static_cast<uintptr_t>(def)) != DC_HASDEFID) return;
      int id = LOWORD(static_cast<uintptr_t>(def));
      HWND ctrl = find_control(dlg, id);
      if (ctrl != nullptr && plat_is_window_enabled(ctrl) && plat_is_window_visible(ctrl) &&
          (plat_send_message(ctrl, WM_GETDLGCODE, 0, 0) & DLGC_BUTTON) != 0) {
        RECT r{};
        plat_client_rect(ctrl, r);
        queue_click(ctrl, POINT{r.right / 2, r.bottom / 2}, false, false);
      } else if (ctrl == nullptr || plat_is_window_enabled(ctrl)) {
        plat_post_message(dlg, WM_COMMAND, MAKEWPARAM(static_cast<uint16_t>(id), BN_CLICKED),
                          reinterpret_cast<LPARAM>(ctrl));
      }
      return;
    }
    case 1: {
      HWND cancel = plat_get_dlg_item(dlg, IDCANCEL);
      // Posted whether or not a cancel button exists; the dialog procedure may still ignore it,
      // and then the last stage ends the dialog.
      plat_post_message(dlg, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
      return;
    }
    default:
      plat_end_dialog(dlg, 0);
      return;
  }
}

// Mnemonic handling of IsDialogMessage: the control whose "&c" matches.
bool mnemonic(HWND dlg, char c) {
  std::vector<HWND> all;
  {
    auto g = lock();
    // The handles are copied out under the lock because the loop below sends messages. Labels
    // matter here, so controls without WS_TABSTOP are included.
    tab_order_locked(dlg, false, all);
  }
  for (size_t i = 0; i < all.size(); ++i) {
    if (!has_mnemonic(plat_window_text(all[i]), c)) continue;
    LRESULT code = plat_send_message(all[i], WM_GETDLGCODE, 0, 0);
    if ((code & DLGC_STATIC) != 0) {
      // A label gives the focus to the next control that takes it.
      for (size_t k = i + 1; k < all.size(); ++k) {
        if ((plat_window_long(all[k], GWL_STYLE) & WS_TABSTOP) != 0) {
          focus_control(all[k]);
          return true;
        }
      }
      // The key counts as used even when no tab stop follows the label.
      return true;
    }
    if ((code & DLGC_BUTTON) != 0) {
      // A push button is clicked without receiving the focus; check boxes and radio buttons
      // receive it first.
      if ((code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) == 0) focus_control(all[i]);
      plat_send_message(all[i], BM_CLICK, 0, 0);
      return true;
    }
  }
  return false;
}

// --- Message boxes ------------------------------------------------------------------------

struct BoxButtons {
  // Ids from left to right. The record lives on plat_message_box's stack and box_proc reaches it
  // through DWLP_USER, which works because the modal call returns before the record goes.
  std::vector<int> buttons;
  UINT type = 0;
};

// Moves a message box over the middle of its owner when the owner is shown
// (kept within the screen); a box without one stays in the middle of the
// screen, where its template puts it.
void box_center_on_owner(HWND dlg) {
  HWND owner = plat_get_window(dlg, GW_OWNER);
  // A box a child window asked for belongs to that child's top-level window.
  while (owner != nullptr && (static_cast<uint32_t>(plat_window_long(owner, GWL_STYLE)) & WS_CHILD) != 0)
    owner = plat_get_parent(owner);
  RECT o{};
  RECT r{};
  if (owner == nullptr || !plat_is_window_visible(owner) || !plat_window_rect(owner, o) || !plat_window_rect(dlg, r)) {
    return;
  }
  const int32_t w = r.right - r.left;
  const int32_t h = r.bottom - r.top;
  // An owner from 100 to 500 and a box 200 wide give 100 + (400 - 200) / 2 = 200. The inner max
  // keeps the upper bound at 0 or more when the box is wider than the screen, as std::clamp needs
  // bounds in order.
  const int32_t x = std::clamp<int32_t>(o.left + (o.right - o.left - w) / 2, 0,
                                        std::max<int32_t>(0, plat_system_metric(SM_CXSCREEN) - w));
  const int32_t y = std::clamp<int32_t>(o.top + (o.bottom - o.top - h) / 2, 0,
                                        std::max<int32_t>(0, plat_system_metric(SM_CYSCREEN) - h));
  (void)plat_set_window_pos(dlg, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

INT_PTR box_proc(HWND dlg, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_INITDIALOG) {
    // lp is the BoxButtons pointer that plat_message_box passed as the dialog parameter.
    plat_set_window_long(dlg, DWLP_USER, lp);
    box_center_on_owner(dlg);
    LRESULT def = plat_send_message(dlg, DM_GETDEFID, 0, 0);
    focus_control(plat_get_dlg_item(dlg, LOWORD(static_cast<uintptr_t>(def))));
    // Zero tells create_dialog to leave the focus on the default button, where it has just been
    // put.
    return 0;
  }
  if (m != WM_COMMAND || HIWORD(wp) != BN_CLICKED) return 0;
  const auto* box = reinterpret_cast<const BoxButtons*>(plat_window_long(dlg, DWLP_USER));
  if (box == nullptr) return 0;
  int id = LOWORD(wp);
  bool mine = std::find(box->buttons.begin(), box->buttons.end(), id) != box->buttons.end();
  // Escape and WM_CLOSE arrive as IDCANCEL. A box with only OK takes that as OK; a Yes/No box has
  // no such button, so the command is swallowed and the box stays open.
  if (!mine && id == IDCANCEL && (box->type & MB_TYPEMASK) == MB_OK) {
    id = IDOK;
    mine = true;
  }
  if (mine) plat_end_dialog(dlg, id);
  return 1;
}

// The "&" marks the letter that picks the button through mnemonic().
const char* button_text(int id) {
  switch (id) {
    case IDOK:
      return "OK";
    case IDCANCEL:
      return "Cancel";
    case IDABORT:
      return "&Abort";
    case IDRETRY:
      return "&Retry";
    case IDIGNORE:
      return "&Ignore";
    case IDYES:
      return "&Yes";
    case IDNO:
      return "&No";
    case IDTRYAGAIN:
      return "&Try Again";
    case IDCONTINUE:
      return "&Continue";
    default:
      return "";
  }
}

// The order fixes both the layout and which button an MB_DEFBUTTON flag means. An unknown type
// gives a lone OK, so the list is never empty, and plat_message_box relies on that.
std::vector<int> box_buttons(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL:
      return {IDOK, IDCANCEL};
    case MB_ABORTRETRYIGNORE:
      return {IDABORT, IDRETRY, IDIGNORE};
    case MB_YESNOCANCEL:
      return {IDYES, IDNO, IDCANCEL};
    case MB_YESNO:
      return {IDYES, IDNO};
    case MB_RETRYCANCEL:
      return {IDRETRY, IDCANCEL};
    case MB_CANCELTRYCONTINUE:
      return {IDCANCEL, IDTRYAGAIN, IDCONTINUE};
    default:
      return {IDOK};
  }
}

}  // namespace

namespace ui {

// Searches level by level, so with duplicate ids the control nearest to the window wins. Unlike
// plat_get_dlg_item it goes below the direct children and sets no last error.
HWND find_control(HWND window, int id) {
  auto g = lock();
  std::vector<HWND> walk{window};
  for (size_t i = 0; i < walk.size(); ++i) {
    PlatWindow* w = live_locked(walk[i]);
    if (w == nullptr) continue;
    for (HWND c : w->children) {
      PlatWindow* cw = live_locked(c);
      if (cw != nullptr && cw->id == id) return c;
    }
    walk.insert(walk.end(), w->children.begin(), w->children.end());
  }
  return nullptr;
}

// Runs until the dialog is ended or gone. Each turn handles one message if there is one; only with
// an empty queue does it honour a wait, play a step, give a default answer or go to sleep.
INT_PTR run_modal(HWND dlg) {
  ModalState ms;
  ms.waiting = plat_dialog_interactive();
  std::string entry;
  // In interactive mode no entry is fetched, so the scripted answers are not used up.
  if (!ms.waiting && plat_dialog_next_entry(entry)) {
    void (*filter)(std::string&) = nullptr;
    {
      auto g = lock();
      DialogInfo* info = info_locked(dlg);
      if (info != nullptr) filter = info->entry_filter;
    }
    if (filter != nullptr) filter(entry);
    size_t start = 0;
    for (;;) {
      size_t semi = entry.find(';', start);
      std::string step = entry.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
      // Empty parts are dropped: "12;;key:tab" gives the two steps "12" and "key:tab".
      if (!step.empty()) ms.steps.push_back(std::move(step));
      if (semi == std::string::npos) break;
      start = semi + 1;
    }
  }
  for (;;) {
    {
      auto g = lock();
      DialogInfo* info = info_locked(dlg);
      if (info == nullptr || info->ended) break;
    }
    MSG msg{};
    if (plat_peek_message(msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // The quit message was meant for the outer loop, so it is posted again before leaving.
        plat_post_quit_message(static_cast<int>(msg.wParam));
        break;
      }
      // A true answer means that the message has already been dispatched or used up; only messages
      // for windows outside the dialog are dispatched here.
      if (!plat_is_dialog_message(dlg, msg)) {
        plat_translate_message(msg);
        plat_dispatch_message(msg);
      }
      continue;
    }
    if (ms.wait_until != 0) {
      int64_t left = ms.wait_until - now_ms();
      if (left > 0) {
        // Sleeps until the time is up or input arrives. Either way the loop starts over, so
        // messages are handled during the wait.
        plat_msg_wait(0, nullptr, static_cast<uint32_t>(left), QS_ALLINPUT, 0);
        continue;
      }
      ms.wait_until = 0;
    }
    // The mode is asked again on each turn, so a change to interactive while the dialog is open
    // takes effect.
    if (!ms.waiting && !plat_dialog_interactive()) {
      if (ms.next < ms.steps.size()) {
        run_step(dlg, ms.steps[ms.next++], ms);
      } else {
        default_answer(dlg, ms);
      }
      // Back to the top, so that the input or command just queued is handled before the next step.
      continue;
    }
    HWND owner = nullptr;
    bool idle_msg = true;
    {
      auto g = lock();
      PlatWindow* w = live_locked(dlg);
      if (w != nullptr) {
        owner = w->owner;
        idle_msg = (w->style & DS_NOIDLEMSG) == 0;
      }
    }
    if (owner != nullptr && idle_msg)
      plat_send_message(owner, WM_ENTERIDLE, MSGF_DIALOGBOX, reinterpret_cast<LPARAM>(dlg));
    {
      // The WM_ENTERIDLE handler runs foreign code that may have ended or destroyed the dialog;
      // going to sleep without this check could leave the loop waiting for a message that does not
      // come.
      auto g = lock();
      DialogInfo* info = info_locked(dlg);
      if (info == nullptr || info->ended) break;
    }
    plat_wait_message();
  }
  auto g = lock();
  DialogInfo* info = info_locked(dlg);
  // A dialog destroyed without plat_end_dialog has no record left and gives 0.
  return info != nullptr ? info->result : 0;
}

}  // namespace ui

// Modeless: returns once the dialog is set up. The caller's own message loop must pass messages to
// plat_is_dialog_message for Tab, Enter and the like to work.
HWND plat_create_dialog_indirect(HINSTANCE instance, const void* tmpl, size_t size, HWND owner, DLGPROC proc,
                                 LPARAM param) {
  return create_dialog(instance, tmpl, size, owner, proc, param, false);
}

// Disables the owner, creates the dialog, runs its loop and destroys it. Returns the value given
// to plat_end_dialog, or -1 when the owner is invalid or the dialog cannot be made.
INT_PTR plat_dialog_box_indirect(HINSTANCE instance, const void* tmpl, size_t size, HWND owner, DLGPROC proc,
                                 LPARAM param) {
  if (owner != nullptr) {
    auto g = lock();
    PlatWindow* o = live_locked(owner);
    if (o == nullptr) {
      bad_window();
      return -1;
    }
    // A child window given as owner is replaced by its top-level window, as that is the one to
    // disable.
    owner = top_level_of_locked(o);
  }
  // An owner that is disabled already, for instance by an outer dialog, is left alone and not
  // enabled on the way out.
  bool disable_owner = owner != nullptr && plat_is_window_enabled(owner);
  if (disable_owner) plat_enable_window(owner, false);
  HWND dlg = create_dialog(instance, tmpl, size, owner, proc, param, true);
  if (dlg == nullptr) {
    // Enabling the owner again sends messages that may change the last error, so it is kept for
    // the caller.
    uint32_t err = plat_last_error();
    if (disable_owner) plat_enable_window(owner, true);
    plat_set_last_error(err);
    return -1;
  }
  bool ended = false;
  {
    auto g = lock();
    DialogInfo* info = info_locked(dlg);
    if (info != nullptr) {
      info->owner = owner;
      info->owner_disabled = disable_owner && !info->ended;
      ended = info->ended;
    }
  }
  // A modal dialog is shown even when its template lacks WS_VISIBLE.
  if (!ended) plat_show_window(dlg, SW_SHOWNORMAL);
  INT_PTR result = run_modal(dlg);
  bool enable = false;
  {
    auto g = lock();
    DialogInfo* info = info_locked(dlg);
    // If the dialog was destroyed without being ended, its record is gone and the local note of
    // having disabled the owner decides.
    enable = info == nullptr ? disable_owner : info->owner_disabled;
    if (info != nullptr) info->owner_disabled = false;
  }
  if (enable && plat_is_window(owner)) plat_enable_window(owner, true);
  // The owner is activated while the dialog still exists, so the activation does not pass to some
  // unrelated window when the dialog is destroyed.
  if (owner != nullptr && plat_is_window(owner)) plat_set_active_window(owner);
  if (plat_is_window(dlg)) plat_destroy_window(dlg);
  return result;
}

DlgStatus plat_dialog_template_error() { return t_template_error; }

// Destroys nothing: it records the result and hides the dialog, and run_modal leaves its loop on
// seeing the flag. The handle therefore stays valid for the rest of the message being handled.
bool plat_end_dialog(HWND dialog, INT_PTR result) {
  HWND owner = nullptr;
  bool enable = false;
  {
    auto g = lock();
    PlatWindow* w = live_locked(dialog);
    if (w == nullptr) return bad_window();
    if (!w->dialog) return plat_fail(ERROR_INVALID_PARAMETER);
    w->dialog->ended = true;
    w->dialog->result = result;
    owner = w->dialog->owner;
    // The flag is read and cleared under one lock, so plat_dialog_box_indirect does not enable the
    // owner a second time.
    enable = w->dialog->owner_disabled;
    w->dialog->owner_disabled = false;
    // Wakes the dialog's thread, which may be asleep in run_modal when another thread ends the
    // dialog.
    if (ThreadQueue* q = queue_of_locked(w->tid)) ring_locked(q);
  }
  // The owner is enabled before the dialog is hidden, so that it can take over the activation.
  if (enable && plat_is_window(owner)) plat_enable_window(owner, true);
  plat_show_window(dialog, SW_HIDE);
  return true;
}

// Window procedure of the "#32770" class: the program's dialog procedure sees each message first,
// and the defaults below run only when it returns 0.
LRESULT plat_def_dlg_proc(HWND dialog, UINT m, WPARAM wp, LPARAM lp) {
  DLGPROC proc = nullptr;
  {
    auto g = lock();
    PlatWindow* w = live_locked(dialog);
    if (w == nullptr) return 0;
    proc = dialog_proc_locked(w);
  }
  if (proc != nullptr) {
    INT_PTR r = proc(dialog, m, wp, lp);
    if (r != 0) {
      if (returns_own_value(m)) return r;
      auto g = lock();
      PlatWindow* w = live_locked(dialog);
      // The window may have been destroyed by the procedure, or have no room for a result; then
      // the plain return value is the answer.
      if (w == nullptr || w->extra.size() < static_cast<size_t>(DWLP_MSGRESULT) + sizeof(LRESULT)) return r;
      LRESULT v = 0;
      std::memcpy(&v, w->extra.data() + DWLP_MSGRESULT, sizeof v);
      return v;
    }
    // A procedure can destroy the dialog and still return 0, and the defaults need a live window.
    if (!plat_is_window(dialog)) return 0;
  }
  switch (m) {
    case WM_INITDIALOG:
      return 0;
    case WM_CLOSE: {
      HWND cancel = plat_get_dlg_item(dialog, IDCANCEL);
      // A disabled Cancel button blocks closing; with no such button the command is posted all the
      // same.
      if (cancel != nullptr && !plat_is_window_enabled(cancel)) return 0;
      plat_post_message(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
      return 0;
    }
    case DM_GETDEFID: {
      auto g = lock();
      DialogInfo* info = info_locked(dialog);
      if (info == nullptr || info->default_id == 0) return 0;
      // The high word marks the id as valid: a default button with id 1 gives 1 in the low word
      // and DC_HASDEFID in the high word.
      return MAKELRESULT(static_cast<uint16_t>(info->default_id), DC_HASDEFID);
    }
    case DM_SETDEFID: {
      UINT old = 0;
      {
        auto g = lock();
        DialogInfo* info = info_locked(dialog);
        if (info == nullptr) return 0;
        old = info->default_id;
        info->default_id = static_cast<UINT>(wp);
      }
      // The old button loses its default look before the new one gains it. Each is restyled only
      // if it reports itself as a push button in the opposite state, and the lock is released
      // because these are messages.
      HWND before = old != 0 ? find_control(dialog, static_cast<int>(old)) : nullptr;
      if (before != nullptr && (plat_send_message(before, WM_GETDLGCODE, 0, 0) & DLGC_DEFPUSHBUTTON) != 0)
        plat_send_message(before, BM_SETSTYLE, BS_PUSHBUTTON, 1);
      HWND now = find_control(dialog, static_cast<int>(wp));
      if (now != nullptr && (plat_send_message(now, WM_GETDLGCODE, 0, 0) & DLGC_UNDEFPUSHBUTTON) != 0)
        plat_send_message(now, BM_SETSTYLE, BS_DEFPUSHBUTTON, 1);
      return 1;
    }
    case WM_NEXTDLGCTL: {
      // A non-zero low word of lp means that wp is the control itself; otherwise wp only gives the
      // direction, non-zero for the previous tab stop.
      HWND target = LOWORD(static_cast<uintptr_t>(lp)) != 0 ? reinterpret_cast<HWND>(wp)
                                                            : plat_next_dlg_tab_item(dialog, plat_get_focus(), wp != 0);
      focus_control(target);
      return 0;
    }
    case WM_ACTIVATE:
      if (LOWORD(wp) == WA_INACTIVE) {
        HWND f = plat_get_focus();
        auto g = lock();
        DialogInfo* info = info_locked(dialog);
        if (info != nullptr && f != nullptr) {
          // The focus is remembered only if it lies in this dialog, found by climbing from the
          // focused window through its parents.
          for (PlatWindow* up = live_locked(f); up != nullptr; up = up->parent)
            if (up == dialog) info->saved_focus = f;
        }
        return 0;
      }
      // Becoming active restores the focus the same way as receiving it does.
      [[fallthrough]];
    case WM_SETFOCUS: {
      HWND target = nullptr;
      {
        auto g = lock();
        DialogInfo* info = info_locked(dialog);
        // The remembered control may have been destroyed since, so the handle is looked up before
        // use.
        if (info != nullptr && live_locked(info->saved_focus) != nullptr) target = info->saved_focus;
      }
      // A control that has been hidden or disabled cannot take the focus back; the first tab stop
      // gets it instead.
      if (target == nullptr || !plat_is_window_visible(target) || !plat_is_window_enabled(target))
        target = plat_next_dlg_tab_item(dialog, nullptr, false);
      if (target != nullptr) focus_control(target);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    default:
      if (m >= WM_CTLCOLORMSGBOX && m <= WM_CTLCOLORSTATIC) return 0;
      return plat_def_window_proc(dialog, m, wp, lp);
  }
}

// True means that the message is finished, either used as a dialog key or translated and
// dispatched here, so the caller must not dispatch it again. False is returned only for messages
// that belong neither to the dialog nor to a window inside it.
bool plat_is_dialog_message(HWND dialog, MSG& msg) {
  if (msg.hwnd == nullptr || (msg.hwnd != dialog && !plat_is_child(dialog, msg.hwnd))) return false;
  bool handled = false;
  if (msg.message == WM_KEYDOWN || msg.message == WM_CHAR || msg.message == WM_SYSCHAR) {
    LRESULT code = plat_send_message(msg.hwnd, WM_GETDLGCODE, msg.wParam, reinterpret_cast<LPARAM>(&msg));
    // The control was shown the message itself and can claim this one key, in which case none of
    // the dialog's key handling applies.
    if ((code & DLGC_WANTMESSAGE) == 0) {
      bool shift = (plat_key_state(VK_SHIFT) & kKeyDown) != 0;
      HWND focus = plat_get_focus();
      if (msg.message == WM_KEYDOWN) {
        switch (msg.wParam) {
          case VK_TAB:
            if ((code & DLGC_WANTTAB) == 0) {
              focus_control(plat_next_dlg_tab_item(dialog, focus, shift));
              handled = true;
            }
            break;
          case VK_LEFT:
          case VK_UP:
          case VK_RIGHT:
          case VK_DOWN:
            if ((code & DLGC_WANTARROWS) == 0) {
              bool back = msg.wParam == VK_LEFT || msg.wParam == VK_UP;
              HWND next = plat_next_dlg_group_item(dialog, focus, back);
              if (next != nullptr && next != focus) {
                focus_control(next);
                LRESULT ncode = plat_send_message(next, WM_GETDLGCODE, 0, 0);
                // Moving onto an automatic radio button with an arrow key also checks it; other
                // controls only get the focus.
                if ((ncode & DLGC_RADIOBUTTON) != 0 &&
                    (plat_window_long(next, GWL_STYLE) & BS_TYPEMASK) == BS_AUTORADIOBUTTON)
                  plat_send_message(next, BM_CLICK, 0, 0);
              }
              // The key is used up even when the group has no other member to move to.
              handled = true;
            }
            break;
          case VK_RETURN: {
            int id = IDOK;
            HWND ctrl = nullptr;
            // A focused push button answers Enter itself. Otherwise the default id is used, or
            // IDOK when the dialog has none.
            if (focus != nullptr && (code & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON)) != 0) {
              id = plat_get_dlg_ctrl_id(focus);
              ctrl = focus;
            } else {
              LRESULT def = plat_send_message(dialog, DM_GETDEFID, 0, 0);
              if (HIWORD(static_cast<uintptr_t>(def)) == DC_HASDEFID) id = LOWORD(static_cast<uintptr_t>(def));
              ctrl = find_control(dialog, id);
            }
            // Enter on a disabled button is swallowed without a command; an id that has no control
            // still sends one.
            if (ctrl == nullptr || plat_is_window_enabled(ctrl))
              plat_send_message(dialog, WM_COMMAND, MAKEWPARAM(static_cast<uint16_t>(id), BN_CLICKED),
                                reinterpret_cast<LPARAM>(ctrl));
            handled = true;
            break;
          }
          case VK_ESCAPE: {
            HWND cancel = plat_get_dlg_item(dialog, IDCANCEL);
            if (cancel == nullptr || plat_is_window_enabled(cancel))
              plat_send_message(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), reinterpret_cast<LPARAM>(cancel));
            handled = true;
            break;
          }
          default:
            break;
        }
      } else if (msg.wParam != '\t' && msg.wParam != '\r' && msg.wParam != 27) {
        // A control that wants characters, such as an edit field, keeps plain typing, while
        // WM_SYSCHAR from Alt combinations is still tried as a mnemonic.
        bool wants_chars = (code & DLGC_WANTCHARS) != 0 && msg.message == WM_CHAR;
        if (!wants_chars && msg.wParam >= 0x20 && msg.wParam < 0x100)
          handled = mnemonic(dialog, static_cast<char>(msg.wParam));
      } else {
        handled = true;  // the key itself was the dialog's
      }
    }
  }
  if (!handled) {
    plat_translate_message(msg);
    plat_dispatch_message(msg);
  }
  return true;
}

// Looks at direct children only and returns the first with the id. A miss sets
// ERROR_CONTROL_ID_NOT_FOUND; use find_control for nested pages.
HWND plat_get_dlg_item(HWND dialog, int id) {
  auto g = lock();
  PlatWindow* w = live_locked(dialog);
  if (w == nullptr) {
    bad_window();
    return nullptr;
  }
  for (HWND c : w->children) {
    PlatWindow* cw = live_locked(c);
    if (cw != nullptr && static_cast<int>(cw->id) == id) return c;
  }
  plat_set_last_error(ERROR_CONTROL_ID_NOT_FOUND);
  return nullptr;
}

int plat_get_dlg_ctrl_id(HWND control) {
  auto g = lock();
  PlatWindow* w = live_locked(control);
  if (w == nullptr) {
    bad_window();
    return 0;
  }
  return static_cast<int>(w->id);
}

LRESULT plat_send_dlg_item_message(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam) {
  HWND c = plat_get_dlg_item(dialog, id);
  // A missing control gives 0, which looks like an answer of 0; only the last error tells them
  // apart.
  return c != nullptr ? plat_send_message(c, message, wparam, lparam) : 0;
}

bool plat_set_dlg_item_text(HWND dialog, int id, const char* text) {
  HWND c = plat_get_dlg_item(dialog, id);
  return c != nullptr && plat_set_window_text(c, text);
}

int plat_get_dlg_item_text(HWND dialog, int id, char* out, int size) {
  HWND c = plat_get_dlg_item(dialog, id);
  if (c == nullptr) {
    // The buffer is emptied, so a caller that ignores the result does not read stale text.
    if (out != nullptr && size > 0) out[0] = '\0';
    return 0;
  }
  return plat_get_window_text(c, out, size);
}

bool plat_set_dlg_item_int(HWND dialog, int id, UINT value, bool is_signed) {
  // The same bits read two ways: 0xFFFFFFFF is written as "-1" when signed and as "4294967295"
  // when not.
  std::string text = is_signed ? std::to_string(static_cast<int32_t>(value)) : std::to_string(value);
  return plat_set_dlg_item_text(dialog, id, text.c_str());
}

// Accepts spaces around one decimal number and nothing more. " -12 " read as signed gives -12 in
// the bits of a UINT; "12x", an empty text, or "-5" read as unsigned give 0 with *ok false.
UINT plat_get_dlg_item_int(HWND dialog, int id, bool* ok, bool is_signed) {
  if (ok != nullptr) *ok = false;
  HWND c = plat_get_dlg_item(dialog, id);
  if (c == nullptr) return 0;
  std::string text = plat_window_text(c);
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (is_signed && i < text.size() && text[i] == '-') {
    negative = true;
    ++i;
  }
  if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
  uint64_t v = 0;
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    v = v * 10 + static_cast<uint64_t>(text[i] - '0');
    // Checked after each digit, so v cannot grow far enough to overflow 64 bits. The negative
    // limit is one larger because int32_t reaches -2147483648.
    if (v > (is_signed ? (negative ? 2147483648ull : 2147483647ull) : 4294967295ull)) return 0;
  }
  while (i < text.size() && text[i] == ' ') ++i;
  if (i != text.size()) return 0;
  if (ok != nullptr) *ok = true;
  return negative ? static_cast<UINT>(-static_cast<int64_t>(v)) : static_cast<UINT>(v);
}

bool plat_check_dlg_button(HWND dialog, int id, UINT check) {
  HWND c = plat_get_dlg_item(dialog, id);
  if (c == nullptr) return false;
  plat_send_message(c, BM_SETCHECK, check, 0);
  return true;
}

UINT plat_is_dlg_button_checked(HWND dialog, int id) {
  // A missing control reads as 0, the same as BST_UNCHECKED.
  return static_cast<UINT>(plat_send_dlg_item_message(dialog, id, BM_GETCHECK, 0, 0));
}

bool plat_check_radio_button(HWND dialog, int first, int last, int check) {
  bool any = false;
  for (int id = first; id <= last; ++id) {
    HWND c = plat_get_dlg_item(dialog, id);
    if (c == nullptr) continue;
    any = true;
    // Each button in the range is set in turn, so a check id outside first to last clears them
    // all.
    plat_send_message(c, BM_SETCHECK, id == check ? BST_CHECKED : BST_UNCHECKED, 0);
  }
  return any;
}

HWND plat_next_dlg_tab_item(HWND dialog, HWND control, bool previous) {
  std::vector<HWND> order;
  {
    auto g = lock();
    if (live_locked(dialog) == nullptr) {
      bad_window();
      return nullptr;
    }
    tab_order_locked(dialog, true, order);
  }
  // With no tab stops the given control comes back, which is null when null was passed.
  if (order.empty()) return control;
  auto pos = std::find(order.begin(), order.end(), control);
  // A control that is not a tab stop, or null, starts from the end that the direction implies.
  if (pos == order.end()) return previous ? order.back() : order.front();
  size_t i = static_cast<size_t>(pos - order.begin());
  size_t n = order.size();
  // Adding n before subtracting keeps the unsigned index from going below 0: with three stops,
  // previous from 0 is (0 + 3 - 1) % 3 = 2.
  return order[previous ? (i + n - 1) % n : (i + 1) % n];
}

HWND plat_next_dlg_group_item(HWND dialog, HWND control, bool previous) {
  auto g = lock();
  PlatWindow* c = live_locked(control);
  if (live_locked(dialog) == nullptr || c == nullptr || c->parent == nullptr) return control;
  const auto& sib = c->parent->children;
  auto pos = std::find(sib.begin(), sib.end(), control);
  if (pos == sib.end()) return control;
  auto first = pos;
  // Walks back to the nearest control with WS_GROUP, the given control included, or to the first
  // sibling when none has it.
  while (first != sib.begin()) {
    PlatWindow* f = live_locked(*first);
    if (f != nullptr && (f->style & WS_GROUP) != 0) break;
    --first;
  }
  std::vector<HWND> group;
  for (auto it = first; it != sib.end(); ++it) {
    PlatWindow* w = live_locked(*it);
    if (w == nullptr) continue;
    if (it != first && (w->style & WS_GROUP) != 0) break;
    // The control itself is kept even when hidden or disabled, so that the search below finds its
    // place and the group is not empty.
    if (*it == control || ((w->style & WS_VISIBLE) != 0 && (w->style & WS_DISABLED) == 0)) group.push_back(*it);
  }
  auto at = std::find(group.begin(), group.end(), control);
  size_t i = static_cast<size_t>(at - group.begin());
  size_t n = group.size();
  return group[previous ? (i + n - 1) % n : (i + 1) % n];
}

bool plat_map_dialog_rect(HWND dialog, RECT& rect) {
  if (!plat_is_window(dialog)) return bad_window();
  // Each edge is converted and rounded on its own, rather than the position and the size.
  rect = {dlu_to_px_x(rect.left), dlu_to_px_y(rect.top), dlu_to_px_x(rect.right), dlu_to_px_y(rect.bottom)};
  return true;
}

int32_t plat_dialog_base_units() { return static_cast<int32_t>(MAKELPARAM(kPlatFontCharWidth, kPlatFontHeight)); }

// Builds a dialog template for the text, icon and buttons, runs it as a modal dialog with
// box_proc, and logs the outcome. Returns the chosen button's id, or 0 if the box could not be
// made.
int plat_message_box(HWND owner, const char* text, const char* caption, UINT type) {
  BoxButtons box;
  box.type = type;
  box.buttons = box_buttons(type);
  // MB_DEFBUTTON2 is 0x100 and gives index 1. An index past the last button is cut to the last
  // one, so MB_DEFBUTTON3 on an OK/Cancel box makes Cancel the default.
  size_t def = std::min<size_t>((type & MB_DEFMASK) >> 8, box.buttons.size() - 1);
  std::string body = text != nullptr ? text : "";
  int32_t widest = 0;  // pixels, as the font measures the line
  int lines = 1;
  // Measures the text line by line for the widest one. A text that ends in a newline counts an
  // empty last line.
  for (size_t start = 0;;) {
    size_t nl = body.find('\n', start);
    std::string_view line(body.data() + start, (nl == std::string::npos ? body.size() : nl) - start);
    widest = std::max(widest, text_width(line));
    if (nl == std::string::npos) break;
    ++lines;
    start = nl + 1;
  }
  // Sizes in dialog units: an average character is 4 across, a line 8 down.
  int16_t text_cx = static_cast<int16_t>(
      std::clamp<int32_t>((widest * 4 + kPlatFontCharWidth - 1) / kPlatFontCharWidth, 60, 800));
  int16_t text_cy = static_cast<int16_t>(std::clamp<int32_t>(lines * 8, 8, 2000));
  // The text starts 8 down and is followed by a gap of 12: three lines take 24, so the buttons
  // start at 44 and the box is 66 high.
  int16_t button_row = static_cast<int16_t>(text_cy + 20);
  // Each button takes 56 across, 50 for itself and 6 for the gap.
  int16_t buttons_cx = static_cast<int16_t>(box.buttons.size() * 56);
  bool icon = (type & MB_ICONMASK) != 0;
  // With an icon the text starts after the margin of 8, the icon's 20 and a gap of 6.
  int16_t left = icon ? 34 : 8;
  DlgTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT;
  // The wider of the text and the button row decides. A short text without an icon needs 8 + 60 +
  // 8 = 76, but two buttons need 112 + 16 = 128.
  t.cx = static_cast<int16_t>(std::max<int32_t>(left + text_cx + 8, buttons_cx + 16));
  t.cy = static_cast<int16_t>(button_row + 22);
  t.title = caption != nullptr ? caption : "Error";
  t.has_font = true;
  t.point_size = 8;
  t.face = "MS Shell Dlg";
  if (icon) {
    DlgItem it;
    it.style = WS_VISIBLE | SS_ICON;
    it.x = 8;
    it.y = 8;
    it.cx = 20;
    it.cy = 20;
    it.id = 20;
    it.cls = {DlgNameOrd::Kind::Ordinal, kDlgClassStatic, {}};
    uint16_t idi = 32513;  // IDI_HAND, then QUESTION, EXCLAMATION, ASTERISK
    // The icon flags count up in steps of 0x10: MB_ICONEXCLAMATION, 0x30, gives 32513 + 3 - 1 =
    // 32515.
    idi = static_cast<uint16_t>(idi + ((type & MB_ICONMASK) >> 4) - 1);
    it.title = {DlgNameOrd::Kind::Ordinal, idi, {}};
    t.items.push_back(it);
  }
  DlgItem label;
  // SS_NOPREFIX makes an "&" in the message show as itself instead of underlining the next letter.
  label.style = WS_VISIBLE | SS_LEFT | SS_NOPREFIX;
  label.x = left;
  label.y = 8;
  label.cx = text_cx;
  label.cy = text_cy;
  label.id = 0xFFFF;
  label.cls = {DlgNameOrd::Kind::Ordinal, kDlgClassStatic, {}};
  label.title = {DlgNameOrd::Kind::Text, 0, body};
  t.items.push_back(label);
  // The 3 is half of the gap that follows the last button, which centres the visible row: in a box
  // 128 wide two buttons start at 11 and 67 and end at 117, leaving 11 on both sides.
  int16_t x = static_cast<int16_t>((t.cx - buttons_cx) / 2 + 3);
  for (size_t i = 0; i < box.buttons.size(); ++i) {
    DlgItem b;
    // Only the first button starts a group, so the arrow keys move through the whole row.
    b.style = WS_VISIBLE | WS_TABSTOP | (i == 0 ? WS_GROUP : 0) | (i == def ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON);
    b.x = static_cast<int16_t>(x + i * 56);
    b.y = button_row;
    b.cx = 50;
    b.cy = 14;
    b.id = static_cast<uint32_t>(box.buttons[i]);
    b.cls = {DlgNameOrd::Kind::Ordinal, kDlgClassButton, {}};
    b.title = {DlgNameOrd::Kind::Text, 0, button_text(box.buttons[i])};
    t.items.push_back(b);
  }
  // The template goes through its byte form so that the box takes the same creation path as any
  // other dialog.
  std::vector<uint8_t> bytes = dlg_template_build(t);
  INT_PTR answer =
      plat_dialog_box_indirect(nullptr, bytes.data(), bytes.size(), owner, box_proc, reinterpret_cast<LPARAM>(&box));
  auto g = lock();
  UiEvent e;
  e.kind = UiEvent::Kind::MessageBox;
  e.from = owner;
  e.text = body;
  e.caption = t.title;
  e.type = type;
  // The log keeps the raw answer, including the -1 of a box that could not be made, while the
  // caller gets 0 for it.
  e.answer = static_cast<int>(answer);
  log_locked(std::move(e));
  return static_cast<int>(answer < 0 ? 0 : answer);
}

}  // namespace vorn::plat
