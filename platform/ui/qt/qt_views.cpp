// The widgets that show the model's windows, one class per kind of window
// (see qt_renderer_int.h). Each draws the state it last read with the
// platform style (QStyle), at the places the model's layout gives
// (ui_controls.h), and hands the mouse to the model as the window's own
// mouse messages; a top-level widget hands the keys to the model's focus.
// None of them keeps a state of its own that the model does not have: a
// press on a check box changes nothing here until the model says so.

#include <QApplication>
#include <QCloseEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOption>
#include <QTimer>
#include <QWheelEvent>
#include <algorithm>
#include <functional>
#include <memory>

#include "platform/ui/qt/qt_renderer_int.h"
#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_scroll.h"
#include "platform/ui/ui_window.h"

namespace vorn::plat::qt {

namespace {

// The standard icons a message box names (IDI_HAND .. IDI_ASTERISK).
constexpr uint16_t kIdiHand = 32513;
constexpr uint16_t kIdiQuestion = 32514;
constexpr uint16_t kIdiExclamation = 32515;

// The tab stops of a list box without its own: every 32 dialog units.
constexpr int kDefaultTabStop = 32;

// RECT's right and bottom lie just outside the rectangle, while QRect takes a width and a height:
// {10, 20, 110, 50} becomes 100 by 30 at (10, 20). QRect::right() then answers 109, so code that
// goes on beside such a rectangle adds 1.
QRect to_qrect(const RECT& r) { return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top); }

// The frame a window's rectangle has around its client area.
QPoint client_offset(const UiWindowInfo& info) {
  // Both rectangles are in the same coordinates, so the difference is where the client area starts
  // inside the window: a window at 100 whose client area starts at 102 gives 2. Child views add it
  // when drawing and take it off mouse positions.
  return QPoint(info.client.left - info.rect.left, info.client.top - info.rect.top);
}

// This decides only whether a border is drawn. The room the border takes is already in the model's
// client rectangle (see client_offset).
bool has_edge(const UiWindowInfo& info) {
  return (info.style & WS_BORDER) != 0 || (info.ex_style & (WS_EX_CLIENTEDGE | WS_EX_STATICEDGE)) != 0;
}

void draw_frame(QPainter& p, const QWidget* w, const QStyleOption& base) {
  QStyleOptionFrame f;
  // Assigning through the base class brings over the rectangle, state and palette of base and
  // leaves the frame's own fields to be set below.
  f.QStyleOption::operator=(base);
  f.lineWidth = 1;
  f.frameShape = QFrame::StyledPanel;
  f.state |= QStyle::State_Sunken;
  w->style()->drawPrimitive(QStyle::PE_Frame, &f, &p, w);
}

// One row of a list (list box, combo list, list view): the selection's
// colours when selected.
void draw_row(QPainter& p, const QWidget* w, const QRect& r, const QString& text, bool selected, bool enabled,
              int align = Qt::AlignLeft) {
  // A row that is not selected gets no background, so the caller must have filled the list with
  // the base colour first. The pen stays set on return, which the list box relies on when it draws
  // the text of a tabbed row itself.
  const QPalette& pal = w->palette();
  if (selected) p.fillRect(r, pal.brush(enabled ? QPalette::Active : QPalette::Disabled, QPalette::Highlight));
  p.setPen(pal.color(enabled ? QPalette::Active : QPalette::Disabled,
                     selected ? QPalette::HighlightedText : QPalette::Text));
  // Half the cell padding goes to each side. In a very narrow column the area's width can fall
  // below zero, which fitted() takes as zero.
  const QRect area = r.adjusted(kListViewCellPadding / 2, 0, -kListViewCellPadding / 2, 0);
  p.drawText(area, static_cast<int>(align) | Qt::AlignVCenter | Qt::TextSingleLine,
             fitted(p.fontMetrics(), text, area.width()));
}

// A list box item's text with its tab stops: each part after a tab starts
// at the next stop (stops in dialog units: the given ones, then every
// last-stop units; without any, every kDefaultTabStop).
void draw_tabbed(QPainter& p, const QRect& r, const QString& text, const std::vector<int>& stops) {
  // Walks the parts from left to right, with x as the end of what is drawn so far. As x only
  // grows, next never has to go back to an earlier stop.
  const QStringList parts = text.split(QLatin1Char('\t'));
  const QFontMetrics fm = p.fontMetrics();
  // Four horizontal dialog units make one average character width, and the 2 rounds to the nearest
  // pixel: with characters 6 wide, 32 units give (192 + 2) / 4 = 48.
  auto px = [](int dlu) { return (dlu * kPlatFontCharWidth + 2) / 4; };
  int x = 0;
  size_t next = 0;
  for (qsizetype i = 0; i < parts.size(); ++i) {
    // The first part has no tab before it and starts at the left edge.
    if (i > 0) {
      while (next < stops.size() && px(stops[next]) <= x) ++next;
      if (next < stops.size()) {
        x = px(stops[next]);
      } else {
        // Past the given stops (or without any) they go on at the last
        // one's distance.
        const int base = stops.empty() ? 0 : px(stops.back());
        // The distance to repeat is that between the last two stops; with a single stop it is that
        // stop's distance from the left edge.
        const int before = stops.size() > 1 ? px(stops[stops.size() - 2]) : 0;
        // At least 1, as two equal last stops would otherwise make the division below divide by
        // zero.
        const int every = std::max(1, stops.empty() ? px(kDefaultTabStop) : base - before);
        // With stops at 40 and 100 pixels and x at 130, the distance is 60 and 30 / 60 + 1 = 1
        // step leads to 160. A part that ends exactly at 160 goes on to 220, since a tab moves
        // past the stop it stands on.
        x = base + (std::max(0, x - base) / every + 1) * every;
      }
    }
    p.drawText(QRect(r.left() + x, r.top(), std::max(0, r.width() - x), r.height()),
               Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine, parts[i]);
    x += fm.horizontalAdvance(parts[i]);
  }
}

// The client area of a top-level window: its background, and the mouse
// for the window itself.
class ClientArea : public QWidget {
 public:
  // Covers the top-level widget below its menu bar and is the parent of the child windows'
  // widgets. Mouse tracking is needed here too: without it Qt reports moves only while a button is
  // held.
  ClientArea(View* owner, QWidget* parent) : QWidget(parent), owner_(owner) {
    setAutoFillBackground(true);
    setMouseTracking(true);
  }

 protected:
  // The event is handed on as it is, so its position stays relative to this widget and is already
  // in client coordinates. View::post_mouse and View::mouseMoveEvent count on that when a window
  // has no parent.
  void mousePressEvent(QMouseEvent* e) override { QApplication::sendEvent(owner_, e); }
  void mouseReleaseEvent(QMouseEvent* e) override { QApplication::sendEvent(owner_, e); }
  void mouseDoubleClickEvent(QMouseEvent* e) override { QApplication::sendEvent(owner_, e); }
  void mouseMoveEvent(QMouseEvent* e) override { QApplication::sendEvent(owner_, e); }

