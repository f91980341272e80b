// The headless model's message-box answers: the script's entries in order,
// then the default button.

#include <gtest/gtest.h>

#include <vector>

#include "platform/ui/plat_dialog.h"
#include "testsupport/testsupport.h"

namespace vorn::plat {
namespace {

TEST(DialogScript, EntriesAnswerBoxesInOrderThenTheDefaultButton) {
  struct Row {
    const char* script;        // null: no setting
    std::vector<int> answers;  // for four boxes whose default is 1
  } rows[] = {
      {nullptr, {1, 1, 1, 1}},
      {"", {1, 1, 1, 1}},
      {"2", {2, 1, 1, 1}},
      {"none,7,,1024", {kPlatDialogNoAnswer, 7, 1, 1024}},
      {"x,0,65536,-3", {1, 1, 1, 1}},  // malformed or out of range: the default
      {"65535,6", {65535, 6, 1, 1}},
  };
  for (const Row& r : rows) {
    test::EnvVar script("VORN_DIALOG_SCRIPT", r.script);
    plat_dialog_script_reset();
    std::vector<int> got;
    for (int i = 0; i < 4; ++i) got.push_back(plat_dialog_answer(1));
    EXPECT_EQ(got, r.answers) << (r.script != nullptr ? r.script : "(unset)");
  }
  plat_dialog_script_reset();
}

}  // namespace
}  // namespace vorn::plat
