// The Qt renderer on a display (run under xvfb-run): dialogs of the window
// model's template fixtures and a main window with a tab control, a list
// view, a status bar and a menu bar open as widgets where the template's
// units put them, each saved as a screenshot; a click on a widget and a
// choice from the menu bar reach the dialog procedure, which runs on its own
// thread exactly as it runs headless.

#include <gtest/gtest.h>

#include <QMenu>
#include <QMenuBar>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/plat_dialog.h"
#include "platform/ui/qt/qt_renderer.h"
#include "platform/ui/qt/qt_renderer_int.h"
#include "platform/ui/qt/tests/qt_fixture.h"
#include "platform/ui/tests/ui_fixtures.h"
#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_window.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

using qt::View;

std::atomic<HWND> g_dialog{nullptr};
// Ends the test's dialog whatever it shows.
constexpr UINT kAbandon = WM_APP + 1;

// A modal dialog run on a thread of its own, as a program's interface runs
// beside the renderer.
struct DialogRun {
  std::vector<uint8_t> bytes;
  DLGPROC proc;
  std::atomic<bool> done{false};
  INT_PTR result = 0;
  std::thread thread;
  void start() {
    thread = std::thread([this] {
      result = plat_dialog_box_indirect(nullptr, bytes.data(), bytes.size(), nullptr, proc, 0);
      done = true;
    });
  }
  // A test that stops early ends the dialog, which would otherwise wait
  // for a user.
  ~DialogRun() {
    if (!done && g_dialog.load() != nullptr) plat_post_message(g_dialog, kAbandon, 0, 0);
    if (thread.joinable()) thread.join();
  }
};

std::atomic<int> g_command{0};
std::atomic<int> g_end_on{0};
std::vector<UINT> g_notes;  // the main window's notification codes, its thread only until it ends
std::atomic<int> g_menu_command{0};
std::atomic<HWND> g_tip{nullptr};
std::atomic<int> g_popup_choice{-1};

INT_PTR fixture_proc(HWND d, UINT m, WPARAM wp, LPARAM) {
  if (m == kAbandon) return plat_end_dialog(d, -2);
  if (m == WM_INITDIALOG) {
    if (HWND combo = plat_get_dlg_item(d, 1004))
      for (const char* item : {"Direct", "Named pipe", "TCP/IP"})
        plat_send_message(combo, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item));
    g_dialog = d;
    return 1;
  }
  if (m == WM_COMMAND) {
    g_command = LOWORD(wp);
    if (LOWORD(wp) == g_end_on) plat_end_dialog(d, LOWORD(wp));
    return 1;
  }
  return 0;
}

// Whether a widget is of the kind the model's class asks for.
bool kind_matches(View* v, const DlgNameOrd& cls) {
  std::string name = cls.kind == DlgNameOrd::Kind::Text ? cls.text : std::string();
  auto is = [&](const char* n, uint16_t ord) {
    return cls.kind == DlgNameOrd::Kind::Ordinal ? cls.ordinal == ord
                                                 : QString::fromStdString(name).compare(QLatin1String(n), Qt::CaseInsensitive) == 0;
  };
  if (is("button", kDlgClassButton)) return dynamic_cast<qt::ButtonView*>(v) != nullptr;
  if (is("edit", kDlgClassEdit)) return dynamic_cast<qt::EditView*>(v) != nullptr;
  if (is("static", kDlgClassStatic)) return dynamic_cast<qt::StaticView*>(v) != nullptr;
  if (is("listbox", kDlgClassListBox)) return dynamic_cast<qt::ListBoxView*>(v) != nullptr;
  if (is("combobox", kDlgClassComboBox)) return dynamic_cast<qt::ComboBoxView*>(v) != nullptr;
  if (is("SysTabControl32", 0)) return dynamic_cast<qt::TabView*>(v) != nullptr;
  if (is("SysListView32", 0)) return dynamic_cast<qt::ListViewView*>(v) != nullptr;
  if (is("msctls_statusbar32", 0)) return dynamic_cast<qt::StatusBarView*>(v) != nullptr;
  return false;
}

