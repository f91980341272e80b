// Where the library looks for things and how it names the user: directory
// creation through a replaceable creator, the search path (installation
// directory, current directory, then VORNPATH or PATH), the installation
// directory, the user's name, the installed products of the maker and the
// libraries they install, and bounded copies.
//
// Process-wide state (set once at start-up, one thread): the remembered
// installation directory, the remembered user name and the directory creator.
//
// List separators: VORNPATH separates its directories with ";". PATH is the
// system's list and is read and extended with ":" (a ";" in it would join two
// directories into one name no lookup can find).
#pragma once

#include <cstddef>

#include "platform/plat_registry.h"

namespace vorn {

inline constexpr size_t kPathMax = 260;  // path buffers: 260 bytes, 261 where filled by the system

// --- directories ---------------------------------------------------------------

// A directory creator: 0, or -1 with errno set (17 when it already exists).
using DirCreator = int (*)(const char* path);

// Creates one directory: 0, or -1 with errno 13 (access refused), 17 (exists)
// or 2 (anything else).
int create_directory(const char* path);
DirCreator dir_creator_get();
void dir_creator_set(DirCreator creator);  // null restores create_directory

// Creates the missing directories leading to the last component of path (not
// the component itself). 1 on success (also for a path without separators), 0
// when a prefix exists as a file, a creation fails, or the path has 260
// characters or more.
int make_dirs(const char* path);
int make_dirs_with(const char* path, DirCreator creator);
// The same after expanding the text's variable references (261 bytes).
int make_dirs_expand(const char* text);
int make_dirs_expand_with(const char* text, DirCreator creator);
// Creates every directory along path including its last component; 1 when the
// path then is a directory.
int make_dirs_forward(const char* path);
int make_dirs_forward_with(const char* path, DirCreator creator);
// 1 when path is a directory or could be created ("already exists" counts as
// success); 0 when it exists as a file or cannot be created.
int ensure_dir(const char* path);
int ensure_dir_with(const char* path, DirCreator creator);

// A library-heap copy (heap_free) of the part after the last separator (the
// whole path when there is none), cut at the first occurrence of suffix when
// one is given. Null when memory runs out.
char* path_basename_copy(const char* path, const char* suffix);
// A library-heap copy of path without its last component; null when the path
// has no separator.
char* path_dirname_copy(const char* path);
// Copies the text [start, end) into buffer and terminates it; its length, or 0
// when an argument is missing or the text does not fit.
size_t copy_range(char* buffer, size_t size, const char* start, const char* end);

// --- search path -----------------------------------------------------------------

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
// of PATH (unless it already is one of PATH's directories). Returns the new value; null (nothing changed) when a bare program
// name is found nowhere along the search path.
const char* install_dir_from_program(const char* program);
// The same, only when no directory is remembered yet; returns the remembered
// one.
const char* install_dir_init(const char* program);
// Forgets the remembered installation directory and user name (for tests and
// for a program that re-reads its environment).
void install_state_reset();

// --- user names ------------------------------------------------------------------

// The account's name into buffer (*size bytes in; out: the bytes written,
// terminator included), or "unknown" (cut to fit) when the system has none or
// the name does not fit. Returns buffer.
char* os_user_name(char* buffer, size_t* size);
// The remembered user name; first asked: USERNAME, else LOGNAME (without a
// domain), else the account's name (which LOGNAME is then set to). Null when
// none can be had.
const char* user_name();
// Remembers a copy of name when nothing is remembered; returns the remembered
// name.
const char* user_name_set_default(const char* name);
// When LOGNAME holds "\", sets LOGNAME to the part after the last "\"; returns
// LOGNAME's value (null when unset).
const char* logname_strip_domain();
// Sets LOGNAME to the account's name and remembers a copy when nothing is
// remembered; returns the environment entry, null when there is no name.
const char* logname_from_system();

// --- installed products ------------------------------------------------------------

// "WDM" for 0, "WMR" for 1, null otherwise.
const char* maker_name(int index);

// Walks the product keys "Software\<maker>\InstalledProducts[\<product>]" of
// the current user (makers in order), then of the local machine; keys that do
// not open are skipped. The iterator owns its open key.
struct ProductKeyIterator {
  char key_path[261] = {};
  int pass = 2;         // 0 current user, 1 local machine, 2 finished
  int maker_index = 0;  // 0 or 1
  HKEY user_root = HKEY_CURRENT_USER;
  HKEY key = nullptr;   // the open product key
  const char* product = nullptr;

  ProductKeyIterator() = default;
  ProductKeyIterator(ProductKeyIterator&& other) noexcept;
  ProductKeyIterator& operator=(ProductKeyIterator&& other) noexcept;
  ProductKeyIterator(const ProductKeyIterator&) = delete;
  ProductKeyIterator& operator=(const ProductKeyIterator&) = delete;
  ~ProductKeyIterator();
  bool operator==(const ProductKeyIterator& o) const { return pass == o.pass && maker_index == o.maker_index; }
};

void product_keys_begin(ProductKeyIterator& it, const char* product);
void product_keys_end(ProductKeyIterator& it);
void product_keys_next(ProductKeyIterator& it);

// The REG_SZ value (null name: the default value) of the first product key
// that has it as text, into buffer (size bytes, terminated). False, buffer
// unchanged, when none has.
bool installed_product_value(const char* product, char* buffer, size_t size, const char* value_name);
// True when any product key of the product opens.
bool installed_product_exists(const char* product);

// Loads directory/file (directory must be absolute: never the current
// directory). The module or null.
void* load_library_from_dir(const char* directory, const char* file);
// For the index-th subkey of key: 1 when the enumeration has ended or the
// library was loaded from the subkey's "InstallPath" (*module set), else 0.
int installed_product_try(HKEY key, unsigned index, const char* file, void** module);
// Loads file from the running program's directory, else from the product's
// installation folder (product given) or from the first installed product
// that has it (no product). The module or null.
void* load_product_library(const char* product, const char* file);

// --- bounded copies ------------------------------------------------------------------

// Copies at most size - 1 characters of text; the rest of the buffer is
// NUL-filled (the last byte always). Returns buffer.
char* text_copy_bounded(char* buffer, size_t size, const char* text);
// Copies the smaller of count and dest_size bytes; returns the count copied.
size_t mem_copy_bounded(void* dest, size_t dest_size, const void* src, size_t count);

}  // namespace vorn
