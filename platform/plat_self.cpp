/*
 * Asks the kernel for facts about the calling process; a failed query sets the platform's last
 * error and gives an empty or zeroed result.
 */
#include "platform/plat_self.h"

#include <limits.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/plat_error.h"
#include "platform/plat_path.h"

namespace vorn::plat {

std::string plat_self_program_path() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string below is built from the returned count.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) {
    plat_set_last_error_from_errno();
    return {};
  }
  return plat_path_from_native(std::string(buf, static_cast<size_t>(n)));
}

uint32_t plat_self_pid() { return static_cast<uint32_t>(::getpid()); }

bool plat_self_cpu_times(uint64_t* user_us, uint64_t* kernel_us) {
  struct rusage ru;
  if (::getrusage(RUSAGE_SELF, &ru) != 0) {
    plat_set_last_error_from_errno();
    if (user_us != nullptr) *user_us = 0;
    if (kernel_us != nullptr) *kernel_us = 0;
    return false;
  }
  auto us = [](const struct timeval& tv) {
    // Widened before multiplying, so the sum is done in 64 bits: 2 s and 500000 us give 2500000.
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
  };
  if (user_us != nullptr) *user_us = us(ru.ru_utime);
  if (kernel_us != nullptr) *kernel_us = us(ru.ru_stime);
  return true;
}

}  // namespace vorn::plat
