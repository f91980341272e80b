// The link-time stand-in of the core runtime library: it gives the linker the
// entry's name, so that dataserve records libvcore.so as a needed library. It
// is made in a folder of its own, never the program's, so the program never
// loads it; were it loaded all the same, it refuses to stand in for the data
// server.

#include <cstdio>

extern "C" int DoDataserve(int /*argc*/, char** /*argv*/) {
  std::fputs("dataserve: libvcore.so here is the link-time stand-in, not the core runtime library\n", stderr);
  return 127;
}
