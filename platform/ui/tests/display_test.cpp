// What a user of a desktop meets beyond the controls' own states, headless:
// scroll bars that list boxes and list views show while their items or
// columns do not fit (and the scrolling their bars and the wheel do), a
// frame that the window manager sizes, maximises and restores, texts
// measured in the renderer's font, pictures a paint drew, and menus set up
// by their owner as they open.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_scroll.h"
#include "platform/ui/ui_window.h"

namespace vorn::plat {
namespace {

LRESULT tell(HWND w, UINT m, WPARAM wp = 0, LPARAM lp = 0) { return plat_send_message(w, m, wp, lp); }
LPARAM text_param(const char* t) { return reinterpret_cast<LPARAM>(t); }

struct Parent {
  Parent() {
    window = plat_create_window(0, "VornPlain", "", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 600, 400, nullptr, nullptr,
                                nullptr, nullptr);
  }
  ~Parent() { plat_destroy_window(window); }
  HWND child(const char* cls, uint32_t style, RECT r) {
    return plat_create_window(0, cls, "", WS_CHILD | WS_VISIBLE | style, r.left, r.top, r.right - r.left,
                              r.bottom - r.top, window, reinterpret_cast<HMENU>(uintptr_t{50}), nullptr, nullptr);
  }
  HWND window = nullptr;
};

// A window class of this test's own, registered at its first use.
bool class_of_test(const char* name, WNDPROC proc) {
  WNDCLASSEXA c{};
  c.cbSize = sizeof c;
  if (plat_class_info(nullptr, name, c)) return true;
  c.lpfnWndProc = proc;
  c.lpszClassName = name;
  return plat_register_class(c) != 0;
}

UiWindowInfo info_of(HWND w) {
  UiWindowInfo i;
  EXPECT_TRUE(ui_window_info(w, i));
  return i;
}
int32_t client_width(HWND w) {
  RECT r{};
  plat_client_rect(w, r);
  return r.right;
}
int32_t client_height(HWND w) {
  RECT r{};
  plat_client_rect(w, r);
  return r.bottom;
}

TEST(Scrolling, AListBoxShowsItsBarWhileItsItemsDoNotFitAndAGrownBoxShowsItsFirstItems) {
  Parent p;
  HWND box = p.child("ListBox", LBS_NOTIFY | LBS_MULTIPLESEL | WS_VSCROLL, {0, 0, 150, 3 * kListBoxItemHeight});
  HWND plain = p.child("ListBox", LBS_NOTIFY, {200, 0, 350, 3 * kListBoxItemHeight});  // asked for no bar
  EXPECT_FALSE(info_of(box).vscroll.shown) << "a window starts without bars";
  EXPECT_EQ((info_of(box).style & WS_VSCROLL), 0u);
  for (int i = 0; i < 10; ++i) {
    const std::string item = "item " + std::to_string(i);
    tell(box, LB_ADDSTRING, 0, text_param(item.c_str()));
    tell(plain, LB_ADDSTRING, 0, text_param(item.c_str()));
  }
  UiWindowInfo shown = info_of(box);
  EXPECT_TRUE(shown.vscroll.shown);
  EXPECT_NE((shown.style & WS_VSCROLL), 0u);
  EXPECT_EQ(shown.vscroll.max, 9);
  EXPECT_EQ(shown.vscroll.page, 3u);
  EXPECT_EQ(client_width(box), 150 - plat_system_metric(SM_CXVSCROLL)) << "the bar takes its width";
  EXPECT_FALSE(info_of(plain).vscroll.shown);
  EXPECT_EQ(client_width(plain), 150);

  // Selecting the items up to the last scrolls it into view.
  for (int i = 0; i < 10; ++i) tell(box, LB_SETSEL, 1, i);
  EXPECT_EQ(tell(box, LB_GETTOPINDEX), 7);
  EXPECT_EQ(info_of(box).vscroll.pos, 7);

  // The bar, the wheel and the keys move the top item, within the range.
  const struct {
    const char* what;
    std::function<bool()> act;
    int top;
  } steps[] = {
      {"line up", [&] { return ui_drive_scroll(box, SB_VERT, SB_LINEUP); }, 6},
      {"page up", [&] { return ui_drive_scroll(box, SB_VERT, SB_PAGEUP); }, 3},
      {"thumb", [&] { return ui_drive_scroll(box, SB_VERT, SB_THUMBTRACK, 5); }, 5},
      {"past the end", [&] { return ui_drive_scroll(box, SB_VERT, SB_THUMBPOSITION, 40); }, 7},
      {"wheel away", [&] { return ui_drive_wheel(box, WHEEL_DELTA); }, 4},
      {"top", [&] { return ui_drive_scroll(box, SB_VERT, SB_TOP); }, 0},
      {"wheel towards", [&] { return ui_drive_wheel(box, -2 * WHEEL_DELTA); }, 6},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_TRUE(step.act());
    EXPECT_EQ(tell(box, LB_GETTOPINDEX), step.top);
    EXPECT_EQ(info_of(box).vscroll.pos, step.top);
  }

  // Grown to hold every item, it shows them from the first, without a bar.
  ASSERT_TRUE(plat_move_window(box, 0, 0, 150, 12 * kListBoxItemHeight, false));
  EXPECT_EQ(tell(box, LB_GETTOPINDEX), 0);
  EXPECT_FALSE(info_of(box).vscroll.shown);
  EXPECT_EQ(client_width(box), 150);
}

TEST(Scrolling, AListViewScrollsItsRowsDownAndItsColumnsAcrossWithItsHeader) {
  Parent p;
  HWND lv = p.child("SysListView32", LVS_REPORT, {0, 0, 300, 200});
  HWND header = reinterpret_cast<HWND>(tell(lv, LVM_GETHEADER));
  for (int c = 0; c < 4; ++c) {
    LVCOLUMNA col{};
    col.mask = LVCF_TEXT | LVCF_WIDTH;
    const std::string title = "col" + std::to_string(c);
    col.pszText = const_cast<char*>(title.c_str());
    col.cx = 100;
    tell(lv, LVM_INSERTCOLUMNA, static_cast<WPARAM>(c), reinterpret_cast<LPARAM>(&col));
  }
  // 400 pixels of columns in 300: the bar across.
  UiWindowInfo i = info_of(lv);
  EXPECT_TRUE(i.hscroll.shown);
  EXPECT_FALSE(i.vscroll.shown);
  EXPECT_EQ(i.hscroll.max, 399);
  EXPECT_EQ(i.hscroll.page, 300u);
  EXPECT_EQ(client_height(lv), 200 - plat_system_metric(SM_CYHSCROLL));
  for (int r = 0; r < 20; ++r) {
    LVITEMA it{};
    it.mask = LVIF_TEXT;
    it.iItem = r;
    const std::string text = "row" + std::to_string(r);
    it.pszText = const_cast<char*>(text.c_str());
    tell(lv, LVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&it));
  }
  // Rows past the height: the bar down, which narrows the view across.
  i = info_of(lv);
  const int32_t width = 300 - plat_system_metric(SM_CXVSCROLL);
  const int page = (200 - plat_system_metric(SM_CYHSCROLL) - kHeaderHeight) / kListViewRowHeight;
  EXPECT_TRUE(i.vscroll.shown);
  EXPECT_EQ(i.vscroll.max, 19);
  EXPECT_EQ(i.vscroll.page, static_cast<uint32_t>(page));
  EXPECT_EQ(i.hscroll.page, static_cast<uint32_t>(width));
  EXPECT_EQ(tell(lv, LVM_GETCOUNTPERPAGE), page);

