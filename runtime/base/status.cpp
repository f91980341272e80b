/*
 * Finds the text of a status by binary search over the sorted row table, falling back from the
 * exact code to the module's code-0 row.
 */
#include "runtime/base/status.h"

#include <algorithm>

#include "runtime/base/status_table.h"

namespace vorn {
namespace {

const char* find_row(uint32_t key) {
  const StatusTextRow* end = kStatusRows + kStatusRowCount;
  const StatusTextRow* it =
      std::lower_bound(kStatusRows, end, key, [](const StatusTextRow& r, uint32_t k) { return r.key < k; });
  if (it == end || it->key != key) return nullptr;
  return kStatusTexts[it->text];
}

}  // namespace

const char* status_message(uint32_t module, uint32_t code) {
  module &= 0x3FFFu;
  code &= 0xFFFFu;
  if (module == kStatusModuleNoText) return nullptr;
  if (module == 0) return "Success";
  if (const char* text = find_row((module << 16) | code)) return text;
  // Code 0 was already searched for above, so only other codes retry.
  if (code != 0) return find_row(module << 16);
  return nullptr;
}

}  // namespace vorn
