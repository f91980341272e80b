// The console's main window on a display (run under xvfb-run), shown by the
// Qt renderer while the window runs on a thread of its own exactly as the
// program runs it: each page opens with its tab, over a configured service of
// the stand-in connection service under the local service manager, two
// stand-in sessions and a panic file, and is saved as a screenshot; the
// mouse on a page's buttons, rows and menus reaches its commands, seen in
// the model's state, the service manager's and the sessions'. The program
// itself, started without a switch, opens its window on the display.
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QPainter>
#include <QScrollBar>
#include <QTest>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/logon/plat_account.h"
#include "platform/text/plat_codepage.h"
#include "platform/ui/qt/qt_renderer_int.h"
#include "platform/ui/qt/tests/qt_fixture.h"
#include "platform/ui/ui_scroll.h"
#include "tools/common/panic/panicfile.h"
#include "tools/hostconsole/about/about.h"
#include "tools/hostconsole/columns/columns.h"
#include "tools/hostconsole/panicfiles/panic_page.h"
#include "tools/hostconsole/processes/columns_dialog.h"
#include "tools/hostconsole/processes/processes_page.h"
#include "tools/hostconsole/services/services_page.h"
#include "tools/hostconsole/tests/window_fixture.h"
#include "tools/hostconsole/window/settings.h"

namespace vorn {
namespace {

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

constexpr int kPartitions = 8;
constexpr char kService[] = "Svc One";
constexpr char kPanicFile[] = "panic7.txt";

class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    NEED_DISPLAY();
    test::qt_app();
    test::console_registry_make(root_.path());
    if (plat::plat_current_user_id() != 0) {
      admin_group_ =
          std::make_unique<test::EnvVar>("VORN_ADMIN_GROUP", std::to_string(plat::plat_current_group_id()).c_str());
    }
    ASSERT_EQ(test::test_segment_attach(kPartitions), 0);
    process_columns_reset();
    std::filesystem::create_directories(root_.file("panic"));
    ASSERT_EQ(panic_dir_set("/panic"), 1);
    ASSERT_TRUE(test::write_file(root_.file(std::string("panic/") + kPanicFile),
                                 "#TERM=7\r\nProcess 4242\r\nPanic due to stack overflow\r\n\r\nOut of memory\r\n"));
    // The service, configured by the program's own switch.
    std::filesystem::create_directories(root_.file("out"));
    const test::ProgramRun added = console_run({"-a", kService, "-p", "Telnet"});
    ASSERT_EQ(added.exit_code, 0) << added.err;
  }

  // The program run with a command line, in the test's platform root and
  // locale.
  test::ProgramRun console_run(const std::vector<std::string>& args) {
    std::vector<std::string> env{"VORN_PLATFORM_ROOT=" + root_.path()};
    if (admin_group_ != nullptr) env.push_back("VORN_ADMIN_GROUP=" + std::to_string(plat::plat_current_group_id()));
    for (const char* name : {"LANG", "LC_ALL", "LC_CTYPE"})
      if (const char* v = std::getenv(name); v != nullptr) env.push_back(std::string(name) + "=" + v);
    return test::run_program(VORN_HOSTCONSOLE, args, env, root_.file("out"));
  }

  void TearDown() override {
    if (program_.joinable()) {
      // A test that stopped early ends the window, which would otherwise
      // wait for a user.
      if (!ended_) {
        if (HWND main = main_window(); main != nullptr) (void)plat::plat_post_message(main, WM_COMMAND, kCmdExit, 0);
      }
      EXPECT_TRUE(test::qt_wait_for([&] { return ended_.load(); }, 30s));
      program_.join();
    }
    renderer_.reset();
    plat::plat_dialog_set_interactive(false);
    if (ServiceConfig* s = service_find(console_services(), kService); s != nullptr && service_installed(s)) {
      (void)service_stop(s, 1);
    }
    console_services_free();
    plat::plat_dialog_script_reset();
    process_columns_reset();
    test::test_segment_detach();
  }

  // Runs the main window as the program does on a display: modal, on a
  // thread of its own, in interactive mode, shown by the renderer; returns
  // once its widget and the first page's are shown.
  void open() {
    renderer_ = std::make_unique<plat::qt::QtRenderer>();
    plat::plat_dialog_set_interactive(true);
    console_probe_platform();
    console_probe_access();
    program_ = std::thread([this] {
      (void)main_window_ui(nullptr);
      ended_ = true;
    });
    ASSERT_TRUE(test::qt_wait_for([&] {
      HWND main = main_window();
      auto* v = main != nullptr ? dynamic_cast<plat::qt::TopView*>(renderer_->view_of(main)) : nullptr;
      return v != nullptr && v->isVisible() && v->menu_bar() != nullptr && shown(page_window(kPageServices));
    }));
    main_ = main_window();
    top_ = dynamic_cast<plat::qt::TopView*>(renderer_->view_of(main_));
  }

