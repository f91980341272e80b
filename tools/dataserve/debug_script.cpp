// The replay script that VORN_DEBUG_SCRIPT asks for (layout in dataserve.h).
//
// The script holds the whole environment, so it is made with mode 0600 by
// one exclusive creation that never follows a symbolic link: no other
// account can have placed a file or a link there to receive it or to have
// something else overwritten, and no earlier script is lost.

#include <cstring>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_file.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/text.h"
#include "tools/dataserve/dataserve.h"

namespace vorn {
namespace {

inline constexpr const char* kDebugScriptVariable = "VORN_DEBUG_SCRIPT";

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

// Makes the script file: path as it stands, or numbered. False when no file
// was made (taken names included).
bool create_script(const std::string& path, bool numbered, plat::PlatHandle& h, std::string& made) {
  plat::PlatOpenOptions opts;
  opts.read = false;
  opts.write = true;
  opts.disposition = plat::PlatDisposition::kCreateNew;
  opts.mode = kDebugScriptMode;
  if (!numbered) {
    made = path;
    return plat::plat_file_open(made, opts, h);
  }
  for (int n = 0; n < kDebugScriptNumbers; ++n) {
    made = path + std::to_string(n);
    if (plat::plat_file_open(made, opts, h)) return true;
    if (plat::plat_last_error() != ERROR_FILE_EXISTS) return false;
  }
  return false;
}

}  // namespace

bool shell_name_valid(std::string_view name) {
  if (name.empty() || !is_name_start(name[0])) return false;
  for (char c : name.substr(1))
    if (!is_name_start(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

void shell_quote_write(std::string& out, std::string_view value) {
  out += '\'';
  for (char c : value) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
}

void debug_script_export(std::string& script, std::string_view name_value, std::string_view skip) {
  const size_t eq = name_value.find('=');
  if (eq == std::string_view::npos) return;
  const std::string_view name = name_value.substr(0, eq);
  const std::string_view value = name_value.substr(eq + 1);
  if (!shell_name_valid(name) || name == skip || (!value.empty() && value[0] == '(')) return;
  script += "export ";
  script += name;
  script += '=';
  shell_quote_write(script, value);
  script += '\n';
}

std::string debug_script_text(const std::vector<std::string>& environment, const char* current_dir, const char* prefix,
                              int argc, char** argv) {
  std::string script = "# Generated\n";
  if (current_dir != nullptr) {
    script += "cd ";
    shell_quote_write(script, current_dir);
    script += '\n';
  } else {
    script += "\necho 'WARNING: Current working directory not known!!'\n\n";
  }
  for (const std::string& e : environment) debug_script_export(script, e, kDebugScriptVariable);
  if (prefix != nullptr) {
    script += prefix;
    script += ' ';
  }
  for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i) {
    if (i > 0) script += ' ';
    shell_quote_write(script, argv[i]);
  }
  script += '\n';
  return script;
}

void write_debug_script(int argc, char** argv) {
  const char* value = env_get(kDebugScriptVariable);
  if (value == nullptr || strnlen(value, kDebugScriptValueMax) >= kDebugScriptValueMax) return;
  const std::string_view setting(value);
  const size_t blank = setting.find(' ');
  const bool has_prefix = blank != std::string_view::npos;
  const std::string path(setting.substr(0, blank));
  const std::string prefix = has_prefix ? std::string(setting.substr(blank + 1)) : std::string();
  const bool numbered = has_prefix && blank > 0 && setting[blank - 1] == '%';

  plat::PlatHandle h;
  std::string made;
  if (!create_script(path, numbered, h, made)) return;
  std::string cwd;
  const bool cwd_known = plat::plat_file_current_dir_native(cwd);
  const std::string script = debug_script_text(plat::plat_process_environment(), cwd_known ? cwd.c_str() : nullptr,
                                               has_prefix ? prefix.c_str() : nullptr, argc, argv);
  size_t put = 0;
  const bool written = plat::plat_write(h, script.data(), script.size(), put) && put == script.size();
  const bool closed = plat::plat_handle_close(h);
  if (!written || !closed) plat::plat_file_delete(made);
}

}  // namespace vorn
