// Opening help files and documents: the desktop's opener in the place of
// the shell (ShellExecute), of HTML Help and of WinHelp.
//
// A file is opened only where a desktop exists: DISPLAY or WAYLAND_DISPLAY is
// set and the program "xdg-open" is found along PATH; it is started with the
// path as its one argument (no shell) and not waited for. Without a desktop,
// the shell's opening fails (ERROR_NO_ASSOCIATION), the HTML Help entry
// cannot be bound (so a ".chm" or ".htm" file resolves to kind 0 and shows
// nothing) and WinHelp fails; help_show then does what it does for a missing
// help file or a failed call.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/ui/ui_types.h"

namespace vorn {

// Help-file kinds.
inline constexpr int kHelpNone = 0;
inline constexpr int kHelpHtml = 1;   // ".chm" or ".htm"
inline constexpr int kHelpWin = 2;    // ".hlp"
inline constexpr int kHelpShell = 3;  // any other file, opened by the shell

// HTML Help commands and WinHelp commands the console uses.
inline constexpr UINT HH_DISPLAY_TOPIC = 0x0000;
inline constexpr UINT HH_KEYWORD_LOOKUP = 0x000D;
inline constexpr UINT HH_HELP_CONTEXT = 0x000F;
inline constexpr UINT HH_TP_HELP_CONTEXTMENU = 0x0010;
inline constexpr UINT HH_TP_HELP_WM_HELP = 0x0011;
inline constexpr UINT HELP_CONTEXT = 0x0001;
inline constexpr UINT HELP_CONTENTS = 0x0003;
inline constexpr UINT HELP_PARTIALKEY = 0x0105;

inline constexpr uint32_t ERROR_NO_ASSOCIATION = 1155;

// The text of the box shown when an HTML Help call fails.
inline constexpr const char* kHtmlHelpNotFound = "HtmlHelp file or context not found";
// What is appended to an HTML Help path to name its window type.
inline constexpr const char* kContextHelpWindow = ">ContextHelp";

// Whether a desktop is there to open files on (DISPLAY or WAYLAND_DISPLAY
// set, non-empty).
bool desktop_present();

// ShellExecute's "open" of path: 1 when the opener was started; 0 with the
// last error set (ERROR_NO_ASSOCIATION without a desktop, the start's own
// error otherwise).
int shell_open(const char* path);

// The HTML Help entry: (window, path with an optional ">window type",
// command, data) -> 1 when the help was shown.
using HtmlHelpFn = int (*)(HWND window, const char* path, UINT command, uintptr_t data);
// The entry, bound at the first call that finds a desktop; null without one
// (tried again next time).
HtmlHelpFn htmlhelp_entry();

// WinHelp: opens the file's contents for HELP_CONTENTS, HELP_CONTEXT and
// HELP_PARTIALKEY. 1 when shown.
int winhelp(HWND window, const char* path, UINT command, uintptr_t data);

// Resolves a help file name (null: the program's own, by its path without
// extension) into path (size bytes): a name beginning with '/' or '\' or
// with ':' second is a path as it stands, another name replaces the file
// part of the program's path. The kind; *entry receives the HTML Help entry
// for kind 1 (may be null).
int help_file_resolve(const char* name, char* path, size_t size, HtmlHelpFn* entry);

// Shows help of the named file (see help_file_resolve): HTML Help with
// html_command, WinHelp with win_command (nothing when 0), the shell for
// another kind; a failed HTML Help call shows the path in a box with the
// caption kHtmlHelpNotFound.
void help_show(HWND window, const char* name, UINT html_command, UINT win_command, uintptr_t data);
// The program's own help file, its contents.
void help_contents(HWND window);
// A context of a named file (with a context the name is required: 0 and
// nothing shown without one); without a context the file's contents. 1 when
// something was asked to show.
int help_context(HWND window, const char* name, uint32_t context);
// A keyword of a named file (null keyword: its contents).
void help_keyword(HWND window, const char* name, const char* keyword);

}  // namespace vorn
