// The Open and Save As dialogs answered from the script: chosen paths and
// what the record gets back, the flags' checks with their message boxes, a
// hook in the shape of a folder chooser, and the failures.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/ui/plat_dialog.h"
#include "platform/ui/ui_controls.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_driver.h"
#include "platform/ui/ui_filedlg.h"
#include "platform/ui/ui_message.h"
#include "platform/ui/ui_window.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

// Runs the file dialogs without a user: a test lays out a small folder tree, fills an
// OPENFILENAMEA through Ofn, sets a script of answers and then makes the call. The script has to
// be in place before the call, because the dialog and the message boxes it raises take their
// answers from it. Afterwards the tests compare the path written into the record, the extended
// error and the boxes found in the event log.
const char kFilter[] = "Log File (*.LOG)\0*.log\0Text File (*.TXT)\0*.txt\0All Files (*.*)\0*.*\0";

// The dialogs name these folders /logs and /panic, without the temporary directory's own path.
struct Folders {
  Folders() {
    std::filesystem::create_directories(root.file("logs"));
    std::filesystem::create_directories(root.file("panic"));
    for (const char* f : {"logs/a.log", "logs/b.txt", "logs/Event.LOG"}) std::ofstream(root.file(f)) << "x";
  }
  test::TempDir root{true};
};

// The destructor drops the script even when an ASSERT leaves the test early, so no answers are
// left over for the next test.
struct ScriptScope {
  explicit ScriptScope(const std::string& s) { plat_dialog_script_set(s); }
  ~ScriptScope() { plat_dialog_script_reset(); }
};

// The record points into this object's own arrays, so the object has to outlive the dialog call,
// and a copy would still write to the original's buffers.
struct Ofn {
  Ofn(uint32_t flags, const char* dir, uint32_t max = sizeof file) {
    ofn.lStructSize = sizeof ofn;
    // Pairs of label and pattern, each ended by a NUL; the literal's own terminator adds the
    // second NUL that closes the list.
    ofn.lpstrFilter = kFilter;
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file;
    ofn.nMaxFile = max;
    ofn.lpstrFileTitle = title;
    ofn.nMaxFileTitle = sizeof title;
    ofn.lpstrInitialDir = dir;
    ofn.Flags = flags;
  }
  OPENFILENAMEA ofn{};
  char file[260] = {};
  char title[64] = {};
};

std::vector<std::string> boxes(const std::vector<UiEvent>& log) {
  std::vector<std::string> out;
  // The text up to the first newline is dropped and the answer's id appended, so a No gives a
  // string ending in "=7". Without a newline, npos + 1 wraps to 0 and the whole text is kept.
  for (const UiEvent& e : log)
    if (e.kind == UiEvent::Kind::MessageBox)
      out.push_back(e.text.substr(e.text.find('\n') + 1) + "=" + std::to_string(e.answer));
  return out;
}

TEST(FileDialog, APathEntryIsTypedAndOpened) {
  Folders f;
  Ofn o(OFN_HIDEREADONLY | OFN_FILEMUSTEXIST, "/logs");
  ScriptScope script("/logs/a.log");
  ASSERT_TRUE(plat_get_open_file_name(o.ofn));
  EXPECT_EQ(std::string(o.file), "/logs/a.log");
  // In "/logs/a.log" the name starts after the second slash, at index 6, and the extension after
  // the dot, at index 8.
  EXPECT_EQ(o.ofn.nFileOffset, 6);
  EXPECT_EQ(o.ofn.nFileExtension, 8);
  EXPECT_EQ(std::string(o.title), "a.log");
  EXPECT_EQ(o.ofn.nFilterIndex, 1u);
  EXPECT_EQ(plat_comm_dlg_error(), 0u);
}

TEST(FileDialog, StepsChooseATypeAndAListedFile) {
  Folders f;
  Ofn o(OFN_HIDEREADONLY, "/logs");
  // Text files only: the list shows b.txt alone; choosing it fills the name.
  ScriptScope script("select:1136:1;select:1120:0;1");
  ASSERT_TRUE(plat_get_open_file_name(o.ofn));
  EXPECT_EQ(std::string(o.file), "/logs/b.txt");
  // The script's select step counts from 0 and nFilterIndex from 1, so item 1 of the type box
  // comes back as 2.
  EXPECT_EQ(o.ofn.nFilterIndex, 2u);
}

