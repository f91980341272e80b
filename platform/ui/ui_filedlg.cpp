// The Open and Save As dialogs (see ui_filedlg.h).
//
// The dialog keeps, besides its controls: the open folder, the filter pairs
// (description, patterns) and the hook's child dialog. Every path it builds
// is the open folder and the typed name joined with "/", or the typed name
// when it is absolute; what exists is asked of the file layer
// (plat_file_is_directory), so the dialog sees the platform root as every
// other part of the system does.

#include "platform/ui/ui_filedlg.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "platform/fs/plat_dirlist.h"
#include "platform/fs/plat_file.h"
#include "platform/res/plat_dll.h"
#include "platform/ui/ui_controls_int.h"
#include "platform/ui/ui_dialog.h"

namespace vorn::plat {

using namespace ui;

namespace {

// Runs a modal file dialog over a caller's OPENFILENAMEA and writes the chosen path back into it.
// run_file_dialog checks the record, builds a FileDlg on its stack and a template in memory, then
// blocks until the dialog ends. Inside, filedlg_proc turns messages into calls: open_folder and
// fill_list refresh the list, press_ok checks the typed name and fills the record, and notify_hook
// tells the hook's child window. They all find the FileDlg through the window's DWLP_USER slot, so
// WM_INITDIALOG must store it first. The thread's error code is reset at the start of each run and
// tells a failure from a cancel.
thread_local uint32_t t_error = 0;

// State of one running dialog. It lives on run_file_dialog's stack and ofn points at the caller's
// record, so neither pointer may be kept after the dialog has ended.
struct FileDlg {
  OPENFILENAMEA* ofn = nullptr;
  bool save = false;
  std::string folder;
  // Kept without a leading dot, since press_ok puts one in; CDM_SETDEFEXT can replace it while the
  // dialog is open.
  std::string def_ext;
  // In the caller's order, which is also the order of the cmb1 entries, so a combo box index is an
  // index here. The combo box must stay unsorted for this to hold.
  std::vector<std::pair<std::string, std::string>> filters;
  // Null without OFN_ENABLEHOOK and until the child has been created; notify_hook then does
  // nothing.
  HWND hook = nullptr;
};

// Null until WM_INITDIALOG has stored the pointer, which is why the callers test it.
FileDlg* state_of(HWND dlg) { return reinterpret_cast<FileDlg*>(plat_window_long(dlg, DWLP_USER)); }

bool is_separator(char c) { return c == '/' || c == '\\'; }

// An absolute name replaces the folder altogether. A folder that already ends in a separator gets
// no second one: "/" and "a" give "/a", "/docs" and "a" give "/docs/a".
std::string join(const std::string& folder, const std::string& name) {
  if (plat_path_is_absolute(name) || folder.empty()) return name;
  return is_separator(folder.back()) ? folder + name : folder + "/" + name;
}

// A case-blind match of a name against one pattern with '*' and '?'.
bool glob(std::string_view pat, std::string_view name) {
  // star is the last '*' met and back the place in name where the text after it is being tried.
  // Remembering just the last one is enough, as a later '*' can absorb whatever an earlier one
  // would have.
  size_t p = 0, n = 0, star = std::string_view::npos, back = 0;
  while (n < name.size()) {
    if (p < pat.size() && (pat[p] == '?' || compare_nocase(pat.substr(p, 1), name.substr(n, 1)) == 0)) {
      ++p;
      ++n;
    } else if (p < pat.size() && pat[p] == '*') {
      star = p++;
      back = n;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last '*' takes one more character and the rest is retried. With "*.txt"
      // and "a.txt.txt", the pattern runs out after the first ".txt", so back moves on until the
      // second ".txt" matches to the end.
      p = star + 1;
      n = ++back;
    } else {
      return false;
    }
  }
  while (p < pat.size() && pat[p] == '*') ++p;
  // The name is used up here; pattern text still left over, other than trailing stars, means no
  // match.
  return p == pat.size();
}

// Tries the patterns between semicolons in turn: "*.txt;*.md" is cut at 5, then "*.md" is read
// from 6. An empty string accepts every name. Spaces around a semicolon are not trimmed and count
// as part of a pattern.
bool matches_filter(const std::string& patterns, const std::string& name) {
  if (patterns.empty()) return true;
  size_t start = 0;
  for (;;) {
    size_t semi = patterns.find(';', start);
    std::string one = patterns.substr(start, semi == std::string::npos ? std::string::npos : semi - start);
    // "*.*" is taken as every file, also names without a dot, which glob alone would refuse.
    if (glob(one, name) || one == "*.*") return true;
    if (semi == std::string::npos) return false;
    start = semi + 1;
  }
}

// Sends code to the hook's child and returns its answer, or 0 without a hook. Only press_ok uses
// the answer, for CDN_FILEOK.
LRESULT notify_hook(HWND dlg, UINT code) {
  FileDlg* fd = state_of(dlg);
  if (fd == nullptr || fd->hook == nullptr) return 0;
  OFNOTIFYA nm{};
  nm.lpOFN = fd->ofn;
  return notify_from(dlg, fd->hook, &nm.hdr, code);
}

// Rebuilds the list from the open folder and the selected file type; call it after either changes.
// The list box has no sorting style, so the order made here is the order shown.
void fill_list(HWND dlg) {
  FileDlg* fd = state_of(dlg);
  if (fd == nullptr) return;
  std::vector<std::string> names;
  plat_dir_names(fd->folder, names);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return compare_nocase(a, b) < 0; });
  // CB_GETCURSEL gives a negative value when nothing is selected, as with an empty filter list;
  // the patterns then stay empty and every file is listed.
  int type = static_cast<int>(plat_send_dlg_item_message(dlg, cmb1, CB_GETCURSEL, 0, 0));
  std::string patterns =
      type >= 0 && static_cast<size_t>(type) < fd->filters.size() ? fd->filters[static_cast<size_t>(type)].second : "";
  plat_send_dlg_item_message(dlg, lst1, LB_RESETCONTENT, 0, 0);
  for (const std::string& n : names) {
    // Folders skip the filter so that the user can still walk into them. The "/" added to their
    // text is what the lst1 handler later tells them by.
    bool dir = plat_file_is_directory(join(fd->folder, n)) == 1;
    if (!dir && !matches_filter(patterns, n)) continue;
    std::string shown = dir ? n + "/" : n;
    plat_send_dlg_item_message(dlg, lst1, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(shown.c_str()));
  }
  plat_set_dlg_item_text(dlg, stc4, ("Look in: " + fd->folder).c_str());
}

