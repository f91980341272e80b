// vorn_sql_demo: runs SQL texts through the statement interface and prints
// what they gave (see sqldemo.h).
//
// One statement at a time on one cursor: prepare (which binds and plans a
// query or a data-manipulation statement), execute, and for a query fetch
// until the end of its rows; the statement is closed before the next one is
// prepared. A query's rows are gathered before they are printed, so that
// each column is as wide as its widest value.
#include "tools/sqldemo/sqldemo.h"

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/base/heap.h"
#include "runtime/base/session.h"
#include "runtime/files/options.h"
#include "runtime/pstat/pstat.h"
#include "runtime/time/clock.h"
#include "sql/bind/binder.h"
#include "sql/db/database.h"
#include "sql/ddl/execute.h"
#include "sql/ddl/prepare.h"
#include "sql/exec/dml.h"
#include "sql/exec/rowset.h"
#include "sql/stmt/execute.h"
#include "sql/stmt/statement.h"
#include "storage/catalog/vdb_database.h"
#include "storage/core/vdb_errors.h"
#include "storage/field/vdb_dates.h"
#include "storage/field/vdb_field.h"

namespace vorn {

namespace {

// The largest number of digits after the point printed for a decimal.
constexpr int kScaleMax = 18;

void print_usage() { std::fprintf(stderr, "usage: vorn_sql_demo [-u user] service statement...\n"); }

std::string printf_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Texts longer than 127 characters come back cut to fit the buffer, and a formatting failure gives
// an empty string.
std::string printf_text(const char* format, ...) {
  char buffer[128];
  va_list args;
  va_start(args, format);
  // The result is the length the whole text needs, not what was stored: a 200-character text gives
  // 200, so the smaller of n and 127 is what may be read from buffer.
  const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  return n < 0 ? std::string() : std::string(buffer, std::min(static_cast<size_t>(n), sizeof buffer - 1));
}

bool is_text_type(uint8_t type) { return type == kColumnChar || type == kColumnLongChar || type == kColumnVarchar; }

// A number column is printed against the right edge of its column.
bool is_right_aligned(int32_t type) { return !is_text_type(static_cast<uint8_t>(type)); }

// A line on the standard error, after what the standard output holds so
// far: both streams may go to one file.
void print_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
void print_error(const char* format, ...) {
  std::fflush(stdout);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// "error N: message[: detail]" for an engine error of the statement.
void print_engine_error(const SqlStatement* statement) {
  // A null message is printed as an empty text below, since %s must not be given a null pointer.
  const char* message = error_message(statement->error_number);
  const bool detail = statement->error_text != nullptr && statement->error_text[0] != '\0';
  print_error("error %d: %s%s%s", statement->error_number, message != nullptr ? message : "", detail ? ": " : "",
              detail ? statement->error_text : "");
}

void print_row(const std::vector<std::string>& values, const std::vector<size_t>& widths,
               const std::vector<bool>& right) {
  std::string line;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) line += " | ";
    // Each width must be at least as large as its value: the subtraction is unsigned, so a shorter
    // width would wrap to a huge count and make the string constructor throw. print_query keeps
    // this by taking the maximum over the names and all rows.
    const std::string pad(widths[i] - values[i].size(), ' ');
    // The last column gets no trailing padding.
    line += right[i] ? pad + values[i] : (i + 1 < values.size() ? values[i] + pad : values[i]);
  }
  std::printf("%s\n", line.c_str());
}

// Fetches and prints the rows of the prepared query; true when it reached
// the end of its rows.
bool print_query(SqlCursor* cursor) {
  const int32_t count = sql_output_column_count(cursor);
  std::vector<std::string> names;
  std::vector<bool> right;
  for (int32_t i = 0; i < count; ++i) {
    SqlColumnInfo info{};
    if (!sql_output_column(cursor, i, &info)) return false;
    names.push_back(info.name != nullptr ? info.name : "");
    right.push_back(is_right_aligned(info.type));
  }
  std::vector<std::vector<std::string>> rows;
  StatusCode s = 0;
  // Zero means a row was fetched, and any other status ends the loop. The status is kept in s and
  // judged only after the table is printed, so rows fetched before an error still appear.
  while ((s = sql_fetch(cursor)) == 0) {
    const RowSet* out = sql_output_format(cursor);
    std::vector<std::string> row;
    // Values are turned into text right away, so rows holds nothing that points into the cursor's
    // row buffer when the next fetch runs.
    for (int32_t i = 0; i < count; ++i) row.push_back(sqldemo_value_text(out->row, out->columns[i]));
    rows.push_back(std::move(row));
  }
  std::vector<size_t> widths;
  // Starting from the names keeps every heading within its column, and gives a query without rows
  // its widths too.
  for (const std::string& name : names) widths.push_back(name.size());
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  print_row(names, widths, right);
  std::string rule;
  // The joint is three characters like the " | " of print_row, so each plus sign stands under a
  // bar: widths 2 and 5 give "---+------".
  for (size_t i = 0; i < widths.size(); ++i) rule += (i > 0 ? "-+-" : "") + std::string(widths[i], '-');
  std::printf("%s\n", rule.c_str());
  for (const auto& row : rows) print_row(row, widths, right);
  std::printf("(%zu row%s)\n", rows.size(), rows.size() == 1 ? "" : "s");
  // A raised error has its number and text in the statement; other failures are known only by
  // their status, which is printed in hex below.
  if (s == kSqlExecuteRaised) {
    print_engine_error(cursor->statement);
    return false;
  }
  if (!status_is_end_of_data(s)) {
    print_error("error 0x%X: the fetch stopped", static_cast<unsigned>(s));
    return false;
  }
  return true;
}

// Prepares, runs and prints one statement; true when it ran.
bool run_statement(SqlCursor* cursor, const char* text) {
  std::printf("SQL> %s\n", text);
  char* message = nullptr;
  // message may be set by the prepare and is freed at the end of this function. The branches
  // therefore set ok and fall through; an early return would leak it.
  const StatusCode prepared = sql_prepare(cursor, text, std::strlen(text), sql_prepare_dispatch, &message);
  bool ok = false;
  // A raised status counts as an engine error only if the statement exists and carries a number;
  // otherwise the next branch prints the status itself.
  if (prepared == kSqlPrepareRaised && cursor->statement != nullptr && cursor->statement->error_number != 0) {
    print_engine_error(cursor->statement);
  } else if (prepared != 0) {
    print_error("error 0x%X: %s", static_cast<unsigned>(prepared),
                message != nullptr ? message : "the text is no statement");
  } else if (sql_output_format(cursor) != nullptr) {
    // An output format is what marks a query here. Its rows come from sql_fetch alone, with no
    // sql_execute call before it.
    ok = print_query(cursor);
  } else {
    const StatusCode s = sql_execute(cursor);
    if (s == kSqlExecuteRaised) {
      print_engine_error(cursor->statement);
      // A failed statement can still have a count of changed rows. It is reported on the standard
      // output, but ok stays false.
      if (cursor->statement->rows_changed != 0)
        std::printf("%" PRId64 " rows changed before it failed\n", cursor->statement->rows_changed);
    } else if (s != 0) {
      print_error("error 0x%X: the statement did not run", static_cast<unsigned>(s));
    } else if (cursor->statement->parse.kind >= kDmlStepInsertColumns &&
               cursor->statement->parse.kind <= kDmlStepDeleteWhere) {
      // The range test relies on the data-manipulation kinds being numbered together between its
      // two ends; a kind outside them would print "done" instead of a count. Changing 0 rows is
      // still a success.
      const int64_t n = cursor->statement->rows_changed;
      std::printf("%" PRId64 " row%s changed\n", n, n == 1 ? "" : "s");
      ok = true;
    } else {
      std::printf("done\n");
      ok = true;
    }
  }
  heap_free(message);
  std::printf("\n");
  // Each statement's output leaves the buffer before the next statement starts.
  std::fflush(stdout);
  return ok;
}

}  // namespace

