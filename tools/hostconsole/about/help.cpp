// Help and the shell's opening through the desktop's opener (see help.h).
#include "tools/hostconsole/about/help.h"

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_fileinfo.h"
#include "platform/proc/plat_process.h"
#include "platform/ui/ui_dialog.h"
#include "runtime/base/text.h"
#include "tools/hostconsole/window/viewers.h"

namespace vorn {
namespace {

// Resolves a help request to a file path and a kind, and hands the path to the desktop's opener.
// help_file_resolve makes the choice; help_show, help_context and help_keyword branch on the kind
// it returns, and the HTML Help, WinHelp and shell routes all end in open_with_desktop. Window
// handles and the data argument are taken but not used by html_help and winhelp. The desktop is
// looked for anew on each call, so nothing has to be set up first.
constexpr size_t kHelpPathSize = 261;

bool env_set(const char* name) {
  const char* v = env_get(name);
  return v != nullptr && v[0] != '\0';
}

// Starts the opener on path; 1 when it started.
int open_with_desktop(const std::string& path) {
  if (!desktop_present()) {
    plat::plat_set_last_error(ERROR_NO_ASSOCIATION);
    return 0;
  }
  return desktop_opener_start(path) ? 1 : 0;
}

// The HTML Help stand-in: the file, without its window type, opened.
int html_help(HWND, const char* path, UINT, uintptr_t) {
  // The window type is cut off at the first '>', so "/opt/guide.chm>ContextHelp" opens
  // "/opt/guide.chm".
  if (path == nullptr) return 0;
  std::string file = path;
  const size_t type = file.find('>');
  if (type != std::string::npos) file.resize(type);
  return open_with_desktop(file);
}

bool file_exists(const std::string& path) {
  return plat::plat_file_attributes(path) != plat::INVALID_FILE_ATTRIBUTES && plat::plat_file_is_directory(path) != 1;
}

bool put_path(const std::string& text, char* path, size_t size) {
  // All or nothing: the text and its NUL must fit, so a 261-byte buffer takes at most 260
  // characters. On failure the buffer is left as it was.
  if (path == nullptr || size == 0 || text.size() >= size) return false;
  std::memcpy(path, text.c_str(), text.size() + 1);
  return true;
}

// The extension of path from its last '.' after its last separator, or null.
const char* extension_of(const std::string& path) {
  const size_t sep = path.find_last_of("/\\");
  const size_t dot = path.find_last_of('.');
  // A dot before the last separator belongs to a directory: "/opt/app.d/console" has no extension.
  // The pointer returned leads into path itself and is good only until path changes.
  if (dot == std::string::npos || (sep != std::string::npos && dot < sep)) return nullptr;
  return path.c_str() + dot;
}

}  // namespace

bool desktop_present() { return env_set("DISPLAY") || env_set("WAYLAND_DISPLAY"); }

int shell_open(const char* path) {
  // A missing path is refused before the desktop is looked for, so the two failures set different
  // errors.
  if (path == nullptr || path[0] == '\0') {
    plat::plat_set_last_error(ERROR_INVALID_PARAMETER);
    return 0;
  }
  return open_with_desktop(path);
}

HtmlHelpFn htmlhelp_entry() { return desktop_present() ? html_help : nullptr; }

int winhelp(HWND, const char* path, UINT command, uintptr_t) {
  // Zero is the only command told apart; with any other the whole file is opened.
  if (path == nullptr || command == 0) return 0;
  return open_with_desktop(path);
}

int help_file_resolve(const char* name, char* path, size_t size, HtmlHelpFn* entry) {
  // Both outputs are cleared first, so a return without a match leaves a null entry and an empty
  // path.
  if (entry != nullptr) *entry = nullptr;
  if (path != nullptr && size != 0) path[0] = '\0';
  std::string full;
  if (name != nullptr && (name[0] == '/' || name[0] == '\\' || (name[0] != '\0' && name[1] == ':'))) {
    full = name;
  } else {
    full = plat::plat_process_program_path();
    const size_t sep = full.find_last_of("/\\");
    if (name != nullptr) {
      // The separator is kept: for the program "/opt/app/console" the name "guide.chm" gives
      // "/opt/app/guide.chm".
      full = (sep == std::string::npos ? std::string() : full.substr(0, sep + 1)) + name;
    } else {
      const char* ext = extension_of(full);
      if (ext != nullptr) full.resize(static_cast<size_t>(ext - full.c_str()));
    }
  }
  const char* ext = extension_of(full);
  if (ext != nullptr) {
    int kind = kHelpNone;
    // Only four characters are compared, so ".html" is taken as ".htm" and a window type after the
    // extension does no harm to the match.
    if (text_ncasecmp(ext, ".hlp", 4) == 0) {
      kind = kHelpWin;
    } else if (text_ncasecmp(ext, ".chm", 4) == 0 || text_ncasecmp(ext, ".htm", 4) == 0) {
      HtmlHelpFn fn = htmlhelp_entry();
      if (fn != nullptr) kind = kHelpHtml;
      if (entry != nullptr) *entry = fn;
    } else if (name != nullptr) {
      kind = kHelpShell;
    }
    if (kind != kHelpNone && !put_path(full, path, size)) return kHelpNone;
    return kind;
  }
  // Without an extension the disk decides: ".chm" is tried first, and only with a desktop, then
  // ".hlp". A path that came with an extension is not checked for existence.
  HtmlHelpFn fn = htmlhelp_entry();
  if (fn != nullptr && file_exists(full + ".chm")) {
    if (entry != nullptr) *entry = fn;
    return put_path(full + ".chm", path, size) ? kHelpHtml : kHelpNone;
  }
  if (file_exists(full + ".hlp")) return put_path(full + ".hlp", path, size) ? kHelpWin : kHelpNone;
  return kHelpNone;
}

void help_show(HWND window, const char* name, UINT html_command, UINT win_command, uintptr_t data) {
  char path[kHelpPathSize];
  HtmlHelpFn entry = nullptr;
  switch (help_file_resolve(name, path, sizeof path, &entry)) {
    case kHelpHtml:
      if (entry == nullptr || entry(window, path, html_command, data) == 0)
        (void)plat::plat_message_box(window, path, kHtmlHelpNotFound, MB_OK);
      break;
    case kHelpWin:
      if (win_command != 0) (void)winhelp(window, path, win_command, data);
      break;
    case kHelpShell:
      (void)shell_open(path);
      break;
    default:
      break;
  }
}

void help_contents(HWND window) { help_show(window, nullptr, HH_DISPLAY_TOPIC, HELP_CONTENTS, 0); }

int help_context(HWND window, const char* name, uint32_t context) {
  if (context != 0) {
    if (name == nullptr) return 0;
    // With "guide.chm" this gives "guide.chm>ContextHelp", which still resolves as HTML Help;
    // html_help removes the window type again.
    const std::string typed = std::string(name) + kContextHelpWindow;
    help_show(window, typed.c_str(), HH_HELP_CONTEXT, HELP_CONTEXT, context);
    // help_show reports nothing back, so 1 means that help was asked for, not that it appeared.
    return 1;
  }
  char path[kHelpPathSize];
  HtmlHelpFn entry = nullptr;
  switch (help_file_resolve(name, path, sizeof path, &entry)) {
    case kHelpWin:
      return winhelp(window, path, HELP_CONTENTS, 0);
    case kHelpHtml: {
      const std::string typed = std::string(path) + kContextHelpWindow;
      if (entry != nullptr && entry(window, typed.c_str(), HH_DISPLAY_TOPIC, 0) != 0) return 1;
      (void)plat::plat_message_box(window, typed.c_str(), kHtmlHelpNotFound, MB_OK);
      return 0;
    }
    default:
      return 0;
  }
}

void help_keyword(HWND window, const char* name, const char* keyword) {
  char path[kHelpPathSize];
  HtmlHelpFn entry = nullptr;
  switch (help_file_resolve(name, path, sizeof path, &entry)) {
    case kHelpWin:
      (void)winhelp(window, path, keyword != nullptr ? HELP_PARTIALKEY : HELP_CONTENTS,
                    reinterpret_cast<uintptr_t>(keyword));
      break;
    case kHelpHtml: {
      const std::string typed = std::string(path) + kContextHelpWindow;
      if (entry == nullptr) break;
      (void)entry(window, typed.c_str(), HH_DISPLAY_TOPIC, 0);
      if (keyword != nullptr) (void)entry(window, typed.c_str(), HH_KEYWORD_LOOKUP, reinterpret_cast<uintptr_t>(keyword));
      break;
    }
    default:
      break;
  }
}

}  // namespace vorn
