/*
 * Formats a diagnostic on the stack and passes it through two process-wide hooks to the event log.
 * The filter runs first and sees only the flags, so a rejected message costs no formatting. The
 * output hook gets the text before line ends change, the event log the CR LF form.
 */
#include "runtime/report/message.h"

#include <atomic>
#include <cstdarg>

#include "runtime/report/eventlog.h"
#include "runtime/base/text.h"

namespace vorn {
namespace {

std::atomic<MessageFilterFn> g_filter{nullptr};
std::atomic<MessageOutputFn> g_output{nullptr};

}  // namespace

MessageFilterFn set_message_filter_hook(MessageFilterFn fn) {
  g_filter.store(fn);
  return fn;
}

MessageOutputFn set_message_output_hook(MessageOutputFn fn) { return g_output.exchange(fn); }

int message_crlf(const char* text, int n, char* out) {
  int o = 0;
  for (int i = 0; i < n; ++i) {
    char c = text[i];
    // Neighbours are looked up in text, not in out, so an existing CR LF passes unchanged:
    // "a\nb\r\n" becomes "a\r\nb\r\n".
    if (c == '\n' && (i == 0 || text[i - 1] != '\r')) {
      out[o++] = '\r';
      out[o++] = '\n';
    } else if (c == '\r' && (i + 1 >= n || text[i + 1] != '\n')) {
      out[o++] = '\r';
      out[o++] = '\n';
    } else {
      out[o++] = c;
    }
  }
  out[o] = '\0';
  return o;
}

int print_message(uint32_t flags, const char* format, ...) {
  MessageFilterFn filter = g_filter.load();
  if (filter != nullptr && filter(flags) == 0) return 0;
  char text[kMessageBufferSize];
  va_list ap;
  va_start(ap, format);
  int len = vsnprintf_bounded(text, sizeof text, format, ap);
  va_end(ap);
  if (len < 0) len = 0;
  MessageOutputFn out = g_output.load();
  if (out != nullptr) out(flags, text, len);
  // Every character may gain a partner: the normalised text gets the room.
  char normal[2 * kMessageBufferSize];
  message_crlf(text, len, normal);
  return event_log_write(flags, normal);
}

}  // namespace vorn
