// The observer a renderer attaches and the choice between a renderer and a
// headless run (see ui_observer.h).

#include "platform/ui/ui_observer.h"

#include <atomic>

#include "platform/ui/plat_dialog.h"
#include "platform/ui/ui_int.h"

namespace vorn::plat {

namespace {

std::atomic<const PlatUiRenderer*> g_renderer{nullptr};

}  // namespace

void ui_observer_attach(const UiObserver* observer) {
  auto g = ui::lock();
  ui::model().observer = observer != nullptr ? *observer : UiObserver{nullptr, nullptr};
}

void plat_ui_set_renderer(const PlatUiRenderer* renderer) { g_renderer.store(renderer); }

bool plat_ui_display_ready() {
  const PlatUiRenderer* r = g_renderer.load();
  return r != nullptr && r->available != nullptr && r->run != nullptr && r->available();
}

int plat_ui_run(int (*ui_main)(void*), void* arg) {
  if (!plat_ui_display_ready()) return ui_main(arg);
  bool was_interactive = plat_dialog_interactive();
  plat_dialog_set_interactive(true);
  int result = g_renderer.load()->run(ui_main, arg);
  plat_dialog_set_interactive(was_interactive);
  return result;
}

}  // namespace vorn::plat