 private:
  View* owner_;
};

// Declared ahead because the two call each other: add_items fills a submenu through fill_menu when
// it opens, and fill_menu adds its items through add_items.
void fill_menu(QMenu* menu, HMENU model_menu, HWND owner, const std::function<void(UINT)>& choose);

// Adds the model's menu items to a menu bar or a menu: a submenu is set up
// by owner (WM_INITMENUPOPUP) and filled each time it opens, so its items
// are as the owner makes them then; choosing an item calls choose with its
// command.
template <class Container>
void add_items(Container* into, const std::vector<UiMenuItem>& items, HWND owner,
               const std::function<void(UINT)>& choose) {
  for (const UiMenuItem& it : items) {
    if ((it.type & MFT_SEPARATOR) != 0) {
      into->addSeparator();
    } else if (it.submenu != nullptr) {
      QMenu* m = into->addMenu(from_ansi(it.text));
      m->setEnabled((it.state & MFS_GRAYED) == 0);
      HMENU sub = it.submenu;
      // The owner is told first and the items are read after, so that what it changes while
      // answering is shown. choose is captured by value, as the caller's function object may be
      // gone when the submenu opens.
      QObject::connect(m, &QMenu::aboutToShow, m, [m, sub, owner, choose] {
        ui_drive_menu_open(owner, sub);
        fill_menu(m, sub, owner, choose);
      });
    } else {
      QAction* a = into->addAction(from_ansi(it.text));
      a->setEnabled((it.state & MFS_GRAYED) == 0);
      // An item without a check mark is not made checkable, because Qt would tick a checkable one
      // by itself on a click. The mark comes from the model when the menu is filled again.
      a->setCheckable((it.state & MFS_CHECKED) != 0);
      a->setChecked((it.state & MFS_CHECKED) != 0);
      UINT id = it.id;
      // The menu or bar is the connection's context, so the connection ends with it.
      QObject::connect(a, &QAction::triggered, into, [choose, id] { choose(id); });
    }
  }
}

// Fills menu with the items of model_menu as they are now.
void fill_menu(QMenu* menu, HMENU model_menu, HWND owner, const std::function<void(UINT)>& choose) {
  // Emptied before the read, so a menu whose items cannot be read shows none rather than its old
  // ones.
  menu->clear();
  std::vector<UiMenuItem> items;
  if (ui_menu_items(model_menu, items)) add_items(menu, items, owner, choose);
}

}  // namespace

// Letters, digits and function keys run in unbroken order on both sides, so the offset carries
// over: Qt::Key_C gives 'A' + 2 = 'C', and F5 gives VK_F1 + 4. An answer of 0 makes TopView::event
// send the key's characters as WM_CHAR instead.
int virtual_key_of(int key) {
  if (key >= Qt::Key_A && key <= Qt::Key_Z) return 'A' + (key - Qt::Key_A);
  if (key >= Qt::Key_0 && key <= Qt::Key_9) return '0' + (key - Qt::Key_0);
  if (key >= Qt::Key_F1 && key <= Qt::Key_F12) return VK_F1 + (key - Qt::Key_F1);
  switch (key) {
    case Qt::Key_Space: return VK_SPACE;
    case Qt::Key_Return:
    case Qt::Key_Enter: return VK_RETURN;
    case Qt::Key_Escape: return VK_ESCAPE;
    case Qt::Key_Tab:
    // Qt reports Tab with Shift held as a key of its own. The model gets the plain VK_TAB for it,
    // and Shift by its own key message.
    case Qt::Key_Backtab: return VK_TAB;
    case Qt::Key_Backspace: return VK_BACK;
    case Qt::Key_Delete: return VK_DELETE;
    case Qt::Key_Insert: return VK_INSERT;
    case Qt::Key_Home: return VK_HOME;
    case Qt::Key_End: return VK_END;
    case Qt::Key_PageUp: return VK_PRIOR;
    case Qt::Key_PageDown: return VK_NEXT;
    case Qt::Key_Left: return VK_LEFT;
    case Qt::Key_Right: return VK_RIGHT;
    case Qt::Key_Up: return VK_UP;
    case Qt::Key_Down: return VK_DOWN;
    case Qt::Key_Shift: return VK_SHIFT;
    case Qt::Key_Control: return VK_CONTROL;
    case Qt::Key_Alt: return VK_MENU;
    default: return 0;
  }
}

// elidedText is reached only when the text is too wide. The width may be negative, as when a
// caller takes padding off a narrow cell, and is then taken as 0.
QString fitted(const QFontMetrics& metrics, const QString& text, int width) {
  if (metrics.horizontalAdvance(text) <= width) return text;
  return metrics.elidedText(text, Qt::ElideRight, std::max(0, width));
}

// Fills each line word by word. With room for "aa bb" but not for "aa bb cc", the line grows to
// "aa bb", is put out when "cc" does not fit, and "cc" starts the next. An empty text gives one
// empty line, and an empty line in the text is kept.
QStringList word_lines(const QFontMetrics& metrics, const QString& text, int width, bool mnemonics) {
  // The width of a piece as it is drawn: a mnemonic's mark takes no room.
  auto drawn = [&](const QString& piece) {
    if (!mnemonics) return metrics.horizontalAdvance(piece);
    QString shown = piece;
    // The order matters: "&&" is set aside as one unused character, the single marks are removed,
    // and the set-aside one becomes "&" again. "A&&B &C" is thus measured as "A&B C"; removing the
    // marks first would lose the doubled one too.
    shown.replace(QLatin1String("&&"), QLatin1String("\x01")).remove(QLatin1Char('&')).replace(QLatin1Char('\x01'), QLatin1Char('&'));
    return metrics.horizontalAdvance(shown);
  };
  QStringList out;
  QString flat = text;
  // With the carriage returns gone, "\r\n" and "\n" both count as one line end.
  flat.remove(QLatin1Char('\r'));
  for (const QString& given : flat.split(QLatin1Char('\n'))) {
    QString line;
    for (const QString& word : given.split(QLatin1Char(' '))) {
      const QString longer = line.isEmpty() ? word : line + QLatin1Char(' ') + word;
      // An empty line takes the next word whatever its width, so an overlong word ends up on a
      // line by itself and no empty line is put out before it.
      if (line.isEmpty() || drawn(longer) <= width) {
        line = longer;
      } else {
        out << line;
        line = word;
      }
    }
    out << line;
  }
  return out;
}

QIcon standard_icon(const QWidget* w, uint16_t resource) {
  // The default stands for IDI_ASTERISK and for any number not tested below, 0 included.
  QStyle::StandardPixmap which = QStyle::SP_MessageBoxInformation;
  if (resource == kIdiHand) which = QStyle::SP_MessageBoxCritical;
  if (resource == kIdiQuestion) which = QStyle::SP_MessageBoxQuestion;
  if (resource == kIdiExclamation) which = QStyle::SP_MessageBoxWarning;
  return w->style()->standardIcon(which, nullptr, w);
}

// --- View ---------------------------------------------------------------------------------

View::View(QtRenderer& renderer, HWND window, QWidget* parent, Qt::WindowFlags flags)
    : QWidget(parent, flags), renderer_(renderer), window_(window) {
  // Tracking lets hovering reach the model as WM_MOUSEMOVE. With no focus policy the child widgets
  // leave Qt's focus on the top-level widget, which receives the keys. The explicit hide keeps a
  // child from appearing along with its parent before sync() has read whether it is visible.
  setMouseTracking(true);
  setFocusPolicy(Qt::NoFocus);
  hide();
}

