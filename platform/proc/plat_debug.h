// Debugger presence and breaks (IsDebuggerPresent, DebugBreak,
// OutputDebugString). Linux has no debugger output channel: debug output goes
// to standard error. A debugger is present when the process is traced
// (the tracer's id in /proc/self/status is not 0).
#pragma once

namespace vorn::plat {

// Whether a tracer (a debugger) is attached to the calling process.
bool plat_debugger_present();

// Stops in the attached debugger (SIGTRAP). Only call with one attached: with
// none, the signal's default action ends the process.
void plat_debug_break();

// Writes text and a line end to the debug output (standard error).
void plat_debug_output(const char* text);

}  // namespace vorn::plat
