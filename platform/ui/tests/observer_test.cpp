// What a renderer relies on: the observer hears of every window made,
// changed and destroyed, in order; raw input posted from another thread is
// run by the owner's own loop; plat_ui_run picks a renderer only when one is
// registered and available.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/ui/plat_dialog.h"
#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_observer.h"
#include "platform/ui/ui_window.h"

namespace vorn::plat {
namespace {

struct Heard {
  std::vector<std::pair<HWND, UiChange>> calls;
  static void note(void* self, HWND w, UiChange c) { static_cast<Heard*>(self)->calls.emplace_back(w, c); }
  // The changes heard of one window, in order.
  std::vector<UiChange> of(HWND w) const {
    std::vector<UiChange> out;
    for (const auto& [h, c] : calls)
      if (h == w) out.push_back(c);
    return out;
  }
  size_t index_of(HWND w, UiChange c) const {
    for (size_t i = 0; i < calls.size(); ++i)
      if (calls[i] == std::pair{w, c}) return i;
    return calls.size();
  }
};

TEST(UiObserver, HearsCreationChangesAndDestructionInOrder) {
  Heard heard;
  UiObserver o{Heard::note, &heard};
  ui_observer_attach(&o);
  HWND top = plat_create_window(0, "VornPlain", "top", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 10, 10, 300, 200, nullptr,
                                nullptr, nullptr, nullptr);
  ASSERT_NE(top, nullptr);
  HWND list = plat_create_window(0, "ListBox", "", WS_CHILD | WS_VISIBLE, 5, 5, 100, 80, top,
                                 reinterpret_cast<HMENU>(7), nullptr, nullptr);
  ASSERT_NE(list, nullptr);
  size_t before = heard.calls.size();
  plat_send_message(list, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>("one"));
  plat_send_message(list, LB_SETCURSEL, 0, 0);
  plat_set_window_text(top, "renamed");
  plat_enable_window(list, false);
  EXPECT_GE(heard.of(list).size(), 4u);  // created, then at least the item, the selection, the enabling
  EXPECT_GT(heard.calls.size(), before);
  ASSERT_TRUE(plat_destroy_window(top));

  for (HWND w : {top, list}) {
    std::vector<UiChange> seen = heard.of(w);
    ASSERT_GE(seen.size(), 3u);
    EXPECT_EQ(seen.front(), UiChange::kCreated);
    EXPECT_EQ(seen.back(), UiChange::kDestroyed);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), UiChange::kCreated), 1);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), UiChange::kDestroyed), 1);
  }
  // A parent is made before its child and goes after it.
  EXPECT_LT(heard.index_of(top, UiChange::kCreated), heard.index_of(list, UiChange::kCreated));
  EXPECT_LT(heard.index_of(list, UiChange::kDestroyed), heard.index_of(top, UiChange::kDestroyed));

  // Detached, it hears nothing more.
  ui_observer_attach(nullptr);
  size_t n = heard.calls.size();
  HWND again = plat_create_window(0, "VornPlain", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  plat_destroy_window(again);
  EXPECT_EQ(heard.calls.size(), n);
}

TEST(UiObserver, WindowsOfAThreadThatEndsAreHeardDestroyed) {
  Heard heard;
  UiObserver o{Heard::note, &heard};
  HWND w = nullptr;
  ui_observer_attach(&o);
  std::thread([&] {
    w = plat_create_window(0, "VornPlain", "", 0, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
  }).join();
  ui_observer_attach(nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(heard.of(w).back(), UiChange::kDestroyed);
}

// Raw input from another thread is queued, and the owner's loop runs it:
// a press and release on a button reach its parent as BN_CLICKED, keys go to
// the focus window.
std::atomic<int> g_clicked{0};
LRESULT parent_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_COMMAND && LOWORD(wp) == 40 && HIWORD(wp) == BN_CLICKED) ++g_clicked;
  if (m == WM_COMMAND && LOWORD(wp) == 99) plat_post_quit_message(0);
  return plat_def_window_proc(w, m, wp, lp);
}

