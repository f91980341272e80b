// hostconsole: administers the connection services of this or another
// machine and the running sessions of this one, from its command line (see
// console/console.h for the switches and the exit codes) or its windows
// (window/mainwin.h), shown on the desktop by the Qt renderer when the build
// has it.
#include "platform/text/plat_codepage.h"
#include "tools/hostconsole/console/console.h"
#include "tools/hostconsole/window/mainwin.h"
#ifdef VORN_UI_QT
#include "platform/ui/qt/qt_renderer.h"
#endif

int main() {
  // Names typed in the windows and names given on the command line are the
  // same bytes on a UTF-8 desktop.
  vorn::plat::plat_ansi_code_page_follow_locale(true);
#ifdef VORN_UI_QT
  vorn::plat::plat_ui_set_renderer(vorn::plat::plat_qt_renderer());
#endif
  vorn::console_set_window_fn(vorn::main_window_run);
  return vorn::console_main();
}