  // Whether the window's widget is there and shown.
  bool shown(HWND window) const {
    plat::qt::View* v = window != nullptr ? renderer_->view_of(window) : nullptr;
    return v != nullptr && v->isVisible();
  }
  plat::qt::View* view(HWND page, int id) const { return renderer_->view_of(plat::plat_get_dlg_item(page, id)); }

  // Presses F5 in the main window now and then until done() holds: the pages
  // refresh within half a second of it.
  bool refreshed(const std::function<bool()>& done) {
    for (int i = 0; i < 40; ++i) {
      if (test::qt_wait_for(done, 500ms)) return true;
      QTest::keyClick(top_, Qt::Key_F5);
    }
    return false;
  }

  // Clicks the tab of page and waits until the page is shown.
  void choose_tab(int page) {
    plat::qt::View* tab = view(main_, kMainTab);
    ASSERT_NE(tab, nullptr);
    plat::UiTabState ts;
    ASSERT_TRUE(plat::ui_tab_state(tab->window(), ts));
    ASSERT_GT(ts.rects.size(), static_cast<size_t>(page));
    const RECT& r = ts.rects[static_cast<size_t>(page)];
    QTest::mouseClick(tab, Qt::LeftButton, Qt::NoModifier, QPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2));
    ASSERT_TRUE(test::qt_wait_for([&] { return shown(page_window(page)); })) << page;
  }

  // Where row lies in a list view's widget (inside its border, under its
  // header).
  static QPoint row_point(int row) {
    return QPoint(41, kHeaderHeight + row * kListViewRowHeight + kListViewRowHeight / 2 + 1);
  }
  static bool selected(HWND list, int row) {
    plat::UiListViewState s;
    return plat::ui_listview_state(list, s) && row < static_cast<int>(s.items.size()) &&
           (s.items[static_cast<size_t>(row)].state & LVIS_SELECTED) != 0;
  }
  void click(plat::qt::View* v, QPoint at, Qt::MouseButton button = Qt::LeftButton) {
    ASSERT_NE(v, nullptr);
    QTest::mouseClick(v, button, Qt::NoModifier, at);
  }
  void shot(const std::string& name) { test::qt_expect_not_blank(test::qt_save_shot(*renderer_, top_, name)); }

  // The titles of a menu of the bar as it shows when the user opens it.
  QStringList menu_items(const QString& title) {
    QAction* top = nullptr;
    for (QAction* a : top_->menu_bar()->actions())
      if (a->text() == title) top = a;
    EXPECT_NE(top, nullptr) << title.toStdString();
    if (top == nullptr) return {};
    QTest::mouseClick(top_->menu_bar(), Qt::LeftButton, Qt::NoModifier, top_->menu_bar()->actionGeometry(top).center());
    QMenu* menu = top->menu();
    EXPECT_TRUE(test::qt_wait_for([&] { return menu->isVisible(); }));
    QStringList items;
    for (QAction* a : menu->actions()) items << a->text();
    menu->close();
    EXPECT_TRUE(test::qt_wait_for([&] { return !menu->isVisible(); }));
    return items;
  }

  // A top-level window of the model whose caption begins with caption,
  // once its widget is shown.
  HWND shown_top(const std::string& caption) {
    HWND found = nullptr;
    EXPECT_TRUE(test::qt_wait_for([&] {
      HWND tops[64];
      const size_t n = plat::plat_top_windows(tops, 64);
      for (size_t i = 0; i < n; ++i) {
        plat::UiWindowInfo info;
        if (plat::ui_window_info(tops[i], info) && info.text.rfind(caption, 0) == 0 && shown(tops[i])) found = tops[i];
      }
      if (found == nullptr) return false;
      for (HWND c : plat::ui_children(found))
        if (renderer_->view_of(c) == nullptr) return false;
      return true;
    })) << caption;
    renderer_->flush();
    return found;
  }
  void shot_of(HWND top, const std::string& name) {
    test::qt_expect_not_blank(test::qt_save_shot(*renderer_, renderer_->view_of(top), name));
  }
  void click_button(HWND dialog, int id) {
    plat::qt::View* b = renderer_->view_of(plat::plat_get_dlg_item(dialog, id));
    ASSERT_NE(b, nullptr);
    click(b, b->rect().center());
  }

  test::TempDir root_{true};
  test::EnvVar report_{"VORN_STAND_IN_REPORT", root_.path().c_str()};
  test::EnvVar pass_{"VORN_SERVICE_PASSENV", "VORN_STAND_IN_REPORT"};
  std::unique_ptr<test::EnvVar> admin_group_;
  std::unique_ptr<plat::qt::QtRenderer> renderer_;
  std::thread program_;
  std::atomic<bool> ended_{false};
  HWND main_ = nullptr;
  plat::qt::TopView* top_ = nullptr;
};

class LongDesktop : public Desktop {};