TEST(FileDialog, ChecksAskTheirQuestionsAndKeepTheDialogOpen) {
  Folders f;
  struct Row {
    bool save;
    uint32_t flags;
    // Commas part the answers for the dialog and its boxes, semicolons the steps within one
    // answer: in "/logs/a.log,7" the path goes to the dialog and 7, No, to the first box.
    const char* script;
    bool chosen;
    const char* file;
    std::vector<std::string> boxes;
  } rows[] = {
      // A missing file: told twice (the script's OK, then the default OK),
      // then the default answer's Cancel.
      {false,
       OFN_FILEMUSTEXIST,
       "/logs/none.log",
       false,
       "",
       {"File not found.\nCheck the file name and try again.=1",
        "File not found.\nCheck the file name and try again.=1"}},
      {false,
       OFN_PATHMUSTEXIST,
       "/nowhere/x.log",
       false,
       "",
       {"Path does not exist.\nCheck the path and try again.=1",
        "Path does not exist.\nCheck the path and try again.=1"}},
      // Replacing: No, then the default button asks again and Yes replaces.
      {true,
       OFN_OVERWRITEPROMPT,
       "/logs/a.log,7",
       true,
       "/logs/a.log",
       {"already exists.\nDo you want to replace it?=7", "already exists.\nDo you want to replace it?=6"}},
      {false,
       OFN_CREATEPROMPT,
       "/logs/new.log,6",
       true,
       "/logs/new.log",
       {"This file does not exist.\nDo you want to create it?=6"}},
      // A folder name opens the folder; the default extension is added.
      {true, 0, "folder:/panic;text:1152:report;1", true, "/panic/report.log", {}},
      {true, 0, "text:1152:/panic;1;text:1152:report;1", true, "/panic/report.log", {}},
  };
  for (const Row& r : rows) {
    Ofn o(r.flags | OFN_HIDEREADONLY, "/logs");
    o.ofn.lpstrDefExt = "log";
    ScriptScope script(r.script);
    ui_log_start();
    bool chosen = r.save ? plat_get_save_file_name(o.ofn) : plat_get_open_file_name(o.ofn);
    std::vector<UiEvent> log = ui_log_take();
    ui_log_stop();
    EXPECT_EQ(chosen, r.chosen) << r.script;
    EXPECT_EQ(std::string(o.file), r.file) << r.script;
    EXPECT_EQ(boxes(log), r.boxes) << r.script;
  }
}

TEST(FileDialog, FailuresAreToldByTheExtendedError) {
  Folders f;
  Ofn small(0, "/logs", 5);
  ScriptScope script("/logs/a.log");
  EXPECT_FALSE(plat_get_open_file_name(small.ofn));
  EXPECT_EQ(plat_comm_dlg_error(), FNERR_BUFFERTOOSMALL);
  // The first two bytes carry the size needed, low byte first: 11 characters and the NUL make 12.
  // The casts keep a byte of 0x80 or more from turning negative.
  EXPECT_EQ(static_cast<unsigned char>(small.file[0]) | (static_cast<unsigned char>(small.file[1]) << 8), 12);
  Ofn bad(0, "/logs");
  bad.ofn.lStructSize = 76;
  EXPECT_FALSE(plat_get_open_file_name(bad.ofn));
  EXPECT_EQ(plat_comm_dlg_error(), CDERR_STRUCTSIZE);
  Ofn no_hook(OFN_ENABLEHOOK | OFN_EXPLORER, "/logs");
  EXPECT_FALSE(plat_get_open_file_name(no_hook.ofn));
  EXPECT_EQ(plat_comm_dlg_error(), CDERR_NOHOOK);
  // Cancelled: no error.
  Ofn cancel(0, "/logs");
  // This replaces the script set above; 2 is IDCANCEL. The 0 expected below also shows that the
  // earlier CDERR_NOHOOK does not linger.
  ScriptScope cancelled("2");
  EXPECT_FALSE(plat_get_open_file_name(cancel.ofn));
  EXPECT_EQ(plat_comm_dlg_error(), 0u);
}

// A folder chooser's hook, in the shape of the console's panic-directory
// hook: it relabels the dialog, keeps the open folder in the name field, and
// offers to create a folder that does not exist.
struct Chooser {
  std::string chosen;
  std::string created;
  bool labels_ok = false;
  const test::TempDir* root = nullptr;
};
// The hook is a plain function with no context argument of its own, so each row points this at its
// local Chooser before opening the dialog.
Chooser* g_chooser = nullptr;