TEST(UiInput, RawInputFromAnotherThreadIsRunByTheOwnersLoop) {
  static const ATOM atom = [] {
    WNDCLASSEXA c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = parent_proc;
    c.lpszClassName = "RawInputParent";
    return plat_register_class(c);
  }();
  ASSERT_NE(atom, 0);
  g_clicked = 0;
  std::atomic<HWND> button{nullptr}, edit{nullptr}, top{nullptr};
  std::string typed;
  std::thread owner([&] {
    HWND t = plat_create_window(0, "RawInputParent", "", WS_VISIBLE, 0, 0, 200, 100, nullptr, nullptr, nullptr,
                                nullptr);
    HWND b = plat_create_window(0, "Button", "Go", WS_CHILD | WS_VISIBLE, 5, 5, 60, 20, t,
                                reinterpret_cast<HMENU>(40), nullptr, nullptr);
    HWND e = plat_create_window(0, "Edit", "", WS_CHILD | WS_VISIBLE, 5, 30, 60, 20, t,
                                reinterpret_cast<HMENU>(41), nullptr, nullptr);
    plat_set_focus(e);
    edit = e;
    button = b;
    top = t;
    MSG m;
    while (plat_get_message(m, nullptr, 0, 0) > 0) {
      plat_translate_message(m);
      plat_dispatch_message(m);
    }
    typed = plat_window_text(e);
    plat_destroy_window(t);
  });
  while (top.load() == nullptr) std::this_thread::yield();
  // Keys sent to the top-level window reach the focus (the edit field). They
  // go first: a click on the button moves the focus to it.
  EXPECT_TRUE(ui_input_post(top, WM_KEYDOWN, 'A', plat_key_flags(false, false)));
  EXPECT_TRUE(ui_input_post(top, WM_KEYUP, 'A', plat_key_flags(true, false)));
  EXPECT_TRUE(ui_input_post(top, WM_CHAR, '!', plat_key_flags(false, false)));
  EXPECT_TRUE(ui_input_post(button, WM_LBUTTONDOWN, MK_LBUTTON, POINT_LPARAM(10, 10)));
  EXPECT_TRUE(ui_input_post(button, WM_LBUTTONUP, 0, POINT_LPARAM(10, 10)));
  EXPECT_FALSE(ui_input_post(top, WM_COMMAND, 0, 0));
  // Posted messages come before input, as on Windows: the loop is told to
  // end only once it has taken the input (or after a limit).
  for (int i = 0; i < 1000 && !(g_clicked.load() == 1 && plat_window_text(edit.load()) == "a!"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  plat_post_message(top, WM_COMMAND, 99, 0);
  owner.join();
  EXPECT_EQ(g_clicked.load(), 1);
  EXPECT_EQ(typed, "a!");
}

// plat_ui_run: headless without an available renderer; through it, in
// interactive mode, with one.
int g_ran_on_renderer = 0;
bool g_available = false;
bool g_interactive_inside = false;
int headless_main(void* arg) {
  g_interactive_inside = plat_dialog_interactive();
  return *static_cast<int*>(arg);
}
const PlatUiRenderer kFake{
    .name = "fake",
    .available = [] { return g_available; },
    .run =
        [](int (*ui_main)(void*), void* arg) {
          ++g_ran_on_renderer;
          int r = 0;
          std::thread([&] { r = ui_main(arg); }).join();
          return r;
        },
};

TEST(UiRun, PicksTheRendererOnlyWhenOneIsRegisteredAndAvailable) {
  int value = 17;
  plat_ui_set_renderer(nullptr);
  EXPECT_FALSE(plat_ui_display_ready());
  EXPECT_EQ(plat_ui_run(headless_main, &value), 17);
  EXPECT_FALSE(g_interactive_inside);

  plat_ui_set_renderer(&kFake);
  g_available = false;
  EXPECT_FALSE(plat_ui_display_ready());
  EXPECT_EQ(plat_ui_run(headless_main, &value), 17);
  EXPECT_EQ(g_ran_on_renderer, 0);
  EXPECT_FALSE(g_interactive_inside);

  g_available = true;
  EXPECT_TRUE(plat_ui_display_ready());
  value = 23;
  EXPECT_EQ(plat_ui_run(headless_main, &value), 23);
  EXPECT_EQ(g_ran_on_renderer, 1);
  EXPECT_TRUE(g_interactive_inside);
  EXPECT_FALSE(plat_dialog_interactive());  // as it was before the run
  plat_ui_set_renderer(nullptr);
}

}  // namespace
}  // namespace vorn::plat
