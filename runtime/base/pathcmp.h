// Path comparison: paths compared case-blind with "/" and "\" taken as equal,
// optionally after expanding each to the names its folders hold, and the
// separator helpers these comparisons rest on.
//
// Folding is the library's one table (kFoldTable in text.h). The long form of
// a path is the path with every component spelt as its folder spells it (the
// platform's case-blind lookup stands for the expansion of short names, which
// Linux file systems do not have); a path that does not exist has none.
#pragma once

#include <cstddef>

namespace vorn {

// 0 when both bytes are separators ("/" or "\"); otherwise folded a minus
// folded b.
int path_char_compare(unsigned char a, unsigned char b);
// Position by position: two separators are equal, other bytes compare
// folded; the first difference (folded a minus folded b) is the result; texts
// that agree up to and including a's terminator give 0.
int path_text_compare(const char* a, const char* b);
// The same over at most n positions; n = 0 gives 0.
int path_text_ncompare(const char* a, const char* b, size_t n);

// Replaces every "\" by "/", then drops one "/" at the very end. Returns the
// position of the terminator.
char* path_to_forward(char* text);
// Expands the path in place (a buffer of size bytes) to its long form; when
// the path has none or it does not fit, the path stays unchanged. Returns the
// length of the path now in the buffer.
size_t path_long_name(char* path, size_t size);
// The first "/" or "\" of text, or null (also for null or an empty text).
const char* path_first_separator(const char* text);
// The first separator after the first one, or null when there is no first.
const char* path_second_separator(const char* text);
// Compares copies of both paths (at most 259 characters each) with "\"
// turned into "/" and each expanded to its long form where it has one,
// case-blind: the difference of the first pair of folded characters that
// differ, 0 when equal.
int path_compare(const char* a, const char* b);
// The same over at most n characters.
int path_ncompare(const char* a, const char* b, size_t n);

}  // namespace vorn
