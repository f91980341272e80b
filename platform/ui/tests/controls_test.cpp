// The controls as state machines, headless: for each control a table of
// messages and input, each row with the answer, the state the control is in
// afterwards (read with the driver's reads, as a renderer would) and the
// notifications its parent was sent, in order.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_window.h"

namespace vorn::plat {
namespace {

// A row whose ret is this value has its answer left unchecked by run(); the state and the
// notifications are still compared.
constexpr LRESULT kAny = static_cast<LRESULT>(0x7EADBEEF);

// The parent: refuses one notification code when asked, fills callback texts.
UINT g_refuse = 0;
// Serves as the parent of the controls in these tests. It handles WM_NOTIFY itself and leaves the
// rest, WM_COMMAND included, to the default procedure, so button, edit, list box and combo
// notifications are seen only through the log.
LRESULT parent_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_NOTIFY) {
    // Each WM_NOTIFY structure begins with an NMHDR, so the code can be read first and lp cast to
    // the larger type once the code is known.
    auto* hdr = reinterpret_cast<NMHDR*>(lp);
    // A nonzero answer vetoes the "changing" kind of notification. With g_refuse at 0 nothing is
    // vetoed, because the codes that arrive by WM_NOTIFY are nonzero.
    if (hdr->code == g_refuse) return 1;
    if (hdr->code == LVN_GETDISPINFOA) {
      auto* di = reinterpret_cast<NMLVDISPINFOA*>(lp);
      // The text is built from the item index, so item 2 gets "cb2" and a test can tell which item
      // was asked for.
      std::string t = "cb" + std::to_string(di->item.iItem);
      // std::string::copy writes no terminator, which is why the next line adds it.
      t.copy(di->item.pszText, t.size());
      di->item.pszText[t.size()] = '\0';
    }
    if (hdr->code == TTN_GETDISPINFOA) {
      auto* di = reinterpret_cast<NMTTDISPINFOA*>(lp);
      // A string literal outlives this call, so the tooltip can still read the pointer after the
      // procedure has returned.
      di->lpszText = const_cast<char*>("asked");
    }
    // Zero lets a pending change go ahead. For LVN_DELETEALLITEMS it also means that the parent
    // still wants one LVN_DELETEITEM per item, which the last list view row counts on.
    return 0;
  }
  return plat_def_window_proc(w, m, wp, lp);
}

// Owns the parent window for one test and runs that test's rows. Construct it first: child() needs
// the parent, and the destructor takes the parent down when the test ends.
struct Table {
  Table() {
    // The static initializer registers the class once per process, however many Table objects the
    // tests create.
    static const ATOM atom = [] {
      WNDCLASSEXA c{};
      c.cbSize = sizeof c;
      c.lpfnWndProc = parent_proc;
      c.lpszClassName = "ControlTestParent";
      return plat_register_class(c);
    }();
    // EXPECT and not ASSERT, because the ASSERT macros return from the function and cannot be used
    // in a constructor.
    EXPECT_NE(atom, 0);
    parent = plat_create_window(0, "ControlTestParent", "", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 400, 300, nullptr,
                                nullptr, nullptr, nullptr);
    // Cleared here and in the destructor, since the variable is global and a veto left set would
    // reach into the next test.
    g_refuse = 0;
  }
  ~Table() {
    plat_destroy_window(parent);
    g_refuse = 0;
  }
  // Takes r as edges and turns it into position and size: {0, 30, 80, 50} becomes an 80 by 20
  // window at (0, 30). The id travels in the menu argument, as Win32 does for child windows, and
  // is the number seen after WM_COMMAND notifications, such as "BN_CLICKED 10".
  HWND child(const char* cls, uint32_t style, int id, RECT r = {10, 10, 210, 160}, const char* text = "") {
    return plat_create_window(0, cls, text, WS_CHILD | WS_VISIBLE | style, r.left, r.top, r.right - r.left,
                              r.bottom - r.top, parent, reinterpret_cast<HMENU>(static_cast<uintptr_t>(id)), nullptr,
                              nullptr);
  }

  // One step of a test. The steps of a table share their controls, so each row starts from the
  // state the row before it left; moving or removing a row changes what the later ones must
  // expect.
  struct Row {
    const char* what;
    // Called when run() reaches the row, not when the table is built, so it may capture the test's
    // local variables by reference.
    std::function<LRESULT()> act;
    LRESULT ret;
    std::string state;
    // The complete list in order: an empty one asserts that the step sent no notification at all.
    std::vector<std::string> notes;
  };

  // Runs the rows: each row's answer, then the state as render() writes it,
  // then the notifications as names() calls them.
  void run(const std::vector<Row>& rows, const std::function<std::string()>& render,
           const std::map<UINT, const char*>& names) {
    for (const Row& r : rows) {
      // The log is restarted for each row, so notifications sent while the controls were being
      // created are not charged to the first row.
      ui_log_start();
      LRESULT got = r.act();
      // Taken before render() is called below, so reading the state cannot add to the row's
      // notifications.
      std::vector<UiEvent> log = ui_log_take();
      ui_log_stop();
      if (r.ret != kAny) {
        EXPECT_EQ(got, r.ret) << r.what;
      }
      EXPECT_EQ(render(), r.state) << r.what;
      std::vector<std::string> notes;
      for (const UiEvent& e : log) {
        // A code without a name is written as a signed number instead of being dropped, so an
        // unexpected notification makes the row fail visibly.
        auto it = names.find(e.code);
        std::string n = it != names.end() ? it->second : std::to_string(static_cast<int>(e.code));
        // WM_COMMAND notifications carry the control's id, which tells apart two controls of one
        // kind: "EN_KILLFOCUS 40" and then "EN_SETFOCUS 41".
        if (e.kind == UiEvent::Kind::Command) n += " " + std::to_string(e.id);
        // An item of -1 means that the notification concerns no item, and no number is added: a
        // click on empty space would read just "NM_CLICK".
        if (e.kind == UiEvent::Kind::Notify && e.item != -1) n += " " + std::to_string(e.item);
        // A column click has no item but does have a column, so the sub-item is shown in its
        // place: "COLUMNCLICK 1".
        if (e.kind == UiEvent::Kind::Notify && e.item == -1 && e.subitem >= 0) n += " " + std::to_string(e.subitem);
        // Shown only when a state bit is involved. Selecting item 1 gives "ITEMCHANGING 1 0->2",
        // while a change of its text gives "ITEMCHANGING 1" alone.
        if (e.kind == UiEvent::Kind::Notify && (e.old_state != 0 || e.new_state != 0))
          n += " " + std::to_string(e.old_state) + "->" + std::to_string(e.new_state);
        notes.push_back(n);
      }
      // Comparing whole vectors checks the number and the order of the notifications along with
      // their names.
      EXPECT_EQ(notes, r.notes) << r.what;
    }
  }

  HWND parent = nullptr;
};

LRESULT send(HWND w, UINT m, WPARAM wp = 0, LPARAM lp = 0) { return plat_send_message(w, m, wp, lp); }
LPARAM txt(const char* s) { return reinterpret_cast<LPARAM>(s); }

// Empty strings keep their place: {"A", ""} gives "A,", and three empty strings give ",,". The
// expected states rely on this to show empty cells and parts.
std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
  return out;
}

