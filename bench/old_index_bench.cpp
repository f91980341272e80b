// Key lookups through the index of a version-6 old-format table (slot 0: the
// header read and the descent through the index blocks), one million lookups
// of keys drawn at random from the table, against the same lookups in a
// sorted in-memory array of the same keys (std::lower_bound).
//
// The array stands where the type-7 B+-tree of the same data belongs: when
// the type-7 key search exists, BM_Type7KeyLookup below is to build a type-7
// table of the same records with the same index and run the same lookups
// through its slot 0, and the ratio pair at the end is to name it.
//
// The table holds 100,000 records of 32 bytes, an 8-byte unique key at
// positions 2-9, added through slot 11; 2,000 records and 10,000 lookups
// when VORN_BENCH_SMOKE=1.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_ratio.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_create.h"
#include "storage/old/vdb_old_index.h"

namespace {

using namespace vorn;

constexpr int32_t kRecordLength = 32;
constexpr int32_t kKeyLength = 8;
constexpr uint32_t kKeyAt = 1;  // position 2

bool smoke() {
  const char* s = std::getenv("VORN_BENCH_SMOKE");
  return s != nullptr && std::strcmp(s, "1") == 0;
}
uint32_t records() { return smoke() ? 2000u : 100000u; }
uint32_t lookups() { return smoke() ? 10000u : 1000000u; }

std::string key_of(uint32_t i) {
  char k[16];
  std::snprintf(k, sizeof k, "%08u", (i * 2654435761u) % 100000000u);
  return std::string(k, kKeyLength);
}

// The open table (mode 'X', left open for the run) and the keys in it.
struct Table {
  VdbTable* t = nullptr;
  std::vector<std::string> keys;
  ~Table() {
    if (t == nullptr) return;
    t->ops->vdb_op_close(t);
    heap_free(t->rowid_bytes);  // the handle's own, freed with the handle
    delete t;
  }
};

Table& table() {
  static Table made;
  if (made.t != nullptr) return made;
  {
    Table& m = made;
    m.t = new VdbTable{};
    m.t->state = kVdbStateFresh;
    uint8_t spec[kOldSpecSize] = {'N'};
    put_be(spec + kOldSpecParts, kKeyAt + 1, 2);
    spec[kOldSpecParts + 2] = kKeyLength;
    const uint32_t n = records();
    if (table_file_create(m.t, "/index.vdb", static_cast<int32_t>(n), kRecordLength, spec, kOldSpecSize, 8, 50, 1,
                          kOldCreateVersionLarge, nullptr, 0, 1, 0) != kStatusOk) {
      std::abort();
    }
    uint8_t record[kRecordLength];
    std::memset(record, 'x', sizeof record);
    for (uint32_t i = 0; i < n; ++i) {
      const std::string k = key_of(i);
      std::memcpy(record + kKeyAt, k.data(), kKeyLength);
      RowId id{};
      if (m.t->ops->vdb_op_add_record(m.t, ByteSpan{record, kRecordLength}, 0, &id) != kStatusOk) std::abort();
      m.keys.push_back(k);
    }
  }
  return made;
}

// The lookup order: keys of the table drawn at random, the same for both.
const std::vector<uint32_t>& order() {
  static const std::vector<uint32_t> o = [] {
    std::mt19937 rng(12345);
    std::vector<uint32_t> v(lookups());
    for (uint32_t& x : v) x = static_cast<uint32_t>(rng() % records());
    return v;
  }();
  return o;
}

void BM_OldKeyLookup(benchmark::State& state) {
  Table& m = table();
  const std::vector<uint32_t>& o = order();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t i : o) {
      RowId id{};
      const std::string& k = m.keys[i];
      if (m.t->ops->vdb_op_find_key(m.t, 1, reinterpret_cast<const uint8_t*>(k.data()), kKeyLength, 0, &id) !=
          kStatusOk) {
        std::abort();
      }
      sum += id.slot;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(o.size()));
}

// Stand-in for the type-7 tree: the same keys sorted in memory.
void BM_SortedArrayLookup(benchmark::State& state) {
  Table& m = table();
  std::vector<std::pair<std::string, uint32_t>> sorted;
  for (uint32_t i = 0; i < m.keys.size(); ++i) sorted.emplace_back(m.keys[i], i + 1);
  std::sort(sorted.begin(), sorted.end());
  const std::vector<uint32_t>& o = order();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t i : o) {
      const auto it = std::lower_bound(sorted.begin(), sorted.end(), std::make_pair(m.keys[i], uint32_t{0}));
      if (it == sorted.end() || it->first != m.keys[i]) std::abort();
      sum += it->second;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(o.size()));
}

BENCHMARK(BM_OldKeyLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortedArrayLookup)->Unit(benchmark::kMillisecond);

}  // namespace

// The comparison with the type-7 tree goes here: {"BM_OldKeyLookup",
// "BM_Type7KeyLookup"}, once that benchmark exists.
VORN_BENCH_RATIO_MAIN({"BM_OldKeyLookup", "BM_SortedArrayLookup"})
