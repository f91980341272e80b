// Dictionary entries: the empty entry and the release of the heap members a
// read entry holds.
#include "storage/schema/vdb_dict.h"

#include <cstring>

namespace vorn {

void dict_record_clear(DictRecord* d) {
  *d = DictRecord{};
  d->dr_type = ' ';
  d->dr_type_variant = kDictNoVariant;
  std::memset(d->dr_picture, ' ', sizeof d->dr_picture);
  std::memset(d->dr_display, ' ', sizeof d->dr_display);
  d->dr_validate_kind = ' ';
  std::memset(d->dr_validate_list, ' ', sizeof d->dr_validate_list);
  std::memset(d->dr_extra16, ' ', sizeof d->dr_extra16);
  d->dr_extra16_set = ' ';
  std::memset(d->dr_priority, ' ', sizeof d->dr_priority);
  std::memset(d->dr_alias, ' ', sizeof d->dr_alias);
  std::memset(d->dr_special, ' ', sizeof d->dr_special);
  d->dr_totalled = ' ';
  std::memset(d->dr_occurs, ' ', sizeof d->dr_occurs);
  std::memset(d->dr_extra22, ' ', sizeof d->dr_extra22);
  d->dr_numeric_form = ' ';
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
}

}  // namespace vorn