// Each control of the template is shown by a widget of its kind, placed
// where its dialog units put it in the dialog's client area.
void expect_template_layout(qt::QtRenderer& r, HWND dialog, const std::vector<uint8_t>& bytes) {
  DlgTemplate t;
  ASSERT_EQ(dlg_template_parse(bytes.data(), bytes.size(), t), DlgStatus::Ok);
  for (const DlgItem& it : t.items) {
    if (it.id == 0xFFFF || it.id == 0xFFFFFFFF) continue;  // no id to find it by
    HWND h = plat_get_dlg_item(dialog, static_cast<int>(it.id));
    ASSERT_NE(h, nullptr) << it.id;
    View* v = r.view_of(h);
    ASSERT_NE(v, nullptr) << it.id;
    EXPECT_TRUE(kind_matches(v, it.cls)) << it.id;
    // Position and size are each mapped from their own units, as the model
    // makes the control.
    RECT units{it.x, it.y, it.cx, it.cy};
    ASSERT_TRUE(plat_map_dialog_rect(dialog, units));
    QRect want(units.left, units.top, units.right, units.bottom);
    if (dynamic_cast<qt::ComboBoxView*>(v) != nullptr) want.setHeight(std::min(want.height(), kComboFieldHeight));
    if (dynamic_cast<qt::StatusBarView*>(v) != nullptr) continue;  // it keeps to the bottom of its parent
    EXPECT_EQ(v->geometry(), want) << it.id;
    EXPECT_EQ(v->isVisible(), (it.style & WS_VISIBLE) != 0) << it.id;
  }
}

struct FixtureCase {
  const char* file;
  int click;            // the push button clicked, which ends the dialog
  bool typing = false;  // the Add Service dialog: typing, Tab and its combo box
};

TEST(QtRenderer, FixtureDialogsShowTheirTemplateAndAClickReachesTheProcedure) {
  NEED_DISPLAY();
  test::qt_app();
  plat_dialog_set_interactive(true);
  for (const FixtureCase& c : {FixtureCase{"add_service.dlg", IDOK, true}, FixtureCase{"data_items.dlg", 21}}) {
    SCOPED_TRACE(c.file);
    qt::QtRenderer r;
    g_dialog = nullptr;
    g_command = 0;
    g_end_on = c.click;
    DialogRun run;
    run.bytes = ui_fixture(c.file);
    run.proc = fixture_proc;
    run.start();
    ASSERT_TRUE(test::qt_wait_for([&] {
      HWND d = g_dialog;
      View* v = d != nullptr ? r.view_of(d) : nullptr;
      return v != nullptr && v->isVisible() && r.view_of(plat_get_dlg_item(d, c.click)) != nullptr &&
             r.view_of(plat_get_dlg_item(d, c.click))->isVisible();
    }));
    HWND dialog = g_dialog;
    r.flush();  // the dialog is made and shown: its widgets show its state now
    View* top = r.view_of(dialog);
    UiWindowInfo info;
    ASSERT_TRUE(ui_window_info(dialog, info));
    EXPECT_EQ(top->windowTitle().toStdString(), qt::from_ansi(info.text).toStdString());
    expect_template_layout(r, dialog, run.bytes);
    std::string shot_name(c.file, std::strlen(c.file) - 4);
    test::qt_expect_not_blank(test::qt_save_shot(r, top, shot_name));
    if (c.typing) {
      // A click on an edit field gives it the model's focus; keys pressed
      // in the window type into it; Tab moves the focus on.
      HWND edit = plat_get_dlg_item(dialog, 1002), combo = plat_get_dlg_item(dialog, 1004);
      View* edit_view = r.view_of(edit);
      QTest::mouseClick(edit_view, Qt::LeftButton, Qt::NoModifier, edit_view->rect().center());
      UiWindowInfo wi;
      EXPECT_TRUE(test::qt_wait_for([&] { return ui_window_info(edit, wi) && wi.focused; }));
      QTest::keyClicks(top, QStringLiteral("svc"));
      UiEditState es;
      EXPECT_TRUE(test::qt_wait_for([&] { return ui_edit_state(edit, es) && es.text == "svc"; })) << es.text;
      QTest::keyClick(top, Qt::Key_Tab);
      EXPECT_TRUE(test::qt_wait_for([&] { return ui_window_info(combo, wi) && wi.focused; }));
      // A click on the combo box drops its list, which its widget shows
      // over the controls below; a click on an item chooses it.
      View* combo_view = r.view_of(combo);
      QTest::mouseClick(combo_view, Qt::LeftButton, Qt::NoModifier, QPoint(combo_view->width() - 8, kComboFieldHeight / 2));
      UiComboState cs;
      EXPECT_TRUE(test::qt_wait_for(
          [&] { return ui_combo_state(combo, cs) && cs.dropped && combo_view->height() > kComboFieldHeight; }));
      QTest::mouseClick(combo_view, Qt::LeftButton, Qt::NoModifier,
                        QPoint(20, kComboFieldHeight + 2 * kListBoxItemHeight + kListBoxItemHeight / 2));
      EXPECT_TRUE(test::qt_wait_for([&] { return ui_combo_state(combo, cs) && !cs.dropped && cs.cur_sel == 2; }));
      EXPECT_EQ(cs.text, "TCP/IP");
      EXPECT_TRUE(test::qt_wait_for([&] { return combo_view->height() == kComboFieldHeight; }));
      test::qt_expect_not_blank(test::qt_save_shot(r, top, shot_name + "_filled"));
    }

    // A click on the button: the dialog procedure hears it and ends.
    View* button = r.view_of(plat_get_dlg_item(dialog, c.click));
    QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, button->rect().center());
    ASSERT_TRUE(test::qt_wait_for([&] { return run.done.load(); }));
    EXPECT_EQ(g_command.load(), c.click);
    EXPECT_EQ(run.result, c.click);
    // The dialog's widgets went with it.
    EXPECT_TRUE(test::qt_wait_for([&] { return r.view_of(dialog) == nullptr; }));
  }
  plat_dialog_set_interactive(false);
}