void open_folder(HWND dlg, const std::string& folder) {
  FileDlg* fd = state_of(dlg);
  if (fd == nullptr) return;
  // The folder is stored and listed before the hook is told, so a hook that answers with
  // CDM_GETFOLDERPATH gets the new folder.
  fd->folder = folder;
  fill_list(dlg);
  notify_hook(dlg, CDN_FOLDERCHANGE);
}

// A message box of the dialog asking or telling about path.
int ask(HWND dlg, const std::string& path, const char* what, UINT type) {
  std::string text = path + "\n" + what;
  return plat_message_box(dlg, text.c_str(), plat_window_text(dlg).c_str(), type);
}

// Copies text and its terminator into out of room bytes; false when it does not fit.
bool put_out(const std::string& text, char* out, uint32_t room) {
  // All or nothing: when text and terminator do not fit, out is left untouched, and press_ok can
  // put the needed size there instead.
  if (out == nullptr || room == 0 || text.size() + 1 > room) return false;
  text.copy(out, text.size());
  out[text.size()] = '\0';
  return true;
}

// Takes the typed name through folder change, default extension, flag checks and the hook, in that
// order. Each early return before the hook's answer leaves the dialog open and the caller's record
// unchanged by this function.
void press_ok(HWND dlg) {
  FileDlg* fd = state_of(dlg);
  if (fd == nullptr) return;
  OPENFILENAMEA& ofn = *fd->ofn;
  std::string name = plat_window_text(plat_get_dlg_item(dlg, edt1));
  if (name.empty()) return;
  // Trailing separators are dropped so that "docs/" and "docs" name the same folder; a lone "/" is
  // kept.
  std::string path = join(fd->folder, name);
  while (path.size() > 1 && is_separator(path.back())) path.pop_back();
  // kind is 1 for a folder and negative when nothing is there; the checks below take any value
  // from 0 up as existing.
  int kind = plat_file_is_directory(path);
  if (kind == 1 && path != fd->folder) {
    // Cleared first, so that the folder's name is not left as the file name when the hook hears of
    // the new folder.
    plat_set_dlg_item_text(dlg, edt1, "");
    open_folder(dlg, path);
    return;
  }
  // base is the index of the last path component: 6 for "/docs/a.txt", 0 for a path without a
  // separator.
  size_t base = path.find_last_of("/\\");
  base = base == std::string::npos ? 0 : base + 1;
  // The dot is looked for from base on, so "/v1.2/report" still counts as having no extension.
  // When opening, an existing file such as "Makefile" is taken as typed; when saving, the
  // extension is added even then.
  if (!fd->def_ext.empty() && path.find('.', base) == std::string::npos && kind != 1 &&
      (fd->save || plat_file_is_directory(path) < 0)) {
    path += "." + fd->def_ext;
    // Asked again because the checks below must judge the name with its extension; base stays
    // valid, as text was only added at the end.
    kind = plat_file_is_directory(path);
  }
  // Without its separator: "/docs/a.txt" gives "/docs", "/a.txt" gives "/", and a bare name gives
  // an empty string, which skips the folder check.
  std::string parent = base > 1 ? path.substr(0, base - 1) : std::string(base == 1 ? "/" : "");
  if ((ofn.Flags & OFN_PATHMUSTEXIST) != 0 && !parent.empty() && plat_file_is_directory(parent) != 1) {
    ask(dlg, path, "Path does not exist.\nCheck the path and try again.", MB_OK | MB_ICONWARNING);
    return;
  }
  if (!fd->save && (ofn.Flags & OFN_FILEMUSTEXIST) != 0 && kind < 0) {
    ask(dlg, path, "File not found.\nCheck the file name and try again.", MB_OK | MB_ICONWARNING);
    return;
  }
  if (!fd->save && (ofn.Flags & OFN_CREATEPROMPT) != 0 && kind < 0 &&
      ask(dlg, path, "This file does not exist.\nDo you want to create it?", MB_YESNO | MB_ICONQUESTION) != IDYES)
    return;
  if (fd->save && (ofn.Flags & OFN_OVERWRITEPROMPT) != 0 && kind >= 0 &&
      ask(dlg, path, "already exists.\nDo you want to replace it?", MB_YESNO | MB_ICONWARNING) != IDYES)
    return;
  // The hook is asked after all prompts and before the record is filled in; a non-zero answer
  // keeps the dialog open.
  if (notify_hook(dlg, CDN_FILEOK) != 0) return;
  if (!put_out(path, ofn.lpstrFile, ofn.nMaxFile)) {
    t_error = FNERR_BUFFERTOOSMALL;
    // The needed size includes the terminator and goes out low byte first: 300 is 0x012C, stored
    // as 0x2C, 0x01. It is capped at 0xFFFF to fit two bytes.
    size_t need = std::min<size_t>(path.size() + 1, 0xFFFF);
    if (ofn.lpstrFile != nullptr && ofn.nMaxFile >= 2) {
      ofn.lpstrFile[0] = static_cast<char>(need & 0xFF);
      ofn.lpstrFile[1] = static_cast<char>(need >> 8);
    }
    // Ends with the same result as a cancel; t_error is what tells the caller the difference.
    plat_end_dialog(dlg, 0);
    return;
  }
  ofn.nFileOffset = static_cast<uint16_t>(std::min<size_t>(base, 0xFFFF));
  size_t dot = path.find('.', base);
  size_t last_dot = path.rfind('.');
  // The index just after the last dot: 8 for "/docs/a.txt". Without a dot in the last component it
  // is the path's length, so it points at the terminator.
  ofn.nFileExtension =
      static_cast<uint16_t>(std::min<size_t>(dot == std::string::npos ? path.size() : last_dot + 1, 0xFFFF));
  if (ofn.lpstrFileTitle != nullptr && ofn.nMaxFileTitle > 0)
    copy_text_out(path.substr(base), ofn.lpstrFileTitle,
                  static_cast<int>(std::min<uint32_t>(ofn.nMaxFileTitle, INT32_MAX)));
  int type = static_cast<int>(plat_send_dlg_item_message(dlg, cmb1, CB_GETCURSEL, 0, 0));
  // The record counts filters from 1, the combo box from 0.
  if (type >= 0) ofn.nFilterIndex = static_cast<uint32_t>(type) + 1;
  if (plat_is_dlg_button_checked(dlg, chx1) == BST_CHECKED) {
    ofn.Flags |= OFN_READONLY;
  } else {
    ofn.Flags &= ~OFN_READONLY;
  }
  plat_end_dialog(dlg, 1);
}

