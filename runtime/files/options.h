// The command-line option parser of the tools, the glob-style pattern matcher
// used for table names and configuration lookups, and the expansion of
// variable references ($NAME, ${NAME}, ${NAME-default}) in configuration
// values.
//
// The parser's state and the expansion lookup are process globals for one
// thread (the program's start-up).
#pragma once

#include <cstddef>

namespace vorn {

// --- options -----------------------------------------------------------------

// One long option; an array of them ends with a record whose name is null.
struct LongOption {
  const char* name;
  int has_arg;  // non-zero: takes the next argument
  int* flag;    // non-null: the value is stored here and getopt_long returns 0
  int val;
};

// Parser state: the next argument index (starts at 1), the argument of the
// option just returned (null when it has none), the last unrecognised option
// character, and the argument being scanned as a cluster of letters with the
// position in it (0: no cluster).
extern int optind;
extern const char* optarg;
extern int optopt;
extern int opt_cluster_index;
extern int opt_cluster_pos;

// The next option of argv: its character (or a long option's value), 0 when
// a long option stored its value through its flag, '?' for an unknown option
// or a missing argument, -1 when options end (the first argument that does
// not begin with "-", a lone "-", a bare "--", or the end of argv). Letters
// after the first of a cluster ("-ab") are returned as they are, without
// looking them up. A long option ("--name") is compared whole and
// case-sensitively; one that takes an argument uses the next argument;
// *longindex (may be null) receives its position in longopts. After a bare
// "--" optind points at the argument that follows it.
int getopt_long(int argc, char* const argv[], const char* shortopts, const LongOption* longopts, int* longindex);

// --- patterns ------------------------------------------------------------------

// Whether text [text, text_end) matches pattern [pattern, pattern_end): 1 or 0.
// A null end means the text (pattern) runs to its terminator. meta holds the
// any-run, the one-character and the set-negation characters (callers pass
// "*?!"). "[...]" is a set of characters and ranges "a-z", negated by meta[2]
// or "!" right after "["; a "]" first in the set (after the negation) and a "-"
// first or last are members; a set without its "]" matches nothing. With fold,
// text characters and literal pattern characters are compared upper-cased
// (set members as written). Blanks left in the text when the pattern ends are
// accepted ("ABC" matches "ABC  "). Time is bounded by the product of the two
// lengths, whatever the pattern.
int glob_match(const char* text, const char* text_end, const char* pattern, const char* pattern_end, int fold,
               const char* meta);

// *c upper-cased (a-z to A-Z) when fold is set, else *c.
char fold_upper_opt(const char* c, int fold);

// --- variable expansion ----------------------------------------------------------

// Scratch buffer size handed to an expansion lookup.
inline constexpr size_t kExpandScratch = 4096;
// The longest variable name looked up; a longer name is an unresolved
// reference (nothing is output for it).
inline constexpr size_t kExpandNameMax = 255;

// A lookup: the value of name, or null when it has none. scratch (of
// *scratch_size bytes, reset to kExpandScratch before every call) may hold the
// value. record and user are the caller's context.
using ExpandLookup = const char* (*)(void* user, const char* name, void* record, char* scratch,
                                     size_t* scratch_size);

// Expands source into dest. On entry *size is dest's size in bytes; at most
// *size - 1 characters are written and dest is always terminated (when *size
// > 0). *size receives the number of characters written. Returns 1 when every
// reference had a non-empty value or a default, else 0.
//   \$          a literal "$"
//   $NAME       NAME's value (NAME: letters, digits and "_")
//   ${NAME}     the same
//   ${NAME-def} NAME's value, or else def expanded (to the end of the source;
//               later "}" are dropped)
//   }           never copied
// Once a "${" has been seen, a "-" after a name introduces a default.
int expand_vars_env(const char* source, char* dest, size_t* size);
int expand_vars_cb(const char* source, char* dest, size_t* size, ExpandLookup lookup, void* record, void* user);
// Expands the counted source with the installed lookup into dest (capacity
// bytes, always terminated); returns the length written.
size_t expand_vars_text(char* dest, size_t capacity, const char* source, size_t source_len, void* record,
                        void* user);
// Installs the lookup expand_vars_text uses (null: the environment) and
// returns the previous one. The default looks names up in the environment;
// the SQL engine installs its configuration lookup here.
ExpandLookup set_expand_lookup(ExpandLookup lookup);
// The environment lookup (env_get).
const char* expand_lookup_env(void* user, const char* name, void* record, char* scratch, size_t* scratch_size);

}  // namespace vorn
