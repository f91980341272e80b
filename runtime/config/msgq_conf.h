// The message-queue configuration (msgq.conf, or msgq.<SERVICE>.conf when
// SERVICE is set and that file exists): its queues, the syslog and metric
// queue names, the performance thresholds (PerfSettings, one record per
// process), the 128-bit metric masks and the table of metric names.
//
// A metric mask is 4 little-endian 32-bit words (16 bytes, as in the
// process-status segment); metric n (1 to 128) is bit (n - 1) mod 32 of word
// (n - 1) / 32. Several names share a number and are enabled together.
//
// The process's PerfSettings is filled at most once (perf_settings_load); a
// later change of the file is not seen.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/config/secure_config.h"

namespace vorn {

struct Channel;

struct MsgQueueConf {
  Channel* channel;  // or null
  uint8_t file;      // 1 when the channel was opened from the section
  uint8_t closed;    // 1 when made and whenever its channel is closed
  MsgQueueConf* next;
  char* name;  // the text after "queue:"
};

class MsgQConf : public SecureConfigBase {
 public:
  MsgQConf();
  ~MsgQConf() override;

  MsgQueueConf* first_queue = nullptr;
  MsgQueueConf* last_queue = nullptr;
  char* syslog_queue_name = nullptr;
  char* metric_queue_name = nullptr;
  MsgQueueConf* syslog_queue = nullptr;
  MsgQueueConf* metric_queue = nullptr;
  int32_t syslog_level = 1;
  uint8_t loaded = 0;
  int32_t logperiod = 600;
  int32_t mem = 65536;
  char* service_name = nullptr;
  int32_t iotimerfreq = 100;
  int32_t decltimerfreq = 25;
  int32_t lockwaitalert = 2;
  int32_t maxdupidx = 100000;
  int32_t maxtranstime = 2;
  int32_t maxtraslatemissing = 20;
  int32_t maxredim = 50;
  uint8_t* pubkey = nullptr;
  int32_t pubkey_length = 0;
  int32_t tokentimestampmargin = 300;
  bool suppressverify = false;
  bool perfopenfile = false;
  char* log_file = nullptr;
};

void msgq_conf_defaults(MsgQConf* c);
void msgq_conf_reset(MsgQConf* c);
// Loads the whole file once; the loaded flag.
bool msgq_conf_load(MsgQConf* c);
void msgq_read_global(MsgQConf* c, IniSection* section);
bool msgq_read_syslog(MsgQConf* c, IniSection* section);
bool msgq_read_perfmetric(MsgQConf* c, IniSection* section);
bool msgq_load_perfmetric(MsgQConf* c);
// A heap copy of the value, or null after reporting "Missing '%s' key in
// section '%s'\n" to the log file.
char* msgq_required_value(MsgQConf* c, IniSection* section, const char* key);
IniSection* msgq_find_section(MsgQConf* c, const char* name);
bool msgq_find_queue(MsgQConf* c, const char* name, MsgQueueConf** out);
MsgQueueConf* msgq_add_queue(MsgQConf* c, const char* name, IniSection* section);
// Flags: bit 1 must be set; bit 2 is stored as the file flag; bit 3 appends;
// bit 0 clear clears the closed flag after a successful open.
bool msgq_queue_open(MsgQueueConf* q, const char* path, uint32_t flags);
void msgq_queue_close(MsgQueueConf* q);
void msgq_queue_release(MsgQueueConf* q);
void msgq_queue_free(MsgQueueConf* q);
void msgq_free_queues(MsgQConf* c);
// Writes the message into the configured log file, emptying it first;
// nothing without a log file.
void msgq_log_error(MsgQConf* c, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Sets the bits of the section's "vorn." keys whose value is 1; false when
// one of them is not in the metric table (printed at level 3). True for a
// missing section or a null mask.
bool metric_mask_load(MsgQConf* c, const char* section, uint8_t* mask);
bool metric_mask_apply(MsgQConf* c, IniSection* section, uint8_t* mask, bool set);

// --- the metric table and masks ---------------------------------------------------

struct MetricRow {
  const char* name;
  const char* description;
  int32_t number;
};
inline constexpr size_t kMetricRowCount = 84;
const MetricRow* metric_table();
// 1 with *number set when the name is in the table (exact), else 0.
int metric_id_by_name(const char* name, int32_t* number);
// 1, or 0 when the number lies beyond the mask (or is 0).
int metric_bit_set(int32_t number, uint8_t* mask, int word_count);
int metric_bit_clear(int32_t number, uint8_t* mask, int word_count);
bool metric_bit_test(int32_t number, const uint8_t* mask, int word_count);
bool ini_key_named(const IniKey* key, const char* name);
uint32_t flags_and(uint32_t a, uint32_t b);
uint32_t flags_or(uint32_t a, uint32_t b);
// Metric n is on: the process-status segment is attached and the global
// mask, or this process's own entry's mask (entries of 192 bytes or more),
// has bit n - 1.
bool metric_enabled(int32_t number);
// Fills the global mask of a segment being initialised from [perfmetric]
// (the process-status segment's metric configuration).
void metric_mask_fill(uint8_t* mask);
void metric_mask_load_global();
void metric_mask_load_section(const char* section);

// --- performance settings ---------------------------------------------------------

struct PerfSettings {
  int64_t logperiod_us;
  int64_t lockwaitalert_us;
  int64_t tokentimestampmargin_ms;
  int64_t maxtranstime_us;
  uint8_t* pubkey;  // library heap copy, or null
  int32_t mem_bytes;
  int32_t decltimerfreq;
  int32_t iotimerfreq;
  int32_t pubkey_length;
  int32_t maxdupidx;
  int32_t maxtraslatemissing;
  int32_t maxredim;
  int32_t suppressverify;
  int32_t loaded;
  int32_t present;
};
// Fills the record once from [perfmetric] (when it has a queue key); the
// present flag.
int32_t perf_settings_load(PerfSettings* settings);
// The process's record, filled on first use.
const PerfSettings* perf_settings();
// Forgets the process's record so the next use reads the file again (tests).
void perf_settings_forget();

}  // namespace vorn
