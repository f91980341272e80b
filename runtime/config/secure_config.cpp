// The configuration classes and their one-shot readers (see
// secure_config.h).

#include "runtime/config/secure_config.h"

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/plat_error.h"
#include "platform/base/plat_path.h"
#include "platform/res/plat_dll.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "runtime/files/makedirs.h"
#include "runtime/files/options.h"
#include "runtime/pstat/pstat.h"
#include "runtime/report/eventlog.h"
#include "runtime/report/message.h"

namespace vorn {
namespace {

// The leading backslash is the separator: secure_config_set_file joins folder and name with
// nothing in between.
constexpr const char* kVornConfName = "\\vorn.conf";
constexpr const char* kAuthConfName = "\\authentication.conf";

// The library heap's pair as the INI hooks (the first installation wins).
void install_ini_heap() {
  ini_set_alloc(heap_alloc);
  ini_set_free(heap_free);
}

// strtol stops at the first character that is not a digit, so "1x" counts as 1 and is true, while
// "yes", "0", "-1" and a missing value are false.
bool decimal_above_zero(const char* value) { return value != nullptr && std::strtol(value, nullptr, 10) > 0; }

}  // namespace

SecureConfigBase::SecureConfigBase() = default;

// The message buffer is set in the initialiser list, before the body examines the path, so the
// outcome of that first examination already reaches the caller's buffer. The object keeps the
// pointer and does not own it, so the buffer must outlive the object.
SecureConfigBase::SecureConfigBase(const char* file_name, char* message_buffer, uint32_t size)
    : message(message_buffer), message_size(size) {
  secure_config_set_file(this, file_name);
}

// Frees the document and with it every value pointer that secure_config_value has handed out.
SecureConfigBase::~SecureConfigBase() { ini_free(document); }

VornConfig::VornConfig() : SecureConfigBase(kVornConfName, nullptr, 0) {}
VornConfig::VornConfig(char* message_buffer, uint32_t size) : SecureConfigBase(kVornConfName, message_buffer, size) {}

AuthenticationConfig::AuthenticationConfig() : SecureConfigBase(kAuthConfName, nullptr, 0) {}
AuthenticationConfig::AuthenticationConfig(char* message_buffer, uint32_t size)
    : SecureConfigBase(kAuthConfName, message_buffer, size) {}

// --- SecureConfigBase operations ------------------------------------------------

int config_file_security(const char* path) {
  std::string native;
  if (!plat::plat_native_path(path, native) || !plat::plat_regular_file(path)) return 2;
  if (plat::plat_dll_path_trusted(native)) return 0;
  // The error code tells a refusal from a failed examination, so it must be read directly after
  // the check, before another platform call can replace it.
  return plat::plat_last_error() == ERROR_ACCESS_DENIED ? 1 : 2;
}

uint32_t secure_config_set_file(SecureConfigBase* c, const char* file_name) {
  // A folder already found is kept, so a second call with another file name only builds a new
  // path.
  if (c->folder_length <= 0) {
    const size_t n = config_folder(c->folder, sizeof c->folder);
    c->folder_length = static_cast<int32_t>(n);
    // The lookup may leave the buffer unset when it fails; an empty text keeps
    // secure_config_folder_text readable.
    if (n == 0) c->folder[0] = '\0';
  }
  // The order of the tests matters: the name is measured only when it is not null, and the length
  // is cast only when it is positive. The limit leaves room for the terminator. With "\vorn.conf"
  // (10 characters) a folder of 249 gives 259 and fits the 260 bytes, while one of 250 gives 260
  // and is refused rather than cut to the path of some other file.
  if (file_name == nullptr || c->folder_length <= 0 ||
      static_cast<size_t>(c->folder_length) + std::strlen(file_name) >= sizeof c->path) {
    c->path[0] = '\0';
    c->path_length = 0;
    c->status = kConfigNotAvailable;
    return c->status;
  }
  c->path_length = snprintf_bounded(c->path, sizeof c->path, "%s%s", c->folder, file_name);
  return secure_config_check_path(c, c->path);
}

uint32_t secure_config_check_path(SecureConfigBase* c, const char* path) {
  // path_strip_last shortens its argument in place, and path, which may be c->path itself, is
  // still needed whole after the walk. Hence a working copy.
  char* copy = static_cast<char*>(heap_alloc(std::strlen(path) + 1));
  if (copy == nullptr) {
    c->status = kConfigNoMemory;
    return c->status;
  }
  std::strcpy(copy, path);
  // Walks from the file upwards: for "\a\b\vorn.conf" first the file, then "\a\b", then "\a". A
  // missing path ends the walk at once, because a parent that exists would set the status back to
  // ready on the next pass. info is overwritten on each pass, so it describes the last path
  // examined, or is all zero after a failure.
  for (;;) {
    if (stat_path(copy, &c->info) == 1) {
      secure_config_clear_message(c);
      c->status = kConfigReady;
    } else {
      secure_config_message(c, "%s does not exist", copy);
      c->status = kConfigNotAvailable;
      std::memset(&c->info, 0, sizeof c->info);
      break;
    }
    if (path_strip_last(copy) == nullptr) break;
  }
  heap_free(copy);
  // A file that other accounts could change, or replace through a folder on
  // the way to it, would let them configure this process.
  if (c->status == kConfigReady && config_file_security(path) == 1) {
    secure_config_message(c, "Insecure access permissions on %s", path);
    c->status = kConfigError;
  }
  return c->status;
}

uint32_t secure_config_load(SecureConfigBase* c) {
  // The hooks must be in place before ini_load makes its first allocation, since the document is
  // later released through the matching free hook. Repeating the call is harmless because the
  // first installation wins.
  install_ini_heap();
  // A loaded document is not read again, so later changes of the file go unseen by this object. A
  // failed load changes the status, which also keeps later calls from trying again.
  if (c->status == kConfigReady && c->document == nullptr) {
    c->document = ini_load(c->path, 0);
    if (c->document == nullptr) c->status = kConfigNotAvailable;
  }
  return c->status;
}

// The result points into the document: it must not be freed, and it is gone once the object is
// destroyed. Null stands alike for an unusable file, a missing section, a missing key and a key
// without a value; the status tells the first case from the others.
const char* secure_config_value(SecureConfigBase* c, const char* section, const char* key) {
  if (secure_config_load(c) != kConfigReady) return nullptr;
  IniKey* k = nullptr;
  if (ini_find(c->document, section, key, &k) != kIniOk) return nullptr;
  return k->value;
}

bool secure_config_flag(SecureConfigBase* c, const char* section, const char* key) {
  return decimal_above_zero(secure_config_value(c, section, key));
}

// A refusal is stored in the status, and a status other than 0 makes the next call return it
// straight away. One object therefore cannot go on to check another user after a refusal;
// vorn_check_soap_user builds a new object for each call.
uint32_t secure_config_check_soap_user(SecureConfigBase* c, const char* user) {
  if (secure_config_load(c) != kConfigReady) return c->status;
  IniSection* soap = ini_find_section(c->document, "SOAP");
  // Without a [SOAP] section there is no restriction, and even a null user is accepted.
  if (soap == nullptr) return kConfigReady;
  const char* doc_path = secure_config_document_path(c);
  if (user == nullptr) {
    secure_config_message(c,
                          "The [SOAP] section of %s mandates that SOAP services are executed under a Unix user account",
                          doc_path);
    c->status = kConfigNeedsUser;
    return c->status;
  }
  // All ValidUser keys are read before deciding, so their order does not matter and a matching "!"
  // pattern outweighs any matching plain one. With "ValidUser=*" and "ValidUser=!guest", the user
  // "guest" sets both allowed and denied and gets 5, while "www" sets only allowed and gets 0.
  bool any = false, allowed = false, denied = false;
  for (IniKey* k = soap->first_key; k != nullptr; k = k->next) {
    if (text_casecmp(k->name, "ValidUser") != 0) continue;
    any = true;
    const char* pattern = k->value != nullptr ? k->value : "";
    const bool deny = pattern[0] == '!';
    // The "!" is skipped before matching. A pattern that does not match decides nothing, so a user
    // whom only "!" patterns could concern ends with allowed still false and is refused.
    if (glob_match(user, nullptr, pattern + (deny ? 1 : 0), nullptr, 0, "*?!") != 1) continue;
    (deny ? denied : allowed) = true;
  }
  // A section that names no user at all is reported as a configuration mistake (4), apart from a
  // user who matched nothing (5).
  if (!any) {
    secure_config_message(c, "Missing ValidUser key in the [SOAP] section of %s", doc_path);
    c->status = kConfigNoValidUser;
  } else if (allowed && !denied) {
    secure_config_clear_message(c);
    c->status = kConfigReady;
  } else {
    secure_config_message(c, "Access for user '%s' has been denied by the [SOAP] section of %s", user, doc_path);
    c->status = kConfigUserDenied;
  }
  return c->status;
}

void secure_config_message(SecureConfigBase* c, const char* format, ...) {
  if (c->message == nullptr || c->message_size == 0) return;
  va_list ap;
  va_start(ap, format);
  vsnprintf_bounded(c->message, c->message_size, format, ap);
  va_end(ap);
}

void secure_config_clear_message(SecureConfigBase* c) {
  if (c->message != nullptr && c->message_size > 0) c->message[0] = '\0';
}

uint32_t secure_config_status(const SecureConfigBase* c) { return c->status; }
void secure_config_set_status(SecureConfigBase* c, uint32_t status) { c->status = status; }
const char* secure_config_folder_text(const SecureConfigBase* c) { return c->folder; }
const char* secure_config_path_text(const SecureConfigBase* c) { return c->path; }
const char* secure_config_document_path(const SecureConfigBase* c) {
  return c->document != nullptr ? c->document->path : nullptr;
}

// The position is kept in the document, so all callers of one object share it. Nothing is loaded
// here: before a lookup or secure_config_load the answer is null.
IniSection* secure_config_next_section(SecureConfigBase* c) {
  IniSection* s = nullptr;
  if (c->document == nullptr || ini_next_section(c->document, &s) != kIniOk) return nullptr;
  return s;
}

void secure_config_rewind_sections(SecureConfigBase* c) {
  if (c->document != nullptr) ini_rewind(c->document);
}

// The destructor no longer frees a document forgotten here, so the caller must have taken it over
// or freed it. A folder length of 0 makes the next secure_config_set_file look the folder up
// again.
void secure_config_reinit(SecureConfigBase* c, char* message, uint32_t message_size) {
  c->message = message;
  c->message_size = message_size;
  c->document = nullptr;
  c->status = kConfigNotAvailable;
  c->folder[0] = '\0';
  c->path[0] = '\0';
  c->folder_length = 0;
  c->path_length = 0;
}

// --- VornConfig and AuthenticationConfig --------------------------------------------

void vorn_pstat_counts(PstatConfigValues* out) {
  char message[512] = "";
  VornConfig c(message, sizeof message);
  out->status = static_cast<int>(secure_config_load(&c));
  out->message = message;
  // On failure, or for a missing key, the counts keep whatever the caller put there before.
  if (out->status != 0) return;
  if (const char* v = secure_config_value(&c, "PSTAT", "MaxPartitions"); v != nullptr) out->max_partitions = v;
  if (const char* v = secure_config_value(&c, "PSTAT", "MaxGlobals"); v != nullptr) out->max_globals = v;
}

int32_t vorn_pstat_entry_size() {
  PstatCounts counts{};
  pstat_config_counts(&counts);
  return counts.entry_size;
}

void vorn_ssl_to_env(VornConfig* c) {
  // The numbers 21 here and 20 below are the lengths of the variable names without a terminator
  // and must change with them. A missing key leaves the environment variable as it was.
  if (const char* v = secure_config_value(c, "SSL", "MinProtocol"); v != nullptr)
    env_put("VORN_MIN_SSL_PROTOCOL", 21, v, std::strlen(v));
  if (const char* v = secure_config_value(c, "SSL", "CipherList"); v != nullptr)
    env_put("VORN_SSL_CIPHER_LIST", 20, v, std::strlen(v));
}

bool vorn_suppress_bgshell(VornConfig* c) { return secure_config_flag(c, "syslog", "SuppressBGShellMsg"); }

uint32_t auth_load_encoding(AuthenticationConfig* c) {
  // Set before the lookup, so a missing file or key and an unknown value all give the default.
  // Case is ignored but the spelling is not: "UTF8" is accepted, "utf-8" is not.
  c->encoding = kAuthEncodingDefault;
  if (const char* v = secure_config_value(c, "Authentication", "Encoding"); v != nullptr && text_casecmp(v, "utf8") == 0)
    c->encoding = kAuthEncodingUtf8;
  return c->status;
}

uint32_t auth_encoding_value(const AuthenticationConfig* c) { return c->encoding; }

// --- one-shot readers -------------------------------------------------------------

bool vorn_conf_flag(const char* section, const char* key) {
  // A temporary object reads the file afresh on each call; anything that goes wrong reads as
  // false.
  VornConfig c;
  return secure_config_flag(&c, section, key);
}

bool vorn_allow_vcc() { return vorn_conf_flag("Development", "AllowVcc"); }
bool vorn_allow_vorn_dir() { return vorn_conf_flag("Development", "AllowVornDir"); }

uint32_t auth_encoding(uint32_t* status, char* message, uint32_t message_size) {
  // A local buffer holds the message, so it can be printed even when the caller passes none.
  char own[512] = "";
  AuthenticationConfig c(own, sizeof own);
  const uint32_t s = auth_load_encoding(&c);
  if (status != nullptr) *status = s;
  if (s == kConfigReady) return c.encoding;
  // The caller's buffer is written only for this status; a missing file gives the default without
  // a word.
  if (s == kConfigError) {
    print_message(3, "%s", own);
    if (message != nullptr && message_size > 0) strlcpy_len(message, message_size, own);
  }
  return kAuthEncodingDefault;
}

uint32_t vorn_check_soap_user(const char* user, char* message, uint32_t message_size) {
  VornConfig c(message, message_size);
  return secure_config_check_soap_user(&c, user);
}

void ssl_settings_to_env() {
  char message[512] = "";
  VornConfig c(message, sizeof message);
  vorn_ssl_to_env(&c);
}

namespace {
// -1 means not read yet; 0 and 1 are the remembered answer.
std::atomic<int> g_suppress_bgshell{-1};
}

bool syslog_suppress_bgshell() {
  int v = g_suppress_bgshell.load();
  // Threads arriving here together may each read the file, and the last store wins. That costs a
  // repeated read but needs no lock.
  if (v < 0) {
    VornConfig c;
    v = vorn_suppress_bgshell(&c) ? 1 : 0;
    g_suppress_bgshell.store(v);
  }
  return v == 1;
}

void syslog_forget_suppress_bgshell() { g_suppress_bgshell.store(-1); }

int pstat_write_size_file() {
  char folder[kConfigPathSize];
  if (config_folder(folder, sizeof folder) == 0) return 0;
  int type = -1;
  if (!(path_type(folder, &type) == 1 && type == kFileTypeDirectory) && make_dirs_forward(folder) != 1) return 0;
  constexpr int kEntrySize = 256;
  constexpr int kExponent = 8;
  // Ties the exponent to the size: 2 to the power 8 is 256, and 192 lies between 128 and 256, so 8
  // is the smallest exponent whose size exceeds 192.
  static_assert(1 << kExponent == kEntrySize && kEntrySize / 2 <= 192 && 192 < kEntrySize);
  char path[kConfigPathSize + 16];
  snprintf_bounded(path, sizeof path, "%s\\pstat_%d", folder, kExponent);
  char text[128];
  const int n = snprintf_bounded(text, sizeof text,
                                 "# Presence of this file is used to set the size of a partition to %d bytes\r\n",
                                 kEntrySize);
  Channel* ch = chan_open(path, CHAN_O_WRONLY | CHAN_O_CREAT | CHAN_O_TRUNC | CHAN_O_BINARY, 0666, nullptr);
  if (ch == nullptr) return 0;
  const long written = chan_write(ch, text, static_cast<size_t>(n));
  // Closing is a statement of its own so that the channel is closed even after a short write. A
  // failed close counts as failure too, as the text may not have reached the file.
  const bool closed = chan_close(ch) == 0;
  return written == n && closed ? 1 : 0;
}

void config_print(uint32_t level, const char* text) { print_message(level, "%s", text); }

const char* mem_casefind(const char* text, const char* text_end, const char* pattern, const char* pattern_end) {
  const size_t pn = static_cast<size_t>(pattern_end - pattern);
  if (pn == 0) return text;
  // The remaining length is checked before any comparison, so nothing is read at or beyond
  // text_end. For "ABCD" and "cd" the match is found at offset 2, where exactly 2 characters
  // remain. text_end must not lie before text, since the difference is taken as unsigned.
  for (const char* p = text; static_cast<size_t>(text_end - p) >= pn; ++p) {
    size_t i = 0;
    // The casts keep bytes of 0x80 and above from turning negative where char is signed.
    while (i < pn && text_fold_char(static_cast<unsigned char>(p[i])) ==
                         text_fold_char(static_cast<unsigned char>(pattern[i])))
      ++i;
    if (i == pn) return p;
  }
  return nullptr;
}

}  // namespace vorn
