/*
 * Maps words to keyword tokens and tokens back to text using the header's table; lookups by word
 * go through keyword_token, and lookups by token go through keyword_text, whose bounds test covers
 * them too.
 */
#include "sql/lex/keywords.h"

namespace vorn {

static_assert(keyword_token_of("ABS") == 257 && keyword_token_of("YES") == 644);

int keyword_token(const char* word) {
  if (word == nullptr || word[0] == '\0') return 0;
  return keyword_token_of(word);
}

int keyword_is_reserved(const char* name) { return keyword_token(name) != 0 ? 1 : 0; }

const char* keyword_text(int index) { return index >= 0 && index < kKeywordCount ? kKeywordTable[index] : nullptr; }

int keyword_index_to_token(int index) { return kKeywordFirstToken + index; }

const char* keyword_token_text(int token) { return keyword_text(token - kKeywordFirstToken); }

}  // namespace vorn
