// The process-status segment: naming, sizing, attaching, the cross-process
// lock with its change event, partition entries and the abnormal-end notice.
// See runtime/pstat.h for the states and what holds, runtime/pstat_layout.h
// for the bytes.
//
// Every number in the segment is read and written with get_le / put_le at the
// named offsets. Offsets taken from a header are checked against the mapped
// size once, when the process attaches, and kept in g_layout; later accesses
// use only g_layout.

#include "runtime/pstat/pstat.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/fs/plat_dirlist.h"
#include "platform/kobj/plat_wait.h"
#include "platform/proc/plat_process.h"
#include "platform/registry/plat_registry.h"
#include "runtime/base/bytes.h"
#include "runtime/base/decimal.h"
#include "runtime/base/diag.h"
#include "runtime/base/security.h"
#include "runtime/base/session.h"
#include "runtime/base/sqlsvc.h"
#include "runtime/base/syshelp.h"
#include "runtime/base/text.h"
#include "runtime/config/msgq_conf.h"
#include "runtime/config/secure_config.h"
#include "runtime/report/eventlog.h"
#include "runtime/report/message.h"
#include "runtime/report/msgq.h"
#include "runtime/time/datetext.h"

namespace vorn {
namespace {

// --- Process state --------------------------------------------------------
// Attach, detach, claim and release run on one thread at a time (the
// program's start-up and end); the lock runs on any thread.

std::atomic<uint8_t*> g_header{nullptr};  // mapping address; null while not attached
uint8_t* g_base = nullptr;
plat::PlatObjectHandle g_section = nullptr;
PstatLayout g_layout{};
int16_t g_partition_no = -1;
std::atomic<int> g_cached_partitions{0};
uint32_t g_cpu_id = 0;
uint8_t* g_own_entry = nullptr;
// Whether the mapping held now was created (zero-filled) by this process's
// last pstat_open, not opened.
bool g_created = false;

// The waits for the mutex: holders keep it for one change of the segment,
// and every session may take it, so one that keeps it for ever holds no
// other process (a console or a service running as root) up for long. A
// waiter looks at the mutex's holder every kLockRoundMs: it waits on while
// holders follow one another or the mutex is seen free (a burst of
// processes claiming entries at once, where others win the mutex first),
// gives up when one holder kept it through kLockLimitMs, and waits
// kLockMostMs at the most.
constexpr uint32_t kLockRoundMs = 1000;
constexpr uint32_t kLockLimitMs = 10000;
constexpr uint32_t kLockMostMs = 60000;

// The mutex and the event are created once and kept for the life of the
// process; g_handles_mu serialises their creation between threads.
std::mutex g_handles_mu;
std::atomic<plat::PlatObjectHandle> g_mutex{nullptr};
std::atomic<plat::PlatObjectHandle> g_event{nullptr};

// The lock depth and the pid written by the outermost lock, per thread.
thread_local int32_t t_depth = 0;
thread_local uint32_t t_lock_pid = 0;

// Why this process's last claim of an entry failed (pstat_claim_failure):
// written where an attach or a lock gives up, on the thread that claims.
std::mutex g_failure_mu;
std::string g_failure;

// Notes why a step failed: what (the object it failed on, with its name)
// and the platform's text of error.
void note_failure(const std::string& what, uint32_t error) {
  std::string text = what;
  if (error != ERROR_SUCCESS) {
    const char* message = plat::plat_error_message(error);
    text += ": " + std::string(message != nullptr ? message : "error") + " (error " + std::to_string(error) + ")";
  }
  std::lock_guard<std::mutex> g(g_failure_mu);
  g_failure = std::move(text);
}

// Seams.
std::atomic<PstatConfigFn> g_config_fn{nullptr};
std::atomic<PstatMetricMaskFn> g_mask_fn{nullptr};
std::atomic<PstatDumpRegionFn> g_dump_fn{nullptr};
std::atomic<PstatRemoteSessionFn> g_remote_fn{nullptr};

// --- Small readers ----------------------------------------------------------

// The text as the C run time's atoi reads it: leading blanks, a sign, digits;
// saturated to the int range; 0 when no digit follows.
int64_t decimal_value(const char* s) {
  if (s == nullptr) return 0;
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\f' || *s == '\v') ++s;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  int64_t v = 0;
  for (; *s >= '0' && *s <= '9'; ++s) v = std::min<int64_t>(v * 10 + (*s - '0'), int64_t{1} << 40);
  return neg ? -v : v;
}

// The text read as hexadecimal (an optional "0x" after leading blanks),
// stopping at the first other character. A number beyond 32 bits reads as 0
// (as a text without digits does, so its reader takes the default) rather
// than being held at the top of the range.
uint32_t hex_value(const char* s) {
  if (s == nullptr) return 0;
  while (*s == ' ' || *s == '\t') ++s;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
  uint64_t v = 0;
  for (;; ++s) {
    unsigned d;
    if (*s >= '0' && *s <= '9')
      d = static_cast<unsigned>(*s - '0');
    else if (*s >= 'a' && *s <= 'f')
      d = static_cast<unsigned>(*s - 'a' + 10);
    else if (*s >= 'A' && *s <= 'F')
      d = static_cast<unsigned>(*s - 'A' + 10);
    else
      break;
    v = v * 16 + d;
    if (v > 0xFFFFFFFFull) return 0;
  }
  return static_cast<uint32_t>(v);
}

// A configured count: a present key read as a decimal number, a missing key
// the default; capped; a value below 1 becomes the default.
int32_t config_count(const std::optional<std::string>& value, int32_t def, int32_t cap) {
  int64_t v = value ? decimal_value(value->c_str()) : def;
  v = std::min<int64_t>(v, cap);
  return v < 1 ? def : static_cast<int32_t>(v);
}

uint32_t word(const uint8_t* p, uint32_t off) { return static_cast<uint32_t>(get_le(p + off, 4)); }
void set_word(uint8_t* p, uint32_t off, uint32_t v) { put_le(p + off, v, 4); }

// The options' fields that pstat_size and pstat_attach read (0: none given).
uint32_t option_word(const PstatOptions* o, uint32_t off) { return o == nullptr ? 0 : word(o->bytes, off); }

bool segment_name(char* buf, const char* prefix) {
  return object_name(buf, kPstatNameSize, kPstatSegmentName, prefix, std::strlen(prefix)) != 0;
}

// --- The change event ---------------------------------------------------------

void set_change_event() {
  plat::PlatObjectHandle ev = g_event.load(std::memory_order_acquire);
  if (ev == nullptr) {
    std::lock_guard<std::mutex> lk(g_handles_mu);
    ev = g_event.load(std::memory_order_relaxed);
    if (ev == nullptr) {
      char name[kPstatNameSize];
      if (pstat_change_event_name(name, sizeof name) == 0) return;
      SecurityAttributesRecord sa;
      security_null_dacl(&sa);
      ev = plat::plat_event_create(name, false, false, sa.sd.null_dacl != 0);
      if (ev == nullptr) return;
      g_event.store(ev, std::memory_order_release);
    }
  }
  plat::plat_event_set(ev);
}

// --- Header check and initialisation ------------------------------------------

// Checks the header at addr against the mapped size and fills layout with
// offsets from addr. False when any table lies outside the segment.
bool read_layout(const uint8_t* addr, uint64_t mapped, PstatLayout* layout) {
  if (mapped < kPstatHeaderSize) return false;
  const uint64_t size = word(addr, kPstatHdrTotalSize);
  if (size < kPstatHeaderSize || size > mapped) return false;
  const int64_t bias = word(addr, kPstatHdrBias);
  // A table of bytes at position pos: its offset from addr, when it fits.
  auto place = [&](uint32_t pos_off, uint64_t bytes, uint32_t* out) {
    int64_t off = static_cast<int64_t>(word(addr, pos_off)) - bias;
    if (off < static_cast<int64_t>(kPstatHeaderSize) || static_cast<uint64_t>(off) + bytes > size) return false;
    *out = static_cast<uint32_t>(off);
    return true;
  };
  PstatLayout l{};
  l.size = static_cast<uint32_t>(size);
  l.globals = word(addr, kPstatHdrGlobalsCount);
  l.partitions = word(addr, kPstatHdrEntryCount);
  l.entry_size = word(addr, kPstatHdrEntrySize);
  l.part_words = word(addr, kPstatHdrPartWordsCount);
  if (l.partitions < 1 || l.partitions > static_cast<uint32_t>(kPstatMaxPartitions)) return false;
  if (l.entry_size < kPeFixedFieldsEnd) return false;
  uint32_t area_a = 0, area_b = 0;
  if (!place(kPstatHdrGlobalsPos, 4ull * l.globals, &l.globals_offset)) return false;
  if (!place(kPstatHdrAreaAPos, word(addr, kPstatHdrAreaASize), &area_a)) return false;
  if (!place(kPstatHdrAreaBPos, word(addr, kPstatHdrAreaBSize), &area_b)) return false;
  if (!place(kPstatHdrEntriesPos, uint64_t{l.partitions} * l.entry_size, &l.entries_offset)) return false;
  if (!place(kPstatHdrPartWordsPos, 4ull * l.part_words + kPstatTrailerWordsSize, &l.part_words_offset)) return false;
  if (word(addr, kPstatHdrMetricMaskPos) != 0 &&
      !place(kPstatHdrMetricMaskPos, kPstatMetricMaskSize, &l.metric_mask_offset))
    return false;
  *layout = l;
  return true;
}

// Zeroes the n bytes at p, writing only the words that are not zero yet, so
// that pages which are zero already are read but never dirtied.
void zero_where_set(uint8_t* p, uint64_t n) {
  uint64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w != 0) std::memset(p + i, 0, 8);
  }
  for (; i < n; ++i)
    if (p[i] != 0) p[i] = 0;
}

