// connhost: the connection service. One process serves one installed
// service; see service/svccore.h. Started again by the service as the helper
// that forks its keepers (listen/keeper.h).

#include "tools/connhost/heap/svcheap.h"
#include "tools/connhost/listen/keeper.h"
#include "tools/connhost/service/svccore.h"

int main(int argc, char** argv) {
  // Every allocation of the program and the library from the private heap:
  // bound before anything allocates.
  (void)vorn::svc_heap_bind();
  if (vorn::keeper_helper_role()) return vorn::keeper_helper_main(argc, argv);
  return vorn::service_winmain();
}