  // To the last column: the header moves with the cells, and a click there
  // hits the last column.
  ASSERT_TRUE(ui_drive_scroll(lv, SB_HORZ, SB_RIGHT));
  UiListViewState s;
  ASSERT_TRUE(ui_listview_state(lv, s));
  EXPECT_EQ(s.left, 400 - width);
  RECT hr{};
  ASSERT_TRUE(plat_window_rect(header, hr));
  RECT lr{};
  ASSERT_TRUE(plat_window_rect(lv, lr));
  EXPECT_EQ(hr.left - lr.left, -(400 - width));
  LVHITTESTINFO hit{};
  hit.pt = {width - 10, kHeaderHeight + 2};
  tell(lv, LVM_SUBITEMHITTEST, 0, reinterpret_cast<LPARAM>(&hit));
  EXPECT_EQ(hit.iItem, 0);
  EXPECT_EQ(hit.iSubItem, 3);
  ASSERT_TRUE(ui_drive_scroll(lv, SB_HORZ, SB_LINELEFT));
  ASSERT_TRUE(ui_listview_state(lv, s));
  EXPECT_EQ(s.left, 400 - width - kListViewScrollStep);

  // Down: the wheel and the bar move the top row, within the range.
  ASSERT_TRUE(ui_drive_wheel(lv, -WHEEL_DELTA));
  EXPECT_EQ(tell(lv, LVM_GETTOPINDEX), kWheelLines);
  ASSERT_TRUE(ui_drive_scroll(lv, SB_VERT, SB_BOTTOM));
  EXPECT_EQ(tell(lv, LVM_GETTOPINDEX), 20 - page);
  EXPECT_EQ(info_of(lv).vscroll.pos, 20 - page);
  // A key brings the focused row into view.
  tell(lv, LVM_ENSUREVISIBLE, 1);
  EXPECT_EQ(tell(lv, LVM_GETTOPINDEX), 1);

