// Windows of the model: creation and destruction, window data, visibility,
// enabling, activation and focus, geometry, painting, the default procedure
// and subclass chains (see ui_window.h; records and lock in ui_int.h).
//
// Destruction runs in three steps, as in Windows: WM_DESTROY to the window
// and then down its children (parents first), WM_NCDESTROY up from the
// deepest children, then the records leave the tables. A window marked as
// being destroyed is not destroyed twice by what its handlers do.

#include <algorithm>
#include <cstring>

#include "platform/base/plat_error.h"
#include "platform/base/plat_procid.h"
#include "platform/ui/ui_int.h"
#include "platform/ui/ui_menu.h"

namespace vorn::plat {

using namespace ui;

namespace {

// The model's one screen. Its size bounds a maximised window and supplies the default position and
// size of new top-level windows.
constexpr int32_t kScreenWidth = 1280;
constexpr int32_t kScreenHeight = 1024;
constexpr int32_t kCaption = 19;
constexpr int32_t kMenuBar = 19;
constexpr int32_t kBorder = 1;
constexpr int32_t kDlgFrame = 3;
constexpr int32_t kThickFrame = 4;
constexpr int32_t kEdge = 2;

// The subclass procedures running on this thread, innermost last.
struct SubclassFrame {
  HWND window;
  // Position in the window's subclass list of the procedure this frame runs. Removing an entry
  // below it must lower it, which plat_remove_window_subclass does.
  size_t index;
};
// Kept per thread because it mirrors the call stack: one entry is pushed before a subclass
// procedure runs and popped after it returns. plat_def_subclass_proc reads it to learn where in
// the chain its caller stands.
thread_local std::vector<SubclassFrame> t_subclass_frames;

bool not_own_window(PlatWindow* w) { return w->tid != self_tid(); }

// A live window of the calling thread, or null with the last error set
// (ERROR_INVALID_WINDOW_HANDLE, ERROR_ACCESS_DENIED) (lock held).
PlatWindow* own_window_locked(HWND window) {
  PlatWindow* w = live_locked(window);
  if (w == nullptr) {
    bad_window();
    return nullptr;
  }
  // Focus, activation and capture live in the queue of the calling thread, so a window of another
  // thread is refused here and not stored there.
  if (not_own_window(w)) {
    plat_set_last_error(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  return w;
}

// The width bytes of a window's extra bytes at offset, or null with
// ERROR_INVALID_INDEX when they lie outside (lock held).
uint8_t* extra_at_locked(PlatWindow* w, int offset, size_t width) {
  // The sign is tested before the cast, which would turn a negative offset into a huge number.
  // With 48 extra bytes and a width of 8, offset 40 is the last to pass; 41 + 8 = 49 fails.
  if (offset < 0 || static_cast<size_t>(offset) + width > w->extra.size()) {
    plat_set_last_error(ERROR_INVALID_INDEX);
    return nullptr;
  }
  return w->extra.data() + offset;
}

// Reads (and, with set, replaces) width bytes of a window's extra bytes;
// the value read, 0 on failure.
template <class T>
T extra_value(HWND window, int offset, const T* set) {
  // Takes the lock itself, so callers enter without holding it.
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) {
    bad_window();
    return 0;
  }
  uint8_t* at = extra_at_locked(w, offset, sizeof(T));
  if (at == nullptr) return 0;
  T old = 0;
  // Copied bytewise because the offset is free to be unaligned for T.
  std::memcpy(&old, at, sizeof old);
  if (set != nullptr) {
    std::memcpy(at, set, sizeof(T));
    touch_locked(w);
  }
  return old;
}

// Client size and origin of a window for WM_SIZE / WM_MOVE (lock held).
LPARAM client_size_param(const PlatWindow* w) {
  // A frame wider than the window would give a negative size, which the 16-bit cast below would
  // turn into a large one: -8 would arrive as 65528. Example: a 300 by 200 window with frame 4,
  // 23, 4, 4 (left, top, right, bottom) has a client area of 292 by 173.
  int32_t cw = std::max(0, w->rect.right - w->rect.left - w->frame.left - w->frame.right);
  int32_t ch = std::max(0, w->rect.bottom - w->rect.top - w->frame.top - w->frame.bottom);
  return MAKELPARAM(static_cast<uint16_t>(cw), static_cast<uint16_t>(ch));
}

// Adds the left and top frame widths to the window's corner, because WM_MOVE reports the client
// area's origin and not the outer corner.
LPARAM client_pos_param(const PlatWindow* w) {
  return POINT_LPARAM(w->rect.left + w->frame.left, w->rect.top + w->frame.top);
}

// Minimised is tested first because both marks can be set together: minimising a maximised window
// leaves its maximised mark in place.
WPARAM size_kind(const PlatWindow* w) {
  return w->minimized ? SIZE_MINIMIZED : (w->maximized ? SIZE_MAXIMIZED : SIZE_RESTORED);
}

// Sends WM_SIZE (and WM_MOVE when moved) after a geometry change.
void send_size_move(HWND h, bool moved, bool sized) {
  LPARAM size = 0;
  LPARAM pos = 0;
  WPARAM kind = SIZE_RESTORED;
  {
    // Collects the parameters under the lock and sends after releasing it, so the handlers can
    // call back into the model.
    auto g = lock();
    PlatWindow* w = live_locked(h);
    if (w == nullptr) return;
    size = client_size_param(w);
    pos = client_pos_param(w);
    kind = size_kind(w);
    touch_locked(w);
  }
  if (sized) plat_send_message(h, WM_SIZE, kind, size);
  if (moved) plat_send_message(h, WM_MOVE, 0, pos);
}

// The windows of a subtree in pre-order (lock held).
std::vector<HWND> subtree_locked(HWND root) {
  std::vector<HWND> out{root};
  // Walks by index because the insertion may move the vector's storage. Children go to the end, so
  // the order is by level: root, its children, then grandchildren. What callers rely on is that a
  // parent stands before its descendants.
  for (size_t i = 0; i < out.size(); ++i) {
    PlatWindow* w = live_locked(out[i]);
    if (w != nullptr) out.insert(out.end(), w->children.begin(), w->children.end());
  }
  return out;
}

// Removes the records of a destroyed subtree, given in pre-order: children
// go before their parents (lock held).
void forget_locked(const std::vector<HWND>& windows) {
  Model& m = model();
  // Backwards through a list with parents first, so a child is unlinked while the parent record
  // its raw pointer names still exists.
  for (auto rit = windows.rbegin(); rit != windows.rend(); ++rit) {
    HWND h = *rit;
    auto it = m.windows.find(h);
    // A handler may have destroyed part of the subtree already; such handles are skipped.
    if (it == m.windows.end()) continue;
    PlatWindow* w = it->second.get();
    w->live = false;
    if (w->cls != nullptr && w->cls->windows > 0) --w->cls->windows;
    // A window owns its menu bar, so the menu goes with it.
    if (w->menu != nullptr) menu_destroy_locked(w->menu);
    w->menu = nullptr;
    // The queue belongs to the window's thread. A handle is the record's address, which a later
    // window may receive again, so timers or messages left here could reach the wrong window.
    if (ThreadQueue* q = queue_of_locked(w->tid)) {
      std::erase_if(q->timers, [&](const Timer& t) { return t.window == h; });
      std::erase_if(q->posted, [&](const MSG& msg) { return msg.hwnd == h; });
      std::erase_if(q->input, [&](const MSG& msg) { return msg.hwnd == h; });
      if (q->focus == h) q->focus = nullptr;
      if (q->active == h) q->active = nullptr;
      if (q->capture == h) q->capture = nullptr;
    }
    if (w->parent != nullptr) {
      auto& sib = w->parent->children;
      sib.erase(std::remove(sib.begin(), sib.end(), h), sib.end());
    }
    m.top_level.erase(std::remove(m.top_level.begin(), m.top_level.end(), h), m.top_level.end());
    // Must come before the erase, which may free the record; the observer afterwards gets just the
    // handle.
    touch_locked(w);
    m.windows.erase(it);
    observe_locked(h, UiChange::kDestroyed);
  }
}

}  // namespace

namespace ui {

// Works out the border widths between the outer rectangle and the client area. Example:
// WS_OVERLAPPEDWINDOW with a menu gives 4 left, right and bottom, and 4 + 19 + 19 = 42 at the top.
RECT frame_for_style(uint32_t style, uint32_t ex_style, bool has_menu) {
  int32_t b = 0;
  // One base border is chosen, the thickest kind first, since a style can carry several of these
  // bits: WS_CAPTION alone contains both WS_DLGFRAME and WS_BORDER and takes the 3 of the dialog
  // frame.
  if ((style & WS_THICKFRAME) != 0) {
    b = kThickFrame;
  } else if ((style & WS_DLGFRAME) != 0 || (ex_style & WS_EX_DLGMODALFRAME) != 0) {
    b = kDlgFrame;
  } else if ((style & WS_BORDER) != 0) {
    b = kBorder;
  }
  // Edges add to the base border: a client edge on a WS_BORDER window gives 1 + 2 = 3.
  if ((ex_style & WS_EX_CLIENTEDGE) != 0) b += kEdge;
  if ((ex_style & WS_EX_STATICEDGE) != 0) b += kBorder;
  RECT f{b, b, b, b};
  if ((style & WS_CAPTION) == WS_CAPTION) f.top += kCaption;
  if (has_menu) f.top += kMenuBar;
  return f;
}

void send_client_size(HWND h) { send_size_move(h, false, true); }

// Applies a rectangle asked for by dragging the frame. The window first states its limits, the
// size is fitted to them, WM_SIZING lets the window adjust the result, and plat_set_window_pos
// then stores it and reports the change. The position is not limited.
void frame_drag(HWND window, RECT want) {
  MINMAXINFO mm{};
  mm.ptMaxSize = {plat_system_metric(SM_CXSCREEN), plat_system_metric(SM_CYSCREEN)};
  mm.ptMaxTrackSize = mm.ptMaxSize;
  mm.ptMinTrackSize = {0, 0};
  plat_send_message(window, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&mm));
  // std::clamp requires its upper bound not to be below the lower one, and the handler may have
  // set them so; the inner max raises the upper bound. A wanted width of 100 with a minimum of 200
  // becomes 200, with the left edge kept.
  const int32_t width = std::clamp(want.right - want.left, mm.ptMinTrackSize.x,
                                   std::max(mm.ptMinTrackSize.x, mm.ptMaxTrackSize.x));
  const int32_t height = std::clamp(want.bottom - want.top, mm.ptMinTrackSize.y,
                                    std::max(mm.ptMinTrackSize.y, mm.ptMaxTrackSize.y));
  want.right = want.left + width;
  want.bottom = want.top + height;
  plat_send_message(window, WM_SIZING, 8 /* WMSZ_BOTTOMRIGHT */, reinterpret_cast<LPARAM>(&want));
  // Uses the rectangle as the WM_SIZING handler left it, not the clamped width and height.
  plat_set_window_pos(window, nullptr, want.left, want.top, want.right - want.left, want.bottom - want.top,
                      SWP_NOZORDER | SWP_NOACTIVATE);
}

// Carries out a frame change that was noted in the window's record: maximise, minimise, return to
// normal, or move and resize. State is read and cleared under the lock, and the resulting messages
// go out after it is released.
void frame_input_apply(HWND h) {
  RECT want{};
  int show = SW_SHOWNORMAL;
  bool placed = false;  // maximised or minimised now
  {
    auto g = lock();
    PlatWindow* w = live_locked(h);
    if (w == nullptr || !w->frame_input) return;
    // Cleared before any message is sent, so a handler that leads back here does not apply the
    // same request twice.
    w->frame_input = false;
    want = w->frame_input_rect;
    show = w->frame_input_show;
    // Read before the maximised mark may be set below, as the default case needs the placement
    // that held before this request.
    placed = w->maximized || w->minimized;
    // Here the maximised rectangle is the one requested, whereas plat_show_window uses the full
    // model screen. An empty rectangle leaves the record unchanged.
    if (show == SW_SHOWMAXIMIZED && want.right > want.left && want.bottom > want.top) {
      if (!w->maximized) {
        // The normal rectangle is saved just when leaving the normal state; from a minimised
        // window the one saved earlier stays valid.
        if (!w->minimized) w->normal = w->rect;
        w->maximized = true;
        w->minimized = false;
        w->style = (w->style | WS_MAXIMIZE) & ~WS_MINIMIZE;
      }
      w->rect = want;
      touch_locked(w);
    }
  }
  switch (show) {
    case SW_SHOWMAXIMIZED:
      send_size_move(h, true, true);
      break;
    case SW_SHOWMINIMIZED:
      // The variant without activation: the change came from the frame and must not move the
      // active window.
      plat_show_window(h, SW_SHOWMINNOACTIVE);
      break;
    default:
      // Back from a maximised or minimised placement the window takes its
      // normal rectangle; otherwise the frame was dragged or moved.
      if (placed) {
        plat_show_window(h, SW_RESTORE);
      } else if (want.right > want.left && want.bottom > want.top) {
        frame_drag(h, want);
      }
      break;
  }
}

// Builds the record under the lock, enters it in the tables, then runs WM_NCCREATE, WM_CREATE,
// WM_SIZE and WM_MOVE without the lock. The window can be found by its handle from the first
// message on. Returns null with the last error set when the class, parent or menu is wrong, a
// handler refuses, or the window is gone at the end. A non-null frame replaces the computed border
// widths.
HWND create_window(uint32_t ex_style, const char* class_name, const char* title, uint32_t style, int32_t x, int32_t y,
                   int32_t width, int32_t height, HWND parent, HMENU menu_or_id, HINSTANCE instance, void* param,
                   const RECT* frame) {
  bool child = (style & WS_CHILD) != 0;
  auto rec = std::make_shared<PlatWindow>();
  // The handle is the record's address, so it stays the same for as long as the record lives.
  HWND h = rec.get();
  CREATESTRUCTA cs{};
  {
    auto g = lock();
    if (self_queue_locked() == nullptr) return nullptr;
    WndClass* cls = class_for_locked(instance, class_name);
    if (cls == nullptr) {
      plat_set_last_error(ERROR_CANNOT_FIND_WND_CLASS);
      return nullptr;
    }
    PlatWindow* p = nullptr;
    if (parent != nullptr) {
      p = live_locked(parent);
      if (p == nullptr) {
        bad_window();
        return nullptr;
      }
    }
    // Must follow the lookup above: a child is linked into its parent's list and has its position
    // relative to it.
    if (child && p == nullptr) {
      plat_set_last_error(ERROR_TLW_WITH_WSCHILD);
      return nullptr;
    }
    // For a child this argument is an identifier and not a menu, so it is checked for top-level
    // windows alone.
    if (!child && menu_or_id != nullptr && menu_locked(menu_or_id) == nullptr) {
      plat_set_last_error(ERROR_INVALID_MENU_HANDLE);
      return nullptr;
    }
    // A default x decides y as well, whatever y was given. A top-level window goes to 1280 / 8 =
    // 160 in both directions, a child to 0, 0.
    if (x == CW_USEDEFAULT) x = y = child ? 0 : kScreenWidth / 8;
    // In the same way a default width sets the height too: 640 by 512 for a top-level window, 0 by
    // 0 for a child.
    if (width == CW_USEDEFAULT) {
      width = child ? 0 : kScreenWidth / 2;
      height = child ? 0 : kScreenHeight / 2;
    }
    width = std::max(0, width);
    height = std::max(0, height);
    PlatWindow& w = *rec;
    w.cls = cls;
    w.proc = cls->proc;
    // The scroll bars start hidden (ui_scroll.h).
    w.style = style & ~(WS_VISIBLE | WS_HSCROLL | WS_VSCROLL);
    w.ex_style = ex_style;
    w.instance = instance;
    w.tid = self_tid();
    // Extra bytes start at zero, so handlers can tell unset data from stored data.
    w.extra.assign(static_cast<size_t>(cls->wnd_extra), 0);
    w.rect = {x, y, x + width, y + height};
    if (child) {
      w.parent = p;
      // A child carries a number here where a top-level window has a menu handle.
      w.id = static_cast<intptr_t>(reinterpret_cast<uintptr_t>(menu_or_id));
    } else {
      // The owner of a top-level window is the top-level window of what was given.
      w.owner = p != nullptr ? top_level_of_locked(p) : nullptr;
      w.menu = menu_or_id;
    }
    if (w.menu != nullptr) {
      PlatMenu* mr = menu_locked(w.menu);
      // Tells the menu which window shows it; menu_locked was found non-null for this handle
      // above.
      mr->window = h;
    }
    w.frame = frame != nullptr ? *frame : frame_for_style(style, ex_style, w.menu != nullptr);
    // The frame is cut to fit so that the two sides together do not exceed the size. For a width
    // of 5 and borders of 4, right becomes 5 - 4 = 1 and left stays 4. For a width of 2, right
    // becomes 0 and left 2. The far sides are cut first because they use the uncut near ones.
    if (w.frame.left + w.frame.right > width || w.frame.top + w.frame.bottom > height) {
      // A window smaller than its frame has an empty client area.
      w.frame.right = std::max(0, std::min(w.frame.right, width - w.frame.left));
      w.frame.bottom = std::max(0, std::min(w.frame.bottom, height - w.frame.top));
      w.frame.left = std::min(w.frame.left, width);
      w.frame.top = std::min(w.frame.top, height);
    }
    w.normal = w.rect;
    Model& m = model();
    // The table shares ownership of the record. From here on, a failure must take the window out
    // again through forget_locked or plat_destroy_window.
    m.windows.emplace(h, rec);
    if (child) {
      p->children.push_back(h);
    } else {
      m.top_level.push_back(h);
    }
    ++cls->windows;
    observe_locked(h, UiChange::kCreated);
    touch_locked(&w);
    // Filled by position in the member order of CREATESTRUCTA, with the defaults already replaced
    // by real numbers. It lives on this stack frame, so handlers may use the pointer during the
    // message and must copy what they want to keep.
    cs = {param, instance,   menu_or_id, parent, height, width, y, x, static_cast<int32_t>(style),
          title, class_name, ex_style};
  }
  if (call_window(h, WM_NCCREATE, 0, reinterpret_cast<LPARAM>(&cs)) == 0) {
    // A refused window gets no WM_DESTROY, since it never got WM_CREATE; WM_NCDESTROY still lets
    // it release what WM_NCCREATE set up.
    call_window(h, WM_NCDESTROY, 0, 0);
    auto g = lock();
    forget_locked({h});
    plat_set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (call_window(h, WM_CREATE, 0, reinterpret_cast<LPARAM>(&cs)) == -1) {
    // After WM_CREATE the ordinary destruction runs, children included. The error is set
    // afterwards because the handlers may change it.
    plat_destroy_window(h);
    plat_set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  send_size_move(h, true, true);
  if (child && (ex_style & WS_EX_NOPARENTNOTIFY) == 0 && parent != nullptr) {
    uintptr_t id = reinterpret_cast<uintptr_t>(menu_or_id);
    // The identifier is cut to 16 bits for the high word: a child with id 1000 is reported as
    // 0x03E80001.
    plat_send_message(parent, WM_PARENTNOTIFY, MAKEWPARAM(WM_CREATE, static_cast<uint16_t>(id)),
                      reinterpret_cast<LPARAM>(h));
  }
  {
    auto g = lock();
    // The handlers above may have destroyed the window; its handle must not be returned then.
    if (live_locked(h) == nullptr) {
      bad_window();
      return nullptr;
    }
  }
  // A child is shown without activation, a top-level window with it.
  if ((style & WS_VISIBLE) != 0) plat_show_window(h, child ? SW_SHOWNA : SW_SHOW);
  return h;
}

// Runs a window's handler directly on the calling thread and returns its answer, 0 for a window
// that no longer exists. The newest subclass procedure goes first; older ones and the window
// procedure are reached when it calls plat_def_subclass_proc. Without subclasses the window
// procedure is called straight away.
LRESULT call_window(HWND h, UINT message, WPARAM wparam, LPARAM lparam) {
  std::shared_ptr<PlatWindow> keep;
  WNDPROC proc = nullptr;
  SUBCLASSPROC sub = nullptr;
  UINT_PTR sub_id = 0;
  uintptr_t sub_ref = 0;
  size_t sub_index = 0;
  {
    auto g = lock();
    // The shared pointer keeps the record's memory valid until the handler returns, even if the
    // handler destroys the window.
    keep = keep_locked(h);
    if (!keep) return 0;
    if (!keep->subclasses.empty()) {
      sub_index = keep->subclasses.size() - 1;
      // The fields are copied out below because the handler may change the list, which would
      // invalidate this reference.
      const Subclass& s = keep->subclasses[sub_index];
      sub = s.proc;
      sub_id = s.id;
      sub_ref = s.ref;
    } else {
      proc = keep->proc;
    }
  }
  if (sub != nullptr) {
    t_subclass_frames.push_back({h, sub_index});
    LRESULT r = sub(h, message, wparam, lparam, sub_id, sub_ref);
    t_subclass_frames.pop_back();
    return r;
  }
  return proc != nullptr ? proc(h, message, wparam, lparam) : 0;
}

}  // namespace ui

// Answers from the same constants the frame computation uses, so sizes that callers work out from
// the metrics agree with the model's frames. An index without a case gives 0.
int plat_system_metric(int index) {
  switch (index) {
    case SM_CXSCREEN:
      return kScreenWidth;
    case SM_CYSCREEN:
      return kScreenHeight;
    case SM_CXVSCROLL:
    case SM_CYHSCROLL:
      return 17;
    case SM_CYCAPTION:
      return kCaption;
    case SM_CXBORDER:
    case SM_CYBORDER:
      return kBorder;
    case SM_CXDLGFRAME:
    case SM_CYDLGFRAME:
      return kDlgFrame;
    case SM_CXICON:
    case SM_CYICON:
      return 32;
    case SM_CYMENU:
      return kMenuBar;
    case SM_CXFRAME:
    case SM_CYFRAME:
      return kThickFrame;
    case SM_CXEDGE:
    case SM_CYEDGE:
      return kEdge;
    case SM_CXSMICON:
    case SM_CYSMICON:
      return 16;
    default:
      return 0;
  }
}

HWND plat_create_window(uint32_t ex_style, const char* class_name, const char* title, uint32_t style, int32_t x,
                        int32_t y, int32_t width, int32_t height, HWND parent, HMENU menu_or_id, HINSTANCE instance,
                        void* param) {
  return create_window(ex_style, class_name, title, style, x, y, width, height, parent, menu_or_id, instance, param,
                       nullptr);
}

// Destroys a window with its owned windows and children. The lock is released around each round of
// messages and the subtree is read again afterwards. A window of another thread is refused; a call
// made while destruction is already under way returns true and does nothing.
bool plat_destroy_window(HWND window) {
  std::vector<HWND> owned;
  std::vector<HWND> tree;
  HWND focus_in_tree = nullptr;
  {
    auto g = lock();
    PlatWindow* w = live_locked(window);
    if (w == nullptr) return bad_window();
    if (not_own_window(w)) return plat_fail(ERROR_ACCESS_DENIED);
    if (w->destroying) return true;
    // Set before the first message, so a handler of WM_DESTROY that calls plat_destroy_window
    // again returns at the check above.
    w->destroying = true;
    w->style &= ~WS_VISIBLE;
    touch_locked(w);
    Model& m = model();
    // Owned windows are top-level and not in the child tree, so they are collected separately,
    // before the lock is released and the list can change.
    for (HWND t : m.top_level) {
      PlatWindow* o = live_locked(t);
      if (o != nullptr && o->owner == window) owned.push_back(t);
    }
    tree = subtree_locked(window);
    if (ThreadQueue* q = queue_of_locked(w->tid)) {
      // Remembered so the focus can be taken away while the window can still handle WM_KILLFOCUS.
      if (std::find(tree.begin(), tree.end(), q->focus) != tree.end()) focus_in_tree = q->focus;
    }
  }
  // Owned windows go first, while their owner still exists.
  for (HWND o : owned) plat_destroy_window(o);
  if (focus_in_tree != nullptr) plat_set_focus(nullptr);
  // WM_DESTROY parents first, WM_NCDESTROY children first.
  for (HWND h : tree) plat_send_message(h, WM_DESTROY, 0, 0);
  {
    auto g = lock();
    tree = subtree_locked(window);  // handlers may have added or removed children
  }
  for (auto it = tree.rbegin(); it != tree.rend(); ++it) plat_send_message(*it, WM_NCDESTROY, 0, 0);
  auto g = lock();
  // Read once more because WM_NCDESTROY handlers may have changed the children too; the records
  // removed must match the tree as it is now.
  tree = subtree_locked(window);
  forget_locked(tree);
  return true;
}

bool plat_is_window(HWND window) {
  auto g = lock();
  return live_locked(window) != nullptr;
}

// Negative indexes name fields of the record; the rest are offsets into the extra bytes. A result
// of 0 can be a real value or a failure, which the last error tells apart.
intptr_t plat_window_long(HWND window, int index) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) {
    bad_window();
    return 0;
  }
  switch (index) {
    case GWLP_WNDPROC:
      return reinterpret_cast<intptr_t>(w->proc);
    case GWLP_HINSTANCE:
      return reinterpret_cast<intptr_t>(w->instance);
    case GWLP_HWNDPARENT:
      return reinterpret_cast<intptr_t>(w->parent != nullptr ? w->parent : w->owner);
    case GWL_STYLE:
      // Goes through int32_t, so the sign is extended: a WS_POPUP style reads as a negative
      // number. Cast back to uint32_t before testing bits.
      return static_cast<int32_t>(w->style);
    case GWL_EXSTYLE:
      return static_cast<int32_t>(w->ex_style);
    case GWLP_USERDATA:
      return w->user_data;
    case GWLP_ID:
      return w->id;
    default:
      break;
  }
  // extra_value takes the lock itself and looks the window up again, so the lock is given back
  // first.
  g.unlock();
  return extra_value<intptr_t>(window, index, nullptr);
}

// Stores a new value and returns the old one. The fields are written as they are: no message is
// sent, and a changed style neither shows the window nor recomputes its frame.
intptr_t plat_set_window_long(HWND window, int index, intptr_t value) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) {
    bad_window();
    return 0;
  }
  intptr_t old = 0;
  switch (index) {
    case GWLP_WNDPROC:
      // A procedure runs in the window's own thread, so other threads may not replace it.
      if (not_own_window(w)) {
        plat_set_last_error(ERROR_ACCESS_DENIED);
        return 0;
      }
      old = reinterpret_cast<intptr_t>(w->proc);
      w->proc = reinterpret_cast<WNDPROC>(value);
      break;
    case GWLP_HINSTANCE:
      old = reinterpret_cast<intptr_t>(w->instance);
      w->instance = reinterpret_cast<HINSTANCE>(value);
      break;
    case GWLP_HWNDPARENT:
      old = reinterpret_cast<intptr_t>(w->parent != nullptr ? w->parent : w->owner);
      // A child keeps its parent; the value replaces the owner of a top-level window and is not
      // checked here.
      if (w->parent == nullptr) w->owner = reinterpret_cast<HWND>(value);
      break;
    case GWL_STYLE:
      old = static_cast<int32_t>(w->style);
      w->style = static_cast<uint32_t>(value);
      break;
    case GWL_EXSTYLE:
      old = static_cast<int32_t>(w->ex_style);
      w->ex_style = static_cast<uint32_t>(value);
      break;
    case GWLP_USERDATA:
      old = w->user_data;
      w->user_data = value;
      break;
    case GWLP_ID:
      old = w->id;
      w->id = value;
      break;
    default: {
      uint8_t* at = extra_at_locked(w, index, sizeof value);
      if (at == nullptr) return 0;
      std::memcpy(&old, at, sizeof old);
      std::memcpy(at, &value, sizeof value);
      break;
    }
  }
  touch_locked(w);
  // The old value may well be 0, so success clears the last error and lets a caller tell that from
  // a failure.
  plat_set_last_error(ERROR_SUCCESS);
  return old;
}

