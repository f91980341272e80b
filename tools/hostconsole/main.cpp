// hostconsole: administers the connection services of this or another
// machine and the running sessions of this one, from its command line (see
// console/console.h for the switches and the exit codes) or its windows.
#include "tools/hostconsole/console/console.h"

int main() { return vorn::console_main(); }