TEST(ControlTable, Buttons) {
  Table t;
  HWND check = t.child("Button", BS_AUTOCHECKBOX | WS_TABSTOP, 10, {0, 0, 80, 20}, "&Check");
  HWND tri = t.child("Button", BS_AUTO3STATE, 11, {0, 30, 80, 50});
  // WS_GROUP opens a radio group, and the following radio buttons without that style belong to it.
  // The order of creation therefore matters here.
  HWND r1 = t.child("Button", BS_AUTORADIOBUTTON | WS_GROUP, 20, {0, 60, 80, 80});
  HWND r2 = t.child("Button", BS_AUTORADIOBUTTON, 21, {0, 90, 80, 110});
  HWND r3 = t.child("Button", BS_AUTORADIOBUTTON, 22, {0, 120, 80, 140});
  HWND push = t.child("Button", BS_PUSHBUTTON, 30, {100, 0, 180, 20});
  // One digit each for check, tri, r1, r2 and r3, where 0 is unchecked, 1 checked and 2
  // indeterminate. "02010" reads as tri indeterminate and r2 checked.
  auto state = [&] {
    std::string s;
    for (HWND b : {check, tri, r1, r2, r3}) {
      UiButtonState st;
      ui_button_state(b, st);
      s += std::to_string(st.check);
    }
    // Checking an automatic radio button gives it WS_TABSTOP and takes the style from the others
    // in its group. r2 is created without it, gains it when clicked and loses it when r3 is
    // clicked.
    s += (plat_window_long(r2, GWL_STYLE) & WS_TABSTOP) != 0 ? " r2-tab" : "";
    return s;
  };
  std::map<UINT, const char*> names{{BN_CLICKED, "BN_CLICKED"}};
  // The three-state row clicks twice, taking tri from 0 to 1 to 2, and so expects two BN_CLICKED.
  // The first BM_SETCHECK sends none: only clicks, real ones or BM_CLICK, notify the parent.
  t.run(
      {
          {"BM_SETCHECK sets silently", [&] { return send(check, BM_SETCHECK, BST_CHECKED); }, 0, "10000", {}},
          {"a click flips an automatic check box",
           [&] { return LRESULT{ui_drive_click(check)}; },
           1,
           "00000",
           {"BN_CLICKED 10"}},
          {"BM_GETCHECK reads it", [&] { return send(check, BM_GETCHECK); }, BST_UNCHECKED, "00000", {}},
          {"three states in turn",
           [&] { return LRESULT{ui_drive_click(tri) && ui_drive_click(tri)}; },
           1,
           "02000",
           {"BN_CLICKED 11", "BN_CLICKED 11"}},
          {"a radio click checks it and unchecks its group",
           [&] { return LRESULT{ui_drive_click(r2)}; },
           1,
           "02010 r2-tab",
           {"BN_CLICKED 21"}},
          {"another radio of the group", [&] { return LRESULT{ui_drive_click(r3)}; }, 1, "02001", {"BN_CLICKED 22"}},
          {"BM_CLICK on a push button", [&] { return send(push, BM_CLICK); }, 0, "02001", {"BN_CLICKED 30"}},
          {"a disabled button ignores clicks",
           [&] {
             // The button stays disabled from here on, also in the next row. Neither BM_CLICK nor
             // the driven click may notify; the expected 1 is the driver's own answer and does not
             // mean that the button took the click.
             plat_enable_window(push, false);
             send(push, BM_CLICK);
             return LRESULT{ui_drive_click(push)};
           },
           1,
           "02001",
           {}},
          {"BM_SETSTYLE makes it the default button",
           [&] {
             send(push, BM_SETSTYLE, BS_DEFPUSHBUTTON, 1);
             // The answer to WM_GETDLGCODE is a set of flags, so the one of interest is masked out
             // before it is compared.
             return send(push, WM_GETDLGCODE) & DLGC_DEFPUSHBUTTON;
           },
           DLGC_DEFPUSHBUTTON,
           "02001",
           {}},
      },
      state, names);
}

TEST(ControlTable, Edit) {
  Table t;
  HWND edit = t.child("Edit", ES_AUTOHSCROLL | WS_TABSTOP, 40, {0, 0, 200, 20});
  HWND number = t.child("Edit", ES_NUMBER, 41, {0, 30, 200, 50});
  // Writes the first field as text, selection, "mod" and "ro", then the number field's text after
  // the bar. "abcd 4-4 mod | " is a changed field with the caret at its end and an empty number
  // field.
  auto state = [&] {
    UiEditState e, n;
    ui_edit_state(edit, e);
    ui_edit_state(number, n);
    return e.text + " " + std::to_string(e.sel_start) + "-" + std::to_string(e.sel_end) + (e.modified ? " mod" : "") +
           (e.read_only ? " ro" : "") + " | " + n.text;
  };
  std::map<UINT, const char*> names{{EN_CHANGE, "EN_CHANGE"},
                                    {EN_UPDATE, "EN_UPDATE"},
                                    {EN_MAXTEXT, "EN_MAXTEXT"},
                                    {EN_SETFOCUS, "EN_SETFOCUS"},
                                    {EN_KILLFOCUS, "EN_KILLFOCUS"}};
  // Focus notifications appear only when focus moves: EN_SETFOCUS 40 comes with the first typing
  // and not again until the last row, where typing into field 41 first sends EN_KILLFOCUS 40. In
  // that row the "a" of "12a3" is dropped without notice, leaving three EN_UPDATE and EN_CHANGE
  // pairs for three digits.
  t.run(
      {
          {"WM_SETTEXT replaces the text",
           [&] { return send(edit, WM_SETTEXT, 0, txt("hello")); },
           1,
           "hello 0-0 | ",
           {"EN_UPDATE 40", "EN_CHANGE 40"}},
          {"EM_SETSEL with -1 selects to the end", [&] { return send(edit, EM_SETSEL, 2, -1); }, 0, "hello 2-5 | ", {}},
          {"EM_GETSEL answers both ends", [&] { return send(edit, EM_GETSEL); }, MAKELRESULT(2, 5), "hello 2-5 | ", {}},
          {"typing replaces the selection",
           [&] {
             // The caret is put at the end with nothing selected, yet the field ends up empty: the
             // driver's typing replaces the whole old text, here with nothing. That is one edit,
             // so one EN_UPDATE and EN_CHANGE pair.
             send(edit, EM_SETSEL, 5, 5);
             return LRESULT{ui_drive_type(edit, "") && true};
           },
           1,
           " 0-0 mod | ",
           {"EN_SETFOCUS 40", "EN_UPDATE 40", "EN_CHANGE 40"}},
          {"the limit keeps typing short",
           [&] {
             // Four of the six characters fit, each with its own EN_UPDATE and EN_CHANGE; "e" and
             // "f" bring one EN_MAXTEXT each. That makes ten notifications, and the driver still
             // answers 1 although the text was cut short.
             send(edit, EM_LIMITTEXT, 4);
             return LRESULT{ui_drive_type(edit, "abcdef")};
           },
           1,
           "abcd 4-4 mod | ",
           {"EN_UPDATE 40", "EN_CHANGE 40", "EN_UPDATE 40", "EN_CHANGE 40", "EN_UPDATE 40", "EN_CHANGE 40",
            "EN_UPDATE 40", "EN_CHANGE 40", "EN_MAXTEXT 40", "EN_MAXTEXT 40"}},
          {"WM_SETTEXT ignores the limit and clears the changed mark",
           [&] { return send(edit, WM_SETTEXT, 0, txt("longer than four")); },
           1,
           "longer than four 0-0 | ",
           {"EN_UPDATE 40", "EN_CHANGE 40"}},
          {"a read-only field refuses typing",
           [&] {
             send(edit, EM_SETREADONLY, 1);
             // An end of -1 selects to the end of the text, here 0-16. The selection survives the
             // refused typing, which shows that the field was not touched.
             send(edit, EM_SETSEL, 0, -1);
             return LRESULT{ui_drive_type(edit, "x")};
           },
           1,
           "longer than four 0-16 ro | ",
           {}},
          {"but takes EM_REPLACESEL (which keeps the limit too)",
           [&] {
             // A limit of 0 lifts the limit of 4 set earlier, which would otherwise apply to
             // EM_REPLACESEL too.
             send(edit, EM_LIMITTEXT, 0);
             send(edit, EM_SETSEL, 0, 6);
             // Replaces "longer" with "wid" and leaves the caret behind it, at 3. The wParam of 1
             // makes the edit undoable, which the EM_UNDO row after this one needs.
             return send(edit, EM_REPLACESEL, 1, txt("wid"));
           },
           0,
           "wid than four 3-3 mod ro | ",
           {"EN_UPDATE 40", "EN_CHANGE 40"}},
          {"EM_UNDO undoes it",
           [&] { return send(edit, EM_UNDO); },
           1,
           "longer than four 0-16 mod ro | ",
           {"EN_UPDATE 40", "EN_CHANGE 40"}},
          {"copy and paste through the clipboard",
           [&] {
             // Read-only has to go first, because a read-only field does not accept WM_PASTE.
             send(edit, EM_SETREADONLY, 0);
             send(edit, EM_SETSEL, 0, 6);
             send(edit, WM_COPY);
             // The caret goes to the end of the 16 characters, so the paste appends the six copied
             // ones and leaves it at 22. Only the paste changes text, hence a single pair of
             // notifications for the whole row.
             send(edit, EM_SETSEL, 16, 16);
             return send(edit, WM_PASTE);
           },
           0,
           "longer than fourlonger 22-22 mod | ",
           {"EN_UPDATE 40", "EN_CHANGE 40"}},
          {"ES_NUMBER takes digits only",
           [&] { return LRESULT{ui_drive_type(number, "12a3")}; },
           1,
           "longer than fourlonger 22-22 mod | 123",
           {"EN_KILLFOCUS 40", "EN_SETFOCUS 41", "EN_UPDATE 41", "EN_CHANGE 41", "EN_UPDATE 41", "EN_CHANGE 41",
            "EN_UPDATE 41", "EN_CHANGE 41"}},
      },
      state, names);
}

