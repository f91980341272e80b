// What a renderer attaches to the window model: an observer told of every
// window made, changed and destroyed, and the way a program runs its user
// interface (plat_ui_run): through a registered renderer when a display is
// there, headless otherwise.
//
// The model knows nothing of how it is shown. A renderer shows each window
// from the reads of ui_driver.h and feeds what the user does back as input
// (ui_input_post, ui_drive_menu, ui_drive_popup_choose); the same window and
// dialog procedures run whether one is attached or not. Headless runs attach
// none, and then nothing here costs more than a null check.
//
// Observer contract:
// - It is called with the model lock held (ui_int.h), on whichever thread
//   made the change. It must not call into the model, block, or take a lock
//   that anyone holds around a call into the model: it notes the handle and
//   hands it on to its own thread, which reads the state later.
// - For one window the calls come in the order of the changes: kCreated
//   first (the window is in the model's tables, its procedure has not run
//   yet), kChanged for every change of its state (window data, text,
//   geometry, visibility, enabling, focus, a control's items, selection or
//   texts, its menu bar, a pop-up menu it tracks), kDestroyed last (it is
//   gone from the tables). A handle names a new window only after the
//   kDestroyed of the old one. Changes of no window (a menu not yet on a
//   bar) come as kChanged with a null handle.
#pragma once

#include "platform/ui/ui_types.h"

namespace vorn::plat {

enum class UiChange { kCreated, kChanged, kDestroyed };

struct UiObserver {
  void (*notify)(void* context, HWND window, UiChange change);
  void* context;
};

// Attaches observer (copied), replacing the one attached before; null
// detaches. Once this returns, the one before is never called again.
void ui_observer_attach(const UiObserver* observer);

// A way of showing the model on a display.
struct PlatUiRenderer {
  const char* name;
  // Whether it can show windows now (a display to connect to).
  bool (*available)();
  // Runs ui_main(arg) on a thread of its own while the calling thread shows
  // the model's windows, until ui_main has returned and its windows are
  // closed; ui_main's result.
  int (*run)(int (*ui_main)(void*), void* arg);
};

// Registers the renderer plat_ui_run uses (null: none). A program that links
// a renderer registers it before its first window; the pointer must stay
// valid while registered.
void plat_ui_set_renderer(const PlatUiRenderer* renderer);

// Whether plat_ui_run would show the windows: a renderer is registered and
// says it is available.
bool plat_ui_display_ready();

// Runs a program's user interface, ui_main(arg): on a display through the
// registered renderer, with the dialog script's interactive mode on
// (plat_dialog.h) for the length of the run; otherwise on the calling thread,
// headless, answers from the script. ui_main's result.
int plat_ui_run(int (*ui_main)(void*), void* arg);

}  // namespace vorn::plat
