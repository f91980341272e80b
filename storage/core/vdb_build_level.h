// One level of index nodes while a bulk build lays out a tree bottom-up,
// shared by the builders of both formats.
#pragma once

#include <cstdint>

namespace vorn {

// Levels of index nodes a bulk build can hold; level 0 lies just above the
// leaves.
inline constexpr uint32_t kBuildLevels = 20;

// One level under construction: its node buffer (null: the level has no node
// yet), the write position inside it and the node's block or page number.
struct BuildLevel {
  uint8_t* node;
  uint32_t position;
  uint32_t block;
};

}  // namespace vorn
