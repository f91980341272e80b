// Command strings in the Windows form: the one place where a command text
// that the system stores (a service's program and arguments, a provider's
// command, a console-mode start line) is split into an argument vector, and
// where an argument vector is joined back into such a text.
//
// A program's own argv needs no splitting on Linux: it arrives split. These
// functions serve only texts kept in the registry or built by the programs.
//
// Splitting rules (the shell's CommandLineToArgvW rules):
// - The first argument, the program, ends at the first blank or control
//   character, unless it begins with '"': then it runs to the next '"' (or
//   the end), and both quotes are dropped. Backslashes there are ordinary.
// - Later arguments are separated by runs of blanks and tabs.
// - '"' toggles quoting; inside quotes, blanks and tabs are ordinary. Inside
//   quotes, '""' gives one literal '"' and ends the quoting.
// - A run of 2n backslashes before '"' gives n backslashes, and the '"'
//   toggles quoting; 2n+1 backslashes before '"' give n backslashes and a
//   literal '"'. Backslashes before anything else are ordinary.
// - '""' outside quotes is an empty argument.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorn::plat {

// Splits a command text by the rules above. An empty text, or one of blanks
// only, gives an empty vector.
std::vector<std::string> plat_command_split(std::string_view text);

// Joins arguments into one command text that plat_command_split turns back
// into the same vector: an argument with a blank, a tab or a '"', or an empty
// one, is quoted, with its quotes and the backslashes before them escaped.
// The first argument, which the splitter reads without escapes, must hold no
// '"'; false (and nothing joined) when it does.
bool plat_command_join(const std::vector<std::string>& args, std::string& text);

}  // namespace vorn::plat