bool View::sync() {
  UiWindowInfo now;
  // Read into a local first, so a window that is gone leaves info_ as it was. The caller learns it
  // from the false answer.
  if (!ui_window_info(window_, now)) return false;
  info_ = now;
  if (info_.parent != nullptr && !ui_window_info(info_.parent, parent_info_)) return false;
  // This must come before placement() and the visibility below: a combo box's height depends on
  // its dropped state, a top-level window's on its menu bar, and a tooltip decides here whether
  // WS_VISIBLE is set in info_.
  sync_kind();
  show_popup();
  place(placement());
  setEnabled(info_.enabled);
  setVisible((info_.style & WS_VISIBLE) != 0);
  sync_scroll_bars();
  std::vector<UiPicture> pictures;
  // Nothing is done while there were no pictures and are none. When the last one goes away the sum
  // is still not zero, so the old images are dropped.
  if (ui_window_pictures(window_, pictures) && pictures.size() + pictures_.size() != 0) {
    // Decoded again only when the paint drew other bytes.
    bool same = pictures.size() == pictures_.size();
    // png is compared as a pointer, so the test costs little at each sync; another buffer counts
    // as another picture.
    for (size_t i = 0; same && i < pictures.size(); ++i) same = pictures[i].png == pictures_[i].png;
    if (!same) {
      images_.clear();
      for (const UiPicture& pic : pictures)
        images_.push_back(pic.png != nullptr ? QImage::fromData(pic.png->data(), static_cast<int>(pic.png->size()))
                                             : QImage());
    }
    // Replaced even when the images are kept, since a picture may have moved to another
    // destination. Both lists stay in the same order, which draw_pictures relies on.
    pictures_ = std::move(pictures);
  }
  update();
  return true;
}

QRect View::client_rect() const {
  return QRect(client_offset(info_), QSize(info_.client.right - info_.client.left, info_.client.bottom - info_.client.top));
}

void View::draw_pictures(QPainter& p) {
  // A child's widget covers its whole window, frame included, so a picture's client coordinates
  // are moved in by the frame. For a window without a parent no shift is added.
  const QPoint at = info_.parent != nullptr ? client_offset(info_) : QPoint(0, 0);
  for (size_t i = 0; i < pictures_.size() && i < images_.size(); ++i) {
    // Bytes that were missing or could not be decoded leave a null image that holds the place in
    // the list. The others are scaled to their destination.
    if (images_[i].isNull()) continue;
    const RECT& d = pictures_[i].dest;
    p.drawImage(QRect(at.x() + d.left, at.y() + d.top, d.right - d.left, d.bottom - d.top), images_[i]);
  }
}

QScrollBar* View::scroll_bar(bool vertical) {
  // A reference to the slot, so the bar made below is kept there. A bar is made the first time it
  // is needed and belongs to this widget as its parent.
  QScrollBar*& bar = bars_[vertical ? 1 : 0];
  if (bar != nullptr) return bar;
  bar = new QScrollBar(vertical ? Qt::Vertical : Qt::Horizontal, this);
  bar->setFocusPolicy(Qt::NoFocus);
  const UINT message = vertical ? WM_VSCROLL : WM_HSCROLL;
  // The user's action goes to the model, whose answer the bar then shows.
  QObject::connect(bar, &QAbstractSlider::actionTriggered, this, [this, bar, message](int action) {
    uint16_t code = SB_ENDSCROLL;
    // One set of codes serves both directions, as Windows gives SB_LINELEFT and SB_LINEUP, and the
    // other pairs, the same numbers.
    switch (action) {
      case QAbstractSlider::SliderSingleStepAdd: code = SB_LINEDOWN; break;
      case QAbstractSlider::SliderSingleStepSub: code = SB_LINEUP; break;
      case QAbstractSlider::SliderPageStepAdd: code = SB_PAGEDOWN; break;
      case QAbstractSlider::SliderPageStepSub: code = SB_PAGEUP; break;
      case QAbstractSlider::SliderToMinimum: code = SB_TOP; break;
      case QAbstractSlider::SliderToMaximum: code = SB_BOTTOM; break;
      case QAbstractSlider::SliderMove: code = SB_THUMBTRACK; break;
      default: return;
    }
    // The message carries the position in the 16 high bits of wParam, so 70000 is sent as 65535
    // and a negative position as 0. sliderPosition() is read because Qt has moved it when this
    // signal comes, while value() still has the old position.
    const auto pos = static_cast<uint16_t>(std::clamp(bar->sliderPosition(), 0, 0xFFFF));
    ui_input_post(window_, message, MAKEWPARAM(code, pos), 0);
  });
  // The end of a drag is two messages: the final position, then the end of scrolling. While
  // dragging, the handler above sent SB_THUMBTRACK.
  QObject::connect(bar, &QAbstractSlider::sliderReleased, this, [this, bar, message] {
    const auto pos = static_cast<uint16_t>(std::clamp(bar->sliderPosition(), 0, 0xFFFF));
    ui_input_post(window_, message, MAKEWPARAM(SB_THUMBPOSITION, pos), 0);
    ui_input_post(window_, message, MAKEWPARAM(SB_ENDSCROLL, 0), 0);
  });
  return bar;
}

void View::sync_scroll_bars() {
  if (info_.parent == nullptr) return;  // a top-level window's are not drawn
  const QRect client = client_rect();
  const UiScrollBar* states[2] = {&info_.hscroll, &info_.vscroll};
  // The bar across is measured by its height and the bar down by its width; the order is that of
  // bars_ and states.
  const int thick[2] = {plat_system_metric(SM_CYHSCROLL), plat_system_metric(SM_CXVSCROLL)};
  for (int v = 0; v < 2; ++v) {
    const UiScrollBar& st = *states[v];
    if (!st.shown) {
      if (bars_[v] != nullptr) bars_[v]->hide();
      continue;
    }
    QScrollBar* bar = scroll_bar(v == 1);
    // The bar's signals are held back while the model's state is put into it.
    const QSignalBlocker quiet(bar);
    const int page = static_cast<int>(std::max<uint32_t>(1, st.page));
    // The model's maximum counts the last page, Qt's is the last position: 0 to 99 with a page of
    // 10 gives 0 to 90. A page larger than the whole range would give a maximum below the minimum,
    // so the minimum is used and the bar cannot move.
    bar->setRange(st.min, std::max(st.min, st.max - page + 1));
    bar->setPageStep(page);
    bar->setValue(st.pos);
    // right() and bottom() are the last pixels inside the client area, so the bars start one
    // further, in the room the model left beside it.
    bar->setGeometry(v == 1 ? QRect(client.right() + 1, client.top(), thick[1], client.height())
                            : QRect(client.left(), client.bottom() + 1, client.width(), thick[0]));
    bar->show();
    bar->raise();
  }
  const bool both = info_.hscroll.shown && info_.vscroll.shown;
  // Made when both bars first show together. Later it is only moved and hidden or shown.
  if (both && corner_ == nullptr) {
    corner_ = new QWidget(this);
    corner_->setAutoFillBackground(true);
  }
  if (corner_ != nullptr) {
    corner_->setGeometry(client.right() + 1, client.bottom() + 1, thick[1], thick[0]);
    corner_->setVisible(both);
    corner_->raise();
  }
}

void View::wheelEvent(QWheelEvent* e) {
  const QPoint turn = e->angleDelta();
  // The wheel messages carry a screen position, so no client offset is taken off here, unlike in
  // post_mouse.
  const QPoint at = e->globalPosition().toPoint();
  WPARAM keys = 0;
  if ((e->modifiers() & Qt::ShiftModifier) != 0) keys |= MK_SHIFT;
  if ((e->modifiers() & Qt::ControlModifier) != 0) keys |= MK_CONTROL;
  // Qt and Windows both count 120 for one notch. The turn goes into the high word as a signed
  // 16-bit number: one notch down, -120, becomes 0xFF88.
  if (turn.y() != 0)
    ui_input_post(window_, WM_MOUSEWHEEL, keys | MAKEWPARAM(0, static_cast<uint16_t>(static_cast<int16_t>(turn.y()))),
                  POINT_LPARAM(at.x(), at.y()));
  // WM_MOUSEHWHEEL counts a turn to the right as positive and Qt counts it as negative, hence the
  // changed sign.
  if (turn.x() != 0)
    ui_input_post(window_, WM_MOUSEHWHEEL,
                  keys | MAKEWPARAM(0, static_cast<uint16_t>(static_cast<int16_t>(-turn.x()))),
                  POINT_LPARAM(at.x(), at.y()));
  // Accepted, so Qt does not pass the turn on to the parent widget, whose window would scroll as
  // well.
  e->accept();
}

