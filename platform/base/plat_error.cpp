// errno, Windows error numbers and Winsock numbers meet here, in one table.
// Linux has no per-thread "last error" beside errno; we keep one in a
// thread-local variable that every platform call sets when it fails.

#include "platform/base/plat_error.h"

#include <cerrno>

namespace vorn::plat {
namespace {

// Starts at 0 (ERROR_SUCCESS) in every thread. The setters below overwrite it, and nothing here
// resets it when a call succeeds, so it means something only right after a call has reported
// failure. The two failure helpers store a number and return false, while the translation
// functions only search the constant tables and leave both this variable and errno alone. A
// Winsock number therefore gets in here only when a caller passes it to plat_set_last_error or
// plat_fail, because the path that starts from errno stores the Windows number.
thread_local uint32_t t_last_error = 0;

// One errno value with its answer for file-like calls and its answer for socket calls. Several
// rows may share a Windows or Winsock number, so going to Windows and back can change the errno:
// EDQUOT gives 112, and 112 gives ENOSPC, whose row comes first.
struct ErrnoRow {
  // Each errno value has a single row, so the order of the rows has no effect on lookups by errno.
  // A second row for the same value would never be reached by plat_error_from_errno.
  int err;
  uint32_t win;  // Windows system error
  // The 0 is a marker and not a number to hand out: plat_wsa_from_errno passes over it, and
  // plat_errno_from_error must deal with code 0 before it compares this field.
  uint32_t wsa;  // Winsock error (0: none specific)
};

// errno -> Windows and Winsock numbers. The first row naming a Windows number
// is also the answer of plat_errno_from_error for it.
constexpr ErrnoRow kErrnoRows[] = {
    {ENOENT, ERROR_FILE_NOT_FOUND, 0},
    {ENOTDIR, ERROR_PATH_NOT_FOUND, 0},
    {EMFILE, ERROR_TOO_MANY_OPEN_FILES, WSAEMFILE},
    {ENFILE, ERROR_TOO_MANY_OPEN_FILES, WSAEMFILE},
    {EACCES, ERROR_ACCESS_DENIED, WSAEACCES},
    {EPERM, ERROR_ACCESS_DENIED, WSAEACCES},
    {EISDIR, ERROR_ACCESS_DENIED, 0},
    {EBADF, ERROR_INVALID_HANDLE, WSAEBADF},
    {ENOMEM, ERROR_NOT_ENOUGH_MEMORY, WSAENOBUFS},
    {EXDEV, ERROR_NOT_SAME_DEVICE, 0},
    {EROFS, ERROR_WRITE_PROTECT, 0},
    {ETXTBSY, ERROR_SHARING_VIOLATION, 0},
    {EAGAIN, ERROR_LOCK_VIOLATION, WSAEWOULDBLOCK},
    {EDEADLK, ERROR_LOCK_VIOLATION, 0},
    {ENOSYS, ERROR_NOT_SUPPORTED, WSAEOPNOTSUPP},
    {EOPNOTSUPP, ERROR_NOT_SUPPORTED, WSAEOPNOTSUPP},
    {EEXIST, ERROR_ALREADY_EXISTS, 0},
    {EINVAL, ERROR_INVALID_PARAMETER, WSAEINVAL},
    {EFAULT, ERROR_NOACCESS, WSAEFAULT},
    {EPIPE, ERROR_BROKEN_PIPE, WSAESHUTDOWN},
    {ENOSPC, ERROR_DISK_FULL, 0},
    {EDQUOT, ERROR_DISK_FULL, 0},
    {EFBIG, ERROR_DISK_FULL, 0},
    {ENAMETOOLONG, ERROR_FILENAME_EXCED_RANGE, WSAENAMETOOLONG},
    {ESPIPE, ERROR_NEGATIVE_SEEK, 0},
    {ENOTEMPTY, ERROR_DIR_NOT_EMPTY, 0},
    {EBUSY, ERROR_BUSY, 0},
    {ENOEXEC, ERROR_BAD_EXE_FORMAT, 0},
    {EIO, ERROR_IO_DEVICE, 0},
    {ETIMEDOUT, ERROR_TIMEOUT, WSAETIMEDOUT},
    {ELOOP, ERROR_INVALID_NAME, 0},
    {EINTR, ERROR_INVALID_FUNCTION, WSAEINTR},
    {ENOTSOCK, ERROR_INVALID_HANDLE, WSAENOTSOCK},
    {EDESTADDRREQ, ERROR_INVALID_PARAMETER, WSAEDESTADDRREQ},
    {EMSGSIZE, ERROR_MORE_DATA, WSAEMSGSIZE},
    {EPROTOTYPE, ERROR_INVALID_PARAMETER, WSAEPROTOTYPE},
    {ENOPROTOOPT, ERROR_INVALID_PARAMETER, WSAENOPROTOOPT},
    {EPROTONOSUPPORT, ERROR_NOT_SUPPORTED, WSAEPROTONOSUPPORT},
    {EAFNOSUPPORT, ERROR_NOT_SUPPORTED, WSAEAFNOSUPPORT},
    {EADDRINUSE, ERROR_ACCESS_DENIED, WSAEADDRINUSE},
    {EADDRNOTAVAIL, ERROR_INVALID_PARAMETER, WSAEADDRNOTAVAIL},
    {ENETDOWN, ERROR_IO_DEVICE, WSAENETDOWN},
    {ENETUNREACH, ERROR_IO_DEVICE, WSAENETUNREACH},
    {ENETRESET, ERROR_IO_DEVICE, WSAENETRESET},
    {ECONNABORTED, ERROR_BROKEN_PIPE, WSAECONNABORTED},
    {ECONNRESET, ERROR_BROKEN_PIPE, WSAECONNRESET},
    {ENOBUFS, ERROR_NOT_ENOUGH_MEMORY, WSAENOBUFS},
    {EISCONN, ERROR_INVALID_PARAMETER, WSAEISCONN},
    {ENOTCONN, ERROR_PIPE_NOT_CONNECTED, WSAENOTCONN},
    {ESHUTDOWN, ERROR_BROKEN_PIPE, WSAESHUTDOWN},
    {ECONNREFUSED, ERROR_IO_DEVICE, WSAECONNREFUSED},
    {EHOSTUNREACH, ERROR_IO_DEVICE, WSAEHOSTUNREACH},
    {EINPROGRESS, ERROR_IO_DEVICE, WSAEINPROGRESS},
    {EALREADY, ERROR_BUSY, WSAEALREADY},
};

// Windows and Winsock codes can share this one table because their numbers do not overlap: the
// Windows ones used here stay below 2000 and the Winsock ones start above 10000. Two codes may
// carry the same text, as 39 and 112 do for a full disk, so a text does not identify its code.
struct TextRow {
  uint32_t code;
  // A string literal, so the pointer that plat_error_message hands out stays valid for the whole
  // run and is not the caller's to free.
  const char* text;
};

// Our own short texts for the system messages the library prints.
constexpr TextRow kTexts[] = {
    {ERROR_SUCCESS, "Success."},
    {ERROR_INVALID_FUNCTION, "Invalid function."},
    {ERROR_FILE_NOT_FOUND, "File not found."},
    {ERROR_PATH_NOT_FOUND, "Path not found."},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many open files."},
    {ERROR_ACCESS_DENIED, "Access denied."},
    {ERROR_INVALID_HANDLE, "Invalid handle."},
    {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory."},
    {ERROR_INVALID_DATA, "The data is not valid."},
    {ERROR_OUTOFMEMORY, "Out of memory."},
    {ERROR_NOT_SAME_DEVICE, "Cannot move a file to another device."},
    {ERROR_NO_MORE_FILES, "No more files."},
    {ERROR_WRITE_PROTECT, "The medium is read-only."},
    {ERROR_NOT_READY, "The device is not ready."},
    {ERROR_SHARING_VIOLATION, "The file is in use by another process."},
    {ERROR_LOCK_VIOLATION, "Part of the file is locked by another process."},
    {ERROR_NOT_LOCKED, "The segment is already unlocked."},
    {ERROR_HANDLE_EOF, "End of file."},
    {ERROR_HANDLE_DISK_FULL, "The disk is full."},
    {ERROR_NOT_SUPPORTED, "Not supported."},
    {ERROR_BAD_NETPATH, "Network path not found."},
    {ERROR_FILE_EXISTS, "The file exists."},
    {ERROR_INVALID_PARAMETER, "Invalid parameter."},
    {ERROR_BROKEN_PIPE, "The pipe has been closed."},
    {ERROR_DISK_FULL, "The disk is full."},
    {ERROR_CALL_NOT_IMPLEMENTED, "Not implemented on this system."},
    {ERROR_INSUFFICIENT_BUFFER, "Buffer too small."},
    {ERROR_INVALID_NAME, "Invalid file name."},
    {ERROR_INVALID_LEVEL, "Invalid information level."},
    {ERROR_MOD_NOT_FOUND, "Library not found."},
    {ERROR_PROC_NOT_FOUND, "Entry point not found."},
    {ERROR_NEGATIVE_SEEK, "Seek before the start of the file."},
    {ERROR_DIR_NOT_EMPTY, "Directory not empty."},
    {ERROR_BUSY, "Resource busy."},
    {ERROR_ALREADY_EXISTS, "Already exists."},
    {ERROR_BAD_EXE_FORMAT, "Not an executable program."},
    {ERROR_FILENAME_EXCED_RANGE, "File name too long."},
    {ERROR_PIPE_BUSY, "All pipe instances are busy."},
    {ERROR_NO_DATA, "The pipe is closing."},
    {ERROR_PIPE_NOT_CONNECTED, "No process at the other end of the pipe."},
    {ERROR_MORE_DATA, "More data is available."},
    {ERROR_WAIT_TIMEOUT, "Wait timed out."},
    {ERROR_NO_MORE_ITEMS, "No more items."},
    {ERROR_NOT_OWNER, "Mutex not owned by the caller."},
    {ERROR_MR_MID_NOT_FOUND, "The message number was not found in the message file."},
    {ERROR_TOO_MANY_POSTS, "Semaphore count would exceed its maximum."},
    {ERROR_PIPE_CONNECTED, "A process is at the other end of the pipe."},
    {ERROR_PIPE_LISTENING, "Waiting for a process to open the other end of the pipe."},
    {ERROR_NOACCESS, "Invalid memory address."},
    {ERROR_FILE_INVALID, "The file is empty or no longer valid."},
    {ERROR_INVALID_SERVICE_CONTROL, "The control is not valid for this service."},
    {ERROR_SERVICE_REQUEST_TIMEOUT, "The service did not answer the request in time."},
    {ERROR_SERVICE_NO_THREAD, "No thread could be made for the service."},
    {ERROR_SERVICE_DATABASE_LOCKED, "The service database is locked."},
    {ERROR_SERVICE_ALREADY_RUNNING, "The service is already running."},
    {ERROR_INVALID_SERVICE_ACCOUNT, "The service account is not valid."},
    {ERROR_SERVICE_DISABLED, "The service is disabled."},
    {ERROR_SERVICE_DOES_NOT_EXIST, "No such service is installed."},
    {ERROR_SERVICE_CANNOT_ACCEPT_CTRL, "The service cannot accept controls in its present state."},
    {ERROR_SERVICE_NOT_ACTIVE, "The service has not been started."},
    {ERROR_SERVICE_SPECIFIC_ERROR, "The service has returned a service-specific error code."},
    {ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, "The process was not started by the service manager."},
    {ERROR_DATABASE_DOES_NOT_EXIST, "No such service database."},
    {ERROR_PROCESS_ABORTED, "The process ended unexpectedly."},
    {ERROR_SERVICE_MARKED_FOR_DELETE, "The service is marked for deletion."},
    {ERROR_SERVICE_EXISTS, "The service already exists."},
    {ERROR_SERVICE_NEVER_STARTED, "The service has never been started."},
    {ERROR_DUPLICATE_SERVICE_NAME, "The name is already used by another service."},
    {ERROR_SERVICE_NOT_IN_EXE, "This program does not run the service."},
    {ERROR_CANTWRITE, "The registry could not be written."},
    {ERROR_REGISTRY_CORRUPT, "The registry file is damaged."},
    {ERROR_KEY_DELETED, "The registry key has been deleted."},
    {ERROR_IO_DEVICE, "I/O device error."},
    {ERROR_PRIVILEGE_NOT_HELD, "Privilege not held."},
    {ERROR_LOGON_FAILURE, "Bad user name or password."},
    {ERROR_NONE_MAPPED, "No mapping between account names and security IDs was done."},
    {ERROR_TIMEOUT, "Timed out."},
    {ERROR_RESOURCE_DATA_NOT_FOUND, "The image file has no resources."},
    {ERROR_RESOURCE_TYPE_NOT_FOUND, "The resource type was not found in the image file."},
    {ERROR_RESOURCE_NAME_NOT_FOUND, "The resource name was not found in the image file."},
    {ERROR_RESOURCE_LANG_NOT_FOUND, "The resource language was not found in the image file."},
    {ERROR_FILE_CORRUPT, "The file is damaged."},
    {ERROR_EVENTLOG_FILE_CORRUPT, "The event log file is corrupted."},
    {WSAEINTR, "Interrupted call."},
    {WSAEBADF, "Bad descriptor."},
    {WSAEACCES, "Socket access denied."},
    {WSAEFAULT, "Bad address."},
    {WSAEINVAL, "Invalid argument."},
    {WSAEMFILE, "Too many open sockets."},
    {WSAEWOULDBLOCK, "Operation would block."},
    {WSAEINPROGRESS, "Operation in progress."},
    {WSAEALREADY, "Operation already in progress."},
    {WSAENOTSOCK, "Not a socket."},
    {WSAEDESTADDRREQ, "Destination address required."},
    {WSAEMSGSIZE, "Message too long."},
    {WSAEPROTOTYPE, "Wrong protocol for socket type."},
    {WSAENOPROTOOPT, "Bad protocol option."},
    {WSAEPROTONOSUPPORT, "Protocol not supported."},
    {WSAEOPNOTSUPP, "Operation not supported on socket."},
    {WSAEAFNOSUPPORT, "Address family not supported."},
    {WSAEADDRINUSE, "Address in use."},
    {WSAEADDRNOTAVAIL, "Address not available."},
    {WSAENETDOWN, "Network down."},
    {WSAENETUNREACH, "Network unreachable."},
    {WSAENETRESET, "Connection reset by the network."},
    {WSAECONNABORTED, "Connection aborted."},
    {WSAECONNRESET, "Connection reset by peer."},
    {WSAENOBUFS, "No buffer space."},
    {WSAEISCONN, "Socket already connected."},
    {WSAENOTCONN, "Socket not connected."},
    {WSAESHUTDOWN, "Socket shut down."},
    {WSAETIMEDOUT, "Connection timed out."},
    {WSAECONNREFUSED, "Connection refused."},
    {WSAENAMETOOLONG, "Name too long."},
    {WSAEHOSTUNREACH, "Host unreachable."},
    {WSANOTINITIALISED, "Sockets not started."},
    {WSAHOST_NOT_FOUND, "Host not found."},
    {WSATRY_AGAIN, "Name lookup failed; try again."},
    {WSANO_RECOVERY, "Name lookup failed."},
    {WSANO_DATA, "No address for that name."},
};

}  // namespace

// Reading does not clear the number; a second call returns the same one until something on this
// thread sets another.
uint32_t plat_last_error() { return t_last_error; }

// Takes any number, whether or not the tables know it, and leaves errno unchanged. Passing 0 is
// how a caller clears an earlier failure.
void plat_set_last_error(uint32_t code) { t_last_error = code; }

// Only translates; the caller has to store the result if it is to become the last error. ENOTSOCK
// gives 6 here, where plat_wsa_from_errno gives 10038 for the same value.
uint32_t plat_error_from_errno(int err) {
  // No row has errno 0, so without this line success would come out as ERROR_INVALID_FUNCTION.
  if (err == 0) return ERROR_SUCCESS;
  for (const auto& row : kErrnoRows)
    if (row.err == err) return row.win;
  // The EINTR row holds this number too, so a result of 1 does not by itself show that the errno
  // is missing from the table.
  return ERROR_INVALID_FUNCTION;
}

uint32_t plat_wsa_from_errno(int err) {
  if (err == 0) return 0;
  // A row without a Winsock number counts as no match. ENOENT has a row, but its 0 would read as
  // success to a caller, so the search runs on to the end and the answer is 10022.
  for (const auto& row : kErrnoRows)
    if (row.err == err && row.wsa != 0) return row.wsa;
  return WSAEINVAL;
}

// The reverse search over the same rows, accepting either kind of number. The caller need not say
// which kind it has, since the two ranges are disjoint.
int plat_errno_from_error(uint32_t code) {
  // Must come before the search: many rows hold 0 as their Winsock field, and the very first of
  // them would turn success into ENOENT.
  if (code == 0) return 0;
  // The order of the rows decides the answer here. Code 5 gives EACCES, not EPERM or EISDIR, and
  // 10055 gives ENOMEM because that row stands before the ENOBUFS one. Moving a row, or adding one
  // above another with the same number, can change what callers get.
  for (const auto& row : kErrnoRows)
    if (row.win == code || row.wsa == code) return row.err;
  // The codes from here on appear in no row, because no errno value is translated into them.
  // EEXIST, for instance, becomes 183 on the way out, so 80 needs its own way back.
  if (code == ERROR_FILE_EXISTS) return EEXIST;
  if (code == ERROR_BAD_NETPATH) return ENOENT;
  // Reaching the end of a file is no failure in errno terms (read(2) just returns 0), so this code
  // gives 0 as well. A result of 0 therefore does not prove that the code passed in was 0.
  if (code == ERROR_HANDLE_EOF) return 0;
  // ERROR_INVALID_PARAMETER also gives EINVAL, through its row, so the caller cannot tell a real
  // match from this fallback.
  return EINVAL;
}

// Call it straight after the failed call: a cleanup call made in between, such as close, may
// change errno and with it the number recorded. If errno is 0 at this point, ERROR_SUCCESS is
// stored.
uint32_t plat_set_last_error_from_errno() {
  t_last_error = plat_error_from_errno(errno);
  return t_last_error;
}

// Returning false lets a caller record the error and leave in one statement, as in return
// plat_fail(ERROR_INVALID_PARAMETER). errno is not set to match, so it may still hold an older
// value.
bool plat_fail(uint32_t code) {
  t_last_error = code;
  return false;
}

// Depends on errno still being that of the failed call, just as plat_set_last_error_from_errno
// does. The result is false even when errno is 0.
bool plat_fail_errno() {
  plat_set_last_error_from_errno();
  return false;
}

// Takes the code as an argument and does not look at the thread's last error. For example, 145
// gives "Directory not empty."
const char* plat_error_message(uint32_t code) {
  for (const auto& row : kTexts)
    if (row.code == code) return row.text;
  // There is no general text to fall back on, so a caller must check for null before it prints the
  // result.
  return nullptr;
}

}  // namespace vorn::plat
