// dictdump: prints, for each dictionary or table file named on the command
// line, the data-definition text that describes it. See dictdump.h.

#include "tools/dictdump/dictdump.h"

int main(int argc, char** argv) { return vorn::dictdump_main(argc, argv); }