// Whether the segment at addr is still exactly as the platform made it,
// zero-filled, so that an initialisation need not zero it again: true only
// when this process created it in this attach and no initialisation has
// begun. An initialisation zeroes first and then writes the second format
// word before anything else that is not zero, so that word still 0 (with the
// first format word 0) means none got past its zeroing; the only other word
// written meanwhile is the lock holder's, which the initialisation sets anew.
// Reading, let alone writing, every page of the largest segments (megabytes)
// would cost a new process many milliseconds for nothing.
bool fresh_from_platform(const uint8_t* addr) {
  return g_created && word(addr, kPstatHdrFormat) == 0 && word(addr, kPstatHdrFormat2) == 0;
}

// Writes a new header for counts c and size s into the segment at addr,
// every other byte of it zero. The caller holds the mutex; the second format
// word is the first byte written that is not zero (fresh_from_platform relies
// on it), the first format word the last.
void initialise(uint8_t* addr, uint64_t mapped, const PstatCounts& c, uint32_t s, const PstatOptions* options) {
  if (!fresh_from_platform(addr)) zero_where_set(addr, mapped);
  const uint64_t n = static_cast<uint64_t>(c.partitions), g = static_cast<uint64_t>(c.globals),
                 e = static_cast<uint64_t>(c.entry_size);
  set_word(addr, kPstatHdrFormat2, kPstatFormatValue);
  set_word(addr, kPstatHdrTotalSize, s);
  set_word(addr, kPstatHdrEntrySize, static_cast<uint32_t>(e));
  set_word(addr, kPstatHdrBias, 0);
  set_word(addr, kPstatHdrGlobalsPos, static_cast<uint32_t>(pstat_globals_pos()));
  set_word(addr, kPstatHdrGlobalsCount, static_cast<uint32_t>(g));
  set_word(addr, kPstatHdrAreaAPos, static_cast<uint32_t>(pstat_area_a_pos(g)));
  set_word(addr, kPstatHdrAreaASize, kPstatAreaASizeValue);
  set_word(addr, kPstatHdrAreaBPos, static_cast<uint32_t>(pstat_area_b_pos(g)));
  set_word(addr, kPstatHdrAreaBSize, kPstatAreaBSizeValue);
  set_word(addr, kPstatHdrEntriesPos, static_cast<uint32_t>(pstat_entries_pos(g)));
  set_word(addr, kPstatHdrEntryCount, static_cast<uint32_t>(n));
  set_word(addr, kPstatHdrPartWordsPos, static_cast<uint32_t>(pstat_part_words_pos(n, g, e)));
  set_word(addr, kPstatHdrPartWordsCount, static_cast<uint32_t>(c.partition_words));
  const uint32_t mask_pos = static_cast<uint32_t>(pstat_metric_mask_pos(n, g, e));
  set_word(addr, kPstatHdrMetricMaskPos, mask_pos);
  PstatMetricMaskFn fn = g_mask_fn.load();
  (fn != nullptr ? fn : metric_mask_fill)(addr + mask_pos);
  uint32_t base = option_word(options, kPstatHdrGlobalBase);
  set_word(addr, kPstatHdrGlobalBase, base != 0 ? base : global_base_address());
  uint32_t gsize = option_word(options, kPstatHdrGlobalSize);
  set_word(addr, kPstatHdrGlobalSize, gsize != 0 ? gsize : kPstatDefaultGlobalSize);
  set_word(addr, kPstatHdrGlobalsCount2, static_cast<uint32_t>(g));
  set_word(addr, kPstatHdrWord7C, 1);
  set_word(addr, kPstatHdrWord78, 0);
  set_word(addr, kPstatHdrLockHolder, t_lock_pid);
  // Whoever reads a nonzero format word without the mutex sees the whole
  // header.
  std::atomic_thread_fence(std::memory_order_release);
  set_word(addr, kPstatHdrFormat, kPstatFormatValue);
}