// The model's rectangles are on the screen, a child widget's is relative to its parent's client
// area: a window at (130, 80) in a client area at (100, 50) is placed at (30, 30).
QRect View::placement() const {
  QRect r = to_qrect(info_.rect);
  return r.translated(-parent_info_.client.left, -parent_info_.client.top);
}

void View::init_option(QStyleOption& option) const {
  option.initFrom(this);
  // initFrom takes the focus from Qt, whose focus the child widgets do not take; the model's focus
  // is put in its place. The keyboard state is set with it because styles may draw the focus mark
  // only then.
  if (info_.focused) option.state |= QStyle::State_HasFocus | QStyle::State_KeyboardFocusChange;
  else option.state &= ~QStyle::State_HasFocus;
}

void View::place(const QRect& want) { setGeometry(want); }

void View::post_mouse(QMouseEvent* e, bool press, bool dbl) {
  QPoint at = e->position().toPoint();
  // Events of a top-level window come from its client area already.
  if (info_.parent != nullptr) at -= client_offset(info_);
  // buttons() is the state after the event, so the pressed button is in the keys of its own press
  // and not in those of its release, as in the Windows messages.
  WPARAM keys = 0;
  if ((e->buttons() & Qt::LeftButton) != 0) keys |= MK_LBUTTON;
  if ((e->buttons() & Qt::RightButton) != 0) keys |= MK_RBUTTON;
  if ((e->modifiers() & Qt::ShiftModifier) != 0) keys |= MK_SHIFT;
  if ((e->modifiers() & Qt::ControlModifier) != 0) keys |= MK_CONTROL;
  bool right = e->button() == Qt::RightButton;
  if (e->button() != Qt::LeftButton && !right) return;
  // The double click is tested first, since mouseDoubleClickEvent passes press as true too.
  UINT message = dbl     ? (right ? WM_RBUTTONDBLCLK : WM_LBUTTONDBLCLK)
                 : press ? (right ? WM_RBUTTONDOWN : WM_LBUTTONDOWN)
                         : (right ? WM_RBUTTONUP : WM_LBUTTONUP);
  ui_input_post(window_, message, keys, POINT_LPARAM(at.x(), at.y()));
  e->accept();
}

void View::mousePressEvent(QMouseEvent* e) { post_mouse(e, true, false); }
void View::mouseReleaseEvent(QMouseEvent* e) { post_mouse(e, false, false); }
void View::mouseDoubleClickEvent(QMouseEvent* e) { post_mouse(e, true, true); }

// A move has no button of its own and post_mouse would drop it, so it is posted here.
void View::mouseMoveEvent(QMouseEvent* e) {
  QPoint at = e->position().toPoint();
  if (info_.parent != nullptr) at -= client_offset(info_);
  WPARAM keys = (e->buttons() & Qt::LeftButton) != 0 ? MK_LBUTTON : 0;
  ui_input_post(window_, WM_MOUSEMOVE, keys, POINT_LPARAM(at.x(), at.y()));
}

void View::show_popup() {
  UiPopupState st;
  // The thread's pop-up is shown by the view of the window it answers.
  bool open = ui_open_popup(window_, st) && st.owner == window_;
  // Deleted later rather than at once, as the menu may still be in the middle of its own event.
  // Forgetting popup_menu_ makes the next pop-up a new widget even if it shows the same menu and
  // the old widget still exists.
  if (!open) {
    if (popup_ != nullptr) popup_->deleteLater();
    popup_menu_ = nullptr;
    return;
  }
  // sync() comes here at each change of the window, and an open menu must not be made anew under
  // the user's pointer.
  if (popup_ != nullptr && popup_menu_ == st.menu) return;
  if (popup_ != nullptr) popup_->deleteLater();
  popup_ = new QMenu(this);
  popup_menu_ = st.menu;
  HWND owner = st.owner;
  // Shared by the handlers for choosing and for hiding, which run after this function has
  // returned.
  auto chosen = std::make_shared<bool>(false);
  fill_menu(popup_, st.menu, owner, [owner, chosen](UINT id) {
    *chosen = true;
    ui_drive_popup_choose(owner, id);
  });
  connect(popup_, &QMenu::aboutToHide, this, [owner, chosen, this] {
    // A choice is announced after the menu hides; wait for it before
    // telling the model that nothing was chosen.
    QTimer::singleShot(0, this, [owner, chosen] {
      // Command 0 tells the model that the menu was closed without a choice, so it does not go on
      // waiting.
      if (!*chosen) ui_drive_popup_choose(owner, 0);
    });
  });
  // popup() returns at once, unlike exec(), so the renderer goes on showing changes while the menu
  // is open.
  popup_->popup(QPoint(st.pt.x, st.pt.y));
}

// --- Top-level windows ------------------------------------------------------------------

TopView::TopView(QtRenderer& renderer, HWND window) : View(renderer, window, nullptr, Qt::Window) {
  client_ = new ClientArea(this, this);
  // The base class switched focus off; the top-level widget needs it, as keys reach the model
  // through its event().
  setFocusPolicy(Qt::StrongFocus);
  // The frame's buttons follow the window's styles, as its caption does.
  UiWindowInfo info;
  // info_ is filled by the first sync, so the styles are read from the model here.
  // Qt::CustomizeWindowHint turns off Qt's default buttons, which leaves those named in flags.
  if (ui_window_info(window, info)) {
    Qt::WindowFlags flags = Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                            Qt::WindowSystemMenuHint;
    if ((info.style & WS_THICKFRAME) != 0 && (info.style & WS_MINIMIZEBOX) != 0)
      flags |= Qt::WindowMinimizeButtonHint;
    if ((info.style & WS_THICKFRAME) != 0 && (info.style & WS_MAXIMIZEBOX) != 0)
      flags |= Qt::WindowMaximizeButtonHint;
    setWindowFlags(flags);
  }
}

// The widget is the client area with the menu bar on top: a client area of 400 by 300 at (100,
// 120) under a bar 20 high gives 400 by 320 at (100, 100). It depends on bar_ being up to date,
// which sync_kind sees to beforehand.
QRect TopView::placement() const {
  int bar = bar_ != nullptr ? plat_system_metric(SM_CYMENU) : 0;
  QRect client = to_qrect(info_.client);
  return QRect(client.left(), client.top() - bar, client.width(), client.height() + bar);
}

