// The resource tests' sample program: it carries resources of its own
// (res_sample.vres) and prints what it reads of them from its own image,
// one line each, so that a test can compare that with what another process
// reads from its file:
//   string 116: <text>
//   message C0002714: <text formatted with the arguments as insertions>
//   capability: <the words of rcdata 29765>
//   version: <FileVersion> <file version from the fixed information>
//   cursor: <width>x<height> at <hot x>,<hot y>
// Exit code 0, or 1 when something could not be read.
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "platform/base/plat_bytes.h"
#include "platform/res/plat_resource.h"
#include "platform/res/plat_verinfo.h"

using namespace vorn::plat;

int main(int argc, char** argv) {
  ResModule* self = plat_res_self();
  std::string_view text;
  if (!plat_res_string(self, 116, kResLangAny, text)) return 1;
  std::printf("string 116: %.*s\n", static_cast<int>(text.size()), text.data());

  std::vector<MsgArg> args;
  for (int i = 1; i < argc; ++i) args.push_back(MsgArg::of_text(argv[i]));
  std::string message;
  if (!plat_res_format_message(self, 0xC0002714, kResLangAny, args, 512, message)) return 1;
  std::printf("message C0002714: %s\n", message.c_str());

  std::span<const uint8_t> cap;
  if (!plat_res_find(self, kResRcdata, 29765, kResLangAny, cap) || cap.size() != 4) return 1;
  std::printf("capability: %u %u\n", plat_get_le16(cap.data()), plat_get_le16(cap.data() + 2));

  std::span<const uint8_t> block;
  VerFixedInfo fixed;
  std::string file_version;
  if (!plat_res_version(self, kResLangAny, block) || !plat_ver_fixed(block, fixed) ||
      !plat_ver_string(block, "FileVersion", file_version))
    return 1;
  std::printf("version: %s %u.%u.%u.%u\n", file_version.c_str(), fixed.file_ms >> 16, fixed.file_ms & 0xFFFF,
              fixed.file_ls >> 16, fixed.file_ls & 0xFFFF);

  ResPicture cursor;
  if (!plat_res_picture(self, kResCursor, 29997, kResLangAny, cursor)) return 1;
  std::printf("cursor: %ux%u at %u,%u\n", cursor.width, cursor.height, cursor.hot_x, cursor.hot_y);
  return 0;
}