// The main window: a tab control, a list view with columns, a status bar,
// and a menu bar built in code.
std::vector<uint8_t> main_template() {
  DlgTemplate t;
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_THICKFRAME | DS_SETFONT;
  t.cx = 300;
  t.cy = 180;
  t.title = "Service Administrator";
  t.has_font = true;
  t.point_size = 8;
  t.face = "MS Shell Dlg";
  t.items.push_back(ui_fixture_control(1021, "SysTabControl32", "", 5, 4, 290, 150, WS_CHILD | WS_TABSTOP));
  t.items.push_back(ui_fixture_control(1014, "SysListView32", "", 10, 22, 280, 128,
                                       WS_CHILD | LVS_REPORT | LVS_SHOWSELALWAYS | WS_BORDER));
  t.items.push_back(ui_fixture_control(1022, "msctls_statusbar32", "", 0, 170, 0, 0, WS_CHILD));
  return dlg_template_build(t);
}

INT_PTR main_proc(HWND d, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case kAbandon:
      return plat_end_dialog(d, -2);
    case WM_INITDIALOG: {
      // The menu bar: each title with one command.
      const struct {
        const char* title;
        UINT id;
        const char* item;
      } menus[] = {{"&File", 8, "E&xit"}, {"&View", 1064, "&Refresh Now"}};
      HMENU bar = plat_create_menu();
      for (const auto& entry : menus) {
        HMENU sub = plat_create_popup_menu();
        plat_append_menu(sub, MF_STRING, entry.id, entry.item);
        plat_append_menu(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), entry.title);
      }
      plat_set_menu(d, bar);
      HWND tab = plat_get_dlg_item(d, 1021);
      for (const char* title : {"Services", "Panic Files"}) {
        TCITEMA it{};
        it.mask = TCIF_TEXT;
        it.pszText = const_cast<char*>(title);
        plat_send_message(tab, TCM_INSERTITEMA, static_cast<WPARAM>(plat_send_message(tab, TCM_GETITEMCOUNT, 0, 0)),
                          reinterpret_cast<LPARAM>(&it));
      }
      HWND list = plat_get_dlg_item(d, 1014);
      plat_send_message(list, LVM_SETEXTENDEDLISTVIEWSTYLE, 0, LVS_EX_FULLROWSELECT | LVS_EX_GRIDLINES);
      const char* cols[] = {"Name", "State", "Started"};
      for (int i = 0; i < 3; ++i) {
        LVCOLUMNA col{};
        col.mask = LVCF_TEXT | LVCF_WIDTH;
        col.pszText = const_cast<char*>(cols[i]);
        col.cx = i == 0 ? 180 : 120;
        plat_send_message(list, LVM_INSERTCOLUMNA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&col));
      }
      const char* rows[][3] = {{"dataserve", "Running", "09:14"}, {"connhost", "Stopped", ""}, {"shmwatch", "Running", "09:15"}};
      for (int i = 0; i < 3; ++i) {
        LVITEMA item{};
        item.mask = LVIF_TEXT;
        item.iItem = i;
        item.pszText = const_cast<char*>(rows[i][0]);
        plat_send_message(list, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
        for (int s = 1; s < 3; ++s) {
          item.iSubItem = s;
          item.pszText = const_cast<char*>(rows[i][s]);
          plat_send_message(list, LVM_SETITEMTEXTA, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(&item));
        }
      }
      HWND bar_ctl = plat_get_dlg_item(d, 1022);
      int32_t edges[2] = {200, -1};
      plat_send_message(bar_ctl, WM_SIZE, 0, 0);
      plat_send_message(bar_ctl, SB_SETPARTS, 2, reinterpret_cast<LPARAM>(edges));
      plat_send_message(bar_ctl, SB_SETTEXTA, 0, reinterpret_cast<LPARAM>("Server: Local Machine"));
      plat_send_message(bar_ctl, SB_SETTEXTA, 1, reinterpret_cast<LPARAM>("3 services"));
      // A tip over the status bar's first part.
      HWND tip = plat_create_window(WS_EX_TOPMOST, "tooltips_class32", nullptr, WS_POPUP | TTS_ALWAYSTIP, CW_USEDEFAULT,
                                    CW_USEDEFAULT, CW_USEDEFAULT, CW_USEDEFAULT, d, nullptr, nullptr, nullptr);
      plat_send_message(tip, TTM_SETDELAYTIME, TTDT_INITIAL, 0);
      TOOLINFOA ti{};
      ti.cbSize = sizeof ti;
      ti.uFlags = TTF_SUBCLASS;
      ti.hwnd = bar_ctl;
      ti.uId = 1;
      ti.rect = {0, 0, 200, kStatusBarHeight};
      ti.lpszText = const_cast<char*>("The server this console administers");
      plat_send_message(tip, TTM_ADDTOOLA, 0, reinterpret_cast<LPARAM>(&ti));
      g_tip = tip;
      g_dialog = d;
      return 1;
    }
    case WM_NOTIFY: {
      auto* hdr = reinterpret_cast<NMHDR*>(lp);
      if (hdr->idFrom == 1021) g_notes.push_back(hdr->code);
      if (hdr->idFrom == 1014 && hdr->code == NM_RCLICK) {
        // A right click on a row: its commands in a pop-up menu at the cursor.
        HMENU popup = plat_create_popup_menu();
        plat_append_menu(popup, MF_STRING, 2001, "&Stop");
        plat_append_menu(popup, MF_STRING, 2002, "&Properties");
        POINT at{};
        plat_cursor_pos(at);
        g_popup_choice = plat_track_popup_menu(popup, TPM_RETURNCMD | TPM_RIGHTBUTTON, at.x, at.y, d);
        plat_destroy_menu(popup);
      }
      return 1;
    }
    case WM_COMMAND:
      g_menu_command = LOWORD(wp);
      if (LOWORD(wp) == 8) plat_end_dialog(d, 8);
      return 1;
    default:
      return 0;
  }
}

