// The language table and the choice of the process's language.
#include "tools/hostconsole/resources/languages.h"

#include <atomic>
#include <cstring>
#include <string>

#include "runtime/base/text.h"

namespace vorn {
namespace {

// clang-format off
constexpr LanguageRow kLanguages[kLanguageRows] = {
    { 1, 0x09, 2,               1252, "English_UK",          "en-GB"},
    { 2, 0x07, kLanguageAnySub, 1252, "German",              "de-DE"},
    { 3, 0x0C, kLanguageAnySub, 1252, "French",              "fr-FR"},
    { 4, 0x0A, kLanguageAnySub, 1252, "Spanish",             "es-ES"},
    { 5, 0x10, kLanguageAnySub, 1252, "Italian",             "it-IT"},
    { 6, 0x16, kLanguageAnySub, 1252, "Portuguese",          "pt-PT"},
    { 7, 0x13, kLanguageAnySub, 1252, "Dutch",               "nl-NL"},
    { 8, 0x15, kLanguageAnySub, 1250, "Polish",              "pl-PL"},
    { 9, 0x09, 1,               1252, "English_US",          "en-US"},
    {10, 0x12, kLanguageAnySub,  949, "Korean",              "ko-KR"},
    {11, 0x0E, kLanguageAnySub, 1250, "Hungarian",           "hu-HU"},
    {12, 0x11, kLanguageAnySub,  932, "Japanese",            "ja-JP"},
    {13, 0x04, 1,                950, "Chinese_Traditional", "zh-TW"},
    {13, 0x04, 3,                950, "Chinese_Traditional", "zh-HK"},
    {14, 0x04, 2,                936, "Chinese_Simplified",  "zh-CN"},
    {14, 0x04, 4,                936, "Chinese_Simplified",  "zh-SG"},
    {15, 0x1F, kLanguageAnySub, 1254, "Turkish",             "tr-TR"},
    {16, 0x1E, kLanguageAnySub,  874, "Thai",                "th-TH"},
    {17, 0x19, kLanguageAnySub, 1251, "Cyrillic",            "ru-RU"},
    {18, 0x08, kLanguageAnySub, 1253, "Greek",               "el-GR"},
    {19, 0x01, kLanguageAnySub, 1256, "Arabic",              "ar-AA"},
    {20, 0x26, kLanguageAnySub, 1257, "Baltic",              "lv-LV"},
    {21, 0x2A, kLanguageAnySub, 1258, "Vietnamese",          "vi-VN"},
    {22, 0x1D, kLanguageAnySub, 1252, "Swedish",             "sv-SE"},
    {23, 0x06, kLanguageAnySub, 1252, "Danish",              "da-DK"},
    {24, 0x14, kLanguageAnySub, 1252, "Norwegian",           "nb-NO"},
};

// A locale's language code as a primary language id.
struct LocaleLanguage {
  const char* code;
  int primary;
};
// Several codes may share one id: nb, nn and no all mean 0x14. A code missing here makes
// language_index_for_locale answer English_UK.
constexpr LocaleLanguage kLocaleLanguages[] = {
    {"ar", 0x01}, {"zh", 0x04}, {"da", 0x06}, {"de", 0x07}, {"el", 0x08}, {"en", 0x09}, {"es", 0x0A},
    {"fr", 0x0C}, {"hu", 0x0E}, {"it", 0x10}, {"ja", 0x11}, {"ko", 0x12}, {"nl", 0x13}, {"nb", 0x14},
    {"nn", 0x14}, {"no", 0x14}, {"pl", 0x15}, {"pt", 0x16}, {"ru", 0x19}, {"sv", 0x1D}, {"th", 0x1E},
    {"tr", 0x1F}, {"lv", 0x26}, {"vi", 0x2A},
};

// The sublanguages a locale's country names, for the languages whose rows
// tell them apart; every other country is the default sublanguage (1).
struct LocaleCountry {
  int primary;
  const char* country;
  int sub;
};
// Only English and Chinese appear, the two languages whose rows in kLanguages name a sublanguage.
// For the others the country makes no difference, since their rows take any.
constexpr LocaleCountry kLocaleCountries[] = {
    {0x09, "US", 1}, {0x09, "GB", 2}, {0x09, "AU", 3}, {0x09, "CA", 4}, {0x04, "TW", 1},
    {0x04, "CN", 2}, {0x04, "HK", 3}, {0x04, "SG", 4}, {0x04, "MO", 5},
};
// clang-format on

constexpr int kSubDefault = 1;
// Lies outside the valid indexes, which start at 1, so it cannot be mistaken for a language.
constexpr int kUnset = -1;

std::atomic<int> g_choice{kUnset};        // the language in use, fixed once
std::atomic<int> g_user_language{kUnset};  // the user's language

}  // namespace

const LanguageRow* language_table(size_t* count) {
  // The count is optional; a caller that passes null still gets the table.
  if (count != nullptr) *count = kLanguageRows;
  return kLanguages;
}

const LanguageRow* language_row(int index) {
  // Indexes 13 and 14 have two rows each, so the order of the table decides: 13 gives the zh-TW
  // row, not zh-HK.
  for (const LanguageRow& row : kLanguages) {
    if (row.index == index) return &row;
  }
  return nullptr;
}

const LanguageRow* language_row_by_tag(const char* tag) {
  if (tag == nullptr) return nullptr;
  for (const LanguageRow& row : kLanguages) {
    if (text_casecmp(row.tag, tag) == 0) return &row;
  }
  return nullptr;
}

int language_by_tag(const char* tag) {
  const LanguageRow* row = language_row_by_tag(tag);
  // 0 is free to mean not found, because the indexes start at 1.
  return row == nullptr ? 0 : row->index;
}

int language_by_tag_default(const char* tag) {
  const int index = language_by_tag(tag);
  return index == 0 ? kLanguageEnglishUk : index;
}

int language_index_for(int primary, int sub) {
  int any = 0;
  for (const LanguageRow& row : kLanguages) {
    if (row.primary != primary) continue;
    if (row.sub == sub) return row.index;
    // Kept but not returned yet, as an exact row further down would still win.
    if (row.sub == kLanguageAnySub) any = row.index;
  }
  // English has no row for any sublanguage, so en_AU (sublanguage 3) matches nothing and gets 1,
  // while de_AT falls back on the German row and gets 2.
  return any != 0 ? any : kLanguageEnglishUk;
}

// For "en_GB.UTF-8" the language is "en" (0x09) and the country "GB" (2), which is row 1. A plain
// "en" has no country, keeps sublanguage 1 and gives 9.
int language_index_for_locale(const char* locale) {
  if (locale == nullptr) return kLanguageEnglishUk;
  // "ll_CC.codeset@modifier": the language up to '_', '.', '@' or the end;
  // the country after '_' up to '.' or '@'.
  const std::string text(locale);
  const size_t language_end = text.find_first_of("_.@");
  const std::string language = text.substr(0, language_end);
  std::string country;
  // Only '_' introduces a country; in "de.UTF-8" or "de@euro" it stays empty.
  if (language_end != std::string::npos && text[language_end] == '_') {
    const size_t country_end = text.find_first_of(".@", language_end + 1);
    // In "de_DE.UTF-8" the separators are at 2 and 5, so the country has 5 - 2 - 1 = 2 characters.
    country = text.substr(language_end + 1, country_end == std::string::npos ? std::string::npos
                                                                                : country_end - language_end - 1);
  }
  int primary = 0;
  for (const LocaleLanguage& l : kLocaleLanguages) {
    if (text_casecmp(l.code, language.c_str()) == 0) primary = l.primary;
  }
  // "C" and "POSIX" end here, as neither is a known language code.
  if (primary == 0) return kLanguageEnglishUk;
  int sub = kSubDefault;
  for (const LocaleCountry& c : kLocaleCountries) {
    if (c.primary == primary && text_casecmp(c.country, country.c_str()) == 0) sub = c.sub;
  }
  return language_index_for(primary, sub);
}

int language_index_default() {
  int user = g_user_language.load();
  if (user != kUnset) return user;
  // The locale settings in the order the C library reads them for messages.
  const char* locale = nullptr;
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = env_get(name);
    // A variable that is set but empty counts as unset, and the next one is tried. With none left,
    // locale stays null and the result is English_UK.
    if (value != nullptr && value[0] != '\0') {
      locale = value;
      break;
    }
  }
  user = language_index_for_locale(locale);
  int expected = kUnset;
  // If another thread or language_index_set stored a value in the meantime, the exchange fails and
  // puts that value in expected, so it is returned instead of the one computed here.
  return g_user_language.compare_exchange_strong(expected, user) ? user : expected;
}

void language_index_set(int index) {
  // An index out of range is ignored. This store replaces a value already computed from the
  // locale, but it does not touch g_choice.
  if (index >= 1 && index <= kLanguageCount) g_user_language.store(index);
}

// Copies the user's language into g_choice once. A later language_index_set still changes what
// language_index_default returns, but not this result, and threads racing on the first call agree
// on the value that was stored first.
int language_index() {
  int choice = g_choice.load();
  if (choice != kUnset) return choice;
  const int user = language_index_default();
  int expected = kUnset;
  return g_choice.compare_exchange_strong(expected, user) ? user : expected;
}

}  // namespace vorn
