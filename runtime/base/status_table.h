// The constant status text table searched by status_message.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

// One row: key = module << 16 | code; text = index into kStatusTexts.
struct StatusTextRow {
  uint32_t key;
  uint16_t text;
};

extern const char* const kStatusTexts[];
// Rows in ascending key order, no key twice.
extern const StatusTextRow kStatusRows[];
extern const std::size_t kStatusRowCount;

}  // namespace vorn
