// Fuzz target: INI configuration documents. The input is one document, read
// three ways: loaded from a file and walked with every lookup of the INI
// reader; as the message-queue configuration (msgq.conf), with its metric
// masks; and as the two secure configuration files (vorn.conf and
// authentication.conf) with their lookups.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "fuzz/fuzz_support.h"
#include "runtime/base/heap.h"
#include "runtime/config/ini.h"
#include "runtime/config/msgq_conf.h"
#include "runtime/config/secure_config.h"
#include "runtime/report/eventlog.h"

namespace vorn {
namespace {

// The configuration folder's library path, made on first use with folders
// that only their owner may write (the secure configuration refuses others).
const std::string& folder() {
  static const std::string path = [] {
    char buf[260];
    const size_t n = config_folder(buf, sizeof buf);
    std::string library(buf, n);
    const uint8_t none = 0;
    fuzz::fuzz_put_file(library + "/.made", &none, 0);
    std::error_code ec;
    for (std::filesystem::path p = fuzz::fuzz_root() + library; p.string().size() > fuzz::fuzz_root().size();
         p = p.parent_path()) {
      std::filesystem::permissions(p, std::filesystem::perms(0755), ec);
    }
    return library;
  }();
  return path;
}

// Writes the input as a file of the configuration folder, readable by all.
void put_config(const std::string& name, const uint8_t* data, size_t size) {
  const std::string path = fuzz::fuzz_put_file(folder() + "/" + name, data, size);
  std::error_code ec;
  std::filesystem::permissions(fuzz::fuzz_root() + path, std::filesystem::perms(0644), ec);
}

void read_section(IniSection* section) {
  section->key_pos = 0;
  for (IniKey* key = nullptr; ini_next_key(section, &key) == kIniOk && key != nullptr;) {
    if (key->name == nullptr) continue;
    (void)ini_get_value(section, key->name);
    heap_free(ini_get_value_copy(section, key->name));
    (void)ini_get_int_capped(section, key->name, 7, 100);
    (void)ini_get_flag(section, key->name);
    uint8_t* block = nullptr;
    (void)ini_get_base64(section, key->name, &block);
    ini_free_mem(block);
    const char* text = nullptr;
    (void)ini_key_value_part(key, &text);
    if (key->value != nullptr) {
      uint32_t number = 0;
      (void)ini_parse_number(key->value, &number, 10);
      (void)ini_parse_number(key->value, &number, 16);
      (void)ini_date_value(key->value);
    }
  }
}

void read_ini(const uint8_t* data, size_t size) {
  const std::string path = fuzz::fuzz_put_file("/in.ini", data, size);
  IniDocument* doc = ini_load(path.c_str(), 0);
  if (doc == nullptr) return;
  ini_rewind(doc);
  for (IniSection* section = nullptr; ini_next_section(doc, &section) == kIniOk && section != nullptr;) {
    read_section(section);
    if (section->name != nullptr) {
      char buf[64];
      size_t room = sizeof buf;
      (void)ini_get_value_buffer(doc, section->name, "key", buf, &room);
    }
  }
  ini_free(doc);
}

void read_msgq(const uint8_t* data, size_t size) {
  put_config("msgq.conf", data, size);
  MsgQConf c;
  if (!msgq_conf_load(&c)) return;
  uint8_t mask[16] = {};
  (void)metric_mask_load(&c, "perfmetric", mask);
  (void)metric_mask_load(&c, "syslog", mask);
}

void read_secure(const uint8_t* data, size_t size) {
  put_config("vorn.conf", data, size);
  put_config("authentication.conf", data, size);
  char message[256];
  VornConfig vorn(message, sizeof message);
  (void)secure_config_value(&vorn, "SOAP", "ValidUser");
  (void)secure_config_flag(&vorn, "SSL", "Enable");
  (void)secure_config_check_soap_user(&vorn, "someone");
  (void)vorn_suppress_bgshell(&vorn);
  AuthenticationConfig auth(message, sizeof message);
  (void)auth_load_encoding(&auth);
}

}  // namespace
}  // namespace vorn

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vorn::read_ini(data, size);
  vorn::read_msgq(data, size);
  vorn::read_secure(data, size);
  return 0;
}
