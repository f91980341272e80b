// Key lookups through the index of a version-6 old-format table (slot 0: the
// header read and the descent through the index blocks), one million lookups
// of keys drawn at random from the table, against the same lookups in a
// type-7 table holding the same keys in its one unique index (8 KB pages,
// the keys inserted into the B+-tree with the record numbers of the old
// table as their RowIds), looked up through its slot 0 as well.
//
// The table holds 100,000 records of 32 bytes, an 8-byte unique key at
// positions 2-9, added through slot 11; 2,000 records and 10,000 lookups
// when VORN_BENCH_SMOKE=1.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "runtime/base/bytes.h"
#include "runtime/base/heap.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old.h"
#include "storage/old/vdb_old_create.h"
#include "storage/old/vdb_old_index.h"
#include "storage/t7/vdb7_create.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_tree_maint.h"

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

// The type-7 table of the same keys (mode 'X', left open for the run); the
// RowId of key i is {1 + i / 500, i % 500}, so it differs from the old
// table's record number only in form.
RowId t7_rowid(uint32_t i) { return RowId{1 + i / 500, i % 500}; }

struct Type7Table {
  VdbTable* t = nullptr;
  ~Type7Table() {
    if (t == nullptr) return;
    t->ops->vdb_op_close(t);
    vdb_table_free(t);
  }
};

VdbTable* type7_table() {
  static Type7Table made;
  if (made.t != nullptr) return made.t;
  const Table& old = table();
  VdbTable* t = nullptr;
  if (vdb_table_new(nullptr, &t) != kStatusOk) std::abort();
  uint8_t spec[kV7SpecSize] = {};
  spec[kV7SpecKind] = kV7SpecUnique;
  put_be(spec + kV7SpecParts, kKeyAt + 1, 2);
  spec[kV7SpecParts + 2] = kKeyLength;
  if (table_file_create(t, "/index7.vdb", static_cast<int32_t>(records()), kRecordLength, spec, kV7SpecSize, 8, 100,
                        1, kCreateFormat7, nullptr, 0, 0, 0) != kStatusOk) {
    std::abort();
  }
  made.t = t;
  t->header[kV7AutoExtend] = static_cast<uint8_t>(2 << kV7AutoExtendModeShift | 20);  // grow by 100%
  for (uint32_t i = 0; i < old.keys.size(); ++i) {
    if (vdb7_key_insert(t, reinterpret_cast<const uint8_t*>(old.keys[i].data()), t7_rowid(i), 0) != kStatusOk)
      std::abort();
  }
  if (vdb7_write_header(t, true) != kStatusOk) std::abort();
  return t;
}

void BM_Type7KeyLookup(benchmark::State& state) {
  Table& m = table();
  VdbTable* t = type7_table();
  const std::vector<uint32_t>& o = order();
  for (auto _ : state) {
    uint64_t sum = 0;
    for (uint32_t i : o) {
      RowId id{};
      const std::string& k = m.keys[i];
      if (t->ops->vdb_op_find_key(t, 1, reinterpret_cast<const uint8_t*>(k.data()), kKeyLength, 0, &id) !=
              kStatusOk ||
          !(id == t7_rowid(i))) {
        std::abort();
      }
      sum += id.slot;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(o.size()));
}

BENCHMARK(BM_OldKeyLookup)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Type7KeyLookup)->Unit(benchmark::kMillisecond);

}  // namespace

VORN_BENCH_RATIO_MAIN({"BM_OldKeyLookup", "BM_Type7KeyLookup"})
