// The Qt renderer's own parts: the renderer object that follows the model's
// changes, and the widgets that show the windows (qt_views.cpp), one class
// per kind of window of the model.
//
// Threads: everything here lives on the Qt thread (the one that made the
// QApplication). The model's threads reach it only through the observer
// (QtRenderer::heard), which queues the change under the renderer's own
// lock and wakes the Qt thread with a queued call; nothing here is called
// with the model lock held except that. The widgets read the model through
// the reads of ui_driver.h and give it input through ui_input_post,
// ui_drive_menu and ui_drive_popup_choose, which only queue for the
// window's own thread (a menu choice sends WM_INITMENU and waits for the
// owner to answer, as opening a menu does).
//
// Layout: a child widget has the rectangle of its window relative to its
// parent's client area, in the model's pixels, and draws its state with the
// model's layout constants (ui_controls.h), so a click lands on the item the
// model puts there; a window's scroll bars (ui_scroll.h) are scroll bars of
// Qt's beside its client area, whose actions and the wheel go to the model
// as its scroll messages. A top-level widget is the window's client area
// (and its menu bar above it); the frame and caption are the window
// manager's, and what the user does to them (moving, sizing, maximising) is
// given to the model as frame input (ui_input_frame).
//
// Text: the renderer draws with one font (the application's), and the model
// measures its texts in that font while the renderer lives
// (plat_text_measure_set), so a column or a tab it sizes to a text holds the
// text drawn; a text that does not fit its place is drawn shortened with an
// ellipsis.
#pragma once

#include <QFont>
#include <QIcon>
#include <QImage>
#include <QPointer>
#include <QStringList>
#include <QStyleOption>
#include <QWidget>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_observer.h"

class QMenu;
class QMenuBar;
class QScrollBar;

namespace vorn::plat::qt {

// The model's ANSI text as a QString, and back. Qt reads the "&" mnemonics
// of the model's texts as they are meant.
QString from_ansi(std::string_view text);
std::string to_ansi(const QString& text);

// The virtual key of a Qt key, or 0 for a key that only types text.
int virtual_key_of(int qt_key);

// The font the renderer draws with and the model measures texts in.
QFont text_font();

// A line of text as a place of width pixels holds it: whole when it fits,
// else shortened with an ellipsis.
QString fitted(const QFontMetrics& metrics, const QString& text, int width);

// The lines of a static text as Windows breaks it within width pixels:
// at the text's own line ends, and between words (at blanks) where a line
// would pass the width; a word wider than the width keeps a line of its own
// (and is cut where it ends), never broken. Mnemonic marks ("&") count as
// they are drawn.
QStringList word_lines(const QFontMetrics& metrics, const QString& text, int width, bool mnemonics);

// The picture of a standard icon the model names by resource number
// (IDI_HAND, IDI_QUESTION, IDI_EXCLAMATION, IDI_ASTERISK), or the
// information icon for another.
QIcon standard_icon(const QWidget* w, uint16_t resource);

class QtRenderer;

// What every widget of a model window has: its handle, the state last read,
// and the mouse mapped to the model's mouse messages in client coordinates.
class View : public QWidget {
 public:
  View(QtRenderer& renderer, HWND window, QWidget* parent, Qt::WindowFlags flags = {});
  HWND window() const { return window_; }
  const UiWindowInfo& info() const { return info_; }
  // The widget the window's children are placed in.
  virtual QWidget* client_widget() { return this; }
  // Reads the window's state and shows it; false when the window is gone.
  bool sync();

 protected:
  // What a kind of window shows beyond the common state (geometry, text,
  // visibility, enabling), read from the model now.
  virtual void sync_kind() {}
  // The rectangle of the widget in its parent widget (children), or on the
  // screen (top-level windows).
  virtual QRect placement() const;
  // Gives the widget the rectangle placement() answers.
  virtual void place(const QRect& want);
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  // The style option of a widget of this state (enabled, focus, font).
  void init_option(QStyleOption& option) const;
  // The client area in the widget's coordinates.
  QRect client_rect() const;
  // Draws the pictures the window's last paint drew (plat_draw_picture).
  void draw_pictures(QPainter& p);
  QtRenderer& renderer_;
  HWND window_;
  UiWindowInfo info_;
  UiWindowInfo parent_info_;

 private:
  void post_mouse(QMouseEvent* e, bool press, bool dbl);
  // Shows the pop-up menu the window tracks (TrackPopupMenu) while the
  // model waits for its choice, and closes it once the model has one.
  void show_popup();
  // Shows the window's scroll bars as the model has them.
  void sync_scroll_bars();
  QScrollBar* scroll_bar(bool vertical);
  QPointer<QMenu> popup_;
  HMENU popup_menu_ = nullptr;
  QScrollBar* bars_[2] = {nullptr, nullptr};  // across, down
  QWidget* corner_ = nullptr;                 // between the two bars
  std::vector<UiPicture> pictures_;
  std::vector<QImage> images_;  // pictures_ decoded
};

// A top-level window (a dialog, a main window): its client area, its menu
// bar, its caption as the window title; keys go to the model's focus; a
// close from the window manager is the window menu's Close (SC_CLOSE).
class TopView : public View {
 public:
  TopView(QtRenderer& renderer, HWND window);
  QWidget* client_widget() override { return client_; }
  QMenuBar* menu_bar() const { return bar_; }

