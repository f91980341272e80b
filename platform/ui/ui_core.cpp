// The window model's records, lock, per-thread queues and window classes
// (see ui_int.h for the locking rules).
//
// A thread's queue is made at its first call that needs one and ends with the
// thread: a thread-local guard then marks it dead, answers 0 to every message
// still sent to it (waking the senders), and drops the thread's windows
// without sending them anything, as the thread that would run their
// procedures is gone.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstring>
#include <shared_mutex>

#include "platform/base/plat_error.h"
#include "platform/base/plat_procid.h"
#include "platform/kobj/plat_wait.h"
#include "platform/ui/ui_controls_int.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_int.h"

namespace vorn::plat {
namespace ui {
namespace {

// The guard's q stays empty until self_queue_locked fills it in, so a thread that never needed a
// queue ends without touching the model.
struct QueueGuard {
  std::shared_ptr<ThreadQueue> q;
  ~QueueGuard();
};
thread_local QueueGuard t_queue;

// The renderer's text measure (plat_text_measure_set); its lock is taken
// after the model's, never the other way round.
std::shared_mutex g_measure_mu;
PlatTextMeasure g_measure{nullptr, nullptr};

// Takes the model as an argument rather than calling model(), because the built-in classes are
// added while model()'s static is still being initialised. The added CS_GLOBALCLASS bit is taken
// off again when plat_class_info reports a system class.
void add_class(Model& m, const char* name, WNDPROC proc, UINT style, int32_t wnd_extra) {
  auto c = std::make_unique<WndClass>();
  c->name = name;
  c->atom = m.next_atom++;
  c->system = true;
  c->style = style | CS_GLOBALCLASS;
  c->proc = proc;
  c->wnd_extra = wnd_extra;
  m.classes.push_back(std::move(c));
}

// Drops a window and everything below it from the tables, without messages
// (lock held).
void drop_silently_locked(Model& m, HWND w) {
  // The list grows while it is walked by index: each window appends its children, so ancestors
  // come before their descendants. Handles that are already gone are skipped, which lets a caller
  // pass a window that an earlier call dropped along with its parent.
  std::vector<HWND> doomed{w};
  for (size_t i = 0; i < doomed.size(); ++i) {
    PlatWindow* r = live_locked(doomed[i]);
    if (r == nullptr) continue;
    for (HWND c : r->children) doomed.push_back(c);
  }
  // Going backwards means a child still has its parent's record when it takes itself out of the
  // parent's child list.
  for (auto rit = doomed.rbegin(); rit != doomed.rend(); ++rit) {  // children first
    HWND h = *rit;
    auto it = m.windows.find(h);
    if (it == m.windows.end()) continue;
    PlatWindow* r = it->second.get();
    // A holder of a shared pointer from keep_locked can outlive the table entry; this flag is how
    // it learns that the window is gone.
    r->live = false;
    if (r->cls != nullptr && r->cls->windows > 0) --r->cls->windows;
    if (r->menu != nullptr) menu_destroy_locked(r->menu);
    if (r->parent != nullptr) {
      auto& sib = r->parent->children;
      sib.erase(std::remove(sib.begin(), sib.end(), h), sib.end());
    }
    m.top_level.erase(std::remove(m.top_level.begin(), m.top_level.end(), h), m.top_level.end());
    m.windows.erase(it);
    // The observer hears of it after the entry has been erased, so live_locked no longer finds the
    // handle; it serves only to identify the window.
    observe_locked(h, UiChange::kDestroyed);
  }
}

QueueGuard::~QueueGuard() {
  if (!q) return;
  std::vector<uint64_t> senders;
  {
    auto g = lock();
    Model& m = model();
    // From here queue_of_locked finds no queue for this thread. The record itself lives on through
    // the guard's own pointer until the destructor is done.
    q->alive = false;
    m.queues.erase(q->tid);
    for (auto& s : q->sent) {
      s->done = true;
      s->result = 0;
      // Only the tokens are collected under the lock; the bells are rung after it is released,
      // when done and result are already set for the woken senders to read.
      senders.push_back(s->sender_token);
    }
    q->sent.clear();
    // Handles are gathered first because dropping a window erases from m.windows, which would
    // upset a loop running over that map.
    std::vector<HWND> own;
    for (auto& [h, r] : m.windows)
      if (r->tid == q->tid) own.push_back(h);
    for (HWND h : own) drop_silently_locked(m, h);
    std::erase_if(m.hooks, [&](const std::unique_ptr<PlatHook>& h) { return h->tid == q->tid; });
  }
  for (uint64_t t : senders) kobj::bell_ring(t);
  if (q->bell_handle != nullptr) plat_close_handle(q->bell_handle);
  q->bell_handle = nullptr;
}

}  // namespace

// The static is initialised once, by whichever thread comes first, and handed out by reference.
// Getting the reference needs no lock, but reading or changing the tables does.
Model& model() {
  static Model* m = [] {
    auto* mm = new Model;  // outlives every thread's last call
    add_class(*mm, "#32770", plat_def_dlg_proc, CS_DBLCLKS, DLGWINDOWEXTRA);
    add_class(*mm, "VornPlain", plat_def_window_proc, 0, 0);
    add_class(*mm, "Button", button_proc, CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW, 8);
    add_class(*mm, "Static", static_proc, CS_DBLCLKS, 8);
    add_class(*mm, "Edit", edit_proc, CS_DBLCLKS, 8);
    add_class(*mm, "ListBox", listbox_proc, CS_DBLCLKS, 8);
    add_class(*mm, "ComboBox", combobox_proc, CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW, 8);
    add_class(*mm, "SysListView32", listview_proc, CS_DBLCLKS, 8);
    add_class(*mm, "SysHeader32", header_proc, CS_DBLCLKS, 8);
    add_class(*mm, "SysTabControl32", tab_proc, CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW, 8);
    add_class(*mm, "msctls_statusbar32", statusbar_proc, CS_DBLCLKS | CS_HREDRAW | CS_VREDRAW, 8);
    add_class(*mm, "tooltips_class32", tooltip_proc, CS_DBLCLKS, 8);
    return mm;
  }();
  return *m;
}

// The mutex is not recursive: code that holds this lock may call the _locked helpers, but not
// functions that take the lock themselves, such as find_control.
std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(model().mu); }

PlatWindow* live_locked(HWND w) {
  if (w == nullptr) return nullptr;
  Model& m = model();
  auto it = m.windows.find(w);
  return it == m.windows.end() ? nullptr : it->second.get();
}

// Unlike the bare pointer from live_locked, the shared pointer keeps the record's memory valid
// after the lock is released, even if the window is dropped meanwhile.
std::shared_ptr<PlatWindow> keep_locked(HWND w) {
  if (w == nullptr) return nullptr;
  Model& m = model();
  auto it = m.windows.find(w);
  return it == m.windows.end() ? nullptr : it->second;
}

// Stamps the window with the new model-wide generation, so a higher number means a later change.
// With null only the model's count advances, and the observer is told with a null window.
void touch_locked(PlatWindow* w) {
  Model& m = model();
  ++m.generation;
  if (w != nullptr) w->generation = m.generation;
  observe_locked(w, UiChange::kChanged);
}

// The observer runs with the model lock held, so it must not call anything that takes that lock.
void observe_locked(HWND w, UiChange change) {
  const UiObserver& o = model().observer;
  if (o.notify != nullptr) o.notify(o.context, w, change);
}

bool bad_window() { return plat_fail(ERROR_INVALID_WINDOW_HANDLE); }

// Makes the calling thread's queue on first use. It enters the table and the thread's guard only
// once the bell and its wait handle both exist; on failure the result is null and a later call
// tries again.
ThreadQueue* self_queue_locked() {
  if (t_queue.q) return t_queue.q.get();
  auto q = std::make_shared<ThreadQueue>();
  q->tid = self_tid();
  if (!kobj::bell_open(q->bell)) return nullptr;
  q->bell_handle = plat_descriptor_handle(q->bell.fd, PLAT_WAIT_READ);
  if (q->bell_handle == nullptr) return nullptr;
  q->last_look = now_ms();
  model().queues[q->tid] = q;
  t_queue.q = q;
  return q.get();
}

ThreadQueue* queue_of_locked(int32_t tid) {
  Model& m = model();
  auto it = m.queues.find(tid);
  return it == m.queues.end() ? nullptr : it->second.get();
}

void ring_locked(ThreadQueue* q) {
  if (q != nullptr) kobj::bell_ring(q->bell.token);
}

// Counted on the steady clock, so timeouts are not disturbed when the system time is changed.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int32_t dlu_to_px_x(int32_t v) {
  // A dialog unit across is a quarter of the font's average character width.
  int64_t p = static_cast<int64_t>(v) * kPlatFontCharWidth;
  // Rounds to the nearest pixel, halves away from zero: a product of 6 gives (6 + 2) / 4 = 2, and
  // -6 gives -2. Negative values are mirrored because integer division truncates toward zero.
  return static_cast<int32_t>(p >= 0 ? (p + 2) / 4 : -((-p + 2) / 4));
}

