// Dictionary entries: the empty entry and the release of the heap members a
// read entry holds.
#include "storage/schema/vdb_dict.h"

#include <cstring>

namespace vorn {

namespace {

// Sets every byte of each member to the blank character.
template <typename... Member>
void fill_blank(Member&... members) {
  (std::memset(&members, ' ', sizeof members), ...);
}

}  // namespace

void dict_record_clear(DictRecord* d) {
  *d = DictRecord{};
  d->dr_type_variant = kDictNoVariant;
  fill_blank(d->dr_type, d->dr_picture, d->dr_display, d->dr_validate_kind, d->dr_validate_list, d->dr_extra16,
             d->dr_extra16_set, d->dr_priority, d->dr_alias, d->dr_special, d->dr_totalled, d->dr_occurs,
             d->dr_extra22, d->dr_numeric_form);
}

void ddl_column_release_texts(DictRecord* d) {
  if (d == nullptr || d->dr_release == nullptr || d->dr_titles == nullptr) return;
  for (int i = 0; i < d->dr_title_count; ++i) {
    d->dr_release(d->dr_titles[i]);
    d->dr_titles[i] = nullptr;
  }
}

void dict_record_free_texts(DictRecord* d) {
  if (d == nullptr || d->dr_release == nullptr) return;
  if (d->dr_titles != nullptr) {
    ddl_column_release_texts(d);
    d->dr_release(d->dr_titles);
  }
  d->dr_titles = nullptr;
  d->dr_title_count = 0;
  if (d->dr_default_text != nullptr) d->dr_release(d->dr_default_text);
  d->dr_default_text = nullptr;
  if (d->dr_field_raw != nullptr) d->dr_release(d->dr_field_raw);
  d->dr_field_raw = nullptr;
}

}  // namespace vorn
