// The keyword table: the engine's reserved words, upper case, sorted in
// ascending unsigned byte order. A keyword's token number is 257 plus its
// index, so the keyword tokens run from 257 (ABS) to 644 (YES); the parser
// uses the same numbers as its terminal symbols.
//
// The table is exact: the lexer upper-cases unquoted words before the search,
// while a name handed to keyword_is_reserved by a text writer is tested as
// given. END-EXEC holds a hyphen, which no word the lexer forms can hold.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorn {

inline constexpr int kKeywordCount = 388;
inline constexpr int kKeywordFirstToken = 257;
inline constexpr int kKeywordLastToken = kKeywordFirstToken + kKeywordCount - 1;

inline constexpr const char* kKeywordTable[kKeywordCount] = {
    "ABS", "ABSOLUTE", "ACOS", "ACTION", "ADA", "ADD", "ALIAS", "ALL", "ALLOCATE", "ALTER", "AND",
    "ANY", "ARE", "AS", "ASC", "ASCII", "ASIN", "ASSERTION", "AT", "ATAN", "ATAN2", "AUTHORIZATION",
    "AUTO", "AUTOEXTEND", "AVG", "BCDDATE", "BCDDATE3", "BEGIN", "BETWEEN", "BIT", "BITMAP",
    "BIT_LENGTH", "BLOB", "BLOBDATA", "BLOCKLEN", "BOOL", "BOTH", "BREAK", "BY", "CASCADE", "CASCADED",
    "CASE", "CAST", "CATALOG", "CATALOGUE", "CBLOB", "CEILING", "CHAR", "CHARACTER", "CHARACTER_LENGTH",
    "CHAR_LENGTH", "CHECK", "CJKWIDTH", "CLOB", "CLOSE", "COALESCE", "COBOL", "COLLATE", "COLLATION",
    "COLUMN", "COMMIT", "COMPRESS", "CONCAT", "CONNECT", "CONNECTION", "CONSTRAINT", "CONSTRAINTS",
    "CONTINUE", "CONVERT", "CORRESPONDING", "COS", "COT", "COUNT", "CREATE", "CROSS", "CURDATE",
    "CURRENT", "CURRENT_DATE", "CURRENT_TIME", "CURRENT_TIMESTAMP", "CURRENT_USER", "CURSOR", "CURTIME",
    "DATABASE", "DATE", "DATESTAMP", "DAY", "DAYNAME", "DAYOFMONTH", "DAYOFWEEK", "DAYOFYEAR",
    "DEALLOCATE", "DEC", "DECIMAL", "DECLARE", "DEFAULT", "DEFERRABLE", "DEFERRED", "DEGREES", "DELETE",
    "DESC", "DESCRIBE", "DESCRIPTION", "DESCRIPTOR", "DIAGNOSTICS", "DIFFERENCE", "DISCONNECT",
    "DISPLAY", "DISTINCT", "DOMAIN", "DOUBLE", "DROP", "DTD", "ELSE", "END", "END-EXEC", "ESCAPE",
    "EVENTS", "EXCEPT", "EXCEPTION", "EXCLUDE", "EXEC", "EXECUTE", "EXISTS", "EXP", "EXPLICIT",
    "EXTENT", "EXTERNAL", "EXTRACT", "FALSE", "FETCH", "FIRST", "FLAT", "FLOAT", "FLOOR", "FOR",
    "FOREIGN", "FORTRAN", "FOUND", "FROM", "FULL", "GET", "GLOBAL", "GO", "GOTO", "GRANT", "GROUP",
    "HAVING", "HEX", "HOUR", "IBMPACKED", "ICU", "IDENTIFIED", "IDENTITY", "IDEOGRAM", "IF", "IFNULL",
    "IMMEDIATE", "IN", "INCLUDE", "INDEX", "INDICATOR", "INITIALLY", "INNER", "INPUT", "INSENSITIVE",
    "INSERT", "INTEGER", "INTERNAL_NUMBER", "INTERSECT", "INTERVAL", "INTO", "IPREFIX", "IS",
    "ISOLATION", "JOIN", "KEY", "LANGUAGE", "LAST", "LCASE", "LEADING", "LEFT", "LENGTH", "LEVEL",
    "LIKE", "LOCAL", "LOCATE", "LOG", "LOG10", "LOGGING", "LOGOGRAM", "LONGUSERNAMES", "LOWER", "LTRIM",
    "MATCH", "MAX", "MAX_DUMP_FILE_SIZE", "MIN", "MINUTE", "MOD", "MODIFY", "MODULE", "MONTH",
    "MONTHNAME", "MOVE", "MUMPS", "NAME", "NAMES", "NATIONAL", "NATURAL", "NCHAR", "NEXT", "NO",
    "NOCOMPACT", "NOEDIT", "NOISE", "NOLOGGING", "NONALPHA", "NONE", "NORMALIZE", "NOROWDEPENDENCIES",
    "NOT", "NOW", "NULL", "NULLIF", "NUMERIC", "OBJECT_IMAGE", "OCCURS", "OCTET_LENGTH", "OF", "OFFSET",
    "OLD_DATE", "ON", "ONLY", "OPEN", "OPTION", "OR", "ORACLE", "ORDER", "OUTER", "OUTPUT", "OVERLAPS",
    "PACKING", "PAD", "PARTIAL", "PARTITION", "PASCAL", "PATH", "PCTFREE", "PERMISSIONS", "PI", "PLI",
    "POSITION", "POSTVAL", "POWER", "PRECISION", "PREPARE", "PRESERVE", "PREVAL", "PRIMARY", "PRIOR",
    "PRIORITY", "PRIVILEGES", "PROCEDURE", "PUBLIC", "QUARTER", "RADIANS", "RAND", "RANGE", "RAW",
    "READ", "RECLEN", "REFERENCES", "RELATIVE", "RENAME", "REPEAT", "REPLACE", "RESIZE", "RESTRICT",
    "REVOKE", "RIGHT", "ROLLBACK", "ROUND", "ROWDEPENDENCIES", "ROWS", "RTRIM", "SCHEMA", "SCROLL",
    "SECOND", "SECTION", "SELECT", "SEQUENCE", "SERIAL", "SESSION", "SESSION_USER", "SET", "SIGN",
    "SIGNED", "SIN", "SIZE", "SMALLINT", "SOME", "SORTMERGE", "SOUNDEX", "SOURCE_IMAGE", "SPACE",
    "SPECIAL", "SQL", "SQLCA", "SQLCODE", "SQLERROR", "SQLSTATE", "SQLWARNING", "SQL_TSI_DAY",
    "SQL_TSI_FRAC_SECOND", "SQL_TSI_HOUR", "SQL_TSI_MINUTE", "SQL_TSI_MONTH", "SQL_TSI_QUARTER",
    "SQL_TSI_SECOND", "SQL_TSI_WEEK", "SQL_TSI_YEAR", "SQRT", "STARTBYTE", "SUBSTR", "SUBSTRING", "SUM",
    "SYSTEM_USER", "TABLE", "TABLESPACE", "TAN", "TEMPORARY", "THEN", "TIME", "TIMESTAMP",
    "TIMESTAMPADD", "TIMESTAMPDIFF", "TIMEZONE_HOUR", "TIMEZONE_MINUTE", "TO", "TOP", "TOTALLED",
    "TRACEFILE_IDENTIFIER", "TRAILING", "TRANSACTION", "TRANSLATE", "TRANSLATION", "TREE", "TRIM",
    "TRUE", "TRUNCATE", "TYPE", "TYPESTAMP", "UCASE", "UNION", "UNIQUE", "UNKNOWN", "UNLIMITED",
    "UNSIGNED", "UNUSED", "UPDATE", "UPPER", "USAGE", "USER", "USERSTAMP", "USE_VRCN", "USING",
    "VALIDATE", "VALUE", "VALUES", "VARCHAR", "VARCHAR2", "VARYING", "VDB", "VIEW", "VIRTUAL", "WEEK",
    "WHEN", "WHENEVER", "WHERE", "WITH", "WORD", "WORK", "WRITE", "XML", "XMLDATA", "YEAR", "YES",
};