int32_t plat_window_long32(HWND window, int offset) { return extra_value<int32_t>(window, offset, nullptr); }

int32_t plat_set_window_long32(HWND window, int offset, int32_t value) {
  return extra_value<int32_t>(window, offset, &value);
}

int32_t plat_window_thread(HWND window) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  return w != nullptr ? w->tid : 0;
}

HWND plat_get_parent(HWND window) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) {
    bad_window();
    return nullptr;
  }
  return w->parent != nullptr ? w->parent : w->owner;
}

// Finds a relative from the order of the list the window stands in: its parent's children, or the
// top-level list. The ends of the list give null, and so does an unknown relation, with
// ERROR_INVALID_PARAMETER.
HWND plat_get_window(HWND window, UINT relation) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) {
    bad_window();
    return nullptr;
  }
  const std::vector<HWND>& sib = w->parent != nullptr ? w->parent->children : model().top_level;
  auto pos = std::find(sib.begin(), sib.end(), window);
  switch (relation) {
    case GW_CHILD:
      return w->children.empty() ? nullptr : w->children.front();
    case GW_OWNER:
      return w->owner;
    case GW_HWNDFIRST:
      return sib.empty() ? nullptr : sib.front();
    case GW_HWNDLAST:
      return sib.empty() ? nullptr : sib.back();
    case GW_HWNDNEXT:
      return pos == sib.end() || pos + 1 == sib.end() ? nullptr : *(pos + 1);
    case GW_HWNDPREV:
      return pos == sib.end() || pos == sib.begin() ? nullptr : *(pos - 1);
    default:
      plat_set_last_error(ERROR_INVALID_PARAMETER);
      return nullptr;
  }
}

