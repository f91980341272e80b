// The headless window model: geometry through a parent chain, stale handles,
// device contexts and the one font, key states and the clipboard; the life of
// a window (its creation and destruction messages, focus, placement, window
// data), classes copied from system classes, and subclass chains.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/ui/plat_window.h"
#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_window.h"

namespace vorn::plat {
namespace {

// These tests drive the window model with no display and check its answers after each step. The
// geometry, font, key and clipboard tests call the plat_ functions directly. The window-life tests
// create windows of a class whose procedure appends each message it knows to the vector behind
// g_trace, then compare that list with the expected order. g_trace, g_chain, g_static_proc and
// g_size_thread are globals because window procedures have no other route to a test's locals. A
// test must therefore set its pointer before messages flow and clear it before the vector goes out
// of scope.
TEST(WindowModel, ClientAreasNestInsideTheirFrames) {
  HWND top = plat_window_create(nullptr, {10, 20, 110, 220}, {1, 5, 2, 3});
  ASSERT_NE(top, nullptr);
  HWND child = plat_window_create(top, {3, 4, 53, 44}, {0, 0, 0, 0});
  ASSERT_NE(child, nullptr);
  HWND grandchild = plat_window_create(child, {1, 1, 11, 11}, {0, 0, 0, 0});
  ASSERT_NE(grandchild, nullptr);
  RECT r{};
  ASSERT_TRUE(plat_client_rect(top, r));
  EXPECT_EQ(r.right, 97);    // 100 less the frame's 1 and 2
  EXPECT_EQ(r.bottom, 192);  // 200 less 5 and 3
  ASSERT_TRUE(plat_window_rect(grandchild, r));
  // Each level adds its own offset and the frame of the one above: the top window at 10, its left
  // frame of 1, the child at 3 and the grandchild at 1 make 15. The child has no frame, so nothing
  // is added for it.
  EXPECT_EQ(r.left, 10 + 1 + 3 + 1);
  EXPECT_EQ(r.top, 20 + 5 + 4 + 1);
  POINT p{0, 0};
  ASSERT_TRUE(plat_client_to_screen(grandchild, p));
  EXPECT_EQ(p.x, 15);
  EXPECT_EQ(p.y, 30);
  // The top window's client area starts at (10 + 1, 20 + 5) = (11, 25), so the screen point (15,
  // 30) becomes (4, 5).
  ASSERT_TRUE(plat_screen_to_client(top, p));
  EXPECT_EQ(p.x, 4);
  EXPECT_EQ(p.y, 5);
  EXPECT_EQ(plat_window_parent(grandchild), child);
  EXPECT_EQ(plat_window_parent(top), nullptr);

  // Destroying a window destroys what is below it; its handles are refused.
  ASSERT_TRUE(plat_window_destroy(top));
  // Clearing the error first proves that the code read below comes from the refused call and not
  // from an earlier one.
  plat_set_last_error(0);
  EXPECT_FALSE(plat_window_rect(grandchild, r));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(plat_client_to_screen(child, p));
  // A destroyed window is no longer accepted as a parent, and no device context is given for it.
  EXPECT_EQ(plat_window_create(child, {0, 0, 1, 1}, {0, 0, 0, 0}), nullptr);
  EXPECT_EQ(plat_get_dc(child), nullptr);
}

// Each row breaks one rule. In the first the right edge 5 lies left of 10, in the second the side
// frames need 6 + 6 = 12 of a width of 10, and in the third one frame edge is below zero.
TEST(WindowModel, BadGeometryIsRefused) {
  const struct {
    RECT rect;
    RECT frame;
  } cases[] = {
      {{10, 10, 5, 20}, {0, 0, 0, 0}},  // inverted
      {{0, 0, 10, 10}, {6, 0, 6, 0}},   // frame wider than the window
      {{0, 0, 10, 10}, {0, -1, 0, 0}},  // negative frame
  };
  for (const auto& c : cases) {
    plat_set_last_error(0);
    EXPECT_EQ(plat_window_create(nullptr, c.rect, c.frame), nullptr);
    EXPECT_EQ(plat_last_error(), ERROR_INVALID_PARAMETER);
  }
}

TEST(WindowModel, OneFontWithFixedMetrics) {
  HDC dc = plat_get_dc(nullptr);
  ASSERT_NE(dc, nullptr);
  SIZE s{};
  ASSERT_TRUE(plat_text_extent(dc, "abc", 3, s));
  EXPECT_EQ(s.cx, 3 * kPlatFontCharWidth);
  EXPECT_EQ(s.cy, kPlatFontHeight);
  PlatTextMetrics m{};
  ASSERT_TRUE(plat_text_metrics(dc, m));
  EXPECT_EQ(m.height, kPlatFontHeight);
  EXPECT_EQ(m.ave_char_width, kPlatFontCharWidth);
  // Selecting a font returns the one selected before. The default font is already in place in a
  // new context, so it comes back here, while a null font is refused with null.
  EXPECT_EQ(plat_select_font(dc, plat_font_default()), plat_font_default());
  EXPECT_EQ(plat_select_font(dc, nullptr), nullptr);
  EXPECT_FALSE(plat_text_extent(dc, nullptr, 2, s));
  ASSERT_TRUE(plat_release_dc(nullptr, dc));
  // A context can be released once. After that the handle is dead for releasing and for measuring
  // alike.
  EXPECT_FALSE(plat_release_dc(nullptr, dc));
  EXPECT_FALSE(plat_text_metrics(dc, m));
}

TEST(WindowModel, KeysAndClipboard) {
  EXPECT_EQ(plat_key_state(VK_SHIFT), 0);
  plat_key_set_down(VK_SHIFT, true);
  // The mask picks out the down bit alone. After the release the whole state is compared with 0,
  // so no other bit may linger either.
  EXPECT_EQ(plat_key_state(VK_SHIFT) & kKeyDown, kKeyDown);
  plat_key_set_down(VK_SHIFT, false);
  EXPECT_EQ(plat_key_state(VK_SHIFT), 0);

  EXPECT_FALSE(plat_clipboard_set(CF_TEXT, "x", 1));  // not open
  ASSERT_TRUE(plat_clipboard_open(nullptr));
  EXPECT_FALSE(plat_clipboard_open(nullptr));  // already open
  ASSERT_TRUE(plat_clipboard_empty());
  // The length 4 counts the terminating zero, which is stored as data. The comparison below builds
  // its string with an explicit length so that this zero is compared too.
  ASSERT_TRUE(plat_clipboard_set(CF_TEXT, "abc", 4));
  ASSERT_TRUE(plat_clipboard_close());
  EXPECT_FALSE(plat_clipboard_close());
  std::string got;
  // Reading works after the clipboard has been closed, whereas setting data needed it open. A
  // format that nothing was stored under gives false.
  ASSERT_TRUE(plat_clipboard_get(CF_TEXT, got));
  EXPECT_EQ(got, std::string("abc\0", 4));
  EXPECT_FALSE(plat_clipboard_get(7, got));
}

}  // namespace
}  // namespace vorn::plat

