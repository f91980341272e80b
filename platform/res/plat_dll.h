// Loading shared libraries at run time (LoadLibrary, FreeLibrary and
// GetProcAddress in the shape the library expects), with one naming rule
// from Windows library names to shared-object names and a safety check on
// every file loaded.
//
// The naming rule (plat_dll_file_name, the only place that applies it): the
// last component of a library name
//   - ending in ".so" or containing ".so." is a shared-object name already and
//     stays as it is;
//   - otherwise loses a final ".dll" (any case), and becomes "lib" + name +
//     ".so", or name + ".so" when it already begins with "lib" (any case):
//     "vmsgq.dll" and "vmsgq" -> "libvmsgq.so"; "libicuuc" -> "libicuuc.so".
// The folder part is kept. Where a name is tried, the mapped name is tried
// first and the name as given second.
//
// Safety: a library is loaded only from a file that passes
// plat_dll_path_trusted, and never from the current directory: a name that is
// not absolute is looked up only in absolute folders.
#pragma once

#include <string>
#include <string_view>

namespace vorn::plat {

using PlatModule = void*;

// The shared-object name for a library name (rule above).
std::string plat_dll_file_name(std::string_view name);

// True for "/..." and "\..." and "X:..." (a drive letter).
bool plat_path_is_absolute(std::string_view path);

// True when the library path (translated by plat_native_path) names an
// existing regular file (symbolic links followed).
bool plat_regular_file(std::string_view path);

// The safety check on a native path: false, with ERROR_ACCESS_DENIED, when
// the file, or any folder on the way to it (as written and as resolved through
// symbolic links), can be written by accounts other than its owner and root:
// it has the group or world write bit, except a folder with the sticky bit
// (such as /tmp), in which others cannot replace entries they do not own.
// False with the system's error when the file cannot be examined.
bool plat_dll_path_trusted(const std::string& native);

// Loads a library (reference-counted: loading one file twice gives the same
// module, which then needs two closes).
// - An absolute name (library path, translated by plat_native_path): its
//   mapped name, then the name as given.
// - Any other name: each candidate name in the program's own folder; then,
//   for a name without a folder part, the system loader's own search of its
//   library folders, which is refused when the process's LD_LIBRARY_PATH holds
//   an empty or relative entry (it would search the current directory).
// The first candidate file that exists is the one loaded: when it fails the
// safety check the load fails with ERROR_ACCESS_DENIED rather than look
// further. Returns null on failure with the last error set
// (ERROR_MOD_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_BAD_EXE_FORMAT) and a
// description in plat_dll_error_text.
PlatModule plat_dll_open(std::string_view name);

// Releases one reference. Returns false (last error set) when the handle is
// not a loaded library.
bool plat_dll_close(PlatModule module);

// The address of an exported symbol, or null with ERROR_PROC_NOT_FOUND.
void* plat_dll_symbol(PlatModule module, const char* name);

// The native path of the file a module was loaded from (empty when unknown).
std::string plat_dll_module_path(PlatModule module);

// The calling thread's description of its last failed plat_dll_open (empty
// when none failed).
const std::string& plat_dll_error_text();

}  // namespace vorn::plat