std::string sqldemo_value_text(const uint8_t* row, const RowSetColumn& column) {
  const ColumnDesc& c = column.desc;
  // This test comes before any read of the row, and also ensures that the length is positive when
  // the cases below use it as a size.
  if (column.null_flag != 0 || c.length <= 0) return "NULL";
  const uint8_t* field = row + c.position;
  switch (c.type) {
    case kColumnChar:
    case kColumnLongChar:
    case kColumnVarchar: {
      if (field_is_null(row, &c)) return "NULL";
      std::string text(reinterpret_cast<const char*>(field), static_cast<size_t>(c.length));
      // For a text of blanks only the search gives npos, and npos + 1 wraps to 0, so everything is
      // erased. For "AB  " it gives 1, and erasing starts at 2.
      text.erase(text.find_last_not_of(' ') + 1);
      return text;
    }
    case kColumnInteger:
    case kSqlTypeInternalInt: {
      // For example, u = 4294967295 prints as -1 from a 4-byte column, while u = 65535 from a
      // 2-byte column prints as 65535.
      const uint32_t u = field_get_binary(row, &c);
      // A 4-byte integer is signed; a shorter one holds 0 to its largest value.
      return c.length == 4 ? std::to_string(static_cast<int32_t>(u)) : std::to_string(u);
    }
    case kColumnNumber:
    case kColumnDecimal:
    case kColumnReal: {
      double x = 0;
      // The three decoders take their arguments in different orders but share one convention: any
      // nonzero result is printed as NULL.
      const int r = c.type == kColumnNumber    ? field_decode_number(row, &x, &c)
                    : c.type == kColumnDecimal ? field_decode_decimal(row, &x, &c)
                                               : field_get_real(row, &c, &x);
      if (r != 0) return "NULL";
      // Fifteen significant digits hide binary rounding noise: 0.1 prints as 0.1, not
      // 0.10000000000000001.
      if (c.type == kColumnReal) return printf_text("%.15g", x);
      // The scale fixes the digits after the point, so 12.5 with scale 2 prints as 12.50.
      return printf_text("%.*f", std::min<int>(c.scale, kScaleMax), x);
    }
    case kColumnDate:
    case kSqlTypeInternalDate:
    case kColumnBcdDate:
    case kColumnBcdDate3: {
      int32_t day = 0;
      if (c.type == kColumnBcdDate || c.type == kColumnBcdDate3) {
        if (field_decode_bcd_date(row, &day, &c) < 0) return "NULL";
      } else {
        uint32_t u = 0;
        // Values above INT32_MAX are turned away before the cast, which could not keep them as a
        // positive day number.
        if (field_decode_binary(row, &c, &u) != 0 || u > INT32_MAX) return "NULL";
        day = static_cast<int32_t>(u);
      }
      char text[16];
      format_date_text(day, text);
      return text;
    }
    case kColumnTime: {
      int32_t seconds = 0;
      if (field_decode_time(row, &c, &seconds) != 0) return "NULL";
      char text[16];
      format_time_text(seconds, text);
      return text;
    }
    case kColumnTimestamp: {
      uint64_t ms = 0;
      if (field_decode_timestamp(row, &c, &ms) != 0) return "NULL";
      DateTimeFields f{};
      ms_to_fields(static_cast<int64_t>(ms), &f);
      // The text stops at whole seconds, so the milliseconds of the value are not shown.
      return printf_text("%04d-%02d-%02d %02d:%02d:%02d", f.year, f.month, f.day, f.hour, f.minute, f.second);
    }
    case kColumnBit:
    case kColumnBool: {
      // The result has three outcomes: negative for NULL, zero for false, anything else for true.
      const int truth = field_decode_bit(row, &c);
      return truth < 0 ? "NULL" : truth != 0 ? "1" : "0";
    }
    case kColumnHex: {
      if (field_is_null(row, &c)) return "NULL";
      std::string text;
      // Two digits a byte keep leading zeros: bytes 0A and FF give "0AFF".
      for (int32_t i = 0; i < c.length; ++i) text += printf_text("%02X", field[i]);
      return text;
    }
    default:
      // A type without a case is described rather than decoded, so the query's other columns still
      // print.
      return printf_text("(%d bytes of type %d)", c.length, c.type);
  }
}