namespace vorn::plat {
namespace {

// A class whose windows write down what they get.
std::vector<std::string>* g_trace = nullptr;
// Writes "text:NAME" for the messages it knows, then hands every message to the default procedure
// so the window still behaves normally. The text is read before that call, which is why the
// creation entry is ":NCCREATE" with no name in front: the window has no text yet at that point.
LRESULT tracing_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  const char* name = nullptr;
  switch (m) {
    case WM_NCCREATE:
      name = "NCCREATE";
      break;
    case WM_CREATE:
      name = "CREATE";
      break;
    case WM_SIZE:
      name = "SIZE";
      break;
    case WM_MOVE:
      name = "MOVE";
      break;
    case WM_SHOWWINDOW:
      name = "SHOW";
      break;
    case WM_DESTROY:
      name = "DESTROY";
      break;
    case WM_NCDESTROY:
      name = "NCDESTROY";
      break;
    case WM_SETFOCUS:
      name = "SETFOCUS";
      break;
    case WM_KILLFOCUS:
      name = "KILLFOCUS";
      break;
    case WM_ENABLE:
      name = "ENABLE";
      break;
    case WM_ACTIVATE:
      name = "ACTIVATE";
      break;
    default:
      break;
  }
  if (name != nullptr && g_trace != nullptr) g_trace->push_back(plat_window_text(w) + ":" + name);
  return plat_def_window_proc(w, m, wp, lp);
}

// The static local registers the class on the first call and returns the same atom afterwards,
// since a second registration under the same name would be refused. The 16 extra bytes are what
// WindowDataAndExtraBytes reads and writes.
ATOM tracing_class() {
  static const ATOM atom = [] {
    WNDCLASSEXA c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = tracing_proc;
    c.cbWndExtra = 16;
    c.lpszClassName = "TracingWindow";
    return plat_register_class(c);
  }();
  return atom;
}

// Makes a 100 by 50 window at the origin. WS_CHILD is added exactly when a parent is given, so
// callers pass only the other style bits.
HWND traced(const char* text, HWND parent, uint32_t style) {
  tracing_class();
  return plat_create_window(0, "TracingWindow", text, style | (parent != nullptr ? WS_CHILD : 0), 0, 0, 100, 50, parent,
                            nullptr, nullptr, nullptr);
}

TEST(WindowLife, CreationAndDestructionSendTheirMessagesInOrder) {
  std::vector<std::string> trace;
  g_trace = &trace;
  HWND top = traced("top", nullptr, WS_VISIBLE);
  HWND a = traced("a", top, WS_VISIBLE);
  HWND b = traced("b", a, 0);
  // The visible top window is also activated and takes the focus. The visible child is shown but
  // leaves the focus alone, and b, created without WS_VISIBLE, gets no SHOW at all.
  EXPECT_EQ(trace, (std::vector<std::string>{":NCCREATE", "top:CREATE", "top:SIZE", "top:MOVE", "top:SHOW",
                                             "top:ACTIVATE", "top:SETFOCUS", ":NCCREATE", "a:CREATE", "a:SIZE",
                                             "a:MOVE", "a:SHOW", ":NCCREATE", "b:CREATE", "b:SIZE", "b:MOVE"}));
  trace.clear();
  ASSERT_TRUE(plat_destroy_window(top));
  // The focus goes first. DESTROY then runs from the parent down, while NCDESTROY runs from the
  // innermost child up, so a parent's last message comes after those of its children.
  EXPECT_EQ(trace, (std::vector<std::string>{"top:KILLFOCUS", "top:DESTROY", "a:DESTROY", "b:DESTROY", "b:NCDESTROY",
                                             "a:NCDESTROY", "top:NCDESTROY"}));
  EXPECT_FALSE(plat_is_window(b));
  g_trace = nullptr;
}

TEST(WindowLife, OnlyTheOwningThreadDestroysAWindow) {
  HWND w = traced("w", nullptr, 0);
  std::thread other([&] {
    EXPECT_FALSE(plat_destroy_window(w));
    // The error is read on the thread whose call was refused, before that thread ends.
    EXPECT_EQ(plat_last_error(), ERROR_ACCESS_DENIED);
  });
  other.join();
  EXPECT_TRUE(plat_destroy_window(w));
  EXPECT_FALSE(plat_destroy_window(w));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_WINDOW_HANDLE);
}

