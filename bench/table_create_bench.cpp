// Creating a type-7 table file with 64 KB pages through the engine (the file
// under a building name, preallocated, header, empty root leaf, rename into
// place), against the least a program must do for the same file: create a
// building file, reserve its full size with fallocate(2) (the pages read as
// zero), write only the pages that are not all zero with pwrite(2), and
// rename it into place without replacing another file. Neither side forces
// the file to the disk (no fsync); both leave a complete file under the
// table's name or none. 100,000 rows of 100 bytes and one index by default
// (about 130 pages); 1,000 rows when VORN_BENCH_SMOKE=1. Each iteration
// removes its file again.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "runtime/chan/channel.h"
#include "storage/core/vdb_lock.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old_create.h"
#include "storage/t7/vdb7_create.h"
#include "storage/t7/vdb7_open.h"

namespace {

using namespace vorn;

constexpr int32_t kPageKb = 64;
constexpr uint32_t kPageSize = kPageKb * 1024;
constexpr int32_t kRecordLength = 100;
const std::string kTable = "/t.vdb";

int32_t rows() { return vorn::bench::smoke_run() ? 1000 : 100000; }

// One index on bytes 2-9.
std::vector<uint8_t> index_specs() {
  std::vector<uint8_t> spec(kV7SpecSize, 0);
  spec[kV7SpecKind] = kV7SpecUnique;
  put_be(&spec[kV7SpecParts], 2, 2);
  spec[kV7SpecParts + 2] = 8;
  return spec;
}

// Creates the table and closes the handle; aborts on failure.
void create_table() {
  VdbTable* t = new VdbTable{};
  t->state = kVdbStateFresh;
  const std::vector<uint8_t> specs = index_specs();
  if (table_file_create(t, kTable.c_str(), rows(), kRecordLength, specs.data(), static_cast<int32_t>(specs.size()),
                        kPageKb, 100, 1, kCreateFormat7, nullptr, 0, 0, 0) != kStatusOk) {
    std::abort();
  }
  chan_close(t->channel);
  same_file_leave(t);
  vdb7_release_buffers(t);
  heap_free(t->path);
  heap_free(t->rowid_bytes);
  delete t;
}

// The bytes of a created file, read once.
const std::vector<uint8_t>& image() {
  static const std::vector<uint8_t> bytes = [] {
    create_table();
    const std::string path = vorn::bench::native_path(kTable);
    std::vector<uint8_t> out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) std::abort();
    uint8_t buffer[kPageSize];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) out.insert(out.end(), buffer, buffer + n);
    close(fd);
    unlink(path.c_str());
    return out;
  }();
  return bytes;
}

void BM_TableCreate(benchmark::State& state) {
  const std::string path = vorn::bench::native_path(kTable);
  for (auto _ : state) {
    create_table();
    unlink(path.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * image().size()));
}

// The pages of the image that hold a byte other than zero, as offsets.
const std::vector<size_t>& written_pages() {
  static const std::vector<size_t> pages = [] {
    const std::vector<uint8_t>& bytes = image();
    std::vector<size_t> out;
    for (size_t at = 0; at < bytes.size(); at += kPageSize) {
      const size_t n = std::min<size_t>(kPageSize, bytes.size() - at);
      for (size_t i = 0; i < n; ++i)
        if (bytes[at + i] != 0) {
          out.push_back(at);
          break;
        }
    }
    return out;
  }();
  return pages;
}

void BM_RawCreate(benchmark::State& state) {
  const std::vector<uint8_t>& bytes = image();
  const std::vector<size_t>& pages = written_pages();
  const std::string path = vorn::bench::native_path(kTable);
  const std::string building = path + ".new";
  for (auto _ : state) {
    int fd = open(building.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || fallocate(fd, 0, 0, static_cast<off_t>(bytes.size())) != 0) std::abort();
    for (size_t at : pages) {
      const size_t n = std::min<size_t>(kPageSize, bytes.size() - at);
      if (pwrite(fd, bytes.data() + at, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) std::abort();
    }
    close(fd);
    if (renameat2(AT_FDCWD, building.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) std::abort();
    unlink(path.c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_TableCreate)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawCreate)->Unit(benchmark::kMillisecond);

}  // namespace

VORN_BENCH_RATIO_MAIN({"BM_TableCreate", "BM_RawCreate",
                       "create a table file complete or not at all, no fsync: ours (table_file_create) vs a "
                       "building file, fallocate, the non-zero pages written, rename into place"})
