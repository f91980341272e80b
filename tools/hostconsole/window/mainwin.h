// The console's main window: a dialog (template 5) with a tab control whose
// tabs carry the pages (window/pages.h), a status bar and a menu bar built in
// code; the commands that belong to no page (options, logging, event-source
// cleanup, help); the refresh protocol between the window and its pages; and
// the F5 key, which refreshes from anywhere in the program's windows.
//
// Menu bar (positions): 0 File, 1 Options, 2 the page's menu (Service on
// Services, Process on VORN Processes; the slot is removed while Panic Files
// is shown), 3 View, 4 Help. The window lives from main_window_run's modal
// call to Exit (command 8) or the window's Close, both of which save the
// per-user settings and end it with 1.
//
// Status bar parts: 0 the administered machine, 1 the panic directory, 2 the
// pages' transient texts.
#pragma once

#include <cstdint>

#include "platform/ui/ui_types.h"

namespace vorn {

// Control ids of the main window.
inline constexpr int kMainTab = 1021;
inline constexpr int kMainStatus = 1022;

// Menu commands.
enum MainCommand : UINT {
  kCmdExit = 8,
  kCmdHelp = 9,
  kCmdPageSlot = 2,
  kCmdChangeServer = 1008,
  kCmdServiceStart = 1016,
  kCmdServiceStop = 1017,
  kCmdServiceInstall = 1018,
  kCmdServiceUninstall = 1019,
  kCmdSelectColumns = 1027,
  kCmdAbout = 1033,
  kCmdTerminateAll = 1038,
  kCmdLogFile = 1041,
  kCmdKillAll = 1044,
  kCmdServiceEdit = 1053,
  kCmdServiceRemove = 1054,
  kCmdServiceAdd = 1055,
  kCmdViewEvents = 1056,
  kCmdLogging = 1059,
  kCmdSpeedHigh = 1061,
  kCmdSpeedNormal = 1062,
  kCmdSpeedLow = 1063,
  kCmdRefreshNow = 1064,
  kCmdTerminate = 1065,
  kCmdPanicDirectory = 1069,
  kCmdClearEventSources = 1071,
  kCmdClearPanicFiles = 1072,
  kCmdDeleteLogFile = 1073,
  kCmdMurder = 1074,
  kCmdMurderAll = 1075,
  kCmdClear = 1076,
  kCmdClearAll = 1077,
  kCmdPanicContinue = 1078,
  kCmdPanicFatal = 1079,
  kCmdKill = 1080,
  kCmdViewServices = 1082,
  kCmdViewProcesses = 1083,
  kCmdViewPanicFiles = 1084,
  kCmdBroadcast = 1085,
  kCmdBroadcastAll = 1086,
};

// The main window's dialog procedure.
INT_PTR main_dialog_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

// Runs the main window modally (through the display's renderer when there
// is one, else headless with the dialog script's answers), with the F5 hook
// installed around it. 0.
int main_window_run();

// The main window's run itself, on the calling thread: what main_window_run
// hands to the display's renderer (arg unused). 0.
int main_window_ui(void* arg);

// Builds and sets the menu bar; logging_enabled checks "&Logging" (only on a
// system without a service manager).
void main_menu_build(HWND window, bool logging_enabled);
// Puts the page's menu at position 2 of the menu bar, or removes the slot.
void page_menu_set(HMENU bar, int page);
// Chooses the update speed (kCmdSpeedHigh .. kCmdSpeedLow): the View menu's
// radio check, refresh_ms, and kPageRefreshSoon to the Services and VORN
// Processes pages.
void update_speed_set(HWND window, UINT command);
// Creates (first time) or shows the page of a page-table row.
void page_show(HWND main, int page);
// The status bar's three parts, and its parts 0 and 1 (local_only: the
// machine part shows "Local Machine").
void status_bar_parts(HWND status);
void status_bar_update(HWND status, bool local_only);

// The WH_KEYBOARD hook: F5 (press and release) sends "Refresh Now" to the
// main window and is swallowed.
LRESULT keyboard_hook_proc(int code, WPARAM key, LPARAM flags);

// Deletes the panic files ("pan*" with the extension .txt or .xml, any case;
// regular files only, panic_name_listed) of directory; a trailing separator
// is dropped first.
void panic_files_clear(const char* directory);

// Sets up what the main window hosts (on): the About box's and the dialog
// controls' window classes, the pages' host (page_host_set with the main
// window's own), the VORN Processes and Panic Files pages, About (the
// program's About box) and Help (the help file's contents); off undoes it.
// main_window_run does both around the window.
void main_window_hosts(bool on);

// What Help (9) and About (1033) show, set by the modules that provide them
// (none: the commands do nothing).
void main_help_set(void (*show)(HWND owner));
void main_about_set(void (*show)(HWND owner));

}  // namespace vorn
