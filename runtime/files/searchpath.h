// Where the library looks for files: the search path (installation
// directory, current directory, then VORNPATH or PATH) and the installation
// directory.
//
// Process-wide state (set once at start-up, one thread): the remembered
// installation directory.
//
// List separators: VORNPATH separates its directories with ";". PATH is the
// system's list and is read and extended with ":" (a ";" in it would join two
// directories into one name no lookup can find).
#pragma once

#include <cstddef>
#include <string>

namespace vorn {

// True when directory + separator + name exists (the separator only when the
// directory does not end with one); false when that path would reach 260
// characters.
bool dir_file_exists(const char* name, const char* directory, size_t size);
// Looks for name in the installation directory, the current directory, then
// each directory of VORNPATH (";") or else PATH (":"); the directory where it
// was found is left in dir (size bytes). False when it is nowhere.
bool search_path_find(const char* name, char* dir, size_t size);
// The same over a ";"-separated list.
bool search_dirlist_find(const char* list, const char* name, char* dir, size_t size);
// The remembered installation directory, else VORNDIR's value; null when
// neither.
const char* install_dir();
// Derives the installation directory from the program's path, sets VORNDIR to
// it ("/"-separated, no trailing separator), remembers it and puts it in front
// of PATH (unless it already is one of PATH's directories). Returns the new value; null (nothing changed) when a bare
// program name is found nowhere along the search path.
const char* install_dir_from_program(const char* program);
// The same, only when no directory is remembered yet; returns the remembered
// one.
const char* install_dir_init(const char* program);
// Forgets the remembered installation directory (for tests and for a program
// that re-reads its environment).
void install_dir_forget();
// The folder of the running program ("/"-separated, root-relative); empty
// when it cannot be had.
std::string install_program_dir();

}  // namespace vorn
