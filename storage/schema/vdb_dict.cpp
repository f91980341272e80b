// Dictionary entries: release of the heap members a read entry holds.
#include "storage/schema/vdb_dict.h"

namespace vorn {

void dict_record_free_texts(DictRecord* d) {
  if (d == nullptr || d->dr_release == nullptr) return;
  if (d->dr_titles != nullptr) {
    for (int i = 0; i < d->dr_title_count; ++i) d->dr_release(d->dr_titles[i]);
    d->dr_release(d->dr_titles);
  }
  d->dr_titles = nullptr;
  d->dr_title_count = 0;
  if (d->dr_default_text != nullptr) d->dr_release(d->dr_default_text);
  d->dr_default_text = nullptr;
}

}  // namespace vorn
