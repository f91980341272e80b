// A tiny loadable library for the library-loading tests.
extern "C" int vorn_testmod_answer() { return 42; }
