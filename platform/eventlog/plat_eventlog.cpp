// The event log over record files (see plat_eventlog.h for the layout and the
// rules that hold).
//
// Windows keeps its logs in a service that serialises writers; here every
// writer appends to the file itself. fcntl() record locks belong to the
// process, so two threads of one process would not exclude each other; we use
// open-file-description locks on a descriptor of our own per handle, plus a
// mutex per handle for threads that share one handle.
//
// Every session writes the log folder and its files (shared state), and
// programs running as root write and cut them too: a log file is opened only
// as shared state this process may take (plat_shared_file_trusted), never
// through a link or as a FIFO, and every wait for its lock has a limit, so a
// session holding the lock holds no writer or reader up for longer.

#include "platform/eventlog/plat_eventlog.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include "platform/base/plat_bytes.h"
#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"
#include "platform/fs/plat_folders.h"
#include "platform/fs/plat_lock.h"
#include "platform/logon/plat_access.h"
#include "platform/logon/plat_account.h"
#include "platform/registry/plat_registry.h"
#include "platform/res/plat_resource.h"
#include "platform/text/plat_msgformat.h"

namespace vorn::plat {
namespace {

// Which version of a log file a reader looked at: a writer that cuts a torn
// tail off and appends changes at least the modification time.
struct FileStamp {
  uint64_t ino = 0;
  uint64_t size = 0;
  int64_t mtime_sec = 0;
  int64_t mtime_nsec = 0;
  bool operator==(const FileStamp&) const = default;
};

}  // namespace

struct EventLog {
  int fd = -1;
  bool is_source = false;
  std::string source;  // source handles: the name written into each record
  std::mutex mu;       // threads sharing this handle
  // Reader state: record offsets indexed from the start of the file.
  std::vector<uint64_t> offsets;
  uint32_t first_number = 0;  // number of offsets[0]
  uint64_t indexed_end = 0;   // file offset after the last indexed record
  bool corrupt = false;       // a damaged record stopped the index
  FileStamp corrupt_at;       // the file as it was when the index stopped
  bool has_pos = false;
  uint32_t pos = 0;  // next record for a sequential read
};

namespace {

constexpr const char* kLogFolder = "/var/log/vorn";
constexpr const char* kBuiltinLogs[] = {"Application", "System", "Security"};

bool valid_log_name(const char* log) {
  if (log == nullptr || *log == '\0') return false;
  if (std::strchr(log, '/') != nullptr || std::strchr(log, '\\') != nullptr) return false;
  return std::strcmp(log, "..") != 0 && std::strcmp(log, ".") != 0;
}

// The folder of the log files, created when missing. Empty on failure.
std::string log_folder_native() {
  std::string native;
  if (!plat_native_path(kLogFolder, native)) return "";
  if (!plat_folders_make(native, false)) {
    plat_set_last_error_from_errno();
    return "";
  }
  if (plat_calls().mkdir(native.c_str(), 0775) == 0) {
    int fd = plat_open_fd(native.c_str(), O_RDONLY | O_DIRECTORY, 0);
    if (fd >= 0) {
      (void)plat_session_apply(fd, true);
      plat_calls().close(fd);
    }
  } else if (errno != EEXIST) {
    plat_set_last_error_from_errno();
    return "";
  }
  return native;
}

// The log a name opens: a built-in log or one whose file exists, spelt as
// found; anything else is "Application".
std::string resolve_log(const char* log) {
  if (valid_log_name(log)) {
    for (const char* b : kBuiltinLogs)
      if (::strcasecmp(log, b) == 0) return b;
    std::string native;
    if (plat_native_path(std::string(kLogFolder) + "/" + log + ".evt", native)) {
      struct stat st;
      if (plat_calls().stat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        std::string name = native.substr(native.rfind('/') + 1);
        return name.substr(0, name.size() - 4);
      }
    }
  }
  return "Application";
}

// How long a reader or a writer waits for the lock of a log file: a writer
// holds it for one record, so only a holder that keeps it on purpose makes
// the wait end at the limit.
constexpr uint32_t kLockLimitMs = 5000;
// A fault handler's writer waits less: the writer that holds the lock may be
// the thread that faulted.
constexpr uint32_t kFaultLockLimitMs = 2000;

// Takes the whole-file lock of a handle's own descriptor (shared or
// exclusive) within limit_ms. Async-signal-safe.
bool file_lock(int fd, bool exclusive, uint32_t limit_ms) {
  return plat_ofd_lock_within(fd, exclusive, 0, 0, limit_ms) == 0;
}

// Lets the whole-file lock go.
void file_unlock(int fd) {
  struct flock fl;
  std::memset(&fl, 0, sizeof fl);
  fl.l_type = F_UNLCK;
  fl.l_whence = SEEK_SET;
  (void)plat_retry_eintr([&] { return plat_calls().fcntl_lock(fd, F_OFD_SETLK, &fl); });
}

// Holds the file lock of one handle for a scope.
class FileLock {
 public:
  FileLock(int fd, bool exclusive) : fd_(fd), ok_(file_lock(fd, exclusive, kLockLimitMs)) {}
  ~FileLock() {
    if (ok_) file_unlock(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_;
};

// Reads exactly n bytes at off; false at end of file or on a failure.
bool read_at(int fd, uint64_t off, void* buf, size_t n) {
  return plat_pread_full(fd, buf, n, off) == static_cast<ssize_t>(n);
}

bool file_stamp(int fd, FileStamp& stamp) {
  struct stat st;
  if (plat_calls().fstat(fd, &st) != 0) return plat_fail_errno();
  stamp.ino = static_cast<uint64_t>(st.st_ino);
  stamp.size = static_cast<uint64_t>(st.st_size);
  stamp.mtime_sec = st.st_mtim.tv_sec;
  stamp.mtime_nsec = st.st_mtim.tv_nsec;
  return true;
}

bool file_size(int fd, uint64_t& size) {
  FileStamp stamp;
  if (!file_stamp(fd, stamp)) return false;
  size = stamp.size;
  return true;
}

// Opens (creating when missing, with the shared access of plat_access.h) the
// file of a resolved log. Writers get O_RDWR | O_APPEND, readers O_RDONLY.
// What another account put at the name is not opened: a link, a FIFO, a
// second name of another file, or a file of an account outside the object
// group (ERROR_ACCESS_DENIED, ERROR_INVALID_NAME for a link).
int open_log_file(const std::string& log, bool writer) {
  std::string folder = log_folder_native();
  if (folder.empty()) return -1;
  std::string path = folder + "/" + log + ".evt";
  struct stat st;
  int fd = plat_open_regular_fd(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0660, st);
  if (fd >= 0) {
    (void)plat_session_apply(fd, false);
    if (!writer) {
      plat_calls().close(fd);
      fd = -1;
    }
  } else if (errno != EEXIST) {
    plat_set_last_error_from_errno();
    return -1;
  }
  if (fd < 0) {
    fd = plat_open_regular_fd(path.c_str(), writer ? (O_RDWR | O_APPEND) : O_RDONLY, 0, st);
    if (fd < 0) {
      plat_set_last_error_from_errno();
      return -1;
    }
    if (!plat_shared_file_trusted(st)) {
      plat_calls().close(fd);
      plat_set_last_error(ERROR_ACCESS_DENIED);
      return -1;
    }
  }
  return fd;
}

// The fixed part of the record at off is sane and its trailer matches. On
// success len is its length and number its record number.
bool record_at(int fd, uint64_t off, uint64_t size, uint32_t& len, uint32_t& number) {
  uint8_t head[kEvrSourceName];
  if (off + kEvrMinLength > size || !read_at(fd, off, head, sizeof head)) return false;
  len = plat_get_le32(head + kEvrLength);
  if (plat_get_le32(head + kEvrSignature) != kEvtSignature || len < kEvrMinLength || len > kEvrMaxLength || len % 4 != 0 ||
      off + len > size)
    return false;
  uint8_t tail[4];
  if (!read_at(fd, off + len - kEvrTrailerBytes, tail, 4) || plat_get_le32(tail) != len) return false;
  number = plat_get_le32(head + kEvrRecordNumber);
  return true;
}

// Writer side, under the exclusive lock: makes the file a header followed by
// whole records (writing the header into an empty file, cutting a torn tail
// off) and gives the number of the last record (0 when none) and the size.
bool prepare_tail(int fd, uint32_t& last, uint64_t& size) {
  if (!file_size(fd, size)) return false;
  if (size < kEvtFileHeaderBytes) {
    if (size != 0 && plat_calls().ftruncate(fd, 0) != 0) return plat_fail_errno();
    uint8_t h[kEvtFileHeaderBytes] = {};
    plat_put_le32(h + kEvtFileHeaderSize, kEvtFileHeaderBytes);
    plat_put_le32(h + kEvtFileSignature, kEvtSignature);
    plat_put_le32(h + kEvtFileMajor, kEvtFileMajorVersion);
    plat_put_le32(h + kEvtFileMinor, 0);
    if (plat_write_full(fd, h, sizeof h) < 0) {
      int e = errno;
      (void)plat_calls().ftruncate(fd, 0);
      errno = e;
      return plat_fail_errno();
    }
    size = kEvtFileHeaderBytes;
  }
  last = 0;
  if (size == kEvtFileHeaderBytes) return true;
  uint8_t t[4];
  uint32_t len = 0;
  uint32_t number = 0;
  if (read_at(fd, size - 4, t, 4) && plat_get_le32(t) <= size - kEvtFileHeaderBytes &&
      record_at(fd, size - plat_get_le32(t), size, len, number) && len == plat_get_le32(t)) {
    last = number;
    return true;
  }
  // A torn tail: keep the whole records in front of it.
  uint64_t off = kEvtFileHeaderBytes;
  while (record_at(fd, off, size, len, number) && (last == 0 || number == last + 1)) {
    last = number;
    off += len;
  }
  if (plat_calls().ftruncate(fd, static_cast<off_t>(off)) != 0) return plat_fail_errno();
  size = off;
  return true;
}

// Reader side, under the shared lock: indexes the records written since the
// last call. An index stopped by damage is built again once the file has
// changed (a writer cuts a torn tail off before it appends).
bool refresh_index(EventLog* h) {
  FileStamp now;
  if (!file_stamp(h->fd, now)) return false;
  const uint64_t size = now.size;
  if (size < h->indexed_end || (h->corrupt && !(now == h->corrupt_at))) {  // replaced, cut or mended: index again
    h->offsets.clear();
    h->indexed_end = 0;
    h->corrupt = false;
  }
  if (h->indexed_end == 0) {
    if (size < kEvtFileHeaderBytes) return true;
    uint8_t head[kEvtFileHeaderBytes];
    if (!read_at(h->fd, 0, head, sizeof head)) return plat_fail_errno();
    if (plat_get_le32(head + kEvtFileSignature) != kEvtSignature || plat_get_le32(head + kEvtFileHeaderSize) != kEvtFileHeaderBytes ||
        plat_get_le32(head + kEvtFileMajor) != kEvtFileMajorVersion) {
      h->corrupt = true;
      h->corrupt_at = now;
      return true;
    }
    h->indexed_end = kEvtFileHeaderBytes;
  }
  if (h->corrupt) return true;
  uint32_t len;
  uint32_t number;
  while (h->indexed_end < size) {
    if (!record_at(h->fd, h->indexed_end, size, len, number) ||
        (!h->offsets.empty() && number != h->first_number + h->offsets.size()) || number == 0) {
      h->corrupt = true;
      h->corrupt_at = now;
      break;
    }
    if (h->offsets.empty()) h->first_number = number;
    h->offsets.push_back(h->indexed_end);
    h->indexed_end += len;
  }
  return true;
}

// A reader's hold on a log for one call: the handle's mutex and a shared lock
// on the file, with the index brought up to date. ok() is false, with the
// last error set, when the lock or the index fails.
class IndexHold {
 public:
  explicit IndexHold(EventLog* h) : guard_(h->mu), lock_(h->fd, false) {
    ok_ = lock_.ok() ? refresh_index(h) : plat_fail_errno();
  }
  bool ok() const { return ok_; }

 private:
  std::lock_guard<std::mutex> guard_;
  FileLock lock_;
  bool ok_;
};

int syslog_priority(uint16_t type) {
  switch (type) {
    case kEventError:
      return LOG_ERR;
    case kEventWarning:
      return LOG_WARNING;
    case kEventAuditSuccess:
    case kEventAuditFailure:
      return LOG_NOTICE;
    default:
      return LOG_INFO;
  }
}

// text with each %NAME% whose variable is set replaced by its value
// (ExpandEnvironmentStrings); anything else stays as it is.
std::string expand_environment(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const size_t open = text.find('%', i);
    const size_t close = open == std::string::npos ? std::string::npos : text.find('%', open + 1);
    if (close == std::string::npos) break;
    out.append(text, i, open - i);
    const char* value = close > open + 1 ? std::getenv(text.substr(open + 1, close - open - 1).c_str()) : nullptr;
    if (value != nullptr) {
      out += value;
      i = close + 1;
    } else {
      out += '%';
      i = open + 1;
    }
  }
  out.append(text, i, std::string::npos);
  return out;
}

void mirror_to_syslog(const std::string& log, const std::string& source, uint16_t type, uint32_t event_id,
                      const char* const* strings, uint16_t num_strings) {
  static std::once_flag once;
  std::call_once(once, [] { ::openlog("vorn", LOG_PID, LOG_USER); });
  std::string text;
  for (uint16_t i = 0; i < num_strings; ++i) {
    if (i != 0) text += " | ";
    if (strings[i] != nullptr) text += strings[i];
  }
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20) c = ' ';
  ::syslog(syslog_priority(type), "%s[%s] event 0x%08X: %s", source.c_str(), log.c_str(), event_id, text.c_str());
}

EventLog* open_handle(const std::string& log, bool writer) {
  int fd = open_log_file(log, writer);
  if (fd < 0) return nullptr;
  auto* h = new EventLog;
  h->fd = fd;
  h->is_source = writer;
  return h;
}

}  // namespace

std::string plat_eventlog_file(const char* log) { return std::string(kLogFolder) + "/" + resolve_log(log) + ".evt"; }

bool plat_eventlog_create_log(const char* log) {
  if (!valid_log_name(log)) return plat_fail(ERROR_INVALID_NAME);
  for (const char* b : kBuiltinLogs)
    if (::strcasecmp(log, b) == 0) log = b;
  int fd = open_log_file(log, true);
  if (fd < 0) return false;
  plat_calls().close(fd);
  return true;
}

EventLog* plat_eventlog_open(const char* server, const char* log) {
  if (!plat_is_this_machine(server)) {
    plat_set_last_error(ERROR_BAD_NETPATH);
    return nullptr;
  }
  return open_handle(resolve_log(log), false);
}

EventLog* plat_eventlog_register_source(const char* server, const char* source) {
  if (!plat_is_this_machine(server)) {
    plat_set_last_error(ERROR_BAD_NETPATH);
    return nullptr;
  }
  if (source == nullptr) {
    plat_set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  EventLog* h = open_handle("Application", true);
  if (h != nullptr) h->source = source;
  return h;
}

bool plat_eventlog_close(EventLog* log) {
  if (log == nullptr) return plat_fail(ERROR_INVALID_HANDLE);
  plat_calls().close(log->fd);
  delete log;
  return true;
}

namespace {

// Fills the fixed part of a record of len bytes whose strings begin at
// str_off; its number comes when it is appended.
void fill_fixed(uint8_t* r, size_t len, uint16_t type, uint16_t category, uint32_t event_id, uint16_t num_strings,
                size_t str_off, size_t sid_off, size_t sid_len, size_t data_off, size_t data_len, uint32_t now) {
  plat_put_le32(r + kEvrLength, static_cast<uint32_t>(len));
  plat_put_le32(r + kEvrSignature, kEvtSignature);
  plat_put_le32(r + kEvrTimeGenerated, now);
  plat_put_le32(r + kEvrTimeWritten, now);
  plat_put_le32(r + kEvrEventId, event_id);
  plat_put_le16(r + kEvrEventType, type);
  plat_put_le16(r + kEvrNumStrings, num_strings);
  plat_put_le16(r + kEvrCategory, category);
  plat_put_le16(r + kEvrReservedFlags, 0);
  plat_put_le32(r + kEvrClosingRecord, 0);
  plat_put_le32(r + kEvrStringOffset, static_cast<uint32_t>(str_off));
  plat_put_le32(r + kEvrSidLength, static_cast<uint32_t>(sid_len));
  plat_put_le32(r + kEvrSidOffset, static_cast<uint32_t>(sid_len != 0 ? sid_off : 0));
  plat_put_le32(r + kEvrDataLength, static_cast<uint32_t>(data_len));
  plat_put_le32(r + kEvrDataOffset, static_cast<uint32_t>(data_off));
  plat_put_le32(r + len - kEvrTrailerBytes, static_cast<uint32_t>(len));
}

// The source and computer names and the SID laid out from kEvrSourceName
// into r (null: only measured); the offset of the SID, and the end (where
// the strings begin) in *end.
size_t lay_out_names(uint8_t* r, const std::string& source, const char* host, const void* sid, size_t sid_len,
                     size_t* end) {
  size_t p = kEvrSourceName;
  if (r != nullptr) std::memcpy(r + p, source.c_str(), source.size() + 1);
  p += source.size() + 1;
  if (r != nullptr) std::memcpy(r + p, host, std::strlen(host) + 1);
  p += std::strlen(host) + 1;
  const size_t sid_off = (p + 3) & ~size_t{3};
  if (r != nullptr && sid_len != 0) std::memcpy(r + sid_off, sid, sid_len);
  *end = sid_off + sid_len;
  return sid_off;
}

// Appends record r of len bytes under the log file's exclusive lock (taken
// within the fault handler's shorter limit when for_fault), numbering it
// after the last one. The file is left as it was when the write fails.
// Async-signal-safe.
bool append_record(int fd, uint8_t* r, size_t len, bool for_fault) {
  if (!file_lock(fd, true, for_fault ? kFaultLockLimitMs : kLockLimitMs)) return plat_fail_errno();
  uint32_t last = 0;
  uint64_t size = 0;
  bool ok = prepare_tail(fd, last, size);
  if (ok) {
    plat_put_le32(r + kEvrRecordNumber, last + 1);
    if (plat_write_full(fd, r, len) < 0) {
      const int e = errno;
      (void)plat_calls().ftruncate(fd, static_cast<off_t>(size));
      errno = e;
      ok = plat_fail_errno();
    }
  }
  const int e = errno;
  file_unlock(fd);
  errno = e;
  return ok;
}

uint32_t seconds_now() {
  timespec now{};
  plat_calls().clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<uint32_t>(now.tv_sec);
}

}  // namespace

// A record laid out up to its last string; head holds its bytes from the
// start to where that string begins.
struct EventLogPrepared {
  int fd = -1;
  uint16_t type = 0;
  uint16_t category = 0;
  uint32_t event_id = 0;
  uint16_t num_strings = 0;  // with the last one
  size_t str_off = 0;
  size_t sid_off = 0;
  size_t sid_len = 0;
  std::vector<uint8_t> head;
};

EventLogPrepared* plat_eventlog_prepare(const char* source, uint16_t type, uint16_t category, uint32_t event_id,
                                        const void* sid, size_t sid_len, const char* const* strings,
                                        uint16_t num_strings) {
  if (source == nullptr || (sid_len != 0 && sid == nullptr) || (num_strings != 0 && strings == nullptr) ||
      num_strings == UINT16_MAX) {
    plat_set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  const std::string machine = plat_machine_name();
  const char* host = machine.c_str();
  auto p = std::make_unique<EventLogPrepared>();
  p->type = type;
  p->category = category;
  p->event_id = event_id;
  p->num_strings = static_cast<uint16_t>(num_strings + 1);
  p->sid_len = sid_len;
  const std::string name = source;
  size_t end = 0;
  p->sid_off = lay_out_names(nullptr, name, host, sid, sid_len, &end);
  p->str_off = end;
  for (uint16_t i = 0; i < num_strings; ++i) end += (strings[i] != nullptr ? std::strlen(strings[i]) : 0) + 1;
  if (end + 1 + kEvrTrailerBytes + 3 > kEvrMaxLength) {
    plat_set_last_error(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  p->head.assign(end, 0);
  lay_out_names(p->head.data(), name, host, sid, sid_len, &end);
  for (uint16_t i = 0; i < num_strings; ++i) {
    const char* t = strings[i] != nullptr ? strings[i] : "";
    std::memcpy(p->head.data() + end, t, std::strlen(t) + 1);
    end += std::strlen(t) + 1;
  }
  p->fd = open_log_file("Application", true);
  if (p->fd < 0) return nullptr;
  return p.release();
}

size_t plat_eventlog_prepared_room(const EventLogPrepared* p, size_t size) {
  const size_t fixed = p->head.size() + 1 + 3 + kEvrTrailerBytes;
  return size > fixed ? size - fixed : 0;
}

bool plat_eventlog_report_prepared(EventLogPrepared* p, const char* text, void* buf, size_t size) {
  if (p == nullptr) return plat_fail(ERROR_INVALID_HANDLE);
  if (text == nullptr) text = "";
  size_t n = std::strlen(text);
  const size_t room = plat_eventlog_prepared_room(p, size);
  if (room == 0 || size > kEvrMaxLength) return plat_fail(ERROR_INSUFFICIENT_BUFFER);
  if (n > room) n = room;
  auto* r = static_cast<uint8_t*>(buf);
  std::memcpy(r, p->head.data(), p->head.size());
  std::memcpy(r + p->head.size(), text, n);
  size_t len = p->head.size() + n;
  r[len++] = 0;
  const size_t data_off = len;
  while (len % 4 != 0) r[len++] = 0;
  len += kEvrTrailerBytes;
  fill_fixed(r, len, p->type, p->category, p->event_id, p->num_strings, p->str_off, p->sid_off, p->sid_len, data_off,
             0, seconds_now());
  return append_record(p->fd, r, len, true);
}

void plat_eventlog_prepared_free(EventLogPrepared* p) {
  if (p == nullptr) return;
  if (p->fd >= 0) plat_calls().close(p->fd);
  delete p;
}

bool plat_eventlog_report(EventLog* log, uint16_t type, uint16_t category, uint32_t event_id, const void* sid,
                          size_t sid_len, const char* const* strings, uint16_t num_strings, const void* data,
                          size_t data_len) {
  if (log == nullptr || !log->is_source) return plat_fail(ERROR_INVALID_HANDLE);
  if ((sid_len != 0 && sid == nullptr) || (data_len != 0 && data == nullptr) ||
      (num_strings != 0 && strings == nullptr))
    return plat_fail(ERROR_INVALID_PARAMETER);
  const std::string machine = plat_machine_name();
  const char* host = machine.c_str();

  // Lay the record out.
  size_t str_off = 0;
  const size_t sid_off = lay_out_names(nullptr, log->source, host, sid, sid_len, &str_off);
  size_t len = str_off;
  for (uint16_t i = 0; i < num_strings; ++i) len += (strings[i] != nullptr ? std::strlen(strings[i]) : 0) + 1;
  size_t data_off = len;
  len += data_len;
  len = ((len + 3) & ~size_t{3}) + kEvrTrailerBytes;
  if (len > kEvrMaxLength) return plat_fail(ERROR_INVALID_PARAMETER);

  std::vector<uint8_t> rec(len, 0);
  uint8_t* r = rec.data();
  fill_fixed(r, len, type, category, event_id, num_strings, str_off, sid_off, sid_len, data_off, data_len,
             seconds_now());
  lay_out_names(r, log->source, host, sid, sid_len, &str_off);
  size_t p = str_off;
  for (uint16_t i = 0; i < num_strings; ++i) {
    const char* t = strings[i] != nullptr ? strings[i] : "";
    std::memcpy(r + p, t, std::strlen(t) + 1);
    p += std::strlen(t) + 1;
  }
  if (data_len != 0) std::memcpy(r + data_off, data, data_len);

  {
    std::lock_guard<std::mutex> g(log->mu);
    if (!append_record(log->fd, r, len, false)) return false;
  }
  mirror_to_syslog("Application", log->source, type, event_id, strings, num_strings);
  return true;
}

bool plat_eventlog_read(EventLog* log, uint32_t flags, uint32_t record, void* buf, size_t size, uint32_t* read,
                        uint32_t* needed) {
  if (read != nullptr) *read = 0;
  if (needed != nullptr) *needed = 0;
  if (log == nullptr || log->is_source) return plat_fail(ERROR_INVALID_HANDLE);
  bool seq = (flags & kEventReadSequential) != 0;
  bool seek = (flags & kEventReadSeek) != 0;
  bool fwd = (flags & kEventReadForwards) != 0;
  bool back = (flags & kEventReadBackwards) != 0;
  if (seq == seek || fwd == back || (buf == nullptr && size != 0)) return plat_fail(ERROR_INVALID_PARAMETER);

  IndexHold hold(log);
  if (!hold.ok()) return false;
  const uint64_t count = log->offsets.size();
  const uint64_t first = log->first_number;
  auto exists = [&](uint64_t n) { return count != 0 && n >= first && n < first + count; };

  uint64_t n;
  if (seek) {
    if (!exists(record)) return plat_fail(ERROR_INVALID_PARAMETER);
    n = record;
  } else if (!log->has_pos) {
    n = fwd ? first : first + count - 1;
  } else {
    n = log->pos;
  }
  if (!exists(n)) return plat_fail(log->corrupt ? ERROR_EVENTLOG_FILE_CORRUPT : ERROR_HANDLE_EOF);

  auto* out = static_cast<uint8_t*>(buf);
  size_t used = 0;
  while (exists(n)) {
    uint64_t off = log->offsets[n - first];
    uint64_t end = (n - first + 1 < count) ? log->offsets[n - first + 1] : log->indexed_end;
    auto len = static_cast<size_t>(end - off);
    if (used + len > size) {
      if (used == 0) {
        if (needed != nullptr) *needed = static_cast<uint32_t>(len);
        return plat_fail(ERROR_INSUFFICIENT_BUFFER);
      }
      break;
    }
    if (!read_at(log->fd, off, out + used, len)) return plat_fail(ERROR_EVENTLOG_FILE_CORRUPT);
    used += len;
    n = fwd ? n + 1 : n - 1;
  }
  log->has_pos = true;
  log->pos = static_cast<uint32_t>(n);
  if (read != nullptr) *read = static_cast<uint32_t>(used);
  return true;
}

bool plat_eventlog_count(EventLog* log, uint32_t* count) {
  if (log == nullptr || log->is_source || count == nullptr) return plat_fail(ERROR_INVALID_HANDLE);
  IndexHold hold(log);
  if (!hold.ok()) return false;
  *count = static_cast<uint32_t>(log->offsets.size());
  return true;
}

bool plat_eventlog_oldest(EventLog* log, uint32_t* oldest) {
  if (log == nullptr || log->is_source || oldest == nullptr) return plat_fail(ERROR_INVALID_HANDLE);
  IndexHold hold(log);
  if (!hold.ok()) return false;
  *oldest = log->offsets.empty() ? 0 : log->first_number;
  return true;
}

std::string plat_eventlog_source_key(const char* log, const char* source) {
  return std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\") + resolve_log(log) + "\\" +
         (source != nullptr ? source : "");
}

bool plat_eventlog_message_files(const char* log, const char* source, std::vector<std::string>& files) {
  files.clear();
  if (source == nullptr || *source == '\0') return plat_fail(ERROR_INVALID_PARAMETER);
  HKEY key = nullptr;
  uint32_t rc =
      plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, plat_eventlog_source_key(log, source).c_str(), 0, KEY_READ, &key);
  if (rc != ERROR_SUCCESS) return plat_fail(rc);
  uint32_t type = 0;
  uint32_t size = 0;
  std::string value;
  rc = plat_reg_query_value_ex(key, "EventMessageFile", nullptr, &type, nullptr, &size);
  if (rc == ERROR_SUCCESS && type != REG_SZ && type != REG_EXPAND_SZ) rc = ERROR_FILE_NOT_FOUND;
  if (rc == ERROR_SUCCESS) {
    value.resize(size);
    rc = plat_reg_query_value_ex(key, "EventMessageFile", nullptr, &type, value.data(), &size);
    value.resize(rc == ERROR_SUCCESS ? std::min<size_t>(size, value.size()) : 0);
  }
  plat_reg_close_key(key);
  if (rc != ERROR_SUCCESS) return plat_fail(rc);
  value.resize(std::strlen(value.c_str()));  // up to its terminator, when it has one
  if (type == REG_EXPAND_SZ) value = expand_environment(value);
  size_t at = 0;
  while (at <= value.size()) {
    size_t end = value.find(';', at);
    if (end == std::string::npos) end = value.size();
    if (end > at) files.push_back(value.substr(at, end - at));
    at = end + 1;
  }
  if (files.empty()) return plat_fail(ERROR_FILE_NOT_FOUND);
  return true;
}

bool plat_eventlog_text(const char* log, const EventRecord& record, std::string& text) {
  text.clear();
  std::vector<std::string> files;
  if (!plat_eventlog_message_files(log, record.source.c_str(), files)) return false;
  std::vector<MsgArg> args;
  for (const std::string& s : record.strings) args.push_back(MsgArg::of_text(s));
  uint32_t error = ERROR_FILE_NOT_FOUND;
  for (const std::string& file : files) {
    ResModule* m = plat_res_open_file(file);
    if (m == nullptr) {
      error = plat_last_error();
      continue;
    }
    std::string_view pattern;
    const bool found = plat_res_message(m, record.event_id, kResLangAny, pattern);
    const bool ok = found && plat_msg_format(pattern, args, 0, text);
    error = plat_last_error();
    plat_res_close(m);
    if (ok) return true;
    if (found) break;  // the message is there but does not fit the strings
  }
  return plat_fail(error);
}

bool plat_eventlog_parse(const void* rec, size_t size, EventRecord& out) {
  auto* r = static_cast<const uint8_t*>(rec);
  if (r == nullptr || size < kEvrMinLength) return false;
  uint32_t len = plat_get_le32(r + kEvrLength);
  if (plat_get_le32(r + kEvrSignature) != kEvtSignature || len < kEvrMinLength || len > size || len % 4 != 0 ||
      plat_get_le32(r + len - kEvrTrailerBytes) != len)
    return false;
  const size_t body_end = len - kEvrTrailerBytes;
  // A NUL-terminated text starting at off, inside the body.
  auto text_at = [&](size_t off, std::string& s) -> size_t {
    if (off >= body_end) return 0;
    const void* z = std::memchr(r + off, 0, body_end - off);
    if (z == nullptr) return 0;
    size_t n = static_cast<size_t>(static_cast<const uint8_t*>(z) - (r + off));
    s.assign(reinterpret_cast<const char*>(r + off), n);
    return n + 1;
  };
  out = EventRecord{};
  out.length = len;
  out.record_number = plat_get_le32(r + kEvrRecordNumber);
  out.time_generated = plat_get_le32(r + kEvrTimeGenerated);
  out.time_written = plat_get_le32(r + kEvrTimeWritten);
  out.event_id = plat_get_le32(r + kEvrEventId);
  out.event_type = plat_get_le16(r + kEvrEventType);
  out.category = plat_get_le16(r + kEvrCategory);
  size_t n = text_at(kEvrSourceName, out.source);
  if (n == 0) return false;
  if (text_at(kEvrSourceName + n, out.computer) == 0) return false;
  uint32_t sid_len = plat_get_le32(r + kEvrSidLength);
  uint32_t sid_off = plat_get_le32(r + kEvrSidOffset);
  if (sid_len != 0) {
    if (sid_off < kEvrSourceName || sid_off > body_end || sid_len > body_end - sid_off) return false;
    out.sid.assign(r + sid_off, r + sid_off + sid_len);
  }
  uint16_t num = plat_get_le16(r + kEvrNumStrings);
  size_t off = plat_get_le32(r + kEvrStringOffset);
  if (num != 0 && off < kEvrSourceName) return false;
  for (uint16_t i = 0; i < num; ++i) {
    std::string s;
    size_t used = text_at(off, s);
    if (used == 0) return false;
    out.strings.push_back(std::move(s));
    off += used;
  }
  uint32_t data_len = plat_get_le32(r + kEvrDataLength);
  uint32_t data_off = plat_get_le32(r + kEvrDataOffset);
  if (data_len != 0) {
    if (data_off < kEvrSourceName || data_off > body_end || data_len > body_end - data_off) return false;
    out.data.assign(r + data_off, r + data_off + data_len);
  }
  return true;
}

}  // namespace vorn::plat
