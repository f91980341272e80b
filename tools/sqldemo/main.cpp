// vorn_sql_demo: a demonstration driver for SQL statements. See sqldemo.h.

#include "tools/sqldemo/sqldemo.h"

int main(int argc, char** argv) { return vorn::sqldemo_main(argc, argv); }
