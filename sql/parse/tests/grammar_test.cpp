// The statement table: every form of the grammar, each with the statement
// kind it sets and the tree it builds (node_dump form), and the table of
// malformed statements with the status and message each one gives.
#include <gtest/gtest.h>

#include <string>

#include "sql/parse/tests/parse_harness.h"

namespace vorn {
namespace {

using testing_sql::parse_text;

struct StatementCase {
  const char* text;
  int kind;
  const char* tree;
};

const StatementCase kStatements[] = {
      {R"sql(# nothing but a comment line)sql", 3,
       R"sql(ROOT{})sql"},
      {R"sql(CREATE TABLE t (a CHAR(10), b NUMERIC(8,2)B) ROWS 100, RECLEN 40;)sql", 22,
       R"sql(ROOT{DDL_TABLE{open-table T; column-name A; type C 10; column-end; next-column; column-name B; type-numeric 8 2 1; column-end; rows 100; reclen 40; define-table}})sql"},
      {R"sql(CREATE TABLE t (v VARCHAR(20) ALIAS <<x,,y>> DISPLAY 'd', h HEX(4) STARTBYTE 3 SIGNED, p IBMPACKED(5,2) UNSIGNED OCCURS 2, i INTEGER(4) RANGE (-1, +2.5) TOTALLED, d DECIMAL(6,1) PRIORITY (, a, 3) NOT TOTALLED, n INTERNAL_NUMBER NAME <<'x',,'z'>> SPECIAL 's' PREVAL 1 POSTVAL 2, b BLOB VALIDATE u 'v' SEQUENCE 4, c CLOB NOT VALIDATE OVERLAPS a OFFSET 2, z CBLOB NULL, t TIME NOT NULL, s TIMESTAMP DEFAULT NULL, l BCDDATE DEFAULT USER, m BCDDATE3 DEFAULT 1.5, o OLD_DATE DEFAULT 'x', f BIT DEFAULT HEX('ff'), g BOOL DEFAULT '2024-01-02', j DATE LANGUAGE, k VARCHAR2(3) RANGE (ALL), q NUMERIC(4)F, r INTERNAL_NUMBER(9), w INTERNAL_NUMBER(9,2)) EXTENT 1, TYPE 7, PACKING 2, BLOCKLEN 4096, PCTFREE 10, NAME 'n', NOEDIT 'e', PATH 'p', IPREFIX 'i', CASE 'c', UPDATE 'u', SERIAL s, SERIAL s <<a,b>>, TIMESTAMP NULL, DATESTAMP d, USERSTAMP u, TYPESTAMP NULL, EXCLUDE COLUMN a 'x', TABLESPACE ts, REVOKE (ALTER, WRITE), REVOKE (), PARTITION BY a VALUES (2), ROWDEPENDENCIES, NOROWDEPENDENCIES, USE_VRCN)sql", 22,
       R"sql(ROOT{DDL_TABLE{open-table T; column-name V; type V 20; alias <<X,,Y>>; display 'd'; column-end; next-column; column-name H; type-hex 4; startbyte 3; signed 1; column-end; next-column; column-name P; type-packed 5 2; signed 0; occurs 2; column-end; next-column; column-name I; type-integer 4; range -1 +2.5; totalled; column-end; next-column; column-name D; type-decimal 6 1; priority  |A|3; totalled; column-end; next-column; column-name N; type-internal 0 0; title <<'x','','z'>>; special 's'; preval 1; postval 2; column-end; next-column; column-name B; type-fixed Q; validate U 'v'; sequence 4; column-end; next-column; column-name C; type-fixed O; no-validate; overlaps A offset 2; column-end; next-column; column-name Z; type-fixed Z; null 1; column-end; next-column; column-name T; type-fixed T; null 0; column-end; next-column; column-name S; type-fixed M; default NULL; column-end; next-column; column-name L; type-fixed L; default USER; column-end; next-column; column-name M; type-fixed L; default 1.5; column-end; next-column; column-name O; type-fixed D; default 'x'; column-end; next-column; column-name F; type-fixed F; default-hex 'ff'; column-end; next-column; column-name G; type-fixed G; default 2024-01-02; column-end; next-column; column-name J; type-fixed J; language; column-end; next-column; column-name K; type V 3; range ALL; column-end; next-column; column-name Q; type-numeric 4 0 2; column-end; next-column; column-name R; type-internal 9 0; column-end; next-column; column-name W; type-internal 9 2; column-end; extent 1; type 7; packing 2; blocklen 4096; pctfree 10; table-title 'n'; noedit 'e'; path 'p'; iprefix 'i'; case 'c'; update 'u'; serial S; serial S <<A,B>>; timestamp NULL; datestamp D; userstamp U; typestamp NULL; exclude A 'x'; tablespace TS; revoke 65; revoke 0; partition A 2; rowdependencies; rowdependencies; use-vrcn; define-table}})sql"},
      {R"sql(CREATE TEMPORARY TABLE t (a INTEGER(4)) ON COMMIT DELETE ROWS)sql", 22,
       R"sql(ROOT{DDL_TABLE{open-temporary-table T; column-name A; type-integer 4; column-end; define-table}})sql"},
      {R"sql(CREATE TEMPORARY TABLE t (a INTEGER(4)) ON COMMIT PRESERVE ROWS)sql", 22,
       R"sql(ROOT{DDL_TABLE{temporary 2; open-temporary-table T; column-name A; type-integer 4; column-end; define-table}})sql"},
      {R"sql(CREATE TABLE n TABLESPACE ts PARTITION BY c VALUES (4) AS SELECT * FROM o.src;)sql", 22,
       R"sql(ROOT{DDL_TABLE:1<N> tablespace TS partition C 4(TABLE_NAME'SRC'(TABLE_PREFIX'O'))})sql"},
      {R"sql(CREATE UNIQUE INDEX i ON t (a, b(4) DESC, SUBSTR(c, 2, 3) ASC, SUBSTRING(d(1), 5)) COMPRESS 3 TABLESPACE ts;)sql", 23,
       R"sql(ROOT{DDL_TABLE{open-index; key A 0 0; next-key; key B 4 357; next-key; key-part 581 C 0 2 3 271; next-key; key-part 582 D 1 5 0 0; index 0 I T 3 TS}})sql"},
      {R"sql(CREATE INDEX i ON t (a))sql", 23,
       R"sql(ROOT{DDL_TABLE{open-index; key A 0 0; index 1 I T -1 NULL}})sql"},
      {R"sql(CREATE VIRTUAL INDEX i ON t (a) COMPRESS)sql", 23,
       R"sql(ROOT{DDL_TABLE{open-index; key A 0 0; index 2 I T 0 NULL}})sql"},
      {R"sql(CREATE BITMAP INDEX i ON <<t,u>> (a))sql", 23,
       R"sql(ROOT{DDL_TABLE{open-index; key A 0 0; index 3 I <<T,U>> -1 NULL}})sql"},
      {R"sql(CREATE WORD INDEX w ON t (a, b(10)) ORDER BY (a, b(2)) MAX 20, MIN 2, NONALPHA '-', NOISE <<'a','b'>>, ICU 1, BREAK IDEOGRAM, BREAK LOGOGRAM, NORMALIZE CJKWIDTH)sql", 24,
       R"sql(ROOT{DDL_TABLE{open-word-index W T; word-key A 0; word-key B 10; order A 0; order B 2; max 20; min 2; nonalpha '-'; noise <<'a','b'>>; icu 1; break-ideogram; break-ideogram; normalize-cjkwidth; word-index}})sql"},
      {R"sql(CREATE WORD INDEX w ON t (a) ORDER BY a(3);)sql", 24,
       R"sql(ROOT{DDL_TABLE{open-word-index W T; word-key A 0; order A 3; word-index}})sql"},
      {R"sql(ALTER WORD INDEX w ADD (c) ORDER BY a UPDATE INDEX)sql", 28,
       R"sql(ROOT{ALTER_WORD_INDEX<W>{alter-word-index W; add-keys; word-key C 0; order A 0; update-index}})sql"},
      {R"sql(ALTER WORD INDEX w DROP (c, d(2));)sql", 28,
       R"sql(ROOT{ALTER_WORD_INDEX<W>{alter-word-index W; drop-keys; word-key C 0; word-key D 2}})sql"},
      {R"sql(DROP TABLE IF EXISTS t CASCADE FROM CATALOG)sql", 25,
       R"sql(ROOT{DROP_TABLE:14'T'})sql"},
      {R"sql(DROP TABLE t RESTRICT FROM CATALOGUE;)sql", 25,
       R"sql(ROOT{DROP_TABLE:18'T'})sql"},
      {R"sql(DROP TABLE t)sql", 25,
       R"sql(ROOT{DROP_TABLE:1'T'})sql"},
      {R"sql(DROP INDEX T_A3)sql", 26,
       R"sql(ROOT{INDEX_REF:3'T'})sql"},
      {R"sql(DROP WORD INDEX T_W2;)sql", 27,
       R"sql(ROOT{INDEX_REF:2'T'})sql"},
      {R"sql(INDEX T_A18 DELETE)sql", 9,
       R"sql(ROOT{INDEX_REF:18'T'})sql"},
      {R"sql(ALTER TABLE t MOVE)sql", 29,
       R"sql(ROOT{ALTER_MOVE:2(TABLE_NAME'T')})sql"},
      {R"sql(ALTER TABLE t MOVE PARTITION p;)sql", 29,
       R"sql(ROOT{ALTER_MOVE:4<P>(TABLE_NAME'T')})sql"},
      {R"sql(ALTER TABLE t MOVE TABLESPACE ts)sql", 37,
       R"sql(ROOT{ALTER_RENAME:16<TS>(TABLE_NAME'T')})sql"},
      {R"sql(ALTER TABLE t LOGGING TO x)sql", 29,
       R"sql(ROOT{ALTER_MOVE:13<X>(TABLE_NAME'T')})sql"},
      {R"sql(ALTER TABLE t NOLOGGING)sql", 29,
       R"sql(ROOT{ALTER_MOVE:14(TABLE_NAME'T')})sql"},
      {R"sql(ALTER TABLE t ADD SCHEMA ONLY (c CHAR(4) NOT NULL, d DEFAULT 5))sql", 39,
       R"sql(ROOT{DDL_TABLE:5(TABLE_NAME'T'){alter-add 1; column-name C; type C 4; null 0; column-end; next-column; column-name D; default 5; column-end}})sql"},
      {R"sql(ALTER TABLE t SET UNUSED (a, b))sql", 39,
       R"sql(ROOT{INSERT_COLUMNS:9'T'{column A; column B}})sql"},
      {R"sql(ALTER TABLE t DROP UNUSED)sql", 39,
       R"sql(ROOT{INSERT_COLUMNS:10'T'{}})sql"},
      {R"sql(ALTER TABLE t DROP (a))sql", 39,
       R"sql(ROOT{INSERT_COLUMNS:6'T'{column A}})sql"},
      {R"sql(ALTER TABLE t DROP SCHEMA ONLY COLUMN a)sql", 39,
       R"sql(ROOT{INSERT_COLUMNS:6'T' schema-only{column A}})sql"},
      {R"sql(ALTER TABLE t MODIFY a CHAR(20))sql", 39,
       R"sql(ROOT{DDL_TABLE:7(TABLE_NAME'T'){alter-modify 0; column-name A; type C 20; column-end}})sql"},
      {R"sql(ALTER TABLE t MODIFY SCHEMA ONLY (a NULL, b DATE))sql", 39,
       R"sql(ROOT{DDL_TABLE:7(TABLE_NAME'T'){alter-modify 1; column-name A; null 1; column-end; next-column; column-name B; type-fixed J; column-end}})sql"},
      {R"sql(ALTER TABLE o.t RENAME COLUMN a TO b)sql", 39,
       R"sql(ROOT{ALTER_RENAME:8<T>(CORRELATION_NAME:8'B'(COLUMN'A'))})sql"},
      {R"sql(ALTER TABLE t SCHEMA UPDATE)sql", 39,
       R"sql(ROOT{DDL_TABLE:12(TABLE_NAME'T'){schema-update}})sql"},
      {R"sql(ALTER TABLE t SCHEMA IPREFIX 'X', SERIAL s, SERIAL s <<a,b>> DEFAULT, TIMESTAMP NULL, USERSTAMP u, TYPESTAMP t, NAME 'n', REVOKE (READ), EXCLUDE COLUMN a 'x', EXCLUDE COLUMN NULL, CASE 'c', UPDATE 'u', NOEDIT 'e', USE_VRCN NO)sql", 39,
       R"sql(ROOT{DDL_TABLE:11(TABLE_NAME'T'){iprefix 'X'; serial S - 0; serial S <<A,B>> 1; timestamp NULL; userstamp U; typestamp T; table-title 'n'; revoke 8; exclude A 'x'; exclude NULL; case 'c'; update 'u'; noedit 'e'; use-vrcn 0}})sql"},
      {R"sql(ALTER TABLESPACE s RESIZE 10 M)sql", 38,
       R"sql(ROOT{ALTER_TABLESPACE:15'10 M'<S>})sql"},
      {R"sql(ALTER TABLESPACE s LOGGING)sql", 38,
       R"sql(ROOT{ALTER_TABLESPACE:13<S>})sql"},
      {R"sql(ALTER TABLESPACE s NOLOGGING;)sql", 38,
       R"sql(ROOT{ALTER_TABLESPACE:14<S>})sql"},
      {R"sql(ALTER SESSION SET EVENTS 'e')sql", 42,
       R"sql(ROOT{SESSION_SET''e''})sql"},
      {R"sql(ALTER SESSION SET TRACEFILE_IDENTIFIER = <<'a','b'>>)sql", 42,
       R"sql(ROOT{SESSION_SET:1'<<'a','b'>>'})sql"},
      {R"sql(ALTER SESSION SET MAX_DUMP_FILE_SIZE = UNLIMITED)sql", 42,
       R"sql(ROOT{SESSION_SET:2})sql"},
      {R"sql(ALTER CATALOG ADD TABLE 'x' FOR UPDATE)sql", 40,
       R"sql(ROOT{TABLE_NAME:1'x'})sql"},
      {R"sql(ALTER CATALOGUE ADD TABLE 'y';)sql", 40,
       R"sql(ROOT{TABLE_NAME'y'})sql"},
      {R"sql(CREATE DATABASE d TYPE VDB DESCRIPTION 'x' WITH PERMISSIONS USER u IDENTIFIED BY 'p' DEFAULT TABLESPACE ts)sql", 21,
       R"sql(ROOT{CREATE_DATABASE{database D 1; description 'x'; with-permissions; user U 'p'; default-tablespace TS}})sql"},
      {R"sql(CREATE DATABASE d TYPE SQL)sql", 21,
       R"sql(ROOT{CREATE_DATABASE{database D 2}})sql"},
      {R"sql(DROP DATABASE IF EXISTS d)sql", 36,
       R"sql(ROOT{DROP_DATABASE{drop-database D 4}})sql"},
      {R"sql(CREATE LOCAL TABLESPACE s 'path' TYPE TREE SIZE 10 FOR USER u AUTOEXTEND 5 OBJECT_IMAGE 'o' SOURCE_IMAGE 's' TYPE TEMPORARY TYPE FLAT)sql", 34,
       R"sql(ROOT{CREATE_TABLESPACE{tablespace S 'path' 0; type 1; size 10; for-user U; autoextend 5; object-image 'o'; source-image 's'; type 2; type 0}})sql"},
      {R"sql(CREATE TABLESPACE s <<'a','b'>>;)sql", 34,
       R"sql(ROOT{CREATE_TABLESPACE{tablespace S <<'a','b'>> 1}})sql"},
      {R"sql(DROP TABLESPACE s)sql", 35,
       R"sql(ROOT{DROP_TABLESPACE{drop-tablespace S}})sql"},
      {R"sql(RENAME o.t TO u;)sql", 37,
       R"sql(ROOT{ALTER_RENAME:3<U>(TABLE_NAME'T'(TABLE_PREFIX'O'))})sql"},
      {R"sql(SELECT /* fast */ TOP 10 DISTINCT a, b AS x FROM t ORDER BY 2 DESC)sql", 5,
       R"sql(ROOT[fast ]{TOP:10 ORDER_BY(ORDER_POSITION:DESC(INTEGER 2)) DISTINCT SELECT_LIST(LIST[COLUMN'A', ALIAS:AS(LABEL'X', COLUMN'B')]) FROM(TABLE_NAME'T')})sql"},
      {R"sql(SELECT ALL a "label", b 'text', c d FROM t)sql", 5,
       R"sql(ROOT{ALL SELECT_LIST(LIST[ALIAS(LABEL'label', COLUMN'A'), ALIAS(LABEL'text', COLUMN'B'), ALIAS(LABEL'D', COLUMN'C')]) FROM(TABLE_NAME'T')})sql"},
      {R"sql(SELECT * FROM a RIGHT OUTER JOIN b ON a.k = b.k)sql", 5,
       R"sql(ROOT{STAR FROM(OUTER_JOIN(JOIN(TABLE_NAME'B', TABLE_NAME'A'), COMPARE:=(COLUMN'K'(TABLE_NAME'A'), COLUMN'K'(TABLE_NAME'B'))))})sql"},
      {R"sql(SELECT * FROM a x LEFT OUTER JOIN b y ON x.k = y.k, c)sql", 5,
       R"sql(ROOT{STAR FROM(JOIN(OUTER_JOIN(JOIN(CORRELATION(TABLE_NAME'A', CORRELATION_NAME'X'), CORRELATION(TABLE_NAME'B', CORRELATION_NAME'Y')), COMPARE:=(COLUMN'K'(TABLE_NAME'X'), COLUMN'K'(TABLE_NAME'Y'))), TABLE_NAME'C'))})sql"},
      {R"sql(SELECT * FROM a LEFT OUTER JOIN b LEFT OUTER JOIN c ON b.k = c.k ON a.k = b.k)sql", 5,
       R"sql(ROOT{STAR FROM(OUTER_JOIN(JOIN(TABLE_NAME'A', OUTER_JOIN(JOIN(TABLE_NAME'B', TABLE_NAME'C'), COMPARE:=(COLUMN'K'(TABLE_NAME'B'), COLUMN'K'(TABLE_NAME'C')))), COMPARE:=(COLUMN'K'(TABLE_NAME'A'), COLUMN'K'(TABLE_NAME'B'))))})sql"},
      {R"sql(SELECT * FROM {oj a LEFT OUTER JOIN b ON a.k = b.k})sql", 5,
       R"sql(ROOT{STAR FROM(OUTER_JOIN(JOIN(TABLE_NAME'A', TABLE_NAME'B'), COMPARE:=(COLUMN'K'(TABLE_NAME'A'), COLUMN'K'(TABLE_NAME'B'))))})sql"},
      {R"sql(SELECT * FROM (SELECT x FROM t) AS d)sql", 5,
       R"sql(ROOT{STAR FROM(CORRELATION(DERIVED_TABLE{SELECT_LIST(COLUMN'X') FROM(TABLE_NAME'T')}, CORRELATION_NAME'D'))})sql"},
      {R"sql(SELECT * FROM (SELECT x FROM t), u)sql", 5,
       R"sql(ROOT{STAR FROM(JOIN(DERIVED_TABLE{SELECT_LIST(COLUMN'X') FROM(TABLE_NAME'T')}, TABLE_NAME'U'))})sql"},
      {R"sql(SELECT a FROM t WHERE a NOT BETWEEN 1 AND 2 OR b BETWEEN 3 AND 4)sql", 5,
       R"sql(ROOT{SELECT_LIST(COLUMN'A') WHERE(OR:OR(BETWEEN:NOT(COLUMN'A', RANGE(INTEGER 1, INTEGER 2)), BETWEEN(COLUMN'B', RANGE(INTEGER 3, INTEGER 4)))) FROM(TABLE_NAME'T')})sql"},
      {R"sql(SELECT a FROM t WHERE x NOT LIKE 'a%' ESCAPE '!' AND y LIKE ? AND z LIKE USER)sql", 5,
       R"sql(ROOT<params 1>{SELECT_LIST(COLUMN'A') WHERE(AND:AND(LIKE:NOT ESCAPE'!'(COLUMN'X', STRING'a%'), AND:AND(LIKE(COLUMN'Y', PARAMETER), LIKE(COLUMN'Z', USER)))) FROM(TABLE_NAME'T')})sql"},
      {R"sql(SELECT -5, -(5), -a, +3, -1.5, 1 - 2 - 3, 2 * 3 / 4 FROM t)sql", 5,
       R"sql(ROOT{SELECT_LIST(LIST[INTEGER -5, INTEGER -5, SIGN:-(COLUMN'A', -), INTEGER 3, REAL -1.5, ADD:-(ADD:-(INTEGER 1, INTEGER 2), INTEGER 3), MULTIPLY:/(MULTIPLY:*(INTEGER 2, INTEGER 3), INTEGER 4)]) FROM(TABLE_NAME'T')})sql"},
      {R"sql(SELECT a FROM t WHERE a = 1 OR b = 2 AND c = 3)sql", 5,
       R"sql(ROOT{SELECT_LIST(COLUMN'A') WHERE(OR:OR(COMPARE:=(COLUMN'A', INTEGER 1), AND:AND(COMPARE:=(COLUMN'B', INTEGER 2), COMPARE:=(COLUMN'C', INTEGER 3)))) FROM(TABLE_NAME'T')})sql"},
      {R"sql(SELECT a FROM t WHERE NOT a = 1 AND b = 2)sql", 5,
       R"sql(ROOT{SELECT_LIST(COLUMN'A') WHERE(AND:AND(NOT:NOT(COMPARE:=(COLUMN'A', INTEGER 1), -), COMPARE:=(COLUMN'B', INTEGER 2))) FROM(TABLE_NAME'T')})sql"},
      {R"sql(SELECT a FROM t WHERE (a = 1 OR b = 2) AND (c) = 3)sql", 5,
       R"sql(ROOT{SELECT_LIST(COLUMN'A') WHERE(AND:AND(OR:OR(COMPARE:=(COLUMN'A', INTEGER 1), COMPARE:=(COLUMN'B', INTEGER 2)), COMPARE:=(COLUMN'C', INTEGER 3))) FROM(TABLE_NAME'T')})sql"},
      {R"sql(INSERT INTO t VALUES (1, NULL, USER);)sql", 7,
       R"sql(ROOT{INSERT_VALUES(VALUE_LIST[INTEGER 1, NULL, USER]) FROM(TABLE_NAME'T')})sql"},
      {R"sql(INSERT INTO t SELECT * FROM u)sql", 7,
       R"sql(ROOT{INSERT_VALUES(QUERY{STAR FROM(TABLE_NAME'U')}) FROM(TABLE_NAME'T')})sql"},
      {R"sql(INSERT INTO o.t (a, b) VALUES ('x', ?))sql", 7,
       R"sql(ROOT<params 1>{INSERT_COLUMNS(LIST[COLUMN'A', COLUMN'B']) INSERT_VALUES(VALUE_LIST[STRING'x', PARAMETER]) FROM(TABLE_NAME'T'(TABLE_PREFIX'O'))})sql"},
      {R"sql(UPDATE t SET a = 1, b = NULL WHERE c <> 2)sql", 8,
       R"sql(ROOT{UPDATE_SET(SET_LIST[ASSIGN(COLUMN'A', INTEGER 1), ASSIGN(COLUMN'B', NULL)]) WHERE(COMPARE:<>(COLUMN'C', INTEGER 2)) FROM(TABLE_NAME'T')})sql"},
      {R"sql(UPDATE db@t SET a = a + 1;)sql", 8,
       R"sql(ROOT{UPDATE_SET(SET_LIST[ASSIGN(COLUMN'A', ADD:+(COLUMN'A', INTEGER 1))]) FROM(TABLE_NAME'T'(QUALIFIER'DB'))})sql"},
      {R"sql(DELETE FROM t WHERE a IN (1, 2, 'x') AND b NOT IN (SELECT c FROM u))sql", 6,
       R"sql(ROOT{WHERE(AND:AND(IN_LIST(COLUMN'A', VALUE_LIST[INTEGER 1, INTEGER 2, STRING'x']), IN_QUERY:NOT(COLUMN'B', QUERY{SELECT_LIST(COLUMN'C') FROM(TABLE_NAME'U')}))) FROM(TABLE_NAME'T')})sql"},
      {R"sql(DELETE FROM t;)sql", 6,
       R"sql(ROOT{FROM(TABLE_NAME'T')})sql"},
      {R"sql(SELECT a, COUNT(*), SUM(DISTINCT b), AVG(c + 1), COUNT(DISTINCT d), MAX(e), MIN(DISTINCT f) FROM t GROUP BY a, t.b HAVING COUNT(*) > 1)sql", 5,
       R"sql(ROOT{SELECT_LIST(LIST[COLUMN'A', COUNT_STAR, SUM_DISTINCT:DISTINCT(COLUMN'B'), AVG(ADD:+(COLUMN'C', INTEGER 1)), COUNT_DISTINCT:DISTINCT(COLUMN'D'), MAX(-, COLUMN'E'), MIN_DISTINCT:DISTINCT(-, COLUMN'F')]) HAVING(COMPARE:>(COUNT_STAR, INTEGER 1)) GROUP_BY(ORDER_NAME(COLUMN'A'), ORDER_NAME(COLUMN'B'(TABLE_NAME'T'))) FROM(TABLE_NAME'T')})sql"},
      {R"sql(SELECT a FROM t UNION SELECT b FROM u UNION ALL SELECT c FROM v ORDER BY 1)sql", 5,
       R"sql(ROOT{UNION(QUERY{UNION_ALL(QUERY{ORDER_BY(ORDER_POSITION(INTEGER 1)) SELECT_LIST(COLUMN'C') FROM(TABLE_NAME'V')}) SELECT_LIST(COLUMN'B') FROM(TABLE_NAME'U')}) SELECT_LIST(COLUMN'A') FROM(TABLE_NAME'T')})sql"},
      {R"sql(SELECT a FROM t WHERE EXISTS (SELECT * FROM u WHERE u.k = t.k) AND b >= ALL (SELECT c FROM v) AND d = ANY (SELECT e FROM w) AND f < SOME (SELECT g FROM x))sql", 5,
       R"sql(ROOT{SELECT_LIST(COLUMN'A') WHERE(AND:AND(EXISTS(QUERY{STAR WHERE(COMPARE:=(COLUMN'K'(TABLE_NAME'U'), COLUMN'K'(TABLE_NAME'T'))) FROM(TABLE_NAME'U')}, -), AND:AND(COMPARE_ALL:>=(COLUMN'B', QUERY{SELECT_LIST(COLUMN'C') FROM(TABLE_NAME'V')}), AND:AND(COMPARE_ANY:=(COLUMN'D', QUERY{SELECT_LIST(COLUMN'E') FROM(TABLE_NAME'W')}), COMPARE_ANY:<(COLUMN'F', QUERY{SELECT_LIST(COLUMN'G') FROM(TABLE_NAME'X')}))))) FROM(TABLE_NAME'T')})sql"},
      {R"sql(SELECT a FROM t WHERE a = (SELECT MAX(b) FROM u))sql", 5,
       R"sql(ROOT{SELECT_LIST(COLUMN'A') WHERE(COMPARE_QUERY:=(COLUMN'A', QUERY{SELECT_LIST(MAX(-, COLUMN'B')) FROM(TABLE_NAME'U')})) FROM(TABLE_NAME'T')})sql"},
      {R"sql(SELECT a FROM t WHERE c IS NOT NULL AND d IS NULL AND TRUE OR FALSE)sql", 5,
       R"sql(ROOT{SELECT_LIST(COLUMN'A') WHERE(OR:OR(AND:AND(IS_NULL:NOT(COLUMN'C', -), AND:AND(IS_NULL(COLUMN'D', -), TRUE)), FALSE)) FROM(TABLE_NAME'T')})sql"},
      {R"sql(SELECT {fn ucase(n)}, UCASE(n), {d '2024-01-31'}, {ts '2024-01-31 10:20:30.5'}, {t '12:00:00'}, '2024-01-31', #12:30:00# FROM t)sql", 5,
       R"sql(ROOT{SELECT_LIST(LIST[FUNCTION:UCASE(-, COLUMN'N'), FUNCTION:UCASE(-, COLUMN'N'), DATE'2024-01-31', TIMESTAMP'2024-01-31 10:20:30.5', TIME'12:00:00', DATE'2024-01-31', TIME'12:30:00']) FROM(TABLE_NAME'T')})sql"},
      {R"sql(SELECT LOCATE(a, b), LOCATE(a, b, 3), SUBSTRING(a, 1, 2), INSERT(a, 1, 2, 'x'), REPEAT(a, 3), TRIM(LEADING 'x' FROM a), TRIM(FROM b), CONCAT(a, b) FROM t)sql", 5,
       R"sql(ROOT{SELECT_LIST(LIST[FUNCTION:LOCATE(-, FUNCTION:TWO(COLUMN'A', COLUMN'B')), FUNCTION:LOCATE(INTEGER 3, FUNCTION:TWO(COLUMN'A', COLUMN'B')), FUNCTION:SUBSTRING(FUNCTION:TWO(INTEGER 1, INTEGER 2), COLUMN'A'), FUNCTION:INSERT(FUNCTION:THREE(INTEGER 1, FUNCTION:TWO(INTEGER 2, STRING'x')), COLUMN'A'), FUNCTION:REPEAT(COLUMN'A', INTEGER 3), FUNCTION:LTRIM(STRING'x', COLUMN'A'), FUNCTION:TRIM(-, COLUMN'B'), FUNCTION:CONCAT(COLUMN'B', COLUMN'A')]) FROM(TABLE_NAME'T')})sql"},
      {R"sql(SELECT TIMESTAMPADD(SQL_TSI_DAY, 1, d), TIMESTAMPDIFF(SQL_TSI_YEAR, a, b), BLOBDATA(b, 7), RAND(), PI(), USER, USER(), DATABASE(), IFNULL(a, 0), ROUND(a, 2), ABS(a) FROM t)sql", 5,
       R"sql(ROOT{SELECT_LIST(LIST[FUNCTION:TIMESTAMPADD aux SQL_TSI_DAY(-, FUNCTION:TWO(INTEGER 1, COLUMN'D')), FUNCTION:TIMESTAMPDIFF aux SQL_TSI_YEAR(-, FUNCTION:TWO(COLUMN'A', COLUMN'B')), FUNCTION:BLOBDATA aux 7(-, COLUMN'B'), FUNCTION:RAND, FUNCTION:PI, USER, FUNCTION:USER, FUNCTION:DATABASE, FUNCTION:IFNULL(INTEGER 0, COLUMN'A'), FUNCTION:ROUND(INTEGER 2, COLUMN'A'), FUNCTION:ABS(-, COLUMN'A')]) FROM(TABLE_NAME'T')})sql"},
      {R"sql(SELECT a FROM t WHERE a = :1 AND b = :2)sql", 5,
       R"sql(ROOT<params 2>{SELECT_LIST(COLUMN'A') WHERE(AND:AND(COMPARE:=(COLUMN'A', PARAMETER), COMPARE:=(COLUMN'B', PARAMETER:1))) FROM(TABLE_NAME'T')})sql"},
      {R"sql(SELECT a FROM t WHERE a = ? AND b = ?)sql", 5,
       R"sql(ROOT<params 2>{SELECT_LIST(COLUMN'A') WHERE(AND:AND(COMPARE:=(COLUMN'A', PARAMETER), COMPARE:=(COLUMN'B', PARAMETER:1))) FROM(TABLE_NAME'T')})sql"},
      {R"sql(SELECT a FROM t ORDER BY x)sql", 5,
       R"sql(ROOT{ORDER_BY:1(ORDER_POSITION(INTEGER:2 2)) SELECT_LIST(LIST[COLUMN'A', COLUMN'X']) FROM(TABLE_NAME'T')})sql"},
      {R"sql(SELECT a AS y, b FROM t ORDER BY y, a + 1, a)sql", 5,
       R"sql(ROOT{ORDER_BY:2(ORDER_POSITION(INTEGER:1 1), ORDER_POSITION(INTEGER:3 3), ORDER_POSITION(INTEGER:4 4)) SELECT_LIST(LIST[ALIAS:AS(LABEL'Y', COLUMN'A'), COLUMN'B', ADD:+(COLUMN'A', INTEGER 1), COLUMN'A']) FROM(TABLE_NAME'T')})sql"},
      {R"sql(SELECT * FROM t ORDER BY x)sql", 5,
       R"sql(ROOT{ORDER_BY(ORDER_NAME(COLUMN'X')) STAR FROM(TABLE_NAME'T')})sql"},
      {R"sql(SELECT db@o.t.c FROM db@o.t)sql", 5,
       R"sql(ROOT{SELECT_LIST(COLUMN'C'(TABLE_NAME'T'(TABLE_PREFIX'O'(QUALIFIER'DB')))) FROM(TABLE_NAME'T'(TABLE_PREFIX'O'(QUALIFIER'DB')))})sql"},
      {R"sql(SELECT t.*, a FROM o.t)sql", 5,
       R"sql(ROOT{SELECT_LIST(LIST[TABLE_STAR(TABLE_NAME'T', -), COLUMN'A']) FROM(TABLE_NAME'T'(TABLE_PREFIX'O'))})sql"},
      {R"sql(SELECT a FROM t WHERE a = YES AND b = DATE '2024-01-02' AND c = {j 2460000} AND d <= TIME '10:00:00')sql", 5,
       R"sql(ROOT{SELECT_LIST(COLUMN'A') WHERE(AND:AND(COMPARE:=(COLUMN'A', BOOLEAN:YES), AND:AND(COMPARE:=(COLUMN'B', DATE'2024-01-02'), AND:AND(COMPARE:=(COLUMN'C', DATE:1'2460000'), COMPARE:<=(COLUMN'D', TIME'10:00:00'))))) FROM(TABLE_NAME'T')})sql"},
      {R"sql(SELECT a FROM t FOR XML RAW, DTD)sql", 5,
       R"sql(ROOT{SELECT_LIST(COLUMN'A') FROM(TABLE_NAME'T')}{output RAW DTD})sql"},
      {R"sql(SELECT a FROM t FOR INSERT;)sql", 5,
       R"sql(ROOT{SELECT_LIST(COLUMN'A') FROM(TABLE_NAME'T')}{output INSERT -})sql"},
};

TEST(SqlGrammar, EveryStatementFormBuildsItsTree) {
  for (const StatementCase& c : kStatements) {
    const auto outcome = parse_text(c.text);
    EXPECT_EQ(outcome.status, 0u) << c.text << "\n" << outcome.message;
    EXPECT_EQ(outcome.kind, c.kind) << c.text;
    EXPECT_EQ(outcome.tree, c.tree) << c.text;
  }
}

struct MalformedCase {
  const char* text;
  StatusCode status;
  const char* message;
};

const MalformedCase kMalformed[] = {
    // Syntax errors: the text around the scan position and its offset.
    {"SELECT a FROM t; x", kSqlPrepareSyntaxError, "VDB SQL parse failed 0 near ' FROM t; x><          , at offset 18"},
    {"DROP DATABASE d;", kSqlPrepareSyntaxError, "VDB SQL parse failed 0 near 'ATABASE d;><          , at offset 16"},
    {"ALTER TABLESPACE s RESIZE 10 X", kSqlPrepareSyntaxError,
     "VDB SQL parse failed 0 near 'ESIZE 10 X><          , at offset 30"},
    {"INSERT INTO t SELECT * FROM u;", kSqlPrepareSyntaxError,
     "VDB SQL parse failed 0 near ' * FROM u;><          , at offset 30"},
    {"SELECT a FROM t WHERE x LIKE 'a%' ESCAPE '!!'", kSqlPrepareSyntaxError,
     "VDB SQL parse failed 0 near 'SCAPE '!!'><          , at offset 45"},
    {"SELECT ? x FROM t", kSqlPrepareSyntaxError, "VDB SQL parse failed 0 near 'SELECT ? x><    FROM t, at offset 10"},
    {"SELECT a FROM t WHERE a = ?N", kSqlPrepareSyntaxError,
     "VDB SQL parse failed 0 near 'ERE a = ?N><          , at offset 28"},
    {"SELECT a FROM", kSqlPrepareSyntaxError, "VDB SQL parse failed 0 near 'ECT a FROM><          , at offset 13"},
    {"SELECT a, FROM t", kSqlPrepareSyntaxError, "VDB SQL parse failed 0 near 'CT a, FROM><         t, at offset 14"},
    {"CREATE TABLE t (a CHAR(10)", kSqlPrepareSyntaxError,
     "VDB SQL parse failed 0 near 'a CHAR(10)><          , at offset 26"},
    {"SELECT a FROM t WHERE a = 'unterminated", kSqlPrepareSyntaxError,
     "VDB SQL parse failed 0 near 'terminated><          , at offset 39"},
    {"SELECT a FROM t WHERE b = 1 2", kSqlPrepareSyntaxError,
     "VDB SQL parse failed 0 near 'RE b = 1 2><          , at offset 29"},
    {"UPDATE t SET a = 1 WHERE", kSqlPrepareSyntaxError, "VDB SQL parse failed 0 near ' = 1 WHERE><          , at offset 24"},
    {"SELECT a b c FROM t", kSqlPrepareSyntaxError, "VDB SQL parse failed 0 near 'LECT a b c><    FROM t, at offset 12"},
    {"SELECT DATE FROM t", kSqlPrepareSyntaxError, "VDB SQL parse failed 0 near ' DATE FROM><         t, at offset 16"},
    {"SELECT a FROM t x y z", kSqlPrepareSyntaxError, "VDB SQL parse failed 0 near 'FROM t x y><         z, at offset 19"},
    // The parser stops with an engine error number.
    {"CREATE INDEX i ON t (k1, k2, k3, k4, k5, k6, k7, k8, k9, k10, k11, k12, k13, k14, k15, k16, k17)",
     kSqlPrepareParseError, "VDB SQL parse error 459 'too many index segments' at offset 91"},
    // Engine errors raised by the builders.
    {"DROP INDEX T_X1", kSqlPrepareRaised, "VDB SQL parse error 493 'Bad index name format'"},
    {"DROP INDEX TA1", kSqlPrepareRaised, "VDB SQL parse error 493 'Bad index name format'"},
    {"DROP INDEX ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_A1", kSqlPrepareRaised, "VDB SQL parse error 493 'Bad index name format'"},
    {"DROP INDEX T_A19", kSqlPrepareRaised, "VDB SQL parse error 494 'Bad index name range'"},
    {"DROP WORD INDEX T_W5", kSqlPrepareRaised, "VDB SQL parse error 494 'Bad index name range'"},
    {"SELECT a AS y, b FROM t, u ORDER BY COUNT(*)", kSqlPrepareRaised,
     "VDB SQL parse error 241 'illegal ORDER BY-set fn combination'"},
    {"SELECT COUNT(*) FROM t ORDER BY a + 1", kSqlPrepareRaised,
     "VDB SQL parse error 242 'illegal ORDER BY-expression combination'"},
    {"SELECT t.*, a AS y FROM t ORDER BY y", kSqlPrepareRaised,
     "VDB SQL parse error 238 'illegal star and column not in SELECT one'"},
    // Nothing to parse.
    {"", kSqlPrepareEmpty, ""},
    {"   \t\r\n ", kSqlPrepareEmpty, ""},
};

TEST(SqlGrammar, MalformedStatementsGiveTheirErrorsAndPositions) {
  for (const MalformedCase& c : kMalformed) {
    const auto outcome = parse_text(c.text);
    EXPECT_EQ(outcome.status, c.status) << c.text;
    EXPECT_EQ(outcome.message, c.message) << c.text;
  }
}

TEST(SqlGrammar, SixteenIndexKeysParseAndTheSeventeenthStops) {
  std::string keys;
  for (int i = 1; i <= 16; ++i) keys += (i > 1 ? ", k" : "k") + std::to_string(i);
  EXPECT_EQ(parse_text("CREATE INDEX i ON t (" + keys + ")").status, 0u);
  EXPECT_EQ(parse_text("CREATE INDEX i ON t (" + keys + ", k17)").status, kSqlPrepareParseError);
}

TEST(SqlGrammar, NestingBeyondTheStackEndsAsASyntaxError) {
  // Each parenthesis stacks states; far beyond 1024 entries the parse stops
  // with a syntax error and frees what it made.
  const std::string deep = "SELECT a FROM t WHERE a = " + std::string(2000, '(') + "1" + std::string(2000, ')');
  EXPECT_EQ(parse_text(deep).status, kSqlPrepareSyntaxError);
  const std::string shallow = "SELECT a FROM t WHERE a = " + std::string(100, '(') + "1" + std::string(100, ')');
  EXPECT_EQ(parse_text(shallow).status, 0u);
}

TEST(SqlGrammar, ParameterLimits) {
  std::string many = "INSERT INTO t VALUES (?";
  for (int i = 1; i < 1024; ++i) many += ", ?";
  EXPECT_EQ(parse_text(many + ")").status, 0u);
  EXPECT_EQ(parse_text(many + ", ?)").message, "VDB SQL parse error 109 'too many dynamic parameters' at offset 3096");
  EXPECT_EQ(parse_text("SELECT a FROM t WHERE a = :0").status, kSqlPrepareRaised);
  EXPECT_EQ(parse_text("SELECT a FROM t WHERE a = :1024").status, 0u);
  EXPECT_EQ(parse_text("SELECT a FROM t WHERE a = :1025").status, kSqlPrepareRaised);
}

}  // namespace
}  // namespace vorn
