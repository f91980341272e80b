// The tests' core runtime library without the data-server entry: it exports
// another function only.

extern "C" int DoSomethingElse(int argc, char** /*argv*/) { return argc; }
