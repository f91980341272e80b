// The service manager's shared state: names, the service folder, status
// records, the service database and its lock (see plat_svc_int.h).
//
// Status records live in the run folder: they describe processes that a
// restart of the machine ends anyway, so a record is replaced by a rename
// (readers never see half of one) without being forced to the disk.

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <string>

#include "platform/base/plat_calls.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"
#include "platform/base/plat_procid.h"
#include "platform/fs/plat_dirlist.h"
#include "platform/fs/plat_sockfile.h"
#include "platform/logon/plat_access.h"
#include "platform/registry/plat_hive_codec.h"
#include "platform/res/plat_version.h"
#include "platform/svc/plat_svc_int.h"
#include "platform/text/plat_cmdline.h"

namespace vorn::plat {
namespace {

constexpr size_t kMaxFileName = 100;        // longer service names are hashed into a file name
// svc_path also compares against this suffix to choose the shorter name limit, so a control
// socket's path must be asked for with exactly this text.
constexpr std::string_view kControlSuffix = ".ctl";
// A control socket's name is hashed sooner: its address must fit sun_path
// whatever the folder's path (see kPlatSocketFileMax).
constexpr size_t kMaxControlFileName = kPlatSocketFileMax - kControlSuffix.size();
constexpr uint32_t kMaxValueBytes = 65536;  // the largest value of a service key read
// Temporary names are the final name, this infix, the process id, a dot and a counter.
// svc_record_temps_remove finds leftovers by the part up to and including the infix, so the writer
// and the cleaner must share it.
constexpr std::string_view kTempInfix = ".tmp.";

// Raised atomically for each temporary name, so two threads of one process never build the same
// one; the process id in the name keeps processes apart.
std::atomic<uint32_t> g_temp_counter{0};

std::string svc_folder() { return plat_root() + "/run/vorn/services"; }

// gid is for use only when this returns true; callers must not read it otherwise.
bool admin_group(gid_t& gid) { return plat_admin_group_setting(&gid) == PlatGroupSetting::kGroup; }

// The mode of the folder's files that others may read (status records).
mode_t record_mode() {
  // Only whether a group is set matters here. The group itself comes from the folder, whose
  // set-group-ID bit (see svc_folder_make) hands it to files created inside.
  gid_t gid;
  return admin_group(gid) ? 0664 : 0644;
}

}  // namespace

bool svc_present() { return plat_os_version().platform_id == kPlatWin32Nt; }

// The name becomes part of a registry path as well as a file name, so both kinds of slash are
// refused, and ".." is refused anywhere, even in "a..b". The loop takes bytes as unsigned: as
// signed chars, the bytes of UTF-8 text from 0x80 up would be negative and fail the control
// character test.
bool svc_name_valid(std::string_view name) {
  if (name.empty() || name.size() > kSvcMaxNameBytes) return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (unsigned char c : name)
    if (c == '\\' || c == '/' || c < 0x20) return false;
  return true;
}

std::string svc_path(std::string_view name, std::string_view suffix) {
  // The limit covers the name without its suffix. Because the limits differ, one service's status
  // file and control socket can have different stems, so neither path may be derived from the
  // other.
  const size_t max = suffix == kControlSuffix ? kMaxControlFileName : kMaxFileName;
  return svc_folder() + "/" + plat_name_as_file(name, max) + std::string(suffix);
}

// Succeeds at once when the folder exists and leaves its owner and mode as they are; access is set
// only on a folder made here.
bool svc_folder_make() {
  const PlatCalls& sys = plat_calls();
  const std::string folder = svc_folder();
  struct stat st;
  if (sys.stat(folder.c_str(), &st) == 0) return S_ISDIR(st.st_mode) ? true : plat_fail(ERROR_DIRECTORY);
  std::string path = plat_root();
  for (const char* part : {"/run", "/vorn"}) {
    path += part;
    // A parent that is already there is fine, whether from an earlier run or from another process
    // making it at the same moment.
    if (sys.mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return plat_fail_errno();
  }
  // Made under a name of its own and given its access before it takes its
  // name, so that no one finds it half made.
  const std::string made =
      folder + std::string(kTempInfix) + std::to_string(plat_calls().getpid()) + "." + std::to_string(++g_temp_counter);
  // Closed to everyone but the owner until the group and final mode are set below.
  if (sys.mkdir(made.c_str(), 0700) != 0) return plat_fail_errno();
  int fd = plat_open_fd(made.c_str(), O_RDONLY | O_DIRECTORY, 0);
  bool ok = fd >= 0;
  if (ok) {
    gid_t gid;
    const bool group = admin_group(gid);
    if (group) (void)sys.fchown(fd, static_cast<uid_t>(-1), gid);
    // Set explicitly because the umask trims the mode given to mkdir. With a group, 02775 lets its
    // members create and replace files, and the leading 2 makes new files take the folder's group.
    ok = sys.fchmod(fd, group ? 02775 : 0755) == 0;
    sys.close(fd);
  }
  // A plain rename may replace an existing empty directory, and so could swap out a folder another
  // process has just put in place. RENAME_NOREPLACE fails with EEXIST instead, which counts as
  // success below.
  if (ok && sys.renameat2(AT_FDCWD, made.c_str(), AT_FDCWD, folder.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Kept because the rmdir may overwrite errno.
  const int e = errno;
  (void)sys.rmdir(made.c_str());
  if (ok && e == EEXIST) return true;  // another process made it first
  errno = e;
  return plat_fail_errno();
}

// --- status records ------------------------------------------------------------

SvcRead svc_record_read(std::string_view name, SvcRecord& r) {
  const std::string path = svc_path(name, ".status");
  int fd = plat_open_fd(path.c_str(), O_RDONLY, 0);
  // ENOTDIR or ENOENT also covers a service folder that has not been made yet, which simply means
  // that nothing was started.
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? SvcRead::kNone : SvcRead::kBad;
  // One byte more than a record, so that a file that is too long shows by its length instead of
  // being cut to a size that looks right.
  uint8_t buf[kSvcStatusSize + 1];
  const ssize_t n = plat_read_full(fd, buf, sizeof buf);
  plat_calls().close(fd);
  if (n < 0) return SvcRead::kBad;
  return svc_record_decode({buf, static_cast<size_t>(n)}, r) ? SvcRead::kOk : SvcRead::kBad;
}

// Writes the whole record to a temporary file beside the target and renames it over the old one;
// both are in one folder, so the rename stays within one file system. On failure the old record
// stays and the temporary file is removed.
bool svc_record_write(std::string_view name, const SvcRecord& r) {
  const PlatCalls& sys = plat_calls();
  uint8_t buf[kSvcStatusSize];
  svc_record_encode(r, buf);
  const std::string path = svc_path(name, ".status");
  const std::string tmp =
      path + std::string(kTempInfix) + std::to_string(sys.getpid()) + "." + std::to_string(++g_temp_counter);
  // O_EXCL makes a leftover of the same name an error rather than a file to write into.
  int fd = plat_open_fd(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return plat_fail_errno();
  bool ok = sys.fchmod(fd, record_mode()) == 0 && plat_write_full(fd, buf, sizeof buf) >= 0;
  int e = errno;
  // A write error may show only at close, so a failed close also stops the rename. An earlier
  // error is kept in e and not replaced.
  if (sys.close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (ok && sys.rename(tmp.c_str(), path.c_str()) != 0) {
    ok = false;
    e = errno;
  }
  if (ok) return true;
  (void)sys.unlink(tmp.c_str());
  errno = e;
  return plat_fail_errno();
}

// For a status file "foo.status" this removes what starts with "foo.status.tmp.". A writer that
// has not yet renamed its file would lose it and fail, so call this when no one is writing the
// service's record.
void svc_record_temps_remove(std::string_view name) {
  const std::string path = svc_path(name, ".status");
  const size_t slash = path.rfind('/');
  plat_dir_remove_prefixed(path.substr(0, slash), path.substr(slash + 1) + std::string(kTempInfix));
}

// Failures are not reported; a file that is already gone is the normal case for a service that
// never ran.
void svc_files_remove(std::string_view name) {
  (void)plat_calls().unlink(svc_path(name, ".status").c_str());
  (void)plat_calls().unlink(svc_path(name, ".ctl").c_str());
  svc_record_temps_remove(name);
}

// The id alone is not enough, since the system reuses ids: the start time must match the recorded
// one too. A zombie (Z) or dead (X, x) process still has its id but runs no code, so it counts as
// ended. Ids above INT32_MAX are refused before the cast could make them negative.
bool svc_process_alive(uint32_t pid, uint64_t start) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  uint64_t now_start = 0;
  char state = 0;
  if (!proc_stat(static_cast<int32_t>(pid), &now_start, &state)) return false;
  return now_start == start && state != 'Z' && state != 'X' && state != 'x';
}

// Combines the record with a check of the process, since a process that was killed cannot update
// its own record. The result starts as stopped with process id 0, and each branch fills in only
// what it knows. record and live may be null.
void svc_status_now(std::string_view name, SERVICE_STATUS_PROCESS& out, SvcRecord* record, bool* live) {
  SvcRecord r;
  const SvcRead got = svc_record_read(name, r);
  out = SERVICE_STATUS_PROCESS{};
  out.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  out.dwCurrentState = SERVICE_STOPPED;
  bool alive = false;
  if (got == SvcRead::kNone) {
    out.dwWin32ExitCode = ERROR_SERVICE_NEVER_STARTED;
  } else if (got == SvcRead::kBad) {
    out.dwWin32ExitCode = ERROR_INVALID_DATA;
  } else if (r.status.dwCurrentState == SERVICE_STOPPED) {
    out.dwServiceType = r.status.dwServiceType;
    out.dwWin32ExitCode = r.status.dwWin32ExitCode;
    out.dwServiceSpecificExitCode = r.status.dwServiceSpecificExitCode;
  } else if (!svc_process_alive(r.pid, r.start)) {
    // The record says the service is active but its process is gone, so it ended without recording
    // a stop. The recorded exit code is from before that and is not passed on.
    out.dwServiceType = r.status.dwServiceType;
    out.dwWin32ExitCode = ERROR_PROCESS_ABORTED;
  } else {
    alive = true;
    const SERVICE_STATUS& s = r.status;
    out = SERVICE_STATUS_PROCESS{s.dwServiceType,
                                 s.dwCurrentState,
                                 s.dwControlsAccepted,
                                 s.dwWin32ExitCode,
                                 s.dwServiceSpecificExitCode,
                                 s.dwCheckPoint,
                                 s.dwWaitHint,
                                 r.pid,
                                 0};
  }
  // The record is handed over as read, even when its process has ended; only live tells whether
  // its process id may be used.
  if (record != nullptr) *record = got == SvcRead::kOk ? r : SvcRecord{};
  if (live != nullptr) *live = alive;
}

SERVICE_STATUS svc_status_short(const SERVICE_STATUS_PROCESS& s) {
  return SERVICE_STATUS{
      s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode,
      s.dwCheckPoint,  s.dwWaitHint};
}

// --- the service database --------------------------------------------------

namespace {

// A value's type and bytes, at most kMaxValueBytes of them: ERROR_SUCCESS,
// ERROR_FILE_NOT_FOUND, ERROR_INVALID_DATA (too long) or a registry error.
uint32_t read_value(HKEY key, const char* name, uint32_t& type, std::string& bytes) {
  uint32_t size = 0;
  uint32_t rc = plat_reg_query_value_ex(key, name, nullptr, &type, nullptr, &size);
  if (rc != ERROR_SUCCESS) return rc;
  if (size > kMaxValueBytes) return ERROR_INVALID_DATA;
  bytes.assign(size, '\0');
  rc = plat_reg_query_value_ex(key, name, nullptr, &type, bytes.data(), &size);
  if (rc == ERROR_MORE_DATA) return ERROR_INVALID_DATA;  // it grew under us: read it as damaged
  if (rc != ERROR_SUCCESS) return rc;
  // The value may have become shorter between the two calls; size now holds the length really
  // read.
  bytes.resize(size);
  return ERROR_SUCCESS;
}

// A REG_DWORD value; *present false when there is none.
uint32_t read_dword(HKEY key, const char* name, bool& present, uint32_t& v) {
  uint32_t type = 0;
  std::string bytes;
  const uint32_t rc = read_value(key, name, type, bytes);
  present = rc == ERROR_SUCCESS;
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_DWORD || bytes.size() != 4) return ERROR_INVALID_DATA;
  // Lowest byte first, whatever the machine's own order: 30 75 00 00 (hex) gives 0x7530, or 30000.
  // The casts to uint8_t keep bytes from 0x80 up from being sign-extended.
  v = static_cast<uint32_t>(static_cast<uint8_t>(bytes[0])) |
      static_cast<uint32_t>(static_cast<uint8_t>(bytes[1])) << 8 |
      static_cast<uint32_t>(static_cast<uint8_t>(bytes[2])) << 16 |
      static_cast<uint32_t>(static_cast<uint8_t>(bytes[3])) << 24;
  return ERROR_SUCCESS;
}

// A REG_SZ or REG_EXPAND_SZ value as text (up to its first NUL); empty when
// there is none.
uint32_t read_text(HKEY key, const char* name, std::string& out) {
  uint32_t type = 0;
  out.clear();
  const uint32_t rc = read_value(key, name, type, out);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_SZ && type != REG_EXPAND_SZ) return ERROR_INVALID_DATA;
  // Without a NUL, find returns npos and the minimum keeps the full length.
  out.resize(std::min(out.size(), out.find('\0')));
  return ERROR_SUCCESS;
}

// A REG_MULTI_SZ value's texts (up to the empty one that ends the list),
// each with prefix in front, appended to out.
uint32_t read_multi(HKEY key, const char* name, const char* prefix, std::vector<std::string>& out) {
  uint32_t type = 0;
  std::string bytes;
  const uint32_t rc = read_value(key, name, type, bytes);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  if (type != REG_MULTI_SZ) return ERROR_INVALID_DATA;
  size_t at = 0;
  // For "a\0bc\0\0", at goes 0, 2, 5: "a" and "bc" are added, then the empty text at 5 ends the
  // list. A last text without its NUL ends at the size of the data and is still taken.
  while (at < bytes.size()) {
    const size_t end = std::min(bytes.size(), bytes.find('\0', at));
    if (end == at) break;
    out.push_back(prefix + bytes.substr(at, end - at));
    at = end + 1;
  }
  return ERROR_SUCCESS;
}

// Removes subkey of parent with every key below it (at most the hive's depth
// of keys deep).
uint32_t delete_tree(HKEY parent, const char* subkey, size_t depth) {
  if (depth > kHiveMaxDepth) return ERROR_INVALID_PARAMETER;
  HKEY key = nullptr;
  uint32_t rc = plat_reg_open_key_ex(parent, subkey, 0, KEY_ALL_ACCESS, &key);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
  if (rc != ERROR_SUCCESS) return rc;
  for (;;) {  // each round removes one subkey or stops
    char name[kHiveMaxKeyName + 1];
    uint32_t size = sizeof name;
    // Index 0 every time: each deletion moves the remaining subkeys down, so a rising index would
    // skip some.
    rc = plat_reg_enum_key_ex(key, 0, name, &size);
    if (rc == ERROR_NO_MORE_ITEMS) {
      rc = ERROR_SUCCESS;
      break;
    }
    if (rc == ERROR_SUCCESS) rc = delete_tree(key, name, depth + 1);
    if (rc != ERROR_SUCCESS) break;
  }
  plat_reg_close_key(key);
  return rc == ERROR_SUCCESS ? plat_reg_delete_key(parent, subkey) : rc;
}

}  // namespace

uint32_t svc_pipe_timeout_ms() {
  HKEY key = nullptr;
  uint32_t ms = 0;
  if (plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, kSvcControlKey, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    bool present = false;
    // A value that is missing, damaged or 0 leads to the default, so callers never get a limit of
    // zero.
    if (read_dword(key, "ServicesPipeTimeout", present, ms) != ERROR_SUCCESS || !present) ms = 0;
    plat_reg_close_key(key);
  }
  return ms == 0 ? kSvcPipeTimeoutDefaultMs : ms;
}

// Returns at the first error, leaving out partly filled, so use it only on ERROR_SUCCESS. The
// caller keeps ownership of key.
uint32_t svc_config_read(HKEY key, SvcConfig& out) {
  out = SvcConfig{};
  PlatSvcConfig& c = out.config;
  bool present = false;
  uint32_t rc = read_dword(key, "Type", present, c.type);
  if (rc != ERROR_SUCCESS) return rc;
  // A key without Type is no service. svc_remove relies on this: it deletes Type first, so a
  // removal that stops halfway does not leave a service that still loads.
  if (!present) return ERROR_SERVICE_DOES_NOT_EXIST;
  uint32_t flag = 0;
  if ((rc = read_dword(key, "DeleteFlag", present, flag)) != ERROR_SUCCESS) return rc;
  out.marked = present && flag != 0;
  bool start = false, error = false;
  if ((rc = read_dword(key, "Start", start, c.start_type)) != ERROR_SUCCESS) return rc;
  if ((rc = read_dword(key, "ErrorControl", error, c.error_control)) != ERROR_SUCCESS) return rc;
  if (!start || !error) return ERROR_INVALID_DATA;
  if ((rc = read_text(key, "ImagePath", c.binary_path)) != ERROR_SUCCESS) return rc;
  if ((rc = read_text(key, "DisplayName", c.display_name)) != ERROR_SUCCESS) return rc;
  if ((rc = read_text(key, "ObjectName", c.account)) != ERROR_SUCCESS) return rc;
  if ((rc = read_text(key, "Description", c.description)) != ERROR_SUCCESS) return rc;
  if ((rc = read_text(key, "Group", c.load_order_group)) != ERROR_SUCCESS) return rc;
  if ((rc = read_multi(key, "DependOnService", "", c.dependencies)) != ERROR_SUCCESS) return rc;
  // Groups share the list with services and are told apart by the "+" in front.
  if ((rc = read_multi(key, "DependOnGroup", "+", c.dependencies)) != ERROR_SUCCESS) return rc;
  if (c.account.empty()) c.account = kSvcLocalSystem;
  return ERROR_SUCCESS;
}

// The name is joined in unchecked, and a backslash in it would reach a deeper key; svc_name_valid
// refuses such names. On success the caller closes key.
uint32_t svc_key_open(std::string_view name, uint32_t sam, HKEY& key) {
  key = nullptr;
  const std::string path = std::string(kSvcDatabaseKey) + "\\" + std::string(name);
  return plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, path.c_str(), 0, sam, &key);
}

// A service marked for deletion still loads successfully; callers must look at out.marked.
uint32_t svc_config_load(std::string_view name, SvcConfig& out) {
  HKEY key = nullptr;
  uint32_t rc = svc_key_open(name, KEY_READ, key);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc != ERROR_SUCCESS) return rc;
  rc = svc_config_read(key, out);
  plat_reg_close_key(key);
  if (rc == ERROR_SUCCESS && out.config.display_name.empty()) out.config.display_name = std::string(name);
  return rc;
}

uint32_t svc_remove(std::string_view name) {
  HKEY key = nullptr;
  uint32_t rc = svc_key_open(name, KEY_ALL_ACCESS, key);
  if (rc == ERROR_FILE_NOT_FOUND) {
    // The files may have outlived the key if an earlier removal ended between the two steps, so
    // calling again finishes the work.
    svc_files_remove(name);
    return ERROR_SUCCESS;
  }
  if (rc != ERROR_SUCCESS) return rc;
  rc = plat_reg_delete_value(key, "Type");
  plat_reg_close_key(key);
  // Type may already be gone after an interrupted removal; the rest is still to be deleted.
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) return rc;
  HKEY db = nullptr;
  if ((rc = plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, kSvcDatabaseKey, 0, KEY_ALL_ACCESS, &db)) != ERROR_SUCCESS)
    return rc;
  rc = delete_tree(db, std::string(name).c_str(), 0);
  plat_reg_close_key(db);
  // The files go last, and only once the key is gone, so a failed removal keeps the status record.
  if (rc == ERROR_SUCCESS) svc_files_remove(name);
  return rc;
}

