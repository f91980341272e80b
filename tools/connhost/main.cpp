// connhost: the connection service. One process serves one installed
// service; see service/svccore.h.

#include "tools/connhost/heap/svcheap.h"
#include "tools/connhost/service/svccore.h"

int main() {
  // Every allocation of the program and the library from the private heap:
  // bound before anything allocates.
  (void)vorn::svc_heap_bind();
  return vorn::service_winmain();
}