// The Services page: a click selects the service's row, and its buttons
// install (and start) it under the service manager, stop it and uninstall it.
TEST_F(LongDesktop, TheServicesPageButtonsInstallStopAndUninstallTheService) {
  open();
  HWND page = page_window(kPageServices);
  HWND list = plat::plat_get_dlg_item(page, kServicesList);
  const auto buttons = [&] {
    return test::enabled(page, {kServicesStart, kServicesStop, kServicesInstall, kServicesUninstall});
  };
  const auto status = [&] {
    const Rows rows = test::list_rows(list);
    return rows.size() == 1 && rows[0].size() > 1 ? rows[0][1] : std::string("?");
  };
  ASSERT_TRUE(test::qt_wait_for([&] { return status() == "Not Installed"; })) << status();
  EXPECT_EQ(test::list_rows(list), (Rows{{kService, "Not Installed", "", "Telnet Server", "/session", ""}}));
  click(renderer_->view_of(list), row_point(0));
  ASSERT_TRUE(test::qt_wait_for([&] { return selected(list, 0) && buttons() == "0010"; })) << buttons();

  const struct {
    int button;
    const char* status;
    const char* buttons;
    const char* shot;  // the screenshot taken then, if any
  } steps[] = {
      {kServicesInstall, "Running", "0101", "hostconsole-services"},
      {kServicesStop, "Not Running", "1001", nullptr},
      {kServicesUninstall, "Not Installed", "0010", nullptr},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.button);
    plat::qt::View* button = view(page, step.button);
    ASSERT_NE(button, nullptr);
    ASSERT_TRUE(test::qt_wait_for([&] { return button->isEnabled(); }));  // the widget shows the model's state
    click(button, button->rect().center());
    EXPECT_TRUE(refreshed([&] { return status() == step.status && buttons() == step.buttons; }))
        << status() << " " << buttons();
    // The service manager holds the service as the page shows it.
    ServiceConfig* s = service_find(console_services(), kService);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(service_installed(s), std::string(step.status) != "Not Installed");
    if (step.shot != nullptr) shot(step.shot);
  }
}

// The VORN Processes page: one row per session; a click selects a session's
// row, and Kill from the Process menu ends that session alone.
TEST_F(Desktop, TheProcessesPageListsTheSessionsAndItsMenuKillsTheSelectedOne) {
  test::StandIn a({"-w"}, root_.file("a.out"));
  test::StandIn b({"-w"}, root_.file("b.out"));
  ASSERT_TRUE(a.ready() && b.ready());
  open();
  choose_tab(kPageProcesses);
  HWND list = plat::plat_get_dlg_item(page_window(kPageProcesses), kProcessesList);
  std::vector<int> want = {a.partition(), b.partition()};
  std::sort(want.begin(), want.end());
  const auto partitions = [&] {
    plat::UiListViewState s;
    std::vector<int> rows;
    if (plat::ui_listview_state(list, s))
      for (const plat::UiListViewItem& item : s.items) rows.push_back(static_cast<int>(item.param));
    return rows;
  };
  ASSERT_TRUE(refreshed([&] {
    std::vector<int> rows = partitions();
    std::sort(rows.begin(), rows.end());
    return rows == want;
  }));
  shot("hostconsole-processes");

  const std::vector<int> rows = partitions();
  const int row = static_cast<int>(std::find(rows.begin(), rows.end(), a.partition()) - rows.begin());
  click(renderer_->view_of(list), row_point(row));
  ASSERT_TRUE(test::qt_wait_for([&] { return selected(list, row); }));
  test::qt_choose_from_menu(top_->menu_bar(), QStringLiteral("&Process"), QStringLiteral("&Kill"));
  EXPECT_EQ(a.wait_exit(), 9);
  EXPECT_TRUE(b.running());
}