SvcDbLock::~SvcDbLock() { release(); }

// May be called repeatedly; fd_ is -1 whenever nothing is held.
void SvcDbLock::release() {
  if (fd_ >= 0) plat_calls().close(fd_);  // closing the descriptor drops the lock
  fd_ = -1;
}

uint32_t SvcDbLock::acquire() {
  // A lock belongs to one opening of the file, so a lock still held through the old descriptor
  // would make this same object wait for itself until the limit.
  release();
  if (!svc_folder_make()) return plat_last_error();
  const PlatCalls& sys = plat_calls();
  const std::string path = svc_folder() + "/database.lock";
  // O_EXCL shows who created the file, so only the creator sets its mode; everyone else opens it
  // as it is.
  fd_ = plat_open_fd(path.c_str(), O_RDONLY | O_CREAT | O_EXCL, 0600);
  if (fd_ >= 0)
    (void)sys.fchmod(fd_, 0640);  // administrators read it to lock it; others cannot
  else if (errno == EEXIST)
    fd_ = plat_open_fd(path.c_str(), O_RDONLY, 0);
  if (fd_ < 0) return plat_error_from_errno(errno);
  if (plat_flock_within(fd_, LOCK_EX, kSvcLockWaitMs) == 0) return ERROR_SUCCESS;
  // errno is read before release, whose close may change it.
  const uint32_t e = errno == ETIMEDOUT ? ERROR_SERVICE_DATABASE_LOCKED : plat_error_from_errno(errno);
  release();
  return e;
}