// Moving or showing another thread's window runs its procedure on its own
// thread, which takes the messages while it waits for input.
std::thread::id g_size_thread;
// Notes which thread the size message ran on. The test reads the value only after plat_move_window
// has returned.
LRESULT size_recorder(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_SIZE) g_size_thread = std::this_thread::get_id();
  return plat_def_window_proc(w, m, wp, lp);
}

TEST(WindowLife, ChangesFromAnotherThreadRunOnTheOwnersThread) {
  static const ATOM atom = [] {
    WNDCLASSEXA c{};
    c.cbSize = sizeof c;
    c.lpfnWndProc = size_recorder;
    c.lpszClassName = "SizeRecorder";
    return plat_register_class(c);
  }();
  ASSERT_NE(atom, 0);
  // The handle is atomic because the owner thread publishes it while this thread spins on it.
  // owner_id is written before the handle is stored, so it can be read once the handle is seen to
  // be non-null.
  std::atomic<HWND> w{nullptr};
  std::atomic<bool> stop{false};
  std::thread::id owner_id;
  std::thread owner([&] {
    owner_id = std::this_thread::get_id();
    w = plat_create_window(0, "SizeRecorder", "", 0, 0, 0, 50, 50, nullptr, nullptr, nullptr, nullptr);
    // The owner has to keep taking messages, since the calls made from the other thread are
    // carried out while it waits here.
    while (!stop) {
      MSG m;
      if (plat_get_message(m, nullptr, 0, 0) <= 0) break;
      plat_dispatch_message(m);
    }
    plat_destroy_window(w);
  });
  while (w.load() == nullptr) std::this_thread::yield();
  EXPECT_TRUE(plat_move_window(w, 5, 5, 80, 60, false));
  EXPECT_EQ(g_size_thread, owner_id);
  // The result is the earlier visibility: the window was created with style 0, so it was hidden
  // and the call returns false.
  EXPECT_FALSE(plat_show_window(w, SW_SHOWNA));
  EXPECT_TRUE(plat_is_window_visible(w));
  stop = true;
  // The flag alone would not wake an owner blocked in plat_get_message. The empty message does,
  // and because stop is set before it is posted, the loop ends on its next check.
  plat_post_message(w, WM_NULL, 0, 0);
  owner.join();
}

