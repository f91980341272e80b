// Showing files and the event log, and the system-error box.
//
// The openers and the copies: every opener started is this module's until it
// ends. One thread (the reaper, started with the first opener and ended by
// viewers_end) waits for the openers' ends and reaps each as it ends, so none
// stays a zombie while the windows run. Every copy made is listed with the
// opener that was given it: viewers_end removes the copies whose opener has
// ended (or never started), and leaves those whose opener still runs to
// viewer_copies_sweep of a later console.
//   running opener -> ended [reaper: reaped, its copy listed as done]
//   done copy -> removed [viewers_end]
//   copy of a running opener at the end -> kept [viewers_end] -> removed
//     [viewer_copies_sweep, once this process has ended]
#include "tools/hostconsole/window/viewers.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"
#include "platform/base/plat_time.h"
#include "platform/eventlog/plat_eventlog.h"
#include "platform/fs/plat_dirlist.h"
#include "platform/fs/plat_file.h"
#include "platform/fs/plat_fileinfo.h"
#include "platform/fs/plat_folders.h"
#include "platform/kobj/plat_kobj.h"
#include "platform/kobj/plat_wait.h"
#include "platform/logon/plat_access.h"
#include "platform/logon/plat_account.h"
#include "platform/proc/plat_process.h"
#include "platform/ui/ui_dialog.h"
#include "runtime/base/text.h"
#include "tools/common/registry/reghelp.h"
#include "tools/common/service/service.h"
#include "tools/hostconsole/console/console.h"
#include "tools/hostconsole/resources/uitext.h"

namespace vorn {
namespace {

constexpr int kStrEventViewerFailed = 31;
constexpr int kStrCaption = 36;
constexpr int kStrOpenFailedCaption = 151;
constexpr int kStrOpenFailed = 152;
constexpr int kStrErrorCaption = 217;
constexpr int kStrUnknownError = 225;
constexpr int kStrErrorFormat = 226;
constexpr size_t kSystemTextSize = 256;
constexpr size_t kReadSize = 64 * 1024;
// The names a private temporary file is tried under.
constexpr int kTempFileTries = 100;
// The most of a file others may write that the desktop is shown.
constexpr uint64_t kShownLimit = uint64_t{16} << 20;
// How long the reaper waits at a time before it looks at its list again
// (an opener's end or a change of the list wakes it at once).
constexpr uint32_t kReaperWaitMs = 10000;
// What every copy's name begins with, before the process id.
constexpr char kCopyPrefix[] = "hostconsole-";
static_assert(kViewerOpenersMax + 1 <= MAXIMUM_WAIT_OBJECTS, "the reaper waits for every opener and its wake");

// A copy of this process in the temporary folder: the folder's library path
// and the copy's name there.
struct Copy {
  std::string folder;
  std::string name;
};

struct Opener {
  plat::PlatObjectHandle process = nullptr;
  std::optional<Copy> copy;
};

// The module's openers and copies; lock held for every field but reaper,
// which only the thread calling viewers_end joins. The wake event, made with
// the first opener, lives as long as the process.
struct Viewers {
  std::mutex mu;
  std::vector<Opener> running;            // at most kViewerOpenersMax
  std::vector<Copy> done;                 // copies no running opener was given
  plat::PlatObjectHandle wake = nullptr;  // auto-reset: the list changed or the end is asked
  bool ending = false;
  std::thread reaper;
};

Viewers& viewers() {
  static Viewers* v = new Viewers;  // outlives every static destructor
  return *v;
}

// The reaper: waits for any running opener's end (or a wake), reaps the ones
// that ended and lists their copies as done, until the end is asked.
void reaper_run(Viewers* v) {
  for (;;) {
    std::vector<plat::PlatObjectHandle> handles{v->wake};
    {
      std::lock_guard<std::mutex> g(v->mu);
      if (v->ending) return;
      for (const Opener& o : v->running) handles.push_back(o.process);
    }
    const uint32_t r =
        plat::plat_wait_multiple(static_cast<uint32_t>(handles.size()), handles.data(), false, kReaperWaitMs);
    // A wait that fails (it never should) is not retried at once: the list
    // is looked at again after a wait on the wake alone.
    if (r == WAIT_FAILED) (void)plat::plat_wait(v->wake, kReaperWaitMs);
    std::lock_guard<std::mutex> g(v->mu);
    // Only this thread removes from the list: it still begins with the
    // openers waited for. Every one that ended is reaped, not only the
    // first the wait names.
    for (size_t i = 0; i < v->running.size();) {
      uint32_t code = STILL_ACTIVE;
      if (plat::plat_process_exit_code(v->running[i].process, &code) && code == STILL_ACTIVE) {
        ++i;
        continue;
      }
      (void)plat::plat_close_handle(v->running[i].process);
      if (v->running[i].copy) v->done.push_back(std::move(*v->running[i].copy));
      v->running.erase(v->running.begin() + static_cast<long>(i));
    }
  }
}

// The process id a copy's name carries ("hostconsole-<id>-..."); 0 for any
// other name.
uint32_t copy_owner_id(std::string_view name) {
  if (!name.starts_with(kCopyPrefix)) return 0;
  name.remove_prefix(sizeof kCopyPrefix - 1);
  uint32_t id = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), id);
  if (error != std::errc() || end == name.data() || end == name.data() + name.size() || *end != '-') return 0;
  return id;
}

