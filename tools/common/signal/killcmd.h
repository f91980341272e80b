// The console's -K command: a signal to one partition ("partno:sig[:action]")
// or to all partitions (partition 0), with its answers on the standard
// output. The caller holds the process-status lock and has the segment
// attached (the command-line mode does both).
//
// A partition is signalled only when the process its entry names is proven to
// be the session that wrote the entry (sessproof.h): a process that merely
// has the recorded id (the session died without clearing its entry) is
// refused with the recycled-id line.
#pragma once

#include <cstdint>

namespace vorn {

// The longest -K argument accepted.
inline constexpr int kKillArgumentMax = 31;

// Runs -K with argument. all: signal every partition whatever its
// terminal-file hash (the command-line mode passes 1). Returns 0 when
// everything asked for was signalled; 1 when nothing or not all was (also
// for an argument without ':', a refused process, a process whose image
// cannot be read, or the answer no); -1 for an argument that is too long, a
// partition that does not exist, or a single send that failed.
int command_kill(const char* argument, int all);

// 1 when the entry's process is proven to be its session; otherwise prints
// "Recycled process ID %d detected, will not terminate program %s\r\n" when
// another program holds the id, and returns 0.
int image_is_session(const uint8_t* entry);

// 1 when this process's parent is a live partition whose terminal-file hash
// is hash (any hash with all set); its process id and partition number are
// stored then. 0 otherwise.
int console_parent_partition(int all, uint16_t hash, uint32_t* pid, int* partition);

// session_signal_report: 0 when the signal was sent, else -1.
int kill_report_status(int partition, int signal, uint32_t actions);

// Formats (at most 8191 characters) and writes to the standard-output
// channel. Returns the characters written, or -1.
int console_printf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace vorn
