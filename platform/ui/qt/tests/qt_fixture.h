// What the tests of windows shown by the Qt renderer share: the process's one
// QApplication on the test thread (Qt's thread), waiting while Qt runs its
// events, screenshots saved in the folder VORN_QT_SHOTS names and judged not
// blank, and a choice from a menu bar made with the mouse. The tests run
// under xvfb-run; without a display they are skipped with the reason.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QMenu>
#include <QMenuBar>
#include <QPixmap>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "platform/ui/qt/qt_renderer_int.h"

#ifndef VORN_QT_SHOTS
#error "VORN_QT_SHOTS names the folder the screenshots are saved in"
#endif

namespace vorn::test {

inline bool have_display() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && d[0] != '\0';
}

#define NEED_DISPLAY() \
  if (!::vorn::test::have_display()) GTEST_SKIP() << "no display: run under xvfb-run (Debian package xvfb)"

// The process's one QApplication, made on the calling thread (Qt's thread)
// at the first call. Qt keeps its run-time files in a private folder of the
// test's own rather than in one of the machine's (XDG_RUNTIME_DIR, which
// programs the test starts inherit).
inline QApplication& qt_app() {
  static int argc = 1;
  static char name[] = "vorn_qt_test";
  static char* argv[] = {name, nullptr};
  static QApplication* a = [] {
    static QTemporaryDir runtime;
    if (qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    auto* made = new QApplication(argc, argv);  // lives as long as the process
    QApplication::setQuitOnLastWindowClosed(false);
    return made;
  }();
  return *a;
}

// Runs Qt's events until done() holds (false after limit).
inline bool qt_wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    QApplication::processEvents(QEventLoop::AllEvents, 20);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Saves what widget w shows as <VORN_QT_SHOTS>/<name>.png, once the renderer
// shows what the model changed so far; the file's path.
inline std::string qt_save_shot(plat::qt::QtRenderer& r, QWidget* w, const std::string& name) {
  r.flush();
  QDir().mkpath(QStringLiteral(VORN_QT_SHOTS));
  std::string path = std::string(VORN_QT_SHOTS) + "/" + name + ".png";
  QPixmap shot = w->grab();
  EXPECT_TRUE(shot.save(QString::fromStdString(path)));
  return path;
}

// A screenshot shows something: several colours, and a fair share of its
// pixels differ from the background's.
inline void qt_expect_not_blank(const std::string& path) {
  QImage img(QString::fromStdString(path));
  ASSERT_FALSE(img.isNull()) << path;
  std::set<QRgb> colours;
  QRgb bg = img.pixel(img.width() - 2, img.height() / 2);
  long other = 0;
  for (int y = 0; y < img.height(); ++y)
    for (int x = 0; x < img.width(); ++x) {
      QRgb c = img.pixel(x, y);
      colours.insert(c);
      if (c != bg) ++other;
    }
  EXPECT_GE(colours.size(), 4u) << path;
  EXPECT_GT(other * 100, static_cast<long>(img.width()) * img.height()) << path;  // over 1 %
}

// Chooses item of a menu bar with the mouse: the bar's title, then the item
// of the menu that opens.
inline void qt_choose_from_menu(QMenuBar* bar, const QString& title, const QString& item) {
  QAction* top = nullptr;
  for (QAction* a : bar->actions())
    if (a->text() == title) top = a;
  ASSERT_NE(top, nullptr) << title.toStdString();
  QTest::mouseClick(bar, Qt::LeftButton, Qt::NoModifier, bar->actionGeometry(top).center());
  QMenu* menu = top->menu();
  ASSERT_NE(menu, nullptr);
  ASSERT_TRUE(qt_wait_for([&] { return menu->isVisible(); }));
  QAction* choice = nullptr;
  for (QAction* a : menu->actions())
    if (a->text() == item) choice = a;
  ASSERT_NE(choice, nullptr) << item.toStdString();
  QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(choice).center());
}

}  // namespace vorn::test