void TopView::sync_kind() {
  // The setters below can bring resize and state events at once. frame_changed ignores them while
  // this is set, so the model does not get its own placement back as the user's doing.
  syncing_ = true;
  setWindowTitle(from_ansi(info_.text));
  build_menu_bar();
  int bar = bar_ != nullptr ? plat_system_metric(SM_CYMENU) : 0;
  QRect client = to_qrect(info_.client);
  if (bar_ != nullptr) bar_->setGeometry(0, 0, client.width(), bar);
  client_->setGeometry(0, bar, client.width(), client.height());
  // Only a window with a sizing frame is sized by the user.
  if ((info_.style & WS_THICKFRAME) == 0) {
    setFixedSize(placement().size());
  } else {
    // Lifts the fixed size that an earlier sync may have set, before the window had a sizing
    // frame.
    setMinimumSize(0, 0);
    setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  }
  // sync() shows the widget only after this function, so activating it has to wait for the event
  // loop.
  if ((info_.style & WS_VISIBLE) != 0 && !isVisible()) {
    QTimer::singleShot(0, this, [this] {
      activateWindow();
      setFocus();
    });
  }
  // The placement the model gave the window (ShowWindow, a restored
  // setting) goes to the window manager, unless the model has not yet taken
  // the state the display gave it: its state is then the one before, and
  // giving that back would undo what the user did.
  const int model_show = info_.minimized ? SW_SHOWMINIMIZED : info_.maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL;
  // The model has now taken the state it was given. After the user maximises, syncs that still
  // read the normal state leave the display alone; the first one that reads the maximised state
  // ends the wait.
  if (given_show_ == model_show) given_show_ = 0;
  const Qt::WindowStates state = windowState();
  if (given_show_ == 0) {
    if (info_.maximized && (state & Qt::WindowMaximized) == 0) setWindowState(state | Qt::WindowMaximized);
    if (!info_.maximized && (state & Qt::WindowMaximized) != 0) setWindowState(state & ~Qt::WindowMaximized);
  }
  syncing_ = false;
}

void TopView::place(const QRect& want) {
  // The model's placement is the one before a state the display gave it.
  if (given_show_ != 0 || geometry() == want) return;
  // What the display answers to this request comes back as a resize and a
  // move, later: they are known as this request's, not the user's.
  requested_.push_back(want);
  // A display may leave requests unanswered, so only the latest 8 are kept.
  if (requested_.size() > 8) requested_.erase(requested_.begin());
  if ((windowState() & Qt::WindowMaximized) != 0) {
    // A window manager sizes the maximised windows it frames: asking it for
    // another geometry would take the window out of its maximised state
    // (and it would maximise it again when told), so the size it gives
    // comes to the model as a resize instead.
    if (frameGeometry() != geometry()) {
      if (info_.maximized) give_frame(model_rect(geometry()), SW_SHOWMAXIMIZED);
      return;
    }
    // Without one nothing else sizes it. Setting the geometry drops the
    // window's maximised state: the drop that follows is the renderer's,
    // and the state is given back.
    own_drop_ = true;
  }
  setGeometry(want);
}

// The way back from placement(): the bar is taken off and the model's frame put on. With a frame
// of 8 at the sides and bottom, 30 above the client area and a bar of 20, a widget of 400 by 320
// at (108, 110) gives left 100, top 110 + 20 - 30 = 100, right 516 and bottom 438.
RECT TopView::model_rect(const QRect& geometry) const {
  const int bar = bar_ != nullptr ? plat_system_metric(SM_CYMENU) : 0;
  const RECT& r = info_.rect;
  const RECT& c = info_.client;
  const int32_t left = geometry.left() - (c.left - r.left);
  const int32_t top = geometry.top() + bar - (c.top - r.top);
  const int32_t right = geometry.left() + geometry.width() + (r.right - c.right);
  const int32_t bottom = geometry.top() + geometry.height() + (r.bottom - c.bottom);
  return RECT{left, top, right, bottom};
}

void TopView::give_frame(const RECT& rect, int show) {
  // Until sync_kind reads this state from the model, place() and the window state are left alone.
  given_show_ = show;
  (void)ui_input_frame(window_, rect, show);
}

void TopView::frame_changed() {
  // A hidden widget's geometry is not the user's doing.
  if (syncing_ || !isVisible()) return;
  const Qt::WindowStates state = windowState();
  // Minimised is tested first because Qt keeps the maximised flag beside it; a maximised window
  // that is minimised would otherwise count as only maximised.
  const bool minimized = (state & Qt::WindowMinimized) != 0;
  const bool maximized = !minimized && (state & Qt::WindowMaximized) != 0;
  if (minimized) {
    // The model's own rectangle goes along, as the geometry of a minimised widget says nothing
    // about its place.
    if (!info_.minimized) give_frame(info_.rect, SW_SHOWMINIMIZED);
    return;
  }
  // Setting the state back brings another change event, which syncing_ keeps from coming in here
  // again. own_drop_ is cleared first, so a later drop counts as the user's.
  if (!maximized && info_.maximized && own_drop_) {
    own_drop_ = false;
    syncing_ = true;
    setWindowState(state | Qt::WindowMaximized);
    syncing_ = false;
    return;
  }
  const QRect now = geometry();
  // The display's answer to one of the renderer's own requests (the size
  // asked, or the place asked at the model's size): the user did nothing.
  bool echo = false;
  for (size_t i = 0; i < requested_.size() && !echo; ++i) {
    // A request is known by its size even if the window landed elsewhere, or by its corner when
    // the window has the size the model wants.
    echo = requested_[i].size() == now.size() ||
           (requested_[i].topLeft() == now.topLeft() && now.size() == placement().size());
    // Earlier requests go along with the matched one: with 400 by 300 and then 500 by 300 asked,
    // an answer of 500 by 300 removes both.
    if (echo) requested_.erase(requested_.begin(), requested_.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  }
  if (maximized) {
    // Maximised, the window takes the screen's room (without a window
    // manager nothing else sizes it); the size a window manager gives it
    // follows as a resize.
    if (!info_.maximized) {
      // The geometry may still be the one from before maximising, so the screen's free area is
      // given as a first size.
      const QRect room = screen() != nullptr ? screen()->availableGeometry() : now;
      give_frame(model_rect(room), SW_SHOWMAXIMIZED);
    } else if (!echo && now != placement()) {
      give_frame(model_rect(now), SW_SHOWMAXIMIZED);
    }
    return;
  }
  if (info_.maximized || info_.minimized) {
    // Back to the normal rectangle, the model's own: the rectangle the
    // window had maximised would be a drag once the model has restored it.
    give_frame(RECT{}, SW_SHOWNORMAL);
    return;
  }
  if (!echo && now != placement()) give_frame(model_rect(now), SW_SHOWNORMAL);
}

void TopView::resizeEvent(QResizeEvent* e) {
  View::resizeEvent(e);
  frame_changed();
}

void TopView::moveEvent(QMoveEvent* e) {
  View::moveEvent(e);
  frame_changed();
}

void TopView::changeEvent(QEvent* e) {
  View::changeEvent(e);
  // Qt reports state, size and place in separate events, so frame_changed looks at all of them
  // each time, whichever event came.
  if (e->type() == QEvent::WindowStateChange) frame_changed();
}

void TopView::build_menu_bar() {
  std::vector<UiMenuItem> items;
  if (info_.menu == nullptr || !ui_menu_items(info_.menu, items)) {
    delete bar_;
    bar_ = nullptr;
    shown_bar_ = nullptr;
    return;
  }
  std::vector<std::pair<UINT, std::string>> titles;
  // Only the bar's own items are compared. The contents of their submenus are read each time one
  // opens, so a change there needs no new bar.
  for (const UiMenuItem& it : items) titles.emplace_back(it.state, it.text);
  // Making the bar anew would close a menu the user has open, and sync() comes here at each change
  // of the window.
  if (bar_ != nullptr && shown_bar_ == info_.menu && titles == shown_titles_) return;
  delete bar_;
  bar_ = new QMenuBar(this);
  shown_bar_ = info_.menu;
  shown_titles_ = titles;
  add_items(bar_, items, window_, [this](UINT id) { ui_drive_menu(window_, id); });
  // A child added to a widget that is already visible stays hidden until it is shown.
  bar_->show();
}

bool TopView::event(QEvent* e) {
  // Keys are taken here, before QWidget::event, which would use Tab and Shift+Tab to move Qt's own
  // focus.
  if (e->type() == QEvent::KeyPress || e->type() == QEvent::KeyRelease) {
    auto* k = static_cast<QKeyEvent*>(e);
    bool release = e->type() == QEvent::KeyRelease;
    bool alt = (k->modifiers() & Qt::AltModifier) != 0;
    int vk = virtual_key_of(k->key());
    LPARAM flags = plat_key_flags(release, alt);
    // A letter or digit goes as a key message alone. A key without a virtual key sends its text on
    // the press, byte by byte, with control characters left out; the bytes are read as unsigned,
    // so those above 127 do not turn negative.
    if (vk != 0) {
      // Alt+F goes as WM_SYSKEYDOWN with 'F'. VK_MENU is tested by itself because the modifiers
      // may not name Alt in the event of the Alt key itself.
      UINT m = alt || vk == VK_MENU ? (release ? WM_SYSKEYUP : WM_SYSKEYDOWN) : (release ? WM_KEYUP : WM_KEYDOWN);
      ui_input_post(window_, m, static_cast<WPARAM>(vk), flags);
    } else if (!release) {
      // A key that only types: its characters, as TranslateMessage would make them.
      for (unsigned char c : to_ansi(k->text()))
        if (c >= 0x20) ui_input_post(window_, WM_CHAR, c, flags);
    }
    return true;
  }
  return View::event(e);
}

// An accepted close would make Qt hide the widget while the model still has the window.
void TopView::closeEvent(QCloseEvent* e) {
  // The model decides: the window menu's Close, as the frame's button sends
  // it, to a window that takes input; a window a modal dialog has disabled
  // is not closed under it.
  e->ignore();
  if (info_.enabled) plat_post_message(window_, WM_SYSCOMMAND, SC_CLOSE, 0);
}

// --- Children ------------------------------------------------------------------------------

void PanelView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().window());
  if (has_edge(info_)) {
    QStyleOption o;
    init_option(o);
    draw_frame(p, this, o);
  }
  draw_pictures(p);
}

