// Fuzz target: the WebSocket frame receiver. The input's first byte chooses
// how the rest is cut into reads (1 to 64 bytes each, or all at once) and
// whether frames must be masked; the rest is what a peer sent. Each read is
// stripped in place in a buffer of exactly its size (the sanitizers catch any
// touch outside it); the payload handed on never exceeds the read.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/chan/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const size_t step = (control & 0x3F) == 0 ? size : (control & 0x3F);
  const uint8_t masked = (control & 0x40) ? 0 : 1;
  vorn::WebSocketRxFraming rx(masked, vorn::kWsOpBinary);
  rx.limit = (control & 0x80) ? 1u << 20 : vorn::kWsDefaultRxLimit;
  for (size_t pos = 1; pos < size;) {
    const size_t n = size - pos < step ? size - pos : step;
    std::vector<uint8_t> read(data + pos, data + pos + n);
    long payload = -1;
    const int status = vorn::ws_rx_process(&rx, read.data(), static_cast<long>(n), &payload);
    if (payload < 0 || static_cast<size_t>(payload) > n) std::abort();
    if (status < vorn::kWsRxControl || status > vorn::kWsRxMalformed || status == vorn::kWsNoMemory) std::abort();
    (void)vorn::ws_rx_close_status(status);
    pos += n;
  }
  return 0;
}
