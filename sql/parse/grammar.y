/* The engine's SQL grammar: data definition, queries, data manipulation and
 * search conditions, as one LALR(1) grammar run by sql_parse.
 *
 * Tokens are the lexer's numbers (lexer.h, keywords.h): the keywords 257 to
 * 644 in table order, then the token classes from 645. A token whose text an
 * action needs is read only through its own one-symbol rule (name, string,
 * integer, ...), so the state after it holds that single reduction, which the
 * driver takes without reading the next token: the action sees the token's
 * own text in the context.
 *
 * Conflicts: the grammar has exactly those counted below, each settled as
 * written there; any further conflict fails the build.
 *   - A query inside a UNION part or INSERT may be followed by UNION or
 *     ORDER BY. The parts are taken by the innermost query (shift): the
 *     precedence of QUERY_END below UNION and ORDER says so.
 *   - A name after a parameter ('?' or ':n') is read as the parameter's type
 *     letter (shift), not as the label of a select item; outside condition
 *     mode the letter is then refused, so "SELECT ? x" is a syntax error.
 *     These are the two expected shift/reduce conflicts (%expect 2).
 *
 * Values: node pointers for the query grammar, kept texts for the
 * data-definition categories (a list of texts is kept as one text
 * "<<a,,b>>"), small integers for options. Memory: nodes go on the parse
 * context's made-node list and texts on its kept list, so a parse that stops
 * anywhere leaks nothing; the stacks are fixed arrays of 1024 entries.
 */
%require "3.8"
%define api.pure full
%define api.prefix {sqlyy}
%define parse.error simple
%parse-param {vorn::ParseContext* ctx}
%lex-param {vorn::ParseContext* ctx}
%expect 2  /* and no reduce/reduce conflict: bison refuses any with %expect */

%code requires {
#include <cstdint>
// ORDER BY of CREATE WORD INDEX: -1 none, 0 one name (kept in name), 1 a list.
struct SqlWordOrder {
  int32_t order;
  const char* name;
};
#include "sql/lex/lexer.h"
#include "sql/tree/node.h"
}

%code {
#include <cstdio>
#include <cstring>
#include <string>

#include "sql/lex/keywords.h"
#include "sql/parse/ddl_options.h"
#include "sql/parse/definition.h"
#include "sql/ddl/ddl_dictionary.h"
#include "sql/parse/parser.h"
#include "runtime/base/sqlsvc.h"
#include "sql/stmt/statement.h"

#define YYINITDEPTH 1024
#define YYMAXDEPTH 1024

using namespace vorn;

namespace {

int sqlyylex(SQLYYSTYPE* value, ParseContext* ctx) {
  value->num = 0;
  if (ctx->pending_token != 0) {
    const int token = ctx->pending_token;
    ctx->pending_token = 0;
    return token;
  }
  const int token = sql_scan_token(ctx);
  return token == kTokNone ? 0 : token;
}

void sqlyyerror(ParseContext* ctx, const char* message) {
  sql_parse_error_hook(ctx, std::strcmp(message, "memory exhausted") == 0 ? "yacc stack overflow" : message);
}

char* keep(ParseContext* ctx) { return sql_token_keep_current(ctx)->text; }
char* keep_text(ParseContext* ctx, const std::string& text) { return sql_token_keep(ctx, text.c_str())->text; }
const char* keyword_name(int32_t token) { return token != 0 ? keyword_token_text(token) : "-"; }

ParseNode* op(ParseContext* ctx, int32_t kind, ParseNode* left, ParseNode* right, int32_t value) {
  return node_new_op(ctx, kind, left, right, value);
}

// A RIGHT OUTER JOIN: the pair's first child is the preserved input, written
// second; the node remembers that it was written second.
ParseNode* right_outer_join(ParseContext* ctx, ParseNode* written_first, ParseNode* preserved, ParseNode* on) {
  ParseNode* node = op(ctx, NODE_OUTER_JOIN, op(ctx, NODE_JOIN, preserved, written_first, 0), on, 0);
  node->aux = kOuterJoinWrittenRight;
  return node;
}

// A node of kind whose work field holds the parse's options record; it
// becomes the statement's tree.
ParseNode* options_node(ParseContext* ctx, int32_t kind, int32_t value) {
  ParseNode* node = op(ctx, kind, nullptr, nullptr, value);
  node->work = ddl_options_take(ctx);
  statement_tree_set(ctx, node);
  return node;
}

// The column changes ADD (5), MODIFY (7), SCHEMA attributes (11) and SCHEMA
// UPDATE (12): a kind-78 node that takes the definition context (with its
// "$" records) and holds the altered table on its right.
ParseNode* alter_define(ParseContext* ctx, int32_t value) {
  ParseNode* node = op(ctx, NODE_DDL_TABLE, nullptr, nullptr, value);
  ddl_table_define(ctx, nullptr, node, 0);
  statement_tree_set(ctx, node);
  node_link_right(node, pending_ddl_take(nullptr));
  return node;
}

// The end of a CREATE TABLE: in short-name mode the table's dictionary is
// written first, with the columns and the table options the statement gave.
ParseNode* table_end(ParseContext* ctx, const char* name, int temporary) {
  return ddl_short_names ? ddl_dictionary_write(ctx, name, temporary) : ddl_table_define(ctx, name, nullptr, temporary);
}

// The value of a number token's digits in value; false when it does not fit
// 32 bits (a syntax error, never a wrapped number).
bool number_fits(const char* digits, int32_t& value) {
  const int64_t n = wide_decimal_value(digits);
  if (n < 0 || n > INT32_MAX) return false;
  value = static_cast<int32_t>(n);
  return true;
}

// An owned copy of a kept text for a node's block field.
char* owned(const char* text) { return text_dup(text); }

// Appends item to a chain linked through left; returns the head.
ParseNode* chain_append(ParseNode* head, ParseNode* item) {
  ParseNode* tail = head;
  while (tail->left != nullptr) tail = tail->left;
  node_link_left(item, tail);
  return head;
}

ParseNode* cell(ParseContext* ctx, int32_t kind, ParseNode* rest, ParseNode* item) {
  return op(ctx, kind, rest, item, 0);
}

ParseNode* sign_apply(ParseContext* ctx, int sign, ParseNode* operand) {
  if (operand->kind == NODE_INTEGER || operand->kind == NODE_REAL) return sign == '-' ? literal_negate(operand) : operand;
  return op(ctx, NODE_SIGN, nullptr, operand, sign);
}

ParseNode* two_expr(ParseContext* ctx, ParseNode* a, ParseNode* b) { return op(ctx, NODE_FUNCTION, a, b, kTokTwoExpr); }
ParseNode* three_expr(ParseContext* ctx, ParseNode* a, ParseNode* b, ParseNode* c) {
  return op(ctx, NODE_FUNCTION, a, two_expr(ctx, b, c), kTokThreeExpr);
}

// Two-argument functions: the first argument in right, the second in left.
ParseNode* fn_pair(ParseContext* ctx, int32_t token, ParseNode* a, ParseNode* b) { return function_node_new(ctx, b, a, token); }

void table_mode(ParseContext* ctx, int on) { ctx->table_name_mode = on; }

int type_letter_code(const char* name) {
  if (name[0] == '\0' || name[1] != '\0') return -1;
  switch (name[0]) {
    case 'J': return 6;
    case 'N': return 3;
    case 'S': return 1;
    case 'T': return 7;
    case 'X': return 2;
    default: return -1;
  }
}

// The type code of a parameter's type letter: allowed only in condition mode
// and only as one letter J, N, S, T or X; -1 otherwise.
int parameter_type(ParseContext* ctx, const char* name) {
  if (!sql_lex_in_condition_mode(ctx)) return -1;
  return type_letter_code(name);
}

int32_t distinct_kind(int32_t token) {
  switch (token) {
    case KW_AVG: return NODE_AVG_DISTINCT;
    case KW_COUNT: return NODE_COUNT_DISTINCT;
    case KW_MAX: return NODE_MAX_DISTINCT;
    case KW_MIN: return NODE_MIN_DISTINCT;
    default: return NODE_SUM_DISTINCT;
  }
}

int32_t plain_kind(int32_t token) {
  switch (token) {
    case KW_AVG: return NODE_AVG;
    case KW_COUNT: return NODE_COUNT;
    case KW_MAX: return NODE_MAX;
    case KW_MIN: return NODE_MIN;
    default: return NODE_SUM;
  }
}

// The column changes SET UNUSED (9), DROP UNUSED (10) and DROP (6): the
// pending table node becomes the change node, its text the table's name and
// aux the SCHEMA ONLY flag; the columns are in the definition context.
ParseNode* ddl_alter_column(ParseContext* ctx, int32_t value, int32_t schema_only) {
  ParseNode* node = pending_ddl_take(nullptr);
  node->kind = NODE_INSERT_COLUMNS;
  node->value = value;
  node->aux = schema_only;
  DefinitionContext* context = ddl_context_current();
  context->schema_only = static_cast<uint8_t>(schema_only);
  node->work = context;
  ddl_context_handed(ctx);
  return node;
}

// RENAME COLUMN: the pending table node becomes kind 86 with its name text on
// the left and a correlation-name node (the column, the new name) on the right.
ParseNode* ddl_rename_column(ParseContext* ctx, const char* column, const char* new_name) {
  ParseNode* node = pending_ddl_take(nullptr);
  node_discard(ctx, node->left);  // a prefix of the table name is not kept
  ParseNode* rename = op(ctx, NODE_CORRELATION_NAME, column_node_new(ctx, column, 0), nullptr, 8);
  rename->right_block = owned(new_name);
  node->kind = NODE_ALTER_RENAME;
  node->value = 8;
  node->left_block = node->right_block;
  node->right = rename;
  rename->parent = node;
  return node;
}

void ddl_tablespace_alter(ParseContext* ctx, const char* name, int32_t value, const char* size, const char* unit) {
  ParseNode* node = op(ctx, NODE_ALTER_TABLESPACE, nullptr, nullptr, value);
  node->left_block = owned(name);
  if (size != nullptr) node->right_block = owned((std::string(size) + " " + unit[0]).c_str());
  statement_tree_set(ctx, node);
}

}  // namespace
}

%union {
  vorn::ParseNode* node;
  int32_t num;
  char* text;
  SqlWordOrder word_order;
}

