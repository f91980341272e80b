// Small process services: random bytes, whether a process exists, sleeping.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::plat {

// Fills buf with n bytes from the kernel's random source (getrandom), waiting
// for it to be seeded when needed. Returns false (last error set) only when the
// source fails.
bool plat_random_bytes(void* buf, size_t n);

// True when a process with this id exists, also one this process may not
// signal (another account's). False for 0 and for ids no process has.
bool plat_process_exists(uint32_t pid);

// Sleeps for at least ms milliseconds (interruptions by signals are slept
// through).
void plat_sleep_ms(uint64_t ms);

}  // namespace vorn::plat