int32_t dlu_to_px_y(int32_t v) {
  // A dialog unit down is an eighth of the font's height.
  int64_t p = static_cast<int64_t>(v) * kPlatFontHeight;
  // The same rounding with eighths: a product of 12 gives (12 + 4) / 8 = 2, and 11 gives 1.
  return static_cast<int32_t>(p >= 0 ? (p + 4) / 8 : -((-p + 4) / 8));
}

int32_t text_width(std::string_view text) {
  // The length is capped at 16,777,216 bytes, which keeps it well within int32_t for the cast
  // below.
  const size_t size = std::min<size_t>(text.size(), 1u << 24);
  {
    std::shared_lock<std::shared_mutex> g(g_measure_mu);
    // The measure is called under the shared lock, so it must not call plat_text_measure_set,
    // which wants the same lock exclusively. A negative width counts as 0.
    if (g_measure.width != nullptr) return std::max(0, g_measure.width(g_measure.context, text.data(), size));
  }
  return static_cast<int32_t>(size) * kPlatFontCharWidth;
}

int32_t font_height() { return kPlatFontHeight; }

int compare_nocase(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // plain char can give for bytes above 127.
    int ca = std::tolower(static_cast<unsigned char>(a[i]));
    int cb = std::tolower(static_cast<unsigned char>(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
  }
  // When one text is the start of the other, the shorter sorts first: "ab" against "abc" gives -1.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool starts_nocase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && compare_nocase(text.substr(0, prefix.size()), prefix) == 0;
}

// Cuts the text to fit and terminates it; the result leaves out the terminator. "Button" into a
// size of 5 stores "Butt" and returns 4.
int copy_text_out(std::string_view text, char* out, int size) {
  if (out == nullptr || size <= 0) return 0;
  size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(out, text.data(), n);
  out[n] = '\0';
  return static_cast<int>(n);
}

void register_system_class_locked(const char* name, WNDPROC proc, UINT style, int32_t wnd_extra) {
  add_class(model(), name, proc, style, wnd_extra);
}

namespace {

// The class a name finds for instance (lock held): the module's own, then a
// global one, then a system class. A name may be an atom (MAKEINTATOM).
WndClass* find_class_locked(HINSTANCE instance, const char* name) {
  Model& m = model();
  if (name == nullptr) return nullptr;
  auto matches = [&](const WndClass& c) {
    // An atom is a small number carried in the pointer, so this test has to come before anything
    // reads the name as a string.
    if (IS_INTRESOURCE(name)) return c.atom == static_cast<ATOM>(reinterpret_cast<uintptr_t>(name));
    return compare_nocase(c.name, name) == 0;
  };
  for (auto& c : m.classes)
    if (!c->system && (c->style & CS_GLOBALCLASS) == 0 && c->instance == instance && matches(*c)) return c.get();
  for (auto& c : m.classes)
    if (!c->system && (c->style & CS_GLOBALCLASS) != 0 && matches(*c)) return c.get();
  for (auto& c : m.classes)
    if (c->system && matches(*c)) return c.get();
  return nullptr;
}

}  // namespace

WndClass* class_for_locked(HINSTANCE instance, const char* name) { return find_class_locked(instance, name); }

}  // namespace ui

