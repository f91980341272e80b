// Platform helpers of the runtime library: the lock-violation test, the list
// of libraries loaded at run time, a Soundex code, a process-liveness test and
// a sleep.
//
// Library names are Windows names ("vmsgq.dll"); the platform layer's naming
// rule (platform/res/plat_dll.h) turns them into shared-object names
// ("libvmsgq.so"). Libraries are never found in the current directory, and a
// library file or a folder on the way to it that accounts other than its
// owner and root could write is refused.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

// 1 when the calling thread's last error is ERROR_LOCK_VIOLATION, else 0.
int lock_violation_last();

// One library loaded through dll_load. The list runs from the oldest record
// (first) to the newest (last).
struct LoadedLibrary {
  LoadedLibrary* next;  // newer record
  LoadedLibrary* prev;  // older record
  void* module;
  char* name;       // library heap copy of the name it was loaded by
  char* full_path;  // library heap text or null; set by dll_refresh_paths
};

// Loads a library by name. A name "{key}/file" is first given to the product
// library loader (dll_product_loader_set) with the key and the file; when that
// loads nothing, or the name has no "}/", the name itself is loaded
// (plat_dll_open: an absolute path, or the program's folder and the system's
// library folders). Returns the new record, appended to the list, or null
// (last error set) when nothing could be loaded or no record made.
LoadedLibrary* dll_load(const char* name, int unused = 0);
// Frees the library, unlinks the record and frees it with its texts; null is
// ignored.
void dll_unload(LoadedLibrary* lib);
// Unlinks the record and frees it with its texts, leaving the library loaded;
// null is ignored.
void dll_forget(LoadedLibrary* lib);
// Appends a record at the end (newest) of the list.
void dll_list_append(LoadedLibrary* lib);
// The oldest record, or null.
LoadedLibrary* dll_list_first();
// The address of an exported symbol of a loaded library, or null.
void* dll_symbol(LoadedLibrary* lib, const char* name);

// Finds a library file. The name (at most 259 characters, else null) gets
// ".dll" when it holds no ".dll" (case-blind); the file looked for is its
// shared-object name, then the name itself. An absolute name is taken when
// that file is a regular file. Otherwise the folders of search_list (";"
// separated, may be null), then the installation folder (VORNDIR), then the
// folders of VORNPATH, or of PATH when VORNPATH is unset, are tried in order;
// empty, "." and other relative folders are skipped (never the current
// directory). Returns a library heap text "folder\file" of the first regular
// file found, or null.
char* dll_resolve(const char* name, const char* search_list);
// The same folder search for name as it stands (no ".dll", no naming rule).
// On success the path is copied into buf (size bytes) and the result is 1;
// 0 when nothing is found or the path does not fit.
int dll_find(const char* search_list, const char* name, char* buf, size_t size);
// Sets each record's full path to dll_resolve of its name along PATH.
// Returns the first record, or null.
LoadedLibrary* dll_refresh_paths();

// Loads library file from the installation folder of the product named by key
// (null when no key); returns the module or null. The default is the
// installed-products lookup (load_product_library); a test may put another
// loader in its place, and null restores the default.
using ProductLibraryLoader = void* (*)(const char* key, const char* file);
void dll_product_loader_set(ProductLibraryLoader loader);

// The Soundex code of word into out (at least 5 bytes), looking at up to n
// characters after the first. Returns the code's number
// ((letter * 26 + d1) * 10 + d2) * 10 + d3 with A = 0; a word not beginning
// with a letter gives "" and 0.
int soundex(const char* word, char* out, int n);

// 1 when a process with this id exists (also another account's), else 0; 0
// for id 0.
int process_exists(uint32_t pid);

// The smaller of two values where 0 means "not set": 0 and b give b, a and 0
// give a.
inline uint32_t min_nonzero(uint32_t a, uint32_t b) { return a == 0 ? b : (b == 0 || a < b ? a : b); }

// Sleeps for the given number of seconds.
void sleep_seconds(uint32_t seconds);

}  // namespace vorn
