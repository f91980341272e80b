// dataserve: the data-server launcher. The program's whole work is done by
// the entry DoDataserve of the core runtime library (libvcore.so, outside
// this system); the launcher gives itself a program id and a crash frame,
// takes its arguments, writes a shell script that replays the run when
// VORN_DEBUG_SCRIPT asks for one, calls the entry with argc and argv and ends
// with the entry's result as its exit code. The same launcher runs any other
// entry of that shape; for the entry named "DoVMake" no script is written.
//
// Binding: dataserve names libvcore.so as a needed library and finds it
// through its run path "$ORIGIN" (the folder holding the program) with every
// symbol bound at load, so the system's loader refuses to start the program
// when the library or its entry is missing; none of the launcher's code runs
// then.
//
// Replay script (mode 0600: it holds the environment), line by line:
//   1  "# Generated"
//   2  "cd " and the current directory quoted; when the directory cannot be
//      named: an empty line, "echo 'WARNING: Current working directory not
//      known!!'" and an empty line
//   3… "export NAME=" and the value quoted, for each variable of the
//      environment in the order the process keeps it; left out are texts
//      without "=", names that are not shell names ([A-Za-z_][A-Za-z0-9_]*),
//      values beginning with "(" and VORN_DEBUG_SCRIPT itself
//   last  the prefix and a blank (when VORN_DEBUG_SCRIPT gives one), argv[0]
//      quoted, then a blank and each further argument quoted
// Every line ends in LF. Quoted means inside single quotes, each single quote
// of the text written as '\'' (close, an escaped quote, open again): a POSIX
// shell (dash, bash) then takes every byte literally, "$", backquotes,
// backslashes and line breaks included. The prefix is shell text chosen by
// whoever set the variable ("gdb --args", "strace -f") and stands as given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/crash/crash.h"

// The data-server entry of the core runtime library: argc and argv (argv[argc]
// is null); its result is the program's exit code.
extern "C" int DoDataserve(int argc, char** argv);

namespace vorn {

// The entry a launcher runs.
using LauncherEntry = int (*)(int argc, char** argv);

inline constexpr const char* kDataserveEntryName = "DoDataserve";
// The entry for which no replay script is written.
inline constexpr const char* kLauncherNoScriptEntry = "DoVMake";
// The program id: the program file's name, a blank and the release, at most
// 31 characters (each piece cut to what still fits).
inline constexpr size_t kLauncherProgramIdSize = 32;
inline constexpr const char* kLauncherRelease = "07.12.03";
// VORN_DEBUG_SCRIPT: a value this long or longer is ignored.
inline constexpr size_t kDebugScriptValueMax = 1024;
// Numbered script names: the path ending in "%" gets 0 to 999 appended.
inline constexpr int kDebugScriptNumbers = 1000;
inline constexpr uint32_t kDebugScriptMode = 0600;

struct LauncherRecord {
  int32_t argc;
  char** argv;               // the argument block (tools/common/cmdline), null until taken
  const char* command_line;  // the command text the program's entry received
  const char* entry_name;
};

// Fills record with the command text and the entry's name (both kept as
// pointers: they must live as long as the record); no arguments yet.
void launcher_init(LauncherRecord* record, const char* command_line, const char* entry_name);

// Runs entry as the launcher does: program id and crash frame (a crash inside
// the entry prints its report on the standard output and ends the process
// with exit code 255), the process's own arguments into record->argc and
// record->argv (no registration switch is dispatched; a "--debug" argument
// waits for a debugger and stays in the vector), COM initialised, the replay
// script unless the entry is "DoVMake", then the entry. Returns the entry's
// result. The argument block stays with the record for the life of the
// process (the entry may keep pointers into it); when the arguments cannot be
// read the entry gets argc 0 and a vector holding only its null end.
int32_t run_entry_point(LauncherRecord* record, LauncherEntry entry);

// The program id into id (size bytes, terminated): the last component of
// module_path (the whole path when it has no "/" or "\"), a blank and the
// release, each piece cut to what still fits. Returns its length.
size_t launcher_program_id(char* id, size_t size, const char* module_path);

// Writes the replay script that VORN_DEBUG_SCRIPT names, for argc and argv;
// reports nothing. The value is the script's path, optionally followed by a
// blank and a prefix for the command line (the first blank separates them).
// When the character before that blank is "%", the path is numbered: 0 to 999
// is appended after the "%" and the first name that nothing has yet is taken;
// when all thousand are taken nothing is written. The file is made by one
// exclusive creation that never follows a symbolic link: an existing file or
// link at the path is left as it is and no script is written. Nothing is done
// when the variable is unset or 1024 characters or longer, or the file cannot
// be made; a script that cannot be written whole is removed.
void write_debug_script(int argc, char** argv);

// The script's text for this environment (each text as NAME=VALUE), current
// directory (null: it cannot be named), prefix (null: none), argc and argv.
std::string debug_script_text(const std::vector<std::string>& environment, const char* current_dir, const char* prefix,
                              int argc, char** argv);

// Appends one export line for name_value to script, unless the text has no
// "=", its name is not a shell name or equals skip, or its value begins
// with "(".
void debug_script_export(std::string& script, std::string_view name_value, std::string_view skip);

// Appends value to out in single quotes, each single quote written as '\''.
void shell_quote_write(std::string& out, std::string_view value);

// Whether name is a shell name: a letter or "_", then letters, digits and "_".
bool shell_name_valid(std::string_view name);

// The crash frame's two output functions: crash_print_text writes the
// finished report to the standard output (the frame is not looked at);
// crash_append_line adds one report line and CR LF at *count, bounded by size.
// Both are safe inside the fault handler.
void crash_print_text(CrashFrame* frame, const char* text);
int crash_append_line(char* buffer, int size, const char* line, int* count);

// COM initialisation around the entry. Nothing on this system needs COM, so
// both are empty; they keep their place should an entry ever want it.
void launcher_com_init();
void launcher_com_uninit();

}  // namespace vorn