// Removes the entry name of the folder when it is a copy this account made:
// a regular file with one name, owned by the running account, looked at and
// removed relative to the folder without following a link at the name.
void copy_remove(const plat::PlatFolder& folder, std::string_view name) {
  plat::PlatFileInfo info;
  if (!plat::plat_folder_entry_info(folder, name, info) || !plat::plat_file_info_is_file(info) || info.links != 1 ||
      info.owner != plat::plat_current_user_id()) {
    return;
  }
  (void)plat::plat_folder_file_delete(folder, name);
}

// The library path of a copy made at a library path of the temporary folder.
Copy copy_of(const std::string& path) {
  const size_t cut = path.find_last_of("/\\");
  return Copy{path.substr(0, cut + 1), path.substr(cut + 1)};
}

// Lists the copy at a library path of the temporary folder as done: no
// opener was given it.
void copy_listed(const std::string& path) {
  std::lock_guard<std::mutex> g(viewers().mu);
  viewers().done.push_back(copy_of(path));
}

// The stem every copy of this process begins with.
std::string copy_stem() { return kCopyPrefix + std::to_string(plat::plat_process_current_id()) + "-"; }

// Starts the desktop's opener on the native path of a file and hands it to
// the reaper, with the copy it shows (listed as done at once when the opener
// cannot start). False (last error set) when it cannot start, or when
// kViewerOpenersMax openers run already (ERROR_BUSY).
bool opener_start(const std::string& native, std::optional<Copy> copy) {
  Viewers& v = viewers();
  std::lock_guard<std::mutex> g(v.mu);
  plat::PlatObjectHandle process = nullptr;
  if (v.running.size() >= kViewerOpenersMax) {
    (void)plat::plat_fail(ERROR_BUSY);
  } else if (v.wake == nullptr && (v.wake = plat::plat_event_create(nullptr, false, false, false)) == nullptr) {
    // no way to wake the reaper: nothing is started
  } else {
    process = plat::plat_process_spawn("xdg-open", {"xdg-open", native}, nullptr, nullptr);
  }
  if (process == nullptr) {
    const uint32_t error = plat::plat_last_error();
    if (copy) v.done.push_back(std::move(*copy));
    return plat::plat_fail(error);
  }
  v.running.push_back(Opener{process, std::move(copy)});
  if (!v.reaper.joinable()) {
    v.ending = false;
    try {
      v.reaper = std::thread(reaper_run, &v);
    } catch (const std::system_error&) {
      // No thread now: the next start tries again, and viewers_end reaps.
    }
  }
  (void)plat::plat_event_set(v.wake);
  return true;
}

void open_failed(HWND window, const char* path) {
  (void)message_box_format(window, kStrOpenFailed, kStrOpenFailedCaption, {plat::MsgArg::of_text(path)},
                           MB_ICONWARNING);
}

const char* type_word(uint16_t type) {
  switch (type) {
    case plat::kEventError:
      return "Error";
    case plat::kEventWarning:
      return "Warning";
    case plat::kEventInformation:
      return "Information";
    case plat::kEventAuditSuccess:
      return "Audit Success";
    case plat::kEventAuditFailure:
      return "Audit Failure";
    default:
      return "Success";
  }
}

// One line of a record: its time (UTC), type, source, event id and text
// (the strings when the source has no message for it). The record's writer
// may be any session: its source name and strings are shown with their
// controls masked (the message texts are the registered sources' own).
std::string event_line(plat::EventRecord record) {
  for (std::string& s : record.strings) (void)text_controls_mask(s.data(), s.size());
  char stamp[32] = "";
  plat::PlatSystemTime t{};
  if (plat::plat_time_from_unix(record.time_generated, t, false)) {
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                  t.second);
  }
  std::string text;
  if (!plat::plat_eventlog_text("Application", record, text)) {
    for (const std::string& s : record.strings) text += (text.empty() ? "" : " ") + s;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  (void)text_controls_mask(record.source.data(), record.source.size());
  char head[160];
  std::snprintf(head, sizeof head, "%s\t%s\t%s\t%u\t", stamp, type_word(record.event_type), record.source.c_str(),
                static_cast<unsigned>(record.event_id & 0xFFFF));
  return head + text + "\n";
}

}  // namespace

