// The resource tests' shared object: it carries resources of its own
// (res_module.vres), and one function whose address names it.
extern "C" int vorn_res_module_marker() { return 7; }
