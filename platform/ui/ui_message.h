// Messages of the headless window model: the per-thread message queue,
// sending and posting, the message loop calls, the wait on kernel objects and
// the queue together (MsgWaitForMultipleObjects), timers, keyboard hooks and
// accelerator tables.
//
// The queue of a thread is made at its first call that needs one and ends
// with the thread (its windows are destroyed then without messages). It
// holds, in the order the retrieval takes them:
//   1. messages sent from other threads (delivered to their windows inside
//      the retrieval, never returned);
//   2. posted messages, oldest first;
//   3. input messages (keys and mouse, fed by a driver or a renderer), after
//      the keyboard hooks saw them;
//   4. WM_QUIT, once PostQuitMessage was called and nothing is posted;
//   5. WM_PAINT for a window of the thread that needs painting;
//   6. WM_TIMER for a timer that is due, earliest due first.
//
// Waiting joins the platform's wait (plat_wait.h): the queue has a doorbell
// descriptor that every post, send and input rings, and a wait adds it to
// the kernel objects it waits on. A post from another thread therefore wakes
// a thread waiting on objects and messages together; no wait polls, and a
// post that comes between a check and the sleep leaves the doorbell ringing.
// Timers bound the sleep by their next due time.
//
// "New" input (what MsgWaitForMultipleObjects waits for without
// MWMO_INPUTAVAILABLE) is input that arrived, or a timer that fell due, since
// the thread last looked at its queue with plat_get_message,
// plat_peek_message or plat_queue_status.
#pragma once

#include <cstdint>

#include "platform/kobj/plat_kobj.h"
#include "platform/ui/ui_types.h"

