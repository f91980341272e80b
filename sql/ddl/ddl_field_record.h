// The field record of a dictionary (.dd) file made from a column record: the
// writer's side of dict_record_from_raw (layout in sql/dict/dict_layout.h).
#pragma once

#include <cstdint>

namespace vorn {

struct DictRecord;

// Fills out (kDdRecordSize bytes) with the field record of column: the
// record zeroed, then every field the column carries copied back to its
// place, the name cut to 8 characters (the bytes behind a shorter name stay
// 0). A "$" record read from a dictionary file gives back the field record
// it was read from.
void ddl_column_to_field_record(const DictRecord* column, uint8_t* out);

}  // namespace vorn
