// User-interface calls that take a string id instead of a text: each looks
// the text up in the process's language (strings/strings.h) and passes it
// on. A missing text goes on as an empty one (an empty menu item, a message
// box without text).
//
// The formatted variants treat the text as a message pattern ("%1", "%2!d!"
// ...) filled from an argument list, at most kTextFormatMax bytes.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>

#include "platform/text/plat_msgformat.h"
#include "platform/ui/ui_types.h"

namespace vorn {

inline constexpr size_t kTextFormatMax = 1024;

// The text of id in language (1 to 24): the language's own, else
// English_UK's; null for an id without a text.
const char* string_get_lang(int id, int language);
// The text of id in the process's language; "" when there is none.
const char* string_text(int id);
// Copies the text of id into buffer (size bytes, terminated, cut to fit);
// its length, 0 with an empty buffer when there is no text.
size_t string_copy(int id, char* buffer, size_t size);

// The text of id formatted with args (empty when it has no text or does not
// format).
std::string text_format(int id, std::initializer_list<plat::MsgArg> args);

// AppendMenuA and InsertMenuA with the text of id.
bool menu_append_text(HMENU menu, UINT flags, UINT_PTR command, int id);
bool menu_insert_text(HMENU menu, UINT position, UINT flags, UINT_PTR command, int id);
// MessageBoxA with the texts of the ids, or with texts as given.
int message_box_text(HWND owner, int text, int caption, UINT type);
int message_box_text(HWND owner, const char* text, int caption, UINT type);
// MessageBoxA with the text of id formatted with args.
int message_box_format(HWND owner, int id, int caption, std::initializer_list<plat::MsgArg> args, UINT type);
// SendDlgItemMessageA and SendMessageA with the text of id as lParam.
LRESULT dialog_item_message_text(HWND dialog, int item, UINT message, WPARAM wparam, int id);
LRESULT window_message_text(HWND window, UINT message, WPARAM wparam, int id);
// SetDlgItemTextA and SetWindowTextA with the text of id.
bool dialog_item_text_set(HWND dialog, int item, int id);
bool window_text_set(HWND window, int id);
// The same with the text of id formatted with args; nothing without a
// window.
bool dialog_item_text_format(HWND dialog, int item, int id, std::initializer_list<plat::MsgArg> args);
bool window_text_format(HWND window, int id, std::initializer_list<plat::MsgArg> args);

// LVM_INSERTCOLUMNA of a left-aligned column with text at index; the new
// column's index, or -1.
int list_view_insert_column(HWND list, int index, const char* text);

}  // namespace vorn