TEST(ControlTable, ListBox) {
  Table t;
  // LBS_NOTIFY is what makes a list box report to its parent; without it the click rows would log
  // nothing.
  HWND one = t.child("ListBox", LBS_NOTIFY | LBS_SORT | WS_VSCROLL, 50, {0, 0, 150, 50});  // three rows show
  HWND many = t.child("ListBox", LBS_NOTIFY | LBS_MULTIPLESEL | LBS_USETABSTOPS, 51, {200, 0, 350, 100});
  // The first box is written as items, selection and top row, the second as one digit per item:
  // "101" means that items 0 and 2 are selected. A selection of -1 means none.
  auto state = [&] {
    UiListBoxState a, b;
    ui_listbox_state(one, a);
    ui_listbox_state(many, b);
    std::string sel;
    for (bool s : b.selected) sel += s ? "1" : "0";
    return join(a.items) + " sel=" + std::to_string(a.cur_sel) + " top=" + std::to_string(a.top) + " | " + sel;
  };
  std::map<UINT, const char*> names{{LBN_SELCHANGE, "LBN_SELCHANGE"},
                                    {LBN_DBLCLK, "LBN_DBLCLK"},
                                    {LBN_SETFOCUS, "LBN_SETFOCUS"},
                                    {LBN_KILLFOCUS, "LBN_KILLFOCUS"}};
  // Only user input notifies: LB_SETCURSEL, LB_SETSEL and LB_DELETESTRING change the selection
  // silently. With three rows showing, selecting item 4 scrolls to top=2. The prefix search starts
  // after the given index, so from 2 it looks at "pear", wraps round and finds "apple" at 0, while
  // a start of -1 searches from the first item.
  t.run(
      {
          {"sorted adds answer their places",
           [&] {
             // The sort ignores case, which puts "Kiwi" between "fig" and "pear". The answer
             // checked is that of the last add: "banana" lands at index 1.
             send(one, LB_ADDSTRING, 0, txt("pear"));
             send(one, LB_ADDSTRING, 0, txt("apple"));
             send(one, LB_ADDSTRING, 0, txt("fig"));
             send(one, LB_ADDSTRING, 0, txt("Kiwi"));
             return send(one, LB_ADDSTRING, 0, txt("banana"));
           },
           1,
           "apple,banana,fig,Kiwi,pear sel=-1 top=0 | ",
           {}},
          {"LB_SETCURSEL scrolls it into view silently",
           [&] { return send(one, LB_SETCURSEL, 4); },
           4,
           "apple,banana,fig,Kiwi,pear sel=4 top=2 | ",
           {}},
          {"a click selects and tells",
           [&] { return LRESULT{ui_drive_select(one, 3)}; },
           1,
           "apple,banana,fig,Kiwi,pear sel=3 top=2 | ",
           {"LBN_SETFOCUS 50", "LBN_SELCHANGE 50"}},
          {"a click on the selected item tells nothing",
           [&] { return LRESULT{ui_drive_select(one, 3)}; },
           1,
           "apple,banana,fig,Kiwi,pear sel=3 top=2 | ",
           {}},
          {"a double click",
           [&] {
             // The point lies in the first visible row, which is item 2 because top is 2. Item 3
             // was selected, so the first press also changes the selection and LBN_SELCHANGE comes
             // before LBN_DBLCLK.
             return LRESULT{ui_drive_double_click_at(one, POINT{5, 5})};
           },
           1,
           "apple,banana,fig,Kiwi,pear sel=2 top=2 | ",
           {"LBN_SELCHANGE 50", "LBN_DBLCLK 50"}},
          {"the arrow key moves the selection",
           [&] { return LRESULT{ui_drive_key(one, VK_UP)}; },
           1,
           "apple,banana,fig,Kiwi,pear sel=1 top=1 | ",
           {"LBN_SELCHANGE 50"}},
          {"deleting the selected item leaves none",
           [&] { return send(one, LB_DELETESTRING, 1); },
           4,
           "apple,fig,Kiwi,pear sel=-1 top=1 | ",
           {}},
          {"prefix search is case-blind and wraps",
           [&] { return send(one, LB_FINDSTRING, 2, txt("A")); },
           0,
           "apple,fig,Kiwi,pear sel=-1 top=1 | ",
           {}},
          {"exact search",
           [&] { return send(one, LB_FINDSTRINGEXACT, static_cast<WPARAM>(-1), txt("kiwi")); },
           2,
           "apple,fig,Kiwi,pear sel=-1 top=1 | ",
           {}},
          {"LB_SETCURSEL is refused by a multiple-selection box",
           [&] {
             for (const char* s : {"one\tfirst", "two\tsecond", "three\tthird"}) send(many, LB_ADDSTRING, 0, txt(s));
             // LB_SETCURSEL works on single-selection boxes only; the digits "000" show that the
             // three new items stay unselected.
             return send(many, LB_SETCURSEL, 1);
           },
           LB_ERR,
           "apple,fig,Kiwi,pear sel=-1 top=1 | 000",
           {}},
          {"LB_SETSEL -1 selects all",
           [&] { return send(many, LB_SETSEL, 1, -1); },
           0,
           "apple,fig,Kiwi,pear sel=-1 top=1 | 111",
           {}},
          {"a click toggles one",
           [&] { return LRESULT{ui_drive_select(many, 1)}; },
           1,
           "apple,fig,Kiwi,pear sel=-1 top=1 | 101",
           {"LBN_KILLFOCUS 50", "LBN_SETFOCUS 51", "LBN_SELCHANGE 51"}},
          {"LB_GETSELCOUNT",
           [&] { return send(many, LB_GETSELCOUNT); },
           2,
           "apple,fig,Kiwi,pear sel=-1 top=1 | 101",
           {}},
          {"LB_GETSELITEMS",
           [&] {
             int32_t items[4] = {};
             // The wParam is the room in the array counted in items, not bytes, and the answer is
             // how many were written.
             LRESULT n = send(many, LB_GETSELITEMS, 4, reinterpret_cast<LPARAM>(items));
             // Packs the answer into one number: 2 items, namely 0 and 2, give 2 * 100 + 0 * 10 +
             // 2 = 202.
             return n * 100 + items[0] * 10 + items[1];
           },
           202,
           "apple,fig,Kiwi,pear sel=-1 top=1 | 101",
           {}},
      },
      state, names);
}