  // Big enough for everything: no bars, nothing scrolled.
  ASSERT_TRUE(plat_move_window(lv, 0, 0, 500, 500, false));
  i = info_of(lv);
  EXPECT_FALSE(i.hscroll.shown);
  EXPECT_FALSE(i.vscroll.shown);
  ASSERT_TRUE(ui_listview_state(lv, s));
  EXPECT_EQ(s.left, 0);
  EXPECT_EQ(s.top, 0);
  ASSERT_TRUE(plat_window_rect(header, hr));
  EXPECT_EQ(hr.left, lr.left);
}

// The frame of a top-level window as a window manager changes it, given
// from another thread as a renderer gives it.
std::vector<std::string> g_sizes;
LRESULT sized_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_SIZE) g_sizes.push_back(std::to_string(wp) + ":" + std::to_string(LOWORD(static_cast<uintptr_t>(lp))) +
                                      "x" + std::to_string(HIWORD(static_cast<uintptr_t>(lp))));
  if (m == WM_GETMINMAXINFO) reinterpret_cast<MINMAXINFO*>(lp)->ptMinTrackSize = {200, 150};
  return m == WM_GETMINMAXINFO ? 0 : plat_def_window_proc(w, m, wp, lp);
}

TEST(Frame, SizingMaximisingAndRestoringFromADisplayReachTheWindowAsWmSize) {
  ASSERT_TRUE(class_of_test("FrameTestWindow", sized_proc));
  HWND w = plat_create_window(0, "FrameTestWindow", "", WS_POPUP | WS_THICKFRAME | WS_VISIBLE, 100, 100, 400, 300,
                              nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(w, nullptr);
  const struct {
    RECT rect;
    int show;
    const char* size;  // WM_SIZE's kind and client size, "" for none
    RECT after;
  } steps[] = {
      {{100, 100, 600, 450}, SW_SHOWNORMAL, "0:492x342", {100, 100, 600, 450}},
      {{120, 130, 220, 200}, SW_SHOWNORMAL, "0:192x142", {120, 130, 320, 280}},  // held at the smallest size
      {{0, 0, 1000, 700}, SW_SHOWMAXIMIZED, "2:992x692", {0, 0, 1000, 700}},
      {{0, 0, 0, 0}, SW_SHOWNORMAL, "0:192x142", {120, 130, 320, 280}},  // back to the normal rectangle
  };
  for (const auto& step : steps) {
    g_sizes.clear();
    std::thread display([&] { EXPECT_TRUE(ui_input_frame(w, step.rect, step.show)); });
    display.join();
    ui_drive_pump();
    ASSERT_FALSE(g_sizes.empty());
    EXPECT_EQ(g_sizes.back(), step.size);
    RECT r{};
    ASSERT_TRUE(plat_window_rect(w, r));
    EXPECT_EQ(r.left, step.after.left);
    EXPECT_EQ(r.top, step.after.top);
    EXPECT_EQ(r.right, step.after.right);
    EXPECT_EQ(r.bottom, step.after.bottom);
    EXPECT_EQ(plat_is_zoomed(w), step.show == SW_SHOWMAXIMIZED);
  }
  plat_destroy_window(w);
}

TEST(Scrolling, TheWheelAndTheBarsAreInputThatAWaitingThreadSees) {
  Parent p;
  for (UINT m : {WM_MOUSEWHEEL, WM_VSCROLL}) {
    ASSERT_TRUE(ui_input_post(p.window, m, 0, 0));
    EXPECT_NE(HIWORD(plat_queue_status(QS_ALLINPUT)) & QS_MOUSEBUTTON, 0) << m;
    ui_drive_pump();
  }
}

// A renderer's font: ten pixels a character (the fixed metrics give
// kPlatFontCharWidth).
int32_t ten_a_character(void*, const char*, size_t size) { return static_cast<int32_t>(size) * 10; }

TEST(TextMeasure, TheRenderersMeasureSizesColumnsTabsAndTextsWhileItIsSet) {
  Parent p;
  HWND lv = p.child("SysListView32", LVS_REPORT, {0, 0, 500, 200});
  HWND tab = p.child("SysTabControl32", 0, {0, 210, 500, 300});
  TCITEMA item{};
  item.mask = TCIF_TEXT;
  item.pszText = const_cast<char*>("VORN Processes");
  tell(tab, TCM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&item));
  LVCOLUMNA col{};
  col.mask = LVCF_TEXT | LVCF_WIDTH;
  col.pszText = const_cast<char*>("GLOBNAME");
  col.cx = 5;
  tell(lv, LVM_INSERTCOLUMNA, 0, reinterpret_cast<LPARAM>(&col));
  tell(lv, LVM_INSERTCOLUMNA, 1, reinterpret_cast<LPARAM>(&col));  // the last column fills the rest
  const PlatTextMeasure renderer{ten_a_character, nullptr};
  const struct {
    const PlatTextMeasure* measure;
    int32_t per_character;
  } cases[] = {{&renderer, 10}, {nullptr, kPlatFontCharWidth}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.per_character);
    plat_text_measure_set(c.measure);
    EXPECT_EQ(tell(lv, LVM_GETSTRINGWIDTHA, 0, text_param("GLOBNAME")), 8 * c.per_character);
    tell(lv, LVM_SETCOLUMNWIDTH, 0, LVSCW_AUTOSIZE_USEHEADER);
    EXPECT_EQ(tell(lv, LVM_GETCOLUMNWIDTH, 0), 8 * c.per_character + kListViewCellPadding);
    RECT r{};
    ASSERT_EQ(tell(tab, TCM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&r)), 1);
    EXPECT_EQ(r.right - r.left, 14 * c.per_character + 2 * kTabPadding);
    HDC dc = plat_get_dc(lv);
    SIZE extent{};
    ASSERT_TRUE(plat_text_extent(dc, "abc", 3, extent));
    EXPECT_EQ(extent.cx, 3 * c.per_character);
    EXPECT_EQ(extent.cy, kPlatFontHeight);
    plat_release_dc(lv, dc);
  }
}