void ButtonView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // The button's kind is a number within the style bits, not a set of flags, so it is masked out
  // and compared whole.
  uint32_t type = state_.type & BS_TYPEMASK;
  QString text = from_ansi(info_.text);
  if (type == BS_GROUPBOX) {
    QStyleOptionGroupBox g;
    init_option(g);
    g.text = text;
    g.textAlignment = Qt::AlignLeft;
    // Without SC_GroupBoxCheckBox the style draws no check box in the title.
    g.subControls = QStyle::SC_GroupBoxFrame | QStyle::SC_GroupBoxLabel;
    g.lineWidth = 1;
    style()->drawComplexControl(QStyle::CC_GroupBox, &g, &p, this);
    return;
  }
  QStyleOptionButton b;
  init_option(b);
  b.text = text;
  bool check = type == BS_CHECKBOX || type == BS_AUTOCHECKBOX || type == BS_3STATE || type == BS_AUTO3STATE;
  bool radio = type == BS_RADIOBUTTON || type == BS_AUTORADIOBUTTON;
  if (check || radio) {
    b.state |= state_.check == BST_CHECKED         ? QStyle::State_On
               : state_.check == BST_INDETERMINATE ? QStyle::State_NoChange
                                                   : QStyle::State_Off;
    if (state_.pushed) b.state |= QStyle::State_Sunken;
    style()->drawControl(check ? QStyle::CE_CheckBox : QStyle::CE_RadioButton, &b, &p, this);
    return;
  }
  // Kinds not handled above are drawn as push buttons.
  b.state |= state_.pushed ? QStyle::State_Sunken : QStyle::State_Raised;
  if (state_.is_default) b.features |= QStyleOptionButton::DefaultButton;
  style()->drawControl(QStyle::CE_PushButton, &b, &p, this);
}

void StaticView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QStyleOption o;
  init_option(o);
  uint32_t type = state_.type & SS_TYPEMASK;
  if (type == SS_ETCHEDHORZ) {
    // A dark line directly above a light one looks like a groove two pixels high.
    p.setPen(palette().color(QPalette::Mid));
    p.drawLine(0, 0, width() - 1, 0);
    p.setPen(palette().color(QPalette::Light));
    p.drawLine(0, 1, width() - 1, 1);
    return;
  }
  if (type == SS_ICON) {
    if (state_.image != nullptr || state_.image_resource != 0) {
      // Drawn in at most 32 by 32 pixels, less when the control is smaller.
      standard_icon(this, state_.image_resource).paint(&p, QRect(0, 0, std::min(width(), 32), std::min(height(), 32)));
    }
    return;
  }
  if (type == SS_BITMAP) {
    // The model keeps no pixels: what the control's paint drew.
    draw_pictures(p);
    return;
  }
  // The text is broken into lines as Windows breaks a static's text:
  // between words only.
  const bool mnemonics = (state_.type & SS_NOPREFIX) == 0;
  const int align = type == SS_CENTER ? Qt::AlignHCenter : type == SS_RIGHT ? Qt::AlignRight : Qt::AlignLeft;
  // word_lines has done the breaking, so Qt must treat each piece as one line. With
  // TextShowMnemonic the "&" is hidden and the letter after it underlined; without it the sign is
  // drawn as text.
  const int flags = align | Qt::AlignTop | Qt::TextSingleLine | (mnemonics ? Qt::TextShowMnemonic : 0);
  const QFontMetrics fm = fontMetrics();
  int y = 0;
  for (const QString& line : word_lines(fm, from_ansi(info_.text), width(), mnemonics)) {
    if (y >= height()) break;
    style()->drawItemText(&p, QRect(0, y, width(), fm.height()), flags, palette(), isEnabled(), line,
                          QPalette::WindowText);
    y += fm.height();
  }
  draw_pictures(p);
}

void EditView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QStyleOptionFrame f;
  init_option(f);
  f.lineWidth = has_edge(info_) ? 1 : 0;
  f.frameShape = QFrame::StyledPanel;
  if (state_.read_only) {
    // A read-only field shows the dialog's face, as Windows draws it.
    f.state |= QStyle::State_ReadOnly;
    f.palette.setBrush(QPalette::Base, palette().window());
  }
  style()->drawPrimitive(QStyle::PE_PanelLineEdit, &f, &p, this);
  std::string shown = state_.text;
  // One character for each byte keeps the length, so the selection's offsets still fit the text
  // shown.
  if (state_.password_char != 0) shown.assign(shown.size(), state_.password_char);
  QString text = from_ansi(shown);
  QRect area = rect().adjusted(3, 1, -3, -1);
  QFontMetrics fm = fontMetrics();
  // Centres the line in the field, or in the line's height plus 2 when the field is taller, so the
  // text stays at the top. With the area's top at 1, its height 18, ascent 12 and descent 4, the
  // baseline is 1 + (18 + 12 - 4) / 2 = 14.
  int base = area.top() + (std::min(area.height(), fm.height() + 2) + fm.ascent() - fm.descent()) / 2;
  // The model counts bytes of its ANSI text, so the bytes before the position are converted and
  // measured. An offset past the end counts as the end.
  auto x_of = [&](uint32_t byte) {
    return area.left() + fm.horizontalAdvance(from_ansi(std::string_view(shown).substr(0, std::min<size_t>(byte, shown.size()))));
  };
  // The start may lie after the end when the user selects backwards. The caret below stays at
  // sel_end, whichever side that is.
  uint32_t a = std::min(state_.sel_start, state_.sel_end), b = std::max(state_.sel_start, state_.sel_end);
  if (info_.focused && a != b) {
    p.fillRect(QRect(QPoint(x_of(a), area.top()), QPoint(x_of(b) - 1, area.bottom())), palette().highlight());
  }
  p.setClipRect(area);
  p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::Text));
  p.drawText(area.left(), base, text);
  if (info_.focused && a != b) {
    p.setPen(palette().color(QPalette::HighlightedText));
    // The whole text is drawn a second time in the highlight colour, clipped to the selection. Its
    // letters thus lie exactly over the first ones, which drawing the selected piece alone would
    // not ensure.
    p.setClipRect(QRect(QPoint(x_of(a), area.top()), QPoint(x_of(b) - 1, area.bottom())));
    p.drawText(area.left(), base, text);
  }
  if (info_.focused) {
    // The caret may stand at the very edge of the text area, where the clip would cut it.
    p.setClipping(false);
    p.setPen(palette().color(QPalette::Text));
    int x = x_of(state_.sel_end);
    p.drawLine(x, area.top() + 1, x, area.bottom() - 1);
  }
}