TEST(ControlTable, ComboBox) {
  Table t;
  // A drop-down list has no field to type in: its text is that of the selected item. The second
  // combo box is of the editable kind, so its text can be something no item has.
  HWND list = t.child("ComboBox", CBS_DROPDOWNLIST | CBS_SORT | WS_VSCROLL, 60, {0, 0, 150, 200});
  HWND edit = t.child("ComboBox", CBS_DROPDOWN, 61, {200, 0, 350, 200});
  // The drop-down list is written with its items, selection and text, and with "dropped" while its
  // list is open; the editable one with its text and selection.
  auto state = [&] {
    UiComboState a, b;
    ui_combo_state(list, a);
    ui_combo_state(edit, b);
    return join(a.items) + " sel=" + std::to_string(a.cur_sel) + " text=" + a.text + (a.dropped ? " dropped" : "") +
           " | " + b.text + " sel=" + std::to_string(b.cur_sel);
  };
  std::map<UINT, const char*> names{
      {CBN_SELCHANGE, "CBN_SELCHANGE"}, {CBN_DROPDOWN, "CBN_DROPDOWN"},         {CBN_CLOSEUP, "CBN_CLOSEUP"},
      {CBN_SELENDOK, "CBN_SELENDOK"},   {CBN_SELENDCANCEL, "CBN_SELENDCANCEL"}, {CBN_SETFOCUS, "CBN_SETFOCUS"},
      {CBN_KILLFOCUS, "CBN_KILLFOCUS"}, {CBN_EDITCHANGE, "CBN_EDITCHANGE"},     {CBN_EDITUPDATE, "CBN_EDITUPDATE"}};
  // A choice from the list notifies in a fixed order: drop-down, selection change, end of
  // selection, close-up. Choosing the item already selected leaves out only CBN_SELCHANGE. The
  // WM_SETTEXT lookup ignores case, so "telnet" selects "Telnet", and index 3 is just past the
  // last of three items. Resetting the first combo box leaves the second as it was.
  t.run(
      {
          {"sorted adds",
           [&] {
             // Sorting gives Raw, SSH, Telnet whatever the order of adding, so the last add,
             // "SSH", answers 1.
             send(list, CB_ADDSTRING, 0, txt("Telnet"));
             send(list, CB_ADDSTRING, 0, txt("Raw"));
             return send(list, CB_ADDSTRING, 0, txt("SSH"));
           },
           1,
           "Raw,SSH,Telnet sel=-1 text= |  sel=-1",
           {}},
          {"CB_SETCURSEL shows the item silently",
           [&] { return send(list, CB_SETCURSEL, 2); },
           2,
           "Raw,SSH,Telnet sel=2 text=Telnet |  sel=-1",
           {}},
          {"choosing from the dropped list",
           [&] { return LRESULT{ui_drive_select(list, 0)}; },
           1,
           "Raw,SSH,Telnet sel=0 text=Raw |  sel=-1",
           {"CBN_SETFOCUS 60", "CBN_DROPDOWN 60", "CBN_SELCHANGE 60", "CBN_SELENDOK 60", "CBN_CLOSEUP 60"}},
          {"choosing the selected item changes nothing",
           [&] { return LRESULT{ui_drive_select(list, 0)}; },
           1,
           "Raw,SSH,Telnet sel=0 text=Raw |  sel=-1",
           {"CBN_DROPDOWN 60", "CBN_SELENDOK 60", "CBN_CLOSEUP 60"}},
          {"the arrow key on the closed list",
           [&] { return LRESULT{ui_drive_key(list, VK_DOWN)}; },
           1,
           "Raw,SSH,Telnet sel=1 text=SSH |  sel=-1",
           {"CBN_SELCHANGE 60"}},
          {"CB_SHOWDROPDOWN and a dismissal",
           [&] {
             // Opening and closing the list without a choice counts as a cancel: CBN_SELENDCANCEL
             // comes before CBN_CLOSEUP and the selection stays at 1.
             send(list, CB_SHOWDROPDOWN, 1);
             return send(list, CB_SHOWDROPDOWN, 0);
           },
           1,
           "Raw,SSH,Telnet sel=1 text=SSH |  sel=-1",
           {"CBN_DROPDOWN 60", "CBN_SELENDCANCEL 60", "CBN_CLOSEUP 60"}},
          {"WM_SETTEXT of a drop-down list selects the item it names",
           [&] { return send(list, WM_SETTEXT, 0, txt("telnet")); },
           1,
           "Raw,SSH,Telnet sel=2 text=Telnet |  sel=-1",
           {}},
          {"and refuses a text no item has",
           [&] { return send(list, WM_SETTEXT, 0, txt("x")); },
           CB_ERR,
           "Raw,SSH,Telnet sel=2 text=Telnet |  sel=-1",
           {}},
          {"CB_GETLBTEXTLEN of a bad index",
           [&] { return send(list, CB_GETLBTEXTLEN, 3); },
           CB_ERR,
           "Raw,SSH,Telnet sel=2 text=Telnet |  sel=-1",
           {}},
          {"typing into an editable field",
           [&] {
             // The item is added first so that the typed text has something to match: after "ab"
             // the selection reads 0, although no CBN_SELCHANGE is sent. Each of the two
             // characters brings a CBN_EDITUPDATE and a CBN_EDITCHANGE.
             send(edit, CB_ADDSTRING, 0, txt("ab"));
             return LRESULT{ui_drive_type(edit, "ab")};
           },
           1,
           "Raw,SSH,Telnet sel=2 text=Telnet | ab sel=0",
           {"CBN_KILLFOCUS 60", "CBN_SETFOCUS 61", "CBN_EDITUPDATE 61", "CBN_EDITCHANGE 61", "CBN_EDITUPDATE 61",
            "CBN_EDITCHANGE 61"}},
          {"CB_RESETCONTENT empties list and field",
           [&] { return send(list, CB_RESETCONTENT); },
           CB_OKAY,
           " sel=-1 text= | ab sel=0",
           {}},
      },
      state, names);
}