int sqldemo_main(int argc, char** argv) {
  session_uuid_init();
  vdb_errors_register();
  ddl_install();
  sql_bind_install();
  const char* user = "vcc";
  static const LongOption kNoLongOptions[] = {{nullptr, 0, nullptr, 0}};
  // The option index is a global, so it is reset in case the calling process has parsed arguments
  // before.
  optind = 1;
  for (int opt; (opt = getopt_long(argc, argv, "u:", kNoLongOptions, nullptr)) != -1;) {
    if (opt != 'u') {
      print_usage();
      return kSqlDemoExitSetup;
    }
    user = optarg;
  }
  // The service and at least one statement must remain after the options.
  if (argc - optind < 2) {
    print_usage();
    return kSqlDemoExitSetup;
  }
  const char* service = argv[optind];
  // From here on, every way out must give the slot back with pstat_release_partition.
  const int partition = pstat_claim_partition();
  if (partition < 1) {
    print_error("no partition slot of the process-status segment can be claimed");
    return kSqlDemoExitSetup;
  }
  VdbDatabase* db = nullptr;
  const int32_t write[2] = {1, 0};
  const StatusCode opened = db_open(nullptr, &db, service, user, argv[0], write);
  if (opened != kStatusOk) {
    print_error("database '%s' cannot be opened (status 0x%X)", service, static_cast<unsigned>(opened));
    pstat_release_partition();
    return kSqlDemoExitSetup;
  }
  db->partition = static_cast<int16_t>(partition);
  SqlConnection connection{db};
  // All statements share this cursor, which starts without a statement.
  SqlCursor cursor{nullptr, &connection};
  bool all = true;
  for (int i = optind + 1; i < argc; ++i)
    if (!run_statement(&cursor, argv[i])) all = false;
  // run_statement leaves its statement in the cursor, so the last one is closed here, while the
  // database behind its connection is still open.
  if (cursor.statement != nullptr) sql_close_statement(&cursor, 1);
  db_close(db);
  // The slot is released only after the database that carries its number is closed.
  pstat_release_partition();
  return all ? kSqlDemoExitOk : kSqlDemoExitFailed;
}

}  // namespace vorn