%token KW_ABS 257 "ABS"
%token KW_ABSOLUTE 258 "ABSOLUTE"
%token KW_ACOS 259 "ACOS"
%token KW_ACTION 260 "ACTION"
%token KW_ADA 261 "ADA"
%token KW_ADD 262 "ADD"
%token KW_ALIAS 263 "ALIAS"
%token KW_ALL 264 "ALL"
%token KW_ALLOCATE 265 "ALLOCATE"
%token KW_ALTER 266 "ALTER"
%token KW_AND 267 "AND"
%token KW_ANY 268 "ANY"
%token KW_ARE 269 "ARE"
%token KW_AS 270 "AS"
%token KW_ASC 271 "ASC"
%token KW_ASCII 272 "ASCII"
%token KW_ASIN 273 "ASIN"
%token KW_ASSERTION 274 "ASSERTION"
%token KW_AT 275 "AT"
%token KW_ATAN 276 "ATAN"
%token KW_ATAN2 277 "ATAN2"
%token KW_AUTHORIZATION 278 "AUTHORIZATION"
%token KW_AUTO 279 "AUTO"
%token KW_AUTOEXTEND 280 "AUTOEXTEND"
%token KW_AVG 281 "AVG"
%token KW_BCDDATE 282 "BCDDATE"
%token KW_BCDDATE3 283 "BCDDATE3"
%token KW_BEGIN 284 "BEGIN"
%token KW_BETWEEN 285 "BETWEEN"
%token KW_BIT 286 "BIT"
%token KW_BITMAP 287 "BITMAP"
%token KW_BIT_LENGTH 288 "BIT_LENGTH"
%token KW_BLOB 289 "BLOB"
%token KW_BLOBDATA 290 "BLOBDATA"
%token KW_BLOCKLEN 291 "BLOCKLEN"
%token KW_BOOL 292 "BOOL"
%token KW_BOTH 293 "BOTH"
%token KW_BREAK 294 "BREAK"
%token KW_BY 295 "BY"
%token KW_CASCADE 296 "CASCADE"
%token KW_CASCADED 297 "CASCADED"
%token KW_CASE 298 "CASE"
%token KW_CAST 299 "CAST"
%token KW_CATALOG 300 "CATALOG"
%token KW_CATALOGUE 301 "CATALOGUE"
%token KW_CBLOB 302 "CBLOB"
%token KW_CEILING 303 "CEILING"
%token KW_CHAR 304 "CHAR"
%token KW_CHARACTER 305 "CHARACTER"
%token KW_CHARACTER_LENGTH 306 "CHARACTER_LENGTH"
%token KW_CHAR_LENGTH 307 "CHAR_LENGTH"
%token KW_CHECK 308 "CHECK"
%token KW_CJKWIDTH 309 "CJKWIDTH"
%token KW_CLOB 310 "CLOB"
%token KW_CLOSE 311 "CLOSE"
%token KW_COALESCE 312 "COALESCE"
%token KW_COBOL 313 "COBOL"
%token KW_COLLATE 314 "COLLATE"
%token KW_COLLATION 315 "COLLATION"
%token KW_COLUMN 316 "COLUMN"
%token KW_COMMIT 317 "COMMIT"
%token KW_COMPRESS 318 "COMPRESS"
%token KW_CONCAT 319 "CONCAT"
%token KW_CONNECT 320 "CONNECT"
%token KW_CONNECTION 321 "CONNECTION"
%token KW_CONSTRAINT 322 "CONSTRAINT"
%token KW_CONSTRAINTS 323 "CONSTRAINTS"
%token KW_CONTINUE 324 "CONTINUE"
%token KW_CONVERT 325 "CONVERT"
%token KW_CORRESPONDING 326 "CORRESPONDING"
%token KW_COS 327 "COS"
%token KW_COT 328 "COT"
%token KW_COUNT 329 "COUNT"
%token KW_CREATE 330 "CREATE"
%token KW_CROSS 331 "CROSS"
%token KW_CURDATE 332 "CURDATE"
%token KW_CURRENT 333 "CURRENT"
%token KW_CURRENT_DATE 334 "CURRENT_DATE"
%token KW_CURRENT_TIME 335 "CURRENT_TIME"
%token KW_CURRENT_TIMESTAMP 336 "CURRENT_TIMESTAMP"
%token KW_CURRENT_USER 337 "CURRENT_USER"
%token KW_CURSOR 338 "CURSOR"
%token KW_CURTIME 339 "CURTIME"
%token KW_DATABASE 340 "DATABASE"
%token KW_DATE 341 "DATE"
%token KW_DATESTAMP 342 "DATESTAMP"
%token KW_DAY 343 "DAY"
%token KW_DAYNAME 344 "DAYNAME"
%token KW_DAYOFMONTH 345 "DAYOFMONTH"
%token KW_DAYOFWEEK 346 "DAYOFWEEK"
%token KW_DAYOFYEAR 347 "DAYOFYEAR"
%token KW_DEALLOCATE 348 "DEALLOCATE"
%token KW_DEC 349 "DEC"
%token KW_DECIMAL 350 "DECIMAL"
%token KW_DECLARE 351 "DECLARE"
%token KW_DEFAULT 352 "DEFAULT"
%token KW_DEFERRABLE 353 "DEFERRABLE"
%token KW_DEFERRED 354 "DEFERRED"
%token KW_DEGREES 355 "DEGREES"
%token KW_DELETE 356 "DELETE"
%token KW_DESC 357 "DESC"
%token KW_DESCRIBE 358 "DESCRIBE"
%token KW_DESCRIPTION 359 "DESCRIPTION"
%token KW_DESCRIPTOR 360 "DESCRIPTOR"
%token KW_DIAGNOSTICS 361 "DIAGNOSTICS"
%token KW_DIFFERENCE 362 "DIFFERENCE"
%token KW_DISCONNECT 363 "DISCONNECT"
%token KW_DISPLAY 364 "DISPLAY"
%token KW_DISTINCT 365 "DISTINCT"
%token KW_DOMAIN 366 "DOMAIN"
%token KW_DOUBLE 367 "DOUBLE"
%token KW_DROP 368 "DROP"
%token KW_DTD 369 "DTD"
%token KW_ELSE 370 "ELSE"
%token KW_END 371 "END"
%token KW_END_EXEC 372 "END-EXEC"
%token KW_ESCAPE 373 "ESCAPE"
%token KW_EVENTS 374 "EVENTS"
%token KW_EXCEPT 375 "EXCEPT"
%token KW_EXCEPTION 376 "EXCEPTION"
%token KW_EXCLUDE 377 "EXCLUDE"
%token KW_EXEC 378 "EXEC"
%token KW_EXECUTE 379 "EXECUTE"
%token KW_EXISTS 380 "EXISTS"
%token KW_EXP 381 "EXP"
%token KW_EXPLICIT 382 "EXPLICIT"
%token KW_EXTENT 383 "EXTENT"
%token KW_EXTERNAL 384 "EXTERNAL"
%token KW_EXTRACT 385 "EXTRACT"
%token KW_FALSE 386 "FALSE"
%token KW_FETCH 387 "FETCH"
%token KW_FIRST 388 "FIRST"
%token KW_FLAT 389 "FLAT"
%token KW_FLOAT 390 "FLOAT"
%token KW_FLOOR 391 "FLOOR"
%token KW_FOR 392 "FOR"
%token KW_FOREIGN 393 "FOREIGN"
%token KW_FORTRAN 394 "FORTRAN"
%token KW_FOUND 395 "FOUND"
%token KW_FROM 396 "FROM"
%token KW_FULL 397 "FULL"
%token KW_GET 398 "GET"
%token KW_GLOBAL 399 "GLOBAL"
%token KW_GO 400 "GO"
%token KW_GOTO 401 "GOTO"
%token KW_GRANT 402 "GRANT"
%token KW_GROUP 403 "GROUP"
%token KW_HAVING 404 "HAVING"
%token KW_HEX 405 "HEX"
%token KW_HOUR 406 "HOUR"
%token KW_IBMPACKED 407 "IBMPACKED"
%token KW_ICU 408 "ICU"
%token KW_IDENTIFIED 409 "IDENTIFIED"
%token KW_IDENTITY 410 "IDENTITY"
%token KW_IDEOGRAM 411 "IDEOGRAM"
%token KW_IF 412 "IF"
%token KW_IFNULL 413 "IFNULL"
%token KW_IMMEDIATE 414 "IMMEDIATE"
%token KW_IN 415 "IN"
%token KW_INCLUDE 416 "INCLUDE"
%token KW_INDEX 417 "INDEX"
%token KW_INDICATOR 418 "INDICATOR"
%token KW_INITIALLY 419 "INITIALLY"
%token KW_INNER 420 "INNER"
%token KW_INPUT 421 "INPUT"
%token KW_INSENSITIVE 422 "INSENSITIVE"
%token KW_INSERT 423 "INSERT"
%token KW_INTEGER 424 "INTEGER"
%token KW_INTERNAL_NUMBER 425 "INTERNAL_NUMBER"
%token KW_INTERSECT 426 "INTERSECT"
%token KW_INTERVAL 427 "INTERVAL"
%token KW_INTO 428 "INTO"
%token KW_IPREFIX 429 "IPREFIX"
%token KW_IS 430 "IS"
%token KW_ISOLATION 431 "ISOLATION"
%token KW_JOIN 432 "JOIN"
%token KW_KEY 433 "KEY"
%token KW_LANGUAGE 434 "LANGUAGE"
%token KW_LAST 435 "LAST"
%token KW_LCASE 436 "LCASE"
%token KW_LEADING 437 "LEADING"
%token KW_LEFT 438 "LEFT"
%token KW_LENGTH 439 "LENGTH"
%token KW_LEVEL 440 "LEVEL"
%token KW_LIKE 441 "LIKE"
%token KW_LOCAL 442 "LOCAL"
%token KW_LOCATE 443 "LOCATE"
%token KW_LOG 444 "LOG"
%token KW_LOG10 445 "LOG10"
%token KW_LOGGING 446 "LOGGING"
%token KW_LOGOGRAM 447 "LOGOGRAM"
%token KW_LONGUSERNAMES 448 "LONGUSERNAMES"
%token KW_LOWER 449 "LOWER"
%token KW_LTRIM 450 "LTRIM"
%token KW_MATCH 451 "MATCH"
%token KW_MAX 452 "MAX"
%token KW_MAX_DUMP_FILE_SIZE 453 "MAX_DUMP_FILE_SIZE"
%token KW_MIN 454 "MIN"
%token KW_MINUTE 455 "MINUTE"
%token KW_MOD 456 "MOD"
%token KW_MODIFY 457 "MODIFY"
%token KW_MODULE 458 "MODULE"
%token KW_MONTH 459 "MONTH"
%token KW_MONTHNAME 460 "MONTHNAME"
%token KW_MOVE 461 "MOVE"
%token KW_MUMPS 462 "MUMPS"
%token KW_NAME 463 "NAME"
%token KW_NAMES 464 "NAMES"
%token KW_NATIONAL 465 "NATIONAL"
%token KW_NATURAL 466 "NATURAL"
%token KW_NCHAR 467 "NCHAR"
%token KW_NEXT 468 "NEXT"
%token KW_NO 469 "NO"
%token KW_NOCOMPACT 470 "NOCOMPACT"
%token KW_NOEDIT 471 "NOEDIT"
%token KW_NOISE 472 "NOISE"
%token KW_NOLOGGING 473 "NOLOGGING"
%token KW_NONALPHA 474 "NONALPHA"
%token KW_NONE 475 "NONE"
%token KW_NORMALIZE 476 "NORMALIZE"
%token KW_NOROWDEPENDENCIES 477 "NOROWDEPENDENCIES"
%token KW_NOT 478 "NOT"
%token KW_NOW 479 "NOW"
%token KW_NULL 480 "NULL"
%token KW_NULLIF 481 "NULLIF"
%token KW_NUMERIC 482 "NUMERIC"
%token KW_OBJECT_IMAGE 483 "OBJECT_IMAGE"
%token KW_OCCURS 484 "OCCURS"
%token KW_OCTET_LENGTH 485 "OCTET_LENGTH"
%token KW_OF 486 "OF"
%token KW_OFFSET 487 "OFFSET"
%token KW_OLD_DATE 488 "OLD_DATE"
%token KW_ON 489 "ON"
%token KW_ONLY 490 "ONLY"
%token KW_OPEN 491 "OPEN"
%token KW_OPTION 492 "OPTION"
%token KW_OR 493 "OR"
%token KW_ORACLE 494 "ORACLE"
%token KW_ORDER 495 "ORDER"
%token KW_OUTER 496 "OUTER"
%token KW_OUTPUT 497 "OUTPUT"
%token KW_OVERLAPS 498 "OVERLAPS"
%token KW_PACKING 499 "PACKING"
%token KW_PAD 500 "PAD"
%token KW_PARTIAL 501 "PARTIAL"
%token KW_PARTITION 502 "PARTITION"
%token KW_PASCAL 503 "PASCAL"
%token KW_PATH 504 "PATH"
%token KW_PCTFREE 505 "PCTFREE"
%token KW_PERMISSIONS 506 "PERMISSIONS"
%token KW_PI 507 "PI"
%token KW_PLI 508 "PLI"
%token KW_POSITION 509 "POSITION"
%token KW_POSTVAL 510 "POSTVAL"
%token KW_POWER 511 "POWER"
%token KW_PRECISION 512 "PRECISION"
%token KW_PREPARE 513 "PREPARE"
%token KW_PRESERVE 514 "PRESERVE"
%token KW_PREVAL 515 "PREVAL"
%token KW_PRIMARY 516 "PRIMARY"
%token KW_PRIOR 517 "PRIOR"
%token KW_PRIORITY 518 "PRIORITY"
%token KW_PRIVILEGES 519 "PRIVILEGES"
%token KW_PROCEDURE 520 "PROCEDURE"
%token KW_PUBLIC 521 "PUBLIC"
%token KW_QUARTER 522 "QUARTER"
%token KW_RADIANS 523 "RADIANS"
%token KW_RAND 524 "RAND"
%token KW_RANGE 525 "RANGE"
%token KW_RAW 526 "RAW"
%token KW_READ 527 "READ"
%token KW_RECLEN 528 "RECLEN"
%token KW_REFERENCES 529 "REFERENCES"
%token KW_RELATIVE 530 "RELATIVE"
%token KW_RENAME 531 "RENAME"
%token KW_REPEAT 532 "REPEAT"
%token KW_REPLACE 533 "REPLACE"
%token KW_RESIZE 534 "RESIZE"
%token KW_RESTRICT 535 "RESTRICT"
%token KW_REVOKE 536 "REVOKE"
%token KW_RIGHT 537 "RIGHT"
%token KW_ROLLBACK 538 "ROLLBACK"
%token KW_ROUND 539 "ROUND"
%token KW_ROWDEPENDENCIES 540 "ROWDEPENDENCIES"
%token KW_ROWS 541 "ROWS"
%token KW_RTRIM 542 "RTRIM"
%token KW_SCHEMA 543 "SCHEMA"
%token KW_SCROLL 544 "SCROLL"
%token KW_SECOND 545 "SECOND"
%token KW_SECTION 546 "SECTION"
%token KW_SELECT 547 "SELECT"
%token KW_SEQUENCE 548 "SEQUENCE"
%token KW_SERIAL 549 "SERIAL"
%token KW_SESSION 550 "SESSION"
%token KW_SESSION_USER 551 "SESSION_USER"
%token KW_SET 552 "SET"
%token KW_SIGN 553 "SIGN"
%token KW_SIGNED 554 "SIGNED"
%token KW_SIN 555 "SIN"
%token KW_SIZE 556 "SIZE"
%token KW_SMALLINT 557 "SMALLINT"
%token KW_SOME 558 "SOME"
%token KW_SORTMERGE 559 "SORTMERGE"
%token KW_SOUNDEX 560 "SOUNDEX"
%token KW_SOURCE_IMAGE 561 "SOURCE_IMAGE"
%token KW_SPACE 562 "SPACE"
%token KW_SPECIAL 563 "SPECIAL"
%token KW_SQL 564 "SQL"
%token KW_SQLCA 565 "SQLCA"
%token KW_SQLCODE 566 "SQLCODE"
%token KW_SQLERROR 567 "SQLERROR"
%token KW_SQLSTATE 568 "SQLSTATE"
%token KW_SQLWARNING 569 "SQLWARNING"
%token KW_SQL_TSI_DAY 570 "SQL_TSI_DAY"
%token KW_SQL_TSI_FRAC_SECOND 571 "SQL_TSI_FRAC_SECOND"
%token KW_SQL_TSI_HOUR 572 "SQL_TSI_HOUR"
%token KW_SQL_TSI_MINUTE 573 "SQL_TSI_MINUTE"
%token KW_SQL_TSI_MONTH 574 "SQL_TSI_MONTH"
%token KW_SQL_TSI_QUARTER 575 "SQL_TSI_QUARTER"
%token KW_SQL_TSI_SECOND 576 "SQL_TSI_SECOND"
%token KW_SQL_TSI_WEEK 577 "SQL_TSI_WEEK"
%token KW_SQL_TSI_YEAR 578 "SQL_TSI_YEAR"
%token KW_SQRT 579 "SQRT"
%token KW_STARTBYTE 580 "STARTBYTE"
%token KW_SUBSTR 581 "SUBSTR"
%token KW_SUBSTRING 582 "SUBSTRING"
%token KW_SUM 583 "SUM"
%token KW_SYSTEM_USER 584 "SYSTEM_USER"
%token KW_TABLE 585 "TABLE"
%token KW_TABLESPACE 586 "TABLESPACE"
%token KW_TAN 587 "TAN"
%token KW_TEMPORARY 588 "TEMPORARY"
%token KW_THEN 589 "THEN"
%token KW_TIME 590 "TIME"
%token KW_TIMESTAMP 591 "TIMESTAMP"
%token KW_TIMESTAMPADD 592 "TIMESTAMPADD"
%token KW_TIMESTAMPDIFF 593 "TIMESTAMPDIFF"
%token KW_TIMEZONE_HOUR 594 "TIMEZONE_HOUR"
%token KW_TIMEZONE_MINUTE 595 "TIMEZONE_MINUTE"
%token KW_TO 596 "TO"
%token KW_TOP 597 "TOP"
%token KW_TOTALLED 598 "TOTALLED"
%token KW_TRACEFILE_IDENTIFIER 599 "TRACEFILE_IDENTIFIER"
%token KW_TRAILING 600 "TRAILING"
%token KW_TRANSACTION 601 "TRANSACTION"
%token KW_TRANSLATE 602 "TRANSLATE"
%token KW_TRANSLATION 603 "TRANSLATION"
%token KW_TREE 604 "TREE"
%token KW_TRIM 605 "TRIM"
%token KW_TRUE 606 "TRUE"
%token KW_TRUNCATE 607 "TRUNCATE"
%token KW_TYPE 608 "TYPE"
%token KW_TYPESTAMP 609 "TYPESTAMP"
%token KW_UCASE 610 "UCASE"
%token KW_UNION 611 "UNION"
%token KW_UNIQUE 612 "UNIQUE"
%token KW_UNKNOWN 613 "UNKNOWN"
%token KW_UNLIMITED 614 "UNLIMITED"
%token KW_UNSIGNED 615 "UNSIGNED"
%token KW_UNUSED 616 "UNUSED"
%token KW_UPDATE 617 "UPDATE"
%token KW_UPPER 618 "UPPER"
%token KW_USAGE 619 "USAGE"
%token KW_USER 620 "USER"
%token KW_USERSTAMP 621 "USERSTAMP"
%token KW_USE_VRCN 622 "USE_VRCN"
%token KW_USING 623 "USING"
%token KW_VALIDATE 624 "VALIDATE"
%token KW_VALUE 625 "VALUE"
%token KW_VALUES 626 "VALUES"
%token KW_VARCHAR 627 "VARCHAR"
%token KW_VARCHAR2 628 "VARCHAR2"
%token KW_VARYING 629 "VARYING"
%token KW_VDB 630 "VDB"
%token KW_VIEW 631 "VIEW"
%token KW_VIRTUAL 632 "VIRTUAL"
%token KW_WEEK 633 "WEEK"
%token KW_WHEN 634 "WHEN"
%token KW_WHENEVER 635 "WHENEVER"
%token KW_WHERE 636 "WHERE"
%token KW_WITH 637 "WITH"
%token KW_WORD 638 "WORD"
%token KW_WORK 639 "WORK"
%token KW_WRITE 640 "WRITE"
%token KW_XML 641 "XML"
%token KW_XMLDATA 642 "XMLDATA"
%token KW_YEAR 643 "YEAR"
%token KW_YES 644 "YES"
%token T_SIGNED_MARK 645 T_INTEGER 646 T_DECIMAL 647 T_FLOAT 648 T_STRING 649
%token T_DATE 651 T_TIME 652 T_TIMESTAMP 653
%token T_ESC_D 654 T_ESC_J 655 T_ESC_T 656 T_ESC_TS 657 T_ESC_OJ 658 T_ESC_FN 659
%token T_NAME 660 T_FIELD 661 T_SUBSCRIPT 662 T_ALIAS 663 T_OWNER 664 T_TABLE 665 T_CORRELATION 666
%token T_DATABASE 667 T_CLOSE_B 668 T_CLOSE_F 669
%token T_VENDOR_D 670 T_VENDOR_T 671 T_VENDOR_TS 672 T_VENDOR_OJ 673 T_VENDOR_FN 674 T_VENDOR_CLOSE 675
%token T_BAD 678 T_TOO_LONG 679
%token T_LT 680 T_GT 681 T_LE 682 T_GE 683 T_NE 685 T_LIST_OPEN 686 T_LIST_CLOSE 687
%token T_COMMENT 688 T_CONDITION 689

