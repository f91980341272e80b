// Showing files and the event log to the user, and the console's
// system-error box.
//
// Files are opened with the desktop's own viewer (xdg-open) where there is a
// desktop: DISPLAY or WAYLAND_DISPLAY is set and xdg-open is found along
// PATH. Without one, the calls report as a viewer that cannot be started.
//
// The opener started for a file is waited for by a thread of this module
// and reaped as soon as it ends. What the viewer is shown from the temporary
// folder is a copy of this process, named "hostconsole-<process id>-...":
// viewers_end removes them when the windows are gone, but for a copy whose
// opener still runs then (its viewer may be reading it), which stays until
// a later console of the account sweeps it (viewer_copies_sweep).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/ui/ui_types.h"

namespace vorn {

// Commands of file_open_or_print.
inline constexpr UINT kFileOpen = 1066;
inline constexpr UINT kFilePrint = 1067;

// The most openers that run at once; another start fails with ERROR_BUSY.
inline constexpr size_t kViewerOpenersMax = 63;

// Opens the file at a library path with the desktop's viewer, whose opener
// is reaped when it ends: false (last error set) without a desktop or when
// the viewer cannot start (ERROR_BUSY while kViewerOpenersMax openers run).
// The viewer runs as this process's account (root, for an administrator's
// console) and reads the file by its path: it is shown desktop_file's file.
bool desktop_open(const std::string& path);

// Starts the desktop's opener (xdg-open) on target, a native path or an
// address, whatever the desktop: the opener is reaped when it ends. False
// (last error set) when it cannot start, ERROR_BUSY while kViewerOpenersMax
// openers run.
bool desktop_opener_start(const std::string& target);

// The native path of what the desktop is shown for the file at a library
// path. A file whose folder, or a folder above it, an account other than
// root and the administrators may change (the sessions' panic folder, the
// temporary folder) is read as a regular file of that folder with one name,
// never through a link or a FIFO, up to 16 MiB, and shown as a copy of this
// account alone (private_temp_file, under its name and extension); any other
// file as it is. False with the last error set when it cannot be read or
// copied. A copy made is this process's (removed by viewers_end).
bool desktop_file(const std::string& path, std::string& native);

// Writes bytes to a new file of this account alone (mode 0600) in the
// temporary folder, which every account may add to: named stem + extension,
// or, when another account took that name first (it would read what is
// written, or change it before it is read), stem + "-<n>" + extension for the
// first n from 1 that is free. path receives its library path. False with
// the last error set when no file could be made or written (a part written is
// removed).
bool private_temp_file(const std::string& stem, const std::string& extension, std::string_view bytes,
                       std::string& path);

// Shows a text file: a path that is missing, a folder or not a regular file
// gives the box "Unable to open event log file: <path>" (caption "Unable To
// Open Event Log", a warning); so does a path the desktop cannot show.
void text_file_open(HWND window, const char* path);

// kFileOpen: opens a file (text_file_open for an extension without a class
// key); kFilePrint: has the desktop print it (as opening it: the desktop's
// viewer prints). Other commands do nothing.
void file_open_or_print(HWND window, const char* path, UINT command);

// View Events with a service manager: the administered machine's Application
// log, newest record first, one line per record (time, type, source, event
// id, text), written to a new file of the temporary folder
// (private_temp_file, "hostconsole-<process id>-events.txt") and shown with
// the desktop's viewer; when the log cannot be read or there is no desktop, the
// box "Unable to start event viewer". The text of the events (as the lines
// hold them) for tests: events_text.
void events_view(HWND window);
bool events_text(std::string& out);

// Ends the module's work: stops the thread that waits for the openers,
// reaps every opener that has ended and removes this process's copies but
// those whose opener still runs (see the header comment). Called once the
// windows are gone; the module may be used again afterwards.
void viewers_end();

// Removes from the temporary folder the copies of consoles that no longer
// run: an entry named "hostconsole-<process id>-..." for a process id other
// than this process's that names no running process, when it is a regular
// file of this account with one name. Each is looked at and removed relative
// to the folder, never through a link; anything else at such a name stays.
void viewer_copies_sweep();

// The box "Error: <text of id>.\r\n(<error>) <system text>" for the calling
// thread's last error, without owner, caption "VORN Service Administrator".
void error_box_last_error(int id);

}  // namespace vorn
