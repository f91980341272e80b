// A tiny loadable library for the library-loading tests.
extern "C" int vorn_testmod_answer() { return 42; }

// A version block of 20 bytes: size, major, minor, build, platform. Fails
// (E_INVALIDARG) for a block of another size.
extern "C" int DllGetVersion(unsigned* block) {
  if (block[0] != 20) return static_cast<int>(0x80070057u);
  block[1] = 6;
  block[2] = 10;
  block[3] = 7;
  block[4] = 1;
  return 0;
}