%precedence QUERY_END
%precedence KW_UNION KW_ORDER

%type <text> name string integer decimal float_lit date_lit time_lit ts_lit alias_word
%type <text> name_or_list text_or_list name_items text_items opt_name_or_list
%type <text> opt_partition bound priority column_or_null opt_tablespace partition_clause
%type <node> table_word owner_word db_prefix corr_name table_reference
%type <num> number_value length_number opt_asc_desc opt_if_exists opt_cascade opt_from_catalog
%type <num> index_kind opt_compress privileges privilege_list privilege sign_opt opt_schema_only
%type <num> opt_for_update opt_not comparison numeric_close substring_word opt_default_flag yes_no
%type <num> xml_option set_fn trim_where database_type tablespace_scope signed_number
%type <word_order> opt_word_order word_order
%type <node> select_list select_item from_list from_item outer_join join_operand query
%type <node> condition conjunction negation condition_primary predicate
%type <node> expression term factor primary column_reference parameter literal set_function
%type <node> function_escape scalar_function group_list order_list order_item
%type <node> in_values in_value insert_values insert_value insert_columns assignments assignment
%type <node> like_pattern alter_action opt_trim_char opt_derived_name on_condition
%type <text> label
%type <num> opt_subscript fn0 fn1 fn2 fn3 interval_fn interval

%start statement

%%

/* ---- statements ---------------------------------------------------------- */

statement
  : %empty                                  { ctx->kind = 3; }
  | select_statement                        { ctx->kind = 5; }
  | create_table                            { ctx->kind = 22; }
  | create_index                            { ctx->kind = 23; }
  | create_word_index                       { ctx->kind = 24; }
  | drop_table                              { ctx->kind = 25; }
  | drop_index                              { ctx->kind = 26; }
  | drop_word_index                         { ctx->kind = 27; }
  | index_delete                            { ctx->kind = 9; }
  | alter_table
  | alter_tablespace                        { ctx->kind = 38; }
  | alter_session                           { ctx->kind = 42; }
  | alter_word_index                        { ctx->kind = 28; }
  | alter_catalog                           { ctx->kind = 40; }
  | delete_statement                        { ctx->kind = 6; }
  | insert_statement                        { ctx->kind = 7; }
  | update_statement                        { ctx->kind = 8; }
  | create_database                         { ctx->kind = 21; }
  | drop_database                           { ctx->kind = 36; }
  | create_tablespace                       { ctx->kind = 34; }
  | drop_tablespace                         { ctx->kind = 35; }
  | rename                                  { ctx->kind = 37; }
  | T_CONDITION condition                   { clause_add(ctx, NODE_WHERE, $2); ctx->kind = 5; }
  ;

