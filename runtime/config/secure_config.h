// The configuration classes: one object per INI-style configuration file of
// the configuration folder (config_folder). SecureConfigBase resolves the
// folder, builds the file's path, makes sure the file and every folder above
// it exist and that none of them can be written by accounts other than the
// owner and root, loads the file as an IniDocument on demand and answers
// lookups. VornConfig reads vorn.conf, AuthenticationConfig
// authentication.conf; MsgQConf (msgq_conf.h) the message-queue
// configuration.
//
// States (the status word): constructed (1) -> path examined
// [secure_config_check_path: 0 ready, 1 missing, 2 insecure with its message]
// -> loaded on the first lookup [secure_config_load: 0, or 1 when the file
// does not load] -> destroyed (the document freed). A status other than 0
// stops every later lookup: they return none, false or the status. 3 is out
// of memory while checking the path; 4, 5 and 6 are the SOAP user check's
// answers.
//
// Messages are formatted into the caller's buffer when one was given, cut to
// fit; nothing is printed except where a function says so.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/config/ini.h"
#include "runtime/files/fileutil.h"

namespace vorn {

struct PstatCounts;
struct PstatConfigValues;

inline constexpr uint32_t kConfigReady = 0;
inline constexpr uint32_t kConfigNotAvailable = 1;
inline constexpr uint32_t kConfigError = 2;
inline constexpr uint32_t kConfigNoMemory = 3;
inline constexpr uint32_t kConfigNoValidUser = 4;
inline constexpr uint32_t kConfigUserDenied = 5;
inline constexpr uint32_t kConfigNeedsUser = 6;

inline constexpr size_t kConfigPathSize = 260;

class SecureConfigBase {
 public:
  SecureConfigBase();
  SecureConfigBase(const char* file_name, char* message, uint32_t message_size);
  virtual ~SecureConfigBase();
  SecureConfigBase(const SecureConfigBase&) = delete;
  SecureConfigBase& operator=(const SecureConfigBase&) = delete;

  IniDocument* document = nullptr;
  uint32_t status = kConfigNotAvailable;
  char* message = nullptr;
  uint32_t message_size = 0;
  char folder[kConfigPathSize] = {};
  char path[kConfigPathSize] = {};
  StatInfo info = {};
  int32_t folder_length = 0;
  int32_t path_length = 0;
};

class VornConfig : public SecureConfigBase {
 public:
  VornConfig();
  VornConfig(char* message, uint32_t message_size);
};

inline constexpr uint32_t kAuthEncodingNone = 0;
inline constexpr uint32_t kAuthEncodingDefault = 1;
inline constexpr uint32_t kAuthEncodingUtf8 = 2;

class AuthenticationConfig : public SecureConfigBase {
 public:
  AuthenticationConfig();
  AuthenticationConfig(char* message, uint32_t message_size);
  uint32_t encoding = kAuthEncodingNone;
};

// --- SecureConfigBase operations ------------------------------------------------

// Determines the folder once (a failed lookup is tried again next time),
// builds folder + file_name and examines it. Without a file name or folder:
// empty path, status 1.
uint32_t secure_config_set_file(SecureConfigBase* c, const char* file_name);
// The file and every folder above it must exist ("%s does not exist" with the
// first missing path, status 1), and none of them may be writable by
// accounts other than the owner and root ("Insecure access permissions on
// %s", status 2).
uint32_t secure_config_check_path(SecureConfigBase* c, const char* path);
// Loads the document when the status is 0 (status 1 when it does not load).
uint32_t secure_config_load(SecureConfigBase* c);
const char* secure_config_value(SecureConfigBase* c, const char* section, const char* key);
// True when the value reads as a decimal number above 0.
bool secure_config_flag(SecureConfigBase* c, const char* section, const char* key);
// The [SOAP] ValidUser check of vorn.conf: 0 allowed, 4, 5, 6 or the load
// status.
uint32_t secure_config_check_soap_user(SecureConfigBase* c, const char* user);
void secure_config_message(SecureConfigBase* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
void secure_config_clear_message(SecureConfigBase* c);
uint32_t secure_config_status(const SecureConfigBase* c);
void secure_config_set_status(SecureConfigBase* c, uint32_t status);
const char* secure_config_folder_text(const SecureConfigBase* c);
const char* secure_config_path_text(const SecureConfigBase* c);
const char* secure_config_document_path(const SecureConfigBase* c);
IniSection* secure_config_next_section(SecureConfigBase* c);
void secure_config_rewind_sections(SecureConfigBase* c);
// Sets the message buffer, forgets the document (without freeing it), status
// 1, empty folder and path.
void secure_config_reinit(SecureConfigBase* c, char* message, uint32_t message_size);

// 0 when neither the file nor a folder on the way to it can be written by
// accounts other than its owner and root; 1 when one can; 2 when it cannot be
// examined (missing included).
int config_file_security(const char* path);

// --- VornConfig and AuthenticationConfig --------------------------------------------

// [PSTAT] MaxPartitions and MaxGlobals as written (the process-status counts'
// source), with the object's status and message.
void vorn_pstat_counts(PstatConfigValues* out);
// The process-status entry size the marker files give.
int32_t vorn_pstat_entry_size();
void vorn_ssl_to_env(VornConfig* c);
bool vorn_suppress_bgshell(VornConfig* c);
uint32_t auth_load_encoding(AuthenticationConfig* c);
uint32_t auth_encoding_value(const AuthenticationConfig* c);

// --- one-shot readers -------------------------------------------------------------

bool vorn_conf_flag(const char* section, const char* key);
bool vorn_allow_vcc();
bool vorn_allow_vorn_dir();
// 1 or 2; the load status in *status; status 2 prints its message (level 3)
// and copies it into the caller's buffer.
uint32_t auth_encoding(uint32_t* status, char* message, uint32_t message_size);
uint32_t vorn_check_soap_user(const char* user, char* message, uint32_t message_size);
void ssl_settings_to_env();
// [syslog] SuppressBGShellMsg, read once per process.
bool syslog_suppress_bgshell();
// Forgets the remembered SuppressBGShellMsg (for tests).
void syslog_forget_suppress_bgshell();
// Creates "pstat_8" in the configuration folder (creating the folder), with
// the line that says entries are 256 bytes: 1 when written whole, else 0.
int pstat_write_size_file();
void config_print(uint32_t level, const char* text);
// The first position in [text, text_end) where the whole pattern follows,
// case-blind; an empty pattern matches at text.
const char* mem_casefind(const char* text, const char* text_end, const char* pattern, const char* pattern_end);

}  // namespace vorn
