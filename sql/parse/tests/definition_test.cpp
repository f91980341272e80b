// The data-definition actions: what a statement declares is collected into
// its definition context (columns placed and pictured, options, keys,
// word-index options, "$" records), and every refused value gives its
// engine error number with nothing left behind.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "runtime/base/heap.h"
#include "sql/parse/definition.h"
#include "sql/stmt/statement.h"
#include "sql/tree/node.h"
#include "testsupport/fault.h"

namespace vorn {
namespace {

struct Collected {
  StatusCode status = 0;
  std::string definition;
  int error = 0;  // the engine error number of a refused statement
};

Collected collect(const std::string& text) {
  Collected out;
  SqlCursor cursor{};
  char* message = nullptr;
  out.status = sql_prepare(&cursor, text.data(), text.size(), nullptr, &message);
  if (message != nullptr) {
    const std::string m = message;
    const size_t at = m.find("error ");
    if (at != std::string::npos) out.error = std::atoi(m.c_str() + at + 6);
  }
  heap_free(message);
  if (out.status == 0 && cursor.statement != nullptr) {
    const ParseNode* tree = cursor.statement->parse.root->left;
    if (tree != nullptr && tree->work != nullptr)
      out.definition = definition_dump(static_cast<const DefinitionContext*>(tree->work));
  }
  sql_close_statement(&cursor, 1);
  EXPECT_EQ(ddl_context_current(), nullptr) << text;  // no context stays current
  return out;
}

struct DefinitionCase {
  const char* text;
  const char* definition;
};

const DefinitionCase kDefinitions[] = {
    // Columns follow one another from position 2; each column's size and 5
    // more make up the context's size.
    {"CREATE TABLE t (a CHAR(10), b INTEGER(2))", "{A C@2/10 /17; B B@12/2 pic'#####' p5,0 /23; size=50 count=2}"},
    // OVERLAPS without STARTBYTE starts inside the overlapped column; the
    // next column follows the group that a began.
    {"CREATE TABLE t (a CHAR(10), b CHAR(4) OVERLAPS a OFFSET 3, c CHAR(2), d VARCHAR(5) STARTBYTE 40, e HEX(2)) TYPE 6",
     "{A C@2/10 /17; B C@4/4 over'A'+3 /42; C C@12/2 /17; D V@40/5 /17; E H@45/2 /17; size=135 count=5 type=6}"},
    // OCCURS groups: the group's end counts every occurrence.
    {"CREATE TABLE t (a CHAR(3) OCCURS 4, b CHAR(1), c CHAR(2) OCCURS 0)",
     "{A C@2/3 occurs4 /21; B C@14/1 /17; C C@15/2 /20; size=73 count=3}"},
    // Packed and numeric pictures: IBMPACKED raises an even precision by one.
    {"CREATE TABLE t (p IBMPACKED(6,2), d DECIMAL(6,2), n NUMERIC(7,2), u NUMERIC(4)F UNSIGNED, i INTERNAL_NUMBER(9,2))",
     "{P K@2/4 pic'-#####.##' p7,2 /23; D K@6/4 pic'-####.##' p6,2 /23; N P@10/4 pic'-#####.##' p7,2 formN /27; "
     "U P@14/2 pic'####' p4,0 formF /27; I N@16/8 p9,2 /23; size=148 count=5}"},
    // Integer pictures by length and sign; TIME is a signed 3-byte integer.
    {"CREATE TABLE t (a INTEGER(1), b INTEGER(3), c INTEGER(3) SIGNED, d INTEGER(4) DISPLAY '###', t TIME)",
     "{A B@2/1 pic'###' p3,0 /23; B B@3/3 pic'########' p9,0 /23; C S@6/3 pic'-#######' p9,0 /23; "
     "D B@9/4 pic'###' p11,0 /23; T T@13/3 pic'-#######' p9,0 /23; size=140 count=5}"},
    // Fixed types and the clauses of a column.
    {"CREATE TABLE t (s TIMESTAMP NOT NULL DEFAULT NULL, l BCDDATE3 NULL, j DATE DEFAULT '2024-01-02', "
     "v VARCHAR(4) LANGUAGE DEFAULT 'ab' ALIAS x VALIDATE r 'ab' PRIORITY (1, N, 3) SPECIAL 'sp' PREVAL 2 POSTVAL 3 "
     "SEQUENCE 7 NAME <<'one','two'>>, h HEX(2) DEFAULT HEX('0aff'), k INTEGER(2) TOTALLED RANGE (-1.5, 2e3)) TYPE 6",
     "{S M@2/6 notnull default1 /21; L L@8/3 null /17; J J@11/3 default3'2024-01-02' /31; "
     "V V@14/4 role128 default3'ab' alias'X' validateR'ab' prio'1N3' title'one','two' special'sp' val2,3 seq7 /67; "
     "H H@18/2 default5'0aff' /25; K B@20/2 pic'#####' p5,0 range totalled /46; size=237 count=6 type=6}"},
    // Table options and the "$" attribute records they add.
    {"CREATE TABLE t (a INTEGER(4), b CHAR(1), c VARCHAR(8), d TIMESTAMP, e INTEGER(1), f INTEGER(4)) "
     "ROWS 10, RECLEN 40, EXTENT 155, TYPE 7, PACKING 60, BLOCKLEN 2, PCTFREE 5, NAME <<'n1','n2'>>, NOEDIT 'ed', "
     "IPREFIX 'ip', CASE 'LONG_UPPER', UPDATE '0', SERIAL a a, DATESTAMP f, USERSTAMP c, TIMESTAMP d, TYPESTAMP e, "
     "EXCLUDE COLUMN b '0a', REVOKE (READ), REVOKE (WRITE), PARTITION BY f VALUES (3), ROWDEPENDENCIES, USE_VRCN, "
     "TABLESPACE ts",
     "{A B@2/4 pic'##########' p11,0 role16 /28; B C@6/1 role4 /22; C V@7/8 role2 /22; D M@15/6 role8 /22; "
     "E B@21/1 pic'###' p3,0 role64 /28; F B@22/4 pic'##########' p11,0 role32 /33; $NAME/9 'n1','n2'; "
     "$IPREFIX/5; $EDIT/5; $XCLUDE/5; $SERIAL/5; $ATTRIBUTE/18; $USE_VRCN/4; size=271 count=6 rows=10 reclen=40 "
     "extent=155 type=7 packing=60 blocklen=2 pctfree=5 name='n1' noedit='ed' tablespace='TS' "
     "iprefix='ip' case=4 update=N serial=A A datestamp=22 userstamp=7 userstamplen=8 timestamp=15 typestamp=21 "
     "exclude='0A' excludepos=6 revoke=72 partition=F 3 attribute='ROWDEPENDENCIES' vrcn=1}"},
    {"CREATE TEMPORARY TABLE t (a CHAR(1)) ON COMMIT PRESERVE ROWS CASE 'long_lower'",
     "{A C@2/1 /17; $TEMP/4; size=31 case=5 temporary=2}"},
    // Index keys and the index fields.
    {"CREATE UNIQUE INDEX t_a3 ON t (a, b(2) DESC, SUBSTR(c, -127, 255)) COMPRESS 4 TABLESPACE x",
     "{size=0 packing=4 tablespace='X' keys(A, B(2) desc, C substr-127,255) index=3 kind=0}"},
    {"CREATE BITMAP INDEX T_A18 ON t (a)", "{size=0 packing=-1 keys(A) index=18 kind=3}"},
    // Word indexes: defaults for MIN and MAX; ORDER BY an index names it.
    {"CREATE WORD INDEX t_w2 ON t (a, b) ORDER BY t_a5", "{size=0 rows=5 extent=2 keys(A, B) min=3 max=8 table='T'}"},
    {"CREATE WORD INDEX t_w4 ON t (a) ORDER BY (b, c(2)) MIN 4, MAX 16, ICU 2, NONALPHA '', BREAK LOGOGRAM, "
     "NORMALIZE CJKWIDTH, NOISE 'words.xml'",
     "{size=0 extent=4 keys(A) order(B, C(2)) min=4 max=16 icu=2 break=1 normalize=1 nonalpha=' ' noise='words.xml' "
     "table='T'}"},
    // ALTER TABLE: altered columns are not placed; schema attributes mark
    // what the statement changes.
    {"ALTER TABLE t ADD (c CHAR(4) NOT NULL, d INTEGER(2))",
     "{C C@-/4 notnull /17; D B@-/2 pic'#####' p5,0 /23; size=50 count=2}"},
    {"ALTER TABLE t SCHEMA SERIAL p s DEFAULT, TIMESTAMP ts, EXCLUDE COLUMN NULL, USE_VRCN YES, UPDATE 'n'",
     "{$SERIAL/5; $USE_VRCN/4; size=19 update=N serial=P S serialdefault=1 timestampcol='TS' vrcn=1 alter=0xA25}"},
    {"ALTER TABLE t SET UNUSED (a, b)", "{A -@-/0 /17; B -@-/0 /17; size=0 count=2}"},
};

TEST(SqlDefinition, StatementsCollectTheirDefinitions) {
  for (const DefinitionCase& c : kDefinitions) {
    const Collected out = collect(c.text);
    EXPECT_EQ(out.status, 0u) << c.text << " error " << out.error;
    EXPECT_EQ(out.definition, c.definition) << c.text;
  }
}

struct RefusedCase {
  const char* text;
  int error;
};

const RefusedCase kRefused[] = {
    {"CREATE TABLE t (a INTEGER(5))", 443},
    {"CREATE TABLE t (a VARCHAR(0))", 441},
    {"CREATE TABLE t (a CHAR(0))", 441},
    {"CREATE TABLE t (a HEX(0))", 444},
    {"CREATE TABLE t (a NUMERIC(2,3))", 442},
    {"CREATE TABLE t (a IBMPACKED(3,5))", 442},
    {"CREATE TABLE t (abcdefghijklmnopqrstu CHAR(1))", 535},
    {"CREATE TABLE t (a CHAR(2) DEFAULT 'x' DEFAULT 'y')", 491},
    {"CREATE TABLE t (a VARCHAR(2) DEFAULT 'abc')", 500},
    {"CREATE TABLE t (a HEX(4) DEFAULT HEX('ABC'))", 446},
    {"CREATE TABLE t (a HEX(1) DEFAULT HEX('ABCD'))", 500},
    {"CREATE TABLE t (a BLOB DEFAULT 'x')", 446},
    {"CREATE TABLE t (a OLD_DATE DEFAULT 'x')", 446},
    {"CREATE TABLE t (a CHAR(1) PRIORITY (A, 1, 1))", 435},
    {"CREATE TABLE t (a CHAR(1) OCCURS 1000)", 434},
    {"CREATE TABLE t (a CHAR(1) STARTBYTE 0)", 432},
    {"CREATE TABLE t (a CHAR(1) STARTBYTE 65535)", 432},
    {"CREATE TABLE t (a CHAR(1) DISPLAY '#x')", 433},
    {"CREATE TABLE t (a CHAR(1) RANGE (2, 1))", 436},
    {"CREATE TABLE t (a CHAR(1) SPECIAL 'abcdefghijklmnopqrstuvwxyz0123456')", 528},
    {"CREATE TABLE t (a CHAR(1) PREVAL 0)", 437},
    {"CREATE TABLE t (a CHAR(1) POSTVAL 0)", 438},
    {"CREATE TABLE t (a CHAR(1) VALIDATE x 'v')", 419},
    {"CREATE TABLE t (a CHAR(1) VALIDATE c 'abcdefghijklmnopqrstu')", 419},
    {"CREATE TABLE t (a CHAR(1) SEQUENCE 0)", 439},
    {"CREATE TABLE t (a CHAR(1) OVERLAPS b OFFSET 0)", 440},
    {"CREATE TABLE t (a CHAR(1), b CHAR(1) OVERLAPS x) TYPE 6", 426},
    {"CREATE TABLE t (a INTEGER(2) LANGUAGE)", 673},
    {"CREATE TABLE t (a INTEGER(2)) SERIAL A a", 474},
    {"CREATE TABLE t (a INTEGER(4)) SERIAL N a", 420},
    {"CREATE TABLE t (a INTEGER(4)) SERIAL A b", 420},
    {"CREATE TABLE t (a INTEGER(4)) SERIAL Q", 420},
    {"CREATE TABLE t (a INTEGER(4)) SERIAL M, SERIAL M", 430},
    {"CREATE TABLE t (d CHAR(4)) DATESTAMP d", 475},
    {"CREATE TABLE t (d INTEGER(4)) DATESTAMP x", 422},
    {"CREATE TABLE t (d INTEGER(4)) DATESTAMP abcdefghijklmnopqrstu", 421},
    {"CREATE TABLE t (d INTEGER(4)) DATESTAMP d, DATESTAMP d", 431},
    {"CREATE TABLE t (u INTEGER(4)) USERSTAMP u", 476},
    {"CREATE TABLE t (s CHAR(6)) TIMESTAMP s", 477},
    {"CREATE TABLE t (y INTEGER(1) SIGNED) TYPESTAMP y", 478},
    {"CREATE TABLE t (e CHAR(1)) EXCLUDE COLUMN e 'ABC'", 503},
    {"CREATE TABLE t (e CHAR(1)) EXCLUDE COLUMN e '0123456789ABCDEF0123456789ABCDEF01'", 502},
    {"CREATE TABLE t (e CHAR(1)) EXCLUDE COLUMN e 'GG'", 504},
    {"CREATE TABLE t (e CHAR(2)) EXCLUDE COLUMN e 'AB'", 505},
    {"CREATE TABLE t (e CHAR(1)) EXCLUDE COLUMN x 'AB'", 423},
    {"CREATE TABLE t (e CHAR(1)) EXCLUDE COLUMN e 'AB', EXCLUDE COLUMN e 'AB'", 501},
    {"CREATE TABLE t (p CHAR(1)) PARTITION BY p VALUES (1)", 476},
    {"CREATE TABLE t (a CHAR(1)) PATH '/', TABLESPACE ts", 512},
    {"CREATE TABLE t (a CHAR(1)) TABLESPACE ts, PATH '/'", 513},
    {"CREATE TABLE t (a CHAR(1)) PATH '/no/such/folder/here'", 463},
    {"CREATE TABLE t (a CHAR(1)) EXTENT 156", 453},
    {"CREATE TABLE t (a CHAR(1)) CASE 'MEDIUM'", 464},
    {"CREATE TABLE t (a CHAR(1)) UPDATE 'x'", 465},
    {"CREATE TABLE t (a CHAR(1)) NAME 'a', NAME 'b'", 428},
    {"CREATE TABLE t (a CHAR(1)) NOEDIT 'a', NOEDIT 'b'", 429},
    {"CREATE TABLE t (a CHAR(1)) IPREFIX 'a', IPREFIX 'b'", 427},
    {"CREATE TABLE t (a CHAR(1) ALIAS x) TYPE 7", 462},
    {"CREATE TABLE t (a CHAR(4), b CHAR(1) OVERLAPS a) TYPE 7", 461},
    {"CREATE INDEX T_A19 ON t (a)", 494},
    {"CREATE INDEX T_B1 ON t (a)", 493},
    {"CREATE INDEX U_A1 ON t (a)", 492},
    {"CREATE INDEX T_A0 ON t (a)", 494},
    {"CREATE UNIQUE INDEX T_A1 ON t (abcdefghijklmnopqrstu)", 535},
    {"CREATE UNIQUE INDEX T_A1 ON t (SUBSTR(a, 128, 1))", 530},
    {"CREATE UNIQUE INDEX T_A1 ON t (SUBSTR(a, -128, 1))", 530},
    {"CREATE UNIQUE INDEX T_A1 ON t (SUBSTR(a, 1, 256))", 531},
    {"CREATE WORD INDEX T_W5 ON t (a)", 494},
    {"CREATE WORD INDEX T_W1 ON t (a) ORDER BY t_x1", 492},
    {"CREATE WORD INDEX T_W1 ON t (a) MAX 17", 495},
    {"CREATE WORD INDEX T_W1 ON t (a) MIN 1", 495},
    {"CREATE WORD INDEX T_W1 ON t (a) MIN 9", 495},
    {"CREATE WORD INDEX T_W1 ON t (a) ICU 0", 496},
    {"CREATE WORD INDEX T_W1 ON t (a) NONALPHA '0123456789abcdefg'", 497},
    {"ALTER TABLE t SCHEMA SERIAL A", 420},
    {"ALTER TABLE t SCHEMA SERIAL N a", 420},
    {"ALTER TABLE t SCHEMA SERIAL M a, SERIAL M a", 430},
    {"ALTER TABLE t SCHEMA TIMESTAMP a, TIMESTAMP b", 431},
    {"ALTER TABLE t SCHEMA EXCLUDE COLUMN NULL, EXCLUDE COLUMN NULL", 501},
    {"ALTER TABLE t SCHEMA EXCLUDE COLUMN a 'ABC'", 503},
    {"ALTER TABLE t SCHEMA NAME 'a', NAME 'b'", 428},
    {"ALTER TABLE t MODIFY a INTEGER(9)", 443},
};

// Each refused statement gives its number, leaves no context current, and
// (under the sanitizers) leaks nothing of what the actions had collected.
TEST(SqlDefinition, RefusedValuesGiveTheirEngineErrors) {
  for (const RefusedCase& c : kRefused) {
    const Collected out = collect(c.text);
    EXPECT_EQ(out.status, kSqlPrepareRaised) << c.text;
    EXPECT_EQ(out.error, c.error) << c.text;
  }
}

// Numbers beyond what a column, a record or a 32-bit word can hold give the
// error of the value they stand for, never a wrapped or cut value: a length
// reaches at most the longest record, a precision at most 255 digits, and the
// columns must fit a record of at most 65535 bytes.
TEST(SqlDefinition, OutOfRangeNumbersGiveTheirErrorNeverAWrappedValue) {
  const RefusedCase refused[] = {
      {"CREATE TABLE t (a CHAR(4294967297))", 441},
      {"CREATE TABLE t (a CHAR(16777216))", 441},
      {"CREATE TABLE t (a VARCHAR(65536))", 441},
      {"CREATE TABLE t (a HEX(4294967297))", 444},
      {"CREATE TABLE t (a INTEGER(4294967297))", 443},
      {"CREATE TABLE t (a NUMERIC(200000000))", 442},
      {"CREATE TABLE t (a NUMERIC(2147483648))", 442},
      {"CREATE TABLE t (a NUMERIC(33554430), b CHAR(1))", 442},
      {"CREATE TABLE t (a NUMERIC(256))", 442},
      {"CREATE TABLE t (a DECIMAL(10, 4294967297))", 442},
      {"CREATE TABLE t (a CHAR(65535))", 456},
      {"CREATE TABLE t (a CHAR(16777215) OCCURS 999)", 441},
      {"CREATE TABLE t (a CHAR(65534) OCCURS 999)", 456},
      {"CREATE TABLE t (a CHAR(60000), b CHAR(60000))", 456},
      {"CREATE TABLE t (a CHAR(10), b CHAR(2) OVERLAPS a OFFSET 65535)", 456},
      {"CREATE TABLE t (a CHAR(1) RANGE (1e400, 2e400))", 436},
      {"CREATE TABLE t (a CHAR(1)) ROWS 4294967297", 452},
      {"CREATE TABLE t (a CHAR(1)) RECLEN 4294967297", 456},
  };
  for (const RefusedCase& c : refused) {
    const Collected out = collect(c.text);
    EXPECT_EQ(out.status, kSqlPrepareRaised) << c.text;
    EXPECT_EQ(out.error, c.error) << c.text;
  }
  // A number that no 32-bit value can hold is a syntax error wherever the
  // grammar takes one: an index key's offset, length or element, COMPRESS,
  // a numbered parameter and a field's subscript.
  for (const char* text : {"CREATE UNIQUE INDEX T_A1 ON t (SUBSTR(a, 4294967297, 1))",
                           "CREATE UNIQUE INDEX T_A1 ON t (SUBSTR(a, -2147483648, 1))",
                           "CREATE UNIQUE INDEX T_A1 ON t (SUBSTR(a, 1, 4294967297))",
                           "CREATE UNIQUE INDEX T_A1 ON t (a(4294967297))",
                           "CREATE UNIQUE INDEX T_A1 ON t (a) COMPRESS 4294967295",
                           "SELECT a FROM t WHERE a = :4294967297"}) {
    EXPECT_EQ(collect(text).status, kSqlPrepareSyntaxError) << text;
  }
  // The largest values that fit are taken as they are.
  for (const DefinitionCase& c : {
           DefinitionCase{"CREATE TABLE t (a CHAR(65534))", "{A C@2/65534 /17; size=22}"},
           DefinitionCase{"CREATE UNIQUE INDEX T_A1 ON t (SUBSTR(a, -127, 255)) COMPRESS 2147483647",
                          "{size=0 packing=2147483647 keys(A substr-127,255) index=1 kind=0}"},
       }) {
    const Collected out = collect(c.text);
    EXPECT_EQ(out.status, 0u) << c.text << " error " << out.error;
    EXPECT_EQ(out.definition, c.definition) << c.text;
  }
}

// PATH names a folder the process can change into: a folder it may not
// search is refused like a missing one. (Root may search any folder: the
// refusal is the system's, injected.)
TEST(SqlDefinition, APathFolderThatCannotBeEnteredIsRefused) {
  const char* text = "CREATE TABLE t (a CHAR(1)) PATH '/tmp'";
  EXPECT_EQ(collect(text).definition, "{A C@2/1 /17; size=22 path='/tmp'}");
  test::FaultInjection refused(test::FaultCall::kAccess, 1, EACCES, 10);
  refused.only_paths_ending("/tmp");
  const Collected out = collect(text);
  EXPECT_EQ(out.status, kSqlPrepareRaised);
  EXPECT_EQ(out.error, 463);
  EXPECT_EQ(refused.failed(), 1);
}

// Dictionary definition texts complete their columns one by one; "$"
// pseudo-columns hand their description to the table's fields.
TEST(SqlDefinition, PseudoColumnsOfDictionaryTextsSetTheirTableFields) {
  DefinitionContext* c = ddl_context_open(nullptr, 0);
  ddl_column_name("A");
  ddl_type_char('C', "4");
  ddl_pseudo_column(0);
  ddl_column_name("$S");
  ddl_description_set("AID");
  ddl_pseudo_column(0);
  ddl_column_name("$N");
  ddl_description_set("Orders");
  ddl_pseudo_column(0);
  ddl_column_name("$A");
  ddl_description_set("ROWDEPENDENCIES_AND_MORE");
  ddl_pseudo_column(1);
  EXPECT_EQ(definition_dump(c),
            "{A C@2/4 /0; $S/0; $N/0; $A/0; size=22 count=4 names='Orders' serial=A ID "
            "attribute='ROWDEPENDENCIES_AND_'}");
  sql_release_definition_context(c);
  EXPECT_EQ(ddl_context_current(), nullptr);
}

// The number test of RANGE bounds (texts the lexer passes on as they were
// written, and texts of dictionary definitions).
TEST(SqlDefinition, RangeNumberTextsFollowTheNumberForm) {
  const struct {
    const char* text;
    int ok;
  } kCases[] = {{"1.5", 1}, {"  12", 1}, {"-1e+3", 1}, {"+2E-2", 1}, {".5", 1},  {"1.2.3", 0}, {"1e2e3", 0},
                {"1e2.5", 0}, {"1-2", 0},   {"1 2", 0},    {"0x1F", 0},  {"1,5", 0}};
  for (const auto& c : kCases) EXPECT_EQ(number_text_ok(c.text), c.ok) << c.text;
}

}  // namespace
}  // namespace vorn
