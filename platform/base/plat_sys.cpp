/*
 * Wraps kernel and C library calls for random bytes, sleeping, the host name and the processor
 * count.
 */
#include "platform/base/plat_sys.h"

#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"

namespace vorn::plat {

bool plat_random_bytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = plat_retry_eintr([&] { return plat_calls().getrandom(p, n, 0); });
    if (got < 0) return plat_fail_errno();
    // getrandom may deliver fewer bytes than asked, so the loop goes on behind those received.
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

void plat_sleep_ms(uint64_t ms) {
  // nanosleep writes the unslept time back into left, so a retry after a signal sleeps only the
  // rest.
  struct timespec left;
  left.tv_sec = static_cast<time_t>(ms / 1000);
  left.tv_nsec = static_cast<long>(ms % 1000) * 1000000L;
  (void)plat_retry_eintr([&] { return plat_calls().nanosleep(&left, &left); });
}

}  // namespace vorn::plat

namespace vorn::plat {

void plat_computer_name(char* buf, size_t size) {
  if (size == 0) return;
  buf[0] = '\0';
  if (::gethostname(buf, size - 1) != 0) buf[0] = '\0';
  // gethostname may leave a cut name unterminated.
  buf[size - 1] = '\0';
}

uint32_t plat_processor_count() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<uint32_t>(n) : 1;
}

}  // namespace vorn::plat