// Takes the layout of an initialised segment; false when its header is damaged.
bool adopt(uint8_t* addr) {
  std::atomic_thread_fence(std::memory_order_acquire);
  PstatLayout l{};
  if (!read_layout(addr, plat::plat_section_size(g_section), &l)) return false;
  g_layout = l;
  g_base = addr - word(addr, kPstatHdrBias);
  return true;
}

// Scans the entries from N down to 1 and claims the first free one for pid:
// one not marked owned, or owned by a process that has ended. Each owner's
// process is probed once per scan, however many entries it owns.
int claim_entry(uint32_t pid) {
  uint8_t* addr = g_header.load();
  if (addr == nullptr) return -1;
  const uint32_t e = g_layout.entry_size;
  std::unordered_map<uint32_t, bool> running;
  auto owner_running = [&running](uint32_t owner) {
    auto [it, fresh] = running.try_emplace(owner, false);
    if (fresh) it->second = process_exists(owner) != 0;
    return it->second;
  };
  for (uint32_t n = g_layout.partitions; n >= 1; --n) {
    uint8_t* entry = addr + g_layout.entries_offset + uint64_t{n - 1} * e;
    bool free_entry = entry[kPeMark] != kPeMarkOwned || !owner_running(static_cast<uint32_t>(get_le(entry + kPePid, 4)));
    if (!free_entry) continue;
    std::memset(entry, 0, e);
    entry[kPeMark] = kPeMarkOwned;
    put_le(entry + kPePid, pid, 4);
    if (e >= kPeUuidMinEntrySize) std::memcpy(entry + kPeSessionUuid, session_uuid(), 16);
    return static_cast<int>(n);
  }
  return -1;
}

