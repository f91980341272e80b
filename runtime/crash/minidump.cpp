// The minidump writer, the dump place and name, the diagnostic-server setting
// and the notice.
//
// Two halves: minidump_prepare (ordinary code: environment, registry, host
// name, time zone) fills g_prep while the process is sound; minidump_write
// (async-signal-safe: fixed buffers, plat_crash_* calls, no heap) uses only
// g_prep and what the crash hands it.
//
// The file is written front to back through offsets: the header and the
// stream directory are reserved first and written last, once every stream's
// place is known. Streams are 8-byte aligned.
#include "runtime/crash/minidump.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "platform/base/plat_bytes.h"
#include "platform/base/plat_error.h"
#include "platform/base/plat_sys.h"
#include "platform/proc/plat_crash.h"
#include "platform/proc/plat_process.h"
#include "platform/registry/plat_registry.h"
#include "platform/res/plat_version.h"
#include "runtime/base/text.h"
#include "runtime/crash/mdmp_layout.h"
#include "runtime/crash/safe_text.h"
#include "runtime/report/assertion.h"
#include "runtime/time/clock.h"

namespace vorn {
namespace {

constexpr size_t kPathSize = 1024;
constexpr size_t kNameSize = kCrashNoticeSize;
constexpr int kMaxStreams = 7 + kMinidumpMaxProviders;
constexpr int kMaxModules = 160;
// Threads in a dump: the crashing one and as many others; the others are
// waited for at most kThreadStopLimitMs.
constexpr int kMaxDumpThreads = static_cast<int>(plat::kPlatCrashMaxThreads) + 1;
constexpr uint32_t kThreadStopLimitMs = 1000;
constexpr size_t kModulePath = 240;
constexpr uint64_t kStackRedZone = 128;
constexpr uint64_t kStackBytes = 64 * 1024;
constexpr uint64_t kPageSize = 4096;
constexpr int kStackProbePages = 4;
constexpr size_t kCopyChunk = 4096;
constexpr size_t kMapsScratch = 8192;
constexpr int64_t kUnixEpochJdn = 2440588;
constexpr const char* kRegistryKey = "SOFTWARE\\Wendmoor\\VORN";
constexpr const char* kDumpModuleFallback = "V";
constexpr char kDumpSuffix[] = ".mdmp";
constexpr int kMaxSequence = 99;  // dumps of one program in one second

enum class Place { kNone, kCurrentDir, kDirectory, kUpload };

struct Prepared {
  bool ready;
  Place place;
  char directory[kPathSize];  // kDirectory: the Core folder
  char temp_dir[kPathSize];   // kUpload: where the dump is written first
  char module[kPathSize];     // the program holding the writer
  char computer[16];          // sanitised, at most 15 characters
  int64_t utc_offset;         // local time minus UTC, seconds
  uint32_t processors;
  plat::PlatOsVersion version;
  DiagServer server;
  bool have_server;
  char sender[kPathSize];     // the diagnostics sender program
};

Prepared g_prep;
// Threads entering their first frames at once fill g_prep one at a time.
std::mutex g_prep_mu;
char g_env_setting[kDiagSettingMax + 1];
std::string* g_override = nullptr;

void panic_report_default(const char* title, const char* text) { panic_message(title, "%s", text); }

std::atomic<PanicReportFn> g_panic_report{panic_report_default};

std::atomic<uint32_t> g_upload_limit{kDiagUploadLimitMs};

std::atomic<int> g_provider_count{0};
MinidumpStreamFn g_providers[kMinidumpMaxProviders];
struct Region {
  int kind;  // 0 region, 1 heap
  uint64_t base;
  uint64_t size;
};
std::atomic<int> g_region_count{0};
Region g_regions[kMinidumpMaxRegions];

const char* basename_of(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* back = std::strrchr(path, '\\');
  if (back != nullptr && (slash == nullptr || back > slash)) slash = back;
  return slash != nullptr ? slash + 1 : path;
}

int64_t seconds_of_day(const DateTimeFields& f) { return f.hour * 3600 + f.minute * 60 + f.second; }

int64_t local_utc_offset() {
  DateTimeFields local{}, utc{};
  if (time_now_fields(&local, 1) == 0 || time_now_fields(&utc, 0) == 0) return 0;
  int64_t d = seconds_of_day(local) - seconds_of_day(utc);
  const int64_t ld = local.year * 10000 + local.month * 100 + local.day;
  const int64_t ud = utc.year * 10000 + utc.month * 100 + utc.day;
  if (ld > ud) d += 86400;
  if (ld < ud) d -= 86400;
  return (d + 30) / 60 * 60;
}

// --- the file ----------------------------------------------------------------

struct Out {
  int fd;
  uint64_t pos;
  bool ok;
  uint32_t stream_count;
  uint8_t directory[kMaxStreams * kMdDirEntrySize];
};

uint32_t put(Out* o, const void* data, size_t n) {
  o->pos = (o->pos + 7) & ~uint64_t{7};
  const uint64_t at = o->pos;
  if (at + n > 0xFFFFFFFFu) o->ok = false;
  if (o->ok && n > 0) o->ok = plat::plat_crash_write_at(o->fd, at, data, n);
  o->pos += n;
  return static_cast<uint32_t>(at);
}

void add_stream(Out* o, uint32_t type, uint32_t rva, uint32_t size) {
  if (o->stream_count >= static_cast<uint32_t>(kMaxStreams)) return;
  uint8_t* e = o->directory + o->stream_count * kMdDirEntrySize;
  plat::plat_put_le32(e + kMdDirType, type);
  plat::plat_put_le32(e + kMdDirSize, size);
  plat::plat_put_le32(e + kMdDirRva, rva);
  ++o->stream_count;
}

void put_location(uint8_t* p, uint32_t size, uint32_t rva) {
  plat::plat_put_le32(p, size);
  plat::plat_put_le32(p + 4, rva);
}

// Copies [base, base + n) of this process into the file as far as it can be
// read; returns the location's size (the bytes copied).
uint32_t put_memory(Out* o, uint64_t base, uint64_t n, uint32_t* rva) {
  o->pos = (o->pos + 7) & ~uint64_t{7};
  *rva = static_cast<uint32_t>(o->pos);
  uint8_t chunk[kCopyChunk];
  uint64_t done = 0;
  while (done < n && o->ok) {
    const size_t want = n - done < kCopyChunk ? static_cast<size_t>(n - done) : kCopyChunk;
    const size_t got = plat::plat_mem_read(base + done, chunk, want);
    if (got == 0) break;
    if (o->pos + got > 0xFFFFFFFFu) break;
    o->ok = plat::plat_crash_write_at(o->fd, o->pos, chunk, got);
    o->pos += got;
    done += got;
    if (got < want) break;
  }
  return static_cast<uint32_t>(done);
}

uint32_t put_string(Out* o, const char* text) {
  // UTF-16 of bytes taken as Latin-1: file names pass through unconverted.
  uint8_t buf[4 + 2 * (kModulePath + 1)];
  size_t n = std::strlen(text);
  if (n > kModulePath) n = kModulePath;
  plat::plat_put_le32(buf, static_cast<uint32_t>(2 * n));
  for (size_t i = 0; i <= n; ++i)
    plat::plat_put_le16(buf + 4 + 2 * i, i < n ? static_cast<unsigned char>(text[i]) : 0);
  return put(o, buf, 4 + 2 * (n + 1));
}

uint32_t put_context(Out* o, const CrashContext* c) {
  uint8_t ctx[kMdCtxSize] = {};
  plat::plat_put_le32(ctx + kMdCtxFlags, kMdCtxFlagsValue);
  plat::plat_put_le16(ctx + kMdCtxSegCs, c->cs);
  plat::plat_put_le16(ctx + kMdCtxSegDs, c->ds);
  plat::plat_put_le16(ctx + kMdCtxSegEs, c->es);
  plat::plat_put_le16(ctx + kMdCtxSegFs, c->fs);
  plat::plat_put_le16(ctx + kMdCtxSegGs, c->gs);
  plat::plat_put_le16(ctx + kMdCtxSegSs, c->ss);
  plat::plat_put_le32(ctx + kMdCtxEflags, static_cast<uint32_t>(c->eflags));
  const uint64_t gpr[16] = {c->rax, c->rcx, c->rdx, c->rbx, c->rsp, c->rbp, c->rsi, c->rdi,
                            c->r8,  c->r9,  c->r10, c->r11, c->r12, c->r13, c->r14, c->r15};
  for (int i = 0; i < 16; ++i) plat::plat_put_le(ctx + kMdCtxRax + 8 * i, gpr[i], 8);
  plat::plat_put_le(ctx + kMdCtxRip, c->rip, 8);
  return put(o, ctx, sizeof ctx);
}

// A thread as the dump holds it: its id, where its context and the top of
// its stack were written.
struct DumpThread {
  uint32_t id;
  uint32_t context_rva;
  uint64_t stack_start;
  uint32_t stack_size;
  uint32_t stack_rva;
};

// Writes a thread's context and the top of its stack (kStackBytes from just
// below its stack pointer, as far as it can be read) and describes them in
// *t. After a stack overflow the stack pointer lies in the guard page: the
// stack kept is what is readable from the next pages up.
void put_thread(Out* o, uint32_t id, const CrashContext* regs, DumpThread* t) {
  t->id = id;
  t->context_rva = put_context(o, regs);
  uint64_t start = regs->rsp > kStackRedZone ? regs->rsp - kStackRedZone : 0;
  for (int i = 0; i < kStackProbePages; ++i) {
    uint8_t probe;
    if (plat::plat_mem_read(start, &probe, 1) == 1) break;
    start = (start | (kPageSize - 1)) + 1;
  }
  t->stack_start = start;
  t->stack_size = put_memory(o, start, kStackBytes, &t->stack_rva);
}

struct ModuleEntry {
  uint64_t base;
  uint64_t end;
  char path[kModulePath + 1];
};

struct ModuleTable {
  ModuleEntry* entries;
  int count;
};

// A module: the mappings of one file, from the one at file offset 0 on.
bool collect_module(const plat::PlatMapping& m, void* ctx) {
  auto* t = static_cast<ModuleTable*>(ctx);
  if (m.path[0] != '/') return true;
  if (t->count > 0) {
    ModuleEntry& last = t->entries[t->count - 1];
    if (std::strncmp(last.path, m.path, kModulePath) == 0 && m.offset != 0) {
      if (m.end > last.end) last.end = m.end;
      return true;
    }
  }
  if (m.offset != 0 || t->count >= kMaxModules) return true;
  ModuleEntry& e = t->entries[t->count++];
  e.base = m.start;
  e.end = m.end;
  SafeText(e.path, sizeof e.path).str(m.path);
  return true;
}

struct ProviderCall {
  MinidumpStreamFn fn;
  MinidumpStream* entry;
  void* buf;
  int result;
};

void run_provider(void* arg) {
  auto* p = static_cast<ProviderCall*>(arg);
  p->result = p->fn(p->entry, p->buf, kMinidumpProviderBuffer);
}

bool write_dump(int fd, const CrashException* record, const CrashContext* context,
                const CrashFrame* frame) {
  Out o{};
  o.fd = fd;
  o.ok = true;
  o.pos = kMdHeaderSize + kMaxStreams * kMdDirEntrySize;
  const uint32_t tid = static_cast<uint32_t>(plat::plat_crash_thread_id());

  // System information.
  {
    uint8_t s[kMdSystemInfoSize] = {};
    plat::plat_put_le16(s + kMdSysArchitecture, kMdArchAmd64);
    s[kMdSysProcessors] = static_cast<uint8_t>(g_prep.processors > 255 ? 255 : g_prep.processors);
    plat::plat_put_le32(s + kMdSysMajor, g_prep.version.major);
    plat::plat_put_le32(s + kMdSysMinor, g_prep.version.minor);
    plat::plat_put_le32(s + kMdSysBuild, g_prep.version.build);
    plat::plat_put_le32(s + kMdSysPlatform, kMdPlatformLinux);
    const uint32_t csd = put_string(&o, "");
    plat::plat_put_le32(s + kMdSysServicePackRva, csd);
    add_stream(&o, kMdStreamSystemInfo, put(&o, s, sizeof s), sizeof s);
  }

  {
    uint8_t m[kMdMiscInfoSize] = {};
    plat::plat_put_le32(m + kMdMiscSize, kMdMiscInfoSize);
    plat::plat_put_le32(m + kMdMiscFlags, kMdMiscFlagProcessId);
    plat::plat_put_le32(m + kMdMiscProcessId, plat::plat_process_current_id());
    add_stream(&o, kMdStreamMiscInfo, put(&o, m, sizeof m), sizeof m);
  }

  // The threads: the crashing one first, with the registers of the crash,
  // then every other thread of the process, held still while its registers
  // and the top of its stack are copied.
  DumpThread threads[kMaxDumpThreads];
  int thread_count = 0;
  put_thread(&o, tid, context, &threads[thread_count++]);
  {
    plat::PlatThreadRegisters others[kMaxDumpThreads - 1];
    const size_t n = plat::plat_crash_threads_stop(others, kMaxDumpThreads - 1, kThreadStopLimitMs);
    for (size_t i = 0; i < n; ++i)
      put_thread(&o, static_cast<uint32_t>(others[i].tid), &others[i].regs, &threads[thread_count++]);
    plat::plat_crash_threads_resume();
  }
  {
    uint8_t t[4 + kMaxDumpThreads * kMdThreadSize] = {};
    plat::plat_put_le32(t, static_cast<uint32_t>(thread_count));
    for (int i = 0; i < thread_count; ++i) {
      uint8_t* th = t + 4 + i * kMdThreadSize;
      plat::plat_put_le32(th + kMdThrId, threads[i].id);
      plat::plat_put_le(th + kMdThrStackStart, threads[i].stack_start, 8);
      put_location(th + kMdThrStackLocation, threads[i].stack_size, threads[i].stack_rva);
      put_location(th + kMdThrContext, kMdCtxSize, threads[i].context_rva);
    }
    const uint32_t size = 4 + static_cast<uint32_t>(thread_count) * kMdThreadSize;
    add_stream(&o, kMdStreamThreadList, put(&o, t, size), size);
  }
  const uint32_t context_rva = threads[0].context_rva;

  // The exception.
  {
    uint8_t e[kMdExceptionSize] = {};
    plat::plat_put_le32(e + kMdExcThreadId, tid);
    plat::plat_put_le32(e + kMdExcCode, static_cast<uint32_t>(record->signo));
    plat::plat_put_le32(e + kMdExcFlags, static_cast<uint32_t>(record->si_code));
    plat::plat_put_le(e + kMdExcAddress, record->address, 8);
    const uint32_t np = record->param_count <= 2 ? record->param_count : 2;
    plat::plat_put_le32(e + kMdExcParamCount, 1 + np);
    plat::plat_put_le(e + kMdExcParams, record->code, 8);
    for (uint32_t i = 0; i < np; ++i) plat::plat_put_le(e + kMdExcParams + 8 * (1 + i), record->params[i], 8);
    put_location(e + kMdExcContext, kMdCtxSize, context_rva);
    add_stream(&o, kMdStreamException, put(&o, e, sizeof e), sizeof e);
  }

  // Modules.
  {
    ModuleEntry entries[kMaxModules];
    ModuleTable table{entries, 0};
    char scratch[kMapsScratch];
    plat::plat_maps_walk(collect_module, &table, scratch, sizeof scratch);
    uint32_t names[kMaxModules];
    for (int i = 0; i < table.count; ++i) names[i] = put_string(&o, entries[i].path);
    uint8_t count[4];
    plat::plat_put_le32(count, static_cast<uint32_t>(table.count));
    o.pos = (o.pos + 7) & ~uint64_t{7};
    const uint32_t list_rva = put(&o, count, sizeof count);
    // The entries follow the count directly (no alignment between them).
    for (int i = 0; i < table.count; ++i) {
      uint8_t m[kMdModuleSize] = {};
      plat::plat_put_le(m + kMdModBase, entries[i].base, 8);
      const uint64_t size = entries[i].end - entries[i].base;
      plat::plat_put_le32(m + kMdModSize, static_cast<uint32_t>(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size));
      plat::plat_put_le32(m + kMdModNameRva, names[i]);
      if (o.ok) o.ok = plat::plat_crash_write_at(o.fd, o.pos, m, sizeof m);
      o.pos += sizeof m;
    }
    add_stream(&o, kMdStreamModuleList, list_rva,
               static_cast<uint32_t>(4 + table.count * kMdModuleSize));
  }

  // Memory: the threads' stacks, then the regions registered for dumps.
  {
    constexpr int kMaxRanges = kMaxDumpThreads + kMinidumpMaxRegions;
    uint64_t starts[kMaxRanges];
    uint32_t sizes[kMaxRanges];
    uint32_t rvas[kMaxRanges];
    int n = 0;
    for (int i = 0; i < thread_count; ++i, ++n) {
      starts[n] = threads[i].stack_start;
      sizes[n] = threads[i].stack_size;
      rvas[n] = threads[i].stack_rva;
    }
    const int regions = g_region_count.load();
    for (int i = 0; i < regions && i < kMinidumpMaxRegions; ++i) {
      if (g_regions[i].kind != 0) continue;  // a heap is named only, not dumped
      starts[n] = g_regions[i].base;
      sizes[n] = put_memory(&o, g_regions[i].base, g_regions[i].size, &rvas[n]);
      ++n;
    }
    uint8_t list[4 + kMaxRanges * kMdMemDescSize] = {};
    plat::plat_put_le32(list, static_cast<uint32_t>(n));
    for (int i = 0; i < n; ++i) {
      uint8_t* d = list + 4 + i * kMdMemDescSize;
      plat::plat_put_le(d + kMdMemStart, starts[i], 8);
      put_location(d + kMdMemLocation, sizes[i], rvas[i]);
    }
    const uint32_t size = static_cast<uint32_t>(4 + n * kMdMemDescSize);
    add_stream(&o, kMdStreamMemoryList, put(&o, list, size), size);
  }

  // User streams: the owner's comment, then each provider's.
  if (frame->comment != nullptr) {
    const size_t n = std::strlen(frame->comment);
    add_stream(&o, kMdStreamComment, put(&o, frame->comment, n), static_cast<uint32_t>(n));
  }
  const int providers = g_provider_count.load();
  for (int i = 0; i < providers && i < kMinidumpMaxProviders; ++i) {
    uint8_t buf[kMinidumpProviderBuffer];
    MinidumpStream entry{};
    ProviderCall call{g_providers[i], &entry, buf, 0};
    if (!plat::plat_crash_guarded(run_provider, &call) || call.result == 0) continue;
    // What a provider hands back is checked before it sizes a copy: its own
    // buffer only, within its size.
    if (entry.buffer == nullptr || entry.size > kMinidumpProviderBuffer) continue;
    const uint32_t rva = put(&o, entry.buffer, entry.size);
    add_stream(&o, entry.type, rva, entry.size);
  }

  // The header and the directory.
  uint8_t head[kMdHeaderSize] = {};
  plat::plat_put_le32(head + kMdHdrSignature, kMdSignature);
  plat::plat_put_le32(head + kMdHdrVersion, kMdVersion);
  plat::plat_put_le32(head + kMdHdrStreamCount, o.stream_count);
  plat::plat_put_le32(head + kMdHdrDirectoryRva, kMdHeaderSize);
  plat::plat_put_le32(head + kMdHdrTimeStamp, static_cast<uint32_t>(plat::plat_crash_time_now()));
  plat::plat_put_le(head + kMdHdrFlags, kMdDumpType, 8);
  if (o.ok) o.ok = plat::plat_crash_write_at(fd, 0, head, sizeof head);
  if (o.ok) o.ok = plat::plat_crash_write_at(fd, kMdHeaderSize, o.directory, kMaxStreams * kMdDirEntrySize);
  return o.ok;
}

// --- notices and names -----------------------------------------------------------

// Where a dump of that name is written: in the current directory, the dump
// directory, or the temporary folder for an upload.
void dump_path(const char* name, char* path, size_t size) {
  SafeText p(path, size);
  if (g_prep.place == Place::kDirectory) p.str(g_prep.directory).ch('/');
  if (g_prep.place == Place::kUpload)
    p.str(g_prep.temp_dir).str("/WMR").dec(plat::plat_process_current_id()).ch('_');
  p.str(name);
}

void progress_close(CrashFrame* frame) {
  if (frame->progress != nullptr) frame->progress(frame, nullptr);
}

// The upload by the diagnostics sender: argv carries the local file, the
// server and the remote path; the user and password go through its standard
// input, never its command line.
bool upload(const char* local, const char* name) {
  const DiagServer& s = g_prep.server;
  char remote[kPathSize];
  // Without a directory the dump goes into the login directory.
  SafeText r(remote, sizeof remote);
  if (s.directory != nullptr) r.str(s.directory).ch('/');
  r.str(name);
  char input[2 * kDiagSettingMax + 4];
  SafeText(input, sizeof input)
      .str(s.user != nullptr ? s.user : "anonymous")
      .ch('\n')
      .str(s.password != nullptr ? s.password : "")
      .ch('\n');
  const char* argv[] = {g_prep.sender, local, s.server, remote, nullptr};
  const bool sent = plat::plat_crash_run(g_prep.sender, argv, input, g_upload_limit.load()) == 0;
  secret_wipe(input, sizeof input);
  return sent;
}

}  // namespace

size_t minidump_file_name(const char* module, char* buf) {
  const char* file = basename_of(module);
  size_t stem = 0;
  while (file[stem] != '\0' && file[stem] != '.') ++stem;
  const int64_t now = plat::plat_crash_time_now() + g_prep.utc_offset;
  const int64_t day = now >= 0 ? now / 86400 : (now - 86399) / 86400;
  const int64_t sod = now - day * 86400;
  int32_t d = 0, m = 0, y = 0;
  jdn_to_date(day + kUnixEpochJdn, &d, &m, &y);
  SafeText t(buf, kNameSize);
  t.str("R_");
  if (stem == 0) t.str(kDumpModuleFallback);
  else t.str_n(file, stem);
  t.str("14250_").dec(7, 2).dec(12, 2).ch('_').str(g_prep.computer).ch('_');
  t.dec(y, 4).ch('-').dec(m, 2).ch('-').dec(d, 2).ch('_');
  t.dec(sod / 3600, 2).dec(sod / 60 % 60, 2).dec(sod % 60, 2).str(kDumpSuffix);
  return t.length();
}

void minidump_computer_name(const char* host, char* out) {
  constexpr size_t kOut = sizeof g_prep.computer;
  SafeText c(out, kOut);
  for (size_t i = 0; host[i] != '\0' && i < kOut - 1; ++i) {
    const char ch = host[i];
    const auto u = static_cast<unsigned char>(ch);
    const bool bad = u < '!' || u > 0x7F || ch == '\\' || ch == '/' || ch == ':';
    c.ch(bad ? '_' : ch);
  }
}

void minidump_prepare() {
  std::lock_guard<std::mutex> guard(g_prep_mu);
  Prepared& p = g_prep;
  // Read once: the password stays neither in the environment's memory nor
  // in the environment children inherit.
  char setting[4096];  // a longer setting is cut as the copy below cuts it
  if (env_take_secret("VORN_CORE_FTP", setting, sizeof setting)) {
    SafeText(g_env_setting, sizeof g_env_setting).str(setting);
    secret_wipe(setting, sizeof setting);
  }
  p.have_server = diag_server_parse(&p.server) != 0;
  if (!p.ready) {
    const std::string program = plat::plat_process_program_path();
    SafeText(p.module, sizeof p.module).str(program.c_str());
    char host[256];
    plat::plat_computer_name(host, sizeof host);
    minidump_computer_name(host, p.computer);
    p.processors = plat::plat_processor_count();
    p.version = plat::plat_os_version();
    p.ready = true;
  }
  p.utc_offset = local_utc_offset();
  if (const char* sender = std::getenv("VORN_DIAG_SENDER"); sender != nullptr && sender[0] != '\0') {
    SafeText(p.sender, sizeof p.sender).str(sender);
  } else {
    const std::string program = plat::plat_process_program_path();
    const size_t slash = program.rfind('/');
    SafeText(p.sender, sizeof p.sender)
        .str(slash == std::string::npos ? "." : program.substr(0, slash).c_str())
        .str("/vorn_diagsend");
  }
  if (p.have_server) {
    p.place = Place::kUpload;
    const char* tmp = std::getenv("TMPDIR");
    SafeText(p.temp_dir, sizeof p.temp_dir).str(tmp != nullptr && tmp[0] != '\0' ? tmp : "/tmp");
  } else if (std::getenv("VORN_TEST_CORE") != nullptr) {
    p.place = Place::kCurrentDir;
  } else if (dump_dir_from_registry(HKEY_CURRENT_USER, p.directory, sizeof p.directory) ||
             dump_dir_from_registry(HKEY_LOCAL_MACHINE, p.directory, sizeof p.directory)) {
    p.place = Place::kDirectory;
  } else {
    p.place = Place::kNone;
  }
}

int dump_dir_from_registry(const void* root, char* buf, size_t size) {
  if (size <= 20) return 0;
  buf[0] = '\0';
  HKEY key = nullptr;
  if (plat::plat_reg_open_key_ex(static_cast<HKEY>(const_cast<void*>(root)), kRegistryKey, 0,
                                 KEY_READ, &key) != ERROR_SUCCESS)
    return 0;
  uint32_t type = 0;
  uint32_t n = static_cast<uint32_t>(size - 20);
  const uint32_t r = plat::plat_reg_query_value_ex(key, "Core", nullptr, &type, buf, &n);
  plat::plat_reg_close_key(key);
  if (r != ERROR_SUCCESS || type != REG_SZ || n == 0 || n > size - 20) {
    buf[0] = '\0';
    return 0;
  }
  buf[n < size - 20 ? n : size - 21] = '\0';
  return buf[0] != '\0' ? 1 : 0;
}

void crash_set_panic_report_fn(PanicReportFn fn) {
  g_panic_report.store(fn != nullptr ? fn : panic_report_default);
}

namespace {
int kill_progress(CrashFrame*, const char*, ...) { return 1; }
}  // namespace

void crash_kill_dump(uint32_t count, CrashKillThread* threads) {
  for (uint32_t i = 0; i < count; ++i) {
    if (threads[i].handle != crash_thread_handle()) continue;
    CrashException record{};
    record.code = 0;
    record.address = threads[i].context.rip;
    CrashFrame frame{};
    frame.title = kCrashKillTitle;
    // The writer asks the frame's progress function before it writes; a
    // frame with none would never get its dump.
    frame.progress = kill_progress;
    char notice[kCrashNoticeSize];
    minidump_prepare();
    minidump_write(&record, &threads[i].context, notice, &frame);
    break;
  }
  plat::plat_crash_exit(0);
  __builtin_unreachable();
}

int panic_core_check() {
  HKEY key = nullptr;
  if (plat::plat_reg_open_key_ex(HKEY_LOCAL_MACHINE, kRegistryKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
    return 0;
  uint8_t value[4] = {};
  uint32_t type = 0;
  uint32_t n = sizeof value;
  const uint32_t r = plat::plat_reg_query_value_ex(key, "PanicCore", nullptr, &type, value, &n);
  plat::plat_reg_close_key(key);
  if (r != ERROR_SUCCESS || type != REG_DWORD || n != sizeof value || plat::plat_get_le32(value) == 0)
    return 0;
  g_panic_report.load()("PANIC", "A panic condition has arisen");
  return 1;
}

uint32_t diag_upload_limit(uint32_t ms) { return g_upload_limit.exchange(ms); }

int diag_server_set(const char* text) {
  delete g_override;
  g_override = new std::string(text != nullptr ? text : "");
  // The crash handler uses the prepared copy: refresh it now.
  if (g_prep.ready) minidump_prepare();
  return 1;
}

void diag_server_clear() {
  delete g_override;
  g_override = nullptr;
  if (g_prep.ready) minidump_prepare();
}

const char* diag_server_get() {
  if (g_override != nullptr) return g_override->c_str();
  return g_env_setting[0] != '\0' ? g_env_setting : nullptr;
}

int diag_server_parse(DiagServer* s) {
  s->text[0] = '\0';
  s->directory = s->server = s->user = s->password = nullptr;
  const char* setting = diag_server_get();
  if (setting == nullptr) return 0;
  SafeText(s->text, sizeof s->text).str(setting);
  const char** fields[] = {&s->directory, &s->server, &s->user, &s->password};
  char* p = s->text;
  for (const char** field : fields) {
    char* comma = std::strchr(p, ',');
    if (comma != nullptr) *comma = '\0';
    if (*p != '\0') *field = p;
    if (comma == nullptr) break;
    p = comma + 1;
  }
  return 1;
}

uint32_t diag_ipv4(const char* text) {
  if (text == nullptr) return 0;
  uint8_t octets[4];
  const char* p = text;
  for (int i = 0; i < 4; ++i) {
    if (*p < '0' || *p > '9') return 0;
    unsigned v = 0;
    int digits = 0;
    while (*p >= '0' && *p <= '9') {
      v = v * 10 + static_cast<unsigned>(*p++ - '0');
      if (++digits > 3 || v > 255) return 0;
    }
    octets[i] = static_cast<uint8_t>(v);
    if (i < 3 && *p++ != '.') return 0;
  }
  if (*p != '\0') return 0;
  uint32_t address = 0;
  std::memcpy(&address, octets, 4);  // network byte order: the octets as written
  return address;
}

void diag_notice(CrashFrame* frame, char* out, const char* message, const char* argument) {
  char text[kDiagNoticeMax + 1];
  SafeText(text, sizeof text).str("<7> ").str(frame->title).ch(' ').str(message).str(argument);
  uint32_t address = frame->notice_address;
  if (address == 0 && g_prep.have_server) address = diag_ipv4(g_prep.server.server);
  if (address != 0) plat::plat_crash_udp_send(address, kDiagNoticePort, text, std::strlen(text));
  if (out != nullptr) SafeText(out, kCrashNoticeSize).str(text);
}

void minidump_add_stream(MinidumpStreamFn provider) {
  const int n = g_provider_count.load();
  if (n >= kMinidumpMaxProviders) return;
  g_providers[n] = provider;
  g_provider_count.store(n + 1);
}

void minidump_add_region(const void* base, size_t size) {
  const int n = g_region_count.load();
  if (n >= kMinidumpMaxRegions) return;
  g_regions[n] = Region{0, reinterpret_cast<uint64_t>(base), size};
  g_region_count.store(n + 1);
}

void minidump_add_heap(void* heap) {
  const int n = g_region_count.load();
  if (n >= kMinidumpMaxRegions) return;
  g_regions[n] = Region{1, reinterpret_cast<uint64_t>(heap), 0};
  g_region_count.store(n + 1);
}

int minidump_write(CrashException* record, CrashContext* context, char* notice, CrashFrame* frame) {
  DumpProgress progress{};
  frame->progress_state = &progress;
  notice[0] = '\0';
  if (g_prep.place == Place::kNone) {
    if (frame->progress != nullptr) {
      frame->progress(frame, "");
      frame->progress(frame, nullptr);
    }
    frame->progress_state = nullptr;
    return 0;
  }
  const char* asking = g_prep.place == Place::kUpload ? "Diagnostic information is currently being sent to the server"
                                                       : "Diagnostic information is currently being saved to disk";
  char name[kNameSize];
  const size_t stem = minidump_file_name(g_prep.module, name) - (sizeof kDumpSuffix - 1);
  char path[kPathSize + kNameSize];
  dump_path(name, path, sizeof path);
  int fd = plat::plat_crash_create(path);
  // A dump of this program written in the same second keeps its name: this
  // one takes the next free sequence number before the suffix.
  for (int seq = 2; fd < 0 && errno == EEXIST && seq <= kMaxSequence; ++seq) {
    SafeText(name + stem, sizeof name - stem).ch('_').dec(seq).str(kDumpSuffix);
    dump_path(name, path, sizeof path);
    fd = plat::plat_crash_create(path);
  }
  if (fd < 0 && g_prep.place != Place::kUpload) {  // no dump, silently
    frame->progress_state = nullptr;
    return 0;
  }
  bool ok = fd >= 0;
  uint32_t error = 0;
  if (ok && (frame->progress == nullptr || frame->progress(frame, asking) == 0)) ok = false;
  if (ok) ok = write_dump(fd, record, context, frame);
  plat::plat_crash_close(fd);
  if (!ok) error = static_cast<uint32_t>(plat::plat_last_error());
  if (ok && g_prep.place == Place::kUpload) {
    if (frame->progress != nullptr) frame->progress(frame, "Connecting to server %s", g_prep.server.server);
    ok = upload(path, name);
    // A failed upload keeps the dump where it was written.
    if (ok) plat::plat_crash_unlink(path);
    else if (frame->progress != nullptr) frame->progress(frame, "Unable to open FTP repository");
  }
  if (ok) {
    diag_notice(frame, notice, "Exception, core written to ", name);
    progress_close(frame);
    frame->progress_state = nullptr;
    return 1;
  }
  char code[20];
  SafeText(code, sizeof code).hex(error, 1, true);  // as %x
  if (frame->progress != nullptr) frame->progress(frame, "Error occured generating core %x", error);
  diag_notice(frame, notice, "Exception, error logging core ", code);
  progress.failed = 1;
  progress_close(frame);
  frame->progress_state = nullptr;
  return 0;
}

}  // namespace vorn
