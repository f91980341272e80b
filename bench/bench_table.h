// Type-7 tables the storage benchmarks make and open: one place for the
// creation parameters both the record and the writers benchmarks use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_ratio.h"
#include "runtime/base/bytes.h"
#include "storage/core/vdb_open.h"
#include "storage/core/vdb_table.h"
#include "storage/old/vdb_old_create.h"
#include "storage/t7/vdb7_create.h"
#include "storage/t7/vdb7_header.h"
#include "storage/t7/vdb7_layout.h"

namespace vorn::bench {

// A new, empty type-7 table at path (an older file there is removed) with
// room for rows records of record_length bytes, one unique index over the
// key_length bytes at key_at, growing by 20 pages at a time; closed again.
// False on failure.
inline bool table7_create(const std::string& path, uint32_t rows, int32_t record_length, uint32_t key_at,
                          uint8_t key_length) {
  std::filesystem::remove(native_path(path));
  VdbTable* t = nullptr;
  if (vdb_table_new(nullptr, &t) != kStatusOk) return false;
  std::vector<uint8_t> spec(kV7SpecSize, 0);
  spec[kV7SpecKind] = kV7SpecUnique;
  put_be(&spec[kV7SpecParts], key_at + 1, 2);
  spec[kV7SpecParts + 2] = key_length;
  bool ok = table_file_create(t, path.c_str(), static_cast<int32_t>(rows), record_length, spec.data(),
                              static_cast<int32_t>(spec.size()), 8, 100, 1, kCreateFormat7, nullptr, 0, 0, 0) ==
            kStatusOk;
  if (ok) {
    t->header[kV7AutoExtend] = 0x40 | 20;
    ok = vdb7_write_header(t, true) == kStatusOk;
    t->ops->vdb_op_close(t);
  }
  vdb_table_free(t);
  return ok;
}

// The table at path opened for writing; null on failure.
inline VdbTable* table_open_writing(const std::string& path) {
  VdbTable* t = nullptr;
  if (vdb_table_new(nullptr, &t) != kStatusOk) return nullptr;
  if (vdb_table_open(t, 'W', path.c_str(), 1, 0, 0) != kStatusOk) {
    vdb_table_free(t);
    return nullptr;
  }
  return t;
}

inline void table_close(VdbTable* t) {
  t->ops->vdb_op_close(t);
  vdb_table_free(t);
}

}  // namespace vorn::bench