opt_semicolon : %empty | ';' ;

/* ---- shared categories --------------------------------------------------- */

name      : T_NAME      { $$ = keep(ctx); } ;
string    : T_STRING    { $$ = keep(ctx); } ;
integer   : T_INTEGER   { $$ = keep(ctx); } ;
decimal   : T_DECIMAL   { $$ = keep(ctx); } ;
float_lit : T_FLOAT     { $$ = keep(ctx); } ;
date_lit  : T_DATE      { $$ = keep(ctx); } ;
time_lit  : T_TIME      { $$ = keep(ctx); } ;
ts_lit    : T_TIMESTAMP { $$ = keep(ctx); } ;
alias_word: T_ALIAS     { $$ = keep(ctx); } ;

table_word : T_TABLE       { $$ = node_new(ctx, NODE_TABLE_NAME, ctx->token); } ;
owner_word : T_OWNER       { $$ = node_new(ctx, NODE_TABLE_PREFIX, ctx->token); } ;
db_prefix  : T_DATABASE    { $$ = node_new(ctx, NODE_QUALIFIER, ctx->token); } ;
corr_name  : T_CORRELATION { $$ = node_new(ctx, NODE_CORRELATION_NAME, ctx->token); } ;

number_value : integer { if (!number_fits($1, $$)) YYERROR; } ;
signed_number : number_value | '-' number_value { $$ = -$2; } ;

name_or_list
  : name
  | T_LIST_OPEN name_items T_LIST_CLOSE    { $$ = keep_text(ctx, std::string("<<") + $2 + ">>"); }
  ;
name_items
  : opt_name_or_list
  | name_items ',' opt_name_or_list         { $$ = keep_text(ctx, std::string($1) + "," + $3); }
  ;
opt_name_or_list : %empty { $$ = keep_text(ctx, ""); } | name ;

text_or_list
  : string                                  { $$ = keep_text(ctx, std::string("'") + $1 + "'"); }
  | T_LIST_OPEN text_items T_LIST_CLOSE    { $$ = keep_text(ctx, std::string("<<") + $2 + ">>"); }
  ;
text_items
  : %empty                                  { $$ = keep_text(ctx, "''"); }
  | string                                  { $$ = keep_text(ctx, std::string("'") + $1 + "'"); }
  | text_items ','                          { $$ = keep_text(ctx, std::string($1) + ",''"); }
  | text_items ',' string                   { $$ = keep_text(ctx, std::string($1) + ",'" + $3 + "'"); }
  ;

catalog_word : KW_CATALOG | KW_CATALOGUE ;

table_reference
  : table_word
  | owner_word '.' table_word               { node_link_left($1, $3); $$ = $3; }
  | db_prefix table_word                    { node_link_left($1, $2); $$ = $2; }
  | db_prefix '.' table_word                { node_link_left($1, $3); $$ = $3; }
  | db_prefix owner_word '.' table_word     { node_link_left($1, $2); node_link_left($2, $4); $$ = $4; }
  ;

/* ---- CREATE TABLE -------------------------------------------------------- */

create_table
  : KW_CREATE KW_TABLE name '(' { ddl_context_open(ctx, 0); }
      column_definitions ')' table_options opt_semicolon
      { table_end(ctx, $3, 0); }
  | KW_CREATE KW_TEMPORARY KW_TABLE name '(' { ddl_context_open(ctx, 0); }
      column_definitions ')' on_commit table_options opt_semicolon
      { table_end(ctx, $4, 1); }
  | KW_CREATE KW_TABLE name opt_tablespace opt_partition KW_AS KW_SELECT '*' KW_FROM { table_mode(ctx, 1); }
      table_reference { table_mode(ctx, 0); } opt_semicolon
      {
        ParseNode* node = op(ctx, NODE_DDL_TABLE, nullptr, $11, 1);
        node->left_block = owned($3);
        node->binding = $4 != nullptr ? owned($4) : nullptr;
        node->aux2 = $5 != nullptr ? owned($5) : nullptr;
        statement_tree_set(ctx, node);
      }
  ;

opt_tablespace : %empty { $$ = nullptr; } | KW_TABLESPACE name { $$ = $2; } ;
opt_partition : %empty { $$ = nullptr; } | partition_clause ;

on_commit
  : %empty                                  { ddl_context_current()->temporary_kind = 1; }
  | KW_ON KW_COMMIT KW_PRESERVE KW_ROWS     { ddl_context_current()->temporary_kind = 2; }
  | KW_ON KW_COMMIT KW_DELETE KW_ROWS       { ddl_context_current()->temporary_kind = 1; }
  ;

column_definitions
  : column_definition
  | column_definitions ',' { ddl_column_new(nullptr); } column_definition
  ;

column_definition
  : name { ddl_column_name($1); } column_type column_attributes
      { ddl_column_complete(1); }
  ;

column_type
  : KW_VARCHAR '(' integer ')'             { ddl_type_char('V', $3); }
  | KW_VARCHAR2 '(' integer ')'             { ddl_type_char('V', $3); }
  | KW_CHAR '(' integer ')'                 { ddl_type_char('C', $3); }
  | KW_HEX '(' integer ')'                  { ddl_type_hex($3); }
  | KW_NUMERIC '(' integer numeric_close    { ddl_type_numeric($3, nullptr, $4); }
  | KW_NUMERIC '(' integer ',' integer numeric_close { ddl_type_numeric($3, $5, $6); }
  | KW_IBMPACKED '(' integer ')'            { ddl_type_packed($3, nullptr, 1); }
  | KW_IBMPACKED '(' integer ',' integer ')' { ddl_type_packed($3, $5, 1); }
  | KW_INTEGER '(' integer ')'              { ddl_type_integer($3); }
  | KW_DECIMAL '(' integer ')'              { ddl_type_packed($3, nullptr, 0); }
  | KW_DECIMAL '(' integer ',' integer ')'  { ddl_type_packed($3, $5, 0); }
  | KW_INTERNAL_NUMBER                      { ddl_type_internal(nullptr, nullptr); }
  | KW_INTERNAL_NUMBER '(' integer ')'      { ddl_type_internal($3, nullptr); }
  | KW_INTERNAL_NUMBER '(' integer ',' integer ')' { ddl_type_internal($3, $5); }
  | KW_BLOB                                 { ddl_type_fixed('Q', -1); }
  | KW_CLOB                                 { ddl_type_fixed('O', -1); }
  | KW_CBLOB                                { ddl_type_fixed('Z', -1); }
  | KW_TIME                                 { ddl_type_fixed('T', 3); }
  | KW_TIMESTAMP                            { ddl_type_fixed('M', 6); }
  | KW_BCDDATE                              { ddl_type_fixed('L', 4); }
  | KW_BCDDATE3                             { ddl_type_fixed('L', 3); }
  | KW_OLD_DATE                             { ddl_type_fixed('D', 4); }
  | KW_BIT                                  { ddl_type_fixed('F', 1); }
  | KW_BOOL                                 { ddl_type_fixed('G', 1); }
  | KW_DATE                                 { ddl_type_fixed('J', 3); }
  ;

numeric_close : ')' { $$ = 0; } | T_CLOSE_B { $$ = 1; } | T_CLOSE_F { $$ = 2; } ;

column_attributes : %empty | column_attributes column_attribute ;

column_attribute
  : KW_ALIAS name_or_list                   { ddl_alias(ddl_list_value(ctx, $2)); }
  | KW_STARTBYTE integer                    { ddl_startbyte($2); }
  | KW_DISPLAY text_or_list                 { ddl_display(ddl_list_value(ctx, $2)); }
  | KW_SIGNED                               { ddl_signed(1); }
  | KW_UNSIGNED                             { ddl_signed(0); }
  | KW_OCCURS integer                       { ddl_occurs($2); }
  | KW_RANGE '(' sign_opt bound ',' sign_opt bound ')'
      { ddl_range($3, $4, $6, $7); }
  | KW_RANGE '(' KW_ALL ')'                 { ddl_range_all(); }
  | KW_TOTALLED                             { ddl_totalled(1); }
  | KW_NOT KW_TOTALLED                      { ddl_totalled(0); }
  | KW_PRIORITY '(' priority ',' priority ',' priority ')'
      { ddl_priority($3, $5, $7); }
  | KW_NAME text_or_list                    { ddl_column_title(ddl_list_value(ctx, $2)); }
  | KW_SPECIAL text_or_list                 { ddl_special(ddl_list_value(ctx, $2)); }
  | KW_PREVAL integer                       { ddl_preval($2); }
  | KW_POSTVAL integer                      { ddl_postval($2); }
  | KW_VALIDATE name_or_list text_or_list   { const char* kind = ddl_list_value(ctx, $2); ddl_validate(kind, ddl_list_value(ctx, $3)); }
  | KW_NOT KW_VALIDATE                      { ddl_no_validate(); }
  | KW_SEQUENCE integer                     { ddl_sequence($2); }
  | KW_OVERLAPS name_or_list                { ddl_overlaps(ddl_list_value(ctx, $2), nullptr); }
  | KW_OVERLAPS name_or_list KW_OFFSET integer { ddl_overlaps(ddl_list_value(ctx, $2), $4); }
  | KW_NULL                                 { ddl_nullability(0); }
  | KW_NOT KW_NULL                          { ddl_nullability(1); }
  | KW_DEFAULT KW_NULL                      { ddl_default(kDictDefaultNull, nullptr); }
  | KW_DEFAULT KW_USER                      { ddl_default(kDictDefaultUser, nullptr); }
  | KW_DEFAULT decimal                      { ddl_default(kDictDefaultNumber, $2); }
  | KW_DEFAULT float_lit                    { ddl_default(kDictDefaultNumber, $2); }
  | KW_DEFAULT integer                      { ddl_default(kDictDefaultNumber, $2); }
  /* A negative number default, as the schema text writes a stored one. */
  | KW_DEFAULT '-' decimal                  { ddl_default(kDictDefaultNumber, keep_text(ctx, std::string("-") + $3)); }
  | KW_DEFAULT '-' float_lit                { ddl_default(kDictDefaultNumber, keep_text(ctx, std::string("-") + $3)); }
  | KW_DEFAULT '-' integer                  { ddl_default(kDictDefaultNumber, keep_text(ctx, std::string("-") + $3)); }
  | KW_DEFAULT string                       { ddl_default(kDictDefaultText, $2); }
  | KW_DEFAULT KW_HEX '(' string ')'        { ddl_default(kDictDefaultHex, $4); }
  | KW_DEFAULT date_lit                     { ddl_default(kDictDefaultText, $2); }
  | KW_DEFAULT time_lit                     { ddl_default(kDictDefaultText, $2); }
  | KW_DEFAULT ts_lit                       { ddl_default(kDictDefaultText, $2); }
  | KW_LANGUAGE                             { ddl_language(); }
  ;

sign_opt : %empty { $$ = 0; } | '+' { $$ = '+'; } | '-' { $$ = '-'; } ;
bound : integer | decimal | float_lit ;
priority
  : %empty                                  { $$ = keep_text(ctx, " "); }
  | name_or_list
  | integer
  ;

table_options : %empty | table_option_list ;
table_option_list : table_option | table_option_list ',' table_option ;