// Answers a CDM_* message: text copied into the caller's buffer of size
// bytes; the size the whole text needs, terminator included.
LRESULT answer_text(HWND dlg, const std::string& text, WPARAM size, LPARAM out) {
  // The size is clamped before the cast, since a large WPARAM would turn into a negative int.
  copy_text_out(text, reinterpret_cast<char*>(out), static_cast<int>(std::min<WPARAM>(size, INT32_MAX)));
  LRESULT need = static_cast<LRESULT>(text.size() + 1);
  // A dialog procedure's return value mainly says that the message was handled; the sender's
  // answer is taken from DWLP_MSGRESULT, so the size must be put there too.
  plat_set_window_long(dlg, DWLP_MSGRESULT, need);
  return need;
}

// A script's "folder:" step.
void folder_step(HWND dlg, const std::string& path) {
  // The path is used as given, not joined to the open folder.
  if (plat_file_is_directory(path) == 1) {
    open_folder(dlg, path);
  } else {
    ask(dlg, path, "Path does not exist.", MB_OK | MB_ICONWARNING);
  }
}

// A script entry that is one path: typed into the name field, then OK.
void entry_filter(std::string& entry) {
  // An entry with a semicolon is already a list of steps and is left alone.
  if (entry.find(';') != std::string::npos) return;
  // A drive needs a letter, a colon, and then the end or a separator: "C:" and "C:/a" count, "C:a"
  // does not. "/a/b.txt" becomes "text:1152:/a/b.txt;1", 1152 being edt1.
  bool drive = entry.size() > 1 && entry[1] == ':' && std::isalpha(static_cast<unsigned char>(entry[0])) &&
               (entry.size() == 2 || is_separator(entry[2]));
  if (!entry.empty() && (is_separator(entry[0]) || drive)) entry = "text:" + std::to_string(edt1) + ":" + entry + ";1";
}

