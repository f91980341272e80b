// The renderer over Qt 6 Widgets: shows the window model on a display (one
// widget per window of the model) and feeds what the user does back into it.
// A program that links this library registers it with plat_ui_set_renderer
// (ui_observer.h); plat_ui_run then uses it when a display is there.
//
// This header holds no Qt type, so a program's main needs no Qt headers.
#pragma once

#include "platform/ui/ui_observer.h"

namespace vorn::plat {

// The renderer's record for plat_ui_set_renderer. It is available when the
// environment names a Qt platform plug-in other than X's (QT_QPA_PLATFORM), a
// Wayland display (WAYLAND_DISPLAY), or an X display (DISPLAY) that takes a
// connection. Its run makes the process's QApplication on the
// calling thread (which must be the only thread that uses Qt), runs ui_main
// on a thread of its own and shows the model until ui_main returns.
const PlatUiRenderer* plat_qt_renderer();

}  // namespace vorn::plat
