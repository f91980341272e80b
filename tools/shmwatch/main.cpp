// shmwatch: holds the data server's shared segment until its event is set.
// Arguments are ignored.
//
// Exit codes: 0 after the event was set; 1 when the event cannot be made;
// -1 when the segment cannot be created, which a waiting process on Linux
// reads as 255 (only the low 8 bits of an exit status travel).

#include "tools/shmwatch/shmwatch.h"

int main() { return vorn::shmwatch_main(); }