INT_PTR filedlg_proc(HWND dlg, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case WM_INITDIALOG: {
      // Must come first: the calls below, and any message the hook sends back while it is being
      // created, reach the state through this slot.
      plat_set_window_long(dlg, DWLP_USER, lp);
      {
        // The lock covers just the two pointer writes. It is a plain mutex that must not be held
        // while messages are sent, so this block closes before the controls are filled.
        auto g = lock();
        PlatWindow* w = live_locked(dlg);
        if (w != nullptr && w->dialog) {
          w->dialog->entry_filter = entry_filter;
          w->dialog->folder_step = folder_step;
        }
      }
      FileDlg* fd = reinterpret_cast<FileDlg*>(lp);
      OPENFILENAMEA& ofn = *fd->ofn;
      for (const auto& f : fd->filters)
        plat_send_dlg_item_message(dlg, cmb1, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(f.first.c_str()));
      uint32_t index = ofn.nFilterIndex > 0 ? ofn.nFilterIndex - 1 : 0;
      // An index past the last filter falls back to the first one. The selection has to be made
      // before open_folder, which filters the list by it.
      plat_send_dlg_item_message(dlg, cmb1, CB_SETCURSEL, index < fd->filters.size() ? index : 0, 0);
      std::string initial =
          ofn.lpstrFile != nullptr ? std::string(ofn.lpstrFile, strnlen(ofn.lpstrFile, ofn.nMaxFile)) : "";
      // Only the last component goes into the name field; run_file_dialog has used the folder part
      // where no initial folder was given.
      size_t cut = initial.find_last_of("/\\");
      plat_set_dlg_item_text(dlg, edt1, (cut == std::string::npos ? initial : initial.substr(cut + 1)).c_str());
      if ((ofn.Flags & OFN_HIDEREADONLY) != 0) plat_show_window(plat_get_dlg_item(dlg, chx1), SW_HIDE);
      if ((ofn.Flags & OFN_READONLY) != 0) plat_check_dlg_button(dlg, chx1, BST_CHECKED);
      // The hook's window is an empty child, made before the first open_folder so that the hook
      // hears CDN_FOLDERCHANGE for the starting folder and CDN_INITDONE after it.
      if ((ofn.Flags & OFN_ENABLEHOOK) != 0) {
        DlgTemplate t;
        t.style = WS_CHILD | WS_VISIBLE | DS_CONTROL | DS_3DLOOK | WS_CLIPSIBLINGS;
        std::vector<uint8_t> bytes = dlg_template_build(t);
        fd->hook = plat_create_dialog_indirect(ofn.hInstance, bytes.data(), bytes.size(), dlg,
                                               reinterpret_cast<DLGPROC>(ofn.lpfnHook), reinterpret_cast<LPARAM>(&ofn));
      }
      open_folder(dlg, fd->folder);
      notify_hook(dlg, CDN_INITDONE);
      return 1;
    }
    case WM_COMMAND:
      switch (LOWORD(wp)) {
        case IDOK:
          press_ok(dlg);
          return 1;
        case IDCANCEL:
          plat_end_dialog(dlg, 0);
          return 1;
        case lst1:
          if (HIWORD(wp) == LBN_SELCHANGE || HIWORD(wp) == LBN_DBLCLK) {
            HWND list = plat_get_dlg_item(dlg, lst1);
            auto i = plat_send_message(list, LB_GETCURSEL, 0, 0);
            if (i < 0) return 1;
            // Sized without the terminator; the one LB_GETTEXT writes lands on the string's own
            // closing NUL.
            std::string item(static_cast<size_t>(plat_send_message(list, LB_GETTEXTLEN, static_cast<WPARAM>(i), 0)),
                             '\0');
            plat_send_message(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(item.data()));
            bool dir = !item.empty() && item.back() == '/';
            if (dir) item.pop_back();
            // A double click on a folder opens it and ends here. A single click on one leaves the
            // typed name as it is but still tells the hook.
            if (HIWORD(wp) == LBN_DBLCLK && dir) {
              FileDlg* fd = state_of(dlg);
              if (fd != nullptr) open_folder(dlg, join(fd->folder, item));
              return 1;
            }
            if (!dir) plat_set_dlg_item_text(dlg, edt1, item.c_str());
            notify_hook(dlg, CDN_SELCHANGE);
            // The name field was set just above, so this acts as if the name had been typed and OK
            // pressed.
            if (HIWORD(wp) == LBN_DBLCLK) press_ok(dlg);
          }
          return 1;
        case cmb1:
          if (HIWORD(wp) == CBN_SELCHANGE) {
            fill_list(dlg);
            notify_hook(dlg, CDN_TYPECHANGE);
          }
          return 1;
        default:
          return 0;
      }
    case CDM_GETSPEC:
      return answer_text(dlg, plat_window_text(plat_get_dlg_item(dlg, edt1)), wp, lp);
    case CDM_GETFILEPATH: {
      FileDlg* fd = state_of(dlg);
      std::string name = plat_window_text(plat_get_dlg_item(dlg, edt1));
      // The name as typed, joined to the folder; the default extension is not added until OK is
      // pressed.
      return answer_text(dlg, fd != nullptr ? join(fd->folder, name) : name, wp, lp);
    }
    case CDM_GETFOLDERPATH: {
      FileDlg* fd = state_of(dlg);
      return answer_text(dlg, fd != nullptr ? fd->folder : std::string(), wp, lp);
    }
    case CDM_SETCONTROLTEXT:
      plat_set_dlg_item_text(dlg, static_cast<int>(wp), reinterpret_cast<const char*>(lp));
      return 1;
    case CDM_HIDECONTROL:
      plat_show_window(plat_get_dlg_item(dlg, static_cast<int>(wp)), SW_HIDE);
      return 1;
    case CDM_SETDEFEXT: {
      FileDlg* fd = state_of(dlg);
      // A null text removes the default extension.
      if (fd != nullptr) fd->def_ext = lp != 0 ? reinterpret_cast<const char*>(lp) : "";
      return 1;
    }
    default:
      return 0;
  }
}

