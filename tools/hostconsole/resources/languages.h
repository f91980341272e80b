// The console's languages: the table of the languages its texts and dialog
// templates may be given in, and the one language the process uses.
//
// The language is chosen once per process, at the first call that needs it
// (language_index), from the user's locale settings: LC_ALL, else
// LC_MESSAGES, else LANG ("de_DE.UTF-8", "en_GB", "C"), whose language and
// country stand for a primary language id and a sublanguage (a country the
// table does not tell apart is the default sublanguage, 1). A row with both
// ends the search; a row of the primary language for any sublanguage is kept;
// without either the language is 1 (English_UK). Only the English texts
// exist: every other language shows them (strings/strings.h).
#pragma once

#include <cstddef>

namespace vorn {

struct LanguageRow {
  int index;        // 1 .. kLanguageCount
  int primary;      // primary language id
  int sub;          // sublanguage id, kLanguageAnySub for any
  int code_page;    // ANSI code page of the language
  const char* name;
  const char* tag;  // culture tag
};

inline constexpr int kLanguageAnySub = -1;
inline constexpr size_t kLanguageRows = 26;
// Language indexes run from 1 to 24.
inline constexpr int kLanguageCount = 24;
inline constexpr int kLanguageEnglishUk = 1;

// The table (kLanguageRows rows) and its row count.
const LanguageRow* language_table(size_t* count);
// The first row of a language index; null for none.
const LanguageRow* language_row(int index);
// The row whose tag equals tag (case-blind); null for none.
const LanguageRow* language_row_by_tag(const char* tag);
// The index of the row of that tag, or 0 (language_by_tag_default: or 1).
int language_by_tag(const char* tag);
int language_by_tag_default(const char* tag);

// The language index of a primary language id and sublanguage, by the rule
// above (1 when no row matches).
int language_index_for(int primary, int sub);
// The language index of a locale setting's value ("ll_CC.codeset@modifier";
// null, empty, "C" and "POSIX" give 1).
int language_index_for_locale(const char* locale);

// The language index the process uses: fixed at the first call, from
// language_index_default.
int language_index();
// The user's language: the value language_index_set gave, else the one of
// the user's locale settings (computed once).
int language_index_default();
// Overrides the user's language (1 .. kLanguageCount) before the choice is
// fixed; a choice already fixed stays.
void language_index_set(int index);

}  // namespace vorn
