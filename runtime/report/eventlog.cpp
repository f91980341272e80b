#include "runtime/report/eventlog.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/plat_account.h"
#include "platform/plat_eventlog.h"
#include "platform/plat_folders.h"
#include "platform/plat_process.h"
#include "runtime/base/session.h"
#include "runtime/base/text.h"

namespace vorn {
namespace {

std::mutex g_mu;  // the title and the name
std::optional<std::string> g_title;
std::optional<std::string> g_name;
std::atomic<SessionUuidFn> g_session_fn{nullptr};

constexpr uint8_t kNoSession[16] = {};

uint16_t event_type(uint32_t flags) {
  uint32_t sev = flags & kEvlSeverityMask;
  if (sev <= 1) return plat::kEventInformation;
  return sev == 2 ? plat::kEventWarning : plat::kEventError;
}

// The title and the name, set (null: cleared) and read under g_mu.
void put_text(std::optional<std::string>& slot, const char* text) {
  std::lock_guard<std::mutex> g(g_mu);
  if (text != nullptr)
    slot = text;
  else
    slot.reset();
}

std::string get_text(const std::optional<std::string>& slot) {
  std::lock_guard<std::mutex> g(g_mu);
  return slot.value_or("");
}

}  // namespace

void event_log_set_title(const char* title) { put_text(g_title, title); }

void event_log_set_program_name(const char* name) { put_text(g_name, name); }

std::string event_log_title() { return get_text(g_title); }

std::string event_log_program_name() { return get_text(g_name); }

void event_log_set_session_uuid_fn(SessionUuidFn fn) { g_session_fn.store(fn); }

const uint8_t* event_log_session_uuid() {
  SessionUuidFn fn = g_session_fn.load();
  const uint8_t* id = fn != nullptr ? fn() : session_uuid();
  return id != nullptr ? id : kNoSession;
}

int event_log_write(uint32_t flags, const char* text) {
  if (text == nullptr) text = "";
  // String 1: the program and, when the account is known, who and where.
  std::string s1 = plat::plat_process_program_path();
  std::string user = plat::plat_user_name();
  if (s1.size() < 261 && !user.empty()) {
    char uuid[kUuidTextSize];
    uuid_text36(uuid, sizeof uuid, event_log_session_uuid());
    s1 += "[" + user + "," + uuid + "," + std::to_string(plat::plat_process_current_id()) + "]";
  }
  std::string title;
  std::string name;
  {
    std::lock_guard<std::mutex> g(g_mu);
    title = g_title.value_or(kEvlBuildText);
    if (!g_name) g_name = "Unknown";
    name = *g_name;
  }

  uint16_t category = 0;
  uint32_t id = kEvlEventId;
  bool two = false;
  if ((flags & kEvlCategory1) != 0) {
    category = 1;
  } else if ((flags & kEvlCategory2) != 0) {
    category = 2;
  } else if ((flags & kEvlCategory3) != 0) {
    category = 3;
    id = kEvlEventIdCategory3;
    two = true;
  }

  // The source: CONNHOSTNAME (at most 255 characters), else the program name.
  std::string source = name;
  const char* host = env_get("CONNHOSTNAME");
  if (host != nullptr && *host != '\0')
    source.assign(host, std::min<size_t>(std::char_traits<char>::length(host), 255));

  plat::EventLog* log = plat::plat_eventlog_register_source(nullptr, source.c_str());
  if (log == nullptr) return 0;
  const char* three[] = {s1.c_str(), title.c_str(), text};
  const char* pair[] = {s1.c_str(), text};
  // The account's SID goes with the record; without one the record has none.
  std::vector<uint8_t> sid;
  if (!user.empty()) plat::plat_account_sid(user, sid);
  const void* sid_bytes = sid.empty() ? nullptr : sid.data();
  bool ok = two ? plat::plat_eventlog_report(log, event_type(flags), category, id, sid_bytes, sid.size(), pair, 2,
                                             nullptr, 0)
                : plat::plat_eventlog_report(log, event_type(flags), category, id, sid_bytes, sid.size(), three, 3,
                                             nullptr, 0);
  bool closed = plat::plat_eventlog_close(log);
  return ok && closed ? 1 : 0;
}

int event_log_error(const void* /*frame*/, const char* text) { return event_log_write(0x203, text); }

size_t config_folder(char* buf, size_t size) {
  if (buf == nullptr || size == 0) return 0;
  std::string folder;
  if (!plat::plat_special_folder(plat::kFolderCommonAppData, folder)) {
    buf[0] = '\0';
    return 0;
  }
  if (folder.size() + 9 >= size) {
    buf[0] = '\0';
    return 0;
  }
  folder += "\\WDM\\VORN";
  return strlcpy_len(buf, size, folder.c_str());
}

}  // namespace vorn