TEST(ControlTable, ListView) {
  Table t;
  HWND lv = t.child("SysListView32", LVS_REPORT | LVS_SHOWSELALWAYS, 70, {0, 0, 300, 200});
  // Columns come before the bar as title:width, with R when right-aligned. Items follow as
  // texts/state/lParam, where state adds LVIS_FOCUSED (1) and LVIS_SELECTED (2). "b,Running/2/20"
  // is an item that is selected but not focused.
  auto state = [&] {
    UiListViewState s;
    ui_listview_state(lv, s);
    std::string out;
    for (const UiColumn& c : s.columns)
      out += c.text + ":" + std::to_string(c.width) + (c.fmt == LVCFMT_RIGHT ? "R" : "") + " ";
    out += "|";
    for (const UiListViewItem& it : s.items)
      out += " " + join(it.texts) + "/" + std::to_string(it.state) + "/" + std::to_string(it.param);
    return out;
  };
  // The answer is the index where the item landed, which can differ from the one asked for.
  auto insert = [&](int at, const char* text, LPARAM param) {
    LVITEMA it{};
    it.mask = LVIF_TEXT | LVIF_PARAM;
    it.iItem = at;
    it.pszText = const_cast<char*>(text);
    it.lParam = param;
    return send(lv, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&it));
  };
  // LVM_SETITEMSTATE takes the item from wParam and reads only state and stateMask, so mask and
  // iItem are left at zero. Bits outside stateMask keep their value.
  auto set_state = [&](int item, UINT st, UINT mask) {
    LVITEMA it{};
    it.state = st;
    it.stateMask = mask;
    return send(lv, LVM_SETITEMSTATE, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&it));
  };
  // The item goes in wParam and the column in iSubItem. Sub-item 0 is the item's own text, which
  // is reported as a change; the others change silently.
  auto set_text = [&](int item, int sub, const char* text) {
    LVITEMA it{};
    it.iSubItem = sub;
    it.pszText = const_cast<char*>(text);
    return send(lv, LVM_SETITEMTEXTA, static_cast<WPARAM>(item), reinterpret_cast<LPARAM>(&it));
  };
  auto column = [&](int at, const char* text, int width, int fmt) {
    LVCOLUMNA c{};
    c.mask = LVCF_TEXT | LVCF_WIDTH | LVCF_FMT;
    c.pszText = const_cast<char*>(text);
    c.cx = width;
    c.fmt = fmt;
    return send(lv, LVM_INSERTCOLUMNA, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&c));
  };
  // The header is a window of its own inside the list view. Clicks on columns must be driven on
  // this handle, in its coordinates.
  HWND header = reinterpret_cast<HWND>(send(lv, LVM_GETHEADER));
  std::map<UINT, const char*> names{{LVN_ITEMCHANGING, "ITEMCHANGING"},
                                    {LVN_ITEMCHANGED, "ITEMCHANGED"},
                                    {LVN_INSERTITEM, "INSERTITEM"},
                                    {LVN_DELETEITEM, "DELETEITEM"},
                                    {LVN_DELETEALLITEMS, "DELETEALL"},
                                    {LVN_COLUMNCLICK, "COLUMNCLICK"},
                                    {LVN_ITEMACTIVATE, "ACTIVATE"},
                                    {LVN_KEYDOWN, "KEYDOWN"},
                                    {NM_CLICK, "NM_CLICK"},
                                    {NM_DBLCLK, "NM_DBLCLK"},
                                    {NM_RCLICK, "NM_RCLICK"},
                                    {NM_SETFOCUS, "NM_SETFOCUS"},
                                    {HDN_ITEMCLICKA, "HDN_ITEMCLICK"},
                                    {HDN_BEGINTRACKA, "HDN_BEGINTRACK"},
                                    {HDN_TRACKA, "HDN_TRACK"},
                                    {HDN_ENDTRACKA, "HDN_ENDTRACK"},
                                    {HDN_ITEMCHANGINGA, "HDN_ITEMCHANGING"},
                                    {HDN_ITEMCHANGEDA, "HDN_ITEMCHANGED"},
                                    {LVN_GETDISPINFOA, "GETDISPINFO"}};
  // Moving the selection first strips the old row and then sets the new one, each step an
  // ITEMCHANGING and ITEMCHANGED pair. A row with selection and focus loses them in two steps,
  // 3->1 and 1->0, while the new row gains both at once, 0->3. Deleting all items reports them
  // from the last to the first.
  t.run(
      {
          {"columns; the first is always left-aligned",
           [&] {
             // Right alignment is asked for on both columns, but only the second shows R: column 0
             // of a list view stays left-aligned.
             column(0, "Name", 60, LVCFMT_RIGHT);
             return column(1, "Status", 50, LVCFMT_RIGHT);
           },
           1,
           "Name:60 Status:50R |",
           {}},
          {"items in order, each reported",
           [&] {
             // "a" goes in at 0 and pushes "b" to 1. The 5 given for "c" is past the end, so it is
             // appended at 2, and that is both the answer and the index reported.
             insert(0, "b", 20);
             insert(0, "a", 10);
             return insert(5, "c", 30);
           },
           2,
           "Name:60 Status:50R | a,/0/10 b,/0/20 c,/0/30",
           {"INSERTITEM 0", "INSERTITEM 0", "INSERTITEM 2"}},
          {"a sub-item's text changes silently",
           [&] { return set_text(1, 1, "Running"); },
           1,
           "Name:60 Status:50R | a,/0/10 b,Running/0/20 c,/0/30",
           {}},
          {"the item's own text is a change",
           [&] { return set_text(0, 0, "A"); },
           1,
           "Name:60 Status:50R | A,/0/10 b,Running/0/20 c,/0/30",
           {"ITEMCHANGING 0", "ITEMCHANGED 0"}},
          {"LVM_SETITEMSTATE selects",
           [&] { return set_state(1, LVIS_SELECTED, LVIS_SELECTED); },
           1,
           "Name:60 Status:50R | A,/0/10 b,Running/2/20 c,/0/30",
           {"ITEMCHANGING 1 0->2", "ITEMCHANGED 1 0->2"}},
          {"a click on a row selects it alone and focuses it",
           [&] { return LRESULT{ui_drive_select(lv, 2)}; },
           1,
           "Name:60 Status:50R | A,/0/10 b,Running/0/20 c,/3/30",
           {"NM_SETFOCUS", "ITEMCHANGING 1 2->0", "ITEMCHANGED 1 2->0", "ITEMCHANGING 2 0->3", "ITEMCHANGED 2 0->3",
            "NM_CLICK 2"}},
          {"a parent may refuse a change",
           [&] {
             // The veto covers this one call and is lifted before the row ends; left set, it would
             // block the changes that later rows make. A refused change answers 0 and sends no
             // ITEMCHANGED.
             g_refuse = LVN_ITEMCHANGING;
             LRESULT r = set_state(0, LVIS_SELECTED, LVIS_SELECTED);
             g_refuse = 0;
             return r;
           },
           0,
           "Name:60 Status:50R | A,/0/10 b,Running/0/20 c,/3/30",
           {"ITEMCHANGING 0 0->2"}},
          {"a right click on another row selects it and tells",
           [&] {
             RECT r{};
             // LVM_GETITEMRECT reads from left which rectangle is wanted and then overwrites the
             // whole structure with the result, so this must be set before the send.
             r.left = LVIR_BOUNDS;
             send(lv, LVM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&r));
             // The click lands two pixels below the top of row 0, wherever the header places that
             // row.
             return LRESULT{ui_drive_right_click_at(lv, POINT{5, r.top + 2})};
           },
           1,
           "Name:60 Status:50R | A,/3/10 b,Running/0/20 c,/0/30",
           {"ITEMCHANGING 2 3->1", "ITEMCHANGED 2 3->1", "ITEMCHANGING 2 1->0", "ITEMCHANGED 2 1->0",
            "ITEMCHANGING 0 0->3", "ITEMCHANGED 0 0->3", "NM_RCLICK 0"}},
          {"LVM_GETNEXTITEM finds the selection",
           [&] { return send(lv, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED); },
           0,
           "Name:60 Status:50R | A,/3/10 b,Running/0/20 c,/0/30",
           {}},
          {"LVM_FINDITEM by lParam",
           [&] {
             LVFINDINFOA fi{};
             // With LVFI_PARAM only lParam is compared and the text is ignored. 30 belongs to "c",
             // at index 2.
             fi.flags = LVFI_PARAM;
             fi.lParam = 30;
             return send(lv, LVM_FINDITEMA, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&fi));
           },
           2,
           "Name:60 Status:50R | A,/3/10 b,Running/0/20 c,/0/30",
           {}},
          {"sorting by lParam, descending",
           [&] {
             // The unary plus turns the lambda, which captures nothing, into a plain function
             // pointer that fits in an LPARAM. The callback gets the items' lParam values, and b -
             // a puts 30, 20, 10 in that order. State travels with its item, so "A" keeps its 3 at
             // index 2.
             return send(lv, LVM_SORTITEMS, 0,
                         reinterpret_cast<LPARAM>(+[](LPARAM a, LPARAM b, LPARAM) { return static_cast<int>(b - a); }));
           },
           1,
           "Name:60 Status:50R | c,/0/30 b,Running/0/20 A,/3/10",
           {}},
          {"a double click",
           [&] {
             // Just below the header, so in the first row, which holds "c" after the sort. The
             // first click moves the selection there, and the second sends NM_DBLCLK and ACTIVATE
             // before its own NM_CLICK.
             return LRESULT{ui_drive_double_click_at(lv, POINT{5, kHeaderHeight + 2})};
           },
           1,
           "Name:60 Status:50R | c,/3/30 b,Running/0/20 A,/0/10",
           {"ITEMCHANGING 2 3->1", "ITEMCHANGED 2 3->1", "ITEMCHANGING 2 1->0", "ITEMCHANGED 2 1->0",
            "ITEMCHANGING 0 0->3", "ITEMCHANGED 0 0->3", "NM_CLICK 0", "NM_DBLCLK 0", "ACTIVATE 0", "NM_CLICK 0"}},
          {"the down key moves the selection",
           [&] { return LRESULT{ui_drive_key(lv, VK_DOWN)}; },
           1,
           "Name:60 Status:50R | c,/0/30 b,Running/3/20 A,/0/10",
           {"KEYDOWN", "ITEMCHANGING 0 3->1", "ITEMCHANGED 0 3->1", "ITEMCHANGING 0 1->0", "ITEMCHANGED 0 1->0",
            "ITEMCHANGING 1 0->3", "ITEMCHANGED 1 0->3"}},
          {"a click on a column header",
           [&] {
             // The first column is 60 wide, so x = 70 falls in column 1. The header's own
             // notification comes first, then the list view's column click.
             return LRESULT{ui_drive_click_at(header, POINT{70, 5})};
           },
           1,
           "Name:60 Status:50R | c,/0/30 b,Running/3/20 A,/0/10",
           {"HDN_ITEMCLICK 1", "COLUMNCLICK 1"}},
          {"a divider dragged",
           [&] { return LRESULT{ui_drive_header_drag(lv, 0, 90)}; },
           1,
           "Name:90 Status:50R | c,/0/30 b,Running/3/20 A,/0/10",
           {"HDN_BEGINTRACK 0", "HDN_TRACK 0", "HDN_ENDTRACK 0", "HDN_ITEMCHANGING 0", "HDN_ITEMCHANGED 0"}},
          {"the last column autosized fills the rest",
           [&] {
             // The autosize request is a negative number carried in the low 16 bits of lParam. The
             // drag in the row above made column 0 90 wide, so the last column gets the remaining
             // 300 - 90 = 210.
             return send(lv, LVM_SETCOLUMNWIDTH, 1, MAKELPARAM(static_cast<uint16_t>(LVSCW_AUTOSIZE_USEHEADER), 0));
           },
           1,
           "Name:90 Status:210R | c,/0/30 b,Running/3/20 A,/0/10",
           {}},
          {"a column autosized to its cells",
           [&] { return send(lv, LVM_SETCOLUMNWIDTH, 1, MAKELPARAM(static_cast<uint16_t>(LVSCW_AUTOSIZE), 0)); },
           1,
           "Name:90 Status:61R | c,/0/30 b,Running/3/20 A,/0/10",
           {}},
          {"a callback text is asked of the parent",
           [&] {
             // From now on the cell holds no text of its own: the state read shows it as empty,
             // and asking for the text is what sends GETDISPINFO to the parent.
             set_text(2, 1, LPSTR_TEXTCALLBACKA);
             char buf[32] = {};
             LVITEMA it{};
             it.iSubItem = 1;
             it.pszText = buf;
             it.cchTextMax = sizeof buf;
             send(lv, LVM_GETITEMTEXTA, 2, reinterpret_cast<LPARAM>(&it));
             // "cb2" is what parent_proc builds for item 2, so a match proves that the parent's
             // text reached the caller's buffer.
             return LRESULT{std::string(buf) == "cb2"};
           },
           1,
           "Name:90 Status:61R | c,/0/30 b,Running/3/20 A,/0/10",
           {"GETDISPINFO 2"}},
          {"deleting a column takes its texts",
           [&] {
             // The new column 0 moves the existing texts one place right, so the first item
             // becomes "", "c", "". It then gets "x", and deleting column 1 takes the old names
             // away: "x" and "" remain there, and "" and "Running" in the second item. Only the
             // text change is reported.
             column(0, "First", 30, 0);
             set_text(0, 0, "x");
             return send(lv, LVM_DELETECOLUMN, 1);
           },
           1,
           "First:30 Status:61R | x,/0/30 ,Running/3/20 ,/0/10",
           {"ITEMCHANGING 0", "ITEMCHANGED 0"}},
          {"deleting all items, each reported",
           [&] { return send(lv, LVM_DELETEALLITEMS); },
           1,
           "First:30 Status:61R |",
           {"DELETEALL", "DELETEITEM 2", "DELETEITEM 1", "DELETEITEM 0"}},
      },
      state, names);
}