// The VORN Processes page on a desktop: View offers Select Columns there
// from the first opening (and not on the Services page); every title and
// cell fits its column in the font it is drawn in, the tab's title fits its
// tab; the columns that do not fit the list are reached with its scroll bar,
// up to the last.
TEST_F(Desktop, TheProcessesPageScrollsToItsLastColumnAndItsTextsFit) {
  test::StandIn a({"-w", "-g", "GLOBNAME"}, root_.file("a.out"));
  test::StandIn b({"-w"}, root_.file("b.out"));
  ASSERT_TRUE(a.ready() && b.ready());
  open();
  EXPECT_FALSE(menu_items(QStringLiteral("&View")).contains(QStringLiteral("&Select Columns...")));
  choose_tab(kPageProcesses);
  EXPECT_EQ(menu_items(QStringLiteral("&View")).last(), QStringLiteral("&Select Columns..."));
  HWND list = plat::plat_get_dlg_item(page_window(kPageProcesses), kProcessesList);
  plat::UiListViewState s;
  ASSERT_TRUE(refreshed([&] { return plat::ui_listview_state(list, s) && s.items.size() == 2; }));
  plat::qt::View* lv = renderer_->view_of(list);
  const QFontMetrics fm = lv->fontMetrics();
  ASSERT_EQ(s.columns.size(), 25u);
  int32_t total = 0;
  for (size_t c = 0; c < s.columns.size(); ++c) {
    SCOPED_TRACE(s.columns[c].text);
    EXPECT_LE(fm.horizontalAdvance(QString::fromStdString(s.columns[c].text)) + kListViewCellPadding, s.columns[c].width);
    for (const plat::UiListViewItem& item : s.items)
      EXPECT_LE(fm.horizontalAdvance(QString::fromStdString(item.texts[c])) + kListViewCellPadding, s.columns[c].width)
          << item.texts[c];
    total += s.columns[c].width;
  }
  plat::UiTabState tabs;
  ASSERT_TRUE(plat::ui_tab_state(plat::plat_get_dlg_item(main_, kMainTab), tabs));
  EXPECT_LE(fm.horizontalAdvance(QStringLiteral("VORN Processes")) + 2 * kTabPadding,
            tabs.rects[kPageProcesses].right - tabs.rects[kPageProcesses].left);

  // The scroll bar across, its groove clicked at its right end until the
  // last column shows.
  QScrollBar* across = nullptr;
  ASSERT_TRUE(test::qt_wait_for([&] {
    for (QScrollBar* bar : lv->findChildren<QScrollBar*>())
      if (bar->orientation() == Qt::Horizontal && bar->isVisible()) across = bar;
    return across != nullptr;
  }));
  plat::UiWindowInfo info;
  const auto last_shown = [&] {
    return plat::ui_window_info(list, info) && plat::ui_listview_state(list, s) &&
           s.left + (info.client.right - info.client.left) >= total;
  };
  const int arrow = across->height();
  for (int i = 0; i < 30 && !last_shown(); ++i) {
    const int before = s.left;
    QTest::mouseClick(across, Qt::LeftButton, Qt::NoModifier, QPoint(across->width() - arrow - 3, across->height() / 2));
    EXPECT_TRUE(test::qt_wait_for([&] { return plat::ui_listview_state(list, s) && s.left > before; }));
  }
  ASSERT_TRUE(last_shown()) << s.left;
  EXPECT_TRUE(test::qt_wait_for([&] { return across->value() == across->maximum(); }));
  shot("hostconsole-processes-last-column");

  choose_tab(kPageServices);
  EXPECT_FALSE(menu_items(QStringLiteral("&View")).contains(QStringLiteral("&Select Columns...")));
}

// The Select Columns dialog opens at its first line, every line shown, its
// titles and descriptions at the tab stop.
TEST_F(Desktop, TheSelectColumnsDialogOpensAtItsFirstLine) {
  open();
  choose_tab(kPageProcesses);
  test::qt_choose_from_menu(top_->menu_bar(), QStringLiteral("&View"), QStringLiteral("&Select Columns..."));
  HWND dialog = shown_top("Select Columns");
  ASSERT_NE(dialog, nullptr);
  HWND box = plat::plat_get_dlg_item(dialog, kColumnsListBox);
  plat::UiListBoxState s;
  ASSERT_TRUE(plat::ui_listbox_state(box, s));
  EXPECT_EQ(s.top, 0);
  EXPECT_EQ(s.tab_stops, std::vector<int>{50});
  RECT client{};
  ASSERT_TRUE(plat::plat_client_rect(box, client));
  EXPECT_GE(client.bottom, static_cast<int32_t>(s.items.size()) * s.item_height) << "every line shows";
  shot_of(dialog, "hostconsole-select-columns");
  click_button(dialog, IDCANCEL);
  EXPECT_TRUE(test::qt_wait_for([&] { return !plat::plat_is_window(dialog); }));
}