bool private_temp_file(const std::string& stem, const std::string& extension, std::string_view bytes,
                       std::string& path) {
  plat::PlatOpenOptions options;
  options.write = true;
  options.disposition = plat::PlatDisposition::kCreateNew;
  options.mode = 0600;
  plat::PlatHandle file;
  bool made = false;
  for (int n = 0; n < kTempFileTries && !made; ++n) {
    path = plat::plat_temp_dir() + stem + (n == 0 ? "" : "-" + std::to_string(n)) + extension;
    made = plat::plat_file_open(path, options, file);
    if (!made && plat::plat_last_error() != ERROR_FILE_EXISTS) return false;
  }
  if (!made) return false;
  size_t put = 0;
  const bool written = plat::plat_write(file, bytes.data(), bytes.size(), put) && put == bytes.size();
  const uint32_t error = plat::plat_last_error();
  (void)plat::plat_handle_close(file);
  if (!written) {
    (void)plat::plat_file_delete(path);
    return plat::plat_fail(error == ERROR_SUCCESS ? ERROR_DISK_FULL : error);
  }
  return true;
}

namespace {

// desktop_file, with the library path of the copy in copy (empty when the
// file is shown as it is).
bool desktop_file_copy(const std::string& path, std::string& native, std::string& copy) {
  copy.clear();
  if (!plat::plat_native_path(path, native)) return false;
  const size_t cut = path.find_last_of("/\\");
  const std::string folder = cut == std::string::npos ? std::string(".")
                             : cut == 0               ? path.substr(0, 1)
                                                      : path.substr(0, cut);
  const std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  std::string folder_native;
  if (plat::plat_native_path(folder, folder_native) && plat::plat_admin_guarded_path(folder_native)) return true;
  // Another account may change what lies there: its bytes are read as a
  // regular file of the folder (not a link, not a FIFO, not another file's
  // second name), within a limit, and the viewer is shown a copy.
  plat::PlatFolder held;
  plat::PlatHandle file;
  if (!plat::plat_folder_open(folder, held) || !plat::plat_folder_file_open(held, name, file)) return false;
  plat::PlatFileInfo info;
  std::string bytes;
  bool read = plat::plat_file_info_handle(file, info);
  if (read && info.links != 1) read = plat::plat_fail(ERROR_ACCESS_DENIED);
  if (read) {
    bytes.resize(static_cast<size_t>(std::min<uint64_t>(info.size, kShownLimit)));
    size_t got = 0;
    read = plat::plat_read(file, bytes.data(), bytes.size(), got);
    bytes.resize(got);
  }
  (void)plat::plat_handle_close(file);
  if (!read) return false;
  const size_t dot = name.find_last_of('.');
  const std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
  if (!private_temp_file(copy_stem() + name.substr(0, name.size() - extension.size()), extension, bytes, copy)) {
    return false;
  }
  if (plat::plat_native_path(copy, native)) return true;
  copy_listed(copy);
  copy.clear();
  return false;
}

// Shows a file of the temporary folder this process made (path: its library
// path, native: its native path) with the desktop's viewer; the file is a
// copy of this process from now on (opener_start).
bool copy_open(const std::string& path, const std::string& native) {
  if (!display_present()) {
    copy_listed(path);
    return plat::plat_fail(ERROR_FILE_NOT_FOUND);
  }
  return opener_start(native, copy_of(path));
}

}  // namespace

bool desktop_opener_start(const std::string& target) { return opener_start(target, std::nullopt); }

bool desktop_file(const std::string& path, std::string& native) {
  std::string copy;
  if (!desktop_file_copy(path, native, copy)) return false;
  if (!copy.empty()) copy_listed(copy);
  return true;
}

bool desktop_open(const std::string& path) {
  if (!display_present()) return plat::plat_fail(ERROR_FILE_NOT_FOUND);
  std::string native;
  std::string copy;
  if (!desktop_file_copy(path, native, copy)) return false;
  if (!copy.empty()) return copy_open(copy, native);
  return desktop_opener_start(native);
}

void viewers_end() {
  Viewers& v = viewers();
  if (v.reaper.joinable()) {
    {
      std::lock_guard<std::mutex> g(v.mu);
      v.ending = true;
    }
    (void)plat::plat_event_set(v.wake);
    v.reaper.join();
  }
  std::vector<Copy> done;
  {
    std::lock_guard<std::mutex> g(v.mu);
    v.ending = false;
    for (Opener& o : v.running) {
      uint32_t code = STILL_ACTIVE;
      const bool runs = plat::plat_process_exit_code(o.process, &code) && code == STILL_ACTIVE;
      // A running opener's handle closes too: the layer reaps the process
      // when it next starts or closes one, and the process end reaps it.
      (void)plat::plat_close_handle(o.process);
      if (!runs && o.copy) v.done.push_back(std::move(*o.copy));
    }
    v.running.clear();
    done.swap(v.done);
  }
  for (const Copy& c : done) {
    plat::PlatFolder folder;
    if (plat::plat_folder_open(c.folder, folder)) copy_remove(folder, c.name);
  }
}

