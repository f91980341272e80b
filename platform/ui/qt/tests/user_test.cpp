// What a user of a desktop meets in windows the Qt renderer shows (run under
// xvfb-run): scroll bars that scroll the model's lists with the mouse and the
// wheel; a window whose frame, sized or maximised, sizes the model's window;
// texts measured in the font they are drawn in; menus their owner sets up
// before they show; message boxes with the icon of their type; read-only
// fields drawn as such; static texts broken between words only; and the
// pictures a paint drew. Each is saved as a screenshot.

#include <gtest/gtest.h>

#include <QBuffer>
#include <QFontMetricsF>
#include <QMenu>
#include <QMenuBar>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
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
#include "platform/ui/ui_scroll.h"
#include "platform/ui/ui_window.h"

namespace vorn::plat {
namespace user_test {

using qt::View;

// Sent to the dialog's own procedure, so that plat_end_dialog is called from there and not from
// the test's thread.
constexpr UINT kEnd = WM_APP + 7;

// Written on the dialog's thread and read on the test's, hence atomic. It is null until
// WM_INITDIALOG has filled the controls.
std::atomic<HWND> g_dialog{nullptr};
// Assign it before a Running is constructed: the new thread reads it without a lock.
std::function<void(HWND)> g_setup;  // fills the dialog's controls on WM_INITDIALOG
// Counts how often a popup got its late item. It outlives a test, so a test that reads it sets it
// to zero first.
std::atomic<int> g_popups_set_up{0};

INT_PTR dialog_proc(HWND d, UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case kEnd:
      return plat_end_dialog(d, 1);
    case WM_INITDIALOG:
      if (g_setup) g_setup(d);
      // Published after g_setup has returned, so whoever sees a handle here finds the lists, texts
      // and menus already filled.
      g_dialog = d;
      return 1;
    // The low word of lp is the popup's position in the bar, so 1 picks the second menu. The count
    // test keeps the append from repeating: the menu arrives with 1 item and leaves with 2, and a
    // later opening adds nothing.
    case WM_INITMENUPOPUP:
      // The View menu gets its last item when it opens, as the console's does.
      if (LOWORD(static_cast<uintptr_t>(lp)) == 1 && plat_menu_item_count(reinterpret_cast<HMENU>(wp)) == 1) {
        plat_append_menu(reinterpret_cast<HMENU>(wp), MF_STRING, 1027, "&Select Columns...");
        ++g_popups_set_up;
      }
      return 0;
    default:
      return 0;
  }
}

// A dialog of the template run modally on a thread of its own, as a
// program's interface runs beside the renderer; ended when the test ends.
struct Running {
  // The thread captures this, so a Running must stay where it was constructed. g_dialog is cleared
  // before the thread starts; otherwise a waiting test could pick up the handle of the dialog
  // before.
  explicit Running(std::vector<uint8_t> t) : bytes(std::move(t)) {
    g_dialog = nullptr;
    thread = std::thread([this] {
      (void)plat_dialog_box_indirect(nullptr, bytes.data(), bytes.size(), nullptr, dialog_proc, 0);
      // Set whenever the modal call returns, whether the dialog was ended or never came up, so the
      // destructor posts no message to a dialog that is gone.
      done = true;
    });
  }
  // Runs when the test body is left, also by a failed ASSERT, and so before TearDown destroys the
  // renderer.
  ~Running() {
    if (!done && g_dialog.load() != nullptr) plat_post_message(g_dialog, kEnd, 0, 0);
    if (thread.joinable()) thread.join();
    // Cleared only after the join, since the dialog's thread may be calling it until then.
    g_setup = nullptr;
  }
  // Kept as a member because the thread passes a pointer into it to the dialog call; it has to
  // live until the join.
  std::vector<uint8_t> bytes;
  std::atomic<bool> done{false};
  std::thread thread;
};

// Sizes and positions are in dialog units, not pixels: a quarter of the font's average character
// width across and an eighth of its height down. A control 20 units high thus holds two and a half
// lines of text.
std::vector<uint8_t> dialog_of(int16_t cx, int16_t cy, std::vector<DlgItem> items, bool sizable = false) {
  DlgTemplate t;
  // DS_SETFONT goes together with has_font below: a dialog template carries a point size and face
  // only under this style.
  t.style = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_SETFONT | (sizable ? WS_THICKFRAME | WS_MAXIMIZEBOX : 0);
  t.cx = cx;
  t.cy = cy;
  t.title = "User";
  t.has_font = true;
  t.point_size = 8;
  t.face = "MS Shell Dlg";
  t.items = std::move(items);
  return dlg_template_build(t);
}

// Waits until the dialog and its controls are shown; its top-level widget.
qt::TopView* shown(qt::QtRenderer& r) {
  View* top = nullptr;
  // Polls, because the dialog comes up on another thread. The top widget being visible is not
  // enough: each child window must have its view too, as the tests look controls up right after
  // this.
  const bool ok = test::qt_wait_for([&] {
    HWND d = g_dialog;
    top = d != nullptr ? r.view_of(d) : nullptr;
    if (top == nullptr || !top->isVisible()) return false;
    for (HWND c : ui_children(d))
      if (r.view_of(c) == nullptr) return false;
    return true;
  });
  // An ASSERT cannot be used in a function that returns a value. After a timeout the result may be
  // null, so callers assert on it before using it.
  EXPECT_TRUE(ok);
  r.flush();
  return dynamic_cast<qt::TopView*>(top);
}

// Call it once shown() has succeeded; before that g_dialog may be null or the control may have no
// view yet.
View* control(qt::QtRenderer& r, int id) { return r.view_of(plat_get_dlg_item(g_dialog, id)); }

// A hidden bar counts as absent, so null means that no bar of that orientation is on show. Only
// direct children are searched, which leaves out the bars of nested controls.
QScrollBar* bar_of(QWidget* w, Qt::Orientation o) {
  for (QScrollBar* b : w->findChildren<QScrollBar*>(Qt::FindDirectChildrenOnly))
    if (b->orientation() == o && b->isVisible()) return b;
  return nullptr;
}

// The rows of an image that hold a pixel unlike the background's.
std::vector<int> ink_rows(const QImage& img, QRgb background) {
  // Rows come in ascending order and once each, as the inner loop stops at the first differing
  // pixel. back() is therefore the lowest inked row, and a blank image gives an empty list.
  std::vector<int> rows;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (img.pixel(x, y) != background) {
        rows.push_back(y);
        break;
      }
  return rows;
}

// Each test: the renderer on the display, the model in interactive mode.
class QtUser : public ::testing::Test {
 protected:
  void SetUp() override {
    NEED_DISPLAY();
    // Qt widgets need the application object to exist, so this comes before the renderer.
    test::qt_app();
    plat_dialog_set_interactive(true);
    renderer_ = std::make_unique<qt::QtRenderer>();
  }
  void TearDown() override {
    renderer_.reset();
    plat_dialog_set_interactive(false);
  }
  std::unique_ptr<qt::QtRenderer> renderer_;
};

void column(HWND lv, int at, const std::string& title, int width) {
  // The mask names the fields that hold values. The const_cast is there because the structure has
  // a single pointer type for both setting and getting text.
  LVCOLUMNA c{};
  c.mask = LVCF_TEXT | LVCF_WIDTH;
  c.pszText = const_cast<char*>(title.c_str());
  c.cx = width;
  plat_send_message(lv, LVM_INSERTCOLUMNA, static_cast<WPARAM>(at), reinterpret_cast<LPARAM>(&c));
}

// Fills the first column only: the zeroed structure leaves the subitem at 0.
void row(HWND lv, int at, const std::string& text) {
  LVITEMA it{};
  it.mask = LVIF_TEXT;
  it.iItem = at;
  it.pszText = const_cast<char*>(text.c_str());
  plat_send_message(lv, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&it));
}

