// The sample program's file read as data by another process: its messages,
// strings, capability word, version block, icon, and the About dialog's
// template as the window model reads it.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/plat_error.h"
#include "platform/res/plat_resource.h"
#include "platform/res/plat_verinfo.h"
#include "platform/res/tests/res_modules.h"
#include "platform/ui/ui_dlgtemplate.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

TEST(ResourceSampleFile, AnotherProcessReadsTheProgramsFile) {
  // The program's file is read as a data file, from under the root like any
  // program the system names by path.
  test::TempDir root(true);
  ASSERT_EQ(::mkdir(root.file("bin").c_str(), 0755), 0);
  ASSERT_TRUE(test::write_file(root.file("bin/session"), test::read_file(VORN_RES_SAMPLE)));
  ModulePtr owner(plat_res_open_file("C:\\bin\\session"));
  ResModule* m = owner.get();
  ASSERT_NE(m, nullptr) << plat_last_error();

  std::vector<MsgArg> args;
  for (const char* s : kSampleInsertions) args.push_back(MsgArg::of_text(s));
  std::string text;
  ASSERT_TRUE(plat_res_format_message(m, 0xC0002714, kResLangAny, args, 512, text)) << plat_last_error();
  EXPECT_EQ(text, kSampleMessage);
  EXPECT_FALSE(plat_res_format_message(m, 0xC0002714, kResLangAny, args, 40, text));
  EXPECT_EQ(plat_last_error(), ERROR_INSUFFICIENT_BUFFER);
  ASSERT_TRUE(plat_res_format_message(m, 0xC0002722, kResLangAny, args, 512, text));
  EXPECT_EQ(text, "Service Svc\r\n\r\nUnable to start monitor thread, error \r\n");
  ASSERT_TRUE(plat_res_format_message(m, 3, kResLangAny, args, 512, text));
  EXPECT_EQ(text, "User\r\n");

  std::string_view pattern;
  ASSERT_TRUE(plat_res_string(m, 226, kResLangAny, pattern));
  const MsgArg error_args[] = {MsgArg::of_text("Access denied"), MsgArg::of_number(5), MsgArg::of_text("open")};
  ASSERT_TRUE(plat_msg_format(pattern, error_args, 1024, text));
  EXPECT_EQ(text, "Error: Access denied.\r\n(5) open");

  // The capability word: socket as it is, login requested.
  std::span<const uint8_t> cap;
  ASSERT_TRUE(plat_res_find(m, kResRcdata, 29765, kResLangAny, cap));
  EXPECT_EQ(text_of(cap), std::string("\x01\x00\x01\x00", 4));

  std::span<const uint8_t> block;
  ASSERT_TRUE(plat_res_version(m, kResLangAny, block));
  const struct {
    const char* name;
    const char* want;
  } values[] = {{"CompanyName", "Wendmoor"},
                {"FileDescription", "Resource sample"},
                {"FileVersion", "4.2.0.17"},
                {"DisplayVersion", "4.2 (17)"},
                {"LegalCopyright", "Copyright Wendmoor"}};
  for (const auto& v : values) {
    ASSERT_TRUE(plat_ver_string(block, v.name, text)) << v.name;
    EXPECT_EQ(text, v.want);
  }
  VerFixedInfo fixed;
  ASSERT_TRUE(plat_ver_fixed(block, fixed));
  EXPECT_EQ(fixed.file_ms, 0x00040002u);
  EXPECT_EQ(fixed.file_ls, 0x00000011u);
  EXPECT_EQ(fixed.type, 1u);

  ResPicture icon;
  ASSERT_TRUE(plat_res_picture(m, kResIcon, 1, kResLangAny, icon));
  EXPECT_EQ(icon.width, 2u);

  // The About dialog's template, as the window model reads it.
  std::span<const uint8_t> dialog;
  ASSERT_TRUE(plat_res_find(m, kResDialog, 29999, kResLangAny, dialog));
  DlgTemplate about;
  ASSERT_EQ(dlg_template_parse(dialog.data(), dialog.size(), about), DlgStatus::Ok);
  EXPECT_EQ(about.cls.text, "WendmoorAbout");
  EXPECT_EQ(about.title, "About");
}

}  // namespace
}  // namespace vorn::plat