void release_at_fatal_end() { pstat_release_partition(); }
uint16_t partition_for_queue() { return static_cast<uint16_t>(g_partition_no > 0 ? g_partition_no : 0); }

}  // namespace

// --- Identities and counts ----------------------------------------------------

void pstat_read_ids() {
  if (const char* cpu = env_get("CPUID")) g_cpu_id = static_cast<uint32_t>(static_cast<unsigned char>(cpu[0])) * 256;
  if (const char* sys = env_get("SYSTEMID")) {
    // The id is 16 bits. A number beyond them is read as no id (0, as
    // without the variable) rather than cut to its low bits, which would
    // give this system the objects of another.
    int64_t id = 0;
    if (text_decimal_number(sys, sys + std::strlen(sys), 0, UINT16_MAX, &id, nullptr) != DecimalRange::kInside) id = 0;
    sysid_set(static_cast<uint16_t>(id));
  }
}

uint32_t pstat_cpu_id() { return g_cpu_id; }

int env_int_bounded(const char* name, int max, int def) {
  int64_t v = decimal_value(env_get(name));
  return v >= 1 && v <= max ? static_cast<int>(v) : def;
}

int pstat_partition_count(int def) {
  int n = g_cached_partitions.load();
  if (n == 0) {
    n = env_int_bounded("VORN_PSTAT_SIZE", kPstatMaxPartitions, def);
    g_cached_partitions.store(n);
  }
  return n;
}

void pstat_forget_cached_counts() { g_cached_partitions.store(0); }

uint32_t global_base_address() {
  if (const char* v = env_get("VORN_GLOBAL_BASE")) {
    uint32_t base = hex_value(v);
    return base != 0 ? base : kPstatDefaultGlobalBase;
  }
  HKEY key = nullptr;
  uint32_t base = 0;
  if (plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment",
                                 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS) {
    char text[33] = {};
    uint32_t size = 32;
    uint32_t type = 0;
    if (plat::plat_reg_query_value_ex(key, "VORN_GLOBAL_BASE", nullptr, &type, text, &size) == ERROR_SUCCESS) {
      text[std::min<uint32_t>(size, 32)] = '\0';
      base = hex_value(text);
    }
    plat::plat_reg_close_key(key);
  }
  return base != 0 ? base : kPstatDefaultGlobalBase;
}

