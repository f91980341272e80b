// dictdump: prints, for each .dd dictionary (or, with -s, each table file of
// either format) named on its command line, the CREATE TABLE, CREATE INDEX
// and CREATE WORD INDEX text that describes it, on the standard output.
//
// Command line: dictdump [-b] [-l] [-f] [-s] [-t n] operand...
//   -b  STARTBYTE for every column     -l  LENGTH for every column
//   -f  read a dictionary whose record length is not 256
//   -s  read the schema stored in each table file, with the NAME lists
//   -t  the engine's test level (no output depends on it)
//
// Exit codes: 0 when every operand was printed; 99 for the usage text (-?,
// an unknown option, no operand) and when no partition slot can be claimed;
// otherwise the result of the first failing operand: 255 (-1) after a fatal
// message, 2 after a warning, or the error number's low byte when the
// failure printed nothing. Operands after the first failing one are not read.
#pragma once

namespace vorn {

// The engine's test level, set by -t.
extern int dictdump_test_level;

// The whole program; returns its exit code.
int dictdump_main(int argc, char** argv);
// One operand: 1, or the failure (-1, 2, or an error number).
int dump_dictionary(const char* path, int force, int stored_schema);
// Prints the usage text with the program path.
void dictdump_usage(const char* program);

}  // namespace vorn
