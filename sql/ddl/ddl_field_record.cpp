// The field record of a dictionary file made from a column record.
#include "sql/ddl/ddl_field_record.h"

#include <algorithm>
#include <cstring>

#include "runtime/base/bytes.h"
#include "sql/dict/dict_layout.h"
#include "storage/schema/vdb_dict.h"

namespace vorn {

namespace {

// Copies the smaller of the two widths, so neither the output field nor the source is overrun;
// output bytes past the copy keep their earlier value, with no terminator or padding added.
void put(uint8_t* out, size_t offset, size_t width, const void* field, size_t field_width) {
  std::memcpy(out + offset, field, std::min(width, field_width));
}

}  // namespace

void ddl_column_to_field_record(const DictRecord* d, uint8_t* out) {
  std::memset(out, 0, kDdRecordSize);
  // A "$" record without raw bytes falls through and is built field by field like an ordinary
  // column.
  if (d->dr_name[0] == '$' && d->dr_field_raw != nullptr) {
    std::memcpy(out, d->dr_field_raw, kDdRecordSize);
    return;
  }
  // strnlen stops at the NUL, so bytes behind it in the source never reach the record: "QTY"
  // copies three bytes and leaves five zero.
  put(out, kDdName, kDdNameWidth, d->dr_name, strnlen(d->dr_name, kDictNameWidth));
  out[kDdType] = static_cast<uint8_t>(d->dr_type);
  // Position and length are already stored as three big-endian bytes, so they need no put_be,
  // unlike the integer fields below.
  std::memcpy(out + kDdPosition, d->dr_position, 3);
  std::memcpy(out + kDdLength, d->dr_length, 3);
  put(out, kDdPicture, kDdPictureWidth, d->dr_picture, kDictPictureWidth);
  put(out, kDdDisplay, kDdDisplayWidth, d->dr_display, kDictDisplayWidth);
  put_be(out + kDdPreval, d->dr_preval, 2);
  put_be(out + kDdPostval, d->dr_postval, 2);
  out[kDdValidateKind] = static_cast<uint8_t>(d->dr_validate_kind);
  put(out, kDdValidateText, kDdValidateWidth, d->dr_validate_list, kDictValidateWidth);
  // One copy spans two adjacent limits; without 'Y' both stay zero.
  if (d->dr_extra16_set == 'Y') put(out, kDdRangeLow, 2 * kDdLimitSize, d->dr_extra16, kDictExtra16Width);
  put_be(out + kDdSequence, d->dr_sequence, 2);
  put(out, kDdPriority, 3, d->dr_priority, kDictPriorityWidth);
  put(out, kDdAlias, kDdNameWidth, d->dr_alias, kDictAliasWidth);
  put(out, kDdDescription, kDdDescriptionWidth, d->dr_title, strnlen(d->dr_title, kDictTitleWidth));
  put(out, kDdSpecial, kDdSpecialWidth, d->dr_special, kDictSpecialWidth);
  out[kDdTotalled] = static_cast<uint8_t>(d->dr_totalled);
  put(out, kDdOccurs, 3, d->dr_occurs, kDictOccursWidth);
  put(out, kDdOverlaps, kDdNameWidth, d->dr_extra22, kDictNameWidth);
  // The offset sits behind the full-width name, however short that name is.
  put(out, kDdOverlapOffset, 2, d->dr_extra22 + kDictNameWidth, 2);
  out[kDdNumericKind] = static_cast<uint8_t>(d->dr_numeric_form);
}

}  // namespace vorn