TEST_F(QtUser, ListsShowScrollBarsThatTheMouseAndTheWheelScroll) {
  qt::QtRenderer& r = *renderer_;
  g_setup = [](HWND d) {
    HWND lv = plat_get_dlg_item(d, 10);
    // Ten columns of 80 make 800 pixels, and thirty rows exceed the height, so the list needs both
    // bars.
    for (int c = 0; c < 10; ++c) column(lv, c, "column " + std::to_string(c), 80);
    for (int i = 0; i < 30; ++i) row(lv, i, "row " + std::to_string(i));
    HWND box = plat_get_dlg_item(d, 11);
    // The box is 60 units high, about seven and a half lines of the dialog's font, so twenty items
    // overflow it.
    for (int i = 0; i < 20; ++i) {
      const std::string item = "item " + std::to_string(i);
      plat_send_message(box, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(item.c_str()));
    }
  };
  Running run(dialog_of(320, 160,
                        {ui_fixture_control(10, "SysListView32", "", 5, 5, 200, 100, WS_CHILD | LVS_REPORT | WS_BORDER),
                         ui_fixture_control(11, "ListBox", "", 210, 5, 100, 60,
                                            WS_CHILD | LBS_NOTIFY | WS_BORDER | WS_VSCROLL)}));
  qt::TopView* top = shown(r);
  ASSERT_NE(top, nullptr);
  View* lv = control(r, 10);
  View* box = control(r, 11);
  QScrollBar* across = bar_of(lv, Qt::Horizontal);
  QScrollBar* down = bar_of(lv, Qt::Vertical);
  QScrollBar* box_down = bar_of(box, Qt::Vertical);
  ASSERT_NE(across, nullptr);
  ASSERT_NE(down, nullptr);
  ASSERT_NE(box_down, nullptr);
  // The box was created with WS_VSCROLL alone.
  EXPECT_EQ(bar_of(box, Qt::Horizontal), nullptr);
  test::qt_expect_not_blank(test::qt_save_shot(r, top, "scroll_bars"));

  UiListViewState s;
  // A failed query gives -1, which equals no position the test waits for, so it cannot pass as a
  // scroll.
  auto left = [&] { return ui_listview_state(lv->window(), s) ? s.left : -1; };
  auto top_row = [&] { return ui_listview_state(lv->window(), s) ? s.top : -1; };
  // The arrow at the bar's end, then its page area: the model scrolls, and
  // the bar shows where it is.
  QTest::mouseClick(across, Qt::LeftButton, Qt::NoModifier, QPoint(across->width() - 4, across->height() / 2));
  // One click on the arrow moves the list by exactly one step. The model answers on the dialog's
  // thread, so the result is waited for.
  EXPECT_TRUE(test::qt_wait_for([&] { return left() == kListViewScrollStep; })) << left();
  // Three quarters along lies right of the thumb, which is still near the left end. The size of a
  // page depends on the list's width, so the check asks only for more than one step.
  QTest::mouseClick(across, Qt::LeftButton, Qt::NoModifier, QPoint(across->width() * 3 / 4, across->height() / 2));
  EXPECT_TRUE(test::qt_wait_for([&] { return left() > kListViewScrollStep; })) << left();
  // The way back: the bar must take its value from the position the model settled on.
  EXPECT_TRUE(test::qt_wait_for([&] { return across->value() == left(); }));
  // The wheel over the rows scrolls them down three lines a notch.
  QWheelEvent wheel(QPointF(50, 60), lv->mapToGlobal(QPointF(50, 60)), QPoint(), QPoint(0, -120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  // A delta of 120 is one notch, and a negative one turns the wheel towards the user. The top row
  // starts at 0, so a single notch leaves it at kWheelLines.
  QApplication::sendEvent(lv, &wheel);
  EXPECT_TRUE(test::qt_wait_for([&] { return top_row() == kWheelLines; })) << top_row();
  EXPECT_TRUE(test::qt_wait_for([&] { return down->value() == kWheelLines; }));
  // The list box's bar.
  QTest::mouseClick(box_down, Qt::LeftButton, Qt::NoModifier, QPoint(box_down->width() / 2, box_down->height() - 4));
  UiListBoxState bs;
  // The click lands 4 pixels above the bar's lower end, on its arrow, which moves the top item
  // from 0 to 1.
  EXPECT_TRUE(test::qt_wait_for([&] { return ui_listbox_state(box->window(), bs) && bs.top == 1; })) << bs.top;
  test::qt_expect_not_blank(test::qt_save_shot(r, top, "scroll_bars_scrolled"));
}

TEST_F(QtUser, AWindowSizedOrMaximisedOnTheDisplaySizesTheModelsWindow) {
  qt::QtRenderer& r = *renderer_;
  g_setup = [](HWND d) {
    HWND lv = plat_get_dlg_item(d, 10);
    column(lv, 0, "Name", 120);
    column(lv, 1, "State", 80);
    for (int i = 0; i < 5; ++i) row(lv, i, "service " + std::to_string(i));
  };
  Running run(dialog_of(200, 120, {ui_fixture_control(10, "SysListView32", "", 5, 5, 190, 110,
                                                      WS_CHILD | LVS_REPORT | WS_BORDER)},
                        true));
  qt::TopView* top = shown(r);
  ASSERT_NE(top, nullptr);
  UiWindowInfo info;
  // A failed query gives an invalid size, -1 by -1, which matches none of the sizes expected
  // below.
  auto client = [&] {
    return ui_window_info(g_dialog, info) ? QSize(info.client.right - info.client.left, info.client.bottom - info.client.top)
                                          : QSize();
  };
  // Once the display shows it as the model placed it, the user sizes it.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(top));
  // Lets the first layout settle; a size taken earlier could change by itself and spoil the sums
  // that start from it.
  ASSERT_TRUE(test::qt_wait_for([&] { return top->size() == top->client_widget()->size(); }));
  const QSize before = client();
  top->resize(top->width() + 120, top->height() + 60);
  // The widget's resize must reach the model: a client area of 300 by 195, say, has to become 420
  // by 255. The next check follows the change back to the widget that shows the client area.
  EXPECT_TRUE(test::qt_wait_for([&] { return client() == before + QSize(120, 60); })) << client().width();
  EXPECT_TRUE(test::qt_wait_for([&] { return top->client_widget()->size() == client(); }));
  top->showMaximized();
  EXPECT_TRUE(test::qt_wait_for([&] { return ui_window_info(g_dialog, info) && info.maximized; }));
  // The margin of 300 is above the 120 already added, so the sized but not yet maximised window
  // cannot satisfy this.
  EXPECT_TRUE(test::qt_wait_for([&] { return client().width() > before.width() + 300 && top->size() == top->client_widget()->size(); }));
  test::qt_expect_not_blank(test::qt_save_shot(r, top, "window_maximized"));
  top->showNormal();
  EXPECT_TRUE(test::qt_wait_for([&] { return ui_window_info(g_dialog, info) && !info.maximized; }));
  // Restoring must return to the size the user gave, not to the one the template asked for.
  EXPECT_TRUE(test::qt_wait_for([&] { return client() == before + QSize(120, 60); })) << client().width();
}

TEST_F(QtUser, TextsAreMeasuredInTheFontTheyAreDrawnIn) {
  qt::QtRenderer& r = *renderer_;
  g_setup = [](HWND d) {
    HWND lv = plat_get_dlg_item(d, 10);
    column(lv, 0, "GLOBNAME", 10);
    column(lv, 1, "WWWWWWWWWWWWWWWW", 40);  // too narrow: an ellipsis
    row(lv, 0, "GLOBNAME");
    // Replaces the width of 10 given above. Header and row hold the same text, so both ask for the
    // same width, and the column is not the last one, which this mode would stretch over the
    // remaining space.
    plat_send_message(lv, LVM_SETCOLUMNWIDTH, 0, LVSCW_AUTOSIZE_USEHEADER);
    HWND tab = plat_get_dlg_item(d, 11);
    TCITEMA item{};
    item.mask = TCIF_TEXT;
    item.pszText = const_cast<char*>("VORN Processes");
    plat_send_message(tab, TCM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
  };
  Running run(dialog_of(250, 120,
                        {ui_fixture_control(10, "SysListView32", "", 5, 5, 240, 60, WS_CHILD | LVS_REPORT | WS_BORDER),
                         ui_fixture_control(11, "SysTabControl32", "", 5, 70, 240, 45, WS_CHILD)}));
  qt::TopView* top = shown(r);
  ASSERT_NE(top, nullptr);
  // The font the list's widget draws in.
  const QFontMetricsF metrics(control(r, 10)->font());
  // Advances are fractional and the model's widths whole, so they round up: 61.2 becomes 62.
  auto width_of = [&](const char* text) { return static_cast<int>(std::ceil(metrics.horizontalAdvance(QString::fromLatin1(text)))); };
  HWND lv = control(r, 10)->window();
  EXPECT_EQ(plat_send_message(lv, LVM_GETSTRINGWIDTHA, 0, reinterpret_cast<LPARAM>("GLOBNAME")), width_of("GLOBNAME"));
  EXPECT_EQ(plat_send_message(lv, LVM_GETCOLUMNWIDTH, 0, 0), width_of("GLOBNAME") + kListViewCellPadding);
  UiTabState ts;
  ASSERT_TRUE(ui_tab_state(control(r, 11)->window(), ts));
  ASSERT_EQ(ts.rects.size(), 1u);
  // A tab has its padding on both sides of the text, hence twice; the column width above counts
  // its cell padding once.
  EXPECT_EQ(ts.rects[0].right - ts.rects[0].left, width_of("VORN Processes") + 2 * kTabPadding);
  test::qt_expect_not_blank(test::qt_save_shot(r, top, "measured_texts"));
}

TEST_F(QtUser, AMenuIsSetUpByItsOwnerBeforeItFirstShows) {
  qt::QtRenderer& r = *renderer_;
  // Reset before the dialog's thread starts, since the counter is shared by the whole program.
  g_popups_set_up = 0;
  g_setup = [](HWND d) {
    HMENU bar = plat_create_menu();
    for (const char* title : {"&File", "&View"}) {
      HMENU sub = plat_create_popup_menu();
      // title[1] is the letter after the ampersand: F gives the first menu its Exit item with id
      // 8, V gives the second its Refresh item with id 1064.
      plat_append_menu(sub, MF_STRING, title[1] == 'F' ? 8 : 1064, title[1] == 'F' ? "E&xit" : "&Refresh Now");
      // With MF_POPUP the id argument carries the submenu's handle.
      plat_append_menu(bar, MF_POPUP, reinterpret_cast<UINT_PTR>(sub), title);
    }
    plat_set_menu(d, bar);
  };
  Running run(dialog_of(200, 80, {}));
  qt::TopView* top = nullptr;
  // Waits here instead of through shown(), because the menu bar must be there as well.
  ASSERT_TRUE(test::qt_wait_for([&] {
    top = g_dialog.load() != nullptr ? dynamic_cast<qt::TopView*>(r.view_of(g_dialog)) : nullptr;
    return top != nullptr && top->isVisible() && top->menu_bar() != nullptr;
  }));
  // value() returns null for a missing second menu where plain indexing would run past the end.
  QAction* view = top->menu_bar()->actions().value(1);
  ASSERT_NE(view, nullptr);
  QTest::mouseClick(top->menu_bar(), Qt::LeftButton, Qt::NoModifier, top->menu_bar()->actionGeometry(view).center());
  QMenu* menu = view->menu();
  ASSERT_TRUE(test::qt_wait_for([&] { return menu->isVisible(); }));
  QStringList items;
  for (QAction* a : menu->actions()) items << a->text();
  // The second item exists only if the owner handled WM_INITMENUPOPUP, so finding both in the
  // visible menu shows that the owner's turn came first.
  EXPECT_EQ(items, (QStringList{QStringLiteral("&Refresh Now"), QStringLiteral("&Select Columns...")}));
  EXPECT_EQ(g_popups_set_up.load(), 1);
  test::qt_expect_not_blank(test::qt_save_shot(r, menu, "menu_set_up"));
  menu->close();
}

TEST_F(QtUser, MessageBoxesShowTheIconOfTheirType) {
  qt::QtRenderer& r = *renderer_;
  const struct {
    UINT type;
    QStyle::StandardPixmap icon;
    const char* shot;
  } cases[] = {
      {MB_ICONQUESTION | MB_YESNO, QStyle::SP_MessageBoxQuestion, "question_box"},
      {MB_ICONWARNING | MB_OKCANCEL, QStyle::SP_MessageBoxWarning, "warning_box"},
      {MB_ICONERROR | MB_OK, QStyle::SP_MessageBoxCritical, "error_box"},
      {MB_ICONINFORMATION | MB_OK, QStyle::SP_MessageBoxInformation, "information_box"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shot);
    std::atomic<bool> answered{false};
    // The call blocks until the box is answered, so it needs a thread of its own while this one
    // keeps the renderer running.
    std::thread asker([&] {
      (void)plat_message_box(nullptr, "Killing processes will terminate them immediately. Do you wish to continue?",
                             "Hostconsole", c.type);
      answered = true;
    });
    HWND box = nullptr;
    View* icon = nullptr;
    // The box's handle stays inside the blocked call, so the box is found among the top-level
    // windows by its caption.
    ASSERT_TRUE(test::qt_wait_for([&] {
      HWND tops[64];
      const size_t n = plat_top_windows(tops, 64);
      for (size_t i = 0; i < n; ++i) {
        UiWindowInfo info;
        if (ui_window_info(tops[i], info) && info.text == "Hostconsole") box = tops[i];
      }
      icon = box != nullptr ? r.view_of(plat_get_dlg_item(box, 20)) : nullptr;
      return icon != nullptr && icon->isVisible() && r.view_of(box)->isVisible();
    }));
    r.flush();
    // The icon as the style draws it, on the dialog's face.
    QImage want(icon->size(), QImage::Format_ARGB32);
    // Same background as the widget, because the icon's transparent pixels let it through and the
    // images are compared pixel by pixel.
    want.fill(icon->palette().color(QPalette::Window));
    {
      // The inner scope ends the painter before the image is read.
      QPainter p(&want);
      icon->style()->standardIcon(c.icon, nullptr, icon).paint(&p, QRect(0, 0, std::min(icon->width(), 32),
                                                                           std::min(icon->height(), 32)));
    }
    // Both sides are brought to one format, as images of different formats do not compare equal.
    EXPECT_EQ(icon->grab().toImage().convertToFormat(QImage::Format_ARGB32), want);
    test::qt_expect_not_blank(test::qt_save_shot(r, r.view_of(box), c.shot));
    // Answers with a button the box has. Comparing against the whole MB_YESNO value picks IDNO for
    // the question box; MB_OKCANCEL and MB_OK lack that bit and get IDOK.
    plat_post_message(box, WM_COMMAND, (c.type & MB_YESNO) == MB_YESNO ? IDNO : IDOK, 0);
    ASSERT_TRUE(test::qt_wait_for([&] { return answered.load(); }));
    // The thread refers to answered and c, so it must finish before this round of the loop ends.
    asker.join();
  }
}

// A control that paints a picture: a red square drawn into its client area.
std::vector<uint8_t> g_png;
LRESULT painter_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m != WM_PAINT) return plat_def_window_proc(w, m, wp, lp);
  PAINTSTRUCT ps{};
  HDC dc = plat_begin_paint(w, ps);
  RECT client{};
  plat_client_rect(w, client);
  // The target is the whole client rectangle, so the picture is stretched to the control whatever
  // its own size.
  plat_draw_picture(dc, client, g_png.data(), g_png.size());
  plat_end_paint(w, ps);
  return 0;
}

TEST_F(QtUser, FieldsStaticsAndPicturesLookAsTheirStylesSay) {
  qt::QtRenderer& r = *renderer_;
  QImage red(8, 8, QImage::Format_ARGB32);
  red.fill(Qt::red);
  QBuffer out;
  out.open(QIODevice::WriteOnly);
  ASSERT_TRUE(red.save(&out, "PNG"));
  // Filled before the dialog starts, since the paint procedure reads it on the dialog's thread.
  g_png.assign(out.data().begin(), out.data().end());
  WNDCLASSEXA cls{};
  cls.cbSize = sizeof cls;
  cls.lpfnWndProc = painter_proc;
  cls.lpszClassName = "QtUserPainter";
  // Static, so that repeating the test within one process registers the class only once.
  static const ATOM atom = plat_register_class(cls);
  ASSERT_NE(atom, 0);
  g_setup = [](HWND d) {
    plat_set_dlg_item_text(d, 10, "editable");
    plat_set_dlg_item_text(d, 11, "read-only");
  };
  Running run(dialog_of(
      220, 120,
      {ui_fixture_control(10, "edit", "", 5, 5, 100, 12, WS_CHILD | WS_BORDER),
       ui_fixture_control(11, "edit", "", 5, 20, 100, 12, WS_CHILD | WS_BORDER | ES_READONLY),
       ui_fixture_control(12, "static", "https://www.wendmoor.example/longer/path", 5, 40, 60, 20, WS_CHILD),
       ui_fixture_control(13, "static", "two words", 5, 65, 30, 20, WS_CHILD),
       ui_fixture_control(14, "QtUserPainter", "", 120, 5, 40, 40, WS_CHILD)}));
  qt::TopView* top = shown(r);
  ASSERT_NE(top, nullptr);
  // A read-only field shows the dialog's face where an editable one shows
  // the field's colour.
  const QImage editable = control(r, 10)->grab().toImage();
  const QImage read_only = control(r, 11)->grab().toImage();
  // Near the right end at half height: clear of the short text, which starts at the left, and
  // inside the border.
  const QPoint inside(editable.width() - 5, editable.height() / 2);
  EXPECT_EQ(QColor(editable.pixel(inside)), control(r, 10)->palette().color(QPalette::Base));
  EXPECT_EQ(QColor(read_only.pixel(inside)), control(r, 11)->palette().color(QPalette::Window));
  // A word wider than its static keeps one line; two words that do not fit
  // side by side take two.
  const int line = control(r, 12)->fontMetrics().height();
  const QRgb face = top->palette().color(QPalette::Window).rgb();
  const std::vector<int> url = ink_rows(control(r, 12)->grab().toImage(), face);
  ASSERT_FALSE(url.empty());
  EXPECT_LT(url.back(), line);
  const std::vector<int> words = ink_rows(control(r, 13)->grab().toImage(), face);
  ASSERT_FALSE(words.empty());
  // The same measure the other way round: ink at or below the first line's height proves a second
  // line.
  EXPECT_GE(words.back(), line);
  // The picture the control's paint drew, stretched over it.
  View* painter = control(r, 14);
  // Painting happens on the dialog's thread, so the picture may arrive late. The centre and a
  // point near the corner are both checked, because an 8 by 8 square drawn unstretched would miss
  // the centre.
  ASSERT_TRUE(test::qt_wait_for([&] {
    const QImage shot = painter->grab().toImage();
    return QColor(shot.pixel(shot.width() / 2, shot.height() / 2)) == QColor(Qt::red) &&
           QColor(shot.pixel(2, 2)) == QColor(Qt::red);
  }));
  test::qt_expect_not_blank(test::qt_save_shot(r, top, "fields_statics_pictures"));
}

}  // namespace user_test
}  // namespace vorn::plat