// True for descendants at any depth, not for the window itself. Owners are not followed, so an
// owned dialog is no child of its owner.
bool plat_is_child(HWND parent, HWND window) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr || live_locked(parent) == nullptr) return false;
  for (PlatWindow* up = w->parent; up != nullptr; up = up->parent)
    if (up == parent) return true;
  return false;
}

// Copies at most max handles but returns the full count. A result above max tells the caller to
// come back with a larger buffer; with max 0, out is not touched.
size_t plat_top_windows(HWND* out, size_t max) {
  auto g = lock();
  const auto& tops = model().top_level;
  size_t n = std::min(max, tops.size());
  for (size_t i = 0; i < n; ++i) out[i] = tops[i];
  return tops.size();
}

// Goes through WM_SETTEXT so that controls and subclasses can react; a null text is sent as an
// empty one. The result is false when the handler answers 0.
bool plat_set_window_text(HWND window, const char* text) {
  if (!plat_is_window(window)) return bad_window();
  return plat_send_message(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text != nullptr ? text : "")) != 0;
}

int plat_get_window_text(HWND window, char* out, int size) {
  if (!plat_is_window(window)) {
    bad_window();
    return 0;
  }
  if (out == nullptr || size <= 0) return 0;
  // Ended before sending, so a handler that writes nothing leaves an empty string and not old
  // bytes.
  out[0] = '\0';
  return static_cast<int>(
      plat_send_message(window, WM_GETTEXT, static_cast<WPARAM>(size), reinterpret_cast<LPARAM>(out)));
}

