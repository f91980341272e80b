// The About box over the program's own resources (its file opened as data),
// the picture-and-link control, and help through the desktop's opener (a
// stand-in "xdg-open" on PATH that writes down what it was asked to open).
#include "tools/hostconsole/about/about.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <span>
#include <string>

#include "platform/proc/plat_process.h"
#include "platform/res/plat_resource.h"
#include "platform/ui/plat_dialog.h"
#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_window.h"
#include "runtime/base/text.h"
#include "testsupport/testsupport.h"
#include "tools/hostconsole/about/help.h"
#include "tools/hostconsole/about/splash.h"
#include "tools/hostconsole/window/viewers.h"

namespace vorn {
namespace {

// Checks the About box, its picture-and-link control and the opening of links and help files
// against the built hostconsole program. The base fixture registers the control classes and opens
// the program as a resource file through a link in a temporary platform root; open() then builds
// the dialog from the program's own template. The derived fixture puts an opener script on PATH
// that appends its argument to a file, so what was opened comes back as text from another process.
// The last test uses neither fixture and runs with no display named.
class About : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(RegisterVornAboutControl(nullptr, 1), 1);
    ASSERT_EQ(RegisterVornDlgControl(nullptr, 1), 1);
    program_ = plat::plat_res_open_file(link());
    ASSERT_NE(program_, nullptr);
  }
  void TearDown() override {
    // The dialog goes before the control classes are unregistered, as its controls belong to them.
    // It is null in tests that never call open().
    if (dialog_ != nullptr) (void)plat::plat_destroy_window(dialog_);
    plat::plat_res_close(program_);
    EXPECT_EQ(RegisterVornDlgControl(nullptr, 0), 1);
    EXPECT_EQ(RegisterVornAboutControl(nullptr, 0), 1);
  }
  // The program's file, reached from the platform root.
  std::string link() {
    const std::filesystem::path dir = std::filesystem::path(root_.path()) / "bin";
    std::filesystem::create_directories(dir);
    // canonical() makes the target absolute, so the link holds wherever the temporary folder lies.
    // Creating a link that already exists throws, so this runs once per test.
    std::filesystem::create_symlink(std::filesystem::canonical(VORN_HOSTCONSOLE), dir / "hostconsole");
    return "/bin/hostconsole";
  }
  void open(const AboutRequest& request) {
    std::span<const uint8_t> tmpl;
    ASSERT_TRUE(plat::plat_res_find(program_, plat::kResDialog, kAboutDialogId, plat::kResLangAny, tmpl));
    // Only the address of request reaches about_dialog_proc, so callers pass a named object that
    // outlives this call.
    dialog_ = plat::plat_create_dialog_indirect(nullptr, tmpl.data(), tmpl.size(), nullptr, about_dialog_proc,
                                                reinterpret_cast<LPARAM>(&request));
    ASSERT_NE(dialog_, nullptr);
  }
  // The link control (id -1 of class WendmoorSplash, not in picture mode).
  HWND link_control() {
    for (HWND w : plat::ui_children(dialog_)) {
      plat::UiWindowInfo info;
      // Id -1 is the usual id for static controls and need not be unique, so the link is found by
      // its class and by having none of the picture styles.
      if (plat::ui_window_info(w, info) && info.class_name == kSplashClass && (info.style & kSplashPictureStyles) == 0)
        return w;
    }
    return nullptr;
  }

  test::TempDir root_{true};
  plat::ResModule* program_ = nullptr;
  HWND dialog_ = nullptr;
};