// On a UTF-8 desktop, a service name beyond ASCII given on the command line
// shows in the window as it was typed, and one typed in the Add dialog is
// named by the command line: both are the same bytes.
TEST_F(LongDesktop, ANameBeyondAsciiIsOneOnTheCommandLineAndInTheWindow) {
  test::EnvVar lc_all("LC_ALL", nullptr);
  test::EnvVar lc_ctype("LC_CTYPE", nullptr);
  test::EnvVar lang("LANG", "C.UTF-8");
  test::EnvVar setting("VORN_ANSI_CODE_PAGE", nullptr);
  plat::plat_ansi_code_page_follow_locale(true);  // as the program does
  struct Back {
    ~Back() { plat::plat_ansi_code_page_follow_locale(false); }
  } back;
  const std::string cli = "K\xC3\xA4se CLI";  // "Käse CLI" in UTF-8
  const std::string gui = "K\xC3\xA4se GUI";
  const test::ProgramRun added = console_run({"-a", cli, "-p", "Telnet"});
  ASSERT_EQ(added.exit_code, 0) << added.err;
  open();
  HWND list = plat::plat_get_dlg_item(page_window(kPageServices), kServicesList);
  const auto names = [&] {
    std::set<std::string> shown;
    for (const std::vector<std::string>& row : test::list_rows(list)) shown.insert(row.at(0));
    return shown;
  };
  ASSERT_TRUE(refreshed([&] { return names().count(cli) == 1; }));
  EXPECT_EQ(plat::qt::from_ansi(cli), QString::fromUtf8("K\u00e4se CLI")) << "drawn as typed";

  test::qt_choose_from_menu(top_->menu_bar(), QStringLiteral("&Service"), QStringLiteral("&Add..."));
  HWND dialog = shown_top("Add Service");
  ASSERT_NE(dialog, nullptr);
  HWND edit = plat::plat_get_dlg_item(dialog, 1002);
  plat::qt::View* field = renderer_->view_of(edit);
  ASSERT_NE(field, nullptr);
  click(field, field->rect().center());
  // Typed as a keyboard types it: a letter beyond ASCII comes with its
  // key's code and its text.
  for (const QChar c : QString::fromUtf8("K\u00e4se GUI")) {
    QWidget* to = renderer_->view_of(dialog);
    if (c.unicode() < 0x80) {
      QTest::keyClick(to, c.toLower().toLatin1(), c.isUpper() ? Qt::ShiftModifier : Qt::NoModifier);
    } else {
      QKeyEvent press(QEvent::KeyPress, c.toUpper().unicode(), Qt::NoModifier, QString(c));
      QKeyEvent release(QEvent::KeyRelease, c.toUpper().unicode(), Qt::NoModifier, QString(c));
      QApplication::sendEvent(to, &press);
      QApplication::sendEvent(to, &release);
    }
  }
  plat::UiWindowInfo info;
  ASSERT_TRUE(test::qt_wait_for([&] { return plat::ui_window_info(edit, info) && info.text == gui; })) << info.text;
  shot_of(dialog, "hostconsole-add-non-ascii");
  click_button(dialog, IDOK);
  ASSERT_TRUE(refreshed([&] { return names().count(gui) == 1; }));
  shot("hostconsole-services-non-ascii");

  for (const std::string& name : {gui, cli}) {
    const test::ProgramRun removed = console_run({"-r", name});
    EXPECT_EQ(removed.exit_code, 0) << name << " " << removed.err;
  }
  EXPECT_TRUE(refreshed([&] { return names() == std::set<std::string>{kService}; }));
}

// Maximised on the display, the main window lays its tab, page and status
// bar out over its new size; restored, over the old one.
TEST_F(Desktop, TheMainWindowMaximisedLaysItsPagesOutOverItsSize) {
  open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(top_));
  HWND list = plat::plat_get_dlg_item(page_window(kPageServices), kServicesList);
  RECT before{};
  ASSERT_TRUE(plat::plat_window_rect(list, before));
  top_->showMaximized();
  plat::UiWindowInfo info;
  ASSERT_TRUE(test::qt_wait_for([&] { return plat::ui_window_info(main_, info) && info.maximized; }));
  RECT after{};
  ASSERT_TRUE(test::qt_wait_for([&] {
    return plat::plat_window_rect(list, after) && after.right - after.left > before.right - before.left + 300;
  }));
  plat::qt::View* status = view(main_, kMainStatus);
  ASSERT_NE(status, nullptr);
  EXPECT_TRUE(test::qt_wait_for([&] {
    return status->geometry().bottom() + 1 == top_->client_widget()->height() &&
           status->width() == top_->client_widget()->width();
  }));
  shot("hostconsole-maximized");
  top_->showNormal();
  ASSERT_TRUE(test::qt_wait_for([&] {
    return plat::ui_window_info(main_, info) && !info.maximized && plat::plat_window_rect(list, after) &&
           after.right - after.left == before.right - before.left;
  })) << after.right - after.left;
}