int plat_get_window_text_length(HWND window) {
  if (!plat_is_window(window)) {
    bad_window();
    return 0;
  }
  return static_cast<int>(plat_send_message(window, WM_GETTEXTLENGTH, 0, 0));
}

// Reads the stored text without a message, so a handler that answers WM_GETTEXT with other text is
// not asked.
std::string plat_window_text(HWND window) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  return w != nullptr ? w->text : std::string();
}

// Shows or hides a window and, for a top-level one, applies the placement the command names.
// Returns whether the window was visible before, not whether the call worked. Order:
// WM_SHOWWINDOW, the change of state, WM_SIZE and WM_MOVE, the paint request, then activation.
bool plat_show_window(HWND window, int command) {
  bool was = false;
  bool top = false;
  bool sized = false;
  {
    auto g = lock();
    PlatWindow* w = live_locked(window);
    if (w == nullptr) return bad_window();
    was = (w->style & WS_VISIBLE) != 0;
    top = w->parent == nullptr;
  }
  bool show = command != SW_HIDE;
  // Sent before the style changes, so the handler still sees the old visibility, and not sent when
  // nothing changes.
  if (show != was) plat_send_message(window, WM_SHOWWINDOW, show ? 1 : 0, 0);
  {
    auto g = lock();
    PlatWindow* w = live_locked(window);
    // Looked up again because the WM_SHOWWINDOW handler may have destroyed the window.
    if (w == nullptr) return was;
    if (show) {
      w->style |= WS_VISIBLE;
    } else {
      w->style &= ~WS_VISIBLE;
    }
    if (top) {
      switch (command) {
        case SW_SHOWMAXIMIZED:
          if (!w->maximized) {
            // From a minimised state the saved rectangle is older and still the right one, so it
            // is not overwritten.
            if (!w->minimized) w->normal = w->rect;
            w->maximized = true;
            w->minimized = false;
            w->rect = {0, 0, kScreenWidth, kScreenHeight};
            w->style |= WS_MAXIMIZE;
            sized = true;
          }
          break;
        case SW_MINIMIZE:
        case SW_SHOWMINIMIZED:
        case SW_SHOWMINNOACTIVE:
          if (!w->minimized) {
            // A maximised window has its normal rectangle saved already; saving again would store
            // the full screen as the normal size.
            if (!w->maximized) w->normal = w->rect;
            w->minimized = true;
            w->style |= WS_MINIMIZE;
            sized = true;
          }
          break;
        case SW_RESTORE:
        case SW_SHOWNORMAL:
          if (w->maximized || w->minimized) {
            w->maximized = w->minimized = false;
            w->style &= ~(WS_MAXIMIZE | WS_MINIMIZE);
            w->rect = w->normal;
            sized = true;
          }
          break;
        default:
          break;
      }
    }
    touch_locked(w);
  }
  if (sized) send_size_move(window, true, true);
  // A window that comes into view is painted, as on Windows.
  if (show && !was) plat_invalidate_rect(window, nullptr, true);
  // The commands that show without activating, and SW_HIDE, are left out.
  bool activate = command == SW_SHOW || command == SW_SHOWNORMAL || command == SW_RESTORE ||
                  command == SW_SHOWMAXIMIZED || command == SW_SHOWDEFAULT;
  // plat_set_active_window works on the calling thread's queue and refuses other threads' windows,
  // so it is not tried for those.
  if (top && activate && plat_window_thread(window) == self_tid()) plat_set_active_window(window);
  return was;
}

