// Debugger attach, the sampling profiler and the remote-session probes.
//
// Debugger: whether one is attached (VORN_DEBUG_DISABLE set hides it), breaking
// into it, and waiting for one to attach. Launching a just-in-time debugger on
// the process is not offered here: debugger_available reports what the
// environment and the registry say, but debugger_launch only breaks into a
// debugger that is attached already. The sampling profiler is started when
// the environment asks for it and the profiler can be found.
//
// Remote sessions: Linux has no Terminal Services. A process here never runs
// in a remote desktop session and has no session client, so every probe gives
// the "not remote" answer; callers then take their local road (for instance
// the process-status segment may fall back to its "Local\" name).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

// False when VORN_DEBUG_DISABLE is set, else whether a debugger is attached.
bool debugger_attached();
// Breaks into an attached debugger: 1, or 0 when none is attached.
int debugger_break();
// Whether a just-in-time debugger can be launched: true when MSVC is set or
// the key HKEY_LOCAL_MACHINE\SOFTWARE\Microsoft\VisualStudio\Debugger\JIT
// exists.
bool debugger_available();
// 1 after breaking into an already attached debugger; 0 otherwise (no
// just-in-time debugger is launched on Linux).
int debugger_launch();
// Breaks at once when a debugger is attached. Otherwise writes "Process %d
// waiting to be debugged..." to the debug output and looks for a debugger
// every 100 ms, at most polls times (1200 for debugger_wait: two minutes),
// breaking into it when one arrives. Returns whether it broke.
bool debugger_wait_polls(uint32_t polls);
void debugger_wait();

// With the environment variable BC set: starts the sampling profiler
// "vsperfcmd /start:sample /output:<BC>\master\perf /attach:<pid>
// /timer:50000" (BC at most 260 characters, '/' turned into '\'), found along
// PATH, and gives it 10 seconds to attach. Returns BC's value, or null when it
// is not set. A profiler that cannot be started is not waited for.
const char* profiler_attach();

// Binds the remote-session entry points. Linux has none to bind, so the
// probes below keep their local answers.
void ts_bind();

// Remote-session probes: all false on Linux (see above); the outputs given are
// emptied or zeroed.
bool terminal_session_remote();
bool ts_probe(char* name, size_t size, void* id, size_t id_size);
bool ts_session_nonzero();
bool ts_client_name(char* buf, size_t size);
bool ts_client_hardware_id(void* out, size_t size);
bool ts_client_ipv4(void* out);
// Whether the REG_MULTI_SZ value "ProductSuite" of the key
// HKEY_LOCAL_MACHINE\System\CurrentControlSet\Control\ProductOptions holds
// exactly name.
bool product_suite_has(const char* name);

}  // namespace vorn