TEST(ControlTable, ListViewWithoutSortHeaderGivesNoColumnClicks) {
  Table t;
  // LVS_NOSORTHEADER is the style under test. The header still reports its click, but the list
  // view must not turn it into LVN_COLUMNCLICK.
  HWND lv = t.child("SysListView32", LVS_REPORT | LVS_NOSORTHEADER | LVS_SINGLESEL, 71, {0, 0, 300, 200});
  LVCOLUMNA c{};
  c.mask = LVCF_TEXT | LVCF_WIDTH;
  c.pszText = const_cast<char*>("A");
  c.cx = 100;
  send(lv, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&c));
  HWND header = reinterpret_cast<HWND>(send(lv, LVM_GETHEADER));
  // The log is handled directly here, after the set-up, because only one click is checked and
  // there is no table of rows.
  ui_log_start();
  ui_drive_click_at(header, POINT{20, 5});
  std::vector<UiEvent> log = ui_log_take();
  ui_log_stop();
  // ASSERT stops the test on a wrong count, so log[0] below is not read from an empty vector.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].code, HDN_ITEMCLICKA);
}

TEST(ControlTable, Tab) {
  Table t;
  HWND tab = t.child("SysTabControl32", 0, 80, {0, 0, 300, 200});
  // Selection and focus are written separately, since a tab control keeps both and they have
  // separate messages; each of these rows must leave them equal.
  auto state = [&] {
    UiTabState s;
    ui_tab_state(tab, s);
    return join(s.items) + " sel=" + std::to_string(s.cur_sel) + " focus=" + std::to_string(s.cur_focus);
  };
  // As with list view items, the answer is the index the tab was given.
  auto insert = [&](int at, const char* text) {
    TCITEMA it{};
    it.mask = TCIF_TEXT;
    it.pszText = const_cast<char*>(text);
    return send(tab, TCM_INSERTITEMA, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&it));
  };
  std::map<UINT, const char*> names{
      {TCN_SELCHANGING, "SELCHANGING"}, {TCN_SELCHANGE, "SELCHANGE"}, {NM_CLICK, "NM_CLICK"}, {TCN_KEYDOWN, "KEYDOWN"}};
  // TCM_SETCURSEL is silent and answers the previous index, while TCM_SETCURFOCUS and user input
  // ask with SELCHANGING before telling with SELCHANGE. The number logged with SELCHANGING is the
  // tab being moved to: 1 when tab 1 is clicked while 2 is selected. Deleting the selected tab
  // selects no neighbour and sends nothing.
  t.run(
      {
          {"the first tab becomes the selection",
           [&] {
             // "Processes" is inserted at 1 and pushes "Panic" to 2. The first tab inserted into
             // an empty control becomes the selection, with no notification.
             insert(0, "Services");
             insert(1, "Panic");
             return insert(1, "Processes");
           },
           1,
           "Services,Processes,Panic sel=0 focus=0",
           {}},
          {"TCM_SETCURSEL is silent and answers the old one",
           [&] { return send(tab, TCM_SETCURSEL, 2); },
           0,
           "Services,Processes,Panic sel=2 focus=2",
           {}},
          {"a click asks, then tells",
           [&] { return LRESULT{ui_drive_select(tab, 1)}; },
           1,
           "Services,Processes,Panic sel=1 focus=1",
           {"SELCHANGING 1", "SELCHANGE 1", "NM_CLICK"}},
          {"the parent may keep the old tab",
           [&] {
             // The veto keeps tab 1 and suppresses SELCHANGE, but the click itself is still
             // reported and the driver still answers 1. It is cleared again before the arrow-key
             // row, which needs its change to go through.
             g_refuse = TCN_SELCHANGING;
             LRESULT r = LRESULT{ui_drive_select(tab, 0)};
             g_refuse = 0;
             return r;
           },
           1,
           "Services,Processes,Panic sel=1 focus=1",
           {"SELCHANGING 0", "NM_CLICK"}},
          {"TCM_SETCURFOCUS moves the selection as a user does",
           [&] { return send(tab, TCM_SETCURFOCUS, 0); },
           0,
           "Services,Processes,Panic sel=0 focus=0",
           {"SELCHANGING 0", "SELCHANGE 0"}},
          {"the right arrow",
           [&] {
             // The tab control gets the focus by program before the key is sent, and this adds
             // nothing to the row's notifications.
             plat_set_focus(tab);
             return LRESULT{ui_drive_key(tab, VK_RIGHT)};
           },
           1,
           "Services,Processes,Panic sel=1 focus=1",
           {"KEYDOWN", "SELCHANGING 1", "SELCHANGE 1"}},
          {"TCM_ADJUSTRECT gives the page area and back",
           [&] {
             // With wParam 0 a window rectangle is turned into the page area: 2 pixels go from
             // each side, and the tab strip's height comes off the top as well. With wParam 1 the
             // same r is turned back and must be the original again.
             RECT r{0, 0, 300, 200};
             send(tab, TCM_ADJUSTRECT, 0, reinterpret_cast<LPARAM>(&r));
             bool inner = r.left == 2 && r.top == kTabStripHeight + 2 && r.right == 298 && r.bottom == 198;
             send(tab, TCM_ADJUSTRECT, 1, reinterpret_cast<LPARAM>(&r));
             return LRESULT{inner && r.left == 0 && r.top == 0 && r.right == 300 && r.bottom == 200};
           },
           1,
           "Services,Processes,Panic sel=1 focus=1",
           {}},
          {"deleting the selected tab leaves none",
           [&] { return send(tab, TCM_DELETEITEM, 1); },
           1,
           "Services,Panic sel=-1 focus=-1",
           {}},
      },
      state, names);
}