 protected:
  void sync_kind() override;
  QRect placement() const override;
  bool event(QEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void resizeEvent(QResizeEvent* e) override;
  void moveEvent(QMoveEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  void build_menu_bar();
  // Gives the model what the window manager made of the frame, when it
  // differs from the model's placement.
  void frame_changed();
  // Gives the model a frame change (ui_input_frame) and remembers its state
  // until the model has taken it.
  void give_frame(const RECT& rect, int show);
  // The model's outer rectangle for a widget geometry (screen coordinates).
  RECT model_rect(const QRect& geometry) const;
  void place(const QRect& want) override;
  bool syncing_ = false;          // sync_kind is applying the model's placement
  std::vector<QRect> requested_;  // geometries asked of the display, not yet answered
  bool own_drop_ = false;         // a geometry set dropped the maximised state
  int given_show_ = 0;            // the SW_ state given to the model and not yet taken, or 0
  QWidget* client_;
  QMenuBar* bar_ = nullptr;
  HMENU shown_bar_ = nullptr;
  std::vector<std::pair<UINT, std::string>> shown_titles_;
};

// A child window of no control class (a page dialog, a plain window): its
// background.
class PanelView : public View {
 public:
  using View::View;

 protected:
  void paintEvent(QPaintEvent* e) override;
};

// A control whose widget draws one state record of the model's reads
// (ui_driver.h), read anew at each change.
template <class State, bool (*kRead)(HWND, State&)>
class ControlView : public View {
 public:
  using View::View;
  const State& state() const { return state_; }

 protected:
  void sync_kind() override { kRead(window_, state_); }
  State state_;
};

class ButtonView : public ControlView<UiButtonState, ui_button_state> {
 public:
  using ControlView::ControlView;

 protected:
  void paintEvent(QPaintEvent* e) override;
};

class StaticView : public ControlView<UiStaticState, ui_static_state> {
 public:
  using ControlView::ControlView;

 protected:
  void paintEvent(QPaintEvent* e) override;
};

class EditView : public ControlView<UiEditState, ui_edit_state> {
 public:
  using ControlView::ControlView;

 protected:
  void paintEvent(QPaintEvent* e) override;
};

class ListBoxView : public ControlView<UiListBoxState, ui_listbox_state> {
 public:
  using ControlView::ControlView;

 protected:
  void paintEvent(QPaintEvent* e) override;
};

// A combo box: its selection field; while dropped, the list below it (the
// widget then takes the window's whole height and lies above its siblings).
class ComboBoxView : public ControlView<UiComboState, ui_combo_state> {
 public:
  using ControlView::ControlView;

 protected:
  void sync_kind() override;
  QRect placement() const override;
  void paintEvent(QPaintEvent* e) override;
};

// A list view in report view: its rows under the header (the header is a
// window of its own, HeaderView).
class ListViewView : public ControlView<UiListViewState, ui_listview_state> {
 public:
  using ControlView::ControlView;

 protected:
  void sync_kind() override;
  void paintEvent(QPaintEvent* e) override;
};

// A list view's column header: the list view's columns as sections.
class HeaderView : public View {
 public:
  using View::View;

 protected:
  void sync_kind() override;
  void paintEvent(QPaintEvent* e) override;

 private:
  UiListViewState list_;
};

class TabView : public ControlView<UiTabState, ui_tab_state> {
 public:
  using ControlView::ControlView;

 protected:
  void paintEvent(QPaintEvent* e) override;
};

class StatusBarView : public ControlView<UiStatusBarState, ui_statusbar_state> {
 public:
  using ControlView::ControlView;

 protected:
  void paintEvent(QPaintEvent* e) override;
};

// A tooltip: a window of its own, shown beside the tool while the model
// shows its tip.
class TooltipView : public ControlView<UiTooltipState, ui_tooltip_state> {
 public:
  TooltipView(QtRenderer& renderer, HWND window);

 protected:
  void sync_kind() override;
  QRect placement() const override;
  void paintEvent(QPaintEvent* e) override;
};

// Follows the model: made on the Qt thread, it attaches the observer, makes
// text_font() the application's font and has the model measure texts in it
// (plat_text_measure_set); destroyed, it detaches both.
class QtRenderer : public QObject {
 public:
  QtRenderer();
  ~QtRenderer() override;
  QtRenderer(const QtRenderer&) = delete;
  QtRenderer& operator=(const QtRenderer&) = delete;

  // Shows at once what the model changed since the last call (the event
  // loop does this by itself after each change).
  void flush();
  // The widget of a window, or null.
  View* view_of(HWND window) const;
  // Marks a window for showing again (a view whose state depends on
  // another window's, e.g. a header on its list view).
  void mark(HWND window);

 private:
  static void heard(void* self, HWND window, UiChange change);
  void create_view(HWND window);
  void destroy_view(HWND window);

  PlatTextMeasure measure_{};                            // the model measures texts with it
  std::mutex mu_;                                        // guards pending_ and wake_posted_
  std::vector<std::pair<HWND, UiChange>> pending_;       // in the order heard
  bool wake_posted_ = false;
  std::unordered_map<HWND, QPointer<View>> views_;       // Qt thread only
  std::unordered_set<HWND> dirty_;                       // Qt thread only
};

}  // namespace vorn::plat::qt
