// tblupgrade: converts tables kept in the old table formats (versions 2 to 6)
// into the type-7 format.
//
// Command line: tblupgrade [-i] [-d database] [-l logfile] [-f file -s schema] pattern...
//   catalogue mode (default): opens the database (default "system"), backs
//   up its catalogue file to "<catalogue>.bak", and converts every catalogue
//   entry whose name matches a pattern ('*', '?', "[...]" with '!',
//   case-blind, over the whole name)
//   file mode (-f and -s together): converts the one table file, with the
//   ".sq" schema text or ".dd" dictionary given with -s
//   -i  also creates the indexes of each converted table
//   -l  appends the log to this file instead of the standard error
//
// Every log line begins with "hh:mm:ss (pid)" and a blank.
//
// Exit codes:
//   0   every conversion asked for succeeded (or there was nothing to do)
//   3   the run went through, but at least one conversion failed (each is
//       logged with its reason); converted tables stay converted
//   98  an engine error outside any conversion ("FATAL: err=...")
//   99  a setup failure: the usage, the partition slot, the database open,
//       a type-7 catalogue, the catalogue backup or its positioning, a
//       conversion journal that recovery cannot act on (damaged, or naming
//       files its conversion could not have touched), or an abort while the
//       catalogue was being rewritten (the backup is the way back)
//
// An interrupted run (killed at any point) loses nothing: the old table file
// is only read; the catalogue backup is complete before the first change
// (and copied before the catalogue is opened for writing, so it holds the
// catalogue as it was); a
// journal beside the catalogue (file mode: beside the table file) records the
// conversion in progress, and the next run finishes or undoes it before it
// converts anything, so running tblupgrade again completes the work.
//
// The catalogue's and the tables' folders are usually writable by other
// accounts (the sessions make tables there), while tblupgrade runs as root
// or as the tables' owner: every file it makes there is made new and
// exclusively, none is read through a link or waited on as a FIFO
// (folder_files.h), a journal is acted on only when it is the running
// account's or root's and names the files its own run made
// (conversion_journal.h), and a converted table and the catalogue's backup
// keep the owner, group and mode of the file they stand for.
#pragma once

#include <cstdarg>
#include <cstddef>

namespace vorn {

inline constexpr int kTblExitOk = 0;
inline constexpr int kTblExitConversionFailed = 3;
inline constexpr int kTblExitFatal = 98;
inline constexpr int kTblExitSetup = 99;

// The whole program; returns its exit code (a catalogue abort exits at once).
int tblupgrade_main(int argc, char** argv);

// "hh:mm:ss (pid)" with the local time and the process id into buffer
// (at least 32 bytes); returns buffer.
char* log_prefix(char* buffer);

// Writes one log line: the prefix, a blank and the formatted text, to the
// log stream (the standard error until -l names a file). The text carries
// its own line end, as the messages do.
void tbl_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Opens path as the log stream, appended to: a regular file with one name,
// made with mode 0666 less the creation masks when missing. The log lies
// where other accounts may write, so a symbolic link at the name is not
// followed, a FIFO not waited on, and anything but a regular file of one
// name is refused. False when it cannot be opened or is refused: the log
// stays where it was (the standard error) and a line says why.
bool tbl_log_open(const char* path);

// The usage text on the standard output.
void print_usage();

// Logs "Aborting" and ends the process with exit code 99, releasing the
// partition slot first.
[[noreturn]] void tbl_abort();

}  // namespace vorn
