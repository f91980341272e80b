// Cleaning the event sources of services that are gone.
#include "tools/hostconsole/window/evsources.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "platform/base/plat_error.h"
#include "platform/eventlog/plat_eventlog.h"
#include "platform/registry/plat_registry.h"
#include "tools/common/registry/reghelp.h"
#include "tools/common/service/evsource.h"
#include "tools/common/service/service.h"

namespace vorn {
namespace {

// Deletes the registry keys of event sources that no provider or service needs.
// event_sources_clear_redundant lists the needed names, gathers as candidates the sources that
// carry our default value and are not among them, and hands these to event_sources_prune. In mode
// 1 drop_logged_sources first shrinks that same vector in place against the event log; what
// remains is deleted. The registry work goes through the administered root, and the log is opened
// on the administered machine.
constexpr size_t kFirstReadSize = 1024;
constexpr size_t kDefaultValueSize = 128;

// Appends the subkey names of path under the administered root to names:
// false when the enumeration ended on an error other than its end.
bool subkey_names(const char* path, std::vector<std::string>& names) {
  HKEY key = nullptr;
  // A path that cannot be opened adds no names and still answers true; false is kept for an
  // enumeration that breaks off.
  if (plat::plat_reg_open_key_ex(admin_root_key(), path, 0, KEY_READ, &key) != ERROR_SUCCESS) return true;
  bool ok = true;
  char name[kServersSubkeyMax + 1];
  for (uint32_t index = 0;; ++index) {
    // Set again on every pass, because the call replaces the buffer size with the length of the
    // name found.
    uint32_t size = sizeof name;
    const uint32_t r = plat::plat_reg_enum_key_ex(key, index, name, &size);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS) {
      ok = false;
      break;
    }
    names.emplace_back(name);
  }
  registry_close_key(key);
  return ok;
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// How the scan of the log ended.
enum class LogScan { kNoCandidateLeft, kReadEnded, kNotRead };

// Drops every candidate that a record of the log names as its source,
// reading the newest record first.
LogScan drop_logged_sources(std::vector<std::string>& candidates) {
  plat::EventLog* log = plat::plat_eventlog_open(admin_machine_name(), kServiceEventLog);
  if (log == nullptr) return LogScan::kNotRead;
  std::vector<uint8_t> buffer(kFirstReadSize);
  LogScan scan = LogScan::kNoCandidateLeft;
  // Stops as soon as the last candidate is dropped, so the older part of the log need not be read.
  while (!candidates.empty()) {
    uint32_t read = 0;
    uint32_t needed = 0;
    if (!plat::plat_eventlog_read(log, plat::kEventReadBackwards | plat::kEventReadSequential, 0, buffer.data(),
                                  buffer.size(), &read, &needed)) {
      if (plat::plat_last_error() == ERROR_INSUFFICIENT_BUFFER) {
        // The failed read did not advance, so the same records are asked for again with more room:
        // a needed of 3000 gives a buffer of 4024 bytes.
        buffer.assign(static_cast<size_t>(needed) + kFirstReadSize, 0);
        continue;
      }
      scan = LogScan::kReadEnded;
      break;
    }
    // The records read, one after the other.
    for (size_t at = 0; at + plat::kEvrMinLength <= read;) {
      plat::EventRecord record;
      // A length of 0 would leave at where it is and loop forever. The break leaves only this
      // buffer; the next read goes on.
      if (!plat::plat_eventlog_parse(buffer.data() + at, read - at, record) || record.length == 0) break;
      candidates.erase(std::remove(candidates.begin(), candidates.end(), record.source), candidates.end());
      at += record.length;
    }
  }
  (void)plat::plat_eventlog_close(log);
  return scan;
}

}  // namespace

int event_sources_clear_redundant(int mode) {
  std::vector<std::string> needed;
  bool ok = subkey_names(kServersKeyPath, needed);
  // The call stands before && ok so that the services are listed even when listing the providers
  // failed.
  ok = subkey_names(kServicesKeyPath, needed) && ok;
  std::vector<std::string> candidates;
  HKEY sources = nullptr;
  if (plat::plat_reg_open_key_ex(admin_root_key(), kEventSourceRootPath, 0, KEY_ALL_ACCESS, &sources) ==
      ERROR_SUCCESS) {
    std::vector<std::string> names;
    (void)subkey_names(kEventSourceRootPath, names);
    for (const std::string& name : names) {
      HKEY source = nullptr;
      if (plat::plat_reg_open_key_ex(sources, name.c_str(), 0, KEY_READ, &source) != ERROR_SUCCESS) continue;
      char value[kDefaultValueSize] = "";
      uint32_t size = sizeof value;
      // With no value name the key's default value is read; a source without a readable one is not
      // ours and is left alone.
      const bool ours = registry_read_string(source, nullptr, nullptr, value, &size) == 1 &&
                        std::strcmp(value, kEventSourceDefault) == 0;
      registry_close_key(source);
      if (ours && !contains(needed, name)) candidates.push_back(name);
    }
    registry_close_key(sources);
  }
  (void)event_sources_prune(candidates, mode);
  return ok ? 1 : 0;
}

int event_sources_prune(std::vector<std::string>& candidates, int mode) {
  if (mode != 0 && mode != 1) return 0;
  int result = 1;
  // With no candidates the log is not opened, so an unreadable log cannot turn the answer into 0.
  if (mode == 1 && !candidates.empty()) {
    // A scan that ended before every candidate was dropped answers 0 but
    // still deletes what is left.
    const LogScan scan = drop_logged_sources(candidates);
    if (scan == LogScan::kNotRead) return 0;
    if (scan == LogScan::kReadEnded) result = 0;
  }
  HKEY sources = nullptr;
  if (plat::plat_reg_open_key_ex(admin_root_key(), kEventSourceRootPath, 0, KEY_ALL_ACCESS, &sources) !=
      ERROR_SUCCESS) {
    // A source root that cannot be opened is a failure only if something was left to delete.
    return candidates.empty() ? result : 0;
  }
  for (const std::string& name : candidates) {
    // One key that cannot be deleted makes the answer 0 but does not stop the others.
    if (registry_delete_tree(sources, name.c_str()) != 0) result = 0;
  }
  registry_close_key(sources);
  return result;
}

}  // namespace vorn
