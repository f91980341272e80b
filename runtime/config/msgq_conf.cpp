// The message-queue configuration, the metric table and masks, and the
// process's performance settings (see msgq_conf.h).

#include "runtime/config/msgq_conf.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/base/text.h"
#include "runtime/chan/channel.h"
#include "runtime/pstat/pstat.h"
#include "runtime/pstat/pstat_layout.h"
#include "runtime/report/message.h"

namespace vorn {
namespace {

// Turns the message-queue configuration file into a MsgQConf, into metric bit masks and into
// process-wide performance settings. Constructing a MsgQConf picks the file; msgq_conf_load then
// walks its sections, collects the queues in a list and afterwards resolves the syslog and metric
// queue names against that list. The mask functions take a separate path: they look up one
// section, translate its "vorn." keys to numbers through this table and set one bit per number.
// The performance settings come from a temporary MsgQConf and stay cached until they are
// forgotten.
constexpr MetricRow kMetrics[] = {
    {"vorn.clnt.roundtriptime", "Client round-trip time", 1},
    {"vorn.clnt.payload", "Client payload size", 2},
    {"vorn.cpu.usage", "Processor usage", 3},
    {"vorn.declare.call", "Declared function call", 4},
    {"vorn.declare.total", "Declared function totals", 39},
    {"vorn.env.get", "Environment variable read", 5},
    {"vorn.env.set", "Environment variable set", 6},
    {"vorn.env.total", "Environment totals", 53},
    {"vorn.form.open", "Form open", 7},
    {"vorn.form.idle", "Form idle time", 8},
    {"vorn.vdb.open", "Database open table", 9},
    {"vorn.vdb.close", "Database close table", 9},
    {"vorn.vdb.connect", "Database connect", 12},
    {"vorn.vdb.disconnect", "Database disconnect", 12},
    {"vorn.vdb.io", "Database I/O", 11},
    {"vorn.vdb.error", "Database error", 34},
    {"vorn.vdb.dupidxio", "Duplicate index I/O", 47},
    {"vorn.vdb.transtime", "Time taken to perform a transaction", 54},
    {"vorn.vdb.prepare", "Database statement prepare", 58},
    {"vorn.vdb.execute", "Database statement execute", 58},
    {"vorn.vdb.fetch", "Result-set fetch from a database", 59},
    {"vorn.mem.used", "Memory used", 14},
    {"vorn.mem.delta", "Change in memory used, sent when the change exceeds threshold as defined in msgq.conf", 15},
    {"vorn.mem.sym", "Symbol table memory", 56},
    {"vorn.mem.redim", "Array redimension", 63},
    {"vorn.native.open", "Native file open", 18},
    {"vorn.native.close", "Native file close", 18},
    {"vorn.native.io", "Native file I/O", 16},
    {"vorn.native.dir", "Native directory operation", 17},
    {"vorn.native.lock", "Native file lock", 45},
    {"vorn.session.start", "Start of a VORN session", 22},
    {"vorn.session.end", "End of a VORN session", 22},
    {"vorn.shell.cmd", "Shell command", 21},
    {"vorn.tcp.open", "TCP socket open", 19},
    {"vorn.tcp.close", "TCP socket close", 19},
    {"vorn.tcp.io", "TCP socket I/O", 20},
    {"vorn.udp.open", "UDP socket open", 50},
    {"vorn.udp.close", "UDP socket close", 50},
    {"vorn.udp.recv", "UDP Socket Read", 51},
    {"vorn.udp.send", "UDP Socket Write", 51},
    {"vorn.soap.start", "SOAP service start", 28},
    {"vorn.soap.call", "SOAP call", 29},
    {"vorn.httpd.request", "HTTP request", 46},
    {"vorn.total.io", "Total I/O", 23},
    {"vorn.load.lib", "Library load", 26},
    {"vorn.load.prog", "Program load", 27},
    {"vorn.global.load", "Global area load", 48},
    {"vorn.global.lock", "Global area lock", 49},
    {"vorn.xml.open", "XML document open", 24},
    {"vorn.xml.parsebuffer", "XML buffer parse", 24},
    {"vorn.xml.next", "XML node walk", 25},
    {"vorn.xml.close", "XML document close", 24},
    {"vorn.odbc.start", "ODBC session start", 22},
    {"vorn.odbc.end", "ODBC session end", 22},
    {"vorn.odbc.prepare", "ODBC statement prepare", 60},
    {"vorn.odbc.execute", "ODBC statement execute", 60},
    {"vorn.odbc.error", "ODBC error", 60},
    {"vorn.odbc.fetch", "ODBC fetch", 61},
    {"vorn.sql.open", "SQL open", 31},
    {"vorn.sql.close", "SQL close", 31},
    {"vorn.sql.prepare", "SQL prepare", 32},
    {"vorn.sql.execute", "SQL execute", 32},
    {"vorn.sql.fetch", "SQL fetch", 33},
    {"vorn.sql.lobread", "SQL large-object read", 33},
    {"vorn.sql.bindin", "SQL input binding", 38},
    {"vorn.sql.transstart", "SQL transaction start", 41},
    {"vorn.sql.transrollback", "SQL transaction rollback", 41},
    {"vorn.sql.transcommit", "SQL transaction commit", 41},
    {"vorn.sql.transdetach", "SQL transaction detach", 41},
    {"vorn.sql.total", "SQL totals", 35},
    {"vorn.sql.error", "SQL error", 40},
    {"vorn.sql.handlealloc", "SQL handle allocation", 44},
    {"vorn.sql.handlefree", "SQL handle release", 44},
    {"vorn.sql.opttranstime", "SQL optimised transaction time", 62},
    {"vorn.cache.open", "Cache open", 9},
    {"vorn.cache.close", "Cache close", 9},
    {"vorn.cache.refresh", "Cache refresh", 36},
    {"vorn.cache.reject", "Cache reject", 36},
    {"vorn.cache.read", "Cache read", 55},
    {"vorn.proc.stacktrace",
     "Program stack trace. The flag is temporary and is unset when the perfmetric metric is sent.", 42},
    {"vorn.jclient.req", "Java client request", 52},
    {"vorn.translate.form", "Form translation", 57},
    {"vorn.translate.missing", "Missing translation", 57},
    {"vorn.translate.clipped", "Clipped translation", 57},
};
// metric_table hands out a bare pointer, so kMetricRowCount is what tells a reader where the rows
// end; adding or removing a row without changing it stops the build.
static_assert(sizeof kMetrics / sizeof kMetrics[0] == kMetricRowCount);

// Four 32-bit words hold the numbers 1 to 128; the highest number in the table is 63. A mask
// passed to these functions must therefore have at least 16 bytes.
constexpr int kMaskWords = 4;

// Gives null both for a null text and when memory runs out. The caller owns the copy and releases
// it with heap_free.
char* heap_copy(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t n = std::strlen(text);
  char* c = static_cast<char*>(heap_alloc(n + 1));
  if (c != nullptr) std::memcpy(c, text, n + 1);
  return c;
}

// The number of a key, or def when the key is missing or its value is empty.
int32_t number_or(IniSection* s, const char* key, int32_t def) {
  const char* v = ini_get_value(s, key);
  // ini_get_int gives 0 for a missing key, so the text is tested first to tell that case from a
  // real 0. A value without digits, such as "abc", still reads as 0 and does not fall back to def.
  return v != nullptr && v[0] != '\0' ? ini_get_int(s, key) : def;
}

// strtol skips leading blanks and stops at the first other character, so " 1x" counts as one while
// "10" and "01x0" are judged by their number, 10 and 1.
bool value_is_one(IniSection* s, const char* key) {
  const char* v = ini_get_value(s, key);
  return v != nullptr && std::strtol(v, nullptr, 10) == 1 && v[0] != '\0';
}

// The section's "vorn." keys with value 1: set or clear their bits; false
// when a name is not in the table.
bool apply_keys(MsgQConf* c, IniSection* section, uint8_t* mask, bool set) {
  bool ok = true;
  for (IniKey* k = section->first_key; k != nullptr; k = k->next) {
    // Metric switches share a section with ordinary settings such as "queue" or "mem", which the
    // prefix test passes over. The test is case-sensitive, as is the table lookup below.
    if (std::strncmp(k->name, "vorn.", 5) != 0 || k->value == nullptr) continue;
    char* end = nullptr;
    // A key with any number but 1 leaves its bit as it was: "vorn.tcp.io=0" does not clear a bit
    // that is already set.
    if (std::strtol(k->value, &end, 10) != 1 || end == k->value) continue;
    int32_t number = 0;
    if (metric_id_by_name(k->name, &number) == 0) {
      print_message(3, "Unknown metric %s in the [%s] section of %s", k->name, section->name,
                    secure_config_path_text(c));
      // An unknown name only spoils the result; the remaining keys are still applied.
      ok = false;
      continue;
    }
    // Names with the same number share one bit: "vorn.vdb.open" and "vorn.cache.open" both have
    // number 9, so either key switches both.
    if (set)
      metric_bit_set(number, mask, kMaskWords);
    else
      metric_bit_clear(number, mask, kMaskWords);
  }
  return ok;
}

// The cached settings, which own their pubkey block. A zero loaded field makes the next
// perf_settings call read the configuration.
PerfSettings g_perf{};

}  // namespace

MsgQConf::MsgQConf() {
  // Must come first: it overwrites the pointers without looking at them and would lose the
  // service_name set on the next line.
  msgq_conf_defaults(this);
  service_name = heap_copy(env_get("SERVICE"));
  const char* service = env_get("SERVICE");
  if (service != nullptr && service[0] != '\0') {
    // With SERVICE set to "abc" the name is "\msgq.abc.conf".
    std::string name = std::string("\\msgq.") + service + ".conf";
    // Only kConfigNotAvailable leads on to the shared file; after any other result the service's
    // own file stays the chosen one.
    if (secure_config_set_file(this, name.c_str()) != kConfigNotAvailable) return;
  }
  secure_config_set_file(this, "\\msgq.conf");
}

MsgQConf::~MsgQConf() { msgq_conf_reset(this); }

// Frees nothing, so on an object that already owns memory use msgq_conf_reset. The numbers from
// logperiod on are repeated as fallbacks in msgq_read_perfmetric; keep the two in step.
void msgq_conf_defaults(MsgQConf* c) {
  c->first_queue = c->last_queue = nullptr;
  c->syslog_queue_name = c->metric_queue_name = nullptr;
  c->syslog_queue = c->metric_queue = nullptr;
  c->syslog_level = 1;
  c->loaded = 0;
  c->logperiod = 600;
  c->mem = 65536;
  c->service_name = nullptr;
  c->iotimerfreq = 100;
  c->decltimerfreq = 25;
  c->lockwaitalert = 2;
  c->maxdupidx = 100000;
  c->maxtranstime = 2;
  c->maxtraslatemissing = 20;
  c->maxredim = 50;
  c->pubkey = nullptr;
  c->pubkey_length = 0;
  c->tokentimestampmargin = 300;
  c->suppressverify = false;
  c->perfopenfile = false;
  c->log_file = nullptr;
}

void msgq_conf_reset(MsgQConf* c) {
  heap_free(c->syslog_queue_name);
  heap_free(c->metric_queue_name);
  heap_free(c->service_name);
  // Also clears syslog_queue and metric_queue, which point into the queue list and own nothing
  // themselves.
  msgq_free_queues(c);
  heap_free(c->log_file);
  heap_free(c->pubkey);
  // Nulls the pointers just freed, so a second reset cannot free them again, and clears loaded so
  // that msgq_conf_load reads anew.
  msgq_conf_defaults(c);
}

bool msgq_conf_load(MsgQConf* c) {
  // A second call returns true without parsing again, which would append every queue twice. After
  // a failure loaded stays 0, so a later call tries again.
  if (c->loaded != 0 || secure_config_load(c) != kConfigReady) return c->loaded != 0;
  c->loaded = 1;
  // The walk uses a position that is kept between calls, so it has to be put back to the start
  // first.
  secure_config_rewind_sections(c);
  for (IniSection* s; (s = secure_config_next_section(c)) != nullptr;) {
    if (text_casecmp(s->name, "global") == 0) {
      // This sets the log file that msgq_log_error needs, so a missing key in a section placed
      // before [global] leaves no message on a first load.
      msgq_read_global(c, s);
    } else if (text_casecmp(s->name, "syslog") == 0) {
      msgq_read_syslog(c, s);
    } else if (text_casecmp(s->name, "perfmetric") == 0) {
      msgq_read_perfmetric(c, s);
    } else if (const char* rest = ini_section_prefix(s, "queue:", 6); rest != nullptr) {
      // The name is what follows the six characters of the prefix: [queue:main] adds a queue named
      // "main".
      msgq_add_queue(c, rest, s);
    }
  }
  // Resolved only after the walk, because a [queue:...] section may come after the section that
  // names it. A name without a matching queue leaves the pointer null.
  if (c->syslog_queue_name != nullptr) msgq_find_queue(c, c->syslog_queue_name, &c->syslog_queue);
  if (c->metric_queue_name != nullptr) msgq_find_queue(c, c->metric_queue_name, &c->metric_queue);
  return true;
}

void msgq_read_global(MsgQConf* c, IniSection* section) {
  heap_free(c->log_file);
  // Without a "logfile" key the path becomes null, which silences msgq_log_error.
  c->log_file = heap_copy(ini_get_value(section, "logfile"));
}

bool msgq_read_syslog(MsgQConf* c, IniSection* section) {
  heap_free(c->syslog_queue_name);
  c->syslog_queue_name = msgq_required_value(c, section, "queue");
  c->syslog_level = ini_get_int(section, "level");
  // Only the missing queue name makes the result false; the level has been stored by then.
  return c->syslog_queue_name != nullptr;
}

bool msgq_read_perfmetric(MsgQConf* c, IniSection* s) {
  heap_free(c->metric_queue_name);
  c->metric_queue_name = msgq_required_value(c, s, "queue");
  c->logperiod = number_or(s, "logperiod", 600);
  // Counted in units of 1024 bytes; perf_settings_load converts it.
  c->mem = number_or(s, "mem", 65536);
  c->iotimerfreq = number_or(s, "iotimerfreq", 100);
  c->decltimerfreq = number_or(s, "decltimerfreq", 25);
  c->lockwaitalert = number_or(s, "lockwaitalert", 2);
  c->maxdupidx = number_or(s, "maxdupidx", 100000);
  c->maxtranstime = number_or(s, "maxtranstime", 2);
  c->maxtraslatemissing = number_or(s, "maxtraslatemissing", 20);
  c->maxredim = number_or(s, "maxredim", 50);
  c->tokentimestampmargin = number_or(s, "tokentimestampmargin", 300);
  heap_free(c->pubkey);
  c->pubkey = nullptr;
  // Only the part of the value before the first '!' is decoded. The length leaves out the NUL that
  // ends the block, and is 0 when nothing was decoded.
  c->pubkey_length = static_cast<int32_t>(ini_get_base64(s, "pubkey", &c->pubkey));
  c->suppressverify = value_is_one(s, "suppressverify");
  c->perfopenfile = value_is_one(s, "perfopenfile");
  // A missing "queue" key is the one cause of failure; absent numbers take their defaults and an
  // absent pubkey is accepted.
  return c->metric_queue_name != nullptr;
}

// Reads this one section without building queues, resolving the metric queue or setting loaded, so
// a later msgq_conf_load still does its full work.
bool msgq_load_perfmetric(MsgQConf* c) {
  if (secure_config_load(c) != kConfigReady) return false;
  IniSection* s = msgq_find_section(c, "perfmetric");
  return s != nullptr && msgq_read_perfmetric(c, s);
}

// The copy belongs to the caller, here the syslog_queue_name or metric_queue_name field that
// msgq_conf_reset frees.
char* msgq_required_value(MsgQConf* c, IniSection* section, const char* key) {
  char* v = ini_get_value_copy(section, key);
  if (v == nullptr) msgq_log_error(c, "Missing '%s' key in section '%s'\n", key, section->name);
  return v;
}

IniSection* msgq_find_section(MsgQConf* c, const char* name) {
  return c->document != nullptr ? ini_find_section(c->document, name) : nullptr;
}

bool msgq_find_queue(MsgQConf* c, const char* name, MsgQueueConf** out) {
  for (MsgQueueConf* q = c->first_queue; q != nullptr; q = q->next) {
    // Names compare case-blind and the list keeps file order, so of two queues with the same name
    // the earlier section wins.
    if (text_casecmp(q->name, name) == 0) {
      *out = q;
      return true;
    }
  }
  *out = nullptr;
  return false;
}

MsgQueueConf* msgq_add_queue(MsgQConf* c, const char* name, IniSection* section) {
  auto* q = static_cast<MsgQueueConf*>(heap_alloc(sizeof(MsgQueueConf)));
  if (q == nullptr) return nullptr;
  std::memset(q, 0, sizeof *q);
  q->name = heap_copy(name);
  // A new queue counts as closed until msgq_queue_open succeeds.
  q->closed = 1;
  if (c->last_queue != nullptr)
    c->last_queue->next = q;
  else
    c->first_queue = q;
  c->last_queue = q;
  // The queue stays in the list even when it has no "file" key or the open fails. The flags ask
  // for an open (0x2), mark the queue as file-backed (0x4) and append (0x8).
  if (const char* file = ini_get_value(section, "file"); file != nullptr) msgq_queue_open(q, file, 0x2 | 0x4 | 0x8);
  return q;
}

bool msgq_queue_open(MsgQueueConf* q, const char* path, uint32_t flags) {
  if ((flags & 0x2) == 0) return false;
  // Drops a channel left from an earlier open, which would otherwise leak; if the new open fails,
  // the queue is left closed with no channel.
  msgq_queue_close(q);
  const uint32_t oflags = CHAN_O_WRONLY | CHAN_O_CREAT | ((flags & 0x8) != 0 ? CHAN_O_APPEND : 0);
  q->channel = chan_open(path, oflags, 0666, nullptr);
  if (q->channel == nullptr) return false;
  q->file = (flags & 0x4) != 0 ? 1 : 0;
  // With 0x1 the channel is opened but the queue keeps its closed mark.
  if ((flags & 0x1) == 0) q->closed = 0;
  return true;
}

// May be called repeatedly, since the channel is nulled once closed.
void msgq_queue_close(MsgQueueConf* q) {
  if (q->channel != nullptr) chan_close(q->channel);
  q->channel = nullptr;
  q->closed = 1;
}

void msgq_queue_release(MsgQueueConf* q) {
  heap_free(q->name);
  q->name = nullptr;
  msgq_queue_close(q);
}

// Does not unlink the node; msgq_free_queues moves the list head past it.
void msgq_queue_free(MsgQueueConf* q) {
  msgq_queue_release(q);
  heap_free(q);
}

void msgq_free_queues(MsgQConf* c) {
  while (c->first_queue != nullptr) {
    // Read before the node is freed, because next lives inside it.
    MsgQueueConf* next = c->first_queue->next;
    msgq_queue_free(c->first_queue);
    c->first_queue = next;
  }
  c->last_queue = nullptr;
  c->syslog_queue = c->metric_queue = nullptr;
}

void msgq_log_error(MsgQConf* c, const char* format, ...) {
  if (c->log_file == nullptr) return;
  char text[1024];
  va_list ap;
  va_start(ap, format);
  const int n = vsnprintf_bounded(text, sizeof text, format, ap);
  va_end(ap);
  // The file is opened for each message and truncated, so it holds the latest message only.
  Channel* ch = chan_open(c->log_file, CHAN_O_WRONLY | CHAN_O_CREAT | CHAN_O_TRUNC, 0666, nullptr);
  if (ch == nullptr) return;
  chan_write(ch, text, static_cast<size_t>(n));
  chan_close(ch);
}

bool metric_mask_load(MsgQConf* c, const char* section, uint8_t* mask) {
  IniSection* s = msgq_find_section(c, section);
  // A missing section or mask counts as success with nothing to do, whereas metric_mask_apply
  // reports false for it. The document must already be loaded, or the section is not found.
  if (s == nullptr || mask == nullptr) return true;
  return apply_keys(c, s, mask, true);
}

bool metric_mask_apply(MsgQConf* c, IniSection* section, uint8_t* mask, bool set) {
  if (section == nullptr || mask == nullptr) return false;
  return apply_keys(c, section, mask, set);
}

// --- the metric table and masks ---------------------------------------------------

const MetricRow* metric_table() { return kMetrics; }

// The spelling must match exactly, case included; *number is left untouched when the name is
// unknown.
int metric_id_by_name(const char* name, int32_t* number) {
  for (const MetricRow& r : kMetrics) {
    if (std::strcmp(r.name, name) == 0) {
      *number = r.number;
      return 1;
    }
  }
  return 0;
}

int metric_bit_set(int32_t number, uint8_t* mask, int word_count) {
  if (number < 1 || number - 1 >= 32 * word_count) return 0;
  // Numbers start at 1, bits at 0: number 42 gives index 41, so word 1 (byte offset 4) and bit 9.
  uint8_t* w = mask + 4 * ((number - 1) / 32);
  // Words are kept little-endian byte by byte, so the mask's layout does not depend on the host.
  put_le(w, get_le(w, 4) | (uint64_t{1} << ((number - 1) % 32)), 4);
  return 1;
}

int metric_bit_clear(int32_t number, uint8_t* mask, int word_count) {
  if (number < 1 || number - 1 >= 32 * word_count) return 0;
  uint8_t* w = mask + 4 * ((number - 1) / 32);
  put_le(w, get_le(w, 4) & ~(uint64_t{1} << ((number - 1) % 32)), 4);
  return 1;
}

// A null mask or a number out of range reads as switched off.
bool metric_bit_test(int32_t number, const uint8_t* mask, int word_count) {
  if (mask == nullptr || number < 1 || number - 1 >= 32 * word_count) return false;
  return ((get_le(mask + 4 * ((number - 1) / 32), 4) >> ((number - 1) % 32)) & 1) != 0;
}

bool ini_key_named(const IniKey* key, const char* name) { return text_casecmp(key->name, name) == 0; }
uint32_t flags_and(uint32_t a, uint32_t b) { return a & b; }
uint32_t flags_or(uint32_t a, uint32_t b) { return a | b; }

bool metric_enabled(int32_t number) {
  if (pstat_header() == nullptr) return false;
  // A metric is on when either the global mask or the process's own entry has its bit; the own
  // mask can add metrics but not turn off a global one.
  if (metric_bit_test(number, pstat_global_metric_mask(), kMaskWords)) return true;
  const uint8_t* own = pstat_own_entry();
  // Entries smaller than this have no room for the mask, so the size is checked before the mask's
  // offset is used.
  return own != nullptr && pstat_layout().entry_size >= kPeMaskMinEntrySize &&
         metric_bit_test(number, own + kPeMetricMask, kMaskWords);
}

// Only adds bits: whatever the mask already holds stays set. It is left alone when the
// configuration cannot be loaded.
void metric_mask_fill(uint8_t* mask) {
  MsgQConf c;
  if (secure_config_load(&c) == kConfigReady) metric_mask_load(&c, "perfmetric", mask);
}

void metric_mask_load_global() { metric_mask_fill(pstat_global_metric_mask()); }

void metric_mask_load_section(const char* section) {
  uint8_t* own = pstat_own_entry();
  // An entry too small for a mask is treated like no entry, and the null mask then makes
  // metric_mask_load do nothing.
  if (own == nullptr || pstat_layout().entry_size < kPeMaskMinEntrySize) own = nullptr;
  MsgQConf c;
  if (secure_config_load(&c) == kConfigReady) metric_mask_load(&c, section, own != nullptr ? own + kPeMetricMask : nullptr);
}

// --- performance settings ---------------------------------------------------------

int32_t perf_settings_load(PerfSettings* p) {
  if (p->loaded != 0) return p->present;
  MsgQConf c;
  IniSection* s = secure_config_load(&c) == kConfigReady ? msgq_find_section(&c, "perfmetric") : nullptr;
  // A section without a "queue" key counts as not present, and its other values are not copied.
  p->present = s != nullptr && msgq_read_perfmetric(&c, s) ? 1 : 0;
  if (p->present != 0) {
    // Widened before multiplying, since from 2148 seconds on the microseconds no longer fit 32
    // bits. The default 600 becomes 600000000.
    p->logperiod_us = int64_t{c.logperiod} * 1000000;
    p->lockwaitalert_us = int64_t{c.lockwaitalert} * 1000000;
    p->maxtranstime_us = int64_t{c.maxtranstime} * 1000000;
    p->tokentimestampmargin_ms = int64_t{c.tokentimestampmargin} * 1000;
    // Multiplied as unsigned because signed overflow is undefined; the default 65536 becomes
    // 67108864 bytes.
    p->mem_bytes = static_cast<int32_t>(static_cast<uint32_t>(c.mem) * 1024u);
    p->decltimerfreq = c.decltimerfreq;
    p->iotimerfreq = c.iotimerfreq;
    p->maxdupidx = c.maxdupidx;
    p->maxtraslatemissing = c.maxtraslatemissing;
    p->maxredim = c.maxredim;
    p->suppressverify = c.suppressverify ? 1 : 0;
    if (c.pubkey != nullptr && c.pubkey_length > 0) {
      // A copy of its own is needed because c frees its block when this function returns.
      p->pubkey = static_cast<uint8_t*>(heap_alloc(static_cast<size_t>(c.pubkey_length)));
      if (p->pubkey != nullptr) {
        std::memcpy(p->pubkey, c.pubkey, static_cast<size_t>(c.pubkey_length));
        p->pubkey_length = c.pubkey_length;
      }
    }
  }
  // Set after a failure too, so a missing configuration is not looked for on each call.
  p->loaded = 1;
  return p->present;
}

// The address stays the same for the whole process, but perf_settings_forget frees the pubkey
// behind it, so don't keep that pointer across such a call.
const PerfSettings* perf_settings() {
  perf_settings_load(&g_perf);
  return &g_perf;
}

void perf_settings_forget() {
  heap_free(g_perf.pubkey);
  // Clears loaded along with the freed pointer; the next perf_settings call reads the file again.
  g_perf = PerfSettings{};
}

}  // namespace vorn