// A visible window inside a hidden parent counts as hidden, so the style is checked up the whole
// parent chain.
bool plat_is_window_visible(HWND window) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) return false;
  for (; w != nullptr; w = w->parent)
    if ((w->style & WS_VISIBLE) == 0) return false;
  return true;
}

// Returns whether the window was disabled before. Asking for the state it already has sends no
// WM_ENABLE.
bool plat_enable_window(HWND window, bool enable) {
  bool was_disabled = false;
  bool drop_focus = false;
  {
    auto g = lock();
    PlatWindow* w = live_locked(window);
    if (w == nullptr) return bad_window();
    was_disabled = (w->style & WS_DISABLED) != 0;
    if (was_disabled == !enable) return was_disabled;
    if (enable) {
      w->style &= ~WS_DISABLED;
    } else {
      w->style |= WS_DISABLED;
      ThreadQueue* q = queue_of_locked(w->tid);
      // A disabled window must not keep the keyboard. plat_set_focus changes the calling thread's
      // queue, so the focus is dropped just for a window of this thread.
      drop_focus = q != nullptr && q->focus == window && w->tid == self_tid();
    }
    touch_locked(w);
  }
  if (drop_focus) plat_set_focus(nullptr);
  plat_send_message(window, WM_ENABLE, enable ? 1 : 0, 0);
  return was_disabled;
}

bool plat_is_window_enabled(HWND window) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  return w != nullptr && (w->style & WS_DISABLED) == 0;
}

bool plat_is_zoomed(HWND window) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  return w != nullptr && w->maximized;
}

bool plat_is_iconic(HWND window) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  return w != nullptr && w->minimized;
}

// Moves the keyboard focus within the calling thread and returns the window that had it. Null can
// mean that no window had it or that the call failed. The window's top-level window is activated
// first if it is not active yet.
HWND plat_set_focus(HWND window) {
  HWND old = nullptr;
  HWND top = nullptr;
  {
    auto g = lock();
    ThreadQueue* q = self_queue_locked();
    if (q == nullptr) return nullptr;
    old = q->focus;
    if (window != nullptr) {
      PlatWindow* w = own_window_locked(window);
      if (w == nullptr) return nullptr;
      // A disabled ancestor blocks the focus as well, so a control in a disabled dialog cannot
      // take it.
      for (PlatWindow* up = w; up != nullptr; up = up->parent) {
        if ((up->style & WS_DISABLED) != 0) {
          plat_set_last_error(ERROR_ACCESS_DENIED);
          return nullptr;
        }
      }
      top = top_level_of_locked(w);
      if (q->active == top) top = nullptr;
    }
    if (old == window) return old;
  }
  // Sends WM_ACTIVATE, whose default handling calls plat_set_focus for the top-level window. That
  // inner call finds the window active already and does not activate again.
  if (top != nullptr) plat_set_active_window(top);
  {
    auto g = lock();
    ThreadQueue* q = self_queue_locked();
    // Read anew, since activation may have moved the focus meanwhile. WM_KILLFOCUS must go to the
    // window that has it now.
    old = q->focus;
    if (old == window) return old;
    q->focus = window;
    touch_locked(live_locked(old));
    touch_locked(live_locked(window));
  }
  if (old != nullptr) call_window(old, WM_KILLFOCUS, reinterpret_cast<WPARAM>(window), 0);
  if (window != nullptr) call_window(window, WM_SETFOCUS, reinterpret_cast<WPARAM>(old), 0);
  return old;
}

