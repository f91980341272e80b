// The calls that take a string id.
#include "tools/hostconsole/resources/uitext.h"

#include <cstring>
#include <vector>

#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_menu.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_window.h"
#include "tools/hostconsole/resources/languages.h"
#include "tools/hostconsole/strings/strings.h"

namespace vorn {
namespace {

// Resolves string ids to texts and passes them to the platform's menu, message box, dialog and
// window calls. Plain variants go through text_of, which never gives null, so the platform calls
// need no check; formatted ones go through text_format, which turns a failure into an empty
// string. Both end in string_get_lang, the one place where the language is checked. No state is
// kept here: the language is asked for anew on each lookup.
const char* text_of(int id) { return string_text(id); }

}  // namespace

const char* string_text(int id) {
  const char* text = string_get_lang(id, language_index());
  return text == nullptr ? "" : text;
}

const char* string_get_lang(int id, int language) {
  // Languages count from 1, so 0 is refused as well as anything above kLanguageCount. Callers get
  // null, which string_text turns into "".
  if (language < 1 || language > kLanguageCount) return nullptr;
  // Only English_UK has texts of its own; every language shows them.
  return string_get(id);
}

size_t string_copy(int id, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  const char* text = string_get_lang(id, language_index());
  if (text == nullptr) {
    buffer[0] = '\0';
    return 0;
  }
  size_t n = std::strlen(text);
  // Leaves one byte for the terminator: a text of 10 bytes in a buffer of 8 gives n = 7, and 7 is
  // returned, not the full length.
  if (n >= size) n = size - 1;
  std::memcpy(buffer, text, n);
  buffer[n] = '\0';
  return n;
}

std::string text_format(int id, std::initializer_list<plat::MsgArg> args) {
  std::string out;
  const std::vector<plat::MsgArg> list(args);
  // Clearing out on failure keeps a partly formatted text from reaching the screen.
  if (!plat::plat_msg_format(text_of(id), list, kTextFormatMax, out)) out.clear();
  return out;
}

bool menu_append_text(HMENU menu, UINT flags, UINT_PTR command, int id) {
  return plat::plat_append_menu(menu, flags, command, text_of(id));
}

bool menu_insert_text(HMENU menu, UINT position, UINT flags, UINT_PTR command, int id) {
  return plat::plat_insert_menu(menu, position, flags, command, text_of(id));
}

int message_box_text(HWND owner, int text, int caption, UINT type) {
  return plat::plat_message_box(owner, text_of(text), text_of(caption), type);
}

int message_box_text(HWND owner, const char* text, int caption, UINT type) {
  return plat::plat_message_box(owner, text == nullptr ? "" : text, text_of(caption), type);
}

int message_box_format(HWND owner, int id, int caption, std::initializer_list<plat::MsgArg> args, UINT type) {
  // The temporary string lives until the end of the full expression, so its c_str() stays valid
  // while the message box is open.
  return plat::plat_message_box(owner, text_format(id, args).c_str(), text_of(caption), type);
}

LRESULT dialog_item_message_text(HWND dialog, int item, UINT message, WPARAM wparam, int id) {
  return plat::plat_send_dlg_item_message(dialog, item, message, wparam, reinterpret_cast<LPARAM>(text_of(id)));
}

LRESULT window_message_text(HWND window, UINT message, WPARAM wparam, int id) {
  return plat::plat_send_message(window, message, wparam, reinterpret_cast<LPARAM>(text_of(id)));
}

bool dialog_item_text_set(HWND dialog, int item, int id) {
  return plat::plat_set_dlg_item_text(dialog, item, text_of(id));
}

bool window_text_set(HWND window, int id) { return plat::plat_set_window_text(window, text_of(id)); }

bool dialog_item_text_format(HWND dialog, int item, int id, std::initializer_list<plat::MsgArg> args) {
  // Tested before the formatting, so no text is built when there is no window to show it.
  if (dialog == nullptr) return false;
  return plat::plat_set_dlg_item_text(dialog, item, text_format(id, args).c_str());
}

bool window_text_format(HWND window, int id, std::initializer_list<plat::MsgArg> args) {
  if (window == nullptr) return false;
  return plat::plat_set_window_text(window, text_format(id, args).c_str());
}

int list_view_insert_column(HWND list, int index, const char* text) {
  LVCOLUMNA column{};
  column.mask = LVCF_TEXT | LVCF_FMT;
  column.fmt = LVCFMT_LEFT;
  // LVCOLUMNA has a non-const pszText because the same structure also serves for reading; an
  // insert only reads the text.
  column.pszText = const_cast<char*>(text == nullptr ? "" : text);
  return static_cast<int>(
      plat::plat_send_message(list, LVM_INSERTCOLUMNA, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&column)));
}

}  // namespace vorn
