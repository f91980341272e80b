// What the window model's tests share: the committed dialog-template
// fixtures of the independent generator (fixtures/gen/dlgtemplates.py), and
// the items of templates that tests build in code.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/ui/ui_dlgtemplate.h"
#include "platform/ui/ui_types.h"

namespace vorn::plat {

inline std::vector<uint8_t> ui_fixture(const std::string& name) {
  std::ifstream in(std::string(VORN_UI_FIXTURES) + "/" + name, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A visible control of class cls with id, text (empty: none), position and
// size in dialog units, and style.
inline DlgItem ui_fixture_control(uint32_t id, const char* cls, const char* text, int16_t x, int16_t y, int16_t cx,
                                  int16_t cy, uint32_t style) {
  DlgItem it;
  it.id = id;
  it.cls = {DlgNameOrd::Kind::Text, 0, cls};
  it.title = text[0] != '\0' ? DlgNameOrd{DlgNameOrd::Kind::Text, 0, text} : DlgNameOrd{};
  it.x = x;
  it.y = y;
  it.cx = cx;
  it.cy = cy;
  it.style = style | WS_VISIBLE;
  return it;
}

}  // namespace vorn::plat