void viewer_copies_sweep() {
  plat::PlatFolder folder;
  std::vector<std::string> names;
  if (!plat::plat_folder_open(plat::plat_temp_dir(), folder) || !plat::plat_folder_names(folder, names)) return;
  const uint32_t self = plat::plat_process_current_id();
  for (const std::string& name : names) {
    const uint32_t id = copy_owner_id(name);
    if (id == 0 || id == self || plat::plat_process_exists(id)) continue;
    copy_remove(folder, name);
  }
}

void text_file_open(HWND window, const char* path) {
  if (path == nullptr) path = "";
  const uint32_t attributes = plat::plat_file_attributes(path);
  if (attributes == plat::INVALID_FILE_ATTRIBUTES ||
      (attributes & (plat::FILE_ATTRIBUTE_DIRECTORY | plat::FILE_ATTRIBUTE_SYSTEM)) != 0 || !desktop_open(path)) {
    open_failed(window, path);
  }
}

void file_open_or_print(HWND window, const char* path, UINT command) {
  if (path == nullptr || (command != kFileOpen && command != kFilePrint)) return;
  if (command == kFileOpen) {
    // A file type without a class key is shown as text.
    const char* dot = std::strrchr(path, '.');
    HKEY classes = registry_classes_root(1, KEY_READ);
    HKEY key = nullptr;
    const bool has_class = dot != nullptr && classes != nullptr &&
                           plat::plat_reg_open_key_ex(classes, dot, 0, KEY_READ, &key) == ERROR_SUCCESS;
    if (key != nullptr) registry_close_key(key);
    if (!has_class) {
      text_file_open(window, path);
      return;
    }
  }
  if (!desktop_open(path)) open_failed(window, path);
}

bool events_text(std::string& out) {
  out.clear();
  plat::EventLog* log = plat::plat_eventlog_open(admin_machine_name(), "Application");
  if (log == nullptr) return false;
  std::vector<uint8_t> buffer(kReadSize);
  bool ok = true;
  for (;;) {
    uint32_t read = 0;
    uint32_t needed = 0;
    if (!plat::plat_eventlog_read(log, plat::kEventReadBackwards | plat::kEventReadSequential, 0, buffer.data(),
                                  buffer.size(), &read, &needed)) {
      if (plat::plat_last_error() == ERROR_INSUFFICIENT_BUFFER) {
        buffer.assign(needed, 0);
        continue;
      }
      ok = plat::plat_last_error() == ERROR_HANDLE_EOF;
      break;
    }
    for (size_t at = 0; at < read;) {
      plat::EventRecord record;
      if (!plat::plat_eventlog_parse(buffer.data() + at, read - at, record) || record.length == 0) break;
      at += record.length;
      out += event_line(std::move(record));
    }
  }
  (void)plat::plat_eventlog_close(log);
  return ok;
}

void events_view(HWND window) {
  std::string text;
  bool shown = events_text(text);
  if (shown) {
    // The file is this process's own already: it is shown as it is.
    std::string path;
    std::string native;
    shown = private_temp_file(copy_stem() + "events", ".txt", text, path);
    if (shown && !plat::plat_native_path(path, native)) {
      copy_listed(path);
      shown = false;
    }
    shown = shown && copy_open(path, native);
  }
  if (!shown) (void)message_box_text(window, kStrEventViewerFailed, kStrCaption, MB_OK);
}

void error_box_last_error(int id) {
  const uint32_t error = plat::plat_last_error();
  const char* system = plat::plat_error_message(error);
  std::string system_text = system != nullptr && system[0] != '\0' ? system : "";
  if (system_text.empty()) {
    system_text = string_text(kStrUnknownError);
  }
  if (system_text.size() >= kSystemTextSize) system_text.resize(kSystemTextSize - 1);
  if (const size_t cr = system_text.find('\r'); cr != std::string::npos) system_text.resize(cr);
  char what[kTextFormatMax] = "";
  (void)string_copy(id, what, sizeof what);
  const std::string text = text_format(kStrErrorFormat, {plat::MsgArg::of_text(what), plat::MsgArg::of_number(error),
                                                         plat::MsgArg::of_text(system_text)});
  (void)message_box_text(nullptr, text.c_str(), kStrErrorCaption, MB_OK);
}

}  // namespace vorn