table_option
  : KW_ROWS integer                         { ddl_option_rows($2); }
  | KW_RECLEN integer                       { ddl_option_reclen($2); }
  | KW_EXTENT integer                       { ddl_option_extent($2); }
  | KW_TYPE integer                         { ddl_option_type($2); }
  | KW_PACKING integer                      { ddl_option_packing($2); }
  | KW_BLOCKLEN integer                     { ddl_option_blocklen($2); }
  | KW_PCTFREE integer                      { ddl_option_pctfree($2); }
  | KW_NAME text_or_list                    { ddl_table_name_text(ddl_list_value(ctx, $2), 0); }
  | KW_NOEDIT string                        { ddl_noedit($2, 0); }
  | KW_PATH string                          { ddl_path($2); }
  | KW_IPREFIX string                       { ddl_iprefix($2, 0); }
  | KW_CASE string                          { ddl_case($2, 0); }
  | KW_UPDATE string                        { ddl_update($2, 0); }
  | KW_SERIAL name                          { ddl_serial($2, nullptr); }
  | KW_SERIAL name name_or_list             { ddl_serial($2, ddl_list_value(ctx, $3)); }
  | KW_TIMESTAMP column_or_null             { ddl_stamp(kRoleTimeStamp, $2); }
  | KW_DATESTAMP column_or_null             { ddl_stamp(kRoleDateStamp, $2); }
  | KW_USERSTAMP column_or_null             { ddl_stamp(kRoleUserStamp, $2); }
  | KW_TYPESTAMP column_or_null             { ddl_stamp(kRoleTypeStamp, $2); }
  | KW_EXCLUDE KW_COLUMN name_or_list string { ddl_exclude(ddl_list_value(ctx, $3), $4); }
  | KW_TABLESPACE name                      { ddl_tablespace($2); }
  | KW_REVOKE '(' privileges ')'            { ddl_revoke($3, 0); }
  | KW_PARTITION KW_BY name_or_list KW_VALUES '(' integer ')' { ddl_partition(ddl_list_value(ctx, $3), $6); }
  | KW_ROWDEPENDENCIES                      { ddl_row_dependencies(1); }
  | KW_NOROWDEPENDENCIES                    { ddl_row_dependencies(0); }
  | KW_USE_VRCN                             { ddl_use_vrcn(1, 0); }
  ;

column_or_null : KW_NULL { $$ = nullptr; } | name ;

privileges : %empty { $$ = 0; } | privilege_list ;
privilege_list : privilege | privilege_list ',' privilege { $$ = $1 | $3; } ;
privilege
  : KW_ALTER { $$ = 1; } | KW_DELETE { $$ = 2; } | KW_INSERT { $$ = 4; } | KW_READ { $$ = 8; }
  | KW_SELECT { $$ = 16; } | KW_UPDATE { $$ = 32; } | KW_WRITE { $$ = 64; }
  ;

partition_clause
  : KW_PARTITION KW_BY name_or_list KW_VALUES '(' integer ')'
      { $$ = keep_text(ctx, std::string("partition ") + $3 + " " + $6); }
  ;

/* ---- CREATE INDEX, CREATE / ALTER WORD INDEX ------------------------------ */

create_index
  : KW_CREATE index_kind KW_INDEX name_or_list KW_ON name_or_list '(' { ddl_keys_open(ctx); }
      index_keys ')' opt_compress opt_tablespace opt_semicolon
      {
        const char* index_name = ddl_list_value(ctx, $4);
        ddl_index_define(ctx, $2, index_name, ddl_list_value(ctx, $6), $11, $12);
      }
  ;

index_kind : %empty { $$ = 1; } | KW_UNIQUE { $$ = 0; } | KW_VIRTUAL { $$ = 2; } | KW_BITMAP { $$ = 3; } ;

index_keys
  : index_key                               { ctx->key_count = 1; }
  | index_keys ','
      {
        if (++ctx->key_count > 16) {
          ctx->error_number = kSqlErrTooManyIndexSegments;
          YYABORT;
        }
        ddl_key_next();
      }
    index_key
  ;

index_key
  : name_or_list length_number opt_asc_desc
      { if (const int e = ddl_key_add(ddl_list_value(ctx, $1), $2, $3 == KW_DESC); e != 0) sql_raise(e); }
  | substring_word '(' name_or_list length_number ',' signed_number ')' opt_asc_desc
      { ddl_key_substring(ddl_list_value(ctx, $3), $4, $6, 0, $8 == KW_DESC); }
  | substring_word '(' name_or_list length_number ',' signed_number ',' number_value ')' opt_asc_desc
      { ddl_key_substring(ddl_list_value(ctx, $3), $4, $6, $8, $10 == KW_DESC); }
  ;

substring_word : KW_SUBSTRING { $$ = KW_SUBSTRING; } | KW_SUBSTR { $$ = KW_SUBSTR; } ;
length_number : %empty { $$ = 0; } | '(' number_value ')' { $$ = $2; } ;
opt_asc_desc : %empty { $$ = 0; } | KW_ASC { $$ = KW_ASC; } | KW_DESC { $$ = KW_DESC; } ;
opt_compress : %empty { $$ = -1; } | KW_COMPRESS { $$ = 0; } | KW_COMPRESS number_value { $$ = $2; } ;

create_word_index
  : KW_CREATE KW_WORD KW_INDEX name_or_list KW_ON name_or_list '(' { ddl_keys_open(ctx); }
      word_keys ')' opt_word_order word_options opt_semicolon
      {
        const char* index_name = ddl_list_value(ctx, $4);
        ddl_word_index_define(ctx, index_name, ddl_list_value(ctx, $6), $11.order, $11.name);
      }
  ;

word_keys : word_key | word_keys ',' { ddl_key_next(); } word_key ;
word_key
  : name_or_list length_number
      { if (const int e = ddl_key_add(ddl_list_value(ctx, $1), $2, 0); e != 0) sql_raise(e); }
  ;

opt_word_order : %empty { $$.order = -1; $$.name = nullptr; } | KW_ORDER KW_BY word_order { $$ = $3; } ;
word_order
  : name_or_list length_number
      { ddl_order_keys_open(); $$.name = ddl_list_value(ctx, $1); ddl_order_key_set($$.name, $2, 0); $$.order = 0; }
  | '(' { ddl_order_keys_open(); } word_order_items ')' { $$.order = 1; $$.name = nullptr; }
  ;
word_order_items : word_order_item | word_order_items ',' { ddl_order_key_next(); } word_order_item ;
word_order_item : name_or_list length_number { ddl_order_key_set(ddl_list_value(ctx, $1), $2, 1); } ;

word_options : %empty | word_option_list ;
word_option_list : word_option | word_option_list ',' word_option ;
word_option
  : KW_MAX integer                          { ddl_word_max($2); }
  | KW_MIN integer                          { ddl_word_min($2); }
  | KW_NONALPHA text_or_list                { ddl_word_nonalpha(ddl_list_value(ctx, $2)); }
  | KW_NOISE text_or_list                   { ddl_word_noise(ddl_list_value(ctx, $2)); }
  | KW_ICU integer                          { ddl_word_icu($2); }
  | KW_BREAK KW_IDEOGRAM                    { ddl_word_break(); }
  | KW_BREAK KW_LOGOGRAM                    { ddl_word_break(); }
  | KW_NORMALIZE KW_CJKWIDTH                { ddl_word_normalize(); }
  ;

alter_word_index
  : KW_ALTER KW_WORD KW_INDEX name_or_list { ddl_options_add(ctx, "alter-word-index %s", $4); }
      alter_word_change alter_word_order_opt opt_update_index opt_semicolon
      {
        ParseNode* node = options_node(ctx, NODE_ALTER_WORD_INDEX, 0);
        node->left_block = owned($4);
      }
  ;
alter_word_change
  : %empty
  | KW_ADD '(' { ddl_options_add(ctx, "add-keys"); } alter_word_keys ')'
  | KW_DROP '(' { ddl_options_add(ctx, "drop-keys"); } alter_word_keys ')'
  ;
alter_word_keys : alter_word_key | alter_word_keys ',' alter_word_key ;
alter_word_key : name_or_list length_number { ddl_options_add(ctx, "word-key %s %d", $1, $2); } ;
alter_word_order_opt : %empty | KW_ORDER KW_BY alter_word_order ;
alter_word_order
  : name_or_list length_number              { ddl_options_add(ctx, "order %s %d", $1, $2); }
  | '(' alter_word_order_items ')'
  ;
alter_word_order_items : alter_word_order_item | alter_word_order_items ',' alter_word_order_item ;
alter_word_order_item : name_or_list length_number { ddl_options_add(ctx, "order %s %d", $1, $2); } ;
opt_update_index : %empty | KW_UPDATE KW_INDEX { ddl_options_add(ctx, "update-index"); } ;

/* ---- DROP, INDEX ... DELETE, RENAME --------------------------------------- */

drop_table
  : KW_DROP KW_TABLE { table_mode(ctx, 1); } opt_if_exists table_word opt_cascade opt_from_catalog
      { table_mode(ctx, 0); } opt_semicolon
      {
        $5->kind = NODE_DROP_TABLE;
        $5->value = $4 + $6 + $7;
        statement_tree_set(ctx, $5);
      }
  ;
opt_if_exists : %empty { $$ = 0; } | KW_IF KW_EXISTS { $$ = 4; } ;
opt_cascade : %empty { $$ = 0; } | KW_CASCADE { $$ = 8; } | KW_RESTRICT { $$ = 16; } ;
opt_from_catalog : %empty { $$ = 1; } | KW_FROM catalog_word { $$ = 2; } ;

drop_index : KW_DROP KW_INDEX name_or_list opt_semicolon { index_ref_new_index(ctx, $3); } ;
drop_word_index : KW_DROP KW_WORD KW_INDEX name_or_list opt_semicolon { index_ref_new_word(ctx, $4); } ;
index_delete : KW_INDEX name_or_list KW_DELETE opt_semicolon { index_ref_new_index(ctx, $2); } ;

rename
  : KW_RENAME { table_mode(ctx, 1); } table_reference { table_mode(ctx, 0); } KW_TO name opt_semicolon
      {
        ParseNode* node = op(ctx, NODE_ALTER_RENAME, nullptr, $3, 3);
        node->left_block = owned($6);
        statement_tree_set(ctx, node);
      }
  ;

/* ---- ALTER TABLE ---------------------------------------------------------- */

alter_table
  : KW_ALTER KW_TABLE { table_mode(ctx, 1); } table_reference { table_mode(ctx, 0); pending_ddl_take($4); ddl_context_open(ctx, 0); }
      alter_action opt_semicolon
      { statement_tree_set(ctx, $6); }
  ;