TEST(WindowLife, FocusFollowsEnablingAndVisibility) {
  std::vector<std::string> trace;
  HWND top = traced("top", nullptr, WS_VISIBLE);
  HWND a = traced("a", top, WS_VISIBLE);
  HWND b = traced("b", top, WS_VISIBLE);
  // Tracing starts after the three windows exist, so the creation messages stay out of the list.
  // The focus is on top at this point, as its activation put it there.
  g_trace = &trace;
  EXPECT_EQ(plat_set_focus(a), top);
  EXPECT_EQ(plat_set_focus(b), a);
  EXPECT_EQ(plat_get_focus(), b);
  EXPECT_FALSE(plat_enable_window(b, false));  // was enabled
  EXPECT_EQ(plat_get_focus(), nullptr);        // a disabled window loses the focus
  EXPECT_EQ(plat_set_focus(b), nullptr);       // and cannot take it
  EXPECT_EQ(plat_last_error(), ERROR_ACCESS_DENIED);
  EXPECT_TRUE(plat_enable_window(b, true));
  // For b the KILLFOCUS comes before the ENABLE that disables it. The second ENABLE is from
  // enabling it again, which does not bring the focus back.
  EXPECT_EQ(trace, (std::vector<std::string>{"top:KILLFOCUS", "a:SETFOCUS", "a:KILLFOCUS", "b:SETFOCUS", "b:KILLFOCUS",
                                             "b:ENABLE", "b:ENABLE"}));
  plat_show_window(top, SW_HIDE);
  EXPECT_FALSE(plat_is_window_visible(a));
  // Hiding the parent makes the child invisible in effect, yet the child's own WS_VISIBLE bit
  // stays set, so it would appear again with its parent.
  EXPECT_TRUE((plat_window_long(a, GWL_STYLE) & WS_VISIBLE) != 0);
  g_trace = nullptr;
  plat_destroy_window(top);
}

TEST(WindowLife, PlacementKeepsTheNormalRectangleWhileMaximized) {
  HWND w =
      plat_create_window(0, "VornPlain", "", WS_OVERLAPPEDWINDOW, 10, 20, 300, 200, nullptr, nullptr, nullptr, nullptr);
  plat_show_window(w, SW_SHOWMAXIMIZED);
  EXPECT_TRUE(plat_is_zoomed(w));
  WINDOWPLACEMENT wp{};
  ASSERT_TRUE(plat_get_window_placement(w, wp));
  EXPECT_EQ(wp.showCmd, static_cast<UINT>(SW_SHOWMAXIMIZED));
  EXPECT_EQ(wp.rcNormalPosition.left, 10);
  // The normal rectangle is kept in edges, not sizes: top 20 plus height 200 gives bottom 220,
  // although the window now fills the screen width.
  EXPECT_EQ(wp.rcNormalPosition.bottom, 220);
  RECT r{};
  plat_window_rect(w, r);
  EXPECT_EQ(r.right, plat_system_metric(SM_CXSCREEN));
  wp.showCmd = SW_SHOWNORMAL;
  wp.rcNormalPosition = {50, 60, 250, 160};
  ASSERT_TRUE(plat_set_window_placement(w, wp));
  EXPECT_FALSE(plat_is_zoomed(w));
  plat_window_rect(w, r);
  EXPECT_EQ(r.left, 50);
  EXPECT_EQ(r.bottom, 160);
  // A length that does not fit the structure makes the whole placement be refused.
  wp.length = 3;
  EXPECT_FALSE(plat_set_window_placement(w, wp));
  plat_destroy_window(w);
}

TEST(WindowLife, WindowDataAndExtraBytes) {
  HWND w = traced("w", nullptr, 0);
  // Setting returns the value held before, which is 0 in new extra bytes. Offset 8 plus 8 bytes
  // just reaches the end of the 16.
  EXPECT_EQ(plat_set_window_long(w, 8, 0x1122334455667788), 0);
  EXPECT_EQ(plat_window_long(w, 8), 0x1122334455667788);
  // The value occupies bytes 8 to 15 with its low half first, so the four bytes at 12 hold the
  // upper half, 0x11223344.
  EXPECT_EQ(plat_window_long32(w, 12), 0x11223344);
  // Eight bytes from offset 9 would end at 17, one beyond the 16 available.
  EXPECT_EQ(plat_window_long(w, 9), 0);  // past the 16 extra bytes
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_INDEX);
  plat_set_window_long(w, GWLP_USERDATA, 42);
  EXPECT_EQ(plat_window_long(w, GWLP_USERDATA), 42);
  plat_set_window_long(w, GWL_STYLE, WS_POPUP);
  EXPECT_EQ(static_cast<uint32_t>(plat_window_long(w, GWL_STYLE)), WS_POPUP);
  char name[32];
  // The count leaves out the terminating zero: "TracingWindow" has 13 characters.
  EXPECT_EQ(plat_class_name(w, name, sizeof name), 13);
  EXPECT_EQ(std::string(name), "TracingWindow");
  plat_destroy_window(w);
}

