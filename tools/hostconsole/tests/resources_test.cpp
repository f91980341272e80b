// The console's texts, languages and dialog templates: every string id
// answers its text (or none), the user's locale picks the language as the
// language table says, and every template builds, reads back and makes its
// dialog in every language.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_dlgtemplate.h"
#include "platform/ui/ui_window.h"
#include "testsupport/testsupport.h"
#include "tools/hostconsole/resources/languages.h"
#include "tools/hostconsole/resources/templates.h"
#include "tools/hostconsole/resources/uitext.h"
#include "tools/hostconsole/strings/strings.h"

namespace vorn {
namespace {

// The user's language of a process whose locale settings are the test's.
VORN_TEST_CHILD(language_of_locale) { return language_index(); }

// Walks every id and checks null against the list of ids without a text, so giving an id a text,
// or taking one away, means changing that list too.
TEST(ConsoleStrings, EveryIdAnswersItsTextOrNone) {
  // Ids without a text.
  const int none[] = {115, 174, 178, 179, 180, 181, 182, 183, 184, 185, 186, 187,
                      192, 194, 196, 201, 207, 208, 210, 211, 218, 219, 220};
  int texts = 0;
  for (int id = 0; id < kStringCount; ++id) {
    const bool expect_none = std::find(std::begin(none), std::end(none), id) != std::end(none);
    const char* text = string_get(id);
    EXPECT_EQ(text == nullptr, expect_none) << id;
    if (text != nullptr) {
      ++texts;
      // An id without a text must answer null; an empty string would fail here.
      EXPECT_NE(text[0], '\0') << id;
    }
  }
  // Guards the list itself. The loop only asks whether an id is found in it, so a duplicate entry,
  // or one at or past kStringCount, would pass there but upset this total.
  EXPECT_EQ(texts, kStringCount - static_cast<int>(std::size(none)));
  // Valid ids run from 0 to kStringCount - 1; the ids just outside both ends answer null.
  EXPECT_EQ(string_get(-1), nullptr);
  EXPECT_EQ(string_get(kStringCount), nullptr);
  // Exact texts for a few ids, because the loop above would not notice two texts that changed
  // places.
  const struct {
    int id;
    const char* text;
  } pinned[] = {
      {0, "Unable to open ServicePath key"},
      {73, "Log File (*.LOG)|*.log|Text File (*.TXT)|*.txt|All Files (*.*)|*.*|"},
      {77, "A service called '%1' already exists"},
      {172, "    -L\t\tAcccept local connections only"},
      {177, "-B <part> Send Broadcast message\r\n\tpart=0: signal all partitions\r\n\tpart>0: signal specified "
            "partition\r\n\tpart<0: signal all partitions except <part>"},
      {188, "Cannot find panic file in %1"},
      {226, "Error: %1.\r\n(%2!d!) %3"},
  };
  for (const auto& p : pinned) EXPECT_STREQ(string_get(p.id), p.text) << p.id;
}

TEST(ConsoleStrings, EveryLanguageShowsTheEnglishTextsAndALookupKeepsItsPointer) {
  for (int language = 1; language <= kLanguageCount; ++language) {
    // This compares pointers, not characters: every language has to hand out the very same string
    // as string_get, and null where that answers null.
    for (int id = 0; id < kStringCount; ++id) ASSERT_EQ(string_get_lang(id, language), string_get(id));
  }
  // Languages count from 1, so 0 and kLanguageCount + 1 both lie outside the range.
  EXPECT_EQ(string_get_lang(0, 0), nullptr);
  EXPECT_EQ(string_get_lang(0, kLanguageCount + 1), nullptr);
  EXPECT_EQ(string_text(77), string_text(77));
  // Unlike string_get, string_text answers an empty string for an id without a text, so its result
  // can be used without a null check.
  EXPECT_STREQ(string_text(115), "");
  EXPECT_EQ(text_format(77, {plat::MsgArg::of_text("Telnet")}), "A service called 'Telnet' already exists");
  // The insert %2!d! takes a number argument and prints it in decimal, so 5 becomes "(5)"; %1 and
  // %3 take texts.
  EXPECT_EQ(text_format(226, {plat::MsgArg::of_text("Boom"), plat::MsgArg::of_number(5),
                              plat::MsgArg::of_text("Access is denied.")}),
            "Error: Boom.\r\n(5) Access is denied.");
  char buffer[8];
  // Seven characters and the terminator fill the eight bytes exactly; the returned count leaves
  // the terminator out.
  EXPECT_EQ(string_copy(36, buffer, sizeof buffer), 7u);
  EXPECT_STREQ(buffer, "Hostcon");
  // For an id without a text the buffer is still written, so the earlier "Hostcon" does not remain
  // in it.
  EXPECT_EQ(string_copy(115, buffer, sizeof buffer), 0u);
  EXPECT_STREQ(buffer, "");
}

TEST(ConsoleLanguages, TheTableAndItsTags) {
  size_t count = 0;
  const LanguageRow* rows = language_table(&count);
  ASSERT_EQ(count, kLanguageRows);
  EXPECT_STREQ(rows[0].tag, "en-GB");
  EXPECT_STREQ(rows[25].tag, "nb-NO");
  // A language is found by the index field of its row, not by its place in the table: place 25
  // holds a row, yet language 25 does not exist.
  for (int index = 1; index <= kLanguageCount; ++index) {
    const LanguageRow* row = language_row(index);
    ASSERT_NE(row, nullptr) << index;
    EXPECT_EQ(row->index, index);
  }
  EXPECT_EQ(language_row(25), nullptr);
  EXPECT_EQ(language_by_tag("zh-HK"), 13);
  // Tags match without regard to case.
  EXPECT_EQ(language_by_tag("EN-us"), 9);
  // The plain lookup reports an unknown tag as 0, which is no language; the default variant turns
  // that into language 1.
  EXPECT_EQ(language_by_tag("xx-XX"), 0);
  EXPECT_EQ(language_by_tag_default("xx-XX"), 1);
  EXPECT_EQ(language_row_by_tag("pl-PL")->code_page, 1250);
}

// The codeset after "." and the modifier after "@" do not affect the result. A region without its
// own entry falls back to its language, as de_AT gives 2, but zh_SG gives 14 where plain zh gives
// 13. Unknown, empty and null locales give 1.
TEST(ConsoleLanguages, TheLocaleChoosesTheLanguage) {
  const struct {
    const char* locale;
    int index;
  } cases[] = {
      {"de_DE.UTF-8", 2}, {"de_AT", 2},        {"en_US.UTF-8", 9}, {"en_GB", 1},  {"en_AU.UTF-8", 1},
      {"zh_TW.Big5", 13}, {"zh_HK", 13},       {"zh_CN.GB2312", 14}, {"zh_SG", 14}, {"zh", 13},
      {"pt_BR", 6},       {"nb_NO.UTF-8", 24}, {"no_NO", 24},      {"sv_SE@euro", 22}, {"ja_JP.eucJP", 12},
      {"C", 1},           {"POSIX", 1},        {"", 1},            {"xx_YY", 1},  {nullptr, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(language_index_for_locale(c.locale), c.index) << (c.locale ? c.locale : "null");
}

// Each case sets the three variables and then starts a child, whose exit status brings back its
// language_index(). An empty variable counts as unset: with "", "" and "it_IT" the answer is 5,
// from LANG.
TEST(ConsoleLanguages, LcAllComesBeforeLcMessagesBeforeLang) {
  const struct {
    const char* all;
    const char* messages;
    const char* lang;
    int index;
  } cases[] = {
      {"fr_FR", "de_DE", "it_IT", 3},
      {nullptr, "de_DE", "it_IT", 2},
      {"", "", "it_IT", 5},
      {nullptr, nullptr, nullptr, 1},
  };
  for (const auto& c : cases) {
    test::EnvVar all("LC_ALL", c.all);
    test::EnvVar messages("LC_MESSAGES", c.messages);
    test::EnvVar lang("LANG", c.lang);
    test::Child child = test::spawn_child("language_of_locale");
    EXPECT_EQ(child.wait(), c.index);
  }
}

// Returning 1 for WM_INITDIALOG lets the dialog manager set the initial focus; 0 leaves every
// other message to the default handling.
INT_PTR quiet_proc(HWND, UINT message, WPARAM, LPARAM) { return message == WM_INITDIALOG ? 1 : 0; }

TEST(ConsoleTemplates, EveryTemplateBuildsReadsBackAndMakesItsDialogInEveryLanguage) {
  HWND owner = plat::plat_create_window(0, "#32770", "owner", WS_POPUP, 0, 0, 800, 600, nullptr, nullptr, nullptr,
                                        nullptr);
  ASSERT_NE(owner, nullptr);
  for (int number = 0; number <= 9; ++number) {
    const DialogDescriptor* d = dialog_descriptor(number);
    // Number 6 is treated like the numbers outside the range: it has no descriptor, and showing it
    // returns 0.
    if (number < kTemplateFirst || number > kTemplateLast || number == 6) {
      EXPECT_EQ(d, nullptr) << number;
      EXPECT_EQ(dialog_template_show(nullptr, number, owner, quiet_proc, 0, 0, 0), 0);
      continue;
    }
    ASSERT_NE(d, nullptr) << number;
    // Language 1 is the baseline for the byte comparison below; a font size of 0 keeps the
    // descriptor's own size.
    const std::vector<uint8_t> english = dialog_template_build(d, 1, 0);
    for (int language = 1; language <= kLanguageCount; ++language) {
      SCOPED_TRACE("template " + std::to_string(number) + " language " + std::to_string(language));
      const std::vector<uint8_t> bytes = dialog_template_build(d, language, 0);
      EXPECT_EQ(bytes, english) << "every language keeps the English texts and geometry";
      plat::DlgTemplate t;
      ASSERT_EQ(plat::dlg_template_parse(bytes.data(), bytes.size(), t), plat::DlgStatus::Ok);
      // The builder adds DS_SETFONT, the style bit that says a point size and face name follow in
      // the template header.
      EXPECT_EQ(t.style, d->style | DS_SETFONT);
      EXPECT_EQ(t.ex_style, d->ex_style);
      EXPECT_EQ(t.cx, d->cx);
      EXPECT_EQ(t.cy, d->cy);
      EXPECT_TRUE(t.has_font);
      EXPECT_EQ(t.point_size, 8);
      EXPECT_EQ(t.face, "MS Shell Dlg");
      const char* title = string_get(d->title);
      EXPECT_EQ(t.title, title == nullptr ? "" : title);
      // This has to stop the test on a mismatch, since the loop below indexes the parsed items by
      // the descriptor's count.
      ASSERT_EQ(t.items.size(), d->item_count);
      for (size_t i = 0; i < d->item_count; ++i) {
        EXPECT_EQ(t.items[i].id, d->items[i].id);
        EXPECT_EQ(t.items[i].style, d->items[i].style | WS_VISIBLE);
        EXPECT_EQ(t.items[i].cls.text, d->items[i].cls);
        // A negative title means the control has no text. That case and an id whose text is null
        // both read back as kind None, whereas a dialog's own missing title reads back as an empty
        // string.
        const char* text = d->items[i].title < 0 ? nullptr : string_get(d->items[i].title);
        EXPECT_EQ(t.items[i].title.kind == plat::DlgNameOrd::Kind::None, text == nullptr);
        if (text != nullptr) {
          EXPECT_EQ(t.items[i].title.text, text);
        }
      }
    }
    // The dialog is made from it, with every control.
    HWND dialog = dialog_create(nullptr, number, owner, quiet_proc);
    ASSERT_NE(dialog, nullptr) << number << " " << plat::dlg_status_text(plat::plat_dialog_template_error());
    for (size_t i = 0; i < d->item_count; ++i) {
      EXPECT_NE(plat::plat_get_dlg_item(dialog, d->items[i].id), nullptr) << number << " " << d->items[i].id;
    }
    EXPECT_TRUE(plat::plat_destroy_window(dialog));
  }
  // A caller's font size replaces the descriptor's.
  plat::DlgTemplate t;
  const std::vector<uint8_t> big = dialog_template_build(dialog_descriptor(kTemplateMainWindow), 1, 12);
  ASSERT_EQ(plat::dlg_template_parse(big.data(), big.size(), t), plat::DlgStatus::Ok);
  EXPECT_EQ(t.point_size, 12);
  EXPECT_EQ(t.title, "VORN Service Administrator");
  // The owner goes last, because every dialog above was created with it as owner.
  EXPECT_TRUE(plat::plat_destroy_window(owner));
}

}  // namespace
}  // namespace vorn
