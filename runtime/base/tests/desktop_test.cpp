// The desktop helpers over the headless window model: rectangles between
// windows, the clipboard, the modifier keys and font metrics.

#include "runtime/base/desktop.h"

#include <gtest/gtest.h>

#include <string>

namespace vorn {
namespace {

bool same(const RECT& a, const RECT& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string text(const RECT& r) {
  return "(" + std::to_string(r.left) + "," + std::to_string(r.top) + "," + std::to_string(r.right) + "," +
         std::to_string(r.bottom) + ")";
}

// A top-level window at (100, 50) of 400 x 300 with a frame of 4 (left,
// right, bottom) and 24 (top); a child at (10, 20) of its client area, 200 x
// 100 with a frame of 2; a second top-level window at (600, 0), no frame.
class Desktop : public ::testing::Test {
 protected:
  void SetUp() override {
    top_ = plat::plat_window_create(nullptr, {100, 50, 500, 350}, {4, 24, 4, 4});
    child_ = plat::plat_window_create(top_, {10, 20, 210, 120}, {2, 2, 2, 2});
    other_ = plat::plat_window_create(nullptr, {600, 0, 800, 200}, {0, 0, 0, 0});
    ASSERT_NE(top_, nullptr);
    ASSERT_NE(child_, nullptr);
    ASSERT_NE(other_, nullptr);
  }
  void TearDown() override {
    plat::plat_window_destroy(top_);
    plat::plat_window_destroy(other_);
  }
  HWND top_ = nullptr;
  HWND child_ = nullptr;
  HWND other_ = nullptr;
};

TEST_F(Desktop, RectanglesConvertBetweenWindows) {
  // The child's client origin is on the screen at (100 + 4 + 10 + 2, 50 + 24 + 20 + 2).
  RECT r{0, 0, 10, 10};
  EXPECT_EQ(rect_client_to_screen(child_, &r), 1);
  EXPECT_TRUE(same(r, {116, 96, 126, 106})) << text(r);
  EXPECT_EQ(rect_screen_to_client(child_, &r), 1);
  EXPECT_TRUE(same(r, {0, 0, 10, 10})) << text(r);
  rect_client_to_parent(child_, &r);
  EXPECT_TRUE(same(r, {12, 22, 22, 32})) << text(r);

  const struct {
    const char* what;
    void (*fn)(HWND, HWND, RECT*);
    RECT want;
  } cases[] = {
      {"client rect in parent", [](HWND c, HWND, RECT* o) { client_rect_in_parent(c, o); }, {12, 22, 208, 118}},
      {"client rect in frame", [](HWND c, HWND, RECT* o) { client_rect_in_frame(c, o); }, {2, 2, 198, 98}},
      {"parent client rect in child", [](HWND c, HWND, RECT* o) { parent_client_rect_in(c, o); }, {-12, -22, 380, 250}},
      {"window rect in own client", [](HWND c, HWND, RECT* o) { window_rect_in_own_client(c, o); }, {-2, -2, 198, 98}},
      {"window rect in parent", [](HWND c, HWND, RECT* o) { window_rect_in_parent(c, o); }, {10, 20, 210, 120}},
      {"window rect in other", [](HWND c, HWND o2, RECT* o) { window_rect_in(c, o2, o); }, {-486, 94, -286, 194}},
      {"client rect in other", [](HWND c, HWND o2, RECT* o) { client_rect_in(c, o2, o); }, {-484, 96, -288, 192}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RECT out{-1, -1, -1, -1};
    c.fn(child_, other_, &out);
    EXPECT_TRUE(same(out, c.want)) << text(out);
  }

  RECT in{1, 2, 3, 4};
  RECT mapped{};
  rect_map_client(child_, other_, &in, &mapped);
  EXPECT_TRUE(same(mapped, {-483, 98, -481, 100})) << text(mapped);
  RECT at{9, 9, 9, 9};
  window_rect_at_origin(child_, &at);
  EXPECT_TRUE(same(at, {0, 0, 200, 100})) << text(at);
  RECT sum{1, 1, 1, 1};
  EXPECT_EQ(rect_add_window_rect(top_, &sum), 1);
  EXPECT_TRUE(same(sum, {101, 51, 501, 351})) << text(sum);
}

TEST_F(Desktop, FailedConversionsLeaveTheRectangle) {
  HWND gone = plat::plat_window_create(nullptr, {0, 0, 10, 10}, {0, 0, 0, 0});
  plat::plat_window_destroy(gone);
  RECT r{1, 2, 3, 4};
  EXPECT_EQ(rect_client_to_screen(gone, &r), 0);
  EXPECT_EQ(rect_screen_to_client(gone, &r), 0);
  EXPECT_TRUE(same(r, {1, 2, 3, 4})) << text(r);
  // A top-level window has no parent: the rectangle keeps the screen
  // coordinates of the first step.
  rect_client_to_parent(top_, &r);
  EXPECT_TRUE(same(r, {105, 76, 107, 78})) << text(r);
  window_rect_in_parent(top_, &r);
  EXPECT_TRUE(same(r, {105, 76, 107, 78})) << text(r);
}

TEST(DesktopKeys, ModifierBitsReplaceTheLowThree) {
  const struct {
    bool shift, ctrl, alt;
    uint32_t in, want;
  } cases[] = {
      {false, true, false, 0xFF, 0xFA},
      {true, false, true, 0x00, 0x05},
      {false, false, false, 0x107, 0x100},
      {true, true, true, 0x08, 0x0F},
  };
  for (const auto& c : cases) {
    plat::plat_key_set_down(VK_SHIFT, c.shift);
    plat::plat_key_set_down(VK_CONTROL, c.ctrl);
    plat::plat_key_set_down(VK_MENU, c.alt);
    EXPECT_EQ(modifier_keys(c.in), c.want) << std::hex << c.in;
  }
  plat::plat_key_set_down(VK_SHIFT, false);
  plat::plat_key_set_down(VK_CONTROL, false);
  plat::plat_key_set_down(VK_MENU, false);
}

TEST_F(Desktop, ClipboardTakesTheTextAndATerminator) {
  EXPECT_TRUE(clipboard_set_text(top_, "hello world", 5));
  std::string got;
  ASSERT_TRUE(plat::plat_clipboard_get(CF_TEXT, got));
  EXPECT_EQ(got, std::string("hello\0", 6));
  // Held open by someone else: not taken, and not closed for them.
  ASSERT_TRUE(plat::plat_clipboard_open(other_));
  EXPECT_FALSE(clipboard_set_text(top_, "x", 1));
  EXPECT_TRUE(plat::plat_clipboard_close());
}

TEST_F(Desktop, FontMetricsOfTheFixedFont) {
  // 52 letters of 7 pixels make an extent of 364: (364 / 26 + 1) / 2 = 7.
  plat::plat_window_set_font(top_, plat::plat_font_default());
  int32_t width = 0;
  int32_t height = 0;
  EXPECT_EQ(window_font_metrics(top_, &width, &height), 1);
  EXPECT_EQ(width, 7);
  EXPECT_EQ(height, plat::kPlatFontHeight);
  EXPECT_EQ(window_font_metrics(child_, nullptr, &height), 1);  // the system font
  HWND gone = plat::plat_window_create(nullptr, {0, 0, 10, 10}, {0, 0, 0, 0});
  plat::plat_window_destroy(gone);
  EXPECT_EQ(window_font_metrics(gone, &width, &height), 0);
}

}  // namespace
}  // namespace vorn