HWND plat_get_focus() {
  auto g = lock();
  ThreadQueue* q = self_queue_locked();
  return q != nullptr ? q->focus : nullptr;
}

// Activates the top-level window above the one given, or none for null. The queue is changed
// before the messages go out, so a handler that asks already gets the new active window.
HWND plat_set_active_window(HWND window) {
  HWND old = nullptr;
  {
    auto g = lock();
    ThreadQueue* q = self_queue_locked();
    if (q == nullptr) return nullptr;
    if (window != nullptr) {
      PlatWindow* w = own_window_locked(window);
      if (w == nullptr) return nullptr;
      window = top_level_of_locked(w);
    }
    old = q->active;
    if (old == window) return old;
    q->active = window;
  }
  // The old window is told first. lParam names the other side of the change in both messages.
  if (old != nullptr) call_window(old, WM_ACTIVATE, WA_INACTIVE, reinterpret_cast<LPARAM>(window));
  if (window != nullptr) call_window(window, WM_ACTIVATE, WA_ACTIVE, reinterpret_cast<LPARAM>(old));
  return old;
}

HWND plat_get_active_window() {
  auto g = lock();
  ThreadQueue* q = self_queue_locked();
  return q != nullptr ? q->active : nullptr;
}

// Activation is tied to the calling thread, so a live window of another thread gives true without
// a change to the active window.
bool plat_set_foreground_window(HWND window) {
  if (!plat_is_window(window)) return bad_window();
  if (plat_window_thread(window) == self_tid()) plat_set_active_window(window);
  return true;
}

// Returns the previous holder; null also stands for failure. The old holder hears of its loss
// after the queue has changed, and not at all when it takes the capture again.
HWND plat_set_capture(HWND window) {
  HWND old = nullptr;
  {
    auto g = lock();
    ThreadQueue* q = self_queue_locked();
    if (q == nullptr) return nullptr;
    if (window != nullptr) {
      PlatWindow* w = own_window_locked(window);
      if (w == nullptr) return nullptr;
    }
    old = q->capture;
    q->capture = window;
  }
  if (old != nullptr && old != window) call_window(old, WM_CAPTURECHANGED, 0, reinterpret_cast<LPARAM>(window));
  return old;
}

bool plat_release_capture() {
  plat_set_capture(nullptr);
  return true;
}

HWND plat_get_capture() {
  auto g = lock();
  ThreadQueue* q = self_queue_locked();
  return q != nullptr ? q->capture : nullptr;
}

bool plat_cursor_pos(POINT& out) {
  auto g = lock();
  out = model().cursor;
  return true;
}

void plat_set_cursor_pos(int32_t x, int32_t y) {
  auto g = lock();
  model().cursor = {x, y};
}

// Changes position and size in one step. The place in the window order is not touched, so
// SWP_NOZORDER makes no difference here. A child's coordinates are relative to its parent's client
// area.
bool plat_set_window_pos(HWND window, HWND /*hwnd_after*/, int32_t x, int32_t y, int32_t width, int32_t height,
                         UINT flags) {
  bool moved = false;
  bool sized = false;
  {
    auto g = lock();
    PlatWindow* w = live_locked(window);
    if (w == nullptr) return bad_window();
    RECT r = w->rect;
    if ((flags & SWP_NOMOVE) == 0) {
      moved = x != r.left || y != r.top;
      int32_t cw = r.right - r.left;
      int32_t ch = r.bottom - r.top;
      // Moving keeps the old size; the size block below then replaces it if a size was asked for.
      r = {x, y, x + cw, y + ch};
    }
    if ((flags & SWP_NOSIZE) == 0) {
      width = std::max(0, width);
      height = std::max(0, height);
      sized = width != r.right - r.left || height != r.bottom - r.top;
      r.right = r.left + width;
      r.bottom = r.top + height;
    }
    w->rect = r;
    // The normal rectangle follows the window just in the normal state, so moving a maximised
    // window does not lose the place it will return to.
    if (!w->maximized && !w->minimized) w->normal = r;
    touch_locked(w);
  }
  if ((flags & SWP_SHOWWINDOW) != 0) plat_show_window(window, SW_SHOWNA);
  if ((flags & SWP_HIDEWINDOW) != 0) plat_show_window(window, SW_HIDE);
  // Reports just what really changed; a call with the same rectangle sends neither message.
  if (moved || sized) send_size_move(window, moved, sized);
  return true;
}

bool plat_move_window(HWND window, int32_t x, int32_t y, int32_t width, int32_t height, bool repaint) {
  bool ok = plat_set_window_pos(window, nullptr, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
  if (ok && repaint) plat_invalidate_rect(window, nullptr, true);
  return ok;
}

// Children have no separate normal rectangle to return to, so their current one is reported.
bool plat_get_window_placement(HWND window, WINDOWPLACEMENT& out) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) return bad_window();
  out.length = sizeof(WINDOWPLACEMENT);
  out.flags = 0;
  out.showCmd = w->minimized ? SW_SHOWMINIMIZED : (w->maximized ? SW_SHOWMAXIMIZED : SW_SHOWNORMAL);
  out.ptMinPosition = {-1, -1};
  out.ptMaxPosition = {-1, -1};
  out.rcNormalPosition = w->parent == nullptr ? w->normal : w->rect;
  return true;
}

// Checks the record before changing anything, then stores the normal rectangle and lets
// plat_show_window apply showCmd.
bool plat_set_window_placement(HWND window, const WINDOWPLACEMENT& in) {
  if (in.length != sizeof(WINDOWPLACEMENT)) return plat_fail(ERROR_INVALID_PARAMETER);
  {
    auto g = lock();
    PlatWindow* w = live_locked(window);
    if (w == nullptr) return bad_window();
    const RECT& r = in.rcNormalPosition;
    if (r.right < r.left || r.bottom < r.top) return plat_fail(ERROR_INVALID_PARAMETER);
    w->normal = r;
    // A maximised or minimised window keeps its current rectangle for now; if showCmd restores it,
    // plat_show_window copies the normal rectangle set above.
    if (!w->maximized && !w->minimized) w->rect = r;
    touch_locked(w);
  }
  send_size_move(window, true, true);
  plat_show_window(window, static_cast<int>(in.showCmd));
  return true;
}

// Converts points between the client areas of two windows; a null window means screen coordinates,
// with origin 0, 0. Both windows are checked before a point is changed.
bool plat_map_window_points(HWND from, HWND to, POINT* points, size_t count) {
  auto g = lock();
  POINT a{0, 0};
  POINT b{0, 0};
  if (from != nullptr) {
    PlatWindow* w = live_locked(from);
    if (w == nullptr) return bad_window();
    a = client_origin_locked(w);
  }
  if (to != nullptr) {
    PlatWindow* w = live_locked(to);
    if (w == nullptr) return bad_window();
    b = client_origin_locked(w);
  }
  for (size_t i = 0; i < count; ++i) {
    // Adds the source origin and takes off the target's. With origins (100, 50) and (30, 20), the
    // point (5, 5) becomes (75, 35).
    points[i].x += a.x - b.x;
    points[i].y += a.y - b.y;
  }
  return true;
}

