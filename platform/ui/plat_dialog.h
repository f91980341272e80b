// Answers for message boxes, dialogs and pop-up menus of the headless
// window model.
//
// A process of this system may run without any display (a service, a test),
// so nothing here waits for a person unless told to. Every box, modal dialog
// and tracked pop-up menu takes the next entry of the process's dialog
// script when it starts: the setting VORN_DIALOG_SCRIPT (or the text given
// to plat_dialog_script_set), a list of entries separated by ',', taken one
// per box, dialog or menu in the order they start. For a message box:
//   a decimal command number (1 to 65535: 1 OK, 2 Cancel, 0x400-style numbers
//   in decimal for the box's own buttons) - the box is answered so;
//   "none" - the box gets no answer (as a box nobody clicks on a display);
//   "" or a malformed entry - the box's default button.
// A dialog's entry is a list of steps (ui_dialog.h); a pop-up menu's entry is
// the command chosen (anything else dismisses it). Once the list is used up,
// or without the setting, every box takes its default button, every dialog
// its default answer and every pop-up menu is dismissed. The script is read
// at the first entry the process takes.
//
// Interactive mode (a renderer shows the model on a display) hands the
// answers to the user: no entry is taken and modal loops wait for input.
#pragma once

#include <cstdint>
#include <string>

namespace vorn::plat {

// The answer of a box that nobody answers.
inline constexpr int kPlatDialogNoAnswer = 0;

// The answer for the next box: its command number, default_button when the
// script gives none, or kPlatDialogNoAnswer for a "none" entry or in
// interactive mode. Any thread.
int plat_dialog_answer(int default_button);

// The next entry of the script as written (true), or false when the script
// is used up. Any thread.
bool plat_dialog_next_entry(std::string& entry);

// Forgets the script read so far, so that the next entry is read from the
// setting again from its first entry (for a process that changes the
// setting); drops a script given with plat_dialog_script_set.
void plat_dialog_script_reset();

// Uses script instead of the setting, from its first entry.
void plat_dialog_script_set(const std::string& script);

// Interactive mode on or off (see above), and whether it is on.
void plat_dialog_set_interactive(bool on);
bool plat_dialog_interactive();

}  // namespace vorn::plat