alter_action
  : KW_MOVE
      { $$ = op(ctx, NODE_ALTER_MOVE, nullptr, pending_ddl_take(nullptr), 2); ctx->kind = 29; }
  | KW_MOVE KW_PARTITION name
      { $$ = op(ctx, NODE_ALTER_MOVE, nullptr, pending_ddl_take(nullptr), 4); $$->left_block = owned($3); ctx->kind = 29; }
  | KW_MOVE KW_TABLESPACE name
      { $$ = op(ctx, NODE_ALTER_RENAME, nullptr, pending_ddl_take(nullptr), 16); $$->left_block = owned($3); ctx->kind = 37; }
  | KW_LOGGING KW_TO name
      { $$ = op(ctx, NODE_ALTER_MOVE, nullptr, pending_ddl_take(nullptr), 13); $$->left_block = owned($3); ctx->kind = 29; }
  | KW_NOLOGGING
      { $$ = op(ctx, NODE_ALTER_MOVE, nullptr, pending_ddl_take(nullptr), 14); ctx->kind = 29; }
  | KW_ADD opt_schema_only '(' { ddl_context_current()->schema_only = static_cast<uint8_t>($2); } altered_columns ')'
      { $$ = alter_define(ctx, 5); ctx->kind = 39; }
  | KW_SET KW_UNUSED '(' alter_names ')'
      { $$ = ddl_alter_column(ctx, 9, 0); ctx->kind = 39; }
  | KW_DROP KW_UNUSED
      { $$ = ddl_alter_column(ctx, 10, 0); ctx->kind = 39; }
  | KW_DROP opt_schema_only '(' alter_names ')'
      { $$ = ddl_alter_column(ctx, 6, $2); ctx->kind = 39; }
  | KW_DROP opt_schema_only KW_COLUMN name
      { ddl_column_listed(ctx, $4); $$ = ddl_alter_column(ctx, 6, $2); ctx->kind = 39; }
  | KW_MODIFY opt_schema_only { ddl_context_current()->schema_only = static_cast<uint8_t>($2); } modified_columns
      { $$ = alter_define(ctx, 7); ctx->kind = 39; }
  | KW_RENAME KW_COLUMN name KW_TO name
      { $$ = ddl_rename_column(ctx, $3, $5); ctx->kind = 39; }
  | KW_SCHEMA KW_UPDATE
      { $$ = alter_define(ctx, 12); ctx->kind = 39; }
  | KW_SCHEMA schema_attributes
      { $$ = alter_define(ctx, 11); ctx->kind = 39; }
  ;

opt_schema_only : %empty { $$ = 0; } | KW_SCHEMA KW_ONLY { $$ = 1; } ;
alter_names : name { ddl_column_listed(ctx, $1); } | alter_names ',' name { ddl_column_listed(ctx, $3); } ;
altered_columns
  : altered_column
  | altered_columns ',' { ddl_column_new(nullptr); } altered_column
  ;
modified_columns : altered_column | '(' altered_columns ')' ;
altered_column
  : name { ddl_column_name($1); } opt_column_type column_attributes { ddl_column_complete(0); }
  ;
opt_column_type : %empty | column_type ;

schema_attributes : schema_attribute | schema_attributes ',' schema_attribute ;
schema_attribute
  : KW_IPREFIX string                       { ddl_iprefix($2, 1); }
  | KW_SERIAL name                          { ddl_schema_serial($2, nullptr, 0); }
  | KW_SERIAL name name_or_list opt_default_flag { ddl_schema_serial($2, ddl_list_value(ctx, $3), $4); }
  | KW_TIMESTAMP column_or_null             { ddl_schema_stamp(kRoleTimeStamp, $2); }
  | KW_USERSTAMP column_or_null             { ddl_schema_stamp(kRoleUserStamp, $2); }
  | KW_TYPESTAMP column_or_null             { ddl_schema_stamp(kRoleTypeStamp, $2); }
  | KW_NAME text_or_list                    { ddl_table_name_text(ddl_list_value(ctx, $2), 1); }
  | KW_REVOKE '(' privileges ')'            { ddl_revoke($3, 1); }
  | KW_EXCLUDE KW_COLUMN name_or_list string { ddl_schema_exclude(ddl_list_value(ctx, $3), $4); }
  | KW_EXCLUDE KW_COLUMN KW_NULL            { ddl_schema_exclude(nullptr, nullptr); }
  | KW_CASE string                          { ddl_case($2, 1); }
  | KW_UPDATE string                        { ddl_update($2, 1); }
  | KW_NOEDIT string                        { ddl_noedit($2, 1); }
  | KW_USE_VRCN yes_no                      { ddl_use_vrcn($2, 1); }
  ;
opt_default_flag : %empty { $$ = 0; } | KW_DEFAULT { $$ = 1; } ;
yes_no : KW_YES { $$ = 1; } | KW_NO { $$ = 0; } ;

/* ---- tablespaces, session, catalogue, databases --------------------------- */

alter_tablespace
  : KW_ALTER KW_TABLESPACE name KW_LOGGING opt_semicolon     { ddl_tablespace_alter(ctx, $3, 13, nullptr, nullptr); }
  | KW_ALTER KW_TABLESPACE name KW_NOLOGGING opt_semicolon   { ddl_tablespace_alter(ctx, $3, 14, nullptr, nullptr); }
  | KW_ALTER KW_TABLESPACE name KW_RESIZE integer name
      {
        const char u = $6[0];
        if (std::strchr("KMGPTE", u) == nullptr || u == '\0') YYERROR;
      }
    opt_semicolon                                            { ddl_tablespace_alter(ctx, $3, 15, $5, $6); }
  ;

alter_session
  : KW_ALTER KW_SESSION KW_SET KW_EVENTS text_or_list opt_semicolon
      { ParseNode* n = op(ctx, NODE_SESSION_SET, nullptr, nullptr, 0); n->right_block = owned($5); statement_tree_set(ctx, n); }
  | KW_ALTER KW_SESSION KW_SET KW_TRACEFILE_IDENTIFIER '=' text_or_list opt_semicolon
      { ParseNode* n = op(ctx, NODE_SESSION_SET, nullptr, nullptr, 1); n->right_block = owned($6); statement_tree_set(ctx, n); }
  | KW_ALTER KW_SESSION KW_SET KW_MAX_DUMP_FILE_SIZE '=' KW_UNLIMITED opt_semicolon
      { statement_tree_set(ctx, op(ctx, NODE_SESSION_SET, nullptr, nullptr, 2)); }
  ;

alter_catalog
  : KW_ALTER catalog_word KW_ADD KW_TABLE string opt_for_update opt_semicolon
      { ParseNode* n = node_new(ctx, NODE_TABLE_NAME, $5); n->value = $6; statement_tree_set(ctx, n); }
  ;
opt_for_update : %empty { $$ = 0; } | KW_FOR KW_UPDATE { $$ = 1; } ;

create_database
  : KW_CREATE KW_DATABASE name KW_TYPE database_type { ddl_options_add(ctx, "database %s %d", $3, $5); }
      database_options opt_semicolon
      { options_node(ctx, NODE_CREATE_DATABASE, 0); }
  ;
database_type : KW_VIRTUAL { $$ = 0; } | KW_VDB { $$ = 1; } | KW_SQL { $$ = 2; } ;
database_options : %empty | database_options database_option ;
database_option
  : KW_DESCRIPTION text_or_list             { ddl_options_add(ctx, "description %s", $2); }
  | KW_WITH KW_PERMISSIONS                  { ddl_options_add(ctx, "with-permissions"); }
  | KW_USER name KW_IDENTIFIED KW_BY text_or_list { ddl_options_add(ctx, "user %s %s", $2, $5); }
  | KW_DEFAULT KW_TABLESPACE name           { ddl_options_add(ctx, "default-tablespace %s", $3); }
  ;

drop_database
  : KW_DROP KW_DATABASE opt_if_exists name  { ddl_options_add(ctx, "drop-database %s %d", $4, $3); options_node(ctx, NODE_DROP_DATABASE, 0); }
  ;

create_tablespace
  : KW_CREATE tablespace_scope KW_TABLESPACE name text_or_list { ddl_options_add(ctx, "tablespace %s %s %d", $4, $5, $2); }
      tablespace_options opt_semicolon
      { options_node(ctx, NODE_CREATE_TABLESPACE, 0); }
  ;
tablespace_scope : %empty { $$ = 1; } | KW_GLOBAL { $$ = 1; } | KW_LOCAL { $$ = 0; } ;
tablespace_options : %empty | tablespace_options tablespace_option ;
tablespace_option
  : KW_TYPE KW_FLAT                         { ddl_options_add(ctx, "type 0"); }
  | KW_TYPE KW_TREE                         { ddl_options_add(ctx, "type 1"); }
  | KW_TYPE KW_TEMPORARY                    { ddl_options_add(ctx, "type 2"); }
  | KW_FOR KW_USER name                     { ddl_options_add(ctx, "for-user %s", $3); }
  | KW_SIZE integer                         { ddl_options_add(ctx, "size %s", $2); }
  | KW_AUTOEXTEND integer                   { ddl_options_add(ctx, "autoextend %s", $2); }
  | KW_OBJECT_IMAGE text_or_list            { ddl_options_add(ctx, "object-image %s", $2); }
  | KW_SOURCE_IMAGE text_or_list            { ddl_options_add(ctx, "source-image %s", $2); }
  ;

drop_tablespace
  : KW_DROP KW_TABLESPACE name              { ddl_options_add(ctx, "drop-tablespace %s", $3); options_node(ctx, NODE_DROP_TABLESPACE, 0); }
  ;

/* ---- SELECT --------------------------------------------------------------- */

select_statement
  : KW_SELECT opt_comment opt_top opt_all_distinct select_clause
      KW_FROM { table_mode(ctx, 1); } from_list { table_mode(ctx, 0); clause_add(ctx, NODE_FROM, $8); }
      opt_where opt_group_by opt_having union_parts opt_order_by opt_for opt_semicolon
  ;

opt_comment : %empty | T_COMMENT { scope_set_name(ctx); } ;
opt_top : %empty | KW_TOP T_INTEGER { clause_add_top(ctx); } ;
opt_all_distinct
  : %empty
  | KW_ALL                                  { clause_add(ctx, NODE_ALL, nullptr); }
  | KW_DISTINCT                             { clause_add(ctx, NODE_DISTINCT, nullptr); }
  ;
select_clause
  : '*'                                     { clause_add(ctx, NODE_STAR, nullptr); }
  | select_list                             { clause_add(ctx, NODE_SELECT_LIST, $1); }
  ;
opt_where : %empty | KW_WHERE condition { clause_add(ctx, NODE_WHERE, $2); } ;
opt_group_by : %empty | KW_GROUP KW_BY group_list { clause_add(ctx, NODE_GROUP_BY, $3); } ;
opt_having : %empty | KW_HAVING condition { clause_add(ctx, NODE_HAVING, $2); } ;
union_parts : %empty | union_parts union_part ;
union_part
  : KW_UNION query                          { clause_add(ctx, NODE_UNION, $2); }
  | KW_UNION KW_ALL query                   { clause_add(ctx, NODE_UNION_ALL, $3); }
  ;
opt_order_by
  : %empty %prec QUERY_END
  | KW_ORDER KW_BY order_list               { clause_add_order_by(ctx, $3); }
  ;
opt_for
  : %empty
  | KW_FOR KW_XML KW_RAW xml_option         { ddl_options_add(ctx, "output RAW %s", keyword_name($4)); }
  | KW_FOR KW_XML KW_AUTO xml_option        { ddl_options_add(ctx, "output AUTO %s", keyword_name($4)); }
  | KW_FOR KW_XML KW_EXPLICIT xml_option    { ddl_options_add(ctx, "output EXPLICIT %s", keyword_name($4)); }
  | KW_FOR KW_CHAR                          { ddl_options_add(ctx, "output CHAR -"); }
  | KW_FOR KW_INSERT                        { ddl_options_add(ctx, "output INSERT -"); }
  ;
xml_option : %empty { $$ = 0; } | ',' KW_DTD { $$ = KW_DTD; } | ',' KW_XMLDATA { $$ = KW_XMLDATA; } ;

query
  : KW_SELECT { scope_new(ctx); } opt_all_distinct select_clause
      KW_FROM { table_mode(ctx, 1); } from_list { table_mode(ctx, 0); clause_add(ctx, NODE_FROM, $7); }
      opt_where opt_group_by opt_having union_parts opt_order_by
      { $$ = scope_pop(ctx); }
  ;