// Looks one level down: gives the first visible child at a client point, the parent itself when no
// child is there, and null when the point is outside the client area. Disabled children are found
// too.
HWND plat_child_window_from_point(HWND parent, POINT point) {
  auto g = lock();
  PlatWindow* p = live_locked(parent);
  if (p == nullptr) return nullptr;
  RECT cr{0, 0, p->rect.right - p->rect.left - p->frame.left - p->frame.right,
          p->rect.bottom - p->rect.top - p->frame.top - p->frame.bottom};
  // Right and bottom edges do not belong to the area, so an empty client area contains no point.
  if (point.x < cr.left || point.y < cr.top || point.x >= cr.right || point.y >= cr.bottom) return nullptr;
  for (HWND c : p->children) {
    PlatWindow* w = live_locked(c);
    if (w == nullptr || (w->style & WS_VISIBLE) == 0) continue;
    if (point.x >= w->rect.left && point.x < w->rect.right && point.y >= w->rect.top && point.y < w->rect.bottom)
      return c;
  }
  return parent;
}

HWND plat_window_from_point(POINT screen) {
  HWND found = nullptr;
  {
    auto g = lock();
    const auto& tops = model().top_level;
    // Searched from the back of the list, where create_window appends, so of two overlapping
    // windows the later entry is found.
    for (auto it = tops.rbegin(); it != tops.rend() && found == nullptr; ++it) {
      PlatWindow* w = live_locked(*it);
      if (w == nullptr || (w->style & WS_VISIBLE) == 0) continue;
      if (screen.x >= w->rect.left && screen.x < w->rect.right && screen.y >= w->rect.top && screen.y < w->rect.bottom)
        found = *it;
    }
  }
  // Goes down one child level per round, converting the screen point to the client area of the
  // window found so far. It ends when no child is hit; a point on the frame therefore gives the
  // window itself.
  while (found != nullptr) {
    POINT p = screen;
    plat_screen_to_client(found, p);
    HWND c = plat_child_window_from_point(found, p);
    if (c == nullptr || c == found) break;
    found = c;
  }
  return found;
}

// Marks the whole window for painting, whatever rectangle is given. Nothing is painted here: the
// QS_PAINT bit is raised in the queue of the window's thread.
bool plat_invalidate_rect(HWND window, const RECT* /*rect*/, bool erase) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) return bad_window();
  w->needs_paint = true;
  // A request to erase stays until the next paint; a later call with erase false does not withdraw
  // it.
  w->erase = w->erase || erase;
  touch_locked(w);
  if (ThreadQueue* q = queue_of_locked(w->tid)) {
    q->fresh |= QS_PAINT;
    ring_locked(q);
  }
  return true;
}

// Withdraws the paint request for the whole window, erasing included.
bool plat_validate_rect(HWND window, const RECT* /*rect*/) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) return bad_window();
  w->needs_paint = false;
  w->erase = false;
  return true;
}

// Sends WM_PAINT at once if the window is visible and marked; otherwise it does nothing and still
// returns true.
bool plat_update_window(HWND window) {
  bool paint = false;
  {
    auto g = lock();
    PlatWindow* w = live_locked(window);
    if (w == nullptr) return bad_window();
    paint = w->needs_paint && (w->style & WS_VISIBLE) != 0;
  }
  if (paint) plat_send_message(window, WM_PAINT, 0, 0);
  return true;
}

// Starts a paint: takes the marks off the record, fetches a device context and lets the window
// erase its background. Pair a non-null result with plat_end_paint, which gives the context back.
HDC plat_begin_paint(HWND window, PAINTSTRUCT& ps) {
  bool erase = false;
  RECT client{};
  {
    auto g = lock();
    PlatWindow* w = live_locked(window);
    if (w == nullptr) {
      bad_window();
      return nullptr;
    }
    erase = w->erase;
    // Cleared at the start, so an invalidation made while painting leads to another paint and is
    // not lost.
    w->needs_paint = false;
    w->erase = false;
    // What the last paint drew is drawn anew.
    if (!w->pictures.empty()) {
      w->pictures.clear();
      touch_locked(w);
    }
  }
  plat_client_rect(window, client);
  HDC dc = plat_get_dc(window);
  ps = {};
  ps.hdc = dc;
  ps.rcPaint = client;
  ps.fErase = erase ? 1 : 0;
  // A handler that answers nonzero has erased the background, which makes fErase 0; after an
  // answer of 0 the flag stays 1 for the painter.
  if (erase && dc != nullptr) ps.fErase = call_window(window, WM_ERASEBKGND, reinterpret_cast<WPARAM>(dc), 0) == 0;
  return dc;
}

bool plat_end_paint(HWND window, const PAINTSTRUCT& ps) { return plat_release_dc(window, ps.hdc); }

// The update area is the whole client area or nothing, because invalidation keeps no rectangle. A
// null out just asks whether a paint is pending.
bool plat_get_update_rect(HWND window, RECT* out) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) return bad_window();
  if (out != nullptr) {
    *out = {0, 0, 0, 0};
    if (w->needs_paint)
      *out = {0, 0, w->rect.right - w->rect.left - w->frame.left - w->frame.right,
              w->rect.bottom - w->rect.top - w->frame.top - w->frame.bottom};
  }
  return w->needs_paint;
}

