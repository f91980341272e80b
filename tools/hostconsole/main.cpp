// hostconsole: administers the connection services of this or another
// machine and the running sessions of this one, from its command line (see
// console/console.h for the switches and the exit codes) or its windows
// (window/mainwin.h).
#include "tools/hostconsole/console/console.h"
#include "tools/hostconsole/window/mainwin.h"

int main() {
  vorn::console_set_window_fn(vorn::main_window_run);
  return vorn::console_main();
}
