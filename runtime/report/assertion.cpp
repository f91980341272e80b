// Assertions and panics (see assertion.h). Windows raises a real access
// violation inside a guarded block so that the dump carries a context; here
// the dump writer is called directly with an access-violation record and the
// reporting function's own frame (its instruction, stack and frame pointers)
// as the context, and execution continues after the call just as it does
// after the block.
#include "runtime/report/assertion.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "runtime/base/release.h"
#include "runtime/base/text.h"
#include "runtime/report/crashframe.h"
#include "runtime/report/fatalwin.h"

namespace vorn {
namespace {

constexpr int kAssertReports = 3;
constexpr size_t kPanicTextSize = 1024;

std::atomic<int> g_asserts{0};

bool no_foreground() { return false; }
std::atomic<ForegroundProbe> g_foreground{no_foreground};

void finish_nothing(CrashFrame* /*frame*/, const char* /*text*/) {}

}  // namespace

ForegroundProbe diagnostic_set_foreground_probe(ForegroundProbe probe) {
  return g_foreground.exchange(probe != nullptr ? probe : no_foreground);
}

void diagnostic_report(int with_window, const char* title, const char* text) {
  bool foreground = with_window != 0 && g_foreground.load()();
  if (foreground) fatal_window_prepare();
  CrashFrame frame{};
  frame.title = title;
  frame.comment = text;
  frame.output = report_line_crlf;
  frame.finish = finish_nothing;
  frame.progress = foreground ? fatal_window_progress_resume : fatal_window_quiet;
  CrashException record{};
  record.code = kExceptionAccessViolation;
  CrashContext context{};
  context.rip = reinterpret_cast<uint64_t>(__builtin_return_address(0));
  context.rbp = reinterpret_cast<uint64_t>(__builtin_frame_address(0));
  context.rsp = context.rbp;
  record.address = context.rip;
  char notice[kCrashNoticeSize];
  // The dump's place and the diagnostic server are taken as they stand now,
  // as a frame entry takes them.
  minidump_prepare();
  minidump_write(&record, &context, notice, &frame);
}

void assert_failed(const char* expression, const char* file, int line) {
  if (g_asserts.fetch_add(1) >= kAssertReports) return;
  char text[1024];
  snprintf_bounded(text, sizeof text, "\nASSERT: '%s'\non line %d of %s\n", expression != nullptr ? expression : "",
                   line, file != nullptr ? file : "");
  diagnostic_report(0, "ASSERT", text);
}

void panic_message(const char* title, const char* format, ...) {
  char text[kPanicTextSize] = "";
  if (format != nullptr) {
    va_list ap;
    va_start(ap, format);
    vsnprintf_bounded(text, sizeof text, format, ap);
    va_end(ap);
  }
  size_t used = std::char_traits<char>::length(text);
  snprintf_bounded(text + used, sizeof text - used, "\n%s %s", "VORN build", kReleaseVersion);
  diagnostic_report(1, title, text);
}

}  // namespace vorn