// Binary search of the table (unsigned byte comparison); the keyword's token
// or 0 when word is no keyword. Usable at compile time.
constexpr int keyword_token_of(std::string_view word) {
  int low = 0;
  int high = kKeywordCount - 1;
  while (low <= high) {
    const int middle = low + (high - low) / 2;
    const std::string_view entry = kKeywordTable[middle];
    int cmp = 0;
    for (size_t i = 0;; ++i) {
      const unsigned a = i < word.size() ? static_cast<unsigned char>(word[i]) : 0u;
      const unsigned b = i < entry.size() ? static_cast<unsigned char>(entry[i]) : 0u;
      if (a != b) {
        cmp = a < b ? -1 : 1;
        break;
      }
      if (a == 0) break;
    }
    if (cmp == 0) return kKeywordFirstToken + middle;
    if (cmp < 0)
      high = middle - 1;
    else
      low = middle + 1;
  }
  return 0;
}

// The keyword's token (257 + its index), or 0 for a null, empty or unknown word.
int keyword_token(const char* word);
// 1 when name is a keyword (compared exactly), else 0.
int keyword_is_reserved(const char* name);
// The keyword text at index (0 to 387); null outside.
const char* keyword_text(int index);
// 257 + index.
int keyword_index_to_token(int index);
// The keyword text of a keyword token; null for any other number.
const char* keyword_token_text(int token);

// Keyword tokens the lexer and the tree code name.
inline constexpr int kKwType = keyword_token_of("TYPE");

}  // namespace vorn
