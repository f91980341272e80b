// tblupgrade: converts old-format tables to type 7. See tblupgrade.h.

#include "tools/tblupgrade/tblupgrade.h"

int main(int argc, char** argv) { return vorn::tblupgrade_main(argc, argv); }