TEST(ControlTable, StatusBar) {
  Table t;
  // The rectangle is empty on purpose: a status bar ignores the place it is given and lays itself
  // along the parent's bottom edge, as the first row checks without doing anything.
  HWND bar = t.child("msctls_statusbar32", 0, 90, {205, 194, 205, 194});
  // Writes position, size, right edges and texts, for example "[100,250,-1,] ,,busy". The window
  // rectangle is in screen coordinates, so the parent's client origin is subtracted to get a
  // position that does not depend on where the parent stands.
  auto state = [&] {
    UiStatusBarState s;
    ui_statusbar_state(bar, s);
    RECT r{};
    plat_window_rect(bar, r);
    POINT o{0, 0};
    plat_client_to_screen(t.parent, o);
    std::string edges;
    for (int e : s.edges) edges += std::to_string(e) + ",";
    return std::to_string(r.left - o.x) + "," + std::to_string(r.top - o.y) + " " + std::to_string(r.right - r.left) +
           "x" + std::to_string(r.bottom - r.top) + " [" + edges + "] " + join(s.texts) +
           (s.simple ? " simple:" + s.simple_text : "");
  };
  RECT pc{};
  plat_client_rect(t.parent, pc);
  // The expected place is worked out from the real client area, so the test does not assume how
  // thick the parent's frame is.
  std::string at = "0," + std::to_string(pc.bottom - kStatusBarHeight) + " " + std::to_string(pc.right) + "x" +
                   std::to_string(kStatusBarHeight);
  std::map<UINT, const char*> names{{NM_CLICK, "NM_CLICK"}, {NM_DBLCLK, "NM_DBLCLK"}, {NM_RCLICK, "NM_RCLICK"}};
  // Right edges, not widths: the parts run from 0 to 100, from 100 to 250, and from 250 to the end
  // of the bar, which is what -1 means.
  int32_t edges[] = {100, 250, -1};
  t.run(
      {
          {"it places itself at the parent's bottom", [&] { return LRESULT{0}; }, 0, at + " [-1,] ", {}},
          {"parts",
           [&] { return send(bar, SB_SETPARTS, 3, reinterpret_cast<LPARAM>(edges)); },
           1,
           at + " [100,250,-1,] ,,",
           {}},
          {"a part's text",
           [&] { return send(bar, SB_SETTEXTA, 1, txt("Panic Directory: C:\\")); },
           1,
           at + " [100,250,-1,] ,Panic Directory: C:\\,",
           {}},
          {"SB_GETTEXT answers length and type",
           [&] {
             char buf[64];
             // The part number sits in the low byte of wParam and the drawing type in the bits
             // above it, so they are combined with OR. SB_GETTEXT gives the type back in the high
             // word, with the length, 4 for "busy", in the low word.
             send(bar, SB_SETTEXTA, 2 | SBT_POPOUT, txt("busy"));
             return send(bar, SB_GETTEXTA, 2, reinterpret_cast<LPARAM>(buf));
           },
           MAKELRESULT(4, SBT_POPOUT),
           at + " [100,250,-1,] ,Panic Directory: C:\\,busy",
           {}},
          {"a part that does not exist",
           [&] { return send(bar, SB_SETTEXTA, 5, txt("x")); },
           0,
           at + " [100,250,-1,] ,Panic Directory: C:\\,busy",
           {}},
          {"a click on a part tells which",
           [&] {
             // x = 120 lies between the edges 100 and 250, which is part 1.
             return LRESULT{ui_drive_click_at(bar, POINT{120, 5})};
           },
           1,
           at + " [100,250,-1,] ,Panic Directory: C:\\,busy",
           {"NM_CLICK 1"}},
          {"simple mode",
           [&] {
             send(bar, SB_SIMPLE, 1);
             // The simple text is kept apart from the parts, whose three texts are still there in
             // the expected state.
             return send(bar, SB_SETTEXTA, SB_SIMPLEID, txt("Starting service"));
           },
           1,
           at + " [100,250,-1,] ,Panic Directory: C:\\,busy simple:Starting service",
           {}},
      },
      state, names);
  // The bar follows its parent when the parent passes WM_SIZE on.
  plat_move_window(t.parent, 0, 0, 500, 400, false);
  // Both arguments are zero, so the bar has to take its new width from the parent and not from the
  // message.
  send(bar, WM_SIZE, 0, 0);
  plat_client_rect(t.parent, pc);
  RECT r{};
  plat_window_rect(bar, r);
  // A client rectangle starts at 0, so its right edge is also the width.
  EXPECT_EQ(r.right - r.left, pc.right);
}