select_list
  : select_item
  | select_list ',' select_item             { $$ = list_cell_new(ctx, $1, $3); }
  ;

select_item
  : expression
  | expression name                         { $$ = op(ctx, NODE_ALIAS, node_new(ctx, NODE_LABEL, $2), $1, 0); }
  | expression string                       { $$ = op(ctx, NODE_ALIAS, node_new(ctx, NODE_LABEL, $2), $1, 0); }
  | expression KW_AS { ctx->alias_mode = 1; } label { ctx->alias_mode = 0; }
      { $$ = op(ctx, NODE_ALIAS, node_new(ctx, NODE_LABEL, $4), $1, KW_AS); }
  | table_reference '.' '*'                 { $$ = op(ctx, NODE_TABLE_STAR, $1, nullptr, 0); }
  | corr_name '.' '*'                       { $$ = op(ctx, NODE_CORRELATION_STAR, $1, nullptr, 0); }
  ;
label : alias_word | string ;

from_list
  : from_item
  | from_list ',' from_item                 { $$ = op(ctx, NODE_JOIN, $1, $3, 0); }
  ;

from_item
  : table_reference
  | table_reference corr_name               { $$ = op(ctx, NODE_CORRELATION, $1, $2, 0); }
  | outer_join
  | T_ESC_OJ outer_join '}'                 { $$ = $2; }
  | T_VENDOR_OJ outer_join T_VENDOR_CLOSE   { $$ = $2; }
  | '(' { table_mode(ctx, 0); } query ')' { table_mode(ctx, 1); $3->kind = NODE_DERIVED_TABLE; } opt_derived_name
      { $$ = $6 != nullptr ? op(ctx, NODE_CORRELATION, $3, $6, 0) : $3; }
  ;
opt_derived_name
  : %empty                                  { $$ = nullptr; }
  | table_word                              { $1->kind = NODE_CORRELATION_NAME; $$ = $1; }
  | KW_AS table_word                        { $2->kind = NODE_CORRELATION_NAME; $$ = $2; }
  ;

join_operand
  : table_reference
  | table_reference corr_name               { $$ = op(ctx, NODE_CORRELATION, $1, $2, 0); }
  ;

outer_join
  : join_operand KW_LEFT KW_OUTER KW_JOIN join_operand KW_ON on_condition
      { $$ = op(ctx, NODE_OUTER_JOIN, op(ctx, NODE_JOIN, $1, $5, 0), $7, 0); }
  | join_operand KW_LEFT KW_OUTER KW_JOIN outer_join KW_ON on_condition
      { $$ = op(ctx, NODE_OUTER_JOIN, op(ctx, NODE_JOIN, $1, $5, 0), $7, 0); }
  | join_operand KW_RIGHT KW_OUTER KW_JOIN join_operand KW_ON on_condition
      { $$ = right_outer_join(ctx, $1, $5, $7); }
  | outer_join KW_RIGHT KW_OUTER KW_JOIN join_operand KW_ON on_condition
      { $$ = right_outer_join(ctx, $1, $5, $7); }
  ;
on_condition : { table_mode(ctx, 0); } condition { table_mode(ctx, 1); $$ = $2; } ;

group_list
  : column_reference                        { $$ = op(ctx, NODE_ORDER_NAME, nullptr, $1, 0); }
  | group_list ',' column_reference         { $$ = chain_append($1, op(ctx, NODE_ORDER_NAME, nullptr, $3, 0)); }
  ;

order_list
  : order_item
  | order_list ',' order_item               { $$ = chain_append($1, $3); }
  ;
order_item : expression opt_asc_desc        { $$ = order_item_new(ctx, $1, $2); } ;

/* ---- INSERT, UPDATE, DELETE ----------------------------------------------- */

insert_statement
  : KW_INSERT KW_INTO insert_target opt_insert_columns query
      { clause_add(ctx, NODE_INSERT_VALUES, $5); }
  | KW_INSERT KW_INTO insert_target opt_insert_columns KW_VALUES '(' insert_values ')' opt_semicolon
      { clause_add(ctx, NODE_INSERT_VALUES, $7); }
  ;
insert_target : { table_mode(ctx, 1); } table_reference { table_mode(ctx, 0); clause_add(ctx, NODE_FROM, $2); } ;
opt_insert_columns : %empty | '(' insert_columns ')' { clause_add(ctx, NODE_INSERT_COLUMNS, $2); } ;
insert_columns
  : name                                    { $$ = column_node_new(ctx, $1, 0); }
  | insert_columns ',' name                 { $$ = list_cell_new(ctx, $1, column_node_new(ctx, $3, 0)); }
  ;
insert_values
  : insert_value                            { $$ = cell(ctx, NODE_VALUE_LIST, nullptr, $1); }
  | insert_values ',' insert_value          { $$ = cell(ctx, NODE_VALUE_LIST, $1, $3); }
  ;
insert_value
  : literal
  | parameter
  | KW_NULL                                 { $$ = op(ctx, NODE_NULL, nullptr, nullptr, 0); }
  | KW_USER                                 { $$ = op(ctx, NODE_USER, nullptr, nullptr, 0); }
  ;

update_statement
  : KW_UPDATE insert_target KW_SET assignments { clause_add(ctx, NODE_UPDATE_SET, $4); } opt_where opt_semicolon
  ;
assignments
  : assignment                              { $$ = cell(ctx, NODE_SET_LIST, nullptr, $1); }
  | assignments ',' assignment              { $$ = cell(ctx, NODE_SET_LIST, $1, $3); }
  ;
assignment
  : name '=' expression                     { $$ = op(ctx, NODE_ASSIGN, column_node_new(ctx, $1, 0), $3, 0); }
  | name '=' KW_NULL                        { $$ = op(ctx, NODE_ASSIGN, column_node_new(ctx, $1, 0), op(ctx, NODE_NULL, nullptr, nullptr, 0), 0); }
  ;

delete_statement : KW_DELETE KW_FROM insert_target opt_where opt_semicolon ;

/* ---- conditions ----------------------------------------------------------- */

condition
  : conjunction
  | conjunction KW_OR condition             { $$ = op(ctx, NODE_OR, $1, $3, KW_OR); }
  ;
conjunction
  : negation
  | negation KW_AND conjunction             { $$ = op(ctx, NODE_AND, $1, $3, KW_AND); }
  ;
negation
  : condition_primary
  | KW_NOT condition_primary                { $$ = op(ctx, NODE_NOT, nullptr, $2, KW_NOT); }
  ;
condition_primary
  : predicate
  | '(' condition ')'                       { $$ = $2; }
  ;

opt_not : %empty { $$ = 0; } | KW_NOT { $$ = KW_NOT; } ;

/* Child layout read by the binder and the executor: the tested value x is the
   right child and what it is tested against (the range, the item list, the
   pattern, the query) the left one; NOT, IS NULL and the unary sign hold
   their single operand in right. */
predicate
  : expression opt_not KW_BETWEEN expression KW_AND expression
      { $$ = op(ctx, NODE_BETWEEN, op(ctx, NODE_RANGE, $4, $6, 0), $1, $2); }
  | expression comparison expression        { $$ = op(ctx, NODE_COMPARE, $1, $3, $2); }
  | expression comparison '(' query ')'     { $$ = op(ctx, NODE_COMPARE_QUERY, $4, $1, $2); }
  | KW_EXISTS '(' query ')'                 { $$ = op(ctx, NODE_EXISTS, $3, nullptr, 0); }
  | expression opt_not KW_IN '(' in_values ')' { $$ = op(ctx, NODE_IN_LIST, $5, $1, $2); }
  | expression opt_not KW_IN '(' query ')'  { $$ = op(ctx, NODE_IN_QUERY, $5, $1, $2); }
  | expression opt_not KW_LIKE like_pattern
      { $$ = op(ctx, NODE_LIKE, $4, $1, $2); like_escape_set($$, nullptr); }
  | expression opt_not KW_LIKE like_pattern KW_ESCAPE string
      {
        if (std::strlen($6) != 1) {
          sql_parse_error_hook(ctx, "LIKE ESCAPE character must be character string of length 1");
          YYERROR;
        }
        $$ = op(ctx, NODE_LIKE, $4, $1, $2);
        like_escape_set($$, $6);
      }
  | column_reference KW_IS opt_not KW_NULL  { $$ = op(ctx, NODE_IS_NULL, nullptr, $1, $3); }
  | expression comparison KW_ALL '(' query ')'  { $$ = op(ctx, NODE_COMPARE_ALL, $5, $1, $2); }
  | expression comparison KW_SOME '(' query ')' { $$ = op(ctx, NODE_COMPARE_ANY, $5, $1, $2); }
  | expression comparison KW_ANY '(' query ')'  { $$ = op(ctx, NODE_COMPARE_ANY, $5, $1, $2); }
  | KW_TRUE                                 { $$ = op(ctx, NODE_TRUE, nullptr, nullptr, 0); }
  | KW_FALSE                                { $$ = op(ctx, NODE_FALSE, nullptr, nullptr, 0); }
  ;

comparison
  : T_LT { $$ = kTokLess; } | T_GT { $$ = kTokGreater; } | T_LE { $$ = kTokLessEqual; }
  | T_GE { $$ = kTokGreaterEqual; } | '=' { $$ = '='; } | T_NE { $$ = kTokNotEqual; }
  ;

in_values
  : in_value                                { $$ = cell(ctx, NODE_VALUE_LIST, nullptr, $1); }
  | in_values ',' in_value                  { $$ = cell(ctx, NODE_VALUE_LIST, $1, $3); }
  ;
in_value : literal | parameter | KW_USER { $$ = op(ctx, NODE_USER, nullptr, nullptr, 0); } ;

like_pattern
  : string                                  { $$ = node_new(ctx, NODE_STRING, $1); }
  | parameter
  | KW_USER                                 { $$ = op(ctx, NODE_USER, nullptr, nullptr, 0); }
  ;

/* ---- expressions ---------------------------------------------------------- */

expression
  : term
  | expression '+' term                     { $$ = op(ctx, NODE_ADD, $1, $3, '+'); }
  | expression '-' term                     { $$ = op(ctx, NODE_ADD, $1, $3, '-'); }
  ;
term
  : factor
  | term '*' factor                         { $$ = op(ctx, NODE_MULTIPLY, $1, $3, '*'); }
  | term '/' factor                         { $$ = op(ctx, NODE_MULTIPLY, $1, $3, '/'); }
  ;
factor
  : primary
  | '+' primary                             { $$ = sign_apply(ctx, '+', $2); }
  | '-' primary                             { $$ = sign_apply(ctx, '-', $2); }
  ;
primary
  : column_reference
  | parameter
  | literal
  | set_function
  | function_escape
  | scalar_function
  | KW_YES                                  { $$ = op(ctx, NODE_BOOLEAN, nullptr, nullptr, KW_YES); }
  | KW_NO                                   { $$ = op(ctx, NODE_BOOLEAN, nullptr, nullptr, KW_NO); }
  | '(' expression ')'                      { $$ = $2; }
  ;

column_reference
  : name                                    { $$ = column_node_new(ctx, $1, 0); }
  | T_FIELD { $<text>$ = keep(ctx); } opt_subscript
      {
        if (!sql_lex_in_condition_mode(ctx)) YYERROR;
        $$ = column_node_new(ctx, $<text>2, $3);
      }
  | table_reference '.' name                { $$ = column_node_new(ctx, $3, 0); node_link_left($1, $$); }
  | corr_name '.' name                      { $$ = column_node_new(ctx, $3, 0); node_link_left($1, $$); }
  ;