// A window whose paint draws a picture while g_draw says so.
bool g_draw = true;
const uint8_t kPng[] = {0x89, 'P', 'N', 'G'};
LRESULT painting_proc(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (m != WM_PAINT) return plat_def_window_proc(w, m, wp, lp);
  PAINTSTRUCT ps{};
  HDC dc = plat_begin_paint(w, ps);
  if (g_draw) {
    EXPECT_TRUE(plat_draw_picture(dc, RECT{2, 3, 42, 33}, kPng, sizeof kPng));
  }
  plat_end_paint(w, ps);
  return 0;
}

TEST(Pictures, APaintsPicturesAreShownUntilTheNextPaint) {
  ASSERT_TRUE(class_of_test("PictureTestWindow", painting_proc));
  Parent p;
  g_draw = true;
  HWND w = p.child("PictureTestWindow", 0, {0, 0, 100, 100});
  // A window that comes into view is painted.
  ui_drive_pump();
  std::vector<UiPicture> first;
  ASSERT_TRUE(ui_window_pictures(w, first));
  EXPECT_EQ(first.size(), 1u);
  for (bool draw : {true, false}) {
    g_draw = draw;
    plat_invalidate_rect(w, nullptr, true);
    plat_update_window(w);
    std::vector<UiPicture> pictures;
    ASSERT_TRUE(ui_window_pictures(w, pictures));
    ASSERT_EQ(pictures.size(), draw ? 1u : 0u);
    if (!draw) continue;
    EXPECT_EQ(pictures[0].dest.left, 2);
    EXPECT_EQ(pictures[0].dest.bottom, 33);
    ASSERT_NE(pictures[0].png, nullptr);
    EXPECT_EQ(*pictures[0].png, std::vector<uint8_t>(kPng, kPng + sizeof kPng));
  }
  EXPECT_FALSE(plat_draw_picture(nullptr, RECT{0, 0, 1, 1}, kPng, sizeof kPng));
  g_draw = true;
}

}  // namespace
}  // namespace vorn::plat