void ListBoxView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().base());
  QStyleOption o;
  init_option(o);
  if (has_edge(info_)) draw_frame(p, this, o);
  QPoint off = client_offset(info_);
  // From here on (0, 0) is the client area's corner, so rows lie where the model looks for a
  // click.
  p.translate(off);
  int h = state_.item_height > 0 ? state_.item_height : kListBoxItemHeight;
  int width = info_.client.right - info_.client.left;
  p.setClipRect(QRect(0, 0, width, info_.client.bottom - info_.client.top));
  for (size_t i = static_cast<size_t>(std::max(0, state_.top)); i < state_.items.size(); ++i) {
    // Rows are counted from the first visible one: with top at 3, item 5 starts at twice the row
    // height.
    int y = (static_cast<int>(i) - state_.top) * h;
    if (y > height()) break;
    const QString text = from_ansi(state_.items[i]);
    const bool sel = i < state_.selected.size() && state_.selected[i];
    const QRect row(0, y, width, h);
    if ((info_.style & LBS_USETABSTOPS) != 0 && text.contains(QLatin1Char('\t'))) {
      // Called with no text for its background and its pen, in whose colour draw_tabbed then
      // writes the parts.
      draw_row(p, this, row, QString(), sel, isEnabled());
      draw_tabbed(p, row.adjusted(kListViewCellPadding / 2, 0, -kListViewCellPadding / 2, 0), text, state_.tab_stops);
    } else {
      draw_row(p, this, row, QString(text).replace(QLatin1Char('\t'), QLatin1Char(' ')), sel, isEnabled());
    }
    if (info_.focused && static_cast<int>(i) == state_.caret) {
      QStyleOptionFocusRect fr;
      fr.QStyleOption::operator=(o);
      fr.rect = QRect(0, y, width, h);
      style()->drawPrimitive(QStyle::PE_FrameFocusRect, &fr, &p, this);
    }
  }
}

void ComboBoxView::sync_kind() {
  ControlView::sync_kind();
  if (state_.dropped) raise();
}

QRect ComboBoxView::placement() const {
  QRect r = View::placement();
  // The combo box's kind is in the two low bits of the style, so they are compared together; a
  // test of single bits would confuse the kinds.
  bool simple = (info_.style & 0x3) == CBS_SIMPLE;
  // The window's rectangle includes the list. While that is closed the widget is cut to the field,
  // so the controls below stay visible and get their own clicks.
  if (!state_.dropped && !simple) r.setHeight(std::min(r.height(), kComboFieldHeight));
  return r;
}

void ComboBoxView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QStyleOptionComboBox c;
  init_option(c);
  c.rect = QRect(0, 0, width(), std::min(height(), kComboFieldHeight));
  c.editable = (info_.style & 0x3) != CBS_DROPDOWNLIST;
  c.currentText = from_ansi(state_.text);
  c.subControls = QStyle::SC_All;
  if (state_.dropped) c.state |= QStyle::State_On;
  style()->drawComplexControl(QStyle::CC_ComboBox, &c, &p, this);
  style()->drawControl(QStyle::CE_ComboBoxLabel, &c, &p, this);
  if (!state_.dropped) return;
  QRect list(0, kComboFieldHeight, width(), height() - kComboFieldHeight);
  p.fillRect(list, palette().base());
  p.setPen(palette().color(QPalette::Shadow));
  p.drawRect(list.adjusted(0, 0, -1, -1));
  for (size_t i = static_cast<size_t>(std::max(0, state_.list_top)); i < state_.items.size(); ++i) {
    // The list starts below the field: with list_top at 3, item 5 lies two rows under its upper
    // edge.
    int y = kComboFieldHeight + (static_cast<int>(i) - state_.list_top) * kListBoxItemHeight;
    if (y >= height()) break;
    // One pixel is left free at each side for the border drawn above.
    draw_row(p, this, QRect(1, y, width() - 2, kListBoxItemHeight), from_ansi(state_.items[i]),
             static_cast<int>(i) == state_.cur_sel, isEnabled());
  }
}

void ListViewView::sync_kind() {
  ControlView::sync_kind();
  if (state_.header != nullptr) renderer_.mark(state_.header);
}

void ListViewView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().base());
  QStyleOption o;
  init_option(o);
  if (has_edge(info_)) draw_frame(p, this, o);
  p.translate(client_offset(info_));
  p.setClipRect(QRect(0, 0, info_.client.right - info_.client.left, info_.client.bottom - info_.client.top));
  bool full_row = (state_.ex_style & LVS_EX_FULLROWSELECT) != 0;
  bool grid = (state_.ex_style & LVS_EX_GRIDLINES) != 0;
  // The width of the columns together, for the focus mark of a whole row.
  int total = 0;
  for (const UiColumn& c : state_.columns) total += c.width;
  for (size_t i = static_cast<size_t>(std::max(0, state_.top)); i < state_.items.size(); ++i) {
    // Rows start below the header's height and count from the first visible item: with top at 2,
    // item 4 is two rows down.
    int y = kHeaderHeight + (static_cast<int>(i) - state_.top) * kListViewRowHeight;
    if (y > height()) break;
    const UiListViewItem& item = state_.items[i];
    bool sel = (item.state & LVIS_SELECTED) != 0;
    // Scrolled across by 30, the first column, 100 wide, reaches from -30 to 70; the clip cuts
    // what lies left of the client area.
    int x = -state_.left;
    for (size_t c = 0; c < state_.columns.size(); ++c) {
      const UiColumn& col = state_.columns[c];
      QRect cell(x, y, col.width, kListViewRowHeight);
      int align = (col.fmt & LVCFMT_JUSTIFYMASK) == LVCFMT_RIGHT    ? Qt::AlignRight
                  : (col.fmt & LVCFMT_JUSTIFYMASK) == LVCFMT_CENTER ? Qt::AlignHCenter
                                                                    : Qt::AlignLeft;
      QString text = c < item.texts.size() ? from_ansi(item.texts[c]) : QString();
      // Without full-row selection only the first column shows the selection. An item with fewer
      // texts than there are columns gets empty cells.
      draw_row(p, this, cell, text, sel && (full_row || c == 0), isEnabled(), align);
      if (grid) {
        p.setPen(palette().color(QPalette::Midlight));
        p.drawRect(cell.adjusted(0, 0, -1, -1));
      }
      x += col.width;
    }
    if (info_.focused && (item.state & LVIS_FOCUSED) != 0) {
      QStyleOptionFocusRect fr;
      fr.QStyleOption::operator=(o);
      fr.rect = QRect(-state_.left, y, full_row ? total : (state_.columns.empty() ? 0 : state_.columns[0].width),
                      kListViewRowHeight);
      style()->drawPrimitive(QStyle::PE_FrameFocusRect, &fr, &p, this);
    }
  }
}