bool pstat_config_counts(PstatCounts* out) {
  PstatConfigValues v;
  PstatConfigFn fn = g_config_fn.load();
  (fn != nullptr ? fn : vorn_pstat_counts)(&v);
  if (v.status == 2) print_message(3, "%s", v.message.c_str());
  const bool read = v.status == 0;
  out->partitions =
      read ? config_count(v.max_partitions, kPstatDefaultPartitions, kPstatMaxPartitions) : kPstatDefaultPartitions;
  out->globals = read ? config_count(v.max_globals, kPstatDefaultGlobals, kPstatMaxGlobals) : kPstatDefaultGlobals;
  out->partition_words = out->partitions;

  // The entry size: the largest 1 << (n mod 32) over the marker files
  // "pstat_<n>" of the configuration folder, at least 192, at most 4096.
  uint64_t e = kPstatMinEntrySize;
  char folder[260];
  std::vector<std::string> names;
  if (config_folder(folder, sizeof folder) != 0 && plat::plat_dir_names(folder, names)) {
    for (const std::string& name : names) {
      if (name.size() < 7 || text_ncasecmp(name.c_str(), "pstat_", 6) != 0 || name[6] < '0' || name[6] > '9') continue;
      uint64_t n = static_cast<uint64_t>(decimal_value(name.c_str() + 6));
      e = std::max<uint64_t>(e, uint64_t{1} << (n % 32));
    }
  }
  out->entry_size = static_cast<int32_t>(std::min<uint64_t>(e, kPstatMaxEntrySize));
  return read;
}

int pstat_size(const PstatOptions* options, PstatCounts* out) {
  if (!pstat_config_counts(out)) {
    uint32_t n = option_word(options, kPstatHdrEntryCount);
    out->partitions = n >= 1 && n <= static_cast<uint32_t>(kPstatMaxPartitions)
                          ? static_cast<int32_t>(n)
                          : pstat_partition_count(kPstatDefaultPartitions);
    uint32_t g = option_word(options, kPstatHdrGlobalsCount);
    out->globals =
        g >= 1 && g <= static_cast<uint32_t>(kPstatMaxGlobals) ? static_cast<int32_t>(g) : kPstatDefaultGlobals;
    out->partition_words = out->partitions;
  }
  return static_cast<int>(pstat_total_size(static_cast<uint64_t>(out->partitions), static_cast<uint64_t>(out->globals),
                                           static_cast<uint64_t>(out->entry_size)));
}

// --- Segment ------------------------------------------------------------------

bool shmem_open_or_create(Channel* channel, const char* name, uint32_t size, bool* created, plat::PlatObjectHandle* handle) {
  *handle = nullptr;
  *created = false;
  if (channel != nullptr) {
    plat::plat_set_last_error(ERROR_NOT_SUPPORTED);
    return false;
  }
  if (name == nullptr || name[0] == '\0') {
    plat::plat_set_last_error(ERROR_INVALID_NAME);
    return false;
  }
  SecurityAttributesRecord sa;
  security_null_dacl(&sa);
  // Create-or-open in one step: a new section is zero-filled by the platform
  // before any other process can open it.
  plat::PlatObjectHandle h = plat::plat_section_create(name, size, sa.sd.null_dacl != 0);
  if (h == nullptr) return false;
  *created = plat::plat_last_error() != ERROR_ALREADY_EXISTS;
  *handle = h;
  return true;
}

// Opens the "Global\" segment, else the "Local\" one (not from a remote
// session). Null when neither can be had.
static plat::PlatObjectHandle open_segment(uint32_t size, bool* created) {
  char name[kPstatNameSize];
  plat::PlatObjectHandle h = nullptr;
  if (!segment_name(name, "Global\\")) {
    note_failure(std::string("the name of the shared segment ") + kPstatSegmentName + " is too long", ERROR_SUCCESS);
  } else if (shmem_open_or_create(nullptr, name, size, created, &h)) {
    return h;
  } else {
    // The machine-wide segment's failure is the one that tells.
    note_failure(std::string("the shared segment ") + name + " cannot be opened or made", plat::plat_last_error());
  }
  PstatRemoteSessionFn remote = g_remote_fn.load();
  if ((remote != nullptr ? remote : terminal_session_remote)()) return nullptr;
  if (segment_name(name, "Local\\") && shmem_open_or_create(nullptr, name, size, created, &h)) return h;
  return nullptr;
}

int pstat_open(const PstatOptions* options, PstatCounts* out) {
  const int s = pstat_size(options, out);
  if (g_header.load() != nullptr) pstat_detach();
  bool created = false;
  plat::PlatObjectHandle h = open_segment(static_cast<uint32_t>(s), &created);
  if (h == nullptr) return kPstatMapFailed;
  const uint64_t mapped = plat::plat_section_size(h);
  auto* addr = mapped >= kPstatHeaderSize ? static_cast<uint8_t*>(plat::plat_section_map(h, nullptr)) : nullptr;
  if (addr == nullptr) {
    note_failure(std::string("the shared segment ") + kPstatSegmentName + " cannot be mapped",
                 mapped >= kPstatHeaderSize ? plat::plat_last_error() : ERROR_INVALID_DATA);
    plat::plat_close_handle(h);
    return kPstatMapFailed;
  }
  if (PstatDumpRegionFn fn = g_dump_fn.load()) fn(addr, mapped);
  g_section = h;
  g_created = created;
  g_header.store(addr);
  g_base = addr;
  return word(addr, kPstatHdrFormat) == 0 ? s : 0;
}