// The display with a window manager (Debian's openbox, started by the test
// with a key of its own that toggles the focused window's maximised state,
// pressed with xdotool as the user presses it).
class LongManagedDesktop : public Desktop {
 protected:
  void SetUp() override {
    Desktop::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (!std::filesystem::exists(VORN_OPENBOX) || !std::filesystem::exists(VORN_XDOTOOL) ||
        !std::filesystem::exists(VORN_XPROP))
      GTEST_SKIP() << "no openbox, xdotool or xprop (Debian packages openbox, xdotool, x11-utils)";
    const std::string rc = root_.file("rc.xml");
    ASSERT_TRUE(test::write_file(rc,
                                 "<?xml version=\"1.0\"?>\n"
                                 "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                                 "<keyboard><keybind key=\"C-A-m\"><action name=\"ToggleMaximize\"/></keybind>"
                                 "</keyboard>\n</openbox_config>\n"));
    wm_ = std::make_unique<test::Started>(test::link_into_root("openbox", VORN_OPENBOX),
                                          std::vector<std::string>{"openbox", "--config-file", rc},
                                          root_.file("openbox.out"));
    ASSERT_TRUE(wm_->started());
    // The manager is there once the root window names it.
    ASSERT_TRUE(test::wait_until(
        [&] {
          return x_run(VORN_XPROP, {"-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
        },
        30s, 50ms))
        << wm_->output();
    // It names itself early in its start, and what reaches it before the start is over (a window
    // to map) waits in its queue until something more comes: it has started once it answers,
    // switching to the desktop asked, the request sent again until it does, and back.
    for (const std::string desktop : {"1", "0"}) {
      ASSERT_TRUE(test::wait_until(
          [&] {
            (void)x_run(VORN_XDOTOOL, {"set_desktop", desktop});
            return x_run(VORN_XDOTOOL, {"get_desktop"}) == desktop + "\n";
          },
          30s, 50ms))
          << wm_->output();
    }
  }
  void TearDown() override {
    Desktop::TearDown();
    wm_.reset();
  }
  std::string x_run(const char* program, const std::vector<std::string>& args) {
    std::vector<std::string> env{"DISPLAY=" + qEnvironmentVariable("DISPLAY").toStdString()};
    if (const char* auth = std::getenv("XAUTHORITY"); auth != nullptr) env.push_back(std::string("XAUTHORITY=") + auth);
    return test::run_program(program, args, env, root_.file("out")).out;
  }
  // The window manager's maximise key, pressed as the user presses it.
  void toggle_maximized() { (void)x_run(VORN_XDOTOOL, {"key", "--clearmodifiers", "ctrl+alt+m"}); }
  // Whether the window manager holds the main window maximised.
  bool wm_maximized() {
    const std::string state = x_run(VORN_XPROP, {"-id", std::to_string(top_->winId()), "_NET_WM_STATE"});
    return state.find("_NET_WM_STATE_MAXIMIZED_VERT") != std::string::npos &&
           state.find("_NET_WM_STATE_MAXIMIZED_HORZ") != std::string::npos;
  }
  // Whether the window stays as it is while events are handled for a while.
  bool stays(const std::function<bool()>& as) {
    return !test::qt_wait_for([&] { return !as(); }, 600ms);
  }
  std::unique_ptr<test::Started> wm_;
};

// With a window manager, on a first start without saved settings: the
// window's frame is on the screen; maximised it takes the screen and stays
// so, restored it is back where it was, round after round; Exit saves the
// restored placement.
TEST_F(LongManagedDesktop, MaximisedAndRestoredTheMainWindowReturnsToItsPlaceAndExitSavesIt) {
  open();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(top_, 30000)) << "not exposed within 30 s";
  const QRect screen = top_->screen()->geometry();
  ASSERT_TRUE(test::qt_wait_for([&] { return top_->frameGeometry() != top_->geometry(); })) << "framed";
  const QRect frame = top_->frameGeometry();
  const QRect client = top_->geometry();
  EXPECT_TRUE(screen.contains(frame)) << frame.x() << "," << frame.y();
  plat::UiWindowInfo info;
  ASSERT_TRUE(plat::ui_window_info(main_, info));
  const RECT normal = info.rect;
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    toggle_maximized();
    ASSERT_TRUE(test::qt_wait_for([&] {
      return wm_maximized() && plat::ui_window_info(main_, info) && info.maximized &&
             top_->width() > client.width() + 300;
    }));
    EXPECT_TRUE(stays([&] { return wm_maximized() && plat::ui_window_info(main_, info) && info.maximized; }))
        << "left the maximised state by itself";
    if (round == 0) shot("hostconsole-managed-maximized");
    toggle_maximized();
    ASSERT_TRUE(test::qt_wait_for([&] {
      return !wm_maximized() && plat::ui_window_info(main_, info) && !info.maximized && top_->geometry() == client &&
             top_->frameGeometry() == frame;
    })) << top_->geometry().x() << "," << top_->geometry().y() << " " << top_->width() << "x"
        << top_->height();
    EXPECT_TRUE(stays([&] { return !wm_maximized() && top_->geometry() == client; }));
    ASSERT_TRUE(plat::ui_window_info(main_, info));
    EXPECT_EQ(info.rect.left, normal.left);
    EXPECT_EQ(info.rect.top, normal.top);
    EXPECT_EQ(info.rect.right, normal.right);
    EXPECT_EQ(info.rect.bottom, normal.bottom);
  }
  shot("hostconsole-managed-restored");
  test::qt_choose_from_menu(top_->menu_bar(), QStringLiteral("&File"), QStringLiteral("E&xit Administrator"));
  ASSERT_TRUE(test::qt_wait_for([&] { return ended_.load(); }));
  HKEY key = nullptr;
  ASSERT_EQ(plat::plat_reg_open_key_ex(HKEY_CURRENT_USER, kSettingsKeyPath, 0, KEY_READ, &key), ERROR_SUCCESS);
  char rect[100] = "";
  uint32_t size = sizeof rect;
  EXPECT_EQ(plat::plat_reg_query_value_ex(key, "Rect", nullptr, nullptr, rect, &size),
            ERROR_SUCCESS);
  uint32_t max = 1;
  size = sizeof max;
  EXPECT_EQ(plat::plat_reg_query_value_ex(key, "Max", nullptr, nullptr, &max, &size),
            ERROR_SUCCESS);
  (void)plat::plat_reg_close_key(key);
  EXPECT_EQ(std::string(rect), std::to_string(normal.left) + " " + std::to_string(normal.top) + " " +
                                   std::to_string(normal.right) + " " + std::to_string(normal.bottom));
  EXPECT_EQ(max, 0u);
}