// The header has no columns of its own in the model and reads those of its parent, the list view,
// which marks the header whenever it syncs itself.
void HeaderView::sync_kind() { ui_listview_state(info_.parent, list_); }

void HeaderView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  int x = 0;
  for (size_t c = 0; c < list_.columns.size(); ++c) {
    QStyleOptionHeader h;
    init_option(h);
    h.rect = QRect(x, 0, list_.columns[c].width, height());
    h.section = static_cast<int>(c);
    h.text = from_ansi(list_.columns[c].text);
    h.position = list_.columns.size() == 1 ? QStyleOptionHeader::OnlyOneSection
                 : c == 0                   ? QStyleOptionHeader::Beginning
                 : c + 1 == list_.columns.size() ? QStyleOptionHeader::End
                                                 : QStyleOptionHeader::Middle;
    int fmt = list_.columns[c].fmt & LVCFMT_JUSTIFYMASK;
    h.textAlignment = fmt == LVCFMT_RIGHT ? Qt::AlignRight : fmt == LVCFMT_CENTER ? Qt::AlignHCenter : Qt::AlignLeft;
    // The section, then its title where the column's cells put their text.
    const QString title = h.text;
    h.text.clear();
    p.save();  // the style leaves its clip behind
    style()->drawControl(QStyle::CE_Header, &h, &p, this);
    p.restore();
    const QRect label = h.rect.adjusted(kListViewCellPadding / 2, 0, -kListViewCellPadding / 2, 0);
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::ButtonText));
    p.drawText(label, static_cast<int>(h.textAlignment) | Qt::AlignVCenter | Qt::TextSingleLine,
               fitted(p.fontMetrics(), title, label.width()));
    x += list_.columns[c].width;
  }
  // The room right of the last column is drawn as an empty header, so the strip reaches across the
  // whole widget.
  if (x < width()) {
    QStyleOptionHeader rest;
    init_option(rest);
    rest.rect = QRect(x, 0, width() - x, height());
    rest.section = -1;
    style()->drawControl(QStyle::CE_HeaderEmptyArea, &rest, &p, this);
  }
}

void TabView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  QStyleOptionTabWidgetFrame pane;
  init_option(pane);
  // The pane starts on the strip's last row of pixels, so its upper edge meets the tabs. With a
  // strip of 24 in a height of 200 it starts at 23 and is 177 high, ending at the bottom.
  pane.rect = QRect(0, kTabStripHeight - 1, width(), height() - kTabStripHeight + 1);
  pane.lineWidth = 1;
  style()->drawPrimitive(QStyle::PE_FrameTabWidget, &pane, &p, this);
  for (size_t i = 0; i < state_.items.size() && i < state_.rects.size(); ++i) {
    QStyleOptionTab t;
    init_option(t);
    t.rect = to_qrect(state_.rects[i]);
    t.text = from_ansi(state_.items[i]);
    t.shape = QTabBar::RoundedNorth;
    t.position = state_.items.size() == 1 ? QStyleOptionTab::OnlyOneTab
                 : i == 0                  ? QStyleOptionTab::Beginning
                 : i + 1 == state_.items.size() ? QStyleOptionTab::End
                                                : QStyleOptionTab::Middle;
    if (static_cast<int>(i) == state_.cur_sel) t.state |= QStyle::State_Selected;
    else t.state &= ~QStyle::State_Selected;
    // init_option sets the focus state for the control as a whole, so it is taken off each tab but
    // the one the model has the focus on.
    if (static_cast<int>(i) != state_.cur_focus || !info_.focused) t.state &= ~QStyle::State_HasFocus;
    // The tab, then its title inside the padding the model sized it with.
    const QString title = t.text;
    t.text.clear();
    p.save();
    style()->drawControl(QStyle::CE_TabBarTab, &t, &p, this);
    p.restore();
    const QRect label = t.rect.adjusted(kTabPadding, 0, -kTabPadding, 0);
    p.setPen(palette().color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
    p.drawText(label, Qt::AlignCenter | Qt::TextSingleLine, fitted(p.fontMetrics(), title, label.width()));
  }
}

void StatusBarView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().window());
  p.setPen(palette().color(QPalette::Mid));
  p.drawLine(0, 0, width() - 1, 0);
  auto draw_part = [&](const QRect& r, const std::string& text) {
    p.setPen(palette().color(QPalette::Mid));
    p.drawRect(r.adjusted(1, 2, -2, -2));
    p.setPen(palette().color(QPalette::WindowText));
    const QRect area = r.adjusted(4, 0, -4, 0);
    p.drawText(area, Qt::AlignLeft | Qt::AlignVCenter | Qt::TextSingleLine,
               fitted(p.fontMetrics(), from_ansi(text), area.width()));
  };
  if (state_.simple) {
    draw_part(rect(), state_.simple_text);
    return;
  }
  int left = 0;
  for (size_t i = 0; i < state_.edges.size(); ++i) {
    // Each edge is the right end of a part, and a negative one means the end of the bar: 100, 250
    // and -1 in a bar of 400 give the parts 0 to 100, 100 to 250 and 250 to 400.
    int right = state_.edges[i] < 0 ? width() : std::min(width(), state_.edges[i]);
    if (right > left) draw_part(QRect(left, 0, right - left, height()), i < state_.texts.size() ? state_.texts[i] : "");
    // left never goes back, so an edge before an earlier one gives a part without width, which is
    // not drawn, and the next part does not overlap.
    left = std::max(left, right);
  }
}

TooltipView::TooltipView(QtRenderer& renderer, HWND window)
    : ControlView(renderer, window, nullptr, Qt::ToolTip | Qt::FramelessWindowHint) {}

void TooltipView::sync_kind() {
  ControlView::sync_kind();
  // The result is written into info_, a copy read anew at each sync, and View::sync then shows or
  // hides the widget by it. The model's own window is not changed.
  bool shown = state_.active && state_.shown >= 0;
  // Shown or not is the tip's, not the window's style.
  if (shown) info_.style |= WS_VISIBLE;
  else info_.style &= ~WS_VISIBLE;
}

QRect TooltipView::placement() const {
  QString text = from_ansi(state_.shown_text);
  // The 10 is the margin of 5 at each side that paintEvent leaves: a text 80 wide gives a tip 90
  // wide.
  QSize size(fontMetrics().horizontalAdvance(text) + 10, fontMetrics().height() + 6);
  QPoint at(0, 0);
  if (state_.shown >= 0 && static_cast<size_t>(state_.shown) < state_.tools.size()) {
    const UiTooltipTool& tool = state_.tools[static_cast<size_t>(state_.shown)];
    UiWindowInfo w;
    // With TTF_IDISHWND the tool's id is a window handle and the tip goes under that window.
    // Otherwise, or if that window cannot be read, it goes under the tool's rectangle, which is
    // moved from its window's client area to the screen.
    if ((tool.flags & TTF_IDISHWND) != 0 && ui_window_info(reinterpret_cast<HWND>(tool.id), w)) {
      at = QPoint(w.rect.left, w.rect.bottom + 2);
    } else if (ui_window_info(tool.window, w)) {
      at = QPoint(w.client.left + tool.rect.left, w.client.top + tool.rect.bottom + 2);
    }
  }
  return QRect(at, size);
}

void TooltipView::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), palette().toolTipBase());
  p.setPen(palette().color(QPalette::ToolTipText));
  p.drawRect(rect().adjusted(0, 0, -1, -1));
  p.drawText(rect().adjusted(5, 0, -5, 0), Qt::AlignLeft | Qt::AlignVCenter, from_ansi(state_.shown_text));
}

}  // namespace vorn::plat::qt
