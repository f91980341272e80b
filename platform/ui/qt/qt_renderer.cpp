// The renderer object: follows the model's changes and keeps one widget per
// window (see qt_renderer_int.h), and the run of a program's interface with
// Qt on the calling thread and the program on a thread of its own.
//
// The observer is called with the model lock held, so it only appends the
// change to pending_ and, for the first change of a batch, queues one call
// of flush() on the Qt thread. flush() takes the batch, makes and drops
// widgets in the order heard (so a handle used again by a new window gets a
// new widget), then shows every window that changed, reading its state anew.

#include <QApplication>
#include <QFontMetricsF>
#include <QMetaObject>
#include <QString>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <thread>
#ifdef VORN_UI_QT_XCB
#include <xcb/xcb.h>
#endif

#include "platform/text/plat_codepage.h"
#include "platform/ui/qt/qt_renderer.h"
#include "platform/ui/qt/qt_renderer_int.h"
#include "platform/ui/ui_window.h"

namespace vorn::plat {
namespace qt {

QString from_ansi(std::string_view text) {
  if (text.empty()) return QString();
  int in = static_cast<int>(std::min<size_t>(text.size(), 1u << 24));
  std::u16string wide(static_cast<size_t>(in), u'\0');
  int n = plat_multibyte_to_wide(CP_ACP, 0, text.data(), in, wide.data(), in);
  if (n <= 0) return QString::fromLatin1(text.data(), in);
  return QString(reinterpret_cast<const QChar*>(wide.data()), n);
}

std::string to_ansi(const QString& text) {
  if (text.isEmpty()) return std::string();
  const auto* units = reinterpret_cast<const char16_t*>(text.utf16());
  int in = static_cast<int>(text.size());
  int need = plat_wide_to_multibyte(CP_ACP, 0, units, in, nullptr, 0, nullptr, nullptr);
  if (need <= 0) return std::string();
  std::string out(static_cast<size_t>(need), '\0');
  int n = plat_wide_to_multibyte(CP_ACP, 0, units, in, out.data(), need, nullptr, nullptr);
  out.resize(static_cast<size_t>(std::max(0, n)));
  return out;
}

namespace {

// The pixel size of the font the widgets draw with, near the model's
// fixed metrics (kPlatFontCharWidth an average character, a line within
// kPlatFontHeight) that size its dialog units and rows.
constexpr int kTextPixelSize = 11;

// The model's text measure: the width text takes in the renderer's font,
// rounded up. Fonts and their metrics are reentrant in Qt 6: each call
// makes its own metrics on the calling thread.
int32_t measure_text(void* context, const char* text, size_t size) {
  const QFontMetricsF metrics(*static_cast<const QFont*>(context));
  return static_cast<int32_t>(std::ceil(metrics.horizontalAdvance(from_ansi(std::string_view(text, size)))));
}

}  // namespace

QFont text_font() {
  QFont f = QApplication::font();
  f.setPixelSize(kTextPixelSize);
  return f;
}

QtRenderer::QtRenderer() {
  static const QFont* const font = new QFont(text_font());  // measured on any thread, for the process's life
  QApplication::setFont(*font);
  measure_ = PlatTextMeasure{measure_text, const_cast<QFont*>(font)};
  plat_text_measure_set(&measure_);
  UiObserver o{&QtRenderer::heard, this};
  ui_observer_attach(&o);
  // Windows made before the renderer came are shown too, oldest first.
  std::vector<HWND> tops(256);
  tops.resize(plat_top_windows(tops.data(), tops.size()));
  std::vector<HWND> all;
  for (HWND t : tops) {
    std::vector<HWND> walk{t};
    for (size_t i = 0; i < walk.size(); ++i) {
      all.push_back(walk[i]);
      for (HWND c : ui_children(walk[i])) walk.push_back(c);
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::pair<HWND, UiChange>> before;
  for (HWND h : all) before.emplace_back(h, UiChange::kCreated);
  pending_.insert(pending_.begin(), before.begin(), before.end());
  if (!wake_posted_ && !pending_.empty()) {
    wake_posted_ = true;
    QMetaObject::invokeMethod(this, [this] { flush(); }, Qt::QueuedConnection);
  }
}

QtRenderer::~QtRenderer() {
  ui_observer_attach(nullptr);
  plat_text_measure_set(nullptr);
  for (auto& [h, v] : views_)
    if (v != nullptr && v->parentWidget() == nullptr) delete v.data();
}

void QtRenderer::heard(void* self, HWND window, UiChange change) {
  auto* r = static_cast<QtRenderer*>(self);
  std::lock_guard<std::mutex> g(r->mu_);
  r->pending_.emplace_back(window, change);
  if (!r->wake_posted_) {
    r->wake_posted_ = true;
    QMetaObject::invokeMethod(r, [r] { r->flush(); }, Qt::QueuedConnection);
  }
}

void QtRenderer::mark(HWND window) {
  if (views_.count(window) != 0) dirty_.insert(window);
}

View* QtRenderer::view_of(HWND window) const {
  auto it = views_.find(window);
  return it == views_.end() ? nullptr : it->second.data();
}

void QtRenderer::flush() {
  std::vector<std::pair<HWND, UiChange>> batch;
  {
    std::lock_guard<std::mutex> g(mu_);
    batch.swap(pending_);
    wake_posted_ = false;
  }
  for (const auto& [h, change] : batch) {
    if (h == nullptr) continue;
    switch (change) {
      case UiChange::kCreated:
        create_view(h);
        break;
      case UiChange::kChanged:
        mark(h);
        break;
      case UiChange::kDestroyed:
        destroy_view(h);
        break;
    }
  }
  // Showing one window may mark another (a list view its header).
  for (int round = 0; round < 4 && !dirty_.empty(); ++round) {
    std::unordered_set<HWND> now;
    now.swap(dirty_);
    for (HWND h : now)
      if (View* v = view_of(h)) v->sync();
  }
}

namespace {

// The kinds of child windows: the class that makes them, and for a class of
// another name built on one of them, the state read that finds the kind.
struct ChildKind {
  const char* cls;
  bool (*probe)(HWND);
  View* (*make)(QtRenderer&, HWND, QWidget*);
};

template <class State, bool (*kRead)(HWND, State&)>
bool probe(HWND h) {
  State s;
  return kRead(h, s);
}

template <class V>
View* make(QtRenderer& r, HWND h, QWidget* parent) {
  return new V(r, h, parent);
}

const ChildKind kChildKinds[] = {
    {"Button", probe<UiButtonState, ui_button_state>, make<ButtonView>},
    {"Edit", probe<UiEditState, ui_edit_state>, make<EditView>},
    {"ListBox", probe<UiListBoxState, ui_listbox_state>, make<ListBoxView>},
    {"ComboBox", probe<UiComboState, ui_combo_state>, make<ComboBoxView>},
    {"SysListView32", probe<UiListViewState, ui_listview_state>, make<ListViewView>},
    {"SysHeader32", nullptr, make<HeaderView>},
    {"SysTabControl32", probe<UiTabState, ui_tab_state>, make<TabView>},
    {"msctls_statusbar32", probe<UiStatusBarState, ui_statusbar_state>, make<StatusBarView>},
    {"Static", probe<UiStaticState, ui_static_state>, make<StaticView>},
};

bool is_class(const std::string& name, const char* cls) {
  return QString::fromStdString(name).compare(QLatin1String(cls), Qt::CaseInsensitive) == 0;
}

}  // namespace

void QtRenderer::create_view(HWND h) {
  UiWindowInfo info;
  if (!ui_window_info(h, info)) return;  // gone already: its kDestroyed follows
  if (view_of(h) != nullptr) return;     // shown before the renderer heard of it
  View* v = nullptr;
  if (is_class(info.class_name, "tooltips_class32")) {
    v = new TooltipView(*this, h);
  } else if (info.parent == nullptr) {
    v = new TopView(*this, h);
  } else {
    View* pv = view_of(info.parent);
    if (pv == nullptr) return;
    QWidget* p = pv->client_widget();
    const ChildKind* kind = nullptr;
    for (const ChildKind& k : kChildKinds)
      if (kind == nullptr && is_class(info.class_name, k.cls)) kind = &k;
    for (const ChildKind& k : kChildKinds)
      if (kind == nullptr && k.probe != nullptr && k.probe(h)) kind = &k;
    v = kind != nullptr ? kind->make(*this, h, p) : new PanelView(*this, h, p);
  }
  views_[h] = v;
  dirty_.insert(h);
}

void QtRenderer::destroy_view(HWND h) {
  auto it = views_.find(h);
  if (it == views_.end()) return;
  QPointer<View> v = it->second;
  views_.erase(it);
  dirty_.erase(h);
  delete v.data();  // its child widgets go with it; their own kDestroyed found them gone
}

}  // namespace qt

namespace {

bool env_set(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && v[0] != '\0';
}

// Whether the X display that DISPLAY names takes a connection now. Qt ends
// the process when its X plug-in cannot connect, so the display is tried
// first; a build without the X library's header takes DISPLAY on trust.
bool x_display_reachable() {
#ifdef VORN_UI_QT_XCB
  int screen = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screen);
  const bool ok = c != nullptr && xcb_connection_has_error(c) == 0;
  if (c != nullptr) xcb_disconnect(c);
  return ok;
#else
  return true;
#endif
}

bool qt_available() {
  // A plug-in the user chose that is not X's (offscreen, vnc, wayland...).
  const char* chosen = std::getenv("QT_QPA_PLATFORM");
  const std::string_view platform = chosen != nullptr ? chosen : "";
  if (!platform.empty() && !platform.starts_with("xcb")) return true;
  if (platform.empty() && env_set("WAYLAND_DISPLAY")) return true;
  return env_set("DISPLAY") && x_display_reachable();
}

int qt_run(int (*ui_main)(void*), void* arg) {
  static int argc = 1;
  static char name[] = "vorn";
  static char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  int result = 0;
  {
    qt::QtRenderer renderer;
    std::thread program([&] {
      result = ui_main(arg);
      QMetaObject::invokeMethod(&app, [] { QCoreApplication::quit(); }, Qt::QueuedConnection);
    });
    QApplication::exec();
    program.join();
  }
  return result;
}

const PlatUiRenderer kQtRenderer{
    .name = "qt",
    .available = qt_available,
    .run = qt_run,
};

}  // namespace

const PlatUiRenderer* plat_qt_renderer() { return &kQtRenderer; }

}  // namespace vorn::plat
