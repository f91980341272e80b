// Directory creation through a replaceable creator, and small path pieces
// (last component, folder part, a copied range).
//
// Process-wide state (set once at start-up, one thread): the directory
// creator.
#pragma once

#include <cstddef>

namespace vorn {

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

}  // namespace vorn