opt_subscript : %empty { $$ = 0; } | T_SUBSCRIPT { if (!number_fits(ctx->token, $$)) YYERROR; } ;

parameter
  : '?'                                     { $$ = param_node_new(ctx, -1, 0); }
  | '?' name
      {
        const int type = parameter_type(ctx, $2);
        if (type < 0) YYERROR;
        $$ = param_node_new(ctx, -1, type);
      }
  | ':' number_value                        { $$ = param_node_new(ctx, $2, 0); }
  | ':' number_value name
      {
        const int type = parameter_type(ctx, $3);
        if (type < 0) YYERROR;
        $$ = param_node_new(ctx, $2, type);
      }
  ;

literal
  : string                                  { $$ = node_new(ctx, NODE_STRING, $1); }
  | integer                                 { $$ = integer_literal_new(ctx, $1); }
  | decimal                                 { $$ = node_new(ctx, NODE_REAL, $1); }
  | float_lit                               { $$ = node_new(ctx, NODE_REAL, $1); }
  | T_SIGNED_MARK integer                   { $$ = integer_literal_new(ctx, $2); }
  | T_SIGNED_MARK decimal                   { $$ = node_new(ctx, NODE_REAL, $2); }
  | T_SIGNED_MARK float_lit                 { $$ = node_new(ctx, NODE_REAL, $2); }
  | date_lit                                { $$ = node_new(ctx, NODE_DATE, $1); }
  | time_lit                                { $$ = node_new(ctx, NODE_TIME, $1); }
  | ts_lit                                  { $$ = node_new(ctx, NODE_TIMESTAMP, $1); }
  | KW_DATE date_lit                        { $$ = node_new(ctx, NODE_DATE, $2); }
  | KW_TIME time_lit                        { $$ = node_new(ctx, NODE_TIME, $2); }
  | KW_TIMESTAMP ts_lit                     { $$ = node_new(ctx, NODE_TIMESTAMP, $2); }
  | T_ESC_D date_lit '}'                    { $$ = node_new(ctx, NODE_DATE, $2); }
  | T_ESC_T time_lit '}'                    { $$ = node_new(ctx, NODE_TIME, $2); }
  | T_ESC_TS ts_lit '}'                     { $$ = node_new(ctx, NODE_TIMESTAMP, $2); }
  | T_VENDOR_D date_lit T_VENDOR_CLOSE      { $$ = node_new(ctx, NODE_DATE, $2); }
  | T_VENDOR_T time_lit T_VENDOR_CLOSE      { $$ = node_new(ctx, NODE_TIME, $2); }
  | T_VENDOR_TS ts_lit T_VENDOR_CLOSE       { $$ = node_new(ctx, NODE_TIMESTAMP, $2); }
  | T_ESC_J integer '}'                     { $$ = date_literal_from(ctx, node_new(ctx, NODE_INTEGER, $2)); }
  | T_ESC_TS decimal '}'                    { $$ = timestamp_literal_from(ctx, node_new(ctx, NODE_REAL, $2)); }
  | T_ESC_TS float_lit '}'                  { $$ = timestamp_literal_from(ctx, node_new(ctx, NODE_REAL, $2)); }
  ;

set_function
  : set_fn '(' '*' ')'
      {
        if ($1 != KW_COUNT) YYERROR;
        $$ = op(ctx, NODE_COUNT_STAR, nullptr, nullptr, 0);
      }
  | set_fn '(' KW_DISTINCT column_reference ')' { $$ = op(ctx, distinct_kind($1), nullptr, $4, KW_DISTINCT); }
  | set_fn '(' expression ')'               { $$ = op(ctx, plain_kind($1), nullptr, $3, 0); }
  ;
set_fn : KW_AVG { $$ = KW_AVG; } | KW_COUNT { $$ = KW_COUNT; } | KW_MAX { $$ = KW_MAX; } | KW_MIN { $$ = KW_MIN; } | KW_SUM { $$ = KW_SUM; } ;

function_escape
  : T_ESC_FN scalar_function '}'            { $$ = $2; }
  | T_VENDOR_FN scalar_function T_VENDOR_CLOSE { $$ = $2; }
  ;

scalar_function
  : fn1 '(' expression ')'                  { $$ = function_node_new(ctx, nullptr, $3, $1); }
  | fn2 '(' expression ',' expression ')'   { $$ = fn_pair(ctx, $1, $3, $5); }
  | fn0 '(' ')'                             { $$ = function_node_new(ctx, nullptr, nullptr, $1); }
  | KW_REPEAT '(' expression ',' expression ')' { $$ = function_node_new(ctx, $3, $5, KW_REPEAT); }
  | KW_LOCATE '(' expression ',' expression ')' { $$ = function_node_new(ctx, nullptr, two_expr(ctx, $3, $5), KW_LOCATE); }
  | KW_LOCATE '(' expression ',' expression ',' expression ')'
      { $$ = function_node_new(ctx, $7, two_expr(ctx, $3, $5), KW_LOCATE); }
  | fn3 '(' expression ',' expression ',' expression ')'
      { $$ = function_node_new(ctx, two_expr(ctx, $5, $7), $3, $1); }
  | KW_INSERT '(' expression ',' expression ',' expression ',' expression ')'
      { $$ = function_node_new(ctx, three_expr(ctx, $5, $7, $9), $3, KW_INSERT); }
  | KW_BLOBDATA '(' expression ',' integer ')'
      { $$ = function_node_new(ctx, nullptr, $3, KW_BLOBDATA); node_aux_set($$, integer_literal_value($5)); }
  | KW_TRIM '(' trim_where opt_trim_char KW_FROM expression ')'
      { $$ = function_node_new(ctx, $4, $6, $3); }
  | KW_ROUND '(' expression ')'              { $$ = function_node_new(ctx, nullptr, $3, KW_ROUND); }
  | KW_ROUND '(' expression ',' expression ')' { $$ = fn_pair(ctx, KW_ROUND, $3, $5); }
  | KW_RAND '(' ')'                         { $$ = function_node_new(ctx, nullptr, nullptr, KW_RAND); }
  | KW_RAND '(' expression ')'              { $$ = function_node_new(ctx, nullptr, $3, KW_RAND); }
  | interval_fn '(' interval ',' expression ',' expression ')'
      { $$ = function_node_new(ctx, nullptr, two_expr(ctx, $5, $7), $1); node_aux_set($$, $3); }
  | KW_USER                                 { $$ = op(ctx, NODE_USER, nullptr, nullptr, 0); }
  ;

fn0 : KW_PI { $$ = KW_PI; } | KW_CURDATE { $$ = KW_CURDATE; } | KW_CURTIME { $$ = KW_CURTIME; } | KW_NOW { $$ = KW_NOW; }
    | KW_DATABASE { $$ = KW_DATABASE; } | KW_USER { $$ = KW_USER; } ;
fn1 : KW_ASCII { $$ = KW_ASCII; } | KW_CHAR { $$ = KW_CHAR; } | KW_LCASE { $$ = KW_LCASE; } | KW_LOWER { $$ = KW_LOWER; }
    | KW_LENGTH { $$ = KW_LENGTH; } | KW_LTRIM { $$ = KW_LTRIM; } | KW_RTRIM { $$ = KW_RTRIM; }
    | KW_SOUNDEX { $$ = KW_SOUNDEX; } | KW_SPACE { $$ = KW_SPACE; } | KW_UCASE { $$ = KW_UCASE; } | KW_UPPER { $$ = KW_UPPER; }
    | KW_HEX { $$ = KW_HEX; } | KW_ABS { $$ = KW_ABS; } | KW_ATAN { $$ = KW_ATAN; } | KW_CEILING { $$ = KW_CEILING; }
    | KW_COS { $$ = KW_COS; } | KW_DEGREES { $$ = KW_DEGREES; } | KW_ACOS { $$ = KW_ACOS; } | KW_EXP { $$ = KW_EXP; }
    | KW_FLOOR { $$ = KW_FLOOR; } | KW_LOG { $$ = KW_LOG; } | KW_LOG10 { $$ = KW_LOG10; } | KW_SIGN { $$ = KW_SIGN; }
    | KW_SIN { $$ = KW_SIN; } | KW_ASIN { $$ = KW_ASIN; } | KW_SQRT { $$ = KW_SQRT; } | KW_TAN { $$ = KW_TAN; }
    | KW_COT { $$ = KW_COT; } | KW_RADIANS { $$ = KW_RADIANS; } | KW_DAYNAME { $$ = KW_DAYNAME; }
    | KW_DAYOFMONTH { $$ = KW_DAYOFMONTH; } | KW_DAYOFWEEK { $$ = KW_DAYOFWEEK; } | KW_DAYOFYEAR { $$ = KW_DAYOFYEAR; }
    | KW_MONTH { $$ = KW_MONTH; } | KW_MONTHNAME { $$ = KW_MONTHNAME; } | KW_QUARTER { $$ = KW_QUARTER; }
    | KW_HOUR { $$ = KW_HOUR; } | KW_MINUTE { $$ = KW_MINUTE; } | KW_SECOND { $$ = KW_SECOND; } | KW_WEEK { $$ = KW_WEEK; }
    | KW_YEAR { $$ = KW_YEAR; } ;
fn2 : KW_BIT { $$ = KW_BIT; } | KW_CONCAT { $$ = KW_CONCAT; } | KW_DIFFERENCE { $$ = KW_DIFFERENCE; } | KW_LEFT { $$ = KW_LEFT; }
    | KW_RIGHT { $$ = KW_RIGHT; } | KW_MOD { $$ = KW_MOD; } | KW_ATAN2 { $$ = KW_ATAN2; } | KW_POWER { $$ = KW_POWER; }
    | KW_TRUNCATE { $$ = KW_TRUNCATE; } | KW_IFNULL { $$ = KW_IFNULL; } ;
fn3 : KW_REPLACE { $$ = KW_REPLACE; } | KW_SUBSTR { $$ = KW_SUBSTR; } | KW_SUBSTRING { $$ = KW_SUBSTRING; } ;
interval_fn : KW_TIMESTAMPADD { $$ = KW_TIMESTAMPADD; } | KW_TIMESTAMPDIFF { $$ = KW_TIMESTAMPDIFF; } ;
interval
  : KW_SQL_TSI_FRAC_SECOND { $$ = KW_SQL_TSI_FRAC_SECOND; } | KW_SQL_TSI_SECOND { $$ = KW_SQL_TSI_SECOND; }
  | KW_SQL_TSI_MINUTE { $$ = KW_SQL_TSI_MINUTE; } | KW_SQL_TSI_HOUR { $$ = KW_SQL_TSI_HOUR; }
  | KW_SQL_TSI_DAY { $$ = KW_SQL_TSI_DAY; } | KW_SQL_TSI_WEEK { $$ = KW_SQL_TSI_WEEK; }
  | KW_SQL_TSI_MONTH { $$ = KW_SQL_TSI_MONTH; } | KW_SQL_TSI_QUARTER { $$ = KW_SQL_TSI_QUARTER; }
  | KW_SQL_TSI_YEAR { $$ = KW_SQL_TSI_YEAR; }
  ;
trim_where : %empty { $$ = KW_TRIM; } | KW_LEADING { $$ = KW_LTRIM; } | KW_TRAILING { $$ = KW_RTRIM; } | KW_BOTH { $$ = KW_TRIM; } ;
opt_trim_char : %empty { $$ = nullptr; } | string { $$ = node_new(ctx, NODE_STRING, $1); } ;

%%
