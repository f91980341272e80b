// What the manager's side and the service's side of the service manager
// share (plat_svc.h): service names, the service folder and its files, the
// status records, the service database in the registry and its lock, and the
// start of a service's program. Nothing outside platform/ includes this file.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/plat_registry.h"
#include "platform/svc/plat_svc.h"
#include "platform/svc/plat_svc_record.h"

namespace vorn::plat {

// Whether the platform has a service control manager (not under the pre-NT
// setting).
bool svc_present();

// Whether a text can be a service name (the rules of plat_svc_create).
bool svc_name_valid(std::string_view name);

// The native path of one of a service's files in the service folder: suffix
// ".status" (its status record), ".ctl" (its control channel).
std::string svc_path(std::string_view name, std::string_view suffix);

// Makes the service folder (<root>/run/vorn/services) when it is missing:
// mode 02775 with the administration group when one is set, else 0755.
// False with the last error set.
bool svc_folder_make();

// --- status records ------------------------------------------------------------

enum class SvcRead { kNone, kOk, kBad };

// Reads a service's status record.
SvcRead svc_record_read(std::string_view name, SvcRecord& r);

// Replaces a service's status record whole (a new file renamed over it).
// False with the last error set.
bool svc_record_write(std::string_view name, const SvcRecord& r);

// Removes a service's status record, its control channel's file and the new
// records that writers killed mid-write left. Only for a service whose process
// does not run.
void svc_files_remove(std::string_view name);

// Removes only the new records that writers killed mid-write left.
void svc_record_temps_remove(std::string_view name);

// Whether process pid runs and started at start (not ended, not a zombie).
bool svc_process_alive(uint32_t pid, uint64_t start);

// A service's status as a caller sees it: the record, with a process that
// no longer runs read as stopped (ERROR_PROCESS_ABORTED), a missing record as
// never started, a damaged one as stopped with ERROR_INVALID_DATA. *record
// (may be null) receives the record as read; *live whether its process runs.
void svc_status_now(std::string_view name, SERVICE_STATUS_PROCESS& out, SvcRecord* record = nullptr,
                    bool* live = nullptr);

// The status words of a status as the seven-number form.
SERVICE_STATUS svc_status_short(const SERVICE_STATUS_PROCESS& s);

// --- the service database --------------------------------------------------

// The path of the service database under HKEY_LOCAL_MACHINE, and of the key
// holding ServicesPipeTimeout.
inline constexpr char kSvcDatabaseKey[] = "SYSTEM\\CurrentControlSet\\Services";
inline constexpr char kSvcControlKey[] = "SYSTEM\\CurrentControlSet\\Control";

// The ServicesPipeTimeout in milliseconds (the default when unset or 0).
uint32_t svc_pipe_timeout_ms();

// A service's stored configuration.
struct SvcConfig {
  PlatSvcConfig config;
  bool marked = false;  // DeleteFlag: deleted while it ran
};

// Reads the service key `key` into out. ERROR_SERVICE_DOES_NOT_EXIST when it
// has no Type (not, or not yet, a service), ERROR_INVALID_DATA for a
// malformed value (out.marked is read before the rest: a damaged service can
// still be opened and deleted), or a registry error.
uint32_t svc_config_read(HKEY key, SvcConfig& out);

// Opens a service's key under the database (null: not there) with sam.
uint32_t svc_key_open(std::string_view name, uint32_t sam, HKEY& key);

// Reads a service by name: ERROR_SERVICE_DOES_NOT_EXIST when it is not
// installed.
uint32_t svc_config_load(std::string_view name, SvcConfig& out);

// Removes a service: its Type first (from then on it is not a service), then
// its subkeys and its key, then its files. Caller holds the database lock and
// knows its process does not run.
uint32_t svc_remove(std::string_view name);

// The service database's lock (a lock file of the service folder), held for
// every change; acquire waits up to kSvcLockWaitMs
// (ERROR_SERVICE_DATABASE_LOCKED), returns a Windows error number.
class SvcDbLock {
 public:
  SvcDbLock() = default;
  SvcDbLock(const SvcDbLock&) = delete;
  SvcDbLock& operator=(const SvcDbLock&) = delete;
  ~SvcDbLock();
  uint32_t acquire();
  void release();

 private:
  int fd_ = -1;
};

// --- starting a service's program -------------------------------------------

// What a service's process gets.
struct SvcLaunch {
  std::string program;  // native path
  std::vector<std::string> argv;
  std::vector<std::string> env;  // NAME=VALUE
  std::string cwd;               // native
};

// A started program, held back before its exec until svc_launch_release.
struct SvcLaunched {
  uint32_t pid = 0;
  uint64_t start = 0;
  int pidfd = -1;   // the service's process
  int report = -1;  // read end: the exec's failure, or its end of file
  int go = -1;      // write end: a byte for each child lets the program run
  int middle = -1;  // the intermediate process (pid)
};

// Forks the intermediate process, which starts a new session and forks the
// service's process, tells its id and waits; the service's process waits
// too. On return the process exists, held back, with its id, start time and
// a pidfd. False with the last error set (nothing left behind).
bool svc_launch_begin(const SvcLaunch& what, SvcLaunched& out);

// Lets the held-back program run, reaps the intermediate process and waits
// up to limit_ms for the exec: ERROR_SUCCESS, or the Windows error of the
// failed exec (the process has then ended).
uint32_t svc_launch_release(SvcLaunched& l, uint32_t limit_ms);

// Ends the held-back program without running it and reaps the intermediate
// process. (A caller killed before release ends it the same way: the go
// pipe closes without a word.)
void svc_launch_abort(SvcLaunched& l);

// Closes what is left of a launch (the pidfd included).
void svc_launch_close(SvcLaunched& l);

// The program of a command text: its first word as a native path (a bare
// name is looked up along kSvcPath), and the argument vector. False with the
// last error set (ERROR_FILE_NOT_FOUND, ERROR_PATH_NOT_FOUND).
bool svc_program(const std::string& command, std::string& program, std::vector<std::string>& argv);

// The program folders of a service's PATH.
inline constexpr char kSvcPath[] = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

// The environment variables that name the control channel and the rest for
// the dispatcher.
inline constexpr char kSvcEnvName[] = "VORN_SERVICE_NAME";
inline constexpr char kSvcEnvControl[] = "VORN_SERVICE_CONTROL";
inline constexpr char kSvcEnvArgs[] = "VORN_SERVICE_ARGS";
inline constexpr char kSvcEnvHandshake[] = "VORN_SERVICE_HANDSHAKE";

// The abstract socket address of a handshake name (the name without the
// leading NUL); its length.
socklen_t svc_handshake_address(std::string_view name, sockaddr_un& addr);

}  // namespace vorn::plat