TEST_F(About, ShowsTheVersionResourcesFields) {
  const AboutRequest request{program_, nullptr, nullptr, nullptr};
  open(request);
  EXPECT_EQ(plat::plat_window_text(dialog_), "About VORN Service Administrator");
  EXPECT_EQ(plat::plat_window_text(plat::plat_get_dlg_item(dialog_, kAboutText)),
            "VORN Service Administrator\r\n\r\nVersion: 4.2.0 (build 1)\r\nCopyright (C) Wendmoor\r\n\r\n"
            "All rights reserved.\r\n\r\nPortions copyright of their authors.\r\n");
  char version[64];
  EXPECT_EQ(version_display_version(program_, version, sizeof version), 1);
  EXPECT_STREQ(version, "4.2.0 (build 1)");
  uint16_t language = 0;
  // Entries count from 1: the first gives code page 1252 as the result and language 1033 (US
  // English) through the pointer. Entries 0 and 2 do not exist and give 0.
  EXPECT_EQ(version_translation(program_, 1, &language), 1252u);
  EXPECT_EQ(language, 1033);
  EXPECT_EQ(version_translation(program_, 2, &language), 0u);
  EXPECT_EQ(version_translation(program_, 0, &language), 0u);
}

TEST_F(About, AModuleWithoutVersionKeepsTheTemplatesTexts) {
  // Only the request lacks a module; open() still takes the template from program_, so the texts
  // seen are the template's own.
  const AboutRequest request{nullptr, nullptr, nullptr, nullptr};
  open(request);
  EXPECT_EQ(plat::plat_window_text(dialog_), "About");
  EXPECT_EQ(plat::plat_window_text(plat::plat_get_dlg_item(dialog_, kAboutText)), "");
}

TEST_F(About, RunsModallyAndCloses) {
  const AboutRequest request{program_, nullptr, nullptr, nullptr};
  EXPECT_EQ(about_run(nullptr, program_, request), 1);
}

TEST_F(About, ThePictureIsCopiedTopLeftOrStretched) {
  const SplashPicture* picture = splash_bitmap_resource(program_, kAboutProgramBitmap);
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->width, 133u);
  const AboutRequest request{program_, picture, nullptr, nullptr};
  open(request);
  HWND control = plat::plat_get_dlg_item(dialog_, kAboutPicture);
  RECT client{};
  ASSERT_TRUE(plat::plat_client_rect(control, client));
  RECT at{};
  // Starts as true so that the check for false below fails unless the call writes it.
  bool stretched = true;
  ASSERT_TRUE(splash_picture_rect(control, at, stretched));
  EXPECT_FALSE(stretched);
  EXPECT_EQ(at.left, 0);
  EXPECT_EQ(at.top, 0);
  EXPECT_EQ(at.right, 133);
  EXPECT_EQ(at.bottom, 140);
  (void)plat::plat_send_message(control, kSplashSetAlign, 0, 0);
  ASSERT_TRUE(splash_picture_rect(control, at, stretched));
  EXPECT_TRUE(stretched);
  // A client rectangle starts at 0,0, so its right and bottom are the size the stretched picture
  // must fill.
  EXPECT_EQ(at.right, client.right);
  EXPECT_EQ(at.bottom, client.bottom);
  (void)plat::plat_send_message(control, kSplashSetAlign, 0, 0x00030003);
  ASSERT_TRUE(splash_picture_rect(control, at, stretched));
  EXPECT_EQ(at.right, client.right);
  // The picture keeps its width of 133 and ends at the right edge, but never starts left of 0: a
  // client 200 wide gives 67, one 100 wide gives 0.
  EXPECT_EQ(at.left, client.right - 133 > 0 ? client.right - 133 : 0);
}