TEST(ControlTable, Tooltip) {
  Table t;
  // The tools lie over parts of the parent, which answers callback texts.
  HWND tool_window = t.parent;
  HWND tip = plat_create_window(WS_EX_TOPMOST, "tooltips_class32", nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, t.parent, nullptr, nullptr, nullptr);
  ASSERT_NE(tip, nullptr);
  // A tool is a rectangle in tool_window with an id. The id is what notifications carry; the state
  // read uses the tool's position in the list instead, so the first tool appears as "TTN_SHOW 1"
  // and "shows 0".
  auto add = [&](UINT_PTR id, RECT r, char* text) {
    TOOLINFOA ti{};
    ti.cbSize = sizeof ti;
    // TTF_SUBCLASS makes the tooltip watch the tool window's mouse messages itself, so the test
    // only has to move the mouse and relays nothing.
    ti.uFlags = TTF_SUBCLASS;
    ti.hwnd = tool_window;
    ti.uId = id;
    ti.rect = r;
    ti.lpszText = text;
    return send(tip, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&ti));
  };
  // Writes the number of tools, "inactive" when switched off, the tool shown with its text, and
  // "visible" from the window itself, so a tip that is shown by its state but hidden on screen
  // would fail the row.
  auto state = [&] {
    UiTooltipState s;
    ui_tooltip_state(tip, s);
    return std::to_string(s.tools.size()) + " tools" + (s.active ? "" : " inactive") +
           (s.shown >= 0 ? " shows " + std::to_string(s.shown) + ":" + s.shown_text : "") +
           (plat_is_window_visible(tip) ? " visible" : "");
  };
  std::map<UINT, const char*> names{{TTN_SHOW, "TTN_SHOW"}, {TTN_POP, "TTN_POP"}, {TTN_GETDISPINFOA, "GETDISPINFO"}};
  t.run(
      {
          {"tools over parts of a window",
           [&] {
             // With both delays at 0 a tip appears during the mouse move itself, so the rows up to
             // the last one need no waiting.
             send(tip, TTM_SETDELAYTIME, TTDT_INITIAL, 0);
             send(tip, TTM_SETDELAYTIME, TTDT_RESHOW, 0);
             add(1, {0, 0, 100, 20}, const_cast<char*>("Partition number"));
             add(2, {100, 0, 200, 20}, const_cast<char*>("Terminal number"));
             return add(3, {200, 0, 300, 20}, LPSTR_TEXTCALLBACKA);
           },
           1,
           "3 tools",
           {}},
          {"string resources are not supported",
           [&] {
             // A pointer value as small as 44 denotes a string resource id, not a text. The tool
             // is refused with 0 and the count stays at 3.
             return add(4, {0, 0, 1, 1}, reinterpret_cast<char*>(static_cast<uintptr_t>(44)));
           },
           0,
           "3 tools",
           {}},
          {"the cursor rests on a tool",
           [&] {
             return LRESULT{ui_drive_mouse_move(tool_window, POINT{50, 5})};
           },
           1,
           "3 tools shows 0:Partition number visible",
           {"TTN_SHOW 1"}},
          {"moving within it changes nothing",
           [&] {
             return LRESULT{ui_drive_mouse_move(tool_window, POINT{60, 5})};
           },
           1,
           "3 tools shows 0:Partition number visible",
           {}},
          {"to the next tool",
           [&] {
             // x = 150 is in the second tool, so the first tip is popped before the next one is
             // shown.
             return LRESULT{ui_drive_mouse_move(tool_window, POINT{150, 5})};
           },
           1,
           "3 tools shows 1:Terminal number visible",
           {"TTN_POP", "TTN_SHOW 2"}},
          {"a callback text",
           [&] {
             // The third tool's text is asked for between the pop and the show, and parent_proc
             // answers "asked".
             return LRESULT{ui_drive_mouse_move(tool_window, POINT{250, 5})};
           },
           1,
           "3 tools shows 2:asked visible",
           {"TTN_POP", "GETDISPINFO 3", "TTN_SHOW 3"}},
          {"an inactive tooltip hides and shows nothing",
           [&] {
             // Switching off hides the current tip, which is where the single TTN_POP comes from;
             // the move that follows must stay without effect.
             send(tip, TTM_ACTIVATE, 0);
             return LRESULT{ui_drive_mouse_move(tool_window, POINT{50, 5})};
           },
           1,
           "3 tools inactive",
           {"TTN_POP"}},
          {"a tool deleted",
           [&] {
             // Switching on again shows nothing by itself: a tip appears only at the next mouse
             // move, so this row ends with none.
             send(tip, TTM_ACTIVATE, 1);
             TOOLINFOA ti{};
             ti.cbSize = sizeof ti;
             ti.hwnd = tool_window;
             // The window and the id together name the tool; its rectangle and text are not needed
             // to delete it.
             ti.uId = 2;
             send(tip, TTM_DELTOOLA, 0, reinterpret_cast<LPARAM>(&ti));
             return send(tip, TTM_GETTOOLCOUNT);
           },
           2,
           "2 tools",
           {}},
          {"with an initial delay the tip waits for its timer",
           [&] {
             send(tip, TTM_SETDELAYTIME, TTDT_INITIAL, 40);
             ui_drive_mouse_move(tool_window, POINT{10, 5});
             // Read straight after the move, when the 40 ms timer cannot have been handled yet
             // because no messages have been pumped. The answer 0 means that the tip was not up
             // too soon.
             bool early = plat_is_window_visible(tip);
             // Three times the delay, which leaves a slow machine some room for the timer message
             // to arrive.
             ui_drive_pump_for(120);
             return LRESULT{early};
           },
           0,
           "2 tools shows 0:Partition number visible",
           {"TTN_SHOW 1"}},
      },
      state, names);
  // Destroying the tooltip removes its watch from the tool window.
  plat_destroy_window(tip);
  ui_log_start();
  // The same point showed a tip in the last row, so an empty log now means that nothing reacts to
  // the mouse there any more.
  ui_drive_mouse_move(tool_window, POINT{10, 5});
  EXPECT_TRUE(ui_log_take().empty());
  ui_log_stop();
}

TEST(ControlTable, Static) {
  Table t;
  // SS_NOTIFY is needed for the last row: a static control without it does not report clicks.
  HWND icon = t.child("Static", SS_ICON | SS_NOTIFY, 96, {0, 0, 32, 32});
  auto state = [&] {
    UiStaticState s;
    ui_static_state(icon, s);
    return std::to_string(reinterpret_cast<uintptr_t>(s.image));
  };
  std::map<UINT, const char*> names{{STN_CLICKED, "STN_CLICKED"}};
  // 3000 and 3001 are plain numbers used as icon handles. Each STM_SETICON answers the handle it
  // replaces, 0 the first time and 3000 the second.
  t.run(
      {
          {"STM_SETICON answers the previous icon", [&] { return send(icon, STM_SETICON, 3000); }, 0, "3000", {}},
          {"and again", [&] { return send(icon, STM_SETICON, 3001); }, 3000, "3001", {}},
          {"SS_NOTIFY reports clicks", [&] { return LRESULT{ui_drive_click(icon)}; }, 1, "3001", {"STN_CLICKED 96"}},
      },
      state, names);
}

}  // namespace
}  // namespace vorn::plat
