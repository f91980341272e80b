// The headless window model: geometry through a parent chain, stale handles,
// device contexts and the one font, key states and the clipboard.

#include <gtest/gtest.h>

#include <string>

#include "platform/plat_error.h"
#include "platform/ui/plat_window.h"

namespace vorn::plat {
namespace {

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
  EXPECT_EQ(r.left, 10 + 1 + 3 + 1);
  EXPECT_EQ(r.top, 20 + 5 + 4 + 1);
  POINT p{0, 0};
  ASSERT_TRUE(plat_client_to_screen(grandchild, p));
  EXPECT_EQ(p.x, 15);
  EXPECT_EQ(p.y, 30);
  ASSERT_TRUE(plat_screen_to_client(top, p));
  EXPECT_EQ(p.x, 4);
  EXPECT_EQ(p.y, 5);
  EXPECT_EQ(plat_window_parent(grandchild), child);
  EXPECT_EQ(plat_window_parent(top), nullptr);

  // Destroying a window destroys what is below it; its handles are refused.
  ASSERT_TRUE(plat_window_destroy(top));
  plat_set_last_error(0);
  EXPECT_FALSE(plat_window_rect(grandchild, r));
  EXPECT_EQ(plat_last_error(), ERROR_INVALID_WINDOW_HANDLE);
  EXPECT_FALSE(plat_client_to_screen(child, p));
  EXPECT_EQ(plat_window_create(child, {0, 0, 1, 1}, {0, 0, 0, 0}), nullptr);
  EXPECT_EQ(plat_get_dc(child), nullptr);
}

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
  EXPECT_EQ(plat_select_font(dc, plat_font_default()), plat_font_default());
  EXPECT_EQ(plat_select_font(dc, nullptr), nullptr);
  EXPECT_FALSE(plat_text_extent(dc, nullptr, 2, s));
  ASSERT_TRUE(plat_release_dc(nullptr, dc));
  EXPECT_FALSE(plat_release_dc(nullptr, dc));
  EXPECT_FALSE(plat_text_metrics(dc, m));
}

TEST(WindowModel, KeysAndClipboard) {
  EXPECT_EQ(plat_key_state(VK_SHIFT), 0);
  plat_key_set_down(VK_SHIFT, true);
  EXPECT_EQ(plat_key_state(VK_SHIFT) & kKeyDown, kKeyDown);
  plat_key_set_down(VK_SHIFT, false);
  EXPECT_EQ(plat_key_state(VK_SHIFT), 0);

  EXPECT_FALSE(plat_clipboard_set(CF_TEXT, "x", 1));  // not open
  ASSERT_TRUE(plat_clipboard_open(nullptr));
  EXPECT_FALSE(plat_clipboard_open(nullptr));  // already open
  ASSERT_TRUE(plat_clipboard_empty());
  ASSERT_TRUE(plat_clipboard_set(CF_TEXT, "abc", 4));
  ASSERT_TRUE(plat_clipboard_close());
  EXPECT_FALSE(plat_clipboard_close());
  std::string got;
  ASSERT_TRUE(plat_clipboard_get(CF_TEXT, got));
  EXPECT_EQ(got, std::string("abc\0", 4));
  EXPECT_FALSE(plat_clipboard_get(7, got));
}

}  // namespace
}  // namespace vorn::plat