void* pstat_open_at(Channel* channel, uint32_t size, void* preferred) {
  if (channel != nullptr) {
    plat::plat_set_last_error(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  bool created = false;
  plat::PlatObjectHandle h = open_segment(size, &created);
  if (h == nullptr) return nullptr;
  void* addr = plat::plat_section_map(h, preferred);
  const uint64_t mapped = plat::plat_section_size(h);
  // The view keeps the segment alive after its handle is closed.
  plat::plat_close_handle(h);
  if (addr != nullptr) {
    if (PstatDumpRegionFn fn = g_dump_fn.load()) fn(addr, mapped);
  }
  return addr;
}

int pstat_attach(const PstatOptions* options) {
  PstatCounts counts{};
  const int r = pstat_open(options, &counts);
  if (r < 0) return r;
  uint8_t* addr = g_header.load();
  if (r == 0) {
    if (adopt(addr)) return 0;
    note_failure(std::string("the header of the shared segment ") + kPstatSegmentName + " is damaged", ERROR_SUCCESS);
    pstat_detach();
    return kPstatMapFailed;
  }
  // Not initialised when mapped: initialise it under the mutex, unless the
  // process that held the mutex before has done so meanwhile.
  if (pstat_lock(plat::plat_process_current_id()) != 1) {
    pstat_detach();
    return kPstatMapFailed;
  }
  bool ok;
  if (word(addr, kPstatHdrFormat) == 0) {
    const uint64_t mapped = plat::plat_section_size(g_section);
    ok = static_cast<uint64_t>(r) <= mapped;
    if (ok) {
      initialise(addr, mapped, counts, static_cast<uint32_t>(r), options);
      ok = adopt(addr);
    }
  } else {
    ok = adopt(addr);
  }
  pstat_unlock();
  if (!ok) {
    note_failure(std::string("the header of the shared segment ") + kPstatSegmentName + " is damaged", ERROR_SUCCESS);
    pstat_detach();
    return kPstatMapFailed;
  }
  return 0;
}

void pstat_detach() {
  uint8_t* addr = g_header.exchange(nullptr);
  if (addr != nullptr) plat::plat_section_unmap(addr);
  if (g_section != nullptr) plat::plat_close_handle(g_section);
  g_section = nullptr;
  g_created = false;
  g_base = nullptr;
  g_layout = PstatLayout{};
  g_own_entry = nullptr;  // it pointed into the view just unmapped
}

void pstat_reset_areas() {
  uint8_t* addr = g_header.load();
  if (addr == nullptr) return;
  std::memset(addr + g_layout.part_words_offset + 4ull * g_layout.part_words, 0, kPstatTrailerWordsSize);
}

// --- Lock -----------------------------------------------------------------------

int pstat_lock(uint32_t pid) {
  if (++t_depth > 1) return 1;
  bool owned = false;
  plat::PlatObjectHandle m = g_mutex.load(std::memory_order_acquire);
  if (m == nullptr) {
    std::lock_guard<std::mutex> lk(g_handles_mu);
    m = g_mutex.load(std::memory_order_relaxed);
    if (m == nullptr) {
      char name[kPstatNameSize];
      if (object_name(name, sizeof name, kPstatMutexName, "Global\\", 7) != 0) {
        SecurityAttributesRecord sa;
        security_null_dacl(&sa);
        m = plat::plat_mutex_create(name, true, sa.sd.null_dacl != 0);
        if (m != nullptr) {
          owned = plat::plat_last_error() != ERROR_ALREADY_EXISTS;
        } else if (plat::plat_last_error() == ERROR_ACCESS_DENIED) {
          m = plat::plat_mutex_open(name);
        }
      }
      if (m == nullptr) {
        note_failure(std::string("the lock ") + kPstatMutexName + " cannot be opened or made", plat::plat_last_error());
        --t_depth;
        return 0;
      }
      g_mutex.store(m, std::memory_order_release);
    }
  }
  if (!owned) {
    uint64_t holder = plat::plat_mutex_holder(m);
    uint32_t held_ms = 0;  // by holder, seen at every glance
    for (uint32_t waited_ms = 0;; waited_ms += kLockRoundMs) {
      const uint32_t w = plat::plat_wait(m, kLockRoundMs);
      if (w == WAIT_OBJECT_0 || w == WAIT_ABANDONED) break;
      const uint64_t now = plat::plat_mutex_holder(m);
      held_ms = now != 0 && now == holder ? held_ms + kLockRoundMs : 0;
      holder = now;
      if (w != WAIT_TIMEOUT || held_ms >= kLockLimitMs || waited_ms + kLockRoundMs >= kLockMostMs) {
        note_failure(std::string("the lock ") + kPstatMutexName +
                         (w != WAIT_TIMEOUT ? " cannot be waited for" : " is kept by another process"),
                     w != WAIT_TIMEOUT ? plat::plat_last_error() : ERROR_TIMEOUT);
        --t_depth;
        return 0;
      }
    }
  }
  t_lock_pid = pid;
  if (uint8_t* addr = g_header.load()) set_word(addr, kPstatHdrLockHolder, pid);
  return 1;
}

int pstat_unlock() {
  if (t_depth <= 0) return 0;
  if (--t_depth != 0) return 1;
  int result = 0;
  if (plat::PlatObjectHandle m = g_mutex.load(std::memory_order_acquire)) {
    if (uint8_t* addr = g_header.load()) set_word(addr, kPstatHdrLockHolder, 0);
    result = plat::plat_mutex_release(m) ? 1 : 0;
  }
  t_lock_pid = 0;
  set_change_event();
  return result;
}

bool pstat_lock_held() { return t_depth > 0; }

size_t pstat_change_event_name(char* buf, size_t size) {
  return object_name(buf, size, kPstatEventName, "Global\\", 7);
}

void pstat_close_objects() {
  std::lock_guard<std::mutex> lk(g_handles_mu);
  if (plat::PlatObjectHandle m = g_mutex.exchange(nullptr)) plat::plat_close_handle(m);
  if (plat::PlatObjectHandle ev = g_event.exchange(nullptr)) plat::plat_close_handle(ev);
}

int pstat_lock_available() { return 1; }

// --- Partition entries -------------------------------------------------------

int pstat_claim_partition() {
  if (g_partition_no != -1) return g_partition_no;
  pstat_read_ids();
  int r = pstat_attach(nullptr);
  if (r < 0) {
    print_message(3, "Failed to map in shared memory for SYSTEMID %d, error = %d", static_cast<int>(sysid_get()), r);
    return r;
  }
  const uint32_t self = plat::plat_process_current_id();
  bool locked = false;
  if (pstat_lock_available() == 1 && pstat_lock(self) == 1) {
    locked = true;
    int n = claim_entry(self);
    g_partition_no = static_cast<int16_t>(n > 0 ? n : -1);
    pstat_unlock();
  }
  if (g_partition_no == -1) {
    print_message(3, "No free partitions left for SYSTEMID %d, max #PART = %d", static_cast<int>(sysid_get()),
                  static_cast<int>(g_layout.partitions));
    // A lock that failed has said why; a full table says so here.
    if (locked)
      note_failure(
          "no free partition: all " + std::to_string(g_layout.partitions) + " entries are held by running processes",
          ERROR_SUCCESS);
    return -1;
  }
  // A fatal engine error releases the entry before the process ends, and the
  // message queue reports the number.
  sql_set_fatal_release(release_at_fatal_end);
  msgq_set_partition_fn(partition_for_queue);
  return g_partition_no;
}

std::string pstat_claim_failure() {
  std::lock_guard<std::mutex> g(g_failure_mu);
  return g_failure;
}

int pstat_claim_partition_for(uint32_t pid) {
  if (g_header.load() == nullptr || !pstat_lock_held()) return -1;
  return claim_entry(pid);
}

int pstat_release_partition() {
  uint8_t* addr = g_header.load();
  if (addr == nullptr || g_partition_no <= 0 || static_cast<uint32_t>(g_partition_no) > g_layout.partitions) return -1;
  if (pstat_lock_available() == 1 && pstat_lock(plat::plat_process_current_id()) == 1) {
    std::memset(pstat_entry(g_partition_no), 0, g_layout.entry_size);
    pstat_unlock();
  }
  pstat_detach();
  g_partition_no = -1;
  return 0;
}

int pstat_find_partition(uint32_t pid) {
  if (pid == 0 || g_header.load() == nullptr) return 0;
  for (uint32_t n = 1; n <= g_layout.partitions; ++n)
    if (get_le(pstat_entry(static_cast<int>(n)) + kPePid, 4) == pid) return static_cast<int>(n);
  return 0;
}

int pstat_get_user_id(const uint8_t* entry, char* buf, size_t size) {
  if (entry == nullptr || buf == nullptr || size == 0) return 0;
  const size_t room = size - 1;
  size_t len = 0;
  // The fields are fixed width: every byte is taken, a NUL among them too.
  auto take = [&](uint32_t off, uint32_t count) {
    for (uint32_t i = 0; i < count && len < room; ++i) buf[len++] = static_cast<char>(entry[off + i]);
  };
  take(kPeUserId1, kPeUserId1Len);
  if (entry[kPeVersion] >= kPeLongUserIdVersion) {
    take(kPeUserId8, 1);
    take(kPeUserId9, kPeUserId9Len);
  }
  // Padding is blanks, or NULs in an entry that was zeroed when claimed.
  while (len > 1 && (buf[len - 1] == ' ' || buf[len - 1] == '\0')) --len;
  buf[len] = '\0';
  return static_cast<int>(len);
}

int pstat_set_user_id(uint8_t* entry, const char* text) {
  if (entry == nullptr || text == nullptr) return 0;
  uint32_t i = 0;
  for (; i < kPeUserIdMax && text[i] != '\0'; ++i) {
    uint32_t off = i < kPeUserId1Len ? kPeUserId1 + i : i == kPeUserId1Len ? kPeUserId8 : kPeUserId9 + (i - 8);
    entry[off] = static_cast<uint8_t>(text[i]);
  }
  return static_cast<int>(i);
}

void pstat_report_abnormal_end(const uint8_t* entry, int n) {
  if (entry == nullptr) return;
  char user[kPeUserIdMax + 1];
  pstat_get_user_id(entry, user, sizeof user);
  char text[1024];
  int len = snprintf_bounded(text, sizeof text, "NOTICE vorn[%s,", user);
  if (g_header.load() != nullptr && g_layout.entry_size >= kPeUuidMinEntrySize) {
    char uuid[kUuidTextSize];
    uuid_text36(uuid, sizeof uuid, entry + kPeSessionUuid);
    len += snprintf_bounded(text + len, static_cast<long>(sizeof text) - len, "%s,", uuid);
  }
  char client[kPeClientAddrLen + 1];
  std::memcpy(client, entry + kPeClientAddr, kPeClientAddrLen);
  client[kPeClientAddrLen] = '\0';
  len += snprintf_bounded(
      text + len, static_cast<long>(sizeof text) - len, "%d]: PC=%s PART=%d TERM=%d. Abnormal termination.",
      static_cast<int32_t>(get_le(entry + kPePid, 4)), client, n, static_cast<int>(get_le(entry + kPeTerminal, 2)));
  const uint32_t last = static_cast<uint32_t>(get_le(entry + kPeLastAccess, 4));
  if (last != 0) {
    char date[32];
    ctime_text(date, sizeof date, last);
    snprintf_bounded(text + len, static_cast<long>(sizeof text) - len, " Last access = %s", date);
  }
  event_log_write(0x801, text);
}

// --- This process's view --------------------------------------------------------

plat::PlatObjectHandle pstat_section() { return g_section; }

uint8_t* pstat_header() { return g_header.load(); }
uint8_t* pstat_base() { return g_header.load() != nullptr ? g_base : nullptr; }
int pstat_partition_no() { return g_partition_no; }
PstatLayout pstat_layout() { return g_layout; }

uint8_t* pstat_entry(int n) {
  uint8_t* addr = g_header.load();
  if (addr == nullptr || n < 1 || static_cast<uint32_t>(n) > g_layout.partitions) return nullptr;
  return addr + g_layout.entries_offset + uint64_t(static_cast<uint32_t>(n) - 1) * g_layout.entry_size;
}

uint8_t* pstat_global_metric_mask() {
  uint8_t* addr = g_header.load();
  return addr != nullptr && g_layout.metric_mask_offset != 0 ? addr + g_layout.metric_mask_offset : nullptr;
}

uint8_t* pstat_own_entry() { return g_own_entry; }
void pstat_set_own_entry(uint8_t* entry) { g_own_entry = entry; }

void pstat_set_config_fn(PstatConfigFn fn) { g_config_fn.store(fn); }
void pstat_set_metric_mask_fn(PstatMetricMaskFn fn) { g_mask_fn.store(fn); }
void pstat_set_dump_region_fn(PstatDumpRegionFn fn) { g_dump_fn.store(fn); }
void pstat_set_remote_session_fn(PstatRemoteSessionFn fn) { g_remote_fn.store(fn); }

}  // namespace vorn
