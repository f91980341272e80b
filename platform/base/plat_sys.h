// Small process services: random bytes and sleeping (whether a process
// exists is in plat_process.h).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn::plat {

// Fills buf with n bytes from the kernel's random source (getrandom), waiting
// for it to be seeded when needed. Returns false (last error set) only when the
// source fails.
bool plat_random_bytes(void* buf, size_t n);

// Sleeps for at least ms milliseconds (interruptions by signals are slept
// through).
void plat_sleep_ms(uint64_t ms);

// The computer's name (gethostname) into buf, at most size - 1 characters,
// terminated; "" when it cannot be had.
void plat_computer_name(char* buf, size_t size);

// The number of processors online (at least 1).
uint32_t plat_processor_count();

}  // namespace vorn::plat