// --- starting ------------------------------------------------------------------

bool svc_program(const std::string& command, std::string& program, std::vector<std::string>& argv) {
  argv = plat_command_split(command);
  if (argv.empty() || argv[0].empty()) return plat_fail(ERROR_PATH_NOT_FOUND);
  const std::string& first = argv[0];
  if (first.find_first_of("/\\") != std::string::npos) {
    if (!plat_native_path(first, program)) return false;
    return program.empty() || program[0] != '/' ? plat_fail(ERROR_PATH_NOT_FOUND) : true;
  }
  std::string_view dirs = kSvcPath;
  while (!dirs.empty()) {
    const size_t colon = std::min(dirs.size(), dirs.find(':'));
    const std::string candidate = std::string(dirs.substr(0, colon)) + "/" + first;
    // AT_EACCESS tests with the effective user and group, as an exec does, rather than the real
    // ones.
    if (plat_calls().faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0) {
      program = candidate;
      return true;
    }
    // The last folder has no colon after it, so the count is held to what is left; removing more
    // than that is undefined.
    dirs.remove_prefix(std::min(dirs.size(), colon + 1));
  }
  return plat_fail(ERROR_FILE_NOT_FOUND);
}

// Builds a Linux abstract socket address: sun_path starts with a zero byte and no file is created.
// Every byte within the returned length is part of such a name, so the length must be exact,
// without the trailing zeros. A 5-byte name gives 2 + 1 + 5 = 8. Names are cut at 107 bytes to
// fit.
socklen_t svc_handshake_address(std::string_view name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const size_t n = std::min(name.size(), sizeof addr.sun_path - 1);
  std::memcpy(addr.sun_path + 1, name.data(), n);
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

}  // namespace vorn::plat
