// The lexer: turns the NUL-terminated text of one statement into tokens for
// the parser, one token per call, keeping its whole state in the parse
// context. It works in place on the text, which the statement owns.
//
// Token numbers are the parser's terminal symbols: 0 end of text, a single
// character as its own code, 257 to 644 the keywords (keywords.h), 645 to 690
// the token classes below. Whether a word is a table name, an owner prefix, a
// correlation name, an alias or a plain identifier is decided here, from the
// table-name and alias switches that the grammar sets and from a look-ahead
// over the text after the word.
//
// The lexer never raises for bad input: a malformed token gives kTokBad and
// one that is too long kTokTooLong, which the parser takes as syntax errors.
// Only keeping a token text allocates (and may raise engine error 53).
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorn {

struct ParseNode;
struct SqlStatement;
struct DefinitionContext;
struct DdlOptions;

inline constexpr int kTokEnd = 0;
inline constexpr int kTokError = 256;       // the parser's error symbol
inline constexpr int kTokSignedMark = 645;  // grammar only; never scanned
inline constexpr int kTokInteger = 646;
inline constexpr int kTokDecimal = 647;
inline constexpr int kTokFloat = 648;
inline constexpr int kTokString = 649;
inline constexpr int kTokDate = 651;
inline constexpr int kTokTime = 652;
inline constexpr int kTokTimestamp = 653;
inline constexpr int kTokEscD = 654;  // "{d"
inline constexpr int kTokEscJ = 655;  // "{j"
inline constexpr int kTokEscT = 656;  // "{t"
inline constexpr int kTokEscTs = 657;  // "{ts"
inline constexpr int kTokEscOj = 658;  // "{oj"
inline constexpr int kTokEscFn = 659;  // "{fn"
inline constexpr int kTokName = 660;
inline constexpr int kTokField = 661;      // condition mode: ".name"
inline constexpr int kTokSubscript = 662;  // condition mode: "<n>" after a field
inline constexpr int kTokAlias = 663;
inline constexpr int kTokOwner = 664;
inline constexpr int kTokTable = 665;
inline constexpr int kTokCorrelation = 666;
inline constexpr int kTokDatabase = 667;      // a name directly followed by '@'
inline constexpr int kTokCloseB = 668;        // ")B"
inline constexpr int kTokCloseF = 669;        // ")F"
inline constexpr int kTokVendorD = 670;
inline constexpr int kTokVendorT = 671;
inline constexpr int kTokVendorTs = 672;
inline constexpr int kTokVendorOj = 673;
inline constexpr int kTokVendorFn = 674;
inline constexpr int kTokVendorClose = 675;  // "*)--" at the end of the text
inline constexpr int kTokTwoExpr = 676;      // marks of argument groups (node values)
inline constexpr int kTokThreeExpr = 677;
inline constexpr int kTokBad = 678;
inline constexpr int kTokTooLong = 679;
inline constexpr int kTokLess = 680;
inline constexpr int kTokGreater = 681;
inline constexpr int kTokLessEqual = 682;
inline constexpr int kTokGreaterEqual = 683;
inline constexpr int kTokNotEqual = 685;
inline constexpr int kTokListOpen = 686;   // "<<"
inline constexpr int kTokListClose = 687;  // ">>"
inline constexpr int kTokComment = 688;    // "/* ... */"
inline constexpr int kTokCondition = 689;  // start of condition mode (pending token only)
inline constexpr int kTokNone = 690;       // the parser's empty lookahead; scanned, it is end of text

inline constexpr size_t kTokenTextSize = 256;

// One kept text (or any block the grammar keeps): freed when the parse ends.
struct KeptText {
  KeptText* next;
  char* text;
  size_t length;
};

// The lexer and parser state of one parse, embedded in the statement record.
struct ParseContext {
  const char* text_start;
  const char* scan;           // next character to read
  const char* token_start;    // first character of the current token
  const char* saved;          // position kept across a look-ahead
  KeptText* strings;          // texts kept by grammar actions, newest first
  ParseNode* made_nodes;      // every node made during the parse, newest first
  int32_t kind;               // statement kind; 1 at the start of a parse
  ParseNode* root;            // the statement node
  DefinitionContext* definition;
  int32_t last_token;
  int32_t token_length;
  int32_t error_number;       // set when the parser stops with an engine error
  int32_t spare[2];
  int32_t table_name_mode;
  int32_t alias_mode;
  int32_t line_start;
  int32_t end_reached;
  int32_t escape_kind;
  int32_t quoted;
  char token[kTokenTextSize];
  int32_t pending_token;
  int32_t mode;               // kTokCondition in condition mode, else 0
  int32_t scratch;            // a look-ahead copy: TYPE is not looked past again
  int32_t key_count;          // keys of the index definition being read
  int32_t definition_claimed; // a node of the tree holds the definition context
  DdlOptions* options;        // options of a database, tablespace or word-index statement
  int32_t options_claimed;    // a node of the tree holds the options
};

// Zeroes the context and sets its text start and scan position to text.
void sql_lex_init(ParseContext* ctx, const char* text);
// Prepares a parse for statement: switches off, kind 1, no kept texts; makes
// the statement's root node (the current root and scope) and resets the
// grouping state. May raise engine error 53.
void sql_lex_begin(ParseContext* ctx, SqlStatement* statement);
// Reads the next token; its text is in ctx->token (NUL-terminated, length in
// token_length, start in token_start) and its number becomes last_token.
int sql_scan_token(ParseContext* ctx);
// Frees the kept texts. When the made-node list is not empty every node on it
// is freed singly and the root forgotten; otherwise, with failed, the tree is
// released from the root. Releases the definition context when it is the
// current one.
void sql_lex_free(ParseContext* ctx, int failed);
// sql_lex_free, then no statement is current.
void sql_lex_end(ParseContext* ctx, int failed);
// Copies text into a new kept cell and returns the cell (null for null text).
// The copy lives until the parse ends. May raise engine error 53.
KeptText* sql_token_keep(ParseContext* ctx, const char* text);
KeptText* sql_token_keep_current(ParseContext* ctx);
// A zeroed block of size bytes that lives until the parse ends.
void* sql_parse_block(ParseContext* ctx, size_t size);
// Letters, digits, '_' and '$'.
bool sql_is_identifier_char(int c);
bool sql_lex_in_condition_mode(const ParseContext* ctx);

}  // namespace vorn