DlgItem item(uint16_t cls, const char* text, uint32_t style, int16_t x, int16_t y, int16_t cx, int16_t cy, int id) {
  DlgItem it;
  it.style = WS_VISIBLE | style;
  it.x = x;
  it.y = y;
  it.cx = cx;
  it.cy = cy;
  it.id = static_cast<uint32_t>(id);
  it.cls = {DlgNameOrd::Kind::Ordinal, cls, {}};
  it.title = {DlgNameOrd::Kind::Text, 0, text};
  return it;
}

// Returns true only when press_ok ended the dialog with 1. The checks up front fail before any
// window exists, each with its own error code.
bool run_file_dialog(OPENFILENAMEA& ofn, bool save) {
  t_error = 0;
  if (ofn.lStructSize != sizeof(OPENFILENAMEA) && ofn.lStructSize != OPENFILENAME_SIZE_VERSION_400A) {
    t_error = CDERR_STRUCTSIZE;
    return false;
  }
  if ((ofn.Flags & OFN_ENABLETEMPLATEHANDLE) != 0) {
    t_error = CDERR_NOTEMPLATE;
    return false;
  }
  if ((ofn.Flags & OFN_ENABLETEMPLATE) != 0) {
    t_error = CDERR_FINDRESFAILURE;
    return false;
  }
  if ((ofn.Flags & OFN_ENABLEHOOK) != 0 && ofn.lpfnHook == nullptr) {
    t_error = CDERR_NOHOOK;
    return false;
  }
  if (ofn.lpstrFile == nullptr || ofn.nMaxFile == 0) {
    t_error = CDERR_INITIALIZATION;
    return false;
  }
  FileDlg fd;
  fd.ofn = &ofn;
  fd.save = save;
  if (ofn.lpstrDefExt != nullptr) fd.def_ext = ofn.lpstrDefExt;
  // The filter: pairs of texts, each ended by a NUL, the list by a second NUL.
  for (const char* p = ofn.lpstrFilter; p != nullptr && *p != '\0';) {
    std::string desc = p;
    p += desc.size() + 1;
    std::string pat = p;
    fd.filters.emplace_back(std::move(desc), pat);
    // An empty pattern means p is already on the list's closing NUL; stepping on would read past
    // the end. The pair is kept and accepts every file.
    if (pat.empty()) break;
    p += pat.size() + 1;
  }
  std::string initial(ofn.lpstrFile, strnlen(ofn.lpstrFile, ofn.nMaxFile));
  size_t cut = initial.find_last_of("/\\");
  // The caller's initial folder wins over the folder part of lpstrFile, and the current folder
  // comes last.
  if (ofn.lpstrInitialDir != nullptr && *ofn.lpstrInitialDir != '\0') {
    fd.folder = ofn.lpstrInitialDir;
  } else if (cut != std::string::npos) {
    // At least one character is kept, so "/a.txt" with its cut at 0 gives "/" and not an empty
    // folder.
    fd.folder = initial.substr(0, std::max<size_t>(cut, 1));
  } else {
    fd.folder = plat_file_current_dir_in_root();
  }
  DlgTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER | DS_SETFONT | DS_3DLOOK;
  t.cx = 280;
  t.cy = 164;
  t.title = ofn.lpstrTitle != nullptr ? ofn.lpstrTitle : (save ? "Save As" : "Open");
  t.has_font = true;
  t.point_size = 8;
  t.face = "MS Shell Dlg";
  t.items.push_back(item(kDlgClassStatic, "Look in:", SS_LEFT | SS_NOPREFIX, 7, 6, 266, 8, stc4));
  t.items.push_back(item(kDlgClassListBox, "", LBS_NOTIFY | LBS_NOINTEGRALHEIGHT | WS_BORDER | WS_VSCROLL | WS_TABSTOP,
                         7, 18, 266, 86, lst1));
  t.items.push_back(item(kDlgClassStatic, "File &name:", SS_LEFT, 7, 110, 50, 8, stc3));
  t.items.push_back(item(kDlgClassEdit, "", ES_AUTOHSCROLL | WS_BORDER | WS_TABSTOP, 60, 108, 150, 12, edt1));
  t.items.push_back(item(kDlgClassStatic, "Files of &type:", SS_LEFT, 7, 128, 50, 8, stc2));
  t.items.push_back(item(kDlgClassComboBox, "", CBS_DROPDOWNLIST | WS_VSCROLL | WS_TABSTOP, 60, 126, 150, 100, cmb1));
  t.items.push_back(item(kDlgClassButton, "Open as &read-only", BS_AUTOCHECKBOX | WS_TABSTOP, 60, 144, 100, 10, chx1));
  t.items.push_back(
      item(kDlgClassButton, save ? "&Save" : "&Open", BS_DEFPUSHBUTTON | WS_TABSTOP, 222, 107, 50, 14, IDOK));
  t.items.push_back(item(kDlgClassButton, "Cancel", BS_PUSHBUTTON | WS_TABSTOP, 222, 125, 50, 14, IDCANCEL));
  if ((ofn.Flags & OFN_SHOWHELP) != 0)
    t.items.push_back(item(kDlgClassButton, "&Help", BS_PUSHBUTTON | WS_TABSTOP, 222, 143, 50, 14, pshHelp));
  std::vector<uint8_t> bytes = dlg_template_build(t);
  // Blocks until the dialog has ended, which is what lets the window hold a pointer to the local
  // fd.
  INT_PTR r = plat_dialog_box_indirect(ofn.hInstance, bytes.data(), bytes.size(), ofn.hwndOwner, filedlg_proc,
                                       reinterpret_cast<LPARAM>(&fd));
  // A negative result means the dialog failed to run; 0 is a cancel or the short buffer, whose
  // code press_ok has already set.
  if (r < 0) t_error = CDERR_DIALOGFAILURE;
  return r == 1;
}

}  // namespace

bool plat_get_open_file_name(OPENFILENAMEA& ofn) { return run_file_dialog(ofn, false); }

bool plat_get_save_file_name(OPENFILENAMEA& ofn) { return run_file_dialog(ofn, true); }

// Has to be asked on the thread that ran the dialog, and before that thread runs another, which
// resets the code.
uint32_t plat_comm_dlg_error() { return t_error; }

}  // namespace vorn::plat
