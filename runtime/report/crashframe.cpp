// The crash-frame entries (see crashframe.h).
#include "runtime/report/crashframe.h"

#include <cstring>

#include "runtime/base/text.h"
#include "runtime/report/eventlog.h"
#include "runtime/report/fatalwin.h"

namespace vorn {
namespace {

// The report reaches the log as event_log_error would write it, through the
// record prepared when the frame was entered (this runs in the fault
// handler).
void finish_to_event_log(CrashFrame* /*frame*/, const char* text) { event_log_crash_report(text); }

void finish_nothing(CrashFrame* /*frame*/, const char* /*text*/) {}

}  // namespace

int crash_frame_enter(CrashFrame* frame, const char* title, const char* program_name, CrashPanicDumpFn panic_dump,
                      intptr_t mode) {
  event_log_set_title(title);
  event_log_set_program_name(program_name);
  event_log_prepare_crash();
  return crash_frame_push(report_line_crlf, finish_to_event_log, nullptr, frame, title, panic_dump, mode);
}

int crash_frame_enter_window(uint32_t owner_word, CrashFrame* frame, const char* program_name, const char* title,
                             CrashPanicDumpFn panic_dump, intptr_t mode) {
  if (frame == nullptr) return 0;
  frame->owner_word = owner_word;
  event_log_set_program_name(program_name);
  fatal_window_prepare();
  int r = crash_frame_push(report_line_crlf, finish_nothing, fatal_window_progress, frame, title, panic_dump, mode);
  // The owner word survives the push, which fills the frame's other fields.
  frame->owner_word = owner_word;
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