// The About box: its picture drawn, its link on one line within its place.
TEST_F(Desktop, TheAboutBoxShowsItsPictureAndItsLinkOnOneLine) {
  open();
  test::qt_choose_from_menu(top_->menu_bar(), QStringLiteral("&Help"), QStringLiteral("&About"));
  HWND about = shown_top("About");
  ASSERT_NE(about, nullptr);
  plat::qt::View* picture = renderer_->view_of(plat::plat_get_dlg_item(about, kAboutPicture));
  ASSERT_NE(picture, nullptr);
  ASSERT_TRUE(test::qt_wait_for([&] {
    const QImage img = picture->grab().toImage();
    std::set<QRgb> colours;
    for (int y = 0; y < img.height(); y += 2)
      for (int x = 0; x < img.width(); x += 2) colours.insert(img.pixel(x, y));
    return colours.size() >= 16;
  })) << "the picture is drawn";
  plat::qt::View* link = nullptr;
  for (HWND c : plat::ui_children(about)) {
    plat::UiWindowInfo info;
    if (plat::ui_window_info(c, info) && info.class_name == kSplashClass && (info.style & kSplashPictureStyles) == 0)
      link = renderer_->view_of(c);
  }
  ASSERT_NE(link, nullptr);
  const QFontMetrics fm = link->fontMetrics();
  EXPECT_LE(fm.horizontalAdvance(QString::fromStdString(link->info().text)), link->width()) << link->info().text;
  const QImage img = link->grab().toImage();
  const QRgb face = img.pixel(img.width() - 1, img.height() - 1);
  int lowest = -1;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x)
      if (img.pixel(x, y) != face) lowest = y;
  EXPECT_GE(lowest, 0);
  EXPECT_LT(lowest, fm.height()) << "one line";
  shot_of(about, "hostconsole-about");
  // The main window's close button does nothing while the box is open.
  ASSERT_FALSE(top_->isEnabled());
  top_->close();
  EXPECT_FALSE(test::qt_wait_for([&] { return ended_.load() || !plat::plat_is_window(about); }, 500ms));
  click_button(about, IDCANCEL);
  EXPECT_TRUE(test::qt_wait_for([&] { return !plat::plat_is_window(about); }));
  EXPECT_TRUE(plat::plat_is_window(main_));
  EXPECT_FALSE(ended_.load());
}

// Murder asks its question in a box with the question icon; No leaves the
// session running.
TEST_F(Desktop, MurderAsksItsQuestionWithTheQuestionIcon) {
  test::StandIn a({"-w"}, root_.file("a.out"));
  ASSERT_TRUE(a.ready());
  open();
  choose_tab(kPageProcesses);
  HWND list = plat::plat_get_dlg_item(page_window(kPageProcesses), kProcessesList);
  ASSERT_TRUE(refreshed([&] { return test::list_rows(list).size() == 1; }));
  click(renderer_->view_of(list), row_point(0));
  ASSERT_TRUE(test::qt_wait_for([&] { return selected(list, 0); }));
  test::qt_choose_from_menu(top_->menu_bar(), QStringLiteral("&Process"), QStringLiteral("&Murder"));
  HWND box = shown_top("Hostconsole");
  ASSERT_NE(box, nullptr);
  // The box opens over the middle of the main window, as far as the
  // screen lets it (a box wider than the window starts at the screen's edge).
  RECT owner{};
  RECT r{};
  ASSERT_TRUE(plat::plat_window_rect(main_, owner) && plat::plat_window_rect(box, r));
  const int32_t want_left = std::max<int32_t>(0, (owner.left + owner.right - (r.right - r.left)) / 2);
  EXPECT_LE(std::abs(r.left - want_left), 1) << owner.left << " " << owner.right << " " << r.left << " " << r.right;
  EXPECT_LE(std::abs((owner.top + owner.bottom) - (r.top + r.bottom)), 2);
  plat::qt::View* icon = renderer_->view_of(plat::plat_get_dlg_item(box, 20));
  ASSERT_NE(icon, nullptr);
  QImage want(icon->size(), QImage::Format_ARGB32);
  want.fill(icon->palette().color(QPalette::Window));
  {
    QPainter p(&want);
    icon->style()->standardIcon(QStyle::SP_MessageBoxQuestion, nullptr, icon)
        .paint(&p, QRect(0, 0, std::min(icon->width(), 32), std::min(icon->height(), 32)));
  }
  EXPECT_EQ(icon->grab().toImage().convertToFormat(QImage::Format_ARGB32), want);
  shot_of(box, "hostconsole-question");
  click_button(box, IDNO);
  EXPECT_TRUE(test::qt_wait_for([&] { return !plat::plat_is_window(box); }));
  EXPECT_TRUE(a.running());
}