UINT_PTR chooser_hook(HWND hook, UINT m, WPARAM /*wp*/, LPARAM lp) {
  // The hook's window is a child of the dialog, so control messages go to the parent, while
  // DWLP_MSGRESULT is set on the hook's own window.
  HWND dlg = plat_get_parent(hook);
  if (m == WM_INITDIALOG) {
    plat_send_message(dlg, CDM_SETCONTROLTEXT, stc3, reinterpret_cast<LPARAM>("Directory:"));
    plat_send_message(dlg, CDM_SETCONTROLTEXT, IDOK, reinterpret_cast<LPARAM>("Select"));
    plat_send_message(dlg, CDM_HIDECONTROL, stc2, 0);
    plat_send_message(dlg, CDM_HIDECONTROL, cmb1, 0);
    return 0;
  }
  if (m != WM_NOTIFY) return 0;
  auto* nm = reinterpret_cast<OFNOTIFYA*>(lp);
  char path[260] = {};
  switch (nm->hdr.code) {
    case CDN_FOLDERCHANGE:
    case CDN_SELCHANGE:
      plat_send_message(dlg, CDM_GETFOLDERPATH, sizeof path, reinterpret_cast<LPARAM>(path));
      // Writing the folder into the name field makes OK take the folder itself, which CDN_FILEOK
      // then reads back with CDM_GETFILEPATH.
      plat_send_message(dlg, CDM_SETCONTROLTEXT, edt1, reinterpret_cast<LPARAM>(path));
      plat_set_window_long(hook, DWLP_MSGRESULT, 1);
      return 1;
    case CDN_FILEOK: {
      // The labels are read while the dialog is still open, and before the question, so a row that
      // answers No sets this too.
      g_chooser->labels_ok = plat_window_text(plat_get_dlg_item(dlg, stc3)) == "Directory:" &&
                             plat_window_text(plat_get_dlg_item(dlg, IDOK)) == "Select" &&
                             !plat_is_window_visible(plat_get_dlg_item(dlg, stc2)) &&
                             !plat_is_window_visible(plat_get_dlg_item(dlg, cmb1));
      plat_send_message(dlg, CDM_GETFILEPATH, sizeof path, reinterpret_cast<LPARAM>(path));
      // path + 1 skips the leading slash, so "/panic/new" becomes panic/new below the temporary
      // root.
      std::string native = g_chooser->root->file(path + 1);
      if (!std::filesystem::exists(native)) {
        std::string q = std::string("Create directory ") + path + " ?";
        if (plat_message_box(dlg, q.c_str(), "Create Directory", MB_YESNO) != IDYES) {
          // A nonzero result keeps the dialog open, so after a No the third row's step 2 can still
          // cancel it, with chosen and created left empty.
          plat_set_window_long(hook, DWLP_MSGRESULT, 1);
          return 1;
        }
        std::filesystem::create_directories(native);
        g_chooser->created = path;
      }
      g_chooser->chosen = path;
      return 0;
    }
    default:
      return 0;
  }
}

TEST(FileDialog, AHookChoosesAFolder) {
  Folders f;
  struct Row {
    const char* script;
    bool chosen;
    const char* path;
    const char* created;
  } rows[] = {
      {"folder:/panic;1", true, "/panic", ""},
      {"folder:/panic;text:1152:/panic/new;1,6", true, "/panic/new", "/panic/new"},
      {"folder:/panic;text:1152:/panic/other;1;2,7", false, "", ""},
  };
  for (const Row& r : rows) {
    Chooser c;
    c.root = &f.root;
    g_chooser = &c;
    Ofn o(OFN_EXPLORER | OFN_ENABLEHOOK | OFN_NOVALIDATE | OFN_HIDEREADONLY | OFN_SHAREAWARE, "/logs");
    o.ofn.lpfnHook = chooser_hook;
    o.ofn.lpstrTitle = "Select panic file directory";
    ScriptScope script(r.script);
    EXPECT_EQ(plat_get_open_file_name(o.ofn), r.chosen) << r.script;
    EXPECT_EQ(c.chosen, r.path) << r.script;
    EXPECT_EQ(c.created, r.created) << r.script;
    EXPECT_TRUE(c.labels_ok) << r.script;
    EXPECT_EQ(std::filesystem::exists(f.root.file("panic/other")), false);
  }
}

}  // namespace
}  // namespace vorn::plat
