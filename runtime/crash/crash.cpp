// Crash frames, the crash handler and the crash report.
//
// The registration chain is thread-local; the platform's fault handler calls
// dispatch() on the faulting thread's alternate stack, which walks the chain
// from its head (bounded: a chain longer than kMaxChain is taken as broken).
// Everything from dispatch() on is async-signal-safe: texts are built with
// SafeText in stack buffers, crashed memory is read with plat_mem_read, and
// what must be known in advance (the system line) is prepared when a frame is
// entered.
#include "runtime/crash/crash.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/proc/plat_debug.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/diag.h"
#include "runtime/base/text.h"
#include "runtime/base/winquery.h"
#include "runtime/crash/minidump.h"
#include "runtime/crash/safe_text.h"

namespace vorn {
namespace {

constexpr int kMaxChain = 64;
constexpr size_t kOsLineSize = 256;
constexpr size_t kLineSize = 512;
constexpr size_t kMapsScratch = 8192;
constexpr int kLabelWidth = 6;

thread_local CrashRegistration* t_head = nullptr;

std::atomic<uint64_t> g_thread_handle{0};
void os_line_default(char* buffer, size_t size) { os_description_line(buffer, static_cast<long>(size)); }

int debugger_start_default(int kind) {
  if (kind == 0) return debugger_launch();
  return profiler_attach() != nullptr ? 1 : 0;
}

std::atomic<CrashOsLineFn> g_os_line_fn{os_line_default};
std::atomic<CrashDebuggerStartFn> g_debugger_fn{debugger_start_default};
std::atomic<bool> g_debug_cmd_done{false};
char g_os_line[kOsLineSize] = "Win32";

struct ExceptionName {
  uint32_t code;
  const char* name;
};

constexpr ExceptionName kExceptionNames[] = {
    {plat::kExcGuardPage, "GUARD_PAGE_VIOLATION"},
    {plat::kExcMisaligned, "DATATYPE_MISALIGNMENT"},
    {plat::kExcBreakpoint, "BREAKPOINT"},
    {plat::kExcSingleStep, "SINGLE_STEP"},
    {plat::kExcAccessViolation, "ACCESS_VIOLATION"},
    {plat::kExcInPageError, "IN_PAGE_ERROR"},
    {plat::kExcIllegalInstruction, "ILLEGAL_INSTRUCTION"},
    {0xC0000025, "NONCONTINUABLE_EXCEPTION"},
    {0xC0000026, "INVALID_DISPOSITION"},
    {plat::kExcArrayBounds, "ARRAY_BOUNDS_EXCEEDED"},
    {plat::kExcFloatDenormal, "FLOAT_DENORMAL_OPERAND"},
    {plat::kExcFloatDivide, "FLOAT_DIVIDE_BY_ZERO"},
    {plat::kExcFloatInexact, "FLOAT_INEXACT_RESULT"},
    {plat::kExcFloatInvalid, "FLOAT_INVALID_OPERATION"},
    {plat::kExcFloatOverflow, "FLOAT_OVERFLOW"},
    {plat::kExcFloatStack, "FLOAT_STACK_CHECK"},
    {plat::kExcFloatUnderflow, "FLOAT_UNDERFLOW"},
    {plat::kExcIntDivide, "INTEGER_DIVIDE_BY_ZERO"},
    {plat::kExcIntOverflow, "INTEGER_OVERFLOW"},
    {plat::kExcPrivileged, "PRIVILEGED_INSTRUCTION"},
    {plat::kExcStackOverflow, "STACK_OVERFLOW"},
};

int default_progress(CrashFrame*, const char*, ...) { return 1; }

// VORN_DEBUG_DISABLE as read when the last frame was entered (the handler
// does not read the environment).
std::atomic<bool> g_debug_disabled{false};

// The library's debugger_attached reads the environment, which the handler
// must not; this one takes the setting as the last frame entry read it.
bool debugger_attached_cached() {
  return !g_debug_disabled.load() && plat::plat_debugger_present();
}

void out_line(CrashFrame* frame, const char* line) {
  if (frame->output != nullptr)
    frame->output(frame->report_buffer, frame->report_size, line, frame->report_count);
}

plat::PlatCrashAction dispatch(CrashException* record, CrashContext* context) {
  CrashRegistration* reg = t_head;
  for (int i = 0; reg != nullptr && i < kMaxChain; ++i, reg = reg->previous) {
    if (reg->handler == nullptr) continue;
    if (reg->handler(record, reg, context, nullptr) == kCrashContinueExecution)
      return plat::PlatCrashAction::kResume;
  }
  return plat::PlatCrashAction::kPassOn;
}

struct StackWalk {
  CrashFrame* frame;
  const CrashContext* context;
};

void walk_stack(void* arg) {
  auto* w = static_cast<StackWalk*>(arg);
  char scratch[kMapsScratch];
  char line[kLineSize];
  const uint64_t start = w->context->rbp;
  uint64_t ebp = start;
  uint64_t address = w->context->rip;
  for (int n = 0; n < kCrashStackLines; ++n) {
    if (ebp < start || ebp >= w->frame->walk_limit) break;
    uint64_t base = 0;
    const char* module = "";
    if (!plat::plat_module_at(address, &base, &module, scratch, sizeof scratch)) base = 0;
    const char* slash = std::strrchr(module, '/');
    SafeText t(line, sizeof line);
    t.str("ebp = 0x").hex(ebp, 8).str(", address 0x").hex(address, 8);
    t.str(" (relative ").hex(address - base, 8).str(")");
    if (module[0] != '\0') t.ch(' ').str(slash != nullptr ? slash + 1 : module);
    out_line(w->frame, line);
    uint64_t words[2];
    if (plat::plat_mem_read(ebp, words, sizeof words) != sizeof words) {
      out_line(w->frame, "Stack trace back generated exception");
      return;
    }
    address = words[1];
    // A frame chain only climbs: a link that does not (a register that holds
    // no frame pointer, a loop) ends the trace instead of repeating a frame.
    if (words[0] <= ebp) break;
    ebp = words[0];
  }
}

void run_panic_dump(void* arg) {
  auto* frame = static_cast<CrashFrame*>(arg);
  frame->panic_dump(frame);
}

}  // namespace

void crash_set_os_line_fn(CrashOsLineFn fn) { g_os_line_fn.store(fn != nullptr ? fn : os_line_default); }
void crash_set_debugger_start_fn(CrashDebuggerStartFn fn) {
  g_debugger_fn.store(fn != nullptr ? fn : debugger_start_default);
}

int crash_frame_push(CrashOutputFn output, CrashFinishFn finish, CrashProgressFn progress,
                     CrashFrame* frame, const char* title, CrashPanicDumpFn panic_dump,
                     intptr_t mode) {
  uint64_t none = 0;
  g_thread_handle.compare_exchange_strong(none, plat::plat_crash_thread_id());
  if (CrashOsLineFn fn = g_os_line_fn.load(); fn != nullptr) fn(g_os_line, sizeof g_os_line);
  g_debug_disabled.store(std::getenv("VORN_DEBUG_DISABLE") != nullptr);
  frame->previous = t_head;
  frame->handler = crash_frame_handler;
  t_head = frame;
  frame->walk_limit = reinterpret_cast<uint64_t>(frame) | kCrashWalkLimitBits;
  frame->output = output;
  frame->finish = finish;
  frame->title = title;
  frame->panic_dump = panic_dump;
  frame->mode = mode;
  frame->progress = progress != nullptr ? progress : default_progress;
  frame->comment = nullptr;
  frame->notice_address = 0;
  frame->progress_state = nullptr;
  frame->vectored = nullptr;
  frame->report_buffer = nullptr;
  frame->report_size = 0;
  frame->report_count = nullptr;
  // The error mode of Windows (no critical-error boxes) has no Linux
  // counterpart; the fault handler and this thread's alternate stack stand in.
  plat::plat_crash_install(dispatch, kCrashExitCode);
  minidump_prepare();
  return crash_debug_cmd();
}

void crash_frame_leave() {
  if (t_head != nullptr) t_head = t_head->previous;
}

void crash_frame_unlink() { crash_frame_leave(); }

void crash_frame_pop(CrashFrame* frame) {
  // No vectored registrations are made on this system, so a frame without a
  // handler was never linked and there is nothing to remove.
  if (frame != nullptr && frame->handler != nullptr) crash_frame_leave();
}

void crash_frame_link(CrashRegistration* registration, CrashHandlerFn handler) {
  uint64_t none = 0;
  g_thread_handle.compare_exchange_strong(none, plat::plat_crash_thread_id());
  registration->previous = t_head;
  registration->handler = handler;
  t_head = registration;
  plat::plat_crash_install(dispatch, kCrashExitCode);
}

CrashRegistration* crash_thread_block() { return t_head; }

uint64_t crash_thread_handle() { return g_thread_handle.load(); }
int crash_build_word() { return 1; }

void crash_frame_set_notice_addr(uint32_t value) {
  if (t_head != nullptr && t_head->handler == crash_frame_handler)
    static_cast<CrashFrame*>(t_head)->notice_address = value;
}

const char* crash_exception_name(const CrashException* record) {
  for (const ExceptionName& e : kExceptionNames)
    if (e.code == record->code) return e.name;
  return "Unknown exception";
}

int crash_byte_readable(uint64_t address) {
  unsigned char b;
  return plat::plat_mem_read(address, &b, 1) == 1 ? 1 : 0;
}

int crash_frame_handler(CrashException* record, CrashRegistration* reg, CrashContext* context,
                        void* dispatcher_context) {
  // MessageBeep: no sound on Linux.
  if (debugger_attached_cached()) return kCrashContinueSearch;
  if (record->code == plat::kExcGuardPage) return kCrashContinueSearch;
  auto* frame = static_cast<CrashFrame*>(reg);
  if (record->code == plat::kExcStackOverflow) {
    char buffer[kCrashReportOverflowBufferSize];
    return crash_report_write(record, frame, context, dispatcher_context, buffer, sizeof buffer);
  }
  return crash_report_to_stack(record, frame, context, dispatcher_context);
}

int crash_report_to_stack(CrashException* record, CrashFrame* frame, CrashContext* context,
                          void* dispatcher_context) {
  char buffer[kCrashReportBufferSize];
  return crash_report_write(record, frame, context, dispatcher_context, buffer, sizeof buffer);
}

void crash_report_line(CrashFrame* frame, char* buffer, int size, int* count, const char* label,
                       uint64_t value) {
  char line[kLineSize];
  SafeText(line, sizeof line).str(label).str("0x").hex(value, 8);
  if (frame->output != nullptr) frame->output(buffer, size, line, count);
}

void crash_report_registers(CrashFrame* frame, char* buffer, int size, int* count,
                            const CrashContext* c) {
  // The 32-bit register names label the 64-bit registers; ds and es are not
  // saved by a Linux signal frame and read 0.
  const struct {
    const char* label;
    uint64_t value;
  } regs[] = {{"EAX", c->rax}, {"EBX", c->rbx},   {"ECX", c->rcx},   {"EDX", c->rdx},
              {"ESI", c->rsi}, {"EDI", c->rdi},   {"EIP", c->rip},   {"EBP", c->rbp},
              {"ESP", c->rsp}, {"FLAGS", c->eflags}, {"CS", c->cs}, {"DS", c->ds},
              {"ES", c->es},   {"FS", c->fs},     {"GS", c->gs},     {"SS", c->ss}};
  for (const auto& r : regs) {
    char label[kLabelWidth + 1];
    SafeText l(label, sizeof label);
    l.str(r.label);
    while (l.length() < static_cast<size_t>(kLabelWidth)) l.ch(' ');
    crash_report_line(frame, buffer, size, count, label, r.value);
  }
}

void crash_report_stack(CrashFrame* frame, char* buffer, int size, int* count,
                        const CrashContext* context) {
  frame->report_buffer = buffer;
  frame->report_size = size;
  frame->report_count = count;
  StackWalk w{frame, context};
  if (!plat::plat_crash_guarded(walk_stack, &w))
    out_line(frame, "Stack trace back generated exception");
}

int crash_report_write(CrashException* record, CrashFrame* frame, CrashContext* context,
                       void* /*dispatcher_context*/, char* buffer, int size) {
  int count = 0;
  frame->report_buffer = buffer;
  frame->report_size = size;
  frame->report_count = &count;
  if (size > 0) buffer[0] = '\0';
  char line[kLineSize];

  SafeText(line, sizeof line)
      .str(frame->title)
      .str(", ")
      .str(g_os_line)
      .str(" (")
      .dec(plat::plat_process_current_id())
      .str(")");
  out_line(frame, line);

  char notice[kCrashNoticeSize];
  notice[0] = '\0';
  if (minidump_write(record, context, notice, frame) != 0)
    SafeText(line, sizeof line).str("Core dump generated: ").str(notice).str("\n");
  else
    SafeText(line, sizeof line).str("\n");
  out_line(frame, line);

  SafeText t(line, sizeof line);
  t.str("Exception ").str(crash_exception_name(record)).str(" at address 0x").hex(record->address, 8);
  if (record->code == plat::kExcAccessViolation && record->param_count >= 2)
    t.ch(' ').str(record->params[0] == 0 ? "reading" : "writing").str(" 0x").hex(record->params[1], 8);
  out_line(frame, line);

  crash_report_registers(frame, buffer, size, &count, context);

  if (context->rip != 0) {
    out_line(frame, "Bytes at EIP:");
    unsigned char code[kCrashCodeBytes];
    const size_t got = plat::plat_mem_read(context->rip, code, sizeof code);
    SafeText b(line, sizeof line);
    for (size_t i = 0; i < got; ++i) b.hex(code[i], 2).ch(' ');
    out_line(frame, line);
  }
  if (record->code != plat::kExcStackOverflow)
    crash_report_stack(frame, buffer, size, &count, context);
  out_line(frame, "END");
  if (size > 0) buffer[count < size ? count : size - 1] = '\0';

  if (frame->panic_dump != nullptr && !plat::plat_crash_guarded(run_panic_dump, frame))
    out_line(frame, "Panic dump generated exception");
  if (frame->finish != nullptr) frame->finish(frame, buffer);

  if (debugger_attached_cached()) return kCrashContinueSearch;
  // Exit code 255 at once: the run time's exit would run exit handlers and
  // flush streams, neither of which is safe inside a fault handler.
  if (frame->mode == kCrashModeExit) plat::plat_crash_exit(kCrashExitCode);
  if (frame->mode == kCrashModePassOn || frame->mode == kCrashModePassOnToo)
    return kCrashContinueSearch;
  plat::plat_crash_leave_dispatch();
  std::longjmp(*reinterpret_cast<std::jmp_buf*>(frame->mode), static_cast<int>(record->code));
}

int crash_debug_cmd() {
  g_debug_disabled.store(std::getenv("VORN_DEBUG_DISABLE") != nullptr);
  const char* value = std::getenv("VORN_DEBUG_CMD");
  if (value == nullptr) return 0;
  if (debugger_attached_cached()) return 0;
  // Once per process (the Windows build keeps a per-process named event for
  // this; one flag in the process gives the same answer).
  if (g_debug_cmd_done.exchange(true)) return 0;
  const CrashDebuggerStartFn start = g_debugger_fn.load();
  if (start == nullptr) return 0;
  // '?' asks the user; a process without a display takes the default answer
  // (yes), so it starts the tool.
  if (value[0] == '*') {
    if (value[1] == '?') return start(1);
    const std::string path = plat::plat_process_program_path();
    return text_find_nocase(path.c_str(), '\0', value + 1, '\0') != nullptr ? start(1) : 0;
  }
  if (value[0] == '?' && value[1] == '\0') return start(0);
  const std::string cmdline = plat::plat_process_command_line();
  return cmdline.find(value) != std::string::npos ? start(0) : 0;
}

}  // namespace vorn
