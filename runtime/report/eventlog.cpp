#include "runtime/report/eventlog.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/eventlog/plat_eventlog.h"
#include "platform/fs/plat_folders.h"
#include "platform/logon/plat_account.h"
#include "platform/proc/plat_process.h"
#include "runtime/base/session.h"
#include "runtime/base/text.h"

namespace vorn {
namespace {

// The title and the name, never destroyed: a library thread entering its
// crash frame may read them while the process runs its static destructors.
std::mutex g_mu;
std::optional<std::string>& g_title = *new std::optional<std::string>;
std::optional<std::string>& g_name = *new std::optional<std::string>;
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

namespace {

// What a record carries besides its text.
struct RecordParts {
  std::string s1;  // the program and, when the account is known, who and where
  std::string title;
  std::string source;
  std::vector<uint8_t> sid;  // the account's; none when unknown
  uint16_t category = 0;
  uint32_t id = kEvlEventId;
  bool two = false;  // the two-string form (no title)
};

RecordParts record_parts(uint32_t flags) {
  RecordParts r;
  r.s1 = plat::plat_process_program_path();
  const std::string user = plat::plat_user_name();
  if (r.s1.size() < 261 && !user.empty()) {
    char uuid[kUuidTextSize];
    uuid_text36(uuid, sizeof uuid, event_log_session_uuid());
    r.s1 += "[" + user + "," + uuid + "," + std::to_string(plat::plat_process_current_id()) + "]";
  }
  std::string name;
  {
    std::lock_guard<std::mutex> g(g_mu);
    r.title = g_title.value_or(kEvlBuildText);
    if (!g_name) g_name = "Unknown";
    name = *g_name;
  }
  if ((flags & kEvlCategory1) != 0) {
    r.category = 1;
  } else if ((flags & kEvlCategory2) != 0) {
    r.category = 2;
  } else if ((flags & kEvlCategory3) != 0) {
    r.category = 3;
    r.id = kEvlEventIdCategory3;
    r.two = true;
  }
  // The source: CONNHOSTNAME (at most 255 characters), else the program name.
  r.source = name;
  const char* host = env_get("CONNHOSTNAME");
  if (host != nullptr && *host != '\0') r.source.assign(host, std::min<size_t>(std::char_traits<char>::length(host), 255));
  if (!user.empty()) plat::plat_account_sid(user, r.sid);
  return r;
}

// The flags of a crash report's record (event_log_error's).
constexpr uint32_t kCrashReportFlags = 0x203;

// The crash record prepared last, with what it was prepared from; records
// prepared before stay (a fault handler on another thread may hold one) and
// are few: a new one is made only when its parts change.
struct PreparedCrash {
  RecordParts parts;
  plat::EventLogPrepared* record;
};
std::mutex g_crash_mu;
std::vector<PreparedCrash>* g_crash_records = nullptr;  // never freed
std::atomic<plat::EventLogPrepared*> g_crash_record{nullptr};

// The report's room in the record, on the handler's stack.
constexpr size_t kCrashRecordBuffer = 16 * 1024;

bool same_parts(const RecordParts& a, const RecordParts& b) {
  return a.s1 == b.s1 && a.title == b.title && a.source == b.source && a.sid == b.sid;
}

}  // namespace

int event_log_write(uint32_t flags, const char* text) {
  if (text == nullptr) text = "";
  const RecordParts r = record_parts(flags);
  plat::EventLog* log = plat::plat_eventlog_register_source(nullptr, r.source.c_str());
  if (log == nullptr) return 0;
  const char* three[] = {r.s1.c_str(), r.title.c_str(), text};
  const char* pair[] = {r.s1.c_str(), text};
  const void* sid_bytes = r.sid.empty() ? nullptr : r.sid.data();
  bool ok = r.two ? plat::plat_eventlog_report(log, event_type(flags), r.category, r.id, sid_bytes, r.sid.size(),
                                               pair, 2, nullptr, 0)
                  : plat::plat_eventlog_report(log, event_type(flags), r.category, r.id, sid_bytes, r.sid.size(),
                                               three, 3, nullptr, 0);
  bool closed = plat::plat_eventlog_close(log);
  return ok && closed ? 1 : 0;
}

int event_log_error(const void* /*frame*/, const char* text) { return event_log_write(kCrashReportFlags, text); }

void event_log_prepare_crash() {
  RecordParts r = record_parts(kCrashReportFlags);
  std::lock_guard<std::mutex> g(g_crash_mu);
  if (g_crash_records == nullptr) g_crash_records = new std::vector<PreparedCrash>;
  for (const PreparedCrash& p : *g_crash_records) {
    if (same_parts(p.parts, r)) {
      g_crash_record.store(p.record);
      return;
    }
  }
  const char* strings[] = {r.s1.c_str(), r.title.c_str()};
  plat::EventLogPrepared* record =
      plat::plat_eventlog_prepare(r.source.c_str(), event_type(kCrashReportFlags), r.category, r.id,
                                  r.sid.empty() ? nullptr : r.sid.data(), r.sid.size(), strings, 2);
  if (record == nullptr) return;  // the log cannot be opened: the report reaches none
  g_crash_records->push_back(PreparedCrash{std::move(r), record});
  g_crash_record.store(record);
}

int event_log_crash_report(const char* text) {
  plat::EventLogPrepared* record = g_crash_record.load();
  if (record == nullptr) return 0;
  alignas(8) uint8_t buf[kCrashRecordBuffer];
  return plat::plat_eventlog_report_prepared(record, text, buf, sizeof buf) ? 1 : 0;
}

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
