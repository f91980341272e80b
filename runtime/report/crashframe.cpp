// The crash-frame entries and the defaults of the crash-report seam (see
// crashframe.h).
#include "runtime/report/crashframe.h"

#include <atomic>
#include <cstring>

#include "runtime/base/text.h"
#include "runtime/report/eventlog.h"
#include "runtime/report/fatalwin.h"

namespace vorn {
namespace {

// The stack trace of a frame stops at its own address with these bits set.
constexpr uintptr_t kWalkLimitBits = 0x3FFF;

// Without the crash-report module a frame is filled as a push fills it but
// linked nowhere: nothing handles a crash, and the debugging switch (which
// that module applies) answers 0.
int push_unlinked(CrashOutputFn output, CrashFinishFn finish, CrashProgressFn progress, CrashFrame* frame,
                  const char* title, CrashPanicFn panic_dump, uintptr_t mode) {
  if (frame == nullptr) return 0;
  frame->walk_limit = reinterpret_cast<uintptr_t>(frame) | kWalkLimitBits;
  frame->output = output;
  frame->finish = finish;
  frame->title = title;
  frame->panic_dump = panic_dump;
  frame->mode = mode;
  frame->progress = progress != nullptr ? progress : crash_progress_default;
  frame->comment = nullptr;
  frame->notice_address = 0;
  frame->progress_state = nullptr;
  return 0;
}

// Without the crash-report module no dump can be written: the frame's
// progress function hears an empty status and then the end, as it does when
// no dump folder is configured, and the answer is "no dump".
int minidump_none(uint32_t /*code*/, const void* /*context*/, char* notice, size_t size, CrashFrame* frame) {
  if (notice != nullptr && size > 0) notice[0] = '\0';
  if (frame == nullptr || frame->progress == nullptr) return 0;
  DumpProgress progress{};
  frame->progress_state = &progress;
  frame->progress(frame, "");
  frame->progress(frame, nullptr);
  frame->progress_state = nullptr;
  return 0;
}

void pop_unlinked(CrashFrame* /*frame*/) {}

constexpr CrashFrameOps kNoCrashModule = {.push = push_unlinked, .pop = pop_unlinked, .minidump_write = minidump_none};
std::atomic<const CrashFrameOps*> g_ops{&kNoCrashModule};

int finish_nothing(const void* /*frame*/, const char* /*text*/) { return 0; }

}  // namespace

const CrashFrameOps* crash_set_frame_ops(const CrashFrameOps* ops) {
  return g_ops.exchange(ops != nullptr ? ops : &kNoCrashModule);
}

int crash_frame_push(CrashOutputFn output, CrashFinishFn finish, CrashProgressFn progress, CrashFrame* frame,
                     const char* title, CrashPanicFn panic_dump, uintptr_t mode) {
  return g_ops.load()->push(output, finish, progress, frame, title, panic_dump, mode);
}

void crash_frame_pop(CrashFrame* frame) { g_ops.load()->pop(frame); }

int minidump_write(uint32_t code, const void* context, char* notice, size_t size, CrashFrame* frame) {
  return g_ops.load()->minidump_write(code, context, notice, size, frame);
}

int crash_progress_default(CrashFrame* /*frame*/, const char* /*format*/, ...) { return 1; }

int crash_frame_enter(CrashFrame* frame, const char* title, const char* program_name, CrashPanicFn panic_dump,
                      uintptr_t mode) {
  event_log_set_title(title);
  event_log_set_program_name(program_name);
  return crash_frame_push(report_line_crlf, event_log_error, nullptr, frame, title, panic_dump, mode);
}

int crash_frame_enter_window(uint32_t owner_word, CrashFrame* frame, const char* program_name, const char* title,
                             CrashPanicFn panic_dump, uintptr_t mode) {
  if (frame != nullptr) frame->owner_word = owner_word;
  event_log_set_program_name(program_name);
  int r = crash_frame_push(report_line_crlf, finish_nothing, fatal_window_progress, frame, title, panic_dump, mode);
  // The owner word survives the push, which fills the frame's other fields.
  if (frame != nullptr) frame->owner_word = owner_word;
  return r;
}

int report_line_crlf(char* buffer, int size, const char* line, int* count) {
  if (buffer == nullptr || count == nullptr || size <= 0 || *count < 0 || *count >= size) return 0;
  int at = *count;
  size_t room = static_cast<size_t>(size - at);
  size_t added = strlcpy_len(buffer + at, room, line != nullptr ? line : "");
  added += strlcpy_len(buffer + at + added, room - added, "\r\n");
  *count = at + static_cast<int>(added);
  return static_cast<int>(added);
}

}  // namespace vorn