// A copy of a system class that adds data of its own after the copied
// class's, passing what it does not handle to the copied procedure.
WNDPROC g_static_proc = nullptr;
// Reads the added value at a fixed offset of 8, whereas the test stores it at the copied class's
// cbWndExtra. The two agree only while that class has 8 extra bytes of its own.
LRESULT picture_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_USER + 3) return plat_window_long(w, 8);
  return plat_call_window_proc(g_static_proc, w, m, wp, lp);
}

TEST(WindowClass, ASystemClassCopiedKeepsItsBehaviourAndAddsData) {
  WNDCLASSEXA c{};
  c.cbSize = sizeof c;
  ASSERT_TRUE(plat_class_info(nullptr, "static", c));
  g_static_proc = c.lpfnWndProc;
  int base = c.cbWndExtra;
  c.lpfnWndProc = picture_proc;
  c.cbWndExtra = base + 8;
  c.style |= CS_GLOBALCLASS;
  c.hInstance = reinterpret_cast<HINSTANCE>(0x1234);
  c.lpszClassName = "PictureCopy";
  ASSERT_NE(plat_register_class(c), 0);
  EXPECT_EQ(plat_register_class(c), 0);
  EXPECT_EQ(plat_last_error(), ERROR_CLASS_ALREADY_EXISTS);
  // The name is given in lower case although the class was registered as "PictureCopy", so the
  // lookup ignores case.
  HWND w = plat_create_window(0, "picturecopy", "", SS_ICON, 0, 0, 32, 32, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  plat_set_window_long(w, base, 77);
  EXPECT_EQ(plat_send_message(w, WM_USER + 3, 0, 0), 77);
  // The icon messages are not handled by picture_proc, so a correct answer shows that they reach
  // the copied procedure. The 5 is just a value to get back.
  plat_send_message(w, STM_SETICON, 5, 0);
  EXPECT_EQ(plat_send_message(w, STM_GETICON, 0, 0), 5);
  // A class cannot be removed while one of its windows exists. The same call succeeds once the
  // window is destroyed, but a system class is refused even then.
  EXPECT_FALSE(plat_unregister_class("PictureCopy", reinterpret_cast<HINSTANCE>(0x1234)));
  EXPECT_EQ(plat_last_error(), ERROR_CLASS_HAS_WINDOWS);
  plat_destroy_window(w);
  EXPECT_TRUE(plat_unregister_class("PictureCopy", reinterpret_cast<HINSTANCE>(0x1234)));
  EXPECT_FALSE(plat_unregister_class("static", nullptr));
}

// Subclass procedures run newest first and come off in any order.
std::vector<int>* g_chain = nullptr;
// Records its id and passes the message on. Without the call to plat_def_subclass_proc, the older
// subclasses would not see it.
LRESULT sub_one(HWND w, UINT m, WPARAM wp, LPARAM lp, UINT_PTR id, uintptr_t) {
  if (m == WM_USER) g_chain->push_back(static_cast<int>(id));
  return plat_def_subclass_proc(w, m, wp, lp);
}

TEST(WindowClass, SubclassChainsRunNewestFirst) {
  std::vector<int> chain;
  g_chain = &chain;
  HWND w = traced("w", nullptr, 0);
  ASSERT_TRUE(plat_set_window_subclass(w, sub_one, 1, 0));
  ASSERT_TRUE(plat_set_window_subclass(w, sub_one, 2, 0));
  ASSERT_TRUE(plat_set_window_subclass(w, sub_one, 3, 0));
  plat_send_message(w, WM_USER, 0, 0);
  EXPECT_EQ(chain, (std::vector<int>{3, 2, 1}));
  chain.clear();
  // A subclass is identified by procedure and id together, so taking out 2 leaves 3 and 1, which
  // share its procedure. Removing it again finds nothing.
  ASSERT_TRUE(plat_remove_window_subclass(w, sub_one, 2));
  EXPECT_FALSE(plat_remove_window_subclass(w, sub_one, 2));
  plat_send_message(w, WM_USER, 0, 0);
  EXPECT_EQ(chain, (std::vector<int>{3, 1}));
  plat_destroy_window(w);
  g_chain = nullptr;
}

}  // namespace
}  // namespace vorn::plat
