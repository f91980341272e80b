// The one translation point between the paths the library builds ("folder\name",
// "C:\dir\file", "/dir/file") and Linux paths.
//
// Rules:
// - "\" and "/" both separate components; runs of separators count as one.
// - All platform state, and every absolute path, lives under one root:
//   VORN_PLATFORM_ROOT (default "/"). "\dir\f" and "/dir/f" both name
//   <root>/dir/f.
// - A drive letter ("D:") maps through the drive table: the setting
//   VORN_DRIVE_D names a root-relative folder for drive D. Without a setting the
//   letter is dropped and the path is taken from the root.
// - A UNC path ("\\host\share\...") names another machine and fails with
//   ERROR_BAD_NETPATH.
// - When a path does not exist exactly, each missing component is looked up
//   case-blind in its folder and replaced by the unique entry that matches
//   (none or several: the component stays as given, so it can be created).
// Paths handed back by the layer are root-relative, "/"-separated and carry
// no drive letter, so the same text opens the same file again.
#pragma once

#include <string>
#include <string_view>

namespace vorn::plat {

// The platform root as an absolute native path without a trailing "/"
// (empty when the root is "/").
std::string plat_root();

// Translates a library path into a native path. Returns false, with the last
// error set to ERROR_BAD_NETPATH, for a UNC path; ERROR_PATH_NOT_FOUND for an
// empty path.
bool plat_native_path(std::string_view path, std::string& native);
// The same; *exact tells whether every component was found as given (none
// replaced by its case-blind match): then, for as long as the native path
// names an entry, the library path translates to it again.
bool plat_native_path(std::string_view path, std::string& native, bool* exact);

// The root-relative form of a native absolute path ("/"-separated). A native
// path outside the root is handed back unchanged.
std::string plat_path_from_native(std::string_view native);
// The same into out, true; false (out untouched) for a native path outside
// the root, which no root-relative path names.
bool plat_path_from_native_in_root(std::string_view native, std::string& out);

// Whether name stands for exactly one entry of a folder when joined to the
// folder's path: not empty, not "." or "..", and without "/" or "\" (both
// separate here, and a Linux name may hold either). A name another account
// chose (one read from a folder listing) that fails this is never joined to
// a path.
bool plat_path_is_component(std::string_view name);

}  // namespace vorn::plat