namespace vorn::plat {

// The model's clock: milliseconds since an arbitrary start, wrapping at 2^32
// (GetTickCount, GetMessageTime).
uint32_t plat_tick_count();

// --- Sending and posting -------------------------------------------------------------
// SendMessageA: calls the window's procedure and returns its answer. For a
// window of another thread the message is handed to that thread, which
// delivers it when it next retrieves or waits for messages, and the caller
// waits for the answer; while waiting, it delivers messages sent to its own
// thread (so two threads sending to each other do not deadlock). A window
// that is destroyed, or whose thread ends, before the delivery answers 0.
LRESULT plat_send_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// PostMessageA: queues the message for the window's thread (window null: for
// the calling thread, as PostThreadMessage). False for a bad window.
bool plat_post_message(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
// PostThreadMessageA: false with ERROR_INVALID_THREAD_ID when the thread has
// no queue.
bool plat_post_thread_message(int32_t thread_id, UINT message, WPARAM wparam, LPARAM lparam);
// PostQuitMessage: WM_QUIT with exit_code comes once the posted messages are
// taken.
void plat_post_quit_message(int exit_code);
// InSendMessage: whether the calling thread is delivering a message sent
// from another thread.
bool plat_in_send_message();

// --- Retrieval -----------------------------------------------------------------------
// PeekMessageA: takes (PM_REMOVE) or looks at the next message for window
// (null: any window of the thread and thread messages; (HWND)-1: thread
// messages only) whose number lies in [min, max] (both 0: any). Delivers
// sent messages first. False when there is none.
bool plat_peek_message(MSG& out, HWND window, UINT min, UINT max, UINT remove);
// GetMessageA: waits for the next such message. Returns 1, 0 for WM_QUIT,
// -1 for a bad window filter.
int plat_get_message(MSG& out, HWND window, UINT min, UINT max);
// TranslateMessage: for WM_KEYDOWN of a key that types a character, posts
// WM_CHAR with it (shift state from the key states). True when it posted.
bool plat_translate_message(const MSG& msg);
// DispatchMessageA: calls the window procedure of msg.hwnd (a WM_TIMER with
// a timer procedure calls that instead); the procedure's answer.
LRESULT plat_dispatch_message(const MSG& msg);
// GetQueueStatus: high word the kinds of messages in the queue, low word
// those of them that are new since the last look, both masked with flags;
// counts as a look.
uint32_t plat_queue_status(UINT flags);
// WaitMessage: waits until new input arrives.
bool plat_wait_message();

// MsgWaitForMultipleObjectsEx: waits for count (0 to MAXIMUM_WAIT_OBJECTS - 1)
// handles of plat_wait.h and for input of the kinds in wake_mask.
// Returns WAIT_OBJECT_0 + i / WAIT_ABANDONED_0 + i for an object (as
// plat_wait_multiple), WAIT_OBJECT_0 + count for input, WAIT_TIMEOUT or
// WAIT_FAILED. Without MWMO_INPUTAVAILABLE only new input counts (see
// above); with it, any input in the queue. MWMO_WAITALL: every object and
// input together. MWMO_ALERTABLE is accepted and means nothing here.
uint32_t plat_msg_wait(uint32_t count, const PlatObjectHandle* handles, uint32_t timeout_ms, UINT wake_mask,
                       uint32_t flags);
// MsgWaitForMultipleObjects.
uint32_t plat_msg_wait_multiple(uint32_t count, const PlatObjectHandle* handles, bool wait_all, uint32_t timeout_ms,
                                UINT wake_mask);

// --- Timers -------------------------------------------------------------------------------
// SetTimer: a timer of window (null: a thread timer, whose id the model
// picks) that falls due every elapse_ms (clamped to USER_TIMER_MINIMUM ..
// USER_TIMER_MAXIMUM). Setting an existing (window, id) again restarts it.
// When it is due the thread's retrieval hands out WM_TIMER (wParam the id,
// lParam the procedure); taking it schedules the next one a period later
// (missed periods are not made up). Returns the id, 0 on failure (a window
// of another thread: ERROR_ACCESS_DENIED).
UINT_PTR plat_set_timer(HWND window, UINT_PTR id, uint32_t elapse_ms, TIMERPROC proc);
// KillTimer: false when there is no such timer (ERROR_INVALID_PARAMETER).
bool plat_kill_timer(HWND window, UINT_PTR id);

// --- Hooks ---------------------------------------------------------------------------------
// SetWindowsHookExA for WH_KEYBOARD (other kinds: ERROR_INVALID_HOOK_FILTER):
// proc sees each key message of the thread (thread_id; 0: every thread) as
// the retrieval takes it (code HC_ACTION, or HC_NOREMOVE for a look), with
// wParam the virtual key and lParam the keystroke flags (bit 31 set for a
// release). A non-zero answer swallows the message. The newest hook runs
// first.
HHOOK plat_set_windows_hook(int kind, HOOKPROC proc, HINSTANCE module, int32_t thread_id);
bool plat_unhook_windows_hook(HHOOK hook);
// CallNextHookEx: passes the call to the next hook of the chain (0 at its
// end).
LRESULT plat_call_next_hook(HHOOK hook, int code, WPARAM wparam, LPARAM lparam);

// --- Keyboard input helpers -------------------------------------------------------------
// The keystroke flags (lParam) of a key message: repeat count 1, the
// transition bit for a release, the context bit for a key pressed with Alt.
LPARAM plat_key_flags(bool release, bool alt);

// --- Accelerators -----------------------------------------------------------------------
inline constexpr uint8_t FVIRTKEY = 0x01;
inline constexpr uint8_t FNOINVERT = 0x02;
inline constexpr uint8_t FSHIFT = 0x04;
inline constexpr uint8_t FCONTROL = 0x08;
inline constexpr uint8_t FALT = 0x10;

struct ACCEL {
  uint8_t fVirt;
  uint16_t key;
  uint16_t cmd;
};

// CreateAcceleratorTableA (1 to 32767 entries), DestroyAcceleratorTable.
HACCEL plat_create_accelerator_table(const ACCEL* entries, int count);
bool plat_destroy_accelerator_table(HACCEL table);
// TranslateAcceleratorA: for a WM_KEYDOWN / WM_SYSKEYDOWN (virtual-key
// entries, modifiers from the key states) or WM_CHAR / WM_SYSCHAR (character
// entries) that matches an entry, sends WM_COMMAND (command, 1) to window,
// unless the command is a grayed or disabled item of window's menu bar.
// True when the message matched (it must then not be dispatched).
bool plat_translate_accelerator(HWND window, HACCEL table, const MSG& msg);

}  // namespace vorn::plat
