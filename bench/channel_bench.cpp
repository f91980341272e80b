// Sequential channel reads and writes of one large file against raw read(2)
// and write(2) with the same buffer size. 256 MiB by default; a few MiB when
// VORN_BENCH_SMOKE=1.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "runtime/chan/channel.h"

namespace {

// Both sides move this many bytes per call. file_bytes() must stay a multiple of it, because the
// write loops send whole buffers only: 4 MiB takes 64 calls and 256 MiB takes 4096. A remainder
// would make the files longer than file_bytes() and the read benchmarks would abort.
constexpr size_t kBuffer = 64 * 1024;

size_t file_bytes() {
  const char* smoke = getenv("VORN_BENCH_SMOKE");
  return (smoke != nullptr && std::strcmp(smoke, "1") == 0) ? (4u << 20) : (256u << 20);
}

// One buffer serves all four benchmarks, so both sides use the same memory and only the first call
// allocates it. Reads overwrite it, so the benchmarks must not run on several threads.
std::vector<char>& buffer() {
  static std::vector<char> b(kBuffer, 'v');
  return b;
}

void write_ours(const std::string& path, size_t total) {
  vorn::Channel* ch = vorn::chan_open(path.c_str(), vorn::CHAN_O_WRONLY | vorn::CHAN_O_CREAT | vorn::CHAN_O_TRUNC,
                                      0644, nullptr);
  if (ch == nullptr) std::abort();
  for (size_t done = 0; done < total; done += kBuffer)
    if (vorn::chan_write(ch, buffer().data(), kBuffer) != static_cast<long>(kBuffer)) std::abort();
  vorn::chan_close(ch);
}

// Open, truncation and close fall inside the timed loop of BM_RawWrite, as they do for the
// channel. There is no fsync, so the time does not include waiting for the disk.
void write_raw(const std::string& path, size_t total) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < total; done += kBuffer)
    if (write(fd, buffer().data(), kBuffer) != static_cast<ssize_t>(kBuffer)) std::abort();
  close(fd);
}

void BM_ChanWrite(benchmark::State& state) {
  const std::string path = "/ours";  // in the run's platform root
  for (auto _ : state) write_ours(path, file_bytes());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_bytes()));
}

void BM_RawWrite(benchmark::State& state) {
  // open(2) takes a native path, while chan_open is given the path within the platform root.
  const std::string path = vorn::bench::native_path("/ref");
  for (auto _ : state) write_raw(path, file_bytes());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_bytes()));
}

void BM_ChanRead(benchmark::State& state) {
  const std::string path = "/ours";  // in the run's platform root
  // Written before the timed loop, so the read benchmark also works when a filter runs it alone.
  write_ours(path, file_bytes());
  for (auto _ : state) {
    vorn::Channel* ch = vorn::chan_open(path.c_str(), vorn::CHAN_O_RDONLY, 0, nullptr);
    if (ch == nullptr) std::abort();
    size_t total = 0;
    long n;
    while ((n = vorn::chan_read(ch, buffer().data(), kBuffer)) > 0) total += static_cast<size_t>(n);
    vorn::chan_close(ch);
    // The read loop ends on an error as well as at the end of the file; the byte count tells them
    // apart.
    if (total != file_bytes()) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_bytes()));
}

void BM_RawRead(benchmark::State& state) {
  const std::string path = vorn::bench::native_path("/ref");
  // Rewrites the file untimed, with the same size and content as the channel's.
  write_raw(path, file_bytes());
  for (auto _ : state) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    size_t total = 0;
    ssize_t n;
    while ((n = read(fd, buffer().data(), kBuffer)) > 0) total += static_cast<size_t>(n);
    close(fd);
    if (total != file_bytes()) std::abort();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file_bytes()));
}

BENCHMARK(BM_ChanWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawWrite)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChanRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRead)->Unit(benchmark::kMillisecond);

}  // namespace

VORN_BENCH_RATIO_MAIN({"BM_ChanWrite", "BM_RawWrite"}, {"BM_ChanRead", "BM_RawRead"})
