// vorn_diagsend: uploads a crash dump to the diagnostic server.
#include "tools/diagsend/diagsend.h"

int main(int argc, char** argv) { return vorn::diagsend_main(argc, argv); }