TEST(QtRenderer, MainWindowShowsTabsListViewStatusBarAndMenuAndTakesInput) {
  NEED_DISPLAY();
  test::qt_app();
  plat_dialog_set_interactive(true);
  qt::QtRenderer r;
  g_dialog = nullptr;
  g_menu_command = 0;
  g_popup_choice = -1;
  g_notes.clear();
  DialogRun run;
  run.bytes = main_template();
  run.proc = main_proc;
  run.start();
  ASSERT_TRUE(test::qt_wait_for([&] {
    HWND d = g_dialog;
    auto* v = d != nullptr ? dynamic_cast<qt::TopView*>(r.view_of(d)) : nullptr;
    if (v == nullptr || !v->isVisible() || v->menu_bar() == nullptr) return false;
    UiListViewState lv;
    auto* list = r.view_of(plat_get_dlg_item(d, 1014));
    return list != nullptr && ui_listview_state(list->window(), lv) && lv.items.size() == 3 &&
           r.view_of(lv.header) != nullptr;
  }));
  HWND dialog = g_dialog;
  r.flush();  // the dialog is made and shown: its widgets show its state now
  auto* top = dynamic_cast<qt::TopView*>(r.view_of(dialog));
  expect_template_layout(r, dialog, run.bytes);

  // The list view's header is a widget of its own, across the list's top.
  View* list = r.view_of(plat_get_dlg_item(dialog, 1014));
  UiListViewState lv;
  ASSERT_TRUE(ui_listview_state(list->window(), lv));
  View* header = r.view_of(lv.header);
  ASSERT_NE(dynamic_cast<qt::HeaderView*>(header), nullptr);
  EXPECT_EQ(header->parentWidget(), list);
  EXPECT_EQ(header->height(), kHeaderHeight);
  // The status bar lies across the bottom of the client area.
  View* status = r.view_of(plat_get_dlg_item(dialog, 1022));
  ASSERT_NE(dynamic_cast<qt::StatusBarView*>(status), nullptr);
  EXPECT_EQ(status->geometry().bottom() + 1, top->client_widget()->height());
  EXPECT_EQ(status->width(), top->client_widget()->width());
  EXPECT_EQ(status->height(), kStatusBarHeight);
  // The menu bar has the model's titles.
  QStringList titles;
  for (QAction* a : top->menu_bar()->actions()) titles << a->text();
  EXPECT_EQ(titles, (QStringList{QStringLiteral("&File"), QStringLiteral("&View")}));
  test::qt_expect_not_blank(test::qt_save_shot(r, top, "main_window"));

  // A click on the second tab selects it in the model, which tells the
  // dialog procedure.
  View* tab = r.view_of(plat_get_dlg_item(dialog, 1021));
  UiTabState ts;
  ASSERT_TRUE(ui_tab_state(tab->window(), ts));
  ASSERT_EQ(ts.rects.size(), 2u);
  QRect second(ts.rects[1].left, ts.rects[1].top, ts.rects[1].right - ts.rects[1].left,
               ts.rects[1].bottom - ts.rects[1].top);
  QTest::mouseClick(tab, Qt::LeftButton, Qt::NoModifier, second.center() + (tab->rect().topLeft()));
  EXPECT_TRUE(test::qt_wait_for([&] { return ui_tab_state(tab->window(), ts) && ts.cur_sel == 1; }));
  // A click on the second row selects it.
  QPoint row(40, kHeaderHeight + kListViewRowHeight + kListViewRowHeight / 2);
  QTest::mouseClick(list, Qt::LeftButton, Qt::NoModifier, row + QPoint(1, 1));  // inside the list's border
  EXPECT_TRUE(test::qt_wait_for([&] {
    return ui_listview_state(list->window(), lv) && lv.items.size() == 3 && (lv.items[1].state & LVIS_SELECTED) != 0;
  }));
  // Each change shows: the widgets read the model's new state.
  EXPECT_TRUE(test::qt_wait_for([&] { return top->isVisible(); }));
  test::qt_expect_not_blank(test::qt_save_shot(r, top, "main_window_second_tab"));

  // The mouse resting on the status bar's first part shows the tip there.
  QTest::mouseMove(status, QPoint(50, kStatusBarHeight / 2));
  ASSERT_TRUE(test::qt_wait_for([&] {
    View* tip = r.view_of(g_tip);
    return tip != nullptr && tip->isVisible();
  }));
  View* tip = r.view_of(g_tip);
  EXPECT_NE(dynamic_cast<qt::TooltipView*>(tip), nullptr);
  EXPECT_TRUE(tip->isWindow());
  QPoint status_on_screen = status->mapToGlobal(QPoint(0, 0));
  EXPECT_EQ(tip->geometry().left(), status_on_screen.x());
  EXPECT_GE(tip->geometry().top(), status_on_screen.y() + kStatusBarHeight);
  test::qt_expect_not_blank(test::qt_save_shot(r, tip, "tooltip"));

  // A right click on a row opens the procedure's pop-up menu where the
  // cursor is; the item clicked there is its choice.
  QTest::mouseClick(list, Qt::RightButton, Qt::NoModifier, row + QPoint(1, 1));
  QMenu* popup = nullptr;
  ASSERT_TRUE(test::qt_wait_for([&] {
    popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    return popup != nullptr && popup->isVisible();
  }));
  EXPECT_EQ(popup->pos(), list->mapToGlobal(row + QPoint(1, 1)));
  QAction* properties = popup->actions().value(1);
  ASSERT_NE(properties, nullptr);
  EXPECT_EQ(properties->text(), QStringLiteral("&Properties"));
  QTest::mouseClick(popup, Qt::LeftButton, Qt::NoModifier, popup->actionGeometry(properties).center());
  EXPECT_TRUE(test::qt_wait_for([&] { return g_popup_choice.load() == 2002; }));

  // A choice from the menu bar reaches the procedure as its command.
  test::qt_choose_from_menu(top->menu_bar(), QStringLiteral("&View"), QStringLiteral("&Refresh Now"));
  EXPECT_TRUE(test::qt_wait_for([&] { return g_menu_command.load() == 1064; }));
  test::qt_choose_from_menu(top->menu_bar(), QStringLiteral("&File"), QStringLiteral("E&xit"));
  ASSERT_TRUE(test::qt_wait_for([&] { return run.done.load(); }));
  EXPECT_EQ(run.result, 8);
  EXPECT_EQ(g_notes, (std::vector<UINT>{TCN_SELCHANGING, TCN_SELCHANGE, NM_CLICK}));
  plat_dialog_set_interactive(false);
}

// plat_ui_run with the renderer registered: the program's interface runs on
// a thread of its own in interactive mode, beside Qt on the calling thread,
// and the run answers its result. (A process of its own: Qt allows one
// application per process.)
VORN_TEST_CHILD(qt_ui_run) {
  plat_ui_set_renderer(plat_qt_renderer());
  if (!plat_ui_display_ready()) return 2;
  return plat_ui_run(
      [](void*) -> int {
        if (!plat_dialog_interactive()) return 3;
        HWND w = plat_create_window(0, "VornPlain", "run", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 20, 20, 200, 100,
                                    nullptr, nullptr, nullptr, nullptr);
        if (w == nullptr) return 4;
        plat_set_timer(w, 1, 200, nullptr);
        MSG m;
        while (plat_get_message(m, nullptr, 0, 0) > 0) {
          if (m.message == WM_TIMER) break;
          plat_dispatch_message(m);
        }
        plat_destroy_window(w);
        return 42;
      },
      nullptr);
}

TEST(QtRenderer, UiRunShowsTheProgramThroughTheRenderer) {
  NEED_DISPLAY();
  test::Child c = test::spawn_child("qt_ui_run");
  EXPECT_EQ(c.wait(), 42);
}

}  // namespace
}  // namespace vorn::plat
