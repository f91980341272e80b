// Message boxes of the headless window model: the answer a box gets.
//
// A process of this system may run without any display (a service, a test),
// so nothing here shows a window or waits for a person. Every box asks
// plat_dialog_answer, which reads the process's dialog script: the setting
// VORN_DIALOG_SCRIPT, a list of answers separated by ',' taken one per box in
// the order the boxes ask:
//   a decimal command number (1 to 65535: 1 OK, 2 Cancel, 0x400-style numbers
//   in decimal for the box's own buttons) - the box is answered so;
//   "none" - the box gets no answer (as a box nobody clicks on a display);
//   "" or a malformed entry - the box's default button.
// Once the list is used up, or without the setting, every box takes its
// default button. The script is read at the first box of the process.
#pragma once

#include <cstdint>

namespace vorn::plat {

// The answer of a box that nobody answers.
inline constexpr int kPlatDialogNoAnswer = 0;

// The answer for the next box: its command number, default_button when the
// script gives none, or kPlatDialogNoAnswer for a "none" entry. Any thread.
int plat_dialog_answer(int default_button);

// Forgets the script read so far, so that the next box reads the setting
// again from its first entry (for a process that changes the setting).
void plat_dialog_script_reset();

}  // namespace vorn::plat
