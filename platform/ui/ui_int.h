// Inside the window model only: the records behind the handles, the
// per-thread queue and the one lock that guards them.
//
// Locking: one process-wide mutex (ui::lock()) guards every record here:
// windows, classes, queues, menus, hooks, accelerator tables and the
// controls' states. It is held only for short reads and changes; nothing is
// called out (a window or dialog procedure, a hook, a timer procedure, a
// sort callback, a message sent) while it is held. Code that must call out
// copies what it needs, drops the lock, calls, and takes it again, finding
// its records anew (they may have gone meanwhile).
//
// Lifetime: a window record is shared (std::shared_ptr). The table of live
// windows holds one reference; every call into a window's procedure holds
// another for the length of the call, so a procedure that destroys its own
// window (EndDialog, DestroyWindow) returns into a record that still exists
// but is no longer live. Handles are checked against the table of live
// windows before any use.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/kobj/plat_handover.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_observer.h"
#include "platform/ui/ui_types.h"
#include "platform/ui/ui_window.h"

namespace vorn {

struct PlatFont {
  int32_t char_width;
  int32_t height;
};

struct PlatDc {
  PlatWindow* window;
  PlatFont* font;
};

namespace plat::ui {

struct WndClass;
struct ThreadQueue;

// What a control keeps beyond the window record (ui_controls.cpp and the
// control modules). The kind tells which record a procedure finds.
enum class ControlKind { Button, Static, Edit, ListBox, ComboBox, ListView, Header, Tab, StatusBar, Tooltip };
struct ControlState {
  explicit ControlState(ControlKind k) : kind(k) {}
  virtual ~ControlState() = default;
  ControlKind kind;
};

// A dialog's own data (ui_dialog.cpp).
struct DialogInfo {
  DLGPROC proc = nullptr;
  HWND owner = nullptr;         // a modal dialog's owner
  bool owner_disabled = false;  // the modal loop disabled the owner and owes it enabling
  bool modal = false;
  bool ended = false;
  INT_PTR result = 0;
  UINT default_id = IDOK;
  HWND saved_focus = nullptr;
  int point_size = 0;  // of the template's font, 0 without one
  // Set by dialogs of the model that read script entries of their own (the
  // file dialogs): rewrites an entry into steps, and plays a folder step.
  void (*entry_filter)(std::string& entry) = nullptr;
  void (*folder_step)(HWND dialog, const std::string& path) = nullptr;
};

struct Subclass {
  SUBCLASSPROC proc;
  UINT_PTR id;
  uintptr_t ref;
};

// One of a window's standard scroll bars (ui_scroll.h).
struct ScrollBar {
  int32_t min = 0;
  int32_t max = 0;
  uint32_t page = 0;
  int32_t pos = 0;
  bool shown = false;
};

}  // namespace plat::ui

struct PlatWindow {
  // Geometry (plat_window.h).
  PlatWindow* parent = nullptr;  // the parent of a child window
  RECT rect{};                   // in the parent's client coordinates, or the screen's
  RECT frame{};                  // border widths
  PlatFont* font = nullptr;
  // Identity.
  plat::ui::WndClass* cls = nullptr;
  WNDPROC proc = nullptr;
  uint32_t style = 0;
  uint32_t ex_style = 0;
  std::string text;
  intptr_t id = 0;  // control id of a child
  HWND owner = nullptr;
  HINSTANCE instance = nullptr;
  intptr_t user_data = 0;
  std::vector<uint8_t> extra;
  int32_t tid = 0;
  HMENU menu = nullptr;        // menu bar of a top-level window
  std::vector<HWND> children;  // in creation order (the tab order)
  HICON icons[2] = {nullptr, nullptr};
  // State.
  bool live = true;
  bool destroying = false;
  bool needs_paint = false;
  bool erase = false;
  bool maximized = false;
  bool minimized = false;
  RECT normal{};  // the restored rectangle of a top-level window
  uint64_t generation = 0;
  std::vector<plat::ui::Subclass> subclasses;  // oldest first
  plat::ui::ScrollBar bars[2];                 // SB_HORZ, SB_VERT
  // A change of its frame that the user made on a display, waiting to be
  // applied on the window's thread (ui_input_frame).
  bool frame_input = false;
  RECT frame_input_rect{};
  int frame_input_show = 0;
  // The pictures its last paint drew (plat_draw_picture), for a renderer.
  std::vector<plat::UiPicture> pictures;
  std::unique_ptr<plat::ui::DialogInfo> dialog;
  std::unique_ptr<plat::ui::ControlState> control;
};

struct MenuItem {
  UINT type = 0;   // MFT_* bits
  UINT state = 0;  // MFS_* bits
  UINT id = 0;
  HMENU submenu = nullptr;
  std::string text;
  uintptr_t data = 0;
};

struct PlatMenu {
  bool popup = false;
  std::vector<MenuItem> items;
  HWND window = nullptr;  // the window whose menu bar this is
};

struct PlatAccel {
  std::vector<plat::ACCEL> entries;
};

struct PlatHook {
  int kind;
  HOOKPROC proc;
  int32_t tid;  // 0: every thread
};

namespace plat::ui {

struct WndClass {
  std::string name;
  ATOM atom = 0;
  HINSTANCE instance = nullptr;
  bool system = false;
  UINT style = 0;
  WNDPROC proc = nullptr;
  int32_t cls_extra = 0;
  int32_t wnd_extra = 0;
  HICON icon = nullptr;
  HICON icon_small = nullptr;
  HCURSOR cursor = nullptr;
  HBRUSH background = nullptr;
  std::string menu_name;
  size_t windows = 0;  // live windows of the class
};

struct Timer {
  HWND window;
  UINT_PTR id;
  uint32_t period;
  TIMERPROC proc;
  int64_t due;  // model clock, milliseconds
};

// A message sent to a window of another thread, waiting for its answer.
struct SentMessage {
  HWND window;
  UINT message;
  WPARAM wparam;
  LPARAM lparam;
  LRESULT result = 0;
  bool done = false;
  uint64_t sender_token = 0;  // doorbell of the sending thread
};

struct ThreadQueue {
  int32_t tid = 0;
  kobj::Bell bell;                         // rung by every post, send and input
  PlatObjectHandle bell_handle = nullptr;  // the bell as a handle for plat_wait
  std::deque<MSG> posted;
  std::deque<MSG> input;
  std::deque<std::shared_ptr<SentMessage>> sent;
  bool quit = false;
  int quit_code = 0;
  std::vector<Timer> timers;
  UINT_PTR next_thread_timer = 1;
  UINT fresh = 0;         // QS_* bits that arrived since the last look
  int64_t last_look = 0;  // model clock of the last look
  HWND focus = nullptr;
  HWND active = nullptr;
  HWND capture = nullptr;
  int in_send = 0;  // depth of deliveries of other threads' sends
  bool alive = true;
  HMENU popup = nullptr;  // the pop-up menu being tracked, waiting for an answer
  HWND popup_owner = nullptr;
  POINT popup_pt{0, 0};
};

struct Model {
  std::mutex mu;
  std::unordered_map<HWND, std::shared_ptr<PlatWindow>> windows;
  std::vector<HWND> top_level;  // creation order
  std::vector<std::unique_ptr<WndClass>> classes;
  ATOM next_atom = 0xC000;
  std::unordered_map<int32_t, std::shared_ptr<ThreadQueue>> queues;
  std::unordered_map<HMENU, std::unique_ptr<PlatMenu>> menus;
  std::unordered_map<HACCEL, std::unique_ptr<PlatAccel>> accels;
  std::vector<std::unique_ptr<PlatHook>> hooks;  // oldest first
  std::unordered_map<PlatDc*, std::unique_ptr<PlatDc>> dcs;
  std::set<int> keys_down;
  bool clipboard_open = false;
  std::unordered_map<uint32_t, std::string> clipboard;
  POINT cursor{0, 0};
  uint64_t generation = 0;
  bool logging = false;
  std::vector<UiEvent> log;
  UiObserver observer{nullptr, nullptr};  // a renderer's (ui_observer.h); none when headless
};

// Appends an event to the drivers' log when it runs (lock held).
void log_locked(UiEvent e);

Model& model();
// The model lock (see the top of this file).
std::unique_lock<std::mutex> lock();

// The live window behind a handle, or null (caller holds the lock).
PlatWindow* live_locked(HWND w);
// A reference that keeps the record of a live window (lock held).
std::shared_ptr<PlatWindow> keep_locked(HWND w);
// Records a change of a window's state: its generation and the model's move
// on, and the observer hears of it (lock held).
void touch_locked(PlatWindow* w);
// Tells the observer, when one is attached, of a change (lock held).
void observe_locked(HWND w, UiChange change);
// Sets the last error to ERROR_INVALID_WINDOW_HANDLE and returns false.
bool bad_window();

// The calling thread's queue, made on first use (lock held). Null when its
// doorbell cannot be made.
ThreadQueue* self_queue_locked();
// The queue of thread tid, or null (lock held).
ThreadQueue* queue_of_locked(int32_t tid);
// Rings a queue's doorbell (lock held).
void ring_locked(ThreadQueue* q);
// The model clock in milliseconds.
int64_t now_ms();

// Calls the window's procedure (through its subclass chain) on the calling
// thread, which must be the window's; 0 for a window that is not live.
LRESULT call_window(HWND w, UINT message, WPARAM wparam, LPARAM lparam);
// Delivers the messages other threads sent to the calling thread.
void deliver_sent();

// Queues an input message for the thread of window (its focus for keys is
// the caller's business) and rings it. False for a window that is gone.
bool post_input(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// The frame a window's styles give it (left, top, right, bottom); has_menu
// adds the menu bar to the top.
RECT frame_for_style(uint32_t style, uint32_t ex_style, bool has_menu);

// Sends WM_SIZE with the window's client size (after its frame changed).
void send_client_size(HWND h);

// Applies the frame change the user made on a display (ui_input_frame), on
// the window's thread: kMsgFrameInput from its queue.
inline constexpr UINT kMsgFrameInput = 0xBFFE;
void frame_input_apply(HWND h);
// A top-level window's frame dragged to want (screen coordinates):
// WM_GETMINMAXINFO bounds the size, WM_SIZING may change it, then the
// window moves and sizes (WM_SIZE, WM_MOVE). On the window's thread or
// sending to it.
void frame_drag(HWND window, RECT want);

// Window creation with a frame chosen by the caller instead of the styles'
// (plat_window_create of plat_window.h).
HWND create_window(uint32_t ex_style, const char* class_name, const char* title, uint32_t style, int32_t x, int32_t y,
                   int32_t width, int32_t height, HWND parent, HMENU menu_or_id, HINSTANCE instance, void* param,
                   const RECT* frame);

// The class a name (or atom) finds for instance: the module's own, then a
// global one, then a system class (lock held).
WndClass* class_for_locked(HINSTANCE instance, const char* name);
// Registers one more system class (lock held).
void register_system_class_locked(const char* name, WNDPROC proc, UINT style, int32_t wnd_extra);

// The screen position of a window's client origin (lock held).
POINT client_origin_locked(const PlatWindow* w);
// The top-level window a window lies in (itself for a top-level one).
PlatWindow* top_level_of_locked(PlatWindow* w);

// Menus: the record behind a handle, or null (lock held). Destroys a menu
// and its submenus (lock held).
PlatMenu* menu_locked(HMENU m);
void menu_destroy_locked(HMENU m);
// The item of m with command id, searched through the submenus too; the
// menu that holds it in *holder (lock held).
MenuItem* menu_find_command_locked(HMENU m, UINT id, PlatMenu** holder);

// Whether command is an item of window's menu bar that can be chosen now:
// sends WM_INITMENU and WM_INITMENUPOPUP down to it first, as opening the
// menus would. False when the bar has no such item.
bool menu_command_available(HWND window, UINT command);
// Opens popup of window's menu bar as the user would (ui_drive_menu_open):
// WM_INITMENU for a title of the bar, then WM_INITMENUPOPUP; false when the
// bar does not hold it.
bool menu_popup_open(HWND window, HMENU popup);

// The thread message that ends a tracked pop-up menu (wParam: the command).
inline constexpr UINT kMsgPopupEnd = 0xBFFF;

// Runs a modal dialog's loop until it ends, taking its script entry (see
// ui_dialog.h); the dialog's result.
INT_PTR run_modal(HWND dialog);
// Processes the calling thread's next queued message as a message loop
// would (through IsDialogMessage of the dialog it belongs to). False when
// there was none; *quit set when it was WM_QUIT (which is posted again).
bool pump_one(bool* quit);
// Input as the user gives it, queued for the control's thread (and run at
// once when that is the calling thread, by the drivers' callers).
bool queue_click(HWND control, POINT client, bool right, bool dbl);
bool queue_key(HWND window, int vk, bool shift, bool ctrl);
bool queue_type(HWND control, std::string_view text);
bool queue_select(HWND control, int index);
// The control with id below window, depth first in creation order.
HWND find_control(HWND window, int id);

// Dialog units to pixels with the model's one font.
int32_t dlu_to_px_x(int32_t v);
int32_t dlu_to_px_y(int32_t v);

// Text measures of the one font: the renderer's when one measures
// (plat_font_set_measure), else the fixed metrics.
int32_t text_width(std::string_view text);
int32_t font_height();

// Case-blind comparison of narrow texts (ASCII letters fold).
int compare_nocase(std::string_view a, std::string_view b);
bool starts_nocase(std::string_view text, std::string_view prefix);

// Copies text into a caller's buffer of size bytes, terminated and cut to
// fit; returns the bytes copied without the terminator (0 for a null or
// empty buffer).
int copy_text_out(std::string_view text, char* out, int size);

}  // namespace plat::ui
}  // namespace vorn
