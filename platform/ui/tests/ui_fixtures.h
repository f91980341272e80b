// What the window model's tests share: the committed dialog-template
// fixtures of the independent generator (fixtures/gen/dlgtemplates.py).
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vorn::plat {

inline std::vector<uint8_t> ui_fixture(const std::string& name) {
  std::ifstream in(std::string(VORN_UI_FIXTURES) + "/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace vorn::plat