// Handles what a window procedure passes on: text, font and icons are kept in the record, system
// commands become calls on the window, and some input messages go up to the parent. Each case
// takes the lock briefly and releases it before sending. Other messages answer 0.
LRESULT plat_def_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_NCCREATE: {
      const auto* cs = reinterpret_cast<const CREATESTRUCTA*>(lparam);
      auto g = lock();
      PlatWindow* w = live_locked(window);
      // A title below 0x10000 is a resource number; reading it as a string would read from an
      // address that is none.
      if (w != nullptr && cs != nullptr && cs->lpszName != nullptr && !IS_INTRESOURCE(cs->lpszName))
        w->text = cs->lpszName;
      return 1;
    }
    case WM_SETTEXT: {
      auto g = lock();
      PlatWindow* w = live_locked(window);
      if (w == nullptr) return 0;
      const char* t = reinterpret_cast<const char*>(lparam);
      w->text = t != nullptr ? t : "";
      touch_locked(w);
      return 1;
    }
    case WM_GETTEXT: {
      auto g = lock();
      PlatWindow* w = live_locked(window);
      if (w == nullptr || wparam == 0) return 0;
      // The size is limited to what an int can hold before the cast, which could otherwise turn a
      // huge size negative.
      return copy_text_out(w->text, reinterpret_cast<char*>(lparam),
                           static_cast<int>(std::min<WPARAM>(wparam, INT32_MAX)));
    }
    case WM_GETTEXTLENGTH: {
      auto g = lock();
      PlatWindow* w = live_locked(window);
      return w == nullptr ? 0 : static_cast<LRESULT>(w->text.size());
    }
    case WM_SETFONT: {
      {
        auto g = lock();
        PlatWindow* w = live_locked(window);
        if (w == nullptr) return 0;
        w->font = reinterpret_cast<HFONT>(wparam);
        touch_locked(w);
      }
      // Done after the lock is released, since plat_invalidate_rect takes it itself.
      if (LOWORD(static_cast<uintptr_t>(lparam)) != 0) plat_invalidate_rect(window, nullptr, true);
      return 0;
    }
    case WM_GETFONT: {
      auto g = lock();
      PlatWindow* w = live_locked(window);
      return w == nullptr ? 0 : reinterpret_cast<LRESULT>(w->font);
    }
    case WM_SETICON: {
      auto g = lock();
      PlatWindow* w = live_locked(window);
      if (w == nullptr) return 0;
      HICON& slot = w->icons[wparam == ICON_BIG ? 1 : 0];
      HICON old = slot;
      slot = reinterpret_cast<HICON>(lparam);
      touch_locked(w);
      return reinterpret_cast<LRESULT>(old);
    }
    case WM_GETICON: {
      auto g = lock();
      PlatWindow* w = live_locked(window);
      return w == nullptr ? 0 : reinterpret_cast<LRESULT>(w->icons[wparam == ICON_BIG ? 1 : 0]);
    }
    case WM_CLOSE:
      // A window that wants to ask before closing must handle WM_CLOSE and not pass it on.
      plat_destroy_window(window);
      return 0;
    case WM_MOUSEWHEEL:
    case WM_MOUSEHWHEEL: {
      // A window that does not scroll with the wheel passes it on.
      HWND parent = nullptr;
      {
        auto g = lock();
        PlatWindow* w = live_locked(window);
        if (w != nullptr && w->parent != nullptr) parent = w->parent;
      }
      return parent != nullptr ? plat_send_message(parent, message, wparam, lparam) : 0;
    }
    case WM_SYSCOMMAND:
      // The low four bits may carry extra data and are masked off: 0xF063 still closes the window.
      switch (wparam & 0xFFF0) {
        case SC_CLOSE:
          // Goes through WM_CLOSE instead of destroying directly, so the window or a subclass can
          // refuse.
          call_window(window, WM_CLOSE, 0, 0);
          break;
        case SC_MAXIMIZE:
          plat_show_window(window, SW_SHOWMAXIMIZED);
          break;
        case SC_MINIMIZE:
          plat_show_window(window, SW_MINIMIZE);
          break;
        case SC_RESTORE:
          plat_show_window(window, SW_RESTORE);
          break;
        default:
          break;
      }
      return 0;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      // Beginning the paint is enough to remove the paint mark; without it a window that ignores
      // WM_PAINT would stay marked.
      if (plat_begin_paint(window, ps) != nullptr) plat_end_paint(window, ps);
      return 0;
    }
    case WM_ERASEBKGND:
      return 1;
    case WM_NCHITTEST:
      return HTCLIENT;
    case WM_SETCURSOR: {
      HWND parent = nullptr;
      {
        auto g = lock();
        PlatWindow* w = live_locked(window);
        if (w != nullptr) parent = w->parent;
      }
      return parent != nullptr ? plat_send_message(parent, WM_SETCURSOR, wparam, lparam) : 0;
    }
    case WM_MOUSEACTIVATE:
      return 1;  // MA_ACTIVATE
    case WM_RBUTTONUP: {
      POINT p{GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
      plat_client_to_screen(window, p);
      // Turns the click into a menu request: the position changes from client to screen
      // coordinates, and wParam names the window clicked. The request climbs from parent to parent
      // until one handles it.
      call_window(window, WM_CONTEXTMENU, reinterpret_cast<WPARAM>(window), POINT_LPARAM(p.x, p.y));
      return 0;
    }
    case WM_CONTEXTMENU: {
      HWND parent = nullptr;
      {
        auto g = lock();
        PlatWindow* w = live_locked(window);
        if (w != nullptr) parent = w->parent;
      }
      if (parent != nullptr) plat_send_message(parent, WM_CONTEXTMENU, wparam, lparam);
      return 0;
    }
    case WM_ACTIVATE:
      // The high word of wParam can hold more than the activation kind, so just the low word is
      // compared. A minimised window does not take the focus.
      if (LOWORD(wparam) != WA_INACTIVE && !plat_is_iconic(window)) plat_set_focus(window);
      return 0;
    default:
      return 0;
  }
}

LRESULT plat_call_window_proc(WNDPROC proc, HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  return proc != nullptr ? proc(window, message, wparam, lparam) : 0;
}

// Adds a procedure at the end of the list, which call_window runs first. The pair of procedure and
// id identifies an entry: setting it again replaces its data and keeps its place in the chain.
bool plat_set_window_subclass(HWND window, SUBCLASSPROC proc, UINT_PTR id, uintptr_t ref_data) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) return bad_window();
  if (proc == nullptr) return plat_fail(ERROR_INVALID_PARAMETER);
  if (not_own_window(w)) return plat_fail(ERROR_ACCESS_DENIED);
  for (Subclass& s : w->subclasses) {
    if (s.proc == proc && s.id == id) {
      s.ref = ref_data;
      return true;
    }
  }
  w->subclasses.push_back({proc, id, ref_data});
  return true;
}

// May be called from inside a running subclass procedure, the one being removed included, because
// the running frames are adjusted below.
bool plat_remove_window_subclass(HWND window, SUBCLASSPROC proc, UINT_PTR id) {
  auto g = lock();
  PlatWindow* w = live_locked(window);
  if (w == nullptr) return bad_window();
  if (not_own_window(w)) return plat_fail(ERROR_ACCESS_DENIED);
  auto it = std::find_if(w->subclasses.begin(), w->subclasses.end(),
                         [&](const Subclass& s) { return s.proc == proc && s.id == id; });
  if (it == w->subclasses.end()) return plat_fail(ERROR_INVALID_PARAMETER);
  size_t removed = static_cast<size_t>(it - w->subclasses.begin());
  w->subclasses.erase(it);
  // Calls running further in the chain continue with the ones below it.
  for (SubclassFrame& f : t_subclass_frames)
    if (f.window == window && f.index > removed) --f.index;
  return true;
}

// Passes a message to the next procedure down the chain from inside a subclass procedure. With
// entries 0, 1 and 2, call_window starts 2, its call here runs 1, then 0, and the last call
// reaches the window procedure. Called outside such a procedure, it goes straight to the window
// procedure.
LRESULT plat_def_subclass_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  size_t index = SIZE_MAX;
  // Searched from the innermost frame, because handlers can nest: the same window may be handling
  // several messages at once, and the caller is the latest of them.
  for (auto it = t_subclass_frames.rbegin(); it != t_subclass_frames.rend(); ++it) {
    if (it->window == window) {
      index = it->index;
      break;
    }
  }
  SUBCLASSPROC sub = nullptr;
  UINT_PTR sub_id = 0;
  uintptr_t sub_ref = 0;
  WNDPROC proc = nullptr;
  std::shared_ptr<PlatWindow> keep;
  {
    auto g = lock();
    keep = keep_locked(window);
    if (!keep) return 0;
    // Index 0 has no entry below it, so the window procedure follows. The min keeps the index
    // inside a list that became shorter while the caller ran.
    size_t next = index == SIZE_MAX || index == 0 ? SIZE_MAX : std::min(index - 1, keep->subclasses.size() - 1);
    if (next != SIZE_MAX && !keep->subclasses.empty()) {
      index = next;
      sub = keep->subclasses[next].proc;
      sub_id = keep->subclasses[next].id;
      sub_ref = keep->subclasses[next].ref;
    } else {
      proc = keep->proc;
    }
  }
  if (sub != nullptr) {
    // Pushed with the lower index, so a further call from that procedure continues from there and
    // not from the top again.
    t_subclass_frames.push_back({window, index});
    LRESULT r = sub(window, message, wparam, lparam, sub_id, sub_ref);
    t_subclass_frames.pop_back();
    return r;
  }
  return proc != nullptr ? proc(window, message, wparam, lparam) : 0;
}

}  // namespace vorn::plat
