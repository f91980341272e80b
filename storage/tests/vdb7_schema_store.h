// The stored schema of a type-7 test table: its columns written into the
// table file through the engine's schema writer.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/base/bytes.h"
#include "runtime/base/status.h"
#include "storage/schema/vdb_dict.h"
#include "storage/t7/vdb7_create.h"

namespace vorn::test {

// One column: its name, its type letter, its 1-based position and length.
struct StoredColumn {
  const char* name;
  char type;
  uint32_t position;
  uint32_t length;
};

// Writes the columns as the stored schema of the type-7 table at path
// (root-relative) with 4096 bytes of schema room; the writer's status.
inline StatusCode vdb7_schema_store(const char* path, std::initializer_list<StoredColumn> columns) {
  std::vector<DictRecord> entries(columns.size());
  size_t i = 0;
  for (const StoredColumn& c : columns) {
    DictRecord& d = entries[i];
    dict_record_clear(&d);
    std::snprintf(d.dr_name, sizeof d.dr_name, "%s", c.name);
    d.dr_type = c.type;
    put_be(d.dr_position, c.position, 3);
    put_be(d.dr_length, c.length, 3);
    if (++i < entries.size()) d.dr_next = &entries[i];
  }
  TableDefinition def{};
  def.td_columns = entries.data();
  def.td_schema_size = 4096;
  std::string p = path;
  def.td_path = p.data();
  return table_schema_write(nullptr, &def);
}

}  // namespace vorn::test