// A stand-in opener on PATH and a desktop to open on.
class AboutOnADesktop : public About {
 protected:
  void SetUp() override {
    // A failed ASSERT in the base only returns from the base; the lines below still run.
    About::SetUp();
    const std::string bin = root_.file("opener");
    std::filesystem::create_directories(bin);
    const std::string script = bin + "/xdg-open";
    // The shell creates the file at the first run and adds a line at each later one: opening
    // /docs/guide.chm adds that path and a newline.
    ASSERT_TRUE(test::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + opened_ + "\"\n"));
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    const char* path = env_get("PATH");
    // The script's folder comes first, so its xdg-open is found before an installed one.
    path_.set((bin + ":" + (path != nullptr ? path : "/usr/bin:/bin")).c_str());
  }
  // What the opener wrote, once it has written a whole line.
  std::string opened() {
    std::string text;
    (void)test::wait_until(
        [&] {
          text = std::filesystem::exists(opened_) ? test::read_file(opened_) : "";
          // The shell creates the file before printf fills it, so an empty file is not yet an
          // answer; the closing newline marks a whole line. After 20 seconds the text so far is
          // returned, and the caller's comparison fails.
          return !text.empty() && text.back() == '\n';
        },
        std::chrono::seconds(20));
    return text;
  }

  // root_ belongs to the base class and is therefore built before this initialiser uses it.
  std::string opened_ = root_.file("opened.txt");
  test::EnvVar display_{"DISPLAY", ":7"};
  test::EnvVar wayland_{"WAYLAND_DISPLAY", nullptr};
  test::EnvVar path_{"PATH", nullptr};
};

TEST_F(AboutOnADesktop, TheLinkIsUnderlinedAndAClickOpensIt) {
  const AboutRequest request{program_, nullptr, nullptr, nullptr};
  open(request);
  HWND link = link_control();
  ASSERT_NE(link, nullptr);
  ASSERT_NE(splash_record(link), nullptr);
  EXPECT_TRUE(splash_record(link)->underlined);
  ASSERT_TRUE(plat::ui_drive_click(link));
  // The link's own text is what gets opened.
  EXPECT_EQ(opened(), plat::plat_window_text(link) + "\n");
  // The opener is reaped once it has ended: no zombie stays.
  EXPECT_TRUE(test::wait_until([] { return test::child_processes(plat::plat_process_current_id(), true).empty(); },
                               std::chrono::seconds(20)));
  // Comes after the wait above, so the empty list of children cannot be owed to this call.
  viewers_end();
}

TEST_F(AboutOnADesktop, HelpFilesOpenByTheirKind) {
  // Room for 260 characters and the ending null.
  char path[261];
  EXPECT_EQ(help_file_resolve("/docs/guide.chm", path, sizeof path, nullptr), kHelpHtml);
  EXPECT_EQ(help_file_resolve("/docs/guide.hlp", path, sizeof path, nullptr), kHelpWin);
  EXPECT_EQ(help_file_resolve("/docs/guide.pdf", path, sizeof path, nullptr), kHelpShell);
  EXPECT_EQ(help_file_resolve("/docs/guide", path, sizeof path, nullptr), kHelpNone);
  // Carries a command for each help system, HH_DISPLAY_TOPIC for HTML Help and HELP_CONTENTS for
  // WinHelp.
  help_show(nullptr, "/docs/guide.chm", HH_DISPLAY_TOPIC, HELP_CONTENTS, 0);
  EXPECT_EQ(opened(), "/docs/guide.chm\n");
  EXPECT_EQ(help_context(nullptr, nullptr, 5), 0);
}

TEST(Help, WithoutADesktopNothingOpens) {
  test::EnvVar display("DISPLAY", nullptr);
  test::EnvVar wayland("WAYLAND_DISPLAY", nullptr);
  char path[261];
  EXPECT_EQ(htmlhelp_entry(), nullptr);
  EXPECT_EQ(help_file_resolve("/docs/guide.chm", path, sizeof path, nullptr), kHelpNone);
  // A .hlp file keeps its kind without a desktop, unlike a .chm file; the failure shows only when
  // winhelp() is called, which returns 0.
  EXPECT_EQ(help_file_resolve("/docs/guide.hlp", path, sizeof path, nullptr), kHelpWin);
  EXPECT_EQ(shell_open("/docs/guide.pdf"), 0);
  // Read straight after shell_open(), before another platform call can replace the error.
  EXPECT_EQ(plat::plat_last_error(), ERROR_NO_ASSOCIATION);
  EXPECT_EQ(winhelp(nullptr, "/docs/guide.hlp", HELP_CONTENTS, 0), 0);
}

}  // namespace
}  // namespace vorn