using namespace ui;

void plat_text_measure_set(const PlatTextMeasure* measure) {
  // The exclusive lock waits for measures still running, so after the return the previous context
  // is no longer in use here.
  std::unique_lock<std::shared_mutex> g(g_measure_mu);
  g_measure = measure != nullptr ? *measure : PlatTextMeasure{nullptr, nullptr};
}

ATOM plat_register_class(const WNDCLASSEXA& cls) {
  // Extra byte counts must lie in 0 to 40000, and the name must be a real, non-empty string: atoms
  // can look a class up but not name a new one.
  if (cls.cbSize != sizeof(WNDCLASSEXA) || cls.lpfnWndProc == nullptr || cls.lpszClassName == nullptr ||
      cls.cbWndExtra < 0 || cls.cbWndExtra > 40000 || cls.cbClsExtra < 0 || cls.cbClsExtra > 40000 ||
      (!IS_INTRESOURCE(cls.lpszClassName) && cls.lpszClassName[0] == '\0') || IS_INTRESOURCE(cls.lpszClassName)) {
    plat_set_last_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  auto g = lock();
  Model& m = model();
  bool global = (cls.style & CS_GLOBALCLASS) != 0;
  for (auto& c : m.classes) {
    // System classes are passed over, so a program may register its own "Button";
    // find_class_locked then finds that one first.
    if (c->system || compare_nocase(c->name, cls.lpszClassName) != 0) continue;
    bool c_global = (c->style & CS_GLOBALCLASS) != 0;
    // Two modules may each have a private class of the same name. As soon as either class is
    // global the names collide, since a global class is found from any instance.
    if (c_global || global || c->instance == cls.hInstance) {
      plat_set_last_error(ERROR_CLASS_ALREADY_EXISTS);
      return 0;
    }
  }
  auto c = std::make_unique<WndClass>();
  c->name = cls.lpszClassName;
  c->atom = m.next_atom++;
  c->instance = cls.hInstance;
  c->style = cls.style;
  c->proc = cls.lpfnWndProc;
  c->cls_extra = cls.cbClsExtra;
  c->wnd_extra = cls.cbWndExtra;
  c->icon = cls.hIcon;
  c->icon_small = cls.hIconSm;
  c->cursor = cls.hCursor;
  c->background = cls.hbrBackground;
  if (cls.lpszMenuName != nullptr && !IS_INTRESOURCE(cls.lpszMenuName)) c->menu_name = cls.lpszMenuName;
  // The atom is read before the move, which leaves c empty.
  ATOM atom = c->atom;
  m.classes.push_back(std::move(c));
  return atom;
}

bool plat_unregister_class(const char* name, HINSTANCE instance) {
  auto g = lock();
  Model& m = model();
  WndClass* c = find_class_locked(instance, name);
  if (c == nullptr) return plat_fail(ERROR_CLASS_DOES_NOT_EXIST);
  if (c->system) return plat_fail(ERROR_ACCESS_DENIED);
  // Windows point at their class record, so it may go only once its window count is back to 0.
  if (c->windows > 0) return plat_fail(ERROR_CLASS_HAS_WINDOWS);
  std::erase_if(m.classes, [&](const std::unique_ptr<WndClass>& x) { return x.get() == c; });
  return true;
}

bool plat_class_info(HINSTANCE instance, const char* name, WNDCLASSEXA& out) {
  auto g = lock();
  WndClass* c = find_class_locked(instance, name);
  if (c == nullptr) return plat_fail(ERROR_CLASS_DOES_NOT_EXIST);
  out.cbSize = sizeof(WNDCLASSEXA);
  out.style = c->system ? (c->style & ~CS_GLOBALCLASS) : c->style;
  out.lpfnWndProc = c->proc;
  out.cbClsExtra = c->cls_extra;
  out.cbWndExtra = c->wnd_extra;
  out.hInstance = c->system ? nullptr : c->instance;
  out.hIcon = c->icon;
  out.hCursor = c->cursor;
  out.hbrBackground = c->background;
  // The name pointers handed out point into the class record and hold only until the class is
  // unregistered.
  out.lpszMenuName = c->menu_name.empty() ? nullptr : c->menu_name.c_str();
  out.lpszClassName = c->name.c_str();
  out.hIconSm = c->icon_small;
  return true;
}

int plat_class_name(HWND window, char* out, int size) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) {
    bad_window();
    return 0;
  }
  return copy_text_out(w->cls->name, out, size);
}

// The cut to 32 bits makes the count wrap to 0 about every 49.7 days, so callers should compare
// unsigned differences, not raw values.
uint32_t plat_tick_count() { return static_cast<uint32_t>(now_ms()); }

}  // namespace vorn::plat
