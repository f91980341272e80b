// Facts about the running process that the event log and the message-queue
// client write out: the program's file, the process id and the processor time
// used so far.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::plat {

// The running program's file as a root-relative path (GetModuleFileName of the
// program); empty when it cannot be read.
std::string plat_self_program_path();

// The calling process's id.
uint32_t plat_self_pid();

// Processor time used by the whole process so far, in microseconds, in user
// and in kernel mode. False (both 0, last error set) when it cannot be had.
bool plat_self_cpu_times(uint64_t* user_us, uint64_t* kernel_us);

}  // namespace vorn::plat