// The Panic Files page: the panic directory's file; Delete from a row's
// right-click menu deletes it.
TEST_F(Desktop, ThePanicFilesPageListsTheFileAndItsRowMenuDeletesIt) {
  open();
  choose_tab(kPagePanicFiles);
  HWND list = plat::plat_get_dlg_item(page_window(kPagePanicFiles), kPanicList);
  ASSERT_TRUE(refreshed([&] {
    const Rows rows = test::list_rows(list);
    return rows.size() == 1 && rows[0].at(0) == kPanicFile;
  }));
  shot("hostconsole-panic-files");

  plat::qt::View* lv = renderer_->view_of(list);
  click(lv, row_point(0));
  ASSERT_TRUE(test::qt_wait_for([&] { return selected(list, 0); }));
  click(lv, row_point(0), Qt::RightButton);
  QMenu* popup = nullptr;
  ASSERT_TRUE(test::qt_wait_for([&] {
    popup = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    return popup != nullptr && popup->isVisible();
  }));
  QAction* del = nullptr;
  for (QAction* a : popup->actions())
    if (a->text() == QStringLiteral("&Delete")) del = a;
  ASSERT_NE(del, nullptr);
  QTest::mouseClick(popup, Qt::LeftButton, Qt::NoModifier, popup->actionGeometry(del).center());
  EXPECT_TRUE(test::qt_wait_for([&] { return test::list_rows(list).empty(); }));
  EXPECT_FALSE(std::filesystem::exists(root_.file(std::string("panic/") + kPanicFile)));

  // Exit from the File menu ends the window's run.
  test::qt_choose_from_menu(top_->menu_bar(), QStringLiteral("&File"), QStringLiteral("E&xit Administrator"));
  EXPECT_TRUE(test::qt_wait_for([&] { return ended_.load(); }));
  EXPECT_EQ(main_window(), nullptr);
}

// What the X server reports of the display's windows, through x11-utils.
class XWindows {
 public:
  explicit XWindows(std::string out_dir) : out_dir_(std::move(out_dir)) {
    env_.push_back("DISPLAY=" + qEnvironmentVariable("DISPLAY").toStdString());
    if (const char* auth = std::getenv("XAUTHORITY"); auth != nullptr)
      env_.push_back(std::string("XAUTHORITY=") + auth);
  }
  // Whether a window with the caption title is mapped and viewable and
  // belongs to process pid (its _NET_WM_PID).
  bool shown_by(const std::string& title, uint32_t pid) const {
    const std::string tree = run(VORN_XWININFO, {"-root", "-tree"});
    const std::string quoted = " \"" + title + "\":";
    for (size_t at = tree.find(quoted); at != std::string::npos; at = tree.find(quoted, at + 1)) {
      const size_t line = tree.find_first_not_of(' ', tree.rfind('\n', at) + 1);
      const std::string id = tree.substr(line, at - line);
      const std::string pid_text = " = " + std::to_string(pid) + "\n";
      if (run(VORN_XWININFO, {"-id", id}).find("Map State: IsViewable") != std::string::npos &&
          run(VORN_XPROP, {"-id", id, "_NET_WM_PID"}).find(pid_text) != std::string::npos)
        return true;
    }
    return false;
  }

 private:
  std::string run(const char* program, const std::vector<std::string>& args) const {
    return test::run_program(program, args, env_, out_dir_).out;
  }
  std::string out_dir_;
  std::vector<std::string> env_;
};

// The program started without a switch on the display: its main window is
// mapped there with its caption, as the X server reports it.
TEST(DesktopProgram, WithoutASwitchItShowsItsMainWindowOnTheDisplay) {
  NEED_DISPLAY();
  if (!std::filesystem::exists(VORN_XWININFO) || !std::filesystem::exists(VORN_XPROP))
    GTEST_SKIP() << "no xwininfo and xprop (Debian package x11-utils)";
  test::qt_app();  // the run-time folder the program inherits
  test::TempDir root(true);
  test::console_registry_make(root.path());
  std::filesystem::create_directories(root.file("out"));
  test::Started console(test::link_into_root("hostconsole", VORN_HOSTCONSOLE), {"hostconsole"},
                        root.file("console.out"));
  ASSERT_TRUE(console.started());
  const XWindows x(root.file("out"));
  EXPECT_TRUE(test::wait_until([&] { return x.shown_by("VORN Service Administrator", console.pid()); }, 30s, 200ms))
      << console.output();
  EXPECT_TRUE(console.running()) << console.output();
}

}  // namespace
}  // namespace vorn
