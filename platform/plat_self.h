// Old names of the calling process's facts, which plat_process.h now gives.
// runtime/install.cpp still uses them: it includes plat_file.h, whose file
// handle type has the same name (PlatHandle) as the object handle of
// plat_kobj.h that plat_process.h brings, so it cannot include plat_process.h.
// This header therefore declares the three calls itself; it goes once the two
// handle names are told apart.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::plat {

// As in plat_process.h.
uint32_t plat_process_current_id();
std::string plat_process_program_path();
bool plat_process_cpu_times(uint64_t* user_us, uint64_t* kernel_us);

inline std::string plat_self_program_path() { return plat_process_program_path(); }
inline uint32_t plat_self_pid() { return plat_process_current_id(); }
inline bool plat_self_cpu_times(uint64_t* user_us, uint64_t* kernel_us) {
  return plat_process_cpu_times(user_us, kernel_us);
}

}  // namespace vorn::plat
